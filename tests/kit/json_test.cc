/*
 * Pins down, byte for byte, the text that the JSON writer, compactor and indenter produce, and
 * what the readers accept, repair or refuse. Values reach the output by three routes: calls on a
 * JsonWriter, raw JSON text passed through it, and nlohmann trees handed to ToJSON, MarshalJSON or
 * WriteJSON. The tests follow those routes and then turn to parsing. Most are tables of input and
 * expected text, with the error messages compared word for word, so a change of wording fails here
 * as well.
 */
#include "kit/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kit/json_value.h"

namespace qmhub {
namespace {

std::string jsonQuoted(std::string_view s, bool escape_html = true) {
  std::string out;
  AppendJSONString(out, s, escape_html);
  return out;
}

TEST(JsonStringTest, EscapesLikeTheSystem) {
  // The input is a std::string because one case holds a NUL byte: as a plain char pointer, "a\0b"
  // would end after the a.
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"say \"hi\" \\ /", R"("say \"hi\" \\ /")"},
      {"<a href=x>&amp;</a>", R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {"\b\f\x01\x1f", R"("\u0008\u000c\u0001\u001f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"del\x7f", "\"del\x7f\""},
      {"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", "\"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
      // Invalid UTF-8: every byte that does not start a valid sequence.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe6\x97", R"("\ufffd\ufffd")"},                      // truncated
  };
  for (const auto& c : cases) EXPECT_EQ(jsonQuoted(c.in), c.out) << c.in;
  EXPECT_EQ(jsonQuoted("<&>", false), R"("<&>")");
  // Turning HTML escaping off frees <, > and & but not U+2028, which is escaped either way.
  EXPECT_EQ(jsonQuoted("\xe2\x80\xa8", false), R"("\u2028")");
}

TEST(JsonNumberTest, FloatsInShortestForm) {
  struct Case {
    double in;
    const char* out;
  };
  // Plain decimals are used from 1e-6 up to but not including 1e21, an exponent outside that
  // range, with no zero padding (1e-7, not 1e-07). The digits are the fewest that read back as the
  // same double, so 0.1 + 0.2 needs seventeen and 0.6 just one. Negative zero keeps its sign.
  const Case cases[] = {
      {1.0, "1"},
      {0.6, "0.6"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {1.2345678901234567e20, "123456789012345670000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1.5e-10, "1.5e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {0.0, "0"},
      {-0.0, "-0"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.Double(c.in);
    auto text = w.Finish();
    ASSERT_TRUE(text.has_value()) << c.out;
    EXPECT_EQ(*text, c.out);
  }
  struct FloatCase {
    float in;
    const char* out;
  };
  // Floats need a shortest form of their own: widened to double, 0.1f would print as
  // 0.10000000149011612.
  const FloatCase floats[] = {
      {0.1f, "0.1"},
      {1e20f, "100000000000000000000"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e-7f, "1e-7"},
  };
  for (const auto& c : floats) {
    JsonWriter w;
    w.Float(c.in);
    EXPECT_EQ(w.Take(), c.out);
  }
}

TEST(JsonNumberTest, NonFiniteNumbersAreErrors) {
  struct Case {
    double in;
    const char* error;
  };
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    // Writing goes on after the bad number: null takes its place and the 2 still follows. Error()
    // tells of the failure, while Take() hands out the text regardless; Finish(), used for the
    // float below, returns the error instead of the text.
    w.BeginArray().Int(1).Double(c.in).Int(2).EndArray();
    ASSERT_FALSE(w.Error().has_value());
    EXPECT_EQ(w.Error().error().message(), c.error);
    EXPECT_EQ(w.Take(), "[1,null,2]") << "the text stays well formed";
  }
  JsonWriter w;
  w.Float(std::numeric_limits<float>::quiet_NaN());
  EXPECT_FALSE(w.Finish().has_value());
}

TEST(JsonWriterTest, NestingAndSeparators) {
  JsonWriter w;
  w.BeginObject()
      .Member("a", 1)
      .Key("b")
      .BeginArray()
      .Bool(true)
      .Bool(false)
      .Null()
      .BeginObject()
      .Member("c", "d")
      .EndObject()
      .BeginArray()
      .EndArray()
      .EndArray()
      .Key("e")
      .BeginObject()
      .EndObject()
      .Member("min", std::numeric_limits<int64_t>::min())
      .Member("max", std::numeric_limits<uint64_t>::max())
      .EndObject();
  ASSERT_TRUE(w.Error().has_value()) << w.Error().error().message();
  // The two extremes lie beyond the 2^53 up to which a double holds every integer, so they come
  // out exact only if they never pass through one.
  EXPECT_EQ(w.Take(), R"({"a":1,"b":[true,false,null,{"c":"d"},[]],"e":{},)"
                      R"("min":-9223372036854775808,"max":18446744073709551615})");
  // The writer is reusable after Take.
  w.BeginArray().String("again").EndArray();
  EXPECT_EQ(w.Take(), R"(["again"])");
}

TEST(JsonWriterTest, MemberPicksTheWriterByType) {
  JsonWriter w;
  std::string s = "x";
  std::optional<int> none;
  std::optional<std::string> some = "y";
  // The literal "str" guards the choice of overload: a char array converts to bool more readily
  // than to a string class, so a careless set of overloads would write true. An empty optional and
  // nullptr both become null, and the member stays.
  w.BeginObject()
      .Member("i", 5)
      .Member("u", 5u)
      .Member("short", static_cast<short>(-3))
      .Member("d", 2.5)
      .Member("b", true)
      .Member("s", "str")
      .Member("ss", s)
      .Member("sv", std::string_view("v"))
      .Member("none", none)
      .Member("some", some)
      .Member("n", nullptr)
      .Key("bytes")
      .Bytes("foob")
      .Key("m")
      .StringMap({{"b", "2"}, {"a", "1"}})
      .Key("l")
      .StringArray({"z", "a"})
      .EndObject();
  // Bytes become padded base64: "foob" is "foo", giving Zm9v, and a lone b, giving Yg==. StringMap
  // sorts by key, while StringArray keeps the order given.
  EXPECT_EQ(w.Finish().value(),
            R"({"i":5,"u":5,"short":-3,"d":2.5,"b":true,"s":"str","ss":"x","sv":"v",)"
            R"("none":null,"some":"y","n":null,"bytes":"Zm9vYg==","m":{"a":"1","b":"2"},)"
            R"("l":["z","a"]})");
  // Keys sort by byte value, so B (0x42) comes before a (0x61).
  EXPECT_EQ(WriteStringMap({{"k<", "v&"}, {"B", ""}, {"a", "1"}}),
            R"({"B":"","a":"1","k\u003c":"v\u0026"})");
}

TEST(JsonWriterTest, IndentedOutput) {
  JsonWriter w(JsonOptions::Indented());
  w.BeginObject()
      .Member("a", 1)
      .Key("b")
      .BeginArray()
      .Int(1)
      .BeginObject()
      .Member("c", "x, y: {z}")
      .EndObject()
      .BeginArray()
      .EndArray()
      .EndArray()
      .Key("e")
      .BeginObject()
      .EndObject()
      .MemberRaw("r", R"({"k": [1, 2]})")
      .EndObject();
  // Empty containers stay on one line, and punctuation inside a string starts no new line. The raw
  // member is laid out afresh at its own depth instead of keeping its spacing.
  EXPECT_EQ(w.Finish().value(),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": \"x, y: {z}\"\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"r\": {\n"
            "    \"k\": [\n"
            "      1,\n"
            "      2\n"
            "    ]\n"
            "  }\n"
            "}");
  // Leading whitespace goes, trailing whitespace stays; a prefix starts
  // every line but the first.
  EXPECT_EQ(IndentJSON(" [1,{}] \n").value(), "[\n  1,\n  {}\n] \n");
  // A new line gets the prefix first and then one indent per level; the closing bracket is at
  // level zero and gets the prefix alone.
  EXPECT_EQ(IndentJSON("[1]", ">", "\t").value(), "[\n>\t1\n>]");
}

TEST(JsonWriterTest, MisuseIsReported) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since none of the lambdas captures anything.
    void (*write)(JsonWriter&);
    const char* error;
  };
  const Case cases[] = {
      {"value without key", [](JsonWriter& w) { w.BeginObject().Int(1).EndObject(); },
       "json: writer: value without a key in an object"},
      {"key in array", [](JsonWriter& w) { w.BeginArray().Key("k").EndArray(); },
       "json: writer: key outside an object"},
      {"dangling key", [](JsonWriter& w) { w.BeginObject().Key("k").EndObject(); },
       "json: writer: key without a value"},
      {"unbalanced", [](JsonWriter& w) { w.BeginObject().EndArray(); },
       "json: writer: EndArray without an open array"},
      {"unclosed", [](JsonWriter& w) { w.BeginArray(); }, "json: writer: unclosed object or array"},
      {"two documents", [](JsonWriter& w) { w.Int(1).Int(2); },
       "json: writer: more than one top-level value"},
      {"nothing", [](JsonWriter&) {}, "json: writer: no value written"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    // Misuse does not interrupt the chain; it shows up at Finish(). The first mistake is the one
    // reported: in the "unbalanced" case the object is never closed either, yet the message is
    // about EndArray.
    c.write(w);
    auto r = w.Finish();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

TEST(JsonRawTest, PassesTextThroughCompacted) {
  JsonWriter w;
  w.BeginObject()
      .MemberRaw("spec",
                 " {\n  \"n\" : 1.50 ,\t\"s\" : \"\\u00e9 a  b\" ,\r\n \"a\" : [ 1E3 , -0 ] } ")
      .MemberRaw("empty", "")
      .MemberRaw("html", R"(["<b>&", "x\u003c"])")
      .MemberRaw("sep", "\"\xe2\x80\xa8\"")
      .EndObject();
  EXPECT_EQ(w.Finish().value(), R"({"spec":{"n":1.50,"s":"\u00e9 a  b","a":[1E3,-0]},"empty":null,)"
                                R"("html":["\u003cb\u003e\u0026","x\u003c"],"sep":"\u2028"})");

  JsonOptions no_html;
  no_html.escape_html = false;
  JsonWriter plain(no_html);
  plain.Raw(R"( ["<b>&"] )");
  EXPECT_EQ(plain.Take(), R"(["<b>&"])");
  // CompactJSON on its own drops whitespace and leaves < and > alone, unlike Raw with the default
  // options.
  EXPECT_EQ(CompactJSON(" { \"a\" : \"<\\n>\" , \"b\" : [ ] } ").value(), R"({"a":"<\n>","b":[]})");
}

TEST(JsonRawTest, InvalidTextIsRejectedWithSyntaxErrors) {
  struct Case {
    std::string in;
    std::string error;
  };
  // An unclosed container or string ends in "unexpected end", but a number or literal cut short is
  // reported as if a space followed it, as for "-" and "tru". A leading zero is a whole number, so
  // in "01" the 1 counts as text after the value. A stray byte is shown as the code point of the
  // same number: 0xE9 as é.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {R"({"a":})", "invalid character '}' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\x01", R"(invalid character '\x01' looking for beginning of value)"},
      {"\xe9", "invalid character '\xc3\xa9' looking for beginning of value"},
      {"\x85", R"(invalid character '\u0085' looking for beginning of value)"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"01", "invalid character '1' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"[1e+x]", "invalid character 'x' in exponent of numeric literal"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"[fase]", "invalid character 's' in literal false (expecting 'l')"},
      {"\"a\tb\"", R"(invalid character '\t' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {std::string(10001, '['), "invalid character '[' exceeded max depth"},
  };
  for (const auto& c : cases) {
    auto r = CompactJSON(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.error) << c.in;
    EXPECT_FALSE(ValidJSON(c.in)) << c.in;

    if (c.in.empty()) continue;  // Raw takes the empty text as an absent value
    JsonWriter w;
    w.BeginArray().Raw(c.in).EndArray();
    ASSERT_FALSE(w.Error().has_value()) << c.in;
    EXPECT_EQ(w.Error().error().message(),
              "json: error calling MarshalJSON for type json.RawMessage: " + c.error);
    EXPECT_EQ(w.Take(), "[null]") << "no partial raw text is left behind";
  }
  // 10000 levels are the deepest accepted. The table's 10001 brackets fail on depth and not on the
  // missing ends, so the limit applies while reading.
  std::string deep = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(ValidJSON(deep));
  EXPECT_TRUE(ValidJSON(" \"\xff\" ")) << "string bytes are not checked for UTF-8";
}

TEST(JsonValueTest, OrderedTreesKeepMemberOrder) {
  const char* text = R"({"z":1,"a":{"y":[1,2.5,"x<"],"b":null},"m":18446744073709551615,)"
                     R"("n":-9223372036854775808,"f":1.0,"big":1e21,"t":true})";
  auto v = ParseJSON(text);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  // A tree holds values, not their spelling: 1.0 comes back as 1 and 1e21 as 1e+21, where Raw
  // would keep both. The two large integers survive exactly.
  EXPECT_EQ(ToJSON(*v), R"({"z":1,"a":{"y":[1,2.5,"x\u003c"],"b":null},"m":18446744073709551615,)"
                        R"("n":-9223372036854775808,"f":1,"big":1e+21,"t":true})");

  nlohmann::ordered_json built;
  built["second"] = "2";
  built["first"] = 1;
  EXPECT_EQ(ToJSON(built), R"({"second":"2","first":1})");
  EXPECT_EQ(ToJSON(built, JsonOptions::Indented()), "{\n  \"second\": \"2\",\n  \"first\": 1\n}");
}

TEST(JsonValueTest, PlainTreesSortKeysByBytes) {
  nlohmann::json v;
  v["b"] = 1;
  v["a"] = nlohmann::json::array({3, "x"});
  v["B"] = nlohmann::json::object();
  v["\xc3\xa9"] = false;
  v["_"] = nlohmann::json::binary({0x66, 0x6f, 0x6f});
  // nlohmann::json keeps its members in a sorted map, so the order of assignment is lost: B is
  // 0x42, _ 0x5F, a 0x61, b 0x62 and é starts with 0xC3. Binary values are written as base64, here
  // the bytes of "foo".
  EXPECT_EQ(ToJSON(v), "{\"B\":{},\"_\":\"Zm9v\",\"a\":[3,\"x\"],\"b\":1,\"\xc3\xa9\":false}");
}

TEST(JsonValueTest, TreesInsideAWriterAndNonFiniteValues) {
  nlohmann::ordered_json tree = {{"k", 1}};
  JsonWriter w;
  w.BeginObject().Key("tree");
  // The tree becomes the value of the key just written, and the writer's own state carries on, so
  // the next member gets its comma.
  WriteJSON(w, tree);
  w.Member("after", true).EndObject();
  EXPECT_EQ(w.Finish().value(), R"({"tree":{"k":1},"after":true})");

  nlohmann::json bad = {{"x", std::nan("")}};
  auto r = MarshalJSON(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "json: unsupported value: NaN");
  // The same tree through ToJSON gives null and no sign of the error; a caller that has to know
  // uses MarshalJSON.
  EXPECT_EQ(ToJSON(bad), R"({"x":null})");
}

TEST(JsonValueTest, ParseReadsStringsLikeTheSystem) {
  struct Case {
    std::string in;
    std::string want;  // the decoded string
  };
  const Case cases[] = {
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},
      {R"("\ud800x")", "\xef\xbf\xbdx"},
      {R"("\udc00")", "\xef\xbf\xbd"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\u00e9\n\/")", "\xc3\xa9\n/"},
  };
  for (const auto& c : cases) {
    auto v = ParseJSON(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().message();
    ASSERT_TRUE(v->is_string());
    EXPECT_EQ(v->get<std::string>(), c.want) << c.in;
  }
}

TEST(JsonValueTest, ParseErrors) {
  auto r = ParseJSON(R"({"a":})");
  ASSERT_FALSE(r.has_value());
  // ParseJSON puts "json: " before the syntax message; CompactJSON reports the same message bare.
  EXPECT_EQ(r.error().message(), "json: invalid character '}' looking for beginning of value");
  r = ParseJSON("");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "json: unexpected end of JSON input");
  // The syntax is fine, but 1e400 lies beyond the largest double, about 1.8e308. The check below
  // asks only that the message start with the prefix.
  r = ParseJSON("[1e400]");
  ASSERT_FALSE(r.has_value()) << "out of range numbers are refused";
  EXPECT_EQ(r.error().message().rfind("json: ", 0), 0u) << r.error().message();
}

// Request bodies are read up to the end of their first value.
TEST(JsonValueTest, FirstValueOnly) {
  struct Case {
    std::string text, first;
  };
  // The result is the input up to the end of its first value: leading space is kept, what follows
  // is cut. Objects, arrays and strings end at their closing mark, a number at the first character
  // that cannot continue it, so "12x" gives 12.
  const Case cases[] = {
      {R"({"a":1} junk)", R"({"a":1})"},
      {R"( [1,2]{"b":2})", R"( [1,2])"},
      {R"("s"x)", R"("s")"},
      {"true false", "true"},
      {"12 13", "12"},
      {"12x", "12"},
      {"-1.5e3,", "-1.5e3"},
      {"12", "12"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto first = FirstJSONValue(c.text);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(*first, c.first);
  }
  // With no complete value at the start there is nothing to return: empty, blank, cut short, or a
  // closing brace with nothing open.
  for (std::string bad : {"", "  ", "{\"a\":", "}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(FirstJSONValue(bad).has_value());
  }
  // The lone brace after the object would be a syntax error if it were read.
  auto j = ParseFirstJSON(R"({"policy_id":"x"} {)");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["policy_id"], "x");
  EXPECT_EQ(ParseFirstJSON("").error().message(), "json: unexpected end of JSON input");
}

}  // namespace
}  // namespace qmhub
