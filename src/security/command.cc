/*
 * Turns a command request into JSON and back, and computes the HMAC-SHA256 that signs it. The
 * signature covers the bytes of CanonicalForm and not the JSON, so member order or spacing on the
 * wire cannot change it. ComputeHMAC joins the pieces: it keys an HmacSha256, sums the canonical
 * form and returns hex. Bad JSON comes back as an error, while a failure in the crypto library
 * ends the process.
 */
#include "security/command.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "kit/encoding.h"
#include "kit/json.h"
#include "kit/json_value.h"
#include "kit/text.h"

namespace qmhub::security {

namespace {

// Writes the highest byte first whatever the byte order of the host, so both ends sign the same
// bytes: 258 becomes 00 00 01 02.
void appendU32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xFF));
  out.push_back(static_cast<char>((v >> 16) & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

// The length in front keeps neighbouring texts apart: the args "ab", "c" and "a", "bc" would
// otherwise give the same bytes.
void appendLengthPrefixed(std::string& out, std::string_view s) {
  appendU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

// A failure inside the HMAC primitive means the crypto library itself is
// unusable; signing must not quietly produce a wrong value, so it stops here.
[[noreturn]] void cryptoFailure(const char* what) {
  std::fprintf(stderr, "security: HMAC-SHA256: %s failed\n", what);
  std::abort();
}

// Fetched on first use and kept for the life of the process. Initialising a function-local static
// is thread-safe, so several threads may build their first HmacSha256 at once.
EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    if (m == nullptr) cryptoFailure("EVP_MAC_fetch");
    return m;
  }();
  return mac;
}

Error decodeError(std::string_view reason) {
  return Errorf("security: decode command: {}", reason);
}

Error decodeError(const Error& cause) { return Wrap(cause, "security: decode command"); }

Result<std::string> stringMember(const nlohmann::ordered_json& v, std::string_view key) {
  if (!v.is_string()) {
    return Unexpected(decodeError(fmt::format("member {} must be a string", Quote(key))));
  }
  return v.get<std::string>();
}

}  // namespace

std::string CanonicalForm(const CommandRequest& req) {
  // A size estimate that saves reallocations and does not affect the result. The labels take 75
  // bytes and the three fixed numbers 12, which fits in the 96. Each arg adds a 4-byte length,
  // each env entry two.
  size_t size = 96 + req.message_id.size() + req.principal.size() + req.command.size() +
                req.working_dir.size() + req.user.size();
  for (const auto& a : req.args) size += 4 + a.size();
  for (const auto& [k, v] : req.env) size += 8 + k.size() + v.size();

  std::string out;
  out.reserve(size);
  out.append("MessageID:").append(req.message_id);
  out.append("\nPrincipal:").append(req.principal);
  out.append("\nCommand:").append(req.command);
  out.append("\nWorkingDir:").append(req.working_dir);
  out.append("\nUser:").append(req.user);
  out.append("\nTimeoutSeconds:");
  // Going through uint64_t keeps the low 32 bits for negative values too: 30 gives 00 00 00 1E and
  // -1 gives FF FF FF FF.
  appendU32(out, static_cast<uint32_t>(static_cast<uint64_t>(req.timeout_seconds)));
  out.append("\nArgs:");
  appendU32(out, static_cast<uint32_t>(req.args.size()));
  for (const auto& a : req.args) appendLengthPrefixed(out, a);
  out.append("\nEnv:");
  appendU32(out, static_cast<uint32_t>(req.env.size()));
  // std::map orders std::string keys bytewise (unsigned), as the form wants.
  for (const auto& [k, v] : req.env) {
    appendLengthPrefixed(out, k);
    appendLengthPrefixed(out, v);
  }
  return out;
}

std::string MarshalCommandRequest(const CommandRequest& req) {
  JsonWriter w;
  w.BeginObject();
  w.Member("message_id", req.message_id);
  w.Member("principal", req.principal);
  w.Member("command", req.command);
  if (!req.args.empty()) w.Key("args").StringArray(req.args);
  if (!req.env.empty()) w.Key("env").StringMap(req.env);
  if (!req.working_dir.empty()) w.Member("working_dir", req.working_dir);
  if (!req.user.empty()) w.Member("user", req.user);
  w.Member("timeout_seconds", req.timeout_seconds);
  // Written even when empty, so an unsigned message still has the member.
  w.Member("signature", req.signature);
  w.EndObject();
  // Only strings and an integer are written, so the writer cannot fail.
  return w.Take();
}

Result<CommandRequest> UnmarshalCommandRequest(std::string_view json) {
  auto doc = ParseJSON(json);
  if (!doc) return Unexpected(decodeError(doc.error()));
  if (!doc->is_object()) return Unexpected(decodeError("not a JSON object"));

  CommandRequest req;
  for (const auto& [key, value] : doc->items()) {
    // Skipping null leaves the field at its default. This holds for top-level members only: a null
    // inside "args" or "env" fails as a non-string. A missing member is no error here either.
    if (value.is_null()) continue;
    if (key == "message_id" || key == "principal" || key == "command" || key == "working_dir" ||
        key == "user" || key == "signature") {
      auto s = stringMember(value, key);
      if (!s) return Unexpected(s.error());
      if (key == "message_id") req.message_id = std::move(*s);
      if (key == "principal") req.principal = std::move(*s);
      if (key == "command") req.command = std::move(*s);
      if (key == "working_dir") req.working_dir = std::move(*s);
      if (key == "user") req.user = std::move(*s);
      if (key == "signature") req.signature = std::move(*s);
    } else if (key == "args") {
      if (!value.is_array()) return Unexpected(decodeError("member \"args\" must be an array"));
      // Starting from empty means that a repeated member, if the parser passes one on, replaces
      // the earlier list and does not extend it.
      req.args.clear();
      for (const auto& item : value) {
        if (!item.is_string()) {
          return Unexpected(decodeError("member \"args\" must hold only strings"));
        }
        req.args.push_back(item.get<std::string>());
      }
    } else if (key == "env") {
      if (!value.is_object()) return Unexpected(decodeError("member \"env\" must be an object"));
      req.env.clear();
      for (const auto& [k, v] : value.items()) {
        if (!v.is_string()) {
          return Unexpected(decodeError(fmt::format("env {} must be a string", Quote(k))));
        }
        req.env[k] = v.get<std::string>();
      }
    } else if (key == "timeout_seconds") {
      // The JSON library stores non-negative integers as unsigned and negative ones as signed, so
      // 30 comes through here and -5 through the next branch. Values above the int64_t maximum are
      // refused before the cast could turn them negative. A number with a fraction part, such as
      // 5.0, counts as a float and fails.
      if (value.is_number_integer() && value.is_number_unsigned()) {
        const auto u = value.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          return Unexpected(decodeError("member \"timeout_seconds\" out of range"));
        }
        req.timeout_seconds = static_cast<int64_t>(u);
      } else if (value.is_number_integer()) {
        req.timeout_seconds = value.get<int64_t>();
      } else {
        return Unexpected(decodeError("member \"timeout_seconds\" must be an integer"));
      }
    }
  }
  return req;
}

HmacSha256::HmacSha256(std::string_view key) {
  keyed_ = EVP_MAC_CTX_new(hmacAlgorithm());
  if (keyed_ == nullptr) cryptoFailure("EVP_MAC_CTX_new");
  // A mutable array because the OpenSSL parameter takes a plain char pointer. The length 0 passed
  // with it makes OpenSSL measure the text itself.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  // A non-null pointer with length 0 keys the MAC with the empty key; a null
  // pointer would leave it without a key.
  static const unsigned char kNoKeyBytes[1] = {0};
  const auto* key_bytes =
      key.empty() ? kNoKeyBytes : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(keyed_, key_bytes, key.size(), params) != 1) cryptoFailure("EVP_MAC_init");
}

HmacSha256::~HmacSha256() { EVP_MAC_CTX_free(keyed_); }

HmacSha256::Digest HmacSha256::Sum(std::string_view data) const {
  // Finishing a MAC uses up its context, so the work is done on a copy. The keyed original is
  // never changed, which is what lets threads share one object without a lock.
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(keyed_);
  if (ctx == nullptr) cryptoFailure("EVP_MAC_CTX_dup");
  Digest out{};
  size_t len = 0;
  const bool ok =
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
      EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
  // The copy is freed before the outcome is looked at, so there is a single release for both
  // cases.
  EVP_MAC_CTX_free(ctx);
  if (!ok) cryptoFailure("EVP_MAC_final");
  return out;
}

// Sets up the key on each call. SecurityEnforcer keeps a keyed HmacSha256 instead and gets the
// same value for the same key.
std::string ComputeHMAC(std::string_view key, const CommandRequest& req) {
  const HmacSha256 mac(key);
  const auto sum = mac.Sum(CanonicalForm(req));
  return HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

}  // namespace qmhub::security
