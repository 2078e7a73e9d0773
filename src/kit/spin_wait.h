#pragma once

// A short busy look at a counter, for a thread about to sleep until work
// comes: work that comes within the look is taken without a wake-up, which
// on a virtual machine costs far more than the look.

#include <atomic>
#include <chrono>
#include <cstddef>

namespace qmhub {

// Watches count (without a lock) for up to limit; true as soon as it is
// not zero, false when the time is up first.
inline bool LookForWork(const std::atomic<size_t>& count, std::chrono::microseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (unsigned n = 1; count.load(std::memory_order_relaxed) == 0; ++n) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if ((n & 63) == 0 && std::chrono::steady_clock::now() >= until) return false;
  }
  return true;
}

}  // namespace qmhub
