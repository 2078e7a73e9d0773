// One pass of the lease manager over 10,000 active leases, on SQLite and on
// PostgreSQL (QMHUB_TEST_PG_DSN): with none due, the pass is one listing; with
// all due, every lease is renewed through a fake renewer and written back.

#include <benchmark/benchmark.h>

#include <string>

#include "bench_store.h"
#include "secrets/lease_manager.h"

namespace qmhub::secrets {
namespace {

constexpr int kLeases = 10000;
const Time kT0 = Time::Date(2026, 8, 1, 12, 0, 0);

void seed(state::LeaseStore& store, const std::string& prefix) {
  for (int i = 0; i < kLeases; ++i) {
    state::LeaseStoreRecord r;
    r.ID = prefix + std::to_string(i);
    r.Backend = "vault";
    r.SecretPath = "database/creds/" + r.ID;
    r.IssuedAt = kT0;
    r.ExpiresAt = kT0 + kHour;
    r.Duration = kHour;
    r.Renewable = true;
    r.State = "active";
    r.Strategy = "lazy";
    (void)store.CreateLease(Context::Background(), &r);
  }
}

void pass(benchmark::State& state, const std::string& backend, bool due) {
  auto& scratch = bench::ScratchStore::For(backend, due ? "qmhub_lease_due" : "qmhub_lease_idle");
  if (scratch.store() == nullptr) {
    state.SkipWithError(scratch.skip().c_str());
    return;
  }
  static std::map<std::string, bool> seeded;
  std::string key = backend + (due ? "/due" : "/idle");
  if (!seeded[key]) {
    seed(*scratch.store(), "l");
    seeded[key] = true;
  }
  // Due: 55 minutes into an hour-long lazy term. The renewer answers no new
  // expiry, so every pass finds every lease due again.
  Time now = due ? kT0 + 55 * kMinute : kT0 + kMinute;
  auto m = std::move(*NewLeaseManager(
      {.Store = scratch.store(), .Clock = [&] { return now; }, .Logger = logging::Logger::Discard()}));
  int64_t renewed = 0;
  m->SetRenewer([&](const Context&, const RenewLeaseRequest&) -> Result<std::optional<LeaseInfo>> {
    ++renewed;
    return LeaseInfo{.ExpiresAt = kT0 + kHour, .Duration = kHour, .Renewable = true};
  });
  for (auto _ : state) m->RunPass(Context::Background());
  state.counters["renewed/pass"] =
      benchmark::Counter(static_cast<double>(renewed), benchmark::Counter::kAvgIterations);
  state.counters["leases"] = kLeases;
}

void BM_PassNoneDue_SQLite(benchmark::State& s) { pass(s, "sqlite", false); }
void BM_PassAllDue_SQLite(benchmark::State& s) { pass(s, "sqlite", true); }
void BM_PassNoneDue_PostgreSQL(benchmark::State& s) { pass(s, "postgresql", false); }
void BM_PassAllDue_PostgreSQL(benchmark::State& s) { pass(s, "postgresql", true); }
BENCHMARK(BM_PassNoneDue_SQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PassAllDue_SQLite)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PassNoneDue_PostgreSQL)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PassAllDue_PostgreSQL)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace qmhub::secrets
