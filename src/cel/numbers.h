#pragma once

// Ordering of numbers of two kinds as the language defines it: int and uint
// exactly; an int or uint against a double outside its range by that range,
// and within it as two doubles (so 2^63 - 1 equals the double 2^63). None
// when a NaN takes part. Shared by the values' Compare and the evaluator's
// specialised comparisons, so that both give one answer.

#include <cmath>
#include <cstdint>
#include <optional>

namespace qmhub::cel::internal {

inline int CompareIntUint(int64_t i, uint64_t u) {
  if (i < 0) return -1;
  auto ui = static_cast<uint64_t>(i);
  return ui < u ? -1 : ui > u ? 1 : 0;
}

inline std::optional<int> CompareDoubles(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::nullopt;
  return a < b ? -1 : a > b ? 1 : 0;
}

inline std::optional<int> CompareIntDouble(int64_t i, double d) {
  if (std::isnan(d)) return std::nullopt;
  if (d < -9223372036854775808.0) return 1;
  if (d > 9223372036854775808.0) return -1;
  return CompareDoubles(static_cast<double>(i), d);
}

inline std::optional<int> CompareUintDouble(uint64_t u, double d) {
  if (std::isnan(d)) return std::nullopt;
  if (d < 0) return 1;
  if (d > 18446744073709551616.0) return -1;
  return CompareDoubles(static_cast<double>(u), d);
}

}  // namespace qmhub::cel::internal
