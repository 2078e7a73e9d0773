#pragma once

// The enrolment handler: subscribed on qmhub.<cluster>.bootstrap.*.register,
// it takes each request in arrival order, checks its proof with the
// validator, has the issuer mint the agent's credentials, creates the
// agent's record ("pending"), hands it to the on-registered hook (the agent
// registry's Register in the server) and publishes the credentials on
// qmhub.<cluster>.bootstrap.<agent id>.response, correlated with the
// request's message id.
//
//   auto h = NewBootstrapHandler({.Subjects = sb, .Subscriber = sub,
//                                 .Publisher = pub, .Store = store,
//                                 .Validator = v, .Issuer = i,
//                                 .OnRegistered = hook});
//   (*h)->Start(ctx);
//   ...
//   (*h)->Stop(ctx);
//
// A refused request gets no reply: it is logged at warn and dropped. The
// reply carries credentials in clear and is never logged; neither is the
// proof.

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "bootstrap/issuers.h"
#include "bootstrap/validators.h"
#include "envelope/envelope.h"
#include "kit/context.h"
#include "kit/error.h"
#include "logging/logger.h"
#include "nats/subjects.h"
#include "nats/transport.h"
#include "state/store.h"

namespace qmhub::bootstrap {

// Called with every newly created record; an error is logged and the
// enrolment goes on.
using OnRegisteredFunc = std::function<Status(const Context& ctx, const state::AgentRecord& rec)>;

struct BootstrapHandlerConfig {
  std::shared_ptr<const nats::Subjects> Subjects{};  // required
  std::shared_ptr<nats::Subscriber> Subscriber{};    // required
  std::shared_ptr<nats::NATSPublisher> Publisher{};  // required
  std::shared_ptr<state::AgentStore> Store{};        // required
  std::shared_ptr<BootstrapValidator> Validator{};   // required
  std::shared_ptr<CredentialIssuer> Issuer{};        // required
  logging::Logger Logger{};                          // default: the process logger
  bootstrap::Clock Clock{};                          // default: the system clock
  OnRegisteredFunc OnRegistered{};                   // optional
};

class BootstrapHandler {
 public:
  ~BootstrapHandler();
  BootstrapHandler(const BootstrapHandler&) = delete;
  BootstrapHandler& operator=(const BootstrapHandler&) = delete;

  // Subscribes on the register pattern ("controlplane: bootstrap subscribe:
  // %w"). After Stop: "controlplane: bootstrap handler already stopped";
  // when started already it does nothing.
  Status Start(const Context& ctx);
  // Unsubscribes ("controlplane: bootstrap unsubscribe: %w"); a second call,
  // or one before Start, only marks the handler stopped.
  Status Stop(const Context& ctx);

  // One delivered request. Refusals (malformed subject or payload, agent id
  // mismatch, proof not hex, failed validation) are logged and answer Ok;
  // failures after validation are logged and returned.
  Status Handle(const Context& ctx, std::string_view subject, const envelope::Envelope& env);

 private:
  friend Result<std::unique_ptr<BootstrapHandler>> NewBootstrapHandler(BootstrapHandlerConfig cfg);
  explicit BootstrapHandler(BootstrapHandlerConfig cfg) : cfg_(std::move(cfg)) {}

  const BootstrapHandlerConfig cfg_;
  std::mutex mu_;
  bool started_ = false;
  bool stopped_ = false;
  std::unique_ptr<nats::Subscription> sub_;
};

// The first missing collaborator, in this order: "controlplane: bootstrap:
// Subjects is required", "... Subscriber ...", "... Publisher ...",
// "... Store ...", "... Validator ...", "... Issuer is required".
Result<std::unique_ptr<BootstrapHandler>> NewBootstrapHandler(BootstrapHandlerConfig cfg);

// The agent id of a register subject "qmhub.<cluster>.bootstrap.<id>.register";
// empty when the subject has another shape.
std::string_view AgentIDFromRegisterSubject(std::string_view subject);

}  // namespace qmhub::bootstrap
