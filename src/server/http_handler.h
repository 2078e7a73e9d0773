#pragma once

// The plain-HTTP side of the API host: the one handler every HTTP listener
// serves, and the servers over the bound listeners.
//
// A request passes, outermost first: correlation id, CORS (when enabled),
// request metrics (when the metric set exists), then the root router, which
// sends "/health/..." and the metrics path to the unauthenticated health
// routes and everything else through authentication (when configured) and
// fencing (when clustering runs) to the API router: "GET /api/status" and
// the REST resources under /api/v1.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/chain.h"
#include "config/core.h"
#include "http/http.h"
#include "kit/context.h"
#include "kit/error.h"
#include "logging/logger.h"
#include "metrics/registry.h"
#include "server/fencing.h"
#include "server/listeners.h"
#include "server/request_metrics.h"

namespace qmhub::health {
class Registry;
}  // namespace qmhub::health
namespace qmhub::state {
class APIKeyStore;
}  // namespace qmhub::state

namespace qmhub::server {

// Mounts one REST resource's routes on the API router.
using RouteRegistrar = std::function<Status(http::Router&)>;

// The REST resources whose parts may be absent. An empty registrar leaves the
// resource unmounted.
struct DomainResources {
  RouteRegistrar blueprints;  // start-up mounts it without providers
  RouteRegistrar cluster;     // always given; answers "cluster subsystem not enabled" itself
  RouteRegistrar events;      // always given; answers "events disabled" itself
  RouteRegistrar gitops;      // always given; answers "rollback engine not configured" itself
  RouteRegistrar policies;    // always given; answers "policy engine not configured", ... itself
  RouteRegistrar runbooks;    // start-up mounts it without providers
  RouteRegistrar secrets;     // always given; answers "secrets disabled", ... itself
  RouteRegistrar webhooks;    // always given; answers "subscription store not configured" itself
};

struct AgentCounts {
  int64_t connected = 0;
  int64_t disabled = 0;
  int64_t stale = 0;
  int64_t total = 0;
};

// What "GET /api/status" reports besides the health snapshot.
struct StatusSources {
  std::string version;
  // The connection manager's counts; absent: zeros.
  std::function<AgentCounts()> agents;
  // The NATS manager's endpoint snapshots, each one JSON object; absent: [].
  std::function<std::vector<std::string>()> nats_endpoints;
  std::vector<std::string> production_warnings;
};

struct HTTPHandlerOptions {
  config::CORSConfig cors;
  // The metrics route is mounted when metrics_enabled and a registry is given.
  bool metrics_enabled = false;
  std::string metrics_path = "/metrics";
  std::optional<metrics::Registry> registry;
  // The API host's request metrics; null: requests are not measured.
  std::shared_ptr<Metrics> metrics;
  // Absent: the API routes are served without authentication.
  std::optional<auth::InterceptorConfig> auth;
  // Null: nothing is fenced.
  std::shared_ptr<Fencer> fencer;
  // Required: the checks behind the health routes and the status document.
  std::shared_ptr<health::Registry> health;
  StatusSources status;
  // The store of the API-key resource; null leaves the resource unmounted.
  state::APIKeyStore* apikeys = nullptr;
  DomainResources resources;
  logging::Logger logger;
  // When set, receives the API router's patterns ("GET /api/status" and
  // every REST resource's routes) in the order they were mounted.
  std::vector<std::string>* api_routes = nullptr;
};

// The assembled handler; it owns its routers. Fails with "server: build auth
// HTTP middleware: %w", "server: health registry is required" or a route
// registration error.
Result<http::Handler> BuildHTTPHandler(HTTPHandlerOptions options);

// The CORS step on its own (see the handler above for its place).
http::Middleware CORSMiddleware(config::CORSConfig cors);

// Mounts the retired routes of the earlier REST interface, each answering
// 410 with its resource's text.
Status RegisterRetiredAgentRoutes(http::Router& r);
Status RegisterRetiredExecutionRoutes(http::Router& r);
Status RegisterRetiredMaintenanceRoutes(http::Router& r);
Status RegisterRetiredScheduleRoutes(http::Router& r);
Status RegisterRetiredStateRoutes(http::Router& r);

// Mounts the REST resources on the API router in their fixed order; empty
// slots stay unmounted.
Status RegisterDomainHandlers(http::Router& r, state::APIKeyStore* apikeys,
                              const DomainResources& resources);

// Writes value (one JSON document) with status, "Content-Type"
// "application/json" and a trailing line feed.
void WriteJSON(http::Response& res, int status, std::string document);
// {"error": text}.
void WriteJSONError(http::Response& res, int status, std::string_view text);

// The HTTP servers of the API host: one per bound listener, all serving the
// same handler. A request's head must arrive within 10 s of its first byte
// and its body within 60 s of the head; a keep-alive connection idle for 10 s
// is closed. The API listener has 32 workers: most handlers wait on the
// store's commits or the bus rather than compute, so each of many requests
// in flight gets a worker of its own.
// Whether a request is for one of the health endpoints (/health/live,
// /health/ready, /health/status), which the API host's servers answer on their reading thread
// (http::ServerOptions::immediate): their handlers answer from the health
// registry's last results and never wait.
bool IsHealthProbe(const http::Request& r);

// The lanes of the API listener, beside its workers:
//  - two threads for the metrics page (metrics_path, when not empty), so
//    that it answers while every worker is busy;
//  - four threads for the routes whose handlers wait on the network: the
//    test delivery of a webhook subscription. Shutdown cancels these at once.
std::vector<http::ServerOptions::Lane> APIHTTPLanes(std::string metrics_path);

class HTTPServers {
 public:
  static inline constexpr std::chrono::seconds kReadHeaderTimeout{10};
  static inline constexpr std::chrono::seconds kBodyTimeout{60};
  static inline constexpr std::chrono::seconds kIdleTimeout{10};
  static inline constexpr int kWorkers = 32;
  // No REST resource (the first path segment under /api/v1, or what the
  // resource namer makes of it) holds more than a quarter of the workers, so
  // that one slow backend leaves the other resources served. A request past
  // that waits up to 5 s in its resource's line (at most 64 requests long)
  // for a slot, and only then, or when the line is full, answers 503
  // "server busy: 8 requests to /api/v1/<resource> in flight": a burst on a
  // healthy resource is served, a stalled one is refused.
  static inline constexpr int kWorkersPerResource = kWorkers / 4;
  static inline constexpr std::chrono::seconds kResourceWait{5};
  static inline constexpr int kResourceQueue = 64;

  // Takes the listeners over (they are closed with the servers). Each
  // server gets the lanes (see http::ServerOptions::lanes). resource_of
  // names the share a request counts against; empty:
  // http::ResourceUnder("/api/v1").
  static Result<std::unique_ptr<HTTPServers>> New(
      std::vector<Listener> listeners, http::Handler handler, logging::Logger logger = {},
      std::vector<http::ServerOptions::Lane> lanes = {},
      std::function<std::string(const http::Request&)> resource_of = {});
  ~HTTPServers();

  // Serves every listener, each on its own thread.
  Status Start();
  // Stops every server within ctx; the first failure.
  Status Shutdown(const Context& ctx);
  // The bound addresses, in listener order.
  std::vector<std::string> Addrs() const { return addrs_; }
  // The requests in handlers now, of every server (http::Server::Running).
  std::vector<std::string> Running() const;

 private:
  HTTPServers() = default;
  std::vector<std::unique_ptr<http::Server>> servers_;
  std::vector<std::string> addrs_;
};

}  // namespace qmhub::server
