// The assembled HTTP handler: health, metrics, status, CORS, the mount
// table's retired routes, behind real authentication.

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "auth/chain.h"
#include "health/health.h"
#include "kit/text.h"
#include "metrics/registry.h"
#include "server/http_handler.h"
#include "server/listeners.h"
#include "server_testing.h"
#include "../http/raw_client.h"

namespace qmhub::server {
namespace {

using testing::Bearer;
using testing::KeyStore;
using testing::Serve;

// Makes a registry whose one check, db, reports ok, so readiness depends on the two arguments: a
// grace of 30 s starting now is still running, while 1 s starting an hour ago is long over. The
// shared_ptr lets a test keep its own handle after giving one to the options.
std::shared_ptr<health::Registry> healthy(Duration grace, Time started) {
  auto reg = health::NewRegistry(std::chrono::seconds(2), grace, started);
  reg->Register({health::NewPingChecker("db", std::chrono::seconds(10), nullptr)});
  return std::shared_ptr<health::Registry>(std::move(reg));
}

// Fixture for the assembled handler. A test takes the complete settings from options(), changes
// the fields it is about, and passes them to build(), so it states just its difference from the
// defaults.
class HandlerTest : public ::testing::Test {
 protected:
  // Returns a fresh set of options on each call, with a new health registry but the fixture's
  // shared keys_ and registry_. Authentication and the API key resource use the same key store.
  HTTPHandlerOptions options() {
    HTTPHandlerOptions o;
    o.metrics_enabled = true;
    o.metrics_path = "/metrics";
    o.registry = registry_;
    o.auth = auth::NewServerInterceptorConfig(*keys_);
    // The grace period starts at this call, so a handler built from unchanged options answers "not
    // ready" for the next 30 s although its db check passes.
    o.health = healthy(std::chrono::seconds(30), Time::Now());
    o.apikeys = keys_.get();
    o.status.version = "1.2.3";
    // The four counts are fixed and mostly distinct, so a swapped field shows up in the status
    // document.
    o.status.agents = [] { return AgentCounts{.connected = 2, .disabled = 1, .stale = 0, .total = 4}; };
    o.status.production_warnings = {"server.tls.enabled is false"};
    return o;
  }
  // A failed build is recorded as a test failure and yields an empty handler, so the test goes on
  // instead of dereferencing an error.
  http::Handler build(HTTPHandlerOptions o) {
    auto h = BuildHTTPHandler(std::move(o));
    EXPECT_TRUE(h.has_value()) << h.error().message();
    return h ? *h : http::Handler();
  }

  // Handlers are built from this store, so it has to outlive them. Handlers that are locals of a
  // test body are gone before the fixture's members are destroyed.
  KeyStore keys_;
  metrics::Registry registry_ = metrics::NewRegistry({.skip_collectors = true});
};

TEST_F(HandlerTest, HealthRoutesDuringAndAfterTheGracePeriod) {
  http::Handler h = build(options());
  http::Response live = Serve(h, "GET", "/health/live");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "");

  http::Response ready = Serve(h, "GET", "/health/ready");
  // The db check is ok here; the 503 comes from the grace period alone.
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.headers.Get("Content-Type"), "application/json");
  // ordered_json keeps members in the order of the text, whereas the plain json type sorts them by
  // name and would hide a change of order.
  auto doc = nlohmann::ordered_json::parse(ready.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ready", "in_grace_period", "started_at",
                                            "uptime_seconds", "components"}));
  EXPECT_EQ(doc["ready"], false);
  EXPECT_EQ(doc["in_grace_period"], true);
  EXPECT_EQ(doc["components"]["db"]["status"], "ok");
  EXPECT_TRUE(doc["components"]["db"]["latency_ms"].is_number_integer());
  // The document ends with a line feed after the closing brace, which parsing alone would not
  // reveal.
  EXPECT_TRUE(ready.body.ends_with("}\n"));
  // The health status route answers 200 during the grace period, unlike readiness, which signals
  // through its status code.
  EXPECT_EQ(Serve(h, "GET", "/health/status").status, 200);
  EXPECT_EQ(Serve(h, "HEAD", "/health/live").status, 200);

  HTTPHandlerOptions later = options();
  // Started an hour ago with a grace of 1 s, the registry is past its grace period and readiness
  // rests on the passing check.
  later.health = healthy(std::chrono::seconds(1), Time::Now() - std::chrono::hours(1));
  http::Handler h2 = build(std::move(later));
  http::Response ok = Serve(h2, "GET", "/health/ready");
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find("\"ready\":true,\"in_grace_period\":false"), std::string::npos) << ok.body;
}

TEST_F(HandlerTest, ReadinessAnswers503WithTheReasonOnceTheShutdownBegan) {
  HTTPHandlerOptions o = options();
  auto reg = healthy(std::chrono::seconds(1), Time::Now() - std::chrono::hours(1));
  // The options get a copy of the pointer; the test keeps reg so that it can begin the shutdown on
  // the registry the running handler reads.
  o.health = reg;
  http::Handler h = build(std::move(o));
  // Readiness must be 200 first, otherwise the 503 below could have a cause other than the
  // shutdown.
  ASSERT_EQ(Serve(h, "GET", "/health/ready").status, 200);

  reg->BeginShutdown("shutting down");
  http::Response ready = Serve(h, "GET", "/health/ready");
  EXPECT_EQ(ready.status, 503);
  auto doc = nlohmann::ordered_json::parse(ready.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  // The reason member stands right after ready and appears just in this state; the document of the
  // grace period has the same keys without it.
  EXPECT_EQ(keys, (std::vector<std::string>{"ready", "reason", "in_grace_period", "started_at",
                                            "uptime_seconds", "components"}));
  EXPECT_EQ(doc["ready"], false);
  EXPECT_EQ(doc["reason"], "shutting down");
  // The process is alive while it drains.
  EXPECT_EQ(Serve(h, "GET", "/health/live").status, 200);
}

// A failing check shows why, in readiness, the health status and the
// status document alike; a passing one shows no error member.
TEST_F(HandlerTest, AFailingComponentCarriesItsError) {
  HTTPHandlerOptions o = options();
  // With no grace and a start an hour ago, the failing check is the one remaining cause for the
  // 503 below.
  auto reg = health::NewRegistry(std::chrono::seconds(2), std::chrono::seconds(0),
                                 Time::Now() - std::chrono::hours(1));
  // The db check has no function and passes, while jetstream returns an error. Having both in one
  // registry shows that the error stays with the component it belongs to.
  reg->Register({health::NewPingChecker("db", Duration{0}, nullptr),
                 health::NewPingChecker("jetstream", Duration{0}, [](const Context&) -> Status {
                   return Unexpected(Error("jetstream: broker does not answer within 3s"));
                 })});
  o.health = std::shared_ptr<health::Registry>(std::move(reg));
  http::Handler h = build(std::move(o));
  struct Route {
    std::string path;
    int status;
  };
  // The same failure gives 503 on readiness alone; the two status documents report it in their
  // body and still answer 200.
  for (const Route& r :
       {Route{"/health/ready", 503}, Route{"/health/status", 200}, Route{"/api/status", 200}}) {
    SCOPED_TRACE(r.path);
    // The key is needed for /api/status. The health routes answer without one, so sending it to
    // all three keeps the loop uniform.
    http::Response res = Serve(h, "GET", r.path, Bearer(testing::kAdminKey));
    ASSERT_EQ(res.status, r.status) << res.body;
    auto doc = nlohmann::ordered_json::parse(res.body);
    const auto& js = doc["components"]["jetstream"];
    EXPECT_EQ(js["status"], "fail");
    EXPECT_EQ(js["error"], "jetstream: broker does not answer within 3s");
    EXPECT_EQ(doc["components"]["db"]["status"], "ok");
    EXPECT_FALSE(doc["components"]["db"].contains("error"));
  }
}

TEST_F(HandlerTest, MetricsPathServesTheExposition) {
  HTTPHandlerOptions o = options();
  // The request metrics go into the same registry that options() handed to the handler, which is
  // how they come to appear under /metrics.
  auto m = NewMetrics(&registry_);
  ASSERT_TRUE(m.has_value());
  o.metrics = *m;
  http::Handler h = build(std::move(o));
  // One request passes through first, so a duration has been observed by the time the exposition
  // is read.
  Serve(h, "GET", "/health/live");
  http::Response res = Serve(h, "GET", "/metrics");
  EXPECT_EQ(res.status, 200);
  // Just the start of the value is compared, leaving room for further parameters such as a
  // charset.
  EXPECT_TRUE(res.headers.Get("Content-Type").starts_with("text/plain; version=0.0.4"));
  EXPECT_NE(res.body.find("# TYPE qmhub_http_request_duration_seconds histogram"),
            std::string::npos);

  HTTPHandlerOptions off = options();
  off.metrics_enabled = false;
  EXPECT_EQ(Serve(build(std::move(off)), "GET", "/metrics").status, 401)
      << "without the metrics route the path is an API path";
}

TEST_F(HandlerTest, UnknownPathsAndMethods) {
  http::Handler h = build(options());
  // An unknown health path gets 404 without a key, while the unknown API path below gets 401
  // first.
  EXPECT_EQ(Serve(h, "GET", "/health/nothing").status, 404);
  EXPECT_EQ(Serve(h, "GET", "/api/v1/nothing").status, 401);
  // The same path with an admin key reaches the routes and gets 404, so a caller without a key
  // can't learn from the answer which API paths exist.
  http::Response nf = Serve(h, "GET", "/api/v1/nothing", Bearer(testing::kAdminKey));
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  http::Response put = Serve(h, "PUT", "/api/v1/agents/a1", Bearer(testing::kAdminKey));
  EXPECT_EQ(put.status, 405);
  // The path is known but not for PUT, hence 405. The allowed methods are listed alphabetically,
  // and HEAD is named next to GET.
  EXPECT_EQ(put.headers.Get("Allow"), "DELETE, GET, HEAD");
}

TEST_F(HandlerTest, RetiredRoutesAndMountedResources) {
  http::Handler h = build(options());
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // Several retired resources share this text, and the line feed at its end is part of the
  // compared body.
  const std::string cp = "Not part of v0.1; use the gRPC ControlPlaneService instead.\n";
  const Case cases[] = {
      {"GET", "/api/v1/agents", 410, cp},
      {"DELETE", "/api/v1/agents/a1", 410, cp},
      {"POST", "/api/v1/execution/batch", 410, cp},
      {"GET", "/api/v1/maintenance/windows/w1", 410,
       "Not part of v0.1; maintenance windows ship post-v1.0.\n"},
      {"POST", "/api/v1/schedules", 410, "Not part of v0.1; scheduled jobs ship post-v1.0.\n"},
      {"GET", "/api/v1/state/runs", 410, "Not part of v0.1; use the gRPC StateService instead.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The body is broken JSON on purpose: a retired route has to answer 410 without parsing it,
    // where a parser would complain.
    http::Response res = Serve(h, c.method, c.path, Bearer(testing::kAdminKey), "{not read");
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff");
  }
  // An empty slot leaves its resource unmounted; a given one serves its own
  // routes and nothing more.
  EXPECT_EQ(Serve(h, "GET", "/api/v1/cluster/status", Bearer(testing::kAdminKey)).status, 404);
  HTTPHandlerOptions o = options();
  // The slot is a function that adds its routes to the router it is given. It returns what Handle
  // returns, so a refused registration reaches its caller.
  o.resources.cluster = [](http::Router& r) {
    return r.Handle("GET /api/v1/cluster/status",
                    [](http::Request&, http::Response& res) { WriteJSON(res, 200, "{}"); });
  };
  http::Handler with_cluster = build(std::move(o));
  EXPECT_EQ(Serve(with_cluster, "GET", "/api/v1/cluster/status", Bearer(testing::kAdminKey)).status,
            200);
  EXPECT_EQ(Serve(with_cluster, "GET", "/api/v1/cluster/leader", Bearer(testing::kAdminKey)).status,
            404);
}

TEST_F(HandlerTest, ReadonlyKeyIsRefusedBeforeTheRoute) {
  http::Handler h = build(options());
  // With an admin key this retired route answers 410. The readonly key gets 403 instead, which
  // shows that the role is checked before the route is served.
  http::Response res = Serve(h, "GET", "/api/v1/state/runs", Bearer(testing::kReadOnlyKey));
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body,
            "auth: unauthorized: method \"/HTTP GET /api/v1/state/runs\" requires admin; "
            "principal has readonly\n");
  // No key at all is 401, as opposed to 403 for a known key whose role is too low.
  EXPECT_EQ(Serve(h, "GET", "/api/v1/agents").status, 401);
}

TEST_F(HandlerTest, StatusDocument) {
  http::Handler h = build(options());
  http::Response res = Serve(h, "GET", "/api/status", Bearer(testing::kAdminKey));
  ASSERT_EQ(res.status, 200) << res.body;
  auto doc = nlohmann::ordered_json::parse(res.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  // This document lists its keys alphabetically, unlike the health documents, and ordered_json
  // makes the comparison sensitive to that.
  EXPECT_EQ(keys, (std::vector<std::string>{"agents", "auth_mode", "components", "nats_endpoints",
                                            "production_warnings", "ready", "runtime",
                                            "started_at", "uptime", "version"}));
  // dump() gives compact text, so names, values and order are compared in one step.
  EXPECT_EQ(doc["agents"].dump(), R"({"connected":2,"disabled":1,"stale":0,"total":4})");
  EXPECT_EQ(doc["auth_mode"], "enabled");
  EXPECT_EQ(doc["components"]["db"]["status"], "ok");
  EXPECT_EQ(doc["nats_endpoints"].dump(), "[]");
  EXPECT_EQ(doc["production_warnings"].dump(), R"(["server.tls.enabled is false"])");
  // The db component is ok, yet ready is false because the options' grace period of 30 s has just
  // begun.
  EXPECT_EQ(doc["ready"], false);
  // These values change from run to run, so just their type and sign are checked; the size check
  // below pins how many there are.
  for (auto& [k, v] : doc["runtime"].items()) {
    EXPECT_TRUE(v.is_number_integer() && v.get<int64_t>() >= 0) << k;
  }
  EXPECT_EQ(doc["runtime"].size(), 4u);
  EXPECT_GE(doc["runtime"]["num_threads"].get<int64_t>(), 1);
  // Here uptime is a duration text that has to parse, whereas the health documents carry a
  // separate uptime_seconds member.
  EXPECT_TRUE(ParseDuration(doc["uptime"].get<std::string>()).has_value());
  EXPECT_EQ(doc["version"], "1.2.3");

  HTTPHandlerOptions open = options();
  // Without an authentication setting the handler is open: the request carries no key and still
  // gets the document.
  open.auth.reset();
  http::Response anon = Serve(build(std::move(open)), "GET", "/api/status");
  EXPECT_EQ(nlohmann::json::parse(anon.body)["auth_mode"], "disabled");
}

TEST_F(HandlerTest, CORS) {
  HTTPHandlerOptions o = options();
  o.cors.Enabled = true;
  o.cors.AllowedOrigins = {"*"};
  o.cors.AllowedMethods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
  o.cors.AllowedHeaders = {"Authorization", "Content-Type"};
  // o is copied rather than moved because it is changed and built from twice more below; a handler
  // already built keeps its own settings.
  http::Handler h = build(o);

  // The preflight carries no key and is still answered, so CORS has to come before authentication.
  // PATCH is not among the allowed methods, yet the answer is 204 with the configured list, and
  // the browser does the refusing.
  http::Response pre = Serve(h, "OPTIONS", "/api/v1/apikeys",
                             {{"Origin", "https://ui.example"},
                              {"Access-Control-Request-Method", "PATCH"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Headers"), "Authorization, Content-Type");
  EXPECT_EQ(pre.headers.Get("Access-Control-Max-Age"), "600");
  // Browsers reject credentials together with a literal "*" origin, so the wildcard answer has to
  // leave this header out.
  EXPECT_FALSE(pre.headers.Has("Access-Control-Allow-Credentials"));
  EXPECT_TRUE(pre.headers.Has("X-Correlation-ID"));

  // Without an Origin the preflight is an ordinary API request.
  EXPECT_EQ(Serve(h, "OPTIONS", "/api/v1/apikeys").status, 401);

  // Named origins are echoed with credentials; "*" among them matches all.
  o.cors.AllowedOrigins = {"https://a.example", "*"};
  http::Handler named = build(o);
  // b.example is not named but matches through "*". It is echoed because credentials need a
  // concrete origin, and Vary: Origin keeps a cache from reusing the answer for another origin.
  http::Response got = Serve(named, "GET", "/health/live", {{"Origin", "https://b.example"}});
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.headers.Get("Access-Control-Allow-Origin"), "https://b.example");
  EXPECT_EQ(got.headers.Get("Vary"), "Origin");
  EXPECT_EQ(got.headers.Get("Access-Control-Allow-Credentials"), "true");

  o.cors.AllowedOrigins = {"https://a.example"};
  http::Response other = Serve(build(o), "OPTIONS", "/api/v1/apikeys", {{"Origin", "https://b.example"}});
  EXPECT_EQ(other.status, 401) << "an origin that is not allowed passes on unchanged";
  EXPECT_FALSE(other.headers.Has("Access-Control-Allow-Origin"));
}

// The whole thing on real sockets, as the server runs it.
TEST_F(HandlerTest, OverTheNetwork) {
  // Port 0 lets the system choose a free port, so parallel test runs don't collide.
  auto ls = Listen("127.0.0.1", 0);
  ASSERT_TRUE(ls.has_value());
  // The port has to be read before the listeners are moved into the server on the next line.
  int port = (*ls)[0].Port();
  auto srv = HTTPServers::New(std::move(*ls), build(options()));
  ASSERT_TRUE(srv.has_value()) << srv.error().message();
  ASSERT_TRUE((*srv)->Start().has_value());
  httplib::Client c("127.0.0.1", port);
  // The timeouts turn a server that hangs into a failed test instead of a stuck one.
  c.set_connection_timeout(std::chrono::seconds(10));
  c.set_read_timeout(std::chrono::seconds(30));
  auto live = c.Get("/health/live", {{"X-Correlation-ID", "abc"}});
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
  // An id sent by the caller comes back unchanged.
  EXPECT_EQ(live->get_header_value("X-Correlation-ID"), "abc");
  auto agents = c.Get("/api/v1/agents", {{"Authorization", std::string("Bearer ") + testing::kAdminKey}});
  ASSERT_TRUE(agents);
  EXPECT_EQ(agents->status, 410);
  auto nf = c.Get("/api/v1/nothing", {{"Authorization", std::string("Bearer ") + testing::kAdminKey}});
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->status, 404);
  EXPECT_EQ(nf->body, "404 page not found\n");
  EXPECT_TRUE((*srv)->Shutdown(Context::Background()).has_value());
}


// The API host's listener on real sockets, as the server runs it, with its
// own deadlines.
class ListenerTest : public HandlerTest {
 protected:
  // Starts a real server on a free port before each test. srv_ is set before Start is checked, so
  // TearDown also shuts down a server whose start failed.
  void SetUp() override {
    auto ls = Listen("127.0.0.1", 0);
    ASSERT_TRUE(ls.has_value());
    port_ = (*ls)[0].Port();
    auto srv = HTTPServers::New(std::move(*ls), build(options()));
    ASSERT_TRUE(srv.has_value()) << srv.error().message();
    srv_ = std::move(*srv);
    ASSERT_TRUE(srv_->Start().has_value());
  }
  void TearDown() override {
    // srv_ is null when SetUp stopped early, and TearDown runs even then.
    if (srv_) {
      EXPECT_TRUE(srv_->Shutdown(Context::Background()).has_value());
    }
  }
  // One request on a fresh connection; the answer within a generous 5 s.
  std::optional<http::testing::RawAnswer> ask(const std::string& request) {
    http::testing::RawClient c(port_, 5);
    if (!c.Ok() || !c.Send(request)) return std::nullopt;
    return c.Read();
  }
  // Builds a complete request ending in the blank line and without "Connection: close", so several
  // can be joined on one connection.
  std::string adminGet(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " +
           testing::kAdminKey + "\r\n\r\n";
  }

  int port_ = 0;
  // As a member of the derived class, this is destroyed before the base's keys_, which its handler
  // was built from.
  std::unique_ptr<HTTPServers> srv_;
};

// Far more idle, slow-header and slow-body clients than there are workers:
// health, metrics and an authenticated API call are still answered.
TEST_F(ListenerTest, SlowAndIdleClientsDoNotStopTheAPI) {
  // Holds the clients until the test ends; if they were dropped, their connections would close and
  // the load would be gone.
  std::vector<http::testing::RawClient> crowd;
  // There are 200 clients of each kind: remainder 0 sends nothing, 1 stops inside a header, and 2
  // promises 100 body bytes but sends 4. Both ends live in this process, so up to 1200 sockets may
  // be open.
  for (int i = 0; i < 600; ++i) {
    http::testing::RawClient c(port_);
    ASSERT_TRUE(c.Ok()) << "connection " << i;
    if (i % 3 == 1) {
      ASSERT_TRUE(c.Send("GET /health/live HTTP/1.1\r\nHost: t\r\nX-Pending: "));
    } else if (i % 3 == 2) {
      ASSERT_TRUE(c.Send(std::string("POST /api/v1/apikeys HTTP/1.1\r\nHost: t\r\n") +
                         "Authorization: Bearer " + testing::kAdminKey +
                         "\r\nContent-Length: 100\r\n\r\n{\"na"));
    }
    crowd.push_back(std::move(c));
  }
  // The crowd is still connected here. Each ask opens a further connection and gives up after 5 s,
  // so starvation shows as a missing answer.
  auto live = ask("GET /health/live HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(live) << "/health/live not answered";
  EXPECT_EQ(live->status, 200);
  auto metrics = ask("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(metrics) << "/metrics not answered";
  EXPECT_EQ(metrics->status, 200);
  auto keys = ask(adminGet("/api/v1/apikeys"));
  ASSERT_TRUE(keys) << "GET /api/v1/apikeys not answered";
  EXPECT_EQ(keys->status, 200);
  // admin-1 is in the key store from the start, so finding it proves that the listing really was
  // produced.
  EXPECT_NE(keys->body.find("admin-1"), std::string::npos);
}

TEST_F(ListenerTest, PipelinedGetsAndPostAreAnsweredInOrder) {
  const std::string body = R"({"name":"piped","role":"readonly"})";
  http::testing::RawClient c(port_);
  // All four requests leave in one send, before any answer is read. The last one needs an exact
  // Content-Length, here 34, so that the server knows where its body ends.
  ASSERT_TRUE(c.Send("GET /health/live HTTP/1.1\r\nHost: t\r\n\r\n" + adminGet("/api/status") +
                     adminGet("/api/v1/apikeys/admin-1") +
                     "POST /api/v1/apikeys HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " +
                     testing::kAdminKey + "\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body));
  std::vector<int> statuses;
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) {
    // Read takes the next answer from the same connection, so index i belongs to the i-th request
    // sent.
    auto a = c.Read();
    ASSERT_TRUE(a) << "answer " << i;
    EXPECT_FALSE(a->Header("X-Correlation-ID").empty());
    statuses.push_back(a->status);
    bodies.push_back(a->body);
  }
  // 201 in last place marks the POST; an answer out of turn would shift it or fail the body checks
  // below.
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 201}));
  EXPECT_EQ(bodies[0], "");
  EXPECT_NE(bodies[1].find("\"auth_mode\":\"enabled\""), std::string::npos);
  EXPECT_NE(bodies[2].find("\"id\":\"admin-1\""), std::string::npos);
  EXPECT_NE(bodies[3].find("\"name\":\"piped\""), std::string::npos);
  // A separate connection checks that the key was stored, not just echoed in the answer to the
  // POST.
  auto list = ask(adminGet("/api/v1/apikeys"));
  ASSERT_TRUE(list);
  EXPECT_NE(list->body.find("\"name\":\"piped\""), std::string::npos) << "the key was not created";
}

TEST_F(ListenerTest, BodilessPostIsServedAtOnce) {
  // Neither Content-Length nor Transfer-Encoding: an empty body, not a wait.
  auto a = ask(std::string("POST /api/v1/state/apply HTTP/1.1\r\nHost: t\r\n") +
               "Authorization: Bearer " + testing::kAdminKey + "\r\nX-Correlation-ID: c-410\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 410);
  EXPECT_EQ(a->body, "Not part of v0.1; use the gRPC StateService instead.\n");
  EXPECT_EQ(a->Header("X-Correlation-ID"), "c-410");
}

// The listener's own refusals carry the caller's correlation id, or a fresh
// one, like every answer of the handler.
TEST_F(ListenerTest, RefusalsCarryTheCorrelationID) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string id;  // empty: a fresh one is expected
  };
  // None of these requests carries a key, and still none is answered 401: the listener refuses
  // them before authentication. 33554433 is 32 MiB plus one byte, and no body is sent, so the
  // announced length alone must trigger the 413.
  const std::vector<Case> cases = {
      {"body over 32 MiB",
       "POST /api/v1/apikeys HTTP/1.1\r\nX-Correlation-ID: big-1\r\nContent-Length: 33554433\r\n\r\n",
       413, "big-1"},
      {"target too long", "GET /" + std::string(9000, 'x') + " HTTP/1.1\r\nX-Correlation-ID: long-1\r\n\r\n",
       414, "long-1"},
      {"malformed request", "BROKEN\r\n\r\n", 400, ""},
      {"unusable id replaced", "GET /%zz HTTP/1.1\r\nX-Correlation-ID: a\tb\r\n\r\n", 400, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = ask(tc.request);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, tc.status);
    // These refusals are JSON with an error member, unlike the plain text of the handler's own 404
    // and 410 answers.
    EXPECT_EQ(a->Header("Content-Type"), "application/json");
    EXPECT_TRUE(a->body.starts_with("{\"error\":\"")) << a->body;
    std::string id = a->Header("X-Correlation-ID");
    // A fresh id is random, so its length of 32 characters is checked. That also tells it from the
    // rejected id with a tab, which must not come back.
    if (tc.id.empty()) {
      EXPECT_EQ(id.size(), 32u) << id;
    } else {
      EXPECT_EQ(id, tc.id);
    }
  }
}

}  // namespace
}  // namespace qmhub::server
