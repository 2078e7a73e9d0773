#pragma once

// Conversions between Dynamic and nlohmann JSON trees. This header pulls in
// nlohmann/json.hpp; include it only where trees are used.

#include <nlohmann/json.hpp>

#include "kit/dynamic.h"
#include "kit/error.h"

namespace qmhub {

// A tree as a value: objects become maps (member order is not kept; maps
// are sorted), arrays lists, integers ints (unsigned ones above the int64
// range floats), floats floats, binary values base64 texts. A tree nested
// deeper than kMaxDynamicJSONDepth is refused.
Result<Dynamic> DynamicFromJSON(const nlohmann::ordered_json& j);
Result<Dynamic> DynamicFromJSON(const nlohmann::json& j);

// A value as a tree: maps become objects in key order, mappings objects
// keyed by their keys' plain forms. A big integer is an unsigned tree
// integer when it fits in 64 bits, else the nearest double (a tree holds no
// wider integer). NaN and infinities are kept as tree numbers; MarshalJSON
// refuses them when the tree is printed.
nlohmann::ordered_json DynamicToJSON(const Dynamic& v);

}  // namespace qmhub
