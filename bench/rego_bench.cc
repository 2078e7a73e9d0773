// Compile cost of a policy module of 200 rules and of very long bodies and
// rule chains; evaluations per second of an allow rule and of a violations
// set over 100 input items, at 1 and 16 threads on one prepared query.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "kit/context.h"
#include "rego/rego.h"

namespace {

using namespace qmhub;
using namespace qmhub::rego;

// Generates allow plus 199 rules in four shapes taken in turn: 50 violations, 50 r, 50 names and
// 49 warnings rules, which makes 200 without counting the default.
std::string module200() {
  std::string s = "package quillmar.policy\nimport rego.v1\ndefault allow := false\n";
  s += "allow if count(violations) == 0\n";
  for (int i = 0; i < 199; ++i) {
    // The index gives the r and names rules distinct names (r1, names2, r5) and puts a different
    // constant in each violations and warnings body. Those two kinds repeat one name on purpose:
    // each adds to the same set.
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
             "  w := concat(\"-\", [\"w\", \"" +
             n + "\"])\n}\n";
        break;
    }
  }
  return s;
}

void BM_Compile200Rules(benchmark::State& state) {
  // The text is generated once, outside the loop, so only Prepare() is timed.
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

// Compile cost of one body of n `:=` expressions, of one body written in
// reverse dependency order (each expression waits for the next), and of a
// chain of n rules: each should grow linearly with n.
void BM_CompileLongBody(benchmark::State& state) {
  // For n = 3 the body is x0 := 0, x1 := 1, x2 := 2. No line depends on another, so this shows the
  // cost of length alone.
  std::string s = "package p\nv if {\n";
  for (int i = 0; i < state.range(0); ++i) {
    s += "  x" + std::to_string(i) + " := " + std::to_string(i) + "\n";
  }
  s += "}\n";
  Module m{"p.rego", s};
  for (auto _ : state) {
    auto q = Prepare(Context::Background(), "data.p", m);
    if (!q) state.SkipWithError(q.error().message().c_str());
    benchmark::DoNotOptimize(q);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CompileLongBody)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_CompileReversedBody(benchmark::State& state) {
  // For n = 3 the body reads x0 = x1 + 1, x1 = x2 + 1, x2 = x3 + 1, x3 = input.n. Only the last
  // line can run first, so the compiler has to turn the whole order round. Plain = is needed here,
  // since it lets a line mention a variable that is bound further down.
  std::string s = "package p\nv if {\n";
  for (int i = 0; i < state.range(0); ++i) {
    s += "  x" + std::to_string(i) + " = x" + std::to_string(i + 1) + " + 1\n";
  }
  s += "  x" + std::to_string(state.range(0)) + " = input.n\n}\n";
  Module m{"p.rego", s};
  for (auto _ : state) {
    auto q = Prepare(Context::Background(), "data.p", m);
    if (!q) state.SkipWithError(q.error().message().c_str());
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_CompileReversedBody)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_CompileRuleChain(benchmark::State& state) {
  // For n = 3 this gives r0 := r1, r1 := r2, r2 := r3 and the closing r3 := 1, so there is one
  // rule more than n and the dependency path from r0 runs through all of them.
  std::string s = "package p\n";
  for (int i = 0; i < state.range(0); ++i) {
    s += "r" + std::to_string(i) + " := r" + std::to_string(i + 1) + "\n";
  }
  s += "r" + std::to_string(state.range(0)) + " := 1\n";
  Module m{"p.rego", s};
  for (auto _ : state) {
    // Asks for the head of the chain, which depends on every other rule. The query is only
    // prepared, never evaluated.
    auto q = Prepare(Context::Background(), "data.p.r0", m);
    if (!q) state.SkipWithError(q.error().message().c_str());
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_CompileRuleChain)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

// Compile and evaluation of a rule whose value is a sum of n terms: a flat
// chain, which should grow linearly with n.
void BM_SumChain(benchmark::State& state) {
  // The input term counts as the first, so the loop adds n - 1 ones. With input.n at 1 the sum
  // equals n: for n = 4 it is 1 + 1 + 1 + 1.
  std::string s = "package p\nv := input.n";
  for (int i = 1; i < state.range(0); ++i) s += " + 1";
  s += "\n";
  Module m{"p.rego", s};
  const Dynamic input = Dynamic::Map{{"n", 1.0}};
  for (auto _ : state) {
    // Preparing and evaluating both belong to the measured iteration, so growth faster than linear
    // in either one shows up.
    auto q = Prepare(Context::Background(), "data.p.v", m);
    if (!q) {
      state.SkipWithError(q.error().message().c_str());
      break;
    }
    auto rs = q->Eval(Context::Background(), input);
    benchmark::DoNotOptimize(rs);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SumChain)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The default keeps allow defined even when the user is not admin.
const char* kAllowModule =
    "package quillmar.policy\n"
    "import rego.v1\n"
    "default allow := false\n"
    "allow if input.user == \"admin\"\n";

// With sizes 0 to 99 from BM_EvalViolations100, the items 51 to 99 exceed the limit: 49
// violations, so allow is false.
const char* kViolationsModule =
    "package quillmar.policy\n"
    "import rego.v1\n"
    "default allow := false\n"
    "allow if count(violations) == 0\n"
    "violations contains v if {\n"
    "  some item in input.resource.items\n"
    "  item.size > 50\n"
    "  v := {\"rule\": \"size\", \"message\": sprintf(\"%s is too large\", [item.name]),\n"
    "        \"severity\": \"high\"}\n"
    "}\n";

// One prepared query per module, shared by every benchmark thread.
const PreparedQuery& prepared(const char* source) {
  // Held while preparing as well, so threads that ask for the same module at once wait for one
  // compilation instead of each doing their own.
  static std::mutex mu;
  // Keyed by the pointer, not the text: callers must pass the same constant each time, and the
  // text must outlive the cache. Map entries do not move when others are added, so a returned
  // reference stays valid after the lock is released.
  static std::map<const char*, PreparedQuery> cache;
  std::lock_guard lock(mu);
  auto it = cache.find(source);
  if (it == cache.end()) {
    auto q = Prepare(Context::Background(), "data.quillmar.policy", Module{"p.rego", source});
    // There is no benchmark state here to report to, and the modules are fixed text, so a failed
    // compilation ends the program.
    if (!q) std::abort();
    it = cache.emplace(source, std::move(*q)).first;
  }
  return it->second;
}

// Threads share the query but each brings its own input and context. The query is const and is
// evaluated without a lock.
void evaluate(benchmark::State& state, const PreparedQuery& q, const Dynamic& input) {
  Context ctx = Context::Background();
  for (auto _ : state) {
    auto rs = q.Eval(ctx, input);
    if (!rs) state.SkipWithError(rs.error().message().c_str());
    benchmark::DoNotOptimize(rs);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EvalAllow(benchmark::State& state) {
  // Parsed by each thread before its loop, so JSON decoding is not measured.
  auto input = ParseDynamicJSON(R"({"user": "admin", "action": "deploy"})");
  evaluate(state, prepared(kAllowModule), *input);
}
BENCHMARK(BM_EvalAllow)->Threads(1)->Threads(16)->UseRealTime();

void BM_EvalViolations100(benchmark::State& state) {
  std::string items;
  for (int i = 0; i < 100; ++i) {
    if (i) items += ",";
    // Items run from item0 with size 0 to item99 with size 99.
    items += R"({"name": "item)" + std::to_string(i) + R"(", "size": )" + std::to_string(i) + "}";
  }
  auto input = ParseDynamicJSON(R"({"user": "bob", "resource": {"items": [)" + items + "]}}");
  evaluate(state, prepared(kViolationsModule), *input);
}
BENCHMARK(BM_EvalViolations100)->Threads(1)->Threads(16)->UseRealTime();

// One policy over ten of the built-ins of the later families (strings,
// regex and globs, objects and JSON paths, graphs, units, versions).
const char* kBuiltinsModule =
    "package quillmar.policy\n"
    "import rego.v1\n"
    "default allow := false\n"
    "labels := object.union(input.resource.labels, {\"managed\": \"yes\"})\n"
    "kept := json.filter(input.resource, [\"name\", \"spec/image\"])\n"
    "host_ok if glob.match(\"*.example.com\", [], input.context.host)\n"
    "ports := regex.find_n(\"[0-9]+\", input.resource.spec.ports, -1)\n"
    "newer if semver.compare(input.resource.spec.version, \"1.4.0\") >= 0\n"
    "small if units.parse_bytes(input.resource.spec.memory) <= units.parse_bytes(\"2GiB\")\n"
    "deps := graph.reachable(input.resource.deps, [\"app\"])\n"
    "parts := strings.split_n(trim_prefix(input.resource.name, \"svc-\"), \"-\", 2)\n"
    "first_two := array.slice(ports, 0, 2)\n"
    "title := sprintf(\"%-10s|%5d|%v\", [parts[0], count(deps), first_two])\n"
    "allow if {\n"
    "  host_ok\n"
    "  newer\n"
    "  small\n"
    "  labels.managed == \"yes\"\n"
    "  kept.spec.image != \"\"\n"
    "  count(title) > 0\n"
    "}\n";

void BM_EvalTenBuiltins(benchmark::State& state) {
  // Chosen so that every condition of allow holds: the host fits the glob, 1.5.2 is above 1.4.0
  // and 512MiB is below 2GiB. From app the graph reaches app, db, cache and disk, so deps has 4
  // members; the first part of the name is billing, and the first two ports are 80 and 443.
  auto input = ParseDynamicJSON(R"({"user": "bob", "context": {"host": "api.example.com"},
    "resource": {"name": "svc-billing-api", "labels": {"team": "pay"},
      "spec": {"image": "reg/billing:1.5.2", "version": "1.5.2", "memory": "512MiB",
               "ports": "tcp/80, tcp/443, udp/53"},
      "deps": {"app": ["db", "cache"], "db": ["disk"], "cache": [], "disk": []}}})");
  const PreparedQuery& q = prepared(kBuiltinsModule);
  // Evaluated once before timing, because a built-in that yields nothing makes its rule undefined
  // rather than failing the query. allow would then quietly take its default, and the loop would
  // measure a body that stops early.
  auto rs = q.Eval(Context::Background(), *input);
  // The query names the whole package, so its single expression is an object of all the rules,
  // from which allow is picked.
  auto allow = rs && !rs->empty() ? rs->at(0).expressions.at(0).AsMap().at("allow") : Dynamic();
  if (!allow.IsBool() || !allow.AsBool()) {
    state.SkipWithError("the built-ins policy does not allow its input");
    return;
  }
  evaluate(state, q, *input);
}
BENCHMARK(BM_EvalTenBuiltins)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
