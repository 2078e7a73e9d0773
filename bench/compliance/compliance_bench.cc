// Compliance reports per second: Generate over 100,000 audit entries spread
// across one year, with a one-day trend (one overall summary, one per denied
// policy, 366 bucket summaries), on a SQLite file and on the PostgreSQL
// server named by QMHUB_TEST_PG_DSN (skipped without it). Before the first
// run the program prints the plan of one bucket's summary query, which
// must read the audit timestamp index, and counts whether it does.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "audit/store.h"
#include "bench_store.h"
#include "policy/report.h"
#include "state/columns.h"
#include "state/sql_store.h"

namespace {

using namespace qmhub;

constexpr int kEntries = 100'000;
constexpr int kPolicies = 25;
const Time kSince = Time::Date(2024, 1, 1);
const Time kUntil = Time::Date(2025, 1, 1);

// Seeds one backend's scratch store and keeps what the benchmark needs. The generator is set near
// the end of seeding, so a null one tells callers that there was no store or that a step failed.
struct Seeded {
  explicit Seeded(const std::string& backend)
      : scratch(bench::ScratchStore::For(backend, "qmhub_compliance_bench")) {
    if (scratch.store() != nullptr) seed(backend);
  }

  void seed(const std::string& backend) {
    auto bridge = audit::NewSQLAuditStore(scratch.store());
    if (!bridge) return scratch.Fail(bridge.error().message());
    store = std::move(*bridge);
    const Context ctx;
    // 2024 has 366 days, so the step is 31,622,400 s / 100,000 = 316.224 s, about 273 entries a
    // day. The last entry falls one step before kUntil, inside the range.
    const qmhub::Duration step = (kUntil - kSince) / kEntries;
    std::vector<audit::AuditEntry> batch;
    for (int i = 0; i < kEntries; ++i) {
      // Every fifth entry is denied. As 25 is a multiple of 5, the denials fall on policies 00,
      // 05, 10, 15 and 20 alone, 4,000 each, and these policies have no allowed entry.
      const bool allowed = i % 5 != 0;
      auto e = audit::NewAuditEntry(
          fmt::format("policy-{:02}", i % kPolicies), "policy", audit::kPolicyTypeOPA, "host",
          allowed, 150 * kMicrosecond, {}, audit::kEnforcementModeEnforce,
          audit::Severity(static_cast<uint8_t>(1 + i % 4)), "alice", "policy.evaluate", {});
      if (!e) return scratch.Fail(e.error().message());
      e->Timestamp = kSince + i * step;
      batch.push_back(std::move(*e));
      // Nothing flushes a partial batch after the loop, so kEntries must stay a multiple of 1000
      // or the tail is not stored.
      if (batch.size() == 1000) {
        if (auto st = store->StoreBatch(ctx, batch); !st) {
          return scratch.Fail(st.error().message());
        }
        batch.clear();
      }
    }
    // An unchecked downcast: it needs both backends' stores to derive from SQLStore.
    auto* sql = static_cast<state::SQLStore*>(scratch.store());
    (void)sql->db().Exec(ctx, "ANALYZE audit_entries");
    auto gen = policy::NewReportGenerator(store, policy::NewControlMapping());
    if (!gen) return scratch.Fail(gen.error().message());
    generator = std::move(*gen);
    // Runs after ANALYZE, so that the planner has statistics on the full table. A false result
    // shows up as a counter of 0 and does not skip the benchmark.
    uses_index = printBucketPlan(backend, *sql);
  }

  // The plan of the totals query of one bucket, built with the store's own
  // time conditions.
  static bool printBucketPlan(const std::string& backend, state::SQLStore& sql) {
    const state::Dialect& d = sql.dialect();
    state::ListQuery q(d);
    // Day 100 counted from kSince, 10 April 2024, as a half-open range: an entry at midnight
    // belongs to one bucket.
    q.Where(state::timeCondition(q, "timestamp", ">=", kSince + 100 * 24 * kHour));
    q.Where(state::timeCondition(q, "timestamp", "<", kSince + 101 * 24 * kHour));
    // SQLite compares allowed with 1, while PostgreSQL takes the column as a condition by itself.
    // COALESCE turns the NULL sum of an empty bucket into 0.
    const std::string totals =
        "SELECT COUNT(*), COALESCE(SUM(CASE WHEN allowed " +
        std::string(d.is_sqlite() ? "= 1" : "") +
        " THEN 1 ELSE 0 END), 0) FROM audit_entries" + q.WhereClause();
    const std::string explain = d.is_sqlite() ? "EXPLAIN QUERY PLAN " : "EXPLAIN ";
    auto rows = sql.db().Query(Context(), explain + totals, q.args());
    if (!rows) {
      std::fprintf(stderr, "%s: plan: %s\n", backend.c_str(), rows.error().message().c_str());
      return false;
    }
    bool uses = false;
    std::fprintf(stderr, "%s bucket summary plan:\n", backend.c_str());
    for (const auto& row : *rows) {
      // The plan text is SQLite's last column, after the ids, and PostgreSQL's sole one.
      const std::string& line = row[row.size() - 1].bytes();
      std::fprintf(stderr, "  %s\n", line.c_str());
      if (line.find("audit_entries_timestamp_idx") != std::string::npos) uses = true;
    }
    return uses;
  }

  bench::ScratchStore& scratch;
  std::shared_ptr<audit::AuditStore> store;
  std::unique_ptr<policy::ReportGenerator> generator;
  bool uses_index = false;
};

// The first call seeds both backends, whichever is asked for. It comes before the timed loop, so
// seeding is not measured.
Seeded& seeded(const std::string& backend) {
  static Seeded* sqlite = new Seeded(state::kBackendSQLite);
  static Seeded* pg = new Seeded(state::kBackendPostgreSQL);
  return backend == state::kBackendSQLite ? *sqlite : *pg;
}

void generate(benchmark::State& state, const std::string& backend) {
  Seeded& s = seeded(backend);
  if (!s.generator) {
    state.SkipWithError(s.scratch.skip().empty() ? "not seeded" : s.scratch.skip().c_str());
    return;
  }
  policy::ReportQuery q;
  q.Since = kSince;
  q.Until = kUntil;
  q.BucketInterval = 24 * kHour;
  int64_t total = 0;
  size_t points = 0;
  for (auto _ : state) {
    auto r = s.generator->Generate(Context(), q);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    total = r->TotalEvaluations;
    points = r->Trend.size();
  }
  state.counters["entries"] = static_cast<double>(total);
  state.counters["trend_points"] = static_cast<double>(points);
  state.counters["uses_timestamp_idx"] = s.uses_index ? 1 : 0;
  // With UseRealTime the rate is per wall-clock second, which includes time spent waiting for the
  // PostgreSQL server.
  state.counters["reports_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Generate_SQLite(benchmark::State& state) { generate(state, state::kBackendSQLite); }
void BM_Generate_PostgreSQL(benchmark::State& state) { generate(state, state::kBackendPostgreSQL); }

BENCHMARK(BM_Generate_SQLite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Generate_PostgreSQL)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
