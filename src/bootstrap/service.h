#pragma once

// Agent enrolment as the server runs it, built from the nats.bootstrap
// section in one call. The pairing is chosen once:
//   - with a running identity provider: join tokens, answered with an API
//     key, an X.509 SVID for spiffe://<trust domain>/agent/<id>, its PKCS#8
//     private key and the trust bundle;
//   - without it: the configured pre-shared keys, answered with an API key.
// Agent keys get the role "operator" and never expire.
//
//   auto boot = bootstrap::Start(ctx, {.Config = cfg.NATS.Bootstrap,
//                                      .Subjects = subjects,
//                                      .Subscriber = subscriber,
//                                      .Publisher = nats_mgr,
//                                      .Store = store,
//                                      .Registry = api->Agents(),
//                                      .Identity = provider,   // or null
//                                      .TrustDomain = cfg.Identity.TrustDomain,
//                                      .Logger = log});
//   ...
//   (*boot)->Stop(ctx_with_5s);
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
#include "kit/context.h"
#include "kit/error.h"
#include "logging/logger.h"
#include "nats/subjects.h"
#include "nats/transport.h"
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
  config::BootstrapConfig Config{};                  // the nats.bootstrap section
  std::shared_ptr<const nats::Subjects> Subjects{};  // required
  std::shared_ptr<nats::Subscriber> Subscriber{};    // required
  std::shared_ptr<nats::NATSPublisher> Publisher{};  // required
  std::shared_ptr<state::Store> Store{};             // required: agents and API keys
  // Started; every enrolled agent is registered with it (absent: records
  // stay "pending" and their heartbeats are ignored).
  std::shared_ptr<controlplane::ConnectionManager> Registry{};
  // Absent or not running: pre-shared keys.
  std::shared_ptr<identity::EmbeddedProvider> Identity{};
  // identity.trust_domain; empty: the provider's own.
  std::string TrustDomain{};
  logging::Logger Logger{};
  bootstrap::Clock Clock{};  // default: the system clock
};

class Service {
 public:
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Unsubscribes; effective once (see BootstrapHandler::Stop).
  Status Stop(const Context& ctx);

  // kModeJoinToken or kModePSK.
  std::string_view Mode() const { return mode_; }
  BootstrapHandler& Handler() { return *handler_; }

 private:
  friend Result<std::unique_ptr<Service>> Start(const Context& ctx, Options opts);
  Service() = default;

  std::string mode_;
  std::shared_ptr<BootstrapValidator> validator_;
  std::shared_ptr<CredentialIssuer> issuer_;
  std::unique_ptr<BootstrapHandler> handler_;
};

// The validator and credential issuer of the mode chosen from opts (only
// Config, Store, Identity, TrustDomain, Logger and Clock are read), with the
// log line naming the mode.
struct Credentials {
  std::shared_ptr<BootstrapValidator> Validator;
  std::shared_ptr<CredentialIssuer> Issuer;
  std::string Mode;  // kModeJoinToken or kModePSK
};
Result<Credentials> BuildCredentials(const Options& opts);

// The handler's registration callback: every enrolled agent is registered
// with registry. Null registry: no callback.
OnRegisteredFunc RegisterWith(std::shared_ptr<controlplane::ConnectionManager> registry);

// Builds the validator and issuer for the mode ("bootstrap issuer: %w",
// "bootstrap join-token attestor: %w", "bootstrap join-token validator: %w",
// "bootstrap psk decode: %w"), then the handler ("bootstrap handler: %w")
// and starts it ("bootstrap handler start: %w").
Result<std::unique_ptr<Service>> Start(const Context& ctx, Options opts);

}  // namespace qmhub::bootstrap
