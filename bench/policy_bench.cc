// Built-in rule evaluations per second: a cached rule (the digest of the code
// and the cache look-up included) at 1 and 16 threads on one evaluator, and
// the cold build of each kind (decode, check and compile, then one run).

#include <benchmark/benchmark.h>

#include <string>

#include "policy/builtin_evaluator.h"

namespace {

using qmhub::policy::EvaluationInput;
using qmhub::policy::Policy;

// Only the id and the code differ between the rules, so differences between rows come from the
// rule itself.
Policy policy(std::string id, std::string code) {
  Policy p;
  p.ID = std::move(id);
  p.Name = p.ID;
  p.Type = qmhub::audit::kPolicyTypeBuiltin;
  p.Category = qmhub::policy::kCategorySecurity;
  p.Severity = qmhub::audit::kSeverityHigh;
  p.EnforcementMode = qmhub::audit::kEnforcementModeEnforce;
  p.Code = std::move(code);
  p.Enabled = true;
  return p;
}

const Policy& allowedUsers() {
  static const Policy p =
      policy("allowed-users", R"({"rule":"allowed-users","allowed":["alice","bob","carol"]})");
  return p;
}
const Policy& timeWindow() {
  static const Policy p = policy(
      "time-window",
      R"({"rule":"time-window","days":["mon","tue","wed","thu","fri"],"start":"09:00","end":"17:00","tz":"America/New_York"})");
  return p;
}
// The input's name, web-us-17, matches only the third pattern, through its us alternative.
const Policy& patternAllow() {
  static const Policy p = policy(
      "pattern-allow",
      R"({"rule":"pattern-allow","field":"name","patterns":["db-*","cache-?","web-{eu,us}-*"]})");
  return p;
}

// Built once and then only read, so all threads can share it. The user carol is the last name in
// the allowed-users list.
const EvaluationInput& input() {
  static const EvaluationInput in = [] {
    EvaluationInput e;
    e.User = "carol";
    e.Action = "deploy";
    e.Resource = qmhub::Dynamic::Map{{"name", "web-us-17"},
                                     {"labels", qmhub::Dynamic::Map{{"team", "web"}}}};
    // Read as UTC, this is Tuesday 11:30 in New York, where daylight time had begun two days
    // earlier: inside the time-window rule's days and hours.
    e.Timestamp = qmhub::Time::Date(2024, 3, 12, 15, 30);
    return e;
  }();
  return in;
}

// One evaluator shared by every thread of every cached benchmark.
qmhub::policy::BuiltinEvaluator& shared() {
  static auto ev = qmhub::policy::NewBuiltinEvaluator();
  return *ev;
}

void cached(benchmark::State& state, const Policy& p) {
  const qmhub::Context ctx;
  // Builds the rule before timing starts. Every thread does this, and the library holds the
  // threads at the loop's start until all arrive, so no measured call meets a cold cache.
  if (!shared().Evaluate(ctx, p, input())) state.SkipWithError("evaluation failed");
  for (auto _ : state) {
    auto r = shared().Evaluate(ctx, p, input());
    benchmark::DoNotOptimize(r);
  }
  // Each thread reports its own iterations and the library adds them up, so the 16-thread figure
  // is the total rate.
  state.SetItemsProcessed(state.iterations());
}

void cold(benchmark::State& state, const Policy& p) {
  const qmhub::Context ctx;
  for (auto _ : state) {
    // A new evaluator has nothing cached, so each iteration builds the rule again. Its
    // construction and destruction are part of the measured time.
    qmhub::policy::BuiltinEvaluator ev;
    auto r = ev.Evaluate(ctx, p, input());
    if (!r) state.SkipWithError("evaluation failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CachedAllowedUsers(benchmark::State& s) { cached(s, allowedUsers()); }
void BM_CachedTimeWindow(benchmark::State& s) { cached(s, timeWindow()); }
void BM_CachedPatternAllow(benchmark::State& s) { cached(s, patternAllow()); }
void BM_ColdAllowedUsers(benchmark::State& s) { cold(s, allowedUsers()); }
void BM_ColdTimeWindow(benchmark::State& s) { cold(s, timeWindow()); }
void BM_ColdPatternAllow(benchmark::State& s) { cold(s, patternAllow()); }

// With wall time the two thread counts compare directly: perfect scaling would give 16 times the
// single-thread rate.
BENCHMARK(BM_CachedAllowedUsers)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_CachedTimeWindow)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_CachedPatternAllow)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_ColdAllowedUsers);
BENCHMARK(BM_ColdTimeWindow);
BENCHMARK(BM_ColdPatternAllow);

}  // namespace
