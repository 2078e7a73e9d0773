/*
 * Turns TZif data into a table of transitions and offsets plus an optional closing rule, and
 * answers offset queries from them. LoadZone looks in a process-wide cache first; on a miss
 * LoadZoneFrom checks the name and reads the file, Zone::Parse decodes it, and RuleReader decodes
 * the rule in its footer. OffsetAt searches the table for earlier instants and asks the rule from
 * the last transition on. Parse hands out a finished zone as const, so lookups take no lock; the
 * mutex guards only the cache.
 */
#include "kit/zoneinfo.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "kit/text.h"

namespace qmhub {

namespace {

constexpr std::string_view kZoneDir = "/usr/share/zoneinfo";

// Days from 1970-01-01 to a Gregorian date. The year is counted from March, so a leap day comes
// last and month lengths follow one formula. For 1970-01-01 y becomes 1969, era 4, yoe 369, doy
// 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first; that keeps yoe within
  // 0..399.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil, reduced to the year. Seconds before 1970 round down to their day:
// -1 is day -1, in 1969.
int64_t yearOf(int64_t unixSeconds) {
  int64_t days = unixSeconds >= 0 ? unixSeconds / 86400 : (unixSeconds - 86399) / 86400;
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t doe = days - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t m = mp + (mp < 10 ? 3 : -9);
  // January and February were counted with the March-based year before, hence the extra one.
  return yoe + era * 400 + (m <= 2);
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// A POSIX TZ rule: a standard offset and, optionally, a daylight offset with
// the two yearly change dates.
struct Zone::Rule {
  // Only 'M' uses month and week; 'J' and 'D' keep their day number in day.
  struct Date {
    char form = 'M';  // 'M' month.week.day, 'J' day 1..365 without Feb 29, 'D' day 0..365
    int month = 0, week = 0, day = 0;
    int time = 7200;  // local seconds after midnight
  };
  // Both offsets are seconds east of UTC, the opposite sign of the rule's text.
  int std_offset = 0;
  std::optional<int> dst_offset;
  Date start, end;

  // Unix seconds of the date in year y, given the local offset in effect.
  static int64_t at(const Date& d, int64_t y, int offset) {
    int64_t day = 0;
    if (d.form == 'J') {
      // J60 is March 1 in every year, so a leap year adds one day from there on.
      day = daysFromCivil(y, 1, 1) + d.day - 1 + (leap(y) && d.day >= 60 ? 1 : 0);
    } else if (d.form == 'D') {
      day = daysFromCivil(y, 1, 1) + d.day;
    } else {
      int64_t first = daysFromCivil(y, d.month, 1);
      // The second modulo keeps the weekday in 0..6, Sunday being 0, for days before 1970 too.
      int wday = static_cast<int>(((first + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
      int mday = 1 + (d.day - wday + 7) % 7 + (d.week - 1) * 7;
      static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      // Week 5 means the last such weekday, so a day past the month's end steps back by weeks.
      // M10.5.0 in 2024: October 1 is a Tuesday, mday is 6 + 28 = 34, and the result is October
      // 27.
      int dim = kDays[d.month - 1] + (d.month == 2 && leap(y) ? 1 : 0);
      while (mday > dim) mday -= 7;
      day = first + mday - 1;
    }
    return day * 86400 + d.time - offset;
  }

  int offsetAt(int64_t t) const {
    if (!dst_offset) return std_offset;
    // The year is taken in local standard time, since around New Year it can differ from the UTC
    // year.
    int64_t y = yearOf(t + std_offset);
    // Each change is stated in the local time in force just before it: standard time for the
    // start, daylight time for the end.
    int64_t s = at(start, y, std_offset);
    int64_t e = at(end, y, *dst_offset);
    // When the start falls after the end, daylight time spans New Year, as in the southern
    // hemisphere, and only the stretch from e to s is standard time.
    bool dst = s < e ? (t >= s && t < e) : !(t >= e && t < s);
    return dst ? *dst_offset : std_offset;
  }
};

namespace {

// Reads a rule such as "CET-1CEST,M3.5.0,M10.5.0/3" from left to right, with i_ as the cursor. A
// failed step does not put the cursor back, so a reader serves for one read().
class RuleReader {
 public:
  explicit RuleReader(std::string_view s) : s_(s) {}

  std::optional<Zone::Rule> read() {
    Zone::Rule r;
    if (!name()) return std::nullopt;
    auto std = offset();
    if (!std) return std::nullopt;
    // POSIX counts hours west as positive, so "CET-1" becomes +3600 here.
    r.std_offset = -*std;
    if (i_ == s_.size()) return r;
    if (!name()) return std::nullopt;
    // Daylight time is one hour ahead of standard time unless the text gives its own offset.
    r.dst_offset = r.std_offset + 3600;
    if (i_ < s_.size() && s_[i_] != ',') {
      auto dst = offset();
      if (!dst) return std::nullopt;
      r.dst_offset = -*dst;
    }
    if (i_ == s_.size()) {
      // No dates given: the customary United States rule.
      r.start = {'M', 3, 2, 0, 7200};
      r.end = {'M', 11, 1, 0, 7200};
      return r;
    }
    if (!date(r.start) || !date(r.end) || i_ != s_.size()) return std::nullopt;
    return r;
  }

 private:
  // Skips a zone abbreviation without keeping it. The bracketed form may hold digits and signs, as
  // in "<+03>-3"; a bare one needs at least three letters.
  bool name() {
    if (i_ < s_.size() && s_[i_] == '<') {
      size_t close = s_.find('>', i_);
      if (close == std::string_view::npos) return false;
      i_ = close + 1;
      return true;
    }
    size_t start = i_;
    while (i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_]))) ++i_;
    return i_ - start >= 3;
  }

  std::optional<int> number(int max) {
    size_t start = i_;
    int v = 0;
    while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) {
      v = v * 10 + (s_[i_] - '0');
      // Checking after each digit keeps v small, so a long run of digits cannot overflow it.
      if (v > max) return std::nullopt;
      ++i_;
    }
    if (i_ == start) return std::nullopt;
    return v;
  }

  // [+-]hh[:mm[:ss]] in seconds.
  std::optional<int> offset(int maxHours = 24) {
    int sign = 1;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) {
      sign = s_[i_] == '-' ? -1 : 1;
      ++i_;
    }
    auto h = number(maxHours);
    if (!h) return std::nullopt;
    int v = *h * 3600;
    for (int mult : {60, 1}) {
      if (i_ >= s_.size() || s_[i_] != ':') break;
      ++i_;
      auto part = number(59);
      if (!part) return std::nullopt;
      v += *part * mult;
    }
    return sign * v;
  }

  bool date(Zone::Rule::Date& d) {
    if (i_ >= s_.size() || s_[i_] != ',') return false;
    ++i_;
    if (i_ < s_.size() && s_[i_] == 'M') {
      ++i_;
      // Each number is read only if the one before it succeeded and a dot follows; any gap leaves
      // w or wd empty and the date is refused.
      auto m = number(12), w = m && i_ < s_.size() && s_[i_++] == '.' ? number(5) : std::nullopt;
      auto wd = w && i_ < s_.size() && s_[i_++] == '.' ? number(6) : std::nullopt;
      if (!m || !w || !wd || *m < 1 || *w < 1) return false;
      d = {'M', *m, *w, *wd, 7200};
    } else if (i_ < s_.size() && s_[i_] == 'J') {
      ++i_;
      auto n = number(365);
      if (!n || *n < 1) return false;
      d = {'J', 0, 0, *n, 7200};
    } else {
      auto n = number(365);
      if (!n) return false;
      d = {'D', 0, 0, *n, 7200};
    }
    if (i_ < s_.size() && s_[i_] == '/') {
      ++i_;
      // The change time may be negative or run past midnight by days, up to 167 hours either way.
      auto t = offset(167);
      if (!t) return false;
      d.time = *t;
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Reads a big-endian integer; the caller ensures the bytes are there. Four-byte values are
// sign-extended, so FF FF FF FF is -1 and not 4294967295.
int64_t be(std::string_view d, size_t at, int bytes) {
  uint64_t v = 0;
  for (int k = 0; k < bytes; ++k) v = (v << 8) | static_cast<unsigned char>(d[at + k]);
  if (bytes == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
  return static_cast<int64_t>(v);
}

Error unknownZone(std::string_view name) {
  return Errorf("{} {}", kErrUnknownZone, Quote(name));
}

}  // namespace

Result<std::shared_ptr<const Zone>> Zone::Parse(std::string name, std::string_view data) {
  auto bad = [&] { return Unexpected(Errorf("{}: {}: not a zone file", kErrUnknownZone, Quote(name))); };
  if (data.size() < 44 || data.substr(0, 4) != "TZif") return bad();
  auto counts = [&](size_t at, int64_t out[6]) {
    for (int k = 0; k < 6; ++k) out[k] = be(data, at + 20 + 4 * k, 4);
  };
  int64_t c[6];  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  counts(0, c);
  size_t at = 44;
  int timeSize = 4;
  auto blockSize = [&](int ts) {
    // The terms follow the order in the file: times, type indexes, six-byte type records, names,
    // leap records and the two flag arrays.
    return c[3] * ts + c[3] + c[4] * 6 + c[5] + c[2] * (ts + 4) + c[1] + c[0];
  };
  // From version 2 on the data is repeated with 8-byte times, so the first block is measured only
  // to step over it.
  if (data[4] >= '2') {
    size_t second = at + blockSize(4);
    if (data.size() < second + 44) return bad();
    at = second;
    counts(at, c);
    at += 44;
    timeSize = 8;
  }
  for (int64_t v : c) {
    if (v < 0 || v > (1 << 20)) return bad();
  }
  // At least one type is required because typeOffsets[0] serves as the initial offset.
  if (c[4] < 1 || data.size() < at + blockSize(timeSize)) return bad();
  auto zone = std::make_shared<Zone>();
  zone->name_ = std::move(name);
  size_t idx = at + c[3] * timeSize, types = idx + c[3];
  std::vector<int> typeOffsets;
  for (int64_t k = 0; k < c[4]; ++k) typeOffsets.push_back(static_cast<int>(be(data, types + 6 * k, 4)));
  for (int64_t k = 0; k < c[3]; ++k) {
    auto type = static_cast<unsigned char>(data[idx + k]);
    if (type >= typeOffsets.size()) return bad();
    zone->transitions_.push_back(be(data, at + k * timeSize, timeSize));
    zone->offsets_.push_back(typeOffsets[type]);
  }
  zone->initial_offset_ = typeOffsets[0];
  if (timeSize == 8) {
    size_t footer = at + blockSize(8);
    if (footer < data.size() && data[footer] == '\n') {
      size_t end = data.find('\n', footer + 1);
      if (end != std::string_view::npos && end > footer + 1) {
        // A footer that cannot be read is no error: rule_ stays null and the last transition's
        // offset holds on.
        if (auto rule = RuleReader(data.substr(footer + 1, end - footer - 1)).read()) {
          zone->rule_ = std::make_shared<const Rule>(*rule);
        }
      }
    }
  }
  return std::shared_ptr<const Zone>(std::move(zone));
}

int Zone::OffsetAt(int64_t t) const {
  if (transitions_.empty() || t < transitions_.front()) {
    if (transitions_.empty() && rule_) return rule_->offsetAt(t);
    return initial_offset_;
  }
  if (t >= transitions_.back() && rule_) return rule_->offsetAt(t);
  // upper_bound finds the first transition after t, so the one before it governs, and t equal to a
  // transition gets the new offset. The index cannot go below zero, as t is not before the first
  // transition.
  auto it = std::upper_bound(transitions_.begin(), transitions_.end(), t);
  return offsets_[static_cast<size_t>(it - transitions_.begin()) - 1];
}

Result<std::shared_ptr<const Zone>> LoadZoneFrom(std::string_view dir, std::string_view name) {
  // Plain relative names only: no empty parts, no "." or "..", no leading
  // slash, letters, digits and "_+-" otherwise.
  bool ok = !name.empty() && name.size() < 256;
  size_t part = 0;
  // The loop runs one step past the end so that the last part is checked like the others; "/a",
  // "a//b" and "a/" all contain an empty part.
  for (size_t i = 0; i <= name.size() && ok; ++i) {
    if (i == name.size() || name[i] == '/') {
      std::string_view p = name.substr(part, i - part);
      ok = !p.empty() && p != "." && p != "..";
      part = i + 1;
      continue;
    }
    char ch = name[i];
    ok = std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '+' || ch == '-' ||
         ch == '.';
  }
  if (!ok) return Unexpected(unknownZone(name));
  std::ifstream in(std::string(dir) + "/" + std::string(name), std::ios::binary);
  if (!in) return Unexpected(unknownZone(name));
  std::ostringstream buf;
  buf << in.rdbuf();
  std::string data = buf.str();
  auto zone = Zone::Parse(std::string(name), data);
  if (!zone) return Unexpected(unknownZone(name));
  return zone;
}

Result<std::shared_ptr<const Zone>> LoadZone(std::string_view name) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<const Zone>> cache;
  {
    // The lock is released before the file is read. Two threads may then load the same zone, and
    // try_emplace below gives both the one stored first.
    std::lock_guard lock(mu);
    if (auto it = cache.find(std::string(name)); it != cache.end()) return it->second;
  }
  auto zone = LoadZoneFrom(kZoneDir, name);
  if (!zone && (name == "UTC" || name == "Etc/UTC")) {
    // Hosts without tzdata still know UTC.
    static const std::shared_ptr<const Zone> utc = [] {
      std::string d(44, '\0');
      d.replace(0, 5, "TZif1");
      // Counts are big-endian, so index 3 of each is its low byte. The body is one zeroed type
      // record, offset 0, followed by the name.
      d[20 + 16 + 3] = 1;  // one type
      d[20 + 20 + 3] = 4;  // four bytes of names
      d += std::string(6, '\0') + "UTC" + '\0';
      return *Zone::Parse("UTC", d);
    }();
    zone = utc;
  }
  if (!zone) return zone;
  std::lock_guard lock(mu);
  // Only names that loaded are kept, so a bad name cannot grow the cache.
  return cache.try_emplace(std::string(name), *zone).first->second;
}

}  // namespace qmhub
