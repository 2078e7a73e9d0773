#pragma once

// The time-zone database the server carries: Debian's tzdata compiled into
// the binary at build time, so that zone names resolve the same on every
// host and never from the host's own zone files. A new tzdata release is
// taken in by rebuilding.
//
//   auto zone = tzdb::Load("America/New_York");
//   tzdb::CivilTime c = (*zone)->In(Time::Now());  // c.hour, c.minute, c.weekday
//
// "UTC" names UTC. "Local" is the server's zone: TZ when it names an
// embedded zone (a leading ':' is allowed), otherwise the zone that
// /etc/localtime holds, otherwise UTC. Every other name is looked up in the
// embedded table exactly (letter case counts). Zones are immutable and safe
// to share between threads.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "kit/time.h"

namespace qmhub {
class Zone;
}  // namespace qmhub

namespace qmhub::tzdb {

// Wrapped by "tzdb: unknown time zone %q".
inline const Sentinel kErrUnknownZone{"tzdb: unknown time zone"};

// An instant as read on a zone's wall clock.
struct CivilTime {
  int year = 1;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..59
  int weekday = 1;  // 0 = Sunday .. 6 = Saturday
  int offset = 0;   // seconds east of UTC in effect
};

class Zone {
 public:
  Zone(std::string name, std::shared_ptr<const qmhub::Zone> rules);

  const std::string& Name() const { return name_; }
  // Seconds east of UTC in effect at t.
  int OffsetAt(const Time& t) const;
  // The wall-clock reading of t in this zone.
  CivilTime In(const Time& t) const;

 private:
  std::string name_;
  std::shared_ptr<const qmhub::Zone> rules_;
};

// The zone of a name. Fails with "tzdb: unknown time zone %q".
Result<std::shared_ptr<const Zone>> Load(std::string_view name);

// The embedded zone names, sorted; and the tzdata release they come from.
std::vector<std::string> Names();
std::string_view Version();

}  // namespace qmhub::tzdb
