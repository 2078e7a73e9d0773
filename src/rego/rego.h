#pragma once

// A policy language engine for Rego v1.
//
// Prepare compiles one query (a reference such as "data.quillmar.policy")
// together with one module into an immutable PreparedQuery; Eval runs it
// against an input document. A prepared query may be evaluated by any
// number of threads at once; each evaluation keeps its own state.
//
//   auto q = rego::Prepare(ctx, "data.quillmar.policy",
//                          {"p1.rego", source}, {});
//   auto rs = q->Eval(ctx, input);   // rs->at(0).expressions[0] is the
//                                     // object of the package's rules
//
// Compilation messages name the module file, line and column:
//   "rego: compile: p1.rego:2:10: var x is unsafe"
// The module may use every rule form (single-value, `contains`, object,
// object-of-sets and nested-head rules, default, else, functions),
// unification, `some ... in` over patterns, `with` on input, data and
// functions, and import aliases of input and data. data holds only the
// module's own rules: any other path of data is undefined unless a `with`
// puts a value there. The expressions of a body run in the order written
// where each finds its inputs bound, else in an order that binds them
// first; a variable that no order binds is unsafe, and one used before
// its `:=` is "referenced above".
//
// Numbers are exact: integers of any size, and decimals for + - * and
// every comparison (0.1 + 0.2 == 0.3, 1e400 > 1e399); a decimal number of
// the input is the one its JSON text writes, as far as a double keeps it.
// Quotients are exact when they end within 40 digits (0.3 / 0.1 == 3);
// other quotients and the results of built-ins are doubles (about 17
// significant digits), arithmetic with a double is done in doubles, and a
// double compares with exact numbers by its shortest text.
//
// Evaluation follows the language's default mode: a missing path, a failed
// comparison or a failing built-in leaves its expression undefined rather
// than raising an error.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/dynamic.h"
#include "kit/error.h"

namespace qmhub::rego {

// The cause of every compilation failure.
inline const Sentinel kErrCompile{"rego: compile"};
// The cause of every evaluation failure; a cancellation or a deadline also
// keeps the context's own error reachable.
inline const Sentinel kErrEval{"rego: eval"};

// One built-in function a module may call.
struct BuiltinDecl {
  std::string name;  // "count", "object.get", "http.send"
  int arity = 0;
};

// The built-in functions a compilation permits, and the network hosts that
// network built-ins may contact. A call to a name missing from the table
// fails to compile as an undefined function.
struct Capabilities {
  std::vector<BuiltinDecl> builtins;
  // nullopt permits every host; an empty list permits none.
  std::optional<std::vector<std::string>> allow_net;

  // Every built-in the engine knows, the network and runtime ones included
  // (which it declares but cannot run).
  static Capabilities Full();
  const BuiltinDecl* Find(std::string_view name) const;
  // Removes every built-in for which pred is true.
  void RemoveIf(const std::function<bool(const BuiltinDecl&)>& pred);
};

struct Limits {
  // Nesting of terms and bodies in a module.
  int max_depth = 100;
  // Size of a module text in bytes.
  size_t max_module_bytes = 2 << 20;
  // Elements one comprehension, partial set or numbers.range may produce.
  int64_t max_collection = 1'000'000;
  // Nesting of evaluation steps (rules within rules, iterations within
  // iterations, expressions of one body).
  int max_eval_depth = 1000;
};

struct Module {
  std::string filename;  // "<id>.rego"; named in every message
  std::string source;
};

struct CompileOptions {
  Capabilities capabilities = Capabilities::Full();
  Limits limits;
};

// One answer of a query: the value of each of its expressions.
struct QueryResult {
  std::vector<Dynamic> expressions;
};
using ResultSet = std::vector<QueryResult>;

namespace internal {
struct Program;
}

class PreparedQuery {
 public:
  // Evaluates the query against input. An undefined query gives an empty
  // result set. Errors wrap kErrEval: a complete rule with two values, a
  // built-in the engine cannot run, a limit, the context's end.
  Result<ResultSet> Eval(const Context& ctx, const Dynamic& input) const;

  const std::shared_ptr<const internal::Program>& impl() const { return impl_; }

 private:
  friend Result<PreparedQuery> Prepare(const Context&, std::string_view, const Module&,
                                       const CompileOptions&);
  explicit PreparedQuery(std::shared_ptr<const internal::Program> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const internal::Program> impl_;
};

// Compiles query (data followed by a dotted path) with module. Honours ctx:
// a cancelled context ends the compilation with its error. Failures wrap
// kErrCompile.
Result<PreparedQuery> Prepare(const Context& ctx, std::string_view query, const Module& module,
                              const CompileOptions& options = {});

}  // namespace qmhub::rego
