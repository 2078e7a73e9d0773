#pragma once

// Engine: evaluates catalogue policies against an input describing a
// resource, an action, a user and further context. It judges nothing
// itself: it finds the policy, checks that it is enabled, fixes the
// evaluation time and hands the policy to the evaluator registered for the
// policy's type. One policy by identifier, the members of a set, or every
// policy and set bound to a resource.
//
// The evaluator table is filled while the engine is built and only read
// afterwards, so the engine takes no lock; any number of threads may
// evaluate at once.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audit/entry.h"
#include "kit/context.h"
#include "kit/dynamic.h"
#include "kit/error.h"
#include "kit/time.h"
#include "policy/policy.h"
#include "policy/registry.h"

namespace qmhub::policy {

struct EvaluationInput {
  Dynamic::Map Resource;  // the resource under evaluation, as attributes
  std::string Action;
  std::string User;
  Dynamic::Map Context;  // further facts from the caller
  Time Timestamp;        // zero: the engine sets the current time
  // Whether the caller gave a resource or a context at all: an empty one
  // that was given is an empty object to a policy, an absent one null.
  bool ResourceGiven = false;
  bool ContextGiven = false;
};

struct EvaluationResult {
  std::string PolicyID;
  std::string PolicyName;
  bool Allowed = false;
  std::vector<audit::Violation> Violations;
  std::vector<std::string> Warnings;
  std::string Message;
  qmhub::Duration Duration{0};
  Time EvaluatedAt;
};

// The contract of every evaluator. Called from many threads at once. The
// policy is the caller's own copy; the input's timestamp is already set.
// On failure an evaluator returns the error alone: no caller reads a result
// beside an error.
class Evaluator {
 public:
  virtual ~Evaluator() = default;
  virtual Result<EvaluationResult> Evaluate(const Context& ctx, const Policy& policy,
                                            const EvaluationInput& input) = 0;
};

class Engine;
using EngineOption = std::function<void(Engine&)>;

// Registers evaluator for type; an absent evaluator or a type other than
// "opa", "cel", "builtin" is ignored. A later option for the same type
// replaces an earlier one.
EngineOption WithEvaluator(audit::PolicyType type, std::shared_ptr<Evaluator> evaluator);

class Engine {
 public:
  // The catalogue the engine reads.
  const std::shared_ptr<policy::Registry>& Registry() const { return registry_; }
  // The evaluator registered for type, or nullptr.
  std::shared_ptr<policy::Evaluator> Evaluator(const audit::PolicyType& type) const;

  // One policy by identifier. The registry's not-found error unchanged;
  // "policy: policy is disabled: %q" for a disabled policy; else what the
  // evaluator gives.
  Result<EvaluationResult> Evaluate(const Context& ctx, std::string_view policy_id,
                                    EvaluationInput input) const;
  // The enabled members of a set, in member order, all at one timestamp. A
  // disabled set gives nothing. A member that cannot be evaluated fails the
  // whole call with "policy set %q: member %q: %w" and no results.
  Result<std::vector<EvaluationResult>> EvaluatePolicySet(const Context& ctx,
                                                          std::string_view set_id,
                                                          EvaluationInput input) const;
  // Every policy and set bound to a resource of this type, action and
  // labels, by binding identifier, once per route. Any failure fails the
  // whole call ("binding %q: %w") with no results.
  Result<std::vector<EvaluationResult>> EvaluateForResource(const Context& ctx,
                                                            std::string_view resource_type,
                                                            std::string_view action,
                                                            const Labels& labels,
                                                            EvaluationInput input) const;

 private:
  friend Result<std::unique_ptr<Engine>> NewEngine(std::shared_ptr<policy::Registry>,
                                                   std::vector<EngineOption>);
  friend EngineOption WithEvaluator(audit::PolicyType, std::shared_ptr<policy::Evaluator>);
  Engine() = default;

  Result<EvaluationResult> dispatch(const Context& ctx, const Policy& p,
                                    const EvaluationInput& input) const;
  Result<std::vector<EvaluationResult>> evaluateSet(const Context& ctx, std::string_view set_id,
                                                    const EvaluationInput& stamped) const;

  std::shared_ptr<policy::Registry> registry_;
  std::map<std::string, std::shared_ptr<policy::Evaluator>, std::less<>> evaluators_;
};

// The engine over registry, with the options applied in order. No registry:
// "policy: engine misconfigured: registry is required".
Result<std::unique_ptr<Engine>> NewEngine(std::shared_ptr<Registry> registry,
                                          std::vector<EngineOption> options = {});

// The input with a zero timestamp replaced by the current UTC time; any
// other timestamp is kept.
EvaluationInput stampTime(EvaluationInput input);

// The audit entry recorded for one evaluation: action "policy.evaluate", the
// highest valid violation severity (low without one), the constructor's
// default enforcement mode, no resource type. The audit constructor's error
// (for example an unknown policy type) comes back unchanged.
Result<audit::AuditEntry> EvaluationAuditEntry(const audit::PolicyType& policy_type,
                                               std::string user, const EvaluationResult& result);

}  // namespace qmhub::policy
