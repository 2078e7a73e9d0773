#pragma once

// The identity section (the embedded certificate authority and identity
// provider) and the secrets section (the secrets broker and its backends).
// Keys holding "_" are set in the file only, as are all entries of the
// lists of records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "kit/time.h"

namespace qmhub::config {

struct IdentityConfig {
  bool Enabled = false;
  std::string TrustDomain;
  std::string StoragePath;
  std::string KeyType;
  bool JoinTokensInMemory = false;
  // A master-key source: "env:NAME", "file:PATH" or "inline:<key>". The
  // value is never shown in a message.
  std::string EncryptionKey;
  // The CA directory of the cluster's first server (its storage_path, or a
  // copy of its root-cert.pem and root-key.pem): a storage without a root
  // takes that root, so the servers of one cluster share one trust domain.
  std::string RootCADir;

  Status Validate() const;
};

inline constexpr std::string_view kBackendEncryptedFile = "encrypted_file";
inline constexpr std::string_view kBackendVault = "vault";

struct SecretsFileBackendConfig {
  std::string Path;       // the encrypted secrets file
  std::string MasterKey;  // a master-key source, as IdentityConfig::EncryptionKey
};

struct SecretsVaultAppRoleConfig {
  std::string RoleID;
  std::string SecretID;  // never shown
  bool SecretIDIsWrappingToken = false;
  std::string Mount;
};

struct SecretsVaultK8sConfig {
  std::string Role;
  std::string TokenPath;
  std::string Mount;
};

struct SecretsVaultLDAPConfig {
  std::string Username;
  std::string Password;  // never shown
  std::string Mount;
};

struct SecretsVaultTLSConfig {
  std::string CACert;
  std::string ClientCert;
  std::string ClientKey;  // a path
  std::string ServerName;
  bool Insecure = false;
};

struct SecretsVaultMountConfig {
  std::string Path;
  int64_t KVVersion = 0;
};

struct SecretsVaultBackendConfig {
  std::string Address;  // http:// or https:// URL
  std::string Namespace;
  std::string AuthMethod;  // token, approle, kubernetes, ldap
  std::string Token;       // never shown
  std::optional<SecretsVaultAppRoleConfig> AppRole;
  std::optional<SecretsVaultK8sConfig> Kubernetes;
  std::optional<SecretsVaultLDAPConfig> LDAP;
  SecretsVaultTLSConfig TLS;
  Duration Timeout{0};
  std::vector<SecretsVaultMountConfig> Mounts;
};

struct SecretsBackendConfig {
  std::string Name;  // unique among the backends
  std::string Type;  // encrypted_file, vault
  std::optional<SecretsFileBackendConfig> File;
  std::optional<SecretsVaultBackendConfig> Vault;

  // position is the backend's index in the list, which the texts print.
  Status Validate(size_t position) const;
};

// The authentication rule of a Vault backend at the given position.
Status validateVaultAuth(size_t position, const SecretsVaultBackendConfig& vault);

struct SecretsRouteConfig {
  std::string Prefix;   // a secret-path prefix
  std::string Backend;  // a backend name
};

struct SecretsCacheConfig {
  bool Enabled = false;
  int64_t MaxEntries = 0;
  Duration DefaultTTL{0};
  Duration SweepInterval{0};
};

struct SecretsLeaseConfig {
  Duration PollInterval{0};
  double Jitter = 0;  // 0 to 0.5
  Duration RenewTimeout{0};
  std::string DefaultStrategy;  // eager, lazy, on_demand or empty
};

struct SecretsAuditConfig {
  int64_t BufferSize = 0;
  double SamplingFraction = 0;  // 0 to 1
};

// No built-in defaults: every key starts at zero and the secrets broker
// decides what a zero setting means.
struct SecretsConfig {
  bool Enabled = false;
  std::string DefaultBackend;
  std::vector<SecretsBackendConfig> Backends;
  std::vector<SecretsRouteConfig> Routing;
  SecretsCacheConfig Cache;
  SecretsLeaseConfig Lease;
  SecretsAuditConfig Audit;

  Status Validate() const;
};

}  // namespace qmhub::config
