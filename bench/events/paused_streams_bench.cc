// What SubscribeEvents callers that stop reading cost the publishers and
// the server's memory. Events of about 16 KiB are emitted one after another
// through EmitEvent on a served EventService (SQLite store first, then the
// JetStream publish), with no stream open and with streams open whose
// callers read nothing: each opened by a gRPC client of its own whose
// window never grows. Reported per emit once the paused streams are full:
// the mean (the benchmark's time), the median and the 99th percentile;
// the mean, median and 99th percentile of the emits that filled them, apart;
// and the process's resident memory before the streams open, at its peak
// while they are paused, and once they have ended.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_broker.h"
#include "bench_store.h"
#include "events/grpc_service.h"
#include "events/publisher.h"
#include "events/store.h"
#include "events/subscriber.h"
#include "grpcserver/server.h"
#include "kit/allocator.h"
#include "quillmar/hub/v1/event.grpc.pb.h"

namespace {

using qmhub::Context;
namespace events = qmhub::events;
namespace grpcserver = qmhub::grpcserver;
namespace v1 = quillmar::hub::v1;

// Resident memory of this process, in MiB.
double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

// The bus and the EventService served on a free port, for the whole
// program.
struct Served : qmhub::bench::EmbeddedBroker {
  std::unique_ptr<events::EventStore> store;
  std::shared_ptr<events::JetStreamPublisher> publisher;
  std::shared_ptr<events::JetStreamSubscriber> subscriber;
  std::unique_ptr<grpcserver::Server> server;
  std::string target;

  Served() : EmbeddedBroker("qmhub-paused-bench") {
    qmhub::TuneAllocator();  // as the server's start does
    auto& scratch =
        qmhub::bench::ScratchStore::For(qmhub::state::kBackendSQLite, "qmhub_paused_bench");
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

    grpcserver::ServerOptions so;
    so.listen_addr = "127.0.0.1:0";
    auto made = grpcserver::Server::New(std::move(so));
    if (!made) std::abort();
    server = std::move(*made);
    grpcserver::APIServices services;
    services.events = events::NewEventServiceTable(
        {.Store = std::shared_ptr<events::EventStore>(store.get(), [](events::EventStore*) {}),
         .Publisher = publisher,
         .Subscriber = subscriber,
         .Cluster = "default",
         .Logger = qmhub::logging::Logger::Discard(),
         .Metrics = {}});
    if (!grpcserver::RegisterAPIServices(*server, std::move(services))) std::abort();
    if (!server->Start()) std::abort();
    target = "127.0.0.1:" + std::to_string(server->Port());
  }
  ~Served() {
    server->Stop(std::chrono::seconds(5));
    (void)subscriber->Stop(Context::Background());
    (void)publisher->Stop(Context::Background());
  }
};

Served& served() {
  static Served s;
  return s;
}

// A caller that opens a stream and never reads it, on a connection of its
// own whose window does not grow.
struct PausedStream {
  std::unique_ptr<v1::EventService::Stub> stub;
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReader<v1::SubscribeEventsResponse>> reader;

  explicit PausedStream(const std::string& target) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 64 * 1024);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    stub = v1::EventService::NewStub(
        grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
    reader = stub->SubscribeEvents(&ctx, v1::SubscribeEventsRequest());
  }
  ~PausedStream() { End(); }
  PausedStream(const PausedStream&) = delete;
  PausedStream& operator=(const PausedStream&) = delete;
  void End() {
    if (!reader) return;
    ctx.TryCancel();
    (void)reader->Finish();
    reader.reset();
  }
};

// Samples the resident memory every 50 ms and keeps the highest.
class PeakWatch {
 public:
  PeakWatch()
      : thread_([this] {
          while (!stop_) {
            double now = residentMiB();
            double seen = peak_.load();
            while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  ~PeakWatch() {
    if (thread_.joinable()) (void)Stop();
  }
  PeakWatch(const PeakWatch&) = delete;
  PeakWatch& operator=(const PeakWatch&) = delete;
  double Stop() {
    stop_ = true;
    thread_.join();
    return std::max(peak_.load(), residentMiB());
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0};
  std::thread thread_;
};

// Emits after which every paused stream holds all it can (a stream takes
// at most about 84 events of 16 KiB). They and the measured ones make
// 1,000 events; all of it within the paused streams' 10 s deadline.
constexpr size_t kFill = 150;

void BM_EmitEventWithPausedStreams(benchmark::State& state) {
  Served& s = served();
  auto stub =
      v1::EventService::NewStub(grpc::CreateChannel(s.target, grpc::InsecureChannelCredentials()));
  v1::EmitEventRequest req;
  req.mutable_event()->set_type("user.command");
  req.mutable_event()->set_source("bench");
  (*req.mutable_event()->mutable_data()->mutable_fields())["pad"].set_string_value(
      std::string(16 * 1024, 'x'));
  // One emit before anything is measured: the first call's connection and
  // the store's first write.
  {
    grpc::ClientContext ctx;
    v1::EmitEventResponse resp;
    if (!stub->EmitEvent(&ctx, req, &resp).ok()) std::abort();
  }

  const double idle = residentMiB();
  PeakWatch peak;
  std::vector<std::unique_ptr<PausedStream>> paused;
  for (int64_t i = 0; i < state.range(0); ++i) {
    paused.push_back(std::make_unique<PausedStream>(s.target));
  }
  // Their consumers are made by now or within a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  auto emit = [&](std::vector<double>& took) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    v1::EmitEventResponse resp;
    const auto t0 = std::chrono::steady_clock::now();
    grpc::Status st = stub->EmitEvent(&ctx, req, &resp);
    took.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    return st;
  };
  // The first emits fill the paused streams (their queues, the deliveries
  // the broker makes before it holds back, their windows): that fan-out is
  // what any subscriber costs, and is reported apart. The measured emits
  // follow, while the paused streams hold all they can.
  std::vector<double> fill;
  const auto fill_start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < kFill; ++i) {
    if (grpc::Status st = emit(fill); !st.ok()) {
      state.SkipWithError(st.error_message().c_str());
      return;
    }
  }
  const auto measure_start = std::chrono::steady_clock::now();
  std::vector<double> took;
  took.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    if (grpc::Status st = emit(took); !st.ok()) {
      state.SkipWithError(st.error_message().c_str());
      break;
    }
  }
  const auto measure_end = std::chrono::steady_clock::now();
  const double during = peak.Stop();

  for (auto& p : paused) p->End();
  paused.clear();
  // The server ends its side within a moment of the callers' going and
  // hands the memory back a second after the last stream ended.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double after = residentMiB();

  double fill_mean = 0;
  for (double t : fill) fill_mean += t;
  fill_mean /= static_cast<double>(fill.size());
  std::sort(fill.begin(), fill.end());
  using Seconds = std::chrono::duration<double>;
  std::sort(took.begin(), took.end());
  state.counters["p50_ms"] = took.empty() ? 0 : took[took.size() / 2];
  state.counters["fill_mean_ms"] = fill_mean;
  state.counters["fill_p50_ms"] = fill[fill.size() / 2];
  state.counters["fill_p99_ms"] = fill[fill.size() * 99 / 100];
  state.counters["fill_s"] = Seconds(measure_start - fill_start).count();
  state.counters["measured_s"] = Seconds(measure_end - measure_start).count();
  state.counters["p99_ms"] = took.empty() ? 0 : took[took.size() * 99 / 100];
  state.counters["rss_idle_MiB"] = idle;
  state.counters["rss_peak_MiB"] = during;
  state.counters["rss_after_MiB"] = after;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EmitEventWithPausedStreams)
    ->ArgName("paused")
    ->Arg(0)
    ->Arg(100)
    ->Iterations(850)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// 2,000 events of 4 KB emitted one after another through EmitEvent, with
// no stream open and with 256 streams whose callers read nothing (each on
// a connection of its own). The streams stall within the first events
// (their callers' windows full) and stay paused through the run; the
// benchmark's time is the whole run's, and the ratio of the two runs is
// what paused callers cost the publishers. Also reported: the time of the
// first 300 emits (while the paused streams fill) and of the rest, and
// the median and 99th percentile of one emit.
void BM_Emit2000EventsOf4KB(benchmark::State& state) {
  Served& s = served();
  auto stub =
      v1::EventService::NewStub(grpc::CreateChannel(s.target, grpc::InsecureChannelCredentials()));
  v1::EmitEventRequest req;
  req.mutable_event()->set_type("user.command");
  req.mutable_event()->set_source("bench");
  (*req.mutable_event()->mutable_data()->mutable_fields())["pad"].set_string_value(
      std::string(4 * 1024, 'x'));
  {
    grpc::ClientContext ctx;
    v1::EmitEventResponse resp;
    if (!stub->EmitEvent(&ctx, req, &resp).ok()) std::abort();
  }
  constexpr int kEvents = 2000;
  std::vector<double> took;
  // The process's CPU time and context switches over the emits after the
  // first 300.
  auto usage = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const double cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                       static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    return std::pair<double, double>(cpu, static_cast<double>(u.ru_nvcsw + u.ru_nivcsw));
  };
  std::pair<double, double> rest_from{}, rest_to{};
  for (auto _ : state) {
    std::vector<std::unique_ptr<PausedStream>> paused;
    for (int64_t i = 0; i < state.range(0); ++i) {
      paused.push_back(std::make_unique<PausedStream>(s.target));
    }
    // Their subscriptions are made by now.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvents; ++i) {
      if (i == 300) rest_from = usage();
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
      v1::EmitEventResponse resp;
      const auto e0 = std::chrono::steady_clock::now();
      grpc::Status st = stub->EmitEvent(&ctx, req, &resp);
      took.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - e0).count());
      if (!st.ok()) {
        state.SkipWithError(st.error_message().c_str());
        return;
      }
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    rest_to = usage();
    for (auto& p : paused) p->End();
    paused.clear();
    // The server ends its side of the streams within a moment.
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  // The first 300 emits (while the paused streams fill) and the rest.
  double first = 0;
  for (size_t i = 0; i < 300 && i < took.size(); ++i) first += took[i];
  state.counters["first300_s"] = first / 1000;
  double rest = 0;
  for (size_t i = 300; i < took.size(); ++i) rest += took[i];
  state.counters["rest_s"] = rest / 1000;
  state.counters["rest_cpu_s"] = rest_to.first - rest_from.first;
  state.counters["rest_switches"] = rest_to.second - rest_from.second;
  std::sort(took.begin(), took.end());
  state.counters["p50_ms"] = took[took.size() / 2];
  state.counters["p99_ms"] = took[took.size() * 99 / 100];
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kEvents);
}
BENCHMARK(BM_Emit2000EventsOf4KB)
    ->ArgName("paused")
    ->Arg(0)
    ->Arg(256)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
