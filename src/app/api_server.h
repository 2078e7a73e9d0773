#pragma once

// The API server: hosts the gRPC API and the plain-HTTP API and owns the
// agent-facing machinery both share (agent registry, command dispatcher,
// heartbeat subscription).
//
//   auto srv = APIServer::New(std::move(opts));   // binds, serves nothing
//   grpcserver::RegisterAPIServices(srv->GRPC(), {...});
//   srv->Start(ctx);                               // serving, ticker, banner
//   ...
//   srv->Stop(ctxWith30s);                          // ordered, budgeted stop
//
// From a successful New on the server owns the store and closes it in Stop;
// a failed New never closes it.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "auth/chain.h"
#include "controlplane/connection_manager.h"
#include "controlplane/dispatcher.h"
#include "controlplane/metrics.h"
#include "grpcserver/server.h"
#include "health/health.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"
#include "logging/logger.h"
#include "metrics/registry.h"
#include "nats/subjects.h"
#include "nats/transport.h"
#include "server/fencing.h"
#include "server/http_handler.h"
#include "server/request_metrics.h"

namespace qmhub::config {
struct Config;
}  // namespace qmhub::config
namespace qmhub::state {
class Store;
}  // namespace qmhub::state
namespace qmhub::nats {
class Manager;
}  // namespace qmhub::nats
namespace qmhub::bootstrap {
class BootstrapValidator;
class CredentialIssuer;
class BootstrapHandler;
}  // namespace qmhub::bootstrap

namespace qmhub::app {

struct APIServerOptions {
  const config::Config* Config = nullptr;              // required
  std::optional<logging::Logger> Logger;               // required
  std::shared_ptr<state::Store> Store;                 // required; owned from New on
  std::shared_ptr<nats::Manager> NATSManager;          // required
  std::shared_ptr<const nats::Subjects> Subjects;      // required
  std::shared_ptr<const controlplane::Signer> Signer;  // required
  // Required in bootstrap mode; when present, agent heartbeats are
  // subscribed.
  std::shared_ptr<nats::Subscriber> Subscriber;
  // Both required in bootstrap mode: the agent enrolment handler checks
  // proofs with the one and mints credentials with the other.
  std::shared_ptr<bootstrap::BootstrapValidator> BootstrapValidator;
  std::shared_ptr<bootstrap::CredentialIssuer> CredentialIssuer;
  // Absent: no authentication on either API.
  std::optional<auth::InterceptorConfig> AuthInterceptor;
  // Null: nothing is fenced.
  std::shared_ptr<server::Fencer> Fencer;
  // Required when server.tls.enabled.
  std::optional<grpcserver::TLSOptions> TLSConfig;
  controlplane::Clock Now;           // empty: the wall clock
  Duration StatusTickerInterval{0};  // 0: 30 s; negative is refused
  std::shared_ptr<controlplane::EventPublisher> EventPublisher;
  controlplane::TerminalCommandFunc CommandTerminalHook;
  // With clustering, this server's member id: stored with its commands, and
  // only its own unfinished commands are taken up at start.
  std::optional<std::string> NodeID;
  std::shared_ptr<server::Metrics> Metrics;
  std::optional<controlplane::Metrics> ControlPlaneMetrics;
  std::optional<metrics::Registry> MetricsRegistry;
  // Becomes the health check "jetstream".
  health::CheckFunc JetStreamPinger;
  std::vector<std::shared_ptr<health::Checker>> HealthCheckers;
  // The REST resources of the optional parts (empty slots answer 503).
  server::DomainResources Resources;
  // Names the share of the HTTP workers a request counts against (see
  // server::HTTPServers::New); empty: the first segment under /api/v1.
  std::function<std::string(const http::Request&)> ResourceOf;
  // Called by Stop once the APIs and the agent machinery have stopped, before
  // the store closes and NATS shuts down, with Stop's context: parts that
  // still need both finish there (the event bus publishes what it queued).
  std::function<void(const Context&)> BeforeStoreClose;
};

// A context for one stop step: it ends d from now or at the parent's
// deadline, whichever comes first, and with the parent.
std::pair<Context, CancelFunc> ContextWithTimeoutMin(const Context& parent, Duration d);

// A REST resource whose handlers wait on a slow backend, bounded: every
// request of it runs with its context ending budget from its start, and a
// failure answered (status 400 or above) once that has passed becomes 503
// {"error": "<backend> did not answer within 10s"}. The resource's routes
// are mounted as it registers them (patterns with "{name}" segments;
// literal routes are not carried over).
server::RouteRegistrar WithBackendDeadline(server::RouteRegistrar inner, Duration budget,
                                           std::string backend);

class APIServer {
 public:
  struct Addrs {
    std::string GRPC;  // the first bound address of each kind
    std::string HTTP;
    std::vector<std::string> AllGRPC;
    std::vector<std::string> AllHTTP;
  };

  // Validates, builds and binds; every error begins "server: ".
  static Result<std::unique_ptr<APIServer>> New(APIServerOptions opts);
  ~APIServer();
  APIServer(const APIServer&) = delete;
  APIServer& operator=(const APIServer&) = delete;

  // Where the gRPC services are registered, before Start.
  grpcserver::Server& GRPC() { return *grpc_; }
  const Addrs& Addresses() const { return addrs_; }
  const std::shared_ptr<controlplane::ConnectionManager>& Agents() const { return agents_; }
  const std::shared_ptr<controlplane::CommandDispatcher>& Dispatcher() const { return dispatcher_; }

  // Serves every listener, starts the status ticker and logs the banner.
  // Effective once. The gRPC listener is bound here, so a port taken since
  // New fails this call.
  Status Start(const Context& ctx);
  // From now on /health/ready answers 503 "shutting down" while the
  // listeners still serve: the run calls it as its shutdown begins, before
  // the cluster drain, and Stop calls it first.
  void BeginShutdown();
  // The ordered stop, effective once; every caller waits for it. The caller
  // that ran it gets the first failure.
  Status Stop(const Context& ctx);
  // Called by Stop, with a step of its context, before the command
  // dispatcher stops: the parts that run commands on it (batches, the
  // response router) end their writes there, while the store is open.
  // Set before Stop runs.
  void SetCommandsStop(std::function<void(const Context&)> fn) { commands_stop_ = std::move(fn); }

  std::vector<std::string> ProductionWarnings() const;
  // The routes of the HTTP API router as mounted ("GET /api/status", then
  // the REST resources under /api/v1 in their fixed order).
  const std::vector<std::string>& RESTRoutes() const { return rest_routes_; }
  // The start-up banner, without a trailing line feed.
  std::string Banner() const;
  // The HTTP requests in handlers now ("GET /api/v1/x (running 1.5s)").
  std::vector<std::string> Running() const;

 private:
  APIServer() = default;
  void statusTick();
  void unwind();  // undoes the parts New has started, never the store

  APIServerOptions o_;
  std::function<void(const Context&)> commands_stop_;
  logging::Logger log_;
  const config::Config* cfg_ = nullptr;
  controlplane::Clock now_;
  Duration interval_{0};

  std::shared_ptr<controlplane::ConnectionManager> agents_;
  std::shared_ptr<controlplane::CommandDispatcher> dispatcher_;
  std::unique_ptr<bootstrap::BootstrapHandler> bootstrap_;
  std::unique_ptr<nats::Subscription> heartbeats_;
  std::unique_ptr<grpcserver::Server> grpc_;
  std::unique_ptr<server::HTTPServers> http_;
  std::shared_ptr<health::Registry> health_;
  Addrs addrs_;
  std::vector<std::string> rest_routes_;
  Time started_at_;

  std::mutex mu_;
  bool start_ran_ = false;
  bool stop_ran_ = false;
  bool stop_done_ = false;
  std::condition_variable stopped_cv_;
  Context stop_signal_;
  CancelFunc signal_stop_;
  std::jthread ticker_;
};

}  // namespace qmhub::app
