#pragma once

// The syntax tree of a module. The parser builds it; the compiler resolves
// every name in place (variables to frame slots, rule names to rule
// indexes, calls to built-ins) and the tree is read-only from then on.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  kInKV,       // items[0], items[1] in items[2]: key and value membership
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
enum class VarKind {
  kUnresolved,
  kLocal,
  kRule,  // index: a rule group
  kInput,
  kNode,  // index: a node of the document tree (data, a package, a prefix of rule paths)
  kData,  // a path of data that no rule defines: path holds it
};

struct Term {
  TermKind kind = TermKind::kScalar;
  Pos pos;
  Value value;       // kScalar
  std::string name;  // kVar: the name; kCall: the function name
  VarKind var = VarKind::kUnresolved;
  int index = -1;              // kLocal: slot; kRule: rule group; kCall: built-in or group
  TermPtr base;                // kRef
  std::vector<TermPtr> items;  // kRef: selectors; kCall: arguments; collections
  // kBinary: a chain of operators of one precedence, applied from the
  // left: items[0] ops[0] items[1] ops[1] items[2] ... A membership of key
  // and value (kInKV) takes the next two items, its value and collection.
  // A flat chain is one node however long it is, so nothing that walks the
  // tree recurses along it.
  std::vector<Op> ops;
  std::unique_ptr<Body> body;  // comprehensions
  int height = 1;              // nesting of chains below this term
  // Set by the compiler: no variable is bound while evaluating the term
  // (comprehensions bind only their own), so it has at most one value.
  bool simple = false;
  // Set by the compiler: the term is ground and value holds it.
  bool constant = false;
  // Set by the compiler: a call of a function the module defines (index
  // names its group) rather than of a built-in.
  bool user_fn = false;
  // Set by the compiler for the sides of a unification: the term holds a
  // variable that the unification binds.
  bool pattern = false;
  std::vector<Value> path;  // kVar of kind kData: the path below data
};

enum class ExprKind {
  kTerm,    // true unless undefined or false
  kAssign,  // slot := term
  kSome,    // some k, v in term; or a declaration (term null)
  kEvery,   // every k, v in term { body }
  kUnify,   // term = rhs (also a destructuring `:=` and a call in output form)
  kPrint,   // print(...): always true, output dropped
};

// `with target as value` on one expression.
enum class WithKind { kInput, kData, kFunction };
struct With {
  Pos pos;
  TermPtr target;
  TermPtr value;
  WithKind kind = WithKind::kInput;
  std::vector<Value> path;  // below input or data
  int fn = 0;               // kFunction: the function replaced (see FunctionId)
  int mock_fn = 0;          // the replacing function, when value names one
  bool mock_is_fn = false;
};

struct Expr {
  ExprKind kind = ExprKind::kTerm;
  Pos pos;
  bool negated = false;
  TermPtr term;
  // kAssign: the variable; kSome/kEvery: key (optional) and value names.
  std::vector<std::string> names;
  std::vector<Pos> name_pos;
  std::vector<int> slots;  // resolved: same order as names
  // kSome with `in` over patterns other than plain variables: the key
  // (when two) and value patterns; names is empty then.
  std::vector<TermPtr> pats;
  std::unique_ptr<Body> body;  // kEvery
  TermPtr rhs;                 // kUnify
  bool declare = false;        // kUnify from `:=`: the left side declares its variables
  std::vector<With> withs;
};

enum class RuleKind { kComplete, kPartialSet, kPartialObject, kFunction };

struct Rule {
  std::string name;               // the dotted path of the rule below its package: "a.b"
  std::vector<std::string> path;  // the same, one name a step
  Pos pos;
  RuleKind kind = RuleKind::kComplete;
  bool is_default = false;
  // kPartialObject: the keys below path, the first one not a constant text
  // and any after it (`p[k] := v`, `a.b[k].c := v`); kPartialSet: the
  // same for a set under each key (`p[k] contains v`), else empty.
  std::vector<TermPtr> keys;
  std::vector<TermPtr> args;        // kFunction: the parameters
  TermPtr value;                    // the value (true when none was written); set: the element
  bool assign = false;              // the value follows `:=` (not `=`)
  Body body;                        // empty: always true
  std::unique_ptr<Rule> else_rule;  // `else` of a complete rule or function
  int slots = 0;                    // frame size, set by the compiler (the whole else chain)
};

struct Import {
  Pos pos;
  std::vector<std::string> path;  // input.x.y, data.a.b
  std::string alias;              // the name it binds: `as`, else the last step
  bool keyword = false;           // rego.v1 or future.keywords: binds no name
  bool has_alias = false;         // written with `as`
};

// One `# METADATA` comment block: its YAML read into the fields below.
struct SchemaAnnotation {
  std::vector<std::string> path;    // input.x or data.y, one name a step
  std::vector<std::string> schema;  // schema.z; empty when inline
  std::optional<Value> definition;  // an inline schema
};

enum class AnnotationScope { kRule, kDocument, kPackage, kSubpackages };

struct Annotation {
  Pos pos;  // of the `# METADATA` line
  AnnotationScope scope = AnnotationScope::kRule;
  std::string title;
  std::string description;
  bool entrypoint = false;
  std::vector<std::string> organizations;
  std::vector<std::pair<std::string, std::string>> related_resources;  // ref, description
  std::vector<std::pair<std::string, std::string>> authors;            // name, email
  std::vector<SchemaAnnotation> schemas;
  std::optional<Value> custom;  // an object
  int rule = -1;                // the rule it stands before; -1: the package
};

std::string_view ScopeName(AnnotationScope s);

struct ModuleAst {
  std::vector<std::string> package;  // path after "package"
  Pos package_pos;
  std::vector<Import> imports;
  std::vector<Rule> rules;
  std::vector<Annotation> annotations;  // in the order of the text
};

}  // namespace qmhub::rego::internal
