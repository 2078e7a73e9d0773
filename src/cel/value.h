#pragma once

// Run-time values of the expression language. Values read from a bound
// Dynamic (JSON-like data) refer to it instead of copying it: lists and maps
// stay views into the caller's data, which must outlive the evaluation.
// Errors are values too, so that `false && <error>` can be false.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cel/types.h"
#include "kit/dynamic.h"
#include "kit/error.h"
#include "kit/time.h"

namespace qmhub::cel {

class Value;
namespace internal {
struct ValueAccess;
}  // namespace internal
using ValueList = std::vector<Value>;
using ValueEntries = std::vector<std::pair<Value, Value>>;

class Value {
 public:
  enum class Kind {
    kNull,
    kBool,
    kInt,
    kUint,
    kDouble,
    kString,
    kBytes,
    kTimestamp,
    kDuration,
    kList,
    kMap,
    kType,
    kError
  };

  Value() = default;  // null
  static Value Bool(bool b) { return Value(std::in_place_index<1>, b); }
  static Value Int(int64_t i) { return Value(std::in_place_index<2>, i); }
  static Value Uint(uint64_t u) { return Value(std::in_place_index<3>, u); }
  static Value Double(double d) { return Value(std::in_place_index<4>, d); }
  static Value String(std::string s) { return Value(std::in_place_index<5>, std::move(s)); }
  static Value Bytes(std::string b) { return Value(Rep(BytesRep{std::move(b)})); }
  static Value Timestamp(Time t) { return Value(std::in_place_index<7>, t); }
  static Value Duration(qmhub::Duration d) { return Value(std::in_place_index<8>, d); }
  static Value List(ValueList items);
  // Keys must be bool, int, uint or string and distinct.
  static Value Map(ValueEntries entries);
  static Value TypeValue(Type t);
  static Value ErrorValue(Error e) { return Value(Rep(std::move(e))); }
  // A view of d: null, bool, int and float are copied, strings, lists and
  // maps referred to.
  static Value FromDynamic(const Dynamic& d);
  // A string that refers to s, which must outlive every use of the value.
  static Value BorrowedString(const std::string& s) { return Value(std::in_place_index<14>, &s); }
  // Maps that refer to m, which must outlive every use of the value: text
  // keys to texts, and text keys to JSON-like values.
  static Value MapView(const std::map<std::string, std::string>& m) {
    return Value(std::in_place_index<15>, &m);
  }
  static Value MapView(const Dynamic::Map& m) { return Value(std::in_place_index<16>, &m); }
  // A cheap copy of this value: a string is referred to, not copied, and
  // must outlive the copy; anything else is copied as usual.
  Value Borrow() const {
    if (const auto* own = std::get_if<std::string>(&rep_)) return BorrowedString(*own);
    return *this;
  }
  // This value holding its own copies of the strings it, or a list or map
  // built during an evaluation, refers to; views of bound data stay views.
  Value Owned() const;

  Kind kind() const {
    switch (rep_.index()) {
      case 0: return Kind::kNull;
      case 1: return Kind::kBool;
      case 2: return Kind::kInt;
      case 3: return Kind::kUint;
      case 4: return Kind::kDouble;
      case 5: return Kind::kString;
      case 6: return Kind::kBytes;
      case 7: return Kind::kTimestamp;
      case 8: return Kind::kDuration;
      case 9: return Kind::kList;
      case 10: return Kind::kMap;
      case 11: {
        const Dynamic* d = std::get<const Dynamic*>(rep_);
        return d->IsList() ? Kind::kList : d->IsString() ? Kind::kString : Kind::kMap;
      }
      case 12: return Kind::kType;
      case 13: return Kind::kError;
      case 14: return Kind::kString;  // a borrowed string
      default: return Kind::kMap;     // a view of a map
    }
  }
  bool IsError() const { return kind() == Kind::kError; }
  bool IsBool() const { return kind() == Kind::kBool; }

  bool AsBool() const { return std::get<bool>(rep_); }
  int64_t AsInt() const { return std::get<int64_t>(rep_); }
  uint64_t AsUint() const { return std::get<uint64_t>(rep_); }
  double AsDouble() const { return std::get<double>(rep_); }
  const std::string& AsString() const {
    if (const auto* own = std::get_if<std::string>(&rep_)) return *own;
    if (const auto* borrowed = std::get_if<const std::string*>(&rep_)) return **borrowed;
    return std::get<const Dynamic*>(rep_)->AsString();
  }
  const std::string& AsBytes() const { return std::get<BytesRep>(rep_).data; }
  const Time& AsTimestamp() const { return std::get<Time>(rep_); }
  qmhub::Duration AsDuration() const { return std::get<qmhub::Duration>(rep_); }
  const Type& AsType() const { return *std::get<std::shared_ptr<const Type>>(rep_); }
  const Error& AsError() const { return std::get<Error>(rep_); }

  // Lists.
  size_t ListSize() const;
  Value ListAt(size_t i) const;
  // Maps: the value under key, if present; the keys in iteration order.
  size_t MapSize() const;
  std::optional<Value> MapGet(const Value& key) const;
  std::optional<Value> MapGet(std::string_view key) const;
  ValueList MapKeys() const;

  // The run-time type: "int", "list(dyn)", "map(dyn, dyn)", "type".
  Type RuntimeType() const;
  // The name of the kind for messages: "bool", "int", "uint", "double",
  // "string", "bytes", "timestamp", "duration", "list", "map", "type",
  // "null_type", "error".
  std::string TypeName() const;

  // The native form: bool, int (uint only when it fits), float, string,
  // list and map as they are; bytes as text, timestamps in RFC 3339,
  // durations in their text form ("1h30m0s"), types by name. An error value
  // gives its error.
  Result<Dynamic> ToDynamic() const;

  // A display form for messages: strings quoted, lists in brackets.
  std::string DebugString() const;

 private:
  friend struct internal::ValueAccess;
  // Names a bool made in place (by the evaluation, for its results).
  struct InPlaceBool {
    bool b;
  };

 public:
  explicit Value(InPlaceBool b) : rep_(std::in_place_index<1>, b.b) {}

 private:
  struct BytesRep {
    std::string data;
  };
  using Rep = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, BytesRep,
                           Time, qmhub::Duration, std::shared_ptr<const ValueList>,
                           std::shared_ptr<const ValueEntries>, const Dynamic*,
                           std::shared_ptr<const Type>, Error, const std::string*,
                           const std::map<std::string, std::string>*, const Dynamic::Map*>;
  explicit Value(Rep rep) : rep_(std::move(rep)) {}
  // Made in place: no variant is moved.
  template <size_t I, class T>
  Value(std::in_place_index_t<I> i, T&& v) : rep_(i, std::forward<T>(v)) {}

  Rep rep_;
};

// Equality of the language: numbers compare by value across int, uint and
// double; values of different kinds are unequal; lists and maps compare
// member by member.
bool Equal(const Value& a, const Value& b);
// Ordering of two values of one kind, or of two numbers: -1, 0 or 1; none
// when the two cannot be ordered (NaN included).
std::optional<int> Compare(const Value& a, const Value& b);

}  // namespace qmhub::cel
