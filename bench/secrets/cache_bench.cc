// The sealed secret cache: hits (each opens one entry under the cache's lock),
// stores that evict at the entry limit, and the broker's read served from the
// cache beside the same read from the encrypted file backend.

#include <benchmark/benchmark.h>

#include <string>

#include "kit/proc_testing.h"
#include "secrets/broker.h"
#include "secrets/cache.h"
#include "secrets/file/backend.h"

namespace qmhub::secrets {
namespace {

// Setup runs before the timed loops, so filling caches and files stays out of the figures. The hit
// and eviction benchmarks drive a SecretCache directly, while brokerRead runs one loop over a
// BrokerFixture built with or without a cache, so the two broker figures differ only in that
// choice. The loops cycle through the same keys their setup stored.
Secret kilobyteSecret(const std::string& path) {
  return Secret{.Path = path,
                .Data = DataMap{{"certificate", std::string(1000, 'c')}, {"user", "svc"}},
                .Version = 1};
}

// Thread 0 builds this during setup, and the null check keeps it for later runs. Other threads may
// touch it only inside the timed loop, which starts once all threads have reached it.
SecretCache* g_cache = nullptr;

void BM_CacheGetHit(benchmark::State& state) {
  if (state.thread_index() == 0 && g_cache == nullptr) {
    g_cache = NewSecretCache({.DefaultTTL = kHour, .Logger = logging::Logger::Discard()})->release();
    for (int i = 0; i < 1000; ++i) {
      std::string p = "app/" + std::to_string(i);
      g_cache->Put(p, kilobyteSecret(p));
    }
  }
  // Spreads the threads over the keys: thread 7 starts at 917 and wraps to 0 after 83 reads.
  int i = state.thread_index() * 131;
  for (auto _ : state) {
    auto s = g_cache->Get("app/" + std::to_string(i++ % 1000));
    if (!s) state.SkipWithError("miss");
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time is used because CPU time would leave out waits for the lock.
BENCHMARK(BM_CacheGetHit)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_CachePutEvicting(benchmark::State& state) {
  auto c = std::move(*NewSecretCache(
      {.DefaultTTL = kHour, .MaxEntries = 10000, .Logger = logging::Logger::Discard()}));
  // Fills up to MaxEntries before timing starts. The timed keys never repeat, so no store there
  // merely overwrites an earlier one.
  for (int i = 0; i < 10000; ++i) {
    std::string p = "fill/" + std::to_string(i);
    c->Put(p, kilobyteSecret(p));
  }
  int64_t i = 0;
  const Secret s = kilobyteSecret("x");
  for (auto _ : state) c->Put("new/" + std::to_string(i++), s);
  state.counters["evictions"] = static_cast<double>(c->Stats().Evictions);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachePutEvicting);

struct BrokerFixture {
  // Declared first so that it is destroyed last, after the broker whose backend keeps its file
  // here.
  qmhub::testing::TempDir dir;
  std::shared_ptr<SecretCache> cache;
  std::unique_ptr<Broker> broker;
  explicit BrokerFixture(bool with_cache) {
    auto fb = std::shared_ptr<file::Backend>(std::move(*file::NewBackend(
        {.Path = dir / "s.db",
         .MasterKeySource =
             "inline:000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         .Logger = logging::Logger::Discard()})));
    BrokerOptions o{.Backends = {fb}, .DefaultBackend = "file", .Logger = logging::Logger::Discard()};
    if (with_cache) {
      cache = std::move(*NewSecretCache({.DefaultTTL = kHour, .Logger = logging::Logger::Discard()}));
      o.Cache = cache;
    }
    broker = std::move(*NewBroker(std::move(o)));
    (void)broker->Start(Context{});
    for (int i = 0; i < 100; ++i) {
      std::string p = "app/" + std::to_string(i);
      (void)broker->WriteSecret(Context{}, {.Path = p, .Data = kilobyteSecret(p).Data});
      (void)broker->GetSecret(Context{}, {.Path = p});
    }
  }
};

void brokerRead(benchmark::State& state, bool with_cache) {
  BrokerFixture f(with_cache);
  int i = 0;
  for (auto _ : state) {
    auto s = f.broker->GetSecret(Context{}, {.Path = "app/" + std::to_string(i++ % 100)});
    if (!s) state.SkipWithError(s.error().message().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_BrokerGetCacheHit(benchmark::State& state) { brokerRead(state, true); }
void BM_BrokerGetFileBackend(benchmark::State& state) { brokerRead(state, false); }
BENCHMARK(BM_BrokerGetCacheHit);
BENCHMARK(BM_BrokerGetFileBackend);

}  // namespace
}  // namespace qmhub::secrets
