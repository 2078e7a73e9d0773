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

Value Value::Float(double d) {
  Value v;
  v.v_ = d;
  return v;
}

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

Value Value::FromSet(Set s) {
  std::sort(s.begin(), s.end());
  s.erase(std::unique(s.begin(), s.end()), s.end());
  Value v;
  v.v_ = std::make_shared<const SetBox>(SetBox{std::move(s)});
  return v;
}

Value Value::FromObject(Object o) {
  std::sort(o.begin(), o.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Value v;
  v.v_ = std::make_shared<const ObjBox>(ObjBox{std::move(o)});
  return v;
}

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

double Value::AsDouble() const {
  if (const auto* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  if (const auto* b = std::get_if<BigPtr>(&v_)) {
    double d = std::strtod((*b)->digits.c_str(), nullptr);
    return (*b)->negative ? -d : d;
  }
  return std::get<double>(v_);
}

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
  std::string digits;
};

Mag magOf(const Value& v) {
  if (v.IsBig()) return {v.BigNegative(), v.BigDigits()};
  if (v.IsInt()) {
    int64_t i = v.AsInt();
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

int compareMag(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compareSigned(const Mag& a, const Mag& b) {
  bool za = a.digits == "0", zb = b.digits == "0";
  bool na = a.negative && !za, nb = b.negative && !zb;
  if (na != nb) return na ? -1 : 1;
  int c = compareMag(a.digits, b.digits);
  return na ? -c : c;
}

// A big integer against another number, exactly.
int compareBig(const Value& a, const Value& b) {
  auto finite = [](const Value& v) {
    return !v.IsNumber() || v.IsInt() || v.IsBig() || std::isfinite(v.AsDouble());
  };
  if (!finite(a) || !finite(b)) {
    double x = a.AsDouble(), y = b.AsDouble();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  auto split = [](const Value& v) -> std::pair<Mag, double> {
    if (v.IsInt() || v.IsBig()) return {magOf(v), 0.0};
    double x = v.AsDouble();
    double t = std::trunc(x);
    return {magOf(Value::Float(t)), x - t};
  };
  auto [ma, fa] = split(a);
  auto [mb, fb] = split(b);
  if (int c = compareSigned(ma, mb); c != 0) return c;
  return fa < fb ? -1 : (fa > fb ? 1 : 0);
}

int compareNumbers(const Value& a, const Value& b) {
  if (a.IsBig() || b.IsBig()) return compareBig(a, b);
  if (a.IsInt() && b.IsInt()) {
    return a.AsInt() < b.AsInt() ? -1 : (a.AsInt() > b.AsInt() ? 1 : 0);
  }
  // long double holds every int64 exactly on this platform.
  long double x = a.IsInt() ? static_cast<long double>(a.AsInt()) : a.AsDouble();
  long double y = b.IsInt() ? static_cast<long double>(b.AsInt()) : b.AsDouble();
  return x < y ? -1 : (x > y ? 1 : 0);
}

template <class Seq, class Cmp>
int compareSeq(const Seq& a, const Seq& b, Cmp cmp) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = cmp(a[i], b[i]); c != 0) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace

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

void appendNumber(std::string& out, const Value& v) {
  if (v.IsBig()) {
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
      return Value::Float(f);
    }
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
    borrow = d < 0;
    if (d < 0) d += 10;
    out.push_back(static_cast<char>('0' + d));
  }
  while (out.size() > 1 && out.back() == '0') out.pop_back();
  std::reverse(out.begin(), out.end());
  return out;
}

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

Value signedSum(const Mag& a, const Mag& b) {
  if (a.negative == b.negative) return Value::BigInt(a.negative, addMag(a.digits, b.digits));
  int c = compareMag(a.digits, b.digits);
  if (c == 0) return Value::Int(0);
  if (c > 0) return Value::BigInt(a.negative, subMag(a.digits, b.digits));
  return Value::BigInt(b.negative, subMag(b.digits, a.digits));
}

}  // namespace

std::optional<Value> IntegerArith(char op, const Value& a, const Value& b, size_t max_digits) {
  auto integral = [](const Value& v) { return v.IsInt() || v.IsBig(); };
  if (!integral(a) || !integral(b)) return std::nullopt;
  Mag x = magOf(a), y = magOf(b);
  if (x.digits.size() + y.digits.size() > max_digits) return std::nullopt;
  switch (op) {
    case '+':
      return signedSum(x, y);
    case '-':
      y.negative = !y.negative;
      return signedSum(x, y);
    case '*':
      return Value::BigInt(x.negative != y.negative, mulMag(x.digits, y.digits));
    default:
      return std::nullopt;
  }
}

Dynamic ToDynamic(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return Dynamic();
    case Value::Kind::kBool:
      return Dynamic(v.AsBool());
    case Value::Kind::kNumber:
      if (v.IsInt()) return Dynamic(v.AsInt());
      return Dynamic(v.AsDouble());
    case Value::Kind::kString:
      return Dynamic(v.AsString());
    case Value::Kind::kArray:
    case Value::Kind::kSet: {
      const auto& items = v.IsArray() ? v.AsArray() : v.AsSet();
      Dynamic::List l;
      l.reserve(items.size());
      for (const auto& e : items) l.push_back(ToDynamic(e));
      return Dynamic(std::move(l));
    }
    case Value::Kind::kObject: {
      Dynamic::Map m;
      for (const auto& [k, e] : v.AsObject()) {
        m.insert_or_assign(k.IsString() ? k.AsString() : keyText(k), ToDynamic(e));
      }
      return Dynamic(std::move(m));
    }
  }
  return Dynamic();
}

}  // namespace qmhub::rego
