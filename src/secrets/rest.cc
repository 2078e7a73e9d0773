/*
 * Turns HTTP requests about secrets, leases and transit keys into calls on the broker, the lease
 * manager and the transit backend, and their results into JSON answers. The handlers share one
 * path: refuse with 503 when the part they need is null, check path, query and body, make the
 * call, map a failure to a status, then answer with a JSON document or an empty 204. The body is
 * built completely in a JsonWriter before it is sent, so answer can still turn a writer error into
 * a 500. Between requests the handlers hold nothing but the three shared pointers.
 */
#include "secrets/rest.h"

#include <charconv>

#include "http/rest.h"
#include "kit/dynamic_json.h"
#include "kit/encoding.h"
#include "kit/json.h"
#include "kit/text.h"
#include "server/http_handler.h"
#include "server/json_body.h"
#include "state/store.h"

namespace qmhub::secrets {
namespace {

using Json = nlohmann::ordered_json;

// Clients see these texts in the 503 answers and rest.h quotes them, so a change here has to be
// made there too.
constexpr std::string_view kSecretsDisabled = "secrets disabled";
constexpr std::string_view kLeasesDisabled = "lease manager disabled";
constexpr std::string_view kTransitDisabled = "transit disabled";

void writeError(http::Response& res, int status, std::string_view text) {
  server::WriteJSONError(res, status, text);
}

// For errors that HTTPStatusOf can sort. The routes that list and read leases choose their status
// themselves and call writeError.
void writeSecretsError(http::Response& res, const Error& err) {
  writeError(res, HTTPStatusOf(err), err.message());
}

// Finishes the document before the response is touched, so a writer error gives a whole 500 answer
// instead of a partial 200. Callers close their outermost object or array first.
void answer(http::Response& res, JsonWriter& w) {
  auto doc = w.Finish();
  if (!doc) return writeError(res, 500, doc.error().message());
  server::WriteJSON(res, 200, std::move(*doc));
}

// HTTP allows no content with a 204, so a body the response already held is dropped.
void noContent(http::Response& res) {
  res.status = 204;
  res.body.clear();
}

// Empty and zero fields are left out: a reader must take a missing version as 0 and a missing
// "renewable" as false, and can't tell absent data from an empty map. This form differs from
// WriteJSON in secret.cc, which writes the lease duration as a bare count where this one writes
// FormatDuration text, so one can't stand in for the other.
void writeSecretDTO(JsonWriter& w, const Secret& s) {
  w.BeginObject().Member("path", s.Path);
  if (s.Data && !s.Data->empty()) {
    w.Key("data");
    WriteJSON(w, Dynamic(*s.Data));
  }
  if (s.Metadata && !s.Metadata->empty()) w.Key("metadata").StringMap(*s.Metadata);
  if (s.Version != 0) w.Key("version").Uint(s.Version);
  if (!s.LeaseID.empty()) w.Member("lease_id", s.LeaseID);
  if (s.LeaseDuration > Duration::zero()) w.Member("lease_duration", FormatDuration(s.LeaseDuration));
  if (s.Renewable) w.Member("renewable", true);
  w.Member("created_at", FormatRFC3339Nano(s.CreatedAt))
      .Member("updated_at", FormatRFC3339Nano(s.UpdatedAt))
      .EndObject();
}

// The issued_for text comes as its own argument because not every caller has it: an empty one
// leaves the member out. Unlike in a secret, "renewable" is written even when false.
void writeLeaseDTO(JsonWriter& w, const LeaseInfo& l, std::string_view issued_for) {
  w.BeginObject().Member("id", l.ID);
  if (!l.SecretPath.empty()) w.Member("secret_path", l.SecretPath);
  if (!l.Backend.empty()) w.Member("backend", l.Backend);
  if (!issued_for.empty()) w.Member("issued_for", issued_for);
  w.Member("issued_at", FormatRFC3339Nano(l.IssuedAt))
      .Member("expires_at", FormatRFC3339Nano(l.ExpiresAt));
  if (l.Duration > Duration::zero()) w.Member("duration", FormatDuration(l.Duration));
  w.Member("renewable", l.Renewable).Member("state", String(l.State));
  if (l.RenewCount != 0) w.Key("renew_count").Int(l.RenewCount);
  w.Member("last_renewed_at", FormatRFC3339Nano(l.LastRenewedAt)).EndObject();
}

// A decimal integer of at least 0.
std::optional<int64_t> nonNegative(std::string_view s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The end check refuses trailing text: "12x" parses as 12 but stops at the x. An empty string, a
  // leading "+" and a number beyond int64 fail in from_chars itself, while "-1" parses and falls
  // to the last test.
  if (ec != std::errc() || end != s.data() + s.size() || n < 0) return std::nullopt;
  return n;
}

// The transit body: "key" and the byte and text members, base64 for bytes.
struct transitRequest {
  // Plaintext, Message and Context hold decoded bytes. The other four hold the text as it was
  // sent.
  std::string Key, Plaintext, Ciphertext, Message, Signature, Context, Algorithm;
};

// One reader serves all four transit routes, so a body may carry members its route has no use for.
// They are still decoded: a "context" that is not base64 fails a sign request with 400, although
// sign never passes it on.
Result<transitRequest> readTransit(const http::Request& req) {
  // A new member needs a name in this list and a row in the table below.
  auto obj = server::DecodeStrictObject(
      req.body, {"key", "plaintext", "ciphertext", "message", "signature", "context", "algorithm"});
  if (!obj) return Unexpected(Wrap(obj.error(), "decode body"));
  transitRequest t;
  // The rows point into t, so t must stay where it is until the loop has filled it.
  struct Text {
    const char* name;
    std::string* out;
    bool bytes;
  } members[] = {{"key", &t.Key, false},           {"plaintext", &t.Plaintext, true},
                 {"ciphertext", &t.Ciphertext, false}, {"message", &t.Message, true},
                 {"signature", &t.Signature, false},   {"context", &t.Context, true},
                 {"algorithm", &t.Algorithm, false}};
  for (const auto& m : members) {
    auto v = server::StringMember(*obj, m.name);
    if (!v) return Unexpected(Wrap(v.error(), "decode body"));
    if (!m.bytes) {
      *m.out = std::move(*v);
      continue;
    }
    auto d = Base64Decode(*v);
    // Names the member, since up to three of them are base64 and the decoder's own error doesn't
    // know which one it was given.
    if (!d) return Unexpected(Errorf("decode body: member {}: {}", Quote(m.name), d.error()));
    *m.out = std::move(*d);
  }
  return t;
}

// The first item error text of a transit answer, or "empty response".
template <class R>
std::string firstError(const std::vector<R>& results) {
  // A template so that it takes any result type with an Err text. The handlers send one item, so
  // at most one error is expected, and the fallback covers an answer without results.
  for (const auto& r : results) {
    if (!r.Err.empty()) return r.Err;
  }
  return "empty response";
}

}  // namespace

// The order of the tests decides when an error wraps several of these: one that holds both
// kErrLeaseNotFound and kErrBackendUnavailable gives 404, not 503.
int HTTPStatusOf(const Error& err) {
  if (Is(err, kErrSecretNotFound) || Is(err, kErrLeaseNotFound)) return 404;
  if (Is(err, kErrLeaseExpired) || Is(err, kErrLeaseNotRenewable)) return 412;
  if (Is(err, kErrBackendNotStarted) || Is(err, kErrBackendUnavailable)) return 503;
  if (Is(err, kErrInvalidBackend)) return 400;
  return 500;
}

// Shares ownership of each part. A null one closes only the routes that test for it, so transit
// works without a broker.
RESTHandler::RESTHandler(std::shared_ptr<Broker> broker, std::shared_ptr<TransitBackend> transit,
                         std::shared_ptr<LeaseManager> leases)
    : broker_(std::move(broker)), transit_(std::move(transit)), leases_(std::move(leases)) {}

// Renewal and revocation share one POST pattern because the rest of the path holds both the lease
// id and the action; leaseAction takes them apart.
Status RESTHandler::Register(http::Router& r) const {
  return http::HandleMethods(r, this,
                             {
                                 {"GET /api/v1/secrets", &RESTHandler::listSecrets},
                                 {"GET /api/v1/secrets/{path...}", &RESTHandler::getSecret},
                                 {"PUT /api/v1/secrets/{path...}", &RESTHandler::writeSecret},
                                 {"DELETE /api/v1/secrets/{path...}", &RESTHandler::deleteSecret},
                                 {"GET /api/v1/leases", &RESTHandler::listLeases},
                                 {"GET /api/v1/leases/{id...}", &RESTHandler::getLease},
                                 {"POST /api/v1/leases/{rest...}", &RESTHandler::leaseAction},
                                 {"POST /api/v1/transit/encrypt", &RESTHandler::encrypt},
                                 {"POST /api/v1/transit/decrypt", &RESTHandler::decrypt},
                                 {"POST /api/v1/transit/sign", &RESTHandler::sign},
                                 {"POST /api/v1/transit/verify", &RESTHandler::verify},
                             });
}

// ---- secrets ----

void RESTHandler::listSecrets(http::Request& req, http::Response& res) const {
  if (!broker_) return writeError(res, 503, kSecretsDisabled);
  ListSecretsRequest lr{.Prefix = req.Query("prefix"), .Cursor = req.Query("page_token")};
  // An absent page_size leaves Limit at its default, but a present and empty one is refused,
  // because nonNegative finds no digits in it.
  if (req.HasQuery("page_size")) {
    std::string ps = req.Query("page_size");
    auto n = nonNegative(ps);
    // The upper bound keeps the cast to int below from changing the value: 2147483647 passes,
    // 2147483648 gets a 400. Zero passes and goes to the broker as it is.
    if (!n || *n > INT32_MAX) return writeError(res, 400, fmt::format("invalid page_size {}", QuoteInput(ps)));
    lr.Limit = static_cast<int>(*n);
  }
  auto out = broker_->ListSecrets(req.context, lr);
  if (!out) return writeSecretsError(res, out.error());
  JsonWriter w;
  w.BeginObject().Key("entries");
  // An empty page has "entries": null, not [], so clients must accept both forms. The lease list
  // differs and writes [].
  if (out->Entries.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& e : out->Entries) {
      w.BeginObject().Member("path", e.Path);
      if (e.Version != 0) w.Key("version").Uint(e.Version);
      if (e.Metadata && !e.Metadata->empty()) w.Key("metadata").StringMap(*e.Metadata);
      w.Member("updated_at", FormatRFC3339Nano(e.UpdatedAt)).EndObject();
    }
    w.EndArray();
  }
  // The client sends this text back as page_token, which becomes the Cursor of the next call.
  if (!out->NextCursor.empty()) w.Member("next_cursor", out->NextCursor);
  w.EndObject();
  answer(res, w);
}

void RESTHandler::getSecret(http::Request& req, http::Response& res) const {
  if (!broker_) return writeError(res, 503, kSecretsDisabled);
  std::string path = req.PathValue("path");
  if (path.empty()) return writeError(res, 400, "path is required");
  GetSecretRequest gr{.Path = path};
  if (req.HasQuery("version")) {
    std::string v = req.Query("version");
    auto n = ParseUint(v, 10, 64);
    if (!n) return writeError(res, 400, fmt::format("invalid version {}: {}", QuoteInput(v), n.error().message()));
    gr.Version = *n;
  }
  // Only the exact text "true" counts. "1" or "True" reads as false and raises no error.
  gr.Refresh = req.Query("refresh") == "true";
  auto s = broker_->GetSecret(req.context, gr);
  if (!s) return writeSecretsError(res, s.error());
  JsonWriter w;
  writeSecretDTO(w, *s);
  answer(res, w);
}

// Labels and the time to live have no fields of their own in the request to the broker: both
// travel in Metadata, merged below. The answer is the secret as the broker returns it.
void RESTHandler::writeSecret(http::Request& req, http::Response& res) const {
  if (!broker_) return writeError(res, 503, kSecretsDisabled);
  std::string path = req.PathValue("path");
  if (path.empty()) return writeError(res, 400, "path is required");
  auto obj = server::DecodeStrictObject(req.body, {"data", "labels", "ttl_seconds"});
  if (!obj) return writeError(res, 400, "decode body: " + obj.error().message());
  WriteSecretRequest wr{.Path = path};
  auto data = server::ObjectMember(*obj, "data");
  if (!data) return writeError(res, 400, "decode body: " + data.error().message());
  // Without an object here wr.Data stays as constructed, and the write still goes to the broker.
  if (*data) {
    auto d = DynamicFromJSON(**data);
    if (!d || !d->IsMap()) return writeError(res, 400, "decode body: member \"data\" is not an object");
    wr.Data = d->AsMap();
  }
  auto labels = server::StringMapMember(*obj, "labels");
  if (!labels) return writeError(res, 400, "decode body: " + labels.error().message());
  // Missing labels become an empty map, so Metadata is set on every write.
  StringMap md = labels->value_or(StringMap{});
  // An explicit null counts as absent.
  if (auto it = obj->find("ttl_seconds"); it != obj->end() && !it->is_null()) {
    // Refuses strings and anything parsed as a floating-point number, so "60" in quotes and 60.0
    // both get a 400.
    if (!it->is_number_integer()) {
      return writeError(res, 400, "decode body: json: cannot unmarshal into member \"ttl_seconds\" of type int");
    }
    int64_t ttl = it->get<int64_t>();
    // Written after the labels, so it wins over a label of the same name: the label "5" with a
    // ttl_seconds of 60 stores "60". Zero or a negative number adds nothing and leaves such a
    // label in place.
    if (ttl > 0) md["ttl_seconds"] = std::to_string(ttl);
  }
  wr.Metadata = std::move(md);
  auto s = broker_->WriteSecret(req.context, wr);
  if (!s) return writeSecretsError(res, s.error());
  JsonWriter w;
  writeSecretDTO(w, *s);
  answer(res, w);
}

void RESTHandler::deleteSecret(http::Request& req, http::Response& res) const {
  if (!broker_) return writeError(res, 503, kSecretsDisabled);
  std::string path = req.PathValue("path");
  if (path.empty()) return writeError(res, 400, "path is required");
  // As with refresh, only the exact text "true" asks for destruction. Any other value is an
  // ordinary delete.
  DeleteSecretRequest dr{.Path = path, .Destroy = req.Query("destroy") == "true"};
  if (req.HasQuery("version")) {
    std::string v = req.Query("version");
    auto n = ParseUint(v, 10, 64);
    if (!n) return writeError(res, 400, fmt::format("invalid version {}", QuoteInput(v)));
    dr.Version = *n;
  }
  if (auto st = broker_->DeleteSecret(req.context, dr); !st) return writeSecretsError(res, st.error());
  noContent(res);
}

// ---- leases ----

void RESTHandler::listLeases(http::Request& req, http::Response& res) const {
  if (!leases_) return writeError(res, 503, kLeasesDisabled);
  state::LeaseFilter f;
  f.Backend = req.Query("backend");
  f.State = req.Query("state");
  f.PathPrefix = req.Query("prefix");
  f.IncludeRevoked = req.Query("include_revoked") == "true";
  if (req.HasQuery("page_size")) {
    std::string ps = req.Query("page_size");
    auto n = nonNegative(ps);
    if (!n) return writeError(res, 400, fmt::format("invalid page_size {}", QuoteInput(ps)));
    f.Limit = *n;
  }
  auto list = leases_->List(req.context, f);
  if (!list) return writeError(res, 500, list.error().message());
  JsonWriter w;
  // The answer is a bare array without a cursor, and an empty list is [].
  w.BeginArray();
  for (const auto& l : *list) writeLeaseDTO(w, l.Info, l.IssuedFor);
  w.EndArray();
  answer(res, w);
}

void RESTHandler::getLease(http::Request& req, http::Response& res) const {
  if (!leases_) return writeError(res, 503, kLeasesDisabled);
  std::string id = req.PathValue("id");
  if (id.empty()) return writeError(res, 400, "lease id is required");
  auto l = leases_->GetLease(req.context, id);
  if (!l) {
    // The lease store has its own not-found error, which HTTPStatusOf doesn't test for, so the 404
    // has to be chosen here. Other failures are a 500.
    if (Is(l.error(), state::kErrNotFound)) {
      return writeError(res, 404, fmt::format("lease {} not found", QuoteInput(id)));
    }
    return writeError(res, 500, l.error().message());
  }
  JsonWriter w;
  writeLeaseDTO(w, l->Info, l->IssuedFor);
  answer(res, w);
}

void RESTHandler::leaseAction(http::Request& req, http::Response& res) const {
  // Tests the broker, not leases_: both actions run through the broker and work without a lease
  // manager.
  if (!broker_) return writeError(res, 503, kSecretsDisabled);
  const std::string rest = req.PathValue("rest");
  // Searches from the end because the id may hold slashes: "database/creds/app/x/renew" splits
  // into the id "database/creds/app/x" and the action "renew". Without a slash the action is
  // empty, so a lone "renew" gets the 404 below.
  const size_t slash = rest.rfind('/');
  const std::string_view action =
      slash == std::string::npos ? std::string_view() : std::string_view(rest).substr(slash + 1);
  if (action != "renew" && action != "revoke") return writeError(res, 404, "404 page not found");
  // The slash is a real position here, since an action was found after it. A rest of "/renew"
  // leaves the id empty and gets the 400.
  const std::string id = rest.substr(0, slash);
  if (id.empty()) return writeError(res, 400, "lease id is required");
  if (action == "renew") return renewLease(id, req, res);
  revokeLease(id, req, res);
}

void RESTHandler::renewLease(const std::string& id, http::Request& req,
                             http::Response& res) const {
  // With the lease manager the new term is recorded, as an automatic
  // renewal records it, and the answer is the lease as stored.
  auto l = broker_->RenewLease(req.context, {.LeaseID = id});
  // Replaces l with the stored lease or with the recording error, so the one check below covers
  // both calls.
  if (l && leases_) l = leases_->RecordRenewal(req.context, id, *l);
  if (!l) return writeSecretsError(res, l.error());
  JsonWriter w;
  // LeaseInfo comes without the issued_for text, so that member is left out of this answer.
  writeLeaseDTO(w, *l, "");
  answer(res, w);
}

void RESTHandler::revokeLease(const std::string& id, http::Request& req,
                              http::Response& res) const {
  // Goes to the broker alone; unlike renewal, nothing is passed to leases_ here.
  if (auto st = broker_->RevokeLease(req.context, {.LeaseID = id}); !st) {
    return writeSecretsError(res, st.error());
  }
  noContent(res);
}

// ---- transit ----

void RESTHandler::encrypt(http::Request& req, http::Response& res) const {
  if (!transit_) return writeError(res, 503, kTransitDisabled);
  auto t = readTransit(req);
  if (!t) return writeError(res, 400, t.error().message());
  if (t->Key.empty()) return writeError(res, 400, "key is required");
  // The backend takes batches. The handler sends a batch of one, so the first result is the whole
  // answer.
  auto out = transit_->Encrypt(req.context,
                               {.Key = t->Key, .Items = {{.Plaintext = t->Plaintext, .Context = t->Context}}});
  if (!out) return writeSecretsError(res, out.error());
  // An item can fail although the call succeeded. Its error is plain text with nothing for
  // HTTPStatusOf to match, so it becomes a 500.
  if (out->Results.empty() || !out->Results[0].Err.empty()) {
    return writeError(res, 500, firstError(out->Results));
  }
  JsonWriter w;
  w.BeginObject()
      .Member("ciphertext", out->Results[0].Ciphertext)
      .Key("key_version")
      .Int(out->Results[0].KeyVersion)
      .EndObject();
  answer(res, w);
}

void RESTHandler::decrypt(http::Request& req, http::Response& res) const {
  if (!transit_) return writeError(res, 503, kTransitDisabled);
  auto t = readTransit(req);
  if (!t) return writeError(res, 400, t.error().message());
  if (t->Key.empty()) return writeError(res, 400, "key is required");
  auto out = transit_->Decrypt(
      req.context, {.Key = t->Key, .Items = {{.Ciphertext = t->Ciphertext, .Context = t->Context}}});
  if (!out) return writeSecretsError(res, out.error());
  if (out->Results.empty() || !out->Results[0].Err.empty()) {
    return writeError(res, 500, firstError(out->Results));
  }
  JsonWriter w;
  // The plaintext may be any bytes, not just text, so it goes through Bytes instead of Member.
  w.BeginObject().Key("plaintext").Bytes(out->Results[0].Plaintext).EndObject();
  answer(res, w);
}

void RESTHandler::sign(http::Request& req, http::Response& res) const {
  if (!transit_) return writeError(res, 503, kTransitDisabled);
  auto t = readTransit(req);
  if (!t) return writeError(res, 400, t.error().message());
  if (t->Key.empty()) return writeError(res, 400, "key is required");
  // The algorithm is handed on as the client wrote it, even when empty; accepting or refusing it
  // is up to the backend.
  auto out = transit_->Sign(req.context, {.Key = t->Key,
                                          .HashAlgorithm = t->Algorithm,
                                          .Items = {{.Input = t->Message}}});
  if (!out) return writeSecretsError(res, out.error());
  if (out->Results.empty() || !out->Results[0].Err.empty()) {
    return writeError(res, 500, firstError(out->Results));
  }
  JsonWriter w;
  w.BeginObject()
      .Member("signature", out->Results[0].Signature)
      .Key("key_version")
      .Int(out->Results[0].KeyVersion)
      .EndObject();
  answer(res, w);
}

void RESTHandler::verify(http::Request& req, http::Response& res) const {
  if (!transit_) return writeError(res, 503, kTransitDisabled);
  auto t = readTransit(req);
  if (!t) return writeError(res, 400, t.error().message());
  if (t->Key.empty()) return writeError(res, 400, "key is required");
  auto out = transit_->Verify(req.context, {.Key = t->Key,
                                            .HashAlgorithm = t->Algorithm,
                                            .Items = {{.Input = t->Message, .Signature = t->Signature}}});
  if (!out) return writeSecretsError(res, out.error());
  if (out->Results.empty()) return writeError(res, 500, "empty response");
  JsonWriter w;
  // A result that is not valid is still a 200, so clients must read the member and not rely on the
  // status.
  w.BeginObject().Member("valid", out->Results[0].Valid).EndObject();
  answer(res, w);
}

}  // namespace qmhub::secrets
