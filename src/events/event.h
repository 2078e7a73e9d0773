#pragma once

// The one record of the event bus: something that happened in the fleet or
// in the server, with a typed name ("<category>.<subtype>"), its emitter, a
// time, a severity and free data. Its JSON form is the wire and webhook
// format of the bus.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/dynamic.h"
#include "kit/error.h"
#include "kit/time.h"

namespace qmhub::events {

inline const Sentinel kErrInvalidEvent{"events: invalid event"};
inline const Sentinel kErrEventNotFound{"events: event not found"};
inline const Sentinel kErrInvalidFilter{"events: invalid filter"};
inline const Sentinel kErrPublisherNotStarted{"events: publisher not started"};
inline const Sentinel kErrSubscriberNotStarted{"events: subscriber not started"};
inline const Sentinel kErrPublisherBufferFull{"events: publisher async buffer full"};
// The event is stored, and the stream did not take it yet: the publisher
// publishes it once the bus takes events again, under the same id.
inline const Sentinel kErrStoredNotPublished{"events: stored, not yet published"};
// An event whose message would pass the broker's largest payload; nothing
// of it is stored or sent.
inline const Sentinel kErrEventTooLarge{"events: event too large"};

// An event's severity; 1 (debug) to 5 (critical) are valid, 0 is unset.
class Severity {
 public:
  constexpr Severity() = default;
  constexpr Severity(uint8_t v) : v_(v) {}  // NOLINT(google-explicit-constructor)

  constexpr uint8_t value() const { return v_; }
  // The name, or "severity(%d)" outside the table.
  std::string String() const;
  constexpr bool IsValid() const { return v_ >= 1 && v_ <= 5; }
  constexpr bool AtLeast(Severity min) const { return IsValid() && min.IsValid() && v_ >= min.v_; }
  // The name for 0 to 5 ("unknown" for 0); above, "<sentinel>: severity
  // value %d out of range".
  Result<std::string> MarshalText() const;
  // Empty text sets 0; anything else goes through ParseSeverity.
  Status UnmarshalText(std::string_view text);

  friend constexpr auto operator<=>(Severity, Severity) = default;

 private:
  uint8_t v_ = 0;
};

inline constexpr Severity kSeverityUnknown{0};
inline constexpr Severity kSeverityDebug{1};
inline constexpr Severity kSeverityInfo{2};
inline constexpr Severity kSeverityWarn{3};
inline constexpr Severity kSeverityError{4};
inline constexpr Severity kSeverityCritical{5};

// Trimmed and lower-cased: debug, info, warn or warning, error, critical or
// fatal. The errors quote the text as given.
Result<Severity> ParseSeverity(std::string_view text);

class Category {
 public:
  Category() = default;
  Category(std::string text) : text_(std::move(text)) {}  // NOLINT
  Category(const char* text) : text_(text) {}             // NOLINT
  const std::string& String() const { return text_; }
  bool empty() const { return text_.empty(); }
  bool IsKnown() const;
  friend bool operator==(const Category&, const Category&) = default;

 private:
  std::string text_;
};

// The known categories, in the order messages list them.
const std::vector<Category>& KnownCategories();

// "<category>.<subtype>"; the subtype is everything after the first dot.
class EventType {
 public:
  EventType() = default;
  EventType(std::string text) : text_(std::move(text)) {}  // NOLINT
  EventType(const char* text) : text_(text) {}             // NOLINT
  const std::string& String() const { return text_; }
  bool empty() const { return text_.empty(); }
  // The text before the first dot when that dot is not the first character.
  events::Category Category() const;
  // The text after the first dot when that dot is not the last character.
  std::string Subtype() const;
  bool IsValid() const;
  friend bool operator==(const EventType&, const EventType&) = default;
  friend auto operator<=>(const EventType& a, const EventType& b) { return a.text_ <=> b.text_; }

 private:
  std::string text_;
};

// The shape, a known category and a subtype without white space.
Result<EventType> ParseEventType(std::string_view text);

// The advertised vocabulary, in its fixed order.
const std::vector<EventType>& CanonicalEventTypes();

// "qmhub.<cluster>.events.<type>" after checking the cluster name (Unicode
// letters and decimal digits, '-' and '_') and then the type.
Result<std::string> SubjectFor(std::string_view cluster, const EventType& type);
// The cluster-name rule of SubjectFor.
Status ValidateClusterName(std::string_view cluster);

using Tags = std::map<std::string, std::string>;
using Data = Dynamic::Map;

struct Event {
  std::string ID;  // UUID version 7
  EventType Type;
  std::string Source;
  qmhub::Time Time;
  events::Severity Severity;
  std::string CorrelationID;
  std::optional<events::Tags> Tags;
  std::optional<events::Data> Data;
  std::string Subject;

  // The first failure, wrapping kErrInvalidEvent; correlation id, tags,
  // data and subject are not tested.
  Status Validate() const;
  // A copy; the data is copied deeply (values are copies in any case).
  Event Clone() const;
  bool IsZero() const;
  // Sets Subject from SubjectFor(cluster, Type); on error nothing changes.
  Result<std::string> StampSubject(std::string_view cluster);

  friend bool operator==(const Event&, const Event&) = default;
};

// A new event of a valid type with a fresh id, the current UTC time and
// severity info; nothing else is set.
Result<Event> NewEvent(std::string_view type, std::string_view source);

// Members in order, correlation_id, tags, data and subject left out when
// empty; the time in RFC 3339 with trailing zeros dropped; the severity by
// name. Fails for a severity above critical or an unwritable data value.
Result<std::string> MarshalJSON(const Event& e);
// Any member order; a missing severity reads as 0; data numbers read back
// as floating point.
Result<Event> UnmarshalEvent(std::string_view json);

}  // namespace qmhub::events
