/*
 * Turns a drift severity into lower-case text, with a numeric fallback for values outside the
 * enumerators.
 */
#include "statemgmt/module.h"

#include <fmt/format.h>

namespace qmhub::statemgmt {

std::string ToString(DriftSeverity s) {
  switch (s) {
    case DriftSeverity::kNone:
      return "none";
    case DriftSeverity::kLow:
      return "low";
    case DriftSeverity::kMedium:
      return "medium";
    case DriftSeverity::kHigh:
      return "high";
    case DriftSeverity::kCritical:
      return "critical";
  }
  // Reached only by a cast-in value; fmt needs the int cast because it won't format a scoped enum
  // by itself.
  return fmt::format("DriftSeverity({})", static_cast<int>(s));
}

}  // namespace qmhub::statemgmt
