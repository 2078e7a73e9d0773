#pragma once

#include <memory>
#include <string_view>

#include "kit/context.h"
#include "rego/program.h"

namespace qmhub::rego::internal {

// Resolves the names of a parsed module, checks it (safety, recursion,
// calls against the capability table) and binds the query to it.
Result<std::shared_ptr<Program>> CompileModule(const Context& ctx, std::string_view file,
                                               ModuleAst module, std::string_view query,
                                               const Capabilities& caps, const Limits& limits);

}  // namespace qmhub::rego::internal
