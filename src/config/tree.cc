/*
 * Builds typed tree nodes, finds and sets members of a mapping, and lays one tree over another. A
 * mapping is a vector of pairs searched from the front, which keeps the written order and makes
 * each lookup linear. Set and Merge search by exact key before they append; code that adds to
 * members directly has to do the same to keep keys unique.
 */
#include "config/tree.h"

#include <string>

#include "kit/text.h"

namespace qmhub::config::detail {

namespace {
// Folds A to Z only, independent of the locale; all other bytes must be equal.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

Value Value::Text(std::string s) {
  Value v;
  v.kind = Kind::kText;
  v.text = std::move(s);
  return v;
}

Value Value::Int(int64_t n) {
  Value v;
  v.kind = Kind::kInt;
  v.i = n;
  v.int_fits = true;
  v.text = std::to_string(n);
  return v;
}

Value Value::Float(double d) {
  Value v;
  v.kind = Kind::kFloat;
  v.f = d;
  v.text = FormatFloat(d);
  return v;
}

Value Value::Bool(bool b) {
  Value v;
  v.kind = Kind::kBool;
  v.b = b;
  v.text = b ? "true" : "false";
  return v;
}

Value Value::Seq(std::vector<Value> items) {
  Value v;
  v.kind = Kind::kSeq;
  v.items = std::move(items);
  return v;
}

Value Value::Map() {
  Value v;
  v.kind = Kind::kMap;
  return v;
}

const Value* Value::Find(std::string_view key) const {
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  for (auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

// The exact pass covers the whole list first. With members "Name" and "name", asking for "name"
// finds the second and "NAME" the first.
const Value* Value::Lookup(std::string_view key) const {
  if (const Value* v = Find(key)) return v;
  for (const auto& [k, v] : members) {
    if (equalFold(k, key)) return &v;
  }
  return nullptr;
}

void Value::Set(std::string key, Value v) {
  if (Value* existing = Find(key)) {
    *existing = std::move(v);
    return;
  }
  members.emplace_back(std::move(key), std::move(v));
}

const char* Value::KindName() const {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kText: return "text";
    case Kind::kInt: return "integer";
    case Kind::kFloat: return "decimal";
    case Kind::kBool: return "boolean";
    case Kind::kSeq: return "sequence";
    case Kind::kMap: return "mapping";
  }
  return "value";
}

void Merge(Value& into, Value incoming) {
  // A null on the incoming side is not a mapping either, so it replaces a whole stored mapping.
  if (into.kind != Value::Kind::kMap || incoming.kind != Value::Kind::kMap) {
    into = std::move(incoming);
    return;
  }
  for (auto& [key, v] : incoming.members) {
    if (Value* existing = into.Find(key)) {
      // Merging {a: {y: 3}} over {a: {x: 1, y: 2}} recurses into a and gives {a: {x: 1, y: 3}}.
      Merge(*existing, std::move(v));
    } else {
      into.members.emplace_back(std::move(key), std::move(v));
    }
  }
}

}  // namespace qmhub::config::detail
