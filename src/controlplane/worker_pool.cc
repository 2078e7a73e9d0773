#include "controlplane/worker_pool.h"

#include <system_error>
#include <utility>

#include "controlplane/common.h"

namespace qmhub::controlplane {

WorkerPool::WorkerPool(size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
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
  try {
    threads_.emplace_back([this] { run(); });
  } catch (const std::system_error& e) {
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
  {
    std::lock_guard lk(mu_);
    if (!stopping_) {
      queue_.push_back(std::move(fn));
      if (queue_.size() > idle_ && threads_.size() < max_threads_) (void)growLocked();
      if (!threads_.empty()) {
        cv_.notify_one();
        return;
      }
      fn = std::move(queue_.back());
      queue_.pop_back();
    }
  }
  fn();
}

size_t WorkerPool::Threads() const {
  std::lock_guard lk(mu_);
  return threads_.size();
}

void WorkerPool::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      ++idle_;
      cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      continue;
    }
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    fn();
    fn = nullptr;
    lk.lock();
  }
}

}  // namespace qmhub::controlplane
