/*
 * Routes a policy evaluation to the evaluator registered for the policy's type and gathers the
 * results. The three public evaluation calls look policies up in the registry, stamp the input's
 * time and end in dispatch, which picks the evaluator; sets and bindings add a loop around that
 * step. Disabled policies are filtered before dispatch, and the first error ends a loop and
 * discards the results gathered so far. A separate function turns one result into an audit entry,
 * which the engine itself does not record.
 */
#include "policy/engine.h"

#include "kit/text.h"

namespace qmhub::policy {

// The checks run when the option is applied, not when it is made. An ignored registration raises
// no error at build time; it shows up later as kErrNoEvaluator when a policy of that type is
// dispatched.
EngineOption WithEvaluator(audit::PolicyType type, std::shared_ptr<policy::Evaluator> evaluator) {
  return [type = std::move(type), evaluator = std::move(evaluator)](Engine& e) {
    if (evaluator == nullptr || !type.IsKnown()) return;
    e.evaluators_[type.String()] = evaluator;
  };
}

Result<std::unique_ptr<Engine>> NewEngine(std::shared_ptr<policy::Registry> registry,
                                          std::vector<EngineOption> options) {
  if (registry == nullptr) {
    return Unexpected(Errorf("{}: registry is required", kErrEngineMisconfigured));
  }
  // The constructor is private and open to this friend function, which std::make_unique is not,
  // hence the plain new.
  std::unique_ptr<Engine> e(new Engine());
  e->registry_ = std::move(registry);
  for (const EngineOption& opt : options) {
    // Calling an empty std::function throws, so empty options are skipped.
    if (opt) opt(*e);
  }
  return e;
}

std::shared_ptr<policy::Evaluator> Engine::Evaluator(const audit::PolicyType& type) const {
  auto it = evaluators_.find(type.String());
  return it == evaluators_.end() ? nullptr : it->second;
}

EvaluationInput stampTime(EvaluationInput input) {
  if (input.Timestamp.IsZero()) input.Timestamp = Time::Now();
  return input;
}

// Does not look at Enabled and does not stamp the time: callers must have done both before they
// come here.
Result<EvaluationResult> Engine::dispatch(const Context& ctx, const Policy& p,
                                          const EvaluationInput& input) const {
  auto ev = Evaluator(p.Type);
  if (ev == nullptr) {
    return Unexpected(
        Errorf("{}: {} (policy {})", kErrNoEvaluator, QuoteInput(p.Type.String()), QuoteInput(p.ID)));
  }
  return ev->Evaluate(ctx, p, input);
}

Result<EvaluationResult> Engine::Evaluate(const Context& ctx, std::string_view policy_id,
                                          EvaluationInput input) const {
  auto p = registry_->GetPolicy(policy_id);
  if (!p) return Unexpected(p.error());
  // Asking for one disabled policy by name is an error, while the set and resource evaluations
  // below pass over disabled policies silently.
  if (!p->Enabled) return Unexpected(Errorf("{}: {}", kErrPolicyDisabled, QuoteInput(policy_id)));
  return dispatch(ctx, *p, stampTime(std::move(input)));
}

Result<std::vector<EvaluationResult>> Engine::EvaluatePolicySet(const Context& ctx,
                                                                std::string_view set_id,
                                                                EvaluationInput input) const {
  return evaluateSet(ctx, set_id, stampTime(std::move(input)));
}

// The set evaluation over an input already stamped, so that the sets reached
// from one resource evaluation share its timestamp. Stamping again would
// change nothing, since the time is no longer zero.
Result<std::vector<EvaluationResult>> Engine::evaluateSet(const Context& ctx,
                                                          std::string_view set_id,
                                                          const EvaluationInput& stamped) const {
  auto set = registry_->GetPolicySet(set_id);
  if (!set) return Unexpected(set.error());
  std::vector<EvaluationResult> out;
  // A disabled set is a success with an empty list, which a caller cannot tell from a set whose
  // members are all disabled.
  if (!set->Enabled) return out;
  // Names the set and the member in front of the cause, so that a failure deep in a resource
  // evaluation can be traced: binding, then set, then member.
  auto memberError = [&](const std::string& member, const Error& cause) {
    return Unexpected(Errorf("policy set {}: member {}: {}", QuoteInput(set_id), QuoteInput(member), cause));
  };
  for (const std::string& member : set->PolicyIDs) {
    auto p = registry_->GetPolicy(member);
    if (!p) return memberError(member, p.error());
    // Skipped members leave no placeholder, so results must be matched by PolicyID and not by
    // position in the set.
    if (!p->Enabled) continue;
    auto r = dispatch(ctx, *p, stamped);
    if (!r) return memberError(member, r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

Result<std::vector<EvaluationResult>> Engine::EvaluateForResource(const Context& ctx,
                                                                  std::string_view resource_type,
                                                                  std::string_view action,
                                                                  const Labels& labels,
                                                                  EvaluationInput input) const {
  std::vector<Binding> bindings = registry_->BindingsForResource(resource_type, action, labels);
  std::vector<EvaluationResult> out;
  if (bindings.empty()) return out;
  // Stamped once, ahead of the loop, so that direct policies and set members from all bindings are
  // judged at one moment.
  const EvaluationInput stamped = stampTime(std::move(input));
  for (const Binding& b : bindings) {
    if (b.TargetsSet()) {
      auto rs = evaluateSet(ctx, b.PolicySetID, stamped);
      if (!rs) return Unexpected(Errorf("binding {}: {}", QuoteInput(b.ID), rs.error()));
      // Set results are flattened into the same list. A policy bound directly and also reached
      // through a bound set is therefore evaluated twice and appears twice.
      for (auto& r : *rs) out.push_back(std::move(r));
      continue;
    }
    auto p = registry_->GetPolicy(b.PolicyID);
    if (!p) return Unexpected(Errorf("binding {}: {}", QuoteInput(b.ID), p.error()));
    if (!p->Enabled) continue;
    auto r = dispatch(ctx, *p, stamped);
    if (!r) {
      return Unexpected(
          Errorf("binding {}: policy {}: {}", QuoteInput(b.ID), QuoteInput(b.PolicyID), r.error()));
    }
    out.push_back(std::move(*r));
  }
  return out;
}

Result<audit::AuditEntry> EvaluationAuditEntry(const audit::PolicyType& policy_type,
                                               std::string user, const EvaluationResult& result) {
  // Starting from low gives an allowed result without violations a usable severity. A violation
  // replaces the running value only when it is at least as severe, so the order of the violations
  // does not matter.
  audit::Severity severity = audit::kSeverityLow;
  for (const audit::Violation& v : result.Violations) {
    if (v.Severity.AtLeast(severity)) severity = v.Severity;
  }
  return audit::NewAuditEntry(result.PolicyID, result.PolicyName, policy_type, "", result.Allowed,
                              result.Duration, result.Violations, audit::kEnforcementModeUnknown,
                              severity, std::move(user), "policy.evaluate", {});
}

}  // namespace qmhub::policy
