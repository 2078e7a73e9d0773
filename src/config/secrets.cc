// Keys, defaults and rules of the identity and secrets sections.

#include "config/secrets.h"

#include <set>
#include <string>

#include "config/field_table.h"
#include "config/redact.h"
#include "kit/text.h"

namespace qmhub::config {

namespace {

// Only the prefix is compared, and case counts: "env:KEY" passes and "ENV:KEY" does not. What
// follows the colon is not looked at here, so a bare "env:" passes as well.
bool hasMasterKeyScheme(std::string_view v) {
  return v.starts_with("env:") || v.starts_with("file:") || v.starts_with("inline:");
}

}  // namespace

// An empty encryption_key is accepted, so the key is optional. Of the whole record only this one
// member is examined.
Status IdentityConfig::Validate() const {
  // The value itself may be key material and is not repeated.
  if (!EncryptionKey.empty() && !hasMasterKeyScheme(EncryptionKey)) {
    return fail(
        Error("identity: encryption_key must be scheme-prefixed (env:, file:, or inline:)"));
  }
  return Ok();
}

// Selects a branch by the exact auth_method and checks just the credentials of that method,
// returning the first failure. Settings of the other methods are ignored: with auth_method=token a
// half-filled ldap block does no harm. The index i, counted from 0, serves the messages only.
Status validateVaultAuth(size_t i, const SecretsVaultBackendConfig& v) {
  const std::string& m = v.AuthMethod;
  // Tested ahead of the chain so that an unset method is reported as required. Without this it
  // would fall through to the last return and be called unsupported.
  if (m.empty()) {
    return fail(Errorf(
        "secrets: backends[{}].vault.auth_method is required (one of token, approle, kubernetes, "
        "ldap)",
        i));
  }
  // The token sits directly in the vault record, so there is no optional block to test first,
  // unlike in the three branches below.
  if (m == "token") {
    if (v.Token.empty()) {
      return fail(Errorf("secrets: backends[{}].vault.token is required for auth_method=token", i));
    }
    return Ok();
  }
  if (m == "approle") {
    // The optional must be tested before the -> accesses below, since dereferencing an empty one
    // is undefined behaviour. The kubernetes and ldap branches keep the same order.
    if (!v.AppRole) {
      return fail(
          Errorf("secrets: backends[{}].vault.approle is required for auth_method=approle", i));
    }
    if (v.AppRole->RoleID.empty()) {
      return fail(Errorf("secrets: backends[{}].vault.approle.role_id is required", i));
    }
    // SecretIDIsWrappingToken is not consulted: secret_id has to be filled whether or not it holds
    // a wrapping token.
    if (v.AppRole->SecretID.empty()) {
      return fail(Errorf("secrets: backends[{}].vault.approle.secret_id is required", i));
    }
    return Ok();
  }
  // Only the role is compulsory; token_path and mount may stay empty.
  if (m == "kubernetes") {
    if (!v.Kubernetes) {
      return fail(Errorf(
          "secrets: backends[{}].vault.kubernetes is required for auth_method=kubernetes", i));
    }
    if (v.Kubernetes->Role.empty()) {
      return fail(Errorf("secrets: backends[{}].vault.kubernetes.role is required", i));
    }
    return Ok();
  }
  // Both username and password are compulsory, while mount may stay empty. The messages name the
  // key and leave out its value, which matters for the password.
  if (m == "ldap") {
    if (!v.LDAP) {
      return fail(Errorf("secrets: backends[{}].vault.ldap is required for auth_method=ldap", i));
    }
    if (v.LDAP->Username.empty()) {
      return fail(Errorf("secrets: backends[{}].vault.ldap.username is required", i));
    }
    if (v.LDAP->Password.empty()) {
      return fail(Errorf("secrets: backends[{}].vault.ldap.password is required", i));
    }
    return Ok();
  }
  // Reached by every non-empty name that matched no branch, including a different spelling such as
  // "Token". A new method needs its own branch above and its name in both message lists of this
  // function.
  return fail(
      Errorf("secrets: backends[{}].vault.auth_method {} not supported (v1.0: token, approle, "
             "kubernetes, ldap; AWS IAM is gate-v1.0 ROADMAP)",
             i, Quote(m)));
}

// Type decides which of the two optional blocks must be present, and the other must be absent. A
// backend with type=vault and both blocks filled therefore fails, even if each block is correct in
// itself. Checks run from the general to the particular and stop at the first failure.
Status SecretsBackendConfig::Validate(size_t i) const {
  if (Name.empty()) return fail(Errorf("secrets: backends[{}]: name is required", i));
  if (Type.empty()) {
    return fail(
        Errorf("secrets: backends[{}]: type is required (one of encrypted_file, vault)", i));
  }
  if (Type == kBackendVault) {
    // This check makes the Vault-> accesses and the *Vault below valid, so it has to stay in front
    // of them.
    if (!Vault) return fail(Errorf("secrets: backends[{}]: type=vault requires `vault` block", i));
    if (File) {
      return fail(Errorf("secrets: backends[{}]: type=vault must not also set `file`", i));
    }
    // Handled apart from the scheme test, which an empty address would also fail, but with a less
    // helpful message.
    if (Vault->Address.empty()) {
      return fail(Errorf("secrets: backends[{}].vault.address is required", i));
    }
    if (!Vault->Address.starts_with("http://") && !Vault->Address.starts_with("https://")) {
      // Any userinfo in the address is masked.
      return fail(
          Errorf("secrets: backends[{}].vault.address {} must start with http:// or https://", i,
                 Quote(detail::RedactURL(Vault->Address))));
    }
    return validateVaultAuth(i, *Vault);
  }
  // Mirror image of the vault branch: File must be set before it is dereferenced, and Vault must
  // be unset.
  if (Type == kBackendEncryptedFile) {
    if (!File) {
      return fail(Errorf("secrets: backends[{}]: type=encrypted_file requires `file` block", i));
    }
    if (Vault) {
      return fail(
          Errorf("secrets: backends[{}]: type=encrypted_file must not also set `vault`", i));
    }
    if (File->Path.empty()) return fail(Errorf("secrets: backends[{}].file.path is required", i));
    if (File->MasterKey.empty()) {
      return fail(Errorf("secrets: backends[{}].file.master_key is required", i));
    }
    return Ok();
  }
  return fail(
      Errorf("secrets: backends[{}]: type {} is not supported (v1.0: encrypted_file, vault)", i,
             Quote(Type)));
}

// The order matters: the pass over the backends collects their names, and the default backend and
// the routes are then resolved against that set. The number ranges and the lease strategy come
// last and depend on nothing before them. The first failure ends the check, so one call reports
// one problem.
Status SecretsConfig::Validate() const {
  // A disabled section passes whatever it contains, so unfinished backends or routes do not fail
  // while enabled is false.
  if (!Enabled) return Ok();
  if (Backends.empty())
    return fail(Error("secrets: at least one backend is required when enabled"));
  std::set<std::string> names;
  for (size_t i = 0; i < Backends.size(); ++i) {
    // Runs before the name is inserted. Validate refuses an empty name, so the set never holds
    // one, and a route with an empty backend is then caught by the lookup below.
    if (auto st = Backends[i].Validate(i); !st) return st;
    // insert() yields false in .second when the name is already there. With the names a, b, a the
    // failure is reported for index 2, the later of the two.
    if (!names.insert(Backends[i].Name).second) {
      return fail(Errorf("secrets: backends[{}]: duplicate name {}", i, Quote(Backends[i].Name)));
    }
  }
  // An empty default_backend is allowed and skips the lookup. A filled one must match a collected
  // name exactly.
  if (!DefaultBackend.empty() && !names.contains(DefaultBackend)) {
    return fail(Errorf("secrets: default_backend {} does not name a registered backend",
                       Quote(DefaultBackend)));
  }
  for (size_t i = 0; i < Routing.size(); ++i) {
    if (Routing[i].Prefix.empty()) {
      return fail(Errorf("secrets: routing[{}]: prefix is required", i));
    }
    // Unlike default_backend, a route has no empty case: its backend must be one of the collected
    // names.
    if (!names.contains(Routing[i].Backend)) {
      return fail(Errorf("secrets: routing[{}]: backend {} does not name a registered backend", i,
                         Quote(Routing[i].Backend)));
    }
  }
  // Written so that NaN fails too.
  if (!(Lease.Jitter >= 0 && Lease.Jitter <= 0.5)) {
    return fail(
        Errorf("secrets: lease.jitter = {}, must be in [0, 0.5]", FormatFloat(Lease.Jitter)));
  }
  // Zero passes, which it must, because the member starts at zero when the key is not given.
  if (Audit.BufferSize < 0) {
    return fail(Errorf("secrets: audit.buffer_size = {}, must be >= 0", Audit.BufferSize));
  }
  // Both ends are allowed: 0 and 1 pass, 1.01 fails. A NaN makes each comparison false, and the
  // outer negation turns that into a failure.
  if (!(Audit.SamplingFraction >= 0 && Audit.SamplingFraction <= 1)) {
    return fail(Errorf("secrets: audit.sampling_fraction = {}, must be in [0, 1]",
                       FormatFloat(Audit.SamplingFraction)));
  }
  // Empty counts as "not chosen" and passes. The three names are matched exactly, so "on-demand"
  // with a hyphen fails.
  const std::string& s = Lease.DefaultStrategy;
  if (!s.empty() && s != "eager" && s != "lazy" && s != "on_demand") {
    return fail(
        Errorf("secrets: lease.default_strategy {} is not one of eager/lazy/on_demand", Quote(s)));
  }
  return Ok();
}

// ---- field tables ----

namespace detail {

// The unnamed pointer parameter only selects the overload and is never read. The table is a
// function-local static: it is built once, on the first call, with initialization that is
// thread-safe in C++, and the returned reference stays valid afterwards. The third argument of Key
// is the key's default. It can differ from the member initializer: Enabled is true here, yet a
// plain IdentityConfig{} has it false.
const Table<IdentityConfig>& FieldsOf(const IdentityConfig*) {
  static const Table<IdentityConfig> t{
      Key("enabled", &IdentityConfig::Enabled, true),
      Key("trust_domain", &IdentityConfig::TrustDomain, "qmhub.local"),
      Key("storage_path", &IdentityConfig::StoragePath, "./data/identity"),
      Key("key_type", &IdentityConfig::KeyType, "ecdsa-p256"),
      Key("join_tokens_in_memory", &IdentityConfig::JoinTokensInMemory, false),
      Masked(Key("encryption_key", &IdentityConfig::EncryptionKey), Redaction::kMasterKeySource),
      Key("root_ca_dir", &IdentityConfig::RootCADir),
  };
  return t;
}

// master_key carries the same redaction kind as encryption_key of the identity section, because
// both hold a key source and not a plain secret.
const Table<SecretsFileBackendConfig>& FieldsOf(const SecretsFileBackendConfig*) {
  static const Table<SecretsFileBackendConfig> t{
      Key("path", &SecretsFileBackendConfig::Path),
      Masked(Key("master_key", &SecretsFileBackendConfig::MasterKey), Redaction::kMasterKeySource),
  };
  return t;
}

// Of the two halves of the login only secret_id is masked; role_id is left as an ordinary key. A
// new member that holds a credential needs Masked as well.
const Table<SecretsVaultAppRoleConfig>& FieldsOf(const SecretsVaultAppRoleConfig*) {
  static const Table<SecretsVaultAppRoleConfig> t{
      Key("role_id", &SecretsVaultAppRoleConfig::RoleID),
      Masked(Key("secret_id", &SecretsVaultAppRoleConfig::SecretID), Redaction::kSecret),
      Key("secret_id_is_wrapping_token", &SecretsVaultAppRoleConfig::SecretIDIsWrappingToken),
      Key("mount", &SecretsVaultAppRoleConfig::Mount),
  };
  return t;
}

const Table<SecretsVaultK8sConfig>& FieldsOf(const SecretsVaultK8sConfig*) {
  static const Table<SecretsVaultK8sConfig> t{
      Key("role", &SecretsVaultK8sConfig::Role),
      Key("token_path", &SecretsVaultK8sConfig::TokenPath),
      Key("mount", &SecretsVaultK8sConfig::Mount),
  };
  return t;
}

const Table<SecretsVaultLDAPConfig>& FieldsOf(const SecretsVaultLDAPConfig*) {
  static const Table<SecretsVaultLDAPConfig> t{
      Key("username", &SecretsVaultLDAPConfig::Username),
      Masked(Key("password", &SecretsVaultLDAPConfig::Password), Redaction::kSecret),
      Key("mount", &SecretsVaultLDAPConfig::Mount),
  };
  return t;
}

// client_key is not masked because it holds a path and not the key itself.
const Table<SecretsVaultTLSConfig>& FieldsOf(const SecretsVaultTLSConfig*) {
  static const Table<SecretsVaultTLSConfig> t{
      Key("ca_cert", &SecretsVaultTLSConfig::CACert),
      Key("client_cert", &SecretsVaultTLSConfig::ClientCert),
      Key("client_key", &SecretsVaultTLSConfig::ClientKey),
      Key("server_name", &SecretsVaultTLSConfig::ServerName),
      Key("insecure", &SecretsVaultTLSConfig::Insecure),
  };
  return t;
}

const Table<SecretsVaultMountConfig>& FieldsOf(const SecretsVaultMountConfig*) {
  static const Table<SecretsVaultMountConfig> t{
      Key("path", &SecretsVaultMountConfig::Path),
      Key("kv_version", &SecretsVaultMountConfig::KVVersion),
  };
  return t;
}

// The address is masked as a URL because it may carry userinfo, in line with RedactURL in
// SecretsBackendConfig::Validate. approle, kubernetes and ldap are optional members, which lets
// validateVaultAuth tell an absent block from an empty one. tls is a plain member and the only key
// here with a default, a record with empty strings and insecure off.
const Table<SecretsVaultBackendConfig>& FieldsOf(const SecretsVaultBackendConfig*) {
  static const Table<SecretsVaultBackendConfig> t{
      Masked(Key("address", &SecretsVaultBackendConfig::Address), Redaction::kURL),
      Key("namespace", &SecretsVaultBackendConfig::Namespace),
      Key("auth_method", &SecretsVaultBackendConfig::AuthMethod),
      Masked(Key("token", &SecretsVaultBackendConfig::Token), Redaction::kSecret),
      Key("approle", &SecretsVaultBackendConfig::AppRole),
      Key("kubernetes", &SecretsVaultBackendConfig::Kubernetes),
      Key("ldap", &SecretsVaultBackendConfig::LDAP),
      Key("tls", &SecretsVaultBackendConfig::TLS, SecretsVaultTLSConfig{}),
      Key("timeout", &SecretsVaultBackendConfig::Timeout),
      Key("mounts", &SecretsVaultBackendConfig::Mounts),
  };
  return t;
}

// file and vault are optional members; SecretsBackendConfig::Validate relies on their presence or
// absence to match them with type.
const Table<SecretsBackendConfig>& FieldsOf(const SecretsBackendConfig*) {
  static const Table<SecretsBackendConfig> t{
      Key("name", &SecretsBackendConfig::Name),
      Key("type", &SecretsBackendConfig::Type),
      Key("file", &SecretsBackendConfig::File),
      Key("vault", &SecretsBackendConfig::Vault),
  };
  return t;
}

const Table<SecretsRouteConfig>& FieldsOf(const SecretsRouteConfig*) {
  static const Table<SecretsRouteConfig> t{
      Key("prefix", &SecretsRouteConfig::Prefix),
      Key("backend", &SecretsRouteConfig::Backend),
  };
  return t;
}

const Table<SecretsCacheConfig>& FieldsOf(const SecretsCacheConfig*) {
  static const Table<SecretsCacheConfig> t{
      Key("enabled", &SecretsCacheConfig::Enabled),
      Key("max_entries", &SecretsCacheConfig::MaxEntries),
      Key("default_ttl", &SecretsCacheConfig::DefaultTTL),
      Key("sweep_interval", &SecretsCacheConfig::SweepInterval),
  };
  return t;
}

// The table states no ranges: the limits of jitter and the allowed strategies stand in
// SecretsConfig::Validate, and a change to either belongs there.
const Table<SecretsLeaseConfig>& FieldsOf(const SecretsLeaseConfig*) {
  static const Table<SecretsLeaseConfig> t{
      Key("poll_interval", &SecretsLeaseConfig::PollInterval),
      Key("jitter", &SecretsLeaseConfig::Jitter),
      Key("renew_timeout", &SecretsLeaseConfig::RenewTimeout),
      Key("default_strategy", &SecretsLeaseConfig::DefaultStrategy),
  };
  return t;
}

const Table<SecretsAuditConfig>& FieldsOf(const SecretsAuditConfig*) {
  static const Table<SecretsAuditConfig> t{
      Key("buffer_size", &SecretsAuditConfig::BufferSize),
      Key("sampling_fraction", &SecretsAuditConfig::SamplingFraction),
  };
  return t;
}

// The messages in Validate spell these key names out by hand, as in "lease.jitter" or
// "audit.buffer_size". Renaming a key here means changing those texts too.
const Table<SecretsConfig>& FieldsOf(const SecretsConfig*) {
  static const Table<SecretsConfig> t{
      Key("enabled", &SecretsConfig::Enabled),
      Key("default_backend", &SecretsConfig::DefaultBackend),
      Key("backends", &SecretsConfig::Backends),
      Key("routing", &SecretsConfig::Routing),
      Key("cache", &SecretsConfig::Cache),
      Key("lease", &SecretsConfig::Lease),
      Key("audit", &SecretsConfig::Audit),
  };
  return t;
}

}  // namespace detail

}  // namespace qmhub::config
