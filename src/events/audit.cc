/*
 * Turns an access decision into a bus event and publishes it. Both emit calls first build the
 * event through NewAuditEvent, so input it rejects never reaches the publisher and comes back as
 * the error. They differ only after that: Emit counts and logs a publish that fails, while
 * EmitAsync just hands back the publisher's answer.
 */
#include "events/audit.h"

#include "kit/text.h"

namespace qmhub::events {

bool AuditOutcome::IsValid() const { return *this == kAuditAllowed || *this == kAuditDenied; }

const std::set<std::string, std::less<>>& ReservedAuditTags() {
  // Built once, on first call, and shared by reference afterwards; initialization of a
  // function-local static is thread-safe.
  static const std::set<std::string, std::less<>> keys{"actor",         "action",  "resource",
                                                       "resource_type", "outcome", "reason"};
  return keys;
}

Result<Event> NewAuditEvent(const AuditEventInput& in) {
  if (in.Source.empty()) {
    return Unexpected(Errorf("{}: audit event source is required", kErrInvalidEvent));
  }
  if (in.Action.empty()) {
    return Unexpected(Errorf("{}: audit event action is required", kErrInvalidEvent));
  }
  // The match is exact, so a default-constructed outcome (empty text) or "Allowed" is rejected
  // here.
  if (!in.Outcome.IsValid()) {
    return Unexpected(Errorf("{}: audit event outcome {} is not {} or {}", kErrInvalidEvent,
                             Quote(in.Outcome.String()), Quote(kAuditAllowed.String()),
                             Quote(kAuditDenied.String())));
  }
  const bool denied = in.Outcome == kAuditDenied;
  std::string type = in.Type.String();
  if (type.empty()) type = denied ? "policy.violation" : "policy.pass";
  auto parsed = ParseEventType(type);
  if (!parsed) return Unexpected(parsed.error());
  auto e = NewEvent(parsed->String(), in.Source);
  if (!e) return Unexpected(e.error());

  // An invalid severity is not an error: a denied decision with none set goes out as warn.
  e->Severity = in.Severity.IsValid() ? in.Severity : (denied ? kSeverityWarn : kSeverityInfo);
  e->CorrelationID = in.CorrelationID;
  e->Data = in.Data;

  Tags tags;
  for (const auto& [k, v] : in.ExtraTags) {
    // Dropped even when the matching input field is empty: an extra "reason" tag with no Reason
    // set leaves the event without a reason tag.
    if (!ReservedAuditTags().contains(k)) tags.emplace(k, v);
  }
  if (!in.Actor.empty()) tags["actor"] = in.Actor;
  tags["action"] = in.Action;
  if (!in.Resource.empty()) tags["resource"] = in.Resource;
  if (!in.ResourceType.empty()) tags["resource_type"] = in.ResourceType;
  tags["outcome"] = in.Outcome.String();
  if (!in.Reason.empty()) tags["reason"] = in.Reason;
  e->Tags = std::move(tags);
  return e;
}

AuditEmitter::AuditEmitter(EventPublisher* publisher, std::optional<logging::Logger> logger)
    : publisher_(publisher), logger_(logger ? *logger : logging::Logger::Default()) {}

Status AuditEmitter::Emit(const Context& ctx, const AuditEventInput& in) {
  auto e = NewAuditEvent(in);
  if (!e) return Unexpected(e.error());
  Status st = publisher_->Publish(ctx, *e);
  if (!st) {
    // Only publish failures count; input rejected above leaves the counter alone.
    failed_.fetch_add(1);
    logger_.Error(ctx, "events: audit publish failed (compliance gap)",
                  logging::Str("event_id", e->ID), logging::Str("event_type", e->Type.String()),
                  logging::Str("subject", e->Subject), logging::Str("audit_actor", in.Actor),
                  logging::Str("audit_action", in.Action),
                  logging::Str("audit_resource", in.Resource),
                  logging::Str("audit_outcome", in.Outcome.String()),
                  logging::Err("error", st.error()));
  }
  return st;
}

// Failures here are neither logged nor added to FailedPublishes, so the caller must check the
// returned status.
Status AuditEmitter::EmitAsync(const Context& ctx, const AuditEventInput& in) {
  auto e = NewAuditEvent(in);
  if (!e) return Unexpected(e.error());
  return publisher_->PublishAsync(ctx, *e);
}

}  // namespace qmhub::events
