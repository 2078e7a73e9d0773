#pragma once

// What this process has used so far, all its threads together (those that
// ended included): read before and after a measured loop.

#include <sys/resource.h>

namespace qmhub::bench {

// CPU time, user and system, in microseconds.
inline double ProcessCpuMicros() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return us(u.ru_utime) + us(u.ru_stime);
}

// Context switches, voluntary or not.
inline double ProcessContextSwitches() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_nvcsw + u.ru_nivcsw);
}

}  // namespace qmhub::bench
