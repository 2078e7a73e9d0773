#pragma once

// A small seedable pseudo-random generator of the PCG family (128-bit LCG
// state, DXSM output), for sampling and jitter. Not a cryptographic source,
// not safe for concurrent use: callers guard it with their own lock.
//
//   Pcg rng(Time::Now().UnixNano(), 0x5A11);
//   double x = rng.Float64();   // [0, 1), 53 random bits

#include <cstdint>

namespace qmhub {

class Pcg {
 public:
  Pcg(uint64_t seed1, uint64_t seed2) : hi_(seed1), lo_(seed2) {}

  void Seed(uint64_t seed1, uint64_t seed2) {
    hi_ = seed1;
    lo_ = seed2;
  }

  uint64_t Uint64();
  // 53 random bits scaled into [0, 1).
  double Float64() { return static_cast<double>(Uint64() << 11 >> 11) / 9007199254740992.0; }

 private:
  uint64_t hi_;
  uint64_t lo_;
};

}  // namespace qmhub
