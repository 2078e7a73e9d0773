#pragma once

// The roll-back records in one SQLite table, gitops_rollbacks, of a file of
// their own. Each save writes the whole record; creation order is kept in a
// sequence column the insert computes. The config column holds git access
// tokens, so a new file is created readable by its owner only.

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "dbutil/sqlite.h"
#include "gitops/rollback.h"

namespace qmhub::gitops::rollback {

class SQLiteStore final : public RollbackStore {
 public:
  explicit SQLiteStore(std::unique_ptr<dbutil::SQLiteDB> db) : db_(std::move(db)) {}
  ~SQLiteStore() override;

  qmhub::Result<std::optional<Rollback>> Get(const Context& ctx, std::string_view id) override;
  qmhub::Result<std::vector<Rollback>> List(const Context& ctx) override;
  Status Save(const Context& ctx, const Rollback& record) override;
  Status Close();

  // The handle, for tests and benchmarks.
  dbutil::SQLiteDB* db() const { return db_.get(); }

 private:
  std::mutex mu_;
  std::unique_ptr<dbutil::SQLiteDB> db_;
};

qmhub::Result<std::unique_ptr<SQLiteStore>> NewSQLiteStore(
    std::string_view path, const std::vector<dbutil::Option>& options = {});

// Closes a store that may be absent.
Status Close(SQLiteStore* store);

}  // namespace qmhub::gitops::rollback
