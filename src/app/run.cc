#include "app/run.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apikeys/apikeys.h"
#include "app/api_server.h"
#include "app/audit_emitters.h"
#include "app/cluster_rest.h"
#include "app/cluster_service.h"
#include "app/cluster_startup.h"
#include "app/data_lock.h"
#include "app/events_startup.h"
#include "app/secrets_startup.h"
#include "app/identity_startup.h"
#include "app/policy_startup.h"
#include "bootstrap/service.h"
#include "controlplane/identity_cert_verifier.h"
#include "app/signer.h"
#include "app/blueprint_startup.h"
#include "app/state_startup.h"
#include "app/webhook_startup.h"
#include "app/gitops_startup.h"
#include "audit/auditor.h"
#include "auth/chain.h"
#include "config/config.h"
#include "controlplane/batch_executor.h"
#include "controlplane/batch_recovery.h"
#include "controlplane/metrics.h"
#include "events/grpc_service.h"
#include "controlplane/response_router.h"
#include "grpcserver/server.h"
#include "http/http.h"
#include "identity/grpc_service.h"
#include "dbutil/sqlite.h"
#include "kit/files.h"
#include "metrics/registry.h"
#include "nats/manager.h"
#include "profiling/profiling.h"
#include "secrets/grpc_service.h"
#include "security/enforcer.h"
#include "server/request_metrics.h"
#include "controlplane/batch_dispatcher.h"
#include "controlplane/grpc_service.h"
#include "blueprint/grpc_service.h"
#include "state/store.h"
#include "statemgmt/runner.h"
#include "tracing/tracing.h"

namespace qmhub::app {
namespace {

constexpr Duration kIdentityStopBudget = 30 * kSecond;
constexpr Duration kEventsStopBudget = 10 * kSecond;
constexpr Duration kWebhookStopBudget = 30 * kSecond;
constexpr Duration kSecretsBackendBudget = 10 * kSecond;

// The stops of the parts started so far; they run in reverse order of
// registration, each with a fresh context of its own budget, and report
// nothing back (the parts log their own failures).
class StopRegistry {
 public:
  explicit StopRegistry(const RunHooks& hooks, std::function<void(std::string_view)> step = {})
      : hooks_(hooks), step_(std::move(step)) {}
  ~StopRegistry() { RunAll(); }

  void Add(std::string name, Duration budget, std::function<void(const Context&)> stop) {
    stops_.push_back({std::move(name), budget, std::move(stop)});
  }

  void RunAll() {
    while (!stops_.empty()) {
      Entry e = std::move(stops_.back());
      stops_.pop_back();
      if (step_) step_(e.name);
      if (e.budget > Duration{0}) {
        auto [ctx, release] = WithTimeout(Context::Background(), e.budget);
        e.stop(ctx);
        release();
      } else {
        e.stop(Context::Background());
      }
      if (hooks_.stopped) hooks_.stopped(e.name);
    }
  }

 private:
  struct Entry {
    std::string name;
    Duration budget;
    std::function<void(const Context&)> stop;
  };
  const RunHooks& hooks_;
  std::function<void(std::string_view)> step_;
  std::vector<Entry> stops_;
};

// Ends the process when a shutdown runs past its deadline, whatever is still
// busy: armed as the shutdown begins, told each step as it starts, disarmed
// when the shutdown is done.
class ShutdownWatchdog {
 public:
  ShutdownWatchdog(const logging::Logger& log, const RunHooks& hooks) : log_(log), hooks_(hooks) {}
  ~ShutdownWatchdog() { Disarm(); }

  // What still runs is asked from busy when the deadline passes (under the
  // watchdog's lock: Forget takes it away before its object goes).
  void Arm(Duration deadline, std::function<std::vector<std::string>()> busy) {
    {
      std::lock_guard lk(mu_);
      busy_ = std::move(busy);
    }
    thread_ = std::jthread([this, deadline](std::stop_token stop) {
      std::unique_lock lk(mu_);
      (void)cv_.wait_for(lk, stop, deadline, [] { return false; });
      if (stop.stop_requested()) return;
      const std::string step = step_;
      std::vector<std::string> running = busy_ ? busy_() : std::vector<std::string>{};
      lk.unlock();
      log_.Error("shutdown deadline passed; exiting with work still running",
                 logging::Dur("deadline", deadline), logging::Str("step", step),
                 logging::Strs("requests", std::move(running)));
      if (hooks_.on_shutdown_deadline) {
        hooks_.on_shutdown_deadline();
        return;
      }
      std::fflush(nullptr);
      std::_Exit(1);
    });
  }
  void Step(std::string_view name) {
    std::lock_guard lk(mu_);
    step_ = name;
  }
  void Forget() {
    std::lock_guard lk(mu_);
    busy_ = nullptr;
  }
  void Disarm() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

 private:
  const logging::Logger& log_;
  const RunHooks& hooks_;
  std::function<std::vector<std::string>()> busy_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::string step_ = "cluster graceful shutdown";
  std::jthread thread_;
};

profiling::Options profilingOptions(const config::ProfilingConfig& p) {
  profiling::Options o;
  o.Enabled = p.Enabled;
  o.Host = p.Host;
  o.Port = p.Port;
  o.MutexProfileFraction = p.MutexProfileFraction;
  o.BlockProfileRate = p.BlockProfileRate;
  o.ShutdownTimeout = p.ShutdownTimeout;
  return o;
}

tracing::Options tracingOptions(const config::TracingConfig& t) {
  tracing::Options o;
  o.Enabled = t.Enabled;
  o.ServiceName = t.ServiceName;
  o.Exporter = t.Exporter;
  o.Endpoint = t.Endpoint;
  o.Insecure = t.Insecure;
  o.Sampler = t.Sampler;
  o.SampleRate = t.SampleRate;
  o.RateLimitPerSecond = t.RateLimitPerSecond;
  o.BatchSize = t.BatchSize;
  o.QueueSize = t.QueueSize;
  o.FlushInterval = t.FlushInterval;
  return o;
}

Error wrap(const Error& cause, std::string_view words) { return Wrap(cause, words); }

}  // namespace

Duration ShutdownDeadline(const config::Config& cfg) {
  constexpr Duration kAfterAPIServer = 60 * kSecond;
  Duration drain{0};
  if (cfg.Cluster.Enabled) {
    drain = cfg.Cluster.Shutdown.Timeout > Duration{0} ? cfg.Cluster.Shutdown.Timeout : 30 * kSecond;
  }
  return drain + kAPIServerStopBudget + kAfterAPIServer;
}

Status RunServer(const Context& ctx, const config::Config& cfg, const logging::Logger& log,
                 const RunHooks& hooks) {
  // Declared before the stops, so that it still watches them as the
  // registry runs them on an early return.
  ShutdownWatchdog watchdog(log, hooks);
  // The locks on the server's data, taken below; declared before the stops
  // so that they are held until every part has stopped.
  DataLocks data_locks;
  StopRegistry stops(hooks, [&watchdog](std::string_view step) { watchdog.Step(step); });
  // Each part logs through the run's logger with its name under "component"
  // (the API server's records keep their "server: " prefix instead: its
  // health checks report their own names under that key).
  auto partLog = [&log](std::string_view name) {
    return log.With(logging::Str("component", name));
  };
  const logging::Logger metrics_log = partLog("metrics"), profiling_log = partLog("profiling"),
                        tracing_log = partLog("tracing"), apikeys_log = partLog("apikeys"),
                        nats_log = partLog("nats"), security_log = partLog("security"),
                        identity_log = partLog("identity"), cluster_log = partLog("cluster"),
                        events_log = partLog("events"), audit_log = partLog("audit"),
                        policy_log = partLog("policy"), webhook_log = partLog("webhook"),
                        secrets_log = partLog("secrets"), gitops_log = partLog("gitops"),
                        bootstrap_log = partLog("bootstrap"),
                        controlplane_log = partLog("controlplane"),
                        blueprint_log = partLog("blueprint");

  // 1. Metrics and the metric sets.
  metrics::Registry registry = metrics::NewRegistry({.logger = metrics_log});
  auto server_metrics = server::NewMetrics(&registry);
  if (!server_metrics) return Unexpected(wrap(server_metrics.error(), "metrics (server)"));
  auto cp_metrics = controlplane::NewMetrics(&registry);
  if (!cp_metrics) return Unexpected(wrap(cp_metrics.error(), "metrics (controlplane)"));
  auto audit_metrics = audit::NewMetrics(&registry);
  if (!audit_metrics) return Unexpected(wrap(audit_metrics.error(), "metrics (audit)"));
  auto state_metrics = statemgmt::NewMetrics(&registry);
  if (!state_metrics) return Unexpected(wrap(state_metrics.error(), "metrics (statemgmt)"));
  auto events_metrics = events::NewMetrics(&registry);
  if (!events_metrics) return Unexpected(wrap(events_metrics.error(), "metrics (events)"));
  auto secrets_metrics = secrets::NewMetrics(&registry);
  if (!secrets_metrics) return Unexpected(wrap(secrets_metrics.error(), "metrics (secrets)"));

  // 2. Profiling.
  auto prof = profiling::New(profilingOptions(cfg.Profiling), &profiling_log);
  if (!prof) return Unexpected(wrap(prof.error(), "profiling"));
  auto profiler = std::make_shared<profiling::Server>(std::move(*prof));
  if (auto st = profiler->Start(ctx); !st) return Unexpected(wrap(st.error(), "profiling start"));
  // the profiler's stop has nothing to lose
  stops.Add("profiling", 30 * kSecond, [profiler](const Context& c) { (void)profiler->Stop(c); });

  // 3. Tracing, installed process-wide (the no-op provider when disabled).
  auto tp = tracing::New(&tracing_log, tracingOptions(cfg.Tracing));
  if (!tp) return Unexpected(wrap(tp.error(), "tracing"));
  tracing::SetTracerProvider(tp->TracerProvider());
  // spans not yet exported at exit are given up
  stops.Add("tracing", 30 * kSecond, [p = *tp](const Context& c) { (void)p.Shutdown(c); });

  // 4. State store. A SQLite file's directory is made when missing, so the
  //    defaults work on a fresh machine.
  auto store_cfg = cfg.Storage.ToStateConfig();
  if (!store_cfg) return Unexpected(wrap(store_cfg.error(), "storage config"));
  // Before anything in them is touched, this server takes the directories
  // it keeps its files in, and alone on PostgreSQL its database: a second
  // server there would take this one's work for its own.
  for (const std::string& dir : DataDirectories(cfg)) {
    if (auto st = data_locks.LockDirectory(dir); !st) return Unexpected(st.error());
  }
  if (store_cfg->Backend == state::kBackendPostgreSQL && !cfg.Cluster.Enabled) {
    if (auto st = data_locks.LockPostgres(ctx, state::buildPostgresDSN(store_cfg->PostgreSQL),
                                          partLog("storage"));
        !st) {
      return Unexpected(st.error());
    }
  }
  if (store_cfg->Backend == state::kBackendSQLite && !store_cfg->SQLite.Path.empty()) {
    std::filesystem::path dir = std::filesystem::path(store_cfg->SQLite.Path).parent_path();
    if (!dir.empty()) {
      if (auto st = MakeDirs(dir.string(), 0750); !st) {
        return Unexpected(wrap(st.error(), "storage"));
      }
    }
  }
  // The main database holds the audit trail, command output and API-key
  //    hashes: its file and side files are the owner's only, and one left
  //    readable by others (an older version, a copy) is tightened here.
  if (store_cfg->Backend == state::kBackendSQLite) {
    auto tightened = dbutil::CreatePrivateFile(store_cfg->SQLite.Path);
    if (!tightened) return Unexpected(wrap(tightened.error(), "storage"));
    dbutil::LogTightened(log, "storage", *tightened);
  }
  auto opened = state::NewStore(&*store_cfg);
  if (!opened) return Unexpected(wrap(opened.error(), "storage"));
  std::shared_ptr<state::Store> store = std::move(*opened);
  auto store_handed_over = std::make_shared<bool>(false);
  stops.Add("store", Duration{0}, [store, store_handed_over, log](const Context&) {
    if (*store_handed_over) return;
    if (auto st = store->Close(); !st) log.Warn("server: close storage", logging::Err(st.error()));
  });

  // 5. Authentication chain over the store's API keys.
  auth::InterceptorConfig auth_cfg = auth::NewServerInterceptorConfig(*store);

  // 6. Development key, once.
  if (cfg.Mode == "development") {
    auto dev = apikeys::BootstrapDevKey(ctx, *store, apikeys_log, stderr);
    if (!dev) return Unexpected(wrap(dev.error(), "dev key bootstrap"));
  }

  // 7. NATS.
  auto made_nats = nats::Manager::New(nats_log, cfg.NATS);
  if (!made_nats) return Unexpected(wrap(made_nats.error(), "nats"));
  std::shared_ptr<nats::Manager> nats_mgr = std::move(*made_nats);
  if (auto st = nats_mgr->Start(ctx); !st) return Unexpected(wrap(st.error(), "nats start"));

  // 8. The command signer.
  auto enforcer =
      security::NewSecurityEnforcer(SecurityPolicyFromConfig(cfg.Security), security_log);
  if (!enforcer) return Unexpected(wrap(enforcer.error(), "security enforcer"));
  std::shared_ptr<const security::SecurityEnforcer> sec = std::move(*enforcer);
  if (!sec->SigningEnabled()) security_log.Warn(security::kUnsignedCommandsWarning);

  // 9. Identity provider (identity.enabled), stopped within 30 s.
  std::shared_ptr<identity::EmbeddedProvider> provider;
  if (cfg.Identity.Enabled) {
    auto started = startIdentityProvider(ctx, store, identity_log, cfg.Identity);
    if (!started) return Unexpected(wrap(started.error(), "identity provider"));
    provider = std::move(*started);
    stops.Add("identity provider", kIdentityStopBudget,
              // the provider's stop has nothing to lose
              [provider](const Context& c) { (void)provider->Stop(c); });
  }
  // 10. Server TLS from the identity provider (certificate and key files are
  //     refused); its watcher ends before the provider stops.
  std::optional<grpcserver::TLSOptions> tls;
  {
    auto built = buildIdentityTLSConfig(ctx, provider, identity_log, cfg.Server);
    if (!built) return Unexpected(wrap(built.error(), "identity tls config"));
    stops.Add("tls watcher", Duration{0}, [cancel = built->Cancel](const Context&) { cancel(); });
    if (built->Config) tls = GRPCTLSOptions(built->Config);
  }

  // 11. Clustering (cluster.enabled), stopped within 30 s.
  auto cluster_rt =
      startClusterWithChecks(ctx, provider, nats_mgr, store, cluster_log, cfg.Cluster);
  if (!cluster_rt) return Unexpected(wrap(cluster_rt.error(), "cluster"));
  if (*cluster_rt) {
    stops.Add("cluster", 30 * kSecond, [rt = *cluster_rt](const Context& c) { rt->stop(c); });
  }
  // 12. The event bus (events.enabled), stopped within 10 s.
  // Members sharing the database each publish the events they stored.
  auto events_rt = startEvents(ctx, store.get(), *nats_mgr, *events_metrics,
                               clusterLeaderCheck(*cluster_rt), events_log, cfg.Events, cfg.NATS,
                               *cluster_rt ? (*cluster_rt)->MemberID() : std::string());
  if (!events_rt) return Unexpected(wrap(events_rt.error(), "events"));
  if (*events_rt) {
    stops.Add("events", kEventsStopBudget,
              [rt = *events_rt, events_log](const Context& c) { rt->stop(c, events_log); });
    if (hooks.events) hooks.events(**events_rt);
  }
  // 13.-17. Audit, policy, secrets, outbound webhooks and GitOps join here,
  //         each with its stop.
  // Audit: every authorisation decision and every finished command is
  // written to the trail on the caller's thread. The fan-out is also what the
  // state, policy and secrets parts receive as they join.
  auto audit_rt = audit::startAudit(ctx, store.get(), *audit_metrics, &audit_log);
  if (!audit_rt) return Unexpected(wrap(audit_rt.error(), "audit"));
  std::shared_ptr<audit::Auditor> auditor;
  if (*audit_rt) {
    auditor = (*audit_rt)->FanOut;
    stops.Add("audit", Duration{0}, [rt = **audit_rt](const Context&) { rt.Stop(); });
    auth_cfg.OnAuthDecision = newAuthDecisionEmitter(auditor);
  }
  // Policy: the engine over an empty catalogue and the reports over the trail.
  std::shared_ptr<audit::AuditStore> audit_store = *audit_rt ? (*audit_rt)->Store : nullptr;
  auto policy_rt = startPolicy(ctx, audit_store, auditor, policy_log);
  if (!policy_rt) return Unexpected(wrap(policy_rt.error(), "policy"));
  // 16. Outbound webhooks, fed by the bus's subscriber; stopped within 30 s.
  std::shared_ptr<webhookOutboundRuntime> webhook_rt;
  if (*events_rt && (*events_rt)->Subscriber) {
    auto started = startOutboundWebhook(ctx, cfg.NATS.ClusterName,
                                        (*events_rt)->Subscriber.get(), webhook_log,
                                        cfg.Webhook.Outbound);
    if (!started) return Unexpected(wrap(started.error(), "outbound webhook"));
    webhook_rt = std::move(*started);
    if (webhook_rt) {
      stops.Add("outbound webhook", kWebhookStopBudget,
                [rt = webhook_rt, webhook_log](const Context& c) { rt->stop(c, webhook_log); });
    }
  }
  // Secrets (secrets.enabled), stopped within 10 s before the audit trail
  // and the bus.
  auto secrets_rt = startSecretsWithBridges(ctx, store.get(), *events_rt, auditor,
                                            *secrets_metrics, cfg.Secrets, secrets_log);
  if (!secrets_rt) return Unexpected(wrap(secrets_rt.error(), "secrets"));
  if (*secrets_rt) {
    stops.Add("secrets", kSecretsStopBudget,
              [rt = *secrets_rt, secrets_log](const Context& c) { rt->stop(c, secrets_log); });
  }
  // 17. GitOps (gitops.webhook.enabled), stopped within 30 s.
  auto gitops_rt = startGitOps(ctx, cfg.GitOps.Webhook,
                               *events_rt ? (*events_rt)->Publisher : nullptr, gitops_log,
                               rollbackKeySource(cfg));
  if (!gitops_rt) return Unexpected(wrap(gitops_rt.error(), "gitops"));
  if (*gitops_rt) {
    stops.Add("gitops", kGitOpsStopBudget,
              [rt = *gitops_rt, gitops_log](const Context& c) { rt->stop(c, gitops_log); });
  }

  // The member that owns the commands, batches and state runs this server
  // starts: with clustering its member id, since members may share one
  // database; none without (the server is alone on its database).
  const std::optional<std::string> work_node =
      *cluster_rt ? std::optional<std::string>((*cluster_rt)->MemberID()) : std::nullopt;

  // 18. API server options.
  auto subscriber = std::make_shared<NATSSubscriberAdapter>(*nats_mgr);
  auto subjects = std::make_shared<nats::SubjectBuilder>(nats_mgr->Subjects());
  APIServerOptions opts;
  opts.Config = &cfg;
  opts.Logger = log;
  opts.Store = store;
  opts.NATSManager = nats_mgr;
  opts.Subjects = subjects;
  opts.Signer = std::make_shared<CommandSignerAdapter>(sec);
  opts.AuthInterceptor = auth_cfg;
  opts.TLSConfig = tls;
  opts.Metrics = *server_metrics;
  opts.ControlPlaneMetrics = *cp_metrics;
  opts.MetricsRegistry = registry;
  opts.EventPublisher =
      NewControlPlaneEventPublisher(*events_rt ? (*events_rt)->Publisher : nullptr);
  opts.Resources.events = EventsRESTResource(*events_rt);
  opts.Resources.webhooks = WebhooksRESTResource(webhook_rt);
  // A stalled Vault holds a secrets request no longer than this.
  opts.Resources.secrets = WithBackendDeadline(SecretsRESTResource(*secrets_rt),
                                               kSecretsBackendBudget, "secrets: backend");
  opts.ResourceOf = SecretsResourceOf(*secrets_rt);
  opts.Resources.policies = PolicyRESTResource(*policy_rt, audit_store, auditor);
  opts.Resources.gitops = GitOpsRESTResource(*gitops_rt);
  opts.Resources.cluster = ClusterRESTResource(*cluster_rt);
  opts.Fencer = clusterFencer(*cluster_rt);
  if (*events_rt) {
    // What the publisher still queues is published while NATS and the store
    // are open.
    opts.BeforeStoreClose = [rt = *events_rt, events_log](const Context& c) {
      auto [step, release] = ContextWithTimeoutMin(c, kEventsStopBudget);
      rt->stop(step, events_log);
      release();
    };
  }
  mountUnwiredRunbookAndBlueprintResources(opts.Resources);
  if (hooks.resources) hooks.resources(opts.Resources);
  // The broker's JetStream as it answers now, then the bus as the last
  // event publish found it (a broker may answer and still store nothing).
  opts.JetStreamPinger = [m = nats_mgr, pub = *events_rt ? (*events_rt)->Publisher
                                                         : nullptr](const Context& c) -> Status {
    if (auto st = m->JetStreamHealth(c); !st) return st;
    if (pub) {
      if (auto st = pub->BusHealth(); !st) {
        return Unexpected(Errorf("jetstream: event publishes fail: {}", st.error()));
      }
    }
    return Ok();
  };
  opts.NodeID = work_node;
  opts.CommandTerminalHook = controlplane::ChainTerminalCommandFuncs(
      {auditor ? newCommandTerminalEmitter(auditor) : controlplane::TerminalCommandFunc{},
       controlplane::MetricsTerminalCommandFunc(*cp_metrics)});
  // Heartbeats are subscribed whatever the bootstrap setting: agents enrolled
  // while bootstrap was on keep beating after it is switched off.
  opts.Subscriber = subscriber;
  if (cfg.NATS.Bootstrap.Enabled) {
    // Join tokens with a running identity provider, the configured
    // pre-shared keys without one.
    auto creds = bootstrap::BuildCredentials({.Config = cfg.NATS.Bootstrap,
                                              .Store = store,
                                              .Identity = provider,
                                              .TrustDomain = cfg.Identity.TrustDomain,
                                              .Logger = bootstrap_log});
    if (!creds) return Unexpected(creds.error());
    opts.BootstrapValidator = std::move(creds->Validator);
    opts.CredentialIssuer = std::move(creds->Issuer);
  }

  // 19. API server.
  auto built = APIServer::New(std::move(opts));
  if (!built) return Unexpected(wrap(built.error(), "server init"));
  std::unique_ptr<APIServer> api = std::move(*built);
  *store_handed_over = true;

  // 20.-22. gRPC services: the ControlPlaneService with its batch dispatcher,
  //         then the state modules and the StateService over them.
  auto batches = controlplane::NewBatchDispatcher(
      {.Store = store, .Logger = controlplane_log, .NodeID = work_node.value_or("")});
  if (!batches) return Unexpected(wrap(batches.error(), "batch dispatcher"));
  // Batch jobs a previous run left unfinished are finished once, before any
  // batch of this run exists (with clustering only this member's); a failure
  // leaves them as they were.
  if (auto n = controlplane::FinishInterruptedBatches(ctx, *store, *store, work_node,
                                                      controlplane_log, Time::Now());
      !n) {
    controlplane_log.Warn("controlplane: finishing interrupted batches failed",
                          logging::Err(n.error()));
  }
  std::shared_ptr<controlplane::BatchDispatcher> batch_dispatcher(std::move(*batches));
  auto control_plane = controlplane::NewGRPCServer(
      batch_dispatcher, store, api->Agents(), controlplane_log,
      provider ? controlplane::NewIdentityCertVerifier(provider) : nullptr);
  if (!control_plane) return Unexpected(wrap(control_plane.error(), "controlplane grpc"));
  grpcserver::APIServices services;
  services.control_plane = (*control_plane)->Table();
  // State runs a previous run of this server left "running" end "failed"
  // before the StateService serves: with clustering only this member's own.
  (void)finishInterruptedStateRuns(ctx, *store, work_node, partLog("statemgmt"), Time::Now());
  auto state_service =
      startStateService(cfg, store, auditor, *state_metrics, work_node.value_or(""),
                        partLog("statemgmt"));
  if (!state_service) return Unexpected(state_service.error());
  services.state = std::move(*state_service);
  if (provider) services.identity = identity::NewIdentityServiceTable(provider);
  if (*events_rt) {
    services.events = events::NewEventServiceTable({.Store = (*events_rt)->Store,
                                                    .Publisher = (*events_rt)->Publisher,
                                                    .Subscriber = (*events_rt)->Subscriber,
                                                    .Cluster = cfg.NATS.ClusterName,
                                                    .Logger = events_log,
                                                    .Metrics = *events_metrics});
  }
  auto blueprints = maybeWireBlueprintService(cfg.Blueprints.CatalogPath, blueprint_log);
  if (!blueprints) return Unexpected(wrap(blueprints.error(), "blueprint service"));
  if (*blueprints) services.blueprint = (*blueprints)->Table();
  if (*secrets_rt) {
    services.secrets = secrets::NewSecretsServiceTable({.Broker = (*secrets_rt)->Broker,
                                                        .Transit = (*secrets_rt)->Transit,
                                                        .Leases = (*secrets_rt)->LeaseMgr,
                                                        .BackendBudget = kSecretsBackendBudget});
  }
  if (*policy_rt) services.policy = PolicyServiceTable(**policy_rt, audit_store, auditor);
  if (*cluster_rt) services.cluster = ClusterServiceTable(*cluster_rt);
  if (auto st = grpcserver::RegisterAPIServices(api->GRPC(), std::move(services)); !st) {
    return Unexpected(wrap(st.error(), "grpc services"));
  }
  // What this run serves, for an operator reading a debug log.
  log.Debug(ctx, "server: API surface", logging::Strs("grpc_services", api->GRPC().Services()),
            logging::Strs("rest_routes", api->RESTRoutes()));

  // 23. Serve.
  if (auto st = api->Start(ctx); !st) return Unexpected(wrap(st.error(), "server start"));

  // 24. Response router.
  auto made_router = controlplane::NewResponseRouter(
      {.Subscriber = subscriber,
       .Subjects = subjects,
       .Dispatcher = api->Dispatcher(),
       .Logger = controlplane_log,
       .LateReply = controlplane::SettleLateBatchReplies(store, store, controlplane_log)});
  if (!made_router) return Unexpected(wrap(made_router.error(), "response router"));
  std::shared_ptr<controlplane::ResponseRouter> router = std::move(*made_router);
  if (auto st = router->Start(ctx); !st) {
    return Unexpected(wrap(st.error(), "response router start"));
  }
  // the router's stop has nothing to lose
  stops.Add("response router", Duration{0}, [router](const Context&) { (void)router->Stop(); });
  // At the stop, while the store is open: running batches end their writes
  // (the next start finishes them), then the router records what it has
  // taken and stops.
  api->SetCommandsStop([batch_dispatcher, router, controlplane_log](const Context& c) {
    if (auto st = batch_dispatcher->Shutdown(c); !st) {
      controlplane_log.Warn("server: batch dispatcher stop", logging::Err(st.error()));
    }
    (void)router->Stop();
  });

  // 25. Batch executor, attached to the ControlPlaneService: from here the
  //     command RPCs no longer answer Unavailable.
  auto executor = controlplane::NewNATSBatchExecutor(api->Dispatcher(), router);
  if (!executor) return Unexpected(wrap(executor.error(), "nats batch executor"));
  (*control_plane)->SetExecutor(std::shared_ptr<controlplane::BatchExecutor>(std::move(*executor)));

  if (hooks.serving) hooks.serving(*api);
  (void)ctx.Wait();

  // Shutdown: cluster drain, the API server within 30 s, then the
  // registered stops in reverse order; all of it within the shutdown
  // deadline, or the process ends.
  watchdog.Arm(hooks.shutdown_deadline > Duration{0} ? hooks.shutdown_deadline
                                                     : ShutdownDeadline(cfg),
               [&api] { return api->Running(); });
  // Readiness turns 503 before anything stops, so that load balancers stop
  // sending while the drain and the listeners' stop run.
  api->BeginShutdown();
  clusterGracefulShutdown(*cluster_rt, cluster_log, cfg.Cluster);
  watchdog.Step("API server stop");
  Status result;
  {
    const Duration budget =
        hooks.api_stop_budget > Duration{0} ? hooks.api_stop_budget : kAPIServerStopBudget;
    auto [stop_ctx, release] = WithTimeout(Context::Background(), budget);
    result = api->Stop(stop_ctx);
    release();
  }
  // Whatever failed first, a stop that left requests running says so: the
  // process then ends without waiting for them.
  if (!Is(result, http::kErrRequestsStillRunning)) {
    if (auto left = api->Running(); !left.empty()) {
      std::string text = "server: requests still running after the stop: " + left.front();
      if (left.size() > 1) text += fmt::format(" and {} more", left.size() - 1);
      std::vector<Error> causes{Error(http::kErrRequestsStillRunning)};
      if (!result) {
        text = result.error().message() + "; " + text;
        causes.insert(causes.begin(), result.error());
      }
      result = Unexpected(Error(std::move(text), std::move(causes)));
    }
  }
  stops.RunAll();
  watchdog.Step("releasing the API server");
  watchdog.Forget();
  // Requests still running are not waited for (see http::Server).
  api.reset();
  watchdog.Disarm();
  return result;
}

}  // namespace qmhub::app
