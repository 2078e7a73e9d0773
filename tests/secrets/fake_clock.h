#pragma once

// A settable clock for tests, safe to read from many threads.

#include <functional>
#include <mutex>

#include "kit/time.h"

namespace qmhub::secrets::testing {

class FakeClock {
 public:
  explicit FakeClock(Time t) : now_(t) {}
  Time Now() const {
    std::lock_guard l(mu_);
    return now_;
  }
  void Set(Time t) {
    std::lock_guard l(mu_);
    now_ = t;
  }
  void Advance(Duration d) {
    std::lock_guard l(mu_);
    now_ = now_ + d;
  }
  std::function<Time()> Func() {
    return [this] { return Now(); };
  }

 private:
  mutable std::mutex mu_;
  Time now_;
};

}  // namespace qmhub::secrets::testing
