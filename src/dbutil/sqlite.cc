#include "dbutil/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <map>

#include "kit/files.h"
#include "kit/text.h"

namespace qmhub::dbutil {

// One grouped transaction: the writers that ran their savepoints inside it
// wait for its outcome.
struct SQLiteGroup {
  bool done = false;
  Status result = Ok();
};

// A single-statement grouped write that waits for its turn: the writer
// holding the lease runs it in its place, in its own savepoint, so a group
// of such writes runs back to back without a thread hand-over for each.
struct SQLiteExecJob {
  std::string_view sql;
  const Args* args = nullptr;
  const Context* ctx = nullptr;
  bool taken = false;  // under mu: run (or being run) by the lease holder
  Result<int64_t> result = 0;
  std::shared_ptr<SQLiteGroup> group;  // the group that holds it, once taken
};

// State shared by the handle, its lease and its statements.
struct SQLiteShared {
  std::string path;
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;    // a lease is out
  bool closed = false;  // Close was called
  // The one connection. Opened lazily by the first lease and kept until
  // Close; touched only by the lease holder, or under mu while not busy.
  sqlite3* db = nullptr;
  // Set when the context of the running call ends; the progress handler
  // then stops the statement even if it started after sqlite3_interrupt.
  std::atomic<bool> cancelled{false};

  // Grouped commits (EnableGroupedCommits). Writers take tickets in order of
  // arrival; the one that finds no open group begins one and admits every
  // writer waiting at that moment (tickets up to admit_upto). Admitted
  // writers take the lease in turn, each inside its own savepoint; the last
  // one commits for all. Writers arriving later wait for the next group, and
  // readers wait until no group is open.
  bool grouped = false;
  std::shared_ptr<SQLiteGroup> group;  // the open group transaction
  uint64_t next_ticket = 1;
  uint64_t admit_upto = 0;
  // Waiting writers by ticket, each with its own wake-up, so that a
  // hand-over wakes only the writer whose turn it is.
  struct Waiter {
    std::condition_variable* cv = nullptr;
    SQLiteExecJob* job = nullptr;  // set for a single-statement write
  };
  std::map<uint64_t, Waiter> waiting_writers;
  std::condition_variable group_cv;  // a group has ended
  int64_t commits = 0;               // groups committed
  int64_t writes = 0;                // writers whose savepoint a group kept
  size_t group_size = 0;             // writers admitted to the open group

  // Read connections (grouped commits on a file only): a query outside a
  // transaction runs on one of them and sees the last committed group, so
  // reads neither wait for an open group nor hold writers back. Every
  // write that has returned is committed, hence visible to them.
  struct Reader {
    sqlite3* db = nullptr;
    std::atomic<bool> cancelled{false};
  };
  bool readers = false;  // under mu
  int busy_timeout_ms = 5000;
  std::mutex rmu;
  std::condition_variable rcv;
  std::vector<std::unique_ptr<Reader>> idle_readers;  // under rmu
  size_t open_readers = 0;                            // under rmu
  bool readers_closed = false;                        // under rmu

  // Whether an admitted writer still waits for the lease; under mu.
  bool admittedWaiterLocked() const {
    return group != nullptr && !waiting_writers.empty() &&
           waiting_writers.begin()->first <= admit_upto;
  }
  // Wakes the first waiting writer (whose turn comes next); under mu.
  void wakeNextWriterLocked() const {
    if (!waiting_writers.empty()) waiting_writers.begin()->second.cv->notify_one();
  }
  void wakeAllWritersLocked() const {
    for (const auto& [ticket, w] : waiting_writers) w.cv->notify_one();
  }
};

struct SQLiteAccess {
  static Result<SQLiteConn> acquire(const std::shared_ptr<SQLiteShared>& s, const Context& ctx);
  static Status openLocked(SQLiteShared& s);
  // The lease for one grouped write, inside the open group (begun here when
  // none is open); fails with the context's error or kErrClosed.
  struct Writer {
    SQLiteConn conn;
    std::shared_ptr<SQLiteGroup> group;
  };
  // With job, the lease holder may run the write instead: then job->taken
  // is set and the error returned means nothing.
  static Result<Writer> acquireWriter(const std::shared_ptr<SQLiteShared>& s,
                                      const Context& ctx, SQLiteExecJob* job = nullptr);
  // Runs the single-statement writes queued next in the open group.
  static void runQueuedJobs(Writer& w);
  // Ends a writer's turn (its savepoint already released or rolled back):
  // hands the lease to the next admitted writer, or commits the group.
  // With wait, returns the group's outcome once it is known.
  static Status finishWriter(Writer& w, bool wait);
  static void commitGroup(SQLiteConn& conn, const std::shared_ptr<SQLiteGroup>& g);
  static sqlite3* handle(const SQLiteConn& c) { return c.handle(); }
  static Result<int64_t> groupedExec(const std::shared_ptr<SQLiteShared>& s, const Context& ctx,
                                     std::string_view sql, const Args& args);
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

Option WithBusyTimeout(Duration d) {
  return [d](config& c) { c.busyTimeout = d; };
}

// ---------------------------------------------------------------------------
// SQLiteStmt

SQLiteStmt::SQLiteStmt(SQLiteStmt&& other) noexcept
    : shared_(std::move(other.shared_)), stmt_(other.stmt_) {
  other.stmt_ = nullptr;
}

SQLiteStmt& SQLiteStmt::operator=(SQLiteStmt&& other) noexcept {
  if (this != &other) {
    (void)Close();
    shared_ = std::move(other.shared_);
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

SQLiteStmt::~SQLiteStmt() { (void)Close(); }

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
  sqlite3* to_close = nullptr;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->busy = false;
    s->cancelled.store(false);
    // An open group keeps the connection until its last writer commits.
    if (s->closed && s->group == nullptr) {
      to_close = s->db;
      s->db = nullptr;
    }
    s->wakeNextWriterLocked();
  }
  s->cv.notify_all();
  if (to_close != nullptr) sqlite3_close_v2(to_close);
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
  std::string_view rest = sql;
  size_t used = 0;
  int64_t changes = 0;
  while (!rest.empty()) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, rest.data(), static_cast<int>(rest.size()), &raw, &tail);
    if (rc != SQLITE_OK) return Unexpected(callError(ctx, db, rc));
    if (raw == nullptr) break;  // only blanks or comments remain
    SQLiteStmt stmt(shared_, raw);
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
  }
  if (used != args.size()) return Unexpected(argCountError(used, args.size()));
  return changes;
}

Result<Rows> SQLiteConn::Query(const Context& ctx, std::string_view sql, const Args& args) {
  sqlite3* db = handle();
  if (db == nullptr) return Unexpected(Error(kErrClosed));
  if (ctx.Done()) return Unexpected(ctx.Err());
  auto guard = InterruptOn(ctx);
  auto stmt = Prepare(sql);
  if (!stmt) return Unexpected(stmt.error());
  auto st = stmt->BindAll(args);
  if (!st) return Unexpected(st.error());
  return readAll(db, ctx, *stmt);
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

Result<SQLiteConn> SQLiteAccess::acquire(const std::shared_ptr<SQLiteShared>& s,
                                         const Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->closed) return Unexpected(Error(kErrClosed));
  }
  if (ctx.Done()) return Unexpected(ctx.Err());
  // Wakes the waiter below when the context ends; registered before the
  // lock is taken because it may run at once on this thread.
  SQLiteShared* raw = s.get();
  auto wake = ctx.OnDone([raw] {
    { std::lock_guard<std::mutex> lock(raw->mu); }
    raw->cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(s->mu);
    for (;;) {
      if (s->closed) return Unexpected(Error(kErrClosed));
      if (ctx.Done()) return Unexpected(ctx.Err());
      // A reader sees only committed groups.
      if (!s->busy && s->group == nullptr) break;
      s->cv.wait(lock);
    }
    s->busy = true;
  }
  SQLiteConn conn(s);
  if (auto st = openLocked(*s); !st) return Unexpected(st.error());
  return conn;
}

// Opens the connection if it is not open yet; the caller holds the lease.
Status SQLiteAccess::openLocked(SQLiteShared& s) {
  if (s.db != nullptr) return Ok();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      s.path.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
      nullptr);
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
// The most writers one group admits.
constexpr size_t kMaxGroup = 512;
constexpr std::string_view kWriterSavepoint = "SAVEPOINT dbutil_grouped_write";
constexpr std::string_view kWriterRelease = "RELEASE dbutil_grouped_write";
constexpr std::string_view kWriterRollback =
    "ROLLBACK TO dbutil_grouped_write; RELEASE dbutil_grouped_write";

// The error of a writer whose group was lost before its commit.
Error groupLost(std::string_view why) {
  return Error(fmt::format("dbutil: grouped transaction rolled back: {}", why));
}
}  // namespace

Result<SQLiteAccess::Writer> SQLiteAccess::acquireWriter(const std::shared_ptr<SQLiteShared>& s,
                                                         const Context& ctx,
                                                         SQLiteExecJob* job) {
  if (ctx.Done()) return Unexpected(ctx.Err());
  SQLiteShared* raw = s.get();
  std::condition_variable my_turn;  // outlives the registration below
  auto wake = ctx.OnDone([raw, &my_turn] {
    { std::lock_guard<std::mutex> lock(raw->mu); }
    my_turn.notify_one();
  });
  std::unique_lock<std::mutex> lock(s->mu);
  if (s->closed) return Unexpected(Error(kErrClosed));
  const uint64_t ticket = s->next_ticket++;
  s->waiting_writers.emplace(ticket, SQLiteShared::Waiter{&my_turn, job});
  // A writer arriving while a group is still taking writes joins it (up to
  // a bound, so a steady stream still commits); a group stops taking
  // writes when its last admitted writer decides to commit.
  if (s->group != nullptr && s->admit_upto + 1 == ticket && s->group_size < kMaxGroup) {
    s->admit_upto = ticket;
    ++s->group_size;
  }
  for (;;) {
    if (job != nullptr && job->taken) return Unexpected(Error("dbutil: write run by the group"));
    if (s->closed || ctx.Done()) {
      s->waiting_writers.erase(ticket);
      Error err = s->closed ? Error(kErrClosed) : ctx.Err();
      // The turn may have been ours: pass it on.
      if (!s->busy) s->wakeNextWriterLocked();
      // The last admitted writer to leave commits what the group holds.
      if (s->group != nullptr && !s->busy && !s->admittedWaiterLocked()) {
        s->busy = true;
        auto g = s->group;
        lock.unlock();
        SQLiteConn conn(s);
        commitGroup(conn, g);
      }
      return Unexpected(std::move(err));
    }
    if (!s->busy && (s->group == nullptr || ticket <= s->admit_upto)) break;
    my_turn.wait(lock);
  }
  s->waiting_writers.erase(ticket);
  s->busy = true;
  bool begin = false;
  if (s->group == nullptr) {
    s->group = std::make_shared<SQLiteGroup>();
    s->admit_upto = s->next_ticket - 1;
    s->group_size = s->waiting_writers.size() + 1;
    begin = true;
  }
  Writer w{SQLiteConn(s), s->group};
  lock.unlock();
  w.conn.no_interrupt_ = true;
  Status st = openLocked(*s);
  if (st && begin) {
    auto r = w.conn.Exec(Context::Background(), "BEGIN IMMEDIATE");
    if (!r) st = Unexpected(r.error());
  }
  if (!st) {
    // No transaction is open: the group ends here, empty; the writers it
    // admitted begin another.
    {
      std::lock_guard<std::mutex> g(s->mu);
      w.group->done = true;
      w.group->result = Unexpected(st.error());
      if (s->group == w.group) s->group = nullptr;
    }
    s->group_cv.notify_all();
    w.conn.Release();
    return Unexpected(st.error());
  }
  return w;
}

void SQLiteAccess::commitGroup(SQLiteConn& conn, const std::shared_ptr<SQLiteGroup>& g) {
  SQLiteShared& s = *conn.shared_;
  Status st = Ok();
  if (sqlite3_get_autocommit(s.db) != 0) {
    // A failure that ends the whole transaction (I/O error, full disk)
    // took every writer's work with it.
    st = Unexpected(groupLost("the transaction ended early"));
  } else if (auto r = conn.Exec(Context::Background(), "COMMIT"); !r) {
    st = Unexpected(Errorf("dbutil: commit: {}", r.error()));
    if (sqlite3_get_autocommit(s.db) == 0) (void)conn.Exec(Context::Background(), "ROLLBACK");
  }
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (st) ++s.commits;
    g->done = true;
    g->result = st;
    if (s.group == g) s.group = nullptr;
  }
  s.group_cv.notify_all();
  conn.Release();
}

void SQLiteAccess::runQueuedJobs(Writer& w) {
  SQLiteShared& s = *w.conn.shared_;
  for (;;) {
    SQLiteExecJob* job = nullptr;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      if (!s.admittedWaiterLocked()) return;
      auto it = s.waiting_writers.begin();
      job = it->second.job;
      if (job == nullptr) return;  // a transaction: its own thread runs it
      job->taken = true;
      job->group = w.group;
      it->second.cv->notify_one();  // its writer now waits for the commit
      s.waiting_writers.erase(it);
    }
    Result<int64_t> r = 0;
    if (job->ctx->Done()) {
      r = Unexpected(job->ctx->Err());
    } else if (auto sp = w.conn.Exec(Context::Background(), kWriterSavepoint); !sp) {
      r = Unexpected(sp.error());
    } else {
      r = w.conn.Exec(*job->ctx, job->sql, *job->args);
      if (r && job->ctx->Done()) r = Unexpected(job->ctx->Err());
      if (r) {
        if (auto rel = w.conn.Exec(Context::Background(), kWriterRelease); !rel) {
          r = Unexpected(rel.error());
        }
      }
      if (!r && sqlite3_get_autocommit(s.db) == 0) {
        (void)w.conn.Exec(Context::Background(), kWriterRollback);
      }
    }
    {
      std::lock_guard<std::mutex> lock(s.mu);
      job->result = std::move(r);
      if (job->result) ++s.writes;
    }
    // A failure that ended the transaction ends the group too.
    if (sqlite3_get_autocommit(s.db) != 0) return;
  }
}

Status SQLiteAccess::finishWriter(Writer& w, bool wait) {
  auto s = w.conn.shared_;
  auto g = w.group;
  if (sqlite3_get_autocommit(s->db) == 0) runQueuedJobs(w);
  bool lost = sqlite3_get_autocommit(s->db) != 0;
  bool hand_over = false;
  {
    // Decided and handed over in one step, so an admitted writer that
    // gives up meanwhile sees the lease free and commits in our place.
    std::lock_guard<std::mutex> lock(s->mu);
    hand_over = !lost && s->admittedWaiterLocked();
    if (hand_over) {
      s->busy = false;
      s->cancelled.store(false);
      s->wakeNextWriterLocked();  // the next admitted writer continues the group
    }
  }
  if (hand_over) {
    w.conn.shared_.reset();
    w.conn.no_interrupt_ = false;
  } else {
    commitGroup(w.conn, g);
  }
  if (!wait) return Ok();
  {
    std::lock_guard<std::mutex> lock(s->mu);
    ++s->writes;
  }
  // The write is in the group's transaction now: its outcome is the
  // group's, whatever the writer's context does meanwhile.
  std::unique_lock<std::mutex> lock(s->mu);
  s->group_cv.wait(lock, [&] { return g->done; });
  return g->result;
}

Result<int64_t> SQLiteAccess::groupedExec(const std::shared_ptr<SQLiteShared>& s,
                                          const Context& ctx, std::string_view sql,
                                          const Args& args) {
  SQLiteExecJob job;
  job.sql = sql;
  job.args = &args;
  job.ctx = &ctx;
  auto w = acquireWriter(s, ctx, &job);
  if (!w) {
    std::unique_lock<std::mutex> lock(s->mu);
    if (!job.taken) return Unexpected(w.error());
    // Run by the lease holder: the outcome is its own and the group's.
    s->group_cv.wait(lock, [&] { return job.group->done; });
    if (!job.result) return job.result;
    if (!job.group->result) return Unexpected(job.group->result.error());
    return job.result;
  }
  Result<int64_t> r = Unexpected(Error());
  if (auto sp = w->conn.Exec(Context::Background(), kWriterSavepoint); !sp) {
    r = Unexpected(sp.error());
    (void)finishWriter(*w, false);
    return r;
  }
  r = w->conn.Exec(ctx, sql, args);
  if (r && ctx.Done()) r = Unexpected(ctx.Err());
  if (r) {
    if (auto rel = w->conn.Exec(Context::Background(), kWriterRelease); !rel) {
      r = Unexpected(rel.error());
    }
  }
  if (!r) {
    if (sqlite3_get_autocommit(s->db) == 0) {
      (void)w->conn.Exec(Context::Background(), kWriterRollback);
    }
    (void)finishWriter(*w, false);
    return r;
  }
  if (auto st = finishWriter(*w, true); !st) return Unexpected(st.error());
  return r;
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
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (!s->readers) return std::nullopt;
    if (s->closed) return Result<Rows>(Unexpected(Error(kErrClosed)));
  }
  if (ctx.Done()) return Result<Rows>(Unexpected(ctx.Err()));
  SQLiteShared* raw = s.get();
  std::unique_ptr<SQLiteShared::Reader> reader;
  {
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
        if (r != nullptr) to_close = r->db;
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
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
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
    sqlite3_stmt* raw_stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw_stmt, &tail);
    if (rc != SQLITE_OK) {
      out = Unexpected(callError(ctx, db, rc));
    } else {
      SQLiteStmt stmt(s, raw_stmt);
      if (raw_stmt == nullptr) {
        out = Unexpected(Error("dbutil: sql: no statement in the text"));
      } else if (!blankTail(sql.substr(tail - sql.data()))) {
        out = Unexpected(Error("dbutil: sql: the text holds more than one statement"));
      } else if (auto st = stmt.BindAll(args); !st) {
        out = Unexpected(st.error());
      } else {
        out = readAll(db, ctx, stmt);
      }
    }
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
  for (auto& r : idle) sqlite3_close_v2(r->db);
}

// ---------------------------------------------------------------------------
// Statements and transactions over the handle

namespace {

// Outside a transaction: the text only; each run takes the connection.
class SQLiteDBStmt final : public Stmt {
 public:
  SQLiteDBStmt(std::shared_ptr<SQLiteShared> s, std::string sql)
      : shared_(std::move(s)), sql_(std::move(sql)) {}
  Result<int64_t> Exec(const Context& ctx, const Args& args) override {
    if (closed_) return Unexpected(Error("dbutil: statement is closed"));
    if (grouped()) return SQLiteAccess::groupedExec(shared_, ctx, sql_, args);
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
  bool grouped() const {
    std::lock_guard<std::mutex> lock(shared_->mu);
    return shared_->grouped;
  }
  std::shared_ptr<SQLiteShared> shared_;
  std::string sql_;
  bool closed_ = false;
};

struct SQLiteTxCore {
  explicit SQLiteTxCore(SQLiteConn c) : conn(std::move(c)) {}
  SQLiteConn conn;
  // Set for a transaction that is one writer's savepoint in a group.
  std::shared_ptr<SQLiteGroup> group;
  bool done = false;
};

class SQLiteTxStmt final : public Stmt {
 public:
  SQLiteTxStmt(std::shared_ptr<SQLiteTxCore> core, SQLiteStmt stmt)
      : core_(std::move(core)), stmt_(std::move(stmt)) {}
  Result<int64_t> Exec(const Context& ctx, const Args& args) override {
    if (core_->done) return Unexpected(Error(kErrTxDone));
    auto st = stmt_.BindAll(args);
    if (!st) return Unexpected(st.error());
    return core_->conn.ExecPrepared(ctx, stmt_);
  }
  Result<Rows> Query(const Context& ctx, const Args& args) override {
    if (core_->done) return Unexpected(Error(kErrTxDone));
    auto st = stmt_.BindAll(args);
    if (!st) return Unexpected(st.error());
    return core_->conn.QueryPrepared(ctx, stmt_);
  }
  Status Close() override { return stmt_.Close(); }

 private:
  std::shared_ptr<SQLiteTxCore> core_;
  SQLiteStmt stmt_;
};

class SQLiteTx final : public Tx {
 public:
  explicit SQLiteTx(SQLiteConn conn) : core_(std::make_shared<SQLiteTxCore>(std::move(conn))) {}
  explicit SQLiteTx(SQLiteAccess::Writer w)
      : core_(std::make_shared<SQLiteTxCore>(std::move(w.conn))) {
    core_->group = std::move(w.group);
  }
  ~SQLiteTx() override {
    if (!core_->done) (void)Rollback();
  }
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const Args& args) override {
    if (core_->done) return Unexpected(Error(kErrTxDone));
    return core_->conn.Exec(ctx, sql, args);
  }
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Args& args) override {
    if (core_->done) return Unexpected(Error(kErrTxDone));
    return core_->conn.Query(ctx, sql, args);
  }
  Result<std::unique_ptr<Stmt>> Prepare(const Context&, std::string_view sql) override {
    if (core_->done) return Unexpected(Error(kErrTxDone));
    auto stmt = core_->conn.Prepare(sql);
    if (!stmt) return Unexpected(stmt.error());
    return std::unique_ptr<Stmt>(std::make_unique<SQLiteTxStmt>(core_, std::move(*stmt)));
  }
  Status Commit() override { return finish("COMMIT"); }
  Status Rollback() override { return finish("ROLLBACK"); }

 private:
  Status finish(std::string_view verb) {
    if (core_->done) return Unexpected(Error(kErrTxDone));
    core_->done = true;
    if (core_->group) return finishGrouped(verb == "COMMIT");
    auto r = core_->conn.Exec(Context::Background(), verb);
    if (!r && verb == "COMMIT") {
      // A failed commit leaves the transaction open; end it so the
      // connection goes back clean.
      (void)core_->conn.Exec(Context::Background(), "ROLLBACK");
    }
    core_->conn.Release();
    if (!r) return Unexpected(r.error());
    return Ok();
  }
  // Releases or rolls back the savepoint, then ends the writer's turn; a
  // commit returns once the group holding it is committed.
  Status finishGrouped(bool commit) {
    SQLiteAccess::Writer w{std::move(core_->conn), std::move(core_->group)};
    sqlite3* db = SQLiteAccess::handle(w.conn);
    Status st = Ok();
    if (commit) {
      if (auto r = w.conn.Exec(Context::Background(), kWriterRelease); !r) {
        st = Unexpected(r.error());
      }
    }
    if ((!commit || !st) && sqlite3_get_autocommit(db) == 0) {
      (void)w.conn.Exec(Context::Background(), kWriterRollback);
    }
    Status group = SQLiteAccess::finishWriter(w, commit && st);
    if (!st) return st;
    return group;
  }
  std::shared_ptr<SQLiteTxCore> core_;
};

}  // namespace

// ---------------------------------------------------------------------------
// SQLiteDB

SQLiteDB::SQLiteDB(std::string path)
    : path_(std::move(path)), shared_(std::make_shared<SQLiteShared>()) {
  shared_->path = path_;
}

SQLiteDB::~SQLiteDB() { (void)Close(); }

Result<SQLiteConn> SQLiteDB::Acquire(const Context& ctx) {
  return SQLiteAccess::acquire(shared_, ctx);
}

bool SQLiteDB::grouped() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->grouped;
}

SQLiteDB::GroupedCommitStats SQLiteDB::GroupStats() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return {static_cast<int64_t>(shared_->waiting_writers.size()), shared_->commits,
          shared_->writes};
}

void SQLiteDB::EnableGroupedCommits() {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->grouped = true;
  // An in-memory or temporary database lives in its one connection; only
  // a file can be read through others.
  const std::string& p = shared_->path;
  shared_->readers = !p.empty() && p != ":memory:" && p.find("mode=memory") == std::string::npos &&
                     p.find(":memory:") == std::string::npos;
}

Result<int64_t> SQLiteDB::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  if (grouped()) return SQLiteAccess::groupedExec(shared_, ctx, sql, args);
  auto conn = Acquire(ctx);
  if (!conn) return Unexpected(conn.error());
  return conn->Exec(ctx, sql, args);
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
  return std::unique_ptr<Stmt>(std::make_unique<SQLiteDBStmt>(shared_, std::string(sql)));
}

Result<std::unique_ptr<Tx>> SQLiteDB::Begin(const Context& ctx) {
  if (grouped()) {
    auto w = SQLiteAccess::acquireWriter(shared_, ctx);
    if (!w) return Unexpected(w.error());
    if (auto sp = w->conn.Exec(Context::Background(), kWriterSavepoint); !sp) {
      (void)SQLiteAccess::finishWriter(*w, false);
      return Unexpected(sp.error());
    }
    return std::unique_ptr<Tx>(std::make_unique<SQLiteTx>(std::move(*w)));
  }
  auto conn = Acquire(ctx);
  if (!conn) return Unexpected(conn.error());
  auto r = conn->Exec(ctx, "BEGIN");
  if (!r) return Unexpected(r.error());
  return std::unique_ptr<Tx>(std::make_unique<SQLiteTx>(std::move(*conn)));
}

Status SQLiteDB::Ping(const Context& ctx) {
  auto conn = Acquire(ctx);
  if (!conn) return Unexpected(conn.error());
  auto r = conn->Exec(ctx, "SELECT 1");
  if (!r) return Unexpected(r.error());
  return Ok();
}

Status SQLiteDB::Close() {
  sqlite3* to_close = nullptr;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (shared_->closed) return Ok();
    shared_->closed = true;
    shared_->wakeAllWritersLocked();
    if (!shared_->busy && shared_->group == nullptr) {
      to_close = shared_->db;
      shared_->db = nullptr;
    }
  }
  shared_->cv.notify_all();
  SQLiteAccess::closeReaders(*shared_);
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
  std::unique_ptr<SQLiteDB> db(new SQLiteDB(std::string(path)));
  db->shared_->busy_timeout_ms = static_cast<int>(cfg.busyTimeout.count() / 1000000);
  const std::string statements[] = {
      "PRAGMA journal_mode=WAL",
      fmt::format("PRAGMA busy_timeout={}", cfg.busyTimeout.count() / 1000000),
      "PRAGMA foreign_keys=ON",
  };
  for (const auto& stmt : statements) {
    auto r = db->Exec(Context::Background(), stmt);
    if (!r) {
      (void)db->Close();
      return Unexpected(Errorf("apply {}: {}", Quote(stmt), r.error()));
    }
  }
  auto ping = db->Ping(Context::Background());
  if (!ping) {
    (void)db->Close();
    return Unexpected(Errorf("ping sqlite at {}: {}", Quote(path), ping.error()));
  }
  return db;
}

Status CreatePrivateFile(std::string_view path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return Ok();
  std::string p(path);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return Ok();
  }
  if (errno == EEXIST) return Ok();
  return Unexpected(PathError("open", p, errno));
}

}  // namespace qmhub::dbutil
