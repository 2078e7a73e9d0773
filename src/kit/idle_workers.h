#pragma once

// The hand-over of a job to a pool's workers, shared by the pools whose jobs
// are short and come in a steady stream, so that handing one over is most
// of what it costs:
//
// - a worker that has just finished looks for the next job for a moment
//   (one worker at a time), watching the pool's count of queued jobs
//   without the lock, before it sleeps: work that comes within the look is
//   taken without a wake-up, which on a virtual machine costs far more.
//   A look that finds nothing is a moment of a core spent for nothing, so
//   after a few such looks in a row the workers look only now and then,
//   until a look finds a job again (jobs that come further apart than a
//   look, as calls mostly do, cost few looks);
// - a queued job wakes a sleeper only when it is beyond the awake workers
//   (the one looking, those woken or just started and on their way), and
//   then one sleeper of its own, the last to go to sleep (its memory is
//   still warm): no worker wakes to find the job gone.
//
// The pool keeps its line and its lock; every member here is called with
// that lock held.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qmhub {

class IdleWorkers {
 public:
  // A worker's place to sleep in; kept as long as this, so that a wake-up
  // given after the lock is let go never meets a gone one.
  struct Sleeper {
    std::condition_variable cv;
    bool woken = false;
  };

  // The sleeper of a worker about to start, counted on its way to the line
  // until it calls Arrived.
  Sleeper* Add() {
    store_.push_back(std::make_unique<Sleeper>());
    ++waking_;
    return store_.back().get();
  }
  // The last added worker could not be started.
  void DropLast() {
    store_.pop_back();
    --waking_;
  }
  // Its worker has started and looks at the line.
  void Arrived() { --waking_; }

  // The workers that will look at the line without another wake-up: the
  // sleepers, the one looking and those on their way.
  size_t Ready() const { return sleepers_.size() + static_cast<size_t>(looking_ + waking_); }

  // The sleeper to wake (cv.notify_one, best after the lock is let go) now
  // that queued jobs wait in line, or null when the awake workers take them.
  Sleeper* ToWake(size_t queued) {
    if (sleepers_.empty() || queued <= static_cast<size_t>(looking_ + waking_)) return nullptr;
    Sleeper* s = sleepers_.back();
    sleepers_.pop_back();
    s->woken = true;
    ++waking_;
    return s;
  }

  // Wakes every sleeper (the pool stops).
  void WakeAll() {
    for (Sleeper* s : sleepers_) {
      s->woken = true;
      ++waking_;
      s->cv.notify_one();
    }
    sleepers_.clear();
  }

  // Waits, lk held (let go meanwhile), until has_job() (true) or stopping()
  // (false) holds; has_job first. queued mirrors the line's size for the
  // look; a zero look sleeps at once.
  template <class HasJob, class Stopping>
  bool Await(std::unique_lock<std::mutex>& lk, Sleeper& self, const std::atomic<size_t>& queued,
             std::chrono::microseconds look, HasJob has_job, Stopping stopping) {
    for (;;) {
      if (has_job()) return true;
      if (stopping()) return false;
      if (looking_ == 0 && look.count() > 0 && worthLooking()) {
        looking_ = 1;
        lk.unlock();
        lookFor(queued, look);
        lk.lock();
        looking_ = 0;
        ++looks_;
        const bool found = has_job();
        misses_ = found ? 0 : std::min(misses_ + 1, kGiveUp);
        if (found) return true;
        if (stopping()) return false;
      }
      self.woken = false;
      sleepers_.push_back(&self);
      self.cv.wait(lk, [&] { return self.woken; });
      --waking_;
    }
  }

  // The looks made so far (tests; lock held).
  int64_t Looks() const { return looks_; }

  // After this many looks in a row that found nothing, a worker looks only
  // at every kProbe-th chance, until a look finds a job.
  static constexpr int kGiveUp = 8;
  static constexpr unsigned kProbe = 16;

 private:
  // Watches queued for up to limit, until it is not zero.
  static void lookFor(const std::atomic<size_t>& queued, std::chrono::microseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (unsigned n = 1; queued.load(std::memory_order_relaxed) == 0; ++n) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      if ((n & 63) == 0 && std::chrono::steady_clock::now() >= until) return;
    }
  }

  bool worthLooking() { return misses_ < kGiveUp || ++skipped_ % kProbe == 0; }

  std::vector<std::unique_ptr<Sleeper>> store_;
  std::vector<Sleeper*> sleepers_;  // the last to sleep at the back
  int looking_ = 0;                 // 0 or 1
  int waking_ = 0;                  // woken or new, not at the line yet
  int misses_ = 0;                  // looks in a row that found nothing
  unsigned skipped_ = 0;            // chances to look since giving up
  int64_t looks_ = 0;
};

}  // namespace qmhub
