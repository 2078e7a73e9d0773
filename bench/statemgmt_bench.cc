// The compile stages of a state file, each timed alone: parse, render,
// validate and resolve of files with 1,000, 10,000 and 100,000
// declarations. Every declaration carries a templated name and value and
// requires the one before it, so the resolver sees one long chain.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "statemgmt/parser.h"
#include "statemgmt/registry.h"
#include "statemgmt/renderer.h"
#include "statemgmt/resolver.h"
#include "statemgmt/standin_module.h"
#include "statemgmt/validator.h"

namespace {

using namespace qmhub;
using namespace qmhub::statemgmt;

// Generates a state file of n chained declarations and times each compile stage on it. The text
// passes through parsing and then rendering, and each benchmark prepares its input with the stages
// before its own, ahead of the timed loop, so only its own stage is measured. Preparation that
// fails aborts the process, while a failure inside a loop is reported on that benchmark.
std::string stateFile(int n) {
  std::string out = "metadata: {name: bench, version: \"1\"}\nvariables: {prefix: web, port: 8080}\ncmd:\n";
  for (int i = 0; i < n; ++i) {
    out += "  \"{{ .Vars.prefix }}-" + std::to_string(i) + "\":\n    state: present\n";
    out += "    value: \"{{ .Vars.port }}-{{ upper .Vars.prefix }}\"\n";
    // The requirement uses the rendered name, since prefix is web: declaration 2 requires web-1,
    // which is what declaration 1 is called after rendering. Declaration 0 requires nothing and
    // starts the chain.
    if (i > 0) out += "    require: [{cmd: web-" + std::to_string(i - 1) + "}]\n";
  }
  return out;
}

StateFile parsed(int n) {
  auto f = Parse(stateFile(n));
  if (!f) std::abort();
  return std::move(*f);
}

StateFile rendered(int n) {
  auto f = NewRenderer().RenderStateFile(parsed(n), {});
  if (!f) std::abort();
  return std::move(*f);
}

void BM_Parse(benchmark::State& state) {
  const std::string text = stateFile(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto f = Parse(text);
    if (!f) state.SkipWithError(f.error().what());
    benchmark::DoNotOptimize(f);
  }
  // One item is one declaration, so the reported rate can be compared across the three file sizes.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Render(benchmark::State& state) {
  const StateFile in = parsed(static_cast<int>(state.range(0)));
  const Renderer r = NewRenderer();
  for (auto _ : state) {
    auto f = r.RenderStateFile(in, {});
    if (!f) state.SkipWithError(f.error().what());
    benchmark::DoNotOptimize(f);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Validate(benchmark::State& state) {
  const StateFile in = rendered(static_cast<int>(state.range(0)));
  Registry registry;
  // Every generated declaration sits under cmd, so that is the one module name registered here.
  // The registry is declared before the validator that points to it and therefore outlives it.
  if (!registry.Register("cmd", testing::StandinFactory("cmd"))) std::abort();
  const Validator v(&registry);
  for (auto _ : state) {
    auto st = v.Validate(in);
    if (!st) state.SkipWithError(st.error().what());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Resolve(benchmark::State& state) {
  const StateFile in = rendered(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto order = Resolver().Resolve(in);
    if (!order) state.SkipWithError(order.error().what());
    benchmark::DoNotOptimize(order);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

#define STAGE(fn) BENCHMARK(fn)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)
STAGE(BM_Parse);
STAGE(BM_Render);
STAGE(BM_Validate);
STAGE(BM_Resolve);

}  // namespace
