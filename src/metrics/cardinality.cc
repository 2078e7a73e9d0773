/*
 * Decides for each write whether its label combination may be stored as a series of the metric.
 * Decide joins the values into a key, looks it up under a shared lock and takes the exclusive lock
 * only when the combination may need admitting; Track adds the values to write. Past the cap,
 * maybeWarn logs at a limited rate and the mode picks between dropping and aggregating. mu_ guards
 * metrics_ and clock_, and is released before the logger or reporter is called.
 */
#include "metrics/cardinality.h"

#include <mutex>

namespace qmhub::metrics {

std::string_view ModeText(Mode mode) { return mode == Mode::kAggregate ? "aggregate" : "drop"; }

std::string_view String(Outcome outcome) {
  switch (outcome) {
    case Outcome::kAccepted:
      return "accepted";
    case Outcome::kDropped:
      return "dropped";
    case Outcome::kAggregated:
      return "aggregated";
  }
  return "unknown";
}

namespace {

// The combination key: the values joined with the record separator. The
// buffer is per thread so that the common case allocates nothing.
std::string& joinKey(std::span<const std::string> values) {
  // The returned reference keeps its content only until the next joinKey call on the same thread.
  // The separator gives {a, bc} and {ab, c} different keys.
  thread_local std::string key;
  key.clear();
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) key.push_back(kKeySeparator);
    key.append(values[i]);
  }
  return key;
}

}  // namespace

Limiter::Limiter(LimiterSettings settings)
    : mode_(settings.mode),
      default_cap_(settings.default_cap > 0 ? settings.default_cap : kDefaultCap),
      logger_(std::move(settings.logger)),
      reporter_(std::move(settings.reporter)),
      warn_interval_(settings.warn_interval > std::chrono::nanoseconds::zero()
                         ? settings.warn_interval
                         : std::chrono::nanoseconds(kDefaultWarnInterval)) {}

void Limiter::Configure(std::string_view metric, int cap) {
  if (cap <= 0) cap = default_cap_;
  std::unique_lock lock(mu_);
  auto it = metrics_.find(metric);
  if (it == metrics_.end()) it = metrics_.emplace(std::string(metric), MetricState{}).first;
  // Lowering the cap evicts nothing: with 8 combinations admitted and a new cap of 5, those 8
  // still pass and new ones are refused.
  it->second.cap = cap;
}

Outcome Limiter::Decide(std::string_view metric, std::span<const std::string> values) {
  const std::string& key = joinKey(values);
  bool full = false;
  {
    std::shared_lock lock(mu_);
    auto it = metrics_.find(metric);
    if (it != metrics_.end()) {
      if (it->second.seen.contains(key)) {
        lock.unlock();
        report(metric, Outcome::kAccepted);
        return Outcome::kAccepted;
      }
      full = static_cast<int>(it->second.seen.size()) >= capOf(it->second);
    }
  }
  if (!full) {
    std::unique_lock lock(mu_);
    auto it = metrics_.find(metric);
    if (it == metrics_.end()) it = metrics_.emplace(std::string(metric), MetricState{}).first;
    MetricState& st = it->second;
    // Both tests are repeated because another thread may have run between the two locks. With a
    // cap of 100 and 99 admitted, two threads with different new keys can both find room; the
    // first takes the last place and the second is refused here.
    bool admitted = st.seen.contains(key);
    if (!admitted && static_cast<int>(st.seen.size()) < capOf(st)) {
      st.seen.emplace(key);
      admitted = true;
    }
    if (admitted) {
      lock.unlock();
      report(metric, Outcome::kAccepted);
      return Outcome::kAccepted;
    }
  }
  maybeWarn(metric);
  Outcome outcome = mode_ == Mode::kAggregate ? Outcome::kAggregated : Outcome::kDropped;
  report(metric, outcome);
  return outcome;
}

Limiter::Decision Limiter::Track(std::string_view metric, std::span<const std::string> values) {
  Decision d;
  d.outcome = Decide(metric, values);
  switch (d.outcome) {
    case Outcome::kAccepted:
      d.values.assign(values.begin(), values.end());
      break;
    case Outcome::kAggregated:
      d.values.assign(values.size(), std::string(kOverflowValue));
      break;
    case Outcome::kDropped:
      break;
  }
  return d;
}

void Limiter::maybeWarn(std::string_view metric) {
  std::chrono::system_clock::time_point now;
  {
    // A flood of over-cap writes mostly ends here, under the shared lock.
    std::shared_lock lock(mu_);
    // The clock runs with mu_ held, so it must not call back into the limiter.
    now = clock_ ? clock_() : std::chrono::system_clock::now();
    auto it = metrics_.find(metric);
    if (it != metrics_.end() && it->second.warned && now - it->second.last_warning < warn_interval_)
      return;
  }
  {
    std::unique_lock lock(mu_);
    auto it = metrics_.find(metric);
    if (it == metrics_.end()) it = metrics_.emplace(std::string(metric), MetricState{}).first;
    MetricState& st = it->second;
    // Several threads can pass the first check together. The first one here stores its time, and
    // the others then find it and leave without logging.
    if (st.warned && now - st.last_warning < warn_interval_) return;
    st.warned = true;
    st.last_warning = now;
  }
  logger_.Warn(kCapReachedMessage, logging::Str("metric", metric),
               logging::Str("mode", ModeText(mode_)));
}

void Limiter::report(std::string_view metric, Outcome outcome) {
  if (reporter_) reporter_->Report(metric, outcome);
}

std::map<std::string, int> Limiter::Snapshot() const {
  std::shared_lock lock(mu_);
  std::map<std::string, int> out;
  // A metric that was configured but has admitted nothing appears with 0.
  for (const auto& [name, st] : metrics_) out.emplace(name, static_cast<int>(st.seen.size()));
  return out;
}

void Limiter::SetClock(Clock clock) {
  std::unique_lock lock(mu_);
  clock_ = std::move(clock);
}

}  // namespace qmhub::metrics
