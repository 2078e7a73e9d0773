// Stopping the gate: streams are told to end as soon as stopping begins,
// other calls may finish until the deadline, then what is left is cancelled;
// a handler that ignores its Context cannot hold the stop up.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "grpcserver/test_support.h"
#include "quillmar/hub/v1/controlplane.grpc.pb.h"

namespace qmhub::grpcserver {
namespace {

namespace v1 = ::quillmar::hub::v1;
using namespace testing;  // NOLINT(google-build-using-namespace)

// ListAgents called on a thread of its own: its status lands in status, its
// answer in *list when given.
std::thread listAgentsOnAThread(v1::ControlPlaneService::Stub& stub, grpc::Status& status,
                                v1::ListAgentsResponse* list = nullptr) {
  return std::thread([&stub, &status, list] {
    auto ctx = CallContext();
    v1::ListAgentsResponse answer;
    status = stub.ListAgents(ctx.get(), v1::ListAgentsRequest(), &answer);
    if (list != nullptr) *list = answer;
  });
}

TEST(Lifecycle, StopEndsStreamsAndLetsUnaryCallsFinish) {
  Flag stream_started, stream_ended, unary_started;
  ServiceTable cp{std::string(kControlPlaneService)};
  cp.ServerStreaming<v1::ExecuteCommandRequest, v1::ExecuteCommandResponse>(
      "ExecuteCommand", [&](const Context& ctx, const v1::ExecuteCommandRequest&,
                            ServerStream<v1::ExecuteCommandResponse>&) -> RpcStatus {
        stream_started.Set();
        ctx.WaitFor(std::chrono::seconds(60));  // a subscription: runs until told to end
        stream_ended.Set();
        return RpcStatus(Code::kUnavailable, "server stopping");
      });
  cp.Unary<v1::ListAgentsRequest, v1::ListAgentsResponse>(
      "ListAgents",
      [&](const Context& ctx, const v1::ListAgentsRequest&) -> RpcResult<v1::ListAgentsResponse> {
        unary_started.Set();
        // Still running when the stop begins; finishes within the grace.
        if (!stream_ended.Wait()) return RpcError(Code::kFailedPrecondition, "streams kept running");
        if (ctx.Done()) return RpcError(Code::kFailedPrecondition, "unary call cancelled early");
        v1::ListAgentsResponse resp;
        resp.set_total_count(5);
        return resp;
      });
  std::vector<ServiceTable> tables;
  tables.push_back(std::move(cp));
  auto server = StartServer(std::move(tables));
  ASSERT_NE(server, nullptr);
  auto stub = v1::ControlPlaneService::NewStub(Dial(*server));

  grpc::Status stream_status;
  std::thread streamer([&] {
    auto ctx = CallContext();
    auto reader = stub->ExecuteCommand(ctx.get(), v1::ExecuteCommandRequest());
    v1::ExecuteCommandResponse m;
    while (reader->Read(&m)) {
    }
    stream_status = reader->Finish();
  });
  ASSERT_TRUE(stream_started.Wait());

  grpc::Status unary_status;
  v1::ListAgentsResponse list;
  std::thread caller = listAgentsOnAThread(*stub, unary_status, &list);
  ASSERT_TRUE(unary_started.Wait());

  server->Stop(std::chrono::seconds(60));
  caller.join();
  streamer.join();
  EXPECT_TRUE(unary_status.ok()) << unary_status.error_message();
  EXPECT_EQ(list.total_count(), 5);
  EXPECT_EQ(stream_status.error_code(), grpc::StatusCode::UNAVAILABLE) << stream_status.error_message();
  EXPECT_EQ(stream_status.error_message(), "server stopping");

  // A stopped server takes no calls.
  auto ctx = CallContext(std::chrono::seconds(5));
  grpc::Status after = stub->ListAgents(ctx.get(), v1::ListAgentsRequest(), &list);
  EXPECT_FALSE(after.ok());
}

// Calls open for longer than a second are asked about cancellation less
// often, yet a long stream whose caller goes still sees its Context end
// within moments (a few hundred milliseconds; bounded generously here),
// every one of many.
TEST(Lifecycle, LongStreamsCancelledByTheirCallersEndPromptly) {
  constexpr int kStreams = 40;
  std::atomic<int> started{0};
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> ended_at;
  ServiceTable cp{std::string(kControlPlaneService)};
  cp.ServerStreaming<v1::ExecuteCommandRequest, v1::ExecuteCommandResponse>(
      "ExecuteCommand", [&](const Context& ctx, const v1::ExecuteCommandRequest&,
                            ServerStream<v1::ExecuteCommandResponse>&) -> RpcStatus {
        ++started;
        ctx.WaitFor(std::chrono::seconds(60));
        std::lock_guard lk(mu);
        ended_at.push_back(std::chrono::steady_clock::now());
        return RpcStatus();
      });
  std::vector<ServiceTable> tables;
  tables.push_back(std::move(cp));
  auto server = StartServer(std::move(tables));
  ASSERT_NE(server, nullptr);
  auto stub = v1::ControlPlaneService::NewStub(Dial(*server));

  std::vector<std::unique_ptr<grpc::ClientContext>> ctxs;
  std::vector<std::unique_ptr<grpc::ClientReader<v1::ExecuteCommandResponse>>> readers;
  for (int i = 0; i < kStreams; ++i) {
    ctxs.push_back(CallContext());
    readers.push_back(stub->ExecuteCommand(ctxs.back().get(), v1::ExecuteCommandRequest()));
  }
  const auto until = std::chrono::steady_clock::now() + kLongWait;
  while (started < kStreams && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(started, kStreams);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the first second
  const auto cancelled = std::chrono::steady_clock::now();
  for (auto& c : ctxs) c->TryCancel();
  for (auto& r : readers) (void)r->Finish();
  const auto limit = cancelled + std::chrono::seconds(10);
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (static_cast<int>(ended_at.size()) == kStreams) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "streams still open";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lk(mu);
  for (const auto& t : ended_at) EXPECT_LT(t - cancelled, std::chrono::seconds(3));
  server->Stop(std::chrono::seconds(5));
}

TEST(Lifecycle, CallsLeftAtTheDeadlineAreCancelled) {
  Flag started;
  std::string handler_err;
  ServiceTable cp{std::string(kControlPlaneService)};
  cp.Unary<v1::ListAgentsRequest, v1::ListAgentsResponse>(
      "ListAgents",
      [&](const Context& ctx, const v1::ListAgentsRequest&) -> RpcResult<v1::ListAgentsResponse> {
        started.Set();
        ctx.WaitFor(std::chrono::seconds(60));
        handler_err = ctx.Err().message();
        return std::unexpected(FromContextError(ctx));
      });
  std::vector<ServiceTable> tables;
  tables.push_back(std::move(cp));
  auto server = StartServer(std::move(tables));
  ASSERT_NE(server, nullptr);
  auto stub = v1::ControlPlaneService::NewStub(Dial(*server));

  grpc::Status status;
  std::thread caller = listAgentsOnAThread(*stub, status);
  ASSERT_TRUE(started.Wait());
  server->Stop(std::chrono::milliseconds(100));
  caller.join();
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(handler_err, "context canceled");
}

TEST(Lifecycle, AHandlerIgnoringItsContextDoesNotHoldTheStop) {
  Flag started, release, finished;
  ServiceTable cp{std::string(kControlPlaneService)};
  cp.Unary<v1::ListAgentsRequest, v1::ListAgentsResponse>(
      "ListAgents", [&](const Context&, const v1::ListAgentsRequest&) -> RpcResult<v1::ListAgentsResponse> {
        started.Set();
        release.Wait(std::chrono::seconds(120));
        finished.Set();
        return v1::ListAgentsResponse();
      });
  ServerOptions opts;
  opts.listen_addr = "127.0.0.1:0";
  opts.handler_drain = std::chrono::milliseconds(100);
  auto made = Server::New(std::move(opts));
  ASSERT_TRUE(made.has_value());
  std::unique_ptr<Server> server = std::move(*made);
  ASSERT_TRUE(server->Register(std::move(cp)).has_value());
  ASSERT_TRUE(server->Start().has_value());
  auto stub = v1::ControlPlaneService::NewStub(Dial(*server));

  grpc::Status status;
  std::thread caller = listAgentsOnAThread(*stub, status);
  ASSERT_TRUE(started.Wait());
  server->Stop(std::chrono::milliseconds(50));
  caller.join();
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(finished.IsSet());

  // The handler outlives the server object without harm.
  server.reset();
  release.Set();
  EXPECT_TRUE(finished.Wait());
}

}  // namespace
}  // namespace qmhub::grpcserver
