// YAML documents into the loader's key tree. yaml-cpp leaves scalars
// untyped and keeps repeated keys, so typing and the duplicate-key check
// happen here.

#include <yaml-cpp/yaml.h>

#include <map>
#include <string>
#include <string_view>

#include "config/tree.h"
#include "kit/text.h"
#include "kit/yaml_scalar.h"

namespace qmhub::config::detail {

namespace {

// An alias may point back at its own ancestor, and aliases can multiply a
// small document into a huge tree; both limits stop that early.
constexpr int kMaxDepth = 200;
constexpr size_t kMaxNodes = 100'000;

// The shared core-schema typing, with the scalar's text kept for messages.
Value resolveScalar(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  const YAMLScalar r = ResolveYAMLScalar(s, n.Tag());
  Value v;
  switch (r.kind) {
    case YAMLScalar::Kind::kNull:
      return Value::Null();
    case YAMLScalar::Kind::kBool:
      v = Value::Bool(r.b);
      break;
    case YAMLScalar::Kind::kInt:
      if (r.int_fits) {
        v = Value::Int(r.i);
      } else {
        v.kind = Value::Kind::kInt;
        v.int_fits = false;
      }
      break;
    case YAMLScalar::Kind::kFloat:
      // A decimal too large for a double is infinite, which decoding refuses.
      v = Value::Float(r.f);
      break;
    case YAMLScalar::Kind::kText:
      return Value::Text(s);
  }
  v.text = s;
  return v;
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
        // The line of each key, for the duplicate message. The names are
        // the document's own texts, which outlive the conversion.
        std::map<std::string_view, int> lines;
        for (auto it = n.begin(); it != n.end(); ++it) {
          // The iterator hands out temporaries: keep copies of the handles.
          const YAML::Node key = it->first;
          const YAML::Node value = it->second;
          const int line = key.Mark().line + 1;
          if (key.Type() != YAML::NodeType::Scalar) {
            return Unexpected(Errorf("line {}: mapping key must be a scalar", line));
          }
          const std::string& name = key.Scalar();
          if (auto [at, fresh] = lines.try_emplace(name, line); !fresh) {
            return Unexpected(Errorf("line {}: mapping key {} already defined at line {}", line,
                                     Quote(name), at->second));
          }
          auto v = convert(value, depth + 1);
          if (!v) return v;
          map.members.emplace_back(name, std::move(*v));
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
