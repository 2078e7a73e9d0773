#pragma once

// Gathered metric data and its rendering in the Prometheus text exposition
// format, version 0.0.4:
//
//   # HELP <name> <help, with \ and newline escaped>
//   # TYPE <name> counter|gauge|histogram|summary|untyped
//   <name>{<label>="<value>",...} <value>
//
// Families come sorted by name, series by their label values; label pairs
// are written in label-name order; histograms write cumulative _bucket
// series ending in le="+Inf", then _sum and _count; summaries write one
// series per quantile, then _sum and _count. Numbers are written in their
// shortest form ("1", "0.25", "1e+06", "NaN", "+Inf", "-Inf").

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qmhub::metrics {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

enum class MetricType { kCounter, kGauge, kHistogram, kSummary, kUntyped };
std::string_view TypeText(MetricType type);

struct Bucket {
  double upper_bound = 0;
  uint64_t cumulative_count = 0;
};

struct QuantileValue {
  double quantile = 0;
  double value = 0;
};

// One series of a family.
struct Sample {
  // Sorted by label name.
  std::vector<std::pair<std::string, std::string>> labels;
  // Counter, gauge, untyped.
  double value = 0;
  // Histogram and summary.
  uint64_t count = 0;
  double sum = 0;
  // Histogram: increasing upper bounds, without the +Inf bucket (whose
  // count is `count`).
  std::vector<Bucket> buckets;
  // Summary.
  std::vector<QuantileValue> quantiles;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<Sample> samples;
};

// A source of metric families.
class Collector {
 public:
  virtual ~Collector() = default;
  // The family names this collector produces; the registry keeps them
  // unique.
  virtual std::vector<std::string> Names() const = 0;
  // Appends this collector's families.
  virtual void Collect(std::vector<MetricFamily>& out) const = 0;
};

namespace detail {
class CollectorSet;
}  // namespace detail

// Reads the current families of one registry.
class Gatherer {
 public:
  Gatherer() = default;
  explicit Gatherer(std::shared_ptr<const detail::CollectorSet> set) : set_(std::move(set)) {}

  // Every family, sorted by name, each with its series sorted.
  std::vector<MetricFamily> Gather() const;
  // Gather() in the text exposition format.
  std::string Expose() const;

 private:
  std::shared_ptr<const detail::CollectorSet> set_;
};

// Renders families (as Gather returns them) in the text format.
std::string FormatText(const std::vector<MetricFamily>& families);
void AppendText(std::string& out, const MetricFamily& family);
// A number as the exposition writes it.
std::string FormatNumber(double v);
// Valid UTF-8 unchanged; each invalid sequence replaced by U+FFFD.
std::string SanitizeUTF8(std::string_view s);
bool IsValidUTF8(std::string_view s);
// Metric and label names the format can carry.
bool IsValidMetricName(std::string_view name);
bool IsValidLabelName(std::string_view name);

}  // namespace qmhub::metrics
