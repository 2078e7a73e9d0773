#pragma once

// The JetStream streams the server keeps per cluster: one capturing every
// command published to agents, one holding the event bus's messages.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/time.h"
#include "nats/subjects.h"

namespace qmhub::nats {

// The part of a broker stream configuration the server sets; everything
// else stays at the broker's defaults.
struct StreamConfig {
  std::string Name;
  std::string Description;
  std::vector<std::string> Subjects;
  std::string Retention = "limits";
  std::string Storage = "file";
  std::string Discard = "new";
  Duration MaxAge{0};
  int64_t MaxBytes = 0;
  int64_t MaxMsgs = 0;
  int64_t Replicas = 1;
};

struct StreamDef {
  std::string Name;
  StreamConfig Config;
};

// The stream limits taken from the nats.jetstream settings.
struct StreamLimits {
  Duration MaxAge{168 * kHour};
  int64_t MaxBytes = int64_t{10} << 30;
  int64_t MaxMsgs = 1000000;
  int64_t Replicas = 1;
};

inline constexpr std::string_view kCommandsStreamDescription =
    "Quillmar Hub commands stream (Epic 05 task 8)";
inline constexpr std::string_view kEventsStreamDescription =
    "Quillmar Hub events stream (Epic 11 task 3) \u2014 qmhub.<cluster>.events.>";

// Every byte other than an ASCII letter, digit, '-' or '_' becomes '_'.
std::string SanitizeStreamToken(std::string_view cluster);

// The commands stream, then the events stream.
std::vector<StreamDef> DefaultStreamDefs(const SubjectBuilder& subjects,
                                         const StreamLimits& limits);

}  // namespace qmhub::nats
