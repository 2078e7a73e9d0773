// The signed command request: its wire JSON, the canonical form its
// signature covers, and the round trip of what reads.

#include "fuzz/fuzz_input.h"
#include "security/command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qmhub;
  auto req = security::UnmarshalCommandRequest(fuzz::Text(data, std::min(size, fuzz::kMaxInput)));
  if (!req) return 0;
  (void)security::CanonicalForm(*req);
  auto again = security::UnmarshalCommandRequest(security::MarshalCommandRequest(*req));
  if (!again || !(*again == *req)) __builtin_trap();
  return 0;
}
