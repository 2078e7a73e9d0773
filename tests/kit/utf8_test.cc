/*
 * Checks decoding, encoding and counting of UTF-8 with sequences of one to four bytes and with
 * malformed input.
 */
#include "kit/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qmhub {
namespace {

TEST(Utf8, DecodeTable) {
  struct C {
    std::string in;
    char32_t rune;
    size_t size;
  };
  for (const auto& c : std::vector<C>{
           {"a", U'a', 1},
           {"\xC3\xA9x", U'é', 2},
           {"\xE2\x82\xAC", U'€', 3},
           {"\xF0\x9F\x98\x80", 0x1F600, 4},
           {"", kRuneError, 0},
           {"\xC3", kRuneError, 1},          // truncated
           {"\xC0\xAF", kRuneError, 1},      // overlong
           {"\xED\xA0\x80", kRuneError, 1},  // surrogate
           {"\xF4\x90\x80\x80", kRuneError, 1},  // past U+10FFFF
           {"\xFF", kRuneError, 1},
       }) {
    // Malformed input consumes one byte, so a decoding loop moves on; size 0 is left for empty
    // input.
    const auto [r, n] = DecodeRune(c.in);
    EXPECT_EQ(r, c.rune) << c.in;
    EXPECT_EQ(n, c.size) << c.in;
  }
}

TEST(Utf8, EncodeRoundTripsAndReplacesInvalid) {
  for (char32_t r : {U'a', U'é', U'€', char32_t{0x1F600}, char32_t{0x10FFFF}}) {
    std::string s;
    AppendRune(s, r);
    EXPECT_EQ(DecodeRune(s), std::make_pair(r, s.size()));
  }
  std::string bad;
  // A surrogate and a value past U+10FFFF are each written as U+FFFD.
  AppendRune(bad, 0xD800);
  AppendRune(bad, 0x110000);
  EXPECT_EQ(bad, "\xEF\xBF\xBD\xEF\xBF\xBD");
  // Five characters, plus one for the stray byte 0xFF.
  EXPECT_EQ(RuneCount("h\xC3\xA9llo\xFF"), 6u);
}

}  // namespace
}  // namespace qmhub
