#pragma once

// Bridges nlohmann JSON trees and the system's JSON form. Output goes through
// JsonWriter, so trees print exactly like everything else: ordered_json keeps
// its member order, json (whose objects are sorted maps) prints keys in byte
// order, integers stay exact (also above 2^63), doubles take the shortest
// form, binary values become base64 strings.
//
// This header pulls in nlohmann/json.hpp; include it only where trees are used.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/error.h"
#include "kit/json.h"

namespace qmhub {

// Writes v as one value into w (NaN or infinite numbers set w's error).
void WriteJSON(JsonWriter& w, const nlohmann::ordered_json& v);
void WriteJSON(JsonWriter& w, const nlohmann::json& v);

// The document text of v. A NaN or infinite number is written as null; use
// MarshalJSON where such values may occur and must be refused.
std::string ToJSON(const nlohmann::ordered_json& v, const JsonOptions& options = {});
std::string ToJSON(const nlohmann::json& v, const JsonOptions& options = {});
Result<std::string> MarshalJSON(const nlohmann::ordered_json& v, const JsonOptions& options = {});
Result<std::string> MarshalJSON(const nlohmann::json& v, const JsonOptions& options = {});

// Parses one JSON document, keeping member order. Invalid UTF-8 and unpaired
// surrogate escapes in strings read as U+FFFD. A name repeated in an object
// keeps the place of its first occurrence and the value of its last. Time
// is linear in the size of the text (n log n in the members of one object,
// however their names are chosen). Errors read "json: <syntax text>", e.g.
// "json: invalid character 'x' looking for beginning of value".
Result<nlohmann::ordered_json> ParseJSON(std::string_view text);
// The first JSON value of text, as ParseJSON reads it; anything after that
// value is not looked at (request bodies that a client may follow with more).
Result<nlohmann::ordered_json> ParseFirstJSON(std::string_view text);
// Parses JSON that this process wrote itself, or a peer's answer where only
// valid or not matters: as ParseJSON, except that strings are not repaired
// (invalid UTF-8 and unpaired surrogate escapes are refused, in the tree
// parser's words: "json: [json.exception.parse_error.101] ...").
Result<nlohmann::ordered_json> ParseStrictJSON(std::string_view text);

// The members of an object in their order, as the tree's object. Building an
// ordered tree member by member (tree[name] = v, emplace) searches its
// members each time; collect them here and make the object once instead. A
// repeated name keeps its first place and its last value, as the parser
// reads it.
using JsonMembers = std::vector<std::pair<std::string, nlohmann::ordered_json>>;
nlohmann::ordered_json JsonObjectOf(JsonMembers members);

}  // namespace qmhub
