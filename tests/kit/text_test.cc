/*
 * Pins down the exact text that durations, quoted strings, numbers, booleans and lists are written
 * as, and what the matching parsers accept. The expected forms follow Go's conventions, down to
 * the wording of its strconv and time errors. Most tests walk a table of inputs and wanted results
 * and print the failing case. Formatter and parser tables share edge values, such as the ends of
 * the 64-bit range, so a change on one side should be checked against the other.
 */
#include "kit/text.h"
#include "kit/utf8.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qmhub {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- durations

TEST(DurationTextTest, FormatsWithUnits) {
  // Below one second the largest fitting unit is used with a fraction: 1100ns gives 1.1µs. From
  // one second on, the text is built from hours, minutes and seconds; smaller parts stay even when
  // zero, so 1h gives 1h0m0s, and hours do not roll over into days, so 72h stays 72h.
  // Duration::min() has a magnitude one larger than max(), so a formatter cannot simply negate it
  // in the signed type.
  const struct {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00b5s"},
      {1us, "1\u00b5s"},
      {2200us, "2.2ms"},
      {500ms, "500ms"},
      {3300ms, "3.3s"},
      {1500ms, "1.5s"},
      {-1s, "-1s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {-(72h + 3min + 500ms), "-72h3m0.5s"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
  }
}

TEST(DurationTextTest, ParsesEveryUnitFractionAndSign) {
  // Zero is the one number accepted without a unit. Units may come in any order and are summed:
  // 10.5s4m is 4m10.5s. 9007199254740993 is 2^53+1, which a double cannot hold, so whole parts
  // need integer arithmetic. The 19 digits of 0.333...h fall about 0.0000001 ns short of 20
  // minutes, and plain truncation would lose a nanosecond. The 21 fraction digits of 0.1000...h
  // exceed 64 bits as an integer and must still not overflow.
  const struct {
    const char* in;
    Duration want;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"5s", 5s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"5.s", 5s},
      {".5s", 500ms},
      {"5.6s", 5600ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},  // micro sign
      {"12\u03bcs", 12us},  // Greek mu
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"1.5h", 90min},
      {"3h30m", 3h + 30min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"0.3333333333333333333h", 20min},
      {"0.100000000000000000000h", 6min},
      {"9007199254740993ns", Duration(9007199254740993)},
      {"9223372036854775807ns", Duration::max()},
      {"9223372036854775.807us", Duration::max()},
      {"9223372036s854ms775us807ns", Duration::max()},
      {"-9223372036s854ms775us808ns", Duration::min()},
      {"-9223372036854775808ns", Duration::min()},
      {"-9223372036854775.808us", Duration::min()},
      {"-2562047h47m16.854775808s", Duration::min()},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

TEST(DurationTextTest, RoundTripsItsOwnForm) {
  // 3600000000001 is one hour and one nanosecond, written 1h0m0.000000001s, so the smallest digit
  // must survive next to the largest unit. min() checks that the parser reaches the extra negative
  // value.
  for (Duration d : {Duration::max(), Duration::min(), Duration(1), Duration(-999), Duration(1001),
                     Duration(3600000000001), Duration(-86400000000000)}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.has_value()) << FormatDuration(d);
    EXPECT_EQ(back->count(), d.count());
  }
}

TEST(DurationTextTest, ErrorTextsQuoteTheInputByteWise) {
  // A unit runs up to the next digit or dot, so "3 s" complains about the unit " s", with its
  // blank. Overflow counts as an invalid duration: 3000000h is beyond the limit of about 2562047h,
  // and 9223372036854775808ns fails although the same digits with a minus sign parse. In the raw
  // strings \xc2 is four literal characters, the escaped form of one byte of µ.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"5\u00b5x", R"(time: unknown unit "\xc2\xb5x" in duration "5\xc2\xb5x")"},
      {"3 s", R"(time: unknown unit " s" in duration "3 s")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff"
       "ff",
       R"(time: invalid duration "\xffff")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// ---------------------------------------------------------------- quoting

TEST(QuoteTest, EscapesLikePercentQ) {
  const struct {
    // A std::string and not a char pointer, so that the case with a leading NUL keeps all three of
    // its bytes.
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {std::string("\0\x04\x1b", 3), R"("\x00\x04\x1b")"},
      {"\x7f", R"("\x7f")"},
      {"caf\u00e9 \u263a \U0001F600", "\"caf\u00e9 \u263a \U0001F600\""},
      {"\u65e5\u672c\u8a9e", "\"\u65e5\u672c\u8a9e\""},
      {"e\u0301", "\"e\u0301\""},  // combining mark stays
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"soft\u00adhyphen", R"("soft\u00adhyphen")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u200b\ufeff\u061c", R"("\u200b\ufeff\u061c")"},
      {"\u0378", R"("\u0378")"},  // unassigned
      {"\ue000", R"("\ue000")"},  // private use
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\U000e0001", R"("\U000e0001")"},  // language tag, a format character
      {"\u0085", R"("\u0085")"},          // C1 control
      {"abc\xff"
       "def",
       R"("abc\xffdef")"},
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong NUL
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xe2\x82", R"("\xe2\x82")"},                  // truncated
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      {"\xe2\x82\xac\xe2", "\"\u20ac\\xe2\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
  }
}

TEST(QuoteTest, QuoteRuneSwapsTheQuoteCharacter) {
  const std::pair<char32_t, std::string> cases[] = {
      {U'a', "'a'"},
      {U'\'', R"('\'')"},
      {U'"', R"('"')"},
      {U'\\', R"('\\')"},
      {U'\n', R"('\n')"},
      {0x01, R"('\x01')"},
      {0x80, R"('\u0080')"},
      {0xE9, "'\xC3\xA9'"},
      {0x1F600, "'\xF0\x9F\x98\x80'"},
      {0xD800, "'\xEF\xBF\xBD'"},
      {0x110000, "'\xEF\xBF\xBD'"},
  };
  for (const auto& [r, want] : cases) EXPECT_EQ(QuoteRune(r), want) << static_cast<uint32_t>(r);
}

TEST(QuoteTest, IsPrintFollowsUnicodeCategories) {
  // The ASCII blank counts as printable, unlike the no-break space U+00A0 in the second list.
  // Combining marks and characters beyond U+FFFF belong here too.
  for (char32_t r : {U' ', U'~', U'\u00a1', U'\u00e9', U'\u0301', U'\u20ac', U'\u4e00', U'\uac00',
                     U'\U0001F600', U'\U00031350'}) {
    EXPECT_TRUE(IsPrint(r)) << static_cast<uint32_t>(r);
  }
  // Controls, format characters, line separators, private use, noncharacters and a value past the
  // end of Unicode are all refused.
  for (char32_t r : {U'\t', U'\x7f', U'\u0080', U'\u00a0', U'\u00ad', U'\u2028', U'\u202e',
                     U'\ufffe', U'\ud7ff', U'\U000f0000', U'\U0010ffff', char32_t{0x110000}}) {
    EXPECT_FALSE(IsPrint(r)) << static_cast<uint32_t>(r);
  }
}

TEST(QuoteTest, TrimSpaceRemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in, want;
  };
  // The cut sequence e2 80 is how several Unicode spaces begin, for example U+2003 as e2 80 83.
  // Trimming from the end must decode whole characters and not match single bytes. Text made of
  // white space alone shrinks to nothing.
  const Case cases[] = {
      {" \t\n\v\f\rHigh\r\n ", "High"},
      {"\u2003\u00a0mid dle\u3000\u0085", "mid dle"},
      {"\u200b x \u200b", "\u200b x \u200b"},  // a zero-width space is not white space
      {"\u1680\u2028\u2029\u202f\u205f", ""},
      {"caf\u00e9 ", "caf\u00e9"},
      {"x\xe2\x80", "x\xe2\x80"},  // a cut sequence stays
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
  // U+200B and U+180E look like spaces, but Unicode does not give them the white space property;
  // U+200A, the hair space, has it.
  EXPECT_FALSE(IsSpace(U'\u200b'));
  EXPECT_FALSE(IsSpace(U'\u180e'));
  EXPECT_TRUE(IsSpace(U'\u200a'));
}

TEST(QuoteTest, LettersAndDecimalDigitsFollowUnicodeCategories) {
  // Letters include the micro sign, the modifier letter U+02B0 and U+10400, which lies beyond 16
  // bits.
  for (char32_t r :
       {U'a', U'Z', U'\u00fc', U'\u00b5', U'\u03a9', U'\u4e2d', U'\u02b0', U'\U00010400'}) {
    EXPECT_TRUE(IsLetter(r)) << static_cast<uint32_t>(r);
  }
  // Combining marks, fractions and Roman numeral characters are no letters, even where they look
  // like one.
  for (char32_t r : {U'1', U'_', U'-', U'.', U'\u0301', U'\u00bd', U'\u2160', U' '}) {
    EXPECT_FALSE(IsLetter(r)) << static_cast<uint32_t>(r);
  }
  // Decimal digits of other scripts count, as do full-width and mathematical ones.
  for (char32_t r : {U'0', U'9', U'\u0663', U'\u0967', U'\uff15', U'\U0001D7CE'}) {
    EXPECT_TRUE(IsDigit(r)) << static_cast<uint32_t>(r);
  }
  // Superscript two, one half and Roman numeral one have numeric values but are not decimal
  // digits.
  for (char32_t r : {U'a', U'\u00b2', U'\u00bd', U'\u2160', U'\u4e00'}) {
    EXPECT_FALSE(IsDigit(r)) << static_cast<uint32_t>(r);
  }
  // The second part of the pair is the number of bytes used. A broken byte yields U+FFFD with
  // width 1, so a decoding loop still moves forward.
  EXPECT_EQ(DecodeRune("\u00fcx"), (std::pair<char32_t, size_t>{U'\u00fc', 2}));
  EXPECT_EQ(DecodeRune("\xff"), (std::pair<char32_t, size_t>{0xFFFD, 1}));
}

TEST(QuoteTest, QuoteBytesEscapesEveryNonAsciiByte) {
  EXPECT_EQ(QuoteBytes("a\"b\\"), R"("a\"b\\")");
  // Unlike Quote, this has no short form for the newline, which becomes \x0a, and it leaves 0x7f
  // as it is. The two bytes of µ are escaped one by one.
  EXPECT_EQ(QuoteBytes("\n\u00b5\x7f"), "\"\\x0a\\xc2\\xb5\x7f\"");
}

// ---------------------------------------------------------------- floats

TEST(FloatTextTest, PercentVIsShortestWithGoExponentRule) {
  // The exponent form starts at 1e6 and below 0.0001: 999999 and 0.0001 stay plain, 1e6 and
  // 0.00001 do not. The exponent has a sign and at least two digits. The digits are the fewest
  // that read back to the same double, so 0.1 + 0.2 needs 17 of them while 0.6 needs one. Negative
  // zero keeps its sign.
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.6, "0.6"},
      {0.1 + 0.2, "0.30000000000000004"},
      {3.14159, "3.14159"},
      {100000, "100000"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {123456789.0, "1.23456789e+08"},
      {1e20, "1e+20"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {0.00001, "1e-05"},
      {1.2345e-5, "1.2345e-05"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
  }
  // float32 values print with the digits float32 needs, not float64's.
  EXPECT_EQ(FormatFloat32(0.1f), "0.1");
  EXPECT_EQ(FormatFloat32(1e6f), "1e+06");
  EXPECT_EQ(FormatFloat32(16777216.0f), "1.6777216e+07");
  EXPECT_EQ(FormatFloat32(3.4028235e38f), "3.4028235e+38");
}

TEST(FloatTextTest, FixedForms) {
  // prec counts the digits after the point. 0.125, 0.375, 2.5 and 3.5 are exact in binary, so they
  // are true ties: 0.125 goes down to 0.12 and 0.375 up to 0.38. 1e21 is beyond a 64-bit integer
  // and is still written out in full. Infinity and NaN ignore prec.
  const struct {
    double v;
    int prec;
    const char* want;
  } cases[] = {
      {0.1, 6, "0.100000"},
      {1, 6, "1.000000"},
      {-0.0, 6, "-0.000000"},
      {1234.5678, 2, "1234.57"},
      {0.125, 2, "0.12"},  // exact halves go to even
      {0.375, 2, "0.38"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {1e21, 0, "1000000000000000000000"},
      {1e21, 1, "1000000000000000000000.0"},
      {std::numeric_limits<double>::infinity(), 6, "+Inf"},
      {std::numeric_limits<double>::quiet_NaN(), 6, "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFixed(c.v, c.prec), c.want) << c.want;
  }
  // Uses the shortest digits but no exponent, whatever the size: 1e-7 becomes 0.0000001.
  EXPECT_EQ(FormatFloatShortestFixed(0.1), "0.1");
  EXPECT_EQ(FormatFloatShortestFixed(0), "0");
  EXPECT_EQ(FormatFloatShortestFixed(-1.5), "-1.5");
  EXPECT_EQ(FormatFloatShortestFixed(123.456), "123.456");
  EXPECT_EQ(FormatFloatShortestFixed(1e21), "1000000000000000000000");
  EXPECT_EQ(FormatFloatShortestFixed(1e-7), "0.0000001");
  // 1.5e300 has 301 digits before the point and nothing after it, so a small fixed buffer would
  // not do.
  EXPECT_EQ(FormatFloatShortestFixed(1.5e300).size(), 301u);
}

// ---------------------------------------------------------------- numbers in

TEST(ParseIntTest, BasesPrefixesAndUnderscores) {
  // Base 0 takes the base from the prefix and also allows underscores. A leading zero alone then
  // means octal: "012345" is 5349 with base 0 but 12345 with base 10. An underscore may follow the
  // prefix directly, as in 0x_1_2_3. Base 36 uses the letters up to z, so zz is 35*36+35 = 1295.
  const struct {
    const char* in;
    int base;
    int64_t want;
  } cases[] = {
      {"0", 0, 0},
      {"-0", 0, 0},
      {"+1", 0, 1},
      {"-12345", 0, -12345},
      {"012345", 10, 12345},
      {"012345", 0, 012345},
      {"0x1F", 0, 0x1f},
      {"0X1f", 0, 0x1f},
      {"-0x10", 0, -16},
      {"0o17", 0, 017},
      {"0O17", 0, 017},
      {"0b101", 0, 5},
      {"0B11", 0, 3},
      {"1_000", 0, 1000},
      {"0x_1_2_3", 0, 0x123},
      {"0_755", 0, 0755},
      {"-0b_1", 0, -1},
      {"ff", 16, 255},
      {"FF", 16, 255},
      {"zz", 36, 1295},
      {"777", 8, 0777},
      {"9223372036854775807", 0, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", 0, std::numeric_limits<int64_t>::min()},
      {"0x7fffffffffffffff", 0, std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    auto got = ParseInt(c.in, c.base);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ParseIntTest, ErrorTexts) {
  // With an explicit base neither a prefix nor an underscore is allowed, so "0xff" fails for base
  // 16 and "1_000" for base 10. With base 0, "08" fails because 8 is no octal digit. Underscores
  // must stand singly and not at either end. Text that is well formed but too large gets the range
  // error instead, measured against bits: 128 does not fit 8 bits.
  const struct {
    const char* in;
    int base;
    int bits;
    const char* want;
  } cases[] = {
      {"", 0, 64, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"-", 0, 64, R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"abc", 0, 64, R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"12a", 10, 64, R"(strconv.ParseInt: parsing "12a": invalid syntax)"},
      {" 1", 0, 64, R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"0x", 0, 64, R"(strconv.ParseInt: parsing "0x": invalid syntax)"},
      {"0b", 0, 64, R"(strconv.ParseInt: parsing "0b": invalid syntax)"},
      {"0x1g", 0, 64, R"(strconv.ParseInt: parsing "0x1g": invalid syntax)"},
      {"0b102", 0, 64, R"(strconv.ParseInt: parsing "0b102": invalid syntax)"},
      {"08", 0, 64, R"(strconv.ParseInt: parsing "08": invalid syntax)"},
      {"0xff", 16, 64, R"(strconv.ParseInt: parsing "0xff": invalid syntax)"},
      {"1_000", 10, 64, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"_12", 0, 64, R"(strconv.ParseInt: parsing "_12": invalid syntax)"},
      {"1__2", 0, 64, R"(strconv.ParseInt: parsing "1__2": invalid syntax)"},
      {"12_", 0, 64, R"(strconv.ParseInt: parsing "12_": invalid syntax)"},
      {"--1", 0, 64, R"(strconv.ParseInt: parsing "--1": invalid syntax)"},
      {"1\n", 0, 64, R"(strconv.ParseInt: parsing "1\n": invalid syntax)"},
      {"9223372036854775808", 0, 64,
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 0, 64,
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999", 0, 64,
       R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      {"128", 0, 8, R"(strconv.ParseInt: parsing "128": value out of range)"},
      {"-129", 0, 8, R"(strconv.ParseInt: parsing "-129": value out of range)"},
      {"1", 1, 64, R"(strconv.ParseInt: parsing "1": invalid base 1)"},
      {"1", 37, 64, R"(strconv.ParseInt: parsing "1": invalid base 37)"},
      {"1", 10, 65, R"(strconv.ParseInt: parsing "1": invalid bit size 65)"},
  };
  for (const auto& c : cases) {
    auto got = ParseInt(c.in, c.base, c.bits);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
  EXPECT_TRUE(Is(ParseInt("x").error(), kErrNumSyntax));
  // An exponent is no integer syntax, so this is a syntax error and not a range error, however
  // large the number would be.
  EXPECT_TRUE(Is(ParseInt("1e99").error(), kErrNumSyntax));
  EXPECT_TRUE(Is(ParseInt("-99999999999999999999").error(), kErrNumRange));
  // The ends of each range are included: -128 fits 8 bits although 128 does not.
  EXPECT_EQ(ParseInt("-128", 0, 8).value(), -128);
  EXPECT_EQ(ParseInt("127", 10, 8).value(), 127);
  EXPECT_EQ(ParseInt("-2147483648", 10, 32).value(), -2147483648LL);
}

TEST(ParseIntTest, Unsigned) {
  EXPECT_EQ(ParseUint("18446744073709551615").value(), std::numeric_limits<uint64_t>::max());
  // Exactly 2^32-1, the largest value 32 bits hold; base 0 permits the prefix and the underscore.
  EXPECT_EQ(ParseUint("0xFFFF_FFFF", 0, 32).value(), 0xffffffffu);
  EXPECT_EQ(ParseUint("18446744073709551616").error().message(),
            R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)");
  EXPECT_EQ(ParseUint("256", 10, 8).error().message(),
            R"(strconv.ParseUint: parsing "256": value out of range)");
  // A sign of either kind is a syntax error for unsigned numbers, so -1 is not reported as out of
  // range.
  EXPECT_EQ(ParseUint("-1").error().message(),
            R"(strconv.ParseUint: parsing "-1": invalid syntax)");
  EXPECT_EQ(ParseUint("+1").error().message(),
            R"(strconv.ParseUint: parsing "+1": invalid syntax)");
}

TEST(ParseFloatTest, AcceptsGoFloatSyntax) {
  // 1e23 has no exact double, so the short and the long spelling must round to the same neighbour.
  // The smallest positive double is about 4.94e-324: 4e-324 rounds up to it, 2e-324 lies below
  // half of it and becomes 0 without an error. A hexadecimal mantissa is scaled by a power of two:
  // 0x1.8p3 is 1.5 * 8 = 12.
  const struct {
    const char* in;
    double want;
  } cases[] = {
      {"1", 1},
      {"+1", 1},
      {"-1", -1},
      {"0.6", 0.6},
      {".5", 0.5},
      {"5.", 5},
      {"1e23", 1e23},
      {"1E23", 1e23},
      {"100000000000000000000000", 1e23},
      {"625e-3", 0.625},
      {"99999999999999974834176", 9.999999999999997e+22},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"5e-324", 5e-324},
      {"4e-324", 5e-324},
      {"1e-310", 1e-310},
      {"2e-324", 0},  // rounds to zero without an error
      {"1e-400", 0},
      {"0e99999", 0},
      {"1_000", 1000},
      {"1_000.5", 1000.5},
      {"1e1_0", 1e10},
      {"0x1p-2", 0.25},
      {"0x1.8p3", 12},
      {"0X_1P0", 1},
      {"0x.8p1", 1},
      {"inf", std::numeric_limits<double>::infinity()},
      {"+Inf", std::numeric_limits<double>::infinity()},
      {"-INFINITY", -std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    auto got = ParseFloat(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    // Compared exactly and not within a tolerance, since parsing must round correctly to the last
    // bit.
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // NaN is unequal to itself, so it cannot sit in the table above.
  EXPECT_TRUE(std::isnan(ParseFloat("NaN").value()));
  EXPECT_TRUE(std::isnan(ParseFloat("nan").value()));
  // -0 compares equal to 0, so the sign bit is checked instead.
  EXPECT_TRUE(std::signbit(ParseFloat("-0").value()));
  // With 32 bits the text is rounded to a float and then widened, which differs from the double
  // 0.1.
  EXPECT_EQ(ParseFloat("0.1", 32).value(), static_cast<double>(0.1f));
  EXPECT_EQ(ParseFloat("1e-46", 32).value(), 0);
}

TEST(ParseFloatTest, ErrorTexts) {
  // A hexadecimal number needs a p exponent; in 0x1e2 the e is a digit, so that exponent is still
  // absent. A sign is allowed before inf but not before nan. Overflow is an error, unlike rounding
  // to zero. 0x1p1024 is just past the largest double, and 3.5e38 fits a double but not a float,
  // whose limit is about 3.4028e38.
  const struct {
    const char* in;
    int bits;
    const char* want;
  } cases[] = {
      {"", 64, R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"x", 64, R"(strconv.ParseFloat: parsing "x": invalid syntax)"},
      {"1x", 64, R"(strconv.ParseFloat: parsing "1x": invalid syntax)"},
      {"1e", 64, R"(strconv.ParseFloat: parsing "1e": invalid syntax)"},
      {"1e-", 64, R"(strconv.ParseFloat: parsing "1e-": invalid syntax)"},
      {".e-1", 64, R"(strconv.ParseFloat: parsing ".e-1": invalid syntax)"},
      {"1.1.", 64, R"(strconv.ParseFloat: parsing "1.1.": invalid syntax)"},
      {"0x1", 64, R"(strconv.ParseFloat: parsing "0x1": invalid syntax)"},
      {"0x1e2", 64, R"(strconv.ParseFloat: parsing "0x1e2": invalid syntax)"},
      {"+nan", 64, R"(strconv.ParseFloat: parsing "+nan": invalid syntax)"},
      {"infinit", 64, R"(strconv.ParseFloat: parsing "infinit": invalid syntax)"},
      {"infx", 64, R"(strconv.ParseFloat: parsing "infx": invalid syntax)"},
      {"_1", 64, R"(strconv.ParseFloat: parsing "_1": invalid syntax)"},
      {"1__0", 64, R"(strconv.ParseFloat: parsing "1__0": invalid syntax)"},
      {"1_.5", 64, R"(strconv.ParseFloat: parsing "1_.5": invalid syntax)"},
      {" 1", 64, R"(strconv.ParseFloat: parsing " 1": invalid syntax)"},
      {"1e309", 64, R"(strconv.ParseFloat: parsing "1e309": value out of range)"},
      {"-1e309", 64, R"(strconv.ParseFloat: parsing "-1e309": value out of range)"},
      {"0x1p1024", 64, R"(strconv.ParseFloat: parsing "0x1p1024": value out of range)"},
      {"3.5e38", 32, R"(strconv.ParseFloat: parsing "3.5e38": value out of range)"},
  };
  for (const auto& c : cases) {
    auto got = ParseFloat(c.in, c.bits);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
  EXPECT_TRUE(Is(ParseFloat("1e309").error(), kErrNumRange));
  EXPECT_TRUE(Is(ParseFloat("1e").error(), kErrNumSyntax));
}

TEST(ParseBoolTest, AcceptsGoSpellingsOnly) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_TRUE(ParseBool(s).value()) << s;
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_FALSE(ParseBool(s).value()) << s;
  }
  // Mixed case such as tRUE is refused, and the leading blank in " true" is not trimmed.
  for (const char* s : {"", "x", "yes", "tRUE", "on", " true"}) {
    auto got = ParseBool(s);
    ASSERT_FALSE(got.has_value()) << s;
    EXPECT_EQ(got.error().message(), "strconv.ParseBool: parsing " + Quote(s) + ": invalid syntax");
    EXPECT_TRUE(Is(got.error(), kErrNumSyntax));
  }
}

// ---------------------------------------------------------------- lists

TEST(FormatListTest, PercentVOfSlices) {
  EXPECT_EQ(FormatList(std::vector<std::string>{"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(FormatList(std::vector<std::string>{}), "[]");
  // Elements are joined by one blank without quotes, so an empty string leaves just its separator
  // and "x y" looks like two elements. The text is for reading and cannot be split back reliably.
  EXPECT_EQ(FormatList(std::vector<std::string>{"", "x y"}), "[ x y]");
  EXPECT_EQ(FormatList(std::vector<int>{1, -2, 3}), "[1 -2 3]");
  EXPECT_EQ(FormatList(std::vector<uint64_t>{18446744073709551615u}), "[18446744073709551615]");
  // Numbers with a fraction and durations come out in the same forms as FormatFloat and
  // FormatDuration give: 1e6 as 1e+06, 1500ms as 1.5s.
  EXPECT_EQ(FormatList(std::vector<double>{0.5, 1e6}), "[0.5 1e+06]");
  EXPECT_EQ(FormatList(std::vector<Duration>{1s, 1500ms}), "[1s 1.5s]");
  // std::vector<bool> hands out proxy objects or plain values instead of references to bool, so
  // the element handling has to cope with that.
  EXPECT_EQ(FormatList(std::vector<bool>{true, false}), "[true false]");
}

}  // namespace
}  // namespace qmhub
