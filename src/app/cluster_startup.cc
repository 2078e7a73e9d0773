/*
 * Brings up the clustering parts on top of one etcd client, keeps them in a clusterRuntime and
 * takes them down again. startCluster builds and starts them in dependency order, and
 * clusterRuntime::stop ends them in reverse, with etcd last. gracefulShutdown is the cooperative
 * exit: it hands membership, leadership and fencing to cluster::GracefulShutdown as narrow
 * adapters. The free functions at the end accept a null runtime, meaning clustering is off, so
 * callers need no branch of their own.
 */
#include "app/cluster_startup.h"

#include "app/coordination_startup.h"
#include "cluster/coordination_server.h"
#include "cluster/errors.h"
#include "config/cluster.h"
#include "kit/json.h"
#include "nats/manager.h"
#include "state/store.h"

namespace qmhub::app {

namespace {

// Bounds the stop of etcd after a failed start-up step and the full stop after a failed
// coordination start. It is also the shutdown timeout when none is configured.
constexpr Duration kClusterStopBudget = 30 * kSecond;

// Stops etcd after a failed start-up step; the step's error, with the stop's
// own failure added when there is one.
Error etcdStopErr(cluster::EtcdClient* etcd, Error cause) {
  // Runs on a fresh context, because the start-up context may already be cancelled, possibly as
  // the cause of the failure, and etcd still needs time to stop.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kClusterStopBudget);
  auto st = etcd->Stop(ctx);
  cancel();
  if (!st) return Errorf("{} (and etcd stop: {})", cause, st.error().message());
  return cause;
}

// Writes the duration as its raw tick count, a plain JSON number and not a text such as "5s".
void durations(JsonWriter& w, std::string_view key, Duration d) { w.Member(key, int64_t{d.count()}); }

void list(JsonWriter& w, std::string_view key, const std::vector<std::string>& v) {
  w.Key(key);
  // An empty list is written as null, not as [].
  if (v.empty()) {
    w.Null();
  } else {
    w.StringArray(v);
  }
}

bool onLoopback(std::string_view url) {
  if (auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
  if (auto p = url.find('/'); p != std::string_view::npos) url = url.substr(0, p);
  std::string_view host = url;
  // Brackets are tested first, because the colons inside an IPv6 address would otherwise be taken
  // for the port separator.
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') - 1);
  } else if (auto p = host.rfind(':'); p != std::string_view::npos) {
    host = host.substr(0, p);
  }
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// etcd is reached without TLS or credentials: say so for every address
// another host could use.
void warnExposedEtcd(const logging::Logger& log, const config::ClusterConfig& cfg) {
  // Holds pointers to the lists inside cfg, so no URL list is copied; cfg outlives this call.
  std::vector<std::pair<std::string, const std::vector<std::string>*>> sets;
  if (cfg.Etcd.Mode == config::kEtcdModeEmbedded) {
    sets = {{"client", &cfg.Etcd.ClientURLs}, {"peer", &cfg.Etcd.PeerURLs}};
  } else {
    sets = {{"endpoint", &cfg.Etcd.Endpoints}};
  }
  for (const auto& [kind, urls] : sets) {
    for (const auto& u : *urls) {
      if (onLoopback(u)) continue;
      log.Warn("cluster: etcd is reached in plaintext without credentials on a non-loopback "
               "address; whoever reaches it can rewrite members, shards and the fence epoch",
               logging::Str("kind", kind), logging::Str("url", u));
    }
  }
  // Both addresses matter only to other servers, so having either one set in embedded mode hints
  // that a shared cluster was expected.
  if (cfg.Etcd.Mode == config::kEtcdModeEmbedded &&
      (!cfg.Node.AdvertiseAddr.empty() || !cfg.Coordination.ListenAddr.empty())) {
    log.Warn("cluster: in embedded mode this server forms a one-member etcd cluster of its own; "
             "servers meant to share a cluster must use external mode",
             logging::Str("advertise_addr", cfg.Node.AdvertiseAddr),
             logging::Str("coordination_listen_addr", cfg.Coordination.ListenAddr));
  }
}

// Other members dial this server at the address its member record carries;
// with none, or a wildcard host, they never reach it and nothing else says so.
void warnUnreachableMember(const logging::Logger& log, const config::ClusterConfig& cfg) {
  std::string_view host = cfg.Node.AdvertiseAddr;
  // The port goes first, then the brackets: "[::]:7000" becomes "[::]" and then "::", while
  // ":7000" leaves an empty host. Both lead to the warning; "node-a:7000" leaves "node-a" and
  // returns without one.
  if (auto p = host.rfind(':'); p != std::string_view::npos) host = host.substr(0, p);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (!host.empty() && host != "0.0.0.0" && host != "::") return;
  log.Warn(
      "cluster: cluster.node.advertise_addr is empty or a wildcard address, so other members "
      "cannot dial this server; set it to the host:port they reach "
      "cluster.coordination.listen_addr on",
      logging::Str("advertise_addr", cfg.Node.AdvertiseAddr),
      logging::Str("coordination_listen_addr", cfg.Coordination.ListenAddr));
}

// Translates the server's guard calls into the fencing manager's operation types. A hand-over has
// a type of its own and is not passed off as a write.
class fencingGuardAdapter final : public server::Fencer {
 public:
  explicit fencingGuardAdapter(std::shared_ptr<cluster::FencingManager> m) : m_(std::move(m)) {}
  Result<server::ReleaseFunc> Guard(bool is_write) override {
    return guard(is_write ? cluster::OpType::kWrite : cluster::OpType::kRead);
  }
  Result<server::ReleaseFunc> GuardHandOver() override {
    return guard(cluster::OpType::kHandOver);
  }

 private:
  Result<server::ReleaseFunc> guard(cluster::OpType op) {
    auto r = m_->Guard(op);
    // A refusal carries only the error, so the caller has no release function to call in that
    // case.
    if (!r) return Unexpected(r.error());
    return server::ReleaseFunc(std::move(*r));
  }

  std::shared_ptr<cluster::FencingManager> m_;
};

// Borrows the runtime's membership manager by raw pointer, so it must not be used after the
// runtime is gone.
class membershipShutdown final : public cluster::shutdownMembership {
 public:
  explicit membershipShutdown(cluster::MembershipManager* m) : m_(m) {}
  Status Deregister(const Context& ctx) override {
    // The manager's Deregister reports nothing back, so this step counts as a success in every
    // case.
    m_->Deregister(ctx);
    return {};
  }
  Status SetStatus(const Context& ctx, std::string_view s) override { return m_->SetStatus(ctx, s); }

 private:
  cluster::MembershipManager* m_;
};

// Also borrows its target: the elector belongs to the runtime, which has to outlive this adapter.
class electorShutdown final : public cluster::shutdownLeadership {
 public:
  explicit electorShutdown(cluster::LeaderElector* e) : e_(e) {}
  bool IsLeader() const override { return e_->IsLeader(); }
  Status TransferLeadership(const Context& ctx) override { return e_->TransferLeadership(ctx); }

 private:
  cluster::LeaderElector* e_;
};

class fencingDrainer final : public cluster::shutdownDrainer {
 public:
  explicit fencingDrainer(std::shared_ptr<cluster::FencingManager> f) : f_(std::move(f)) {}
  Status Drain(const Context& ctx) override { return f_->Drain(ctx); }

 private:
  std::shared_ptr<cluster::FencingManager> f_;
};

}  // namespace

// Stands in for the leader check when clustering is off: a lone server does the leader's work
// itself.
bool alwaysLeader() { return true; }

// Writes the configuration field by field, so a new field of ClusterConfig stays out of backups
// and of the cluster service until it is added here. Every BeginObject needs its EndObject,
// including those closed at the end of a chain. TLS appears as file paths, not as file contents.
Result<std::string> clusterConfigJSON(const config::ClusterConfig& c) {
  JsonWriter w;
  w.BeginObject().Member("Enabled", c.Enabled);
  w.Key("Node").BeginObject().Member("Name", c.Node.Name).Member("AdvertiseAddr", c.Node.AdvertiseAddr).EndObject();
  w.Key("Etcd").BeginObject().Member("Mode", c.Etcd.Mode).Member("Name", c.Etcd.Name).Member("DataDir", c.Etcd.DataDir);
  list(w, "ClientURLs", c.Etcd.ClientURLs);
  list(w, "PeerURLs", c.Etcd.PeerURLs);
  list(w, "Endpoints", c.Etcd.Endpoints);
  w.Member("LeaseTTLSeconds", c.Etcd.LeaseTTLSeconds);
  durations(w, "DialTimeout", c.Etcd.DialTimeout);
  durations(w, "AutoSyncInterval", c.Etcd.AutoSyncInterval);
  w.Key("TLS").BeginObject().Member("Enabled", c.Etcd.TLS.Enabled).Member("CertFile", c.Etcd.TLS.CertFile).Member("KeyFile", c.Etcd.TLS.KeyFile).EndObject();
  w.EndObject();
  w.Key("Membership").BeginObject();
  durations(w, "HeartbeatInterval", c.Membership.HeartbeatInterval);
  w.Member("KeyPrefix", c.Membership.KeyPrefix).EndObject();
  w.Key("Election").BeginObject().Member("SessionTTLSeconds", c.Election.SessionTTLSeconds);
  durations(w, "ReCampaignDelay", c.Election.ReCampaignDelay);
  w.EndObject();
  w.Key("Shard").BeginObject().Member("VirtualNodes", c.Shard.VirtualNodes);
  durations(w, "RebalanceCooldown", c.Shard.RebalanceCooldown);
  w.EndObject();
  w.Key("Health").BeginObject();
  durations(w, "CheckInterval", c.Health.CheckInterval);
  w.Member("FailureThreshold", c.Health.FailureThreshold).Member("LatencyWindow", c.Health.LatencyWindow).EndObject();
  w.Key("Failover").BeginObject();
  durations(w, "Cooldown", c.Failover.Cooldown);
  w.Member("AgentBatch", c.Failover.AgentBatch).Member("JobBatch", c.Failover.JobBatch).EndObject();
  w.Key("Recovery").BeginObject();
  durations(w, "ConnectTimeout", c.Recovery.ConnectTimeout);
  w.Member("ConnectRetries", c.Recovery.ConnectRetries).EndObject();
  w.Key("Fencing").BeginObject().Member("Mode", c.Fencing.Mode).EndObject();
  w.Key("Coordination").BeginObject().Member("ListenAddr", c.Coordination.ListenAddr);
  durations(w, "HeartbeatInterval", c.Coordination.HeartbeatInterval);
  durations(w, "HeartbeatTimeout", c.Coordination.HeartbeatTimeout);
  w.Member("FailureThreshold", c.Coordination.FailureThreshold).Member("RetryMax", c.Coordination.RetryMax);
  durations(w, "RetryBaseDelay", c.Coordination.RetryBaseDelay);
  durations(w, "RetryMaxDelay", c.Coordination.RetryMaxDelay);
  w.EndObject();
  w.Key("Shutdown").BeginObject();
  durations(w, "Timeout", c.Shutdown.Timeout);
  w.EndObject();
  w.EndObject();
  return w.Finish();
}

clusterRuntime::~clusterRuntime() = default;

// tasks_ needs no null test, since startCluster returns a runtime only after setting it.
std::function<bool()> clusterRuntime::leaderCheck() const { return tasks_->LeaderCheck(); }

// Each call makes a new adapter, but all of them share the one fencing manager and therefore its
// state.
std::shared_ptr<server::Fencer> clusterRuntime::fencer() const {
  if (!fencing_) return nullptr;
  return std::make_shared<fencingGuardAdapter>(fencing_);
}

// Removes the member's record by key: with members_prefix_ "/q/members/" and id "m1" it deletes
// "/q/members/m1". The id is appended as given, and only a failed delete is reported.
Status clusterRuntime::evict(const Context& ctx, std::string_view member_id) {
  auto r = etcd_->Delete(ctx, members_prefix_ + std::string(member_id));
  if (!r) return Unexpected(r.error());
  return {};
}

// The health monitor stops before the coordination channel, because its peer check reads the
// channel's client. A failure is logged and the result is still a success, so the rest of the
// shutdown goes ahead.
Status clusterRuntime::stopAccepting(const Context& ctx) {
  if (auto st = health_->Stop(ctx); !st) log_.Warn("health monitor stop (drain)", logging::Err(st.error()));
  if (coord_) coord_->stop(ctx);
  return {};
}

// A timeout of zero or less means not set and becomes 30 seconds. This call hands over no etcd
// client; closing that connection is left to stop.
Status clusterRuntime::gracefulShutdown(const Context& ctx, Duration timeout) {
  if (timeout <= Duration{0}) timeout = kClusterStopBudget;
  cluster::GracefulShutdownConfig gc;
  gc.Membership = std::make_shared<membershipShutdown>(membership_.get());
  gc.Leadership = std::make_shared<electorShutdown>(elector_.get());
  // Without a fencing manager the Drainer stays unset.
  if (fencing_) gc.Drainer = std::make_shared<fencingDrainer>(fencing_);
  gc.StopAccepting = [this](const Context& c) { return stopAccepting(c); };
  gc.Timeout = timeout;
  gc.Logger = log_;
  auto gs = cluster::GracefulShutdown::New(std::move(gc));
  if (!gs) return Unexpected(gs.error());
  // The same limit is applied to the context, so whichever ends first, this timeout or the
  // caller's own deadline, cuts the shutdown short.
  auto [sctx, cancel] = WithTimeout(ctx, timeout);
  auto st = (*gs)->Shutdown(sctx);
  cancel();
  return st;
}

// Null when no coordination channel runs, so callers have to test the result. The client belongs
// to coord_ and must not be kept beyond the runtime.
cluster::CoordinationClient* clusterRuntime::Coordination() const {
  return coord_ ? &coord_->Client() : nullptr;
}

// Stops the parts in the reverse of their start order, so each one goes before those it relies on;
// etcd comes last because the others work through it. The null tests let it run on a runtime that
// is only partly built, as after a failed coordination start. A failure is logged and the next
// part is still stopped.
void clusterRuntime::stop(const Context& ctx) {
  auto warn = [&](std::string_view what, const Status& st) {
    if (!st) log_.Warn(what, logging::Err(st.error()));
  };
  if (coord_) coord_->stop(ctx);
  if (fencing_) warn("fencing manager stop", fencing_->Stop(ctx));
  if (health_) warn("health monitor stop", health_->Stop(ctx));
  if (shards_) warn("shard manager stop", shards_->Stop(ctx));
  if (tasks_) warn("singleton task manager stop", tasks_->Stop(ctx));
  if (elector_) warn("election stop", elector_->Stop(ctx));
  if (membership_) membership_->Stop(ctx);
  if (etcd_) warn("etcd stop", etcd_->Stop(ctx));
}

// Returns a null runtime as a success when clustering is disabled, so callers must tell null apart
// from an error. Much of what follows passes raw pointers to parts owned by rt, which makes the
// order of construction matter.
Result<std::unique_ptr<clusterRuntime>> startCluster(
    const Context& ctx, std::shared_ptr<identity::EmbeddedProvider> provider,
    nats::Manager* nats, std::vector<std::shared_ptr<cluster::HealthChecker>> checks,
    const logging::Logger& log, const config::ClusterConfig& cfg) {
  if (!cfg.Enabled) return std::unique_ptr<clusterRuntime>();
  // Refused before anything is started, so there is nothing to undo.
  if (cfg.Etcd.TLS.Enabled) return Unexpected(Error("cluster.etcd.tls is not yet supported at boot"));
  warnExposedEtcd(log, cfg);
  warnUnreachableMember(log, cfg);

  std::unique_ptr<clusterRuntime> rt(new clusterRuntime());
  rt->log_ = log;
  cluster::EtcdConfig ec;
  ec.Mode = cfg.Etcd.Mode;
  ec.Endpoints = cfg.Etcd.Endpoints;
  ec.Name = cfg.Etcd.Name;
  ec.DataDir = cfg.Etcd.DataDir;
  ec.ClientURLs = cfg.Etcd.ClientURLs;
  ec.PeerURLs = cfg.Etcd.PeerURLs;
  ec.LeaseTTL = cfg.Etcd.LeaseTTLSeconds * kSecond;
  ec.DialTimeout = cfg.Etcd.DialTimeout;
  ec.AutoSyncInterval = cfg.Etcd.AutoSyncInterval;
  ec.Logger = log;
  auto etcd = cluster::EtcdClient::New(std::move(ec));
  if (!etcd) return Unexpected(Wrap(etcd.error(), "etcd client"));
  rt->etcd_ = std::move(*etcd);
  if (auto st = rt->etcd_->Start(ctx); !st) return Unexpected(Wrap(st.error(), "etcd start"));
  auto* e = rt->etcd_.get();
  // With etcd running, an error return from here on has to stop it, and fail does that after
  // adding the step's name: an election error X becomes "election: X", followed by the etcd stop's
  // own error if that fails too.
  auto fail = [&](const Error& err, std::string_view what) {
    return Unexpected(etcdStopErr(e, Wrap(err, what)));
  };

  // The node's name falls back to the etcd name. The result serves both as this member's name and
  // as the name returned by ClusterName().
  rt->cluster_name_ = cfg.Node.Name.empty() ? cfg.Etcd.Name : cfg.Node.Name;
  cluster::MembershipConfig mc;
  mc.Etcd = e;
  mc.MemberName = rt->cluster_name_;
  mc.Addr = cfg.Node.AdvertiseAddr;
  // The file path sits inside the etcd data directory: "/data" gives "/data/member-id". Without a
  // data directory the field keeps its default.
  if (!cfg.Etcd.DataDir.empty()) mc.MemberIDFile = cfg.Etcd.DataDir + "/member-id";
  mc.KeyPrefix = cfg.Membership.KeyPrefix;
  mc.HeartbeatInterval = cfg.Membership.HeartbeatInterval;
  mc.LeaseTTL = cfg.Etcd.LeaseTTLSeconds * kSecond;
  mc.Logger = log;
  auto membership = cluster::MembershipManager::New(std::move(mc));
  if (!membership) return fail(membership.error(), "membership");
  rt->membership_ = std::move(*membership);
  // Registration comes before the election is set up, because the elector is given the member id
  // read from Self() just below.
  if (auto st = rt->membership_->Register(ctx); !st) return fail(st.error(), "membership register");
  rt->member_id_ = rt->membership_->Self().id;
  // Trimmed once here, then used for both the members prefix that evict relies on and the leader
  // key.
  const std::string prefix = cluster::TrimKeyPrefix(cfg.Membership.KeyPrefix);
  rt->members_prefix_ = prefix + "/members/";

  cluster::ElectionConfig elc;
  elc.Etcd = e;
  elc.MemberID = rt->member_id_;
  elc.KeyPrefix = prefix + "/leader";
  elc.SessionTTL = cfg.Election.SessionTTLSeconds * kSecond;
  elc.ReCampaignDelay = cfg.Election.ReCampaignDelay;
  elc.Logger = log;
  auto elector = cluster::LeaderElector::New(std::move(elc));
  if (!elector) return fail(elector.error(), "election");
  rt->elector_ = std::move(*elector);

  cluster::SingletonTaskManagerConfig tc;
  // Leadership flows in a chain: the elector feeds the task manager, whose LeaderCheck is then
  // given to the shard manager. That is why the three are built in this order.
  tc.Leadership = cluster::NewLeadershipSource(rt->elector_.get());
  tc.Logger = log;
  auto tasks = cluster::SingletonTaskManager::New(std::move(tc));
  if (!tasks) return fail(tasks.error(), "singleton task manager");
  rt->tasks_ = std::move(*tasks);

  auto store = cluster::ShardStore::New(e, cfg.Membership.KeyPrefix, log);
  if (!store) return fail(store.error(), "shard store");
  rt->shard_store_ = std::move(*store);
  cluster::ShardManagerConfig sc;
  sc.Membership = cluster::NewMembershipSource(rt->membership_.get());
  sc.Store = rt->shard_store_;
  sc.VNodes = static_cast<int>(cfg.Shard.VirtualNodes);
  sc.RebalanceCooldown = cfg.Shard.RebalanceCooldown;
  sc.LeaderCheck = rt->tasks_->LeaderCheck();
  sc.Logger = log;
  auto shards = cluster::ShardManager::New(std::move(sc));
  if (!shards) return fail(shards.error(), "shard manager");
  rt->shards_ = std::move(*shards);

  // Nothing is started until all three exist. The elector goes first, since the other two draw
  // their leadership from it.
  if (auto st = rt->elector_->Start(ctx); !st) return fail(st.error(), "election start");
  if (auto st = rt->tasks_->Start(ctx); !st) return fail(st.error(), "singleton start");
  if (auto st = rt->shards_->Start(ctx); !st) return fail(st.error(), "shard manager start");

  cluster::HealthMonitorConfig hc;
  hc.Membership = cluster::NewMembershipSink(rt->membership_.get());
  hc.Checkers = {cluster::NewEtcdChecker(e), cluster::NewHeartbeatChecker(e)};
  // checks was taken by value, so its entries can be moved out; the parameter is not read again.
  for (auto& c : checks) hc.Checkers.push_back(std::move(c));
  // Attached to the coordination client once the channel runs.
  auto peer_check = std::make_shared<cluster::PeerChecker>();
  hc.Checkers.push_back(peer_check);
  hc.Interval = cfg.Health.CheckInterval;
  hc.FailureThreshold = static_cast<int>(cfg.Health.FailureThreshold);
  hc.LatencyWindow = static_cast<int>(cfg.Health.LatencyWindow);
  hc.Logger = log;
  auto health = cluster::HealthMonitor::New(std::move(hc));
  if (!health) return fail(health.error(), "health monitor");
  rt->health_ = std::move(*health);
  if (auto st = rt->health_->Start(ctx); !st) return fail(st.error(), "health monitor start");

  cluster::FencingManagerConfig fc;
  // Fencing draws on the health monitor for quorum and on the elector for leadership, so both are
  // running before it is built.
  fc.Quorum = cluster::NewFencingQuorum(rt->health_.get());
  fc.Leadership = cluster::NewFencingLeadership(rt->elector_.get());
  fc.Etcd = cluster::NewFencingEtcd(e);
  fc.KeyPrefix = cfg.Membership.KeyPrefix;
  fc.Mode = cfg.Fencing.Mode;
  fc.Logger = log;
  // the failure being returned is the one to report
  auto stopHealth = [&] { (void)rt->health_->Stop(Context::Background()); };
  auto fencing = cluster::FencingManager::New(std::move(fc));
  if (!fencing) {
    // The health monitor is running by now and its checkers use etcd, so it is stopped before fail
    // stops etcd.
    stopHealth();
    return fail(fencing.error(), "fencing manager");
  }
  rt->fencing_ = std::move(*fencing);
  if (auto st = rt->fencing_->Start(ctx); !st) {
    stopHealth();
    return fail(st.error(), "fencing manager start");
  }

  auto json = clusterConfigJSON(cfg);
  if (!json) {
    // the failure being returned is the one to report
    (void)rt->fencing_->Stop(Context::Background());
    stopHealth();
    return fail(json.error(), "marshal cluster config");
  }
  // Rendered once at start-up, so later readers get the configuration the cluster was started
  // with.
  rt->config_json_ = std::move(*json);

  CoordinationParts parts{rt->member_id_,
                          cluster::NewMembershipSource(rt->membership_.get()),
                          cluster::NewCoordHealth(rt->health_.get()),
                          cluster::NewCoordLeader(rt->elector_.get()),
                          cluster::NewCoordMembers(rt->membership_.get()),
                          cluster::NewCoordShards(rt->shard_store_)};
  // A success may still hold a null pointer, which means that no channel runs; the code below
  // tests for it.
  auto coord = startCoordination(ctx, provider, nats, log, cfg, std::move(parts));
  if (!coord) {
    // At this point every other part is running, so the full stop is used in place of fail. It
    // gets a fresh context for the same reason as etcdStopErr, and its own failures are logged,
    // not added to the returned error.
    auto [sctx, cancel] = WithTimeout(Context::Background(), kClusterStopBudget);
    rt->stop(sctx);
    cancel();
    return Unexpected(Wrap(coord.error(), "coordination"));
  }
  rt->coord_ = std::move(*coord);
  if (rt->coord_) {
    // The closure keeps a raw pointer to the client owned by rt->coord_. It copies the peers'
    // current state on each call, so a check sees fresh values and not those of start-up. Without
    // a channel the checker stays registered but unattached.
    peer_check->Attach([client = &rt->coord_->Client()] {
      std::map<std::string, cluster::PeerCheckState> out;
      for (const auto& [id, l] : client->Peers()) out[id] = {l.reachable, l.error};
      return out;
    });
  }

  log.Info("clustering started", logging::Str("member_id", rt->member_id_),
           logging::Str("member_name", rt->cluster_name_), logging::Str("etcd_mode", cfg.Etcd.Mode),
           logging::Bool("coordination", rt->coord_ != nullptr));
  return rt;
}

// Adds the storage and messaging checks and turns the runtime into a shared one. With clustering
// disabled the null pointer passes through as a success: the fencer is then null, the leader check
// says yes and the graceful shutdown does nothing.
Result<std::shared_ptr<clusterRuntime>> startClusterWithChecks(
    const Context& ctx, std::shared_ptr<identity::EmbeddedProvider> provider,
    std::shared_ptr<nats::Manager> nats, std::shared_ptr<state::Store> store,
    const logging::Logger& log, const config::ClusterConfig& cfg) {
  std::vector<std::shared_ptr<cluster::HealthChecker>> checks;
  // Both lambdas hold shared pointers, so the store and the manager stay alive as long as the
  // checks do. startCluster itself gets only a raw pointer to the manager.
  checks.push_back(std::make_shared<cluster::checkerFunc>(
      "storage", [store](const Context& c) { return store->Ping(c); }));
  checks.push_back(std::make_shared<cluster::checkerFunc>("nats", [nats](const Context&) -> Status {
    // Getting a JetStream handle is the whole check; the handle itself is dropped.
    auto js = nats->JetStream();
    if (!js) return Unexpected(js.error());
    return {};
  }));
  auto rt = startCluster(ctx, std::move(provider), nats.get(), std::move(checks), log, cfg);
  if (!rt) return Unexpected(rt.error());
  return std::shared_ptr<clusterRuntime>(std::move(*rt));
}

// Null either because clustering is off or because the runtime has no fencing manager.
std::shared_ptr<server::Fencer> clusterFencer(const std::shared_ptr<clusterRuntime>& rt) {
  return rt ? rt->fencer() : nullptr;
}

std::function<bool()> clusterLeaderCheck(const std::shared_ptr<clusterRuntime>& rt) {
  if (!rt) return alwaysLeader;
  return rt->leaderCheck();
}

void clusterGracefulShutdown(const std::shared_ptr<clusterRuntime>& rt, const logging::Logger& log,
                             const config::ClusterConfig& cfg) {
  if (!rt) return;
  // Uses a background context, so a run context that is already cancelled cannot cut the shutdown
  // short; the configured timeout is the limit. A failure is only logged, and the caller carries
  // on with its exit.
  if (auto st = rt->gracefulShutdown(Context::Background(), cfg.Shutdown.Timeout); !st) {
    log.Warn("cluster graceful shutdown", logging::Err(st.error()));
  }
}

}  // namespace qmhub::app
