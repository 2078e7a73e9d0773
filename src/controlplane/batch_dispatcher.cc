#include "controlplane/batch_dispatcher.h"

#include <condition_variable>
#include <optional>
#include <utility>

#include "controlplane/batch_recovery.h"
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
                        : std::function<std::string()>([] { return NewUUIDv4(); })),
      progress_interval_(cfg.ProgressInterval > Duration::zero() ? cfg.ProgressInterval
                                                                 : kBatchProgressInterval) {}

BatchDispatcher::~BatchDispatcher() {
  // Running batches are cancelled in memory only; their stored jobs keep
  // their status until the next start finishes them.
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, fn] : cancels_) cancels.push_back(fn);
  }
  for (auto& fn : cancels) fn();
  Wait();
}

void BatchDispatcher::Wait() {
  for (;;) {
    std::vector<std::thread> tasks;
    {
      std::lock_guard lk(tasks_mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (auto& t : tasks) t.join();
  }
}

Result<state::BatchJobRecord> BatchDispatcher::readBatch(const Context& ctx,
                                                         std::string_view batch_id) {
  if (batch_id.empty()) return Unexpected(Error("controlplane: batch ID is required"));
  auto job = store_->GetBatchJob(ctx, batch_id);
  if (!job) {
    if (Is(job.error(), state::kErrNotFound)) return Unexpected(kErrBatchNotFound);
    return Unexpected(Errorf("controlplane: get batch {}: {}", Quote(batch_id), job.error()));
  }
  return job;
}

std::shared_ptr<BatchDispatcher::Counter> BatchDispatcher::counter(const std::string& batch_id) {
  std::lock_guard lk(mu_);
  auto it = counters_.find(batch_id);
  return it == counters_.end() ? nullptr : it->second;
}

Result<std::string> BatchDispatcher::CreateBatch(const Context& ctx, const BatchRequest& req) {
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
  job.Status = std::string(kBatchPending);
  job.Concurrency = concurrency;
  job.TotalAgents = req.TotalAgents;
  job.CreatedAt = now_();
  if (auto st = store_->CreateBatchJob(ctx, &job); !st) {
    return Unexpected(Errorf("controlplane: persist batch: {}", st.error()));
  }
  {
    auto c = std::make_shared<Counter>();
    c->total = req.TotalAgents;
    std::lock_guard lk(mu_);
    counters_[id] = std::move(c);
  }
  log_.Debug("controlplane: batch created", logging::Str("batch_id", id),
             logging::Int("total_agents", req.TotalAgents), logging::Int("concurrency", concurrency));
  return id;
}

Status BatchDispatcher::MarkRunning(const Context& ctx, std::string_view batch_id) {
  auto job = readBatch(ctx, batch_id);
  if (!job) return Unexpected(job.error());
  if (job->Status != kBatchPending) {
    return Unexpected(Errorf("{}: status={}", kErrBatchInvalidState, Quote(job->Status)));
  }
  if (auto st = store_->MarkBatchJobRunning(ctx, batch_id, now_()); !st) {
    return Unexpected(
        Errorf("controlplane: mark batch running {}: {}", Quote(batch_id), st.error()));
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
  if (batch_id.empty()) {
    return Unexpected(Error("controlplane: RecordAgentResult requires a batch ID"));
  }
  if (result.AgentID.empty()) {
    return Unexpected(Error("controlplane: RecordAgentResult requires an agent ID"));
  }
  auto job = readBatch(ctx, batch_id);
  if (!job) return Unexpected(job.error());
  if (job->Status != kBatchRunning) {
    return Unexpected(Errorf("{}: status={}", kErrBatchInvalidState, Quote(job->Status)));
  }
  auto c = counter(std::string(batch_id));
  if (!c) return Unexpected(Errorf("{}: batch no longer running", kErrBatchInvalidState));
  std::lock_guard lk(c->mu);
  if (c->completed >= c->total) {
    return Unexpected(Errorf("{}: completed={} already equals total={}", kErrBatchInvalidState,
                             c->completed, c->total));
  }
  result.BatchJobID = std::string(batch_id);
  if (auto st = store_->CreateBatchAgentResult(ctx, &result); !st) {
    return Unexpected(Errorf("controlplane: persist agent result: {}", st.error()));
  }
  ++c->completed;
  if (result.Success) {
    ++c->successful;
  } else {
    ++c->failed;
  }
  if (auto st = store_->UpdateBatchJobCounts(ctx, batch_id, c->completed, c->successful, c->failed);
      !st) {
    log_.Warn("controlplane: update batch counts failed; in-memory counter ahead of DB",
              logging::Str("batch_id", batch_id), logging::Err(st.error()));
    return Unexpected(Errorf("controlplane: update batch counts: {}", st.error()));
  }
  return Ok();
}

Result<std::string> BatchDispatcher::Finalize(const Context& ctx, std::string_view batch_id) {
  auto job = readBatch(ctx, batch_id);
  if (!job) return Unexpected(job.error());
  if (job->Status != kBatchRunning) {
    return Unexpected(Errorf("{}: status={}", kErrBatchInvalidState, Quote(job->Status)));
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
    return Unexpected(Errorf("controlplane: finalize batch {}: {}", Quote(batch_id), st.error()));
  }
  {
    std::lock_guard lk(mu_);
    counters_.erase(std::string(batch_id));
  }
  log_.Info("controlplane: batch finalized", logging::Str("batch_id", batch_id),
            logging::Str("status", status), logging::Int("successful", c->successful),
            logging::Int("failed", c->failed));
  return status;
}

Status BatchDispatcher::Cancel(const Context& ctx, std::string_view batch_id) {
  auto job = readBatch(ctx, batch_id);
  if (!job) return Unexpected(job.error());
  if (job->Status == kBatchPending || job->Status == kBatchRunning) {
    if (auto st = store_->FinalizeBatchJob(ctx, batch_id, kBatchCancelled, now_()); !st) {
      return Unexpected(Errorf("controlplane: cancel batch {}: {}", Quote(batch_id), st.error()));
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
  return Unexpected(Errorf("{}: status={}", kErrBatchInvalidState, Quote(job->Status)));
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

void BatchDispatcher::emitSnapshot(const std::shared_ptr<BatchProgressQueue>& q,
                                   const std::string& batch_id, std::string_view phase) {
  if (!q) return;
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
  q->TrySend(std::move(ev));
}

Result<std::string> BatchDispatcher::ExecuteBatch(const Context& ctx, const BatchRequest& req,
                                                  const std::vector<std::string>& agent_ids,
                                                  std::shared_ptr<BatchExecutor> executor,
                                                  std::shared_ptr<BatchProgressQueue> progress) {
  if (!executor) return Unexpected(Errorf("{}: BatchExecutor is required", kErrInvalidBatchRequest));
  if (agent_ids.empty()) {
    return Unexpected(Errorf("{}: agentIDs must be non-empty", kErrInvalidBatchRequest));
  }
  BatchRequest r = req;
  r.TotalAgents = static_cast<int64_t>(agent_ids.size());
  auto id = CreateBatch(ctx, r);
  if (!id) return id;
  auto [bctx, cancel] = WithCancel(WithoutCancel(ctx));
  {
    std::lock_guard lk(mu_);
    cancels_[*id] = cancel;
  }
  int concurrency = r.Concurrency <= 0 ? default_concurrency_ : r.Concurrency;
  std::lock_guard lk(tasks_mu_);
  tasks_.emplace_back([this, bctx = bctx, batch_id = *id, concurrency, command = r.Command,
                       args = r.Args, opts = r.Options, agent_ids, executor = std::move(executor),
                       progress = std::move(progress)]() mutable {
    runBatch(std::move(bctx), std::move(batch_id), concurrency, std::move(command),
             std::move(args), std::move(opts), std::move(agent_ids), std::move(executor),
             std::move(progress));
  });
  return id;
}

void BatchDispatcher::runBatch(Context bctx, std::string batch_id, int concurrency,
                               std::string command, std::vector<std::string> args,
                               CommandOptions opts, std::vector<std::string> agent_ids,
                               std::shared_ptr<BatchExecutor> executor,
                               std::shared_ptr<BatchProgressQueue> progress) {
  auto dropCancel = [&] {
    std::lock_guard lk(mu_);
    cancels_.erase(batch_id);
  };
  if (auto st = MarkRunning(bctx, batch_id); !st) {
    log_.Debug("controlplane: batch did not start", logging::Str("batch_id", batch_id),
               logging::Err(st.error()));
    emitSnapshot(progress, batch_id, kPhaseComplete);
    if (progress) progress->Close();
    dropCancel();
    return;
  }
  auto [run_ctx, end_run] = WithCancel(bctx);
  std::thread progress_task;
  if (progress) {
    emitSnapshot(progress, batch_id, kPhaseStart);
    progress_task = std::thread([this, run_ctx = run_ctx, &progress, &batch_id] {
      while (!run_ctx.WaitFor(progress_interval_)) {
        emitSnapshot(progress, batch_id, kPhaseProgress);
      }
    });
  }

  std::mutex slots_mu;
  std::condition_variable slots_cv;
  int running = 0;
  std::vector<std::thread> agents;
  {
    auto wake = bctx.OnDone([&] {
      std::lock_guard lk(slots_mu);
      slots_cv.notify_all();
    });
    for (const auto& agent_id : agent_ids) {
      {
        std::unique_lock lk(slots_mu);
        slots_cv.wait(lk, [&] { return running < concurrency || bctx.Done(); });
        if (bctx.Done()) break;
        ++running;
      }
      agents.emplace_back([&, agent_id] {
        runOneAgent(bctx, batch_id, agent_id, command, args, opts, *executor);
        std::lock_guard lk(slots_mu);
        --running;
        slots_cv.notify_all();
      });
    }
    for (auto& t : agents) t.join();
  }
  end_run();
  if (progress_task.joinable()) progress_task.join();

  if (!bctx.Done()) {
    if (auto st = Finalize(bctx, batch_id); !st) {
      log_.Warn("controlplane: finalize batch failed", logging::Str("batch_id", batch_id),
                logging::Err(st.error()));
    }
  }
  if (progress) {
    BatchProgressEvent ev;
    ev.BatchID = batch_id;
    ev.Phase = std::string(kPhaseComplete);
    if (auto job = store_->GetBatchJob(Context::Background(), batch_id)) {
      ev.Total = job->TotalAgents;
      ev.Completed = job->CompletedAgents;
      ev.Successful = job->SuccessfulAgents;
      ev.Failed = job->FailedAgents;
      ev.Status = job->Status;
    }
    progress->TrySend(std::move(ev));
    progress->Close();
  }
  dropCancel();
}

void BatchDispatcher::runOneAgent(const Context& bctx, const std::string& batch_id,
                                  const std::string& agent_id, const std::string& command,
                                  const std::vector<std::string>& args, const CommandOptions& opts,
                                  BatchExecutor& executor) {
  state::BatchAgentResultRecord rec;
  auto r = executor.Execute(bctx, batch_id, agent_id, command, args, opts);
  if (r) {
    rec = std::move(*r);
  } else {
    rec.Success = false;
    rec.ExitCode = 0;
    rec.Error = r.error().message();
    rec.StartedAt = rec.CompletedAt = now_();
  }
  rec.AgentID = agent_id;
  if (auto st = RecordAgentResult(bctx, batch_id, std::move(rec)); !st) {
    if (Is(st.error(), kErrBatchInvalidState)) {
      log_.Debug("controlplane: result dropped after cancel", logging::Str("batch_id", batch_id),
                 logging::Str("agent_id", agent_id));
    } else {
      log_.Warn("controlplane: record agent result failed", logging::Str("batch_id", batch_id),
                logging::Str("agent_id", agent_id), logging::Err(st.error()));
    }
  }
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
          Errorf("controlplane: hostname pattern {}: {}", Quote(hostname_pattern), p.error()));
    }
    pattern = std::move(*p);
  }
  auto all = agents.ListAgents(ctx, state::AgentFilter{});
  if (!all) return Unexpected(Errorf("controlplane: list agents: {}", all.error()));
  for (auto& a : *all) {
    if (!agent_ids.empty()) {
      bool found = false;
      for (const auto& id : agent_ids) found = found || id == a.ID;
      if (!found) continue;
    }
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
