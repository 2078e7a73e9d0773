/*
 * Turns HTTP requests into calls on the event store and the publisher, and writes what comes back
 * as JSON. A handler that needs a collaborator checks for it first, then parses its input,
 * answering 400 on the first problem, and only then makes the call. Failures of that call get
 * their status from HTTPStatusOf. Successful bodies are built whole in a JsonWriter and leave
 * through answer, so no status is chosen before the document is known to be complete. Handlers
 * keep nothing between requests.
 */
#include "events/rest.h"

#include <charconv>
#include <map>
#include <string>
#include <utility>

#include "http/rest.h"
#include "kit/dynamic_json.h"
#include "kit/json.h"
#include "kit/text.h"
#include "server/http_handler.h"
#include "server/json_body.h"
#include "state/store.h"

namespace qmhub::events {
namespace {

constexpr std::string_view kEventsDisabled = "events disabled";
constexpr std::string_view kTagPrefix = "tag.";

void writeError(http::Response& res, int status, std::string_view text) {
  server::WriteJSONError(res, status, text);
}

// For failures that come back from the store or the publisher; input the handlers refuse
// themselves goes to writeError with a 400. The error's message reaches the client as it is.
void writeMapped(http::Response& res, const Error& err) {
  writeError(res, HTTPStatusOf(err), err.message());
}

// The one shape of an event for both List and Get. The first five members are written for every
// event; the others are left out when empty, so clients must accept their absence.
void writeEventDTO(JsonWriter& w, const Event& e) {
  w.BeginObject()
      .Member("id", e.ID)
      .Member("type", e.Type.String())
      .Member("source", e.Source)
      .Member("severity", e.Severity.String())
      .Member("time", FormatRFC3339Nano(e.Time));
  if (!e.CorrelationID.empty()) w.Member("correlation_id", e.CorrelationID);
  if (e.Tags && !e.Tags->empty()) w.Key("tags").StringMap(*e.Tags);
  if (e.Data && !e.Data->empty()) {
    w.Key("data");
    WriteJSON(w, Dynamic(*e.Data));
  }
  if (!e.Subject.empty()) w.Member("subject", e.Subject);
  w.EndObject();
}

// Writes the document, or 500 with the writer's failure (a data value that
// cannot be written).
void answer(http::Response& res, JsonWriter& w) {
  // Finishing comes before any status is set: a writer failure can then still turn the whole
  // answer into a 500.
  auto doc = w.Finish();
  if (!doc) return writeError(res, 500, doc.error().message());
  server::WriteJSON(res, 200, std::move(*doc));
}

// since and until as the list and the stats read them; the error's text
// already carries its words.
Status readRange(const http::Request& req, EventQuery& q) {
  // An empty value leaves the bound as the query had it. The two bounds are parsed separately and
  // not compared with each other here.
  if (auto s = req.Query("since"); !s.empty()) {
    auto t = ParseRFC3339Nano(s);
    if (!t) return Unexpected(Errorf("invalid since: {}", t.error()));
    q.Since = *t;
  }
  if (auto s = req.Query("until"); !s.empty()) {
    auto t = ParseRFC3339Nano(s);
    if (!t) return Unexpected(Errorf("invalid until: {}", t.error()));
    q.Until = *t;
  }
  return Ok();
}

// Collects the list parameters into one query and stops at the first that does not parse; List
// sends that error's text with a 400.
Result<EventQuery> listQuery(const http::Request& req) {
  EventQuery q;
  q.Source = req.Query("source");
  q.CorrelationID = req.Query("correlation_id");
  q.Cursor = req.Query("cursor");
  q.Type = EventType(req.Query("type"));
  if (auto c = req.Query("category"); !c.empty()) {
    // Looks at q.Type, so the type parameter has to be read before this point.
    if (!q.Type.empty()) return Unexpected(Error("type and category are mutually exclusive"));
    q.Category = events::Category(c);
  }
  if (auto m = req.Query("min_severity"); !m.empty()) {
    auto s = ParseSeverity(m);
    if (!s) return Unexpected(Errorf("min_severity: {}", s.error()));
    q.MinSeverity = *s;
  }
  if (auto st = readRange(req, q); !st) return Unexpected(st.error());
  if (auto l = req.Query("limit"); !l.empty()) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(l.data(), l.data() + l.size(), n);
    // from_chars stops at the first character that is no digit: "10x" gives 10 with end short of
    // the text, which the second test refuses. A number too large for int64_t sets ec. "-1" parses
    // and falls to the last test, while 0 passes.
    if (ec != std::errc() || end != l.data() + l.size() || n < 0) {
      return Unexpected(Errorf("invalid limit {}", QuoteInput(l)));
    }
    q.Limit = n;
  }
  // Only the exact text "true" turns this on; "1" or "TRUE" gives false.
  q.Descending = req.Query("desc") == "true";
  // Query parameters come sorted by name, the values of one name in order:
  // the first value of each tag parameter is its condition.
  for (const auto& [name, value] : req.query) {
    if (!name.starts_with(kTagPrefix)) continue;
    // tag.env=prod becomes the condition env = prod. emplace keeps an entry already there, so a
    // second tag.env value changes nothing.
    q.Tags.emplace(name.substr(kTagPrefix.size()), value);
  }
  return q;
}

}  // namespace

// The tests run from top to bottom and the first match decides, so an error that matches two of
// them gets the status of the earlier line. An error kind added elsewhere answers 500 until it has
// a line here.
int HTTPStatusOf(const Error& err) {
  if (Is(err, state::kErrNotFound) || Is(err, kErrEventNotFound)) return 404;
  if (Is(err, kErrInvalidEvent) || Is(err, kErrInvalidFilter)) return 400;
  if (Is(err, kErrEventTooLarge)) return 413;
  if (Is(err, state::kErrDuplicateRecord)) return 409;
  if (Is(err, kErrPublisherNotStarted) || Is(err, kErrSubscriberNotStarted)) return 503;
  if (Is(err, kErrPublisherBufferFull)) return 429;
  return 500;
}

RESTHandler::RESTHandler(std::shared_ptr<EventStore> store,
                         std::shared_ptr<EventPublisher> publisher)
    : store_(std::move(store)), publisher_(std::move(publisher)) {}

// The routes are bound to this object by pointer, so it must live as long as the router can call
// them.
Status RESTHandler::Register(http::Router& r) const {
  return http::HandleMethods(r, this,
                             {
                                 {"GET /api/v1/events/types", &RESTHandler::Types},
                                 {"GET /api/v1/events/stats", &RESTHandler::Stats},
                                 {"GET /api/v1/events/{id}", &RESTHandler::Get},
                                 {"GET /api/v1/events", &RESTHandler::List},
                                 {"POST /api/v1/events", &RESTHandler::Publish},
                             });
}

void RESTHandler::List(http::Request& req, http::Response& res) const {
  if (!store_) return writeError(res, 503, kEventsDisabled);
  auto q = listQuery(req);
  if (!q) return writeError(res, 400, q.error().message());
  auto page = store_->Query(req.context, *q);
  if (!page) return writeMapped(res, page.error());
  JsonWriter w;
  w.BeginObject().Key("events").BeginArray();
  for (const auto& e : page->Events) writeEventDTO(w, e);
  w.EndArray();
  // Left out when the store gives no cursor. A client passes the value back as the cursor
  // parameter to read on.
  if (!page->NextCursor.empty()) w.Member("next_cursor", page->NextCursor);
  w.EndObject();
  answer(res, w);
}

void RESTHandler::Get(http::Request& req, http::Response& res) const {
  if (!store_) return writeError(res, 503, kEventsDisabled);
  const std::string id = req.PathValue("id");
  if (id.empty()) return writeError(res, 400, "event id is required");
  auto e = store_->Get(req.context, id);
  if (!e) return writeMapped(res, e.error());
  JsonWriter w;
  writeEventDTO(w, *e);
  answer(res, w);
}

// Works in two stages: first every member is decoded to its JSON type, then the values are checked
// and laid over the event NewEvent made. The store is not consulted here, so the route works
// without one.
void RESTHandler::Publish(http::Request& req, http::Response& res) const {
  if (!publisher_) return writeError(res, 503, "events publisher disabled");
  // id is not among the names given here; the caller learns it from event_id in the answer.
  auto body = server::DecodeStrictObject(
      req.body, {"type", "source", "severity", "time", "correlation_id", "tags", "data"});
  auto decodeFailed = [&](const Error& err) {
    writeError(res, 400, "decode body: " + err.message());
  };
  if (!body) return decodeFailed(body.error());
  auto type = server::StringMember(*body, "type");
  auto source = server::StringMember(*body, "source");
  auto severity = server::StringMember(*body, "severity");
  auto time = server::StringMember(*body, "time");
  auto correlation = server::StringMember(*body, "correlation_id");
  auto tags = server::StringMapMember(*body, "tags");
  auto data = server::ObjectMember(*body, "data");
  // Collects a pointer to the error of each member that failed, null for the others, and reports
  // the first in this order. It must stay ahead of the code below, which dereferences all seven
  // results unchecked.
  for (const Error* err : {type ? nullptr : &type.error(), source ? nullptr : &source.error(),
                           severity ? nullptr : &severity.error(), time ? nullptr : &time.error(),
                           correlation ? nullptr : &correlation.error(),
                           tags ? nullptr : &tags.error(), data ? nullptr : &data.error()}) {
    if (err != nullptr) return decodeFailed(*err);
  }
  // A zero time stands for "not given": the event then keeps the time it got from NewEvent.
  Time at;
  if (!time->empty()) {
    auto t = ParseRFC3339Nano(*time);
    if (!t) return decodeFailed(t.error());
    at = *t;
  }
  std::optional<Data> values;
  // Without a data object values stays unset, and so does the event's Data.
  if (*data) {
    auto d = DynamicFromJSON(**data);
    if (!d) return decodeFailed(d.error());
    values = d->AsMap();
  }

  // From here on the errors concern values, not the form of the body, and go out without the
  // "decode body: " prefix.
  if (type->empty()) return writeError(res, 400, "type is required");
  if (source->empty()) return writeError(res, 400, "source is required");
  auto parsed = ParseEventType(*type);
  if (!parsed) return writeError(res, 400, parsed.error().message());
  auto e = NewEvent(parsed->String(), *source);
  if (!e) return writeError(res, 400, e.error().message());
  // An empty severity keeps the one NewEvent set.
  if (!severity->empty()) {
    auto s = ParseSeverity(*severity);
    if (!s) return writeError(res, 400, s.error().message());
    e->Severity = *s;
  }
  if (!at.IsZero()) e->Time = at;
  e->CorrelationID = *correlation;
  e->Tags = std::move(*tags);
  e->Data = std::move(values);
  if (auto st = publisher_->Publish(req.context, *e); !st) {
    if (!Is(st.error(), kErrStoredNotPublished)) return writeMapped(res, st.error());
    // Stored under this id: a retry would store it a second time.
    JsonWriter w;
    w.BeginObject().Member("error", st.error().message()).Member("event_id", e->ID).EndObject();
    auto doc = w.Finish();
    // When the document with the id cannot be built, the plain error still goes out.
    if (!doc) return writeMapped(res, st.error());
    return server::WriteJSON(res, HTTPStatusOf(st.error()), std::move(*doc));
  }
  JsonWriter w;
  w.BeginObject().Member("event_id", e->ID).EndObject();
  answer(res, w);
}

// Lists what CanonicalEventTypes returns, not what is stored, so a type appears even when no event
// has it.
void RESTHandler::Types(http::Request&, http::Response& res) const {
  JsonWriter w;
  w.BeginObject().Key("types").BeginArray();
  for (const auto& t : CanonicalEventTypes()) w.String(t.String());
  w.EndArray().EndObject();
  answer(res, w);
}

void RESTHandler::Stats(http::Request& req, http::Response& res) const {
  if (!store_) return writeError(res, 503, kEventsDisabled);
  EventQuery range;
  // Only since and until are read; other list parameters, such as type or limit, have no effect on
  // the counts.
  if (auto st = readRange(req, range); !st) return writeError(res, 400, st.error().message());
  auto stats = store_->Stats(req.context, range);
  if (!stats) return writeMapped(res, stats.error());
  const auto& by_type = stats->ByType;
  const auto& by_severity = stats->BySeverity;
  const int64_t total = stats->Total;
  JsonWriter w;
  w.BeginObject().Key("by_type").BeginObject();
  for (const auto& [k, v] : by_type) w.Member(k, v);
  w.EndObject().Key("by_severity").BeginObject();
  for (const auto& [k, v] : by_severity) w.Member(k, v);
  w.EndObject().Member("total", total).EndObject();
  answer(res, w);
}

}  // namespace qmhub::events
