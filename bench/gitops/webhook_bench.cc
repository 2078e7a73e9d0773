// The GitOps webhook receiver under load: HMAC-signed GitHub push bodies of
// 1 KiB and 1 MiB from 16 keep-alive connections on loopback, each on its own
// client thread, into an emitter that only counts. Reports requests per
// second over all connections and the 99th percentile of one round trip.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "gitops/webhook.h"
#include "http/raw_client.h"
#include "kit/encoding.h"
#include "security/command.h"

namespace {

using namespace qmhub;
using qmhub::http::testing::RawClient;

// Drives a real webhook receiver over loopback with signed pushes and measures throughput and tail
// latency. One request is built and signed up front, then 16 client threads send it repeatedly,
// each waiting for its answer before the next send. Accepted events end in an emitter that only
// adds to an atomic counter, so publishing costs next to nothing. Latencies are gathered per
// thread and merged after the join.
class CountingEmitter : public gitops::EventEmitter {
 public:
  Status Publish(const Context&, const events::Event&) override {
    n.fetch_add(1, std::memory_order_relaxed);
    return Ok();
  }
  std::atomic<int64_t> n{0};
};

// Pads the JSON to exactly size bytes: head and tail take 99, so 1,024 leaves 925 of padding. A
// size below 99 would wrap the unsigned subtraction.
std::string pushBody(size_t size) {
  std::string head =
      R"({"ref":"refs/heads/main","after":"0123456789abcdef","repository":{"full_name":"acme/web"},"pad":")";
  std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

void BM_SignedPush(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const int conns = 16;
  // Fewer calls for large bodies keep a round short: 16 x 8 = 128 requests at 1 MiB against 6,400
  // at 1 KiB.
  const int per_conn = size > 4096 ? 8 : 400;
  std::string body = pushBody(size);
  security::HmacSha256 mac("bench-secret");
  auto d = mac.Sum(body);
  std::string sig =
      "sha256=" + HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));

  auto emitter = std::make_shared<CountingEmitter>();
  gitops::AuthSpec spec;
  spec.Method = "hmac";
  // Must equal the key the body was signed with above, or the signatures would not match.
  spec.Secret = "bench-secret";
  gitops::ReceiverConfig cfg;
  cfg.Addr = "127.0.0.1:0";
  // 2 MiB, which leaves room for the largest body of 1 MiB.
  cfg.MaxBodyBytes = int64_t{2} << 20;
  cfg.Authenticators = *gitops::BuildAuthenticators({{gitops::kProviderGitHub, spec}});
  cfg.Emitter = emitter;
  auto rx = gitops::Receiver::New(cfg, gitops::NewDefaultRegistry(), logging::Logger::Discard());
  if (!rx || !(*rx)->Start(Context::Background())) {
    state.SkipWithError("receiver did not start");
    return;
  }
  // Port 0 lets the system choose, so the real port is read back from after the last colon.
  int port = std::stoi((*rx)->Addr().substr((*rx)->Addr().rfind(':') + 1));
  std::string req =
      "POST /webhooks HTTP/1.1\r\nHost: bench\r\nX-GitHub-Event: push\r\n"
      "X-Hub-Signature-256: " +
      sig + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;

  std::vector<double> lat;
  int64_t done = 0;
  double seconds = 0;
  for (auto _ : state) {
    // One vector per thread, sized before the threads start, so they can append without a lock.
    std::vector<std::vector<double>> per(conns);
    std::atomic<int> failures{0};
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < conns; ++c) {
      // c is copied because the loop goes on changing it; the rest may be captured by reference,
      // as the threads are joined within this iteration.
      threads.emplace_back([&, c] {
        RawClient cl(port);
        for (int i = 0; i < per_conn; ++i) {
          auto s = std::chrono::steady_clock::now();
          if (!cl.Send(req)) {
            failures++;
            return;
          }
          auto a = cl.Read();
          if (!a || a->status != 202) {
            failures++;
            return;
          }
          per[c].push_back(
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - s)
                  .count());
        }
      });
    }
    for (auto& t : threads) t.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (failures > 0) {
      state.SkipWithError("a request failed");
      break;
    }
    for (auto& v : per) lat.insert(lat.end(), v.begin(), v.end());
    done += static_cast<int64_t>(conns) * per_conn;
  }
  (void)(*rx)->Stop(Context::Background());
  // Without samples, the index below would wrap and the rate would have no requests to count.
  if (lat.empty()) return;
  std::sort(lat.begin(), lat.end());
  state.counters["req_per_s"] = static_cast<double>(done) / seconds;
  // With 384 samples at 1 MiB this picks index 380 of the sorted list.
  state.counters["p99_us"] = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  state.SetItemsProcessed(done);
}
BENCHMARK(BM_SignedPush)
    ->Arg(1 << 10)
    ->Arg(1 << 20)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
