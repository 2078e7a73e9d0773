// Outbound deliveries behind the event bus, as the server runs them: events
// published on the embedded broker's JetStream stream by 8 publishers in
// flight at a fixed rate, read through a durable consumer of the webhook
// part's settings (256 unacknowledged at most, 10 s acknowledgement wait),
// handed to the manager over a SQLite store file, and delivered with the
// signed HTTP dispatcher behind its circuit breaker to a loopback receiver
// that answers 200 at once.
//
//   BM_BusToWebhooks/N   N subscriptions matching every event
//
// Counters:
//   published_per_s   the publish rate reached (target: the rate asked for)
//   delivered_per_s   deliveries received over the time from the first
//                     publish to the last delivery
//   cpu_us_first      process CPU time (publishers, broker client, manager,
//   cpu_us_last       store and receiver; not the broker) per delivery over
//                     the first and the last tenth of the deliveries
//   p50_ms, p99_ms    publish-to-receipt latency of the deliveries
//   delivered         deliveries received (events x N when none is missing)
//
// Environment: QMHUB_WEBHOOK_BENCH_EVENTS (default 100000),
// QMHUB_WEBHOOK_BENCH_RATE (events per second, default 2000),
// QMHUB_WEBHOOK_BENCH_DRAIN_S (how long to wait for the deliveries after
// the last publish, default 120), QMHUB_WEBHOOK_BENCH_PREFILL (ended
// deliveries stored before the run, as after weeks of service; default 0).

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "dbutil/sqlite.h"
#include "events/bench_broker.h"
#include "events/event.h"
#include "events/publisher.h"
#include "events/subscriber.h"
#include "http/http.h"
#include "webhook/dispatcher.h"
#include "webhook/manager.h"

namespace {

using namespace qmhub;
using Clock = std::chrono::steady_clock;

constexpr int kPublishers = 8;

int64_t envInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::atoll(v);
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

int64_t cpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Receives the deliveries; the event's number comes from its "n" tag.
class Receiver {
 public:
  Receiver(int64_t events, int subs)
      : published_(static_cast<size_t>(events)), total_(events * subs) {
    for (auto& p : published_) p.store(0);
    latencies_.reserve(static_cast<size_t>(total_));
    http::ServerOptions o;
    o.threads = 8;
    auto srv = http::Server::New(
        [this](http::Request& req, http::Response& res) {
          onDelivery(req.body);
          res.status = 200;
        },
        o);
    if (!srv) std::abort();
    srv_ = std::move(*srv);
    if (!srv_->Start()) std::abort();
  }
  ~Receiver() { (void)srv_->Shutdown(Context::Background()); }
  std::string URL() const { return "http://" + srv_->Addr() + "/hook"; }
  void Published(int64_t n) { published_[static_cast<size_t>(n)].store(nowNs()); }
  int64_t Received() const { return received_.load(); }
  int64_t LastAt() const { return last_at_.load(); }
  // CPU time at the end of the first and at the start of the last tenth.
  int64_t CPUFirstTenth() const { return cpu_first_.load(); }
  int64_t CPULastTenthStart() const { return cpu_last_start_.load(); }
  std::vector<int64_t> Latencies() {
    std::lock_guard lk(mu_);
    return latencies_;
  }

 private:
  void onDelivery(const std::string& body) {
    static constexpr std::string_view kTag = "\"n\":\"";
    auto at = body.find(kTag);
    if (at == std::string::npos) return;
    const int64_t n = std::atoll(body.c_str() + at + kTag.size());
    const int64_t t = nowNs();
    const int64_t got = received_.fetch_add(1) + 1;
    if (got == std::max<int64_t>(1, total_ / 10)) cpu_first_.store(cpuNs());
    if (got == total_ - std::max<int64_t>(1, total_ / 10)) cpu_last_start_.store(cpuNs());
    last_at_.store(t);
    const int64_t sent = published_[static_cast<size_t>(n)].load();
    std::lock_guard lk(mu_);
    if (sent > 0) latencies_.push_back(t - sent);
  }

  std::vector<std::atomic<int64_t>> published_;
  const int64_t total_;
  std::atomic<int64_t> received_{0};
  std::atomic<int64_t> last_at_{0};
  std::atomic<int64_t> cpu_first_{0};
  std::atomic<int64_t> cpu_last_start_{0};
  std::mutex mu_;
  std::vector<int64_t> latencies_;
  std::unique_ptr<http::Server> srv_;
};

// The manager's bus intake: through the settlement-holding handler when the
// manager offers one (the events are acknowledged once their rows are
// written), else through Handle on the subscription's thread.
template <class M>
concept HoldsReceipts = requires(M& m, const Context& c, const std::shared_ptr<const events::Event>& e,
                                 std::unique_ptr<events::EventReceipt>& r) {
  { m.HandleHeld(c, e, r) };
};

template <class M>
Result<std::shared_ptr<events::Subscription>> subscribe(events::EventSubscriber& sub,
                                                        const std::shared_ptr<M>& m,
                                                        const std::vector<events::SubscribeOption>& opts) {
  if constexpr (HoldsReceipts<M>) {
    return sub.SubscribeHeld(
        Context::Background(), "qmhub.default.events.>",
        [m](const Context& c, const std::shared_ptr<const events::Event>& e,
            std::unique_ptr<events::EventReceipt>& r) { return m->HandleHeld(c, e, r); },
        opts);
  } else {
    return sub.Subscribe(
        Context::Background(), "qmhub.default.events.>",
        [m](const Context& c, const events::Event& e) { return m->Handle(c, e); }, opts);
  }
}

void BM_BusToWebhooks(benchmark::State& state) {
  const int subs = static_cast<int>(state.range(0));
  const int64_t events_n = envInt("QMHUB_WEBHOOK_BENCH_EVENTS", 100000);
  const int64_t rate = std::max<int64_t>(1, envInt("QMHUB_WEBHOOK_BENCH_RATE", 2000));
  const int64_t drain_s = envInt("QMHUB_WEBHOOK_BENCH_DRAIN_S", 120);
  const int64_t prefill = envInt("QMHUB_WEBHOOK_BENCH_PREFILL", 0);

  for (auto _ : state) {
    bench::EmbeddedBroker broker("qmhub-webhook-delivery-bench");
    Receiver rx(events_n, subs);

    if (prefill > 0) {
      // The store lays out its tables; the old rows go in by plain SQL.
      auto first = webhook::NewSQLiteStore(broker.dir + "/webhooks.db");
      if (!first || !(*first)->Close()) std::abort();
      auto db = dbutil::OpenSQLite(broker.dir + "/webhooks.db");
      if (!db) std::abort();
      auto filled = (*db)->Exec(
          Context::Background(),
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
          "INSERT INTO deliveries (id, seq, subscription_id, event_type, event_id, status, "
          "attempt, delivered_at) SELECT 'old-' || i, i, 'sub-' || (i % 10), 'state.apply.done', "
          "'old-ev-' || i, 'success', 1, '2026-12-01T10:00:00Z' FROM n",
          {prefill});
      if (!filled || !(*db)->Close()) std::abort();
    }
    auto store = webhook::NewSQLiteStore(broker.dir + "/webhooks.db");
    if (!store) std::abort();
    std::shared_ptr<webhook::SQLiteStore> st = std::move(*store);
    for (int i = 0; i < subs; ++i) {
      webhook::Subscription s;
      s.ID = "sub-" + std::to_string(i);
      s.Name = s.ID;
      s.URL = rx.URL();
      s.Secret = "bench-secret";
      s.Events = {"*"};
      s.Enabled = true;
      s.MaxRetries = 3;
      s.CreatedAt = s.UpdatedAt = Time::Now();
      if (!st->CreateSubscription(Context::Background(), s)) std::abort();
    }
    auto breaker = std::make_shared<webhook::CircuitBreaker>();
    breaker->Inner = std::make_shared<webhook::HTTPDispatcher>();
    auto m = std::make_shared<webhook::Manager>();
    m->Store = st;
    m->Dispatcher = breaker;
    m->Logger = logging::Logger::Discard();
    if (!m->Start(Context::Background())) std::abort();

    auto publisher = events::NewJetStreamPublisher(
        broker.js, "default", {events::WithLogger(logging::Logger::Discard())});
    if (!publisher->Start(Context::Background())) std::abort();
    auto subscriber = events::NewJetStreamSubscriber(
        broker.js, {events::WithSubscriberLogger(logging::Logger::Discard())});
    if (!subscriber->Start(Context::Background())) std::abort();
    auto sub = subscribe(*subscriber, m,
                         {events::WithDurable("webhooks_bench"), events::WithMaxAckPending(256),
                          events::WithAckWait(10 * kSecond)});
    if (!sub) {
      state.SkipWithError(sub.error().message().c_str());
      return;
    }

    const int64_t cpu0 = cpuNs();
    const int64_t t0 = nowNs();
    std::atomic<int64_t> next{0};
    std::atomic<int64_t> failed{0};
    std::vector<std::thread> pubs;
    for (int p = 0; p < kPublishers; ++p) {
      pubs.emplace_back([&] {
        for (;;) {
          const int64_t n = next.fetch_add(1);
          if (n >= events_n) return;
          const int64_t due = t0 + n * 1000000000 / rate;
          const int64_t wait = due - nowNs();
          if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
          auto e = events::NewEvent("state.apply.done", "bench");
          if (!e) std::abort();
          e->Severity = events::kSeverityInfo;
          e->Tags = events::Tags{{"agent_id", "agent-0001"}, {"n", std::to_string(n)}};
          e->Data = events::Data{{"changed", Dynamic(int64_t{3})}};
          rx.Published(n);
          if (!publisher->Publish(Context::Background(), *e)) failed.fetch_add(1);
        }
      });
    }
    for (auto& t : pubs) t.join();
    const int64_t published_at = nowNs();
    const int64_t want = events_n * subs;
    const int64_t drain_end = published_at + drain_s * 1000000000;
    while (rx.Received() < want && nowNs() < drain_end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const int64_t got = rx.Received();
    const int64_t end = got > 0 ? rx.LastAt() : nowNs();
    const int64_t cpu_end = cpuNs();

    (void)(*sub)->Unsubscribe();
    auto [stop_ctx, release] = WithTimeout(Context::Background(), 30 * kSecond);
    (void)m->Stop(stop_ctx);
    (void)subscriber->Stop(stop_ctx);
    (void)publisher->Stop(stop_ctx);
    release();
    (void)st->Close();

    const int64_t tenth = std::max<int64_t>(1, want / 10);
    state.counters["published_per_s"] =
        static_cast<double>(events_n) * 1e9 / static_cast<double>(published_at - t0);
    state.counters["delivered_per_s"] =
        static_cast<double>(got) * 1e9 / static_cast<double>(std::max<int64_t>(1, end - t0));
    state.counters["delivered"] = static_cast<double>(got);
    state.counters["publish_failures"] = static_cast<double>(failed.load());
    if (rx.CPUFirstTenth() > 0) {
      state.counters["cpu_us_first"] =
          static_cast<double>(rx.CPUFirstTenth() - cpu0) / 1e3 / static_cast<double>(tenth);
    }
    if (got == want && rx.CPULastTenthStart() > 0) {
      state.counters["cpu_us_last"] =
          static_cast<double>(cpu_end - rx.CPULastTenthStart()) / 1e3 / static_cast<double>(tenth);
    }
    auto lat = rx.Latencies();
    if (!lat.empty()) {
      std::sort(lat.begin(), lat.end());
      state.counters["p50_ms"] = static_cast<double>(lat[lat.size() / 2]) / 1e6;
      state.counters["p99_ms"] = static_cast<double>(lat[lat.size() * 99 / 100]) / 1e6;
    }
  }
}
BENCHMARK(BM_BusToWebhooks)->Arg(1)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
