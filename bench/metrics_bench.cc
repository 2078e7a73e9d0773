// Costs of the metric hot paths: one labelled counter increment (derived per
// call, and through a kept handle) at 1 and 8 threads, and rendering the
// exposition of 10 metrics with 10,000 series each.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "metrics/registry.h"

namespace {

using qmhub::metrics::Counter;
using qmhub::metrics::NewRegistry;
using qmhub::metrics::Registry;

struct Shared {
  Registry reg = NewRegistry({.logger = qmhub::logging::Logger::Discard()});
  Counter requests = *reg.NewCounter(
      {.Name = "bench_requests_total", .Help = "Requests.", .Labels = {"method", "code"}});
  Counter plain = *reg.NewCounter({.Name = "bench_plain_total", .Help = "Plain."});
};

Shared& shared() {
  static Shared s;
  return s;
}

const char* const kMethods[] = {"GET", "POST", "PUT", "DELETE"};
const char* const kCodes[] = {"200", "404", "500", "503"};

// The usual call site: derive the series handle and increment it.
void BM_CounterWithInc(benchmark::State& state) {
  Counter c = shared().requests;
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    c.With({{"method", kMethods[i & 3]}, {"code", kCodes[(i >> 2) & 3]}}).Inc();
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterWithInc)->Threads(1)->Threads(8)->UseRealTime();

// A component that keeps its derived handles.
void BM_CounterHeldInc(benchmark::State& state) {
  Counter c = shared().requests.With({{"method", "GET"}, {"code", "200"}});
  for (auto _ : state) c.Inc();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterHeldInc)->Threads(1)->Threads(8)->UseRealTime();

void BM_CounterUnlabelledInc(benchmark::State& state) {
  Counter c = shared().plain;
  for (auto _ : state) c.Inc();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterUnlabelledInc)->Threads(1)->Threads(8)->UseRealTime();

// Gather and render 10 metrics x 10,000 series.
void BM_Expose10x10k(benchmark::State& state) {
  Registry reg =
      NewRegistry({.logger = qmhub::logging::Logger::Discard(), .skip_collectors = true});
  for (int m = 0; m < 10; ++m) {
    Counter c = *reg.NewCounter({.Name = "bench_series_" + std::to_string(m) + "_total",
                                 .Help = "Series.",
                                 .Labels = {"agent", "kind"}});
    for (int s = 0; s < 10000; ++s)
      c.With({{"agent", "agent-" + std::to_string(s)}, {"kind", s % 2 ? "shell" : "state"}}).Add(s);
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = reg.Gatherer().Expose();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["series"] = 100000;
}
BENCHMARK(BM_Expose10x10k)->Unit(benchmark::kMillisecond);

}  // namespace
