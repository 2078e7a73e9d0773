#pragma once

// The zone table the build embeds (see embed_zones.cmake). Internal to the
// component: use tzdb.h.

#include <cstddef>
#include <string_view>

namespace qmhub::tzdb::detail {

struct EmbeddedZone {
  const char* name;  // "Europe/Berlin"
  size_t blob;       // index into kBlobs: the zone's TZif content
};

extern const std::string_view kBlobs[];
extern const EmbeddedZone kZones[];
extern const size_t kZoneCount;
extern const char kVersion[];  // the tzdata release, "2025b"

}  // namespace qmhub::tzdb::detail
