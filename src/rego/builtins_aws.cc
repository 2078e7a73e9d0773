// providers.aws.sign_req: AWS Signature Version 4 for an HTTP request
// object. The canonical request (method, path, sorted query, signed headers
// and the payload hash), the string to sign and the key derived from the
// secret by HMAC-SHA256 over date, region, service and "aws4_request" give
// the signature; the request comes back with the signing headers added.
// The secret never leaves this file: it is neither kept nor put into any
// message.

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "kit/encoding.h"
#include "kit/time.h"
#include "rego/builtins_codec_json.h"
#include "rego/builtins_crypto_ssl.h"
#include "rego/builtins_util.h"

namespace qmhub::rego::internal {

namespace {

using ssl::Member;

// Hashes both the payload and the canonical request in SignRequest; a digest that cannot be made
// gives nullopt, which makes the whole call undefined.
std::optional<std::string> sha256Hex(std::string_view data) {
  auto d = ssl::Digest(EVP_sha256(), data);
  if (!d) return std::nullopt;
  return HexEncode(*d);
}

// A required text member of the configuration; nullopt when missing,
// empty or not a text.
std::optional<std::string> required(const Value& cfg, std::string_view key) {
  const Value* v = Member(cfg, key);
  if (!v || !v->IsString() || v->AsString().empty()) return std::nullopt;
  return v->AsString();
}

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// may hold for bytes above 0x7F.
bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// RFC 3986 percent-encoding of everything but the unreserved characters,
// as the canonical query wants it.
std::string encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      // Signature Version 4 signs upper-case hex digits: a space becomes %20 and a slash %2F. Each
      // byte of a UTF-8 character is written on its own.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Undoes percent escapes before encode writes them again, so a query that is already escaped is
// not escaped twice: %2f becomes / and then %2F. A plus sign stays a plus and ends as %2B. A
// percent sign without two hex digits after it is kept as text and ends as %25.
std::string decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The query's parameters sorted by encoded name, then value.
std::string canonicalQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> params;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view p = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Empty pieces, as between two ampersands, are dropped, while a name without an equals sign is
    // kept with an empty value: b=2&&a gives a=&b=2.
    if (p.empty()) continue;
    size_t eq = p.find('=');
    std::string_view k = p.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : p.substr(eq + 1);
    params.emplace_back(encode(decode(k)), encode(decode(v)));
  }
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

// A header value as it is signed: trimmed, runs of spaces made one.
std::string canonicalValue(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    // A run becomes one space only when more text follows, and none goes before the first text, so
    // both ends come out trimmed.
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The pieces as written in the URL, without any decoding; the fragment and the user information
// are left out.
struct URLParts {
  std::string host;  // with the port when one is written
  std::string path;
  std::string query;
};

// scheme://host[:port][/path][?query][#fragment]; nullopt without a host.
std::optional<URLParts> splitURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  // The fragment goes first, since it may hold a slash or a question mark that would mislead the
  // searches below.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // The host ends at whichever comes first. With h?x=1 after the scheme, the host is h, the empty
  // path becomes / and the query is x=1.
  size_t end = rest.find_first_of("/?");
  URLParts p;
  std::string_view host = rest.substr(0, end);
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (host.empty()) return std::nullopt;
  p.host = std::string(host);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  size_t q = rest.find('?');
  p.path = std::string(rest.substr(0, q));
  if (p.path.empty()) p.path = "/";
  if (q != std::string_view::npos) p.query = std::string(rest.substr(q + 1));
  return p;
}

// "20150830T123600Z" and "20150830".
std::pair<std::string, std::string> stamps(const Time& t) {
  // Both stamps come from one time, because the date in the credential scope has to match the day
  // in x-amz-date.
  std::string date = fmt::format("{:04d}{:02d}{:02d}", t.Year(), t.Month(), t.Day());
  return {fmt::format("{}T{:02d}{:02d}{:02d}Z", date, t.Hour(), t.Minute(), t.Second()), date};
}

}  // namespace

// Checks the configuration and the request, hashes the payload, settles the headers, then builds
// the canonical request and signs it. Input of the wrong shape, or a digest or HMAC that fails,
// gives nullopt. The time is an argument in nanoseconds, so equal arguments give an equal
// signature.
std::optional<Value> SignRequest(BuiltinHost&, Args a) {
  const Value &req = a[0], &cfg = a[1];
  if (!req.IsObject() || !cfg.IsObject()) return std::nullopt;
  auto ns = Int(a[2]);
  if (!ns) return std::nullopt;
  auto access = required(cfg, "aws_access_key");
  auto secret = required(cfg, "aws_secret_access_key");
  auto service = required(cfg, "aws_service");
  auto region = required(cfg, "aws_region");
  if (!access || !secret || !service || !region) return std::nullopt;
  std::string token;
  // A null token counts as absent, and an empty one adds no header below; another type is refused.
  if (const Value* t = Member(cfg, "aws_session_token"); t && !t->IsNull()) {
    if (!t->IsString()) return std::nullopt;
    token = t->AsString();
  }
  bool unsigned_payload = false;
  if (const Value* d = Member(cfg, "disable_payload_signing"); d && !d->IsNull()) {
    if (!d->IsBool()) return std::nullopt;
    unsigned_payload = d->AsBool();
  }
  const Value* method = Member(req, "method");
  const Value* url = Member(req, "url");
  if (!method || !method->IsString() || method->AsString().empty() || !url || !url->IsString()) {
    return std::nullopt;
  }
  auto parts = splitURL(url->AsString());
  if (!parts) return std::nullopt;

  std::string body;
  if (const Value* b = Member(req, "body"); b && !b->IsNull()) {
    // A body that is not null wins over raw_body. It is hashed as its JSON text, so a string body
    // is hashed with its quotes, while raw_body is hashed byte for byte.
    auto text = EncodeJSON(*b);
    if (!text) return std::nullopt;
    body = std::move(*text);
  } else if (const Value* rb = Member(req, "raw_body"); rb && !rb->IsNull()) {
    if (!rb->IsString()) return std::nullopt;
    body = rb->AsString();
  }
  std::string payload;
  if (unsigned_payload) {
    // This literal takes the hash's place in the canonical request and, for s3 and glacier, in the
    // x-amz-content-sha256 header.
    payload = "UNSIGNED-PAYLOAD";
  } else {
    auto h = sha256Hex(body);
    if (!h) return std::nullopt;
    payload = *h;
  }

  auto [stamp, date] = stamps(Time::FromUnixNano(*ns));
  // The headers the signature adds, under the names they are signed with.
  std::map<std::string, std::string> added = {{"host", parts->host}, {"x-amz-date", stamp}};
  if (*service == "s3" || *service == "glacier") added["x-amz-content-sha256"] = payload;
  if (!token.empty()) added["x-amz-security-token"] = token;

  // The request's own headers: a text or a list of texts each.
  const Value* headers = Member(req, "headers");
  if (headers && !headers->IsNull() && !headers->IsObject()) return std::nullopt;
  std::map<std::string, std::string> signed_headers;
  Object kept;
  if (headers && headers->IsObject()) {
    for (const auto& [k, v] : headers->AsObject()) {
      if (!k.IsString()) return std::nullopt;
      std::string value;
      if (v.IsString()) {
        value = canonicalValue(v.AsString());
      } else if (const auto* list = Elements(v)) {
        for (const auto& e : *list) {
          if (!e.IsString()) return std::nullopt;
          if (!value.empty()) value += ',';
          value += canonicalValue(e.AsString());
        }
      } else {
        return std::nullopt;
      }
      std::string name = lower(k.AsString());
      // A header that the signature sets is replaced, whatever its case.
      if (added.count(name) || name == "authorization") continue;
      signed_headers[name] = std::move(value);
      // The request keeps the caller's spelling and value; only the signed copy has the lower-case
      // name and the tidied text.
      kept.emplace_back(k, v);
    }
  }
  for (const auto& [k, v] : added) signed_headers[k] = v;

  std::string names;
  std::string canonical = method->AsString();
  // Only the signed text gets the upper-case method; the request comes back with its method as
  // given.
  for (auto& c : canonical) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  canonical += "\n" + parts->path + "\n" + canonicalQuery(parts->query) + "\n";
  // std::map walks the names in byte order, which the signature demands. The same walk fills
  // names, so the header lines and the SignedHeaders list agree.
  for (const auto& [k, v] : signed_headers) {
    canonical += k + ":" + v + "\n";
    if (!names.empty()) names += ';';
    names += k;
  }
  // Each header line already ends in a newline, so this one makes the empty line that closes the
  // header block.
  canonical += "\n" + names + "\n" + payload;

  auto canonical_hash = sha256Hex(canonical);
  if (!canonical_hash) return std::nullopt;
  std::string scope = date + "/" + *region + "/" + *service + "/aws4_request";
  std::string to_sign = "AWS4-HMAC-SHA256\n" + stamp + "\n" + scope + "\n" + *canonical_hash;

  // The key chain runs through date, region, service and the fixed ending, in the same order as
  // scope; another order gives another key. A failed step leaves key empty, and the later steps
  // are passed over.
  auto key = ssl::Hmac(EVP_sha256(), "AWS4" + *secret, date);
  for (const std::string* step : {&*region, &*service}) {
    if (key) key = ssl::Hmac(EVP_sha256(), *key, *step);
  }
  if (key) key = ssl::Hmac(EVP_sha256(), *key, "aws4_request");
  if (!key) return std::nullopt;
  auto signature = ssl::Hmac(EVP_sha256(), *key, to_sign);
  if (!signature) return std::nullopt;

  std::string auth = "AWS4-HMAC-SHA256 Credential=" + *access + "/" + scope +
                     ",SignedHeaders=" + names + ",Signature=" + HexEncode(*signature);
  kept.emplace_back(Value::String("Authorization"), Value::String(std::move(auth)));
  // The added headers go out with exactly the values that were signed.
  for (const auto& [k, v] : added) kept.emplace_back(Value::String(k), Value::String(v));
  auto merged = Value::MakeObject(std::move(kept));
  if (!merged) return std::nullopt;

  Object out;
  for (const auto& [k, v] : req.AsObject()) {
    if (!(k.IsString() && k.AsString() == "headers")) out.emplace_back(k, v);
  }
  out.emplace_back(Value::String("headers"), std::move(*merged));
  return Value::FromObject(std::move(out));
}

}  // namespace qmhub::rego::internal
