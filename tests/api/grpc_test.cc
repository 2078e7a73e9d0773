// The generated service code links and speaks to itself: an in-process server
// carrying the generated coordination base, reached through the generated
// client.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "quillmar/hub/v1/agent.grpc.pb.h"
#include "quillmar/hub/v1/coordination.grpc.pb.h"

namespace qmhub::api {
namespace {

namespace v1 = ::quillmar::hub::v1;

// Answers one RPC and leaves the rest to the generated base.
class LeaderOnly final : public v1::CoordinationService::Service {
 public:
  // Both values differ from the proto3 defaults of "" and false, so the client can tell this
  // answer from an empty response that merely came back OK.
  grpc::Status LookupLeader(grpc::ServerContext*, const v1::LookupLeaderRequest*,
                            v1::LookupLeaderResponse* resp) override {
    resp->set_leader_id("member-2");
    resp->set_is_self(true);
    return grpc::Status::OK;
  }
};

class CoordinationInProcess : public ::testing::Test {
 protected:
  // Runs before each test, so each one gets a fresh server. No listening port is added: the
  // channel from InProcessChannel is the sole way in.
  void SetUp() override {
    grpc::ServerBuilder builder;
    // The builder takes a plain pointer and no ownership, so service_ has to outlive server_.
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    channel_ = server_->InProcessChannel(grpc::ChannelArguments());
  }
  void TearDown() override {
    // TearDown still runs when the assertion in SetUp failed, hence the null check. Calls still
    // open after ten seconds are cancelled.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(10));
  }

  // A ClientContext serves a single RPC, so each call needs a new one. The deadline turns a hang
  // into a failed status.
  static std::unique_ptr<grpc::ClientContext> call() {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    return ctx;
  }

  // Members are destroyed in reverse order: channel, then server, then the service the server
  // points to.
  LeaderOnly service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(CoordinationInProcess, ClientReachesImplementedAndBaseRpcs) {
  auto client = v1::CoordinationService::NewStub(channel_);

  v1::LookupLeaderResponse leader;
  auto ctx = call();
  grpc::Status st = client->LookupLeader(ctx.get(), v1::LookupLeaderRequest(), &leader);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(leader.leader_id(), "member-2");
  EXPECT_TRUE(leader.is_self());

  v1::ClusterHealthResponse health;
  ctx = call();
  st = client->ClusterHealth(ctx.get(), v1::ClusterHealthRequest(), &health);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(CoordinationInProcess, UnregisteredServiceIsUnimplemented) {
  // Creating a stub checks nothing on the server; the absent service shows up when Register is
  // called.
  auto agent = v1::AgentService::NewStub(channel_);
  v1::RegisterResponse resp;
  auto ctx = call();
  grpc::Status st = agent->Register(ctx.get(), v1::RegisterRequest(), &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

}  // namespace
}  // namespace qmhub::api
