#include "rego/builtins.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "kit/text.h"
#include "kit/time.h"
#include "kit/utf8.h"

namespace qmhub::rego::internal {

namespace {

using Args = std::span<const Value>;
using Out = std::optional<Value>;

Value number(double d) {
  if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) {
    return Value::Int(static_cast<int64_t>(d));
  }
  return Value::Float(d);
}

const std::vector<Value>* elements(const Value& v) {
  if (v.IsArray()) return &v.AsArray();
  if (v.IsSet()) return &v.AsSet();
  return nullptr;
}

std::vector<char32_t> runes(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    out.push_back(r);
    s.remove_prefix(std::max<size_t>(n, 1));
  }
  return out;
}

std::string fromRunes(const std::vector<char32_t>& rs, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) AppendRune(out, rs[i]);
  return out;
}

// ---- aggregates ----
Out bCount(BuiltinHost&, Args a) {
  if (a[0].IsString()) return Value::Int(static_cast<int64_t>(RuneCount(a[0].AsString())));
  if (a[0].IsObject()) return Value::Int(static_cast<int64_t>(a[0].AsObject().size()));
  if (const auto* e = elements(a[0])) return Value::Int(static_cast<int64_t>(e->size()));
  return std::nullopt;
}

Out bSum(BuiltinHost&, Args a) {
  const auto* e = elements(a[0]);
  if (!e) return std::nullopt;
  int64_t isum = 0;
  bool exact = true;
  for (const auto& v : *e) {
    if (!v.IsNumber()) return std::nullopt;
    if (exact && (!v.IsInt() || __builtin_add_overflow(isum, v.AsInt(), &isum))) exact = false;
  }
  if (exact) return Value::Int(isum);
  double dsum = 0;
  for (const auto& v : *e) dsum += v.AsDouble();
  return number(dsum);
}

Out bMax(BuiltinHost&, Args a) {
  const auto* e = elements(a[0]);
  if (!e || e->empty()) return std::nullopt;
  return *std::max_element(e->begin(), e->end());
}

Out bMin(BuiltinHost&, Args a) {
  const auto* e = elements(a[0]);
  if (!e || e->empty()) return std::nullopt;
  return *std::min_element(e->begin(), e->end());
}

Out bSort(BuiltinHost& h, Args a) {
  const auto* e = elements(a[0]);
  if (!e) return std::nullopt;
  if (e->size() > 10000) h.Check();
  Array out = *e;
  if (a[0].IsArray()) std::sort(out.begin(), out.end());
  return Value::FromArray(std::move(out));
}

// ---- numbers ----
Out bAbs(BuiltinHost&, Args a) {
  if (!a[0].IsNumber()) return std::nullopt;
  if (a[0].IsInt() && a[0].AsInt() != std::numeric_limits<int64_t>::min()) {
    return Value::Int(a[0].AsInt() < 0 ? -a[0].AsInt() : a[0].AsInt());
  }
  return Value::Float(std::fabs(a[0].AsDouble()));
}

Out bRound(BuiltinHost&, Args a) {
  if (!a[0].IsNumber()) return std::nullopt;
  if (a[0].IsInt()) return a[0];
  return number(std::round(a[0].AsDouble()));
}

Out bToNumber(BuiltinHost&, Args a) {
  const Value& v = a[0];
  switch (v.kind()) {
    case Value::Kind::kNull:
      return Value::Int(0);
    case Value::Kind::kBool:
      return Value::Int(v.AsBool() ? 1 : 0);
    case Value::Kind::kNumber:
      return v;
    case Value::Kind::kString: {
      const std::string& s = v.AsString();
      if (s.empty()) return std::nullopt;
      for (char c : s) {
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.' ||
              c == 'e' || c == 'E')) {
          return std::nullopt;
        }
      }
      if (auto i = ParseInt(s, 10, 64)) return Value::Int(*i);
      auto d = ParseFloat(s, 64);
      if (!d || !std::isfinite(*d)) return std::nullopt;
      return Value::Float(*d);
    }
    default:
      return std::nullopt;
  }
}

Out bFormatInt(BuiltinHost&, Args a) {
  if (!a[0].IsNumber() || !a[1].IsNumber()) return std::nullopt;
  auto base = a[1].ToInt();
  if (!base || (*base != 2 && *base != 8 && *base != 10 && *base != 16)) return std::nullopt;
  double t = std::trunc(a[0].AsDouble());
  int64_t n;
  if (a[0].IsInt()) {
    n = a[0].AsInt();
  } else {
    if (!std::isfinite(t) || std::fabs(t) >= 9.2e18) return std::nullopt;
    n = static_cast<int64_t>(t);
  }
  bool neg = n < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string digits;
  do {
    digits += "0123456789abcdef"[u % static_cast<uint64_t>(*base)];
    u /= static_cast<uint64_t>(*base);
  } while (u);
  if (neg) digits += '-';
  std::reverse(digits.begin(), digits.end());
  return Value::String(std::move(digits));
}

Out bRange(BuiltinHost& h, Args a) {
  auto from = a[0].IsNumber() ? a[0].ToInt() : std::nullopt;
  auto to = a[1].IsNumber() ? a[1].ToInt() : std::nullopt;
  if (!from || !to) return std::nullopt;
  __int128 n = static_cast<__int128>(*to) - *from;
  if (n < 0) n = -n;
  n += 1;
  if (n > h.limits().max_collection) {
    h.Fail(fmt::format("numbers.range: {} elements exceed the limit of {}",
                       static_cast<long double>(n), h.limits().max_collection));
  }
  Array out;
  out.reserve(static_cast<size_t>(n));
  int64_t step = *to >= *from ? 1 : -1;
  for (int64_t i = *from;; i += step) {
    out.push_back(Value::Int(i));
    if ((out.size() & 4095) == 0) h.Check();
    if (i == *to) break;
  }
  return Value::FromArray(std::move(out));
}

// ---- strings ----
Out bConcat(BuiltinHost&, Args a) {
  const auto* e = elements(a[1]);
  if (!a[0].IsString() || !e) return std::nullopt;
  std::string out;
  bool first = true;
  for (const auto& v : *e) {
    if (!v.IsString()) return std::nullopt;
    if (!first) out += a[0].AsString();
    first = false;
    out += v.AsString();
  }
  return Value::String(std::move(out));
}

bool twoStrings(Args a) { return a[0].IsString() && a[1].IsString(); }

Out bContains(BuiltinHost&, Args a) {
  if (!twoStrings(a)) return std::nullopt;
  return Value::Bool(a[0].AsString().find(a[1].AsString()) != std::string::npos);
}

Out bStartsWith(BuiltinHost&, Args a) {
  if (!twoStrings(a)) return std::nullopt;
  return Value::Bool(a[0].AsString().starts_with(a[1].AsString()));
}

Out bEndsWith(BuiltinHost&, Args a) {
  if (!twoStrings(a)) return std::nullopt;
  return Value::Bool(a[0].AsString().ends_with(a[1].AsString()));
}

Out bLower(BuiltinHost&, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  std::string s = a[0].AsString();
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return Value::String(std::move(s));
}

Out bUpper(BuiltinHost&, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  std::string s = a[0].AsString();
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return Value::String(std::move(s));
}

Out bSplit(BuiltinHost&, Args a) {
  if (!twoStrings(a)) return std::nullopt;
  const std::string& s = a[0].AsString();
  const std::string& d = a[1].AsString();
  Array out;
  if (d.empty()) {
    for (char32_t r : runes(s)) {
      std::string one;
      AppendRune(one, r);
      out.push_back(Value::String(std::move(one)));
    }
    return Value::FromArray(std::move(out));
  }
  size_t start = 0;
  while (true) {
    size_t at = s.find(d, start);
    if (at == std::string::npos) break;
    out.push_back(Value::String(s.substr(start, at - start)));
    start = at + d.size();
  }
  out.push_back(Value::String(s.substr(start)));
  return Value::FromArray(std::move(out));
}

Out bTrim(BuiltinHost&, Args a) {
  if (!twoStrings(a)) return std::nullopt;
  auto rs = runes(a[0].AsString());
  auto cut = runes(a[1].AsString());
  auto in = [&](char32_t r) { return std::find(cut.begin(), cut.end(), r) != cut.end(); };
  size_t from = 0, to = rs.size();
  while (from < to && in(rs[from])) ++from;
  while (to > from && in(rs[to - 1])) --to;
  return Value::String(fromRunes(rs, from, to));
}

Out bTrimSpace(BuiltinHost&, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  return Value::String(std::string(TrimSpace(a[0].AsString())));
}

Out bReplace(BuiltinHost&, Args a) {
  if (!a[0].IsString() || !a[1].IsString() || !a[2].IsString()) return std::nullopt;
  const std::string& s = a[0].AsString();
  const std::string& from = a[1].AsString();
  const std::string& to = a[2].AsString();
  std::string out;
  if (from.empty()) {
    // Inserted before every character and at the end.
    for (char32_t r : runes(s)) {
      out += to;
      AppendRune(out, r);
    }
    out += to;
    return Value::String(std::move(out));
  }
  size_t start = 0;
  while (true) {
    size_t at = s.find(from, start);
    if (at == std::string::npos) break;
    out.append(s, start, at - start);
    out += to;
    start = at + from.size();
  }
  out.append(s, start);
  return Value::String(std::move(out));
}

Out bIndexOf(BuiltinHost&, Args a) {
  if (!twoStrings(a)) return std::nullopt;
  size_t at = a[0].AsString().find(a[1].AsString());
  if (at == std::string::npos) return Value::Int(-1);
  return Value::Int(
      static_cast<int64_t>(RuneCount(std::string_view(a[0].AsString()).substr(0, at))));
}

Out bSubstring(BuiltinHost&, Args a) {
  if (!a[0].IsString() || !a[1].IsNumber() || !a[2].IsNumber()) return std::nullopt;
  auto start = a[1].ToInt();
  auto length = a[2].ToInt();
  if (!start || !length || *start < 0) return std::nullopt;
  auto rs = runes(a[0].AsString());
  size_t from = std::min(static_cast<size_t>(*start), rs.size());
  size_t to = *length < 0
                  ? rs.size()
                  : std::min(rs.size(), from + static_cast<size_t>(std::min<int64_t>(
                                                   *length, static_cast<int64_t>(rs.size()))));
  return Value::String(fromRunes(rs, from, to));
}

// sprintf with the verbs %v, %s, %d, %q, %f, %x and %%.
Out bSprintf(BuiltinHost&, Args a) {
  if (!a[0].IsString() || !a[1].IsArray()) return std::nullopt;
  const std::string& f = a[0].AsString();
  const Array& args = a[1].AsArray();
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out += f[i];
      continue;
    }
    if (i + 1 >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    const Value& v = args[next++];
    switch (verb) {
      case 'v':
        out += ToText(v);
        break;
      case 's':
        out += ToText(v);
        break;
      case 'q':
        out += v.IsString() ? Quote(v.AsString()) : ToText(v);
        break;
      case 'd': {
        auto n = v.IsNumber() ? v.ToInt() : std::nullopt;
        if (!n) return std::nullopt;
        out += std::to_string(*n);
        break;
      }
      case 'f':
        if (!v.IsNumber()) return std::nullopt;
        out += FormatFixed(v.AsDouble(), 6);
        break;
      case 'x':
        if (v.IsString()) {
          for (unsigned char c : v.AsString()) out += fmt::format("{:02x}", c);
        } else if (auto n = v.IsNumber() ? v.ToInt() : std::nullopt) {
          out += *n < 0 ? fmt::format("-{:x}", 0 - static_cast<uint64_t>(*n))
                        : fmt::format("{:x}", *n);
        } else {
          return std::nullopt;
        }
        break;
      default:
        return std::nullopt;
    }
  }
  if (next < args.size()) {
    out += "%!(EXTRA";
    for (size_t i = next; i < args.size(); ++i) out += (i == next ? " " : ", ") + ToText(args[i]);
    out += ")";
  }
  return Value::String(std::move(out));
}

Out bRegexMatch(BuiltinHost& h, Args a) {
  if (!twoStrings(a)) return std::nullopt;
  if (a[1].AsString().size() > 65536) h.Check();
  RE2::Options o;
  o.set_log_errors(false);
  RE2 re(a[0].AsString(), o);
  if (!re.ok()) return std::nullopt;
  return Value::Bool(RE2::PartialMatch(a[1].AsString(), re));
}

// ---- collections ----
Out bObjectGet(BuiltinHost&, Args a) {
  if (!a[0].IsObject()) return std::nullopt;
  if (!a[1].IsArray()) {
    const Value* v = a[0].Get(a[1]);
    return v ? *v : a[2];
  }
  const Value* cur = &a[0];
  for (const auto& k : a[1].AsArray()) {
    if (cur->IsObject()) {
      cur = cur->Get(k);
    } else if (cur->IsArray()) {
      auto i = k.IsNumber() ? k.ToInt() : std::nullopt;
      cur = i && *i >= 0 && static_cast<size_t>(*i) < cur->AsArray().size()
                ? &cur->AsArray()[static_cast<size_t>(*i)]
                : nullptr;
    } else if (cur->IsSet()) {
      cur = cur->Contains(k) ? &k : nullptr;
    } else {
      cur = nullptr;
    }
    if (!cur) return a[2];
  }
  return *cur;
}

Out bObjectKeys(BuiltinHost&, Args a) {
  if (!a[0].IsObject()) return std::nullopt;
  Set s;
  for (const auto& [k, v] : a[0].AsObject()) s.push_back(k);
  return Value::FromSet(std::move(s));
}

Out bUnion(BuiltinHost&, Args a) {
  if (!a[0].IsSet()) return std::nullopt;
  Set out;
  for (const auto& s : a[0].AsSet()) {
    if (!s.IsSet()) return std::nullopt;
    out.insert(out.end(), s.AsSet().begin(), s.AsSet().end());
  }
  return Value::FromSet(std::move(out));
}

Out bIntersection(BuiltinHost&, Args a) {
  if (!a[0].IsSet()) return std::nullopt;
  std::optional<Set> out;
  for (const auto& s : a[0].AsSet()) {
    if (!s.IsSet()) return std::nullopt;
    if (!out) {
      out = s.AsSet();
      continue;
    }
    Set next;
    std::set_intersection(out->begin(), out->end(), s.AsSet().begin(), s.AsSet().end(),
                          std::back_inserter(next));
    out = std::move(next);
  }
  return Value::FromSet(out ? std::move(*out) : Set{});
}

Out bArrayConcat(BuiltinHost&, Args a) {
  if (!a[0].IsArray() || !a[1].IsArray()) return std::nullopt;
  Array out = a[0].AsArray();
  out.insert(out.end(), a[1].AsArray().begin(), a[1].AsArray().end());
  return Value::FromArray(std::move(out));
}

// ---- types ----
template <Value::Kind K>
Out bIs(BuiltinHost&, Args a) {
  return Value::Bool(a[0].kind() == K);
}

Out bTypeName(BuiltinHost&, Args a) { return Value::String(std::string(a[0].TypeName())); }

constexpr std::array kTable = {
    BuiltinInfo{"abs", 1, bAbs},
    BuiltinInfo{"array.concat", 2, bArrayConcat},
    BuiltinInfo{"concat", 2, bConcat},
    BuiltinInfo{"contains", 2, bContains},
    BuiltinInfo{"count", 1, bCount},
    BuiltinInfo{"endswith", 2, bEndsWith},
    BuiltinInfo{"format_int", 2, bFormatInt},
    BuiltinInfo{"http.send", 1, nullptr},
    BuiltinInfo{"indexof", 2, bIndexOf},
    BuiltinInfo{"intersection", 1, bIntersection},
    BuiltinInfo{"is_array", 1, bIs<Value::Kind::kArray>},
    BuiltinInfo{"is_boolean", 1, bIs<Value::Kind::kBool>},
    BuiltinInfo{"is_null", 1, bIs<Value::Kind::kNull>},
    BuiltinInfo{"is_number", 1, bIs<Value::Kind::kNumber>},
    BuiltinInfo{"is_object", 1, bIs<Value::Kind::kObject>},
    BuiltinInfo{"is_set", 1, bIs<Value::Kind::kSet>},
    BuiltinInfo{"is_string", 1, bIs<Value::Kind::kString>},
    BuiltinInfo{"lower", 1, bLower},
    BuiltinInfo{"max", 1, bMax},
    BuiltinInfo{"min", 1, bMin},
    BuiltinInfo{"net.cidr_contains", 2, nullptr},
    BuiltinInfo{"net.cidr_contains_matches", 2, nullptr},
    BuiltinInfo{"net.cidr_expand", 1, nullptr},
    BuiltinInfo{"net.cidr_intersects", 2, nullptr},
    BuiltinInfo{"net.cidr_is_valid", 1, nullptr},
    BuiltinInfo{"net.cidr_merge", 1, nullptr},
    BuiltinInfo{"net.lookup_ip_addr", 1, nullptr},
    BuiltinInfo{"numbers.range", 2, bRange},
    BuiltinInfo{"object.get", 3, bObjectGet},
    BuiltinInfo{"object.keys", 1, bObjectKeys},
    BuiltinInfo{"opa.runtime", 0, nullptr},
    BuiltinInfo{"regex.match", 2, bRegexMatch},
    BuiltinInfo{"replace", 3, bReplace},
    BuiltinInfo{"round", 1, bRound},
    BuiltinInfo{"sort", 1, bSort},
    BuiltinInfo{"split", 2, bSplit},
    BuiltinInfo{"sprintf", 2, bSprintf},
    BuiltinInfo{"startswith", 2, bStartsWith},
    BuiltinInfo{"substring", 3, bSubstring},
    BuiltinInfo{"sum", 1, bSum},
    BuiltinInfo{"to_number", 1, bToNumber},
    BuiltinInfo{"trim", 2, bTrim},
    BuiltinInfo{"trim_space", 1, bTrimSpace},
    BuiltinInfo{"type_name", 1, bTypeName},
    BuiltinInfo{"union", 1, bUnion},
    BuiltinInfo{"upper", 1, bUpper},
};

}  // namespace

std::span<const BuiltinInfo> CoreBuiltins() { return kTable; }

std::span<const BuiltinInfo> AllBuiltins() {
  static const std::vector<BuiltinInfo> all = [] {
    std::vector<BuiltinInfo> v;
    for (auto family : {CoreBuiltins(), CodecBuiltins(), TokenBuiltins(), TimeBuiltins(),
                        CryptoBuiltins()}) {
      v.insert(v.end(), family.begin(), family.end());
    }
    std::sort(v.begin(), v.end(),
              [](const BuiltinInfo& a, const BuiltinInfo& b) { return a.name < b.name; });
    return v;
  }();
  return all;
}

int FindBuiltin(std::string_view name) {
  auto all = AllBuiltins();
  auto it = std::lower_bound(all.begin(), all.end(), name,
                             [](const BuiltinInfo& b, std::string_view n) { return b.name < n; });
  if (it == all.end() || it->name != name) return -1;
  return static_cast<int>(it - all.begin());
}

}  // namespace qmhub::rego::internal
