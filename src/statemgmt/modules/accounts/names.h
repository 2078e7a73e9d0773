#pragma once

// The name rule of the account modules' users and groups: a lower-case
// letter or "_", then lower-case letters, digits, "_" and "-", 32 at most.

#include <algorithm>
#include <string_view>

namespace qmhub::statemgmt::accounts {

// The rule as the modules' messages show it.
inline constexpr std::string_view kNamePattern = "^[a-z_][a-z0-9_-]{0,31}$";

inline bool ValidName(std::string_view n) {
  if (n.empty() || n.size() > 32) return false;
  auto lowerOr = [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; };
  if (!lowerOr(n[0])) return false;
  return std::all_of(n.begin() + 1, n.end(),
                     [&](char c) { return lowerOr(c) || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace qmhub::statemgmt::accounts
