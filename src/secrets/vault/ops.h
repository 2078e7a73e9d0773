#pragma once

// The KV, dynamic-secret and lease operations of the Vault backend, run
// once the backend has started. Private to the backend.

#include "secrets/secret.h"
#include "secrets/vault/client.h"

namespace qmhub::secrets::vault {

// The mount and the key below it of a secret path, with the mount's KV
// version (0 when no configured mount matches: the first segment is then
// the mount at version 2).
struct MountAndKey {
  std::string Mount;
  std::string Key;
  int64_t Version = 0;
};
MountAndKey splitMountAndKey(const Config& cfg, std::string_view path);
int64_t resolveKVVersion(int64_t configured);

// Each segment of a path percent-escaped; "", "." and ".." segments and
// control characters are refused (errInvalid naming the what).
Result<std::string> escapePath(std::string_view what, std::string_view path);
Result<std::string> escapeSegment(std::string_view what, std::string_view segment);

Result<Secret> kvGet(Client& c, const Config& cfg, const Context& ctx, const GetSecretRequest& req);
Result<Secret> kvWrite(Client& c, const Config& cfg, const Context& ctx,
                       const WriteSecretRequest& req);
Result<ListSecretsResponse> kvList(Client& c, const Config& cfg, const Context& ctx,
                                   const ListSecretsRequest& req);
Status kvDelete(Client& c, const Config& cfg, const Context& ctx, const DeleteSecretRequest& req);
Result<Secret> issueDynamicSecret(Client& c, const Config& cfg, const Context& ctx,
                                  const IssueDynamicSecretRequest& req);
Result<LeaseInfo> renewLease(Client& c, const Config& cfg, const Context& ctx,
                             const RenewLeaseRequest& req);
Status revokeLease(Client& c, const Config& cfg, const Context& ctx, const RevokeLeaseRequest& req);

}  // namespace qmhub::secrets::vault
