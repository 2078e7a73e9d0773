#pragma once

// The values of the policy language: null, boolean, number, string, array,
// object (keys of any kind) and set.
// Numbers of modules and inputs are exact: an int64, an integer of any
// size beyond it, or a decimal (digits and a power of ten). A JSON input
// number arrives as a double and becomes the decimal of its shortest text,
// so 0.1 of an input and 0.1 written in a module are one number. Results
// that are not exact (a quotient that does not terminate, most results of
// built-ins) are doubles, and arithmetic with a double is done in doubles;
// a double compares with the other numbers by its shortest text.
// Compound values are immutable and shared, so copies are cheap and a value
// may be read from many threads at once.
//
// One total order covers every value: first by kind (null, boolean, number,
// string, array, object, set), then by value. Numbers compare by their
// numeric value whatever their representation (1 == 1.0). Objects keep
// their members and sets their elements sorted in that order, which is also
// the order in which a set leaves the engine as an array.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kit/dynamic.h"

namespace qmhub::rego {

class Value;
using Array = std::vector<Value>;
// Sorted by key, keys unique.
using Object = std::vector<std::pair<Value, Value>>;
// Sorted, unique.
using Set = std::vector<Value>;

class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject, kSet };

  Value() = default;  // null
  static Value Bool(bool b);
  static Value Int(int64_t i);
  // The number d: an int64 when it is integral and fits, else a double.
  static Value Float(double d);
  // The decimal of the shortest text of d when d is finite (an integer
  // when it is integral), else the double.
  static Value ExactFloat(double d);
  // sign * digits * 10^exp, normalised: an integer whenever the value is
  // integral and has at most 10,000 digits.
  static Value Decimal(bool negative, std::string_view digits, int64_t exp);
  // A number literal of the language or of JSON ("12", "-0.5", "1e400"),
  // exactly; nullopt when text is no number.
  static std::optional<Value> ParseNumber(std::string_view text);
  // An integer of any size from its sign and decimal digits; an int64 when
  // it fits.
  static Value BigInt(bool negative, std::string_view digits);
  static Value String(std::string s);
  static Value FromArray(Array a);
  // Sorts and removes duplicates.
  static Value FromSet(Set s);
  // Sorts by key; the members must have unique keys (see MakeObject).
  static Value FromObject(Object o);
  // Builds an object from pairs in any order; nullopt when one key carries
  // two different values.
  static std::optional<Value> MakeObject(Object pairs);

  Kind kind() const;
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsNumber() const { return kind() == Kind::kNumber; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsArray() const { return kind() == Kind::kArray; }
  bool IsObject() const { return kind() == Kind::kObject; }
  bool IsSet() const { return kind() == Kind::kSet; }

  bool AsBool() const { return std::get<bool>(v_); }
  bool IsInt() const { return std::holds_alternative<int64_t>(v_); }
  // An integer beyond the int64 range.
  bool IsBig() const { return std::holds_alternative<BigPtr>(v_); }
  bool BigNegative() const { return std::get<BigPtr>(v_)->negative; }
  const std::string& BigDigits() const { return std::get<BigPtr>(v_)->digits; }
  // A decimal with a fraction, or an integer too long to write out.
  bool IsDecimal() const { return std::holds_alternative<DecPtr>(v_); }
  // A number computed in doubles (see Float).
  bool IsDouble() const { return std::holds_alternative<double>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  double AsDouble() const;  // any number
  // The number as an int64 when it is integral and in range.
  std::optional<int64_t> ToInt() const;
  const std::string& AsString() const { return *std::get<StrPtr>(v_); }
  const Array& AsArray() const { return *std::get<ArrPtr>(v_); }
  const Object& AsObject() const { return std::get<ObjPtr>(v_)->items; }
  const Set& AsSet() const { return std::get<SetPtr>(v_)->items; }

  // The member of an object under key, or nullptr.
  const Value* Get(const Value& key) const;
  // Whether a set holds v.
  bool Contains(const Value& v) const;

  // "null", "boolean", "number", "string", "array", "object", "set".
  std::string_view TypeName() const;

  friend int Compare(const Value& a, const Value& b);

  // Exact sums, differences and products of integers of any size; nullopt
  // when an operand is not an integer (the caller computes in doubles) or
  // the result would exceed max_digits.
  std::optional<Value> IntegerArith(char op, const Value& a, const Value& b,
                                    size_t max_digits = 10000);
  friend bool operator==(const Value& a, const Value& b) { return Compare(a, b) == 0; }
  friend bool operator<(const Value& a, const Value& b) { return Compare(a, b) < 0; }

 private:
  struct ObjBox {
    Object items;
  };
  struct SetBox {
    Set items;
  };
  struct BigBox {
    bool negative;
    std::string digits;  // no leading zero
  };
  struct DecBox {
    bool negative;
    std::string digits;  // no leading or trailing zero
    int64_t exp;
  };
  using StrPtr = std::shared_ptr<const std::string>;
  using ArrPtr = std::shared_ptr<const Array>;
  using ObjPtr = std::shared_ptr<const ObjBox>;
  using SetPtr = std::shared_ptr<const SetBox>;
  using BigPtr = std::shared_ptr<const BigBox>;
  using DecPtr = std::shared_ptr<const DecBox>;
  std::variant<std::monostate, bool, int64_t, double, StrPtr, ArrPtr, ObjPtr, SetPtr, BigPtr,
               DecPtr>
      v_;
  friend struct ExactAccess;
};

int Compare(const Value& a, const Value& b);

// Exact sums, differences and products of integers of any size; nullopt
// when an operand is not an integer (the caller computes in doubles) or
// the result would exceed max_digits.
std::optional<Value> IntegerArith(char op, const Value& a, const Value& b,
                                  size_t max_digits = 10000);
// Exact sums, differences and products of any finite numbers, decimals
// included; nullopt when an operand is not a finite number or the result
// would need more than max_digits digits.
std::optional<Value> DecimalArith(char op, const Value& a, const Value& b,
                                  size_t max_digits = 10000);
// The exact quotient a / b when it has at most max_digits significant
// digits (7 / 2, 0.3 / 0.1); nullopt when it has more (1 / 3), when b is
// zero or when an operand is not a finite number.
std::optional<Value> DecimalDivide(const Value& a, const Value& b, size_t max_digits = 40);

// The text form used by sprintf's %v and in messages: texts as they are at
// the top level and quoted inside collections, [1, "a"], {"k": 1}, {1, 2},
// set() for the empty set.
std::string ToText(const Value& v);
// JSON-like text: texts always quoted.
std::string ToLiteral(const Value& v);

// From the project's dynamic value. Ints and big integers are exact
// integers; floats that are integral and within +-2^53 become exact
// integers too (JSON numbers arrive as doubles).
Value FromDynamic(const Dynamic& d);
// To the project's dynamic value: sets become lists in the value order,
// objects maps; a key that is not a text is written as its literal text.
// Integers stay exact (ints, or big integers past int64); other numbers
// that are not int64 leave as doubles.
Dynamic ToDynamic(const Value& v);

}  // namespace qmhub::rego
