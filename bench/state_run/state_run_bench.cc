// A state run of 1,000 file declarations through StateService over a
// loopback listener, on a SQLite state store with the server's own audit
// trail: first apply (an empty directory), no-op re-apply, and drift
// check. Each iteration also times, in the same process and right after
// the run, one bare SQLite FULL commit per declaration (a one-row insert
// into a file of its own), so that the figures compare under the same
// machine load: "run_us_per_decl", "bare_commit_us" and their ratio
// "ratio_to_bare". "commits_per_decl" counts the store's group commits.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "audit/auditor.h"
#include "dbutil/sqlite.h"
#include "grpcserver/server.h"
#include "kit/proc_testing.h"
#include "quillmar/hub/v1/state.grpc.pb.h"
#include "state/sqlite/sqlite_store.h"
#include "statemgmt/grpc_service.h"
#include "statemgmt/modules/stdlib.h"
#include "statemgmt/parser.h"
#include "statemgmt/renderer.h"
#include "statemgmt/resolver.h"
#include "statemgmt/runner.h"

namespace {

using namespace qmhub;
namespace v1 = quillmar::hub::v1;
using Clock = std::chrono::steady_clock;

constexpr int kDecls = 1000;

// The workload of state-workload.py: a directory and N files, fixed
// content, mode 0644 (the directory counts as one more declaration).
std::string workload(const std::string& root, int n) {
  std::string y = "file:\n  " + root + ":\n    state: directory\n";
  char name[32];
  for (int i = 0; i < n; ++i) {
    std::snprintf(name, sizeof name, "f%05d.conf", i);
    y += "  " + root + "/" + name + ":\n    state: present\n    content: \"key" +
         std::to_string(i) + "=value" + std::to_string(i) + "\\n\"\n    mode: \"0644\"\n";
  }
  return y;
}

class Harness {
 public:
  static Harness& Get() {
    static Harness h;
    return h;
  }
  const std::string& error() const { return error_; }

  // One ApplyState; false on a failed call or a failed run.
  bool Apply(const std::string& yaml) {
    grpc::ClientContext c;
    v1::ApplyStateRequest req;
    req.set_yaml_content(yaml);
    auto reader = stub_->ApplyState(&c, req);
    v1::ApplyStateResponse m;
    bool completed = false;
    while (reader->Read(&m)) {
      if (m.has_terminal()) completed = m.terminal().status() == v1::STATE_RUN_STATUS_COMPLETED;
    }
    return reader->Finish().ok() && completed;
  }
  bool Drift(const std::string& yaml) {
    grpc::ClientContext c;
    v1::DetectDriftRequest req;
    req.set_yaml_content(yaml);
    v1::DetectDriftResponse resp;
    return stub_->DetectDrift(&c, req, &resp).ok() &&
           resp.status() == v1::STATE_RUN_STATUS_COMPLETED;
  }
  // n one-row inserts, each its own FULL commit; the mean in microseconds.
  double BareCommits(int n) {
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      if (!bare_->Exec(Context::Background(), "INSERT INTO t (v) VALUES (?)", {int64_t{i}})) {
        return -1;
      }
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
  }
  // The declarations through a bare runner: apply (first apply, no-op) or
  // check (drift); the mean per declaration in microseconds, -1 on a
  // failed run.
  double ModuleOnly(const std::string& yaml, bool apply) {
    if (compiled_yaml_ != yaml) {
      auto file = statemgmt::Parse(yaml);
      if (!file) return -1;
      auto rendered = statemgmt::NewRenderer().RenderStateFile(*file, {});
      if (!rendered) return -1;
      auto ordered = statemgmt::Resolver().Resolve(*rendered);
      if (!ordered) return -1;
      decls_ = std::move(*ordered);
      compiled_yaml_ = yaml;
    }
    statemgmt::Runner runner = statemgmt::NewRunner(registry_.get());
    const auto t0 = Clock::now();
    auto [report, err] = apply ? runner.Run(Context::Background(), decls_)
                               : runner.Check(Context::Background(), decls_);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    if (!err.empty()) return -1;
    return us / static_cast<double>(decls_.size());
  }
  int64_t Commits() const { return sqlite_->sqlite().GroupStats().commits; }
  std::string Root(const std::string& name) const { return (dir_ / name).string(); }

 private:
  Harness() {
    registry_ = statemgmt::NewRegistry();
    if (auto st = statemgmt::stdlib::RegisterAll(registry_.get()); !st) {
      error_ = st.error().message();
      return;
    }
    state::Config cfg;
    cfg.Backend = state::kBackendSQLite;
    cfg.SQLite.Path = (dir_ / "state.db").string();
    auto s = state::NewStore(&cfg);
    if (!s) {
      error_ = s.error().message();
      return;
    }
    store_ = std::move(*s);
    sqlite_ = dynamic_cast<state::SQLiteStore*>(store_.get());
    auto rt = audit::startAudit(Context::Background(), store_.get(), nullptr, nullptr);
    if (!rt || !*rt) {
      error_ = "audit trail";
      return;
    }
    trail_ = **rt;
    auto svc = statemgmt::NewStateGRPCServer(
        {.Registry = registry_.get(),
         .Store = store_,
         .Clock = {},
         .Auditor = trail_.FanOut,
         .Metrics = nullptr,
         .NodeID = ""});
    if (!svc) {
      error_ = svc.error().message();
      return;
    }
    svc_ = std::move(*svc);
    grpcserver::ServerOptions so;
    so.listen_addr = "127.0.0.1:0";
    server_ = std::move(*grpcserver::Server::New(std::move(so)));
    grpcserver::APIServices services;
    services.state = svc_->Table();
    (void)grpcserver::RegisterAPIServices(*server_, std::move(services));
    (void)server_->Start();
    stub_ = v1::StateService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(server_->Port()), grpc::InsecureChannelCredentials()));
    auto bare = dbutil::OpenSQLite((dir_ / "bare.db").string());
    if (!bare) {
      error_ = bare.error().message();
      return;
    }
    bare_ = std::move(*bare);
    (void)bare_->Exec(Context::Background(), "CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)");
  }

  testing::TempDir tmp_;
  std::filesystem::path dir_{tmp_.path()};
  std::string error_;
  std::unique_ptr<statemgmt::Registry> registry_;
  std::shared_ptr<state::Store> store_;
  state::SQLiteStore* sqlite_ = nullptr;
  audit::auditRuntime trail_;
  std::unique_ptr<statemgmt::StateGRPCServer> svc_;
  std::unique_ptr<grpcserver::Server> server_;
  std::unique_ptr<v1::StateService::Stub> stub_;
  std::unique_ptr<dbutil::SQLiteDB> bare_;
  std::string compiled_yaml_;
  std::vector<statemgmt::DeclarationPtr> decls_;
};

enum class Phase { kFirst, kNoop, kDrift };

void run(benchmark::State& state, Phase phase) {
  Harness& h = Harness::Get();
  if (!h.error().empty()) {
    state.SkipWithError(h.error().c_str());
    return;
  }
  const std::string root = h.Root("files");
  const std::string yaml = workload(root, kDecls);
  const int decls = kDecls + 1;
  if (phase != Phase::kFirst && !h.Apply(yaml)) {
    state.SkipWithError("seeding apply failed");
    return;
  }
  double run_us = 0, bare_us = 0, module_us = 0;
  int64_t commits = 0;
  auto drift = [&] {
    // One file in ten differs.
    for (int i = 0; i < kDecls; i += 10) {
      char name[32];
      std::snprintf(name, sizeof name, "/f%05d.conf", i);
      std::filesystem::permissions(root + name, std::filesystem::perms(0600));
    }
  };
  for (auto _ : state) {
    // The module's own work on the same host state as the run below.
    state.PauseTiming();
    if (phase == Phase::kFirst) std::filesystem::remove_all(root);
    if (phase == Phase::kDrift) drift();
    const double module = h.ModuleOnly(yaml, phase != Phase::kDrift);
    if (phase == Phase::kFirst) std::filesystem::remove_all(root);
    state.ResumeTiming();
    if (module < 0) {
      state.SkipWithError("bare module run failed");
      return;
    }
    const int64_t c0 = h.Commits();
    const auto t0 = Clock::now();
    const bool ok = phase == Phase::kDrift ? h.Drift(yaml) : h.Apply(yaml);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    commits += h.Commits() - c0;
    if (!ok) {
      state.SkipWithError("state run failed");
      return;
    }
    state.PauseTiming();
    const double bare = h.BareCommits(decls);
    state.ResumeTiming();
    if (bare < 0) {
      state.SkipWithError("bare commit failed");
      return;
    }
    run_us += us / decls;
    bare_us += bare;
    module_us += module;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["run_us_per_decl"] = run_us / n;
  state.counters["bare_commit_us"] = bare_us / n;
  state.counters["module_us_per_decl"] = module_us / n;
  state.counters["ratio_to_bare"] = bare_us > 0 ? run_us / bare_us : 0;
  state.counters["overhead_to_bare"] = bare_us > 0 ? (run_us - module_us) / bare_us : 0;
  state.counters["commits_per_decl"] = static_cast<double>(commits) / n / decls;
}

void BM_StateRun1000_FirstApply(benchmark::State& s) { run(s, Phase::kFirst); }
void BM_StateRun1000_NoopApply(benchmark::State& s) { run(s, Phase::kNoop); }
void BM_StateRun1000_DriftCheck(benchmark::State& s) { run(s, Phase::kDrift); }

BENCHMARK(BM_StateRun1000_FirstApply)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_StateRun1000_NoopApply)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_StateRun1000_DriftCheck)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
