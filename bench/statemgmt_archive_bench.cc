// Extraction throughput and peak memory: a generated 200 MB tar.gz (one
// large entry streamed in chunks) and a 10,000-entry zip. The peak resident
// size of the whole process is reported as a counter; the archives are
// generated once, by streaming writes, before the timed runs.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "kit/proc_testing.h"
#include "statemgmt/modules/archive/extract.h"

namespace {

namespace fs = std::filesystem;
using qmhub::Context;

// Builds two archives with libarchive and times how long the state management code takes to unpack
// each. A benchmark asks for its archive, which is generated on the first request and reused
// afterwards, then hands the path to the shared run loop. Archives and extraction target live in
// one temporary directory that both benchmarks share.
constexpr int64_t kBigSize = 200ll << 20;

double peakRSSMiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  // Linux reports ru_maxrss in KiB, hence one division by 1024. The value is a high-water mark
  // that never falls, so it also covers archive generation and whichever benchmark ran earlier in
  // the process.
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// The header carries the full size before any data, so the loop must supply exactly that many
// bytes, repeating the chunk and cutting the last piece short. The chunk must not be empty, or a
// non-zero size would never be reached.
void writeEntry(struct archive* a, const std::string& name, int64_t size, const std::string& chunk) {
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, size);
  archive_write_header(a, e);
  archive_entry_free(e);
  for (int64_t done = 0; done < size;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(size - done, chunk.size()));
    archive_write_data(a, chunk.data(), n);
    done += static_cast<int64_t>(n);
  }
}

const std::string& bigTarGz(const qmhub::testing::TempDir& dir) {
  // The static initializer runs once, so the directory passed on later calls has no effect.
  static const std::string path = [&] {
    std::string p = dir / "big.tar.gz";
    struct archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
    archive_write_set_filter_option(a, "gzip", "compression-level", "1");
    archive_write_open_filename(a, p.c_str());
    // Mixed bytes so the stream is not all one run.
    std::string chunk(1 << 20, '\0');
    // Keeps bits 13 to 20 of the product: i = 1 gives 324027 after the shift, stored as the byte
    // 187.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 2654435761u) >> 13);
    writeEntry(a, "data/big.bin", kBigSize, chunk);
    archive_write_close(a);
    archive_write_free(a);
    return p;
  }();
  return path;
}

const std::string& manyZip(const qmhub::testing::TempDir& dir) {
  static const std::string path = [&] {
    std::string p = dir / "many.zip";
    struct archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_open_filename(a, p.c_str());
    const std::string chunk(512, 'q');
    for (int i = 0; i < 10000; ++i) {
      // The modulus spreads the files over 100 directories of 100 files each; i = 1234 becomes
      // d34/f1234.
      writeEntry(a, "d" + std::to_string(i % 100) + "/f" + std::to_string(i), 512, chunk);
    }
    archive_write_close(a);
    archive_write_free(a);
    return p;
  }();
  return path;
}

qmhub::testing::TempDir& workDir() {
  static auto* d = new qmhub::testing::TempDir;
  return *d;
}

void run(benchmark::State& state, const std::string& archive, std::string_view format,
         int64_t bytes, int64_t entries) {
  const std::string target = workDir() / "t";
  for (auto _ : state) {
    // Clearing the previous output is kept off the clock, and every extraction starts from an
    // empty directory.
    state.PauseTiming();
    fs::remove_all(target);
    fs::create_directories(target);
    state.ResumeTiming();
    auto st = qmhub::statemgmt::archive::extract(Context::Background(), archive, target, format, 0);
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  // Throughput counts unpacked bytes, not the compressed size of the archive.
  state.SetBytesProcessed(state.iterations() * bytes);
  state.SetItemsProcessed(state.iterations() * entries);
  state.counters["peak_rss_MiB"] = peakRSSMiB();
}

void BM_ExtractTarGz200MB(benchmark::State& state) {
  run(state, bigTarGz(workDir()), "tar.gz", kBigSize, 1);
}
BENCHMARK(BM_ExtractTarGz200MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ExtractZip10000Entries(benchmark::State& state) {
  run(state, manyZip(workDir()), "zip", 10000 * 512, 10000);
}
BENCHMARK(BM_ExtractZip10000Entries)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
