// Guard plus release of the fencing manager, the cost every API request
// pays while clustering runs, at 1 and 8 threads: unfenced, and fenced in
// "read_only" mode for a read (admitted) and a write (refused).

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cluster/fencing.h"

namespace {

using namespace qmhub;
using namespace qmhub::cluster;

// Always reports a good quorum and drops its observers, so no health change reaches the manager
// except the one manager() delivers by hand.
class staticQuorum : public fencingQuorum {
 public:
  void AddObserver(std::shared_ptr<HealthObserver>) override {}
  std::string Quorum() const override { return std::string(kQuorumOK); }
  void RemoveObserver(const std::shared_ptr<HealthObserver>&) override {}
};

class noLeadership : public fencingLeadership {
 public:
  void AddObserver(std::shared_ptr<LeadershipObserver>) override {}
  void RemoveObserver(const std::shared_ptr<LeadershipObserver>&) override {}
};

// A watch without events: Next() blocks until the context ends and then closes the stream with an
// empty optional. Blocking matters, as an immediate return would end the watch at once. Cancel()
// does nothing, so only the context releases a waiting reader.
class idleWatch : public WatchStream {
 public:
  explicit idleWatch(Context ctx) : ctx_(std::move(ctx)) {}
  std::optional<WatchResponse> Next() override {
    (void)ctx_.Wait();
    return std::nullopt;
  }
  void Cancel() override {}

 private:
  Context ctx_;
};

// Answers every call with success and an empty result, so the manager finds no stored state and no
// etcd latency enters the figures.
class emptyEtcd : public fencingEtcd {
 public:
  Result<GetResult> Get(const Context&, std::string_view, const OpOptions&) override {
    return GetResult{};
  }
  Result<TxnResult> Txn(const Context&, std::vector<Compare>, std::vector<Op>) override {
    return TxnResult{};
  }
  Result<std::unique_ptr<WatchStream>> Watch(const Context& ctx, std::string_view,
                                             const OpOptions&) override {
    return std::unique_ptr<WatchStream>(new idleWatch(ctx));
  }
};

// Keeps two started managers, indexed by the flag: 0 unfenced, 1 fenced. The once flags let the
// benchmark threads call this together; one builds the manager, the others wait, and all then
// share it, so the runs with eight threads include contention.
std::shared_ptr<FencingManager> manager(bool fenced) {
  static std::shared_ptr<FencingManager> made[2];
  static std::once_flag once[2];
  std::call_once(once[fenced], [fenced] {
    auto m = FencingManager::New({std::make_shared<staticQuorum>(),
                                  std::make_shared<noLeadership>(),
                                  std::make_shared<emptyEtcd>(), "/bench", "read_only",
                                  logging::Logger::Discard()});
    if (!m || !(*m)->Start(Context::Background())) std::abort();
    // Fencing is entered by reporting a lost majority directly, after Start() and before the
    // manager is handed out, so no thread measures the change itself.
    if (fenced) (*m)->OnHealthChange({"unhealthy", "minority", {}});
    made[fenced] = *m;
  });
  return made[fenced];
}

// An admitted operation must be released, which is why the release is called inside the timed
// loop. A refused one returns no release function; for the fenced write that is the expected
// outcome and is not reported as an error.
void run(benchmark::State& state, bool fenced, OpType op) {
  auto m = manager(fenced);
  for (auto _ : state) {
    auto release = m->Guard(op);
    if (release) (*release)();
    benchmark::DoNotOptimize(release);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GuardUnfenced(benchmark::State& s) { run(s, false, OpType::kWrite); }
void BM_GuardFencedRead(benchmark::State& s) { run(s, true, OpType::kRead); }
void BM_GuardFencedWrite(benchmark::State& s) { run(s, true, OpType::kWrite); }

BENCHMARK(BM_GuardUnfenced)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_GuardFencedRead)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_GuardFencedWrite)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
