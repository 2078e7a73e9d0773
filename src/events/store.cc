/*
 * Keeps events in the state store by turning each Event into a flat record on the way in and back
 * into an Event on the way out. Writes pass through toRecord, which turns data values into JSON
 * text and severity into its name, and reads pass through fromRecord, which parses them again.
 * Counts and pages share StoreFilter, so both select by the same conditions. The base class
 * methods at the end serve stores that keep no publish marks or have no grouped count, and are
 * built on Store and Count.
 */
#include "events/store.h"

#include <set>
#include <utility>

#include "kit/enum_text.h"
#include "kit/store_records.h"
#include "kit/text.h"

namespace qmhub::events {
namespace {

constexpr int64_t kDefaultPageSize = 100;

// node: the member storing the event.
Result<state::EventStoreRecord> toRecord(const Event& e, const std::string& node) {
  // Published is left at the record's default here; StoreUnpublished clears it on the finished
  // record.
  state::EventStoreRecord r;
  r.NodeID = node;
  // An event without Data gives a record without Data, while an empty map stays present and empty;
  // fromRecord keeps the same distinction.
  if (e.Data) {
    auto& data = r.Data.emplace();
    for (const auto& [key, value] : *e.Data) {
      auto raw = MarshalJSON(value);
      if (!raw) return Unexpected(Errorf("events: marshal data {}: {}", Quote(key), raw.error()));
      data.emplace(key, std::move(*raw));
    }
  }
  r.ID = e.ID;
  r.Type = e.Type.String();
  r.Source = e.Source;
  r.Time = e.Time;
  r.Severity = e.Severity.String();
  r.CorrelationID = e.CorrelationID;
  r.Tags = e.Tags;
  r.Subject = e.Subject;
  return r;
}

// A stored severity text that no longer parses reads as 0.
Result<Event> fromRecord(state::EventStoreRecord&& r) {
  Event e;
  if (r.Data) {
    auto& data = e.Data.emplace();
    for (const auto& [key, raw] : *r.Data) {
      auto v = ParseDynamicJSON(raw);
      if (!v) {
        return Unexpected(Errorf("events: event {} data {}: {}", r.ID, Quote(key), v.error()));
      }
      data.emplace(key, std::move(*v));
    }
  }
  // The moves come after the data loop because its error text still reads r.ID.
  e.ID = std::move(r.ID);
  e.Type = EventType(std::move(r.Type));
  e.Source = std::move(r.Source);
  e.Time = r.Time;
  if (auto s = ParseSeverity(r.Severity)) e.Severity = *s;
  e.CorrelationID = std::move(r.CorrelationID);
  e.Tags = std::move(r.Tags);
  e.Subject = std::move(r.Subject);
  return e;
}

class SQLEventStore final : public EventStore {
 public:
  SQLEventStore(state::EventStore* backing, std::string node)
      : backing_(backing), node_(std::move(node)) {}

  // One grouped count from the store replaces the many Count calls of the base version. Total also
  // takes in rows whose type or severity is unknown, so the maps can sum to less: 3 events of a
  // canonical type with a valid severity and 2 of another type with that severity give Total 5,
  // ByType 3 and BySeverity 5.
  Result<EventStats> Stats(const Context& ctx, const EventQuery& range) override {
    auto counts = backing_->CountEventsByTypeAndSeverity(ctx, range.Since, range.Until);
    if (!counts) return Unexpected(counts.error());
    std::set<std::string, std::less<>> types;
    for (const auto& t : CanonicalEventTypes()) types.insert(t.String());
    std::set<std::string, std::less<>> severities;
    for (uint8_t s = kSeverityDebug.value(); s <= kSeverityCritical.value(); ++s) {
      severities.insert(Severity(s).String());
    }
    EventStats out;
    for (const auto& c : *counts) {
      // Skipped before the maps are touched, as operator[] would create an entry for a type
      // without events.
      if (c.Count <= 0) continue;
      out.Total += c.Count;
      // Added up rather than assigned, since a type has a separate row for each severity it occurs
      // with.
      if (types.contains(c.Type)) out.ByType[c.Type] += c.Count;
      if (severities.contains(c.Severity)) out.BySeverity[c.Severity] += c.Count;
    }
    return out;
  }

  state::PartialCount ApplyRetention(const Context& ctx,
                                     const std::vector<RetentionPolicy>& policies) override {
    if (policies.empty()) return {};
    std::vector<state::EventsRetentionPolicy> ps;
    ps.reserve(policies.size());
    for (const auto& p : policies) ps.push_back({p.Type.String(), p.MaxAge, p.MaxCount});
    return backing_->ApplyEventsRetention(ctx, ps);
  }

  // The backing store is borrowed, so it stays open for its owner to close.
  Status Close() override { return Ok(); }

  Result<int64_t> Count(const Context& ctx, const EventQuery& query) override {
    if (auto st = query.Validate(); !st) return Unexpected(st.error());
    // The 0 takes the place of the query's own Limit, which therefore does not cap the count.
    return backing_->CountEvents(ctx, StoreFilter(query, 0));
  }

  Status Delete(const Context& ctx, std::string_view id) override {
    return backing_->DeleteEvent(ctx, id);
  }

  Result<Event> Get(const Context& ctx, std::string_view id) override {
    auto r = backing_->GetEvent(ctx, id);
    if (!r) return Unexpected(r.error());
    return fromRecord(std::move(*r));
  }

  Result<EventPage> Query(const Context& ctx, const EventQuery& query) override {
    if (auto st = query.Validate(); !st) return Unexpected(st.error());
    // Resolved once because the store's filter and NextCursor must agree on the page size: a Limit
    // of 0 gives 100 to both.
    const int64_t limit = query.Limit == 0 ? kDefaultPageSize : query.Limit;
    auto records = backing_->ListEvents(ctx, StoreFilter(query, limit));
    if (!records) return Unexpected(records.error());
    auto events = FromRecords<Event>(std::move(*records), fromRecord);
    if (!events) return Unexpected(events.error());
    EventPage page;
    page.Events = std::move(*events);
    page.NextCursor = NextCursor(page.Events, limit);
    return page;
  }

  Status Store(const Context& ctx, const Event& event) override {
    if (auto st = event.Validate(); !st) return st;
    auto r = toRecord(event, node_);
    if (!r) return Unexpected(r.error());
    return backing_->CreateEvent(ctx, &*r);
  }

  Status StoreBatch(const Context& ctx, const std::vector<Event>& events) override {
    if (events.empty()) return Ok();
    // Stored published, a batch belongs to no member.
    auto records = BatchRecords<state::EventStoreRecord>(
        "events: StoreBatch", events, [](const Event& e) { return toRecord(e, ""); });
    // The whole batch is converted before the store is called, so an event that cannot be
    // converted leaves nothing written.
    if (!records) return Unexpected(records.error());
    return backing_->CreateEventsBatch(ctx, Pointers(*records));
  }

  Status StoreUnpublished(const Context& ctx, const Event& event) override {
    if (auto st = event.Validate(); !st) return st;
    auto r = toRecord(event, node_);
    if (!r) return Unexpected(r.error());
    // Cleared before the insert, so the event is unpublished from its first moment in the store
    // and needs no second write.
    r->Published = false;
    return backing_->CreateEvent(ctx, &*r);
  }

  Status MarkPublished(const Context& ctx, const std::vector<std::string>& ids) override {
    if (ids.empty()) return Ok();
    return backing_->MarkEventsPublished(ctx, ids);
  }

  Result<std::vector<Event>> ListUnpublished(const Context& ctx, std::string_view after,
                                             int64_t limit) override {
    // Unlike in Query, limit is passed on as given, with no default for 0.
    auto records = backing_->ListUnpublishedEvents(ctx, after, limit, node_);
    if (!records) return Unexpected(records.error());
    return FromRecords<Event>(std::move(*records), fromRecord);
  }

 private:
  state::EventStore* backing_;
  // Written into singly stored events and used again to select in ListUnpublished; were the two to
  // differ, a member would not find its own unpublished events.
  const std::string node_;
};

}  // namespace

Status EventQuery::Validate() const {
  // With both set, StoreFilter would ask for an exact type and a prefix at once.
  if (!Type.empty() && !Category.empty()) {
    return Unexpected(Errorf("{}: Type and Category are mutually exclusive", kErrInvalidFilter));
  }
  return ValidatePageBounds(kErrInvalidFilter, Limit, Since, Until);
}

// Records hold severity as text, so a minimum becomes the list of accepted names: 4 gives the
// names of 4 and 5.
std::vector<std::string> SeverityList(Severity min) { return NamesFrom(min, kSeverityCritical); }

state::EventFilter StoreFilter(const EventQuery& q, int64_t limit) {
  state::EventFilter f;
  f.Type = q.Type.String();
  // The dot ends the prefix at a whole segment: category "a" matches "a.b" but not "ab.c".
  if (!q.Category.empty()) f.TypePrefix = q.Category.String() + ".";
  f.Source = q.Source;
  f.Severities = SeverityList(q.MinSeverity);
  f.Tags = q.Tags;
  f.CorrelationID = q.CorrelationID;
  f.Since = q.Since;
  f.Until = q.Until;
  f.Cursor = q.Cursor;
  // q.Limit is not read here, so the caller settles what 0 means.
  f.Limit = limit;
  f.Descending = q.Descending;
  return f;
}

// This default and the next two belong together: a store that overrides one to keep marks needs
// the others as well.
Status EventStore::StoreUnpublished(const Context& ctx, const Event& event) {
  return Store(ctx, event);
}

Status EventStore::MarkPublished(const Context&, const std::vector<std::string>&) { return Ok(); }

Result<std::vector<Event>> EventStore::ListUnpublished(const Context&, std::string_view, int64_t) {
  return std::vector<Event>{};
}

Result<EventStats> EventStore::Stats(const Context& ctx, const EventQuery& range) {
  EventStats out;
  auto total = Count(ctx, range);
  if (!total) return Unexpected(total.error());
  out.Total = *total;
  for (const auto& t : CanonicalEventTypes()) {
    EventQuery q = range;
    q.Type = t;
    auto n = Count(ctx, q);
    if (!n) return Unexpected(n.error());
    if (*n > 0) out.ByType[t.String()] = *n;
  }
  for (uint8_t s = kSeverityDebug.value(); s <= kSeverityCritical.value(); ++s) {
    EventQuery q = range;
    q.MinSeverity = Severity(s);
    auto n = Count(ctx, q);
    if (!n) return Unexpected(n.error());
    // MinSeverity counts everything at or above a level, so the level's own count is a difference:
    // 10 at 3 or above less 4 at 4 or above leaves 6 at exactly 3. Critical has nothing above it
    // to subtract, and asking for the next value would place no condition and count all
    // severities.
    int64_t exact = *n;
    if (s < kSeverityCritical.value()) {
      q.MinSeverity = Severity(static_cast<uint8_t>(s + 1));
      auto above = Count(ctx, q);
      if (!above) return Unexpected(above.error());
      exact -= *above;
    }
    // The two counts are separate calls, so an event stored between them can push the difference
    // below zero; such a result is left out like a zero.
    if (exact > 0) out.BySeverity[Severity(s).String()] = exact;
  }
  return out;
}

Result<std::unique_ptr<EventStore>> NewSQLEventStore(state::EventStore* backing, std::string node) {
  // Checked once here, because the methods use backing_ without testing it.
  if (backing == nullptr) {
    return Unexpected(Error("events: NewSQLEventStore: state store is required"));
  }
  return std::make_unique<SQLEventStore>(backing, std::move(node));
}

}  // namespace qmhub::events
