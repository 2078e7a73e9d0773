// Round trips of the command road against the qmhub-agent-sim test agent
// over the embedded broker, and a bare request/reply of the same payload
// sizes through the same broker, in one run. Each benchmark reports
// commands per second (items_per_second) and the median and 99th
// percentile round trip in microseconds; the road's also report the store
// writes and commits per command (writes_per_command, commits_per_command),
// the flushes of the store's log file per command (flushes_per_command: how
// many disk syncs the commands cost, on their critical path or beside it)
// and the process's CPU time and context switches per command
// (cpu_us_per_command, switches_per_command: this process's threads, the
// road's and the bench's callers; the test agent is a process of its own).
//
// Two roads: the executor's (a command dispatched and its answer awaited)
// and the one ExecuteCommand takes, a batch of one through the batch
// dispatcher (its job, the command, the answer, the batch's result and
// end).

#include <benchmark/benchmark.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commit_counter.h"
#include "process_usage.h"
#include "config/config.h"
#include "controlplane/batch_dispatcher.h"
#include "controlplane/batch_executor.h"
#include "controlplane/connection_manager.h"
#include "controlplane/dispatcher.h"
#include "controlplane/response_router.h"
#include "kit/encoding.h"
#include "nats/manager.h"
#include "security/enforcer.h"
#include "state/sqlite/sqlite_store.h"
#include "state/store.h"
#include "kit/proc_testing.h"

extern char** environ;

namespace {

using namespace qmhub;
using namespace qmhub::controlplane;

constexpr std::string_view kKey = "bench-key";

void report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.SetItemsProcessed(static_cast<int64_t>(us.size()));
}

// The flushes of a SQLite store's log file so far (0 for another store).
int64_t logFlushes(const state::Store* store) {
  const auto* s = dynamic_cast<const state::SQLiteStore*>(store);
  return s != nullptr ? s->sqlite().GroupStats().flushes : 0;
}

// Reports flushes_per_command: the log flushes since before, per command.
void reportFlushes(benchmark::State& state, const state::Store* store, int64_t before,
                   int64_t commands) {
  if (commands > 0) {
    state.counters["flushes_per_command"] =
        static_cast<double>(logFlushes(store) - before) / static_cast<double>(commands);
  }
}

using bench::ProcessContextSwitches;
using bench::ProcessCpuMicros;

// Everything one run needs: broker, store, dispatcher, router, executor and
// the test agent as a child process.
struct Rig {
  std::string dir;
  std::shared_ptr<nats::Manager> manager;
  std::shared_ptr<state::Store> store;
  std::shared_ptr<ConnectionManager> registry;
  std::shared_ptr<CommandDispatcher> dispatcher;
  std::shared_ptr<ResponseRouter> router;
  std::shared_ptr<NATSBatchExecutor> executor;
  std::unique_ptr<BatchDispatcher> batches;
  pid_t agent = -1;
  std::string error;

  Rig() {
    char tmpl[] = "/tmp/qmhub-dispatch-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    config::NATSConfig c = config::defaultConfig().NATS;
    c.Mode = "embedded";
    c.ClusterName = "bench";
    c.Embedded.Port = qmhub::testing::FreePort();
    c.JetStream.StoreDir = dir + "/js";
    auto m = nats::Manager::New(logging::Logger::Discard(), c);
    if (!m) { error = m.error().message(); return; }
    manager = std::move(*m);
    if (auto st = manager->Start(Context()); !st) { error = st.error().message(); return; }
    state::Config sc;
    sc.Backend = state::kBackendSQLite;
    sc.SQLite.Path = dir + "/state.db";
    auto s = state::NewStore(&sc);
    if (!s) { error = s.error().message(); return; }
    store = std::move(*s);
    state::AgentRecord a;
    a.ID = "bench-agent";
    a.Status = "connected";
    a.RegisteredAt = Time::Now();
    (void)store->CreateAgent(Context(), &a);
    auto cm = NewConnectionManager({.Store = store, .Logger = logging::Logger::Discard()});
    if (!cm) { error = cm.error().message(); return; }
    registry = std::move(*cm);
    // Started as the server starts it: the agents are read once, into its
    // cache, and a dispatch finds its agent there.
    if (auto st = registry->Start(Context()); !st) { error = st.error().message(); return; }
    security::SecurityPolicy p;
    p.hmac_secret = std::string(kKey);
    auto e = security::NewSecurityEnforcer(p, logging::Logger::Discard());
    auto subjects = std::make_shared<nats::SubjectBuilder>(manager->Subjects());
    DispatcherConfig dc;
    dc.Store = store;
    dc.Agents = registry;
    dc.Publisher = manager;
    dc.Subjects = subjects;
    dc.Signer = NewEnforcerSigner(std::shared_ptr<security::SecurityEnforcer>(std::move(*e)));
    dc.Logger = logging::Logger::Discard();
    dispatcher = std::move(*NewDispatcher(std::move(dc)));
    (void)dispatcher->Start(Context());
    router = std::move(*NewResponseRouter({.Subscriber = manager, .Subjects = subjects,
                                           .Dispatcher = dispatcher,
                                           .Logger = logging::Logger::Discard()}));
    (void)router->Start(Context());
    executor = std::move(*NewNATSBatchExecutor(dispatcher, router, 30 * kSecond));
    BatchDispatcherConfig bc;
    bc.Store = store;
    bc.Logger = logging::Logger::Discard();
    batches = std::move(*NewBatchDispatcher(std::move(bc)));

    const std::string url = manager->ClientURL();
    const std::string secret = HexEncode(kKey);
    std::vector<std::string> args = {QMHUB_AGENT_SIM, "--url", url, "--cluster", "bench",
                                     "--agent-id", "bench-agent", "--hmac-secret", secret,
                                     "--stdout", std::string(64, 'x'), "--run-for", "600s"};
    std::vector<char*> argv;
    for (auto& s2 : args) argv.push_back(s2.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&agent, QMHUB_AGENT_SIM, nullptr, nullptr, argv.data(), environ) != 0) {
      error = "cannot start the test agent";
      agent = -1;
      return;
    }
    // Warm up until the agent answers. A command published before the
    // agent has subscribed is lost, so each try waits a second only.
    CommandOptions warm;
    warm.TimeoutSeconds = 1;
    for (int i = 0; i < 100; ++i) {
      auto r = executor->Execute(Context(), "warm", "bench-agent", "true", {}, warm);
      if (r && r->Success) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    error = "the test agent does not answer";
  }
  ~Rig() {
    if (agent > 0) {
      ::kill(agent, SIGTERM);
      ::waitpid(agent, nullptr, 0);
    }
    if (batches) (void)batches->Shutdown(Context());
    if (router) (void)router->Stop();
    if (dispatcher) (void)dispatcher->Stop(Context());
    if (registry) (void)registry->Stop(Context());
    if (manager) (void)manager->Shutdown(Context());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Round trips one at a time: each iteration times one command of road
// (true when it succeeded), with the store's writes and flushes per command.
template <class Road>
void roundTrips(benchmark::State& state, Road road) {
  Rig rig;
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  std::vector<double> us;
  bench::CommitCounter commits(rig.store.get());
  const int64_t flushes0 = logFlushes(rig.store.get());
  const double cpu0 = ProcessCpuMicros();
  const double switches0 = ProcessContextSwitches();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = road(rig);
    const auto t1 = std::chrono::steady_clock::now();
    if (!ok) {
      state.SkipWithError("command failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  if (!us.empty()) {
    state.counters["cpu_us_per_command"] = (ProcessCpuMicros() - cpu0) / us.size();
    state.counters["switches_per_command"] = (ProcessContextSwitches() - switches0) / us.size();
  }
  report(state, us);
  commits.Report(state, static_cast<int64_t>(us.size()), "command");
  reportFlushes(state, rig.store.get(), flushes0, static_cast<int64_t>(us.size()));
}

void BM_DispatchRoundTrip(benchmark::State& state) {
  roundTrips(state, [](Rig& rig) {
    auto r = rig.executor->Execute(Context(), "bench", "bench-agent", "true", {"--flag"});
    return r && r->Success;
  });
}
BENCHMARK(BM_DispatchRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One command on the road ExecuteCommand takes: a batch of one, from its
// start to its end (the job finalised, its progress queue closed).
bool runBatchOfOne(Rig& rig) {
  auto progress = std::make_shared<BatchProgressQueue>(8);
  BatchRequest req;
  req.Command = "true";
  req.Args = {"--flag"};
  auto id = rig.batches->ExecuteBatch(Context(), req, {"bench-agent"}, rig.executor, progress);
  if (!id) return false;
  std::string status;
  while (auto ev = progress->Receive(Context())) {
    if (ev->Phase == kPhaseComplete) status = ev->Status;
  }
  return status == kBatchCompleted;
}

void BM_BatchOfOneRoundTrip(benchmark::State& state) { roundTrips(state, runBatchOfOne); }
BENCHMARK(BM_BatchOfOneRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Arg commands in flight at once, each from its own caller thread; one
// iteration is 16 commands per caller. items_per_second is commands per
// second, to set beside BM_DispatchRoundTrip's.
void BM_DispatchInFlight(benchmark::State& state) {
  Rig rig;
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  const int callers = static_cast<int>(state.range(0));
  constexpr int kEach = 16;
  std::atomic<int64_t> failed{0};
  int64_t done = 0;
  const bool batch = state.range(1) != 0;
  bench::CommitCounter commits(rig.store.get());
  const int64_t flushes0 = logFlushes(rig.store.get());
  const double cpu0 = ProcessCpuMicros();
  const double switches0 = ProcessContextSwitches();
  for (auto _ : state) {
    std::vector<std::jthread> threads;
    for (int t = 0; t < callers; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          if (batch) {
            if (!runBatchOfOne(rig)) ++failed;
            continue;
          }
          auto r = rig.executor->Execute(Context(), "bench", "bench-agent", "true", {"--flag"});
          if (!r || !r->Success) ++failed;
        }
      });
    }
    threads.clear();
    done += static_cast<int64_t>(callers) * kEach;
  }
  if (failed > 0) state.SkipWithError("commands failed");
  if (done > 0) {
    state.counters["cpu_us_per_command"] = (ProcessCpuMicros() - cpu0) / done;
    state.counters["switches_per_command"] = (ProcessContextSwitches() - switches0) / done;
  }
  state.SetItemsProcessed(done);
  commits.Report(state, done, "command");
  reportFlushes(state, rig.store.get(), flushes0, done);
}
// Args: callers, and 1 for the batch-of-one road (0: the executor's).
BENCHMARK(BM_DispatchInFlight)
    ->Args({64, 0})
    ->Args({64, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The broker alone: request/reply with payloads the size of a signed
// command envelope and of the agent's reply envelope. The third argument is
// 1 for a replier that sends at once (as the test agent does), 0 for one
// that leaves its answer to the client library's flusher.
void BM_BareRequestReply(benchmark::State& state) {
  Rig rig;  // the same broker setup (the agent idles)
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  const std::string request(static_cast<size_t>(state.range(0)), 'r');
  static std::string reply;
  reply.assign(static_cast<size_t>(state.range(1)), 'a');
  natsConnection* server = nullptr;
  natsConnection* agent = nullptr;
  natsConnection_ConnectTo(&server, rig.manager->ClientURL().c_str());
  natsOptions* opts = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, rig.manager->ClientURL().c_str());
  natsOptions_SetSendAsap(opts, state.range(2) != 0);
  natsConnection_Connect(&agent, opts);
  natsOptions_Destroy(opts);
  natsSubscription* sub = nullptr;
  natsConnection_Subscribe(
      &sub, agent, "bench.echo",
      [](natsConnection* nc, natsSubscription*, natsMsg* m, void*) {
        natsConnection_Publish(nc, natsMsg_GetReply(m), reply.data(),
                               static_cast<int>(reply.size()));
        natsMsg_Destroy(m);
      },
      nullptr);
  natsConnection_Flush(agent);
  std::vector<double> us;
  const double switches0 = ProcessContextSwitches();
  for (auto _ : state) {
    natsMsg* resp = nullptr;
    const auto t0 = std::chrono::steady_clock::now();
    natsStatus s = natsConnection_Request(&resp, server, "bench.echo", request.data(),
                                          static_cast<int>(request.size()), 5000);
    const auto t1 = std::chrono::steady_clock::now();
    if (s != NATS_OK) {
      state.SkipWithError("request failed");
      break;
    }
    natsMsg_Destroy(resp);
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  // Both ends are this process's: requester and replier.
  if (!us.empty()) {
    state.counters["switches_per_command"] = (ProcessContextSwitches() - switches0) / us.size();
  }
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(agent);
  natsConnection_Destroy(server);
  report(state, us);
}
// About the sizes of the signed command envelope and of the reply envelope
// of BM_DispatchRoundTrip.
BENCHMARK(BM_BareRequestReply)->Args({420, 330, 1})->Args({420, 330, 0})->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
