// The kit's JSON reader and writer: every body, message and file the server
// reads as JSON passes through ParseJSON or ParseDynamicJSON.

#include "fuzz/fuzz_input.h"
#include "kit/dynamic.h"
#include "kit/json.h"
#include "kit/json_value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qmhub;
  std::string_view in = fuzz::Text(data, std::min(size, fuzz::kMaxInput));
  (void)ValidateJSON(in);
  (void)CompactJSON(in);
  // Indented output grows with the square of the nesting depth (one indent
  // per level on every line), so only small documents are indented: the
  // server indents its own output, never a caller's document.
  if (in.size() <= 1024) (void)IndentJSON(in, "", "  ");
  (void)FirstJSONValue(in);
  (void)ParseFirstJSON(in);
  if (auto j = ParseJSON(in)) {
    // A document that reads writes back, and what is written reads again.
    auto out = MarshalJSON(*j);
    if (out && !ParseJSON(*out)) __builtin_trap();
  }
  if (auto strict = ParseStrictJSON(in)) {
    // The tree reader agrees with the tree library's own member-by-member
    // reading (the same lexer; repeated names: first place, last value).
    auto reference = nlohmann::ordered_json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (reference.is_discarded() || reference != *strict) __builtin_trap();
  }
  if (auto d = ParseDynamicJSON(in)) {
    auto out = MarshalJSON(*d);
    if (out && !ParseDynamicJSON(*out)) __builtin_trap();
  }
  return 0;
}
