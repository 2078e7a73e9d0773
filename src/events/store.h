#pragma once

// The bus's store contract in terms of Event, and its one implementation
// over the state store's event part. events::EventStore and
// state::EventStore share a name: always qualify.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "events/event.h"
#include "kit/context.h"
#include "kit/error.h"
#include "state/store.h"

namespace qmhub::events {

struct EventQuery {
  EventType Type;             // exact
  events::Category Category;  // every type beginning with it and a dot
  std::string Source;
  // 0 or a value above critical places no condition.
  events::Severity MinSeverity;
  events::Tags Tags;  // every pair must be present with that value
  std::string CorrelationID;
  qmhub::Time Since;  // inclusive; zero is open
  qmhub::Time Until;  // exclusive; zero is open
  std::string Cursor;
  int64_t Limit = 0;  // 0: pages of 100
  bool Descending = false;

  // The first failure, wrapping kErrInvalidFilter.
  Status Validate() const;
};

struct EventPage {
  std::vector<Event> Events;
  std::string NextCursor;  // empty when no page follows
};

struct RetentionPolicy {
  EventType Type;  // empty: every type
  qmhub::Duration MaxAge{0};
  int64_t MaxCount = 0;
};

// The names from min up to critical, lowest first; empty for 0 or above 5.
std::vector<std::string> SeverityList(Severity min);
// The state store's filter of a query, with the given limit.
state::EventFilter StoreFilter(const EventQuery& q, int64_t limit);

// The counts of GET /api/v1/events/stats: canonical types and severity
// names with at least one event, and every event in total.
struct EventStats {
  std::map<std::string, int64_t> ByType;
  std::map<std::string, int64_t> BySeverity;
  int64_t Total = 0;
};

class EventStore {
 public:
  virtual ~EventStore() = default;
  // The counts of the events whose time lies in the range's [Since, Until)
  // (its other fields are not read). The default asks Count per type and
  // severity.
  virtual Result<EventStats> Stats(const Context& ctx, const EventQuery& range);
  // The events removed, also when a later policy failed, and the error.
  virtual state::PartialCount ApplyRetention(const Context& ctx,
                                             const std::vector<RetentionPolicy>& policies) = 0;
  virtual Status Close() = 0;
  virtual Result<int64_t> Count(const Context& ctx, const EventQuery& query) = 0;
  virtual Status Delete(const Context& ctx, std::string_view id) = 0;
  virtual Result<Event> Get(const Context& ctx, std::string_view id) = 0;
  virtual Result<EventPage> Query(const Context& ctx, const EventQuery& query) = 0;
  virtual Status Store(const Context& ctx, const Event& event) = 0;
  // All are validated first; then all or none are stored.
  virtual Status StoreBatch(const Context& ctx, const std::vector<Event>& events) = 0;

  // The publisher's write: the event stored as not yet on the bus, until
  // MarkPublished names it. Store and StoreBatch store events as published.
  // The default stores it as Store does (a store that keeps no marks).
  virtual Status StoreUnpublished(const Context& ctx, const Event& event);
  // Marks the events as on the bus; the marks need not be on disk when this
  // returns. The default keeps no marks.
  virtual Status MarkPublished(const Context& ctx, const std::vector<std::string>& ids);
  // Stored events not marked published, oldest first, with ids after
  // `after` (empty: from the first), at most limit (> 0) of them. The
  // default has none.
  virtual Result<std::vector<Event>> ListUnpublished(const Context& ctx, std::string_view after,
                                                     int64_t limit);
};

// The bridge over the state store's event part, which must outlive it.
// node: the cluster member this server is (empty without clustering). The
// events it stores carry it, and ListUnpublished gives only the events it
// stored and those stored without a member: members sharing one database
// each publish their own events on their own bus, and an event sent on a
// second member's bus would reach that bus's subscribers as a second,
// different message.
Result<std::unique_ptr<EventStore>> NewSQLEventStore(state::EventStore* backing,
                                                     std::string node = "");

}  // namespace qmhub::events
