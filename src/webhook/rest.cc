/*
 * Answers the HTTP requests that list, create, read, change, delete and test webhook
 * subscriptions, and that list their deliveries. A request body is decoded into optional members,
 * its numbers are checked and clamped, and the result becomes a new subscription or is merged into
 * the stored one. A change goes to the store first, then the manager is asked to reload, and only
 * then is the client answered. A missing provider gives 503 where it is needed, a refused body
 * 400, a lookup that finds no subscription 404.
 */
#include "webhook/rest.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "http/rest.h"
#include "kit/ids.h"
#include "kit/json.h"
#include "kit/json_value.h"
#include "kit/text.h"
#include "server/http_handler.h"
#include "server/json_body.h"

namespace qmhub::webhook {
namespace {

constexpr std::string_view kNoStore = "subscription store not configured";
constexpr std::string_view kNoManager = "webhook manager not configured";
constexpr std::string_view kNotFound = "subscription not found";

using Json = nlohmann::ordered_json;

void writeError(http::Response& res, int status, std::string_view text) {
  server::WriteJSONError(res, status, text);
}

// The secret itself is never written: the member's presence tells that one is set, and its value
// is the mask that Patch recognises. Empty secrets, events and headers are left out, while the
// numbers are written even when 0.
void writeSubscription(JsonWriter& w, const Subscription& s) {
  w.BeginObject().Member("id", s.ID).Member("name", s.Name).Member("url", s.URL);
  if (!s.Secret.empty()) w.Member("secret", kSecretMask);
  if (!s.Events.empty()) w.Key("events").StringArray(s.Events);
  w.Member("enabled", s.Enabled);
  if (!s.Headers.empty()) w.Key("headers").StringMap(s.Headers);
  w.Member("max_retries", s.MaxRetries)
      .Member("timeout_sec", s.TimeoutSec)
      .Member("created_at", FormatRFC3339Nano(s.CreatedAt))
      .Member("updated_at", FormatRFC3339Nano(s.UpdatedAt))
      .EndObject();
}

void writeDelivery(JsonWriter& w, const DeliveryRecord& d) {
  w.BeginObject()
      .Member("id", d.ID)
      .Member("subscription_id", d.SubscriptionID)
      .Member("event_type", d.EventType)
      .Member("event_id", d.EventID)
      .Member("status", d.Status.value)
      .Member("status_code", d.StatusCode)
      .Member("attempt", d.Attempt);
  if (!d.Error.empty()) w.Member("error", d.Error);
  w.Member("delivered_at", FormatRFC3339Nano(d.DeliveredAt)).EndObject();
}

// Finishes the document before the status is used, so a document that cannot be built turns the
// intended 200 or 201 into a 500 with the writer's error.
void answer(http::Response& res, int status, JsonWriter& w) {
  auto doc = w.Finish();
  if (!doc) return writeError(res, 500, doc.error().message());
  server::WriteJSON(res, status, std::move(*doc));
}

void answerSubscription(http::Response& res, int status, const Subscription& s) {
  JsonWriter w;
  writeSubscription(w, s);
  answer(res, status, w);
}

// The members of a create or change body, each absent when left out or null.
struct Body {
  std::optional<std::string> name, url, secret;
  std::optional<std::vector<std::string>> events;
  std::optional<bool> enabled;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<int64_t> max_retries, timeout_sec;
};

// For "enabled": "yes" the text reads: cannot unmarshal string into member "enabled" of type bool.
Error kindError(const Json& v, std::string_view name, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into member {} of type {}", v.type_name(), Quote(name),
                want);
}

// Folds a null member into a missing one. The pointer leads into obj, so it is valid only while
// obj lives unchanged.
const Json* member(const Json& obj, std::string_view name) {
  auto it = obj.find(std::string(name));
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Status readString(const Json& obj, std::string_view name, std::optional<std::string>& out) {
  const Json* v = member(obj, name);
  if (v == nullptr) return Ok();
  auto s = server::StringMember(obj, name);
  if (!s) return Unexpected(s.error());
  out = std::move(*s);
  return Ok();
}

// Leaves out untouched when the member is absent. A fraction such as 2.5 is refused, not rounded.
Status readInt(const Json& obj, std::string_view name, std::optional<int64_t>& out) {
  const Json* v = member(obj, name);
  if (v == nullptr) return Ok();
  // The library keeps large positive integers as unsigned; 9223372036854775808 would turn negative
  // in the conversion to int64_t and then be clamped to 0 by applyLimits, so it is refused here.
  if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) {
    out = v->get<int64_t>();
    return Ok();
  }
  return Unexpected(kindError(*v, name, "int"));
}

// Stops at the first member that does not fit, so the client learns of one error at a time and no
// half-filled Body gets out.
Result<Body> decodeBody(std::string_view text) {
  // A new member needs its name in this list as well as a reader below.
  auto obj = server::DecodeStrictObject(text, {"name", "url", "secret", "events", "enabled",
                                               "headers", "max_retries", "timeout_sec"});
  if (!obj) return Unexpected(obj.error());
  Body b;
  // The pairs carry pointers to the fields, so the loop fills b itself.
  for (auto [name, slot] :
       {std::pair{"name", &b.name}, std::pair{"url", &b.url}, std::pair{"secret", &b.secret}}) {
    if (auto st = readString(*obj, name, *slot); !st) return Unexpected(st.error());
  }
  if (const Json* v = member(*obj, "events")) {
    if (!v->is_array()) return Unexpected(kindError(*v, "events", "array of strings"));
    std::vector<std::string> list;
    for (const auto& item : *v) {
      // Null counts as absent only for a whole member: ["a", null] is refused here.
      if (!item.is_string()) return Unexpected(kindError(item, "events[]", "string"));
      list.push_back(item.get<std::string>());
    }
    b.events = std::move(list);
  }
  if (const Json* v = member(*obj, "enabled")) {
    if (!v->is_boolean()) return Unexpected(kindError(*v, "enabled", "bool"));
    b.enabled = v->get<bool>();
  }
  auto headers = server::StringMapMember(*obj, "headers");
  if (!headers) return Unexpected(headers.error());
  b.headers = std::move(*headers);
  if (auto st = readInt(*obj, "max_retries", b.max_retries); !st) return Unexpected(st.error());
  if (auto st = readInt(*obj, "timeout_sec", b.timeout_sec); !st) return Unexpected(st.error());
  return b;
}

// The limits of a create and a change alike: a time-out above the maximum
// is refused; a negative time-out or retry count given is taken as 0 (the
// dispatcher's default time-out, a single attempt).
Status applyLimits(Body& b) {
  if (b.timeout_sec && *b.timeout_sec > kMaxTimeoutSec) {
    return Unexpected(Errorf("timeout_sec {} is above the maximum of {} seconds", *b.timeout_sec,
                             kMaxTimeoutSec));
  }
  // Changes b in place: -5 becomes 0, while an absent value stays absent, so that Patch still
  // keeps the stored one.
  for (std::optional<int64_t>* v : {&b.max_retries, &b.timeout_sec}) {
    if (*v && **v < 0) *v = 0;
  }
  return Ok();
}

// Call it only after the store has accepted the change, since the manager reloads from there. It
// runs before the answer, so after a successful reload the client's next event already meets the
// new settings. Without a manager it does nothing.
void refresh(const Providers& p, const Context& ctx) {
  // The change is stored; the manager's next periodic reload catches up
  // should this one fail.
  if (p.Manager) (void)p.Manager->Refresh(ctx);
}

}  // namespace

// Either provider may be null: the handlers check for the one they need at each request.
Handler::Handler(Providers providers)
    : Now([] { return Time::Now(); }),
      NewID([] { return NewUUIDv4(); }),
      p_(std::move(providers)) {}

// The routes are bound to this object, so it has to outlive the router's use of them.
Status Handler::Register(http::Router& r) const {
  return http::HandleMethods(
      r, this,
      {
          {"GET /api/v1/webhooks/subscriptions", &Handler::List},
          {"POST /api/v1/webhooks/subscriptions", &Handler::Create},
          {"GET /api/v1/webhooks/subscriptions/{id}", &Handler::Get},
          {"PATCH /api/v1/webhooks/subscriptions/{id}", &Handler::Patch},
          {"DELETE /api/v1/webhooks/subscriptions/{id}", &Handler::Delete},
          {"POST /api/v1/webhooks/subscriptions/{id}/test", &Handler::Test},
          {"GET /api/v1/webhooks/subscriptions/{id}/deliveries", &Handler::Deliveries},
      });
}

void Handler::List(http::Request& req, http::Response& res) const {
  if (!p_.Store) return writeError(res, 503, kNoStore);
  auto subs = p_.Store->ListSubscriptions(req.context);
  if (!subs) return writeError(res, 500, subs.error().message());
  JsonWriter w;
  w.BeginArray();
  for (const auto& s : *subs) writeSubscription(w, s);
  w.EndArray();
  answer(res, 200, w);
}

void Handler::Create(http::Request& req, http::Response& res) const {
  if (!p_.Store) return writeError(res, 503, kNoStore);
  auto b = decodeBody(req.body);
  if (!b) return writeError(res, 400, b.error().message());
  // Absent, null and empty all count as missing here.
  if (b->name.value_or("").empty() || b->url.value_or("").empty()) {
    return writeError(res, 400, "name and url are required");
  }
  if (auto st = applyLimits(*b); !st) return writeError(res, 400, st.error().message());
  Subscription s;
  s.ID = NewID();
  s.Name = *b->name;
  s.URL = *b->url;
  s.Secret = b->secret.value_or("");
  s.Events = b->events.value_or(std::vector<std::string>{});
  // A subscription is active unless the body says otherwise.
  s.Enabled = b->enabled.value_or(true);
  s.Headers = b->headers.value_or(std::map<std::string, std::string>{});
  s.MaxRetries = b->max_retries.value_or(0);
  s.TimeoutSec = b->timeout_sec.value_or(0);
  s.CreatedAt = Now().UTC();
  // Copied rather than read from the clock again, so that both times are equal on a new
  // subscription.
  s.UpdatedAt = s.CreatedAt;
  if (auto st = p_.Store->CreateSubscription(req.context, s); !st) {
    return writeError(res, 500, st.error().message());
  }
  refresh(p_, req.context);
  answerSubscription(res, 201, s);
}

void Handler::Get(http::Request& req, http::Response& res) const {
  if (!p_.Store) return writeError(res, 503, kNoStore);
  auto found = p_.Store->GetSubscription(req.context, req.PathValue("id"));
  if (!found) return writeError(res, 500, found.error().message());
  // Two levels: the outer result tells whether the store answered, the inner one whether the
  // subscription exists.
  if (!*found) return writeError(res, 404, kNotFound);
  answerSubscription(res, 200, **found);
}

// Reads the stored subscription, lays the given members over it and writes the whole back. The
// lookup precedes the decoding, so an unknown id gives 404 even with a malformed body.
void Handler::Patch(http::Request& req, http::Response& res) const {
  if (!p_.Store) return writeError(res, 503, kNoStore);
  auto found = p_.Store->GetSubscription(req.context, req.PathValue("id"));
  if (!found) return writeError(res, 500, found.error().message());
  if (!*found) return writeError(res, 404, kNotFound);
  auto b = decodeBody(req.body);
  if (!b) return writeError(res, 400, b.error().message());
  if (auto st = applyLimits(*b); !st) return writeError(res, 400, st.error().message());
  Subscription s = std::move(**found);
  if (b->name) s.Name = *b->name;
  if (b->url) s.URL = *b->url;
  // The mask is what every answer shows: a client writing back what it read
  // keeps the stored secret.
  if (b->secret && *b->secret != kSecretMask) s.Secret = *b->secret;
  // Lists and maps are replaced whole, not merged: sending one header drops the others stored.
  if (b->events) s.Events = *b->events;
  if (b->enabled) s.Enabled = *b->enabled;
  if (b->headers) s.Headers = *b->headers;
  if (b->max_retries) s.MaxRetries = *b->max_retries;
  if (b->timeout_sec) s.TimeoutSec = *b->timeout_sec;
  s.UpdatedAt = Now().UTC();
  if (auto st = p_.Store->UpdateSubscription(req.context, s); !st) {
    // The subscription can still vanish between the lookup above and this write, hence a second
    // 404.
    return writeError(res, Is(st.error(), kErrSubscriptionNotFound) ? 404 : 500,
                      st.error().message());
  }
  refresh(p_, req.context);
  answerSubscription(res, 200, s);
}

void Handler::Delete(http::Request& req, http::Response& res) const {
  if (!p_.Store) return writeError(res, 503, kNoStore);
  if (auto st = p_.Store->DeleteSubscription(req.context, req.PathValue("id")); !st) {
    return writeError(res, Is(st.error(), kErrSubscriptionNotFound) ? 404 : 500,
                      st.error().message());
  }
  refresh(p_, req.context);
  res.status = 204;
}

void Handler::Test(http::Request& req, http::Response& res) const {
  if (!p_.Manager) return writeError(res, 503, kNoManager);
  auto rec = p_.Manager->TestSubscription(req.context, req.PathValue("id"));
  if (!rec) {
    const Error& err = rec.error();
    // The manager documents its unknown-subscription error only as a text, "subscription %q not
    // found", so the message is searched besides the store's error value.
    const bool not_found =
        Is(err, kErrSubscriptionNotFound) || err.message().find("not found") != std::string::npos;
    return writeError(res, not_found ? 404 : 500, err.message());
  }
  JsonWriter w;
  writeDelivery(w, *rec);
  answer(res, 200, w);
}

void Handler::Deliveries(http::Request& req, http::Response& res) const {
  if (!p_.Store) return writeError(res, 503, kNoStore);
  // 0 stands for no usable limit and leaves the choice to the store.
  int64_t limit = 0;
  if (auto l = req.Query("limit"); !l.empty()) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(l.data(), l.data() + l.size(), n);
    // The whole text must be a positive number: "20" gives 20, while "20x", "-3", "+5" and a value
    // beyond int64_t are ignored rather than refused.
    if (ec == std::errc() && end == l.data() + l.size() && n > 0) limit = n;
  }
  auto list = p_.Store->ListDeliveries(req.context, req.PathValue("id"), limit);
  if (!list) return writeError(res, 500, list.error().message());
  JsonWriter w;
  w.BeginArray();
  for (const auto& d : *list) writeDelivery(w, d);
  w.EndArray();
  answer(res, 200, w);
}

}  // namespace qmhub::webhook
