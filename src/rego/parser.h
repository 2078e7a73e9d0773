#pragma once

#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "rego/ast.h"
#include "rego/lexer.h"
#include "rego/rego.h"

namespace qmhub::rego::internal {

// Parses the tokens of one module. Errors name file, line and column, and
// the construct when it is outside the supported subset. With comments, the
// METADATA blocks among them become the module's annotations.
Result<ModuleAst> Parse(const Context& ctx, std::string_view file, const std::vector<Token>& tokens,
                        const Limits& limits, const std::vector<Comment>* comments = nullptr);

}  // namespace qmhub::rego::internal
