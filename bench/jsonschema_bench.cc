// Compile plus validate of a parameter schema of 20 parameters, as every
// blueprint apply does: the schema is rebuilt and compiled on each call.

#include <benchmark/benchmark.h>

#include <string>

#include "jsonschema/schema.h"

namespace {

using namespace qmhub::jsonschema;

// Builds p0 to p19, cycling through five kinds by i % 5, so each kind appears four times; p7, for
// example, has 7 % 5 = 2 and is a number of at least 0.5.
std::string paramSchema() {
  std::string s = R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",)"
                  R"("properties":{)";
  for (int i = 0; i < 20; ++i) {
    if (i) s += ",";
    std::string name = "\"p" + std::to_string(i) + "\":";
    switch (i % 5) {
      case 0:
        s += name + R"({"type":"string","pattern":"^[a-z][a-z0-9-]*$"})";
        break;
      case 1:
        s += name + R"({"type":"integer","minimum":1,"maximum":65535})";
        break;
      case 2:
        s += name + R"({"type":"number","minimum":0.5})";
        break;
      case 3:
        s += name + R"({"type":"boolean"})";
        break;
      default:
        s += name + R"({"type":"string","enum":["dev","staging","prod"]})";
        break;
    }
  }
  // Closes the properties object opened above. With additionalProperties false, a name that
  // params() adds beyond p0 to p19 makes validation fail.
  s += R"(},"additionalProperties":false,"required":["p0","p1","p5"]})";
  return s;
}

// Must follow the same i % 5 cycle as paramSchema(), since each value has to satisfy its
// parameter's rule: 8080 lies within 1 to 65535, and "prod" is in the enum.
std::string params() {
  std::string s = "{";
  for (int i = 0; i < 20; ++i) {
    if (i) s += ",";
    s += "\"p" + std::to_string(i) + "\":";
    switch (i % 5) {
      case 0:
        s += "\"web-frontend\"";
        break;
      case 1:
        s += "8080";
        break;
      case 2:
        s += "2.75";
        break;
      case 3:
        s += "true";
        break;
      default:
        s += "\"prod\"";
        break;
    }
  }
  return s + "}";
}

// Both texts are built before the loop, so the timing covers compiling, parsing the instance and
// validating.
void BM_CompileAndValidate20Params(benchmark::State& state) {
  const std::string schema_text = paramSchema();
  const std::string instance_text = params();
  for (auto _ : state) {
    auto schema = CompileText(schema_text);
    auto instance = ParseJSON(instance_text);
    // The order matters: schema and instance are dereferenced only once both are known to hold a
    // value.
    if (!schema || !instance || !schema->Validate(*instance)) {
      state.SkipWithError("schema or instance refused");
      break;
    }
    benchmark::DoNotOptimize(schema);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompileAndValidate20Params);

}  // namespace
