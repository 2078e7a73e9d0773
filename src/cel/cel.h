#pragma once

// The expression language of event filters and policies. An Env declares the
// variables and functions an expression may use (the standard library comes
// with every environment); Compile parses and type-checks an expression text
// into an Ast, or fails with one error whose message lists every issue found,
// each with its line and column:
//
//   ERROR: <input>:1:1: undeclared reference to 'foo'
//    | foo
//    | ^
//
// An Env is immutable once built and compiles from any number of threads.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cel/types.h"
#include "kit/error.h"

namespace qmhub::cel {

// A building failure of an environment (a bad declaration).
inline const Sentinel kErrInvalidEnv{"cel: invalid environment"};
// The cause of every compilation failure; the failure's own message is the
// issue report.
inline const Sentinel kErrCompile{"cel: compile"};

struct Variable {
  std::string name;  // an identifier, or a dotted qualified name
  Type type;
};

// One signature of a function. A receiver-style overload (written
// `x.f(y)`) has its receiver as the first parameter. Type parameters
// (Type::Param) make it generic; the same name within one overload is the
// same type.
struct Overload {
  std::string id;
  bool receiver = false;
  std::vector<Type> params;
  Type result;
};

struct Function {
  std::string name;
  std::vector<Overload> overloads;
};

Overload GlobalOverload(std::string id, std::vector<Type> params, Type result);
Overload ReceiverOverload(std::string id, Type receiver, std::vector<Type> args, Type result);

struct Limits {
  // Nesting of groups, calls, operands and member chains.
  int max_depth = 250;
  // Length of an expression text in code points.
  int max_code_points = 100000;
};

struct EnvOptions {
  std::vector<Variable> variables;
  // Added to the standard library; a function of a standard name gains the
  // overloads.
  std::vector<Function> functions;
  Limits limits;
};

namespace internal {
struct EnvData;
struct CheckedExpr;
}  // namespace internal

// A checked expression: the parsed tree with the type of every node and what
// each name and call refers to.
class Ast {
 public:
  // The type of the expression's result.
  const Type& OutputType() const;
  // Whether the result type is exactly bool (dyn is not).
  bool IsBool() const { return OutputType().IsBool(); }
  // The language's name of the result type: "bool", "dyn", "map(string, dyn)".
  std::string OutputTypeName() const { return OutputType().Name(); }
  const std::string& Source() const;

  // How big the expression is: its nodes, and how deeply comprehensions
  // (all, exists, exists_one, map, filter) nest inside one another, for a
  // caller's estimate of what an evaluation may cost.
  struct Shape {
    std::size_t nodes = 0;
    int comprehension_depth = 0;
  };
  Shape Measure() const;

  const std::shared_ptr<const internal::CheckedExpr>& impl() const { return impl_; }

 private:
  friend class Env;
  explicit Ast(std::shared_ptr<const internal::CheckedExpr> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const internal::CheckedExpr> impl_;
};

class Env {
 public:
  // Parses and checks text. Failure: an error whose message is the issue
  // report, wrapping kErrCompile.
  Result<Ast> Compile(std::string_view text) const;

  // The declared type of a variable (standard names excluded), if any.
  const Type* FindVariable(std::string_view name) const;
  // The declaration of a function (standard or added), if any.
  const Function* FindFunction(std::string_view name) const;

  const std::shared_ptr<const internal::EnvData>& impl() const { return impl_; }

 private:
  friend Result<Env> NewEnv(EnvOptions options);
  explicit Env(std::shared_ptr<const internal::EnvData> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const internal::EnvData> impl_;
};

// An environment with the standard library and the given declarations.
// Failures wrap kErrInvalidEnv and name the bad declaration.
Result<Env> NewEnv(EnvOptions options);

}  // namespace qmhub::cel
