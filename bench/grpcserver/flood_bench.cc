// What one client flooding the gRPC port costs the server, and the serving
// threads over bursts of calls.
//
//   BM_RapidResetOneConnection  one connection opening streams (HEADERS) and
//       resetting each at once (RST_STREAM), no key, as fast as it can, until
//       the server closes the connection or 10 s have passed: streams
//       written per second and before the close, seconds to the close,
//       closed (1/0).
//   BM_UnaryBurstThreads        bursts of 16 concurrent callers, 100 unary
//       calls each, with a pause between bursts: the target's threads at
//       rest, at the peak of a burst, and the threads it made over a burst
//       (thread ids not seen before it), the first burst apart from the
//       later ones: with a bounded pool made once, the later bursts make none.
//
// The target is a serving layer in this process (listener socket, one empty
// ListAgents handler), or a running server given by
//   QMHUB_BENCH_GRPC_PORT  its plain (h2c) gRPC port
//   QMHUB_BENCH_GRPC_PID   its process id (for its threads)
//   QMHUB_BENCH_GRPC_KEY   an API key for the unary calls
// so that the same figures can be taken of the executable before and after a
// change.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "grpcserver/h2_testing.h"
#include "grpcserver/server.h"
#include "quillmar/hub/v1/controlplane.grpc.pb.h"

namespace {

namespace v1 = ::quillmar::hub::v1;
namespace gs = qmhub::grpcserver;
namespace h2 = qmhub::grpcserver::testing::h2;
using qmhub::Context;
using qmhub::grpcserver::testing::H2Client;

struct Target {
  int port = 0;
  pid_t pid = 0;
  std::string key;
  std::unique_ptr<gs::Server> server;  // in-process only
};

int listenerSocket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 1024) != 0) {
    return -1;
  }
  return fd;
}

Target& target() {
  static Target* t = [] {
    auto* t = new Target();
    if (const char* port = std::getenv("QMHUB_BENCH_GRPC_PORT"); port != nullptr) {
      t->port = std::atoi(port);
      const char* pid = std::getenv("QMHUB_BENCH_GRPC_PID");
      t->pid = pid != nullptr ? std::atoi(pid) : 0;
      const char* key = std::getenv("QMHUB_BENCH_GRPC_KEY");
      t->key = key != nullptr ? key : "";
      return t;
    }
    gs::ServerOptions opts;
    opts.listen_addr = "127.0.0.1:0";
    opts.listener_fds.push_back(listenerSocket());
    t->server = std::move(*gs::Server::New(std::move(opts)));
    gs::ServiceTable cp{std::string(gs::kControlPlaneService)};
    cp.Unary<v1::ListAgentsRequest, v1::ListAgentsResponse>(
        "ListAgents",
        [](const Context&, const v1::ListAgentsRequest&) -> gs::RpcResult<v1::ListAgentsResponse> {
          return v1::ListAgentsResponse();
        });
    (void)t->server->Register(std::move(cp));
    (void)t->server->Start();
    t->port = t->server->Port();
    t->pid = ::getpid();
    return t;
  }();
  return *t;
}

// The thread ids of a process.
std::set<long> threadIds(pid_t pid) {
  std::set<long> ids;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(dir.c_str()); d != nullptr) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ids.insert(std::atol(e->d_name));
    }
    ::closedir(d);
  }
  return ids;
}

void BM_RapidResetOneConnection(benchmark::State& state) {
  Target& t = target();
  const std::string block = h2::GRPCRequestHeaders(
      "/quillmar.hub.v1.ControlPlaneService/ListAgents", "127.0.0.1:" + std::to_string(t.port),
      false);
  double streams_total = 0, seconds_total = 0, closed_total = 0;
  for (auto _ : state) {
    H2Client c;
    if (!c.Connect(t.port, false)) {
      state.SkipWithError("cannot connect");
      break;
    }
    // A write the server does not take within 100 ms returns, so that the
    // close is seen as soon as the server makes it.
    c.SetSendTimeout(std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(10);
    uint64_t streams = 0;
    bool writable = true;
    while (std::chrono::steady_clock::now() < end && !c.ClosedByServer()) {
      if (writable && c.Write(qmhub::grpcserver::testing::RapidResetBatch(c, block, 50))) {
        streams += 50;
        continue;
      }
      // A batch cut short leaves the connection unusable for frames: wait
      // for the server's close from here on.
      writable = false;
      (void)c.WaitClosedByServer(std::chrono::milliseconds(10));
    }
    const bool closed = c.ClosedByServer();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    streams_total += static_cast<double>(streams);
    seconds_total += secs;
    closed_total += closed ? 1 : 0;
    c.Close();
    // Let the server finish with the connection before the next one.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const auto n = static_cast<double>(state.iterations());
  if (n > 0 && seconds_total > 0) {
    // Streams written: those the server took, and those still in the
    // sockets' buffers when it closed.
    state.counters["streams_per_second"] = streams_total / seconds_total;
    state.counters["streams_written_before_close"] = streams_total / n;
    state.counters["seconds_to_close"] = seconds_total / n;
    state.counters["closed"] = closed_total / n;
  }
}

void BM_UnaryBurstThreads(benchmark::State& state) {
  Target& t = target();
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(t.port),
                                     grpc::InsecureChannelCredentials());
  auto stub = v1::ControlPlaneService::NewStub(channel);
  constexpr int kCallers = 16, kCalls = 100;
  double at_rest = 0, peak_total = 0, made_total = 0, made_first = 0;
  int64_t failed = 0;
  int bursts = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::set<long> before = threadIds(t.pid);
    std::set<long> seen = before;
    size_t peak = before.size();
    std::atomic<bool> done{false};
    std::atomic<int64_t> fails{0};
    std::thread sampler([&] {
      while (!done.load()) {
        std::set<long> now = threadIds(t.pid);
        peak = std::max(peak, now.size());
        seen.insert(now.begin(), now.end());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        for (int j = 0; j < kCalls; ++j) {
          grpc::ClientContext ctx;
          if (!t.key.empty()) ctx.AddMetadata("authorization", "Bearer " + t.key);
          v1::ListAgentsRequest req;
          v1::ListAgentsResponse resp;
          if (!stub->ListAgents(&ctx, req, &resp).ok()) fails.fetch_add(1);
        }
      });
    }
    for (auto& c : callers) c.join();
    done.store(true);
    sampler.join();
    failed += fails.load();
    at_rest += static_cast<double>(before.size());
    peak_total += static_cast<double>(peak);
    // This process's own callers and sampler are threads too when the
    // target is in process; they are not the server's.
    std::set<long> made;
    for (long id : seen) {
      if (!before.contains(id)) made.insert(id);
    }
    double own = t.server ? kCallers + 1 : 0;
    const double made_here = std::max(0.0, static_cast<double>(made.size()) - own);
    made_total += made_here;
    if (bursts++ == 0) made_first = made_here;
  }
  const auto n = static_cast<double>(state.iterations());
  if (n > 0) {
    state.counters["threads_at_rest"] = at_rest / n;
    state.counters["threads_peak"] = peak_total / n;
    state.counters["threads_made_first_burst"] = made_first;
    if (n > 1) state.counters["threads_made_later_bursts"] = (made_total - made_first) / (n - 1);
    state.counters["failed_calls"] = static_cast<double>(failed);
  }
  state.SetItemsProcessed(state.iterations() * kCallers * kCalls);
}

BENCHMARK(BM_RapidResetOneConnection)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnaryBurstThreads)->UseRealTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
