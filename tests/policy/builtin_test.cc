// The built-in rule evaluator: each rule kind on passing and failing input,
// the header and builder refusals, the time window in zones, the cache and
// the evaluation boundary.

#include "policy/builtin_evaluator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <thread>

#include "kit/result_testing.h"
#include "policy/builtin_rules.h"
#include "policy/cache_key.h"
#include "policy_fixtures.h"

namespace qmhub::policy {
namespace {

using qmhub::testing::errText;

// The id defaults to "p", which the expected error texts quote. Severity is set to high here so
// that the tests can see it carried over to the violations.
Policy builtinPolicy(std::string code, std::string id = "p") {
  Policy p = testPolicy(std::move(id));
  p.Severity = audit::kSeverityHigh;
  p.Code = std::move(code);
  return p;
}

// User, action, resource and context keep their defaults, which is enough for time-window rules,
// as those are tested on the timestamp alone.
EvaluationInput at(Time t) {
  EvaluationInput in;
  in.Timestamp = t;
  return in;
}

// Each call makes a new policy with the id "p", so two calls on one evaluator share a cache entry
// exactly when their code is the same.
Result<EvaluationResult> evaluate(BuiltinEvaluator& ev, const std::string& code,
                                  const EvaluationInput& in) {
  return ev.Evaluate(Context(), builtinPolicy(code), in);
}

// One row: a code, an input, and the violations expected as
// (path, expected, actual) in order; an empty list means allowed.
struct Want {
  // An empty message means the row leaves the message unchecked; the other three texts are
  // compared even when empty.
  std::string path, expected, actual, message;
};
struct Row {
  const char* name;
  std::string code;
  EvaluationInput input;
  std::vector<Want> want;
};

// The timestamp is fixed at noon on a Monday, so no row depends on the clock. It also lies far
// from the present, which lets ResultFields tell it from the time of evaluation.
EvaluationInput input(Dynamic::Map resource, Dynamic::Map context = {}, std::string user = "",
                      std::string action = "") {
  EvaluationInput in;
  in.Resource = std::move(resource);
  in.Context = std::move(context);
  in.User = std::move(user);
  in.Action = std::move(action);
  in.Timestamp = Time::Date(2024, 3, 11, 12, 0);
  return in;
}
// Wraps the labels in a resource, as the label rules look under resource.labels.
Dynamic::Map labels(Dynamic::Map l) { return Dynamic::Map{{"labels", std::move(l)}}; }

// The rows fix how missing values are treated. A label that is absent, blank or not text counts as
// missing and is reported with an empty actual value, and require-labels gives one violation for
// each missing key in the order of the keys. Numeric rules do not convert text, so "3" is refused
// even though it is below 5. A pattern rule reads a missing field as empty text, which is why the
// pattern "*" accepts an empty resource.
TEST(BuiltinRulesTest, EveryKind) {
  // Limits are inclusive: with max 5, a value of 5 passes and 6 gives "<=5" against "6". An absent
  // max counts as 0, so cpu 0.5 exceeds it and cpu 0 does not. Large numbers print in short form,
  // 1e6 as "1e+06". Sources match in any letter case, but require-approval keeps the spelling in
  // its path ("Context.approved"), while deny-privileged reports the bare field. For
  // no-root-execution, text under the field replaces the user, and a number there falls back to
  // the user.
  const std::vector<Row> rows = {
      {"allowed-users other user", R"({"rule":"allowed-users","allowed":["alice"]})",
       input({}, {}, "bob"), {{"user", "alice", "bob", "user \"bob\" is not allowed"}}},
      {"allowed-users listed", R"({"rule":"allowed-users","allowed":["alice","carol"]})",
       input({}, {}, "carol"), {}},
      {"allowed-users is case-sensitive", R"({"rule":"allowed-users","allowed":["alice","carol"]})",
       input({}, {}, "Alice"), {{"user", "alice|carol", "Alice", ""}}},
      {"require-labels no resource", R"({"rule":"require-labels","keys":["team","env"]})",
       input({}),
       {{"resource.labels.team", "non-empty", "", "required label \"team\" is missing or empty"},
        {"resource.labels.env", "non-empty", "", ""}}},
      {"require-labels number and blank", R"({"rule":"require-labels","keys":["team","env"]})",
       input(labels({{"team", 5}, {"env", "  "}})),
       {{"resource.labels.team", "non-empty", "", ""}, {"resource.labels.env", "non-empty", "", ""}}},
      {"require-labels present", R"({"rule":"require-labels","keys":["team"]})",
       input(labels({{"team", " web "}})), {}},
      {"require-labels labels not a map", R"({"rule":"require-labels","keys":["team"]})",
       input({{"labels", Dynamic::List{"team"}}}), {{"resource.labels.team", "non-empty", "", ""}}},
      {"require-owner default field", R"({"rule":"require-owner"})", input(labels({})),
       {{"resource.labels.owner", "non-empty", "",
         "required owner label \"owner\" is missing or empty"}}},
      {"require-owner own field", R"({"rule":"require-owner","field":"steward"})",
       input(labels({{"steward", "ops"}})), {}},
      {"allowed-environments", R"({"rule":"allowed-environments","allowed":["dev","staging"]})",
       input(labels({{"env", "prod"}})),
       {{"resource.labels.env", "dev|staging", "prod", "environment \"prod\" is not allowed"}}},
      {"allowed-environments missing",
       R"({"rule":"allowed-environments","field":"stage","allowed":["dev"]})", input({}),
       {{"resource.labels.stage", "dev", "", "environment \"\" is not allowed"}}},
      {"allowed-actions", R"({"rule":"allowed-actions","allowed":["read","list"]})",
       input({}, {}, "", "delete"),
       {{"action", "read|list", "delete", "action \"delete\" is not allowed"}}},
      {"allowed-actions listed", R"({"rule":"allowed-actions","allowed":["read"]})",
       input({}, {}, "", "read"), {}},
      {"deny-privileged yes", R"({"rule":"deny-privileged"})",
       input({{"privileged", " Yes "}}),
       {{"privileged", "false", "true", "privileged flag \"privileged\" is set"}}},
      {"deny-privileged two", R"({"rule":"deny-privileged"})", input({{"privileged", 2}}), {}},
      {"deny-privileged reads the resource by default", R"({"rule":"deny-privileged"})",
       input({}, {{"privileged", true}}), {}},
      {"deny-privileged from context", R"({"rule":"deny-privileged","source":"CONTEXT","field":"root"})",
       input({}, {{"root", 1.0}}), {{"root", "false", "true", ""}}},
      {"require-approval Context", R"({"rule":"require-approval","source":"Context"})",
       input({{"approved", true}}, {}),
       {{"Context.approved", "true", "", "approval flag \"approved\" is not set"}}},
      {"require-approval granted", R"({"rule":"require-approval","source":"Context"})",
       input({}, {{"approved", "TRUE"}}), {}},
      {"require-approval default source", R"({"rule":"require-approval","field":"ok"})",
       input({}, {{"ok", "on"}}), {{"context.ok", "true", "", ""}}},
      {"require-approval from resource", R"({"rule":"require-approval","source":"resource"})",
       input({{"approved", 1}}), {}},
      {"max-concurrent at max", R"({"rule":"max-concurrent","max":5})",
       input({}, {{"concurrent", 5}}), {}},
      {"max-concurrent above", R"({"rule":"max-concurrent","max":5})",
       input({}, {{"concurrent", 6}}),
       {{"context.concurrent", "<=5", "6", "concurrency 6 exceeds max 5"}}},
      {"max-concurrent missing", R"({"rule":"max-concurrent","max":5})", input({}),
       {{"context.concurrent", "numeric", "", "field \"concurrent\" is missing or not numeric"}}},
      {"max-concurrent text is not a number", R"({"rule":"max-concurrent","max":5})",
       input({}, {{"concurrent", "3"}}), {{"context.concurrent", "numeric", "", ""}}},
      {"max-concurrent fraction", R"({"rule":"max-concurrent","MAX":2.5,"source":"resource"})",
       input({{"concurrent", 1e6}}),
       {{"resource.concurrent", "<=2.5", "1e+06", "concurrency 1e+06 exceeds max 2.5"}}},
      {"resource-quota without max", R"({"rule":"resource-quota","field":"cpu"})",
       input({{"cpu", 0.5}}), {{"resource.cpu", "<=0", "0.5", "cpu 0.5 exceeds quota 0"}}},
      {"resource-quota zero", R"({"rule":"resource-quota","field":"cpu"})", input({{"cpu", 0}}),
       {}},
      {"resource-quota missing", R"({"rule":"resource-quota","field":"cpu","max":4})",
       input({}, {{"cpu", 1}}),
       {{"resource.cpu", "numeric", "", "resource field \"cpu\" is missing or not numeric"}}},
      {"pattern-deny across a slash", R"({"rule":"pattern-deny","field":"name","patterns":["prod-*"]})",
       input({{"name", "prod-eu/1"}}),
       {{"resource.name", "match no denied pattern", "prod-eu/1",
         "\"prod-eu/1\" matches a denied pattern"}}},
      {"pattern-deny no match", R"({"rule":"pattern-deny","field":"name","patterns":["prod-*"]})",
       input({{"name", "dev-1"}}), {}},
      {"pattern-allow star and no field", R"({"rule":"pattern-allow","field":"name","patterns":["*"]})",
       input({}), {}},
      {"pattern-allow alternatives",
       R"({"rule":"pattern-allow","field":"name","patterns":["db-?","web-{a,b}"]})",
       input({{"name", "web-c"}}),
       {{"resource.name", "match an allowed pattern", "web-c",
         "\"web-c\" matches no allowed pattern"}}},
      {"pattern-allow second pattern",
       R"({"rule":"pattern-allow","field":"name","patterns":["db-?","web-{a,b}"]})",
       input({{"name", "web-b"}}), {}},
      {"no-root-execution root", R"({"rule":"no-root-execution"})", input({}, {}, "root"),
       {{"user", "non-root", "root", "execution as root is not permitted"}}},
      {"no-root-execution uid 0", R"({"rule":"no-root-execution"})", input({}, {}, "0"),
       {{"user", "non-root", "0", ""}}},
      {"no-root-execution Root", R"({"rule":"no-root-execution"})", input({}, {}, "Root"), {}},
      {"no-root-execution number under field checks the user",
       R"({"rule":"no-root-execution","field":"run_as"})", input({{"run_as", 0}}, {}, "root"),
       {{"user", "non-root", "root", ""}}},
      {"no-root-execution text under field", R"({"rule":"no-root-execution","field":"run_as"})",
       input({{"run_as", "root"}}, {}, "alice"), {{"user", "non-root", "root", ""}}},
      {"no-root-execution field in context",
       R"({"rule":"no-root-execution","field":"run_as","source":"context"})",
       input({{"run_as", "root"}}, {{"run_as", "app"}}, "root"), {}},
  };
  // One evaluator serves the whole table, and rows with equal code share a cached rule, so a rule
  // that kept anything from an earlier input would fail a later row.
  auto ev = NewBuiltinEvaluator();
  for (const Row& row : rows) {
    auto r = evaluate(*ev, row.code, row.input);
    ASSERT_TRUE(r) << row.name << ": " << errText(r);
    // Allowed and the violations must agree: a result is allowed exactly when its list is empty.
    EXPECT_EQ(r->Allowed, row.want.empty()) << row.name;
    // This stops the test on a wrong count, because the loop below indexes the violations by the
    // expected size.
    ASSERT_EQ(r->Violations.size(), row.want.size()) << row.name;
    // Reading the header without a check is sound here, since the evaluation above has already
    // succeeded on the same code. A violation names its rule by this kind and not by the policy.
    const std::string kind = *builtin::decodeHeader(row.code);
    for (size_t i = 0; i < row.want.size(); ++i) {
      const audit::Violation& v = r->Violations[i];
      const Want& w = row.want[i];
      EXPECT_EQ(v.Rule, kind) << row.name;
      // No row's code mentions a severity, so this value can come only from the policy made by
      // builtinPolicy.
      EXPECT_EQ(v.Severity, audit::kSeverityHigh) << row.name;
      EXPECT_EQ(v.Path, w.path) << row.name;
      EXPECT_EQ(v.Expected, w.expected) << row.name;
      EXPECT_EQ(v.Actual, w.actual) << row.name;
      if (!w.message.empty()) {
        EXPECT_EQ(v.Message, w.message) << row.name;
      }
      EXPECT_EQ(v.Remediation, "") << row.name;
    }
  }
}

TEST(BuiltinRulesTest, ResultFields) {
  auto ev = NewBuiltinEvaluator();
  // The two clock readings enclose the call, which shows that EvaluatedAt is the time of
  // evaluation and not the timestamp of the input.
  const Time before = Time::Now();
  auto r = ev->Evaluate(Context(), builtinPolicy(R"({"rule":"allowed-users","allowed":["a"]})"),
                        input({}, {}, "a"));
  const Time after = Time::Now();
  ASSERT_TRUE(r) << errText(r);
  EXPECT_EQ(r->PolicyID, "p");
  EXPECT_EQ(r->PolicyName, "name of p");
  EXPECT_TRUE(r->Allowed);
  EXPECT_TRUE(r->Violations.empty());
  EXPECT_TRUE(r->Warnings.empty());
  EXPECT_EQ(r->Message, "");
  // Zero is accepted, because a very short evaluation may measure as no time at all.
  EXPECT_GE(r->Duration.count(), 0);
  // Testing for "not before" and "not after" also accepts equal times, which a coarse clock can
  // return.
  EXPECT_FALSE(r->EvaluatedAt.Before(before));
  EXPECT_FALSE(r->EvaluatedAt.After(after));
}

TEST(BuiltinRulesTest, HeaderAndBuilderRefusals) {
  struct Case {
    const char* name;
    std::string code;
    std::string want;  // the whole text, or its beginning when prefix is set
    bool prefix = false;
  };
  // Errors about the header go on with a colon after the policy id. Errors from building a known
  // rule first add the word rule and the kind, so the two stages can be told apart by their text.
  const std::string pre = "policy: invalid policy: builtin \"p\"";
  // An empty, an absent and a null list are refused alike. Code that is the JSON value null reads
  // as an object without a rule, so it gives an unknown rule with an empty name, while an array is
  // malformed. Parameters are not converted: the text "5" is no number for max.
  const std::vector<Case> cases = {
      {"kind names are exact", R"({"rule":"Allowed-Users","allowed":["a"]})",
       pre + ": unknown rule \"Allowed-Users\""},
      {"no rule", R"({"allowed":["a"]})", pre + ": unknown rule \"\""},
      {"null rule", R"({"rule":null})", pre + ": unknown rule \"\""},
      {"null code", "null", pre + ": unknown rule \"\""},
      {"not json", "{rule", pre + ": malformed JSON config: json: ", true},
      {"not an object", "[1]", pre + ": malformed JSON config: ", true},
      {"rule not text", R"({"rule":5})", pre + ": malformed JSON config: ", true},
      {"empty allowed", R"({"rule":"allowed-users","allowed":[]})",
       pre + " rule \"allowed-users\": allowed-users needs a non-empty \"allowed\""},
      {"absent allowed", R"({"rule":"allowed-actions"})",
       pre + " rule \"allowed-actions\": allowed-actions needs a non-empty \"allowed\""},
      {"environments", R"({"rule":"allowed-environments","allowed":null})",
       pre + " rule \"allowed-environments\": allowed-environments needs a non-empty \"allowed\""},
      {"no keys", R"({"rule":"require-labels"})",
       pre + " rule \"require-labels\": require-labels needs a non-empty \"keys\""},
      {"keys of the wrong kind", R"({"rule":"require-labels","keys":3})",
       pre + " rule \"require-labels\": json: cannot unmarshal number into parameter \"keys\" "
             "of type []string"},
      {"max of the wrong kind", R"({"rule":"max-concurrent","max":"5"})",
       pre + " rule \"max-concurrent\": json: cannot unmarshal string into parameter \"max\" "
             "of type float64"},
      {"quota without field", R"({"rule":"resource-quota","field":"","max":1})",
       pre + " rule \"resource-quota\": resource-quota needs a \"field\""},
      {"pattern without field", R"({"rule":"pattern-deny","patterns":["a"]})",
       pre + " rule \"pattern-deny\": pattern-deny needs a \"field\""},
      {"pattern without patterns", R"({"rule":"pattern-allow","field":"name"})",
       pre + " rule \"pattern-allow\": pattern-allow needs a non-empty \"patterns\""},
      {"bad glob", R"({"rule":"pattern-allow","field":"name","patterns":["ok-*","[a"]})",
       pre + " rule \"pattern-allow\": pattern-allow: bad glob \"[a\": ", true},
  };
  auto ev = NewBuiltinEvaluator();
  for (const Case& c : cases) {
    // An empty input will do, as these refusals come from the code of the policy and not from the
    // data it is applied to.
    auto r = evaluate(*ev, c.code, input({}));
    ASSERT_FALSE(r) << c.name;
    const std::string& msg = r.error().message();
    if (c.prefix) {
      // For these rows the tail comes from the JSON or glob parser, so the test fixes the
      // beginning and then asks for some further text after it.
      EXPECT_EQ(msg.substr(0, c.want.size()), c.want) << c.name << ": " << msg;
      EXPECT_GT(msg.size(), c.want.size()) << c.name;
    } else {
      EXPECT_EQ(msg, c.want) << c.name;
    }
    // Callers can test for this one error whatever the message says, so each refusal has to keep
    // it in its chain.
    EXPECT_TRUE(Is(r.error(), kErrInvalidPolicy)) << c.name;
  }
  EXPECT_EQ(ev->CacheSizeForTesting(), 0u);  // failures are never kept
}

TEST(BuiltinRulesTest, KeysInAnyLetterCase) {
  auto ev = NewBuiltinEvaluator();
  auto r = evaluate(*ev, R"({"RULE":"allowed-users","Allowed":["bob"]})", input({}, {}, "bob"));
  ASSERT_TRUE(r) << errText(r);
  EXPECT_TRUE(r->Allowed);
  // The last matching member wins, as members are read in order.
  auto last = evaluate(*ev, R"({"rule":"allowed-users","allowed":["bob"],"ALLOWED":["eve"]})",
                       input({}, {}, "bob"));
  ASSERT_TRUE(last) << errText(last);
  // The later list replaces the earlier one and is not merged with it. Bob, who is in the first
  // list, is refused, and the expected text is "eve" and not "bob|eve".
  EXPECT_FALSE(last->Allowed);
  EXPECT_EQ(last->Violations.at(0).Expected, "eve");
}

TEST(BuiltinReadersTest, StrictTruthy) {
  // Text is trimmed and compared without regard to case, but just true, yes and 1 pass, so "on"
  // and "y" do not. Among numbers 1 passes, whether whole or floating, and 2 and 1.5 do not. A
  // list is false even when it holds true.
  const std::vector<std::pair<Dynamic, bool>> cases = {
      {true, true},     {1, true},        {1.0, true},     {" Yes ", true},  {"TRUE", true},
      {"1", true},      {false, false},   {0, false},      {2, false},       {"on", false},
      {"y", false},     {"", false},      {nullptr, false}, {Dynamic::List{true}, false},
      {1.5, false},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(builtin::strictTruthy(&v), want) << v.Plain();
  // The nullptr row above is a value that holds null; here the pointer itself is null, and this
  // must read as false too.
  EXPECT_FALSE(builtin::strictTruthy(nullptr));
}

TEST(BuiltinReadersTest, ParseWeekday) {
  // Days count from Sunday as 0 to Saturday as 6. Surrounding spaces and letter case do not
  // matter, and several short forms lead to one day: thu, thur and thurs all give 4.
  const std::vector<std::pair<std::string, int>> known = {
      {"sun", 0}, {" Sunday ", 0}, {"MON", 1},   {"tues", 2},  {"Weds", 3},
      {"thur", 4}, {"thurs", 4},   {"thu", 4},   {"friday", 5}, {"sat", 6}};
  for (const auto& [text, want] : known) {
    // The fallback -1 is no day number, so unrecognised text fails the comparison instead of
    // reading an empty optional.
    EXPECT_EQ(builtin::parseWeekday(text).value_or(-1), want) << text;
  }
  // A shorter beginning is not enough: "th" is refused although "thu" is known. Punctuation is not
  // stripped either, so "fr." names no day.
  for (const char* text : {"", "su", "mo", "weekday", "fr.", "th"}) {
    EXPECT_FALSE(builtin::parseWeekday(text).has_value()) << text;
  }
}

// The tests below set TZDIR to a directory that does not exist: zones come
// from the embedded database alone.
class TimeWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string at once, because the setenv call below may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv("TZDIR")) old_ = old;
    setenv("TZDIR", "/nonexistent", 1);
  }
  void TearDown() override {
    // The optional keeps an unset variable apart from one set to empty text, and each is restored
    // as it was.
    if (old_) {
      setenv("TZDIR", old_->c_str(), 1);
    } else {
      unsetenv("TZDIR");
    }
  }

  // The violations of code at instant t, as "expected|actual" texts.
  std::vector<std::string> check(const std::string& code, Time t) {
    auto r = evaluate(*ev_, code, at(t));
    EXPECT_TRUE(r) << code << ": " << errText(r);
    std::vector<std::string> out;
    // An empty list would look like an allowed result, but the expectation above has already
    // marked the test as failed.
    if (!r) return out;
    for (const auto& v : r->Violations) {
      EXPECT_EQ(v.Path, "input.timestamp");
      out.push_back(v.Expected + "|" + v.Actual);
    }
    return out;
  }

  // GoogleTest makes a new fixture object for each test, so each one starts with an empty cache.
  // Refusals depends on this when it expects a size of 0.
  std::shared_ptr<BuiltinEvaluator> ev_ = NewBuiltinEvaluator();
  std::optional<std::string> old_;
};

using Got = std::vector<std::string>;

TEST_F(TimeWindowTest, Days) {
  const Time sunday = Time::Date(2024, 3, 10, 12, 0);
  // Noon lies inside a window that opens at 00:00 and has no end, so the day alone is at fault and
  // exactly one violation comes back.
  auto r = evaluate(*ev_, R"({"rule":"time-window","days":["mon"],"start":"00:00"})", at(sunday));
  ASSERT_TRUE(r) << errText(r);
  ASSERT_EQ(r->Violations.size(), 1u);
  EXPECT_EQ(r->Violations[0].Message, "Sunday is not an allowed day");
  // The expected text repeats the day as the policy wrote it, while the actual text is the full
  // English name.
  EXPECT_EQ(r->Violations[0].Expected, "mon");
  EXPECT_EQ(r->Violations[0].Actual, "Sunday");
  EXPECT_EQ(check(R"({"rule":"time-window","days":[" Mon ","SUN"]})", sunday), Got{});
  // The day is the zone's: Sunday 20:00Z is Monday morning in Tokyo.
  EXPECT_EQ(check(R"({"rule":"time-window","days":["mon","tue"],"tz":"Asia/Tokyo"})",
                  Time::Date(2024, 3, 10, 20, 0)),
            Got{});
  // Tokyo is nine hours ahead, so 20:00 on Sunday becomes 05:00 on Monday, and a rule that allows
  // just Sunday refuses it.
  EXPECT_EQ(check(R"({"rule":"time-window","days":["sun"],"tz":"Asia/Tokyo"})",
                  Time::Date(2024, 3, 10, 20, 0)),
            Got{"sun|Monday"});
}

TEST_F(TimeWindowTest, TimeOfDay) {
  const std::string office = R"({"rule":"time-window","start":"09:00","end":"17:00"})";
  // The end minute belongs to the window as a whole. Seconds are dropped before comparing, so
  // 17:00:59 reads as 17:00 and passes, and 17:01 is the first minute outside.
  EXPECT_EQ(check(office, Time::Date(2024, 3, 11, 17, 0, 59)), Got{});
  EXPECT_EQ(check(office, Time::Date(2024, 3, 11, 9, 0)), Got{});
  EXPECT_EQ(check(office, Time::Date(2024, 3, 11, 17, 1)), Got{"09:00-17:00|17:01"});
  EXPECT_EQ(check(office, Time::Date(2024, 3, 11, 8, 59)), Got{"09:00-17:00|08:59"});
  auto r = evaluate(*ev_, office, at(Time::Date(2024, 3, 11, 17, 1)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Violations.at(0).Message, "timestamp is outside the allowed time-of-day window");

  // A window may leave out one bound. The expected text then keeps the dash with nothing on the
  // open side, as in "22:00-" or "-6:30".
  const std::string late = R"({"rule":"time-window","start":"22:00"})";
  EXPECT_EQ(check(late, Time::Date(2024, 3, 11, 21, 59)), Got{"22:00-|21:59"});
  EXPECT_EQ(check(late, Time::Date(2024, 3, 11, 23, 59)), Got{});
  // The hour may have one digit. The expected text shows the bound as written, but the actual time
  // is padded to two digits.
  EXPECT_EQ(check(R"({"rule":"time-window","end":"6:30"})", Time::Date(2024, 3, 11, 6, 31)),
            Got{"-6:30|06:31"});

  // A window whose end comes before its start admits no minute at all.
  const std::string overnight = R"({"rule":"time-window","start":"22:00","end":"06:00"})";
  // Both bounds have to hold at once: 23:00 is past the start but also past the end, and 05:00 is
  // before the end but also before the start. Hours across midnight therefore need two policies or
  // another rule.
  int allowed = 0;
  for (int m = 0; m < 24 * 60; ++m) {
    // The hour stays 0 while m counts up to 1439, so the loop relies on Date carrying minutes
    // above 59 into the hour, which makes the last one 23:59.
    auto res = evaluate(*ev_, overnight, at(Time::Date(2024, 3, 11, 0, m)));
    ASSERT_TRUE(res);
    allowed += res->Allowed ? 1 : 0;
  }
  EXPECT_EQ(allowed, 0);
}

TEST_F(TimeWindowTest, Zones) {
  // With start and end both at 12:00 the window admits a single minute. At other times the
  // violation prints the local time, and that is how these checks see the zone conversion.
  const std::string ny =
      R"({"rule":"time-window","start":"12:00","end":"12:00","tz":"America/New_York"})";
  // The spring change: 07:30Z reads 03:30 (EDT), 06:30Z reads 01:30 (EST).
  EXPECT_EQ(check(ny, Time::Date(2024, 3, 10, 7, 30)), Got{"12:00-12:00|03:30"});
  // The clocks change at 07:00Z on this day, so one hour in UTC moves the local time by two, from
  // 01:30 to 03:30.
  EXPECT_EQ(check(ny, Time::Date(2024, 3, 10, 6, 30)), Got{"12:00-12:00|01:30"});
  const std::string tokyo =
      R"({"rule":"time-window","start":"12:00","end":"12:00","tz":"Asia/Tokyo"})";
  EXPECT_EQ(check(tokyo, Time::Date(2024, 1, 1, 0, 0)), Got{"12:00-12:00|09:00"});
  // Nine hours on from 03:00Z is 12:00 in Tokyo, the one minute that the window admits.
  EXPECT_EQ(check(tokyo, Time::Date(2024, 1, 1, 3, 0)), Got{});
  const std::string utc = R"({"rule":"time-window","start":"12:00","end":"12:00","tz":"UTC"})";
  EXPECT_EQ(check(utc, Time::Date(2024, 1, 1, 12, 0)), Got{});
}

TEST_F(TimeWindowTest, Refusals) {
  const std::string pre = "policy: invalid policy: builtin \"p\" rule \"time-window\": ";
  // Hours end at 23 and minutes at 59. Minutes need two digits, while the hour takes one or two,
  // so "9:5" and "009:00" are refused but "9:05" is accepted further down. Unlike day names, times
  // are not trimmed, so a leading space is an error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"rule":"time-window","start":"24:00"})",
       "time-window: bad start \"24:00\" (want HH:MM)"},
      {R"({"rule":"time-window","start":"9:5"})", "time-window: bad start \"9:5\" (want HH:MM)"},
      {R"({"rule":"time-window","start":"09:00:00"})",
       "time-window: bad start \"09:00:00\" (want HH:MM)"},
      {R"({"rule":"time-window","start":" 9:00"})",
       "time-window: bad start \" 9:00\" (want HH:MM)"},
      {R"({"rule":"time-window","start":"009:00"})",
       "time-window: bad start \"009:00\" (want HH:MM)"},
      {R"({"rule":"time-window","end":"12:60"})", "time-window: bad end \"12:60\" (want HH:MM)"},
      {R"({"rule":"time-window","days":["mon","Funday"]})", "time-window: bad day \"Funday\""},
      // The zone is resolved first.
      {R"({"rule":"time-window","tz":"Mars/Base","start":"x"})",
       "time-window: bad tz \"Mars/Base\": tzdb: unknown time zone \"Mars/Base\""},
  };
  for (const auto& [code, want] : cases) {
    auto r = evaluate(*ev_, code, at(Time::Date(2024, 1, 1)));
    ASSERT_FALSE(r) << code;
    // The whole text is compared, so a row with two faults also fixes their order: the row with a
    // bad zone and the start "x" must report the zone.
    EXPECT_EQ(r.error().message(), pre + want);
    EXPECT_TRUE(Is(r.error(), kErrInvalidPolicy));
  }
  // The refused zone is refused again: nothing was kept.
  const std::string mars = R"({"rule":"time-window","tz":"Mars/Base"})";
  for (int i = 0; i < 2; ++i) {
    auto r = evaluate(*ev_, mars, at(Time::Date(2024, 1, 1)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind(pre + "time-window: bad tz \"Mars/Base\": ", 0), 0u);
  }
  // This has to come before the valid rule below, which may leave an entry in the cache.
  EXPECT_EQ(ev_->CacheSizeForTesting(), 0u);
  // Success here means that the rule could be built and evaluated. Whether midnight UTC falls
  // inside the window depends on the zone of the machine, so Allowed is not checked.
  EXPECT_TRUE(evaluate(*ev_, R"({"rule":"time-window","start":"9:05","tz":"Local"})",
                       at(Time::Date(2024, 1, 1))));
}

TEST(BuiltinCacheTest, KeysAndRebuilds) {
  auto ev = NewBuiltinEvaluator();
  const std::string code = R"({"rule":"allowed-users","allowed":["alice"]})";
  const EvaluationInput bob = input({}, {}, "bob");
  // Bob is not on the list, so this policy denies him, yet the result is a success: a denial is an
  // answer and not an error.
  ASSERT_TRUE(ev->Evaluate(Context(), builtinPolicy(code, "p1"), bob));
  // The same id and code find the entry of the first call, so the size stays at 1.
  ASSERT_TRUE(ev->Evaluate(Context(), builtinPolicy(code, "p1"), bob));
  EXPECT_EQ(ev->CacheSizeForTesting(), 1u);
  // The id is part of the key, so equal code under another id is stored a second time.
  ASSERT_TRUE(ev->Evaluate(Context(), builtinPolicy(code, "p2"), bob));
  EXPECT_EQ(ev->CacheSizeForTesting(), 2u);

  // Changed code is built again under a new key; the old entry stays.
  auto changed = ev->Evaluate(
      Context(), builtinPolicy(R"({"rule":"allowed-users","allowed":["bob"]})", "p1"), bob);
  ASSERT_TRUE(changed);
  // Bob is allowed now, which shows that the rule built from the earlier code of p1 was not used
  // again.
  EXPECT_TRUE(changed->Allowed);
  // The three entries are p1 with the old code, p2 with the old code, and p1 with the new code.
  // Changing a policy therefore adds to the cache and replaces nothing.
  EXPECT_EQ(ev->CacheSizeForTesting(), 3u);
}

TEST(BuiltinCacheTest, KeyForm) {
  // The key is the id in plain text, a colon, and a hex digest of the code. Its length depends on
  // the id and not on how long the code is.
  auto key = CacheKey("p1", "abc");
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "p1:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // An empty id still leaves the colon in place, so the form of the key does not change.
  EXPECT_EQ(*CacheKey("", ""), ":e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(BuiltinBoundaryTest, ExceptionsBecomeErrors) {
  auto ev = NewBuiltinEvaluator();
  // The hook throws while this is above 0 and lowers it on each call. The first call sees 1 and
  // throws, and the second sees 0 and passes.
  int throws = 1;
  // The hook captures the counter by reference, so the evaluator must not run it after this test
  // has ended.
  ev->SetRuleHookForTesting([&](std::string_view kind) {
    EXPECT_EQ(kind, "allowed-users");
    if (throws-- > 0) throw std::runtime_error("rule blew up");
  });
  const Policy p = builtinPolicy(R"({"rule":"allowed-users","allowed":["alice"]})");
  // The exception must not leave Evaluate: it comes back as an error that carries the exception's
  // text and still counts as an invalid policy.
  auto bad = ev->Evaluate(Context(), p, input({}, {}, "alice"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "policy: invalid policy: builtin evaluate panic: rule blew up");
  EXPECT_TRUE(Is(bad.error(), kErrInvalidPolicy));
  // The same policy runs again on the same evaluator. A lock still held or a half-built cache
  // entry after the throw would show up here.
  auto good = ev->Evaluate(Context(), p, input({}, {}, "alice"));
  ASSERT_TRUE(good) << errText(good);
  EXPECT_TRUE(good->Allowed);
}

TEST(BuiltinEngineTest, ThroughTheEngine) {
  auto reg = NewRegistry();
  // Going through the registry and the engine checks that the evaluator also works behind the
  // shared interface, where a policy is named by its id instead of being passed in.
  ASSERT_TRUE(reg->RegisterPolicy(builtinPolicy(R"({"rule":"no-root-execution"})", "no-root")));
  auto engine = NewEngine(reg, {WithEvaluator(audit::kPolicyTypeBuiltin, NewBuiltinEvaluator())});
  ASSERT_TRUE(engine);
  EvaluationInput in;
  in.User = "root";
  auto r = (*engine)->Evaluate(Context(), "no-root", in);
  ASSERT_TRUE(r) << errText(r);
  EXPECT_FALSE(r->Allowed);
  // The audit entry is made from the type, the user and the result, without the policy. The high
  // severity must therefore travel inside the result, where each violation carries it.
  auto entry = EvaluationAuditEntry(audit::kPolicyTypeBuiltin, in.User, *r);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Severity, audit::kSeverityHigh);
}

// Many threads on one evaluator, cached and cold policies mixed; run under
// the thread sanitizer (QMHUB_TSAN) for the race check.
TEST(BuiltinConcurrencyTest, ManyThreads) {
  auto ev = NewBuiltinEvaluator();
  std::vector<std::thread> threads;
  // The threads add up their failures here, and the main thread checks the sum once they have all
  // finished.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the evaluator
    // and the counter are shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Ten ids repeat in all the threads, so early calls may build the same rule at the same
        // time and later ones find it in the cache.
        const std::string id = "p" + std::to_string(i % 10);
        const Policy p =
            builtinPolicy(R"({"rule":"pattern-allow","field":"name","patterns":["web-*"]})", id);
        // Odd threads send a name that matches and even threads one that does not, under the same
        // policies. A result that leaked from one thread to another would have the wrong Allowed
        // value.
        auto r = ev->Evaluate(Context(), p, input({{"name", t % 2 ? "web-1" : "db-1"}}));
        // A failed result is counted before Allowed is read, so an error is never dereferenced.
        if (!r || r->Allowed != (t % 2 == 1)) wrong++;
      }
    });
  }
  // Joining comes before the checks, since the threads use locals of this test and the final count
  // is complete only after the last one ends.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // The 1600 evaluations leave one entry for each id, so threads that race to build the same rule
  // must end up with a single copy in the cache.
  EXPECT_EQ(ev->CacheSizeForTesting(), 10u);
}

}  // namespace
}  // namespace qmhub::policy
