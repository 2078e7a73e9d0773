/*
 * Checks helpers that map a byte-sized enumeration to names and back through a table indexed by
 * value. A small sample type supplies the table, a validity range and a parser, and the tests
 * drive the helpers through it. Value 0 has a name for printing but is refused when parsing.
 */
#include "kit/enum_text.h"

#include <gtest/gtest.h>

#include <array>

namespace qmhub {
namespace {

constexpr std::array<std::string_view, 4> kLevels = {"unknown", "low", "mid", "high"};

// A byte enumeration of the kind the helpers serve: 1 to 3 are valid.
class Level {
 public:
  constexpr Level() = default;
  constexpr Level(uint8_t v) : v_(v) {}  // NOLINT(google-explicit-constructor)
  constexpr uint8_t value() const { return v_; }
  constexpr bool IsValid() const { return v_ >= 1 && v_ <= 3; }
  std::string String() const { return EnumName(kLevels, v_, "level"); }

 private:
  uint8_t v_ = 0;
};

Result<Level> parseLevel(std::string_view text) {
  // EnumValue matches exactly, so trimming and case folding have to happen first; the error keeps
  // the text as it was given.
  if (auto v = EnumValue(kLevels, TrimLowerASCII(text))) return Level(*v);
  return Unexpected(Error("bad level " + std::string(text)));
}

TEST(EnumTextTest, NamesValuesAndNormalising) {
  EXPECT_EQ(Level(0).String(), "unknown");
  EXPECT_EQ(Level(3).String(), "high");
  // A value past the end of the table prints as the label with its number.
  EXPECT_EQ(Level(9).String(), "level(9)");

  EXPECT_EQ(EnumValue(kLevels, "mid"), 2);
  EXPECT_EQ(EnumValue(kLevels, "unknown"), std::nullopt);  // 0 is never a parsed value
  EXPECT_EQ(EnumValue(kLevels, "Mid"), std::nullopt);      // exact match only

  EXPECT_EQ(TrimLowerASCII("  HiGh\t\n"), "high");
  EXPECT_EQ(TrimLowerASCII("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");  // only ASCII folds
  EXPECT_EQ(TrimLowerASCII(" \t"), "");
}

TEST(EnumTextTest, UnmarshalSetsZeroForEmptyAndKeepsTheValueOnError) {
  Level l(2);
  ASSERT_TRUE(UnmarshalEnumText(l, " HIGH ", parseLevel));
  EXPECT_EQ(l.value(), 3);
  ASSERT_TRUE(UnmarshalEnumText(l, "", parseLevel));
  EXPECT_EQ(l.value(), 0);
  // Starts from 1 rather than 0, so that a kept value can be told from one reset to zero by the
  // failed call.
  l = Level(1);
  Status st = UnmarshalEnumText(l, "huge", parseLevel);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "bad level huge");
  EXPECT_EQ(l.value(), 1);
}

TEST(EnumTextTest, NamesFromRunsUpToMaxAndIsEmptyForAnInvalidMin) {
  EXPECT_EQ(NamesFrom(Level(2), Level(3)), (std::vector<std::string>{"mid", "high"}));
  EXPECT_EQ(NamesFrom(Level(3), Level(3)), (std::vector<std::string>{"high"}));
  // 0 and 7 both fail IsValid, so there is no name to start from.
  EXPECT_TRUE(NamesFrom(Level(0), Level(3)).empty());
  EXPECT_TRUE(NamesFrom(Level(7), Level(3)).empty());
}

}  // namespace
}  // namespace qmhub
