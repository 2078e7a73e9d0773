#include "controlplane/batch_executor.h"

#include <algorithm>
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
  if (timeout <= Duration::zero()) timeout = kBatchReplyTimeout;
  return std::make_unique<NATSBatchExecutor>(std::move(dispatcher), std::move(router), timeout);
}

state::BatchAgentResultRecord responseToBatchResult(std::string_view batch_id,
                                                    std::string_view agent_id, Time started_at,
                                                    const AgentResponsePayload& p) {
  state::BatchAgentResultRecord r;
  r.BatchJobID = std::string(batch_id);
  r.AgentID = std::string(agent_id);
  r.Success = !p.Rejected && !p.TimedOut && p.Error.empty() && p.ExitCode == 0;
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
  return std::max<int64_t>(timeout_seconds, 0) * kSecond + kBatchReplyMargin;
}

Result<state::BatchAgentResultRecord> NATSBatchExecutor::Execute(
    const Context& ctx, std::string_view batch_id, std::string_view agent_id,
    std::string_view command, const std::vector<std::string>& args, const CommandOptions& opts) {
  const Time started_at = Time::Now();
  std::shared_ptr<ResponseWaiter> waiter;
  std::function<void()> cancel_waiter;

  DispatchRequest req;
  req.AgentID = std::string(agent_id);
  req.Command = std::string(command);
  req.Args = args;
  req.Env = opts.Env;
  req.WorkingDir = opts.WorkingDir;
  req.User = opts.User;
  req.TimeoutSeconds = opts.TimeoutSeconds;
  req.Principal = "batch:" + std::string(batch_id);
  req.BeforePublish = [&](const std::string& id) {
    auto [w, cancel] = router_->Register(id, req.AgentID);
    waiter = std::move(w);
    cancel_waiter = std::move(cancel);
  };
  auto id = dispatcher_->Dispatch(ctx, req);
  if (!id) {
    if (cancel_waiter) cancel_waiter();
    return Unexpected(Errorf("controlplane: dispatch {}/{}: {}", batch_id, agent_id, id.error()));
  }

  auto [wait_ctx, release] = WithTimeout(ctx, ReplyWait(opts.TimeoutSeconds));
  auto got = waiter->Receive(wait_ctx);
  release();
  if (cancel_waiter) cancel_waiter();
  if (got) return responseToBatchResult(batch_id, agent_id, started_at, *got);

  state::BatchAgentResultRecord r;
  r.BatchJobID = std::string(batch_id);
  r.AgentID = std::string(agent_id);
  r.Success = false;
  r.ExitCode = 0;
  if (Is(got.error(), kErrChannelClosed)) {
    r.Error = "response router stopped";
  } else if (Is(got.error(), kErrDeadlineExceeded)) {
    r.Error = "response timeout";
  } else if (Is(got.error(), kErrCanceled)) {
    r.Error = "cancelled";
  } else {
    r.Error = "ctx cancelled";
  }
  r.StartedAt = started_at;
  r.CompletedAt = Time::Now();
  return r;
}

}  // namespace qmhub::controlplane
