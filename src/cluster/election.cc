/*
 * Runs the leader election as one background loop and lets other threads steer it. Start opens a
 * lease-backed session and hands it to the loop thread, which campaigns, waits as leader, then
 * resigns or replaces the session and goes round again. Two mutexes split the shared state: mu_
 * guards what callers read (lifecycle and state_), loop_mu_ guards the hand-off of commands
 * through cmd_. Start takes loop_mu_ while holding mu_, so code that needs both must take them in
 * that order. Stop cancels the worker context and waits for the loop to close done_.
 */
#include "cluster/election.h"

#include <atomic>
#include <chrono>
#include <utility>

#include "cluster/etcd_client.h"

namespace qmhub::cluster {

// One lease with the renewal and the context that depend on it. A session whose lease has ended is
// replaced by a new one, not revived, so a context and its lease id belong together for good.
struct LeaderElector::Session {
  int64_t lease = 0;
  int64_t ttl_seconds = 0;
  std::shared_ptr<KeepAliveHandle> keepalive;
  // Cancelled when the session ends (its lease could not be kept alive) or
  // the worker context ends; campaigns run under it.
  Context ctx;
  CancelFunc cancel = [] {};
  // Atomic because the renewal task sets it while the loop reads it in its wait condition.
  std::atomic<bool> ended{false};
};

// Rounds down to whole seconds but never below 1: 2.9 s gives 2, 400 ms gives 1, and zero or less
// gives the default of 3.
int64_t SessionLeaseSeconds(Duration session_ttl) {
  if (session_ttl <= Duration::zero()) session_ttl = kDefaultSessionTTL;
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(session_ttl).count();
  return s < 1 ? 1 : s;
}

LeaderElector::LeaderElector(ElectionConfig config)
    : config_(std::move(config)), log_(config_.Logger), prefix_(config_.KeyPrefix + "/") {}

LeaderElector::~LeaderElector() {
  (void)Stop(Context::Background());  // a destructor has nobody to tell
  // Stop returns at once when an earlier Stop ran out of time, and the loop may then still be
  // running. Joining here keeps the members alive until it has ended; destroying a joinable
  // std::thread would terminate the process.
  if (loop_thread_.joinable()) loop_thread_.join();
}

Result<std::unique_ptr<LeaderElector>> LeaderElector::New(ElectionConfig c) {
  if (c.SessionTTL <= Duration::zero()) c.SessionTTL = kDefaultSessionTTL;
  if (c.ReCampaignDelay < Duration::zero()) c.ReCampaignDelay = Duration::zero();
  if (c.Etcd == nullptr)
    return Unexpected(Errorf("{}: Etcd client is required", kErrInvalidConfig));
  if (c.MemberID.empty()) return Unexpected(Errorf("{}: MemberID is required", kErrInvalidConfig));
  if (c.KeyPrefix.empty()) {
    return Unexpected(Errorf("{}: KeyPrefix is required", kErrInvalidConfig));
  }
  return std::unique_ptr<LeaderElector>(new LeaderElector(std::move(c)));
}

// ---- sessions ----

Result<std::shared_ptr<LeaderElector::Session>> LeaderElector::openSession(const Context& worker) {
  int64_t secs = SessionLeaseSeconds(config_.SessionTTL);
  // Granted under the worker context, so stopping the elector also ends a grant in progress.
  auto lease = config_.Etcd->GrantLease(worker, secs * kSecond);
  if (!lease) return Unexpected(lease.error());
  auto s = std::make_shared<Session>();
  s->lease = *lease;
  s->ttl_seconds = secs;
  auto [sctx, cancel] = WithCancel(worker);
  s->ctx = sctx;
  s->cancel = cancel;
  // The callback holds the session weakly. A shared pointer would form a cycle, since the session
  // owns the keep-alive handle whose task owns the callback.
  std::weak_ptr<Session> weak = s;
  // Runs on the renewal task; closeSession waits for that task, so neither
  // the session nor the elector is gone while it runs.
  auto ka = config_.Etcd->KeepAliveSession(*lease, [this, weak] {
    if (auto live = weak.lock()) {
      live->ended = true;
      live->cancel();
    }
    // The flag is set before this lock is taken. The loop tests it under the same lock, so it
    // either sees the flag or is already waiting when the notification comes.
    std::lock_guard g(loop_mu_);
    loop_cv_.notify_all();
  });
  if (!ka) {
    cancel();
    return Unexpected(ka.error());
  }
  s->keepalive = std::move(*ka);
  return s;
}

// Stops renewal first, which waits for the task and keeps a deliberate close from being reported
// as a lost lease. Revoking the lease then makes etcd delete the candidate key attached to it, so
// the next candidate need not wait for the TTL. A null session is accepted because recreateSession
// returns one on shutdown.
void LeaderElector::closeSession(const std::shared_ptr<Session>& s) {
  if (!s) return;
  s->keepalive->Stop();
  s->cancel();
  // Starts from a background context because the worker context may already be cancelled. The
  // lease's own TTL is the bound: with renewal stopped, the lease runs out in about that time
  // anyway.
  auto [ctx, cancel] = WithTimeout(Context::Background(), s->ttl_seconds * kSecond);
  Status st = config_.Etcd->RevokeLease(ctx, s->lease);
  cancel();
  // A client that was stopped before the elector answers kErrNotStarted; that is not worth a
  // warning.
  if (!st && !Is(st.error(), kErrNotStarted)) {
    log_.Warn("election session close failed", logging::Err(st.error()));
  }
}

std::shared_ptr<LeaderElector::Session> LeaderElector::recreateSession(
    const std::shared_ptr<Session>& old, const Context& worker) {
  closeSession(old);
  while (!worker.Done()) {
    auto s = openSession(worker);
    if (s) return *s;
    log_.Warn("election session recreate failed; retrying", logging::Err(s.error()));
    if (worker.WaitFor(kSessionRetryInterval)) break;
  }
  return nullptr;
}

// ---- the recipe ----

Status LeaderElector::campaign(const Session& s, std::string* key_out) {
  const Context& ctx = s.ctx;
  // The key is derived from the lease, so campaigning again in the same session uses the same key.
  // Lease id 255 gives the prefix followed by "ff".
  std::string key = prefix_ + LeaseHex(s.lease);
  auto txn = config_.Etcd->Txn(ctx);
  if (!txn) return Unexpected(txn.error());
  auto r = txn->If({Compare::CreateRevision(key, Compare::Result::kEqual, 0)})
               .Then({Op::Put(key, config_.MemberID, OpOptions{.lease = s.lease})})
               .Else({Op::Get(key)})
               .Commit();
  if (!r) return Unexpected(r.error());
  // When the put went through, the transaction's revision is also the new key's create revision,
  // which is this candidate's place in the queue.
  int64_t rev = r->revision;
  // The key is already there when a resign failed to delete it, or when a retried transaction had
  // taken effect the first time. Its original create revision is kept, and so is its place in the
  // queue.
  if (!r->succeeded) {
    if (r->responses.empty() || r->responses[0].get.kvs.empty()) {
      return Unexpected(Error("election: candidate key vanished"));
    }
    const KeyValue& kv = r->responses[0].get.kvs[0];
    rev = kv.create_revision;
    // Overwriting the value leaves the create revision alone, so correcting the member id does not
    // send the candidate to the back.
    if (kv.value != config_.MemberID) {
      auto put = config_.Etcd->Put(ctx, key, config_.MemberID, OpOptions{.lease = s.lease});
      if (!put) return Unexpected(put.error());
    }
  }
  *key_out = key;

  // Wait, one at a time, for the next older candidate to go.
  for (;;) {
    OpOptions older_opts;
    older_opts.prefix = true;
    older_opts.limit = 1;
    older_opts.sort_target = SortTarget::kCreate;
    older_opts.sort_order = SortOrder::kDescend;
    // Only the nearest older key is watched, so one departure does not wake every candidate. With
    // create revisions 10, 15 and 20, candidate 20 asks for at most 19, newest first, and gets 15.
    // Once 15 is gone it asks again and gets 10, or nothing, which means it leads.
    older_opts.max_create_revision = rev - 1;
    auto older = config_.Etcd->Get(ctx, prefix_, older_opts);
    if (!older) return Unexpected(older.error());
    if (older->kvs.empty()) return Ok();
    // Watching from the revision of the read leaves no gap: a delete that happens between the read
    // and the watch has a later revision and is still delivered.
    auto w = config_.Etcd->Watch(ctx, older->kvs[0].key, OpOptions{.revision = older->revision});
    if (!w) return Unexpected(w.error());
    bool gone = false;
    while (!gone) {
      auto resp = (*w)->Next();
      if (!resp) {
        if (ctx.Done()) return Unexpected(ctx.Err());
        return Unexpected(Error("election: watch ended"));
      }
      if (resp->canceled) {
        return Unexpected(Errorf("election: watch canceled: {}", resp->cancel_reason));
      }
      for (const auto& ev : resp->events) {
        if (ev.type == WatchEvent::Type::kDelete) gone = true;
      }
    }
  }
}

Status LeaderElector::resign(const std::string& key) {
  // Uses its own context because the loop also resigns after the worker context has been
  // cancelled.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kResignTimeout);
  auto del = config_.Etcd->Delete(ctx, key);
  cancel();
  if (!del) {
    log_.Warn("election resign failed", logging::Err(del.error()));
    return Unexpected(del.error());
  }
  return Ok();
}

// Publishes a state in three steps: state_ for readers, leading_ for waiting commands, then the
// observers. The locks are taken one after the other and released before the callbacks, so an
// observer can call State. It runs on the loop thread, so waiting there for Resign or
// TransferLeadership would block the thread that has to answer.
void LeaderElector::transition(std::string_view state) {
  {
    std::lock_guard g(mu_);
    state_ = std::string(state);
  }
  {
    std::lock_guard g(loop_mu_);
    leading_ = state == kLeaderLeader;
    loop_cv_.notify_all();
  }
  LeadershipEvent ev{std::string(state), state == kLeaderLeader ? config_.MemberID : "",
                     state == kLeaderLeader};
  for (const auto& obs : observers_.Snapshot()) {
    if (obs) obs->OnLeadershipChange(ev);
  }
}

void LeaderElector::loop(Context worker, std::shared_ptr<Session> session) {
  while (session && !worker.Done()) {
    {
      std::lock_guard g(mu_);
      have_election_ = true;
    }
    transition(kLeaderCampaigning);
    std::string key;
    Status st = campaign(*session, &key);
    if (!st) {
      if (worker.Done()) break;
      log_.Warn("campaign failed; recreating session", logging::Err(st.error()));
      transition(kLeaderLost);
      // The old session is closed even if its lease is still alive, so the next campaign starts
      // with a new lease, a new key and a new place in the queue.
      session = recreateSession(session, worker);
      continue;
    }
    transition(kLeaderLeader);

    enum class Woken { kCommand, kSessionEnded, kStopping } woken;
    std::optional<Command> cmd;
    {
      // Declared before the lock, so loop_mu_ is released before the registration ends and a
      // callback then running can still take it.
      auto wake = worker.OnDone([this] {
        std::lock_guard g(loop_mu_);
        loop_cv_.notify_all();
      });
      std::unique_lock lk(loop_mu_);
      accepting_ = true;
      loop_cv_.notify_all();
      // A command is tested before the other two reasons to wake. Since accepting_ is cleared and
      // cmd_ taken under one lock, a command that was accepted always gets its reply, even when
      // the session ends or Stop is called at the same moment.
      loop_cv_.wait(lk, [&] { return cmd_.has_value() || session->ended || worker.Done(); });
      accepting_ = false;
      if (cmd_) {
        cmd = std::move(cmd_);
        cmd_.reset();
        woken = Woken::kCommand;
      } else if (worker.Done()) {
        woken = Woken::kStopping;
      } else {
        woken = Woken::kSessionEnded;
      }
    }

    if (woken == Woken::kStopping) {
      (void)resign(key);  // resign logs its own failure
      break;
    }
    if (woken == Woken::kSessionEnded) {
      transition(kLeaderLost);
      session = recreateSession(session, worker);
      continue;
    }
    // The session stays open after a resign, and the next round writes the key again under the
    // same lease. If the delete succeeded, the key gets a new create revision and queues behind
    // the candidates already waiting.
    Status rs = resign(key);
    bool transfer = cmd->kind == CmdKind::kTransfer;
    transition(transfer ? kLeaderTransferred : kLeaderResigned);
    // Sent after the transition, so observers have heard of the change before the caller returns.
    // The channel has room for one value, so the loop is not held up by a caller that gave up.
    cmd->reply->TrySend(rs);
    if (transfer && config_.ReCampaignDelay > Duration::zero()) {
      if (worker.WaitFor(config_.ReCampaignDelay)) break;
    }
  }
  closeSession(session);
  {
    std::lock_guard g(loop_mu_);
    loop_done_ = true;
    leading_ = false;
    loop_cv_.notify_all();
  }
  std::shared_ptr<Channel<int>> done;
  {
    std::lock_guard g(mu_);
    done = done_;
  }
  // Closed last, once the session is closed and loop_done_ is set, because this is what releases
  // Stop.
  if (done) done->Close();
}

// ---- the operations ----

Status LeaderElector::Start(const Context& ctx) {
  std::lock_guard g(mu_);
  if (auto st = lifecycle_.CheckStart(); !st) return st;
  if (auto st = config_.Etcd->Client(); !st) return st;
  (void)ctx;  // the elector's work runs under its own worker context
  auto [worker, cancel] = WithCancel(Context::Background());
  // Opened before any member is changed, so a failure here leaves the elector new and Start can be
  // called again.
  auto session = openSession(worker);
  if (!session) {
    cancel();
    return Unexpected(Errorf("{}: election session: {}", kErrEtcdUnavailable, session.error()));
  }
  worker_ = worker;
  cancel_worker_ = cancel;
  done_ = std::make_shared<Channel<int>>(1);
  {
    std::lock_guard lg(loop_mu_);
    loop_done_ = false;
    accepting_ = false;
    leading_ = false;
    cmd_.reset();
  }
  lifecycle_.MarkStarted();
  // Set directly, without telling observers; the loop's first transition reports campaigning to
  // them.
  state_ = std::string(kLeaderCampaigning);
  loop_thread_ = std::thread([this, worker = worker, s = *session] { loop(worker, s); });
  log_.Info("leader elector started", logging::Str("member", config_.MemberID));
  return Ok();
}

Status LeaderElector::Stop(const Context& ctx) {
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
  // mu_ is released before this wait because the loop needs it for its last transitions and to
  // read done_. A closed channel is the normal end; any other error means ctx ran out while the
  // loop was still finishing.
  auto r = done->Receive(ctx);
  if (!r && !Is(r.error(), kErrChannelClosed)) return Unexpected(r.error());
  if (loop_thread_.joinable()) loop_thread_.join();
  log_.Info("leader elector stopped", logging::Str("member", config_.MemberID));
  return Ok();
}

// Answers from local state without asking etcd. It turns false as soon as Stop marks the
// lifecycle, before the loop has resigned.
bool LeaderElector::IsLeader() const {
  std::lock_guard g(mu_);
  return lifecycle_.Running() && state_ == kLeaderLeader;
}

std::string LeaderElector::State() const {
  std::lock_guard g(mu_);
  return lifecycle_.Running() ? state_ : std::string(kLeaderUnknown);
}

Result<std::string> LeaderElector::LeaderID(const Context& ctx) const {
  {
    std::lock_guard g(mu_);
    if (!lifecycle_.Running()) return Unexpected(kErrNotStarted);
    if (!have_election_) return Unexpected(kErrNoLeader);
  }
  OpOptions o;
  o.prefix = true;
  o.limit = 1;
  o.sort_target = SortTarget::kCreate;
  // The oldest candidate is the leader, so one key in ascending create order is enough. The read
  // goes to etcd without mu_ held.
  o.sort_order = SortOrder::kAscend;
  auto got = config_.Etcd->Get(ctx, prefix_, o);
  if (!got) return Unexpected(TranslateError(got.error()));
  if (got->kvs.empty()) return Unexpected(kErrNoLeader);
  return got->kvs[0].value;
}

Status LeaderElector::Resign(const Context& ctx) { return command(ctx, CmdKind::kResign); }

Status LeaderElector::TransferLeadership(const Context& ctx) {
  return command(ctx, CmdKind::kTransfer);
}

// Hands a command to the loop and waits for its result. A member that is not leading gets Ok at
// once, and a loop that has finished gives kErrAlreadyStopped.
Status LeaderElector::command(const Context& ctx, CmdKind kind) {
  {
    std::lock_guard g(mu_);
    if (!lifecycle_.Running()) return Unexpected(kErrNotStarted);
    if (state_ != kLeaderLeader) return Ok();
  }
  auto reply = std::make_shared<Channel<Status>>(1);
  {
    // The callback takes loop_mu_ so that a cancellation cannot fall between the test of the
    // condition and the start of the wait and go unnoticed.
    auto wake = ctx.OnDone([this] {
      std::lock_guard g(loop_mu_);
      loop_cv_.notify_all();
    });
    std::unique_lock lk(loop_mu_);
    loop_cv_.wait(lk,
                  [&] { return (accepting_ && !cmd_) || loop_done_ || !leading_ || ctx.Done(); });
    if (loop_done_) return Unexpected(kErrAlreadyStopped);
    if (accepting_ && !cmd_) {
      cmd_ = Command{kind, reply};
      loop_cv_.notify_all();
    } else if (ctx.Done()) {
      return Unexpected(ctx.Err());
    } else {
      // Leadership went before the loop could take the command: nothing to
      // resign or transfer.
      return Ok();
    }
  }
  // Giving up here does not withdraw the command: the loop may still carry it out after ctx has
  // ended.
  auto r = reply->Receive(ctx);
  if (!r) return Unexpected(r.error());
  return *r;
}

void LeaderElector::AddObserver(std::shared_ptr<LeadershipObserver> observer) {
  if (observer) observers_.Add(std::move(observer));
}

void LeaderElector::RemoveObserver(const std::shared_ptr<LeadershipObserver>& observer) {
  observers_.RemoveFirst(observer);
}

}  // namespace qmhub::cluster
