/*
 * Checks that zones load by name from the system's time zone database and give the right offset
 * for an instant. The tests that need real zone files first ask haveZones; those for refused names
 * and malformed data do not.
 */
#include "kit/zoneinfo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "kit/time.h"
#include "kit/service_testing.h"

namespace qmhub {
namespace {

// One well-known file stands for the whole database.
bool haveZones() { return std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin"); }

TEST(ZoneInfoTest, OffsetsAcrossTheYearAndPastTheLastTransition) {
  QMHUB_NEED(haveZones(), "tzdata is not installed (scripts/install-deps.sh installs it)");
  struct Case {
    const char* zone;
    Time at;
    // Seconds east of UTC, so New York is negative. In Sydney the larger offset belongs to
    // January, which is summer there.
    int offset;
  };
  const std::vector<Case> cases = {
      {"Europe/Berlin", Time::Date(2024, 1, 15, 12), 3600},
      {"Europe/Berlin", Time::Date(2024, 7, 15, 12), 7200},
      // The change itself: 01:00 UTC on the last Sunday of March.
      {"Europe/Berlin", Time::Date(2024, 3, 31, 0, 59, 59), 3600},
      {"Europe/Berlin", Time::Date(2024, 3, 31, 1), 7200},
      // Beyond the file's transitions the closing rule decides.
      {"Europe/Berlin", Time::Date(2150, 7, 1), 7200},
      {"Europe/Berlin", Time::Date(2150, 12, 1), 3600},
      {"America/New_York", Time::Date(2024, 7, 1), -4 * 3600},
      {"America/New_York", Time::Date(2160, 1, 1), -5 * 3600},
      {"Australia/Sydney", Time::Date(2180, 1, 1), 11 * 3600},
      {"Australia/Sydney", Time::Date(2180, 7, 1), 10 * 3600},
      {"Asia/Kolkata", Time::Date(2024, 7, 1), 19800},
      {"UTC", Time::Date(2024, 7, 1), 0},
      {"Europe/Berlin", Time::Date(1890, 1, 1), 3208},  // local mean time before 1893
  };
  for (const Case& c : cases) {
    auto zone = LoadZone(c.zone);
    ASSERT_TRUE(zone.has_value()) << c.zone << ": " << zone.error().message();
    EXPECT_EQ((*zone)->OffsetAt(c.at.Unix()), c.offset) << c.zone << " " << FormatRFC3339(c.at);
  }
}

TEST(ZoneInfoTest, NamesOutsideTheDatabaseAreRefused) {
  // Besides unknown names, these try to leave the database directory or spell a valid name
  // differently. The last, zone.tab, is a table kept beside the zones and not a zone itself.
  for (const char* name : {"Mars/Base", "", "../../etc/passwd", "/etc/localtime", "Europe//Berlin",
                           "Europe/./Berlin", "Europe/Berlin\n", "zone.tab"}) {
    auto zone = LoadZone(name);
    ASSERT_FALSE(zone.has_value()) << name;
    EXPECT_TRUE(Is(zone.error(), kErrUnknownZone)) << name;
  }
  auto mars = LoadZone("Mars/Base");
  EXPECT_EQ(mars.error().message(), "unknown time zone \"Mars/Base\"");
}

TEST(ZoneInfoTest, NotAZoneFile) {
  // The explicit length of 44 keeps the embedded NUL bytes; without it the view would end at the
  // first one.
  for (std::string_view data : {std::string_view("TZif"), std::string_view("hello world"),
                                std::string_view("TZif2\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xff\xff\xff\xff"
                                                 "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0",
                                                 44)}) {
    EXPECT_FALSE(Zone::Parse("x", data).has_value());
  }
}

TEST(ZoneInfoTest, ConcurrentLoadsShareOneZone) {
  QMHUB_NEED(haveZones(), "tzdata is not installed");
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element without a lock and the
  // vector never reallocates under them.
  std::vector<const Zone*> seen(8);
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it.
    threads.emplace_back([&, i] {
      auto z = LoadZone("Europe/Paris");
      seen[i] = z ? z->get() : nullptr;
    });
  }
  for (auto& t : threads) t.join();
  auto z = LoadZone("Europe/Paris");
  ASSERT_TRUE(z.has_value());
  // Equal addresses mean that all callers were given the same Zone, not equal copies.
  for (const Zone* s : seen) EXPECT_EQ(s, z->get());
}

}  // namespace
}  // namespace qmhub
