/*
 * Runs the SQLite handle against real database files in temporary directories and checks settings,
 * file modes, stored values, error texts and categories, transactions, waiting and closing. Tests
 * outside the fixture open their own paths, while those of the fixture share one handle, db_, on a
 * fresh t.db for each test. Statements run through that handle or through a transaction or lease
 * taken from it, and the results are mostly read back with scalar. A transaction holds the
 * handle's connection until it is committed, rolled back or dropped, so several tests depend on
 * the order in which it is opened and ended. Many messages are compared in full, so a changed
 * wording fails here.
 */
#include "dbutil/sqlite.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "kit/proc_testing.h"
#include "logging/capture_testing.h"

namespace qmhub::dbutil {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A failed open is recorded as a test failure, but the function still returns, with a null
// pointer. EXPECT is used because ASSERT cannot leave a function that returns a value, so callers
// need their own check before they dereference the handle.
std::unique_ptr<SQLiteDB> mustOpen(const std::string& path, std::vector<Option> opts = {}) {
  auto db = OpenSQLite(path, opts);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message());
  return db ? std::move(*db) : nullptr;
}

// Gives the first column of the row. A failed query records a failure and gives a NULL value, so
// the caller's comparison still has something to work on and the test goes on.
Value scalar(DB& db, std::string_view sql, const Args& args = {}) {
  auto row = db.QueryRow(Context::Background(), sql, args);
  EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().message());
  return row ? (*row)[0] : Value();
}

TEST(OpenSQLiteTest, PragmasOfEveryOpen) {
  struct Case {
    const char* name;
    std::vector<Option> opts;
    int64_t busy_ms;  // as PRAGMA busy_timeout reads it back
  };
  // The timeout reaches SQLite as whole milliseconds, cut toward zero and not rounded: 1999900ns
  // reads back as 1 and 500us as 0. Where an option is given twice the list is applied in order,
  // so 1s followed by 7s reads back as 7000.
  const Case cases[] = {
      {"default", {}, 5000},
      {"2.5s", {WithBusyTimeout(2500ms)}, 2500},
      {"1.9999ms truncates", {WithBusyTimeout(1999900ns)}, 1},
      {"0.5ms truncates to 0", {WithBusyTimeout(500us)}, 0},
      {"zero", {WithBusyTimeout(0s)}, 0},
      // Negative is accepted; SQLite then does not wait at all.
      {"negative", {WithBusyTimeout(-3ms)}, 0},
      {"later option wins", {WithBusyTimeout(1s), WithBusyTimeout(7s)}, 7000},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = mustOpen((std::filesystem::path(dir.path()) / (std::string(c.name) + ".db")).string(),
                       c.opts);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(scalar(*db, "PRAGMA busy_timeout"), Value(c.busy_ms));
    EXPECT_EQ(scalar(*db, "PRAGMA journal_mode"), Value("wal"));
    // SQLite keeps foreign key enforcement per connection and leaves it off by default, so the
    // file cannot carry it and each open has to switch it on.
    EXPECT_EQ(scalar(*db, "PRAGMA foreign_keys"), Value(int64_t{1}));
    // Savepoint journals and temporary tables in memory, not in files.
    EXPECT_EQ(scalar(*db, "PRAGMA temp_store"), Value(int64_t{2}));
  }
}

// A database file of secrets is the owner's alone, new or found loose.
TEST(OpenSQLiteTest, PrivateFilesLoseGroupAndOtherBits) {
  TempDir dir;
  struct Case {
    const char* name;
    int before;  // -1: no file yet
    int want;
  };
  // Bits are only taken away, never added: 0660 becomes 0600, while 0400 stays 0400 and does not
  // gain owner write.
  const Case cases[] = {
      {"new", -1, 0600}, {"loose", 0644, 0600}, {"group", 0660, 0600},
      {"private", 0600, 0600}, {"read-only", 0400, 0400}, {"world-writable", 0666, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.path() + "/" + c.name + ".db";
    if (c.before >= 0) {
      // The log beside the database gets the same mode, to show that it is tightened too. The
      // content is written before the mode is set, since a file already at 0400 could not normally
      // be opened for writing.
      for (const std::string& f : {path, path + "-wal"}) {
        std::ofstream(f) << "x";
        std::filesystem::permissions(f, static_cast<std::filesystem::perms>(c.before));
      }
    }
    auto tightened = CreatePrivateFile(path);
    ASSERT_TRUE(tightened.has_value());
    // The files whose bits were taken away are named, with their old mode.
    std::vector<std::pair<std::string, unsigned>> named;
    for (const auto& t : *tightened) named.emplace_back(t.path, t.mode_before);
    std::vector<std::pair<std::string, unsigned>> want;
    // The mask 0077 picks the group and other bits. For 0644 it leaves 0044, so both files must be
    // named; for 0400 or 0600 it leaves 0 and the list must be empty, as for a new file. The
    // vectors are compared in order, the database before its log.
    if (c.before >= 0 && (c.before & 0077) != 0) {
      want = {{path, static_cast<unsigned>(c.before)},
              {path + "-wal", static_cast<unsigned>(c.before)}};
    }
    EXPECT_EQ(named, want);
    auto mode = [](const std::string& f) {
      return static_cast<int>(std::filesystem::status(f).permissions()) & 0777;
    };
    EXPECT_EQ(mode(path), c.want);
    // In the new case the test lays down no log file, so there is no mode to read for it.
    if (c.before >= 0) {
      EXPECT_EQ(mode(path + "-wal"), c.want);
    }
  }
}

// Every file the opener makes is the owner's alone, its write-ahead log and
// shared-memory file too, whoever calls it; one found looser is tightened
// and each tightened file is named in the log.
TEST(OpenSQLiteTest, TheOpenerKeepsEveryFileTheOwnersAndNamesWhatItTightened) {
  TempDir dir;
  struct Case {
    const char* name;
    int before;  // -1: no file yet
    bool warned;
  };
  const Case cases[] = {{"new", -1, false}, {"loose", 0644, true}, {"private", 0600, false}};
  auto mode = [](const std::string& f) {
    return static_cast<int>(std::filesystem::status(f).permissions()) & 0777;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/" + c.name + ".db";
    // The file is made by a real open and close and only then loosened, so the second open finds a
    // valid database whose mode is the one thing wrong with it.
    if (c.before >= 0) {
      auto made = mustOpen(path);
      ASSERT_NE(made, nullptr);
      ASSERT_TRUE(made->Close());
      std::filesystem::permissions(path, static_cast<std::filesystem::perms>(c.before));
    }
    qmhub::testing::CapturedLog cap;
    auto db = mustOpen(path, {WithTightenedLog(cap.log, "records")});
    ASSERT_NE(db, nullptr);
    // Creating a table and a row forces a write to the log, so that the -wal and -shm files exist
    // when their modes are read. This has to happen before Close, because SQLite normally removes
    // both files when the last connection goes.
    ASSERT_TRUE(db->Exec(Context::Background(), "CREATE TABLE IF NOT EXISTS t (v INTEGER)"));
    ASSERT_TRUE(db->Exec(Context::Background(), "INSERT INTO t VALUES (1)"));
    for (const std::string& f : {path, path + "-wal", path + "-shm"}) {
      ASSERT_TRUE(std::filesystem::exists(f)) << f;
      EXPECT_EQ(mode(f), 0600) << f;
    }
    auto said = cap.Records(
        "records: database file was readable by other users; access limited to its owner");
    // One record is expected for the loose case, with both modes written as four-digit octal text.
    // A new or already private file must leave the log silent.
    ASSERT_EQ(said.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(said[0].value("level", ""), "WARN");
      EXPECT_EQ(said[0].value("path", ""), path);
      EXPECT_EQ(said[0].value("mode_before", ""), "0644");
      EXPECT_EQ(said[0].value("mode", ""), "0600");
    }
    ASSERT_TRUE(db->Close());
  }
}

TEST(OpenSQLiteTest, FailuresCloseAndNameTheStep) {
  TempDir dir;
  auto missing = (std::filesystem::path(dir.path()) / "no-such-dir" / "x.db").string();
  auto r = OpenSQLite(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "apply \"PRAGMA journal_mode=WAL\": unable to open database file");

  auto junk = (std::filesystem::path(dir.path()) / "junk.db").string();
  std::ofstream(junk) << std::string(4096, 'x');
  r = OpenSQLite(junk);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "apply \"PRAGMA journal_mode=WAL\": file is not a database");

  // The explicit length 3 keeps the NUL inside the path; as a plain C string it would end after
  // the a. The error shows the byte as \x00, so the quoted path stays readable.
  r = OpenSQLite(std::string("a\0b", 3));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("open sqlite at \"a\\x00b\"")) << r.error().message();
}

class SQLiteDBTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test body, so the tests can use db_
  // without checking it.
  void SetUp() override {
    db_ = mustOpen((std::filesystem::path(dir_.path()) / "t.db").string());
    ASSERT_NE(db_, nullptr);
  }
  // Drops the integer that Exec returns and passes the error on unchanged, so both its message and
  // its category can still be tested.
  Status exec(std::string_view sql, const Args& args = {}) {
    auto r = db_->Exec(Context::Background(), sql, args);
    if (!r) return Unexpected(r.error());
    return Ok();
  }
  // Declared before db_ so that it is destroyed after it: the handle is gone before the directory
  // that holds its file.
  TempDir dir_;
  std::unique_ptr<SQLiteDB> db_;
};

TEST_F(SQLiteDBTest, ValuesRoundTrip) {
  // Column x has no declared type, so SQLite applies no conversion and typeof reports the type
  // that was really bound.
  ASSERT_TRUE(exec("CREATE TABLE v (k TEXT PRIMARY KEY, x)"));
  // The length 5 is needed because of the NUL in second place. The 0xff byte is not valid UTF-8,
  // which shows that a blob is not treated as text.
  const std::string bytes("a\0b\xff\x01", 5);
  const struct {
    const char* key;
    Value value;
    const char* sqlite_type;
  } cases[] = {
      {"text", Value("héllo"), "text"},
      {"empty text", Value(""), "text"},
      {"text with NUL", Value(std::string("x\0y", 3)), "text"},
      {"int max", Value(INT64_MAX), "integer"},
      {"int min", Value(INT64_MIN), "integer"},
      {"double", Value(0.1), "real"},
      {"blob", Value::Blob(bytes), "blob"},
      {"empty blob is not NULL", Value::Blob(""), "blob"},
      {"null", Value(), "null"},
      {"bool is an integer", Value(true), "integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(exec("INSERT INTO v (k, x) VALUES (?, ?)", {c.key, c.value}));
    auto row =
        db_->QueryRow(Context::Background(), "SELECT x, typeof(x) FROM v WHERE k = ?", {c.key});
    ASSERT_TRUE(row.has_value()) << row.error().message();
    // SQLite has no boolean storage type: true is stored as the integer 1 and cannot be told from
    // it when read, so the expected value is changed and not the stored one.
    Value want = c.value.kind() == Kind::kBool ? Value(int64_t{1}) : c.value;
    EXPECT_EQ((*row)[0], want);
    EXPECT_EQ((*row)[1], Value(c.sqlite_type));
  }
}

TEST_F(SQLiteDBTest, ScanConversions) {
  auto row = db_->QueryRow(Context::Background(), "SELECT 'abc', 42, NULL, 2.5, '7', 3");
  ASSERT_TRUE(row.has_value());
  std::string s;
  int64_t n = 0, from_text = 0;
  // Starts with a value, so the test can tell a NULL that clears the target from a scan that
  // leaves it alone.
  std::optional<std::string> absent = "set";
  double f = 0;
  bool b = false;
  // Targets are filled by position and converted where that is possible: the text '7' becomes the
  // integer 7, and the integer 3 becomes true.
  ASSERT_TRUE(row->Scan(&s, &n, &absent, &f, &from_text, &b));
  EXPECT_EQ(s, "abc");
  EXPECT_EQ(n, 42);
  EXPECT_FALSE(absent.has_value());
  EXPECT_EQ(f, 2.5);
  EXPECT_EQ(from_text, 7);
  EXPECT_TRUE(b);

  // A plain string has no way to hold NULL, so the scan fails where the optional above did not.
  // The message counts columns from 0 and gives the alias from the query.
  std::string into;
  auto bad = db_->QueryRow(Context::Background(), "SELECT NULL AS gone")->Scan(&into);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "dbutil: scan column 0 (\"gone\"): cannot convert NULL to text");
  // Two columns into one target is an error; the extra column is not silently dropped.
  auto count = db_->QueryRow(Context::Background(), "SELECT 1, 2")->Scan(&n);
  EXPECT_FALSE(count.has_value());
}

TEST_F(SQLiteDBTest, ArgumentCountMustMatch) {
  ASSERT_TRUE(exec("CREATE TABLE t (a, b)"));
  auto r = db_->Exec(Context::Background(), "INSERT INTO t VALUES (?, ?)", {1});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "dbutil: sql: expected 2 arguments, got 1");
  // SQLite itself would take an unbound parameter as NULL and insert the row, so the count of 0
  // shows that the mismatch is caught before the statement runs.
  EXPECT_EQ(scalar(*db_, "SELECT count(*) FROM t"), Value(int64_t{0}));
  // Several statements take their arguments in turn.
  ASSERT_TRUE(exec("INSERT INTO t VALUES (?, 1); INSERT INTO t VALUES (?, 2)", {"x", "y"}));
  EXPECT_EQ(scalar(*db_, "SELECT group_concat(a) FROM t"), Value("x,y"));
}

TEST_F(SQLiteDBTest, ConstraintErrorsCarryTheirCategory) {
  ASSERT_TRUE(
      exec("CREATE TABLE p (id TEXT PRIMARY KEY, u TEXT UNIQUE);"
           "CREATE TABLE c (id TEXT PRIMARY KEY, p_id TEXT REFERENCES p(id))"));
  ASSERT_TRUE(exec("INSERT INTO p VALUES ('1', 'a')"));
  struct Case {
    const char* sql;
    const Sentinel* cause;
    const char* text;
  };
  // The foreign key case can only fail because opening the handle turned enforcement on. The
  // message is SQLite's own text, and the category is attached beside it, not written into it.
  const Case cases[] = {
      {"INSERT INTO p VALUES ('1', 'b')", &kErrUniqueViolation, "UNIQUE constraint failed: p.id"},
      {"INSERT INTO p VALUES ('2', 'a')", &kErrUniqueViolation, "UNIQUE constraint failed: p.u"},
      {"INSERT INTO c VALUES ('1', 'nobody')", &kErrForeignKeyViolation,
       "FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto st = exec(c.sql);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.text);
    EXPECT_TRUE(Is(st.error(), *c.cause));
    // Picks the category that was not expected, to show that the two are kept apart and that an
    // error does not match both.
    EXPECT_FALSE(Is(st.error(), c.cause == &kErrUniqueViolation ? kErrForeignKeyViolation
                                                                : kErrUniqueViolation));
  }
}

// A write the storage refuses (SQLite's page limit stands in for a full
// disk: the same SQLITE_FULL) is kept as the handle's last write failure,
// whichever way it was written, until a later write succeeds; a write
// refused for its data says nothing about the storage.
TEST_F(SQLiteDBTest, StorageFailuresAreKeptUntilAWriteSucceeds) {
  ASSERT_TRUE(exec("CREATE TABLE big (id INTEGER PRIMARY KEY, x BLOB)"));
  ASSERT_TRUE(exec("INSERT INTO big VALUES (1, NULL)"));
  const Context ctx = Context::Background();
  // Leaves room for a given number of pages beyond the present size. With SQLite's default
  // 4096-byte pages a blob of 200000 bytes needs about 49, so 2 extra pages are too few and 1000
  // are plenty. The size is read anew at each call because the earlier cases have made the file
  // grow.
  auto limitPages = [&](int64_t extra) {
    const int64_t pages = scalar(*db_, "PRAGMA page_count").int_value();
    // A query, not a write: it must not count as a successful one.
    auto r = db_->Query(ctx, fmt::format("PRAGMA max_page_count = {}", pages + extra));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  };
  using Write = std::function<Status(const std::string& sql)>;
  auto asStatus = [](const Result<int64_t>& r) -> Status {
    if (!r) return Unexpected(r.error());
    return Ok();
  };
  struct Case {
    const char* name;
    Write write;
  };
  const Case cases[] = {
      {"exec", [&](const std::string& sql) { return asStatus(db_->Exec(ctx, sql)); }},
      {"prepared",
       [&](const std::string& sql) -> Status {
         auto stmt = db_->Prepare(ctx, sql);
         if (!stmt) return Unexpected(stmt.error());
         return asStatus((*stmt)->Exec(ctx, {}));
       }},
      {"transaction",
       [&](const std::string& sql) -> Status {
         auto tx = db_->Begin(ctx);
         if (!tx) return Unexpected(tx.error());
         // Returning here drops the open transaction, which rolls it back and frees the connection
         // for the next statement.
         if (auto r = (*tx)->Exec(ctx, sql); !r) return Unexpected(r.error());
         return (*tx)->Commit();
       }},
      {"in a transaction function",
       [&](const std::string& sql) {
         return db_->InTx(ctx, [&](Querier& q) { return asStatus(q.Exec(ctx, sql)); });
       }},
  };
  // Raised before each large insert, so the first case uses 11 and 12 and the next 13 and 14. No
  // id repeats or meets row 1, and the large inserts can therefore only fail for lack of room.
  int64_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    limitPages(2);
    Status full = c.write(fmt::format("INSERT INTO big VALUES ({}, zeroblob(200000))", ++id));
    ASSERT_FALSE(full.has_value());
    EXPECT_TRUE(Is(full.error(), kErrStorageFailure)) << full.error().message();
    // An OK status means that no failure is kept, so the missing value checked next means that one
    // is.
    Status last = db_->LastWriteFailure();
    ASSERT_FALSE(last.has_value());
    EXPECT_NE(last.error().message().find("database or disk is full"), std::string::npos)
        << last.error().message();
    // Refused for its data: the storage failure stays.
    Status dup = c.write("INSERT INTO big VALUES (1, NULL)");
    ASSERT_FALSE(dup.has_value());
    EXPECT_FALSE(Is(dup.error(), kErrStorageFailure));
    EXPECT_FALSE(db_->LastWriteFailure().has_value());

    limitPages(1000);
    // Success clears the kept failure, which also gives the next case a fresh start.
    ASSERT_TRUE(c.write(fmt::format("INSERT INTO big VALUES ({}, zeroblob(200000))", ++id)));
    EXPECT_TRUE(db_->LastWriteFailure().has_value()) << db_->LastWriteFailure().error().message();
  }
}

TEST_F(SQLiteDBTest, Transactions) {
  ASSERT_TRUE(exec("CREATE TABLE t (x INTEGER)"));
  {
    auto tx = db_->Begin(Context::Background());
    ASSERT_TRUE(tx.has_value());
    auto stmt = (*tx)->Prepare(Context::Background(), "INSERT INTO t VALUES (?)");
    ASSERT_TRUE(stmt.has_value()) << stmt.error().message();
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE((*stmt)->Exec(Context::Background(), {i}));
    ASSERT_TRUE((*stmt)->Close());
    ASSERT_TRUE((*tx)->Commit());
    // A finished transaction refuses more work; the insert must not slip through outside any
    // transaction.
    auto again = (*tx)->Exec(Context::Background(), "INSERT INTO t VALUES (9)");
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(Is(again.error(), kErrTxDone));
  }
  {
    auto tx = db_->Begin(Context::Background());
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*tx)->Exec(Context::Background(), "INSERT INTO t VALUES (100)"));
    ASSERT_TRUE((*tx)->Rollback());
  }
  {
    auto tx = db_->Begin(Context::Background());
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*tx)->Exec(Context::Background(), "INSERT INTO t VALUES (200)"));
    // Dropped while open: rolled back, and the connection is free again.
  }
  // Only the committed rows count: 1 + 2 + 3 = 6. The 9 came after the commit, the 100 was rolled
  // back and the 200 was dropped with its transaction.
  EXPECT_EQ(scalar(*db_, "SELECT sum(x) FROM t"), Value(int64_t{6}));
}

TEST_F(SQLiteDBTest, WaitForTheConnectionEndsWithTheContext) {
  // Holds the connection for the whole test, so that the calls below have to wait for it.
  auto tx = db_->Begin(Context::Background());
  ASSERT_TRUE(tx.has_value());

  auto [short_ctx, cancel_short] = WithTimeout(Context::Background(), 100ms);
  auto st = db_->Ping(short_ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kErrDeadlineExceeded)) << st.error().message();

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, c = cancel] {
    // The waiter may or may not be waiting yet; either way it must end.
    c();
  });
  // This context has no deadline and the transaction is still open, so nothing but the
  // cancellation can end the call. If it went unnoticed, the test would hang here.
  auto r = db_->Exec(ctx, "SELECT 1");
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrCanceled)) << r.error().message();

  // Once the transaction lets go, a normal call succeeds, so the two abandoned waits have not used
  // up or blocked the connection.
  ASSERT_TRUE((*tx)->Rollback());
  EXPECT_TRUE(db_->Ping(Context::Background()));
}

TEST_F(SQLiteDBTest, RunningStatementIsInterrupted) {
  // The recursion has no end condition and count(*) gives no row until it ends, so the deadline
  // has to stop the statement while it is running; a check before the start or between rows would
  // never be reached.
  const char* forever =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
      "SELECT count(*) FROM n";
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto r = db_->Query(ctx, forever);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrDeadlineExceeded)) << r.error().message();
  // The connection is fine afterwards, and later statements are not
  // interrupted by the old context.
  EXPECT_EQ(scalar(*db_, "SELECT 41 + 1"), Value(int64_t{42}));
}

TEST_F(SQLiteDBTest, ClosedHandleFailsCleanly) {
  ASSERT_TRUE(exec("CREATE TABLE t (x INTEGER)"));
  auto tx = db_->Begin(Context::Background());
  ASSERT_TRUE(tx.has_value());

  // A caller waiting for the connection is released by Close.
  Status waited = Ok();
  // Ping may begin before or after Close, and must end with kErrClosed either way. The variable
  // waited is read only after the join, so it needs no lock.
  std::thread waiter([&] { waited = db_->Ping(Context::Background()); });
  // Must return although the transaction is still open: the same thread holds that transaction, so
  // waiting for it here would never end.
  ASSERT_TRUE(db_->Close());
  waiter.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(Is(waited.error(), kErrClosed));

  // The transaction holding the connection finishes its work first.
  ASSERT_TRUE((*tx)->Exec(Context::Background(), "INSERT INTO t VALUES (1)"));
  ASSERT_TRUE((*tx)->Commit());

  auto ping = db_->Ping(Context::Background());
  auto ran = db_->Exec(Context::Background(), "SELECT 1");
  auto leased = db_->Acquire(Context::Background());
  ASSERT_FALSE(ping.has_value());
  ASSERT_FALSE(ran.has_value());
  ASSERT_FALSE(leased.has_value());
  EXPECT_TRUE(Is(ping.error(), kErrClosed));
  EXPECT_TRUE(Is(ran.error(), kErrClosed));
  EXPECT_TRUE(Is(leased.error(), kErrClosed));
  // Closing a second time succeeds and is not reported as an error.
  EXPECT_TRUE(db_->Close());

  // The data reached the file.
  auto again = mustOpen(db_->path());
  // The one row was inserted and committed after Close, so a new handle finding it shows that the
  // open transaction was allowed to finish.
  EXPECT_EQ(scalar(*again, "SELECT count(*) FROM t"), Value(int64_t{1}));
}

TEST_F(SQLiteDBTest, LeaseWithPreparedStatements) {
  auto conn = db_->Acquire(Context::Background());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->Exec(Context::Background(), "CREATE TABLE t (a TEXT, b BLOB, c REAL)"));
  auto ins = conn->Prepare("INSERT INTO t VALUES (?, ?, ?)");
  ASSERT_TRUE(ins.has_value());
  EXPECT_EQ(ins->ParamCount(), 3);
  // Parameters are numbered from 1 and columns, further down, from 0, as in SQLite's own
  // interface.
  ASSERT_TRUE(ins->BindText(1, "x"));
  ASSERT_TRUE(ins->BindBlob(2, std::string("\0\1", 2)));
  ASSERT_TRUE(ins->BindNull(3));
  auto step = ins->Step();
  ASSERT_TRUE(step.has_value());
  // False means that there is no row to read, which for an insert is its normal successful end.
  EXPECT_FALSE(*step);
  EXPECT_EQ(conn->Changes(), 1);

  auto sel = conn->Prepare("SELECT a, b, c FROM t");
  ASSERT_TRUE(sel.has_value());
  ASSERT_TRUE(*sel->Step());
  EXPECT_EQ(sel->ColumnName(1), "b");
  EXPECT_EQ(sel->ColumnText(0), "x");
  EXPECT_EQ(sel->ColumnBlob(1), std::string("\0\1", 2));
  EXPECT_TRUE(sel->ColumnIsNull(2));
  EXPECT_FALSE(*sel->Step());

  // A lease prepares one statement at a time and refuses text with a second one, unlike Exec on
  // the handle, which runs several in turn.
  auto two = conn->Prepare("SELECT 1; SELECT 2");
  EXPECT_FALSE(two.has_value());
}

}  // namespace
}  // namespace qmhub::dbutil
