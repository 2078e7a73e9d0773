/*
 * Decides whether a proof entitles an agent to enrol, either against configured keys held in
 * memory or by having a join token attested. Configured keys pass through DecodeConfigPSKs first,
 * so that PSKValidator compares raw bytes with raw bytes. Both validators finish with
 * ConstantTimeEqual, one on the secret and the other on the agent id bound to the token.
 */
#include "bootstrap/validators.h"

#include <utility>

#include "kit/encoding.h"
#include "kit/text.h"

namespace qmhub::bootstrap {

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // OR never clears a bit, so one difference anywhere survives to the end: "ab" against "ac"
    // gives 0x00, then 0x62 ^ 0x63 = 0x01, and the result is false.
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  // Keep the compiler from ending the loop at the first difference.
  volatile unsigned char result = diff;
  return result == 0;
}

Result<std::vector<PSKEntry>> DecodeConfigPSKs(const std::vector<ConfigPSK>& psks) {
  std::vector<PSKEntry> out;
  out.reserve(psks.size());
  for (const auto& p : psks) {
    auto secret = HexDecode(p.Secret);
    if (!secret) {
      return Unexpected(
          Errorf("controlplane: PSK {}: hex decode: {}", Quote(p.AgentID), secret.error()));
    }
    out.push_back({.AgentID = p.AgentID, .Secret = std::move(*secret), .ExpiresAt = p.ExpiresAt});
  }
  return out;
}

PSKValidator::PSKValidator(const std::vector<PSKEntry>& entries, Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return Time::Now(); })) {
  for (const auto& e : entries) entries_[e.AgentID] = e;
}

// The lock spans the checks and the insertion, so two simultaneous requests with the same key
// cannot both succeed. The key is marked as consumed last: a wrong proof leaves it usable for the
// right agent. Once it is consumed, even the right proof gets the consumed error, since that test
// comes before the comparison.
Status PSKValidator::Validate(const Context&, std::string_view agent_id, std::string_view proof) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(agent_id);
  if (it == entries_.end()) return Unexpected(kErrBootstrapPSKNotFound);
  if (consumed_.contains(agent_id)) return Unexpected(kErrBootstrapPSKConsumed);
  if (!clock_().Before(it->second.ExpiresAt)) return Unexpected(kErrBootstrapPSKExpired);
  if (!ConstantTimeEqual(proof, it->second.Secret)) return Unexpected(kErrBootstrapPSKMismatch);
  consumed_.emplace(agent_id);
  return Ok();
}

Result<std::unique_ptr<JoinTokenBootstrapValidator>> NewJoinTokenBootstrapValidator(
    std::shared_ptr<identity::Attestor> attestor, std::string trust_domain) {
  if (!attestor) {
    return Unexpected(Error("controlplane: NewJoinTokenBootstrapValidator: attestor is required"));
  }
  if (trust_domain.empty()) {
    return Unexpected(
        Error("controlplane: NewJoinTokenBootstrapValidator: trustDomain is required"));
  }
  // The constructor is private and open to this friend function alone, which std::make_unique
  // could not call.
  return std::unique_ptr<JoinTokenBootstrapValidator>(
      new JoinTokenBootstrapValidator(std::move(attestor), std::move(trust_domain)));
}

Status JoinTokenBootstrapValidator::Validate(const Context& ctx, std::string_view agent_id,
                                             std::string_view proof) {
  if (agent_id.empty()) return Unexpected(Error("controlplane: bootstrap: agent_id is required"));
  if (proof.empty()) return Unexpected(Error("controlplane: bootstrap: proof is required"));
  // The agent a token is bound to is known only from the attested ID, so attestation has to come
  // before the comparison of ids. The empty checks above it keep incomplete requests from reaching
  // the attestor.
  auto attested = attestor_->Attest(ctx, proof);
  if (!attested) return Unexpected(Wrap(attested.error(), "controlplane: bootstrap attest"));
  const std::vector<std::string> segments = attested->ID.Segments();
  // The size test comes first because it guards both index accesses; an ID of /agent/a1 passes
  // with "a1" as the second segment.
  if (segments.size() != 2 || segments[0] != "agent") {
    return Unexpected(Errorf("controlplane: bootstrap: attested ID {} is not an agent identity",
                             Quote(attested->ID.String())));
  }
  if (!ConstantTimeEqual(segments[1], agent_id)) {
    return Unexpected(Errorf("{}: token bound to {}, request claimed {}",
                             Error(kErrBootstrapTokenAgentMismatch), Quote(segments[1]),
                             QuoteInput(agent_id)));
  }
  return Ok();
}

}  // namespace qmhub::bootstrap
