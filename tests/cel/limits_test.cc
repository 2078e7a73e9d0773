/*
 * Checks that compiling and evaluating expressions stays bounded in nesting, length, steps and CPU
 * time, while long flat chains keep working. Most tests generate text by repetition, compile it in
 * the fixture's environment, then look for a fragment of the reported issue or plan and evaluate
 * the result. Brackets, calls and selections consume nesting depth, whereas a chain of binary
 * operators does not, however long it is. The last tests feed seeded random text to the compiler
 * and share one environment between threads.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cel/cel.h"
#include "cel/program.h"
#include "env_fixture.h"
#include "kit/context.h"

namespace qmhub::cel {
namespace {

using testing::EventEnv;

// A count of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(LimitsTest, DeepInputIsAParseIssueNotACrash) {
  struct Case {
    const char* name;
    std::string text;
    const char* fragment;
  };
  // Member and index chains count as nesting, one level for each step, unlike the operator chains
  // tested further down. The size case holds 100001 letters plus two quotes, 100003 characters in
  // all, so it passes the length limit without any nesting.
  const std::vector<Case> cases = {
      {"parentheses", repeat("(", 10000) + "1" + repeat(")", 10000), "nesting exceeds"},
      {"nested sums", repeat("1 + (", 10000) + "1" + repeat(")", 10000), "nesting exceeds"},
      {"nested products", repeat("2 * (", 300) + "1" + repeat(")", 300), "nesting exceeds"},
      {"negations", repeat("!", 10000) + "true", "nesting exceeds"},
      {"member chain", "data" + repeat(".a", 10000), "nesting exceeds"},
      {"index chain", "data" + repeat("['a']", 10000), "nesting exceeds"},
      {"lists", repeat("[", 10000) + repeat("]", 10000), "nesting exceeds"},
      {"maps", repeat("{1: ", 10000) + "1" + repeat("}", 10000), "nesting exceeds"},
      {"calls", repeat("size(", 10000) + "1" + repeat(")", 10000), "nesting exceeds"},
      {"conditionals", repeat("true ? 1 : ", 5000) + "2", "nesting exceeds"},
      {"comprehensions", repeat("[1].all(x, ", 5000) + "true" + repeat(")", 5000),
       "nesting exceeds"},
      {"size", "'" + std::string(100001, 'a') + "'", "exceeds the limit of 100000"},
  };
  Env env = EventEnv();
  for (const Case& c : cases) {
    auto ast = env.Compile(c.text);
    ASSERT_FALSE(ast.has_value()) << c.name;
    EXPECT_NE(ast.error().message().find(c.fragment), std::string::npos)
        << c.name << ": " << ast.error().message().substr(0, 200);
  }
}

// A chain of one logical operator is one level however long: it compiles
// and evaluates (a balanced tree, so no deep recursion either way).
TEST(LimitsTest, LongLogicalChainsCompileAndEvaluate) {
  Env env = EventEnv();
  // In the second text 10001 false operands come before the one true, so the result is right only
  // if the last operand is reached.
  for (const std::string& text : {"true" + repeat(" && true", 10000),
                                  "false" + repeat(" || false", 10000) + " || true"}) {
    auto ast = env.Compile(text);
    ASSERT_TRUE(ast.has_value()) << ast.error().message().substr(0, 200);
    auto program = PlanProgram(env, *ast);
    ASSERT_TRUE(program.has_value());
    // The texts use literals only, so an empty activation is enough.
    auto v = program->Eval(Context::Background(), Activation());
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_TRUE(v->AsBool());
  }
}

// So is a chain of arithmetic or comparisons, which keeps its order: its
// calls nest to the left (an int overflow shows where it was grouped).
TEST(LimitsTest, LongOperatorChainsCompileAndEvaluate) {
  struct Case {
    std::string text;
    const char* want;  // the result's debug form, or "error: <fragment>"
  };
  // Grouping shows in the results: 10 - 2 + 3 - 4 is 7 from the left but would be 9 from the
  // right, and the largest int + 1 - 1 overflows only when the addition comes first. The longest
  // text is 1 + 2 * 49000 = 98001 characters, just within the length limit of 100000. In the last
  // case "1" and 300 terms of four characters fill 1201 columns, then a space, which puts the
  // offending '+' at column 1203.
  const std::vector<Case> cases = {
      {"1" + repeat("+1", 49000), "49001"},
      {"1000" + repeat(" - 1", 300), "700"},
      {"2" + repeat(" * 1", 300) + " / 2", "1"},
      {"10 - 2 + 3 - 4", "7"},
      {"1 < 2" + repeat(" == true", 300), "true"},
      {"size('a'" + repeat(" + 'b'", 300) + ")", "301"},
      {"size(severity" + repeat(" + severity", 1000) + ")", "4004"},
      {"size([1]" + repeat(" + [1]", 300) + ")", "301"},
      {"9223372036854775807 - 1 + 1", "9223372036854775807"},
      {"9223372036854775807 + 1 - 1", "error: overflow"},
      {"1" + repeat(" + 1", 300) + " + (1 / 0)", "error: division by zero"},
      {"1" + repeat(" + 1", 300) + " + 'a'",
       "compile: 1:1203: found no matching overload for '+' applied to (int, string)"},
  };
  Env env = EventEnv();
  Activation act;
  act.Bind("severity", Value::String("info"));
  for (const Case& c : cases) {
    const std::string want = c.want;
    auto ast = env.Compile(c.text);
    // A third kind of expectation, beside a value and an evaluation error: the text must fail to
    // compile, so there is no program to plan or run. The prefix is nine characters, hence
    // substr(9).
    if (want.starts_with("compile: ")) {
      ASSERT_FALSE(ast.has_value()) << c.text.substr(0, 80);
      EXPECT_NE(ast.error().message().find(want.substr(9)), std::string::npos)
          << ast.error().message().substr(0, 300);
      continue;
    }
    ASSERT_TRUE(ast.has_value()) << ast.error().message().substr(0, 200);
    auto program = PlanProgram(env, *ast);
    ASSERT_TRUE(program.has_value()) << program.error().message();
    auto v = program->Eval(Context::Background(), act);
    if (want.starts_with("error: ")) {
      ASSERT_FALSE(v.has_value()) << c.text.substr(0, 80);
      EXPECT_NE(v.error().message().find(want.substr(7)), std::string::npos) << v.error().message();
    } else {
      ASSERT_TRUE(v.has_value()) << c.text.substr(0, 80) << ": " << v.error().message();
      EXPECT_EQ(v->DebugString(), want) << c.text.substr(0, 80);
    }
  }
}

// Every call and operand of a chain counts against a step budget, as
// nested calls do: n texts joined by n - 1 operators take 2n - 1 steps.
TEST(LimitsTest, AChainCountsEveryStepAgainstABudget) {
  Env env = EventEnv();
  Activation act;
  act.Bind("severity", Value::String("info"));
  for (int n : {2, 3, 20, 1000}) {
    std::string text = "size(severity" + repeat(" + severity", n - 1) + ")";
    auto ast = env.Compile(text);
    ASSERT_TRUE(ast.has_value()) << ast.error().message().substr(0, 200);
    auto program = PlanProgram(env, *ast);
    ASSERT_TRUE(program.has_value());
    // For n = 3 there are three reads of severity and two additions, five steps, and the size()
    // call makes six.
    const uint64_t steps = 2 * static_cast<uint64_t>(n) - 1 + 1;  // and size()
    auto ok = program->Eval(Context::Background(), act, {.max_steps = steps});
    ASSERT_TRUE(ok.has_value()) << n << ": " << ok.error().message();
    EXPECT_EQ(ok->DebugString(), std::to_string(4 * n));
    // The budget is inclusive: exactly the needed number of steps succeeds, and one fewer must
    // fail with the budget error in particular, not just with some error.
    auto short_of_one = program->Eval(Context::Background(), act, {.max_steps = steps - 1});
    ASSERT_FALSE(short_of_one.has_value()) << n;
    EXPECT_TRUE(Is(short_of_one.error(), kErrEvalBudget)) << short_of_one.error().message();
  }
}

TEST(LimitsTest, InputWithinTheLimitsCompiles) {
  Env env = EventEnv();
  // The 200 parentheses stay below the nesting limit. The list has 20001 elements in about 60000
  // characters; its elements are siblings, so they add length but no depth.
  for (const std::string& text : {repeat("(", 200) + "1" + repeat(")", 200) + " == 1",
                                  "true" + repeat(" && true", 200),
                                  "[" + repeat("1, ", 20000) + "1].size() > 0"}) {
    auto ast = env.Compile(text);
    ASSERT_TRUE(ast.has_value()) << ast.error().message().substr(0, 200);
    EXPECT_TRUE(ast->IsBool());
  }
}

// Counts the CPU time of all threads in the process rather than elapsed time, so waiting on a busy
// machine does not add to it. Only the difference between two readings is of use.
double cpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// head, then as many terms (joined by sep) as fit in max bytes with tail.
std::string fill(std::string_view head, std::string_view term, std::string_view sep,
                 std::string_view tail, size_t max = 4096) {
  std::string out(head);
  out += term;
  // The tail is counted before each addition, so the finished text stays within max as long as
  // head, one term and tail fit. With "size(", "[1]", "+" and ") > 0" the first term makes 13
  // characters with the tail, and 1020 more of four each bring it to 4093.
  while (out.size() + sep.size() + term.size() + tail.size() <= max) {
    out += sep;
    out += term;
  }
  out += tail;
  return out;
}

// Filters at an event stream's length limit whose every term makes the
// checker try overloads, join element types or bind type parameters: ten
// of them check in far less than a second of CPU in all (a checker that
// copies what it inferred for every trial takes seconds).
TEST(LimitsTest, LongFiltersCheckInLinearTime) {
  struct Case {
    std::string text;
    const char* type;  // the checked output type
  };
  // Lists of empty lists have no element type to start from and end as list(list(dyn)), and mixing
  // 1u with ints gives list(dyn). The type "dyn" in the last entry marks a text that must be
  // refused, not an output type.
  const std::vector<Case> cases = {
      {fill("size(", "[1]", "+", ") > 0"), "bool"},
      {fill("size(", "[]", "+", ") == 0"), "bool"},
      {fill("size(", "[[1]]", "+", ") > 0"), "bool"},
      {fill("size(", "dyn([1])", "+", ") > 0"), "bool"},
      {fill("size(", "[data]", "+", ") > 0"), "bool"},
      {fill("size(", "data.a", "+", ") > 0"), "bool"},
      {fill("[", "1", ",", "].size() > 0"), "bool"},
      {fill("[", "[]", ",", "]"), "list(list(dyn))"},
      {fill("[1u, ", "1", ",", "]"), "list(dyn)"},
      {fill("", "{'k': []}", "+", ""), "dyn"},
  };
  Env env = EventEnv();
  // Read after the environment and the texts are built, so that only the compilations are
  // measured.
  const double before = cpuSeconds();
  for (const Case& c : cases) {
    ASSERT_LE(c.text.size(), 4096u);
    // The lower bound keeps the timing meaningful: a term or separator that left the text much
    // shorter would make the test pass on small inputs.
    ASSERT_GT(c.text.size(), 4000u);
    auto ast = env.Compile(c.text);
    if (std::string_view(c.type) == "dyn") {
      // Maps have no "+": the issue is found, and quickly too.
      ASSERT_FALSE(ast.has_value()) << c.text.substr(0, 40);
      EXPECT_NE(ast.error().message().find("found no matching overload for '+'"),
                std::string::npos);
      continue;
    }
    ASSERT_TRUE(ast.has_value()) << c.text.substr(0, 40) << ": "
                                 << ast.error().message().substr(0, 200);
    EXPECT_EQ(ast->OutputTypeName(), c.type) << c.text.substr(0, 40);
  }
  const double spent = cpuSeconds() - before;
  EXPECT_LT(spent, 1.0) << "CPU seconds for ten filters at the length limit";
}

TEST(LimitsTest, OwnLimitsApply) {
  EnvOptions options;
  // With these limits "1+1+1+1+1" passes, being nine characters and a flat chain. "[[[1]]]" has
  // only seven characters, so depth is what refuses it, and the quoted word is twelve characters
  // with its quotes, so length does.
  options.limits = {.max_depth = 3, .max_code_points = 10};
  auto env = NewEnv(std::move(options));
  ASSERT_TRUE(env.has_value());
  EXPECT_TRUE(env->Compile("1 + 1").has_value());
  EXPECT_TRUE(env->Compile("1+1+1+1+1").has_value());
  EXPECT_FALSE(env->Compile("[[[1]]]").has_value());
  EXPECT_FALSE(env->Compile("'abcdefghij'").has_value());
}

// A bounded random corpus: token soup and mutations of valid filters must
// give an Ast or an issue report, never a crash (run under the sanitizers).
TEST(LimitsTest, RandomCorpusCompilesCleanly) {
  // Some pieces are broken on purpose: an unclosed string, a cut escape, a lone UTF-8 lead byte,
  // and number prefixes with no digits after them.
  const std::vector<std::string> pieces = {
      "(", ")", "[", "]", "{", "}", ".", ",", ":", "?", "+", "-", "*", "/", "%", "!", "==",
      "!=", "<", "<=", ">", ">=", "&&", "||", " in ", "1", "2u", "3.5", "'s'", "b'b'",
      "\"\"\"t\"\"\"", "r'\\d'", "true", "null", "type", "data", "tags", "severity", "time",
      "x", "has", "all", "exists", "exists_one", "map", "filter", "size", "at_least",
      "timestamp", "int", "'\\", "'\\u12", "\xc3", "é", " ", "\n", "//c\n", "if", "0x", "1e"};
  const std::vector<std::string> seeds = {
      "severity.at_least('warn') && tags['env'] == 'prod'",
      "data.items.exists(i, i.count > 3 || has(i.name))",
      "[1, 2].map(x, x * 2) == [2, 4] ? type : source",
      "{'a': [1u, 2u]}.a.filter(v, v > 1u).size() == 1",
      "timestamp('2024-01-01T00:00:00Z') < time && !('k' in tags)"};
  // The fixed seed and plain remainders, in place of library distributions, give the same texts on
  // each run, so a failing round can be repeated. Changing the pieces, the seeds or the order of
  // the draws changes the whole corpus.
  std::mt19937 rng(20240101);
  Env env = EventEnv();
  int compiled = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    // Even rounds join 0 to 39 random pieces, so empty input occurs too. Odd rounds make one to
    // four edits to a valid filter, which keeps many texts close to the grammar.
    if (round % 2 == 0) {
      int n = static_cast<int>(rng() % 40);
      for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    } else {
      text = seeds[rng() % seeds.size()];
      int edits = 1 + static_cast<int>(rng() % 4);
      // The check for empty text protects the remainder below from a division by zero. Since at is
      // below the size, erase and insert get a valid position, and erase stops at the end by
      // itself.
      for (int i = 0; i < edits && !text.empty(); ++i) {
        size_t at = rng() % text.size();
        switch (rng() % 3) {
          case 0: text.erase(at, 1 + rng() % 3); break;
          case 1: text.insert(at, pieces[rng() % pieces.size()]); break;
          // Any byte value may be written, so the text can stop being valid UTF-8.
          default: text[at] = static_cast<char>(rng() % 256); break;
        }
      }
    }
    auto ast = env.Compile(text);
    if (ast.has_value()) {
      ++compiled;
      EXPECT_FALSE(ast->OutputTypeName().empty());
    } else {
      // rfind with position 0 can match only at the start, which makes this a prefix test: a
      // refusal has to be a formatted issue with its source position.
      EXPECT_EQ(ast.error().message().rfind("ERROR: <input>:", 0), 0u) << text;
    }
  }
  EXPECT_GT(compiled, 0);  // the mutations reach the checker, not only the lexer
}

TEST(LimitsTest, OneEnvironmentCompilesFromManyThreads) {
  Env env = EventEnv();
  // An empty second string means that the text must not compile: foo is undeclared, and an int
  // cannot be added to a string.
  const std::vector<std::pair<std::string, std::string>> work = {
      {"severity.at_least('warn') && tags['env'] == 'prod'", "bool"},
      {"data.count", "dyn"},
      {"[1, 2].map(x, x * 2)", "list(int)"},
      {"{'a': 1}", "map(string, int)"},
      {"type", "string"},
      {"foo", ""},
      {"1 + 'a'", ""},
      {"data.items.filter(i, i.ok == true).size()", "int"}};
  std::vector<std::thread> threads;
  // One slot per thread, sized before the threads start, so the counters need no lock and the
  // vector never reallocates under them.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // The offset t starts each thread at a different entry, so different texts, valid and
        // refused, tend to be compiled at the same time in the shared environment.
        const auto& [text, want] = work[(t + i) % work.size()];
        auto ast = env.Compile(text);
        std::string got = ast.has_value() ? ast->OutputTypeName() : "";
        if (got != want) ++failures[t];
      }
    });
  }
  // The joins must come before the counters are read; they make each thread's writes visible here.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace qmhub::cel
