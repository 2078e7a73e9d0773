#pragma once

// The implementations of the standard library, by overload id.

#include <span>
#include <string_view>

#include "cel/value.h"

namespace qmhub::cel::internal {

using StdFn = Value (*)(std::span<const Value> args);

// The implementation of a standard overload id, or null.
StdFn StandardImpl(std::string_view overload_id);

// An error value with a message of the component.
Value Fail(std::string message);

}  // namespace qmhub::cel::internal
