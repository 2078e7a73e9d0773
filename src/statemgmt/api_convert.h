#pragma once

// The API and store forms of the engine's run data: results and drift
// statuses as StateService messages and as state-history records, the
// stored texts and the API enumerations, and the run records read back.
// The message types are only declared here; callers that fill or read them
// include "quillmar/hub/v1/state.pb.h" themselves.

#include <optional>
#include <string>
#include <string_view>

#include "kit/time.h"
#include "state/store.h"
#include "statemgmt/drift.h"
#include "statemgmt/runner.h"

namespace quillmar::hub::v1 {
enum StateRunStatus : int;
enum StateRunMode : int;
enum StateRunOutcome : int;
enum DriftSeverity : int;
enum DriftState : int;
class StateRunAggregates;
class StateDeclarationResult;
class StateRun;
class DriftDeclaration;
}  // namespace quillmar::hub::v1

namespace qmhub::statemgmt {

namespace pb = ::quillmar::hub::v1;

// Engine values and stored texts to API enumerations; anything unknown is
// the UNSPECIFIED value.
pb::StateRunOutcome outcomeToProto(Outcome o);
pb::StateRunOutcome storedOutcomeToProto(std::string_view text);
pb::DriftState driftStateToProto(DriftState s);
pb::DriftSeverity driftSeverityToProto(statemgmt::DriftSeverity s);
pb::StateRunMode runModeToProto(std::string_view mode);
pb::StateRunStatus runStatusToProto(std::string_view status);

pb::StateDeclarationResult declResultToProto(const DeclarationResult& r);
state::StateRunResultRecord declResultToRecord(std::string_view runID, const DeclarationResult& r);
// The record kept for one status of a drift run; the severity is not stored.
state::StateRunResultRecord driftResultToRecord(std::string_view runID, const DriftStatus& s);
pb::DriftDeclaration driftStatusToProto(const DriftStatus& s);

pb::StateRun runRecordToProto(const state::StateRunRecord& r);
pb::StateDeclarationResult resultRecordToProto(const state::StateRunResultRecord& r);

// The counters of a report; none without a report. Counts above the API's
// 32 bits are clamped.
std::optional<pb::StateRunAggregates> reportAggregatesToProto(const RunReport* report);

// The end of a run as stored: the counters of the report, 0 without one.
state::StateRunEnd reportAggregatesToEnd(std::string_view status, Time endedAt,
                                         std::string_view errorMessage, const RunReport* report);

// t, or the current time when t is the zero time.
Time timeOrNow(Time t);

}  // namespace qmhub::statemgmt
