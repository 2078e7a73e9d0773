#pragma once

// The batch dispatcher: runs one command on a list of agents with bounded
// concurrency. It stores the batch job and each agent's result, mirrors the
// counts in memory while the batch runs, reports progress snapshots, decides
// the final status and lets an operator cancel a batch.
//
//   auto bd = NewBatchDispatcher(store, log);
//   auto id = (*bd)->ExecuteBatch(ctx, req, {"a1", "a2"}, executor, progress);
//
// A batch runs in a task of its own that outlives the caller's context.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "controlplane/batch_executor.h"
#include "kit/channel.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"
#include "logging/logger.h"
#include "state/store.h"

namespace qmhub::controlplane {

inline const Sentinel kErrInvalidBatchRequest{"controlplane: invalid batch request"};
inline const Sentinel kErrBatchNotFound{"controlplane: batch not found"};
inline const Sentinel kErrBatchInvalidState{"controlplane: batch in invalid state for operation"};
inline const Sentinel kErrBatchAlreadyFinalized{"controlplane: batch already finalized"};

// Batch job status words of the stored batch job.
inline constexpr std::string_view kBatchPending = "pending";
inline constexpr std::string_view kBatchRunning = "running";
inline constexpr std::string_view kBatchCompleted = "completed";
inline constexpr std::string_view kBatchFailed = "failed";
inline constexpr std::string_view kBatchPartial = "partial";
inline constexpr std::string_view kBatchCancelled = "cancelled";

inline constexpr int kDefaultBatchConcurrency = 10;
inline constexpr Duration kBatchProgressInterval = 500 * kMillisecond;

// What a batch is created with. Target is stored unchanged (each value one
// JSON value in its compact text).
struct BatchRequest {
  std::string ID{};  // empty: a new id
  state::JSONObject Target{};
  std::string Command;
  std::vector<std::string> Args{};
  int Concurrency = 0;  // 0 or less: the default
  int64_t TotalAgents = 0;
  // The agents the batch runs on, stored with it so that a restart can
  // tell which of them never reported (ExecuteBatch fills it; empty: none
  // stored).
  std::vector<std::string> AgentIDs{};
  // Passed to the executor for every agent; not stored with the batch.
  CommandOptions Options{};
  // Writes that belong with the batch's start (the call's audit entry of
  // its authorisation): made in the commit of a batch of one's job and
  // command, else on their own before the job is stored; made on their own
  // too when the batch is refused or its commit fails. Each runs once.
  std::vector<std::function<void(const Context& ctx)>> WithJob{};
};

inline constexpr std::string_view kPhaseStart = "start";
inline constexpr std::string_view kPhaseProgress = "progress";
inline constexpr std::string_view kPhaseComplete = "complete";

struct BatchProgressEvent {
  std::string BatchID;
  std::string Phase;  // "start", "progress" or "complete"
  int64_t Total = 0;
  int64_t Completed = 0;
  int64_t Successful = 0;
  int64_t Failed = 0;
  std::string Status;  // only in the final event of a batch that started
};

using BatchProgressQueue = Channel<BatchProgressEvent>;

struct BatchSummary {
  int64_t Total = 0;
  int64_t Successful = 0;
  int64_t Failed = 0;
  double SuccessRate = 0;
};

// Where a batch's snapshots go: every snapshot in order; last is true for
// the batch's final one (sent once, when the batch's run has ended).
using BatchProgressSink = std::function<void(BatchProgressEvent ev, bool last)>;

struct BatchDispatcherConfig {
  std::shared_ptr<state::BatchJobStore> Store;
  logging::Logger Logger{};
  int DefaultConcurrency = 0;                // 0: 10
  std::function<Time()> Now{};               // default: the system clock
  // Default: time-ordered UUIDs (v7), for the reason of the command ids'.
  std::function<std::string()> NewID{};
  Duration ProgressInterval = Duration::zero();  // 0: 500 ms
  // Worker threads shared by every batch of this dispatcher (0: 128). Each
  // batch runs at most its concurrency of agents at once; an agent waiting
  // for its answer holds no worker, but a worker waits for the store's
  // commits of the steps it runs, so the bound is also how many of those
  // can share one commit.
  size_t MaxWorkers = 0;
  // The cluster member this server is, stored with every batch (empty
  // without clustering).
  std::string NodeID{};
};

class BatchDispatcher {
 public:
  ~BatchDispatcher();
  BatchDispatcher(const BatchDispatcher&) = delete;
  BatchDispatcher& operator=(const BatchDispatcher&) = delete;

  Result<std::string> CreateBatch(const Context& ctx, const BatchRequest& req);
  Status MarkRunning(const Context& ctx, std::string_view batch_id);
  Status RecordAgentResult(const Context& ctx, std::string_view batch_id,
                           state::BatchAgentResultRecord result);
  Result<std::string> Finalize(const Context& ctx, std::string_view batch_id);
  Status Cancel(const Context& ctx, std::string_view batch_id);
  Result<state::BatchJobRecord> GetBatch(const Context& ctx, std::string_view batch_id);
  Result<std::vector<state::BatchJobRecord>> ListBatches(const Context& ctx,
                                                         const state::BatchJobFilter& filter);
  Result<std::vector<state::BatchAgentResultRecord>> ListAgentResults(const Context& ctx,
                                                                      std::string_view batch_id);
  Result<state::BatchAgentResultRecord> GetAgentResult(const Context& ctx,
                                                       std::string_view batch_id,
                                                       std::string_view agent_id);
  Result<BatchSummary> Summary(const Context& ctx, std::string_view batch_id);

  // Stores the batch and starts its task; returns the batch id at once. The
  // progress queue (may be null) is closed after the final event.
  Result<std::string> ExecuteBatch(const Context& ctx, const BatchRequest& req,
                                   const std::vector<std::string>& agent_ids,
                                   std::shared_ptr<BatchExecutor> executor,
                                   std::shared_ptr<BatchProgressQueue> progress);

  // The same with a sink instead of a queue (may be empty). A batch that
  // cannot get a worker thread is refused with kErrServerBusy before it is
  // stored.
  //
  // With durable given, the id may come back before the job is durable:
  // *durable is then set to a call that waits until it is and gives the
  // flush's outcome (a failure as this would have returned it), which the
  // caller runs before it tells anyone the id; it stays empty when the job
  // is durable already. The flush of a batch of one is due a little late
  // (DeferredFlush::kLateDelay), so that the flush of its agent's answer,
  // when that comes soon, covers the job too: a caller that waits for the
  // answer first then waits once.
  Result<std::string> ExecuteBatchTo(const Context& ctx, const BatchRequest& req,
                                     const std::vector<std::string>& agent_ids,
                                     std::shared_ptr<BatchExecutor> executor,
                                     BatchProgressSink sink,
                                     std::function<Status()>* durable = nullptr);

  // Waits until every batch task started so far has ended.
  void Wait();

  // The end of the server: no batch starts any more, and every running one
  // stops where it is and writes nothing more (its job, its agents'
  // results and its commands are finished by the next start, see
  // FinishInterruptedBatches). Waits within ctx until no batch task runs,
  // so that nothing of a batch reaches the store after this returns;
  // "controlplane: batch dispatcher shutdown: ..." when ctx ended first.
  // Effective once; later calls only wait.
  Status Shutdown(const Context& ctx);

  // Worker threads running now (at most MaxWorkers).
  size_t WorkerThreads() const;

  int DefaultConcurrency() const { return default_concurrency_; }

 private:
  // The batch's tallies. Results are stored concurrently; the counts row is
  // written by one recorder at a time with the latest tallies, which covers
  // every result counted before it began (generation `gen`, written up to
  // `written`).
  struct Counter {
    std::mutex mu;
    int64_t total = 0, completed = 0, successful = 0, failed = 0;
    int64_t storing = 0;  // results taken but not counted yet
  };
  friend Result<std::unique_ptr<BatchDispatcher>> NewBatchDispatcher(BatchDispatcherConfig cfg);
  explicit BatchDispatcher(BatchDispatcherConfig cfg);

  struct Run;

  // What recording one agent's result did to the batch's tallies.
  struct Recorded {
    Status status = Ok();
    bool counted = false;  // the tallies took it (successful when success)
    bool success = false;
    bool ended = false;  // its write ended the job
  };
  // RecordAgentResult; with ended_at set, the write that counts the last
  // agent also ends the job (see CreateBatchAgentResultEnding).
  Recorded recordResult(const Context& ctx, std::string_view batch_id,
                        state::BatchAgentResultRecord result, Time ended_at);
  Result<std::string> createBatch(const Context& ctx, const BatchRequest& req, bool running);
  // The job record a request stores (checked; not stored yet).
  Result<state::BatchJobRecord> newJob(const BatchRequest& req, bool running);
  void fileCounter(const std::string& id, int64_t total);
  void logCreated(const Context& ctx, const state::BatchJobRecord& job);
  Result<state::BatchJobRecord> readBatch(const Context& ctx, std::string_view batch_id);
  std::shared_ptr<Counter> counter(const std::string& batch_id);
  BatchProgressEvent snapshot(const std::string& batch_id, std::string_view phase);
  void startRun(const std::shared_ptr<Run>& run);
  // Starts agents while the run has room.
  void launchMore(const std::shared_ptr<Run>& run);
  void agentDone(const std::shared_ptr<Run>& run, const std::string& agent_id,
                 Result<state::BatchAgentResultRecord> r);
  // The same inside an agent's reply commit: stored with the command's
  // result, the run going on once it committed.
  void agentDoneInCommit(class ReplyCommit& rc, const std::shared_ptr<Run>& run,
                         const std::string& agent_id, Result<state::BatchAgentResultRecord> r);
  // One agent of the run has ended: the next one starts, on this thread,
  // or the run ends.
  void agentFinished(const std::shared_ptr<Run>& run);
  void finishRun(const std::shared_ptr<Run>& run);
  void tickerLoop(std::stop_token st);

  const std::shared_ptr<state::BatchJobStore> store_;
  const logging::Logger log_;
  const int default_concurrency_;
  const std::function<Time()> now_;
  const std::function<std::string()> new_id_;
  const std::string node_id_;
  const Duration progress_interval_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Counter>, std::less<>> counters_;
  std::map<std::string, CancelFunc, std::less<>> cancels_;

  // Runs in progress, and the ones with a sink for the progress ticker.
  std::mutex runs_mu_;
  std::condition_variable runs_cv_;
  size_t active_runs_ = 0;
  std::map<std::string, std::shared_ptr<Run>, std::less<>> runs_;
  bool shutting_down_ = false;
  std::map<std::string, std::shared_ptr<Run>, std::less<>> ticking_;
  std::condition_variable_any ticker_cv_;
  std::jthread ticker_;

  std::unique_ptr<class WorkerPool> pool_;
};

// "controlplane: batch dispatcher Store is required",
// "controlplane: DefaultConcurrency must be >= 0, got %d".
Result<std::unique_ptr<BatchDispatcher>> NewBatchDispatcher(BatchDispatcherConfig cfg);

// The agents a target selects: every given criterion must hold (ids,
// labels with equal values — a missing label reads as empty — and a
// host-name glob). A target with no criterion selects none.
Result<std::vector<state::AgentRecord>> ResolveTarget(const Context& ctx,
                                                      state::AgentStore& agents,
                                                      const std::vector<std::string>& agent_ids,
                                                      const std::map<std::string, std::string>& labels,
                                                      std::string_view hostname_pattern);

}  // namespace qmhub::controlplane
