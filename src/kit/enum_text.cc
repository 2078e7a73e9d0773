/*
 * Maps one-byte enumeration values to names and back by position in a table the caller passes;
 * matching is exact, so case and padding must be removed beforehand.
 */
#include "kit/enum_text.h"

#include <fmt/format.h>

#include "kit/text.h"

namespace qmhub {

std::string TrimLowerASCII(std::string_view text) {
  std::string out(TrimSpace(text));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string EnumName(std::span<const std::string_view> names, uint8_t v, std::string_view kind) {
  if (v < names.size()) return std::string(names[v]);
  return fmt::format("{}({})", kind, v);
}

std::optional<uint8_t> EnumValue(std::span<const std::string_view> names, std::string_view name) {
  for (size_t i = 1; i < names.size(); ++i) {
    // The index becomes the value, so a table holds at most 256 names.
    if (name == names[i]) return static_cast<uint8_t>(i);
  }
  return std::nullopt;
}

}  // namespace qmhub
