#include "controlplane/worker_pool.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "controlplane/common.h"
#include "kit/spin_wait.h"

namespace qmhub::controlplane {

namespace {
// How long a worker that has just finished looks for the next step before
// it sleeps.
constexpr std::chrono::microseconds kLook{50};
}  // namespace

WorkerPool::WorkerPool(size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    threads.swap(threads_);
    for (Sleeper* s : sleepers_) {
      s->woken = true;
      ++waking_;
      s->cv.notify_one();
    }
    sleepers_.clear();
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
  auto sleeper = std::make_unique<Sleeper>();
  Sleeper* self = sleeper.get();
  try {
    threads_.emplace_back([this, self] { run(*self); });
  } catch (const std::system_error& e) {
    return Errorf("{}: cannot start a worker thread: {}", kErrServerBusy, e.code().message());
  }
  sleeper_store_.push_back(std::move(sleeper));
  ++waking_;  // it looks at the line first thing
  return Error();
}

Status WorkerPool::Reserve() {
  std::lock_guard lk(mu_);
  if (!threads_.empty()) return Ok();
  if (Error err = growLocked(); !err.empty()) return Unexpected(err);
  return Ok();
}

WorkerPool::Sleeper* WorkerPool::sleeperToWakeLocked() {
  // The awake workers (the one looking, those woken or new and on their
  // way) take the first steps of the line; a sleeper is woken for each step
  // beyond them.
  if (sleepers_.empty() || queue_.size() <= static_cast<size_t>(looking_ + waking_)) {
    return nullptr;
  }
  Sleeper* s = sleepers_.back();  // the last to sleep: its memory is still warm
  sleepers_.pop_back();
  s->woken = true;
  ++waking_;
  return s;
}

void WorkerPool::Post(std::function<void()> fn) {
  Sleeper* wake = nullptr;
  {
    std::lock_guard lk(mu_);
    if (!stopping_) {
      // A step beyond every worker that is or can be awake for it gets a
      // thread of its own (the workers running steps may be long about them).
      const size_t ready = sleepers_.size() + static_cast<size_t>(looking_ + waking_);
      if (queue_.size() + 1 > ready && threads_.size() < max_threads_) (void)growLocked();
      if (!threads_.empty()) {
        queue_.push_back(std::move(fn));
        queued_.store(queue_.size(), std::memory_order_relaxed);
        wake = sleeperToWakeLocked();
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

bool WorkerPool::awaitStep(std::unique_lock<std::mutex>& lk, Sleeper& self) {
  for (;;) {
    if (!queue_.empty()) return true;
    if (stopping_) return false;
    if (looking_ == 0) {
      // Look for the next step for a moment, without the lock: a steady
      // stream of steps then finds a worker awake and wakes none.
      looking_ = 1;
      lk.unlock();
      (void)LookForWork(queued_, kLook);
      lk.lock();
      looking_ = 0;
      if (!queue_.empty()) return true;
      if (stopping_) return false;
    }
    self.woken = false;
    sleepers_.push_back(&self);
    self.cv.wait(lk, [&] { return self.woken; });
    --waking_;
  }
}

void WorkerPool::run(Sleeper& self) {
  std::unique_lock lk(mu_);
  --waking_;  // counted on its way since it was started
  while (awaitStep(lk, self)) {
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
