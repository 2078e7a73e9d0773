#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kit/error.h"
#include "template/ast.h"

namespace qmhub::tmpl::internal {

// Parses src into a tree named name. is_func tells which identifiers name
// functions; max_depth bounds the nesting of actions and parentheses.
Result<std::unique_ptr<Tree>> ParseTree(std::string_view name, std::string_view src,
                                        const std::function<bool(std::string_view)>& is_func,
                                        int max_depth);

// The source-like form of a node, for messages: ".Vars.port", "printf \"%d\" 1".
std::string NodeString(const Node& n);

}  // namespace qmhub::tmpl::internal
