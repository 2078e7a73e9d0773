/*
 * Keeps agents placed on cluster members by pairing a hash ring, fed by membership events, with
 * the versioned records in the shard store. Start seeds the ring, registers as observer and
 * launches the loop thread; each event then edits the ring and wakes the loop, which waits out the
 * cooldown and runs doRebalance. Lookups trust a stored record first and ask the ring only when
 * none exists. mu_ covers the lifecycle changes, the signal channel, the pass counter and the last
 * pass time, and is released before any pass touches the store.
 */
#include "cluster/shard_manager.h"

#include <utility>

namespace qmhub::cluster {

namespace {

// Both the seeding in Start and OnMembershipChange use this test, so the two paths agree on which
// members may own agents.
bool eligible(std::string_view status) {
  return status == kStatusHealthy || status == kStatusDegraded;
}

class managerSource : public membershipSource {
 public:
  explicit managerSource(MembershipManager* m) : m_(m) {}
  void AddObserver(std::shared_ptr<MembershipObserver> o) override { m_->AddObserver(std::move(o)); }
  Result<std::vector<Member>> LoadMembers(const Context& ctx) override {
    return m_->LoadMembers(ctx);
  }
  void RemoveObserver(const std::shared_ptr<MembershipObserver>& o) override {
    m_->RemoveObserver(o);
  }

 private:
  MembershipManager* m_;
};

}  // namespace

// The source keeps the bare pointer, so the membership manager has to outlive it.
std::shared_ptr<membershipSource> NewMembershipSource(MembershipManager* membership) {
  return std::make_shared<managerSource>(membership);
}

// log_ and ring_ read config_, not the moved-from parameter; this works because config_ is
// declared before them.
ShardManager::ShardManager(ShardManagerConfig config)
    : config_(std::move(config)), log_(config_.Logger), ring_(config_.VNodes) {}

// Cancelling comes first because the loop may be blocked waiting for a signal and the join would
// then never return. Before any Start the cancel function is a no-op and there is no thread to
// join.
ShardManager::~ShardManager() {
  cancel_worker_();
  if (loop_thread_.joinable()) loop_thread_.join();
}

Result<std::shared_ptr<ShardManager>> ShardManager::New(ShardManagerConfig c) {
  if (c.VNodes <= 0) c.VNodes = kDefaultVirtualNodes;
  if (c.RebalanceCooldown < Duration::zero()) c.RebalanceCooldown = Duration::zero();
  if (!c.LeaderCheck) c.LeaderCheck = [] { return true; };
  if (!c.Membership) {
    return Unexpected(Errorf("{}: Membership source is required", kErrInvalidConfig));
  }
  if (!c.Store) return Unexpected(Errorf("{}: Store is required", kErrInvalidConfig));
  // The constructor is private, so make_shared cannot reach it. Shared ownership is required:
  // Start and Stop call shared_from_this.
  return std::shared_ptr<ShardManager>(new ShardManager(std::move(c)));
}

// A failed member load returns before the channels, the observer registration or the thread exist.
// The signal sent at the end gives one pass right after start, without waiting for a membership
// change.
Status ShardManager::Start(const Context& ctx) {
  std::lock_guard g(mu_);
  if (auto st = lifecycle_.CheckStart(); !st) return st;
  auto members = config_.Membership->LoadMembers(ctx);
  if (!members) return Unexpected(Errorf("seed ring: {}", members.error()));
  for (const auto& m : *members) {
    if (eligible(m.status)) ring_.Add(m.id);
  }
  auto [worker, cancel] = WithCancel(Context::Background());
  cancel_worker_ = cancel;
  sig_ = std::make_shared<Channel<int>>(1);
  done_ = std::make_shared<Channel<int>>(1);
  lifecycle_.MarkStarted();
  config_.Membership->AddObserver(shared_from_this());
  loop_thread_ = std::thread([this, worker = worker, sig = sig_, done = done_] {
    loop(worker, sig, done);
  });
  (void)sig_->TrySend(1);
  log_.Info("shard manager started", logging::Int("members", static_cast<int64_t>(members->size())),
            logging::Int("vnodes", config_.VNodes));
  return Ok();
}

Status ShardManager::Stop(const Context& ctx) {
  std::shared_ptr<Channel<int>> done;
  {
    std::lock_guard g(mu_);
    if (!lifecycle_.Running()) {
      lifecycle_.MarkStopped();
      return Ok();
    }
    lifecycle_.MarkStopped();
    // Copied so that the wait below runs without mu_: the loop takes that mutex in waitCooldown
    // and doRebalance and could not finish otherwise.
    done = done_;
  }
  config_.Membership->RemoveObserver(shared_from_this());
  cancel_worker_();
  auto r = done->Receive(ctx);
  // A closed channel is the normal sign that the loop has ended. Any other error, such as ctx
  // running out, returns before the join and leaves that to the destructor.
  if (!r && !Is(r.error(), kErrChannelClosed)) return Unexpected(r.error());
  if (loop_thread_.joinable()) loop_thread_.join();
  log_.Info("shard manager stopped");
  return Ok();
}

void ShardManager::signal() {
  std::shared_ptr<Channel<int>> sig;
  {
    std::lock_guard g(mu_);
    sig = sig_;
  }
  if (sig) (void)sig->TrySend(1);  // a pending signal absorbs this one
}

void ShardManager::OnMembershipChange(const MemberEvent& event) {
  // A departure removes the member whatever status it last had; a status that is no longer
  // eligible removes it too. The ring changes before the signal, so the pass it triggers sees the
  // new owners.
  if (event.type != kMemberLeft && eligible(event.member.status)) {
    ring_.Add(event.member.id);
  } else {
    ring_.Remove(event.member.id);
  }
  signal();
}

void ShardManager::loop(Context worker, std::shared_ptr<Channel<int>> sig,
                        std::shared_ptr<Channel<int>> done) {
  for (;;) {
    // The signal is taken before the cooldown wait, so a change arriving during the wait or the
    // pass can queue another one.
    if (!sig->Receive(worker)) break;
    if (!waitCooldown(worker)) break;
    auto r = doRebalance(worker);
    if (!r && !worker.Done()) log_.Warn("rebalance failed", logging::Err(r.error()));
  }
  done->Close();
}

bool ShardManager::waitCooldown(const Context& worker) {
  Duration wait;
  {
    std::lock_guard g(mu_);
    // With a cooldown of 5s and the last pass 2s ago, the wait is 3s; after 6s it is negative and
    // the pass runs at once.
    wait = config_.RebalanceCooldown - (Time::Now() - last_rebalance_);
  }
  if (wait <= Duration::zero()) return true;
  return !worker.WaitFor(wait);
}

Result<std::vector<ShardMove>> ShardManager::Rebalance(const Context& ctx) {
  if (!lifecycle_.Running()) return Unexpected(kErrNotStarted);
  return doRebalance(ctx);
}

int64_t ShardManager::Passes() const {
  std::lock_guard g(mu_);
  return passes_;
}

Result<std::vector<ShardMove>> ShardManager::doRebalance(const Context& ctx) {
  {
    std::lock_guard g(mu_);
    // Recorded before the leader check, so follower passes and on-demand ones also count and
    // restart the cooldown.
    last_rebalance_ = Time::Now();
    ++passes_;
  }
  std::vector<ShardMove> moves;
  if (!config_.LeaderCheck()) return moves;
  auto records = config_.Store->List(ctx);
  if (!records) return Unexpected(Errorf("list shards: {}", records.error()));
  for (const auto& rec : *records) {
    auto [owner, ok] = ring_.Get(rec.AgentID);
    if (!ok || owner == rec.MemberID) continue;
    // Passing the listed version makes the write conditional: a record read at version 7 moves
    // only if it is still at 7. One agent's failure does not stop the others.
    auto moved = config_.Store->AssignIf(ctx, rec.AgentID, owner, rec.Version);
    if (!moved) {
      if (Is(moved.error(), kErrShardVersionConflict)) {
        log_.Info("rebalance skip (version conflict; next cycle)",
                  logging::Str("agent", rec.AgentID));
      } else {
        log_.Warn("rebalance assign failed", logging::Str("agent", rec.AgentID),
                  logging::Err(moved.error()));
      }
      continue;
    }
    moves.push_back({rec.AgentID, rec.MemberID, owner});
  }
  if (!moves.empty()) {
    // Runs without mu_, so an observer may call back into methods that lock it, such as Passes.
    for (const auto& o : observers_.Snapshot()) o->OnRebalance(moves);
    log_.Info("rebalanced", logging::Int("moved", static_cast<int64_t>(moves.size())));
  }
  return moves;
}

Result<std::string> ShardManager::ringOwner(std::string_view agent) const {
  auto [owner, ok] = ring_.Get(agent);
  if (!ok) return Unexpected(kErrNoEligibleMembers);
  return owner;
}

Result<std::string> ShardManager::Owner(const Context& ctx, std::string_view agent) {
  if (!lifecycle_.Running()) return Unexpected(kErrNotStarted);
  auto rec = config_.Store->Get(ctx, agent);
  if (rec) return rec->MemberID;
  // Only a missing record falls through to the ring. Other store errors are returned, since a ring
  // answer could contradict a stored owner.
  if (!Is(rec.error(), kErrShardNotFound)) return Unexpected(rec.error());
  return ringOwner(agent);
}

Result<std::string> ShardManager::AssignAgent(const Context& ctx, std::string_view agent) {
  if (!lifecycle_.Running()) return Unexpected(kErrNotStarted);
  auto rec = config_.Store->Get(ctx, agent);
  if (rec) return rec->MemberID;
  if (!Is(rec.error(), kErrShardNotFound)) return Unexpected(rec.error());
  auto owner = ringOwner(agent);
  if (!owner) return owner;
  if (!config_.LeaderCheck()) return owner;
  // Version 0 means create only if absent. On a conflict another writer stored the agent first, so
  // the record is read again and its owner is returned instead of the ring's.
  auto made = config_.Store->AssignIf(ctx, agent, *owner, 0);
  if (made) return owner;
  if (!Is(made.error(), kErrShardVersionConflict)) return Unexpected(made.error());
  auto again = config_.Store->Get(ctx, agent);
  if (!again) return Unexpected(again.error());
  return again->MemberID;
}

void ShardManager::AddObserver(std::shared_ptr<RebalanceObserver> observer) {
  if (observer) observers_.Add(std::move(observer));
}

void ShardManager::RemoveObserver(const std::shared_ptr<RebalanceObserver>& observer) {
  observers_.RemoveFirst(observer);
}

}  // namespace qmhub::cluster
