// The /api/v1/apikeys REST resource.
#include <string>
#include <utility>

#include "apikeys/apikeys.h"
#include "kit/json.h"
#include "kit/json_value.h"
#include "kit/text.h"

namespace qmhub::apikeys {
namespace {

// What decodeCreate fills. Absent or null members keep these defaults, and a zero expires_at means
// the key does not expire.
struct CreateRequest {
  std::string name;
  std::string role;
  Time expires_at;
};

void writeJSON(http::Response& res, int status, std::string doc) {
  res.status = status;
  doc.push_back('\n');
  res.SetBody(std::move(doc), "application/json");
}

void writeError(http::Response& res, int status, std::string_view text) {
  JsonWriter w;
  w.BeginObject().Member("error", text).EndObject();
  writeJSON(res, status, w.Take());
}

// The members of one key, as every answer shows them.
void writeKeyMembers(JsonWriter& w, const std::string& id, const std::string& name,
                     const std::string& role, const Time& created, const Time& expires,
                     const Time& last_used) {
  // Zero times are written too, not left out, so the set of members stays the same.
  w.Member("id", id)
      .Member("name", name)
      .Member("role", role)
      .Member("created_at", FormatRFC3339Nano(created))
      .Member("expires_at", FormatRFC3339Nano(expires))
      .Member("last_used", FormatRFC3339Nano(last_used));
}

// Writes a stored key without its KeyHash, so the hash does not reach clients.
void writeRecord(JsonWriter& w, const state::APIKeyRecord& r) {
  w.BeginObject();
  writeKeyMembers(w, r.ID, r.Name, r.Role, r.CreatedAt, r.ExpiresAt, r.LastUsed);
  w.EndObject();
}

std::string_view kindName(const nlohmann::ordered_json& v) {
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_object()) return "object";
  return "null";
}

// The request body as a create request; the error is the decoder's text.
Result<CreateRequest> decodeCreate(const std::string& body) {
  // A blank body is refused before the parser sees it, and the client reads "invalid JSON: EOF".
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return Unexpected(Error("EOF"));
  auto doc = ParseJSON(body);
  if (!doc) {
    std::string text = doc.error().message();
    // The caller puts "invalid JSON: " in front, so the parser's own prefix would repeat it.
    if (text.starts_with("json: ")) text.erase(0, 6);
    return Unexpected(Error(text));
  }
  CreateRequest req;
  // A null document counts as an empty request; generateAt then refuses it for the missing name,
  // so the client still gets a 400.
  if (doc->is_null()) return req;
  if (!doc->is_object()) {
    return Unexpected(Errorf("cannot unmarshal {} into a create request", kindName(*doc)));
  }
  // Absent and null leave out untouched, while another non-string type is an error: for {"name":
  // 5} it names the type number and the field "name". Members with other names are ignored.
  auto text_member = [&](const char* key, std::string* out) -> Status {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) return Ok();
    if (!it->is_string()) {
      return Unexpected(
          Errorf("cannot unmarshal {} into field \"{}\" of type string", kindName(*it), key));
    }
    *out = it->get<std::string>();
    return Ok();
  };
  if (auto st = text_member("name", &req.name); !st) return Unexpected(st.error());
  if (auto st = text_member("role", &req.role); !st) return Unexpected(st.error());
  std::string expires;
  if (auto st = text_member("expires_at", &expires); !st) return Unexpected(st.error());
  // Presence is tested again because text_member leaves the same empty text for an absent member
  // and for "". An empty string thus goes to the time parser and is not taken as no expiry.
  if (doc->contains("expires_at") && !(*doc)["expires_at"].is_null()) {
    auto t = ParseRFC3339Nano(expires);
    if (!t) return Unexpected(Wrap(t.error(), "expires_at"));
    req.expires_at = *t;
  }
  return req;
}

std::string notFound(std::string_view id) { return "apikey " + QuoteInput(id) + " not found"; }

}  // namespace

Handler::Handler(state::APIKeyStore& store, Clock clock)
    : store_(&store), clock_(std::move(clock)) {}

// The route handlers capture copies of the store pointer and the clock, not this, so the Handler
// object may go away after registration, while the store must stay. Registration stops at the
// first route refused; routes added before it are not taken back here.
Status Handler::Register(http::Router& router) const {
  state::APIKeyStore* store = store_;
  Clock clock = clock_;

  auto create = [store, clock](http::Request& req, http::Response& res) {
    auto in = decodeCreate(req.body);
    if (!in) {
      writeError(res, 400, "invalid JSON: " + in.error().message());
      return;
    }
    auto key = generateAt(in->name, in->role, in->expires_at, clock);
    if (!key) {
      writeError(res, 400, key.error().message());
      return;
    }
    // The key is stored before the answer is built, so a client is not handed a key that failed to
    // be saved.
    state::APIKeyRecord rec = key->Record();
    if (auto st = store->CreateAPIKey(req.context, &rec); !st) {
      writeError(res, 500, "create: " + st.error().message());
      return;
    }
    JsonWriter w;
    w.BeginObject();
    // last_used is the zero time, as the key is new. The cleartext goes out in this answer alone;
    // get and list work from records, which do not carry it.
    writeKeyMembers(w, key->ID, key->Name, key->Role, key->CreatedAt, key->ExpiresAt, Time());
    w.Member("key", key->Cleartext).EndObject();
    writeJSON(res, 201, w.Take());
  };

  auto list = [store](http::Request& req, http::Response& res) {
    auto keys = store->ListAPIKeys(req.context, state::APIKeyFilter{});
    if (!keys) {
      writeError(res, 500, "list: " + keys.error().message());
      return;
    }
    JsonWriter w;
    w.BeginObject().Key("apikeys").BeginArray();
    // Keeps the store's order. With no keys the answer is an empty array, not null.
    for (const auto& k : *keys) writeRecord(w, k);
    w.EndArray().EndObject();
    writeJSON(res, 200, w.Take());
  };

  auto get = [store](http::Request& req, http::Response& res) {
    std::string id = req.PathValue("id");
    if (id.empty()) {
      writeError(res, 400, "missing id");
      return;
    }
    auto key = store->GetAPIKey(req.context, id);
    if (!key) {
      // The store's not-found error becomes 404 and other failures 500, so a failing store does
      // not look like a deleted key.
      if (Is(key.error(), state::kErrNotFound)) {
        writeError(res, 404, notFound(id));
      } else {
        writeError(res, 500, "get: " + key.error().message());
      }
      return;
    }
    JsonWriter w;
    writeRecord(w, *key);
    writeJSON(res, 200, w.Take());
  };

  auto remove = [store](http::Request& req, http::Response& res) {
    std::string id = req.PathValue("id");
    if (id.empty()) {
      writeError(res, 400, "missing id");
      return;
    }
    if (auto st = store->DeleteAPIKey(req.context, id); !st) {
      if (Is(st.error(), state::kErrNotFound)) {
        writeError(res, 404, notFound(id));
      } else {
        writeError(res, 500, "delete: " + st.error().message());
      }
      return;
    }
    res.status = 204;
  };

  if (auto st = router.Handle("POST /api/v1/apikeys", create); !st) return st;
  if (auto st = router.Handle("GET /api/v1/apikeys", list); !st) return st;
  if (auto st = router.Handle("GET /api/v1/apikeys/{id}", get); !st) return st;
  return router.Handle("DELETE /api/v1/apikeys/{id}", remove);
}

}  // namespace qmhub::apikeys
