// The enrolment messages: an agent's bootstrap request and the credentials
// reply the agent side reads.

#include "bootstrap/wire.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qmhub;
  std::string_view in = fuzz::Text(data, std::min(size, fuzz::kMaxInput));
  (void)bootstrap::UnmarshalBootstrapRequest(in);
  (void)bootstrap::UnmarshalCredentials(in);
  return 0;
}
