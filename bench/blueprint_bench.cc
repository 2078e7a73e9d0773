// Rendering of a large entrypoint template and parameter resolution, the
// two per-apply costs of a blueprint before anything runs.

#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "blueprint/manifest.h"
#include "blueprint/params.h"
#include "blueprint/render.h"

namespace {

using namespace qmhub;
using namespace qmhub::blueprint;

// 1,000 declarations: 10 loops over 100 list items each.
void renderState1000(benchmark::State& state) {
  // Each pass adds one range block, in which fmt turns every "{{{{" into the literal "{{" the
  // template needs and fills only the group number. Inside the range the dot is the current item,
  // so the greeting and the feature flag are reached through "$", the root. Group 3 with item7
  // renders the path /srv/g3/item7 with the content "HELLO tls".
  std::string text;
  for (int group = 0; group < 10; ++group) {
    text += fmt::format(
        "{{{{ range .Params.items }}}}file:\n  /srv/g{}/{{{{ . }}}}:\n    state: present\n"
        "    content: \"{{{{ $.Params.greeting | upper }}}}{{{{ if $.Features.tls }}}} tls{{{{ end }}}}\"\n"
        "{{{{ end }}}}",
        group);
  }
  Dynamic::List items;
  for (int i = 0; i < 100; ++i) items.emplace_back(fmt::format("item{}", i));
  Dynamic::Map params{{"items", std::move(items)}, {"greeting", "hello"}};
  FeatureMap features{{"tls", true}};
  for (auto _ : state) {
    auto out = RenderState(text, params, features);
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  // Counts declarations, not renders: 10 groups times 100 items is 1,000 per iteration. Changing
  // either loop bound means changing this factor too.
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(renderState1000)->Unit(benchmark::kMillisecond);

// 20 parameters of every type, the schema built and compiled on each call.
void resolveParams20(benchmark::State& state) {
  std::string yaml = "metadata: {name: web, version: 1.0.0}\nentrypoints: {default: a}\nparameters:\n";
  Inputs inputs;
  // The remainder of i picks the type, so each of the five types gets four parameters. Every input
  // is given as text, even for numbers and arrays, so resolving includes reading "8080" or "[1, 2,
  // 3]" into the declared type.
  for (int i = 0; i < 20; ++i) {
    switch (i % 5) {
      case 0:
        yaml += fmt::format("  p{}: {{type: string, pattern: \"^[a-z]+$\", required: true}}\n", i);
        inputs[fmt::format("p{}", i)] = "abc";
        break;
      case 1:
        yaml += fmt::format("  p{}: {{type: integer, min: 1, max: 65535}}\n", i);
        inputs[fmt::format("p{}", i)] = "8080";
        break;
      case 2:
        yaml += fmt::format("  p{}: {{type: number, enum: [0.5, 1.5, 2.5]}}\n", i);
        inputs[fmt::format("p{}", i)] = "1.5";
        break;
      // The booleans p3, p8, p13 and p18 get no input, which makes the resolver fall back on the
      // declared default.
      case 3:
        yaml += fmt::format("  p{}: {{type: boolean, default: true}}\n", i);
        break;
      default:
        yaml += fmt::format("  p{}: {{type: array}}\n", i);
        inputs[fmt::format("p{}", i)] = "[1, 2, 3]";
        break;
    }
  }
  // Decoding stays outside the timed loop, so the YAML parse is not part of the figure.
  auto m = Decode(yaml, "bench.yaml");
  if (!m) {
    state.SkipWithError(m.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto rp = ResolveParams(*m, inputs);
    if (!rp) state.SkipWithError(rp.error().message().c_str());
    benchmark::DoNotOptimize(rp);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(resolveParams20)->Unit(benchmark::kMicrosecond);

}  // namespace
