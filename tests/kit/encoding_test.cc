/*
 * Pins the text encodings of the kit: hex, base64 in standard and URL alphabets with or without
 * padding, and percent encoding for query components and path segments. Valid input is checked in
 * both directions, encoding to a known text and decoding back to the same bytes. Failing input is
 * checked by its exact message, because the messages name the byte, offset or escape at fault.
 * Each call stands alone, with no state shared between tests.
 */
#include "kit/encoding.h"

#include <gtest/gtest.h>

namespace qmhub {
namespace {

TEST(HexTest, EncodeAndDecode) {
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexEncode("foobar"), "666f6f626172");
  // The explicit length is needed because the first byte is NUL, at which a plain literal would
  // end.
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
  auto d = HexDecode("666F6f626172");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(*d, "foobar");
  std::string all;
  // Runs through all 256 byte values, including those from 0x80 up, which are negative where char
  // is signed.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(HexDecode(HexEncode(all)).value(), all);
}

TEST(HexTest, DecodeErrors) {
  struct Case {
    std::string in;
    std::string error;
  };
  // The offending byte is named as a code point, U+0067 for "g". If it is printable it follows in
  // quotes as UTF-8, so byte 0xFF appears as the two bytes C3 BF; newline, 0x80 and 0xAD give just
  // the number. Literals such as "\xe9" "0" are split because a hex escape would otherwise swallow
  // the digit after it.
  const Case cases[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"zz00", "encoding/hex: invalid byte: U+007A 'z'"},
      {"00 1", "encoding/hex: invalid byte: U+0020 ' '"},
      {"a\n", "encoding/hex: invalid byte: U+000A"},
      // A bad last character is reported before the odd length.
      {"ab\xff", "encoding/hex: invalid byte: U+00FF '\xc3\xbf'"},
      {"\xe9"
       "0",
       "encoding/hex: invalid byte: U+00E9 '\xc3\xa9'"},
      {"\xad"
       "0",
       "encoding/hex: invalid byte: U+00AD"},
      {"\x80"
       "0",
       "encoding/hex: invalid byte: U+0080"},
  };
  for (const auto& c : cases) {
    auto r = HexDecode(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.error) << c.in;
  }
  EXPECT_TRUE(Is(HexDecode("abc").error(), kErrHexOddLength));
  EXPECT_FALSE(Is(HexDecode("0g").error(), kErrHexOddLength));
}

TEST(Base64Test, RFC4648Vectors) {
  struct Case {
    const char* in;
    const char* std;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    std::string raw = c.std;
    // Strips the padding to get the raw form. For the empty text the search returns npos, and
    // adding one wraps to 0, so nothing is erased from an empty string.
    raw.erase(raw.find_last_not_of('=') + 1);
    EXPECT_EQ(Base64Encode(c.in), c.std);
    // None of these vectors yields + or /, so both alphabets give the same text here.
    EXPECT_EQ(Base64Encode(c.in, Base64Variant::kURL), c.std);
    EXPECT_EQ(Base64Encode(c.in, Base64Variant::kRawStd), raw);
    EXPECT_EQ(Base64Encode(c.in, Base64Variant::kRawURL), raw);
    EXPECT_EQ(Base64Decode(c.std).value(), c.in);
    EXPECT_EQ(Base64Decode(raw, Base64Variant::kRawURL).value(), c.in);
  }
}

TEST(Base64Test, AlphabetsDifferInTheLastTwoSymbols) {
  // The first three bytes split into the six-bit values 62, 63, 63, 62, which are the two symbols
  // that differ: "+//+" in one alphabet and "-__-" in the other.
  const std::string data("\xfb\xff\xfe\x3e", 4);
  EXPECT_EQ(Base64Encode(data), "+//+Pg==");
  EXPECT_EQ(Base64Encode(data, Base64Variant::kURL), "-__-Pg==");
  EXPECT_EQ(Base64Encode(data, Base64Variant::kRawURL), "-__-Pg");
  EXPECT_EQ(Base64Decode("-__-Pg", Base64Variant::kRawURL).value(), data);
  EXPECT_FALSE(Base64Decode("-__-Pg==").has_value()) << "URL symbols in the standard alphabet";
  EXPECT_FALSE(Base64Decode("+//+Pg==", Base64Variant::kURL).has_value());

  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (auto v :
       {Base64Variant::kStd, Base64Variant::kURL, Base64Variant::kRawStd, Base64Variant::kRawURL}) {
    // The lengths leave 2, 0 and 1 bytes after whole groups of three, which covers one, no and two
    // padding characters.
    for (size_t n : {size_t{254}, size_t{255}, size_t{256}}) {
      std::string part = all.substr(0, n);
      EXPECT_EQ(Base64Decode(Base64Encode(part, v), v).value(), part);
    }
  }
}

TEST(Base64Test, DecodeSkipsNewlines) {
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy\n").value(), "foobar");
  // A newline may even stand between two padding characters.
  EXPECT_EQ(Base64Decode("Zg=\n=").value(), "f");
  EXPECT_EQ(Base64Decode("Zm\n8", Base64Variant::kRawStd).value(), "fo");
}

TEST(Base64Test, DecodeErrorsNameTheOffendingByte) {
  struct Case {
    const char* in;
    Base64Variant variant;
    int offset;
  };
  // Where a group is cut short without padding, the offset is the start of that group: 0 for "Zg",
  // 4 for "Zm9vYg". A misplaced character is reported at its own position, and a missing second
  // "=" at the end of the input, 3 for "Zg=". Skipped newlines still count, so the x in "Zm8=\nx"
  // is at 5.
  const Case cases[] = {
      {"Zm9v!", Base64Variant::kStd, 4},      // not in the alphabet
      {"Zg", Base64Variant::kStd, 0},         // padding missing
      {"Zm9vYg", Base64Variant::kStd, 4},     // padding missing in the second group
      {"Zg=", Base64Variant::kStd, 3},        // second '=' missing
      {"Zm=v", Base64Variant::kStd, 2},       // '=' not followed by '='
      {"=Zg=", Base64Variant::kStd, 0},       // padding first
      {"Z===", Base64Variant::kStd, 1},       // padding after one symbol
      {"Zg==Zg==", Base64Variant::kStd, 4},   // data after padding
      {"Zm8=\nx", Base64Variant::kStd, 5},    // data after padding and newline
      {"Z", Base64Variant::kRawStd, 0},       // a lone symbol
      {"Zg==", Base64Variant::kRawStd, 2},    // padding in a raw variant
      {"Zm9v+/", Base64Variant::kRawURL, 4},  // standard symbols in URL alphabet
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.in, c.variant);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), "illegal base64 data at input byte " + std::to_string(c.offset))
        << c.in;
  }
}

TEST(PercentTest, EncodeQueryComponentsAndPathSegments) {
  struct Case {
    const char* in;
    const char* query;
    const char* path;
  };
  // The two modes part in two places: a space is "+" in a query but %20 in a path, and $&+:=@ are
  // escaped in a query but stay literal in a path.
  const Case cases[] = {
      {"", "", ""},
      {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b", "a%20b"},
      {"a/b?c", "a%2Fb%3Fc", "a%2Fb%3Fc"},
      {";,", "%3B%2C", "%3B%2C"},
      {"$&+:=@", "%24%26%2B%3A%3D%40", "$&+:=@"},
      {"100%", "100%25", "100%25"},
      {"\xc3\xa9\x01\x7f", "%C3%A9%01%7F", "%C3%A9%01%7F"},
      {"#[]\"'", "%23%5B%5D%22%27", "%23%5B%5D%22%27"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryUnescape(c.query).value(), c.in);
    EXPECT_EQ(PathUnescape(c.path).value(), c.in);
  }
}

TEST(PercentTest, DecodePlusAndErrors) {
  // "+" means a space in a query component but stands for itself in a path segment. Lower-case hex
  // digits are accepted, though encoding writes upper case.
  EXPECT_EQ(QueryUnescape("a+b%20c%2fd").value(), "a b c/d");
  EXPECT_EQ(PathUnescape("a+b%20c").value(), "a+b c");
  struct Case {
    std::string in;
    std::string error;
  };
  // The message quotes at most three bytes from the bad "%", so "%4g12" is reported as "%4g". That
  // cut can split a character: in "%a\xc3\xa9" just the first byte of the pair is left, and it
  // prints as \xc3, while the whole pair in "%\xc3\xa9" prints as is. A valid escape earlier in
  // the text, as in "ok%41%", is not part of the message.
  const Case cases[] = {
      {"%zz", R"(invalid URL escape "%zz")"},
      {"abc%", R"(invalid URL escape "%")"},
      {"x%4", R"(invalid URL escape "%4")"},
      {"%4g12", R"(invalid URL escape "%4g")"},
      {"ok%41%", R"(invalid URL escape "%")"},
      {"%\n1", R"(invalid URL escape "%\n1")"},
      {"%\"x", R"(invalid URL escape "%\"x")"},
      {"%\xff", R"(invalid URL escape "%\xff")"},
      {"%\xc3\xa9", "invalid URL escape \"%\xc3\xa9\""},
      {"%\xc2\x85", R"(invalid URL escape "%\u0085")"},
      {"%a\xc3\xa9", R"(invalid URL escape "%a\xc3")"},
  };
  for (const auto& c : cases) {
    for (auto mode : {PercentMode::kQueryComponent, PercentMode::kPathSegment}) {
      auto r = PercentDecode(c.in, mode);
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().message(), c.error) << c.in;
    }
  }
}

}  // namespace
}  // namespace qmhub
