#pragma once

// The parsed form of an expression and its checked annotations. Internal to
// the component: the parser builds it, the checker annotates it and the
// planner reads it.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "cel/types.h"

namespace qmhub::cel::internal {

// Line and column (both from 1, the column in code points) and the byte
// offset into the source.
struct Position {
  int line = 1;
  int column = 1;
  int offset = 0;
};

struct NullValue {
  friend bool operator==(NullValue, NullValue) { return true; }
};
struct BytesValue {
  std::string data;
  friend bool operator==(const BytesValue&, const BytesValue&) = default;
};
using Constant =
    std::variant<NullValue, bool, int64_t, uint64_t, double, std::string, BytesValue>;

enum class ExprKind { kConst, kIdent, kSelect, kCall, kList, kMap, kComprehension };

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct MapEntry {
  ExprPtr key;
  ExprPtr value;
};

struct Comprehension {
  std::string iter_var;
  ExprPtr iter_range;
  std::string accu_var;
  ExprPtr accu_init;
  ExprPtr loop_condition;
  ExprPtr loop_step;
  ExprPtr result;
};

struct Expr {
  Expr() = default;
  Expr(Expr&&) = default;
  Expr& operator=(Expr&&) = default;
  ~Expr();

  int64_t id = 0;
  Position pos;
  ExprKind kind = ExprKind::kConst;

  Constant constant;             // kConst
  std::string name;              // kIdent name, kSelect field, kCall function
  bool test_only = false;        // kSelect written through has()
  ExprPtr target;                // kSelect operand, kCall receiver (may be null)
  std::vector<ExprPtr> args;     // kCall arguments, kList elements
  std::vector<MapEntry> entries;  // kMap
  std::unique_ptr<Comprehension> comprehension;
};

// Reserved names of the operators and of the macros' helpers.
inline constexpr const char* kAnd = "_&&_";
inline constexpr const char* kOr = "_||_";
inline constexpr const char* kNot = "!_";
inline constexpr const char* kNeg = "-_";
inline constexpr const char* kConditional = "_?_:_";
inline constexpr const char* kIndex = "_[_]";
inline constexpr const char* kIn = "@in";
inline constexpr const char* kEq = "_==_";
inline constexpr const char* kNe = "_!=_";
inline constexpr const char* kLt = "_<_";
inline constexpr const char* kLe = "_<=_";
inline constexpr const char* kGt = "_>_";
inline constexpr const char* kGe = "_>=_";
inline constexpr const char* kAdd = "_+_";
inline constexpr const char* kSub = "_-_";
inline constexpr const char* kMul = "_*_";
inline constexpr const char* kDiv = "_/_";
inline constexpr const char* kMod = "_%_";
inline constexpr const char* kNotStrictlyFalse = "@not_strictly_false";
inline constexpr const char* kAccuVar = "@result";

// Whether e is a call of a binary operator whose left operand the parser
// joins to the left: a link of a chain such as a + b - c, whose calls nest
// along their first operands. Walkers follow such a spine in a loop.
bool IsChainLink(const Expr& e);

// What a checked name or call refers to.
struct Reference {
  std::string variable;                    // an identifier or qualified select: the variable
  std::vector<std::string> overload_ids;   // a call: the overloads that may apply
  bool is_type = false;                    // a type identifier such as `int`
  Type type_value;                         // the type it denotes
};

struct CheckedExpr {
  std::string source;
  ExprPtr root;
  std::unordered_map<int64_t, Type> types;
  std::unordered_map<int64_t, Reference> references;
  Type output;
};

}  // namespace qmhub::cel::internal
