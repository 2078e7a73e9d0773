/*
 * Runs the life of a Vault session and guards the secret operations with it. Start turns the
 * configured auth method into a token through authenticate, stores it in the shared client and, if
 * the token can run out and be renewed, starts a tokenRenewer on its own thread. The secret and
 * lease operations first pass ensureStarted, then go to the functions of ops.h with that client.
 * Stop ends the renewer before it revokes the token, and a stopped backend cannot be started
 * again. The state flags and the renewer pointer are shared between threads under mu_.
 */
#include "secrets/vault/backend.h"

#include <fstream>
#include <sstream>
#include <thread>

#include "kit/encoding.h"
#include "kit/text.h"
#include "secrets/vault/ops.h"
#include "secrets/vault/renewer.h"

namespace qmhub::secrets::vault {

std::string serviceAccountTokenPath = "/var/run/secrets/kubernetes.io/serviceaccount/token";

namespace {

using logging::Bool;
using logging::Int;
using logging::Str;

// Stands in for the token's lifetime in seconds after a failed renewal. It still goes through
// renewWait, so at a fraction of 0.5 the next try comes after 15 s, not 30.
constexpr int64_t kRetryTTL = 30;

// What authenticate hands to Start. The defaults mean "no lifetime, not renewable", for which
// Start runs no renewer.
struct Login {
  std::string Token;
  int64_t TTL = 0;
  bool Renewable = false;
};

// The auth block of a login answer.
Result<Login> fromAuth(std::string_view method, const std::optional<Json>& answer) {
  const Json* auth = nullptr;
  if (answer && answer->is_object()) {
    auto it = answer->find("auth");
    if (it != answer->end() && it->is_object()) auth = &*it;
  }
  // Covers an empty answer, one that is not an object and one whose auth is missing or null.
  if (auth == nullptr) return Unexpected(errInvalid(fmt::format("{} login returned no auth", method)));
  Login l;
  if (auto it = auth->find("client_token"); it != auth->end() && it->is_string())
    l.Token = it->get<std::string>();
  // A missing or non-numeric lifetime ends as 0, which Start takes as nothing to renew.
  if (auto it = auth->find("lease_duration"); it != auth->end()) l.TTL = numToInt(*it);
  if (auto it = auth->find("renewable"); it != auth->end() && it->is_boolean())
    l.Renewable = it->get<bool>();
  return l;
}

// Shared by the AppRole, Kubernetes and LDAP logins, which differ only in path and body. The token
// is only returned here; Start puts it into the client.
Result<Login> loginViaSDKAuth(Client& c, const Context& ctx, std::string_view method,
                              const std::string& path, const Json& body) {
  auto r = c.Write(ctx, path, body);
  if (!r) return Unexpected(errBackend(fmt::format("{} login", method), r.error().Err));
  return fromAuth(method, *r);
}

// Returns the bytes untrimmed, so callers strip the trailing newline that token files often have.
// An empty file is no error and gives an empty string.
Result<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected(Errorf("open {}: no such file or not readable", path));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Unexpected(Errorf("read {}: I/O error", path));
  return ss.str();
}

std::string mountOr(const std::string& mount, std::string_view def) {
  return mount.empty() ? std::string(def) : mount;
}

// Gets a token by the configured method. Each branch needs both the method name and its settings
// block; a name without its block matches nothing and ends at the "not supported" error.
Result<Login> authenticate(const Context& ctx, Client& c, const AuthConfig& auth) {
  const std::string& m = auth.Method;
  if (m == "token" && auth.Token) {
    // Must come before the lookup, because Read sends the token the client holds and lookup-self
    // describes exactly that token.
    c.SetToken(auth.Token->Token);
    auto r = c.Read(ctx, "auth/token/lookup-self");
    if (!r) return Unexpected(errBackend("token lookup-self", r.error().Err));
    const Json* data = nullptr;
    if (*r && (*r)->is_object()) {
      auto it = (*r)->find("data");
      if (it != (*r)->end() && it->is_object()) data = &*it;
    }
    if (data == nullptr) return Unexpected(errInvalid("token lookup-self returned no data"));
    // The lookup supplies only lifetime and renewability; the token itself stays the configured
    // one.
    Login l{auth.Token->Token, 0, false};
    if (auto it = data->find("ttl"); it != data->end()) l.TTL = numToInt(*it);
    if (auto it = data->find("renewable"); it != data->end() && it->is_boolean())
      l.Renewable = it->get<bool>();
    return l;
  }
  if (m == "approle" && auth.AppRole) {
    const AppRoleAuthConfig& a = *auth.AppRole;
    std::string secretID = a.SecretID;
    if (a.SecretIDIsWrappingToken) {
      // The configured value is a wrapping token here, and unwrapping yields the real secret id. A
      // client with a token of its own names the wrapping token in the body; one without has to
      // authenticate with the wrapping token itself and sends no body.
      auto r = c.HasToken() ? c.Write(ctx, "sys/wrapping/unwrap", Json{{"token", a.SecretID}})
                            : c.WriteWithToken(ctx, "sys/wrapping/unwrap", Json(), a.SecretID);
      if (!r) return Unexpected(errBackend("approle: unwrap secret id", r.error().Err));
      const Json* sid = nullptr;
      if (*r && (*r)->is_object()) {
        auto d = (*r)->find("data");
        if (d != (*r)->end() && d->is_object()) {
          auto s = d->find("secret_id");
          if (s != d->end() && s->is_string()) sid = &*s;
        }
      }
      if (sid == nullptr) {
        return Unexpected(errBackend("approle: unwrap secret id",
                                     Error("the unwrapped data holds no secret_id")));
      }
      secretID = sid->get<std::string>();
    }
    return loginViaSDKAuth(c, ctx, "approle", "auth/" + mountOr(a.Mount, "approle") + "/login",
                           Json{{"role_id", a.RoleID}, {"secret_id", secretID}});
  }
  if (m == "kubernetes" && auth.Kubernetes) {
    const KubernetesAuthConfig& k = *auth.Kubernetes;
    std::string jwt;
    if (!k.TokenPath.empty()) {
      auto content = readWhole(k.TokenPath);
      if (!content) {
        return Unexpected(errInvalid(fmt::format("kubernetes: read TokenPath {}: {}",
                                                 Quote(k.TokenPath), content.error().message())));
      }
      jwt = std::string(TrimSpace(*content));
    }
    // Reached with no TokenPath, or when that file held only white space. An unreadable TokenPath
    // has already failed above and does not fall back to the pod's token.
    if (jwt.empty()) {
      auto content = readWhole(serviceAccountTokenPath);
      if (!content) {
        return Unexpected(errBackend("kubernetes: read the service-account token", content.error()));
      }
      jwt = std::string(TrimSpace(*content));
    }
    return loginViaSDKAuth(c, ctx, "kubernetes",
                           "auth/" + mountOr(k.Mount, "kubernetes") + "/login",
                           Json{{"jwt", jwt}, {"role", k.Role}});
  }
  if (m == "ldap" && auth.LDAP) {
    const LDAPAuthConfig& l = *auth.LDAP;
    // The user name becomes part of the URL path, so it is escaped: a "/" in it must not start a
    // new path segment.
    return loginViaSDKAuth(c, ctx, "ldap",
                           "auth/" + mountOr(l.Mount, "ldap") + "/login/" + PathEscape(l.Username),
                           Json{{"password", l.Password}});
  }
  return Unexpected(errInvalid(fmt::format("Auth.Method {} not supported", Quote(m))));
}

}  // namespace

// With frac 0.5, a ttl of 3600 waits 1800 s. With frac 0.05, a ttl of 10 gives 0.5 s and is raised
// to 1 s. With frac 0.9, a ttl of 2 gives 1.8 s and is cut to 1 s, so the renewal goes out before
// the token ends.
qmhub::Duration renewWait(int64_t ttl, double frac) {
  using std::chrono::seconds;
  // Also keeps the upper bound ttl - 1 at 1 s or more, so the two limits below cannot contradict
  // each other.
  if (ttl <= 1) return seconds(1);
  if (frac <= 0 || frac >= 1) frac = 0.5;
  auto wait = std::chrono::duration_cast<qmhub::Duration>(
      std::chrono::duration<double>(frac * static_cast<double>(ttl)));
  if (wait < seconds(1)) wait = seconds(1);
  if (wait > seconds(ttl - 1)) wait = seconds(ttl - 1);
  return wait;
}

// ---- token renewer ----

tokenRenewer::tokenRenewer(std::shared_ptr<Client> client, double early_frac,
                           logging::Logger logger, std::function<Time()> clock)
    : client_(std::move(client)),
      earlyFrac_(early_frac),
      logger_(std::move(logger)),
      clock_(std::move(clock)) {}

// Works once per object: a second start, or one after stop, is refused. The object must be owned
// by a shared_ptr, since shared_from_this is used below.
Status tokenRenewer::start(const Context& ctx, int64_t ttl) {
  std::unique_lock lk(mu_);
  if (stopped_) return Unexpected(Errorf("{}: cannot start after stop", kErrRenewerNotRunning));
  if (started_) return Unexpected(Errorf("{}: already started", kErrRenewerNotRunning));
  started_ = true;
  auto [loopCtx, cancel] = WithCancel(ctx);
  // Set under the same lock as started_, so a stop that sees started_ also finds a cancel function
  // to call.
  stopFn_ = cancel;
  lk.unlock();
  // The thread is detached and holds its own shared_ptr, so the renewer outlives its owner until
  // loop returns, even when stop gave up waiting.
  std::thread([self = shared_from_this(), loopCtx = loopCtx, ttl] { self->loop(loopCtx, ttl); })
      .detach();
  return Ok();
}

// Waits, renews, records the outcome, and repeats until the context ends. ttl is the lifetime last
// reported by the server, or kRetryTTL after a failure, and sets the next wait.
void tokenRenewer::loop(Context ctx, int64_t ttl) {
  for (;;) {
    qmhub::Duration wait = renewWait(ttl, earlyFrac_);
    if (Delay) wait = Delay(wait);
    // True means the context ended during the wait, which is how stop breaks in without sitting
    // out a long delay.
    if (ctx.WaitFor(wait)) break;
    Error err;
    int64_t newTTL = 0;
    auto r = client_->Write(ctx, "auth/token/renew-self", Json{{"increment", 0}});
    if (!r) {
      err = r.error().Err;
    } else {
      const Json* auth = nullptr;
      if (*r && (*r)->is_object()) {
        auto it = (*r)->find("auth");
        if (it != (*r)->end() && it->is_object()) auth = &*it;
      }
      if (auth == nullptr) {
        err = Error("renew-self returned no auth");
      } else if (auto it = auth->find("lease_duration"); it != auth->end()) {
        newTTL = numToInt(*it);
      }
    }
    bool ok = err.empty();
    {
      std::lock_guard lk(mu_);
      healthy_ = ok;
    }
    // Called after mu_ is released, so the hook may itself call isHealthy without deadlock.
    if (OnTick) OnTick(ok, err);
    if (ok) {
      // An answer without a usable lifetime counts as a success and keeps the previous ttl. A 0
      // taken over here would shrink the wait to 1 s.
      if (newTTL > 0) ttl = newTTL;
    } else {
      logger_.Warn("vault: token renewal failed", logging::Err(err));
      ttl = kRetryTTL;
    }
  }
  std::lock_guard lk(mu_);
  // The last thing the loop does under the lock; stop waits for this flag before it reports
  // success.
  done_ = true;
  doneCv_.notify_all();
}

// Cancels the loop and waits for it to finish, or for ctx to end. A repeated call returns Ok at
// once without waiting, and a call before start only blocks later starts.
Status tokenRenewer::stop(const Context& ctx) {
  std::unique_lock lk(mu_);
  if (stopped_ || !started_) {
    stopped_ = true;
    return Ok();
  }
  stopped_ = true;
  CancelFunc cancel = stopFn_;
  // The loop takes mu_ to publish its result and to set done_, so the lock is given up around the
  // cancel.
  lk.unlock();
  cancel();
  lk.lock();
  while (!done_) {
    if (ctx.Done()) {
      return Unexpected(Errorf("{}: stop deadline: {}", kErrInvalidBackend, ctx.Err()));
    }
    // Wakes at least every 20 ms because the end of ctx does not signal doneCv_; the while
    // condition absorbs spurious wakeups.
    doneCv_.wait_for(lk, std::chrono::milliseconds(20));
  }
  return Ok();
}

bool tokenRenewer::isHealthy() const {
  std::lock_guard lk(mu_);
  return healthy_;
}

// ---- backend ----

Result<std::unique_ptr<Backend>> NewBackend(Config config) {
  auto cfg = validate(config);
  if (!cfg) return Unexpected(cfg.error());
  auto client = newClient(*cfg);
  if (!client) return Unexpected(client.error());
  if (cfg->TLS.Insecure) {
    cfg->Logger->Warn("vault: TLS verification is disabled (production deployments should pin a CA)");
  }
  return std::unique_ptr<Backend>(new Backend(std::move(*cfg), std::move(*client)));
}

// name_ reads cfg_, not the moved-from parameter, and relies on cfg_ being declared before name_
// in the class.
Backend::Backend(Config cfg, std::shared_ptr<Client> client)
    : cfg_(std::move(cfg)), name_(cfg_.Name), client_(std::move(client)) {}

// Ends the renewer if Stop was not called, waiting without a deadline. It sends no revocation;
// only Stop does that. The pointer is copied out so that mu_ is not held during the wait.
Backend::~Backend() {
  std::shared_ptr<tokenRenewer> r;
  {
    std::lock_guard lk(mu_);
    r = renewer_;
  }
  if (r) (void)r->stop(Context::Background());  // stopping: nothing is left to do about a failure
}

void Backend::setRenewerHooks(std::function<qmhub::Duration(qmhub::Duration)> delay,
                              std::function<void(bool, const Error&)> on_tick) {
  std::lock_guard lk(mu_);
  renewDelay_ = std::move(delay);
  renewTick_ = std::move(on_tick);
}

std::vector<BackendCapability> Backend::Capabilities() const {
  return {BackendCapability::kKV,         BackendCapability::kList,
          BackendCapability::kDynamic,    BackendCapability::kLeaseRenew,
          BackendCapability::kLeaseRevoke, BackendCapability::kTransit};
}

Status Backend::Start(const Context& ctx) {
  // Held across the login request, so two concurrent Starts cannot both log in; Stop, Health and
  // the secret operations wait meanwhile. A failed login leaves started_ false, and Start may be
  // tried again.
  std::lock_guard lk(mu_);
  if (stopped_) return Unexpected(Errorf("{}: vault backend: cannot Start after Stop", kErrInvalidBackend));
  if (started_) return Unexpected(Errorf("{}: vault backend: already started", kErrInvalidBackend));
  auto login = authenticate(ctx, *client_, cfg_.Auth);
  if (!login) return Unexpected(login.error());
  // Has to precede the renewer, whose renew-self requests use the token held by this same client.
  client_->SetToken(login->Token);
  cfg_.Logger->Info("vault backend: authenticated", Str("backend", name_), Str("address", cfg_.Address),
                    Str("namespace", cfg_.Namespace), Str("auth_method", cfg_.Auth.Method),
                    Int("token_ttl_sec", login->TTL), Bool("renewable", login->Renewable));
  loggedIn_ = cfg_.Auth.Method != "token";
  if (login->Renewable && login->TTL > 0) {
    auto r = std::make_shared<tokenRenewer>(client_, cfg_.TokenRenewalEarlyFraction, *cfg_.Logger,
                                            cfg_.Clock);
    // The hooks go in before start, because the new thread reads them without a lock.
    r->Delay = renewDelay_;
    r->OnTick = renewTick_;
    if (auto st = r->start(ctx, login->TTL); !st) return st;
    renewer_ = std::move(r);
  }
  started_ = true;
  return Ok();
}

// Renewer and revocation failures are logged and shutdown goes on, so the answer is Ok in every
// case. A Stop before any Start still closes the backend for good.
Status Backend::Stop(const Context& ctx) {
  std::shared_ptr<tokenRenewer> r;
  bool wasStarted = false;
  bool revoke = false;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return Ok();
    // Set before the slow work, so secret operations are refused while the shutdown is still
    // running. The requests below run without mu_.
    stopped_ = true;
    r = renewer_;
    wasStarted = started_;
    revoke = loggedIn_;
  }
  if (r) {
    if (auto st = r->stop(ctx); !st) cfg_.Logger->Warn("vault: renewer stop error", logging::Err(st.error()));
  }
  // A configured token outlives this process: revoking it would break the
  // next start with the same configuration. Only a login's token goes.
  if (wasStarted && revoke) {
    auto res = client_->Write(ctx, "auth/token/revoke-self", Json());
    if (!res) cfg_.Logger->Warn("vault: revoke-self failed (continuing)", logging::Err(res.error().Err));
  }
  return Ok();
}

// Checks local state first: a failed last renewal fails the check without asking the server, even
// though the current token may still work.
Status Backend::Health(const Context& ctx) {
  std::shared_ptr<tokenRenewer> r;
  {
    std::lock_guard lk(mu_);
    if (!started_ || stopped_) return Unexpected(Error(kErrBackendNotStarted));
    r = renewer_;
  }
  if (r && !r->isHealthy()) {
    return Unexpected(
        Errorf("{}: vault: token renewer is unhealthy (last renewal failed)", kErrInvalidBackend));
  }
  // Sealed and uninitialised servers keep their error statuses: they
  // cannot serve a secret, so they fail the check.
  Query q;
  for (const char* k : {"standbycode", "drsecondarycode", "performancestandbycode", "removedcode",
                        "haunhealthycode"}) {
    // The client takes 200 to 299 as success, so asking the server for 299 in these states lets
    // them pass the check.
    q.emplace_back(k, "299");
  }
  auto res = client_->Read(ctx, "sys/health", q);
  if (!res) return Unexpected(translateError("health", "", res.error()));
  return Ok();
}

// Tests the state only at the moment of the call. The lock is gone before the request is sent, so
// slow requests do not block each other, and Stop does not wait for those under way.
Status Backend::ensureStarted() {
  std::lock_guard lk(mu_);
  if (started_ && !stopped_) return Ok();
  return Unexpected(Error(kErrBackendNotStarted));
}

Result<Secret> Backend::GetSecret(const Context& ctx, const GetSecretRequest& req) {
  if (auto st = ensureStarted(); !st) return Unexpected(st.error());
  return kvGet(*client_, cfg_, ctx, req);
}

Result<Secret> Backend::WriteSecret(const Context& ctx, const WriteSecretRequest& req) {
  if (auto st = ensureStarted(); !st) return Unexpected(st.error());
  return kvWrite(*client_, cfg_, ctx, req);
}

Result<ListSecretsResponse> Backend::ListSecrets(const Context& ctx, const ListSecretsRequest& req) {
  if (auto st = ensureStarted(); !st) return Unexpected(st.error());
  return kvList(*client_, cfg_, ctx, req);
}

Status Backend::DeleteSecret(const Context& ctx, const DeleteSecretRequest& req) {
  if (auto st = ensureStarted(); !st) return st;
  return kvDelete(*client_, cfg_, ctx, req);
}

Result<Secret> Backend::IssueDynamicSecret(const Context& ctx,
                                           const IssueDynamicSecretRequest& req) {
  if (auto st = ensureStarted(); !st) return Unexpected(st.error());
  return issueDynamicSecret(*client_, cfg_, ctx, req);
}

Result<LeaseInfo> Backend::RenewLease(const Context& ctx, const RenewLeaseRequest& req) {
  if (auto st = ensureStarted(); !st) return Unexpected(st.error());
  return renewLease(*client_, cfg_, ctx, req);
}

Status Backend::RevokeLease(const Context& ctx, const RevokeLeaseRequest& req) {
  if (auto st = ensureStarted(); !st) return st;
  return revokeLease(*client_, cfg_, ctx, req);
}

}  // namespace qmhub::secrets::vault
