// The consistent hash ring (lookups with their heap allocations, rebuilds)
// for 3, 10 and 50 members of 150 virtual nodes, and one rebalance pass of
// the shard manager over 10,000 records in etcd (an embedded member on free
// ports, or QMHUB_TEST_ETCD_ENDPOINTS when set).

// The replaced global operator new below counts heap allocations; the
// matching delete frees with free(), which g++ cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <string>
#include <vector>

#include "cluster/etcd_client.h"
#include "cluster/hash_ring.h"
#include "cluster/shard_manager.h"
#include "cluster/shard_store.h"
#include "kit/ids.h"
#include "kit/proc_testing.h"

namespace {

std::atomic<int64_t> g_allocs{0};

}  // namespace

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using qmhub::Context;
using namespace qmhub::cluster;

std::vector<std::string> memberIDs(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(qmhub::NewUUIDv4());
  return out;
}

std::vector<std::string> agentIDs(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(qmhub::NewUUIDv4());
  return out;
}

void BM_RingGet(benchmark::State& state) {
  HashRing ring(150);
  for (const auto& m : memberIDs(static_cast<int>(state.range(0)))) ring.Add(m);
  auto agents = agentIDs(4096);
  size_t i = 0;
  int64_t before = g_allocs.load();
  for (auto _ : state) {
    auto owner = ring.Get(agents[i++ & 4095]);
    benchmark::DoNotOptimize(owner);
  }
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(g_allocs.load() - before), benchmark::Counter::kAvgIterations);
}

// The same lookup without copying the owner out.
void BM_RingWith(benchmark::State& state) {
  HashRing ring(150);
  for (const auto& m : memberIDs(static_cast<int>(state.range(0)))) ring.Add(m);
  auto agents = agentIDs(4096);
  size_t i = 0;
  int64_t before = g_allocs.load();
  for (auto _ : state) {
    size_t len = 0;
    ring.With(agents[i++ & 4095], [&](const std::string& owner) { len = owner.size(); });
    benchmark::DoNotOptimize(len);
  }
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(g_allocs.load() - before), benchmark::Counter::kAvgIterations);
}

void BM_RingRebuild(benchmark::State& state) {
  auto members = memberIDs(static_cast<int>(state.range(0)));
  HashRing ring(150);
  for (size_t k = 1; k < members.size(); ++k) ring.Add(members[k]);
  for (auto _ : state) {
    ring.Add(members[0]);  // one rebuild each
    ring.Remove(members[0]);
  }
  state.SetLabel("2 rebuilds/iteration");
}

BENCHMARK(BM_RingGet)->Arg(3)->Arg(10)->Arg(50);
BENCHMARK(BM_RingWith)->Arg(3)->Arg(10)->Arg(50);
BENCHMARK(BM_RingRebuild)->Arg(3)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);

// ---- one rebalance pass against etcd ----

class fixedMembers : public membershipSource {
 public:
  explicit fixedMembers(std::vector<qmhub::cluster::Member> m) : members_(std::move(m)) {}
  void AddObserver(std::shared_ptr<MembershipObserver>) override {}
  qmhub::Result<std::vector<qmhub::cluster::Member>> LoadMembers(const Context&) override {
    return members_;
  }
  void RemoveObserver(const std::shared_ptr<MembershipObserver>&) override {}

 private:
  std::vector<qmhub::cluster::Member> members_;
};

struct EtcdEnv {
  qmhub::testing::TempDir dir;
  std::unique_ptr<EtcdClient> client;
};

EtcdClient* etcd() {
  static EtcdEnv* e = [] {
    auto* env = new EtcdEnv;
    EtcdConfig c;
    c.Logger = qmhub::logging::Logger::Discard();
    if (const char* ep = std::getenv("QMHUB_TEST_ETCD_ENDPOINTS"); ep && *ep) {
      c.Mode = "external";
      c.Endpoints = {ep};
    } else {
      c.Mode = "embedded";
      c.Name = "bench";
      c.DataDir = env->dir / "etcd";
      c.ClientURLs = {"http://127.0.0.1:" + std::to_string(qmhub::testing::FreePort())};
      c.PeerURLs = {"http://127.0.0.1:" + std::to_string(qmhub::testing::FreePort())};
    }
    auto client = EtcdClient::New(c);
    if (!client || !(*client)->Start(Context::Background())) std::abort();
    env->client = std::move(*client);
    return env;
  }();
  return e->client.get();
}

// Each iteration: 10,000 records all named by a member outside the ring,
// then one pass that moves every one of them.
void BM_RebalancePass(benchmark::State& state) {
  auto ctx = Context::Background();
  const std::string prefix = "/qmhub-bench/" + qmhub::NewUUIDv4();
  auto store = *ShardStore::New(etcd(), prefix, qmhub::logging::Logger::Discard());
  std::vector<qmhub::cluster::Member> members;
  for (const auto& id : memberIDs(3)) {
    qmhub::cluster::Member m;
    m.id = id;
    m.status = "healthy";
    members.push_back(m);
  }
  ShardManagerConfig c;
  c.Membership = std::make_shared<fixedMembers>(members);
  c.Store = store;
  c.RebalanceCooldown = qmhub::kHour;  // only the passes asked for run
  c.Logger = qmhub::logging::Logger::Discard();
  auto mgr = *ShardManager::New(c);
  auto agents = agentIDs(10000);
  // The start's own first pass runs on an empty prefix; wait for it.
  if (!mgr->Start(ctx)) std::abort();
  while (mgr->Passes() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& a : agents) (void)store->Assign(ctx, a, "departed");
    state.ResumeTiming();
    auto moves = mgr->Rebalance(ctx);
    if (!moves || moves->size() != agents.size()) {
      std::string why = moves ? std::to_string(moves->size()) + " moved"
                              : moves.error().message();
      state.SkipWithError(("pass did not move all: " + why).c_str());
      break;
    }
  }
  (void)mgr->Stop(ctx);
  (void)etcd()->Delete(ctx, prefix, qmhub::cluster::OpOptions{.prefix = true});
  state.counters["records"] = static_cast<double>(agents.size());
}

BENCHMARK(BM_RebalancePass)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
