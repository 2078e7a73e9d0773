#include "app/api_server.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "app/signer.h"
#include "config/config.h"
#include "bootstrap/handler.h"
#include "bootstrap/service.h"
#include "controlplane/heartbeat.h"
#include "kit/json.h"
#include "kit/text.h"
#include "nats/manager.h"
#include "server/interceptors.h"
#include "server/listeners.h"
#include "state/store.h"
#include "version/version.h"

namespace qmhub::app {
namespace {

constexpr Duration kDefaultStatusInterval = 30 * kSecond;
constexpr Duration kGRPCGracefulBudget = 10 * kSecond;
constexpr Duration kPartStopBudget = 5 * kSecond;
constexpr Duration kHTTPShutdownBudget = 30 * kSecond;
// What the HTTP step leaves of the stop's budget to the steps after it (the
// bus publishes what it queued, the store closes, NATS drains), so that a
// handler that does not return cannot take their time too.
constexpr Duration kAfterHTTPReserve = 10 * kSecond;

class StorePinger final : public health::DBPinger {
 public:
  explicit StorePinger(std::shared_ptr<state::Store> s) : store_(std::move(s)) {}
  Status Ping(const Context& ctx) override { return store_->Ping(ctx); }

 private:
  std::shared_ptr<state::Store> store_;
};

class ManagerPinger final : public health::NATSPinger {
 public:
  explicit ManagerPinger(std::shared_ptr<nats::Manager> m) : m_(std::move(m)) {}
  Status Health(const Context& ctx) override { return m_->Health(ctx); }

 private:
  std::shared_ptr<nats::Manager> m_;
};

// The listen address gRPC binds for one configured host and a port that is
// known to be free: dual-stack and IPv6 hosts bind "[::]" / "[addr]", which
// the library binds for both families where the host asks for it.
std::string grpcListenAddr(std::string_view host, int port) {
  std::string literal;
  switch (server::ClassifyHost(host, &literal)) {
    case server::HostClass::kDualStack:
      return "[::]:" + std::to_string(port);
    case server::HostClass::kIPv6:
      return "[" + literal + "]:" + std::to_string(port);
    case server::HostClass::kIPv4:
    case server::HostClass::kName:
      break;
  }
  return literal + ":" + std::to_string(port);
}

Error fail(std::string_view step, const Error& cause) { return Wrap(cause, step); }

// The protocol version number of a TLS minimum: 0x0303 for 1.2, 0x0304 for 1.3.
int64_t tlsVersionNumber(const grpcserver::TLSOptions& tls) {
  return tls.min_version == grpcserver::TLSOptions::Version::kTLS13 ? 0x0304 : 0x0303;
}

// A client-certificate mode by its usual number: 0 none, 1 request, 2 require
// any, 3 verify if given, 4 require and verify.
int64_t clientAuthNumber(grpcserver::TLSOptions::ClientAuth mode) {
  using CA = grpcserver::TLSOptions::ClientAuth;
  switch (mode) {
    case CA::kNone:
      return 0;
    case CA::kRequest:
      return 1;
    case CA::kRequireAny:
      return 2;
    case CA::kVerifyIfGiven:
      return 3;
    case CA::kRequireAndVerify:
      return 4;
  }
  return 0;
}

}  // namespace

std::pair<Context, CancelFunc> ContextWithTimeoutMin(const Context& parent, Duration d) {
  // A child with a timeout already ends at the earlier of its own deadline
  // and the parent's, and whenever the parent ends.
  return WithTimeout(parent, d);
}

server::RouteRegistrar WithBackendDeadline(server::RouteRegistrar inner, Duration budget,
                                           std::string backend) {
  if (!inner) return inner;
  return [inner = std::move(inner), budget,
          text = backend + " did not answer within " + FormatDuration(budget)](http::Router& r)
             -> Status {
    auto sub = std::make_shared<http::Router>();
    if (auto st = inner(*sub); !st) return st;
    for (const auto& pattern : sub->Patterns()) {
      auto st = r.Handle(pattern, [sub, budget, text](http::Request& req, http::Response& res) {
        auto [bounded, release] = WithTimeout(req.context, budget);
        req.context = bounded;
        sub->Serve(req, res);
        const bool ran_out = bounded.Done() && Is(bounded.Err(), kErrDeadlineExceeded);
        release();
        // Past the budget a failure is the budget's, whatever the
        // backend's error made of it (a cancelled read may read as a bad
        // request).
        if (ran_out && res.status >= 400 && !res.stream) {
          res = http::Response{};
          server::WriteJSONError(res, 503, text);
        }
      });
      if (!st) return st;
    }
    return Ok();
  };
}

Result<std::unique_ptr<APIServer>> APIServer::New(APIServerOptions opts) {
  if (!opts.Config) return Unexpected(Error("server: Options.Config is required"));
  if (!opts.Logger) return Unexpected(Error("server: Options.Logger is required"));
  if (!opts.Store) return Unexpected(Error("server: Options.Store is required"));
  if (!opts.NATSManager) {
    return Unexpected(Error(
        "server: Options.NATSManager is required (a fake for tests, nats::Manager in production)"));
  }
  if (!opts.Subjects) {
    return Unexpected(
        Error("server: Options.Subjects is required (Manager::Subjects() in production; a fake in "
              "tests)"));
  }
  if (!opts.Signer) {
    return Unexpected(Error(
        "server: Options.Signer is required (built from the security section in production)"));
  }
  if (opts.StatusTickerInterval < Duration{0}) {
    return Unexpected(Error("server: StatusTickerInterval must be non-negative"));
  }
  const config::Config& cfg = *opts.Config;
  if (cfg.NATS.Bootstrap.Enabled) {
    if (!opts.Subscriber) {
      return Unexpected(
          Error("server: Options.Subscriber is required when NATS bootstrap is enabled"));
    }
    if (!opts.BootstrapValidator) {
      return Unexpected(
          Error("server: Options.BootstrapValidator is required when NATS bootstrap is enabled"));
    }
    if (!opts.CredentialIssuer) {
      return Unexpected(
          Error("server: Options.CredentialIssuer is required when NATS bootstrap is enabled"));
    }
  }

  std::unique_ptr<APIServer> s(new APIServer());
  s->cfg_ = opts.Config;
  s->log_ = *opts.Logger;
  s->now_ = opts.Now ? opts.Now : [] { return Time::Now(); };
  s->interval_ =
      opts.StatusTickerInterval == Duration{0} ? kDefaultStatusInterval : opts.StatusTickerInterval;
  s->o_ = std::move(opts);
  auto [stop_ctx, stop_fn] = WithCancel(Context::Background());
  s->stop_signal_ = stop_ctx;
  s->signal_stop_ = stop_fn;
  APIServerOptions& o = s->o_;
  const Context bg = Context::Background();

  // NATS: a started manager starts no second time; then it must be usable.
  if (auto st = o.NATSManager->Start(bg); !st) {
    return Unexpected(fail("server: NATS init", st.error()));
  }
  if (auto st = o.NATSManager->Health(bg); !st) {
    return Unexpected(fail("server: NATS init", st.error()));
  }
  if (auto st = o.Store->Ping(bg); !st) {
    (void)o.NATSManager->Shutdown(bg);  // the failure being returned is the one to report
    return Unexpected(fail("server: store ping", st.error()));
  }

  // The agent registry.
  {
    controlplane::ConnectionManagerConfig cm;
    cm.Store = o.Store;
    cm.Logger = s->log_;
    cm.Clock = s->now_;
    cm.Publisher = o.EventPublisher;
    auto made = controlplane::NewConnectionManager(std::move(cm));
    if (!made) {
      s->unwind();
      return Unexpected(fail("server: connection manager", made.error()));
    }
    s->agents_ = std::move(*made);
    if (auto st = s->agents_->Start(bg); !st) {
      s->agents_.reset();  // never started: nothing to stop
      s->unwind();
      return Unexpected(fail("server: connection manager", st.error()));
    }
  }

  // The command dispatcher.
  {
    controlplane::DispatcherConfig dc;
    dc.Store = o.Store;
    dc.Agents = s->agents_;
    dc.Publisher = std::make_shared<NATSPublisherAdapter>(*o.NATSManager);
    dc.Subjects = o.Subjects;
    dc.Signer = o.Signer;
    dc.Logger = s->log_;
    dc.Clock = s->now_;
    dc.OnTerminal = o.CommandTerminalHook;
    dc.NodeID = o.NodeID;
    auto made = controlplane::NewDispatcher(std::move(dc));
    if (!made) {
      s->unwind();
      return Unexpected(fail("server: command dispatcher", made.error()));
    }
    s->dispatcher_ = std::move(*made);
    if (auto st = s->dispatcher_->Start(bg); !st) {
      s->unwind();
      return Unexpected(fail("server: command dispatcher", st.error()));
    }
  }

  // Agent enrolment over NATS (bootstrap mode only).
  if (cfg.NATS.Bootstrap.Enabled) {
    auto made = bootstrap::NewBootstrapHandler(
        {.Subjects = o.Subjects,
         .Subscriber = o.Subscriber,
         .Publisher = std::make_shared<NATSPublisherAdapter>(*o.NATSManager),
         .Store = o.Store,
         .Validator = o.BootstrapValidator,
         .Issuer = o.CredentialIssuer,
         .Logger = s->log_,
         .Clock = s->now_,
         .OnRegistered = bootstrap::RegisterWith(s->agents_)});
    if (!made) {
      s->unwind();
      return Unexpected(fail("server: bootstrap handler", made.error()));
    }
    s->bootstrap_ = std::move(*made);
    if (auto st = s->bootstrap_->Start(bg); !st) {
      s->bootstrap_.reset();
      s->unwind();
      return Unexpected(fail("server: bootstrap handler", st.error()));
    }
  }

  // Heartbeats, whenever a subscriber is given.
  if (o.Subscriber) {
    auto sub = controlplane::SubscribeHeartbeats(*o.Subscriber, o.Subjects->AgentHeartbeat(),
                                                 *s->agents_, s->log_);
    if (!sub) {
      s->unwind();
      return Unexpected(fail("server: heartbeat subscriber", sub.error()));
    }
    s->heartbeats_ = std::move(*sub);
  }

  // gRPC: interceptors, server, and the port checked free. The serving layer
  // binds when it starts serving, so the port is proven here by binding it
  // once and letting it go.
  {
    auto grpc_step = [&]() -> Status {
      std::optional<grpcserver::TLSOptions> tls;
      if (cfg.Server.TLS.Enabled) {
        if (!o.TLSConfig)
          return Unexpected(Error("server: TLS.Enabled=true but Options.TLSConfig is nil"));
        tls = o.TLSConfig;
        s->log_.Info("grpc TLS enabled", logging::Int("min_version", tlsVersionNumber(*tls)),
                     logging::Int("client_auth", clientAuthNumber(tls->client_auth)));
      }
      auto chain = server::BuildGRPCInterceptors({o.Metrics, o.AuthInterceptor, o.Fencer});
      if (!chain) return Unexpected(chain.error());
      auto probe = server::Listen(cfg.Server.Host, static_cast<int>(cfg.Server.GRPCPort));
      if (!probe) return Unexpected(Wrap(probe.error(), "gRPC"));
      s->addrs_.AllGRPC = server::Addrs(*probe);
      const int port =
          probe->empty() ? static_cast<int>(cfg.Server.GRPCPort) : probe->front().Port();
      if (!s->addrs_.AllGRPC.empty()) s->addrs_.GRPC = s->addrs_.AllGRPC.front();
      grpcserver::ServerOptions so;
      so.listen_addr = grpcListenAddr(cfg.Server.Host, port);
      // gRPC serves the very sockets bound above, so the gRPC port follows the
      // same host rules as HTTP (IPv4 and IPv6-only listeners for "0.0.0.0").
      for (auto& l : *probe) so.listener_fds.push_back(l.Release());
      so.tls = std::move(tls);
      so.interceptors = std::move(*chain);
      so.logger = s->log_;
      auto made = grpcserver::Server::New(std::move(so));
      if (!made) return Unexpected(made.error());
      s->grpc_ = std::move(*made);
      return Ok();
    };
    if (auto st = grpc_step(); !st) {
      s->unwind();
      return Unexpected(fail("server: gRPC bind", st.error()));
    }
  }

  // Health checks: database, NATS, JetStream, then the extra ones.
  {
    s->started_at_ = s->now_();
    std::shared_ptr<health::Registry> reg = health::NewRegistry(
        cfg.Health.CheckTimeout, cfg.Health.StartupGracePeriod, s->started_at_,
        [now = s->now_] { return now(); }, s->log_);
    reg->Register({health::NewDBChecker(std::make_shared<StorePinger>(o.Store)),
                   health::NewNATSChecker(std::make_shared<ManagerPinger>(o.NATSManager))});
    if (o.JetStreamPinger) {
      reg->Register({health::NewPingChecker("jetstream", Duration{0}, o.JetStreamPinger)});
    }
    reg->Register(o.HealthCheckers);
    s->health_ = std::move(reg);
  }

  // HTTP: handler, listeners, servers.
  {
    auto http_step = [&]() -> Status {
      server::HTTPHandlerOptions ho;
      ho.cors = cfg.Server.CORS;
      ho.metrics_enabled = cfg.Metrics.Enabled;
      if (!cfg.Metrics.Path.empty()) ho.metrics_path = cfg.Metrics.Path;
      ho.registry = o.MetricsRegistry;
      ho.metrics = o.Metrics;
      ho.auth = o.AuthInterceptor;
      ho.fencer = o.Fencer;
      ho.health = s->health_;
      ho.status.version = version::Version;
      ho.status.agents = [agents = s->agents_] {
        controlplane::Counts c = agents->Counts();
        return server::AgentCounts{
            .connected = c.Connected, .disabled = c.Disabled, .stale = c.Stale, .total = c.Total};
      };
      ho.status.nats_endpoints = [m = o.NATSManager] {
        std::vector<std::string> out;
        for (const auto& snap : m->EndpointSnapshots()) {
          JsonWriter w;
          nats::WriteEndpointSnapshotJSON(w, snap);
          out.push_back(w.Take());
        }
        return out;
      };
      ho.status.production_warnings = s->ProductionWarnings();
      ho.apikeys = o.Store.get();
      ho.resources = o.Resources;
      ho.logger = s->log_;
      ho.api_routes = &s->rest_routes_;
      const std::string probe_metrics_path =
          ho.metrics_enabled && ho.registry.has_value() ? ho.metrics_path : "";
      auto handler = server::BuildHTTPHandler(std::move(ho));
      if (!handler) return Unexpected(handler.error());
      auto lis = server::Listen(cfg.Server.Host, static_cast<int>(cfg.Server.HTTPPort));
      if (!lis) return Unexpected(Wrap(lis.error(), "HTTP"));
      auto servers = server::HTTPServers::New(std::move(*lis), std::move(*handler), s->log_,
                                              server::APIHTTPLanes(probe_metrics_path),
                                              o.ResourceOf);
      if (!servers) return Unexpected(servers.error());
      s->http_ = std::move(*servers);
      s->addrs_.AllHTTP = s->http_->Addrs();
      if (!s->addrs_.AllHTTP.empty()) s->addrs_.HTTP = s->addrs_.AllHTTP.front();
      return Ok();
    };
    if (auto st = http_step(); !st) {
      s->grpc_.reset();  // never started: holds no socket
      s->unwind();
      return Unexpected(fail("server: HTTP bind", st.error()));
    }
  }
  return s;
}

void APIServer::unwind() {
  const Context bg = Context::Background();
  if (heartbeats_) {
    (void)heartbeats_->Unsubscribe();  // unwinding: the failure that led here is the one reported
    heartbeats_.reset();
  }
  // unwinding: the failure that led here is the one reported
  if (bootstrap_) (void)bootstrap_->Stop(bg);
  if (dispatcher_) (void)dispatcher_->Stop(bg);
  if (agents_) (void)agents_->Stop(bg);  // unwinding: the failure that led here is the one reported
  (void)o_.NATSManager->Shutdown(bg);  // unwinding: the failure that led here is the one reported
}

APIServer::~APIServer() {
  if (signal_stop_) signal_stop_();
  if (ticker_.joinable()) ticker_.join();
}

std::vector<std::string> APIServer::ProductionWarnings() const {
  std::vector<std::string> w = cfg_->ProductionWarnings();
  if (cfg_->Mode == "production" && !o_.AuthInterceptor) {
    w.emplace_back("auth is disabled in production (no AuthInterceptor wired)");
  }
  return w;
}

std::string APIServer::Banner() const {
  std::string b = fmt::format("qmhub-server {} (commit {}, built {})\n", version::Version,
                              version::GitCommit, version::BuildDate);
  b += fmt::format("  gRPC:    {}\n", addrs_.GRPC);
  b += fmt::format("  HTTP:    {}\n", addrs_.HTTP);
  b += fmt::format("  auth:    {}\n", o_.AuthInterceptor ? "enabled" : "disabled");
  b += fmt::format("  storage: {}\n", cfg_->Storage.Driver);
  for (const auto& w : ProductionWarnings()) b += fmt::format("  WARNING: {}\n", w);
  while (!b.empty() && b.back() == '\n') b.pop_back();
  return b;
}

std::vector<std::string> APIServer::Running() const {
  return http_ ? http_->Running() : std::vector<std::string>{};
}

Status APIServer::Start(const Context& ctx) {
  (void)ctx;
  {
    std::lock_guard lk(mu_);
    if (start_ran_) return Ok();
    start_ran_ = true;
  }
  // The gRPC listener is bound as serving begins.
  // The health checks run in the background from now on; readiness
  // answers from their last results.
  health_->Start();
  if (auto st = grpc_->Start(); !st) return Unexpected(fail("server: gRPC serve", st.error()));
  if (auto st = http_->Start(); !st) return Unexpected(fail("server: HTTP serve", st.error()));
  ticker_ = std::jthread([this] {
    while (!stop_signal_.WaitFor(interval_)) statusTick();
  });
  log_.Info(Banner());
  return Ok();
}

void APIServer::statusTick() {
  controlplane::Counts c = agents_->Counts();
  if (o_.ControlPlaneMetrics) {
    o_.ControlPlaneMetrics->SetAgentCounts(cfg_->NATS.ClusterName, c.Total, c.Pending, c.Connected,
                                           c.Stale, c.Disabled);
  }
  log_.Info("server: status", logging::Int("agents_total", c.Total),
            logging::Int("agents_connected", c.Connected), logging::Int("agents_stale", c.Stale),
            logging::Int("agents_disabled", c.Disabled),
            logging::Int("in_flight_commands", static_cast<int64_t>(dispatcher_->InFlight())));
}

void APIServer::BeginShutdown() {
  if (health_) health_->BeginShutdown("shutting down");
}

Status APIServer::Stop(const Context& ctx) {
  BeginShutdown();
  {
    std::unique_lock lk(mu_);
    if (stop_ran_) {
      stopped_cv_.wait(lk, [this] { return stop_done_; });
      return Ok();
    }
    stop_ran_ = true;
  }
  signal_stop_();
  const auto began = std::chrono::steady_clock::now();
  log_.Info("server: shutdown begin");
  Error first;
  auto note = [&](std::string_view msg, const Status& st) {
    if (st) return;
    log_.Warn(msg, logging::Err(st.error()));
    if (first.empty()) first = st.error();
  };

  // 1. gRPC: refuse new calls, end server streams at once (their contexts are
  //    cancelled as the stop begins), let unary calls finish within the
  //    budget, then cancel what is left.
  if (grpc_) {
    auto [step, release] = ContextWithTimeoutMin(ctx, kGRPCGracefulBudget);
    const Duration budget = std::max(Duration{0}, step.Remaining().value_or(kGRPCGracefulBudget));
    const auto t0 = std::chrono::steady_clock::now();
    grpc_->Stop(budget);
    if (std::chrono::steady_clock::now() - t0 >= budget) {
      log_.Warn("server: gRPC graceful stop timed out; forcing Stop()",
                logging::Dur("timeout", kGRPCGracefulBudget));
      if (first.empty()) first = step.Done() ? step.Err() : Error(kErrDeadlineExceeded);
    }
    release();
  }
  // 2. HTTP: stop accepting before anything the handlers use goes away.
  if (http_) {
    Duration budget = kHTTPShutdownBudget;
    if (auto left = ctx.Remaining(); left && *left - kAfterHTTPReserve < budget) {
      budget = std::max(*left - kAfterHTTPReserve, Duration{kSecond});
    }
    auto [step, release] = ContextWithTimeoutMin(ctx, budget);
    note("server: HTTP shutdown", http_->Shutdown(step));
    release();
  }
  // Nothing reads the health checks any more, and what they probe goes next.
  if (health_) {
    auto [step, release] = ContextWithTimeoutMin(ctx, kPartStopBudget);
    note("server: health checks stop", health_->Stop(step));
    release();
  }
  if (heartbeats_) {
    Status st = heartbeats_->Unsubscribe();
    note("server: heartbeat unsubscribe", st);
    if (st) heartbeats_.reset();
  }
  if (bootstrap_) {
    auto [step, release] = ContextWithTimeoutMin(ctx, kPartStopBudget);
    note("server: bootstrap handler stop", bootstrap_->Stop(step));
    release();
  }
  if (commands_stop_) {
    auto [step, release] = ContextWithTimeoutMin(ctx, kPartStopBudget);
    commands_stop_(step);
    release();
  }
  if (dispatcher_) {
    auto [step, release] = ContextWithTimeoutMin(ctx, kPartStopBudget);
    note("server: command dispatcher stop", dispatcher_->Stop(step));
    release();
  }
  if (agents_) {
    auto [step, release] = ContextWithTimeoutMin(ctx, kPartStopBudget);
    note("server: connection manager stop", agents_->Stop(step));
    release();
  }
  if (o_.BeforeStoreClose) o_.BeforeStoreClose(ctx);
  if (o_.Store) note("server: store close", o_.Store->Close());
  if (o_.NATSManager) {
    auto [step, release] = ContextWithTimeoutMin(ctx, kPartStopBudget);
    note("server: NATS shutdown", o_.NATSManager->Shutdown(step));
    release();
  }
  if (ticker_.joinable()) ticker_.join();

  const Duration elapsed =
      std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - began);
  if (first.empty()) {
    log_.Info("server: shutdown complete", logging::Dur("elapsed", elapsed));
  } else {
    log_.Info("server: shutdown complete", logging::Dur("elapsed", elapsed), logging::Err(first));
  }
  {
    std::lock_guard lk(mu_);
    stop_done_ = true;
  }
  stopped_cv_.notify_all();
  if (!first.empty()) return Unexpected(first);
  return Ok();
}

}  // namespace qmhub::app
