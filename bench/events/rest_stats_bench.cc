// Latency of "GET /api/v1/events/stats" (40 counts, no caching) over 100,000
// stored events of mixed types and severities, on SQLite and on the
// PostgreSQL server named by QMHUB_TEST_PG_DSN. The route is served through
// the resource's router without a network.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_store.h"
#include "events/event.h"
#include "events/rest.h"
#include "events/store.h"
#include "http/http.h"

namespace {

using qmhub::Context;
namespace events = qmhub::events;

// Fills one event store per backend with a fixed, repeatable mix of events, then times the stats
// route against it. The seeding runs once, on the first request for a backend, and its outcome
// stays in a static map. The benchmark therefore finds either a filled store or the reason to
// skip.
constexpr int kEvents = 100000;
// Must divide kEvents: a batch is stored only once it is full, so a remainder would be dropped.
// Here 100,000 / 1,000 gives 100 full batches.
constexpr int kBatch = 1000;

// A null store means seeding did not succeed, and skip then holds the reason.
struct Seeded {
  std::shared_ptr<events::EventStore> store;
  std::string skip;
};

Seeded& seeded(const std::string& backend) {
  static std::map<std::string, Seeded> all;
  auto [it, fresh] = all.try_emplace(backend);
  Seeded& s = it->second;
  // A failed seeding is remembered too, so later calls report the same reason instead of trying
  // again.
  if (!fresh) return s;
  auto& scratch = qmhub::bench::ScratchStore::For(backend, "qmhub_events_stats_bench");
  if (scratch.store() == nullptr) {
    s.skip = scratch.skip();
    return s;
  }
  auto bridge = events::NewSQLEventStore(scratch.store());
  if (!bridge) {
    s.skip = bridge.error().message();
    return s;
  }
  s.store = std::move(*bridge);
  const auto& types = events::CanonicalEventTypes();
  const qmhub::Time base = qmhub::Time::Now().Add(-24 * qmhub::kHour);
  std::vector<events::Event> batch;
  for (int i = 0; i < kEvents; ++i) {
    // Every seventh event is of a type outside the canonical list.
    auto e = events::NewEvent(i % 7 == 0 ? "gitops.github.push" : types[i % types.size()].String(),
                              "bench");
    // Cycles through severities 1 to 5, giving 20,000 events of each.
    e->Severity = events::Severity(static_cast<uint8_t>(1 + i % 5));
    e->Time = base.Add(i * qmhub::kMillisecond);
    e->Tags = events::Tags{{"env", i % 2 ? "prod" : "dev"}};
    batch.push_back(std::move(*e));
    if (batch.size() == kBatch) {
      if (auto st = s.store->StoreBatch(Context::Background(), batch); !st) {
        s.skip = st.error().message();
        // Dropping the store makes the benchmark skip rather than time a partly filled table.
        s.store.reset();
        return s;
      }
      batch.clear();
    }
  }
  return s;
}

void BM_StatsRoute(benchmark::State& state, const std::string& backend) {
  Seeded& s = seeded(backend);
  if (!s.store) {
    state.SkipWithError(s.skip.c_str());
    return;
  }
  events::RESTHandler handler(s.store, nullptr);
  qmhub::http::Router router;
  if (!handler.Register(router)) std::abort();
  for (auto _ : state) {
    qmhub::http::Request req;
    req.method = "GET";
    req.path = req.target = "/api/v1/events/stats";
    qmhub::http::Response res;
    router.Serve(req, res);
    if (res.status != 200) state.SkipWithError(res.body.c_str());
    benchmark::DoNotOptimize(res.body);
  }
}
BENCHMARK_CAPTURE(BM_StatsRoute, sqlite, std::string(qmhub::state::kBackendSQLite))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Real time counts here because the database server works in another process, whose CPU time is
// not in this one's.
BENCHMARK_CAPTURE(BM_StatsRoute, postgres, std::string(qmhub::state::kBackendPostgreSQL))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
