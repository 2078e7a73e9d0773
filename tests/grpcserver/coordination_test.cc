// The coordination service through the gate and its client: implemented and
// Unimplemented RPCs, call options, deadlines and cancellation of the request
// Context, and a peer that is not there.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "grpcserver/coordination.h"
#include "grpcserver/test_support.h"

namespace qmhub::grpcserver {
namespace {

namespace v1 = ::quillmar::hub::v1;
using namespace testing;  // NOLINT(google-build-using-namespace)

// Answers LookupLeader and NodeHeartbeat; the rest is the Unimplemented base.
class Member final : public UnimplementedCoordinationServiceServer {
 public:
  // The response doubles as a report of what reached the server: is_self is true when the Context
  // carries a deadline, and leader_address collects the values sent under x-order.
  RpcResult<v1::LookupLeaderResponse> LookupLeader(const Context& ctx,
                                                   const v1::LookupLeaderRequest&) override {
    v1::LookupLeaderResponse resp;
    resp.set_leader_id("member-2");
    resp.set_is_self(ctx.Deadline().has_value());  // the caller's deadline arrived
    if (const Metadata* md = IncomingMetadataFromContext(ctx)) {
      for (const auto& [k, v] : *md) {
        // Appends rather than assigns, so repeated values stay visible in the order the metadata
        // yields them: "1", "2" and "3" build up to "123".
        if (k == "x-order") resp.set_leader_address(resp.leader_address() + v);
      }
    }
    return resp;
  }
  RpcResult<v1::NodeHeartbeatResponse> NodeHeartbeat(const Context& ctx,
                                                     const v1::NodeHeartbeatRequest& req) override {
    // The node id "slow" selects the blocking path, which holds the call open until its Context
    // ends or 60 seconds pass. Any other id, including the empty default, is answered at once.
    if (req.from_node_id() == "slow") {
      // Set before the wait, so that a test can cancel knowing the handler is already running.
      heartbeat_started.Set();
      ctx.WaitFor(std::chrono::seconds(60));
      // Written on the handler's side while the test waits elsewhere. A test may read it only once
      // the handler has finished.
      heartbeat_err = ctx.Err().message();
      return std::unexpected(FromContextError(ctx));
    }
    v1::NodeHeartbeatResponse resp;
    resp.set_member_id("member-2");
    return resp;
  }

  Flag heartbeat_started;
  std::string heartbeat_err;
};

class Coordination : public ::testing::Test {
 protected:
  // The service must be registered before Start, because a started server refuses registration.
  // The client is dialled last, when there is a running server to reach. The fixture keeps its own
  // shared pointer to the Member so that tests can look at what the handlers recorded.
  void SetUp() override {
    member_ = std::make_shared<Member>();
    auto made = Server::New(Local());
    ASSERT_TRUE(made.has_value());
    server_ = std::move(*made);
    ASSERT_TRUE(RegisterCoordinationServiceServer(*server_, member_).has_value());
    ASSERT_TRUE(server_->Start().has_value());
    client_ = NewCoordinationServiceClient(Dial(*server_));
  }

  // Returns only the Context and parks its cancel function in cancels_. Calling cancel here would
  // end the Context before the RPC could use it, so the deadline is what ends it.
  static Context withTimeout(std::chrono::nanoseconds d) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), d);
    cancels_.push_back(cancel);
    return ctx;
  }

  std::shared_ptr<Member> member_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<CoordinationServiceClient> client_;
  // Static because withTimeout is static. The list is therefore shared by the tests of this
  // fixture and outlives each fixture object.
  static inline std::vector<CancelFunc> cancels_;
};

TEST_F(Coordination, ImplementedAndUnimplementedRpcs) {
  auto leader = client_->LookupLeader(withTimeout(kLongWait), v1::LookupLeaderRequest());
  ASSERT_TRUE(leader.has_value()) << leader.error().ToString();
  EXPECT_EQ(leader->leader_id(), "member-2");
  EXPECT_TRUE(leader->is_self()) << "the Context's deadline bounds the call";

  auto hb = client_->NodeHeartbeat(withTimeout(kLongWait), v1::NodeHeartbeatRequest());
  ASSERT_TRUE(hb.has_value());
  EXPECT_EQ(hb->member_id(), "member-2");

  struct Case {
    std::string rpc;
    std::function<RpcStatus()> call;
  };
  // One Context serves all four calls below, so kLongWait is their common budget and not a limit
  // for each.
  Context ctx = withTimeout(kLongWait);
  const Case cases[] = {
      {"ClusterHealth", [&] { return client_->ClusterHealth(ctx, {}).error(); }},
      {"NATSStatus", [&] { return client_->NATSStatus(ctx, {}).error(); }},
      {"RecoveryCoordinate", [&] { return client_->RecoveryCoordinate(ctx, {}).error(); }},
      {"PropagateState", [&] { return client_->PropagateState(ctx, {}).error(); }},
  };
  // Member overrides none of these four, so the answer comes from the Unimplemented base, whose
  // text carries the bare RPC name, as in "method ClusterHealth not implemented".
  for (const auto& c : cases) {
    RpcStatus st = c.call();
    EXPECT_EQ(st.code(), Code::kUnimplemented) << c.rpc;
    EXPECT_EQ(st.message(), "method " + c.rpc + " not implemented");
  }
}

TEST_F(Coordination, CallOptionsApplyInTheirOrder) {
  // The same key is given three times on purpose: an option that replaced earlier values would
  // leave "3", and one applied in reverse would give "321".
  auto leader = client_->LookupLeader(
      withTimeout(kLongWait), v1::LookupLeaderRequest(),
      {WithOutgoingMetadata("x-order", "1"), WithOutgoingMetadata("x-order", "2"),
       WithOutgoingMetadata("x-order", "3")});
  ASSERT_TRUE(leader.has_value()) << leader.error().ToString();
  EXPECT_EQ(leader->leader_address(), "123");
}

TEST_F(Coordination, CancellingTheRequestContextCancelsTheCall) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The call below blocks this thread, so the cancellation has to come from another one. It waits
  // for the handler's flag first, which makes this a test of cancelling a running call and not one
  // that was still to be sent.
  std::thread canceller([&, cancel = cancel] {
    if (member_->heartbeat_started.Wait()) cancel();
  });
  v1::NodeHeartbeatRequest req;
  req.set_from_node_id("slow");
  auto hb = client_->NodeHeartbeat(ctx, req);
  // Joined before the first ASSERT, since a failed ASSERT returns from the test and destroying a
  // joinable std::thread terminates the process.
  canceller.join();
  ASSERT_FALSE(hb.has_value());
  EXPECT_EQ(hb.error().code(), Code::kCanceled) << hb.error().ToString();

  // A Context that has already ended makes no call.
  auto again = client_->LookupLeader(ctx, v1::LookupLeaderRequest());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code(), Code::kCanceled);
}

TEST_F(Coordination, RequestDeadlineEndsTheCallOnBothSides) {
  v1::NodeHeartbeatRequest req;
  req.set_from_node_id("slow");
  // 300 milliseconds leaves time to reach the handler yet is far below its 60 second wait, so the
  // deadline is what ends the call.
  auto hb = client_->NodeHeartbeat(withTimeout(std::chrono::milliseconds(300)), req);
  ASSERT_FALSE(hb.has_value());
  EXPECT_EQ(hb.error().code(), Code::kDeadlineExceeded) << hb.error().ToString();
  server_->Stop(std::chrono::seconds(30));  // waits for the handler
  // The client can see its deadline pass before the handler has noted the error, so this read
  // depends on the Stop above having waited for the handler.
  EXPECT_FALSE(member_->heartbeat_err.empty());
}

TEST(CoordinationRegistration, MissingImplementationFailsAtRegistration) {
  auto made = Server::New(Local());
  ASSERT_TRUE(made.has_value());
  // A null implementation has to be refused here, while the server is being set up, and must leave
  // no service behind.
  auto st = RegisterCoordinationServiceServer(**made, nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE((*made)->Services().empty());
}

// A port that nothing listens on: bound once and released.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel to choose a free port.
  addr.sin_port = 0;
  // 0 marks failure for the caller, which checks for it before dialling.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  socklen_t len = sizeof addr;
  // bind does not write the chosen port back into addr, so it has to be read from the socket
  // before the close.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  // sin_port is in network byte order. Without the conversion, port 50000 (0xC350) would read as
  // 20675 (0x50C3) on a little-endian machine.
  return ntohs(addr.sin_port);
}

TEST(CoordinationClient, ClosedPortAnswersPromptlyWithTheTransportCode) {
  int port = closedPort();
  ASSERT_NE(port, 0);
  auto client = NewCoordinationServiceClient(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  struct Case {
    std::string name;
    CoordinationServiceClient::Options opts;
  };
  // By default gRPC fails a call once the connection attempt fails, which gives Unavailable. With
  // wait-for-ready the call stays queued while the channel cannot connect, so the Context's
  // deadline has to end it. The check below accepts either code for both cases.
  const Case cases[] = {{"fail fast", {}}, {"wait for ready", {WaitForReady()}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so the second one gets its full second even if the first used all
    // of its own.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(1));
    auto hb = client->NodeHeartbeat(ctx, v1::NodeHeartbeatRequest(), c.opts);
    cancel();
    ASSERT_FALSE(hb.has_value());
    EXPECT_TRUE(hb.error().code() == Code::kUnavailable || hb.error().code() == Code::kDeadlineExceeded)
        << hb.error().ToString();
  }

  // A null channel still yields a usable client; the failure shows up as an Unavailable answer
  // when an RPC is made.
  auto none = NewCoordinationServiceClient(nullptr);
  auto r = none->ClusterHealth(Context::Background(), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), Code::kUnavailable);
}

}  // namespace
}  // namespace qmhub::grpcserver
