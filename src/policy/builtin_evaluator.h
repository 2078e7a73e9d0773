#pragma once

// BuiltinEvaluator: runs the policies of type "builtin", whose code is a
// small JSON object naming one of thirteen rule kinds under "rule" with
// that kind's parameters beside it:
//
//   {"rule": "allowed-users", "allowed": ["alice", "bob"]}
//
// The code is decoded and checked once per policy id and code, and the
// resulting rule kept for the life of the process; each evaluation computes
// the code's digest to find it. Every failed check is one violation; a
// policy is allowed exactly when its rule finds none. Safe for concurrent
// use: builds run one at a time under the cache lock, rules run outside it.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "policy/engine.h"

namespace qmhub::policy {

namespace builtin {
struct CompiledEntry;
}  // namespace builtin

class BuiltinEvaluator : public Evaluator {
 public:
  BuiltinEvaluator();
  ~BuiltinEvaluator() override;

  // Reads the policy's ID, Name, Severity and Code only; the context is not
  // consulted (an evaluation cannot be cancelled). Decoding failures wrap
  // kErrInvalidPolicy ("malformed JSON config", "unknown rule", or the
  // builder's refusal); any exception raised inside becomes
  // "policy: invalid policy: builtin evaluate panic: ..." and the evaluator
  // stays usable.
  Result<EvaluationResult> Evaluate(const Context& ctx, const Policy& policy,
                                    const EvaluationInput& input) override;

  // Test seams. The hook runs with the kind name right before each rule; set
  // it before the evaluator is shared.
  void SetRuleHookForTesting(std::function<void(std::string_view kind)> hook);
  size_t CacheSizeForTesting() const;

 private:
  Result<std::shared_ptr<const builtin::CompiledEntry>> compiled(const Policy& policy);

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const builtin::CompiledEntry>> cache_;
  std::function<void(std::string_view)> hook_;
};

std::shared_ptr<BuiltinEvaluator> NewBuiltinEvaluator();

}  // namespace qmhub::policy
