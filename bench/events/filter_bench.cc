// One event filter deciding for one event, as a subscription does for
// every candidate event: the typical filter of a stream over an event with
// ten tags and a small data object, with the severity tested by name
// (at_least) and by equality, and a filter that reads only the type. Each
// figure comes with the heap allocations one match makes.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "events/event.h"
#include "events/filter.h"
#include "logging/logger.h"

namespace {

std::atomic<uint64_t> allocations{0};

}  // namespace

// Every allocation of the program is counted. (g++ cannot see that the
// replaced operator new below allocates with malloc.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace events = qmhub::events;

events::Event typicalEvent() {
  events::Event e;
  e.ID = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  e.Type = events::EventType("state.applied");
  e.Source = "agent-7";
  e.Time = qmhub::Time::Date(2024, 6, 1, 12);
  e.Severity = events::kSeverityWarn;
  e.CorrelationID = "req-42";
  events::Tags tags;
  for (int i = 0; i < 9; ++i) tags["tag" + std::to_string(i)] = "value" + std::to_string(i);
  tags["env"] = "prod";
  e.Tags = std::move(tags);
  e.Data = qmhub::Dynamic::Map{{"count", 42.0}, {"name", "disk"}, {"ok", true}};
  return e;
}

void match(benchmark::State& state, const char* expr) {
  auto f = events::CompileFilter(expr, qmhub::logging::Logger::Discard());
  if (!f) {
    state.SkipWithError(f.error().message().c_str());
    return;
  }
  const events::Event e = typicalEvent();
  if (!(*f)->Match(e)) {
    state.SkipWithError("the filter must match");
    return;
  }
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    bool m = (*f)->Match(e);
    benchmark::DoNotOptimize(m);
  }
  state.counters["allocs_per_match"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
}

void BM_FilterMatchTypical(benchmark::State& s) {
  match(s,
        "type.startsWith('state.') && severity.at_least('info') && tags['env'] == 'prod' && "
        "data.count > 10");
}
void BM_FilterMatchTypicalSeverityByName(benchmark::State& s) {
  match(s,
        "type.startsWith('state.') && severity == 'warn' && tags['env'] == 'prod' && "
        "data.count > 10");
}
void BM_FilterMatchTypeOnly(benchmark::State& s) { match(s, "type == 'state.applied'"); }

BENCHMARK(BM_FilterMatchTypical);
BENCHMARK(BM_FilterMatchTypicalSeverityByName);
BENCHMARK(BM_FilterMatchTypeOnly);

}  // namespace
