// Events handed to a handler per second through one live subscription,
// without a filter and with a one-clause and a five-clause expression
// filter (every event passes, so each one is decoded, filtered, handled and
// acknowledged), on one embedded broker; and the de-duplicator's
// SeenAndAdd with 1,000 and 100,000 remembered ids.

#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_broker.h"
#include "events/event.h"
#include "events/filter.h"
#include "events/subscriber.h"

namespace {

using qmhub::Context;
namespace events = qmhub::events;
namespace nats = qmhub::nats;

using Broker = qmhub::bench::EmbeddedBroker;

Broker& broker() {
  static Broker b("qmhub-subscriber-bench");
  return b;
}

// By the number of clauses.
std::string filterOf(int64_t clauses) {
  switch (clauses) {
    case 1:
      return "severity.at_least('warn')";
    case 5:
      return "severity.at_least('warn') && tags['env'] == 'prod' && source == 'bench' && "
             "type == 'state.apply.done' && data.changed > 1";
    default:
      return "";
  }
}

void BM_SubscriptionThroughput(benchmark::State& state) {
  Broker& b = broker();
  static int run = 0;
  const std::string subject = "qmhub.default.events.state.bench" + std::to_string(++run);

  auto sub = events::NewJetStreamSubscriber(
      b.js, {events::WithSubscriberLogger(qmhub::logging::Logger::Discard())});
  if (!sub->Start(Context::Background())) std::abort();
  std::vector<events::SubscribeOption> opts;
  if (const std::string expr = filterOf(state.range(0)); !expr.empty()) {
    auto f = events::CompileFilter(expr, qmhub::logging::Logger::Discard());
    if (!f) std::abort();
    opts.push_back(events::WithFilter([f = *f](const events::Event& e) { return f->Match(e); }));
  }
  std::atomic<int64_t> handled{0};
  auto s = sub->Subscribe(
      Context::Background(), subject,
      [&](const Context&, const events::Event&) -> qmhub::Status {
        handled.fetch_add(1, std::memory_order_relaxed);
        return qmhub::Ok();
      },
      opts);
  if (!s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }

  auto e = events::NewEvent("state.apply.done", "bench");
  e->Severity = events::kSeverityWarn;
  e->Subject = subject;
  e->Tags = events::Tags{{"agent_id", "agent-0001"}, {"env", "prod"}};
  e->Data =
      events::Data{{"changed", qmhub::Dynamic(int64_t{3})}, {"duration_ms", qmhub::Dynamic(412.5)}};
  const std::string body = *events::MarshalJSON(*e);

  // Each iteration publishes a batch and waits until the handler has seen
  // all of it, so the time is that of the whole road.
  constexpr int64_t kBatch = 1000;
  int64_t sent = 0;
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = 60000;
  for (auto _ : state) {
    for (int64_t i = 0; i < kBatch; ++i) {
      if (js_PublishAsync(b.js->native(), subject.c_str(), body.data(),
                          static_cast<int>(body.size()), nullptr) != NATS_OK) {
        state.SkipWithError("publish failed");
        break;
      }
      ++sent;
    }
    (void)js_PublishAsyncComplete(b.js->native(), &po);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (handled.load() < sent && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (handled.load() < sent) {
      state.SkipWithError("not every event was handled");
      break;
    }
  }
  state.SetItemsProcessed(sent);
  (void)(*s)->Unsubscribe();
  (void)sub->Stop(Context::Background());
}
BENCHMARK(BM_SubscriptionThroughput)
    ->ArgName("filter_clauses")
    ->Arg(0)
    ->Arg(1)
    ->Arg(5)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_SeenAndAdd(benchmark::State& state) {
  const int64_t size = state.range(0);
  events::IDDedup d(size);
  // Twice as many ids as remembered, cycled: every call misses and evicts.
  std::vector<std::string> ids;
  ids.reserve(static_cast<size_t>(2 * size));
  for (int64_t i = 0; i < 2 * size; ++i)
    ids.push_back("0193c0de-0000-7000-8000-" + std::to_string(i));
  for (int64_t i = 0; i < size; ++i) d.SeenAndAdd(ids[static_cast<size_t>(i)]);
  size_t i = static_cast<size_t>(size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(d.SeenAndAdd(ids[i]));
    if (++i == ids.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SeenAndAdd)->Arg(1000)->Arg(100000);

}  // namespace
