#pragma once

// A clock for tests that moves only when told to, safe to read from many
// threads.

#include <functional>
#include <mutex>

#include "kit/time.h"

namespace qmhub::testing {

class SettableClock {
 public:
  explicit SettableClock(Time start) : now_(start) {}
  Time Now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ = now_ + d;
  }
  // Reads this clock; it must outlive the function.
  std::function<Time()> AsClock() {
    return [this] { return Now(); };
  }

 private:
  mutable std::mutex mu_;
  Time now_;
};

}  // namespace qmhub::testing
