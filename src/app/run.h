#pragma once

// The server's assembly routine: builds every part from the one
// configuration record, starts the API server, waits for the run context to
// end and shuts everything down in a fixed order.

#include <functional>
#include <string_view>

#include "kit/context.h"
#include "kit/error.h"
#include "logging/logger.h"

namespace qmhub::config {
struct Config;
}  // namespace qmhub::config

namespace qmhub::app {

class APIServer;
struct eventsRuntime;

// Observation points for tests; both may be empty.
struct RunHooks {
  // Called with the name of each registered stop as it runs ("response
  // router", "store", "tracing", "profiling", ...), in the order they run.
  std::function<void(std::string_view part)> stopped;
  // Called once the API server serves, before the wait.
  std::function<void(APIServer&)> serving;
  // Called once the event bus runs (never with events off).
  std::function<void(eventsRuntime&)> events;
};

// The whole life of the server. Returns the first start-up failure wrapped
// with its step's words ("storage: ...", "nats start: ..."), after undoing
// the steps already started in reverse order; after a normal shutdown, the
// result of the API server's stop.
Status RunServer(const Context& ctx, const config::Config& cfg, const logging::Logger& log,
                 const RunHooks& hooks = {});

}  // namespace qmhub::app
