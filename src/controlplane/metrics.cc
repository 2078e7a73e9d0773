/*
 * Registers the control plane's metric families and writes samples to them. NewMetrics hands out
 * either a Metrics with all three families or an empty one, and both writers test present() before
 * touching a handle. Empty label values are replaced by underscore-prefixed placeholders, so such
 * samples stay in a series of their own.
 */
#include "controlplane/metrics.h"

#include <string>

namespace qmhub::controlplane {

namespace {

std::string_view orDefault(std::string_view v, std::string_view fallback) {
  return v.empty() ? fallback : v;
}

}  // namespace

Result<Metrics> NewMetrics(metrics::Registry* registry) {
  Metrics m;
  if (registry == nullptr) return m;

  auto agents = registry->NewGauge({
      .Name = std::string(kMetricAgentsTotal),
      .Help = "Number of agents currently tracked by the control plane, by cluster and status.",
      .Labels = {"cluster", "status"},
  });
  if (!agents) return Unexpected(Wrap(agents.error(), "controlplane: register agents_total"));

  auto commands = registry->NewCounter({
      .Name = std::string(kMetricCommandsExecuted),
      .Help = "Remote-command executions observed by the control plane, by terminal status and "
              "agent.",
      .Labels = {"status", "agent"},
  });
  if (!commands) {
    return Unexpected(Wrap(commands.error(), "controlplane: register commands_executed_total"));
  }

  auto duration = registry->NewHistogram({
      .Name = std::string(kMetricCommandDuration),
      .Help = "Wall-time of a command execution from dispatch to final response, by command type.",
      .Labels = {"type"},
      .Buckets = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300},
  });
  if (!duration) {
    return Unexpected(Wrap(duration.error(), "controlplane: register command_duration_seconds"));
  }

  // Set only once all three registrations have succeeded. present() looks at agents_ alone, so a
  // partly filled Metrics would pass that test with unset handles.
  m.agents_ = *agents;
  m.commands_ = *commands;
  m.duration_ = *duration;
  return m;
}

void Metrics::SetAgentCounts(std::string_view cluster, int64_t /*total*/, int64_t pending,
                             int64_t connected, int64_t stale, int64_t disabled) const {
  if (!present()) return;
  const std::string_view c = orDefault(cluster, "_unspecified");
  // Set overwrites, so each call must pass the cluster's full current counts, zeros included; a
  // status left out would keep its old value.
  agents_.With({{"cluster", c}, {"status", "pending"}}).Set(static_cast<double>(pending));
  agents_.With({{"cluster", c}, {"status", "connected"}}).Set(static_cast<double>(connected));
  agents_.With({{"cluster", c}, {"status", "stale"}}).Set(static_cast<double>(stale));
  agents_.With({{"cluster", c}, {"status", "disabled"}}).Set(static_cast<double>(disabled));
}

void Metrics::RecordCommand(const state::CommandRecord* record,
                            const state::CommandResult& result) const {
  if (record == nullptr || !present()) return;
  commands_.With({{"status", result.Status}, {"agent", orDefault(record->AgentID, "_unassigned")}})
      .Inc();
  // The command is already counted here; only the duration is skipped when a time is missing or
  // the completion is not after the start, which keeps zero and negative durations out of the
  // histogram.
  if (record->StartedAt.IsZero() || result.CompletedAt.IsZero() ||
      !result.CompletedAt.After(record->StartedAt)) {
    return;
  }
  // Whole seconds and the remainder are converted apart, so each integer fits a double exactly:
  // 1,500,000,000 ns gives 1 + 0.5 = 1.5 s, counted in the 2.5 bucket.
  const int64_t ns = result.CompletedAt.Sub(record->StartedAt).count();
  const double seconds =
      static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  duration_.With({{"type", orDefault(record->Command, "_unspecified")}}).Observe(seconds);
}

}  // namespace qmhub::controlplane
