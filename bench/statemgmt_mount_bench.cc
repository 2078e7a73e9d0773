// Check of one mount declaration against a large fstab: the file is read,
// split and searched on every call.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "kit/proc_testing.h"
#include "statemgmt/modules/mount/mount.h"

namespace qmhub::statemgmt {
namespace {

void BM_CheckAgainstLargeFstab(benchmark::State& state) {
  qmhub::testing::TempDir root;
  std::filesystem::create_directories(root / "etc");
  std::filesystem::create_directories(root / "proc");
  {
    // The inner block closes the stream, so the whole table is on disk before the first Check
    // reads it.
    std::ofstream out(root / "etc/fstab");
    for (int i = 0; i < state.range(0); ++i) {
      out << "/dev/vd" << i << " /srv/vol" << i << " ext4 rw,noatime 0 2\n";
    }
    // The wanted entry comes last, behind all the filler lines.
    out << "/dev/sdb1 /data ext4 rw,noatime 0 0\n";
  }
  std::ofstream(root / "proc/mounts") << "/dev/sdb1 /data ext4 rw 0 0\n";
  auto m = mount::New(host::RootedHost(root.path()));
  // The options stand in the opposite order to the fstab line's rw,noatime, yet the loop demands a
  // match.
  auto decl = NewDeclaration("mount", "/data", "mounted",
                             {{"device", "/dev/sdb1"}, {"fstype", "ext4"}, {"opts", "noatime,rw"}});
  for (auto _ : state) {
    auto c = m->Check(Context::Background(), *decl);
    if (!c || !c->has_value() || !(*c)->Matches) state.SkipWithError("no match");
    benchmark::DoNotOptimize(c);
  }
  // Counts filler lines only: with Arg(50000), 50000 per iteration, leaving out the /data line.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CheckAgainstLargeFstab)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qmhub::statemgmt
