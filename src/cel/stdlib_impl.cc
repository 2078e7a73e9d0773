/*
 * Supplies the code that runs behind the standard overload ids. StandardImpl() turns an id into a
 * function: relations and timestamp accessors are recognised by their prefix and map to template
 * instances, and other ids are looked up in table(). The functions take their arguments as a span
 * with the receiver first, and report failure by returning an error Value made by Fail() or from a
 * helper's error. Accessors such as AsInt() are called on the strength of the overload id, so the
 * caller must pass arguments of the declared kinds and count. The state that changes between calls
 * is the cache of compiled patterns in matches(), which a mutex guards.
 */
#include "cel/stdlib_impl.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "kit/text.h"
#include "kit/time.h"
#include "kit/zoneinfo.h"

namespace qmhub::cel::internal {

// Wraps the message in an error Value, so an implementation can return a failure wherever it would
// return a result.
Value Fail(std::string message) { return Value::ErrorValue(Error(std::move(message))); }

namespace {

using Args = std::span<const Value>;
using K = Value::Kind;

// Timestamps cover the years 0001 to 9999.
constexpr int64_t kMinUnix = -62135596800;
constexpr int64_t kMaxUnix = 253402300799;
constexpr int64_t kNanos = 1000000000;

Value overflow() { return Fail("integer overflow"); }

// Brings nsec into 0 to 999999999 by moving one second at most. Callers must therefore pass more
// than -kNanos and less than 2 * kNanos; a larger excess would stay in the fraction.
Value timestampOf(int64_t sec, int64_t nsec) {
  if (nsec < 0) {
    nsec += kNanos;
    --sec;
  } else if (nsec >= kNanos) {
    nsec -= kNanos;
    ++sec;
  }
  // Tested after the carry, since a borrowed second can push sec just below kMinUnix.
  if (sec < kMinUnix || sec > kMaxUnix) return Fail("timestamp out of range");
  return Value::Timestamp(Time::FromUnix(sec, nsec));
}

Value addTimestamp(const Time& t, Duration d) {
  int64_t n = d.count();
  // Division and remainder both truncate toward zero, so the remainder has the sign of d and the
  // sum of fractions stays within what timestampOf() can carry. For 10.2s plus -1.5s this passes 9
  // and -300000000, which becomes 8 and 700000000, or 8.7s.
  return timestampOf(t.Unix() + n / kNanos, t.Nanosecond() + n % kNanos);
}

Value subTimestamps(const Time& a, const Time& b) {
  // The valid years span far more than 64-bit nanoseconds can hold, about 292 years either way, so
  // both the scaling and the addition are checked. The seconds alone cannot overflow while both
  // timestamps are in range.
  int64_t secs = a.Unix() - b.Unix(), ns = 0, out = 0;
  if (__builtin_mul_overflow(secs, kNanos, &ns) ||
      __builtin_add_overflow(ns, int64_t{a.Nanosecond()} - b.Nanosecond(), &out)) {
    return Fail("duration out of range");
  }
  return Value::Duration(Duration(out));
}

int64_t codePoints(const std::string& s) {
  int64_t n = 0;
  for (char c : s) {
    // Continuation bytes have the form 10xxxxxx; counting the other bytes counts code points. A
    // two-byte letter after "a" gives 2, not 3. The input is not validated here.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Decodes each sequence in full instead of checking byte patterns alone, because overlong forms
// and surrogates have well-formed bytes. Empty input is valid.
bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // The leading bits give the length of the sequence. A stray continuation byte, or a lead byte
    // of 0xF8 and above, gets length 0 and is refused.
    int len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    char32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point that needs each length, indexed by length. The bytes C0 80 decode to 0,
    // which is below 0x80, so that overlong form is refused.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// The language's text form of a duration: seconds with the fraction
// needed, "5400s", "1.5s", "-0.001s".
std::string durationText(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic gives the right magnitude even for INT64_MIN, whose positive
  // counterpart does not fit in an int64_t.
  uint64_t abs = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out = neg ? "-" : "";
  out += std::to_string(abs / kNanos);
  if (uint64_t frac = abs % kNanos) {
    // Padding to nine digits keeps the leading zeros that give the fraction its place. For
    // -1000000ns the digits are 001000000, trimmed to 001, and the text is "-0.001s". As the
    // fraction is not zero, a digit is left after trimming.
    std::string digits = fmt::format("{:09d}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "s";
}

// ---- regular expressions ----

Value matches(const std::string& text, const std::string& pattern) {
  // Compiled patterns are shared by all threads. The mutex covers the look-up and the insertion,
  // but neither compiling nor matching, so a slow pattern does not hold up the others.
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> cache;
  // A shared owner, so that the pattern stays alive through the match even if another thread
  // clears the cache meanwhile.
  std::shared_ptr<const re2::RE2> re;
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(pattern); it != cache.end()) re = it->second;
  }
  if (!re) {
    re2::RE2::Options options;
    // A bad pattern is reported in the returned error, so RE2 need not log it as well. It is not
    // cached either, and is compiled again on the next call.
    options.set_log_errors(false);
    auto fresh = std::make_shared<const re2::RE2>(pattern, options);
    if (!fresh->ok()) {
      return Fail(fmt::format("invalid regular expression {}: {}", Quote(pattern), fresh->error()));
    }
    std::lock_guard lock(mu);
    // Patterns mostly come from expressions; a bound keeps data-made ones
    // from growing the cache without end.
    if (cache.size() >= 1024) cache.clear();
    // Another thread may have added the same pattern since the look-up. try_emplace then keeps the
    // existing entry, and this call uses that one and drops its own.
    re = cache.try_emplace(pattern, fresh).first->second;
  }
  // The match may lie anywhere in the text: "b" matches "abc". A pattern has to use ^ and $ to
  // cover the whole.
  return Value::Bool(re2::RE2::PartialMatch(text, *re));
}

// ---- time zones ----

// The offset in seconds of a zone argument at the instant: "+02:00",
// "-05:30", "UTC" or a zone name of the host's database.
Result<int> zoneOffset(const std::string& tz, const Time& t) {
  // A leading sign or digit marks a fixed offset, and other text, the empty string included, goes
  // to LoadZone(). A bare "02:00" counts as positive.
  if (!tz.empty() && (tz[0] == '+' || tz[0] == '-' || (tz[0] >= '0' && tz[0] <= '9'))) {
    std::string_view s = tz;
    int sign = 1;
    if (s[0] == '+' || s[0] == '-') {
      sign = s[0] == '-' ? -1 : 1;
      s.remove_prefix(1);
    }
    auto two = [](std::string_view p) {
      return p.size() == 2 && std::isdigit(static_cast<unsigned char>(p[0])) &&
             std::isdigit(static_cast<unsigned char>(p[1]));
    };
    // The size is tested first, so the fixed positions read after it exist. Both fields need two
    // digits: "+2:00" is an error and is not tried as a zone name.
    if (s.size() == 5 && s[2] == ':' && two(s.substr(0, 2)) && two(s.substr(3, 2))) {
      int h = (s[0] - '0') * 10 + (s[1] - '0'), m = (s[3] - '0') * 10 + (s[4] - '0');
      // "-05:30" gives -(5 * 3600 + 30 * 60), or -19800.
      if (h <= 23 && m <= 59) return sign * (h * 3600 + m * 60);
    }
    return Unexpected(Errorf("invalid time zone offset {}", Quote(tz)));
  }
  auto zone = LoadZone(tz);
  if (!zone) return Unexpected(zone.error());
  // The offset is asked for at this instant, because a zone with daylight saving has different
  // offsets over the year.
  return (*zone)->OffsetAt(t.Unix());
}

// Selects the field in timestampPart() at compile time, so each accessor becomes a function of its
// own that fits in a table.
enum class Part { kYear, kMonth, kDayOfYear, kDayOfMonth, kDate, kDayOfWeek, kHours, kMinutes,
                  kSeconds, kMillis };

template <Part P>
Value timestampPart(Args a) {
  const Time& t = a[0].AsTimestamp();
  // Without a zone argument the offset stays 0, which gives the fields in UTC.
  int offset = 0;
  if (a.size() > 1) {
    auto o = zoneOffset(a[1].AsString(), t);
    if (!o) return Value::ErrorValue(o.error());
    offset = *o;
  }
  // Shifting the instant by the offset makes the plain calendar fields read as local time. The
  // shifted value serves for reading fields and does not leave this function.
  Time local = Time::FromUnix(t.Unix() + offset, t.Nanosecond());
  switch (P) {
    case Part::kYear: return Value::Int(local.Year());
    case Part::kMonth: return Value::Int(local.Month() - 1);
    case Part::kDayOfYear: return Value::Int(local.YearDay() - 1);
    // The language counts months, days of the year and getDayOfMonth from zero, while getDate
    // counts from one: when Day() is 15, getDayOfMonth gives 14 and getDate 15.
    case Part::kDayOfMonth: return Value::Int(local.Day() - 1);
    case Part::kDate: return Value::Int(local.Day());
    case Part::kDayOfWeek: return Value::Int(local.Weekday());
    case Part::kHours: return Value::Int(local.Hour());
    case Part::kMinutes: return Value::Int(local.Minute());
    case Part::kSeconds: return Value::Int(local.Second());
    case Part::kMillis: return Value::Int(local.Nanosecond() / 1000000);
  }
  return Value();
}

// The hours, minutes and seconds of a duration are its whole length in
// that unit, truncated toward zero; its milliseconds are the part of the
// last second, with the duration's sign.
template <int64_t Unit>
Value durationTotal(Args a) {
  // For 5400s the hours are 1 and the minutes 90, not 30.
  return Value::Int(a[0].AsDuration().count() / Unit);
}

// The remainder is taken before the division, so -1.5s gives -500 rather than -1500.
Value durationMillis(Args a) { return Value::Int(a[0].AsDuration().count() % kNanos / 1000000); }

// ---- relations ----

template <int Want>  // 0 <, 1 <=, 2 >, 3 >=
Value relation(Args a) {
  // Compare() settles the order for whatever kinds it is given, which is why one function per
  // operator serves both the same-type and the mixed numeric overloads.
  auto c = Compare(a[0], a[1]);
  if (!c) {
    // NaN compares false with everything.
    if (a[0].kind() == K::kDouble || a[1].kind() == K::kDouble) return Value::Bool(false);
    return Fail(fmt::format("cannot compare {} with {}", a[0].TypeName(), a[1].TypeName()));
  }
  switch (Want) {
    case 0: return Value::Bool(*c < 0);
    case 1: return Value::Bool(*c <= 0);
    case 2: return Value::Bool(*c > 0);
    default: return Value::Bool(*c >= 0);
  }
}

// Puts the value and the target type in front of the parser's own message, so that the failing
// conversion can be found in a longer expression.
Value convertError(const char* to, const Value& from, const Error& cause) {
  return Fail(fmt::format("cannot convert {} to {}: {}", from.DebugString(), to, cause.message()));
}

// Built on first use and only read afterwards. The keys are views of string literals, which live
// as long as the program; a key made from a temporary string would dangle.
const std::unordered_map<std::string_view, StdFn>& table() {
  static const std::unordered_map<std::string_view, StdFn> fns = {
      {"logical_not", [](Args a) { return Value::Bool(!a[0].AsBool()); }},
      {"equals", [](Args a) { return Value::Bool(Equal(a[0], a[1])); }},
      {"not_equals", [](Args a) { return Value::Bool(!Equal(a[0], a[1])); }},

      {"add_int",
       [](Args a) {
         // Signed overflow is undefined in C++, so the built-in does the addition and reports
         // whether it fitted; r is used only when it did.
         int64_t r;
         return __builtin_add_overflow(a[0].AsInt(), a[1].AsInt(), &r) ? overflow() : Value::Int(r);
       }},
      {"subtract_int",
       [](Args a) {
         int64_t r;
         return __builtin_sub_overflow(a[0].AsInt(), a[1].AsInt(), &r) ? overflow() : Value::Int(r);
       }},
      {"multiply_int",
       [](Args a) {
         int64_t r;
         return __builtin_mul_overflow(a[0].AsInt(), a[1].AsInt(), &r) ? overflow() : Value::Int(r);
       }},
      {"divide_int",
       [](Args a) {
         int64_t x = a[0].AsInt(), y = a[1].AsInt();
         if (y == 0) return Fail("division by zero");
         // The quotient would be 2^63, one more than the largest int64_t, and the division itself
         // would be undefined.
         if (x == INT64_MIN && y == -1) return overflow();
         return Value::Int(x / y);
       }},
      {"modulo_int",
       [](Args a) {
         int64_t x = a[0].AsInt(), y = a[1].AsInt();
         if (y == 0) return Fail("modulus by zero");
         // The remainder would mathematically be 0, but computing it divides as above, so this is
         // reported as overflow too.
         if (x == INT64_MIN && y == -1) return overflow();
         return Value::Int(x % y);
       }},
      {"negate_int",
       [](Args a) { return a[0].AsInt() == INT64_MIN ? overflow() : Value::Int(-a[0].AsInt()); }},
      {"add_uint",
       [](Args a) {
         uint64_t r;
         return __builtin_add_overflow(a[0].AsUint(), a[1].AsUint(), &r) ? overflow()
                                                                        : Value::Uint(r);
       }},
      {"subtract_uint",
       [](Args a) {
         // Going below zero is an overflow and does not wrap: 1u - 2u fails.
         uint64_t r;
         return __builtin_sub_overflow(a[0].AsUint(), a[1].AsUint(), &r) ? overflow()
                                                                        : Value::Uint(r);
       }},
      {"multiply_uint",
       [](Args a) {
         uint64_t r;
         return __builtin_mul_overflow(a[0].AsUint(), a[1].AsUint(), &r) ? overflow()
                                                                        : Value::Uint(r);
       }},
      {"divide_uint",
       [](Args a) {
         if (a[1].AsUint() == 0) return Fail("division by zero");
         return Value::Uint(a[0].AsUint() / a[1].AsUint());
       }},
      {"modulo_uint",
       [](Args a) {
         if (a[1].AsUint() == 0) return Fail("modulus by zero");
         return Value::Uint(a[0].AsUint() % a[1].AsUint());
       }},
      {"add_double", [](Args a) { return Value::Double(a[0].AsDouble() + a[1].AsDouble()); }},
      {"subtract_double", [](Args a) { return Value::Double(a[0].AsDouble() - a[1].AsDouble()); }},
      {"multiply_double", [](Args a) { return Value::Double(a[0].AsDouble() * a[1].AsDouble()); }},
      {"divide_double", [](Args a) { return Value::Double(a[0].AsDouble() / a[1].AsDouble()); }},
      {"negate_double", [](Args a) { return Value::Double(-a[0].AsDouble()); }},
      {"add_string", [](Args a) { return Value::String(a[0].AsString() + a[1].AsString()); }},
      {"add_bytes", [](Args a) { return Value::Bytes(a[0].AsBytes() + a[1].AsBytes()); }},
      {"add_list",
       [](Args a) {
         ValueList out;
         out.reserve(a[0].ListSize() + a[1].ListSize());
         // The braces make a temporary list with copies of the two Values, which lives until the
         // loop ends. Elements are appended in order, left operand first.
         for (const Value& l : {a[0], a[1]}) {
           for (size_t i = 0; i < l.ListSize(); ++i) out.push_back(l.ListAt(i));
         }
         return Value::List(std::move(out));
       }},
      {"add_timestamp_duration",
       [](Args a) { return addTimestamp(a[0].AsTimestamp(), a[1].AsDuration()); }},
      {"add_duration_timestamp",
       [](Args a) { return addTimestamp(a[1].AsTimestamp(), a[0].AsDuration()); }},
      {"add_duration_duration",
       [](Args a) {
         int64_t r;
         return __builtin_add_overflow(a[0].AsDuration().count(), a[1].AsDuration().count(), &r)
                    ? Fail("duration out of range")
                    : Value::Duration(Duration(r));
       }},
      {"subtract_timestamp_timestamp",
       [](Args a) { return subTimestamps(a[0].AsTimestamp(), a[1].AsTimestamp()); }},
      {"subtract_timestamp_duration",
       [](Args a) {
         // The smallest duration has no positive counterpart, so it is refused before the negation
         // below. Other durations reuse addTimestamp() with the sign turned.
         if (a[1].AsDuration().count() == INT64_MIN) return Fail("duration out of range");
         return addTimestamp(a[0].AsTimestamp(), -a[1].AsDuration());
       }},
      {"subtract_duration_duration",
       [](Args a) {
         int64_t r;
         return __builtin_sub_overflow(a[0].AsDuration().count(), a[1].AsDuration().count(), &r)
                    ? Fail("duration out of range")
                    : Value::Duration(Duration(r));
       }},

      {"index_list",
       [](Args a) {
         const Value& index = a[1];
         int64_t i = 0;
         // The kind is looked at here because an index of type dyn is not known until the
         // evaluation.
         switch (index.kind()) {
           case Value::Kind::kInt:
             i = index.AsInt();
             break;
           case Value::Kind::kUint:
             // Compared while still unsigned: a value above INT64_MAX would turn negative if it
             // were first stored in i.
             if (index.AsUint() >= a[0].ListSize()) {
               return Fail(fmt::format("index out of range: {}", index.AsUint()));
             }
             return a[0].ListAt(static_cast<size_t>(index.AsUint()));
           case Value::Kind::kDouble: {
             double d = index.AsDouble();
             // Accepts whole numbers alone, so 2.0 works and 2.5 fails. NaN fails the first test
             // as it differs from itself; the range test catches infinities and keeps the cast
             // below defined.
             if (std::trunc(d) != d || !(d > -9223372036854775808.0 && d < 9223372036854775808.0)) {
               return Fail(fmt::format("unsupported index value: {}", FormatFloat(d)));
             }
             i = static_cast<int64_t>(d);
             break;
           }
           default:
             return Fail(fmt::format("no matching overload for '[]' applied to (list, {})",
                                     index.TypeName()));
         }
         // The negative test comes first, since the cast would turn -1 into a huge unsigned
         // number. Negative indexes do not count from the end.
         if (i < 0 || static_cast<uint64_t>(i) >= a[0].ListSize()) {
           return Fail(fmt::format("index out of range: {}", i));
         }
         return a[0].ListAt(static_cast<size_t>(i));
       }},
      {"index_map",
       [](Args a) {
         auto v = a[0].MapGet(a[1]);
         if (!v) return Fail(fmt::format("no such key: {}", a[1].DebugString()));
         return std::move(*v);
       }},
      {"in_list",
       [](Args a) {
         // A linear search that stops at the first equal element; an empty list gives false.
         for (size_t i = 0; i < a[1].ListSize(); ++i) {
           if (Equal(a[0], a[1].ListAt(i))) return Value::Bool(true);
         }
         return Value::Bool(false);
       }},
      {"in_map", [](Args a) { return Value::Bool(a[1].MapGet(a[0]).has_value()); }},

      {"size_string", [](Args a) { return Value::Int(codePoints(a[0].AsString())); }},
      {"string_size", [](Args a) { return Value::Int(codePoints(a[0].AsString())); }},
      {"size_bytes", [](Args a) { return Value::Int(static_cast<int64_t>(a[0].AsBytes().size())); }},
      {"bytes_size", [](Args a) { return Value::Int(static_cast<int64_t>(a[0].AsBytes().size())); }},
      {"size_list", [](Args a) { return Value::Int(static_cast<int64_t>(a[0].ListSize())); }},
      {"list_size", [](Args a) { return Value::Int(static_cast<int64_t>(a[0].ListSize())); }},
      {"size_map", [](Args a) { return Value::Int(static_cast<int64_t>(a[0].MapSize())); }},
      {"map_size", [](Args a) { return Value::Int(static_cast<int64_t>(a[0].MapSize())); }},

      {"string_contains_string",
       [](Args a) {
         // An empty search text is found at position 0, so the answer is true even for an empty
         // receiver.
         return Value::Bool(a[0].AsString().find(a[1].AsString()) != std::string::npos);
       }},
      {"string_starts_with_string",
       [](Args a) { return Value::Bool(a[0].AsString().starts_with(a[1].AsString())); }},
      {"string_ends_with_string",
       [](Args a) { return Value::Bool(a[0].AsString().ends_with(a[1].AsString())); }},
      {"string_matches_string", [](Args a) { return matches(a[0].AsString(), a[1].AsString()); }},
      {"matches_string_string", [](Args a) { return matches(a[0].AsString(), a[1].AsString()); }},

      {"int_from_int", [](Args a) { return a[0]; }},
      {"int_from_uint",
       [](Args a) {
         // Checked in unsigned form, because the cast would otherwise give a negative int for the
         // upper half of the range.
         if (a[0].AsUint() > static_cast<uint64_t>(INT64_MAX)) return Fail("uint out of int range");
         return Value::Int(static_cast<int64_t>(a[0].AsUint()));
       }},
      {"int_from_double",
       [](Args a) {
         double d = a[0].AsDouble();
         // The ends of the range are out of it: -2^63 as a double may be
         // a rounded value below the smallest int.
         if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) {
           return Fail(fmt::format("double {} out of int range", FormatFloat(d)));
         }
         // The cast drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2. NaN does not
         // get here, since it fails both comparisons above.
         return Value::Int(static_cast<int64_t>(d));
       }},
      {"int_from_string",
       [](Args a) {
         auto v = ParseInt(a[0].AsString(), 10);
         return v ? Value::Int(*v) : convertError("int", a[0], v.error());
       }},
      {"int_from_timestamp", [](Args a) { return Value::Int(a[0].AsTimestamp().Unix()); }},
      {"uint_from_uint", [](Args a) { return a[0]; }},
      {"uint_from_int",
       [](Args a) {
         if (a[0].AsInt() < 0) return Fail("int out of uint range");
         return Value::Uint(static_cast<uint64_t>(a[0].AsInt()));
       }},
      {"uint_from_double",
       [](Args a) {
         double d = a[0].AsDouble();
         // The upper bound is 2^64, the first value that does not fit. Written as a negated range,
         // the test also refuses NaN; -0.5 fails, while -0.0 passes and gives 0.
         if (!(d >= 0 && d < 18446744073709551616.0)) {
           return Fail(fmt::format("double {} out of uint range", FormatFloat(d)));
         }
         return Value::Uint(static_cast<uint64_t>(d));
       }},
      {"uint_from_string",
       [](Args a) {
         auto v = ParseUint(a[0].AsString(), 10);
         return v ? Value::Uint(*v) : convertError("uint", a[0], v.error());
       }},
      {"double_from_double", [](Args a) { return a[0]; }},
      {"double_from_int", [](Args a) { return Value::Double(static_cast<double>(a[0].AsInt())); }},
      {"double_from_uint", [](Args a) { return Value::Double(static_cast<double>(a[0].AsUint())); }},
      {"double_from_string",
       [](Args a) {
         auto v = ParseFloat(a[0].AsString());
         return v ? Value::Double(*v) : convertError("double", a[0], v.error());
       }},
      {"string_from_string", [](Args a) { return a[0]; }},
      {"string_from_int", [](Args a) { return Value::String(std::to_string(a[0].AsInt())); }},
      {"string_from_uint", [](Args a) { return Value::String(std::to_string(a[0].AsUint())); }},
      {"string_from_double", [](Args a) { return Value::String(FormatFloat(a[0].AsDouble())); }},
      {"string_from_bool", [](Args a) { return Value::String(a[0].AsBool() ? "true" : "false"); }},
      {"string_from_bytes",
       [](Args a) {
         // A string must hold valid UTF-8, so the bytes are checked before they are taken over
         // unchanged.
         if (!validUtf8(a[0].AsBytes())) return Fail("bytes are not valid UTF-8");
         return Value::String(a[0].AsBytes());
       }},
      {"string_from_timestamp",
       [](Args a) { return Value::String(FormatRFC3339Nano(a[0].AsTimestamp())); }},
      {"string_from_duration",
       [](Args a) { return Value::String(durationText(a[0].AsDuration())); }},
      {"bytes_from_bytes", [](Args a) { return a[0]; }},
      {"bytes_from_string", [](Args a) { return Value::Bytes(a[0].AsString()); }},
      {"bool_from_bool", [](Args a) { return a[0]; }},
      {"bool_from_string",
       [](Args a) {
         auto v = ParseBool(a[0].AsString());
         return v ? Value::Bool(*v) : convertError("bool", a[0], v.error());
       }},
      {"to_dyn", [](Args a) { return a[0]; }},
      {"type_of", [](Args a) { return Value::TypeValue(a[0].RuntimeType()); }},
      {"timestamp_from_timestamp", [](Args a) { return a[0]; }},
      {"timestamp_from_string",
       [](Args a) {
         auto t = ParseRFC3339(a[0].AsString());
         if (!t) return convertError("timestamp", a[0], t.error());
         // Goes through timestampOf() so that a parsed time meets the same year limits as a
         // computed one.
         return timestampOf(t->Unix(), t->Nanosecond());
       }},
      {"timestamp_from_int", [](Args a) { return timestampOf(a[0].AsInt(), 0); }},
      {"duration_from_duration", [](Args a) { return a[0]; }},
      {"duration_from_string",
       [](Args a) {
         auto d = ParseDuration(a[0].AsString());
         return d ? Value::Duration(*d) : convertError("duration", a[0], d.error());
       }},

      {"duration_getHours", durationTotal<int64_t{3600} * kNanos>},
      {"duration_getMinutes", durationTotal<int64_t{60} * kNanos>},
      {"duration_getSeconds", durationTotal<kNanos>},
      {"duration_getMilliseconds", durationMillis},
  };
  return fns;
}

struct PartName {
  const char* name;
  StdFn fn;
};

}  // namespace

// Returns null for an id it has no function for, such as logical_and, so the result must be tested
// before it is called.
StdFn StandardImpl(std::string_view id) {
  // The relations share one implementation per operator.
  if (id.starts_with("less_equals_")) return relation<1>;
  // Has to follow the less_equals_ test, because less_equals_int also starts with less_ and would
  // get the strict comparison. The greater_ pair depends on the same order.
  if (id.starts_with("less_")) return relation<0>;
  if (id.starts_with("greater_equals_")) return relation<3>;
  if (id.starts_with("greater_")) return relation<2>;
  // The prefix includes get, so that conversions such as timestamp_from_string fall through to the
  // table.
  if (id.starts_with("timestamp_get")) {
    static const PartName parts[] = {
        {"getFullYear", timestampPart<Part::kYear>},
        {"getMonth", timestampPart<Part::kMonth>},
        {"getDayOfYear", timestampPart<Part::kDayOfYear>},
        {"getDayOfMonth", timestampPart<Part::kDayOfMonth>},
        {"getDate", timestampPart<Part::kDate>},
        {"getDayOfWeek", timestampPart<Part::kDayOfWeek>},
        {"getHours", timestampPart<Part::kHours>},
        {"getMinutes", timestampPart<Part::kMinutes>},
        {"getSeconds", timestampPart<Part::kSeconds>},
        {"getMilliseconds", timestampPart<Part::kMillis>},
    };
    std::string_view rest = id.substr(std::string_view("timestamp_").size());
    // timestamp_getHours_with_tz is reduced to getHours, the same entry as the form without a
    // zone.
    if (rest.ends_with("_with_tz")) rest.remove_suffix(std::string_view("_with_tz").size());
    for (const PartName& p : parts) {
      if (rest == p.name) return p.fn;
    }
    return nullptr;
  }
  auto it = table().find(id);
  return it == table().end() ? nullptr : it->second;
}

}  // namespace qmhub::cel::internal
