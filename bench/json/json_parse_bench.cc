// Reading outside JSON: an object with very many members (a request body may
// carry a million within the body limit) read by the server's tree reader,
// against nlohmann's plain tree (a sorted map, no order kept) on the same
// bytes. Run with --benchmark_filter=/1000000 for the million-member figures.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "kit/dynamic.h"
#include "kit/json_value.h"

namespace {

// {"member-0":0,"member-1":1,...}: about 18 bytes a member, as a client
// that names its members by number would send them.
std::string manyMembers(int64_t n) {
  std::string text = "{";
  for (int64_t i = 0; i < n; ++i) {
    if (i != 0) text += ',';
    text += "\"member-" + std::to_string(i) + "\":" + std::to_string(i);
  }
  text += '}';
  return text;
}

template <class Parse>
void run(benchmark::State& state, Parse parse) {
  const std::string text = manyMembers(state.range(0));
  for (auto _ : state) {
    auto tree = parse(text);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  state.SetComplexityN(state.range(0));
}

// The reader of REST bodies, agents' payloads and webhook bodies.
void BM_ParseJSON(benchmark::State& state) {
  run(state, [](const std::string& t) { return qmhub::ParseJSON(t).value(); });
}

// The reader of the server's own records (no syntax pass, no repairs).
void BM_ParseStrictJSON(benchmark::State& state) {
  run(state, [](const std::string& t) { return qmhub::ParseStrictJSON(t).value(); });
}

// Into the loosely typed value form (event data, template data).
void BM_ParseDynamicJSON(benchmark::State& state) {
  run(state, [](const std::string& t) { return qmhub::ParseDynamicJSON(t).value(); });
}

// The yardstick: nlohmann's plain tree.
void BM_NlohmannJson(benchmark::State& state) {
  run(state, [](const std::string& t) { return nlohmann::json::parse(t); });
}

// nlohmann's ordered tree read member by member, as the server read before:
// each member searches those before it. Small sizes only.
void BM_NlohmannOrderedJson(benchmark::State& state) {
  run(state, [](const std::string& t) { return nlohmann::ordered_json::parse(t); });
}

constexpr int64_t kFew = 1 << 16;  // ×4 steps up to about a million (1 << 20 below)

}  // namespace

BENCHMARK(BM_ParseJSON)->RangeMultiplier(4)->Range(kFew, 1 << 20)->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_ParseStrictJSON)->RangeMultiplier(4)->Range(kFew, 1 << 20)->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_ParseDynamicJSON)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannJson)->RangeMultiplier(4)->Range(kFew, 1 << 20)->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)->Complexity(benchmark::oNLogN);
BENCHMARK(BM_NlohmannOrderedJson)->RangeMultiplier(2)->Range(1 << 12, 1 << 15)
    ->Unit(benchmark::kMillisecond)->Complexity(benchmark::oNSquared);
