#pragma once

// The JSON form of policy values, shared by the encoding and token built-ins.
//
// Writing: objects with their members sorted by the bytes of their JSON keys
// (a key that is not a text is written as its compact JSON text: 1 becomes
// "1", [1, 2] becomes "[1,2]"), sets as arrays in the value order, '<' '>'
// and '&' escaped, integers of any size exactly.
// Reading: numbers stay exact where they are integers (of any size up to a
// few hundred digits), others become doubles.

#include <optional>
#include <string>
#include <string_view>

#include "kit/json.h"
#include "rego/value.h"

namespace qmhub::rego::internal {

// Deeper values are refused by both directions.
inline constexpr int kMaxCodecDepth = 1000;

// The JSON text of v; nullopt when v nests too deep or holds a number JSON
// cannot write.
std::optional<std::string> EncodeJSON(const Value& v, const JsonOptions& options = {});
// One JSON document as a value; nullopt when text is not valid JSON.
std::optional<Value> DecodeJSON(std::string_view text);

}  // namespace qmhub::rego::internal
