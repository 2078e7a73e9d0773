#pragma once

// Type-checks a parsed expression in an environment: resolves names and
// overloads, infers the types of generic calls and comprehensions, and
// records the type of every node and what each name and call refers to.

#include "cel/ast.h"
#include "cel/env_data.h"
#include "cel/issues.h"

namespace qmhub::cel::internal {

// Annotates out (whose root is set); issues are added for what does not
// check.
void Check(const EnvData& env, CheckedExpr& out, Issues& issues);

}  // namespace qmhub::cel::internal
