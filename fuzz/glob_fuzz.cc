// Glob patterns in both dialects: the pattern, then the text matched.

#include "fuzz/fuzz_input.h"
#include "glob/glob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qmhub;
  auto f = fuzz::Fields(fuzz::Text(data, std::min(size, size_t{4096})), 2);
  for (auto dialect : {glob::Dialect::kPath, glob::Dialect::kHostname}) {
    (void)glob::Validate(f[0], dialect);
    if (auto p = glob::Pattern::Compile(f[0], dialect)) (void)p->Match(f[1]);
  }
  return 0;
}
