/*
 * Runs the configured checkers on one background thread and turns their results into a status and
 * a quorum value for this member. Each round passes from evaluate, which counts failures and picks
 * a target, to reconcile, which moves the status there through the membership sink, and on to
 * dispatch when something changed. mu_ guards the published values and the start and stop state,
 * but is not held during checks, sink calls or observer calls.
 */
#include "cluster/health.h"

#include <algorithm>
#include <chrono>

#include "cluster/etcd_client.h"

namespace qmhub::cluster {

namespace {

// The status ladder, indexed by rank.
constexpr std::string_view kLadder[] = {kStatusHealthy, kStatusDegraded, kStatusUnhealthy};

// Fails only in a round where the counter has grown since the previous reading. Readings of 2, 2,
// 3 give fail, pass, fail, as last_ starts at 0; a counter that falls passes and sets the new
// baseline.
class heartbeatChecker : public HealthChecker {
 public:
  explicit heartbeatChecker(std::function<int64_t()> failures) : failures_(std::move(failures)) {}
  qmhub::Status Check(const Context&) override {
    int64_t now = failures_();
    std::lock_guard g(mu_);
    bool grew = now > last_;
    last_ = now;
    if (grew) return Unexpected(Error("membership lease keepalive failing"));
    return Ok();
  }
  std::string Name() const override { return "heartbeat"; }

 private:
  std::function<int64_t()> failures_;
  std::mutex mu_;
  int64_t last_ = 0;
};

class membershipSink : public memberStatusSink {
 public:
  explicit membershipSink(MembershipManager* m) : m_(m) {}
  Result<std::vector<Member>> LoadMembers(const Context& ctx) override {
    return m_->LoadMembers(ctx);
  }
  qmhub::Status SetStatus(const Context& ctx, std::string_view status) override {
    return m_->SetStatus(ctx, status);
  }

 private:
  // Not owned: the manager must outlive this sink.
  MembershipManager* m_;
};

}  // namespace

std::shared_ptr<HealthChecker> NewEtcdChecker(EtcdClient* etcd) {
  return std::make_shared<checkerFunc>("etcd", [etcd](const Context& ctx) -> qmhub::Status {
    // The value read is discarded; only an error counts. The captured client is not owned and must
    // outlive the checker.
    auto r = etcd->Get(ctx, kHealthProbeKey);
    if (!r) return Unexpected(r.error());
    return Ok();
  });
}

std::shared_ptr<HealthChecker> NewHeartbeatChecker(EtcdClient* etcd) {
  return NewHeartbeatChecker([etcd] { return etcd->KeepAliveFailures(); });
}

std::shared_ptr<HealthChecker> NewHeartbeatChecker(std::function<int64_t()> failures) {
  return std::make_shared<heartbeatChecker>(std::move(failures));
}

void PeerChecker::Attach(Source source) {
  std::lock_guard g(mu_);
  source_ = std::move(source);
}

Status PeerChecker::Check(const Context&) {
  Source source;
  {
    std::lock_guard g(mu_);
    // Copied so that the source runs without the lock and a slow one cannot hold up Attach.
    source = source_;
  }
  // With no source attached, or no peers to report on, the check passes.
  if (!source) return Ok();
  const auto peers = source();
  if (peers.empty()) return Ok();
  for (const auto& [id, p] : peers) {
    if (p.passing) return Ok();
  }
  const auto& [id, first] = *peers.begin();
  std::string text = fmt::format("no peer passes its check: {}: {}", id,
                                 first.error.empty() ? "unreachable" : first.error);
  // Three failing peers, the first with no error text, end as "unreachable (and 2 more)".
  if (peers.size() > 1) text += fmt::format(" (and {} more)", peers.size() - 1);
  return Unexpected(Error(text));
}

std::shared_ptr<memberStatusSink> NewMembershipSink(MembershipManager* membership) {
  return std::make_shared<membershipSink>(membership);
}

// ---- latency ring ----

void latencyRing::add(Duration d) {
  std::lock_guard g(mu_);
  // An empty buffer would make the modulo below divide by zero.
  if (buf_.empty()) return;
  buf_[next_] = d;
  next_ = (next_ + 1) % buf_.size();
  if (n_ < buf_.size()) ++n_;
}

Duration latencyRing::percentile(int p) const {
  std::vector<Duration> copy;
  {
    std::lock_guard g(mu_);
    if (n_ == 0) return Duration::zero();
    // Slots fill from the front and n_ stops at the capacity, so the first n_ entries are exactly
    // the samples taken; their order is lost on wrapping, which the sort makes harmless.
    copy.assign(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n_));
  }
  std::sort(copy.begin(), copy.end());
  int64_t n = static_cast<int64_t>(copy.size());
  // Nearest rank, rounded up: for 10 samples p=50 gives index 4 and p=99 gives index 9. p=0 gives
  // -1, which the clamp lifts to 0.
  int64_t idx = (static_cast<int64_t>(p) * n + 99) / 100 - 1;
  idx = std::clamp<int64_t>(idx, 0, n - 1);
  return copy[static_cast<size_t>(idx)];
}

// ---- the monitor ----

HealthMonitor::HealthMonitor(HealthMonitorConfig config)
    : config_(std::move(config)), log_(config_.Logger) {}

HealthMonitor::~HealthMonitor() {
  (void)Stop(Context::Background());  // a destructor has nobody to tell
  // A Stop whose context ended early leaves the thread unjoined, and a later Stop returns at once;
  // destroying a joinable std::thread would end the process.
  if (loop_thread_.joinable()) loop_thread_.join();
}

Result<std::unique_ptr<HealthMonitor>> HealthMonitor::New(HealthMonitorConfig c) {
  if (c.Interval <= Duration::zero()) c.Interval = kDefaultHealthInterval;
  if (c.FailureThreshold <= 0) c.FailureThreshold = kDefaultFailureThreshold;
  if (c.LatencyWindow <= 0) c.LatencyWindow = kDefaultLatencyWindow;
  // Only an absent list gets the default; a list given as empty stays empty.
  if (!c.CriticalCheckers) c.CriticalCheckers = std::vector<std::string>{"etcd"};
  if (!c.Membership) {
    return Unexpected(Errorf("{}: Membership sink is required", kErrInvalidConfig));
  }
  std::unique_ptr<HealthMonitor> m(new HealthMonitor(std::move(c)));
  for (const auto& name : *m->config_.CriticalCheckers) m->critical_.insert(name);
  for (const auto& checker : m->config_.Checkers) {
    if (!checker) continue;
    auto name = checker->Name();
    if (m->checkers_.contains(name)) continue;
    checkerState st;
    st.lat = std::make_unique<latencyRing>(m->config_.LatencyWindow);
    m->checkers_.emplace(std::move(name), std::move(st));
  }
  return m;
}

qmhub::Status HealthMonitor::Start(const Context& ctx) {
  (void)ctx;  // the loop runs under a context of its own
  std::lock_guard g(mu_);
  if (auto st = lifecycle_.CheckStart(); !st) return st;
  auto [worker, cancel] = WithCancel(Context::Background());
  cancel_worker_ = cancel;
  // Nothing is sent on it: the loop closes it after its last round, and that is what Stop waits
  // for.
  done_ = std::make_shared<Channel<int>>(1);
  lifecycle_.MarkStarted();
  loop_thread_ = std::thread([this, worker = worker, done = done_] { loop(worker, done); });
  log_.Info("health monitor started",
            logging::Int("checkers", static_cast<int64_t>(config_.Checkers.size())));
  return Ok();
}

qmhub::Status HealthMonitor::Stop(const Context& ctx) {
  std::shared_ptr<Channel<int>> done;
  {
    std::lock_guard g(mu_);
    if (!lifecycle_.Running()) {
      lifecycle_.MarkStopped();
      return Ok();
    }
    lifecycle_.MarkStopped();
    cancel_worker_();
    done = done_;
  }
  // Waits with mu_ released, because the last round may still need it in reconcile and could
  // otherwise never finish.
  auto r = done->Receive(ctx);
  // A closed channel is the normal end. With any other error, such as ctx running out, the loop is
  // already cancelled but its thread is left for the destructor to join.
  if (!r && !Is(r.error(), kErrChannelClosed)) return Unexpected(r.error());
  if (loop_thread_.joinable() && loop_thread_.get_id() != std::this_thread::get_id()) {
    loop_thread_.join();
  }
  log_.Info("health monitor stopped");
  return Ok();
}

std::string HealthMonitor::Status() const {
  std::lock_guard g(mu_);
  return cur_status_;
}

std::string HealthMonitor::Quorum() const {
  std::lock_guard g(mu_);
  return cur_quorum_;
}

std::pair<Duration, Duration> HealthMonitor::Latency(std::string_view name) const {
  // Needs no mu_: New fills the map, later rounds change only the entries' counters, and the
  // latency ring has its own lock.
  auto it = checkers_.find(name);
  if (it == checkers_.end()) return {Duration::zero(), Duration::zero()};
  return {it->second.lat->percentile(50), it->second.lat->percentile(99)};
}

void HealthMonitor::AddObserver(std::shared_ptr<HealthObserver> observer) {
  // Null is dropped here, as dispatch calls observers without testing them.
  if (observer) observers_.Add(std::move(observer));
}

void HealthMonitor::RemoveObserver(const std::shared_ptr<HealthObserver>& observer) {
  observers_.RemoveFirst(observer);
}

void HealthMonitor::loop(Context worker, std::shared_ptr<Channel<int>> done) {
  // The next tick is one Interval after the previous one; an evaluation that
  // overruns drops the ticks it missed.
  auto next = std::chrono::steady_clock::now() + config_.Interval;
  // The first round runs at once, so the status does not wait a full Interval.
  evaluate(worker);
  while (!worker.Done()) {
    // With an Interval of 10s and a first round ending at 25s, next moves from 10 to 30 and the
    // wait is 5s.
    auto now = std::chrono::steady_clock::now();
    while (next <= now) next += config_.Interval;
    if (worker.WaitFor(next - now)) break;
    evaluate(worker);
  }
  done->Close();
}

void HealthMonitor::evaluate(const Context& ctx) {
  std::vector<std::string> failing;
  bool critical_failing = false;
  bool etcd_failing = false;
  for (const auto& checker : config_.Checkers) {
    if (!checker) continue;
    std::string name = checker->Name();
    // New made an entry for each non-null checker, so the look-up succeeds as long as Name() keeps
    // returning the same string.
    auto& st = checkers_.find(name)->second;
    auto [cctx, cancel] = WithTimeout(ctx, config_.Interval);
    auto start = std::chrono::steady_clock::now();
    qmhub::Status r = checker->Check(cctx);
    st.lat->add(std::chrono::steady_clock::now() - start);
    cancel();
    // One pass clears the count: with a threshold of 3, fail, fail, pass, fail counts 1, 2, 0, 1
    // and never reports failing.
    st.consecutive = r ? 0 : st.consecutive + 1;
    st.failing = st.consecutive >= config_.FailureThreshold;
    if (st.failing) {
      if (critical_.contains(name)) critical_failing = true;
      if (name == "etcd") etcd_failing = true;
      // Moves name away, so the comparisons above must come first.
      failing.push_back(std::move(name));
    }
  }

  std::string quorum(kQuorumOK);
  {
    // Bounded like the checks: an etcd that stops answering must not stall
    // the loop, it must show as a lost quorum.
    auto [lctx, cancel] = WithTimeout(ctx, config_.Interval);
    auto members = config_.Membership->LoadMembers(lctx);
    cancel();
    // No threshold applies here: a single failed load counts as a lost quorum in the same round.
    if (!members) quorum = kQuorumMinority;
  }
  // Makes a failing "etcd" checker lead to unhealthy even when it is not listed as critical.
  if (etcd_failing) quorum = kQuorumMinority;

  std::string target(kStatusHealthy);
  if (quorum == kQuorumMinority || critical_failing) {
    target = kStatusUnhealthy;
  } else if (!failing.empty()) {
    target = kStatusDegraded;
  }
  reconcile(ctx, target, quorum, failing);
}

void HealthMonitor::reconcile(const Context& ctx, const std::string& target,
                              const std::string& quorum, const std::vector<std::string>& failing) {
  std::string current;
  bool changed;
  {
    std::lock_guard g(mu_);
    current = cur_status_;
    changed = quorum != cur_quorum_;
  }
  int want = StatusRank(target);
  // Writes each rung in between: healthy to unhealthy takes two SetStatus calls, by way of
  // degraded. If the second fails, degraded is kept and the next round goes on from there.
  while (current != target) {
    int rank = StatusRank(current);
    if (rank < 0) break;  // "leaving" is never stepped away from
    std::string next(kLadder[rank < want ? rank + 1 : rank - 1]);
    auto [sctx, cancel] = WithTimeout(ctx, config_.Interval);
    qmhub::Status st = config_.Membership->SetStatus(sctx, next);
    cancel();
    if (!st) {
      // A write cut short because the monitor is stopping is not worth a warning.
      if (!ctx.Done()) {
        log_.Warn("health status transition failed", logging::Str("from", current),
                  logging::Str("to", next), logging::Err(st.error()));
      }
      break;
    }
    current = std::move(next);
    changed = true;
  }
  {
    std::lock_guard g(mu_);
    cur_status_ = current;
    cur_quorum_ = quorum;
  }
  // Sent after the values are stored and the lock is released, so an observer can call Status()
  // and read the new state. A change in the failing list alone sends nothing.
  if (changed) dispatch(HealthEvent{current, quorum, failing});
}

void HealthMonitor::dispatch(const HealthEvent& event) {
  // Observers run in turn on the loop thread, so a slow one delays the next round.
  for (const auto& o : observers_.Snapshot()) o->OnHealthChange(event);
}

}  // namespace qmhub::cluster
