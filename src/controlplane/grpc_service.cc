#include "controlplane/grpc_service.h"

#include <atomic>
#include <optional>
#include <utility>

#include "kit/channel.h"
#include "kit/text.h"
#include "quillmar/hub/v1/common.pb.h"
#include "quillmar/hub/v1/controlplane.pb.h"

namespace qmhub::controlplane {

namespace v1 = ::quillmar::hub::v1;
using grpcserver::Code;
using grpcserver::RpcError;
using grpcserver::RpcResult;
using grpcserver::RpcStatus;

namespace {

template <class SetFn>
void stamp(Time t, SetFn&& mutable_ts) {
  if (t.IsZero()) return;
  auto* ts = mutable_ts();
  ts->set_seconds(t.Unix());
  ts->set_nanos(t.Nanosecond());
}

v1::AgentStatus agentStatus(std::string_view s) {
  if (s == kAgentStatusPending) return v1::AGENT_STATUS_PENDING;
  if (s == kAgentStatusConnected) return v1::AGENT_STATUS_CONNECTED;
  if (s == kAgentStatusStale) return v1::AGENT_STATUS_STALE;
  if (s == kAgentStatusDisabled) return v1::AGENT_STATUS_DISABLED;
  return v1::AGENT_STATUS_UNSPECIFIED;
}

std::string agentStatusWord(v1::AgentStatus s) {
  switch (s) {
    case v1::AGENT_STATUS_PENDING: return std::string(kAgentStatusPending);
    case v1::AGENT_STATUS_CONNECTED: return std::string(kAgentStatusConnected);
    case v1::AGENT_STATUS_STALE: return std::string(kAgentStatusStale);
    case v1::AGENT_STATUS_DISABLED: return std::string(kAgentStatusDisabled);
    default: return "";
  }
}

v1::BatchJobStatus batchStatus(std::string_view s) {
  if (s == kBatchPending) return v1::BATCH_JOB_STATUS_PENDING;
  if (s == kBatchRunning) return v1::BATCH_JOB_STATUS_RUNNING;
  if (s == kBatchCompleted) return v1::BATCH_JOB_STATUS_COMPLETED;
  if (s == kBatchFailed) return v1::BATCH_JOB_STATUS_FAILED;
  if (s == kBatchPartial) return v1::BATCH_JOB_STATUS_PARTIAL;
  if (s == kBatchCancelled) return v1::BATCH_JOB_STATUS_CANCELLED;
  return v1::BATCH_JOB_STATUS_UNSPECIFIED;
}

void toAgent(const state::AgentRecord& r, v1::Agent* a) {
  a->set_id(r.ID);
  a->set_hostname(r.Hostname);
  a->set_os(r.OS);
  a->set_architecture(r.Architecture);
  if (r.IPAddresses) {
    for (const auto& ip : *r.IPAddresses) a->add_ip_addresses(ip);
  }
  a->set_platform_version(r.PlatformVersion);
  a->set_agent_version(r.AgentVersion);
  if (r.Labels) {
    for (const auto& [k, v] : *r.Labels) (*a->mutable_labels())[k] = v;
  }
  a->set_status(agentStatus(r.Status));
  stamp(r.RegisteredAt, [&] { return a->mutable_registered_at(); });
  stamp(r.LastHeartbeatAt, [&] { return a->mutable_last_heartbeat_at(); });
  a->set_cert_fingerprint(r.CertFingerprint);
  stamp(r.CertNotAfter, [&] { return a->mutable_cert_not_after(); });
  a->set_spiffe_id(r.SPIFFEID);
}

void toBatchJob(const state::BatchJobRecord& r, v1::BatchJob* b) {
  b->set_id(r.ID);
  b->set_command(r.Command);
  if (r.Args) {
    for (const auto& s : *r.Args) b->add_args(s);
  }
  b->set_status(batchStatus(r.Status));
  b->set_concurrency(static_cast<int32_t>(r.Concurrency));
  b->set_total_agents(static_cast<int32_t>(r.TotalAgents));
  b->set_completed_agents(static_cast<int32_t>(r.CompletedAgents));
  b->set_successful_agents(static_cast<int32_t>(r.SuccessfulAgents));
  b->set_failed_agents(static_cast<int32_t>(r.FailedAgents));
  stamp(r.CreatedAt, [&] { return b->mutable_created_at(); });
  stamp(r.StartedAt, [&] { return b->mutable_started_at(); });
  stamp(r.CompletedAt, [&] { return b->mutable_completed_at(); });
}

void toResult(const state::BatchAgentResultRecord& r, v1::BatchAgentResult* m) {
  m->set_batch_job_id(r.BatchJobID);
  m->set_agent_id(r.AgentID);
  m->set_success(r.Success);
  m->set_exit_code(static_cast<int32_t>(r.ExitCode));
  m->set_error(r.Error);
  m->set_stdout(r.Stdout);
  m->set_stderr(r.Stderr);
  m->set_stdout_truncated(r.StdoutTruncated);
  m->set_stderr_truncated(r.StderrTruncated);
  stamp(r.StartedAt, [&] { return m->mutable_started_at(); });
  stamp(r.CompletedAt, [&] { return m->mutable_completed_at(); });
}

std::string batchStatusWord(v1::BatchJobStatus s) {
  switch (s) {
    case v1::BATCH_JOB_STATUS_PENDING: return std::string(kBatchPending);
    case v1::BATCH_JOB_STATUS_RUNNING: return std::string(kBatchRunning);
    case v1::BATCH_JOB_STATUS_COMPLETED: return std::string(kBatchCompleted);
    case v1::BATCH_JOB_STATUS_FAILED: return std::string(kBatchFailed);
    case v1::BATCH_JOB_STATUS_PARTIAL: return std::string(kBatchPartial);
    case v1::BATCH_JOB_STATUS_CANCELLED: return std::string(kBatchCancelled);
    default: return "";
  }
}

Time fromTimestamp(const google::protobuf::Timestamp& ts) {
  return Time::FromUnix(ts.seconds(), ts.nanos());
}

RpcStatus fromCtx(const Context& ctx) {
  auto err = ctx.Err();
  if (Is(err, kErrDeadlineExceeded)) return RpcStatus(Code::kDeadlineExceeded, err.message());
  return RpcStatus(Code::kCanceled, err.message());
}

// One per-agent occurrence of a running batch.
struct BatchEvent {
  enum Kind { kStart, kSuccess, kFailure } kind = kStart;
  std::string agent_id;
  state::BatchAgentResultRecord result;
  Error err;
  Time at;
};

// Reports each agent's start and outcome to the call, never waiting on it.
class StreamingDecorator final : public BatchExecutor {
 public:
  StreamingDecorator(std::shared_ptr<BatchExecutor> inner, std::shared_ptr<Channel<BatchEvent>> q,
                     Context call)
      : inner_(std::move(inner)), q_(std::move(q)), call_(std::move(call)) {}

  Result<state::BatchAgentResultRecord> Execute(const Context& ctx, std::string_view batch_id,
                                                std::string_view agent_id, std::string_view command,
                                                const std::vector<std::string>& args) override {
    emit({BatchEvent::kStart, std::string(agent_id), {}, {}, Time::Now()});
    auto r = inner_->Execute(ctx, batch_id, agent_id, command, args);
    if (!r) {
      emit({BatchEvent::kFailure, std::string(agent_id), {}, r.error(), Time::Now()});
    } else {
      emit({r->Success ? BatchEvent::kSuccess : BatchEvent::kFailure, std::string(agent_id), *r,
            {}, Time::Now()});
    }
    return r;
  }

 private:
  void emit(BatchEvent ev) {
    if (call_.Done()) return;
    q_->TrySend(std::move(ev));
  }
  std::shared_ptr<BatchExecutor> inner_;
  std::shared_ptr<Channel<BatchEvent>> q_;
  Context call_;
};

constexpr const char* kNoExecutor = "control plane: BatchExecutor not wired (task 9d / 12)";

}  // namespace

struct GRPCServer::Impl {
  std::shared_ptr<BatchDispatcher> dispatcher;
  std::shared_ptr<state::AgentStore> store;
  std::shared_ptr<AgentController> controller;
  logging::Logger log;
  std::atomic<std::shared_ptr<BatchExecutor>> executor;

  RpcResult<v1::ListAgentsResponse> ListAgents(const Context& ctx,
                                               const v1::ListAgentsRequest& req) {
    state::AgentFilter f;
    f.Status = agentStatusWord(req.status());
    auto list = store->ListAgents(ctx, f);
    if (!list) return RpcError(Code::kInternal, "list agents: " + list.error().message());
    v1::ListAgentsResponse resp;
    for (const auto& a : *list) toAgent(a, resp.add_agents());
    resp.set_total_count(static_cast<int32_t>(list->size()));
    return resp;
  }

  RpcResult<v1::GetAgentResponse> GetAgent(const Context& ctx, const v1::GetAgentRequest& req) {
    if (req.agent_id().empty()) return RpcError(Code::kInvalidArgument, "agent_id is required");
    auto a = store->GetAgent(ctx, req.agent_id());
    if (!a) {
      if (Is(a.error(), state::kErrNotFound)) {
        return RpcError(Code::kNotFound, fmt::format("agent {} not found", Quote(req.agent_id())));
      }
      return RpcError(Code::kInternal, "get agent: " + a.error().message());
    }
    v1::GetAgentResponse resp;
    toAgent(*a, resp.mutable_agent());
    return resp;
  }

  template <class Resp>
  RpcResult<Resp> setQuarantine(const Context& ctx, const std::string& agent_id, bool disable,
                                const std::string& reason) {
    if (!controller) {
      return RpcError(Code::kUnimplemented, "agent quarantine is not enabled on this server");
    }
    if (agent_id.empty()) return RpcError(Code::kInvalidArgument, "agent_id is required");
    auto st = disable ? controller->Disable(ctx, agent_id) : controller->Enable(ctx, agent_id);
    if (!st) {
      if (Is(st.error(), kErrAgentNotRegistered)) {
        return RpcError(Code::kNotFound, fmt::format("agent {} not found", Quote(agent_id)));
      }
      return RpcError(Code::kInternal, std::string(disable ? "quarantine agent: "
                                                           : "unquarantine agent: ") +
                                           st.error().message());
    }
    Resp resp;
    resp.set_agent_id(agent_id);
    if (disable) {
      log.Info("agent quarantined", logging::Str("agent_id", agent_id),
               logging::Str("reason", reason));
      resp.set_status(v1::AGENT_STATUS_DISABLED);
    } else {
      log.Info("agent unquarantined", logging::Str("agent_id", agent_id));
      resp.set_status(v1::AGENT_STATUS_CONNECTED);
    }
    return resp;
  }

  RpcStatus ExecuteCommand(const Context& ctx, const v1::ExecuteCommandRequest& req,
                           grpcserver::ServerStream<v1::ExecuteCommandResponse>& out) {
    if (req.agent_id().empty()) return RpcStatus(Code::kInvalidArgument, "agent_id is required");
    if (req.command().empty()) return RpcStatus(Code::kInvalidArgument, "command is required");
    auto inner = executor.load();
    if (!inner) return RpcStatus(Code::kUnavailable, kNoExecutor);

    auto events = std::make_shared<Channel<BatchEvent>>(8);
    auto progress = std::make_shared<BatchProgressQueue>(8);
    auto deco = std::make_shared<StreamingDecorator>(inner, events, ctx);
    BatchRequest br;
    br.Command = req.command();
    br.Args.assign(req.args().begin(), req.args().end());
    br.Concurrency = 1;
    auto id = dispatcher->ExecuteBatch(ctx, br, {req.agent_id()}, deco, progress);
    if (!id) return RpcStatus(Code::kInternal, "execute batch-of-one: " + id.error().message());

    v1::ExecuteCommandResponse first;
    first.set_command_id(*id);
    if (auto st = out.Send(first); !st) return RpcStatus(Code::kUnavailable, st.error().message());

    // Wait for the agent's outcome. The batch may also end without one (its
    // start failed): then the progress queue ends and so does the call.
    std::optional<BatchEvent> outcome;
    bool batch_over = false;
    while (!outcome) {
      if (ctx.Done()) return fromCtx(ctx);
      if (auto ev = events->TryReceive()) {
        if (ev->kind != BatchEvent::kStart) outcome = std::move(*ev);
        continue;
      }
      if (batch_over) break;
      if (!progress->TryReceive() && progress->Closed()) {
        batch_over = true;  // one more look at the event queue, then give up
        continue;
      }
      ctx.WaitFor(5 * kMillisecond);
    }
    if (!outcome) {
      return RpcStatus(Code::kInternal,
                       fmt::format("batch {} ended without an outcome for agent {}", Quote(*id),
                                   Quote(req.agent_id())));
    }
    v1::ExecuteCommandResponse done;
    auto* c = done.mutable_completion();
    bool ok = outcome->kind == BatchEvent::kSuccess;
    c->set_status(ok ? v1::COMMAND_STATUS_COMPLETED : v1::COMMAND_STATUS_FAILED);
    c->set_exit_code(static_cast<int32_t>(outcome->result.ExitCode));
    Time at = outcome->result.CompletedAt.IsZero() ? outcome->at : outcome->result.CompletedAt;
    stamp(at, [&] { return c->mutable_completed_at(); });
    if (!ok) c->set_error(outcome->err.empty() ? outcome->result.Error : outcome->err.message());
    if (auto st = out.Send(done); !st) return RpcStatus(Code::kUnavailable, st.error().message());

    for (;;) {
      auto snap = progress->Receive(ctx);
      if (!snap) break;
      if (snap->Phase == kPhaseComplete) break;
    }
    return RpcStatus();
  }

  RpcResult<v1::GetBatchJobResponse> GetBatchJob(const Context& ctx,
                                                 const v1::GetBatchJobRequest& req) {
    if (req.batch_job_id().empty()) {
      return RpcError(Code::kInvalidArgument, "batch_job_id is required");
    }
    auto job = dispatcher->GetBatch(ctx, req.batch_job_id());
    if (!job) {
      if (Is(job.error(), kErrBatchNotFound)) {
        return RpcError(Code::kNotFound,
                        fmt::format("batch {} not found", Quote(req.batch_job_id())));
      }
      return RpcError(Code::kInternal, "get batch: " + job.error().message());
    }
    v1::GetBatchJobResponse resp;
    toBatchJob(*job, resp.mutable_batch());
    return resp;
  }

  RpcResult<v1::ListBatchJobsResponse> ListBatchJobs(const Context& ctx,
                                                     const v1::ListBatchJobsRequest& req) {
    state::BatchJobFilter f;
    f.Status = batchStatusWord(req.status());
    if (req.has_since()) f.Since = fromTimestamp(req.since());
    if (req.has_until()) f.Until = fromTimestamp(req.until());
    f.Limit = req.limit();
    f.Offset = req.offset();
    auto list = dispatcher->ListBatches(ctx, f);
    if (!list) return RpcError(Code::kInternal, "list batches: " + list.error().message());
    v1::ListBatchJobsResponse resp;
    for (const auto& j : *list) toBatchJob(j, resp.add_batches());
    return resp;
  }

  RpcResult<v1::ListBatchAgentResultsResponse> ListBatchAgentResults(
      const Context& ctx, const v1::ListBatchAgentResultsRequest& req) {
    if (req.batch_job_id().empty()) {
      return RpcError(Code::kInvalidArgument, "batch_job_id is required");
    }
    auto list = dispatcher->ListAgentResults(ctx, req.batch_job_id());
    if (!list) return RpcError(Code::kInternal, "list agent results: " + list.error().message());
    v1::ListBatchAgentResultsResponse resp;
    for (const auto& r : *list) toResult(r, resp.add_results());
    return resp;
  }

  RpcResult<v1::GetBatchAgentResultResponse> GetBatchAgentResult(
      const Context& ctx, const v1::GetBatchAgentResultRequest& req) {
    if (req.batch_job_id().empty() || req.agent_id().empty()) {
      return RpcError(Code::kInvalidArgument, "batch_job_id and agent_id are required");
    }
    auto r = dispatcher->GetAgentResult(ctx, req.batch_job_id(), req.agent_id());
    if (!r) {
      if (Is(r.error(), kErrBatchNotFound)) {
        return RpcError(Code::kNotFound, fmt::format("result for ({}, {}) not found",
                                                     Quote(req.batch_job_id()),
                                                     Quote(req.agent_id())));
      }
      return RpcError(Code::kInternal, "get agent result: " + r.error().message());
    }
    v1::GetBatchAgentResultResponse resp;
    toResult(*r, resp.mutable_result());
    return resp;
  }

  RpcResult<v1::CancelBatchJobResponse> CancelBatchJob(const Context& ctx,
                                                       const v1::CancelBatchJobRequest& req) {
    if (req.batch_job_id().empty()) {
      return RpcError(Code::kInvalidArgument, "batch_job_id is required");
    }
    auto st = dispatcher->Cancel(ctx, req.batch_job_id());
    if (!st) {
      if (Is(st.error(), kErrBatchNotFound)) {
        return RpcError(Code::kNotFound,
                        fmt::format("batch {} not found", Quote(req.batch_job_id())));
      }
      if (Is(st.error(), kErrBatchAlreadyFinalized)) {
        return RpcError(Code::kFailedPrecondition,
                        fmt::format("batch {} already finalized", Quote(req.batch_job_id())));
      }
      return RpcError(Code::kInternal, "cancel batch: " + st.error().message());
    }
    return v1::CancelBatchJobResponse();
  }
};

GRPCServer::GRPCServer(std::shared_ptr<BatchDispatcher> dispatcher,
                       std::shared_ptr<state::AgentStore> store,
                       std::shared_ptr<AgentController> controller, logging::Logger log)
    : impl_(std::make_shared<Impl>()) {
  impl_->dispatcher = std::move(dispatcher);
  impl_->store = std::move(store);
  impl_->controller = std::move(controller);
  impl_->log = std::move(log);
}

void GRPCServer::SetExecutor(std::shared_ptr<BatchExecutor> executor) {
  impl_->executor.store(std::move(executor));
}

grpcserver::ServiceTable GRPCServer::Table() {
  grpcserver::ServiceTable t{std::string(grpcserver::kControlPlaneService)};
  auto im = impl_;
  t.Unary<v1::ListAgentsRequest, v1::ListAgentsResponse>(
      "ListAgents", [im](const Context& c, const v1::ListAgentsRequest& r) {
        return im->ListAgents(c, r);
      });
  t.Unary<v1::GetAgentRequest, v1::GetAgentResponse>(
      "GetAgent",
      [im](const Context& c, const v1::GetAgentRequest& r) { return im->GetAgent(c, r); });
  t.Unary<v1::QuarantineAgentRequest, v1::QuarantineAgentResponse>(
      "QuarantineAgent", [im](const Context& c, const v1::QuarantineAgentRequest& r) {
        return im->setQuarantine<v1::QuarantineAgentResponse>(c, r.agent_id(), true, r.reason());
      });
  t.Unary<v1::UnquarantineAgentRequest, v1::UnquarantineAgentResponse>(
      "UnquarantineAgent", [im](const Context& c, const v1::UnquarantineAgentRequest& r) {
        return im->setQuarantine<v1::UnquarantineAgentResponse>(c, r.agent_id(), false, "");
      });
  t.ServerStreaming<v1::ExecuteCommandRequest, v1::ExecuteCommandResponse>(
      "ExecuteCommand",
      [im](const Context& c, const v1::ExecuteCommandRequest& r,
           grpcserver::ServerStream<v1::ExecuteCommandResponse>& out) {
        return im->ExecuteCommand(c, r, out);
      });
  t.Unary<v1::GetBatchJobRequest, v1::GetBatchJobResponse>(
      "GetBatchJob",
      [im](const Context& c, const v1::GetBatchJobRequest& r) { return im->GetBatchJob(c, r); });
  t.Unary<v1::CancelBatchJobRequest, v1::CancelBatchJobResponse>(
      "CancelBatchJob", [im](const Context& c, const v1::CancelBatchJobRequest& r) {
        return im->CancelBatchJob(c, r);
      });
  t.Unary<v1::ListBatchJobsRequest, v1::ListBatchJobsResponse>(
      "ListBatchJobs", [im](const Context& c, const v1::ListBatchJobsRequest& r) {
        return im->ListBatchJobs(c, r);
      });
  t.Unary<v1::ListBatchAgentResultsRequest, v1::ListBatchAgentResultsResponse>(
      "ListBatchAgentResults", [im](const Context& c, const v1::ListBatchAgentResultsRequest& r) {
        return im->ListBatchAgentResults(c, r);
      });
  t.Unary<v1::GetBatchAgentResultRequest, v1::GetBatchAgentResultResponse>(
      "GetBatchAgentResult", [im](const Context& c, const v1::GetBatchAgentResultRequest& r) {
        return im->GetBatchAgentResult(c, r);
      });
  return t;
}

Result<std::shared_ptr<GRPCServer>> NewGRPCServer(std::shared_ptr<BatchDispatcher> dispatcher,
                                                  std::shared_ptr<state::AgentStore> store,
                                                  std::shared_ptr<AgentController> controller,
                                                  logging::Logger log) {
  if (!dispatcher) return Unexpected(Error("controlplane: GRPCServer requires a BatchDispatcher"));
  if (!store) return Unexpected(Error("controlplane: GRPCServer requires an AgentStore"));
  return std::make_shared<GRPCServer>(std::move(dispatcher), std::move(store),
                                      std::move(controller), std::move(log));
}

}  // namespace qmhub::controlplane
