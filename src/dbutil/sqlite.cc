#include "dbutil/sqlite.h"
#include "dbutil/sqlite_wal_vfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <semaphore.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "kit/files.h"
#include "kit/next_wake.h"
#include "kit/text.h"
#include "logging/logger.h"

namespace qmhub::dbutil {

// Prepared statements of one connection, kept by their text so that the
// statements a server runs again and again are parsed once. A statement in
// use is marked so; a second use of the same text meanwhile prepares its own.
class SQLiteStmtCache {
 public:
  SQLiteStmtCache() = default;
  SQLiteStmtCache(const SQLiteStmtCache&) = delete;
  SQLiteStmtCache& operator=(const SQLiteStmtCache&) = delete;
  ~SQLiteStmtCache() { Clear(); }

  // The cached statement of sql, now marked in use; null when there is none
  // free.
  sqlite3_stmt* Take(std::string_view sql) {
    auto it = map_.find(sql);
    if (it == map_.end() || it->second.in_use) return nullptr;
    it->second.in_use = true;
    return it->second.stmt;
  }
  // Gives back a statement of Take (reset, bindings cleared).
  void Give(std::string_view sql, sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    auto it = map_.find(sql);
    if (it != map_.end() && it->second.stmt == stmt) {
      it->second.in_use = false;
      return;
    }
    sqlite3_finalize(stmt);
  }
  // Keeps a freshly prepared statement of sql (finalised when the text is
  // cached already); reset and bindings cleared.
  void Keep(std::string_view sql, sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (map_.contains(sql)) {
      sqlite3_finalize(stmt);
      return;
    }
    if (map_.size() >= kMaxStatements) dropIdle();
    map_.emplace(std::string(sql), Entry{stmt, false});
  }
  // Finalises every statement; called before the connection closes.
  void Clear() {
    for (auto& [sql, e] : map_) sqlite3_finalize(e.stmt);
    map_.clear();
  }

 private:
  static constexpr size_t kMaxStatements = 128;
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  void dropIdle() {
    std::erase_if(map_, [](auto& kv) {
      if (kv.second.in_use) return false;
      sqlite3_finalize(kv.second.stmt);
      return true;
    });
  }
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> map_;
};

// One caller waiting for the handle's connection, in order of arrival:
//  - kWrite: a grouped write, a closure over the connection that the lease
//    holder of a group runs in the writer's place, inside its own savepoint;
//  - kTx: a grouped transaction whose statements its own thread runs;
//  - kLease: a plain lease (Acquire, and every call before grouping).
// The waiter's thread sleeps on its own semaphore, posted exactly once:
// with its write's outcome (kDone), with the lease (kLead), or when it
// leaves the queue (kGone: its context ended or the handle closed).
struct SQLiteWaiter {
  enum class Kind { kWrite, kTx, kLease };
  enum class State { kQueued, kTaken, kDone, kLead, kGone };

  SQLiteWaiter(Kind k, const Context& c) : kind(k), ctx(&c) { sem_init(&sem, 0, 0); }
  SQLiteWaiter(const SQLiteWaiter&) = delete;
  SQLiteWaiter& operator=(const SQLiteWaiter&) = delete;
  ~SQLiteWaiter() { sem_destroy(&sem); }

  void Post() { sem_post(&sem); }
  void Wait() {
    while (sem_wait(&sem) != 0 && errno == EINTR) {
    }
  }

  const Kind kind;
  const Context* ctx;
  // kWrite: the write, and its outcome (set by the leader before kDone).
  const std::function<Result<int64_t>(SQLiteConn&, const Context&)>* run = nullptr;
  Result<int64_t> result = 0;
  // kWrite under a DeferredFlush: woken at the commit, with the number of
  // the commit whose flush is still due (0: nothing is due).
  bool early = false;
  // Under a DeferredFlush whose flush may start late (FlushesLate): the
  // flusher thread waits a little for another flush to cover it.
  bool flush_late = false;
  uint64_t flush_seq = 0;
  // kWrite of one statement: run without a savepoint of its own.
  bool single = false;
  // kDone: the writers of the same group this one wakes in turn once it
  // is woken, so that the leader wakes only the first and goes on.
  SQLiteWaiter* relay[2] = {nullptr, nullptr};
  // kWrite of ExecThen: nobody sleeps on sem; the write's owner, which
  // gets the outcome (and is freed) once no lease is held.
  struct SQLiteAsyncWrite* async = nullptr;
  bool queued = false;  // under the handle's mu
  bool closed = false;  // kGone because the handle closed; under mu
  std::atomic<State> state{State::kQueued};
  sem_t sem;
};

// State shared by the handle, its lease and its statements.
struct SQLiteShared {
  std::string path;
  std::mutex mu;
  bool busy = false;    // the connection is leased (plainly or to a group)
  bool closed = false;  // Close was called
  // The one connection. Opened lazily by the first lease and kept until
  // Close; touched only by the lease holder, or under mu while not busy.
  sqlite3* db = nullptr;
  SQLiteStmtCache stmts;  // of db; used by the lease holder only
  // Set when the context of the running call ends; the progress handler
  // then stops the statement even if it started after sqlite3_interrupt.
  std::atomic<bool> cancelled{false};

  // Callers waiting for the connection, in order of arrival; the lease goes
  // from one holder straight to the first of them.
  std::deque<SQLiteWaiter*> queue;

  // Grouped commits (EnableGroupedCommits). The writer that finds the
  // connection free leads a group: it begins one transaction, runs its own
  // write and then every write queued behind it, each in its own savepoint,
  // back to back, and takes more as they arrive; when none is left it
  // commits once, wakes each writer once with its own outcome and hands
  // the connection to the first caller that queued meanwhile.
  std::atomic<bool> grouped{false};
  int64_t commits = 0;  // groups committed; under mu
  int64_t writes = 0;   // writes whose savepoint a committed group kept; under mu

  // Flushing after the commit (grouped commits on a file in WAL mode). The
  // connection commits without a flush of its own (synchronous=NORMAL) and
  // hands itself to the next group at once; the group's writers learn
  // their outcome only once the WAL file is flushed past their commit, by
  // whichever committer's flush covers it. So the next group runs while
  // this one's flush is under way; a group that commits during a flush
  // starts its own beside it (two at most at once), and groups that commit
  // while two run share the next one. Writers under a DeferredFlush learn their outcome
  // at the commit and wait for the flush later; when every writer of a
  // group did so, the handle's flusher thread flushes for them. Before
  // grouping starts, commits flush as usual.
  bool flush_checked = false;  // the first group looked at the journal mode; lease holder
  bool flush_on = false;       // commits go without their own flush; lease holder
  bool lease_flushes = false;  // a plain lease holds it: its commits flush; lease holder
  std::string wal_path;        // set with flush_on, before any deferred flush
  std::mutex fmu;
  std::condition_variable fcv;          // writers waiting for a flush
  std::condition_variable flusher_cv;   // the flusher thread, waiting for work
  uint64_t committed = 0;      // groups committed without their own flush; under fmu
  uint64_t flushed = 0;        // the last of them a finished flush covered; under fmu
  int64_t flushes = 0;         // flushes of the log file that succeeded; under fmu
  int flushing = 0;            // flushes under way (kMaxFlushes at most); under fmu
  uint64_t flushing_upto = 0;  // the last commit one of them covers; under fmu
  int wal_fd = -1;             // opened by the first flush, under fmu
  std::optional<Error> flush_error;  // once a flush failed, every later one fails; under fmu
  std::thread flusher;         // started by the first group that left its flush to it; under fmu
  // The commits left to the flusher thread, in order, each with the time
  // its flush is to start by; under fmu.
  std::deque<std::pair<uint64_t, std::chrono::steady_clock::time_point>> flush_due;
  // How long the flusher thread leaves a commit whose writers are in no
  // hurry (FlushesLate) for another flush to cover: a command's answer
  // usually comes, and is flushed, well within it. Under fmu.
  std::chrono::steady_clock::duration late_flush_delay = DeferredFlush::kLateDelay;
  std::function<int(int)> flush_fn;  // tests' replacement of fdatasync; under fmu
  NextWake flusher_wake;  // the flusher thread's; under fmu
  bool flusher_stop = false;   // Close was called; under fmu

  ~SQLiteShared() {
    if (wal_fd >= 0) ::close(wal_fd);
  }

  // Read connections (grouped commits on a file only): a query outside a
  // transaction runs on one of them and sees the last committed group, so
  // reads neither wait for an open group nor hold writers back. Every
  // write that has returned is committed, hence visible to them.
  struct Reader {
    sqlite3* db = nullptr;
    std::atomic<bool> cancelled{false};
    SQLiteStmtCache stmts;
  };
  std::atomic<bool> readers{false};
  int busy_timeout_ms = 5000;
  std::mutex rmu;
  std::condition_variable rcv;
  std::vector<std::unique_ptr<Reader>> idle_readers;  // under rmu
  size_t open_readers = 0;                            // under rmu
  bool readers_closed = false;                        // under rmu

  // Gives the connection to the first waiter (returned, to be posted once
  // mu is released), or frees it; under mu. A closed handle's connection
  // is closed by the caller when the result of takeClosedLocked says so.
  SQLiteWaiter* handOnLocked() {
    if (!queue.empty()) {
      SQLiteWaiter* next = queue.front();
      queue.pop_front();
      next->queued = false;
      next->state.store(SQLiteWaiter::State::kLead, std::memory_order_relaxed);
      return next;
    }
    busy = false;
    return nullptr;
  }
  // The connection to close now that the handle is closed and free; under mu.
  sqlite3* takeClosedLocked() {
    if (!closed || busy || db == nullptr) return nullptr;
    stmts.Clear();
    sqlite3* d = db;
    db = nullptr;
    return d;
  }
};

using SQLiteWriteFn = std::function<Result<int64_t>(SQLiteConn&, const Context&)>;

// A write of ExecThen left in line while its caller went on: it owns the
// statement, the arguments and the context its waiter points at.
struct SQLiteAsyncWrite {
  SQLiteAsyncWrite(std::shared_ptr<SQLiteShared> s, const Context& c, std::string_view q,
                   const Args& a, std::function<void(Result<int64_t>)> t,
                   std::shared_ptr<WriteHealth> h)
      : shared(std::move(s)),
        ctx(c),
        sql(q),
        args(a),
        then(std::move(t)),
        health(std::move(h)),
        fn([this](SQLiteConn& conn, const Context& in) { return conn.Exec(in, sql, args); }),
        waiter(SQLiteWaiter::Kind::kWrite, ctx) {
    waiter.run = &fn;
    waiter.single = SingleStatement(sql);
    // It goes on at its commit; the flusher flushes it a little later,
    // unless another flush covers it first.
    waiter.early = true;
    waiter.flush_late = true;
    waiter.async = this;
  }
  std::shared_ptr<SQLiteShared> shared;
  Context ctx;
  std::string sql;
  Args args;
  std::function<void(Result<int64_t>)> then;
  std::shared_ptr<WriteHealth> health;
  SQLiteWriteFn fn;
  SQLiteWaiter waiter;
};

struct SQLiteAccess {
  // Waits for the connection in order of arrival: Ok once w holds it, or
  // the context's error or kErrClosed. A kWrite waiter may instead come
  // back run by another group's leader (w.state is kDone then).
  static Status waitTurn(const std::shared_ptr<SQLiteShared>& s, const Context& ctx,
                         SQLiteWaiter& w);
  static Result<SQLiteConn> acquire(const std::shared_ptr<SQLiteShared>& s, const Context& ctx);
  static Status openLocked(SQLiteShared& s);
  // One grouped write: run by this thread as the leader of a new group, or
  // by the leader of the group it joins.
  // single: fn runs one statement, without a savepoint of its own.
  static Result<int64_t> groupedWrite(const std::shared_ptr<SQLiteShared>& s, const Context& ctx,
                                      bool single, const SQLiteWriteFn& fn);
  static Result<int64_t> groupedExec(const std::shared_ptr<SQLiteShared>& s, const Context& ctx,
                                     std::string_view sql, const Args& args);
  // ExecThen on a grouping handle: while the connection is busy the write
  // waits in line on its own, with then (true); false leaves then with the
  // caller, who writes as Exec does.
  static bool queueWhileBusy(const std::shared_ptr<SQLiteShared>& s,
                             const std::shared_ptr<WriteHealth>& health, const Context& ctx,
                             std::string_view sql, const Args& args,
                             std::function<void(Result<int64_t>)>& then);
  // Leads groups on this thread, from w (an ExecThen write handed the
  // lease) on, for as long as the lease goes on to such a write.
  static void leadAsync(const std::shared_ptr<SQLiteShared>& s, SQLiteWaiter* w);
  // An ExecThen write's outcome is settled: its then runs at runSettled.
  static void settle(SQLiteWaiter* w);
  // Runs the then of every ExecThen write of s settled on this thread; only
  // where this thread holds none of its leases, since a then may write.
  static void runSettled(const SQLiteShared* s);
  // This thread let go of the lease: it leads the ExecThen write the lease
  // went on to, if one, then runs the thens settled here.
  static void leaseGone(const std::shared_ptr<SQLiteShared>& s, SQLiteWaiter* async_next);
  // Hands the lease on from a holder: the waiter that got it when that is
  // an ExecThen write, for the caller to lead; any other is woken.
  static SQLiteWaiter* handOn(const std::shared_ptr<SQLiteShared>& s);
  // The lease holder's group: begins the transaction.
  static Status beginGroup(SQLiteConn& conn);
  // The lease holder, before the first group's BEGIN: turns flushing after
  // the commit on when the journal is a WAL file.
  static void checkFlushAfter(SQLiteConn& conn);
  // Waits until the WAL file is flushed past commit number seq, flushing
  // it itself when no flush is under way.
  static Status flushThrough(SQLiteShared& s, uint64_t seq);
  // One flush of every commit counted so far; fmu held (lock), no flush
  // under way. Released meanwhile.
  static void flushLocked(SQLiteShared& s, std::unique_lock<std::mutex>& lock);
  // Leaves the flush of commit number seq to the flusher thread (started
  // on first use): it starts one at once, or late (after the handle's late
  // flush delay), unless another flush covered that commit first.
  static void kickFlusher(SQLiteShared& s, uint64_t seq, bool late);
  // Waits until the WAL file is flushed past commit number seq, flushing
  // it itself only once the flusher thread is gone.
  static Status awaitFlush(SQLiteShared& s, uint64_t seq);
  static void stopFlusher(SQLiteShared& s);
  // Runs one write in its own savepoint on the leader's connection.
  static void runWrite(SQLiteConn& conn, SQLiteWaiter& w);
  // Runs the writes queued next, as they come, until none is left (or the
  // group is full, or a caller that must run on its own thread is next);
  // each one run is added to members. False when a failure ended the
  // transaction (the writes not run yet are queued again, first).
  static bool runQueued(SQLiteConn& conn, std::vector<SQLiteWaiter*>& members, size_t kept_before);
  // Commits (unless lost), settles every member's outcome, hands the
  // connection on and wakes each member but own. own_kept tells whether
  // the leader's own work (a transaction's savepoint) was kept; the
  // group's outcome is returned for it. With keep, when writes are queued
  // next the connection stays with the caller (*kept_lease is set) to lead
  // them at once, without a hand-over.
  // An ExecThen write that the connection went on to is not woken but
  // given back in *async_next, for the caller to lead once it is done
  // here; members that are ExecThen writes are settled.
  static Status endGroup(SQLiteConn& conn, std::vector<SQLiteWaiter*>& members,
                         SQLiteWaiter* own, bool own_kept, bool lost, bool keep,
                         bool* kept_lease, SQLiteWaiter** async_next);
  // Wakes writers whose outcome is settled (kDone), as a binary tree.
  static void wakeDone(std::vector<SQLiteWaiter*>& done);
  // Gives a lease back (or closes the connection of a closed handle).
  static void release(const std::shared_ptr<SQLiteShared>& s);
  static sqlite3* handle(const SQLiteConn& c) { return c.handle(); }
  static std::shared_ptr<SQLiteShared> shared(const SQLiteConn& c) { return c.shared_; }
  // A query through a connection's statement cache.
  struct CachedStmt;
  static Result<Rows> cachedQuery(const std::shared_ptr<SQLiteShared>& s, SQLiteStmtCache& cache,
                                  sqlite3* db, const Context& ctx, std::string_view sql,
                                  const Args& args);
  // Runs a query on a read connection; nullopt when the handle has none.
  static std::optional<Result<Rows>> readerQuery(const std::shared_ptr<SQLiteShared>& s,
                                                 const Context& ctx, std::string_view sql,
                                                 const Args& args);
  static void closeReaders(SQLiteShared& s);
};

namespace {

// Error of a failed SQLite call: the engine's message, with a category cause
// chosen by the extended result code.
Error sqliteError(sqlite3* db, int rc) {
  int ext = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  if ((rc & 0xff) != (ext & 0xff)) ext = rc;  // the handle's code belongs to another call
  std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  std::vector<Error> causes;
  switch (ext) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
      causes.emplace_back(kErrUniqueViolation);
      break;
    case SQLITE_CONSTRAINT_FOREIGNKEY:
      causes.emplace_back(kErrForeignKeyViolation);
      break;
    default:
      break;
  }
  switch (ext & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      causes.emplace_back(kErrStorageFailure);
      break;
    default:
      break;
  }
  return Error(std::move(msg), std::move(causes));
}

// The error of a statement that failed with rc while ctx bounded it.
Error callError(const Context& ctx, sqlite3* db, int rc) {
  if ((rc == SQLITE_INTERRUPT) && ctx.Done()) return ctx.Err();
  return sqliteError(db, rc);
}

int progressHandler(void* arg) {
  auto* s = static_cast<SQLiteShared*>(arg);
  return s->cancelled.load(std::memory_order_relaxed) ? 1 : 0;
}

int readerProgressHandler(void* arg) {
  auto* r = static_cast<SQLiteShared::Reader*>(arg);
  return r->cancelled.load(std::memory_order_relaxed) ? 1 : 0;
}

bool blankTail(std::string_view rest) {
  for (char c : rest) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') return false;
  }
  return true;
}

Error argCountError(size_t want, size_t got) {
  return Error(fmt::format("dbutil: sql: expected {} arguments, got {}", want, got));
}

Status stepAll(sqlite3* db, const Context& ctx, SQLiteStmt& stmt) {
  for (;;) {
    auto r = stmt.Step();
    if (!r) {
      if (ctx.Done() && sqlite3_errcode(db) == SQLITE_INTERRUPT) return Unexpected(ctx.Err());
      return Unexpected(r.error());
    }
    if (!*r) return Ok();
  }
}

Result<Rows> readAll(sqlite3* db, const Context& ctx, SQLiteStmt& stmt) {
  auto names = std::make_shared<std::vector<std::string>>();
  int n = stmt.ColumnCount();
  names->reserve(n);
  for (int i = 0; i < n; ++i) names->push_back(stmt.ColumnName(i));
  Rows rows(std::move(names));
  for (;;) {
    auto r = stmt.Step();
    if (!r) {
      if (ctx.Done() && sqlite3_errcode(db) == SQLITE_INTERRUPT) return Unexpected(ctx.Err());
      return Unexpected(r.error());
    }
    if (!*r) break;
    std::vector<Value> values;
    values.reserve(n);
    for (int i = 0; i < n; ++i) values.push_back(stmt.ColumnValue(i));
    rows.Append(std::move(values));
  }
  return rows;
}

}  // namespace

// A statement of a cache in use: given back to the cache (or kept there,
// when freshly prepared) when it goes.
struct SQLiteAccess::CachedStmt {
  CachedStmt(std::shared_ptr<SQLiteShared> s, SQLiteStmtCache& c, std::string_view text,
             sqlite3_stmt* raw, bool is_fresh)
      : stmt(std::move(s), raw), cache(c), sql(text), fresh(is_fresh) {}
  CachedStmt(const CachedStmt&) = delete;
  CachedStmt& operator=(const CachedStmt&) = delete;
  ~CachedStmt() {
    sqlite3_stmt* raw = stmt.stmt_;
    stmt.stmt_ = nullptr;
    if (fresh) {
      cache.Keep(sql, raw);
    } else {
      cache.Give(sql, raw);
    }
  }
  SQLiteStmt stmt;
  SQLiteStmtCache& cache;
  std::string_view sql;
  bool fresh;
};

Result<Rows> SQLiteAccess::cachedQuery(const std::shared_ptr<SQLiteShared>& s,
                                       SQLiteStmtCache& cache, sqlite3* db, const Context& ctx,
                                       std::string_view sql, const Args& args) {
  sqlite3_stmt* raw = cache.Take(sql);
  const bool fresh = raw == nullptr;
  if (fresh) {
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    if (rc != SQLITE_OK) return Unexpected(callError(ctx, db, rc));
    if (raw == nullptr) return Unexpected(Error("dbutil: sql: no statement in the text"));
    if (!blankTail(sql.substr(tail - sql.data()))) {
      sqlite3_finalize(raw);
      return Unexpected(Error("dbutil: sql: the text holds more than one statement"));
    }
  }
  CachedStmt use(s, cache, sql, raw, fresh);
  if (auto st = use.stmt.BindAll(args); !st) return Unexpected(st.error());
  return readAll(db, ctx, use.stmt);
}


Option WithBusyTimeout(Duration d) {
  return [d](config& c) { c.busyTimeout = d; };
}

Option WithTightenedLog(const logging::Logger& log, std::string component) {
  return [log, component = std::move(component)](config& c) {
    c.tightened = [log, component](const std::vector<TightenedFile>& files) {
      LogTightened(log, component, files);
    };
  };
}

void LogTightened(const logging::Logger& log, std::string_view component,
                  const std::vector<TightenedFile>& files) {
  const std::string msg =
      std::string(component) +
      ": database file was readable by other users; access limited to its owner";
  for (const auto& f : files) {
    log.Warn(msg, logging::Str("path", f.path),
             logging::Str("mode_before", fmt::format("{:04o}", f.mode_before)),
             logging::Str("mode", fmt::format("{:04o}", f.mode_before & 0700)));
  }
}

// ---------------------------------------------------------------------------
// SQLiteStmt

SQLiteStmt::SQLiteStmt(SQLiteStmt&& other) noexcept
    : shared_(std::move(other.shared_)), stmt_(other.stmt_) {
  other.stmt_ = nullptr;
}

SQLiteStmt& SQLiteStmt::operator=(SQLiteStmt&& other) noexcept {
  if (this != &other) {
    (void)Close();  // the replaced handle's close has nobody to tell
    shared_ = std::move(other.shared_);
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

SQLiteStmt::~SQLiteStmt() { (void)Close(); }  // a destructor has nobody to tell

Status SQLiteStmt::Close() {
  if (stmt_ != nullptr) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
  return Ok();
}

Error SQLiteStmt::lastError(int rc) const {
  return sqliteError(stmt_ != nullptr ? sqlite3_db_handle(stmt_) : nullptr, rc);
}

int SQLiteStmt::ParamCount() const { return stmt_ ? sqlite3_bind_parameter_count(stmt_) : 0; }

#define QMHUB_SQLITE_BIND(call)                                 \
  do {                                                          \
    if (stmt_ == nullptr) return Unexpected(Error(kErrClosed)); \
    int rc = (call);                                            \
    if (rc != SQLITE_OK) return Unexpected(lastError(rc));      \
    return Ok();                                                \
  } while (0)

Status SQLiteStmt::BindNull(int i) { QMHUB_SQLITE_BIND(sqlite3_bind_null(stmt_, i)); }
Status SQLiteStmt::BindInt64(int i, int64_t v) {
  QMHUB_SQLITE_BIND(sqlite3_bind_int64(stmt_, i, v));
}
Status SQLiteStmt::BindDouble(int i, double v) {
  QMHUB_SQLITE_BIND(sqlite3_bind_double(stmt_, i, v));
}
Status SQLiteStmt::BindText(int i, std::string_view v) {
  // A null data pointer would bind NULL; an empty text must stay a text.
  QMHUB_SQLITE_BIND(sqlite3_bind_text64(stmt_, i, v.data() != nullptr ? v.data() : "", v.size(),
                                        SQLITE_TRANSIENT, SQLITE_UTF8));
}
Status SQLiteStmt::BindBlob(int i, std::string_view v) {
  if (v.empty()) QMHUB_SQLITE_BIND(sqlite3_bind_zeroblob(stmt_, i, 0));
  QMHUB_SQLITE_BIND(sqlite3_bind_blob64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT));
}
#undef QMHUB_SQLITE_BIND

Status SQLiteStmt::Bind(int i, const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return BindNull(i);
    case Kind::kInt:
    case Kind::kBool:
      return BindInt64(i, v.int_value());
    case Kind::kFloat:
      return BindDouble(i, v.float_value());
    case Kind::kText:
      return BindText(i, v.bytes());
    case Kind::kBlob:
      return BindBlob(i, v.bytes());
  }
  return BindNull(i);
}

Status SQLiteStmt::BindAll(const Args& args) {
  int n = ParamCount();
  if (static_cast<size_t>(n) != args.size()) return Unexpected(argCountError(n, args.size()));
  for (int i = 0; i < n; ++i) {
    auto st = Bind(i + 1, args[i]);
    if (!st) return st;
  }
  return Ok();
}

Result<bool> SQLiteStmt::Step() {
  if (stmt_ == nullptr) return Unexpected(Error(kErrClosed));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error err = lastError(rc);
  sqlite3_reset(stmt_);
  return Unexpected(std::move(err));
}

Status SQLiteStmt::Reset() {
  if (stmt_ == nullptr) return Unexpected(Error(kErrClosed));
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  return Ok();
}

int SQLiteStmt::ColumnCount() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

std::string SQLiteStmt::ColumnName(int i) const {
  const char* name = stmt_ ? sqlite3_column_name(stmt_, i) : nullptr;
  return name != nullptr ? name : "";
}

bool SQLiteStmt::ColumnIsNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
int64_t SQLiteStmt::ColumnInt64(int i) const { return sqlite3_column_int64(stmt_, i); }
double SQLiteStmt::ColumnDouble(int i) const { return sqlite3_column_double(stmt_, i); }

std::string SQLiteStmt::ColumnText(int i) const {
  const unsigned char* p = sqlite3_column_text(stmt_, i);
  int n = sqlite3_column_bytes(stmt_, i);
  return p != nullptr ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

std::string SQLiteStmt::ColumnBlob(int i) const {
  const void* p = sqlite3_column_blob(stmt_, i);
  int n = sqlite3_column_bytes(stmt_, i);
  return p != nullptr ? std::string(static_cast<const char*>(p), n) : std::string();
}

Value SQLiteStmt::ColumnValue(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      return Value(static_cast<int64_t>(sqlite3_column_int64(stmt_, i)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(stmt_, i));
    case SQLITE_TEXT:
      return Value::Text(ColumnText(i));
    case SQLITE_BLOB:
      return Value::Blob(ColumnBlob(i));
    default:
      return Value();
  }
}

// ---------------------------------------------------------------------------
// SQLiteConn

SQLiteConn::SQLiteConn(SQLiteConn&& other) noexcept
    : shared_(std::move(other.shared_)), no_interrupt_(other.no_interrupt_) {}

SQLiteConn& SQLiteConn::operator=(SQLiteConn&& other) noexcept {
  if (this != &other) {
    Release();
    shared_ = std::move(other.shared_);
    no_interrupt_ = other.no_interrupt_;
  }
  return *this;
}

SQLiteConn::~SQLiteConn() { Release(); }

void SQLiteConn::Release() {
  if (!shared_) return;
  auto s = std::move(shared_);
  no_interrupt_ = false;
  SQLiteAccess::release(s);
}

sqlite3* SQLiteConn::handle() const { return shared_ ? shared_->db : nullptr; }

SQLiteConn::InterruptGuard::~InterruptGuard() {
  registration_ = Context::Registration();  // no callback runs after this
  if (shared_) shared_->cancelled.store(false);
}

SQLiteConn::InterruptGuard SQLiteConn::InterruptOn(const Context& ctx) {
  InterruptGuard guard;
  // An interrupted write inside a transaction rolls the whole transaction
  // back, which in a group would undo the other writers' work too; grouped
  // writers see their context only between statements.
  if (!shared_ || no_interrupt_) return guard;
  guard.shared_ = shared_;
  shared_->cancelled.store(false);
  SQLiteShared* s = shared_.get();
  guard.registration_ = ctx.OnDone([s] {
    s->cancelled.store(true);
    sqlite3_interrupt(s->db);
  });
  return guard;
}

Result<SQLiteStmt> SQLiteConn::Prepare(std::string_view sql) {
  sqlite3* db = handle();
  if (db == nullptr) return Unexpected(Error(kErrClosed));
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (rc != SQLITE_OK) return Unexpected(sqliteError(db, rc));
  SQLiteStmt stmt(shared_, raw);
  if (raw == nullptr) return Unexpected(Error("dbutil: sql: no statement in the text"));
  if (!blankTail(sql.substr(tail - sql.data()))) {
    return Unexpected(Error("dbutil: sql: the text holds more than one statement"));
  }
  return stmt;
}

Result<int64_t> SQLiteConn::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  sqlite3* db = handle();
  if (db == nullptr) return Unexpected(Error(kErrClosed));
  if (ctx.Done()) return Unexpected(ctx.Err());
  auto guard = InterruptOn(ctx);
  SQLiteStmtCache& cache = shared_->stmts;
  // A text of one statement runs from the cache; the first run prepares it.
  sqlite3_stmt* cached = cache.Take(sql);
  bool fresh = false;
  const char* tail = nullptr;
  if (cached == nullptr) {
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &cached, &tail);
    if (rc != SQLITE_OK) return Unexpected(callError(ctx, db, rc));
    if (cached == nullptr) {  // only blanks or comments
      if (!args.empty()) return Unexpected(argCountError(0, args.size()));
      return int64_t{0};
    }
    fresh = true;
  }
  if (!fresh || blankTail(sql.substr(tail - sql.data()))) {
    SQLiteAccess::CachedStmt use(shared_, cache, sql, cached, fresh);
    if (auto st = use.stmt.BindAll(args); !st) return Unexpected(st.error());
    if (auto st = stepAll(db, ctx, use.stmt); !st) return Unexpected(st.error());
    return static_cast<int64_t>(sqlite3_changes64(db));
  }
  // Several statements: each prepared and run in turn, taking its share of
  // the arguments in order.
  std::string_view rest = sql;
  size_t used = 0;
  int64_t changes = 0;
  sqlite3_stmt* raw = cached;
  while (!rest.empty()) {
    if (raw == nullptr) {
      int rc = sqlite3_prepare_v2(db, rest.data(), static_cast<int>(rest.size()), &raw, &tail);
      if (rc != SQLITE_OK) return Unexpected(callError(ctx, db, rc));
      if (raw == nullptr) break;  // only blanks or comments remain
    }
    SQLiteStmt stmt(shared_, raw);
    raw = nullptr;
    rest = rest.substr(tail - rest.data());
    size_t n = static_cast<size_t>(stmt.ParamCount());
    bool last = blankTail(rest);
    if (used + n > args.size() || (last && used + n != args.size())) {
      return Unexpected(argCountError(used + n, args.size()));
    }
    for (size_t i = 0; i < n; ++i) {
      auto st = stmt.Bind(static_cast<int>(i + 1), args[used + i]);
      if (!st) return Unexpected(st.error());
    }
    used += n;
    auto st = stepAll(db, ctx, stmt);
    if (!st) return Unexpected(st.error());
    changes = sqlite3_changes64(db);
    if (last) break;
  }
  if (used != args.size()) return Unexpected(argCountError(used, args.size()));
  return changes;
}

Result<Rows> SQLiteConn::Query(const Context& ctx, std::string_view sql, const Args& args) {
  sqlite3* db = handle();
  if (db == nullptr) return Unexpected(Error(kErrClosed));
  if (ctx.Done()) return Unexpected(ctx.Err());
  auto guard = InterruptOn(ctx);
  return SQLiteAccess::cachedQuery(shared_, shared_->stmts, db, ctx, sql, args);
}

Result<int64_t> SQLiteConn::ExecPrepared(const Context& ctx, SQLiteStmt& stmt) {
  sqlite3* db = handle();
  if (db == nullptr) return Unexpected(Error(kErrClosed));
  if (ctx.Done()) return Unexpected(ctx.Err());
  auto guard = InterruptOn(ctx);
  auto st = stepAll(db, ctx, stmt);
  sqlite3_reset(stmt.stmt_);
  if (!st) return Unexpected(st.error());
  return static_cast<int64_t>(sqlite3_changes64(db));
}

Result<Rows> SQLiteConn::QueryPrepared(const Context& ctx, SQLiteStmt& stmt) {
  sqlite3* db = handle();
  if (db == nullptr) return Unexpected(Error(kErrClosed));
  if (ctx.Done()) return Unexpected(ctx.Err());
  auto guard = InterruptOn(ctx);
  auto rows = readAll(db, ctx, stmt);
  sqlite3_reset(stmt.stmt_);
  return rows;
}

int64_t SQLiteConn::Changes() const {
  sqlite3* db = handle();
  return db != nullptr ? sqlite3_changes64(db) : 0;
}

int64_t SQLiteConn::LastInsertRowID() const {
  sqlite3* db = handle();
  return db != nullptr ? sqlite3_last_insert_rowid(db) : 0;
}

// ---------------------------------------------------------------------------
// Lease

Status SQLiteAccess::waitTurn(const std::shared_ptr<SQLiteShared>& s, const Context& ctx,
                              SQLiteWaiter& w) {
  if (ctx.Done()) return Unexpected(ctx.Err());
  SQLiteShared* raw = s.get();
  SQLiteWaiter* self = &w;
  // Takes the waiter out of the queue when its context ends first;
  // registered before the lock is taken because it may run at once.
  auto leave = ctx.OnDone([raw, self] {
    {
      std::lock_guard<std::mutex> lock(raw->mu);
      if (!self->queued) return;
      std::erase(raw->queue, self);
      self->queued = false;
      self->state.store(SQLiteWaiter::State::kGone, std::memory_order_relaxed);
    }
    self->Post();
  });
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->closed) return Unexpected(Error(kErrClosed));
    if (ctx.Done()) return Unexpected(ctx.Err());
    if (!s->busy) {
      s->busy = true;
      w.state.store(SQLiteWaiter::State::kLead, std::memory_order_relaxed);
    } else {
      s->queue.push_back(&w);
      w.queued = true;
      queued = true;
    }
  }
  if (queued) w.Wait();
  const SQLiteWaiter::State got = w.state.load(std::memory_order_acquire);
  if (got == SQLiteWaiter::State::kDone) {
    for (SQLiteWaiter* r : w.relay) {
      if (r != nullptr) r->Post();
    }
  }
  switch (got) {
    case SQLiteWaiter::State::kLead:
      // Handed the connection as its context ended: pass it on.
      if (ctx.Done()) {
        release(s);
        return Unexpected(ctx.Err());
      }
      return Ok();
    case SQLiteWaiter::State::kDone:
      return Ok();
    default:
      break;
  }
  if (w.closed) return Unexpected(Error(kErrClosed));
  return Unexpected(ctx.Err());
}

Result<SQLiteConn> SQLiteAccess::acquire(const std::shared_ptr<SQLiteShared>& s,
                                         const Context& ctx) {
  SQLiteWaiter w(SQLiteWaiter::Kind::kLease, ctx);
  if (auto st = waitTurn(s, ctx, w); !st) return Unexpected(st.error());
  SQLiteConn conn(s);
  if (auto st = openLocked(*s); !st) return Unexpected(st.error());
  // What a plain lease commits is durable when its statement returns, as
  // before grouping.
  if (s->flush_on) {
    if (auto r = conn.Exec(Context::Background(), "PRAGMA synchronous=FULL"); !r) {
      return Unexpected(r.error());
    }
    s->lease_flushes = true;
  }
  return conn;
}

void SQLiteAccess::release(const std::shared_ptr<SQLiteShared>& s) {
  if (s->lease_flushes) {
    s->lease_flushes = false;
    if (s->db != nullptr) {
      (void)sqlite3_exec(s->db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    }
  }
  leaseGone(s, handOn(s));
}

SQLiteWaiter* SQLiteAccess::handOn(const std::shared_ptr<SQLiteShared>& s) {
  SQLiteWaiter* next = nullptr;
  sqlite3* to_close = nullptr;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->cancelled.store(false);
    next = s->handOnLocked();
    to_close = s->takeClosedLocked();
  }
  if (next != nullptr && next->async == nullptr) {
    next->Post();
    next = nullptr;
  }
  if (to_close != nullptr) sqlite3_close_v2(to_close);
  return next;
}

// Opens the connection if it is not open yet; the caller holds the lease.
Status SQLiteAccess::openLocked(SQLiteShared& s) {
  if (s.db != nullptr) return Ok();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      s.path.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
      CoalescingWALVFS());
  if (rc != SQLITE_OK) {
    Error err = sqliteError(db, rc);
    sqlite3_close_v2(db);
    return Unexpected(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_progress_handler(db, 1000, progressHandler, &s);
  s.db = db;
  return Ok();
}

// ---------------------------------------------------------------------------
// Grouped commits

namespace {
// The most writes one group takes.
constexpr size_t kMaxGroup = 512;
// The most groups a leader leads after its own before handing over.
constexpr int kMaxExtraGroups = 2;
// The most flushes of the log file under way at once: a commit made during
// a flush has its own start without waiting for that one's end.
constexpr int kMaxFlushes = 2;
constexpr std::string_view kWriterSavepoint = "SAVEPOINT dbutil_grouped_write";
constexpr std::string_view kWriterRelease = "RELEASE dbutil_grouped_write";
constexpr std::string_view kWriterRollbackTo = "ROLLBACK TO dbutil_grouped_write";

// The error of a writer whose group was lost before its commit.
Error groupLost(std::string_view why) {
  return Error(fmt::format("dbutil: grouped transaction rolled back: {}", why));
}

bool inTransaction(sqlite3* db) { return db != nullptr && sqlite3_get_autocommit(db) == 0; }
}  // namespace

void SQLiteAccess::checkFlushAfter(SQLiteConn& conn) {
  SQLiteShared& s = *conn.shared_;
  s.flush_checked = true;
  const Context& bg = Context::Background();
  auto mode = conn.Query(bg, "PRAGMA journal_mode");
  std::string m;
  if (!mode || mode->empty() || !(*mode)[0].Scan(&m) || m != "wal") return;
  const char* wal = sqlite3_filename_wal(sqlite3_db_filename(s.db, "main"));
  if (wal == nullptr || *wal == '\0') return;
  if (!conn.Exec(bg, "PRAGMA synchronous=NORMAL")) return;
  s.wal_path = wal;
  s.flush_on = true;
}

Status SQLiteAccess::flushThrough(SQLiteShared& s, uint64_t seq) {
  std::unique_lock<std::mutex> lock(s.fmu);
  for (;;) {
    if (s.flushed >= seq) return Ok();
    if (s.flush_error) return Unexpected(*s.flush_error);
    // A flush under way that started after this commit covers it; one that
    // started before does not, and this one need not wait for its end.
    if ((s.flushing > 0 && s.flushing_upto >= seq) || s.flushing >= kMaxFlushes) {
      s.fcv.wait(lock);
    } else {
      flushLocked(s, lock);
    }
  }
}

void SQLiteAccess::flushLocked(SQLiteShared& s, std::unique_lock<std::mutex>& lock) {
  // Every commit counted so far wrote its frames before this flush starts:
  // the flush makes them durable, whatever other flush runs beside it.
  const uint64_t upto = s.committed;
  ++s.flushing;
  s.flushing_upto = std::max(s.flushing_upto, upto);
  const std::function<int(int)> flush_fn = s.flush_fn;
  std::optional<Error> failed;
  bool gone = false;
  if (s.wal_fd < 0) {
    s.wal_fd = ::open(s.wal_path.c_str(), O_RDONLY | O_CLOEXEC);
    // No log file: the last connection closed, and its checkpoint flushed
    // every commit into the database file before the log was removed.
    if (s.wal_fd < 0 && errno == ENOENT) gone = true;
    if (s.wal_fd < 0 && !gone) failed = PathError("open", s.wal_path, errno);
  }
  const int fd = s.wal_fd;
  lock.unlock();
  if (!failed && !gone) {
    const int rc = flush_fn ? flush_fn(fd) : (::fdatasync(fd) == 0 ? 0 : errno);
    if (rc != 0) failed = PathError("fdatasync", s.wal_path, rc);
  }
  lock.lock();
  --s.flushing;
  if (failed) {
    // What the failed flush covered may be lost; nothing later is said to
    // be kept either.
    s.flush_error = Error(fmt::format("dbutil: flush the write-ahead log: {}", *failed),
                          {Error(kErrStorageFailure), *failed});
  } else {
    s.flushed = std::max(s.flushed, upto);
    if (!gone) ++s.flushes;
  }
  s.fcv.notify_all();
  // Commits that came during this flush wait for the next one.
  if (s.committed > s.flushed) s.flusher_cv.notify_one();
}

Status SQLiteAccess::awaitFlush(SQLiteShared& s, uint64_t seq) {
  std::unique_lock<std::mutex> lock(s.fmu);
  for (;;) {
    if (s.flushed >= seq) return Ok();
    if (s.flush_error) return Unexpected(*s.flush_error);
    if (s.flushing == 0 && (s.flusher_stop || !s.flusher.joinable())) {
      flushLocked(s, lock);
    } else {
      s.fcv.wait(lock);
    }
  }
}

void SQLiteAccess::kickFlusher(SQLiteShared& s, uint64_t seq, bool late) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(s.fmu);
    // After Close the writers waiting flush for themselves; after a failed
    // flush there is nothing more to flush.
    if (s.flusher_stop || s.flush_error) return;
    if (!s.flusher.joinable()) {
      SQLiteShared* raw = &s;
      s.flusher = std::thread([raw] {
        std::unique_lock<std::mutex> lock(raw->fmu);
        for (;;) {
          auto& due = raw->flush_due;
          while (!due.empty() && due.front().first <= raw->flushed) due.pop_front();
          if (raw->flusher_stop) return;
          if (raw->flushing > 0 || raw->flush_error || due.empty()) {
            raw->flusher_wake.Wait(raw->flusher_cv, lock);
            continue;
          }
          auto by = due.front().second;
          for (const auto& d : due) by = std::min(by, d.second);
          if (std::chrono::steady_clock::now() < by) {
            raw->flusher_wake.WaitUntil(raw->flusher_cv, lock, by);
            continue;
          }
          flushLocked(*raw, lock);
        }
      });
    }
    auto by = std::chrono::steady_clock::now();
    if (late) by += s.late_flush_delay;
    s.flush_due.emplace_back(seq, by);
    wake = s.flusher_wake.NeedsWake(by);
  }
  if (wake) s.flusher_cv.notify_one();
}

void SQLiteAccess::stopFlusher(SQLiteShared& s) {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(s.fmu);
    s.flusher_stop = true;
    t = std::move(s.flusher);
  }
  s.flusher_cv.notify_all();
  // Writers waiting for a late flush now flush for themselves.
  s.fcv.notify_all();
  if (t.joinable()) t.join();
}

Status SQLiteAccess::beginGroup(SQLiteConn& conn) {
  conn.no_interrupt_ = true;
  if (auto st = openLocked(*conn.shared_); !st) return st;
  if (!conn.shared_->flush_checked) checkFlushAfter(conn);
  if (auto r = conn.Exec(Context::Background(), "BEGIN IMMEDIATE"); !r) {
    return Unexpected(r.error());
  }
  return Ok();
}

void SQLiteAccess::runWrite(SQLiteConn& conn, SQLiteWaiter& w) {
  const Context& ctx = *w.ctx;
  const Context& bg = Context::Background();
  Result<int64_t> r = 0;
  if (ctx.Done()) {
    r = Unexpected(ctx.Err());
  } else if (w.single) {
    // A leader's statements are not interrupted: once run, it is kept.
    r = (*w.run)(conn, ctx);
  } else if (auto sp = conn.Exec(bg, kWriterSavepoint); !sp) {
    r = Unexpected(sp.error());
  } else {
    r = (*w.run)(conn, ctx);
    if (r && ctx.Done()) r = Unexpected(ctx.Err());
    if (r) {
      if (auto rel = conn.Exec(bg, kWriterRelease); !rel) r = Unexpected(rel.error());
    }
    // Only this write's statements are undone; the others' stay.
    if (!r && inTransaction(conn.handle())) {
      // undoing after a failure: the first failure is the one reported
      (void)conn.Exec(bg, kWriterRollbackTo);
      (void)conn.Exec(bg, kWriterRelease);
    }
  }
  w.result = std::move(r);
}

bool SQLiteAccess::runQueued(SQLiteConn& conn, std::vector<SQLiteWaiter*>& members,
                             size_t kept_before) {
  SQLiteShared& s = *conn.shared_;
  std::vector<SQLiteWaiter*> batch;
  for (;;) {
    batch.clear();
    {
      std::lock_guard<std::mutex> lock(s.mu);
      // A transaction or a plain lease runs on its own thread: it gets the
      // connection once this group is committed, and the writes queued
      // behind it join this group meanwhile (they come from other callers,
      // so their order against it is no one's; it waits for one group at
      // most, since it is first in line for the connection).
      for (auto it = s.queue.begin();
           it != s.queue.end() && kept_before + members.size() + batch.size() < kMaxGroup;) {
        SQLiteWaiter* w = *it;
        if (w->kind != SQLiteWaiter::Kind::kWrite) {
          ++it;
          continue;
        }
        it = s.queue.erase(it);
        w->queued = false;
        w->state.store(SQLiteWaiter::State::kTaken, std::memory_order_relaxed);
        batch.push_back(w);
      }
    }
    if (batch.empty()) return true;
    for (size_t i = 0; i < batch.size(); ++i) {
      runWrite(conn, *batch[i]);
      members.push_back(batch[i]);
      if (!inTransaction(conn.handle())) {
        // A failure that ended the transaction (a full disk, an I/O error)
        // took the group with it; the writes not run yet go first into
        // the next one.
        std::lock_guard<std::mutex> lock(s.mu);
        for (size_t j = batch.size(); j-- > i + 1;) {
          batch[j]->queued = true;
          batch[j]->state.store(SQLiteWaiter::State::kQueued, std::memory_order_relaxed);
          s.queue.push_front(batch[j]);
        }
        return false;
      }
    }
  }
}

Status SQLiteAccess::endGroup(SQLiteConn& conn, std::vector<SQLiteWaiter*>& members,
                              SQLiteWaiter* own, bool own_kept, bool lost, bool keep,
                              bool* kept_lease, SQLiteWaiter** async_next) {
  std::shared_ptr<SQLiteShared> s = conn.shared_;
  const Context& bg = Context::Background();
  Status outcome = Ok();
  if (lost || !inTransaction(s->db)) {
    outcome = Unexpected(groupLost("the transaction ended early"));
  } else if (auto r = conn.Exec(bg, "COMMIT"); !r) {
    outcome = Unexpected(Errorf("dbutil: commit: {}", r.error()));
    // undoing after a failure: the first failure is the one reported
    if (inTransaction(s->db)) (void)conn.Exec(bg, "ROLLBACK");
  }
  int64_t kept = own_kept ? 1 : 0;
  for (SQLiteWaiter* m : members) {
    if (!m->result) continue;
    ++kept;
    if (!outcome) m->result = Unexpected(outcome.error());
  }
  // A commit without its own flush: its number, for the flush that covers it.
  uint64_t flush_seq = 0;
  if (outcome && s->flush_on) {
    std::lock_guard<std::mutex> lock(s->fmu);
    flush_seq = ++s->committed;
  }

  SQLiteWaiter* next = nullptr;
  sqlite3* to_close = nullptr;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (outcome) {
      ++s->commits;
      s->writes += kept;
    }
    s->cancelled.store(false);
    // While this group waits for its flush, the next one runs on another
    // thread.
    keep = keep && flush_seq == 0 && !s->closed && !s->queue.empty() &&
           s->queue.front()->kind == SQLiteWaiter::Kind::kWrite;
    if (!keep) {
      next = s->handOnLocked();
      to_close = s->takeClosedLocked();
    }
  }
  if (kept_lease != nullptr) *kept_lease = keep;
  if (!keep) {
    // The lease went on by hand above; this handle must not give it again.
    conn.shared_.reset();
    conn.no_interrupt_ = false;
  }
  // The next group starts first; then each writer learns its outcome. A
  // write whose caller went on has no thread to lead it: the caller leads.
  if (next != nullptr) {
    if (next->async != nullptr) {
      *async_next = next;
    } else {
      next->Post();
    }
  }
  std::erase(members, own);
  // Writes whose callers went on learn their outcome at the commit.
  std::erase_if(members, [](SQLiteWaiter* m) {
    if (m->async == nullptr) return false;
    settle(m);
    return true;
  });
  if (flush_seq != 0) {
    // Writers under a DeferredFlush go on now, with the flush still due;
    // the others wait for it here. When nobody waits here, the flusher
    // thread starts it.
    std::vector<SQLiteWaiter*> early;
    // The flush starts at once when one of them waits for it soon.
    bool late = own == nullptr || own->flush_late;
    for (SQLiteWaiter* m : members) {
      if (m->early) {
        m->flush_seq = flush_seq;
        early.push_back(m);
        late = late && m->flush_late;
      }
    }
    std::erase_if(members, [](const SQLiteWaiter* m) { return m->early; });
    wakeDone(early);
    if (own != nullptr && own->early && members.empty()) {
      own->flush_seq = flush_seq;
      kickFlusher(*s, flush_seq, late);
    } else if (Status st = flushThrough(*s, flush_seq); !st) {
      outcome = Unexpected(st.error());
      for (SQLiteWaiter* m : members) {
        if (m->result) m->result = Unexpected(st.error());
      }
      if (own != nullptr && own->result) own->result = Unexpected(st.error());
    }
  }
  wakeDone(members);
  if (to_close != nullptr) sqlite3_close_v2(to_close);
  return outcome;
}

void SQLiteAccess::wakeDone(std::vector<SQLiteWaiter*>& done) {
  // Waking a sleeping thread costs the waker several microseconds; the
  // writers wake one another, two each, so that the leader pays for one.
  for (size_t i = 0; i < done.size(); ++i) {
    done[i]->relay[0] = 2 * i + 1 < done.size() ? done[2 * i + 1] : nullptr;
    done[i]->relay[1] = 2 * i + 2 < done.size() ? done[2 * i + 2] : nullptr;
    done[i]->state.store(SQLiteWaiter::State::kDone, std::memory_order_release);
  }
  if (!done.empty()) done[0]->Post();
}

Result<int64_t> SQLiteAccess::groupedWrite(const std::shared_ptr<SQLiteShared>& s,
                                           const Context& ctx, bool single,
                                           const SQLiteWriteFn& fn) {
  SQLiteWaiter w(SQLiteWaiter::Kind::kWrite, ctx);
  w.run = &fn;
  w.single = single;
  DeferredFlush* later = DeferredFlush::Of(ctx);
  w.early = later != nullptr;
  w.flush_late = later != nullptr && later->FlushesLate();
  // A write that went on at its commit leaves its flush to the caller.
  auto deferred = [&s, &w, later]() -> Result<int64_t> {
    if (w.flush_seq != 0 && w.result) {
      if (w.flush_late) {
        later->Add([s, seq = w.flush_seq] { return awaitFlush(*s, seq); });
      } else {
        later->Add([s, seq = w.flush_seq] { return flushThrough(*s, seq); });
      }
    }
    return std::move(w.result);
  };
  if (auto st = waitTurn(s, ctx, w); !st) return Unexpected(st.error());
  if (w.state.load(std::memory_order_acquire) == SQLiteWaiter::State::kDone) {
    return deferred();  // run and committed by the group it joined
  }
  // The connection is ours: this write leads a group.
  SQLiteConn conn(s);
  if (auto st = beginGroup(conn); !st) return Unexpected(st.error());
  std::vector<SQLiteWaiter*> members;
  runWrite(conn, w);
  members.push_back(&w);
  bool lost = !inTransaction(s->db);
  if (!lost) lost = !runQueued(conn, members, 0);
  // Writes that queued during the commit form the next group; this thread
  // is running already, so it leads that one too (a few at most, since its
  // own caller waits meanwhile) instead of waking another to do it.
  SQLiteWaiter* async_next = nullptr;
  for (int extra = 0;; ++extra) {
    bool again = false;
    // each member learns the group's outcome from its waiter
    (void)endGroup(conn, members, &w, false, lost, extra < kMaxExtraGroups, &again, &async_next);
    if (!again) break;
    members.clear();
    if (auto st = beginGroup(conn); !st) break;  // the lease goes on with conn
    lost = !runQueued(conn, members, 0);
  }
  conn.Release();
  leaseGone(s, async_next);
  return deferred();
}

void SQLiteAccess::leaseGone(const std::shared_ptr<SQLiteShared>& s, SQLiteWaiter* async_next) {
  if (async_next != nullptr) leadAsync(s, async_next);
  runSettled(s.get());
}

void SQLiteAccess::leadAsync(const std::shared_ptr<SQLiteShared>& s, SQLiteWaiter* w) {
  while (w != nullptr) {
    SQLiteWaiter* next = nullptr;
    SQLiteConn conn(s);
    if (auto st = beginGroup(conn); !st) {
      w->result = Unexpected(st.error());
      conn.shared_.reset();
      conn.no_interrupt_ = false;
      next = handOn(s);
    } else {
      std::vector<SQLiteWaiter*> members{w};
      runWrite(conn, *w);
      bool lost = !inTransaction(s->db);
      if (!lost) lost = !runQueued(conn, members, 0);
      (void)endGroup(conn, members, w, false, lost, false, nullptr, &next);
    }
    settle(w);
    w = next;
  }
}

namespace {
// ExecThen writes settled on this thread, whose then is still to run.
thread_local std::deque<SQLiteWaiter*> settled_writes;
}  // namespace

void SQLiteAccess::settle(SQLiteWaiter* w) { settled_writes.push_back(w); }

void SQLiteAccess::runSettled(const SQLiteShared* s) {
  // A then may settle more (its own write); those run here too.
  for (;;) {
    auto it = std::find_if(settled_writes.begin(), settled_writes.end(),
                           [s](const SQLiteWaiter* w) { return w->async->shared.get() == s; });
    if (it == settled_writes.end()) return;
    std::unique_ptr<SQLiteAsyncWrite> a((*it)->async);
    settled_writes.erase(it);
    Result<int64_t> r = std::move(a->waiter.result);
    a->health->Note(r);
    auto then = std::move(a->then);
    a.reset();
    then(std::move(r));
  }
}

bool SQLiteAccess::queueWhileBusy(const std::shared_ptr<SQLiteShared>& s,
                                  const std::shared_ptr<WriteHealth>& health,
                                  const Context& ctx, std::string_view sql, const Args& args,
                                  std::function<void(Result<int64_t>)>& then) {
  std::lock_guard<std::mutex> lock(s->mu);
  // A group under way (or a lease) holds the connection: the write waits
  // in line on its own, for that holder to run or hand on to.
  if (!s->busy || s->closed || ctx.Done()) return false;
  auto* a = new SQLiteAsyncWrite(s, ctx, sql, args, std::move(then), health);
  a->waiter.queued = true;
  s->queue.push_back(&a->waiter);
  return true;
}

Result<int64_t> SQLiteAccess::groupedExec(const std::shared_ptr<SQLiteShared>& s,
                                          const Context& ctx, std::string_view sql,
                                          const Args& args) {
  struct Job {
    std::string_view sql;
    const Args* args;
  } job{sql, &args};
  const SQLiteWriteFn fn = [&job](SQLiteConn& conn, const Context& c) {
    return conn.Exec(c, job.sql, *job.args);
  };
  return groupedWrite(s, ctx, SingleStatement(sql), fn);
}

// ---------------------------------------------------------------------------
// Read connections

namespace {
// The most read connections one handle opens; further readers wait.
constexpr size_t kMaxReaders = 8;
}  // namespace

std::optional<Result<Rows>> SQLiteAccess::readerQuery(const std::shared_ptr<SQLiteShared>& s,
                                                      const Context& ctx, std::string_view sql,
                                                      const Args& args) {
  if (!s->readers.load(std::memory_order_acquire)) return std::nullopt;
  if (ctx.Done()) return Result<Rows>(Unexpected(ctx.Err()));
  SQLiteShared* raw = s.get();
  std::unique_ptr<SQLiteShared::Reader> reader;
  // A reader is usually free: taken at once, without a wake-up to register.
  bool have = false;
  {
    std::lock_guard<std::mutex> lock(s->rmu);
    if (s->readers_closed) return Result<Rows>(Unexpected(Error(kErrClosed)));
    if (!s->idle_readers.empty()) {
      reader = std::move(s->idle_readers.back());
      s->idle_readers.pop_back();
      have = true;
    } else if (s->open_readers < kMaxReaders) {
      ++s->open_readers;
      have = true;
    }
  }
  if (!have) {
    auto wake = ctx.OnDone([raw] {
      { std::lock_guard<std::mutex> lock(raw->rmu); }
      raw->rcv.notify_all();
    });
    std::unique_lock<std::mutex> lock(s->rmu);
    for (;;) {
      if (s->readers_closed) return Result<Rows>(Unexpected(Error(kErrClosed)));
      if (ctx.Done()) return Result<Rows>(Unexpected(ctx.Err()));
      if (!s->idle_readers.empty()) {
        reader = std::move(s->idle_readers.back());
        s->idle_readers.pop_back();
        break;
      }
      if (s->open_readers < kMaxReaders) {
        ++s->open_readers;
        break;
      }
      s->rcv.wait(lock);
    }
  }
  // Gives the reader back (or closes it once the handle is closed).
  auto give_back = [&s](std::unique_ptr<SQLiteShared::Reader> r) {
    sqlite3* to_close = nullptr;
    {
      std::lock_guard<std::mutex> lock(s->rmu);
      if (r == nullptr || s->readers_closed) {
        --s->open_readers;
        if (r != nullptr) {
          r->stmts.Clear();
          to_close = r->db;
        }
      } else {
        s->idle_readers.push_back(std::move(r));
      }
    }
    s->rcv.notify_one();
    if (to_close != nullptr) sqlite3_close_v2(to_close);
  };
  if (reader == nullptr) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(s->path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                             CoalescingWALVFS());
    if (rc != SQLITE_OK) {
      Error err = sqliteError(db, rc);
      sqlite3_close_v2(db);
      give_back(nullptr);
      return Result<Rows>(Unexpected(std::move(err)));
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, s->busy_timeout_ms);
    reader = std::make_unique<SQLiteShared::Reader>();
    reader->db = db;
    sqlite3_progress_handler(db, 1000, readerProgressHandler, reader.get());
  }
  sqlite3* db = reader->db;
  Result<Rows> out = Unexpected(Error());
  {
    reader->cancelled.store(false);
    SQLiteShared::Reader* r = reader.get();
    auto interrupt = ctx.OnDone([r] {
      r->cancelled.store(true);
      sqlite3_interrupt(r->db);
    });
    out = cachedQuery(s, reader->stmts, db, ctx, sql, args);
  }
  reader->cancelled.store(false);
  give_back(std::move(reader));
  return out;
}

void SQLiteAccess::closeReaders(SQLiteShared& s) {
  std::vector<std::unique_ptr<SQLiteShared::Reader>> idle;
  {
    std::lock_guard<std::mutex> lock(s.rmu);
    s.readers_closed = true;
    idle.swap(s.idle_readers);
    s.open_readers -= idle.size();
  }
  s.rcv.notify_all();
  for (auto& r : idle) {
    r->stmts.Clear();
    sqlite3_close_v2(r->db);
  }
}


// ---------------------------------------------------------------------------
// Statements and transactions over the handle

namespace {

// Outside a transaction: the text only; each run takes the connection.
class SQLiteDBStmt final : public Stmt {
 public:
  SQLiteDBStmt(std::shared_ptr<SQLiteShared> s, std::shared_ptr<WriteHealth> health,
               std::string sql)
      : shared_(std::move(s)), health_(std::move(health)), sql_(std::move(sql)) {}
  Result<int64_t> Exec(const Context& ctx, const Args& args) override {
    Result<int64_t> r = exec(ctx, args);
    health_->Note(r);
    return r;
  }
  Result<int64_t> exec(const Context& ctx, const Args& args) {
    if (closed_) return Unexpected(Error("dbutil: statement is closed"));
    if (shared_->grouped.load(std::memory_order_acquire)) {
      return SQLiteAccess::groupedExec(shared_, ctx, sql_, args);
    }
    auto conn = SQLiteAccess::acquire(shared_, ctx);
    if (!conn) return Unexpected(conn.error());
    return conn->Exec(ctx, sql_, args);
  }
  Result<Rows> Query(const Context& ctx, const Args& args) override {
    if (closed_) return Unexpected(Error("dbutil: statement is closed"));
    if (auto r = SQLiteAccess::readerQuery(shared_, ctx, sql_, args)) return std::move(*r);
    auto conn = SQLiteAccess::acquire(shared_, ctx);
    if (!conn) return Unexpected(conn.error());
    return conn->Query(ctx, sql_, args);
  }
  Status Close() override {
    closed_ = true;
    return Ok();
  }

 private:
  std::shared_ptr<SQLiteShared> shared_;
  std::shared_ptr<WriteHealth> health_;
  std::string sql_;
  bool closed_ = false;
};

// A prepared statement on a connection leased for as long as the statement
// is used (a transaction's, or a group leader's inside one write).
class SQLiteConnStmt final : public Stmt {
 public:
  // done tells when the lease has ended; the statement fails from then on.
  SQLiteConnStmt(SQLiteConn* conn, std::shared_ptr<const bool> done, SQLiteStmt stmt)
      : conn_(conn), done_(std::move(done)), stmt_(std::move(stmt)) {}
  Result<int64_t> Exec(const Context& ctx, const Args& args) override {
    if (*done_) return Unexpected(Error(kErrTxDone));
    auto st = stmt_.BindAll(args);
    if (!st) return Unexpected(st.error());
    return conn_->ExecPrepared(ctx, stmt_);
  }
  Result<Rows> Query(const Context& ctx, const Args& args) override {
    if (*done_) return Unexpected(Error(kErrTxDone));
    auto st = stmt_.BindAll(args);
    if (!st) return Unexpected(st.error());
    return conn_->QueryPrepared(ctx, stmt_);
  }
  Status Close() override { return stmt_.Close(); }

 private:
  SQLiteConn* conn_;
  std::shared_ptr<const bool> done_;
  SQLiteStmt stmt_;
};

struct SQLiteTxCore {
  explicit SQLiteTxCore(SQLiteConn c, bool g) : conn(std::move(c)), grouped(g) {}
  SQLiteConn conn;
  // A transaction that is one savepoint of the group its thread leads.
  bool grouped = false;
  bool done = false;
};

class SQLiteTx final : public Tx {
 public:
  SQLiteTx(SQLiteConn conn, bool grouped, std::shared_ptr<WriteHealth> health)
      : core_(std::make_shared<SQLiteTxCore>(std::move(conn), grouped)),
        health_(std::move(health)) {}
  ~SQLiteTx() override {
    if (!core_->done) (void)Rollback();  // a destructor has nobody to tell
  }
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const Args& args) override {
    if (core_->done) return Unexpected(Error(kErrTxDone));
    Result<int64_t> r = core_->conn.Exec(ctx, sql, args);
    // Only the commit says the writes are stored; a failure says so at once.
    if (!r) health_->Note(r);
    return r;
  }
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Args& args) override {
    if (core_->done) return Unexpected(Error(kErrTxDone));
    return core_->conn.Query(ctx, sql, args);
  }
  Result<std::unique_ptr<Stmt>> Prepare(const Context&, std::string_view sql) override {
    if (core_->done) return Unexpected(Error(kErrTxDone));
    auto stmt = core_->conn.Prepare(sql);
    if (!stmt) return Unexpected(stmt.error());
    // The statement keeps the transaction's core alive.
    return std::unique_ptr<Stmt>(std::make_unique<SQLiteConnStmt>(
        &core_->conn, std::shared_ptr<const bool>(core_, &core_->done), std::move(*stmt)));
  }
  Status Commit() override {
    Status st = finish(true);
    health_->Note(st);
    return st;
  }
  Status Rollback() override { return finish(false); }

 private:
  Status finish(bool commit) {
    if (core_->done) return Unexpected(Error(kErrTxDone));
    core_->done = true;
    if (core_->grouped) return finishGrouped(commit);
    auto r = core_->conn.Exec(Context::Background(), commit ? "COMMIT" : "ROLLBACK");
    if (!r && commit) {
      // A failed commit leaves the transaction open; end it so the
      // connection goes back clean.
      (void)core_->conn.Exec(Context::Background(), "ROLLBACK");
    }
    core_->conn.Release();
    if (!r) return Unexpected(r.error());
    return Ok();
  }
  // Releases or rolls back the savepoint, then leads the rest of the group:
  // the writes queued meanwhile run and one commit ends it. A commit
  // returns that commit's outcome.
  Status finishGrouped(bool commit) {
    SQLiteConn& conn = core_->conn;
    const Context& bg = Context::Background();
    Status st = Ok();
    if (commit) {
      if (auto r = conn.Exec(bg, kWriterRelease); !r) st = Unexpected(r.error());
    }
    if ((!commit || !st) && inTransaction(SQLiteAccess::handle(conn))) {
      // undoing after a failure: the first failure is the one reported
      (void)conn.Exec(bg, kWriterRollbackTo);
      (void)conn.Exec(bg, kWriterRelease);
    }
    std::vector<SQLiteWaiter*> members;
    const bool kept = commit && st.has_value();
    bool lost = !inTransaction(SQLiteAccess::handle(conn));
    if (!lost) lost = !SQLiteAccess::runQueued(conn, members, kept ? 1 : 0);
    SQLiteWaiter* async_next = nullptr;
    const std::shared_ptr<SQLiteShared> shared = SQLiteAccess::shared(conn);
    Status group =
        SQLiteAccess::endGroup(conn, members, nullptr, kept, lost, false, nullptr, &async_next);
    conn.Release();
    SQLiteAccess::leaseGone(shared, async_next);
    if (!st) return st;
    return commit ? group : Ok();
  }
  std::shared_ptr<SQLiteTxCore> core_;
  std::shared_ptr<WriteHealth> health_;
};

// The querier a closure of InTx gets inside the group leader's write: the
// leader's connection, for the length of the closure.
class SQLiteLeaderQuerier final : public Querier {
 public:
  explicit SQLiteLeaderQuerier(SQLiteConn& conn) : conn_(conn) {}
  ~SQLiteLeaderQuerier() override { *done_ = true; }
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const Args& args) override {
    return conn_.Exec(ctx, sql, args);
  }
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Args& args) override {
    return conn_.Query(ctx, sql, args);
  }
  Result<std::unique_ptr<Stmt>> Prepare(const Context&, std::string_view sql) override {
    auto stmt = conn_.Prepare(sql);
    if (!stmt) return Unexpected(stmt.error());
    return std::unique_ptr<Stmt>(std::make_unique<SQLiteConnStmt>(&conn_, done_, std::move(*stmt)));
  }

 private:
  SQLiteConn& conn_;
  std::shared_ptr<bool> done_ = std::make_shared<bool>(false);
};

}  // namespace

// ---------------------------------------------------------------------------
// SQLiteDB

SQLiteDB::SQLiteDB(std::string path)
    : path_(std::move(path)), shared_(std::make_shared<SQLiteShared>()) {
  shared_->path = path_;
}

SQLiteDB::~SQLiteDB() { (void)Close(); }  // a destructor has nobody to tell

Result<SQLiteConn> SQLiteDB::Acquire(const Context& ctx) {
  return SQLiteAccess::acquire(shared_, ctx);
}

bool SQLiteDB::grouped() const { return shared_->grouped.load(std::memory_order_acquire); }

SQLiteDB::GroupedCommitStats SQLiteDB::GroupStats() const {
  GroupedCommitStats out;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    out = {static_cast<int64_t>(shared_->queue.size()), shared_->commits, shared_->writes};
  }
  std::lock_guard<std::mutex> lock(shared_->fmu);
  out.flushes = shared_->flushes;
  return out;
}

void SQLiteDB::SetLogFlushForTesting(std::function<int(int fd)> flush) {
  std::lock_guard<std::mutex> lock(shared_->fmu);
  shared_->flush_fn = std::move(flush);
}

void SQLiteDB::SetLateFlushDelayForTesting(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(shared_->fmu);
  shared_->late_flush_delay = delay;
}

void SQLiteDB::EnableGroupedCommits() {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->grouped.store(true, std::memory_order_release);
  // An in-memory or temporary database lives in its one connection; only
  // a file can be read through others.
  const std::string& p = shared_->path;
  shared_->readers.store(!p.empty() && p != ":memory:" &&
                             p.find("mode=memory") == std::string::npos &&
                             p.find(":memory:") == std::string::npos,
                         std::memory_order_release);
}

Result<int64_t> SQLiteDB::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  Result<int64_t> r = [&]() -> Result<int64_t> {
    if (grouped()) return SQLiteAccess::groupedExec(shared_, ctx, sql, args);
    auto conn = Acquire(ctx);
    if (!conn) return Unexpected(conn.error());
    return conn->Exec(ctx, sql, args);
  }();
  write_health_->Note(r);
  return r;
}

void SQLiteDB::ExecThen(const Context& ctx, std::string_view sql, const Args& args,
                        std::function<void(Result<int64_t>)> then) {
  if (grouped() && SQLiteAccess::queueWhileBusy(shared_, write_health_, ctx, sql, args, then)) {
    return;
  }
  DB::ExecThen(ctx, sql, args, std::move(then));  // written here, as Exec writes
}

Result<Rows> SQLiteDB::Query(const Context& ctx, std::string_view sql, const Args& args) {
  if (auto r = SQLiteAccess::readerQuery(shared_, ctx, sql, args)) return std::move(*r);
  auto conn = Acquire(ctx);
  if (!conn) return Unexpected(conn.error());
  return conn->Query(ctx, sql, args);
}

Result<std::unique_ptr<Stmt>> SQLiteDB::Prepare(const Context& ctx, std::string_view sql) {
  // Checks the text once, so a broken statement fails here.
  auto conn = Acquire(ctx);
  if (!conn) return Unexpected(conn.error());
  auto stmt = conn->Prepare(sql);
  if (!stmt) return Unexpected(stmt.error());
  return std::unique_ptr<Stmt>(
      std::make_unique<SQLiteDBStmt>(shared_, write_health_, std::string(sql)));
}

Result<std::unique_ptr<Tx>> SQLiteDB::Begin(const Context& ctx) {
  auto tx = begin(ctx);
  if (!tx) write_health_->Note(Status(Unexpected(tx.error())));
  return tx;
}

Result<std::unique_ptr<Tx>> SQLiteDB::begin(const Context& ctx) {
  if (grouped()) {
    // The transaction leads a group of its own: its statements run on this
    // thread, and the writes queued behind it join its commit.
    SQLiteWaiter w(SQLiteWaiter::Kind::kTx, ctx);
    if (auto st = SQLiteAccess::waitTurn(shared_, ctx, w); !st) return Unexpected(st.error());
    SQLiteConn conn(shared_);
    if (auto st = SQLiteAccess::beginGroup(conn); !st) {
      // undoing after a failure: the first failure is the one reported
      if (inTransaction(shared_->db)) (void)conn.Exec(Context::Background(), "ROLLBACK");
      return Unexpected(st.error());
    }
    if (auto sp = conn.Exec(Context::Background(), kWriterSavepoint); !sp) {
      // undoing after a failure: the first failure is the one reported
      (void)conn.Exec(Context::Background(), "ROLLBACK");
      return Unexpected(sp.error());
    }
    return std::unique_ptr<Tx>(std::make_unique<SQLiteTx>(std::move(conn), true, write_health_));
  }
  auto conn = Acquire(ctx);
  if (!conn) return Unexpected(conn.error());
  auto r = conn->Exec(ctx, "BEGIN");
  if (!r) return Unexpected(r.error());
  return std::unique_ptr<Tx>(std::make_unique<SQLiteTx>(std::move(*conn), false, write_health_));
}

Status SQLiteDB::InTx(const Context& ctx, const std::function<Status(Querier&)>& fn) {
  // Without grouping the transaction of Begin notes its own outcome.
  if (!grouped()) return DB::InTx(ctx, fn);
  // One write of a group: whichever thread leads the group runs fn on the
  // connection, inside the savepoint of this write alone.
  const SQLiteWriteFn write = [&fn](SQLiteConn& conn, const Context&) -> Result<int64_t> {
    SQLiteLeaderQuerier q(conn);
    if (auto st = fn(q); !st) return Unexpected(st.error());
    return int64_t{0};
  };
  auto r = SQLiteAccess::groupedWrite(shared_, ctx, false, write);
  write_health_->Note(r);
  if (!r) return Unexpected(r.error());
  return Ok();
}

Status SQLiteDB::Ping(const Context& ctx) {
  auto conn = Acquire(ctx);
  if (!conn) return Unexpected(conn.error());
  auto r = conn->Exec(ctx, "SELECT 1");
  if (!r) return Unexpected(r.error());
  return Ok();
}

Status SQLiteDB::ProbeWrite(const Context& ctx) {
  // The header's user version written back as it is: a change of the first
  // page that the commit appends to the log (or writes to the file), so it
  // meets a full disk as any other write does, and changes no data.
  return InTx(ctx, [&ctx](Querier& q) -> Status {
    auto row = q.QueryRow(ctx, "PRAGMA user_version");
    if (!row) return Unexpected(row.error());
    int64_t version = 0;
    if (auto st = row->Scan(&version); !st) return st;
    auto w = q.Exec(ctx, fmt::format("PRAGMA user_version = {}", version));
    if (!w) return Unexpected(w.error());
    return Ok();
  });
}

Status SQLiteDB::Close() {
  sqlite3* to_close = nullptr;
  std::vector<SQLiteWaiter*> gone;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (shared_->closed) return Ok();
    shared_->closed = true;
    // Callers still waiting fail; a group under way commits first.
    for (SQLiteWaiter* w : shared_->queue) {
      w->queued = false;
      w->closed = true;
      w->state.store(SQLiteWaiter::State::kGone, std::memory_order_relaxed);
      gone.push_back(w);
    }
    shared_->queue.clear();
    to_close = shared_->takeClosedLocked();
  }
  for (SQLiteWaiter* w : gone) {
    if (w->async == nullptr) {
      w->Post();
      continue;
    }
    w->result = Unexpected(Error(kErrClosed));
    SQLiteAccess::settle(w);
  }
  SQLiteAccess::runSettled(shared_.get());
  SQLiteAccess::closeReaders(*shared_);
  SQLiteAccess::stopFlusher(*shared_);
  if (to_close != nullptr) {
    int rc = sqlite3_close_v2(to_close);
    if (rc != SQLITE_OK) return Unexpected(Error(sqlite3_errstr(rc)));
  }
  return Ok();
}

// ---------------------------------------------------------------------------
// Opener

Result<std::unique_ptr<SQLiteDB>> OpenSQLite(std::string_view path,
                                             const std::vector<Option>& options) {
  config cfg;
  for (const auto& opt : options) {
    if (opt) opt(cfg);
  }
  if (path.find('\0') != std::string_view::npos) {
    return Unexpected(Error(fmt::format("open sqlite at {}: path holds a NUL byte", Quote(path))));
  }
  auto tightened = CreatePrivateFile(path);
  if (!tightened) {
    return Unexpected(Errorf("open sqlite at {}: {}", Quote(path), tightened.error()));
  }
  if (!tightened->empty() && cfg.tightened) cfg.tightened(*tightened);
  std::unique_ptr<SQLiteDB> db(new SQLiteDB(std::string(path)));
  db->shared_->busy_timeout_ms = static_cast<int>(cfg.busyTimeout.count() / 1000000);
  const std::string statements[] = {
      "PRAGMA journal_mode=WAL",
      fmt::format("PRAGMA busy_timeout={}", cfg.busyTimeout.count() / 1000000),
      "PRAGMA foreign_keys=ON",
      // Each write of a group runs in a savepoint, whose undo journal would
      // otherwise be a temporary file made and unlinked again for every
      // group that needs one: its few page images are kept in memory.
      "PRAGMA temp_store=MEMORY",
  };
  for (const auto& stmt : statements) {
    auto r = db->Exec(Context::Background(), stmt);
    if (!r) {
      (void)db->Close();  // the failure being returned is the one to report
      return Unexpected(Errorf("apply {}: {}", Quote(stmt), r.error()));
    }
  }
  auto ping = db->Ping(Context::Background());
  if (!ping) {
    (void)db->Close();  // the failure being returned is the one to report
    return Unexpected(Errorf("ping sqlite at {}: {}", Quote(path), ping.error()));
  }
  return db;
}

Result<std::vector<TightenedFile>> CreatePrivateFile(std::string_view path) {
  std::vector<TightenedFile> tightened;
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return tightened;
  std::string p(path);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return tightened;
  }
  // A missing directory is left to the opener, which names it in its own
  // words; nothing is created there either.
  if (errno == ENOENT) return tightened;
  if (errno != EEXIST) return Unexpected(PathError("open", p, errno));
  // A file left readable by others (an older version, a copy, a hand edit)
  // holds the same secrets: take the group and other bits away.
  for (const std::string& f : {p, p + "-wal", p + "-shm"}) {
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0) {
      if (errno == ENOENT && f != p) continue;
      return Unexpected(PathError("stat", f, errno));
    }
    if ((st.st_mode & 0077) == 0) continue;
    if (::chmod(f.c_str(), st.st_mode & 07700) != 0) {
      return Unexpected(PathError("chmod", f, errno));
    }
    tightened.push_back({f, static_cast<unsigned>(st.st_mode & 07777)});
  }
  return tightened;
}

}  // namespace qmhub::dbutil
