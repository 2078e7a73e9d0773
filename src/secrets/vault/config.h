#pragma once

// The Vault backend's settings: the configuration record with its defaults
// and checks, and the turning of failed Vault calls into the secrets
// component's fixed errors.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "kit/time.h"
#include "logging/logger.h"
#include "secrets/errors.h"

namespace qmhub::secrets::vault {

struct TLSConfig {
  std::string CACert{};       // path of a PEM file of CA certificates
  std::string CACertBytes{};  // PEM bytes of CA certificates
  std::string ClientCert{};   // path of a PEM client certificate
  std::string ClientKey{};    // path of its PEM private key
  std::string ServerName{};   // name expected in the server certificate
  bool Insecure = false;      // do not verify the server certificate
};

struct TokenAuthConfig {
  std::string Token{};
};

struct AppRoleAuthConfig {
  std::string RoleID{};
  std::string SecretID{};
  bool SecretIDIsWrappingToken = false;
  std::string Mount{};  // empty: "approle"
};

struct KubernetesAuthConfig {
  std::string Role{};
  std::string TokenPath{};  // empty: the pod's service-account token
  std::string Mount{};      // empty: "kubernetes"
};

struct LDAPAuthConfig {
  std::string Username{};
  std::string Password{};
  std::string Mount{};  // empty: "ldap"
};

// The chosen method's block must be set and the others absent.
struct AuthConfig {
  std::string Method{};  // "token", "approle", "kubernetes" or "ldap"
  std::optional<TokenAuthConfig> Token{};
  std::optional<AppRoleAuthConfig> AppRole{};
  std::optional<KubernetesAuthConfig> Kubernetes{};
  std::optional<LDAPAuthConfig> LDAP{};
};

struct MountConfig {
  std::string Path{};
  int64_t KVVersion = 0;  // 0: the default (2), else 1 or 2
};

struct Config {
  std::string Address{};    // required: http:// or https:// base URL
  std::string Namespace{};  // empty: none
  std::string Name{};       // empty: "vault"
  TLSConfig TLS{};
  AuthConfig Auth{};
  std::vector<MountConfig> Mounts{};
  qmhub::Duration Timeout{0};           // 0: 30 s per request
  int64_t MaxRetries = 0;               // 0: 3; negative: 2 (the client's own)
  double TokenRenewalEarlyFraction = 0;  // 0: 0.5; else in [0, 1]
  std::optional<logging::Logger> Logger{};  // absent: the process logger
  std::function<Time()> Clock{};            // absent: the current UTC time
};

inline constexpr std::string_view kDefaultName = "vault";
inline constexpr qmhub::Duration kDefaultTimeout = std::chrono::seconds(30);
inline constexpr int64_t kDefaultMaxRetries = 3;
// What a negative MaxRetries keeps.
inline constexpr int64_t kClientDefaultRetries = 2;

// "secrets: invalid backend: vault: <detail>".
Error errInvalid(std::string_view detail);
// "secrets: invalid backend: vault: <detail>: <cause>".
Error errBackend(std::string_view detail, const Error& cause);

// The checks in order, then withDefaults; the first failure is errInvalid.
Result<Config> validate(const Config& cfg);
Status validate(const AuthConfig& auth);
Config withDefaults(Config cfg);

// Whether any needle occurs in text (plain, case-sensitive).
bool containsAny(std::string_view text, const std::vector<std::string_view>& needles);

// A failed answer from the Vault server: its status and its "errors" list.
struct ResponseError {
  long Status = 0;
  std::vector<std::string> Errors{};
};

// A failed Vault call: the response error when the server answered outside
// 2xx, else the transport's error.
struct CallError {
  Error Err{};
  std::optional<ResponseError> Response{};
};

// One error wrapping exactly one sentinel, naming the operation label and
// the subject (left out when empty, else quoted).
Error translateError(std::string_view label, std::string_view subject, const CallError& err);
Error translateResponseError(std::string_view label, std::string_view subject,
                             const ResponseError& err);

}  // namespace qmhub::secrets::vault
