#include "statemgmt/grpc_service.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "audit/auditor.h"
#include "audit/observer.h"
#include "dbutil/db.h"
#include "kit/ids.h"
#include "kit/text.h"
#include "quillmar/hub/v1/state.pb.h"
#include "statemgmt/api_convert.h"
#include "statemgmt/drift.h"
#include "statemgmt/parser.h"
#include "statemgmt/records.h"
#include "statemgmt/renderer.h"
#include "statemgmt/resolver.h"
#include "statemgmt/validator.h"

namespace qmhub::statemgmt {

namespace v1 = ::quillmar::hub::v1;
using grpcserver::Code;
using grpcserver::RpcError;
using grpcserver::RpcResult;
using grpcserver::RpcStatus;
using grpcserver::ServerStream;

namespace {

constexpr std::string_view kModeApply = "apply";
constexpr std::string_view kModeCheck = "check";
constexpr std::string_view kModeDrift = "drift";
constexpr std::string_view kStatusRunning = "running";
constexpr std::string_view kStatusCompleted = "completed";
constexpr std::string_view kStatusFailed = "failed";

inline const Sentinel kErrNeedsStore{"statemgmt: StateGRPCServer requires a Store"};

using StringMap = google::protobuf::Map<std::string, std::string>;

// A request map as template data; empty when the request sent none.
Dynamic::Map stringsToMap(const StringMap& in) {
  Dynamic::Map out;
  for (const auto& [k, v] : in) out.emplace(k, Dynamic(v));
  return out;
}

// "a; b" of the non-empty texts.
std::string joinTexts(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (t.empty()) continue;
    if (!out.empty()) out += "; ";
    out += t;
  }
  return out;
}

// The context of a write that closes a run: the call's values without its
// cancellation, bounded on its own, so that a client that went away still
// leaves a complete history.
class WriteContext {
 public:
  explicit WriteContext(const Context& call) {
    auto [ctx, release] = WithTimeout(WithoutCancel(call), kRunRecordWriteBudget);
    ctx_ = std::move(ctx);
    release_ = std::move(release);
  }
  WriteContext(const WriteContext&) = delete;
  WriteContext& operator=(const WriteContext&) = delete;
  ~WriteContext() { release_(); }
  const Context& get() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc release_;
};

// The write context of a whole streamed run, bound to the run's commit
// scope when there is one. Arming a deadline per declaration would cost a
// timer per declaration; this one is made anew only once less than half
// of the write budget is left, so every write still gets at least half of
// it, and a run costs a timer every fifteen seconds at most.
class RunWriteContext {
 public:
  RunWriteContext(const Context& call, dbutil::CommitScope* scope)
      : detached_(WithoutCancel(call)), scope_(scope) {}
  RunWriteContext(const RunWriteContext&) = delete;
  RunWriteContext& operator=(const RunWriteContext&) = delete;
  ~RunWriteContext() {
    if (release_) release_();
  }

  const Context& get() {
    const auto now = Context::Clock::now();
    if (!release_ || renew_at_ <= now) {
      if (release_) release_();
      auto [ctx, release] = WithTimeout(detached_, kRunRecordWriteBudget);
      ctx_ = scope_ != nullptr ? scope_->Bind(ctx) : std::move(ctx);
      release_ = std::move(release);
      renew_at_ = now + kRunRecordWriteBudget / 2;
    }
    return ctx_;
  }

 private:
  Context detached_;
  dbutil::CommitScope* scope_;
  Context ctx_;
  CancelFunc release_;
  Context::Clock::time_point renew_at_{};
};

// The status of a call whose stream could not take a message.
RpcStatus sendFailure(const Context& ctx, const qmhub::Error& err) {
  if (ctx.Done()) return grpcserver::FromContextError(ctx);
  return RpcStatus(Code::kUnavailable, err.message());
}

// Where the streaming operations write ApplyStateResponse messages.
class ResponseSink {
 public:
  virtual Status Send(const v1::ApplyStateResponse& msg) = 0;

 protected:
  ~ResponseSink() = default;
};

class ApplyStream final : public ResponseSink {
 public:
  explicit ApplyStream(ServerStream<v1::ApplyStateResponse>& out) : out_(out) {}
  Status Send(const v1::ApplyStateResponse& msg) override { return out_.Send(msg); }

 private:
  ServerStream<v1::ApplyStateResponse>& out_;
};

// The RollbackState stream as a sink of ApplyStateResponse messages: each
// becomes a RollbackStateResponse with the same member.
class rollbackStreamAdapter final : public ResponseSink {
 public:
  explicit rollbackStreamAdapter(ServerStream<v1::RollbackStateResponse>& out) : out_(out) {}
  Status Send(const v1::ApplyStateResponse& msg) override {
    v1::RollbackStateResponse r;
    switch (msg.event_case()) {
      case v1::ApplyStateResponse::kRunId:
        r.set_run_id(msg.run_id());
        break;
      case v1::ApplyStateResponse::kDeclResult:
        *r.mutable_decl_result() = msg.decl_result();
        break;
      case v1::ApplyStateResponse::kTerminal:
        *r.mutable_terminal() = msg.terminal();
        break;
      case v1::ApplyStateResponse::EVENT_NOT_SET:
        break;
    }
    return out_.Send(r);
  }

 private:
  ServerStream<v1::RollbackStateResponse>& out_;
};

// Streams every finished or skipped declaration and stores it. What fails
// on the way is collected and never stops the run. A result that could not
// be sent is stored all the same: the history does not depend on the
// client staying.
class streamObserver final : public RunObserver {
 public:
  streamObserver(ResponseSink& out, state::StateHistoryStore& store, std::string runID,
                 std::function<Time()> now)
      : out_(out), store_(store), runID_(std::move(runID)), now_(std::move(now)) {}

  void Change(const Context&, const Declaration&, const StateResult&) override {}
  void Drift(const Context&, const Declaration&, const ModuleCheckResult&) override {}
  void Start(const Context&, const Declaration&) override {}
  void Done(const Context& ctx, const DeclarationResult& result) override { emit(ctx, result); }
  void Skip(const Context& ctx, const Declaration& decl, const qmhub::Error& err) override {
    DeclarationResult r;
    r.DeclID = decl.ID;
    r.Module = decl.Module;
    r.Outcome = Outcome::kSkipped;
    r.Error = err;
    r.StartedAt = now_();
    emit(ctx, r);
  }

  const std::vector<qmhub::Error>& persistErrs() const { return persistErrs_; }

 private:
  void emit(const Context& ctx, const DeclarationResult& result) {
    v1::ApplyStateResponse msg;
    *msg.mutable_decl_result() = declResultToProto(result);
    if (auto st = out_.Send(msg); !st) {
      persistErrs_.push_back(Errorf("stream send {}: {}", result.DeclID, st.error()));
    }
    state::StateRunResultRecord rec = declResultToRecord(runID_, result);
    if (auto st = store_.AddStateRunResult(ctx, runID_, &rec); !st) {
      persistErrs_.push_back(Errorf("persist {}: {}", result.DeclID, st.error()));
      return;
    }
    // Written into the declaration's commit scope: stored only once the
    // scope commits.
    if (auto* scope = dbutil::CommitScope::Bound(ctx); scope != nullptr && scope->active()) {
      scope->OnFailure([this, id = result.DeclID](const qmhub::Error& err) {
        persistErrs_.push_back(Errorf("persist {}: {}", id, err));
      });
    }
  }

  ResponseSink& out_;
  state::StateHistoryStore& store_;
  std::string runID_;
  std::function<Time()> now_;
  std::vector<qmhub::Error> persistErrs_;
};

// Hands every notification on under the run's write context, so that the
// records and audit entries of a run whose caller went away are still
// written. The run itself keeps the caller's context.
// The writes of one finished declaration (its result row, its audit
// entry) go into the run's commit scope when the store offers one, and are
// written before the next declaration starts. They commit together, in one
// durable commit shared with whatever else commits then: never more than
// one commit per declaration, and fewer when the disk is slower than the
// run. A commit runs in the background while the run goes on (the next
// declaration is checked and sent meanwhile; its writes wait for the
// commit), and the next one starts once the writes after it have collected
// for kCommitSpacing times as long as it took: the run waits for the disk
// about one part in kCommitSpacing + 1 of its time, other writers wait for
// the run's open transaction at most that long, and a declaration's records
// are durable within a few commit times. The last declarations' commit is
// left to the run's end, which joins it.
class detachedObserver final : public RunObserver {
 public:
  detachedObserver(RunObserver& inner, RunWriteContext& writes, dbutil::CommitScope* scope,
                   size_t declarations)
      : inner_(inner), writes_(writes), scope_(scope), left_(declarations) {
    if (scope_ != nullptr) watch_ = std::jthread([this](std::stop_token) { watch(); });
  }
  ~detachedObserver() override {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }
  detachedObserver(const detachedObserver&) = delete;
  detachedObserver& operator=(const detachedObserver&) = delete;

  void Change(const Context& ctx, const Declaration& decl, const StateResult& result) override {
    // Nothing is written here: detached only.
    inner_.Change(WithoutCancel(ctx), decl, result);
  }
  void Done(const Context&, const DeclarationResult& result) override {
    disarm();
    inner_.Done(writes_.get(), result);
    finished();
  }
  void Drift(const Context& ctx, const Declaration& decl, const ModuleCheckResult& check) override {
    inner_.Drift(WithoutCancel(ctx), decl, check);
  }
  void Skip(const Context&, const Declaration& decl, const qmhub::Error& err) override {
    disarm();
    inner_.Skip(writes_.get(), decl, err);
    finished();
  }
  void Start(const Context& ctx, const Declaration& decl) override {
    inner_.Start(WithoutCancel(ctx), decl);
    arm();
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr int kCommitSpacing = 4;

  // Every declaration ends in exactly one Done or Skip.
  void finished() {
    if (left_ > 0) --left_;
    if (scope_ == nullptr || left_ == 0) return;
    std::lock_guard lk(mu_);
    const auto now = Clock::now();
    if (now - last_commit_ < kCommitSpacing * scope_->LastBackgroundCommit()) return;
    scope_->CommitInBackground();
    last_commit_ = now;
  }

  // While a declaration's module runs, the writes still open commit once
  // it has run for as long as the last commit took: a slow module call
  // never keeps the store's other writers waiting behind an open
  // transaction. The run's thread does not touch the scope meanwhile.
  // The watcher is woken only when it sleeps without a deadline; while it
  // waits for one, a declaration that ends and the next that starts just
  // move the deadline, which it finds when it wakes, so a run of quick
  // declarations costs a wake-up per commit time, not one per declaration.
  void arm() {
    if (scope_ == nullptr || !scope_->active()) return;
    bool wake = false;
    {
      std::lock_guard lk(mu_);
      armed_ = true;
      deadline_ = Clock::now() + std::max<Clock::duration>(scope_->LastBackgroundCommit(),
                                                           std::chrono::microseconds(100));
      wake = idle_;
    }
    if (wake) cv_.notify_all();
  }
  void disarm() {
    if (scope_ == nullptr) return;
    std::lock_guard lk(mu_);
    armed_ = false;
  }
  void watch() {
    std::unique_lock lk(mu_);
    for (;;) {
      idle_ = true;
      cv_.wait(lk, [&] { return stopping_ || armed_; });
      idle_ = false;
      if (stopping_) return;
      // Sleeps until the deadline of the declaration running now; a later
      // declaration's deadline is found on waking.
      while (!stopping_ && armed_ && Clock::now() < deadline_) {
        cv_.wait_until(lk, deadline_);
      }
      if (stopping_) return;
      if (!armed_) continue;
      scope_->CommitInBackground();
      last_commit_ = Clock::now();
      armed_ = false;
    }
  }

  RunObserver& inner_;
  RunWriteContext& writes_;
  dbutil::CommitScope* scope_;
  size_t left_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool idle_ = false;
  bool stopping_ = false;
  Clock::time_point deadline_{};
  Clock::time_point last_commit_{};
  std::jthread watch_;  // last: stopped and joined first
};

void terminalOf(v1::ApplyStateResponse& msg, const std::string& runID, std::string_view status,
                const RunReport& report, const std::string& errorText) {
  v1::StateRunTerminal* t = msg.mutable_terminal();
  t->set_run_id(runID);
  t->set_status(runStatusToProto(status));
  if (auto agg = reportAggregatesToProto(&report)) *t->mutable_aggregates() = std::move(*agg);
  t->set_error_message(errorText);
}

}  // namespace

struct StateGRPCServer::Impl {
  StateGRPCServerOptions opts;

  const statemgmt::Registry& registry() const {
    return opts.Registry != nullptr ? *opts.Registry : DefaultRegistry();
  }
  Time now() const { return opts.Clock ? opts.Clock() : Time::Now(); }
  std::function<Time()> clock() const {
    return opts.Clock ? opts.Clock : std::function<Time()>([] { return Time::Now(); });
  }

  // Parse, refuse includes, overlay the overrides, render with the facts,
  // validate and order. Every failure is InvalidArgument with its stage.
  RpcResult<std::vector<DeclarationPtr>> compile(std::string_view yaml, const StringMap& overrides,
                                                 const StringMap& facts) const {
    auto file = Parse(yaml);
    if (!file) return RpcError(Code::kInvalidArgument, "parse: " + file.error().message());
    if (!file->Includes.empty()) {
      return RpcError(Code::kInvalidArgument,
                      "includes not supported in v0.1 yaml_content path; submit a "
                      "fully-resolved state file");
    }
    if (!overrides.empty()) {
      if (!file->Variables) file->Variables.emplace();
      for (const auto& [k, v] : overrides) file->Variables->insert_or_assign(k, Dynamic(v));
    }
    Renderer renderer = NewRenderer();
    auto rendered = renderer.RenderStateFile(*file, stringsToMap(facts));
    if (!rendered) return RpcError(Code::kInvalidArgument, "render: " + rendered.error().message());
    if (auto st = Validator(&registry()).Validate(*rendered); !st) {
      return RpcError(Code::kInvalidArgument, "validate: " + st.error().message());
    }
    auto ordered = Resolver().Resolve(*rendered);
    if (!ordered) return RpcError(Code::kInvalidArgument, "resolve: " + ordered.error().message());
    return std::move(*ordered);
  }

  RpcStatus openRun(const Context& ctx, const std::string& runID, std::string_view mode,
                    const std::string& source, const std::string& clusterID,
                    const std::string& agentID, const std::vector<DeclarationPtr>& decls) const {
    auto encoded = declarationsToJSON(decls);
    if (!encoded) {
      return RpcStatus(Code::kInternal, "encode declarations: " + encoded.error().message());
    }
    state::StateRunRecord rec;
    rec.ID = runID;
    rec.Mode = std::string(mode);
    rec.Source = source;
    rec.ClusterID = clusterID;
    rec.AgentID = agentID;
    rec.StartedAt = now();
    rec.Status = std::string(kStatusRunning);
    rec.DeclarationsJSON = std::move(*encoded);
    rec.NodeID = opts.NodeID;
    if (auto st = opts.Store->CreateStateRun(ctx, &rec); !st) {
      return RpcStatus(Code::kInternal, "create state run: " + st.error().message());
    }
    return RpcStatus();
  }

  // A run whose end could not be written stays "running" until this
  // server's next start ends it.
  void logFinalizeFailed(const std::string& runID, const Error& err) const {
    opts.Logger.Error("statemgmt: finalize state run failed; the next start ends it",
                      logging::Str("run_id", runID), logging::Err(err));
  }

  // How the records of a unary run were written.
  struct ClosedRun {
    std::string storeErr;  // the first result that could not be stored
    Status finalized;      // the run's end
  };

  // Writes a unary run's results, up to the first that cannot be stored,
  // and its end (endOf that failure's text, empty when none) in one
  // transaction. When the end or that transaction is lost, the end is
  // written once more on its own, with the loss in its error text, so that
  // the run does not stay "running"; finalized is the first failure only
  // when that write fails too.
  ClosedRun closeRun(const Context& call, const std::string& runID,
                     std::vector<state::StateRunResultRecord>& results,
                     const std::function<state::StateRunEnd(const std::string&)>& endOf) const {
    ClosedRun out;
    state::StateRunEnd end;
    Status st;
    {
      WriteContext w(call);
      auto scope = opts.Store->NewCommitScope();
      const Context wctx = scope ? scope->Bind(w.get()) : w.get();
      for (auto& rec : results) {
        if (auto added = opts.Store->AddStateRunResult(wctx, runID, &rec); !added) {
          out.storeErr = added.error().message();
          break;
        }
      }
      end = endOf(out.storeErr);
      st = opts.Store->FinalizeStateRun(wctx, runID, end);
      if (scope) {
        Status committed = scope->Commit();
        if (st && !committed) st = committed;
      }
    }
    if (!st) {
      end.ErrorMessage = joinTexts({end.ErrorMessage, "finalize: " + st.error().message()});
      WriteContext again(call);
      if (opts.Store->FinalizeStateRun(again.get(), runID, end)) st = Ok();
    }
    if (!st) logFinalizeFailed(runID, st.error());
    out.finalized = st;
    return out;
  }

  // The streamed part of ApplyState and RollbackState, from the run id
  // message to the terminal one.
  RpcStatus streamRun(const Context& ctx, ResponseSink& out, const std::string& runID,
                      std::string_view mode, const std::vector<DeclarationPtr>& decls,
                      bool audited) const {
    v1::ApplyStateResponse first;
    first.set_run_id(runID);
    if (auto st = out.Send(first); !st) {
      // Nothing ran: the run ends at once, so that it does not stay
      // "running".
      WriteContext w(ctx);
      state::StateRunEnd end = reportAggregatesToEnd(
          kStatusFailed, now(), "stream send run id: " + st.error().message(), nullptr);
      if (auto fin = opts.Store->FinalizeStateRun(w.get(), runID, end); !fin) {
        // Once more on its own with a fresh budget, the loss in its text.
        end.ErrorMessage = joinTexts({end.ErrorMessage, "finalize: " + fin.error().message()});
        WriteContext again(ctx);
        if (auto fin2 = opts.Store->FinalizeStateRun(again.get(), runID, end); !fin2) {
          logFinalizeFailed(runID, fin2.error());
        }
      }
      return sendFailure(ctx, st.error());
    }

    streamObserver streamed(out, *opts.Store, runID, clock());
    std::optional<audit::StateApplyObserver> audit;
    RunObserver* observer = &streamed;
    if (audited && opts.Auditor) {
      audit.emplace(&streamed, opts.Auditor);
      observer = &*audit;
    }
    auto scope = opts.Store->NewCommitScope();
    RunWriteContext writes(ctx, scope.get());
    const auto count = static_cast<size_t>(std::count_if(
        decls.begin(), decls.end(), [](const DeclarationPtr& d) { return d != nullptr; }));
    detachedObserver detached(*observer, writes, scope.get(), count);

    Runner runner = NewRunner(opts.Registry);
    runner.Observer = &detached;
    runner.Metrics = opts.Metrics;
    auto [report, runErr] = mode == kModeCheck ? runner.Check(ctx, decls) : runner.Run(ctx, decls);
    // A commit still running: its failure is one of the run's errors.
    if (scope) (void)scope->Wait();

    const std::string_view status = runErr.empty() ? kStatusCompleted : kStatusFailed;
    auto errorText = [&] {
      std::vector<std::string> texts;
      if (!runErr.empty()) texts.push_back(runErr.message());
      for (const auto& e : streamed.persistErrs()) texts.push_back(e.message());
      return joinTexts(texts);
    };
    std::string finalText;
    auto finalize = [&] {
      finalText = errorText();
      auto end = reportAggregatesToEnd(status, now(), finalText, &report);
      return opts.Store->FinalizeStateRun(writes.get(), runID, end);
    };
    // The run's end joins the last declaration's commit, and commits before
    // the terminal message reports it. When that commit is lost, the last
    // declaration's records with it (its failure hooks say so), the end is
    // written again on its own with that loss in its error text.
    Status st = finalize();
    if (scope) {
      Status committed = scope->Commit();
      if (st && !committed) {
        st = finalize();
        if (st) st = scope->Commit();
      }
    }
    if (!st) {
      // Once more on its own, outside the commit scope and with a fresh
      // budget, so that a failed write leaves no run "running". The scope
      // first gives its connection back.
      if (scope && scope->active()) (void)scope->Commit();
      finalText = joinTexts({errorText(), "finalize: " + st.error().message()});
      WriteContext again(ctx);
      if (opts.Store->FinalizeStateRun(again.get(), runID,
                                       reportAggregatesToEnd(status, now(), finalText, &report))) {
        st = Ok();
      }
    }
    if (!st) {
      v1::ApplyStateResponse last;
      terminalOf(last, runID, status, report, "finalize: " + st.error().message());
      logFinalizeFailed(runID, st.error());
      (void)out.Send(last);  // the call fails with the finalize error either way
      return RpcStatus(Code::kInternal, "finalize state run: " + st.error().message());
    }
    v1::ApplyStateResponse last;
    terminalOf(last, runID, status, report, finalText);
    if (auto st = out.Send(last); !st) return sendFailure(ctx, st.error());
    return RpcStatus();
  }

  RpcStatus ApplyState(const Context& ctx, const v1::ApplyStateRequest& req,
                       ServerStream<v1::ApplyStateResponse>& stream) const {
    if (req.yaml_content().empty()) {
      return RpcStatus(Code::kInvalidArgument, "yaml_content is required");
    }
    auto decls = compile(req.yaml_content(), req.variable_overrides(), req.facts());
    if (!decls) return decls.error();
    const std::string_view mode = req.dry_run() ? kModeCheck : kModeApply;
    const std::string runID = NewUUIDv4();
    if (auto st = openRun(ctx, runID, mode, req.source(), req.cluster_id(), req.agent_id(), *decls);
        !st.ok()) {
      return st;
    }
    ApplyStream out(stream);
    return streamRun(ctx, out, runID, mode, *decls, /*audited=*/true);
  }

  RpcResult<v1::CheckStateResponse> CheckState(const Context& ctx,
                                               const v1::CheckStateRequest& req) const {
    if (req.yaml_content().empty()) {
      return RpcError(Code::kInvalidArgument, "yaml_content is required");
    }
    auto decls = compile(req.yaml_content(), req.variable_overrides(), req.facts());
    if (!decls) return std::unexpected(decls.error());
    const std::string runID = NewUUIDv4();
    if (auto st =
            openRun(ctx, runID, kModeCheck, req.source(), req.cluster_id(), req.agent_id(), *decls);
        !st.ok()) {
      return std::unexpected(st);
    }

    Runner runner = NewRunner(opts.Registry);
    auto [report, runErr] = runner.Check(ctx, *decls);

    v1::CheckStateResponse resp;
    resp.set_run_id(runID);
    resp.set_status(v1::STATE_RUN_STATUS_COMPLETED);
    if (auto agg = reportAggregatesToProto(&report)) *resp.mutable_aggregates() = std::move(*agg);
    if (!runErr.empty()) {
      resp.set_status(v1::STATE_RUN_STATUS_FAILED);
      resp.set_error_message(runErr.message());
    }

    std::vector<state::StateRunResultRecord> records;
    records.reserve(report.Results.size());
    for (const auto& r : report.Results) records.push_back(declResultToRecord(runID, r));
    const std::string_view status = runErr.empty() ? kStatusCompleted : kStatusFailed;
    auto closed = closeRun(ctx, runID, records, [&](const std::string& storeErr) {
      const std::string errorText = joinTexts({runErr.empty() ? "" : runErr.message(), storeErr});
      return reportAggregatesToEnd(status, now(), errorText, &report);
    });
    if (!closed.finalized) {
      return RpcError(Code::kInternal,
                      "finalize state run: " + closed.finalized.error().message());
    }
    for (const auto& r : report.Results) *resp.add_declarations() = declResultToProto(r);
    return resp;
  }

  RpcResult<v1::DetectDriftResponse> DetectDrift(const Context& ctx,
                                                 const v1::DetectDriftRequest& req) const {
    if (req.yaml_content().empty()) {
      return RpcError(Code::kInvalidArgument, "yaml_content is required");
    }
    auto decls = compile(req.yaml_content(), req.variable_overrides(), req.facts());
    if (!decls) return std::unexpected(decls.error());
    const std::string runID = NewUUIDv4();
    if (auto st =
            openRun(ctx, runID, kModeDrift, req.source(), req.cluster_id(), req.agent_id(), *decls);
        !st.ok()) {
      return std::unexpected(st);
    }

    Detector detector;
    detector.Registry = opts.Registry;
    detector.Metrics = opts.Metrics;
    auto [report, runErr] = detector.Detect(ctx, *decls);

    v1::DetectDriftResponse resp;
    resp.set_run_id(runID);
    resp.set_aggregate_severity(driftSeverityToProto(report.AggregateSeverity));
    v1::StateRunAggregates* agg = resp.mutable_aggregates();
    auto narrow = [](int64_t n) {
      return static_cast<int32_t>(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX));
    };
    agg->set_total(narrow(report.TotalChecked));
    agg->set_changed(0);
    agg->set_unchanged(narrow(report.InSync));
    agg->set_failed(narrow(report.Errors));
    agg->set_skipped(narrow(report.Skipped));
    agg->set_drifted(narrow(report.Drifted));
    resp.set_status(v1::STATE_RUN_STATUS_COMPLETED);
    if (!runErr.empty()) {
      resp.set_status(v1::STATE_RUN_STATUS_FAILED);
      resp.set_error_message(runErr.message());
    }
    for (const auto& s : report.Statuses) *resp.add_statuses() = driftStatusToProto(s);

    std::vector<state::StateRunResultRecord> records;
    records.reserve(report.Statuses.size());
    for (const auto& s : report.Statuses) records.push_back(driftResultToRecord(runID, s));
    // A result that cannot be stored fails the call, and the run still ends
    // with that loss in its error text.
    auto closed = closeRun(ctx, runID, records, [&](const std::string& storeErr) {
      state::StateRunEnd end;
      end.Status = std::string(runErr.empty() ? kStatusCompleted : kStatusFailed);
      end.EndedAt = now();
      end.ErrorMessage = joinTexts({runErr.empty() ? "" : runErr.message(),
                                    storeErr.empty() ? "" : "persist drift results: " + storeErr});
      end.Total = report.TotalChecked;
      end.Changed = 0;
      end.Unchanged = report.InSync;
      end.Failed = report.Errors;
      end.Skipped = report.Skipped;
      end.Drifted = report.Drifted;
      return end;
    });
    if (!closed.storeErr.empty()) {
      return RpcError(Code::kInternal, "persist drift results: " + closed.storeErr);
    }
    if (!closed.finalized) {
      return RpcError(Code::kInternal,
                      "finalize state run: " + closed.finalized.error().message());
    }
    return resp;
  }

  RpcResult<v1::GetStateHistoryResponse> GetStateHistory(
      const Context& ctx, const v1::GetStateHistoryRequest& req) const {
    state::StateRunFilter filter;
    filter.AgentID = req.agent_id();
    switch (req.mode()) {
      case v1::STATE_RUN_MODE_APPLY:
        filter.Mode = std::string(kModeApply);
        break;
      case v1::STATE_RUN_MODE_CHECK:
        filter.Mode = std::string(kModeCheck);
        break;
      case v1::STATE_RUN_MODE_DRIFT:
        filter.Mode = std::string(kModeDrift);
        break;
      default:
        break;
    }
    switch (req.status()) {
      case v1::STATE_RUN_STATUS_RUNNING:
        filter.Status = "running";
        break;
      case v1::STATE_RUN_STATUS_COMPLETED:
        filter.Status = "completed";
        break;
      case v1::STATE_RUN_STATUS_FAILED:
        filter.Status = "failed";
        break;
      case v1::STATE_RUN_STATUS_CANCELLED:
        filter.Status = "cancelled";
        break;
      default:
        break;
    }
    if (req.has_since()) filter.After = Time::FromUnix(req.since().seconds(), req.since().nanos());
    if (req.has_until()) filter.Before = Time::FromUnix(req.until().seconds(), req.until().nanos());
    filter.Limit = req.page_size();
    filter.Offset = req.page_offset();
    auto runs = opts.Store->ListStateRuns(ctx, filter);
    if (!runs) return RpcError(Code::kInternal, "list state runs: " + runs.error().message());
    v1::GetStateHistoryResponse resp;
    for (const auto& r : *runs) *resp.add_runs() = runRecordToProto(r);
    return resp;
  }

  RpcResult<state::StateRunWithResults> readRun(const Context& ctx,
                                                const std::string& runID) const {
    auto run = opts.Store->GetStateRun(ctx, runID);
    if (!run) {
      if (Is(run.error(), state::kErrNotFound)) {
        return RpcError(Code::kNotFound, "state run " + QuoteInput(runID) + " not found");
      }
      return RpcError(Code::kInternal, "get state run: " + run.error().message());
    }
    return std::move(*run);
  }

  RpcResult<v1::GetStateStatusResponse> GetStateStatus(const Context& ctx,
                                                       const v1::GetStateStatusRequest& req) const {
    if (req.run_id().empty()) return RpcError(Code::kInvalidArgument, "run_id is required");
    auto run = readRun(ctx, req.run_id());
    if (!run) return std::unexpected(run.error());
    v1::GetStateStatusResponse resp;
    *resp.mutable_run() = runRecordToProto(run->Run);
    for (const auto& r : run->Results) *resp.add_declarations() = resultRecordToProto(r);
    return resp;
  }

  RpcStatus RollbackState(const Context& ctx, const v1::RollbackStateRequest& req,
                          ServerStream<v1::RollbackStateResponse>& stream) const {
    if (req.run_id().empty()) return RpcStatus(Code::kInvalidArgument, "run_id is required");
    auto run = readRun(ctx, req.run_id());
    if (!run) return run.error();
    const state::StateRunRecord& old = run->Run;
    auto decoded = unmarshalDeclarations(old.DeclarationsJSON);
    if (!decoded) {
      return RpcStatus(Code::kInternal, "decode declarations: " + decoded.error().message());
    }
    if (decoded->empty()) {
      return RpcStatus(Code::kFailedPrecondition,
                       "state run " + QuoteInput(old.ID) + " has no declarations to roll back");
    }
    // The stored declarations were rendered when they ran; they are only
    // checked and ordered again.
    StateFile file;
    file.Declarations = std::move(*decoded);
    if (auto st = Validator(&registry()).Validate(file); !st) {
      return RpcStatus(Code::kFailedPrecondition, "validate: " + st.error().message());
    }
    auto ordered = Resolver().Resolve(file);
    if (!ordered) {
      return RpcStatus(Code::kFailedPrecondition, "resolve: " + ordered.error().message());
    }

    const std::string source = req.source().empty() ? "rollback-of-" + old.ID : req.source();
    const std::string agentID = req.agent_id().empty() ? old.AgentID : req.agent_id();
    const std::string clusterID = req.cluster_id().empty() ? old.ClusterID : req.cluster_id();
    const std::string_view mode = req.dry_run() ? kModeCheck : kModeApply;
    const std::string runID = NewUUIDv4();
    if (auto st = openRun(ctx, runID, mode, source, clusterID, agentID, *ordered); !st.ok()) {
      return st;
    }
    rollbackStreamAdapter out(stream);
    return streamRun(ctx, out, runID, mode, *ordered, /*audited=*/false);
  }
};

StateGRPCServer::StateGRPCServer(StateGRPCServerOptions opts)
    : impl_(std::make_shared<const Impl>(Impl{std::move(opts)})) {}

StateGRPCServer::~StateGRPCServer() = default;

grpcserver::ServiceTable StateGRPCServer::Table() const {
  grpcserver::ServiceTable table{std::string(grpcserver::kStateService)};
  std::shared_ptr<const Impl> impl = impl_;
  table.ServerStreaming<v1::ApplyStateRequest, v1::ApplyStateResponse>(
      "ApplyState", [impl](const Context& ctx, const v1::ApplyStateRequest& req,
                           ServerStream<v1::ApplyStateResponse>& out) {
        return impl->ApplyState(ctx, req, out);
      });
  table.Unary<v1::CheckStateRequest, v1::CheckStateResponse>(
      "CheckState", [impl](const Context& ctx, const v1::CheckStateRequest& req) {
        return impl->CheckState(ctx, req);
      });
  table.Unary<v1::DetectDriftRequest, v1::DetectDriftResponse>(
      "DetectDrift", [impl](const Context& ctx, const v1::DetectDriftRequest& req) {
        return impl->DetectDrift(ctx, req);
      });
  table.Unary<v1::GetStateHistoryRequest, v1::GetStateHistoryResponse>(
      "GetStateHistory", [impl](const Context& ctx, const v1::GetStateHistoryRequest& req) {
        return impl->GetStateHistory(ctx, req);
      });
  table.Unary<v1::GetStateStatusRequest, v1::GetStateStatusResponse>(
      "GetStateStatus", [impl](const Context& ctx, const v1::GetStateStatusRequest& req) {
        return impl->GetStateStatus(ctx, req);
      });
  table.ServerStreaming<v1::RollbackStateRequest, v1::RollbackStateResponse>(
      "RollbackState", [impl](const Context& ctx, const v1::RollbackStateRequest& req,
                              ServerStream<v1::RollbackStateResponse>& out) {
        return impl->RollbackState(ctx, req, out);
      });
  return table;
}

Result<std::unique_ptr<StateGRPCServer>> NewStateGRPCServer(StateGRPCServerOptions opts) {
  if (!opts.Store) return Unexpected(kErrNeedsStore);
  return std::make_unique<StateGRPCServer>(std::move(opts));
}

}  // namespace qmhub::statemgmt
