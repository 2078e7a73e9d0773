#pragma once

// The SQL access layer shared by the SQLite and PostgreSQL wrappers: values
// bound to and read from statements, materialised result rows, and the
// dialect-neutral handle, transaction and statement interfaces. Code that
// runs the same SQL shape on both databases is written once against DB and
// Querier; the concrete wrappers (dbutil/sqlite.h, dbutil/postgres.h) add
// what only their engine has.
//
// No engine header is included here.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"

namespace qmhub::dbutil {

// Fixed errors of the layer, tested with Is().
inline const Sentinel kErrClosed{"dbutil: database is closed"};
inline const Sentinel kErrTxDone{"dbutil: transaction has already been committed or rolled back"};
inline const Sentinel kErrNoRows{"dbutil: no rows in result set"};
// Causes attached to database errors by category, decided by the engine's
// own code (SQLite extended result code, PostgreSQL SQLSTATE), never by the
// message text. The error's message stays the engine's.
inline const Sentinel kErrUniqueViolation{"dbutil: unique key violation"};
inline const Sentinel kErrForeignKeyViolation{"dbutil: foreign key violation"};
// The engine could not store its data: a full disk, an I/O error, a file
// that became read-only or cannot be opened (SQLite result codes FULL,
// IOERR, READONLY, CANTOPEN, CORRUPT, NOTADB; PostgreSQL SQLSTATE classes
// 53, 58 and XX), or a flush of the log that failed.
inline const Sentinel kErrStorageFailure{"dbutil: storage failure"};

// What the handle's writes say about its storage: the last write that
// failed for a storage failure, until a later write succeeds. Safe for
// concurrent use.
class WriteHealth {
 public:
  // One write's outcome: a storage failure is kept, a success forgets what
  // was kept, and any other failure (a refused constraint, a cancelled
  // context, a closed handle) says nothing about the storage.
  void Note(const Status& outcome);
  template <class T>
  void Note(const Result<T>& outcome) {
    if (outcome) {
      Note(Status());
    } else {
      Note(Status(std::unexpected(outcome.error())));
    }
  }
  // Ok, or the kept failure.
  Status Last() const;

 private:
  struct State;
  std::shared_ptr<State> state_ = makeState();
  static std::shared_ptr<State> makeState();
};

enum class Kind { kNull, kInt, kFloat, kText, kBlob, kBool };

// One statement argument or one result cell. Text and blob both hold their
// bytes in a std::string; the kind tells them apart (SQLite stores them
// differently, PostgreSQL sends blobs as bytea).
class Value {
 public:
  Value() = default;        // NULL
  Value(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  template <std::integral T>
  Value(T v) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_same_v<T, bool>) {
      kind_ = Kind::kBool;
      int_ = v ? 1 : 0;
    } else {
      kind_ = Kind::kInt;
      int_ = static_cast<int64_t>(v);
    }
  }
  Value(double v) : kind_(Kind::kFloat), float_(v) {}  // NOLINT(google-explicit-constructor)
  Value(std::string v) : kind_(Kind::kText), bytes_(std::move(v)) {}  // NOLINT
  Value(std::string_view v) : kind_(Kind::kText), bytes_(v) {}        // NOLINT
  Value(const char* v) : kind_(Kind::kText), bytes_(v) {}             // NOLINT
  // Empty optional is NULL.
  template <class T>
  Value(const std::optional<T>& v) {  // NOLINT(google-explicit-constructor)
    if (v) *this = Value(*v);
  }

  static Value Text(std::string s) { return Value(std::move(s)); }
  static Value Blob(std::string bytes) {
    Value v;
    v.kind_ = Kind::kBlob;
    v.bytes_ = std::move(bytes);
    return v;
  }
  static Value Float(double f) { return Value(f); }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  // The stored payload of each kind; callers check kind() first (the
  // Scan helpers below convert between kinds).
  int64_t int_value() const { return int_; }
  bool bool_value() const { return int_ != 0; }
  double float_value() const { return float_; }
  const std::string& bytes() const { return bytes_; }

  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::kNull;
  int64_t int_ = 0;
  double float_ = 0;
  std::string bytes_;
};

using Args = std::vector<Value>;

// Readable names of kinds, for messages ("NULL", "integer", ...).
std::string_view KindName(Kind k);

// Conversions used by Row::Scan. Each reports a failure in the text
// "dbutil: scan column <i> (<name>): ...". Integers accept integer, boolean,
// integral float and decimal text cells; booleans accept integers (non-zero
// is true), booleans and the texts t/f/true/false/1/0; text accepts every
// non-NULL kind. std::optional targets take NULL as empty; every other target
// refuses NULL.
Status ScanValue(const Value& v, size_t index, std::string_view column, std::string* out);
Status ScanValue(const Value& v, size_t index, std::string_view column, int64_t* out);
Status ScanValue(const Value& v, size_t index, std::string_view column, int* out);
Status ScanValue(const Value& v, size_t index, std::string_view column, double* out);
Status ScanValue(const Value& v, size_t index, std::string_view column, bool* out);
Status ScanValue(const Value& v, size_t index, std::string_view column, Value* out);
template <class T>
Status ScanValue(const Value& v, size_t index, std::string_view column, std::optional<T>* out) {
  if (v.is_null()) {
    out->reset();
    return Ok();
  }
  T tmp{};
  auto st = ScanValue(v, index, column, &tmp);
  if (!st) return st;
  *out = std::move(tmp);
  return Ok();
}

// One result row, holding its own values.
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  size_t size() const { return values_.size(); }
  const Value& operator[](size_t i) const { return values_[i]; }
  const std::vector<Value>& values() const { return values_; }
  std::string_view column_name(size_t i) const;

  // Reads the row's cells, in column order, into the destinations; the
  // number of destinations must equal the number of columns.
  template <class... Ts>
  Status Scan(Ts*... dests) const {
    if (sizeof...(Ts) != values_.size()) return scanCountMismatch(sizeof...(Ts));
    size_t i = 0;
    Status st = Ok();
    ((st = st ? ScanValue(values_[i], i, column_name(i), dests) : st, ++i), ...);
    return st;
  }

 private:
  Status scanCountMismatch(size_t want) const;
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

// A complete result set: the query has finished and its connection is free
// again by the time a Rows exists.
class Rows {
 public:
  Rows() : columns_(std::make_shared<const std::vector<std::string>>()) {}
  explicit Rows(std::shared_ptr<const std::vector<std::string>> columns)
      : columns_(std::move(columns)) {}

  const std::vector<std::string>& columns() const { return *columns_; }
  const std::shared_ptr<const std::vector<std::string>>& shared_columns() const { return columns_; }
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const Row& operator[](size_t i) const { return rows_[i]; }
  std::vector<Row>::const_iterator begin() const { return rows_.begin(); }
  std::vector<Row>::const_iterator end() const { return rows_.end(); }

  void Append(std::vector<Value> values) { rows_.emplace_back(columns_, std::move(values)); }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Row> rows_;
};

// A statement that runs repeatedly. Inside a transaction it runs on the
// transaction's connection and must be closed before the transaction ends.
class Stmt {
 public:
  virtual ~Stmt() = default;
  virtual Result<int64_t> Exec(const Context& ctx, const Args& args) = 0;
  virtual Result<Rows> Query(const Context& ctx, const Args& args) = 0;
  virtual Status Close() = 0;
};

// Anything that runs statements: a database handle or a transaction. Every
// call is bounded by its context: a wait for a connection ends with the
// context's error, and a running statement is interrupted.
class Querier {
 public:
  virtual ~Querier() = default;
  // A statement returning no rows; gives the number of rows it changed.
  virtual Result<int64_t> Exec(const Context& ctx, std::string_view sql, const Args& args = {}) = 0;
  // A query whose rows are all read before it returns.
  virtual Result<Rows> Query(const Context& ctx, std::string_view sql, const Args& args = {}) = 0;
  virtual Result<std::unique_ptr<Stmt>> Prepare(const Context& ctx, std::string_view sql) = 0;

  // The first row of a query, or kErrNoRows.
  Result<Row> QueryRow(const Context& ctx, std::string_view sql, const Args& args = {});
};

class Tx : public Querier {
 public:
  // Both end the transaction; afterwards every call fails with kErrTxDone.
  // A transaction destroyed while open is rolled back.
  virtual Status Commit() = 0;
  virtual Status Rollback() = 0;
};

class DB : public Querier {
 public:
  // A transaction holding one connection until it ends.
  virtual Result<std::unique_ptr<Tx>> Begin(const Context& ctx) = 0;
  // Runs fn in one transaction: committed when fn succeeds, rolled back
  // when it fails (fn's error is returned then). fn runs its statements on
  // the Querier it is given. The default begins a transaction with Begin;
  // a handle may run fn on another thread while the caller waits.
  virtual Status InTx(const Context& ctx, const std::function<Status(Querier&)>& fn);
  // One write, as Exec, whose outcome goes to then once it is committed;
  // its flush to disk may still be due then, as under a background
  // DeferredFlush. A handle that groups writes may leave the write (its
  // statement and arguments copied) in line for the group under way and
  // return at once: then runs later, on the thread that ends that group,
  // and must not wait for that thread. The default runs the write here and
  // then before it returns.
  virtual void ExecThen(const Context& ctx, std::string_view sql, const Args& args,
                        std::function<void(Result<int64_t>)> then);
  // A round trip on a connection, bounded by ctx.
  virtual Status Ping(const Context& ctx) = 0;
  // The last write that failed for a storage failure (kErrStorageFailure),
  // until a later write of this handle succeeds; Ok otherwise. A read ping
  // cannot see a disk that refuses writes; this can.
  Status LastWriteFailure() const { return write_health_->Last(); }
  // One tiny write that reaches the storage and is noted like every write:
  // Ok once the engine stored it. The default writes nothing.
  virtual Status ProbeWrite(const Context& ctx);
  // Closes the handle; connections in use close when they are returned.
  // Every later call fails with kErrClosed. A second Close does nothing.
  virtual Status Close() = 0;
  // "sqlite" or "postgres".
  virtual std::string_view Driver() const = 0;

 protected:
  // Shared with the handle's statements and transactions, which note their
  // writes here.
  const std::shared_ptr<WriteHealth> write_health_ = std::make_shared<WriteHealth>();
};


// Writes that commit together. While a scope is bound to a context (Bind),
// the stores that honour it (WriterFor) run their writes of that context
// on the scope's one transaction, begun by the first of them; each write
// runs in a savepoint of its own, so a failing one undoes only itself and
// its caller learns its outcome at once. Commit makes them all durable in
// one commit (on a grouped SQLite handle, the commit of a group that the
// writers queued meanwhile join). A failed commit fails every member: each
// failure hook registered with OnFailure is called with the error. A scope
// not committed is rolled back when destroyed. One thread uses a scope;
// between its first write and Commit it holds a connection of the handle,
// so the work done meanwhile must be short, and that thread must not write
// to the same handle under a context without the scope.
class CommitScope final : public Querier {
 public:
  explicit CommitScope(DB& db);
  ~CommitScope() override;
  CommitScope(const CommitScope&) = delete;
  CommitScope& operator=(const CommitScope&) = delete;

  // A child of ctx that carries this scope.
  Context Bind(const Context& ctx);
  // The scope ctx carries for db, or none.
  static CommitScope* Of(const Context& ctx, const DB& db);
  // The scope ctx carries, whatever its handle, or none.
  static CommitScope* Bound(const Context& ctx);

  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  Result<std::unique_ptr<Stmt>> Prepare(const Context& ctx, std::string_view sql) override;

  // Called with the error when the writes made so far are lost (a failed
  // Commit, or a rollback of writes that had succeeded).
  void OnFailure(std::function<void(const Error&)> fn);
  // True once a write has begun the transaction.
  bool active() const { return tx_ != nullptr; }
  // Commits the writes (none: nothing to do). The scope can be used again.
  // Waits for a commit started by CommitInBackground first.
  Status Commit();

  // Starts the commit of the writes made so far on the scope's own thread
  // and returns at once, so that the caller's next work that does not
  // write (a check of the host, a network send) overlaps the commit's
  // sync. The scope's next write, Commit, Wait and its destruction wait
  // for that commit first; when it failed, its members' failure hooks are
  // called then, on the caller's thread. The transaction keeps the
  // connection until its commit ends: writes of other callers meanwhile
  // join that commit's group.
  void CommitInBackground();
  // Waits for a commit started by CommitInBackground (none: success) and
  // gives its outcome.
  Status Wait();
  // How long the last commit that CommitInBackground started took (zero
  // before the first one ends).
  std::chrono::nanoseconds LastBackgroundCommit() const;

 private:
  struct Background;
  Status begin(const Context& ctx);
  void fail(const Error& err);
  DB& db_;
  const bool single_statement_ok_;
  std::unique_ptr<Tx> tx_;
  std::vector<std::function<void(const Error&)>> on_failure_;
  std::unique_ptr<Background> background_;
};

// Where a write of ctx to db goes: the scope ctx carries for db, the
// transaction of a WriteTogether on db that ctx belongs to, or db.
Querier& WriterFor(const Context& ctx, DB& db);

// Runs fn as one write of db (DB::InTx): every write that fn makes with the
// context it is given to db through WriterFor (a store's record writes) goes
// into that one transaction, in order, and a failure of fn undoes them all.
// On a grouped SQLite handle that is one write of a group, committed with
// the writes queued beside it, and fn runs on the group leader's thread
// while the caller waits; under a DeferredFlush bound to ctx it returns at
// the commit, as any grouped write does. fn must not write to db otherwise.
Status WriteTogether(DB& db, const Context& ctx,
                     const std::function<Status(const Context& in)>& fn);

// True for a text without a ";" before its trailing blanks (a ";" inside a
// literal counts too). On SQLite such a statement that fails undoes its
// own changes only (none of the server's statements uses OR FAIL), and an
// error that ends the transaction ends it whole, so inside a transaction
// it needs no savepoint of its own.
bool SingleStatement(std::string_view sql);

// Writes that return once committed, before their commit has been flushed
// to disk, so that the caller's next step (a network send) overlaps the
// flush; Wait then waits for those flushes. While a DeferredFlush is bound
// to a context (Bind), a handle that flushes after its commits (a grouped
// SQLite handle on a file) returns the writes of that context at their
// commit, readable by every connection, and records the flush still due;
// every other handle's writes are durable when they return, and nothing is
// recorded. A write's success says it is committed; only Wait says it is
// durable. One thread uses a DeferredFlush.
//
// In the mode kWait the handle starts the flush at the commit (its flusher
// thread), to overlap what the caller does next.
//
// In the modes kLate and kBackground the caller is in no hurry: the
// handle's flusher thread starts the flush only a few milliseconds after
// the commit, unless a flush that covers it (another writer's, such as the
// answer to the command just sent) happens first, which then serves both.
// In kLate the flush is recorded and Wait waits for it without starting it.
// In kBackground nothing is recorded and nobody learns of the flush; for
// writes whose writer is never told of a failure anyway (audit entries).
class DeferredFlush {
 public:
  enum class Mode { kWait, kBackground, kLate };
  // How long after its commit a late flush starts at the latest, unless a
  // handle was told otherwise (tests).
  static constexpr std::chrono::milliseconds kLateDelay{5};
  explicit DeferredFlush(Mode mode = Mode::kWait) : mode_(mode) {}
  // Whether the flush may start late (kLate, kBackground).
  bool FlushesLate() const { return mode_ != Mode::kWait; }
  ~DeferredFlush();
  DeferredFlush(const DeferredFlush&) = delete;
  DeferredFlush& operator=(const DeferredFlush&) = delete;

  // A child of ctx that carries this one.
  Context Bind(const Context& ctx);
  // The one ctx carries, or none.
  static DeferredFlush* Of(const Context& ctx);

  // Records a flush still due: wait waits for it and gives its outcome
  // (dropped in the background mode).
  void Add(std::function<Status()> wait);
  // Waits for every flush recorded so far and forgets them: the first
  // failure, or success.
  Status Wait();
  // Hands the flushes recorded so far to the caller and forgets them here:
  // the call returned waits for them as Wait would. Empty when none is
  // recorded (the writes are durable already).
  std::function<Status()> Release();

 private:
  Mode mode_;
  std::vector<std::function<Status()>> pending_;
};

}  // namespace qmhub::dbutil
