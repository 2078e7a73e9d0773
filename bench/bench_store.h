#pragma once

// An empty state store for a benchmark, per backend: a SQLite file in a
// temporary directory, or a schema of its own on the PostgreSQL server named
// by QMHUB_TEST_PG_DSN. Each is made on first use and removed at exit; when
// it cannot be made, store() is null and skip() says why.
//
//   ScratchStore& s = ScratchStore::For("sqlite", "qmhub_bench");
//   if (s.store() == nullptr) { state.SkipWithError(s.skip().c_str()); return; }

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "dbutil/postgres.h"
#include "kit/encoding.h"
#include "kit/ids.h"
#include "state/store.h"

namespace qmhub::bench {

class ScratchStore {
 public:
  // prefix names the temporary directory and the schema; one store per
  // (backend, prefix) for the life of the program.
  static ScratchStore& For(const std::string& backend, const std::string& prefix) {
    static std::mutex mu;
    static std::map<std::string, std::unique_ptr<ScratchStore>> stores;
    std::lock_guard lock(mu);
    auto& s = stores[backend + "/" + prefix];
    if (!s) s.reset(new ScratchStore(backend, prefix));
    return *s;
  }

  ~ScratchStore() {
    if (store_) (void)store_->Close();
    if (!schema_.empty()) {
      if (auto admin = dbutil::PgPool::Open(base_dsn_)) {
        (void)(*admin)->Exec(Context::Background(), "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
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

  // Gives up on the store (a failed seeding step, say), with the reason.
  void Fail(std::string why) {
    skip_ = std::move(why);
    if (store_) (void)store_->Close();
    store_.reset();
  }

 private:
  ScratchStore(const std::string& backend, const std::string& prefix) {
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
      const std::string schema = prefix + "_" + HexEncode(bytes ? *bytes : std::string("fixed"));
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
      std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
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
};

}  // namespace qmhub::bench
