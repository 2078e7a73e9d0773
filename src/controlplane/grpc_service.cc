#include "controlplane/grpc_service.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "api/timestamp.h"
#include "controlplane/reply_commit.h"
#include "controlplane/worker_pool.h"
#include "dbutil/db.h"
#include "kit/json_value.h"
#include "kit/text.h"
#include "nats/limits.h"
#include "quillmar/hub/v1/common.pb.h"
#include "quillmar/hub/v1/controlplane.pb.h"

namespace qmhub::controlplane {

namespace v1 = ::quillmar::hub::v1;
using grpcserver::Code;
using grpcserver::RpcError;
using grpcserver::RpcResult;
using grpcserver::RpcStatus;

namespace {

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
  api::SetTimestampUnlessZero(r.RegisteredAt, [&] { return a->mutable_registered_at(); });
  api::SetTimestampUnlessZero(r.LastHeartbeatAt, [&] { return a->mutable_last_heartbeat_at(); });
  a->set_cert_fingerprint(r.CertFingerprint);
  api::SetTimestampUnlessZero(r.CertNotAfter, [&] { return a->mutable_cert_not_after(); });
  a->set_spiffe_id(r.SPIFFEID);
}

// The target map as stored (each member one JSON value): members of the
// expected shapes are read, others skipped.
void toTarget(const state::JSONObject& m, v1::Target* t) {
  auto member = [&](const char* name) -> std::optional<nlohmann::ordered_json> {
    auto it = m.find(name);
    if (it == m.end()) return std::nullopt;
    auto v = ParseJSON(it->second);
    if (!v) return std::nullopt;
    return std::move(*v);
  };
  if (auto ids = member("agent_ids"); ids && ids->is_array()) {
    bool texts = true;
    for (const auto& e : *ids) texts = texts && e.is_string();
    if (texts) {
      for (const auto& e : *ids) t->add_agent_ids(e.get<std::string>());
    }
  }
  if (auto labels = member("labels"); labels && labels->is_object()) {
    bool texts = true;
    for (const auto& [k, v] : labels->items()) texts = texts && v.is_string();
    if (texts) {
      for (const auto& [k, v] : labels->items()) (*t->mutable_labels())[k] = v.get<std::string>();
    }
  }
  if (auto pat = member("hostname_pattern"); pat && pat->is_string()) {
    t->set_hostname_pattern(pat->get<std::string>());
  }
}

void toBatchJob(const state::BatchJobRecord& r, v1::BatchJob* b) {
  b->set_id(r.ID);
  if (r.Target) toTarget(*r.Target, b->mutable_target());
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
  api::SetTimestampUnlessZero(r.CreatedAt, [&] { return b->mutable_created_at(); });
  api::SetTimestampUnlessZero(r.StartedAt, [&] { return b->mutable_started_at(); });
  api::SetTimestampUnlessZero(r.CompletedAt, [&] { return b->mutable_completed_at(); });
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
  api::SetTimestampUnlessZero(r.StartedAt, [&] { return m->mutable_started_at(); });
  api::SetTimestampUnlessZero(r.CompletedAt, [&] { return m->mutable_completed_at(); });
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

// What one command call hears from its batch: the per-agent events and the
// batch's end with its final snapshot (absent when that snapshot was lost).
// Until the call takes them (Deliver) they wait here, events past the
// capacity dropped; from then on each goes straight to the call, on the
// thread that has it, in order.
class CallInbox {
 public:
  using Event = std::function<void(const BatchEvent&)>;
  using Ended = std::function<void(std::optional<BatchProgressEvent> final_snapshot)>;

  explicit CallInbox(size_t capacity) : capacity_(capacity) {}

  // Whoever offers holds the inbox.
  void Offer(BatchEvent ev) {
    std::lock_guard lk(mu_);
    if (event_) {
      event_(ev);
      return;
    }
    if (events_.size() >= capacity_) return;
    events_.push_back(std::move(ev));
  }

  void End(std::optional<BatchProgressEvent> final_snapshot) {
    Ended ended;
    {
      std::lock_guard lk(mu_);
      if (ended_) return;
      ended_ = true;
      if (!ended_fn_) {
        final_ = std::move(final_snapshot);
        return;
      }
      ended = std::move(ended_fn_);
      ended_fn_ = nullptr;
    }
    ended(std::move(final_snapshot));
  }

  // From now on each event goes to event and the end to ended (once, after
  // every event), the ones that came before first (the end here, when the
  // batch has ended already).
  void Deliver(Event event, Ended ended) {
    std::optional<BatchProgressEvent> final_snapshot;
    {
      std::lock_guard lk(mu_);
      for (const auto& ev : events_) event(ev);
      events_.clear();
      event_ = std::move(event);
      if (!ended_) {
        ended_fn_ = std::move(ended);
        return;
      }
      final_snapshot = std::move(final_);
    }
    ended(std::move(final_snapshot));
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::deque<BatchEvent> events_;
  bool ended_ = false;
  std::optional<BatchProgressEvent> final_;
  Event event_;
  Ended ended_fn_;
};

// The batch's snapshots as the call hears them: the "complete" snapshot is
// kept, the others (which no call sends on) are dropped, and the batch's
// final snapshot ends the inbox. Runs on the batch's own threads.
BatchProgressSink inboxSink(std::shared_ptr<CallInbox> inbox) {
  return [inbox = std::move(inbox)](BatchProgressEvent ev, bool last) {
    if (!last) return;
    if (ev.Phase == kPhaseComplete) {
      inbox->End(std::move(ev));
    } else {
      inbox->End(std::nullopt);
    }
  };
}

// Holds one of the process's command-call places.
class CallSlot {
 public:
  CallSlot(std::atomic<int>& in_use, int limit) : in_use_(in_use) {
    held_ = in_use_.fetch_add(1) < limit;
    if (!held_) in_use_.fetch_sub(1);
  }
  ~CallSlot() {
    if (held_) in_use_.fetch_sub(1);
  }
  CallSlot(const CallSlot&) = delete;
  CallSlot& operator=(const CallSlot&) = delete;
  bool held() const { return held_; }

 private:
  std::atomic<int>& in_use_;
  bool held_;
};

// A command call's place, held until the call ends, however it ends: its
// Context ends with it.
class CallPlace {
 public:
  explicit CallPlace(std::unique_ptr<CallSlot> slot) : slot_(std::move(slot)) {}
  void ReleaseWith(const Context& ctx) {
    Context::Registration reg = ctx.OnDone([this] {
      std::unique_ptr<CallSlot> slot;
      std::lock_guard lk(mu_);
      slot = std::move(slot_);
    });
    std::lock_guard lk(mu_);
    reg_ = std::move(reg);
  }

 private:
  std::mutex mu_;
  std::unique_ptr<CallSlot> slot_;
  Context::Registration reg_;  // last, so that it goes first
};

// Reports each agent's start and outcome to the call, never waiting on it;
// nothing is offered once the call has ended.
class StreamingDecorator final : public BatchExecutor,
                                 public std::enable_shared_from_this<StreamingDecorator> {
 public:
  StreamingDecorator(std::shared_ptr<BatchExecutor> inner, std::shared_ptr<CallInbox> inbox,
                     Context call)
      : inner_(std::move(inner)), inbox_(std::move(inbox)), call_(std::move(call)) {}

  Result<state::BatchAgentResultRecord> Execute(const Context& ctx, std::string_view batch_id,
                                                std::string_view agent_id, std::string_view command,
                                                const std::vector<std::string>& args,
                                                const CommandOptions& opts) override {
    emit({BatchEvent::kStart, std::string(agent_id), {}, {}, Time::Now()});
    auto r = inner_->Execute(ctx, batch_id, agent_id, command, args, opts);
    if (!r) {
      emit({BatchEvent::kFailure, std::string(agent_id), {}, r.error(), Time::Now()});
    } else {
      emit({r->Success ? BatchEvent::kSuccess : BatchEvent::kFailure, std::string(agent_id), *r,
            {}, Time::Now()});
    }
    return r;
  }

  bool StoresWithItsCommand() const override { return inner_->StoresWithItsCommand(); }

  void ExecuteAsync(const Context& ctx, std::string_view batch_id, std::string_view agent_id,
                    std::string_view command, const std::vector<std::string>& args,
                    const CommandOptions& opts, Done done) override {
    emit({BatchEvent::kStart, std::string(agent_id), {}, {}, Time::Now()});
    inner_->ExecuteAsync(
        ctx, batch_id, agent_id, command, args, opts,
        [this, self = shared_from_this(), agent = std::string(agent_id),
         done = std::move(done)](Result<state::BatchAgentResultRecord> r) {
          BatchEvent ev;
          if (!r) {
            ev = {BatchEvent::kFailure, agent, {}, r.error(), Time::Now()};
          } else {
            ev = {r->Success ? BatchEvent::kSuccess : BatchEvent::kFailure, agent, *r, {},
                  Time::Now()};
          }
          // Inside an answer's commit the call hears the outcome once it is
          // stored; it is queued first, before what the batch does next.
          if (auto* rc = ReplyCommit::Current()) {
            rc->After([self, ev = std::move(ev)](const Status&) mutable {
              self->emit(std::move(ev));
            });
          } else {
            emit(std::move(ev));
          }
          done(std::move(r));
        });
  }

 private:
  void emit(BatchEvent ev) {
    if (call_.Done()) return;
    inbox_->Offer(std::move(ev));
  }
  std::shared_ptr<BatchExecutor> inner_;
  std::shared_ptr<CallInbox> inbox_;
  Context call_;
};

// The failure text of a failed agent: the executor's error, else the
// result's own.
std::string failureText(const BatchEvent& ev) {
  return ev.err.empty() ? ev.result.Error : ev.err.message();
}

void toLifecycle(const BatchEvent& ev, v1::BatchAgentLifecycle* m) {
  m->set_agent_id(ev.agent_id);
  api::SetTimestampUnlessZero(ev.at, [&] { return m->mutable_at(); });
  switch (ev.kind) {
    case BatchEvent::kStart:
      m->set_kind(v1::BATCH_AGENT_LIFECYCLE_KIND_AGENT_START);
      break;
    case BatchEvent::kSuccess:
      m->set_kind(v1::BATCH_AGENT_LIFECYCLE_KIND_AGENT_COMPLETE);
      break;
    case BatchEvent::kFailure:
      m->set_kind(v1::BATCH_AGENT_LIFECYCLE_KIND_AGENT_FAILED);
      m->set_error(failureText(ev));
      break;
  }
}

// A send failed: the call has ended (or the transport gave up on it).
RpcStatus sendFailed(const Context& ctx, const Error& err) {
  if (ctx.Done()) return fromCtx(ctx);
  return RpcStatus(Code::kUnavailable, err.message());
}

// A batch stream's last message.
v1::BatchExecuteCommandResponse terminalMessage(std::string_view status_word) {
  v1::BatchExecuteCommandResponse m;
  auto* t = m.mutable_terminal();
  t->set_status(batchStatus(status_word));
  api::SetTimestampUnlessZero(Time::Now(), [&] { return t->mutable_at(); });
  return m;
}

// How many lifecycle messages of a batch's stream may wait to be written;
// the batch's own inbox holds as many.
constexpr size_t kQueuedEvents = 100;

constexpr const char* kNoExecutor = "control plane: BatchExecutor not wired (task 9d / 12)";
constexpr const char* kNegativeTimeout = "timeout_seconds must not be negative";

// How a command request asks its command to run on each agent.
template <class Req>
CommandOptions commandOptions(const Req& req) {
  CommandOptions o;
  o.Env.insert(req.env().begin(), req.env().end());
  o.WorkingDir = req.working_dir();
  o.User = req.user();
  o.TimeoutSeconds = req.timeout_seconds();
  return o;
}

// How long an ExecuteCommand's first message (the command id) may wait for
// the agent's answer, to go out with its completion: well beyond a quick
// answer's round trip under load, and too short for a person to notice.
constexpr auto kIDWithAnswer = std::chrono::milliseconds(50);

// An ExecuteCommand call from its command's start to its end, with no
// thread of its own: its batch's threads hand it the agent's outcome and
// the batch's end, and whichever has the last of what it needs ends it.
//
// Its first message, the command id, goes out once the job and its command
// are durable. Their flush is due a little late, and the flush of an answer
// that comes before it covers them: the id waits for the answer up to
// kIDWithAnswer and then goes out just before the completion. A slower
// command's id goes out after that time, from the `late` pool (the wait for
// the flush may block), and its write overlaps the wait for the agent; on a
// store whose commits are durable at once it goes out at once. The
// call ends with the batch's end (its result stored, the job finalised), or
// sooner when its caller leaves.
class CommandCall : public std::enable_shared_from_this<CommandCall> {
 public:
  using End = grpcserver::StreamEnd<v1::ExecuteCommandResponse>;

  CommandCall(End end, std::string id, std::string agent_id, std::function<Status()> durable,
              std::unique_ptr<CallSlot> slot, WorkerPool& late)
      : end_(std::move(end)),
        id_(std::move(id)),
        agent_id_(std::move(agent_id)),
        durable_(std::move(durable)),
        late_(late),
        place_(std::move(slot)) {}

  // Takes the batch's events from inbox from now on (the ones it holds
  // first); ctx is the call's.
  void Start(const Context& ctx, CallInbox& inbox) {
    ctx_ = ctx;
    place_.ReleaseWith(ctx_);
    std::weak_ptr<CommandCall> weak = weak_from_this();
    // The call's Context ends when the call does, however it ends.
    Context::Registration ended = ctx_.OnDone([weak] {
      if (auto self = weak.lock()) self->callEnded();
    });
    Context::Registration due;
    if (durable_) {
      auto [timer, stop] = WithTimeout(ctx_, kIDWithAnswer);
      // Also run when the call ends first, which the state tells.
      due = timer.OnDone([weak] {
        auto self = weak.lock();
        if (!self) return;
        {
          std::lock_guard lk(self->mu_);
          if (self->ended_ || self->id_state_ != IDState::kDue) return;
        }
        self->late_.Post([self] { self->sendIDAlone(); });
      });
      std::lock_guard lk(mu_);
      stop_timer_ = std::move(stop);
    }
    {
      std::lock_guard lk(mu_);
      on_call_end_ = std::move(ended);
      on_id_due_ = std::move(due);
    }
    // Durable already (a store that flushes each commit): the id goes out
    // at once.
    if (!durable_) sendIDAlone();
    auto self = shared_from_this();
    inbox.Deliver(
        [self](const BatchEvent& ev) {
          if (ev.kind == BatchEvent::kStart) return;
          std::lock_guard lk(self->mu_);
          if (!self->outcome_) self->outcome_ = ev;
        },
        [self](std::optional<BatchProgressEvent> final_snapshot) {
          self->batchEnded(final_snapshot ? final_snapshot->Status : "");
        });
  }

 private:
  enum class IDState { kDue, kSending, kSent };

  // The call's last message (or its failure), once the batch has ended.
  struct Last {
    std::optional<v1::ExecuteCommandResponse> done;
    RpcStatus failed;
  };

  Last lastFor(const std::string& batch_status) const {
    Last last;
    if (!outcome_) {
      last.failed = RpcStatus(
          Code::kInternal, fmt::format("batch {} ended without an outcome for agent {} (status {})",
                                       QuoteInput(id_), QuoteInput(agent_id_),
                                       QuoteInput(batch_status)));
      return last;
    }
    auto& done = last.done.emplace();
    auto* c = done.mutable_completion();
    bool ok = outcome_->kind == BatchEvent::kSuccess;
    c->set_status(ok ? v1::COMMAND_STATUS_COMPLETED : v1::COMMAND_STATUS_FAILED);
    c->set_exit_code(static_cast<int32_t>(outcome_->result.ExitCode));
    Time at = outcome_->result.CompletedAt.IsZero() ? outcome_->at : outcome_->result.CompletedAt;
    api::SetTimestampUnlessZero(at, [&] { return c->mutable_completed_at(); });
    if (!ok) c->set_error(failureText(*outcome_));
    return last;
  }

  void batchEnded(const std::string& batch_status) {
    Last last;
    bool send_id = false;
    {
      std::lock_guard lk(mu_);
      if (ended_) return;
      last = lastFor(batch_status);
      switch (id_state_) {
        case IDState::kSending:
          // The late id is on its way: its sender ends the call after it.
          pending_ = std::move(last);
          return;
        case IDState::kDue:
          id_state_ = IDState::kSending;
          send_id = true;
          break;
        case IDState::kSent:
          break;
      }
    }
    if (send_id) {
      RpcStatus st = sendID();
      {
        std::lock_guard lk(mu_);
        id_state_ = IDState::kSent;
      }
      if (!st.ok()) {
        finish(Last{std::nullopt, st});
        return;
      }
    }
    finish(std::move(last));
  }

  // The id, once its job and command are durable; an error ends the call.
  RpcStatus sendID() {
    if (durable_) {
      if (auto st = durable_(); !st) {
        return RpcStatus(Code::kInternal,
                         fmt::format("execute batch-of-one: {}", st.error().message()));
      }
    }
    v1::ExecuteCommandResponse first;
    first.set_command_id(id_);
    if (auto st = end_.SendQueued(first, kQueuedEvents); !st) return sendFailed(ctx_, st.error());
    return RpcStatus();
  }

  // The id on its own, ahead of the outcome.
  void sendIDAlone() {
    {
      std::lock_guard lk(mu_);
      if (ended_ || id_state_ != IDState::kDue) return;
      id_state_ = IDState::kSending;
    }
    RpcStatus st = sendID();
    std::optional<Last> then;
    {
      std::lock_guard lk(mu_);
      id_state_ = IDState::kSent;
      then = std::exchange(pending_, std::nullopt);
    }
    if (!st.ok()) {
      finish(Last{std::nullopt, st});
    } else if (then) {
      finish(std::move(*then));
    }
  }

  // Ends the call (once).
  void finish(Last last) {
    callEnded();
    if (last.done) {
      end_.Finish(*last.done);
    } else {
      end_.Finish(last.failed);
    }
  }

  // Nothing more is sent: the id's timer goes.
  void callEnded() {
    CancelFunc stop;
    {
      std::lock_guard lk(mu_);
      ended_ = true;
      stop = std::exchange(stop_timer_, nullptr);
    }
    if (stop) stop();
  }

  End end_;
  const std::string id_;
  const std::string agent_id_;
  const std::function<Status()> durable_;
  WorkerPool& late_;
  Context ctx_;
  CallPlace place_;

  std::mutex mu_;
  std::optional<BatchEvent> outcome_;
  IDState id_state_ = IDState::kDue;
  std::optional<Last> pending_;  // the end, waiting for the late id
  bool ended_ = false;
  CancelFunc stop_timer_;
  // Last, so that they go first.
  Context::Registration on_call_end_;
  Context::Registration on_id_due_;
};

}  // namespace

struct GRPCServer::Impl {
  std::shared_ptr<BatchDispatcher> dispatcher;
  std::shared_ptr<state::AgentStore> store;
  std::shared_ptr<AgentController> controller;
  logging::Logger log;
  std::atomic<std::shared_ptr<BatchExecutor>> executor;
  std::atomic<std::shared_ptr<AgentCertVerifier>> verifier;
  // Command calls (ExecuteCommand, BatchExecuteCommand) in progress; past
  // the limit they are refused. None holds a request thread while it waits
  // for its agents.
  std::atomic<int> command_calls{0};
  std::atomic<int> max_command_calls{kDefaultMaxCommandCalls};
  // Sends the ids of commands slower than kIDWithAnswer.
  std::unique_ptr<WorkerPool> late_ids = std::make_unique<WorkerPool>(2);

  RpcStatus busy() const {
    return RpcStatus(Code::kResourceExhausted,
                     fmt::format("{}: {} command calls in progress", kErrServerBusy,
                                 max_command_calls.load()));
  }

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

  // The stored agent of a request's agent_id, which is required.
  RpcResult<state::AgentRecord> lookupAgent(const Context& ctx, const std::string& agent_id) {
    if (agent_id.empty()) return RpcError(Code::kInvalidArgument, "agent_id is required");
    auto a = store->GetAgent(ctx, agent_id);
    if (!a) {
      if (Is(a.error(), state::kErrNotFound)) {
        return RpcError(Code::kNotFound, fmt::format("agent {} not found", QuoteInput(agent_id)));
      }
      return RpcError(Code::kInternal, "get agent: " + a.error().message());
    }
    return std::move(*a);
  }

  RpcResult<v1::GetAgentResponse> GetAgent(const Context& ctx, const v1::GetAgentRequest& req) {
    auto a = lookupAgent(ctx, req.agent_id());
    if (!a) return std::unexpected(std::move(a.error()));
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
        return RpcError(Code::kNotFound, fmt::format("agent {} not found", QuoteInput(agent_id)));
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

  RpcResult<v1::VerifyAgentResponse> VerifyAgent(const Context& ctx,
                                                 const v1::VerifyAgentRequest& req) {
    auto v = verifier.load();
    if (!v) {
      return RpcError(Code::kUnimplemented, "agent cert verification is not enabled on this server");
    }
    auto a = lookupAgent(ctx, req.agent_id());
    if (!a) return std::unexpected(std::move(a.error()));
    v1::VerifyAgentResponse resp;
    resp.set_agent_id(a->ID);
    if (a->CertChainPEM.empty()) return resp;
    resp.set_has_cert(true);
    auto check = v->VerifyAgentCert(ctx, a->CertChainPEM, Time::Now());
    if (!check) {
      if (Is(check.error(), kErrTrustBundleUnavailable)) {
        return RpcError(Code::kInternal, "trust bundle: " + check.error().message());
      }
      return RpcError(Code::kInternal, "verify cert: " + check.error().message());
    }
    resp.set_chain_valid(check->ChainValid);
    resp.set_expired(check->Expired);
    resp.set_not_yet_valid(check->NotYetValid);
    resp.set_spiffe_match(check->SpiffeMatch);
    resp.set_spiffe_id(check->SpiffeID);
    resp.set_ok(check->ChainValid && !check->Expired && !check->NotYetValid &&
                check->SpiffeMatch);
    api::SetTimestampUnlessZero(check->ExpiresAt, [&] { return resp.mutable_expires_at(); });
    return resp;
  }

  // The executor a command request runs on, once the checks common to
  // command requests have passed.
  template <class Req>
  RpcResult<std::shared_ptr<BatchExecutor>> commandExecutor(const Req& req) {
    if (req.command().empty()) return RpcError(Code::kInvalidArgument, "command is required");
    if (req.timeout_seconds() < 0) return RpcError(Code::kInvalidArgument, kNegativeTimeout);
    auto inner = executor.load();
    if (!inner) return RpcError(Code::kUnavailable, kNoExecutor);
    return inner;
  }

  // Starts a command request's batch on the given agents, each agent's
  // start and outcome going to inbox; the batch's id. `what` names the
  // operation in an internal error.
  template <class Req>
  RpcResult<std::string> startCommand(const Context& ctx, const Req& req,
                                      std::shared_ptr<BatchExecutor> inner, int concurrency,
                                      const std::vector<std::string>& agent_ids,
                                      const std::shared_ptr<CallInbox>& inbox,
                                      std::string_view what,
                                      std::function<Status()>* durable = nullptr) {
    auto deco = std::make_shared<StreamingDecorator>(std::move(inner), inbox, ctx);
    BatchRequest br;
    br.Command = req.command();
    br.Args.assign(req.args().begin(), req.args().end());
    br.Concurrency = concurrency;
    br.Options = commandOptions(req);
    br.WithJob = grpcserver::TakeLeftWork(ctx);
    auto id = dispatcher->ExecuteBatchTo(ctx, br, agent_ids, deco, inboxSink(inbox), durable);
    if (!id) {
      if (Is(id.error(), kErrServerBusy)) {
        return RpcError(Code::kResourceExhausted, id.error().message());
      }
      return RpcError(Code::kInternal, fmt::format("{}: {}", what, id.error().message()));
    }
    return std::move(*id);
  }

  RpcStatus ExecuteCommand(const Context& ctx, const v1::ExecuteCommandRequest& req,
                           grpcserver::ServerStream<v1::ExecuteCommandResponse>& out) {
    if (req.agent_id().empty()) return RpcStatus(Code::kInvalidArgument, "agent_id is required");
    // The id becomes a token of the command's subject.
    if (auto st = nats::CheckSubjectText("agent_id", req.agent_id()); !st) {
      return RpcStatus(Code::kInvalidArgument, st.error().message());
    }
    auto inner = commandExecutor(req);
    if (!inner) return inner.error();
    auto slot = std::make_unique<CallSlot>(command_calls, max_command_calls.load());
    if (!slot->held()) return busy();

    auto inbox = std::make_shared<CallInbox>(8);
    std::function<Status()> durable;
    auto id = startCommand(ctx, req, *inner, 1, {req.agent_id()}, inbox, "execute batch-of-one",
                           &durable);
    if (!id) return id.error();
    // From here on the call waits for its agent without this thread: the
    // batch's threads end it.
    auto call = std::make_shared<CommandCall>(out.Defer(), std::move(*id), req.agent_id(),
                                              std::move(durable), std::move(slot), *late_ids);
    call->Start(ctx, *inbox);
    return RpcStatus();
  }

  RpcStatus BatchExecuteCommand(const Context& ctx, const v1::BatchExecuteCommandRequest& req,
                                grpcserver::ServerStream<v1::BatchExecuteCommandResponse>& out) {
    auto inner = commandExecutor(req);
    if (!inner) return inner.error();

    std::vector<std::string> ids(req.target().agent_ids().begin(), req.target().agent_ids().end());
    std::map<std::string, std::string> labels(req.target().labels().begin(),
                                              req.target().labels().end());
    auto agents = ResolveTarget(ctx, *store, ids, labels, req.target().hostname_pattern());
    if (!agents) {
      return RpcStatus(Code::kInvalidArgument, "resolve target: " + agents.error().message());
    }
    std::vector<std::string> agent_ids;
    agent_ids.reserve(agents->size());
    for (const auto& a : *agents) agent_ids.push_back(a.ID);

    auto sendTerminal = [&](std::string_view status_word) -> RpcStatus {
      if (auto st = out.SendLast(terminalMessage(status_word)); !st) {
        return sendFailed(ctx, st.error());
      }
      return RpcStatus();
    };

    if (req.dry_run()) {
      v1::BatchExecuteCommandResponse m;
      for (const auto& id : agent_ids) m.mutable_preview()->add_agent_ids(id);
      if (!m.has_preview()) m.mutable_preview();
      if (auto st = out.Send(m); !st) return sendFailed(ctx, st.error());
      return sendTerminal(kBatchCompleted);
    }
    if (agent_ids.empty()) return sendTerminal(kBatchCompleted);
    for (const auto& id : agent_ids) {
      if (auto st = nats::CheckSubjectText("agent_ids", id); !st) {
        return RpcStatus(Code::kInvalidArgument, st.error().message());
      }
    }

    auto slot = std::make_unique<CallSlot>(command_calls, max_command_calls.load());
    if (!slot->held()) return busy();
    auto inbox = std::make_shared<CallInbox>(kQueuedEvents);
    // continue_on_failure stays unread: proto3 cannot tell false from unset,
    // so honouring it would stop every existing caller's batch at its first
    // failure. Every agent runs whatever the others' outcome.
    auto id = startCommand(ctx, req, *inner, req.concurrency(), agent_ids, inbox, "execute batch");
    if (!id) return id.error();

    v1::BatchExecuteCommandResponse first;
    first.set_batch_job_id(*id);
    if (auto st = out.Send(first); !st) return sendFailed(ctx, st.error());

    // The call then goes on without this thread: each agent's event goes to
    // the stream's queue of writes from the thread that has it (one that
    // finds kQueuedEvents waiting there is dropped, as a full inbox drops
    // it), and the batch's end, after every event, ends the call with its
    // terminal message. Without its final snapshot the batch's outcome is
    // unknown here: the stream just ends.
    auto end = out.Defer();
    auto place = std::make_shared<CallPlace>(std::move(slot));
    place->ReleaseWith(ctx);
    inbox->Deliver(
        [end](const BatchEvent& ev) {
          v1::BatchExecuteCommandResponse m;
          toLifecycle(ev, m.mutable_lifecycle());
          (void)end.SendQueued(m, kQueuedEvents);
        },
        [end, place](std::optional<BatchProgressEvent> final_snapshot) {
          if (!final_snapshot) {
            end.Finish(RpcStatus());
          } else {
            end.Finish(terminalMessage(final_snapshot->Status));
          }
        });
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
                        fmt::format("batch {} not found", QuoteInput(req.batch_job_id())));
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
    if (req.has_since()) f.Since = api::TimeFromTimestamp(req.since());
    if (req.has_until()) f.Until = api::TimeFromTimestamp(req.until());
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
                                                     QuoteInput(req.batch_job_id()),
                                                     QuoteInput(req.agent_id())));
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
                        fmt::format("batch {} not found", QuoteInput(req.batch_job_id())));
      }
      if (Is(st.error(), kErrBatchAlreadyFinalized)) {
        return RpcError(Code::kFailedPrecondition,
                        fmt::format("batch {} already finalized", QuoteInput(req.batch_job_id())));
      }
      return RpcError(Code::kInternal, "cancel batch: " + st.error().message());
    }
    return v1::CancelBatchJobResponse();
  }
};

GRPCServer::GRPCServer(std::shared_ptr<BatchDispatcher> dispatcher,
                       std::shared_ptr<state::AgentStore> store,
                       std::shared_ptr<AgentController> controller, logging::Logger log,
                       std::shared_ptr<AgentCertVerifier> verifier)
    : impl_(std::make_shared<Impl>()) {
  impl_->dispatcher = std::move(dispatcher);
  impl_->store = std::move(store);
  impl_->controller = std::move(controller);
  impl_->log = std::move(log);
  impl_->verifier.store(std::move(verifier));
}

void GRPCServer::SetExecutor(std::shared_ptr<BatchExecutor> executor) {
  impl_->executor.store(std::move(executor));
}

void GRPCServer::SetMaxCommandCalls(int n) {
  impl_->max_command_calls.store(n > 0 ? n : kDefaultMaxCommandCalls);
}

void GRPCServer::SetCertVerifier(std::shared_ptr<AgentCertVerifier> verifier) {
  impl_->verifier.store(std::move(verifier));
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
  t.Unary<v1::VerifyAgentRequest, v1::VerifyAgentResponse>(
      "VerifyAgent",
      [im](const Context& c, const v1::VerifyAgentRequest& r) { return im->VerifyAgent(c, r); });
  t.ServerStreaming<v1::BatchExecuteCommandRequest, v1::BatchExecuteCommandResponse>(
      "BatchExecuteCommand",
      [im](const Context& c, const v1::BatchExecuteCommandRequest& r,
           grpcserver::ServerStream<v1::BatchExecuteCommandResponse>& out) {
        return im->BatchExecuteCommand(c, r, out);
      });
  t.ServerStreaming<v1::ExecuteCommandRequest, v1::ExecuteCommandResponse>(
      "ExecuteCommand",
      [im](const Context& c, const v1::ExecuteCommandRequest& r,
           grpcserver::ServerStream<v1::ExecuteCommandResponse>& out) {
        return im->ExecuteCommand(c, r, out);
      });
  // Its authorisation's audit entry goes into the commit of its job and
  // command.
  t.TakesLeftWork("ExecuteCommand");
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
                                                  logging::Logger log,
                                                  std::shared_ptr<AgentCertVerifier> verifier) {
  if (!dispatcher) return Unexpected(Error("controlplane: GRPCServer requires a BatchDispatcher"));
  if (!store) return Unexpected(Error("controlplane: GRPCServer requires an AgentStore"));
  return std::make_shared<GRPCServer>(std::move(dispatcher), std::move(store),
                                      std::move(controller), std::move(log), std::move(verifier));
}

}  // namespace qmhub::controlplane
