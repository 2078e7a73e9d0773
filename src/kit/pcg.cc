/*
 * Advances the 128-bit state held in hi_ and lo_ by one step, then scrambles the new halves into
 * the 64-bit result.
 */
#include "kit/pcg.h"

namespace qmhub {

uint64_t Pcg::Uint64() {
  using u128 = unsigned __int128;
  constexpr u128 kMul = (u128{2549297995355413924ULL} << 64) | 4865540595714422341ULL;
  constexpr u128 kInc = (u128{6364136223846793005ULL} << 64) | 1442695040888963407ULL;
  u128 state = (u128{hi_} << 64) | lo_;
  state = state * kMul + kInc;
  hi_ = static_cast<uint64_t>(state >> 64);
  lo_ = static_cast<uint64_t>(state);

  // DXSM: double xorshift, multiply.
  constexpr uint64_t kCheapMul = 0xda942042e4dd58b5ULL;
  uint64_t hi = hi_;
  hi ^= hi >> 32;
  hi *= kCheapMul;
  hi ^= hi >> 48;
  // Odd, so the multiplication loses no bits of hi.
  hi *= (lo_ | 1);
  return hi;
}

}  // namespace qmhub
