#pragma once

// Planned programs and their evaluation. A Program is planned once from a
// checked expression and is then read-only: any number of threads may
// evaluate it at once, each over its own Activation.
//
//   auto ast = env.Compile("severity.at_least('warn') && tags['env'] == 'prod'");
//   auto program = env.Plan(*ast, {{"string_at_least_string", atLeast}});
//   Activation act;
//   act.Bind("tags", tags);            // a Dynamic, referred to, not copied
//   auto v = program->Eval(ctx, act);  // a Value, or the evaluation's error

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cel/cel.h"
#include "cel/value.h"
#include "kit/context.h"
#include "kit/dynamic.h"

namespace qmhub::cel {

// The cause of every evaluation failure.
inline const Sentinel kErrEval{"cel: evaluation failed"};

namespace internal {
struct ActivationAccess;
}  // namespace internal

// The values of the variables for one evaluation.
class Activation {
 public:
  // Binds name to a view of value, which must outlive every evaluation
  // over this activation.
  void Bind(std::string name, const Dynamic& value);
  // A temporary would be gone before the evaluation reads it.
  void Bind(std::string name, Dynamic&& value) = delete;
  void Bind(std::string name, Value value);
  const Value* Find(std::string_view name) const;

 private:
  friend struct internal::ActivationAccess;
  struct Entry {
    std::string name;
    Value value;
  };
  const Value* find(std::string_view name, size_t hash) const;
  // The hashes of the names, apart, so that a look-up reads them in a row
  // and compares texts only on a hit.
  std::vector<size_t> hashes_;
  std::vector<Entry> vars_;
  // An open-addressed index of the first entries by hash: 1 + the entry's
  // position, 0 for an empty bucket. While every entry is in it, a look-up
  // probes it instead of reading all the hashes.
  static constexpr size_t kBuckets = 32;
  uint8_t buckets_[kBuckets] = {};
  size_t indexed_ = 0;
};

// The implementation of one overload: its arguments (the receiver first),
// its result or its failure, which fails the evaluation.
using FunctionImpl = std::function<Result<Value>(std::span<const Value> args)>;

struct Binding {
  std::string overload_id;
  FunctionImpl impl;
  // Texts of the first argument (the receiver) for which a call whose other
  // argument is a constant may be computed once, at planning, by impl: an
  // impl given such texts depends on its arguments alone. An evaluation
  // that meets one of them takes the answer computed then; any other value
  // calls impl.
  std::vector<std::string> precomputed = {};
};

namespace internal {
struct Plan;
}  // namespace internal

// Bounds of one evaluation.
struct EvalOptions {
  // Steps (sub-expressions evaluated, loop rounds included) one evaluation
  // may take; 0: no bound. Past it the evaluation fails (kErrEvalBudget).
  uint64_t max_steps = 0;
};

// The cause of an evaluation that ran out of its step budget.
inline const Sentinel kErrEvalBudget{"cel: evaluation step budget exhausted"};

class Program {
 public:
  // The value of the expression, or the error it evaluated to (a missing
  // key, a division by zero, a failed conversion, a failing function, a
  // cancelled ctx, checked at every step, a spent budget).
  Result<Value> Eval(const Context& ctx, const Activation& activation,
                     const EvalOptions& options = {}) const;

  // The variables the expression reads, each in the slot where the
  // evaluation by slots below takes its value; fixed at planning.
  const std::vector<std::string>& Variables() const;
  // The same evaluation over values given by slot: values[i] is the value
  // of Variables()[i] (a slot past the end is unbound). No name is looked
  // up; values, and whatever they refer to, must outlive the call.
  Result<Value> Eval(const Context& ctx, std::span<const Value> values,
                     const EvalOptions& options = {}) const;

 private:
  Result<Value> eval(const Context& ctx, const Activation* activation,
                     std::span<const Value> values, const EvalOptions& options) const;
  Result<Value> general(const Context& ctx, const Activation* activation,
                        std::span<const Value> values, const EvalOptions& options) const;
  friend Result<Program> PlanProgram(const Env& env, const Ast& ast, std::vector<Binding> bindings);
  explicit Program(std::shared_ptr<const internal::Plan> plan) : plan_(std::move(plan)) {}
  std::shared_ptr<const internal::Plan> plan_;
};

// Plans ast, checked in env, binding the given implementations by overload
// id. A called overload without an implementation fails the planning.
Result<Program> PlanProgram(const Env& env, const Ast& ast, std::vector<Binding> bindings = {});

}  // namespace qmhub::cel
