/*
 * Turns the "authorization" metadata of a request into a principal. APIKeyAuthenticator extracts
 * the credential, turns away what cannot be an API key, asks its KeyVerifier and then judges the
 * expiry by its own clock. StoreVerifier is the verifier that looks a key up by hash, so the key
 * itself is not handed to the store; it reports the expiry without checking it.
 */
#include "auth/apikey.h"

#include <algorithm>

#include "grpcserver/call.h"
#include "kit/text.h"
#include "state/store.h"

namespace qmhub::auth {
namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

// A fixed ASCII set: unlike std::isspace it ignores the locale and is defined for negative char
// values.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> CredentialFromContext(const Context& ctx) {
  const grpcserver::Metadata* md = grpcserver::IncomingMetadataFromContext(ctx);
  if (md == nullptr) return std::nullopt;
  const std::string* value = grpcserver::FirstValue(*md, "authorization");
  if (value == nullptr || value->empty()) return std::nullopt;
  std::string_view v = *value;
  // The scheme word must be written exactly so; any other spelling stays
  // part of the credential and matches no key.
  if (v.starts_with(kBearerPrefix)) v.remove_prefix(kBearerPrefix.size());
  // "Bearer   k1 " gives "k1". The prefix test runs before this trim, so " Bearer k1" keeps its
  // scheme word.
  v = trimSpace(v);
  if (v.empty()) return std::nullopt;
  // Copied because v still points into the metadata string.
  return std::string(v);
}

APIKeyAuthenticator::APIKeyAuthenticator(std::shared_ptr<KeyVerifier> verifier, Clock clock)
    : verifier_(std::move(verifier)), clock_(std::move(clock)) {
  // Calling an empty std::function throws, so Authenticate relies on a clock being set here and in
  // SetClock.
  if (!clock_) clock_ = [] { return Time::Now(); };
}

void APIKeyAuthenticator::SetClock(Clock clock) {
  clock_ = clock ? std::move(clock) : Clock([] { return Time::Now(); });
}

Result<Principal> APIKeyAuthenticator::Authenticate(const Context& ctx) {
  std::optional<std::string> credential = CredentialFromContext(ctx);
  if (!credential) return Unexpected(kErrCredentialsNotFound);
  // Three dot-separated parts: a signed token, which is another
  // authenticator's business; it never reaches the key store.
  if (std::count(credential->begin(), credential->end(), '.') == 2) {
    return Unexpected(kErrCredentialsNotFound);
  }
  if (verifier_ == nullptr) return Unexpected(Error("auth: APIKeyAuthenticator has no verifier"));

  Result<VerifiedKey> key = verifier_->VerifyKey(ctx, *credential);
  if (!key) return Unexpected(std::move(key.error()));

  // Read once, after the lookup, so the expiry check and AuthenticatedAt use the same instant.
  const Time now = clock_().UTC();
  // A key that expires at 12:00:00 still passes at exactly 12:00:00 and fails at any later
  // instant.
  if (!key->ExpiresAt.IsZero() && now.After(key->ExpiresAt)) {
    return Unexpected(Errorf("{}: api key expired", kErrInvalidCredentials));
  }

  Principal p;
  p.ID = std::move(key->ID);
  p.Name = std::move(key->Name);
  p.Role = key->Role;
  p.AuthMethod = AuthMethod::kAPIKey;
  p.AuthenticatedAt = now;
  return p;
}

Result<VerifiedKey> StoreVerifier::VerifyKey(const Context& ctx, std::string_view key) {
  if (key.empty()) return Unexpected(kErrCredentialsNotFound);

  Result<state::APIKeyRecord> rec = store_.GetAPIKeyByHash(ctx, HashAPIKey(key));
  if (!rec) {
    // The distinction matters to the chain: an unknown key counts towards the lockout, a failing
    // store does not.
    if (Is(rec.error(), state::kErrNotFound)) return Unexpected(kErrInvalidCredentials);
    return Unexpected(Errorf("{}: {}", kErrAuthUnavailable, rec.error()));
  }

  // ParseRole accepts empty text as Role::kNone, so without this test such a record would
  // authenticate with no role.
  if (rec->Role.empty()) {
    return Unexpected(Errorf("{}: stored role is empty", kErrInvalidCredentials));
  }
  Result<Role> role = ParseRole(rec->Role);
  if (!role) {
    return Unexpected(
        Errorf("{}: stored role {} invalid", kErrInvalidCredentials, Quote(rec->Role)));
  }

  VerifiedKey out;
  out.ID = std::move(rec->ID);
  out.Name = std::move(rec->Name);
  out.Role = *role;
  out.ExpiresAt = rec->ExpiresAt;
  return out;
}

}  // namespace qmhub::auth
