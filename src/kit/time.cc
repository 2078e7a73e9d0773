/*
 * Does the arithmetic, formatting and parsing of instants held as seconds since 0001-01-01 plus a
 * nanosecond part in [0, 1e9). Calendar work runs on a day count relative to 1970-01-01, so
 * kUnixToInternal is added or subtracted where a value crosses between the two epochs. Arithmetic
 * that could leave 64 bits joins both fields into one 128-bit nanosecond total and splits it again
 * in fromTotalNanos, which restores the nanosecond range. Parsing walks a table of steps over the
 * input, and builds the instant only after the whole text has been read and its date checked.
 */
#include "kit/time.h"

#include <algorithm>
#include <ctime>
#include <limits>

#include "kit/text.h"

namespace qmhub {

// Lets the free functions below reach the private constructor and fields of Time. make() stores
// its arguments as given, so the caller must already have nsec in [0, 1e9); comparison of Times
// relies on that.
struct TimeAccess {
  static Time make(int64_t sec, int32_t nsec) { return Time(sec, nsec); }
  static int64_t sec(const Time& t) { return t.sec_; }
  static int32_t nsec(const Time& t) { return t.nsec_; }
};

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;
// Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
constexpr int64_t kUnixToInternal = (1969LL * 365 + 1969 / 4 - 1969 / 100 + 1969 / 400) * 86400;

// Division in C++ truncates toward zero, which would put instants before an epoch in the wrong day
// or second. This rounds down instead: -1 / 1000 is 0 with remainder -1, so the result becomes -1.
// b must not be zero.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The remainder that goes with floorDiv; it takes the sign of b, so floorMod(-1, 1000) is 999.
int64_t floorMod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

using Int128 = __int128;

Int128 floorDiv128(Int128 a, Int128 b) {
  Int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days from 1970-01-01 to a proleptic Gregorian date (month 1..12).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March here, so the leap day falls at the end of a year and needs no
  // special case. For 1970-01-01 y becomes 1969, giving era 4, yoe 369, doy 306 and doe 135080; 4
  // * 146097 + 135080 - 719468 is 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;                                    // [0, 399]
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
};

// The inverse of daysFromCivil, working on the same March-based years and 400-year eras of 146097
// days. The time of day is left at zero for civilOf to fill in.
Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365, so that the last day of a leap year does not
  // spill into the next year. Day 0 has doe 135080: (135080 - 92 + 3 - 0) / 365 gives 369.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year before, so they get one year back: 369 +
  // 1600 + 1 is 1970.
  return Civil{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d, 0, 0, 0};
}

// The civil fields of internal seconds (since 0001-01-01).
Civil civilOf(int64_t sec) {
  const int64_t unix = sec - kUnixToInternal;
  const int64_t days = floorDiv(unix, kSecondsPerDay);
  // Since days was rounded down, rem lies in [0, 86400) before 1970 too, and the three fields
  // below cannot be negative.
  const int64_t rem = unix - days * kSecondsPerDay;
  Civil c = civilFromDays(days);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must be 1..12, as it indexes the table unchecked; parseLayout has rejected other months
  // before it calls this.
  if (month == 2 && isLeap(year)) return 29;
  return kDays[month - 1];
}

Time fromTotalNanos(Int128 total) {
  // Rounding down keeps nsec in [0, 1e9) for negative totals as well: a total of -1 gives second
  // -1 and nanosecond 999999999.
  const Int128 sec = floorDiv128(total, kNanosPerSecond);
  const auto nsec = static_cast<int32_t>(total - sec * kNanosPerSecond);
  return TimeAccess::make(static_cast<int64_t>(sec), nsec);
}

Int128 totalNanos(const Time& t) {
  return static_cast<Int128>(TimeAccess::sec(t)) * kNanosPerSecond + TimeAccess::nsec(t);
}

// Appends v in decimal, zero-padded to width; negative values get a sign
// before the padding.
void appendInt(std::string& out, int64_t v, int width) {
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    out += '-';
    // Negates in unsigned arithmetic, because -v would overflow for the smallest int64_t.
    u = ~u + 1;
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  // width is a minimum and does not count the sign: -5 at width 4 is "-0005", and the year 10000
  // at width 4 keeps its five digits.
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

void appendDateTime(std::string& out, const Civil& c, char sep) {
  appendInt(out, c.year, 4);
  out += '-';
  appendInt(out, c.month, 2);
  out += '-';
  appendInt(out, c.day, 2);
  out += sep;
  appendInt(out, c.hour, 2);
  out += ':';
  appendInt(out, c.minute, 2);
  out += ':';
  appendInt(out, c.second, 2);
}

// ".123" style fraction: digits of nine, cut to n; trim drops trailing zeros
// (and the whole fraction when it is zero).
void appendFraction(std::string& out, int nsec, int n, bool trim) {
  if (trim && nsec == 0) return;
  std::string digits;
  // All nine digits are written first so that leading zeros survive; the cut then drops digits
  // without rounding. 123999999 cut to 3 gives ".123". Callers trim only with n = 9, so a non-zero
  // nsec leaves at least one digit after the point.
  appendInt(digits, nsec, 9);
  digits.resize(static_cast<size_t>(n));
  if (trim) {
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
  }
  out += '.';
  out += digits;
}

// ---------------------------------------------------------------- parsing

constexpr std::string_view kLayoutRFC3339 = "2006-01-02T15:04:05Z07:00";
constexpr std::string_view kLayoutRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";

enum class Elem {
  kLongYear,
  kZeroMonth,
  kZeroDay,
  kHour,
  kZeroMinute,
  kZeroSecond,
  kFrac9,
  kTZ,
  kEnd
};

// One move of the parser: match prefix exactly, then read elem. text serves only to name the
// element in an error.
struct Step {
  std::string_view prefix;  // literal text before the element
  Elem elem;
  std::string_view text;  // the element as written in the layout
};

// The kEnd entry must stay last: it is where leftover input is rejected, and it keeps the look at
// steps[k + 1] inside the table.
constexpr Step kStepsRFC3339[] = {
    {"", Elem::kLongYear, "2006"}, {"-", Elem::kZeroMonth, "01"},  {"-", Elem::kZeroDay, "02"},
    {"T", Elem::kHour, "15"},      {":", Elem::kZeroMinute, "04"}, {":", Elem::kZeroSecond, "05"},
    {"", Elem::kTZ, "Z07:00"},     {"", Elem::kEnd, ""},
};
constexpr Step kStepsRFC3339Nano[] = {
    {"", Elem::kLongYear, "2006"},
    {"-", Elem::kZeroMonth, "01"},
    {"-", Elem::kZeroDay, "02"},
    {"T", Elem::kHour, "15"},
    {":", Elem::kZeroMinute, "04"},
    {":", Elem::kZeroSecond, "05"},
    {"", Elem::kFrac9, ".999999999"},
    {"", Elem::kTZ, "Z07:00"},
    {"", Elem::kEnd, ""},
};

bool digitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
bool commaOrPeriod(char c) { return c == '.' || c == ','; }

// One or two digits (exactly two when fixed); false when there are none.
bool getNum(std::string_view& s, bool fixed, int& out) {
  if (!digitAt(s, 0)) return false;
  // Without fixed, a lone digit is enough, so an hour may be "5" as well as "05". On failure
  // neither s nor out is changed.
  if (!digitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// The separator and digits value[0:nbytes] as nanoseconds; digits past the
// ninth are ignored.
int parseNanos(std::string_view value, size_t nbytes) {
  // The separator is byte 0, so ten bytes hold nine digits, and the result stays below 1e9.
  if (nbytes > 10) nbytes = 10;
  int ns = 0;
  for (size_t i = 1; i < nbytes; ++i) ns = ns * 10 + (value[i] - '0');
  // Scales short fractions up to nanoseconds: ".5" has nbytes 2, so 5 is multiplied by ten eight
  // times to give 500000000.
  for (size_t i = nbytes; i < 10; ++i) ns *= 10;
  return ns;
}

// The parsed text in an error: it is usually the caller's, so it is cut as
// QuoteInput cuts (its first kQuoteInputLimit bytes, "..." and the length).
std::string quoteValue(std::string_view s) {
  if (s.size() <= kQuoteInputLimit) return QuoteBytes(s);
  return QuoteBytes(s.substr(0, kQuoteInputLimit)) + "... (" + std::to_string(s.size()) +
         " bytes)";
}

Error parseError(std::string_view layout, std::string_view value, std::string_view layout_elem,
                 std::string_view value_elem) {
  return Error("parsing time " + quoteValue(value) + " as " + QuoteBytes(layout) +
               ": cannot parse " + quoteValue(value_elem) + " as " + QuoteBytes(layout_elem));
}

Error parseMessage(std::string_view value, std::string_view message) {
  return Error("parsing time " + quoteValue(value) + std::string(message));
}

// Runs the steps in order, each one consuming its part from the front of value, while input keeps
// the whole text for the error messages. The first failing step ends the parse. The zone offset is
// subtracted at the end, so the result is in UTC.
template <size_t N>
Result<Time> parseLayout(std::string_view layout, const Step (&steps)[N], std::string_view input) {
  std::string_view value = input;
  int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0, nsec = 0;
  int64_t zone_offset = 0;
  for (size_t k = 0; k < N; ++k) {
    const Step& st = steps[k];
    // The literal text before the element.
    for (char c : st.prefix) {
      if (value.empty() || value[0] != c)
        return Unexpected(parseError(layout, input, st.prefix, value));
      value.remove_prefix(1);
    }
    if (st.elem == Elem::kEnd) {
      if (!value.empty()) {
        return Unexpected(parseMessage(input, ": extra text: " + quoteValue(value)));
      }
      break;
    }
    // The cases below may consume bytes before they find a fault, so the start of the element is
    // kept for the error to quote.
    const std::string_view hold = value;
    bool bad = false;
    std::string_view range_err;
    switch (st.elem) {
      case Elem::kLongYear:
        // The length check also covers the remove_prefix(4) below, which runs even when a later
        // character turns out not to be a digit.
        if (value.size() < 4 || !digitAt(value, 0)) {
          bad = true;
          break;
        }
        year = 0;
        for (size_t i = 0; i < 4 && !bad; ++i) {
          if (!digitAt(value, i))
            bad = true;
          else
            year = year * 10 + (value[i] - '0');
        }
        value.remove_prefix(4);
        break;
      case Elem::kZeroMonth:
        bad = !getNum(value, true, month);
        if (!bad && (month <= 0 || month > 12)) range_err = "month";
        break;
      case Elem::kZeroDay:
        // Any two digits here; the date as a whole is checked at the end.
        bad = !getNum(value, true, day);
        break;
      case Elem::kHour:
        bad = !getNum(value, false, hour);
        // When getNum fails, hour is still 0, so the failure is reported as unparsable text and
        // not as a range error. The minute case works the same way.
        if (hour < 0 || hour >= 24) range_err = "hour";
        break;
      case Elem::kZeroMinute:
        bad = !getNum(value, true, minute);
        if (minute < 0 || minute >= 60) range_err = "minute";
        break;
      case Elem::kZeroSecond: {
        bad = !getNum(value, true, second);
        if (bad) break;
        // A leap second written as 60 is refused as out of range.
        if (second < 0 || second >= 60) {
          range_err = "second";
          break;
        }
        // A fraction the layout does not spell out is still accepted.
        if (value.size() >= 2 && commaOrPeriod(value[0]) && digitAt(value, 1) &&
            steps[k + 1].elem != Elem::kFrac9) {
          size_t n = 2;
          while (digitAt(value, n)) ++n;
          nsec = parseNanos(value, n);
          value.remove_prefix(n);
        }
        break;
      }
      case Elem::kFrac9: {
        // The fraction is optional. Without one nothing is consumed, and the zone step judges what
        // follows, so a lone "." fails there.
        if (value.size() < 2 || !commaOrPeriod(value[0]) || !digitAt(value, 1)) break;
        size_t i = 0;
        while (digitAt(value, i + 1)) ++i;
        nsec = parseNanos(value, 1 + i);
        value.remove_prefix(1 + i);
        break;
      }
      case Elem::kTZ: {
        if (!value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          zone_offset = 0;
          break;
        }
        // Past the literal 'Z', the zone must have the six-byte shape "+hh:mm", with the colon at
        // index 3.
        if (value.size() < 6 || value[3] != ':') {
          bad = true;
          break;
        }
        const char sign = value[0];
        std::string_view hh = value.substr(1, 2), mm = value.substr(4, 2);
        value.remove_prefix(6);
        int hr = 0, mn = 0;
        bad = !getNum(hh, true, hr) || !getNum(mm, true, mn);
        // The bounds are inclusive: "+24:60" passes and is 90000 seconds.
        if (hr > 24) range_err = "time zone offset hour";
        if (mn > 60) range_err = "time zone offset minute";
        // Seconds east of UTC: "+01:30" gives 5400, and "-01:30" gives -5400 after the sign is
        // applied.
        zone_offset = (int64_t{hr} * 60 + mn) * 60;
        if (sign == '-') {
          zone_offset = -zone_offset;
        } else if (sign != '+') {
          bad = true;
        }
        break;
      }
      case Elem::kEnd:
        break;
    }
    // Tested before bad, so an element with both faults is reported as out of range.
    if (!range_err.empty()) {
      return Unexpected(parseMessage(input, ": " + std::string(range_err) + " out of range"));
    }
    if (bad) return Unexpected(parseError(layout, input, st.text, hold));
  }
  // The day can be checked only now that year and month are both known: "2024-02-29" passes and
  // "2023-02-29" does not.
  if (day < 1 || day > daysIn(month, year))
    return Unexpected(parseMessage(input, ": day out of range"));
  const int64_t days = daysFromCivil(year, month, day);
  const int64_t unix =
      days * kSecondsPerDay + int64_t{hour} * 3600 + int64_t{minute} * 60 + second - zone_offset;
  // The instant must have a text form in UTC, which is what is stored and
  // answered wherever it goes: an offset may not carry it out of the years
  // 0000 to 9999 ("0000-01-01T00:00:00+01:00", "9999-12-31T23:30:00-01:00").
  if (unix < daysFromCivil(0, 1, 1) * kSecondsPerDay ||
      unix >= daysFromCivil(10000, 1, 1) * kSecondsPerDay) {
    return Unexpected(parseMessage(input, ": year out of range"));
  }
  // For "1970-01-01T01:00:00+01:00" the hour and the offset cancel, unix is 0, and the stored
  // seconds equal kUnixToInternal. Instants in year 0000 are stored with negative seconds.
  return TimeAccess::make(unix + kUnixToInternal, nsec);
}

}  // namespace

// ---------------------------------------------------------------- Time

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  // Summing in 128 bits carries any nsec into the seconds: FromUnix(0, -1) is one nanosecond
  // before 1970, stored as 23:59:59 and 999999999.
  const Int128 total = (static_cast<Int128>(sec) + kUnixToInternal) * kNanosPerSecond + nsec;
  // Seconds past the int64 range (hundreds of billions of years) are clamped.
  constexpr Int128 kMax =
      static_cast<Int128>(std::numeric_limits<int64_t>::max()) * kNanosPerSecond;
  constexpr Int128 kMin =
      static_cast<Int128>(std::numeric_limits<int64_t>::min()) * kNanosPerSecond;
  // The clamp keeps the seconds within int64_t, which the narrowing in fromTotalNanos needs.
  return fromTotalNanos(std::clamp(total, kMin, kMax));
}

Time Time::FromUnixMilli(int64_t msec) {
  // Splitting before scaling avoids overflowing msec * 1000000. For -1 this passes second -1 and
  // 999000000 nanoseconds.
  return FromUnix(floorDiv(msec, 1000), floorMod(msec, 1000) * 1000000);
}

Time Time::FromUnixNano(int64_t nsec) {
  return FromUnix(floorDiv(nsec, kNanosPerSecond), floorMod(nsec, kNanosPerSecond));
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::floor<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnixNano(ns);
}

Time Time::Date(int year, int month, int day, int hour, int min, int sec, int64_t nsec) {
  int64_t y = year;
  // Months are made zero-based so they can be carried into the year: month 13 gives 12, so one
  // year more and January; month 0 gives -1, so one year less and December.
  int64_t m0 = int64_t{month} - 1;
  y += floorDiv(m0, 12);
  m0 = floorMod(m0, 12);
  // The day is added as an offset from the first of the month, which lets it run past either end:
  // month 13, day 0 of 2026 is the day before 2027-01-01, so 2026-12-31.
  const int64_t days = daysFromCivil(y, static_cast<int>(m0) + 1, 1) + (int64_t{day} - 1);
  const Int128 unix_ns = (static_cast<Int128>(days) * kSecondsPerDay + int64_t{hour} * 3600 +
                          int64_t{min} * 60 + sec) *
                             kNanosPerSecond +
                         nsec;
  return fromTotalNanos(unix_ns + static_cast<Int128>(kUnixToInternal) * kNanosPerSecond);
}

int64_t Time::Unix() const { return sec_ - kUnixToInternal; }

// nsec_ is never negative, so this rounds toward the past: one nanosecond before 1970 is -1000 +
// 999 = -1.
int64_t Time::UnixMilli() const { return Unix() * 1000 + nsec_ / 1000000; }

int64_t Time::UnixNano() const {
  // The product needs 128 bits: the zero time is about -6.2e19 nanoseconds from 1970, beyond
  // int64_t, and so comes out as the smallest value.
  const Int128 ns = (static_cast<Int128>(sec_) - kUnixToInternal) * kNanosPerSecond + nsec_;
  if (ns > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (ns < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ns);
}

std::optional<std::chrono::system_clock::time_point> Time::ToSystem() const {
  using SysDur = std::chrono::system_clock::duration;
  const Int128 ns = (static_cast<Int128>(sec_) - kUnixToInternal) * kNanosPerSecond + nsec_;
  // The clock's own tick may be coarser than a nanosecond.
  constexpr Int128 kTickNs = Int128{SysDur::period::num} * 1000000000 / SysDur::period::den;
  static_assert(kTickNs >= 1, "system_clock finer than a nanosecond");
  // Rounds down to the clock's tick, so the result is never later than this instant. With a 64-bit
  // nanosecond clock the zero time does not fit and gives nullopt.
  const Int128 ticks = floorDiv128(ns, kTickNs);
  if (ticks > std::numeric_limits<SysDur::rep>::max() ||
      ticks < std::numeric_limits<SysDur::rep>::min()) {
    return std::nullopt;
  }
  return std::chrono::system_clock::time_point(SysDur(static_cast<SysDur::rep>(ticks)));
}

Time Time::Add(Duration d) const { return fromTotalNanos(totalNanos(*this) + d.count()); }

Duration Time::Sub(const Time& u) const {
  // A Duration spans only about 292 years, so the difference from the zero time to a present-day
  // instant saturates at Duration::max().
  const Int128 diff = totalNanos(*this) - totalNanos(u);
  if (diff > std::numeric_limits<int64_t>::max()) return Duration::max();
  if (diff < std::numeric_limits<int64_t>::min()) return Duration::min();
  return Duration(static_cast<int64_t>(diff));
}

Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  const Int128 total = totalNanos(*this);
  // r is how far the instant lies past the last multiple of d, in [0, d) even before year 1. With
  // d of one minute, 90 seconds has r of 30 seconds and goes down to 60.
  const Int128 r = total - floorDiv128(total, d.count()) * d.count();
  return fromTotalNanos(total - r);
}

Time Time::Round(Duration d) const {
  if (d.count() <= 0) return *this;
  const Int128 total = totalNanos(*this);
  const Int128 r = total - floorDiv128(total, d.count()) * d.count();
  // Exactly half is not less than d, so it goes up: with d = 10 and a total of 15, r is 5 and the
  // result is 20.
  if (r + r < d.count()) return fromTotalNanos(total - r);
  return fromTotalNanos(total + (d.count() - r));
}

int Time::Year() const { return static_cast<int>(civilOf(sec_).year); }
int Time::Month() const { return civilOf(sec_).month; }
int Time::Day() const { return civilOf(sec_).day; }
// The clock fields need no calendar: second 0 of the internal epoch is a midnight, so a remainder
// is enough.
int Time::Hour() const { return static_cast<int>(floorMod(sec_, kSecondsPerDay) / 3600); }
int Time::Minute() const { return static_cast<int>(floorMod(sec_, 3600) / 60); }
int Time::Second() const { return static_cast<int>(floorMod(sec_, 60)); }

int Time::YearDay() const {
  const Civil c = civilOf(sec_);
  // Counts from January 1 and adds one: 2024-03-01 is 60 days after it, so day 61.
  return static_cast<int>(daysFromCivil(c.year, c.month, c.day) - daysFromCivil(c.year, 1, 1)) + 1;
}

int Time::Weekday() const {
  // 1970-01-01 was a Thursday.
  const int64_t days = floorDiv(Unix(), kSecondsPerDay);
  // Adding 4 makes day 0 a Thursday with Sunday as 0; day -1 gives 3, a Wednesday.
  return static_cast<int>(floorMod(days + 4, 7));
}

Time operator+(const Time& t, Duration d) { return t.Add(d); }
Time operator-(const Time& t, Duration d) {
  // The smallest Duration has no positive counterpart, so negating it would overflow. Its
  // magnitude is one more than the largest, hence the two additions.
  if (d == Duration::min()) return t.Add(Duration::max()).Add(kNanosecond);
  return t.Add(-d);
}
Duration operator-(const Time& t, const Time& u) { return t.Sub(u); }

// ---------------------------------------------------------------- text

std::string FormatRFC3339Offset(const Time& t, RFC3339Layout layout, int offset_seconds) {
  std::string out;
  out.reserve(36);
  // Shifting the seconds makes the printed fields local to the offset; the fraction is unaffected.
  appendDateTime(out, civilOf(TimeAccess::sec(t) + offset_seconds), 'T');
  switch (layout) {
    case RFC3339Layout::kSeconds:
      break;
    case RFC3339Layout::kMillis:
      appendFraction(out, t.Nanosecond(), 3, false);
      break;
    case RFC3339Layout::kNanos:
      appendFraction(out, t.Nanosecond(), 9, true);
      break;
  }
  if (offset_seconds == 0) {
    out += 'Z';
  } else {
    // The sign is written apart and the value made positive before it is split: -12600 gives -210
    // minutes, then 210, written as "-03:30".
    int zone = offset_seconds / 60;  // minutes
    if (zone < 0) {
      out += '-';
      zone = -zone;
    } else {
      out += '+';
    }
    appendInt(out, zone / 60, 2);
    out += ':';
    appendInt(out, zone % 60, 2);
  }
  return out;
}

std::string FormatRFC3339(const Time& t) {
  return FormatRFC3339Offset(t, RFC3339Layout::kSeconds, 0);
}
std::string FormatRFC3339Nano(const Time& t) {
  return FormatRFC3339Offset(t, RFC3339Layout::kNanos, 0);
}
std::string FormatRFC3339Milli(const Time& t) {
  return FormatRFC3339Offset(t, RFC3339Layout::kMillis, 0);
}

int LocalOffsetSeconds(const Time& t) {
  const auto secs = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  // If the conversion fails the offset is 0, and FormatLocal then writes the UTC form ending in
  // "Z".
  if (localtime_r(&secs, &tm) == nullptr) return 0;
  // The offset in force at that instant, daylight saving included, so it can differ between two
  // Times on one machine.
  return static_cast<int>(tm.tm_gmtoff);
}

std::string FormatLocal(const Time& t, RFC3339Layout layout) {
  return FormatRFC3339Offset(t, layout, LocalOffsetSeconds(t));
}

std::string FormatDisplay(const Time& t) {
  std::string out;
  out.reserve(40);
  appendDateTime(out, civilOf(TimeAccess::sec(t)), ' ');
  appendFraction(out, t.Nanosecond(), 9, true);
  out += " +0000 UTC";
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  return parseLayout(kLayoutRFC3339, kStepsRFC3339, s);
}

Result<Time> ParseRFC3339Nano(std::string_view s) {
  return parseLayout(kLayoutRFC3339Nano, kStepsRFC3339Nano, s);
}

}  // namespace qmhub
