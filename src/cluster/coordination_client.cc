/*
 * Keeps one connection per peer node, makes unary calls over it with retries, and checks every
 * peer in turn from a single background thread. A wrapper call finds the peer's client, then runs
 * attempts under separate deadlines until one succeeds, fails for good or uses up its tries. The
 * heartbeat thread redials a peer when the certificate has changed, sends one heartbeat per round
 * and turns the outcomes into a reachability state, whose changes go to the observers. Start works
 * once, and not after Stop.
 */
#include "cluster/coordination_client.h"

#include <google/protobuf/timestamp.pb.h>

#include <algorithm>
#include <utility>

#include "kit/text.h"

namespace qmhub::cluster {

namespace v1 = ::quillmar::hub::v1;
using grpcserver::Code;
using grpcserver::RpcStatus;

// One peer's connection and health. The client's mu_ guards the certificate, connection, client
// and dial count, while addr stays as dial() set it. The two mutexes are never held together:
// callers copy the shared pointer under mu_, release it, then lock mu. The pointer also keeps an
// entry alive for a running heartbeat after its peer is removed.
struct CoordinationClient::peerConn {
  std::string addr;
  // The certificate the connection presents (the source's at dial time).
  std::string dialed_cert;
  std::shared_ptr<grpc::ChannelInterface> conn;
  std::shared_ptr<grpcserver::CoordinationServiceClient> client;
  int dials = 1;

  std::mutex mu;  // the liveness fields
  Time last_seen;
  int fails = 0;
  // A new peer counts as reachable until checks fail often enough, so it is usable before its
  // first heartbeat.
  bool reachable = true;
  std::string error;   // the last failed check's reason; empty after a pass
  std::string warned;  // the reason last logged at warning
  Time failing_since;
};

namespace {

// Seconds and nanoseconds come from one clock reading, so they cannot straddle a second boundary.
void setNow(google::protobuf::Timestamp* ts) {
  Time now = Time::Now();
  ts->set_seconds(now.Unix());
  ts->set_nanos(now.Nanosecond());
}

}  // namespace

CoordinationClient::CoordinationClient(CoordinationClientConfig config)
    : config_(std::move(config)), log_(config_.Logger) {}

// The thread uses this object, so it must end before the members go. It can still be running here
// when Stop gave up waiting.
CoordinationClient::~CoordinationClient() {
  cancel_worker_();
  if (loop_thread_.joinable()) loop_thread_.join();
}

// Checks what has no sensible default and fills in the rest. Zero or negative settings mean "use
// the default", so a caller can leave them unset.
Result<std::unique_ptr<CoordinationClient>> CoordinationClient::New(CoordinationClientConfig c) {
  if (c.SelfID.empty()) {
    return Unexpected(Errorf("{}: SelfID is required", kErrInvalidCoordClientConfig));
  }
  // dial() and refresh() read the certificate through this pointer without a check of their own.
  if (!c.TLS) {
    return Unexpected(
        Errorf("{}: DialOptions (transport credentials) required", kErrInvalidCoordClientConfig));
  }
  // The interval must be positive for loop() too, whose catch-up step would never get past the
  // present with an interval of zero.
  if (c.HeartbeatInterval <= Duration::zero()) c.HeartbeatInterval = kDefaultCoordHeartbeatInterval;
  if (c.HeartbeatTimeout <= Duration::zero()) c.HeartbeatTimeout = kDefaultCoordHeartbeatTimeout;
  if (c.FailureThreshold <= 0) c.FailureThreshold = kDefaultCoordFailureThreshold;
  if (c.RetryMax <= 0) c.RetryMax = kDefaultCoordRetryMax;
  if (c.RetryBaseDelay <= Duration::zero()) c.RetryBaseDelay = kDefaultCoordRetryBaseDelay;
  if (c.RetryMaxDelay <= Duration::zero()) c.RetryMaxDelay = kDefaultCoordRetryMaxDelay;
  if (!c.Dial) c.Dial = grpcserver::DialMutualTLS;
  // The contract of RetryWait is true after a full wait and false when the context ended first,
  // the reverse of what WaitFor returns.
  if (!c.RetryWait) c.RetryWait = [](const Context& ctx, Duration d) { return !ctx.WaitFor(d); };
  return std::unique_ptr<CoordinationClient>(new CoordinationClient(std::move(c)));
}

// ---- peers ----

Result<std::shared_ptr<CoordinationClient::peerConn>> CoordinationClient::dial(
    const std::string& id, const std::string& addr) {
  // The certificate is read before dialing. If it changes in between, the recorded one is the
  // older, and the next refresh() redials; read afterwards, the change could go unnoticed.
  std::string cert = config_.TLS->Current().cert_chain_pem;
  auto conn = config_.Dial(addr, config_.TLS);
  if (!conn) return Unexpected(Errorf("dial peer {} ({}): {}", id, addr, conn.error()));
  auto p = std::make_shared<peerConn>();
  p->addr = addr;
  p->dialed_cert = std::move(cert);
  p->conn = *conn;
  p->client = grpcserver::NewCoordinationServiceClient(*conn);
  return p;
}

// Adding a known peer at the same address does nothing and keeps its health record. A new address
// starts a fresh record; the old entry goes first, so if dialing fails the peer is absent.
Status CoordinationClient::AddPeer(const std::string& id, const std::string& addr) {
  std::lock_guard g(mu_);
  if (auto it = peers_.find(id); it != peers_.end()) {
    if (it->second->addr == addr) return Ok();
    peers_.erase(it);
  }
  auto p = dial(id, addr);
  if (!p) return Unexpected(p.error());
  peers_[id] = std::move(*p);
  return Ok();
}

void CoordinationClient::RemovePeer(const std::string& id) {
  std::lock_guard g(mu_);
  peers_.erase(id);
}

// Peers no longer listed are dropped first, then the others are added one at a time. The lock is
// released in between because AddPeer takes it itself. The first failure ends the call, leaving
// the earlier additions in place and the later ones untried.
Status CoordinationClient::SetPeers(const std::map<std::string, std::string>& peers) {
  {
    std::lock_guard g(mu_);
    std::erase_if(peers_, [&](const auto& kv) { return !peers.contains(kv.first); });
  }
  for (const auto& [id, addr] : peers) {
    if (auto st = AddPeer(id, addr); !st) return st;
  }
  return Ok();
}

// Replaces the connection when the certificate differs from the one it was dialed with. Health
// fields are left alone, so a redial does not reset a failure count.
void CoordinationClient::refresh(const std::string& id, const std::shared_ptr<peerConn>& p) {
  std::string cert = config_.TLS->Current().cert_chain_pem;
  std::lock_guard g(mu_);
  auto it = peers_.find(id);
  // The peer may have been removed or replaced since the caller took its snapshot; comparing
  // pointers keeps an outdated entry from being redialed.
  if (it == peers_.end() || it->second != p || p->dialed_cert == cert) return;
  auto conn = config_.Dial(p->addr, config_.TLS);
  // The old connection stays in use, and since dialed_cert is unchanged the next round tries
  // again.
  if (!conn) {
    log_.Warn("coordination peer redial failed", logging::Str("peer", id), logging::Err(conn.error()));
    return;
  }
  p->dialed_cert = std::move(cert);
  p->conn = *conn;
  p->client = grpcserver::NewCoordinationServiceClient(*conn);
  ++p->dials;
}

// Returns a shared pointer so that a call in progress keeps its client even if the peer is removed
// or redialed meanwhile. On null, err holds the status to return.
std::shared_ptr<grpcserver::CoordinationServiceClient> CoordinationClient::clientOf(
    const std::string& id, RpcStatus* err) {
  std::lock_guard g(mu_);
  auto it = peers_.find(id);
  if (it == peers_.end()) {
    *err = RpcStatus(Code::kNotFound, "coordination: unknown peer " + Quote(id));
    return nullptr;
  }
  return it->second->client;
}

// An unknown peer gives a default Liveness; for a known one the third field is set to true.
CoordinationClient::Liveness CoordinationClient::PeerLiveness(const std::string& id) const {
  std::shared_ptr<peerConn> p;
  {
    std::lock_guard g(mu_);
    auto it = peers_.find(id);
    if (it == peers_.end()) return {};
    p = it->second;
  }
  std::lock_guard g(p->mu);
  return {p->reachable, p->last_seen, true, p->error, p->fails, p->failing_since};
}

// The peers are copied under mu_ and then locked one by one, so each entry is consistent in
// itself, but the map as a whole is not one instant.
std::map<std::string, CoordinationClient::Liveness> CoordinationClient::Peers() const {
  std::vector<std::pair<std::string, std::shared_ptr<peerConn>>> pairs;
  {
    std::lock_guard g(mu_);
    pairs.assign(peers_.begin(), peers_.end());
  }
  std::map<std::string, Liveness> out;
  for (const auto& [id, p] : pairs) {
    std::lock_guard g(p->mu);
    out[id] = {p->reachable, p->last_seen, true, p->error, p->fails, p->failing_since};
  }
  return out;
}

std::vector<std::string> CoordinationClient::ReachablePeers() const {
  std::vector<std::pair<std::string, std::shared_ptr<peerConn>>> pairs;
  {
    std::lock_guard g(mu_);
    pairs.assign(peers_.begin(), peers_.end());
  }
  std::vector<std::string> out;
  for (const auto& [id, p] : pairs) {
    std::lock_guard g(p->mu);
    if (p->reachable) out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string CoordinationClient::PeerAddr(const std::string& id) const {
  std::lock_guard g(mu_);
  auto it = peers_.find(id);
  return it == peers_.end() ? "" : it->second->addr;
}

// Counts the first dial as 1 and each successful redial after it; an unknown peer gives 0. A
// changed address makes a new entry and starts again at 1.
int CoordinationClient::PeerDials(const std::string& id) const {
  std::lock_guard g(mu_);
  auto it = peers_.find(id);
  return it == peers_.end() ? 0 : it->second->dials;
}

// ---- wrappers ----

template <class Resp, class Call>
CoordinationClient::Reply<Resp> CoordinationClient::withRetry(const Context& ctx, Call&& call) {
  // Here i is the number of attempts already made. RetryMax counts attempts, not repeats: with 3,
  // the reply of the attempt at i = 2 is returned whatever it is.
  for (int i = 0;; ++i) {
    // Each attempt gets a deadline of its own within ctx, so one slow attempt does not use up the
    // time of the next.
    auto [actx, cancel] = WithTimeout(ctx, config_.HeartbeatTimeout);
    Reply<Resp> r = call(actx);
    cancel();
    if (r) return r;
    Code code = r.error().code();
    // Only a timeout or an unavailable peer is worth another try; other codes are returned at
    // once.
    bool transient = code == Code::kDeadlineExceeded || code == Code::kUnavailable;
    if (!transient || i >= config_.RetryMax - 1) return r;
    // The delay doubles from the base up to this cap. With a base of 100 ms and a cap of 1 s the
    // waits are 100, 200, 400 and 800 ms, then 1 s each time.
    Duration wait = config_.RetryMaxDelay;
    // Shifting by 63 would reach the sign bit, and the division below checks the product before it
    // is formed. Either limit leaves the wait at the cap.
    if (i < 63) {
      auto factor = int64_t{1} << i;
      auto base = config_.RetryBaseDelay.count();
      if (base <= INT64_MAX / factor) {
        Duration d(base * factor);
        if (d > Duration::zero() && d <= config_.RetryMaxDelay) wait = d;
      }
    }
    // When ctx ends during the wait, the caller gets the context's error, not the last reply's.
    if (!config_.RetryWait(ctx, wait)) return std::unexpected(grpcserver::FromContextError(ctx));
  }
}

// The body shared by the wrappers, which must have ctx and peer in scope. The client is looked up
// once, but the request is built anew inside the lambda for each attempt. A comma in build must
// stand inside parentheses, or the preprocessor splits the argument.
#define QMHUB_COORD_CALL(Resp, method, build)                                     \
  RpcStatus err;                                                                  \
  auto client = clientOf(peer, &err);                                             \
  if (!client) return std::unexpected(err);                                       \
  return withRetry<Resp>(ctx, [&](const Context& actx) {                          \
    build;                                                                        \
    return client->method(actx, req);                                             \
  })

CoordinationClient::Reply<v1::ClusterHealthResponse> CoordinationClient::ClusterHealth(
    const Context& ctx, const std::string& peer) {
  QMHUB_COORD_CALL(v1::ClusterHealthResponse, ClusterHealth, v1::ClusterHealthRequest req;
                   req.set_from_node_id(config_.SelfID));
}

CoordinationClient::Reply<v1::LookupLeaderResponse> CoordinationClient::LookupLeader(
    const Context& ctx, const std::string& peer) {
  QMHUB_COORD_CALL(v1::LookupLeaderResponse, LookupLeader, v1::LookupLeaderRequest req);
}

CoordinationClient::Reply<v1::NATSStatusResponse> CoordinationClient::NATSStatus(
    const Context& ctx, const std::string& peer) {
  QMHUB_COORD_CALL(v1::NATSStatusResponse, NATSStatus, v1::NATSStatusRequest req);
}

CoordinationClient::Reply<v1::RecoveryCoordinateResponse> CoordinationClient::RecoveryCoordinate(
    const Context& ctx, const std::string& peer, v1::RecoveryPhase phase) {
  QMHUB_COORD_CALL(v1::RecoveryCoordinateResponse, RecoveryCoordinate,
                   v1::RecoveryCoordinateRequest req;
                   req.set_from_node_id(config_.SelfID); req.set_phase(phase));
}

CoordinationClient::Reply<v1::NodeHeartbeatResponse> CoordinationClient::NodeHeartbeat(
    const Context& ctx, const std::string& peer, int64_t epoch) {
  // Because the request is rebuilt on a retry, its time is that of the attempt, not of the first
  // call.
  QMHUB_COORD_CALL(v1::NodeHeartbeatResponse, NodeHeartbeat, v1::NodeHeartbeatRequest req;
                   req.set_from_node_id(config_.SelfID); setNow(req.mutable_at());
                   req.set_epoch(epoch));
}

CoordinationClient::Reply<v1::PropagateStateResponse> CoordinationClient::PropagateState(
    const Context& ctx, const std::string& peer, std::string kind, int64_t version,
    std::string snapshot) {
  // The texts are copied into the request, not moved, because a retry builds it from them again.
  QMHUB_COORD_CALL(v1::PropagateStateResponse, PropagateState, v1::PropagateStateRequest req;
                   req.set_from_node_id(config_.SelfID); req.set_kind(kind);
                   req.set_snapshot(snapshot); req.set_version(version));
}

#undef QMHUB_COORD_CALL

// ---- heartbeats ----

Status CoordinationClient::Start(const Context& ctx) {
  (void)ctx;  // the heartbeats run under a context of their own
  // Here state_ is 1 while running and 2 once stopped, and nothing leads back from 2. The lock
  // also keeps Stop from seeing a half-made start.
  std::lock_guard g(mu_);
  if (state_ == 1) return Unexpected(Error("coordination client already started"));
  if (state_ == 2) return Unexpected(Error("coordination client already stopped"));
  auto [worker, cancel] = WithCancel(Context::Background());
  cancel_worker_ = cancel;
  done_ = std::make_shared<Channel<int>>(1);
  state_ = 1;
  loop_thread_ = std::thread([this, worker = worker, done = done_] { loop(worker, done); });
  log_.Info("coordination client started", logging::Dur("interval", config_.HeartbeatInterval));
  return Ok();
}

Status CoordinationClient::Stop(const Context& ctx) {
  std::shared_ptr<Channel<int>> done;
  {
    std::lock_guard g(mu_);
    // Stopping a client that never started still marks it stopped, so a later Start fails. A
    // repeated Stop also ends here, without waiting for the thread.
    if (state_ != 1) {
      state_ = 2;
      peers_.clear();
      return Ok();
    }
    state_ = 2;
    cancel_worker_();
    done = done_;
  }
  // Waits without mu_, which the heartbeat thread needs to finish its round. If ctx ends first,
  // its error is returned with the thread unjoined and the peers kept.
  auto r = done->Receive(ctx);
  // The loop closes the channel without sending, so "channel closed" is the normal outcome here.
  if (!r && !Is(r.error(), kErrChannelClosed)) return Unexpected(r.error());
  if (loop_thread_.joinable()) loop_thread_.join();
  {
    std::lock_guard g(mu_);
    peers_.clear();
  }
  log_.Info("coordination client stopped");
  return Ok();
}

void CoordinationClient::loop(Context worker, std::shared_ptr<Channel<int>> done) {
  auto next = std::chrono::steady_clock::now() + config_.HeartbeatInterval;
  while (!worker.Done()) {
    // Ticks keep to a fixed grid, and those missed during a long round are skipped, not made up in
    // a burst. With a 10 s interval, a round from 10 s to 35 s is followed by the tick at 40 s.
    auto now = std::chrono::steady_clock::now();
    while (next <= now) next += config_.HeartbeatInterval;
    // True means the context ended during the wait.
    if (worker.WaitFor(next - now)) break;
    heartbeatAll(worker);
  }
  done->Close();
}

// Checks the peers one after another without holding a lock across a call, so a slow peer delays
// the rest by up to HeartbeatTimeout. There is no retry: the failure count across rounds takes
// that part.
void CoordinationClient::heartbeatAll(const Context& ctx) {
  std::vector<std::pair<std::string, std::shared_ptr<peerConn>>> pairs;
  {
    std::lock_guard g(mu_);
    pairs.assign(peers_.begin(), peers_.end());
  }
  for (const auto& [id, p] : pairs) {
    if (ctx.Done()) return;
    refresh(id, p);
    std::shared_ptr<grpcserver::CoordinationServiceClient> client;
    {
      std::lock_guard g(mu_);
      client = p->client;
    }
    v1::NodeHeartbeatRequest req;
    req.set_from_node_id(config_.SelfID);
    setNow(req.mutable_at());
    auto [hctx, cancel] = WithTimeout(ctx, config_.HeartbeatTimeout);
    auto answer = client->NodeHeartbeat(hctx, req);
    cancel();
    // A call cut short by Stop says nothing about the peer, so its outcome is discarded.
    if (ctx.Done()) return;
    std::string reason;
    if (!answer) {
      reason = answer.error().ToString();
      // An empty message would leave the log entry with a bare status, so the text says that none
      // was given.
      if (answer.error().message().empty()) reason += " (no reason given)";
    }
    applyHeartbeat(id, *p, reason);
  }
}

// Records one outcome, where an empty reason means success. State changes under the peer's lock;
// logging and observer calls follow after it is released, from the values copied here.
void CoordinationClient::applyHeartbeat(const std::string& id, peerConn& p,
                                        const std::string& reason) {
  const bool ok = reason.empty();
  bool changed = false, reachable, warn = false, recovered = false;
  int fails;
  std::string addr;
  {
    std::lock_guard g(p.mu);
    addr = p.addr;
    if (ok) {
      p.last_seen = Time::Now();
      recovered = !p.warned.empty();
      // Kept before the reset so that the recovery message can tell how many checks had failed in
      // a row.
      fails = p.fails;
      p.fails = 0;
      p.error.clear();
      p.warned.clear();
      p.failing_since = Time();
      if (!p.reachable) p.reachable = changed = true;
    } else {
      if (p.fails == 0) p.failing_since = Time::Now();
      fails = ++p.fails;
      p.error = reason;
      // A peer failing again with the same reason is not logged again; a different reason is, and
      // so is the first failure after a recovery.
      if (p.warned != reason) {
        p.warned = reason;
        warn = true;
      }
      // With a threshold of 3, two failures change nothing, the third makes the peer unreachable,
      // and further ones report no change. A single success resets the count and makes it
      // reachable again.
      if (p.fails >= config_.FailureThreshold && p.reachable) {
        p.reachable = false;
        changed = true;
      }
    }
    reachable = p.reachable;
  }
  if (warn) {
    log_.Warn("coordination: peer check failed", logging::Str("peer", id),
              logging::Str("addr", addr), logging::Str("reason", reason),
              logging::Int("failures", fails));
  } else if (recovered) {
    log_.Info("coordination: peer check passed again", logging::Str("peer", id),
              logging::Str("addr", addr), logging::Int("failures", fails));
  }
  if (!changed) return;
  if (reachable) {
    log_.Info("coordination peer reachability changed", logging::Str("peer", id),
              logging::Bool("reachable", true));
  } else {
    log_.Warn("coordination peer reachability changed", logging::Str("peer", id),
              logging::Bool("reachable", false), logging::Str("reason", reason));
  }
  // Observers run on the heartbeat thread with neither lock held, so they may query this client.
  // They must not call Stop, which waits for this very thread, and a slow one delays the remaining
  // peers.
  for (const auto& o : observers_.Snapshot()) o->OnPeerChange(id, reachable);
}

void CoordinationClient::AddObserver(std::shared_ptr<PeerObserver> observer) {
  // A null observer is dropped here, since the notification calls each entry without a check.
  if (observer) observers_.Add(std::move(observer));
}

void CoordinationClient::RemoveObserver(const std::shared_ptr<PeerObserver>& observer) {
  observers_.RemoveFirst(observer);
}

}  // namespace qmhub::cluster
