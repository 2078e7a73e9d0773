#pragma once

// Deletes old events from the event store on a timer: one background task
// wakes at a jittered interval and, while this server is the cluster leader
// (always, without clustering), applies the retention policies through the
// store.
//
//   auto r = NewRetentionEnforcer({WithRetentionStore(store.get()),
//                                  WithRetentionPolicies({{"agent.heartbeat", 24 * kHour, 0}})});
//   (*r)->Start(ctx);      // the first pass one wait from now
//   (*r)->Stop(ctx10s);    // aborts a pass in progress

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "events/store.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"
#include "logging/logger.h"
#include "state/store.h"

namespace qmhub::events {

// Whether this node is the leader; may be called from the retention task at
// any time.
using LeaderCheck = std::function<bool()>;
bool AlwaysLeader();

// 64 random bits per call; the wait uses the top 53.
using RandomSource = std::function<uint64_t()>;

struct RetentionConfig {
  EventStore* store = nullptr;  // required; must outlive the enforcer
  std::vector<RetentionPolicy> policies;
  Duration interval = kHour;
  double jitter = 0.1;
  logging::Logger logger{};
  LeaderCheck leaderCheck = AlwaysLeader;
  std::function<Time()> now = Time::Now;
  RandomSource random;  // empty: a seeded generator of the enforcer's own
};

using RetentionOption = std::function<void(RetentionConfig&)>;

RetentionOption WithRetentionStore(EventStore* store);
// Copied; an empty list gives the default policy (every type, 168 h,
// 1,000,000 events).
RetentionOption WithRetentionPolicies(std::vector<RetentionPolicy> policies);
// Applied only when greater than 0.
RetentionOption WithRetentionInterval(Duration interval);
// Applied only when within [0, 0.5].
RetentionOption WithRetentionJitter(double jitter);
// Applied only when a logger is given.
RetentionOption WithRetentionLogger(std::optional<logging::Logger> logger);
// Applied only when a function is given.
RetentionOption WithRetentionLeaderCheck(LeaderCheck check);
// For tests: the clock of LastRunAt and the random source of the waits.
RetentionOption WithRetentionClock(std::function<Time()> now);
RetentionOption WithRetentionRandom(RandomSource random);

// The policy applied when none is configured.
RetentionPolicy DefaultRetentionPolicy();

class RetentionEnforcer {
 public:
  explicit RetentionEnforcer(RetentionConfig cfg);
  // Stops the task without a deadline.
  ~RetentionEnforcer();
  RetentionEnforcer(const RetentionEnforcer&) = delete;
  RetentionEnforcer& operator=(const RetentionEnforcer&) = delete;

  // Starts the task on a context of its own; a second call fails with
  // "events: retention: already started".
  Status Start(const Context& ctx);
  // Cancels the task (a pass in progress is aborted) and waits for it within
  // ctx; ctx's error when it ends first. Not started: success.
  Status Stop(const Context& ctx);
  // One pass: nothing (0, success) when not the leader; else every policy
  // through the store, counted. The store's count and error on failure.
  state::PartialCount RunOnce(const Context& ctx);
  // The wait before the next pass.
  Duration NextWait();

  // Zero before the first pass that ran on the leader.
  Time LastRunAt() const;
  int64_t LastRunDeleted() const { return last_deleted_.load(); }
  int64_t TotalDeleted() const { return total_deleted_.load(); }
  int64_t RunsFailed() const { return runs_failed_.load(); }
  const std::vector<RetentionPolicy>& Policies() const { return cfg_.policies; }

 private:
  void run();

  RetentionConfig cfg_;
  std::mutex random_mu_;
  std::atomic<bool> started_{false};
  std::atomic<bool> used_{false};
  Context task_ctx_;
  CancelFunc cancel_;
  std::thread task_;
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;

  std::atomic<bool> ran_{false};
  std::atomic<int64_t> last_run_ns_{0};
  std::atomic<int64_t> last_deleted_{0};
  std::atomic<int64_t> total_deleted_{0};
  std::atomic<int64_t> runs_failed_{0};
};

// Fails with "events: retention: store is required (use
// WithRetentionStore)" without a store.
Result<std::unique_ptr<RetentionEnforcer>> NewRetentionEnforcer(
    const std::vector<RetentionOption>& options);

}  // namespace qmhub::events
