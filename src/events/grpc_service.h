#pragma once

// The EventService of the API listener: lists, fetches, counts and emits
// events and streams live ones, over the bus's store, publisher and
// subscriber, each of which may be absent (every RPC tests for the one it
// needs). Kept apart from the bus core so that it alone pulls in the serving
// layer.
//
//   services.events = events::NewEventServiceTable(
//       {.Store = rt->Store, .Publisher = rt->Publisher, .Subscriber = rt->Subscriber,
//        .Cluster = cfg.NATS.ClusterName});
//
// The service checks no roles; access control is the API host's.

#include <memory>
#include <optional>
#include <string>

#include "events/publisher.h"
#include "events/store.h"
#include "events/subscriber.h"
#include "grpcserver/call.h"
#include "grpcserver/server.h"
#include "kit/error.h"
#include "logging/logger.h"

namespace qmhub::events {

struct EventsGRPCServer {
  std::shared_ptr<EventStore> Store;
  std::shared_ptr<EventPublisher> Publisher;
  std::shared_ptr<EventSubscriber> Subscriber;
  // The live pattern is qmhub.<Cluster>.events.>.
  std::string Cluster;
  // Where filter evaluation failures are logged; absent: the default logger.
  std::optional<logging::Logger> Logger;
  // Where failed filter evaluations are counted.
  events::Metrics Metrics;
};

// The handlers in a table for the events slot of grpcserver::APIServices.
// The first call bounds the allocator's arenas to one per core (unless
// MALLOC_ARENA_MAX or GLIBC_TUNABLES chose a bound): each open stream runs
// a delivery thread, and unbounded per-thread arenas keep what the ended
// streams freed.
grpcserver::ServiceTable NewEventServiceTable(EventsGRPCServer server);

// The code of a store or bus failure, by the first fixed error it is or
// wraps: not found (NotFound), an invalid event or filter
// (InvalidArgument), a part not started (Unavailable), a full queue
// (ResourceExhausted); anything else Internal.
grpcserver::Code GRPCCodeOf(const Error& err);

}  // namespace qmhub::events
