#pragma once

// The JSON values the validator checks. Numbers are exact decimals, so that
// 3.0 is an integer, 1 equals 1.0 and integers past 64 bits compare exactly.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/error.h"

namespace qmhub::jsonschema {

inline const Sentinel kErrSyntax{"jsonschema: invalid JSON"};

// The deepest nesting of arrays and objects the reader, the compiler and
// the validator accept.
inline constexpr int kMaxDepth = 512;

// sign × digits × 10^exponent, digits without leading or trailing zeros;
// zero has no digits and a positive sign.
class Decimal {
 public:
  Decimal() = default;
  // Parses the JSON number grammar; false when text is not a JSON number or
  // its exponent is beyond what is kept.
  static bool FromText(std::string_view text, Decimal& out);
  static Decimal FromInt(int64_t v);

  bool IsInteger() const { return digits_.empty() || exponent_ >= 0; }
  bool negative() const { return negative_; }
  // Shortest exact text: "3", "-0.25", "1e+40", "1.5e-30".
  std::string String() const;

  friend int Compare(const Decimal& a, const Decimal& b);
  friend bool operator==(const Decimal& a, const Decimal& b) { return Compare(a, b) == 0; }

 private:
  bool negative_ = false;
  std::string digits_;
  int64_t exponent_ = 0;
};

class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  using Member = std::pair<std::string, Value>;

  Value() = default;
  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value Number(Decimal d);
  static Value String(std::string s);
  static Value Array(std::vector<Value> items = {});
  static Value Object(std::vector<Member> members = {});

  Kind kind() const { return kind_; }
  bool boolean() const { return bool_; }
  const Decimal& number() const { return number_; }
  const std::string& string() const { return string_; }
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  // Members in document order; names are unique.
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }
  const Value* Find(std::string_view name) const;

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  Decimal number_;
  std::string string_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

// "null", "boolean", "number", "string", "array", "object".
const char* KindName(Value::Kind kind);

// Reads one JSON document (RFC 8259: UTF-8, no duplicate member names, at
// most kMaxDepth levels). Failures wrap kErrSyntax and give the offset.
Result<Value> ParseJSON(std::string_view text);

// Deep equality with exact numbers and members compared by name. Values
// nested deeper than kMaxDepth compare unequal.
bool Equal(const Value& a, const Value& b);

}  // namespace qmhub::jsonschema
