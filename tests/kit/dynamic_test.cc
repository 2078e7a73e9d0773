/*
 * Exercises a value type that can hold null, bool, int, float, text, list, map or ordered mapping,
 * together with its conversion to and from JSON. The first tests pin the plain text form, deep
 * copying, strict equality and accessors on values built in memory. The JSON tests then follow the
 * two ways in, from text and from a parsed tree, and the two ways out, which have to print the
 * same text for ordinary values. The last test covers integers outside int64, which carry their
 * decimal digits so that text output stays exact where a double would round. Many tests are
 * tables, with a trace naming the row that failed.
 */
#include "kit/dynamic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kit/dynamic_json.h"
#include "kit/json_value.h"
#include "kit/text.h"

namespace qmhub {
namespace {

using List = Dynamic::List;
using Map = Dynamic::Map;

TEST(DynamicTest, TypeNamesAndPlainForms) {
  struct Case {
    Dynamic v;
    std::string_view type;
    std::string plain;
  };
  // Plain text alone does not identify a kind: int 1500, float 1500.0 and the text "1500" all
  // print 1500, so each row checks the type name as well. Floats switch to exponent form at some
  // size, as 1e6 gives 1e+06, while 0.0001 stays positional. Inside a list or map, texts print
  // unquoted and null prints as <nil>. The smallest int64 is written as a subtraction because
  // 9223372036854775808 without its sign does not fit in int64.
  const Case cases[] = {
      {Dynamic(), "<nil>", "<nil>"},
      {true, "bool", "true"},
      {false, "bool", "false"},
      {1500, "int", "1500"},
      {int64_t{-9223372036854775807 - 1}, "int", "-9223372036854775808"},
      {1500.0, "float64", "1500"},
      {1.5, "float64", "1.5"},
      {1e6, "float64", "1e+06"},
      {0.0001, "float64", "0.0001"},
      {std::numeric_limits<double>::infinity(), "float64", "+Inf"},
      {"1500", "string", "1500"},
      {"", "string", ""},
      {Dynamic::Strings({"owner", "group"}), "list", "[owner group]"},
      {List{}, "list", "[]"},
      {List{List{"a", "b"}, "c", 1, nullptr, true}, "list", "[[a b] c 1 <nil> true]"},
      {Map{{"b", 2}, {"a", "x"}}, "map", "map[a:x b:2]"},
      {Map{}, "map", "map[]"},
      {Dynamic::FromMapping({{1, "one"}, {"two", List{2}}}), "mapping", "map[1:one two:[2]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(c.v.TypeName(), c.type);
    EXPECT_EQ(c.v.Plain(), c.plain);
  }
}

TEST(DynamicTest, FormatListPrintsPlainForms) {
  std::vector<Dynamic> items{"owner", 3, Dynamic()};
  EXPECT_EQ(FormatList(items), "[owner 3 <nil>]");
  // The plain form of a list of texts is the one the kit prints for names.
  std::vector<std::string> names{"owner", "group"};
  EXPECT_EQ(Dynamic::Strings(names).Plain(), FormatList(names));
}

TEST(DynamicTest, DeepEqualityAndCopies) {
  // The nesting puts a map inside a list inside a map, so a copy that shared storage at any of
  // these levels would show up when the uid is changed below.
  Dynamic a = Map{{"users", List{"alice", Map{{"uid", 1000}}}}, {"on", true}};
  Dynamic b = a;
  EXPECT_EQ(a, b);

  // The copy is deep: changing it leaves the original alone.
  b.AsMap()["users"].AsList()[1].AsMap()["uid"] = 1001;
  EXPECT_NE(a, b);
  EXPECT_EQ(a.Find("users")->AsList()[1].Find("uid")->AsInt(), 1000);

  // Kinds must agree: int 1 is not float 1.
  EXPECT_NE(Dynamic(1), Dynamic(1.0));
  // Equality does not convert between kinds either: text "1" differs from int 1, null from false,
  // and an empty list from an empty map.
  EXPECT_NE(Dynamic("1"), Dynamic(1));
  EXPECT_NE(Dynamic(), Dynamic(false));
  EXPECT_NE(Dynamic(List{}), Dynamic(Map{}));
  // Floats compare by IEEE rules, under which NaN is unequal to itself, so a value holding NaN
  // cannot be found by comparing it with another NaN.
  EXPECT_NE(Dynamic(std::nan("")), Dynamic(std::nan("")));
  // Mappings compare pair by pair in order.
  EXPECT_EQ(Dynamic::FromMapping({{1, "a"}}), Dynamic::FromMapping({{1, "a"}}));
  // The kind rule reaches mapping keys too: int key 1 and float key 1.0 make two different
  // mappings although both keys print as 1.
  EXPECT_NE(Dynamic::FromMapping({{1, "a"}}), Dynamic::FromMapping({{1.0, "a"}}));
}

TEST(DynamicTest, MapsStaySortedByKeyBytes) {
  Dynamic m = Map{};
  // The keys go in unsorted so that iteration order has to come from the map itself. Byte order
  // puts "B" (0x42) before "_" (0x5F) before "a" (0x61), and "a" before the longer "aa".
  for (const char* k : {"b", "B", "a", "_", "aa"}) m.AsMap()[k] = k;
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.AsMap()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "_", "a", "aa", "b"}));
}

TEST(DynamicTest, AccessorsAnswerOnlyTheirKind) {
  Dynamic s = "text";
  EXPECT_NE(s.IfString(), nullptr);
  // The If accessors answer a wrong kind with a null pointer, and Find does the same both for a
  // value that is not a map and for an absent key. A caller therefore cannot tell those two apart
  // from Find alone.
  EXPECT_EQ(s.IfInt(), nullptr);
  EXPECT_EQ(s.IfList(), nullptr);
  EXPECT_EQ(s.Find("x"), nullptr);
  EXPECT_TRUE(Dynamic(2).IsNumber());
  EXPECT_TRUE(Dynamic(2.5).IsNumber());
  EXPECT_FALSE(Dynamic("2").IsNumber());
  Dynamic m = Map{{"k", "v"}};
  EXPECT_EQ(m.Find("k")->AsString(), "v");
  EXPECT_EQ(m.Find("missing"), nullptr);
  // The As accessors throw on a wrong kind instead, so they belong after a check of the kind. The
  // cast to void discards the result, which is never produced here.
  EXPECT_THROW((void)s.AsInt(), std::bad_variant_access);
}

TEST(DynamicJSONTest, Writes) {
  struct Case {
    Dynamic v;
    std::string json;
  };
  const Case cases[] = {
      {Dynamic(), "null"},
      {true, "true"},
      {-7, "-7"},
      {1500.0, "1500"},
      {0.6, "0.6"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {List{}, "[]"},
      {Map{}, "{}"},
      {Map{{"z", List{1, "x", nullptr}}, {"a", Map{{"b", false}}}},
       R"({"a":{"b":false},"z":[1,"x",null]})"},
      {Dynamic::FromMapping({{"k", 1}, {2, "two"}, {List{"a", "b"}, true}}),
       R"({"k":1,"2":"two","[a b]":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto out = MarshalJSON(c.v);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, c.json);
    // The tree conversion prints the same.
    EXPECT_EQ(ToJSON(DynamicToJSON(c.v)), c.json);
  }
}

TEST(DynamicJSONTest, RefusesNonFiniteNumbers) {
  // JSON has no spelling for NaN. The bad number sits after a good one, which shows that one such
  // element fails the whole call rather than giving a partial list.
  auto out = MarshalJSON(List{1, std::numeric_limits<double>::quiet_NaN()});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "json: unsupported value: NaN");
}

TEST(DynamicJSONTest, IndentedOutput) {
  auto out = MarshalJSON(Map{{"a", List{1}}}, JsonOptions::Indented());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "{\n  \"a\": [\n    1\n  ]\n}");
}

TEST(DynamicJSONTest, ParsesNumbersAsFloats) {
  // Text parsing turns every number in this input into a float, so 1500 must be compared with
  // 1500.0: an int 1500 in the expected map would be unequal by kind.
  auto v = ParseDynamicJSON(R"({"n": 1500, "f": 1.5, "big": 18446744073709551615,
                                "s": "x", "l": [true, null], "o": {"k": -2}})");
  ASSERT_TRUE(v) << v.error().message();
  // The expected "big" literal is itself rounded: 18446744073709551615 has no exact double, and
  // the nearest is 18446744073709551616. The shortest digits that lead back to that double are
  // 18446744073709552, padded with zeros on output.
  Dynamic want = Map{{"n", 1500.0},
                     {"f", 1.5},
                     {"big", 18446744073709551615.0},
                     {"s", "x"},
                     {"l", List{true, nullptr}},
                     {"o", Map{{"k", -2.0}}}};
  EXPECT_EQ(*v, want);
  // Written out again, the numbers take their shortest form.
  EXPECT_EQ(*MarshalJSON(*v),
            R"({"big":18446744073709552000,"f":1.5,"l":[true,null],"n":1500,"o":{"k":-2},"s":"x"})");
}

TEST(DynamicJSONTest, ParseErrors) {
  struct Case {
    std::string in;
    std::string err;
  };
  const Case cases[] = {
      {"", "json: unexpected end of JSON input"},
      {"{", "json: unexpected end of JSON input"},
      {"x", "json: invalid character 'x' looking for beginning of value"},
      {"[1] [2]", "json: invalid character '[' after top-level value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = ParseDynamicJSON(c.in);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), c.err);
  }
}

TEST(DynamicJSONTest, DeepNestingIsRefusedNotOverflowed) {
  // Builds balanced brackets, so nested(3) is "[[[]]]". The input is well formed at any depth,
  // which leaves depth as the sole reason for a refusal.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Past the JSON reader's own bound.
  auto v = ParseDynamicJSON(nested(10'005));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "json: invalid character '[' exceeded max depth");
  // Past the value's bound, which the reader allows.
  auto w = ParseDynamicJSON(nested(kMaxDynamicJSONDepth + 5));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "json: exceeded max depth of 1000");
  EXPECT_TRUE(ParseDynamicJSON(nested(kMaxDynamicJSONDepth - 5)));

  // A tree built in memory meets the same bound in its conversion.
  nlohmann::json tree = nlohmann::json::array();
  nlohmann::json* inner = &tree;
  // Each step appends one array to the innermost one and moves the pointer into it. An array gets
  // a single element and is never appended to again, so no later growth can move the element the
  // pointer refers to. The root counts as well, giving kMaxDynamicJSONDepth + 6 arrays in all.
  for (int i = 0; i < kMaxDynamicJSONDepth + 5; ++i) {
    inner = &inner->emplace_back(nlohmann::json::array());
  }
  auto t = DynamicFromJSON(tree);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "json: exceeded max depth of 1000");
}

TEST(DynamicJSONTest, TreesKeepIntegers) {
  // Unlike the text parser, the tree conversion keeps 3 as an int. The unsigned value is above the
  // int64 maximum and arrives as the nearest double, not as a big integer.
  nlohmann::ordered_json j = {{"i", 3}, {"u", 18446744073709551615ULL}, {"d", 2.5}};
  auto v = DynamicFromJSON(j);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, Dynamic(Map{{"i", 3}, {"u", 18446744073709551615.0}, {"d", 2.5}}));
}

// Integers outside int64 are held exactly and leave exactly: plain form,
// JSON text and equality see every digit; those that fit stay ints.
TEST(DynamicBigIntTest, IntegersPastInt64AreExact) {
  struct Case {
    bool negative;
    std::string digits;
    Dynamic::Kind kind;
    std::string plain;  // also the JSON text
  };
  // The sign moves the boundary between the kinds: 9223372036854775808 is one past the int64
  // maximum when positive, but is exactly the minimum when negative and so stays an int. Leading
  // zeros are dropped before the size is judged, which is why 00042 is an int and the long
  // zero-padded row is still big, printing without its zeros.
  const Case cases[] = {
      {false, "121932631136585886175176", Dynamic::Kind::kBigInt, "121932631136585886175176"},
      {true, "121932631136585886175176", Dynamic::Kind::kBigInt, "-121932631136585886175176"},
      {false, "9223372036854775808", Dynamic::Kind::kBigInt, "9223372036854775808"},
      {true, "9223372036854775809", Dynamic::Kind::kBigInt, "-9223372036854775809"},
      {false, "18446744073709551616", Dynamic::Kind::kBigInt, "18446744073709551616"},
      // Within int64 the integer is an int, leading zeros and -0 included.
      {false, "9223372036854775807", Dynamic::Kind::kInt, "9223372036854775807"},
      {true, "9223372036854775808", Dynamic::Kind::kInt, "-9223372036854775808"},
      {false, "00042", Dynamic::Kind::kInt, "42"},
      {true, "0", Dynamic::Kind::kInt, "0"},
      {false, "000000000000000000000009223372036854775808", Dynamic::Kind::kBigInt,
       "9223372036854775808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.negative ? "-" : "") + c.digits);
    Dynamic v = Dynamic::Integer(c.negative, c.digits);
    EXPECT_EQ(v.kind(), c.kind);
    // Both kinds report the type name "int", so code that must tell them apart has to look at
    // kind().
    EXPECT_EQ(v.TypeName(), "int");
    EXPECT_TRUE(v.IsInteger());
    EXPECT_EQ(v.Plain(), c.plain);
    EXPECT_EQ(MarshalJSON(v).value_or("error"), c.plain);
    EXPECT_EQ(MarshalJSON(Dynamic(List{v}), JsonOptions::Indented()).value_or("error"),
              "[\n  " + c.plain + "\n]");
    EXPECT_EQ(Dynamic::ParseInteger(c.plain), v);
  }
  // Not numbers in the int-or-float sense, so IsNumber callers that go on
  // to AsInt or AsFloat never meet one.
  Dynamic big = Dynamic::Integer(false, "121932631136585886175176");
  EXPECT_FALSE(big.IsNumber());
  EXPECT_EQ(big.IfInt(), nullptr);
  EXPECT_EQ(big.IfFloat(), nullptr);
  ASSERT_NE(big.IfBigInt(), nullptr);
  EXPECT_EQ(big.AsBigInt().digits, "121932631136585886175176");
  EXPECT_EQ(big.ToFloat(), 1.2193263113658588e+23);
  // A magnitude beyond the range of a double, here 400 nines, gives an infinity with the integer's
  // sign. An empty result is reserved for values that are not numbers, such as the text "3" below.
  EXPECT_EQ(Dynamic::Integer(true, std::string(400, '9')).ToFloat(),
            -std::numeric_limits<double>::infinity());
  EXPECT_EQ(Dynamic(3).ToFloat(), 3.0);
  EXPECT_EQ(Dynamic("3").ToFloat(), std::nullopt);

  // Equality is exact: one unit apart differs, and neither kind nor value
  // is confused with the nearest double.
  EXPECT_EQ(big, Dynamic::Integer(false, "121932631136585886175176"));
  EXPECT_NE(big, Dynamic::Integer(false, "121932631136585886175177"));
  EXPECT_NE(big, Dynamic::Integer(true, "121932631136585886175176"));
  EXPECT_NE(big, Dynamic(1.2193263113658588e+23));
  // 9223372036854775808 is 2 to the 63rd and has an exact double, so these two differ by kind and
  // not through rounding.
  EXPECT_NE(Dynamic::Integer(false, "9223372036854775808"), Dynamic(9223372036854775808.0));

  // Digits that are not digits give null; ParseInteger refuses them.
  for (std::string_view bad : {"", "-", "12a", "+5", "1.5", " 7"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Dynamic::ParseInteger(bad), std::nullopt);
  }
  // Integer has no error result: it returns null for digits it cannot accept, so a caller with
  // unchecked text should use ParseInteger or test for null.
  EXPECT_TRUE(Dynamic::Integer(false, "1e5").IsNull());

  // A tree holds an unsigned 64-bit integer exactly, and the nearest double
  // of anything wider.
  EXPECT_EQ(ToJSON(DynamicToJSON(Dynamic::Integer(false, "18446744073709551615"))),
            "18446744073709551615");
  EXPECT_EQ(ToJSON(DynamicToJSON(big)), "1.2193263113658588e+23");
  // This value is below the int64 minimum, so neither integer type of the tree can hold it. It
  // rounds to the double -9223372036854775808, whose shortest digits end in zeros here.
  EXPECT_EQ(ToJSON(DynamicToJSON(Dynamic::Integer(true, "9223372036854775809"))),
            "-9223372036854776000");
}

}  // namespace
}  // namespace qmhub
