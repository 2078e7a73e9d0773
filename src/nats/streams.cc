/*
 * Builds the definitions of a cluster's two streams, which share the same limits and differ in
 * name, description and the subjects they capture.
 */
#include "nats/streams.h"

namespace qmhub::nats {

std::string SanitizeStreamToken(std::string_view cluster) {
  std::string out(cluster);
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    const bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                      b == '-' || b == '_';
    // Replaces byte for byte, so the length is kept: "lab/1" gives "lab_1".
    if (!keep) c = '_';
  }
  return out;
}

std::vector<StreamDef> DefaultStreamDefs(const SubjectBuilder& subjects,
                                         const StreamLimits& limits) {
  const std::string token = SanitizeStreamToken(subjects.Cluster());
  auto make = [&](std::string name, std::string_view description, std::string subject) {
    StreamDef def;
    // Has to copy, because the next statement moves name away.
    def.Name = name;
    def.Config.Name = std::move(name);
    def.Config.Description = std::string(description);
    def.Config.Subjects = {std::move(subject)};
    def.Config.MaxAge = limits.MaxAge;
    def.Config.MaxBytes = limits.MaxBytes;
    def.Config.MaxMsgs = limits.MaxMsgs;
    def.Config.Replicas = limits.Replicas;
    return def;
  };
  std::vector<StreamDef> defs;
  // The sanitized token goes into the stream name only; the subject keeps the cluster's own
  // spelling. '*' covers exactly one token, so an agent id with a dot would not be captured.
  defs.push_back(make("QMHUB_COMMANDS_" + token, kCommandsStreamDescription,
                      subjects.Prefix() + ".agent.*.command"));
  defs.push_back(
      make("QMHUB_EVENTS_" + token, kEventsStreamDescription, subjects.Prefix() + ".events.>"));
  return defs;
}

}  // namespace qmhub::nats
