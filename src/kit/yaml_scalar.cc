/*
 * Decides which type a YAML scalar has from its text and tag, and turns the result into a Dynamic.
 * Plain text is tried as null, bool, integer, special float and decimal in that order, and
 * whatever matches none is text. ToDynamic needs the same text again, because a YAMLScalar does
 * not keep it.
 */
#include "kit/yaml_scalar.h"

#include <cmath>
#include <string>

#include "kit/text.h"

namespace qmhub {

namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The decimal form of the core schema:
// [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE][-+]?[0-9]+ )?
bool looksDecimal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  bool point = false;
  if (i < s.size() && s[i] == '.') {
    point = true;
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++frac_digits;
  }
  // At least one digit is needed on either side of the point: "1." and ".5" pass, "." and "+" do
  // not.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (int_digits == 0 && !point) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++exp_digits;
    // An exponent mark must be followed by digits, so "1e" and "1e+" remain text.
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

bool isInf(std::string_view s) { return s == ".inf" || s == ".Inf" || s == ".INF"; }

bool specialDecimal(std::string_view s, double& out) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    const bool neg = s[0] == '-';
    if (!isInf(s.substr(1))) return false;
    out = neg ? -INFINITY : INFINITY;
    return true;
  }
  if (isInf(s)) {
    out = INFINITY;
    return true;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    out = NAN;
    return true;
  }
  return false;
}

bool allOf(std::string_view s, bool (*pred)(char)) {
  // Empty input fails, so a bare sign is not taken for an integer.
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool isOctal(char c) { return c >= '0' && c <= '7'; }
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The integer forms of the core schema: [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+.
// Gives the digits and their base, or base 0 when s is no integer.
int integerForm(std::string_view s, std::string_view& digits) {
  // The prefixed forms take no sign: "-0x1F" matches none of the three and ends up as text. A
  // leading zero alone does not mean octal, so "017" is base 10.
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && allOf(s.substr(2), isOctal)) {
    digits = s.substr(2);
    return 8;
  }
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && allOf(s.substr(2), isHex)) {
    digits = s.substr(2);
    return 16;
  }
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (allOf(body, isDigit)) {
    // The sign stays in digits for ParseInt to read, while a base prefix is cut off.
    digits = s;
    return 10;
  }
  return 0;
}

YAMLScalar make(YAMLScalar::Kind k) {
  YAMLScalar s;
  s.kind = k;
  return s;
}

}  // namespace

YAMLScalar ResolvePlainYAMLScalar(std::string_view s) {
  using K = YAMLScalar::Kind;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return make(K::kNull);
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" ||
      s == "FALSE") {
    YAMLScalar out = make(K::kBool);
    out.b = s[0] == 't' || s[0] == 'T';
    return out;
  }
  std::string_view digits;
  // Must come before looksDecimal, which also matches "12" and would make it a float.
  if (int base = integerForm(s, digits); base != 0) {
    YAMLScalar out = make(K::kInt);
    if (auto n = ParseInt(digits, base, 64)) {
      out.i = *n;
    } else {
      out.int_fits = false;  // the only failure left is the range
    }
    return out;
  }
  double special = 0;
  if (specialDecimal(s, special)) {
    YAMLScalar out = make(K::kFloat);
    out.f = special;
    return out;
  }
  if (looksDecimal(s)) {
    auto d = ParseFloat(s, 64);
    // A decimal out of range is still a float: it becomes infinity with the sign of the text.
    // looksDecimal has ensured that s is not empty.
    if (!d && !Is(d.error(), kErrNumRange)) return make(K::kText);
    YAMLScalar out = make(K::kFloat);
    out.f = d ? *d : (s[0] == '-' ? -INFINITY : INFINITY);
    return out;
  }
  return make(K::kText);
}

YAMLScalar ResolveYAMLScalar(std::string_view text, std::string_view tag) {
  if (tag == "?") return ResolvePlainYAMLScalar(text);
  if (tag.starts_with(kTagPrefix)) {
    std::string_view name = tag.substr(kTagPrefix.size());
    // These tags do not force a type; the text still decides. "abc" tagged as int resolves to
    // text, and "1.5" to a float. Other tags give text, even for "12".
    if (name == "int" || name == "float" || name == "bool" || name == "null") {
      return ResolvePlainYAMLScalar(text);
    }
  }
  return make(YAMLScalar::Kind::kText);
}

// text must be the text this scalar was resolved from; it is used for kText and for integers that
// did not fit.
Dynamic YAMLScalar::ToDynamic(std::string_view text) const {
  switch (kind) {
    case Kind::kNull:
      return Dynamic();
    case Kind::kBool:
      return Dynamic(b);
    case Kind::kInt:
      if (int_fits) return Dynamic(i);
      {
        // Digits beyond 64 bits, possibly with a base prefix: the nearest
        // double of a decimal, else the text itself.
        auto d = ParseFloat(text, 64);
        if (d) return Dynamic(*d);
        // An integer too large even for a double becomes infinity. text[0] exists because an
        // integer has at least one digit.
        if (Is(d.error(), kErrNumRange)) return Dynamic(text[0] == '-' ? -INFINITY : INFINITY);
        return Dynamic(text);
      }
    case Kind::kFloat:
      return Dynamic(f);
    case Kind::kText:
      return Dynamic(text);
  }
  return Dynamic();
}

}  // namespace qmhub
