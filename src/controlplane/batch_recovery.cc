#include "controlplane/batch_recovery.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "controlplane/batch_dispatcher.h"

namespace qmhub::controlplane {

namespace {

// The principal of the commands a batch dispatches (batch executor).
std::string batchPrincipal(std::string_view batch_id) {
  return "batch:" + std::string(batch_id);
}

Status finishOne(const Context& ctx, state::BatchJobStore& batches, state::CommandStore& commands,
                 const state::BatchJobRecord& job, Time now) {
  auto results = batches.ListBatchAgentResults(ctx, job.ID);
  if (!results) return Unexpected(Errorf("list agent results: {}", results.error()));
  std::set<std::string> answered;
  int64_t successful = 0, failed = 0;
  for (const auto& r : *results) {
    answered.insert(r.AgentID);
    ++(r.Success ? successful : failed);
  }

  state::CommandFilter f;
  f.Principal = batchPrincipal(job.ID);
  auto cmds = commands.ListCommands(ctx, f);
  if (!cmds) return Unexpected(Errorf("list commands: {}", cmds.error()));
  // Agent id to the start of its command, in agent order.
  std::map<std::string, Time> unanswered;
  for (const auto& c : *cmds) {
    if (answered.contains(c.AgentID)) continue;
    auto [it, added] = unanswered.try_emplace(c.AgentID, c.StartedAt);
    if (!added && c.StartedAt < it->second) it->second = c.StartedAt;
  }
  for (const auto& [agent, started] : unanswered) {
    state::BatchAgentResultRecord r;
    r.BatchJobID = job.ID;
    r.AgentID = agent;
    r.Success = false;
    r.ExitCode = 0;
    r.Error = std::string(kRestartedBeforeAnswer);
    r.StartedAt = started;
    r.CompletedAt = now;
    if (auto st = batches.CreateBatchAgentResult(ctx, &r); !st) {
      return Unexpected(Errorf("persist agent result for {}: {}", agent, st.error()));
    }
    ++failed;
  }
  // Agents the batch never reached left no command and so no name: they
  // count as failed, without a result of their own.
  const int64_t known = successful + failed;
  if (job.TotalAgents > known) failed += job.TotalAgents - known;

  if (auto st = batches.UpdateBatchJobCounts(ctx, job.ID, successful + failed, successful, failed);
      !st) {
    return Unexpected(Errorf("update counts: {}", st.error()));
  }
  const std::string_view status = FinalBatchStatus(job.TotalAgents, successful, failed);
  if (auto st = batches.FinalizeBatchJob(ctx, job.ID, status, now); !st) {
    return Unexpected(Errorf("finalize: {}", st.error()));
  }
  return Ok();
}

}  // namespace

std::string_view FinalBatchStatus(int64_t total, int64_t successful, int64_t failed) {
  if (total <= 0) return kBatchFailed;
  if (successful == total) return kBatchCompleted;
  if (failed == total) return kBatchFailed;
  return kBatchPartial;
}

Result<int64_t> FinishInterruptedBatches(const Context& ctx, state::BatchJobStore& batches,
                                         state::CommandStore& commands,
                                         const logging::Logger& log, Time now) {
  std::vector<state::BatchJobRecord> left;
  for (std::string_view status : {kBatchPending, kBatchRunning}) {
    state::BatchJobFilter f;
    f.Status = std::string(status);
    auto list = batches.ListBatchJobs(ctx, f);
    if (!list) {
      return Unexpected(Errorf("controlplane: list unfinished batches: {}", list.error()));
    }
    for (auto& j : *list) left.push_back(std::move(j));
  }
  int64_t finished = 0;
  for (const auto& job : left) {
    if (auto st = finishOne(ctx, batches, commands, job, now); !st) {
      log.Warn("controlplane: finish interrupted batch failed", logging::Str("batch_id", job.ID),
               logging::Err(st.error()));
      continue;
    }
    ++finished;
  }
  if (finished > 0) {
    log.Info("controlplane: finished interrupted batches", logging::Int("count", finished));
  }
  return finished;
}

}  // namespace qmhub::controlplane
