// The call pipeline: correlation ids, request metrics and the fencing guard,
// over a real gRPC listener and the real HTTP handler, keys in SQLite.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>

#include "auth/chain.h"
#include "health/health.h"
#include "logging/logger.h"
#include "metrics/registry.h"
#include "quillmar/hub/v1/cluster.grpc.pb.h"
#include "quillmar/hub/v1/controlplane.grpc.pb.h"
#include "server/correlation.h"
#include "server/fencing.h"
#include "server/http_handler.h"
#include "server/interceptors.h"
#include "server/request_metrics.h"
#include "server_testing.h"

namespace qmhub::server {
namespace {

namespace v1 = ::quillmar::hub::v1;
using testing::Bearer;
using testing::KeyStore;
using testing::Serve;

// Sends calls through the interceptors of a real gRPC server, and requests through the HTTP
// handler or a single middleware, to check what surrounds the handlers: correlation id, duration
// metrics and fencing guard. A fixture's start or build joins keys, metric registry and fencer for
// one test. The test then acts as the client and compares the status, the headers or trailers, the
// exposed metric text and the counters of TestFencer, which tell admission from release. In the
// gRPC fixture start has to come before any call, and fencer_ has to be set before it for
// released() to count.
const std::regex kFreshID("^[0-9a-f]{32}$");

// Refuses writes (or everything) and counts admissions and releases.
class TestFencer : public Fencer {
 public:
  explicit TestFencer(bool refuse_writes = true) : refuse_writes_(refuse_writes) {}
  // An admission hands back a callback that the caller runs when the guarded call ends. A refusal
  // hands back an error and no callback, so released moves only for admitted calls. Reads are
  // admitted even when writes are refused.
  Result<ReleaseFunc> Guard(bool is_write) override {
    if (is_write && refuse_writes_) {
      ++refused;
      // This wording differs from kFencedMessage on purpose of comparison: tests that match the
      // client's message exactly would fail if the guard's own reason leaked out.
      return Unexpected(Error("fence: secret reason"));
    }
    ++admitted;
    // The callback captures this, so the fencer has to outlive every admission it gave; the tests
    // hold it by shared_ptr.
    return ReleaseFunc([this] { ++released; });
  }
  // Ignores refuse_writes_ and counts apart from admitted, but shares released. Once all calls
  // have ended, released equals admitted plus hand_overs.
  Result<ReleaseFunc> GuardHandOver() override {
    ++hand_overs;
    return ReleaseFunc([this] { ++released; });
  }
  // Atomic because server threads count while the test thread reads.
  std::atomic<int> admitted{0}, released{0}, refused{0}, hand_overs{0};

 private:
  bool refuse_writes_;
};

// ---- correlation ids ----

TEST(CorrelationTest, AcceptsOrReplacesTheCallersID) {
  struct Case {
    std::string name;
    std::string id;
    // True when the caller's id comes back unchanged, false when a fresh one replaces it.
    bool kept;
  };
  // The longest accepted id is 128 bytes. Blanks are fine inside but not at either end, and that
  // includes Unicode blanks given as UTF-8; control characters are refused anywhere. The literal
  // for the no-break space is split because a hex escape would otherwise swallow the letters a, b
  // and c that follow it.
  const Case cases[] = {
      {"short", "abc", true},
      {"128 bytes", std::string(128, 'x'), true},
      {"inner blank", "a b", true},
      {"utf-8 inside", "caf\xC3\xA9", true},
      {"129 bytes", std::string(129, 'x'), false},
      {"leading blank", " abc", false},
      {"trailing blank", "abc ", false},
      {"tab", "ab\tc", false},
      {"DEL", "ab\x7F", false},
      {"empty", "", false},
      {"leading no-break space", "\xC2\xA0" "abc", false},
      {"trailing ideographic space", "abc\xE3\x80\x80", false},
  };
  // The handler answers with the id it finds in its context, so body and response header can be
  // compared to show that both come from the same id.
  http::Handler h = http::Chain(
      [](http::Request& req, http::Response& res) {
        res.SetBody(logging::CorrelationID(req.context), "text/plain");
      },
      {HTTPCorrelationMiddleware()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The predicate and the middleware are checked against the same table, so the two cannot drift
    // apart unnoticed.
    EXPECT_EQ(AcceptableCorrelationID(c.id), c.kept);
    http::Response res = Serve(h, "GET", "/x", {{"X-Correlation-ID", c.id}});
    std::string echoed = res.headers.Get("X-Correlation-ID");
    if (c.kept) {
      EXPECT_EQ(echoed, c.id);
    } else {
      EXPECT_TRUE(std::regex_match(echoed, kFreshID)) << echoed;
    }
    EXPECT_EQ(res.body, echoed) << "the context carries the echoed id";
  }
  // Without the header a fresh id is made too.
  EXPECT_TRUE(std::regex_match(Serve(h, "GET", "/x").headers.Get("X-Correlation-ID"), kFreshID));
}

// ---- the gRPC chain ----

class GRPCPipelineTest : public ::testing::Test {
 protected:
  // Builds the interceptor chain from metrics, auth and fencer, gives it to a server, registers
  // both services, starts the server and connects a client. The method returns void because the
  // ASSERT_ macros can only be used in such functions; a failed one leaves this method, not the
  // calling test. Pass nullptr where fencing plays no part.
  void start(std::shared_ptr<Fencer> fencer) {
    auto m = NewMetrics(&registry_);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    GRPCChainOptions o;
    o.metrics = *m;
    o.auth = auth::NewServerInterceptorConfig(*keys_);
    o.fencer = std::move(fencer);
    auto chain = BuildGRPCInterceptors(std::move(o));
    ASSERT_TRUE(chain.has_value()) << chain.error().message();

    grpcserver::ServerOptions so;
    // Port 0 lets the kernel choose, so the client address further down is built from Port() after
    // Start.
    so.listen_addr = "127.0.0.1:0";
    so.interceptors = std::move(*chain);
    so.logger = logging::Logger::Discard();
    auto srv = grpcserver::Server::New(std::move(so));
    ASSERT_TRUE(srv.has_value()) << srv.error().message();
    server_ = std::move(*srv);

    grpcserver::ServiceTable cp(std::string(grpcserver::kControlPlaneService));
    cp.Unary<v1::ListAgentsRequest, v1::ListAgentsResponse>(
        "ListAgents",
        [this](const Context& ctx,
               const v1::ListAgentsRequest&) -> grpcserver::RpcResult<v1::ListAgentsResponse> {
          seen_id_ = logging::CorrelationID(ctx);
          // Taken inside the handler: 0 here means the guard was still held while the handler ran.
          released_while_running_ = released();
          return v1::ListAgentsResponse();
        });
    cp.Unary<v1::GetAgentRequest, v1::GetAgentResponse>(
        "GetAgent",
        [](const Context&,
           const v1::GetAgentRequest& req) -> grpcserver::RpcResult<v1::GetAgentResponse> {
          // Gives two ways to fail: the id "throw" raises an exception, any other id returns an
          // ordinary error status.
          if (req.agent_id() == "throw") throw std::runtime_error("handler bug");
          return grpcserver::RpcError(grpcserver::Code::kNotFound, "no such agent");
        });
    cp.ServerStreaming<v1::ExecuteCommandRequest, v1::ExecuteCommandResponse>(
        "ExecuteCommand",
        [this](const Context&, const v1::ExecuteCommandRequest&,
               grpcserver::ServerStream<v1::ExecuteCommandResponse>&) -> grpcserver::RpcStatus {
          // Counts handler runs, so a value of 0 proves that a refused call was stopped before its
          // handler.
          ++writes_run_;
          return grpcserver::RpcStatus();
        });
    // Leaves its call open for the test to end (deferred_).
    cp.ServerStreaming<v1::BatchExecuteCommandRequest, v1::BatchExecuteCommandResponse>(
        "BatchExecuteCommand",
        [this](const Context&, const v1::BatchExecuteCommandRequest&,
               grpcserver::ServerStream<v1::BatchExecuteCommandResponse>& out)
            -> grpcserver::RpcStatus {
          // The handle from Defer can end the stream after this handler has returned, and from
          // another thread.
          auto end = out.Defer();
          v1::BatchExecuteCommandResponse first;
          // The first message tells the client that the handler has got this far, while the stream
          // stays open.
          first.set_batch_job_id("open");
          (void)end.SendQueued(first, 1);
          std::lock_guard lock(deferred_mu_);
          // Stored only after the message is queued, so a client can read the message before
          // deferred_ is set. The deferred stream test polls for that reason.
          deferred_ = end;
          return grpcserver::RpcStatus();
        });
    ASSERT_TRUE(server_->Register(std::move(cp)).has_value());
    grpcserver::ServiceTable cs(std::string(grpcserver::kClusterService));
    cs.Unary<v1::TransferLeaderRequest, v1::TransferLeaderResponse>(
        "TransferLeader",
        [this](const Context&, const v1::TransferLeaderRequest&)
            -> grpcserver::RpcResult<v1::TransferLeaderResponse> {
          ++writes_run_;
          return v1::TransferLeaderResponse();
        });
    cs.Unary<v1::RebalanceRequest, v1::RebalanceResponse>(
        "Rebalance",
        [this](const Context&,
               const v1::RebalanceRequest&) -> grpcserver::RpcResult<v1::RebalanceResponse> {
          ++writes_run_;
          return v1::RebalanceResponse();
        });
    auto registered = server_->Register(std::move(cs));
    ASSERT_TRUE(registered.has_value()) << registered.error().message();
    ASSERT_TRUE(server_->Start().has_value());
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->Port()),
                                       grpc::InsecureChannelCredentials());
    stub_ = v1::ControlPlaneService::NewStub(channel);
    channel_ = channel;
  }

  void TearDown() override {
    // server_ is null when start failed early. Stopping here, before the members are destroyed,
    // matters because the handlers capture this and write to the fixture's fields.
    if (server_) server_->Stop(std::chrono::seconds(5));
  }

  // Reads the fixture's fencer_, not the one passed to start, and yields 0 when there is none.
  int released() const { return fencer_ ? fencer_->released.load() : 0; }

  // An empty key sends no authorization entry at all, which makes the call unauthenticated; an
  // empty cid likewise sends no id. A ClientContext serves a single call and cannot be moved,
  // hence a new one on the heap each time.
  std::unique_ptr<grpc::ClientContext> call(const std::string& key, const std::string& cid = "") {
    auto ctx = std::make_unique<grpc::ClientContext>();
    // The deadline turns a hanging call into a failed test instead of a blocked run.
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    if (!key.empty()) ctx->AddMetadata("authorization", "Bearer " + key);
    if (!cid.empty()) ctx->AddMetadata("x-correlation-id", cid);
    return ctx;
  }

  static std::string trailer(const grpc::ClientContext& ctx, const std::string& key) {
    // Trailing metadata may only be read once the call has finished, so use this after the unary
    // call or the reader's Finish has returned.
    auto md = ctx.GetServerTrailingMetadata();
    auto it = md.find(key);
    // The value is a view without a terminating zero, so it is copied by length; a missing key
    // reads as an empty string.
    return it == md.end() ? "" : std::string(it->second.data(), it->second.size());
  }

  std::string exposition() const { return registry_.Gatherer().Expose(); }

  // Keys and registry are declared before server_, so they are destroyed after it.
  KeyStore keys_;
  metrics::Registry registry_ = metrics::NewRegistry({.skip_collectors = true});
  std::shared_ptr<TestFencer> fencer_;
  std::unique_ptr<grpcserver::Server> server_;
  std::unique_ptr<v1::ControlPlaneService::Stub> stub_;
  std::shared_ptr<grpc::Channel> channel_;
  std::string seen_id_;
  // Starts at -1 so that a handler that never ran is not mistaken for one that saw 0 releases.
  int released_while_running_ = -1;
  std::atomic<int> writes_run_{0};
  std::mutex deferred_mu_;
  // Guarded by deferred_mu_, as the handler sets it on a server thread while the test reads it.
  std::optional<grpcserver::StreamEnd<v1::BatchExecuteCommandResponse>> deferred_;
};

// Metrics and correlation ids have to cover calls that authentication turns away: the refused call
// still gets a fresh id in its trailer and a count of 1 under its own status code.
TEST_F(GRPCPipelineTest, UnauthenticatedCallIsMeasuredAndGetsItsTrailer) {
  start(nullptr);
  v1::ListAgentsResponse resp;
  auto ctx = call("");
  grpc::Status st = stub_->ListAgents(ctx.get(), v1::ListAgentsRequest(), &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_TRUE(std::regex_match(trailer(*ctx, "x-correlation-id"), kFreshID));
  EXPECT_NE(exposition().find("qmhub_grpc_request_duration_seconds_count{code=\"Unauthenticated\","
                              "method=\"/quillmar.hub.v1.ControlPlaneService/ListAgents\"} 1"),
            std::string::npos)
      << exposition();
}

TEST_F(GRPCPipelineTest, CallersIDTravelsToTheHandlerAndBack) {
  start(nullptr);
  v1::ListAgentsResponse resp;
  auto ctx = call(testing::kAdminKey, "trace-42");
  ASSERT_TRUE(stub_->ListAgents(ctx.get(), v1::ListAgentsRequest(), &resp).ok());
  EXPECT_EQ(seen_id_, "trace-42");
  EXPECT_EQ(trailer(*ctx, "x-correlation-id"), "trace-42");

  // One byte over the limit: the id is replaced, but the call itself still succeeds. That is why
  // the OK count below is 2.
  auto bad = call(testing::kAdminKey, std::string(129, 'y'));
  ASSERT_TRUE(stub_->ListAgents(bad.get(), v1::ListAgentsRequest(), &resp).ok());
  EXPECT_TRUE(std::regex_match(trailer(*bad, "x-correlation-id"), kFreshID));
  EXPECT_NE(exposition().find("qmhub_grpc_request_duration_seconds_count{code=\"OK\","
                              "method=\"/quillmar.hub.v1.ControlPlaneService/ListAgents\"} 2"),
            std::string::npos)
      << exposition();
}

TEST_F(GRPCPipelineTest, FencedWritesAreRefusedAndReadsPass) {
  fencer_ = std::make_shared<TestFencer>(/*refuse_writes=*/true);
  start(fencer_);
  v1::ListAgentsResponse resp;
  auto read = call(testing::kAdminKey);
  EXPECT_TRUE(stub_->ListAgents(read.get(), v1::ListAgentsRequest(), &resp).ok());
  // The expected 0 also shows that the handler ran, since the field starts at -1.
  EXPECT_EQ(released_while_running_, 0) << "released only after the handler";
  EXPECT_EQ(fencer_->released.load(), 1);

  auto write = call(testing::kAdminKey);
  auto reader = stub_->ExecuteCommand(write.get(), v1::ExecuteCommandRequest());
  v1::ExecuteCommandResponse msg;
  // Reads until the stream ends, as Finish is meant to follow the last message; a refused stream
  // ends without one.
  while (reader->Read(&msg)) {
  }
  grpc::Status st = reader->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), std::string(kFencedMessage));
  EXPECT_EQ(writes_run_.load(), 0);
  EXPECT_EQ(fencer_->refused.load(), 1);

  // Fencing sits behind authentication: an unauthenticated write never
  // reaches the guard.
  auto anon = call("");
  auto anon_reader = stub_->ExecuteCommand(anon.get(), v1::ExecuteCommandRequest());
  while (anon_reader->Read(&msg)) {
  }
  EXPECT_EQ(anon_reader->Finish().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  // Still 1 from the authenticated write above, so the anonymous one did not get as far as the
  // guard.
  EXPECT_EQ(fencer_->refused.load(), 1);
}

// A fenced node still hands leadership over: TransferLeader asks the
// guard's hand-over admission, not the write one.
TEST_F(GRPCPipelineTest, TransferLeaderPassesAFenceThatRefusesWrites) {
  fencer_ = std::make_shared<TestFencer>(/*refuse_writes=*/true);
  start(fencer_);
  auto cluster = v1::ClusterService::NewStub(channel_);
  auto transfer = call(testing::kAdminKey);
  v1::TransferLeaderResponse tr;
  EXPECT_TRUE(cluster->TransferLeader(transfer.get(), v1::TransferLeaderRequest(), &tr).ok());
  EXPECT_EQ(fencer_->hand_overs.load(), 1);
  // This release belongs to the hand-over admission, the only one so far.
  EXPECT_EQ(fencer_->released.load(), 1);
  auto rebalance = call(testing::kAdminKey);
  v1::RebalanceResponse rr;
  EXPECT_EQ(cluster->Rebalance(rebalance.get(), v1::RebalanceRequest(), &rr).error_code(),
            grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(fencer_->refused.load(), 1);
  // The single run is the transfer; Rebalance was refused before its handler, which would have
  // made it 2.
  EXPECT_EQ(writes_run_.load(), 1);
}

// Three calls end in three ways: an error status, an exception and a successful stream. Each has
// to give its admission back, hence 3 admitted and 3 released; a release skipped on the exception
// path would leave 2.
TEST_F(GRPCPipelineTest, GuardIsReleasedAfterFailingAndThrowingHandlers) {
  fencer_ = std::make_shared<TestFencer>(/*refuse_writes=*/false);
  start(fencer_);
  v1::GetAgentResponse resp;
  for (const char* agent : {"missing", "throw"}) {
    v1::GetAgentRequest req;
    req.set_agent_id(agent);
    auto ctx = call(testing::kAdminKey);
    EXPECT_FALSE(stub_->GetAgent(ctx.get(), req, &resp).ok()) << agent;
  }
  auto ctx = call(testing::kAdminKey);
  auto reader = stub_->ExecuteCommand(ctx.get(), v1::ExecuteCommandRequest());
  v1::ExecuteCommandResponse msg;
  while (reader->Read(&msg)) {
  }
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_EQ(fencer_->admitted.load(), 3);
  EXPECT_EQ(fencer_->released.load(), 3);
}

// A stream whose handler left it open holds its admission, and is
// measured, until it ends, after the handler has returned.
TEST_F(GRPCPipelineTest, ADeferredStreamIsGuardedAndMeasuredUntilItEnds) {
  fencer_ = std::make_shared<TestFencer>(/*refuse_writes=*/false);
  start(fencer_);
  auto ctx = call(testing::kAdminKey);
  auto reader = stub_->BatchExecuteCommand(ctx.get(), v1::BatchExecuteCommandRequest());
  v1::BatchExecuteCommandResponse msg;
  ASSERT_TRUE(reader->Read(&msg));  // the handler has run
  EXPECT_EQ(msg.batch_job_id(), "open");
  std::optional<grpcserver::StreamEnd<v1::BatchExecuteCommandResponse>> end;
  // Waits up to 5 seconds, 500 rounds of 10 ms, because the handler stores its handle after
  // queuing the message just read.
  for (int i = 0; i < 500 && !end; ++i) {
    {
      // The lock covers only the copy and is dropped before sleeping, so the handler can take it
      // to store the handle.
      std::lock_guard lock(deferred_mu_);
      end = deferred_;
    }
    if (!end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(fencer_->admitted.load(), 1);
  EXPECT_EQ(fencer_->released.load(), 0) << "released when the handler returned";
  // No sample may name the method yet: a duration recorded when the handler returned would miss
  // the time the stream stayed open.
  EXPECT_EQ(exposition().find("BatchExecuteCommand"), std::string::npos) << exposition();

  // Ends the stream from the test thread, long out of the handler. The status given here has to
  // reach the client and also become the code label of the metric.
  end->Finish(grpcserver::RpcStatus(grpcserver::Code::kAborted, "ended elsewhere"));
  EXPECT_FALSE(reader->Read(&msg));
  grpc::Status st = reader->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::ABORTED);
  // Counter and metric are read without waiting once the client has its status, so the test
  // requires both to be settled by then.
  EXPECT_EQ(fencer_->released.load(), 1);
  EXPECT_NE(exposition().find("qmhub_grpc_request_duration_seconds_count{code=\"Aborted\","
                              "method=\"/quillmar.hub.v1.ControlPlaneService/"
                              "BatchExecuteCommand\"} 1"),
            std::string::npos)
      << exposition();
}

// gRPC methods count as writes by their full name. HTTP works the other way round: GET, HEAD and
// OPTIONS are reads and other methods are writes, compared case-sensitively, so "get" is a write.
// A REST hand-over needs both the POST method and the transfer path.
TEST(FencingTest, WriteSets) {
  EXPECT_TRUE(IsGRPCWrite("/quillmar.hub.v1.ControlPlaneService/ExecuteCommand"));
  EXPECT_TRUE(IsGRPCWrite("/quillmar.hub.v1.ClusterService/RestoreBackup"));
  EXPECT_FALSE(IsGRPCWrite("/quillmar.hub.v1.ControlPlaneService/ListAgents"));
  EXPECT_FALSE(IsGRPCWrite("/quillmar.hub.v1.BlueprintService/ApplyBlueprint"));
  for (const char* m : {"GET", "HEAD", "OPTIONS"}) EXPECT_FALSE(isHTTPWrite(m)) << m;
  for (const char* m : {"POST", "PUT", "PATCH", "DELETE", "get"}) EXPECT_TRUE(isHTTPWrite(m)) << m;
  EXPECT_TRUE(IsGRPCHandOver("/quillmar.hub.v1.ClusterService/TransferLeader"));
  EXPECT_FALSE(IsGRPCHandOver("/quillmar.hub.v1.ClusterService/Rebalance"));
  EXPECT_TRUE(isHTTPHandOver("POST", "/api/v1/cluster/leader/transfer"));
  EXPECT_FALSE(isHTTPHandOver("GET", "/api/v1/cluster/leader/transfer"));
  EXPECT_FALSE(isHTTPHandOver("POST", "/api/v1/cluster/rebalance"));
}

TEST(HTTPFencingTest, TheRESTTransferPassesAFenceThatRefusesWrites) {
  auto fencer = std::make_shared<TestFencer>(/*refuse_writes=*/true);
  // The chain holds the fencing middleware alone, so no key is needed and a 503 can only come from
  // the fence.
  http::Handler h = http::Chain([](http::Request&, http::Response& res) { res.status = 200; },
                                {fencingHTTPMiddleware(fencer)});
  EXPECT_EQ(Serve(h, "POST", "/api/v1/cluster/leader/transfer").status, 200);
  EXPECT_EQ(fencer->hand_overs.load(), 1);
  EXPECT_EQ(fencer->released.load(), 1);
  EXPECT_EQ(Serve(h, "POST", "/api/v1/cluster/rebalance").status, 503);
  EXPECT_EQ(fencer->refused.load(), 1);
}

// ---- the HTTP side ----

class HTTPPipelineTest : public ::testing::Test {
 protected:
  // Uses EXPECT_ and not ASSERT_ because the method returns a value. If the handler cannot be
  // built, the failure is recorded and an empty handler is returned.
  http::Handler build(std::shared_ptr<Fencer> fencer) {
    auto m = NewMetrics(&registry_);
    EXPECT_TRUE(m.has_value());
    HTTPHandlerOptions o;
    o.metrics = *m;
    o.registry = registry_;
    o.auth = auth::NewServerInterceptorConfig(*keys_);
    o.fencer = std::move(fencer);
    o.health = health::NewRegistry(std::chrono::seconds(2), std::chrono::seconds(30));
    o.apikeys = keys_.get();
    auto h = BuildHTTPHandler(std::move(o));
    EXPECT_TRUE(h.has_value()) << h.error().message();
    return h ? *h : http::Handler();
  }

  KeyStore keys_;
  metrics::Registry registry_ = metrics::NewRegistry({.skip_collectors = true});
};

TEST_F(HTTPPipelineTest, FencedDeleteIs503AndGetPasses) {
  auto fencer = std::make_shared<TestFencer>(/*refuse_writes=*/true);
  http::Handler h = build(fencer);
  http::Response del = Serve(h, "DELETE", "/api/v1/apikeys/readonly-1", Bearer(testing::kAdminKey));
  EXPECT_EQ(del.status, 503);
  // The HTTP body is the same message as on the gRPC side plus a newline, again without the
  // guard's own reason.
  EXPECT_EQ(del.body, std::string(kFencedMessage) + "\n");
  EXPECT_EQ(del.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(del.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(del.headers.Has("X-Correlation-ID"));

  http::Response get = Serve(h, "GET", "/api/v1/apikeys", Bearer(testing::kAdminKey));
  EXPECT_EQ(get.status, 200);
  EXPECT_NE(get.body.find("readonly-1"), std::string::npos) << "the delete did not happen";
  // The one admission is the GET; the refused DELETE adds neither an admission nor a release.
  EXPECT_EQ(fencer->admitted.load(), 1);
  EXPECT_EQ(fencer->released.load(), 1);

  // Health routes are never fenced, nor is an unauthenticated request.
  EXPECT_EQ(Serve(h, "GET", "/health/live").status, 200);
  EXPECT_EQ(Serve(h, "DELETE", "/api/v1/apikeys/x").status, 401);
  // Unchanged at 1: the request without a key got its 401 before the guard was asked.
  EXPECT_EQ(fencer->refused.load(), 1);
}

TEST(HTTPFencingTest, ReleasedAlsoWhenTheHandlerThrows) {
  auto fencer = std::make_shared<TestFencer>(/*refuse_writes=*/false);
  http::Handler h = http::Chain([](http::Request&, http::Response&) { throw std::runtime_error("bug"); },
                                {fencingHTTPMiddleware(fencer)});
  // Serve calls the handler on this thread, so the exception passes through the middleware and out
  // to the test. The release therefore has to happen while the stack unwinds.
  EXPECT_THROW(Serve(h, "POST", "/x"), std::runtime_error);
  EXPECT_EQ(fencer->admitted.load(), 1);
  EXPECT_EQ(fencer->released.load(), 1);
}

// Two different key ids fall under one route label and add up to 2, while the unknown id counts
// apart because its code is 404. With the id in the label, each key would open a time series of
// its own.
TEST_F(HTTPPipelineTest, RoutesAreMeasuredUnderTheirPattern) {
  http::Handler h = build(nullptr);
  EXPECT_EQ(Serve(h, "GET", "/api/v1/apikeys/admin-1", Bearer(testing::kAdminKey)).status, 200);
  EXPECT_EQ(Serve(h, "GET", "/api/v1/apikeys/readonly-1", Bearer(testing::kAdminKey)).status, 200);
  EXPECT_EQ(Serve(h, "GET", "/api/v1/apikeys/nope", Bearer(testing::kAdminKey)).status, 404);
  EXPECT_EQ(Serve(h, "GET", "/health/live").status, 200);
  std::string text = registry_.Gatherer().Expose();
  EXPECT_NE(text.find("qmhub_http_request_duration_seconds_count{code=\"200\",method=\"GET\","
                      "route=\"/api/v1/apikeys\"} 2"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("qmhub_http_request_duration_seconds_count{code=\"404\",method=\"GET\","
                      "route=\"/api/v1/apikeys\"} 1"),
            std::string::npos);
  EXPECT_NE(text.find("route=\"/health/live\"} 1"), std::string::npos);
  EXPECT_EQ(text.find("admin-1"), std::string::npos) << "no concrete id in any label";
}

TEST(RouteExtractorTest, KeepsTheFirstThreeSegments) {
  // A path is cut after its third segment, so /api/v1/events/stats becomes /api/v1/events. Shorter
  // paths stay as they are, an empty one becomes "/", and the trailing slash of /api/v1/ is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/health/live", "/health/live"},
      {"/api/status", "/api/status"},
      {"/api/v1/apikeys", "/api/v1/apikeys"},
      {"/api/v1/apikeys/0b5c-id", "/api/v1/apikeys"},
      {"/api/v1/events/stats", "/api/v1/events"},
      {"/api/v1/secrets/a/b/c", "/api/v1/secrets"},
      {"/api/v1/", "/api/v1/"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(DefaultRouteExtractor("GET", path), want) << path;
}

// A null registry is not an error: the result holds a null metric set, which means no metrics.
// Registering twice in one registry does fail, and the message names the metric that collided.
TEST(MetricsTest, NoRegistryNoMetricSet) {
  auto m = NewMetrics(nullptr);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, nullptr);
  metrics::Registry reg = metrics::NewRegistry({.skip_collectors = true});
  ASSERT_TRUE(NewMetrics(&reg).has_value());
  auto again = NewMetrics(&reg);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().message().starts_with(
      "server: register http_request_duration_seconds: "))
      << again.error().message();
}

}  // namespace
}  // namespace qmhub::server
