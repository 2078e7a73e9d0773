// Route lookup over 100 prefixes, with the heap allocations it makes counted
// (the figure "allocs/op" must stay 0).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "secrets/router.h"

namespace {
std::atomic<long> g_allocs{0};
}  // namespace

// Every allocation is counted. (g++ cannot see that the replaced operator
// new below allocates with malloc.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qmhub::secrets {
namespace {

Router hundredRoutes() {
  std::vector<Route> routes;
  for (int i = 0; i < 100; ++i) {
    routes.push_back({"team" + std::to_string(i) + "/svc/", "b" + std::to_string(i % 4)});
  }
  return *NewRouter(std::move(routes));
}

void BM_LookupHundredRoutes(benchmark::State& state) {
  Router r = hundredRoutes();
  // One path per outcome: a hit near the front, one near the end, a miss.
  const std::string paths[] = {"team99/svc/db/password", "team0/svc/api-key", "other/x"};
  long before = g_allocs.load();
  size_t i = 0;
  for (auto _ : state) {
    auto m = r.Lookup(paths[i++ % 3]);
    benchmark::DoNotOptimize(m);
  }
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(g_allocs.load() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LookupHundredRoutes);

}  // namespace
}  // namespace qmhub::secrets
