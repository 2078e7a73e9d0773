// Audit-entry writes, the store work behind every audited decision:
// entries stored per second one at a time (CreateAuditEntry, from one and
// from 16 threads: concurrent single writes share commits) and in batches
// of 100 (CreateAuditEntriesBatch), on a SQLite file and on the
// PostgreSQL server named by QMHUB_TEST_PG_DSN (skipped without it).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "bench_store.h"
#include "commit_counter.h"
#include "state/store.h"

namespace {

using namespace qmhub;

constexpr int kBatch = 100;

// A fresh id, increasing, so the entries arrive in id order as the
// time-ordered ids of the audit trail do.
std::string NextID() {
  static std::atomic<int64_t> next{0};
  return fmt::format("0190a000-0000-7000-8000-{:012}", next++);
}

// A denied decision with a violation and a little metadata, as the audit
// trail writes them.
state::AuditEntryStoreRecord entry(std::string id, Time now) {
  return state::AuditEntryStoreRecord{
      .ID = std::move(id),
      .Timestamp = now,
      .PolicyID = "policy-7",
      .PolicyName = "no-root-shell",
      .PolicyType = "rego",
      .ResourceType = "command",
      .Allowed = false,
      .DurationNS = 185'000,
      .Violations = R"([{"rule":"deny_root","message":"root shell is not allowed"}])",
      .EnforcementMode = "enforce",
      .Severity = "high",
      .User = "apikey:ops",
      .Action = "exec",
      .Metadata = state::StringMap{{"agent_id", "agent-42"}, {"command", "/bin/sh"}},
  };
}

void singleInserts(benchmark::State& state, const std::string& backend) {
  bench::ScratchStore& s = bench::ScratchStore::For(backend, "qmhub_audit_bench");
  if (s.store() == nullptr) {
    state.SkipWithError(s.skip().c_str());
    return;
  }
  const Context ctx = Context::Background();
  bench::CommitCounter commits(s.store());
  for (auto _ : state) {
    auto e = entry(NextID(), Time::Now());
    auto st = s.store()->CreateAuditEntry(ctx, &e);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
  }
  state.counters["entries_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (state.thread_index() == 0) commits.Report(state);
}

void batchInserts(benchmark::State& state, const std::string& backend) {
  bench::ScratchStore& s = bench::ScratchStore::For(backend, "qmhub_audit_bench");
  if (s.store() == nullptr) {
    state.SkipWithError(s.skip().c_str());
    return;
  }
  const Context ctx = Context::Background();
  std::vector<state::AuditEntryStoreRecord> recs(kBatch);
  std::vector<const state::AuditEntryStoreRecord*> batch;
  for (const auto& r : recs) batch.push_back(&r);
  for (auto _ : state) {
    state.PauseTiming();
    Time now = Time::Now();
    for (auto& r : recs) r = entry(NextID(), now);
    state.ResumeTiming();
    auto st = s.store()->CreateAuditEntriesBatch(ctx, batch);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
  }
  state.counters["entries_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
}

void BM_CreateAuditEntry_SQLite(benchmark::State& state) { singleInserts(state, "sqlite"); }
void BM_CreateAuditEntry_PostgreSQL(benchmark::State& state) { singleInserts(state, "postgresql"); }
void BM_CreateAuditEntriesBatch100_SQLite(benchmark::State& state) {
  batchInserts(state, "sqlite");
}
void BM_CreateAuditEntriesBatch100_PostgreSQL(benchmark::State& state) {
  batchInserts(state, "postgresql");
}

BENCHMARK(BM_CreateAuditEntry_SQLite)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_CreateAuditEntry_PostgreSQL)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_CreateAuditEntriesBatch100_SQLite)->UseRealTime();
BENCHMARK(BM_CreateAuditEntriesBatch100_PostgreSQL)->UseRealTime();

}  // namespace
