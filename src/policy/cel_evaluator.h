#pragma once

// CELEvaluator: runs the policies of type "cel", whose code is one CEL
// expression of type bool over five variables:
//
//   input     map(string, dyn)  resource, action, user, context, timestamp
//   resource  map(string, dyn)
//   action    string
//   user      string
//   context   map(string, dyn)
//
// The expression is compiled, checked and planned once per policy id and
// code and kept for the life of the process; each evaluation computes the
// code's digest to find it. True allows; false denies with the single
// violation "cel.denied". An expression whose type is not exactly bool (dyn
// included) is refused, so policies compare dynamic members explicitly:
// `resource.privileged == true`, not `resource.privileged`.
//
// Safe for concurrent use: the cache lock is held only to look a program up
// and to insert one; compilations and evaluations run outside it.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "cel/cel.h"
#include "cel/program.h"
#include "policy/engine.h"

namespace qmhub::policy {

class CELEvaluator : public Evaluator {
 public:
  CELEvaluator() = default;

  // Reads the policy's ID, Name, Severity and Code. Every failure wraps
  // kErrInvalidPolicy; an exception raised inside becomes "policy: invalid
  // policy: cel evaluate panic: ..." and the evaluator stays usable.
  Result<EvaluationResult> Evaluate(const Context& ctx, const Policy& policy,
                                    const EvaluationInput& input) override;

  // Test seams. The hook runs right before each evaluation of a prepared
  // form; set it before the evaluator is shared.
  void SetEvalHookForTesting(std::function<void()> hook) { hook_ = std::move(hook); }
  // Runs right before a policy is compiled (outside the cache lock); set it
  // before the evaluator is shared.
  void SetCompileHookForTesting(std::function<void(const Policy&)> hook) {
    compile_hook_ = std::move(hook);
  }
  // Programs compiled and kept so far, and cached programs.
  int64_t CompileCountForTesting() const { return compiles_.load(); }
  size_t CacheSizeForTesting() const;

 private:
  Result<std::shared_ptr<const cel::Program>> program(const Policy& policy);
  Result<EvaluationResult> evaluate(const Context& ctx, const Policy& policy,
                                    const EvaluationInput& input);

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const cel::Program>> cache_;
  std::atomic<int64_t> compiles_{0};
  std::function<void()> hook_;
  std::function<void(const Policy&)> compile_hook_;
};

std::shared_ptr<CELEvaluator> NewCELEvaluator();

namespace celeval {

// The standard environment with exactly the five variables above.
Result<cel::Env> celEnv();

}  // namespace celeval

}  // namespace qmhub::policy
