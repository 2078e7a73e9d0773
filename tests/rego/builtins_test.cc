// The built-in functions: one table per family, each row a call and the
// answer the language's documentation gives for it, with the error rows
// (a value of the wrong type leaves the call undefined; a literal of the
// wrong type does not compile; a removed built-in is undefined).

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "rego/builtins.h"
#include "rego/eval_testing.h"
#include "rego/rego.h"

namespace qmhub::rego {
namespace {

// Tests the Rego built-ins at three levels. Most cases are table rows that go through expectRows
// to eval, which wraps an expression in a one-rule module and gives back the answer as text to
// compare. Other cases compile with wrong literals or a reduced capability set and look for the
// error text, or prepare a query once and evaluate it repeatedly. The last group works on the
// engine's own table: it calls the functions directly through TestHost, then checks names,
// signatures and arity against a Markdown list.
Dynamic json(const std::string& text) { return JSONValue(text); }

// The JSON of `v := <expr>`, "<undefined>", or "compile: ..." / "eval: ...".
std::string eval(const std::string& expr, const std::string& input = "null",
                 const CompileOptions& options = {}) {
  return EvalJSON("package p\nv := " + expr + "\n", "data.p.v", json(input), options);
}

// The default for input lets a row give just the call and the answer. A third value is for calls
// that read input, whose type the compiler cannot know.
struct Row {
  const char* call;
  const char* want;  // JSON, or "<undefined>"
  // JSON text, not a Rego expression, since eval parses it with json() before the evaluation.
  const char* input = "null";
};

// The comparison is on text, so spacing, key order and number spelling all count, and a set
// appears as a sorted array. EXPECT lets the rows after a mismatch still run, and the call in the
// message tells which row failed.
void expectRows(const std::vector<Row>& rows) {
  for (const Row& r : rows) EXPECT_EQ(eval(r.call, r.input), r.want) << r.call;
}

// Empty collections show the starting value of each fold: product gives 1, all gives true and any
// gives false, while min has nothing to return and is undefined. count on a string counts
// characters, so "héllo" is 5 although its UTF-8 form has six bytes. sort accepts mixed types and
// puts null before numbers and numbers before strings.
TEST(BuiltinsTest, Aggregates) {
  // 9223372036854775807 is the largest signed 64-bit integer, so adding 1 must widen the result
  // instead of wrapping. That row compares inside the policy, which keeps the JSON spelling of a
  // large number out of the check. The last rows take their argument from input because the same
  // values as literals would be rejected at compile time.
  expectRows({
      {"count([1, 2, 3])", "3"},
      {"count({\"a\": 1, \"b\": 2})", "2"},
      {"count(\"héllo\")", "5"},
      {"sum({1, 2, 3})", "6"},
      {"sum([1, 2.5])", "3.5"},
      {"sum([9223372036854775807, 1]) == 9223372036854775808", "true"},
      // Decimals add and multiply exactly, as the operators do.
      {"sum([0.1, 0.2]) == 0.3", "true"},
      {"product([0.1, 3]) == 0.3", "true"},
      {"sum([0.1, 0.2, 0.3])", "0.6"},
      {"product([2, 3, 4])", "24"},
      {"product([])", "1"},
      {"product([1.5, 2])", "3"},
      {"max({1, 5, 3})", "5"},
      {"min([\"b\", \"a\"])", "\"a\""},
      {"min([])", "<undefined>"},
      {"sort({3, 1, 2})", "[1,2,3]"},
      {"sort([\"b\", 1, null])", "[null,1,\"b\"]"},
      {"all([true, true])", "true"},
      {"all([true, false])", "false"},
      {"all([])", "true"},
      {"any({false, true})", "true"},
      {"any([])", "false"},
      {"count(input)", "<undefined>", "5"},
      {"sum(input)", "<undefined>", "[1, \"a\"]"},
      {"product(input)", "<undefined>", "\"x\""},
  });
}

// Halves round away from zero, so -1.5 becomes -2, while floor goes down and format_int cuts the
// fraction off. A range includes both ends and counts down when the first bound is larger. The
// step stays positive even then: from 10 to 0 by 3 gives 10, 7, 4, 1, and stops because the next
// value, -2, is past the end.
TEST(BuiltinsTest, Numbers) {
  // Bit operations act on integers of unbounded size: shifting 1 left by 64 gives 2 to the power
  // 64, and negative numbers behave as two's complement, so negating 5 gives -6 and -16 shifted
  // right by 2 gives -4. rand.intn has a fixed answer just for the bounds 0 and 1; for 10 the row
  // can only check the range.
  expectRows({
      {"ceil(1.2)", "2"},
      {"ceil(-1.2)", "-1"},
      {"floor(1.8)", "1"},
      {"floor(-1.2)", "-2"},
      {"round(1.5)", "2"},
      {"round(-1.5)", "-2"},
      {"round(7)", "7"},
      {"abs(-1.5)", "1.5"},
      {"abs(-3)", "3"},
      {"numbers.range(1, 3)", "[1,2,3]"},
      {"numbers.range(3, 1)", "[3,2,1]"},
      {"numbers.range(1.5, 3)", "<undefined>"},
      {"numbers.range_step(0, 10, 3)", "[0,3,6,9]"},
      {"numbers.range_step(10, 0, 3)", "[10,7,4,1]"},
      {"numbers.range_step(0, 10, 0)", "<undefined>"},
      {"format_int(255, 16)", "\"ff\""},
      {"format_int(-5, 2)", "\"-101\""},
      {"format_int(3.9, 10)", "\"3\""},
      {"format_int(1, 3)", "<undefined>"},
      {"to_number(\"10\")", "10"},
      {"to_number(\"-1.5\")", "-1.5"},
      {"to_number(true)", "1"},
      {"to_number(null)", "0"},
      {"to_number(\"ten\")", "<undefined>"},
      {"plus(1, 2)", "3"},
      {"plus(0.1, 0.2) == 0.3", "true"},
      {"minus(0.3, 0.1) == 0.2", "true"},
      {"mul(0.1, 3) == 0.3", "true"},
      {"div(0.3, 0.1)", "3"},
      {"div(7, 2)", "3.5"},
      {"minus(5, 7)", "-2"},
      {"minus({1, 2, 3}, {2})", "[1,3]"},
      {"mul(2, 3.5)", "7"},
      {"div(7, 2)", "3.5"},
      {"div(1, 0)", "<undefined>"},
      {"rem(7, 3)", "1"},
      {"rem(7.5, 2)", "<undefined>"},
      {"bits.and(12, 10)", "8"},
      {"bits.or(12, 10)", "14"},
      {"bits.xor(12, 10)", "6"},
      {"bits.negate(5)", "-6"},
      {"bits.lsh(1, 4)", "16"},
      {"bits.lsh(1, 64) == 18446744073709551616", "true"},
      {"bits.rsh(16, 2)", "4"},
      {"bits.rsh(-16, 2)", "-4"},
      {"bits.and(1.5, 1)", "<undefined>"},
      {"rand.intn(\"k\", 1)", "0"},
      {"rand.intn(\"k\", 0)", "0"},
      {"rand.intn(\"k\", 10) < 10", "true"},
      {"ceil(input)", "<undefined>", "\"1\""},
      {"plus(input, 1)", "<undefined>", "\"1\""},
  });
}

// Positions and lengths count characters, not bytes: the first "l" of "héllo" is at 2, though its
// byte offset is 3. indexof_n also reports overlapping matches, so "aa" is found in "aaa" at 0 and
// 1. An empty search string matches before each character and at the end, which makes 5 for
// "five".
TEST(BuiltinsTest, Strings) {
  // replace_n tries the patterns in key order at each position, so on "ab" the key "a" wins over
  // the longer "ab" and leaves "1b". Case matters in units.parse, where "m" means a thousandth and
  // "M" a million, but not in units.parse_bytes, which takes "mb" as 10 to the power 6. A negative
  // length in substring means the rest of the string, and a start past the end gives an empty
  // string.
  expectRows({
      {"concat(\", \", [\"a\", \"b\"])", "\"a, b\""},
      {"concat(\"-\", {\"b\", \"a\"})", "\"a-b\""},
      {"contains(\"abc\", \"bc\")", "true"},
      {"startswith(\"abc\", \"ab\")", "true"},
      {"endswith(\"abc\", \"ab\")", "false"},
      {"indexof(\"héllo\", \"l\")", "2"},
      {"indexof(\"abc\", \"z\")", "-1"},
      {"indexof_n(\"dogcatdog\", \"dog\")", "[0,6]"},
      {"indexof_n(\"aaa\", \"aa\")", "[0,1]"},
      {"lower(\"AbC Ärger\")", "\"abc ärger\""},
      {"upper(\"éa\")", "\"ÉA\""},
      {"replace(\"aaa\", \"a\", \"b\")", "\"bbb\""},
      {"split(\"a,b,c\", \",\")", "[\"a\",\"b\",\"c\"]"},
      {"strings.split_n(\"a,b,c\", \",\", 2)", "[\"a\",\"b,c\"]"},
      {"strings.split_n(\"a,b,c\", \",\", -1)", "[\"a\",\"b\",\"c\"]"},
      {"strings.split_n(\"a,b,c\", \",\", 0)", "[]"},
      {"strings.count(\"cheese\", \"e\")", "3"},
      {"strings.count(\"five\", \"\")", "5"},
      {"strings.any_prefix_match(\"foo/bar\", \"foo\")", "true"},
      {"strings.any_prefix_match([\"a/b\", \"c/d\"], {\"x\", \"c\"})", "true"},
      {"strings.any_prefix_match(\"foo\", [\"bar\"])", "false"},
      {"strings.any_suffix_match(\"f.txt\", [\".md\", \".txt\"])", "true"},
      {"strings.any_suffix_match([\"f.txt\"], \".md\")", "false"},
      {"strings.replace_n({\"<\": \"&lt;\", \">\": \"&gt;\"}, \"<a>\") == \"&lt;a&gt;\"", "true"},
      {"strings.replace_n({\"a\": \"1\", \"ab\": \"2\"}, \"ab\")", "\"1b\""},
      {"strings.reverse(\"héllo\")", "\"olléh\""},
      {"substring(\"abcdef\", 1, 3)", "\"bcd\""},
      {"substring(\"abc\", 1, -1)", "\"bc\""},
      {"substring(\"abc\", 5, 1)", "\"\""},
      {"trim(\"..a.b..\", \".\")", "\"a.b\""},
      {"trim_left(\"xxab\", \"x\")", "\"ab\""},
      {"trim_right(\"abyy\", \"y\")", "\"ab\""},
      {"trim_prefix(\"prefix-x\", \"prefix-\")", "\"x\""},
      {"trim_prefix(\"x\", \"y\")", "\"x\""},
      {"trim_suffix(\"a.rego\", \".rego\")", "\"a\""},
      {"trim_space(\"\\t a \\n\")", "\"a\""},
      {"strings.render_template(\"{{.name}} is {{.age}}\", {\"name\": \"x\", \"age\": 3})",
       "\"x is 3\""},
      {"units.parse(\"10K\")", "10000"},
      {"units.parse(\"1Ki\")", "1024"},
      {"units.parse(\"100m\")", "0.1"},
      {"units.parse(\"1.5M\")", "1500000"},
      {"units.parse(\"1 K\")", "<undefined>"},
      {"units.parse(\"K\")", "<undefined>"},
      {"units.parse_bytes(\"1KB\")", "1000"},
      {"units.parse_bytes(\"1KiB\")", "1024"},
      {"units.parse_bytes(\"10mb\")", "10000000"},
      {"units.parse_bytes(\"1.5kb\")", "1500"},
      {"units.parse_bytes(\"5\")", "5"},
      {"units.parse_bytes(\"1x\")", "<undefined>"},
      {"upper(input)", "<undefined>", "5"},
      {"concat(\",\", input)", "<undefined>", "[\"a\", 1]"},
      {"strings.replace_n(input, \"a\")", "<undefined>", "{\"a\": 1}"},
  });
}

// sprintf formats as the reference does: numbers as integers, big integers
// or floats, strings as they are, and every other value (booleans
// included) as its text.
TEST(BuiltinsTest, Sprintf) {
  // A mismatch between verb and value does not make the call undefined; the complaint becomes part
  // of the output, as in Go's fmt. So %f with the integer 2 gives "%!f(int=2)", and %t reports a
  // string because the boolean was already turned into text. Missing and surplus arguments are
  // written out in the same way. Expected answers are JSON strings inside C++ literals, so a quote
  // in the output needs two layers of escaping.
  expectRows({
      {"sprintf(\"%d items\", [3])", "\"3 items\""},
      {"sprintf(\"%s-%v\", [\"a\", [1, \"b\"]])", "\"a-[1, \\\"b\\\"]\""},
      {"sprintf(\"%v %v %v\", [{\"a\": 1}, {2, 1}, null])", "\"{\\\"a\\\": 1} {1, 2} null\""},
      {"sprintf(\"%.2f\", [3.14159])", "\"3.14\""},
      {"sprintf(\"%8.3f|\", [3.14159])", "\"   3.142|\""},
      {"sprintf(\"%f\", [2])", "\"%!f(int=2)\""},
      {"sprintf(\"%5d|%-5d|%05d\", [42, 42, 42])", "\"   42|42   |00042\""},
      {"sprintf(\"%+d %+d\", [5, -5])", "\"+5 -5\""},
      {"sprintf(\"%x %X %o %b %#x\", [255, 255, 8, 5, 255])", "\"ff FF 10 101 0xff\""},
      {"sprintf(\"%x\", [\"hi\"])", "\"6869\""},
      {"sprintf(\"%q\", [\"a\\\"b\"])", "\"\\\"a\\\\\\\"b\\\"\""},
      {"sprintf(\"%e\", [1234.5678])", "\"1.234568e+03\""},
      {"sprintf(\"%g %g\", [0.00001234, 100000.5])", "\"1.234e-05 100000.5\""},
      {"sprintf(\"%v\", [1.5])", "\"1.5\""},
      {"sprintf(\"%v\", [true])", "\"true\""},
      {"sprintf(\"%t\", [true])", "\"%!t(string=true)\""},
      {"sprintf(\"%s\", [1])", "\"%!s(int=1)\""},
      {"sprintf(\"%-4s|%4s|%.2s\", [\"ab\", \"ab\", \"héllo\"])", "\"ab  |  ab|hé\""},
      {"sprintf(\"%c %U\", [65, 65])", "\"A U+0041\""},
      {"sprintf(\"%T %T %T\", [1, 1.5, \"a\"])", "\"int float64 string\""},
      {"sprintf(\"%d\", [123456789012345678901234567890])",
       "\"123456789012345678901234567890\""},
      {"sprintf(\"%x %q\", [123456789012345678901234567890, 123456789012345678901234567890])",
       "\"18ee90ff6c373e0ee4e3f0ad2 %!q(big.Int=123456789012345678901234567890)\""},
      {"sprintf(\"100%%\", [])", "\"100%\""},
      {"sprintf(\"%d %d\", [1])", "\"1 %!d(MISSING)\""},
      {"sprintf(\"x\", [1, \"a\"])", "\"x%!(EXTRA int=1, string=a)\""},
      {"sprintf(\"%z\", [1])", "\"%!z(int=1)\""},
      {"sprintf(\"%\", [])", "\"%!(NOVERB)\""},
      {"sprintf(input, [])", "<undefined>", "1"},
  });
}

// An empty match directly after another match is dropped. On "baaab", "a*" matches empty at 0,
// "aaa" from 1 to 4, nothing new at 4, and empty at the end, which gives three results. In a
// replacement, "$1W" names a group called "1W", which does not exist and expands to nothing;
// "${1}W" is the form that means group 1 followed by a W. "$$" stands for one dollar sign.
TEST(BuiltinsTest, Regex) {
  // A pattern that does not parse makes regex.match undefined, while regex.is_valid answers false
  // for it. regex.globs_match asks whether some string fits both patterns: "a.a." and ".b.b" share
  // "abab", but "[^a]+" and "ab" share nothing. In template_match just the text between the
  // delimiters is a regular expression, and an unclosed delimiter makes the call undefined.
  expectRows({
      {"regex.match(\"^a.c$\", \"abc\")", "true"},
      {"re_match(\"b\", \"abc\")", "true"},
      {"regex.match(\"(\", \"a\")", "<undefined>"},
      {"regex.is_valid(\"a+\")", "true"},
      {"regex.is_valid(\"a(\")", "false"},
      {"regex.find_n(\"[0-9]+\", \"a1b22c333\", 2)", "[\"1\",\"22\"]"},
      {"regex.find_n(\"[0-9]+\", \"a1b22c333\", -1)", "[\"1\",\"22\",\"333\"]"},
      {"regex.find_n(\"a*\", \"baaab\", -1)", "[\"\",\"aaa\",\"\"]"},
      {"regex.find_all_string_submatch_n(\"a(x*)b\", \"-ab-axxb-\", -1)",
       "[[\"ab\",\"\"],[\"axxb\",\"xx\"]]"},
      {"regex.split(\"a+\", \"baaac\")", "[\"b\",\"c\"]"},
      {"regex.split(\"a*\", \"abaabaccadaaae\")", "[\"\",\"b\",\"b\",\"c\",\"c\",\"d\",\"e\"]"},
      {"regex.replace(\"hello world\", \"o\", \"0\")", "\"hell0 w0rld\""},
      {"regex.replace(\"-ab-axxb-\", \"a(x*)b\", \"${1}W\")", "\"-W-xxW-\""},
      {"regex.replace(\"-ab-axxb-\", \"a(x*)b\", \"$1W\")", "\"---\""},
      {"regex.replace(\"abc\", \"(?P<x>b)\", \"[$x$$]\")", "\"a[b$]c\""},
      {"regex.template_match(\"urn:foo:{.*}\", \"urn:foo:bar:baz\", \"{\", \"}\")", "true"},
      {"regex.template_match(\"urn:foo.bar.com:{.*}\", \"urn:foo.com:bar:baz\", \"{\", \"}\")",
       "false"},
      {"regex.template_match(\"a{[0-9]+}b\", \"a12b\", \"{\", \"}\")", "true"},
      {"regex.template_match(\"a{[0-9]+\", \"a12\", \"{\", \"}\")", "<undefined>"},
      {"regex.globs_match(\"a.a.\", \".b.b\")", "true"},
      {"regex.globs_match(\"[a-z]+\", \"[0-9]*\")", "false"},
      {"regex.globs_match(\"a.*\", \"ab\")", "true"},
      {"regex.globs_match(\"[^a]\", \"a\")", "false"},
      {"regex.globs_match(\"[^a]+\", \"ab\")", "false"},
      {"regex.globs_match(\"[^a]+\", \"b+\")", "true"},
      {"regex.match(input, \"a\")", "<undefined>", "1"},
  });
}

// An empty delimiter array and null differ. With [] the dot is the delimiter, so "*" cannot cross
// from "api" to "cdn"; with null there is no delimiter and "*" matches across dots. "**" crosses
// delimiters in either case.
TEST(BuiltinsTest, Glob) {
  // The escaped star passes through two string syntaxes: the C++ literal and then the Rego string,
  // which leaves a single backslash before the star for the glob parser. quote_meta adds such a
  // backslash before the star but leaves dots alone, since a dot is not special in a glob.
  expectRows({
      {"glob.match(\"*.github.com\", [], \"api.github.com\")", "true"},
      {"glob.match(\"*.github.com\", [], \"api.cdn.github.com\")", "false"},
      {"glob.match(\"*hub.com\", null, \"api.cdn.github.com\")", "true"},
      {"glob.match(\"*:github:com\", [\":\"], \"api:github:com\")", "true"},
      {"glob.match(\"api.**.com\", [], \"api.cdn.github.com\")", "true"},
      {"glob.match(\"?at\", [], \"cat\")", "true"},
      {"glob.match(\"?at\", [], \"at\")", "false"},
      {"glob.match(\"[abc]at\", [], \"bat\")", "true"},
      {"glob.match(\"[a-c]at\", [], \"cat\")", "true"},
      {"glob.match(\"[!a-c]at\", [], \"cat\")", "false"},
      {"glob.match(\"{cat,bat,[fr]at}\", [], \"rat\")", "true"},
      {"glob.match(\"{cat,bat}\", [], \"fat\")", "false"},
      {"glob.match(\"\\\\*x\", [], \"*x\")", "true"},
      {"glob.match(\"[a\", [], \"a\")", "<undefined>"},
      {"glob.quote_meta(\"*.github.com\")", "\"\\\\*.github.com\""},
      {"glob.quote_meta(\"api.github.com\")", "\"api.github.com\""},
      {"glob.match(\"*\", input, \"a\")", "<undefined>", "1"},
  });
}

// The cast functions check the type rather than convert, so cast_string(1) is undefined. The
// exceptions are cast_array and cast_set, which turn arrays and sets into each other: a set
// becomes a sorted array, and an array loses its duplicates. Both results look like arrays in
// JSON, so telling a set from an array needs is_set or type_name.
TEST(BuiltinsTest, TypesAndConversions) {
  expectRows({
      {"is_array([])", "true"},
      {"is_array(set())", "false"},
      {"is_set(set())", "true"},
      {"is_object({})", "true"},
      {"is_string(\"\")", "true"},
      {"is_number(1.5)", "true"},
      {"is_boolean(false)", "true"},
      {"is_null(null)", "true"},
      {"is_null(false)", "false"},
      {"type_name({})", "\"object\""},
      {"type_name(set())", "\"set\""},
      {"type_name(null)", "\"null\""},
      {"type_name(1)", "\"number\""},
      {"cast_array({2, 1})", "[1,2]"},
      {"cast_set([2, 1, 2])", "[1,2]"},
      {"cast_string(\"a\")", "\"a\""},
      {"cast_string(1)", "<undefined>"},
      {"cast_boolean(true)", "true"},
      {"cast_null(null)", "null"},
      {"cast_object({\"a\": 1})", "{\"a\":1}"},
      {"cast_object([])", "<undefined>"},
  });
}

// Membership with two arguments looks at values, not keys, so "a" is not a member of {"a": 1}. The
// three-argument form takes a key or index first: index 1 of [1, 2] holds 2. Numbers compare by
// value, which makes 1 and 1.0 equal.
TEST(BuiltinsTest, OperatorsAsFunctions) {
  expectRows({
      {"eq(1, 1.0)", "true"},
      {"equal(\"a\", \"b\")", "false"},
      {"neq(1, 2)", "true"},
      {"lt(1, 2)", "true"},
      {"lte(2, 2)", "true"},
      {"gt(\"b\", \"a\")", "true"},
      {"gte(1, 2)", "false"},
      {"and({1, 2}, {2, 3})", "[2]"},
      {"or({1}, {2})", "[1,2]"},
      {"internal.member_2(1, [1, 2])", "true"},
      {"internal.member_2(\"a\", {\"a\": 1})", "false"},
      {"internal.member_3(\"a\", 1, {\"a\": 1})", "true"},
      {"internal.member_3(1, 2, [1, 2])", "true"},
      {"trace(\"note\")", "true"},
      {"rego.metadata.rule()", "{}"},
  });
}

// array.slice clamps its bounds to the array, so -1 to 5 on two items returns both, and a stop
// before the start gives an empty array. object.get treats an array as a path to follow, and an
// empty path returns the whole object. object.union merges nested objects key by key, but when
// either side is not an object the right value wins.
TEST(BuiltinsTest, SetsArraysObjects) {
  // For arrays, object.subset looks for the items in the given order, so [2, 3] is found in [1, 2,
  // 3, 4] and [3, 2] is not. When the larger side is a set, an array on the other side is just a
  // group of members.
  expectRows({
      {"intersection({{1, 2}, {2, 3}})", "[2]"},
      {"intersection(set())", "[]"},
      {"union({{1}, {2}})", "[1,2]"},
      {"set_diff({1, 2}, {1})", "[2]"},
      {"array.concat([1], [2])", "[1,2]"},
      {"array.slice([1, 2, 3, 4], 1, 3)", "[2,3]"},
      {"array.slice([1, 2], -1, 5)", "[1,2]"},
      {"array.slice([1, 2, 3], 2, 1)", "[]"},
      {"array.reverse([1, 2, 3])", "[3,2,1]"},
      {"array.flatten([1, [2, [3, []]], 4])", "[1,2,3,4]"},
      {"object.get({\"a\": {\"b\": 1}}, [\"a\", \"b\"], 0)", "1"},
      {"object.get({\"a\": [5, 6]}, [\"a\", 1], 0)", "6"},
      {"object.get({\"a\": 1}, \"x\", \"d\")", "\"d\""},
      {"object.get({\"a\": 1}, [], 0)", "{\"a\":1}"},
      {"object.keys({\"a\": 1, \"b\": 2})", "[\"a\",\"b\"]"},
      {"object.union({\"a\": 1, \"b\": {\"c\": 1}}, {\"b\": {\"d\": 2}})",
       "{\"a\":1,\"b\":{\"c\":1,\"d\":2}}"},
      {"object.union({\"a\": {\"c\": 1}}, {\"a\": 2})", "{\"a\":2}"},
      {"object.union_n([{\"a\": 1}, {\"b\": 2}, {\"a\": 3}])", "{\"a\":3,\"b\":2}"},
      {"object.union_n([])", "{}"},
      {"object.remove({\"a\": 1, \"b\": 2}, [\"a\"])", "{\"b\":2}"},
      {"object.remove({\"a\": 1, \"b\": 2}, {\"b\": 0})", "{\"a\":1}"},
      {"object.filter({\"a\": 1, \"b\": 2, \"c\": 3}, {\"a\", \"c\"})", "{\"a\":1,\"c\":3}"},
      {"object.subset({\"a\": \"b\", \"c\": {\"x\": 1, \"y\": 2}}, {\"c\": {\"y\": 2}})", "true"},
      {"object.subset({\"a\": 1}, {\"a\": 2})", "false"},
      {"object.subset([1, 2, 3, 4], [2, 3])", "true"},
      {"object.subset([1, 2, 3, 4], [3, 2])", "false"},
      {"object.subset({1, 2, 3}, {1, 3})", "true"},
      {"object.subset({1, 2, 3}, [1, 3])", "true"},
      {"object.subset({\"a\": [1, 2, 3]}, {\"a\": [2, 3]})", "true"},
      {"object.union(input, {})", "<undefined>", "[1]"},
      {"array.slice(input, 0, 1)", "<undefined>", "{}"},
  });
}

// A filter or remove path is either a string split at slashes or an array of segments. Filtering
// an array by index keeps the original order and closes the gaps, whatever order the paths have:
// indexes 2 and 0 of [1, 2, 3] give [1, 3].
TEST(BuiltinsTest, JsonPathsAndPatches) {
  // A patch operation that cannot be applied makes the whole call undefined, and so does a failed
  // "test". "add" on an array inserts and shifts the later items, "-" means after the last one,
  // and an index past the end fails. "add" does not create missing parents, so ["b", "c"] fails
  // when "b" is absent. The empty path replaces the whole document, and "~1" in a path stands for
  // a slash inside a key.
  expectRows({
      {"json.filter({\"a\": {\"b\": \"x\", \"c\": \"y\"}}, [\"a/b\"])", "{\"a\":{\"b\":\"x\"}}"},
      {"json.filter({\"a\": {\"b\": \"x\", \"c\": \"y\"}, \"d\": 1}, [[\"a\", \"c\"], \"d\"])",
       "{\"a\":{\"c\":\"y\"},\"d\":1}"},
      {"json.filter({\"a\": [1, 2, 3]}, [\"a/2\", \"a/0\"])", "{\"a\":[1,3]}"},
      {"json.filter({\"a\": 1}, [\"b\"])", "{}"},
      {"json.remove({\"a\": {\"b\": \"x\", \"c\": \"y\"}}, [\"a/b\"])", "{\"a\":{\"c\":\"y\"}}"},
      {"json.remove({\"a\": [1, 2, 3]}, [[\"a\", 1]])", "{\"a\":[1,3]}"},
      {"json.remove({\"a\": 1, \"b\": 2}, {\"b\"})", "{\"a\":1}"},
      {"json.patch({\"a\": {\"foo\": 1}}, [{\"op\": \"add\", \"path\": \"/a/bar\", \"value\": 2}])",
       "{\"a\":{\"bar\":2,\"foo\":1}}"},
      {"json.patch({\"a\": [1, 2]}, [{\"op\": \"add\", \"path\": \"/a/-\", \"value\": 3}])",
       "{\"a\":[1,2,3]}"},
      {"json.patch({\"a\": [1, 2]}, [{\"op\": \"add\", \"path\": \"/a/0\", \"value\": 0}])",
       "{\"a\":[0,1,2]}"},
      {"json.patch({\"a\": [1, 2]}, [{\"op\": \"add\", \"path\": \"/a/5\", \"value\": 0}])",
       "<undefined>"},
      {"json.patch({\"a\": 1, \"b\": 2}, [{\"op\": \"remove\", \"path\": \"/a\"}])", "{\"b\":2}"},
      {"json.patch({\"a\": 1}, [{\"op\": \"remove\", \"path\": \"/x\"}])", "<undefined>"},
      {"json.patch({\"a\": 1}, [{\"op\": \"replace\", \"path\": \"/a\", \"value\": 9}])",
       "{\"a\":9}"},
      {"json.patch({\"a\": {\"b\": 1}}, "
       "[{\"op\": \"move\", \"from\": \"/a/b\", \"path\": \"/c\"}])",
       "{\"a\":{},\"c\":1}"},
      {"json.patch({\"a\": [1]}, [{\"op\": \"copy\", \"from\": \"/a/0\", \"path\": \"/b\"}])",
       "{\"a\":[1],\"b\":1}"},
      {"json.patch({\"a\": 1}, [{\"op\": \"test\", \"path\": \"/a\", \"value\": 1}])",
       "{\"a\":1}"},
      {"json.patch({\"a\": 1}, [{\"op\": \"test\", \"path\": \"/a\", \"value\": 2}])",
       "<undefined>"},
      {"json.patch({\"a/b\": 1}, [{\"op\": \"replace\", \"path\": \"/a~1b\", \"value\": 2}])",
       "{\"a/b\":2}"},
      {"json.patch({\"a\": 1}, [{\"op\": \"add\", \"path\": [\"b\", \"c\"], \"value\": 2}])",
       "<undefined>"},
      {"json.patch({}, [{\"op\": \"add\", \"path\": \"\", \"value\": [1]}])", "[1]"},
      {"json.patch({}, [{\"op\": \"jump\", \"path\": \"/a\"}])", "<undefined>"},
  });
}

// A start node missing from the graph is dropped, while a node whose edges are null or not a
// collection counts as having none. reachable_paths stops before repeating a node, so the cycle
// between "a" and "b" gives just ["a", "b"]. A neighbour that is not a key of the graph is not
// added to a path, which leaves ["a"].
TEST(BuiltinsTest, GraphsAndWalk) {
  // walk gives the root as well as each nested value, and set members count too. The row that
  // expects 5 sees the root, the object under "a", the set under "b" and its two members.
  expectRows({
      {"graph.reachable({\"a\": [\"b\"], \"b\": [\"c\"], \"c\": [], \"x\": [\"y\"]}, [\"a\"])",
       "[\"a\",\"b\",\"c\"]"},
      {"graph.reachable(input, {\"a\"})", "[\"a\",\"b\"]", "{\"a\": [\"b\"], \"b\": null}"},
      {"graph.reachable({\"a\": [\"b\"]}, [\"z\"])", "[]"},
      {"graph.reachable_paths({\"a\": [\"b\"], \"b\": [\"c\"], \"c\": []}, [\"a\"])",
       "[[\"a\",\"b\",\"c\"]]"},
      {"graph.reachable_paths({\"a\": [\"b\", \"c\"], \"b\": [], \"c\": []}, [\"a\"])",
       "[[\"a\",\"b\"],[\"a\",\"c\"]]"},
      {"graph.reachable_paths({\"a\": [\"b\"], \"b\": [\"a\"]}, [\"a\"])", "[[\"a\",\"b\"]]"},
      {"graph.reachable_paths({\"a\": [\"b\"]}, [\"a\"])", "[[\"a\"]]"},
      {"graph.reachable_paths({\"a\": [\"b\", \"c\"], \"b\": [\"d\"], \"c\": [\"d\"], \"d\": []}, "
       "[\"a\"])",
       "[[\"a\",\"b\",\"d\"],[\"a\",\"c\",\"d\"]]"},
      {"{[p, x] | walk({\"a\": [true]}, [p, x])}",
       "[[[],{\"a\":[true]}],[[\"a\"],[true]],[[\"a\",0],true]]"},
      {"[x | walk([1, 2], [[0], x])]", "[1]"},
      {"count([1 | walk({\"a\": {\"b\": {1, 2}}}, _)])", "5"},
      {"graph.reachable(input, [\"a\"])", "[\"a\"]", "{\"a\": 1}"},
      {"graph.reachable(input, [\"a\"])", "<undefined>", "[\"a\"]"},
  });
}

// The clock sequence is the fourth group without its two variant bits: 80b4 in hexadecimal becomes
// b4, which is 180. semver.is_valid answers false for a number, while semver.compare is undefined
// for an incomplete version. In comparisons a prerelease ranks below its release, a numeric part
// ranks below a word, and build data after "+" is ignored.
TEST(BuiltinsTest, UuidAndSemver) {
  expectRows({
      {"uuid.parse(\"f47ac10b-58cc-4372-a567-0e02b2c3d479\")",
       "{\"variant\":\"RFC4122\",\"version\":4}"},
      {"uuid.parse(\"{f47ac10b-58cc-4372-a567-0e02b2c3d479}\").version", "4"},
      {"uuid.parse(\"f47ac10b58cc4372a5670e02b2c3d479\").version", "4"},
      {"object.filter(uuid.parse(\"6ba7b810-9dad-11d1-80b4-00c04fd430c8\"), "
       "[\"time\", \"version\", \"clocksequence\", \"macvariables\"])",
       "{\"clocksequence\":180,\"macvariables\":\"global:unicast\",\"time\":886630433151182400,"
       "\"version\":1}"},
      {"uuid.parse(\"not-a-uuid\")", "<undefined>"},
      {"semver.is_valid(\"1.2.3\")", "true"},
      {"semver.is_valid(\"1.2.3-rc.1+build.5\")", "true"},
      {"semver.is_valid(\"v1.2.3\")", "false"},
      {"semver.is_valid(\"1.2\")", "false"},
      {"semver.is_valid(\"01.2.3\")", "false"},
      {"semver.is_valid(1)", "false"},
      {"semver.compare(\"1.2.3\", \"1.2.4\")", "-1"},
      {"semver.compare(\"2.0.0\", \"1.9.9\")", "1"},
      {"semver.compare(\"1.0.0-alpha\", \"1.0.0\")", "-1"},
      {"semver.compare(\"1.0.0-alpha.1\", \"1.0.0-alpha.beta\")", "-1"},
      {"semver.compare(\"1.0.0+a\", \"1.0.0+b\")", "0"},
      {"semver.compare(\"1.0\", \"1.0.0\")", "<undefined>"},
  });
}

// rand.intn and uuid.rfc4122 give one value per evaluation for the same
// arguments, and new ones in the next evaluation.
TEST(BuiltinsTest, NondeterministicValuesHoldForOneEvaluation) {
  // Each value is requested twice with the same arguments, and once more for a UUID with another
  // argument, so "same" shows both that the value is kept and that the argument selects it. The
  // wide range for rand.intn makes two equal numbers by chance very unlikely.
  const std::string module =
      "package p\n"
      "a := rand.intn(\"k\", 1000000000)\n"
      "b := rand.intn(\"k\", 1000000000)\n"
      "u := uuid.rfc4122(\"x\")\n"
      "u2 := uuid.rfc4122(\"x\")\n"
      "w := uuid.rfc4122(\"y\")\n"
      "same := [a == b, u == u2, u != w, uuid.parse(u).version]\n";
  // Prepared once and evaluated three times, so the rounds share the compiled query and differ
  // only in what belongs to a single evaluation.
  auto q = Prepare(Context::Background(), "data.p", Module{"p.rego", module});
  // ASSERT rather than EXPECT, because q is dereferenced below and must hold a query.
  ASSERT_TRUE(q.has_value()) << q.error().message();
  std::set<std::string> uuids;
  for (int i = 0; i < 3; ++i) {
    auto rs = q->Eval(Context::Background(), Dynamic());
    ASSERT_TRUE(rs.has_value()) << rs.error().message();
    const Dynamic& doc = rs->at(0).expressions.at(0);
    auto same = MarshalJSON(doc.AsMap().at("same"));
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(*same, "[true,true,true,4]");
    uuids.insert(doc.AsMap().at("u").AsString());
  }
  // The set drops duplicates, so a size of 3 means that no UUID was repeated between evaluations.
  EXPECT_EQ(uuids.size(), 3u);
}

// Literals whose type the signature excludes are compile errors naming the
// function and the types; values only known at run time are not.
TEST(BuiltinsTest, LiteralArgumentsOfTheWrongTypeDoNotCompile) {
  // The message is a fragment that may stand anywhere in the error, so a row can leave out the
  // position and the part listing the wanted types.
  struct Bad {
    const char* call;
    const char* message;
  };
  // The first row fixes the complete text with its position. The rows for json.patch and
  // strings.replace_n have the right outer type and a wrong value inside, so they need the check
  // to descend into nested literals.
  for (const Bad& b : std::vector<Bad>{
           {"count(1)",
            "p.rego:2:6: count: invalid argument(s): have (number), want "
            "(string|array[any]|object[any: any]|set[any])"},
           {"upper(5)", "upper: invalid argument(s): have (number), want (string)"},
           {"concat(\",\", [1])", "concat: invalid argument(s): have (string, array)"},
           {"sprintf(1, [])", "sprintf: invalid argument(s)"},
           {"numbers.range(\"a\", 2)", "numbers.range: invalid argument(s)"},
           {"object.get([], \"a\", 1)", "object.get: invalid argument(s)"},
           {"glob.match(\"*\", 1, \"x\")", "glob.match: invalid argument(s)"},
           {"json.patch({}, [{\"op\": 1, \"path\": \"/a\"}])", "json.patch: invalid argument(s)"},
           {"strings.replace_n({\"a\": 1}, \"a\")", "strings.replace_n: invalid argument(s)"},
           {"plus(\"a\", 1)", "plus: invalid argument(s)"},
       }) {
    std::string got = eval(b.call);
    // The prefix shows that the failure came from compilation. Without it, an evaluation error
    // with the same words would pass too.
    EXPECT_TRUE(got.starts_with("compile: rego: compile: ")) << b.call << ": " << got;
    EXPECT_NE(got.find(b.message), std::string::npos) << b.call << ": " << got;
  }
  // The same calls with run-time values are undefined, not errors.
  EXPECT_EQ(eval("count(input.n)", R"({"n": 1})"), "<undefined>");
  EXPECT_EQ(eval("upper(input.n)", R"({"n": 5})"), "<undefined>");
  // Literals of the right type, and "any" arguments, compile.
  EXPECT_EQ(eval("count([1])"), "1");
  EXPECT_EQ(eval("type_name(1)"), "\"number\"");
  EXPECT_EQ(eval("json.patch({}, [{\"op\": \"add\", \"path\": \"/a\", \"value\": 1}])"),
            "{\"a\":1}");
}

TEST(BuiltinsTest, RemovedBuiltinsAreUndefinedFunctions) {
  CompileOptions restricted;
  // Removal is by name prefix, so other functions with the same prefix go as well, not just the
  // ones called below.
  restricted.capabilities.RemoveIf([](const BuiltinDecl& b) {
    return b.name.starts_with("http.") || b.name.starts_with("net.") ||
           b.name.starts_with("opa.runtime");
  });
  for (const char* call : {"http.send({})", "net.cidr_contains(\"10.0.0.0/8\", \"10.1.1.1\")",
                           "opa.runtime()"}) {
    std::string got = eval(call, "null", restricted);
    // Builds the name from the characters before the first parenthesis: for "http.send({})" that
    // is at index 9, which gives "http.send".
    std::string name(call, std::string_view(call).find('('));
    EXPECT_NE(got.find("undefined function " + name), std::string::npos) << got;
  }
  // Everything else stays.
  EXPECT_EQ(eval("regex.match(\"a\", \"a\")", "null", restricted), "true");
}

// A host for calling built-ins directly, as an evaluation does with values
// only known at run time.
class TestHost : public internal::BuiltinHost {
 public:
  // A type of its own lets the test catch exactly the failures raised through the host. Any other
  // exception leaves the test body and is reported by GoogleTest as a failure.
  struct Failed {
    std::string message;
  };
  // Does nothing, so a built-in that calls it simply carries on; this host ends a call only
  // through Fail.
  void Check() override {}
  // A constant, so results that depend on the time do not change from one run to the next.
  int64_t NowNs() override { return 1'700'000'000'000'000'000; }
  const Limits& limits() const override { return limits_; }
  // Control must not come back to the built-in after a failure. Throwing keeps that promise and
  // unwinds to the catch in the test.
  [[noreturn]] void Fail(std::string message) override { throw Failed{std::move(message)}; }

 private:
  // Default limits, held as a member because limits() returns a reference that must stay valid as
  // long as the host.
  Limits limits_;
};

// Every implemented built-in, given every combination of values of every
// kind, answers a value or undefined (or ends the evaluation through its
// host), and never crashes.
TEST(BuiltinsTest, EveryBuiltinTakesValuesOfEveryKind) {
  std::vector<Value> samples = {
      Value(),
      Value::Bool(true),
      Value::Int(0),
      Value::Int(-3),
      Value::Float(2.5),
      Value::BigInt(false, "123456789012345678901234567890"),
      Value::String(""),
      Value::String("a*/b"),
      Value::FromArray({Value::Int(1), Value::String("x"), Value::FromArray({Value::Int(2)})}),
      *Value::MakeObject({{Value::String("a"), Value::FromArray({Value::String("b")})},
                          {Value::String("op"), Value::String("add")},
                          {Value::String("path"), Value::String("/a")}}),
      Value::FromSet({Value::String("a"), Value::FromSet({Value::Int(1)})}),
  };
  size_t calls = 0;
  for (const auto& b : internal::AllBuiltins()) {
    // A declared built-in without an implementation has no function to call.
    if (b.fn == nullptr) continue;
    // Holds one sample index per parameter, starting with the first sample everywhere. With arity
    // 0 it is empty, and the loop below still makes one call.
    std::vector<size_t> pick(static_cast<size_t>(b.arity), 0);
    while (true) {
      std::vector<Value> args;
      for (size_t i : pick) args.push_back(samples[i]);
      TestHost host;
      try {
        auto v = b.fn(host, args);
        // Whatever kinds of values walk receives, a direct call that gives an answer must give an
        // array.
        if (v && b.name == "walk") {
          EXPECT_TRUE(v->IsArray());
        }
      } catch (const TestHost::Failed&) {
      }
      // Placed after the try block so that calls ended by the host are counted too.
      ++calls;
      // Steps the indexes like an odometer, with the first one moving fastest. With two parameters
      // and eleven samples, [10, 0] wraps its first index to 0 and carries on to [0, 1].
      size_t k = 0;
      while (k < pick.size() && ++pick[k] == samples.size()) pick[k++] = 0;
      // k reaches the size only when every index has wrapped, which means that all combinations
      // are done. For arity 0 this holds after the single call.
      if (k == pick.size()) break;
    }
  }
  // Keeps the test from passing when the table is empty or its functions are nearly all skipped.
  EXPECT_GT(calls, 1000u);
}

// ---- the list of the language's built-ins ----

// Known names the engine declares without running them: an evaluation that
// calls one ends with an error.
const std::set<std::string> kDeclaredOnly = {};

struct Listed {
  std::string name;
  std::string sig;  // "(string, number) -> string"
};

// Every "- `name(args) -> result`" line of the list.
std::vector<Listed> listedBuiltins() {
  // QMHUB_REGO_TESTDATA has to be defined by the build as the directory that holds the list.
  std::ifstream in(std::string(QMHUB_REGO_TESTDATA) + "/builtins.md");
  // ASSERT cannot be used in a function that returns a value. If the file is not there, the loop
  // reads nothing and the size check in the caller stops the test.
  EXPECT_TRUE(in.good()) << "builtins.md not found";
  std::vector<Listed> out;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("- `")) continue;
    // Both searches start at 3, just past the "- `" prefix. For "- `f(string) -> string`" the
    // parenthesis is at 4 and the closing backtick at 22, so the name is "f" and the signature is
    // the 18 characters between them.
    size_t open = line.find('(', 3), close = line.find('`', 3);
    // Skips list items whose code span holds no parenthesis. If the parenthesis came after the
    // backtick, close - open would wrap to a huge unsigned length.
    if (open == std::string::npos || close == std::string::npos || open > close) continue;
    out.push_back({line.substr(3, open - 3), line.substr(open, close - open)});
  }
  return out;
}

// Matches the same prefixes that the restricted capability set removes. Listed names with these
// prefixes need only be declared in the table.
bool callable(const std::string& name) {
  return !name.starts_with("http.") && !name.starts_with("net.") &&
         !name.starts_with("opa.runtime");
}

TEST(BuiltinsTest, EveryListedBuiltinIsKnown) {
  auto listed = listedBuiltins();
  // An exact count, so that a changed list format or a missing file cannot shrink the loop
  // unnoticed. Adding or removing an entry in the list means changing this number.
  ASSERT_EQ(listed.size(), 206u);
  for (const auto& l : listed) {
    // Returns an index into AllBuiltins(), or a negative number when the name is unknown.
    int i = internal::FindBuiltin(l.name);
    if (!callable(l.name)) {
      EXPECT_GE(i, 0) << l.name << " is not declared";
      continue;
    }
    // Must stop the test here, since a negative index cast to size_t would read far outside the
    // table.
    ASSERT_GE(i, 0) << l.name << " is not known to the engine";
    const auto& b = internal::AllBuiltins()[static_cast<size_t>(i)];
    // Works in both directions: a name in kDeclaredOnly must have no function, and a name outside
    // it must have one. While that set is empty, each callable listed name needs an
    // implementation.
    EXPECT_EQ(b.fn == nullptr, kDeclaredOnly.count(l.name) == 1) << l.name;
    // An entry may leave its signature text empty; its arity is still compared below.
    if (!b.sig.empty()) {
      EXPECT_EQ(b.sig, l.sig) << l.name;
    }
    // Rego lets print take any number of arguments, so its written signature does not give a fixed
    // count.
    if (l.name != "print") {
      // Starts at 1 because n parameters are separated by n - 1 commas; only "()" means none.
      int arity = l.sig.starts_with("()") ? 0 : 1;
      int depth = 0;
      // Reads up to and including the parenthesis before the arrow, so commas in the result type
      // are not counted.
      for (char c : l.sig.substr(0, l.sig.find(") -> ") + 1)) {
        if (c == '[' || c == '(' || c == '{') ++depth;
        if (c == ']' || c == ')' || c == '}') --depth;
        // Depth 1 is directly inside the outer parentheses. In "(array[string, number], string) ->
        // string" the first comma is at depth 2 and is skipped, the second is counted, and the
        // arity is 2.
        if (c == ',' && depth == 1) ++arity;
      }
      EXPECT_EQ(b.arity, arity) << l.name;
    }
  }
}

TEST(BuiltinsTest, TableHasOneEntryPerName) {
  auto all = internal::AllBuiltins();
  // Starting at 1 keeps i - 1 from wrapping, and a table with fewer than two entries needs no
  // comparison.
  for (size_t i = 1; i < all.size(); ++i) {
    // Strictly less, so one pass over neighbours proves both the order and that no name occurs
    // twice: equal names in a sorted table would stand side by side.
    EXPECT_LT(all[i - 1].name, all[i].name) << "twice or out of order: " << all[i].name;
  }
  // The capability set is the table.
  EXPECT_EQ(Capabilities::Full().builtins.size(), all.size());
}

}  // namespace
}  // namespace qmhub::rego
