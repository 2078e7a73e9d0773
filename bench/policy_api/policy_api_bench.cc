// Audit-log pages per second through the PolicyService: GetAuditLog pages of
// 100 and of 1,000 entries over 1,000,000 stored entries, read over a local
// listener, walking the log by cursor (back to the start after the last
// page), on a SQLite file and on the PostgreSQL server named by
// QMHUB_TEST_PG_DSN (skipped without it). Seeding takes a while.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "audit/store.h"
#include "bench_store.h"
#include "grpcserver/server.h"
#include "policy/compliance.h"
#include "policy/engine.h"
#include "policy/grpc_service.h"
#include "policy/registry.h"
#include "policy/report.h"
#include "quillmar/hub/v1/policy.grpc.pb.h"

namespace {

using namespace qmhub;
namespace v1 = quillmar::hub::v1;

// Must stay a multiple of kBatch: seed() writes only full batches, so 1,000,500 entries would
// leave the last 500 unstored.
constexpr int kEntries = 1'000'000;
constexpr int kBatch = 1000;

struct Served {
  // A null store means the backend cannot be used here; seeding is then passed over, stub stays
  // null and auditLogPages() skips the row.
  explicit Served(const std::string& backend)
      : scratch(bench::ScratchStore::For(backend, "qmhub_policy_api_bench")) {
    if (scratch.store() != nullptr) seed();
  }

  // Fills the store, then puts a server and a client in front of it. Each failed step records its
  // reason in scratch and returns early. The stub is assigned last, so a non-null stub means that
  // all the steps before it succeeded.
  void seed() {
    auto bridge = audit::NewSQLAuditStore(scratch.store());
    if (!bridge) return scratch.Fail(bridge.error().message());
    store = std::move(*bridge);
    const Context ctx;
    const Time start = Time::Date(2024, 1, 1);
    std::vector<audit::AuditEntry> batch;
    batch.reserve(kBatch);
    for (int i = 0; i < kEntries; ++i) {
      std::vector<audit::Violation> violations;
      // Every fourth entry is a denial with one violation, 250,000 of the million. The allowed
      // argument below uses the same test, so the two always agree.
      if (i % 4 == 0) violations.push_back({"r1", "denied", audit::kSeverityHigh, "spec", "", "", ""});
      auto e = audit::NewAuditEntry(fmt::format("policy-{:02}", i % 25), "policy",
                                    audit::kPolicyTypeCEL, "host", i % 4 != 0,
                                    120 * kMicrosecond, std::move(violations),
                                    audit::kEnforcementModeEnforce, audit::kSeverityMedium,
                                    "alice", "policy.evaluate", {{"node", "n1"}});
      if (!e) return scratch.Fail(e.error().message());
      // Gives each entry its own second, in insertion order; the last one falls 11 days 13:46:39
      // after start.
      e->Timestamp = start + i * kSecond;
      batch.push_back(std::move(*e));
      if (batch.size() == kBatch) {
        if (auto st = store->StoreBatch(ctx, batch); !st) return scratch.Fail(st.error().message());
        // Clearing keeps the reserved capacity, so the vector is not reallocated for the next
        // batch.
        batch.clear();
      }
    }
    // A failed count is not fatal: stored stays 0, and only the stored_entries counter shows it.
    if (auto n = store->Count(ctx, {}); n) stored = *n;
    auto engine = policy::NewEngine(policy::NewRegistry());
    auto reports = policy::NewReportGenerator(store, policy::NewControlMapping());
    if (!engine || !reports) return scratch.Fail("policy engine");
    grpcserver::ServerOptions so;
    // Port 0 lets the system pick a free port, so the real number is read from Port() only after
    // Start() has succeeded.
    so.listen_addr = "127.0.0.1:0";
    auto made = grpcserver::Server::New(std::move(so));
    if (!made) return scratch.Fail(made.error().message());
    server = std::move(*made);
    grpcserver::APIServices services;
    services.policy = policy::NewPolicyServiceTable({.Engine = std::move(*engine),
                                                     .Reports = std::move(*reports),
                                                     .AuditLog = store,
                                                     .Auditor = nullptr});
    if (auto st = grpcserver::RegisterAPIServices(*server, std::move(services)); !st) {
      return scratch.Fail(st.error().message());
    }
    if (auto st = server->Start(); !st) return scratch.Fail(st.error().message());
    stub = v1::PolicyService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(server->Port()), grpc::InsecureChannelCredentials()));
  }

  bench::ScratchStore& scratch;
  std::shared_ptr<audit::AuditStore> store;
  int64_t stored = 0;
  std::unique_ptr<grpcserver::Server> server;
  std::unique_ptr<v1::PolicyService::Stub> stub;
};

// Both backends are built on the first call, whichever one is asked for, so a run filtered to
// SQLite also seeds PostgreSQL when that is available. The objects are never deleted, so their
// servers last until the process exits.
Served& served(const std::string& backend) {
  static Served* sqlite = new Served(state::kBackendSQLite);
  static Served* pg = new Served(state::kBackendPostgreSQL);
  return backend == state::kBackendSQLite ? *sqlite : *pg;
}

void auditLogPages(benchmark::State& state, const std::string& backend) {
  Served& s = served(backend);
  if (!s.stub) {
    state.SkipWithError(s.scratch.skip().empty() ? "not seeded" : s.scratch.skip().c_str());
    return;
  }
  // One request serves the whole loop: the cursor set at the end of an iteration selects the page
  // of the next one. With full pages of 100, a walk over the million entries takes 10,000 calls.
  v1::GetAuditLogRequest req;
  req.set_limit(static_cast<int32_t>(state.range(0)));
  int64_t entries = 0;
  for (auto _ : state) {
    // A gRPC client context serves a single call, and its deadline is an absolute time, so both
    // are made anew for each page.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    v1::GetAuditLogResponse resp;
    auto st = s.stub->GetAuditLog(&ctx, req, &resp);
    if (!st.ok()) {
      state.SkipWithError(st.error_message().c_str());
      break;
    }
    // Counts what came back rather than the limit, since a page may hold fewer entries than asked
    // for.
    entries += resp.entries_size();
    req.set_cursor(resp.next_cursor());
  }
  state.counters["stored_entries"] = static_cast<double>(s.stored);
  state.counters["entries_per_second"] =
      benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kIsRate);
  state.counters["pages_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_GetAuditLog_SQLite(benchmark::State& state) { auditLogPages(state, state::kBackendSQLite); }
void BM_GetAuditLog_PostgreSQL(benchmark::State& state) {
  auditLogPages(state, state::kBackendPostgreSQL);
}

// Wall time is needed because the calling thread mostly waits while server threads do the work;
// its own CPU time would make the rates look far too high.
BENCHMARK(BM_GetAuditLog_SQLite)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetAuditLog_PostgreSQL)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
