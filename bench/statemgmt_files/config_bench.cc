// Check and Apply of one key of a 50,000-line INI file: the whole file is
// read, split into lines and searched on every call, and Apply rewrites it.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "statemgmt/modules/config/config.h"

namespace {

namespace sm = qmhub::statemgmt;

// 50,000 lines: 1,000 sections of a header, 48 keys and a blank line, and
// the key of the benchmark in the last section.
class IniFile {
 public:
  IniFile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qmhub-config-bench-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    path_ = dir_ + "/big.ini";
    std::ofstream out(path_);
    for (int s = 0; s < 1000; ++s) {
      out << "[section" << s << "]\n";
      for (int k = 0; k < 48; ++k) out << "key" << k << " = value " << s << "." << k << "\n";
      out << "\n";
    }
  }
  ~IniFile() { std::filesystem::remove_all(dir_); }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

sm::DeclarationPtr decl(const std::string& path, const std::string& value) {
  return sm::NewDeclaration("config", path, "present",
                            {{"key", "key47"}, {"value", value}, {"format", "ini"},
                             {"section", "section999"}});
}

void BM_Check(benchmark::State& state) {
  IniFile f;
  auto m = sm::config::New();
  auto d = decl(f.path(), "value 999.47");
  for (auto _ : state) {
    auto r = m->Check(qmhub::Context::Background(), *d);
    if (!r || !*r || !(*r)->Matches) state.SkipWithError("check failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Check)->Unit(benchmark::kMillisecond);

// Every iteration changes the value, so each Apply reads, edits and
// replaces the file.
void BM_Apply(benchmark::State& state) {
  IniFile f;
  auto m = sm::config::New();
  int64_t n = 0;
  for (auto _ : state) {
    auto r = m->Apply(qmhub::Context::Background(), *decl(f.path(), std::to_string(n++)));
    if (!r.ok() || !r.Result->Changed) state.SkipWithError("apply failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Apply)->Unit(benchmark::kMillisecond);

}  // namespace
