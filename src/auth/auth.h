#pragma once

// Access control: who a caller is (Principal, Role, AuthMethod), the error
// values of the component, the interfaces of the authentication chain and
// the principal of a request as it travels in a Context.
//
// This header is light on purpose: components that only need to know the
// caller of a request include it and read
//
//   if (const auth::Principal* p = auth::PrincipalFromContext(ctx)) { ... p->ID ... }
//
// An absent principal means an unauthenticated call (a bypass method).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"

namespace qmhub::auth {

// The request carries no usable credential for the authenticator.
inline const Sentinel kErrCredentialsNotFound{"auth: credentials not found"};
// A credential was presented and is wrong, expired or unusable; the only
// error the failed-authentication lockout counts.
inline const Sentinel kErrInvalidCredentials{"auth: invalid credentials"};
// For authenticators that want the chain to answer Unauthenticated.
inline const Sentinel kErrUnauthenticated{"auth: unauthenticated"};
// Every refusal of the authoriser wraps it.
inline const Sentinel kErrUnauthorized{"auth: unauthorized"};
// The caller is locked out after too many failed authentications.
inline const Sentinel kErrRateLimited{"auth: rate limited"};
// The credential could not be checked: the key store failed (database down,
// I/O error) rather than telling whether the key exists. A fault of the
// server, answered Unavailable; never counted by the lockout.
inline const Sentinel kErrAuthUnavailable{
    "auth: authentication unavailable: the key store did not answer"};

// Access level; compared by order: none < readonly < operator < admin.
enum class Role : uint8_t {
  kNone = 0,
  kReadOnly = 1,
  kOperator = 2,
  kAdmin = 3,
};

// "none", "readonly", "operator", "admin"; any other value prints "none".
std::string_view RoleName(Role role);

// "" gives none; "readonly", "operator" and "admin" (exactly so) give their
// role; anything else, "none" included, fails with "auth: unknown role %q".
Result<Role> ParseRole(std::string_view text);

// How a principal was authenticated. Only kAPIKey is ever produced here.
enum class AuthMethod : uint8_t {
  kNone = 0,
  kAPIKey = 1,
  kJWT = 2,
  kMTLS = 3,
};

// "none", "api-key", "jwt", "mtls"; any other value prints "none".
std::string_view AuthMethodName(AuthMethod method);

// The authenticated caller of one request; immutable once in a Context.
struct Principal {
  std::string ID;    // the API key's record id
  std::string Name;  // the API key's name
  auth::Role Role = auth::Role::kNone;
  auth::AuthMethod AuthMethod = auth::AuthMethod::kNone;
  // Empty for API-key principals; readers look for "agent_id" and
  // "spiffe_id" and tolerate their absence.
  std::map<std::string, std::string> Metadata;
  Time AuthenticatedAt;  // UTC

  // Whether the principal's role is at least role.
  bool HasRole(auth::Role role) const { return Role >= role; }
};

// HasRole on a principal that may be absent: an absent one has only none.
inline bool HasRole(const Principal* p, Role role) {
  return p != nullptr ? p->HasRole(role) : role == Role::kNone;
}

// The lower-case hex SHA-256 of the key's bytes (64 characters): the form in
// which API keys are stored and looked up.
std::string HashAPIKey(std::string_view key);

// The principal of the request ctx belongs to, or null.
const Principal* PrincipalFromContext(const Context& ctx);
// A child of ctx carrying p. The authentication chain calls this for every
// authenticated request; tests of other components may too.
Context WithPrincipal(const Context& ctx, Principal p);

// The current time; must be safe for concurrent calls.
using Clock = std::function<Time()>;

// Called once per decided request: the request's context, the method key
// (full gRPC method name, or "/HTTP <METHOD> <path>"), the principal or null,
// whether the request is allowed, and the error (empty when none).
using AuthDecisionFunc =
    std::function<void(const Context& ctx, std::string_view method, const Principal* principal,
                       bool allowed, const Error& err)>;

// Yields the principal of a request, or an error.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual Result<Principal> Authenticate(const Context& ctx) = 0;
};

// Allows a call (principal may be null) or refuses it with an error wrapping
// kErrUnauthorized.
class Authorizer {
 public:
  virtual ~Authorizer() = default;
  virtual Status Authorize(const Context& ctx, const Principal* principal,
                           std::string_view method) = 0;
};

}  // namespace qmhub::auth
