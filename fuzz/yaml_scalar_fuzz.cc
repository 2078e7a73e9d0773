// The YAML core-schema typing of scalars: the tag, then the text.

#include "fuzz/fuzz_input.h"
#include "kit/dynamic.h"
#include "kit/yaml_scalar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qmhub;
  auto f = fuzz::Fields(fuzz::Text(data, std::min(size, fuzz::kMaxInput)), 2);
  YAMLScalar s = ResolveYAMLScalar(f[1], f[0]);
  (void)s.ToDynamic(f[1]);
  (void)ResolvePlainYAMLScalar(f[1]).ToDynamic(f[1]);
  return 0;
}
