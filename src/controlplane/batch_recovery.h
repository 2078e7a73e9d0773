#pragma once

// Finishing the batch jobs that a previous run of the server left
// unfinished, and giving their agents' late answers their place. Batches are
// not resumed: their tasks lived in that process. FinishInterruptedBatches
// runs once at start-up, before any batch of this run is created.
//
//   auto n = FinishInterruptedBatches(ctx, *store, *store, node, log, Time::Now());
//   router_cfg.LateReply = SettleLateBatchReplies(store, store, log);

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "controlplane/response_router.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"
#include "logging/logger.h"
#include "state/store.h"

namespace qmhub::controlplane {

// The error of each agent result written for an agent that had none.
inline constexpr std::string_view kRestartedBeforeAnswer =
    "server restarted before the agent answered";

// Finishes every batch job stored "pending" or "running" (with a node, the
// cluster member this server is, only the jobs of that member and those
// stored without one: the other members on the same database run theirs).
// Agents with a stored result keep it. An agent without one whose command
// had already ended "completed" gets that outcome; every other agent without
// one gets a failed result with kRestartedBeforeAnswer: the agents the job
// stored when it was created, or, for a job stored without them, the agents
// known from the commands it dispatched, and then the agents it never
// reached count as failed without a result of their own. The job then ends
// "completed", "failed" or "partial" as a finished batch does, "failed" when
// it has no agents. Nothing else of the records changes. A job that cannot
// be finished is logged and left for the next start. Returns the number of
// jobs finished; an error only when the jobs cannot be listed.
Result<int64_t> FinishInterruptedBatches(const Context& ctx, state::BatchJobStore& batches,
                                         state::CommandStore& commands,
                                         const std::optional<std::string>& node,
                                         const logging::Logger& log, Time now);

// The response router's LateReply: a reply to a command of a batch whose
// result for that agent is still the kRestartedBeforeAnswer stand-in (the
// agent answered after the restart) replaces the stand-in with the reply's
// outcome, as a running batch would have stored it, and the job's counts and
// final status follow. Any other reply is left alone.
LateReplyFunc SettleLateBatchReplies(std::shared_ptr<state::CommandStore> commands,
                                     std::shared_ptr<state::BatchJobStore> batches,
                                     logging::Logger log);

// The final status of a batch with these counts.
std::string_view FinalBatchStatus(int64_t total, int64_t successful, int64_t failed);

}  // namespace qmhub::controlplane
