#pragma once

// The store over a SQLite file: one connection (the opener's), the
// write-ahead-log journal, the configured busy timeout and foreign keys.

#include <memory>

#include "dbutil/sqlite.h"
#include "state/sql_store.h"

namespace qmhub::state {

class SQLiteStore final : public SQLStore {
 public:
  dbutil::SQLiteDB& sqlite() const { return static_cast<dbutil::SQLiteDB&>(db()); }

 private:
  friend Result<std::unique_ptr<SQLiteStore>> newSQLiteStore(const Config& cfg);
  SQLiteStore(std::unique_ptr<dbutil::SQLiteDB> db, Config cfg)
      : SQLStore(std::move(db), Dialect::SQLite(), std::move(cfg)) {}
};

// Opens cfg.SQLite.Path and applies the schema. cfg has its defaults.
// Failures: "state: open sqlite: %w", "state: %w" around the schema error.
Result<std::unique_ptr<SQLiteStore>> newSQLiteStore(const Config& cfg);

}  // namespace qmhub::state
