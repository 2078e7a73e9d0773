#pragma once

// OPAEvaluator: runs the policies of type "opa", whose code is one Rego v1
// module of the package quillmar.policy. The module is compiled once per
// policy id and code into a prepared query of "data.quillmar.policy" and
// kept for the life of the process; each evaluation computes the code's
// digest to find it and runs it under a deadline against the input
// document
//
//   {"resource": ..., "action": ..., "user": ..., "context": ...,
//    "timestamp": "2024-05-01T03:00:00.5Z"}
//
// The decision is the package's "allow" (a boolean; anything else denies),
// with its "violations" and "warnings". Built-ins that reach the network or
// describe the running server are not part of the language here.
//
// Safe for concurrent use: the cache lock is held only to look a query up
// and to insert one; compilations and evaluations run outside it.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kit/dynamic.h"
#include "policy/engine.h"
#include "rego/rego.h"

namespace qmhub::policy {

class OPAEvaluator;
using OPAOption = std::function<void(OPAEvaluator&)>;

// The deadline of one evaluation; zero or negative sets none of the
// evaluator's own (the caller's context still applies).
OPAOption WithEvalTimeout(qmhub::Duration timeout);

class OPAEvaluator : public Evaluator {
 public:
  // Reads the policy's ID, Name, Severity and Code. Compilation and
  // evaluation failures wrap kErrInvalidPolicy and the engine's error; an
  // exception raised inside becomes "policy: invalid policy: opa evaluate
  // panic: ..." and the evaluator stays usable.
  Result<EvaluationResult> Evaluate(const Context& ctx, const Policy& policy,
                                    const EvaluationInput& input) override;

  qmhub::Duration EvalTimeout() const { return eval_timeout_; }
  // Test seams. The hook runs right before each evaluation of a prepared
  // form; set it before the evaluator is shared.
  void SetEvalHookForTesting(std::function<void()> hook) { hook_ = std::move(hook); }
  // Runs right before a policy is compiled (outside the cache lock); set it
  // before the evaluator is shared.
  void SetCompileHookForTesting(std::function<void(const Policy&)> hook) {
    compile_hook_ = std::move(hook);
  }
  // Queries compiled and kept so far, and cached queries.
  int64_t CompileCountForTesting() const { return compiles_.load(); }
  size_t CacheSizeForTesting() const;

 private:
  friend std::shared_ptr<OPAEvaluator> NewOPAEvaluator(std::vector<OPAOption> options);
  friend OPAOption WithEvalTimeout(qmhub::Duration timeout);
  OPAEvaluator();

  Result<std::shared_ptr<const rego::PreparedQuery>> prepared(const Context& ctx,
                                                              const Policy& policy);
  Result<EvaluationResult> evaluate(const Context& ctx, const Policy& policy,
                                    const EvaluationInput& input);

  qmhub::Duration eval_timeout_;
  rego::Capabilities caps_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const rego::PreparedQuery>> cache_;
  std::atomic<int64_t> compiles_{0};
  std::function<void()> hook_;
  std::function<void(const Policy&)> compile_hook_;
};

// Five-second deadline unless an option changes it; options apply in order.
std::shared_ptr<OPAEvaluator> NewOPAEvaluator(std::vector<OPAOption> options = {});

// The pieces of an evaluation, exposed for tests.
namespace opa {

// Whether a built-in is taken out of the language: its name begins with
// "http.", "net." or "opa.runtime".
bool isDeniedBuiltin(std::string_view name);
// The engine's full table without the denied built-ins, and no network host.
rego::Capabilities restrictedCapabilities();
// The input document; an empty resource or context is null.
Dynamic opaInput(const EvaluationInput& input);
// The first value of the first result when it is an object, else an empty
// object.
Dynamic packageObject(const rego::ResultSet& rs);
// The text elements of a list, in order.
std::vector<std::string> extractWarnings(const Dynamic* value);
// One violation per object or text element of a list.
std::vector<audit::Violation> extractViolations(const Dynamic* value,
                                                audit::Severity default_severity);
// The language's name of a value's type: "string", "number", "boolean",
// "array", "object", "null" (sets arrive as arrays).
std::string_view regoTypeName(const Dynamic& value);

}  // namespace opa

}  // namespace qmhub::policy
