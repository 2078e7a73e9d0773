// Key plus self-signed certificate per key type: one Apply of a fresh
// declaration each iteration (the key is removed in between, so both are
// generated and written).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "statemgmt/modules/pki/x509.h"

namespace {

namespace sm = qmhub::statemgmt;

// Shared body of the four benchmarks. The key and the certificate live in one temporary directory
// for the whole run, and only the Apply call falls inside the timed part.
void generate(benchmark::State& state, const char* keyType, int64_t bits) {
  // mkdtemp replaces the XXXXXX in place, so the template has to be a writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "qmhub-x509-bench-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  auto m = sm::x509::New();
  sm::Params p{{"key_path", dir + "/k.pem"},
               {"common_name", "bench.local"},
               {"subject_alt_names", qmhub::Dynamic::List{"bench.local", "10.0.0.1"}},
               {"key_type", keyType}};
  // The ECDSA and Ed25519 callers pass 0, which leaves rsa_bits out of the declaration altogether.
  if (bits > 0) p["rsa_bits"] = bits;
  auto d = sm::NewDeclaration("x509", dir + "/c.pem", "present", p);
  for (auto _ : state) {
    state.PauseTiming();
    // On the first pass there is no key yet; remove then just returns false.
    std::filesystem::remove(dir + "/k.pem");
    state.ResumeTiming();
    auto r = m->Apply(qmhub::Context::Background(), *d);
    if (!r.ok() || !r.Result->Changed) state.SkipWithError("apply failed");
  }
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
}

void BM_RSA2048(benchmark::State& s) { generate(s, "rsa", 2048); }
void BM_RSA4096(benchmark::State& s) { generate(s, "rsa", 4096); }
void BM_P256(benchmark::State& s) { generate(s, "ecdsa", 0); }
void BM_Ed25519(benchmark::State& s) { generate(s, "ed25519", 0); }
BENCHMARK(BM_RSA2048)->Unit(benchmark::kMillisecond);
// The fixed count bounds the run to ten key generations instead of letting the library choose.
BENCHMARK(BM_RSA4096)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_P256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ed25519)->Unit(benchmark::kMillisecond);

}  // namespace
