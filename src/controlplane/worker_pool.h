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
// A step goes to a worker as IdleWorkers hands it over: a sleeping worker is
// woken only for a step that no awake one will take, and no wake-up finds
// its step gone.

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/error.h"
#include "kit/idle_workers.h"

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
  // Starts one more worker, on its way to the line; mu_ is held. Empty on
  // success.
  Error growLocked();
  void run(IdleWorkers::Sleeper& self);

  const size_t max_threads_;
  mutable std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  // queue_'s size, as IdleWorkers reads it.
  std::atomic<size_t> queued_{0};
  std::vector<std::thread> threads_;
  IdleWorkers idle_;  // under mu_
  bool stopping_ = false;
};

}  // namespace qmhub::controlplane
