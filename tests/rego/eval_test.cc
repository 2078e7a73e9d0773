/*
 * Runs small Rego modules from source to result and compares what comes out, mostly as JSON text.
 * The helpers form a chain: the input is parsed, the module compiled, the query evaluated and its
 * first value rendered, so that a case fits in a few strings. In that text {} for data.p means the
 * package is there but no rule has a value, while <empty> means the query had no result at all.
 * Expression tables wrap each entry as a rule v. Further tests cover exact integers, deadlines,
 * depth limits, threads sharing one query and mutated modules.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rego/mutate_testing.h"
#include "rego/rego.h"

namespace qmhub::rego {
namespace {

Dynamic json(const std::string& text) {
  auto d = ParseDynamicJSON(text);
  EXPECT_TRUE(d.has_value()) << text;
  // After a reported parse failure the test goes on with a default value instead of reading a
  // result that is not there.
  return d ? *d : Dynamic();
}

std::string text(const ResultSet& rs) {
  // The marker is not valid JSON, so it cannot be mistaken for a value such as null or {}.
  if (rs.empty()) return "<empty>";
  auto s = MarshalJSON(rs.at(0).expressions.at(0));
  // An encoding failure becomes the text itself, so it shows up in the comparison that follows.
  return s ? *s : s.error().message();
}

PreparedQuery prepare(const std::string& module, const std::string& query = "data.p") {
  auto q = Prepare(Context::Background(), query, Module{"p.rego", module});
  EXPECT_TRUE(q.has_value()) << module << "\n" << (q ? "" : q.error().message());
  // The failure is already reported; an empty package lets the caller go on with a usable query.
  // Dereferencing without a check relies on the query string itself being well formed.
  if (!q) return *Prepare(Context::Background(), query, Module{"p.rego", "package p\n"});
  return *q;
}

// The JSON text of the query's value, "<empty>" for no result, or the error.
std::string run(const std::string& module, const std::string& input = "null",
                const std::string& query = "data.p") {
  // The input is JSON text, so a string needs its own quotes. A module that does not compile is
  // not returned as an error here: prepare reports it and the empty package is evaluated instead.
  auto rs = prepare(module, query).Eval(Context::Background(), json(input));
  if (!rs) return "error: " + rs.error().message();
  return text(*rs);
}

// The default makes allow false, not undefined, for anyone but admin. The threading test appends a
// rule to this text, so it has to end with a newline.
const char* kAllow =
    "package quillmar.policy\n"
    "import rego.v1\n"
    "default allow := false\n"
    "allow if input.user == \"admin\"\n";

TEST(EvalTest, DecisionOfThePolicyPackage) {
  // A query above the rules returns the document built from everything beneath it: data.quillmar
  // wraps the policy in an object, while the path down to allow gives the bare value.
  EXPECT_EQ(run(kAllow, R"({"user": "admin"})", "data.quillmar.policy"), R"({"allow":true})");
  EXPECT_EQ(run(kAllow, R"({"user": "bob"})", "data.quillmar.policy"), R"({"allow":false})");
  EXPECT_EQ(run(kAllow, R"({"user": "admin"})", "data.quillmar.policy.allow"), "true");
  EXPECT_EQ(run(kAllow, R"({"user": "admin"})", "data.quillmar"), R"({"policy":{"allow":true}})");
  // A package that does not exist and a rule that does not exist both give no result, and neither
  // is an error.
  EXPECT_EQ(run("package other\nallow := true\n", "{}", "data.quillmar.policy"), "<empty>");
  EXPECT_EQ(run(kAllow, "{}", "data.quillmar.policy.missing"), "<empty>");
}

TEST(EvalTest, SetsLeaveInTheValueOrder) {
  const std::string module =
      "package p\n"
      "violations contains {\"rule\": \"r1\", \"severity\": \"HIGH\"} if input.bad\n"
      "violations contains \"plain text\" if input.bad\n"
      "warnings contains w if { some w in input.ws }\n"
      "allow := count(violations) == 0\n";
  const std::string input = R"({"bad": true, "ws": ["zeta", "alpha", "mid", "alpha"]})";
  // JSON has no sets, so they leave as sorted arrays. The four inputs shrink to three warnings
  // because alpha occurs twice, and the plain string comes before the object because strings rank
  // below objects.
  const std::string want =
      R"({"allow":false,"violations":["plain text",{"rule":"r1","severity":"HIGH"}],)"
      R"("warnings":["alpha","mid","zeta"]})";
  auto q = prepare(module);
  // One prepared query is evaluated repeatedly to show that the order stays the same and nothing
  // carries over between runs.
  for (int i = 0; i < 5; ++i) {
    auto rs = q.Eval(Context::Background(), json(input));
    ASSERT_TRUE(rs.has_value()) << rs.error().message();
    EXPECT_EQ(text(*rs), want);
  }
  // The total order: null, boolean, number, string, array, object, set.
  EXPECT_EQ(run("package p\ns := {set(), {\"a\": 1}, [1], \"x\", 2, 1.5, true, false, null}\n"),
            R"({"s":[null,false,true,1.5,2,"x",[1],{"a":1},[]]})");
}

TEST(EvalTest, UndefinedConflictsAndNegation) {
  // The 46 characters cover the prefixes, the position of the second rule and the start of the
  // reason. The full phrase is checked next.
  EXPECT_EQ(run("package p\nx := 1\nx := 2\n").substr(0, 46),
            "error: rego: eval: p.rego:3:1: rule x: complet");
  // Eval is called directly because run would turn the error into text and lose its kind.
  auto rs = prepare("package p\nx := 1 if true\nx := 2 if true\n")
                .Eval(Context::Background(), json("{}"));
  ASSERT_FALSE(rs.has_value());
  EXPECT_TRUE(Is(rs.error(), kErrEval));
  EXPECT_NE(rs.error().message().find("complete rules must not produce multiple outputs"),
            std::string::npos)
      << rs.error().message();
  // The same value from two bodies is no conflict.
  EXPECT_EQ(run("package p\nx := 1 if true\nx := 1 if true\n"), R"({"x":1})");
  // A missing member leaves the rule undefined, without an error.
  EXPECT_EQ(run("package p\nv := input.a.b.c\nw if input.missing == 1\n", R"({"a": {}})"), "{}");
  // Negation holds when its expression is undefined, as here, and also when it is false, as with
  // input.f below. The value 1 in between is neither, so that rule stays undefined.
  EXPECT_EQ(run("package p\nok if not input.missing\n", "{}"), R"({"ok":true})");
  EXPECT_EQ(run("package p\nok if not input.present\n", R"({"present": 1})"), "{}");
  EXPECT_EQ(run("package p\nok if not input.f\n", R"({"f": false})"), R"({"ok":true})");
}

// Holds bare pointers, so an expression built at run time and passed through c_str() must outlive
// the table.
struct Case {
  const char* expr;
  const char* want;  // JSON of the value, or "<undefined>"
};

// Compiles and runs each expression in a module of its own, so one failure does not hide the
// others. An undefined v leaves the package object empty, which is why "<undefined>" is compared
// with {}. An evaluation error yields text starting with "error:" and so matches neither form.
void expectValues(const std::vector<Case>& cases, const std::string& input = "null") {
  for (const Case& c : cases) {
    std::string module = std::string("package p\nv := ") + c.expr + "\n";
    std::string got = run(module, input);
    std::string want =
        std::string(c.want) == "<undefined>" ? "{}" : "{\"v\":" + std::string(c.want) + "}";
    EXPECT_EQ(got, want) << c.expr;
  }
}

TEST(EvalTest, Builtins) {
  // An unsuitable argument makes the expression undefined and does not end the evaluation:
  // max([]), a malformed pattern, or count(input) with input null. Strings are measured in
  // characters: "héllo" takes 6 bytes in UTF-8 but counts 5, and its first l is at index 2. round
  // takes 2.5 up to 3, while format_int drops the fraction, so -5.7 becomes -5. Two readings of
  // time.now_ns() in one evaluation must be equal.
  expectValues({
      {"count([1,2,3])", "3"},
      {"count(\"héllo\")", "5"},
      {"count({\"a\": 1})", "1"},
      {"count(input)", "<undefined>"},
      {"sum([1, 2, 3.5])", "6.5"},
      {"sum([9223372036854775807, 1])", "9223372036854775808"},
      {"max([3, 1, 2])", "3"},
      {"min({\"b\", \"a\"})", "\"a\""},
      {"max([])", "<undefined>"},
      {"sort([3, \"a\", 1, null])", "[null,1,3,\"a\"]"},
      {"abs(-4)", "4"},
      {"round(2.5)", "3"},
      {"round(-2.4)", "-2"},
      {"to_number(\"12\")", "12"},
      {"to_number(\"1.5\")", "1.5"},
      {"to_number(\"x\")", "<undefined>"},
      {"to_number(true)", "1"},
      {"concat(\"-\", [\"a\", \"b\"])", "\"a-b\""},
      {"concat(\",\", {\"b\", \"a\"})", "\"a,b\""},
      {"contains(\"abc\", \"b\")", "true"},
      {"startswith(\"abc\", \"ab\")", "true"},
      {"endswith(\"abc\", \"bc\")", "true"},
      {"lower(\"AbC\")", "\"abc\""},
      {"upper(\"abc\")", "\"ABC\""},
      {"split(\"a,b,,c\", \",\")", "[\"a\",\"b\",\"\",\"c\"]"},
      {"trim(\"xxhixx\", \"x\")", "\"hi\""},
      {"trim_space(\"  hi \\n\")", "\"hi\""},
      {"replace(\"aaa\", \"a\", \"b\")", "\"bbb\""},
      {"sprintf(\"%v-%d\", [\"a\", 5])", "\"a-5\""},
      {"sprintf(\"%s|%v|%v\", [\"x\", [1, \"y\"], {\"k\": true}])",
       "\"x|[1, \\\"y\\\"]|{\\\"k\\\": true}\""},
      {"sprintf(\"%d\", [1.5])", "\"%!d(float64=1.5)\""},
      {"sprintf(\"100%%\", [])", "\"100%\""},
      {"format_int(255, 16)", "\"ff\""},
      {"format_int(-5.7, 10)", "\"-5\""},
      {"indexof(\"héllo\", \"l\")", "2"},
      {"indexof(\"abc\", \"z\")", "-1"},
      {"substring(\"héllo\", 1, 3)", "\"éll\""},
      {"substring(\"hello\", 2, -1)", "\"llo\""},
      {"substring(\"hello\", -1, 2)", "<undefined>"},
      {"regex.match(\"^a\", \"abc\")", "true"},
      {"regex.match(\"^b\", \"abc\")", "false"},
      {"regex.match(\"(\", \"abc\")", "<undefined>"},
      {"object.get({}, \"k\", 1)", "1"},
      {"object.get({\"k\": 2}, \"k\", 1)", "2"},
      {"object.get({\"a\": {\"b\": 3}}, [\"a\", \"b\"], 0)", "3"},
      {"object.keys({\"b\": 1, \"a\": 2})", "[\"a\",\"b\"]"},
      {"union({{1, 2}, {3}})", "[1,2,3]"},
      {"intersection({{1, 2}, {2, 3}})", "[2]"},
      {"array.concat([1], [2, 3])", "[1,2,3]"},
      {"[is_number(1), is_string(\"s\"), is_boolean(false), is_array([]), is_set(set()), "
       "is_object({}), is_null(null), is_number(\"1\")]",
       "[true,true,true,true,true,true,true,false]"},
      {"[type_name(null), type_name(1), type_name(set()), type_name({})]",
       "[\"null\",\"number\",\"set\",\"object\"]"},
      {"numbers.range(1, 3)", "[1,2,3]"},
      {"numbers.range(3, 1)", "[3,2,1]"},
      {"time.parse_rfc3339_ns(\"2024-05-01T03:00:00.5Z\")", "1714532400500000000"},
      {"time.parse_rfc3339_ns(\"yesterday\")", "<undefined>"},
      {"time.now_ns() == time.now_ns()", "true"},
      {"time.now_ns() > 1700000000000000000", "true"},
  });
}

TEST(EvalTest, IntegersPastTwoToTheFiftyThreeLeaveAsIntegers) {
  // Within 64 bits an integer result leaves the engine as the integer it
  // is, never as the double nearest to it (2^53 + 1 has none).
  struct Case {
    const char* expr;
    int64_t want;
  };
  // Doubles above 2^53 = 9007199254740992 skip the odd integers, so odd results here would expose
  // a detour through floating point: 94906267 squared is 9007199515875289. Adding a day adds
  // 86,400,000,000,000 ns, which takes 34000000000000001 to 34086400000000001.
  const Case cases[] = {
      {"time.add_date(34000000000000001, 0, 0, 1)", 34086400000000001},
      {"time.add_date(input.t, 0, 0, 1)", 34086400000000000},
      {"input.t + 1", 34000000000000001},
      {"input.a * input.b", 9007199515875289},
      {"3037000499 * 3037000499", 9223372030926249001},
      {"product([34000000000000001, 3])", 102000000000000003},
      {"9007199254740993", 9007199254740993},
      // An int of the caller's value stays an int on the way in.
      {"input.big * 1", 9007199254740993},
      {"input.big + input.big", 18014398509481986},
      {"time.add_date(input.big, 0, 0, 0)", 9007199254740993},
  };
  Dynamic input = json(R"({"a": 94906267, "b": 94906267, "t": 34000000000000000})");
  // Inserted as an int64 and not written into the JSON above, so this case does not depend on how
  // the parser reads numbers.
  input.AsMap().emplace("big", int64_t{9007199254740993});
  for (const Case& c : cases) {
    // Asking for data.p.v gives the bare value, whose type can then be examined; the JSON text
    // alone would not show it.
    PreparedQuery q = prepare(std::string("package p\nv := ") + c.expr + "\n", "data.p.v");
    auto rs = q.Eval(Context::Background(), input);
    ASSERT_TRUE(rs.has_value()) << c.expr << ": " << rs.error().message();
    ASSERT_EQ(rs->size(), 1u) << c.expr;
    const Dynamic& v = rs->at(0).expressions.at(0);
    // The type must hold before AsInt reads the value.
    ASSERT_TRUE(v.IsInt()) << c.expr << " gave " << v.TypeName();
    EXPECT_EQ(v.AsInt(), c.want) << c.expr;
  }
}

TEST(EvalTest, IntegersPastSixtyFourBitsLeaveExactly) {
  // The engine computes integers of any size exactly; past int64 they
  // leave as all their digits, never as the double nearest to them, and a
  // result handed back as input is the same number again.
  struct Case {
    const char* expr;
    const char* want;  // the plain form, and the JSON text
  };
  // The first rows past 64 bits step just over either end of int64, and 4294967296 is 2^32, so its
  // cube is 2^96. One time row stays within 64 bits for comparison; multiplied by 1000 it no
  // longer fits.
  const Case cases[] = {
      {"123456789012 * 987654321098", "121932631136585886175176"},
      {"9223372036854775807 + 1", "9223372036854775808"},
      {"-9223372036854775808 - 1", "-9223372036854775809"},
      {"sum([9223372036854775807, 1])", "9223372036854775808"},
      {"product([4294967296, 4294967296, 4294967296])", "79228162514264337593543950336"},
      {"input.t * 1000000000", "34000000000000001000000000"},
      // A time near 3.4e16 ns stays exact on its own, and when a product
      // takes it past 64 bits.
      {"time.add_date(34000000000000001, 0, 0, 1)", "34086400000000001"},
      {"time.add_date(34000000000000001, 0, 0, 1) * 1000", "34086400000000001000"},
      {"time.add_date(input.t, 0, 0, 1) * 1000", "34086400000000001000"},
  };
  Dynamic input = Dynamic::Map{{"t", int64_t{34000000000000001}}};
  for (const Case& c : cases) {
    // Names the expression in every failure of this turn, since most checks below do not print it.
    SCOPED_TRACE(c.expr);
    PreparedQuery q = prepare(std::string("package p\nv := ") + c.expr + "\n", "data.p.v");
    auto rs = q.Eval(Context::Background(), input);
    ASSERT_TRUE(rs.has_value()) << rs.error().message();
    ASSERT_EQ(rs->size(), 1u);
    const Dynamic& v = rs->at(0).expressions.at(0);
    // The type name is "int" even past 64 bits. The value is compared as text because no int64
    // could hold most of these.
    EXPECT_EQ(v.TypeName(), "int");
    EXPECT_EQ(v.Plain(), c.want);
    EXPECT_EQ(MarshalJSON(v).value_or("error"), c.want);
    EXPECT_EQ(MarshalJSON(Dynamic(Dynamic::Map{{"v", v}})).value_or("error"),
              std::string("{\"v\":") + c.want + "}");

    // Back in as input it is the very same number.
    PreparedQuery back = prepare(std::string("package p\nv := [input.v == ") + c.expr +
                                     ", input.v - 1 < " + c.expr + ", type_name(input.v)]\n",
                                 "data.p.v");
    // The second module repeats the expression, which may read input.t, so t is passed again
    // beside v. Subtracting 1 would reveal lost digits: as doubles of this size, v - 1 and v would
    // come out equal.
    Dynamic again = Dynamic::Map{{"v", v}, {"t", int64_t{34000000000000001}}};
    auto rs2 = back.Eval(Context::Background(), again);
    ASSERT_TRUE(rs2.has_value()) << rs2.error().message();
    EXPECT_EQ(text(*rs2), "[true,true,\"number\"]");
  }
  // As an object key the integer is written out too.
  EXPECT_EQ(run("package p\nv := {123456789012 * 987654321098: 1}\n"),
            R"({"v":{"121932631136585886175176":1}})");
}

TEST(EvalTest, OperatorsAndCollections) {
  // Division by zero and a remainder of a fraction are undefined, not errors. Values of different
  // types still compare, by the total order, so "a" < 1 is false. Indexing a set looks up a member
  // and returns it. Each wildcard iterates on its own, so two over three elements give 3 * 3 = 9
  // solutions, whereas a repeated i must agree: xs[i] == ys[i] holds at 0 and 2 only.
  expectValues(
      {
          {"1 + 2 * 3", "7"},
          {"7 / 2", "3.5"},
          {"8 / 2", "4"},
          {"1 / 0", "<undefined>"},
          {"7 % 3", "1"},
          {"7 % 0", "<undefined>"},
          {"1.5 % 1", "<undefined>"},
          {"9223372036854775807 + 1", "9223372036854775808"},
          {"1 == 1.0", "true"},
          {"[1, 2] < [1, 3]", "true"},
          {"\"a\" < 1", "false"},
          {"{1, 2} | {3}", "[1,2,3]"},
          {"{1, 2} & {2, 5}", "[2]"},
          {"{1, 2} - {1}", "[2]"},
          {"2 in [1, 2]", "true"},
          {"\"v\" in {\"k\": \"v\"}", "true"},
          {"3 in {1}", "false"},
          {"input.xs[1]", "20"},
          {"input.xs[5]", "<undefined>"},
          {"input.m.a", "1"},
          {"input.m[\"b\"]", "2"},
          {"{1, 2}[2]", "2"},
          {"[x | some x in input.xs; x > 10]", "[20,30]"},
          {"[i | input.xs[i]]", "[0,1,2]"},
          {"[k | input.m[k]]", "[\"a\",\"b\"]"},
          {"{x * 2 | some x in input.xs}", "[20,40,60]"},
          {"{k: v + 1 | some k, v in input.m}", "{\"a\":2,\"b\":3}"},
          {"[[k, v] | some k, v in [\"x\", \"y\"]]", "[[0,\"x\"],[1,\"y\"]]"},
          {"[x | some x in {\"b\", \"a\"}]", "[\"a\",\"b\"]"},
          {"[v | some v in input.m]", "[1,2]"},
          {"count([1 | input.xs[_]; input.xs[_]])", "9"},
          {"[x | x := input.xs[_] + 1]", "[11,21,31]"},
          {"{\"k\": [1, {2}]}", "{\"k\":[1,[2]]}"},
          {"{1: \"one\"}", "{\"1\":\"one\"}"},
          {"[i | some i; input.xs[i] == 20]", "[1]"},
          {"[v | some i in [0, 2]; v := input.xs[i]]", "[10,30]"},
          {"[i | input.xs[i] == input.ys[i]]", "[0,2]"},
          {"{\"s\": {\"b\", \"a\"}}", "{\"s\":[\"a\",\"b\"]}"},
          {"[x | some x in input.nested[_]]", "[1,2,3]"},
      },
      R"({"xs": [10, 20, 30], "ys": [10, 0, 30], "m": {"a": 1, "b": 2},)"
      R"( "nested": [[1], [2, 3]]})");
}

TEST(EvalTest, RulesBodiesAndIteration) {
  const std::string module =
      "package p\n"
      "default d := \"none\"\n"
      "deny contains msg if { some x in input.items; x.size > 2; msg := sprintf(\"%v big\", "
      "[x.name]) }\n"
      "deny contains \"empty\" if count(input.items) == 0\n"
      "deny contains msg if { input.items[i].name == \"b\"; msg := sprintf(\"b at %d\", [i]) }\n"
      "all_small if every x in input.items { x.size < 10 }\n"
      "none_empty if every x in input.nothing { false }\n"
      "first := input.items[0].name\n"
      "names := {n | n := input.items[_].name}\n"
      "twice := data.p.first\n"
      "ok if { not deny[\"empty\"]; count(deny) == 2 }\n"
      "pairs contains [k, v] if { some k, v in input.tags }\n";
  // Item b has size 3 > 2 and index 1, so deny gets "b big" and "b at 1", sorted in the output.
  // With exactly two entries and no "empty" among them, ok holds.
  EXPECT_EQ(run(module, R"({"items": [{"name": "a", "size": 1}, {"name": "b", "size": 3}],)"
                        R"( "nothing": [], "tags": {"env": "prod"}})"),
            R"({"all_small":true,"d":"none","deny":["b at 1","b big"],"first":"a",)"
            R"("names":["a","b"],"none_empty":true,"ok":true,"pairs":[["env","prod"]],)"
            R"("twice":"a"})");
  // With no items, first is undefined and takes twice with it, while names and pairs stay as empty
  // sets. all_small holds because every is true over an empty collection; none_empty vanishes
  // because input.nothing is now missing altogether.
  EXPECT_EQ(run(module, R"({"items": [], "tags": {}})"),
            R"({"all_small":true,"d":"none","deny":["empty"],"names":[],"pairs":[]})");
  // every over a missing collection is not true.
  EXPECT_EQ(run("package p\nv if every x in input.missing { true }\n", "{}"), "{}");
}

TEST(EvalTest, NetworkAndRuntimeBuiltinsFailAtEvaluation) {
  // The calls compile but end the whole evaluation with an error, unlike a builtin given a bad
  // argument, which is only undefined. Position 2:6 is the call after "v := ".
  for (const char* m : {"package p\nv := http.send({\"url\": \"x\"})\n",
                        "package p\nv := net.cidr_contains(\"10.0.0.0/8\", \"10.1.1.1\")\n",
                        "package p\nv := opa.runtime()\n"}) {
    std::string got = run(m);
    EXPECT_NE(got.find("error: rego: eval: p.rego:2:6: "), std::string::npos) << got;
    EXPECT_NE(got.find("not available in this engine"), std::string::npos) << got;
  }
}

TEST(EvalTest, DeadlineEndsALongEvaluation) {
  // Three independent loops over 10,000 numbers make 10^12 combinations, far beyond what 200 ms
  // allows.
  const std::string module =
      "package p\n"
      "n := count([1 | some a in input.xs; some b in input.ys; some c in input.zs; a + b == c])\n";
  std::string xs = "[";
  for (int i = 0; i < 10000; ++i) xs += (i ? "," : "") + std::to_string(i);
  xs += "]";
  Dynamic input = json(R"({"xs": )" + xs + R"(, "ys": )" + xs + R"(, "zs": )" + xs + "}");
  auto q = prepare(module);
  // The clock starts only after the input is parsed and the module compiled, so the timeout falls
  // in the evaluation.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto rs = q.Eval(ctx, input);
  cancel();
  ASSERT_FALSE(rs.has_value());
  EXPECT_TRUE(Is(rs.error(), kErrEval));
  // Both kinds must match, so a caller can tell a timeout from a fault in the policy.
  EXPECT_TRUE(Is(rs.error(), kErrDeadlineExceeded)) << rs.error().message();

  auto huge = prepare("package p\nv := numbers.range(1, 1000000000000000)\n")
                  .Eval(Context::Background(), Dynamic());
  // Either outcome is accepted: the builtin may leave v undefined or end the evaluation with a
  // limit error. In neither case do 10^15 numbers come back.
  if (huge) {
    EXPECT_EQ(text(*huge), "{}");
  } else {
    EXPECT_NE(huge.error().message().find("exceed the limit"), std::string::npos)
        << huge.error().message();
  }
  // The two ranges are each within the limit, but their combination would collect 100,000 * 100 =
  // 10,000,000 elements, ten times more than allowed.
  auto big = prepare(
                 "package p\nv := [x | some x in numbers.range(1, 100000); some y in "
                 "numbers.range(1, 100)]\n")
                 .Eval(Context::Background(), Dynamic());
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().message().find("limit of 1000000 elements"), std::string::npos)
      << big.error().message();
}

TEST(EvalTest, DeepEvaluationEndsInAnError) {
  // Expressions with one solution each run without nesting.
  std::string flat = "package p\nv if {\n";
  // Twenty times as many expressions as the depth limit of 1000, so they would fail if each added
  // a level.
  for (int i = 0; i < 20000; ++i)
    flat += "  x" + std::to_string(i) + " := " + std::to_string(i) + "\n";
  flat += "}\n";
  EXPECT_EQ(run(flat), R"({"v":true})");
  // Iterations nest; past the limit the evaluation ends with an error.
  std::string deep = "package p\nv if {\n";
  // Each loop has a single solution, yet it still counts as a level, unlike the assignments above.
  for (int i = 0; i < 20000; ++i) deep += "  some x" + std::to_string(i) + " in [1]\n";
  deep += "}\n";
  std::string got = run(deep);
  EXPECT_NE(got.find("evaluation nested deeper than 1000 steps"), std::string::npos) << got;
  // A long chain of rules compiles and ends at the evaluation limit.
  std::string chain = "package p\n";
  for (int i = 0; i < 50000; ++i) {
    // Every rule takes its value from the next one, so a query for r0 has to go through all 50,000
    // to reach the constant.
    chain += "r" + std::to_string(i) + " := r" + std::to_string(i + 1) + "\n";
  }
  chain += "r50000 := 1\n";
  got = run(chain, "null", "data.p.r0");
  EXPECT_NE(got.find("evaluation nested deeper than 1000 steps"), std::string::npos) << got;
  // The same module gives a value when the query starts ten rules before the end: depth counts
  // from the rule asked for, not from the size of the module.
  EXPECT_EQ(run(chain, "null", "data.p.r49990"), "1");
}

// first, then " op next(i)" for i in 1..n-1.
std::string chainOf(int n, const std::string& op, const std::function<std::string(int)>& next) {
  // There are n terms and n - 1 operators, so three ones joined by "+" give 1 + 1 + 1. The first
  // term is written even when n is below 1.
  std::string out = next(0);
  for (int i = 1; i < n; ++i) out += " " + op + " " + next(i);
  return out;
}

// A chain of one operator is no nesting however long it is; it applies its
// operators from the left.
TEST(EvalTest, FlatOperatorChainsOfAnyLength) {
  auto one = [](int) { return std::string("1"); };
  auto set = [](int i) { return "{" + std::to_string(i) + "}"; };
  auto pair = [](int) { return std::string("{1, 2}"); };
  // Odd positions iterate over input.xs and even ones are constant, so six terms hold three loops.
  auto each = [](int i) { return i % 2 ? std::string("input.xs[_]") : std::string("1"); };
  const std::string sum = chainOf(1000, "+", one);
  // Shows the grouping: from the left, 1000 minus a hundred ones is 900. From the right the ones
  // would cancel out and leave 1000.
  const std::string down = "1000 - " + chainOf(100, "-", one);
  const std::string unions = "count(" + chainOf(101, "|", set) + ")";
  const std::string products = chainOf(101, "*", [](int i) { return i == 0 ? "3" : "1"; });
  const std::string meets = chainOf(101, "&", pair);
  // From the left, 1 == 1 gives true, which then equals each following true. From the right, 1
  // would be compared with true and the result would be false.
  const std::string equal = "1 == " + chainOf(100, "==", [](int i) { return i ? "true" : "1"; });
  const std::string in = "1 in " + chainOf(100, "in", [](int i) { return i ? "[true]" : "[1]"; });
  // The leading pair asks for key 0 with value 1, which [1] satisfies; after that it is true in
  // [true] all the way.
  const std::string kv =
      "0, 1 in " + chainOf(101, "in", [](int i) { return i ? "[true]" : "[1]"; });
  // Three ones plus three picks from 1 and 2 give 2^3 = 8 sums: 6 once, 7 and 8 three times each,
  // and 9 once. A missing or repeated combination would change the list.
  const std::string iterated = "sort([x | x := " + chainOf(6, "+", each) + "])";
  expectValues(
      {
          {sum.c_str(), "1000"},
          {down.c_str(), "900"},
          {"10 - 2 + 3 - 4", "7"},
          {"12 / 2 * 3 % 5", "3"},
          {unions.c_str(), "101"},
          {products.c_str(), "3"},
          {meets.c_str(), "[1,2]"},
          {equal.c_str(), "true"},
          {in.c_str(), "true"},
          {kv.c_str(), "true"},
          {"{1, 2, 3} - {1} - {3}", "[2]"},
          {"1 + \"a\" + 1", "<undefined>"},
          // Operands that iterate: every combination, in order.
          {iterated.c_str(), "[6,7,7,7,8,8,8,9]"},
      },
      R"({"xs": [1, 2]})");
}

TEST(EvalTest, ChainsOfAHundredThousandTerms) {
  auto one = [](int) { return std::string("1"); };
  // At a hundred times the depth limit, this passes only if the terms are added without nesting.
  EXPECT_EQ(run("package p\nv := " + chainOf(100000, "+", one) + "\n"), R"({"v":100000})");
  // Each iterating operand nests the rest of the chain: past the limit of
  // the evaluation an error ends it.
  std::string got =
      run("package p\nv := [x | x := " +
              chainOf(100000, "+", [](int) { return std::string("input[_]"); }) + "]\n",
          "[1]");
  EXPECT_NE(got.find("evaluation nested deeper than 1000 steps"), std::string::npos) << got;
  // Written out as a syntax tree, a chain is calls nested as deep as it is
  // long: a chain of a hundred operators is written, one whose calls nest
  // deeper than a value may is not.
  const std::string parse = "package p\nv := rego.parse_module(\"m.rego\", input)\n";
  // The input is itself a JSON string: the doubled backslash leaves an escape that the JSON parser
  // turns into the line break after "package m".
  got = run(parse, "\"package m\\nx := " + chainOf(101, "+", one) + "\"");
  EXPECT_NE(got.find("\"plus\""), std::string::npos) << got.substr(0, 200);
  // A tree that is too deep leaves v undefined, hence {} and no error text.
  EXPECT_EQ(run(parse, "\"package m\\nx := " + chainOf(100000, "+", one) + "\""), "{}");
}

TEST(EvalTest, LongBodyWrittenBackwardsRunsInItsSafeOrder) {
  // Each expression needs the one after it: the compiler runs them last to
  // first, and unifications with one value each run without nesting.
  std::string body = "package p\nv := x0 if {\n";
  for (int i = 0; i < 20000; ++i) {
    // This works only with =, which may be reordered. Written with :=, the use of a variable
    // before its assignment would be refused at compilation.
    body += "  x" + std::to_string(i) + " = x" + std::to_string(i + 1) + " + 1\n";
  }
  body += "  x20000 = input.n\n}\n";
  // x20000 is 5 and each of the 20,000 steps adds 1, which makes x0 = 20005. Without input.n the
  // last line is undefined, and v with it.
  EXPECT_EQ(run(body, R"({"n": 5})"), R"({"v":20005})");
  EXPECT_EQ(run(body, "{}"), "{}");
}

TEST(EvalTest, ThreadsShareOnePreparedQuery) {
  const std::string module =
      std::string(kAllow) +
      "violations contains sprintf(\"%v too big\", [x]) if { some x in input.xs; x > 5 }\n";
  auto q = *Prepare(Context::Background(), "data.quillmar.policy", Module{"p.rego", module});
  // The input depends only on t + i. The user is admin when the sum is divisible by 3. Ten
  // consecutive numbers modulo 9 cover 0 to 8, so the violations are those for 6, 7 and 8 each
  // time, and it is allow that differs between inputs.
  auto inputFor = [](int t, int i) {
    std::string xs = "[";
    for (int k = 0; k < 10; ++k) xs += (k ? "," : "") + std::to_string((t + i + k) % 9);
    xs += "]";
    return R"({"user": ")" + std::string((t + i) % 3 == 0 ? "admin" : "bob") + R"(", "xs": )" + xs +
           "}";
  };
  constexpr int kThreads = 16, kRuns = 50;
  // The outer vectors get their full size before any thread starts. Each thread then appends only
  // to got[t], so no lock is needed.
  std::vector<std::vector<std::string>> want(kThreads), got(kThreads);
  // The expected texts come from the same query on a single thread, so the comparison is between
  // serial and concurrent runs.
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRuns; ++i) {
      auto rs = q.Eval(Context::Background(), json(inputFor(t, i)));
      want[t].push_back(rs ? text(*rs) : rs.error().message());
    }
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it; everything else is captured by reference and has to
    // live until the threads are joined.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRuns; ++i) {
        // Parsed afresh for each run, so the threads do not share input values. The same texts
        // were already parsed in the loop above, which is why the result is dereferenced
        // unchecked.
        auto d = ParseDynamicJSON(inputFor(t, i));
        auto rs = q.Eval(Context::Background(), *d);
        got[t].push_back(rs ? text(*rs) : rs.error().message());
      }
    });
  }
  // got may be read only once every writer has finished.
  for (auto& th : threads) th.join();
  EXPECT_EQ(got, want);
}

TEST(EvalTest, MutatedModulesEvaluateWithoutCrash) {
  const std::string seed =
      "package p\ndefault allow := false\n"
      "allow if { input.user == \"admin\"; count(input.xs) > 0 }\n"
      "deny contains msg if { some x in input.xs; x.v >= 2; msg := sprintf(\"%v\", [x]) }\n"
      "v := {k: [a | a := input.m[k][_]] | some k in object.keys(input.m)}\n"
      "w := ({1, 2} | {3}) - {count(deny)}\nn := sum([x.v | x := input.xs[_]]) / 2\n"
      "ok if every y in input.ys { not y.bad }\nr := numbers.range(1, count(input.xs))\n";
  const std::string alphabet = "[]{}()|&.,;:=!<>+-*/%\"# \n_xinsome01";
  Dynamic input = json(R"({"user": "admin", "xs": [{"v": 1}, {"v": 3}], "m": {"a": [1, 2]},)"
                       R"( "ys": [{}, {"bad": false}]})");
  std::mt19937 rng(7);
  int evaluated = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string s = seed;
    // The bound is drawn again at each check, so a mutant gets one edit for certain and at most
    // three.
    for (int e = 0; e < 1 + static_cast<int>(rng() % 3); ++e) {
      testing::MutateOnce(s, alphabet, rng);
    }
    auto q = Prepare(Context::Background(), "data.p", Module{"p.rego", s});
    // Refusals are expected here; how they must look is the concern of the compile tests.
    if (!q) continue;
    // A mutant may multiply its loops, so each evaluation gets five seconds. Running out of time
    // also counts as kErrEval and passes the check below.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    auto rs = q->Eval(ctx, input);
    cancel();
    if (!rs) {
      EXPECT_TRUE(Is(rs.error(), kErrEval)) << rs.error().message();
    }
    ++evaluated;
  }
  // Without this the test would pass even if no mutant compiled and nothing was evaluated.
  EXPECT_GT(evaluated, 0);
}

}  // namespace
}  // namespace qmhub::rego
