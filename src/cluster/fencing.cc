/*
 * Merges two signals into one answer to whether this node may serve guarded requests: the quorum
 * state from the health monitor and the leadership epoch kept in etcd. Health events, leadership
 * events and an epoch watch on its own thread update two flags under mu_, and recomputeLocked
 * folds them into the one that Guard reads. Winning leadership raises the epoch through bumpEpoch;
 * a higher value seen later by the watch means another node has taken over. Start reads the epoch
 * before it registers as observer and launches the watch. Observers are told after mu_ is
 * released.
 */
#include "cluster/fencing.h"

#include <atomic>
#include <charconv>
#include <utility>

namespace qmhub::cluster {

namespace {

// Forwards through a plain pointer, so the monitor must outlive this adapter; the two adapters
// below follow the same rule for the elector and the client.
class monitorQuorum : public fencingQuorum {
 public:
  explicit monitorQuorum(HealthMonitor* m) : m_(m) {}
  void AddObserver(std::shared_ptr<HealthObserver> o) override { m_->AddObserver(std::move(o)); }
  std::string Quorum() const override { return m_->Quorum(); }
  void RemoveObserver(const std::shared_ptr<HealthObserver>& o) override { m_->RemoveObserver(o); }

 private:
  HealthMonitor* m_;
};

class electorLeadership : public fencingLeadership {
 public:
  explicit electorLeadership(LeaderElector* e) : e_(e) {}
  void AddObserver(std::shared_ptr<LeadershipObserver> o) override {
    e_->AddObserver(std::move(o));
  }
  void RemoveObserver(const std::shared_ptr<LeadershipObserver>& o) override {
    e_->RemoveObserver(o);
  }

 private:
  LeaderElector* e_;
};

class clientEtcd : public fencingEtcd {
 public:
  explicit clientEtcd(EtcdClient* c) : c_(c) {}
  Result<GetResult> Get(const Context& ctx, std::string_view key, const OpOptions& opts) override {
    return c_->Get(ctx, key, opts);
  }
  Result<TxnResult> Txn(const Context& ctx, std::vector<Compare> compares,
                        std::vector<Op> then) override {
    // No Else branch is given, so when a compare does not hold nothing is written and the result
    // only says succeeded == false.
    auto txn = c_->Txn(ctx);
    if (!txn) return Unexpected(txn.error());
    return txn->If(std::move(compares)).Then(std::move(then)).Commit();
  }
  Result<std::unique_ptr<WatchStream>> Watch(const Context& ctx, std::string_view key,
                                             const OpOptions& opts) override {
    return c_->Watch(ctx, key, opts);
  }

 private:
  EtcdClient* c_;
};

// The whole text must be one decimal int64: "12" gives 12, while "", "12x", " 7" and a number too
// large for int64 give nullopt.
std::optional<int64_t> parseEpoch(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

Error epochSyntaxError(std::string_view text) {
  return Error(fmt::format("invalid epoch \"{}\"", text));
}

}  // namespace

std::shared_ptr<fencingQuorum> NewFencingQuorum(HealthMonitor* monitor) {
  return std::make_shared<monitorQuorum>(monitor);
}
std::shared_ptr<fencingLeadership> NewFencingLeadership(LeaderElector* elector) {
  return std::make_shared<electorLeadership>(elector);
}
std::shared_ptr<fencingEtcd> NewFencingEtcd(EtcdClient* etcd) {
  return std::make_shared<clientEtcd>(etcd);
}

Result<std::string> ParseFenceMode(std::string_view mode) {
  if (mode == kFenceStrict || mode == kFenceReadOnly || mode == kFenceGraceful) {
    return std::string(mode);
  }
  return Unexpected(Errorf("{}: unknown fence mode \"{}\"", kErrInvalidConfig, mode));
}

// The later initialisers read config_, not the moved-from parameter, so config_ must stay declared
// before log_, epoch_key_ and read_only_.
FencingManager::FencingManager(FencingManagerConfig config)
    : config_(std::move(config)),
      log_(config_.Logger),
      epoch_key_(TrimKeyPrefix(config_.KeyPrefix) + "/fence/epoch"),
      read_only_(config_.Mode == kFenceReadOnly) {}

FencingManager::~FencingManager() {
  // Started managers are kept alive by the observer lists until Stop; here
  // only the watch may be left to end.
  cancel_watch_();
  // Joinable only when Start created the thread and no Stop has joined it; destroying a joinable
  // std::thread would terminate the process.
  if (watch_thread_.joinable()) watch_thread_.join();
}

Result<std::shared_ptr<FencingManager>> FencingManager::New(FencingManagerConfig c) {
  if (c.Mode.empty()) c.Mode = std::string(kFenceReadOnly);
  if (!c.Quorum) return Unexpected(Errorf("{}: Quorum is required", kErrInvalidConfig));
  if (!c.Leadership) return Unexpected(Errorf("{}: Leadership is required", kErrInvalidConfig));
  if (!c.Etcd) return Unexpected(Errorf("{}: Etcd is required", kErrInvalidConfig));
  if (c.KeyPrefix.empty()) return Unexpected(Errorf("{}: KeyPrefix is required", kErrInvalidConfig));
  if (auto m = ParseFenceMode(c.Mode); !m) return Unexpected(m.error());
  // The constructor is private, which rules out make_shared. The object must be owned by a
  // shared_ptr because Start and Stop call shared_from_this.
  return std::shared_ptr<FencingManager>(new FencingManager(std::move(c)));
}

Result<int64_t> FencingManager::readEpoch(const Context& ctx) {
  auto r = config_.Etcd->Get(ctx, epoch_key_);
  if (!r) return Unexpected(r.error());
  // No key yet means that no leader has ever written an epoch; the first bump then stores 1.
  if (r->kvs.empty()) return 0;
  auto v = parseEpoch(r->kvs[0].value);
  if (!v) return Unexpected(epochSyntaxError(r->kvs[0].value));
  return *v;
}

Status FencingManager::Start(const Context& ctx) {
  {
    std::lock_guard g(mu_);
    if (auto st = lifecycle_.CheckStart(); !st) return st;
    lifecycle_.MarkStarted();
  }
  auto epoch = readEpoch(ctx);
  if (!epoch) {
    std::lock_guard g(mu_);
    // Back to new, so Start may be tried again.
    lifecycle_.MarkNew();
    return Unexpected(Errorf("{}: read epoch: {}", kErrEtcdUnavailable, epoch.error()));
  }
  Context watch_ctx;
  std::shared_ptr<Channel<int>> done;
  {
    std::lock_guard g(mu_);
    epoch_ = *epoch;
    // Seeds the quorum flag from the current state, so Guard can refuse at once without waiting
    // for a health event.
    fenced_quorum_ = config_.Quorum->Quorum() == kQuorumMinority;
    (void)recomputeLocked();  // the first value is nobody's news
    // Based on the background context, not on ctx: the watch has to outlive the Start call and
    // ends through cancel_watch_.
    auto [wctx, cancel] = WithCancel(Context::Background());
    watch_ctx = wctx;
    cancel_watch_ = cancel;
    done_ = std::make_shared<Channel<int>>(1);
    done = done_;
  }
  // Registered without mu_ held, since the observer callbacks lock it themselves and std::mutex is
  // not recursive.
  auto self = shared_from_this();
  config_.Quorum->AddObserver(self);
  config_.Leadership->AddObserver(self);
  watch_thread_ = std::thread([this, watch_ctx, done] { watchEpoch(watch_ctx, done); });
  log_.Info("fencing manager started", logging::Str("mode", config_.Mode),
            logging::Int("epoch", *epoch));
  return Ok();
}

Status FencingManager::Stop(const Context& ctx) {
  std::shared_ptr<Channel<int>> done;
  {
    std::lock_guard g(mu_);
    if (!lifecycle_.Running()) {
      lifecycle_.MarkStopped();
      return Ok();
    }
    lifecycle_.MarkStopped();
    done = done_;
  }
  auto self = shared_from_this();
  config_.Quorum->RemoveObserver(self);
  config_.Leadership->RemoveObserver(self);
  cancel_watch_();
  // Nothing is ever sent on this channel; the watch thread closes it on its way out, so "closed"
  // is the normal end. If ctx ends first, its error is returned and the join is left to the
  // destructor.
  auto r = done->Receive(ctx);
  if (!r && !Is(r.error(), kErrChannelClosed)) return Unexpected(r.error());
  if (watch_thread_.joinable()) watch_thread_.join();
  log_.Info("fencing manager stopped");
  return Ok();
}

Result<FenceRelease> FencingManager::Guard(OpType op) {
  {
    std::lock_guard g(mu_);
    if (!lifecycle_.Running()) return Unexpected(kErrNotStarted);
    // While fenced, read_only mode still admits kRead and refuses kWrite; the other modes refuse
    // both. kHandOver passes in every mode.
    if (fenced_ && op != OpType::kHandOver && (op == OpType::kWrite || !read_only_)) {
      return Unexpected(kErrFenced);
    }
    ++inflight_;
  }
  // Copies of the returned std::function share this flag, so the count drops once however many
  // copies are called. The handle keeps a plain this pointer and must not outlive the manager.
  auto used = std::make_shared<std::atomic<bool>>(false);
  return FenceRelease([this, used] {
    if (!used->exchange(true)) release();
  });
}

void FencingManager::release() {
  std::lock_guard g(mu_);
  --inflight_;
}

// Polls the in-flight count every kDrainPoll. It does not stop Guard from admitting more, so new
// requests have to be held off elsewhere for the count to settle at zero.
Status FencingManager::Drain(const Context& ctx) {
  for (;;) {
    {
      std::lock_guard g(mu_);
      if (inflight_ == 0) return Ok();
    }
    if (ctx.WaitFor(kDrainPoll)) return Unexpected(ctx.Err());
  }
}

int64_t FencingManager::CurrentEpoch() const {
  std::lock_guard g(mu_);
  return epoch_;
}

bool FencingManager::ValidEpoch(int64_t epoch) const {
  std::lock_guard g(mu_);
  return epoch == epoch_;
}

bool FencingManager::Fenced() const {
  std::lock_guard g(mu_);
  return fenced_;
}

// Reports a change of the combined state only. With both flags set, clearing one leaves the node
// fenced and returns false, so observers hear nothing until the second clears too.
bool FencingManager::recomputeLocked() {
  bool now = fenced_quorum_ || fenced_epoch_;
  if (now == fenced_) return false;
  fenced_ = now;
  log_.Info("fence state changed", logging::Bool("fenced", fenced_),
            logging::Bool("quorum", fenced_quorum_), logging::Bool("epoch", fenced_epoch_));
  return true;
}

// Call without mu_: an observer may ask Fenced() or CurrentEpoch(), which lock it.
void FencingManager::notify(bool fenced) {
  for (const auto& o : observers_.Snapshot()) o->OnFence(fenced);
}

void FencingManager::OnHealthChange(const HealthEvent& event) {
  bool changed = false, fenced = false;
  {
    std::lock_guard g(mu_);
    fenced_quorum_ = event.Quorum == kQuorumMinority;
    changed = recomputeLocked();
    fenced = fenced_;
  }
  if (changed) notify(fenced);
}

void FencingManager::OnLeadershipChange(const LeadershipEvent& event) {
  bool changed = false, fenced = false;
  {
    std::lock_guard g(mu_);
    believe_leader_ = event.self;
    // Giving up leadership lifts the epoch fence, as there is no claim left to dispute; a quorum
    // fence stays.
    if (!event.self) {
      fenced_epoch_ = false;
      changed = recomputeLocked();
      fenced = fenced_;
    }
  }
  if (!event.self) {
    if (changed) notify(fenced);
    return;
  }
  // Runs without mu_, so Guard and the watch are not blocked during the etcd round trips. If it
  // fails, my_epoch_ keeps its earlier value.
  auto bumped = bumpEpoch(Context::Background());
  if (!bumped) {
    log_.Warn("fence epoch bump failed", logging::Err(bumped.error()));
    return;
  }
  {
    std::lock_guard g(mu_);
    my_epoch_ = *bumped;
    epoch_ = *bumped;
    fenced_epoch_ = false;
    changed = recomputeLocked();
    fenced = fenced_;
  }
  if (changed) notify(fenced);
}

// Optimistic retry: read the value, then write it plus one only if the key is untouched. With "7"
// at mod revision 40, "8" is put only while the mod revision is still 40; a lost race reads again,
// up to kEpochBumpAttempts times.
Result<int64_t> FencingManager::bumpEpoch(const Context& ctx) {
  for (int attempt = 0; attempt < kEpochBumpAttempts; ++attempt) {
    auto got = config_.Etcd->Get(ctx, epoch_key_);
    if (!got) return Unexpected(got.error());
    int64_t current = 0;
    Compare cond;
    if (!got->kvs.empty()) {
      auto v = parseEpoch(got->kvs[0].value);
      if (!v) return Unexpected(Errorf("parse epoch: {}", epochSyntaxError(got->kvs[0].value)));
      current = *v;
      cond = Compare::ModRevision(epoch_key_, Compare::Result::kEqual, got->kvs[0].mod_revision);
    } else {
      // Create revision 0 is etcd's way of saying the key does not exist, so only one of several
      // first writers succeeds.
      cond = Compare::CreateRevision(epoch_key_, Compare::Result::kEqual, 0);
    }
    auto r = config_.Etcd->Txn(ctx, {cond}, {Op::Put(epoch_key_, std::to_string(current + 1))});
    if (!r) return Unexpected(r.error());
    if (r->succeeded) return current + 1;
  }
  return Unexpected(Error("epoch bump: too many CAS conflicts"));
}

void FencingManager::watchEpoch(Context ctx, std::shared_ptr<Channel<int>> done) {
  auto stream = config_.Etcd->Watch(ctx, epoch_key_);
  if (!stream) {
    log_.Warn("fence epoch watch unavailable", logging::Err(stream.error()));
    done->Close();
    return;
  }
  while (auto resp = (*stream)->Next()) {
    if (resp->canceled) break;
    for (const auto& ev : resp->events) {
      // A deleted key or unreadable text leaves the last known epoch standing.
      if (ev.type == WatchEvent::Type::kDelete) continue;
      auto v = parseEpoch(ev.kv.value);
      if (!v) continue;
      bool changed = false, fenced = false;
      {
        std::lock_guard g(mu_);
        epoch_ = *v;
        // Strictly lower, so this node's own write does not fence it: with my_epoch_ 8, an event
        // of 8 passes and 9 fences.
        if (believe_leader_ && my_epoch_ < *v) fenced_epoch_ = true;
        changed = recomputeLocked();
        fenced = fenced_;
      }
      if (changed) notify(fenced);
    }
  }
  done->Close();
}

void FencingManager::AddObserver(std::shared_ptr<FenceObserver> observer) {
  if (observer) observers_.Add(std::move(observer));
}

void FencingManager::RemoveObserver(const std::shared_ptr<FenceObserver>& observer) {
  observers_.RemoveFirst(observer);
}

}  // namespace qmhub::cluster
