#pragma once

// Time zones from the host's compiled zone files (tzdata, under
// /usr/share/zoneinfo): the UTC offset of a zone at an instant. g++ 12's
// library has no zone database of its own. Loaded zones are cached per name
// and shared; lookups are safe from any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace qmhub {

inline const Sentinel kErrUnknownZone{"unknown time zone"};

class Zone {
 public:
  const std::string& name() const { return name_; }
  // Seconds east of UTC in effect at the instant (Unix seconds).
  int OffsetAt(int64_t unix_seconds) const;

  // Reads a compiled zone file's content (TZif, versions 1 to 4).
  static Result<std::shared_ptr<const Zone>> Parse(std::string name, std::string_view data);

  struct Rule;  // the closing rule for instants after the last transition

 private:
  std::string name_;
  std::vector<int64_t> transitions_;  // ascending Unix seconds
  std::vector<int> offsets_;          // the offset from each transition on
  int initial_offset_ = 0;            // before the first transition
  std::shared_ptr<const Rule> rule_;
};

// The zone of a name such as "Europe/Berlin" or "UTC", read from the zone
// directory once and cached. Names that are not plain relative paths are
// refused. Failure: "unknown time zone %q" wrapping kErrUnknownZone.
Result<std::shared_ptr<const Zone>> LoadZone(std::string_view name);
// The same from another zone directory, uncached (for tests).
Result<std::shared_ptr<const Zone>> LoadZoneFrom(std::string_view dir, std::string_view name);

}  // namespace qmhub
