// Compile cost of a policy module of 200 rules.

#include <benchmark/benchmark.h>

#include <string>

#include "kit/context.h"
#include "rego/rego.h"

namespace {

using namespace qmhub;
using namespace qmhub::rego;

std::string module200() {
  std::string s = "package quillmar.policy\nimport rego.v1\ndefault allow := false\n";
  s += "allow if count(violations) == 0\n";
  for (int i = 0; i < 199; ++i) {
    std::string n = std::to_string(i);
    switch (i % 4) {
      case 0:
        s += "violations contains msg if {\n  some x in input.resource.items\n  x.size > " + n +
             "\n  msg := sprintf(\"item %v too large\", [x.name])\n}\n";
        break;
      case 1:
        s += "r" + n + " if { input.user == \"u" + n + "\"; not input.context.blocked }\n";
        break;
      case 2:
        s += "names" + n + " := [x.name | some x in input.resource.items; startswith(x.name, \"" +
             n + "\")]\n";
        break;
      default:
        s += "warnings contains w if {\n  every t in input.resource.tags { is_string(t) }\n"
             "  w := concat(\"-\", [\"w\", \"" + n + "\"])\n}\n";
        break;
    }
  }
  return s;
}

void BM_Compile200Rules(benchmark::State& state) {
  Module m{"p.rego", module200()};
  Context ctx = Context::Background();
  for (auto _ : state) {
    auto q = Prepare(ctx, "data.quillmar.policy", m);
    if (!q) state.SkipWithError(q.error().message().c_str());
    benchmark::DoNotOptimize(q);
  }
  state.counters["bytes"] = static_cast<double>(m.source.size());
}
BENCHMARK(BM_Compile200Rules)->Unit(benchmark::kMicrosecond);

}  // namespace
