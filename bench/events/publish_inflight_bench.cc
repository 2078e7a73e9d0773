// The synchronous event publish (the path of POST /api/v1/events and
// EventService/EmitEvent: one store write through the SQLite store's group
// commits, then one JetStream publish waiting for its acknowledgement,
// started at the write's commit and overlapping its flush to disk)
// beside bare JetStream publishes of the same bytes to the same embedded
// broker, and one bare SQLite FULL commit, all in one run:
//   - throughput with 16 publishes in flight (16 threads), both ways:
//     "publish_per_s", "bare_per_s" and "ratio_to_bare" (target >= 0.5);
//   - latency from the call to the delivery on a subscription of the
//     events subjects, one publish at a time: "publish_p50_us",
//     "bare_p50_us", "bare_commit_us" and "p50_over_budget_us", the p50
//     minus (bare p50 + one bare commit + 0.5 ms), which the target wants
//     at or below 0;
//   - "commits" and "writes_per_commit" of the store over the publishes in
//     flight: concurrent publishes share commits.

#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_broker.h"
#include "bench_store.h"
#include "commit_counter.h"
#include "dbutil/sqlite.h"
#include "events/event.h"
#include "events/publisher.h"
#include "events/store.h"
#include "kit/ids.h"
#include "kit/proc_testing.h"

namespace {

using qmhub::Context;
namespace events = qmhub::events;
using Clock = std::chrono::steady_clock;

constexpr int kInFlight = 16;
constexpr int kPerThread = 100;
constexpr int kLatencySamples = 200;

events::Event sample() {
  auto e = events::NewEvent("state.apply.done", "bench");
  if (!e) std::abort();
  e->Severity = events::kSeverityInfo;
  e->CorrelationID = "req-0123456789";
  e->Tags = events::Tags{{"agent_id", "agent-0001"}, {"env", "prod"}};
  e->Data = events::Data{{"changed", qmhub::Dynamic(int64_t{3})},
                         {"duration_ms", qmhub::Dynamic(412.5)}};
  return *e;
}

// Counts the messages delivered on the events subjects, so that a caller
// can wait for the next one.
class Delivery {
 public:
  explicit Delivery(const std::string& url) {
    if (natsConnection_ConnectTo(&nc_, url.c_str()) != NATS_OK) std::abort();
    if (natsConnection_Subscribe(&sub_, nc_, "qmhub.default.events.>", &Delivery::onMsg, this) !=
        NATS_OK) {
      std::abort();
    }
    if (natsConnection_Flush(nc_) != NATS_OK) std::abort();
  }
  ~Delivery() {
    natsSubscription_Destroy(sub_);
    natsConnection_Destroy(nc_);
  }
  int64_t Count() {
    std::lock_guard lk(mu_);
    return count_;
  }
  // Waits until more than `seen` messages arrived; false after 5 s.
  bool WaitPast(int64_t seen) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(5), [&] { return count_ > seen; });
  }

 private:
  static void onMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* self = static_cast<Delivery*>(closure);
    {
      std::lock_guard lk(self->mu_);
      ++self->count_;
    }
    self->cv_.notify_all();
    natsMsg_Destroy(msg);
  }
  natsConnection* nc_ = nullptr;
  natsSubscription* sub_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

struct Bench : qmhub::bench::EmbeddedBroker {
  qmhub::bench::ScratchStore* scratch = nullptr;
  std::unique_ptr<events::EventStore> store;
  std::unique_ptr<events::JetStreamPublisher> publisher;
  qmhub::testing::TempDir tmp;
  std::unique_ptr<qmhub::dbutil::SQLiteDB> bare;
  std::string body;
  std::string subject;

  Bench() : EmbeddedBroker("qmhub-events-inflight-bench") {
    scratch = &qmhub::bench::ScratchStore::For(qmhub::state::kBackendSQLite,
                                               "qmhub_events_inflight_bench");
    if (scratch->store() == nullptr) std::abort();
    auto s = events::NewSQLEventStore(scratch->store());
    if (!s) std::abort();
    store = std::move(*s);
    publisher = events::NewJetStreamPublisher(
        js, "default",
        {events::WithStore(store.get()), events::WithLogger(qmhub::logging::Logger::Discard())});
    if (!publisher->Start(Context::Background())) std::abort();
    auto b = qmhub::dbutil::OpenSQLite((std::filesystem::path(tmp.path()) / "bare.db").string());
    if (!b) std::abort();
    bare = std::move(*b);
    if (!bare->Exec(Context::Background(), "CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)")) {
      std::abort();
    }
    events::Event e = sample();
    if (!e.StampSubject("default")) std::abort();
    subject = e.Subject;
    body = *events::MarshalJSON(e);
  }

  bool barePublish() {
    jsPubAck* ack = nullptr;
    natsStatus s = js_Publish(&ack, js->native(), subject.c_str(), body.data(),
                              static_cast<int>(body.size()), nullptr, nullptr);
    jsPubAck_Destroy(ack);
    return s == NATS_OK;
  }
  bool publish() {
    events::Event e = sample();
    return publisher->Publish(Context::Background(), e).has_value();
  }
  double bareCommitUs(int n) {
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      if (!bare->Exec(Context::Background(), "INSERT INTO t (v) VALUES (?)", {int64_t{i}})) {
        return -1;
      }
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

// kInFlight threads, kPerThread calls each; calls per second.
template <class F>
double inFlight(F call, std::atomic<bool>& failed) {
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kInFlight; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        if (!call()) failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return kInFlight * kPerThread / s;
}

// One call at a time, each timed until its message is delivered; the
// median in microseconds, or -1.
template <class F>
double p50(F call, Delivery& delivered) {
  std::vector<double> us;
  for (int i = 0; i < kLatencySamples; ++i) {
    const int64_t seen = delivered.Count();
    const auto t0 = Clock::now();
    if (!call() || !delivered.WaitPast(seen)) return -1;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
  return us[us.size() / 2];
}

void BM_PublishBesideBare(benchmark::State& state) {
  Bench& b = bench();
  Delivery delivered(b.manager->ClientURL());
  double bare_rate = 0, pub_rate = 0, bare_p50 = 0, pub_p50 = 0, commit_us = 0;
  std::atomic<bool> failed{false};
  qmhub::bench::CommitCounter commits(b.scratch->store());
  for (auto _ : state) {
    // Alternating, so that both see the same machine load.
    bare_rate += inFlight([&] { return b.barePublish(); }, failed);
    pub_rate += inFlight([&] { return b.publish(); }, failed);
    const double bp = p50([&] { return b.barePublish(); }, delivered);
    const double pp = p50([&] { return b.publish(); }, delivered);
    const double c = b.bareCommitUs(kLatencySamples);
    if (failed || bp < 0 || pp < 0 || c < 0) {
      state.SkipWithError("a publish or a commit failed");
      return;
    }
    bare_p50 += bp;
    pub_p50 += pp;
    commit_us += c;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bare_per_s"] = bare_rate / n;
  state.counters["publish_per_s"] = pub_rate / n;
  state.counters["ratio_to_bare"] = bare_rate > 0 ? pub_rate / bare_rate : 0;
  state.counters["bare_p50_us"] = bare_p50 / n;
  state.counters["publish_p50_us"] = pub_p50 / n;
  state.counters["bare_commit_us"] = commit_us / n;
  state.counters["p50_over_budget_us"] = (pub_p50 - bare_p50 - commit_us) / n - 500;
  commits.Report(state);
}
BENCHMARK(BM_PublishBesideBare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
