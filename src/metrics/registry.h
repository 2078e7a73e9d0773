#pragma once

// The process's metrics registry. It is built once at start, before any
// metric set; components declare each metric once and keep the handle:
//
//   struct ApiMetrics {
//     metrics::Counter requests;
//     metrics::Histogram latency;
//   };
//   Result<ApiMetrics> NewApiMetrics(metrics::Registry& reg) {
//     auto requests = reg.NewCounter({.Name = "qmhub_api_requests_total",
//                                     .Help = "API requests served.",
//                                     .Labels = {"method", "code"}});
//     if (!requests) return Unexpected(requests.error());
//     auto latency = reg.NewHistogram({.Name = "qmhub_api_request_seconds",
//                                      .Help = "API request latency.",
//                                      .Labels = {"method"}});
//     if (!latency) return Unexpected(latency.error());
//     return ApiMetrics{*requests, *latency};
//   }
//
// Every write of a labelled metric passes the registry's cardinality limiter,
// whose decisions are counted in qmhub_metrics_cardinality_total. The
// registry also carries the process collector (process_* series from /proc)
// and the runtime collector (threads and allocator figures), and its
// Gatherer renders everything in the Prometheus text format.

#include <map>
#include <memory>
#include <string>

#include "kit/error.h"
#include "logging/logger.h"
#include "metrics/cardinality.h"
#include "metrics/exposition.h"
#include "metrics/metrics.h"

namespace qmhub::metrics {

inline constexpr std::string_view kCardinalityMetric = "qmhub_metrics_cardinality_total";
inline constexpr std::string_view kCardinalityHelp =
    "Cardinality-limiter outcomes per metric (accepted, dropped, aggregated).";

struct RegistrySettings {
  // Receives the limiter's warnings; the default is the process default
  // logger.
  logging::Logger logger{};
  Mode mode = Mode::kDrop;
  // Series cap per metric; 0 (or less): 10000.
  int default_cap = 0;
  // Leaves out the runtime and process collectors.
  bool skip_collectors = false;
};

namespace detail {
struct RegistryCore;
}  // namespace detail

// A shared reference to one registry; copies refer to the same registry.
class Registry {
 public:
  Result<Counter> NewCounter(const MetricDef& def);
  Result<Gauge> NewGauge(const MetricDef& def);
  Result<Histogram> NewHistogram(const MetricDef& def);
  Result<Summary> NewSummary(const MetricDef& def);

  // What the metrics endpoint renders.
  metrics::Gatherer Gatherer() const;
  // A copy of every declaration by name, the outcome counter's included.
  std::map<std::string, MetricDef> Definitions() const;
  metrics::Limiter& Limiter() const;

 private:
  explicit Registry(std::shared_ptr<detail::RegistryCore> core) : core_(std::move(core)) {}
  friend Registry NewRegistry(RegistrySettings settings);

  std::shared_ptr<detail::RegistryCore> core_;
};

Registry NewRegistry(RegistrySettings settings = {});

// The default histogram buckets and summary objectives.
const std::vector<double>& DefaultBuckets();
const std::map<double, double>& DefaultObjectives();

}  // namespace qmhub::metrics
