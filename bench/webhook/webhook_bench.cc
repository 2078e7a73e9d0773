// Outbound webhook fan-out against a loopback endpoint: the real store (a
// SQLite file in a temporary directory), the real signed HTTP dispatcher and
// the manager with its default 32 delivery slots.
//
//   BM_FanOut/N       events per second, each delivered to N matching
//                     subscriptions (an iteration is a batch of events, done
//                     when the endpoint has received every request)
//   BM_IntakeSlowEndpoint
//                     events per second that Handle takes in while the one
//                     subscribed endpoint answers only after 1 s: the slots
//                     fill, then the bus's thread waits for free ones

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "http/http.h"
#include "webhook/manager.h"

namespace {

using namespace qmhub;

class Endpoint {
 public:
  explicit Endpoint(std::chrono::milliseconds delay) {
    http::ServerOptions o;
    o.threads = 64;
    auto srv = http::Server::New(
        [this, delay](http::Request&, http::Response& res) {
          if (delay.count() > 0) std::this_thread::sleep_for(delay);
          received_++;
          res.status = 200;
        },
        o);
    if (!srv) std::abort();
    srv_ = std::move(*srv);
    if (!srv_->Start()) std::abort();
  }
  ~Endpoint() { (void)srv_->Shutdown(Context::Background()); }
  std::string URL() const { return "http://" + srv_->Addr() + "/hook"; }
  int64_t Received() const { return received_; }

 private:
  std::atomic<int64_t> received_{0};
  std::unique_ptr<http::Server> srv_;
};

class Rig {
 public:
  Rig(const Endpoint& ep, int subscriptions) {
    char tmpl[] = "/tmp/qmhub-webhook-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto s = webhook::NewSQLiteStore(dir_ + "/webhooks.db");
    if (!s) std::abort();
    store_ = std::move(*s);
    for (int i = 0; i < subscriptions; ++i) {
      webhook::Subscription sub;
      sub.ID = "sub-" + std::to_string(i);
      sub.Name = sub.ID;
      sub.URL = ep.URL();
      sub.Secret = "s";
      sub.Events = {"agent.*"};
      sub.Enabled = true;
      sub.CreatedAt = sub.UpdatedAt = Time::Now();
      if (!store_->CreateSubscription(Context::Background(), sub)) std::abort();
    }
    m_.Store = store_;
    m_.Dispatcher = std::make_shared<webhook::HTTPDispatcher>();
    if (!m_.Start(Context::Background())) std::abort();
  }
  ~Rig() {
    (void)m_.Stop(Context::Background());
    (void)store_->Close();
    std::filesystem::remove_all(dir_);
  }
  webhook::Manager& M() { return m_; }

 private:
  std::string dir_;
  std::shared_ptr<webhook::SQLiteStore> store_;
  webhook::Manager m_;
};

events::Event agentEvent(int64_t n) {
  events::Event e;
  e.ID = "ev-" + std::to_string(n);
  e.Type = events::EventType("agent.connect");
  e.Source = "bench";
  e.Time = Time::Now();
  return e;
}

void BM_FanOut(benchmark::State& state) {
  const int subs = static_cast<int>(state.range(0));
  constexpr int kBatch = 10;
  Endpoint ep(std::chrono::milliseconds(0));
  Rig rig(ep, subs);
  int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (!rig.M().Handle(Context::Background(), agentEvent(sent++))) std::abort();
    }
    while (ep.Received() < sent * subs) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  state.SetItemsProcessed(sent);
  state.counters["deliveries_per_second"] =
      benchmark::Counter(static_cast<double>(sent * subs), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FanOut)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IntakeSlowEndpoint(benchmark::State& state) {
  Endpoint ep(std::chrono::milliseconds(1000));
  Rig rig(ep, 1);
  int64_t n = 0;
  for (auto _ : state) {
    if (!rig.M().Handle(Context::Background(), agentEvent(n++))) std::abort();
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_IntakeSlowEndpoint)->Iterations(160)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
