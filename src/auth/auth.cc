/*
 * Holds the shared vocabulary of authentication: the texts of roles and methods, the hash under
 * which API keys are looked up, and the principal's place in a Context. WithPrincipal and
 * PrincipalFromContext meet through one private context key, so the latter finds only what the
 * former stored.
 */
#include "auth/auth.h"

#include <openssl/evp.h>

#include <array>

#include "kit/encoding.h"
#include "kit/text.h"

namespace qmhub::auth {
namespace {

// Private to this component: other code reaches the principal only through
// PrincipalFromContext and WithPrincipal.
const ContextKey<Principal> kPrincipalKey{"auth.principal"};

}  // namespace

std::string_view RoleName(Role role) {
  // With no default label, compilers that check enum switches can point out a new role that lacks
  // a name.
  switch (role) {
    case Role::kReadOnly:
      return "readonly";
    case Role::kOperator:
      return "operator";
    case Role::kAdmin:
      return "admin";
    case Role::kNone:
      break;
  }
  return "none";
}

Result<Role> ParseRole(std::string_view text) {
  // Not the inverse of RoleName here: empty text gives kNone, but the "none" that RoleName prints
  // is refused below.
  if (text.empty()) return Role::kNone;
  if (text == "readonly") return Role::kReadOnly;
  if (text == "operator") return Role::kOperator;
  if (text == "admin") return Role::kAdmin;
  return Unexpected(Errorf("auth: unknown role {}", QuoteInput(text)));
}

std::string_view AuthMethodName(AuthMethod method) {
  switch (method) {
    case AuthMethod::kAPIKey:
      return "api-key";
    case AuthMethod::kJWT:
      return "jwt";
    case AuthMethod::kMTLS:
      return "mtls";
    case AuthMethod::kNone:
      break;
  }
  return "none";
}

// Changing the algorithm or the letter case would stop stored keys from matching.
std::string HashAPIKey(std::string_view key) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(key.data(), key.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != 32) {
    // Only an OpenSSL without SHA-256 gets here; no key may match then.
    return std::string();
  }
  // Only the len bytes written are encoded, not the whole buffer: 32 bytes become 64 hex digits.
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), len));
}

const Principal* PrincipalFromContext(const Context& ctx) { return ctx.Value(kPrincipalKey); }

Context WithPrincipal(const Context& ctx, Principal p) {
  return WithValue(ctx, kPrincipalKey, std::move(p));
}

}  // namespace qmhub::auth
