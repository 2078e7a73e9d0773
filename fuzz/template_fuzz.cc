// The {{ }} template engine with its built-in functions: the template text,
// then the JSON data it runs over.

#include "fuzz/fuzz_input.h"
#include "kit/dynamic.h"
#include "template/template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qmhub;
  auto f = fuzz::Fields(fuzz::Text(data, std::min(size, fuzz::kMaxInput)), 2);
  auto t = tmpl::Parse("fuzz", f[0]);
  if (!t) return 0;
  Dynamic values;
  if (auto d = ParseDynamicJSON(f[1])) values = std::move(*d);
  (void)t->Execute(values);
  return 0;
}
