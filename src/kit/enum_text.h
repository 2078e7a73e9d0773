#pragma once

// Text forms of the small enumerations the server keeps as one byte: a table
// of names indexed by value, where value 0 is "not set" and its name (often
// "unknown") is never parsed; and the normalising their parsers share.
//
//   constexpr std::array<std::string_view, 3> kNames = {"unknown", "low", "high"};
//   EnumName(kNames, 2, "severity");   // "high"; 9 gives "severity(9)"
//   EnumValue(kNames, TrimLowerASCII(" High "));   // 2

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace qmhub {

// The text without its leading and trailing white space, ASCII letters in
// lower case; other bytes are kept as they are.
std::string TrimLowerASCII(std::string_view text);

// names[v], or "<kind>(<v>)" for a value outside the table.
std::string EnumName(std::span<const std::string_view> names, uint8_t v, std::string_view kind);

// The value from 1 up whose name is exactly name; none when no name is.
std::optional<uint8_t> EnumValue(std::span<const std::string_view> names, std::string_view name);

// The UnmarshalText of such an enumeration: the empty text sets the zero
// value, any other text goes through parse, whose error is returned as is.
template <class Enum, class Parse>
Status UnmarshalEnumText(Enum& out, std::string_view text, Parse parse) {
  if (text.empty()) {
    out = Enum();
    return Ok();
  }
  auto v = parse(text);
  if (!v) return Unexpected(v.error());
  out = *v;
  return Ok();
}

// The names of the values from min up to max, lowest first; none when min
// is not a valid value.
template <class Enum>
std::vector<std::string> NamesFrom(Enum min, Enum max) {
  std::vector<std::string> out;
  if (!min.IsValid()) return out;
  for (uint8_t v = min.value(); v <= max.value(); ++v) out.push_back(Enum(v).String());
  return out;
}

}  // namespace qmhub
