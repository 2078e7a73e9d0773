// The embedded zone database: names resolve without the host's zone files,
// daylight-saving changes from the transitions and from the closing rule,
// and the server's local zone.

#include "tzdb/tzdb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "kit/result_testing.h"
#include "kit/text.h"

namespace qmhub::tzdb {
namespace {

using qmhub::testing::errText;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string hhmm(const CivilTime& c) {
  return fmt::format("{:02}:{:02}", c.hour, c.minute);
}

TEST(TzdbTest, WallClockReadings) {
  // The host's zone directory plays no part.
  ScopedEnv tzdir("TZDIR", "/nonexistent");
  struct Case {
    const char* zone;
    Time at;
    const char* want;  // hh:mm
    int offset;
  };
  const Case cases[] = {
      // The spring change of 2024: 07:00Z is 02:00 EST, which becomes 03:00 EDT.
      {"America/New_York", Time::Date(2024, 3, 10, 7, 30), "03:30", -4 * 3600},
      {"America/New_York", Time::Date(2024, 3, 10, 6, 30), "01:30", -5 * 3600},
      {"America/New_York", Time::Date(2024, 11, 3, 5, 59), "01:59", -4 * 3600},
      {"America/New_York", Time::Date(2024, 11, 3, 6, 0), "01:00", -5 * 3600},
      // Far past the listed transitions: only the closing rule knows.
      {"America/New_York", Time::Date(2150, 7, 1, 12, 0), "08:00", -4 * 3600},
      {"America/New_York", Time::Date(2150, 1, 1, 12, 0), "07:00", -5 * 3600},
      {"Asia/Tokyo", Time::Date(2024, 1, 1, 20, 15), "05:15", 9 * 3600},
      {"Asia/Kolkata", Time::Date(2024, 1, 1, 0, 0), "05:30", 19800},
      {"Europe/Berlin", Time::Date(2024, 7, 1, 0, 0), "02:00", 7200},
      {"Australia/Sydney", Time::Date(2024, 1, 1, 0, 0), "11:00", 11 * 3600},
      {"UTC", Time::Date(2024, 1, 1, 23, 59), "23:59", 0},
  };
  for (const Case& c : cases) {
    auto z = Load(c.zone);
    ASSERT_TRUE(z) << c.zone << ": " << errText(z);
    CivilTime t = (*z)->In(c.at);
    EXPECT_EQ(hhmm(t), c.want) << c.zone << " " << FormatRFC3339(c.at);
    EXPECT_EQ(t.offset, c.offset) << c.zone << " " << FormatRFC3339(c.at);
  }
}

TEST(TzdbTest, CivilDateCrossesMidnight) {
  auto z = Load("Asia/Tokyo");
  ASSERT_TRUE(z);
  // Sunday 2024-03-10 20:00Z is Monday 05:00 in Tokyo.
  CivilTime t = (*z)->In(Time::Date(2024, 3, 10, 20, 0, 7));
  EXPECT_EQ(t.year, 2024);
  EXPECT_EQ(t.month, 3);
  EXPECT_EQ(t.day, 11);
  EXPECT_EQ(t.weekday, 1);
  EXPECT_EQ(t.second, 7);
  EXPECT_EQ((*z)->Name(), "Asia/Tokyo");
}

TEST(TzdbTest, UnknownNames) {
  for (std::string_view name : {"Mars/Base", "", "asia/tokyo", "../etc/passwd", "localtime",
                                "right/UTC", "posix/UTC", "zone.tab", "Local/"}) {
    auto z = Load(name);
    ASSERT_FALSE(z) << name;
    EXPECT_EQ(z.error().message(), "tzdb: unknown time zone " + Quote(name));
    EXPECT_TRUE(Is(z.error(), kErrUnknownZone));
  }
}

TEST(TzdbTest, LocalZone) {
  {
    ScopedEnv tz("TZ", "Asia/Tokyo");
    auto z = Load("Local");
    ASSERT_TRUE(z);
    EXPECT_EQ((*z)->Name(), "Local");
    EXPECT_EQ((*z)->OffsetAt(Time::Date(2024, 1, 1)), 9 * 3600);
  }
  {
    ScopedEnv tz("TZ", ":America/New_York");
    EXPECT_EQ((*Load("Local"))->OffsetAt(Time::Date(2024, 1, 1)), -5 * 3600);
  }
  {
    // A TZ that names no embedded zone falls back to /etc/localtime, which
    // on every host reads as some zone.
    ScopedEnv tz("TZ", "Mars/Base");
    EXPECT_TRUE(Load("Local"));
  }
}

TEST(TzdbTest, TableAndVersion) {
  auto names = Names();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_TRUE(std::binary_search(names.begin(), names.end(), "Europe/Berlin"));
  EXPECT_FALSE(std::binary_search(names.begin(), names.end(), "right/UTC"));
  EXPECT_FALSE(std::binary_search(names.begin(), names.end(), "localtime"));
  EXPECT_NE(Version(), "unknown");
  // Every embedded zone parses.
  for (const std::string& n : names) EXPECT_TRUE(Load(n)) << n;
}

}  // namespace
}  // namespace qmhub::tzdb
