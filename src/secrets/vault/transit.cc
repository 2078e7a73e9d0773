/*
 * Runs the backend's encrypt, decrypt, rewrap, data key, sign, verify and HMAC calls through
 * Vault's transit engine. Apart from GenerateDataKey, each call takes one path: requestPath checks
 * the request and builds the path, itemsOf and batchBody turn the items into JSON, and sendFor
 * sends that and has a fill callback read each result. The checks come first, so a request they
 * refuse never reaches the client. Plaintexts, inputs, contexts and nonces travel as base64, while
 * ciphertexts, signatures and MACs pass through as text.
 */
#include "kit/encoding.h"
#include "kit/text.h"
#include "secrets/vault/backend.h"
#include "secrets/vault/client.h"
#include "secrets/vault/ops.h"

namespace qmhub::secrets::vault {

namespace {

std::string b64(std::string_view s) { return Base64Encode(s); }

// An absent member and one that is not a string both read as empty text, so a caller cannot tell
// either from a real empty string.
std::string textMember(const Json& o, std::string_view name) {
  auto it = o.find(name);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t versionMember(const Json& o) {
  auto it = o.find("key_version");
  return it != o.end() ? numToInt(*it) : 0;
}

// Only a JSON true counts. An absent member, the text "true" or the number 1 all read as false, so
// an unclear answer never passes as a good signature.
bool validMember(const Json& o) {
  auto it = o.find("valid");
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// The "plaintext" member decoded: absent or empty gives no bytes.
Result<std::string> decodePlaintextField(const Json& o) {
  std::string text = textMember(o, "plaintext");
  // A batch item answered with an error and no plaintext ends here without a decode error, so
  // Decrypt leaves that item's own error text in place.
  if (text.empty()) return std::string();
  auto d = Base64Decode(text);
  if (!d) return Unexpected(Errorf("base64 decode plaintext: {}", d.error()));
  return *d;
}

Status checkKey(std::string_view op, const std::string& key) {
  if (key.empty()) return Unexpected(errInvalid(fmt::format("{}: Key is required", op)));
  return Ok();
}

// The key is tested before the items. Refusing an empty list here matters to batchBody, which
// would otherwise build an empty "batch_input".
template <class Items>
Status checkRequest(std::string_view op, const std::string& key, const Items& items) {
  if (auto st = checkKey(op, key); !st) return st;
  if (items.empty()) return Unexpected(errInvalid(fmt::format("{}: Items must be non-empty", op)));
  return Ok();
}

// "transit/<op>/<key>[/<extra>]" with both names escaped as one segment.
Result<std::string> transitPath(std::string_view op, std::string_view name, const std::string& key,
                                const std::string& extra) {
  // The op goes into the path and the name into error texts. They differ for VerifyHMAC, which
  // uses the "verify" op but reports under its own name.
  auto k = escapeSegment(fmt::format("{}: Key", name), key);
  if (!k) return Unexpected(k.error());
  std::string path = fmt::format("transit/{}/{}", op, *k);
  // With op "sign", key "orders" and extra "sha2-256" the path is "transit/sign/orders/sha2-256".
  // An empty extra ends the path at the key and leaves the algorithm to the server.
  if (!extra.empty()) {
    auto e = escapeSegment(fmt::format("{}: algorithm", name), extra);
    if (!e) return Unexpected(e.error());
    path += "/" + *e;
  }
  return path;
}

// One item's members at the top, several as "batch_input".
Json batchBody(std::vector<Json> items) {
  // Two items become {"batch_input": [{...}, {...}]}, but a lone item is the body itself. Callers
  // may add request-wide members to the returned object in either form, since it is an object both
  // times.
  if (items.size() == 1) return std::move(items.front());
  Json arr = Json::array();
  for (auto& i : items) arr.push_back(std::move(i));
  return Json{{"batch_input", std::move(arr)}};
}

// PUT and the answer's data object.
Result<Json> send(Client& c, const Context& ctx, std::string_view label, std::string_view empty_label,
                  const std::string& key, const std::string& path, const Json& body) {
  auto r = c.Write(ctx, path, body);
  if (!r) return Unexpected(translateError(label, key, r.error()));
  // A missing body, a body without "data" and a "data" that is not an object all fall through to
  // the same empty response error, so callers can rely on getting an object.
  if (*r) {
    auto it = (*r)->find("data");
    if (it != (*r)->end() && it->is_object()) return *it;
  }
  return Unexpected(Errorf("{}: vault: {}: empty response", kErrInvalidBackend, empty_label));
}

// Results from "batch_results" (objects only, with their "error"), or the
// one result of the data itself.
template <class R, class Fill>
std::vector<R> readResults(const Json& data, Fill fill) {
  std::vector<R> out;
  auto it = data.find("batch_results");
  // The shape of the answer decides here, not the number of items sent. The false passed to fill
  // says that the result stands for the whole call, so a decode failure belongs to the call and
  // not to one item.
  if (it == data.end()) {
    R r;
    fill(r, data, false);
    out.push_back(std::move(r));
    return out;
  }
  if (!it->is_array()) return out;
  for (const auto& e : *it) {
    if (!e.is_object()) continue;
    R r;
    // Err is set before fill runs because Decrypt's fill writes its own error only while Err is
    // still empty.
    r.Err = textMember(e, "error");
    fill(r, e, true);
    out.push_back(std::move(r));
  }
  return out;
}

void putContext(Json& j, const std::string& ctx) {
  if (!ctx.empty()) j["context"] = b64(ctx);
}
void putNonce(Json& j, const std::string& nonce) {
  if (!nonce.empty()) j["nonce"] = b64(nonce);
}
// Zero or a negative version is left out, which leaves the choice of key version to the server.
void putVersion(Json& j, int64_t v) {
  if (v > 0) j["key_version"] = v;
}

// The request checked and its path: "transit/<op>/<key>[/<extra>]".
template <class Items>
Result<std::string> requestPath(std::string_view op, std::string_view name, const std::string& key,
                                const Items& items, const std::string& extra = "") {
  if (auto st = checkRequest(name, key, items); !st) return Unexpected(st.error());
  return transitPath(op, name, key, extra);
}

// Each item's members, in order.
template <class Items, class ToJson>
std::vector<Json> itemsOf(const Items& items, ToJson to_json) {
  // The order must be kept, since Vault answers a batch in request order and callers match results
  // to items by position.
  std::vector<Json> out;
  for (const auto& i : items) out.push_back(to_json(i));
  return out;
}

// PUT the body and the answer's results, filled in by fill.
template <class Resp, class Fill>
Result<Resp> sendFor(Client& c, const Context& ctx, std::string_view label,
                     std::string_view empty_label, const std::string& key, const std::string& path,
                     const Json& body, Fill fill) {
  auto data = send(c, ctx, label, empty_label, key, path, body);
  if (!data) return Unexpected(data.error());
  Resp out;
  // The result type is taken from the element type of Resp::Results, so a new response type needs
  // only a Results vector and a matching fill. Its elements need an Err string.
  out.Results = readResults<typename decltype(Resp::Results)::value_type>(*data, fill);
  return out;
}

// A fill that reads the text member name into field, and the key version.
template <class R>
auto textAndVersion(std::string R::*field, std::string_view name) {
  // The lambda keeps the name as a view, so the text behind it must outlive the fill. The callers
  // here pass string literals.
  return [field, name](R& r, const Json& o, bool) {
    r.*field = textMember(o, name);
    r.KeyVersion = versionMember(o);
  };
}

void fillValid(VerifyResult& r, const Json& o, bool) { r.Valid = validMember(o); }

}  // namespace

Result<EncryptResponse> Backend::Encrypt(const Context& ctx, const EncryptRequest& req) {
  auto path = requestPath("encrypt", "Encrypt", req.Key, req.Items);
  if (!path) return Unexpected(path.error());
  Json body = batchBody(itemsOf(req.Items, [](const EncryptInput& i) {
    Json j{{"plaintext", b64(i.Plaintext)}};
    // Context, version and nonce belong to the item, so items of one batch may use different ones.
    putContext(j, i.Context);
    putVersion(j, i.KeyVersion);
    putNonce(j, i.Nonce);
    return j;
  }));
  return sendFor<EncryptResponse>(*client_, ctx, "transit encrypt", "transit encrypt", req.Key,
                                  *path, body,
                                  textAndVersion(&EncryptResult::Ciphertext, "ciphertext"));
}

Result<DecryptResponse> Backend::Decrypt(const Context& ctx, const DecryptRequest& req) {
  auto path = requestPath("decrypt", "Decrypt", req.Key, req.Items);
  if (!path) return Unexpected(path.error());
  Json body = batchBody(itemsOf(req.Items, [](const DecryptInput& i) {
    // The ciphertext is sent as it stands, because Vault issues it as text and expects the same
    // text back.
    Json j{{"ciphertext", i.Ciphertext}};
    putContext(j, i.Context);
    putNonce(j, i.Nonce);
    return j;
  }));
  // Takes a decode failure out of the fill callback, which has no return value, when the answer
  // holds one unbatched result.
  Error single;
  auto out =
      sendFor<DecryptResponse>(*client_, ctx, "transit decrypt", "transit decrypt", req.Key, *path,
                               body, [&](DecryptResult& r, const Json& o, bool batch) {
                                 auto p = decodePlaintextField(o);
                                 if (p) {
                                   r.Plaintext = std::move(*p);
                                 } else if (!batch) {
                                   single = p.error();
                                 } else if (r.Err.empty()) {
                                   // In a batch a bad plaintext marks only its own item, and the
                                   // others keep their results. An error text from the server
                                   // takes precedence.
                                   r.Err = p.error().message();
                                 }
                               });
  // This runs after sendFor has returned. A failed send never ran the fill, so single is then
  // empty and out carries the error of the send.
  if (!single.empty()) {
    return Unexpected(Errorf("{}: vault: transit decrypt: {}", kErrInvalidBackend, single));
  }
  return out;
}

Result<RewrapResponse> Backend::Rewrap(const Context& ctx, const RewrapRequest& req) {
  auto path = requestPath("rewrap", "Rewrap", req.Key, req.Items);
  if (!path) return Unexpected(path.error());
  Json body = batchBody(itemsOf(req.Items, [](const RewrapInput& i) {
    Json j{{"ciphertext", i.Ciphertext}};
    putContext(j, i.Context);
    putNonce(j, i.Nonce);
    // The version here is the one to rewrap to. The old one is not sent, since the ciphertext text
    // names it.
    putVersion(j, i.KeyVersion);
    return j;
  }));
  return sendFor<RewrapResponse>(*client_, ctx, "transit rewrap", "transit rewrap", req.Key, *path,
                                 body, textAndVersion(&RewrapResult::Ciphertext, "ciphertext"));
}

Result<GenerateDataKeyResponse> Backend::GenerateDataKey(const Context& ctx,
                                                         const GenerateDataKeyRequest& req) {
  if (auto st = checkKey("GenerateDataKey", req.Key); !st) return Unexpected(st.error());
  std::string mode = req.Mode.empty() ? "plaintext" : req.Mode;
  // The mode becomes a path segment without escaping, which holds because just these two literals
  // get past this test. An empty mode has already become "plaintext".
  if (mode != "plaintext" && mode != "wrapped") {
    return Unexpected(errInvalid(fmt::format(
        "GenerateDataKey: invalid Mode {} (expected plaintext or wrapped)", Quote(req.Mode))));
  }
  auto k = escapeSegment("GenerateDataKey: Key", req.Key);
  if (!k) return Unexpected(k.error());
  Json body = Json::object();
  putContext(body, req.Context);
  // Zero or less leaves the member out, so the server picks the key size.
  if (req.Bits > 0) body["bits"] = req.Bits;
  auto data = send(*client_, ctx, "transit datakey", "transit datakey", req.Key,
                   fmt::format("transit/datakey/{}/{}", mode, *k), body);
  if (!data) return Unexpected(data.error());
  GenerateDataKeyResponse out;
  out.Ciphertext = textMember(*data, "ciphertext");
  out.KeyVersion = versionMember(*data);
  // In "wrapped" mode the caller gets just the ciphertext, and Plaintext stays empty even if the
  // answer were to hold one.
  if (mode == "plaintext") {
    auto p = decodePlaintextField(*data);
    if (!p) return Unexpected(Errorf("{}: vault: transit datakey: {}", kErrInvalidBackend, p.error()));
    out.Plaintext = std::move(*p);
  }
  return out;
}

Result<SignResponse> Backend::Sign(const Context& ctx, const SignRequest& req) {
  auto path = requestPath("sign", "Sign", req.Key, req.Items, req.HashAlgorithm);
  if (!path) return Unexpected(path.error());
  Json body = batchBody(itemsOf(req.Items, [](const SignInput& i) {
    Json j{{"input", b64(i.Input)}};
    putContext(j, i.Context);
    putVersion(j, i.KeyVersion);
    if (i.Prehashed) j["prehashed"] = true;
    return j;
  }));
  // The signature algorithm applies to the whole request, so it sits beside "batch_input", or
  // beside "input" when there is one item. The hash algorithm goes into the path instead.
  if (!req.SignatureAlgorithm.empty()) body["signature_algorithm"] = req.SignatureAlgorithm;
  return sendFor<SignResponse>(*client_, ctx, "transit sign", "transit sign", req.Key, *path, body,
                               textAndVersion(&SignResult::Signature, "signature"));
}

Result<VerifyResponse> Backend::Verify(const Context& ctx, const VerifyRequest& req) {
  auto path = requestPath("verify", "Verify", req.Key, req.Items, req.HashAlgorithm);
  if (!path) return Unexpected(path.error());
  // No key version is sent, because the signature text names the version that made it.
  Json body = batchBody(itemsOf(req.Items, [](const VerifyInput& i) {
    Json j{{"input", b64(i.Input)}, {"signature", i.Signature}};
    putContext(j, i.Context);
    if (i.Prehashed) j["prehashed"] = true;
    return j;
  }));
  if (!req.SignatureAlgorithm.empty()) body["signature_algorithm"] = req.SignatureAlgorithm;
  return sendFor<VerifyResponse>(*client_, ctx, "transit verify", "transit verify", req.Key, *path,
                                 body, fillValid);
}

Result<HMACResponse> Backend::HMAC(const Context& ctx, const HMACRequest& req) {
  auto path = requestPath("hmac", "HMAC", req.Key, req.Items, req.Algorithm);
  if (!path) return Unexpected(path.error());
  Json body = batchBody(itemsOf(req.Items, [](const HMACInput& i) {
    return Json{{"input", b64(i.Input)}};
  }));
  // The version is set once on the finished body, not on each item, so all items of a request
  // share it.
  putVersion(body, req.KeyVersion);
  return sendFor<HMACResponse>(*client_, ctx, "transit hmac", "transit hmac", req.Key, *path, body,
                               textAndVersion(&HMACResult::HMAC, "hmac"));
}

// Shares Vault's verify endpoint with Verify. The "hmac" member in place of "signature" tells the
// server which check to make.
Result<VerifyResponse> Backend::VerifyHMAC(const Context& ctx, const VerifyHMACRequest& req) {
  auto path = requestPath("verify", "VerifyHMAC", req.Key, req.Items, req.Algorithm);
  if (!path) return Unexpected(path.error());
  Json body = batchBody(itemsOf(req.Items, [](const VerifyHMACInput& i) {
    return Json{{"input", b64(i.Input)}, {"hmac", i.HMAC}};
  }));
  return sendFor<VerifyResponse>(*client_, ctx, "transit verify-hmac", "transit verify", req.Key,
                                 *path, body, fillValid);
}

}  // namespace qmhub::secrets::vault
