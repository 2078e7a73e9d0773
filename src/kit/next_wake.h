#pragma once

// When a thread that sleeps until the earliest of its due times wakes at the
// latest, so that whoever adds a due time wakes it only when that comes
// first: the thread looks at all its due times whenever it wakes anyway, and
// a wake-up for nothing costs far more than the check on a virtual machine.
// Every member is called with the lock the thread waits with held.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qmhub {

class NextWake {
 public:
  using Clock = std::chrono::steady_clock;

  // Sleeps until notified (no due time).
  void Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock) {
    at_ = Clock::time_point::max();
    cv.wait(lock);
    at_ = Clock::time_point::min();  // awake: looks again before it sleeps
  }
  // Sleeps until notified or until.
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 Clock::time_point until) {
    at_ = until;
    cv.wait_until(lock, until);
    at_ = Clock::time_point::min();
  }
  // Whether a new due time needs a notify: it comes before the thread's
  // own wake-up.
  bool NeedsWake(Clock::time_point due) const { return due < at_; }

 private:
  Clock::time_point at_ = Clock::time_point::max();  // not started: it looks first
};

}  // namespace qmhub
