#pragma once

// The strict reading of a REST request body: one JSON object whose members
// are all among the resource's known names. Shared by the REST resources
// that refuse unknown members (events, outbound webhook subscriptions).
// Pulls in nlohmann/json: include it from .cc files only.
//
//   auto obj = DecodeStrictObject(req.body, {"type", "source", "tags"});
//   if (!obj) return WriteJSONError(res, 400, "decode body: " + obj.error().message());
//   auto type = StringMember(*obj, "type");   // "" when absent or null

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kit/error.h"
#include "kit/json_value.h"

namespace qmhub::server {

// Errors: the parser's ("json: unexpected end of JSON input", ...), a
// document that is not an object ("json: cannot unmarshal array into
// object"), the first unknown member ("json: unknown field \"id\"").
Result<nlohmann::ordered_json> DecodeStrictObject(std::string_view body,
                                                  std::initializer_list<std::string_view> members);

// The member as text; absent or null gives the empty text, another kind
// "json: cannot unmarshal <kind> into member \"<name>\" of type string".
Result<std::string> StringMember(const nlohmann::ordered_json& obj, std::string_view name);
// The member as an object of texts; absent or null gives none.
Result<std::optional<std::map<std::string, std::string>>> StringMapMember(
    const nlohmann::ordered_json& obj, std::string_view name);
// The member as an object of any values; absent or null gives none.
Result<std::optional<nlohmann::ordered_json>> ObjectMember(const nlohmann::ordered_json& obj,
                                                           std::string_view name);

}  // namespace qmhub::server
