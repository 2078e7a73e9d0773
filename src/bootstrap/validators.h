#pragma once

// Checking the proof an enrolling agent presents.
//
//   PSKValidator: the pre-shared keys of the configuration (nats.bootstrap.psks),
//     one per agent id, each usable once per server run and until its expiry.
//   JoinTokenBootstrapValidator: a join token minted by the identity part,
//     attested by its join-token attestor; the token must be bound to the
//     very agent that presents it.
//
// Neither puts the proof into an error or a log record.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "identity/attestor.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"

namespace qmhub::bootstrap {

using Clock = std::function<Time()>;

inline const Sentinel kErrBootstrapPSKNotFound{"controlplane: bootstrap PSK not found for agent"};
inline const Sentinel kErrBootstrapPSKConsumed{"controlplane: bootstrap PSK already consumed"};
inline const Sentinel kErrBootstrapPSKExpired{"controlplane: bootstrap PSK expired"};
inline const Sentinel kErrBootstrapPSKMismatch{"controlplane: bootstrap PSK does not match"};
inline const Sentinel kErrBootstrapTokenAgentMismatch{
    "controlplane: bootstrap: token agent_id mismatch"};

class BootstrapValidator {
 public:
  virtual ~BootstrapValidator() = default;
  // Ok when proof entitles agent_id to enrol.
  virtual Status Validate(const Context& ctx, std::string_view agent_id,
                          std::string_view proof) = 0;
};

// Compares in time that depends only on the lengths: unequal lengths are
// unequal, and every byte pair of equal-length texts is looked at.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// One configured key as the configuration holds it.
struct ConfigPSK {
  std::string AgentID;
  std::string Secret;  // hexadecimal
  Time ExpiresAt;
};

struct PSKEntry {
  std::string AgentID;
  std::string Secret;  // the key bytes
  Time ExpiresAt;
};

// One entry per item, in order, with the secret hex-decoded; the first
// undecodable secret fails with "controlplane: PSK %q: hex decode: %w".
Result<std::vector<PSKEntry>> DecodeConfigPSKs(const std::vector<ConfigPSK>& psks);

class PSKValidator final : public BootstrapValidator {
 public:
  // A later entry for the same agent id replaces an earlier one. clock:
  // the system clock when empty.
  explicit PSKValidator(const std::vector<PSKEntry>& entries, Clock clock = {});

  // Under one lock: no entry (kErrBootstrapPSKNotFound), already consumed
  // (kErrBootstrapPSKConsumed), now at or after the expiry
  // (kErrBootstrapPSKExpired), a proof that differs, compared in constant
  // time (kErrBootstrapPSKMismatch); else the key is consumed. Consumption
  // lives in memory: after a restart an unexpired key works once more.
  Status Validate(const Context& ctx, std::string_view agent_id, std::string_view proof) override;

 private:
  const Clock clock_;
  std::mutex mu_;
  std::map<std::string, PSKEntry, std::less<>> entries_;
  std::set<std::string, std::less<>> consumed_;
};

class JoinTokenBootstrapValidator final : public BootstrapValidator {
 public:
  // Empty agent id or proof; then the attestation ("controlplane: bootstrap
  // attest: %w", which spends one use of a valid token); then the attested
  // ID must be exactly /agent/<requested agent id>, compared in constant
  // time (else kErrBootstrapTokenAgentMismatch naming both ids; the use
  // stays spent).
  Status Validate(const Context& ctx, std::string_view agent_id, std::string_view proof) override;

  const std::string& TrustDomain() const { return trust_domain_; }

 private:
  friend Result<std::unique_ptr<JoinTokenBootstrapValidator>> NewJoinTokenBootstrapValidator(
      std::shared_ptr<identity::Attestor> attestor, std::string trust_domain);
  JoinTokenBootstrapValidator(std::shared_ptr<identity::Attestor> attestor, std::string td)
      : attestor_(std::move(attestor)), trust_domain_(std::move(td)) {}

  const std::shared_ptr<identity::Attestor> attestor_;
  const std::string trust_domain_;
};

// attestor: the join-token attestor over the provider's join-token store.
Result<std::unique_ptr<JoinTokenBootstrapValidator>> NewJoinTokenBootstrapValidator(
    std::shared_ptr<identity::Attestor> attestor, std::string trust_domain);

}  // namespace qmhub::bootstrap
