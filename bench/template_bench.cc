// Renders per second of two texts: one without actions and a typical
// parameter template, each with the parse counted and with a template
// parsed once beforehand.

#include <benchmark/benchmark.h>

#include "template/template.h"

namespace {

using qmhub::Dynamic;

constexpr const char* kPlain = "/etc/nginx/conf.d/default.conf";
// With the data below this renders as nginx-8080: pkg is inserted as it is, and port goes through
// printf as an integer.
constexpr const char* kParam = "{{ .Vars.pkg }}-{{ printf \"%d\" .Vars.port }}";

// Built on the first call and then shared, so later renders don't pay for it. Neither text reads
// user or Facts.
const Dynamic& data() {
  static const Dynamic d = Dynamic::Map{
      {"Vars", Dynamic::Map{{"pkg", "nginx"}, {"port", 8080}, {"user", "www-data"}}},
      {"Facts", Dynamic::Map{{"os", "debian"}, {"cpus", 8}}},
  };
  return d;
}

// Parsing sits inside the loop, so each iteration pays for a new template as well as its
// rendering.
void parseAndRender(benchmark::State& state, const char* text) {
  for (auto _ : state) {
    auto t = qmhub::tmpl::Parse("statemgmt", text);
    auto out = t->Execute(data());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

void renderParsed(benchmark::State& state, const char* text) {
  // Parsed before the loop and therefore untimed; value() throws if the text doesn't parse.
  const auto t = qmhub::tmpl::Parse("statemgmt", text).value();
  for (auto _ : state) {
    auto out = t.Execute(data());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PlainParseAndRender(benchmark::State& s) { parseAndRender(s, kPlain); }
void BM_PlainRender(benchmark::State& s) { renderParsed(s, kPlain); }
void BM_ParamParseAndRender(benchmark::State& s) { parseAndRender(s, kParam); }
void BM_ParamRender(benchmark::State& s) { renderParsed(s, kParam); }

BENCHMARK(BM_PlainParseAndRender);
BENCHMARK(BM_PlainRender);
BENCHMARK(BM_ParamParseAndRender);
BENCHMARK(BM_ParamRender);

}  // namespace
