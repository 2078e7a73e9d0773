#pragma once

// A bounded pool of worker threads for the short steps of batch runs:
// dispatching a command, recording an agent's result, finalising a batch.
// Nothing waits on a worker for an agent's answer; a waiting command is a
// callback, not a thread.
//
//   WorkerPool pool(32);
//   if (auto st = pool.Reserve(); !st) ...  // kErrServerBusy: no thread at all
//   pool.Post([] { ... });
//
// Threads are started as work arrives, up to the bound, and live until the
// pool is destroyed. A thread that cannot be started is not an error while
// another one runs (the work waits its turn).
//
// A step is short and a batch posts them in a steady stream, so handing one
// over is most of what it costs: a worker that has just finished looks for
// the next step for a moment (one worker at a time) before it sleeps, and a
// step wakes a sleeper only when no awake worker is on its way to take it,
// and then one sleeper of its own (the last to go to sleep). No worker is
// woken to find the step gone.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/error.h"

namespace qmhub::controlplane {

inline constexpr size_t kDefaultBatchWorkers = 128;

class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads = kDefaultBatchWorkers);
  ~WorkerPool();  // runs what is queued, then joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Ok when at least one worker runs or can be started; else kErrServerBusy
  // ("server busy: cannot start a worker thread: <why>").
  Status Reserve();
  // Queues fn. Always accepted: with no worker at all (none could ever be
  // started) fn runs at once on the calling thread.
  void Post(std::function<void()> fn);

  size_t Threads() const;

 private:
  // A worker asleep, waiting to be woken for a step.
  struct Sleeper {
    std::condition_variable cv;
    bool woken = false;
  };
  // Starts one more worker, on its way to the line; mu_ is held. Empty on
  // success.
  Error growLocked();
  void run(Sleeper& self);
  // Waits (mu_ held, let go meanwhile) until the line has a step or the pool
  // stops with none left (false).
  bool awaitStep(std::unique_lock<std::mutex>& lk, Sleeper& self);
  // The sleeper to wake for the step just queued, or null; mu_ is held.
  Sleeper* sleeperToWakeLocked();

  const size_t max_threads_;
  mutable std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  // queue_'s size, for the looking worker, which reads it without mu_.
  std::atomic<size_t> queued_{0};
  std::vector<std::thread> threads_;
  // One per thread started, kept as long as the pool: a wake-up given after
  // mu_ is let go never meets a gone one.
  std::vector<std::unique_ptr<Sleeper>> sleeper_store_;
  std::vector<Sleeper*> sleepers_;  // the last to sleep at the back
  int looking_ = 0;                 // 0 or 1: a worker looking without sleeping
  int waking_ = 0;                  // woken or new, not at the line yet
  bool stopping_ = false;
};

}  // namespace qmhub::controlplane
