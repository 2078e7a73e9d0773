#pragma once

// The built-in functions the engine knows: their names and arities (the
// capability table is built from them) and, where the engine can run them,
// their implementations.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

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

  // The value a nondeterministic built-in gave for these arguments earlier
  // in this evaluation, or the one make gives now (kept for later calls):
  // one evaluation sees one random number or UUID per key.
  const Value& Once(std::string_view builtin, std::span<const Value> args,
                    const std::function<Value()>& make) {
    auto key =
        std::make_pair(std::string(builtin), Value::FromArray(Array(args.begin(), args.end())));
    auto it = once_.find(key);
    if (it == once_.end()) it = once_.emplace(std::move(key), make()).first;
    return it->second;
  }

 private:
  std::map<std::pair<std::string, Value>, Value> once_;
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
  // A relation: fn gives an array and the call has one value per element
  // (walk).
  bool relation = false;
};

// One table per family, each in its own builtins_<family>.cc.
std::span<const BuiltinInfo> CoreBuiltins();        // operators, types, conversions, rego, trace
std::span<const BuiltinInfo> AggregateBuiltins();   // count, sum, max, sort, ...
std::span<const BuiltinInfo> NumberBuiltins();      // arithmetic, rounding, ranges, bits, rand
std::span<const BuiltinInfo> CollectionBuiltins();  // sets, arrays, objects, json paths, graphs
std::span<const BuiltinInfo> StringBuiltins();      // strings, sprintf, units
std::span<const BuiltinInfo> RegexBuiltins();       // regex.*, glob.*
std::span<const BuiltinInfo> IdBuiltins();          // uuid.*, semver.*
std::span<const BuiltinInfo> CodecBuiltins();       // base64, hex, json, yaml, urlquery, uri
std::span<const BuiltinInfo> TokenBuiltins();       // io.jwt.*
std::span<const BuiltinInfo> TimeBuiltins();        // time.*
std::span<const BuiltinInfo> CryptoBuiltins();      // crypto.*
std::span<const BuiltinInfo> GraphqlBuiltins();     // graphql.*

// Rows of the core table that live in files of their own: rego.parse_module
// (builtins_meta.cc) and providers.aws.sign_req (builtins_aws.cc).
std::optional<Value> ParseModule(BuiltinHost& host, std::span<const Value> args);
std::optional<Value> SignRequest(BuiltinHost& host, std::span<const Value> args);

// Every family's entries, sorted by name.
std::span<const BuiltinInfo> AllBuiltins();
// Index into AllBuiltins(), or -1.
int FindBuiltin(std::string_view name);

// Whether v has the type written t in the signature form above.
bool HasType(const Value& v, std::string_view t);
// The type of argument i (from 0) in b's signature, or "" when b has none.
std::string_view ArgType(const BuiltinInfo& b, size_t i);
// The compile-time check of a call: literals holds each argument's value
// when it is a literal, else nullptr. Names the function and the types
// when a literal's type is outside its argument's, else nullopt.
std::optional<std::string> ArgTypeError(const BuiltinInfo& b,
                                        std::span<const Value* const> literals);

}  // namespace qmhub::rego::internal
