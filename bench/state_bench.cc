// API key look-ups by hash, the store read behind every request that
// presents an API key: look-ups per second at 1 and 8 threads, on a SQLite
// file and on the PostgreSQL server named by QMHUB_TEST_PG_DSN (skipped
// without it). The table holds 1000 keys; every look-up finds one.

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "state/sql_store.h"
#include "bench_store.h"
#include "state/store.h"

namespace {

using namespace qmhub;

constexpr int kKeys = 1000;

std::string hashOf(int i) {
  // 64 lower-case hex characters, as the authentication code makes them.
  std::string h = fmt::format("{:016x}", static_cast<uint64_t>(i) * 0x9e3779b97f4a7c15ULL);
  return h + h + h + h;
}

// The store of a backend, seeded with kKeys keys on first use.
bench::ScratchStore& seeded(const std::string& backend) {
  static std::once_flag once[2];
  bench::ScratchStore& s = bench::ScratchStore::For(backend, "qmhub_bench");
  std::call_once(once[backend == state::kBackendPostgreSQL ? 1 : 0], [&] {
    if (s.store() == nullptr) return;
    Time now = Time::Now();
    for (int i = 0; i < kKeys; ++i) {
      state::APIKeyRecord k{.ID = fmt::format("key-{}", i),
                            .Name = fmt::format("bench {}", i),
                            .KeyHash = hashOf(i),
                            .Role = i % 10 == 0 ? "admin" : "operator",
                            .CreatedAt = now,
                            .ExpiresAt = now + 24 * kHour,
                            .LastUsed = Time{}};
      auto st = s.store()->CreateAPIKey(Context::Background(), &k);
      if (!st) {
        s.Fail(st.error().message());
        return;
      }
    }
  });
  return s;
}

void lookups(benchmark::State& state, const std::string& backend) {
  bench::ScratchStore& b = seeded(backend);
  if (b.store() == nullptr) {
    state.SkipWithError(b.skip().c_str());
    return;
  }
  const Context ctx = Context::Background();
  int i = state.thread_index() * 131;
  for (auto _ : state) {
    auto k = b.store()->GetAPIKeyByHash(ctx, hashOf(i++ % kKeys));
    if (!k) {
      state.SkipWithError(k.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(k);
  }
  state.counters["lookups_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_GetAPIKeyByHash_SQLite(benchmark::State& state) { lookups(state, "sqlite"); }
void BM_GetAPIKeyByHash_PostgreSQL(benchmark::State& state) { lookups(state, "postgresql"); }

BENCHMARK(BM_GetAPIKeyByHash_SQLite)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_GetAPIKeyByHash_PostgreSQL)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
