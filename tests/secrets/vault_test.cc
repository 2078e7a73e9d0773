/*
 * Covers the Vault backend's life cycle: checking its configuration, logging in, renewing its
 * token, reporting health, retrying and stopping, plus TLS and the translation of server errors.
 * The first group calls the free functions directly and needs no server; the others run a backend
 * against the fake, over plain HTTP or TLS, and read back its recorded requests and the captured
 * log. Configs start from tokenConfig and are then bent to the case at hand. Operations need a
 * successful Start, and a stopped backend cannot be started again. Several tests also make sure
 * that credentials stay out of logs and error texts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "fake_vault.h"
#include "kit/proc_testing.h"
#include "kit/result_testing.h"
#include "secrets/vault/backend.h"
#include "secrets/vault/client.h"
#include "secrets/vault/ops.h"

namespace qmhub::secrets::vault {
namespace {

using qmhub::testing::errText;
using qmhub::testing::TempDir;
using testing::FakeVault;
using testing::FJson;

// The failure test comes first, so r.error() is not read on a success.
template <class R>
bool isErr(const R& r, const Sentinel& s) {
  return !r && Is(r.error(), s);
}
using testing::TestPKI;

constexpr char kInvalid[] = "secrets: invalid backend: vault: ";

// The smallest config that passes validation; the tests change single fields from here.
Config tokenConfig(const std::string& addr, std::string token = "root-token") {
  Config c;
  c.Address = addr;
  c.Auth.Method = "token";
  c.Auth.Token = TokenAuthConfig{std::move(token)};
  c.Logger = logging::Logger::Discard();
  return c;
}

// ---- configuration and translation ----

TEST(VaultConfigTest, ValidationTexts) {
  // The address is not contacted, because only validate runs. Each case gets a fresh config, so
  // edits do not add up.
  auto base = [] { return tokenConfig("http://127.0.0.1:1"); };
  struct Case {
    std::function<void(Config&)> edit;
    std::string want;
  } cases[] = {
      {[](Config& c) { c.Address = ""; }, "Config.Address is required"},
      {[](Config& c) { c.Address = "HTTP://x"; },
       "Config.Address \"HTTP://x\" must start with http:// or https://"},
      {[](Config& c) { c.Address = "x.example"; },
       "Config.Address \"x.example\" must start with http:// or https://"},
      {[](Config& c) { c.TokenRenewalEarlyFraction = 1.5; },
       "Config.TokenRenewalEarlyFraction = 1.5, must be in [0, 1]"},
      {[](Config& c) { c.TokenRenewalEarlyFraction = -0.1; },
       "Config.TokenRenewalEarlyFraction = -0.1, must be in [0, 1]"},
      {[](Config& c) { c.Mounts = {{"kv", 2}, {"kv/", 1}}; },
       "Config.Mounts[1].Path \"kv/\" is a duplicate"},
      {[](Config& c) { c.Mounts = {{"kv", 3}}; },
       "Config.Mounts[0].KVVersion = 3, must be 1 or 2 (or 0 for default)"},
      {[](Config& c) { c.Mounts = {{"kv", -1}}; },
       "Config.Mounts[0].KVVersion = -1, must be 1 or 2 (or 0 for default)"},
      {[](Config& c) { c.Mounts = {{"", 1}}; }, "Config.Mounts[0].Path is required"},
      {[](Config& c) { c.Auth.Method = "Token"; },
       "Auth.Method \"Token\" is not supported (v1.0 supports token, approle, kubernetes, ldap; "
       "AWS IAM is gate-v1.0 ROADMAP)"},
      {[](Config& c) { c.Auth.Method = ""; },
       "Auth.Method is required (one of token, approle, kubernetes, ldap)"},
      {[](Config& c) { c.Auth.AppRole = AppRoleAuthConfig{"r", "s"}; },
       "Auth.Method=token must not also set AppRole / Kubernetes / LDAP"},
      {[](Config& c) { c.Auth.Token->Token = ""; },
       "Auth.Token.Token is required for the token auth method"},
      {[](Config& c) { c.Auth = {.Method = "approle", .AppRole = AppRoleAuthConfig{"r", ""}}; },
       "Auth.AppRole.SecretID is required"},
      {[](Config& c) { c.Auth = {.Method = "kubernetes"}; },
       "Auth.Method=kubernetes requires Auth.Kubernetes"},
      {[](Config& c) { c.Auth = {.Method = "ldap", .LDAP = LDAPAuthConfig{"u", ""}}; },
       "Auth.LDAP.Password is required"},
  };
  for (const auto& tc : cases) {
    Config c = base();
    tc.edit(c);
    auto r = validate(c);
    ASSERT_FALSE(r) << tc.want;
    EXPECT_EQ(r.error().message(), kInvalid + tc.want);
    EXPECT_TRUE(Is(r.error(), kErrInvalidBackend));
  }
}

TEST(VaultConfigTest, Defaults) {
  // Fields left unset get their defaults during validation, in the returned config.
  auto r = validate(tokenConfig("https://vault:8200"));
  ASSERT_TRUE(r) << errText(r);
  EXPECT_EQ(r->Name, "vault");
  EXPECT_EQ(r->Timeout, std::chrono::seconds(30));
  EXPECT_EQ(r->MaxRetries, 3);
  EXPECT_EQ(r->TokenRenewalEarlyFraction, 0.5);
  Config c = tokenConfig("http://x");
  // A fraction of 1 is the upper bound and still valid. Negative retries pass through validate
  // unchanged, and newClient is what turns them into the client's default.
  c.TokenRenewalEarlyFraction = 1;
  c.MaxRetries = -1;
  r = validate(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->TokenRenewalEarlyFraction, 1);
  EXPECT_EQ(r->MaxRetries, -1);
  EXPECT_EQ((*newClient(*r))->maxRetries(), kClientDefaultRetries);
}

TEST(VaultConfigTest, Translation) {
  // For status 400 the message text picks the sentinel, and any of several messages can match, as
  // "x" followed by "lease expired" shows. Text that matches nothing becomes an invalid backend
  // error with the status included. Statuses 403, 404 and 503 are sorted by number instead.
  struct Case {
    long status;
    std::vector<std::string> msgs;
    const Sentinel* want;
    std::string text;
  } cases[] = {
      {400, {"lease not found"}, &kErrLeaseNotFound,
       "secrets: lease not found: vault: lease renew \"l1\": lease not found"},
      {400, {"x", "lease expired"}, &kErrLeaseExpired,
       "secrets: lease expired: vault: lease renew \"l1\": x; lease expired"},
      {400, {"lease is not renewable"}, &kErrLeaseNotRenewable,
       "secrets: lease not renewable: vault: lease renew \"l1\": lease is not renewable"},
      {400, {"bad input"}, &kErrInvalidBackend,
       "secrets: invalid backend: vault: lease renew \"l1\": HTTP 400: bad input"},
      {403, {"permission denied"}, &kErrInvalidBackend,
       "secrets: invalid backend: vault: lease renew \"l1\": permission denied: permission denied"},
      {404, {}, &kErrSecretNotFound, "secrets: secret not found: vault: lease renew \"l1\": "},
      // Vault's own failure is not the caller's.
      {503, {"sealed"}, &kErrBackendUnavailable,
       "secrets: backend unavailable: vault: lease renew \"l1\": HTTP 503: sealed"},
  };
  for (const auto& tc : cases) {
    // The "x" does not show up in the expected texts: when a server response is attached, its
    // status and messages are used.
    Error e = translateError("lease renew", "l1",
                             CallError{Error("x"), ResponseError{tc.status, tc.msgs}});
    EXPECT_EQ(e.message(), tc.text);
    EXPECT_TRUE(Is(e, *tc.want)) << tc.text;
  }
  // An empty subject leaves out the quoted part, so no empty quotes appear after "health".
  EXPECT_EQ(translateResponseError("health", "", {500, {"down"}}).message(),
            "secrets: backend unavailable: vault: health: HTTP 500: down");
  EXPECT_TRUE(containsAny("a lease has expired", {"zzz", "has expired"}));
  // Matching is case-sensitive.
  EXPECT_FALSE(containsAny("Lease Expired", {"lease expired"}));

  // Fractions are cut toward zero, so -12.9 gives -12 and not -13. A JSONNumber holds text and
  // gives 0 unless it is a whole number, and strings and null also give 0.
  EXPECT_EQ(numToInt(FJson::parse("3600")), 3600);
  EXPECT_EQ(numToInt(FJson::parse("12.9")), 12);
  EXPECT_EQ(numToInt(FJson::parse("-12.9")), -12);
  EXPECT_EQ(numToInt(JSONNumber{"12.9"}), 0);
  EXPECT_EQ(numToInt(JSONNumber{"12"}), 12);
  EXPECT_EQ(numToInt(FJson("12")), 0);
  EXPECT_EQ(numToInt(FJson()), 0);
}

// The wait is the token's lifetime times the fraction, cut to whole seconds: 3 at 0.99 is 2.97 and
// gives 2. It does not drop below one second, which keeps a lifetime of 0 from causing a busy
// loop. A fraction of 1 would renew only at expiry, so it gives the same 1800 as 0.5.
TEST(VaultConfigTest, RenewWait) {
  using std::chrono::seconds;
  EXPECT_EQ(renewWait(2, 0.5), seconds(1));
  EXPECT_EQ(renewWait(1, 0.5), seconds(1));
  EXPECT_EQ(renewWait(0, 0.5), seconds(1));
  EXPECT_EQ(renewWait(3600, 0.5), seconds(1800));
  EXPECT_EQ(renewWait(3600, 0.99), seconds(3564));
  EXPECT_EQ(renewWait(3600, 1), seconds(1800));
  EXPECT_EQ(renewWait(30, 0.5), seconds(15));
  EXPECT_EQ(renewWait(3, 0.99), seconds(2));
}

// ---- the backend against the fake ----

class VaultBackendTest : public ::testing::Test {
 protected:
  // Captures even debug lines, so the searches for leaked credentials cover everything the backend
  // logs through this logger.
  void SetUp() override { log_ = *logging::New("debug", "json", mem_); }

  // Replaces the config's logger with the captured one. An ASSERT cannot be used in a function
  // that returns a value, so a failed build is reported and comes back as null.
  std::unique_ptr<Backend> make(Config c) {
    c.Logger = log_;
    auto b = NewBackend(std::move(c));
    EXPECT_TRUE(b) << errText(b);
    return b ? std::move(*b) : nullptr;
  }
  // A failed Start is reported but the backend is still returned, so the caller's own checks go
  // on.
  std::unique_ptr<Backend> started(Config c) {
    auto b = make(std::move(c));
    if (!b) return nullptr;
    auto st = b->Start(ctx_);
    EXPECT_TRUE(st) << errText(st);
    return b;
  }
  Config approle() {
    Config c = tokenConfig(fake_.Address());
    c.Auth = {.Method = "approle", .AppRole = AppRoleAuthConfig{"role-1", "secret-1"}};
    return c;
  }

  FakeVault fake_;
  std::shared_ptr<logging::MemoryWriter> mem_ = std::make_shared<logging::MemoryWriter>();
  logging::Logger log_;
  Context ctx_;
  TempDir dir_;
  // Tells the renewal hook to pause after its first round. Once the backend runs, change it only
  // under the test's mutex, because the hook reads it there.
  bool holdFirst_ = false;
};

TEST_F(VaultBackendTest, AuthMethodsAsRecorded) {
  // token
  auto b = started(tokenConfig(fake_.Address()));
  // The token method has no login step; Start only looks the token up, which is also where the
  // lifetime and renewable flag in the log line come from.
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "GET");
  EXPECT_EQ(reqs[0].Path, "auth/token/lookup-self");
  EXPECT_EQ(reqs[0].Token, "root-token");
  // Without a configured namespace none is sent at all, not an empty one.
  EXPECT_FALSE(reqs[0].Namespace.has_value());
  auto lines = mem_->Lines();
  ASSERT_FALSE(lines.empty());
  auto line = FJson::parse(lines.back());
  EXPECT_EQ(line["msg"], "vault backend: authenticated");
  EXPECT_EQ(line["token_ttl_sec"], 0);
  EXPECT_EQ(line["renewable"], false);
  EXPECT_EQ(line["auth_method"], "token");

  // approle with a wrapped secret id, in a namespace
  fake_.ClearRequests();
  Config c = approle();
  c.Namespace = "team-a";
  c.Auth.AppRole->SecretID = "wrap-1";
  c.Auth.AppRole->SecretIDIsWrappingToken = true;
  // The configured value is now a wrapping token, so two requests are expected: an unwrap made
  // with that token, then a login with the real secret id it yielded.
  b = started(c);
  reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Method, "PUT");
  EXPECT_EQ(reqs[0].Path, "sys/wrapping/unwrap");
  EXPECT_EQ(reqs[0].Token, "wrap-1");
  EXPECT_EQ(reqs[1].Path, "auth/approle/login");
  EXPECT_EQ(reqs[1].json(), (FJson{{"role_id", "role-1"}, {"secret_id", "secret-1"}}));
  EXPECT_EQ(reqs[1].Namespace, "team-a");
  line = FJson::parse(mem_->Lines().back());
  EXPECT_EQ(line["token_ttl_sec"], 3600);
  EXPECT_EQ(line["renewable"], true);

  // kubernetes: the token file's trailing newline is not sent
  fake_.ClearRequests();
  std::string tokenFile = dir_.path() + "/sa-token";
  std::ofstream(tokenFile) << "jwt-abc\n";
  c = tokenConfig(fake_.Address());
  c.Auth = {.Method = "kubernetes", .Kubernetes = KubernetesAuthConfig{"hub", tokenFile}};
  // Assigning to b destroys the AppRole backend without a Stop. The single recorded request shows
  // that destruction alone does not revoke its token.
  b = started(c);
  reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Path, "auth/kubernetes/login");
  EXPECT_EQ(reqs[0].json(), (FJson{{"jwt", "jwt-abc"}, {"role", "hub"}}));

  // kubernetes without a path reads the pod's standard token file
  fake_.ClearRequests();
  // This path is a global of the backend, so it is put back as soon as Start has read the file;
  // otherwise later tests would look in this test's directory.
  std::string saved = serviceAccountTokenPath;
  serviceAccountTokenPath = tokenFile;
  c.Auth.Kubernetes->TokenPath = "";
  b = started(c);
  serviceAccountTokenPath = saved;
  EXPECT_EQ(fake_.Requests().at(0).json()["jwt"], "jwt-abc");

  // ldap
  fake_.ClearRequests();
  c.Auth = {.Method = "ldap", .LDAP = LDAPAuthConfig{"alice", "pw-1"}};
  b = started(c);
  reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The user name goes into the URL and only the password into the body.
  EXPECT_EQ(reqs[0].Method, "PUT");
  EXPECT_EQ(reqs[0].Path, "auth/ldap/login/alice");
  EXPECT_EQ(reqs[0].json(), (FJson{{"password", "pw-1"}}));

  // no secret in any log line
  std::string all = mem_->Contents();
  // The list holds both the credentials put in and the tokens that logins hand back, since either
  // could leak.
  for (const char* s : {"root-token", "secret-1", "wrap-1", "jwt-abc", "pw-1", "approle-token",
                        "ldap-token", "k8s-token"}) {
    EXPECT_EQ(all.find(s), std::string::npos) << s;
  }
}

TEST_F(VaultBackendTest, LoginFailuresKeepSecretsOutOfErrors) {
  struct Case {
    Config cfg;
    std::string prefix;
  };
  // Each wrong credential has its own text, so a leak into the message can be traced to its case.
  // The Kubernetes case fails earlier, while reading the file, and its message may name the path.
  Config badToken = tokenConfig(fake_.Address(), "stale-token");
  Config badRole = approle();
  badRole.Auth.AppRole->SecretID = "wrong-secret";
  Config badLdap = tokenConfig(fake_.Address());
  badLdap.Auth = {.Method = "ldap", .LDAP = LDAPAuthConfig{"alice", "wrong-pw"}};
  Config badPath = tokenConfig(fake_.Address());
  badPath.Auth = {.Method = "kubernetes",
                  .Kubernetes = KubernetesAuthConfig{"hub", dir_.path() + "/none"}};
  Case cases[] = {
      {badToken, "secrets: invalid backend: vault: token lookup-self: "},
      {badRole, "secrets: invalid backend: vault: approle login: "},
      {badLdap, "secrets: invalid backend: vault: ldap login: "},
      {badPath, "secrets: invalid backend: vault: kubernetes: read TokenPath \"" + dir_.path() +
                    "/none\": "},
  };
  for (auto& tc : cases) {
    auto b = make(tc.cfg);
    auto st = b->Start(ctx_);
    ASSERT_FALSE(st) << tc.prefix;
    const std::string& m = st.error().message();
    // Only the start is compared, because what follows depends on the server's or the system's
    // wording.
    EXPECT_EQ(m.rfind(tc.prefix, 0), 0u) << m;
    EXPECT_TRUE(Is(st, kErrInvalidBackend));
    for (const char* s : {"stale-token", "wrong-secret", "wrong-pw"}) {
      EXPECT_EQ(m.find(s), std::string::npos) << m;
    }
    // A failed Start leaves the backend as if it had not been started.
    EXPECT_TRUE(isErr(b->Health(ctx_), kErrBackendNotStarted));
  }
  EXPECT_EQ(mem_->Contents().find("wrong-pw"), std::string::npos);
}

TEST_F(VaultBackendTest, RenewerFailureAndRecovery) {
  // A lifetime of 2 seconds at the default fraction of 0.5 makes the first wait one second.
  fake_.tokens["short-token"] = {2, true};
  auto b = make(tokenConfig(fake_.Address(), "short-token"));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<qmhub::Duration> waits;
  std::vector<bool> ticks;
  // Must be set before Start. The first hook records the wait the renewer asked for but returns 10
  // ms, so the test stays fast and can still check the real values. The second runs after each
  // renewal attempt and blocks only after the first, until the test has seen the unhealthy state.
  // Its wait releases the mutex, which lets the test thread in.
  b->setRenewerHooks(
      [&](qmhub::Duration d) {
        std::lock_guard lk(mu);
        waits.push_back(d);
        return std::chrono::milliseconds(10);
      },
      [&](bool ok, const Error&) {
        std::unique_lock lk(mu);
        ticks.push_back(ok);
        cv.notify_all();
        // hold the next round until the test has looked
        cv.wait(lk, [&] { return ticks.size() != 1 || !holdFirst_; });
      });
  // Both flags are set before Start, so the first renewal is sure to fail and to pause.
  fake_.failRenew = true;
  holdFirst_ = true;
  ASSERT_TRUE(b->Start(ctx_));
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !ticks.empty(); });
  }
  // The renewer is held in its hook here, so a second renewal cannot repair the state before this
  // check.
  auto h = b->Health(ctx_);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(),
            "secrets: invalid backend: vault: token renewer is unhealthy (last renewal failed)");
  {
    std::lock_guard lk(mu);
    {
      // The fake reads this flag while serving, so it is changed under the fake's own mutex. It
      // has to be cleared before the hook is released, or the second renewal could fail as well.
      std::lock_guard flk(fake_.mu);
      fake_.failRenew = false;
    }
    holdFirst_ = false;
    cv.notify_all();
  }
  {
    std::unique_lock lk(mu);
    // A wait is recorded before its attempt, so two attempts guarantee two waits. The second,
    // asked for after the failure, is 15 seconds.
    cv.wait(lk, [&] { return ticks.size() >= 2; });
    EXPECT_EQ(waits[0], std::chrono::seconds(1));
    EXPECT_EQ(waits[1], std::chrono::seconds(15));
    EXPECT_TRUE(ticks[1]);
  }
  EXPECT_TRUE(b->Health(ctx_)) << errText(b->Health(ctx_));
  // The hooks refer to locals declared after b, which are destroyed before it. Stopping here ends
  // the renewer while they still exist.
  EXPECT_TRUE(b->Stop(ctx_));
  EXPECT_NE(mem_->Contents().find("vault: token renewal failed"), std::string::npos);
}

TEST_F(VaultBackendTest, StopRevokesOnlyALoginToken) {
  // The backend obtained this token by logging in, so Stop gives it back, using the token itself
  // to do so.
  auto b = started(approle());
  fake_.ClearRequests();
  ASSERT_TRUE(b->Stop(ctx_));
  auto revokes = fake_.RequestsTo("auth/token/revoke-self");
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(revokes[0].Method, "PUT");
  EXPECT_EQ(revokes[0].Token, "approle-token");
  // A second Stop succeeds, but Start stays refused for good.
  EXPECT_TRUE(b->Stop(ctx_));
  auto again = b->Start(ctx_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "secrets: invalid backend: vault backend: cannot Start after Stop");

  // A token supplied in the config belongs to whoever supplied it, so Stop leaves it alone, and
  // the next backend can still use it.
  b = started(tokenConfig(fake_.Address()));
  fake_.ClearRequests();
  ASSERT_TRUE(b->Stop(ctx_));
  EXPECT_TRUE(fake_.Requests().empty());
  auto next = started(tokenConfig(fake_.Address()));
  EXPECT_TRUE(next->Health(ctx_));
}

TEST_F(VaultBackendTest, Health) {
  auto b = started(tokenConfig(fake_.Address()));
  EXPECT_TRUE(b->Health(ctx_));
  // The sealed and uninitialized codes are left at the server's defaults, so those states arrive
  // as errors. Standby is mapped to 299, a success code, because a standby node counts as healthy.
  auto q = fake_.RequestsTo("sys/health").back().Query;
  EXPECT_EQ(q.count("sealedcode"), 0u);
  EXPECT_EQ(q.count("uninitcode"), 0u);
  EXPECT_EQ(q["standbycode"], "299");
  fake_.mode = FakeVault::Mode::kStandby;
  EXPECT_TRUE(b->Health(ctx_));
  // Both states answer with a 5xx status; the prefix stops after the 5 so that one check fits
  // both.
  for (auto m : {FakeVault::Mode::kSealed, FakeVault::Mode::kUninit}) {
    fake_.mode = m;
    auto h = b->Health(ctx_);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message().rfind("secrets: backend unavailable: vault: health: HTTP 5", 0), 0u)
        << h.error().message();
  }
}

TEST_F(VaultBackendTest, RetriesAndTransportFailures) {
  Config c = tokenConfig(fake_.Address());
  c.MaxRetries = 2;
  auto b = started(c);
  // Replies canned under one key are served in the order given: the 500 triggers a retry and the
  // 200 ends it, which makes two requests.
  fake_.Can("GET secret/data/a", 500, R"({"errors":["busy"]})");
  fake_.Can("GET secret/data/a", 200, R"({"data":{"data":{"k":"v"},"metadata":{"version":1}}})");
  fake_.ClearRequests();
  auto s = b->GetSecret(ctx_, {.Path = "secret/a"});
  ASSERT_TRUE(s) << errText(s);
  EXPECT_EQ(fake_.Requests().size(), 2u);

  // A 400 would fail again in the same way, so it is not retried even though retries are allowed.
  fake_.Can("GET secret/data/b", 400, R"({"errors":["bad"]})");
  fake_.ClearRequests();
  s = b->GetSecret(ctx_, {.Path = "secret/b"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "secrets: invalid backend: vault: kv-v2 get \"secret/b\": HTTP 400: bad");
  EXPECT_EQ(fake_.Requests().size(), 1u);

  // A 404 maps to "not found" on writes as well as on reads.
  fake_.Can("PUT secret/data/c", 404, R"({"errors":[]})");
  auto w = b->WriteSecret(ctx_, {.Path = "secret/c", .Data = DataMap{{"k", "v"}}});
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), kErrSecretNotFound));
  EXPECT_EQ(w.error().message().rfind("secrets: secret not found: vault: kv-v2 put \"secret/c\"", 0), 0u);

  // Nothing is expected to listen on this port. The client is used directly because Start would
  // already fail on its token lookup.
  Config gone = tokenConfig("http://127.0.0.1:1");
  gone.MaxRetries = 1;
  auto cl = newClient(*validate(gone));
  ASSERT_TRUE(cl);
  auto r = (*cl)->Read(ctx_, "secret/data/x");
  ASSERT_FALSE(r);
  // No server response exists here, so the translated message continues with the transport's own
  // text, which begins with the HTTP method.
  Error e = translateError("kv-v2 get", "secret/x", r.error());
  // Out of reach: a fault of the server's side, not of the request.
  EXPECT_TRUE(Is(e, kErrBackendUnavailable));
  EXPECT_FALSE(Is(e, kErrInvalidBackend));
  EXPECT_EQ(e.message().rfind("secrets: backend unavailable: vault: kv-v2 get \"secret/x\": Get ", 0), 0u)
      << e.message();
}

TEST_F(VaultBackendTest, OperationsBeforeStart) {
  auto b = make(tokenConfig(fake_.Address()));
  // Capabilities can be asked for at any time, unlike the operations below.
  EXPECT_EQ(b->Capabilities().size(), 6u);
  // The check for a started backend comes first in each operation, so these bare requests do not
  // get as far as the server, as the empty log at the end confirms.
  EXPECT_TRUE(isErr(b->GetSecret(ctx_, {.Path = "a/b"}), kErrBackendNotStarted));
  EXPECT_TRUE(isErr(b->WriteSecret(ctx_, {.Path = "a/b"}), kErrBackendNotStarted));
  EXPECT_TRUE(isErr(b->ListSecrets(ctx_, {.Prefix = "a"}), kErrBackendNotStarted));
  EXPECT_TRUE(isErr(b->DeleteSecret(ctx_, {.Path = "a/b"}), kErrBackendNotStarted));
  EXPECT_TRUE(isErr(b->IssueDynamicSecret(ctx_, {.Path = "a/b"}), kErrBackendNotStarted));
  EXPECT_TRUE(isErr(b->RenewLease(ctx_, {.LeaseID = "l"}), kErrBackendNotStarted));
  EXPECT_TRUE(isErr(b->RevokeLease(ctx_, {.LeaseID = "l"}), kErrBackendNotStarted));
  EXPECT_TRUE(isErr(b->Health(ctx_), kErrBackendNotStarted));
  auto g = b->GetSecret(ctx_, {.Path = "a/b"});
  EXPECT_EQ(g.error().message(), "secrets: backend not started");
  EXPECT_TRUE(fake_.Requests().empty());
}

// ---- TLS ----

class VaultTLSTest : public ::testing::Test {
 protected:
  // Makes fresh certificates for each test; a failure here stops the test before its body runs.
  void SetUp() override { ASSERT_TRUE(pki_.Make(dir_.path())); }
  TempDir dir_;
  TestPKI pki_;
};

TEST_F(VaultTLSTest, ServerVerification) {
  // The second argument tells the fake whether to demand a client certificate.
  FakeVault fake(pki_, false);
  auto mem = std::make_shared<logging::MemoryWriter>();
  auto log = *logging::New("info", "json", mem);
  // Joins construction and Start into one Status, so a setting refused early and a handshake that
  // fails later can be checked alike. The backend is gone when the call returns, but the captured
  // log is shared by all the calls.
  auto startWith = [&](std::function<void(TLSConfig&)> edit) {
    Config c = tokenConfig(fake.Address());
    c.Logger = log;
    c.MaxRetries = -1;
    edit(c.TLS);
    auto b = NewBackend(c);
    if (!b) return Status(Unexpected(b.error()));
    return (*b)->Start(Context::Background());
  };
  std::string ca;
  {
    std::ifstream in(pki_.File("ca.pem"));
    ca.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The CA may come as a file or as bytes. With neither, the test's own CA is unknown to the
  // system and the connection fails.
  EXPECT_TRUE(startWith([&](TLSConfig& t) { t.CACert = pki_.File("ca.pem"); }));
  EXPECT_TRUE(startWith([&](TLSConfig& t) { t.CACertBytes = ca; }));
  EXPECT_FALSE(startWith([](TLSConfig&) {}));
  // ServerName replaces the name that the certificate is checked against. With the same CA,
  // "vault.test" passes and "other.test" does not, so trust in the CA alone is not enough.
  EXPECT_TRUE(startWith([&](TLSConfig& t) {
    t.CACert = pki_.File("ca.pem");
    t.ServerName = "vault.test";
  }));
  EXPECT_FALSE(startWith([&](TLSConfig& t) {
    t.CACert = pki_.File("ca.pem");
    t.ServerName = "other.test";
  }));
  // Has to come before the insecure start, which writes this warning into the same log.
  EXPECT_EQ(mem->Contents().find("TLS verification is disabled"), std::string::npos);
  EXPECT_TRUE(startWith([](TLSConfig& t) { t.Insecure = true; }));
  EXPECT_NE(mem->Contents().find(
                "vault: TLS verification is disabled (production deployments should pin a CA)"),
            std::string::npos);
  // A CA file that cannot be read is an error, not a silent fall back to the system's CAs.
  auto bad = startWith([&](TLSConfig& t) { t.CACert = dir_.path() + "/missing.pem"; });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("secrets: invalid backend: vault: configure TLS: ", 0), 0u);
}

TEST_F(VaultTLSTest, ClientCertificateWhenDemanded) {
  FakeVault fake(pki_, true);
  Config c = tokenConfig(fake.Address());
  c.MaxRetries = -1;
  c.TLS.CACert = pki_.File("ca.pem");
  // Building succeeds, because the client cannot know that a certificate will be demanded; the
  // refusal only shows once Start connects.
  auto without = NewBackend(c);
  ASSERT_TRUE(without);
  EXPECT_FALSE((*without)->Start(Context::Background()));
  c.TLS.ClientCert = pki_.File("client.pem");
  c.TLS.ClientKey = pki_.File("client.key");
  auto with = NewBackend(c);
  ASSERT_TRUE(with);
  EXPECT_TRUE((*with)->Start(Context::Background()));
  // A certificate without its key is caught while building, before any connection is made.
  c.TLS.ClientKey = "";
  auto half = NewBackend(c);
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().message(),
            "secrets: invalid backend: vault: configure TLS: client certificate and client key "
            "must be given together");
}

}  // namespace
}  // namespace qmhub::secrets::vault
