// YAML documents into the loader's key tree. yaml-cpp leaves scalars
// untyped and keeps repeated keys, so typing and the duplicate-key check
// happen here.

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <string>

#include "config/tree.h"
#include "kit/text.h"

namespace qmhub::config::detail {

namespace {

// An alias may point back at its own ancestor, and aliases can multiply a
// small document into a huge tree; both limits stop that early.
constexpr int kMaxDepth = 200;
constexpr size_t kMaxNodes = 100'000;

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
  if (int_digits == 0 && frac_digits == 0) return false;
  if (int_digits == 0 && !point) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

bool specialDecimal(std::string_view s, double& out) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
    if (body == ".inf" || body == ".Inf" || body == ".INF") {
      out = neg ? -INFINITY : INFINITY;
      return true;
    }
    return false;
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    out = INFINITY;
    return true;
  }
  if (body == ".nan" || body == ".NaN" || body == ".NAN") {
    out = NAN;
    return true;
  }
  return false;
}

// Types a plain scalar by the core schema.
Value resolvePlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value::Null();
  if (s == "true" || s == "True" || s == "TRUE") {
    Value v = Value::Bool(true);
    v.text = s;
    return v;
  }
  if (s == "false" || s == "False" || s == "FALSE") {
    Value v = Value::Bool(false);
    v.text = s;
    return v;
  }
  if (auto n = ParseInt(s, 0, 64)) {
    Value v = Value::Int(*n);
    v.text = s;
    return v;
  } else if (Is(n.error(), kErrNumRange)) {
    Value v;
    v.kind = Value::Kind::kInt;
    v.text = s;
    v.int_fits = false;
    return v;
  }
  double special = 0;
  if (specialDecimal(s, special)) {
    Value v = Value::Float(special);
    v.text = s;
    return v;
  }
  if (looksDecimal(s)) {
    auto d = ParseFloat(s, 64);
    if (!d && !Is(d.error(), kErrNumRange)) return Value::Text(s);
    // Too large for a double: kept as infinite, which decoding refuses.
    Value v = Value::Float(d ? *d : (s[0] == '-' ? -INFINITY : INFINITY));
    v.text = s;
    return v;
  }
  return Value::Text(s);
}

Value resolveScalar(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  if (tag == "?") return resolvePlain(n.Scalar());
  if (std::string_view(tag).starts_with(kTagPrefix)) {
    std::string_view name = std::string_view(tag).substr(kTagPrefix.size());
    if (name == "int" || name == "float" || name == "bool" || name == "null") {
      return resolvePlain(n.Scalar());
    }
  }
  // Quoted and block scalars, !!str and application tags: text.
  return Value::Text(n.Scalar());
}

class Converter {
 public:
  Result<Value> convert(const YAML::Node& n, int depth) {
    if (depth > kMaxDepth) {
      return Unexpected(Errorf("document nests deeper than {} levels", kMaxDepth));
    }
    if (++nodes_ > kMaxNodes) {
      return Unexpected(Errorf("document expands to more than {} nodes", kMaxNodes));
    }
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return Value::Null();
      case YAML::NodeType::Scalar:
        return resolveScalar(n);
      case YAML::NodeType::Sequence: {
        Value seq = Value::Seq();
        for (const auto& item : n) {
          auto v = convert(item, depth + 1);
          if (!v) return v;
          seq.items.push_back(std::move(*v));
        }
        return seq;
      }
      case YAML::NodeType::Map: {
        Value map = Value::Map();
        std::vector<int> lines;  // line of each key, for the duplicate message
        for (auto it = n.begin(); it != n.end(); ++it) {
          // The iterator hands out temporaries: keep copies of the handles.
          const YAML::Node key = it->first;
          const YAML::Node value = it->second;
          const int line = key.Mark().line + 1;
          if (key.Type() != YAML::NodeType::Scalar) {
            return Unexpected(Errorf("line {}: mapping key must be a scalar", line));
          }
          const std::string& name = key.Scalar();
          for (size_t i = 0; i < map.members.size(); ++i) {
            if (map.members[i].first == name) {
              return Unexpected(Errorf("line {}: mapping key {} already defined at line {}", line,
                                       Quote(name), lines[i]));
            }
          }
          auto v = convert(value, depth + 1);
          if (!v) return v;
          map.members.emplace_back(name, std::move(*v));
          lines.push_back(line);
        }
        return map;
      }
    }
    return Value::Null();
  }

 private:
  size_t nodes_ = 0;
};

}  // namespace

Result<Value> ParseYAML(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Unexpected(Error(e.what()));
  } catch (const std::exception& e) {
    return Unexpected(Error(e.what()));
  }
  try {
    Converter conv;
    auto v = conv.convert(root, 0);
    if (!v) return v;
    if (v->kind != Value::Kind::kNull && v->kind != Value::Kind::kMap) {
      return Unexpected(Errorf("document is a {}, not a mapping", v->KindName()));
    }
    return v;
  } catch (const std::exception& e) {
    return Unexpected(Error(e.what()));
  }
}

}  // namespace qmhub::config::detail
