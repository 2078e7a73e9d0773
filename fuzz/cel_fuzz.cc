// CEL: the parser and checker over the policy environment, and evaluation of
// what compiles over one fixed activation.

#include "cel/cel.h"
#include "cel/program.h"
#include "fuzz/fuzz_input.h"
#include "kit/context.h"
#include "kit/dynamic.h"

namespace {

using namespace qmhub;

struct Fixture {
  cel::Env env;
  Dynamic input, resource, context;
  cel::Activation activation;
};

// Built on the first input and reused for later ones, so the environment's setup is paid once. The
// object is deliberately never deleted and lasts as long as the process.
Fixture* fixture() {
  static Fixture* f = [] {
    cel::EnvOptions options;
    // String keys with dynamic values let an expression such as input.count > 2 pass the checker;
    // the value's real type only matters at evaluation.
    cel::Type object = cel::Type::Map(cel::Type::String(), cel::Type::Dyn());
    options.variables = {{"input", object},      {"resource", object},
                         {"action", cel::Type::String()}, {"user", cel::Type::String()},
                         {"context", object},    {"n", cel::Type::Int()}};
    auto env = cel::NewEnv(std::move(options));
    if (!env) __builtin_trap();
    auto* fx = new Fixture{*env, {}, {}, {}, {}};
    // Mixes strings, an integer, a double, a boolean, a null, lists and nested maps, so that
    // expressions can reach many kinds of value.
    fx->input = *ParseDynamicJSON(
        R"({"user":"alice","roles":["admin","ops"],"count":3,"ratio":0.5,"ok":true,)"
        R"("tags":{"env":"prod","team":"core"},"nested":{"list":[1,2,3],"none":null}})");
    fx->resource = *ParseDynamicJSON(R"({"kind":"agent","id":"a-1","labels":{"zone":"eu"}})");
    fx->context = *ParseDynamicJSON(R"({"time":"2026-01-02T03:04:05Z","ip":"10.0.0.1"})");
    fx->activation.Bind("input", fx->input);
    fx->activation.Bind("resource", fx->resource);
    fx->activation.Bind("context", fx->context);
    fx->activation.Bind("action", cel::Value::String("read"));
    fx->activation.Bind("user", cel::Value::String("alice"));
    // The explicit int64_t keeps the bound value in line with n's declared Int type.
    fx->activation.Bind("n", cel::Value::FromDynamic(Dynamic(int64_t{7})));
    return fx;
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture* fx = fixture();
  auto ast = fx->env.Compile(fuzz::Text(data, std::min(size, fuzz::kMaxInput)));
  if (!ast) return 0;
  (void)ast->OutputTypeName();
  auto program = cel::PlanProgram(fx->env, *ast);
  if (!program) return 0;
  // An evaluation error, as from n / 0, is an ordinary outcome and just skips the conversion.
  if (auto v = program->Eval(Context::Background(), fx->activation)) (void)v->ToDynamic();
  return 0;
}
