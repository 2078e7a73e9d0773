#pragma once

// Duration and Time: the one notion of elapsed time and of an instant that
// records, stores and messages share.
//
// Time is a civil UTC instant with nanoseconds on the proleptic Gregorian
// calendar. Its zero value is 0001-01-01T00:00:00Z, the value of "no time
// set"; std::chrono::system_clock (64-bit nanoseconds since 1970) cannot hold
// that, so conversions to and from the system clock exist only where the
// value fits. Years 0001 to 9999 are the supported range of the text forms.

#include <fmt/format.h>

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace qmhub {

// Signed 64-bit nanoseconds.
using Duration = std::chrono::nanoseconds;

inline constexpr Duration kNanosecond{1};
inline constexpr Duration kMicrosecond{1000};
inline constexpr Duration kMillisecond{1000 * 1000};
inline constexpr Duration kSecond{1000 * 1000 * 1000};
inline constexpr Duration kMinute{int64_t{60} * 1000 * 1000 * 1000};
inline constexpr Duration kHour{int64_t{3600} * 1000 * 1000 * 1000};

// How many fraction digits an RFC 3339 text carries.
enum class RFC3339Layout {
  kSeconds,  // "2006-01-02T15:04:05Z07:00"
  kMillis,   // "2006-01-02T15:04:05.000Z07:00" (always three digits)
  kNanos,    // "2006-01-02T15:04:05.999999999Z07:00" (trailing zeros dropped)
};

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  constexpr Time() = default;

  static Time Now();
  // From seconds and nanoseconds since 1970-01-01T00:00:00Z; nsec outside
  // [0, 1e9) is carried into the seconds.
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromUnixMilli(int64_t msec);
  static Time FromUnixNano(int64_t nsec);
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  // The instant of a civil date and time in UTC. Values outside their usual
  // ranges are normalised: month 13 is January of the next year, day 0 the
  // last day of the previous month, and so on.
  static Time Date(int year, int month, int day, int hour = 0, int min = 0, int sec = 0,
                   int64_t nsec = 0);

  constexpr bool IsZero() const { return sec_ == 0 && nsec_ == 0; }

  // Seconds since 1970-01-01T00:00:00Z.
  int64_t Unix() const;
  int64_t UnixMilli() const;
  // Nanoseconds since 1970; clamps to the int64 range, which holds the
  // years 1678 to 2261 exactly.
  int64_t UnixNano() const;
  // The system-clock time point, when the instant fits in one.
  std::optional<std::chrono::system_clock::time_point> ToSystem() const;

  Time Add(Duration d) const;
  // t - u, saturating at the smallest and largest Duration.
  Duration Sub(const Time& u) const;
  // Rounds down (Truncate) or to the nearest, halves up (Round), to a
  // multiple of d counted from the zero time. d <= 0 returns t unchanged.
  Time Truncate(Duration d) const;
  Time Round(Duration d) const;

  bool Before(const Time& u) const { return *this < u; }
  bool After(const Time& u) const { return *this > u; }
  bool Equal(const Time& u) const { return *this == u; }
  friend constexpr auto operator<=>(const Time&, const Time&) = default;

  // Times are always UTC; kept so calling code reads like its intent.
  Time UTC() const { return *this; }

  int Year() const;
  int Month() const;  // 1..12
  int Day() const;    // 1..31
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Nanosecond() const { return nsec_; }
  int YearDay() const;  // 1..366
  int Weekday() const;  // 0 = Sunday

 private:
  friend struct TimeAccess;
  constexpr Time(int64_t sec, int32_t nsec) : sec_(sec), nsec_(nsec) {}
  int64_t sec_ = 0;   // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;  // [0, 1e9)
};

Time operator+(const Time& t, Duration d);
Time operator-(const Time& t, Duration d);
Duration operator-(const Time& t, const Time& u);

// "2006-01-02T15:04:05Z" (seconds only).
std::string FormatRFC3339(const Time& t);
// Up to nine fraction digits, trailing zeros dropped, no point when whole.
std::string FormatRFC3339Nano(const Time& t);
// Exactly three fraction digits.
std::string FormatRFC3339Milli(const Time& t);
// Any of the three layouts, written at a fixed offset east of UTC (seconds);
// offset 0 is written "Z", others "+hh:mm" / "-hh:mm".
std::string FormatRFC3339Offset(const Time& t, RFC3339Layout layout, int offset_seconds);
// In the machine's local time zone (its offset at that instant).
std::string FormatLocal(const Time& t, RFC3339Layout layout);
// The machine's local offset east of UTC, in seconds, at instant t.
int LocalOffsetSeconds(const Time& t);
// "2006-01-02 15:04:05.999999999 -0700 MST" in UTC:
// "2026-12-15 05:30:00.5 +0000 UTC".
std::string FormatDisplay(const Time& t);

// Parses "2006-01-02T15:04:05Z07:00" with an optional fraction of any length
// (digits past the ninth are ignored); the result is the UTC instant. Error
// texts name the layout "2006-01-02T15:04:05Z07:00".
Result<Time> ParseRFC3339(std::string_view s);
// The same, with error texts naming "2006-01-02T15:04:05.999999999Z07:00".
Result<Time> ParseRFC3339Nano(std::string_view s);

}  // namespace qmhub

// "{}" of a Time prints its display form.
template <>
struct fmt::formatter<qmhub::Time> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qmhub::Time& t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(qmhub::FormatDisplay(t), ctx);
  }
};
