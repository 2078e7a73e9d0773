// One command over 1,000 agents as a batch, end to end: the batch
// dispatcher stores the job, the executor dispatches each signed command
// through the command dispatcher onto a real broker, in-process simulated
// agents (one subscription answering for all of them) reply on their
// response subjects, the response router records each result, and the batch
// dispatcher stores it and finalises the job. Measured: the time from the
// start of the batch to its last result stored (the progress queue's end),
// and results per second, with the store's writes, commits and log flushes
// per agent's command, and this process's context switches per command
// (switches_per_command: the road's threads and the simulated agents';
// beside the bare side's, whose 100 callers start anew each batch). The
// store is SQLite in a temporary directory.
//
// Beside it, the bare counterpart: 1,000 plain request/replies through the
// same broker with the same concurrency, a replier that answers at once.

#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_fleet.h"
#include "commit_counter.h"
#include "process_usage.h"
#include "controlplane/agent_response.h"
#include "controlplane/batch_dispatcher.h"
#include "controlplane/batch_executor.h"
#include "controlplane/dispatcher.h"
#include "controlplane/response_router.h"
#include "envelope/envelope.h"
#include "nats/manager.h"
#include "security/enforcer.h"
#include "state/sqlite/sqlite_store.h"
#include "state/store.h"

namespace {

using qmhub::Context;
using qmhub::Time;
namespace cp = qmhub::controlplane;
namespace envelope = qmhub::envelope;
namespace nats = qmhub::nats;
namespace state = qmhub::state;

constexpr int kAgents = 1000;

[[noreturn]] void die(const std::string& what) { qmhub::bench::Die("batch", what); }


struct Fixture {
  qmhub::bench::Fleet fleet{"batch", kAgents, "bench"};
  std::shared_ptr<cp::CommandDispatcher> commands;
  std::shared_ptr<cp::ResponseRouter> router;
  std::shared_ptr<cp::BatchExecutor> executor;
  std::unique_ptr<nats::Subscription> agents;
  std::atomic<int64_t> answered{0};

  Fixture() {
    auto& store = fleet.store;
    auto& bus = fleet.bus;
    auto subjects = std::make_shared<nats::SubjectBuilder>(bus->Subjects());

    qmhub::security::SecurityPolicy policy;
    policy.hmac_secret = "bench-secret";
    policy.default_policy = "allow";
    auto enf = qmhub::security::NewSecurityEnforcer(policy, qmhub::logging::Logger::Discard());
    if (!enf) die(enf.error().message());
    std::shared_ptr<const qmhub::security::SecurityEnforcer> enforcer(std::move(*enf));

    cp::DispatcherConfig dc;
    dc.Store = store;
    dc.Agents = fleet.registry;
    dc.Publisher = bus;
    dc.Subjects = subjects;
    dc.Signer = cp::NewEnforcerSigner(enforcer);
    dc.Logger = qmhub::logging::Logger::Discard();
    auto d = cp::NewDispatcher(std::move(dc));
    if (!d) die(d.error().message());
    commands = std::move(*d);
    if (auto st = commands->Start(Context::Background()); !st) die(st.error().message());
    auto r = cp::NewResponseRouter({.Subscriber = bus,
                                    .Subjects = subjects,
                                    .Dispatcher = commands,
                                    .Logger = qmhub::logging::Logger::Discard()});
    if (!r) die(r.error().message());
    router = std::move(*r);
    if (auto st = router->Start(Context::Background()); !st) die(st.error().message());
    auto ex = cp::NewNATSBatchExecutor(commands, router);
    if (!ex) die(ex.error().message());
    executor = std::move(*ex);

    // Every agent at once: answer each command at once with exit code 0.
    const std::string prefix = subjects->Prefix();
    auto sub = bus->Subscribe(
        prefix + ".agent.*.command",
        [this, bus, prefix, subjects](const Context& ctx, std::string_view subject,
                                 const envelope::Envelope& env) -> qmhub::Status {
          std::string_view rest = subject.substr(prefix.size() + 7);  // after ".agent."
          std::string agent(rest.substr(0, rest.find('.')));
          cp::AgentResponsePayload p;
          p.MessageID = env.MessageID;
          p.AgentID = agent;
          p.Stdout = "ok";
          envelope::Envelope reply = envelope::New(cp::MarshalAgentResponse(p), prefix);
          reply.CorrelationID = env.MessageID;
          ++answered;
          return bus->PublishEnvelope(ctx, subjects->AgentResponse(agent), reply);
        });
    if (!sub) die(sub.error().message());
    agents = std::move(*sub);
  }

  ~Fixture() {
    agents.reset();
    (void)router->Stop();
    (void)commands->Stop(Context::Background());
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();  // lives to the end of the process
  return *f;
}

// Arg: the batch's concurrency.
void BM_BatchOneCommandThousandAgents(benchmark::State& state) {
  auto& f = fixture();
  auto made = cp::NewBatchDispatcher({.Store = f.fleet.store, .Logger = qmhub::logging::Logger::Discard()});
  if (!made) die(made.error().message());
  auto batches = std::move(*made);
  int64_t results = 0;
  qmhub::bench::CommitCounter commits(f.fleet.store.get());
  const auto* sqlite = dynamic_cast<const state::SQLiteStore*>(f.fleet.store.get());
  const int64_t flushes0 = sqlite != nullptr ? sqlite->sqlite().GroupStats().flushes : 0;
  const double switches0 = qmhub::bench::ProcessContextSwitches();
  const double cpu0 = qmhub::bench::ProcessCpuMicros();
  for (auto _ : state) {
    auto progress = std::make_shared<cp::BatchProgressQueue>(8);
    cp::BatchRequest req;
    req.Command = "uptime";
    req.Concurrency = static_cast<int>(state.range(0));
    auto id = batches->ExecuteBatch(Context::Background(), req, f.fleet.agent_ids, f.executor, progress);
    if (!id) die(id.error().message());
    std::string status;
    while (auto ev = progress->Receive(Context::Background())) {
      if (ev->Phase == cp::kPhaseComplete) status = ev->Status;
    }
    if (status != "completed") die("batch ended " + status);
    results += kAgents;
  }
  batches->Wait();
  if (results > 0) {
    state.counters["switches_per_command"] =
        (qmhub::bench::ProcessContextSwitches() - switches0) / static_cast<double>(results);
    state.counters["cpu_us_per_command"] =
        (qmhub::bench::ProcessCpuMicros() - cpu0) / static_cast<double>(results);
  }
  // Per agent's command: the job's and the batch end's writes shared out.
  commits.Report(state, results, "command");
  // Disk syncs of the store's log file per agent's command.
  if (sqlite != nullptr && results > 0) {
    state.counters["flushes_per_command"] =
        static_cast<double>(sqlite->sqlite().GroupStats().flushes - flushes0) /
        static_cast<double>(results);
  }
  state.counters["results_per_second"] =
      benchmark::Counter(static_cast<double>(results), benchmark::Counter::kIsRate);
  state.counters["agents"] = kAgents;
}
BENCHMARK(BM_BatchOneCommandThousandAgents)
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Arg: requests in flight. 1,000 request/replies of about a command's and
// a result's size, spread over Arg caller threads on one connection.
void BM_BareThousandRequestReplies(benchmark::State& state) {
  auto& f = fixture();
  const std::string url = f.fleet.bus->ClientURL();
  natsConnection* requester = nullptr;
  natsConnection* replier = nullptr;
  natsOptions* opts = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, url.c_str());
  natsOptions_SetSendAsap(opts, true);
  if (natsConnection_Connect(&replier, opts) != NATS_OK ||
      natsConnection_Connect(&requester, opts) != NATS_OK) {
    die("bare connect");
  }
  natsOptions_Destroy(opts);
  static const std::string reply(330, 'a');
  natsSubscription* sub = nullptr;
  natsConnection_Subscribe(
      &sub, replier, "bench.bare.echo",
      [](natsConnection* nc, natsSubscription*, natsMsg* m, void*) {
        natsConnection_Publish(nc, natsMsg_GetReply(m), reply.data(),
                               static_cast<int>(reply.size()));
        natsMsg_Destroy(m);
      },
      nullptr);
  natsConnection_Flush(replier);
  const std::string request(420, 'r');
  const int callers = static_cast<int>(state.range(0));
  std::atomic<int64_t> failed{0};
  const double switches0 = qmhub::bench::ProcessContextSwitches();
  const double cpu0 = qmhub::bench::ProcessCpuMicros();
  for (auto _ : state) {
    std::atomic<int> next{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < callers; ++t) {
      threads.emplace_back([&] {
        while (next.fetch_add(1) < kAgents) {
          natsMsg* resp = nullptr;
          if (natsConnection_Request(&resp, requester, "bench.bare.echo", request.data(),
                                     static_cast<int>(request.size()), 10000) != NATS_OK) {
            ++failed;
            continue;
          }
          natsMsg_Destroy(resp);
        }
      });
    }
  }
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(requester);
  natsConnection_Destroy(replier);
  if (failed > 0) state.SkipWithError("requests failed");
  state.counters["switches_per_command"] =
      (qmhub::bench::ProcessContextSwitches() - switches0) / static_cast<double>(state.iterations() * kAgents);
  state.counters["cpu_us_per_command"] =
      (qmhub::bench::ProcessCpuMicros() - cpu0) / static_cast<double>(state.iterations() * kAgents);
  state.counters["replies_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kAgents), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareThousandRequestReplies)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
