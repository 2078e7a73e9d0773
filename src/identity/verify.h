#pragma once

// VerifyAgentCert judges a certificate chain that an agent presented against
// a trust bundle at a given time and reports each aspect on its own, so the
// caller derives its verdict from the flags:
//
//   auto v = VerifyAgentCert(pem, &bundle, "example.org", Time::Now());
//   bool ok = v && v->ChainValid && !v->Expired && !v->NotYetValid && v->SpiffeMatch;
//
// A chain that does not verify is a result with ChainValid false; errors
// are kept for a missing bundle, a certificate block that does not parse and
// a text without any certificate.

#include <string>
#include <string_view>

#include "identity/trust_bundle.h"
#include "kit/error.h"
#include "kit/time.h"

namespace qmhub::identity {

struct AgentCertVerification {
  // The leaf's first URI SAN with the scheme "spiffe"; empty when none.
  std::string SpiffeID;
  // The leaf chains to one of the bundle's X.509 authorities; for a leaf
  // outside its validity the chain is judged at the middle of that validity,
  // so a genuine but expired certificate still tells from a forged one.
  bool ChainValid = false;
  // now is after NotAfter / before NotBefore (at either instant: neither).
  bool Expired = false;
  bool NotYetValid = false;
  // SpiffeID parses, is in the trust domain, and its path starts with
  // "agent".
  bool SpiffeMatch = false;
  // The leaf's NotAfter.
  Time ExpiresAt;
};

// chain_pem: PEM blocks in any order of types; "CERTIFICATE" blocks are read
// (the first is the leaf, the others intermediates), all other blocks are
// skipped. Only the bundle's authorities are roots; any extended key usage
// is accepted and no host name is checked.
Result<AgentCertVerification> VerifyAgentCert(std::string_view chain_pem, const TrustBundle* bundle,
                                              std::string_view trust_domain, const Time& now);

}  // namespace qmhub::identity
