// The authentication interceptor in the gRPC serving layer: real listener,
// real client, keys in a SQLite store.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "auth/apikey.h"
#include "auth/grpc_interceptor.h"
#include "auth/rbac.h"
#include "auth_testing.h"
#include "grpcserver/server.h"
#include "quillmar/hub/v1/controlplane.grpc.pb.h"
#include "quillmar/hub/v1/coordination.grpc.pb.h"
#include "quillmar/hub/v1/state.grpc.pb.h"

namespace qmhub::auth {
namespace {

namespace v1 = ::quillmar::hub::v1;
using testing::SQLiteStore;

// The three plaintext test keys, each 43 characters long. The fixture stores them with different
// roles, and the tests send them with or without a "Bearer " prefix.
constexpr const char* kAdminKey = "gateAdminKey0123456789abcdefghijklmnopqrstu";
constexpr const char* kReadOnlyKey = "gateReadonlyKey0123456789abcdefghijklmnopqr";
constexpr const char* kOperatorKey = "gateOperatorKey0123456789abcdefghijklmnopqr";

// Runs a real server on loopback with the authentication interceptor in front of three stub
// services. Handlers and the decision callback capture the fixture and run on server threads, so
// what they write is guarded by mu_. Each stub succeeds whenever it is reached, so a refusal seen
// by the client comes from the layer in front of it.
class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // AddKey returns the ID that handlers later report through the principal. The read-only ID is
    // not kept because that key is only used for a refusal.
    admin_id_ = store_.AddKey(kAdminKey, "admin");
    store_.AddKey(kReadOnlyKey, "readonly");
    operator_id_ = store_.AddKey(kOperatorKey, "operator");

    // As the start-up sequence builds it.
    InterceptorConfig cfg = NewServerInterceptorConfig(*store_);
    // Counts every call of the callback and ignores its arguments, so allowed and refused requests
    // weigh the same.
    cfg.OnAuthDecision = [this](const Context&, std::string_view, const Principal*, bool,
                                const Error&) {
      std::lock_guard lock(mu_);
      ++decisions_;
    };
    auto interceptor = NewGRPCInterceptor(std::move(cfg));
    // A fatal failure here leaves SetUp early and skips the test body, but TearDown still runs,
    // possibly with server_ null.
    ASSERT_TRUE(interceptor.has_value()) << interceptor.error().message();

    grpcserver::ServerOptions opts;
    // Port 0 lets the system choose a free port, so parallel test runs do not collide. The real
    // number is read with Port() after Start.
    opts.listen_addr = "127.0.0.1:0";
    opts.interceptors = {*interceptor};
    auto server = grpcserver::Server::New(std::move(opts));
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);

    grpcserver::ServiceTable cp(std::string(grpcserver::kControlPlaneService));
    cp.Unary<v1::ServerStatusRequest, v1::ServerStatusResponse>(
        "ServerStatus",
        [this](const Context& ctx,
               const v1::ServerStatusRequest&) -> grpcserver::RpcResult<v1::ServerStatusResponse> {
          v1::ServerStatusResponse resp;
          // The mode field is borrowed to carry the caller's principal ID back to the client.
          resp.set_mode(seenBy(ctx));
          return resp;
        });
    grpcserver::ServiceTable st(std::string(grpcserver::kStateService));
    st.ServerStreaming<v1::ApplyStateRequest, v1::ApplyStateResponse>(
        "ApplyState",
        [this](const Context& ctx, const v1::ApplyStateRequest&,
               grpcserver::ServerStream<v1::ApplyStateResponse>&) -> grpcserver::RpcStatus {
          // This stream sends no messages, so the ID reaches the test through a fixture member,
          // written under the lock.
          std::lock_guard lock(mu_);
          stream_principal_ = seenBy(ctx);
          return grpcserver::RpcStatus();
        });
    grpcserver::ServiceTable coord(std::string(grpcserver::kCoordinationService));
    coord.Unary<v1::ClusterHealthRequest, v1::ClusterHealthResponse>(
        "ClusterHealth",
        [](const Context&,
           const v1::ClusterHealthRequest&) -> grpcserver::RpcResult<v1::ClusterHealthResponse> {
          return v1::ClusterHealthResponse();
        });
    // All three tables are registered before Start, and the channel is built last because it needs
    // the port.
    ASSERT_TRUE(server_->Register(std::move(cp)).has_value());
    ASSERT_TRUE(server_->Register(std::move(st)).has_value());
    ASSERT_TRUE(server_->Register(std::move(coord)).has_value());
    ASSERT_TRUE(server_->Start().has_value());
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->Port()),
                                   grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    // The server is stopped here because its callbacks use mu_, which is declared after server_
    // and would therefore be destroyed before it.
    if (server_) server_->Stop(std::chrono::seconds(10));
  }

  static std::string seenBy(const Context& ctx) {
    const Principal* p = PrincipalFromContext(ctx);
    // The marker keeps a missing principal distinct from any stored ID in a failed comparison.
    return p ? p->ID : "<none>";
  }

  // A ClientContext serves a single RPC and cannot be copied or moved, hence a fresh heap object
  // per call. The 30-second deadline turns a hung server into a failed status. An empty argument
  // sends no authorization header at all, which differs from sending an empty one.
  static std::unique_ptr<grpc::ClientContext> call(const std::string& authorization) {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    if (!authorization.empty()) ctx->AddMetadata("authorization", authorization);
    return ctx;
  }

  grpc::Status serverStatus(const std::string& authorization, v1::ServerStatusResponse* out) {
    auto stub = v1::ControlPlaneService::NewStub(channel_);
    // The temporary context lives until the end of the full expression, which is after the
    // blocking call has returned.
    return stub->ServerStatus(call(authorization).get(), v1::ServerStatusRequest(), out);
  }

  grpc::Status applyState(const std::string& authorization) {
    auto stub = v1::StateService::NewStub(channel_);
    // Unlike the unary helper, this one needs a named context, since it must outlive the reader.
    auto ctx = call(authorization);
    auto reader = stub->ApplyState(ctx.get(), v1::ApplyStateRequest());
    v1::ApplyStateResponse msg;
    // Read returns false at the end of the stream or on refusal. Only then does Finish deliver the
    // final status.
    while (reader->Read(&msg)) {
    }
    return reader->Finish();
  }

  SQLiteStore store_;
  std::unique_ptr<grpcserver::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::string admin_id_, operator_id_;
  // Guards decisions_ and stream_principal_.
  std::mutex mu_;
  int decisions_ = 0;
  std::string stream_principal_;
};

TEST_F(GateTest, HandlersSeeThePrincipalOfUnaryAndStreamingCalls) {
  v1::ServerStatusResponse resp;
  grpc::Status st = serverStatus(std::string("Bearer ") + kAdminKey, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.mode(), admin_id_);

  st = applyState(kOperatorKey);  // the bare key works as well
  ASSERT_TRUE(st.ok()) << st.error_message();
  // Held to the end of the test, which works only because no further RPC follows: the callback
  // would block on the same mutex.
  std::lock_guard lock(mu_);
  EXPECT_EQ(stream_principal_, operator_id_);
  EXPECT_EQ(decisions_, 2);
}

TEST_F(GateTest, RefusalsCarryTheirCodesAndTexts) {
  grpc::Status ro = applyState(std::string("Bearer ") + kReadOnlyKey);
  EXPECT_EQ(ro.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(ro.error_message(),
            "auth: unauthorized: method \"/quillmar.hub.v1.StateService/ApplyState\" requires "
            "operator; principal has readonly");

  v1::ServerStatusResponse resp;
  grpc::Status anon = serverStatus("", &resp);
  EXPECT_EQ(anon.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(anon.error_message(),
            "auth: unauthorized: method \"/quillmar.hub.v1.ControlPlaneService/ServerStatus\" "
            "requires authentication");

  auto coord = v1::CoordinationService::NewStub(channel_);
  v1::ClusterHealthResponse health;
  // Admin satisfies every role requirement, so this refusal rests on how the caller authenticated
  // and not on its role.
  grpc::Status mtls = coord->ClusterHealth(call(std::string("Bearer ") + kAdminKey).get(),
                                           v1::ClusterHealthRequest(), &health);
  EXPECT_EQ(mtls.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(mtls.error_message(),
            "auth: unauthorized: method \"/quillmar.hub.v1.CoordinationService/ClusterHealth\" "
            "requires mTLS");
}

// Five bad keys lock the peer, and the fifth still gets the ordinary UNAUTHENTICATED answer. The
// valid admin key is then refused too, because the lock applies to the peer, not to the key.
TEST_F(GateTest, LockedOutPeerGetsResourceExhaustedWithoutADecision) {
  v1::ServerStatusResponse resp;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(serverStatus("Bearer not-a-key", &resp).error_code(),
              grpc::StatusCode::UNAUTHENTICATED);
  }
  int before;
  {
    // The inner scope releases the mutex before the next RPC, whose callback might need it.
    std::lock_guard lock(mu_);
    before = decisions_;
  }
  grpc::Status locked = serverStatus(std::string("Bearer ") + kAdminKey, &resp);
  EXPECT_EQ(locked.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(locked.error_message(), "auth: rate limited");
  grpc::Status stream_locked = applyState(std::string("Bearer ") + kAdminKey);
  EXPECT_EQ(stream_locked.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  std::lock_guard lock(mu_);
  // Comparing with the earlier count leaves open how many decisions the five failures made; only
  // the two locked calls must add none.
  EXPECT_EQ(decisions_, before);
}

}  // namespace
}  // namespace qmhub::auth
