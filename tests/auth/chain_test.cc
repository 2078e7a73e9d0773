// The authentication chain over a real SQLite key store: lockout, decision
// hook, status codes and texts; its HTTP middleware on the router.

#include "auth/chain.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <vector>

#include "auth/apikey.h"
#include "auth/http_middleware.h"
#include "auth/rbac.h"
#include "auth_testing.h"
#include "http/http.h"

namespace qmhub::auth {
namespace {

using grpcserver::Code;
using testing::BearerContext;
using testing::FakeClock;
using testing::RequestContext;
using testing::SQLiteStore;

// Sends whole requests through Chain::Run, and through the HTTP middleware built from the same
// configuration. A run asks the limiter first, then authenticates, then checks the role; it
// returns either a context carrying the principal or a status error, and tells the decision hook
// unless the client was locked out. The fixture's store, clock, limiter and log are shared by
// whatever config() builds, so a test can read a request's effects from limiter_ and log_. Five
// failures lock a client, and the loops below are sized around that number.
constexpr std::string_view kExecute = "/quillmar.hub.v1.ControlPlaneService/ExecuteCommand";
constexpr std::string_view kListAgents = "/quillmar.hub.v1.ControlPlaneService/ListAgents";
// A bypass method: it goes on without a valid key, and then without a principal.
constexpr std::string_view kHealth = "/grpc.health.v1.Health/Check";
// The lockout key is made from the host alone, so the port here does not matter.
constexpr std::string_view kPeer = "192.0.2.10:40000";

// An owned copy of one hook call; the hook's views, pointer and references are not kept beyond the
// call.
struct Decision {
  std::string method;
  // nullopt when the hook was given no principal, which stays distinct from a principal whose ID
  // is empty.
  std::optional<std::string> principal_id;
  bool allowed;
  // Empty when there was no error. It can be set while allowed is true, as it is for a bypass
  // method whose authentication failed.
  std::string err;
};

class DecisionLog {
 public:
  // The returned function holds a pointer to this log, so the log must outlive every chain that
  // uses it. The fixture declares log_ before chain_, so chain_ is destroyed first.
  AuthDecisionFunc Func() {
    return [this](const Context&, std::string_view method, const Principal* p, bool allowed,
                  const Error& err) {
      std::lock_guard lock(mu_);
      decisions_.push_back(Decision{std::string(method),
                                    p ? std::optional<std::string>(p->ID) : std::nullopt, allowed,
                                    err.empty() ? "" : err.message()});
    };
  }
  // Returns the decisions since the last call and leaves the log empty, so each check sees only
  // the requests made after the previous one.
  std::vector<Decision> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(decisions_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Decision> decisions_;
};

// The server's chain: the store's keys, the role table, the lockout; the
// clocks under the test's hand.
class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_id_ = store_.AddKey(kAdminKey, "admin");
    ro_id_ = store_.AddKey(kReadOnlyKey, "readonly");
    // One second before the fake clock's start, so the key is already expired when a test begins.
    store_.AddKey(kExpiredKey, "admin", clock_.Now() - std::chrono::seconds(1));
    // Must come before config(), which copies this pointer into the configuration.
    limiter_ = std::make_shared<RateLimiter>(DefaultRateLimitConfig(), clock_.AsClock());
    auto chain = Chain::New(config());
    ASSERT_TRUE(chain.has_value()) << chain.error().message();
    chain_.emplace(std::move(*chain));
  }

  // Builds a new authenticator and authorizer on each call but hands out the same store, clock,
  // limiter and log. Failures counted through one chain therefore count for others made from here.
  InterceptorConfig config() {
    InterceptorConfig cfg;
    cfg.Authenticator = std::make_shared<APIKeyAuthenticator>(
        std::make_shared<StoreVerifier>(*store_), clock_.AsClock());
    cfg.Authorizer = NewRBACAuthorizer();
    cfg.RateLimiter = limiter_;
    cfg.OnAuthDecision = log_.Func();
    return cfg;
  }

  static constexpr const char* kAdminKey = "adminKey0123456789abcdefghijklmnopqrstuvwxy";
  static constexpr const char* kReadOnlyKey = "readonlyKey0123456789abcdefghijklmnopqrstuv";
  static constexpr const char* kExpiredKey = "expiredKey0123456789abcdefghijklmnopqrstuvw";

  SQLiteStore store_;
  FakeClock clock_;
  DecisionLog log_;
  std::shared_ptr<RateLimiter> limiter_;
  // Optional because a Chain comes from New, which can fail; it is empty until SetUp has filled
  // it.
  std::optional<Chain> chain_;
  std::string admin_id_;
  std::string ro_id_;
};

TEST_F(ChainTest, ConfigurationNeedsAuthenticatorThenAuthorizer) {
  // With both parts absent, the error names the authenticator, which fixes the order of the
  // checks.
  InterceptorConfig none;
  auto a = Chain::New(none);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message(), "auth: InterceptorConfig.Authenticator is required");

  InterceptorConfig no_authz = config();
  no_authz.Authorizer = nullptr;
  auto b = Chain::New(no_authz);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(), "auth: InterceptorConfig.Authorizer is required");

  EXPECT_FALSE(NewHTTPMiddleware(InterceptorConfig{}).has_value());
}

TEST_F(ChainTest, ValidKeyPutsThePrincipalInTheContext) {
  ChainResult r = chain_->Run(BearerContext(kAdminKey, std::string(kPeer)), kExecute);
  ASSERT_TRUE(r.has_value()) << r.error().ToString();
  const Principal* p = PrincipalFromContext(*r);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->ID, admin_id_);
  EXPECT_EQ(p->Role, Role::kAdmin);
  EXPECT_EQ(p->AuthMethod, AuthMethod::kAPIKey);

  // One run gives one decision, whose ID and verdict match what the caller got.
  auto d = log_.Take();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].method, kExecute);
  EXPECT_EQ(d[0].principal_id, admin_id_);
  EXPECT_TRUE(d[0].allowed);
  EXPECT_EQ(d[0].err, "");
}

TEST_F(ChainTest, LockedOutClientIsRefusedEvenWithAValidKeyAndNotReported) {
  // Each of the five is still answered as unauthenticated; the lock shows only from the sixth
  // request on.
  for (int i = 0; i < 5; ++i) {
    ChainResult r = chain_->Run(BearerContext("wrong-key", std::string(kPeer)), kListAgents);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), Code::kUnauthenticated);
  }
  EXPECT_EQ(log_.Take().size(), 5u);

  // The right key does not help, because the limiter is asked before the key is looked at.
  ChainResult locked = chain_->Run(BearerContext(kAdminKey, std::string(kPeer)), kListAgents);
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().code(), Code::kResourceExhausted);
  EXPECT_EQ(locked.error().message(), "auth: rate limited");
  EXPECT_TRUE(log_.Take().empty()) << "the decision hook must not see a locked-out request";

  // Another address is not affected; the first one is let in after 1 s.
  EXPECT_TRUE(chain_->Run(BearerContext(kAdminKey, "192.0.2.11:1"), kListAgents).has_value());
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(chain_->Run(BearerContext(kAdminKey, std::string(kPeer)), kListAgents).has_value());
}

TEST_F(ChainTest, ExpiredKeyIsUnauthenticatedCountedAndReportedWithTheRefusal) {
  // The answer names the method and the need to authenticate, not what was wrong with the key. The
  // hook gets this same text; the expiry itself shows up only for a bypass method.
  const std::string want =
      "auth: unauthorized: method \"/quillmar.hub.v1.ControlPlaneService/ExecuteCommand\" "
      "requires authentication";
  for (int i = 0; i < 5; ++i) {
    ChainResult r = chain_->Run(BearerContext(kExpiredKey, std::string(kPeer)), kExecute);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), Code::kUnauthenticated);
    // The reason (expiry) is not shown to the caller.
    EXPECT_EQ(r.error().message(), want);
  }
  auto d = log_.Take();
  ASSERT_EQ(d.size(), 5u);
  EXPECT_FALSE(d[0].allowed);
  EXPECT_EQ(d[0].principal_id, std::nullopt);
  EXPECT_EQ(d[0].err, want);
  // Five expired attempts are five failures.
  ChainResult locked = chain_->Run(BearerContext(kAdminKey, std::string(kPeer)), kExecute);
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().code(), Code::kResourceExhausted);
}

TEST_F(ChainTest, BypassMethodReportsTheAuthenticationErrorAsAllowed) {
  struct Case {
    Context ctx;
    std::string want_err;
  };
  // Three runs stay below the five failures that would lock a client, so the cases cannot disturb
  // each other.
  const Case cases[] = {
      {RequestContext({}), "auth: credentials not found"},
      {BearerContext("unknown-key"), "auth: invalid credentials"},
      {BearerContext(kExpiredKey), "auth: invalid credentials: api key expired"},
  };
  for (const auto& c : cases) {
    ChainResult r = chain_->Run(c.ctx, kHealth);
    ASSERT_TRUE(r.has_value()) << c.want_err;
    // Handlers of bypass methods have to cope with a null principal, even when the caller did send
    // a key.
    EXPECT_EQ(PrincipalFromContext(*r), nullptr);
    auto d = log_.Take();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_TRUE(d[0].allowed);
    EXPECT_EQ(d[0].err, c.want_err);
  }
}

TEST_F(ChainTest, ReadonlyOnExecuteCommandIsDeniedAndForgivesEarlierFailures) {
  // Four failures are one short of the lock.
  for (int i = 0; i < 4; ++i) (void)chain_->Run(BearerContext("bad", std::string(kPeer)), kExecute);
  // Authentication succeeds and only the role check fails, hence "permission denied" and a text
  // naming both the required and the held role.
  ChainResult r = chain_->Run(BearerContext(kReadOnlyKey, std::string(kPeer)), kExecute);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), Code::kPermissionDenied);
  EXPECT_EQ(r.error().message(),
            "auth: unauthorized: method "
            "\"/quillmar.hub.v1.ControlPlaneService/ExecuteCommand\" requires operator; "
            "principal has readonly");
  auto d = log_.Take();
  ASSERT_EQ(d.size(), 5u);
  // Entries 0 to 3 are the bad keys; entry 4 is the denied request, which has a principal because
  // the key was good.
  EXPECT_EQ(d[4].principal_id, ro_id_);
  EXPECT_FALSE(d[4].allowed);

  // The successful authentication reset the count: four more are not enough.
  for (int i = 0; i < 4; ++i) (void)chain_->Run(BearerContext("bad", std::string(kPeer)), kExecute);
  // The count goes 4, back to 0 on the denied request, then 4 again. Without the reset, or if the
  // denial itself counted as a failure, the client would be locked by now.
  EXPECT_TRUE(chain_->Run(BearerContext(kAdminKey, std::string(kPeer)), kExecute).has_value());
}

// A key store that fails is the server's fault: Unavailable with a text
// that says so, reported to the decision hook with the store's error, not
// counted by the lockout; a bypass method still goes on.
TEST_F(ChainTest, StoreFailuresAnswerUnavailableAndAreNeitherCountedNorForgiven) {
  ASSERT_TRUE(store_->Close().has_value());
  // Eight is more than the five that lock a client: had these been counted, the sixth run would
  // answer kResourceExhausted instead.
  for (int i = 0; i < 8; ++i) {
    ChainResult r = chain_->Run(BearerContext(kAdminKey, std::string(kPeer)), kListAgents);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), Code::kUnavailable);
    EXPECT_EQ(r.error().message(), "auth: authentication unavailable: the key store did not answer");
  }
  // Asks the limiter directly under the key the chain derives from kPeer.
  EXPECT_TRUE(limiter_->Allow("ip:192.0.2.10").has_value());
  auto d = log_.Take();
  ASSERT_EQ(d.size(), 8u);
  EXPECT_FALSE(d[0].allowed);
  // The hook's text is the caller's text followed by the store's own error; the caller gets only
  // the first part.
  EXPECT_EQ(d[0].err,
            "auth: authentication unavailable: the key store did not answer: "
            "dbutil: database is closed");

  ChainResult bypass = chain_->Run(BearerContext(kAdminKey, std::string(kPeer)), kHealth);
  EXPECT_TRUE(bypass.has_value());
  // No credential at all is still the caller's business.
  ChainResult none = chain_->Run(RequestContext({}), kListAgents);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code(), Code::kUnauthenticated);
}

TEST_F(ChainTest, CustomClientKeySeesNoPrincipal) {
  InterceptorConfig cfg = config();
  int calls = 0;
  // The key is needed for the lockout check, before authentication has run, so there is no
  // principal to pass yet.
  cfg.ClientKeyFunc = [&](const Context&, const Principal* p) {
    ++calls;
    EXPECT_EQ(p, nullptr);
    // One constant puts all callers into a single bucket.
    return std::string("everyone");
  };
  auto chain = Chain::New(std::move(cfg));
  ASSERT_TRUE(chain.has_value());
  for (int i = 0; i < 5; ++i) (void)chain->Run(BearerContext("bad", "192.0.2.1:1"), kListAgents);
  // Once per run: the key worked out for the check is also the one the failure is counted under.
  // Working it out again would make this 10.
  EXPECT_EQ(calls, 5);
  // The chain shares limiter_ through config(), so the five failures are visible here under the
  // custom key.
  EXPECT_FALSE(limiter_->Allow("everyone").has_value());
}

TEST(PrincipalIDOrPeerIP, Keys) {
  Principal with_id;
  with_id.ID = "abc";
  Principal without_id;
  struct Case {
    std::string peer;
    const Principal* p;
    std::string want;
  };
  // A principal's ID wins over the peer; one without an ID is treated like none. A host and port
  // lose the port, and IPv6 also loses its brackets. Text that is not a host with a port, such as
  // a socket path or ":8080", is kept whole. With an empty address RequestContext attaches no
  // peer, which gives "unknown".
  const Case cases[] = {
      {"127.0.0.1:43210", &with_id, "principal:abc"},
      {"127.0.0.1:43210", &without_id, "ip:127.0.0.1"},
      {"127.0.0.1:43210", nullptr, "ip:127.0.0.1"},
      {"[::1]:5397", nullptr, "ip:::1"},
      {"/run/qmhub.sock", nullptr, "ip:/run/qmhub.sock"},
      {":8080", nullptr, "ip::8080"},
      {"", nullptr, "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrincipalIDOrPeerIP(RequestContext({}, c.peer), c.p), c.want) << c.peer;
  }
  EXPECT_EQ(PrincipalIDOrPeerIP(Context::Background(), nullptr), "unknown");
}

// The HTTP middleware on the router, served without a network.
class HTTPMiddlewareTest : public ChainTest {
 protected:
  void SetUp() override {
    // Has to run first: config() below needs the limiter and the keys it sets up.
    ChainTest::SetUp();
    auto mw = NewHTTPMiddleware(config());
    ASSERT_TRUE(mw.has_value()) << mw.error().message();
    router_.Use(*mw);
    ASSERT_TRUE(router_
                    .Handle("GET /api/status",
                            [this](http::Request& req, http::Response& res) {
                              const Principal* p = PrincipalFromContext(req.context);
                              // Lets a test tell that the handler ran, and for whom; it becomes
                              // empty if the handler ran without a principal.
                              seen_principal_ = p ? p->ID : "";
                              res.SetBody("{}", "application/json");
                            })
                    .has_value());
  }

  // An empty authorization leaves the header out altogether instead of sending an empty one. The
  // default remote is the same for each call, so failures in one test add up.
  http::Response get(std::string authorization, std::string remote = "198.51.100.4") {
    http::Request req;
    req.method = "GET";
    req.path = "/api/status";
    req.target = "/api/status";
    if (!authorization.empty()) req.headers.Set("Authorization", authorization);
    req.remote_addr = std::move(remote);
    req.remote_port = 50000;
    http::Response res;
    router_.Serve(req, res);
    return res;
  }

  http::Router router_;
  std::string seen_principal_;
};

TEST_F(HTTPMiddlewareTest, BearerKeyReachesTheHandlerWithItsPrincipal) {
  http::Response res = get(std::string("Bearer ") + kAdminKey);
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(seen_principal_, admin_id_);
  auto d = log_.Take();
  ASSERT_EQ(d.size(), 1u);
  // HTTP requests reach the hook and the role check under a made-up method name, "/HTTP " followed
  // by verb and path, which keeps them apart from RPC methods.
  EXPECT_EQ(d[0].method, "/HTTP GET /api/status");
  EXPECT_TRUE(d[0].allowed);
}

TEST_F(HTTPMiddlewareTest, RefusalsArePlainText) {
  struct Case {
    std::string authorization;
    int status;
    std::string body;
  };
  // The body is the chain's message plus a newline. Unauthenticated maps to 401 and permission
  // denied to 403. Only two of these requests fail authentication, so the shared address is not
  // locked out.
  const Case cases[] = {
      {"", 401, "auth: unauthorized: method \"/HTTP GET /api/status\" requires authentication\n"},
      {"Bearer unknown", 401,
       "auth: unauthorized: method \"/HTTP GET /api/status\" requires authentication\n"},
      {std::string("Bearer ") + kReadOnlyKey, 403,
       "auth: unauthorized: method \"/HTTP GET /api/status\" requires admin; principal has "
       "readonly\n"},
  };
  for (const auto& c : cases) {
    // The handler would overwrite this with an ID or an empty text, so finding it unchanged proves
    // that the handler did not run.
    seen_principal_ = "not called";
    http::Response res = get(c.authorization);
    EXPECT_EQ(res.status, c.status) << c.authorization;
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(seen_principal_, "not called");
  }
}

TEST_F(HTTPMiddlewareTest, LockoutIsPerClientAddress) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get("Bearer wrong", "198.51.100.66").status, 401);
  // The sixth request from this address: a good key is refused here too, and the lockout becomes
  // status 429.
  http::Response locked = get(std::string("Bearer ") + kAdminKey, "198.51.100.66");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, "auth: rate limited\n");
  EXPECT_EQ(locked.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  // Another REST client is not locked out by the first one's bad keys.
  EXPECT_EQ(get(std::string("Bearer ") + kAdminKey, "198.51.100.67").status, 200);
}

}  // namespace
}  // namespace qmhub::auth
