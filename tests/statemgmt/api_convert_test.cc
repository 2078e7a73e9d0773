/*
 * Checks how state-run results, drift statuses and run records turn into protobuf messages and
 * into the rows the store keeps. Most tests fill a source struct by hand, convert it, and compare
 * the fields, with extra cases for absent checks, absent times, a null report and values the
 * mappings don't know. Where one source feeds both a message and a record, both are checked from
 * the same object, so the two forms can't drift apart unnoticed. The last suite sends declarations
 * through JSON, a real store row and back, once for each store dialect.
 */
#include "statemgmt/api_convert.h"

#include <gtest/gtest.h>

#include "quillmar/hub/v1/state.pb.h"
#include "state/store_fixture.h"
#include "statemgmt/records.h"

namespace qmhub::statemgmt {
namespace {

namespace v1 = ::quillmar::hub::v1;

// Unix seconds of 0001-01-01T00:00:00Z, which is what a zero Time becomes in a message.
// PartialResults formats it back to text to prove the number.
constexpr int64_t kYearOneSeconds = -62135596800;

TEST(ApiEnumsTest, Mappings) {
  EXPECT_EQ(outcomeToProto(Outcome::kNoOp), v1::STATE_RUN_OUTCOME_NO_OP);
  // A value outside the named enumerators must fall through to UNSPECIFIED rather than be passed
  // on as a raw number. The casts to 8 and 5 below pin the same rule for drift states and
  // severities.
  EXPECT_EQ(outcomeToProto(static_cast<Outcome>(17)), v1::STATE_RUN_OUTCOME_UNSPECIFIED);
  // Stored outcomes are plain text, so a row may hold a word the mapping doesn't have. Such a word
  // reads as UNSPECIFIED and isn't an error, and the literal text "unknown" gets no value of its
  // own.
  const std::pair<std::string, v1::StateRunOutcome> stored[] = {
      {"unchanged", v1::STATE_RUN_OUTCOME_UNCHANGED},
      {"changed", v1::STATE_RUN_OUTCOME_CHANGED},
      {"no-op", v1::STATE_RUN_OUTCOME_NO_OP},
      {"failed", v1::STATE_RUN_OUTCOME_FAILED},
      {"drift-detected", v1::STATE_RUN_OUTCOME_DRIFT_DETECTED},
      {"skipped", v1::STATE_RUN_OUTCOME_SKIPPED},
      {"weird", v1::STATE_RUN_OUTCOME_UNSPECIFIED},
      {"unknown", v1::STATE_RUN_OUTCOME_UNSPECIFIED},
  };
  for (const auto& [text, want] : stored) EXPECT_EQ(storedOutcomeToProto(text), want) << text;

  EXPECT_EQ(driftStateToProto(DriftState::kSkipped), v1::DRIFT_STATE_SKIPPED);
  EXPECT_EQ(driftStateToProto(static_cast<DriftState>(8)), v1::DRIFT_STATE_UNSPECIFIED);
  EXPECT_EQ(driftSeverityToProto(statemgmt::DriftSeverity::kNone), v1::DRIFT_SEVERITY_NONE);
  EXPECT_EQ(driftSeverityToProto(statemgmt::DriftSeverity::kCritical), v1::DRIFT_SEVERITY_CRITICAL);
  EXPECT_EQ(driftSeverityToProto(static_cast<statemgmt::DriftSeverity>(5)),
            v1::DRIFT_SEVERITY_UNSPECIFIED);

  // Matching is exact: "Apply" with a capital is not "apply", and in the next table "canceled"
  // with one l is not "cancelled". Both come out as UNSPECIFIED.
  const std::pair<std::string, v1::StateRunMode> modes[] = {
      {"apply", v1::STATE_RUN_MODE_APPLY}, {"check", v1::STATE_RUN_MODE_CHECK},
      {"drift", v1::STATE_RUN_MODE_DRIFT}, {"Apply", v1::STATE_RUN_MODE_UNSPECIFIED}};
  for (const auto& [text, want] : modes) EXPECT_EQ(runModeToProto(text), want) << text;
  const std::pair<std::string, v1::StateRunStatus> statuses[] = {
      {"running", v1::STATE_RUN_STATUS_RUNNING},     {"completed", v1::STATE_RUN_STATUS_COMPLETED},
      {"failed", v1::STATE_RUN_STATUS_FAILED},       {"cancelled", v1::STATE_RUN_STATUS_CANCELLED},
      {"canceled", v1::STATE_RUN_STATUS_UNSPECIFIED}};
  for (const auto& [text, want] : statuses) EXPECT_EQ(runStatusToProto(text), want) << text;
}

// A result with every stage filled in, which tests use whole or cut down. The odd values are
// deliberate probes: 5 nanoseconds show that the fraction of a second survives, and 1999
// microseconds tell truncation (1 ms) from rounding (2 ms).
DeclarationResult appliedResult() {
  DeclarationResult r;
  r.DeclID = "file:/etc/motd";
  r.Module = "file";
  r.Outcome = Outcome::kChanged;
  // The check says "does not match", so CheckMatches must later be a stored false, which differs
  // from having no check at all.
  r.Check = ModuleCheckResult{false, "content differs"};
  r.Apply = StateResult{.Success = true, .Changed = true, .Diff = "+hi", .Comment = "written"};
  r.Test = true;
  r.StartedAt = Time::Date(2026, 3, 1, 12, 0, 0, 5);
  r.Duration = 1999 * kMicrosecond;
  return r;
}

TEST(DeclResultTest, ToProtoAndRecord) {
  DeclarationResult r = appliedResult();
  auto p = declResultToProto(r);
  EXPECT_EQ(p.decl_id(), "file:/etc/motd");
  EXPECT_EQ(p.outcome(), v1::STATE_RUN_OUTCOME_CHANGED);
  EXPECT_EQ(p.check_diff(), "content differs");
  EXPECT_TRUE(p.apply_changed());
  EXPECT_EQ(p.apply_diff(), "+hi");
  EXPECT_EQ(p.apply_comment(), "written");
  EXPECT_EQ(p.error_message(), "");
  EXPECT_EQ(p.started_at().seconds(), r.StartedAt.Unix());
  EXPECT_EQ(p.started_at().nanos(), 5);
  EXPECT_EQ(p.duration_ms(), 1);  // truncated

  // The record keeps the outcome as text and the full Time, while the message uses an enum and a
  // seconds/nanos pair. Both cut the duration to whole milliseconds.
  auto rec = declResultToRecord("run-1", r);
  EXPECT_EQ(rec.RunID, "run-1");
  EXPECT_EQ(rec.Outcome, "changed");
  // Comparing with an engaged optional matters here: an empty optional would fail, so a lost check
  // can't pass for a check that returned false.
  EXPECT_EQ(rec.CheckMatches, std::optional<bool>(false));
  EXPECT_EQ(rec.ApplyChanged, std::optional<bool>(true));
  EXPECT_EQ(rec.TestResult, std::optional<bool>(true));
  EXPECT_EQ(rec.DurationMS, 1);
  EXPECT_EQ(rec.StartedAt, r.StartedAt);
}

// Results that stopped early. Stages that never ran must stay distinguishable in the record, while
// the message falls back to empty text, false and zero.
TEST(DeclResultTest, PartialResults) {
  // Skipped by the runner: no check, no start time.
  DeclarationResult skipped;
  skipped.DeclID = "pkg:nginx";
  skipped.Module = "pkg";
  skipped.Outcome = Outcome::kSkipped;
  skipped.Error = Errorf("apply: {}", "boom");
  auto p = declResultToProto(skipped);
  // The start time is set in the message even when the result has none, so readers get year one
  // and not a missing field.
  ASSERT_TRUE(p.has_started_at());
  EXPECT_EQ(p.started_at().seconds(), kYearOneSeconds);
  EXPECT_EQ(FormatRFC3339(Time::FromUnix(p.started_at().seconds(), p.started_at().nanos())),
            "0001-01-01T00:00:00Z");
  EXPECT_EQ(p.check_diff(), "");
  EXPECT_EQ(p.error_message(), "apply: boom");
  EXPECT_EQ(p.duration_ms(), 0);
  auto rec = declResultToRecord("run-1", skipped);
  // Check, Apply and Test were never set, so each of the three optionals stays empty and none
  // turns into false.
  EXPECT_FALSE(rec.CheckMatches.has_value());
  EXPECT_FALSE(rec.ApplyChanged.has_value());
  EXPECT_FALSE(rec.TestResult.has_value());
  EXPECT_EQ(rec.Outcome, "skipped");

  // Apply failed after a check.
  DeclarationResult failed = appliedResult();
  // Starts from the full result and removes what a failed apply would not leave behind. The check
  // part stays, which shows that each stage is converted independently of the others.
  failed.Outcome = Outcome::kFailed;
  failed.Apply.reset();
  failed.Test.reset();
  failed.Error = Errorf("apply: {}", "disk full");
  auto frec = declResultToRecord("run-1", failed);
  EXPECT_EQ(frec.CheckMatches, std::optional<bool>(false));
  EXPECT_FALSE(frec.ApplyChanged.has_value());
  EXPECT_EQ(frec.ErrorMessage, "apply: disk full");
  // The message reads false for an apply without a result, where the record above holds an empty
  // optional. Only the record can tell "nothing changed" from "no result".
  EXPECT_FALSE(declResultToProto(failed).apply_changed());
}

TEST(DriftConvertTest, StatusToProtoAndRecord) {
  DriftStatus drifted;
  drifted.DeclID = "file:/a";
  drifted.Module = "file";
  drifted.State = DriftState::kDrifted;
  drifted.Severity = statemgmt::DriftSeverity::kHigh;
  drifted.Diff = "mode 0600 → 0644";
  drifted.StartedAt = Time::Date(2026, 1, 2);
  // 2500 microseconds are 2.5 ms, and the record must hold 2.
  drifted.Duration = 2500 * kMicrosecond;
  auto p = driftStatusToProto(drifted);
  EXPECT_EQ(p.state(), v1::DRIFT_STATE_DRIFTED);
  EXPECT_EQ(p.severity(), v1::DRIFT_SEVERITY_HIGH);
  EXPECT_EQ(p.diff(), "mode 0600 → 0644");
  // Drift runs share the result table's record type with apply runs. A drifted state is stored as
  // the outcome "drift-detected", and the check, apply and test optionals stay empty because a
  // DriftStatus is not split into those stages.
  auto rec = driftResultToRecord("run-2", drifted);
  EXPECT_EQ(rec.Outcome, "drift-detected");
  EXPECT_EQ(rec.CheckDiff, "mode 0600 → 0644");
  EXPECT_EQ(rec.DurationMS, 2);
  EXPECT_FALSE(rec.CheckMatches.has_value());
  EXPECT_FALSE(rec.ApplyChanged.has_value());
  EXPECT_FALSE(rec.TestResult.has_value());

  DriftStatus failed;
  failed.DeclID = "file:/b";
  failed.Module = "file";
  failed.State = DriftState::kError;
  failed.Error = Errorf("check: {}", "denied");
  auto fp = driftStatusToProto(failed);
  // Severity was never assigned, and the default converts to NONE, not to UNSPECIFIED.
  EXPECT_EQ(fp.severity(), v1::DRIFT_SEVERITY_NONE);
  EXPECT_EQ(fp.error_message(), "check: denied");
  // The state kError has no outcome word of its own in the record; it is stored as "failed".
  EXPECT_EQ(driftResultToRecord("run-2", failed).Outcome, "failed");
}

TEST(RunRecordTest, ToProto) {
  state::StateRunRecord r;
  r.ID = "run-3";
  r.Mode = "check";
  r.Source = "api";
  r.ClusterID = "c1";
  r.AgentID = "agent-1";
  r.StartedAt = Time::Date(2026, 5, 6, 7, 8, 9);
  r.Status = "running";
  // The five counts add up to the total (1 + 2 + 1 + 1 + 1 = 6), and Unchanged alone is 2, so
  // swapping it with another count would show.
  r.Total = 6;
  r.Changed = 1;
  r.Unchanged = 2;
  r.Failed = 1;
  r.Skipped = 1;
  r.Drifted = 1;
  auto p = runRecordToProto(r);
  EXPECT_EQ(p.id(), "run-3");
  EXPECT_EQ(p.mode(), v1::STATE_RUN_MODE_CHECK);
  EXPECT_EQ(p.status(), v1::STATE_RUN_STATUS_RUNNING);
  EXPECT_EQ(p.started_at().seconds(), r.StartedAt.Unix());
  // An end time is left out while the run has none. This differs from the start time, which is
  // filled in even when it is zero, as the last check of this test shows.
  EXPECT_FALSE(p.has_ended_at());
  ASSERT_TRUE(p.has_aggregates());
  EXPECT_EQ(p.aggregates().total(), 6);
  EXPECT_EQ(p.aggregates().changed(), 1);
  EXPECT_EQ(p.aggregates().unchanged(), 2);
  EXPECT_EQ(p.aggregates().failed(), 1);
  EXPECT_EQ(p.aggregates().skipped(), 1);
  EXPECT_EQ(p.aggregates().drifted(), 1);

  r.EndedAt = r.StartedAt + kSecond;
  // Counts are 64-bit in the record and must be clamped for the message. A plain cast would keep
  // the low 32 bits of 2^40, which are 0, whereas clamping gives 2147483647.
  r.Total = int64_t{1} << 40;  // beyond the API's 32 bits
  auto ended = runRecordToProto(r);
  ASSERT_TRUE(ended.has_ended_at());
  EXPECT_EQ(ended.ended_at().seconds(), r.StartedAt.Unix() + 1);
  EXPECT_EQ(ended.aggregates().total(), std::numeric_limits<int32_t>::max());

  // Nothing stored yet: still a start time.
  EXPECT_EQ(runRecordToProto(state::StateRunRecord{}).started_at().seconds(), kYearOneSeconds);
}

TEST(RunRecordTest, ResultRecordToProto) {
  state::StateRunResultRecord rec;
  rec.RunID = "r";
  rec.DeclID = "d";
  rec.Module = "m";
  rec.Outcome = "no-op";
  // CheckMatches is set but ApplyChanged is left empty at first, so the first conversion shows an
  // absent value reading as false and the second, after it is set, shows true.
  rec.CheckMatches = false;
  rec.CheckDiff = "x";
  rec.ApplyDiff = "y";
  rec.ApplyComment = "z";
  rec.TestResult = true;
  rec.ErrorMessage = "";
  rec.DurationMS = 7;
  auto p = resultRecordToProto(rec);
  EXPECT_EQ(p.outcome(), v1::STATE_RUN_OUTCOME_NO_OP);
  EXPECT_EQ(p.check_diff(), "x");
  EXPECT_FALSE(p.apply_changed());
  EXPECT_EQ(p.duration_ms(), 7);
  EXPECT_EQ(p.started_at().seconds(), kYearOneSeconds);
  rec.ApplyChanged = true;
  rec.Outcome = "weird";
  auto changed = resultRecordToProto(rec);
  EXPECT_TRUE(changed.apply_changed());
  EXPECT_EQ(changed.outcome(), v1::STATE_RUN_OUTCOME_UNSPECIFIED);
}

// Closing a run must work with and without a report, and with and without an end time.
TEST(RunEndTest, AggregatesAndTimes) {
  RunReport report;
  report.Total = 4;
  report.Changed = 1;
  report.Unchanged = 1;
  report.Failed = 1;
  report.Skipped = 1;
  const Time at = Time::Date(2026, 7, 1);
  auto end = reportAggregatesToEnd("failed", at, "apply: boom", &report);
  EXPECT_EQ(end.Status, "failed");
  EXPECT_EQ(end.EndedAt, at);
  EXPECT_EQ(end.ErrorMessage, "apply: boom");
  EXPECT_EQ(end.Total, 4);
  EXPECT_EQ(end.Failed, 1);
  EXPECT_EQ(end.Skipped, 1);

  // Taken before the call, so that the time filled in for a zero Time can be checked without
  // knowing it exactly: it must not be earlier than this.
  const Time before = Time::Now();
  auto bare = reportAggregatesToEnd("cancelled", Time(), "", nullptr);
  EXPECT_FALSE(bare.EndedAt.Before(before));
  EXPECT_EQ(bare.Total, 0);
  EXPECT_EQ(bare.Drifted, 0);

  EXPECT_EQ(timeOrNow(at), at);
  EXPECT_FALSE(timeOrNow(Time()).IsZero());

  // A null report gives no aggregates at all here, while reportAggregatesToEnd turns the same null
  // into zero counts.
  EXPECT_FALSE(reportAggregatesToProto(nullptr).has_value());
  auto agg = reportAggregatesToProto(&report);
  ASSERT_TRUE(agg.has_value());
  EXPECT_EQ(agg->total(), 4);
  EXPECT_EQ(agg->changed(), 1);
}

// The declarations of a run survive the store, whose PostgreSQL form keeps
// them as JSONB (another member order and spacing).
class StoredDeclarationsTest : public state::testing::DialectStoreTest {};

TEST_P(StoredDeclarationsTest, RoundTripThroughTheStore) {
  // The parameters cover what JSON can disturb: an integer, non-ASCII text with a newline and
  // quotes, a list mixing a string with a map, and a nested requisite. The second declaration has
  // no parameters.
  std::vector<DeclarationPtr> decls = {
      NewDeclaration("file", "/etc/motd", "present",
                     {{"mode", 420},
                      {"content", "héllo\n\"q\""},
                      {"owners", Dynamic::List{"root", Dynamic::Map{{"uid", 0}}}},
                      {"require", Dynamic::List{Dynamic::Map{{"pkg", "motd"}}}}}),
      NewDeclaration("service", "nginx", "running"),
  };
  auto text = declarationsToJSON(decls);
  ASSERT_TRUE(text.has_value());
  // Both rows are written before either is read. The second stores a literal empty array, which
  // must come back as zero declarations and not as an error.
  for (const auto& [id, json] : {std::pair<std::string, std::string>{"run-a", *text},
                                 std::pair<std::string, std::string>{"run-empty", "[]"}}) {
    state::StateRunRecord r;
    r.ID = id;
    r.Mode = "apply";
    r.Source = "api";
    r.AgentID = "agent-1";
    r.StartedAt = Time::Date(2026, 1, 1);
    r.Status = "running";
    r.DeclarationsJSON = json;
    auto st = store().CreateStateRun(ctx(), &r);
    ASSERT_TRUE(st) << st.error().message();
  }

  auto got = store().GetStateRun(ctx(), "run-a");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  auto back = unmarshalDeclarations(got->Run.DeclarationsJSON);
  ASSERT_TRUE(back.has_value()) << back.error().message() << "\n" << got->Run.DeclarationsJSON;
  // Must be an ASSERT, since the lines below index both elements.
  ASSERT_EQ(back->size(), 2u);
  const Declaration& file = *(*back)[0];
  EXPECT_EQ(file.ID, "file:/etc/motd");
  // The 420 put in as an integer comes back as the floating-point 420.0, because reading JSON
  // gives numbers as doubles. The nested uid 0 likewise returns as 0.0.
  EXPECT_EQ(file.Params.at("mode"), Dynamic(420.0));
  EXPECT_EQ(file.Params.at("content"), Dynamic("héllo\n\"q\""));
  EXPECT_EQ(file.Params.at("owners"),
            Dynamic(Dynamic::List{"root", Dynamic::Map{{"uid", 0.0}}}));
  // This value holds only strings, so it can be compared directly with the declaration that went
  // in.
  EXPECT_EQ(file.Params.at("require"), decls[0]->Params.at("require"));
  EXPECT_EQ(file.Params.size(), 4u);
  const Declaration& svc = *(*back)[1];
  EXPECT_EQ(svc.ID, "service:nginx");
  EXPECT_EQ(svc.State, "running");
  EXPECT_TRUE(svc.Params.empty());

  auto empty = store().GetStateRun(ctx(), "run-empty");
  ASSERT_TRUE(empty.has_value());
  auto none = unmarshalDeclarations(empty->Run.DeclarationsJSON);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->empty());
}

// A TEST_P suite runs nothing until it is instantiated with parameters, so the test above depends
// on this line.
QMHUB_STORE_DIALECTS(StoredDeclarationsTest);

}  // namespace
}  // namespace qmhub::statemgmt
