#pragma once

// Metric declarations and the handles through which every component records
// values. This header is included wherever a metric is written, so it stays
// small: the storage behind a handle lives in the library.
//
//   // once, at start-up (see metrics/registry.h)
//   Result<Counter> requests = registry.NewCounter(
//       {.Name = "qmhub_api_requests_total", .Help = "API requests served.",
//        .Labels = {"method", "code"}});
//   // on the hot path
//   requests->With({{"method", "GET"}, {"code", "200"}}).Inc();
//
// A handle is a shared reference: copying it is one reference-count bump,
// and all copies write the same series. `With` derives a new handle bound to
// one label combination and leaves the receiver unchanged; a derived handle
// that is kept and reused writes without taking any lock once its first
// write was admitted. A default-constructed handle ignores every write.

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qmhub::metrics {

// Label name to label value.
using LabelMap = std::map<std::string, std::string>;
// The cheap form for call sites: {{"method", "GET"}, {"code", "200"}}.
using LabelList = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// The declaration of one metric.
struct MetricDef {
  // The exposed metric name; required and unique in its registry.
  std::string Name{};
  // The help line; required.
  std::string Help{};
  // Label names in order; empty for a metric with a single series.
  std::vector<std::string> Labels{};
  // Histogram upper bounds, strictly increasing; empty means the default
  // buckets. Read by histograms only.
  std::vector<double> Buckets{};
  // Summary quantile to its allowed absolute error; empty means the default
  // objectives. Read by summaries only.
  std::map<double, double> Objectives{};
  // The most distinct label combinations this metric may grow to; 0 or less
  // means the registry's default cap.
  int MaxCardinality = 0;
};

namespace detail {
struct Binding;
}  // namespace detail

// Common part of the four handle kinds.
class Handle {
 public:
  Handle() = default;
  // Whether this handle is attached to a declared metric.
  explicit operator bool() const { return binding_ != nullptr; }

 protected:
  explicit Handle(std::shared_ptr<const detail::Binding> b) : binding_(std::move(b)) {}
  std::shared_ptr<const detail::Binding> bindMap(const LabelMap& labels) const;
  std::shared_ptr<const detail::Binding> bindList(LabelList labels) const;

  std::shared_ptr<const detail::Binding> binding_;

  friend struct detail::Binding;
};

class Counter : public Handle {
 public:
  Counter() = default;
  // Adds amount; a negative amount is ignored.
  void Add(double amount) const;
  void Inc() const;
  Counter With(const LabelMap& labels) const { return Counter(bindMap(labels)); }
  Counter With(LabelList labels) const { return Counter(bindList(labels)); }

 private:
  using Handle::Handle;
  friend struct detail::Binding;
};

class Gauge : public Handle {
 public:
  Gauge() = default;
  void Add(double amount) const;
  void Dec() const;
  void Inc() const;
  void Set(double value) const;
  void Sub(double amount) const;
  Gauge With(const LabelMap& labels) const { return Gauge(bindMap(labels)); }
  Gauge With(LabelList labels) const { return Gauge(bindList(labels)); }

 private:
  using Handle::Handle;
  friend struct detail::Binding;
};

class Histogram : public Handle {
 public:
  Histogram() = default;
  void Observe(double value) const;
  Histogram With(const LabelMap& labels) const { return Histogram(bindMap(labels)); }
  Histogram With(LabelList labels) const { return Histogram(bindList(labels)); }

 private:
  using Handle::Handle;
  friend struct detail::Binding;
};

class Summary : public Handle {
 public:
  Summary() = default;
  void Observe(double value) const;
  Summary With(const LabelMap& labels) const { return Summary(bindMap(labels)); }
  Summary With(LabelList labels) const { return Summary(bindList(labels)); }

 private:
  using Handle::Handle;
  friend struct detail::Binding;
};

}  // namespace qmhub::metrics
