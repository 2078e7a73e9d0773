#pragma once

// Small helpers the built-in families share.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/utf8.h"
#include "rego/builtins.h"
#include "rego/value.h"

namespace qmhub::rego::internal {

using Args = std::span<const Value>;
using Out = std::optional<Value>;

// A double as an exact integer when it is one and fits, else a float.
inline Value Number(double d) {
  if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) {
    return Value::Int(static_cast<int64_t>(d));
  }
  return Value::Float(d);
}

// The elements of an array or a set, else nullptr.
inline const std::vector<Value>* Elements(const Value& v) {
  if (v.IsArray()) return &v.AsArray();
  if (v.IsSet()) return &v.AsSet();
  return nullptr;
}

// The text of a string value, else nullptr.
inline const std::string* Str(const Value& v) { return v.IsString() ? &v.AsString() : nullptr; }

// The integer a number holds (1.0 included), else nullopt.
inline std::optional<int64_t> Int(const Value& v) {
  return v.IsNumber() ? v.ToInt() : std::nullopt;
}

inline std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    out.push_back(r);
    s.remove_prefix(std::max<size_t>(n, 1));
  }
  return out;
}

inline std::string FromRunes(const std::vector<char32_t>& rs, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) AppendRune(out, rs[i]);
  return out;
}

inline Value Strings(std::vector<std::string> parts) {
  Array out;
  out.reserve(parts.size());
  for (auto& p : parts) out.push_back(Value::String(std::move(p)));
  return Value::FromArray(std::move(out));
}

}  // namespace qmhub::rego::internal
