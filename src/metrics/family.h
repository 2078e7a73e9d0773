#pragma once

// Inside the metrics library: the storage of one declared metric (a family
// of series keyed by label values), the series kinds, the binding behind a
// handle, and the set of collectors one registry gathers from.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kit/error.h"
#include "metrics/cardinality.h"
#include "metrics/exposition.h"
#include "metrics/metrics.h"
#include "metrics/quantiles.h"

namespace qmhub::metrics::detail {

enum class Kind { kCounter, kGauge, kHistogram, kSummary };

// A float kept in an atomic word.
class AtomicFloat {
 public:
  double Load() const;
  void Store(double v);
  void Add(double v);

 private:
  std::atomic<uint64_t> bits_{0};  // the bits of +0.0
};

struct Series {
  explicit Series(std::vector<std::string> v) : values(std::move(v)) {}
  virtual ~Series() = default;
  // In declared label order.
  const std::vector<std::string> values;
};

struct CounterSeries final : Series {
  using Series::Series;
  void Add(double v);
  double Value() const;

  // Whole amounts are counted exactly in an integer; the rest in a float.
  std::atomic<uint64_t> whole{0};
  AtomicFloat fraction;
};

struct GaugeSeries final : Series {
  using Series::Series;
  AtomicFloat value;
};

struct HistogramSeries final : Series {
  HistogramSeries(std::vector<std::string> v, const std::vector<double>& bounds);
  void Observe(double v);

  const std::vector<double>& bounds;
  // Non-cumulative counts, one per bound and one for +Inf.
  std::unique_ptr<std::atomic<uint64_t>[]> counts;
  AtomicFloat sum;
};

struct SummarySeries final : Series {
  SummarySeries(std::vector<std::string> v, const std::map<double, double>& objectives,
                WindowedQuantiles::Options options);
  void Observe(double v);

  std::mutex mu;
  WindowedQuantiles window;  // guarded by mu
  uint64_t count = 0;        // guarded by mu
  double sum = 0;            // guarded by mu
};

// One declared metric: its definition and its series.
class Family final : public Collector {
 public:
  struct Spec {
    Kind kind = Kind::kCounter;
    MetricDef def;                        // as the caller gave it
    std::vector<double> bounds;           // histograms: effective upper bounds
    std::map<double, double> objectives;  // summaries: effective objectives
    WindowedQuantiles::Options window;    // summaries
  };

  // limiter and outcome are absent for the limiter's own outcome counter.
  Family(Spec spec, std::shared_ptr<Limiter> limiter, std::shared_ptr<Family> outcome);

  Kind kind() const { return spec_.kind; }
  const MetricDef& def() const { return spec_.def; }
  const std::string& name() const { return spec_.def.Name; }
  bool labelled() const { return !spec_.def.Labels.empty(); }
  Limiter* limiter() const { return limiter_.get(); }
  const std::vector<std::string>& overflowValues() const { return overflow_; }

  // The series of these values (declared order), created on first use.
  Series* Resolve(std::span<const std::string> values);
  Series* Resolve(std::span<const std::string_view> values);
  // The single series of a metric without labels.
  Series* Single() const { return single_; }
  // Counts one accepted write in the outcome counter.
  void CountAccepted();
  size_t SeriesCount() const;

  std::vector<std::string> Names() const override { return {spec_.def.Name}; }
  void Collect(std::vector<MetricFamily>& out) const override;

 private:
  template <class V>
  Series* resolve(std::span<const V> values);
  std::unique_ptr<Series> newSeries(std::vector<std::string> values) const;

  const Spec spec_;
  const std::shared_ptr<Limiter> limiter_;
  const std::shared_ptr<Family> outcome_;
  std::vector<size_t> name_order_;  // label indices sorted by label name
  std::vector<std::string> overflow_;
  std::atomic<CounterSeries*> accepted_{nullptr};

  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Series>, StringHash, std::equal_to<>> series_;
  Series* single_ = nullptr;
};

// What stands behind a handle: the metric, and for a handle made by With
// its label values. Once a bound combination has been admitted, the series
// is remembered here: the limiter never forgets an admitted combination, so
// later writes through the same binding need not ask it again.
struct Binding {
  Binding(std::shared_ptr<Family> f, std::vector<std::string> v, bool b)
      : family(std::move(f)), values(std::move(v)), bound(b) {}

  template <class H>
  static H Make(std::shared_ptr<const Binding> b) {
    return H(std::move(b));
  }
  // The series a write goes to, or null when the write is lost.
  Series* Target() const;

  const std::shared_ptr<Family> family;
  const std::vector<std::string> values;
  const bool bound;
  mutable std::atomic<Series*> cached{nullptr};
};

// The registry's own collection of collectors with unique family names.
class CollectorSet {
 public:
  Status Register(std::shared_ptr<const Collector> collector);
  std::vector<MetricFamily> Gather() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<const Collector>> collectors_;
  std::unordered_set<std::string> names_;
};

// Whether the definition can be turned into a family; the error names the
// first problem.
Status ValidateSpec(const Family::Spec& spec);

}  // namespace qmhub::metrics::detail
