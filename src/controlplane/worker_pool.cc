#include "controlplane/worker_pool.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "controlplane/common.h"

namespace qmhub::controlplane {

namespace {
// A worker that has just finished sleeps at once instead of looking for
// the next step: a batch's steps follow its agents' answers, which the
// reply lanes take in on the same cores, and a worker that looks holds a
// core those lanes need. With cores to spare looking bought nothing; on two
// it cost about a fifth of a large batch's server time.
constexpr std::chrono::microseconds kLook{0};
}  // namespace

WorkerPool::WorkerPool(size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    threads.swap(threads_);
    idle_.WakeAll();
  }
  // The workers run what is queued before they leave.
  for (auto& t : threads) t.join();
  // Work queued after the last worker left (or with none ever started).
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu_);
      if (queue_.empty()) break;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

Error WorkerPool::growLocked() {
  IdleWorkers::Sleeper* self = idle_.Add();
  try {
    threads_.emplace_back([this, self] { run(*self); });
  } catch (const std::system_error& e) {
    idle_.DropLast();
    return Errorf("{}: cannot start a worker thread: {}", kErrServerBusy, e.code().message());
  }
  return Error();
}

Status WorkerPool::Reserve() {
  std::lock_guard lk(mu_);
  if (!threads_.empty()) return Ok();
  if (Error err = growLocked(); !err.empty()) return Unexpected(err);
  return Ok();
}

void WorkerPool::Post(std::function<void()> fn) {
  IdleWorkers::Sleeper* wake = nullptr;
  {
    std::lock_guard lk(mu_);
    if (!stopping_) {
      // A step beyond every worker that is or can be awake for it gets a
      // thread of its own (the workers running steps may be long about them).
      if (queue_.size() + 1 > idle_.Ready() && threads_.size() < max_threads_) (void)growLocked();
      if (!threads_.empty()) {
        queue_.push_back(std::move(fn));
        queued_.store(queue_.size(), std::memory_order_relaxed);
        wake = idle_.ToWake(queue_.size());
        fn = nullptr;
      }
    }
  }
  // Woken after mu_ is let go, so that the worker does not wake only to
  // wait for it.
  if (wake != nullptr) wake->cv.notify_one();
  // No worker at all (none could be started), or the pool is stopping.
  if (fn) fn();
}

size_t WorkerPool::Threads() const {
  std::lock_guard lk(mu_);
  return threads_.size();
}

void WorkerPool::run(IdleWorkers::Sleeper& self) {
  std::unique_lock lk(mu_);
  idle_.Arrived();
  const auto has_step = [&] { return !queue_.empty(); };
  const auto stopping = [&] { return stopping_; };
  while (idle_.Await(lk, self, queued_, kLook, has_step, stopping)) {
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_relaxed);
    lk.unlock();
    fn();
    fn = nullptr;
    lk.lock();
  }
}

}  // namespace qmhub::controlplane
