/*
 * Picks, at setup, how an agent proves itself and what it is given in return. BuildCredentials
 * first makes the API-key issuer, which both modes need, then builds either the join-token pair
 * around a running identity provider or the pre-shared-key pair. A failure in the chosen mode is
 * returned and does not fall back to the other. RegisterWith separately adapts the connection
 * registry to the handler's callback.
 */
#include "bootstrap/service.h"

#include <utility>
#include <vector>

#include "controlplane/connection_manager.h"
#include "identity/attestor.h"
#include "identity/provider.h"

namespace qmhub::bootstrap {

Result<Credentials> BuildCredentials(const Options& opts) {
  if (!opts.Store) {
    return Unexpected(Error("bootstrap issuer: controlplane: APIKeyIssuer: Keys is required"));
  }
  const logging::Logger& log = opts.Logger;
  auto keys = NewAPIKeyIssuer(opts.Store, {}, Duration{0}, opts.Config.KeyRole);
  if (!keys) return Unexpected(Wrap(keys.error(), "bootstrap issuer"));
  // Held as a shared pointer to the base type because it is either handed to the SVID issuer or
  // returned as the issuer itself.
  std::shared_ptr<CredentialIssuer> api_keys = std::move(*keys);

  Credentials out;
  if (opts.Identity && opts.Identity->Running()) {
    // The configured name wins over the provider's, and the attestor and the validator must get
    // this same value.
    const std::string td =
        opts.TrustDomain.empty() ? opts.Identity->TrustDomain() : opts.TrustDomain;
    auto attestor = identity::NewJoinTokenAttestor(opts.Identity->JoinTokens(), td);
    if (!attestor) return Unexpected(Wrap(attestor.error(), "bootstrap join-token attestor"));
    auto validator = NewJoinTokenBootstrapValidator(std::move(*attestor), td);
    if (!validator) return Unexpected(Wrap(validator.error(), "bootstrap join-token validator"));
    auto issuer = NewSVIDBootstrapIssuer(EmbeddedSVIDProvider(opts.Identity), api_keys);
    if (!issuer) return Unexpected(Wrap(issuer.error(), "bootstrap issuer"));
    out.Validator = std::move(*validator);
    out.Issuer = std::move(*issuer);
    out.Mode = std::string(kModeJoinToken);
    log.Info("bootstrap configured for join-token + SVID");
  } else {
    std::vector<ConfigPSK> configured;
    configured.reserve(opts.Config.PSKs.size());
    for (const auto& p : opts.Config.PSKs) {
      configured.push_back({.AgentID = p.AgentID, .Secret = p.Secret, .ExpiresAt = p.ExpiresAt});
    }
    auto entries = DecodeConfigPSKs(configured);
    if (!entries) return Unexpected(Wrap(entries.error(), "bootstrap psk decode"));
    out.Validator = std::make_shared<PSKValidator>(*entries, opts.Clock);
    out.Issuer = api_keys;
    out.Mode = std::string(kModePSK);
    log.Info("bootstrap configured for PSK + API-key (identity disabled)");
  }
  return out;
}

OnRegisteredFunc RegisterWith(std::shared_ptr<controlplane::ConnectionManager> registry) {
  if (!registry) return {};
  // The callback owns a share of the registry, so the registry lives at least as long as the
  // handler keeps the callback.
  return [reg = std::move(registry)](const Context& c, const state::AgentRecord& rec) {
    return reg->Register(c, &rec);
  };
}

}  // namespace qmhub::bootstrap
