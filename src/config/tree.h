#pragma once

// The layered key store behind Load: a small tree of typed scalars,
// sequences and mappings. The defaults, the YAML file and the environment
// each become one tree; later layers are merged over earlier ones and the
// record is then decoded from the result. Internal to the config component.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/error.h"

namespace qmhub::config::detail {

struct Value {
  enum class Kind { kNull, kText, kInt, kFloat, kBool, kSeq, kMap };

  Kind kind = Kind::kNull;
  // Scalars: the text as written (kInt keeps its digits, kBool its word).
  std::string text;
  // kInt: whether `i` holds the value (false when it does not fit 64 bits).
  bool int_fits = false;
  int64_t i = 0;
  double f = 0;
  bool b = false;
  std::vector<Value> items;                              // kSeq
  std::vector<std::pair<std::string, Value>> members;    // kMap, in written order

  static Value Null() { return Value{}; }
  static Value Text(std::string s);
  static Value Int(int64_t v);
  static Value Float(double v);
  static Value Bool(bool v);
  static Value Seq(std::vector<Value> items = {});
  static Value Map();

  bool IsScalar() const {
    return kind != Kind::kSeq && kind != Kind::kMap && kind != Kind::kNull;
  }
  // A member by exact key, or nullptr.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // A member by exact key, else the first whose key differs only in ASCII
  // letter case; nullptr when neither exists.
  const Value* Lookup(std::string_view key) const;
  // Sets (replacing) a member; keeps the position of an existing one.
  void Set(std::string key, Value v);
  // "text", "integer", "decimal", "boolean", "null", "sequence", "mapping".
  const char* KindName() const;
};

// Merges incoming over into: two mappings merge key by key, recursively;
// anything else replaces the stored value whole (lists included).
void Merge(Value& into, Value incoming);

// Parses one YAML document into a tree. Plain scalars are typed by the YAML
// core schema (null, booleans, integers, decimals, else text); quoted and
// block scalars are text. The result is a mapping, or Null when the input
// holds no document. A repeated key within one mapping, a key that is not
// a scalar, a document that is not a mapping and syntax errors fail.
Result<Value> ParseYAML(std::string_view text);

}  // namespace qmhub::config::detail
