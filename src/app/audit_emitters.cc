/*
 * Turns a finished command or an authorisation decision into an audit entry and hands it to the
 * auditor. Each returned lambda holds its own shared reference to the auditor, which therefore
 * lives at least as long as the hook. Both take the same path: a failure adds one violation,
 * NewAuditEntry builds the entry, and if that yields nothing the event is dropped without telling
 * the caller.
 */
#include "app/audit_emitters.h"

#include "grpcserver/call.h"

#include <string>
#include <utility>

namespace qmhub::app {

namespace {

audit::Violation violation(std::string rule, std::string message, audit::Severity severity) {
  audit::Violation v;
  v.Rule = std::move(rule);
  v.Message = std::move(message);
  v.Severity = severity;
  return v;
}

}  // namespace

controlplane::TerminalCommandFunc newCommandTerminalEmitter(
    std::shared_ptr<audit::Auditor> auditor) {
  return [auditor = std::move(auditor)](const Context& ctx, std::string_view principal,
                                        const state::CommandRecord& record,
                                        const state::CommandResult& result) {
    if (!auditor) return;
    // Both conditions must hold: status "completed" with exit code 3 is recorded as a failure,
    // with one violation and high severity.
    const bool success = result.Status == "completed" && result.ExitCode == 0;
    std::vector<audit::Violation> violations;
    if (!success) {
      violations.push_back(violation("command.exec",
                                     result.Stderr.empty() ? "command failed" : result.Stderr,
                                     audit::kSeverityHigh));
    }
    audit::Metadata md{
        {"command_id", record.ID},         {"agent_id", record.AgentID},
        {"command", record.Command},       {"status", result.Status},
        {"exit_code", std::to_string(result.ExitCode)},
    };
    auto entry = audit::NewAuditEntry(
        "", "", audit::PolicyType{}, "command", success, Duration{0}, std::move(violations),
        audit::kEnforcementModeUnknown, success ? audit::kSeverityLow : audit::kSeverityHigh,
        principal.empty() ? record.User : std::string(principal), "command.exec", std::move(md));
    if (!entry) return;
    // The entry starts with a zero duration and keeps it unless both times are set and in order: a
    // start at 12:00:05 with completion at 12:00:03 stays 0 instead of going negative.
    if (!record.StartedAt.IsZero() && !result.CompletedAt.IsZero() &&
        result.CompletedAt.After(record.StartedAt)) {
      entry->Duration = result.CompletedAt.Sub(record.StartedAt);
    }
    if (!record.StartedAt.IsZero()) entry->Timestamp = record.StartedAt.UTC();
    auditor->Emit(ctx, *entry);
  };
}

auth::AuthDecisionFunc newAuthDecisionEmitter(std::shared_ptr<audit::Auditor> auditor) {
  return [auditor = std::move(auditor)](const Context& ctx, std::string_view method,
                                        const auth::Principal* principal, bool allowed,
                                        const Error& err) {
    if (!auditor) return;
    std::vector<audit::Violation> violations;
    if (!allowed) {
      violations.push_back(violation("auth.authorize", err.empty() ? "auth: denied" : err.message(),
                                     audit::kSeverityMedium));
    }
    auto entry = audit::NewAuditEntry(
        "", "", audit::PolicyType{}, "rpc", allowed, Duration{0}, std::move(violations),
        audit::kEnforcementModeUnknown, allowed ? audit::kSeverityLow : audit::kSeverityMedium,
        principal != nullptr ? principal->ID : std::string(), std::string(method), {});
    if (!entry) return;
    // An allowed call whose handler takes it writes the entry with its own
    // first commit (ExecuteCommand: with its job and command), or before its
    // first answer; any other has it committed before it goes on.
    if (allowed && grpcserver::LeaveToHandler(ctx, [auditor, entry = *entry](const Context& c) {
          // The closure carries its own copies of the auditor and the entry, so it can run after
          // this hook has returned, and it emits with the context it is given then.
          auditor->Emit(c, entry);
        })) {
      return;
    }
    auditor->Emit(ctx, *entry);
  };
}

}  // namespace qmhub::app
