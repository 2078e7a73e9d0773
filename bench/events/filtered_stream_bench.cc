// A SubscribeEvents stream with a two-clause expression filter beside a
// plain one, both open at once on a served EventService (SQLite store
// first, then the JetStream publish), while events are published with 16
// calls in flight, over REST (POST /api/v1/events on the API host's HTTP
// serving layer) or over gRPC (EventService/EmitEvent). Every event passes
// the filter, so both streams get all of them. Reported: the time from the
// start of each publishing call to the event's arrival on each stream,
// median and 99th percentile ("plain_p50_ms", "plain_p99_ms",
// "filtered_p50_ms", "filtered_p99_ms"), the filtered stream's median over
// the plain one's ("filtered_over_plain_p50"), and the events published
// per second. The "_busy" runs keep every CPU the process may use busy
// with threads of ordinary priority while the events are published, as a
// server whose CPUs its callers saturate; run the program under
// `taskset -c 0,1` for a server on two cores. With QMHUB_BENCH_SERVER set
// to "<gRPC port>,<HTTP port>" and QMHUB_BENCH_KEY to an API key, the calls
// go to a server on loopback instead (plain gRPC, its REST API over HTTP).

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_broker.h"
#include "bench_store.h"
#include "events/grpc_service.h"
#include "events/publisher.h"
#include "events/rest.h"
#include "events/store.h"
#include "events/subscriber.h"
#include "grpcserver/server.h"
#include "http/http.h"
#include "http/loopback_servers.h"
#include "quillmar/hub/v1/event.grpc.pb.h"

namespace {

using qmhub::Context;
using Clock = std::chrono::steady_clock;
namespace events = qmhub::events;
namespace grpcserver = qmhub::grpcserver;
namespace v1 = quillmar::hub::v1;

constexpr int kInFlight = 16;
constexpr int kPerCaller = 150;
constexpr int kEvents = kInFlight * kPerCaller;
constexpr const char* kFilter = "severity.at_least('info') && tags['env'] == 'prod'";

// The bus, the EventService and the events REST resource, served on free
// loopback ports for the whole program.
struct Served : qmhub::bench::EmbeddedBroker {
  std::unique_ptr<events::EventStore> store;
  std::shared_ptr<events::JetStreamPublisher> publisher;
  std::shared_ptr<events::JetStreamSubscriber> subscriber;
  std::unique_ptr<grpcserver::Server> server;
  std::string target;
  std::unique_ptr<events::RESTHandler> rest;
  qmhub::http::Router router;
  qmhub::bench::LoopbackServers http;

  Served() : EmbeddedBroker("qmhub-filtered-bench") {
    auto& scratch =
        qmhub::bench::ScratchStore::For(qmhub::state::kBackendSQLite, "qmhub_filtered_bench");
    if (scratch.store() == nullptr) std::abort();
    auto s = events::NewSQLEventStore(scratch.store());
    if (!s) std::abort();
    store = std::move(*s);
    publisher = events::NewJetStreamPublisher(
        js, "default",
        {events::WithStore(store.get()), events::WithLogger(qmhub::logging::Logger::Discard())});
    if (!publisher->Start(Context::Background())) std::abort();
    subscriber = events::NewJetStreamSubscriber(
        js, {events::WithSubscriberLogger(qmhub::logging::Logger::Discard())});
    if (!subscriber->Start(Context::Background())) std::abort();
    auto borrowed = std::shared_ptr<events::EventStore>(store.get(), [](events::EventStore*) {});

    grpcserver::ServerOptions so;
    so.listen_addr = "127.0.0.1:0";
    auto made = grpcserver::Server::New(std::move(so));
    if (!made) std::abort();
    server = std::move(*made);
    grpcserver::APIServices services;
    services.events = events::NewEventServiceTable({.Store = borrowed,
                                                    .Publisher = publisher,
                                                    .Subscriber = subscriber,
                                                    .Cluster = "default",
                                                    .Logger = qmhub::logging::Logger::Discard(),
                                                    .Metrics = {}});
    if (!grpcserver::RegisterAPIServices(*server, std::move(services))) std::abort();
    if (!server->Start()) std::abort();
    target = "127.0.0.1:" + std::to_string(server->Port());

    rest = std::make_unique<events::RESTHandler>(borrowed, publisher);
    if (!rest->Register(router)) std::abort();
    http = qmhub::bench::ServeOnLoopback(router.AsHandler());
    if (!http.servers) std::abort();
  }
  ~Served() {
    (void)http.servers->Shutdown(Context::Background());
    server->Stop(std::chrono::seconds(5));
    (void)subscriber->Stop(Context::Background());
    (void)publisher->Stop(Context::Background());
  }
};

Served& served() {
  static Served s;
  return s;
}

// Where the calls go: the program's own served bus, or the server that
// QMHUB_BENCH_SERVER names.
struct Target {
  std::string grpc;
  int http = 0;
  std::string key;  // empty: no authentication
};

const Target& target() {
  static const Target t = [] {
    Target out;
    if (const char* env = std::getenv("QMHUB_BENCH_SERVER")) {
      const std::string v(env);
      const auto comma = v.find(',');
      out.grpc = "127.0.0.1:" + v.substr(0, comma);
      out.http = std::atoi(v.substr(comma + 1).c_str());
      if (const char* k = std::getenv("QMHUB_BENCH_KEY")) out.key = k;
      return out;
    }
    Served& s = served();
    out.grpc = s.target;
    out.http = s.http.port;
    return out;
  }();
  return t;
}

void authorize(grpc::ClientContext& ctx) {
  if (!target().key.empty()) ctx.AddMetadata("authorization", "Bearer " + target().key);
}

httplib::Headers restHeaders() {
  if (target().key.empty()) return {};
  return {{"Authorization", "Bearer " + target().key}};
}

std::shared_ptr<grpc::Channel> channel(const std::string& target) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

// When each event was sent and when each stream got it, by the event's
// number (its "n" tag).
struct Times {
  std::vector<Clock::time_point> sent = std::vector<Clock::time_point>(kEvents);
  std::vector<Clock::time_point> plain = std::vector<Clock::time_point>(kEvents);
  std::vector<Clock::time_point> filtered = std::vector<Clock::time_point>(kEvents);
};

// A stream read on a thread of its own; each event's arrival is noted in at.
class Stream {
 public:
  Stream(const std::string& target, const std::string& filter, std::vector<Clock::time_point>& at)
      : stub_(v1::EventService::NewStub(channel(target))) {
    v1::SubscribeEventsRequest req;
    req.set_filter_expression(filter);
    authorize(ctx_);
    reader_ = stub_->SubscribeEvents(&ctx_, req);
    thread_ = std::thread([this, &at] {
      v1::SubscribeEventsResponse msg;
      while (reader_->Read(&msg)) {
        const auto now = Clock::now();
        auto it = msg.event().tags().find("n");
        if (it == msg.event().tags().end()) continue;
        if (it->second == "warm-up") {
          live_ = true;
          continue;
        }
        const int n = std::atoi(it->second.c_str());
        if (n < 0 || n >= kEvents) continue;
        at[static_cast<size_t>(n)] = now;
        got_.fetch_add(1);
      }
    });
  }
  ~Stream() {
    ctx_.TryCancel();
    thread_.join();
    (void)reader_->Finish();
  }
  int Got() const { return got_.load(); }
  bool Live() const { return live_.load(); }

 private:
  std::unique_ptr<v1::EventService::Stub> stub_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<v1::SubscribeEventsResponse>> reader_;
  std::atomic<int> got_{0};
  std::atomic<bool> live_{false};
  std::thread thread_;
};

enum class Via { kREST, kGRPC };

// kInFlight callers publish kPerCaller events each, one call after another;
// false when a call failed.
bool publishAll(Via via, Times& t) {
  const Target& s = target();
  std::atomic<bool> failed{false};
  std::vector<std::thread> callers;
  for (int c = 0; c < kInFlight; ++c) {
    callers.emplace_back([&, c] {
      httplib::Client cli("127.0.0.1", s.http);
      cli.set_keep_alive(true);
      cli.set_tcp_nodelay(true);  // a request is sent at once, not after the last one's ack
      auto stub = v1::EventService::NewStub(channel(s.grpc));
      for (int i = 0; i < kPerCaller; ++i) {
        const int n = c * kPerCaller + i;
        t.sent[static_cast<size_t>(n)] = Clock::now();
        if (via == Via::kREST) {
          const std::string body =
              "{\"type\": \"state.apply.done\", \"source\": \"bench\", \"severity\": \"info\", "
              "\"tags\": {\"env\": \"prod\", \"agent_id\": \"agent-0001\", \"n\": \"" +
              std::to_string(n) + "\"}, \"data\": {\"changed\": 3, \"duration_ms\": 412.5}}";
          auto r = cli.Post("/api/v1/events", restHeaders(), body, "application/json");
          if (!r || r->status != 200) failed = true;
        } else {
          v1::EmitEventRequest req;
          auto* e = req.mutable_event();
          e->set_type("state.apply.done");
          e->set_source("bench");
          e->set_severity(v1::EVENT_SEVERITY_INFO);
          (*e->mutable_tags())["env"] = "prod";
          (*e->mutable_tags())["agent_id"] = "agent-0001";
          (*e->mutable_tags())["n"] = std::to_string(n);
          (*e->mutable_data()->mutable_fields())["changed"].set_number_value(3);
          (*e->mutable_data()->mutable_fields())["duration_ms"].set_number_value(412.5);
          grpc::ClientContext ctx;
          authorize(ctx);
          v1::EmitEventResponse resp;
          if (!stub->EmitEvent(&ctx, req, &resp).ok()) failed = true;
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  return !failed;
}

// The p-th fraction of the delays, in milliseconds.
double percentileMs(std::vector<double> ms, double p) {
  if (ms.empty()) return -1;
  const size_t k = std::min(ms.size() - 1, static_cast<size_t>(p * static_cast<double>(ms.size())));
  std::nth_element(ms.begin(), ms.begin() + static_cast<std::ptrdiff_t>(k), ms.end());
  return ms[k];
}

std::vector<double> delays(const std::vector<Clock::time_point>& sent,
                           const std::vector<Clock::time_point>& got) {
  std::vector<double> out;
  out.reserve(sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    out.push_back(std::chrono::duration<double, std::milli>(got[i] - sent[i]).count());
  }
  return out;
}

// Threads that keep the process's CPUs busy until it ends.
class Spinners {
 public:
  Spinners() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int n = 2;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        volatile uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
      });
    }
  }
  ~Spinners() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

void BM_FilteredBesidePlain(benchmark::State& state, Via via, bool busy) {
  const Target& s = target();
  double plain50 = 0, plain99 = 0, filt50 = 0, filt99 = 0, rate = 0;
  for (auto _ : state) {
    Times t;
    Stream plain(s.grpc, "", t.plain);
    Stream filtered(s.grpc, kFilter, t.filtered);
    // Both streams are live once a warm-up event reaches them.
    httplib::Client warm("127.0.0.1", s.http);
    for (int i = 0; i < 100 && !(plain.Live() && filtered.Live()); ++i) {
      (void)warm.Post("/api/v1/events", restHeaders(),
                      "{\"type\": \"state.apply.done\", \"source\": \"bench\", "
                      "\"tags\": {\"env\": \"prod\", \"n\": \"warm-up\"}}",
                      "application/json");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!plain.Live() || !filtered.Live()) {
      state.SkipWithError("the streams did not start");
      return;
    }
    std::optional<Spinners> spin;
    if (busy) spin.emplace();
    const auto t0 = Clock::now();
    if (!publishAll(via, t)) {
      state.SkipWithError("a publish failed");
      return;
    }
    rate += kEvents / std::chrono::duration<double>(Clock::now() - t0).count();
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while ((plain.Got() < kEvents || filtered.Got() < kEvents) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    spin.reset();
    if (plain.Got() < kEvents || filtered.Got() < kEvents) {
      state.SkipWithError("a stream missed events");
      return;
    }
    auto p = delays(t.sent, t.plain), f = delays(t.sent, t.filtered);
    plain50 += percentileMs(p, 0.5);
    plain99 += percentileMs(p, 0.99);
    filt50 += percentileMs(f, 0.5);
    filt99 += percentileMs(f, 0.99);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["plain_p50_ms"] = plain50 / n;
  state.counters["plain_p99_ms"] = plain99 / n;
  state.counters["filtered_p50_ms"] = filt50 / n;
  state.counters["filtered_p99_ms"] = filt99 / n;
  state.counters["filtered_over_plain_p50"] = plain50 > 0 ? filt50 / plain50 : 0;
  state.counters["published_per_s"] = rate / n;
}
BENCHMARK_CAPTURE(BM_FilteredBesidePlain, rest, Via::kREST, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_FilteredBesidePlain, grpc, Via::kGRPC, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_FilteredBesidePlain, rest_busy, Via::kREST, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_FilteredBesidePlain, grpc_busy, Via::kGRPC, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
