#pragma once

// Finishing the batch jobs that a previous run of the server left
// unfinished. Batches are not resumed: their tasks lived in that process.
// Run once at start-up, before any batch of this run is created.
//
//   auto n = FinishInterruptedBatches(ctx, *store, *store, log, Time::Now());

#include <cstdint>
#include <string_view>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"
#include "logging/logger.h"
#include "state/store.h"

namespace qmhub::controlplane {

// The error of each agent result written for an agent that had none.
inline constexpr std::string_view kRestartedBeforeAnswer =
    "server restarted before the agent answered";

// Finishes every batch job stored "pending" or "running": agents with a
// stored result keep it; each agent without one (known from the commands the
// batch dispatched) gets a failed result with kRestartedBeforeAnswer, and
// agents the batch never reached count as failed; the job then ends
// "completed", "failed" or "partial" as a finished batch does, "failed" when
// it has no agents. Nothing else of the records changes. A job that cannot
// be finished is logged and left for the next start. Returns the number of
// jobs finished; an error only when the jobs cannot be listed.
Result<int64_t> FinishInterruptedBatches(const Context& ctx, state::BatchJobStore& batches,
                                         state::CommandStore& commands,
                                         const logging::Logger& log, Time now);

// The final status of a batch with these counts.
std::string_view FinalBatchStatus(int64_t total, int64_t successful, int64_t failed);

}  // namespace qmhub::controlplane
