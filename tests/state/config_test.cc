#include "state/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "kit/proc_testing.h"
#include "state/schema.h"
#include "state/store.h"

namespace qmhub::state {
namespace {

using namespace std::chrono_literals;

Config sqliteConfig() {
  Config c;
  c.Backend = kBackendSQLite;
  return c;
}

Config postgresConfig() {
  Config c;
  c.Backend = kBackendPostgreSQL;
  c.PostgreSQL.Host = "db.example";
  c.PostgreSQL.Database = "fleet";
  c.PostgreSQL.User = "hub";
  return c;
}

TEST(ConfigTest, ValidationErrors) {
  struct Case {
    const char* name;
    Config cfg;
    const char* error;  // nullptr: valid
  };
  auto with = [](Config c, auto edit) {
    edit(c);
    return c;
  };
  const Case cases[] = {
      {"no backend", Config{}, "state: Backend is required (sqlite or postgresql)"},
      {"backend in other case", with(Config{}, [](Config& c) { c.Backend = "SQLite"; }),
       "state: unknown Backend \"SQLite\" (want sqlite or postgresql)"},
      {"unknown backend", with(Config{}, [](Config& c) { c.Backend = "mysql"; }),
       "state: unknown Backend \"mysql\" (want sqlite or postgresql)"},
      {"sqlite with two connections", with(sqliteConfig(), [](Config& c) { c.MaxOpenConns = 2; }),
       "state: sqlite MaxOpenConns must be 0 or 1; got 2"},
      {"sqlite with -1 connections", with(sqliteConfig(), [](Config& c) { c.MaxOpenConns = -1; }),
       "state: MaxOpenConns must be non-negative; got -1"},
      {"postgresql without user",
       with(postgresConfig(), [](Config& c) { c.PostgreSQL.User.clear(); }),
       "state: postgresql requires DSN or Host+Database+User"},
      {"postgresql without host",
       with(postgresConfig(), [](Config& c) { c.PostgreSQL.Host.clear(); }),
       "state: postgresql requires DSN or Host+Database+User"},
      {"negative idle", with(postgresConfig(), [](Config& c) { c.MaxIdleConns = -3; }),
       "state: MaxIdleConns must be non-negative; got -3"},
      {"negative life", with(sqliteConfig(), [](Config& c) { c.ConnMaxLife = -1s; }),
       "state: ConnMaxLife must be non-negative; got -1s"},
      {"negative life with fraction",
       with(postgresConfig(), [](Config& c) { c.ConnMaxLife = -1500ms; }),
       "state: ConnMaxLife must be non-negative; got -1.5s"},
      {"sqlite with one connection", with(sqliteConfig(), [](Config& c) { c.MaxOpenConns = 1; }),
       nullptr},
      {"postgresql by fields", postgresConfig(), nullptr},
      {"postgresql by DSN alone",
       with(Config{},
            [](Config& c) {
              c.Backend = kBackendPostgreSQL;
              c.PostgreSQL.DSN = "postgres://x@y/z";
            }),
       nullptr},
      {"busy timeout is not checked",
       with(sqliteConfig(), [](Config& c) { c.SQLite.BusyTimeout = -5s; }), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.cfg.Validate();
    if (c.error == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.error);
    // NewStore validates the caller's values first and returns the error as
    // it is, without touching any database.
    Config copy = c.cfg;
    auto store = NewStore(&copy);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().message(), c.error);
  }
  auto absent = NewStore(nullptr);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message(), "state: Config is required");
}

TEST(ConfigTest, DefaultsFillOnlyZeroFields) {
  Config s = sqliteConfig();
  s.applyDefaults();
  EXPECT_EQ(s.SQLite.Path, "./data/quillmar.db");
  EXPECT_EQ(s.SQLite.BusyTimeout, 5s);
  EXPECT_EQ(s.MaxOpenConns, 1);
  EXPECT_EQ(s.MaxIdleConns, 1);
  EXPECT_EQ(s.ConnMaxLife, 0s);

  Config p = postgresConfig();
  p.applyDefaults();
  EXPECT_EQ(p.PostgreSQL.SSLMode, "require");
  EXPECT_EQ(p.PostgreSQL.Port, 0);
  EXPECT_EQ(p.MaxOpenConns, 25);
  EXPECT_EQ(p.MaxIdleConns, 5);
  EXPECT_EQ(p.ConnMaxLife, 30min);

  Config kept = postgresConfig();
  kept.PostgreSQL.SSLMode = "disable";
  kept.MaxOpenConns = 3;
  kept.MaxIdleConns = 2;
  kept.ConnMaxLife = 1min;
  kept.applyDefaults();
  EXPECT_EQ(kept.PostgreSQL.SSLMode, "disable");
  EXPECT_EQ(kept.MaxOpenConns, 3);
  EXPECT_EQ(kept.MaxIdleConns, 2);
  EXPECT_EQ(kept.ConnMaxLife, 1min);

  Config none;  // no backend: nothing to fill
  none.applyDefaults();
  EXPECT_EQ(none.SQLite.Path, "");
  EXPECT_EQ(none.MaxOpenConns, 0);
}

TEST(ConfigTest, NewStoreWritesTheDefaultsIntoTheCallersRecord) {
  // The default path lies in ./data, which the store does not create.
  testing::TempDir dir;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  Config cfg = sqliteConfig();
  auto store = NewStore(&cfg);
  std::filesystem::current_path(old);
  ASSERT_FALSE(store.has_value());
  EXPECT_TRUE(store.error().message().starts_with("state: open sqlite: apply "))
      << store.error().message();
  EXPECT_EQ(cfg.SQLite.Path, "./data/quillmar.db");
  EXPECT_EQ(cfg.SQLite.BusyTimeout, 5s);
  EXPECT_EQ(cfg.MaxOpenConns, 1);
}

// The main database holds the audit trail, command output and API-key
// hashes: the store creates its file for the owner alone, so the
// write-ahead log SQLite makes beside it is the owner's alone too, and a
// file found readable by others is tightened when the store opens it.
TEST(ConfigTest, TheSQLiteFileAndItsSideFilesAreTheOwnersOnly) {
  testing::TempDir dir;
  const ::mode_t old_mask = ::umask(022);
  auto mode = [](const std::string& f) {
    return static_cast<int>(std::filesystem::status(f).permissions()) & 0777;
  };
  struct Case {
    const char* name;
    int before;  // -1: no file yet
  };
  for (const Case c : {Case{"new", -1}, Case{"loose", 0644}, Case{"group", 0660}}) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/" + c.name + ".db";
    if (c.before >= 0) {
      Config first = sqliteConfig();
      first.SQLite.Path = path;
      auto made = NewStore(&first);
      ASSERT_TRUE(made) << made.error().message();
      ASSERT_TRUE((*made)->Close());
      for (const std::string& f : {path, path + "-wal", path + "-shm"}) {
        if (std::filesystem::exists(f)) {
          std::filesystem::permissions(f, static_cast<std::filesystem::perms>(c.before));
        }
      }
    }
    Config cfg = sqliteConfig();
    cfg.SQLite.Path = path;
    auto store = NewStore(&cfg);
    ASSERT_TRUE(store) << store.error().message();
    // A write, so that the log is there to look at.
    ASSERT_TRUE((*store)->Ping(Context::Background()));
    ASSERT_TRUE(std::filesystem::exists(path + "-wal"));
    EXPECT_EQ(mode(path), 0600);
    EXPECT_EQ(mode(path + "-wal"), 0600);
    if (std::filesystem::exists(path + "-shm")) {
      EXPECT_EQ(mode(path + "-shm"), 0600);
    }
    ASSERT_TRUE((*store)->Close());
  }
  ::umask(old_mask);
}

TEST(BuildPostgresDSNTest, Forms) {
  auto pg = [](std::string host, int64_t port, std::string db, std::string user,
               std::string password, std::string mode, std::string dsn = "") {
    PostgreSQLConfig c;
    c.DSN = std::move(dsn);
    c.Host = std::move(host);
    c.Port = port;
    c.Database = std::move(db);
    c.User = std::move(user);
    c.Password = std::move(password);
    c.SSLMode = std::move(mode);
    return c;
  };
  struct Case {
    const char* name;
    PostgreSQLConfig cfg;
    const char* want;
  };
  const Case cases[] = {
      {"DSN wins", pg("ignored", 1, "x", "y", "z", "", "host=x dbname=y"), "host=x dbname=y"},
      {"IPv6 host in brackets, default port and mode", pg("::1", 0, "fleet", "hub", "p@ss", ""),
       "postgres://hub:p%40ss@[::1]:5432/fleet?sslmode=require"},
      {"user info escapes", pg("db.example", 6543, "fleet", "a:b@c", "x/y?z #%", "verify-full"),
       "postgres://a%3Ab%40c:x%2Fy%3Fz%20%23%25@db.example:6543/fleet?sslmode=verify-full"},
      {"user info keeps its sub-delimiters", pg("h", 0, "d", "-._~$&+,;=", "!*'()", ""),
       "postgres://-._~$&+,;=:%21%2A%27%28%29@h:5432/d?sslmode=require"},
      {"empty password keeps the colon", pg("h", 0, "d", "u", "", "disable"),
       "postgres://u:@h:5432/d?sslmode=disable"},
      {"database as a path, mode as a query value",
       pg("h", 0, "my db/a:b@c?\xc3\xa9", "u", "", "a b&c"),
       "postgres://u:@h:5432/my%20db/a:b@c%3F%C3%A9?sslmode=a+b%26c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildPostgresDSN(c.cfg), c.want);
  }
}

TEST(SchemaTest, StatementSummaries) {
  const auto sqlite = schemaStatements(Dialect::SQLite());
  const auto pg = schemaStatements(Dialect::PostgreSQL());
  ASSERT_EQ(sqlite.size(), 39u);
  ASSERT_EQ(pg.size(), 39u);
  struct Case {
    std::string stmt;
    const char* want;
  };
  const Case cases[] = {
      {sqlite[0], "CREATE TABLE IF NOT EXISTS agents"},
      {pg[10], "CREATE TABLE IF NOT EXISTS audit_entries"},
      {sqlite[11 + 19], "CREATE INDEX IF NOT EXISTS events_time_idx ON events"},
      {"", "<empty>"},
      {" \n\t \n", "<empty>"},
      {"\n\n   SELECT 1  \n", "SELECT 1"},
      {"(x) y", "(x) y"},
      {"  ALTER TABLE t ADD (c)", "ALTER TABLE t ADD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stmt);
    EXPECT_EQ(schemaStmtSummary(c.stmt), c.want);
  }
}

TEST(SchemaTest, DialectsDifferOnlyInTypesAndDefaults) {
  const auto sqlite = schemaStatements(Dialect::SQLite());
  const auto pg = schemaStatements(Dialect::PostgreSQL());
  EXPECT_EQ(sqlite[3],
            "CREATE TABLE IF NOT EXISTS batch_agent_results (\n"
            "    batch_job_id TEXT NOT NULL REFERENCES batch_jobs(id),\n"
            "    agent_id TEXT NOT NULL REFERENCES agents(id),\n"
            "    success INTEGER NOT NULL,\n"
            "    exit_code INTEGER,\n"
            "    error TEXT,\n"
            "    stdout BLOB,\n"
            "    stderr BLOB,\n"
            "    stdout_truncated INTEGER NOT NULL DEFAULT 0,\n"
            "    stderr_truncated INTEGER NOT NULL DEFAULT 0,\n"
            "    started_at TEXT,\n"
            "    completed_at TEXT,\n"
            "    PRIMARY KEY (batch_job_id, agent_id)\n"
            ")");
  EXPECT_EQ(pg[3],
            "CREATE TABLE IF NOT EXISTS batch_agent_results (\n"
            "    batch_job_id TEXT NOT NULL REFERENCES batch_jobs(id),\n"
            "    agent_id TEXT NOT NULL REFERENCES agents(id),\n"
            "    success BOOLEAN NOT NULL,\n"
            "    exit_code INTEGER,\n"
            "    error TEXT,\n"
            "    stdout BYTEA,\n"
            "    stderr BYTEA,\n"
            "    stdout_truncated BOOLEAN NOT NULL DEFAULT FALSE,\n"
            "    stderr_truncated BOOLEAN NOT NULL DEFAULT FALSE,\n"
            "    started_at TIMESTAMPTZ,\n"
            "    completed_at TIMESTAMPTZ,\n"
            "    PRIMARY KEY (batch_job_id, agent_id)\n"
            ")");
  EXPECT_NE(pg[7].find("    metadata JSONB NOT NULL DEFAULT '{}'::jsonb\n"), std::string::npos);
  EXPECT_NE(sqlite[7].find("    metadata TEXT NOT NULL DEFAULT '{}'\n"), std::string::npos);
  EXPECT_NE(pg[1].find("    \"user\" TEXT,\n"), std::string::npos);
  EXPECT_NE(pg[6].find("run_id TEXT NOT NULL REFERENCES state_runs(id) ON DELETE CASCADE,"),
            std::string::npos);
  // The index statements are the same text in both dialects.
  for (size_t i = 11; i < 39; ++i) EXPECT_EQ(sqlite[i], pg[i]);
  EXPECT_EQ(sqlite[11 + 23],
            "CREATE INDEX IF NOT EXISTS audit_entries_user_idx ON audit_entries(\"user\")");
}

}  // namespace
}  // namespace qmhub::state
