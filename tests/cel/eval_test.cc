/*
 * Evaluates expressions and checks their values, their errors and the limits put on a run. Text
 * goes through one path: an environment compiles it, PlanProgram attaches implementations by
 * overload id, and Eval runs the program against an Activation holding the variables. Most tests
 * are tables of expression and expected debug text handed to a common runner, with event variables
 * that start from defaults. The others drive the planner or Eval themselves to cover precomputed
 * answers, missing implementations, JSON data, threads sharing a program, cancellation and step
 * budgets.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cel/program.h"
#include "env_fixture.h"
#include "kit/context.h"
#include "kit/time.h"

namespace qmhub::cel {
namespace {

using testing::EventEnv;
using testing::PolicyEnv;

// The bus's at_least over the five severity names.
Result<Value> atLeast(std::span<const Value> args) {
  // The order is the ranking: a name's rank is its index plus one, from 1 for debug to 5 for
  // critical, which leaves 0 to mean that the name is not in the list.
  static const char* names[] = {"debug", "info", "warn", "error", "critical"};
  auto rank = [](const std::string& s) {
    for (int i = 0; i < 5; ++i) {
      if (s == names[i]) return i + 1;
    }
    return 0;
  };
  // The receiver comes first in args and the argument second, so 'warn'.at_least('info') compares
  // 3 with 2 and is true.
  int r = rank(args[0].AsString()), t = rank(args[1].AsString());
  // Only an unknown threshold is an error. An unknown severity keeps rank 0, which is below the
  // lowest threshold's 1, and so simply gives false.
  if (t == 0) return Unexpected(Error("at_least: unknown threshold \"" + args[1].AsString() + "\""));
  return Value::Bool(r >= t);
}

// Compiles and plans in one go. The function returns a Program, so it cannot use ASSERT, which
// needs a void function; a compile failure is recorded and null is compiled in its place, so that
// the caller still gets a program to run. The at_least implementation is passed for every
// expression, whether or not it is called.
Program plan(const Env& env, std::string_view text) {
  auto ast = env.Compile(text);
  if (!ast) {
    ADD_FAILURE() << text << "\n" << ast.error().message();
    ast = env.Compile("null");
  }
  auto program = PlanProgram(env, *ast, {{"string_at_least_string", atLeast}});
  EXPECT_TRUE(program.has_value()) << text;
  return *program;
}

// An event's variables: tags and data from JSON-like values.
struct EventVars {
  Dynamic tags = Dynamic::Map{};
  Dynamic data = Dynamic::Map{};
  std::string severity = "info";
  Time time = Time::Date(2024, 6, 1, 12);

  // Binds each of the eight names that EventEnv declares. A variable added there needs a binding
  // here before a table row can read it.
  Activation activation() const {
    Activation a;
    a.Bind("type", Value::String("agent.connected"));
    a.Bind("source", Value::String("agent-7"));
    a.Bind("severity", Value::String(severity));
    a.Bind("time", Value::Timestamp(time));
    a.Bind("correlation_id", Value::String(""));
    a.Bind("subject", Value::String(""));
    a.Bind("tags", tags);
    a.Bind("data", data);
    return a;
  }
};

struct Case {
  const char* expr;
  const char* want;  // the result's debug form, or "error: <fragment>"
  // A row that leaves this out runs with empty tags and data, severity info and noon on 1 June
  // 2024.
  EventVars vars = {};
};

// The form of want selects the check: text after the error prefix must occur in the message of a
// kErrEval failure, and anything else must equal the debug form exactly. Since compile and
// planning problems are reported by plan, an expected error in a row is one raised during
// evaluation.
void run(const std::vector<Case>& cases) {
  Env env = EventEnv();
  for (const Case& c : cases) {
    Program p = plan(env, c.expr);
    Activation act = c.vars.activation();
    auto v = p.Eval(Context::Background(), act);
    std::string want = c.want;
    if (want.starts_with("error: ")) {
      ASSERT_FALSE(v.has_value()) << c.expr << " gave " << v->DebugString();
      EXPECT_TRUE(Is(v.error(), kErrEval)) << c.expr;
      // Seven is the length of the prefix, including its colon and space.
      EXPECT_NE(v.error().message().find(want.substr(7)), std::string::npos)
          << c.expr << ": " << v.error().message();
    } else {
      ASSERT_TRUE(v.has_value()) << c.expr << ": " << v.error().message();
      // The debug form marks a uint with a u and puts quotes around a string, but a whole double
      // prints like an int: double(3) gives 3. A row that expects a bare number therefore does not
      // tell those two apart.
      EXPECT_EQ(v->DebugString(), want) << c.expr;
    }
  }
}

// This helper and the two after it change one field and keep the other defaults. They take their
// map by value, so a table can use the same map in several rows.
EventVars withTags(Dynamic::Map tags) {
  EventVars v;
  v.tags = std::move(tags);
  return v;
}
EventVars withData(Dynamic::Map data) {
  EventVars v;
  v.data = std::move(data);
  return v;
}
EventVars withSeverity(const char* s) {
  EventVars v;
  v.severity = s;
  return v;
}

// Integer results that do not fit are errors and never wrap. The lowest int has no positive
// counterpart, so negating it or dividing it by -1 overflows, and 4611686018427387904 is 2 to the
// 62nd, whose double is one past the maximum. Division truncates toward zero and the remainder
// takes the sign of the dividend: -7 / 2 is -3 and -7 % 2 is -1, as -3 * 2 - 1 is -7. Division by
// zero is an error for integers but gives infinity for doubles.
TEST(EvalTest, Arithmetic) {
  run({
      {"1 + 2 * 3", "7"},
      {"9223372036854775807 + 1", "error: integer overflow"},
      {"-9223372036854775808 - 1", "error: integer overflow"},
      {"-(-9223372036854775808)", "error: integer overflow"},
      {"4611686018427387904 * 2", "error: integer overflow"},
      {"1u - 2u", "error: integer overflow"},
      {"18446744073709551615u + 1u", "error: integer overflow"},
      {"5 / 0", "error: division by zero"},
      {"5 % 0", "error: modulus by zero"},
      {"5u / 0u", "error: division by zero"},
      {"-9223372036854775808 / -1", "error: integer overflow"},
      {"7 / 2", "3"},
      {"-7 / 2", "-3"},
      {"-7 % 2", "-1"},
      {"7.0 / 2.0", "3.5"},
      {"1.0 / 0.0", "+Inf"},
      {"7u % 4u", "3u"},
      {"'a' + 'b'", "\"ab\""},
      {"b'a' + b'\\x00'", "b\"a\\x00\""},
      {"[1] + [2, 3]", "[1, 2, 3]"},
  });
}

// An operand that decides && or || wins over an error on either side; otherwise the error stands.
// The macros follow the same rule. In [0, 1].all(x, 1 / x == 1) the first element fails and the
// second is true, which decides nothing, so the error remains. In [0, 2].all(x, x > 0 && 1 / x ==
// 1) the first element is already false, since x > 0 absorbs the division, and false settles the
// whole.
TEST(EvalTest, LogicWithErrors) {
  run({
      {"false && 1 / 0 == 1", "false"},
      {"1 / 0 == 1 && false", "false"},
      {"1 / 0 == 1 || true", "true"},
      {"true || 1 / 0 == 1", "true"},
      {"true && 1 / 0 == 1", "error: division by zero"},
      {"1 / 0 == 1 || false", "error: division by zero"},
      {"true ? 1 : 1 / 0", "1"},
      {"false ? 1 / 0 : 2", "2"},
      {"!(1 / 0 == 1)", "error: division by zero"},
      {"[1, 0].exists(x, 1 / x == 1)", "true"},
      {"[0, 1].all(x, 1 / x == 1)", "error: division by zero"},
      {"[0, 2].all(x, x > 0 && 1 / x == 1)", "false"},
      {"data.x == 1 || true", "true"},
  });
}

// Numbers of different kinds compare by value: converting -1 to unsigned would make it huge and
// turn -1 < 0u false. The checker refuses == between an int and a uint, so those rows go through
// dyn to reach the run-time comparison, where values of unrelated kinds are unequal and not an
// error. 0.0 / 0.0 is not a number, and ordering it gives false.
TEST(EvalTest, Comparisons) {
  run({
      {"1 < 2u", "true"},
      {"2u > 1.5", "true"},
      {"-1 < 0u", "true"},
      {"dyn(1) == 1.0", "true"},
      {"dyn(1u) == 1", "true"},
      {"dyn('a') == 1", "false"},
      {"0.0 / 0.0 < 1.0", "false"},
      {"'a' < 'b' && b'a' < b'b' && false < true", "true"},
      {"duration('1s') < duration('1m')", "true"},
      {"[1, 'a'] == [1, 'a']", "true"},
      {"dyn([1]) == dyn({})", "false"},
  });
}

// The matches function looks for the pattern anywhere, so 'y' is found in 'xyz' while '^y' is not.
// The four backslashes in the C++ source become two in the expression and one in the pattern,
// which makes the plus literal. A string's size counts code points and a bytes value's size counts
// bytes, so é is 1 as text and 2 as its UTF-8 bytes. The broken pattern passes compilation and
// planning and fails only when evaluated.
TEST(EvalTest, Strings) {
  run({
      {"'abc'.startsWith('a')", "true"},
      {"'abc'.endsWith('bc')", "true"},
      {"'abc'.contains('d')", "false"},
      {"'a+'.matches('a\\\\+')", "true"},
      {"matches('xyz', '^y')", "false"},
      {"'xyz'.matches('y')", "true"},
      {"'x'.matches('(')", "error: invalid regular expression"},
      {"size('é')", "1"},
      {"size(b'\\xc3\\xa9')", "2"},
      {"'héllo'.size()", "5"},
  });
}

TEST(EvalTest, ListsAndMaps) {
  Dynamic::Map prod{{"env", "prod"}};
  // The numbers are doubles, as the row that selects from data.count shows by naming that type in
  // its error. Comparing them with the int 3 still works, by value.
  Dynamic::Map items{{"items", Dynamic::List{Dynamic::Map{{"n", 1.0}}, Dynamic::Map{{"n", 5.0}}}},
                     {"count", 7.0}};
  // Reading a missing key is an error, while has and in answer false for it. Negative indexes do
  // not count from the end: -1 is out of range just as 2 is for a list of two. The macro
  // exists_one wants exactly one match, so x > 1 over 1, 2, 3 is false because both 2 and 3
  // satisfy it. Map keys are found by numeric value, so 1u reaches the entry stored under 1.
  run({
      {"2 in [1, 2]", "true"},
      {"3 in [1, 2]", "false"},
      {"'env' in tags", "false"},
      {"'env' in tags", "true", withTags(prod)},
      {"tags['env']", "error: no such key: \"env\""},
      {"tags.env", "error: no such key: \"env\""},
      {"tags['env'] == 'prod'", "true", withTags(prod)},
      {"[1, 2][2]", "error: index out of range: 2"},
      {"[1, 2][-1]", "error: index out of range: -1"},
      {"[1, 2, 3].exists_one(x, x > 2)", "true"},
      {"[1, 2, 3].exists_one(x, x > 1)", "false"},
      {"[1, 2, 3].all(x, x > 0)", "true"},
      {"[1, 2, 3].filter(x, x % 2 == 1)", "[1, 3]"},
      {"[1, 2, 3].map(x, x * 10)", "[10, 20, 30]"},
      {"[1, 2, 3].map(x, x > 1, x * 10)", "[20, 30]"},
      {"{'a': 1, 'b': 2}.map(k, k)", "[\"a\", \"b\"]"},
      {"{'a': 1}['a']", "1"},
      {"dyn({1: 'x'})[1u]", "\"x\""},
      {"size({'a': 1, 'b': 2})", "2"},
      {"dyn({'a': 1}) == {'a': 1.0}", "true"},
      {"[1, 2] == [1, 2]", "true"},
      {"data.count > 3", "true", withData(items)},
      {"data.count > 3", "error: no such key: \"count\""},
      {"has(data.count)", "true", withData(items)},
      {"has(data.count)", "false"},
      {"data.items.exists(i, i.n > 3)", "true", withData(items)},
      {"data.items.map(i, i.n)", "[1, 5]", withData(items)},
      {"size(data.items)", "2", withData(items)},
      {"data.count.x", "error: type 'double' does not support field selection", withData(items)},
      {"{'a': 1, 'a': 2}", "error: repeated map key"},
  });
}

// Conversions fail when the value does not fit or the text does not parse, even if the argument is
// a literal, and they fail at evaluation. 1e19 is above the largest int, about 9.22e18, whereas
// 2.9 merely loses its fraction. A duration turns into text as seconds, so 1h30m becomes 5400s. An
// int and a timestamp convert through seconds since 1970, which makes 00:01:00 on that first day
// 60.
TEST(EvalTest, Conversions) {
  run({
      {"int('12')", "12"},
      {"int('x')", "error: cannot convert \"x\" to int"},
      {"int(2.9)", "2"},
      {"int(1e19)", "error: out of int range"},
      {"int(18446744073709551615u)", "error: out of int range"},
      {"uint(-1)", "error: out of uint range"},
      {"uint('7')", "7u"},
      {"double('2.5')", "2.5"},
      {"double(3)", "3"},
      {"string(1.5)", "\"1.5\""},
      {"string(12u)", "\"12\""},
      {"string(b'abc')", "\"abc\""},
      {"string(b'\\xff')", "error: not valid UTF-8"},
      {"string(duration('1h30m'))", "\"5400s\""},
      {"string(duration('1.5s'))", "\"1.5s\""},
      {"string(timestamp('2024-01-01T00:00:00.5Z'))", "\"2024-01-01T00:00:00.5Z\""},
      {"bytes('é')", "b\"é\""},
      {"bool('true')", "true"},
      {"bool('maybe')", "error: cannot convert"},
      {"duration('1h30m') == duration('90m')", "true"},
      {"duration('1x')", "error: cannot convert \"1x\" to duration"},
      {"timestamp('2024-13-01T00:00:00Z')", "error: cannot convert"},
      {"timestamp(0)", "1970-01-01T00:00:00Z"},
      {"int(timestamp('1970-01-01T00:01:00Z'))", "60"},
      {"type(1) == int", "true"},
      {"type('a') == string && type([]) == list && type({}) == map", "true"},
      {"dyn(1) == 1", "true"},
  });
}

TEST(EvalTest, Time) {
  // The summer instant puts Berlin two hours ahead of UTC, so noon reads as 14, and the early one
  // lies a second before the start of 2024, which turns the comparison false.
  EventVars summer;
  summer.time = Time::Date(2024, 7, 15, 12);
  EventVars early;
  early.time = Time::Date(2023, 12, 31, 23, 59, 59);
  // Offsets apply to the whole clock: 12:00 at -05:30 is 06:30, so the hour is 6 and the minute
  // 30. 5 March 2024 has 31 + 29 + 4 days before it, hence 64 for getDayOfYear. The debug form of
  // a duration is 24h0m0s, unlike the seconds that string() writes. Both ends of the last
  // subtraction are valid timestamps, but the nearly ten thousand years between them do not fit a
  // duration.
  run({
      {"time > timestamp('2024-01-01T00:00:00Z')", "true"},
      {"time > timestamp('2024-01-01T00:00:00Z')", "false", early},
      {"timestamp('2024-03-10T12:00:00Z').getHours('+02:00')", "14"},
      {"timestamp('2024-03-10T12:00:00Z').getHours('-05:30')", "6"},
      {"timestamp('2024-03-10T12:00:00Z').getMinutes('-05:30')", "30"},
      {"timestamp('2024-01-15T12:00:00Z').getHours('Europe/Berlin')", "13"},
      {"timestamp('2024-07-15T12:00:00Z').getHours('Europe/Berlin')", "14"},
      {"time.getHours('Europe/Berlin')", "14", summer},
      {"timestamp('2024-01-15T12:00:00Z').getHours('Mars/Base')",
       "error: unknown time zone \"Mars/Base\""},
      {"timestamp('2024-01-15T12:00:00Z').getHours('+25:00')", "error: invalid time zone offset"},
      {"timestamp('2024-01-15T12:00:00Z').getHours('UTC')", "12"},
      {"timestamp('2024-12-31T23:30:00Z').getFullYear('+01:00')", "2025"},
      {"timestamp('2024-03-05T06:07:08.9Z').getMonth()", "2"},
      {"timestamp('2024-03-05T06:07:08.9Z').getDate()", "5"},
      {"timestamp('2024-03-05T06:07:08.9Z').getDayOfMonth()", "4"},
      {"timestamp('2024-03-05T06:07:08.9Z').getDayOfYear()", "64"},
      {"timestamp('2024-03-05T06:07:08.9Z').getDayOfWeek()", "2"},
      {"timestamp('2024-03-05T06:07:08.9Z').getSeconds()", "8"},
      {"timestamp('2024-03-05T06:07:08.9Z').getMilliseconds()", "900"},
      {"duration('1h30m').getMinutes()", "90"},
      {"duration('1h30m').getHours()", "1"},
      {"timestamp('2024-01-01T00:00:00Z') + duration('36h')", "2024-01-02T12:00:00Z"},
      {"timestamp('2024-01-02T00:00:00Z') - timestamp('2024-01-01T00:00:00Z')", "24h0m0s"},
      {"timestamp('9999-12-31T23:59:59Z') + duration('1s')", "error: timestamp out of range"},
      {"timestamp('0001-01-01T00:00:00Z') - timestamp('9999-01-01T00:00:00Z')",
       "error: duration out of range"},
      {"duration('1h') + duration('1m') < duration('2h')", "true"},
  });
}

// Hours, minutes and seconds of a duration are totals truncated toward
// zero; its milliseconds are the part within its last second. The parts of
// a timestamp are those of its civil time in UTC or in the zone given: a
// fixed offset or a zone of the host's database, whose offset at that
// instant applies. Months, days of the year and days of the month count
// from 0, dates from 1, days of the week from Sunday as 0.
TEST(EvalTest, AccessorsOfDurationsAndTimestamps) {
  // Worked through, 1h2m3.004s is 3600 + 120 + 3 whole seconds, so the accessors give 1, 62 and
  // 3723, with 4 left as milliseconds. 31 December 2024 is day 366 of a leap year and so 365 from
  // zero. At +05:30 its 23:59:58 becomes 05:29:58 on Wednesday 1 January 2025. Berlin moves its
  // clocks at 01:00 UTC on 31 March 2024: a second earlier the hour is 1, and at the change it is
  // 3, so 2 is skipped.
  run({
      {"duration('1.234s').getMilliseconds()", "234"},
      {"duration('-1.234s').getMilliseconds()", "-234"},
      {"duration('2500ms').getSeconds()", "2"},
      {"duration('2500ms').getMilliseconds()", "500"},
      {"duration('1.5ms').getMilliseconds()", "1"},
      {"duration('999us').getMilliseconds()", "0"},
      {"duration('1h2m3.004s').getHours()", "1"},
      {"duration('1h2m3.004s').getMinutes()", "62"},
      {"duration('1h2m3.004s').getSeconds()", "3723"},
      {"duration('1h2m3.004s').getMilliseconds()", "4"},
      {"duration('-1h2m3.004s').getHours()", "-1"},
      {"duration('-1h2m3.004s').getMinutes()", "-62"},
      {"duration('-1h2m3.004s').getSeconds()", "-3723"},
      {"duration('-1h2m3.004s').getMilliseconds()", "-4"},
      {"duration('59m59.999s').getHours()", "0"},
      {"duration('59m59.999s').getMilliseconds()", "999"},
      {"duration('-90s').getMinutes()", "-1"},
      {"duration('0s').getMilliseconds()", "0"},

      {"timestamp('2024-12-31T23:59:58.123Z').getFullYear()", "2024"},
      {"timestamp('2024-12-31T23:59:58.123Z').getMonth()", "11"},
      {"timestamp('2024-12-31T23:59:58.123Z').getDayOfYear()", "365"},
      {"timestamp('2024-12-31T23:59:58.123Z').getDayOfMonth()", "30"},
      {"timestamp('2024-12-31T23:59:58.123Z').getDate()", "31"},
      {"timestamp('2024-12-31T23:59:58.123Z').getDayOfWeek()", "2"},
      {"timestamp('2024-12-31T23:59:58.123Z').getHours()", "23"},
      {"timestamp('2024-12-31T23:59:58.123Z').getMinutes()", "59"},
      {"timestamp('2024-12-31T23:59:58.123Z').getSeconds()", "58"},
      {"timestamp('2024-12-31T23:59:58.123Z').getMilliseconds()", "123"},
      // Half an hour east the year has turned.
      {"timestamp('2024-12-31T23:59:58.123Z').getFullYear('+05:30')", "2025"},
      {"timestamp('2024-12-31T23:59:58.123Z').getMonth('+05:30')", "0"},
      {"timestamp('2024-12-31T23:59:58.123Z').getDayOfYear('+05:30')", "0"},
      {"timestamp('2024-12-31T23:59:58.123Z').getDayOfMonth('+05:30')", "0"},
      {"timestamp('2024-12-31T23:59:58.123Z').getDate('+05:30')", "1"},
      {"timestamp('2024-12-31T23:59:58.123Z').getDayOfWeek('+05:30')", "3"},
      {"timestamp('2024-12-31T23:59:58.123Z').getHours('+05:30')", "5"},
      {"timestamp('2024-12-31T23:59:58.123Z').getMinutes('+05:30')", "29"},
      {"timestamp('2024-12-31T23:59:58.123Z').getSeconds('+05:30')", "58"},
      {"timestamp('2024-12-31T23:59:58.123Z').getMilliseconds('+05:30')", "123"},
      {"timestamp('2024-12-31T23:59:58.123Z').getDate('Asia/Kolkata')", "1"},
      {"timestamp('2024-12-31T23:59:58.123Z').getHours('-08:00')", "15"},
      {"timestamp('2024-12-31T23:59:58.123Z').getHours('America/Los_Angeles')", "15"},
      {"timestamp('2024-01-01T00:00:00Z').getMinutes('Asia/Kathmandu')", "45"},
      {"timestamp('2024-01-01T00:00:00Z').getDayOfWeek('-00:30')", "0"},
      // Summer time in the zone of the host's database.
      {"timestamp('2024-07-04T02:00:00Z').getDate('America/Los_Angeles')", "3"},
      {"timestamp('2024-07-04T02:00:00Z').getDayOfWeek('America/Los_Angeles')", "3"},
      {"timestamp('2024-07-04T02:00:00Z').getHours('America/Los_Angeles')", "19"},
      {"timestamp('2024-03-31T00:59:59Z').getHours('Europe/Berlin')", "1"},
      {"timestamp('2024-03-31T01:00:00Z').getHours('Europe/Berlin')", "3"},
      {"timestamp('2024-02-29T12:00:00Z').getDayOfYear()", "59"},
      {"timestamp('2024-02-29T12:00:00Z').getMonth()", "1"},
      {"timestamp('2024-02-29T12:00:00Z').getDate()", "29"},
      // Before 1970 the fraction still counts up from the whole second.
      {"timestamp('1969-12-31T23:59:59.5Z').getMilliseconds()", "500"},
      {"timestamp('1969-12-31T23:59:59.5Z').getSeconds()", "59"},
      {"timestamp('1969-12-31T23:59:59.5Z').getDayOfWeek()", "3"},
      // A zone may carry the civil time past the ends of the timestamp range.
      {"timestamp('0001-01-01T00:00:00Z').getFullYear('-01:00')", "0"},
      {"timestamp('0001-01-01T00:00:00Z').getMonth('-01:00')", "11"},
      {"timestamp('0001-01-01T00:00:00Z').getDate('-01:00')", "31"},
      {"timestamp('9999-12-31T23:00:00Z').getFullYear('+05:00')", "10000"},
      {"timestamp('9999-12-31T23:00:00Z').getDayOfYear('+05:00')", "0"},
  });
}

TEST(EvalTest, CustomFunctionByOverloadId) {
  run({
      {"severity.at_least('warn') && tags['env'] == 'prod'", "true",
       [] {
         // The helpers set one field each, so a row that needs both tags and severity builds its
         // variables in a lambda called on the spot. The row after it keeps the default severity
         // info, rank 2, which is below warn at 3.
         EventVars v = withTags({{"env", "prod"}});
         v.severity = "warn";
         return v;
       }()},
      {"severity.at_least('warn') && tags['env'] == 'prod'", "false",
       withTags({{"env", "prod"}})},
      {"severity.at_least('error')", "true", withSeverity("critical")},
      {"severity.at_least('loud')", "error: at_least: unknown threshold \"loud\""},
  });
}

TEST(EvalTest, AnswersPrecomputedForListedTextsAreTheFunctionsOwn) {
  // The same calls planned with no listed texts, with the severity names,
  // and with a list that also holds texts the function refuses or does
  // not know: every answer is at_least's, whether it was computed at
  // planning or at the evaluation, with or without a step budget.
  const std::vector<std::vector<std::string>> lists = {
      {},
      {"debug", "info", "warn", "error", "critical"},
      {"loud", "warn", "", "fatal", "info"},
  };
  struct Row {
    const char* severity;
    const char* expr;
    const char* want;
  };
  // The last two rows swap the roles, so a listed text has to be answered for in the argument
  // position as well: with severity error the call compares 3 with 4 and is false, with info 3
  // with 2 and is true. Two rows pair a refused threshold with an operand that decides, which must
  // absorb the error as it would for a plain call.
  const Row rows[] = {
      {"warn", "severity.at_least('warn')", "true"},
      {"info", "severity.at_least('warn')", "false"},
      {"debug", "!severity.at_least('info')", "true"},
      {"critical", "severity.at_least('error') && severity.at_least('debug')", "true"},
      // Not a name at_least knows: below every threshold.
      {"fatal", "severity.at_least('debug')", "false"},
      {"", "severity.at_least('debug')", "false"},
      // A threshold at_least refuses fails every evaluation, unless an
      // operand that decides absorbs it.
      {"warn", "severity.at_least('loud')", "error: at_least: unknown threshold \"loud\""},
      {"warn", "severity.at_least('loud') || severity.at_least('info')", "true"},
      {"warn", "severity.at_least('loud') && severity.at_least('error')", "false"},
      {"warn", "severity.at_least('loud') && severity.at_least('info')",
       "error: at_least: unknown threshold \"loud\""},
      // The variable as the argument, the constant as the receiver.
      {"error", "'warn'.at_least(severity)", "false"},
      {"info", "'warn'.at_least(severity)", "true"},
  };
  Env env = EventEnv();
  for (const auto& list : lists) {
    for (const Row& row : rows) {
      auto ast = env.Compile(row.expr);
      ASSERT_TRUE(ast.has_value()) << row.expr << ": " << ast.error().message();
      // The list is part of the plan, so each row is planned again for each list. The expected
      // answers do not mention the list, which is what makes a difference between the plans show
      // up as a failure.
      auto p = PlanProgram(env, *ast, {{.overload_id = "string_at_least_string",
                                        .impl = atLeast,
                                        .precomputed = list}});
      ASSERT_TRUE(p.has_value()) << row.expr << ": " << p.error().message();
      Activation act = withSeverity(row.severity).activation();
      // A budget of 0 means no limit here; 1000 is ample for every row. Running both keeps counted
      // and uncounted evaluation to the same answers.
      for (uint64_t budget : {uint64_t{0}, uint64_t{1000}}) {
        auto v = p->Eval(Context::Background(), act, {.max_steps = budget});
        const std::string what = fmt::format("{} over {:?} ({} listed, budget {})", row.expr,
                                             row.severity, list.size(), budget);
        const std::string want = row.want;
        if (want.starts_with("error: ")) {
          ASSERT_FALSE(v.has_value()) << what << " gave " << v->DebugString();
          EXPECT_NE(v.error().message().find(want.substr(7)), std::string::npos)
              << what << ": " << v.error().message();
        } else {
          ASSERT_TRUE(v.has_value()) << what << ": " << v.error().message();
          EXPECT_EQ(v->DebugString(), want) << what;
        }
      }
    }
    // A precomputed answer takes the steps the call takes: the call, the
    // variable and the constant.
    auto ast = env.Compile("severity.at_least('info')");
    ASSERT_TRUE(ast.has_value());
    auto p = PlanProgram(env, *ast, {{.overload_id = "string_at_least_string",
                                      .impl = atLeast,
                                      .precomputed = list}});
    ASSERT_TRUE(p.has_value());
    Activation act = withSeverity("warn").activation();
    auto enough = p->Eval(Context::Background(), act, {.max_steps = 3});
    ASSERT_TRUE(enough.has_value()) << enough.error().message();
    EXPECT_TRUE(enough->AsBool());
    // One step less than the expression needs must fail whichever list was planned with; otherwise
    // listing a text would change which expressions fit a budget. The trailing underscore is there
    // because short is a keyword.
    auto short_ = p->Eval(Context::Background(), act, {.max_steps = 2});
    ASSERT_FALSE(short_.has_value());
    EXPECT_TRUE(Is(short_.error(), kErrEvalBudget)) << list.size() << " listed";
  }
}

TEST(EvalTest, PlanningNeedsEveryCalledImplementation) {
  Env env = EventEnv();
  auto ast = env.Compile("severity.at_least('warn')");
  ASSERT_TRUE(ast.has_value());
  // Compiling succeeds because the declaration alone is enough for the checker. Planning is given
  // no implementations, and its error has to quote the overload id that it could not find.
  auto p = PlanProgram(env, *ast);
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().message().find("\"string_at_least_string\""), std::string::npos);
  // An expression that does not call it plans without it.
  auto other = env.Compile("type == 'x'");
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(PlanProgram(env, *other).has_value());
}

TEST(EvalTest, PolicyOverJsonData) {
  Env env = PolicyEnv();
  auto resource = ParseDynamicJSON(R"({"labels": {"env": "prod"}, "public": true, "replicas": 3})");
  ASSERT_TRUE(resource.has_value());
  // The resource is nested in input and is also bound under its own name below, so expressions can
  // reach it either way. The timestamp stays a string, as JSON has no such type, and the
  // expression converts it.
  Dynamic input = Dynamic::Map{{"resource", *resource},
                               {"action", "deploy"},
                               {"timestamp", "2024-05-01T10:00:00Z"}};
  Activation act;
  act.Bind("input", input);
  act.Bind("resource", *resource);
  act.Bind("action", Value::String("deploy"));
  act.Bind("user", Value::String("alice"));
  const Dynamic context = Dynamic::Map{};
  act.Bind("context", context);
  struct PolicyCase {
    const char* expr;
    const char* want;
  };
  // The last two rows belong together: reading the absent team label is an error, while testing it
  // first with has gives false, which decides the && and absorbs that error.
  for (const PolicyCase& c : std::vector<PolicyCase>{
           {"action == 'deploy' && resource.labels.env == 'prod'", "true"},
           {"resource.public == true && resource.replicas >= 3", "true"},
           {"resource.replicas == 3", "true"},
           {"timestamp(input.timestamp) > timestamp('2024-01-01T00:00:00Z')", "true"},
           {"size(context) == 0", "true"},
           {"resource.labels.team == 'x'", "error"},
           {"has(resource.labels.team) && resource.labels.team == 'x'", "false"},
       }) {
    Program p = plan(env, c.expr);
    auto v = p.Eval(Context::Background(), act);
    // Here the bare word accepts a failure of any kind, unlike the prefix in run, which also pins
    // part of the message.
    if (std::string(c.want) == "error") {
      EXPECT_FALSE(v.has_value()) << c.expr;
      continue;
    }
    ASSERT_TRUE(v.has_value()) << c.expr << ": " << v.error().message();
    EXPECT_EQ(v->DebugString(), c.want) << c.expr;
    // The result must also survive conversion to a Dynamic as a bool, not just print like one.
    auto native = v->ToDynamic();
    ASSERT_TRUE(native.has_value());
    EXPECT_TRUE(native->IsBool()) << c.expr;
  }
}

TEST(EvalTest, OneProgramManyThreads) {
  Env env = EventEnv();
  // Eight threads evaluate this single program, each with variables of its own, so a value leaking
  // from one evaluation into another would give a wrong answer. The tag is the decimal text of i
  // and data.n is i as a double, so string() must write 7.0 as 7 for the middle condition to hold.
  Program p = plan(env, "severity.at_least('warn') && tags['n'] == string(data.n) && "
                        "data.items.map(i, i * 2.0).exists(x, x == data.n * 2.0)");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        EventVars vars;
        // Severity alone decides the result: error passes the warn threshold and info does not.
        // The other two conditions hold for each i, because the first item is i itself and doubles
        // to data.n * 2.0.
        vars.severity = t % 2 == 0 ? "error" : "info";
        vars.tags = Dynamic::Map{{"n", std::to_string(i)}};
        vars.data = Dynamic::Map{{"n", static_cast<double>(i)},
                                 {"items", Dynamic::List{static_cast<double>(i), 1.0}}};
        auto v = p.Eval(Context::Background(), vars.activation());
        bool want = t % 2 == 0;
        // Workers only add to an atomic counter; the count is checked once, on the main thread,
        // after all of them have finished.
        if (!v || !v->IsBool() || v->AsBool() != want) ++wrong;
      }
    });
  }
  // The workers capture the program and the counter by reference, so they must be joined before
  // either is read or destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(EvalTest, CancelledContextStopsALongComprehension) {
  Env env = EventEnv();
  // No item equals 2.0, so each inner exists scans the whole list, and x == 1.0 then keeps the
  // outer all going. Neither loop can stop early, which makes about 200000 * 200000, or 40
  // billion, comparisons unless the context ends the run.
  Dynamic::List big(200000, Dynamic(1.0));
  EventVars vars;
  vars.data = Dynamic::Map{{"items", big}};
  Program p = plan(env, "data.items.all(x, data.items.exists(y, y == 2.0) || x == 1.0)");
  auto [ctx, cancel] = WithCancel(Context::Background());
  Activation act = vars.activation();
  std::thread canceller([&, c = cancel] { c(); });
  // Joining before Eval makes sure that the context has already ended when the evaluation starts.
  canceller.join();
  auto v = p.Eval(ctx, act);
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(Is(v.error(), kErrCanceled)) << v.error().message();

  // Cancelled during the loop: an evaluation that would run for a long time
  // returns once its context ends.
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  // The delay lets the evaluation get into its loops before the cancel arrives.
  std::thread later([c = cancel2] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c();
  });
  auto v2 = p.Eval(ctx2, act);
  // The join has to come before the assertions: a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable terminates the process.
  later.join();
  ASSERT_FALSE(v2.has_value());
  EXPECT_TRUE(Is(v2.error(), kErrCanceled)) << v2.error().message();
}


// A step budget ends an evaluation that would run long, even where || would
// absorb the failure; within the budget the value is the usual one.
TEST(EvalTest, AStepBudgetEndsALongEvaluation) {
  Env env = EventEnv();
  EventVars vars;
  // The first outer element alone scans 5000 items, so a budget of 10000 runs out after a small
  // part of the 25 million comparisons that the full evaluation would make.
  vars.data = Dynamic::Map{{"items", Dynamic::List(5000, Dynamic(1.0))}};
  Activation act = vars.activation();
  Program p = plan(env, "data.items.all(x, data.items.exists(y, y == 2.0) || x == 1.0) || true");
  auto v = p.Eval(Context::Background(), act, {.max_steps = 10000});
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(Is(v.error(), kErrEvalBudget)) << v.error().message();

  Program small = plan(env, "1 + 2 == 3");
  auto ok = small.Eval(Context::Background(), act, {.max_steps = 100});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->AsBool());
  // The expression has five nodes, two operators and three constants, so two steps cannot cover it
  // while the 100 above are plenty.
  auto tight = small.Eval(Context::Background(), act, {.max_steps = 2});
  EXPECT_FALSE(tight.has_value());
}

}  // namespace
}  // namespace qmhub::cel
