/*
 * Parses CEL source text and checks the tree that comes back in three ways: constants by value,
 * whole trees by a printed form, and nodes by their line and column. The tests go through parseOk,
 * which reports any issue together with the source text and hands the tree on. The grammar table
 * then runs each tree through show, so that one string states the nesting, the operator names and
 * the macro expansion of a case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cel/ast.h"
#include "cel/cel.h"
#include "cel/issues.h"
#include "cel/parser.h"

namespace qmhub::cel::internal {
namespace {

// A gtest ASSERT needs a void function, so this only records a failure and still returns. The
// pointer may then be null, and callers assert on it before they dereference it.
ExprPtr parseOk(std::string_view text) {
  Issues issues;
  ExprPtr e = Parse(text, Limits{}, issues);
  EXPECT_TRUE(e != nullptr && issues.empty()) << text << "\n" << issues.Report(text);
  return e;
}

TEST(ParseTest, Literals) {
  struct Case {
    const char* text;
    Constant want;
  };
  // The explicit types pick the variant alternative, and equality compares that first: 1 and 1u
  // differ. The lowest int64 parses only if the minus belongs to the literal, since
  // 9223372036854775808 alone is out of range. In a string '\xff' is code point U+00FF, two bytes
  // in UTF-8, while in b'' it is the single byte. The bytes value with a NUL passes its length 3,
  // as a C string would end at the NUL.
  const std::vector<Case> cases = {
      {"0", int64_t{0}},
      {"42", int64_t{42}},
      {"0x1F", int64_t{31}},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"-7", int64_t{-7}},
      {"1u", uint64_t{1}},
      {"0xFFu", uint64_t{255}},
      {"18446744073709551615U", UINT64_MAX},
      {"1.5", 1.5},
      {".5", 0.5},
      {"1e3", 1000.0},
      {"2.5E-1", 0.25},
      {"-0.5", -0.5},
      {"true", true},
      {"false", false},
      {"null", NullValue{}},
      {"'abc'", std::string("abc")},
      {"\"a'b\"", std::string("a'b")},
      {"'''a\n'b'''", std::string("a\n'b")},
      {"\"\"\"x\"\"y\"\"\"", std::string("x\"\"y")},
      {R"('\a\b\f\n\r\t\v\\\'\"\`\?')", std::string("\a\b\f\n\r\t\v\\'\"`?")},
      {R"('\x41\101\u00e9\U0001F600')", std::string("AA\xc3\xa9\xf0\x9f\x98\x80")},
      {R"('\xff')", std::string("\xc3\xbf")},
      {R"(r'a\nb')", std::string("a\\nb")},
      {R"(R"\d+")", std::string("\\d+")},
      {"'é'", std::string("\xc3\xa9")},
      {R"(b'\xff\000a')", BytesValue{std::string("\xff\0a", 3)}},
      {"b'é'", BytesValue{"\xc3\xa9"}},
      {R"(rb'\x')", BytesValue{"\\x"}},
      {R"(BR'\x')", BytesValue{"\\x"}},
  };
  for (const Case& c : cases) {
    ExprPtr e = parseOk(c.text);
    ASSERT_TRUE(e) << c.text;
    // A negative number must be one constant node; a negation call around 7 would fail here.
    ASSERT_EQ(e->kind, ExprKind::kConst) << c.text;
    EXPECT_TRUE(e->constant == c.want) << c.text;
  }
}

// A compact text of the tree: calls as f(args), receivers as t.f(args).
std::string show(const Expr& e) {
  switch (e.kind) {
    case ExprKind::kConst:
      // Unsigned, double, null and bytes values all print as "const", so the tree table can't tell
      // them apart; their values are checked in the literal table.
      if (auto* i = std::get_if<int64_t>(&e.constant)) return std::to_string(*i);
      if (auto* s = std::get_if<std::string>(&e.constant)) return "'" + *s + "'";
      if (auto* b = std::get_if<bool>(&e.constant)) return *b ? "true" : "false";
      return "const";
    case ExprKind::kIdent:
      return e.name;
    case ExprKind::kSelect:
      return (e.test_only ? "has:" : "") + show(*e.target) + "." + e.name;
    case ExprKind::kCall: {
      // Operators are calls without a target and so print in prefix form: a && b gives _&&_(a, b).
      std::string out = e.target ? show(*e.target) + "." + e.name + "(" : e.name + "(";
      for (size_t i = 0; i < e.args.size(); ++i) out += (i ? ", " : "") + show(*e.args[i]);
      return out + ")";
    }
    case ExprKind::kList: {
      std::string out = "[";
      for (size_t i = 0; i < e.args.size(); ++i) out += (i ? ", " : "") + show(*e.args[i]);
      return out + "]";
    }
    case ExprKind::kMap: {
      std::string out = "{";
      for (size_t i = 0; i < e.entries.size(); ++i) {
        out += (i ? ", " : "") + show(*e.entries[i].key) + ": " + show(*e.entries[i].value);
      }
      return out + "}";
    }
    case ExprKind::kComprehension: {
      // The parts print in the order in which the loop uses them: range, initial accumulator,
      // condition, step, result.
      const Comprehension& c = *e.comprehension;
      return "loop(" + c.iter_var + " in " + show(*c.iter_range) + ", " + c.accu_var + " = " +
             show(*c.accu_init) + " while " + show(*c.loop_condition) + " do " +
             show(*c.loop_step) + " => " + show(*c.result) + ")";
    }
  }
  return "?";
}

TEST(ParseTest, GrammarAndMacros) {
  struct Case {
    const char* text;
    const char* tree;
  };
  // Prefix form makes grouping visible: in 4 % 5 / 6 both operators bind equally and group from
  // the left, giving _/_(_%_(4, 5), 6). In --1 the inner minus joins the literal and the outer one
  // stays a call. The all and exists loops carry a condition that ends them once the result is
  // decided, whereas exists_one has to count through the whole list before it compares with 1.
  const std::vector<Case> cases = {
      {"a || b && c", "_||_(a, _&&_(b, c))"},
      {"a && b && c", "_&&_(_&&_(a, b), c)"},
      {"a ? b : c ? d : e", "_?_:_(a, b, _?_:_(c, d, e))"},
      {"1 + 2 * 3 - 4 % 5 / 6", "_-_(_+_(1, _*_(2, 3)), _/_(_%_(4, 5), 6))"},
      {"a < b == c in d", "@in(_==_(_<_(a, b), c), d)"},
      {"!!a", "!_(!_(a))"},
      {"-a", "-_(a)"},
      {"--1", "-_(-1)"},
      {"-1.size()", "-1.size()"},
      {"a.b.c[0]", "_[_](a.b.c, 0)"},
      {"a.f(1, 2)", "a.f(1, 2)"},
      {"f()", "f()"},
      {".a.b", ".a.b"},
      {"[1, 2,]", "[1, 2]"},
      {"{'a': 1, 'b': 2,}", "{'a': 1, 'b': 2}"},
      {"(a) // a comment\n", "a"},
      {"has(a.b)", "has:a.b"},
      {"l.all(x, x > 0)",
       "loop(x in l, @result = true while @not_strictly_false(@result) do "
       "_&&_(@result, _>_(x, 0)) => @result)"},
      {"l.exists(x, p)",
       "loop(x in l, @result = false while @not_strictly_false(!_(@result)) do "
       "_||_(@result, p) => @result)"},
      {"l.exists_one(x, p)",
       "loop(x in l, @result = 0 while true do _?_:_(p, _+_(@result, 1), @result) => "
       "_==_(@result, 1))"},
      {"l.map(x, t)", "loop(x in l, @result = [] while true do _+_(@result, [t]) => @result)"},
      {"l.map(x, p, t)",
       "loop(x in l, @result = [] while true do _?_:_(p, _+_(@result, [t]), @result) => "
       "@result)"},
      {"l.filter(x, p)",
       "loop(x in l, @result = [] while true do _?_:_(p, _+_(@result, [x]), @result) => "
       "@result)"},
      // Not macros: other arities and global forms stay calls.
      {"l.all(x)", "l.all(x)"},
      {"all(l, x, p)", "all(l, x, p)"},
      {"has(a.b, c)", "has(a.b, c)"},
  };
  for (const Case& c : cases) {
    ExprPtr e = parseOk(c.text);
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(show(*e), c.tree) << c.text;
  }
}

TEST(ParseTest, EveryNodeHasItsPosition) {
  // Lines and columns start at 1. On the second line two spaces put f at column 3, b at 5 and the
  // dot at 6.
  ExprPtr e = parseOk("a &&\n  f(b.c,\n     'x')");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->pos.line, 1);
  EXPECT_EQ(e->pos.column, 3);  // the operator
  const Expr& call = *e->args[1];
  EXPECT_EQ(call.pos.line, 2);
  EXPECT_EQ(call.pos.column, 3);
  const Expr& sel = *call.args[0];
  EXPECT_EQ(sel.pos.column, 6);  // the dot
  EXPECT_EQ(sel.target->pos.column, 5);
  const Expr& str = *call.args[1];
  EXPECT_EQ(str.pos.line, 3);
  EXPECT_EQ(str.pos.column, 6);
  // Columns count code points, not bytes.
  ExprPtr u = parseOk("'éé' + x");
  ASSERT_TRUE(u);
  // The quoted text fills columns 1 to 4 and the plus is at 6, so x is at 8; counted in bytes it
  // would be at 10.
  EXPECT_EQ(u->args[1]->pos.column, 8);
}

}  // namespace
}  // namespace qmhub::cel::internal
