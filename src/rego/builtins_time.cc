// Time: time.*.

#include "rego/builtins.h"

namespace qmhub::rego::internal {

std::span<const BuiltinInfo> TimeBuiltins() { return {}; }

}  // namespace qmhub::rego::internal
