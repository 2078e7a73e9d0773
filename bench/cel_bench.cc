// Evaluation cost of typical event filters and of a policy expression, and
// compile cost per expression.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cel/cel.h"
#include "cel/program.h"
#include "kit/context.h"

namespace {

using namespace qmhub;
using namespace qmhub::cel;

// Implements severity.at_least(threshold): args[0] is the receiver and args[1] the threshold.
// Names rank 1 to 5 in the order of the table, so "error" (4) is at least "warn" (3). A name
// outside the table ranks 0: as a receiver it is below every known level, and as a threshold any
// receiver meets it. The arguments are read without a check because the declared overload admits
// exactly two strings.
Result<Value> atLeast(std::span<const Value> args) {
  static const char* names[] = {"debug", "info", "warn", "error", "critical"};
  auto rank = [](const std::string& s) {
    for (int i = 0; i < 5; ++i) {
      if (s == names[i]) return i + 1;
    }
    return 0;
  };
  return Value::Bool(rank(args[0].AsString()) >= rank(args[1].AsString()));
}

// Declares at_least for the checker only; the code behind it is supplied at planning time under
// the same overload id, "string_at_least_string". The two ids must stay equal for the call to find
// its implementation.
Env eventEnv() {
  EnvOptions o;
  o.variables = {{"type", Type::String()},
                 {"source", Type::String()},
                 {"severity", Type::String()},
                 {"time", Type::Timestamp()},
                 {"tags", Type::Map(Type::String(), Type::String())},
                 {"data", Type::Map(Type::String(), Type::Dyn())}};
  o.functions = {{"at_least",
                  {ReceiverOverload("string_at_least_string", Type::String(), {Type::String()},
                                    Type::Bool())}}};
  return *NewEnv(std::move(o));
}

// The object variables are maps with dynamic values, so a path such as resource.labels.env passes
// the checker at any depth and its real type is met only during evaluation.
Env policyEnv() {
  EnvOptions o;
  Type obj = Type::Map(Type::String(), Type::Dyn());
  o.variables = {{"input", obj}, {"resource", obj}, {"action", Type::String()},
                 {"user", Type::String()}, {"context", obj}};
  return *NewEnv(std::move(o));
}

const char* kOneClause = "type == 'agent.connected'";
const char* kFiveClauses =
    "type.startsWith('agent.') && severity.at_least('warn') && tags['env'] == 'prod' && "
    "source != 'test' && time > timestamp('2024-01-01T00:00:00Z')";
const char* kPolicy =
    "action == 'deploy' && resource.labels.env == 'prod' && resource.replicas >= 2 && "
    "context.roles.exists(r, r == 'admin')";

// Compiles and plans once, then times evaluation alone. The at_least binding is handed over for
// both expressions, although the one-clause filter does not call it.
void evalEvent(benchmark::State& state, const char* expr) {
  Env env = eventEnv();
  auto program = PlanProgram(env, *env.Compile(expr), {{"string_at_least_string", atLeast}});
  Dynamic tags = Dynamic::Map{{"env", "prod"}, {"team", "core"}};
  Dynamic data = Dynamic::Map{{"count", 4.0}};
  Activation act;
  // These values make all five clauses true: the type starts with "agent.", "error" is at least
  // "warn", env is "prod", "agent-7" is not "test", and June 2024 is after January. A false clause
  // would let && settle the result early and the benchmark would measure less work.
  act.Bind("type", Value::String("agent.connected"));
  act.Bind("source", Value::String("agent-7"));
  act.Bind("severity", Value::String("error"));
  act.Bind("time", Value::Timestamp(Time::Date(2024, 6, 1)));
  act.Bind("tags", tags);
  act.Bind("data", data);
  Context ctx = Context::Background();
  for (auto _ : state) {
    auto v = program->Eval(ctx, act);
    benchmark::DoNotOptimize(v);
  }
}

// The typical filter of an event stream, over an event with ten tags and a
// small data object; bench/cel_peer/filter_bench.mjs evaluates the same
// expression and activation with an interpreter written in JavaScript.
void BM_TypicalEventFilter(benchmark::State& state) {
  // Severity is an integer here, unlike in eventEnv, so the filter compares numbers and needs no
  // custom function.
  EnvOptions o;
  o.variables = {{"type", Type::String()},
                 {"source", Type::String()},
                 {"severity", Type::Int()},
                 {"tags", Type::Map(Type::String(), Type::String())},
                 {"data", Type::Map(Type::String(), Type::Dyn())}};
  Env env = *NewEnv(std::move(o));
  auto program = PlanProgram(
      env, *env.Compile("type.startsWith('state.') && severity >= 2 && tags['env'] == 'prod' && "
                        "data.count > 10"));
  Dynamic::Map tagMap;
  // Nine filler tags plus env give the ten tags of the event.
  for (int i = 0; i < 9; ++i) tagMap["tag" + std::to_string(i)] = "value" + std::to_string(i);
  tagMap["env"] = "prod";
  Dynamic tags = std::move(tagMap);
  // The count is a double while the filter compares it with the integer 10. The checker allows
  // this because the values of data are dynamic, and the evaluation then compares across the two
  // numeric types.
  Dynamic data = Dynamic::Map{{"count", 42.0}, {"name", "disk"}, {"ok", true}};
  Activation act;
  act.Bind("type", Value::String("state.applied"));
  act.Bind("source", Value::String("agent-7"));
  act.Bind("severity", Value::Int(3));
  act.Bind("tags", tags);
  act.Bind("data", data);
  Context ctx = Context::Background();
  // Confirms before timing that the filter matches, since a mismatch would mean that some clause
  // was false and the later ones may have been skipped.
  if (!program->Eval(ctx, act).value().AsBool()) state.SkipWithError("the filter must match");
  if (state.range(0) == 0) {
    for (auto _ : state) {
      auto v = program->Eval(ctx, act);
      benchmark::DoNotOptimize(v);
    }
    return;
  }
  // The same values given by slot, under a step budget, as the event
  // filter evaluates.
  std::vector<Value> values;
  // Slot i must hold the value of the i-th name in Variables(), so the vector is filled in exactly
  // that order. Each listed name has to be bound above, because the result of Find is dereferenced
  // directly.
  for (const std::string& name : program->Variables()) values.push_back(*act.Find(name));
  const EvalOptions budget{.max_steps = 100000};
  for (auto _ : state) {
    auto v = program->Eval(ctx, values, budget);
    benchmark::DoNotOptimize(v);
  }
}
// 0: variables by name; 1: by slot, with a step budget.
BENCHMARK(BM_TypicalEventFilter)->ArgName("slots")->Arg(0)->Arg(1);

void BM_EventFilterOneClause(benchmark::State& s) { evalEvent(s, kOneClause); }
void BM_EventFilterFiveClauses(benchmark::State& s) { evalEvent(s, kFiveClauses); }

void BM_PolicyExpression(benchmark::State& state) {
  Env env = policyEnv();
  auto program = PlanProgram(env, *env.Compile(kPolicy));
  // The data makes every policy clause hold: env is "prod", 3 replicas are at least 2, and
  // exists() passes over "dev" before it matches "admin". The whole expression is therefore
  // evaluated.
  Dynamic resource = *ParseDynamicJSON(R"({"labels": {"env": "prod"}, "replicas": 3})");
  Dynamic context = *ParseDynamicJSON(R"({"roles": ["dev", "admin"]})");
  // The policy reads neither input nor user; they are bound so that the activation covers every
  // variable policyEnv declares.
  Dynamic input = Dynamic::Map{{"resource", resource}, {"context", context}};
  Activation act;
  act.Bind("input", input);
  act.Bind("resource", resource);
  act.Bind("context", context);
  act.Bind("action", Value::String("deploy"));
  act.Bind("user", Value::String("alice"));
  Context ctx = Context::Background();
  for (auto _ : state) {
    auto v = program->Eval(ctx, act);
    benchmark::DoNotOptimize(v);
  }
}

// The environment is built by the caller before the loop, so only compiling is timed, without
// planning or evaluation.
void compile(benchmark::State& state, Env env, const char* expr) {
  for (auto _ : state) {
    auto ast = env.Compile(expr);
    benchmark::DoNotOptimize(ast);
  }
}
void BM_CompileOneClause(benchmark::State& s) { compile(s, eventEnv(), kOneClause); }
void BM_CompileFiveClauses(benchmark::State& s) { compile(s, eventEnv(), kFiveClauses); }
void BM_CompilePolicy(benchmark::State& s) { compile(s, policyEnv(), kPolicy); }

// Compile, plan and evaluation of a sum of n terms: a flat chain, which
// should grow linearly with n.
void BM_SumChain(benchmark::State& state) {
  EnvOptions o;
  o.variables = {{"n", Type::Int()}};
  Env env = *NewEnv(std::move(o));
  std::string expr = "n";
  // Starting at 1 counts the leading "n" as the first term: an argument of 4 gives "n+1+1+1",
  // which evaluates to 4 with n bound to 1.
  for (int i = 1; i < state.range(0); ++i) expr += "+1";
  Activation act;
  act.Bind("n", Value::Int(1));
  Context ctx = Context::Background();
  for (auto _ : state) {
    auto ast = env.Compile(expr);
    // Leaves the loop on a failed compile, because the planning below dereferences the result.
    if (!ast) {
      state.SkipWithError(ast.error().message().c_str());
      break;
    }
    auto program = PlanProgram(env, *ast);
    auto v = program->Eval(ctx, act);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_SumChain)->Arg(1000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

// Type checking of `size([1]+[1]+...) > 0` with n list terms (1,020 terms
// is an event filter at its 4,096-byte limit): every term makes the checker
// try the overloads of "+" and bind a type parameter, so this shows whether
// checking stays linear in the expression's length.
void BM_CheckListSum(benchmark::State& state) {
  Env env = eventEnv();
  std::string expr = "size([1]";
  // With 1,020 terms the text is 8 bytes for the opening, 1,019 times 4 for the added terms and 5
  // for the ending: 4,089 bytes, just under the limit.
  for (int i = 1; i < state.range(0); ++i) expr += "+[1]";
  expr += ") > 0";
  for (auto _ : state) {
    auto ast = env.Compile(expr);
    if (!ast) {
      state.SkipWithError(ast.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(ast);
  }
  // Reports the expression's length beside the time, so that growth can be judged per byte.
  state.counters["bytes"] = static_cast<double>(expr.size());
}
BENCHMARK(BM_CheckListSum)
    ->Arg(1020)
    ->Arg(4000)
    ->Arg(8000)
    ->Arg(16000)
    ->Arg(24000)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_EventFilterOneClause);
BENCHMARK(BM_EventFilterFiveClauses);
BENCHMARK(BM_PolicyExpression);
BENCHMARK(BM_CompileOneClause);
BENCHMARK(BM_CompileFiveClauses);
BENCHMARK(BM_CompilePolicy);

}  // namespace
