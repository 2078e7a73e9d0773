// New plus Check of the cron module against a crontab stand-in, from 50
// threads at once: each Check looks crontab up and runs it once, so this is
// the cost of a module look-up and one host tool per declaration.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "statemgmt/modules/cron/cron.h"
#include "statemgmt/modules/host/host.h"

namespace {

// A directory with a `crontab` that prints a small crontab.
class Standin {
 public:
  Standin() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "qmhub-cron-bench-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    const std::string tool = dir_ + "/crontab";
    std::ofstream(tool)
        << "#!/bin/sh\n"
           "printf 'MAILTO=ops\\n# quillmar-cron: backup\\n0 3 * * * /usr/bin/backup\\n'\n";
    ::chmod(tool.c_str(), 0755);
  }
  ~Standin() { std::filesystem::remove_all(dir_); }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

void BM_NewAndCheck(benchmark::State& state) {
  static Standin tools;
  auto h = qmhub::statemgmt::host::RootedHost("/");
  h->path = tools.dir();
  std::shared_ptr<const qmhub::statemgmt::host::Host> host = h;
  auto decl = qmhub::statemgmt::NewDeclaration(
      "cron", "backup", "present", {{"schedule", "0 3 * * *"}, {"command", "/usr/bin/backup"}});
  for (auto _ : state) {
    auto m = qmhub::statemgmt::cron::New(host);
    auto r = m->Check(qmhub::Context::Background(), *decl);
    if (!r || !*r || !(*r)->Matches) state.SkipWithError("check failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewAndCheck)->Threads(50)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
