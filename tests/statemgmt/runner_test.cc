/*
 * Runs short lists of fake declarations through a Runner and compares what comes out in several
 * places: the results and totals of the RunReport, the returned error, the calls noted in a shared
 * FakeLog and the calls noted by a RecordingObserver. A declaration's parameters script the fake,
 * so {"check", "diff"} makes Check report a difference and leads the run on to Apply and Test. The
 * fixture wires the registry and observer into the runner before a test body starts. The tests
 * outside the fixture cover the outcome texts and the registration of the metrics.
 */
#include "statemgmt/runner.h"

#include <gtest/gtest.h>

#include "metrics/registry.h"
#include "statemgmt/fake_module.h"
#include "statemgmt/modules/host/host.h"

namespace qmhub::statemgmt {
namespace {

using testing::fake;
using testing::FakeLog;
using testing::FakeModule;
using testing::kErrFakeFailure;
using testing::RecordingObserver;

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory captures the log by shared pointer, so each FakeModule it makes writes to the
    // same FakeLog that the test reads.
    ASSERT_TRUE(registry_->Register(
        "fake", [log = log_] { return std::make_unique<FakeModule>("fake", log); }));
    // The runner gets plain pointers here; the fixture keeps owning the registry and the observer.
    runner_.Registry = registry_.get();
    runner_.Observer = &observer_;
  }

  static std::vector<Outcome> outcomes(const RunReport& r) {
    std::vector<Outcome> out;
    for (const auto& res : r.Results) out.push_back(res.Outcome);
    return out;
  }

  // Members are destroyed in reverse order, so runner_ goes before the observer and the registry
  // it points to.
  std::shared_ptr<FakeLog> log_ = std::make_shared<FakeLog>();
  std::unique_ptr<Registry> registry_ = NewRegistry();
  RecordingObserver observer_;
  Runner runner_;
  Context ctx_;
};

// A value outside the named ones, such as 9, is printed with its number instead of failing.
TEST(OutcomeTest, Texts) {
  const std::pair<Outcome, std::string> cases[] = {
      {Outcome::kUnchanged, "unchanged"},   {Outcome::kChanged, "changed"},
      {Outcome::kNoOp, "no-op"},            {Outcome::kFailed, "failed"},
      {Outcome::kDriftDetected, "drift-detected"}, {Outcome::kSkipped, "skipped"},
      {static_cast<Outcome>(9), "Outcome(9)"},
  };
  for (const auto& [o, want] : cases) EXPECT_EQ(ToString(o), want);
}

// Every module call of one run shares the run's account memo; the next run
// gets a memo of its own.
TEST_F(RunnerTest, ModuleCallsOfOneRunShareOneAccountMemo) {
  host::Host h;
  h.accounts = host::SystemAccounts();
  // The memo's address serves as its identity: two contexts share a memo exactly when this returns
  // the same pointer for both.
  auto memoOf = [&](const Context& c) { return host::AccountsFor(c, h).get(); };
  std::vector<std::vector<Context>> runs;  // kept, so that no memo is freed meanwhile
  for (int i = 0; i < 2; ++i) {
    // Emptied for each run, so the count of 4 below holds for the second run as well as the first.
    log_->contexts.clear();
    auto [report, err] = runner_.Run(ctx_, {fake("a", {{"check", "diff"}}), fake("b")});
    ASSERT_TRUE(err.empty()) << err.message();
    ASSERT_EQ(log_->contexts.size(), 4u);  // Check, Apply, Test of a; Check of b
    runs.push_back(log_->contexts);
  }
  const host::Accounts* first = memoOf(runs[0][0]);
  // Rules out the host's own accounts as the answer. If each context led back to h.accounts, the
  // loop below would pass although the run had no memo.
  EXPECT_NE(first, h.accounts.get());
  for (const auto& c : runs[0]) EXPECT_EQ(memoOf(c), first);
  const host::Accounts* second = memoOf(runs[1][0]);
  EXPECT_NE(second, first);
  for (const auto& c : runs[1]) EXPECT_EQ(memoOf(c), second);
}

TEST_F(RunnerTest, FailureSkipsEveryLaterDeclaration) {
  auto [report, err] = runner_.Run(ctx_, {fake("a"), fake("b", {{"check", "diff"}, {"apply", "fail"}}),
                                          fake("c", {{"check", "diff"}}), fake("d")});
  EXPECT_EQ(outcomes(report), (std::vector<Outcome>{Outcome::kUnchanged, Outcome::kFailed,
                                                     Outcome::kSkipped, Outcome::kSkipped}));
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.message(), "apply: fake failure");
  EXPECT_TRUE(Is(err, kErrFakeFailure));
  EXPECT_EQ(report.Results[1].Error.message(), "apply: fake failure");
  // Check of b succeeded and its reply is kept. The failed Apply leaves its field empty, so the
  // report shows how far the declaration got.
  EXPECT_TRUE(report.Results[1].Check.has_value());
  EXPECT_FALSE(report.Results[1].Apply.has_value());
  // A skipped declaration carries the error of the one that failed, here b's, while its zero start
  // time and duration show that it never began.
  for (int i : {2, 3}) {
    EXPECT_EQ(report.Results[i].Error.message(), "apply: fake failure");
    EXPECT_TRUE(report.Results[i].StartedAt.IsZero());
    EXPECT_EQ(report.Results[i].Duration, Duration(0));
  }
  // The four declarations split into one failed, two skipped and one unchanged; skipped ones don't
  // count as failures.
  EXPECT_EQ(report.Failed, 1);
  EXPECT_EQ(report.Skipped, 2);
  EXPECT_EQ(report.Unchanged, 1);
  EXPECT_EQ(report.Total, 4);
  EXPECT_EQ(report.Mode, "apply");
  EXPECT_FALSE(report.EndedAt.Before(report.StartedAt));
  // The drift of b is announced between Check and Apply, so it appears even though Apply then
  // fails. There is no "Change b", because nothing was reported as changed.
  EXPECT_EQ(observer_.calls,
            (std::vector<std::string>{"Start a", "Done fake:a unchanged", "Start b", "Drift b",
                                      "Done fake:b failed", "Skip c: apply: fake failure",
                                      "Skip d: apply: fake failure"}));
  // The skipped declarations were never looked at.
  EXPECT_EQ(log_->calls, (std::vector<std::string>{"Check a", "Check b", "Apply b"}));
}

// Takes a single declaration down each path. Observer events follow the module replies step by
// step: "Drift" needs a Check reply with a difference, "Change" needs an Apply that reports a
// change, and "Change" comes before the answer of Test. This is why "test answers false" shows
// "Change x" and still ends as failed, while a Check without a result goes on to Apply with no
// "Drift x".
TEST_F(RunnerTest, OneDeclarationOutcomes) {
  struct Case {
    std::string name;
    Params params;
    Outcome want;
    std::string error;
    std::vector<std::string> calls;     // module calls
    std::vector<std::string> observed;  // observer calls
  };
  const Case cases[] = {
      {"matching", {}, Outcome::kUnchanged, "", {"Check x"}, {"Start x", "Done fake:x unchanged"}},
      {"changed", {{"check", "diff"}}, Outcome::kChanged, "", {"Check x", "Apply x", "Test x"},
       {"Start x", "Drift x", "Change x", "Done fake:x changed"}},
      {"no result from check counts as not matching", {{"check", "none"}, {"apply", "none"}},
       Outcome::kNoOp, "", {"Check x", "Apply x", "Test x"}, {"Start x", "Done fake:x no-op"}},
      {"apply without change", {{"check", "diff"}, {"apply", "same"}}, Outcome::kNoOp, "",
       {"Check x", "Apply x", "Test x"}, {"Start x", "Drift x", "Done fake:x no-op"}},
      {"test answers false", {{"check", "diff"}, {"test", "false"}}, Outcome::kFailed,
       "post-apply Test returned false", {"Check x", "Apply x", "Test x"},
       {"Start x", "Drift x", "Change x", "Done fake:x failed"}},
      {"test fails", {{"check", "diff"}, {"test", "fail"}}, Outcome::kFailed, "test: fake failure",
       {"Check x", "Apply x", "Test x"}, {"Start x", "Drift x", "Change x", "Done fake:x failed"}},
      {"check fails", {{"check", "fail"}}, Outcome::kFailed, "check: fake failure", {"Check x"},
       {"Start x", "Done fake:x failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the records of the previous case must go before the next run
    // or the exact comparisons below would see both.
    log_->calls.clear();
    observer_.calls.clear();
    auto [report, err] = runner_.Run(ctx_, {fake("x", c.params)});
    ASSERT_EQ(report.Results.size(), 1u);
    const auto& r = report.Results[0];
    EXPECT_EQ(r.Outcome, c.want);
    EXPECT_EQ(r.Error.message(), c.error);
    // With a single declaration, the run's error is that declaration's error; a success gives an
    // empty message in both places.
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(log_->calls, c.calls);
    EXPECT_EQ(observer_.calls, c.observed);
    EXPECT_FALSE(r.StartedAt.IsZero());
    EXPECT_GE(r.Duration, Duration(0));
    ASSERT_EQ(observer_.doneDurations.size(), 1u);
    // The observer is told the same duration that the report stores, not a second measurement.
    EXPECT_EQ(observer_.doneDurations[0], r.Duration);
    // The size check above expects exactly one entry per case, so this list has to be emptied as
    // well.
    observer_.doneDurations.clear();
  }
}

// Callers can recognise this failure by its error value without comparing texts. The report also
// holds an explicit false in Test, which differs from an empty optional.
TEST_F(RunnerTest, FalseTestIsIdentifiable) {
  auto [report, err] = runner_.Run(ctx_, {fake("x", {{"check", "diff"}, {"test", "false"}})});
  EXPECT_TRUE(Is(err, kErrTestReturnedFalse));
  EXPECT_EQ(report.Results[0].Test, std::optional<bool>(false));
}

// SetUp registers just "fake", so module "x" can't be found. That counts as an ordinary failure of
// the declaration: it is marked failed and the next one is skipped.
TEST_F(RunnerTest, UnregisteredModuleFailsTheLookup) {
  auto [report, err] = runner_.Run(ctx_, {NewDeclaration("x", "y", "present"), fake("a")});
  EXPECT_EQ(err.message(), R"(module lookup: statemgmt: module not found: "x")");
  EXPECT_TRUE(Is(err, kErrModuleNotFound));
  EXPECT_EQ(outcomes(report), (std::vector<Outcome>{Outcome::kFailed, Outcome::kSkipped}));
}

// The context is cancelled before the run starts. Both declarations end as skipped with the
// context's error, none as failed, and the observer gets "Skip" without a "Start".
TEST_F(RunnerTest, FinishedContextSkipsEverything) {
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  auto [report, err] = runner_.Run(cancelled, {fake("a"), fake("b")});
  EXPECT_TRUE(Is(err, kErrCanceled));
  EXPECT_EQ(outcomes(report), (std::vector<Outcome>{Outcome::kSkipped, Outcome::kSkipped}));
  for (const auto& r : report.Results) EXPECT_TRUE(Is(r.Error, kErrCanceled));
  EXPECT_EQ(report.Skipped, 2);
  EXPECT_EQ(report.Failed, 0);
  EXPECT_TRUE(log_->calls.empty());
  EXPECT_EQ(observer_.calls, (std::vector<std::string>{"Skip a: context canceled",
                                                       "Skip b: context canceled"}));
}

// Null entries are left out before counting, so three entries with one declaration give a Total of
// 1. An empty run still succeeds and gets its end time.
TEST_F(RunnerTest, EmptyAndAbsentEntries) {
  auto [empty, err] = runner_.Run(ctx_, {});
  EXPECT_TRUE(err.empty());
  EXPECT_EQ(empty.Total, 0);
  EXPECT_FALSE(empty.EndedAt.IsZero());
  auto [report, err2] = runner_.Run(ctx_, {nullptr, fake("a"), nullptr});
  EXPECT_TRUE(err2.empty());
  EXPECT_EQ(report.Total, 1);
}

// Drift is a finding here, not an error, and neither Apply nor Test is called. A Check without a
// result counts as unchanged in this mode, whereas Run goes on to Apply in the same situation.
TEST_F(RunnerTest, CheckModeOnlyCompares) {
  auto [report, err] = runner_.Check(ctx_, {fake("a"), fake("b", {{"check", "diff"}}),
                                            fake("c", {{"check", "none"}})});
  EXPECT_TRUE(err.empty());
  EXPECT_EQ(report.Mode, "check");
  EXPECT_EQ(outcomes(report), (std::vector<Outcome>{Outcome::kUnchanged, Outcome::kDriftDetected,
                                                     Outcome::kUnchanged}));
  EXPECT_EQ(report.Drifted, 1);
  EXPECT_EQ(report.Unchanged, 2);
  EXPECT_EQ(log_->calls, (std::vector<std::string>{"Check a", "Check b", "Check c"}));
  EXPECT_EQ(std::count(observer_.calls.begin(), observer_.calls.end(), "Drift b"), 1);
}

TEST_F(RunnerTest, ModulesGetTheViewObserversTheDeclaration) {
  // The "diff" reply makes the run reach Apply and Test too, so sawRequisite covers all three
  // module calls. The required fake:b isn't in the list, and the run still succeeds.
  auto d = fake("a", {{"require", Dynamic::List{Dynamic::Map{{"fake", "b"}}}}, {"check", "diff"}});
  auto [report, err] = runner_.Run(ctx_, {d});
  EXPECT_TRUE(err.empty());
  EXPECT_FALSE(log_->sawRequisite);
  EXPECT_EQ(observer_.calls.front(), "Start a +require");
}

// Checks that the one-second limit belongs to a call and not to the whole declaration, by
// comparing the deadline each call saw with the recorded start times.
TEST_F(RunnerTest, EachCallHasItsOwnLimit) {
  runner_.DeclTimeout = kSecond;
  auto [report, err] = runner_.Run(ctx_, {fake("a", {{"check", "diff"}})});
  ASSERT_TRUE(err.empty()) << err.message();
  ASSERT_EQ(log_->calls, (std::vector<std::string>{"Check a", "Apply a", "Test a"}));
  std::vector<Context::Clock::time_point> deadlines;
  for (size_t i = 0; i < 3; ++i) {
    auto dl = log_->contexts[i].Deadline();
    ASSERT_TRUE(dl.has_value()) << log_->calls[i];
    // Each limit was made just before its call began: it ends at most one
    // second after that call's start and later than the previous one's.
    EXPECT_LE(*dl, log_->began[i] + std::chrono::seconds(1)) << log_->calls[i];
    if (i > 0) {
      EXPECT_GT(*dl, deadlines.back()) << log_->calls[i];
      // The stricter of the two checks, since the previous deadline is at most one second after
      // the previous start. If Check begins at 0 ms and Apply's limit is made at 5 ms, Apply's
      // deadline is 1005 ms, past the 1000 ms that a shared limit could reach.
      EXPECT_GT(*dl, log_->began[i - 1] + std::chrono::seconds(1)) << log_->calls[i];
    }
    deadlines.push_back(*dl);
    // Released once the call returned.
    EXPECT_TRUE(log_->contexts[i].Done()) << log_->calls[i];
  }
  // Ending the per-call contexts must not reach up to the context the caller passed in.
  EXPECT_FALSE(ctx_.Done());
}

// DeclTimeout keeps its default here, and the modules then see a context without a deadline, like
// the caller's.
TEST_F(RunnerTest, NoLimitPassesTheRunContext) {
  auto [report, err] = runner_.Run(ctx_, {fake("a", {{"check", "diff"}})});
  ASSERT_TRUE(err.empty());
  for (const auto& c : log_->contexts) EXPECT_FALSE(c.Deadline().has_value());
}

TEST_F(RunnerTest, ApplyCounters) {
  auto reg = metrics::NewRegistry();
  auto m = NewMetrics(&reg);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  runner_.Metrics = *m;
  // One changed, one unchanged, one failed.
  runner_.Run(ctx_, {fake("a", {{"check", "diff"}}), fake("b"), fake("c", {{"check", "fail"}})});
  // Check mode must leave the apply counters alone: if d were counted as unchanged, no_change
  // would read 2 instead of 1 below.
  runner_.Check(ctx_, {fake("d"), fake("e", {{"check", "diff"}})});
  const std::string text = reg.Gatherer().Expose();
  for (const char* want : {R"(qmhub_state_apply_total{result="success"} 1)",
                           R"(qmhub_state_apply_total{result="no_change"} 1)",
                           R"(qmhub_state_apply_total{result="failed"} 1)"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_NE(text.find("# HELP qmhub_state_apply_total State-apply operations completed, by result "
                      "(success, failed, no_change)."),
            std::string::npos);
}

// Without a registry the result is a success holding a null pointer, so metrics are optional.
TEST(MetricsTest, RegistrationFailuresAndNoRegistry) {
  auto none = NewMetrics(nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);

  auto reg = metrics::NewRegistry();
  // Takes one of the names beforehand, so that NewMetrics runs into a clash and has to return an
  // error that tells which counter failed.
  ASSERT_TRUE(reg.NewCounter({.Name = "qmhub_state_drift_detected_total", .Help = "taken"}));
  auto m = NewMetrics(&reg);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().message().starts_with("statemgmt: register state_drift_detected_total: "))
      << m.error().message();
}

}  // namespace
}  // namespace qmhub::statemgmt
