#pragma once

// API-key authentication: the key is taken from the request's
// "authorization" metadata ("Bearer <key>" or the bare key), its SHA-256 is
// looked up through a KeyVerifier, its expiry checked, and a principal made.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"

namespace qmhub::state {
class APIKeyStore;
}  // namespace qmhub::state

namespace qmhub::auth {

// What a KeyVerifier knows about a valid key.
struct VerifiedKey {
  std::string ID;
  std::string Name;
  auth::Role Role = auth::Role::kNone;
  Time ExpiresAt;  // zero: never expires
};

class KeyVerifier {
 public:
  virtual ~KeyVerifier() = default;
  virtual Result<VerifiedKey> VerifyKey(const Context& ctx, std::string_view key) = 0;
};

// The credential of a request: the first "authorization" metadata value,
// "Bearer " and the key or the bare key, white space trimmed. nullopt when
// the context has no metadata, no or an empty value, or "Bearer " followed
// by blanks only.
std::optional<std::string> CredentialFromContext(const Context& ctx);

class APIKeyAuthenticator final : public Authenticator {
 public:
  // clock: the system clock when empty.
  explicit APIKeyAuthenticator(std::shared_ptr<KeyVerifier> verifier, Clock clock = {});

  // No credential, or one shaped like a signed token (exactly two "."):
  // kErrCredentialsNotFound without asking the verifier. The verifier's
  // error unchanged. A key whose expiry lies strictly before now:
  // kErrInvalidCredentials "...: api key expired".
  Result<Principal> Authenticate(const Context& ctx) override;

  // Replaces the clock; not safe against concurrent Authenticate calls.
  void SetClock(Clock clock);

 private:
  std::shared_ptr<KeyVerifier> verifier_;
  Clock clock_;
};

// The KeyVerifier over the store's API-key records. The store must outlive
// the verifier.
class StoreVerifier final : public KeyVerifier {
 public:
  explicit StoreVerifier(state::APIKeyStore& store) : store_(store) {}

  // Empty key: kErrCredentialsNotFound. No record with the key's hash:
  // kErrInvalidCredentials; any other store error wrapped in
  // kErrAuthUnavailable (the store's error stays reachable). A stored role
  // that is empty or not a usable role: kErrInvalidCredentials.
  Result<VerifiedKey> VerifyKey(const Context& ctx, std::string_view key) override;

 private:
  state::APIKeyStore& store_;
};

}  // namespace qmhub::auth
