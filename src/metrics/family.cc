/*
 * Keeps the live values behind the metric handles and copies them out at a gather. A handle's
 * update asks its Binding for a target series; the Binding uses its cached pointer or goes through
 * the family's limiter and Resolve, which finds or creates the series. Counters, gauges and
 * histograms are then updated with atomics, summaries under their own mutex. In the other
 * direction CollectorSet::Gather calls each collector, and Family::Collect reads its series in
 * sorted order. Series pointers are used outside the family's lock, so a series must stay in its
 * map for as long as the family lives.
 */
#include "metrics/family.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "kit/text.h"

namespace qmhub::metrics {
namespace detail {

// ---- atomic float ----

double AtomicFloat::Load() const {
  // The double is kept as its bit pattern in an integer. Relaxed order is enough because each
  // value stands alone and no other data is published through it.
  return std::bit_cast<double>(bits_.load(std::memory_order_relaxed));
}

void AtomicFloat::Store(double v) {
  bits_.store(std::bit_cast<uint64_t>(v), std::memory_order_relaxed);
}

void AtomicFloat::Add(double v) {
  uint64_t old = bits_.load(std::memory_order_relaxed);
  // A failed exchange puts the current bits into old, so the sum is computed afresh and no
  // addition is lost. If 2 and 3 are added to 10 at once, the loser retries from 12 and stores 15.
  while (!bits_.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + v),
                                      std::memory_order_relaxed)) {
  }
}

// ---- series ----

void CounterSeries::Add(double v) {
  // 2^53: beyond it a double no longer holds every whole number.
  constexpr double kExactLimit = 9007199254740992.0;
  // Whole amounts take a single atomic add without a retry loop. The amount must not be negative,
  // since the cast to unsigned would be undefined; Counter::Add sees to that. An amount such as
  // 2.5 goes entirely to fraction, and so does +Inf, which fails the limit test.
  if (v < kExactLimit && v == std::floor(v)) {
    whole.fetch_add(static_cast<uint64_t>(v), std::memory_order_relaxed);
    return;
  }
  fraction.Add(v);
}

double CounterSeries::Value() const {
  // The parts are read one after the other, so an update in between may show in one and not the
  // other. A whole part of 3 and a fraction of 0.5 read as 3.5.
  return static_cast<double>(whole.load(std::memory_order_relaxed)) + fraction.Load();
}

HistogramSeries::HistogramSeries(std::vector<std::string> v, const std::vector<double>& b)
    : Series(std::move(v)), bounds(b), counts(new std::atomic<uint64_t>[b.size() + 1]) {
  // The loop runs through b.size() itself because one slot beyond the bounds is the +Inf bucket.
  for (size_t i = 0; i <= b.size(); ++i) counts[i].store(0, std::memory_order_relaxed);
}

void HistogramSeries::Observe(double v) {
  // The first bound not below v; NaN compares with nothing and lands in
  // the +Inf bucket.
  auto it = std::partition_point(bounds.begin(), bounds.end(), [v](double b) { return !(b >= v); });
  // Each observation touches one slot; Collect does the accumulating. With bounds 1 and 5, the
  // value 1 goes to slot 0 because bounds are inclusive, 3 to slot 1, and 9 to slot 2, the +Inf
  // slot.
  counts[static_cast<size_t>(it - bounds.begin())].fetch_add(1, std::memory_order_relaxed);
  sum.Add(v);
}

SummarySeries::SummarySeries(std::vector<std::string> v, const std::map<double, double>& objectives,
                             WindowedQuantiles::Options options)
    : Series(std::move(v)), window(objectives, options, WindowedQuantiles::Clock::now()) {}

void SummarySeries::Observe(double v) {
  auto now = WindowedQuantiles::Clock::now();
  // Keeps window, count and sum in step; Collect takes the same mutex to read them together.
  std::lock_guard lock(mu);
  window.Observe(v, now);
  ++count;
  sum += v;
}

// ---- family ----

namespace {

// The lookup key of a combination: each value preceded by its length, so
// that different combinations never share a key.
template <class V>
const std::string& seriesKey(std::span<const V> values) {
  // Reusing one buffer per thread avoids an allocation per lookup. The reference holds only until
  // the next call on the same thread, so a key that is kept must be copied.
  thread_local std::string key;
  key.clear();
  for (const auto& v : values) {
    // Without the length, {"ab","c"} and {"a","bc"} would both become "abc". Strings and string
    // views of equal content give the same key, so both Resolve overloads meet in the same series.
    uint32_t n = static_cast<uint32_t>(v.size());
    key.append(reinterpret_cast<const char*>(&n), sizeof n);
    key.append(v.data(), v.size());
  }
  return key;
}

}  // namespace

Family::Family(Spec spec, std::shared_ptr<Limiter> limiter, std::shared_ptr<Family> outcome)
    : spec_(std::move(spec)), limiter_(std::move(limiter)), outcome_(std::move(outcome)) {
  const auto& labels = spec_.def.Labels;
  name_order_.resize(labels.size());
  // Becomes the positions of the labels in name order: labels {"b","a"} give {1,0}. Values stay in
  // declaration order everywhere; sorting and output go through this table.
  for (size_t i = 0; i < labels.size(); ++i) name_order_[i] = i;
  std::sort(name_order_.begin(), name_order_.end(),
            [&](size_t a, size_t b) { return labels[a] < labels[b]; });
  overflow_.assign(labels.size(), std::string(kOverflowValue));
  // A family without labels gets its one series at once, so it is reported before its first
  // update. Its empty key is what seriesKey yields for no values.
  if (labels.empty()) {
    auto s = newSeries({});
    single_ = s.get();
    series_.emplace(std::string(), std::move(s));
  }
}

// The kind alone decides the concrete type. The static casts in Collect and in the handles depend
// on this mapping.
std::unique_ptr<Series> Family::newSeries(std::vector<std::string> values) const {
  switch (spec_.kind) {
    case Kind::kCounter:
      return std::make_unique<CounterSeries>(std::move(values));
    case Kind::kGauge:
      return std::make_unique<GaugeSeries>(std::move(values));
    case Kind::kHistogram:
      return std::make_unique<HistogramSeries>(std::move(values), spec_.bounds);
    case Kind::kSummary:
      return std::make_unique<SummarySeries>(std::move(values), spec_.objectives, spec_.window);
  }
  return nullptr;
}

template <class V>
Series* Family::resolve(std::span<const V> values) {
  const std::string& key = seriesKey(values);
  {
    // Existing series are the usual case and need only the shared lock, so lookups do not block
    // each other.
    std::shared_lock lock(mu_);
    auto it = series_.find(key);
    if (it != series_.end()) return it->second.get();
  }
  std::unique_lock lock(mu_);
  // Looks again because another thread may have added the same series between the two locks.
  // Without this, emplace would keep the other series and raw would point to a destroyed one.
  auto it = series_.find(key);
  if (it != series_.end()) return it->second.get();
  auto s = newSeries(std::vector<std::string>(values.begin(), values.end()));
  // Taken before the move. The map owns the series through a pointer, so later insertions do not
  // change its address.
  Series* raw = s.get();
  series_.emplace(key, std::move(s));
  return raw;
}

Series* Family::Resolve(std::span<const std::string> values) { return resolve(values); }
Series* Family::Resolve(std::span<const std::string_view> values) { return resolve(values); }

void Family::CountAccepted() {
  if (!outcome_) return;
  // Acquire pairs with the release store below, so a thread that sees the pointer also sees the
  // finished series. Threads that race here resolve the same values and store the same pointer.
  CounterSeries* s = accepted_.load(std::memory_order_acquire);
  if (s == nullptr) {
    // The order must follow the label order of the outcome family: metric name first, then the
    // outcome. The lookup goes straight to Resolve, so no limiter is asked about it.
    std::string_view values[] = {name(), String(Outcome::kAccepted)};
    s = static_cast<CounterSeries*>(outcome_->Resolve(std::span<const std::string_view>(values)));
    accepted_.store(s, std::memory_order_release);
  }
  s->Add(1);
}

size_t Family::SeriesCount() const {
  std::shared_lock lock(mu_);
  // The overflow series is included once something has been aggregated into it.
  return series_.size();
}

void Family::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily fam;
  fam.name = spec_.def.Name;
  fam.help = spec_.def.Help;
  switch (spec_.kind) {
    case Kind::kCounter:
      fam.type = MetricType::kCounter;
      break;
    case Kind::kGauge:
      fam.type = MetricType::kGauge;
      break;
    case Kind::kHistogram:
      fam.type = MetricType::kHistogram;
      break;
    case Kind::kSummary:
      fam.type = MetricType::kSummary;
      break;
  }
  const auto& names = spec_.def.Labels;
  {
    // Held while the series are copied. New series have to wait, but updates through already
    // resolved pointers carry on, as they do not take this lock.
    std::shared_lock lock(mu_);
    // Sorted here on the series themselves, which is far cheaper than
    // moving whole samples about afterwards.
    std::vector<const Series*> order;
    order.reserve(series_.size());
    for (const auto& entry : series_) order.push_back(entry.second.get());
    std::sort(order.begin(), order.end(), [this](const Series* a, const Series* b) {
      // Compares in the same label-name order in which the labels are written, so the sortedness
      // check in CollectorSet::Gather finds nothing to do.
      for (size_t idx : name_order_) {
        int c = a->values[idx].compare(b->values[idx]);
        if (c != 0) return c < 0;
      }
      return false;
    });
    fam.samples.reserve(order.size());
    for (const Series* s : order) {
      Sample& sm = fam.samples.emplace_back();
      sm.labels.reserve(names.size());
      for (size_t idx : name_order_) sm.labels.emplace_back(names[idx], s->values[idx]);
      switch (spec_.kind) {
        case Kind::kCounter:
          sm.value = static_cast<const CounterSeries&>(*s).Value();
          break;
        case Kind::kGauge:
          sm.value = static_cast<const GaugeSeries&>(*s).value.Load();
          break;
        case Kind::kHistogram: {
          const auto& h = static_cast<const HistogramSeries&>(*s);
          // Turns separate slots into running totals: slots 2, 3 and 1 for bounds 1 and 5 give
          // buckets 2 and 5 and a count of 6. Taking the count from these same loads keeps it
          // consistent with the buckets while observations go on.
          uint64_t cumulative = 0;
          sm.buckets.reserve(h.bounds.size());
          for (size_t i = 0; i < h.bounds.size(); ++i) {
            cumulative += h.counts[i].load(std::memory_order_relaxed);
            sm.buckets.push_back(Bucket{h.bounds[i], cumulative});
          }
          cumulative += h.counts[h.bounds.size()].load(std::memory_order_relaxed);
          sm.count = cumulative;
          sm.sum = h.sum.Load();
          break;
        }
        case Kind::kSummary: {
          // The lock and the window need a mutable series. newSeries creates them non-const, so
          // casting const away is well defined.
          auto& sum = const_cast<SummarySeries&>(static_cast<const SummarySeries&>(*s));
          std::lock_guard slock(sum.mu);
          for (const auto& [q, v] : sum.window.Quantiles(WindowedQuantiles::Clock::now()))
            sm.quantiles.push_back(QuantileValue{q, v});
          sm.count = sum.count;
          sm.sum = sum.sum;
          break;
        }
      }
    }
  }
  out.push_back(std::move(fam));
}

// ---- binding ----

Series* Binding::Target() const {
  // Finds the series to write to; null tells the handle to discard the update. A cached hit does
  // not reach Decide, so the accepted update is counted here.
  if (Series* s = cached.load(std::memory_order_acquire)) {
    if (bound && family->labelled()) family->CountAccepted();
    return s;
  }
  // A metric without labels has just one series, so there is nothing to limit.
  if (!family->labelled()) return family->Single();
  if (!bound) return nullptr;  // the constructor's handle of a labelled metric
  Limiter* limiter = family->limiter();
  if (limiter == nullptr) {
    Series* s = family->Resolve(std::span<const std::string>(values));
    cached.store(s, std::memory_order_release);
    return s;
  }
  switch (limiter->Decide(family->name(), values)) {
    case Outcome::kAccepted: {
      Series* s = family->Resolve(std::span<const std::string>(values));
      // Only an accepted combination is cached. An aggregated or dropped one goes back to Decide
      // at its next update, so its outcome can still change.
      cached.store(s, std::memory_order_release);
      return s;
    }
    case Outcome::kAggregated:
      // All aggregated combinations of the family share this one series.
      return family->Resolve(std::span<const std::string>(family->overflowValues()));
    case Outcome::kDropped:
      break;
  }
  return nullptr;
}

// ---- collector set ----

Status CollectorSet::Register(std::shared_ptr<const Collector> collector) {
  // Asked for before locking, so collector code does not run under the registry's lock.
  std::vector<std::string> names = collector->Names();
  std::unique_lock lock(mu_);
  // All names are checked before any is stored, so a refused collector leaves the set unchanged.
  for (size_t i = 0; i < names.size(); ++i) {
    if (!IsValidMetricName(names[i]))
      return Unexpected(Errorf("invalid metric name {}", Quote(names[i])));
    // The second half looks among the collector's own earlier names: {"a","b","a"} fails at its
    // third entry.
    if (names_.contains(names[i]) ||
        std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i), names[i]) !=
            names.begin() + static_cast<std::ptrdiff_t>(i))
      return Unexpected(Errorf("a collector already provides {}", Quote(names[i])));
  }
  names_.insert(names.begin(), names.end());
  collectors_.push_back(std::move(collector));
  return Ok();
}

std::vector<MetricFamily> CollectorSet::Gather() const {
  std::vector<std::shared_ptr<const Collector>> collectors;
  {
    std::shared_lock lock(mu_);
    // Copying the pointers lets collectors run without the lock, so slow ones do not hold up
    // registration. The shared ownership keeps them alive meanwhile.
    collectors = collectors_;
  }
  std::vector<MetricFamily> out;
  for (const auto& c : collectors) c->Collect(out);
  std::sort(out.begin(), out.end(),
            [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  // Families sort their own series; other collectors may not.
  const auto byLabels = [](const Sample& a, const Sample& b) {
    size_t n = std::min(a.labels.size(), b.labels.size());
    for (size_t i = 0; i < n; ++i) {
      if (a.labels[i].first != b.labels[i].first) return a.labels[i].first < b.labels[i].first;
      if (a.labels[i].second != b.labels[i].second) return a.labels[i].second < b.labels[i].second;
    }
    // When all shared pairs are equal the shorter list comes first, so {a=1} precedes {a=1,b=2}.
    return a.labels.size() < b.labels.size();
  };
  for (auto& fam : out) {
    // The check is a single pass, cheaper than sorting samples that are already in order.
    if (!std::is_sorted(fam.samples.begin(), fam.samples.end(), byLabels))
      std::sort(fam.samples.begin(), fam.samples.end(), byLabels);
  }
  return out;
}

// ---- validation ----

Status ValidateSpec(const Family::Spec& spec) {
  // Stops at the first problem and returns it; nothing is altered.
  const MetricDef& def = spec.def;
  if (!IsValidMetricName(def.Name))
    return Unexpected(Errorf("invalid metric name {}", Quote(def.Name)));
  for (size_t i = 0; i < def.Labels.size(); ++i) {
    const std::string& l = def.Labels[i];
    // Prometheus reserves names starting with two underscores for internal use.
    if (!IsValidLabelName(l) || l.starts_with("__"))
      return Unexpected(Errorf("invalid label name {}", Quote(l)));
    for (size_t j = 0; j < i; ++j)
      if (def.Labels[j] == l) return Unexpected(Errorf("duplicate label name {}", Quote(l)));
    // The text format adds this label itself, so a user's own would appear twice on a bucket line.
    // The same goes for "quantile" below.
    if (spec.kind == Kind::kHistogram && l == "le")
      return Unexpected(Errorf("label name {} is reserved for histogram buckets", Quote(l)));
    if (spec.kind == Kind::kSummary && l == "quantile")
      return Unexpected(Errorf("label name {} is reserved for summary quantiles", Quote(l)));
  }
  if (spec.kind == Kind::kHistogram) {
    for (size_t i = 0; i < spec.bounds.size(); ++i) {
      // Needs its own test because a lone NaN bound has no neighbour to be compared with. The
      // order enforced next is what the binary search in Observe relies on.
      if (std::isnan(spec.bounds[i]))
        return Unexpected(Error("histogram bucket bounds must be numbers"));
      if (i > 0 && !(spec.bounds[i - 1] < spec.bounds[i]))
        return Unexpected(Error("histogram buckets must be in strictly increasing order"));
    }
  }
  if (spec.kind == Kind::kSummary) {
    for (const auto& [q, e] : spec.objectives) {
      // Written as a negated range so that NaN is refused too.
      if (!(q >= 0 && q <= 1))
        return Unexpected(
            Errorf("summary objective {} is not a quantile between 0 and 1", FormatNumber(q)));
      if (!(e >= 0 && e <= 1))
        return Unexpected(Errorf("summary objective {} has error {}, not between 0 and 1",
                                 FormatNumber(q), FormatNumber(e)));
    }
  }
  return Ok();
}

}  // namespace detail

// ---- handles ----

namespace {

// Cleaning happens before the value becomes part of a key, so values that differ only in their
// invalid bytes share a series: the single bytes FE and FF both become U+FFFD.
std::string cleanValue(std::string_view v) {
  return IsValidUTF8(v) ? std::string(v) : SanitizeUTF8(v);
}

}  // namespace

std::shared_ptr<const detail::Binding> Handle::bindMap(const LabelMap& labels) const {
  // An empty handle stays empty and its updates do nothing. A metric without labels ignores
  // whatever labels are given.
  if (!binding_ || !binding_->family->labelled()) return binding_;
  const auto& names = binding_->family->def().Labels;
  std::vector<std::string> values;
  values.reserve(names.size());
  // Walks the declared labels, so the values come out in the order Resolve expects. A label that
  // was not given becomes an empty value, and names the metric does not declare are ignored.
  for (const auto& n : names) {
    auto it = labels.find(n);
    values.push_back(it == labels.end() ? std::string() : cleanValue(it->second));
  }
  // The new binding starts with its own empty cache; keeping the resulting handle saves the lookup
  // on later updates.
  return std::make_shared<const detail::Binding>(binding_->family, std::move(values), true);
}

std::shared_ptr<const detail::Binding> Handle::bindList(LabelList labels) const {
  if (!binding_ || !binding_->family->labelled()) return binding_;
  const auto& names = binding_->family->def().Labels;
  std::vector<std::string> values;
  values.reserve(names.size());
  for (const auto& n : names) {
    std::string_view v;
    for (const auto& [k, val] : labels) {
      if (k == n) {
        v = val;
        // When a name is listed twice, the first entry wins.
        break;
      }
    }
    values.push_back(cleanValue(v));
  }
  return std::make_shared<const detail::Binding>(binding_->family, std::move(values), true);
}

void Counter::Add(double amount) const {
  // Negative amounts are ignored, and so is NaN, which would spoil the
  // series for good.
  if (!binding_ || !(amount >= 0)) return;
  // Target gives null when the limiter drops the update or a labelled metric was not given its
  // labels.
  if (auto* s = binding_->Target()) static_cast<detail::CounterSeries*>(s)->Add(amount);
}
void Counter::Inc() const { Add(1); }

void Gauge::Add(double amount) const {
  if (!binding_) return;
  // Unlike a counter, a gauge takes any amount, negative ones included, which is how Sub and Dec
  // work.
  if (auto* s = binding_->Target()) static_cast<detail::GaugeSeries*>(s)->value.Add(amount);
}
void Gauge::Sub(double amount) const { Add(-amount); }
void Gauge::Inc() const { Add(1); }
void Gauge::Dec() const { Add(-1); }
void Gauge::Set(double value) const {
  if (!binding_) return;
  // Replaces the value outright, so of several concurrent calls the last store stands.
  if (auto* s = binding_->Target()) static_cast<detail::GaugeSeries*>(s)->value.Store(value);
}

void Histogram::Observe(double value) const {
  if (!binding_) return;
  // The value is not filtered: a NaN is counted in the +Inf bucket and turns the sum into NaN.
  if (auto* s = binding_->Target()) static_cast<detail::HistogramSeries*>(s)->Observe(value);
}

void Summary::Observe(double value) const {
  if (!binding_) return;
  // Takes the series' mutex inside, so observers of one summary wait for each other, which
  // histogram observers do not.
  if (auto* s = binding_->Target()) static_cast<detail::SummarySeries*>(s)->Observe(value);
}

}  // namespace qmhub::metrics
