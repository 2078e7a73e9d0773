#pragma once

// The built-in functions the engine knows: their names and arities (the
// capability table is built from them) and, where the engine can run them,
// their implementations.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kit/context.h"
#include "rego/rego.h"
#include "rego/value.h"

namespace qmhub::rego::internal {

// What a built-in may ask of the evaluation that calls it.
class BuiltinHost {
 public:
  virtual ~BuiltinHost() = default;
  // Throws the evaluation's end when its context is done.
  virtual void Check() = 0;
  // The clock reading of this evaluation, the same for every call.
  virtual int64_t NowNs() = 0;
  virtual const Limits& limits() const = 0;
  // Ends the evaluation with an error (never returns).
  [[noreturn]] virtual void Fail(std::string message) = 0;
};

// A result of nullopt makes the calling expression undefined.
using BuiltinFn = std::optional<Value> (*)(BuiltinHost& host, std::span<const Value> args);

struct BuiltinInfo {
  std::string_view name;
  int arity;
  BuiltinFn fn;  // nullptr: declared only (network and runtime functions)
};

std::span<const BuiltinInfo> AllBuiltins();
// Index into AllBuiltins(), or -1.
int FindBuiltin(std::string_view name);

}  // namespace qmhub::rego::internal
