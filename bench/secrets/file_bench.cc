// The encrypted file backend: a write reseals and replaces the whole file, so
// its latency grows with the number of secrets stored; reads stay in memory.

#include <benchmark/benchmark.h>

#include <string>

#include "kit/proc_testing.h"
#include "secrets/file/backend.h"

namespace qmhub::secrets::file {
namespace {

constexpr char kKey[] =
    "inline:000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

std::unique_ptr<Backend> filled(const std::string& path, int64_t n) {
  auto b = std::move(*NewBackend(
      Config{.Path = path, .MasterKeySource = kKey, .Logger = logging::Logger::Discard()}));
  (void)b->Start(Context{});
  for (int64_t i = 0; i < n; ++i) {
    (void)b->WriteSecret(Context{}, {.Path = "app/" + std::to_string(i),
                                     .Data = DataMap{{"user", "svc"}, {"password", "s3cr3t-value"}}});
  }
  return b;
}

void BM_WriteSecret(benchmark::State& state) {
  qmhub::testing::TempDir dir;
  auto b = filled(dir / "secrets.db", state.range(0));
  int64_t i = 0;
  for (auto _ : state) {
    auto r = b->WriteSecret(Context{}, {.Path = "app/" + std::to_string(i++ % state.range(0)),
                                        .Data = DataMap{{"password", "rotated"}}});
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_WriteSecret)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

struct ReadFixture {
  qmhub::testing::TempDir dir;
  std::unique_ptr<Backend> backend = filled(dir / "secrets.db", 1000);
};

ReadFixture* g_read = nullptr;

void BM_GetSecret(benchmark::State& state) {
  if (state.thread_index() == 0 && g_read == nullptr) g_read = new ReadFixture;
  // Google Benchmark starts the timed loop of all threads together.
  int64_t i = state.thread_index();
  for (auto _ : state) {
    auto r = g_read->backend->GetSecret(Context{}, {.Path = "app/" + std::to_string(i++ % 1000)});
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetSecret)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace qmhub::secrets::file
