#pragma once

// Parses an expression text into a tree, expanding the macros (has, all,
// exists, exists_one, map, filter) as it goes. Nesting deeper than the
// limit and texts longer than the limit are issues, never deep recursion.

#include <string_view>

#include "cel/ast.h"
#include "cel/cel.h"
#include "cel/issues.h"

namespace qmhub::cel::internal {

// The tree of source, or null with the issues added. The node ids run from
// 1 upwards.
ExprPtr Parse(std::string_view source, const Limits& limits, Issues& issues);

}  // namespace qmhub::cel::internal
