#pragma once

// Dynamic: one loosely typed value, as decoded from YAML or JSON. It carries
// declaration parameters, template data, event data and expression
// activations alike, so every part of the server sees the same kinds, the
// same type names and the same plain text form.
//
// Kinds: null, bool, int (int64), float (double), string, list, map (text
// keys, kept sorted by key bytes), mapping (keys that are not all text,
// kept in the order they were added) and big integer (an integer outside
// the int64 range, held exactly as its sign and decimal digits; an integer
// that fits is always an int). Copies are deep; == compares deeply and
// kinds must agree (int 1 is not float 1.0; NaN equals nothing).
//
//   Dynamic params = Dynamic::Map{{"version", "1.2"}, {"retries", 3}};
//   if (const Dynamic* v = params.Find("version"); v && v->IsString()) ...
//   params.TypeName();                 // "map"
//   Dynamic(Dynamic::List{"owner", "group"}).Plain();  // "[owner group]"
//
// JSON text in and out lives here; conversions from and to nlohmann trees
// are in kit/dynamic_json.h, so this header stays light.

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kit/error.h"
#include "kit/json.h"

namespace qmhub {

class Dynamic {
 public:
  enum class Kind : uint8_t { kNull, kBool, kInt, kFloat, kString, kList, kMap, kMapping, kBigInt };

  // An integer outside the int64 range: its sign and its decimal digits,
  // with no leading zero.
  struct BigInt {
    bool negative = false;
    std::string digits;
    // "-121932631136585886175176"
    std::string Text() const { return negative ? "-" + digits : digits; }
    friend bool operator==(const BigInt&, const BigInt&) = default;
  };

  using List = std::vector<Dynamic>;
  using Map = std::map<std::string, Dynamic, std::less<>>;
  using Mapping = std::vector<std::pair<Dynamic, Dynamic>>;

  Dynamic() = default;
  Dynamic(std::nullptr_t) {}                      // NOLINT(google-explicit-constructor)
  Dynamic(bool b) : v_(b) {}                      // NOLINT(google-explicit-constructor)
  template <std::integral T>
  requires(!std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Dynamic(T i) : v_(static_cast<int64_t>(i)) {}  // NOLINT(google-explicit-constructor)
  Dynamic(double d) : v_(d) {}                    // NOLINT(google-explicit-constructor)
  Dynamic(float f) : v_(static_cast<double>(f)) {}  // NOLINT(google-explicit-constructor)
  Dynamic(const char* s) : v_(std::string(s)) {}  // NOLINT(google-explicit-constructor)
  Dynamic(std::string s) : v_(std::move(s)) {}    // NOLINT(google-explicit-constructor)
  Dynamic(std::string_view s) : v_(std::string(s)) {}  // NOLINT(google-explicit-constructor)
  Dynamic(List l) : v_(std::move(l)) {}            // NOLINT(google-explicit-constructor)
  Dynamic(Map m) : v_(std::move(m)) {}             // NOLINT(google-explicit-constructor)
  // A mapping keeps its pairs as given; use Map where all keys are text.
  static Dynamic FromMapping(Mapping m);
  // A list of texts.
  static Dynamic Strings(const std::vector<std::string>& items);
  // The integer sign * digits exactly: an int when it fits in int64, else a
  // big integer. Leading zeros are dropped and -0 is 0; digits holding
  // anything but 0-9 (or nothing) give null.
  static Dynamic Integer(bool negative, std::string_view digits);
  // An integer from its text, an optional '-' and decimal digits
  // ("-9223372036854775809"); nullopt for any other text.
  static std::optional<Dynamic> ParseInteger(std::string_view text);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsInt() const { return kind() == Kind::kInt; }
  bool IsFloat() const { return kind() == Kind::kFloat; }
  // Int or float. A big integer is not counted here, so code that asks
  // IsNumber() and then AsInt() or AsFloat() stays safe; use IsInteger or
  // ToFloat where big integers are taken too.
  bool IsNumber() const { return IsInt() || IsFloat(); }
  bool IsBigInt() const { return kind() == Kind::kBigInt; }
  // Int or big integer.
  bool IsInteger() const { return IsInt() || IsBigInt(); }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsList() const { return kind() == Kind::kList; }
  bool IsMap() const { return kind() == Kind::kMap; }
  bool IsMapping() const { return kind() == Kind::kMapping; }

  // Accessors for a known kind; asking for another kind is a programming
  // error (std::bad_variant_access). The If... forms answer nullptr instead.
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const List& AsList() const { return std::get<List>(v_); }
  List& AsList() { return std::get<List>(v_); }
  const Map& AsMap() const { return std::get<Map>(v_); }
  Map& AsMap() { return std::get<Map>(v_); }
  const Mapping& AsMapping() const { return std::get<Mapping>(v_); }
  Mapping& AsMapping() { return std::get<Mapping>(v_); }
  const BigInt& AsBigInt() const { return std::get<BigInt>(v_); }

  const bool* IfBool() const { return std::get_if<bool>(&v_); }
  const int64_t* IfInt() const { return std::get_if<int64_t>(&v_); }
  const double* IfFloat() const { return std::get_if<double>(&v_); }
  const std::string* IfString() const { return std::get_if<std::string>(&v_); }
  const List* IfList() const { return std::get_if<List>(&v_); }
  List* IfList() { return std::get_if<List>(&v_); }
  const Map* IfMap() const { return std::get_if<Map>(&v_); }
  Map* IfMap() { return std::get_if<Map>(&v_); }
  const Mapping* IfMapping() const { return std::get_if<Mapping>(&v_); }
  Mapping* IfMapping() { return std::get_if<Mapping>(&v_); }
  const BigInt* IfBigInt() const { return std::get_if<BigInt>(&v_); }

  // Any number (int, float or big integer) as a double: the nearest one
  // for integers that a double cannot hold (an infinity past its range);
  // nullopt for the other kinds.
  std::optional<double> ToFloat() const;

  // The member of a map under key, or nullptr (also for other kinds).
  const Dynamic* Find(std::string_view key) const;

  // The type name that messages print for %T: "<nil>", "bool", "int" (big
  // integers too), "float64", "string", "list", "map" (text keys),
  // "mapping" (other keys).
  std::string_view TypeName() const;
  static std::string_view KindName(Kind k);

  // The plain %v form: "<nil>", "true", 42 (big integers with all their
  // digits), floats as FormatFloat prints them (1.5, 1e+06), texts as they
  // are, lists as FormatList prints them ("[owner group]", nested
  // "[[a b] c]"), maps and mappings as "map[key:value key:value]" in their
  // order.
  std::string Plain() const;

  friend bool operator==(const Dynamic& a, const Dynamic& b) { return a.v_ == b.v_; }

 private:
  // The alternatives are in the order of Kind.
  std::variant<std::monostate, bool, int64_t, double, std::string, List, Map, Mapping, BigInt> v_;
};

// For FormatList and friends: the plain form.
inline std::string FormatValue(const Dynamic& v) { return v.Plain(); }

// ---- JSON ----

// Writes v as one JSON value: maps as objects in key order, mappings as
// objects in their order under their keys' plain forms (1, true, [a b]),
// big integers as all their digits.
// A NaN or an infinity sets w's error.
void WriteJSON(JsonWriter& w, const Dynamic& v);
// The document text of v, or the writer's error.
Result<std::string> MarshalJSON(const Dynamic& v, const JsonOptions& options = {});
// One JSON document as a value: objects become maps, arrays lists, every
// number a float. Errors read "json: ..." like ParseJSON's; a document
// nested deeper than kMaxDynamicJSONDepth is refused.
Result<Dynamic> ParseDynamicJSON(std::string_view text);
inline constexpr int kMaxDynamicJSONDepth = 1000;

}  // namespace qmhub
