// Commit scopes over each engine: the writes bound to a scope share one
// transaction, each succeeds or fails on its own at once, and all of them
// become durable with the scope's one commit, or are lost together, every
// member told through its failure hook.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dbutil/postgres.h"
#include "dbutil/sqlite.h"
#include "kit/proc_testing.h"
#include "pg_test_env.h"

namespace qmhub::dbutil {
namespace {

using testing::PgScratchSchema;
using testing::TempDir;

enum class Engine { kSQLite, kSQLiteGrouped, kPostgres };

std::string engineName(const ::testing::TestParamInfo<Engine>& info) {
  switch (info.param) {
    case Engine::kSQLite:
      return "SQLite";
    case Engine::kSQLiteGrouped:
      return "SQLiteGrouped";
    case Engine::kPostgres:
      return "Postgres";
  }
  return "unknown";
}

class CommitScopeTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Engine::kPostgres) {
      QMHUB_PG_DSN_OR_SKIP(dsn);
      schema_ = std::make_unique<PgScratchSchema>(dsn);
      ASSERT_EQ(schema_->error(), "");
      auto pool = PgPool::Open(schema_->dsn());
      ASSERT_TRUE(pool.has_value()) << pool.error().message();
      db_ = std::move(*pool);
      other_ = PgPool::Open(schema_->dsn()).value();
    } else {
      const std::string path = (std::filesystem::path(dir_.path()) / "scope.db").string();
      auto db = OpenSQLite(path);
      ASSERT_TRUE(db.has_value()) << db.error().message();
      sqlite_ = db->get();
      db_ = std::move(*db);
      other_ = OpenSQLite(path).value();
    }
    ASSERT_TRUE(db_->Exec(ctx_, "CREATE TABLE parent (id INTEGER PRIMARY KEY)"));
    // Checked at commit: a child of no parent makes the commit fail.
    ASSERT_TRUE(db_->Exec(ctx_,
                          "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER "
                          "REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED)"));
    if (GetParam() == Engine::kSQLiteGrouped) sqlite_->EnableGroupedCommits();
  }

  std::string ph(int i) const {
    return GetParam() == Engine::kPostgres ? "$" + std::to_string(i) : "?";
  }
  Status insertParent(const Context& c, int64_t id) {
    auto n = WriterFor(c, *db_).Exec(c, "INSERT INTO parent (id) VALUES (" + ph(1) + ")", {id});
    if (!n) return Unexpected(n.error());
    return Ok();
  }
  Status insertChild(const Context& c, int64_t id, int64_t parent) {
    auto n = WriterFor(c, *db_).Exec(
        c, "INSERT INTO child (id, parent_id) VALUES (" + ph(1) + ", " + ph(2) + ")", {id, parent});
    if (!n) return Unexpected(n.error());
    return Ok();
  }
  // The parent ids another handle sees (the committed ones).
  std::set<int64_t> committedParents() {
    std::set<int64_t> out;
    auto r = other_->Query(ctx_, "SELECT id FROM parent");
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if (r) {
      for (const auto& row : *r) out.insert(row[0].int_value());
    }
    return out;
  }

  TempDir dir_;
  std::unique_ptr<PgScratchSchema> schema_;
  const Context ctx_ = Context::Background();
  std::unique_ptr<DB> db_;
  std::unique_ptr<DB> other_;
  SQLiteDB* sqlite_ = nullptr;
};

TEST_P(CommitScopeTest, BoundWritesCommitTogetherAndAFailingOneUndoesOnlyItself) {
  CommitScope scope(*db_);
  EXPECT_FALSE(scope.active());
  const Context bound = scope.Bind(ctx_);
  ASSERT_TRUE(insertParent(bound, 1));
  EXPECT_TRUE(scope.active());
  auto dup = insertParent(bound, 1);
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(Is(dup.error(), kErrUniqueViolation)) << dup.error().message();
  ASSERT_TRUE(insertParent(bound, 2));
  // Read inside the scope: its own writes, the failed one undone.
  auto inside = scope.Query(bound, "SELECT COUNT(*) FROM parent");
  ASSERT_TRUE(inside.has_value()) << inside.error().message();
  EXPECT_EQ((*inside)[0][0].int_value(), 2);
  EXPECT_EQ(committedParents(), std::set<int64_t>{});

  std::vector<std::string> failures;
  scope.OnFailure([&](const Error& e) { failures.push_back(e.message()); });
  ASSERT_TRUE(scope.Commit());
  EXPECT_EQ(committedParents(), (std::set<int64_t>{1, 2}));
  EXPECT_TRUE(failures.empty());

  // Used again, it begins a new transaction; a write of a context without
  // the scope goes to the handle and commits on its own.
  ASSERT_TRUE(insertParent(scope.Bind(ctx_), 3));
  ASSERT_TRUE(scope.Commit());
  ASSERT_TRUE(insertParent(ctx_, 4));
  EXPECT_EQ(committedParents(), (std::set<int64_t>{1, 2, 3, 4}));
}

TEST_P(CommitScopeTest, ALostScopeFailsEveryMember) {
  struct Case {
    const char* name;
    bool commit;  // else the scope is destroyed without a commit
  };
  for (const Case& c : {Case{"failed commit", true}, Case{"no commit", false}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> failed;
    {
      CommitScope scope(*db_);
      const Context bound = scope.Bind(ctx_);
      ASSERT_TRUE(insertParent(bound, 10));
      scope.OnFailure([&](const Error&) { failed.push_back("parent"); });
      // A child of no parent: accepted now, refused at commit.
      ASSERT_TRUE(insertChild(bound, 20, c.commit ? 999 : 10));
      scope.OnFailure([&](const Error&) { failed.push_back("child"); });
      if (c.commit) {
        auto st = scope.Commit();
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(failed, (std::vector<std::string>{"parent", "child"}));
      }
    }
    EXPECT_EQ(failed, (std::vector<std::string>{"parent", "child"}));
    EXPECT_EQ(committedParents(), std::set<int64_t>{});
    // The handle is clean for the next writer.
    ASSERT_TRUE(insertParent(ctx_, 30));
    ASSERT_TRUE(db_->Exec(ctx_, "DELETE FROM parent"));
  }
}

TEST_P(CommitScopeTest, AScopeServesOnlyItsOwnHandle) {
  CommitScope scope(*db_);
  const Context bound = scope.Bind(ctx_);
  EXPECT_EQ(CommitScope::Of(bound, *db_), &scope);
  EXPECT_EQ(CommitScope::Of(bound, *other_), nullptr);
  EXPECT_EQ(&WriterFor(bound, *other_), other_.get());
  EXPECT_EQ(CommitScope::Of(ctx_, *db_), nullptr);
  EXPECT_EQ(CommitScope::Bound(bound), &scope);
  EXPECT_TRUE(scope.Commit());  // nothing written: nothing to do
}

// A commit handed to the scope's thread: the caller goes on at once, the
// scope's next write waits for that commit, and a commit that fails tells
// its own members (on the caller's thread, at the next wait), never the
// writes that came after it.
TEST_P(CommitScopeTest, BackgroundCommitsKeepOrderAndTellTheirOwnMembers) {
  struct Case {
    const char* name;
    int64_t first_child_parent;  // 999: a child of no parent, so its commit fails
    std::set<int64_t> committed;
    std::vector<std::string> failed;
  };
  const Case cases[] = {
      {"both commit", 1, {1, 2, 3}, {}},
      {"the first commit fails", 999, {2, 3}, {"first"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> failed;
    {
      CommitScope scope(*db_);
      const Context bound = scope.Bind(ctx_);
      ASSERT_TRUE(insertParent(bound, 1));
      ASSERT_TRUE(insertChild(bound, 10, c.first_child_parent));
      scope.OnFailure([&](const Error&) { failed.push_back("first"); });
      scope.CommitInBackground();
      EXPECT_FALSE(scope.active());

      // The next write begins a new transaction after the first commit.
      ASSERT_TRUE(insertParent(bound, 2));
      scope.OnFailure([&](const Error&) { failed.push_back("second"); });
      scope.CommitInBackground();
      EXPECT_TRUE(scope.Wait());
      EXPECT_EQ(failed, c.failed);

      ASSERT_TRUE(insertParent(bound, 3));
      scope.CommitInBackground();
      // Destroying the scope waits for its last commit.
    }
    EXPECT_EQ(failed, c.failed);
    EXPECT_EQ(committedParents(), c.committed);
    ASSERT_TRUE(db_->Exec(ctx_, "DELETE FROM child"));
    ASSERT_TRUE(db_->Exec(ctx_, "DELETE FROM parent"));
  }
}

TEST_P(CommitScopeTest, CommitWaitsForABackgroundCommitAndReportsItsFailure) {
  CommitScope scope(*db_);
  const Context bound = scope.Bind(ctx_);
  ASSERT_TRUE(insertChild(bound, 10, 999));
  int failures = 0;
  scope.OnFailure([&](const Error&) { ++failures; });
  scope.CommitInBackground();
  // Nothing new written: Commit gives the background commit's outcome.
  auto st = scope.Commit();
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(failures, 1);
  EXPECT_TRUE(scope.Wait());  // reported once
  EXPECT_EQ(failures, 1);
  scope.CommitInBackground();  // nothing written: nothing to do
  EXPECT_TRUE(scope.Commit());
}

// The writes a WriteTogether makes with the context it gives are one
// transaction: committed together, or (one of them failing) none of them.
TEST_P(CommitScopeTest, WritesMadeTogetherCommitOnceOrNotAtAll) {
  Status kept = WriteTogether(*db_, ctx_, [&](const Context& in) -> Status {
    if (auto st = insertParent(in, 10); !st) return st;
    return insertChild(in, 11, 10);
  });
  ASSERT_TRUE(kept) << kept.error().message();
  Status lost = WriteTogether(*db_, ctx_, [&](const Context& in) -> Status {
    if (auto st = insertParent(in, 20); !st) return st;
    return insertParent(in, 20);
  });
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(Is(lost.error(), kErrUniqueViolation)) << lost.error().message();
  EXPECT_EQ(committedParents(), (std::set<int64_t>{10}));
}

INSTANTIATE_TEST_SUITE_P(Engines, CommitScopeTest,
                         ::testing::Values(Engine::kSQLite, Engine::kSQLiteGrouped,
                                           Engine::kPostgres),
                         engineName);

}  // namespace
}  // namespace qmhub::dbutil
