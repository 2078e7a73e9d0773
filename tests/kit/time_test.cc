/*
 * Checks the Time class, its text forms and the RFC 3339 parsers against fixed instants, with the
 * edges of the range tried as well as everyday values. Instants are mostly built with Time::Date
 * and then pushed through conversion, arithmetic, formatting or parsing, so a fault in Time::Date
 * shows up in nearly every test. Formatting and parsing are also checked against each other by
 * round trips. The tests on local time change the process-wide TZ variable through LocalZone,
 * which restores it when its scope ends.
 */
#include "kit/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace qmhub {
namespace {

using namespace std::chrono_literals;

// The last nanosecond that a four-digit year can express. It still has a text form, but it lies
// far beyond what a signed 64-bit count of nanoseconds from 1970 can hold, so it exercises both
// formatting and clamping.
const Time kLast = Time::Date(9999, 12, 31, 23, 59, 59, 999999999);

TEST(TimeTest, ZeroValueIsYearOne) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatDisplay(zero), "0001-01-01 00:00:00 +0000 UTC");
  // From 0001-01-01 to 1970-01-01 there are 719162 days, and 719162 * 86400 = 62135596800 seconds.
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_EQ(zero.Year(), 1);
  EXPECT_EQ(zero.Weekday(), 1);  // a Monday
  EXPECT_EQ(Time::Date(1, 1, 1), zero);
  // A signed 64-bit nanosecond count from 1970 reaches back only to the year 1677. ToSystem
  // reports year 1 as having no value, while UnixNano returns the nearest limit.
  EXPECT_FALSE(zero.ToSystem().has_value());
  EXPECT_EQ(zero.UnixNano(), std::numeric_limits<int64_t>::min()) << "clamped";
  // The zero value is year 1, not the Unix epoch, so a timestamp of 0 counts as a set time.
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

TEST(TimeTest, CivilFieldsAndNormalisation) {
  const Time t = Time::Date(2026, 12, 15, 5, 30, 7, 500);
  EXPECT_EQ(t.Year(), 2026);
  EXPECT_EQ(t.Month(), 12);
  EXPECT_EQ(t.Day(), 15);
  EXPECT_EQ(t.Hour(), 5);
  EXPECT_EQ(t.Minute(), 30);
  EXPECT_EQ(t.Second(), 7);
  EXPECT_EQ(t.Nanosecond(), 500);
  // YearDay counts from 1. The eleven months before December have 334 days in a common year, and
  // 334 + 15 = 349.
  EXPECT_EQ(t.YearDay(), 349);
  EXPECT_EQ(Time::Date(2006, 1, 2).Weekday(), 1);
  EXPECT_EQ(Time::Date(2024, 12, 31).YearDay(), 366);
  // Fields out of range carry into the next larger one instead of failing. Month 13 is January of
  // the next year, month 0 the December before, and day 0 the last day of the previous month,
  // which depends on leap years.
  EXPECT_EQ(Time::Date(2024, 13, 1), Time::Date(2025, 1, 1));
  EXPECT_EQ(Time::Date(2024, 3, 0), Time::Date(2024, 2, 29));
  EXPECT_EQ(Time::Date(2023, 3, 0), Time::Date(2023, 2, 28));
  // One nanosecond below midnight borrows through every field, from the seconds up to the year.
  EXPECT_EQ(Time::Date(2000, 1, 1, 0, 0, 0, -1), Time::Date(1999, 12, 31, 23, 59, 59, 999999999));
  EXPECT_EQ(Time::Date(2000, 0, 1), Time::Date(1999, 12, 1));
  EXPECT_EQ(Time::Date(2000, 1, 1, 25), Time::Date(2000, 1, 2, 1));
}

TEST(TimeTest, UnixAndSystemClockConversions) {
  EXPECT_EQ(FormatRFC3339(Time::FromUnix(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(Time::FromUnix(1136239445)), "2006-01-02T22:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnixNano(-1)), "1969-12-31T23:59:59.999999999Z");
  // The nanosecond argument may be negative or exceed a second. Here 10 s - 1 ns becomes 9 s +
  // 999999999 ns, and below 2500000000 ns adds two seconds and leaves 500000000 ns.
  EXPECT_EQ(Time::FromUnix(10, -1), Time::FromUnix(9, 999999999));
  EXPECT_EQ(Time::FromUnix(10, 2500000000), Time::FromUnix(12, 500000000));
  EXPECT_EQ(Time::FromUnixMilli(-1).UnixNano(), -1000000);
  EXPECT_EQ(Time::FromUnixMilli(1700000000123).UnixMilli(), 1700000000123);
  EXPECT_EQ(Time::FromUnixNano(std::numeric_limits<int64_t>::max()).UnixNano(),
            std::numeric_limits<int64_t>::max());
  // The minimum is the harder limit. Split into floored seconds and a positive rest it is
  // -9223372037 s + 145224192 ns, and multiplying those seconds back into nanoseconds overflows
  // before the rest is added.
  EXPECT_EQ(Time::FromUnixNano(std::numeric_limits<int64_t>::min()).UnixNano(),
            std::numeric_limits<int64_t>::min());
  EXPECT_EQ(kLast.UnixNano(), std::numeric_limits<int64_t>::max()) << "clamped";

  // Read before the Time::Now() call at the end, so that one must not be earlier. The round trip
  // has to be exact at the precision of the system clock.
  const auto now = std::chrono::system_clock::now();
  const Time t = Time::FromSystem(now);
  ASSERT_TRUE(t.ToSystem().has_value());
  EXPECT_EQ(*t.ToSystem(), now);
  EXPECT_FALSE(kLast.ToSystem().has_value());
  EXPECT_GE(Time::Now(), t);
}

TEST(TimeTest, ArithmeticSaturatesAndCompares) {
  const Time a = Time::Date(2026, 1, 1);
  const Time b = a.Add(90min + 1ns);
  EXPECT_EQ(b.Sub(a), 90min + 1ns);
  EXPECT_EQ(a - b, -(90min + 1ns));
  EXPECT_EQ(b - (90min + 1ns), a);
  // Evaluated from left to right, so each step yields a Time. Duration::min() and Duration::max()
  // add up to -1ns, which the last term cancels; a Time must therefore hold the far intermediate
  // value exactly.
  EXPECT_EQ(a + Duration::min() + Duration::max() + 1ns, a);
  // Negating Duration::min() overflows, as its magnitude is one more than Duration::max().
  // Subtraction must still move by the full amount, hence the extra 1ns on the right.
  EXPECT_EQ(a - Duration::min(), a + Duration::max() + 1ns);
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  EXPECT_TRUE(a.Equal(Time::Date(2025, 12, 31, 24)));
  EXPECT_LT(a, b);
  // Nearly ten thousand years do not fit in a Duration, so Sub stops at the limit on either side
  // instead of wrapping round.
  EXPECT_EQ(kLast.Sub(Time{}), Duration::max());
  EXPECT_EQ(Time{}.Sub(kLast), Duration::min());
  // Instants before the zero value are valid: one nanosecond earlier falls in year 0.
  EXPECT_EQ(Time{}.Add(-1ns).Year(), 0);
  EXPECT_EQ(Time{}.Add(-1ns).Sub(Time{}), -1ns);
}

TEST(TimeTest, TruncateAndRoundCountFromZeroTime) {
  const Time t = Time::Date(2026, 12, 15, 5, 30, 0, 500000000);
  EXPECT_EQ(t.Truncate(1s), Time::Date(2026, 12, 15, 5, 30, 0));
  EXPECT_EQ(t.Round(1s), Time::Date(2026, 12, 15, 5, 30, 1)) << "halves round up";
  // 05:30:00.5 is half a second past the middle of the hour, so it goes up to 06:00.
  EXPECT_EQ(t.Round(1h), Time::Date(2026, 12, 15, 6, 0, 0));
  EXPECT_EQ(t.Truncate(24h), Time::Date(2026, 12, 15));
  // A unit of zero or less leaves the time unchanged, which also avoids dividing by zero.
  EXPECT_EQ(t.Truncate(0s), t);
  EXPECT_EQ(t.Round(-1s), t);
  // Seven days from 0001-01-01, a Monday: weeks start on Mondays.
  EXPECT_EQ(Time::Date(2026, 12, 17).Truncate(7 * 24h).Weekday(), 1);
}

// The nano and display forms drop trailing zeros, and the whole fraction when it is zero. The
// milli form has exactly three digits and cuts the rest: 1999999 ns prints as .001, not .002.
TEST(TimeTest, TextForms) {
  const struct {
    Time t;
    const char* nano;
    const char* milli;
    const char* display;
  } cases[] = {
      {Time::Date(2026, 12, 15, 5, 30, 0, 500000000), "2026-12-15T05:30:00.5Z",
       "2026-12-15T05:30:00.500Z", "2026-12-15 05:30:00.5 +0000 UTC"},
      {Time::Date(2006, 1, 2, 15, 4, 5), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.000Z",
       "2006-01-02 15:04:05 +0000 UTC"},
      {Time::Date(2006, 1, 2, 15, 4, 5, 123000000), "2006-01-02T15:04:05.123Z",
       "2006-01-02T15:04:05.123Z", "2006-01-02 15:04:05.123 +0000 UTC"},
      {Time::Date(2006, 1, 2, 15, 4, 5, 100), "2006-01-02T15:04:05.0000001Z",
       "2006-01-02T15:04:05.000Z", "2006-01-02 15:04:05.0000001 +0000 UTC"},
      {Time::Date(2006, 1, 2, 15, 4, 5, 1999999), "2006-01-02T15:04:05.001999999Z",
       "2006-01-02T15:04:05.001Z", "2006-01-02 15:04:05.001999999 +0000 UTC"},
      {kLast, "9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999Z",
       "9999-12-31 23:59:59.999999999 +0000 UTC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatRFC3339Milli(c.t), c.milli);
    EXPECT_EQ(FormatDisplay(c.t), c.display);
    EXPECT_EQ(fmt::format("{}", c.t), c.display);
  }
  EXPECT_EQ(FormatRFC3339(kLast), "9999-12-31T23:59:59Z");
  // The offset, in seconds east of UTC, shifts the clock fields and is then written as the suffix:
  // 23:59:59 less eight hours is 15:59:59.
  EXPECT_EQ(FormatRFC3339Offset(kLast, RFC3339Layout::kSeconds, -8 * 3600),
            "9999-12-31T15:59:59-08:00");
  EXPECT_EQ(FormatRFC3339Offset(Time{}, RFC3339Layout::kMillis, 5 * 3600 + 45 * 60),
            "0001-01-01T05:45:00.000+05:45");
}

// Sets TZ for the test's duration and puts it back afterwards.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // Copied into a string at once, because the pointer from getenv may become invalid when setenv
    // replaces the variable.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    // A variable that was absent is removed again, since an empty TZ is not the same as none. The
    // tzset call afterwards makes the C library pick up the restored value.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Each zone lives in its own block, so one is restored before the next is set and every LocalZone
// saves the original value.
TEST(TimeTest, LocalFormsUseTheMachineOffset) {
  const Time t = Time::Date(2026, 12, 15, 5, 30, 0, 500000000);
  {
    LocalZone zone("QMT-5:30");  // POSIX sign: five and a half hours east
    EXPECT_EQ(LocalOffsetSeconds(t), 5 * 3600 + 30 * 60);
    EXPECT_EQ(FormatLocal(t, RFC3339Layout::kMillis), "2026-12-15T11:00:00.500+05:30");
    EXPECT_EQ(FormatLocal(t, RFC3339Layout::kNanos), "2026-12-15T11:00:00.5+05:30");
  }
  {
    // Without a minus sign the POSIX form means west of UTC, so 05:30 becomes 02:30 with -03:00.
    LocalZone zone("QMT3");
    EXPECT_EQ(FormatLocal(t, RFC3339Layout::kSeconds), "2026-12-15T02:30:00-03:00");
  }
  {
    LocalZone zone("UTC0");
    // An offset of zero is written as Z, not as +00:00.
    EXPECT_EQ(FormatLocal(t, RFC3339Layout::kNanos), "2026-12-15T05:30:00.5Z");
  }
}

TEST(ParseRFC3339Test, AcceptsFractionsAndOffsets) {
  // The offset is subtracted to reach UTC, so 15:04:05+07:00 is 08:04:05Z. A comma may start the
  // fraction, and digits after the ninth are dropped. The allowed years, 0000 to 9999, apply to
  // the UTC result.
  const struct {
    const char* in;
    const char* want;  // RFC 3339 with nanoseconds, in UTC
  } cases[] = {
      {"2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05+07:00", "2006-01-02T08:04:05Z"},
      {"2006-01-02T15:04:05-07:30", "2006-01-02T22:34:05Z"},
      {"2006-01-02T15:04:05.123456789Z", "2006-01-02T15:04:05.123456789Z"},
      {"2006-01-02T15:04:05.1234567891234Z", "2006-01-02T15:04:05.123456789Z"},
      {"2006-01-02T15:04:05.5Z", "2006-01-02T15:04:05.5Z"},
      {"2006-01-02T15:04:05,5Z", "2006-01-02T15:04:05.5Z"},
      {"2006-01-02T15:04:05.000Z", "2006-01-02T15:04:05Z"},
      {"2006-01-02T5:04:05Z", "2006-01-02T05:04:05Z"},  // one-digit hour is accepted
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {"2026-12-31T23:30:00-01:00", "2027-01-01T00:30:00Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"0001-01-01T00:00:00+01:00", "0000-12-31T23:00:00Z"},
      {"0000-01-01T01:00:00+01:00", "0000-01-01T00:00:00Z"},
      {"0000-01-01T00:00:00-01:00", "0000-01-01T01:00:00Z"},
      {"9999-12-31T23:30:00+01:00", "9999-12-31T22:30:00Z"},
      {"9999-12-31T22:59:59.5-01:00", "9999-12-31T23:59:59.5Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    // Both parsers must accept the same inputs, whether or not there is a fraction.
    for (auto parse : {ParseRFC3339, ParseRFC3339Nano}) {
      auto got = parse(c.in);
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(FormatRFC3339Nano(*got), c.want) << c.in;
    }
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(kLast)).value(), kLast);
  for (int64_t ns : {int64_t{0}, int64_t{1}, int64_t{1700000000123456789}, int64_t{-1}}) {
    const Time t = Time::FromUnixNano(ns);
    EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(t)).value(), t);
    // The milli form loses digits, so it reads back as the truncated time. For -1 ns it prints
    // .999, which is -1 ms: truncation goes towards the earlier instant.
    EXPECT_EQ(ParseRFC3339(FormatRFC3339Milli(t)).value(), t.Truncate(1ms));
  }
}

// Messages come in two main shapes. Text that does not fit the layout is reported with the layout,
// the unread rest of the input and the element expected there. A field that reads well but is out
// of range gives just the input and the reason.
TEST(ParseRFC3339Test, ErrorTexts) {
  const struct {
    const char* in;
    // Mostly raw strings, so the \xc2\xb5 in the last case is eight literal characters: the
    // message must escape the two bytes that the input really contains.
    const char* want;
  } cases[] = {
      {"x", R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006")"},
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"06-01-02T15:04:05Z",
       R"(parsing time "06-01-02T15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "06-01-02T15:04:05Z" as "2006")"},
      {"2006-01-02",
       R"(parsing time "2006-01-02" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {"2006-01-02 15:04:05Z",
       R"(parsing time "2006-01-02 15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 15:04:05Z" as "T")"},
      {"2006-1-02T15:04:05Z",
       R"(parsing time "2006-1-02T15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-02T15:04:05Z" as "01")"},
      {"2006-01-02T15:04:05",
       R"(parsing time "2006-01-02T15:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2006-01-02T15:04:05z",
       R"(parsing time "2006-01-02T15:04:05z" as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
      {"2006-01-02T15:04:05+0700",
       R"(parsing time "2006-01-02T15:04:05+0700" as "2006-01-02T15:04:05Z07:00": cannot parse "+0700" as "Z07:00")"},
      {"2006-01-02T15:04:05 07:00",
       R"(parsing time "2006-01-02T15:04:05 07:00" as "2006-01-02T15:04:05Z07:00": cannot parse " 07:00" as "Z07:00")"},
      {"2006-01-02T15:04:05.Z",
       R"(parsing time "2006-01-02T15:04:05.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2006-00-02T15:04:05Z", R"(parsing time "2006-00-02T15:04:05Z": month out of range)"},
      {"2006-02-30T15:04:05Z", R"(parsing time "2006-02-30T15:04:05Z": day out of range)"},
      {"1900-02-29T00:00:00Z", R"(parsing time "1900-02-29T00:00:00Z": day out of range)"},
      {"2006-01-00T15:04:05Z", R"(parsing time "2006-01-00T15:04:05Z": day out of range)"},
      {"2006-01-02T24:00:00Z", R"(parsing time "2006-01-02T24:00:00Z": hour out of range)"},
      {"2006-01-02T15:60:00Z", R"(parsing time "2006-01-02T15:60:00Z": minute out of range)"},
      {"2006-01-02T15:04:60Z", R"(parsing time "2006-01-02T15:04:60Z": second out of range)"},
      {"2006-01-02T15:04:05+25:00",
       R"(parsing time "2006-01-02T15:04:05+25:00": time zone offset hour out of range)"},
      // An offset that carries the instant out of the years a UTC text form
      // has: that form would not read back.
      {"0000-01-01T00:00:00+01:00",
       R"(parsing time "0000-01-01T00:00:00+01:00": year out of range)"},
      {"0000-01-01T00:59:59.999999999+01:00",
       R"(parsing time "0000-01-01T00:59:59.999999999+01:00": year out of range)"},
      {"9999-12-31T23:30:00-01:00",
       R"(parsing time "9999-12-31T23:30:00-01:00": year out of range)"},
      {"2006-01-02T15:04:05Zjunk",
       R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      {"2006-01-02T15:04:05\xc2\xb5",
       R"(parsing time "2006-01-02T15:04:05\xc2\xb5" as "2006-01-02T15:04:05Z07:00": cannot parse "\xc2\xb5" as "Z07:00")"},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // ParseRFC3339Nano differs in the layout it quotes, which carries the optional fraction.
  EXPECT_EQ(
      ParseRFC3339Nano("x").error().message(),
      R"(parsing time "x" as "2006-01-02T15:04:05.999999999Z07:00": cannot parse "x" as "2006")");
  EXPECT_EQ(
      ParseRFC3339Nano("2006-01-02T15:04:05.5").error().message(),
      R"(parsing time "2006-01-02T15:04:05.5" as "2006-01-02T15:04:05.999999999Z07:00": cannot parse "" as "Z07:00")");
}

}  // namespace
}  // namespace qmhub
