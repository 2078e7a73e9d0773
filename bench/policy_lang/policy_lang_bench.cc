// Rego and CEL policy evaluations per second: a cached policy (the digest of
// the code and the cache look-up included) at 1 and 16 threads on one
// evaluator, and the cold compilation of each policy followed by one run.

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "policy/cel_evaluator.h"
#include "policy/opa_evaluator.h"

namespace {

using namespace qmhub;
using policy::EvaluationInput;
using policy::Policy;

// The type must suit the evaluator the policy is run on: OPA for the Rego policies, CEL for the
// expressions.
Policy policyOf(std::string id, audit::PolicyType type, std::string code) {
  Policy p;
  p.ID = std::move(id);
  p.Name = p.ID;
  p.Type = std::move(type);
  p.Category = policy::kCategorySecurity;
  p.Severity = audit::kSeverityHigh;
  p.EnforcementMode = audit::kEnforcementModeEnforce;
  p.Code = std::move(code);
  p.Enabled = true;
  return p;
}

// Both conditions hold for small(), so the whole body is evaluated and allow becomes true rather
// than stopping at the first line.
const Policy& regoAllow() {
  static const Policy p = policyOf("rego-allow", audit::kPolicyTypeOPA, R"(package quillmar.policy
default allow := false
allow if {
  input.user == "carol"
  input.action == "deploy"
}
)");
  return p;
}

// One violation per item whose replicas are below two: 50 of the 100.
const Policy& regoViolations() {
  // The item name makes each message distinct, so the set keeps all 50 violations instead of
  // merging equal ones. As the set is not empty, allow falls back to its default, false.
  static const Policy p =
      policyOf("rego-violations", audit::kPolicyTypeOPA, R"(package quillmar.policy
default allow := false
allow if count(violations) == 0
violations contains {"rule": "replicas", "message": sprintf("%s has %d replicas", [item.name, item.replicas]), "severity": "high"} if {
  some item in input.resource.items
  item.replicas < 2
}
)");
  return p;
}

const Policy& celCompare() {
  // The action in small() is deploy, so the left side is true and the right side decides the
  // result.
  static const Policy p =
      policyOf("cel-compare", audit::kPolicyTypeCEL, R"(action == "deploy" && user != "mallory")");
  return p;
}

const Policy& celHas() {
  // The has() test guards the read of env against a resource without labels. In small() the labels
  // exist and env is prod, so both sides run and the result is true.
  static const Policy p = policyOf("cel-has", audit::kPolicyTypeCEL,
                                   R"(has(resource.labels) && resource.labels.env == "prod")");
  return p;
}

// A host with two labels, as most decisions see.
const EvaluationInput& small() {
  static const EvaluationInput in = [] {
    EvaluationInput e;
    e.User = "carol";
    e.Action = "deploy";
    e.Resource = {{"labels", Dynamic::Map{{"env", "prod"}, {"team", "core"}}},
                  {"name", "web-1"}};
    e.Timestamp = Time::Date(2024, 5, 1, 12, 0, 0);
    return e;
  }();
  return in;
}

// The same with a list of 100 items for the violations set.
const EvaluationInput& hundred() {
  static const EvaluationInput in = [] {
    EvaluationInput e;
    e.User = "carol";
    e.Action = "deploy";
    Dynamic::List items;
    for (int i = 0; i < 100; ++i) {
      // Replicas cycle through 0, 1, 2, 3, so two items in every four fall below the policy's
      // limit of two.
      items.emplace_back(
          Dynamic::Map{{"name", "svc-" + std::to_string(i)}, {"replicas", i % 4}});
    }
    e.Resource = {{"labels", Dynamic::Map{{"env", "prod"}, {"team", "core"}}},
                  {"items", Dynamic(std::move(items))}};
    e.Timestamp = Time::Date(2024, 5, 1, 12, 0, 0);
    return e;
  }();
  return in;
}

// Works for either evaluator, as long as its Evaluate() gives a result with a Violations list or
// an error with a message.
template <class Ev>
void cached(benchmark::State& state, Ev& ev, const Policy& p, const EvaluationInput& in) {
  const Context ctx;
  // One thread is enough to fill the cache, because the evaluator is shared and the others wait at
  // the start of the loop until this one gets there or gives up.
  if (state.thread_index() == 0) {
    auto warm = ev.Evaluate(ctx, p, in);
    if (!warm) {
      state.SkipWithError(warm.error().message().c_str());
      return;
    }
  }
  int64_t violations = 0;
  for (auto _ : state) {
    auto r = ev.Evaluate(ctx, p, in);
    // SkipWithError() does not leave a range-based loop by itself, hence the break.
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    violations += static_cast<int64_t>(r->Violations.size());
    benchmark::DoNotOptimize(r);
  }
  // A rate counter is divided by the elapsed time after the threads' values are summed, so it
  // shows the evaluations of all threads together.
  state.counters["evals_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Averaged over the iterations, this should read 50 for regoViolations() at any thread count;
  // another number means that different work was measured.
  state.counters["violations"] = benchmark::Counter(static_cast<double>(violations),
                                                    benchmark::Counter::kAvgIterations);
}

// Both cached Rego rows use this evaluator. Their policies differ in code and so in digest, which
// keeps their cache entries apart.
policy::OPAEvaluator& sharedRego() {
  static auto ev = policy::NewOPAEvaluator();
  return *ev;
}
policy::CELEvaluator& sharedCEL() {
  static auto ev = policy::NewCELEvaluator();
  return *ev;
}

void BM_RegoAllowCached(benchmark::State& s) { cached(s, sharedRego(), regoAllow(), small()); }
void BM_RegoViolations100Cached(benchmark::State& s) { cached(s, sharedRego(), regoViolations(), hundred()); }
void BM_CELCompareCached(benchmark::State& s) { cached(s, sharedCEL(), celCompare(), small()); }
void BM_CELHasMapReadCached(benchmark::State& s) { cached(s, sharedCEL(), celHas(), small()); }

// Wall time makes the rates at 1 and 16 threads comparable.
BENCHMARK(BM_RegoAllowCached)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_RegoViolations100Cached)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_CELCompareCached)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_CELHasMapReadCached)->Threads(1)->Threads(16)->UseRealTime();

// A fresh evaluator per iteration: the compilation and one evaluation.
template <class Make>
void cold(benchmark::State& state, Make make, const Policy& p, const EvaluationInput& in) {
  // The policy and the input are built by the caller and reused, so only the evaluator's life
  // falls inside the loop: making it, compiling, running once and destroying it.
  const Context ctx;
  for (auto _ : state) {
    // Calling the factory outside the loop would turn every iteration after the first into a
    // cached evaluation.
    auto ev = make();
    auto r = ev->Evaluate(ctx, p, in);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.counters["compiles_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_RegoAllowCold(benchmark::State& s) {
  cold(s, [] { return policy::NewOPAEvaluator(); }, regoAllow(), small());
}
void BM_RegoViolations100Cold(benchmark::State& s) {
  cold(s, [] { return policy::NewOPAEvaluator(); }, regoViolations(), hundred());
}
void BM_CELCompareCold(benchmark::State& s) {
  cold(s, [] { return policy::NewCELEvaluator(); }, celCompare(), small());
}
void BM_CELHasMapReadCold(benchmark::State& s) {
  cold(s, [] { return policy::NewCELEvaluator(); }, celHas(), small());
}

// Single-threaded and without UseRealTime(), so compiles_per_second is taken over CPU time, unlike
// the rates of the cached rows.
BENCHMARK(BM_RegoAllowCold);
BENCHMARK(BM_RegoViolations100Cold);
BENCHMARK(BM_CELCompareCold);
BENCHMARK(BM_CELHasMapReadCold);

}  // namespace
