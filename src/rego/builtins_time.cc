// Time: the evaluation's clock, parsing and formatting with the language's
// layout strings (the reference date "Mon Jan 2 15:04:05 MST 2006" written
// the way the text should look), calendar parts in any zone of the embedded
// zone database, date arithmetic and differences.

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>

#include "kit/text.h"
#include "kit/time.h"
#include "rego/builtins.h"
#include "tzdb/tzdb.h"

namespace qmhub::rego::internal {

namespace {

using Args = std::span<const Value>;
using Out = std::optional<Value>;

// Indexed by month minus one. The short names are the first three letters, cut where needed by
// format and lookupName.
constexpr std::array<std::string_view, 12> kMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
// Starts with Sunday because it is indexed directly by Weekday(). The order must not change.
constexpr std::array<std::string_view, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};

// Nanoseconds since 1970 of t, when they fit an int64.
std::optional<int64_t> unixNanos(const Time& t) {
  // Computed in 128 bits because seconds times 1'000'000'000 overflows an int64 for dates outside
  // roughly the years 1677 to 2262. Such instants return nothing instead of a wrapped number.
  __int128 ns = static_cast<__int128>(t.Unix()) * 1'000'000'000 + t.Nanosecond();
  if (ns > std::numeric_limits<int64_t>::max() || ns < std::numeric_limits<int64_t>::min()) {
    return std::nullopt;
  }
  return static_cast<int64_t>(ns);
}

// A number of nanoseconds: an integer, or a finite number truncated.
std::optional<int64_t> nanos(const Value& v) {
  if (!v.IsNumber()) return std::nullopt;
  // Integers are returned directly, since a detour through double would lose the last digits of
  // present-day nanosecond counts.
  if (v.IsInt()) return v.AsInt();
  double d = std::trunc(v.AsDouble());
  // The limits are 2^63 as a double. The lower one is a valid int64 and is let in, the upper one
  // is one too large and is kept out. The check must come before the cast, which is undefined for
  // values out of range.
  if (!std::isfinite(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) {
    return std::nullopt;
  }
  return static_cast<int64_t>(d);
}

// An instant as read in a zone.
struct Wall {
  // The true instant, kept next to the shifted one because bDiff orders its two instants by it.
  Time utc;
  Time wall;  // utc shifted by the offset, read with the UTC fields
  // Seconds to add to UTC; negative west of Greenwich.
  int offset = 0;
  // True when no zone or "UTC" was named. A named zone that happens to be at offset 0 has false
  // here, and zoneName then writes "+00" instead of "UTC".
  bool utc_zone = true;
};

// An unknown zone name gives nothing, which the built-ins turn into an undefined result.
std::optional<Wall> inZone(int64_t ns, std::string_view zone) {
  Wall w;
  w.utc = Time::FromUnixNano(ns);
  // The empty name and "UTC" need no database lookup and keep offset 0.
  if (!zone.empty() && zone != "UTC") {
    auto z = tzdb::Load(zone);
    if (!z) return std::nullopt;
    // The offset is asked for at this very instant, so the same zone can give different offsets in
    // summer and winter.
    w.offset = (*z)->OffsetAt(w.utc);
    w.utc_zone = false;
  }
  // The offset is widened before multiplying: one hour is 3600 times 1'000'000'000, which already
  // overflows an int.
  w.wall = w.utc.Add(Duration(int64_t{w.offset} * 1'000'000'000));
  return w;
}

// ns, or [ns, zone]: the nanoseconds and the zone name ("" for UTC).
std::optional<std::pair<int64_t, std::string_view>> instantArg(const Value& v) {
  // A plain number means UTC. The returned zone name is a view into v, so it must be used while v
  // is alive.
  if (v.IsNumber()) {
    auto ns = nanos(v);
    if (!ns) return std::nullopt;
    return std::pair<int64_t, std::string_view>{*ns, {}};
  }
  // Exactly two elements are accepted. The form with a layout as third element is taken apart in
  // bFormat before this is called.
  if (!v.IsArray() || v.AsArray().size() != 2 || !v.AsArray()[1].IsString()) return std::nullopt;
  auto ns = nanos(v.AsArray()[0]);
  if (!ns) return std::nullopt;
  return std::pair<int64_t, std::string_view>{*ns, v.AsArray()[1].AsString()};
}

// The common entry of the built-ins that read one instant: it checks the argument's form, then
// shifts the instant into its zone.
std::optional<Wall> wallArg(const Value& v) {
  auto i = instantArg(v);
  if (!i) return std::nullopt;
  return inZone(i->first, i->second);
}

// ---- layouts ----

enum class Std {
  // No further element: the chunk's prefix is then all that is left of the layout.
  kNone,
  kLongMonth,              // January
  kMonth,                  // Jan
  kNumMonth,               // 1
  kZeroMonth,              // 01
  kLongWeekDay,            // Monday
  kWeekDay,                // Mon
  kDay,                    // 2
  kUnderDay,               // _2
  kZeroDay,                // 02
  kUnderYearDay,           // __2
  kZeroYearDay,            // 002
  kHour,                   // 15
  kHour12,                 // 3
  kZeroHour12,             // 03
  kMinute,                 // 4
  kZeroMinute,             // 04
  kSecond,                 // 5
  kZeroSecond,             // 05
  kLongYear,               // 2006
  kYear,                   // 06
  kPM,                     // PM
  kpm,                     // pm
  kTZ,                     // MST
  kISO8601TZ,              // Z0700
  kISO8601SecondsTZ,       // Z070000
  kISO8601ShortTZ,         // Z07
  kISO8601ColonTZ,         // Z07:00
  kISO8601ColonSecondsTZ,  // Z07:00:00
  kNumTZ,                  // -0700
  kNumSecondsTz,           // -070000
  kNumShortTZ,             // -07
  kNumColonTZ,             // -07:00
  kNumColonSecondsTZ,      // -07:00:00
  kFracSecond0,            // .0, .00, ... fixed digits
  kFracSecond9,            // .9, .99, ... trailing zeros dropped
};

// How a numeric zone element is written: "Z" for UTC (ISO forms), a colon
// between the parts, hours only, with seconds.
struct ZoneForm {
  // The flags are read by both format and parse, so the two agree on how each element looks.
  bool iso, colon, short_form, seconds;
};

// Elements that are not zones give all flags false. A new zone element must be added to the lists
// here and to the case lists of format and parse.
ZoneForm zoneForm(Std s) {
  return {
      .iso = s == Std::kISO8601TZ || s == Std::kISO8601SecondsTZ || s == Std::kISO8601ShortTZ ||
             s == Std::kISO8601ColonTZ || s == Std::kISO8601ColonSecondsTZ,
      .colon = s == Std::kISO8601ColonTZ || s == Std::kISO8601ColonSecondsTZ ||
               s == Std::kNumColonTZ || s == Std::kNumColonSecondsTZ,
      .short_form = s == Std::kISO8601ShortTZ || s == Std::kNumShortTZ,
      .seconds = s == Std::kISO8601SecondsTZ || s == Std::kISO8601ColonSecondsTZ ||
                 s == Std::kNumSecondsTz || s == Std::kNumColonSecondsTZ,
  };
}

// The views point into the layout passed to nextChunk, which has to outlive the chunk.
struct Chunk {
  std::string_view prefix;  // literal text before the element
  Std std = Std::kNone;
  std::string_view rest;  // the layout after the element
  int digits = 0;         // for fractions
  char sep = '.';         // for fractions: '.' or ','
};

// Used to keep ordinary words literal: in "Month" the "Mon" is followed by a small letter, so it
// is not taken for a weekday.
bool startsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

// The literal text up to the first layout element, the element and what
// follows it.
Chunk nextChunk(std::string_view layout) {
  // Tries each position from the left and returns at the first element found. Callers feed rest
  // back in until kNone comes.
  for (size_t i = 0; i < layout.size(); ++i) {
    std::string_view s = layout.substr(i);
    // Builds the result for an element of len bytes at position i; the text skipped so far becomes
    // the prefix.
    auto hit = [&](Std std, size_t len) {
      return Chunk{.prefix = layout.substr(0, i),
                   .std = std,
                   .rest = layout.substr(i + len),
                   .digits = 0,
                   .sep = '.'};
    };
    switch (layout[i]) {
      case 'J':
        if (s.starts_with("Jan")) {
          // The long name is tested before the short one. Otherwise "January" would be refused as
          // a short name followed by small letters.
          if (s.starts_with("January")) return hit(Std::kLongMonth, 7);
          if (!startsWithLower(s.substr(3))) return hit(Std::kMonth, 3);
        }
        break;
      case 'M':
        if (s.starts_with("Mon")) {
          if (s.starts_with("Monday")) return hit(Std::kLongWeekDay, 6);
          if (!startsWithLower(s.substr(3))) return hit(Std::kWeekDay, 3);
        }
        if (s.starts_with("MST")) return hit(Std::kTZ, 3);
        break;
      case '0':
        // "01" to "06" are looked up by their second digit: "01" is index 0, the month, and "06"
        // is index 5, the two-digit year.
        if (s.size() >= 2 && s[1] >= '1' && s[1] <= '6') {
          static constexpr std::array<Std, 6> kZero = {Std::kZeroMonth,  Std::kZeroDay,
                                                       Std::kZeroHour12, Std::kZeroMinute,
                                                       Std::kZeroSecond, Std::kYear};
          return hit(kZero[static_cast<size_t>(s[1] - '1')], 2);
        }
        if (s.starts_with("002")) return hit(Std::kZeroYearDay, 3);
        break;
      case '1':
        // The hour has to be tried first, or "15" would be read as a month followed by a second.
        if (s.starts_with("15")) return hit(Std::kHour, 2);
        return hit(Std::kNumMonth, 1);
      case '2':
        if (s.starts_with("2006")) return hit(Std::kLongYear, 4);
        return hit(Std::kDay, 1);
      case '_':
        if (s.starts_with("_2")) {
          // _2006 is a literal underscore before the year.
          if (s.starts_with("_2006")) {
            return Chunk{.prefix = layout.substr(0, i + 1),
                         .std = Std::kLongYear,
                         .rest = layout.substr(i + 5),
                         .digits = 0,
                         .sep = '.'};
          }
          return hit(Std::kUnderDay, 2);
        }
        if (s.starts_with("__2")) return hit(Std::kUnderYearDay, 3);
        break;
      case '3':
        return hit(Std::kHour12, 1);
      case '4':
        return hit(Std::kMinute, 1);
      case '5':
        return hit(Std::kSecond, 1);
      case 'P':
        if (s.starts_with("PM")) return hit(Std::kPM, 2);
        break;
      case 'p':
        if (s.starts_with("pm")) return hit(Std::kpm, 2);
        break;
      case '-':
        // Longer forms go first because the shorter ones are their beginnings: testing "-07" first
        // would leave ":00" of "-07:00" as literal text. The same holds for the forms with Z
        // below.
        if (s.starts_with("-07:00:00")) return hit(Std::kNumColonSecondsTZ, 9);
        if (s.starts_with("-070000")) return hit(Std::kNumSecondsTz, 7);
        if (s.starts_with("-07:00")) return hit(Std::kNumColonTZ, 6);
        if (s.starts_with("-0700")) return hit(Std::kNumTZ, 5);
        if (s.starts_with("-07")) return hit(Std::kNumShortTZ, 3);
        break;
      case 'Z':
        if (s.starts_with("Z07:00:00")) return hit(Std::kISO8601ColonSecondsTZ, 9);
        if (s.starts_with("Z070000")) return hit(Std::kISO8601SecondsTZ, 7);
        if (s.starts_with("Z07:00")) return hit(Std::kISO8601ColonTZ, 6);
        if (s.starts_with("Z0700")) return hit(Std::kISO8601TZ, 5);
        if (s.starts_with("Z07")) return hit(Std::kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        // A fraction is a point or comma followed by a run of the same digit, 0 or 9. ".000" gives
        // j = 4 and three digits.
        if (s.size() >= 2 && (s[1] == '0' || s[1] == '9')) {
          char ch = s[1];
          size_t j = 1;
          while (j < s.size() && s[j] == ch) ++j;
          // If another digit follows the run, the point is not the start of a fraction and stays
          // literal.
          if (j >= s.size() || !(s[j] >= '0' && s[j] <= '9')) {
            Chunk c = hit(ch == '0' ? Std::kFracSecond0 : Std::kFracSecond9, j);
            c.digits = static_cast<int>(j - 1);
            c.sep = s[0];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  // Nothing matched, so the whole text is literal. The empty rest ends the loop in format.
  return Chunk{.prefix = layout, .std = Std::kNone, .rest = {}, .digits = 0, .sep = '.'};
}

// Maps a known name to its layout. The match is exact in letter case, and an unknown name is
// returned as a layout in its own right, still as a view into the caller's text.
std::string_view namedLayout(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kNamed = {{
      {"ANSIC", "Mon Jan _2 15:04:05 2006"},
      {"UnixDate", "Mon Jan _2 15:04:05 MST 2006"},
      {"RubyDate", "Mon Jan 02 15:04:05 -0700 2006"},
      {"RFC822", "02 Jan 06 15:04 MST"},
      {"RFC822Z", "02 Jan 06 15:04 -0700"},
      {"RFC850", "Monday, 02-Jan-06 15:04:05 MST"},
      {"RFC1123", "Mon, 02 Jan 2006 15:04:05 MST"},
      {"RFC1123Z", "Mon, 02 Jan 2006 15:04:05 -0700"},
      {"RFC3339", "2006-01-02T15:04:05Z07:00"},
      {"RFC3339Nano", "2006-01-02T15:04:05.999999999Z07:00"},
      {"Kitchen", "3:04PM"},
      {"Stamp", "Jan _2 15:04:05"},
      {"StampMilli", "Jan _2 15:04:05.000"},
      {"StampMicro", "Jan _2 15:04:05.000000"},
      {"StampNano", "Jan _2 15:04:05.000000000"},
      {"DateTime", "2006-01-02 15:04:05"},
      {"DateOnly", "2006-01-02"},
      {"TimeOnly", "15:04:05"},
      {"", "2006-01-02T15:04:05.999999999Z07:00"},
  }};
  for (const auto& [n, l] : kNamed) {
    if (n == name) return l;
  }
  return name;
}

// Appends to out with at least width digits; longer numbers are not cut. The sign comes before the
// filling and is not counted in the width, so -5 with width 4 is "-0005".
void pad(std::string& out, int64_t v, int width, char fill = '0') {
  bool neg = v < 0;
  std::string d = std::to_string(neg ? -v : v);
  if (neg) out += '-';
  if (static_cast<int>(d.size()) < width) out.append(static_cast<size_t>(width) - d.size(), fill);
  out += d;
}

// The zone's name as written for MST: the database carries no
// abbreviations, so zones other than UTC are written by their offset.
void zoneName(std::string& out, const Wall& w) {
  if (w.utc_zone) {
    out += "UTC";
    return;
  }
  int off = w.offset;
  out += off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  pad(out, off / 3600, 2);
  // Minutes are written only when there are some: an offset of 19800 seconds gives "+0530", and
  // 3600 gives "+01".
  if (off % 3600 != 0) pad(out, off / 60 % 60, 2);
}

// Writes the literal prefix and then the value of each chunk. The fields are read from wall, which
// is already shifted, so the UTC getters return local readings; the offset itself is needed for
// the zone elements.
std::string format(const Wall& w, std::string_view layout) {
  const Time& t = w.wall;
  std::string out;
  while (!layout.empty()) {
    Chunk c = nextChunk(layout);
    out += c.prefix;
    layout = c.rest;
    int hour = t.Hour();
    switch (c.std) {
      case Std::kNone:
        break;
      case Std::kLongMonth:
        out += kMonths[static_cast<size_t>(t.Month() - 1)];
        break;
      case Std::kMonth:
        out += kMonths[static_cast<size_t>(t.Month() - 1)].substr(0, 3);
        break;
      case Std::kNumMonth:
        pad(out, t.Month(), 1);
        break;
      case Std::kZeroMonth:
        pad(out, t.Month(), 2);
        break;
      case Std::kLongWeekDay:
        out += kDays[static_cast<size_t>(t.Weekday())];
        break;
      case Std::kWeekDay:
        out += kDays[static_cast<size_t>(t.Weekday())].substr(0, 3);
        break;
      case Std::kDay:
        pad(out, t.Day(), 1);
        break;
      case Std::kUnderDay:
        pad(out, t.Day(), 2, ' ');
        break;
      case Std::kZeroDay:
        pad(out, t.Day(), 2);
        break;
      case Std::kUnderYearDay:
        pad(out, t.YearDay(), 3, ' ');
        break;
      case Std::kZeroYearDay:
        pad(out, t.YearDay(), 3);
        break;
      case Std::kHour:
        pad(out, hour, 2);
        break;
      case Std::kHour12:
        // Midnight and noon are both written as 12: hours 0 and 12 leave remainder 0, while 13
        // gives 1.
        pad(out, hour % 12 == 0 ? 12 : hour % 12, 1);
        break;
      case Std::kZeroHour12:
        pad(out, hour % 12 == 0 ? 12 : hour % 12, 2);
        break;
      case Std::kMinute:
        pad(out, t.Minute(), 1);
        break;
      case Std::kZeroMinute:
        pad(out, t.Minute(), 2);
        break;
      case Std::kSecond:
        pad(out, t.Second(), 1);
        break;
      case Std::kZeroSecond:
        pad(out, t.Second(), 2);
        break;
      case Std::kLongYear:
        pad(out, t.Year(), 4);
        break;
      case Std::kYear:
        pad(out, t.Year() % 100, 2);
        break;
      case Std::kPM:
        // Noon belongs to the second half of the day, so hour 12 is PM and hour 0 is AM.
        out += hour >= 12 ? "PM" : "AM";
        break;
      case Std::kpm:
        out += hour >= 12 ? "pm" : "am";
        break;
      case Std::kTZ:
        zoneName(out, w);
        break;
      case Std::kISO8601TZ:
      case Std::kISO8601SecondsTZ:
      case Std::kISO8601ShortTZ:
      case Std::kISO8601ColonTZ:
      case Std::kISO8601ColonSecondsTZ:
      case Std::kNumTZ:
      case Std::kNumSecondsTz:
      case Std::kNumShortTZ:
      case Std::kNumColonTZ:
      case Std::kNumColonSecondsTZ: {
        const auto [iso, colon, short_form, seconds] = zoneForm(c.std);
        // The Z depends on the offset, not on the zone's name, so any zone at offset 0 gets it.
        // The purely numeric forms write "+00:00" or its shorter variants.
        if (iso && w.offset == 0) {
          out += 'Z';
          break;
        }
        int off = w.offset;
        out += off < 0 ? '-' : '+';
        // The sign is written first and the parts are taken from the absolute value, because
        // dividing a negative offset would put a minus in each part. -12600 gives "-03:30".
        if (off < 0) off = -off;
        pad(out, off / 3600, 2);
        if (!short_form) {
          if (colon) out += ':';
          pad(out, off / 60 % 60, 2);
        }
        // Offsets with odd seconds show them only in the forms that ask for it; the others drop
        // them.
        if (seconds) {
          if (colon) out += ':';
          pad(out, off % 60, 2);
        }
        break;
      }
      case Std::kFracSecond0:
      case Std::kFracSecond9: {
        // Nanoseconds are written with nine digits and then cut, so they are truncated and not
        // rounded. 1'500'000 is "001500000", and three digits of it are "001". A layout asking for
        // more than nine digits gets nine.
        std::string digits =
            fmt::format("{:09d}", t.Nanosecond()).substr(0, static_cast<size_t>(c.digits));
        if (c.std == Std::kFracSecond9) {
          while (!digits.empty() && digits.back() == '0') digits.pop_back();
          // With nothing left after dropping zeros, the separator is left out as well. With
          // ".999", 120'000'000 ns is written ".12" and 0 ns is written as nothing.
          if (digits.empty()) break;
        }
        out += c.sep;
        out += digits;
        break;
      }
    }
  }
  return out;
}

// Up to two digits; exactly two when fixed.
std::optional<int> getNum(std::string_view& s, bool fixed) {
  // Takes a second digit whenever there is one, so "15" is read whole and "7:" gives 7. The view
  // moves forward only on success.
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  if (s.size() < 2 || s[1] < '0' || s[1] > '9') {
    if (fixed) return std::nullopt;
    int v = s[0] - '0';
    s.remove_prefix(1);
    return v;
  }
  int v = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return v;
}

// Exactly n digits.
std::optional<int> getDigits(std::string_view& s, size_t n) {
  // Callers ask for at most four digits, so v cannot overflow. The view stays where it was on
  // failure.
  if (s.size() < n) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  return v;
}

// A name of a month or day, letter case ignored; its index.
std::optional<int> lookupName(std::string_view& s, bool short_names, bool months) {
  // The index starts at 0, so the caller adds one for a month. With short names "January" uses up
  // three letters, and the rest then has to match the remaining layout.
  size_t count = months ? 12 : 7;
  for (size_t i = 0; i < count; ++i) {
    std::string_view name = months ? kMonths[i] : kDays[i];
    if (short_names) name = name.substr(0, 3);
    if (s.size() < name.size()) continue;
    bool eq = true;
    for (size_t j = 0; j < name.size(); ++j) {
      if (std::tolower(static_cast<unsigned char>(s[j])) !=
          std::tolower(static_cast<unsigned char>(name[j]))) {
        eq = false;
        break;
      }
    }
    if (eq) {
      s.remove_prefix(name.size());
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

// Fraction digits after the point: nanoseconds.
int64_t fractionNanos(std::string_view digits) {
  int64_t ns = 0;
  // Runs nine times whatever the length: short fractions are filled with zeros and later digits
  // are ignored. "25" gives 250'000'000. The characters must already have been checked to be
  // digits.
  for (size_t i = 0; i < 9; ++i) ns = ns * 10 + (i < digits.size() ? digits[i] - '0' : 0);
  return ns;
}

int daysIn(int year, int month) {
  static constexpr std::array<int, 12> kLen = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 has a leap day and 1900 has none. The month must be 1 to 12, since it indexes the table.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kLen[static_cast<size_t>(month - 1)];
}

// Walks layout and text side by side: nextChunk names the element, and its case removes the
// matching characters from value. The readings are combined after the loop because an element may
// depend on one that comes later. Any mismatch gives nothing.
std::optional<int64_t> parse(std::string_view layout, std::string_view value) {
  // -1 marks month, day and day of the year as not read. The default year 1 lies outside the range
  // of unixNanos, so a layout without a year, such as "Kitchen", parses to nothing.
  int year = 1, month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0;
  int64_t nsec = 0;
  bool pm = false, am = false;
  // Stays unset when the layout has no zone element; the reading is then taken as UTC.
  std::optional<int> offset;
  while (true) {
    Chunk c = nextChunk(layout);
    // Literal text must match exactly, including letter case and spaces.
    if (!value.starts_with(c.prefix)) return std::nullopt;
    value.remove_prefix(c.prefix.size());
    if (c.std == Std::kNone) {
      // Text left over after the whole layout has been used is an error.
      if (!value.empty()) return std::nullopt;
      break;
    }
    layout = c.rest;
    std::optional<int> n;
    switch (c.std) {
      case Std::kNone:
        break;
      case Std::kYear:
        if (!(n = getDigits(value, 2))) return std::nullopt;
        // Two-digit years turn over at 69: "69" is 1969 and "68" is 2068.
        year = *n >= 69 ? 1900 + *n : 2000 + *n;
        break;
      case Std::kLongYear:
        if (!(n = getDigits(value, 4))) return std::nullopt;
        year = *n;
        break;
      case Std::kMonth:
      case Std::kLongMonth:
        if (!(n = lookupName(value, c.std == Std::kMonth, true))) return std::nullopt;
        month = *n + 1;
        break;
      case Std::kNumMonth:
      case Std::kZeroMonth:
        if (!(n = getNum(value, c.std == Std::kZeroMonth)) || *n < 1 || *n > 12) {
          return std::nullopt;
        }
        month = *n;
        break;
      case Std::kWeekDay:
      case Std::kLongWeekDay:
        // The name must be a valid weekday, but it is not compared with the date.
        if (!lookupName(value, c.std == Std::kWeekDay, false)) return std::nullopt;
        break;
      case Std::kDay:
      case Std::kUnderDay:
      case Std::kZeroDay:
        // The filled form accepts one leading space, and also a day without it.
        if (c.std == Std::kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        // The range is not checked here because month and year may not have been read yet; the
        // test after the loop does it.
        if (!(n = getNum(value, c.std == Std::kZeroDay))) return std::nullopt;
        day = *n;
        break;
      case Std::kUnderYearDay:
      case Std::kZeroYearDay: {
        if (c.std == Std::kUnderYearDay) {
          while (!value.empty() && value[0] == ' ' && value.size() > 1) value.remove_prefix(1);
        }
        size_t k = 0;
        while (k < value.size() && k < 3 && value[k] >= '0' && value[k] <= '9') ++k;
        // The zero-filled form needs all three digits, the space-filled one accepts one to three.
        if (k == 0 || (c.std == Std::kZeroYearDay && k != 3)) return std::nullopt;
        n = getDigits(value, k);
        // A first limit only. Day 366 is tested against the year after the loop, when the year is
        // known.
        if (*n < 1 || *n > 366) return std::nullopt;
        yday = *n;
        break;
      }
      case Std::kHour:
        if (!(n = getNum(value, false)) || *n > 23) return std::nullopt;
        hour = *n;
        break;
      case Std::kHour12:
      case Std::kZeroHour12:
        // Hour 0 is accepted along with 1 to 12; the half of the day is applied after the loop.
        if (!(n = getNum(value, c.std == Std::kZeroHour12)) || *n > 12) return std::nullopt;
        hour = *n;
        break;
      case Std::kMinute:
      case Std::kZeroMinute:
        if (!(n = getNum(value, c.std == Std::kZeroMinute)) || *n > 59) return std::nullopt;
        min = *n;
        break;
      case Std::kSecond:
      case Std::kZeroSecond: {
        if (!(n = getNum(value, c.std == Std::kZeroSecond)) || *n > 59) return std::nullopt;
        sec = *n;
        // A fraction the layout does not mention is read all the same.
        Chunk next = nextChunk(layout);
        // Looks one element ahead. If the layout has its own fraction directly after the seconds,
        // the digits are left for that element.
        bool layout_frac =
            next.prefix.empty() && (next.std == Std::kFracSecond0 || next.std == Std::kFracSecond9);
        // With layout "05", the text "07.25" gives second 7 and 250'000'000 ns. A point without a
        // digit after it stays in the text for the layout to match.
        if (!layout_frac && value.size() >= 2 && (value[0] == '.' || value[0] == ',') &&
            value[1] >= '0' && value[1] <= '9') {
          size_t k = 1;
          while (k < value.size() && value[k] >= '0' && value[k] <= '9') ++k;
          nsec = fractionNanos(value.substr(1, k - 1));
          value.remove_prefix(k);
        }
        break;
      }
      case Std::kPM:
      case Std::kpm: {
        if (value.size() < 2) return std::nullopt;
        std::string p{value.substr(0, 2)};
        // Both spellings of the element accept either letter case in the text.
        for (char& ch : p) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (p == "PM") {
          pm = true;
        } else if (p == "AM") {
          am = true;
        } else {
          return std::nullopt;
        }
        value.remove_prefix(2);
        break;
      }
      case Std::kISO8601TZ:
      case Std::kISO8601SecondsTZ:
      case Std::kISO8601ShortTZ:
      case Std::kISO8601ColonTZ:
      case Std::kISO8601ColonSecondsTZ:
      case Std::kNumTZ:
      case Std::kNumSecondsTz:
      case Std::kNumShortTZ:
      case Std::kNumColonTZ:
      case Std::kNumColonSecondsTZ: {
        const auto [iso, colon, short_form, seconds] = zoneForm(c.std);
        // Z is accepted by the ISO forms alone, and those also accept a signed offset. The numeric
        // forms insist on a sign.
        if (iso && !value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          offset = 0;
          break;
        }
        if (value.empty() || (value[0] != '+' && value[0] != '-')) return std::nullopt;
        int sign = value[0] == '-' ? -1 : 1;
        value.remove_prefix(1);
        auto hh = getDigits(value, 2);
        if (!hh) return std::nullopt;
        int mm = 0, ss = 0;
        if (!short_form) {
          if (colon) {
            if (value.empty() || value[0] != ':') return std::nullopt;
            value.remove_prefix(1);
          }
          auto m = getDigits(value, 2);
          if (!m) return std::nullopt;
          mm = *m;
        }
        if (seconds) {
          if (colon) {
            if (value.empty() || value[0] != ':') return std::nullopt;
            value.remove_prefix(1);
          }
          auto s = getDigits(value, 2);
          if (!s) return std::nullopt;
          ss = *s;
        }
        if (*hh > 24 || mm > 59 || ss > 59) return std::nullopt;
        // Seconds to add to UTC, as in Wall: "-03:30" gives -(3 * 3600 + 30 * 60) = -12600.
        offset = sign * (*hh * 3600 + mm * 60 + ss);
        break;
      }
      case Std::kTZ: {
        // UTC, GMT with an optional hour offset, or an abbreviation of three
        // to five capitals (taken at offset zero).
        size_t k = 0;
        while (k < value.size() && value[k] >= 'A' && value[k] <= 'Z') ++k;
        if (k < 3 || k > 5) return std::nullopt;
        std::string_view name = value.substr(0, k);
        value.remove_prefix(k);
        offset = 0;
        // "GMT+3" sets the offset to 10800. With other names a sign after the letters is left for
        // the rest of the layout.
        if (name == "GMT" && !value.empty() && (value[0] == '+' || value[0] == '-')) {
          int sign = value[0] == '-' ? -1 : 1;
          value.remove_prefix(1);
          auto h = getNum(value, false);
          if (!h || *h > 23) return std::nullopt;
          offset = sign * *h * 3600;
        }
        break;
      }
      case Std::kFracSecond0: {
        // The number of digits must be at least that of the layout. Further digits remain in value
        // and have to match what follows.
        if (value.size() < static_cast<size_t>(c.digits) + 1 ||
            (value[0] != '.' && value[0] != ',')) {
          return std::nullopt;
        }
        std::string_view digits = value.substr(1, static_cast<size_t>(c.digits));
        for (char ch : digits) {
          if (ch < '0' || ch > '9') return std::nullopt;
        }
        nsec = fractionNanos(digits);
        value.remove_prefix(1 + digits.size());
        break;
      }
      case Std::kFracSecond9: {
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || value[1] < '0' ||
            value[1] > '9') {
          break;  // the fraction may be left out
        }
        size_t k = 1;
        while (k < value.size() && value[k] >= '0' && value[k] <= '9') ++k;
        nsec = fractionNanos(value.substr(1, k - 1));
        value.remove_prefix(k);
        break;
      }
    }
  }
  // Done here because the marker may stand before the hour in the layout. 12 PM stays 12 and 12 AM
  // becomes 0.
  if (pm && hour < 12) hour += 12;
  if (am && hour == 12) hour = 0;
  if (yday >= 0) {
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (yday > (leap ? 366 : 365)) return std::nullopt;
    // Takes off whole months until the day fits. Day 60 of 2023 goes 60, 29, 1 and ends at March
    // 1; in 2024 it stops at 29 in February.
    int m = 1, d = yday;
    while (d > daysIn(year, m)) d -= daysIn(year, m++);
    // A month or day that was also given must agree with the day of the year.
    if ((month >= 0 && month != m) || (day >= 0 && day != d)) return std::nullopt;
    month = m;
    day = d;
  }
  // Parts that were not read default to the first. This comes after the day of the year, which
  // uses -1 to tell that they are missing.
  if (month < 0) month = 1;
  if (day < 0) day = 1;
  // Days that do not exist, such as February 30 or day 0, are refused here, whereas bAddDate
  // carries them over.
  if (day < 1 || day > daysIn(year, month)) return std::nullopt;
  Time t = Time::Date(year, month, day, hour, min, sec, nsec);
  // The reading is local, so the offset is subtracted to get UTC: 12:00 at +02:00 is 10:00.
  if (offset) t = t.Add(Duration(-int64_t{*offset} * 1'000'000'000));
  return unixNanos(t);
}

// ---- built-ins ----

Out bNowNs(BuiltinHost& h, Args) { return Value::Int(h.NowNs()); }

// Uses the shared RFC 3339 reader instead of parse. A valid date can still be undefined when its
// nanoseconds do not fit an int64.
Out bParseRFC3339Ns(BuiltinHost&, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  auto t = ParseRFC3339Nano(a[0].AsString());
  if (!t) return std::nullopt;
  auto ns = unixNanos(*t);
  if (!ns) return std::nullopt;
  return Value::Int(*ns);
}

Out bParseNs(BuiltinHost&, Args a) {
  if (!a[0].IsString() || !a[1].IsString()) return std::nullopt;
  // An empty layout reads only the empty text (which names no instant).
  const std::string& layout = a[0].AsString();
  // The empty layout bypasses namedLayout, whose row for the empty name would turn it into RFC
  // 3339. bFormat does use that row.
  auto ns = parse(layout.empty() ? std::string_view() : namedLayout(layout), a[1].AsString());
  if (!ns) return std::nullopt;
  return Value::Int(*ns);
}

// The count is in nanoseconds, the unit of the other time built-ins, so it can be added to an
// instant.
Out bParseDurationNs(BuiltinHost&, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  auto d = ParseDuration(a[0].AsString());
  if (!d) return std::nullopt;
  return Value::Int(d->count());
}

// Reads wall and not utc, so the date is the one in the given zone, which may be the day before or
// after the UTC date.
Out bDate(BuiltinHost&, Args a) {
  auto w = wallArg(a[0]);
  if (!w) return std::nullopt;
  return Value::FromArray(
      {Value::Int(w->wall.Year()), Value::Int(w->wall.Month()), Value::Int(w->wall.Day())});
}

Out bClock(BuiltinHost&, Args a) {
  auto w = wallArg(a[0]);
  if (!w) return std::nullopt;
  return Value::FromArray(
      {Value::Int(w->wall.Hour()), Value::Int(w->wall.Minute()), Value::Int(w->wall.Second())});
}

// The English name, whatever the zone; the zone only decides which day it is.
Out bWeekday(BuiltinHost&, Args a) {
  auto w = wallArg(a[0]);
  if (!w) return std::nullopt;
  return Value::String(std::string(kDays[static_cast<size_t>(w->wall.Weekday())]));
}

// ns, [ns, zone] or [ns, zone, layout]; RFC 3339 with nanoseconds in UTC
// unless told otherwise.
Out bFormat(BuiltinHost&, Args a) {
  std::optional<Wall> w;
  std::string_view layout = namedLayout("RFC3339Nano");
  // Three elements are handled here because instantArg accepts two at most. Any other argument
  // goes through wallArg and keeps the default layout.
  if (a[0].IsArray() && a[0].AsArray().size() == 3) {
    const Array& parts = a[0].AsArray();
    if (!parts[1].IsString() || !parts[2].IsString()) return std::nullopt;
    auto ns = nanos(parts[0]);
    if (!ns) return std::nullopt;
    w = inZone(*ns, parts[1].AsString());
    // An empty layout selects RFC 3339 with nanoseconds, the same as giving none.
    layout = namedLayout(parts[2].AsString());
  } else {
    w = wallArg(a[0]);
  }
  if (!w) return std::nullopt;
  return Value::String(format(*w, layout));
}

// Years, months and days added on the calendar; a day past the end of a
// month carries into the next (October 31 plus one month is December 1).
Out bAddDate(BuiltinHost&, Args a) {
  auto ns = nanos(a[0]);
  if (!ns) return std::nullopt;
  std::array<int64_t, 3> add{};
  for (size_t i = 0; i < 3; ++i) {
    auto v = a[i + 1].IsNumber() ? a[i + 1].ToInt() : std::nullopt;
    // Anything larger leaves the range of nanoseconds since 1970.
    if (!v || *v > 10'000'000 || *v < -10'000'000) return std::nullopt;
    add[i] = *v;
  }
  // The calendar parts are taken in UTC, and the time of day is kept.
  Time t = Time::FromUnixNano(*ns);
  int64_t year = t.Year() + add[0];
  // Limits the year before it is narrowed to int. Month and day need no such test, because the
  // limit on the added amounts keeps them small enough.
  if (year > 100'000 || year < -100'000) return std::nullopt;
  int64_t month = t.Month() + add[1];
  int64_t day = t.Day() + add[2];
  // Month and day may be far out of range or negative here; the carry into neighbouring months and
  // years is left to Time::Date.
  Time r = Time::Date(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day),
                      t.Hour(), t.Minute(), t.Second(), t.Nanosecond());
  auto out = unixNanos(r);
  if (!out) return std::nullopt;
  return Value::Int(*out);
}

// [years, months, days, hours, minutes, seconds] between two instants,
// whichever comes first, from their calendar and clock readings (fractions
// of a second do not count); the second is read in the first one's zone.
Out bDiff(BuiltinHost&, Args a) {
  auto x = instantArg(a[0]);
  auto y = instantArg(a[1]);
  if (!x || !y) return std::nullopt;
  auto wx = inZone(x->first, x->second);
  // Uses the zone of the first argument on purpose: readings from two zones could not be
  // subtracted field by field. The zone named in the second argument has no effect.
  auto wy = inZone(y->first, x->second);
  if (!wx || !wy) return std::nullopt;
  Wall first = *wx;
  Wall second = *wy;
  // Ordered by the true instants, so the later reading is reduced by the earlier one and the
  // result does not depend on argument order.
  if (second.utc < first.utc) std::swap(first, second);
  const Time& p = first.wall;
  const Time& q = second.wall;
  int64_t years = q.Year() - p.Year();
  int64_t months = q.Month() - p.Month();
  int64_t days = q.Day() - p.Day();
  int64_t hours = q.Hour() - p.Hour();
  int64_t minutes = q.Minute() - p.Minute();
  int64_t seconds = q.Second() - p.Second();
  // Borrowing runs from the smallest unit upwards because each step may make the next unit
  // negative. From 10:00:50 to 10:01:10 the seconds are -40, which becomes 20, and the minutes
  // drop from 1 to 0.
  if (seconds < 0) {
    seconds += 60;
    --minutes;
  }
  if (minutes < 0) {
    minutes += 60;
    --hours;
  }
  if (hours < 0) {
    hours += 24;
    --days;
  }
  if (days < 0) {
    // Borrows the length of the earlier date's month. From January 31 to March 1, 2023 the
    // differences are 2 months and -30 days; adding 31 gives 1 month and 1 day.
    days += daysIn(p.Year(), p.Month());
    --months;
  }
  if (months < 0) {
    months += 12;
    --years;
  }
  return Value::FromArray({Value::Int(years), Value::Int(months), Value::Int(days),
                           Value::Int(hours), Value::Int(minutes), Value::Int(seconds)});
}

// As the functions index their arguments without a length check, the count in a row must cover
// what its function reads. bAddDate, for instance, goes up to a[3].
constexpr std::array kTable = {
    BuiltinInfo{"time.add_date", 4, bAddDate, "(number, number, number, number) -> number"},
    BuiltinInfo{"time.clock", 1, bClock, "(number|[number, string]) -> [number, number, number]"},
    BuiltinInfo{"time.date", 1, bDate, "(number|[number, string]) -> [number, number, number]"},
    BuiltinInfo{"time.diff", 2, bDiff,
                "(number|[number, string], number|[number, string]) -> [number, number, number, "
                "number, number, number]"},
    BuiltinInfo{"time.format", 1, bFormat,
                "(number|[number, string]|[number, string, string]) -> string"},
    BuiltinInfo{"time.now_ns", 0, bNowNs, "() -> number"},
    BuiltinInfo{"time.parse_duration_ns", 1, bParseDurationNs, "(string) -> number"},
    BuiltinInfo{"time.parse_ns", 2, bParseNs, "(string, string) -> number"},
    BuiltinInfo{"time.parse_rfc3339_ns", 1, bParseRFC3339Ns, "(string) -> number"},
    BuiltinInfo{"time.weekday", 1, bWeekday, "(number|[number, string]) -> string"},
};

}  // namespace

// Refers to static storage, so the caller may keep the span.
std::span<const BuiltinInfo> TimeBuiltins() { return kTable; }

}  // namespace qmhub::rego::internal
