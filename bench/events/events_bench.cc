// Events put onto the bus per second: the synchronous publish (SQLite store
// first, then a JetStream publish waiting for its acknowledgement), the same
// without a store, queued publishes (enqueue alone, and enqueue with the
// worker's drain), beside bare JetStream publishes of the same bytes, all on
// one embedded broker in one run.

#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "bench_broker.h"
#include "bench_store.h"
#include "events/event.h"
#include "events/publisher.h"
#include "events/store.h"
#include "kit/ids.h"

namespace {

using qmhub::Context;
namespace events = qmhub::events;
namespace nats = qmhub::nats;

// One broker and one SQLite event store for the whole program.
struct Bench : qmhub::bench::EmbeddedBroker {
  std::unique_ptr<events::EventStore> store;

  Bench() : EmbeddedBroker("qmhub-events-bench") {
    auto& scratch = qmhub::bench::ScratchStore::For(qmhub::state::kBackendSQLite, "qmhub_events_bench");
    if (scratch.store() == nullptr) std::abort();
    auto s = events::NewSQLEventStore(scratch.store());
    if (!s) std::abort();
    store = std::move(*s);
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

// A typical event; each publish gets a fresh id so that the store keeps
// every one.
events::Event sample() {
  auto e = events::NewEvent("state.apply.done", "bench");
  if (!e) std::abort();
  e->Severity = events::kSeverityInfo;
  e->CorrelationID = "req-0123456789";
  e->Tags = events::Tags{{"agent_id", "agent-0001"}, {"env", "prod"}};
  e->Data = events::Data{{"changed", qmhub::Dynamic(int64_t{3})},
                         {"duration_ms", qmhub::Dynamic(412.5)},
                         {"states", qmhub::Dynamic(qmhub::Dynamic::List{"nginx", "users"})}};
  return *e;
}

std::unique_ptr<events::JetStreamPublisher> publisher(bool with_store) {
  std::vector<events::PublisherOption> opts = {events::WithBufferSize(1 << 20),
                                               events::WithFlushTimeout(10 * qmhub::kSecond),
                                               events::WithLogger(qmhub::logging::Logger::Discard())};
  if (with_store) opts.push_back(events::WithStore(bench().store.get()));
  auto p = events::NewJetStreamPublisher(bench().js, "default", opts);
  if (!p->Start(Context::Background())) std::abort();
  return p;
}

void BM_BareJetStreamPublish(benchmark::State& state) {
  Bench& b = bench();
  events::Event e = sample();
  if (!e.StampSubject("default")) std::abort();
  const std::string body = *events::MarshalJSON(e);
  for (auto _ : state) {
    jsPubAck* ack = nullptr;
    natsStatus s = js_Publish(&ack, b.js->native(), e.Subject.c_str(), body.data(),
                              static_cast<int>(body.size()), nullptr, nullptr);
    jsPubAck_Destroy(ack);
    if (s != NATS_OK) state.SkipWithError(natsStatus_GetText(s));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_BareJetStreamPublish)->UseRealTime();

void BM_Publish(benchmark::State& state) {
  auto pub = publisher(state.range(0) != 0);
  const Context ctx = Context::Background();
  events::Event e = sample();
  for (auto _ : state) {
    e.ID = qmhub::NewUUIDv7();
    auto st = pub->Publish(ctx, e);
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  (void)pub->Stop(ctx);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Publish)->ArgName("sqlite_store")->Arg(1)->Arg(0)->UseRealTime();

// Enqueue alone: each round queues a batch on a fresh publisher while its
// worker drains; the rest of the drain is left out of the measurement. The
// rounds are few because every queued event is written and published.
void BM_PublishAsyncEnqueue(benchmark::State& state) {
  const Context ctx = Context::Background();
  const int64_t batch = state.range(0);
  events::Event e = sample();
  for (auto _ : state) {
    state.PauseTiming();
    auto pub = publisher(true);
    state.ResumeTiming();
    for (int64_t i = 0; i < batch; ++i) {
      e.ID = qmhub::NewUUIDv7();
      auto st = pub->PublishAsync(ctx, e);
      if (!st) state.SkipWithError(st.error().message().c_str());
    }
    state.PauseTiming();
    (void)pub->Stop(ctx);
    if (pub->FailedPublishes() != 0) state.SkipWithError("queued publishes failed");
    pub.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
}
BENCHMARK(BM_PublishAsyncEnqueue)->ArgName("batch")->Arg(1000)->Iterations(10)->UseRealTime();

// Enqueue and drain: each round queues a batch on a fresh publisher and
// ends when Stop has published all of it.
void BM_PublishAsyncDrain(benchmark::State& state) {
  const Context ctx = Context::Background();
  const int64_t batch = state.range(0);
  events::Event e = sample();
  for (auto _ : state) {
    state.PauseTiming();
    auto pub = publisher(true);
    state.ResumeTiming();
    for (int64_t i = 0; i < batch; ++i) {
      e.ID = qmhub::NewUUIDv7();
      auto st = pub->PublishAsync(ctx, e);
      if (!st) state.SkipWithError(st.error().message().c_str());
    }
    (void)pub->Stop(ctx);
    if (pub->FailedPublishes() != 0) state.SkipWithError("queued publishes failed");
    state.PauseTiming();
    pub.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
}
BENCHMARK(BM_PublishAsyncDrain)->ArgName("batch")->Arg(1000)->Iterations(5)->UseRealTime();

}  // namespace
