#pragma once

// Agent enrolment as the server sets it up from the nats.bootstrap section.
// The pairing is chosen once:
//   - with a running identity provider: join tokens, answered with an API
//     key, an X.509 SVID for spiffe://<trust domain>/agent/<id>, its PKCS#8
//     private key and the trust bundle;
//   - without it: the configured pre-shared keys, answered with an API key.
// Agent keys get the role of keyrole ("readonly" unless configured) and
// never expire. The API server runs
// the handler over what BuildCredentials gives:
//
//   auto creds = bootstrap::BuildCredentials({.Config = cfg.NATS.Bootstrap,
//                                             .Store = store,
//                                             .Identity = provider,   // or null
//                                             .TrustDomain = cfg.Identity.TrustDomain,
//                                             .Logger = log});
//   auto h = bootstrap::NewBootstrapHandler({..., .Validator = creds->Validator,
//                                            .Issuer = creds->Issuer,
//                                            .OnRegistered = bootstrap::RegisterWith(registry)});
//
// Enrolment replies carry credentials in clear on the bus: the broker must
// be reachable only by trusted hosts.

#include <memory>
#include <string>
#include <string_view>

#include "bootstrap/handler.h"
#include "bootstrap/issuers.h"
#include "bootstrap/validators.h"
#include "config/nats.h"
#include "kit/error.h"
#include "logging/logger.h"
#include "state/store.h"

namespace qmhub::controlplane {
class ConnectionManager;
}  // namespace qmhub::controlplane
namespace qmhub::identity {
class EmbeddedProvider;
}  // namespace qmhub::identity

namespace qmhub::bootstrap {

inline constexpr std::string_view kModeJoinToken = "join-token";
inline constexpr std::string_view kModePSK = "psk";

struct Options {
  config::BootstrapConfig Config{};       // the nats.bootstrap section
  std::shared_ptr<state::Store> Store{};  // required: the API keys
  // Absent or not running: pre-shared keys.
  std::shared_ptr<identity::EmbeddedProvider> Identity{};
  // identity.trust_domain; empty: the provider's own.
  std::string TrustDomain{};
  logging::Logger Logger{};
  bootstrap::Clock Clock{};  // default: the system clock
};

// The validator and credential issuer of the mode chosen from opts, with the
// log line naming the mode. Failures: "bootstrap issuer: %w", "bootstrap
// join-token attestor: %w", "bootstrap join-token validator: %w", "bootstrap
// psk decode: %w".
struct Credentials {
  std::shared_ptr<BootstrapValidator> Validator;
  std::shared_ptr<CredentialIssuer> Issuer;
  std::string Mode;  // kModeJoinToken or kModePSK
};
Result<Credentials> BuildCredentials(const Options& opts);

// The handler's registration callback: every enrolled agent is registered
// with registry. Null registry: no callback.
OnRegisteredFunc RegisterWith(std::shared_ptr<controlplane::ConnectionManager> registry);

}  // namespace qmhub::bootstrap
