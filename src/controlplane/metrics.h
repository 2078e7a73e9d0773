#pragma once

// The control plane's metric families: agents tracked per status, and the
// outcome and duration of every remote command.
//
//   auto m = NewMetrics(&registry);                 // once, at start-up
//   m->SetAgentCounts(cluster, c.Total, c.Pending, c.Connected, c.Stale, c.Disabled);
//   m->RecordCommand(&record, result);              // per terminal command
//
// A default-constructed Metrics (what NewMetrics gives without a registry)
// is valid and ignores every call.

#include <cstdint>
#include <string_view>

#include "kit/error.h"
#include "metrics/metrics.h"
#include "metrics/registry.h"
#include "state/store.h"

namespace qmhub::controlplane {

inline constexpr std::string_view kMetricAgentsTotal = "qmhub_agents_total";
inline constexpr std::string_view kMetricCommandsExecuted = "qmhub_commands_executed_total";
inline constexpr std::string_view kMetricCommandDuration = "qmhub_command_duration_seconds";

class Metrics {
 public:
  Metrics() = default;

  // Whether the families are registered (false: every call does nothing).
  bool present() const { return static_cast<bool>(agents_); }

  // Writes the four status series of qmhub_agents_total for the cluster
  // ("_unspecified" when empty); total is not written.
  void SetAgentCounts(std::string_view cluster, int64_t total, int64_t pending, int64_t connected,
                      int64_t stale, int64_t disabled) const;
  // Counts one terminal command and, when it has a start and a later
  // completion, observes its duration. Nothing without a record.
  void RecordCommand(const state::CommandRecord* record, const state::CommandResult& result) const;

 private:
  friend Result<Metrics> NewMetrics(metrics::Registry* registry);

  metrics::Gauge agents_;
  metrics::Counter commands_;
  metrics::Histogram duration_;
};

// Registers the three families on registry; without one, an absent Metrics.
// Errors: "controlplane: register agents_total: ...",
// "controlplane: register commands_executed_total: ...",
// "controlplane: register command_duration_seconds: ...".
Result<Metrics> NewMetrics(metrics::Registry* registry);

}  // namespace qmhub::controlplane
