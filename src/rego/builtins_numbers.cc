// Numbers: the arithmetic operators as functions, rounding, ranges,
// conversions, bit operations and rand.intn.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "kit/ids.h"
#include "kit/text.h"
#include "kit/time.h"
#include "rego/builtins_util.h"

namespace qmhub::rego::internal {

namespace {

Out bAbs(BuiltinHost&, Args a) {
  if (!a[0].IsNumber()) return std::nullopt;
  // The smallest int64 has no positive counterpart, so negating it would overflow. It skips this
  // branch and ends at the double computation below.
  if (a[0].IsInt() && a[0].AsInt() != std::numeric_limits<int64_t>::min()) {
    return Value::Int(a[0].AsInt() < 0 ? -a[0].AsInt() : a[0].AsInt());
  }
  // The digits are reused and only the sign changes, so a big integer never passes through a
  // double.
  if (a[0].IsBig()) return Value::BigInt(false, a[0].BigDigits());
  return Value::Float(std::fabs(a[0].AsDouble()));
}

// Rounding keeps integers (of any size) as they are.
template <double (*F)(double)>
Out bRounding(BuiltinHost&, Args a) {
  if (!a[0].IsNumber()) return std::nullopt;
  // A double holds integers exactly only up to 2^53, so sending larger ones through F could change
  // their low digits.
  if (a[0].IsInt() || a[0].IsBig()) return a[0];
  return Number(F(a[0].AsDouble()));
}

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
double roundHalfAway(double d) { return std::round(d); }
double ceilOf(double d) { return std::ceil(d); }
double floorOf(double d) { return std::floor(d); }

// Shared by the four wrappers below and the number case of bMinus. It tries the most exact method
// first, and an empty result from one helper means the next is tried, with doubles last.
// Non-numbers, a zero divisor and a remainder of non-integers give no result.
Out arith(char op, const Value& a, const Value& b) {
  if (!a.IsNumber() || !b.IsNumber()) return std::nullopt;
  // As the operators: exact numbers (integers of any size, decimals) stay
  // exact, a double makes the result a double.
  const bool exact = !a.IsDouble() && !b.IsDouble();
  if (op == '+' || op == '-' || op == '*') {
    if (auto v = exact ? DecimalArith(op, a, b) : std::nullopt) return v;
    if (auto v = IntegerArith(op, a, b)) return v;
    double x = a.AsDouble(), y = b.AsDouble();
    return Number(op == '+' ? x + y : op == '-' ? x - y : x * y);
  }
  if (op == '/') {
    // This has to come before the integer branch, where x % y with a zero y would be undefined
    // behaviour.
    if (b.AsDouble() == 0) return std::nullopt;
    if (auto v = exact ? DecimalDivide(a, b) : std::nullopt) return v;
    if (a.IsInt() && b.IsInt()) {
      int64_t x = a.AsInt(), y = b.AsInt();
      // The test for -1 comes before the %, because the smallest int64 overflows in both / and %
      // by -1. That one case falls through to the double division, as does a pair that leaves a
      // remainder, such as 7 / 2.
      if (y != -1 && x % y == 0) return Value::Int(x / y);
      if (y == -1 && x != std::numeric_limits<int64_t>::min()) return Value::Int(-x);
    }
    return Number(a.AsDouble() / b.AsDouble());
  }
  // %: integers only.
  auto x = a.ToInt(), y = b.ToInt();
  if (!x || !y || *y == 0) return std::nullopt;
  // Any integer leaves 0 when divided by -1, and answering directly avoids the overflow for the
  // smallest int64. Otherwise the sign follows the dividend: -7 % 3 is -1.
  return Value::Int(*y == -1 ? 0 : *x % *y);
}

Out bPlus(BuiltinHost&, Args a) { return arith('+', a[0], a[1]); }
Out bMul(BuiltinHost&, Args a) { return arith('*', a[0], a[1]); }
Out bDiv(BuiltinHost&, Args a) { return arith('/', a[0], a[1]); }
Out bRem(BuiltinHost&, Args a) { return arith('%', a[0], a[1]); }

// Number minus number, or the difference of two sets.
Out bMinus(BuiltinHost&, Args a) {
  // std::set_difference needs both inputs in ascending order and writes its output in that order.
  // {1, 2, 3} minus {2} gives {1, 3}. A set paired with a number goes on to arith, which rejects
  // it.
  if (a[0].IsSet() && a[1].IsSet()) {
    Set out;
    std::set_difference(a[0].AsSet().begin(), a[0].AsSet().end(), a[1].AsSet().begin(),
                        a[1].AsSet().end(), std::back_inserter(out));
    return Value::FromSet(std::move(out));
  }
  return arith('-', a[0], a[1]);
}

Out bToNumber(BuiltinHost&, Args a) {
  const Value& v = a[0];
  switch (v.kind()) {
    case Value::Kind::kNull:
      return Value::Int(0);
    case Value::Kind::kBool:
      return Value::Int(v.AsBool() ? 1 : 0);
    case Value::Kind::kNumber:
      return v;
    case Value::Kind::kString: {
      const std::string& s = v.AsString();
      if (s.empty()) return std::nullopt;
      // Only characters of a plain decimal number pass, so words such as "inf" or "nan" and
      // hexadecimal prefixes are refused whatever the parsers would accept.
      for (char c : s) {
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.' ||
              c == 'e' || c == 'E')) {
          return std::nullopt;
        }
      }
      // Integers are tried first so that they stay exact; "12" becomes an integer, while "1e3" or
      // "1.5" goes on to ParseFloat.
      if (auto i = ParseInt(s, 10, 64)) return Value::Int(*i);
      auto d = ParseFloat(s, 64);
      if (!d || !std::isfinite(*d)) return std::nullopt;
      return Value::Float(*d);
    }
    default:
      return std::nullopt;
  }
}

Out bFormatInt(BuiltinHost&, Args a) {
  if (!a[0].IsNumber() || !a[1].IsNumber()) return std::nullopt;
  auto base = a[1].ToInt();
  if (!base || (*base != 2 && *base != 8 && *base != 10 && *base != 16)) return std::nullopt;
  int64_t n;
  if (a[0].IsInt()) {
    n = a[0].AsInt();
  } else {
    // The fraction is dropped towards zero, so -3.7 is formatted as -3.
    double t = std::trunc(a[0].AsDouble());
    // The bound lies just below 2^63, about 9.223e18, so the cast that follows stays in range;
    // casting a double outside it would be undefined behaviour.
    if (!std::isfinite(t) || std::fabs(t) >= 9.2e18) return std::nullopt;
    n = static_cast<int64_t>(t);
  }
  bool neg = n < 0;
  // Subtracting in unsigned arithmetic yields the magnitude even for the smallest int64, where -n
  // would overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string digits;
  // Digits come out lowest first and the sign last, then everything is reversed: -255 in base 16
  // collects "ff-" and returns "-ff". Testing at the end of the loop makes zero print as "0".
  do {
    digits += "0123456789abcdef"[u % static_cast<uint64_t>(*base)];
    u /= static_cast<uint64_t>(*base);
  } while (u);
  if (neg) digits += '-';
  std::reverse(digits.begin(), digits.end());
  return Value::String(std::move(digits));
}

// The integers from `from` towards `to` (both included) by step.
Out rangeOf(BuiltinHost& h, std::string_view name, int64_t from, int64_t to, int64_t step) {
  // The distance between two int64 values can need 65 bits, hence the 128-bit arithmetic. step
  // must be positive, which both callers ensure. From 1 to 10 by 4 the count is 9 / 4 + 1 = 3,
  // giving 1, 5, 9; the end appears only when a step lands on it.
  __int128 n = (static_cast<__int128>(to) - from);
  if (n < 0) n = -n;
  n = n / step + 1;
  // The count is known before any element exists, so the limit is tested ahead of the reserve.
  if (n > h.limits().max_collection) {
    h.Fail(fmt::format("{}: {} elements exceed the limit of {}", name, static_cast<long double>(n),
                       h.limits().max_collection));
  }
  Array out;
  out.reserve(static_cast<size_t>(n));
  __int128 i = from;
  for (__int128 k = 0; k < n; ++k) {
    out.push_back(Value::Int(static_cast<int64_t>(i)));
    // Calls Check once per 4096 elements, so a long range does not run without it.
    if ((out.size() & 4095) == 0) h.Check();
    // The direction comes from the end points, so 3 to 1 counts down. After the last element i may
    // step past the int64 range, which its 128 bits absorb.
    i += to >= from ? step : -step;
  }
  return Value::FromArray(std::move(out));
}

Out bRange(BuiltinHost& h, Args a) {
  auto from = Int(a[0]), to = Int(a[1]);
  if (!from || !to) return std::nullopt;
  return rangeOf(h, "numbers.range", *from, *to, 1);
}

Out bRangeStep(BuiltinHost& h, Args a) {
  auto from = Int(a[0]), to = Int(a[1]), step = Int(a[2]);
  // A descending range also takes a positive step; zero would divide by zero in rangeOf.
  if (!from || !to || !step || *step <= 0) return std::nullopt;
  return rangeOf(h, "numbers.range_step", *from, *to, *step);
}

// ---- bits: integers of the int64 range; a left shift may go beyond it ----
template <int64_t (*F)(int64_t, int64_t)>
Out bBits(BuiltinHost&, Args a) {
  // Operands must already be int64 values: big integers and doubles are not converted and give no
  // result.
  auto x = a[0].IsInt() ? std::optional(a[0].AsInt()) : std::nullopt;
  auto y = a[1].IsInt() ? std::optional(a[1].AsInt()) : std::nullopt;
  if (!x || !y) return std::nullopt;
  return Value::Int(F(*x, *y));
}

int64_t andOf(int64_t x, int64_t y) { return x & y; }
int64_t orOf(int64_t x, int64_t y) { return x | y; }
int64_t xorOf(int64_t x, int64_t y) { return x ^ y; }

Out bNegate(BuiltinHost&, Args a) {
  if (!a[0].IsInt()) return std::nullopt;
  // In two's complement ~x equals -x - 1, so 5 gives -6 and no input overflows.
  return Value::Int(~a[0].AsInt());
}

Out bLsh(BuiltinHost&, Args a) {
  if (!(a[0].IsInt() || a[0].IsBig()) || !a[1].IsInt() || a[1].AsInt() < 0) return std::nullopt;
  int64_t n = a[1].AsInt();
  // A shift of at most 62 bits keeps the product within 128 bits, so it can be computed first and
  // then tested against the int64 range. Results outside it are computed again below as big
  // integers.
  if (a[0].IsInt() && n < 63) {
    __int128 r = static_cast<__int128>(a[0].AsInt()) << n;
    if (r >= std::numeric_limits<int64_t>::min() && r <= std::numeric_limits<int64_t>::max()) {
      return Value::Int(static_cast<int64_t>(r));
    }
  }
  // Caps the size of the number that the loop can build.
  if (n > 20000) return std::nullopt;
  // x * 2^n, exactly.
  Value out = a[0];
  while (n > 0) {
    // 2^62 is the largest power of two an int64 holds, so a longer shift is split: 130 becomes 62,
    // 62 and 6.
    int64_t step = std::min<int64_t>(n, 62);
    auto next = IntegerArith('*', out, Value::Int(int64_t{1} << step));
    if (!next) return std::nullopt;
    out = std::move(*next);
    n -= step;
  }
  return out;
}

Out bRsh(BuiltinHost&, Args a) {
  if (!a[0].IsInt() || !a[1].IsInt() || a[1].AsInt() < 0) return std::nullopt;
  // Shifting an int64 by 64 or more is undefined behaviour, and at 63 only the sign is left, so
  // larger counts give the same 0 or -1.
  int64_t n = std::min<int64_t>(a[1].AsInt(), 63);
  return Value::Int(a[0].AsInt() >> n);  // arithmetic: rounds towards minus infinity
}

// A random integer in [0, |n|), the same for the same key and n within one
// evaluation.
Out bRandIntn(BuiltinHost& h, Args a) {
  auto n = a[0].IsString() ? Int(a[1]) : std::nullopt;
  if (!n) return std::nullopt;
  return h.Once("rand.intn", a, [&] {
    // The unsigned magnitude also covers the smallest int64. A zero bound returns early because it
    // would be a zero divisor below.
    uint64_t bound = *n < 0 ? 0 - static_cast<uint64_t>(*n) : static_cast<uint64_t>(*n);
    if (bound == 0) return Value::Int(0);
    uint64_t r = 0;
    // Rejection sampling keeps the distribution uniform.
    uint64_t limit =
        std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % bound;
    // limit is a multiple of bound, so below it each remainder is equally frequent. With a bound
    // of 10, the top six 64-bit values are drawn again.
    do {
      if (!FillRandom(&r, sizeof r)) r = static_cast<uint64_t>(Time::Now().UnixNano());
    } while (r >= limit);
    // bound is at most 2^63, so the remainder always fits an int64.
    return Value::Int(static_cast<int64_t>(r % bound));
  });
}

// Each row holds the name, the argument count, the function and its signature. The functions index
// their arguments without testing how many there are, so the count must cover the highest index
// used.
constexpr std::array kTable = {
    BuiltinInfo{"abs", 1, bAbs, "(number) -> number"},
    BuiltinInfo{"bits.and", 2, bBits<andOf>, "(number, number) -> number"},
    BuiltinInfo{"bits.lsh", 2, bLsh, "(number, number) -> number"},
    BuiltinInfo{"bits.negate", 1, bNegate, "(number) -> number"},
    BuiltinInfo{"bits.or", 2, bBits<orOf>, "(number, number) -> number"},
    BuiltinInfo{"bits.rsh", 2, bRsh, "(number, number) -> number"},
    BuiltinInfo{"bits.xor", 2, bBits<xorOf>, "(number, number) -> number"},
    BuiltinInfo{"ceil", 1, bRounding<ceilOf>, "(number) -> number"},
    BuiltinInfo{"div", 2, bDiv, "(number, number) -> number"},
    BuiltinInfo{"floor", 1, bRounding<floorOf>, "(number) -> number"},
    BuiltinInfo{"format_int", 2, bFormatInt, "(number, number) -> string"},
    BuiltinInfo{"minus", 2, bMinus, "(number|set[any], number|set[any]) -> number|set[any]"},
    BuiltinInfo{"mul", 2, bMul, "(number, number) -> number"},
    BuiltinInfo{"numbers.range", 2, bRange, "(number, number) -> array[number]"},
    BuiltinInfo{"numbers.range_step", 3, bRangeStep, "(number, number, number) -> array[number]"},
    BuiltinInfo{"plus", 2, bPlus, "(number, number) -> number"},
    BuiltinInfo{"rand.intn", 2, bRandIntn, "(string, number) -> number"},
    BuiltinInfo{"rem", 2, bRem, "(number, number) -> number"},
    BuiltinInfo{"round", 1, bRounding<roundHalfAway>, "(number) -> number"},
    BuiltinInfo{"to_number", 1, bToNumber, "(null|boolean|number|string) -> number"},
};

}  // namespace

std::span<const BuiltinInfo> NumberBuiltins() { return kTable; }

}  // namespace qmhub::rego::internal
