/*
 * Checks how a store is opened and what it leaves in the database: its tables, columns and
 * indexes, the upgrade of older tables, the key constraints, and the errors of a failed open, a
 * ping that runs out of time and a closed store. The parameterised cases run once per dialect, on
 * a scratch schema for PostgreSQL and on a file in a temporary directory for SQLite. The migration
 * cases write an old or broken table through raw(), close that handle, then open a store on the
 * same database and read the outcome back through the catalog helpers. The last test stands
 * outside the fixture and looks only at how opening PostgreSQL fails, so it needs no server.
 */
#include "state/store.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "dbutil/pg_test_env.h"
#include "dbutil/postgres.h"
#include "dbutil/sqlite.h"
#include "kit/proc_testing.h"
#include "state/schema.h"
#include "state/sql_store.h"

namespace qmhub::state {
namespace {

using namespace std::chrono_literals;

// A column as the catalog reports it. The type keeps the dialect's own spelling, so one and the
// same column reads "text" on PostgreSQL and "TEXT" on SQLite. The defaulted comparison lets a
// test match whole columns and vectors of them.
struct ColumnInfo {
  std::string name;
  std::string type;
  bool nullable;
  bool operator==(const ColumnInfo&) const = default;
};

// One table of cases, run on both dialects.
class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  // A fatal failure here keeps gtest from running the test body, so the cases may use schema_
  // without checking it. On SQLite schema_ stays null, and for that reason its uses sit behind
  // postgres().
  void SetUp() override {
    if (postgres()) {
      QMHUB_PG_DSN_OR_SKIP(dsn);
      schema_ = std::make_unique<testing::PgScratchSchema>(dsn);
      ASSERT_EQ(schema_->error(), "");
    }
  }

  bool postgres() const { return GetParam() == kBackendPostgreSQL; }
  // The lookup is dereferenced directly, which relies on the parameter being one of the backend
  // names given at the instantiation below.
  const Dialect& dialect() const { return *Dialect::ByName(GetParam()); }

  // Each call within a test describes the same database, so a second build() or a raw() handle
  // finds what an earlier one left there.
  Config config() const {
    Config c;
    c.Backend = GetParam();
    if (postgres()) {
      c.PostgreSQL.DSN = schema_->dsn();
    } else {
      c.SQLite.Path = dir_ / "state.db";
    }
    return c;
  }

  // Takes the config by value because NewStore writes its defaults through the pointer. A failure
  // is recorded but does not end the test, and the caller gets null, so it must check the store
  // before using it.
  std::unique_ptr<Store> build(Config c) {
    auto s = NewStore(&c);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }
  std::unique_ptr<Store> build() { return build(config()); }

  // A handle on the same database, apart from any store.
  std::unique_ptr<dbutil::DB> raw() const {
    // Goes straight to the dbutil openers, so no schema statements run and a test can put tables
    // of its own in place before a store sees the database.
    if (postgres()) {
      auto p = dbutil::PgPool::Open(schema_->dsn());
      EXPECT_TRUE(p.has_value());
      return p ? std::move(*p) : nullptr;
    }
    auto s = dbutil::OpenSQLite(dir_ / "state.db");
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }

  // Runs a query whose first column is a name. Sorting happens here, not in SQL, so the order does
  // not depend on the collation of either database; a list compared with the result must be sorted
  // by std::sort too.
  std::vector<std::string> names(dbutil::DB& db, std::string_view sql) const {
    auto rows = db.Query(Context::Background(), sql);
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message());
    std::vector<std::string> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r[0].bytes());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> tables(dbutil::DB& db) const {
    // current_schema() keeps the tables of other schemas on the same server out of the list, and
    // the SQLite form leaves out the tables that SQLite keeps for itself.
    return names(db, postgres() ? "SELECT table_name FROM information_schema.tables "
                                  "WHERE table_schema = current_schema()"
                                : "SELECT name FROM sqlite_master WHERE type = 'table' "
                                  "AND name NOT LIKE 'sqlite_%'");
  }
  // Indexes made by the schema, leaving out those that primary keys and
  // unique constraints bring.
  std::vector<std::string> indexes(dbutil::DB& db) const {
    // An underscore in LIKE matches any one character, so it is escaped here. With a plain '%_key'
    // an index whose name ends in "apikey" would be left out as well.
    return names(db, postgres() ? "SELECT indexname FROM pg_indexes WHERE schemaname = "
                                  "current_schema() AND indexname NOT LIKE '%\\_pkey' "
                                  "AND indexname NOT LIKE '%\\_key'"
                                : "SELECT name FROM sqlite_master WHERE type = 'index' "
                                  "AND name NOT LIKE 'sqlite_autoindex_%'");
  }
  // Gives the columns in table order on both dialects, so a test can look at the last entries to
  // see what a migration appended.
  std::vector<ColumnInfo> columns(dbutil::DB& db, const std::string& table) const {
    std::vector<ColumnInfo> out;
    if (postgres()) {
      auto rows = db.Query(Context::Background(),
                           "SELECT column_name, data_type, is_nullable FROM "
                           "information_schema.columns WHERE table_schema = current_schema() "
                           "AND table_name = $1 ORDER BY ordinal_position",
                           {table});
      EXPECT_TRUE(rows.has_value());
      if (rows) {
        for (const auto& r : *rows) {
          out.push_back({r[0].bytes(), r[1].bytes(), r[2].bytes() == "YES"});
        }
      }
      return out;
    }
    auto rows = db.Query(Context::Background(), "PRAGMA table_info(" + table + ")");
    EXPECT_TRUE(rows.has_value());
    if (rows) {
      for (const auto& r : *rows) {
        out.push_back({r[1].bytes(), r[2].bytes(), r[3].int_value() == 0});
      }
    }
    return out;
  }
  // The current statement of a table with some column lines left out: the
  // table as an older version made it.
  std::string olderTable(size_t index, std::vector<std::string> dropped) const {
    // The index is a position in schemaStatements: the tests use 0 for agents, 1 for commands and
    // 5 for state_runs. Reordering those statements means changing these calls too.
    std::string stmt = schemaStatements(dialect())[index];
    std::string out;
    size_t pos = 0;
    while (pos < stmt.size()) {
      size_t nl = stmt.find('\n', pos);
      std::string line = stmt.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? stmt.size() : nl + 1;
      bool drop = false;
      // The indent before and the space after make the whole name count: dropping "cert_not" would
      // leave "cert_not_after" in place. A name that matches no line drops nothing and raises no
      // error.
      for (const auto& d : dropped) drop = drop || line.starts_with("    " + d + " ");
      if (!drop) out += line + "\n";
    }
    // The line before ")" may now end in a comma.
    auto close = out.rfind(",\n)");
    // Only the comma goes, so "a TEXT,\n)" becomes "a TEXT\n)". Without this, leaving out the last
    // column would give a statement that does not parse.
    if (close != std::string::npos) out.erase(close, 1);
    return out;
  }

  // Both members outlive the stores and handles, which are locals of the test bodies.
  testing::TempDir dir_;
  std::unique_ptr<testing::PgScratchSchema> schema_;
};

TEST_P(StoreTest, CreatesExactlyTheSchemaAndAppliesItAgain) {
  auto store = build();
  ASSERT_NE(store, nullptr);
  // The cast is unchecked and holds as long as NewStore builds an SQLStore for both backends.
  auto& db = static_cast<SQLStore&>(*store).db();
  auto want_tables = schemaTableNames();
  std::sort(want_tables.begin(), want_tables.end());
  auto want_indexes = schemaIndexNames();
  std::sort(want_indexes.begin(), want_indexes.end());
  // The counts pin the two lists themselves. Comparing the database with the lists alone would not
  // notice a table missing from both, so a change to the schema has to be repeated here.
  EXPECT_EQ(want_tables.size(), 11u);
  EXPECT_EQ(want_indexes.size(), 28u);
  // Both also keep the event counts that their triggers maintain.
  want_tables.push_back("event_counts");
  // The added name stands at the end while names() returns sorted lists, so the expectation is
  // sorted again. It now holds 12 tables.
  std::sort(want_tables.begin(), want_tables.end());
  EXPECT_EQ(tables(db), want_tables);
  EXPECT_EQ(indexes(db), want_indexes);
  if (!postgres()) {
    auto mode = db.QueryRow(Context::Background(), "PRAGMA journal_mode");
    ASSERT_TRUE(mode.has_value());
    EXPECT_EQ((*mode)[0], dbutil::Value("wal"));
  }

  // Again on the same handle, and again through a second store.
  EXPECT_TRUE(applySchema(Context::Background(), db, GetParam()));
  store.reset();
  auto again = build();
  ASSERT_NE(again, nullptr);
  auto& db2 = static_cast<SQLStore&>(*again).db();
  EXPECT_EQ(tables(db2), want_tables);
  EXPECT_EQ(indexes(db2), want_indexes);
}

TEST_P(StoreTest, MigratesTablesOfOlderVersions) {
  {
    auto db = raw();
    ASSERT_NE(db, nullptr);
    // agents (index 0) without the four certificate columns; commands
    // (index 1) without principal.
    ASSERT_TRUE(db->Exec(Context::Background(), olderTable(0, {"cert_chain_pem", "cert_fingerprint",
                                                               "cert_not_after", "spiffe_id"})));
    ASSERT_TRUE(db->Exec(Context::Background(), olderTable(1, {"principal"})));
    // The old tables are finished and their handle is closed before the store opens the same
    // database.
    ASSERT_TRUE(db->Close());
  }
  auto store = build();
  ASSERT_NE(store, nullptr);
  auto& db = static_cast<SQLStore&>(*store).db();

  auto cmd = columns(db, "commands");
  ASSERT_EQ(cmd.size(), 15u);
  // The added column must stand last and be nullable, as the commands of an older table have no
  // principal to give.
  EXPECT_EQ(cmd.back(), (ColumnInfo{"principal", postgres() ? "text" : "TEXT", true}));

  std::string time_type = postgres() ? "timestamp with time zone" : "TEXT";
  std::string text_type = postgres() ? "text" : "TEXT";
  auto agents = columns(db, "agents");
  ASSERT_EQ(agents.size(), 16u);
  // These are entries 12 to 15 of 16, in the order in which the columns must be added. The size
  // check above keeps the range inside the vector.
  EXPECT_EQ(std::vector<ColumnInfo>(agents.end() - 4, agents.end()),
            (std::vector<ColumnInfo>{{"cert_chain_pem", text_type, true},
                                     {"cert_fingerprint", text_type, true},
                                     {"cert_not_after", time_type, true},
                                     {"spiffe_id", text_type, true}}));
}

// A state-run table of an older version (no node column) with a run in it:
// opening adds the column, the run reads back as no node's, and a
// restarted server without clustering ends it.
TEST_P(StoreTest, StateRunsOfOlderVersionsGainTheirNode) {
  const std::string t = "2024-05-01T10:00:00Z";
  {
    auto db = raw();
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(db->Exec(Context::Background(), olderTable(5, {"node_id"})));
    // Gives the marker for argument n, counted from 1, in the form the dialect expects.
    auto p = [&](int n) { return dialect().Placeholder(n); };
    ASSERT_TRUE(db->Exec(Context::Background(),
                         "INSERT INTO state_runs (id, mode, source, started_at, status) VALUES (" +
                             p(1) + ", 'apply', 's', " + p(2) + ", 'running')",
                         {"old", t}));
    ASSERT_TRUE(db->Close());
  }
  auto store = build();
  ASSERT_NE(store, nullptr);
  auto runs = columns(static_cast<SQLStore&>(*store).db(), "state_runs");
  ASSERT_EQ(runs.size(), 17u);
  // The column is NOT NULL although the table already holds a run, so the migration has to supply
  // a value for that row. It reads back below as the empty string.
  EXPECT_EQ(runs.back(), (ColumnInfo{"node_id", postgres() ? "text" : "TEXT", false}));

  auto old = store->GetStateRun(Context::Background(), "old");
  ASSERT_TRUE(old.has_value()) << old.error().message();
  EXPECT_EQ(old->Run.NodeID, "");
  EXPECT_EQ(old->Run.Status, "running");
  auto ended = store->FailInterruptedStateRuns(
      Context::Background(),
      {.NodeID = std::nullopt, .EndedAt = Time::Date(2024, 5, 2), .ErrorMessage = "stopped"});
  ASSERT_TRUE(ended.has_value()) << ended.error().message();
  EXPECT_EQ(*ended, std::vector<std::string>{"old"});

  // Opening again adds nothing.
  store.reset();
  store = build();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(columns(static_cast<SQLStore&>(*store).db(), "state_runs").size(), 17u);
}

TEST_P(StoreTest, MigrationAddsOnlyWhatIsMissing) {
  {
    auto db = raw();
    ASSERT_NE(db, nullptr);
    // Three of the four certificate columns are already there. A migration that added all four
    // without looking would fail on a duplicate column.
    ASSERT_TRUE(db->Exec(Context::Background(), olderTable(0, {"spiffe_id"})));
    ASSERT_TRUE(db->Close());
  }
  auto store = build();
  ASSERT_NE(store, nullptr);
  auto agents = columns(static_cast<SQLStore&>(*store).db(), "agents");
  ASSERT_EQ(agents.size(), 16u);
  EXPECT_EQ(agents[14].name, "cert_not_after");
  EXPECT_EQ(agents[15].name, "spiffe_id");
}

TEST_P(StoreTest, SchemaFailureNamesTheStatement) {
  {
    auto db = raw();
    ASSERT_NE(db, nullptr);
    // An events table without its time column: the third events index fails.
    ASSERT_TRUE(db->Exec(Context::Background(),
                         "CREATE TABLE events (id TEXT PRIMARY KEY, type TEXT, source TEXT)"));
    ASSERT_TRUE(db->Close());
  }
  // NewStore is called directly because build() would record the expected error as a test failure.
  Config cfg = config();
  auto store = NewStore(&cfg);
  ASSERT_FALSE(store.has_value());
  // Only the beginning is compared, since what follows is the database's own message and differs
  // between the dialects.
  EXPECT_TRUE(store.error().message().starts_with(
      "state: state: applySchema \"CREATE INDEX IF NOT EXISTS events_time_idx ON events\": "))
      << store.error().message();
  // What ran before the failure stays; the next build goes on from there.
  auto db = raw();
  ASSERT_NE(db, nullptr);
  // A complete schema has 12 tables, counting event_counts. Finding 11 shows that the failure
  // stopped the remaining work without undoing the earlier statements.
  EXPECT_EQ(tables(*db).size(), 11u);
}

TEST_P(StoreTest, KeysAndReferencesAreEnforced) {
  auto store = build();
  ASSERT_NE(store, nullptr);
  auto& db = static_cast<SQLStore&>(*store).db();
  const Dialect& d = dialect();
  const Context bg;
  auto p = [&](int n) { return d.Placeholder(n); };
  const std::string t = "2024-05-01T10:00:00Z";
  // The quoted 'null' is a text value, not an SQL NULL.
  ASSERT_TRUE(db.Exec(bg,
                      "INSERT INTO agents (id, hostname, os, architecture, ip_addresses, labels, "
                      "status, registered_at) VALUES (" +
                          p(1) + ", 'h', 'linux', 'amd64', 'null', 'null', 'pending', " + p(2) +
                          ")",
                      {"a1", t}));
  ASSERT_TRUE(db.Exec(bg,
                      "INSERT INTO commands (id, agent_id, command, args, env, status) VALUES (" +
                          p(1) + ", " + p(2) + ", 'ls', '[]', '{}', 'pending')",
                      {"c1", "a1"}));
  // A referenced agent cannot go; a command cannot name a missing agent.
  auto del = db.Exec(bg, "DELETE FROM agents WHERE id = " + p(1), {"a1"});
  // By default SQLite checks foreign keys only on a connection that has turned them on, so this
  // also shows that the store's connection did so.
  ASSERT_FALSE(del.has_value());
  EXPECT_TRUE(Is(del.error(), dbutil::kErrForeignKeyViolation)) << del.error().message();
  auto orphan = db.Exec(bg,
                        "INSERT INTO commands (id, agent_id, command, args, env, status) VALUES (" +
                            p(1) + ", " + p(2) + ", 'ls', '[]', '{}', 'pending')",
                        {"c2", "nobody"});
  EXPECT_FALSE(orphan.has_value());

  // Results go with their run.
  ASSERT_TRUE(db.Exec(bg,
                      "INSERT INTO state_runs (id, mode, source, started_at, status) VALUES (" +
                          p(1) + ", 'apply', 's', " + p(2) + ", 'running')",
                      {"r1", t}));
  ASSERT_TRUE(db.Exec(bg,
                      "INSERT INTO state_run_results (run_id, decl_id, module, outcome, "
                      "started_at) VALUES (" +
                          p(1) + ", 'file:x', 'file', 'changed', " + p(2) + ")",
                      {"r1", t}));
  // Unlike the agent above, the run can go while another row refers to it: the delete succeeds and
  // takes the result along.
  ASSERT_TRUE(db.Exec(bg, "DELETE FROM state_runs WHERE id = " + p(1), {"r1"}));
  auto left = db.QueryRow(bg, "SELECT COUNT(*) FROM state_run_results");
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ((*left)[0], dbutil::Value(int64_t{0}));

  // A second key with the same hash breaks the unique key.
  const std::string key = "INSERT INTO apikeys (id, name, key_hash, role, created_at) VALUES (" +
                          p(1) + ", 'n', 'h', 'admin', " + p(2) + ")";
  ASSERT_TRUE(db.Exec(bg, key, {"k1", t}));
  // The ids differ, so the primary key is not what refuses the second insert.
  auto dup = db.Exec(bg, key, {"k2", t});
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(Is(dup.error(), dbutil::kErrUniqueViolation)) << dup.error().message();
}

TEST_P(StoreTest, PingWaitsForTheConnectionOnlyUntilItsDeadline) {
  Config cfg = config();
  cfg.MaxOpenConns = 1;  // SQLite has one anyway; PostgreSQL is held to one here
  auto store = build(cfg);
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->Ping(Context::Background()));

  // The open transaction holds the only connection, so the next ping has to wait for it.
  auto tx = static_cast<SQLStore&>(*store).db().Begin(Context::Background());
  ASSERT_TRUE(tx.has_value());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  auto st = store->Ping(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kErrDeadlineExceeded)) << st.error().message();
  // The rollback hands the connection back. The ping after it shows that a wait which timed out
  // does no lasting harm to the store.
  ASSERT_TRUE((*tx)->Rollback());
  EXPECT_TRUE(store->Ping(Context::Background()));
}

TEST_P(StoreTest, ClosedStoreFailsCleanly) {
  auto store = build();
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->Close());
  auto st = store->Ping(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), dbutil::kErrClosed));
  // A second close must report success, not kErrClosed.
  EXPECT_TRUE(store->Close());
}

// The parameter also becomes the suffix of the test name, so a backend name may hold only letters,
// digits and underscores, as gtest demands.
INSTANTIATE_TEST_SUITE_P(Dialects, StoreTest,
                         ::testing::Values(std::string(kBackendSQLite),
                                           std::string(kBackendPostgreSQL)),
                         [](const auto& info) { return info.param; });

TEST(NewStoreTest, PostgreSQLFailuresNameTheStep) {
  // A port that accepts connections and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port lets the kernel choose a free one, which getsockname reads back for the DSN.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections into the backlog by itself, so the client connects although
  // accept() is not called, and then waits for a reply that does not come.
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

  Config cfg;
  cfg.Backend = kBackendPostgreSQL;
  cfg.PostgreSQL.DSN =
      fmt::format("host=127.0.0.1 port={} user=x dbname=x connect_timeout=2", ntohs(addr.sin_port));
  auto store = NewStore(&cfg);
  ::close(fd);
  ASSERT_FALSE(store.has_value());
  // The step named is the ping, not the open: the silent server is noticed only there, once the
  // two seconds of connect_timeout have passed.
  EXPECT_EQ(store.error().message(),
            "state: ping postgres: dbutil: postgres: connect: timeout after 2s");
  EXPECT_EQ(cfg.ConnMaxLife, 30min);  // the defaults were written first

  Config bad;
  bad.Backend = kBackendPostgreSQL;
  bad.PostgreSQL.DSN = "postgres://u:secret@h/d?no_such_option=1";
  // The unknown option is already refused at the open step, so this failure carries the other
  // prefix.
  store = NewStore(&bad);
  ASSERT_FALSE(store.has_value());
  EXPECT_TRUE(store.error().message().starts_with("state: open postgres: "))
      << store.error().message();
}

}  // namespace
}  // namespace qmhub::state
