// Semantic versions: what parses prints canonically, and the canonical text
// parses to an equal version.

#include <string>

#include "fuzz/fuzz_input.h"
#include "semver/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qmhub;
  auto f = fuzz::Fields(fuzz::Text(data, std::min(size, fuzz::kMaxInput)), 2);
  auto a = semver::Parse(f[0]);
  if (!a) return 0;
  // The canonical text writes missing parts out, so it can outgrow the
  // length limit of what reads; within it, it reads back as the same version.
  std::string canonical = a->String();
  if (canonical.size() <= semver::kMaxLength) {
    auto again = semver::Parse(canonical);
    if (!again || semver::Compare(*a, *again) != 0) __builtin_trap();
  }
  if (auto b = semver::Parse(f[1])) {
    int ab = semver::Compare(*a, *b), ba = semver::Compare(*b, *a);
    if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0)) __builtin_trap();
  }
  return 0;
}
