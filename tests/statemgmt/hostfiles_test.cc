// The line and field splitting the system modules read tool output with.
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

}  // namespace
}  // namespace qmhub::statemgmt::hostfiles
