#include "controlplane/batch_recovery.h"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "controlplane/batch_dispatcher.h"
#include "controlplane/batch_executor.h"

namespace qmhub::controlplane {

namespace {

// The result of an agent without one: its command's outcome when the agent
// answered it with success before the restart, else the stand-in.
state::BatchAgentResultRecord unansweredResult(const state::BatchJobRecord& job,
                                               const std::string& agent,
                                               const state::CommandRecord* cmd, Time now) {
  state::BatchAgentResultRecord r;
  r.BatchJobID = job.ID;
  r.AgentID = agent;
  if (cmd != nullptr) r.StartedAt = cmd->StartedAt;
  if (cmd != nullptr && cmd->Status == kCommandCompleted) {
    r.Success = cmd->ExitCode == 0;
    r.ExitCode = cmd->ExitCode;
    r.Stdout = cmd->Stdout;
    r.Stderr = cmd->Stderr;
    // A completed command without a completion time gets the recovery time instead.
    r.CompletedAt = cmd->CompletedAt.IsZero() ? now : cmd->CompletedAt;
    return r;
  }
  r.Success = false;
  r.ExitCode = 0;
  r.Error = std::string(kRestartedBeforeAnswer);
  r.CompletedAt = now;
  return r;
}

Status finishOne(const Context& ctx, state::BatchJobStore& batches, state::CommandStore& commands,
                 const state::BatchJobRecord& job, Time now) {
  auto results = batches.ListBatchAgentResults(ctx, job.ID);
  if (!results) return Unexpected(Errorf("list agent results: {}", results.error()));
  // Stored results are counted as they are and their agents skipped below, so a repeated run adds
  // no second result for them.
  std::set<std::string> answered;
  int64_t successful = 0, failed = 0;
  for (const auto& r : *results) {
    answered.insert(r.AgentID);
    ++(r.Success ? successful : failed);
  }

  state::CommandFilter f;
  f.Principal = BatchPrincipal(job.ID);
  auto cmds = commands.ListCommands(ctx, f);
  if (!cmds) return Unexpected(Errorf("list commands: {}", cmds.error()));
  // Agent id to its first command, in agent order.
  std::map<std::string, const state::CommandRecord*> first;
  for (const auto& c : *cmds) {
    auto [it, added] = first.try_emplace(c.AgentID, &c);
    // The earliest start wins, and on a tie the command listed first stays. The map holds pointers
    // into cmds, which must stay unchanged while the map is used.
    if (!added && c.StartedAt < it->second->StartedAt) it->second = &c;
  }
  // The agents owed a result: the job's own list, or (stored without one)
  // those its commands name.
  std::vector<std::string> owed;
  if (job.AgentIDs) {
    std::set<std::string> seen;
    for (const auto& a : *job.AgentIDs) {
      // The insert into seen drops duplicates: the list a, b, a with b already answered leaves
      // only a.
      if (!answered.contains(a) && seen.insert(a).second) owed.push_back(a);
    }
  } else {
    for (const auto& [agent, cmd] : first) {
      if (!answered.contains(agent)) owed.push_back(agent);
    }
  }
  for (const auto& agent : owed) {
    auto it = first.find(agent);
    state::BatchAgentResultRecord r =
        unansweredResult(job, agent, it == first.end() ? nullptr : it->second, now);
    if (auto st = batches.CreateBatchAgentResult(ctx, &r); !st) {
      return Unexpected(Errorf("persist agent result for {}: {}", agent, st.error()));
    }
    ++(r.Success ? successful : failed);
  }
  // A job stored without its agents: those it never reached left no
  // command and so no name; they count as failed, without a result.
  const int64_t known = successful + failed;
  // With TotalAgents 5, 3 successful and 1 failed, known is 4 and failed becomes 2.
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
  // Checked first, because a total of 0 with 0 successes would otherwise count as completed.
  if (total <= 0) return kBatchFailed;
  if (successful == total) return kBatchCompleted;
  if (failed == total) return kBatchFailed;
  return kBatchPartial;
}

Result<int64_t> FinishInterruptedBatches(const Context& ctx, state::BatchJobStore& batches,
                                         state::CommandStore& commands,
                                         const std::optional<std::string>& node,
                                         const logging::Logger& log, Time now) {
  std::vector<state::BatchJobRecord> left;
  for (std::string_view status : {kBatchPending, kBatchRunning}) {
    state::BatchJobFilter f;
    f.Status = std::string(status);
    if (node) f.NodeIDs = {*node, ""};
    // All jobs are collected before the first is changed, so a listing error returns with no job
    // touched.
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
      // One job's failure does not hold up the rest, and it is left out of the returned count.
      continue;
    }
    ++finished;
  }
  if (finished > 0) {
    log.Info("controlplane: finished interrupted batches", logging::Int("count", finished));
  }
  return finished;
}

LateReplyFunc SettleLateBatchReplies(std::shared_ptr<state::CommandStore> commands,
                                     std::shared_ptr<state::BatchJobStore> batches,
                                     logging::Logger log) {
  // The callback shares ownership of both stores and holds its own logger, so it can outlive this
  // call.
  return [commands = std::move(commands), batches = std::move(batches), log = std::move(log)](
             const Context& ctx, const std::string& command_id, const AgentResponsePayload& reply) {
    auto cmd = commands->GetCommand(ctx, command_id);
    if (!cmd) return;
    // This view points into cmd->Principal, so it is valid only while cmd lives.
    const std::string_view batch = BatchOfPrincipal(cmd->Principal);
    if (batch.empty()) return;
    state::BatchAgentResultRecord r =
        responseToBatchResult(batch, cmd->AgentID, cmd->StartedAt, reply);
    auto st = batches->SettleBatchAgentResult(ctx, &r, kRestartedBeforeAnswer);
    if (!st) {
      if (!Is(st.error(), state::kErrNotFound)) {
        log.Warn("controlplane: late batch result not stored", logging::Str("batch_id", batch),
                 logging::Str("agent_id", cmd->AgentID), logging::Err(st.error()));
      }
      return;
    }
    log.Info("controlplane: late answer of an interrupted batch stored",
             logging::Str("batch_id", batch), logging::Str("agent_id", cmd->AgentID),
             logging::Bool("success", r.Success));
  };
}

}  // namespace qmhub::controlplane
