/*
 * Evaluates a policy by finding or building its compiled rule, running that rule on the input and
 * turning the violations into a result. Evaluate gets the entry from compiled(), which derives the
 * cache key, reads the rule kind from the code and hands the whole code to that kind's builder.
 * Entries are held by shared pointer, so a rule can run after the lock is released while other
 * calls add to the map. Nothing here removes an entry: a policy whose code changes gets a second
 * one beside the first.
 */
#include "policy/builtin_evaluator.h"

#include <chrono>
#include <exception>

#include "kit/text.h"
#include "policy/builtin_rules.h"
#include "policy/cache_key.h"

namespace qmhub::policy {

BuiltinEvaluator::BuiltinEvaluator() = default;
BuiltinEvaluator::~BuiltinEvaluator() = default;

std::shared_ptr<BuiltinEvaluator> NewBuiltinEvaluator() {
  return std::make_shared<BuiltinEvaluator>();
}

void BuiltinEvaluator::SetRuleHookForTesting(std::function<void(std::string_view)> hook) {
  hook_ = std::move(hook);
}

size_t BuiltinEvaluator::CacheSizeForTesting() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

// The look-up and any build run under the one lock, so builds of this
// evaluator happen one at a time. Only successful builds are kept.
Result<std::shared_ptr<const builtin::CompiledEntry>> BuiltinEvaluator::compiled(
    const Policy& policy) {
  auto key = CacheKey(policy.ID, policy.Code);
  if (!key) return Unexpected(key.error());
  // The digest above needs no shared state, so it is computed before the lock is taken.
  std::lock_guard lock(mu_);
  if (auto it = cache_.find(*key); it != cache_.end()) return it->second;

  auto kind = builtin::decodeHeader(policy.Code);
  if (!kind) {
    return Unexpected(Errorf("{}: builtin {}: malformed JSON config: {}", kErrInvalidPolicy,
                             Quote(policy.ID), kind.error().message()));
  }
  const auto& builders = builtin::ruleBuilders();
  auto b = builders.find(*kind);
  if (b == builders.end()) {
    return Unexpected(Errorf("{}: builtin {}: unknown rule {}", kErrInvalidPolicy,
                             Quote(policy.ID), Quote(*kind)));
  }
  auto rule = b->second(policy.Code);
  if (!rule) {
    return Unexpected(Errorf("{}: builtin {} rule {}: {}", kErrInvalidPolicy, Quote(policy.ID),
                             Quote(*kind), rule.error().message()));
  }
  // The kind is moved out only now, because the failure messages above still quote it.
  auto entry = std::make_shared<const builtin::CompiledEntry>(
      builtin::CompiledEntry{std::move(*kind), std::move(*rule)});
  cache_.emplace(std::move(*key), entry);
  return entry;
}

Result<EvaluationResult> BuiltinEvaluator::Evaluate(const Context&, const Policy& policy,
                                                    const EvaluationInput& input) {
  try {
    const Time started = Time::Now();
    // The duration is measured on the steady clock, which system clock adjustments do not affect,
    // and it includes the build when the entry was not cached.
    const auto clock = std::chrono::steady_clock::now();
    auto entry = compiled(policy);
    if (!entry) return Unexpected(entry.error());
    if (hook_) hook_((*entry)->kind);
    std::vector<audit::Violation> violations = (*entry)->rule(input, policy.Severity);

    EvaluationResult r;
    r.PolicyID = policy.ID;
    r.PolicyName = policy.Name;
    // Must be read before the next line moves the violations away.
    r.Allowed = violations.empty();
    r.Violations = std::move(violations);
    r.Duration = std::chrono::duration_cast<qmhub::Duration>(std::chrono::steady_clock::now() -
                                                             clock);
    r.EvaluatedAt = started;
    return r;
  } catch (const std::exception& e) {
    return Unexpected(Errorf("{}: builtin evaluate panic: {}", kErrInvalidPolicy, e.what()));
  } catch (...) {
    return Unexpected(
        Errorf("{}: builtin evaluate panic: unknown exception", kErrInvalidPolicy));
  }
}

}  // namespace qmhub::policy
