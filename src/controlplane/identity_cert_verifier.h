#pragma once

// The agent-certificate verifier over the embedded identity provider: each
// check takes a fresh copy of the provider's trust bundle and its trust
// domain and runs the identity part's chain check on them.
//
//   auto v = NewIdentityCertVerifier(provider);
//   svc->SetCertVerifier(v);
//
// Kept in its own library (qmhub_controlplane_identity) so the service does
// not pull in the identity part.

#include <memory>

#include "controlplane/cert_verifier.h"

namespace qmhub::identity {
class EmbeddedProvider;
}  // namespace qmhub::identity

namespace qmhub::controlplane {

// Null for a null provider (no identity part: the service then offers no
// verification).
std::shared_ptr<AgentCertVerifier> NewIdentityCertVerifier(
    std::shared_ptr<identity::EmbeddedProvider> provider);

}  // namespace qmhub::controlplane
