/*
 * Checks a presented join token against a store and answers with the agent's SPIFFE ID and
 * selectors. NewJoinTokenAttestor fills in the clock and refuses a missing store or trust domain.
 * Attest tests the token's form first, then its stored record, and has the store count the use
 * before it builds the ID. The attestor's own fields do not change between calls; the count of
 * uses lives in the store.
 */
#include "identity/attestor.h"

#include "identity/errors.h"
#include "kit/text.h"

namespace qmhub::identity {

namespace {

// The shortest token worth a look-up: the scheme prefix and 33 characters.
constexpr size_t kMinTokenLength = 44;

}  // namespace

Result<std::unique_ptr<JoinTokenAttestor>> NewJoinTokenAttestor(
    std::shared_ptr<JoinTokenStore> store, std::string trust_domain, identity::Clock clock) {
  if (!store) return Unexpected(Errorf("{}: Store is required", kErrInvalidProvider));
  if (trust_domain.empty()) {
    return Unexpected(Errorf("{}: TrustDomain is required", kErrInvalidProvider));
  }
  if (!clock) clock = [] { return Time::Now(); };
  return std::unique_ptr<JoinTokenAttestor>(
      new JoinTokenAttestor(std::move(store), std::move(trust_domain), std::move(clock)));
}

Result<AttestResult> JoinTokenAttestor::Attest(const Context& ctx, std::string_view data) {
  if (data.empty()) {
    return Unexpected(Errorf("{}: empty attestation data", kErrAttestationRejected));
  }
  std::string_view token = data;
  if (!token.starts_with(kJoinTokenScheme)) {
    return Unexpected(Errorf("{}: token missing scheme prefix {}", kErrAttestationRejected,
                             Quote(kJoinTokenScheme)));
  }
  if (token.size() < kMinTokenLength) {
    return Unexpected(Errorf("{}: token too short", kErrAttestationRejected));
  }

  auto record = store_->Lookup(ctx, token.substr(0, kJoinTokenPrefixLength));
  if (!record) {
    if (Is(record.error(), kErrJoinTokenNotFound)) {
      return Unexpected(Errorf("{}: {}", kErrAttestationRejected, record.error()));
    }
    return Unexpected(Errorf("{}: lookup: {}", kErrAttestationRejected, record.error()));
  }
  if (record->ID.empty()) {
    return Unexpected(Errorf("{}: store returned nil record", kErrAttestationRejected));
  }
  // The look-up used just the token's first characters; this hash covers all of it. Coming before
  // the expiry and use checks, it keeps those two answers for callers who hold the full token.
  if (!constantTimeEqual(saltedHash(record->Salt, token), record->Hash)) {
    return Unexpected(Errorf("{}: token hash mismatch", kErrAttestationRejected));
  }

  Time now = clock_();
  // A token is refused from the very instant of ExpiresAt; a zero time means no expiry.
  if (!record->ExpiresAt.IsZero() && !now.Before(record->ExpiresAt)) {
    return Unexpected(Errorf("{}: {}", kErrAttestationRejected, kErrJoinTokenExpired));
  }
  // With MaxUses 3, a token passes at UsedCount 2 and is refused at 3; zero or less sets no limit
  // here.
  if (record->MaxUses > 0 && record->UsedCount >= record->MaxUses) {
    return Unexpected(Errorf("{}: {}", kErrAttestationRejected, kErrJoinTokenExhausted));
  }
  // Tested before MarkUsed, so a refusal here costs no use.
  if (record->AgentID.empty()) {
    return Unexpected(Errorf("{}: token has no AgentID; any-agent tokens are v0.x scope",
                             kErrAttestationRejected));
  }

  // Counted before anything is answered; the store re-checks the uses left.
  if (auto st = store_->MarkUsed(ctx, record->ID, now); !st) {
    return Unexpected(Errorf("{}: mark used: {}", kErrAttestationRejected, st.error()));
  }
  auto id = AgentID(trust_domain_, record->AgentID);
  if (!id) {
    return Unexpected(
        Errorf("{}: build agent id: {}", kErrAttestationRejected, id.error().message()));
  }
  return AttestResult{std::move(*id), buildSelectors(*record)};
}

}  // namespace qmhub::identity
