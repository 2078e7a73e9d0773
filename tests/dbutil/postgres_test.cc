#include "dbutil/postgres.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "dbutil/pg_test_env.h"
#include "kit/proc_testing.h"

namespace qmhub::dbutil {
namespace {

using namespace std::chrono_literals;
using testing::PgScratchSchema;

TEST(PgTextTest, Timestamps) {
  struct Case {
    const char* text;
    Time want;
  };
  const Case cases[] = {
      {"2024-05-01 10:00:00+00", Time::Date(2024, 5, 1, 10)},
      {"2024-05-01 10:00:00.123456+00", Time::Date(2024, 5, 1, 10, 0, 0, 123456000)},
      {"2024-05-01 15:30:00.5+05:30", Time::Date(2024, 5, 1, 10, 0, 0, 500000000)},
      {"2024-05-01 05:00:00-05", Time::Date(2024, 5, 1, 10)},
      {"1901-12-13 20:45:52+00:19:32", Time::Date(1901, 12, 13, 20, 26, 20)},
      {"2024-05-01T10:00:00Z", Time::Date(2024, 5, 1, 10)},
      {"2024-05-01 10:00:00", Time::Date(2024, 5, 1, 10)},
      {"0001-01-01 00:00:00+00", Time()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParsePgTimestamp(c.text);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(FormatRFC3339Nano(*t), FormatRFC3339Nano(c.want));
  }
  for (const char* bad : {"infinity", "-infinity", "2024-13-01 00:00:00+00", "2024-05-01 10:00",
                          "2024-05-01 10:00:00+00 junk", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParsePgTimestamp(bad).has_value());
  }
  auto bytes = DecodePgBytea("\\x00ff41");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, std::string("\0\xff"
                                "A",
                                3));
  EXPECT_FALSE(DecodePgBytea("00ff").has_value());
}

TEST(PgPoolTest, BadConnectionStringHidesItsSecrets) {
  auto pool = PgPool::Open("postgres://alice:s3cret@db.example/fleet?no_such_option=1");
  ASSERT_FALSE(pool.has_value());
  EXPECT_TRUE(pool.error().message().starts_with("dbutil: postgres: invalid connection string: "))
      << pool.error().message();
  EXPECT_EQ(pool.error().message().find("s3cret"), std::string::npos);
}

// A TCP port that accepts connections (the kernel completes the handshake
// through the backlog) but never says a word.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(PgPoolTest, PingOfASilentServerEndsByItsDeadline) {
  SilentPort silent;
  auto pool = PgPool::Open(fmt::format("host=127.0.0.1 port={} user=x dbname=x", silent.port()));
  ASSERT_TRUE(pool.has_value());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto st = (*pool)->Ping(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kErrDeadlineExceeded)) << st.error().message();
  EXPECT_EQ((*pool)->stats().open, 0);

  // Without a deadline the connection string's connect_timeout bounds it.
  auto bounded = PgPool::Open(
      fmt::format("host=127.0.0.1 port={} user=x dbname=x connect_timeout=2", silent.port()));
  ASSERT_TRUE(bounded.has_value());
  st = (*bounded)->Ping(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "dbutil: postgres: connect: timeout after 2s");
}

class PgPoolServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QMHUB_PG_DSN_OR_SKIP(dsn);
    schema_ = std::make_unique<PgScratchSchema>(dsn);
    ASSERT_EQ(schema_->error(), "");
  }
  std::unique_ptr<PgPool> open(PgPoolOptions opts = {}, std::string extra_options = "") {
    std::string dsn = schema_->dsn();
    if (!extra_options.empty()) dsn = testing::WithPgOptions(dsn, extra_options);
    auto pool = PgPool::Open(dsn, opts);
    EXPECT_TRUE(pool.has_value()) << (pool ? "" : pool.error().message());
    return pool ? std::move(*pool) : nullptr;
  }
  std::unique_ptr<PgScratchSchema> schema_;
};

TEST_F(PgPoolServerTest, ValuesRoundTripWhateverTheSessionDefaults) {
  // The role's own settings would change how times and bytes are written;
  // the pool pins them per connection.
  auto pool = open({}, "-c search_path=" + schema_->name() +
                           " -c TimeZone=Pacific/Chatham -c DateStyle=SQL,DMY"
                           " -c bytea_output=escape");
  ASSERT_NE(pool, nullptr);
  const Context bg;
  ASSERT_TRUE(pool->Exec(bg,
                         "CREATE TABLE v (t TEXT, i BIGINT, n INTEGER, f DOUBLE PRECISION, "
                         "b BOOLEAN, y BYTEA, ts TIMESTAMPTZ, j JSONB, d NUMERIC)"));
  const std::string bytes("\0\xff\x01z", 4);
  auto ins = pool->Exec(bg, "INSERT INTO v VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
                        {"héllo", INT64_MIN, 7, 0.1, true, Value::Blob(bytes),
                         "2024-05-01T10:00:00.123456789Z", "{\"b\":1,\"a\":[true]}", "12.50"});
  ASSERT_TRUE(ins.has_value()) << ins.error().message();
  EXPECT_EQ(*ins, 1);
  ASSERT_TRUE(pool->Exec(bg, "INSERT INTO v (t) VALUES (NULL)"));

  auto rows = pool->Query(bg, "SELECT t, i, n, f, b, y, ts, j, d FROM v ORDER BY t NULLS LAST");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  const Row& r = (*rows)[0];
  EXPECT_EQ(r[0], Value("héllo"));
  EXPECT_EQ(r[1], Value(INT64_MIN));
  EXPECT_EQ(r[2], Value(int64_t{7}));
  EXPECT_EQ(r[3], Value(0.1));
  EXPECT_EQ(r[4], Value(true));
  EXPECT_EQ(r[5], Value::Blob(bytes));
  ASSERT_EQ(r[6].kind(), Kind::kText);
  auto ts = ParsePgTimestamp(r[6].bytes());
  ASSERT_TRUE(ts.has_value()) << r[6].bytes();
  // The server keeps microseconds.
  EXPECT_EQ(FormatRFC3339Nano(*ts), "2024-05-01T10:00:00.123457Z");
  EXPECT_EQ(r[7], Value("{\"a\": [true], \"b\": 1}"));
  EXPECT_EQ(r[8], Value("12.50"));
  for (size_t i = 0; i < (*rows)[1].size(); ++i) EXPECT_TRUE((*rows)[1][i].is_null()) << i;
  EXPECT_EQ(rows->columns()[6], "ts");
}

TEST_F(PgPoolServerTest, TextWithNulIsRefused) {
  auto pool = open();
  ASSERT_NE(pool, nullptr);
  auto r = pool->Query(Context::Background(), "SELECT $1::text", {std::string("a\0b", 3)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "dbutil: postgres: argument 1 holds a NUL byte in text");
}

TEST_F(PgPoolServerTest, ConstraintErrorsCarryTheirCategory) {
  auto pool = open();
  ASSERT_NE(pool, nullptr);
  const Context bg;
  ASSERT_TRUE(pool->Exec(bg, "CREATE TABLE p (id TEXT PRIMARY KEY)"));
  ASSERT_TRUE(pool->Exec(bg, "CREATE TABLE c (id TEXT PRIMARY KEY, p_id TEXT REFERENCES p(id))"));
  ASSERT_TRUE(pool->Exec(bg, "INSERT INTO p VALUES ('1')"));

  auto dup = pool->Exec(bg, "INSERT INTO p VALUES ($1)", {"1"});
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(Is(dup.error(), kErrUniqueViolation));
  EXPECT_TRUE(dup.error().message().starts_with(
      "ERROR: duplicate key value violates unique constraint \"p_pkey\""))
      << dup.error().message();
  EXPECT_TRUE(dup.error().message().ends_with("(SQLSTATE 23505)"));

  auto fk = pool->Exec(bg, "INSERT INTO c VALUES ('1', 'nobody')");
  ASSERT_FALSE(fk.has_value());
  EXPECT_TRUE(Is(fk.error(), kErrForeignKeyViolation));
  EXPECT_FALSE(Is(fk.error(), kErrUniqueViolation));

  auto syntax = pool->Exec(bg, "SELEC 1");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_TRUE(syntax.error().message().ends_with("(SQLSTATE 42601)"));
  // A failed statement leaves the connection usable.
  EXPECT_TRUE(pool->Ping(bg));
}

TEST_F(PgPoolServerTest, Transactions) {
  auto pool = open();
  ASSERT_NE(pool, nullptr);
  const Context bg;
  ASSERT_TRUE(pool->Exec(bg, "CREATE TABLE t (x INTEGER)"));
  {
    auto tx = pool->Begin(bg);
    ASSERT_TRUE(tx.has_value());
    auto stmt = (*tx)->Prepare(bg, "INSERT INTO t VALUES ($1)");
    ASSERT_TRUE(stmt.has_value());
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE((*stmt)->Exec(bg, {i}));
    ASSERT_TRUE((*tx)->Commit());
    EXPECT_TRUE(Is((*tx)->Commit().error(), kErrTxDone));
  }
  {
    auto tx = pool->Begin(bg);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*tx)->Exec(bg, "INSERT INTO t VALUES (100)"));
  }  // rolled back
  {
    auto tx = pool->Begin(bg);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*tx)->Exec(bg, "INSERT INTO t VALUES (200)"));
    EXPECT_FALSE((*tx)->Exec(bg, "INSERT INTO t VALUES ('not a number')").has_value());
    auto st = (*tx)->Commit();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(),
              "dbutil: postgres: the transaction had failed and was rolled back");
  }
  auto sum = pool->QueryRow(bg, "SELECT sum(x) FROM t");
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ((*sum)[0], Value(int64_t{6}));
}

TEST_F(PgPoolServerTest, WaitForAConnectionEndsWithTheContext) {
  auto pool = open({.max_open = 1});
  ASSERT_NE(pool, nullptr);
  auto tx = pool->Begin(Context::Background());
  ASSERT_TRUE(tx.has_value());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  auto st = pool->Ping(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kErrDeadlineExceeded)) << st.error().message();
  EXPECT_EQ(pool->stats().open, 1);
  ASSERT_TRUE((*tx)->Rollback());
  EXPECT_TRUE(pool->Ping(Context::Background()));
}

TEST_F(PgPoolServerTest, RunningQueryIsCancelled) {
  auto pool = open();
  ASSERT_NE(pool, nullptr);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto r = pool->Query(ctx, "SELECT pg_sleep(60), 'qmhub-cancel-probe'");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrDeadlineExceeded)) << r.error().message();
  // The server was asked to stop the query, not left running it.
  EXPECT_TRUE(testing::Eventually([&] {
    auto n = pool->QueryRow(Context::Background(),
                            "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND "
                            "query LIKE '%qmhub-cancel-probe%' AND pid <> pg_backend_pid()");
    return n.has_value() && (*n)[0] == Value(int64_t{0});
  }));
}

TEST_F(PgPoolServerTest, ConnectionsAreRecycledByAge) {
  auto backend = [](PgPool& pool) {
    auto row = pool.QueryRow(Context::Background(), "SELECT pg_backend_pid()");
    return row ? (*row)[0].int_value() : -1;
  };
  auto kept = open();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(backend(*kept), backend(*kept));
  auto aged = open({.max_life = 1ns});
  ASSERT_NE(aged, nullptr);
  EXPECT_NE(backend(*aged), backend(*aged));
  EXPECT_EQ(aged->stats().idle, 0);
}

TEST_F(PgPoolServerTest, ClosedPoolFailsCleanly) {
  auto pool = open();
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(pool->Ping(Context::Background()));
  ASSERT_TRUE(pool->Close());
  EXPECT_TRUE(pool->Close());
  EXPECT_EQ(pool->stats().open, 0);
  auto st = pool->Ping(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kErrClosed));
  EXPECT_TRUE(Is(pool->Exec(Context::Background(), "SELECT 1").error(), kErrClosed));
}

}  // namespace
}  // namespace qmhub::dbutil
