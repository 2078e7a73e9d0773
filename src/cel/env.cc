/*
 * Builds environments and compiles expression texts against them. NewEnv fills one EnvData with
 * limits, variables, the standard functions and then the caller's, and stops at the first error.
 * Env::Compile parses a text and checks the tree against that data, and an Ast comes out only when
 * no issue was recorded. The remaining functions build overloads, look names up and measure a
 * checked tree.
 */
#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "cel/ast.h"
#include "cel/cel.h"
#include "cel/checker.h"
#include "cel/env_data.h"
#include "cel/issues.h"
#include "cel/parser.h"
#include "cel/stdlib.h"
#include "kit/text.h"

namespace qmhub::cel {

namespace {

// Accepts identifiers joined by dots; start is true where a segment must begin. "a.b1" passes,
// while "1a", ".a" and "a..b" fail inside the loop.
bool validName(std::string_view name) {
  if (name.empty()) return false;
  bool start = true;
  for (char c : name) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (c == '.') {
      if (start) return false;
      start = true;
      continue;
    }
    if (!(letter || (digit && !start))) return false;
    start = false;
  }
  // Still true after a trailing dot, so "a." fails here.
  return !start;
}

// Appends to an entry that already has this name, so callers can extend a standard function. A
// failure leaves earlier overloads in data, which NewEnv then discards.
Status addFunction(internal::EnvData& data, std::set<std::string>& ids, const Function& fn,
                   bool standard) {
  // A name such as "_+_" is no identifier and passes only if already present: operators can gain
  // overloads, but callers cannot introduce new ones.
  if (!standard && !validName(fn.name) && !data.functions.contains(fn.name)) {
    return Unexpected(Errorf("{}: function name {} is not an identifier", kErrInvalidEnv,
                             Quote(fn.name)));
  }
  Function& into = data.functions[fn.name];
  into.name = fn.name;
  for (const Overload& ov : fn.overloads) {
    if (ov.id.empty()) {
      return Unexpected(Errorf("{}: function {} has an overload without an id", kErrInvalidEnv,
                               Quote(fn.name)));
    }
    // Ids must be unique across all functions, not just within one, because the planner finds a
    // caller's implementation by overload id alone.
    if (!ids.insert(ov.id).second) {
      return Unexpected(Errorf("{}: overload id {} declared twice", kErrInvalidEnv, Quote(ov.id)));
    }
    // The checker puts the receiver first among the argument types, so params[0] has to be its
    // type.
    if (ov.receiver && ov.params.empty()) {
      return Unexpected(Errorf("{}: receiver overload {} has no receiver type", kErrInvalidEnv,
                               Quote(ov.id)));
    }
    into.overloads.push_back(ov);
  }
  return Ok();
}

}  // namespace

Overload GlobalOverload(std::string id, std::vector<Type> params, Type result) {
  return Overload{std::move(id), false, std::move(params), std::move(result)};
}

// The receiver becomes params[0]: a string receiver with one string argument gives two params.
Overload ReceiverOverload(std::string id, Type receiver, std::vector<Type> args, Type result) {
  std::vector<Type> params;
  params.reserve(args.size() + 1);
  params.push_back(std::move(receiver));
  for (Type& a : args) params.push_back(std::move(a));
  return Overload{std::move(id), true, std::move(params), std::move(result)};
}

const Type& Ast::OutputType() const { return impl_->output; }
const std::string& Ast::Source() const { return impl_->source; }

namespace {

// Walks the tree with a stack of its own: a long chain nests as deep as
// it is long.
void measure(const internal::Expr* root, Ast::Shape& out) {
  // Each entry pairs a node with the number of comprehension loops around it. Absent children are
  // pushed as null and skipped when popped.
  std::vector<std::pair<const internal::Expr*, int>> pending = {{root, 0}};
  while (!pending.empty()) {
    auto [e, depth] = pending.back();
    pending.pop_back();
    if (e == nullptr) continue;
    ++out.nodes;
    pending.emplace_back(e->target.get(), depth);
    for (const auto& a : e->args) pending.emplace_back(a.get(), depth);
    for (const auto& m : e->entries) {
      pending.emplace_back(m.key.get(), depth);
      pending.emplace_back(m.value.get(), depth);
    }
    if (const auto* c = e->comprehension.get()) {
      out.comprehension_depth = std::max(out.comprehension_depth, depth + 1);
      pending.emplace_back(c->iter_range.get(), depth);
      pending.emplace_back(c->accu_init.get(), depth);
      // Only the condition and the step run per iteration, so only they count one deeper. A
      // comprehension in another's step gives depth 2, one in its range stays at 1.
      pending.emplace_back(c->loop_condition.get(), depth + 1);
      pending.emplace_back(c->loop_step.get(), depth + 1);
      pending.emplace_back(c->result.get(), depth);
    }
  }
}

}  // namespace

Ast::Shape Ast::Measure() const {
  Shape s;
  if (impl_) measure(impl_->root.get(), s);
  return s;
}

Result<Env> NewEnv(EnvOptions options) {
  auto data = std::make_shared<internal::EnvData>();
  if (options.limits.max_depth < 1 || options.limits.max_code_points < 1) {
    return Unexpected(Errorf("{}: limits must be positive", kErrInvalidEnv));
  }
  data->limits = options.limits;
  for (Variable& v : options.variables) {
    if (!validName(v.name)) {
      return Unexpected(
          Errorf("{}: variable name {} is not an identifier", kErrInvalidEnv, Quote(v.name)));
    }
    if (!data->variables.emplace(v.name, std::move(v.type)).second) {
      return Unexpected(Errorf("{}: variable {} declared twice", kErrInvalidEnv, Quote(v.name)));
    }
  }
  std::set<std::string> ids;
  // Standard functions go in first, so that addFunction finds their operator names when the
  // caller's overloads follow.
  for (const Function& fn : internal::StandardFunctions()) {
    if (auto st = addFunction(*data, ids, fn, true); !st) return Unexpected(st.error());
  }
  for (const Function& fn : options.functions) {
    if (auto st = addFunction(*data, ids, fn, false); !st) return Unexpected(st.error());
  }
  return Env(std::move(data));
}

Result<Ast> Env::Compile(std::string_view text) const {
  auto checked = std::make_shared<internal::CheckedExpr>();
  checked->source = std::string(text);
  internal::Issues issues;
  checked->root = internal::Parse(checked->source, impl_->limits, issues);
  // The checker dereferences the root, so it runs only when parsing produced one.
  if (checked->root) internal::Check(*impl_, *checked, issues);
  if (!issues.empty()) {
    return Unexpected(Error(issues.Report(checked->source), {Error(kErrCompile)}));
  }
  return Ast(std::move(checked));
}

// The pointer refers into the environment's own data and is null for an undeclared name.
const Type* Env::FindVariable(std::string_view name) const {
  auto it = impl_->variables.find(name);
  return it == impl_->variables.end() ? nullptr : &it->second;
}

const Function* Env::FindFunction(std::string_view name) const {
  auto it = impl_->functions.find(name);
  return it == impl_->functions.end() ? nullptr : &it->second;
}

}  // namespace qmhub::cel
