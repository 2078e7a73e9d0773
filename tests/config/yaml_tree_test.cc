// The loader's YAML reader on mappings with many keys: repeated keys are
// still found with both lines, and the search for them does not compare
// every key with every key before it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "config/tree.h"

namespace qmhub::config {
namespace {

// "k0: 0\nk1: 1\n..." with n keys; the key on line repeat_at (1-based, 0 for
// none) repeats the first key.
std::string manyKeys(int n, int repeat_at = 0) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    const int name = i + 1 == repeat_at ? 0 : i;
    text += "k" + std::to_string(name) + ": " + std::to_string(i) + "\n";
  }
  return text;
}

TEST(YAMLTreeTest, RepeatedKeysAreFoundInLargeMappings) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: read
  };
  const Case cases[] = {
      {"small", "a: 1\nb: 2\na: 3\n", R"(line 3: mapping key "a" already defined at line 1)"},
      {"nested", "s:\n  x: 1\n  y: 2\n  x: 3\n",
       R"(line 4: mapping key "x" already defined at line 2)"},
      {"same text in other mappings", "a:\n  a: 1\nb:\n  a: 2\n", ""},
      {"large, repeated at the end", manyKeys(90'000, 90'000),
       R"(line 90000: mapping key "k0" already defined at line 1)"},
      {"large", manyKeys(90'000), ""},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto v = detail::ParseYAML(c.text);
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.error.empty()) {
      ASSERT_TRUE(v.has_value()) << c.name << ": " << v.error().message();
    } else {
      ASSERT_FALSE(v.has_value()) << c.name;
      EXPECT_EQ(v.error().message(), c.error) << c.name;
    }
    // Reading the 90,000 keys compared each with every key before it (four
    // billion comparisons); the bound only keeps a relapse from passing.
    EXPECT_LT(took, std::chrono::seconds(20)) << c.name;
  }
}

}  // namespace
}  // namespace qmhub::config
