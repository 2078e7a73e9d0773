/*
 * Speaks Vault's HTTP API: it builds requests, retries them and sorts the answers. newClient
 * checks the configuration and TLS files up front; afterwards every public request method goes
 * through call, which differs only by HTTP method, body, token and how a 404 is read. A Reply is a
 * JSON object, an empty optional for "nothing there", or a CallError, which carries a
 * ResponseError when the server answered with a failure status. The token may change while
 * requests run, so it is kept under mu_.
 */
#include "secrets/vault/client.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include "httpclient/client.h"
#include "kit/encoding.h"
#include "kit/json_value.h"
#include "kit/text.h"

namespace qmhub::secrets::vault {

namespace {

// 32 x 1,048,576 = 33,554,432 bytes, the limit set for one answer's body.
constexpr std::size_t kMaxBody = 32u << 20;
constexpr auto kFirstRetryWait = std::chrono::milliseconds(50);

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected(Errorf("open {}: cannot be read", Quote(path)));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Looks only for the PEM marker and does not parse the certificate. It catches a wrong or empty
// file early, with a message naming it.
bool holdsCertificate(std::string_view pem) {
  return pem.find("-----BEGIN CERTIFICATE-----") != std::string_view::npos;
}

// For failures without a usable HTTP status to report: the empty second member lets callers tell
// them from a refusal by the server.
CallError transport(Error e) { return CallError{std::move(e), std::nullopt}; }

}  // namespace

Result<std::unique_ptr<Client>> newClient(const Config& cfg) {
  std::unique_ptr<Client> c(new Client());
  // Trailing slashes go because call appends "/v1/"; "host//" becomes "host".
  c->address_ = cfg.Address;
  while (!c->address_.empty() && c->address_.back() == '/') c->address_.pop_back();
  c->namespace_ = cfg.Namespace;
  c->timeout_ = cfg.Timeout;
  // A negative value leaves the client's built-in retry count, while 0 turns retries off.
  if (cfg.MaxRetries >= 0) c->retries_ = cfg.MaxRetries;

  auto tlsFail = [](const Error& cause) { return Unexpected(errBackend("configure TLS", cause)); };
  auto tls = std::make_unique<httpclient::TLSOptions>();
  const TLSConfig& t = cfg.TLS;
  if (!t.CACert.empty()) {
    // Read only to check it now, at construction; the TLS options get the path, not these bytes.
    auto pem = readFile(t.CACert);
    if (!pem) return tlsFail(pem.error());
    if (!holdsCertificate(*pem))
      return tlsFail(Errorf("CA file {} holds no PEM certificate", Quote(t.CACert)));
    tls->ca_file = t.CACert;
  }
  if (!t.CACertBytes.empty()) {
    if (!holdsCertificate(t.CACertBytes)) return tlsFail(Error("CA bytes hold no PEM certificate"));
    tls->ca_pem = t.CACertBytes;
  }
  // True when exactly one of the two is set.
  if (t.ClientCert.empty() != t.ClientKey.empty()) {
    return tlsFail(Error("client certificate and client key must be given together"));
  }
  if (!t.ClientCert.empty()) {
    auto cert = readFile(t.ClientCert);
    if (!cert) return tlsFail(cert.error());
    if (!holdsCertificate(*cert))
      return tlsFail(Errorf("client certificate {} holds no PEM certificate", Quote(t.ClientCert)));
    auto key = readFile(t.ClientKey);
    if (!key) return tlsFail(key.error());
    if (key->find("PRIVATE KEY-----") == std::string::npos)
      return tlsFail(Errorf("client key {} holds no PEM private key", Quote(t.ClientKey)));
    tls->client_cert_file = t.ClientCert;
    tls->client_key_file = t.ClientKey;
  }
  tls->server_name = t.ServerName;
  tls->insecure = t.Insecure;
  c->tls_ = std::move(tls);

  if (auto scheme = httpclient::CheckURL(c->address_ + "/v1/"); !scheme) {
    return Unexpected(errBackend("create client", scheme.error()));
  }
  return c;
}

Client::~Client() = default;

void Client::SetToken(std::string token) {
  std::lock_guard lk(mu_);
  token_ = std::move(token);
}

// Returns a copy, so the caller's string stays valid when SetToken replaces the token from another
// thread.
std::string Client::Token() const {
  std::lock_guard lk(mu_);
  return token_;
}

bool Client::HasToken() const {
  std::lock_guard lk(mu_);
  return !token_.empty();
}

Reply Client::Read(const Context& ctx, std::string_view path, const Query& query) {
  return call(ctx, "GET", path, query, nullptr, true, nullptr);
}

Reply Client::List(const Context& ctx, std::string_view path) {
  return call(ctx, "GET", path, {{"list", "true"}}, nullptr, true, nullptr);
}

Reply Client::Write(const Context& ctx, std::string_view path, const Json& body) {
  return call(ctx, "PUT", path, {}, &body, false, nullptr);
}

// Sends the given token for this one request and leaves the stored one unchanged, as unwrapping a
// secret id needs before any login.
Reply Client::WriteWithToken(const Context& ctx, std::string_view path, const Json& body,
                             const std::string& token) {
  return call(ctx, "PUT", path, {}, &body, false, &token);
}

Reply Client::Delete(const Context& ctx, std::string_view path) {
  return call(ctx, "DELETE", path, {}, nullptr, false, nullptr);
}

// The path goes into the URL as given, so callers escape what they put in it; query names and
// values are escaped here. readish makes a bare 404 mean "absent" instead of an error.
Reply Client::call(const Context& ctx, std::string_view method, std::string_view path,
                   const Query& query, const Json* body, bool readish, const std::string* token) {
  httpclient::Request req;
  req.method = std::string(method);
  req.url = address_ + "/v1/" + std::string(path);
  for (size_t i = 0; i < query.size(); ++i) {
    req.url += i == 0 ? '?' : '&';
    req.url += QueryEscape(query[i].first) + "=" + QueryEscape(query[i].second);
  }
  // Read once, so all retries of this request carry the same token even if SetToken runs in
  // between.
  std::string tok = token != nullptr ? *token : Token();
  if (!tok.empty()) req.headers.emplace_back("X-Vault-Token", tok);
  if (!namespace_.empty()) req.headers.emplace_back("X-Vault-Namespace", namespace_);
  std::string payload;
  // A null body means none at all, neither content nor a Content-Type header.
  if (body != nullptr && !body->is_null()) {
    payload = body->dump();
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = payload;
  }
  req.timeout = timeout_;
  req.max_body_bytes = kMaxBody;
  req.max_redirects = 0;
  req.tls = *tls_;

  auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(kFirstRetryWait);
  for (int64_t attempt = 0;; ++attempt) {
    auto resp = httpclient::Do(ctx, req);
    // Only a missing answer or a status of 500 and above is tried again; a 4xx is final. With
    // retries_ at 2 there are at most three attempts, with waits of 50 ms and 100 ms between them.
    bool retry = !resp || resp->status >= 500;
    if (retry && attempt < retries_ && !ctx.Done()) {
      // If the context ends during the wait, the code falls through and reports the outcome of the
      // last attempt.
      if (!ctx.WaitFor(wait)) {
        wait *= 2;
        continue;
      }
    }
    if (!resp) return std::unexpected(transport(resp.error()));

    Json parsed;
    if (!resp->body.empty()) {
      // Text that does not parse leaves parsed null. On a 2xx that becomes an error below; on a
      // failure status it only means no messages are collected.
      if (auto doc = ParseStrictJSON(resp->body)) parsed = std::move(*doc);
    }
    if (resp->status >= 200 && resp->status <= 299) {
      if (resp->body.empty()) return std::optional<Json>();
      if (!parsed.is_object())
        return std::unexpected(transport(Error("vault: answer is not a JSON object")));
      return std::optional<Json>(std::move(parsed));
    }
    if (readish && resp->status == 404) {
      // A 404 that carries data or warnings has something to say and is reported as an error. One
      // like {"errors":[]} has neither and gives an empty optional.
      bool hasData = parsed.is_object() && parsed.contains("data") && !parsed["data"].is_null();
      bool hasWarnings = parsed.is_object() && parsed.contains("warnings") &&
                         parsed["warnings"].is_array() && !parsed["warnings"].empty();
      if (!hasData && !hasWarnings) return std::optional<Json>();
    }
    ResponseError re;
    re.Status = resp->status;
    if (parsed.is_object()) {
      if (auto it = parsed.find("errors"); it != parsed.end() && it->is_array()) {
        for (const auto& e : *it) {
          if (e.is_string()) re.Errors.push_back(e.get<std::string>());
        }
      }
    }
    std::string joined;
    for (const auto& e : re.Errors) joined += (joined.empty() ? "" : "; ") + e;
    // The query is cut from the URL in the message. The braces evaluate left to right, so
    // re.Status is read before re is moved away.
    return std::unexpected(CallError{Errorf("{} {}: HTTP {}: {}", method, QuoteInput(req.url.substr(0, req.url.find('?'))),
                                            re.Status, joined),
                                     std::move(re)});
  }
}

// Fractions are cut toward zero, so 3599.9 gives 3599. Anything that is not a number gives 0.
int64_t numToInt(const Json& v) {
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    // The cast is undefined for values an int64_t cannot hold. 9.2e18 lies just below the limit of
    // about 9.223e18, so whatever passes here fits.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}

// Text that ParseInt refuses gives 0, in line with the overload above.
int64_t numToInt(const JSONNumber& v) {
  auto n = ParseInt(v.Text, 10, 64);
  return n ? *n : 0;
}

}  // namespace qmhub::secrets::vault
