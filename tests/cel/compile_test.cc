/*
 * Checks what the expression compiler decides before anything runs: each test compiles source text
 * and looks at the output type it infers or at the text of its failure, and no expression is
 * evaluated. Two table runners do most of the work, one for expressions that must compile and one
 * for expressions that must be refused. Tests pass them rows together with a shared fixture
 * environment or one built on the spot. Bad declarations are tested against NewEnv directly,
 * because they have to fail there, before there is an environment to compile in.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cel/cel.h"
#include "env_fixture.h"

namespace qmhub::cel {
namespace {

using testing::EventEnv;
using testing::PolicyEnv;

struct TypeCase {
  const char* expr;
  const char* type;  // the output type's name
};

// A row that does not compile ends the table, because ASSERT returns from this helper; the calling
// test still goes on to its next statement. A wrong type is only an EXPECT, so the rows after it
// are still checked.
void expectTypes(const Env& env, const std::vector<TypeCase>& cases) {
  for (const TypeCase& c : cases) {
    auto ast = env.Compile(c.expr);
    ASSERT_TRUE(ast.has_value()) << c.expr << "\n" << ast.error().message();
    EXPECT_EQ(ast->OutputTypeName(), c.type) << c.expr;
    // IsBool has to agree with the type name in both directions. A row typed dyn, such as
    // data.count, must answer false even though the value could turn out to be a bool at run time.
    EXPECT_EQ(ast->IsBool(), std::string(c.type) == "bool") << c.expr;
  }
}

// The declared value types drive these rows: data maps to dyn, so data.count stays dyn until a
// comparison makes it bool, while tags maps to string, so tags.env is a string. A macro over a map
// binds its variable to the key, which is why k.startsWith checks in tags.exists. Taking a
// duration from a time leaves a timestamp, and taking a time from a time leaves a duration.
TEST(CompileTest, EventFilterTypes) {
  expectTypes(EventEnv(), {
                              {"1 + 2 == 3", "bool"},
                              {"type", "string"},
                              {"type == 'agent.connected'", "bool"},
                              {"data.count > 3", "bool"},
                              {"data.count", "dyn"},
                              {"data['count']", "dyn"},
                              {"severity.at_least('warn') && tags['env'] == 'prod'", "bool"},
                              {"'env' in tags", "bool"},
                              {"tags.env", "string"},
                              {"has(tags.env) && has(data.x)", "bool"},
                              {"timestamp('2024-01-01T00:00:00Z') < time", "bool"},
                              {"time > timestamp('2024-01-01T00:00:00Z')", "bool"},
                              {"time - duration('1h')", "timestamp"},
                              {"time - time", "duration"},
                              {"time.getHours('Europe/Berlin') >= 9", "bool"},
                              {"tags.exists(k, k.startsWith('team'))", "bool"},
                              {"size(tags) > 0 || source.contains('x')", "bool"},
                              {"data.items.map(i, i.name)", "list(dyn)"},
                              {"subject.matches('^a+$') ? 1 : 2", "int"},
                          });
}

// Element types that differ widen to dyn, so [1, 'a'] is list(dyn) and {'a': 1, 'b': 'x'} keeps
// string keys with dyn values. An empty literal takes its type from its neighbours when it has
// any: [] + [1u] is list(uint) and [[1], []] is list(list(int)), but a bare [] is list(dyn). In
// the map macro with three arguments the middle one is the filter, so the element type comes from
// the last, here double(x).
TEST(CompileTest, LiteralsMacrosAndConversions) {
  expectTypes(EventEnv(), {
                              {"[1, 2].map(x, x * 2)", "list(int)"},
                              {"[1, 2].map(x, x > 1, double(x))", "list(double)"},
                              {"['a', 'b'].filter(s, s != 'a')", "list(string)"},
                              {"[1, 2, 3].exists_one(x, x > 2)", "bool"},
                              {"[1, 2].all(x, x > 0)", "bool"},
                              {"{'a': 1}", "map(string, int)"},
                              {"{'a': 1, 'b': 'x'}", "map(string, dyn)"},
                              {"{}", "map(dyn, dyn)"},
                              {"[]", "list(dyn)"},
                              {"[1, 'a']", "list(dyn)"},
                              {"[[1], []]", "list(list(int))"},
                              {"[] + [1u]", "list(uint)"},
                              {"{'a': [1]}.a[0]", "int"},
                              {"1u", "uint"},
                              {"1.5 + 2.0", "double"},
                              {"b'abc' + b'd'", "bytes"},
                              {"null", "null_type"},
                              {"int('12') + 1", "int"},
                              {"string(1) + 'x'", "string"},
                              {"dyn(1)", "dyn"},
                              {"type(1)", "type(int)"},
                              {"type(1) == int", "bool"},
                              {"int", "type(int)"},
                              {"duration('1h30m') == duration('90m')", "bool"},
                              {"size('é')", "int"},
                              {"1 < 2.5 && 2u > 1", "bool"},
                              {"-(1) == -1", "bool"},
                              {"!true || !!false", "bool"},
                              {"[1, 2].map(x, [x]).map(y, y[0])", "list(int)"},
                              {"[1].exists(x, [2].exists(x, x == 2))", "bool"},
                          });
}

// Selecting through a map of dyn gives dyn at any depth, so resource.labels.env needs no
// declaration of its own. The timestamp call turns such a value into a static timestamp that can
// be ordered against another.
TEST(CompileTest, PolicyTypes) {
  expectTypes(PolicyEnv(), {
                               {"action == 'deploy'", "bool"},
                               {"resource.labels.env == 'prod'", "bool"},
                               {"resource.public", "dyn"},
                               {"resource.public == true", "bool"},
                               {"has(resource.labels) && size(resource) == 0", "bool"},
                               {"timestamp(input.timestamp) > timestamp('2024-01-01T00:00:00Z')",
                                "bool"},
                               {"input", "map(string, dyn)"},
                               {"user in ['alice', 'bob']", "bool"},
                               {"context.roles.exists(r, r == 'admin')", "bool"},
                           });
}

struct IssueCase {
  const char* expr;
  std::vector<const char*> fragments;  // each must appear in the report
};

// Fragments are searched for separately, so a row can pin a position, a message or several reports
// at once, but not the order in which the reports appear.
void expectIssues(const Env& env, const std::vector<IssueCase>& cases) {
  for (const IssueCase& c : cases) {
    auto ast = env.Compile(c.expr);
    // The streamed text is evaluated only when the assertion fails, which is exactly when ast
    // holds a value that can be dereferenced.
    ASSERT_FALSE(ast.has_value()) << c.expr << " compiled to " << ast->OutputTypeName();
    EXPECT_TRUE(Is(ast.error(), kErrCompile)) << c.expr;
    for (const char* f : c.fragments) {
      EXPECT_NE(ast.error().message().find(f), std::string::npos)
          << c.expr << ": want " << f << " in\n"
          << ast.error().message();
    }
  }
}

// Positions are line and column counted from 1, and an overload failure points at the operator:
// the plus in 1 + 'a' is at column 3. Checking goes on after the first problem, so foo + bar
// reports both names. In [1].map(x, x) == [x] the last x, at column 19, is undeclared because the
// macro's variable ends with the macro. The all macro joins its conditions with &&, which is why a
// body that is an int is reported against that operator.
TEST(CompileTest, CheckIssues) {
  expectIssues(
      EventEnv(),
      {
          {"foo", {"ERROR: <input>:1:1: undeclared reference to 'foo'", " | foo\n | ^"}},
          {"type == 'a' && foo > 1", {"<input>:1:16: undeclared reference to 'foo'"}},
          {"1 + 'a'", {"<input>:1:3: found no matching overload for '+' applied to (int, string)"}},
          {"foo + bar",
           {"<input>:1:1: undeclared reference to 'foo'",
            "<input>:1:7: undeclared reference to 'bar'"}},
          {"1 + 'a' ||\n  nope",
           {"<input>:1:3: found no matching overload", "<input>:2:3: undeclared reference to 'nope'"}},
          {"severity.at_least(1)", {"'at_least' applied to string.(int)"}},
          {"at_least('a', 'b')", {"no matching overload for 'at_least'"}},
          {"frob(1)", {"undeclared reference to function 'frob'"}},
          {"type.size", {"type 'string' does not support field selection"}},
          {"has(type.x)", {"does not support field selection"}},
          {"1 == 1u", {"no matching overload for '=='"}},
          {"true ? 1 : 'a'", {"no matching overload for '?:'"}},
          {"[1].all(x, x)", {"no matching overload for '&&' applied to (bool, int)"}},
          {"(1).map(x, x)", {"type 'int' cannot be the range of a comprehension"}},
          {"{1.5: 1}", {"unsupported map key type 'double'"}},
          {"[1, 2].map(x, x)[0] + 'a'", {"applied to (int, string)"}},
          {"x", {"undeclared reference to 'x'"}},
          {"[1].map(x, x) == [x]", {"<input>:1:19: undeclared reference to 'x'"}},
          {"-'a'", {"no matching overload for '-' applied to (string)"}},
      });
}

// Each text here fails on its form, whatever is declared. The end of input is reported one column
// past the last character, so 1 + fails at column 4. C++ escapes are resolved first: '\\q' reaches
// the lexer as a backslash and a q, while 'a\nb' holds a real line break. The two long numbers are
// one past the largest signed and unsigned 64-bit values.
TEST(CompileTest, ParseIssues) {
  expectIssues(EventEnv(),
               {
                   {"has(1)", {"<input>:1:5: invalid argument to has() macro"}},
                   {"has(data)", {"invalid argument to has() macro"}},
                   {"[1].map(1, 2)", {"expected a simple name"}},
                   {"1 +", {"<input>:1:4: syntax error: unexpected end of input"}},
                   {"(1", {"expected ')'"}},
                   {"a = 1", {"unexpected character '='"}},
                   {"if", {"reserved identifier 'if'"}},
                   {"while + 1", {"reserved identifier 'while'"}},
                   {"'abc", {"unterminated string literal"}},
                   {"'a\nb'", {"newline in string literal"}},
                   {"'\\q'", {"invalid escape sequence"}},
                   {"b'\\u00e9'", {"unicode escape sequence in bytes literal"}},
                   {"'\\ud800'", {"invalid unicode code point"}},
                   {"9223372036854775808", {"int literal out of range"}},
                   {"18446744073709551616u", {"uint literal out of range"}},
                   {"1 2", {"syntax error: unexpected number '2'"}},
                   {"\xff", {"invalid UTF-8"}},
                   {"", {"unexpected end of input"}},
               });
}

TEST(CompileTest, DeclaredVariableShadowsTypeIdentifier) {
  // Without the declaration `type` is the type of types; with it, a string.
  auto bare = NewEnv({});
  ASSERT_TRUE(bare.has_value());
  auto ast = bare->Compile("type");
  ASSERT_TRUE(ast.has_value());
  EXPECT_EQ(ast->OutputTypeName(), "type(type)");
  // The declared variable hides only the identifier. In type(type) the outer name is still the
  // function and the inner one is the string variable, so the result equals the type string.
  expectTypes(EventEnv(), {{"type", "string"}, {"type(type) == string", "bool"}});
}

// The longest declared name wins: request.auth.user reads the key user of the variable
// request.auth, while request.size falls back to request and selects size from its int values. In
// the last row the macro's variable request hides both declarations, so request.auth is the 1 from
// the literal; resolved to the declared map it could not be compared with an int.
TEST(CompileTest, QualifiedVariableNames) {
  EnvOptions options;
  options.variables = {{"request.auth", Type::Map(Type::String(), Type::String())},
                       {"request", Type::Map(Type::String(), Type::Int())}};
  auto env = NewEnv(std::move(options));
  ASSERT_TRUE(env.has_value()) << env.error().message();
  expectTypes(*env, {{"request.auth.user", "string"},
                     {"request.size", "int"},
                     {".request.auth", "map(string, string)"},
                     {"[{'auth': 1}].all(request, request.auth == 1)", "bool"}});
}

TEST(CompileTest, EnvironmentDeclarationErrors) {
  struct Case {
    const char* name;
    EnvOptions options;
    const char* fragment;
  };
  // Wraps the declarations in otherwise default options, so a refusal can only come from what the
  // row declares.
  auto vars = [](std::vector<Variable> v) {
    EnvOptions o;
    o.variables = std::move(v);
    return o;
  };
  auto fns = [](std::vector<Function> f) {
    EnvOptions o;
    o.functions = std::move(f);
    return o;
  };
  std::vector<Case> cases;
  cases.push_back({"duplicate variable", vars({{"a", Type::Int()}, {"a", Type::String()}}),
                   "variable \"a\" declared twice"});
  cases.push_back({"bad variable name", vars({{"a-b", Type::Int()}}), "\"a-b\""});
  cases.push_back({"bad function name",
                   fns({{"a b", {GlobalOverload("x", {Type::Int()}, Type::Int())}}}), "\"a b\""});
  // The row declares size_string only once, so the clash is with an overload that the environment
  // already brings along itself.
  cases.push_back({"overload id reused",
                   fns({{"f", {GlobalOverload("size_string", {Type::Int()}, Type::Int())}}}),
                   "overload id \"size_string\" declared twice"});
  cases.push_back({"no overload id", fns({{"f", {GlobalOverload("", {Type::Int()}, Type::Int())}}}),
                   "without an id"});
  cases.push_back({"receiver without type", fns({{"f", {Overload{"f_r", true, {}, Type::Int()}}}}),
                   "has no receiver type"});
  // The options are moved into NewEnv, so the loop needs a mutable reference and each row can be
  // used only once.
  for (Case& c : cases) {
    auto env = NewEnv(std::move(c.options));
    ASSERT_FALSE(env.has_value()) << c.name;
    EXPECT_TRUE(Is(env.error(), kErrInvalidEnv)) << c.name;
    EXPECT_NE(env.error().message().find(c.fragment), std::string::npos)
        << c.name << ": " << env.error().message();
  }
}

// T is bound separately for each call. In lookup(m, 'a').first() the type of m binds T to
// list(double) for lookup, and first then binds its own T to double. With [].first() nothing fixes
// T and the result is dyn.
TEST(CompileTest, GenericCustomFunctionInfersThroughTypeParameters) {
  Type a = Type::Param("T");
  EnvOptions options;
  options.functions = {
      {"first", {ReceiverOverload("list_first", Type::List(a), {}, a)}},
      {"lookup",
       {GlobalOverload("lookup_map", {Type::Map(Type::String(), a), Type::String()}, a)}}};
  options.variables = {{"m", Type::Map(Type::String(), Type::List(Type::Double()))}};
  auto env = NewEnv(std::move(options));
  ASSERT_TRUE(env.has_value()) << env.error().message();
  expectTypes(*env, {{"[1, 2].first()", "int"},
                     {"lookup(m, 'a').first() > 1.0", "bool"},
                     {"[].first()", "dyn"},
                     {"'a'.size() == size([1])", "bool"}});
  // The inferred double has to show up in the later failure too, which proves that the checker
  // carried it through both calls.
  expectIssues(*env, {{"lookup(m, 'a').first() + 'x'", {"applied to (double, string)"}}});
}

}  // namespace
}  // namespace qmhub::cel
