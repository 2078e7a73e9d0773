#include "state/sqlite/sqlite_store.h"

#include "state/schema.h"

namespace qmhub::state {

Result<std::unique_ptr<SQLiteStore>> newSQLiteStore(const Config& cfg) {
  // Owner-only from the first byte: SQLite gives its side files the mode of
  // the database file.
  if (auto made = dbutil::CreatePrivateFile(cfg.SQLite.Path); !made) {
    return Unexpected(Errorf("state: open sqlite: {}", made.error()));
  }
  auto db = dbutil::OpenSQLite(cfg.SQLite.Path, {dbutil::WithBusyTimeout(cfg.SQLite.BusyTimeout)});
  if (!db) return Unexpected(Errorf("state: open sqlite: {}", db.error()));
  // The pool limits need no setting: the handle has exactly one connection
  // (Validate refuses more), and that connection is never replaced, so a
  // lifetime limit would only risk connections without the opener's
  // pragmas. MaxIdleConns and ConnMaxLife are therefore not applied.
  auto st = applySchema(Context::Background(), **db, "sqlite");
  if (!st) {
    (void)(*db)->Close();  // the failure being returned is the one to report
    return Unexpected(Errorf("state: {}", st.error()));
  }
  // Concurrent writes share one commit (and one WAL sync) from here on.
  (*db)->EnableGroupedCommits();
  return std::unique_ptr<SQLiteStore>(new SQLiteStore(std::move(*db), cfg));
}

}  // namespace qmhub::state
