// Check of a 1 GiB regular file by the file module: every Check streams the
// whole file through SHA-256, so its speed is the hashing rate (bytes/s).

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "statemgmt/modules/file/file.h"

namespace {

// Writes a pseudo-random temporary file of 1 GiB and times the file module's Check against it. The
// file is written once, before the timed loop, and removed when the process exits normally.
constexpr size_t kSize = size_t{1} << 30;

class BigFile {
 public:
  BigFile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qmhub-file-bench-XXXXXX").string();
    // mkstemp replaces the X characters inside tmpl itself, so the path can only be copied after
    // this call.
    int fd = ::mkstemp(tmpl.data());
    path_ = tmpl;
    std::vector<char> block(size_t{1} << 20);
    // The fixed seed gives the same file content on each run.
    std::mt19937_64 rng(42);
    for (auto& c : block) c = static_cast<char>(rng());
    for (size_t done = 0; done < kSize && fd >= 0; done += block.size()) {
      block[0] = static_cast<char>(done >> 20);  // no two blocks alike
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
    }
    if (fd >= 0) ::close(fd);
  }
  ~BigFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void BM_CheckOneGiB(benchmark::State& state) {
  static BigFile file;
  auto m = qmhub::statemgmt::file::New();
  auto decl = qmhub::statemgmt::NewDeclaration("file", file.path(), "present",
                                               {{"content", "not the content"}});
  for (auto _ : state) {
    auto r = m->Check(qmhub::Context::Background(), *decl);
    // The declared content differs from the file on purpose, so the expected result is a
    // successful Check that reports no match; a match counts as a failure.
    if (!r || !*r || (*r)->Matches) state.SkipWithError("check failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_CheckOneGiB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
