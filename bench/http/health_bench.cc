// Health probes under a flood, through the API host's handler and servers as
// the server builds them (the lanes of the API listener included): a health
// registry of three checks that each take about a millisecond, standing for
// the database ping, the broker's status and the JetStream round trip, and
// 200 keep-alive clients sending GET /health/ready as fast as they get their
// answers, as anyone who can reach the port may.
//
//   BM_ProbeUnderFlood/0   the measured probe is GET /health/ready
//   BM_ProbeUnderFlood/1   the measured probe is GET /health/live
//
// Each iteration is one probe on its own keep-alive connection, timed from
// its send to its whole answer. Counters: p50_ms, p99_ms and max_ms of those
// probes, and flood_per_second, the answers the 200 flooding clients got per
// second during the run.
//
// On the shared 8-core development machine (heavily loaded), Release:
//   checks run per request, probes on a two-thread lane:
//     ready  p50 695 ms  p99 821 ms    flood 299/s
//     live   p50 702 ms  p99 1104 ms   flood 292/s
//   checks in the background, probes answered on the reading thread:
//     ready  p50 9.8 ms  p99 59 ms     flood 16,500/s
//     live   p50 10 ms   p99 15 ms     flood 19,900/s

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "health/health.h"
#include "http/raw_client.h"
#include "metrics/registry.h"
#include "server/http_handler.h"
#include "server/listeners.h"

namespace {

using qmhub::http::testing::RawClient;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kFlooders = 200;

// The registry's checks run in the background where it has them; a
// registry without them checks per request.
template <class R>
void startChecks(R& reg) {
  if constexpr (requires { reg.Start(); }) reg.Start();
}

class Host {
 public:
  Host() {
    qmhub::server::HTTPHandlerOptions o;
    o.metrics_enabled = true;
    o.metrics_path = "/metrics";
    o.registry = registry_;
    auto health = qmhub::health::NewRegistry(std::chrono::seconds(2), std::chrono::seconds(1),
                                             qmhub::Time::Now() - std::chrono::hours(1));
    for (const char* name : {"nats", "db", "jetstream"}) {
      health->Register({qmhub::health::NewPingChecker(name, qmhub::Duration{0},
                                                      [](const qmhub::Context&) -> qmhub::Status {
                                                        std::this_thread::sleep_for(1ms);
                                                        return qmhub::Ok();
                                                      })});
    }
    startChecks(*health);
    o.health = std::shared_ptr<qmhub::health::Registry>(std::move(health));
    o.status.version = "bench";
    auto h = qmhub::server::BuildHTTPHandler(std::move(o));
    if (!h) {
      skip_ = h.error().message();
      return;
    }
    auto ls = qmhub::server::Listen("127.0.0.1", 0);
    if (!ls) {
      skip_ = ls.error().message();
      return;
    }
    port_ = (*ls)[0].Port();
    auto srv = qmhub::server::HTTPServers::New(std::move(*ls), std::move(*h), {},
                                               qmhub::server::APIHTTPLanes("/metrics"));
    if (!srv || !(*srv)->Start()) {
      skip_ = "cannot start the HTTP servers";
      return;
    }
    servers_ = std::move(*srv);
  }
  int Port() const { return port_; }
  const std::string& skip() const { return skip_; }

  // Starts the flooding clients, once; they run until the process ends.
  void Flood() {
    if (flooding_.exchange(true)) return;
    for (int i = 0; i < kFlooders; ++i) {
      std::thread([this] {
        for (;;) {
          RawClient c(port_, 60);
          if (!c.Ok()) {
            std::this_thread::sleep_for(10ms);
            continue;
          }
          while (c.Send("GET /health/ready HTTP/1.1\r\nHost: bench\r\n\r\n") && c.Read()) {
            answers_.fetch_add(1, std::memory_order_relaxed);
          }
        }
      }).detach();
    }
    std::this_thread::sleep_for(500ms);  // every client has its first request out
  }
  int64_t Answers() const { return answers_.load(); }

 private:
  qmhub::metrics::Registry registry_ = qmhub::metrics::NewRegistry({.skip_collectors = true});
  std::unique_ptr<qmhub::server::HTTPServers> servers_;
  int port_ = 0;
  std::string skip_;
  std::atomic<bool> flooding_{false};
  std::atomic<int64_t> answers_{0};
};

Host& host() {
  static Host* h = new Host();
  return *h;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

void BM_ProbeUnderFlood(benchmark::State& state) {
  Host& h = host();
  if (!h.skip().empty()) return state.SkipWithError(h.skip().c_str());
  h.Flood();
  const std::string probe = state.range(0) == 0
                                ? "GET /health/ready HTTP/1.1\r\nHost: bench\r\n\r\n"
                                : "GET /health/live HTTP/1.1\r\nHost: bench\r\n\r\n";
  RawClient c(h.Port(), 60);
  if (!c.Ok()) return state.SkipWithError("cannot connect");
  std::vector<double> ms;
  const int64_t answers_before = h.Answers();
  const auto began = Clock::now();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!c.Send(probe)) return state.SkipWithError("send failed");
    auto a = c.Read();
    if (!a || (a->status != 200 && a->status != 503)) return state.SkipWithError("no answer");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const double secs = std::chrono::duration<double>(Clock::now() - began).count();
  state.counters["flood_per_second"] =
      static_cast<double>(h.Answers() - answers_before) / std::max(secs, 1e-9);
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["max_ms"] = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProbeUnderFlood)
    ->Arg(0)
    ->Arg(1)
    ->MinTime(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
