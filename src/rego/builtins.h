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
  // Argument and result types, as "(string, number) -> array[string]"
  // ("any", "A|B", "array[T]", "set[T]", "object[K: V]", "[T1, T2]").
  // Empty: not checked at compile time.
  std::string_view sig = {};
};

// One table per family, each in its own builtins_<family>.cc.
std::span<const BuiltinInfo> CoreBuiltins();
std::span<const BuiltinInfo> CodecBuiltins();   // base64, hex, json, yaml, urlquery, uri
std::span<const BuiltinInfo> TokenBuiltins();   // io.jwt.*
std::span<const BuiltinInfo> TimeBuiltins();    // time.*
std::span<const BuiltinInfo> CryptoBuiltins();  // crypto.*

// Every family's entries, sorted by name.
std::span<const BuiltinInfo> AllBuiltins();
// Index into AllBuiltins(), or -1.
int FindBuiltin(std::string_view name);

}  // namespace qmhub::rego::internal
