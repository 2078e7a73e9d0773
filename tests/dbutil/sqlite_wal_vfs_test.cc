// The log writes of a SQLite handle: each commit's frames reach the kernel
// in one write, before the commit is published, whatever its size, and a
// process killed after a commit returned keeps that commit.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "dbutil/sqlite.h"
#include "kit/proc_testing.h"

namespace qmhub::dbutil {
namespace {

using testing::TempDir;

// The write calls this process has made so far (all threads).
int64_t writeCalls() {
  std::ifstream f("/proc/self/io");
  std::string key;
  int64_t v = 0;
  while (f >> key >> v) {
    if (key == "syscw:") return v;
  }
  return -1;
}

// A table whose every row touches several pages: the table and four
// indexes, two of them on random keys.
constexpr const char* kSchema[] = {
    "CREATE TABLE r (id INTEGER PRIMARY KEY, k TEXT NOT NULL, a TEXT NOT NULL, "
    "b INTEGER NOT NULL, body BLOB)",
    "CREATE INDEX r_k ON r(k)",
    "CREATE INDEX r_a ON r(a)",
    "CREATE INDEX r_b ON r(b)",
    "CREATE INDEX r_ka ON r(k, a)",
};

Status makeSchema(SQLiteDB& db) {
  for (const char* s : kSchema) {
    if (auto r = db.Exec(Context::Background(), s); !r) return Unexpected(r.error());
  }
  return Ok();
}

Result<int64_t> insertRow(SQLiteDB& db, const Context& ctx, int64_t id) {
  return db.Exec(ctx,
                 "INSERT INTO r (id, k, a, b, body) VALUES (?, lower(hex(randomblob(16))), "
                 "lower(hex(randomblob(8))), ?, randomblob(300))",
                 {id, id * 7919 % 1000});
}

TEST(SQLiteLogWrites, ACommitOfManyPagesIsOneWriteAndReadableAtOnce) {
  TempDir dir;
  auto db = OpenSQLite(dir / "w.db");
  ASSERT_TRUE(db.has_value()) << db.error().message();
  ASSERT_TRUE(makeSchema(**db));
  // No checkpoint in the middle: it writes database pages one call each.
  ASSERT_TRUE((*db)->Exec(Context::Background(), "PRAGMA wal_autocheckpoint=0"));
  (*db)->EnableGroupedCommits();
  const Context ctx;
  // Rows already there, so that each new one lands on pages of its own in
  // the random-key indexes.
  auto tx = (*db)->Begin(ctx);
  ASSERT_TRUE(tx.has_value()) << tx.error().message();
  for (int64_t id = 1; id <= 3000; ++id) {
    ASSERT_TRUE((*tx)->Exec(ctx,
                            "INSERT INTO r (id, k, a, b) VALUES (?, lower(hex(randomblob(16))), "
                            "lower(hex(randomblob(8))), ?)",
                            {id, id % 1000}));
  }
  ASSERT_TRUE((*tx)->Commit());

  constexpr int kCommits = 40;
  const int64_t before = writeCalls();
  ASSERT_GE(before, 0) << "no /proc/self/io";
  for (int64_t id = 10001; id < 10001 + kCommits; ++id) {
    ASSERT_TRUE(insertRow(**db, ctx, id));
    // A read connection sees the commit as soon as it returned.
    auto row = (*db)->QueryRow(ctx, "SELECT count(*) FROM r WHERE id = ?", {id});
    ASSERT_TRUE(row.has_value()) << row.error().message();
    EXPECT_EQ((*row)[0], Value(int64_t{1})) << "row " << id;
  }
  const int64_t per_commit = (writeCalls() - before) / kCommits;
  // Each of these commits changes at least five pages, which SQLite writes
  // as two calls each; gathered, they are one.
  EXPECT_LE(per_commit, 2) << "write calls per commit";
  auto check = (*db)->QueryRow(ctx, "PRAGMA integrity_check");
  ASSERT_TRUE(check.has_value()) << check.error().message();
  EXPECT_EQ((*check)[0], Value("ok"));
  EXPECT_TRUE((*db)->Close());
}

TEST(SQLiteLogWrites, TransactionsLargerThanOneWriteReadBackWhole) {
  TempDir dir;
  auto db = OpenSQLite(dir / "big.db");
  ASSERT_TRUE(db.has_value()) << db.error().message();
  ASSERT_TRUE((*db)->Exec(Context::Background(), "CREATE TABLE b (id INTEGER PRIMARY KEY, v BLOB)"));
  (*db)->EnableGroupedCommits();
  const Context ctx;
  // Commits of 4 KiB (one frame), of 130 KiB and 300 KiB (past one write of
  // the platform's), and of 12 MiB (past what is gathered, so that the
  // transaction spills pages to the log before it commits).
  const size_t sizes[] = {4000, 130 * 1024, 300 * 1024, 12 * 1024 * 1024};
  std::vector<std::string> blobs;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::string v(sizes[i], '\0');
    for (size_t j = 0; j < v.size(); ++j) v[j] = static_cast<char>((j * 131 + i * 7) % 251);
    blobs.push_back(v);
    auto tx = (*db)->Begin(ctx);
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    ASSERT_TRUE((*tx)->Exec(ctx, "INSERT INTO b (id, v) VALUES (?, ?)",
                            {static_cast<int64_t>(i), Value::Blob(v)}));
    ASSERT_TRUE((*tx)->Exec(ctx, "INSERT INTO b (id, v) VALUES (?, ?)",
                            {static_cast<int64_t>(100 + i), Value::Blob(v.substr(0, 1000))}));
    ASSERT_TRUE((*tx)->Commit());
  }
  // Another handle, with connections of its own, reads the file.
  auto other = OpenSQLite(dir / "big.db");
  ASSERT_TRUE(other.has_value()) << other.error().message();
  for (size_t i = 0; i < blobs.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    auto row = (*other)->QueryRow(ctx, "SELECT v FROM b WHERE id = ?", {static_cast<int64_t>(i)});
    ASSERT_TRUE(row.has_value()) << row.error().message();
    EXPECT_TRUE((*row)[0] == Value::Blob(blobs[i])) << "blob of " << sizes[i] << " bytes differs";
  }
  auto check = (*other)->QueryRow(ctx, "PRAGMA integrity_check");
  ASSERT_TRUE(check.has_value()) << check.error().message();
  EXPECT_EQ((*check)[0], Value("ok"));
  EXPECT_TRUE((*other)->Close());
  EXPECT_TRUE((*db)->Close());
}

// The log file grows a mebibyte at a time, in zeros past its last frame, so
// that later commits overwrite blocks already written. A copy of the
// database and its log without the shared index makes SQLite rebuild the
// index from the log: it finds every committed frame and stops at the
// zeros, before and after the log has started over from its beginning.
TEST(SQLiteLogWrites, TheLogGrowsInWholeStepsAndIsReadBackWholeFromItsFile) {
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path path = fs::path(dir.path()) / "grow.db";
  auto db = OpenSQLite(path.string());
  ASSERT_TRUE(db.has_value()) << db.error().message();
  ASSERT_TRUE(makeSchema(**db));
  ASSERT_TRUE((*db)->Exec(Context::Background(), "PRAGMA wal_autocheckpoint=0"));
  (*db)->EnableGroupedCommits();
  const Context ctx;
  constexpr int64_t kMiB = int64_t{1} << 20;
  // Reopens a copy of the file and its log and counts its rows.
  int copies = 0;
  auto rowsOfACopy = [&]() -> int64_t {
    const fs::path to = fs::path(dir.path()) / ("copy" + std::to_string(++copies));
    fs::create_directory(to);
    fs::copy_file(path, to / "grow.db");
    fs::copy_file(path.string() + "-wal", to / "grow.db-wal");
    auto copy = OpenSQLite((to / "grow.db").string());
    EXPECT_TRUE(copy.has_value()) << copy.error().message();
    if (!copy) return -1;
    auto check = (*copy)->QueryRow(ctx, "PRAGMA integrity_check");
    EXPECT_TRUE(check.has_value() && (*check)[0] == Value("ok"));
    auto n = (*copy)->QueryRow(ctx, "SELECT count(*) FROM r");
    EXPECT_TRUE(n.has_value());
    const int64_t rows = n ? (*n)[0].int_value() : -1;
    EXPECT_TRUE((*copy)->Close());
    return rows;
  };
  int64_t id = 0;
  for (; id < 60; ++id) ASSERT_TRUE(insertRow(**db, ctx, id + 1));
  const auto grown = static_cast<int64_t>(fs::file_size(path.string() + "-wal"));
  EXPECT_GT(grown, 0);
  EXPECT_EQ(grown % kMiB, 0) << "log of " << grown << " bytes";
  EXPECT_EQ(rowsOfACopy(), 60);
  // Every frame into the database file; the next commit starts the log over
  // and writes its frames over the old ones and the zeros.
  auto cp = (*db)->QueryRow(ctx, "PRAGMA wal_checkpoint(PASSIVE)");
  ASSERT_TRUE(cp.has_value()) << cp.error().message();
  for (; id < 70; ++id) ASSERT_TRUE(insertRow(**db, ctx, id + 1));
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(path.string() + "-wal")), grown);
  EXPECT_EQ(rowsOfACopy(), 70);
  EXPECT_TRUE((*db)->Close());
}

// A child process writes rows one commit at a time and reports each id once
// its write returned; it is killed with SIGKILL in the middle. Every id it
// reported is in the file, which is whole.
TEST(SQLiteLogWrites, AKilledWriterKeepsEveryCommitItReported) {
  TempDir dir;
  const std::string path = dir / "killed.db";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    auto db = OpenSQLite(path);
    if (!db || !makeSchema(**db)) ::_exit(2);
    (*db)->EnableGroupedCommits();
    const Context ctx;
    for (int64_t id = 1;; ++id) {
      if (!insertRow(**db, ctx, id)) ::_exit(3);
      const std::string line = std::to_string(id) + "\n";
      if (::write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        ::_exit(4);
      }
    }
  }
  ::close(fds[1]);
  FILE* in = ::fdopen(fds[0], "r");
  ASSERT_NE(in, nullptr);
  std::set<int64_t> reported;
  long long id = 0;
  while (reported.size() < 400 && std::fscanf(in, "%lld", &id) == 1) reported.insert(id);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  // What it reported before it died counts too.
  while (std::fscanf(in, "%lld", &id) == 1) reported.insert(id);
  std::fclose(in);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own, status " << status;
  ASSERT_GE(reported.size(), 400u);

  auto db = OpenSQLite(path);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  const Context ctx;
  auto check = (*db)->QueryRow(ctx, "PRAGMA integrity_check");
  ASSERT_TRUE(check.has_value()) << check.error().message();
  EXPECT_EQ((*check)[0], Value("ok"));
  auto rows = (*db)->Query(ctx, "SELECT id FROM r");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  std::set<int64_t> stored;
  for (const auto& r : *rows) stored.insert(r[0].int_value());
  for (int64_t want : reported) {
    ASSERT_TRUE(stored.contains(want)) << "commit " << want << " was reported and is lost";
  }
  EXPECT_TRUE((*db)->Close());
}

}  // namespace
}  // namespace qmhub::dbutil
