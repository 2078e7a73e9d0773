/*
 * Turns the engine's run data into API messages and store records, and turns stored records back
 * into API messages. A declaration's result can go straight to a message, or become a record that
 * is read back later; both routes must agree on what an absent check or apply looks like.
 * Outcomes, modes and statuses are stored as text, so the readers here depend on the exact
 * spellings that the writers use. The functions share no state and can be called in any order.
 */
#include "statemgmt/api_convert.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "api/timestamp.h"
#include "quillmar/hub/v1/state.pb.h"
#include "statemgmt/records.h"

namespace qmhub::statemgmt {

namespace {

// Clamps before the cast, because a plain cast would wrap: 3,000,000,000 becomes 2,147,483,647
// here instead of a negative count.
int32_t narrow(int64_t n) {
  return static_cast<int32_t>(std::clamp<int64_t>(n, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// Truncates toward zero and does not round, so 1.9 ms is reported as 1 and anything shorter than a
// millisecond as 0.
int64_t wholeMillis(qmhub::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// A template so that a live RunReport and a stored StateRunRecord share one mapping; both must
// keep these six counter names, or the callers stop compiling.
template <class Counts>
void fillAggregates(pb::StateRunAggregates* out, const Counts& c) {
  out->set_total(narrow(c.Total));
  out->set_changed(narrow(c.Changed));
  out->set_unchanged(narrow(c.Unchanged));
  out->set_failed(narrow(c.Failed));
  out->set_skipped(narrow(c.Skipped));
  out->set_drifted(narrow(c.Drifted));
}

}  // namespace

// The switch has no default label, so a compiler's switch warning can point out an enumerator
// added without a case. The return after it catches values that match no enumerator.
pb::StateRunOutcome outcomeToProto(Outcome o) {
  switch (o) {
    case Outcome::kUnchanged:
      return pb::STATE_RUN_OUTCOME_UNCHANGED;
    case Outcome::kChanged:
      return pb::STATE_RUN_OUTCOME_CHANGED;
    case Outcome::kNoOp:
      return pb::STATE_RUN_OUTCOME_NO_OP;
    case Outcome::kFailed:
      return pb::STATE_RUN_OUTCOME_FAILED;
    case Outcome::kDriftDetected:
      return pb::STATE_RUN_OUTCOME_DRIFT_DETECTED;
    case Outcome::kSkipped:
      return pb::STATE_RUN_OUTCOME_SKIPPED;
  }
  return pb::STATE_RUN_OUTCOME_UNSPECIFIED;
}

// Inverts storedOutcome by comparing the text with what it yields for each listed outcome, so the
// spellings live in one place. A new Outcome must be added to this list too, or its stored rows
// read back as UNSPECIFIED.
pb::StateRunOutcome storedOutcomeToProto(std::string_view text) {
  for (auto o : {Outcome::kUnchanged, Outcome::kChanged, Outcome::kNoOp, Outcome::kFailed,
                 Outcome::kDriftDetected, Outcome::kSkipped}) {
    if (text == storedOutcome(o)) return outcomeToProto(o);
  }
  return pb::STATE_RUN_OUTCOME_UNSPECIFIED;
}

pb::DriftState driftStateToProto(DriftState s) {
  switch (s) {
    case DriftState::kInSync:
      return pb::DRIFT_STATE_IN_SYNC;
    case DriftState::kDrifted:
      return pb::DRIFT_STATE_DRIFTED;
    case DriftState::kError:
      return pb::DRIFT_STATE_ERROR;
    case DriftState::kSkipped:
      return pb::DRIFT_STATE_SKIPPED;
  }
  return pb::DRIFT_STATE_UNSPECIFIED;
}

pb::DriftSeverity driftSeverityToProto(statemgmt::DriftSeverity s) {
  switch (s) {
    case statemgmt::DriftSeverity::kNone:
      return pb::DRIFT_SEVERITY_NONE;
    case statemgmt::DriftSeverity::kLow:
      return pb::DRIFT_SEVERITY_LOW;
    case statemgmt::DriftSeverity::kMedium:
      return pb::DRIFT_SEVERITY_MEDIUM;
    case statemgmt::DriftSeverity::kHigh:
      return pb::DRIFT_SEVERITY_HIGH;
    case statemgmt::DriftSeverity::kCritical:
      return pb::DRIFT_SEVERITY_CRITICAL;
  }
  return pb::DRIFT_SEVERITY_UNSPECIFIED;
}

// The match is exact and case-sensitive: "Apply" or an empty text gives UNSPECIFIED. These words
// must stay equal to the mode constants with which the service opens a run.
pb::StateRunMode runModeToProto(std::string_view mode) {
  if (mode == "apply") return pb::STATE_RUN_MODE_APPLY;
  if (mode == "check") return pb::STATE_RUN_MODE_CHECK;
  if (mode == "drift") return pb::STATE_RUN_MODE_DRIFT;
  return pb::STATE_RUN_MODE_UNSPECIFIED;
}

// Serves stored runs through runRecordToProto and also the terminal message of a streamed run, so
// both show a status the same way.
pb::StateRunStatus runStatusToProto(std::string_view status) {
  if (status == "running") return pb::STATE_RUN_STATUS_RUNNING;
  if (status == "completed") return pb::STATE_RUN_STATUS_COMPLETED;
  if (status == "failed") return pb::STATE_RUN_STATUS_FAILED;
  if (status == "cancelled") return pb::STATE_RUN_STATUS_CANCELLED;
  return pb::STATE_RUN_STATUS_UNSPECIFIED;
}

pb::StateDeclarationResult declResultToProto(const DeclarationResult& r) {
  pb::StateDeclarationResult out;
  out.set_decl_id(r.DeclID);
  out.set_module(r.Module);
  out.set_outcome(outcomeToProto(r.Outcome));
  if (r.Check) out.set_check_diff(r.Check->Diff);
  // Without an apply, apply_changed is never set, which differs from setting it to false after an
  // apply that changed nothing.
  if (r.Apply) {
    out.set_apply_changed(r.Apply->Changed);
    out.set_apply_diff(r.Apply->Diff);
    out.set_apply_comment(r.Apply->Comment);
  }
  if (!r.Error.empty()) out.set_error_message(r.Error.message());
  api::SetTimestamp(out.mutable_started_at(), r.StartedAt);
  out.set_duration_ms(wholeMillis(r.Duration));
  return out;
}

// The stored counterpart of declResultToProto. It also keeps the check's match flag and the test
// result, which that message does not carry.
state::StateRunResultRecord declResultToRecord(std::string_view runID,
                                               const DeclarationResult& r) {
  state::StateRunResultRecord rec;
  rec.RunID = std::string(runID);
  rec.DeclID = r.DeclID;
  rec.Module = r.Module;
  rec.Outcome = storedOutcome(r.Outcome);
  if (r.Check) {
    rec.CheckMatches = r.Check->Matches;
    rec.CheckDiff = r.Check->Diff;
  }
  if (r.Apply) {
    // Stays empty when there was no apply; resultRecordToProto relies on this to leave
    // apply_changed unset again.
    rec.ApplyChanged = r.Apply->Changed;
    rec.ApplyDiff = r.Apply->Diff;
    rec.ApplyComment = r.Apply->Comment;
  }
  rec.TestResult = r.Test;
  if (!r.Error.empty()) rec.ErrorMessage = r.Error.message();
  rec.StartedAt = r.StartedAt;
  rec.DurationMS = wholeMillis(r.Duration);
  return rec;
}

// A drift status uses the same record type as an apply or check result: its difference text goes
// into CheckDiff, while the check match, apply and test fields keep their defaults.
state::StateRunResultRecord driftResultToRecord(std::string_view runID, const DriftStatus& s) {
  state::StateRunResultRecord rec;
  rec.RunID = std::string(runID);
  rec.DeclID = s.DeclID;
  rec.Module = s.Module;
  rec.Outcome = storedDriftOutcome(s.State);
  rec.CheckDiff = s.Diff;
  rec.StartedAt = s.StartedAt;
  rec.DurationMS = wholeMillis(s.Duration);
  if (!s.Error.empty()) rec.ErrorMessage = s.Error.message();
  return rec;
}

pb::DriftDeclaration driftStatusToProto(const DriftStatus& s) {
  pb::DriftDeclaration out;
  out.set_decl_id(s.DeclID);
  out.set_module(s.Module);
  out.set_state(driftStateToProto(s.State));
  // Only drifted declarations carry a severity, so an in-sync, failed or skipped one is sent as
  // NONE, not as UNSPECIFIED.
  out.set_severity(driftSeverityToProto(s.Severity.value_or(statemgmt::DriftSeverity::kNone)));
  out.set_diff(s.Diff);
  if (!s.Error.empty()) out.set_error_message(s.Error.message());
  return out;
}

pb::StateRun runRecordToProto(const state::StateRunRecord& r) {
  pb::StateRun out;
  out.set_id(r.ID);
  out.set_mode(runModeToProto(r.Mode));
  out.set_source(r.Source);
  out.set_cluster_id(r.ClusterID);
  out.set_agent_id(r.AgentID);
  api::SetTimestamp(out.mutable_started_at(), r.StartedAt);
  // Calling mutable_ended_at() creates the field at once, so it is handed over as a callback
  // instead of being evaluated here.
  api::SetTimestampUnlessZero(r.EndedAt, [&] { return out.mutable_ended_at(); });
  out.set_status(runStatusToProto(r.Status));
  out.set_error_message(r.ErrorMessage);
  fillAggregates(out.mutable_aggregates(), r);
  return out;
}

// Rebuilds from a stored row the message that declResultToProto makes from a live result.
pb::StateDeclarationResult resultRecordToProto(const state::StateRunResultRecord& r) {
  pb::StateDeclarationResult out;
  out.set_decl_id(r.DeclID);
  out.set_module(r.Module);
  out.set_outcome(storedOutcomeToProto(r.Outcome));
  out.set_check_diff(r.CheckDiff);
  if (r.ApplyChanged) out.set_apply_changed(*r.ApplyChanged);
  out.set_apply_diff(r.ApplyDiff);
  out.set_apply_comment(r.ApplyComment);
  out.set_error_message(r.ErrorMessage);
  api::SetTimestamp(out.mutable_started_at(), r.StartedAt);
  // Already in whole milliseconds, since the record was filled through wholeMillis.
  out.set_duration_ms(r.DurationMS);
  return out;
}

std::optional<pb::StateRunAggregates> reportAggregatesToProto(const RunReport* report) {
  // No report gives no message at all, while a report whose counters are all 0 still gives one.
  if (report == nullptr) return std::nullopt;
  pb::StateRunAggregates out;
  fillAggregates(&out, *report);
  return out;
}

// The counters are copied without narrow(); clamping happens only when runRecordToProto turns the
// stored run into a message.
state::StateRunEnd reportAggregatesToEnd(std::string_view status, Time endedAt,
                                         std::string_view errorMessage, const RunReport* report) {
  state::StateRunEnd end;
  end.Status = std::string(status);
  end.EndedAt = timeOrNow(endedAt);
  end.ErrorMessage = std::string(errorMessage);
  // A run that ended before anything was executed has no report; its counters keep their defaults
  // while status, end time and error text are still filled in.
  if (report != nullptr) {
    end.Total = report->Total;
    end.Changed = report->Changed;
    end.Unchanged = report->Unchanged;
    end.Failed = report->Failed;
    end.Skipped = report->Skipped;
    end.Drifted = report->Drifted;
  }
  return end;
}

Time timeOrNow(Time t) { return t.IsZero() ? Time::Now() : t; }

}  // namespace qmhub::statemgmt
