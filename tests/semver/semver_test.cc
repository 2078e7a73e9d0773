/*
 * Pins how version texts are parsed, printed back and ordered. Parse yields either a version or an
 * error; the first two tests check the canonical String form and the reason in the error message,
 * and the third passes parsed pairs to Compare. The tests are table-driven and share no state, so
 * most new cases are just another row.
 */
#include "semver/semver.h"

#include <gtest/gtest.h>

#include <string>

namespace qmhub::semver {
namespace {

TEST(SemverParse, AcceptsTheDeclaredForms) {
  struct Case {
    std::string text;
    std::string canonical;
  };
  // Omitted parts become zero, and a leading v and leading zeros are dropped, so "01.002.3" prints
  // as 1.2.3. 18446744073709551615 is the largest unsigned 64-bit value and still fits.
  const Case cases[] = {
      {"1", "1.0.0"},
      {"v1.2", "1.2.0"},
      {"1.2.3-rc.1+build.5", "1.2.3-rc.1+build.5"},
      {"01.002.3", "1.2.3"},
      {"18446744073709551615.0.0", "18446744073709551615.0.0"},
      {"1.0.0-x-y.0a+exp-1.sha", "1.0.0-x-y.0a+exp-1.sha"},
      {"2+meta", "2.0.0+meta"},
      {"1.0.0-" + std::string(250, 'a'), ""},  // exactly the longest accepted text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = Parse(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    // An empty canonical means only acceptance is checked: the 6 characters of "1.0.0-" plus 250
    // letters make 256.
    if (!c.canonical.empty()) {
      EXPECT_EQ(v->String(), c.canonical);
    }
  }
}

TEST(SemverParse, RefusesMalformedTextsWithAReason) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // The 257 digits would overflow 64 bits too, so that row also fixes that the length is reported
  // before the range. 18446744073709551616 is one past the largest value.
  const Case cases[] = {
      {"1.2.3.4", "more than three"},
      {std::string(257, '1'), "longer than 256"},
      {"1.2.x", "patch version \"x\""},
      {"1.2.3-", "empty pre-release identifier"},
      {"18446744073709551616", "out of range"},
      {"", "empty"},
      {"v", "major version \"\""},
      {"1..2", "minor version \"\""},
      {"1.2.3+", "empty build identifier"},
      {"1.2.3-rc_1", "letters, digits and hyphens"},
      {"-1.2.3", "major version \"\""},
      {" 1.2.3", "major version"},
      {"V1.2.3", "major version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = Parse(c.text);
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(Is(v.error(), kErrInvalidVersion));
    EXPECT_NE(v.error().message().find(c.reason), std::string::npos) << v.error().message();
  }
}

TEST(SemverCompare, FollowsPrecedenceAndIgnoresBuild) {
  // Neighbours are compared in both directions, so the order of this list matters: numbers rank
  // below words, beta.2 comes before beta.11 by value, and a release outranks its own
  // pre-releases.
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                             "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                             "1.1.0",       "2.0.0",         "18446744073709551615.0.0"};
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = Parse(ascending[i]);
    auto b = Parse(ascending[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(Compare(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(Compare(*b, *a), 0) << ascending[i + 1] << " > " << ascending[i];
  }
  struct Equal {
    const char* a;
    const char* b;
  };
  const Equal equal[] = {{"1.0.0+a", "1.0.0+b"},
                         {"v1", "1.0.0"},
                         {"1.0.0-rc.01", "1.0.0-rc.1"},
                         {"1.0.0-99999999999999999999999", "1.0.0-99999999999999999999999+x"}};
  for (const Equal& e : equal) {
    auto a = Parse(e.a);
    auto b = Parse(e.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(Compare(*a, *b), 0) << e.a << " == " << e.b;
  }
  // Numeric identifiers compare by value even beyond 64 bits.
  auto small = Parse("1.0.0-99999999999999999999998");
  auto big = Parse("1.0.0-99999999999999999999999");
  ASSERT_TRUE(small && big);
  EXPECT_LT(Compare(*small, *big), 0);
}

}  // namespace
}  // namespace qmhub::semver
