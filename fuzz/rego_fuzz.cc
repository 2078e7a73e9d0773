// Rego: the lexer, parser and compiler on a module (package p, queried as
// data.p), and evaluation of what compiles over the input document that
// follows the module after a NUL byte.

#include "fuzz/fuzz_input.h"
#include "kit/context.h"
#include "kit/dynamic.h"
#include "rego/rego.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qmhub;
  auto f = fuzz::Fields(fuzz::Text(data, std::min(size, fuzz::kMaxInput)), 2);
  static const rego::CompileOptions options = [] {
    rego::CompileOptions o;
    // The engine declares the network built-ins but cannot run them; a
    // module that calls one must not reach the network either way.
    o.capabilities.allow_net = std::vector<std::string>{};
    return o;
  }();
  auto q = rego::Prepare(Context::Background(), "data.p",
                         rego::Module{"p.rego", std::string(f[0])}, options);
  if (!q) return 0;
  Dynamic input;
  if (auto d = ParseDynamicJSON(f[1])) input = std::move(*d);
  (void)q->Eval(Context::Background(), input);
  return 0;
}
