// API key look-ups by hash, the store read behind every request that
// presents an API key: look-ups per second at 1 and 8 threads, on a SQLite
// file and on the PostgreSQL server named by QMHUB_TEST_PG_DSN (skipped
// without it). The table holds 1000 keys; every look-up finds one.

#include <benchmark/benchmark.h>
#include <unistd.h>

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
#include "state/sql_store.h"
#include "state/store.h"

namespace {

using namespace qmhub;

constexpr int kKeys = 1000;

std::string hashOf(int i) {
  // 64 lower-case hex characters, as the authentication code makes them.
  std::string h = fmt::format("{:016x}", static_cast<uint64_t>(i) * 0x9e3779b97f4a7c15ULL);
  return h + h + h + h;
}

// One seeded store per backend, made on first use and kept until exit.
class BenchStore {
 public:
  static BenchStore& For(const std::string& backend) {
    static std::mutex mu;
    static std::map<std::string, std::unique_ptr<BenchStore>> stores;
    std::lock_guard lock(mu);
    auto& s = stores[backend];
    if (!s) s.reset(new BenchStore(backend));
    return *s;
  }
  ~BenchStore() {
    if (store_) (void)store_->Close();
    if (!schema_.empty()) {
      auto admin = dbutil::PgPool::Open(base_dsn_);
      if (admin) {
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

 private:
  explicit BenchStore(const std::string& backend) {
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
      schema_ = "qmhub_bench_" + HexEncode(bytes ? *bytes : std::string("fixed"));
      auto admin = dbutil::PgPool::Open(base_dsn_);
      if (!admin) {
        skip_ = admin.error().message();
        schema_.clear();
        return;
      }
      auto made = (*admin)->Exec(Context::Background(), "CREATE SCHEMA " + schema_);
      (void)(*admin)->Close();
      if (!made) {
        skip_ = made.error().message();
        schema_.clear();
        return;
      }
      std::string opt = "options=-c%20search_path%3D" + schema_;
      c.PostgreSQL.DSN =
          base_dsn_ + (base_dsn_.find("://") == std::string::npos
                           ? " options='-c search_path=" + schema_ + "'"
                           : (base_dsn_.find('?') == std::string::npos ? "?" : "&") + opt);
    } else {
      std::string tmpl = (std::filesystem::temp_directory_path() / "qmhub-bench-XXXXXX").string();
      char* made = ::mkdtemp(tmpl.data());
      if (made == nullptr) {
        skip_ = "mkdtemp failed";
        return;
      }
      dir_ = made;
      c.SQLite.Path = dir_ + "/state.db";
    }
    auto s = state::NewStore(&c);
    if (!s) {
      skip_ = s.error().message();
      return;
    }
    store_ = std::move(*s);
    Time now = Time::Now();
    for (int i = 0; i < kKeys; ++i) {
      state::APIKeyRecord k{.ID = fmt::format("key-{}", i),
                            .Name = fmt::format("bench {}", i),
                            .KeyHash = hashOf(i),
                            .Role = i % 10 == 0 ? "admin" : "operator",
                            .CreatedAt = now,
                            .ExpiresAt = now + 24 * kHour,
                            .LastUsed = Time{}};
      auto st = store_->CreateAPIKey(Context::Background(), &k);
      if (!st) {
        skip_ = st.error().message();
        store_.reset();
        return;
      }
    }
  }

  std::unique_ptr<state::Store> store_;
  std::string skip_;
  std::string dir_;
  std::string base_dsn_;
  std::string schema_;
};

void lookups(benchmark::State& state, const std::string& backend) {
  BenchStore& b = BenchStore::For(backend);
  if (b.store() == nullptr) {
    state.SkipWithError(b.skip().c_str());
    return;
  }
  const Context ctx = Context::Background();
  int i = state.thread_index() * 131;
  for (auto _ : state) {
    auto k = b.store()->GetAPIKeyByHash(ctx, hashOf(i++ % kKeys));
    if (!k) {
      state.SkipWithError(k.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(k);
  }
  state.counters["lookups_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_GetAPIKeyByHash_SQLite(benchmark::State& state) { lookups(state, "sqlite"); }
void BM_GetAPIKeyByHash_PostgreSQL(benchmark::State& state) { lookups(state, "postgresql"); }

BENCHMARK(BM_GetAPIKeyByHash_SQLite)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_GetAPIKeyByHash_PostgreSQL)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
