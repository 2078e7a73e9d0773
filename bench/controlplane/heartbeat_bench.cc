// Heartbeats handled per second with 10,000 registered agents: end to end
// (an agent-side client publishes the envelope, the server's subscription
// decodes it, the registry takes it and writes the store), and the registry
// and store part alone. The store is SQLite in a temporary directory.
//
// BM_HeartbeatsThousandAgents is the server's own heartbeat subscription
// (SubscribeHeartbeats): 10,000 heartbeats, ten from each of 1,000 agents,
// timed until the store has written every one; its items_per_second sets
// beside BM_RegistryHeartbeat's one-at-a-time rate, and heartbeats_per_commit
// tells how many heartbeats one SQLite commit carried.

#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_fleet.h"
#include "controlplane/connection_manager.h"
#include "controlplane/heartbeat.h"
#include "envelope/envelope.h"
#include "nats/manager.h"
#include "state/sqlite/sqlite_store.h"
#include "state/store.h"

namespace {

using qmhub::Context;
using qmhub::Time;
namespace cp = qmhub::controlplane;
namespace envelope = qmhub::envelope;
namespace nats = qmhub::nats;
namespace state = qmhub::state;

constexpr int kAgents = 10000;
constexpr int kBatch = 1000;

[[noreturn]] void die(const std::string& what) { qmhub::bench::Die("heartbeat", what); }

std::string agentID(int i) { return "bench-agent-" + std::to_string(i); }

// The fleet's store, counting the heartbeat times it writes (one by one or
// several at once).
class BeatCountingStore final : public state::AgentStore {
 public:
  explicit BeatCountingStore(std::shared_ptr<state::Store> inner) : inner_(std::move(inner)) {}
  int64_t Beats() const { return beats_.load(); }

  qmhub::Status CreateAgent(const Context& c, const state::AgentRecord* r) override {
    return inner_->CreateAgent(c, r);
  }
  qmhub::Status DeleteAgent(const Context& c, std::string_view id) override {
    return inner_->DeleteAgent(c, id);
  }
  qmhub::Result<state::AgentRecord> GetAgent(const Context& c, std::string_view id) override {
    return inner_->GetAgent(c, id);
  }
  qmhub::Result<std::vector<state::AgentRecord>> ListAgents(
      const Context& c, const state::AgentFilter& f) override {
    return inner_->ListAgents(c, f);
  }
  qmhub::Status UpdateAgent(const Context& c, const state::AgentRecord* r) override {
    return inner_->UpdateAgent(c, r);
  }
  qmhub::Status UpdateAgentHeartbeat(const Context& c, std::string_view id, Time at) override {
    auto st = inner_->UpdateAgentHeartbeat(c, id, at);
    ++beats_;
    return st;
  }
  std::vector<qmhub::Status> UpdateAgentHeartbeats(
      const Context& c, const std::vector<HeartbeatWrite>& writes) override {
    auto out = inner_->UpdateAgentHeartbeats(c, writes);
    beats_ += static_cast<int64_t>(writes.size());
    return out;
  }
  qmhub::Status UpdateAgentStatus(const Context& c, std::string_view id,
                                  std::string_view status) override {
    return inner_->UpdateAgentStatus(c, id, status);
  }

 private:
  std::shared_ptr<state::Store> inner_;
  std::atomic<int64_t> beats_{0};
};

// One broker, store and registry for the whole program, built on first use.
struct Fixture {
  qmhub::bench::Fleet fleet{"heartbeat", kAgents, "default", [](int i, state::AgentRecord& r) {
                              r.Labels = state::StringMap{{"role", i % 2 ? "web" : "db"}};
                            }};
  std::unique_ptr<nats::Subscription> sub;
  natsConnection* agent_side = nullptr;
  std::string subject;
  std::vector<std::string> wires;  // one encoded heartbeat envelope per agent

  std::mutex mu;
  std::condition_variable cv;
  int64_t handled = 0;

  Fixture() {
    auto& registry = fleet.registry;
    auto& bus = fleet.bus;
    const Time now = Time::Now();
    subject = bus->Subjects().AgentHeartbeat();

    auto handler = cp::HeartbeatHandler(*registry, qmhub::logging::Logger::Discard());
    auto sb = bus->Subscribe(subject, [this, handler](const Context& ctx, std::string_view subj,
                                                      const envelope::Envelope& env) {
      auto st = handler(ctx, subj, env);
      std::lock_guard lk(mu);
      ++handled;
      cv.notify_all();
      return st;
    });
    if (!sb) die(sb.error().message());
    sub = std::move(*sb);

    if (natsConnection_ConnectTo(&agent_side, bus->ClientURL().c_str()) != NATS_OK) {
      die("agent-side connect");
    }
    for (int i = 0; i < kAgents; ++i) {
      cp::HeartbeatMetrics hb;
      hb.AgentID = agentID(i);
      hb.Timestamp = now;
      hb.CPUPercent = 12.5;
      hb.MemPercent = 40.25;
      hb.Disks = {{"/", 61.5}, {"/var", 20}};
      hb.BootID = "boot-" + std::to_string(i);
      auto env = envelope::New(cp::MarshalHeartbeat(hb), bus->Subjects().Prefix(),
                               envelope::WithMessageID("hb-" + std::to_string(i)));
      auto wire = env.Marshal();
      if (!wire) die(wire.error().message());
      wires.push_back(std::move(*wire));
    }
  }

  ~Fixture() {
    if (agent_side != nullptr) natsConnection_Destroy(agent_side);
    if (sub) (void)sub->Unsubscribe();
  }

  // Waits until the subscription has handled `target` messages in all.
  bool waitHandled(int64_t target) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(120), [&] { return handled >= target; });
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// A batch of heartbeats from distinct agents, published by the agent-side
// client and timed until the server has handled every one.
void BM_HeartbeatEndToEnd(benchmark::State& state) {
  Fixture& f = fixture();
  int next = 0;
  int64_t target;
  {
    std::lock_guard lk(f.mu);
    target = f.handled;
  }
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      const std::string& w = f.wires[static_cast<size_t>(next)];
      next = (next + 1) % kAgents;
      if (natsConnection_Publish(f.agent_side, f.subject.c_str(), w.data(),
                                 static_cast<int>(w.size())) != NATS_OK) {
        state.SkipWithError("publish failed");
        return;
      }
    }
    natsConnection_Flush(f.agent_side);
    target += kBatch;
    if (!f.waitHandled(target)) {
      state.SkipWithError("heartbeats not handled in time");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["agents"] = static_cast<double>(f.fleet.registry->Counts().Total);
}
BENCHMARK(BM_HeartbeatEndToEnd)->Unit(benchmark::kMillisecond)->UseRealTime();

// The registry and store part alone: Heartbeat called directly.
void BM_RegistryHeartbeat(benchmark::State& state) {
  Fixture& f = fixture();
  const Context ctx = Context::Background();
  std::vector<std::pair<std::string, std::string>> agents;  // id, boot id
  agents.reserve(kAgents);
  for (int i = 0; i < kAgents; ++i) agents.emplace_back(agentID(i), "boot-" + std::to_string(i));
  size_t next = 0;
  for (auto _ : state) {
    const auto& [id, boot] = agents[next];
    next = (next + 1) % agents.size();
    if (auto st = f.fleet.registry->Heartbeat(ctx, id, boot); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RegistryHeartbeat)->UseRealTime();

void BM_HeartbeatsThousandAgents(benchmark::State& state) {
  Fixture& f = fixture();
  auto* sqlite = dynamic_cast<state::SQLiteStore*>(f.fleet.store.get());
  if (sqlite == nullptr) die("the fleet store is not SQLite");
  const std::string subject = f.subject + ".pooled";
  // A registry of its own over the counting store, so that the benchmark
  // can tell when every heartbeat is written.
  auto counting = std::make_shared<BeatCountingStore>(f.fleet.store);
  auto cm = cp::NewConnectionManager({.Store = counting,
                                      .Logger = qmhub::logging::Logger::Discard(),
                                      .HeartbeatInterval = qmhub::kHour});
  if (!cm) die(cm.error().message());
  if (auto st = (*cm)->Start(Context::Background()); !st) die(st.error().message());
  auto sub = cp::SubscribeHeartbeats(*f.fleet.bus, subject, **cm,
                                     qmhub::logging::Logger::Discard());
  if (!sub) die(sub.error().message());
  constexpr int kFrom = 1000, kEach = 10;
  const auto before = sqlite->sqlite().GroupStats();
  const int64_t beats_before = counting->Beats();
  for (auto _ : state) {
    const int64_t start = counting->Beats();
    for (int round = 0; round < kEach; ++round) {
      for (int i = 0; i < kFrom; ++i) {
        const std::string& w = f.wires[static_cast<size_t>(i)];
        if (natsConnection_Publish(f.agent_side, subject.c_str(), w.data(),
                                   static_cast<int>(w.size())) != NATS_OK) {
          state.SkipWithError("publish failed");
          return;
        }
      }
    }
    natsConnection_Flush(f.agent_side);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (counting->Beats() - start < kFrom * kEach) {
      if (std::chrono::steady_clock::now() > limit) {
        state.SkipWithError("heartbeats not written in time");
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  const auto stats = sqlite->sqlite().GroupStats();
  state.SetItemsProcessed(state.iterations() * kFrom * kEach);
  // This benchmark's own heartbeats and commits, not those of the ones
  // before.
  const int64_t commits = stats.commits - before.commits;
  state.counters["heartbeats_per_commit"] =
      commits > 0 ? static_cast<double>(counting->Beats() - beats_before) /
                        static_cast<double>(commits)
                  : 0;
  (void)(*sub)->Unsubscribe();
  (void)(*cm)->Stop(Context::Background());
}
BENCHMARK(BM_HeartbeatsThousandAgents)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
