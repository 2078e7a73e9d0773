// Tokens: io.jwt.*.

#include "rego/builtins.h"

namespace qmhub::rego::internal {

std::span<const BuiltinInfo> TokenBuiltins() { return {}; }

}  // namespace qmhub::rego::internal
