#pragma once

// The integer rule of the account modules' "uid" and "gid" parameters: an
// integer as it is, a float only when it has no fractional part.

#include <cmath>
#include <cstdint>

#include "kit/dynamic.h"
#include "kit/error.h"
#include "kit/text.h"

namespace qmhub::statemgmt::accounts {

inline Result<int64_t> coerceInt(const Dynamic& v) {
  if (const int64_t* i = v.IfInt()) return *i;
  if (const double* f = v.IfFloat()) {
    // Beyond ±2^63 a float cannot be an int64; it fails like a fraction.
    if (std::isfinite(*f) && std::trunc(*f) == *f && std::fabs(*f) < 9.2e18) {
      return static_cast<int64_t>(*f);
    }
    return Unexpected(Errorf("expected integer, got {}", FormatFloat(*f)));
  }
  return Unexpected(Errorf("expected integer, got {}", v.TypeName()));
}

}  // namespace qmhub::statemgmt::accounts
