/*
 * Turns a certificate check by the identity library into the control plane's own result type. Each
 * call asks the shared provider for its trust bundle and then its trust domain, runs the chain
 * check on them at the caller's time, and copies the findings over.
 */
#include "controlplane/identity_cert_verifier.h"

#include <string>
#include <utility>

#include "identity/provider.h"
#include "identity/verify.h"

namespace qmhub::controlplane {

namespace {

class IdentityCertVerifier final : public AgentCertVerifier {
 public:
  explicit IdentityCertVerifier(std::shared_ptr<identity::EmbeddedProvider> p)
      : provider_(std::move(p)) {}

  Result<AgentCertCheck> VerifyAgentCert(const Context& ctx, std::string_view chain_pem,
                                         const Time& now) override {
    auto bundle = provider_->GetTrustBundle(ctx);
    if (!bundle) {
      // Same text, with the mark that tells the caller which step failed.
      return Unexpected(Error(bundle.error().message(), {bundle.error(), kErrTrustBundleUnavailable}));
    }
    std::string domain = provider_->TrustDomain();
    auto v = identity::VerifyAgentCert(chain_pem, &*bundle, domain, now);
    // Passed on without the kErrTrustBundleUnavailable mark, so a caller can tell a failed check
    // from a missing bundle.
    if (!v) return Unexpected(v.error());
    // ChainValid, Expired and the rest are findings, not errors: a successful Result can still
    // carry ChainValid == false, so callers must read the flags.
    AgentCertCheck c;
    c.SpiffeID = std::move(v->SpiffeID);
    c.ChainValid = v->ChainValid;
    c.Expired = v->Expired;
    c.NotYetValid = v->NotYetValid;
    c.SpiffeMatch = v->SpiffeMatch;
    c.ExpiresAt = v->ExpiresAt;
    return c;
  }

 private:
  const std::shared_ptr<identity::EmbeddedProvider> provider_;
};

}  // namespace

std::shared_ptr<AgentCertVerifier> NewIdentityCertVerifier(
    std::shared_ptr<identity::EmbeddedProvider> provider) {
  // Keeps the class free of null checks: it dereferences provider_ on every call.
  if (!provider) return nullptr;
  return std::make_shared<IdentityCertVerifier>(std::move(provider));
}

}  // namespace qmhub::controlplane
