#include "controlplane/batch_dispatcher.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <optional>
#include <utility>

#include "controlplane/batch_recovery.h"
#include "controlplane/reply_commit.h"
#include "controlplane/worker_pool.h"
#include "dbutil/db.h"
#include "glob/glob.h"
#include "kit/ids.h"
#include "kit/text.h"

namespace qmhub::controlplane {

namespace {

bool isFinal(std::string_view s) {
  return s == kBatchCompleted || s == kBatchPartial || s == kBatchFailed || s == kBatchCancelled;
}

}  // namespace

Result<std::unique_ptr<BatchDispatcher>> NewBatchDispatcher(BatchDispatcherConfig cfg) {
  if (!cfg.Store) return Unexpected(Error("controlplane: batch dispatcher Store is required"));
  if (cfg.DefaultConcurrency < 0) {
    return Unexpected(
        Errorf("controlplane: DefaultConcurrency must be >= 0, got {}", cfg.DefaultConcurrency));
  }
  return std::unique_ptr<BatchDispatcher>(new BatchDispatcher(std::move(cfg)));
}

BatchDispatcher::BatchDispatcher(BatchDispatcherConfig cfg)
    : store_(std::move(cfg.Store)),
      log_(std::move(cfg.Logger)),
      default_concurrency_(cfg.DefaultConcurrency == 0 ? kDefaultBatchConcurrency
                                                       : cfg.DefaultConcurrency),
      now_(cfg.Now ? std::move(cfg.Now) : std::function<Time()>([] { return Time::Now(); })),
      new_id_(cfg.NewID ? std::move(cfg.NewID)
                        : std::function<std::string()>([] { return NewUUIDv7(); })),
      node_id_(std::move(cfg.NodeID)),
      progress_interval_(cfg.ProgressInterval > Duration::zero() ? cfg.ProgressInterval
                                                                 : kBatchProgressInterval),
      pool_(std::make_unique<WorkerPool>(cfg.MaxWorkers == 0 ? kDefaultBatchWorkers
                                                             : cfg.MaxWorkers)) {}

BatchDispatcher::~BatchDispatcher() {
  // Running batches are cancelled in memory only; their stored jobs keep
  // their status until the next start finishes them.
  (void)Shutdown(Context::Background());
  if (ticker_.joinable()) {
    ticker_.request_stop();
    ticker_.join();
  }
  pool_.reset();
}

void BatchDispatcher::Wait() {
  std::unique_lock lk(runs_mu_);
  runs_cv_.wait(lk, [&] { return active_runs_ == 0; });
}

size_t BatchDispatcher::WorkerThreads() const { return pool_->Threads(); }

Result<state::BatchJobRecord> BatchDispatcher::readBatch(const Context& ctx,
                                                         std::string_view batch_id) {
  if (batch_id.empty()) return Unexpected(Error("controlplane: batch ID is required"));
  auto job = store_->GetBatchJob(ctx, batch_id);
  if (!job) {
    if (Is(job.error(), state::kErrNotFound)) return Unexpected(kErrBatchNotFound);
    return Unexpected(Errorf("controlplane: get batch {}: {}", QuoteInput(batch_id), job.error()));
  }
  return job;
}

std::shared_ptr<BatchDispatcher::Counter> BatchDispatcher::counter(const std::string& batch_id) {
  std::lock_guard lk(mu_);
  auto it = counters_.find(batch_id);
  return it == counters_.end() ? nullptr : it->second;
}

Result<std::string> BatchDispatcher::CreateBatch(const Context& ctx, const BatchRequest& req) {
  return createBatch(ctx, req, false);
}

Result<std::string> BatchDispatcher::createBatch(const Context& ctx, const BatchRequest& req,
                                                 bool running) {
  auto job = newJob(req, running);
  if (!job) return Unexpected(job.error());
  if (auto st = store_->CreateBatchJob(ctx, &*job); !st) {
    return Unexpected(Errorf("controlplane: persist batch: {}", st.error()));
  }
  fileCounter(job->ID, job->TotalAgents);
  logCreated(ctx, *job);
  return job->ID;
}

void BatchDispatcher::logCreated(const Context& ctx, const state::BatchJobRecord& job) {
  log_.Debug(ctx, "controlplane: batch created", logging::Str("batch_id", job.ID),
             logging::Int("total_agents", job.TotalAgents),
             logging::Int("concurrency", job.Concurrency));
}

void BatchDispatcher::fileCounter(const std::string& id, int64_t total) {
  auto c = std::make_shared<Counter>();
  c->total = total;
  std::lock_guard lk(mu_);
  counters_[id] = std::move(c);
}

Result<state::BatchJobRecord> BatchDispatcher::newJob(const BatchRequest& req, bool running) {
  if (req.Command.empty()) return Unexpected(Errorf("{}: Command is required", kErrInvalidBatchRequest));
  if (req.TotalAgents <= 0) {
    return Unexpected(Errorf("{}: TotalAgents must be > 0", kErrInvalidBatchRequest));
  }
  std::string id = req.ID.empty() ? new_id_() : req.ID;
  int concurrency = req.Concurrency <= 0 ? default_concurrency_ : req.Concurrency;
  state::BatchJobRecord job;
  job.ID = id;
  if (!req.Target.empty()) job.Target = req.Target;  // none: no target stored
  job.Command = req.Command;
  job.Args = req.Args;
  job.Status = std::string(running ? kBatchRunning : kBatchPending);
  job.Concurrency = concurrency;
  job.TotalAgents = req.TotalAgents;
  job.CreatedAt = now_();
  // A batch that runs at once is stored running, in the one write.
  if (running) job.StartedAt = job.CreatedAt;
  job.NodeID = node_id_;
  if (!req.AgentIDs.empty()) job.AgentIDs = req.AgentIDs;
  return job;
}

Status BatchDispatcher::MarkRunning(const Context& ctx, std::string_view batch_id) {
  auto job = readBatch(ctx, batch_id);
  if (!job) return Unexpected(job.error());
  if (job->Status != kBatchPending) {
    return Unexpected(Errorf("{}: status={}", kErrBatchInvalidState, QuoteInput(job->Status)));
  }
  if (auto st = store_->MarkBatchJobRunning(ctx, batch_id, now_()); !st) {
    return Unexpected(
        Errorf("controlplane: mark batch running {}: {}", QuoteInput(batch_id), st.error()));
  }
  std::lock_guard lk(mu_);
  auto it = counters_.find(batch_id);
  if (it == counters_.end()) {
    auto c = std::make_shared<Counter>();
    c->total = job->TotalAgents;
    counters_.emplace(std::string(batch_id), std::move(c));
  }
  return Ok();
}

Status BatchDispatcher::RecordAgentResult(const Context& ctx, std::string_view batch_id,
                                          state::BatchAgentResultRecord result) {
  return recordResult(ctx, batch_id, std::move(result), Time{}).status;
}

BatchDispatcher::Recorded BatchDispatcher::recordResult(const Context& ctx,
                                                        std::string_view batch_id,
                                                        state::BatchAgentResultRecord result,
                                                        Time ended_at) {
  Recorded out;
  const auto fail = [&](Error err) {
    out.status = Unexpected(std::move(err));
    return out;
  };
  if (batch_id.empty()) return fail(Error("controlplane: RecordAgentResult requires a batch ID"));
  if (result.AgentID.empty()) {
    return fail(Error("controlplane: RecordAgentResult requires an agent ID"));
  }
  // Why a result cannot go on the job: it is unknown or not running.
  const auto refused = [&]() -> Status {
    auto job = readBatch(ctx, batch_id);
    if (!job) return Unexpected(job.error());
    if (job->Status != kBatchRunning) {
      return Unexpected(Errorf("{}: status={}", kErrBatchInvalidState, QuoteInput(job->Status)));
    }
    return Ok();
  };
  auto c = counter(std::string(batch_id));
  if (!c) {
    if (auto st = refused(); !st) return fail(st.error());
    return fail(Errorf("{}: batch no longer running", kErrBatchInvalidState));
  }
  {
    std::lock_guard lk(c->mu);
    if (c->completed + c->storing >= c->total) {
      return fail(Errorf("{}: completed={} already equals total={}", kErrBatchInvalidState,
                         c->completed + c->storing, c->total));
    }
    ++c->storing;
  }
  result.BatchJobID = std::string(batch_id);
  // The result and its count on the job go in one write, so that the
  // stored counts always match the stored results (and, for a run, the
  // count of its last agent ends the job in the same write). An agent whose
  // result cannot be stored (an agent with no row, a store refusing the
  // write) still counts, as failed, so that the batch can end. The job's
  // status is checked by that write: only a refused write looks the job up.
  Status stored = Ok();
  if (ended_at.IsZero()) {
    stored = store_->CreateBatchAgentResultCounted(ctx, &result);
  } else if (auto ended = store_->CreateBatchAgentResultEnding(ctx, &result, ended_at); ended) {
    out.ended = *ended;
  } else {
    stored = Unexpected(ended.error());
  }
  if (!stored) {
    if (auto st = refused(); !st) {
      std::lock_guard lk(c->mu);
      --c->storing;
      return fail(st.error());
    }
  }
  {
    std::lock_guard lk(c->mu);
    --c->storing;
    ++c->completed;
    out.counted = true;
    out.success = result.Success && stored;
    if (out.success) {
      ++c->successful;
    } else {
      ++c->failed;
    }
  }
  if (!stored) {
    if (auto st = store_->AddBatchJobCounts(ctx, batch_id, 1, 0, 1); !st) {
      log_.Warn(ctx, "controlplane: update batch counts failed; in-memory counter ahead of DB",
                logging::Str("batch_id", batch_id), logging::Err(st.error()));
    }
    return fail(
        Errorf("controlplane: persist agent result (counted as failed): {}", stored.error()));
  }
  return out;
}

Result<std::string> BatchDispatcher::Finalize(const Context& ctx, std::string_view batch_id) {
  auto job = readBatch(ctx, batch_id);
  if (!job) return Unexpected(job.error());
  if (job->Status != kBatchRunning) {
    return Unexpected(Errorf("{}: status={}", kErrBatchInvalidState, QuoteInput(job->Status)));
  }
  std::shared_ptr<Counter> c;
  {
    std::lock_guard lk(mu_);
    auto& slot = counters_[std::string(batch_id)];
    if (!slot) {
      slot = std::make_shared<Counter>();
      slot->total = job->TotalAgents;
    }
    c = slot;
  }
  std::lock_guard clk(c->mu);
  if (c->completed < c->total) {
    return Unexpected(Errorf("{}: {} of {} agents reported", kErrBatchInvalidState, c->completed,
                             c->total));
  }
  const std::string status(FinalBatchStatus(c->total, c->successful, c->failed));
  if (auto st = store_->FinalizeBatchJob(ctx, batch_id, status, now_()); !st) {
    return Unexpected(Errorf("controlplane: finalize batch {}: {}", QuoteInput(batch_id), st.error()));
  }
  {
    std::lock_guard lk(mu_);
    counters_.erase(std::string(batch_id));
  }
  log_.Info(ctx, "controlplane: batch finalized", logging::Str("batch_id", batch_id),
            logging::Str("status", status), logging::Int("successful", c->successful),
            logging::Int("failed", c->failed));
  return status;
}

Status BatchDispatcher::Cancel(const Context& ctx, std::string_view batch_id) {
  auto job = readBatch(ctx, batch_id);
  if (!job) return Unexpected(job.error());
  if (job->Status == kBatchPending || job->Status == kBatchRunning) {
    if (auto st = store_->FinalizeBatchJob(ctx, batch_id, kBatchCancelled, now_()); !st) {
      return Unexpected(Errorf("controlplane: cancel batch {}: {}", QuoteInput(batch_id), st.error()));
    }
    CancelFunc fn;
    {
      std::lock_guard lk(mu_);
      counters_.erase(std::string(batch_id));
      if (auto it = cancels_.find(batch_id); it != cancels_.end()) {
        fn = std::move(it->second);
        cancels_.erase(it);
      }
    }
    if (fn) fn();
    return Ok();
  }
  if (isFinal(job->Status)) return Unexpected(kErrBatchAlreadyFinalized);
  return Unexpected(Errorf("{}: status={}", kErrBatchInvalidState, QuoteInput(job->Status)));
}

Result<state::BatchJobRecord> BatchDispatcher::GetBatch(const Context& ctx,
                                                        std::string_view batch_id) {
  return readBatch(ctx, batch_id);
}

Result<std::vector<state::BatchJobRecord>> BatchDispatcher::ListBatches(
    const Context& ctx, const state::BatchJobFilter& filter) {
  return store_->ListBatchJobs(ctx, filter);
}

Result<std::vector<state::BatchAgentResultRecord>> BatchDispatcher::ListAgentResults(
    const Context& ctx, std::string_view batch_id) {
  return store_->ListBatchAgentResults(ctx, batch_id);
}

Result<state::BatchAgentResultRecord> BatchDispatcher::GetAgentResult(const Context& ctx,
                                                                      std::string_view batch_id,
                                                                      std::string_view agent_id) {
  auto r = store_->GetBatchAgentResult(ctx, batch_id, agent_id);
  if (!r) {
    if (Is(r.error(), state::kErrNotFound)) return Unexpected(kErrBatchNotFound);
    return Unexpected(Errorf("controlplane: get agent result: {}", r.error()));
  }
  return r;
}

Result<BatchSummary> BatchDispatcher::Summary(const Context& ctx, std::string_view batch_id) {
  auto job = readBatch(ctx, batch_id);
  if (!job) return Unexpected(job.error());
  BatchSummary s;
  s.Total = job->TotalAgents;
  s.Successful = job->SuccessfulAgents;
  s.Failed = job->FailedAgents;
  s.SuccessRate = s.Total > 0 ? static_cast<double>(s.Successful) / static_cast<double>(s.Total)
                              : 0.0;
  return s;
}

BatchProgressEvent BatchDispatcher::snapshot(const std::string& batch_id, std::string_view phase) {
  BatchProgressEvent ev;
  ev.BatchID = batch_id;
  ev.Phase = std::string(phase);
  if (auto c = counter(batch_id)) {
    std::lock_guard lk(c->mu);
    ev.Total = c->total;
    ev.Completed = c->completed;
    ev.Successful = c->successful;
    ev.Failed = c->failed;
  }
  return ev;
}

// One batch's run. Its steps are short jobs on the worker pool (or, after an
// agent's answer, on the thread that stored it): start, one dispatch per
// agent, one record per agent's outcome, the end. Between them the run is
// this record, not a thread.
struct BatchDispatcher::Run {
  Context ctx;
  std::string id;
  int concurrency = 1;
  std::string command;
  std::vector<std::string> args;
  CommandOptions opts;
  std::vector<std::string> agent_ids;
  std::shared_ptr<BatchExecutor> executor;
  BatchProgressSink sink;
  // The server stops: the run writes nothing more (see Shutdown).
  std::atomic<bool> abandoned{false};
  // The count of its last agent has ended the job.
  std::atomic<bool> ended{false};

  std::mutex mu;  // the three below
  size_t next = 0;
  int running = 0;
  bool finishing = false;
};

Result<std::string> BatchDispatcher::ExecuteBatch(const Context& ctx, const BatchRequest& req,
                                                  const std::vector<std::string>& agent_ids,
                                                  std::shared_ptr<BatchExecutor> executor,
                                                  std::shared_ptr<BatchProgressQueue> progress) {
  BatchProgressSink sink;
  if (progress) {
    sink = [progress](BatchProgressEvent ev, bool last) {
      progress->TrySend(std::move(ev));
      if (last) progress->Close();
    };
  }
  return ExecuteBatchTo(ctx, req, agent_ids, std::move(executor), std::move(sink));
}

Result<std::string> BatchDispatcher::ExecuteBatchTo(const Context& ctx, const BatchRequest& req,
                                                    const std::vector<std::string>& agent_ids,
                                                    std::shared_ptr<BatchExecutor> executor,
                                                    BatchProgressSink sink,
                                                    std::function<Status()>* durable) {
  // The writes that belong with the start, until they are made: in the
  // job's commit (which clears them), else on their own, at the latest when
  // this returns (a refused batch, a failed commit that undid them).
  struct WithJob {
    const Context& ctx;
    std::vector<std::function<void(const Context&)>> writes;
    void alone() {
      for (auto& w : writes) w(WithoutCancel(ctx));
      writes.clear();
    }
    ~WithJob() { alone(); }
  } with_job{ctx, req.WithJob};
  if (!executor) return Unexpected(Errorf("{}: BatchExecutor is required", kErrInvalidBatchRequest));
  if (agent_ids.empty()) {
    return Unexpected(Errorf("{}: agentIDs must be non-empty", kErrInvalidBatchRequest));
  }
  {
    std::lock_guard lk(runs_mu_);
    if (shutting_down_) return Unexpected(Errorf("controlplane: batch refused: {}", kErrClosed));
  }
  if (auto st = pool_->Reserve(); !st) return Unexpected(st.error());
  BatchRequest r = req;
  r.WithJob.clear();
  r.TotalAgents = static_cast<int64_t>(agent_ids.size());
  r.AgentIDs = agent_ids;
  // The job is stored running and its flush to disk overlaps what follows;
  // the id goes back only once it is durable. With one agent (and an
  // executor whose dispatch stores with its command) the job and its
  // command are one commit, made by the dispatch just before the command
  // goes out (see DispatchCommit); its flush is left a little late, so
  // that the flush of the agent's answer, when it comes soon, covers it as
  // well (one flush for the whole command, none beside its round trip).
  // With more, the job commits first and its flush overlaps the dispatch
  // of its first agents.
  const bool merged = agent_ids.size() == 1 && executor->StoresWithItsCommand();
  dbutil::DeferredFlush flush(merged ? dbutil::DeferredFlush::Mode::kLate
                                     : dbutil::DeferredFlush::Mode::kWait);
  // The merged job outlives the commit that writes it (declared first).
  state::BatchJobRecord job;
  std::optional<DispatchCommit> one;
  std::string id;
  if (merged) {
    auto made = newJob(r, true);
    if (!made) return Unexpected(made.error());
    job = std::move(*made);
    id = job.ID;
    one.emplace(
        [this](const Context& c, const DispatchCommit::Write& fn) {
          return store_->WriteTogether(c, fn);
        },
        flush);
    one->First([this, &job, &with_job](const Context& c) -> Status {
      for (auto& w : with_job.writes) w(c);
      return store_->CreateBatchJob(c, &job);
    });
    fileCounter(id, r.TotalAgents);
  } else {
    with_job.alone();  // before the job, as before they joined its commit
    auto created = createBatch(flush.Bind(ctx), r, true);
    if (!created) return created;
    id = std::move(*created);
  }
  auto [bctx, cancel] = WithCancel(WithoutCancel(ctx));
  {
    std::lock_guard lk(mu_);
    cancels_[id] = cancel;
  }
  auto run = std::make_shared<Run>();
  run->ctx = bctx;
  run->id = id;
  run->concurrency = r.Concurrency <= 0 ? default_concurrency_ : r.Concurrency;
  run->command = r.Command;
  run->args = r.Args;
  run->opts = r.Options;
  run->agent_ids = agent_ids;
  run->executor = std::move(executor);
  run->sink = std::move(sink);
  {
    std::lock_guard lk(runs_mu_);
    ++active_runs_;
    runs_[run->id] = run;
  }
  if (one) {
    // One agent: its command goes out from the caller's thread, with no
    // hand-off to a worker, and carries the job's write into its commit.
    startRun(run);
    if (auto st = one->Commit(ctx, DispatchCommit::Write()); !st) {
      // Neither the job nor the command is stored, and nothing went out:
      // the run ends without writing anything more.
      run->abandoned.store(true);
      {
        std::lock_guard lk(mu_);
        counters_.erase(id);
      }
      (void)one->Finish(ctx);
      (void)flush.Wait();  // nothing of it is kept: only the job's error matters
      // The writes with the job were undone with it: made again on their
      // own when this returns.
      return Unexpected(Errorf("controlplane: persist batch: {}", st.error()));
    }
    with_job.writes.clear();  // committed with the job
    (void)one->Finish(ctx);  // committed above: runs what waited for the job
    logCreated(ctx, job);
  } else if (agent_ids.size() == 1) {
    // One agent whose executor stores nothing with its command: its job is
    // stored already, and it starts from the caller's thread too.
    startRun(run);
  } else {
    pool_->Post([this, run] { startRun(run); });
  }
  std::function<Status()> wait = flush.Release();
  if (wait) {
    wait = [flushed = std::move(wait)]() -> Status {
      if (auto st = flushed(); !st) {
        return Unexpected(Errorf("controlplane: persist batch: {}", st.error()));
      }
      return Ok();
    };
  }
  if (durable != nullptr) {
    *durable = std::move(wait);
    return id;
  }
  if (wait) {
    if (auto st = wait(); !st) return Unexpected(st.error());
  }
  return id;
}

void BatchDispatcher::startRun(const std::shared_ptr<Run>& run) {
  if (run->sink) {
    run->sink(snapshot(run->id, kPhaseStart), false);
    std::lock_guard lk(runs_mu_);
    ticking_[run->id] = run;
    if (!ticker_.joinable()) {
      try {
        ticker_ = std::jthread([this](std::stop_token st) { tickerLoop(st); });
      } catch (const std::system_error& e) {
        log_.Warn(run->ctx, "controlplane: batch progress ticker not started",
                  logging::Str("err", e.code().message()));
      }
    }
  }
  launchMore(run);
}

void BatchDispatcher::tickerLoop(std::stop_token st) {
  std::unique_lock lk(runs_mu_);
  while (!st.stop_requested()) {
    ticker_cv_.wait_for(lk, st, progress_interval_, [] { return false; });
    if (st.stop_requested()) return;
    std::vector<std::shared_ptr<Run>> runs;
    for (auto& [id, r] : ticking_) runs.push_back(r);
    lk.unlock();
    for (auto& r : runs) r->sink(snapshot(r->id, kPhaseProgress), false);
    runs.clear();
    lk.lock();
  }
}

void BatchDispatcher::launchMore(const std::shared_ptr<Run>& run) {
  std::vector<std::string> launch;
  bool finish = false;
  {
    std::lock_guard lk(run->mu);
    if (run->finishing) return;
    while (run->running < run->concurrency && run->next < run->agent_ids.size() &&
           !run->ctx.Done()) {
      launch.push_back(run->agent_ids[run->next++]);
      ++run->running;
    }
    if (run->running == 0 && (run->next == run->agent_ids.size() || run->ctx.Done())) {
      run->finishing = true;
      finish = true;
    }
  }
  if (finish) {
    finishRun(run);
    return;
  }
  const auto start = [this, run](const std::string& agent_id) {
    run->executor->ExecuteAsync(
        run->ctx, run->id, agent_id, run->command, run->args, run->opts,
        [this, run, agent_id](Result<state::BatchAgentResultRecord> r) {
          // An agent's answer reaches this inside its reply's commit: the
          // result is stored with the command's own. Any other outcome
          // (no answer, a failed dispatch) is recorded on a worker, once
          // the job it counts on is committed.
          if (auto* rc = ReplyCommit::Current(); rc != nullptr && rc->Grouped()) {
            agentDoneInCommit(*rc, run, agent_id, std::move(r));
            return;
          }
          auto record = [this, run, agent_id, r = std::move(r)]() mutable {
            pool_->Post([this, run, agent_id, r = std::move(r)]() mutable {
              agentDone(run, agent_id, std::move(r));
            });
          };
          if (auto* dc = DispatchCommit::Current()) {
            dc->After([record = std::move(record)](const Status&) mutable { record(); });
            return;
          }
          record();
        });
  };
  // This thread starts the last agent itself (after a result, the one
  // agent that took the freed place) instead of waking a worker for it.
  for (size_t i = 0; i + 1 < launch.size(); ++i) {
    pool_->Post([start, agent_id = std::move(launch[i])] { start(agent_id); });
  }
  if (!launch.empty()) start(launch.back());
}

namespace {

// The result record of an outcome.
state::BatchAgentResultRecord outcomeRecord(Result<state::BatchAgentResultRecord> r,
                                            const std::string& agent_id) {
  state::BatchAgentResultRecord rec;
  if (r) {
    rec = std::move(*r);
  } else {
    rec.Success = false;
    rec.ExitCode = 0;
    rec.Error = r.error().message();
    rec.StartedAt = rec.CompletedAt = Time::Now();
  }
  rec.AgentID = agent_id;
  return rec;
}

}  // namespace

void BatchDispatcher::agentDone(const std::shared_ptr<Run>& run, const std::string& agent_id,
                                Result<state::BatchAgentResultRecord> r) {
  state::BatchAgentResultRecord rec = outcomeRecord(std::move(r), agent_id);
  if (run->abandoned.load()) {
    log_.Debug(run->ctx, "controlplane: batch result left to the next start",
               logging::Str("batch_id", run->id), logging::Str("agent_id", agent_id));
  } else {
    Recorded got = recordResult(run->ctx, run->id, std::move(rec), now_());
    if (got.ended) run->ended.store(true);
    if (!got.status) {
      if (Is(got.status.error(), kErrBatchInvalidState)) {
        log_.Debug(run->ctx, "controlplane: result dropped after cancel",
                   logging::Str("batch_id", run->id), logging::Str("agent_id", agent_id));
      } else {
        log_.Warn(run->ctx, "controlplane: record agent result failed",
                  logging::Str("batch_id", run->id), logging::Str("agent_id", agent_id),
                  logging::Err(got.status.error()));
      }
    }
  }
  agentFinished(run);
}

void BatchDispatcher::agentDoneInCommit(ReplyCommit& rc, const std::shared_ptr<Run>& run,
                                        const std::string& agent_id,
                                        Result<state::BatchAgentResultRecord> r) {
  state::BatchAgentResultRecord rec = outcomeRecord(std::move(r), agent_id);
  if (run->abandoned.load()) {
    rc.After([this, run, rec = std::move(rec)](const Status&) mutable {
      agentDone(run, rec.AgentID, std::move(rec));
    });
    return;
  }
  Recorded got = recordResult(rc.Bind(run->ctx), run->id, rec, now_());
  rc.After([this, run, got, rec = std::move(rec)](const Status& committed) mutable {
    if (!committed && got.counted) {
      // The commit lost the result and its count: the tallies give it back
      // and a worker records it again on a write of its own.
      if (auto c = counter(run->id)) {
        std::lock_guard lk(c->mu);
        --c->completed;
        --(got.success ? c->successful : c->failed);
      }
      log_.Warn(run->ctx, "controlplane: batch result lost with its commit; recording it again",
                logging::Str("batch_id", run->id), logging::Str("agent_id", rec.AgentID),
                logging::Err(committed.error()));
      pool_->Post([this, run, rec = std::move(rec)]() mutable {
        agentDone(run, rec.AgentID, std::move(rec));
      });
      return;
    }
    if (committed && got.ended) run->ended.store(true);
    if (!got.status) {
      if (Is(got.status.error(), kErrBatchInvalidState)) {
        log_.Debug(run->ctx, "controlplane: result dropped after cancel",
                   logging::Str("batch_id", run->id), logging::Str("agent_id", rec.AgentID));
      } else {
        log_.Warn(run->ctx, "controlplane: record agent result failed",
                  logging::Str("batch_id", run->id), logging::Str("agent_id", rec.AgentID),
                  logging::Err(got.status.error()));
      }
    }
    agentFinished(run);
  });
}

void BatchDispatcher::agentFinished(const std::shared_ptr<Run>& run) {
  {
    std::lock_guard lk(run->mu);
    --run->running;
  }
  // The next agent starts on this thread, a worker or the one that stored
  // the answer: its dispatch only queues its write and publishes once that
  // is committed, and waking a worker for it cost more than the dispatch.
  launchMore(run);
}

void BatchDispatcher::finishRun(const std::shared_ptr<Run>& run) {
  {
    std::lock_guard lk(runs_mu_);
    ticking_.erase(run->id);
  }
  const bool abandoned = run->abandoned.load();
  std::optional<BatchProgressEvent> last;
  if (run->ended.load()) {
    // The count of the last agent ended the job: its counts and status are
    // the tallies'.
    BatchProgressEvent ev = snapshot(run->id, kPhaseComplete);
    ev.Status = std::string(FinalBatchStatus(ev.Total, ev.Successful, ev.Failed));
    {
      std::lock_guard lk(mu_);
      counters_.erase(run->id);
    }
    log_.Info(run->ctx, "controlplane: batch finalized", logging::Str("batch_id", run->id),
              logging::Str("status", ev.Status), logging::Int("successful", ev.Successful),
              logging::Int("failed", ev.Failed));
    last = std::move(ev);
  } else if (!run->ctx.Done() && !abandoned) {
    if (auto st = Finalize(run->ctx, run->id); !st) {
      log_.Warn(run->ctx, "controlplane: finalize batch failed", logging::Str("batch_id", run->id),
                logging::Err(st.error()));
    }
  }
  if (run->sink) {
    if (!last) {
      BatchProgressEvent ev;
      ev.BatchID = run->id;
      ev.Phase = std::string(kPhaseComplete);
      if (abandoned) {
        // The store is not read any more: the tallies as they stand.
        ev = snapshot(run->id, kPhaseComplete);
      } else if (auto job = store_->GetBatchJob(WithoutCancel(run->ctx), run->id)) {
        ev.Total = job->TotalAgents;
        ev.Completed = job->CompletedAgents;
        ev.Successful = job->SuccessfulAgents;
        ev.Failed = job->FailedAgents;
        ev.Status = job->Status;
      }
      last = std::move(ev);
    }
    run->sink(std::move(*last), true);
  }
  {
    std::lock_guard lk(mu_);
    cancels_.erase(run->id);
  }
  std::lock_guard lk(runs_mu_);
  runs_.erase(run->id);
  if (--active_runs_ == 0) runs_cv_.notify_all();
}

Status BatchDispatcher::Shutdown(const Context& ctx) {
  std::vector<std::shared_ptr<Run>> runs;
  {
    std::lock_guard lk(runs_mu_);
    shutting_down_ = true;
    for (auto& [id, r] : runs_) runs.push_back(r);
  }
  for (auto& r : runs) r->abandoned.store(true);
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lk(mu_);
    for (auto& r : runs) {
      if (auto it = cancels_.find(r->id); it != cancels_.end()) cancels.push_back(it->second);
    }
  }
  // Their agents' waits end at once; what is being written finishes.
  for (auto& fn : cancels) fn();
  auto wake = ctx.OnDone([this] {
    std::lock_guard lk(runs_mu_);
    runs_cv_.notify_all();
  });
  std::unique_lock lk(runs_mu_);
  runs_cv_.wait(lk, [&] { return active_runs_ == 0 || ctx.Done(); });
  if (active_runs_ > 0) {
    return Unexpected(Errorf(
        "controlplane: batch dispatcher shutdown: {} batches still running: {}", active_runs_,
        ctx.Err()));
  }
  if (!runs.empty()) {
    log_.Info("controlplane: running batches left to the next start",
              logging::Int("count", static_cast<int64_t>(runs.size())));
  }
  return Ok();
}

Result<std::vector<state::AgentRecord>> ResolveTarget(
    const Context& ctx, state::AgentStore& agents, const std::vector<std::string>& agent_ids,
    const std::map<std::string, std::string>& labels, std::string_view hostname_pattern) {
  std::vector<state::AgentRecord> out;
  if (agent_ids.empty() && labels.empty() && hostname_pattern.empty()) return out;
  std::optional<glob::Pattern> pattern;
  if (!hostname_pattern.empty()) {
    auto p = glob::Pattern::Compile(hostname_pattern, glob::Dialect::kHostname);
    if (!p) {
      return Unexpected(
          Errorf("controlplane: hostname pattern {}: {}", QuoteInput(hostname_pattern), p.error()));
    }
    pattern = std::move(*p);
  }
  auto all = agents.ListAgents(ctx, state::AgentFilter{});
  if (!all) return Unexpected(Errorf("controlplane: list agents: {}", all.error()));
  // Named ids are looked up, not scanned: a target of every agent of a
  // large fleet would otherwise compare each agent with each id.
  const std::unordered_set<std::string_view> named(agent_ids.begin(), agent_ids.end());
  for (auto& a : *all) {
    if (!named.empty() && !named.contains(a.ID)) continue;
    bool labels_ok = true;
    for (const auto& [k, v] : labels) {
      std::string have;
      if (a.Labels) {
        if (auto it = a.Labels->find(k); it != a.Labels->end()) have = it->second;
      }
      if (have != v) {
        labels_ok = false;
        break;
      }
    }
    if (!labels_ok) continue;
    if (pattern && !pattern->Match(a.Hostname)) continue;
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace qmhub::controlplane
