// Comparisons of bound data with constants, over every way a caller can
// bind a map (a JSON-like value, a view of a data map or of a map of texts,
// a map of values, a mapping with keys of several kinds): each answer,
// value or error, is the language's, whatever the binding; evaluation by
// slots; the step budget of the comparisons.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "cel/program.h"
#include "env_fixture.h"
#include "kit/context.h"
#include "kit/time.h"

namespace qmhub::cel {
namespace {

// How tags and data are bound.
enum class Binding { kDynamic, kView, kValues, kMapping };

const char* bindingName(Binding b) {
  switch (b) {
    case Binding::kDynamic: return "dynamic";
    case Binding::kView: return "view";
    case Binding::kValues: return "values";
    case Binding::kMapping: return "mapping";
  }
  return "";
}

ValueEntries entriesOf(const Dynamic::Map& m) {
  ValueEntries out;
  for (const auto& [k, v] : m) out.emplace_back(Value::String(k), Value::FromDynamic(v));
  return out;
}

// A mapping with the same text members, and one member under an int key
// that no text selects.
Dynamic mappingOf(const Dynamic::Map& m) {
  Dynamic::Mapping pairs;
  pairs.emplace_back(Dynamic(int64_t{7}), Dynamic("seven"));
  for (const auto& [k, v] : m) pairs.emplace_back(Dynamic(k), v);
  return Dynamic::FromMapping(std::move(pairs));
}

// The values of one evaluation; tags and data are bound the given way.
struct Bound {
  std::map<std::string, std::string> tags = {{"env", "prod"}, {"team", "core"}, {"zone", "b"}};
  Dynamic::Map data = {{"count", 42.0},
                       {"name", "disk"},
                       {"ok", true},
                       {"none", nullptr},
                       {"nan", std::nan("")},
                       {"big", 9223372036854775808.0},
                       {"p53", 9007199254740992.0},
                       {"seven", int64_t{7}},
                       {"labels", Dynamic::Map{{"env", "prod"}}},
                       {"items", Dynamic::List{Dynamic::Map{{"n", 1.0}}, Dynamic::Map{{"n", 2.0}}}},
                       {"list", Dynamic::List{1.0, 2.0}}};
  Dynamic tagsDynamic, dataDynamic;

  Activation activation(Binding b) {
    Dynamic::Map tagMap;
    for (const auto& [k, v] : tags) tagMap.emplace(k, Dynamic(v));
    tagsDynamic = b == Binding::kMapping ? mappingOf(tagMap) : Dynamic(tagMap);
    dataDynamic = b == Binding::kMapping ? mappingOf(data) : Dynamic(data);
    Activation a;
    a.Bind("type", Value::String("state.applied"));
    a.Bind("severity", Value::Int(3));
    a.Bind("level", Value::Uint(3));
    a.Bind("ratio", Value::Double(0.5));
    a.Bind("stamp", Value::Timestamp(Time::Date(2024, 6, 1, 12)));
    switch (b) {
      case Binding::kDynamic:
      case Binding::kMapping:
        a.Bind("tags", tagsDynamic);
        a.Bind("data", dataDynamic);
        break;
      case Binding::kView:
        a.Bind("tags", Value::MapView(tags));
        a.Bind("data", Value::MapView(data));
        break;
      case Binding::kValues: {
        ValueEntries t;
        for (const auto& [k, v] : tags) t.emplace_back(Value::String(k), Value::String(v));
        a.Bind("tags", Value::Map(std::move(t)));
        a.Bind("data", Value::Map(entriesOf(data)));
        break;
      }
    }
    return a;
  }
};

Env filterEnv() {
  EnvOptions o;
  o.variables = {{"type", Type::String()},
                 {"severity", Type::Int()},
                 {"level", Type::Uint()},
                 {"ratio", Type::Double()},
                 {"tags", Type::Map(Type::String(), Type::String())},
                 {"data", Type::Map(Type::String(), Type::Dyn())},
                 {"stamp", Type::Timestamp()},
                 {"unset", Type::String()},
                 {"anything", Type::Dyn()}};
  auto env = NewEnv(std::move(o));
  EXPECT_TRUE(env.has_value()) << env.error().message();
  return *env;
}

Program plan(const Env& env, std::string_view text) {
  auto ast = env.Compile(text);
  EXPECT_TRUE(ast.has_value()) << text << "\n" << ast.error().message();
  if (!ast) ast = env.Compile("null");
  auto p = PlanProgram(env, *ast);
  EXPECT_TRUE(p.has_value()) << text;
  return *p;
}

struct Case {
  const char* expr;
  const char* want;  // the result's debug form, or "error: <fragment>"
};

void expectResult(const Result<Value>& v, const std::string& want, const std::string& what) {
  if (want.starts_with("error: ")) {
    ASSERT_FALSE(v.has_value()) << what << " gave " << v->DebugString();
    EXPECT_TRUE(Is(v.error(), kErrEval)) << what;
    EXPECT_NE(v.error().message().find(want.substr(7)), std::string::npos)
        << what << ": " << v.error().message();
  } else {
    ASSERT_TRUE(v.has_value()) << what << ": " << v.error().message();
    EXPECT_EQ(v->DebugString(), want) << what;
  }
}

TEST(BoundDataTest, ComparisonsWithConstantsGiveTheLanguagesAnswerForEveryBinding) {
  const std::vector<Case> cases = {
      // Variables of the declared kinds.
      {"type.startsWith('state.')", "true"},
      {"type.startsWith('state.applied.')", "false"},
      {"type.endsWith('.applied')", "true"},
      {"type.contains('te.ap')", "true"},
      {"type.contains('')", "true"},
      {"type == 'state.applied'", "true"},
      {"type != 'state.applied'", "false"},
      {"type < 'state.b'", "true"},
      {"type >= 'statf'", "false"},
      {"'state.b' > type", "true"},
      {"severity >= 2", "true"},
      {"severity > 3", "false"},
      {"2 <= severity", "true"},
      {"severity < 3.5", "true"},
      {"level > 2u", "true"},
      {"level > -1", "true"},
      {"ratio < 1", "true"},
      {"ratio == 0.5", "true"},
      {"ratio > 1u", "false"},
      // Members of maps, by name and by key.
      {"tags['env'] == 'prod'", "true"},
      {"tags.env == 'prod'", "true"},
      {"'prod' == tags['env']", "true"},
      {"tags['env'] != 'dev'", "true"},
      {"tags['zone'] < 'c'", "true"},
      {"tags['env'].startsWith('pr')", "true"},
      {"tags['missing'] == 'prod'", "error: no such key: \"missing\""},
      {"tags.missing == 'prod'", "error: no such key: \"missing\""},
      {"data.count > 10", "true"},
      {"data.count == 42", "true"},
      {"data.count == 42u", "true"},
      {"data.count >= 42.5", "false"},
      {"10 < data.count", "true"},
      {"data.name == 'disk'", "true"},
      {"data.name == 42", "false"},
      {"data.name != 42", "true"},
      {"data.name > 10", "error: no matching overload"},
      {"data.name.startsWith('di')", "true"},
      {"data.count.startsWith('4')", "error: no matching overload"},
      {"data.ok == true", "true"},
      {"data.ok != false", "true"},
      {"data.ok == 1", "false"},
      {"data.none == null", "true"},
      {"data.name == null", "false"},
      {"data.none != null", "false"},
      {"data.none > 1", "error: no matching overload"},
      {"data.nan == 1.0", "false"},
      {"data.nan != 1.0", "true"},
      {"data.nan < 1", "false"},
      {"data.nan >= 1u", "false"},
      {"data.big > 9223372036854775807", "false"},
      {"data.big < 18446744073709551615u", "true"},
      // JSON-like data may hold ints as well.
      {"data.seven > 6", "true"},
      {"data.seven == 7.0", "true"},
      {"data.seven < 7u", "false"},
      {"data.seven == 'seven'", "false"},
      {"data.seven.startsWith('7')", "error: no matching overload"},
      // An int or uint meets a double as a double: 2^53 + 1 is 2^53 then.
      {"data.p53 == 9007199254740992", "true"},
      {"data.p53 < 9007199254740993", "false"},
      {"data.p53 == 9007199254740993", "true"},
      {"data.p53 >= 9007199254740993u", "true"},
      {"data.p53 > -9007199254740993", "true"},
      {"data.count > 10 && data.p53 != 9007199254740993", "false"},
      {"data.big == 9223372036854775807 && data.big >= 9223372036854775807u", "true"},
      {"data.labels.env == 'prod'", "true"},
      {"data['labels']['env'] == 'prod'", "true"},
      {"data.labels.missing == 'prod'", "error: no such key: \"missing\""},
      {"data.name.inner == 'x'", "error: does not support field selection"},
      {"data.list == [1, 2]", "true"},
      {"data.list == 1", "false"},
      {"data.list > 1", "error: no matching overload"},
      {"data.labels == {'env': 'prod'}", "true"},
      {"data.labels != {'env': 'dev'}", "true"},
      {"data.missing > 1", "error: no such key: \"missing\""},
      // Errors that a decided operand absorbs, and those it does not.
      {"data.missing > 1 || true", "true"},
      {"true || data.missing > 1", "true"},
      {"data.missing > 1 && false", "false"},
      {"data.missing > 1 && true", "error: no such key"},
      {"data.name > 1 || data.count > 1", "true"},
      {"data.name > 1 || data.count < 1", "error: no matching overload"},
      {"type.startsWith('state.') && severity >= 2 && tags['env'] == 'prod' && data.count > 10",
       "true"},
      {"type.startsWith('state.') && severity >= 2 && tags['env'] == 'dev' && data.count > 10",
       "false"},
      {"type.startsWith('agent.') || data.count > 100 || tags.team == 'core'", "true"},
      {"type == 'a' || type == 'b' || type == 'c' || type == 'state.applied'", "true"},
      {"type == 'a' || type == 'b' || type == 'c' || type == 'd'", "false"},
      {"data.missing > 1 || data.count > 1", "true"},
      {"data.count > 1 && data.missing > 1", "error: no such key: \"missing\""},
      {"data.missing > 1 && data.count < 1", "false"},
      {"data.missing > 1 && data.name > 1", "error: no such key: \"missing\""},
      {"data.name > 1 && data.missing > 1", "error: no matching overload"},
      {"(data.count > 1 && severity >= 2) || (data.missing > 1 && type == 'x')", "true"},
      {"(data.count < 1 || severity < 2) && (data.missing > 1 || type == 'state.applied')",
       "false"},
      // Chains over numbers of every kind, decided in a row.
      {"severity >= 2.5 && data.count > 41u && level >= 3.0 && ratio < 1", "true"},
      {"data.count == 42 && data.count == 42u && data.count == 42.0 && data.count != 41u", "true"},
      {"severity > 3.0 || data.count < 42u || level < 3 || ratio > 1u", "false"},
      {"data.big > 9223372036854775807 || data.count < 42.0 || severity == 3", "true"},
      {"data.nan < 1 || data.nan >= 1 || data.nan == data.nan", "false"},
      {"data.nan < 1 || data.nan >= 1 || data.nan != 1", "true"},
      // Chains whose operand cannot be decided in place: a missing member,
      // a kind without an overload, an unbound variable; the first operand
      // that decides wins, else the first error.
      {"severity >= 2 && data.missing > 1 && type == 'state.applied'", "error: no such key"},
      {"severity >= 2 && data.missing > 1 && type == 'agent'", "false"},
      {"severity < 2 || data.name > 1 || type == 'state.applied'", "true"},
      {"severity < 2 || data.name > 1 || type == 'agent'", "error: no matching overload"},
      {"unset == 'x' && severity >= 2", "error: no value bound to variable \"unset\""},
      {"unset == 'x' && severity < 2", "false"},
      {"severity >= 2 && tags.missing == 'x' && data.missing > 1",
       "error: no such key: \"missing\""},
      {"data.list > 1 || data.labels == {'env': 'prod'}", "true"},
      // Other calls of a member with a constant, constants made of
      // constants.
      {"'env' in tags", "true"},
      {"'owner' in tags", "false"},
      {"type in ['agent.connected', 'state.applied']", "true"},
      {"data.count in [1, 42]", "true"},
      {"data.name in ['disk'] && !(data.name in ['net'])", "true"},
      {"severity in [1, 2]", "false"},
      {"data.count > -(1)", "true"},
      {"stamp > timestamp('2024-01-01T00:00:00Z')", "true"},
      {"stamp - duration('1h') < timestamp('2024-06-01T12:00:00Z')", "true"},
      {"stamp > timestamp('not a time')", "error: cannot convert"},
      {"data.count > 1 / 0", "error: division by zero"},
      {"data.name.matches('^d[a-z]+$')", "true"},
      {"data.name.matches('(')", "error: invalid regular expression"},
      // Locals of comprehensions.
      {"data.items.exists(i, i.n == 2)", "true"},
      {"data.items.all(i, i.n > 0)", "true"},
      {"data.items.exists(i, i.m == 2)", "error: no such key: \"m\""},
      {"[1, 2, 3].filter(x, x > 1) == [2, 3]", "true"},
      {"tags.all(k, k != 'owner')", "true"},
      {"tags.exists_one(k, k == 'env')", "true"},
      // Variables bound to other kinds than declared, and no binding.
      {"unset == 'x'", "error: no value bound to variable \"unset\""},
      {"unset == 'x' || true", "true"},
  };
  Env env = filterEnv();
  for (Binding b : {Binding::kDynamic, Binding::kView, Binding::kValues, Binding::kMapping}) {
    Bound bound;
    Activation act = bound.activation(b);
    for (const Case& c : cases) {
      Program p = plan(env, c.expr);
      const std::string what = std::string(c.expr) + " (" + bindingName(b) + ")";
      expectResult(p.Eval(Context::Background(), act), c.want, what);
      // A budget that suffices changes nothing.
      expectResult(p.Eval(Context::Background(), act, {.max_steps = 1000}), c.want,
                   what + " under a budget");
    }
  }
}

// The language has no integer wider than 64 bits: a member of JSON-like
// data that holds one (a Rego result, say) is the double nearest to it, as
// a JSON number of that size is, on the specialised paths and the general
// ones alike.
TEST(BoundDataTest, IntegersPastSixtyFourBitsAreTheNearestDouble) {
  const std::vector<Case> cases = {
      {"data.huge == 1.2193263113658588e23", "true"},
      {"[data.huge][0] == 1.2193263113658588e23", "true"},
      {"data.huge > 1e23", "true"},
      {"[data.huge][0] > 1e23", "true"},
      {"data.huge > 9223372036854775807", "true"},
      {"data.huge > 18446744073709551615u", "true"},
      {"data.neg < -9000000000000000000", "true"},
      {"data.neg == -9223372036854775808.0", "true"},
      {"type(data.huge) == double", "true"},
      {"data.huge / 2.0 < data.huge", "true"},
      {"data.huge + 1 > 0", "error: no matching overload"},
      {"data.huge.startsWith('1')", "error: no matching overload"},
  };
  Env env = filterEnv();
  for (Binding b : {Binding::kDynamic, Binding::kView, Binding::kValues, Binding::kMapping}) {
    Bound bound;
    bound.data.emplace("huge", Dynamic::Integer(false, "121932631136585886175176"));
    bound.data.emplace("neg", Dynamic::Integer(true, "9223372036854775809"));
    Activation act = bound.activation(b);
    for (const Case& c : cases) {
      Program p = plan(env, c.expr);
      expectResult(p.Eval(Context::Background(), act), c.want,
                   std::string(c.expr) + " (" + bindingName(b) + ")");
    }
  }
}

// The same evaluation, value or error, from two results.
std::string outcome(const Result<Value>& v) {
  return v ? "value " + v->DebugString() : "error " + v.error().message();
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(BoundDataTest, SpecialisedCallsAnswerAsTheGeneralOnesForErrorsAndOtherKinds) {
  // Each shape of a call of a path with a constant, X standing for the
  // path. Written as X it is decided in place; written as [X][0] the same
  // value reaches the general call. Both must give one answer, value or
  // error, whatever X holds: an error (a variable bound to one, or the
  // accumulator of a comprehension that failed), or a kind the call has
  // no overload for.
  const std::vector<std::string> shapes = {
      "X == 1",
      "X != 1",
      "X < 1",
      "X <= 1",
      "X > 1",
      "X >= 1",
      "1 == X",
      "1 < X",
      "X == 1.5",
      "X > 1u",
      "X == null",
      "X == 'a'",
      "X != 'a'",
      "X < 'b'",
      "X.startsWith('a')",
      "X.endsWith('a')",
      "X.contains('a')",
      "'a' in X",
      "X in [1, 2]",
      "X.m == 1",
      "X.m == 'a'",
      "X['m'] < 2",
      "X.m.startsWith('a')",
  };
  // Where the call stands: alone, negated, in a chain, beside a constant,
  // as a condition.
  const std::vector<std::string> contexts = {"E",      "!(E)",       "E || E",
                                             "E && E", "E || false", "(E) ? 1 : 2"};
  // The operands: variables, and locals of a comprehension (n).
  struct Operand {
    std::string path;     // what X is
    std::string wrapper;  // the expression around the call, E: the call
  };
  const std::vector<Operand> operands = {
      {"broken", "E"},
      {"listed", "E"},
      {"mapped", "E"},
      {"n", "[[1]].exists(n, E)"},
      {"n", "[{'m': [1]}].all(n, E)"},
      {"n", "[{'m': broken}].exists(n, E)"},
  };
  EnvOptions o;
  o.variables = {{"broken", Type::Dyn()}, {"listed", Type::Dyn()}, {"mapped", Type::Dyn()}};
  auto env = NewEnv(std::move(o));
  ASSERT_TRUE(env.has_value()) << env.error().message();
  Activation act;
  act.Bind("broken", Value::ErrorValue(Error("broken operand")));
  act.Bind("listed", Value::List({Value::Int(1)}));
  act.Bind("mapped", Value::Map({{Value::String("m"), Value::List({Value::Int(1)})}}));
  size_t compared = 0;
  for (const Operand& operand : operands) {
    for (const std::string& shape : shapes) {
      for (const std::string& context : contexts) {
        const std::string call = replaced(context, "E", shape);
        const std::string text = replaced(operand.wrapper, "E", call);
        const std::string fast = replaced(text, "X", operand.path);
        const std::string general = replaced(text, "X", "[" + operand.path + "][0]");
        auto fastAst = env->Compile(fast);
        if (!fastAst) continue;  // a shape the checker refuses for this operand
        Program p = plan(*env, fast);
        Program q = plan(*env, general);
        for (uint64_t budget : {uint64_t{0}, uint64_t{1000}}) {
          EXPECT_EQ(outcome(p.Eval(Context::Background(), act, {.max_steps = budget})),
                    outcome(q.Eval(Context::Background(), act, {.max_steps = budget})))
              << fast << " against " << general << " (budget " << budget << ")";
        }
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, shapes.size() * contexts.size());
}

TEST(BoundDataTest, AFailingPredicateFailsEveryMacro) {
  // A predicate that fails for an element fails the macro, whatever the
  // other elements give; exists_one counts with a local compared with an
  // int, which must not take the failure for a count that differs.
  const std::vector<std::string> macros = {
      "[0].exists_one(n, 12 / n > 1)",    "![0].exists_one(n, 12 / n > 1)",
      "[0, 4].exists_one(n, 12 / n > 1)", "[4, 0].exists_one(n, 12 / n > 1)",
      "[0].all(n, 12 / n > 1)",           "[0].exists(n, 12 / n > 1)",
      "[0].filter(n, 12 / n > 1) == []",  "[0].map(n, 12 / n) == [1]",
      "[0].exists_one(n, 12 % n == 0)",   "[0].exists_one(n, 12 / n > 1) || false",
  };
  Env env = filterEnv();
  Activation act;
  for (const std::string& m : macros) {
    Program p = plan(env, m);
    auto v = p.Eval(Context::Background(), act);
    ASSERT_FALSE(v.has_value()) << m << " gave " << v->DebugString();
    EXPECT_TRUE(Is(v.error(), kErrEval)) << m;
    EXPECT_NE(v.error().message().find("by zero"), std::string::npos)
        << m << ": " << v.error().message();
  }
}

TEST(BoundDataTest, AListIsIndexedByAnIntegralDoubleAtRunTime) {
  const std::vector<Case> cases = {
      {"data.items[data.count - 2.0] == 'b'", "true"},
      {"data.items[data.one] == 'b'", "true"},
      {"data.items[data.count - 3.0] == 'a'", "true"},
      {"data.items[data.half] == 'a'", "error: unsupported index value"},
      {"data.items[data.count] == 'a'", "error: index out of range"},
      {"data.items[data.count - 2.0 - 2.0] == 'a'", "error: index out of range"},
      {"data.items[1u] == 'b'", "true"},
      {"data.items['x'] == 'b'", "error: no matching overload"},
      {"data.labels[data.count - 2.0] == 'b'", "error: no such key"},
  };
  EnvOptions o;
  o.variables = {{"data", Type::Map(Type::String(), Type::Dyn())}};
  auto env = NewEnv(std::move(o));
  ASSERT_TRUE(env.has_value()) << env.error().message();
  Dynamic data = Dynamic::Map{{"items", Dynamic::List{"a", "b", "c"}},
                              {"count", 3.0},
                              {"one", 1.0},
                              {"half", 0.5},
                              {"labels", Dynamic::Map{{"env", "prod"}}}};
  Activation act;
  act.Bind("data", data);
  for (const Case& c : cases) {
    Program p = plan(*env, c.expr);
    expectResult(p.Eval(Context::Background(), act), c.want, c.expr);
  }
}

TEST(BoundDataTest, VariablesOfAnotherKindThanDeclaredFindNoOverload) {
  // A caller may bind a value of another kind than the declaration; the
  // overloads the checker chose decide then, as for any call.
  const std::vector<Case> cases = {
      {"type.startsWith('s')", "error: no matching overload for 'startsWith' applied to (int"},
      {"type == 'x'", "false"},
      {"type < 'x'", "error: no matching overload"},
      {"severity >= 2", "error: no matching overload for '>=' applied to (string, int)"},
      {"severity == 2", "false"},
      {"anything > 1", "true"},
      {"anything == 2.0", "true"},
  };
  Env env = filterEnv();
  Activation act;
  act.Bind("type", Value::Int(1));
  act.Bind("severity", Value::String("warn"));
  act.Bind("anything", Value::Uint(2));
  for (const Case& c : cases) {
    Program p = plan(env, c.expr);
    expectResult(p.Eval(Context::Background(), act), c.want, c.expr);
  }
}

TEST(BoundDataTest, MapViewsActAsMaps) {
  const std::vector<Case> cases = {
      {"size(tags)", "3"},
      {"'env' in tags", "true"},
      {"'owner' in tags", "false"},
      {"has(tags.env)", "true"},
      {"has(data.missing)", "false"},
      {"tags == {'env': 'prod', 'team': 'core', 'zone': 'b'}", "true"},
      {"tags", "{\"env\": \"prod\", \"team\": \"core\", \"zone\": \"b\"}"},
      {"data.labels", "{\"env\": \"prod\"}"},
      {"tags.map(k, k + '=' + tags[k])", "[\"env=prod\", \"team=core\", \"zone=b\"]"},
      {"data.items.map(i, i.n)", "[1, 2]"},
  };
  Env env = filterEnv();
  Bound bound;
  Activation act = bound.activation(Binding::kView);
  for (const Case& c : cases) {
    Program p = plan(env, c.expr);
    expectResult(p.Eval(Context::Background(), act), c.want, c.expr);
  }
  // A view handed back converts to the data it shows.
  Program p = plan(env, "tags");
  auto v = p.Eval(Context::Background(), act);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  auto d = v->ToDynamic();
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(*d, (Dynamic(Dynamic::Map{{"env", "prod"}, {"team", "core"}, {"zone", "b"}})));
}

TEST(BoundDataTest, AnActivationFindsEveryNameItBinds) {
  // Few names and many (past what its index holds), names that share
  // their start, a name bound twice: each look-up finds the last value
  // bound to that very name, and nothing for a name never bound.
  for (int count : {1, 5, 31, 32, 40, 100}) {
    Activation act;
    for (int i = 0; i < count; ++i) act.Bind("v" + std::to_string(i), Value::Int(i));
    act.Bind("v0", Value::String("again"));
    for (int i = 0; i < count; ++i) {
      const Value* v = act.Find("v" + std::to_string(i));
      ASSERT_NE(v, nullptr) << "v" << i << " of " << count;
      EXPECT_EQ(v->DebugString(), i == 0 ? "\"again\"" : std::to_string(i)) << count;
    }
    EXPECT_EQ(act.Find("v"), nullptr) << count;
    EXPECT_EQ(act.Find("v" + std::to_string(count)), nullptr) << count;
    EXPECT_EQ(act.Find(""), nullptr) << count;
  }
  // A program over an activation of many names reads the right ones.
  Env env = filterEnv();
  Bound bound;
  Activation act = bound.activation(Binding::kView);
  for (int i = 0; i < 40; ++i) act.Bind("extra" + std::to_string(i), Value::Int(i));
  Program p = plan(env, "type.startsWith('state.') && severity >= 2 && tags['env'] == 'prod'");
  expectResult(p.Eval(Context::Background(), act), "true", "forty more names");
  Program unset = plan(env, "severity >= 2 && unset == 'x'");
  expectResult(unset.Eval(Context::Background(), act),
               "error: no value bound to variable \"unset\"", "forty more names");
}

TEST(BoundDataTest, EvaluationBySlotsReadsTheValuesInTheProgramsOrder) {
  Env env = filterEnv();
  Program p = plan(env, "data.count > 10 && type.startsWith('state.') && tags.env == 'prod'");
  ASSERT_EQ(p.Variables(), (std::vector<std::string>{"data", "type", "tags"}));
  Bound bound;
  std::vector<Value> values = {Value::MapView(bound.data), Value::String("state.applied"),
                               Value::MapView(bound.tags)};
  auto v = p.Eval(Context::Background(), values);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_TRUE(v->AsBool());

  values[1] = Value::String("agent.connected");
  v = p.Eval(Context::Background(), values);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_FALSE(v->AsBool());

  // A slot past the given values is unbound.
  values.pop_back();
  values[1] = Value::String("state.applied");
  expectResult(p.Eval(Context::Background(), values), "error: no value bound to variable \"tags\"",
               "two of three slots");
}

TEST(BoundDataTest, ComparisonsCountTheStepsOfTheirParts) {
  // type.startsWith('state.') is three steps (the call, the variable, the
  // constant), severity >= 2 three more, && one: seven in all.
  Env env = filterEnv();
  Bound bound;
  Activation act = bound.activation(Binding::kView);
  struct Budget {
    const char* expr;
    uint64_t steps;
  };
  const Budget budgets[] = {
      {"type.startsWith('state.') && severity >= 2", 7},
      {"tags['env'] == 'prod'", 5},
      {"data.labels.env == 'prod'", 5},
      {"'env' in tags", 3},
      // The call, the variable, the list and its two members.
      {"type in ['agent.connected', 'state.applied']", 5},
      {"data.count > -(1)", 5},
      {"stamp > timestamp('2024-01-01T00:00:00Z')", 4},
      // The left operand fails at its member, before its constant, and
      // is absorbed: 1 + 3 + 3 steps.
      {"data.missing > 1 || severity >= 2", 7},
      // Chains: a && b && c && d is (a && b) && (c && d); each operator
      // counts one step, and is counted only when it is reached: when the
      // operands before its first one did not decide. The operands count
      // 3, 3, 5 and 4 steps here.
      {"type.startsWith('state.') && severity >= 2 && tags['env'] == 'prod' && data.count > 10",
       3 + 3 + 3 + 5 + 4},
      // a && b && c is (a && b) && c.
      {"severity >= 2 && tags['env'] == 'prod' && data.count > 10", 2 + 3 + 5 + 4},
      // The first operand decides: the right half is never entered.
      {"!(type.startsWith('agent.') && severity >= 2 && tags['env'] == 'prod' && "
       "data.count > 10)",
       1 + 2 + 3},
      // The second decides.
      {"!(severity >= 2 && type.startsWith('agent.') && tags['env'] == 'prod' && "
       "data.count > 10)",
       1 + 2 + 3 + 3},
      // The third decides, inside the right half.
      {"!(severity >= 2 && type.startsWith('state.') && tags['env'] == 'dev' && "
       "data.count > 10)",
       1 + 3 + 3 + 3 + 5},
      {"type == 'a' || type == 'b' || type == 'c' || type == 'state.applied'", 3 + 4 * 3},
      {"type == 'state.applied' || type == 'b' || type == 'c'", 2 + 3},
      {"type == 'a' || type == 'state.applied' || type == 'c'", 2 + 3 + 3},
      {"type == 'a' || type == 'b' || type == 'state.applied'", 2 + 3 + 3 + 3},
      // A chain of one.
      {"data.count > 10", 4},
      // An operand that fails is absorbed by the one that decides: the
      // tree's own count, up to the failing member.
      {"data.missing > 1 || severity >= 2 || type == 'x'", 2 + 3 + 3},
      {"!(severity >= 2 && data.missing > 1 && type == 'x')", 1 + 2 + 3 + 3 + 3},
  };
  for (const Budget& b : budgets) {
    Program p = plan(env, b.expr);
    auto enough = p.Eval(Context::Background(), act, {.max_steps = b.steps});
    ASSERT_TRUE(enough.has_value()) << b.expr << ": " << enough.error().message();
    EXPECT_TRUE(enough->AsBool()) << b.expr;
    auto short_ = p.Eval(Context::Background(), act, {.max_steps = b.steps - 1});
    ASSERT_FALSE(short_.has_value()) << b.expr;
    EXPECT_TRUE(Is(short_.error(), kErrEvalBudget)) << b.expr;
  }
}

}  // namespace
}  // namespace qmhub::cel
