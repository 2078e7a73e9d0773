#pragma once

// The per-metric cardinality limiter. It bounds how many distinct label
// combinations (series) each metric may create: a combination seen before
// always passes, a new one is admitted while the metric is under its cap, and
// beyond the cap the write is dropped or folded into one "_overflow" series,
// depending on the mode. Every decision goes to the reporter, and a metric
// that reaches its cap is logged at most once per warning interval. Admitted
// combinations are remembered for the life of the limiter.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "logging/logger.h"

namespace qmhub::metrics {

enum class Mode : int {
  kDrop = 0,
  kAggregate = 1,
};
// "aggregate" for kAggregate, "drop" for every other value.
std::string_view ModeText(Mode mode);

enum class Outcome : int {
  kAccepted = 0,
  kDropped = 1,
  kAggregated = 2,
};
// "accepted", "dropped", "aggregated"; "unknown" for any other value.
std::string_view String(Outcome outcome);

// The label value every label takes on the overflow series.
inline constexpr std::string_view kOverflowValue = "_overflow";
// The byte between label values in a combination key.
inline constexpr char kKeySeparator = '\x1e';

// Receives every decision of the limiter.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void Report(std::string_view metric, Outcome outcome) = 0;
};

// Adapts a plain function to Reporter.
class ReporterFunc final : public Reporter {
 public:
  using Fn = std::function<void(std::string_view metric, Outcome outcome)>;
  explicit ReporterFunc(Fn fn) : fn_(std::move(fn)) {}
  void Report(std::string_view metric, Outcome outcome) override {
    if (fn_) fn_(metric, outcome);
  }

 private:
  Fn fn_;
};

inline constexpr int kDefaultCap = 10000;
inline constexpr std::chrono::seconds kDefaultWarnInterval{60};
inline constexpr std::string_view kCapReachedMessage = "metrics: cardinality cap reached";

struct LimiterSettings {
  Mode mode = Mode::kDrop;
  // 0 (or less): kDefaultCap.
  int default_cap = 0;
  // Receives the cap warning; the default is the process default logger.
  logging::Logger logger{};
  // May be absent.
  std::shared_ptr<Reporter> reporter{};
  // 0 (or less): kDefaultWarnInterval.
  std::chrono::nanoseconds warn_interval{0};
};

class Limiter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // The decision for one write and the label values to write with it.
  struct Decision {
    Outcome outcome = Outcome::kAccepted;
    // The input for accepted, as many "_overflow" values for aggregated,
    // empty for dropped.
    std::vector<std::string> values;
  };

  explicit Limiter(LimiterSettings settings);
  static std::shared_ptr<Limiter> New(LimiterSettings settings) {
    return std::make_shared<Limiter>(std::move(settings));
  }
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Sets the metric's cap (0 or less: the default cap) and starts its set of
  // admitted combinations if it has none; admitted ones are kept.
  void Configure(std::string_view metric, int cap);

  Decision Track(std::string_view metric, std::span<const std::string> values);
  // Track without building the values to write: for accepted they are the
  // input, for aggregated as many "_overflow" values, for dropped none.
  Outcome Decide(std::string_view metric, std::span<const std::string> values);

  // Metric name to the number of combinations admitted so far.
  std::map<std::string, int> Snapshot() const;
  Mode ModeValue() const { return mode_; }
  int DefaultCap() const { return default_cap_; }
  // Replaces the clock; an empty one restores the system clock.
  void SetClock(Clock clock);

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using KeySet = std::unordered_set<std::string, StringHash, std::equal_to<>>;
  struct MetricState {
    int cap = 0;  // 0: not configured, the default cap applies
    KeySet seen;
    bool warned = false;
    std::chrono::system_clock::time_point last_warning;
  };

  int capOf(const MetricState& st) const { return st.cap > 0 ? st.cap : default_cap_; }
  void maybeWarn(std::string_view metric);
  void report(std::string_view metric, Outcome outcome);

  const Mode mode_;
  const int default_cap_;
  const logging::Logger logger_;
  const std::shared_ptr<Reporter> reporter_;
  const std::chrono::nanoseconds warn_interval_;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, MetricState, StringHash, std::equal_to<>> metrics_;
  Clock clock_;
};

}  // namespace qmhub::metrics
