/*
 * Turns version text into numbers and identifier lists, writes those back in canonical form and
 * orders two versions. Parse cuts from the right: build identifiers first, then pre-release ones,
 * then up to three numbers, with a helper checking each piece. Every failure is built by one
 * function, so callers can match on a single sentinel. Nothing is kept between calls.
 */
#include "semver/semver.h"

#include <algorithm>

#include "kit/text.h"

namespace qmhub::semver {
namespace {

// False for an empty string, which is how parseNumber refuses the missing part in "1..2".
bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isIdentifierChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

Error invalid(std::string reason) { return Errorf("{}: {}", kErrInvalidVersion, reason); }

Result<uint64_t> parseNumber(std::string_view part, const char* what) {
  if (!isDigits(part)) {
    return Unexpected(
        invalid(fmt::format("{} version {} is not a decimal number", what, Quote(part))));
  }
  uint64_t v = 0;
  for (char c : part) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, as the product could wrap unnoticed. With v at
    // 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes, while 6 lowers
    // the bound to 1844674407370955160 and fails.
    if (v > (UINT64_MAX - d) / 10) {
      return Unexpected(invalid(fmt::format("{} version {} is out of range", what, Quote(part))));
    }
    v = v * 10 + d;
  }
  return v;
}

Result<std::vector<std::string>> parseIdentifiers(std::string_view s, const char* what) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view id =
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches "rc..1", a trailing dot, and a "-" or "+" with nothing after it.
    if (id.empty()) return Unexpected(invalid(fmt::format("empty {} identifier", what)));
    if (!std::all_of(id.begin(), id.end(), isIdentifierChar)) {
      return Unexpected(invalid(fmt::format(
          "{} identifier {} may hold only letters, digits and hyphens", what, Quote(id))));
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Numeric identifiers compare by value, whatever their length.
int compareNumeric(std::string_view a, std::string_view b) {
  // A number made only of zeros becomes empty, so "0" and "000" compare equal.
  auto strip = [](std::string_view s) {
    size_t i = s.find_first_not_of('0');
    return i == std::string_view::npos ? std::string_view{} : s.substr(i);
  };
  a = strip(a);
  b = strip(b);
  // Without leading zeros the longer number is the larger: "9" precedes "10", though as text it
  // sorts after it. Digits are compared only at equal length, and nothing is converted, so no
  // length overflows.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Needs only operator<. Subtracting would wrap for the unsigned fields.
template <class T>
int cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

Result<Version> Parse(std::string_view text) {
  if (text.size() > kMaxLength) {
    return Unexpected(invalid(fmt::format("longer than {} characters", kMaxLength)));
  }
  if (text.empty()) return Unexpected(invalid("empty version"));
  std::string_view s = text;
  // Drops one lower-case "v" at most; "vv1" goes on as "v1" and fails as a major number.
  if (s.front() == 'v') s.remove_prefix(1);

  Version v;
  // The build part must go first because its identifiers may hold hyphens: in "1.2.3+a-b" a search
  // for "-" first would find a pre-release that is not there.
  size_t plus = s.find('+');
  if (plus != std::string_view::npos) {
    auto build = parseIdentifiers(s.substr(plus + 1), "build");
    if (!build) return Unexpected(build.error());
    v.build = std::move(*build);
    s = s.substr(0, plus);
  }
  size_t dash = s.find('-');
  if (dash != std::string_view::npos) {
    auto pre = parseIdentifiers(s.substr(dash + 1), "pre-release");
    if (!pre) return Unexpected(pre.error());
    v.prerelease = std::move(*pre);
    s = s.substr(0, dash);
  }

  static constexpr const char* kNames[] = {"major", "minor", "patch"};
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  size_t start = 0;
  for (int i = 0;; ++i) {
    if (i == 3) return Unexpected(invalid("more than three version numbers"));
    size_t dot = s.find('.', start);
    std::string_view part =
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    auto n = parseNumber(part, kNames[i]);
    if (!n) return Unexpected(n.error());
    *fields[i] = *n;
    // Fields not reached keep their zero, so "1.2" yields patch 0.
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return v;
}

std::string Version::String() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  auto append = [&out](char sep, const std::vector<std::string>& ids) {
    for (size_t i = 0; i < ids.size(); ++i) {
      out += i == 0 ? sep : '.';
      out += ids[i];
    }
  };
  append('-', prerelease);
  append('+', build);
  return out;
}

int Compare(const Version& a, const Version& b) {
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // Having no pre-release ranks higher: 1.0.0 comes after 1.0.0-rc.1.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    if (a.prerelease.empty() == b.prerelease.empty()) return 0;
    return a.prerelease.empty() ? 1 : -1;
  }
  size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string& x = a.prerelease[i];
    const std::string& y = b.prerelease[i];
    bool xn = isDigits(x), yn = isDigits(y);
    int c;
    if (xn && yn) {
      c = compareNumeric(x, y);
    } else if (xn != yn) {
      c = xn ? -1 : 1;  // numeric identifiers precede alphanumeric ones
    } else {
      c = cmp(x, y);
    }
    if (c) return c;
  }
  // All shared identifiers are equal, so the shorter list comes first: "rc" before "rc.1".
  return cmp(a.prerelease.size(), b.prerelease.size());
}

}  // namespace qmhub::semver
