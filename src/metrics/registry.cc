/*
 * Turns metric declarations into families of series and hands out handles on them. A declaration
 * takes its name and sets its cap in the limiter, then is validated, stored as a family and added
 * to the set the gatherer reads. Families declared this way share one limiter and one outcome
 * counter, and the limiter's decisions come back into that counter through a reporter. NewRegistry
 * therefore builds the outcome family first, then the limiter, and both before any declaration.
 */
#include "metrics/registry.h"

#include <shared_mutex>

#include "kit/text.h"
#include "metrics/collectors.h"
#include "metrics/family.h"

namespace qmhub::metrics {

const std::vector<double>& DefaultBuckets() {
  static const std::vector<double> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                               0.5,   1,    2.5,   5,    10};
  return kBuckets;
}

const std::map<double, double>& DefaultObjectives() {
  static const std::map<double, double> kObjectives = {{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}};
  return kObjectives;
}

namespace detail {

namespace {

// Counts every limiter decision in the outcome counter. The outcome
// counter's family has no limiter, so these writes are never tracked.
class OutcomeReporter final : public Reporter {
 public:
  explicit OutcomeReporter(std::shared_ptr<Family> outcome) : outcome_(std::move(outcome)) {}
  void Report(std::string_view metric, Outcome outcome) override {
    // Resolve expects values in declared label order, so this must match the Labels given to the
    // outcome counter in NewRegistry.
    std::string_view values[] = {metric, String(outcome)};
    // The cast relies on NewRegistry declaring the outcome family as kCounter.
    auto* s =
        static_cast<CounterSeries*>(outcome_->Resolve(std::span<const std::string_view>(values)));
    s->Add(1);
  }

 private:
  std::shared_ptr<Family> outcome_;
};

}  // namespace

// State shared by all copies of one Registry. The mutex covers only defs; the collector set has
// its own lock.
struct RegistryCore {
  std::shared_ptr<CollectorSet> set = std::make_shared<CollectorSet>();
  std::shared_ptr<Family> outcome;
  std::shared_ptr<Limiter> limiter;
  int default_cap = kDefaultCap;

  mutable std::shared_mutex mu;
  std::map<std::string, MetricDef> defs;  // guarded by mu

  Status reserveName(const MetricDef& def) {
    if (def.Name.empty()) return Unexpected(Error("metrics: MetricDef.Name is required"));
    if (def.Help.empty())
      return Unexpected(Errorf("metrics: MetricDef.Help is required (metric={})", def.Name));
    // The duplicate check and the insertion share one exclusive lock, so two threads declaring the
    // same name cannot both succeed.
    std::unique_lock lock(mu);
    if (defs.contains(def.Name))
      return Unexpected(Errorf("metrics: metric {} already registered", Quote(def.Name)));
    // Runs after the duplicate check, so a refused redeclaration leaves the existing metric's cap
    // alone. With default_cap 10000, a MaxCardinality of 50 gives 50, while 0 or -1 gives 10000.
    limiter->Configure(def.Name, def.MaxCardinality > 0 ? def.MaxCardinality : default_cap);
    defs.emplace(def.Name, def);
    return Ok();
  }

  Result<std::shared_ptr<Family>> declare(Kind kind, const MetricDef& def) {
    if (auto st = reserveName(def); !st) return Unexpected(st.error());
    Family::Spec spec;
    spec.kind = kind;
    spec.def = def;
    if (kind == Kind::kHistogram) {
      // Buckets {1, 5, +Inf} become {1, 5}, since a series already keeps one extra count for +Inf.
      // The defaults are chosen before that trim, so {+Inf} alone ends up empty rather than as the
      // default buckets.
      spec.bounds = def.Buckets.empty() ? DefaultBuckets() : def.Buckets;
      // An explicit +Inf bound is the bucket every histogram has anyway.
      if (!spec.bounds.empty() && spec.bounds.back() == std::numeric_limits<double>::infinity())
        spec.bounds.pop_back();
    }
    if (kind == Kind::kSummary)
      spec.objectives = def.Objectives.empty() ? DefaultObjectives() : def.Objectives;
    if (auto st = ValidateSpec(spec); !st)
      return Unexpected(Errorf("metrics: register {}: {}", def.Name, st.error()));
    auto family = std::make_shared<Family>(std::move(spec), limiter, outcome);
    if (auto st = set->Register(family); !st)
      return Unexpected(Errorf("metrics: register {}: {}", def.Name, st.error()));
    return family;
  }
};

}  // namespace detail

Registry NewRegistry(RegistrySettings settings) {
  auto core = std::make_shared<detail::RegistryCore>();
  core->default_cap = settings.default_cap > 0 ? settings.default_cap : kDefaultCap;

  MetricDef outcome_def{.Name = std::string(kCardinalityMetric),
                        .Help = std::string(kCardinalityHelp),
                        .Labels = {"metric", "outcome"}};
  detail::Family::Spec spec;
  spec.kind = detail::Kind::kCounter;
  spec.def = outcome_def;
  // The limiter will own the reporter, which owns this family; a null limiter here keeps that
  // chain from becoming a reference cycle.
  core->outcome = std::make_shared<detail::Family>(std::move(spec), nullptr, nullptr);

  LimiterSettings ls;
  ls.mode = settings.mode;
  ls.default_cap = core->default_cap;
  ls.logger = std::move(settings.logger);
  ls.reporter = std::make_shared<detail::OutcomeReporter>(core->outcome);
  core->limiter = std::make_shared<metrics::Limiter>(std::move(ls));

  // A fresh set refuses nothing.
  (void)core->set->Register(core->outcome);
  // Entered directly because it bypasses declare; a later declaration of this name is then
  // refused, and Definitions lists it.
  core->defs.emplace(outcome_def.Name, outcome_def);

  if (!settings.skip_collectors) {
    (void)core->set->Register(NewRuntimeCollector());  // a fresh set refuses nothing
    (void)core->set->Register(NewProcessCollector());  // a fresh set refuses nothing
  }
  return Registry(std::move(core));
}

namespace {
template <class H>
Result<H> makeHandle(Result<std::shared_ptr<detail::Family>> family) {
  if (!family) return Unexpected(family.error());
  // No values and bound set to false mark a handle not yet tied to a label combination. Handle
  // constructors are not public, so Binding, their friend, makes the handle.
  auto b = std::make_shared<const detail::Binding>(*family, std::vector<std::string>{}, false);
  return detail::Binding::Make<H>(std::move(b));
}
}  // namespace

Result<Counter> Registry::NewCounter(const MetricDef& def) {
  return makeHandle<Counter>(core_->declare(detail::Kind::kCounter, def));
}
Result<Gauge> Registry::NewGauge(const MetricDef& def) {
  return makeHandle<Gauge>(core_->declare(detail::Kind::kGauge, def));
}
Result<Histogram> Registry::NewHistogram(const MetricDef& def) {
  return makeHandle<Histogram>(core_->declare(detail::Kind::kHistogram, def));
}
Result<Summary> Registry::NewSummary(const MetricDef& def) {
  return makeHandle<Summary>(core_->declare(detail::Kind::kSummary, def));
}

// Shares the live set instead of a snapshot, so metrics declared later can still be gathered.
metrics::Gatherer Registry::Gatherer() const { return metrics::Gatherer(core_->set); }

std::map<std::string, MetricDef> Registry::Definitions() const {
  // The copy is complete before the lock is released, so callers can walk it while other threads
  // declare metrics.
  std::shared_lock lock(core_->mu);
  return core_->defs;
}

metrics::Limiter& Registry::Limiter() const { return *core_->limiter; }

}  // namespace qmhub::metrics
