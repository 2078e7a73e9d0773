/*
 * Turns column values into C++ types and decides which transaction a write goes into and who waits
 * for its flush. A context carries that choice: WriterFor looks in it for a commit scope, then for
 * a WriteTogether, and otherwise writes straight to the database. A CommitScope opens its
 * transaction at the first write, gathers failure hooks from those who wrote, and commits either
 * on the calling thread or on a worker whose outcome Wait collects. A DeferredFlush gathers waits
 * in the same context-borne way and runs them later.
 */
#include "dbutil/db.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "kit/text.h"

namespace qmhub::dbutil {

// Equality of stored values, not SQL's: NULL equals NULL and NaN equals NaN. The kinds must match
// first, so the integer 1 and the boolean true differ although both are kept in int_.
bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::kNull:
      return true;
    case Kind::kInt:
    case Kind::kBool:
      return a.int_ == b.int_;
    case Kind::kFloat:
      return a.float_ == b.float_ || (std::isnan(a.float_) && std::isnan(b.float_));
    case Kind::kText:
    case Kind::kBlob:
      return a.bytes_ == b.bytes_;
  }
  return false;
}

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "NULL";
    case Kind::kInt:
      return "integer";
    case Kind::kFloat:
      return "float";
    case Kind::kText:
      return "text";
    case Kind::kBlob:
      return "blob";
    case Kind::kBool:
      return "boolean";
  }
  return "unknown";
}

namespace {

Status scanError(size_t index, std::string_view column, const Value& v, std::string_view target) {
  return Unexpected(Error(fmt::format("dbutil: scan column {} ({}): cannot convert {} to {}", index,
                                      Quote(column), KindName(v.kind()), target)));
}

}  // namespace

Status ScanValue(const Value& v, size_t index, std::string_view column, std::string* out) {
  switch (v.kind()) {
    case Kind::kText:
    case Kind::kBlob:
      *out = v.bytes();
      return Ok();
    case Kind::kInt:
      *out = std::to_string(v.int_value());
      return Ok();
    case Kind::kBool:
      *out = v.bool_value() ? "true" : "false";
      return Ok();
    case Kind::kFloat:
      *out = FormatFloat(v.float_value());
      return Ok();
    case Kind::kNull:
      break;
  }
  // NULL is the one kind that has no text form here; the caller gets an error rather than an empty
  // string.
  return scanError(index, column, v, "text");
}

// Accepts only what converts without loss: 3.0 gives 3, while 3.5 fails the trunc test. NaN fails
// it too, as it never equals itself, and infinity fails the range test. Text must parse as a
// decimal integer; NULL and blobs are errors.
Status ScanValue(const Value& v, size_t index, std::string_view column, int64_t* out) {
  switch (v.kind()) {
    case Kind::kInt:
    case Kind::kBool:
      *out = v.int_value();
      return Ok();
    case Kind::kFloat: {
      double f = v.float_value();
      // 2^63 is exactly representable; anything at or above it does not fit.
      if (std::trunc(f) == f && f >= -9223372036854775808.0 && f < 9223372036854775808.0) {
        *out = static_cast<int64_t>(f);
        return Ok();
      }
      break;
    }
    case Kind::kText: {
      auto n = ParseInt(v.bytes(), 10, 64);
      if (n) {
        *out = *n;
        return Ok();
      }
      return Unexpected(Errorf("dbutil: scan column {} ({}): {}", index, Quote(column), n.error()));
    }
    default:
      break;
  }
  return scanError(index, column, v, "integer");
}

// Reads the value at 64 bits first, so that the conversion rules stay in one place, and then
// checks the range: 2147483648 is reported as out of range instead of wrapping to a negative
// number.
Status ScanValue(const Value& v, size_t index, std::string_view column, int* out) {
  int64_t wide = 0;
  auto st = ScanValue(v, index, column, &wide);
  if (!st) return st;
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return Unexpected(Error(fmt::format("dbutil: scan column {} ({}): value {} out of range", index,
                                        Quote(column), wide)));
  }
  *out = static_cast<int>(wide);
  return Ok();
}

Status ScanValue(const Value& v, size_t index, std::string_view column, double* out) {
  switch (v.kind()) {
    case Kind::kFloat:
      *out = v.float_value();
      return Ok();
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    case Kind::kInt:
      *out = static_cast<double>(v.int_value());
      return Ok();
    case Kind::kText: {
      auto f = ParseFloat(v.bytes(), 64);
      if (f) {
        *out = *f;
        return Ok();
      }
      return Unexpected(Errorf("dbutil: scan column {} ({}): {}", index, Quote(column), f.error()));
    }
    default:
      break;
  }
  return scanError(index, column, v, "float");
}

Status ScanValue(const Value& v, size_t index, std::string_view column, bool* out) {
  switch (v.kind()) {
    case Kind::kBool:
    case Kind::kInt:
      *out = v.int_value() != 0;
      return Ok();
    case Kind::kText: {
      const std::string& s = v.bytes();
      // The comparison is exact, so "TRUE" or "yes" is an error and not false.
      if (s == "t" || s == "true" || s == "1") {
        *out = true;
        return Ok();
      }
      if (s == "f" || s == "false" || s == "0") {
        *out = false;
        return Ok();
      }
      break;
    }
    default:
      break;
  }
  return scanError(index, column, v, "boolean");
}

// Takes a value of whatever kind as it is, NULL included, which the other overloads here refuse.
Status ScanValue(const Value& v, size_t, std::string_view, Value* out) {
  *out = v;
  return Ok();
}

std::string_view Row::column_name(size_t i) const {
  if (!columns_ || i >= columns_->size()) return {};
  return (*columns_)[i];
}

// The row's own number of values is what the message calls expected; want is the number of
// destinations the caller passed and is printed after "got".
Status Row::scanCountMismatch(size_t want) const {
  return Unexpected(Error(fmt::format("dbutil: scan: expected {} destination arguments, got {}",
                                      values_.size(), want)));
}

// Gives the first row and ignores further ones; an empty result is the error kErrNoRows, which
// callers can tell from a failed query.
Result<Row> Querier::QueryRow(const Context& ctx, std::string_view sql, const Args& args) {
  auto rows = Query(ctx, sql, args);
  if (!rows) return Unexpected(rows.error());
  if (rows->empty()) return Unexpected(Error(kErrNoRows));
  return (*rows)[0];
}

struct WriteHealth::State {
  std::atomic<bool> failed{false};  // last is set; lets a success skip the lock
  mutable std::mutex mu;
  Error last;  // under mu
};

std::shared_ptr<WriteHealth::State> WriteHealth::makeState() { return std::make_shared<State>(); }

void WriteHealth::Note(const Status& outcome) {
  if (outcome) {
    // The common case, a success while nothing is wrong, ends here without taking the lock.
    if (!state_->failed.load(std::memory_order_acquire)) return;
    std::lock_guard lock(state_->mu);
    state_->last = Error();
    state_->failed.store(false, std::memory_order_release);
    return;
  }
  // Other failures, such as a broken constraint, say nothing about the storage, so they neither
  // set nor clear the recorded error.
  if (!Is(outcome.error(), kErrStorageFailure)) return;
  std::lock_guard lock(state_->mu);
  state_->last = outcome.error();
  state_->failed.store(true, std::memory_order_release);
}

Status WriteHealth::Last() const {
  std::lock_guard lock(state_->mu);
  if (state_->last.empty()) return Ok();
  return Unexpected(state_->last);
}

Status DB::ProbeWrite(const Context&) { return Ok(); }

// This version runs the statement and calls then on the calling thread before it returns. The
// background mode discards waits handed to Add, so then hears the outcome without waiting for a
// flush left to later.
void DB::ExecThen(const Context& ctx, std::string_view sql, const Args& args,
                  std::function<void(Result<int64_t>)> then) {
  DeferredFlush later(DeferredFlush::Mode::kBackground);
  then(Exec(later.Bind(ctx), sql, args));
}

// When Begin fails, fn is not run. When fn succeeds, the result is that of the commit, so Ok means
// committed.
Status DB::InTx(const Context& ctx, const std::function<Status(Querier&)>& fn) {
  auto tx = Begin(ctx);
  if (!tx) return Unexpected(tx.error());
  if (auto st = fn(**tx); !st) {
    (void)(*tx)->Rollback();  // undoing after a failure: the first failure is the one reported
    return st;
  }
  return (*tx)->Commit();
}


namespace {
const ContextKey<CommitScope*> kCommitScopeKey{"dbutil_commit_scope"};
constexpr std::string_view kScopeSavepoint = "SAVEPOINT dbutil_scope_write";
constexpr std::string_view kScopeRelease = "RELEASE SAVEPOINT dbutil_scope_write";
constexpr std::string_view kScopeRollbackTo = "ROLLBACK TO SAVEPOINT dbutil_scope_write";
}  // namespace

// The thread that runs background commits, one transaction at a time.
struct CommitScope::Background {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<Tx> tx;  // handed over, not yet committed
  bool pending = false;    // handed over and not yet waited for
  bool finished = false;   // the worker has committed it
  Status outcome = Ok();
  std::vector<std::function<void(const Error&)>> hooks;  // of the pending commit
  bool stop = false;
  std::chrono::nanoseconds last_took{0};
  // Declared last so that the mutex, the condition and the flags are constructed before the thread
  // that uses them starts.
  std::jthread worker;

  Background() : worker([this] { run(); }) {}
  ~Background() {
    {
      std::lock_guard lk(mu);
      stop = true;
    }
    cv.notify_all();
    worker.join();
  }
  void run() {
    std::unique_lock lk(mu);
    for (;;) {
      // A transaction handed over is still committed after stop is set; the worker leaves only
      // when there is none.
      cv.wait(lk, [&] { return stop || tx != nullptr; });
      if (tx == nullptr) return;  // stopping, nothing handed over
      std::unique_ptr<Tx> mine = std::move(tx);
      lk.unlock();
      const auto t0 = std::chrono::steady_clock::now();
      Status st = mine->Commit();
      // The transaction object is destroyed before finished is set, so whoever Wait releases can
      // begin the next one without meeting it.
      mine.reset();
      const auto took = std::chrono::steady_clock::now() - t0;
      lk.lock();
      last_took = took;
      outcome = std::move(st);
      finished = true;
      cv.notify_all();
    }
  }
};

// Ignores trailing blanks and semicolons, then looks for another semicolon: "DELETE FROM t;" is
// one statement, "a; b" is not. A semicolon inside a string literal also counts, which merely
// costs the write a savepoint in CommitScope::Exec.
bool SingleStatement(std::string_view sql) {
  size_t end = sql.size();
  while (end > 0 && (sql[end - 1] == ' ' || sql[end - 1] == '\n' || sql[end - 1] == '\t' ||
                     sql[end - 1] == '\r' || sql[end - 1] == ';')) {
    --end;
  }
  return sql.substr(0, end).find(';') == std::string_view::npos;
}

CommitScope::CommitScope(DB& db) : db_(db), single_statement_ok_(db.Driver() == "sqlite") {}

// A background commit is waited for first and its worker joined; a transaction still open is then
// rolled back, and its writers learn through their hooks that nothing was stored.
CommitScope::~CommitScope() {
  (void)Wait();  // a failed commit reaches its members through their hooks
  background_.reset();
  if (tx_) {
    (void)tx_->Rollback();  // a destructor has nobody to tell
    tx_.reset();
    fail(Error("dbutil: commit scope ended without a commit"));
  }
}

Context CommitScope::Bind(const Context& ctx) {
  return WithValue(ctx, kCommitScopeKey, this);
}

// A scope bound for another database is ignored, so that a write does not land in the wrong
// transaction.
CommitScope* CommitScope::Of(const Context& ctx, const DB& db) {
  const auto* p = ctx.Value(kCommitScopeKey);
  if (p == nullptr || *p == nullptr || &(*p)->db_ != &db) return nullptr;
  return *p;
}

CommitScope* CommitScope::Bound(const Context& ctx) {
  const auto* p = ctx.Value(kCommitScopeKey);
  return p == nullptr ? nullptr : *p;
}

// Opens the transaction at the first write, so a scope that writes nothing costs none. A
// background commit must end first: the scope has one transaction at a time.
Status CommitScope::begin(const Context& ctx) {
  if (tx_) return Ok();
  (void)Wait();  // its failure reaches its own members through their hooks
  auto tx = db_.Begin(ctx);
  if (!tx) return Unexpected(tx.error());
  tx_ = std::move(*tx);
  return Ok();
}

Result<int64_t> CommitScope::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  if (auto st = begin(ctx); !st) return Unexpected(st.error());
  // On SQLite a single statement that fails undoes only its own changes
  // (and an error that ends the transaction ends a savepoint with it), so
  // it needs no savepoint of its own; several statements, and every write
  // on PostgreSQL, where a failed statement spoils the whole transaction,
  // get one.
  if (single_statement_ok_ && SingleStatement(sql)) return tx_->Exec(ctx, sql, args);
  // The savepoint statements do not run under ctx, so a caller's cancelled context cannot stop the
  // undoing.
  const Context& bg = Context::Background();
  if (auto sp = tx_->Exec(bg, kScopeSavepoint); !sp) return Unexpected(sp.error());
  auto r = tx_->Exec(ctx, sql, args);
  if (r) {
    // A failed release counts as a failed write and goes on to the undo below, which rolls back to
    // the savepoint and then releases it, since rolling back alone leaves it in place.
    if (auto rel = tx_->Exec(bg, kScopeRelease); !rel) r = Unexpected(rel.error());
  }
  if (!r) {
    // undoing after a failure: the first failure is the one reported
    (void)tx_->Exec(bg, kScopeRollbackTo);
    (void)tx_->Exec(bg, kScopeRelease);
  }
  return r;
}

Result<Rows> CommitScope::Query(const Context& ctx, std::string_view sql, const Args& args) {
  // Inside the transaction a read sees the scope's uncommitted writes. Without one it goes to the
  // database, so reading alone opens no transaction.
  if (!tx_) return db_.Query(ctx, sql, args);
  return tx_->Query(ctx, sql, args);
}

Result<std::unique_ptr<Stmt>> CommitScope::Prepare(const Context& ctx, std::string_view sql) {
  if (auto st = begin(ctx); !st) return Unexpected(st.error());
  return tx_->Prepare(ctx, sql);
}

void CommitScope::OnFailure(std::function<void(const Error&)> fn) {
  if (fn) on_failure_.push_back(std::move(fn));
}

void CommitScope::fail(const Error& err) {
  // The hooks are taken out before they run, so one that calls OnFailure does not change the list
  // being walked, and none runs twice.
  auto hooks = std::move(on_failure_);
  on_failure_.clear();
  for (auto& h : hooks) h(err);
}

// Hands the transaction and its hooks to the worker and returns without waiting for the commit.
// The Wait in front keeps at most one commit pending. The hooks run later, on the thread that
// calls Wait, and only on failure.
void CommitScope::CommitInBackground() {
  (void)Wait();  // a failed commit reaches its members through their hooks
  if (!tx_) {
    on_failure_.clear();
    return;
  }
  if (!background_) background_ = std::make_unique<Background>();
  Background& b = *background_;
  {
    std::lock_guard lk(b.mu);
    b.tx = std::move(tx_);
    b.hooks = std::move(on_failure_);
    b.pending = true;
    b.finished = false;
  }
  on_failure_.clear();
  b.cv.notify_all();
}

Status CommitScope::Wait() {
  if (!background_) return Ok();
  Background& b = *background_;
  std::unique_lock lk(b.mu);
  // An outcome is given once: after it has been collected, a further Wait returns Ok until the
  // next handover.
  if (!b.pending) return Ok();
  b.cv.wait(lk, [&] { return b.finished; });
  b.pending = false;
  b.finished = false;
  Status st = std::move(b.outcome);
  b.outcome = Ok();
  auto hooks = std::move(b.hooks);
  b.hooks.clear();
  // Hooks run without the lock, as one may call back into the scope.
  lk.unlock();
  if (!st) {
    for (auto& h : hooks) h(st.error());
  }
  return st;
}

// Zero until a first background commit has ended. The time covers the commit and the destruction
// of its transaction, not the wait for the worker.
std::chrono::nanoseconds CommitScope::LastBackgroundCommit() const {
  if (!background_) return std::chrono::nanoseconds(0);
  std::lock_guard lk(background_->mu);
  return background_->last_took;
}

Status CommitScope::Commit() {
  // With no transaction open, the failed background commit is this call's outcome. With one open,
  // that failure has gone to its own hooks and the open transaction is still committed.
  if (auto st = Wait(); !st && !tx_) return st;
  if (!tx_) {
    on_failure_.clear();
    return Ok();
  }
  auto tx = std::move(tx_);
  auto st = tx->Commit();
  if (!st) {
    fail(st.error());
    return st;
  }
  on_failure_.clear();
  return Ok();
}

namespace {
// The transaction of a WriteTogether, for the writes of its context.
struct TogetherWriter {
  const DB* db;
  Querier* q;
};
const ContextKey<const TogetherWriter*> kTogetherKey{"dbutil_write_together"};
}  // namespace

// A commit scope in ctx comes before a WriteTogether, and both count only when they belong to db.
Querier& WriterFor(const Context& ctx, DB& db) {
  if (CommitScope* s = CommitScope::Of(ctx, db)) return *s;
  if (const auto* p = ctx.Value(kTogetherKey); p != nullptr && *p != nullptr && (*p)->db == &db) {
    return *(*p)->q;
  }
  return db;
}

Status WriteTogether(DB& db, const Context& ctx,
                     const std::function<Status(const Context& in)>& fn) {
  return db.InTx(ctx, [&](Querier& q) -> Status {
    // Lives on the stack of this call, so the context given to fn must not be used for writes
    // after fn returns.
    const TogetherWriter w{&db, &q};
    return fn(WithValue(ctx, kTogetherKey, &w));
  });
}

namespace {
const ContextKey<DeferredFlush*> kDeferredFlushKey{"dbutil_deferred_flush"};
}  // namespace

DeferredFlush::~DeferredFlush() { (void)Wait(); }  // a destructor has nobody to tell

Context DeferredFlush::Bind(const Context& ctx) { return WithValue(ctx, kDeferredFlushKey, this); }

DeferredFlush* DeferredFlush::Of(const Context& ctx) {
  const auto* p = ctx.Value(kDeferredFlushKey);
  return p == nullptr ? nullptr : *p;
}

void DeferredFlush::Add(std::function<Status()> wait) {
  if (mode_ != Mode::kBackground) pending_.push_back(std::move(wait));
}

Status DeferredFlush::Wait() {
  auto wait = Release();
  return wait ? wait() : Status(Ok());
}

// Passes the duty to wait to the caller: this object then holds nothing, and its destructor no
// longer waits. With nothing pending the function is empty and must be tested before it is called.
std::function<Status()> DeferredFlush::Release() {
  if (pending_.empty()) return {};
  auto pending = std::move(pending_);
  pending_.clear();
  return [pending = std::move(pending)]() -> Status {
    Status out = Ok();
    for (const auto& wait : pending) {
      // Each wait runs even after one has failed, and the first failure is kept: outcomes Ok, A, B
      // give A.
      if (Status st = wait(); !st && out) out = std::move(st);
    }
    return out;
  };
}

}  // namespace qmhub::dbutil
