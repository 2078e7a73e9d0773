#pragma once

// The Vault backend: secrets kept in a Vault server's KV mounts, dynamic
// secrets with their leases, and the transit engine. Start logs in (token,
// AppRole, Kubernetes or LDAP) and, for a renewable token with a lifetime,
// runs a renewer that renews it before it runs out; Stop revokes a token
// that a login obtained (a configured token is left alone).

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "secrets/secret.h"
#include "secrets/transit.h"
#include "secrets/vault/config.h"

namespace qmhub::secrets::vault {

class Client;
class tokenRenewer;

// Where a pod finds its service-account token; tests point it elsewhere.
extern std::string serviceAccountTokenPath;

class Backend final : public SecretBackend, public TransitBackend {
 public:
  ~Backend() override;

  std::vector<BackendCapability> Capabilities() const override;
  Status DeleteSecret(const Context& ctx, const DeleteSecretRequest& req) override;
  Result<Secret> GetSecret(const Context& ctx, const GetSecretRequest& req) override;
  Status Health(const Context& ctx) override;
  Result<Secret> IssueDynamicSecret(const Context& ctx,
                                    const IssueDynamicSecretRequest& req) override;
  Result<ListSecretsResponse> ListSecrets(const Context& ctx,
                                          const ListSecretsRequest& req) override;
  std::string Name() const override { return name_; }
  Result<LeaseInfo> RenewLease(const Context& ctx, const RenewLeaseRequest& req) override;
  Status RevokeLease(const Context& ctx, const RevokeLeaseRequest& req) override;
  Status Start(const Context& ctx) override;
  Status Stop(const Context& ctx) override;
  Result<Secret> WriteSecret(const Context& ctx, const WriteSecretRequest& req) override;

  // Transit, always under the mount "transit". These do not wait for
  // Start: they go with whatever token the client holds.
  Result<DecryptResponse> Decrypt(const Context& ctx, const DecryptRequest& req) override;
  Result<EncryptResponse> Encrypt(const Context& ctx, const EncryptRequest& req) override;
  Result<GenerateDataKeyResponse> GenerateDataKey(const Context& ctx,
                                                  const GenerateDataKeyRequest& req) override;
  Result<HMACResponse> HMAC(const Context& ctx, const HMACRequest& req) override;
  Result<RewrapResponse> Rewrap(const Context& ctx, const RewrapRequest& req) override;
  Result<SignResponse> Sign(const Context& ctx, const SignRequest& req) override;
  Result<VerifyResponse> Verify(const Context& ctx, const VerifyRequest& req) override;
  Result<VerifyResponse> VerifyHMAC(const Context& ctx, const VerifyHMACRequest& req) override;

  // For tests: maps each wait of the token renewer to the time actually
  // waited, and observes every renewal. Set before Start.
  void setRenewerHooks(std::function<qmhub::Duration(qmhub::Duration)> delay,
                       std::function<void(bool, const Error&)> on_tick);

  const Config& config() const { return cfg_; }

 private:
  friend Result<std::unique_ptr<Backend>> NewBackend(Config config);
  Backend(Config cfg, std::shared_ptr<Client> client);
  Status ensureStarted();

  Config cfg_;
  std::string name_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<tokenRenewer> renewer_;
  std::mutex mu_;
  bool started_ = false;
  bool stopped_ = false;
  bool loggedIn_ = false;  // the token came from a login, not the configuration
  std::function<qmhub::Duration(qmhub::Duration)> renewDelay_;
  std::function<void(bool, const Error&)> renewTick_;
};

// Validates the configuration and makes the client; nothing is sent.
Result<std::unique_ptr<Backend>> NewBackend(Config config);

// The renewer's wait before renewing a token of ttl seconds: 1 s at ttl 1
// or less, else frac x ttl (frac outside (0, 1) counts as 0.5) kept within
// [1 s, ttl - 1 s].
qmhub::Duration renewWait(int64_t ttl, double frac);

}  // namespace qmhub::secrets::vault
