// The JSON Schema validator: a schema document, then an instance.

#include "fuzz/fuzz_input.h"
#include "jsonschema/schema.h"
#include "jsonschema/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qmhub;
  auto f = fuzz::Fields(fuzz::Text(data, std::min(size, fuzz::kMaxInput)), 2);
  auto schema = jsonschema::CompileText(f[0]);
  auto instance = jsonschema::ParseJSON(f[1]);
  if (schema && instance) (void)schema->Validate(*instance);
  return 0;
}
