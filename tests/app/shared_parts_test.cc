// Real servers and what they share: two cluster members on one PostgreSQL
// database, one killed and started again while the other runs a batch; one
// server killed while its agent is still working, whose agent answers after
// the restart; and a member on an etcd that advertises an address nothing
// listens on.

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cluster/etcd_testing.h"
#include "dbutil/db.h"
#include "dbutil/pg_test_env.h"
#include "dbutil/postgres.h"
#include "dbutil/sqlite.h"
#include "kit/files.h"
#include "kit/ids.h"
#include "kit/proc_testing.h"
#include "kit/process.h"
#include "kit/text.h"
#include "logging/capture_testing.h"
#include "server_process_testing.h"
#include "kit/service_testing.h"

namespace qmhub::app {
namespace {

using qmhub::app::testing::DevelopmentKey;
using qmhub::app::testing::messages;
using qmhub::app::testing::probeRPC;
using qmhub::app::testing::runAgentSim;
using qmhub::app::testing::ServerProcess;
using qmhub::testing::Eventually;
using qmhub::testing::FreePort;
using qmhub::testing::TempDir;

constexpr const char* kSecret = "00112233445566778899aabbccddeeff";

// One server's files and ports, and its settings: plain gRPC, an embedded
// broker, enrolment by the pre-shared key kSecret for agent, the given
// storage and (when cluster is not empty) clustering.
struct Member {
  std::string dir;
  int grpc = FreePort(), http = FreePort(), nats = FreePort();

  std::string Config(const std::string& storage, const std::string& agent,
                     const std::string& cluster) const {
    return "mode: development\n"
           "server:\n  host: 127.0.0.1\n  grpcport: " +
           std::to_string(grpc) + "\n  httpport: " + std::to_string(http) +
           "\n  tls:\n    enabled: false\n" + "logging:\n  level: info\n  format: json\n" +
           storage +
           "nats:\n  bootstrap:\n    enabled: true\n    psks:\n      - agentid: " + agent +
           "\n        secret: " + kSecret + "\n        expiresat: 2999-01-01T00:00:00Z\n" +
           "  mode: embedded\n  embedded:\n    host: 127.0.0.1\n    port: " + std::to_string(nats) +
           "\n  jetstream:\n    storedir: " + dir + "/jetstream\n" +
           "identity:\n  enabled: false\n  storage_path: " + dir + "/identity\n" + cluster;
  }
};

// The first column of the first row as text ("" when there is none).
std::string queryText(dbutil::DB& db, const std::string& sql) {
  auto row = db.QueryRow(Context::Background(), sql);
  if (!row) return "";
  std::optional<std::string> v;
  if (!row->Scan(&v)) return "";
  return v.value_or("");
}

// The agent simulator for agent on the broker at nats_port, answering its one
// command with "done" after delay (and the simulator options in more); it
// runs on a thread of its own until the fixture ends it.
class Agent {
 public:
  Agent(int nats_port, const std::string& agent, const std::string& delay,
        std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--agent-id",     agent, "--enrol-psk", kSecret,
                                     "--enrol-wait",   "30s", "--heartbeat", "200ms",
                                     "--delay",        delay, "--stdout",    "done",
                                     "--max-commands", "1",   "--run-for",   "90s"};
    args.insert(args.end(), more.begin(), more.end());
    thread_ = std::thread([=, ctx = ctx_.first] { (void)runAgentSim(nats_port, args, ctx); });
  }
  ~Agent() {
    ctx_.second();
    thread_.join();
  }

 private:
  std::pair<Context, CancelFunc> ctx_ = WithCancel(Context::Background());
  std::thread thread_;
};

bool finishedInterruptedBatches(const ServerProcess& srv) {
  for (const auto& m : messages(srv.log())) {
    if (m == "controlplane: finished interrupted batches") return true;
  }
  return false;
}

// Two members on one PostgreSQL database and one etcd. p1 runs a command on
// its agent, whose answer comes after p2 has been killed and started again:
// p2's start leaves p1's command and batch alone, and p1's call ends
// completed with the agent's output in the batch result.
TEST(SharedDatabaseTest, AMemberRestartLeavesTheOtherMembersBatch) {
  QMHUB_NEED(LookPath("nats-server"), "nats-server not on PATH");
  QMHUB_PG_DSN_OR_SKIP(pg);
  QMHUB_ETCD_OR_SKIP(etcd);
  qmhub::testing::PgScratchSchema schema(pg);
  ASSERT_EQ(schema.error(), "");
  auto db = dbutil::PgPool::Open(schema.dsn());
  ASSERT_TRUE(db) << db.error().message();

  TempDir dir;
  const std::string storage = "storage:\n  driver: postgres\n  dsn: \"" + schema.dsn() + "\"\n";
  const std::string prefix = "/qmhub-test/" + NewUUIDv4();
  Member p1{dir.path() + "/p1"}, p2{dir.path() + "/p2"};
  auto cluster = [&](const Member& m, const std::string& name) {
    return "cluster:\n  enabled: true\n  node:\n    name: " + name +
           "\n  etcd:\n    mode: external\n    endpoints: [\"" + etcd +
           "\"]\n    data_dir: " + m.dir + "/etcd\n  membership:\n    key_prefix: " + prefix + "\n";
  };
  const std::string c1 = dir.path() + "/p1.yaml", c2 = dir.path() + "/p2.yaml";
  ASSERT_TRUE(WriteFile(c1, p1.Config(storage, "ag1", cluster(p1, "p1")), 0600));
  ASSERT_TRUE(WriteFile(c2, p2.Config(storage, "ag2", cluster(p2, "p2")), 0600));
  ASSERT_TRUE(MakeDirs(p1.dir, 0700) && MakeDirs(p2.dir, 0700));

  ServerProcess first(p1.dir, c1, 1);
  ASSERT_TRUE(first.WaitServing()) << ReadFile(first.log()).value_or("") << first.Stderr();
  const std::string key = DevelopmentKey(first.Stderr());
  ASSERT_FALSE(key.empty()) << first.Stderr();
  auto second = std::make_unique<ServerProcess>(p2.dir, c2, 1);
  ASSERT_TRUE(second->WaitServing()) << ReadFile(second->log()).value_or("") << second->Stderr();

  // The agent answers once p2 is back.
  const std::string took = dir.path() + "/took", go = dir.path() + "/go";
  Agent agent(p1.nats, "ag1", "0s", {"--took-file", took, "--answer-when", go});
  ASSERT_TRUE(Eventually([&] {
    return queryText(**db, "SELECT status FROM agents WHERE id = 'ag1'") == "connected";
  }));
  std::string call_out;
  std::thread call([&] {
    call_out = probeRPC(p1.grpc, key, "/quillmar.hub.v1.ControlPlaneService/ExecuteCommand",
                        "agent_id: 'ag1' command: 'uptime' timeout_seconds: 60");
  });
  ASSERT_TRUE(Eventually([&] {
    return queryText(**db, "SELECT status FROM commands") == "running" &&
           queryText(**db, "SELECT status FROM batch_jobs") == "running";
  }));
  ASSERT_TRUE(Eventually([&] { return ReadFile(took).has_value(); }));
  const std::string member1 =
      std::string(TrimSpace(ReadFile(p1.dir + "/etcd/member-id").value_or("")));
  ASSERT_FALSE(member1.empty());
  EXPECT_EQ(queryText(**db, "SELECT node_id FROM commands"), member1);
  EXPECT_EQ(queryText(**db, "SELECT node_id FROM batch_jobs"), member1);

  // p2 is killed and started again while p1's agent is still working.
  const auto brokers = qmhub::testing::RunningChildrenNamed(second->pid(), "nats-server");
  ASSERT_EQ(::kill(second->pid(), SIGKILL), 0);
  (void)second->Wait();
  for (pid_t b : brokers) ASSERT_TRUE(qmhub::testing::WaitGone(b)) << b;
  second = std::make_unique<ServerProcess>(p2.dir, c2, 2);
  ASSERT_TRUE(second->WaitServing()) << ReadFile(second->log()).value_or("") << second->Stderr();
  EXPECT_FALSE(finishedInterruptedBatches(*second)) << ReadFile(second->log()).value_or("");
  EXPECT_EQ(queryText(**db, "SELECT status FROM batch_jobs"), "running");

  ASSERT_TRUE(WriteFile(go, "", 0600));
  call.join();
  EXPECT_NE(call_out.find("COMMAND_STATUS_COMPLETED"), std::string::npos) << call_out;
  EXPECT_EQ(queryText(**db,
                      "SELECT status || '|' || CAST(exit_code AS TEXT) || '|' || stdout "
                      "FROM commands"),
            "completed|0|done");
  EXPECT_EQ(queryText(**db,
                      "SELECT status || '|' || CAST(successful_agents AS TEXT) FROM "
                      "batch_jobs"),
            "completed|1");
  EXPECT_EQ(queryText(**db,
                      "SELECT CAST(success AS TEXT) || '|' || COALESCE(error, '') FROM "
                      "batch_agent_results"),
            "true|");

  for (ServerProcess* s : {&first, second.get()}) {
    ASSERT_EQ(::kill(s->pid(), SIGTERM), 0);
    EXPECT_EQ(s->Wait(), 0) << s->Stderr();
  }
  (void)(*db)->Close();
}

// One server killed (SIGKILL) while its agent works on a command and started
// again on the same data. The kill comes between the command's two commits:
// the batch job and the command were stored running in the first, before
// the command was sent, and the agent's answer, which would be the second,
// has not come. So the killed server leaves exactly those two records
// running and no agent result; the next start finishes the batch failed with
// the restart's text and puts the command back in flight, and when the agent
// answers, its result, the batch's counts and status and the command record
// all take the answer. The agent answers once the new server is serving: an
// answer sent while no server listens on the bus is gone.
TEST(SharedDatabaseTest, AnAnswerAfterTheRestartCompletesTheInterruptedBatch) {
  QMHUB_NEED(LookPath("nats-server"), "nats-server not on PATH");
  TempDir dir;
  Member m{dir.path()};
  const std::string file = dir.path() + "/qmhub.db";
  const std::string config = dir.path() + "/config.yaml";
  ASSERT_TRUE(WriteFile(
      config, m.Config("storage:\n  driver: sqlite\n  dsn: " + file + "\n", "late", ""), 0600));

  std::string key, batch;
  auto srv = std::make_unique<ServerProcess>(dir.path(), config, 1);
  ASSERT_TRUE(srv->WaitServing()) << ReadFile(srv->log()).value_or("") << srv->Stderr();
  key = DevelopmentKey(srv->Stderr());
  ASSERT_FALSE(key.empty());
  auto db = dbutil::OpenSQLite(file);
  ASSERT_TRUE(db) << db.error().message();

  const std::string took = dir.path() + "/took", go = dir.path() + "/go";
  Agent agent(m.nats, "late", "0s", {"--took-file", took, "--answer-when", go});
  ASSERT_TRUE(Eventually([&] {
    return queryText(**db, "SELECT status FROM agents WHERE id = 'late'") == "connected";
  }));
  std::thread call([&] {
    (void)probeRPC(m.grpc, key, "/quillmar.hub.v1.ControlPlaneService/ExecuteCommand",
                   "agent_id: 'late' command: 'uptime' timeout_seconds: 60");
  });
  ASSERT_TRUE(
      Eventually([&] { return queryText(**db, "SELECT status FROM batch_jobs") == "running"; }));
  ASSERT_TRUE(Eventually([&] { return ReadFile(took).has_value(); }));
  batch = queryText(**db, "SELECT id FROM batch_jobs");
  const auto brokers = qmhub::testing::RunningChildrenNamed(srv->pid(), "nats-server");
  ASSERT_EQ(::kill(srv->pid(), SIGKILL), 0);
  (void)srv->Wait();
  for (pid_t b : brokers) ASSERT_TRUE(qmhub::testing::WaitGone(b)) << b;
  call.join();
  // What the kill left: the first commit whole (the command the agent took
  // is the stored one), nothing of an answer.
  const std::string command = std::string(TrimSpace(ReadFile(took).value_or("")));
  EXPECT_EQ(queryText(**db, "SELECT id || '|' || status FROM commands"), command + "|running");
  EXPECT_EQ(queryText(**db, "SELECT status || '|' || CAST(completed_agents AS TEXT) || '|' || "
                            "agent_ids FROM batch_jobs"),
            "running|0|[\"late\"]");
  EXPECT_EQ(queryText(**db, "SELECT CAST(COUNT(*) AS TEXT) FROM batch_agent_results"), "0");

  srv = std::make_unique<ServerProcess>(dir.path(), config, 2);
  ASSERT_TRUE(srv->WaitServing()) << ReadFile(srv->log()).value_or("") << srv->Stderr();
  EXPECT_TRUE(finishedInterruptedBatches(*srv));
  // The start finished the batch and left the command to its answer.
  EXPECT_EQ(queryText(**db, "SELECT status FROM batch_jobs"), "failed");
  EXPECT_EQ(queryText(**db, "SELECT error FROM batch_agent_results"),
            "server restarted before the agent answered");
  EXPECT_EQ(queryText(**db, "SELECT status FROM commands"), "running");
  EXPECT_TRUE(qmhub::app::testing::hasMessage(srv->log(),
                                              "controlplane: recovered unfinished commands"));
  ASSERT_TRUE(WriteFile(go, "", 0600));
  auto rpc = [&](const std::string& method, const std::string& req) {
    return probeRPC(m.grpc, key, "/quillmar.hub.v1.ControlPlaneService/" + method, req);
  };
  std::string job;
  ASSERT_TRUE(Eventually(
      [&] {
        job = rpc("GetBatchJob", "batch_job_id: '" + batch + "'");
        return job.find("status: BATCH_JOB_STATUS_COMPLETED") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << job << ReadFile(srv->log()).value_or("");
  EXPECT_NE(job.find("successful_agents: 1"), std::string::npos) << job;
  EXPECT_EQ(job.find("failed_agents"), std::string::npos) << job;
  const std::string result =
      rpc("GetBatchAgentResult", "batch_job_id: '" + batch + "' agent_id: 'late'");
  EXPECT_NE(result.find("success: true"), std::string::npos) << result;
  EXPECT_NE(result.find("stdout: \"done\""), std::string::npos) << result;
  EXPECT_EQ(result.find("server restarted"), std::string::npos) << result;
  EXPECT_EQ(queryText(**db, "SELECT status || '|' || stdout FROM commands"), "completed|done");

  ASSERT_EQ(::kill(srv->pid(), SIGTERM), 0);
  EXPECT_EQ(srv->Wait(), 0) << srv->Stderr();
  (void)(*db)->Close();
}

// A member on an etcd that advertises a client address nothing listens on:
// with the refresh off the member never leaves the configured endpoint; with
// a short interval every refresh finds the advertised address unreachable and
// the member stays on the configured one, unfenced, its writes answered.
TEST(SharedEtcdTest, AnAdvertisedAddressOutOfReachLeavesTheMemberUnfenced) {
  QMHUB_NEED(LookPath("nats-server"), "nats-server not on PATH");
  QMHUB_NEED(LookPath("etcd") && LookPath("etcdctl"), "etcd or etcdctl not on PATH");
  struct Case {
    const char* interval;
    const char* logged;  // the interval as the client logs it
    size_t refreshes;    // refreshes to wait for
  };
  const Case cases[] = {{"0s", "0s", 0}, {"200ms", "200ms", 3}};
  int run = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    TempDir dir;
    const int client = FreePort();
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(FreePort());
    auto etcd = qmhub::testing::StartEtcdMember(dir.path(), "nat", client, nowhere);
    ASSERT_TRUE(etcd);
    Member m{dir.path()};
    const std::string config = dir.path() + "/config.yaml";
    const std::string cluster =
        "cluster:\n  enabled: true\n  etcd:\n    mode: external\n    endpoints: "
        "[\"http://127.0.0.1:" +
        std::to_string(client) + "\"]\n    auto_sync_interval: " + c.interval +
        "\n    data_dir: " + dir.path() + "/etcd\n";
    ASSERT_TRUE(WriteFile(
        config,
        m.Config("storage:\n  driver: sqlite\n  dsn: " + dir.path() + "/qmhub.db\n", "ag", cluster),
        0600));
    ServerProcess srv(dir.path(), config, run++);
    ASSERT_TRUE(srv.WaitServing()) << ReadFile(srv.log()).value_or("") << srv.Stderr();
    const std::string key = DevelopmentKey(srv.Stderr());
    auto records = [&](std::string_view msg) {
      std::vector<nlohmann::ordered_json> out;
      for (auto& r : qmhub::testing::ReadLogRecords(srv.log())) {
        if (r.value("msg", "") == msg) out.push_back(std::move(r));
      }
      return out;
    };
    auto started = records("etcd client started");
    ASSERT_EQ(started.size(), 1u) << ReadFile(srv.log()).value_or("");
    EXPECT_EQ(started[0].value("auto_sync_interval", ""), c.logged);
    if (c.refreshes > 0) {
      ASSERT_TRUE(Eventually([&] {
        return records("etcd endpoint refresh: no advertised endpoint answers").size() >=
               c.refreshes;
      })) << ReadFile(srv.log()).value_or("");
    }
    // Unfenced: a write is answered (once the member has settled as the
    // leader), and the member sees its quorum.
    std::string emitted;
    EXPECT_TRUE(Eventually([&] {
      emitted = probeRPC(m.grpc, key, "/quillmar.hub.v1.EventService/EmitEvent",
                         "event { type: 'user.command' source: 'test' }");
      return emitted.find("event_id") != std::string::npos;
    })) << emitted;
    const std::string status =
        probeRPC(m.grpc, key, "/quillmar.hub.v1.ClusterService/GetClusterStatus", "");
    EXPECT_NE(status.find("quorum: true"), std::string::npos) << status;
    // A leader may be fenced for a moment while its own epoch bump is
    // under way; what counts is the state it is in.
    auto fence = records("fence state changed");
    if (!fence.empty()) {
      EXPECT_FALSE(fence.back().value("fenced", false)) << fence.back().dump();
    }
    EXPECT_TRUE(records("etcd endpoints refreshed").empty());
    ASSERT_EQ(::kill(srv.pid(), SIGTERM), 0);
    EXPECT_EQ(srv.Wait(), 0) << srv.Stderr();
    if (c.refreshes == 0) {
      EXPECT_TRUE(records("etcd endpoint refresh: no advertised endpoint answers").empty());
    }
    ASSERT_TRUE(etcd->Stop(Context::Clock::now() + 10 * kSecond));
  }
}

}  // namespace
}  // namespace qmhub::app
