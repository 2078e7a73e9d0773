// Encodings: base64, hex, JSON, YAML, URL queries and URIs.

#include "rego/builtins.h"

namespace qmhub::rego::internal {

std::span<const BuiltinInfo> CodecBuiltins() { return {}; }

}  // namespace qmhub::rego::internal
