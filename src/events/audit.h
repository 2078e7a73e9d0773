#pragma once

// Access decisions reported on the bus: who did what to which resource,
// allowed or denied, and why, as an event with a fixed set of tags.

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "events/event.h"
#include "events/publisher.h"
#include "kit/context.h"
#include "kit/error.h"
#include "logging/logger.h"

namespace qmhub::events {

class AuditOutcome {
 public:
  AuditOutcome() = default;
  AuditOutcome(std::string text) : text_(std::move(text)) {}  // NOLINT
  AuditOutcome(const char* text) : text_(text) {}             // NOLINT
  const std::string& String() const { return text_; }
  bool IsValid() const;
  friend bool operator==(const AuditOutcome&, const AuditOutcome&) = default;

 private:
  std::string text_;
};

inline const AuditOutcome kAuditAllowed{"allowed"};
inline const AuditOutcome kAuditDenied{"denied"};

// The tag keys an audit event sets itself; extra tags under them are dropped.
const std::set<std::string, std::less<>>& ReservedAuditTags();

struct AuditEventInput {
  EventType Type;  // empty: policy.violation when denied, policy.pass when allowed
  std::string Source;  // required
  std::string Actor;
  std::string Action;  // required
  std::string ResourceType;
  std::string Resource;
  AuditOutcome Outcome;  // required
  std::string Reason;
  events::Severity Severity;  // 1 to 5 overrides: warn when denied, info when allowed
  std::string CorrelationID;
  events::Tags ExtraTags;
  std::optional<events::Data> Data;
};

// The event of a decision; errors wrap kErrInvalidEvent.
Result<Event> NewAuditEvent(const AuditEventInput& in);

class AuditEmitter {
 public:
  // The publisher must outlive the emitter; no logger: the process default.
  explicit AuditEmitter(EventPublisher* publisher, std::optional<logging::Logger> logger = {});

  // Builds and publishes, waiting for store and bus. A failed publish is
  // counted, logged at error level and returned.
  Status Emit(const Context& ctx, const AuditEventInput& in);
  // Builds and queues; the publisher's answer unchanged.
  Status EmitAsync(const Context& ctx, const AuditEventInput& in);

  uint64_t FailedPublishes() const { return failed_.load(); }

 private:
  EventPublisher* publisher_;
  logging::Logger logger_;
  std::atomic<uint64_t> failed_{0};
};

}  // namespace qmhub::events
