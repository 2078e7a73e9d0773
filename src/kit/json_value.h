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
// surrogate escapes in strings read as U+FFFD. Errors read "json: <syntax
// text>", e.g. "json: invalid character 'x' looking for beginning of value".
Result<nlohmann::ordered_json> ParseJSON(std::string_view text);
// The first JSON value of text, as ParseJSON reads it; anything after that
// value is not looked at (request bodies that a client may follow with more).
Result<nlohmann::ordered_json> ParseFirstJSON(std::string_view text);

}  // namespace qmhub
