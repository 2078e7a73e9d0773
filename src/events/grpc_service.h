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
// The first call sets the allocator (unless the environment chose its
// settings: MALLOC_ARENA_MAX, MALLOC_TRIM_THRESHOLD_, MALLOC_MMAP_THRESHOLD_
// or glibc.malloc tunables): one arena per core, and the free top of an
// arena given back only past 4 MiB. Each open stream runs a delivery
// thread; per-thread arenas keep what ended streams freed, and an arena
// top given back and taken again for every large event stalls the process.
grpcserver::ServiceTable NewEventServiceTable(EventsGRPCServer server);

// The code of a store or bus failure, by the first fixed error it is or
// wraps: not found (NotFound), an invalid event or filter
// (InvalidArgument), a part not started (Unavailable), a full queue
// (ResourceExhausted); anything else Internal.
grpcserver::Code GRPCCodeOf(const Error& err);

}  // namespace qmhub::events
