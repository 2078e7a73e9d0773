// Audit-entry writes, the store work behind every audited decision:
// entries stored per second one at a time (CreateAuditEntry) and in
// batches of 100 (CreateAuditEntriesBatch), on a SQLite file and on the
// PostgreSQL server named by QMHUB_TEST_PG_DSN (skipped without it).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dbutil/postgres.h"
#include "kit/encoding.h"
#include "kit/ids.h"
#include "state/store.h"

namespace {

using namespace qmhub;

constexpr int kBatch = 100;

// An empty store per backend, made on first use and removed at exit.
class ScratchStore {
 public:
  static ScratchStore& For(const std::string& backend) {
    static std::mutex mu;
    static std::map<std::string, std::unique_ptr<ScratchStore>> stores;
    std::lock_guard lock(mu);
    auto& s = stores[backend];
    if (!s) s.reset(new ScratchStore(backend));
    return *s;
  }
  ~ScratchStore() {
    if (store_) (void)store_->Close();
    if (!schema_.empty()) {
      if (auto admin = dbutil::PgPool::Open(base_dsn_)) {
        (void)(*admin)->Exec(Context::Background(),
                             "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
        (void)(*admin)->Close();
      }
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  state::Store* store() const { return store_.get(); }
  const std::string& skip() const { return skip_; }
  // A fresh id, increasing, so the entries arrive in id order as the
  // time-ordered ids of the audit trail do.
  std::string NextID() { return fmt::format("0190a000-0000-7000-8000-{:012}", next_++); }

 private:
  explicit ScratchStore(const std::string& backend) {
    state::Config c;
    c.Backend = backend;
    if (backend == state::kBackendPostgreSQL) {
      const char* dsn = std::getenv("QMHUB_TEST_PG_DSN");
      if (dsn == nullptr || *dsn == '\0') {
        skip_ = "QMHUB_TEST_PG_DSN is not set";
        return;
      }
      base_dsn_ = dsn;
      auto bytes = RandomBytes(6);
      std::string schema = "qmhub_audit_bench_" + HexEncode(bytes ? *bytes : std::string("x"));
      auto admin = dbutil::PgPool::Open(base_dsn_);
      if (!admin) {
        skip_ = admin.error().message();
        return;
      }
      auto made = (*admin)->Exec(Context::Background(), "CREATE SCHEMA " + schema);
      (void)(*admin)->Close();
      if (!made) {
        skip_ = made.error().message();
        return;
      }
      schema_ = schema;
      c.PostgreSQL.DSN =
          base_dsn_ + (base_dsn_.find("://") == std::string::npos
                           ? " options='-c search_path=" + schema_ + "'"
                           : std::string(base_dsn_.find('?') == std::string::npos ? "?" : "&") +
                                 "options=-c%20search_path%3D" + schema_);
    } else {
      std::string tmpl =
          (std::filesystem::temp_directory_path() / "qmhub-audit-bench-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) {
        skip_ = "mkdtemp failed";
        return;
      }
      dir_ = tmpl;
      c.SQLite.Path = dir_ + "/state.db";
    }
    auto s = state::NewStore(&c);
    if (!s) {
      skip_ = s.error().message();
      return;
    }
    store_ = std::move(*s);
  }

  std::unique_ptr<state::Store> store_;
  std::string skip_;
  std::string dir_;
  std::string base_dsn_;
  std::string schema_;
  std::atomic<int64_t> next_{0};
};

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
  ScratchStore& s = ScratchStore::For(backend);
  if (s.store() == nullptr) {
    state.SkipWithError(s.skip().c_str());
    return;
  }
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto e = entry(s.NextID(), Time::Now());
    auto st = s.store()->CreateAuditEntry(ctx, &e);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
  }
  state.counters["entries_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void batchInserts(benchmark::State& state, const std::string& backend) {
  ScratchStore& s = ScratchStore::For(backend);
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
    for (auto& r : recs) r = entry(s.NextID(), now);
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

BENCHMARK(BM_CreateAuditEntry_SQLite)->UseRealTime();
BENCHMARK(BM_CreateAuditEntry_PostgreSQL)->UseRealTime();
BENCHMARK(BM_CreateAuditEntriesBatch100_SQLite)->UseRealTime();
BENCHMARK(BM_CreateAuditEntriesBatch100_PostgreSQL)->UseRealTime();

}  // namespace
