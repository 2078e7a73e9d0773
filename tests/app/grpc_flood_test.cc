// Floods of HTTP/2 streams at the real executable's gRPC port, spoken below
// any gRPC library by a small frame writer: the server advertises a limit of
// concurrent streams and keeps to it, and a client without a key that opens
// and cancels streams as fast as it can (a "rapid reset") neither keeps other
// callers from their answers nor makes the server grow threads or keep the
// memory, and has its connection closed.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/server_process_testing.h"
#include "grpcserver/h2_testing.h"
#include "grpcserver/server.h"
#include "kit/files.h"
#include "kit/proc_testing.h"
#include "kit/process.h"
#include "quillmar/hub/v1/controlplane.grpc.pb.h"

namespace qmhub::app {
namespace {

using qmhub::app::testing::DevelopmentKey;
using qmhub::app::testing::plainDevConfig;
using qmhub::app::testing::ServerProcess;
using qmhub::grpcserver::testing::H2Client;
using qmhub::testing::Eventually;
using qmhub::testing::FreePort;
using qmhub::testing::TempDir;
namespace h2 = qmhub::grpcserver::testing::h2;
namespace v1 = ::quillmar::hub::v1;

constexpr const char* kListAgents = "/quillmar.hub.v1.ControlPlaneService/ListAgents";

// Threads and resident kilobytes of a process, from /proc/<pid>/status.
struct ProcUsage {
  long threads = 0;
  long rss_kb = 0;
};

ProcUsage usageOf(pid_t pid) {
  ProcUsage u;
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("Threads:", 0) == 0) u.threads = std::stol(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kb = std::stol(line.substr(6));
  }
  return u;
}

class GRPCFloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LookPath("nats-server")) GTEST_SKIP() << "nats-server not on PATH";
    grpc_ = FreePort();
    const int http = FreePort(), nats = FreePort();
    config_ = dir_.path() + "/config.yaml";
    ASSERT_TRUE(WriteFile(config_, plainDevConfig(dir_.path(), grpc_, http, nats), 0600));
    srv_ = std::make_unique<ServerProcess>(dir_.path(), config_, 1);
    ASSERT_TRUE(srv_->WaitServing()) << ReadFile(srv_->log()).value_or("") << srv_->Stderr();
    key_ = DevelopmentKey(srv_->Stderr());
    ASSERT_FALSE(key_.empty()) << srv_->Stderr();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(grpc_),
                                   grpc::InsecureChannelCredentials());
    stub_ = v1::ControlPlaneService::NewStub(channel_);
  }
  void TearDown() override {
    if (srv_ == nullptr || srv_->Ended()) return;
    ASSERT_EQ(::kill(srv_->pid(), SIGTERM), 0);
    EXPECT_EQ(srv_->Wait(), 0) << srv_->Stderr();
  }

  // One ListAgents with the key; the status.
  grpc::Status listAgents(std::chrono::seconds limit) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + limit);
    ctx.AddMetadata("authorization", "Bearer " + key_);
    v1::ListAgentsRequest req;
    v1::ListAgentsResponse resp;
    return stub_->ListAgents(&ctx, req, &resp);
  }

  TempDir dir_;
  int grpc_ = 0;
  std::string config_;
  std::unique_ptr<ServerProcess> srv_;
  std::string key_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<v1::ControlPlaneService::Stub> stub_;
};

TEST_F(GRPCFloodTest, AdvertisesItsStreamLimitAndRefusesStreamsPastIt) {
  H2Client c;
  ASSERT_TRUE(c.Connect(grpc_, /*tls=*/false));
  EXPECT_EQ(c.ServerSetting(h2::kSettingsMaxConcurrentStreams),
            static_cast<int64_t>(grpcserver::kMaxConcurrentStreams));

  // Streams held open (headers, no request, no end) past the limit are
  // refused, and the ones within it still answer once the client gives up.
  const int extra = 50;
  const std::string block =
      h2::GRPCRequestHeaders(kListAgents, "127.0.0.1:" + std::to_string(grpc_), false);
  std::string b;
  for (int i = 0; i < grpcserver::kMaxConcurrentStreams + extra; ++i) {
    h2::Frame(b, h2::kHeaders, h2::kFlagEndHeaders, c.NextStream(), block);
  }
  ASSERT_TRUE(c.Write(b));
  EXPECT_TRUE(Eventually([&] { return c.ResetsReceived() >= static_cast<uint64_t>(extra); },
                         std::chrono::seconds(30)))
      << "resets received: " << c.ResetsReceived();
  // Nobody else waits on that connection's streams.
  grpc::Status st = listAgents(std::chrono::seconds(30));
  EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
}

TEST_F(GRPCFloodTest, RapidResetWithoutAKeyLeavesOtherCallsAnsweredAndTheServerBounded) {
  // The server at rest, after a few calls of its own kind.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(listAgents(std::chrono::seconds(30)).ok());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const ProcUsage before = usageOf(srv_->pid());
  ASSERT_GT(before.threads, 0);

  std::atomic<bool> done{false};
  std::atomic<long> max_threads{before.threads}, max_rss{before.rss_kb};
  std::thread sampler([&] {
    while (!done.load()) {
      ProcUsage u = usageOf(srv_->pid());
      if (u.threads > max_threads.load()) max_threads.store(u.threads);
      if (u.rss_kb > max_rss.load()) max_rss.store(u.rss_kb);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  // The other caller: a ListAgents every 200 ms, each given a generous 20 s.
  std::vector<std::string> failures;
  int calls = 0;
  std::thread caller([&] {
    while (!done.load()) {
      grpc::Status st = listAgents(std::chrono::seconds(20));
      ++calls;
      if (!st.ok()) failures.push_back(std::to_string(st.error_code()) + " " + st.error_message());
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });

  // The attacker: no key, HEADERS then RST_STREAM, as fast as the socket
  // takes them, for 10 s; a connection the server closes is opened again.
  const std::string block =
      h2::GRPCRequestHeaders(kListAgents, "127.0.0.1:" + std::to_string(grpc_), false);
  int connections = 0, closed_by_server = 0;
  uint64_t streams = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    H2Client attacker;
    if (!attacker.Connect(grpc_, /*tls=*/false)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    attacker.SetSendTimeout(std::chrono::milliseconds(500));
    ++connections;
    while (std::chrono::steady_clock::now() < end && !attacker.ClosedByServer()) {
      if (!attacker.Write(qmhub::grpcserver::testing::RapidResetBatch(attacker, block, 50))) break;
      streams += 50;
    }
    // A server that stopped reading has not closed the connection yet:
    // give it a moment to.
    if (attacker.WaitClosedByServer(std::chrono::seconds(2))) ++closed_by_server;
  }
  // A last look at the caller's answers once the flood is over.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  done.store(true);
  caller.join();
  sampler.join();

  EXPECT_GE(calls, 20);
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << calls
                                << " calls failed, first: " << failures.front();
  EXPECT_GE(closed_by_server, 1) << "streams sent: " << streams << " on " << connections
                                 << " connection(s)";
  // No thread per call: calls that never sent their request take no worker,
  // and the flood adds at most a few threads to what ran at rest.
  EXPECT_LE(max_threads.load(), before.threads + 100)
      << "at rest: " << before.threads << " streams: " << streams;

  // Once the attacker is gone the memory goes back (a generous margin).
  const long margin_kb = 128 * 1024;
  ProcUsage after;
  EXPECT_TRUE(Eventually(
      [&] {
        after = usageOf(srv_->pid());
        return after.rss_kb <= before.rss_kb + margin_kb;
      },
      std::chrono::seconds(30)))
      << "rss at rest " << before.rss_kb << " kB, peak " << max_rss.load() << " kB, after "
      << after.rss_kb << " kB";
  // And the server still answers.
  grpc::Status st = listAgents(std::chrono::seconds(30));
  EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
}

}  // namespace
}  // namespace qmhub::app
