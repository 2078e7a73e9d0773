// The call gate: the system's answers for unknown and unbuilt RPCs, what the
// interceptors see, refusals, the values handed to handlers, cancellation,
// decoding failures and registration mistakes.

#include <google/protobuf/message.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "grpcserver/test_support.h"
#include "logging/logger.h"
#include "quillmar/hub/v1/controlplane.grpc.pb.h"

namespace qmhub::grpcserver {
namespace {

namespace v1 = ::quillmar::hub::v1;
using namespace testing;  // NOLINT(google-build-using-namespace)

// Holds copies of what the interceptor saw, so that a test can inspect them after the call is
// over. An empty test_header means that the header was absent or that its first value was empty.
struct Seen {
  std::string method;
  CallKind kind;
  std::string test_header;  // first "x-test" value
  std::string peer_address;
  // True when the interceptor could already see a decoded request. The tests expect this for a
  // unary call and not for a server-streaming one.
  bool has_request = false;
};

// Notes every call it is shown, then passes it on.
class Recorder {
 public:
  // The returned lambda captures this, so the Recorder has to outlive the server that runs it. The
  // tests declare it before the server, which makes it the later of the two to be destroyed.
  Interceptor interceptor() {
    return [this](const Context& ctx, Call& call, const Next& next) {
      Seen s{call.FullMethod(), call.Kind(), "", call.PeerInfo().address, call.Request() != nullptr};
      if (const std::string* v = FirstValue(call.IncomingMetadata(), "x-test")) s.test_header = *v;
      {
        // The lock covers only the append and is released before next runs. Held across next, it
        // would make concurrent calls wait for each other's handlers and block seen() for as long
        // as a handler runs.
        std::lock_guard lock(mu_);
        seen_.push_back(std::move(s));
      }
      return next(ctx);
    };
  }
  // Returns a copy taken under the lock, so the caller can walk it while further calls are being
  // recorded.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
};

#ifdef QMHUB_RPC_PROBE
TEST(Gate, ProbeShowsTheSystemAnswersAndInterceptorsSkipUnknownCalls) {
  Recorder rec;
  auto made = Server::New(Local({rec.interceptor()}));
  ASSERT_TRUE(made.has_value());
  std::unique_ptr<Server> server = std::move(*made);
  ASSERT_TRUE(RegisterAPIServices(*server, {}).has_value());  // control plane and state, no handlers
  ASSERT_TRUE(server->Start().has_value());

  struct Case {
    std::string method;
    std::string want;
    bool intercepted;
  };
  // The intercepted flag draws the line between two kinds of UNIMPLEMENTED. An RPC of a registered
  // service that has no handler still passes through the interceptors and is answered with "not
  // implemented". A path that names no registered service, no known method or no valid method form
  // is answered without reaching them.
  const Case cases[] = {
      {"/quillmar.hub.v1.ControlPlaneService/GetCommandStatus",
       "UNIMPLEMENTED: method GetCommandStatus not implemented", true},
      {"/quillmar.hub.v1.ControlPlaneService/ExecuteCommand",
       "UNIMPLEMENTED: method ExecuteCommand not implemented", true},
      {"/quillmar.hub.v1.StateService/ApplyState", "UNIMPLEMENTED: method ApplyState not implemented",
       true},
      {"/quillmar.hub.v1.AgentService/Register",
       "UNIMPLEMENTED: unknown service quillmar.hub.v1.AgentService", false},
      // An optional service whose part does not run.
      {"/quillmar.hub.v1.IdentityService/CreateJoinToken",
       "UNIMPLEMENTED: unknown service quillmar.hub.v1.IdentityService", false},
      {"/quillmar.hub.v1.ControlPlaneService/Reboot",
       "UNIMPLEMENTED: unknown method Reboot for service quillmar.hub.v1.ControlPlaneService", false},
      {"/NoSlash", "UNIMPLEMENTED: malformed method name: \"/NoSlash\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    ProbeResult r = RunProbe(*server, {c.method});
    // The probe exits with 1 when the RPC ends in a status other than OK. The tests below show 0
    // for success and 2 for a request text it cannot use.
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.StatusLine(), c.want) << r.out << r.err;
    // An RPC without a handler must end with its status alone, so no "response" block may be
    // printed.
    EXPECT_EQ(r.out.find("response"), std::string::npos) << r.out;
  }

  // The probes run one after another, so the recorder's order can be compared directly with the
  // table's. Only the first three methods are expected.
  std::vector<std::string> intercepted;
  for (const auto& s : rec.seen()) intercepted.push_back(s.method);
  std::vector<std::string> want;
  for (const auto& c : cases) {
    if (c.intercepted) want.push_back(c.method);
  }
  EXPECT_EQ(intercepted, want);
}

TEST(Gate, ProbePrintsResponsesTrailersAndStatus) {
  ServiceTable cp{std::string(kControlPlaneService)};
  cp.Unary<v1::ListAgentsRequest, v1::ListAgentsResponse>(
      "ListAgents", [](const Context&, const v1::ListAgentsRequest& req) -> RpcResult<v1::ListAgentsResponse> {
        v1::ListAgentsResponse resp;
        // The id is built from the request, so the "agent-x" in the expected output also proves
        // that the probe's text argument was parsed and sent.
        resp.add_agents()->set_id("agent-" + req.label_value());
        resp.set_total_count(1);
        return resp;
      });
  cp.ServerStreaming<v1::ExecuteCommandRequest, v1::ExecuteCommandResponse>(
      "ExecuteCommand", [](const Context&, const v1::ExecuteCommandRequest& req,
                           ServerStream<v1::ExecuteCommandResponse>& out) -> RpcStatus {
        v1::ExecuteCommandResponse m;
        m.set_command_id("cmd-1");
        if (!out.Send(m)) return RpcStatus(Code::kInternal, "send failed");
        // The same message object is reused. Setting completion clears command_id, as setting one
        // member of a protobuf oneof clears the other, which is why the expected "response 2"
        // shows no command_id.
        m.mutable_completion()->set_exit_code(7);
        if (!out.Send(m)) return RpcStatus(Code::kInternal, "send failed");
        // A stream may still fail after messages have gone out: the client gets both responses
        // first and then this status.
        return RpcStatus(Code::kFailedPrecondition, "agent " + req.agent_id() + " went away");
      });
  Interceptor trailer = [](const Context& ctx, Call& call, const Next& next) {
    // Set before next, so the trailer is in place whatever the handler returns. The expected
    // outputs show it on the successful call and on the failed one.
    call.SetTrailer("x-correlation-id", "corr-1");
    return next(ctx);
  };
  std::vector<ServiceTable> tables;
  tables.push_back(std::move(cp));
  auto server = StartServer(std::move(tables), {trailer});
  ASSERT_NE(server, nullptr);

  ProbeResult unary =
      RunProbe(*server, {"/quillmar.hub.v1.ControlPlaneService/ListAgents", "label_value: \"x\""});
  EXPECT_EQ(unary.exit_code, 0) << unary.err;
  EXPECT_EQ(unary.out,
            "response 1:\n"
            "  agents {\n"
            "    id: \"agent-x\"\n"
            "  }\n"
            "  total_count: 1\n"
            "trailer x-correlation-id: corr-1\n"
            "OK\n");

  ProbeResult stream =
      RunProbe(*server, {"/quillmar.hub.v1.ControlPlaneService/ExecuteCommand", "agent_id: \"a1\""});
  EXPECT_EQ(stream.exit_code, 1) << stream.err;
  EXPECT_EQ(stream.out,
            "response 1:\n"
            "  command_id: \"cmd-1\"\n"
            "response 2:\n"
            "  completion {\n"
            "    exit_code: 7\n"
            "  }\n"
            "trailer x-correlation-id: corr-1\n"
            "FAILED_PRECONDITION: agent a1 went away\n");

  // ListAgentsRequest has no such field, so the text cannot be turned into a request. Exit code 2
  // sets this apart from an RPC that failed, and the error names the message type that was
  // expected.
  ProbeResult bad = RunProbe(*server, {"/quillmar.hub.v1.ControlPlaneService/ListAgents", "no_such_field: 1"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("quillmar.hub.v1.ListAgentsRequest"), std::string::npos) << bad.err;
}
#endif

// A control plane whose ListAgents and ExecuteCommand count their runs and
// report the Context values they were handed.
struct ControlPlaneFixture : ::testing::Test {
  // The auth interceptor stores under this key and the ListAgents handler reads with it, so both
  // sides have to use the same one.
  static inline const ContextKey<std::string> kPrincipalKey{"test.principal"};

  // Builds a new table on each call. Its handlers capture this, so the fixture has to outlive the
  // server; the tests keep the server in a local variable of the test body, which is gone before
  // the fixture is.
  ServiceTable table() {
    ServiceTable cp{std::string(kControlPlaneService)};
    cp.Unary<v1::ListAgentsRequest, v1::ListAgentsResponse>(
        "ListAgents",
        [this](const Context& ctx, const v1::ListAgentsRequest&) -> RpcResult<v1::ListAgentsResponse> {
          ++handler_runs;
          v1::ListAgentsResponse resp;
          const std::string* principal = ctx.Value(kPrincipalKey);
          // Packs both Context values into one string field, with "-" standing for a missing
          // principal. The interceptor test below gets "cid-42|Bearer k1".
          resp.set_next_page_token(logging::CorrelationID(ctx) + "|" + (principal ? *principal : "-"));
          return resp;
        });
    cp.ServerStreaming<v1::ExecuteCommandRequest, v1::ExecuteCommandResponse>(
        "ExecuteCommand", [this](const Context& ctx, const v1::ExecuteCommandRequest& req,
                                 ServerStream<v1::ExecuteCommandResponse>& out) -> RpcStatus {
          ++handler_runs;
          for (int i = 0; i < 3; ++i) {
            v1::ExecuteCommandResponse m;
            // Each id carries the agent, the index and the correlation id, so "a7-0-fresh" shows
            // the order of the messages as well as the Context value behind them.
            m.set_command_id(req.agent_id() + "-" + std::to_string(i) + "-" +
                             logging::CorrelationID(ctx));
            // A failed Send stops the loop, and the Context's error becomes the status of the
            // call.
            if (!out.Send(m)) return FromContextError(ctx);
          }
          return RpcStatus();
        });
    return cp;
  }

  // Atomic because the handlers run on the server's threads while the test reads the count on its
  // own.
  std::atomic<int> handler_runs{0};
};

TEST_F(ControlPlaneFixture, InterceptorsSeeCallShapesAndHandContextValuesOn) {
  Recorder rec;
  std::vector<std::string> order;
  std::mutex order_mu;
  // The interceptors run on server threads, so the shared list is changed only under order_mu.
  auto note = [&](std::string s) {
    std::lock_guard lock(order_mu);
    order.push_back(std::move(s));
  };
  Interceptor correlation = [&](const Context& ctx, Call& call, const Next& next) {
    note("correlation in");
    const std::string* id = FirstValue(call.IncomingMetadata(), "x-correlation-id");
    // The unary call below sends an id and the streaming call sends none, so the two calls cover
    // both branches.
    std::string cid = id ? *id : "fresh";
    call.SetTrailer("x-correlation-id", cid);
    // What is handed to next is the Context that later interceptors and the handler receive.
    // Passing plain ctx here would lose the correlation id.
    RpcStatus st = next(logging::WithCorrelationID(ctx, cid));
    note("correlation out " + CodeName(st.code()));
    return st;
  };
  Interceptor auth = [&](const Context& ctx, Call&, const Next& next) {
    note("auth in");
    // The call's metadata and peer are in the Context as well.
    const Metadata* md = IncomingMetadataFromContext(ctx);
    const Peer* peer = PeerFromContext(ctx);
    // Turns a missing Context value into a failed call, which the client side of the test then
    // reports through its check for an OK status.
    if (md == nullptr || peer == nullptr) return RpcStatus(Code::kInternal, "no call values");
    const std::string* who = FirstValue(*md, "authorization");
    RpcStatus st = next(WithValue(ctx, kPrincipalKey, who ? *who : std::string("anonymous")));
    note("auth out");
    return st;
  };
  std::vector<ServiceTable> tables;
  tables.push_back(table());
  // The list order is the nesting order: correlation is outermost, the recorder sits in the middle
  // and auth is closest to the handler. On the way out the order is reversed, so "auth out" is
  // noted before "correlation out".
  auto server = StartServer(std::move(tables), {correlation, rec.interceptor(), auth});
  ASSERT_NE(server, nullptr);
  auto stub = v1::ControlPlaneService::NewStub(Dial(*server));

  auto ctx = CallContext();
  ctx->AddMetadata("x-test", "unary");
  ctx->AddMetadata("x-correlation-id", "cid-42");
  ctx->AddMetadata("authorization", "Bearer k1");
  v1::ListAgentsResponse list;
  grpc::Status st = stub->ListAgents(ctx.get(), v1::ListAgentsRequest(), &list);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(list.next_page_token(), "cid-42|Bearer k1");
  // gRPC makes trailing metadata available to the client only once the call has finished.
  auto trailers = ctx->GetServerTrailingMetadata();
  auto it = trailers.find("x-correlation-id");
  ASSERT_NE(it, trailers.end());
  // The value is a string_ref, which need not end in a null byte, so the string is built with an
  // explicit size.
  EXPECT_EQ(std::string(it->second.data(), it->second.size()), "cid-42");

  auto sctx = CallContext();
  sctx->AddMetadata("x-test", "stream");
  v1::ExecuteCommandRequest req;
  req.set_agent_id("a7");
  auto reader = stub->ExecuteCommand(sctx.get(), req);
  std::vector<std::string> got;
  v1::ExecuteCommandResponse m;
  while (reader->Read(&m)) got.push_back(m.command_id());
  // Read returning false says only that no more messages will come. The status of the stream has
  // to be fetched with Finish.
  st = reader->Finish();
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(got, (std::vector<std::string>{"a7-0-fresh", "a7-1-fresh", "a7-2-fresh"}));

  auto seen = rec.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "/quillmar.hub.v1.ControlPlaneService/ListAgents");
  EXPECT_EQ(seen[0].kind, CallKind::kUnary);
  EXPECT_EQ(seen[0].test_header, "unary");
  EXPECT_TRUE(seen[0].has_request);
  // Only the prefix is compared, because the client's port differs from run to run.
  EXPECT_TRUE(seen[0].peer_address.starts_with("127.0.0.1:")) << seen[0].peer_address;
  EXPECT_EQ(seen[1].method, "/quillmar.hub.v1.ControlPlaneService/ExecuteCommand");
  EXPECT_EQ(seen[1].kind, CallKind::kServerStreaming);
  EXPECT_EQ(seen[1].test_header, "stream");
  EXPECT_FALSE(seen[1].has_request);
  EXPECT_EQ(handler_runs.load(), 2);

  // The two calls were made one after the other, so their notes do not interleave and the unary
  // and the streaming call must each leave the same four entries.
  std::lock_guard lock(order_mu);
  const std::vector<std::string> one_call = {"correlation in", "auth in", "auth out",
                                             "correlation out OK"};
  std::vector<std::string> want = one_call;
  want.insert(want.end(), one_call.begin(), one_call.end());
  EXPECT_EQ(order, want);
}

TEST_F(ControlPlaneFixture, RefusalEndsTheCallBeforeTheHandler) {
  std::vector<std::string> outcomes;
  std::mutex mu;
  // Placed outside deny, so it sees the refusal as the status that next returns. This is how an
  // outer interceptor can count calls that never got to a handler.
  Interceptor measure = [&](const Context& ctx, Call& call, const Next& next) {
    RpcStatus st = next(ctx);
    std::lock_guard lock(mu);
    outcomes.push_back(std::string(call.Method()) + " " + CodeName(st.code()));
    return st;
  };
  // Returning without calling next is what refuses the call: nothing further in runs, and the
  // returned status goes to the client together with the trailer set here.
  Interceptor deny = [](const Context&, Call& call, const Next&) {
    call.SetTrailer("x-refused-by", "policy");
    return RpcStatus(Code::kPermissionDenied, "auth: role readonly may not call " + call.FullMethod());
  };
  std::vector<ServiceTable> tables;
  tables.push_back(table());
  auto server = StartServer(std::move(tables), {measure, deny});
  ASSERT_NE(server, nullptr);
  auto stub = v1::ControlPlaneService::NewStub(Dial(*server));

  struct Case {
    std::string name;
    std::function<grpc::Status(grpc::ClientContext*)> call;
  };
  // Each entry wraps its stub method in the same signature, so unary and streaming refusals go
  // through identical checks. The name is also the tail of the method path expected in the error
  // message.
  const Case cases[] = {
      {"ListAgents",
       [&](grpc::ClientContext* c) {
         v1::ListAgentsResponse r;
         return stub->ListAgents(c, v1::ListAgentsRequest(), &r);
       }},
      {"ExecuteCommand",
       [&](grpc::ClientContext* c) {
         auto reader = stub->ExecuteCommand(c, v1::ExecuteCommandRequest());
         v1::ExecuteCommandResponse m;
         // The stream has to be read to its end before Finish. The first Read must already fail,
         // because the handler that would send messages did not run.
         EXPECT_FALSE(reader->Read(&m)) << "a refused stream sends nothing";
         return reader->Finish();
       }},
      // Refused before its Unimplemented answer.
      {"GetCommandStatus",
       [&](grpc::ClientContext* c) {
         v1::GetCommandStatusResponse r;
         return stub->GetCommandStatus(c, v1::GetCommandStatusRequest(), &r);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A grpc::ClientContext serves a single call and must not be reused, so each case gets a new
    // one.
    auto ctx = CallContext();
    grpc::Status st = c.call(ctx.get());
    EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(st.error_message(),
              "auth: role readonly may not call /quillmar.hub.v1.ControlPlaneService/" + c.name);
    auto trailers = ctx->GetServerTrailingMetadata();
    EXPECT_EQ(trailers.count("x-refused-by"), 1u);
  }
  // Zero for both implemented RPCs together, which shows that the refusal came before the handler
  // and did not merely replace its result.
  EXPECT_EQ(handler_runs.load(), 0);
  std::lock_guard lock(mu);
  // The calls ran in sequence, so the outcomes follow the order of the cases, and the RPC without
  // a handler is measured like the others.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ListAgents PermissionDenied",
                                                "ExecuteCommand PermissionDenied",
                                                "GetCommandStatus PermissionDenied"}));
}

TEST(Gate, UndecodableUnaryRequestIsRefusedBeforeInterceptors) {
  Recorder rec;
  std::atomic<int> runs{0};
  ServiceTable cp{std::string(kControlPlaneService)};
  cp.Unary<v1::GetAgentRequest, v1::GetAgentResponse>(
      "GetAgent", [&](const Context&, const v1::GetAgentRequest&) -> RpcResult<v1::GetAgentResponse> {
        ++runs;
        return v1::GetAgentResponse();
      });
  std::vector<ServiceTable> tables;
  tables.push_back(std::move(cp));
  auto server = StartServer(std::move(tables), {rec.interceptor()});
  ASSERT_NE(server, nullptr);

  // Field 1 (agent_id) as a length-delimited value that runs past the end.
  const std::string garbage("\x0a\x7f\x01", 3);
  // A generated stub can send only what it has serialized from a message, so the broken bytes go
  // through the generic stub, which passes a raw buffer under a method path given as text.
  grpc::GenericStub stub(Dial(*server));
  auto ctx = CallContext();
  grpc::Slice slice(garbage);
  grpc::ByteBuffer req(&slice, 1), resp;
  // The completion callback runs on a gRPC thread, so mu guards both status and done.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  grpc::Status status;
  stub.UnaryCall(ctx.get(), "/quillmar.hub.v1.ControlPlaneService/GetAgent", grpc::StubOptions(),
                 &req, &resp, [&](grpc::Status s) {
                   std::lock_guard lock(mu);
                   status = std::move(s);
                   done = true;
                   // Notified with the lock still held, so the waiting test cannot wake, return
                   // and destroy cv while this call is using it.
                   cv.notify_all();
                 });
  std::unique_lock lock(mu);
  // The predicate covers a callback that ran before the wait began as well as spurious wakeups.
  ASSERT_TRUE(cv.wait_for(lock, kLongWait, [&] { return done; }));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << status.error_message();
  // Decoding a unary request comes before the interceptors, so a request that fails there leaves
  // no record and no handler run.
  EXPECT_TRUE(rec.seen().empty());
  EXPECT_EQ(runs.load(), 0);
}

TEST(Gate, CancellingTheCallCancelsTheHandlersContext) {
  // started tells the test that the handler is about to wait, and ended tells it that handler_err
  // is complete. Both are declared before the server, so they are still there while a handler uses
  // them.
  Flag started, ended;
  std::string handler_err;
  ServiceTable cp{std::string(kControlPlaneService)};
  cp.ServerStreaming<v1::ExecuteCommandRequest, v1::ExecuteCommandResponse>(
      "ExecuteCommand", [&](const Context& ctx, const v1::ExecuteCommandRequest&,
                            ServerStream<v1::ExecuteCommandResponse>& out) -> RpcStatus {
        v1::ExecuteCommandResponse m;
        m.set_command_id("c");
        (void)out.Send(m);
        started.Set();
        // Waits for the caller to go away; the test fails on the flag's limit
        // rather than hang.
        ctx.WaitFor(std::chrono::seconds(60));
        handler_err = ctx.Err().message();
        // Sending on a cancelled call fails.
        bool send_failed = !out.Send(m).has_value();
        // Set only if the send failed, so the single wait on ended in the test checks two things:
        // that the handler woke up and that Send reported the cancelled call. handler_err is
        // written before this, which makes it ready to read after that wait.
        if (send_failed) ended.Set();
        return FromContextError(ctx);
      });
  cp.Unary<v1::GetAgentRequest, v1::GetAgentResponse>(
      "GetAgent", [&](const Context& ctx, const v1::GetAgentRequest&) -> RpcResult<v1::GetAgentResponse> {
        // Fails at once with a different code, so a deadline that did not arrive shows up as
        // INTERNAL and cannot be confused with the expected DEADLINE_EXCEEDED.
        if (!ctx.Deadline()) return RpcError(Code::kInternal, "no deadline in the Context");
        ctx.WaitFor(std::chrono::seconds(60));
        return std::unexpected(FromContextError(ctx));
      });
  std::vector<ServiceTable> tables;
  tables.push_back(std::move(cp));
  auto server = StartServer(std::move(tables));
  ASSERT_NE(server, nullptr);
  auto stub = v1::ControlPlaneService::NewStub(Dial(*server));

  auto ctx = CallContext();
  auto reader = stub->ExecuteCommand(ctx.get(), v1::ExecuteCommandRequest());
  v1::ExecuteCommandResponse m;
  // Receiving a message first proves that the stream is open, so TryCancel below acts on a call in
  // progress.
  ASSERT_TRUE(reader->Read(&m));
  ASSERT_TRUE(started.Wait());
  ctx->TryCancel();
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // The client's Finish can report CANCELLED before the handler has noticed, so handler_err must
  // not be read until this wait is over.
  ASSERT_TRUE(ended.Wait());
  EXPECT_EQ(handler_err, "context canceled");

  // The caller's deadline is the Context's.
  auto short_ctx = CallContext(std::chrono::milliseconds(300));
  v1::GetAgentResponse agent;
  // The handler would wait for up to 60 seconds, so an answer of DEADLINE_EXCEEDED comes from the
  // 300 millisecond deadline.
  grpc::Status st = stub->GetAgent(short_ctx.get(), v1::GetAgentRequest(), &agent);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << st.error_message();
}

// Building a faulty table raises nothing; Register is where the table is compared with the
// service's definition and the mistake reported. The servers in the loop are not started, so the
// handlers here serve only for their types and are not run.
TEST(Gate, RegistrationMistakesAreReported) {
  struct Case {
    std::string name;
    std::function<ServiceTable()> table;
    std::string want;  // part of the error text
  };
  const Case cases[] = {
      {"unknown service", [] { return ServiceTable("quillmar.hub.v1.NoService"); },
       "grpcserver: register quillmar.hub.v1.NoService: no such service"},
      {"unknown rpc",
       [] {
         // The name lacks the final "s" of ListAgents, so the service has no RPC to match it.
         ServiceTable t{std::string(kControlPlaneService)};
         t.Unary<v1::ListAgentsRequest, v1::ListAgentsResponse>(
             "ListAgent", [](const Context&, const v1::ListAgentsRequest&) {
               return RpcResult<v1::ListAgentsResponse>();
             });
         return t;
       },
       "no RPC ListAgent"},
      {"unary handler for a stream",
       [] {
         // The request and response types are right here; only the call shape is wrong.
         ServiceTable t{std::string(kControlPlaneService)};
         t.Unary<v1::ExecuteCommandRequest, v1::ExecuteCommandResponse>(
             "ExecuteCommand", [](const Context&, const v1::ExecuteCommandRequest&) {
               return RpcResult<v1::ExecuteCommandResponse>();
             });
         return t;
       },
       "ExecuteCommand is server-streaming, the handler is unary"},
      {"wrong request type",
       [] {
         ServiceTable t{std::string(kControlPlaneService)};
         // The response type matches ListAgents and the request type does not, so the error has to
         // name the request types, both the expected and the given one.
         t.Unary<v1::GetAgentRequest, v1::ListAgentsResponse>(
             "ListAgents",
             [](const Context&, const v1::GetAgentRequest&) { return RpcResult<v1::ListAgentsResponse>(); });
         return t;
       },
       "ListAgents takes quillmar.hub.v1.ListAgentsRequest, not quillmar.hub.v1.GetAgentRequest"},
      {"two handlers",
       [] {
         ServiceTable t{std::string(kControlPlaneService)};
         // The second pass adds a handler under a name that is already taken. The table keeps
         // quiet about it until it is registered.
         for (int i = 0; i < 2; ++i) {
           t.Unary<v1::ListAgentsRequest, v1::ListAgentsResponse>(
               "ListAgents", [](const Context&, const v1::ListAgentsRequest&) {
                 return RpcResult<v1::ListAgentsResponse>();
               });
         }
         return t;
       },
       "two handlers for ListAgents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so the check for an empty service list cannot be affected by an
    // earlier one.
    auto server = Server::New(Local());
    ASSERT_TRUE(server.has_value());
    auto st = (*server)->Register(c.table());
    ASSERT_FALSE(st.has_value());
    // Matches a part of the text, since some cases give only the end of the message and leave out
    // its prefix.
    EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
    // A refused table must leave no trace: the service is not listed in a half-registered state.
    EXPECT_TRUE((*server)->Services().empty());
  }

  auto server = Server::New(Local());
  ASSERT_TRUE(server.has_value());
  // A table without any handlers is valid, so the next attempt fails only because the name is
  // taken.
  ASSERT_TRUE((*server)->Register(ServiceTable(std::string(kStateService))).has_value());
  auto twice = (*server)->Register(ServiceTable(std::string(kStateService)));
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message(), "grpcserver: register quillmar.hub.v1.StateService: already registered");
  ASSERT_TRUE((*server)->Start().has_value());
  // The event service is not registered yet, so the one reason left to refuse it is that the
  // server has started. The check is made against the error value and not its text.
  EXPECT_TRUE(Is((*server)->Register(ServiceTable(std::string(kEventService))), kErrServerStarted));
}

TEST(Gate, APIServicesRegisterInTheirOrderEachOnlyWhenPresent) {
  auto server = Server::New(Local());
  ASSERT_TRUE(server.has_value());
  APIServices svcs;
  // Filled in a different order from the one expected below: cluster, events, identity comes out
  // as identity, event, cluster. The control plane and state services lead the list although no
  // table was given for them.
  svcs.cluster.emplace(std::string(kClusterService));
  svcs.events.emplace(std::string(kEventService));
  svcs.identity.emplace(std::string(kIdentityService));
  ASSERT_TRUE(RegisterAPIServices(**server, std::move(svcs)).has_value());
  EXPECT_EQ((*server)->Services(),
            (std::vector<std::string>{"quillmar.hub.v1.ControlPlaneService", "quillmar.hub.v1.StateService",
                                      "quillmar.hub.v1.IdentityService", "quillmar.hub.v1.EventService",
                                      "quillmar.hub.v1.ClusterService"}));

  auto other = Server::New(Local());
  ASSERT_TRUE(other.has_value());
  APIServices misplaced;
  // The slot decides which service is meant and the table carries its own name, so the two can
  // disagree. The error names the slot's service first and the table's second.
  misplaced.policy.emplace(std::string(kSecretsService));
  auto st = RegisterAPIServices(**other, std::move(misplaced));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "grpcserver: the table for quillmar.hub.v1.PolicyService is for quillmar.hub.v1.SecretsService");
  // Not even the control plane and state services are listed, so the mismatch is found before
  // anything is registered and a failed call leaves the server as it was.
  EXPECT_TRUE((*other)->Services().empty());
}

}  // namespace
}  // namespace qmhub::grpcserver
