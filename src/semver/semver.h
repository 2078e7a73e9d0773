#pragma once

// Semantic versions as blueprints declare them: an optional "v", a major
// number, optional minor and patch numbers (missing ones read as 0),
// optional pre-release and build identifiers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"

namespace qmhub::semver {

inline const Sentinel kErrInvalidVersion{"semver: invalid version"};

// The longest text Parse accepts.
inline constexpr size_t kMaxLength = 256;

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> prerelease;
  std::vector<std::string> build;

  // The canonical text: "1.2.3", "1.2.3-rc.1+build.5" (no "v", numbers
  // without leading zeros, missing parts written as 0).
  std::string String() const;
};

// Parses a version. Failures wrap kErrInvalidVersion and give the reason.
Result<Version> Parse(std::string_view text);

// Precedence: negative, zero or positive. Build identifiers are ignored; a
// version with pre-release identifiers precedes the same version without.
int Compare(const Version& a, const Version& b);

inline bool operator<(const Version& a, const Version& b) { return Compare(a, b) < 0; }

}  // namespace qmhub::semver
