/*
 * Checks how a YAML scalar gets its type from its text and tag. Resolving yields a kind with its
 * value, and ToDynamic turns that into the value compared here.
 */
#include "kit/yaml_scalar.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qmhub {
namespace {

TEST(YAMLScalarTest, CoreSchemaTyping) {
  const double inf = INFINITY;
  struct Case {
    std::string text;
    std::string tag;
    Dynamic want;
  };
  // Spelling decides the type: 0o17 is octal 15, but 0755 is decimal 755. Binary, signed hex and
  // digits with underscores stay text, as do yes and off.
  const Case cases[] = {
      {"", "?", Dynamic()},
      {"~", "?", Dynamic()},
      {"null", "?", Dynamic()},
      {"NULL", "?", Dynamic()},
      {"nULL", "?", "nULL"},
      {"true", "?", true},
      {"True", "?", true},
      {"FALSE", "?", false},
      {"tRUE", "?", "tRUE"},
      {"yes", "?", "yes"},
      {"off", "?", "off"},
      {"1500", "?", 1500},
      {"-17", "?", -17},
      {"+3", "?", 3},
      {"0x1F", "?", 31},
      {"0o17", "?", 15},
      {"1500.0", "?", 1500.0},
      {"1e3", "?", 1000.0},
      {".5", "?", 0.5},
      {"5.", "?", 5.0},
      {"-.inf", "?", -inf},
      {".Inf", "?", inf},
      {"1e400", "?", inf},
      {"99999999999999999999", "?", 1e20},
      {"1.2.3", "?", "1.2.3"},
      {"1_000", "?", "1_000"},
      {"0755", "?", 755},
      {"0b101", "?", "0b101"},
      {"0X1F", "?", "0X1F"},
      {"-0x1F", "?", "-0x1F"},
      {"0o8", "?", "0o8"},
      {"12:30", "?", "12:30"},
      {"e5", "?", "e5"},
      {".", "?", "."},
      // Quoted and block scalars, !!str and other tags stay text.
      {"1500", "!", "1500"},
      {"true", "!", "true"},
      {"~", "!", "~"},
      {"1500", "tag:yaml.org,2002:str", "1500"},
      {"1500", "!custom", "1500"},
      // Explicit core tags resolve like plain scalars.
      {"42", "tag:yaml.org,2002:int", 42},
      {"null", "tag:yaml.org,2002:null", Dynamic()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " " + c.tag);
    // The text is passed again to ToDynamic, and text results must match it exactly.
    EXPECT_EQ(ResolveYAMLScalar(c.text, c.tag).ToDynamic(c.text), c.want);
  }
}

TEST(YAMLScalarTest, NaNAndOversizedIntegers) {
  auto nan = ResolvePlainYAMLScalar(".nan");
  EXPECT_EQ(nan.kind, YAMLScalar::Kind::kFloat);
  // NaN is not equal to itself, so it cannot go in the table above.
  EXPECT_TRUE(std::isnan(nan.f));

  auto big = ResolvePlainYAMLScalar("99999999999999999999");
  EXPECT_EQ(big.kind, YAMLScalar::Kind::kInt);
  // The kind stays integer although the value exceeds 64 bits; ToDynamic then gives the double
  // 1e20, as the table shows.
  EXPECT_FALSE(big.int_fits);
}

}  // namespace
}  // namespace qmhub
