// The command road of a real server process with simulated agents: one
// command followed through the log by the correlation id its call was
// answered with, and a stop (SIGTERM) while a batch waits for its agent,
// which ends the batch's writes before the store closes and leaves the
// batch to the next start.

#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dbutil/db.h"
#include "dbutil/sqlite.h"
#include "kit/files.h"
#include "kit/proc_testing.h"
#include "kit/process.h"
#include "logging/capture_testing.h"
#include "server_process_testing.h"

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

// Runs the server as a separate process, with its own config, database and ports, and drives it
// through RPC calls and simulated agents. The fixture writes the config and supplies helpers to
// start an agent, make a call and read one value from the database. Each test waits for the server
// to serve, takes its key from stderr, starts an agent and waits until the database shows it
// connected before sending a command. Results are then checked in three places: the call's output,
// the JSON log and the tables.
constexpr const char* kSecret = "00112233445566778899aabbccddeeff";

class CommandRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LookPath("nats-server")) GTEST_SKIP() << "nats-server not on PATH";
    db_path_ = dir_.path() + "/qmhub.db";
    config_ = dir_.path() + "/config.yaml";
    std::string psks;
    // Both agent names are enrolled with the same secret that agent() passes on the simulator's
    // command line. The leading spaces are part of the YAML: they place the entries under
    // nats.bootstrap.psks.
    for (const char* agent : {"quick", "slow"}) {
      psks += std::string("      - agentid: ") + agent + "\n        secret: " + kSecret +
              "\n        expiresat: 2999-01-01T00:00:00Z\n";
    }
    ASSERT_TRUE(WriteFile(
        config_,
        "mode: development\nserver:\n  host: 127.0.0.1\n  grpcport: " + std::to_string(grpc_) +
            "\n  httpport: " + std::to_string(http_) + "\n  tls:\n    enabled: false\n" +
            "logging:\n  level: debug\n  format: json\n" +
            "storage:\n  driver: sqlite\n  dsn: " + db_path_ + "\n" +
            "nats:\n  bootstrap:\n    enabled: true\n    psks:\n" + psks +
            "  mode: embedded\n  embedded:\n    host: 127.0.0.1\n    port: " +
            std::to_string(nats_) + "\n  jetstream:\n    storedir: " + dir_.path() +
            "/jetstream\nidentity:\n  enabled: false\n  storage_path: " + dir_.path() +
            "/identity\n",
        0600));
  }

  // The agent simulator for agent, answering "done" (more: its options).
  std::thread agent(const std::string& id, std::vector<std::string> more) {
    // These defaults make an agent that takes one command, answers "done" and ends by itself after
    // 60 s at the latest; the options in more are appended behind them.
    std::vector<std::string> args = {"--agent-id", id,       "--enrol-psk", kSecret,
                                     "--enrol-wait", "30s",  "--heartbeat", "200ms",
                                     "--stdout",   "done",   "--max-commands", "1",
                                     "--run-for",  "60s"};
    args.insert(args.end(), more.begin(), more.end());
    // args is copied into the thread because the local vector is gone when agent() returns. The
    // fixture is used through this, so the thread must be joined before the fixture's members go
    // away.
    return std::thread([this, args] { (void)runAgentSim(nats_, args, agents_.first); });
  }
  // The cancel comes before the joins, so that a simulator still waiting does not hold up the end
  // of the test. Both happen in the destructor body, while the context, the port and the directory
  // the threads use still exist.
  ~CommandRoadTest() override {
    agents_.second();
    for (auto& t : threads_) t.join();
  }

  // Returns the first column of the first row. A database that does not open, a missing row and a
  // NULL all come back as "", so polling callers simply try again, but they cannot tell these
  // cases apart. The connection is opened and closed on each call, which lets the tests read while
  // the server runs and after it has exited.
  std::string query(const std::string& sql) {
    auto db = dbutil::OpenSQLite(db_path_);
    if (!db) return "";
    auto row = (*db)->QueryRow(Context::Background(), sql);
    std::optional<std::string> v;
    if (!row || !row->Scan(&v)) v.reset();
    (void)(*db)->Close();
    return v.value_or("");
  }
  std::string rpc(const std::string& key, const std::string& method, const std::string& req) {
    return probeRPC(grpc_, key, "/quillmar.hub.v1.ControlPlaneService/" + method, req);
  }

  TempDir dir_;
  // The ports are picked once per fixture and written into the config, so a second server started
  // from that config comes up on the same ones.
  int grpc_ = FreePort(), http_ = FreePort(), nats_ = FreePort();
  std::string db_path_, config_;
  std::pair<Context, CancelFunc> agents_ = WithCancel(Context::Background());
  std::vector<std::thread> threads_;
};

// The value after "trailer <key>: " in the probe's output.
std::string trailer(const std::string& out, const std::string& key) {
  const std::string head = "trailer " + key + ": ";
  auto at = out.find(head);
  if (at == std::string::npos) return "";
  at += head.size();
  // With no newline after the value, the length computed here is far too large, and substr cuts it
  // at the end of the string. For "trailer x-correlation-id: abc" followed by a newline the result
  // is "abc".
  return out.substr(at, out.find('\n', at) - at);
}

// Every record of one ExecuteCommand call, from the batch it starts to the
// agent's answer and the batch's end, carries the call's correlation id.
TEST_F(CommandRoadTest, OneCommandIsFollowedThroughTheLogByItsCorrelationID) {
  ServerProcess srv(dir_.path(), config_, 1);
  ASSERT_TRUE(srv.WaitServing()) << ReadFile(srv.log()).value_or("") << srv.Stderr();
  // The key is read from what the server printed to stderr, so this has to follow WaitServing.
  const std::string key = DevelopmentKey(srv.Stderr());
  ASSERT_FALSE(key.empty()) << srv.Stderr();
  threads_.push_back(agent("quick", {}));
  // The command is sent only once the agent's row says connected; sent earlier, it could find no
  // agent to run it.
  ASSERT_TRUE(Eventually([&] {
    return query("SELECT status FROM agents WHERE id = 'quick'") == "connected";
  }));

  const std::string out =
      rpc(key, "ExecuteCommand", "agent_id: 'quick' command: 'uptime' timeout_seconds: 30");
  ASSERT_NE(out.find("COMMAND_STATUS_COMPLETED"), std::string::npos) << out;
  const std::string id = trailer(out, "x-correlation-id");
  ASSERT_FALSE(id.empty()) << out;

  const std::set<std::string> wanted = {"controlplane: batch created",
                                        "controlplane: command dispatched",
                                        "controlplane: agent answered",
                                        "controlplane: batch finalized"};
  // The whole log is read again on each attempt, so the set is cleared first and refilled. Records
  // with another correlation id are skipped, and being a set it ignores repeats: the loop ends
  // when all four messages have been seen, in whatever order.
  std::set<std::string> found;
  std::string command;
  ASSERT_TRUE(Eventually([&] {
    found.clear();
    for (const auto& r : qmhub::testing::ReadLogRecords(srv.log())) {
      if (r.value("correlation_id", "") != id) continue;
      const std::string msg = r.value("msg", "");
      if (wanted.contains(msg)) found.insert(msg);
      if (msg == "controlplane: agent answered") {
        // The command id comes from the log record, which ties the row queried below to the same
        // call.
        command = r.value("command_id", "");
        EXPECT_EQ(r.value("agent_id", ""), "quick");
        EXPECT_EQ(r.value("status", ""), "completed");
      }
    }
    return found == wanted;
  })) << "found " << found.size() << " of " << wanted.size() << "\n"
      << ReadFile(srv.log()).value_or("");
  // In SQL a NULL on either side of || makes the whole expression NULL, which query turns into "",
  // so both columns must be filled for this to match.
  EXPECT_EQ(query("SELECT status || '|' || stdout FROM commands WHERE id = '" + command + "'"),
            "completed|done");

  ASSERT_EQ(::kill(srv.pid(), SIGTERM), 0);
  EXPECT_EQ(srv.Wait(), 0) << srv.Stderr();
}

// SIGTERM while a batch's agent has taken its command and not answered:
// the server stops within its budget, nothing is written after the store
// has closed, and the batch and its command are left running for the next
// start, which finishes the batch as an interrupted one.
TEST_F(CommandRoadTest, SigtermDuringABatchWritesNothingAfterTheStoreClosed) {
  const std::string took = dir_.path() + "/took";
  std::string key;
  {
    // The inner scope ends the first server object before the second one is started on the same
    // database, directory and ports.
    ServerProcess srv(dir_.path(), config_, 1);
    ASSERT_TRUE(srv.WaitServing()) << ReadFile(srv.log()).value_or("") << srv.Stderr();
    key = DevelopmentKey(srv.Stderr());
    ASSERT_FALSE(key.empty()) << srv.Stderr();
    // The agent answers 20 s after it took the command.
    threads_.push_back(agent("slow", {"--took-file", took, "--delay", "20s"}));
    ASSERT_TRUE(Eventually([&] {
      return query("SELECT status FROM agents WHERE id = 'slow'") == "connected";
    }));
    // The call would block until the agent answers, so it runs in its own thread. Its result is
    // dropped, because the server is stopped underneath it.
    std::thread call([&] {
      (void)rpc(key, "ExecuteCommand", "agent_id: 'slow' command: 'uptime' timeout_seconds: 60");
    });
    // The file's existence is the signal that the agent has the command. From then on there are
    // about 20 s in which the batch is waiting, and SIGTERM has to arrive in that window.
    ASSERT_TRUE(Eventually([&] { return ReadFile(took).has_value(); }));
    ASSERT_EQ(::kill(srv.pid(), SIGTERM), 0);
    EXPECT_EQ(srv.Wait(), 0) << srv.Stderr();
    call.join();

    const auto msgs = messages(srv.log());
    const std::string log = ReadFile(srv.log()).value_or("");
    EXPECT_EQ(log.find("database is closed"), std::string::npos) << log;
    // Both messages report a failed write for the batch, so either one would mean that the server
    // still tried to write while going down.
    for (const char* bad : {"controlplane: record agent result failed",
                            "controlplane: finalize batch failed"}) {
      EXPECT_EQ(std::find(msgs.begin(), msgs.end(), bad), msgs.end()) << bad << "\n" << log;
    }
    // Gives the position of a message in the log; comparing two positions compares the order in
    // which they were logged.
    auto at = [&](std::string_view m) { return std::find(msgs.begin(), msgs.end(), m); };
    ASSERT_NE(at("controlplane: running batches left to the next start"), msgs.end()) << log;
    EXPECT_LT(at("controlplane: running batches left to the next start"),
              at("server: shutdown complete"));
  }
  // Read after the process has exited, so these are the values the next start will find. The count
  // is cast to TEXT because query scans into a string.
  EXPECT_EQ(query("SELECT status FROM batch_jobs"), "running");
  EXPECT_EQ(query("SELECT status FROM commands"), "running");
  EXPECT_EQ(query("SELECT CAST(COUNT(*) AS TEXT) FROM batch_agent_results"), "0");

  // The same directory and config are used again, so this start sees the batch left running above.
  ServerProcess next(dir_.path(), config_, 2);
  ASSERT_TRUE(next.WaitServing()) << ReadFile(next.log()).value_or("") << next.Stderr();
  EXPECT_TRUE(qmhub::app::testing::hasMessage(next.log(),
                                              "controlplane: finished interrupted batches"));
  // The interrupted batch is closed as failed, and the agent that never answered now has a result
  // row carrying the reason, where there were none before.
  EXPECT_EQ(query("SELECT status FROM batch_jobs"), "failed");
  EXPECT_EQ(query("SELECT error FROM batch_agent_results"),
            "server restarted before the agent answered");
  ASSERT_EQ(::kill(next.pid(), SIGTERM), 0);
  EXPECT_EQ(next.Wait(), 0) << next.Stderr();
}

}  // namespace
}  // namespace qmhub::app
