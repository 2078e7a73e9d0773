/*
 * Runs one command on one agent by dispatching it and turning whatever ends the wait into a batch
 * agent result. The blocking and the callback path build the same dispatch request and hook the
 * router up before the command is published, so that a quick reply finds its receiver. Both then
 * wait for a span that begins once dispatching has succeeded. A reply becomes a record through
 * responseToBatchResult, an ended wait through waitFailure, and only a failed dispatch comes back
 * as an error. In the callback path a shared Pending lets the reply, the deadline and a dispatch
 * failure race, and its fired flag lets one of them call done.
 */
#include "controlplane/batch_executor.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace qmhub::controlplane {

Result<std::unique_ptr<NATSBatchExecutor>> NewNATSBatchExecutor(
    std::shared_ptr<CommandDispatcher> dispatcher, std::shared_ptr<ResponseRouter> router,
    Duration timeout) {
  if (!dispatcher) {
    return Unexpected(Error("controlplane: NATSBatchExecutor requires a CommandDispatcher"));
  }
  if (!router)
    return Unexpected(Error("controlplane: NATSBatchExecutor requires a ResponseRouter"));
  // Zero or a negative timeout selects the 300 s default, so a wait without limit cannot be asked
  // for here.
  if (timeout <= Duration::zero()) timeout = kBatchReplyTimeout;
  return std::make_unique<NATSBatchExecutor>(std::move(dispatcher), std::move(router), timeout);
}

namespace {

// The result record of a wait that ended without a reply.
state::BatchAgentResultRecord waitFailure(std::string_view batch_id, std::string_view agent_id,
                                          Time started_at, const Error& err) {
  state::BatchAgentResultRecord r;
  r.BatchJobID = std::string(batch_id);
  r.AgentID = std::string(agent_id);
  r.Success = false;
  // No exit code was received, so 0 here does not mean success; readers must go by Success.
  r.ExitCode = 0;
  if (Is(err, kErrChannelClosed)) {
    r.Error = "response router stopped";
  } else if (Is(err, kErrDeadlineExceeded)) {
    r.Error = "response timeout";
  } else if (Is(err, kErrCanceled)) {
    r.Error = "cancelled";
  } else {
    r.Error = "ctx cancelled";
  }
  r.StartedAt = started_at;
  r.CompletedAt = Time::Now();
  return r;
}

// The dispatch of one batch agent's command, under the batch's principal.
DispatchRequest batchRequest(std::string_view batch_id, std::string_view agent_id,
                             std::string_view command, const std::vector<std::string>& args,
                             const CommandOptions& opts) {
  DispatchRequest req;
  req.AgentID = std::string(agent_id);
  req.Command = std::string(command);
  req.Args = args;
  req.Env = opts.Env;
  req.WorkingDir = opts.WorkingDir;
  req.User = opts.User;
  req.TimeoutSeconds = opts.TimeoutSeconds;
  req.Principal = BatchPrincipal(batch_id);
  return req;
}

}  // namespace

state::BatchAgentResultRecord responseToBatchResult(std::string_view batch_id,
                                                    std::string_view agent_id, Time started_at,
                                                    const AgentResponsePayload& p) {
  state::BatchAgentResultRecord r;
  r.BatchJobID = std::string(batch_id);
  r.AgentID = std::string(agent_id);
  // All four conditions must hold: a reply with exit code 0 but TimedOut set is a failure. Exit
  // code 3 with no error text also fails, and its Error stays empty, so an empty Error does not
  // prove success.
  r.Success = !p.Rejected && !p.TimedOut && p.Error.empty() && p.ExitCode == 0;
  // A rejection outranks a time-out, and either one replaces the agent's own error text in the
  // record.
  if (p.Rejected) {
    r.Error = "rejected: " + p.RejectReason;
  } else if (p.TimedOut) {
    r.Error = "agent-side timeout";
  } else {
    r.Error = p.Error;
  }
  r.ExitCode = p.ExitCode;
  r.Stdout = p.Stdout;
  r.Stderr = p.Stderr;
  r.StdoutTruncated = p.StdoutTruncated;
  r.StderrTruncated = p.StderrTruncated;
  r.StartedAt = started_at;
  r.CompletedAt = Time::Now();
  return r;
}

Duration NATSBatchExecutor::ReplyWait(int64_t timeout_seconds) const {
  if (timeout_seconds == 0) return timeout_;
  // A limit of 30 gives 32 s. A negative limit counts as 0 and leaves just the 2 s margin, not the
  // executor's timeout.
  return std::max<int64_t>(timeout_seconds, 0) * kSecond + kBatchReplyMargin;
}

Result<state::BatchAgentResultRecord> NATSBatchExecutor::Execute(
    const Context& ctx, std::string_view batch_id, std::string_view agent_id,
    std::string_view command, const std::vector<std::string>& args, const CommandOptions& opts) {
  const Time started_at = Time::Now();
  std::shared_ptr<ResponseWaiter> waiter;
  std::function<void()> cancel_waiter;

  DispatchRequest req = batchRequest(batch_id, agent_id, command, args, opts);
  // The waiter is used unchecked after a successful dispatch, so Dispatch must have run this hook
  // by the time it returns an id. The captures by reference also rely on it running within this
  // call.
  req.BeforePublish = [&](const std::string& id) {
    auto [w, cancel] = router_->Register(id, req.AgentID, logging::CorrelationID(ctx));
    waiter = std::move(w);
    cancel_waiter = std::move(cancel);
  };
  auto id = dispatcher_->Dispatch(ctx, req);
  if (!id) {
    // Dispatch can fail before or after the hook ran; the canceller is set only in the second
    // case.
    if (cancel_waiter) cancel_waiter();
    return Unexpected(Errorf("controlplane: dispatch {}/{}: {}", batch_id, agent_id, id.error()));
  }

  auto [wait_ctx, release] = WithTimeout(ctx, ReplyWait(opts.TimeoutSeconds));
  auto got = waiter->Receive(wait_ctx);
  release();
  if (cancel_waiter) cancel_waiter();
  if (got) return responseToBatchResult(batch_id, agent_id, started_at, *got);

  return waitFailure(batch_id, agent_id, started_at, got.error());
}

// One command in flight for ExecuteAsync: whichever of the reply, the reply
// deadline and the end of the batch's context comes first completes it.
struct NATSBatchExecutor::Pending {
  std::string batch_id;
  std::string agent_id;
  Time started_at;
  Done done;
  std::atomic<bool> fired{false};
  std::mutex mu;  // guards the three below, never held while done runs
  std::function<void()> cancel_reply;
  CancelFunc release_wait;
  Context::Registration on_deadline;

  void complete(Result<AgentResponsePayload> got) {
    // The exchange picks a single winner: the first caller sees false and goes on, each later one
    // sees true and leaves without touching done.
    if (fired.exchange(true)) return;
    std::function<void()> cancel;
    CancelFunc release;
    Context::Registration reg;
    {
      std::lock_guard lk(mu);
      // Moved out under the lock and run after it is released, so no callback runs with mu held.
      cancel = std::move(cancel_reply);
      release = std::move(release_wait);
      reg = std::move(on_deadline);
    }
    if (cancel) cancel();
    if (got) {
      done(responseToBatchResult(batch_id, agent_id, started_at, *got));
    } else {
      done(waitFailure(batch_id, agent_id, started_at, got.error()));
    }
    if (release) release();
    // reg is dropped here, outside mu; on the deadline's own thread this
    // is the running callback, which the registration knows.
  }
};

void NATSBatchExecutor::ExecuteAsync(const Context& ctx, std::string_view batch_id,
                                     std::string_view agent_id, std::string_view command,
                                     const std::vector<std::string>& args,
                                     const CommandOptions& opts, Done done) {
  // Shared by the router's callback, the dispatch callback and the deadline callback, which keeps
  // it alive after this call has returned.
  auto p = std::make_shared<Pending>();
  p->batch_id = std::string(batch_id);
  p->agent_id = std::string(agent_id);
  p->started_at = Time::Now();
  p->done = std::move(done);

  DispatchRequest req = batchRequest(batch_id, agent_id, command, args, opts);
  // Both run on the thread that stores the command, which may be another
  // one once this call has returned: they hold what they use.
  req.BeforePublish = [p, router = router_, agent = req.AgentID,
                       correlation = logging::CorrelationID(ctx)](const std::string& id) {
    auto cancel = router->OnReply(
        id, agent, [p](Result<AgentResponsePayload> got) { p->complete(std::move(got)); },
        correlation);
    std::lock_guard lk(p->mu);
    p->cancel_reply = std::move(cancel);
  };
  const Duration wait = ReplyWait(opts.TimeoutSeconds);
  dispatcher_->DispatchThen(ctx, req, [p, ctx, wait](Result<std::string> id) {
    if (!id) {
      std::function<void()> cancel;
      {
        std::lock_guard lk(p->mu);
        cancel = std::move(p->cancel_reply);
      }
      if (cancel) cancel();
      // The router's callback may have completed the command before the dispatch failure arrived;
      // the flag then keeps done from being called a second time.
      if (!p->fired.exchange(true)) {
        p->done(Unexpected(
            Errorf("controlplane: dispatch {}/{}: {}", p->batch_id, p->agent_id, id.error())));
      }
      return;
    }
    if (p->fired.load()) return;  // answered (or the router stopped) already
    auto [wait_ctx, release] = WithTimeout(ctx, wait);
    // Registered with p->mu free: an ended wait_ctx runs the callback here.
    auto reg =
        wait_ctx.OnDone([p, wait_ctx = wait_ctx] { p->complete(Unexpected(wait_ctx.Err())); });
    bool late;
    {
      std::lock_guard lk(p->mu);
      // Read again under mu because complete sets fired before it takes mu. Either the flag is
      // seen here and the clean-up is done below, or complete has yet to take the lock and will
      // find both handles filed. Checking before locking would let a completion slip between and
      // leave them behind.
      late = p->fired.load();
      if (!late) {
        p->release_wait = std::move(release);
        p->on_deadline = std::move(reg);
      }
    }
    // Completed meanwhile: its clean-up ran before these could be filed.
    if (late) {
      release();
      reg = Context::Registration();
    }
  });
}

}  // namespace qmhub::controlplane
