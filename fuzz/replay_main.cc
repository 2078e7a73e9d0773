// The replay driver: runs a fuzz target over files and directories of inputs
// (each directory's regular files in name order, recursively), or over
// standard input when given none. CI runs every target over its corpus with
// the sanitizers this way; the fuzzing engine, in fork-server mode, runs the
// same program on one file at a time.
//
// With QMHUB_FUZZ_MUTATE=<seconds> it then keeps running mutations of those
// inputs in this one process for that long (no coverage feedback: a cheap
// complement to the engine, whose fork per input is slow under the address
// sanitizer). An input that crashes, or uses more than a second of processor time, is
// written to QMHUB_FUZZ_ARTIFACT (default ./fuzz-artifact) before the
// process ends.

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <random>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

// Each input goes to the target in a buffer of exactly its size, so that the
// address sanitizer sees a read one byte past the end.
void runOne(const std::string& bytes) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[bytes.size() ? bytes.size() : 1]);
  std::memcpy(buf.get(), bytes.data(), bytes.size());
  LLVMFuzzerTestOneInput(buf.get(), bytes.size());
}

// The input being run by the mutation loop, for the crash and hang handlers.
const std::string* g_current = nullptr;
const char* g_artifact = "fuzz-artifact";

void saveCurrent() {
  if (!g_current) return;
  FILE* f = std::fopen(g_artifact, "wb");
  if (!f) return;
  std::fwrite(g_current->data(), 1, g_current->size(), f);
  std::fclose(f);
  std::fprintf(stderr, "fuzz: input written to %s\n", g_artifact);
}

extern "C" void onFatalSignal(int sig) {
  saveCurrent();
  if (sig == SIGPROF) {
    std::fprintf(stderr, "fuzz: an input used more than a second of processor time\n");
    std::_Exit(70);
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

std::string mutate(const std::vector<std::string>& pool, std::mt19937_64& rng) {
  std::string s = pool[rng() % pool.size()];
  int rounds = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < rounds; ++i) {
    size_t n = s.size();
    switch (rng() % 7) {
      case 0:  // flip a bit
        if (n) s[rng() % n] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:  // set a byte, often to a punctuation character of the formats
        if (n) {
          static const char kBytes[] = "{}[]()\"':,.-+*/\\|&!=<>?@$#%^~`{}\n\t 0123456789eE";
          s[rng() % n] = (rng() % 2) ? static_cast<char>(rng()) : kBytes[rng() % (sizeof kBytes - 1)];
        }
        break;
      case 2:  // insert a byte
        s.insert(s.begin() + static_cast<long>(n ? rng() % (n + 1) : 0), static_cast<char>(rng()));
        break;
      case 3:  // delete a range
        if (n) {
          size_t at = rng() % n;
          s.erase(at, 1 + rng() % std::min<size_t>(n - at, 16));
        }
        break;
      case 4:  // repeat a range
        if (n && n < 16384) {
          size_t at = rng() % n, len = 1 + rng() % std::min<size_t>(n - at, 32);
          std::string piece = s.substr(at, len);
          size_t times = 1 + rng() % 64;
          std::string rep;
          for (size_t k = 0; k < times; ++k) rep += piece;
          s.insert(at, rep);
        }
        break;
      case 5: {  // splice in a piece of another input
        const std::string& o = pool[rng() % pool.size()];
        if (!o.empty()) {
          size_t at = rng() % o.size(), len = 1 + rng() % std::min<size_t>(o.size() - at, 64);
          s.insert(n ? rng() % (n + 1) : 0, o.substr(at, len));
        }
        break;
      }
      case 6:  // cut the tail
        if (n) s.resize(rng() % n);
        break;
    }
  }
  return s;
}

// Runs mutations of pool for the given seconds; returns the runs made.
size_t mutateFor(const std::vector<std::string>& pool, double seconds) {
  if (const char* a = std::getenv("QMHUB_FUZZ_ARTIFACT")) g_artifact = a;
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(saveCurrent);
  // The sanitizer keeps its own handlers of SIGSEGV and SIGBUS (they report a
  // stack overflow too) and calls saveCurrent before the process ends.
  for (int sig : {SIGILL, SIGABRT, SIGFPE, SIGPROF}) std::signal(sig, onFatalSignal);
  std::mt19937_64 rng(std::random_device{}());
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  size_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int k = 0; k < 64; ++k, ++runs) {
      std::string input = mutate(pool, rng);
      g_current = &input;
      // Processor time, not wall time: the machine may be busy with others.
      itimerval limit{{0, 0}, {1, 0}};
      setitimer(ITIMER_PROF, &limit, nullptr);
      runOne(input);
      g_current = nullptr;
    }
  }
  itimerval off{};
  setitimer(ITIMER_PROF, &off, nullptr);
  return runs;
}

bool readFile(const std::filesystem::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  if (argc < 2) {
    std::string bytes((std::istreambuf_iterator<char>(std::cin.rdbuf())), {});
    runOne(bytes);
    return 0;
  }
  size_t count = 0;
  const char* mutate_seconds = std::getenv("QMHUB_FUZZ_MUTATE");
  std::vector<std::string> pool;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path arg(argv[i]);
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(arg, ec)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(arg);
    }
    for (const auto& f : files) {
      std::string bytes;
      if (!readFile(f, bytes)) {
        std::fprintf(stderr, "replay: cannot read %s\n", f.c_str());
        return 2;
      }
      if (argc > 2 || files.size() > 1) std::fprintf(stderr, "replay: %s\n", f.c_str());
      runOne(bytes);
      ++count;
      if (mutate_seconds) pool.push_back(std::move(bytes));
    }
  }
  std::fprintf(stderr, "replay: %zu inputs\n", count);
  if (mutate_seconds && !pool.empty()) {
    size_t runs = mutateFor(pool, std::atof(mutate_seconds));
    std::fprintf(stderr, "fuzz: %zu mutated inputs run\n", runs);
  }
  return 0;
}
