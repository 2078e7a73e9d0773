/*
 * Runs the drift detector over short lists of declarations and compares its report, its metrics
 * and its calls with what the declarations ask for. The fixture registers two fake modules that
 * read their answers from the declaration's own parameters, so each case chooses the outcome of a
 * check in the list it passes. The fakes write to one shared log and the detector tells a
 * recording observer, so a case can assert which modules were asked as well as what was reported.
 * Cases about metrics attach a fresh registry before they call Detect.
 */
#include "statemgmt/drift.h"

#include <gtest/gtest.h>

#include "metrics/registry.h"
#include "statemgmt/fake_module.h"

namespace qmhub::statemgmt {
namespace {

using testing::fake;
using testing::FakeLog;
using testing::FakeModule;
using testing::RecordingObserver;
using testing::SeverityFakeModule;

TEST(DriftSeverityTest, TextsAndParsing) {
  EXPECT_EQ(ToString(DriftSeverity::kCritical), "critical");
  // A number outside the enumerators is printed as it is, not mapped to a named level.
  EXPECT_EQ(ToString(static_cast<DriftSeverity>(7)), "DriftSeverity(7)");
  // Case and surrounding whitespace are ignored. A blank inside the word, an empty text or a digit
  // gives no value at all, which differs from the parsed level kNone.
  const std::pair<std::string, std::optional<DriftSeverity>> cases[] = {
      {"High ", DriftSeverity::kHigh},  {"\tlow\n", DriftSeverity::kLow},
      {"NONE", DriftSeverity::kNone},   {"critical", DriftSeverity::kCritical},
      {"urgent", std::nullopt},         {"", std::nullopt},
      {"med ium", std::nullopt},        {"3", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseDriftSeverity(text), want) << text;
}

class DetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registry_->Register(
        "fake", [log = log_] { return std::make_unique<FakeModule>("fake", log); }));
    // "graded" answers high for every drift.
    ASSERT_TRUE(registry_->Register("graded", [log = log_] {
      return std::make_unique<SeverityFakeModule>("graded", log, DriftSeverity::kHigh);
    }));
    // The detector gets pointers to members declared before it, which are therefore destroyed
    // after it.
    detector_.Registry = registry_.get();
    detector_.Observer = &observer_;
  }

  static DeclarationPtr graded(const std::string& name, Params params) {
    return NewDeclaration("graded", name, "present", std::move(params));
  }

  std::shared_ptr<FakeLog> log_ = std::make_shared<FakeLog>();
  std::unique_ptr<Registry> registry_ = NewRegistry();
  RecordingObserver observer_;
  Detector detector_;
  Context ctx_;
};

TEST_F(DetectorTest, SeverityFromParameterModuleOrDefault) {
  struct Case {
    std::string name;
    DeclarationPtr decl;
    DriftSeverity want;
  };
  // The second case settles the precedence: "graded" answers high, yet the parameter's low is
  // reported. In the last case 3 is no usable word and the plain fake has no severity of its own,
  // so medium remains.
  const Case cases[] = {
      {"parameter wins", graded("a", {{"check", "diff"}, {"severity", "High "}}),
       DriftSeverity::kHigh},
      {"parameter over the module", graded("a", {{"check", "diff"}, {"severity", "low"}}),
       DriftSeverity::kLow},
      {"unknown word: the module", graded("a", {{"check", "diff"}, {"severity", "urgent"}}),
       DriftSeverity::kHigh},
      {"number: the module", graded("a", {{"check", "diff"}, {"severity", 3}}),
       DriftSeverity::kHigh},
      {"no module answer: medium", fake("a", {{"check", "diff"}, {"severity", 3}}),
       DriftSeverity::kMedium},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [report, err] = detector_.Detect(ctx_, {c.decl});
    ASSERT_TRUE(err.empty()) << err.message();
    ASSERT_EQ(report.Statuses.size(), 1u);
    EXPECT_EQ(report.Statuses[0].State, DriftState::kDrifted);
    EXPECT_EQ(report.Statuses[0].Severity, std::optional<DriftSeverity>(c.want));
    EXPECT_EQ(report.AggregateSeverity, c.want);
  }
}

TEST_F(DetectorTest, AggregateAndCounter) {
  auto reg = metrics::NewRegistry();
  auto m = NewMetrics(&reg);
  ASSERT_TRUE(m.has_value());
  detector_.Metrics = *m;
  // The null entry is passed over without a status: four entries give three statuses, and "b" is
  // found at index 2.
  auto [report, err] = detector_.Detect(
      ctx_, {fake("a", {{"check", "diff"}, {"severity", "low"}}), nullptr,
             fake("in-sync", {{"diff", "cosmetic"}}),
             fake("b", {{"check", "diff"}, {"severity", "critical"}})});
  ASSERT_TRUE(err.empty()) << err.message();
  EXPECT_EQ(report.AggregateSeverity, DriftSeverity::kCritical);
  EXPECT_EQ(report.Drifted, 2);
  EXPECT_EQ(report.InSync, 1);
  EXPECT_EQ(report.TotalChecked, 3);
  EXPECT_EQ(report.Statuses[0].Severity, std::optional<DriftSeverity>(DriftSeverity::kLow));
  // A status in sync keeps its module's difference text and has no severity.
  EXPECT_EQ(report.Statuses[1].State, DriftState::kInSync);
  EXPECT_EQ(report.Statuses[1].Diff, "cosmetic");
  EXPECT_FALSE(report.Statuses[1].Severity.has_value());
  EXPECT_EQ(report.Statuses[2].Severity, std::optional<DriftSeverity>(DriftSeverity::kCritical));

  const std::string text = reg.Gatherer().Expose();
  // The counter grows once per run, under the aggregate severity. The drift of "a" at low
  // therefore leaves no series of its own.
  EXPECT_NE(text.find(R"(qmhub_state_drift_detected_total{severity="critical"} 1)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(R"(severity="low")"), std::string::npos) << text;
  // A check run counts no apply results.
  EXPECT_EQ(text.find("qmhub_state_apply_total{"), std::string::npos) << text;
}

TEST_F(DetectorTest, NothingDriftedCountsNothing) {
  auto reg = metrics::NewRegistry();
  auto m = NewMetrics(&reg);
  ASSERT_TRUE(m.has_value());
  detector_.Metrics = *m;
  auto [empty, err] = detector_.Detect(ctx_, {});
  EXPECT_TRUE(err.empty());
  EXPECT_EQ(empty.TotalChecked, 0);
  EXPECT_EQ(empty.AggregateSeverity, DriftSeverity::kNone);
  auto [report, err2] = detector_.Detect(ctx_, {fake("a")});
  EXPECT_EQ(report.InSync, 1);
  // The brace in the searched text makes only a labelled sample match, not a line with the bare
  // metric name.
  EXPECT_EQ(reg.Gatherer().Expose().find("qmhub_state_drift_detected_total{"), std::string::npos);
}

TEST_F(DetectorTest, FailingCheckSkipsTheRest) {
  // "b" would report a difference if it were checked; its skipped state shows that the failure of
  // "a" ended the checking.
  auto [report, err] =
      detector_.Detect(ctx_, {fake("a", {{"check", "fail"}}), fake("b", {{"check", "diff"}}),
                              fake("c")});
  EXPECT_EQ(err.message(), "check: fake failure");
  std::vector<DriftState> states;
  for (const auto& s : report.Statuses) states.push_back(s.State);
  EXPECT_EQ(states,
            (std::vector<DriftState>{DriftState::kError, DriftState::kSkipped, DriftState::kSkipped}));
  EXPECT_EQ(report.Errors, 1);
  EXPECT_EQ(report.Skipped, 2);
  EXPECT_EQ(report.TotalChecked, 3);
  // A skipped status carries the error that stopped the run, so the cause can be read from any of
  // them.
  EXPECT_EQ(report.Statuses[2].Error.message(), "check: fake failure");
  // The module was asked about "a" alone, and the observer gets a Skip without a Start for the
  // other two.
  EXPECT_EQ(log_->calls, (std::vector<std::string>{"Check a"}));
  EXPECT_EQ(observer_.calls,
            (std::vector<std::string>{"Start a", "Done fake:a failed", "Skip b: check: fake failure",
                                      "Skip c: check: fake failure"}));
}

}  // namespace
}  // namespace qmhub::statemgmt
