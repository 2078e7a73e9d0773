#pragma once

// The event bus at start-up: the store bridge over the state store, the
// publisher with its audit emitter, the subscriber and the retention
// enforcer, each built and started only when its switch in the events
// section is on; and what hands the bus on to its users.
//
//   auto rt = startEvents(ctx, store, *nats, metrics, events::AlwaysLeader, log,
//                         cfg.Events, cfg.NATS);              // "events: %w" upstream
//   opts.EventPublisher = NewControlPlaneEventPublisher(rt);  // null without a publisher
//   opts.Resources.events = EventsRESTResource(rt);           // also without a runtime
//   ...
//   rt->stop(ctx10s, log);

#include <atomic>
#include <memory>
#include <string>

#include "controlplane/connection_manager.h"
#include "events/audit.h"
#include "events/publisher.h"
#include "events/retention.h"
#include "events/store.h"
#include "events/subscriber.h"
#include "kit/context.h"
#include "kit/error.h"
#include "logging/logger.h"
#include "server/http_handler.h"

namespace qmhub::config {
struct EventsConfig;
struct NATSConfig;
}  // namespace qmhub::config
namespace qmhub::nats {
class Manager;
}  // namespace qmhub::nats
namespace qmhub::state {
class Store;
}  // namespace qmhub::state

namespace qmhub::app {

// The running bus. The store is always present; the other parts only when
// enabled.
struct eventsRuntime {
  std::shared_ptr<events::EventStore> Store;
  std::shared_ptr<events::JetStreamPublisher> Publisher;
  std::shared_ptr<events::JetStreamSubscriber> Subscriber;
  std::shared_ptr<events::RetentionEnforcer> Retention;
  std::shared_ptr<events::AuditEmitter> AuditEmitter;
  // The bus's cluster name (nats.clustername): subjects are
  // qmhub.<Cluster>.events.<type>.
  std::string Cluster;

  // Subscriber, publisher (publishing what is still queued), retention, store
  // close, all under ctx; each failure is logged at warning with "err" and
  // the next step still runs. Effective once.
  void stop(const Context& ctx, const logging::Logger& log);

 private:
  std::atomic<bool> stopped_{false};
};

// Builds and starts what the events section enables (events.enabled false:
// no runtime, no error). A cluster name the bus refuses fails when the
// publisher or the subscriber is enabled. A part that fails stops the parts
// this step already started. The store must outlive the runtime. node:
// with clustering, this server's member id, which the events it stores
// carry (at start and after a failed publish it publishes only its own and
// those stored without a member); empty without clustering.
Result<std::shared_ptr<eventsRuntime>> startEvents(
    const Context& ctx, state::Store* store, nats::Manager& nats, const events::Metrics& metrics,
    events::LeaderCheck leader, const logging::Logger& log, const config::EventsConfig& cfg,
    const config::NATSConfig& nats_cfg, std::string node = "");

// The agent registry's door to the bus's publisher; null without one.
std::shared_ptr<controlplane::EventPublisher> NewControlPlaneEventPublisher(
    std::shared_ptr<events::EventPublisher> publisher);

// The events REST resource over the runtime's store and publisher; without a
// runtime its routes answer as with both absent (the type list still works).
server::RouteRegistrar EventsRESTResource(const std::shared_ptr<eventsRuntime>& rt);

}  // namespace qmhub::app
