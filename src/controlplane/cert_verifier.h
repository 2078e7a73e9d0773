#pragma once

// The control plane's view of agent-certificate checking. The service asks
// one question — how does this chain fare against the current trust bundle
// and trust domain at this instant — and judges the answer itself. The
// identity part provides the real verifier (identity_cert_verifier.h); a
// server without identity has none.

#include <string>
#include <string_view>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"

namespace qmhub::controlplane {

// Marks a verifier failure that happened while getting the trust bundle (as
// opposed to checking the chain). A verifier adds it as an extra cause and
// keeps the failure's own text.
inline const Sentinel kErrTrustBundleUnavailable{"controlplane: trust bundle unavailable"};

// Each aspect of a chain on its own; the caller derives the verdict.
struct AgentCertCheck {
  std::string SpiffeID;      // the leaf's first "spiffe" URI name, or empty
  bool ChainValid = false;   // chains to one of the bundle's X.509 authorities
  bool Expired = false;      // the instant is after the leaf's expiry
  bool NotYetValid = false;  // the instant is before the leaf's start
  bool SpiffeMatch = false;  // the id is in the trust domain, path starting "agent"
  Time ExpiresAt;            // the leaf's expiry
};

class AgentCertVerifier {
 public:
  virtual ~AgentCertVerifier() = default;
  // Checks chain_pem (PEM "CERTIFICATE" blocks, leaf first) against the
  // current trust bundle and trust domain at now. A chain that does not
  // verify is a check with ChainValid false; errors are for a bundle that
  // cannot be had (carrying kErrTrustBundleUnavailable) and for a text the
  // check cannot read (no certificate, a malformed one).
  virtual Result<AgentCertCheck> VerifyAgentCert(const Context& ctx, std::string_view chain_pem,
                                                 const Time& now) = 0;
};

}  // namespace qmhub::controlplane
