#pragma once

// Minting an enrolled agent's credentials.
//
//   APIKeyIssuer: a new API key named "agent:<agent id>" with the issuer's
//     role ("readonly" unless told otherwise), stored by its hash; the
//     credentials carry the key in clear, once.
//   SVIDBootstrapIssuer: the API key of its base issuer plus an X.509 SVID
//     for spiffe://<trust domain>/agent/<agent id> (chain and PKCS#8 private
//     key as PEM) and the trust bundle's X.509 authorities as PEM.

#include <memory>
#include <string>
#include <string_view>

#include "bootstrap/validators.h"
#include "bootstrap/wire.h"
#include "config/nats.h"
#include "identity/provider.h"
#include "identity/svid.h"
#include "identity/trust_bundle.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"
#include "state/store.h"

namespace qmhub::bootstrap {

// The role of agent keys when none is configured.
using config::kDefaultAgentKeyRole;
// The prefix of every agent key's name.
inline constexpr std::string_view kAgentKeyNamePrefix = "agent:";

class CredentialIssuer {
 public:
  virtual ~CredentialIssuer() = default;
  virtual Result<AgentCredentials> Issue(const Context& ctx, std::string_view agent_id) = 0;
};

class APIKeyIssuer final : public CredentialIssuer {
 public:
  // Expiry = now + lifetime when the lifetime is positive, else none.
  // Failures: "controlplane: APIKeyIssuer: generate: %w",
  // "controlplane: APIKeyIssuer: persist: %w".
  Result<AgentCredentials> Issue(const Context& ctx, std::string_view agent_id) override;

  const std::string& Role() const { return role_; }

 private:
  friend Result<std::unique_ptr<APIKeyIssuer>> NewAPIKeyIssuer(
      std::shared_ptr<state::APIKeyStore> keys, Clock clock, Duration lifetime, std::string role);
  APIKeyIssuer(std::shared_ptr<state::APIKeyStore> keys, Clock clock, Duration lifetime,
               std::string role)
      : keys_(std::move(keys)),
        clock_(std::move(clock)),
        lifetime_(lifetime),
        role_(std::move(role)) {}

  const std::shared_ptr<state::APIKeyStore> keys_;
  const Clock clock_;
  const Duration lifetime_;
  const std::string role_;
};

// keys is required ("controlplane: APIKeyIssuer: Keys is required"); an
// empty role becomes "readonly" and the role must be one the role parser
// knows ("controlplane: APIKeyIssuer: %w"); an empty clock is the system
// clock.
Result<std::unique_ptr<APIKeyIssuer>> NewAPIKeyIssuer(std::shared_ptr<state::APIKeyStore> keys,
                                                      Clock clock = {}, Duration lifetime = {},
                                                      std::string role = {});

// What the SVID issuer needs of the identity provider.
class SVIDProvider {
 public:
  virtual ~SVIDProvider() = default;
  virtual std::string TrustDomain() const = 0;
  virtual Result<identity::X509SVID> IssueX509SVID(const Context& ctx,
                                                   const identity::IssueX509SVIDRequest& req) = 0;
  virtual Result<identity::TrustBundle> GetTrustBundle(const Context& ctx) = 0;
};

// The SVIDProvider over the embedded provider, which must be running when
// it is used (else its calls answer "identity: provider not running").
std::shared_ptr<SVIDProvider> EmbeddedSVIDProvider(
    std::shared_ptr<identity::EmbeddedProvider> provider);

class SVIDBootstrapIssuer final : public CredentialIssuer {
 public:
  // A failure after the base issuer leaves its API key stored (nobody
  // receives its clear text).
  Result<AgentCredentials> Issue(const Context& ctx, std::string_view agent_id) override;

 private:
  friend Result<std::unique_ptr<SVIDBootstrapIssuer>> NewSVIDBootstrapIssuer(
      std::shared_ptr<SVIDProvider> provider, std::shared_ptr<CredentialIssuer> base,
      Duration lifetime);
  SVIDBootstrapIssuer(std::shared_ptr<SVIDProvider> provider,
                      std::shared_ptr<CredentialIssuer> base, Duration lifetime)
      : provider_(std::move(provider)), base_(std::move(base)), lifetime_(lifetime) {}

  const std::shared_ptr<SVIDProvider> provider_;
  const std::shared_ptr<CredentialIssuer> base_;
  const Duration lifetime_;
};

// provider and base are required; lifetime 0 lets the provider use its
// default SVID lifetime.
Result<std::unique_ptr<SVIDBootstrapIssuer>> NewSVIDBootstrapIssuer(
    std::shared_ptr<SVIDProvider> provider, std::shared_ptr<CredentialIssuer> base,
    Duration lifetime = {});

}  // namespace qmhub::bootstrap
