/*
 * Runs template texts through parsing and execution, then compares the output, or a fragment of
 * the error message, with what is expected. Table rows built by ok and bad go through runTable,
 * which picks the data and hands text and options to render. render parses under the name "t",
 * which is why expected error positions start with "t:". Other tests call Parse directly to check
 * a parse failure, run a named template or share one template between threads. The limit tests
 * feed in deep nesting, recursion, endless work and random text, and want an error value rather
 * than a crash.
 */
#include "template/template.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace qmhub::tmpl {
namespace {

using M = Dynamic::Map;
using L = Dynamic::List;

// The data most cases run against.
Dynamic sample() {
  // Several expected outputs depend on these exact values. M lists its keys out of order so that
  // printing and ranging show the sorting, N nests a list two maps deep for field chains and index
  // paths, and E, F and none give the conditions their false values. Changing an entry means
  // checking the tables that read it.
  return M{
      {"Vars", M{{"port", 8080}, {"pkg", "nginx"}, {"ratio", 1.5}, {"big", 1e21},
                 {"users", L{"owner", "group"}}, {"empty", ""}, {"none", nullptr}}},
      {"L", L{"a", "b"}},
      {"E", L{}},
      {"M", M{{"k", "v"}, {"b", 2}, {"a", 1}}},
      {"N", M{{"x", M{{"y", L{10, 20, 30}}}}}},
      {"A", "b"},
      {"C", true},
      {"T", true},
      {"F", false},
      {"Z", 0},
      {"S", "text"},
  };
}

// A template, the data (sample() when null), and either the output or a
// fragment of the error.
struct Case {
  // Both pointers are borrowed, so the strings must outlive the row. The tables pass string
  // literals, which last for the whole program.
  const char* text;
  const char* want;
  // Decides how want is read: as the complete output when false, as a piece of the error message
  // when true.
  bool fails = false;
  // Null selects sample(), so a row can't ask for null data itself. Tests that need a null dot
  // call render or Execute directly.
  Dynamic data = nullptr;
};

// The whole output is compared, so stray spaces and newlines count as a mismatch.
Case ok(const char* text, const char* want, Dynamic data = nullptr) {
  return Case{text, want, false, std::move(data)};
}
// The fragment may sit anywhere in the message, so a row can pin a position, a reason or both. A
// failure while parsing and one while executing satisfy it equally.
Case bad(const char* text, const char* fragment, Dynamic data = nullptr) {
  return Case{text, fragment, true, std::move(data)};
}

// Errors from both stages come back through the same result, so a caller sees the message but not
// which stage produced it.
Result<std::string> render(const std::string& text, const Dynamic& data, Options options = {}) {
  auto t = Parse("t", text, std::move(options));
  if (!t) return std::unexpected(t.error());
  return t->Execute(data);
}

// A row with the wrong kind of outcome ends this table, because ASSERT returns from the function,
// though the calling test goes on. A row that merely has the wrong text is recorded and the
// remaining rows still run.
void runTable(const std::vector<Case>& cases, const Options& options = {}) {
  for (const auto& c : cases) {
    const Dynamic data = c.data.IsNull() ? sample() : c.data;
    auto got = render(c.text, data, options);
    if (c.fails) {
      // The streamed part is evaluated just when the assertion fails, that is when got does hold a
      // value, so reading *got here is valid. The success branch reads got.error() on the same
      // ground.
      ASSERT_FALSE(got.has_value()) << c.text << " gave " << *got;
      EXPECT_NE(got.error().message().find(c.want), std::string::npos)
          << c.text << ": error " << got.error().message() << " lacks " << c.want;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

// Columns in error positions count from zero: in "{{ .Vars.nope }}" the field starts at column 3.
// Lines count from one. Character constants print as code points, so 'é' gives 233. A trim marker
// removes whitespace on its own side, newlines included, so "a  \n{{- 1 }}\n  {{ 2 -}}  \n b"
// keeps the gap between the two actions and becomes "a1\n  2b". In "{{-3}}" no space follows the
// dash, so it is a minus sign and not a trim marker.
TEST(Template, TextFieldsAndLiterals) {
  runTable({
      ok("", ""),
      ok("plain text", "plain text"),
      ok("{{ .Vars.port }}", "8080"),
      ok("{{ .Vars.pkg }}-{{ .Vars.ratio }}-{{ .Vars.big }}", "nginx-1.5-1e+21"),
      ok("{{ .Vars.users }}", "[owner group]"),
      ok("{{ .M }}", "map[a:1 b:2 k:v]"),
      ok("{{ .Vars.none }}", "<nil>"),
      ok("{{ .N.x.y }}", "[10 20 30]"),
      ok("{{ (.N.x).y }}", "[10 20 30]"),
      ok("{{ \"a\\tb\\u00e9\\x41\\101\" }}", "a\tbéAA"),
      ok("{{ `raw \\n {{` }}", "raw \\n {{"),
      ok("{{ 'a' }} {{ '\\n' }} {{ 'é' }}", "97 10 233"),
      ok("{{ 42 }} {{ -7 }} {{ 0x1F }} {{ 0o17 }} {{ 0b101 }} {{ 1_000 }}", "42 -7 31 15 5 1000"),
      ok("{{ 1.5 }} {{ 1e3 }} {{ .5 }} {{ 0x1p-2 }}", "1.5 1000 0.5 0.25"),
      ok("{{ true }} {{ false }}", "true false"),
      ok("{{ . }}", "x", "x"),
      ok("{{/* a comment */}}x{{- /* trimmed */ -}} y", "xy"),
      ok("a {{- \" b \" -}} c", "a b c"),
      ok("a  \n{{- 1 }}\n  {{ 2 -}}  \n b", "a1\n  2b"),
      ok("{{-3}}", "-3"),
      bad("{{ .Vars.nope }}", "t:1:3: .Vars.nope: map has no key \"nope\""),
      bad("x\n  {{ .Vars.pkg.x }}", "t:2:5:"),
      bad("{{ .L.x }}", "can't read key \"x\" of a value of type list"),
  });
}

TEST(Template, MissingKeyMayYieldNull) {
  Options o;
  // Replaces the default, under which a missing key is an error. The null it yields prints as
  // <nil> and counts as false, and the setting reaches index as well as field access.
  o.missing_key = MissingKey::kNull;
  runTable({ok("{{ .Vars.nope }}", "<nil>"), ok("{{ index .M \"zz\" }}", "<nil>"),
            ok("{{ if .Vars.nope }}y{{ else }}n{{ end }}", "n")},
           o);
}

TEST(Template, ConditionsAndTruth) {
  // One text run with three data sets, so that each branch is taken once. With A as "x" and C
  // true, the first test fails and the else if prints 2.
  const char* chain = "{{ if eq .A \"b\" }}1{{ else if .C }}2{{ else }}3{{ end }}";
  // Zero numbers, empty strings, empty lists and null are false. The string "0" is true because it
  // isn't empty, whatever it would mean as a number. A with block runs on the same truth rule and
  // also rebinds dot to the tested value.
  runTable({
      ok(chain, "1", M{{"A", "b"}, {"C", false}}),
      ok(chain, "2", M{{"A", "x"}, {"C", true}}),
      ok(chain, "3", M{{"A", "x"}, {"C", false}}),
      ok("{{ if .F }}t{{ end }}", ""),
      ok("{{ if 0 }}t{{ else }}f{{ end }}{{ if 0.0 }}t{{ else }}f{{ end }}"
         "{{ if \"\" }}t{{ else }}f{{ end }}{{ if .Vars.none }}t{{ else }}f{{ end }}"
         "{{ if .E }}t{{ else }}f{{ end }}{{ if .Vars.none }}t{{ else }}f{{ end }}",
         "ffffff"),
      ok("{{ if 1 }}t{{ end }}{{ if .L }}t{{ end }}{{ if .M }}t{{ end }}{{ if \"0\" }}t{{ end }}",
         "tttt"),
      ok("{{ with .Vars }}{{ .pkg }}{{ end }}", "nginx"),
      ok("{{ with .E }}x{{ else }}empty{{ end }}", "empty"),
      ok("{{ with .E }}x{{ else with .S }}{{ . }}{{ end }}", "text"),
      ok("{{ with $x := .S }}{{ $x }}{{ . }}{{ end }}", "texttext"),
  });
}

// Maps are walked in key order, and a single range variable receives the value, not the key.
// Assigning with = changes the outer variable, so $x still holds "b" after the loop, while :=
// inside a block makes a new variable that ends with it, hence "inout". $ keeps pointing at the
// root data inside a loop. Over 10, 20, 30 the loop prints 10, skips 20 through continue and
// leaves at 30.
TEST(Template, RangeAndVariables) {
  runTable({
      ok("{{ range $i, $v := .L }}{{ $i }}={{ $v }};{{ end }}", "0=a;1=b;"),
      ok("{{ range .L }}[{{ . }}]{{ end }}", "[a][b]"),
      ok("{{ range $k, $v := .M }}{{ $k }}:{{ $v }},{{ end }}", "a:1,b:2,k:v,"),
      ok("{{ range $v := .M }}{{ $v }}{{ end }}", "12v"),
      ok("{{ range .E }}x{{ else }}none{{ end }}", "none"),
      ok("{{ range .Vars.none }}x{{ else }}none{{ end }}", "none"),
      ok("{{ range .N.x.y }}{{ if eq . 20 }}{{ continue }}{{ end }}{{ if eq . 30 }}{{ break }}{{ end }}"
         "{{ . }}{{ end }}",
         "10"),
      ok("{{ $x := 1 }}{{ range .L }}{{ $x = . }}{{ end }}{{ $x }}", "b"),
      ok("{{ $x := \"out\" }}{{ if true }}{{ $x := \"in\" }}{{ $x }}{{ end }}{{ $x }}", "inout"),
      ok("{{ range .L }}{{ $.A }}{{ end }}", "bb"),
      ok("{{ range $i, $e := .L }}{{ range $.L }}{{ $i }}{{ end }}{{ end }}", "0011"),
      bad("{{ range .S }}{{ end }}", "range can't iterate over a value of type string"),
  });
}

// A define prints nothing where it stands, while a block both defines a template and runs it in
// place. A template call without an argument runs with a null dot instead of inheriting the
// caller's.
TEST(Template, DefineTemplateBlock) {
  runTable({
      ok("{{ define \"t2\" }}<{{ . }}>{{ end }}{{ template \"t2\" .A }}", "<b>"),
      ok("{{ define \"t2\" }}{{ .A }}{{ end }}{{ template \"t2\" . }}", "b"),
      ok("{{ define \"t2\" }}{{ . }}{{ end }}{{ template \"t2\" }}", "<nil>"),
      ok("{{ block \"b\" .Vars }}{{ .pkg }}{{ end }}!", "nginx!"),
      ok("{{ define \"x\" }}{{ if . }}{{ . }}{{ end }}{{ end }}{{ range .L }}{{ template \"x\" . }}{{ end }}",
         "ab"),
  });
}

// A piped value becomes the last argument, so "x" piped into printf "%s-%s" "a" gives "a-x".
// String precision counts characters but len counts bytes: %.2s of "héllo" keeps "hé", yet its
// length is 6 because é takes two bytes. print puts a space between two operands just when neither
// is a string, so 1 2 "a" "b" 3 prints as "1 2ab3". Missing, surplus and mistyped printf arguments
// are errors, not text in the output.
TEST(Template, Functions) {
  // and and or return the operand that decided the result, not a bool: and 1 0 2 gives 0, or 0 ""
  // 3 gives 3, and or 0 "" gives the last operand, an empty string. eq with more than two
  // arguments compares the first with the others and is true on one match, so eq 2 1 3 2 is true.
  runTable({
      ok("{{ printf \"%05d\" 42 }}", "00042"),
      ok("{{ \"x\" | printf \"%s-%s\" \"a\" }}", "a-x"),
      ok("{{ .Vars.pkg }}-{{ printf \"%d\" .Vars.port }}", "nginx-8080"),
      ok("{{ printf \"%d|%5d|%-5d|%+d|%x|%X|%#x|%o|%b|%c|%U\" 3 3 3 3 255 255 255 8 5 65 233 }}",
         "3|    3|3    |+3|ff|FF|0xff|10|101|A|U+00E9"),
      ok("{{ printf \"%s|%q|%v|%T|%t|%x|%.2s|%6s|%-4s|\" \"ab\" \"a\\\"b\" .L .M true \"hi\" \"héllo\" \"ab\" \"x\" }}",
         "ab|\"a\\\"b\"|[a b]|map|true|6869|hé|    ab|x   |"),
      ok("{{ printf \"%f|%.2f|%8.3f|%e|%g|%.3g|%v|%d%%\" 1.5 2.0 3.14159 1500.0 0.1 1234.5678 1e21 5 }}",
         "1.500000|2.00|   3.142|1.500000e+03|0.1|1.23e+03|1e+21|5%"),
      ok("{{ printf \"%d\" 8080.0 }}", "8080"),
      ok("{{ printf \"%q\" 'x' }}", "'x'"),
      bad("{{ printf \"%d\" \"x\" }}", "%d cannot format a value of type string"),
      bad("{{ printf \"%d %d\" 1 }}", "%d has no argument"),
      bad("{{ printf \"%d\" 1 2 }}", "1 arguments left over"),
      bad("{{ printf \"%z\" 1 }}", "unknown verb %z"),
      ok("{{ print 1 2 \"a\" \"b\" 3 }}|{{ println 1 \"a\" }}", "1 2ab3|1 a\n"),
      ok("{{ len .L }} {{ len .M }} {{ len \"héllo\" }} {{ len .E }}", "2 3 6 0"),
      bad("{{ len 3 }}", "a value of type int has no length"),
      ok("{{ index .M \"k\" }} {{ index .L 1 }} {{ index .N \"x\" \"y\" 2 }} {{ index .L }}", "v b 30 [a b]"),
      bad("{{ index .L 5 }}", "index 5 out of range"),
      bad("{{ index .M \"zz\" }}", "map has no key \"zz\""),
      bad("{{ index .S 0 }}", "can't index a value of type string"),
      ok("{{ not .F }} {{ not .L }} {{ and 1 0 2 }} {{ and 1 2 }} {{ or 0 \"\" 3 }} {{ or 0 \"\" }}",
         "true false 0 2 3 "),
      // Short circuit: the failing operand is never evaluated.
      ok("{{ and .F .Vars.nope }} {{ or .T .Vars.nope }} {{ or .T (index .L 9) }}", "false true true"),
      bad("{{ and .T .Vars.nope }}", "map has no key \"nope\""),
      ok("{{ eq 1 1.0 }} {{ eq 2 1 3 2 }} {{ eq \"a\" \"a\" }} {{ eq .F false }} {{ eq nil .Vars.none }}",
         "true true true true true"),
      ok("{{ ne 1 2 }} {{ lt 1 1.5 }} {{ le 2 2 }} {{ gt \"b\" \"a\" }} {{ ge 1.0 2 }} {{ lt -1 0 }}",
         "true true true true false true"),
      ok("{{ lt 9007199254740993 9007199254740992.0 }}", "false"),
      bad("{{ eq 1 \"1\" }}", "incompatible types for comparison: int and string"),
      bad("{{ lt true false }}", "values of type bool cannot be ordered"),
      bad("{{ eq .L .L }}", "values of type list cannot be compared"),
      bad("{{ eq 1 }}", "wants at least 2 arguments, got 1"),
  });
}

// Integers past int64 (a policy's result, say) print with all their
// digits, order and compare exactly, and are true.
TEST(Template, BigIntegersAreExact) {
  // n and m differ in their last digit alone, far below the precision of a double, so comparing
  // them through floating point would call them equal. neg and two63 lie one step outside the
  // int64 range at either end. Integer takes a sign flag and the digits of the magnitude.
  const Dynamic data = M{
      {"n", Dynamic::Integer(false, "121932631136585886175176")},
      {"m", Dynamic::Integer(false, "121932631136585886175177")},
      {"neg", Dynamic::Integer(true, "9223372036854775809")},
      {"two63", Dynamic::Integer(false, "9223372036854775808")},
      {"near", 1.2193263113658588e23},  // the double nearest to n, below it
      {"above", 1.219326311365859e23},  // the next double, above n
      {"list", L{"a"}},
  };
  // 2^63 makes the other bases easy to check by eye: 8 and 15 zeros in hex, 1 and 21 zeros in
  // octal, 1 and 63 zeros in binary. With %30d the 24 digits of n get six spaces in front. The %e
  // and %g verbs go through the nearest double, so they lose digits that %d keeps. An integer this
  // large is refused as a list index even though its type is reported as int.
  runTable({
      ok("{{ .n }} {{ .neg }} {{ print .n }}",
         "121932631136585886175176 -9223372036854775809 121932631136585886175176", data),
      ok("{{ printf \"%d|%v|%s|%T|%+d|%30d|%x|%#X|%o|%b\" .n .n .n .n .n .n .two63 .two63 .two63 "
         ".two63 }}",
         "121932631136585886175176|121932631136585886175176|121932631136585886175176|int|"
         "+121932631136585886175176|      121932631136585886175176|8000000000000000|"
         "0X8000000000000000|1000000000000000000000|"
         "1000000000000000000000000000000000000000000000000000000000000000",
         data),
      ok("{{ printf \"%d|%x\" .neg .neg }}", "-9223372036854775809|-8000000000000001", data),
      ok("{{ printf \"%e|%g\" .n .n }}", "1.219326e+23|1.2193263113658588e+23", data),
      ok("{{ if .n }}yes{{ end }} {{ not .neg }}", "yes false", data),
      ok("{{ eq .n .n }} {{ eq .n .m }} {{ ne .n .m }} {{ lt .n .m }} {{ gt .n .m }} {{ le .neg -1 "
         "}}",
         "true false true true false true", data),
      // Exactly, against ints and floats: 2^63 as a float is 2^63 itself,
      // and the double nearest to n is not n.
      ok("{{ eq .two63 9223372036854775808.0 }} {{ lt 9223372036854775807 .two63 }} "
         "{{ gt .neg -9223372036854775808 }} {{ eq .n .near }} {{ gt .n .near }} {{ lt .n .above "
         "}} "
         "{{ lt .n 1.5 }} {{ gt .neg -1e300 }}",
         "true true false false true true false true", data),
      bad("{{ eq .n \"1\" }}", "incompatible types for comparison: int and string", data),
      bad("{{ index .list .n }}", "a list needs an integer index, got int", data),
  });
}

TEST(Template, FunctionMaps) {
  Options o;
  // The function checks the number and type of its arguments itself, and its error text appears
  // after the position and the function name in the final message.
  o.funcs["upper"] = [](const Args& a) -> Result<Dynamic> {
    if (a.size() != 1 || !a[0].IsString()) return std::unexpected(Error("upper wants one string"));
    std::string s = a[0].AsString();
    // toupper is undefined for negative values other than EOF, and a plain char may be negative,
    // hence the cast to unsigned char first.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return Dynamic(s);
  };
  // Shows how many arguments arrive. In "count 1 2 | count 3" the first call gives 2, which joins
  // 3 as the second argument of the outer call, so that prints 2 as well.
  o.funcs["count"] = [](const Args& a) -> Result<Dynamic> { return Dynamic(a.size()); };
  // A list holding a map, to show that a function's result can be indexed, have a field read from
  // it and be ranged over like ordinary data.
  o.funcs["list"] = [](const Args&) -> Result<Dynamic> { return Dynamic(L{"x", M{{"k", "y"}}}); };
  runTable({
      ok("{{ upper .A }} {{ .S | upper }} {{ count }} {{ count 1 2 | count 3 }}", "B TEXT 0 2"),
      ok("{{ (index list 1).k }} {{ range list }}.{{ end }}", "y .."),
      bad("{{ upper 1 }}", "t:1:3: upper: upper wants one string"),
  },
           o);
}

TEST(Template, ParseErrors) {
  struct P {
    const char* text;
    const char* fragment;
  };
  for (const auto& c : std::vector<P>{
           {"{{ .A ", "t:1:0: unclosed action"},
           {"ab\n{{ nosuch 1 }}", "t:2:3: function \"nosuch\" not defined"},
           {"{{ if .A }}x", "has no {{end}}"},
           {"{{ end }}", "unexpected {{end}}"},
           {"{{ else }}", "unexpected {{else}}"},
           {"{{ $x }}", "undefined variable \"$x\""},
           {"{{ $x = 1 }}", "undefined variable \"$x\""},
           {"{{ if true }}{{ $x := 1 }}{{ end }}{{ $x }}", "undefined variable \"$x\""},
           {"{{ break }}", "{{break}} outside {{range}}"},
           {"{{ template \"none\" }}", "no template named \"none\""},
           {"{{ define \"a\" }}{{ end }}{{ define \"a\" }}{{ end }}", "template \"a\" defined twice"},
           {"{{ \"abc }}", "unterminated quoted string"},
           {"{{ `abc }}", "unterminated raw quoted string"},
           {"{{ 'ab' }}", "unterminated character constant"},
           {"{{ \"\\q\" }}", "unknown escape sequence"},
           {"{{ 12ab }}", "bad number syntax: \"12ab\""},
           {"{{ ( 1 }}", "unclosed left parenthesis"},
           {"{{ 1 ) }}", "unexpected right parenthesis"},
           {"{{ /* x */ }}", "t:1:3: unexpected '/' in action"},
           {"{{ 1 | | 2 }}", "missing command"},
           {"{{/* x }}", "unclosed comment"},
           {"{{ 1 | 2 }}", "2 is not a function"},
           {"{{ .A 1 }}", ".A is not a function"},
           {"{{ nil }}", "nil is not a command"},
           {"{{ }}", "missing value for command"},
           {"{{ printf \"%d\" | }}", "missing command after \"|\""},
           {"{{ # }}", "unexpected '#' in action"},
           {"{{ \"a\".x }}", "unexpected field after \"a\""},
       }) {
    auto t = Parse("t", c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_NE(t.error().message().find(c.fragment), std::string::npos)
        << c.text << ": " << t.error().message();
  }
}

TEST(Template, ErrorsLeaveNoPartialOutput) {
  // The failing field starts at column 27: 7 for "before ", 16 for the first action, 1 for the
  // space and 3 for the opening braces and their space. Text and a good action come first, so
  // output already exists when the error occurs.
  auto t = Parse("statemgmt", "before {{ .Vars.port }} {{ .Vars.nope }} after");
  ASSERT_TRUE(t.has_value());
  auto got = t->Execute(sample());
  ASSERT_FALSE(got.has_value());
  // rfind with position 0 can match just at the start, which makes this a prefix test.
  EXPECT_EQ(got.error().message().rfind("statemgmt:1:27: ", 0), 0u) << got.error().message();
  EXPECT_TRUE(Is(got.error(), kErrMissingKey));
}

TEST(Template, FunctionErrorsKeepTheirCause) {
  // Static, so the sentinel outlives the errors made from it and the lambda can use it without a
  // capture.
  static const Sentinel kBoom{"test: boom"};
  Options o;
  o.funcs["boom"] = [](const Args&) -> Result<Dynamic> { return std::unexpected(Error(kBoom)); };
  auto got = render("{{ boom }}", nullptr, o);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), kBoom));
  // The message gains the position and function name on the way out, while Is still finds the
  // sentinel underneath.
  EXPECT_EQ(got.error().message(), "t:1:3: boom: test: boom");
}

TEST(Template, NamedTemplatesRunOnTheirOwn) {
  auto t = Parse("main", "{{ define \"row\" }}{{ .name }}={{ .value }}{{ end }}main");
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->Has("row"));
  // The main text is registered under the name given to Parse, beside the templates it defines.
  EXPECT_TRUE(t->Has("main"));
  EXPECT_EQ(t->ExecuteTemplate("row", M{{"name", "a"}, {"value", 1}}).value(), "a=1");
  EXPECT_EQ(t->Execute(nullptr).value(), "main");
  EXPECT_FALSE(t->ExecuteTemplate("nope", nullptr).has_value());
}

// ---- limits ----

TEST(TemplateLimits, DeepNestingAndRecursionFailCleanly) {
  std::string ifs;
  // 100,000 open blocks would mean as many nested parser calls if nothing stopped them. The
  // closing ends are present, so the text is well formed and depth is the sole reason to refuse
  // it.
  for (int i = 0; i < 100'000; ++i) ifs += "{{ if true }}";
  for (int i = 0; i < 100'000; ++i) ifs += "{{ end }}";
  auto a = Parse("t", ifs);
  ASSERT_FALSE(a.has_value());
  EXPECT_NE(a.error().message().find("nesting deeper than"), std::string::npos);

  // Parentheses nest inside one action, a different route into the depth check than nested blocks.
  std::string parens = "{{ " + std::string(10'000, '(') + "1" + std::string(10'000, ')') + " }}";
  auto b = Parse("t", parens);
  ASSERT_FALSE(b.has_value());
  EXPECT_NE(b.error().message().find("nesting deeper than"), std::string::npos);

  auto self = render("{{ define \"r\" }}x{{ template \"r\" . }}{{ end }}{{ template \"r\" . }}", nullptr);
  ASSERT_FALSE(self.has_value());
  EXPECT_TRUE(Is(self.error(), kErrLimit));
  EXPECT_NE(self.error().message().find("template calls nested deeper than 100"), std::string::npos);

  // Deep nesting in each of several nested calls, run on a thread of its
  // own: the execution depth bound stops it before the stack runs out.
  std::string deep = "{{ define \"d\" }}";
  // With 250 levels in each call, the 1000-level bound is reached after about four calls, well
  // before the bound of 100 nested calls could step in.
  for (int i = 0; i < 250; ++i) deep += "{{ if true }}";
  deep += "{{ template \"d\" . }}";
  for (int i = 0; i < 250; ++i) deep += "{{ end }}";
  deep += "{{ end }}{{ template \"d\" . }}";
  Result<std::string> nested;
  // join ends the thread before nested is read, so the captured references stay valid and the
  // result needs no lock.
  std::thread([&] { nested = render(deep, nullptr); }).join();
  ASSERT_FALSE(nested.has_value());
  EXPECT_NE(nested.error().message().find("execution nested deeper than 1000 levels"), std::string::npos)
      << nested.error().message();

  // The main template including itself.
  auto main = render("a{{ template \"t\" }}", nullptr);
  // render names the main text "t", so the template call reaches the text itself without a define.
  ASSERT_FALSE(main.has_value());
  EXPECT_TRUE(Is(main.error(), kErrLimit));
}

TEST(TemplateLimits, FanOutAndOutputAreBounded) {
  // Each call runs two more: far too many calls before the depth limit.
  auto fan = render(
      "{{ define \"f\" }}{{ template \"f\" }}{{ template \"f\" }}{{ end }}{{ template \"f\" }}", nullptr);
  ASSERT_FALSE(fan.has_value());
  EXPECT_TRUE(Is(fan.error(), kErrLimit));

  // Nested ranges over a thousand items each: a billion iterations.
  Options steps;
  // $ remains the root list in the inner ranges, where dot is a single item. The first outer item
  // alone would need 1000 times 1000 iterations, so the step bound trips during it.
  steps.max_steps = 100'000;
  auto spin = render("{{ range . }}{{ range $ }}{{ range $ }}{{ end }}{{ end }}{{ end }}",
                     Dynamic(Dynamic::List(1000, Dynamic(1))), steps);
  ASSERT_FALSE(spin.has_value());
  EXPECT_TRUE(Is(spin.error(), kErrLimit));
  EXPECT_NE(spin.error().message().find("more than 100000 steps"), std::string::npos);

  Options o;
  // 2000 items of one byte each go past this bound.
  o.max_output = 1000;
  Dynamic::List many(2000, Dynamic("x"));
  auto big = render("{{ range . }}{{ . }}{{ end }}", Dynamic(many), o);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(Is(big.error(), kErrLimit));
  EXPECT_NE(big.error().message().find("output larger than 1000 bytes"), std::string::npos);
  // Exactly 1000 bytes still succeed, so the bound is inclusive.
  EXPECT_EQ(render("{{ range . }}{{ . }}{{ end }}", Dynamic(Dynamic::List(1000, Dynamic("x"))), o)->size(),
            1000u);
}

// A bounded random corpus: pieces of the language glued at random must
// parse or fail, and execute or fail, without a crash.
TEST(TemplateLimits, RandomCorpusRunsClean) {
  // Whole constructs sit among the fragments so that some of the glued texts parse and reach
  // execution.
  const std::vector<std::string> pieces = {
      "{{", "}}", "{{- ", " -}}", "if", "else", "end", "range", "with", "define", "template", "block",
      " ", ".", ".Vars", ".port", "$", "$x", ":=", "=", "|", "(", ")", "\"s\"", "`r`", "'c'", "1",
      "-2.5", "0x", "true", "nil", "printf", "\"%d\"", "index", "len", "eq", "and", "or", "not",
      ",", "/*", "*/", "break", "\\", "{{ .L }}", "{{ range .L }}{{ . }}{{ end }}", "x", "\n"};
  // A fixed seed, with mt19937 output reduced by a plain remainder instead of a library
  // distribution, gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  const Dynamic data = sample();
  for (int n = 0; n < 20'000; ++n) {
    std::string text;
    const int len = 1 + static_cast<int>(rng() % 24);
    for (int i = 0; i < len; ++i) text += pieces[rng() % pieces.size()];
    auto t = Parse("fuzz", text);
    // Success and failure are both acceptable, so the result is dropped.
    if (t) (void)t->Execute(data);
  }
}

TEST(TemplateThreads, OneTemplateManyThreads) {
  auto t = Parse("t", "{{ range $k, $v := .M }}{{ $k }}={{ printf \"%v\" $v }};{{ end }}{{ .Vars.pkg | len }}");
  ASSERT_TRUE(t.has_value());
  const Dynamic data = sample();
  // Computed before the threads start, as the reference that concurrent runs must reproduce.
  const std::string want = t->Execute(data).value();
  // One slot per thread, allocated up front, so the threads write without a lock and the vector
  // doesn't move.
  std::vector<std::string> got(8);
  {
    // Leaving this scope joins the threads, so the comparison below runs after the last write.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      // i is captured by value because the loop changes it while threads are running.
      threads.emplace_back([&, i] {
        for (int k = 0; k < 500; ++k) {
          auto r = t->Execute(data);
          got[i] = r ? *r : r.error().message();
          // Stops at the first wrong result so that a later correct run can't overwrite it.
          if (got[i] != want) return;
        }
      });
    }
  }
  for (const auto& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace qmhub::tmpl
