/*
 * Runs an HTTP server on its own thread and answers from plain maps that the tests can set and
 * inspect. Each request goes through one handler, which waits while the server is stalled, records
 * the request, and then gives a canned answer if there is one or routes by path. Routing serves
 * health, token and login paths first, demands a known token for the rest, and hands what remains
 * to the key-value store. One mutex guards all this state and is held during routing, so the
 * routing helpers must not lock it. A test that touches the public fields while requests may be
 * running has to lock it itself.
 */
#pragma once

// A small stand-in for a Vault server, speaking the part of its HTTP API
// that the Vault backend uses: token lookup, renew and revoke-self, the
// AppRole (with response unwrapping), Kubernetes and LDAP logins,
// sys/health with its status-code parameters, KV version 1 and 2 mounts,
// one dynamic credentials path, the lease endpoints and transit. Canned
// answers for chosen requests override all of it, and every request is
// recorded. Plain HTTP, or HTTPS with a test CA, optionally demanding a
// client certificate.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/pki_testing.h"

namespace qmhub::secrets::vault::testing {

using FJson = nlohmann::json;

// One request as the handler received it. Namespace is optional so that a missing header can be
// told from an empty one.
struct Recorded {
  std::string Method;
  std::string Path;  // decoded, without "/v1/"
  std::map<std::string, std::string> Query;
  std::string Token;      // X-Vault-Token, "" when absent
  std::optional<std::string> Namespace;
  std::string Body;
  // An empty body gives null, and malformed JSON gives a discarded value instead of an exception.
  FJson json() const { return Body.empty() ? FJson() : FJson::parse(Body, nullptr, false); }
};

// A full answer sent as it stands, without any token check.
struct Canned {
  int Status = 200;
  std::string Body;
};

// A CA, a server certificate for 127.0.0.1/localhost and a client
// certificate, made with the openssl command.
struct TestPKI {
  std::string Dir;
  // Call this before File, which builds its paths from the directory stored here. True needs both
  // a result from the helper and a successful command.
  bool Make(const std::string& dir) {
    Dir = dir;
    auto r = qmhub::testing::MakeTestPKI(dir, "DNS:localhost,DNS:vault.test,IP:127.0.0.1");
    return r.has_value() && r->Success();
  }
  std::string File(const char* name) const { return Dir + "/" + name; }
};

class FakeVault {
 public:
  enum class Mode { kActive, kStandby, kSealed, kUninit };

  FakeVault() : srv_(std::make_unique<httplib::Server>()) { setup(); }
  // Passing a CA file makes the TLS server refuse clients without a certificate from that CA; a
  // null pointer asks for none.
  FakeVault(const TestPKI& pki, bool demand_client_cert)
      : srv_(std::make_unique<httplib::SSLServer>(
            pki.File("server.pem").c_str(), pki.File("server.key").c_str(),
            demand_client_cert ? pki.File("ca.pem").c_str() : nullptr)),
        tls_(true) {
    setup();
  }
  ~FakeVault() {
    // Held handlers must be let go first. They sit in a wait inside the server's workers, and the
    // join below would otherwise never return.
    Resume();
    srv_->stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string Address() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }

  // ---- state the tests set ----
  std::mutex mu;
  // What lookup-self reports. The TTL is a fixed number that does not count down with time.
  struct TokenInfo {
    int64_t TTL = 0;
    bool Renewable = false;
  };
  // Being a key in this map is all it takes to be authorised. Erasing a token makes later requests
  // with it fail with 403.
  std::map<std::string, TokenInfo> tokens{{"root-token", {0, false}}};
  std::string roleID = "role-1", secretID = "secret-1", wrapToken = "wrap-1";
  std::string k8sRole = "hub", k8sJWT = "jwt-abc";
  std::string ldapUser = "alice", ldapPassword = "pw-1";
  int64_t loginTTL = 3600;
  int64_t renewTTL = 3600;
  bool failRenew = false;
  Mode mode = Mode::kActive;
  // Mounts named here speak KV version 1; any other mount name is treated as version 2.
  std::set<std::string> v1Mounts{"kv1"};
  std::set<std::string> leases;
  // "METHOD path" → answers, taken in order; the last one stays.
  std::map<std::string, std::deque<Canned>> canned;

  // From now on every request is held unanswered, as by a Vault whose
  // process was stopped, until Resume.
  void Stall() {
    std::lock_guard lk(mu);
    stalled_ = true;
  }
  void Resume() {
    std::lock_guard lk(mu);
    stalled_ = false;
    stall_cv_.notify_all();
  }
  // Until at least n requests are held by the stall, at most limit.
  bool AwaitHeld(int n, std::chrono::seconds limit) {
    std::unique_lock lk(mu);
    // Counts requests waiting at this moment, not in total. It returns false when the limit passes
    // first.
    return stall_cv_.wait_for(lk, limit, [&] { return held_ >= n; });
  }

  void Can(const std::string& key, int status, std::string body) {
    // Keys leave out "/v1/", as in "GET sys/health". After adding 503 and then 200 under one key,
    // the first such request gets 503 and all later ones 200.
    std::lock_guard lk(mu);
    canned[key].push_back({status, std::move(body)});
  }
  std::vector<Recorded> Requests() {
    std::lock_guard lk(mu);
    return requests_;
  }
  void ClearRequests() {
    std::lock_guard lk(mu);
    requests_.clear();
  }
  // The requests whose path starts with prefix.
  std::vector<Recorded> RequestsTo(const std::string& prefix) {
    std::vector<Recorded> out;
    // Works on the copy that Requests makes under the lock; taking the lock here as well would
    // deadlock.
    for (auto& r : Requests()) {
      if (r.Path.rfind(prefix, 0) == 0) out.push_back(r);
    }
    return out;
  }

 private:
  // Shared by two kinds of waiter, held requests and AwaitHeld, so it is signalled with
  // notify_all.
  std::condition_variable stall_cv_;
  bool stalled_ = false;
  int held_ = 0;

  // A deleted version is still answered, with null data, while a destroyed one gives 404.
  struct Version {
    FJson Data;
    bool Deleted = false;
    bool Destroyed = false;
  };
  // Versions are kept oldest first, so version n is at index n - 1. Entries must not be removed
  // from the middle, or later versions would change number.
  struct Entry {
    std::vector<Version> Versions;
    FJson Custom = FJson::object();
  };

  static std::string errors(std::initializer_list<std::string> e) {
    // Produces the error shape of the API, for example {"errors":["lease not found"]}.
    return FJson{{"errors", FJson(e)}}.dump();
  }

  void setup() {
    auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    srv_->Get("/v1/.*", h);
    srv_->Put("/v1/.*", h);
    srv_->Post("/v1/.*", h);
    srv_->Delete("/v1/.*", h);
    // The system picks a free port, so several fakes can run side by side. Binding before the
    // thread starts means Address is valid once the constructor returns.
    port_ = srv_->bind_to_any_port("127.0.0.1");
    // The loop below waits until the server runs, so that clients can connect at once and a quick
    // destructor's stop finds a running server to end.
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void reply(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    // An empty body sets no content or type, as suits the 204 answers.
    if (!body.empty()) res.set_content(body, "application/json");
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    {
      std::unique_lock lk(mu);
      if (stalled_) {
        // A held request is not yet recorded, so tests learn of it through AwaitHeld and see it in
        // Requests only after Resume.
        ++held_;
        stall_cv_.notify_all();
        // Waiting releases the mutex, which lets AwaitHeld and Resume get in while requests are
        // held.
        stall_cv_.wait(lk, [&] { return !stalled_; });
        --held_;
      }
    }
    Recorded r;
    r.Method = req.method;
    // Drops the four characters of "/v1/", which the registered patterns guarantee:
    // "/v1/sys/health" becomes "sys/health".
    r.Path = req.path.substr(4);
    for (const auto& [k, v] : req.params) r.Query[k] = v;
    r.Token = req.get_header_value("X-Vault-Token");
    if (req.has_header("X-Vault-Namespace")) r.Namespace = req.get_header_value("X-Vault-Namespace");
    r.Body = req.body;
    std::lock_guard lk(mu);
    // Recording comes before any answer is chosen, so refused and canned requests are listed too.
    requests_.push_back(r);
    std::string key = r.Method + " " + r.Path;
    if (auto it = canned.find(key); it != canned.end() && !it->second.empty()) {
      Canned c = it->second.front();
      // The last answer is kept, so the queue does not run dry and fall through to routing.
      if (it->second.size() > 1) it->second.pop_front();
      reply(res, c.Status, c.Body);
      return;
    }
    route(r, res);
  }

  bool authed(const Recorded& r) { return tokens.count(r.Token) > 0; }

  FJson auth(const std::string& tok, int64_t ttl, bool renewable) {
    return FJson{{"auth", {{"client_token", tok}, {"lease_duration", ttl}, {"renewable", renewable}}}};
  }

  // Order matters: paths above the general token check decide for themselves who may use them,
  // since a login has no token yet. Moving one below that check would make it need a token.
  void route(const Recorded& r, httplib::Response& res) {
    FJson body = r.json();
    const std::string& p = r.Path;
    if (p == "sys/health") return health(r, res);
    if (p == "auth/token/lookup-self") {
      if (!authed(r)) return reply(res, 403, errors({"permission denied"}));
      // The check above ensures the token exists, so the index does not insert a new one.
      auto& t = tokens[r.Token];
      return reply(res, 200, FJson{{"data", {{"ttl", t.TTL}, {"renewable", t.Renewable}}}}.dump());
    }
    if (p == "auth/token/renew-self") {
      if (failRenew || !authed(r)) return reply(res, 403, errors({"permission denied"}));
      // Only the reply carries the renewed TTL; the value lookup-self reports is left unchanged.
      return reply(res, 200, auth(r.Token, renewTTL, true).dump());
    }
    if (p == "auth/token/revoke-self") {
      // Unknown tokens get 204 as well.
      tokens.erase(r.Token);
      return reply(res, 204, "");
    }
    if (p == "sys/wrapping/unwrap") {
      // The wrapping token may come in the body or, failing that, as the request's own token
      // header. It is not used up by unwrapping.
      std::string w = body.is_object() && body.contains("token") ? body["token"].get<std::string>()
                                                                 : r.Token;
      if (w != wrapToken) return reply(res, 400, errors({"wrapping token is not valid"}));
      return reply(res, 200, FJson{{"data", {{"secret_id", secretID}}}}.dump());
    }
    if (p == "auth/approle/login") {
      if (body.value("role_id", "") != roleID || body.value("secret_id", "") != secretID)
        return reply(res, 400, errors({"invalid role or secret ID"}));
      return login(res, "approle-token");
    }
    if (p == "auth/kubernetes/login") {
      if (body.value("jwt", "") != k8sJWT || body.value("role", "") != k8sRole)
        return reply(res, 403, errors({"permission denied"}));
      return login(res, "k8s-token");
    }
    if (p.rfind("auth/ldap/login/", 0) == 0) {
      // The prefix "auth/ldap/login/" is 16 characters long, so the rest is the user name.
      if (p.substr(16) != ldapUser || body.value("password", "") != ldapPassword)
        return reply(res, 400, errors({"ldap operation failed"}));
      return login(res, "ldap-token");
    }
    if (!authed(r)) return reply(res, 403, errors({"permission denied"}));
    if (p == "database/creds/app") {
      std::string id = "database/creds/app/lease-" + std::to_string(leases.size() + 1);
      leases.insert(id);
      return reply(res, 200,
                   FJson{{"lease_id", id},
                         {"lease_duration", 60},
                         {"renewable", true},
                         {"data", {{"username", "u1"}, {"password", "p1"}}}}
                       .dump());
    }
    if (p == "sys/leases/renew") {
      std::string id = body.value("lease_id", "");
      if (!leases.count(id)) return reply(res, 400, errors({"lease not found"}));
      // Renewal answers 120 s against the 60 s given at issue, which lets a test tell the two
      // apart.
      return reply(res, 200,
                   FJson{{"lease_id", id}, {"lease_duration", 120}, {"renewable", true}}.dump());
    }
    if (p == "sys/leases/revoke") {
      std::string id = body.value("lease_id", "");
      // erase returns 0 for an unknown lease, so revoking the same ID twice gives 204 and then
      // 400.
      if (!leases.erase(id)) return reply(res, 400, errors({"lease not found"}));
      return reply(res, 204, "");
    }
    kv(r, body, res);
  }

  void login(httplib::Response& res, const std::string& tok) {
    // Each login method has one fixed token, so logging in again resets that token's entry instead
    // of adding another.
    tokens[tok] = {loginTTL, true};
    reply(res, 200, auth(tok, loginTTL, true).dump());
  }

  void health(const Recorded& r, httplib::Response& res) {
    // The caller may choose the status for each state: a standby answers 429 by default, but 200
    // when asked with standbycode=200.
    auto code = [&](const char* name, int def) {
      auto it = r.Query.find(name);
      return it == r.Query.end() ? def : std::stoi(it->second);
    };
    int status = 200;
    switch (mode) {
      case Mode::kActive: status = code("activecode", 200); break;
      case Mode::kStandby: status = code("standbycode", 429); break;
      case Mode::kSealed: status = code("sealedcode", 503); break;
      case Mode::kUninit: status = code("uninitcode", 501); break;
    }
    reply(res, status,
          FJson{{"initialized", mode != Mode::kUninit}, {"sealed", mode == Mode::kSealed},
                {"standby", mode == Mode::kStandby}}
              .dump());
  }

  static std::string created(size_t v) {
    // The seconds have a single varying digit, so version 3 gives 10:00:03 and version 13 gives
    // the same time again.
    return "2026-05-01T10:00:0" + std::to_string(v % 10) + "Z";
  }

  void kv(const Recorded& r, const FJson& body, httplib::Response& res) {
    const std::string& p = r.Path;
    size_t slash = p.find('/');
    // For "kv1/app/db" the mount is "kv1" and the rest "app/db". Only one-segment mount names can
    // work.
    std::string mount = p.substr(0, slash);
    std::string rest = slash == std::string::npos ? "" : p.substr(slash + 1);
    bool list = r.Query.count("list") > 0;
    // Lists one level below the prefix. With app/x, app/y/a and app/y/b stored, "app" gives "x"
    // and "y/"; the set merges the two entries under y.
    auto listKeys = [&](std::map<std::string, Entry>& m, std::string prefix) {
      // The added slash keeps "app" from also matching "apps/x".
      if (!prefix.empty() && prefix.back() != '/') prefix += '/';
      std::set<std::string> keys;
      for (auto& [k, e] : m) {
        if (k.rfind(prefix, 0) != 0) continue;
        std::string tail = k.substr(prefix.size());
        size_t s = tail.find('/');
        keys.insert(s == std::string::npos ? tail : tail.substr(0, s + 1));
      }
      if (keys.empty()) return reply(res, 404, errors({}));
      reply(res, 200, FJson{{"data", {{"keys", FJson(std::vector<std::string>(keys.begin(), keys.end()))}}}}.dump());
    };
    if (v1Mounts.count(mount)) {
      auto& m = store_[mount];
      if (list) return listKeys(m, rest);
      if (r.Method == "GET") {
        auto it = m.find(rest);
        if (it == m.end()) return reply(res, 404, errors({}));
        return reply(res, 200, FJson{{"data", it->second.Versions.back().Data}}.dump());
      }
      if (r.Method == "PUT" || r.Method == "POST") {
        // Version 1 keeps no history: the whole body is the data and replaces what was there. This
        // also means a stored entry has exactly one version for the read above.
        m[rest].Versions = {Version{body}};
        return reply(res, 204, "");
      }
      if (r.Method == "DELETE") {
        m.erase(rest);
        return reply(res, 204, "");
      }
    }
    auto& m = store_[mount];
    // In version 2 the operation comes before the key: "data/app/db" splits into "data" and
    // "app/db".
    size_t s2 = rest.find('/');
    std::string op = rest.substr(0, s2);
    std::string key = s2 == std::string::npos ? "" : rest.substr(s2 + 1);
    if (op == "metadata" && list) return listKeys(m, key);
    if (op == "data" && r.Method == "GET") {
      auto it = m.find(key);
      if (it == m.end()) return reply(res, 404, errors({}));
      auto& vs = it->second.Versions;
      // Without a version query the newest is read. Numbers run from 1 to the size of the list;
      // others give 404.
      size_t v = vs.size();
      if (r.Query.count("version")) v = std::stoul(r.Query.at("version"));
      if (v == 0 || v > vs.size() || vs[v - 1].Destroyed) return reply(res, 404, errors({}));
      FJson meta{{"version", v}, {"created_time", created(v)}, {"deletion_time", ""},
                 {"destroyed", false}, {"custom_metadata", it->second.Custom}};
      FJson data = vs[v - 1].Deleted ? FJson() : vs[v - 1].Data;
      return reply(res, 200, FJson{{"data", {{"data", data}, {"metadata", meta}}}}.dump());
    }
    if (op == "data" && (r.Method == "PUT" || r.Method == "POST")) {
      auto& e = m[key];
      if (body.contains("options") && body["options"].contains("cas")) {
        // The expected number is compared with the count of versions, which is also the newest
        // version's number. With two versions stored, cas 2 is accepted and creates version 3.
        if (body["options"]["cas"].get<size_t>() != e.Versions.size())
          return reply(res, 400, errors({"check-and-set parameter did not match the current version"}));
      }
      e.Versions.push_back(Version{body["data"]});
      size_t v = e.Versions.size();
      return reply(res, 200, FJson{{"data", {{"version", v}, {"created_time", created(v)}}}}.dump());
    }
    if (op == "data" && r.Method == "DELETE") {
      auto it = m.find(key);
      // Marks only the newest version. It stays in the list, so the next write still gets the next
      // number.
      if (it != m.end()) it->second.Versions.back().Deleted = true;
      return reply(res, 204, "");
    }
    if (op == "delete" || op == "destroy") {
      auto it = m.find(key);
      if (it != m.end()) {
        for (const auto& v : body["versions"]) {
          // Version numbers are accepted as JSON strings or numbers, and ones out of range are
          // skipped.
          size_t n = v.is_string() ? std::stoul(v.get<std::string>()) : v.get<size_t>();
          if (n >= 1 && n <= it->second.Versions.size())
            (op == "delete" ? it->second.Versions[n - 1].Deleted : it->second.Versions[n - 1].Destroyed) = true;
        }
      }
      return reply(res, 204, "");
    }
    if (op == "metadata" && (r.Method == "PUT" || r.Method == "POST")) {
      auto it = m.find(key);
      if (it == m.end()) return reply(res, 404, errors({}));
      // Replaces the custom metadata as a whole; a body without it clears it to an empty object.
      it->second.Custom = body.value("custom_metadata", FJson::object());
      return reply(res, 204, "");
    }
    if (op == "metadata" && r.Method == "DELETE") {
      // Removes the key with its full history, so a later write starts again at version 1.
      m.erase(key);
      return reply(res, 204, "");
    }
    reply(res, 404, errors({"no handler for route"}));
  }

  std::unique_ptr<httplib::Server> srv_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  std::vector<Recorded> requests_;
  // Maps mount to key to entry. Both KV versions store here, and a mount appears at its first use.
  std::map<std::string, std::map<std::string, Entry>> store_;
};

}  // namespace qmhub::secrets::vault::testing
