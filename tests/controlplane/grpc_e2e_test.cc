// The ControlPlaneService end to end: the whole command road (registry,
// dispatcher, response router, batch executor, batch dispatcher) over a
// real broker, qmhub-agent-sim agents answering, and every call made with
// the qmhub-rpc probe as an operator would.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <atomic>
#include <future>
#include <dirent.h>
#include <vector>

#include "config/config.h"
#include "controlplane/batch_dispatcher.h"
#include "controlplane/grpc_service.h"
#include "dbutil/pg_test_env.h"
#include "dispatch_testing.h"
#include "grpcserver/server.h"
#include "kit/encoding.h"
#include "kit/json_value.h"
#include "kit/process.h"
#include "kit/text.h"
#include "nats/manager.h"

#if defined(QMHUB_RPC_PROBE) && defined(QMHUB_AGENT_SIM)

#include <grpcpp/grpcpp.h>

#include "quillmar/hub/v1/controlplane.grpc.pb.h"

namespace qmhub::controlplane {
namespace {

using testing::Road;
using testing::SQLiteStore;

using Sim = testing::AgentSim;

// What the probe printed: each response's text form, then the status line.
struct Probe {
  std::vector<std::string> responses;
  std::string status;
  // The raw output is kept so that a failing check can print everything the probe said.
  std::string out;
};

// Works line by line. A line starting with "response " opens a new entry, lines indented by two
// spaces are added to it without the indent, and header and trailer lines are skipped. Another
// non-empty line becomes the status, the last one winning.
Probe parseProbe(const std::string& out) {
  Probe p;
  p.out = out;
  size_t pos = 0;
  // Points into p.responses, whose elements may move when it grows. That is harmless, because each
  // emplace_back sets the pointer anew.
  std::string* cur = nullptr;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    // The last line may lack its newline; treating the end of the output as one keeps the line and
    // still ends the loop.
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.starts_with("response ")) {
      cur = &p.responses.emplace_back();
    } else if (line.starts_with("  ") && cur != nullptr) {
      *cur += line.substr(2) + "\n";
    } else if (!line.starts_with("header ") && !line.starts_with("trailer ") && !line.empty()) {
      p.status = line;
      cur = nullptr;
    }
  }
  return p;
}

// The quoted value after `key: "` in a text form.
std::string field(const std::string& text, const std::string& key) {
  auto at = text.find(key + ": \"");
  if (at == std::string::npos) return "";
  // The 3 skips the colon, the space and the opening quote. The first match counts and the key is
  // not anchored, so "id" also matches at the end of "agent_id". A missing key and an empty value
  // both give "".
  at += key.size() + 3;
  return text.substr(at, text.find('"', at) - at);
}

// Hosts the broker, dispatcher, router, batch dispatcher and gRPC server in the test process,
// while the probe and the simulated agents run as child processes. SetUp builds them from the
// bottom up and TearDown takes them down from the top, so no part loses one that it still uses.
class ControlPlaneEndToEndTest : public ::testing::Test {
 protected:
  // The store of the fixture's road: SQLite, or PostgreSQL for the suites
  // that ask for it (when a server is at hand).
  static inline bool use_postgres_ = false;
  // Must stay declared before road_, whose initialiser calls store() and fills this pointer.
  // Declared later, it would be initialised after that assignment.
  std::unique_ptr<qmhub::testing::PgScratchSchema> schema_;
  std::shared_ptr<state::Store> store() {
    const auto dsn = qmhub::testing::PgDSN();
    // This runs during construction, too early to skip a test, so a PostgreSQL suite without a
    // server gets a SQLite store for the moment and is skipped in SetUp.
    if (!use_postgres_ || !dsn) return SQLiteStore(dir_);
    schema_ = std::make_unique<qmhub::testing::PgScratchSchema>(*dsn);
    state::Config c;
    c.Backend = std::string(state::kBackendPostgreSQL);
    c.PostgreSQL.DSN = schema_->dsn();
    auto s = state::NewStore(&c);
    // A fatal ASSERT returns without a value and cannot be used in a function that returns one, so
    // the failure is noted and a null store handed back.
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s ? std::shared_ptr<state::Store>(std::move(*s)) : nullptr;
  }

  void SetUp() override {
    if (use_postgres_) {
      QMHUB_PG_DSN_OR_SKIP(dsn);
      // Past the skip above a server address exists, so store() has created the schema; its error
      // text must be empty before anything uses it.
      ASSERT_EQ(schema_->error(), "");
    }
    config::NATSConfig c = config::defaultConfig().NATS;
    c.Mode = "embedded";
    c.ClusterName = "test";
    // Each test gets its own free port and its own JetStream directory, so the broker of one test
    // does not meet the state of another.
    c.Embedded.Port = qmhub::testing::FreePort();
    c.JetStream.StoreDir = dir_.path() + "/js";
    auto m = nats::Manager::New(logging::Logger::Discard(), c);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    manager_ = std::shared_ptr<nats::Manager>(std::move(*m));
    ASSERT_TRUE(manager_->Start(Context()).has_value());
    // The road builds subjects itself, apart from the manager. If the prefixes differed, commands
    // and replies would travel on subjects that the other side does not listen to.
    ASSERT_EQ(road_.subjects->Prefix(), manager_->Subjects().Prefix());
    // Four agent records exist from here on, whether or not a simulator runs for them; the
    // total_count checks below rest on this number.
    for (const char* id : {"a1", "a2", "a3", "slow"}) road_.AddAgent(id);
    ASSERT_TRUE(road_.registry->Start(Context()).has_value());

    auto cfg = road_.Config();
    cfg.Publisher = manager_;
    cfg.Clock = nullptr;  // real time: the round trip crosses processes
    dispatcher_ = road_.Start(std::move(cfg));
    auto r = NewResponseRouter({.Subscriber = manager_,
                                .Subjects = road_.subjects,
                                .Dispatcher = dispatcher_,
                                .Logger = logging::Logger::Discard()});
    ASSERT_TRUE(r.has_value());
    router_ = std::shared_ptr<ResponseRouter>(std::move(*r));
    ASSERT_TRUE(router_->Start(Context()).has_value());
    // Sixty seconds is the executor's own limit for an answer. Tests with silent agents set a
    // shorter one on the command, cancel the batch, or build their own executor.
    auto ex = NewNATSBatchExecutor(dispatcher_, router_, 60 * kSecond);
    ASSERT_TRUE(ex.has_value());

    auto bd = NewBatchDispatcher({.Store = road_.store_, .Logger = logging::Logger::Discard()});
    ASSERT_TRUE(bd.has_value());
    batches_ = std::move(*bd);
    auto svc = NewGRPCServer(batches_, road_.store_, road_.registry, logging::Logger::Discard());
    ASSERT_TRUE(svc.has_value());
    svc_ = *svc;
    svc_->SetExecutor(std::shared_ptr<BatchExecutor>(std::move(*ex)));
    grpcserver::ServerOptions so;
    // Port 0 lets the system pick a free port; the tests ask server_->Port() for the one it chose.
    so.listen_addr = "127.0.0.1:0";
    auto server = grpcserver::Server::New(std::move(so));
    ASSERT_TRUE(server.has_value());
    server_ = std::move(*server);
    grpcserver::APIServices services;
    services.control_plane = svc_->Table();
    ASSERT_TRUE(grpcserver::RegisterAPIServices(*server_, std::move(services)).has_value());
    ASSERT_TRUE(server_->Start().has_value());
  }
  // The order matters: the server stops first so that no new calls arrive, then running batches
  // finish while router, dispatcher and broker still work, and the broker goes last. The null
  // checks are needed because TearDown also runs when SetUp ended early on a failed assertion or a
  // skip.
  void TearDown() override {
    if (server_) server_->Stop(std::chrono::seconds(5));
    if (batches_) batches_->Wait();
    if (router_) (void)router_->Stop();
    if (dispatcher_) (void)dispatcher_->Stop(Context());
    (void)road_.registry->Stop(Context());
    if (manager_) (void)manager_->Shutdown(Context());
  }

  // Builds the simulator's command line. The secret is passed in hex, as the simulator uses it to
  // check the signatures on the commands it gets.
  std::string SimArgs(const std::string& agent, int commands, const std::string& extra) {
    return "--url " + manager_->ClientURL() + " --cluster " + road_.subjects->Cluster() +
           " --agent-id " + agent + " --run-for 60s --max-commands " + std::to_string(commands) +
           " --hmac-secret " + HexEncode(testing::kSecret) + " " + extra;
  }

  // Runs the probe as a child process and blocks until it exits, so a streaming call returns here
  // when its stream has ended. The probe's own limit of 60 s lies below the 90 s for the process,
  // which lets a hanging call still report its status line.
  Probe Call(const std::string& rpc, const std::string& request = "") {
    RunOptions ro;
    ro.program = QMHUB_RPC_PROBE;
    ro.args = {"--addr", "127.0.0.1:" + std::to_string(server_->Port()), "--timeout", "60s",
               "/quillmar.hub.v1.ControlPlaneService/" + rpc, request};
    ro.timeout = 90 * kSecond;
    auto r = qmhub::Run(Context::Background(), ro);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    // The empty probe has an empty status, which fails any comparison with an expected one.
    if (!r) return {};
    return parseProbe(r->stdout_data);
  }

  qmhub::testing::TempDir dir_;
  // Calls store() while the fixture is being constructed, so dir_ above and schema_ must already
  // exist.
  Road road_{store()};
  std::shared_ptr<nats::Manager> manager_;
  std::shared_ptr<CommandDispatcher> dispatcher_;
  std::shared_ptr<ResponseRouter> router_;
  std::shared_ptr<BatchDispatcher> batches_;
  std::shared_ptr<GRPCServer> svc_;
  std::unique_ptr<grpcserver::Server> server_;
};

// No simulator runs here, so these answers come from the service without any agent's help.
// Streaming and plain calls alike must end with the status and no response before it.
TEST_F(ControlPlaneEndToEndTest, BadInputAnswersWithTheServiceCodes) {
  struct Case {
    const char* rpc;
    const char* request;
    const char* status;
  };
  const Case cases[] = {
      {"GetAgent", "", "INVALID_ARGUMENT: agent_id is required"},
      {"GetAgent", "agent_id: 'nope'", "NOT_FOUND: agent \"nope\" not found"},
      {"QuarantineAgent", "reason: 'x'", "INVALID_ARGUMENT: agent_id is required"},
      {"QuarantineAgent", "agent_id: 'nope'", "NOT_FOUND: agent \"nope\" not found"},
      {"UnquarantineAgent", "", "INVALID_ARGUMENT: agent_id is required"},
      {"UnquarantineAgent", "agent_id: 'nope'", "NOT_FOUND: agent \"nope\" not found"},
      {"VerifyAgent", "agent_id: 'a1'",
       "UNIMPLEMENTED: agent cert verification is not enabled on this server"},
      {"ExecuteCommand", "command: 'uptime'", "INVALID_ARGUMENT: agent_id is required"},
      {"ExecuteCommand", "agent_id: 'a1'", "INVALID_ARGUMENT: command is required"},
      {"BatchExecuteCommand", "target { agent_ids: 'a1' }", "INVALID_ARGUMENT: command is required"},
      {"GetBatchJob", "", "INVALID_ARGUMENT: batch_job_id is required"},
      {"GetBatchJob", "batch_job_id: 'nope'", "NOT_FOUND: batch \"nope\" not found"},
      {"CancelBatchJob", "", "INVALID_ARGUMENT: batch_job_id is required"},
      {"CancelBatchJob", "batch_job_id: 'nope'", "NOT_FOUND: batch \"nope\" not found"},
      {"ListBatchAgentResults", "", "INVALID_ARGUMENT: batch_job_id is required"},
      {"GetBatchAgentResult", "batch_job_id: 'b'",
       "INVALID_ARGUMENT: batch_job_id and agent_id are required"},
      {"GetCommandStatus", "", "UNIMPLEMENTED: method GetCommandStatus not implemented"},
  };
  for (const auto& c : cases) {
    auto p = Call(c.rpc, c.request);
    EXPECT_EQ(p.status, c.status) << c.rpc << " " << c.request << "\n" << p.out;
    EXPECT_TRUE(p.responses.empty()) << c.rpc;
  }
  // The bracket is not closed, so the pattern cannot be compiled. Just the start of the message is
  // compared, as the rest is the pattern matcher's own wording.
  auto bad = Call("BatchExecuteCommand", "command: 'x' target { hostname_pattern: '[' }");
  EXPECT_TRUE(bad.status.starts_with(
      "INVALID_ARGUMENT: resolve target: controlplane: hostname pattern \"[\": "))
      << bad.status;
}

TEST_F(ControlPlaneEndToEndTest, AgentsQuarantineAndRelease) {
  auto all = Call("ListAgents");
  ASSERT_EQ(all.status, "OK");
  ASSERT_EQ(all.responses.size(), 1u);
  EXPECT_NE(all.responses[0].find("total_count: 4"), std::string::npos) << all.out;

  auto q = Call("QuarantineAgent", "agent_id: 'a1' reason: 'maintenance'");
  ASSERT_EQ(q.status, "OK");
  EXPECT_NE(q.responses[0].find("status: AGENT_STATUS_DISABLED"), std::string::npos) << q.out;
  // Reads the agent back in a separate call, which shows that the new status was kept and not
  // merely echoed in the answer.
  auto got = Call("GetAgent", "agent_id: 'a1'");
  ASSERT_EQ(got.status, "OK");
  EXPECT_NE(got.responses[0].find("status: AGENT_STATUS_DISABLED"), std::string::npos) << got.out;
  EXPECT_NE(got.responses[0].find("hostname: \"h-a1\""), std::string::npos) << got.out;
  auto disabled = Call("ListAgents", "status: AGENT_STATUS_DISABLED");
  EXPECT_NE(disabled.responses[0].find("total_count: 1"), std::string::npos) << disabled.out;
  EXPECT_EQ(field(disabled.responses[0], "id"), "a1");

  // A quarantined agent is refused at dispatch: the stream still ends, OK,
  // with a failed completion.
  auto refused = Call("ExecuteCommand", "agent_id: 'a1' command: 'uptime'");
  ASSERT_EQ(refused.status, "OK") << refused.out;
  // Two responses: the first carries the ID, the second the failed completion. The refusal thus
  // reaches the caller as a result and not as a call error.
  ASSERT_EQ(refused.responses.size(), 2u) << refused.out;
  EXPECT_NE(refused.responses[1].find("status: COMMAND_STATUS_FAILED"), std::string::npos);
  EXPECT_NE(refused.responses[1].find("error: \""), std::string::npos) << refused.out;

  auto rel = Call("UnquarantineAgent", "agent_id: 'a1'");
  ASSERT_EQ(rel.status, "OK");
  EXPECT_NE(rel.responses[0].find("status: AGENT_STATUS_CONNECTED"), std::string::npos) << rel.out;
  auto none = Call("ListAgents", "status: AGENT_STATUS_DISABLED");
  ASSERT_EQ(none.responses.size(), 1u);
  // The text form leaves out fields with their default value, so an empty list with count 0 prints
  // as nothing at all.
  EXPECT_EQ(none.responses[0], "") << none.out;  // no agents, count 0
}

TEST_F(ControlPlaneEndToEndTest, CommandsAndBatchesOverTheBus) {
  // The command counts match the test's plan: a1 and a2 each get one single command and one from
  // the batch, a3 just the one from the batch.
  Sim a1(SimArgs("a1", 2, "--exit-code 0 --stdout hi"));
  Sim a2(SimArgs("a2", 2, "--exit-code 3"));
  Sim a3(SimArgs("a3", 1, "--exit-code 0"));
  // Nothing is sent before all three simulators report ready, as a command published earlier could
  // find no listener.
  ASSERT_TRUE(a1.Ready() && a2.Ready() && a3.Ready());

  // One command: the batch id, then one completion with the agent's code.
  struct Case {
    const char* agent;
    const char* status;
    // Empty for a1, because a zero exit code is left out of the text form; searching for an empty
    // string then succeeds at position 0.
    const char* exit_code;
  };
  for (const Case& c : {Case{"a1", "COMMAND_STATUS_COMPLETED", ""},
                        Case{"a2", "COMMAND_STATUS_FAILED", "exit_code: 3"}}) {
    auto p = Call("ExecuteCommand", std::string("agent_id: '") + c.agent + "' command: 'uptime'");
    ASSERT_EQ(p.status, "OK") << p.out;
    ASSERT_EQ(p.responses.size(), 2u) << p.out;
    // The command_id of the first response is the ID of a batch with one agent, which is why it
    // serves as batch_job_id in the calls below.
    std::string batch = field(p.responses[0], "command_id");
    EXPECT_FALSE(batch.empty()) << p.out;
    EXPECT_NE(p.responses[1].find(std::string("status: ") + c.status), std::string::npos) << p.out;
    EXPECT_NE(p.responses[1].find(c.exit_code), std::string::npos) << p.out;
    EXPECT_NE(p.responses[1].find("completed_at"), std::string::npos) << p.out;
    batches_->Wait();  // the result is stored after the completion is sent
    auto r = Call("GetBatchAgentResult",
                  "batch_job_id: '" + batch + "' agent_id: '" + c.agent + "'");
    ASSERT_EQ(r.status, "OK") << r.out;
    // Tests for the empty string, not for an exit code of zero: its first character is the
    // terminator just in the a1 case, the one simulator that was told to print "hi".
    if (*c.exit_code == 0) {
      EXPECT_NE(r.responses[0].find("stdout: \"hi\""), std::string::npos) << r.out;
    }
  }

  // A batch over three agents: the id, each agent's start and outcome, the
  // terminal message last.
  auto b = Call("BatchExecuteCommand",
                "command: 'uptime' concurrency: 2 target { agent_ids: ['a1', 'a2', 'a3'] }");
  ASSERT_EQ(b.status, "OK") << b.out;
  // One message with the ID, a start and an outcome for each of three agents, and one terminal
  // message: 1 + 3 * 2 + 1 = 8.
  ASSERT_EQ(b.responses.size(), 8u) << b.out;
  std::string batch = field(b.responses.front(), "batch_job_id");
  ASSERT_FALSE(batch.empty()) << b.out;
  // With two agents at work at once, their messages may interleave in any order. Grouping them by
  // agent keeps the one order that must hold, the start before the outcome.
  std::map<std::string, std::vector<std::string>> kinds;
  // Skips the first message, which holds the ID, and the last, the terminal one.
  for (size_t i = 1; i + 1 < b.responses.size(); ++i) {
    const auto& m = b.responses[i];
    ASSERT_TRUE(m.starts_with("lifecycle {")) << m;
    auto k = m.find("kind: ");
    // The 6 is the length of "kind: "; the value runs from there to the end of its line.
    kinds[field(m, "agent_id")].push_back(m.substr(k + 6, m.find('\n', k) - k - 6));
  }
  const std::vector<std::string> ok = {"BATCH_AGENT_LIFECYCLE_KIND_AGENT_START",
                                       "BATCH_AGENT_LIFECYCLE_KIND_AGENT_COMPLETE"};
  const std::vector<std::string> failed = {"BATCH_AGENT_LIFECYCLE_KIND_AGENT_START",
                                           "BATCH_AGENT_LIFECYCLE_KIND_AGENT_FAILED"};
  EXPECT_EQ(kinds["a1"], ok);
  EXPECT_EQ(kinds["a2"], failed);
  EXPECT_EQ(kinds["a3"], ok);
  EXPECT_NE(b.responses.back().find("terminal {"), std::string::npos) << b.out;
  // Two agents succeeded and a2 exited with 3, so the job is neither completed nor failed but
  // partial.
  EXPECT_NE(b.responses.back().find("status: BATCH_JOB_STATUS_PARTIAL"), std::string::npos);

  batches_->Wait();
  auto job = Call("GetBatchJob", "batch_job_id: '" + batch + "'");
  ASSERT_EQ(job.status, "OK");
  for (const char* want : {"status: BATCH_JOB_STATUS_PARTIAL", "total_agents: 3",
                           "successful_agents: 2", "failed_agents: 1", "concurrency: 2"}) {
    EXPECT_NE(job.responses[0].find(want), std::string::npos) << want << "\n" << job.out;
  }
  auto list = Call("ListBatchJobs");
  ASSERT_EQ(list.status, "OK");
  EXPECT_EQ(field(list.responses[0], "id"), batch) << list.out;  // newest first
  // The earlier single command on a2 ended as a failed job of its own, so this list is not empty,
  // yet the partial batch must not appear in it.
  auto partial = Call("ListBatchJobs", "status: BATCH_JOB_STATUS_FAILED");
  EXPECT_EQ(field(partial.responses[0], "id").empty(), false) << partial.out;
  EXPECT_EQ(partial.responses[0].find(batch), std::string::npos);
  auto cancel = Call("CancelBatchJob", "batch_job_id: '" + batch + "'");
  EXPECT_EQ(cancel.status, "FAILED_PRECONDITION: batch \"" + batch + "\" already finalized");
}

TEST_F(ControlPlaneEndToEndTest, RunOptionsReachTheAgentInTheSignedMessage) {
  // With this option the simulator answers with the message it received as its output, which lets
  // the test read what arrived at the agent.
  Sim echo(SimArgs("a1", 1, "--echo"));
  ASSERT_TRUE(echo.Ready());
  auto p = Call("ExecuteCommand",
                "agent_id: 'a1' command: 'id' args: '-u' env { key: 'A' value: '1' } "
                "working_dir: '/srv' user: 'nobody' timeout_seconds: 7");
  ASSERT_EQ(p.status, "OK") << p.out;
  ASSERT_EQ(p.responses.size(), 2u) << p.out;
  // Completed: the agent verified the signature over all four fields.
  EXPECT_NE(p.responses[1].find("status: COMMAND_STATUS_COMPLETED"), std::string::npos) << p.out;
  batches_->Wait();

  // Read from the store directly, because the probe's text form would escape the quotes inside the
  // JSON.
  auto result = road_.store_->GetBatchAgentResult(Context(), field(p.responses[0], "command_id"),
                                                  "a1");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  auto msg = ParseJSON(result->Stdout);
  ASSERT_TRUE(msg.has_value()) << result->Stdout;
  EXPECT_EQ((*msg)["env"], nlohmann::ordered_json({{"A", "1"}})) << result->Stdout;
  EXPECT_EQ((*msg)["working_dir"], "/srv");
  EXPECT_EQ((*msg)["user"], "nobody");
  EXPECT_EQ((*msg)["timeout_seconds"], 7);
  EXPECT_FALSE((*msg)["signature"].get<std::string>().empty());

  auto cmds = road_.store_->ListCommands(Context(), {});
  ASSERT_TRUE(cmds.has_value());
  // The store is new for each test, so an empty filter returns exactly the one command sent above.
  // Its record must hold the same options as the signed message.
  ASSERT_EQ(cmds->size(), 1u);
  EXPECT_EQ(cmds->front().TimeoutSeconds, 7);
  EXPECT_EQ(cmds->front().User, "nobody");
  EXPECT_EQ(cmds->front().WorkingDir, "/srv");
  EXPECT_EQ(cmds->front().Status, "completed");
}

// Silent agents: the call ends at the command's own limit (plus the
// executor's margin), not after the default 300 s, and each record ends
// "timeout" by the dispatcher's sweep.
TEST_F(ControlPlaneEndToEndTest, SilentAgentsEndAtTheCommandsOwnLimit) {
  // a1 is sent two commands in this test, first alone and then in the batch; a2 is sent one.
  Sim a1(SimArgs("a1", 2, "--no-reply"));
  Sim a2(SimArgs("a2", 1, "--no-reply"));
  ASSERT_TRUE(a1.Ready() && a2.Ready());

  auto one = Call("ExecuteCommand", "agent_id: 'a1' command: 'sleep' timeout_seconds: 3");
  ASSERT_EQ(one.status, "OK") << one.out;
  ASSERT_EQ(one.responses.size(), 2u) << one.out;
  EXPECT_NE(one.responses[1].find("status: COMMAND_STATUS_FAILED"), std::string::npos) << one.out;
  EXPECT_EQ(field(one.responses[1], "error"), "response timeout") << one.out;

  auto many = Call("BatchExecuteCommand",
                   "command: 'sleep' timeout_seconds: 3 target { agent_ids: ['a1', 'a2'] }");
  ASSERT_EQ(many.status, "OK") << many.out;
  // One ID, a start and a failure for each of two agents, and the terminal message: 1 + 2 * 2 + 1
  // = 6.
  ASSERT_EQ(many.responses.size(), 6u) << many.out;
  for (size_t i = 1; i + 1 < many.responses.size(); ++i) {
    const auto& m = many.responses[i];
    if (m.find("AGENT_FAILED") != std::string::npos) {
      EXPECT_EQ(field(m, "error"), "response timeout") << m;
    } else {
      EXPECT_NE(m.find("AGENT_START"), std::string::npos) << m;
    }
  }
  EXPECT_NE(many.responses.back().find("status: BATCH_JOB_STATUS_FAILED"), std::string::npos)
      << many.out;

  batches_->Wait();
  // The executor's time-out ends the call, but the stored records are ended separately by the
  // dispatcher's sweep and may lag behind, so this polls. Three records are expected: one single
  // command and two from the batch.
  EXPECT_TRUE(qmhub::testing::Eventually([&] {
    auto cmds = road_.store_->ListCommands(Context(), {});
    if (!cmds || cmds->size() != 3) return false;
    for (const auto& c : *cmds) {
      if (c.Status != "timeout" || c.TimeoutSeconds != 3) return false;
    }
    return true;
  }));
}

TEST_F(ControlPlaneEndToEndTest, CancelEndsARunningBatch) {
  Sim slow(SimArgs("slow", 1, "--no-reply"));
  ASSERT_TRUE(slow.Ready());
  // Written by the caller thread and read here after join(), so it needs no lock.
  Probe stream;
  std::thread caller([&] {
    stream = Call("BatchExecuteCommand", "command: 'sleep' target { agent_ids: 'slow' }");
  });
  std::string batch;
  // The streaming probe returns its output when the call is over, so the ID cannot come from
  // there. The running batch is looked up through a second call, repeated until it shows.
  qmhub::testing::Eventually([&] {
    auto l = Call("ListBatchJobs", "status: BATCH_JOB_STATUS_RUNNING");
    if (!l.responses.empty()) batch = field(l.responses[0], "id");
    return !batch.empty();
  });
  ASSERT_FALSE(batch.empty());
  auto c = Call("CancelBatchJob", "batch_job_id: '" + batch + "'");
  EXPECT_EQ(c.status, "OK") << c.out;
  caller.join();
  ASSERT_EQ(stream.status, "OK") << stream.out;
  // At least the ID and the terminal message. How many lifecycle messages lie between them depends
  // on when the cancel arrives.
  ASSERT_GE(stream.responses.size(), 2u);
  EXPECT_EQ(field(stream.responses.front(), "batch_job_id"), batch);
  EXPECT_NE(stream.responses.back().find("status: BATCH_JOB_STATUS_CANCELLED"), std::string::npos)
      << stream.out;
  auto job = Call("GetBatchJob", "batch_job_id: '" + batch + "'");
  EXPECT_NE(job.responses[0].find("status: BATCH_JOB_STATUS_CANCELLED"), std::string::npos);
  // Cancelling is accepted once; after that the batch counts as finalized, just like one that ran
  // to its end.
  auto again = Call("CancelBatchJob", "batch_job_id: '" + batch + "'");
  EXPECT_EQ(again.status, "FAILED_PRECONDITION: batch \"" + batch + "\" already finalized");
}


// Hostile input on one long-lived channel: every answer stays small, and
// the channel keeps working after each.
TEST_F(ControlPlaneEndToEndTest, OversizedInputAnswersBrieflyAndTheChannelLivesOn) {
  namespace v1 = ::quillmar::hub::v1;
  // This test uses a client of its own because the probe opens a new connection for each call,
  // which would hide a channel broken by an earlier answer.
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->Port()),
                                     grpc::InsecureChannelCredentials());
  auto stub = v1::ControlPlaneService::NewStub(channel);
  const std::string huge(100000, 'x');
  struct Case {
    const char* name;
    std::function<grpc::Status(grpc::ClientContext*)> call;
    grpc::StatusCode code;
    // The start of the expected message. For an ID of 100000 bytes it holds the first
    // kQuoteInputLimit characters followed by dots, and in the first case the full size as well.
    std::string prefix;
  };
  const Case cases[] = {
      {"GetAgent",
       [&](grpc::ClientContext* cc) {
         v1::GetAgentRequest req;
         req.set_agent_id(huge);
         v1::GetAgentResponse resp;
         return stub->GetAgent(cc, req, &resp);
       },
       grpc::StatusCode::NOT_FOUND, "agent \"" + huge.substr(0, kQuoteInputLimit) +
                                        "\"... (100000 bytes) not found"},
      {"GetBatchJob",
       [&](grpc::ClientContext* cc) {
         v1::GetBatchJobRequest req;
         req.set_batch_job_id(huge);
         v1::GetBatchJobResponse resp;
         return stub->GetBatchJob(cc, req, &resp);
       },
       grpc::StatusCode::NOT_FOUND, "batch \"" + huge.substr(0, kQuoteInputLimit) + "\"..."},
      {"hostname pattern",
       [&](grpc::ClientContext* cc) {
         v1::BatchExecuteCommandRequest req;
         req.set_command("x");
         // The open bracket makes the pattern invalid, so the call fails while resolving its
         // target and its error has to quote the oversized pattern.
         req.mutable_target()->set_hostname_pattern("[" + huge);
         auto reader = stub->BatchExecuteCommand(cc, req);
         v1::BatchExecuteCommandResponse m;
         // The stream is read to its end before Finish, which must not be called while messages
         // may still be waiting to be read.
         while (reader->Read(&m)) {
         }
         return reader->Finish();
       },
       grpc::StatusCode::INVALID_ARGUMENT, "resolve target: controlplane: hostname pattern \"["},
  };
  for (const auto& c : cases) {
    // A ClientContext serves a single call, so each case takes a new one. The deadline turns a
    // hanging channel into a failed check.
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    grpc::Status st = c.call(&cc);
    EXPECT_EQ(st.error_code(), c.code) << c.name << ": " << st.error_message().substr(0, 400);
    EXPECT_TRUE(st.error_message().starts_with(c.prefix)) << c.name;
    // gRPC sends the error message in the trailing metadata, whose size is limited, so echoing
    // 100000 bytes back could cost the client the real status.
    EXPECT_LT(st.error_message().size(), 400u) << c.name;

    // A second, ordinary call on the same channel shows that the oversized one did not harm the
    // connection.
    grpc::ClientContext next;
    next.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    v1::ListAgentsResponse agents;
    grpc::Status ok = stub->ListAgents(&next, v1::ListAgentsRequest(), &agents);
    EXPECT_TRUE(ok.ok()) << c.name << ": " << ok.error_message();
    EXPECT_EQ(agents.total_count(), 4) << c.name;
  }
}

// A command for an agent with no record: the failed completion, and a job
// that ends failed with the agent counted.
TEST_F(ControlPlaneEndToEndTest, ACommandForAnUnknownAgentEndsItsJobFailed) {
  auto p = Call("ExecuteCommand", "agent_id: 'nope-agent' command: 'uptime'");
  // The call itself succeeds; the unknown agent shows up as a failed completion, just as a
  // quarantined one does.
  ASSERT_EQ(p.status, "OK") << p.out;
  ASSERT_EQ(p.responses.size(), 2u) << p.out;
  EXPECT_NE(p.responses[1].find("status: COMMAND_STATUS_FAILED"), std::string::npos) << p.out;
  const std::string batch = field(p.responses[0], "command_id");
  batches_->Wait();
  auto job = Call("GetBatchJob", "batch_job_id: '" + batch + "'");
  ASSERT_EQ(job.status, "OK") << job.out;
  // An agent that failed counts as completed too, so both counters stand at 1 for this one-agent
  // job.
  for (const char* want : {"status: BATCH_JOB_STATUS_FAILED", "completed_agents: 1",
                           "failed_agents: 1"}) {
    EXPECT_NE(job.responses[0].find(want), std::string::npos) << want << "\n" << job.out;
  }
}

// Counts the entries of /proc/self/task, where Linux keeps one directory per thread, skipping "."
// and "..". The result is 0 if the directory cannot be opened. It covers the server's threads too,
// because the server runs in this process.
size_t threadsOfThisProcess() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Commands waiting for a silent agent are callbacks: hundreds of them in
// flight add no thread, and each ends with the reply time-out.
TEST_F(ControlPlaneEndToEndTest, CommandsWaitingForASilentAgentHoldNoThread) {
  // A separate executor with a limit of two seconds shares the fixture's dispatcher and router, so
  // the silent commands end quickly.
  auto ex = NewNATSBatchExecutor(dispatcher_, router_, 2 * kSecond);
  ASSERT_TRUE(ex.has_value());
  constexpr int kCommands = 300;
  // Warm-up: the first dispatch starts the parts' own threads.
  std::promise<Result<state::BatchAgentResultRecord>> first;
  (*ex)->ExecuteAsync(Context::Background(), "warm", "slow", "true", {}, {},
                      [&](Result<state::BatchAgentResultRecord> r) { first.set_value(r); });
  // Waits until the warm-up command has timed out. A time-out arrives as a result with Success
  // false, not as an error, hence has_value().
  ASSERT_TRUE(first.get_future().get().has_value());
  // Taken after the warm-up, so threads that start once and stay are not mistaken for growth.
  const size_t before = threadsOfThisProcess();

  // The callbacks run on threads other than this one, so the results they collect need the lock.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Result<state::BatchAgentResultRecord>> results;
  for (int i = 0; i < kCommands; ++i) {
    (*ex)->ExecuteAsync(Context::Background(), "b", "slow", "true", {}, {},
                        [&](Result<state::BatchAgentResultRecord> r) {
                          std::lock_guard lk(mu);
                          results.push_back(std::move(r));
                          cv.notify_all();
                        });
  }
  // Counted right after the last start, while the commands are still waiting for an answer that
  // will not come.
  const size_t waiting = threadsOfThisProcess();
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return results.size() == kCommands; });
  }
  // Two threads of slack for unrelated ones; a thread per waiting command would add about 300.
  EXPECT_LE(waiting, before + 2) << "threads grew while commands waited";
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_FALSE(r->Success);
    EXPECT_EQ(r->Error, "response timeout");
  }
  // Each command that timed out must also have removed its entry from the router, or the entries
  // of silent agents would pile up.
  EXPECT_EQ(router_->Waiters(), 0u);
}

// Command calls that wait for a silent agent, one command or a batch, hold
// no request thread: many of them (on one connection, which carries at most
// a hundred streams) add none of their own, and other calls still answer
// meanwhile.
TEST_F(ControlPlaneEndToEndTest, CommandCallsWaitingForTheirAgentsHoldNoRequestThread) {
  namespace v1 = ::quillmar::hub::v1;
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->Port()),
                                     grpc::InsecureChannelCredentials());
  auto stub = v1::ControlPlaneService::NewStub(channel);
  v1::ExecuteCommandRequest one;
  one.set_agent_id("slow");
  one.set_command("sleep");
  v1::BatchExecuteCommandRequest batch;
  batch.set_command("sleep");
  batch.mutable_target()->add_agent_ids("slow");
  // One open call, with either `command` or `batch` set. The context sits behind a pointer because
  // it cannot be moved and must keep its address while its reader lives, even when the vector
  // moves its elements.
  struct Open {
    std::unique_ptr<grpc::ClientContext> ctx = std::make_unique<grpc::ClientContext>();
    std::unique_ptr<grpc::ClientReader<v1::ExecuteCommandResponse>> command;
    std::unique_ptr<grpc::ClientReader<v1::BatchExecuteCommandResponse>> batch;
    std::string id;
  };
  // Each call's first message (its id) says it runs.
  const auto start = [&](Open& o, bool as_batch) {
    if (as_batch) {
      o.batch = stub->BatchExecuteCommand(o.ctx.get(), batch);
      v1::BatchExecuteCommandResponse m;
      // Read blocks until the server has sent the ID, so an Open with an ID is known to be
      // running. A refused call leaves the ID empty, which the assertions after each start catch.
      if (o.batch->Read(&m)) o.id = m.batch_job_id();
    } else {
      o.command = stub->ExecuteCommand(o.ctx.get(), one);
      v1::ExecuteCommandResponse m;
      if (o.command->Read(&m)) o.id = m.command_id();
    }
  };
  Open warm;
  start(warm, false);  // starts the parts' own threads
  ASSERT_FALSE(warm.id.empty());
  const size_t before = threadsOfThisProcess();

  // With the warm-up call, 91 streams stay open on the connection. That leaves room below one
  // hundred for the ListAgents and CancelBatchJob calls made meanwhile.
  constexpr int kCalls = 90;
  std::vector<Open> open(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    // Every fourth call is a batch: i = 0, 4, ... 88 makes 23 batches and 67 single commands.
    start(open[i], i % 4 == 0);
    ASSERT_FALSE(open[i].id.empty()) << "call " << i;
  }
  // The slack of 8 allows for a few threads of gRPC's own, far below the 90 that one thread per
  // call would add.
  EXPECT_LE(threadsOfThisProcess(), before + 8) << "threads grew while calls waited";
  grpc::ClientContext list;
  v1::ListAgentsResponse agents;
  EXPECT_TRUE(stub->ListAgents(&list, v1::ListAgentsRequest(), &agents).ok());

  // The warm-up call is still open as well, so it joins the others for the clean-up.
  open.push_back(std::move(warm));
  for (auto& o : open) {
    // This ends the call and not the batch behind it, so each batch is also cancelled by its ID.
    // Otherwise the Wait in TearDown would sit through the executor's time-out.
    o.ctx->TryCancel();
    grpc::ClientContext cancel;
    v1::CancelBatchJobRequest creq;
    creq.set_batch_job_id(o.id);
    v1::CancelBatchJobResponse cresp;
    grpc::Status cst = stub->CancelBatchJob(&cancel, creq, &cresp);
    EXPECT_TRUE(cst.ok()) << o.id << ": " << cst.error_message();
  }
  // Each reader is finished before its context is destroyed. The status is ignored, as these calls
  // were cancelled on purpose.
  for (auto& o : open) (void)(o.batch ? o.batch->Finish() : o.command->Finish());
}

// On a store whose commits are durable as they return (PostgreSQL) a
// command's id goes out at once, also while its agent says nothing.
class ControlPlaneEndToEndPgTest : public ControlPlaneEndToEndTest {
 protected:
  // Must be set for the whole suite and not in SetUp, because road_ reads it while the fixture is
  // being constructed. It is set back afterwards, as suites in the same process share this static.
  static void SetUpTestSuite() { use_postgres_ = true; }
  static void TearDownTestSuite() { use_postgres_ = false; }
};

TEST_F(ControlPlaneEndToEndPgTest, ACommandsIDGoesOutBeforeItsAgentAnswers) {
  namespace v1 = ::quillmar::hub::v1;
  auto stub = v1::ControlPlaneService::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(server_->Port()), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  // Well before the agent's limit (the executor's 60 s).
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  v1::ExecuteCommandRequest req;
  // No simulator runs for this agent, so no answer can come during the test.
  req.set_agent_id("slow");
  req.set_command("sleep");
  auto reader = stub->ExecuteCommand(&ctx, req);
  v1::ExecuteCommandResponse first;
  // If the server held the ID back until the agent answered, the 20 s deadline would pass first,
  // Read would return false and Finish would give the reason.
  ASSERT_TRUE(reader->Read(&first)) << reader->Finish().error_message();
  EXPECT_FALSE(first.command_id().empty());
  // The first message carries the ID alone, which shows that it was sent before there was any
  // outcome.
  EXPECT_FALSE(first.has_completion());
  ctx.TryCancel();
  (void)reader->Finish();
  // Cancelling the call does not end its batch, so the batch is cancelled as well; this also
  // spares TearDown the wait for the executor's limit.
  grpc::ClientContext cancel;
  v1::CancelBatchJobRequest creq;
  creq.set_batch_job_id(first.command_id());
  v1::CancelBatchJobResponse cresp;
  EXPECT_TRUE(stub->CancelBatchJob(&cancel, creq, &cresp).ok());
}

// Past the command-call limit a call is refused at once, and the other
// calls still answer.
TEST_F(ControlPlaneEndToEndTest, CommandCallsPastTheLimitAreRefusedBusy) {
  svc_->SetMaxCommandCalls(1);
  namespace v1 = ::quillmar::hub::v1;
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->Port()),
                                     grpc::InsecureChannelCredentials());
  auto stub = v1::ControlPlaneService::NewStub(channel);
  // The first call holds the one place until its agent (silent) times out
  // or the call is cancelled.
  grpc::ClientContext held;
  v1::ExecuteCommandRequest req;
  req.set_agent_id("slow");
  req.set_command("sleep");
  auto reader = stub->ExecuteCommand(&held, req);
  v1::ExecuteCommandResponse first;
  ASSERT_TRUE(reader->Read(&first));  // the batch id: the call is running

  grpc::ClientContext cc;
  // A refused streaming call still returns a reader. The refusal shows when Read yields nothing
  // and Finish gives the status.
  auto refused = stub->ExecuteCommand(&cc, req);
  v1::ExecuteCommandResponse m;
  EXPECT_FALSE(refused->Read(&m));
  grpc::Status st = refused->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(st.error_message(), "server busy: 1 command calls in progress");

  grpc::ClientContext list;
  v1::ListAgentsResponse agents;
  // ListAgents is not a command call, so it is admitted while the single place is taken.
  EXPECT_TRUE(stub->ListAgents(&list, v1::ListAgentsRequest(), &agents).ok());
  // The caller that leaves gives its place back as soon as the server
  // hears of it, though its batch still waits for the agent: a next call
  // runs.
  held.TryCancel();
  // The client reports CANCELLED by itself, possibly before the server has noticed, so the place
  // may still be taken when the loop below starts.
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  v1::ExecuteCommandResponse next_first;
  // Tries again until a call is admitted, with 500 attempts and pauses of 10 ms between them: some
  // five seconds plus the time of the calls themselves.
  for (int attempt = 0; next_first.command_id().empty(); ++attempt) {
    ASSERT_LT(attempt, 500) << "the left call's place was not given back";
    grpc::ClientContext next;
    auto admitted = stub->ExecuteCommand(&next, req);
    if (!admitted->Read(&next_first)) {
      // Being busy is the one reason to try again; any other status fails the test at once.
      ASSERT_EQ(admitted->Finish().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    next.TryCancel();
    (void)admitted->Finish();
  }
  // The batches outlive their calls: cancel them too, so nothing is left
  // waiting.
  for (const auto& id : {first.command_id(), next_first.command_id()}) {
    // Both admitted calls, the first one and the one from the loop, left a batch waiting for the
    // silent agent. Each cancel needs its own context, as a context cannot be used for a second
    // call.
    grpc::ClientContext cancel;
    v1::CancelBatchJobRequest creq;
    creq.set_batch_job_id(id);
    v1::CancelBatchJobResponse cresp;
    EXPECT_TRUE(stub->CancelBatchJob(&cancel, creq, &cresp).ok());
  }
}

}  // namespace
}  // namespace qmhub::controlplane

#endif
