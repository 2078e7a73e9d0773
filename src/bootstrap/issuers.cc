/*
 * Mints agent credentials in two layers. The API key issuer generates a key, stores its record and
 * returns the clear text; the SVID issuer calls a base issuer first and adds a certificate chain,
 * a private key and trust roots to what came back. A small adapter lets the embedded identity
 * provider serve the second layer. The issuer factories reject null collaborators, so both Issue
 * methods use them unchecked.
 */
#include "bootstrap/issuers.h"

#include <utility>

#include "apikeys/apikeys.h"
#include "auth/auth.h"
#include "bootstrap/pem.h"
#include "identity/spiffe_id.h"

namespace qmhub::bootstrap {

Result<std::unique_ptr<APIKeyIssuer>> NewAPIKeyIssuer(std::shared_ptr<state::APIKeyStore> keys,
                                                      Clock clock, Duration lifetime,
                                                      std::string role) {
  if (!keys) return Unexpected(Error("controlplane: APIKeyIssuer: Keys is required"));
  if (role.empty()) role = std::string(kDefaultAgentKeyRole);
  // Parsed only as a check, since the issuer keeps the role as text. An unknown role thus fails at
  // construction and not at the first enrolment.
  if (auto parsed = auth::ParseRole(role); !parsed) {
    return Unexpected(Wrap(parsed.error(), "controlplane: APIKeyIssuer"));
  }
  if (!clock) clock = [] { return Time::Now(); };
  return std::unique_ptr<APIKeyIssuer>(
      new APIKeyIssuer(std::move(keys), std::move(clock), lifetime, std::move(role)));
}

Result<AgentCredentials> APIKeyIssuer::Issue(const Context& ctx, std::string_view agent_id) {
  Time expires;
  // With a lifetime of one hour, a key made at 10:00 expires at 11:00. A zero or negative lifetime
  // leaves the default Time, which stands for no expiry.
  if (lifetime_ > Duration{0}) expires = clock_().Add(lifetime_);
  auto key = apikeys::generateAt(std::string(kAgentKeyNamePrefix) + std::string(agent_id), role_,
                                 expires, clock_);
  if (!key) return Unexpected(Wrap(key.error(), "controlplane: APIKeyIssuer: generate"));
  const state::APIKeyRecord rec = key->Record();
  // The clear text leaves this method only after the record is stored, so no caller receives a key
  // the store has refused.
  if (auto st = keys_->CreateAPIKey(ctx, &rec); !st) {
    return Unexpected(Wrap(st.error(), "controlplane: APIKeyIssuer: persist"));
  }
  AgentCredentials c;
  c.APIKey = std::move(key->Cleartext);
  c.AgentID = std::string(agent_id);
  c.IssuedAt = clock_().UTC();
  return c;
}

namespace {

// Forwards each call to the embedded provider and shares its ownership, keeping it alive as long
// as the adapter. p_ is not null, because the factory below does not wrap a null provider.
class embeddedSVIDProvider final : public SVIDProvider {
 public:
  explicit embeddedSVIDProvider(std::shared_ptr<identity::EmbeddedProvider> p) : p_(std::move(p)) {}
  std::string TrustDomain() const override { return p_->TrustDomain(); }
  Result<identity::X509SVID> IssueX509SVID(const Context& ctx,
                                           const identity::IssueX509SVIDRequest& req) override {
    return p_->IssueX509SVID(ctx, req);
  }
  Result<identity::TrustBundle> GetTrustBundle(const Context& ctx) override {
    return p_->GetTrustBundle(ctx);
  }

 private:
  std::shared_ptr<identity::EmbeddedProvider> p_;
};

}  // namespace

std::shared_ptr<SVIDProvider> EmbeddedSVIDProvider(
    std::shared_ptr<identity::EmbeddedProvider> provider) {
  // Null passes through, so NewSVIDBootstrapIssuer's own check still reports the missing provider.
  if (!provider) return nullptr;
  return std::make_shared<embeddedSVIDProvider>(std::move(provider));
}

Result<std::unique_ptr<SVIDBootstrapIssuer>> NewSVIDBootstrapIssuer(
    std::shared_ptr<SVIDProvider> provider, std::shared_ptr<CredentialIssuer> base,
    Duration lifetime) {
  if (!provider)
    return Unexpected(Error("controlplane: SVIDBootstrapIssuer: Provider is required"));
  if (!base) return Unexpected(Error("controlplane: SVIDBootstrapIssuer: Base is required"));
  return std::unique_ptr<SVIDBootstrapIssuer>(
      new SVIDBootstrapIssuer(std::move(provider), std::move(base), lifetime));
}

Result<AgentCredentials> SVIDBootstrapIssuer::Issue(const Context& ctx, std::string_view agent_id) {
  // Tested before the base issuer runs, so an empty id does not leave a stored key behind.
  if (agent_id.empty()) {
    return Unexpected(Error("controlplane: SVIDBootstrapIssuer: agent_id is required"));
  }
  auto creds = base_->Issue(ctx, agent_id);
  if (!creds) return Unexpected(Wrap(creds.error(), "controlplane: SVIDBootstrapIssuer base"));
  auto id = identity::AgentID(provider_->TrustDomain(), agent_id);
  if (!id) {
    return Unexpected(Wrap(id.error(), "controlplane: SVIDBootstrapIssuer: invalid agent id"));
  }
  identity::IssueX509SVIDRequest req;
  req.ID = *id;
  req.TTL = lifetime_;
  auto svid = provider_->IssueX509SVID(ctx, req);
  if (!svid) return Unexpected(Wrap(svid.error(), "controlplane: SVIDBootstrapIssuer issue svid"));
  // An empty chain is an error in the encoder, so success here means at least one certificate
  // block.
  auto chain = EncodeCertificatesPEM(svid->Chain());
  if (!chain) {
    return Unexpected(Wrap(chain.error(), "controlplane: SVIDBootstrapIssuer encode chain"));
  }
  auto key = EncodePrivateKeyPEM(svid->PrivateKey());
  if (!key) return Unexpected(Wrap(key.error(), "controlplane: SVIDBootstrapIssuer encode key"));
  auto bundle = provider_->GetTrustBundle(ctx);
  if (!bundle) {
    return Unexpected(Wrap(bundle.error(), "controlplane: SVIDBootstrapIssuer trust bundle"));
  }
  auto roots = EncodeCertificatesPEM(bundle->X509Authorities());
  if (!roots) {
    return Unexpected(Wrap(roots.error(), "controlplane: SVIDBootstrapIssuer encode bundle"));
  }
  // Filled in only after the last step that can fail, so a caller gets the full set or an error.
  // The API key, agent id and issue time stay as the base issuer set them.
  creds->CertChainPEM = std::move(*chain);
  creds->PrivateKeyPEM = std::move(*key);
  creds->TrustBundlePEM = std::move(*roots);
  return creds;
}

}  // namespace qmhub::bootstrap
