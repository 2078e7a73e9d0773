// The message envelope of every bus message the server reads.

#include "envelope/envelope.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qmhub;
  auto env = envelope::Unmarshal(fuzz::Text(data, std::min(size, fuzz::kMaxInput)));
  if (!env) return 0;
  (void)env->Validate();
  if (auto wire = env->Marshal()) (void)envelope::Unmarshal(*wire);
  return 0;
}
