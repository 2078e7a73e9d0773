// The expression filter: compilation failures and what Match decides.

#include "events/filter.h"

#include <gtest/gtest.h>

#include "kit/result_testing.h"
#include "logging/capture_testing.h"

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

TEST(FilterTest, EvaluationFailuresExcludeTheEventWithOneWarningEach) {
  qmhub::testing::CapturedLog cap;
  auto loud = CompileFilter("severity.at_least('loud')", cap.log);
  ASSERT_TRUE(loud) << errText(loud);
  const Event a = event(kSeverityCritical);
  const Event b = event(kSeverityDebug);
  EXPECT_FALSE((*loud)->Match(a));
  EXPECT_FALSE((*loud)->Match(b));
  auto recs = cap.Records("events: filter eval failed (excluding event)");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].value("event_id", ""), a.ID);
  EXPECT_EQ(recs[1].value("event_id", ""), b.ID);
  EXPECT_EQ(recs[0].value("expression", ""), "severity.at_least('loud')");
  EXPECT_NE(recs[0].value("error", "").find("at_least: unknown threshold \"loud\""),
            std::string::npos)
      << recs[0].dump();

  auto missing = CompileFilter("tags['env'] == 'prod'", cap.log);
  ASSERT_TRUE(missing) << errText(missing);
  EXPECT_FALSE((*missing)->Match(event(kSeverityInfo)));
  EXPECT_EQ(cap.Records("events: filter eval failed (excluding event)").size(), 3u);
}

}  // namespace
}  // namespace qmhub::events
