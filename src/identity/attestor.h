#pragma once

// Attestors turn the proof an agent presents into its SPIFFE ID and a list
// of selectors. JoinTokenAttestor checks a join token against its store:
// scheme prefix and length, look-up by the first 20 characters, the salted
// hash compared in constant time, expiry, remaining uses and agent id; it
// counts the use in the store before it answers, and the store re-checks
// the remaining uses, so concurrent attempts never exceed MaxUses.
//
//   auto att = NewJoinTokenAttestor(store, "example.org");
//   auto r = (*att)->Attest(ctx, presented_token);
//   // r->ID == spiffe://example.org/agent/<agent id>
//
// Every failure of Attest wraps kErrAttestationRejected; an unknown,
// expired or spent token also carries kErrJoinTokenNotFound,
// kErrJoinTokenExpired or kErrJoinTokenExhausted.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "identity/ca_manager.h"
#include "identity/join_token.h"
#include "identity/spiffe_id.h"
#include "kit/context.h"
#include "kit/error.h"

namespace qmhub::identity {

// Names an attestation method.
using AttestorType = std::string;
inline constexpr std::string_view kAttestorTypeJoinToken = "join_token";

struct AttestResult {
  SPIFFEID ID;
  std::vector<std::string> Selectors;
};

class Attestor {
 public:
  virtual ~Attestor() = default;
  virtual Result<AttestResult> Attest(const Context& ctx, std::string_view data) = 0;
  virtual AttestorType Type() const = 0;
};

class JoinTokenAttestor final : public Attestor {
 public:
  // data is the presented token's text.
  Result<AttestResult> Attest(const Context& ctx, std::string_view data) override;
  AttestorType Type() const override { return AttestorType(kAttestorTypeJoinToken); }

 private:
  friend Result<std::unique_ptr<JoinTokenAttestor>> NewJoinTokenAttestor(
      std::shared_ptr<JoinTokenStore> store, std::string trust_domain, identity::Clock clock);
  JoinTokenAttestor(std::shared_ptr<JoinTokenStore> store, std::string trust_domain,
                    identity::Clock clock)
      : store_(std::move(store)),
        trust_domain_(std::move(trust_domain)),
        clock_(std::move(clock)) {}

  const std::shared_ptr<JoinTokenStore> store_;
  const std::string trust_domain_;
  const identity::Clock clock_;
};

// store and trust_domain are required (errors wrap kErrInvalidProvider); an
// empty clock means the system clock.
Result<std::unique_ptr<JoinTokenAttestor>> NewJoinTokenAttestor(
    std::shared_ptr<JoinTokenStore> store, std::string trust_domain, identity::Clock clock = {});

}  // namespace qmhub::identity
