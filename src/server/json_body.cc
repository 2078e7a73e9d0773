/*
 * Reads a JSON request body in two stages. DecodeStrictObject parses the text and refuses
 * non-objects and unknown members; the member readers then pick single values out of that object
 * and check their kinds. Failures come back as errors, with kindError giving the wording for a
 * member of the wrong kind.
 */
#include "server/json_body.h"

#include "kit/text.h"

namespace qmhub::server {
namespace {

Error kindError(const nlohmann::ordered_json& v, std::string_view name, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into member {} of type {}", v.type_name(), Quote(name),
                want);
}

}  // namespace

Result<nlohmann::ordered_json> DecodeStrictObject(std::string_view body,
                                                  std::initializer_list<std::string_view> members) {
  auto doc = ParseJSON(body);
  if (!doc) return Unexpected(doc.error());
  if (!doc->is_object()) {
    return Unexpected(Errorf("json: cannot unmarshal {} into object", doc->type_name()));
  }
  // ordered_json keeps the body's order, so the error names the first unknown member as written.
  // Names must match exactly, including case.
  for (const auto& [key, _] : doc->items()) {
    bool known = false;
    for (auto m : members) known = known || m == key;
    if (!known) return Unexpected(Errorf("json: unknown field {}", Quote(key)));
  }
  return doc;
}

Result<std::string> StringMember(const nlohmann::ordered_json& obj, std::string_view name) {
  auto it = obj.find(std::string(name));
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Unexpected(kindError(*it, name, "string"));
  return it->get<std::string>();
}

Result<std::optional<std::map<std::string, std::string>>> StringMapMember(
    const nlohmann::ordered_json& obj, std::string_view name) {
  auto it = obj.find(std::string(name));
  // None and an empty map stay distinct: {} yields a present, empty map.
  if (it == obj.end() || it->is_null()) return std::optional<std::map<std::string, std::string>>();
  if (!it->is_object()) return Unexpected(kindError(*it, name, "object of strings"));
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) {
      // A null value is refused here too. The path names the entry: the number 1 under "a" in
      // "tags" is reported as member "tags.a".
      return Unexpected(kindError(v, std::string(name) + "." + k, "string"));
    }
    out[k] = v.get<std::string>();
  }
  return std::optional(std::move(out));
}

Result<std::optional<nlohmann::ordered_json>> ObjectMember(const nlohmann::ordered_json& obj,
                                                           std::string_view name) {
  auto it = obj.find(std::string(name));
  if (it == obj.end() || it->is_null()) return std::optional<nlohmann::ordered_json>();
  if (!it->is_object()) return Unexpected(kindError(*it, name, "object"));
  // Only the outer kind is checked, and the result is a copy independent of obj.
  return std::optional(*it);
}

}  // namespace qmhub::server
