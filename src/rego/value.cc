/*
 * Builds, compares, prints and calculates with the engine's values, and converts them to and from
 * Dynamic. Factories put data into a canonical form: sets and objects are sorted, and exact
 * numbers take the simplest of int64, big integer or decimal that holds them. Lookup by binary
 * search and element-by-element comparison depend on that form. Arithmetic and mixed number
 * comparison work on decimal digit strings with a sign and, for decimals, a power of ten; results
 * go back through the factories, which normalize them again.
 */
#include "rego/value.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "kit/json.h"
#include "kit/text.h"

namespace qmhub::rego {

Value Value::Bool(bool b) {
  Value v;
  v.v_ = b;
  return v;
}

Value Value::Int(int64_t i) {
  Value v;
  v.v_ = i;
  return v;
}

// A whole double below 9.2e18 in magnitude becomes an int64, so 3.0 and 3 are stored alike; the
// bound keeps the cast within range. Fractions, larger doubles, infinities and NaN stay doubles.
Value Value::Float(double d) {
  if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) {
    return Int(static_cast<int64_t>(d));
  }
  Value v;
  v.v_ = d;
  return v;
}

// Unlike Float, a finite fraction goes through its printed text into an exact decimal: 0.1 becomes
// digits "1" with exponent -1, not the binary value nearest to it. Infinities and NaN fall through
// to Float.
Value Value::ExactFloat(double d) {
  if (std::isfinite(d)) {
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) return Int(static_cast<int64_t>(d));
    if (auto n = ParseNumber(FormatFloat(d))) return *n;
  }
  return Float(d);
}

// The value is digits times 10^exp. Stripping zeros at both ends gives each number one
// representation: "0250" with -2 becomes "25" with -1, which is 2.5. Digits that are empty or all
// zeros give Int(0), whatever the sign.
Value Value::Decimal(bool negative, std::string_view digits, int64_t exp) {
  size_t z = 0;
  while (z < digits.size() && digits[z] == '0') ++z;
  digits.remove_prefix(z);
  if (digits.empty()) return Int(0);
  while (digits.back() == '0') {
    digits.remove_suffix(1);
    ++exp;
  }
  // With no fraction left the number is stored as an integer, so 1e400 becomes a big integer of
  // 401 digits. Past 10000 digits it stays in exponent form, which keeps a short text such as
  // 1e999999 from allocating a huge string.
  if (exp >= 0 && static_cast<int64_t>(digits.size()) + exp <= 10000) {
    std::string all(digits);
    all.append(static_cast<size_t>(exp), '0');
    return BigInt(negative, all);
  }
  Value v;
  v.v_ = std::make_shared<const DecBox>(DecBox{negative, std::string(digits), exp});
  return v;
}

// Collects the digits on both sides of the point and counts the fraction in exp: "-12.50e1" gives
// digits "1250" and exponent -2 + 1 = -1, which Decimal reduces to -125. A leading '+', "5." and
// ".5" are accepted; an empty text, a lone ".", "1e" and trailing characters give nullopt.
std::optional<Value> Value::ParseNumber(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::string digits;
  int64_t exp = 0;
  size_t int_start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') digits += text[i++];
  bool any = i > int_start;
  if (i < text.size() && text[i] == '.') {
    ++i;
    size_t frac_start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      digits += text[i++];
      --exp;
    }
    any = any || i > frac_start;
  }
  if (!any) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) eneg = text[i++] == '-';
    size_t e_start = i;
    int64_t e = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Exponents beyond this bound describe no number a policy can use.
      if (e > 1'000'000'000'000) return std::nullopt;
      // The bound is tested before each multiplication, so e stays near 10^13 at most and cannot
      // overflow.
      e = e * 10 + (text[i++] - '0');
    }
    if (i == e_start) return std::nullopt;
    exp += eneg ? -e : e;
  }
  if (i != text.size()) return std::nullopt;
  return Decimal(negative, digits, exp);
}

// Expects plain decimal digits. Whatever fits an int64 becomes an Int, so a BigBox holds just
// numbers outside that range, and code that tests IsInt first misses no small value. Leading zeros
// go, but one digit is kept: "000" gives 0.
Value Value::BigInt(bool negative, std::string_view digits) {
  size_t z = 0;
  while (z + 1 < digits.size() && digits[z] == '0') ++z;
  digits.remove_prefix(z);
  if (digits.size() <= 19) {
    // May fit an int64.
    __int128 m = 0;
    for (char c : digits) m = m * 10 + (c - '0');
    if (negative) m = -m;
    if (m >= INT64_MIN && m <= INT64_MAX) return Int(static_cast<int64_t>(m));
  }
  Value v;
  v.v_ = std::make_shared<const BigBox>(BigBox{negative, std::string(digits)});
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.v_ = std::make_shared<const std::string>(std::move(s));
  return v;
}

Value Value::FromArray(Array a) {
  Value v;
  v.v_ = std::make_shared<const Array>(std::move(a));
  return v;
}

// Sorted and without duplicates, as Contains and Compare need: {3, 1, 3} is stored as 1, 3.
Value Value::FromSet(Set s) {
  std::sort(s.begin(), s.end());
  s.erase(std::unique(s.begin(), s.end()), s.end());
  Value v;
  v.v_ = std::make_shared<const SetBox>(SetBox{std::move(s)});
  return v;
}

// Sorts the pairs but does not look for duplicates, so the caller must pass unique keys;
// MakeObject is the variant that checks them.
Value Value::FromObject(Object o) {
  std::sort(o.begin(), o.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Value v;
  v.v_ = std::make_shared<const ObjBox>(ObjBox{std::move(o)});
  return v;
}

// Merges repeated keys if their values agree: two pairs "a": 1 become one, while "a": 1 with "a":
// 2 gives nullopt. After sorting, equal keys are neighbours, so comparing with the last pair kept
// is enough.
std::optional<Value> Value::MakeObject(Object pairs) {
  // Order among equal keys does not matter: equal keys must carry equal values.
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Object out;
  out.reserve(pairs.size());
  for (auto& p : pairs) {
    if (!out.empty() && out.back().first == p.first) {
      if (!(out.back().second == p.second)) return std::nullopt;
      continue;
    }
    out.push_back(std::move(p));
  }
  Value v;
  v.v_ = std::make_shared<const ObjBox>(ObjBox{std::move(out)});
  return v;
}

Value::Kind Value::kind() const {
  switch (v_.index()) {
    case 0:
      return Kind::kNull;
    case 1:
      return Kind::kBool;
    case 2:
    case 3:
    case 8:
    case 9:
      return Kind::kNumber;
    case 4:
      return Kind::kString;
    case 5:
      return Kind::kArray;
    case 6:
      return Kind::kObject;
    case 7:
      return Kind::kSet;
    default:
      return Kind::kNumber;
  }
}

// Needs a number: std::get throws on another kind. Big integers and decimals are rounded by
// strtod, and those past the range of a double become infinite, as 1e400 does.
double Value::AsDouble() const {
  if (const auto* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  if (const auto* b = std::get_if<BigPtr>(&v_)) {
    double d = std::strtod((*b)->digits.c_str(), nullptr);
    return (*b)->negative ? -d : d;
  }
  if (const auto* x = std::get_if<DecPtr>(&v_)) {
    std::string text = (*x)->digits + "e" + std::to_string((*x)->exp);
    double d = std::strtod(text.c_str(), nullptr);
    return (*x)->negative ? -d : d;
  }
  return std::get<double>(v_);
}

// Big integers and decimals give nullopt, since in canonical form they are either outside int64 or
// fractional. The bounds for doubles lie just inside the int64 range, so the cast is defined.
std::optional<int64_t> Value::ToInt() const {
  if (const auto* i = std::get_if<int64_t>(&v_)) return *i;
  if (const auto* d = std::get_if<double>(&v_)) {
    if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9.2233720368547e18 &&
        *d <= 9.2233720368547e18) {
      return static_cast<int64_t>(*d);
    }
  }
  return std::nullopt;
}

// Binary search over the sorted keys. Null means either a missing key or a value that is not an
// object; otherwise the pointer refers into the object's shared storage and is valid as long as
// that storage lives.
const Value* Value::Get(const Value& key) const {
  if (!IsObject()) return nullptr;
  const Object& o = AsObject();
  auto it = std::lower_bound(o.begin(), o.end(), key,
                             [](const auto& p, const Value& k) { return p.first < k; });
  if (it == o.end() || !(it->first == key)) return nullptr;
  return &it->second;
}

bool Value::Contains(const Value& v) const {
  if (!IsSet()) return false;
  return std::binary_search(AsSet().begin(), AsSet().end(), v);
}

std::string_view Value::TypeName() const {
  switch (kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "boolean";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
    case Kind::kSet:
      return "set";
  }
  return "null";
}

namespace {

// Sign and decimal magnitude of an integral number (an int64, a big
// integer, or a double with no fraction).
struct Mag {
  bool negative;
  // Without leading zeros, since compareMag judges by length first.
  std::string digits;
};

Mag magOf(const Value& v) {
  if (v.IsBig()) return {v.BigNegative(), v.BigDigits()};
  if (v.IsInt()) {
    int64_t i = v.AsInt();
    // Widened before negation because the magnitude of INT64_MIN does not fit an int64.
    unsigned __int128 m = i < 0 ? static_cast<unsigned __int128>(-(static_cast<__int128>(i)))
                                : static_cast<unsigned __int128>(i);
    std::string d = m == 0 ? "0" : "";
    while (m > 0) {
      d.insert(d.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
      m /= 10;
    }
    return {i < 0, d};
  }
  double x = v.AsDouble();
  return {x < 0, fmt::format("{:.0f}", std::fabs(x))};
}

// Without leading zeros a longer string is the larger number ("99" < "100"), and at equal length
// text order is numeric order.
int compareMag(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

// A finite number as sign, digits and a power of ten, without trailing
// zeros ("0" for zero).
struct Exact {
  bool negative = false;
  std::string digits;
  // The value is digits times 10^exp: 12.5 is "125" with -1, and 1200 is "12" with 2.
  int64_t exp = 0;
};

// Brings every finite number to the Exact form, whatever its storage, so that mixed kinds can be
// compared and combined. Infinities, NaN and values that are not numbers give nullopt.
struct ExactAccess {
  static std::optional<Exact> of(const Value& v) {
    Exact e;
    if (const auto* d = std::get_if<Value::DecPtr>(&v.v_)) {
      return Exact{(*d)->negative, (*d)->digits, (*d)->exp};
    }
    if (const auto* d = std::get_if<double>(&v.v_)) {
      if (!std::isfinite(*d)) return std::nullopt;
      auto n = Value::ParseNumber(FormatFloat(*d));
      if (!n || std::holds_alternative<double>(n->v_)) return std::nullopt;
      // Recurses one level at most: a parsed number is an integer or a decimal, not a double.
      return of(*n);
    }
    if (!v.IsInt() && !v.IsBig()) return std::nullopt;
    Mag m = magOf(v);
    e.negative = m.negative;
    e.digits = std::move(m.digits);
    // Integers keep their trailing zeros in storage, so they move into the exponent here;
    // compareExact needs both sides in the same shape.
    while (e.digits.size() > 1 && e.digits.back() == '0') {
      e.digits.pop_back();
      ++e.exp;
    }
    return e;
  }
};

namespace {

// Settles sign and zero first, then compares magnitudes and flips the result when both numbers are
// negative. Zero's sign is ignored.
int compareExact(const Exact& a, const Exact& b) {
  bool za = a.digits == "0", zb = b.digits == "0";
  bool na = a.negative && !za, nb = b.negative && !zb;
  if (za && zb) return 0;
  if (na != nb) return na ? -1 : 1;
  int c;
  if (za || zb) {
    c = za ? -1 : 1;
  } else {
    // The number of digits before the decimal point, which may be negative: 12.5 has 2 and 3 has
    // 1, so 12.5 is larger. When these match, the digits compare as text: 0.3 against 0.25 is "3"
    // against "25", and "3" wins. A shorter prefix is smaller, because no trailing zeros remain.
    int64_t ma = static_cast<int64_t>(a.digits.size()) + a.exp;
    int64_t mb = static_cast<int64_t>(b.digits.size()) + b.exp;
    if (ma != mb) {
      c = ma < mb ? -1 : 1;
    } else {
      int r = a.digits.compare(b.digits);
      c = r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
  }
  return na ? -c : c;
}

int compareNumbers(const Value& a, const Value& b) {
  if (a.IsInt() && b.IsInt()) {
    return a.AsInt() < b.AsInt() ? -1 : (a.AsInt() > b.AsInt() ? 1 : 0);
  }
  // Mixed kinds compare by their decimal digits rather than as doubles, so two big integers that
  // round to the same double still differ.
  auto x = ExactAccess::of(a), y = ExactAccess::of(b);
  if (x && y) return compareExact(*x, *y);
  // An infinity or NaN.
  double p = a.AsDouble(), q = b.AsDouble();
  return p < q ? -1 : (p > q ? 1 : 0);
}

// The first unequal pair decides, so [3] > [1, 2]; when one sequence is a prefix of the other, the
// shorter comes first.
template <class Seq, class Cmp>
int compareSeq(const Seq& a, const Seq& b, Cmp cmp) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = cmp(a[i], b[i]); c != 0) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace

// A total order across kinds, taken from the order of the Kind enum, and within a kind by content.
// Objects and sets can be walked pairwise because their elements are stored sorted.
int Compare(const Value& a, const Value& b) {
  auto ka = a.kind(), kb = b.kind();
  if (ka != kb) return ka < kb ? -1 : 1;
  switch (ka) {
    case Value::Kind::kNull:
      return 0;
    case Value::Kind::kBool:
      return a.AsBool() == b.AsBool() ? 0 : (a.AsBool() ? 1 : -1);
    case Value::Kind::kNumber:
      return compareNumbers(a, b);
    case Value::Kind::kString: {
      int c = a.AsString().compare(b.AsString());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case Value::Kind::kArray:
      // For the shared containers this compares pointers, so two values with the same storage are
      // equal without a walk.
      if (a.v_ == b.v_) return 0;
      return compareSeq(a.AsArray(), b.AsArray(), Compare);
    case Value::Kind::kObject:
      if (a.v_ == b.v_) return 0;
      return compareSeq(a.AsObject(), b.AsObject(), [](const auto& x, const auto& y) {
        if (int c = Compare(x.first, y.first); c != 0) return c;
        return Compare(x.second, y.second);
      });
    case Value::Kind::kSet:
      if (a.v_ == b.v_) return 0;
      return compareSeq(a.AsSet(), b.AsSet(), Compare);
  }
  return 0;
}

namespace {

// A decimal without an exponent where it is short (0.25, 12.5, 0.0001),
// else as d.ddde+N.
void appendDecimal(std::string& out, const Value& v) {
  auto e = ExactAccess::of(v);
  if (!e) {
    out += FormatFloat(v.AsDouble());
    return;
  }
  if (e->negative) out += '-';
  const std::string& d = e->digits;
  int64_t n = static_cast<int64_t>(d.size());
  int64_t point = n + e->exp;  // digits before the decimal point
  // point is where the decimal point falls in the digits. 12.5 is "125" with point 2, giving "12"
  // and "5"; 0.0025 is "25" with point -2, so two zeros go in after "0.".
  if (e->exp < 0 && point > -4 && point <= 21) {
    if (point > 0) {
      out.append(d, 0, static_cast<size_t>(point));
      out += '.';
      out.append(d, static_cast<size_t>(point));
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-point), '0');
      out += d;
    }
    return;
  }
  // Exponent form puts the point after the first digit, so the exponent is point - 1: 0.00001 has
  // point -4 and prints as 1e-5.
  out += d[0];
  if (n > 1) {
    out += '.';
    out.append(d, 1);
  }
  int64_t x = point - 1;
  out += x < 0 ? "e-" : "e+";
  out += std::to_string(x < 0 ? -x : x);
}

void appendNumber(std::string& out, const Value& v) {
  if (v.IsDecimal()) {
    appendDecimal(out, v);
  } else if (v.IsBig()) {
    if (v.BigNegative()) out += '-';
    out += v.BigDigits();
  } else if (v.IsInt()) {
    out += std::to_string(v.AsInt());
  } else {
    out += FormatFloat(v.AsDouble());
  }
}

void appendText(std::string& out, const Value& v, bool top) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "null";
      return;
    case Value::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Value::Kind::kNumber:
      appendNumber(out, v);
      return;
    case Value::Kind::kString:
      // A string is written bare just at the top level; inside a container it is quoted, so that
      // its commas and braces cannot be mistaken for structure.
      if (top) {
        out += v.AsString();
      } else {
        AppendJSONString(out, v.AsString(), false);
      }
      return;
    case Value::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const auto& e : v.AsArray()) {
        if (!first) out += ", ";
        first = false;
        appendText(out, e, false);
      }
      out += ']';
      return;
    }
    case Value::Kind::kObject: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.AsObject()) {
        if (!first) out += ", ";
        first = false;
        appendText(out, k, false);
        out += ": ";
        appendText(out, e, false);
      }
      out += '}';
      return;
    }
    case Value::Kind::kSet: {
      // "{}" is already the text of an empty object.
      if (v.AsSet().empty()) {
        out += "set()";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& e : v.AsSet()) {
        if (!first) out += ", ";
        first = false;
        appendText(out, e, false);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

// Differs from ToLiteral for a value that is itself a string: abc here, "abc" with quotes there.
std::string ToText(const Value& v) {
  std::string out;
  appendText(out, v, true);
  return out;
}

std::string ToLiteral(const Value& v) {
  std::string out;
  appendText(out, v, false);
  return out;
}

Value FromDynamic(const Dynamic& d) {
  switch (d.kind()) {
    case Dynamic::Kind::kNull:
      return Value();
    case Dynamic::Kind::kBool:
      return Value::Bool(d.AsBool());
    case Dynamic::Kind::kInt:
      return Value::Int(d.AsInt());
    case Dynamic::Kind::kFloat: {
      double f = d.AsFloat();
      if (std::isfinite(f) && std::trunc(f) == f && std::fabs(f) <= 9007199254740992.0) {
        return Value::Int(static_cast<int64_t>(f));
      }
      // The number the JSON text wrote, as far as a double keeps it.
      return Value::ExactFloat(f);
    }
    case Dynamic::Kind::kBigInt:
      return Value::BigInt(d.AsBigInt().negative, d.AsBigInt().digits);
    case Dynamic::Kind::kString:
      return Value::String(d.AsString());
    case Dynamic::Kind::kList: {
      Array a;
      a.reserve(d.AsList().size());
      for (const auto& e : d.AsList()) a.push_back(FromDynamic(e));
      return Value::FromArray(std::move(a));
    }
    case Dynamic::Kind::kMap: {
      Object o;
      o.reserve(d.AsMap().size());
      for (const auto& [k, e] : d.AsMap()) o.emplace_back(Value::String(k), FromDynamic(e));
      return Value::FromObject(std::move(o));  // map keys are unique already
    }
    case Dynamic::Kind::kMapping: {
      Object o;
      // Conversion can make keys equal: an integer 1 and a float 1.0 both become Int(1).
      // FromObject needs unique keys, so they are merged first; the stable sort keeps equal keys
      // in input order, which lets the last one win.
      for (const auto& [k, e] : d.AsMapping()) o.emplace_back(FromDynamic(k), FromDynamic(e));
      // A later duplicate key wins, as a decoder would have it.
      std::stable_sort(o.begin(), o.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      Object out;
      for (auto& p : o) {
        if (!out.empty() && out.back().first == p.first) {
          out.back().second = std::move(p.second);
        } else {
          out.push_back(std::move(p));
        }
      }
      return Value::FromObject(std::move(out));
    }
  }
  return Value();
}

namespace {

// A key that is not a text, as JSON writes it: compact, sets as arrays.
std::string keyText(const Value& k) {
  auto s = MarshalJSON(ToDynamic(k));
  return s ? *s : ToLiteral(k);
}

// Adds from the last digit, building the result in reverse. The loop goes on while a carry is
// left, so "99" + "1" gains a third digit: "100".
std::string addMag(const std::string& a, const std::string& b) {
  std::string out;
  int carry = 0;
  for (size_t i = 0; i < std::max(a.size(), b.size()) || carry; ++i) {
    int d = carry;
    if (i < a.size()) d += a[a.size() - 1 - i] - '0';
    if (i < b.size()) d += b[b.size() - 1 - i] - '0';
    out.push_back(static_cast<char>('0' + d % 10));
    carry = d / 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// a - b for a >= b.
std::string subMag(const std::string& a, const std::string& b) {
  std::string out;
  int borrow = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    int d = (a[a.size() - 1 - i] - '0') - borrow;
    if (i < b.size()) d -= b[b.size() - 1 - i] - '0';
    // If a were smaller than b, the final borrow would be dropped and the result wrong, so
    // signedSumMag orders the operands first.
    borrow = d < 0;
    if (d < 0) d += 10;
    out.push_back(static_cast<char>('0' + d));
  }
  while (out.size() > 1 && out.back() == '0') out.pop_back();
  std::reverse(out.begin(), out.end());
  return out;
}

// Schoolbook multiplication: column sums first, carries afterwards from right to left. For 12 * 34
// the columns 0, 3, 10, 8 become 0, 4, 0, 8, and the leading zero is skipped: "408".
std::string mulMag(const std::string& a, const std::string& b) {
  std::vector<int> acc(a.size() + b.size(), 0);
  for (size_t i = 0; i < a.size(); ++i) {
    for (size_t j = 0; j < b.size(); ++j) {
      acc[i + j + 1] += (a[i] - '0') * (b[j] - '0');
    }
  }
  for (size_t k = acc.size() - 1; k > 0; --k) {
    acc[k - 1] += acc[k] / 10;
    acc[k] %= 10;
  }
  std::string out;
  for (int d : acc) {
    if (out.empty() && d == 0) continue;
    out.push_back(static_cast<char>('0' + d));
  }
  return out.empty() ? "0" : out;
}

// Like signs add. Unlike signs subtract the smaller magnitude from the larger and take the sign of
// the larger: 5 + -8 gives -3. Equal magnitudes give a plain zero.
Mag signedSumMag(const Mag& a, const Mag& b) {
  if (a.negative == b.negative) return {a.negative, addMag(a.digits, b.digits)};
  int c = compareMag(a.digits, b.digits);
  if (c == 0) return {false, "0"};
  if (c > 0) return {a.negative, subMag(a.digits, b.digits)};
  return {b.negative, subMag(b.digits, a.digits)};
}

Value signedSum(const Mag& a, const Mag& b) {
  Mag m = signedSumMag(a, b);
  return Value::BigInt(m.negative, m.digits);
}

}  // namespace

// Exact arithmetic for two int64 or big integers. Nullopt means another number form, an operator
// other than + - *, or too many digits, and leaves the caller to choose another way.
std::optional<Value> IntegerArith(char op, const Value& a, const Value& b, size_t max_digits) {
  auto integral = [](const Value& v) { return v.IsInt() || v.IsBig(); };
  if (!integral(a) || !integral(b)) return std::nullopt;
  Mag x = magOf(a), y = magOf(b);
  // The sum of both lengths bounds the length of a product, so the size is known before any work
  // is done.
  if (x.digits.size() + y.digits.size() > max_digits) return std::nullopt;
  switch (op) {
    case '+':
      return signedSum(x, y);
    case '-':
      // Subtraction is addition of the negated operand. A negated zero does no harm, since BigInt
      // drops its sign.
      y.negative = !y.negative;
      return signedSum(x, y);
    case '*':
      return Value::BigInt(x.negative != y.negative, mulMag(x.digits, y.digits));
    default:
      return std::nullopt;
  }
}

std::optional<Value> DecimalArith(char op, const Value& a, const Value& b, size_t max_digits) {
  auto x = ExactAccess::of(a), y = ExactAccess::of(b);
  if (!x || !y) return std::nullopt;
  switch (op) {
    case '+':
    case '-': {
      // Both operands are scaled to the smaller exponent so that their digits line up. 1.5 + 2 is
      // "15" with -1 and "2" with 0; the 2 is padded to "20", and 35 with -1 is 3.5.
      int64_t e = std::min(x->exp, y->exp);
      uint64_t px = static_cast<uint64_t>(x->exp - e), py = static_cast<uint64_t>(y->exp - e);
      // Tested before the padding is built, because exponents far apart would otherwise need
      // enormous strings.
      if (px + x->digits.size() > max_digits || py + y->digits.size() > max_digits) {
        return std::nullopt;
      }
      Mag mx{x->negative, x->digits + std::string(px, '0')};
      Mag my{y->negative != (op == '-'), y->digits + std::string(py, '0')};
      // A padded zero would read "000", and compareMag would take it for a longer, larger number.
      if (x->digits == "0") mx.digits = "0";
      if (y->digits == "0") my.digits = "0";
      Mag r = signedSumMag(mx, my);
      return Value::Decimal(r.negative, r.digits, e);
    }
    case '*': {
      if (x->digits.size() + y->digits.size() > max_digits) return std::nullopt;
      if (x->digits == "0" || y->digits == "0") return Value::Int(0);
      return Value::Decimal(x->negative != y->negative, mulMag(x->digits, y->digits),
                            x->exp + y->exp);
    }
    default:
      return std::nullopt;
  }
}

// Long division that succeeds just when the quotient ends within max_digits significant digits. 1
// / 4 brings down two extra zeros and gives "25" with exponent -2, which is 0.25; 1 / 3 never
// reaches a zero remainder and ends in nullopt at the limit. A zero divisor also gives nullopt.
std::optional<Value> DecimalDivide(const Value& a, const Value& b, size_t max_digits) {
  auto x = ExactAccess::of(a), y = ExactAccess::of(b);
  if (!x || !y || y->digits == "0") return std::nullopt;
  if (x->digits == "0") return Value::Int(0);
  if (x->digits.size() > 10000 || y->digits.size() > 10000) return std::nullopt;
  const std::string& d = y->digits;
  std::string q, r = "0";
  int64_t extra = 0;  // zeros brought down past the dividend's digits
  size_t next = 0;
  while (next < x->digits.size() || r != "0") {
    if (next < x->digits.size()) {
      r += x->digits[next++];
    } else {
      r += '0';
      ++extra;
    }
    size_t z = 0;
    while (z + 1 < r.size() && r[z] == '0') ++z;
    // compareMag and subMag need a remainder without leading zeros; one digit stays so that zero
    // reads "0".
    r.erase(0, z);
    int c = 0;
    // The old remainder was below d, so with one more digit it is below ten times d, and at most
    // nine subtractions give the next quotient digit.
    while (compareMag(r, d) >= 0) {
      r = subMag(r, d);
      ++c;
    }
    // Leading zeros are left out of q, so they do not count toward max_digits.
    if (!q.empty() || c != 0) q += static_cast<char>('0' + c);
    if (q.size() > max_digits) return std::nullopt;
  }
  // Each extra zero multiplied the dividend by ten, so the exponent is lowered by as many.
  return Value::Decimal(x->negative != y->negative, q, x->exp - y->exp - extra);
}

Dynamic ToDynamic(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return Dynamic();
    case Value::Kind::kBool:
      return Dynamic(v.AsBool());
    case Value::Kind::kNumber:
      if (v.IsInt()) return Dynamic(v.AsInt());
      // An integer past int64 leaves as the integer it is, never as the
      // double nearest to it.
      if (v.IsBig()) return Dynamic::Integer(v.BigNegative(), v.BigDigits());
      // Decimals leave as the nearest double, so digits beyond its precision are lost.
      return Dynamic(v.AsDouble());
    case Value::Kind::kString:
      return Dynamic(v.AsString());
    case Value::Kind::kArray:
    case Value::Kind::kSet: {
      // Dynamic gets a list for a set too, with the elements in sorted order.
      const auto& items = v.IsArray() ? v.AsArray() : v.AsSet();
      Dynamic::List l;
      l.reserve(items.size());
      for (const auto& e : items) l.push_back(ToDynamic(e));
      return Dynamic(std::move(l));
    }
    case Value::Kind::kObject: {
      Dynamic::Map m;
      for (const auto& [k, e] : v.AsObject()) {
        // Different keys may share one text, as the number 1 and the string "1" do; the later one
        // in the object's key order then replaces the earlier.
        m.insert_or_assign(k.IsString() ? k.AsString() : keyText(k), ToDynamic(e));
      }
      return Dynamic(std::move(m));
    }
  }
  return Dynamic();
}

}  // namespace qmhub::rego
