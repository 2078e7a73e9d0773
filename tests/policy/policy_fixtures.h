/*
 * Gives the policy suites enabled, ready-made records that differ only by identifier and
 * references, so a test sets just the fields it is about. The evaluator copies the policy and
 * input before it picks an outcome, so a call that ends in an error is recorded as well. Its call
 * list and failure text share one mutex, which lets evaluations and inspection run on different
 * threads.
 */
#pragma once

// Small records for the policy suites and an evaluator stand-in that counts
// its calls and keeps the inputs it saw.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "policy/engine.h"
#include "policy/policy.h"

namespace qmhub::policy {

inline Policy testPolicy(std::string id, audit::PolicyType type = audit::kPolicyTypeBuiltin) {
  Policy p;
  p.ID = std::move(id);
  // Reads p.ID, not id, which has been moved from by now.
  p.Name = "name of " + p.ID;
  p.Type = std::move(type);
  p.Category = kCategorySecurity;
  p.Severity = audit::kSeverityMedium;
  p.EnforcementMode = audit::kEnforcementModeEnforce;
  p.Code = "{}";
  p.Enabled = true;
  return p;
}

inline PolicySet testSet(std::string id, std::vector<std::string> members) {
  PolicySet s;
  s.ID = std::move(id);
  s.Name = "set " + s.ID;
  s.PolicyIDs = std::move(members);
  s.Enabled = true;
  return s;
}

inline Binding testBinding(std::string id, std::string policy_id) {
  Binding b;
  b.ID = std::move(id);
  b.PolicyID = std::move(policy_id);
  b.ResourceType = "host";
  b.Enabled = true;
  return b;
}

// Allows everything, or fails with a fixed error; records every call.
class FakeEvaluator : public Evaluator {
 public:
  struct Call {
    Policy policy;
    EvaluationInput input;
  };

  explicit FakeEvaluator(std::string tag = "fake") : tag_(std::move(tag)) {}

  Result<EvaluationResult> Evaluate(const Context&, const Policy& policy,
                                    const EvaluationInput& input) override {
    std::lock_guard lock(mu_);
    calls_.push_back({policy, input});
    // An empty text means success, so FailWith("") switches the failure off again.
    if (!fail_.empty()) return Unexpected(Error(fail_));
    EvaluationResult r;
    r.PolicyID = policy.ID;
    r.PolicyName = policy.Name;
    r.Allowed = true;
    r.Message = tag_;
    r.EvaluatedAt = input.Timestamp;
    return r;
  }

  void FailWith(std::string message) {
    std::lock_guard lock(mu_);
    fail_ = std::move(message);
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Takes no lock itself: Calls() locks mu_, and a std::mutex must not be locked twice by one
  // thread.
  size_t CallCount() const { return Calls().size(); }

 private:
  std::string tag_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::string fail_;
};

}  // namespace qmhub::policy
