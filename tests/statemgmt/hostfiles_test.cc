// The line and field splitting the system modules read tool output with, and
// the editing of the lines they own in shared files.
#include "statemgmt/modules/hostfiles/hostfiles.h"

#include <gtest/gtest.h>

namespace qmhub::statemgmt::hostfiles {
namespace {

using Pieces = std::vector<std::string_view>;

TEST(HostfilesTextTest, LinesKeepEveryPieceBetweenNewlines) {
  const struct {
    std::string_view text;
    Pieces want;
  } cases[] = {
      {"", {""}},
      {"one", {"one"}},
      {"a\nb\n", {"a", "b", ""}},
      {"\n\nx", {"", "", "x"}},
      {"a\r\nb", {"a\r", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Lines(c.text), c.want);
  }
}

TEST(HostfilesTextTest, FieldsSplitOnAsciiWhiteSpace) {
  const struct {
    std::string_view line;
    Pieces want;
  } cases[] = {
      {"", {}},
      {" \t\r\n\v\f", {}},
      {"ii  nginx  1.24\tamd64", {"ii", "nginx", "1.24", "amd64"}},
      {"  lead and trail  ", {"lead", "and", "trail"}},
      {"/dev/sda1 /boot ext4\v\fdefaults", {"/dev/sda1", "/boot", "ext4", "defaults"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Fields(c.line), c.want);
  }
}

TEST(HostfilesTextTest, OwnedLinesAreReplacedAddedAndRemoved) {
  const LineMatch isB = [](std::string_view line) { return line.starts_with("b "); };
  const struct {
    std::string_view content;
    std::string replaced;
    std::string removed;
  } cases[] = {
      {"", "b new\n", ""},
      {"a 1\n", "a 1\nb new\n", "a 1\n"},
      // Only the first match is replaced; every match is removed.
      {"a 1\nb 2\nc 3\nb 4\n", "a 1\nb new\nc 3\nb 4\n", "a 1\nc 3\n"},
      // Trailing newlines fold into one; a missing last newline is added.
      {"b 2\n\n\n", "b new\n", ""},
      {"a 1\n\nc 3", "a 1\n\nc 3\nb new\n", "a 1\n\nc 3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(ReplaceOrAppendLine(c.content, isB, "b new"), c.replaced);
    EXPECT_EQ(RemoveLines(c.content, isB), c.removed);
  }
}

}  // namespace
}  // namespace qmhub::statemgmt::hostfiles
