#pragma once

// The server's assembly routine: builds every part from the one
// configuration record, starts the API server, waits for the run context to
// end and shuts everything down in a fixed order.

#include <functional>
#include <string_view>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"
#include "logging/logger.h"

namespace qmhub::config {
struct Config;
}  // namespace qmhub::config
namespace qmhub::server {
struct DomainResources;
}  // namespace qmhub::server

namespace qmhub::app {

class APIServer;
struct eventsRuntime;

// Observation points for tests; each may be empty.
struct RunHooks {
  // Called with the name of each registered stop as it runs ("response
  // router", "store", "tracing", "profiling", ...), in the order they run.
  std::function<void(std::string_view part)> stopped;
  // Called once the API server serves, before the wait.
  std::function<void(APIServer&)> serving;
  // Called once the event bus runs (never with events off).
  std::function<void(eventsRuntime&)> events;
  // Called with the REST resources just before the API server is built, so
  // a test can mount a handler of its own in a slot.
  std::function<void(server::DomainResources&)> resources;
  // The API server's stop budget (0: kAPIServerStopBudget) and the whole
  // shutdown's deadline (0: ShutdownDeadline of the configuration).
  Duration api_stop_budget{0};
  Duration shutdown_deadline{0};
  // Called instead of ending the process when the shutdown deadline passes
  // (the record naming what was still busy is logged first).
  std::function<void()> on_shutdown_deadline;
};

// What the API server's stop may take.
inline constexpr Duration kAPIServerStopBudget = 30 * kSecond;
// The most a shutdown may take, from the end of the run context to the last
// stop: the cluster drain (cluster.shutdown.timeout when clustering runs),
// the API server's stop and 60 s for the stops after it. Past it the
// process logs "shutdown deadline passed" naming the step and the requests
// still running, and ends with exit status 1 whatever they do.
Duration ShutdownDeadline(const config::Config& cfg);

// The whole life of the server. Returns the first start-up failure wrapped
// with its step's words ("storage: ...", "nats start: ..."), after undoing
// the steps already started in reverse order; after a normal shutdown, the
// result of the API server's stop. When requests outlived the API server's
// stop budget, that result wraps http::kErrRequestsStillRunning and names
// them; the run then returns without waiting for them.
Status RunServer(const Context& ctx, const config::Config& cfg, const logging::Logger& log,
                 const RunHooks& hooks = {});

}  // namespace qmhub::app
