/*
 * Checks which Rego modules Prepare accepts and what it reports about those it refuses. Most tests
 * are tables: a row's text is put after a package line, passed through the local compile helper,
 * and judged by success or by a position and a phrase found in the error message. Nothing is
 * evaluated, so a row that compiles says nothing about its value. The later tests feed oversized,
 * deeply nested, cancelled and randomly mutated input, which has to end in an ordinary error and
 * not a crash.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "rego/mutate_testing.h"
#include "rego/rego.h"

namespace qmhub::rego {
namespace {

// Fixes the file name p.rego and the query data.p, which is why the expected positions start with
// p.rego. The query test calls Prepare itself because it has to vary the query.
Result<PreparedQuery> compile(const std::string& source, const CompileOptions& options = {},
                              const Context& ctx = Context::Background()) {
  return Prepare(ctx, "data.p", Module{"p.rego", source}, options);
}

// Starts from the default capabilities and takes builtins away by name prefix, so that unrelated
// ones such as count stay declared.
CompileOptions restricted() {
  CompileOptions o;
  o.capabilities.RemoveIf([](const BuiltinDecl& b) {
    return b.name.starts_with("http.") || b.name.starts_with("net.") ||
           b.name.starts_with("opa.runtime");
  });
  o.capabilities.allow_net = std::vector<std::string>{};
  return o;
}

TEST(CompileTest, ModulesOfTheSubsetCompile) {
  // Rows bring their own imports or none, so if, contains, in and every must work without one. A
  // call may carry one argument more than the function takes, which stands for its result:
  // count(input.xs, 2) compiles here, while count(1, 2, 3) is refused in the next table.
  const std::vector<std::string> bodies = {
      "",
      "import rego.v1",
      "import future.keywords\nimport future.keywords.if",
      "default allow := false",
      "allow := true if { input.user == \"admin\" }",
      "allow if input.user == \"admin\"",
      "allow if { input.a; input.b }",
      "allow if {\n  input.a\n  input.b\n}",
      "limit := 10",
      "deny contains msg if { msg := \"x\" }",
      "deny contains \"fixed\"",
      "allow if { not input.blocked }",
      "allow if { x := input.n; x > 1 }",
      "allow if { input.n != 1; input.n < 2; input.n <= 2; input.n > 0; input.n >= 0 }",
      "v := input.a.b",
      "v := input.xs[0]",
      "v if input.xs[_] == 1",
      "v contains i if { input.xs[i] }",
      "a := 1\nb := data.p.a + 1",
      "allow if { some x in input.xs; x == 1 }",
      "allow if { some k, v in input.m; k == v }",
      "allow if { some i; input.xs[i] == 2 }",
      "allow if 1 in input.xs",
      "allow if { every x in input.xs { x > 0 } }",
      "allow if { every k, v in input.m { is_string(k); v != null } }",
      "v := [null, true, false, 1, 1.5, -2, 1e3, \"s\", `raw\\n`]",
      "v := {\"a\": 1, \"b\": [1, {\"c\": 2}]}",
      "v := {1, \"two\", [3]}",
      "v := set()",
      "v := [x | some x in input.xs; x > 1]",
      "v := {x | some x in input.xs}",
      "v := {k: v | some k, v in input.m}",
      "v := (1 + 2 * 3 - 4 / 2) % 3",
      "v := {1, 2} | {3}\nw := {1, 2} & {2}\nz := {1, 2} - {1}",
      "v := count(input.xs)",
      "v := object.get(input, \"k\", 1)",
      "allow if { # comment\n  true ; true # another\n}",
      "allow if { x := [1,\n 2,\n 3]\n count(x) == 3 }",
      "v := data.p.limit\nlimit := 3",
      // Constructs of the whole language.
      "allow if { input.x with input as {} }",
      "f(x) := x + 1",
      "f(x) if x > 1\nf(x) if x < -1",
      "x = 1",
      "allow if { x = 1 }",
      "a := 1 if { false } else := 2",
      "allow if { print(1) }",
      "test_allow if { true }",
      "allow if data.other.x",
      "import data.lib\nallow if lib.x",
      "import input",
      "import input.user as u\nallow if u == \"a\"",
      "a.b := 1",
      "a.b.c := 1\na.b.d := 2",
      "p[k] := v if { some k, v in input.m }",
      "p[k] if { some k in input.xs }",
      "allow if { [a, b] := [1, 2]; a < b }",
      "allow if count(input.xs, 2)",
      "allow if { some k, v in input.m; k, v in input.m }",
      "default f(_) := 0\nf(x) := 1 if x",
      // Bodies whose expressions run in another order than written.
      "allow if { x > 1; x = input.n }",
      "s contains x if { count(x) > 0; x = input.xs[_] }",
      "allow if { every v in input.xs { y > 0; y = v } }",
      "v := [x | x > 1; x = input.xs[_]]",
      "f(a) := b if { b = c + 1; c = a * 2 }",
      "a if input.v\nallow if { a with input.v as x; x = true }",
      "allow if { not x = 2; x = input.n }",
      // Patterns of some ... in.
      "allow if { some [a, b] in input.pairs; a == b }",
      "allow if { some k, {\"v\": v} in input.m; k == v }",
      "r[k] contains v if { some k, v in input.m }",
  };
  for (const auto& b : bodies) {
    std::string src = "package p\n" + b + "\n";
    auto q = compile(src);
    // The source is printed with the message because the loop goes on after a failure and the
    // output must tell which row it was.
    EXPECT_TRUE(q.has_value()) << src << "\n" << (q ? "" : q.error().message());
  }
}

// A row shared by two refusal tables. Position and text are searched for separately in the
// message, so a row may give only "p.rego:" and leave open which rule of a cycle is named.
struct Refused {
  std::string source;    // after "package p\n"
  std::string position;  // "p.rego:L:C"
  std::string text;      // part of the message
};

TEST(CompileTest, ConstructsOutsideTheSubsetAreRefusedByName) {
  // When rule paths conflict, the position is that of the shorter path, whichever comes first: a.b
  // before a reports 3:1, a.s before a.s.x reports 2:1. Reading data.p inside package p is
  // recursion because that document contains allow itself; reading data.p.a from another rule is
  // accepted above.
  const std::vector<Refused> cases = {
      {"allow { true }", "p.rego:2:7", "needs `if`"},
      {"deny[msg] { msg := \"x\" }", "p.rego:2:5", "deny contains x if"},
      {"package q", "p.rego:2:1", "several modules are not supported"},
      {"allow if { true }\nallow contains 1", "p.rego:3:1", "rules of different kinds"},
      {"import http.client", "p.rego:2:1", "an import names input, data"},
      {"a.b := 1\na := 2", "p.rego:3:1", "single-value rule data.p.a conflicts with [data.p.a.b]"},
      {"a.b := 1\na.b.c := 2\na.b.d := 3", "p.rego:2:1",
       "single-value rule data.p.a.b conflicts with [data.p.a.b.c, data.p.a.b.d]"},
      {"a.s contains 1\na.s.x := 2", "p.rego:2:1",
       "multi-value rule data.p.a.s conflicts with [data.p.a.s.x]"},
      {"f(x) := x\nf(x, y) := x", "p.rego:3:1", "different numbers of arguments"},
      {"f(x) := x\nallow if f(1, 2, 3)", "p.rego:3:10", "function f takes 1 argument, got 3"},
      {"allow if { x = y }", "p.rego:2:16", "var y is unsafe"},
      {"allow if { [x, 1] := [1, x] }", "p.rego:2:13", "var x referenced above"},
      {"allow if { input.x with nothing as 1 }", "p.rego:2:20", "the target of `with`"},
      {"default a := 1\ndefault a := 2", "p.rego:3:1", "more than one default"},
      {"default a := input.x", "p.rego:2:14", "a default value must be a constant"},
      {"allow if undefined_fn(1)", "p.rego:2:10", "undefined function undefined_fn"},
      {"allow if count(1, 2, 3)", "p.rego:2:10", "function count takes 1 argument, got 3"},
      {"allow if {}", "p.rego:2:10", "empty body"},
      {"v := \"unterminated", "p.rego:2:6", "string not terminated"},
      {"v := 1 $", "p.rego:2:8", "unexpected character $"},
      {"allow if { x := 1; x := 2 }", "p.rego:2:20", "var x assigned above"},
      {"allow if data.p", "p.rego:2:10", "recursion: rule allow depends on itself"},
  };
  for (const auto& c : cases) {
    std::string src = "package p\n" + c.source + "\n";
    auto q = compile(src);
    // This has to stop the test, since the next line reads error(), which is there only when
    // compilation failed.
    ASSERT_FALSE(q.has_value()) << src;
    const std::string& msg = q.error().message();
    EXPECT_TRUE(Is(q.error(), kErrCompile)) << msg;
    // The added colon and space close the column number, so that an expected 2:1 is not satisfied
    // by 2:10 or 2:16.
    EXPECT_NE(msg.find(c.position + ": "), std::string::npos) << src << "\n" << msg;
    EXPECT_NE(msg.find(c.text), std::string::npos) << src << "\n" << msg;
  }
}

TEST(CompileTest, MissingPackageIsRefused) {
  // No package line is added here, so the token at 1:1 is the rule itself.
  auto q = compile("allow if true\n");
  ASSERT_FALSE(q.has_value());
  EXPECT_NE(q.error().message().find("p.rego:1:1: a module begins with `package`"),
            std::string::npos)
      << q.error().message();
}

// Each module is compiled with the full and with the cut capabilities, so the refusal can come
// only from the removal. Success with the full set means just that the name is declared: the
// evaluation tests show these builtins failing when they run.
TEST(CompileTest, RemovedBuiltinsFailAsUndefinedFunctions) {
  const std::vector<std::string> modules = {
      "package p\nallow if http.send({\"method\": \"GET\", \"url\": \"x\"})\n",
      "package p\nallow if net.cidr_contains(\"10.0.0.0/8\", input.ip)\n",
      "package p\nr := opa.runtime()\n",
  };
  CompileOptions full;
  CompileOptions cut = restricted();
  EXPECT_TRUE(full.capabilities.Find("http.send"));
  // Looks up a net. builtin that none of the modules call, to show that the whole prefix is gone.
  EXPECT_FALSE(cut.capabilities.Find("net.cidr_merge"));
  EXPECT_TRUE(cut.capabilities.Find("count"));
  for (const auto& m : modules) {
    auto ok = compile(m, full);
    EXPECT_TRUE(ok.has_value()) << m << (ok ? "" : ok.error().message());
    auto refused = compile(m, cut);
    ASSERT_FALSE(refused.has_value()) << m;
    // Only the line is checked because the column differs: the call starts at column 10 after
    // "allow if" but at column 6 after "r :=".
    EXPECT_NE(refused.error().message().find("p.rego:2:"), std::string::npos);
    EXPECT_NE(refused.error().message().find("undefined function"), std::string::npos)
        << refused.error().message();
  }
}

TEST(CompileTest, SafetyAndRecursion) {
  // A variable needs a value from its own body; one bound inside a negation, a comprehension or an
  // every does not count outside it. In "[x | x = 1]; x > 0" the inner x is bound, yet the outer x
  // at 2:25 is unsafe. Order matters for := but not for =, so "x > 1; x := input.n" is refused
  // here while "x > 1; x = input.n" compiles in the first table.
  const std::vector<Refused> cases = {
      {"allow if x > 1", "p.rego:2:10", "var x is unsafe"},
      {"allow if { not x }", "p.rego:2:16", "var x is unsafe"},
      {"allow if { not input.xs[i] }", "p.rego:2:25", "var i is unsafe"},
      {"allow if { some i; not input.xs[i] }", "p.rego:2:33", "var i is unsafe"},
      {"v := [y | some x in input.xs]", "p.rego:2:7", "var y is unsafe"},
      {"v := [x | x > 1]", "p.rego:2:11", "var x is unsafe"},
      {"allow if { every x in input.xs { y > x } }", "p.rego:2:34", "var y is unsafe"},
      {"deny contains msg if { input.x }", "p.rego:2:15", "var msg is unsafe"},
      {"allow if { some x in input.xs; [1 | x2 := x]; x2 }", "p.rego:2:47", "var x2 is unsafe"},
      {"allow if { y := x; x := 1 }", "p.rego:2:20", "var x referenced above"},
      {"allow if { x > 1; x := input.n }", "p.rego:2:19", "var x referenced above"},
      {"allow if { x := 1; y := [x | true]; x := 2 }", "p.rego:2:37", "var x assigned above"},
      {"allow if { x > 1; x = y }", "p.rego:2:12", "var x is unsafe"},
      {"allow if { [x | x = 1]; x > 0 }", "p.rego:2:25", "var x is unsafe"},
      {"allow if { not x = 1; x > 0 }", "p.rego:2:16", "var x is unsafe"},
      {"allow if { every v in input.xs { y > v } ; y > 1 }", "p.rego:2:34", "var y is unsafe"},
      {"allow if { input.a with input.b as x; x > 1 }", "p.rego:2:36", "var x is unsafe"},
      {"f(x) := y if { y > x }", "p.rego:2:16", "var y is unsafe"},
      {"a if b\nb if a", "p.rego:", "recursion: rule"},
      {"a if a", "p.rego:2:6", "recursion: rule a depends on itself (a -> a)"},
      {"a if data.p.b\nb if { c }\nc := count([1 | a])", "p.rego:", "recursion"},
      {"v := _", "p.rego:2:6", "wildcard"},
  };
  for (const auto& c : cases) {
    std::string src = "package p\n" + c.source + "\n";
    auto q = compile(src);
    ASSERT_FALSE(q.has_value()) << src;
    const std::string& msg = q.error().message();
    // Unlike in the table above no colon is added, because some rows give only the file name.
    EXPECT_NE(msg.find(c.position), std::string::npos) << src << "\n" << msg;
    EXPECT_NE(msg.find(c.text), std::string::npos) << src << "\n" << msg;
  }
  // Negation over wildcards and bound variables is safe.
  EXPECT_TRUE(compile("package p\nallow if { not input.xs[_] == 1 }\n").has_value());
  EXPECT_TRUE(compile("package p\nallow if { x := 1; not x == 2 }\n").has_value());
}

TEST(CompileTest, QueryBinding) {
  std::string src = "package a.b\nallow := true\n";
  // A path that stops above the package, or names nothing at all, still prepares. Whether it has a
  // value shows only at evaluation.
  for (const char* query :
       {"data.a.b", "data.a", "data", "data.a.b.allow", "data.x.y", "data.a.b.missing"}) {
    auto q = Prepare(Context::Background(), query, Module{"m.rego", src});
    EXPECT_TRUE(q.has_value()) << query;
  }
  // The first is a proper reference that does not start at data; the others have an empty last
  // part, an empty middle part and a stray space.
  for (const char* query : {"input.x", "data.", "data..a", "data.a b"}) {
    auto q = Prepare(Context::Background(), query, Module{"m.rego", src});
    EXPECT_FALSE(q.has_value()) << query;
  }
}

TEST(CompileTest, LimitsEndInErrors) {
  // 10,000 nested brackets.
  std::string deep = "package p\nv := " + std::string(10000, '[') + std::string(10000, ']');
  auto q = compile(deep);
  ASSERT_FALSE(q.has_value());
  EXPECT_NE(q.error().message().find("nesting deeper than"), std::string::npos)
      << q.error().message();

  // A line of 1 MiB of '['.
  std::string line = "package p\nv := " + std::string(1 << 20, '[');
  // The brackets are never closed, so more than one complaint would be right. Only the line is
  // checked.
  q = compile(line);
  ASSERT_FALSE(q.has_value());
  EXPECT_NE(q.error().message().find("p.rego:2:"), std::string::npos);

  // Unary chains nest; a chain of one binary operator does not.
  std::string chain = "package p\nv := 1";
  // Gives 20,001 terms on one level. The minus signs below nest instead, since each takes the rest
  // as its operand.
  for (int i = 0; i < 20000; ++i) chain += " + 1";
  EXPECT_TRUE(compile(chain).has_value());
  EXPECT_FALSE(compile("package p\nv := " + std::string(20000, '-') + "1").has_value());

  // Nested bodies.
  std::string bodies = "package p\nv := ";
  // Every opening puts a comprehension inside the body of the one before it, so the depth is 5000.
  for (int i = 0; i < 5000; ++i) bodies += "[1 | ";
  bodies += "true";
  for (int i = 0; i < 5000; ++i) bodies += "]";
  EXPECT_FALSE(compile(bodies).has_value());

  // Module size.
  CompileOptions small;
  // The module is 10 + 100 + 1 = 111 bytes and nearly all comment, so the limit must count the raw
  // text.
  small.limits.max_module_bytes = 64;
  q = compile("package p\n" + std::string(100, '#') + "\n", small);
  ASSERT_FALSE(q.has_value());
  EXPECT_NE(q.error().message().find("exceeds the limit"), std::string::npos);
}

// Nesting is bounded however it is written; the length of a flat chain of
// operators is not nesting, inside nesting up to the limit or outside it.
TEST(CompileTest, NestingIsBoundedAndChainLengthIsNot) {
  // Repeats open and close around inner: two levels of "1 + (" around "1" give 1 + (1 + (1)).
  auto nested = [](int levels, const std::string& open, const std::string& inner,
                   const std::string& close) {
    std::string out;
    for (int i = 0; i < levels; ++i) out += open;
    out += inner;
    for (int i = 0; i < levels; ++i) out += close;
    return out;
  };
  // A flat chain of 1001 terms, ten times longer than the nesting limit, to be placed inside
  // brackets.
  std::string sum = "1";
  for (int i = 0; i < 1000; ++i) sum += " + 1";
  struct Row {
    std::string value;
    bool compiles;
  };
  // The rows with 99 and 101 levels stand on either side of the limit of 100 named in the message;
  // 100 itself is not pinned down. Parentheses, arrays, sets, calls and comprehensions all count
  // as levels.
  const std::vector<Row> rows = {
      {sum, true},
      {nested(99, "(", sum, ")"), true},
      {nested(99, "[", sum, "]"), true},
      {nested(50, "1 + (", "1", ")"), true},
      {nested(101, "(", "1 + 1", ")"), false},
      {nested(101, "[", sum, "]"), false},
      {nested(101, "{", "1", "}"), false},
      {nested(101, "abs(", "1", ")"), false},
      {nested(101, "1 + (", "1", ")"), false},
      {nested(101, "1 * (", "1", ")"), false},
      {nested(101, "{1} | (", "{1}", ")"), false},
      {nested(101, "[x | x := ", "1", "]"), false},
  };
  for (const Row& r : rows) {
    auto q = compile("package p\nv := " + r.value + "\n");
    EXPECT_EQ(q.has_value(), r.compiles) << r.value.substr(0, 80);
    // Testing q as well keeps error() from being read when a row compiles against expectation, as
    // EXPECT_EQ does not end the loop.
    if (!r.compiles && !q) {
      EXPECT_NE(q.error().message().find("nesting deeper than 100 levels"), std::string::npos)
          << q.error().message();
    }
  }
}

TEST(CompileTest, CancelledContextEndsCompilation) {
  std::string big = "package p\n";
  for (int i = 0; i < 20000; ++i) {
    big += "r" + std::to_string(i) + " if { input.x[" + std::to_string(i) + "] == 1 }\n";
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before compilation starts, so the outcome does not depend on timing.
  cancel();
  auto q = compile(big, {}, ctx);
  ASSERT_FALSE(q.has_value());
  // The error must match both kinds: a caller can tell a cancelled run from a bad module, and one
  // that checks only for kErrCompile still catches it.
  EXPECT_TRUE(Is(q.error(), kErrCanceled)) << q.error().message();
  EXPECT_TRUE(Is(q.error(), kErrCompile));
  // The same module compiles under a live context, which shows that its size was not the reason
  // for the refusal.
  EXPECT_TRUE(compile(big).has_value());
}

TEST(CompileTest, MutatedModulesCompileOrFailWithoutCrash) {
  const std::string seed =
      "package p\nimport rego.v1\ndefault allow := false\n"
      "allow if { input.user == \"admin\"; count(input.xs) > 0 }\n"
      "deny contains msg if { some x in input.xs; x.v >= 2; msg := sprintf(\"%v\", [x]) }\n"
      "v := {k: [a | a := input.m[k][_]] | some k in object.keys(input.m)}\n"
      "w := {1, 2} | {3} & set()\nok if every y in input.ys { not y.bad }\n";
  const std::string alphabet = "[]{}()|&.,;:=!<>+-*/%\"`# \n_xinsome01";
  // The fixed seed makes each run produce the same mutants, so a failure can be repeated.
  std::mt19937 rng(42);
  int compiled = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string s = seed;
    // One to four edits, drawn once before the loop.
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      testing::MutateOnce(s, alphabet, rng);
    }
    auto q = compile(s);
    if (q) {
      ++compiled;
    } else {
      EXPECT_TRUE(Is(q.error(), kErrCompile));
    }
  }
  // Guards against a run in which every mutant is refused and the path to success is never taken.
  EXPECT_GT(compiled, 0);
}

}  // namespace
}  // namespace qmhub::rego
