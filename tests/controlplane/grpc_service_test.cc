// The ControlPlaneService over a real listener, a SQLite store and an
// in-memory executor.
#include "controlplane/grpc_service.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controlplane/identity_cert_verifier.h"
#include "grpcserver/server.h"
#include "identity/ca_storage.h"
#include "identity/provider.h"
#include "kit/proc_testing.h"
#include "quillmar/hub/v1/controlplane.grpc.pb.h"

namespace qmhub::controlplane {
namespace {

namespace v1 = ::quillmar::hub::v1;

// Each RPC gets a context of its own, because a grpc::ClientContext must not be reused for a
// second call. The 60-second deadline turns a call that hangs into a DEADLINE_EXCEEDED status, so
// the test fails instead of blocking.
std::unique_ptr<grpc::ClientContext> CallContext() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  return ctx;
}

// Answers each agent with the exit code named by the command: "exit-3"
// fails with 3, anything else succeeds with 0.
// The options each agent was given are kept.
class ScriptedExecutor : public BatchExecutor {
 public:
  // The agent decides before the command does: "a2" gets an error and no record, even for
  // "uptime". For another agent, "exit-3" gives ExitCode 3 with Success false, and "uptime" gives
  // 0 with Success true. The match is on the whole string, so "exit-4" would also give 0.
  Result<state::BatchAgentResultRecord> Execute(const Context&, std::string_view,
                                                std::string_view agent_id, std::string_view command,
                                                const std::vector<std::string>&,
                                                const CommandOptions& opts) override {
    {
      // This runs on the server side while the test thread may call Seen(), so the map is touched
      // under the lock, and the inner scope releases it before the result is built.
      std::lock_guard lk(mu_);
      // Stored before the "a2" failure below, so a refused agent's options can be checked too. The
      // key is copied into a string because the view belongs to the caller, and a later run for
      // the same agent replaces the earlier options.
      seen_[std::string(agent_id)] = opts;
    }
    if (agent_id == "a2") return Unexpected(Error("controlplane: agent not registered"));
    state::BatchAgentResultRecord r;
    r.ExitCode = command == "exit-3" ? 3 : 0;
    r.Success = r.ExitCode == 0;
    r.StartedAt = r.CompletedAt = Time::Now();
    return r;
  }
  // Returns a copy made under the lock, so the caller can look through it while further commands
  // run.
  std::map<std::string, CommandOptions> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  // Guards seen_, which is written by Execute and read by Seen.
  std::mutex mu_;
  std::map<std::string, CommandOptions> seen_;
};

// The batch store, except that no batch can be started: none is marked
// running, and none is stored running.
class NoStartStore : public state::BatchJobStore {
 public:
  // Shares the store it wraps instead of opening another, so whatever passes through here is
  // visible to a test that reads the wrapped store directly.
  explicit NoStartStore(std::shared_ptr<state::Store> s) : s_(std::move(s)) {}
  Status CreateBatchAgentResult(const Context& c, const state::BatchAgentResultRecord* r) override {
    return s_->CreateBatchAgentResult(c, r);
  }
  Status CreateBatchJob(const Context& c, const state::BatchJobRecord* j) override {
    // Only a job that arrives already "running" is refused. A pending job, or a null pointer, is
    // handed on for the wrapped store to judge.
    if (j != nullptr && j->Status == "running") {
      return Unexpected(Error("test: store refuses to start batches"));
    }
    return s_->CreateBatchJob(c, j);
  }
  Status FinalizeBatchJob(const Context& c, std::string_view id, std::string_view st,
                          Time at) override {
    return s_->FinalizeBatchJob(c, id, st, at);
  }
  Result<state::BatchAgentResultRecord> GetBatchAgentResult(const Context& c, std::string_view b,
                                                            std::string_view a) override {
    return s_->GetBatchAgentResult(c, b, a);
  }
  Result<state::BatchJobRecord> GetBatchJob(const Context& c, std::string_view id) override {
    return s_->GetBatchJob(c, id);
  }
  Result<std::vector<state::BatchAgentResultRecord>> ListBatchAgentResults(
      const Context& c, std::string_view b) override {
    return s_->ListBatchAgentResults(c, b);
  }
  Result<std::vector<state::BatchJobRecord>> ListBatchJobs(const Context& c,
                                                           const state::BatchJobFilter& f) override {
    return s_->ListBatchJobs(c, f);
  }
  // The second way to start a batch, moving a stored one to running, is refused with the same text
  // as CreateBatchJob, so a test sees one message whichever way is taken.
  Status MarkBatchJobRunning(const Context&, std::string_view, Time) override {
    return Unexpected(Error("test: store refuses to start batches"));
  }
  Status UpdateBatchJobCounts(const Context& c, std::string_view id, int64_t a, int64_t b,
                              int64_t f) override {
    return s_->UpdateBatchJobCounts(c, id, a, b, f);
  }
  Status CreateBatchAgentResultCounted(const Context& c,
                                       const state::BatchAgentResultRecord* r) override {
    return s_->CreateBatchAgentResultCounted(c, r);
  }
  Status AddBatchJobCounts(const Context& c, std::string_view id, int64_t a, int64_t b,
                           int64_t f) override {
    return s_->AddBatchJobCounts(c, id, a, b, f);
  }
  Status SettleBatchAgentResult(const Context& c, const state::BatchAgentResultRecord* r,
                                std::string_view stand_in) override {
    return s_->SettleBatchAgentResult(c, r, stand_in);
  }

 private:
  std::shared_ptr<state::Store> s_;
};

// Shared setup for the service tests. SetUp opens the store and adds two agents, then each test
// calls Serve itself, because it may want a different batch store. No executor or certificate
// verifier is wired at that point, which lets a test check the refusals first and attach them
// through svc_ afterwards.
class ControlPlaneServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state::Config cfg;
    cfg.Backend = state::kBackendSQLite;
    // The database file lives in the test's own temporary directory, so tests share no rows and
    // counts such as BatchCount() start from zero.
    cfg.SQLite.Path = dir_ / "state.db";
    auto s = state::NewStore(&cfg);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    // The tests lean on these two rows: the hostnames become "a1.example" and "a2.example", which
    // the pattern cases match against, both are "connected", and neither is given a certificate
    // chain.
    for (const char* id : {"a1", "a2"}) {
      state::AgentRecord r;
      r.ID = id;
      r.Hostname = std::string(id) + ".example";
      r.Status = "connected";
      r.RegisteredAt = Time::Now();
      ASSERT_TRUE(store_->CreateAgent(Context::Background(), &r));
    }
  }
  // The server stops first so that no new call can start a batch, and only then are the batches
  // still in progress waited for. Both pointers are checked because gtest runs TearDown even when
  // SetUp or Serve ended early and left them null.
  void TearDown() override {
    if (server_) server_->Stop(std::chrono::seconds(5));
    if (dispatcher_) dispatcher_->Wait();
  }

  // Builds the chain from dispatcher to service to listener to client stub. A batch store passed
  // in replaces store_ for the dispatcher's writes only; the service itself still gets store_, and
  // so do the tests' direct reads.
  void Serve(std::shared_ptr<state::BatchJobStore> batches = nullptr) {
    auto bd = NewBatchDispatcher({.Store = batches ? batches : store_,
                                  .Logger = logging::Logger::Discard()});
    ASSERT_TRUE(bd);
    dispatcher_ = std::move(*bd);
    auto svc = NewGRPCServer(dispatcher_, store_, nullptr, logging::Logger::Discard());
    ASSERT_TRUE(svc) << svc.error().message();
    svc_ = *svc;
    grpcserver::ServerOptions so;
    // Port 0 lets the system choose a free port, so parallel test runs do not collide. The real
    // number is known only once the listener is bound, which is why the channel below is created
    // after Start and asks Port().
    so.listen_addr = "127.0.0.1:0";
    auto server = grpcserver::Server::New(std::move(so));
    ASSERT_TRUE(server.has_value());
    server_ = std::move(*server);
    grpcserver::APIServices services;
    services.control_plane = svc_->Table();
    // The service table has to be registered before Start, since gRPC takes its services when the
    // server is built, not while it is running.
    ASSERT_TRUE(grpcserver::RegisterAPIServices(*server_, std::move(services)).has_value());
    ASSERT_TRUE(server_->Start().has_value());
    stub_ = v1::ControlPlaneService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(server_->Port()), grpc::InsecureChannelCredentials()));
  }

  // What a server-streaming call produced: the messages in order of arrival and the status that
  // closed the stream. Keeping both lets a test tell "refused with no message" from "failed after
  // some messages".
  struct Streamed {
    grpc::Status status;
    std::vector<v1::ExecuteCommandResponse> msgs;
  };
  // Reads until the stream ends and only then calls Finish, because the final status comes after
  // the last message. A refused call therefore returns an empty msgs together with the error in
  // status.
  Streamed Execute(const std::string& agent, const std::string& command) {
    v1::ExecuteCommandRequest req;
    req.set_agent_id(agent);
    req.set_command(command);
    auto ctx = CallContext();
    auto reader = stub_->ExecuteCommand(ctx.get(), req);
    Streamed out;
    v1::ExecuteCommandResponse m;
    while (reader->Read(&m)) out.msgs.push_back(m);
    out.status = reader->Finish();
    return out;
  }

  struct BatchStreamed {
    grpc::Status status;
    std::vector<v1::BatchExecuteCommandResponse> msgs;
  };
  // Drains the stream in the same way as Execute, but takes a whole request, since the batch tests
  // vary the target, dry run, concurrency and time limit.
  BatchStreamed Batch(const v1::BatchExecuteCommandRequest& req) {
    auto ctx = CallContext();
    auto reader = stub_->BatchExecuteCommand(ctx.get(), req);
    BatchStreamed out;
    v1::BatchExecuteCommandResponse m;
    while (reader->Read(&m)) out.msgs.push_back(m);
    out.status = reader->Finish();
    return out;
  }
  // Counts rows in store_ directly, past the service and past any wrapper given to Serve, so it
  // shows what was really written. A listing that fails also counts as 0.
  size_t BatchCount() {
    auto l = store_->ListBatchJobs(Context::Background(), {});
    return l ? l->size() : 0;
  }

  // Declared first so that it is destroyed last: members go in reverse order, and the store,
  // dispatcher and server that may use the database file are released before its directory.
  qmhub::testing::TempDir dir_;
  std::shared_ptr<state::Store> store_;
  std::shared_ptr<BatchDispatcher> dispatcher_;
  std::shared_ptr<GRPCServer> svc_;
  std::unique_ptr<grpcserver::Server> server_;
  std::unique_ptr<v1::ControlPlaneService::Stub> stub_;
};

// Follows single commands from refusal to stored result. A command is run as a batch with one
// agent, so the id on the stream can be used with the batch lookups afterwards.
TEST_F(ControlPlaneServiceTest, ExecuteCommandChecksThenStreamsIdAndCompletion) {
  Serve();
  // No executor is wired yet, still the empty agent is reported as an invalid argument. The
  // request is checked first, and only a well-formed one gets as far as the UNAVAILABLE answer
  // below.
  auto bad = Execute("", "uptime");
  EXPECT_EQ(bad.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(bad.status.error_message(), "agent_id is required");
  auto no_cmd = Execute("a1", "");
  EXPECT_EQ(no_cmd.status.error_message(), "command is required");
  auto unwired = Execute("a1", "uptime");
  EXPECT_EQ(unwired.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(unwired.status.error_message(), "control plane: BatchExecutor not wired (task 9d / 12)");

  svc_->SetExecutor(std::make_shared<ScriptedExecutor>());
  struct Case {
    const char* agent;
    const char* command;
    v1::CommandStatus status;
    int exit_code;
    const char* error;
  };
  // The two failures differ. "exit-3" ran and ended with code 3, so the error text is empty; "a2"
  // never produced a record, so the code stays 0 and the executor's error is passed on. An exit
  // code of 0 alone therefore does not mean success.
  const Case cases[] = {
      {"a1", "uptime", v1::COMMAND_STATUS_COMPLETED, 0, ""},
      {"a1", "exit-3", v1::COMMAND_STATUS_FAILED, 3, ""},
      {"a2", "uptime", v1::COMMAND_STATUS_FAILED, 0, "controlplane: agent not registered"},
  };
  for (const auto& c : cases) {
    auto got = Execute(c.agent, c.command);
    ASSERT_TRUE(got.status.ok()) << c.command << ": " << got.status.error_message();
    // Just the id and the completion. The order matters to a client, which needs the id before the
    // command ends in order to look it up or cancel it.
    ASSERT_EQ(got.msgs.size(), 2u) << c.command;
    ASSERT_TRUE(got.msgs[0].has_command_id());
    ASSERT_TRUE(got.msgs[1].has_completion());
    const auto& done = got.msgs[1].completion();
    EXPECT_EQ(done.status(), c.status) << c.command;
    EXPECT_EQ(done.exit_code(), c.exit_code) << c.command;
    EXPECT_EQ(done.error(), c.error) << c.command;
    EXPECT_TRUE(done.has_completed_at());
    // The command id names the batch of one.
    dispatcher_->Wait();
    // The wait above comes first because the stored status is read next, and it must be the final
    // one and not that of a batch still being closed.
    v1::GetBatchJobRequest greq;
    greq.set_batch_job_id(got.msgs[0].command_id());
    v1::GetBatchJobResponse gresp;
    auto ctx = CallContext();
    ASSERT_TRUE(stub_->GetBatchJob(ctx.get(), greq, &gresp).ok());
    EXPECT_EQ(gresp.batch().total_agents(), 1);
    EXPECT_EQ(gresp.batch().concurrency(), 1);
    // With one agent the batch ends as its command did: COMPLETED for the first case and FAILED
    // for the other two. PARTIAL needs a mix of outcomes and cannot arise here.
    EXPECT_EQ(gresp.batch().status(), c.status == v1::COMMAND_STATUS_COMPLETED
                                          ? v1::BATCH_JOB_STATUS_COMPLETED
                                          : v1::BATCH_JOB_STATUS_FAILED);
    // A finished batch cannot be cancelled.
    v1::CancelBatchJobRequest creq;
    creq.set_batch_job_id(greq.batch_job_id());
    v1::CancelBatchJobResponse cresp;
    auto cctx = CallContext();
    auto cst = stub_->CancelBatchJob(cctx.get(), creq, &cresp);
    EXPECT_EQ(cst.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(cst.error_message(), "batch \"" + greq.batch_job_id() + "\" already finalized");

    v1::GetBatchAgentResultRequest rreq;
    rreq.set_batch_job_id(greq.batch_job_id());
    rreq.set_agent_id(c.agent);
    v1::GetBatchAgentResultResponse rresp;
    auto rctx = CallContext();
    ASSERT_TRUE(stub_->GetBatchAgentResult(rctx.get(), rreq, &rresp).ok());
    EXPECT_EQ(rresp.result().exit_code(), c.exit_code);
    EXPECT_EQ(rresp.result().error(), c.error);
    // Only the agent changes, so the batch in the request still exists. The NOT_FOUND answer is
    // about the pair, and its message names both halves.
    rreq.set_agent_id("other");
    auto rctx2 = CallContext();
    auto rst = stub_->GetBatchAgentResult(rctx2.get(), rreq, &rresp);
    EXPECT_EQ(rst.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(rst.error_message(),
              "result for (\"" + greq.batch_job_id() + "\", \"other\") not found");
  }
  v1::ListBatchJobsRequest lreq;
  v1::ListBatchJobsResponse lresp;
  auto lctx = CallContext();
  ASSERT_TRUE(stub_->ListBatchJobs(lctx.get(), lreq, &lresp).ok());
  // One batch for each of the three cases. The three calls refused at the top, for no agent, no
  // command and no executor, left nothing behind.
  EXPECT_EQ(lresp.batches_size(), 3);
  lreq.set_status(v1::BATCH_JOB_STATUS_FAILED);
  // Two of the three batches failed, "exit-3" and the one for "a2". Skipping one of those leaves a
  // single entry, and it replaces the three that lresp held from the call before.
  lreq.set_offset(1);
  auto lctx2 = CallContext();
  ASSERT_TRUE(stub_->ListBatchJobs(lctx2.get(), lreq, &lresp).ok());
  EXPECT_EQ(lresp.batches_size(), 1);
  v1::GetBatchAgentResultRequest empty;
  v1::GetBatchAgentResultResponse eresp;
  auto ectx = CallContext();
  auto est = stub_->GetBatchAgentResult(ectx.get(), empty, &eresp);
  EXPECT_EQ(est.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(est.error_message(), "batch_job_id and agent_id are required");
}

// Checks that the options reach the executor unchanged through both the single and the batch RPC,
// and that both refuse a negative limit.
TEST_F(ControlPlaneServiceTest, CommandRPCsPassTheRunOptionsAndRefuseANegativeTimeLimit) {
  Serve();
  auto exec = std::make_shared<ScriptedExecutor>();
  svc_->SetExecutor(exec);
  // A generic lambda, because the two request types are unrelated classes that happen to have the
  // same setters. Filling both from one place keeps the expected values in expectSeen valid for
  // either.
  auto fill = [](auto& req, int32_t timeout) {
    req.set_command("uptime");
    (*req.mutable_env())["A"] = "1";
    (*req.mutable_env())["B"] = "two words";
    req.set_working_dir("/srv");
    req.set_user("nobody");
    req.set_timeout_seconds(timeout);
  };
  auto expectSeen = [&](const std::string& agent, int64_t timeout) {
    auto seen = exec->Seen();
    // Must come before seen[agent], which would insert default options for an agent that was never
    // run and hide the real reason for the failure.
    ASSERT_TRUE(seen.contains(agent)) << agent;
    const CommandOptions& o = seen[agent];
    // The value with a space checks that the environment travels as separate pairs and is not
    // split or joined on the way.
    EXPECT_EQ(o.Env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "two words"}}));
    EXPECT_EQ(o.WorkingDir, "/srv");
    EXPECT_EQ(o.User, "nobody");
    EXPECT_EQ(o.TimeoutSeconds, timeout);
  };

  v1::ExecuteCommandRequest one;
  one.set_agent_id("a1");
  fill(one, 7);
  {
    auto ctx = CallContext();
    auto reader = stub_->ExecuteCommand(ctx.get(), one);
    v1::ExecuteCommandResponse m;
    // The body is empty on purpose: the messages do not matter here, but they have to be read to
    // the end before Finish can give the status.
    while (reader->Read(&m)) {
    }
    ASSERT_TRUE(reader->Finish().ok());
  }
  expectSeen("a1", 7);

  v1::BatchExecuteCommandRequest many;
  // Zero is the lowest accepted limit and reaches the executor as 0. Because "a1" was last seen
  // with 7, finding 0 below also shows that the batch really ran it again and that this is not the
  // old entry.
  fill(many, 0);
  many.mutable_target()->add_agent_ids("a1");
  many.mutable_target()->add_agent_ids("a2");
  ASSERT_TRUE(Batch(many).status.ok());
  expectSeen("a1", 0);
  expectSeen("a2", 0);
  dispatcher_->Wait();

  // A negative limit is refused before anything is stored, also for a dry
  // run (whose preview would promise a run that cannot happen).
  const size_t stored = BatchCount();
  one.set_timeout_seconds(-1);
  {
    auto ctx = CallContext();
    auto reader = stub_->ExecuteCommand(ctx.get(), one);
    v1::ExecuteCommandResponse m;
    // The very first read fails, so no command id was sent for the refused request.
    EXPECT_FALSE(reader->Read(&m));
    auto st = reader->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), "timeout_seconds must not be negative");
  }
  // Everything but the limit is as in the batch accepted above, so the refusal can only come from
  // the -1. With dry run set there is no preview message either, as the empty msgs shows.
  for (bool dry : {false, true}) {
    many.set_timeout_seconds(-1);
    many.set_dry_run(dry);
    auto got = Batch(many);
    EXPECT_EQ(got.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << dry;
    EXPECT_EQ(got.status.error_message(), "timeout_seconds must not be negative");
    EXPECT_TRUE(got.msgs.empty());
  }
  // The count is unchanged after three refusals, one single command and two batches.
  EXPECT_EQ(BatchCount(), stored);
}

// A batch is stored running when it starts: a store that refuses that ends
// the call with the server's error before any command id is answered, and
// nothing is stored or sent.
TEST_F(ControlPlaneServiceTest, ExecuteCommandEndsWhenTheBatchNeverStarts) {
  // The dispatcher writes through the refusing wrapper while BatchCount() reads store_ itself, so
  // a row that slipped through would be counted.
  Serve(std::make_shared<NoStartStore>(store_));
  auto executor = std::make_shared<ScriptedExecutor>();
  svc_->SetExecutor(executor);
  auto got = Execute("a1", "uptime");
  ASSERT_FALSE(got.status.ok()) << got.msgs.size() << " " << BatchCount();
  EXPECT_EQ(got.status.error_code(), grpc::StatusCode::INTERNAL);
  // Searched for and not compared whole, so the server is free to put its own context around the
  // store's text.
  EXPECT_NE(got.status.error_message().find("test: store refuses to start batches"),
            std::string::npos)
      << got.status.error_message();
  EXPECT_TRUE(got.msgs.empty());
  // Zero also rules out a leftover pending row. The wrapper lets pending jobs through, so a batch
  // stored first and marked running later would show up here.
  EXPECT_EQ(BatchCount(), 0u);
  EXPECT_TRUE(executor->Seen().empty());
}

// Covers the read-only lookups, and cancel and quarantine where they must be refused. The error
// texts are compared exactly, since callers see them as they are.
TEST_F(ControlPlaneServiceTest, AgentAndBatchLookups) {
  Serve();
  {
    v1::ListAgentsRequest req;
    v1::ListAgentsResponse resp;
    auto ctx = CallContext();
    ASSERT_TRUE(stub_->ListAgents(ctx.get(), req, &resp).ok());
    EXPECT_EQ(resp.total_count(), 2);
    ASSERT_EQ(resp.agents_size(), 2);
    EXPECT_EQ(resp.agents(0).status(), v1::AGENT_STATUS_CONNECTED);
    // Both agents are connected, so this filter matches none. The response object is reused, and
    // an empty list shows that the new answer replaced the old two agents.
    req.set_status(v1::AGENT_STATUS_DISABLED);
    auto ctx2 = CallContext();
    ASSERT_TRUE(stub_->ListAgents(ctx2.get(), req, &resp).ok());
    EXPECT_EQ(resp.agents_size(), 0);
  }
  struct Case {
    std::string id;
    grpc::StatusCode code;
    std::string msg;
  };
  const Case agents[] = {
      {"a1", grpc::StatusCode::OK, ""},
      {"", grpc::StatusCode::INVALID_ARGUMENT, "agent_id is required"},
      {"nope", grpc::StatusCode::NOT_FOUND, "agent \"nope\" not found"},
  };
  for (const auto& c : agents) {
    v1::GetAgentRequest req;
    req.set_agent_id(c.id);
    v1::GetAgentResponse resp;
    auto ctx = CallContext();
    auto st = stub_->GetAgent(ctx.get(), req, &resp);
    EXPECT_EQ(st.error_code(), c.code) << c.id;
    EXPECT_EQ(st.error_message(), c.msg) << c.id;
    // "a1" is the only case that succeeds, which is why the hostname can be a fixed value here.
    if (st.ok()) {
      EXPECT_EQ(resp.agent().hostname(), "a1.example");
    }
  }
  const Case batches[] = {
      {"", grpc::StatusCode::INVALID_ARGUMENT, "batch_job_id is required"},
      {"nope", grpc::StatusCode::NOT_FOUND, "batch \"nope\" not found"},
  };
  for (const auto& c : batches) {
    v1::GetBatchJobRequest req;
    req.set_batch_job_id(c.id);
    v1::GetBatchJobResponse resp;
    auto ctx = CallContext();
    auto st = stub_->GetBatchJob(ctx.get(), req, &resp);
    EXPECT_EQ(st.error_code(), c.code) << c.id;
    EXPECT_EQ(st.error_message(), c.msg) << c.id;
    // Cancel goes through the same cases as the lookup: an empty id is refused as an argument and
    // an unknown one is not found, with the same words from both calls.
    v1::CancelBatchJobRequest creq;
    creq.set_batch_job_id(c.id);
    v1::CancelBatchJobResponse cresp;
    auto cctx = CallContext();
    auto cst = stub_->CancelBatchJob(cctx.get(), creq, &cresp);
    EXPECT_EQ(cst.error_code(), c.code) << c.id;
    EXPECT_EQ(cst.error_message(), c.msg) << c.id;
  }
  // No registry attached: quarantine is not offered.
  v1::QuarantineAgentRequest q;
  // The agent exists, so the refusal below is about the feature being off and not about the id.
  q.set_agent_id("a1");
  v1::QuarantineAgentResponse qr;
  auto ctx = CallContext();
  auto st = stub_->QuarantineAgent(ctx.get(), q, &qr);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "agent quarantine is not enabled on this server");
}

// Covers the ways a batch call ends without running anything: no executor, bad input, no matching
// agents and dry run.
TEST_F(ControlPlaneServiceTest, BatchExecuteCommandShortPaths) {
  Serve();
  v1::BatchExecuteCommandRequest unwired;
  // No target is set. With an executor the same request would succeed as an empty batch, as the
  // "empty target" case below does, so UNAVAILABLE here shows that the executor is checked before
  // the target is resolved.
  unwired.set_command("uptime");
  auto u = Batch(unwired);
  EXPECT_EQ(u.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(u.status.error_message(), "control plane: BatchExecutor not wired (task 9d / 12)");
  svc_->SetExecutor(std::make_shared<ScriptedExecutor>());

  struct Case {
    const char* name;
    const char* command;
    const char* pattern;
    bool dry_run;
    grpc::StatusCode code;
    std::string message;  // prefix of the status message
    std::vector<std::string> preview;  // with dry_run
  };
  // Patterns are matched against hostnames: "a1.*" takes "a1.example" but not "a2.example", "zz*"
  // takes neither, and "[" is a malformed pattern because its bracket is never closed. That
  // message ends in ": " since only the part before the underlying reason is compared.
  const Case cases[] = {
      {"no command", "", "a*", false, grpc::StatusCode::INVALID_ARGUMENT, "command is required", {}},
      {"bad pattern", "uptime", "[", false, grpc::StatusCode::INVALID_ARGUMENT,
       "resolve target: controlplane: hostname pattern \"[\": ", {}},
      {"empty target", "uptime", "", false, grpc::StatusCode::OK, "", {}},
      {"dry run, no match", "uptime", "zz*", true, grpc::StatusCode::OK, "", {}},
      {"dry run", "uptime", "a1.*", true, grpc::StatusCode::OK, "", {"a1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::BatchExecuteCommandRequest req;
    req.set_command(c.command);
    // An empty pattern leaves the target unset altogether, which is what the "empty target" case
    // means.
    if (*c.pattern) req.mutable_target()->set_hostname_pattern(c.pattern);
    req.set_dry_run(c.dry_run);
    auto got = Batch(req);
    EXPECT_EQ(got.status.error_code(), c.code);
    EXPECT_TRUE(got.status.error_message().starts_with(c.message)) << got.status.error_message();
    if (c.code != grpc::StatusCode::OK) continue;
    // A dry run answers with a preview and then the terminal; a real run without agents answers
    // with the terminal alone. No batch id is sent in either, as there is no stored batch to name.
    ASSERT_EQ(got.msgs.size(), c.dry_run ? 2u : 1u);
    if (c.dry_run) {
      ASSERT_TRUE(got.msgs[0].has_preview());
      std::vector<std::string> ids(got.msgs[0].preview().agent_ids().begin(),
                                   got.msgs[0].preview().agent_ids().end());
      // For "zz*" the preview is still sent, only without ids, so a client can tell "nothing
      // matched" from "no preview".
      EXPECT_EQ(ids, c.preview);
    }
    ASSERT_TRUE(got.msgs.back().has_terminal());
    // Having nothing to do counts as completed, not as failed.
    EXPECT_EQ(got.msgs.back().terminal().status(), v1::BATCH_JOB_STATUS_COMPLETED);
    EXPECT_TRUE(got.msgs.back().terminal().has_at());
  }
  EXPECT_EQ(BatchCount(), 0u);  // none of these stores a batch
}

// Runs a mixed batch and checks it twice, first as streamed and then as stored. Of the three ids
// asked for, "not-stored" has no agent record and is left out without failing the call.
TEST_F(ControlPlaneServiceTest, BatchExecuteCommandStreamsEachAgentThenTheTerminal) {
  Serve();
  svc_->SetExecutor(std::make_shared<ScriptedExecutor>());
  v1::BatchExecuteCommandRequest req;
  req.set_command("uptime");
  req.mutable_target()->add_agent_ids("a1");
  req.mutable_target()->add_agent_ids("a2");
  req.mutable_target()->add_agent_ids("not-stored");
  // One agent at a time makes the order of the stream predictable; with more, the starts and
  // outcomes of the two agents could interleave and the pairwise loop below would not hold.
  req.set_concurrency(1);
  auto got = Batch(req);
  ASSERT_TRUE(got.status.ok()) << got.status.error_message();
  ASSERT_EQ(got.msgs.size(), 6u);  // id, start and outcome of two agents, terminal
  ASSERT_TRUE(got.msgs.front().has_batch_job_id());
  ASSERT_TRUE(got.msgs.back().has_terminal());
  // One success and one failure make the batch PARTIAL. The reason for "a2" is carried by its own
  // lifecycle message, so the terminal's error stays empty.
  EXPECT_EQ(got.msgs.back().terminal().status(), v1::BATCH_JOB_STATUS_PARTIAL);
  EXPECT_TRUE(got.msgs.back().terminal().error().empty());
  // Concurrency 1: each agent's start is followed by its own outcome.
  std::map<std::string, v1::BatchAgentLifecycle> outcome;
  // Steps over the middle messages in pairs: with six messages i is 1 and then 3, giving (1, 2)
  // and (3, 4). Index 0 is the batch id and index 5 the terminal.
  for (size_t i = 1; i + 1 < got.msgs.size(); i += 2) {
    ASSERT_TRUE(got.msgs[i].has_lifecycle());
    ASSERT_TRUE(got.msgs[i + 1].has_lifecycle());
    EXPECT_EQ(got.msgs[i].lifecycle().kind(), v1::BATCH_AGENT_LIFECYCLE_KIND_AGENT_START);
    EXPECT_EQ(got.msgs[i].lifecycle().agent_id(), got.msgs[i + 1].lifecycle().agent_id());
    EXPECT_TRUE(got.msgs[i].lifecycle().has_at());
    // Keyed by agent so that the checks below do not depend on which of the two ran first.
    outcome[got.msgs[i + 1].lifecycle().agent_id()] = got.msgs[i + 1].lifecycle();
  }
  // Checked before the lookups, because operator[] would create an empty entry for a missing
  // agent.
  ASSERT_EQ(outcome.size(), 2u);
  EXPECT_EQ(outcome["a1"].kind(), v1::BATCH_AGENT_LIFECYCLE_KIND_AGENT_COMPLETE);
  EXPECT_EQ(outcome["a2"].kind(), v1::BATCH_AGENT_LIFECYCLE_KIND_AGENT_FAILED);
  EXPECT_EQ(outcome["a2"].error(), "controlplane: agent not registered");

  // The job as stored, read back over the service: no target map is kept.
  dispatcher_->Wait();
  v1::GetBatchJobRequest greq;
  greq.set_batch_job_id(got.msgs.front().batch_job_id());
  v1::GetBatchJobResponse gresp;
  auto ctx = CallContext();
  ASSERT_TRUE(stub_->GetBatchJob(ctx.get(), greq, &gresp).ok());
  EXPECT_EQ(gresp.batch().status(), v1::BATCH_JOB_STATUS_PARTIAL);
  // Two and not three: the total counts the agents that were resolved, not the ids in the request,
  // so it equals one success plus one failure.
  EXPECT_EQ(gresp.batch().total_agents(), 2);
  EXPECT_EQ(gresp.batch().successful_agents(), 1);
  EXPECT_EQ(gresp.batch().failed_agents(), 1);
  EXPECT_FALSE(gresp.batch().has_target());
  v1::ListBatchAgentResultsRequest lreq;
  lreq.set_batch_job_id(greq.batch_job_id());
  v1::ListBatchAgentResultsResponse lresp;
  auto lctx = CallContext();
  ASSERT_TRUE(stub_->ListBatchAgentResults(lctx.get(), lreq, &lresp).ok());
  ASSERT_EQ(lresp.results_size(), 2);
  EXPECT_EQ(lresp.results(0).agent_id(), "a1");
  EXPECT_EQ(lresp.results(1).agent_id(), "a2");
}

// Batches are created on the dispatcher directly, because a batch made through the RPC keeps no
// target map. Nothing is run, so no executor is needed and the job stays pending.
TEST_F(ControlPlaneServiceTest, StoredTargetIsReadBackByShape) {
  Serve();
  BatchRequest br;
  br.Command = "uptime";
  br.TotalAgents = 1;
  // Each value is JSON text under its key. The pattern is a JSON string, so its inner quotes are
  // part of the stored value and are gone when it is read back as web-*.
  br.Target = {{"agent_ids", R"(["a1","a2"])"},
               {"labels", R"({"role":"web"})"},
               {"hostname_pattern", R"("web-*")"}};
  auto id = dispatcher_->CreateBatch(Context::Background(), br);
  ASSERT_TRUE(id) << id.error().message();
  // Valid JSON of the wrong shape: a number among the ids, a number as a label value, and a number
  // where the pattern should be a string.
  br.Target = {{"agent_ids", R"(["a1",7])"}, {"labels", R"({"role":1})"}, {"hostname_pattern", "3"}};
  auto odd = dispatcher_->CreateBatch(Context::Background(), br);
  ASSERT_TRUE(odd) << odd.error().message();

  // Returns the batch by value so it outlives the response. EXPECT is used because an ASSERT can
  // only stand in a function returning void; after a failed call the caller gets an empty batch.
  auto get = [&](const std::string& batch) {
    v1::GetBatchJobRequest req;
    req.set_batch_job_id(batch);
    v1::GetBatchJobResponse resp;
    auto ctx = CallContext();
    EXPECT_TRUE(stub_->GetBatchJob(ctx.get(), req, &resp).ok());
    return resp.batch();
  };
  auto job = get(*id);
  ASSERT_TRUE(job.has_target());
  ASSERT_EQ(job.target().agent_ids_size(), 2);
  EXPECT_EQ(job.target().agent_ids(1), "a2");
  EXPECT_EQ(job.target().labels().at("role"), "web");
  EXPECT_EQ(job.target().hostname_pattern(), "web-*");
  EXPECT_EQ(job.status(), v1::BATCH_JOB_STATUS_PENDING);
  auto skipped = get(*odd);
  // The target is still present, though each of its parts was skipped. A single bad element drops
  // the whole list: "a1" is a proper id, yet no ids are returned.
  ASSERT_TRUE(skipped.has_target());
  EXPECT_EQ(skipped.target().agent_ids_size(), 0);
  EXPECT_EQ(skipped.target().labels_size(), 0);
  EXPECT_EQ(skipped.target().hostname_pattern(), "");
}

// A real identity provider; the store's agents carry chains it issued, a
// chain from another authority, or text that is no certificate at all.
TEST_F(ControlPlaneServiceTest, VerifyAgentJudgesTheStoredChain) {
  Serve();
  // Each subdirectory holds the storage of its own authority, while the trust domain is the same
  // for all. Two providers therefore issue identities that look alike but do not verify against
  // each other. The provider is started before it is returned, as it must be running to issue.
  auto provider = [&](const std::string& sub) {
    auto storage = identity::NewFileCAStorage(dir_ / sub);
    EXPECT_TRUE(storage.has_value());
    identity::EmbeddedProviderConfig cfg;
    cfg.CAConfig.TrustDomain = "example.org";
    cfg.Storage = std::shared_ptr<identity::CAStorage>(std::move(*storage));
    cfg.Logger = logging::Logger::Discard();
    auto p = identity::NewEmbeddedProvider(std::move(cfg));
    EXPECT_TRUE(p.has_value()) << p.error().message();
    std::shared_ptr<identity::EmbeddedProvider> out(std::move(*p));
    EXPECT_TRUE(out->Start(Context::Background()).has_value());
    return out;
  };
  auto ours = provider("ca");
  auto theirs = provider("other-ca");
  // Issues a certificate for the agent's identity and joins the chain into one PEM text, in the
  // order Chain() gives, which is the form the agent record stores.
  auto chainFor = [](identity::EmbeddedProvider& p, const std::string& agent) {
    identity::IssueX509SVIDRequest req;
    req.ID = *identity::AgentID("example.org", agent);
    auto svid = p.IssueX509SVID(Context::Background(), req);
    EXPECT_TRUE(svid.has_value()) << svid.error().message();
    std::string pem;
    for (const auto& c : svid->Chain()) pem += c.PEM();
    return pem;
  };
  auto addAgent = [&](const std::string& id, std::string chain) {
    state::AgentRecord r;
    r.ID = id;
    r.Status = "connected";
    r.RegisteredAt = Time::Now();
    r.CertChainPEM = std::move(chain);
    ASSERT_TRUE(store_->CreateAgent(Context::Background(), &r));
  };
  addAgent("good", chainFor(*ours, "good"));
  // The identity inside is the right one for this agent; only the issuer is wrong. That separates
  // a failed chain from a mismatched name.
  addAgent("forged", chainFor(*theirs, "forged"));
  addAgent("junk", "not a certificate");

  auto verify = [&](const std::string& id, v1::VerifyAgentResponse* resp) {
    v1::VerifyAgentRequest req;
    req.set_agent_id(id);
    auto ctx = CallContext();
    return stub_->VerifyAgent(ctx.get(), req, resp);
  };
  v1::VerifyAgentResponse resp;
  // Asked about an agent that would pass, so the refusal can only come from the verifier not being
  // set.
  auto off = verify("good", &resp);
  EXPECT_EQ(off.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(off.error_message(), "agent cert verification is not enabled on this server");

  // Attached while the server is already running; the calls after this use it without a restart.
  svc_->SetCertVerifier(NewIdentityCertVerifier(ours));
  struct Case {
    std::string id;
    grpc::StatusCode code;
    std::string message;
    bool has_cert, chain_valid, ok;
  };
  // A missing certificate and an untrusted one are answers, not errors: "a1" and "forged" return
  // OK with ok false. Text that holds no certificate cannot be judged at all, so "junk" ends as an
  // error.
  const Case cases[] = {
      {"", grpc::StatusCode::INVALID_ARGUMENT, "agent_id is required", false, false, false},
      {"nope", grpc::StatusCode::NOT_FOUND, "agent \"nope\" not found", false, false, false},
      {"a1", grpc::StatusCode::OK, "", false, false, false},
      {"good", grpc::StatusCode::OK, "", true, true, true},
      {"forged", grpc::StatusCode::OK, "", true, false, false},
      {"junk", grpc::StatusCode::INTERNAL,
       "verify cert: identity: VerifyAgentCert: no certificate in chain", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The response is shared by all cases, so it is cleared to keep one agent's fields from being
    // taken for the next one's.
    resp.Clear();
    auto st = verify(c.id, &resp);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
    if (!st.ok()) continue;
    EXPECT_EQ(resp.agent_id(), c.id);
    EXPECT_EQ(resp.has_cert(), c.has_cert);
    EXPECT_EQ(resp.chain_valid(), c.chain_valid);
    EXPECT_EQ(resp.ok(), c.ok);
    // An expiry time is given exactly when there is a certificate to read it from, also for the
    // forged chain.
    EXPECT_EQ(resp.has_expires_at(), c.has_cert);
    if (c.has_cert) {
      // Holds for "forged" as well: the identity is read from the certificate and matched to the
      // agent even though the chain is not valid, so spiffe_match alone does not mean the agent is
      // accepted.
      EXPECT_EQ(resp.spiffe_id(), "spiffe://example.org/agent/" + c.id);
      EXPECT_TRUE(resp.spiffe_match());
      EXPECT_FALSE(resp.expired());
    }
  }
  // A stopped provider has no bundle to give; an agent without a chain is
  // still answered, since no bundle is needed for it.
  ASSERT_TRUE(ours->Stop(Context::Background()).has_value());
  // The agent that passed above now fails, which shows that the trust bundle is asked for again on
  // this call and not kept from the earlier ones.
  auto st = verify("good", &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "trust bundle: identity: provider not running");
  EXPECT_TRUE(verify("a1", &resp).ok());
  (void)theirs->Stop(Context::Background());
}

}  // namespace
}  // namespace qmhub::controlplane
