// The expression filter: compilation failures and what Match decides.

#include "events/filter.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "kit/result_testing.h"
#include "logging/capture_testing.h"
#include "metrics/registry.h"

namespace qmhub::events {
namespace {

using qmhub::testing::errText;

Event event(Severity sev, std::optional<Tags> tags = std::nullopt,
            std::optional<Data> data = std::nullopt) {
  auto e = NewEvent("agent.connect", "tests");
  EXPECT_TRUE(e) << errText(e);
  e->Severity = sev;
  e->Tags = std::move(tags);
  e->Data = std::move(data);
  return *e;
}

TEST(FilterTest, CompileFailuresWrapTheInvalidFilterSentinel) {
  struct Case {
    std::string expr, want;  // want: the whole text, or its start when it ends in "..."
  };
  const Case cases[] = {
      {"type", "events: invalid filter: expression must return bool, got string"},
      {"   ", "events: invalid filter: expression is empty (pass nil to WithFilter for no-filter)"},
      {"", "events: invalid filter: expression is empty (pass nil to WithFilter for no-filter)"},
      {"data", "events: invalid filter: expression must return bool, got map(string, dyn)"},
      {"foo(", "events: invalid filter: ERROR: <input>:1:..."},
      {"id == 'x'", "events: invalid filter: ERROR: <input>:1:1: undeclared reference to 'id'..."},
  };
  for (const auto& c : cases) {
    auto f = CompileFilter(c.expr);
    ASSERT_FALSE(f) << c.expr;
    EXPECT_TRUE(Is(f.error(), kErrInvalidFilter)) << c.expr;
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(f.error().message().starts_with(c.want.substr(0, c.want.size() - 3)))
          << c.expr << ": " << f.error().message();
    } else {
      EXPECT_EQ(f.error().message(), c.want) << c.expr;
    }
  }
}

TEST(FilterTest, MatchDecidesOverTheEventsFields) {
  const Event warn_prod = event(kSeverityWarn, Tags{{"env", "prod"}});
  const Event info_prod = event(kSeverityInfo, Tags{{"env", "prod"}});
  const Event bare = event(kSeverityInfo);
  Event counted = event(kSeverityInfo, std::nullopt, Data{{"count", Dynamic(5.0)}});
  Event old = bare;
  old.Time = *ParseRFC3339("2023-06-01T00:00:00Z");

  struct Case {
    std::string expr;
    const Event* e;
    bool want;
  };
  const Case cases[] = {
      {"severity.at_least('warn') && tags['env'] == 'prod'", &warn_prod, true},
      {"severity.at_least('warn') && tags['env'] == 'prod'", &info_prod, false},
      {"'env' in tags", &bare, false},
      {"'env' in tags", &info_prod, true},
      {"data.count > 3", &counted, true},
      {"data.count > 3", &bare, false},
      {"time > timestamp('2024-01-01T00:00:00Z')", &bare, true},
      {"time > timestamp('2024-01-01T00:00:00Z')", &old, false},
      {"type == 'agent.connect' && source == 'tests' && subject == '' && correlation_id == ''",
       &bare, true},
      {"severity == 'info'", &bare, true},
  };
  for (const auto& c : cases) {
    auto f = CompileFilter(c.expr, logging::Logger::Discard());
    ASSERT_TRUE(f) << c.expr << ": " << errText(f);
    EXPECT_EQ((*f)->Match(*c.e), c.want) << c.expr;
    EXPECT_EQ((*f)->Expression(), c.expr);
  }
}

TEST(FilterTest, AtLeastReadsSeverityNamesWithTheirAliases) {
  auto f = CompileFilter("severity.at_least('WARNING')", logging::Logger::Discard());
  ASSERT_TRUE(f) << errText(f);
  for (Severity s :
       {kSeverityDebug, kSeverityInfo, kSeverityWarn, kSeverityError, kSeverityCritical}) {
    EXPECT_EQ((*f)->Match(event(s)), s >= kSeverityWarn) << s.String();
  }
  auto fatal = CompileFilter(" severity.at_least('fatal') ", logging::Logger::Discard());
  ASSERT_TRUE(fatal) << errText(fatal);
  EXPECT_EQ((*fatal)->Expression(), " severity.at_least('fatal') ") << "compiled as received";
  EXPECT_TRUE((*fatal)->Match(event(kSeverityCritical)));
  EXPECT_FALSE((*fatal)->Match(event(kSeverityError)));
}

TEST(FilterTest, AtLeastDecidesForEverySeverityAndThreshold) {
  // Each row: a threshold, and for the events of severity unknown (0),
  // debug ... critical (1 to 5) and one past the table (9), whether the
  // filter matches, alone and as one operand of a chain. An event whose
  // severity is no known one matches no threshold.
  struct Row {
    const char* threshold;
    std::array<bool, 7> want;  // severities 0, 1, 2, 3, 4, 5, 9
  };
  const Row rows[] = {
      {"debug", {false, true, true, true, true, true, false}},
      {"info", {false, false, true, true, true, true, false}},
      {"warn", {false, false, false, true, true, true, false}},
      {"warning", {false, false, false, true, true, true, false}},
      {"Error", {false, false, false, false, true, true, false}},
      {"critical", {false, false, false, false, false, true, false}},
      {"fatal", {false, false, false, false, false, true, false}},
  };
  const uint8_t severities[] = {0, 1, 2, 3, 4, 5, 9};
  for (const Row& row : rows) {
    const std::string alone = fmt::format("severity.at_least('{}')", row.threshold);
    const std::string chained =
        fmt::format("type.startsWith('agent.') && {} && tags['env'] == 'prod'", alone);
    for (const std::string& expr : {alone, chained}) {
      auto f = CompileFilter(expr, logging::Logger::Discard());
      ASSERT_TRUE(f) << expr << ": " << errText(f);
      for (size_t i = 0; i < std::size(severities); ++i) {
        const Event e = event(Severity(severities[i]), Tags{{"env", "prod"}});
        EXPECT_EQ((*f)->Match(e), row.want[i]) << expr << " for severity " << int(severities[i]);
      }
    }
  }
}

// A failing filter excludes every event it fails on, logs the first failure
// only (its expression cut to 256 bytes) and counts every one.
TEST(FilterTest, EvaluationFailuresExcludeTheEventLoggedOnceAndCounted) {
  qmhub::testing::CapturedLog cap;
  auto reg = metrics::NewRegistry();
  auto m = NewMetrics(&reg);
  ASSERT_TRUE(m) << errText(m);
  auto loud = CompileFilter("severity.at_least('loud')", cap.log, *m);
  ASSERT_TRUE(loud) << errText(loud);
  const Event a = event(kSeverityCritical);
  for (int i = 0; i < 200; ++i) EXPECT_FALSE((*loud)->Match(i == 0 ? a : event(kSeverityDebug)));
  auto recs = cap.Records("events: filter eval failed (excluding event)");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].value("event_id", ""), a.ID);
  EXPECT_EQ(recs[0].value("expression", ""), "severity.at_least('loud')");
  EXPECT_NE(recs[0].value("error", "").find("at_least: unknown threshold \"loud\""),
            std::string::npos)
      << recs[0].dump();
  EXPECT_NE(reg.Gatherer().Expose().find("qmhub_events_filter_failures_total 200"),
            std::string::npos)
      << reg.Gatherer().Expose();

  // Another subscription's filter logs its own first failure; a long
  // expression shows its first 256 bytes and its length.
  std::string long_expr = "tags['env'] == 'prod'";
  while (long_expr.size() < 1000) long_expr += " || tags['env'] == 'prod'";
  auto missing = CompileFilter(long_expr, cap.log, *m);
  ASSERT_TRUE(missing) << errText(missing);
  EXPECT_FALSE((*missing)->Match(event(kSeverityInfo)));
  EXPECT_FALSE((*missing)->Match(event(kSeverityInfo)));
  recs = cap.Records("events: filter eval failed (excluding event)");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].value("expression", ""),
            long_expr.substr(0, 256) + "... (" + std::to_string(long_expr.size()) + " bytes)");
}

// Work is bounded: too long or too costly expressions are refused, an
// evaluation past its step budget excludes the event, and an ended context
// stops the evaluation.
TEST(FilterTest, WorkIsBoundedAtCompilationAndEvaluation) {
  struct Refused {
    std::string name, expr, want;
  };
  const std::string nested3 = "[1,2].all(a, [1,2].all(b, [1,2].all(c, a + b + c > 0)))";
  std::vector<Refused> refused = {
      {"too long", "type == '" + std::string(5000, 'x') + "'",
       "events: invalid filter: expression of 5010 bytes is longer than 4096"},
      {"three nested comprehensions", nested3,
       "events: invalid filter: expression too costly: "},
  };
  for (const auto& r : refused) {
    auto f = CompileFilter(r.expr);
    ASSERT_FALSE(f) << r.name;
    EXPECT_TRUE(f.error().message().starts_with(r.want)) << r.name << ": " << f.error().message();
  }
  // Two levels pass compilation; over a big list the step budget ends the
  // evaluation, which excludes the event.
  qmhub::testing::CapturedLog cap;
  auto f = CompileFilter(
      "data.items.all(x, data.items.exists(y, y == 2.0) || x == 1.0)", cap.log);
  ASSERT_TRUE(f) << errText(f);
  Data d{{"items", Dynamic(Dynamic::List(2000, Dynamic(1.0)))}};
  EXPECT_FALSE((*f)->Match(event(kSeverityInfo, std::nullopt, d)));
  auto recs = cap.Records("events: filter eval failed (excluding event)");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_NE(recs[0].value("error", "").find("step budget"), std::string::npos) << recs[0].dump();
  // An ended context ends it as well.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto small = CompileFilter("type == 'agent.connect'");
  ASSERT_TRUE(small);
  EXPECT_TRUE((*small)->Match(event(kSeverityInfo)));
  EXPECT_FALSE((*small)->Match(event(kSeverityInfo), ctx));
}

// A light expression is one a stream's events may be matched against on
// the thread that hands them to every stream: no comprehension, few nodes.
TEST(FilterTest, OnlyShortExpressionsWithoutComprehensionsAreLight) {
  std::string long_chain = "type == 't0'";
  for (int i = 1; i < 12; ++i) long_chain += " || type == 't" + std::to_string(i) + "'";
  const struct {
    std::string expr;
    bool light;
  } cases[] = {
      {"type == 'agent.connect'", true},
      {"severity.at_least('info') && tags['env'] == 'prod'", true},
      {"source.startsWith('agent') && !('debug' in tags) && data.size() < 10", true},
      {"data.items.exists(x, x == 1.0)", false},
      {"tags.all(k, k != 'secret')", false},
      {long_chain, false},
  };
  for (const auto& c : cases) {
    auto f = CompileFilter(c.expr);
    ASSERT_TRUE(f) << c.expr << ": " << errText(f);
    EXPECT_EQ((*f)->Light(), c.light) << c.expr;
  }
}

}  // namespace
}  // namespace qmhub::events
