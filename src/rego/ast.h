#pragma once

// The syntax tree of a module. The parser builds it; the compiler resolves
// every name in place (variables to frame slots, rule names to rule
// indexes, calls to built-ins) and the tree is read-only from then on.

#include <memory>
#include <string>
#include <vector>

#include "rego/value.h"

namespace qmhub::rego::internal {

struct Pos {
  int line = 0;
  int col = 0;
};

struct Term;
struct Expr;
using TermPtr = std::unique_ptr<Term>;
using Body = std::vector<Expr>;

enum class Op {
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kAdd,
  kSub,
  kMul,
  kDiv,
  kRem,
  kUnion,      // |
  kIntersect,  // &
  kIn,         // membership
};

enum class TermKind {
  kScalar,
  kVar,
  kRef,
  kCall,
  kBinary,
  kArray,
  kObject,  // items: key, value, key, value, ...
  kSet,
  kArrayCompr,   // items[0]: head
  kSetCompr,     // items[0]: head
  kObjectCompr,  // items[0]: key, items[1]: value
};

// What a variable name resolved to.
enum class VarKind { kUnresolved, kLocal, kRule, kInput, kData };

struct Term {
  TermKind kind = TermKind::kScalar;
  Pos pos;
  Value value;       // kScalar
  std::string name;  // kVar: the name; kCall: the function name
  VarKind var = VarKind::kUnresolved;
  int index = -1;              // kLocal: slot; kRule: rule group; kCall: built-in
  TermPtr base;                // kRef
  std::vector<TermPtr> items;  // kRef: selectors; kCall: arguments; collections
  Op op = Op::kEq;             // kBinary: items[0] op items[1]
  std::unique_ptr<Body> body;  // comprehensions
  int height = 1;              // nesting of operators below this term
  // Set by the compiler: no variable is bound while evaluating the term
  // (comprehensions bind only their own), so it has at most one value.
  bool simple = false;
  // Set by the compiler: the term is ground and value holds it.
  bool constant = false;
};

enum class ExprKind {
  kTerm,    // true unless undefined or false
  kAssign,  // slot := term
  kSome,    // some k, v in term; or a declaration (term null)
  kEvery,   // every k, v in term { body }
};

struct Expr {
  ExprKind kind = ExprKind::kTerm;
  Pos pos;
  bool negated = false;
  TermPtr term;
  // kAssign: the variable; kSome/kEvery: key (optional) and value names.
  std::vector<std::string> names;
  std::vector<Pos> name_pos;
  std::vector<int> slots;      // resolved: same order as names
  std::unique_ptr<Body> body;  // kEvery
};

enum class RuleKind { kComplete, kPartialSet };

struct Rule {
  std::string name;
  Pos pos;
  RuleKind kind = RuleKind::kComplete;
  bool is_default = false;
  TermPtr value;  // complete: the value (true when none was written); set: the element
  Body body;      // empty: always true
  int slots = 0;  // frame size, set by the compiler
};

struct ModuleAst {
  std::vector<std::string> package;  // path after "package"
  Pos package_pos;
  std::vector<Rule> rules;
};

}  // namespace qmhub::rego::internal
