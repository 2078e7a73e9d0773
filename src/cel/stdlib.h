#pragma once

// The declarations of the standard library: operators, size, the string
// tests, conversions, and the timestamp and duration functions. The overload
// ids are the names implementations are bound to.

#include <vector>

#include "cel/cel.h"

namespace qmhub::cel::internal {

const std::vector<Function>& StandardFunctions();

// The type a built-in type identifier (int, string, list, ...) denotes, or
// null for other names.
const Type* TypeIdentifier(std::string_view name);

}  // namespace qmhub::cel::internal
