// The roll-back store: whole-record saves (a new id each time, as creation
// does, and the same id again, as every transition does) and List over a
// table of 10,000 records, decoding included.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "gitops/rollback_store.h"
#include "kit/ids.h"

namespace {

using namespace qmhub;
using namespace qmhub::gitops::rollback;

// Measures saving and listing roll-back records in a SQLite file. Each benchmark makes its own
// temporary directory, opens a store there and feeds it records from one sample builder, so no run
// sees another's rows. After the timed loop the store is destroyed first and the directory removed
// second, so that the database is not deleted under an open store.
std::string benchDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "gitops-rbbench-XXXXXX").string();
  return ::mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
}

// Builds a finished record with its config, result and three transitions filled in, so that a save
// has every one of these parts to encode. Only the id differs between callers.
Rollback sample(std::string id) {
  Rollback r;
  r.ID = std::move(id);
  r.Application = "web";
  r.ExecutorType = "git";
  r.Strategy = "previous";
  r.State = "completed";
  r.Config = Config{{"repo_url", "https://git.example/acme/web.git"}, {"branch", "main"}};
  qmhub::gitops::rollback::Result res;
  res.Success = true;
  res.Message = "git: reverted main to 0123456789abcdef0123456789abcdef01234567";
  res.Data =
      Dynamic::Map{{"new_commit", "89abcdef0123456789abcdef0123456789abcdef"}, {"branch", "main"}};
  r.Result = res;
  Timestamp t{Time::Now(), true};
  r.CreatedAt = r.UpdatedAt = t;
  for (auto [f, e, to] : {std::tuple{"pending", "approve", "approved"},
                          std::tuple{"approved", "start", "in_progress"},
                          std::tuple{"in_progress", "complete", "completed"}}) {
    // The tuple lists the event second, the record takes it third: pending, approve, approved is
    // stored as pending, approved, approve.
    r.Transitions.push_back(TransitionRecord{f, to, e, t});
  }
  return r;
}

void BM_SaveNew(benchmark::State& state) {
  std::string dir = benchDir();
  auto store = std::move(*NewSQLiteStore(dir + "/rollback.db"));
  for (auto _ : state) {
    // The new id and the sample are built inside the timed loop, so their cost is part of the
    // figure.
    if (!store->Save(Context::Background(), sample(NewUUIDv4()))) state.SkipWithError("save");
  }
  state.SetItemsProcessed(state.iterations());
  store.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveNew)->UseRealTime();

void BM_SaveUpdate(benchmark::State& state) {
  std::string dir = benchDir();
  auto store = std::move(*NewSQLiteStore(dir + "/rollback.db"));
  // Built once outside the loop, which leaves the save alone to be timed.
  Rollback r = sample("fixed-id");
  for (auto _ : state) {
    if (!store->Save(Context::Background(), r)) state.SkipWithError("save");
  }
  state.SetItemsProcessed(state.iterations());
  store.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveUpdate)->UseRealTime();

void BM_List10000(benchmark::State& state) {
  std::string dir = benchDir();
  auto store = std::move(*NewSQLiteStore(dir + "/rollback.db"));
  auto ctx = Context::Background();
  (void)store->db()->Exec(ctx, "BEGIN");
  // Saved between BEGIN and COMMIT, so that the rows share one commit instead of paying for
  // 10,000.
  for (int i = 0; i < 10000; ++i) (void)store->Save(ctx, sample(NewUUIDv4()));
  (void)store->db()->Exec(ctx, "COMMIT");
  for (auto _ : state) {
    auto l = store->List(ctx);
    // Also catches a failed seeding, since the results of the saves above are ignored.
    if (!l || l->size() != 10000) state.SkipWithError("list");
    benchmark::DoNotOptimize(l);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
  store.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_List10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
