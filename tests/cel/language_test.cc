// Cases from the language definition that event filters and policies meet:
// reserved words and quoted names as fields, type values, numbers at the
// ends of their ranges, indexes of other numeric kinds, and long chains of
// one logical operator.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cel/program.h"
#include "env_fixture.h"
#include "kit/context.h"

namespace qmhub::cel {
namespace {

using testing::EventEnv;

struct Case {
  std::string expr;
  std::string want;  // the result's debug form, or "error: <fragment>" for an evaluation error
};

// Evaluates each case over an event whose data is the given JSON.
void run(const std::vector<Case>& cases, const char* dataJSON = "{}") {
  // Binds a value for each variable the cases name. An ASSERT failure returns from this helper
  // only, so the remaining cases of that run are skipped while the calling test goes on.
  Env env = EventEnv();
  // The parse result is dereferenced unchecked, so dataJSON has to be well-formed JSON.
  Dynamic data = *ParseDynamicJSON(dataJSON);
  Dynamic tags = Dynamic::Map{{"env", "prod"}};
  Activation act;
  act.Bind("type", Value::String("state.applied"));
  act.Bind("source", Value::String("agent-7"));
  act.Bind("severity", Value::String("warn"));
  act.Bind("time", Value::Timestamp(Time::Date(2024, 6, 1)));
  act.Bind("correlation_id", Value::String(""));
  act.Bind("subject", Value::String(""));
  act.Bind("tags", tags);
  act.Bind("data", data);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    auto ast = env.Compile(c.expr);
    ASSERT_TRUE(ast.has_value()) << ast.error().message();
    auto program = PlanProgram(env, *ast);
    ASSERT_TRUE(program.has_value()) << program.error().message();
    auto v = program->Eval(Context::Background(), act);
    // The prefix is seven characters long, so substr(7) leaves the fragment, which may sit
    // anywhere in the message: "error: no such key" looks for "no such key". A value, by contrast,
    // must equal the debug form in full, including the quotes around a string.
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(v.has_value()) << "gave " << v->DebugString();
      EXPECT_NE(v.error().message().find(c.want.substr(7)), std::string::npos)
          << v.error().message();
    } else {
      ASSERT_TRUE(v.has_value()) << v.error().message();
      EXPECT_EQ(v->DebugString(), c.want);
    }
  }
}

TEST(CelLanguage, ReservedWordsAreFieldNames) {
  // 'function' is absent from the data, so has() gives false instead of an error, and the reserved
  // word still has to parse as a field name for that.
  run({
      {"{'as': 1}.as", "1"},
      {"data.package", "\"core\""},
      {"data.namespace == 'ops'", "true"},
      {"{'if': {'else': 2}}.if.else", "2"},
      {"has(data.package)", "true"},
      {"has(data.function)", "false"},
      {"data['package'] == data.package", "true"},
  },
      R"({"package": "core", "namespace": "ops"})");
}

TEST(CelLanguage, QuotedFieldNames) {
  // The key "a.b" is one name with a dot in it, not field b of a. JSON numbers arrive as doubles,
  // so 2 + 1.0 adds without a conversion, and the debug form of the sum is 3, with no fraction.
  run({
      {"{'/api/v1': true}.`/api/v1`", "true"},
      {"data.`content-type`", "\"json\""},
      {"data.`a.b`", "1"},
      {"data.`with space` + 1.0", "3"},
      {"has(data.`content-type`)", "true"},
      {"has(data.`no-such`)", "false"},
  },
      R"({"content-type": "json", "a.b": 1, "with space": 2})");
}

TEST(CelLanguage, NamesThatStayRefused) {
  Env env = EventEnv();
  // Reserved words are refused as bare identifiers, and quoting is refused for a method name, an
  // empty name, a name containing '+', an unclosed quote, and a name with no operand before it,
  // even where that name is a variable.
  for (const char* text : {"as", "package + 1", "data.`x`()", "data.``", "data.`a+b`",
                           "data.`open", "`type`"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(env.Compile(text).has_value());
  }
}

TEST(CelLanguage, TypeValuesCompare) {
  // Element, key and value types take no part in the comparison, so a list of ints and a list of
  // strings have equal types. The function type() also stays callable although run() binds a
  // variable of the same name.
  run({
      {"type(7) == type(7u)", "false"},
      {"type(7) != type(7u)", "true"},
      {"type(0.0) != type(0)", "true"},
      {"type([1]) == type(['a'])", "true"},
      {"type({'a': 1}) == type({1: 'a'})", "true"},
      {"type(1) == int", "true"},
      {"type('x') == string && type(b'x') == bytes", "true"},
      {"type(null) == null_type", "true"},
      {"type(data.n) == double", "true"},
  },
      R"({"n": 1})");
}

// dyn() hides the static type, so these mixed comparisons are settled during evaluation. Doubles
// just above 2^63 are 2048 apart, so 9223372036854777857.0 becomes 2^63 + 2048 and is strictly
// greater than the largest int, which itself rounds to 2^63.
TEST(CelLanguage, NumbersAtTheEndsOfTheirRanges) {
  // For the conversions, 9223372036854775807.0 is already 2^63 as a double and fails. At the lower
  // end -2^63 is refused as well, and the nearest double above it, -2^63 + 1024, is accepted.
  run({
      // Within the range the double comparison decides (2^63 - 1 rounds to 2^63).
      {"dyn(9223372036854775807) < 9223372036854775808.0", "false"},
      {"dyn(9223372036854775807) <= 9223372036854775808.0", "true"},
      {"dyn(9223372036854775807) < 9223372036854777857.0", "true"},
      {"dyn(-9223372036854775808) > -9223372036854775808.0", "false"},
      {"dyn(-9223372036854775808) > -9223372036854777857.0", "true"},
      {"dyn(18446744073709551615u) < 18446744073709551616.0", "false"},
      {"dyn(18446744073709551615u) < 18446744073709590000.0", "true"},
      {"dyn(0u) > -0.5", "true"},
      {"dyn(-1) < 0u", "true"},
      {"dyn(9223372036854775807) < 9223372036854775808u", "true"},
      {"dyn(1) == 1.0 && dyn(1u) == 1.0 && dyn(1) == 1u", "true"},
      {"dyn(2) < 2.5 && dyn(3u) > 2.5", "true"},
      // Conversions out of range fail.
      {"int(-9223372036854775808.0)", "error: out of int range"},
      {"int(9223372036854775807.0)", "error: out of int range"},
      {"int(-9223372036854774784.0)", "-9223372036854774784"},
      {"uint(18446744073709551616.0)", "error: out of uint range"},
      {"uint(-1.0)", "error: out of uint range"},
      {"uint(-1)", "error: out of uint range"},
      {"int(18446744073709551615u)", "error: out of int range"},
      {"int(1.0e300)", "error: out of int range"},
      {"int(double('NaN'))", "error: out of int range"},
  });
}

TEST(CelLanguage, ListIndexesOfOtherNumericKinds) {
  // A double with a whole value or a uint works as an index, and the bounds are checked after
  // that: 1.5 is unsupported, while 3.0 is merely out of range for three items. data.i is the
  // double 1.0 and so selects "b".
  run({
      {"[7, 8, 9][dyn(0.0)]", "7"},
      {"[7, 8, 9][dyn(2u)]", "9"},
      {"[7, 8, 9][dyn(1.5)]", "error: unsupported index value"},
      {"[7, 8, 9][dyn(3.0)]", "error: index out of range"},
      {"[7, 8, 9][dyn(-1.0)]", "error: index out of range"},
      {"[7, 8, 9][dyn(3u)]", "error: index out of range"},
      {"[7, 8, 9][dyn('0')]", "error: no matching overload"},
      // Event data numbers are doubles.
      {"data.items[data.i]", "\"b\""},
      {"data.items[data.i] == 'b' && data.items[0] == 'a'", "true"},
  },
      R"({"items": ["a", "b", "c"], "i": 1})");
}

// None of the generated terms equals the bound type 'state.applied', so each is false: an "||"
// chain takes the result of last, and an "&&" chain is false whatever last is. With n = 2 the text
// is type == 'no.0' || type == 'no.1' || last.
std::string chain(const char* op, int n, const std::string& last) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "type == 'no." + std::to_string(i) + "' " + op + " ";
  return text + last;
}

TEST(CelLanguage, LongLogicalChainsAreNotNesting) {
  // The shortest top-level chain has 300 operands, more than the nesting limit of 250, so it would
  // fail if each operator were a level. A deciding operand absorbs the missing key's error on
  // either side; with only false terms beside it, the error is the result.
  run({
      {chain("||", 299, "type == 'state.applied'"), "true"},
      {chain("||", 2000, "false"), "false"},
      {"!(" + chain("||", 1000, "severity.startsWith('w')") + ")", "false"},
      {chain("&&", 1000, "true"), "false"},
      // Errors keep the language's commutative rules inside a balanced chain.
      {"data.missing || " + chain("||", 400, "true"), "true"},
      {"data.missing && (" + chain("||", 40, "false") + ") && false", "false"},
      {chain("||", 400, "data.missing"), "error: no such key"},
  });
  // Real nesting is still limited.
  Env env = EventEnv();
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "(";
  deep += "true";
  for (int i = 0; i < 300; ++i) deep += ")";
  auto ast = env.Compile(deep);
  ASSERT_FALSE(ast.has_value());
  EXPECT_NE(ast.error().message().find("nesting exceeds the limit of 250"), std::string::npos);
}

// Values built during an evaluation keep their strings whatever the loop
// variable or the bound data turn into afterwards.
TEST(CelLanguage, ResultsOwnTheirStrings) {
  // The two mapped strings differ and are long, so a result that merely referred to x would show
  // the wrong text once x moves on to the second item.
  run({
      {"[data.long + '-1', data.long + '-2'].map(x, x)",
       "[\"a-string-too-long-for-any-small-buffer-1\", "
       "\"a-string-too-long-for-any-small-buffer-2\"]"},
      {"data.items.map(x, x + '!').filter(y, y != 'b!')", "[\"a!\", \"c!\"]"},
      {"source", "\"agent-7\""},
      {"[type, 'k'][0]", "\"state.applied\""},
  },
      R"({"long": "a-string-too-long-for-any-small-buffer", "items": ["a", "b", "c"]})");

  // A result outlives the activation and the data it was drawn from.
  Env env = EventEnv();
  auto program = PlanProgram(env, *env.Compile("[data.name, source, 'constant']"));
  ASSERT_TRUE(program.has_value());
  Result<Value> v;
  {
    // Both objects die at the end of this block, before v is read. Strings of 64 characters
    // normally live on the heap, so a result that only pointed at them would read freed memory.
    Dynamic data = Dynamic::Map{{"name", std::string(64, 'n')}};
    Activation act;
    act.Bind("source", Value::String(std::string(64, 's')));
    act.Bind("data", data);
    v = program->Eval(Context::Background(), act);
  }
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->ListAt(0).AsString(), std::string(64, 'n'));
  EXPECT_EQ(v->ListAt(1).AsString(), std::string(64, 's'));
  EXPECT_EQ(v->ListAt(2).AsString(), "constant");
}

}  // namespace
}  // namespace qmhub::cel
