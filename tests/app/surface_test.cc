// The executable with every optional part switched on: each route of each
// REST resource is mounted and answers an admin key, the README's map names
// exactly the services and prefixes the server serves, and everything the
// server writes on either stream is a JSON log record.
//
// The routes and services are the server's own: it logs what it mounted at
// debug level ("server: API surface"), and the walk asks each of them once.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "../secrets/fake_vault.h"
#include "apikeys/apikeys.h"
#include "kit/files.h"
#include "kit/proc_testing.h"
#include "kit/text.h"
#include "server_process_testing.h"
#include "state/config.h"
#include "state/store.h"
#include "kit/service_testing.h"

namespace qmhub::app {
namespace {

using qmhub::app::testing::probeRPC;
using qmhub::app::testing::ServerProcess;
using qmhub::testing::Eventually;
using qmhub::testing::FreePort;
using qmhub::testing::TempDir;

constexpr char kMasterKey[] =
    "inline:000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr char kGitHubSecret[] = "walk-secret";

bool haveTools() { return LookPath("nats-server") && LookPath("etcd"); }

// The settings of a production server with every optional part on: TLS from
// the identity provider, agent enrolment, clustering over an embedded etcd
// with the coordination channel, the secrets broker over an encrypted file
// and a Vault, the event bus with retention, outbound webhooks, the GitOps
// receiver, blueprints, CORS, metrics, tracing and profiling. Debug JSON log.
struct FullConfig {
  std::string dir;
  std::string vault_addr;
  int grpc = FreePort(), http = FreePort(), nats = FreePort(), etcd_client = FreePort(),
      etcd_peer = FreePort(), coordination = FreePort(), gitops = FreePort(),
      profiling = FreePort(), tracing = FreePort();

  std::string YAML() const {
    const std::string d = dir + "/data";
    std::ostringstream y;
    y << "mode: production\n"
      << "server:\n  host: 127.0.0.1\n  grpcport: " << grpc << "\n  httpport: " << http
      << "\n  tls:\n    enabled: true\n"
      << "  cors:\n    enabled: true\n    allowedorigins: [\"https://console.example\"]\n"
      << "logging:\n  level: debug\n  format: json\n"
      << "storage:\n  driver: sqlite\n  dsn: " << d << "/qmhub.db\n"
      << "nats:\n  mode: embedded\n  embedded:\n    host: 127.0.0.1\n    port: " << nats
      << "\n  jetstream:\n    storedir: " << d << "/jetstream\n"
      << "  bootstrap:\n    enabled: true\n"
      << "security:\n  hmacsecret: " << std::string(64, 'a') << "\n"
      << "identity:\n  enabled: true\n  storage_path: " << d << "/identity\n"
      << "  join_tokens_in_memory: true\n"
      << "secrets:\n  enabled: true\n  default_backend: file\n  backends:\n"
      << "    - name: file\n      type: encrypted_file\n      file:\n        path: " << d
      << "/secrets.enc\n        master_key: \"" << kMasterKey << "\"\n"
      << "    - name: vault\n      type: vault\n      vault:\n        address: " << vault_addr
      << "\n        auth_method: token\n        token: root-token\n"
      << "        mounts:\n          - path: secret\n            kv_version: 2\n"
      << "  routing:\n    - prefix: vault/\n      backend: vault\n"
      << "  cache:\n    enabled: true\n"
      << "events:\n  enabled: true\n  retention:\n    enabled: true\n"
      << "cluster:\n  enabled: true\n  etcd:\n    data_dir: " << d << "/etcd\n"
      << "    client_urls: [\"http://127.0.0.1:" << etcd_client << "\"]\n"
      << "    peer_urls: [\"http://127.0.0.1:" << etcd_peer << "\"]\n"
      << "  coordination:\n    listen_addr: 127.0.0.1:" << coordination << "\n"
      << "gitops:\n  webhook:\n    enabled: true\n    addr: 127.0.0.1:" << gitops
      << "\n    path: /webhooks\n    sources:\n      github:\n        method: hmac\n"
      << "        secret: " << kGitHubSecret << "\n"
      << "webhook:\n  outbound:\n    enabled: true\n"
      << "metrics:\n  enabled: true\n  path: /metrics\n"
      << "tracing:\n  enabled: true\n  exporter: otlp_http\n  endpoint: 127.0.0.1:" << tracing
      << "\n  insecure: true\n  sampler: always_on\n"
      << "profiling:\n  enabled: true\n  host: 127.0.0.1\n  port: " << profiling << "\n"
      << "blueprints:\n  catalogpath: " << dir << "/blueprints\n";
    return y.str();
  }
};

// What the server reports it serves.
struct Surface {
  std::vector<std::string> grpc_services;  // full names
  std::vector<std::string> rest_routes;    // "METHOD /path" patterns
};

std::optional<Surface> surfaceOf(const std::string& log_path) {
  for (const auto& r : qmhub::testing::ReadLogRecords(log_path)) {
    if (r.value("msg", "") != "server: API surface") continue;
    Surface s;
    for (const auto& v : r.value("grpc_services", nlohmann::ordered_json::array())) {
      s.grpc_services.push_back(v.get<std::string>());
    }
    for (const auto& v : r.value("rest_routes", nlohmann::ordered_json::array())) {
      s.rest_routes.push_back(v.get<std::string>());
    }
    return s;
  }
  return std::nullopt;
}

// "GET /api/v1/policies/{id}" → "/api/v1/policies"; "/api/status" stays.
std::string restPrefix(const std::string& route) {
  std::string path = route.substr(route.find(' ') + 1);
  std::vector<std::string> segs;
  std::stringstream in(path);
  for (std::string seg; std::getline(in, seg, '/');) {
    if (!seg.empty()) segs.push_back(seg);
  }
  const size_t keep = segs.size() > 1 && segs[1] == "v1" ? 3 : 2;
  std::string out;
  for (size_t i = 0; i < keep && i < segs.size(); ++i) out += "/" + segs[i];
  return out;
}

// The pattern with its wildcards filled: "{x...}" by two segments, "{x}" by
// one.
std::string concretePath(const std::string& route) {
  std::string path = route.substr(route.find(' ') + 1);
  std::string out;
  for (size_t i = 0; i < path.size();) {
    if (path[i] != '{') {
      out += path[i++];
      continue;
    }
    size_t end = path.find('}', i);
    out += path.compare(end - 3, 3, "...") == 0 ? "walk/one" : "walk-1";
    i = end + 1;
  }
  return out;
}

struct Answer {
  int status = -1;
  std::string body;
  std::string content_type;
};

Answer call(int port, const std::string& method, const std::string& path, const std::string& key,
            const std::string& body = "") {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(60, 0);
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.headers.emplace("Authorization", "Bearer " + key);
  if (!body.empty()) {
    req.headers.emplace("Content-Type", "application/json");
    req.body = body;
  }
  auto res = cli.send(req);
  if (!res) return {};
  return {res->status, res->body, res->get_header_value("Content-Type")};
}

// One answer of the walk.
struct Step {
  std::string route;
  Answer answer;
};

// Asks every route once with the key; writes carry an empty JSON object.
std::vector<Step> walk(int port, const Surface& s, const std::string& key) {
  std::vector<Step> out;
  for (const auto& route : s.rest_routes) {
    const std::string method = route.substr(0, route.find(' '));
    const bool write = method == "POST" || method == "PUT" || method == "PATCH";
    out.push_back({route, call(port, method, concretePath(route), key, write ? "{}" : "")});
  }
  return out;
}

// The router's own refusals: no route for the path, or none for the method.
bool routerRefusal(const Answer& a) {
  return (a.status == 404 || a.status == 405) && a.content_type.rfind("text/plain", 0) == 0;
}

// The gRPC services and REST prefixes named in the README's map table: the
// backticked names of the "gRPC service" column and the prefixes of the paths
// in the "REST paths" column.
struct MapEntries {
  std::set<std::string> services, prefixes;
};

MapEntries readmeMap() {
  MapEntries m;
  std::ifstream in(std::string(QMHUB_SOURCE_DIR) + "/README.md");
  bool inside = false;
  int grpc_col = -1, rest_col = -1;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) {
      inside = line == "## Map of the server";
      continue;
    }
    if (!inside || line.rfind("|", 0) != 0) continue;
    std::vector<std::string> cells;
    std::stringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) cells.push_back(cell);
    if (grpc_col < 0) {
      for (size_t i = 0; i < cells.size(); ++i) {
        if (cells[i].find("gRPC service") != std::string::npos) grpc_col = static_cast<int>(i);
        if (cells[i].find("REST path") != std::string::npos) rest_col = static_cast<int>(i);
      }
      continue;
    }
    auto names = [&](int col, std::set<std::string>& into) {
      if (col < 0 || col >= static_cast<int>(cells.size())) return;
      const std::string& c = cells[col];
      for (size_t at = c.find('`'); at != std::string::npos; at = c.find('`', at)) {
        size_t end = c.find('`', at + 1);
        if (end == std::string::npos) break;
        into.insert(c.substr(at + 1, end - at - 1));
        at = end + 1;
      }
    };
    names(grpc_col, m.services);
    std::set<std::string> paths;
    names(rest_col, paths);
    // The map names collections and routes; each stands for its prefix.
    for (const auto& p : paths) m.prefixes.insert(restPrefix("GET " + p));
  }
  return m;
}

class FullServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QMHUB_NEED(haveTools(), "nats-server or etcd not on PATH");
    cfg_.dir = dir_.path();
    cfg_.vault_addr = vault_.Address();
    ASSERT_TRUE(MakeDirs(dir_.path() + "/data", 0700));
    ASSERT_TRUE(MakeDirs(dir_.path() + "/blueprints", 0700));
    config_ = dir_ / "config.yaml";
    ASSERT_TRUE(WriteFile(config_, cfg_.YAML(), 0600));
    key_ = adminKey();
    ASSERT_FALSE(key_.empty());
  }

  // An admin key made in the server's store before its first start
  // (production mode makes none itself).
  std::string adminKey() {
    state::Config sc;
    sc.Backend = std::string(state::kBackendSQLite);
    sc.SQLite.Path = dir_.path() + "/data/qmhub.db";
    auto store = state::NewStore(&sc);
    if (!store) return "";
    auto dev = apikeys::EnsureDevKey(Context::Background(), **store);
    (void)(*store)->Close();
    return dev ? dev->cleartext : "";
  }

  // Starts the server and waits until it serves and has logged its surface.
  std::unique_ptr<ServerProcess> start(int run) {
    auto srv = std::make_unique<ServerProcess>(dir_.path(), config_, run, /*in_dir=*/true);
    if (!srv->WaitServing()) {
      ADD_FAILURE() << ReadFile(srv->log()).value_or("") << srv->Stderr();
      return nullptr;
    }
    return srv;
  }

  std::vector<std::string> tlsArgs() const {
    return {"--ca-file", dir_.path() + "/data/identity/root-cert.pem"};
  }

  secrets::vault::testing::FakeVault vault_;
  TempDir dir_;
  FullConfig cfg_;
  std::string config_;
  std::string key_;
};

TEST_F(FullServerTest, EveryRouteOfEveryResourceIsMountedAndTheMapNamesThem) {
  auto srv = start(1);
  ASSERT_TRUE(srv);
  auto surface = surfaceOf(srv->log());
  ASSERT_TRUE(surface) << ReadFile(srv->log()).value_or("");
  ASSERT_FALSE(surface->rest_routes.empty());

  std::ostringstream table;
  for (const auto& step : walk(cfg_.http, *surface, key_)) {
    table << step.answer.status << "  " << step.route << "\n";
    EXPECT_FALSE(routerRefusal(step.answer)) << step.route << ": " << step.answer.body;
    EXPECT_NE(step.answer.status, -1) << step.route << ": no answer";
    EXPECT_NE(step.answer.status, 401) << step.route << ": " << step.answer.body;
    EXPECT_NE(step.answer.status, 403) << step.route << ": " << step.answer.body;
  }
  // A path no resource serves is told apart from a resource's own 404.
  EXPECT_TRUE(routerRefusal(call(cfg_.http, "GET", "/api/v1/no-such-resource", key_)));
  EXPECT_FALSE(routerRefusal(call(cfg_.http, "GET", "/api/v1/apikeys/walk-1", key_)));

  // The resources once left out of the table, by their own answers.
  const std::map<std::string, int> expected = {
      {"GET /api/v1/policies", 200},         {"GET /api/v1/policies/audit", 200},
      {"GET /api/v1/policies/violations", 200}, {"GET /api/v1/policy-sets", 200},
      {"GET /api/v1/runbooks", 503},
  };
  for (const auto& [route, status] : expected) {
    EXPECT_EQ(std::count(surface->rest_routes.begin(), surface->rest_routes.end(), route), 1)
        << route << " is not mounted";
    const std::string method = route.substr(0, route.find(' '));
    Answer a = call(cfg_.http, method, route.substr(route.find(' ') + 1), key_);
    EXPECT_EQ(a.status, status) << route << ": " << a.body;
    if (route == "GET /api/v1/runbooks") {
      EXPECT_NE(a.body.find("runbook subsystem not wired"), std::string::npos) << a.body;
    }
  }

  // The audit trail holds the walk's authorisation decisions.
  Answer audit = call(cfg_.http, "GET", "/api/v1/policies/audit?limit=1000", key_);
  ASSERT_EQ(audit.status, 200) << audit.body;
  auto doc = nlohmann::json::parse(audit.body, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << audit.body;
  std::set<std::string> actions;
  for (const auto& e : doc.value("entries", nlohmann::json::array())) {
    actions.insert(e.value("action", ""));
  }
  for (const std::string want :
       {"/HTTP GET /api/v1/runbooks", "/HTTP GET /api/v1/policy-sets", "/HTTP POST /api/v1/apikeys",
        "/HTTP DELETE /api/v1/cluster/members/walk-1"}) {
    EXPECT_EQ(actions.count(want), 1u)
        << want << " not among the audited actions: " << audit.body.substr(0, 2000);
  }

  // The README's map: every service and prefix served, nothing else.
  std::set<std::string> services, prefixes;
  for (const auto& s : surface->grpc_services) services.insert(s.substr(s.rfind('.') + 1));
  for (const auto& r : surface->rest_routes) prefixes.insert(restPrefix(r));
  MapEntries readme = readmeMap();
  EXPECT_EQ(readme.services, services);
  EXPECT_EQ(readme.prefixes, prefixes);
  std::cout << "gRPC services:";
  for (const auto& s : services) std::cout << " " << s;
  std::cout << "\nREST prefixes:";
  for (const auto& p : prefixes) std::cout << " " << p;
  std::cout << "\nroutes:\n" << table.str();

  ASSERT_EQ(::kill(srv->pid(), SIGTERM), 0);
  EXPECT_EQ(srv->Wait(), 0) << srv->Stderr();
}

// Caller text quoted into an error answer is cut to its first 256 bytes:
// a long text put into each wildcard of each route, into each query
// parameter a resource reads, and into each member of a write's body never
// comes back whole. A route that answers without an error may show what it
// stored (a created key's name); only error answers are held to the cut.
TEST_F(FullServerTest, NoErrorAnswerQuotesLongCallerText) {
  auto srv = start(1);
  ASSERT_TRUE(srv);
  auto surface = surfaceOf(srv->log());
  ASSERT_TRUE(surface);

  const std::string text(3000, 'q');
  const std::string whole(kQuoteInputLimit + 1, 'q');
  // The query parameters and body members the resources read.
  const std::vector<std::string> params = {
      "action", "backend", "bucket_interval", "category", "correlation_id", "cursor", "desc",
      "destroy", "framework", "include_revoked", "limit", "min_severity", "page_size",
      "page_token", "policy_id", "prefix", "refresh", "resource_type", "since", "source",
      "state", "top_n", "type", "until", "user", "version"};
  const std::vector<std::string> members = {
      "application", "approver", "correlation_id", "data", "enabled", "events", "executor_type",
      "force", "input", "labels", "name", "reason", "secret", "severity", "snapshot", "source",
      "strategy", "time", "timestamp", "ttl_seconds", "type", "url", "role", "expires_at",
      "id", "policy", "policy_id", "policies", "resource", "user", "context", "framework",
      "key", "key_name", "plaintext", "ciphertext", "signature", "algorithm", "params",
      "blueprint", "runbook", "revision", "max_retries", "timeout_sec", "headers", "increment",
      "mode", "language", "content", "description", "rules"};
  // Routes whose text is read only once other members are right.
  const std::vector<std::tuple<std::string, std::string, std::string>> shaped = {
      {"POST", "/api/v1/apikeys", R"({"name":"walk","role":"TEXT"})"},
      {"POST", "/api/v1/apikeys", R"({"name":"walk","role":"admin","expires_at":"TEXT"})"},
      {"POST", "/api/v1/events", R"({"type":"system.walk","source":"walk","severity":"TEXT"})"},
      {"POST", "/api/v1/events", R"({"type":"system.walk","source":"walk","time":"TEXT"})"},
      {"POST", "/api/v1/events", R"({"type":"TEXT","source":"walk"})"},
      {"POST", "/api/v1/webhooks/subscriptions", R"({"name":"walk","url":"http://x/TEXT"})"},
  };

  struct Echo {
    std::string what;
    int status;
    size_t bytes;
  };
  std::vector<Echo> echoes;
  int asked = 0;
  auto ask = [&](const std::string& what, const std::string& method, const std::string& path,
                 const std::string& body) {
    Answer a = call(cfg_.http, method, path, key_, body);
    ++asked;
    if (a.status >= 400 && a.body.find(whole) != std::string::npos) {
      echoes.push_back({what, a.status, a.body.size()});
    }
  };
  for (const auto& route : surface->rest_routes) {
    const std::string method = route.substr(0, route.find(' '));
    const bool write = method == "POST" || method == "PUT" || method == "PATCH";
    const std::string empty = write ? "{}" : "";
    // Each wildcard in turn, the others filled as the walk fills them.
    const std::string pattern = route.substr(route.find(' ') + 1);
    for (size_t at = pattern.find('{'); at != std::string::npos; at = pattern.find('{', at + 1)) {
      const size_t end = pattern.find('}', at);
      const bool rest = pattern.compare(end - 3, 3, "...") == 0;
      std::string filled = pattern.substr(0, at) + (rest ? "walk/" + text : text) +
                           pattern.substr(end + 1);
      ask(route + " path", method, concretePath(method + " " + filled), empty);
      if (rest) {
        // A rest wildcard that ends in an action: the text before it.
        for (const std::string action : {"/renew", "/revoke"}) {
          ask(route + " path" + action, method,
              concretePath(method + " " + pattern.substr(0, at) + text + action), empty);
        }
      }
    }
    const std::string path = concretePath(route);
    for (const auto& p : params) {
      ask(route + " ?" + p, method, path + "?" + p + "=" + text, empty);
    }
    if (!write) continue;
    for (const auto& m : members) {
      ask(route + " ." + m, method, path, "{\"" + m + "\":\"" + text + "\"}");
    }
  }
  for (const auto& [method, path, body] : shaped) {
    std::string b = body;
    b.replace(b.find("TEXT"), 4, text);
    ask(method + " " + path + " " + body, method, path, b);
  }
  std::ostringstream list;
  for (const auto& e : echoes) list << e.status << " " << e.bytes << " bytes  " << e.what << "\n";
  EXPECT_TRUE(echoes.empty()) << echoes.size() << " of " << asked
                              << " error answers quote the whole text:\n"
                              << list.str();
  EXPECT_GT(asked, 1000);

  ASSERT_EQ(::kill(srv->pid(), SIGTERM), 0);
  EXPECT_EQ(srv->Wait(), 0) << srv->Stderr();
}

// One RPC per service that reads and needs no prior state.
const std::map<std::string, std::string> kReadRPC = {
    {"ControlPlaneService", "ListAgents"},   {"StateService", "GetStateHistory"},
    {"IdentityService", "GetCAInfo"},        {"SecretsService", "ListSecrets"},
    {"EventService", "GetEventTypes"},       {"PolicyService", "ListPolicies"},
    {"BlueprintService", "ListBlueprints"},  {"ClusterService", "GetClusterStatus"},
};

// Every SQLite file the server keeps under data/ (the records, webhooks,
// roll-backs, verifications, ...) holds what only the server may read: each
// one and its write-ahead log and shared-memory file is the owner's alone,
// and one left looser is tightened at the next start, which names it.
TEST_F(FullServerTest, EveryDatabaseFileUnderDataIsTheOwnersAlone) {
  auto databases = [&] {
    std::map<std::string, int> modes;  // path under data/ -> permission bits
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path() + "/data")) {
      const std::string name = e.path().filename().string();
      if (!e.is_regular_file()) continue;
      if (!name.ends_with(".db") && !name.ends_with(".db-wal") && !name.ends_with(".db-shm")) {
        continue;
      }
      modes[std::filesystem::relative(e.path(), dir_.path()).string()] =
          static_cast<int>(e.status().permissions()) & 0777;
    }
    return modes;
  };
  {
    auto srv = start(1);
    ASSERT_TRUE(srv);
    const auto modes = databases();
    for (const std::string db :
         {"data/qmhub.db", "data/webhooks.db", "data/rollback.db", "data/verifications.db"}) {
      EXPECT_TRUE(modes.contains(db)) << db;
      EXPECT_TRUE(modes.contains(db + "-wal")) << db;
    }
    for (const auto& [path, mode] : modes) EXPECT_EQ(mode, 0600) << path;
    EXPECT_FALSE(ReadFile(srv->log()).value_or("").find("readable by other users") !=
                 std::string::npos);
    ASSERT_EQ(::kill(srv->pid(), SIGTERM), 0);
    ASSERT_EQ(srv->Wait(), 0) << srv->Stderr();
  }
  const std::map<std::string, std::string> loosened = {
      {"data/webhooks.db", "outbound webhook"},
      {"data/rollback.db", "gitops"},
      {"data/verifications.db", "gitops"},
  };
  for (const auto& [db, part] : loosened) {
    std::filesystem::permissions(dir_ / db, static_cast<std::filesystem::perms>(0644));
  }
  auto srv = start(2);
  ASSERT_TRUE(srv);
  for (const auto& [path, mode] : databases()) EXPECT_EQ(mode, 0600) << path;
  std::map<std::string, std::string> named;
  for (const auto& r : qmhub::testing::ReadLogRecords(srv->log())) {
    const std::string msg = r.value("msg", "");
    const std::string said =
        ": database file was readable by other users; access limited to its owner";
    if (!msg.ends_with(said)) continue;
    EXPECT_EQ(r.value("level", ""), "WARN") << msg;
    EXPECT_EQ(r.value("mode_before", ""), "0644") << msg;
    // The server runs in the test's directory: its paths may be relative.
    const std::filesystem::path path = r.value("path", "");
    named[(path.is_absolute() ? std::filesystem::relative(path, dir_.path()) : path).string()] =
        msg.substr(0, msg.size() - said.size());
  }
  EXPECT_EQ(named, loosened);
  ASSERT_EQ(::kill(srv->pid(), SIGTERM), 0);
  EXPECT_EQ(srv->Wait(), 0) << srv->Stderr();
}

TEST_F(FullServerTest, EveryLineOnBothStreamsIsAJSONRecord) {
  auto srv = start(1);
  ASSERT_TRUE(srv);
  auto surface = surfaceOf(srv->log());
  ASSERT_TRUE(surface);

  // A request through each part: every REST route, one RPC per service, a
  // notification to the GitOps receiver, the profiling, metrics and health
  // listeners, a preflight, and a secret through each backend.
  (void)walk(cfg_.http, *surface, key_);
  for (const auto& full : surface->grpc_services) {
    const std::string svc = full.substr(full.rfind('.') + 1);
    auto rpc = kReadRPC.find(svc);
    ASSERT_NE(rpc, kReadRPC.end()) << "no read RPC known for " << svc;
    std::string out = probeRPC(cfg_.grpc, key_, svc + "/" + rpc->second, "", tlsArgs());
    EXPECT_NE(out.find("\nOK"), std::string::npos) << svc << ": " << out;
  }
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/v1/secrets/app/db", R"({"data":{"user":"walk"}})"},
           {"/api/v1/secrets/vault/app", R"({"data":{"user":"walk"}})"}}) {
    Answer a = call(cfg_.http, "PUT", path, key_, body);
    EXPECT_LT(a.status, 500) << path << ": " << a.body;
  }
  {
    httplib::Client gitops("127.0.0.1", cfg_.gitops);
    auto res = gitops.Post("/webhooks",
                           {{"X-GitHub-Event", "push"}, {"X-Hub-Signature-256", "sha256=00"}},
                           R"({"ref":"refs/heads/main"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << res->body;
  }
  {
    httplib::Client prof("127.0.0.1", cfg_.profiling);
    auto res = prof.Get("/debug/pprof/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  {
    httplib::Client api("127.0.0.1", cfg_.http);
    auto m = api.Get("/metrics");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status, 200);
    auto ready = api.Get("/health/ready");
    ASSERT_TRUE(ready);
    auto pre = api.Options("/api/v1/apikeys", {{"Origin", "https://console.example"},
                                               {"Access-Control-Request-Method", "GET"}});
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->status, 204);
  }

  ASSERT_EQ(::kill(srv->pid(), SIGTERM), 0);
  EXPECT_EQ(srv->Wait(), 0) << srv->Stderr();

  for (const std::string& path : {srv->log(), srv->errLog()}) {
    auto text = ReadFile(path);
    ASSERT_TRUE(text) << path;
    std::istringstream in(*text);
    int n = 0;
    for (std::string line; std::getline(in, line); ++n) {
      auto rec = nlohmann::json::parse(line, nullptr, false);
      EXPECT_TRUE(rec.is_object()) << path << " line " << n + 1 << ": " << line;
      if (rec.is_object()) {
        EXPECT_TRUE(rec.contains("time") && rec.contains("level") && rec.contains("msg"))
            << path << " line " << n + 1 << ": " << line;
      }
    }
    if (path == srv->log()) {
      EXPECT_GT(n, 20) << "the log is nearly empty";
    }
  }

  // The parts' records carry their component's name.
  const std::map<std::string, std::string> component_of = {
      {"nats embedded server started", "nats"},
      {"identity provider started", "identity"},
      {"cluster member registered", "cluster"},
      {"events: enabled", "events"},
      {"vault backend: authenticated", "secrets"},
      {"outbound webhook subsystem started", "webhook"},
      {"gitops webhook receiver started", "gitops"},
      {"profiling: pprof listener started", "profiling"},
  };
  std::map<std::string, std::string> seen;
  for (const auto& r : qmhub::testing::ReadLogRecords(srv->log())) {
    const std::string msg = r.value("msg", "");
    if (component_of.count(msg)) seen[msg] = r.value("component", "");
  }
  EXPECT_EQ(seen, component_of);
}

}  // namespace
}  // namespace qmhub::app
