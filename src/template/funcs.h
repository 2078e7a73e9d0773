#pragma once

// The built-in functions of the engine. Internal.

#include <string>
#include <string_view>

#include "template/template.h"

namespace qmhub::tmpl::internal {

// false, 0, 0.0, "", null, [] and {} are false; everything else is true.
bool Truth(const Dynamic& v);

// Whether name is a built-in function (and, or and index included, which
// the executor runs itself).
bool IsBuiltin(std::string_view name);
// The built-in that takes evaluated arguments, or nullptr.
const Func* Builtin(std::string_view name);

// printf's formatting of args against format.
Result<std::string> Sprintf(std::string_view format, const Args& args, size_t first);

}  // namespace qmhub::tmpl::internal
