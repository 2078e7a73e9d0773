// Tables of the language's constructs. Each row is a module (after its
// `package p` line), an input document and the document data.p that the
// language defines for them: the rules with a value, undefined ones left
// out. A want beginning with "error: " is an evaluation error holding the
// rest of the text.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "kit/json.h"
#include "rego/mutate_testing.h"
#include "rego/rego.h"

namespace qmhub::rego {
namespace {

// Drives the Rego engine from module text to JSON answer. The table tests hand their rows to
// runTable, which passes each one to evaluate and compares the returned text with the row's want.
// evaluate folds a document, a compile failure, a bad input and an evaluation failure into one
// string, so one comparison serves them all. Rows share no state, because each prepares its own
// module and query. The mutation test goes around the tables and calls Prepare and Eval directly,
// since it checks the kind of error and not the text of an answer.
struct Row {
  // Printed first when the row fails. A whole table runs inside one TEST, so this is what tells
  // its rows apart in the output.
  const char* name;
  // The package has to stay p: the query asks for data.p, and several rows reach their own rules
  // through data.p.
  const char* module;
  // Parsed for each module that compiles, even when no rule reads it, so it must hold valid JSON;
  // rows without an input of interest use {}.
  const char* input;
  // Compared as text, so it must follow the marshalled form: no spaces, object keys sorted, sets
  // as arrays in value order. A plain {} says that the package exists but none of its rules has a
  // value.
  const char* want;
};

// The prefixes keep the stages apart. "compile error: " does not begin with "error: ", so a row
// that wants an evaluation error cannot be satisfied by a module that fails to compile.
std::string evaluate(const Row& r) {
  std::string src = std::string("package p\n") + r.module + "\n";
  // Asking for the whole package evaluates its rules together, so a conflict in one of them turns
  // the whole row into an error, whatever the others yield.
  auto q = Prepare(Context::Background(), "data.p", Module{"p.rego", src});
  if (!q) return "compile error: " + q.error().message();
  auto in = ParseDynamicJSON(r.input);
  if (!in) return "bad input: " + in.error().message();
  auto rs = q->Eval(Context::Background(), *in);
  if (!rs) return "error: " + rs.error().message();
  // No result at all is kept distinct from an empty document: packages whose rules are all
  // undefined want {} in the tables, so this marker would fail them.
  if (rs->empty()) return "<empty>";
  // The query is the single expression data.p, so the first expression of the first result is the
  // entire document.
  auto s = MarshalJSON(rs->at(0).expressions.at(0));
  return s ? *s : s.error().message();
}

// Uses EXPECT and not ASSERT, so a failing row is reported and the rows after it still run.
void runTable(const std::vector<Row>& rows) {
  for (const auto& r : rows) {
    std::string got = evaluate(r);
    std::string want = r.want;
    // Evaluation errors match when the rest of the want occurs anywhere in the message, so a row
    // need not spell out the text around it. A compile error goes to the exact comparison instead,
    // position included.
    if (want.starts_with("error: ")) {
      // The 7 is the length of "error: ". Checking the prefix of got as well matters: searching
      // alone would accept a compile failure that happened to contain the same words.
      EXPECT_TRUE(got.starts_with("error: ") && got.find(want.substr(7)) != std::string::npos)
          << r.name << "\n"
          << r.module << "\ngot: " << got;
    } else {
      // Text equality makes order part of the check: a set rule that yields [3,1] where [1,3] is
      // wanted fails here.
      EXPECT_EQ(got, want) << r.name << "\n" << r.module << "\ninput: " << r.input;
    }
  }
}

// Separates two cases that are easy to merge: an empty collection makes every hold, while an
// absent, null, number or string domain makes it undefined. Treating the latter as empty would let
// a request without a resource be allowed.
TEST(LanguageTest, EveryOverANonCollectionIsUndefined) {
  // The default turns an undefined every into a visible false. The last row of the table has no
  // default, so there the same outcome shows as a missing rule.
  const char* allow =
      "default allow := false\n"
      "allow if { every c in input.resource { c.ok } }";
  // An element passes when its body is defined and not false, so {"ok": 1} passes and {} does not,
  // since its c.ok is undefined. With keys, [10, 11] holds because 10 - 0 and 11 - 1 are both 10.
  runTable({
      {"absent resource denies", allow, "{}", R"({"allow":false})"},
      {"null resource denies", allow, R"({"resource": null})", R"({"allow":false})"},
      {"number resource denies", allow, R"({"resource": 3})", R"({"allow":false})"},
      {"string resource denies", allow, R"({"resource": "abc"})", R"({"allow":false})"},
      {"empty object allows", allow, R"({"resource": {}})", R"({"allow":true})"},
      {"empty array allows", allow, R"({"resource": []})", R"({"allow":true})"},
      {"all ok allows", allow, R"({"resource": [{"ok": true}, {"ok": 1}]})", R"({"allow":true})"},
      {"one not ok denies", allow, R"({"resource": {"a": {"ok": true}, "b": {}}})",
       R"({"allow":false})"},
      {"every over a set", "x if { every v in {1, 2} { v > 0 } }", "{}", R"({"x":true})"},
      {"every with key and value", "x if { every k, v in [10, 11] { v - k == 10 } }", "{}",
       R"({"x":true})"},
      {"every over null is undefined", "x if { every v in null { v } }", "{}", "{}"},
  });
}

// A complete rule without a value is left out of the document, while a contains rule that gathers
// nothing is still defined and appears as an empty set. Code that treats both as undefined breaks
// the row wanting "s":[].
TEST(LanguageTest, RuleKinds) {
  // Definitions of one object rule merge by key, and contains under a key collects a set for that
  // key: users 1 and 3 share the role admin and land together, while user 2 is alone under dev. In
  // the plain set row, 3, 1, 3 collapses to [1,3].
  runTable({
      {"complete rule with a body", "x := 1 if input.a", R"({"a": true})", R"({"x":1})"},
      {"complete rule undefined", "x := 1 if input.a", "{}", "{}"},
      {"rule with `=` in the head", "x = 2", "{}", R"({"x":2})"},
      {"boolean rule", "allow if input.a == 1", R"({"a": 1})", R"({"allow":true})"},
      {"default when undefined", "default x := 0\nx := 1 if input.a", "{}", R"({"x":0})"},
      {"default loses to a value", "default x := 0\nx := 1 if input.a", R"({"a": 1})",
       R"({"x":1})"},
      {"multi-value set rule", "s contains x if { some x in input.xs }", R"({"xs": [3, 1, 3]})",
       R"({"s":[1,3]})"},
      {"multi-value set rule of no element", "s contains x if { some x in input.xs }", "{}",
       R"({"s":[]})"},
      {"single-value object rule", "o[k] := v if { some k, v in input.m }",
       R"({"m": {"b": 2, "a": 1}})", R"({"o":{"a":1,"b":2}})"},
      {"object rule with a boolean value", "o[k] if { some k in input.xs }",
       R"({"xs": ["a", "b"]})", R"({"o":{"a":true,"b":true}})"},
      {"object rule with a computed key", "o[sprintf(\"k%d\", [i])] := i if { some i in [1, 2] }",
       "{}", R"({"o":{"k1":1,"k2":2}})"},
      {"several definitions merge", "o[k] := 1 if k := \"a\"\no[k] := 2 if { k := \"b\" }", "{}",
       R"({"o":{"a":1,"b":2}})"},
      {"nested rule heads", "a.b.c := 1\na.b.d := 2\na.e contains 3", "{}",
       R"({"a":{"b":{"c":1,"d":2},"e":[3]}})"},
      {"nested head with a key", "a.b[k] := 1 if { some k in [\"x\", \"y\"] }", "{}",
       R"({"a":{"b":{"x":1,"y":1}}})"},
      {"reference into a nested head", "a.b.c := 5\nv := a.b.c + 1\nw := a.b", "{}",
       R"({"a":{"b":{"c":5}},"v":6,"w":{"c":5}})"},
      {"reference into an object rule", "o[k] := 1 if { some k in [\"x\"] }\nv := o.x", "{}",
       R"({"o":{"x":1},"v":1})"},
      {"iteration over a set rule", "s contains 1\ns contains 2\nt := [x | s[x]]", "{}",
       R"({"s":[1,2],"t":[1,2]})"},
      {"test rules are ordinary rules", "test_a if true", "{}", R"({"test_a":true})"},
      {"multi-value object rule", "r[k] contains v if { some k, v in input.pairs }",
       R"({"pairs": {"a": 1, "b": 2}})", R"({"r":{"a":[1],"b":[2]}})"},
      {"multi-value object rule gathers a set per key",
       "by_role[r] contains u if { some u in input.users; r := u.role }\nv := by_role.admin",
       R"({"users": [{"n": 1, "role": "admin"}, {"n": 2, "role": "dev"}, {"n": 3, "role": "admin"}]})",
       R"({"by_role":{"admin":[{"n":1,"role":"admin"},{"n":3,"role":"admin"}],)"
       R"("dev":[{"n":2,"role":"dev"}]},"v":[{"n":1,"role":"admin"},{"n":3,"role":"admin"}]})"},
      {"multi-value rule under a nested key", "a.b[k].c contains 1 if { some k in [\"x\"] }", "{}",
       R"({"a":{"b":{"x":{"c":[1]}}}})"},
  });
}

// Clauses are tried in order and the first whose body holds supplies the value, so later clauses
// cannot conflict with it. A default applies only after the whole chain has failed.
TEST(LanguageTest, ElseChains) {
  // The conditions overlap on purpose: n = 95 also satisfies the second clause, so only the order
  // makes the answer "a". The last clause has no body and catches the rest.
  const char* grade =
      "grade := \"a\" if input.n > 90\n"
      "else := \"b\" if input.n > 80\n"
      "else := \"c\"";
  // In the row with x := false, input.a is undefined, so the else is tried; it names no value and
  // yields true, not the false of the first head. In a function the chain starts afresh for each
  // call, giving "neg" for -1 and "pos" for 1.
  runTable({
      {"first clause", grade, R"({"n": 95})", R"({"grade":"a"})"},
      {"second clause", grade, R"({"n": 85})", R"({"grade":"b"})"},
      {"last clause", grade, R"({"n": 1})", R"({"grade":"c"})"},
      {"else without a value is true", "x := false if input.a else if input.b", R"({"b": 1})",
       R"({"x":true})"},
      {"no clause holds", "x := 1 if input.a else := 2 if input.b", "{}", "{}"},
      {"else with a default", "default x := 0\nx := 1 if input.a else := 2 if input.b", "{}",
       R"({"x":0})"},
      {"else in a function", "f(v) := \"neg\" if v < 0 else := \"pos\"\nx := [f(-1), f(1)]", "{}",
       R"({"x":["neg","pos"]})"},
  });
}

// A function has a value only through a call. Arguments that match no definition make the call
// undefined and not an error, and with it the rule that made the call, unless a default function
// supplies a value.
TEST(LanguageTest, Functions) {
  // For f(5) both x > 0 and x > 1 hold: equal values agree, while 1 and 2 are a conflict. A
  // repeated parameter demands equal arguments, so f(1, 2) leaves w out. In the output form f(1,
  // y) the extra last argument receives the result, here 2.
  runTable({
      {"function with a value", "f(x) := x * 2\nv := f(3)", "{}", R"({"v":6})"},
      {"boolean function", "f(x) if x > 1\na if f(2)\nb if f(0)", "{}", R"({"a":true})"},
      {"undefined result", "f(x) := 1 if x == 1\nv := f(2)", "{}", "{}"},
      {"several definitions", "f(1) := \"one\"\nf(2) := \"two\"\nv := [f(1), f(2)]", "{}",
       R"({"v":["one","two"]})"},
      {"destructuring parameters", "f([a, b]) := a + b\nv := f([1, 2])", "{}", R"({"v":3})"},
      {"repeated parameter compares", "f(x, x) := 1\nv := f(2, 2)\nw := f(1, 2)", "{}",
       R"({"v":1})"},
      {"object parameter", "f({\"a\": x}) := x\nv := f({\"a\": 7})", "{}", R"({"v":7})"},
      {"two definitions, one value", "f(x) := 1 if x > 0\nf(x) := 1 if x > 1\nv := f(5)", "{}",
       R"({"v":1})"},
      {"two definitions, two values", "f(x) := 1 if x > 0\nf(x) := 2 if x > 1\nv := f(5)", "{}",
       "error: functions must not produce multiple outputs for same inputs"},
      {"default function", "default f(_) := 0\nf(x) := 1 if x\nv := [f(true), f(false)]", "{}",
       R"({"v":[1,0]})"},
      {"function reading input", "f(x) := input.k[x]\nv := f(\"a\")", R"({"k": {"a": 9}})",
       R"({"v":9})"},
      {"function calling a function", "f(x) := g(x) + 1\ng(x) := x * 10\nv := f(2)", "{}",
       R"({"v":21})"},
      // The function is no part of the document; the path above its name is.
      {"dotted function name", "lib.double(x) := 2 * x\nv := lib.double(4)", "{}",
       R"({"lib":{},"v":8})"},
      {"call through data", "f(x) := x\nv := data.p.f(5)", "{}", R"({"v":5})"},
      {"output form", "f(x) := x + 1\nv if { f(1, y); y == 2 }", "{}", R"({"v":true})"},
      {"functions stay out of the document", "f(x) := x", "{}", "{}"},
  });
}

// What counts is the number of distinct values, not of derivations. A second different value has
// to raise an error; picking one or going undefined would hide a contradictory policy.
TEST(LanguageTest, Conflicts) {
  // Iterating [1, 1] produces 1 twice and x is 1, while [1, 2] fails. The same holds for each
  // object key: "a" given 1 twice is fine, "a" given 1 and then 2 is not.
  runTable({
      {"complete rule of two values", "x := 1\nx := 2", "{}",
       "error: complete rules must not produce multiple outputs"},
      {"complete rule iterating two values", "x := v if { some v in [1, 2] }", "{}",
       "error: complete rules must not produce multiple outputs"},
      {"the same value twice is no conflict", "x := v if { some v in [1, 1] }", "{}", R"({"x":1})"},
      {"object rule of one key, two values", "o[k] := v if { some v in [1, 2]; k := \"a\" }", "{}",
       "error: object keys must be unique"},
      {"object rule of one key, one value", "o[k] := 1 if { some v in [1, 2]; k := \"a\" }", "{}",
       R"({"o":{"a":1}})"},
      {"object comprehension conflict", "o := {k: v | some v in [1, 2]; k := \"a\"}", "{}",
       "error: object keys must be unique"},
      {"undefined conflict is no error", "x := 1\nx := 2 if false", "{}", R"({"x":1})"},
  });
}

// The = operator binds variables on either side and compares what is already bound. A mismatch in
// value, length or key set makes the expression undefined, whereas a variable that no order can
// bind is rejected at compile time.
TEST(LanguageTest, Unification) {
  // Nested patterns are split into pairs and then ordered. For [x, [y, z]] = [z, [x, 2]] the pairs
  // are x = z, y = x and z = 2; starting with z = 2 gives x = 2 and then y = 2. With [x, y] = [y,
  // x] neither pair can start, so y is unsafe.
  runTable({
      {"binds a variable", "v if { x = 1; x == 1 }", "{}", R"({"v":true})"},
      {"binds on the right", "v := x if { 2 = x }", "{}", R"({"v":2})"},
      {"compares bound values", "v if { input.a = 1 }", R"({"a": 1})", R"({"v":true})"},
      {"fails on a difference", "v if { input.a = 2 }", R"({"a": 1})", "{}"},
      {"destructures an array", "v := [a, b] if { [a, b] = input.xs }", R"({"xs": [1, 2]})",
       R"({"v":[1,2]})"},
      {"both sides bind", "v := [a, b] if { [a, 2] = [1, b] }", "{}", R"({"v":[1,2]})"},
      {"length mismatch fails", "v if { [a, b] = [1, 2, 3] }", "{}", "{}"},
      {"element pairs bind in a safe order", "v := [x, y] if { [x, y] = [y, 1] }", "{}",
       R"({"v":[1,1]})"},
      {"nested pairs bind in a safe order", "v := [x, y] if { [[x], y] = [[y], 2] }", "{}",
       R"({"v":[2,2]})"},
      {"pairs across nesting levels", "v := [x, y, z] if { [x, [y, z]] = [z, [x, 2]] }", "{}",
       R"({"v":[2,2,2]})"},
      {"pairs that no order binds", "v if { [x, y] = [y, x] }", "{}",
       "compile error: rego: compile: p.rego:2:18: var y is unsafe"},
      {"destructures an object", "v := x if { {\"k\": x} = input.o }", R"({"o": {"k": "y"}})",
       R"({"v":"y"})"},
      {"object with other keys fails", "v := x if { {\"k\": x} = input.o }",
       R"({"o": {"k": 1, "j": 2}})", "{}"},
      {"nested patterns", "v := c if { [_, {\"a\": [c]}] = [0, {\"a\": [5]}] }", "{}",
       R"({"v":5})"},
      {"iterates the other side", "s contains x if { x = input.xs[_] }", R"({"xs": [2, 1]})",
       R"({"s":[1,2]})"},
      {"`:=` destructures", "v := a + b if { [a, b] := [3, 4] }", "{}", R"({"v":7})"},
      {"`:=` destructures an object", "v := x if { {\"a\": x} := {\"a\": 1} }", "{}", R"({"v":1})"},
      {"`:=` mismatch is undefined", "v if { [a] := [1, 2] }", "{}", "{}"},
      {"negated unification", "v if { not input.a = 1 }", R"({"a": 2})", R"({"v":true})"},
      {"output form of a built-in", "v := n if { count([1, 2], n) }", "{}", R"({"v":2})"},
      {"output form compares", "a if count([1, 2], 2)\nb if count([1], 2)", "{}", R"({"a":true})"},
  });
}

// some x in c iterates and is undefined over a non-collection, but x in c is a test with a value:
// false for a non-member, and false for a string or number on the right.
TEST(LanguageTest, SomeAndIn) {
  // That false shows when it is assigned, as in b := 2 in {1}, but as a body it merely leaves the
  // rule undefined. The key of k, v in is the index for an array, so 1, "b" is in ["a", "b"] and
  // 0, "b" is not; for a set it is the element itself.
  runTable({
      {"some x in", "s contains x if { some x in input.xs }", R"({"xs": ["b", "a"]})",
       R"({"s":["a","b"]})"},
      {"some k, v in an object", "s contains [k, v] if { some k, v in {\"a\": 1} }", "{}",
       R"({"s":[["a",1]]})"},
      {"some i, x in an array", "s contains i if { some i, x in [\"a\", \"b\"]; x == \"b\" }", "{}",
       R"({"s":[1]})"},
      {"some over a non-collection", "v if { some x in 5 }", "{}", "{}"},
      {"x in an array", "a if 2 in [1, 2]\nb if 3 in [1, 2]", "{}", R"({"a":true})"},
      {"x in an object tests values", "a := 1 in {\"k\": 1}\nb := \"k\" in {\"k\": 1}", "{}",
       R"({"a":true,"b":false})"},
      {"x in a set", "a := 1 in {1}\nb := 2 in {1}", "{}", R"({"a":true,"b":false})"},
      {"x in a string is false", "a := 1 in \"foo\"\nb := \"f\" in \"foo\"", "{}",
       R"({"a":false,"b":false})"},
      {"x in a number is false", "a := 1 in 1", "{}", R"({"a":false})"},
      {"k, v in an array",
       "a if { 1, \"b\" in [\"a\", \"b\"] }\nb if { 0, \"b\" in [\"a\", \"b\"] }", "{}",
       R"({"a":true})"},
      {"k, v in an object", "a if { \"k\", 1 in {\"k\": 1} }\nb if { \"k\", 2 in {\"k\": 1} }",
       "{}", R"({"a":true})"},
      {"k, v in a set", "a if { 1, 1 in {1} }", "{}", R"({"a":true})"},
      {"k, v in a reference", "a if { \"a\", 1 in input.m }\nb if { \"a\", 2 in input.m }",
       R"({"m": {"a": 1}})", R"({"a":true})"},
      {"every checking k, v in", "e if { every k, v in input.m { k, v in input.m } }",
       R"({"m": {"a": 1, "b": 2}})", R"({"e":true})"},
      {"not x in", "a if not 3 in [1, 2]", "{}", R"({"a":true})"},
      {"some declaration then reference", "s contains i if { some i; input.xs[i] > 1 }",
       R"({"xs": [1, 5, 7]})", R"({"s":[1,2]})"},
  });
}

// A comprehension is defined even when its body never holds: it yields an empty collection, so the
// rule stays in the document.
TEST(LanguageTest, Comprehensions) {
  // From 3, 1, 3 the array form keeps order and repeats, giving [6,2,6] after doubling, while the
  // set form gives [1,3]. A comprehension in a rule head reads variables of the rule's body, so m
  // := 1 must be bound before the head is computed.
  runTable({
      {"array comprehension keeps order and duplicates", "v := [x * 2 | some x in [3, 1, 3]]", "{}",
       R"({"v":[6,2,6]})"},
      {"set comprehension", "v := {x | some x in [3, 1, 3]}", "{}", R"({"v":[1,3]})"},
      {"object comprehension", "v := {k: count(k) | some k in [\"ab\", \"c\"]}", "{}",
       R"({"v":{"ab":2,"c":1}})"},
      {"empty comprehension is defined", "v := [x | some x in []]", "{}", R"({"v":[]})"},
      {"comprehension sees outer variables", "v := [y | some y in [1, 2, 3]; y > m] if m := 1",
       "{}", R"({"v":[2,3]})"},
      {"nested comprehensions", "v := [[y | some y in x] | some x in [[1], [2, 3]]]", "{}",
       R"({"v":[[1],[2,3]]})"},
  });
}

// A replacement covers just the expression it is attached to, but inside it reaches into the rules
// and functions that expression evaluates. Rule values computed on one side of that border must
// not be reused on the other.
TEST(LanguageTest, With) {
  // With input.x as 1, r is 1 outside while s reads r under x = 2 and gets 2; one cached r for
  // both would break [1,2]. When a function is replaced by a plain value, that value becomes the
  // result of the call, whatever the arguments: count([1, 2, 3]) gives 7.
  runTable({
      {"with input", "a if input.x == 1\nv if a with input as {\"x\": 1}", "{}", R"({"v":true})"},
      {"with an input path", "a if input.x.y == 1\nv if a with input.x.y as 1",
       R"({"x": {"z": 2}})", R"({"v":true})"},
      {"with ends with its expression", "a if input.x == 1\nv if { a with input.x as 1; a }", "{}",
       "{}"},
      {"with on a rule of data", "allow if input.admin\nv if allow with data.p.allow as true", "{}",
       R"({"v":true})"},
      {"with on data nothing defines",
       "v := x + 1 if { x := data.lib.limit with data.lib.limit as 4 }", "{}", R"({"v":5})"},
      {"data nothing defines is undefined", "v := data.lib.limit", "{}", "{}"},
      {"with a built-in as a value", "v := n if { n := count([1, 2, 3]) with count as 7 }", "{}",
       R"({"v":7})"},
      {"with a built-in as a function",
       "mock(_) := 42\nv := n if { n := count([1]) with count as mock }", "{}", R"({"v":42})"},
      {"with a built-in as another built-in",
       "v := n if { n := count(\"abc\") with count as upper }", "{}", R"({"v":"ABC"})"},
      {"with a user function", "f(x) := x\ng(x) := x * 10\nv := n if { n := f(2) with f as g }",
       "{}", R"({"v":20})"},
      {"with a user function as a value", "f(x) := x\nv := n if { n := f(2) with f as 0 }", "{}",
       R"({"v":0})"},
      {"with reaches rules called below",
       "r := count(input.xs)\nv := n if { n := r with count as 9 }", R"({"xs": []})",
       R"({"r":0,"v":9})"},
      {"rule values outside with are unchanged",
       "r := input.x\nv := [r, s]\ns := n if { n := r with input.x as 2 }", R"({"x": 1})",
       R"({"r":1,"s":2,"v":[1,2]})"},
      {"with binds variables of its expression", "v := y if { y := input.x with input.x as 3 }",
       "{}", R"({"v":3})"},
      {"several with", "v := x if { x := [input.a, input.b] with input.a as 1 with input.b as 2 }",
       "{}", R"({"v":[1,2]})"},
  });
}

// Reading a document that nothing defines is undefined and not a compile error, even when the path
// is imported. A module can therefore refer to data that may be absent.
TEST(LanguageTest, DataDocumentsAndImports) {
  // An import without an alias is named by its last path element, so input.user becomes user. In
  // the print row input.x is undefined, yet the body must hold: the dropped call may not make it
  // fail.
  runTable({
      {"own rules through data", "a := 1\nb := data.p.a + 1", "{}", R"({"a":1,"b":2})"},
      {"absent data is undefined", "v if data.x", "{}", "{}"},
      {"absent rule of the package is undefined", "v := data.p.missing", "{}", "{}"},
      {"import input path", "import input.user as u\nv := u", R"({"user": "al"})", R"({"v":"al"})"},
      {"import input path without alias", "import input.user\nv := user", R"({"user": "al"})",
       R"({"v":"al"})"},
      {"import input", "import input\nv := input.a", R"({"a": 1})", R"({"v":1})"},
      {"import data of the package", "import data.p.limit as l\nlimit := 3\nv := l * 2", "{}",
       R"({"limit":3,"v":6})"},
      {"import data nothing defines", "import data.lib\nv := lib.x", "{}", "{}"},
      {"keyword imports", "import rego.v1\nimport future.keywords.in\nv if 1 in [1]", "{}",
       R"({"v":true})"},
      {"print is dropped", "v if { print(\"hello\", input.x); true }", "{}", R"({"v":true})"},
  });
}

// Integers must not pass through a double on their way to a comparison: 9007199254740993 would
// round to 9007199254740992 and the two would wrongly be equal. Past int64 the values have to grow
// instead of wrapping.
TEST(LanguageTest, NumbersAndValues) {
  // Equality goes by value, so 1 and 1.0 are one set element. Ordering runs null, booleans,
  // numbers, strings, arrays, objects, and an array that is a prefix of another is the smaller.
  // JSON needs string keys, so key 3 is written "3" and [1, 2] as "[1,2]".
  runTable({
      {"integers beyond doubles compare exactly", "a := 9007199254740993 == 9007199254740992", "{}",
       R"({"a":false})"},
      {"integers beyond int64 compare exactly",
       "a := 18446744073709551617 == 18446744073709551616\n"
       "b := 18446744073709551617 > 18446744073709551616",
       "{}", R"({"a":false,"b":true})"},
      {"big integer arithmetic is exact",
       "a := 9223372036854775807 + 1 == 9223372036854775808\n"
       "b := 100000000000000000000 - 1 == 99999999999999999999\n"
       "c := 4294967296 * 4294967296 == 18446744073709551616",
       "{}", R"({"a":true,"b":true,"c":true})"},
      {"negative big integers", "a := -18446744073709551616 < -18446744073709551615", "{}",
       R"({"a":true})"},
      {"big integer against a double", "a := 18446744073709551616 == 18446744073709551616.0", "{}",
       R"({"a":true})"},
      {"integer and decimal are one number", "a := 1 == 1.0\nb := {1, 1.0}", "{}",
       R"({"a":true,"b":[1]})"},
      {"object keys of any type", "o := {3: 4, \"a\": 1, [1, 2]: true, null: 0}", "{}",
       R"({"o":{"3":4,"[1,2]":true,"a":1,"null":0}})"},
      {"number keys look up by value", "o := {1: \"x\"}\nv := o[1]", "{}",
       R"({"o":{"1":"x"},"v":"x"})"},
      {"set order is the value order", "s := {\"b\", 1, [0], false, null, {\"k\": 1}, \"a\", 0.5}",
       "{}", R"({"s":[null,false,0.5,1,"a","b",[0],{"k":1}]})"},
      {"arrays compare element-wise", "a := [1, 2] < [1, 3]\nb := [1] < [1, 0]", "{}",
       R"({"a":true,"b":true})"},
  });
}

// Decimals are computed as written and not as binary doubles, under which 0.1 + 0.2 would come out
// as 0.30000000000000004. This covers numbers read from the input as well as literals in the
// module.
TEST(LanguageTest, DecimalsAreExact) {
  // A quotient stays exact when its decimal expansion ends, as 1 / 8 = 0.125 or 1e-30 / 4 =
  // 2.5e-31; 1 / 3 does not end and becomes a double. Spelling carries no meaning: 0.5, 0.50 and
  // 5e-1 are one element, and 1.5 + 1.5 prints as 3.
  runTable({
      {"sum of decimals", "a := 0.1 + 0.2 == 0.3\nb := 0.1 + 0.2 == 0.30000000000000004", "{}",
       R"({"a":true,"b":false})"},
      {"product and difference", "a := 0.1 * 3 == 0.3\nb := 1.1 - 0.1 == 1\nc := -0.1 + 0.1 == 0",
       "{}", R"({"a":true,"b":true,"c":true})"},
      {"decimals of the input", "a := input.n + 0.2 == 0.3\nb := input.n * 3 == 0.3",
       R"({"n": 0.1})", R"({"a":true,"b":true})"},
      {"digits beyond a double",
       "a := 0.30000000000000001 == 0.3\nb := 2.5 < 2.50000000000000000001", "{}",
       R"({"a":false,"b":true})"},
      {"exponents beyond a double", "a := 1e400 > 1e399\nb := 1e400 == 10 * 1e399\nc := 1e-400 > 0",
       "{}", R"({"a":true,"b":true,"c":true})"},
      {"one number, several spellings", "s := {0.5, 0.50, 5e-1, 1.0, 1}\na := 1.5e1 == 15", "{}",
       R"({"a":true,"s":[0.5,1]})"},
      {"values of decimal sums", "v := [0.1 + 0.2, 1.5 + 1.5, 2.5 * 4, 1 / 4, 0.5 - 1]", "{}",
       R"({"v":[0.3,3,10,0.25,-0.5]})"},
      {"a big integer and a decimal", "a := 18446744073709551616.5 > 18446744073709551616", "{}",
       R"({"a":true})"},
      {"exact quotients",
       "a := 0.3 / 0.1 == 3\nb := 7 / 2 == 3.5\nc := 1 / 8 == 0.125\nd := 1e-30 / 4", "{}",
       R"({"a":true,"b":true,"c":true,"d":2.5e-31})"},
      {"a quotient that does not end is a double", "a := 1 / 3 * 3 == 1\nb := 2 / 3 > 0.6666", "{}",
       R"({"a":true,"b":true})"},
      {"an integral decimal indexes an array", "v := [1, 2][1.0]", "{}", R"({"v":2})"},
      {"a decimal against a count", "a := count([1, 2]) == 2.0", "{}", R"({"a":true})"},
  });
}

// The written order of a body is not its evaluation order: an expression waits until the variables
// it needs are bound. Negations, comprehensions, every and with values wait for outer variables
// too; running them early would test something unbound.
TEST(LanguageTest, BodiesRunInASafeOrder) {
  // With n = 3 the backwards chain runs x = 3, y = 6, z = 7. In the last row y = 1 comes first,
  // the comprehension then yields [2], its comparison with [] is false, and the negation holds.
  runTable({
      {"use before the unification that binds", "v if { x > 1; x = input.n }", R"({"n": 2})",
       R"({"v":true})"},
      {"use before the unification, false", "v if { x > 1; x = input.n }", R"({"n": 0})", "{}"},
      {"set rule whose element is bound last", "q contains x if { count(x) > 0; x = input.xs[_] }",
       R"({"xs": ["ab", ""]})", R"({"q":["ab"]})"},
      {"a chain written backwards", "v := z if { z = y + 1; y = x * 2; x = input.n }",
       R"({"n": 3})", R"({"v":7})"},
      {"unification of two unbound sides waits", "v := [x, y] if { x = y; y = 1 }", "{}",
       R"({"v":[1,1]})"},
      {"negation waits for its variables", "v if { not x == 2; x = input.n }", R"({"n": 1})",
       R"({"v":true})"},
      {"negation waits, false", "v if { not x == 2; x = input.n }", R"({"n": 2})", "{}"},
      {"comprehension waits for an outer variable",
       "v := c if { c := [y | some y in input.xs; y > m]; m = input.min }",
       R"({"xs": [1, 2, 3], "min": 1})", R"({"v":[2,3]})"},
      {"every waits for an outer variable", "v if { every x in input.xs { x > m }; m = 0 }",
       R"({"xs": [1, 2]})", R"({"v":true})"},
      {"with value waits", "a if input.v == 1\nv if { a with input.v as x; x = 1 }", "{}",
       R"({"v":true})"},
      {"function body", "f(a) := b if { b = c * 2; c = a + 1 }\nv := f(1)", "{}", R"({"v":4})"},
      {"else body", "g := x if { x > 5; x = input.n } else := 0", R"({"n": 9})", R"({"g":9})"},
      {"else body, second clause", "g := x if { x > 5; x = input.n } else := 0", R"({"n": 1})",
       R"({"g":0})"},
      {"object rule key bound last", "o[k] := v if { v = k * 2; k = input.xs[_] }",
       R"({"xs": [1, 2]})", R"({"o":{"1":2,"2":4}})"},
      {"comprehension body", "v := [x | x > 1; x = input.xs[_]]", R"({"xs": [1, 2, 3]})",
       R"({"v":[2,3]})"},
      {"output form of a call", "v := n if { n > 0; count(input.xs, n) }", R"({"xs": [1, 2]})",
       R"({"v":2})"},
      {"reference index bound by a later expression",
       "v := x if { x := input.m[k]; k = input.key }", R"({"m": {"a": 1, "b": 2}, "key": "b"})",
       R"({"v":2})"},
      {"negated comprehension variable", "v if { not [x | x = input.xs[_]; x > y] == []; y = 1 }",
       R"({"xs": [1, 2]})", R"({"v":true})"},
  });
}

// The pattern acts as a filter: an element of another shape is skipped without an error and the
// iteration goes on. Arrays must match in length and objects in their full key set.
TEST(LanguageTest, SomeInOverPatterns) {
  // From [1, 2], [3], 4, [5, 6] the pattern [a, b] takes the first and last, so the answer is
  // [1,5]. {"n": 2, "m": 3} fails {"n": x} because of the extra key. A set hands out its elements
  // as keys, which is why [a] can stand in the key position.
  runTable({
      {"array pattern", "s contains a + b if { some [a, b] in [[1, 2], [3, 4]] }", "{}",
       R"({"s":[3,7]})"},
      {"key and array pattern", "s contains [k, a] if { some k, [a, _] in [[1, 2], [3, 4]] }", "{}",
       R"({"s":[[0,1],[1,3]]})"},
      {"object pattern matches the whole object",
       "s contains x if { some {\"n\": x} in input.items }",
       R"({"items": [{"n": 1}, {"n": 2, "m": 3}]})", R"({"s":[1]})"},
      {"elements of another shape are skipped",
       "s contains a if { some [a, b] in [[1, 2], [3], 4, [5, 6]] }", "{}", R"({"s":[1,5]})"},
      {"object value pattern with keys",
       "s contains [k, x] if { some k, {\"v\": x} in {\"a\": {\"v\": 1}, \"b\": {\"w\": 2}} }",
       "{}", R"({"s":[["a",1]]})"},
      {"nested pattern", "s contains c if { some [_, [c]] in input.xs }",
       R"({"xs": [[1, [2]], [3, [4, 5]]]})", R"({"s":[2]})"},
      {"constant in a pattern", "s contains b if { some [\"x\", b] in [[\"x\", 1], [\"y\", 2]] }",
       "{}", R"({"s":[1]})"},
      {"key pattern of a set", "s contains a if { some [a], _ in {[1], [2]} }", "{}",
       R"({"s":[1,2]})"},
  });
}

// Rules whose heads share a path build one object, and it must look the same whether read by name,
// through data or by iteration. An undefined rule only leaves its own key out.
TEST(LanguageTest, RulePathsSharingAPrefix) {
  // q[r] with r = "a" and q.s := 2 merge into two keys, so count(q) is 2. When r is "s" both
  // definitions supply the same key: values 1 and 2 are an error, while 2 and 2 agree and merge.
  runTable({
      {"merge into one object", "a.b.c := 1\na.b.d := 2\nv := data.p.a", "{}",
       R"({"a":{"b":{"c":1,"d":2}},"v":{"b":{"c":1,"d":2}}})"},
      {"a prefix as a value", "a.b.c := 1\na.b.d := 2\nv := a.b", "{}",
       R"({"a":{"b":{"c":1,"d":2}},"v":{"c":1,"d":2}})"},
      {"undefined rules leave the object", "a.b.c := 1 if false\na.b.d := 2\nv := a.b", "{}",
       R"({"a":{"b":{"d":2}},"v":{"d":2}})"},
      {"iteration over a prefix", "a.b.c := 1\na.x contains 2\nv := [k | a[k]]", "{}",
       R"({"a":{"b":{"c":1},"x":[2]},"v":["b","x"]})"},
      {"reference through a nested set rule",
       "a.s contains 1\na.s contains 2\nv := a.s[2]\nw if a.s[3]", "{}",
       R"({"a":{"s":[1,2]},"v":2})"},
      {"reference through a nested object rule",
       "a.o[k] := 1 if { some k in [\"x\"] }\nv := data.p.a.o.x", "{}",
       R"({"a":{"o":{"x":1}},"v":1})"},
      {"key in the middle of a head", "a.b[k].c := v if { some k, v in {\"x\": 1} }", "{}",
       R"({"a":{"b":{"x":{"c":1}}}})"},
      {"iteration through data", "a.b.c := 1\na.b.d := 2\nv := {k | data.p.a.b[k]}", "{}",
       R"({"a":{"b":{"c":1,"d":2}},"v":["c","d"]})"},
      {"a path below a prefix that nothing defines", "a.b.c := 1\nv if a.b.z", "{}",
       R"({"a":{"b":{"c":1}}})"},
      {"a rule with keys beside a rule below it",
       "q[r] := 1 if { some r in [\"a\"] }\nq.s := 2\nv := q.s\nw := q.a\nx := count(q)", "{}",
       R"({"q":{"a":1,"s":2},"v":2,"w":1,"x":2})"},
      {"a rule with keys beside a rule below it, one key twice",
       "q[r] := 1 if { some r in [\"s\"] }\nq.s := 2\nx := count(q)", "{}",
       "error: object keys must be unique"},
      {"a rule with keys beside a rule below it, one value twice",
       "q[r] := 2 if { some r in [\"s\"] }\nq.s := 2", "{}", R"({"q":{"s":2}})"},
      {"two keys in the middle conflict",
       "a.b[k].c := v if { some k, v in {\"x\": 1} }\na.b[k].c := 2 if { k := \"x\" }", "{}",
       "error: object keys must be unique"},
  });
}

// Random edits of a module of the newer constructs compile or fail with a
// compile error, and evaluate or fail with an evaluation error: no crash,
// no hang.
TEST(LanguageTest, MutatedModulesOfEveryConstructWithoutCrash) {
  // Packs functions, else, patterns, with, every, nested heads and decimals into one module, so an
  // edit lands in or near one of them. Some rules read others or absent data, which lets an edit
  // in one place change how another evaluates.
  const std::string seed =
      "package p\nimport input.user as u\n"
      "f(x) := y if { y := x * 2 } else := 0\n"
      "g([a, b]) := a + b\n"
      "o[k] := v if { some k, v in input.m }\n"
      "a.b.c := 1 if u == \"x\"\n"
      "t if { [p, q] = [1, input.n]; count(input.xs, q); f(p, 2) }\n"
      "w := r if { r := g([1, 2]) with input.n as 1 with count as f }\n"
      "z := data.p.a.b.c + data.lib.x\n"
      "e if { every k, v in input.m { k, v in input.m } }\n"
      "q contains x if { count(x) > 0; x = input.xs[_] }\n"
      "s contains a if { some k, [a, b] in [[1, 2]]; b > a + k }\n"
      "d := 0.1 + 0.2 == 0.3e0\n"
      "r[k] contains v if { some k, v in input.m }\n"
      "y := [x, z] if { [x, [z]] = [z, [1.5]] }\n";
  // Punctuation, digits and keyword letters, so an edit can add characters that matter to the
  // grammar: a # may swallow the rest of a line and a quote may leave a string open.
  const std::string alphabet = "[]{}()|&.,;:=!<>+-*/%\"# \n_xinsomewithelse01e.";
  auto in = ParseDynamicJSON(R"({"user": "x", "n": 2, "xs": [1, 2], "m": {"a": 1}})");
  // ASSERT and not EXPECT, because the loop dereferences in on each evaluation.
  ASSERT_TRUE(in.has_value());
  // A fixed seed makes the generator produce the same numbers on each run, so a failure can be
  // repeated.
  std::mt19937 rng(120);
  int evaluated = 0;
  for (int i = 0; i < 3000; ++i) {
    // Each round starts again from the untouched seed; otherwise edits would pile up and soon
    // leave only text that fails to parse.
    std::string s = seed;
    // The bound is drawn again at each check. The first check always passes and e = 3 never does,
    // so a round makes one to three edits. Moving the draw out of the condition changes the
    // sequence of random numbers and with it the modules tried.
    for (int e = 0; e < 1 + static_cast<int>(rng() % 3); ++e) {
      testing::MutateOnce(s, alphabet, rng);
    }
    auto q = Prepare(Context::Background(), "data.p", Module{"p.rego", s});
    if (!q) {
      // Refusing an edited module is fine, but the error must be of the compile kind; another kind
      // here fails the test even though nothing crashed.
      EXPECT_TRUE(Is(q.error(), kErrCompile)) << q.error().message();
      continue;
    }
    // Bounds an edit that makes evaluation very long. The context is made anew per round, so one
    // slow module does not use up the time of the next.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    auto rs = q->Eval(ctx, *in);
    // Called as soon as Eval returns and before the result is examined, so each round releases its
    // timeout whether evaluation succeeded or failed.
    cancel();
    if (!rs) {
      // A deadline that ends in an error has to satisfy this check as well, since no case is set
      // aside for it.
      EXPECT_TRUE(Is(rs.error(), kErrEval)) << rs.error().message();
    }
    // Counts modules that compiled, including those whose evaluation failed. The answers
    // themselves are not looked at, because an edit may change them in any way.
    ++evaluated;
  }
  // Keeps the test from passing emptily: if the compiler refused each edit, the loop would never
  // reach Eval and no other check would notice.
  EXPECT_GT(evaluated, 0);
}

// The comma form k, v in c has a value of its own and can stand where a term can, yet the comma
// must go on separating call arguments and array elements. Inside those the rows put the
// membership in parentheses.
TEST(LanguageTest, KeyValueMembershipIsATermAnywhere) {
  // The key env holds prod, so the pair "env", "prod" is a member and allow is true.
  const char* tags = R"({"resource":{"tags":{"env":"prod"}}})";
  // Chained memberships group from the left. In 1, 2 in [2] in [false, true] the array has no
  // index 1, so the first test is false, and false is then found in the second array, giving true.
  // In the longer chain true is passed along twice.
  runTable({
      {"in parentheses on the right of :=",
       R"(allow := x if { x := ("env", "prod" in input.resource.tags) })", tags,
       R"({"allow":true})"},
      {"on the right of := without parentheses", "v if { x := 0, 1 in [1]; x }", "{}",
       R"({"v":true})"},
      {"as a rule's value", "v := 0, 1 in [2]", "{}", R"({"v":false})"},
      {"operand of ==", "v := (0, 2 in [2]) == true", "{}", R"({"v":true})"},
      {"operand of another in", "v := 1, 2 in [2] in [false, true]", "{}", R"({"v":true})"},
      {"two memberships in a row", "v := 0, 2 in [2] in [true] in [true]", "{}", R"({"v":true})"},
      {"inside an array", "v := [(0, 2 in [2]), (1, 2 in [2])]", "{}", R"({"v":[true,false]})"},
      {"inside a set", "v := {(0, 2 in [2])}", "{}", R"({"v":[true]})"},
      {"inside an object", R"(v := {"k": ("a", 1 in {"a": 1})})", "{}", R"({"v":{"k":true}})"},
      {"function argument", "f(x) := x\nv := f((\"a\", 1 in {\"a\": 1}))", "{}", R"({"v":true})"},
      {"negated", "v if { not 1, 1 in [1] }", "{}", R"({"v":true})"},
      {"a comma in a call still separates arguments", "v := array.concat([1], [2])", "{}",
       R"({"v":[1,2]})"},
  });
}

// A with after some ... in or every must cover the collection being iterated and, for every, the
// body, not just the last expression before it.
TEST(LanguageTest, WithFollowsSomeInAndEvery) {
  // The inputs are chosen so that ignoring the replacement shows: [2] alone would fail v == 1 and
  // [1] alone would pass it, the opposite of what is wanted. Likewise f returns 5 and 6 unless one
  // replaces it.
  runTable({
      {"some k, v in", "s contains [k, v] if { some k, v in input.items with input.items as [1] }",
       R"({"items":[5, 6]})", R"({"s":[[0,1]]})"},
      {"some v in", "s contains v if { some v in input with input as [3] }", "[4]", R"({"s":[3]})"},
      {"every holds under the replacement",
       "e if { every v in input { v == 1 } with input as [1, 1] }", "[2]", R"({"e":true})"},
      {"every fails under the replacement",
       "e if { every v in input { v == 1 } with input as [1, 2] }", "[1]", "{}"},
      {"every with a replaced function",
       "one(x) := 1\ne if { every v in [5, 6] { f(v) == 1 } with f as one }\nf(x) := x", "{}",
       R"({"e":true})"},
  });
}

// While a replacing function runs, the replaced name means the original again. Without that, a
// mock that calls what it mocks would call itself without end.
TEST(LanguageTest, AReplacingFunctionCallsTheOriginal) {
  // count([1, 2]) gives 2 + 10 = 12, and the list row shows the replacement back in force for the
  // second call. In the last row n is 1 when read inside m, so m returns 101; read beside the
  // call, n itself counts through m and is also 101, while outside it stays 1.
  runTable({
      {"a built-in replaced by a function that calls it",
       "mock_count(x) := count(x) + 10\nv := y if { y := count([1, 2]) with count as mock_count }",
       "{}", R"({"v":12})"},
      {"a function replaced by one that calls it",
       "f(x) := x * 2\ng(x) := f(x) + 1\nv := y if { y := f(3) with f as g }", "{}", R"({"v":7})"},
      {"the replacement holds again after the call",
       "mock_count(x) := count(x) + 10\n"
       "v := y if { y := [count([1]), count([1, 2])] with count as mock_count }",
       "{}", R"({"v":[11,12]})"},
      {"a rule read inside the replacement sees the original",
       "n := count([1])\nm(x) := n + 100\nv := y if { y := [count([1, 2]), n] with count as m }",
       "{}", R"({"n":1,"v":[101,101]})"},
  });
}

// After if an opening brace may start a body or a comprehension, and a bar inside does not settle
// it, since it is also set union. Both readings have to be told apart by the text that follows.
TEST(LanguageTest, AComprehensionAsTheExpressionAfterIf) {
  // In the third row the bar joins s with {3} inside an ordinary body: x becomes {1, 2, 3} and its
  // count is 3. In the first row the comprehension is one side of a unification, so y is bound to
  // {"a": 0, "b": 1}.
  runTable({
      {"object comprehension", "f(x) := y if {k: i | some i, k in x} = y\nv := f([\"a\", \"b\"])",
       "{}", R"({"v":{"a":0,"b":1}})"},
      {"set comprehension compared", "v if {x | some x in [1, 1]} == {1}", "{}", R"({"v":true})"},
      {"a body with a union is still a body",
       "s := {1} | {2}\nv if { x := s | {3}; count(x) == 3 }", "{}", R"({"s":[1,2],"v":true})"},
      {"a body holding a comprehension", "v if { count({x | some x in [1, 2]}) == 2 }", "{}",
       R"({"v":true})"},
  });
}

// A function has no JSON value, but the path above its name still exists as an object, empty when
// nothing else defines a key there.
TEST(LanguageTest, PathsAboveFunctionNamesAreInTheDocument) {
  // The leading p in these heads is a path inside package p, so it shows up as a key of the
  // queried document. For p.q.r.f the object ends at an empty r; for a.f beside a.b only b is
  // listed.
  runTable({
      {"a default function under a path", "default p.q.r.f(x) := 100", "{}",
       R"({"p":{"q":{"r":{}}}})"},
      {"its value", "default p.q.r.f(x) := 100\nv := p.q.r.f(1)", "{}",
       R"({"p":{"q":{"r":{}}},"v":100})"},
      {"beside a rule of the same path", "a.b := 1\na.f(x) := x", "{}", R"({"a":{"b":1}})"},
  });
}

}  // namespace
}  // namespace qmhub::rego
