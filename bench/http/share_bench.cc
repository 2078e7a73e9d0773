// Bursts on one resource through the API host's HTTP listener and its share
// of the workers per resource (8 of 32, a line of 64 waiting up to 5 s):
// POST /api/v1/events with 8, 16 and 32 requests in flight (one keep-alive
// connection per benchmark thread, each sending its next request as soon as
// it has its answer), once with nothing slow and once beside a stalled etcd:
// 16 pollers of /api/v1/cluster/status whose handler waits out its 3 s
// budget, as the cluster routes do when etcd does not answer.
//
// The events handler stands in for the real one (it answers at once), so
// the figures are the serving layer's. Counters: requests per second
// (items_per_second), refused (503 "server busy" answers, over all
// threads; 0 expected in both cases) and other (anything but 200 or 503).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/raw_client.h"
#include "loopback_servers.h"

namespace {

using qmhub::http::testing::RawClient;
using namespace std::chrono_literals;

class Host {
 public:
  Host() {
    serving_ = qmhub::bench::ServeOnLoopback([](qmhub::http::Request& req,
                                                qmhub::http::Response& res) {
      if (req.path.starts_with("/api/v1/cluster")) {
        // etcd does not answer: the route waits out its budget.
        (void)req.context.WaitFor(3s);
        res.status = 503;
        res.SetBody("{\"error\":\"cluster: etcd did not answer within 3s\"}\n", "application/json");
        return;
      }
      res.SetBody("{\"id\":\"e-1\"}\n", "application/json");
    });
  }
  int Port() const { return serving_.port; }
  const std::string& skip() const { return serving_.skip; }

  // Starts the pollers of the stalled cluster route, once; they run until
  // the process ends.
  void Stall() {
    if (stalled_.exchange(true)) return;
    for (int i = 0; i < 16; ++i) {
      std::thread([port = serving_.port] {
        for (;;) {
          RawClient c(port);
          if (!c.Send("GET /api/v1/cluster/status HTTP/1.1\r\nHost: bench\r\n\r\n")) return;
          (void)c.Read();
        }
      }).detach();
    }
    std::this_thread::sleep_for(200ms);  // let them take the cluster share
  }

 private:
  qmhub::bench::LoopbackServers serving_;
  std::atomic<bool> stalled_{false};
};

Host& host() {
  static Host* h = new Host();
  return *h;
}

// state.range(0): 1 beside the stalled etcd, 0 with nothing slow.
void BM_EventsBurst(benchmark::State& state) {
  Host& h = host();
  if (!h.skip().empty()) return state.SkipWithError(h.skip().c_str());
  if (state.range(0) == 1 && state.thread_index() == 0) h.Stall();
  RawClient c(h.Port());
  if (!c.Ok()) return state.SkipWithError("cannot connect");
  const std::string body = "{\"type\":\"bench.tick\",\"source\":\"bench\"}";
  const std::string request =
      "POST /api/v1/events HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  int64_t refused = 0, other = 0;
  for (auto _ : state) {
    if (!c.Send(request)) return state.SkipWithError("send failed");
    auto a = c.Read();
    if (!a) return state.SkipWithError("no answer");
    if (a->status == 503) {
      ++refused;
    } else if (a->status != 200) {
      ++other;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["refused"] = benchmark::Counter(static_cast<double>(refused));
  state.counters["other"] = benchmark::Counter(static_cast<double>(other));
}

BENCHMARK(BM_EventsBurst)
    ->ArgName("stalled_etcd")
    ->Arg(0)
    ->Threads(8)
    ->Threads(16)
    ->Threads(32)
    ->UseRealTime();
BENCHMARK(BM_EventsBurst)
    ->ArgName("stalled_etcd")
    ->Arg(1)
    ->Threads(8)
    ->Threads(16)
    ->Threads(32)
    ->UseRealTime();

}  // namespace
