#pragma once

// SQLite access: every database file of the server is opened with
// OpenSQLite, which gives a handle with exactly one connection, the
// write-ahead-log journal, a busy timeout and enforced foreign keys. The one
// connection is opened once and kept until Close, so the per-connection
// settings (busy timeout, foreign keys) can never be lost to a replacement
// connection.
//
// Two levels of use:
//  - the DB interface (Exec, Query, Begin, Ping): each call waits for the
//    connection under its context, runs, reads every row and gives the
//    connection back;
//  - Acquire: an exclusive lease of the connection for prepared statements
//    with explicit binds and steps.
// A context that ends while a statement runs interrupts it (the call then
// fails with the context's error).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbutil/db.h"
#include "kit/time.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qmhub::logging {
class Logger;
}  // namespace qmhub::logging

namespace qmhub::dbutil {

struct TightenedFile;

// The opener's settings, built fresh for every OpenSQLite call.
struct config {
  Duration busyTimeout = std::chrono::seconds(5);
  // Told of every file the opener took group and other access from.
  std::function<void(const std::vector<TightenedFile>&)> tightened;
};

// Edits the opener's settings.
using Option = std::function<void(config&)>;

// Sets the busy timeout, unchecked: zero or negative means no waiting for
// locks at all.
Option WithBusyTimeout(Duration d);

// A database file found readable by others is tightened by the opener, and
// log then carries one warning per file (LogTightened, with component).
Option WithTightenedLog(const logging::Logger& log, std::string component);

class SQLiteDB;
struct SQLiteShared;

// A prepared statement on a leased connection. Parameters are numbered from
// 1. Movable; finalised on destruction.
class SQLiteStmt {
 public:
  SQLiteStmt() = default;
  SQLiteStmt(SQLiteStmt&& other) noexcept;
  SQLiteStmt& operator=(SQLiteStmt&& other) noexcept;
  SQLiteStmt(const SQLiteStmt&) = delete;
  SQLiteStmt& operator=(const SQLiteStmt&) = delete;
  ~SQLiteStmt();

  int ParamCount() const;
  Status BindNull(int i);
  Status BindInt64(int i, int64_t v);
  Status BindDouble(int i, double v);
  Status BindText(int i, std::string_view v);
  // An empty blob is bound as a zero-length blob, not as NULL.
  Status BindBlob(int i, std::string_view v);
  Status Bind(int i, const Value& v);
  // Binds args to parameters 1..n; their number must match.
  Status BindAll(const Args& args);

  // One step: true when a row is ready, false when the statement is done.
  Result<bool> Step();
  // Resets for another run and clears the bindings.
  Status Reset();
  Status Close();

  int ColumnCount() const;
  std::string ColumnName(int i) const;
  // The cell of column i of the current row (integer, float, text, blob or
  // NULL as SQLite holds it).
  Value ColumnValue(int i) const;
  bool ColumnIsNull(int i) const;
  int64_t ColumnInt64(int i) const;
  double ColumnDouble(int i) const;
  std::string ColumnText(int i) const;
  std::string ColumnBlob(int i) const;

 private:
  friend class SQLiteConn;
  friend struct SQLiteAccess;
  SQLiteStmt(std::shared_ptr<SQLiteShared> shared, sqlite3_stmt* stmt)
      : shared_(std::move(shared)), stmt_(stmt) {}
  Error lastError(int rc) const;
  std::shared_ptr<SQLiteShared> shared_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Exclusive use of the handle's one connection; given back on destruction.
class SQLiteConn {
 public:
  SQLiteConn(SQLiteConn&& other) noexcept;
  SQLiteConn& operator=(SQLiteConn&& other) noexcept;
  SQLiteConn(const SQLiteConn&) = delete;
  SQLiteConn& operator=(const SQLiteConn&) = delete;
  ~SQLiteConn();

  // Prepares the first statement of sql; trailing text other than blanks,
  // comments and ";" is refused.
  Result<SQLiteStmt> Prepare(std::string_view sql);
  // Runs every statement of sql in turn, binding args to their parameters
  // in order; gives the rows changed by the last one.
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const Args& args = {});
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Args& args = {});
  // Runs stmt to its end, ignoring rows; gives the rows it changed.
  Result<int64_t> ExecPrepared(const Context& ctx, SQLiteStmt& stmt);
  Result<Rows> QueryPrepared(const Context& ctx, SQLiteStmt& stmt);

  // Interrupts whatever statement runs on this connection once ctx ends,
  // until the returned guard is destroyed.
  class InterruptGuard {
   public:
    InterruptGuard(InterruptGuard&&) noexcept = default;
    ~InterruptGuard();

   private:
    friend class SQLiteConn;
    InterruptGuard() = default;
    std::shared_ptr<SQLiteShared> shared_;
    Context::Registration registration_;
  };
  [[nodiscard]] InterruptGuard InterruptOn(const Context& ctx);

  int64_t Changes() const;
  int64_t LastInsertRowID() const;

  // Gives the connection back now (the destructor does it otherwise).
  void Release();

 private:
  friend class SQLiteDB;
  friend struct SQLiteAccess;
  explicit SQLiteConn(std::shared_ptr<SQLiteShared> shared) : shared_(std::move(shared)) {}
  sqlite3* handle() const;
  std::shared_ptr<SQLiteShared> shared_;
  // Held by a group's leader: statements are not interrupted (see
  // InterruptOn); the context is checked before each one instead.
  bool no_interrupt_ = false;
};

class SQLiteDB final : public DB {
 public:
  ~SQLiteDB() override;

  // Waits for the connection until ctx ends (its error is returned then).
  Result<SQLiteConn> Acquire(const Context& ctx);

  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  // With grouped commits, a write that finds the connection busy waits in
  // line for the group under way while the caller goes on; then runs on the
  // thread that ends its group.
  void ExecThen(const Context& ctx, std::string_view sql, const Args& args,
                std::function<void(Result<int64_t>)> then) override;
  // Outside a transaction a prepared statement keeps only its text and
  // takes the connection for each run.
  Result<std::unique_ptr<Stmt>> Prepare(const Context& ctx, std::string_view sql) override;
  Result<std::unique_ptr<Tx>> Begin(const Context& ctx) override;
  // With grouped commits, fn is one write of a group: it runs on the thread
  // that leads the group (not necessarily the caller's), inside its own
  // savepoint, with the caller waiting; the Querier and its statements are
  // valid during fn only, and fn must not use the handle itself.
  Status InTx(const Context& ctx, const std::function<Status(Querier&)>& fn) override;
  Status Ping(const Context& ctx) override;
  // Writes the header's user version back unchanged, in one transaction.
  Status ProbeWrite(const Context& ctx) override;
  Status Close() override;
  std::string_view Driver() const override { return "sqlite"; }

  const std::string& path() const { return path_; }

  // From now on writes are grouped: Exec, a prepared statement's Exec, InTx
  // and every transaction join the next group transaction, each inside its
  // own savepoint, and return once the group is committed (one commit, one
  // WAL sync, for all of them). The caller that finds the connection free
  // leads the group: it runs its own write, then the writes of everyone
  // queued behind it, back to back, taking more as they arrive, commits once
  // and wakes each writer once with its own outcome. A writer's failure (its
  // error, or its context ended before or between its statements) rolls
  // back its savepoint only. Writers queued when the group commits form the
  // next one, which the same thread leads at once (a few groups at most
  // before it hands over); a lone writer waits for nothing. A transaction of Begin runs
  // its statements on its own thread and leads a group of its own. On a
  // database file, Query (and a prepared statement's Query) outside a
  // transaction runs on one of a few read connections and sees the
  // committed writes, without waiting for an open group; Acquire and Ping,
  // and every query of an in-memory database, wait their turn with the
  // writers. Query must not write.
  //
  // On a database file in WAL mode a group commits without flushing and
  // hands the connection to the next group at once; its writers return
  // once the log file is flushed past their commit (by one flush shared by
  // every group committed before it started), so the next group's writes
  // overlap this one's flush. A committed write is readable from its
  // commit on, before its writer returns. Under a DeferredFlush bound to
  // the writer's context, the write returns at its commit and Wait waits
  // for the flush (the handle's flusher thread starts it, at once or, for
  // writers in no hurry, a few milliseconds later unless another flush
  // covers the commit first). After a failed
  // flush every later write fails: what was committed may not be on disk.
  // Writes through Acquire flush at their own commit, as before grouping.
  // Called once, after the schema is in place.
  void EnableGroupedCommits();

  // Tests: what flushes the log file after grouped commits, given its
  // descriptor (fdatasync by default); 0, or the errno value of a failure.
  void SetLogFlushForTesting(std::function<int(int fd)> flush);
  // Replaces how long a flush whose writers are in no hurry (a
  // DeferredFlush that FlushesLate) waits to be covered by another (5 ms).
  void SetLateFlushDelayForTesting(std::chrono::milliseconds delay);

  // What grouping has done so far: callers waiting for the connection now,
  // group transactions committed, writers that were part of one, and the
  // flushes of the log file made after grouped commits.
  struct GroupedCommitStats {
    int64_t waiting = 0;
    int64_t commits = 0;
    int64_t writes = 0;
    int64_t flushes = 0;
  };
  GroupedCommitStats GroupStats() const;

 private:
  bool grouped() const;
  Result<std::unique_ptr<Tx>> begin(const Context& ctx);
  friend Result<std::unique_ptr<SQLiteDB>> OpenSQLite(std::string_view path,
                                                      const std::vector<Option>& options);
  friend struct SQLiteAccess;
  explicit SQLiteDB(std::string path);
  std::string path_;
  std::shared_ptr<SQLiteShared> shared_;
};

// A file whose group and other bits CreatePrivateFile took away, with its
// mode before (the permission bits only).
struct TightenedFile {
  std::string path;
  unsigned mode_before = 0;
};

// Creates the database file at path, readable and writable by its owner
// only, when it is not there yet; call it before the first OpenSQLite of a
// file holding secrets: SQLite gives the "-wal" and "-shm" files the mode of
// the database file. In-memory and "file:" URIs are left alone; an existing
// file keeps its owner's bits and loses any group and other bits, with its
// "-wal" and "-shm" files. A path in a missing directory is left to the
// opener, which then fails with its own message. The answer lists the files it tightened so that
// the caller can say so (empty for a new or an already private file).
Result<std::vector<TightenedFile>> CreatePrivateFile(std::string_view path);

// One warning per file at log: "<component>: database file was readable by
// other users; access limited to its owner" with "path", "mode_before" and
// "mode" (octal, four digits).
void LogTightened(const logging::Logger& log, std::string_view component,
                  const std::vector<TightenedFile>& files);

// Opens the database file at path (passed to SQLite unchanged; SQLite
// creates the file but not its directory). Every database file holds what
// only the server may read: the file is made by CreatePrivateFile first, so
// a new one and its "-wal" and "-shm" files are the owner's alone, and a
// looser existing one is tightened (and reported, see WithTightenedLog).
// Then it applies, in this order,
// "PRAGMA journal_mode=WAL", "PRAGMA busy_timeout=<ms>" and
// "PRAGMA foreign_keys=ON", then pings. Failures: "open sqlite at %q: %w",
// "apply %q: %w" (the statement that failed), "ping sqlite at %q: %w"; on
// every failure the handle is closed and none is returned.
Result<std::unique_ptr<SQLiteDB>> OpenSQLite(std::string_view path,
                                             const std::vector<Option>& options = {});

}  // namespace qmhub::dbutil
