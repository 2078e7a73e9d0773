// Faults of the server's own data, through the executable: a second server
// on one data directory refuses to start naming the directory and the
// holder's pid, and a server killed with SIGKILL leaves nothing that blocks
// the next start; a second standalone server on one PostgreSQL database
// refuses to start; and a database that stops taking connections makes a
// valid key's calls answer 503 / UNAVAILABLE saying the key store did not
// answer, without locking the caller out once it is back.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "dbutil/pg_test_env.h"
#include "dbutil/postgres.h"
#include "kit/encoding.h"
#include "kit/files.h"
#include "kit/ids.h"
#include "kit/proc_testing.h"
#include "kit/process.h"
#include "kit/service_testing.h"
#include "kit/text.h"
#include "server_process_testing.h"

namespace qmhub::app {
namespace {

using namespace std::chrono_literals;
using qmhub::app::testing::DevelopmentKey;
using qmhub::app::testing::probeRPC;
using qmhub::app::testing::ServerProcess;
using qmhub::testing::Eventually;
using qmhub::testing::FreePort;
using qmhub::testing::TempDir;

// A development server on loopback ports of its own, keeping its files
// under data (its database under storage when that is given).
std::string serverConfig(const std::string& data, const std::string& storage = "") {
  const int grpc = FreePort(), http = FreePort(), nats = FreePort();
  return "mode: development\n"
         "server:\n  host: 127.0.0.1\n  grpcport: " +
         std::to_string(grpc) + "\n  httpport: " + std::to_string(http) +
         "\n  tls:\n    enabled: false\n" + "logging:\n  level: info\n  format: json\n" +
         (storage.empty() ? "storage:\n  driver: sqlite\n  dsn: " + data + "/qmhub.db\n"
                          : storage) +
         "nats:\n  mode: embedded\n  embedded:\n    host: 127.0.0.1\n    port: " +
         std::to_string(nats) + "\n  jetstream:\n    storedir: " + data + "/jetstream\n" +
         "identity:\n  enabled: false\n  storage_path: " + data + "/identity\n";
}

// The HTTP port a configuration of serverConfig names.
int httpPort(const std::string& yaml) {
  const std::string tag = "httpport: ";
  auto at = yaml.find(tag);
  return std::atoi(yaml.c_str() + at + tag.size());
}
int grpcPort(const std::string& yaml) {
  const std::string tag = "grpcport: ";
  auto at = yaml.find(tag);
  return std::atoi(yaml.c_str() + at + tag.size());
}

// Waits until a server that must refuse to start has ended; its status and
// what it wrote.
std::pair<int, std::string> refused(ServerProcess& srv) {
  if (!Eventually([&] { return srv.Ended(); }, 60s)) return {0, "still running"};
  return {srv.Wait(), srv.Stderr() + ReadFile(srv.log()).value_or("")};
}

// Two servers on one data directory (same database file, broker store and
// identity directory, other ports): the second refuses to start, naming the
// directory and the first one's pid. Once the first is killed with SIGKILL,
// its lock is gone with it and the next server starts.
TEST(DataDirectoryLockTest, ASecondServerIsRefusedAndAKilledOnesLockDoesNotBlock) {
  QMHUB_NEED(LookPath("nats-server"), "nats-server not on PATH");
  TempDir dir;
  const std::string data = dir.path() + "/data";
  const std::string first_config = dir.path() + "/first.yaml";
  const std::string second_config = dir.path() + "/second.yaml";
  const std::string second_yaml = serverConfig(data);
  ASSERT_TRUE(WriteFile(first_config, serverConfig(data), 0600));
  ASSERT_TRUE(WriteFile(second_config, second_yaml, 0600));

  ServerProcess first(dir.path(), first_config, 1);
  ASSERT_TRUE(first.WaitServing()) << first.Stderr();
  const std::string lock = data + "/qmhub-server.lock";
  EXPECT_EQ(TrimSpace(ReadFile(lock).value_or("")), std::to_string(first.pid()));
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    ServerProcess second(dir.path(), second_config, 2);
    auto [status, out] = refused(second);
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find("data directory " + data + " is held by another server (pid " +
                       std::to_string(first.pid()) + " holds " + lock + ")"),
              std::string::npos)
        << out;
    // Refused before it touched anything: the first one's broker and
    // database are still its own.
    EXPECT_EQ(out.find("recovered"), std::string::npos) << out;
  }
  EXPECT_FALSE(first.Ended());

  const std::vector<pid_t> brokers =
      qmhub::testing::RunningChildrenNamed(first.pid(), "nats-server");
  ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  first.Wait();
  for (pid_t b : brokers) ASSERT_TRUE(qmhub::testing::WaitGone(b));

  ServerProcess third(dir.path(), second_config, 3);
  ASSERT_TRUE(third.WaitServing()) << third.Stderr();
  EXPECT_EQ(TrimSpace(ReadFile(lock).value_or("")), std::to_string(third.pid()));
  httplib::Client cli("127.0.0.1", httpPort(second_yaml));
  cli.set_read_timeout(30, 0);
  auto live = cli.Get("/health/live");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
  ASSERT_EQ(::kill(third.pid(), SIGTERM), 0);
  EXPECT_EQ(third.Wait(), 0) << third.Stderr();
}

// Two servers without clustering on one PostgreSQL database (and schema),
// each with data directories of its own: the second refuses to start for as
// long as the first runs (also after the database ended the first one's
// lock session), and starts once the first has stopped.
TEST(PostgresLockTest, ASecondStandaloneServerOnOneDatabaseIsRefused) {
  QMHUB_NEED(LookPath("nats-server"), "nats-server not on PATH");
  QMHUB_PG_DSN_OR_SKIP(pg);
  qmhub::testing::PgScratchSchema schema(pg);
  ASSERT_TRUE(schema.error().empty()) << schema.error();
  TempDir dir;
  const std::string storage = "storage:\n  driver: postgres\n  dsn: \"" + schema.dsn() + "\"\n";
  const std::string first_config = dir.path() + "/first.yaml";
  const std::string second_config = dir.path() + "/second.yaml";
  ASSERT_TRUE(WriteFile(first_config, serverConfig(dir.path() + "/a", storage), 0600));
  ASSERT_TRUE(WriteFile(second_config, serverConfig(dir.path() + "/b", storage), 0600));

  ServerProcess first(dir.path(), first_config, 1);
  ASSERT_TRUE(first.WaitServing()) << first.Stderr();
  {
    ServerProcess second(dir.path(), second_config, 2);
    auto [status, out] = refused(second);
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find("PostgreSQL database \"postgres\" (schema \"" + schema.name() +
                       "\") is held by another server without clustering"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("backend pid "), std::string::npos) << out;
  }
  // The database ends the lock's session (as a restart of the database
  // would): the first server takes the lock again on a new one, and a
  // second one is still refused.
  auto admin = dbutil::PgPool::Open(pg);
  ASSERT_TRUE(admin);
  const std::string held =
      "FROM pg_locks WHERE locktype = 'advisory' AND granted AND objsubid = 2 AND "
      "objid = (hashtext('" +
      schema.name() +
      "'))::oid AND database = "
      "(SELECT oid FROM pg_database WHERE datname = current_database())";
  auto ended =
      (*admin)->Query(Context::Background(), "SELECT pid, pg_terminate_backend(pid) " + held);
  ASSERT_TRUE(ended) << ended.error().message();
  ASSERT_EQ(ended->size(), 1u);
  const int64_t old_holder = (*ended)[0][0].int_value();
  std::vector<int64_t> holders;
  EXPECT_TRUE(Eventually(
      [&] {
        auto r = (*admin)->Query(Context::Background(), "SELECT pid " + held);
        holders.clear();
        if (r) {
          for (const auto& row : *r) holders.push_back(row[0].int_value());
        }
        return holders.size() == 1 && holders[0] != old_holder;
      },
      60s))
      << "the lock was not taken again";
  {
    ServerProcess second(dir.path(), second_config, 4);
    auto [status, out] = refused(second);
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find("is held by another server without clustering"), std::string::npos) << out;
  }
  (void)(*admin)->Close();
  ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
  EXPECT_EQ(first.Wait(), 0) << first.Stderr();

  ServerProcess again(dir.path(), second_config, 3);
  ASSERT_TRUE(again.WaitServing()) << again.Stderr();
  ASSERT_EQ(::kill(again.pid(), SIGTERM), 0);
  EXPECT_EQ(again.Wait(), 0) << again.Stderr();
}

// A database of the test's own on the test PostgreSQL, dropped afterwards;
// Refuse and Admit close and open it for connections (the server's open
// sessions are ended too), as an outage of the database looks to the
// server.
class PrivateDatabase {
 public:
  explicit PrivateDatabase(std::string base) : base_(std::move(base)) {
    auto bytes = RandomBytes(6);
    name_ = "qmhub_d_" + HexEncode(bytes ? *bytes : std::string("fixed"));
    error_ = exec("CREATE DATABASE " + name_);
  }
  ~PrivateDatabase() { (void)exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"); }
  const std::string& error() const { return error_; }
  // The base DSN with this database in place of its own.
  std::string dsn() const {
    const auto slash = base_.find('/', base_.find("://") + 3);
    const auto query = base_.find('?', slash);
    return base_.substr(0, slash + 1) + name_ +
           (query == std::string::npos ? "" : base_.substr(query));
  }
  std::string Refuse() {
    std::string e = exec("ALTER DATABASE " + name_ + " ALLOW_CONNECTIONS false");
    if (e.empty()) {
      e = exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + name_ +
               "'");
    }
    return e;
  }
  std::string Admit() { return exec("ALTER DATABASE " + name_ + " ALLOW_CONNECTIONS true"); }

 private:
  std::string exec(const std::string& sql) {
    auto pool = dbutil::PgPool::Open(base_);
    if (!pool) return pool.error().message();
    auto r = (*pool)->Exec(Context::Background(), sql);
    (void)(*pool)->Close();
    return r ? "" : r.error().message();
  }
  std::string base_, name_, error_;
};

// The database stops taking connections under a running server: every call
// with the valid admin key answers 503 (REST, plain text) or UNAVAILABLE
// (gRPC) saying that the key store did not answer, none of them counts as a
// failed authentication (the lockout would answer 429 from the sixth), and
// once the database is back the same key is served at once.
TEST(KeyStoreOutageTest, AValidKeyIsAnsweredUnavailableAndNotLockedOut) {
  QMHUB_NEED(LookPath("nats-server"), "nats-server not on PATH");
  QMHUB_PG_DSN_OR_SKIP(pg);
  PrivateDatabase db(pg);
  ASSERT_TRUE(db.error().empty()) << db.error();
  TempDir dir;
  const std::string yaml = serverConfig(
      dir.path() + "/data", "storage:\n  driver: postgres\n  dsn: \"" + db.dsn() + "\"\n");
  const std::string config = dir.path() + "/config.yaml";
  ASSERT_TRUE(WriteFile(config, yaml, 0600));
  ServerProcess srv(dir.path(), config, 1);
  ASSERT_TRUE(srv.WaitServing()) << srv.Stderr() << ReadFile(srv.log()).value_or("");
  const std::string key = DevelopmentKey(srv.Stderr());
  ASSERT_FALSE(key.empty()) << srv.Stderr();

  httplib::Client cli("127.0.0.1", httpPort(yaml));
  cli.set_read_timeout(30, 0);
  const httplib::Headers auth{{"Authorization", "Bearer " + key}};
  auto get = [&](const std::string& path) -> std::pair<int, std::string> {
    auto r = cli.Get(path, auth);
    if (!r) return {0, httplib::to_string(r.error())};
    return {r->status, r->body};
  };
  ASSERT_EQ(get("/api/status").first, 200);

  ASSERT_EQ(db.Refuse(), "");
  const std::string text = "auth: authentication unavailable: the key store did not answer";
  for (int i = 0; i < 8; ++i) {
    for (const char* path : {"/api/status", "/api/v1/apikeys"}) {
      auto [status, body] = get(path);
      EXPECT_EQ(status, 503) << path << " call " << i << ": " << body;
      EXPECT_EQ(body, text + "\n") << path;
    }
  }
  const std::string rpc =
      probeRPC(grpcPort(yaml), key, "/quillmar.hub.v1.ControlPlaneService/ServerStatus", "");
  EXPECT_NE(rpc.find("UNAVAILABLE"), std::string::npos) << rpc;
  EXPECT_NE(rpc.find(text), std::string::npos) << rpc;
  EXPECT_EQ(rpc.find("UNAUTHENTICATED"), std::string::npos) << rpc;

  ASSERT_EQ(db.Admit(), "");
  // The first call the database answers again is served: nothing locked
  // the caller out meanwhile.
  int status = 0;
  std::string body;
  ASSERT_TRUE(Eventually(
      [&] {
        std::tie(status, body) = get("/api/v1/apikeys");
        return status != 503;
      },
      60s))
      << body;
  EXPECT_EQ(status, 200) << body;
  ASSERT_FALSE(srv.Ended());
  ASSERT_EQ(::kill(srv.pid(), SIGTERM), 0);
  EXPECT_EQ(srv.Wait(), 0) << srv.Stderr();
}

}  // namespace
}  // namespace qmhub::app
