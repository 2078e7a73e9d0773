/*
 * Forwards run notifications to a wrapped observer and turns finished declarations into audit
 * entries. Done alone does both, building the entry with StateApplyEntry and emitting it. The
 * wrapped observer is held by plain pointer, so it must outlive this one.
 */
#include "audit/observer.h"

namespace qmhub::audit {

std::optional<AuditEntry> StateApplyEntry(const statemgmt::DeclarationResult& result) {
  // Any outcome other than kFailed is recorded as allowed with low severity.
  const bool failed = result.Outcome == statemgmt::Outcome::kFailed;
  Metadata md{{"decl_id", result.DeclID}, {"outcome", statemgmt::ToString(result.Outcome)}};
  // Without an Apply result the key is absent, not "false".
  if (result.Apply) md["changed"] = result.Apply->Changed ? "true" : "false";
  if (result.Compensated) md["compensated"] = "true";

  auto made = NewAuditEntry("", "", PolicyType{}, result.Module, !failed, result.Duration, {},
                            kEnforcementModeUnknown, failed ? kSeverityHigh : kSeverityLow, "",
                            std::string(kActionStateApply), std::move(md));
  if (!made) return std::nullopt;
  // Replaces the creation time set by NewAuditEntry with the start time; the id was already made,
  // so it still reflects creation.
  if (!result.StartedAt.IsZero()) made->Timestamp = result.StartedAt.UTC();
  // Depends on the error, not on the outcome.
  if (!result.Error.empty()) {
    Violation v;
    v.Rule = "state.apply";
    v.Message = result.Error.message();
    v.Severity = kSeverityHigh;
    made->Violations.push_back(std::move(v));
  }
  return std::move(*made);
}

void StateApplyObserver::Change(const Context& ctx, const statemgmt::Declaration& decl,
                                const statemgmt::StateResult& result) {
  if (inner != nullptr) inner->Change(ctx, decl, result);
}

void StateApplyObserver::Done(const Context& ctx, const statemgmt::DeclarationResult& result) {
  // The wrapped observer goes first, so a slow Emit does not delay its notification.
  if (inner != nullptr) inner->Done(ctx, result);
  auto entry = StateApplyEntry(result);
  if (entry && auditor) auditor->Emit(ctx, *entry);
}

void StateApplyObserver::Drift(const Context& ctx, const statemgmt::Declaration& decl,
                               const statemgmt::ModuleCheckResult& check) {
  if (inner != nullptr) inner->Drift(ctx, decl, check);
}

void StateApplyObserver::Skip(const Context& ctx, const statemgmt::Declaration& decl,
                              const qmhub::Error& err) {
  if (inner != nullptr) inner->Skip(ctx, decl, err);
}

void StateApplyObserver::Start(const Context& ctx, const statemgmt::Declaration& decl) {
  if (inner != nullptr) inner->Start(ctx, decl);
}

}  // namespace qmhub::audit
