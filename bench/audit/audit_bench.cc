// Entries per second through the server's audit chain (the entry counter,
// the synchronous store write and the in-memory ring), as every audited
// decision pays it, with one and with eight emitting threads, on a SQLite
// file and on the PostgreSQL server named by QMHUB_TEST_PG_DSN (skipped
// without it). bench/state_audit measures the store writes alone.

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include "audit/auditor.h"
#include "bench_store.h"
#include "metrics/registry.h"

namespace {

using namespace qmhub;

// The chain over one scratch store, built once per backend.
struct Chain {
  explicit Chain(const std::string& backend)
      : scratch(bench::ScratchStore::For(backend, "qmhub_audit_chain_bench")) {
    if (scratch.store() == nullptr) return;
    auto m = audit::NewMetrics(&registry);
    if (!m) return;
    auto rt = audit::startAudit(Context::Background(), scratch.store(), *m, nullptr);
    if (rt && *rt) runtime = std::move(**rt);
  }
  bench::ScratchStore& scratch;
  metrics::Registry registry =
      metrics::NewRegistry({.logger = logging::Logger::Discard(), .skip_collectors = true});
  std::optional<audit::auditRuntime> runtime;
};

Chain& chainFor(const std::string& backend) {
  static Chain* sqlite = new Chain(state::kBackendSQLite);
  static Chain* pg = new Chain(state::kBackendPostgreSQL);
  return backend == state::kBackendSQLite ? *sqlite : *pg;
}

// A refused decision with its violation, as the authorisation emitter
// writes them.
audit::AuditEntry decision() {
  audit::Violation v;
  v.Rule = "auth.authorize";
  v.Message = "auth: unauthorized: method \"/x\" requires authentication";
  v.Severity = audit::kSeverityMedium;
  auto e = audit::NewAuditEntry("", "", audit::PolicyType{}, "rpc", false, Duration{0}, {v},
                                audit::kEnforcementModeAudit, audit::kSeverityMedium, "",
                                "/quillmar.hub.v1.StateService/GetStateHistory", {});
  return e ? *e : audit::AuditEntry{};
}

void emit(benchmark::State& state, const std::string& backend) {
  Chain& c = chainFor(backend);
  if (!c.runtime) {
    state.SkipWithError(c.scratch.skip().empty() ? "audit chain not built"
                                                 : c.scratch.skip().c_str());
    return;
  }
  const Context ctx = Context::Background();
  const int64_t failed_before = c.runtime->StoreAuditor->FailedStores();
  for (auto _ : state) {
    // Making the entry (a fresh id and time) is part of what a producer pays.
    c.runtime->FanOut->Emit(ctx, decision());
  }
  if (state.thread_index() == 0) {
    state.counters["failed_stores"] =
        static_cast<double>(c.runtime->StoreAuditor->FailedStores() - failed_before);
  }
  state.counters["entries_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_AuditChain_SQLite(benchmark::State& state) { emit(state, state::kBackendSQLite); }
void BM_AuditChain_PostgreSQL(benchmark::State& state) { emit(state, state::kBackendPostgreSQL); }

BENCHMARK(BM_AuditChain_SQLite)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_AuditChain_PostgreSQL)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
