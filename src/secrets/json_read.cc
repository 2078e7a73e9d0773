/*
 * Parses JSON text and reads typed members out of an object under one shared rule: a missing or
 * null member gives the zero or absent value, a member of another type gives an error. The readers
 * get their value through member, which settles the first half, and test the type before
 * extracting, since get throws on a mismatch. readAnyMap hands nested values to toDynamic, which
 * converts them recursively.
 */
#include "secrets/json_read.h"

#include "kit/json_value.h"
#include "kit/text.h"

namespace qmhub::secrets::detail {

namespace {

// Carries the member's name and the wanted type but not the value found, which may be a secret.
Error typeError(std::string_view name, std::string_view want) {
  return Errorf("json: member {} is not {}", Quote(name), want);
}

}  // namespace

Result<Json> parseOwnJSON(std::string_view text) {
  auto j = ParseStrictJSON(text);
  // The parser's own error is dropped for a fixed text, so nothing it says about the input is
  // passed on.
  if (!j) return Unexpected(Error("json: invalid document"));
  return std::move(*j);
}

// The pointer leads into obj and holds only while obj lives unchanged. A value that is not an
// object counts as having no members.
const Json* member(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<std::string> readString(const Json& obj, std::string_view name) {
  const Json* v = member(obj, name);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return Unexpected(typeError(name, "a string"));
  return v->get<std::string>();
}

Result<bool> readBool(const Json& obj, std::string_view name) {
  const Json* v = member(obj, name);
  if (v == nullptr) return false;
  if (!v->is_boolean()) return Unexpected(typeError(name, "a boolean"));
  return v->get<bool>();
}

Result<int64_t> readInt(const Json& obj, std::string_view name) {
  const Json* v = member(obj, name);
  if (v == nullptr) return int64_t{0};
  // The parser keeps non-negative integers as unsigned, and is_number_integer accepts those too.
  // Without this branch 9223372036854775808 would turn negative.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return Unexpected(typeError(name, "an int64"));
    return static_cast<int64_t>(u);
  }
  if (!v->is_number_integer()) return Unexpected(typeError(name, "an integer"));
  return v->get<int64_t>();
}

Result<uint64_t> readUint(const Json& obj, std::string_view name) {
  const Json* v = member(obj, name);
  if (v == nullptr) return uint64_t{0};
  // Refuses -1 and also 2.0, which is stored as a float.
  if (!v->is_number_unsigned()) return Unexpected(typeError(name, "an unsigned integer"));
  return v->get<uint64_t>();
}

Result<Time> readTime(const Json& obj, std::string_view name) {
  const Json* v = member(obj, name);
  if (v == nullptr) return Time();
  if (!v->is_string()) return Unexpected(typeError(name, "a time"));
  return ParseRFC3339Nano(v->get_ref<const std::string&>());
}

Result<std::optional<std::map<std::string, std::string>>> readStringMap(const Json& obj,
                                                                        std::string_view name) {
  const Json* v = member(obj, name);
  // Absent gives an empty optional, while {} gives a present map with no entries.
  if (v == nullptr) return std::optional<std::map<std::string, std::string>>();
  if (!v->is_object()) return Unexpected(typeError(name, "an object"));
  std::map<std::string, std::string> out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    // One value that is not a string refuses the whole map; null counts as such here, not as
    // absent.
    if (!it->is_string()) return Unexpected(typeError(name, "an object of strings"));
    out[it.key()] = it->get<std::string>();
  }
  return std::optional(std::move(out));
}

namespace {

Result<Dynamic> toDynamicAt(const Json& v, int depth) {
  // Bounds the recursion and with it the stack. The outermost value has depth 1, its elements
  // depth 2.
  if (depth > kMaxDynamicJSONDepth) {
    return Unexpected(Errorf("json: nested deeper than {} levels", kMaxDynamicJSONDepth));
  }
  switch (v.type()) {
    case Json::value_t::boolean:
      return Dynamic(v.get<bool>());
    // Numbers become double, so integers beyond 2^53 may be rounded: 9007199254740993 turns into
    // 9007199254740992.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return Dynamic(v.get<double>());
    case Json::value_t::string:
      return Dynamic(v.get<std::string>());
    case Json::value_t::array: {
      Dynamic::List list;
      list.reserve(v.size());
      for (const auto& e : v) {
        auto d = toDynamicAt(e, depth + 1);
        if (!d) return d;
        list.push_back(std::move(*d));
      }
      return Dynamic(std::move(list));
    }
    case Json::value_t::object: {
      Dynamic::Map map;
      for (auto it = v.begin(); it != v.end(); ++it) {
        auto d = toDynamicAt(*it, depth + 1);
        if (!d) return d;
        map[it.key()] = std::move(*d);
      }
      return Dynamic(std::move(map));
    }
    // A null inside a list or map stays there as an empty Dynamic, so positions and keys are kept.
    default:
      return Dynamic();
  }
}

}  // namespace

Result<Dynamic> toDynamic(const Json& v) { return toDynamicAt(v, 1); }

Result<std::optional<Dynamic::Map>> readAnyMap(const Json& obj, std::string_view name) {
  const Json* v = member(obj, name);
  if (v == nullptr) return std::optional<Dynamic::Map>();
  if (!v->is_object()) return Unexpected(typeError(name, "an object"));
  // The object test above ensures that AsMap finds a map. Depth is counted from this member, not
  // from obj.
  auto d = toDynamic(*v);
  if (!d) return Unexpected(d.error());
  return std::optional(std::move(d->AsMap()));
}

}  // namespace qmhub::secrets::detail
