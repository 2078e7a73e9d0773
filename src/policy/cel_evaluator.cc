#include "policy/cel_evaluator.h"

#include <chrono>
#include <exception>

#include "kit/text.h"
#include "kit/time.h"
#include "policy/cache_key.h"

namespace qmhub::policy {

namespace celeval {

Result<cel::Env> celEnv() {
  const cel::Type attrs = cel::Type::Map(cel::Type::String(), cel::Type::Dyn());
  cel::EnvOptions options;
  options.variables = {
      {"input", attrs},
      {"resource", attrs},
      {"action", cel::Type::String()},
      {"user", cel::Type::String()},
      {"context", attrs},
  };
  return cel::NewEnv(std::move(options));
}

}  // namespace celeval

namespace {

// A map value over the members of m without copying them: lists and maps
// inside are referred to.
cel::Value mapView(const Dynamic::Map& m) {
  cel::ValueEntries entries;
  entries.reserve(m.size());
  for (const auto& [k, v] : m) entries.emplace_back(cel::Value::String(k), cel::Value::FromDynamic(v));
  return cel::Value::Map(std::move(entries));
}

}  // namespace

std::shared_ptr<CELEvaluator> NewCELEvaluator() { return std::make_shared<CELEvaluator>(); }

size_t CELEvaluator::CacheSizeForTesting() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

// Only the look-up and the insertion take the lock: a compilation runs
// outside it, so a long expression being checked holds up no evaluation of
// another policy. Two callers that miss at once may both compile; the first
// to insert wins and both use its program. Only programs that compile,
// check as bool and plan are kept.
Result<std::shared_ptr<const cel::Program>> CELEvaluator::program(const Policy& policy) {
  auto key = CacheKey(policy.ID, policy.Code);
  if (!key) return Unexpected(key.error());
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(*key); it != cache_.end()) return it->second;
  }

  if (compile_hook_) compile_hook_(policy);
  auto env = celeval::celEnv();
  if (!env) {
    return Unexpected(Errorf("{}: cel env: {}", kErrInvalidPolicy, env.error().message()));
  }
  auto ast = env->Compile(policy.Code);
  if (!ast) {
    return Unexpected(Errorf("{}: cel compile {}: {}", kErrInvalidPolicy, Quote(policy.ID),
                             ast.error().message()));
  }
  if (!ast->IsBool()) {
    return Unexpected(Errorf("{}: cel policy {} must return bool, got {}", kErrInvalidPolicy,
                             Quote(policy.ID), ast->OutputTypeName()));
  }
  auto prog = cel::PlanProgram(*env, *ast);
  if (!prog) {
    return Unexpected(Errorf("{}: cel plan {}: {}", kErrInvalidPolicy, Quote(policy.ID),
                             prog.error().message()));
  }
  auto entry = std::make_shared<const cel::Program>(std::move(*prog));
  std::lock_guard lock(mu_);
  auto [it, inserted] = cache_.try_emplace(std::move(*key), std::move(entry));
  if (inserted) compiles_.fetch_add(1);
  return it->second;
}

Result<EvaluationResult> CELEvaluator::evaluate(const Context& ctx, const Policy& policy,
                                                const EvaluationInput& input) {
  const Time started = Time::Now();
  const auto clock = std::chrono::steady_clock::now();
  auto prog = program(policy);
  if (!prog) return Unexpected(prog.error());

  // The maps refer to the input's members, which outlive the evaluation;
  // an absent resource or context is an empty map, at the top and inside
  // "input" alike.
  const cel::Value resource = mapView(input.Resource);
  const cel::Value context = mapView(input.Context);
  cel::ValueEntries members;
  members.reserve(5);
  members.emplace_back(cel::Value::String("resource"), resource);
  members.emplace_back(cel::Value::String("action"), cel::Value::String(input.Action));
  members.emplace_back(cel::Value::String("user"), cel::Value::String(input.User));
  members.emplace_back(cel::Value::String("context"), context);
  members.emplace_back(cel::Value::String("timestamp"),
                       cel::Value::String(FormatRFC3339Nano(input.Timestamp.UTC())));
  cel::Activation act;
  act.Bind("input", cel::Value::Map(std::move(members)));
  act.Bind("resource", resource);
  act.Bind("action", cel::Value::String(input.Action));
  act.Bind("user", cel::Value::String(input.User));
  act.Bind("context", context);

  if (hook_) hook_();
  auto value = (*prog)->Eval(ctx, act);
  if (!value) {
    return Unexpected(
        Errorf("{}: cel eval {}: {}", kErrInvalidPolicy, Quote(policy.ID), value.error()));
  }
  auto native = value->ToDynamic();
  if (!native) {
    return Unexpected(
        Errorf("{}: cel eval {}: {}", kErrInvalidPolicy, Quote(policy.ID), native.error()));
  }
  if (!native->IsBool()) {
    return Unexpected(Errorf("{}: cel {} returned {}, want bool", kErrInvalidPolicy,
                             Quote(policy.ID), native->TypeName()));
  }

  EvaluationResult r;
  r.PolicyID = policy.ID;
  r.PolicyName = policy.Name;
  r.Allowed = native->AsBool();
  if (!r.Allowed) {
    audit::Violation v;
    v.Rule = "cel.denied";
    v.Message = fmt::format("policy {} CEL expression evaluated false", Quote(policy.ID));
    v.Severity = policy.Severity;
    r.Violations.push_back(std::move(v));
  }
  r.Duration =
      std::chrono::duration_cast<qmhub::Duration>(std::chrono::steady_clock::now() - clock);
  r.EvaluatedAt = started;
  return r;
}

Result<EvaluationResult> CELEvaluator::Evaluate(const Context& ctx, const Policy& policy,
                                                const EvaluationInput& input) {
  try {
    return evaluate(ctx, policy, input);
  } catch (const std::exception& e) {
    return Unexpected(Errorf("{}: cel evaluate panic: {}", kErrInvalidPolicy, e.what()));
  } catch (...) {
    return Unexpected(Errorf("{}: cel evaluate panic: unknown exception", kErrInvalidPolicy));
  }
}

}  // namespace qmhub::policy
