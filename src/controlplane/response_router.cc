/*
 * Moves agents' replies from the broker subscription into the store and on to whoever waits for
 * them. The subscription's callback, route, either handles a reply on its own thread or queues it
 * for a lane, whose thread stores what has piled up in one commit. Both ways end in handleOne,
 * which records the result through the dispatcher first and only then looks for the waiter filed
 * under the command id. The waiters and flags are shared under mu_, which is let go before the
 * dispatcher, the broker or a callback is called. Stop works from the source down: subscription,
 * lanes, waiters.
 */
#include "controlplane/response_router.h"

#include "controlplane/reply_commit.h"
#include "dbutil/db.h"
#include "kit/time.h"

#include <vector>

namespace qmhub::controlplane {

namespace {
// The most replies a lane stores in one commit.
constexpr size_t kRepliesPerCommit = 32;
}  // namespace

Result<std::unique_ptr<ResponseRouter>> NewResponseRouter(ResponseRouterConfig cfg) {
  if (!cfg.Dispatcher) {
    return Unexpected(Error("controlplane: ResponseRouter requires a CommandDispatcher"));
  }
  if (!cfg.Subscriber) {
    return Unexpected(Error("controlplane: ResponseRouter requires a Subscriber"));
  }
  if (!cfg.Subjects) return Unexpected(Error("controlplane: ResponseRouter requires Subjects"));
  return std::unique_ptr<ResponseRouter>(new ResponseRouter(std::move(cfg)));
}

ResponseRouter::ResponseRouter(ResponseRouterConfig cfg)
    : subscriber_(std::move(cfg.Subscriber)),
      subjects_(std::move(cfg.Subjects)),
      dispatcher_(std::move(cfg.Dispatcher)),
      log_(std::move(cfg.Logger)),
      late_reply_(std::move(cfg.LateReply)),
      lane_count_(cfg.Lanes) {}

ResponseRouter::~ResponseRouter() { (void)Stop(); }  // a destructor has nobody to tell

// Sets started_ before it lets mu_ go, so that a second Start returns at once while the first is
// still subscribing. After Stop it gives Ok and subscribes to nothing.
Status ResponseRouter::Start(const Context&) {
  {
    std::lock_guard lk(mu_);
    if (started_ || closed_) return Ok();
    started_ = true;
  }
  // The lanes must exist before the subscription does, because route may be called as soon as
  // Subscribe has the handler.
  startLanes();
  const std::string pattern = subjects_->AgentResponsePattern();
  auto sub = subscriber_->Subscribe(
      pattern, [this](const Context& ctx, std::string_view subject, const envelope::Envelope& env) {
        return route(ctx, subject, env);
      });
  if (!sub) {
    // Joins the lane threads before started_ is cleared, so that a retried Start fills the lanes
    // anew with no old thread running.
    drainLanes();
    std::lock_guard lk(mu_);
    started_ = false;
    return Unexpected(Errorf("controlplane: subscribe {}: {}", pattern, sub.error()));
  }
  {
    std::lock_guard lk(mu_);
    sub_ = std::move(*sub);
  }
  log_.Debug("controlplane: response router subscribed", logging::Str("subject", pattern));
  return Ok();
}

Status ResponseRouter::Stop() {
  std::unique_ptr<nats::Subscription> sub;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Ok();
    // Set before anything is torn down: from here on OnReply and Register file nothing and report
    // the closed router at once, so no entry can be added behind the clearing of waiters_ below.
    closed_ = true;
    sub = std::move(sub_);
  }
  if (sub) {
    if (auto st = sub->Unsubscribe(); !st) {
      log_.Warn("controlplane: unsubscribe response pattern", logging::Err(st.error()));
    }
  }
  // Replies already taken from the broker still reach the store and their
  // waiters before the waiters are closed.
  drainLanes();
  // Callbacks are collected under mu_ and called once it is released: one that calls back into the
  // router would otherwise lock a mutex its own thread already holds.
  std::vector<std::shared_ptr<ReplyFunc>> callbacks;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, e] : waiters_) {
      if (e.on_reply) {
        callbacks.push_back(std::move(e.on_reply));
      } else {
        e.waiter->Close();
      }
    }
    waiters_.clear();
  }
  for (auto& fn : callbacks) (*fn)(Unexpected(kErrChannelClosed));
  return Ok();
}

void ResponseRouter::startLanes() {
  if (lane_count_ <= 1) return;
  std::lock_guard lk(lanes_mu_);
  lanes_.clear();
  for (size_t i = 0; i < lane_count_; ++i) {
    auto lane = std::make_shared<Lane>(256);
    lanes_.push_back(lane);
    lane_threads_.emplace_back([this, lane] {
      const Context ctx;
      for (;;) {
        // Blocks for the first reply, so an idle lane keeps no commit open. Further replies are
        // taken only if they are already queued. With 40 waiting, the first commit takes 1 + 31 of
        // them and the next one the other 8.
        auto d = lane->Receive(ctx);
        if (!d) return;  // closed and empty
        // The replies this lane holds now share one commit.
        ReplyCommit rc(dispatcher_->NewCommitScope());
        handleOne(rc, ctx, d->subject, d->env);
        for (size_t n = 1; n < kRepliesPerCommit; ++n) {
          auto more = lane->TryReceive();
          if (!more) break;
          handleOne(rc, ctx, more->subject, more->env);
        }
        // Each after sees the commit's outcome and logs or retries what it could not record.
        (void)rc.Finish();
      }
    });
  }
}

void ResponseRouter::drainLanes() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(lanes_mu_);
    // The lanes themselves stay: a delivery still running on the
    // subscription's thread finds its lane closed and handles the reply
    // itself.
    for (auto& lane : lanes_) lane->Close();
    // Moved out so that the joins run without lanes_mu_; a second call finds no threads and joins
    // nothing.
    threads = std::move(lane_threads_);
    lane_threads_.clear();
  }
  for (auto& t : threads) t.join();
}

Status ResponseRouter::route(const Context& ctx, std::string_view subject,
                             const envelope::Envelope& env) {
  if (lanes_.empty()) return Handle(ctx, subject, env);
  const std::string_view key = env.CorrelationID.empty() ? env.MessageID : env.CorrelationID;
  // Replies with the same correlation id hash to the same lane, whose single thread handles them
  // one after another.
  const auto& lane = lanes_[std::hash<std::string_view>{}(key) % lanes_.size()];
  // With at most this one command in flight and nothing before it in its
  // lane, no other reply waits behind this thread: it stores the reply
  // itself, without waking the lane.
  if (lane->Size() == 0 && dispatcher_->InFlight() <= 1) return Handle(ctx, subject, env);
  // The delivery owns copies of the subject and the envelope, since a view and a reference may not
  // outlive this call. When Send fails, the reply is not lost but handled on this thread.
  if (auto st = lane->Send(ctx, Delivery{std::string(subject), env}); st) return Ok();
  return Handle(ctx, subject, env);
}

std::function<void()> ResponseRouter::OnReply(const std::string& command_id,
                                               const std::string& agent_id, ReplyFunc on_reply,
                                               std::string correlation_id) {
  // Held by shared pointer to give the callback an identity: two std::function objects cannot be
  // compared, but the remover below must know whether the entry is still its own.
  auto fn = std::make_shared<ReplyFunc>(std::move(on_reply));
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      waiters_[command_id] = Entry{nullptr, agent_id, fn, std::move(correlation_id)};
      std::weak_ptr<ReplyFunc> weak = fn;
      return [this, command_id, weak] {
        std::lock_guard g(mu_);
        auto it = waiters_.find(command_id);
        // A newer registration may have replaced this one under the same command id, and it must
        // survive the older remover. Testing on_reply first keeps a queue entry, where it is null,
        // from matching an expired weak pointer.
        if (it != waiters_.end() && it->second.on_reply && it->second.on_reply == weak.lock()) {
          waiters_.erase(it);
        }
      };
    }
  }
  (*fn)(Unexpected(kErrChannelClosed));
  return [] {};
}

std::pair<std::shared_ptr<ResponseWaiter>, std::function<void()>> ResponseRouter::Register(
    const std::string& command_id, const std::string& agent_id, std::string correlation_id) {
  auto w = std::make_shared<ResponseWaiter>(1);
  std::lock_guard lk(mu_);
  if (closed_) {
    w->Close();
    return {w, [] {}};
  }
  waiters_[command_id] = Entry{w, agent_id, nullptr, std::move(correlation_id)};
  std::weak_ptr<ResponseWaiter> weak = w;
  return {w, [this, command_id, weak] {
            std::lock_guard g(mu_);
            auto it = waiters_.find(command_id);
            if (it != waiters_.end() && it->second.waiter == weak.lock()) waiters_.erase(it);
          }};
}

size_t ResponseRouter::Waiters() const {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

std::string ResponseRouter::agentOf(std::string_view subject) const {
  const std::string head = subjects_->Prefix() + ".agent.";
  constexpr std::string_view kTail = ".response";
  // The length test keeps head and tail from sharing the middle dot. With the prefix "qm",
  // "qm.agent.a1.response" gives "a1", while "qm.agent.response" has 17 characters, passes both
  // other tests, and would make the length below 17 - 9 - 9, which wraps around.
  if (subject.size() < head.size() + kTail.size() || !subject.starts_with(head) ||
      !subject.ends_with(kTail)) {
    return "";
  }
  return std::string(subject.substr(head.size(), subject.size() - head.size() - kTail.size()));
}

// Opens a commit for this one reply, so that route's shortcut and its fallback take the same steps
// as a lane that holds a single reply.
Status ResponseRouter::Handle(const Context& ctx, std::string_view subject,
                              const envelope::Envelope& env) {
  ReplyCommit rc(dispatcher_->NewCommitScope());
  handleOne(rc, ctx, subject, env);
  (void)rc.Finish();
  return Ok();
}

void ResponseRouter::handleOne(ReplyCommit& rc, const Context& base, std::string_view subject,
                               const envelope::Envelope& env) {
  auto payload = UnmarshalAgentResponse(env.Payload);
  if (!payload) {
    log_.Warn(base, "controlplane: decode response payload",
              logging::Str("correlation_id", env.CorrelationID), logging::Err(payload.error()));
    return;
  }
  const std::string command_id = env.CorrelationID.empty() ? payload->MessageID : env.CorrelationID;
  const std::string replying = agentOf(subject);

  // The records of this reply carry the correlation id of the call that
  // the command runs for, as its waiter holds it.
  Context ctx = base;
  {
    // Only the correlation id is read here. The lock is not kept while the result is recorded, so
    // the waiter is looked up afresh afterwards.
    std::lock_guard lk(mu_);
    if (auto it = waiters_.find(command_id);
        it != waiters_.end() && !it->second.correlation_id.empty()) {
      ctx = logging::WithCorrelationID(base, it->second.correlation_id);
    }
  }

  state::CommandResult result;
  result.Status = ResponseStatus(*payload);
  result.ExitCode = payload->ExitCode;
  result.Stdout = payload->Stdout;
  result.Stderr = payload->Stderr;
  result.CompletedAt = Time::Now();
  log_.Debug(ctx, "controlplane: agent answered", logging::Str("command_id", command_id),
             logging::Str("agent_id", replying), logging::Str("status", result.Status),
             logging::Int("exit_code", payload->ExitCode),
             logging::Int("duration_ms", payload->DurationMs));
  // Bind makes this write join rc's commit when there is a scope. Ok then means that the write was
  // made, not yet that it is committed.
  const Status recorded = dispatcher_->RecordResult(rc.Bind(ctx), command_id, replying, result);
  if (const auto& st = recorded; !st) {
    if (Is(st.error(), kErrAgentMismatch)) {
      log_.Warn(ctx, "controlplane: response from an agent other than the command's dropped",
                logging::Str("command_id", command_id), logging::Str("replying_agent", replying),
                logging::Str("payload_agent_id", payload->AgentID));
      // Returns before the waiter is looked up, so the entry stays filed for the reply of the
      // right agent.
      return;
    }
    // These two outcomes are expected for repeated or unknown replies and are not logged as
    // warnings. Whatever the error, the reply still goes on to its waiter: a caller is not left
    // waiting because the store failed.
    if (!Is(st.error(), kErrCommandAlreadyFinalized) && !Is(st.error(), kErrCommandNotFound)) {
      log_.Warn(ctx, "controlplane: record command result",
                logging::Str("command_id", command_id), logging::Err(st.error()));
    }
  }

  bool no_waiter = false, stray = false;
  std::string expected;
  std::shared_ptr<ReplyFunc> callback;
  std::shared_ptr<ResponseWaiter> queue;
  {
    std::lock_guard lk(mu_);
    // Decides under mu_ who gets the reply but acts on it only after the lock is released, since a
    // callback may register or remove waiters itself.
    auto it = waiters_.find(command_id);
    if (it == waiters_.end()) {
      no_waiter = true;
    } else if (!replying.empty() && replying != it->second.agent_id) {
      // Never hand a stray reply to the command's executor, whatever the
      // store said (for example a command already finalised).
      stray = true;
      expected = it->second.agent_id;
    } else if (it->second.on_reply) {
      // A callback hears one reply; later ones find no entry.
      callback = std::move(it->second.on_reply);
      waiters_.erase(it);
    } else {
      queue = it->second.waiter;
    }
  }
  if (callback) {
    // Inside the commit: what it stores joins the command's result.
    (*callback)(*payload);
  } else if (queue) {
    // A queue's reader acts at once: it hears the reply once the result is
    // committed.
    rc.After([this, queue, ctx, command_id, agent = payload->AgentID,
              p = std::move(*payload)](const Status&) mutable {
      // A queue's entry stays filed after its first reply, so a second one for the command gets
      // here too; with room for one, the queue refuses it while the first is unread. The commit's
      // outcome is ignored: the reader gets the reply even when storing it failed.
      if (!queue->TrySend(std::move(p))) {
        log_.Warn(ctx, "controlplane: duplicate response dropped",
                  logging::Str("command_id", command_id), logging::Str("agent_id", agent));
      }
    });
  } else if (stray) {
    log_.Warn(ctx, "controlplane: response from an agent other than the command's dropped",
              logging::Str("command_id", command_id), logging::Str("replying_agent", replying),
              logging::Str("command_agent_id", expected));
  } else if (no_waiter) {
    log_.Debug(ctx, "controlplane: no waiter for response (late or unsolicited)",
               logging::Str("command_id", command_id),
               logging::Str("agent_id", payload->AgentID));
    // Needs both outcomes: recorded says that this reply was the one written, committed that the
    // commit holding the write went through.
    if (recorded && late_reply_) {
      // After the commit, on writes of its own.
      rc.After([this, ctx, command_id, p = std::move(*payload)](const Status& committed) {
        if (committed) late_reply_(ctx, command_id, p);
      });
    }
  }
}

}  // namespace qmhub::controlplane
