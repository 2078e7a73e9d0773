/*
 * Keeps a certificate and a trust pool current for TLS servers and clients, and checks a peer's
 * chain and identity. TLSConfigBuilder::state issues the first certificate, loads the first bundle
 * and then starts the watcher thread. From then on watch renews the certificate at half-life and
 * reacts to changes of the trust bundle, while the configuration objects read the latest values
 * through atomic pointers in the shared TLSCertState. Cancelling ends the renewals, but the last
 * values stay readable.
 */
#include "identity/tls_config.h"

#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <mutex>

#include "identity/errors.h"
#include "identity/openssl_util.h"
#include "kit/channel.h"
#include "kit/text.h"

namespace qmhub::identity {

std::string TLSVersionName(uint16_t version) {
  switch (version) {
    case kTLSVersion12:
      return "TLS 1.2";
    case kTLSVersion13:
      return "TLS 1.3";
    default:
      return fmt::format("0x{:04x}", version);
  }
}

void noopCancel() {}

// ---- the live state ----

class TLSCertState : public std::enable_shared_from_this<TLSCertState> {
 public:
  TLSCertState(std::shared_ptr<EmbeddedProvider> p, SPIFFEID i, ServerTLSOptions o)
      : provider(std::move(p)), id(std::move(i)), opts(std::move(o)) {}
  // The thread works on a plain pointer to this object, so it must be joined before the members go
  // away.
  ~TLSCertState() { Cancel(); }

  Status refreshCert(const Context& ctx);
  Status refreshBundle(const Context& ctx);
  void startWatcher();
  void Cancel();

  const std::shared_ptr<EmbeddedProvider> provider;
  const SPIFFEID id;
  const ServerTLSOptions opts;

  // This pointer and the two below are replaced as a whole and point to const objects, so a reader
  // keeps a consistent snapshot while it holds one, whatever the watcher stores meanwhile.
  std::atomic<std::shared_ptr<const TLSCertificate>> cert;
  std::atomic<std::shared_ptr<const CertPool>> pool;
  std::atomic<std::shared_ptr<const ConnectionConfig>> tmpl;
  // Goes up by one after a new certificate is stored and again after a new bundle is: 2 once
  // state() has made its first calls, 1 more for a half-life renewal, 2 more for a completed
  // rotation.
  std::atomic<uint64_t> generation{0};

 private:
  void watch(Context wctx, std::shared_ptr<TrustBundleChannel> ch);

  std::mutex mu_;
  bool cancelled_ = false;
  CancelFunc stop_watch_;
  std::thread task_;
};

namespace {

// Puts chain, key and leaf into one object, so that a reader cannot pair the certificate of one
// issuance with the key of another.
Result<std::shared_ptr<const TLSCertificate>> certificateFrom(const X509SVID& svid) {
  auto out = std::make_shared<TLSCertificate>();
  for (const auto& c : svid.Chain()) {
    out->ChainDER.push_back(c.DER());
    out->ChainPEM += c.PEM();
  }
  out->Key = svid.PrivateKey();
  auto pem = out->Key.MarshalPKCS8PEM();
  if (!pem) return Unexpected(pem.error());
  out->KeyPEM = std::move(*pem);
  out->Leaf = svid.Leaf();
  return std::shared_ptr<const TLSCertificate>(std::move(out));
}

// How long to wait before trying again after a failed renewal: a tenth of
// the leaf's life, between one second and one minute.
Duration retryDelay(const Certificate& leaf) {
  Duration life = leaf.NotAfter() - leaf.NotBefore();
  // A leaf of 5 minutes gives 30 s; one of 5 s gives 0.5 s, raised to 1 s; one of an hour gives 6
  // minutes, cut to 1 minute.
  return std::clamp(life / 10, Duration(kSecond), Duration(kMinute));
}

}  // namespace

// The midpoint of the leaf's validity: a 24-hour leaf is due 12 hours after NotBefore. A leaf
// without a positive lifetime is due from NotBefore itself.
Time RenewalTime(const Certificate& leaf) {
  Time from = leaf.NotBefore();
  Duration life = leaf.NotAfter() - from;
  if (life <= Duration{0}) return from;
  return from.Add(life / 2);
}

// Issues a certificate for the fixed ID and options and swaps it in. Nothing is stored until
// issuance and conversion have both succeeded, so after an error the previous certificate goes on
// being served.
Status TLSCertState::refreshCert(const Context& ctx) {
  IssueX509SVIDRequest req;
  req.ID = id;
  req.KeyType = provider->Config().CAConfig.KeyType;
  req.TTL = opts.ServerSVIDLifetime;
  req.DNSNames = opts.DNSNames;
  req.IPAddresses = opts.IPAddresses;
  auto svid = provider->IssueX509SVID(ctx, req);
  if (!svid) return Unexpected(Errorf("issue server svid: {}", svid.error()));
  auto made = certificateFrom(*svid);
  if (!made) return Unexpected(Errorf("issue server svid: {}", made.error()));
  cert.store(std::move(*made));
  generation.fetch_add(1);
  return Ok();
}

Status TLSCertState::refreshBundle(const Context& ctx) {
  auto bundle = provider->GetTrustBundle(ctx);
  if (!bundle) return Unexpected(Errorf("get trust bundle: {}", bundle.error()));
  auto p = std::make_shared<CertPool>();
  p->Authorities = bundle->X509Authorities();
  for (const auto& c : p->Authorities) p->PEM += c.PEM();
  std::shared_ptr<const CertPool> shared = std::move(p);
  pool.store(shared);
  auto t = std::make_shared<ConnectionConfig>();
  t->MinVersion = opts.MinVersion;
  t->ClientAuth = opts.ClientAuth;
  t->ClientCAs = shared;
  // Weak, because the template is stored in this very state: a strong pointer would form a cycle,
  // and dropping the last outside reference would never run the destructor that stops the thread.
  t->GetCertificate = [weak = weak_from_this()]() -> std::shared_ptr<const TLSCertificate> {
    if (auto s = weak.lock()) return s->cert.load();
    return nullptr;
  };
  tmpl.store(std::move(t));
  // Comes last, so a reader who sees the new number also finds the new pool and template.
  generation.fetch_add(1);
  return Ok();
}

void TLSCertState::startWatcher() {
  // Not a child of the builder's ctx, which may end once the configuration is built; the watcher
  // has to live until Cancel.
  auto [wctx, stop] = WithCancel(Context::Background());
  auto ch = provider->WatchTrustBundle(wctx);
  std::shared_ptr<TrustBundleChannel> channel;
  if (!ch) {
    opts.Logger.Error("tls: watch trust bundle failed; cert + pool will not refresh on rotation",
                      logging::Err(ch.error()));
  } else {
    channel = std::move(*ch);
    (void)channel->TryReceive();  // the bundle just used
  }
  std::lock_guard lock(mu_);
  stop_watch_ = stop;
  task_ = std::thread([this, wctx = wctx, channel] { watch(wctx, channel); });
}

// Each round waits for the next renewal time or a new bundle, whichever comes first. The due time
// is worked out afresh from the certificate now served, so a replacement after a rotation also
// moves the half-life. A failed renewal sets retry_at, which takes precedence until a new
// certificate is in place.
void TLSCertState::watch(Context wctx, std::shared_ptr<TrustBundleChannel> ch) {
  std::optional<Time> retry_at;
  for (;;) {
    auto current = cert.load();
    Time due = retry_at ? *retry_at : RenewalTime(current->Leaf);
    Duration wait = due - Time::Now();
    bool renew = false;
    if (wait <= Duration{0}) {
      renew = true;
    } else if (ch) {
      auto [dctx, release] = WithTimeout(wctx, wait);
      auto got = ch->Receive(dctx);
      release();
      // Receive also returns when wctx is cancelled, so this test must come before a failure is
      // taken for the timeout.
      if (wctx.Done()) return;
      if (got) {
        if (auto st = refreshCert(wctx); !st) {
          opts.Logger.Error("tls: refresh cert after rotation failed", logging::Err(st.error()));
          continue;
        }
        // The certificate is new, so a retry left over from an earlier failed renewal no longer
        // applies.
        retry_at.reset();
        if (auto st = refreshBundle(wctx); !st) {
          opts.Logger.Error("tls: refresh bundle after rotation failed", logging::Err(st.error()));
          continue;
        }
        opts.Logger.Info("tls: cert + bundle refreshed after signing-CA rotation");
        continue;
      }
      if (Is(got.error(), kErrChannelClosed)) return;  // the provider stopped
      renew = true;
    } else {
      // Without a channel the half-life renewal still works, on a plain timer.
      if (wctx.WaitFor(wait)) return;
      renew = true;
    }
    if (!renew) continue;
    // A round whose wait was zero or less has not looked at wctx yet; without this test it would
    // request one more certificate after Cancel.
    if (wctx.Done()) return;
    if (auto st = refreshCert(wctx); !st) {
      // Without retry_at the due time would stay in the past and the loop would ask again without
      // pause. current is still the old certificate, whose life sets the delay.
      retry_at = Time::Now().Add(retryDelay(current->Leaf));
      opts.Logger.Error("tls: renew served certificate failed", logging::Err(st.error()),
                        logging::Time("retry_at", *retry_at));
      continue;
    }
    retry_at.reset();
    auto fresh = cert.load();
    opts.Logger.Info("tls: served certificate renewed at half-life",
                     logging::Str("spiffe_id", id.String()),
                     logging::Time("expires_at", fresh->Leaf.NotAfter()));
  }
}

// Ends the watcher and waits for it. It also works when the watcher never started, as after a
// failed first bundle: stop_watch_ is empty and there is nothing to join. A later call returns at
// once, even while the first is still joining, because the join happens outside mu_.
void TLSCertState::Cancel() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    if (stop_watch_) stop_watch_();
    t = std::move(task_);
  }
  if (t.joinable()) t.join();
}

// ---- the configurations ----

ServerTLSConfig::~ServerTLSConfig() = default;

std::shared_ptr<const TLSCertificate> ServerTLSConfig::GetCertificate() const {
  return state_->cert.load();
}

ConnectionConfig ServerTLSConfig::GetConfigForClient() const {
  if (auto t = state_->tmpl.load()) return *t;
  ConnectionConfig base;
  base.MinVersion = min_version_;
  base.ClientAuth = client_auth_;
  base.GetCertificate = [s = state_] { return s->cert.load(); };
  return base;
}

std::shared_ptr<const CertPool> ServerTLSConfig::Pool() const { return state_->pool.load(); }
uint64_t ServerTLSConfig::Generation() const { return state_->generation.load(); }

ClientTLSConfig::~ClientTLSConfig() = default;

std::shared_ptr<const TLSCertificate> ClientTLSConfig::GetCertificate() const {
  return state_->cert.load();
}
std::shared_ptr<const CertPool> ClientTLSConfig::Pool() const { return state_->pool.load(); }
uint64_t ClientTLSConfig::Generation() const { return state_->generation.load(); }

Status ClientTLSConfig::VerifyPeer(const std::vector<Certificate>& peer) const {
  // Held for the whole check: the watcher may replace the pool meanwhile, and the raw pointer
  // passed on must stay valid.
  auto roots = state_->pool.load();
  return verifyPeerAsServer(peer, roots.get(), trust_domain_, Time::Now());
}

class TLSConfigBuilder {
 public:
  static Result<std::shared_ptr<TLSCertState>> state(const Context& ctx,
                                                     std::shared_ptr<EmbeddedProvider> provider,
                                                     ServerTLSRole role, ServerTLSOptions eff) {
    if (!provider) return Unexpected(Errorf("{}: nil provider", kErrTLSConfig));
    if (!provider->Running()) {
      return Unexpected(Errorf("{}: {}", kErrTLSConfig, kErrProviderNotRunning));
    }
    auto id = spiffeIDForServerRole(provider->TrustDomain(), role);
    if (!id) return Unexpected(Errorf("{}: {}", kErrTLSConfig, id.error().message()));
    // The state must be owned by a shared_ptr before refreshBundle runs, since that calls
    // weak_from_this; the first refreshes therefore cannot move into the constructor.
    auto st = std::make_shared<TLSCertState>(std::move(provider), std::move(*id), std::move(eff));
    if (auto r = st->refreshCert(ctx); !r) {
      return Unexpected(Errorf("{}: initial issuance: {}", kErrTLSConfig, r.error()));
    }
    if (auto r = st->refreshBundle(ctx); !r) {
      return Unexpected(Errorf("{}: initial bundle: {}", kErrTLSConfig, r.error()));
    }
    // Started last because watch reads the current certificate without a null test and relies on
    // refreshCert having stored one.
    st->startWatcher();
    return st;
  }

  static Result<SPIFFEID> spiffeIDForServerRole(const std::string& td, ServerTLSRole role) {
    if (role == ServerTLSRole::kControlPlane) return ServerID(td, "control-plane");
    return Unexpected(Error(fmt::format("unknown ServerTLSRole {}", static_cast<int>(role))));
  }

  static std::shared_ptr<ServerTLSConfig> server(std::shared_ptr<TLSCertState> st) {
    auto c = std::shared_ptr<ServerTLSConfig>(new ServerTLSConfig());
    c->min_version_ = st->opts.MinVersion;
    c->client_auth_ = st->opts.ClientAuth;
    c->state_ = std::move(st);
    return c;
  }

  static std::shared_ptr<ClientTLSConfig> client(std::shared_ptr<TLSCertState> st) {
    auto c = std::shared_ptr<ClientTLSConfig>(new ClientTLSConfig());
    c->min_version_ = st->opts.MinVersion;
    // Read before st is moved from in the assignment below.
    c->trust_domain_ = st->provider->TrustDomain();
    c->state_ = std::move(st);
    return c;
  }
};

namespace {

ServerTLSOptions withDefaults(const ServerTLSOptions* in) {
  ServerTLSOptions o = in ? *in : ServerTLSOptions{};
  if (o.MinVersion == 0) o.MinVersion = kTLSVersion13;
  // kNoClientCert counts as unset here, so a server built from these options still verifies a
  // client certificate when one is given.
  if (o.ClientAuth == ClientAuthType::kNoClientCert) {
    o.ClientAuth = ClientAuthType::kVerifyClientCertIfGiven;
  }
  if (o.ServerSVIDLifetime <= Duration{0}) o.ServerSVIDLifetime = kDefaultServerSVIDLifetime;
  if (o.DNSNames.empty()) o.DNSNames = {"localhost"};
  if (o.IPAddresses.empty()) o.IPAddresses = {"127.0.0.1", "::1"};
  return o;
}

TLSCancelFunc cancelFor(const std::shared_ptr<TLSCertState>& st) {
  // Keeps the state alive for as long as the caller holds the function, even if the configuration
  // itself is dropped.
  return [st] { st->Cancel(); };
}

}  // namespace

Result<BuiltTLSConfig<ServerTLSConfig>> BuildServerTLSConfig(
    const Context& ctx, std::shared_ptr<EmbeddedProvider> provider, ServerTLSRole role,
    const ServerTLSOptions* opts) {
  auto st = TLSConfigBuilder::state(ctx, std::move(provider), role, withDefaults(opts));
  if (!st) return Unexpected(st.error());
  return BuiltTLSConfig<ServerTLSConfig>{TLSConfigBuilder::server(*st), cancelFor(*st)};
}

Result<BuiltTLSConfig<ClientTLSConfig>> BuildClientTLSConfig(
    const Context& ctx, std::shared_ptr<EmbeddedProvider> provider, const ClientTLSOptions* opts) {
  ServerTLSOptions eff;
  eff.MinVersion = opts && opts->MinVersion != 0 ? opts->MinVersion : kTLSVersion13;
  eff.ServerSVIDLifetime = opts && opts->SVIDLifetime > Duration{0} ? opts->SVIDLifetime
                                                                     : kDefaultServerSVIDLifetime;
  if (opts) eff.Logger = opts->Logger;
  // No DNS names and no addresses: the client's certificate carries only
  // its SPIFFE URI. (ClientAuth is unused on this side.)
  eff.ClientAuth = ClientAuthType::kNoClientCert;
  auto st = TLSConfigBuilder::state(ctx, std::move(provider), ServerTLSRole::kControlPlane,
                                    std::move(eff));
  if (!st) return Unexpected(st.error());
  return BuiltTLSConfig<ClientTLSConfig>{TLSConfigBuilder::client(*st), cancelFor(*st)};
}

// ---- peer checks ----

Status verifyPeerAsServer(const std::vector<Certificate>& peer, const CertPool* roots,
                          std::string_view trust_domain, const Time& now) {
  if (peer.empty() || !peer.front()) {
    return Unexpected(Errorf("{}: peer presented no certificate", kErrTLSConfig));
  }
  if (roots == nullptr || roots->Authorities.empty()) {
    return Unexpected(Errorf("{}: no trust bundle available", kErrTLSConfig));
  }
  using StorePtr = std::unique_ptr<X509_STORE, detail::Deleter<X509_STORE_free>>;
  using CtxPtr = std::unique_ptr<X509_STORE_CTX, detail::Deleter<X509_STORE_CTX_free>>;
  struct StackFree {
    // Frees the stack alone: pushing takes no reference, so the certificates still belong to peer,
    // which must outlive the check.
    void operator()(STACK_OF(X509) * sk) const { sk_X509_free(sk); }
  };
  using StackPtr = std::unique_ptr<STACK_OF(X509), StackFree>;
  StorePtr store(X509_STORE_new());
  StackPtr untrusted(sk_X509_new_null());
  CtxPtr vctx(X509_STORE_CTX_new());
  if (!store || !untrusted || !vctx) {
    return Unexpected(Errorf("{}: peer cert does not chain to trust bundle: {}", kErrTLSConfig,
                             detail::OpenSSLError("out of memory")));
  }
  for (const auto& r : roots->Authorities) {
    if (r) X509_STORE_add_cert(store.get(), r.native());
  }
  // Starts at 1 because the leaf is the certificate being verified; the others only help to build
  // a path to an authority in the store.
  for (size_t i = 1; i < peer.size(); ++i) {
    if (peer[i]) sk_X509_push(untrusted.get(), peer[i].native());
  }
  std::string reason;
  if (X509_STORE_CTX_init(vctx.get(), store.get(), peer.front().native(), untrusted.get()) != 1) {
    reason = detail::OpenSSLError("cannot set up verification");
  } else {
    X509_STORE_CTX_set_purpose(vctx.get(), X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(vctx.get());
    // Validity is judged at now, so the caller picks the instant instead of OpenSSL reading the
    // system clock.
    X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(now.Unix()));
    if (X509_verify_cert(vctx.get()) != 1) {
      reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(vctx.get()));
      // A failed verification can leave entries in the thread's error queue, which a later OpenSSL
      // call could mistake for its own.
      ERR_clear_error();
    }
  }
  if (!reason.empty()) {
    return Unexpected(
        Errorf("{}: peer cert does not chain to trust bundle: {}", kErrTLSConfig, reason));
  }
  // The chain shows who issued the certificate; whether it stands for a server of this trust
  // domain is decided by its ID.
  return verifyServerSPIFFEID(peer.front(), trust_domain);
}

Status verifyServerSPIFFEID(const Certificate& cert, std::string_view trust_domain) {
  std::string uri;
  bool found = false;
  for (const auto& u : cert.URIs()) {
    // Matches without the slashes, so a malformed "spiffe:/x" gets the reason from ParseSPIFFEID
    // and is not reported as a missing URI.
    if (u.rfind("spiffe:", 0) == 0) {
      uri = u;
      found = true;
      break;
    }
  }
  if (!found) return Unexpected(Errorf("{}: peer cert has no spiffe:// URI SAN", kErrTLSConfig));
  auto id = ParseSPIFFEID(uri);
  if (!id) {
    return Unexpected(
        Errorf("{}: peer URI SAN {}: {}", kErrTLSConfig, Quote(uri), id.error().message()));
  }
  if (id->TrustDomain() != trust_domain) {
    return Unexpected(Errorf("{}: peer trust domain {} != {}", kErrTLSConfig,
                             Quote(id->TrustDomain()), Quote(trust_domain)));
  }
  auto segs = id->Segments();
  // An ID under /agent stops here, and so does one that names only the trust domain, whose segment
  // list is empty.
  if (segs.empty() || segs.front() != "server") {
    return Unexpected(Errorf("{}: peer SPIFFE ID {} is not a server identity", kErrTLSConfig,
                             Quote(id->String())));
  }
  return Ok();
}

Result<std::vector<Certificate>> ParseCertificateChainPEM(std::string_view pem) {
  std::vector<Certificate> out;
  detail::BioPtr bio = detail::MemBio(pem);
  for (;;) {
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (x == nullptr) break;
    auto c = Certificate::Adopt(x);
    if (!c) return Unexpected(c.error());
    out.push_back(std::move(*c));
  }
  // Running out of text leaves a "no start line" error in the thread's queue, which is dropped so
  // that later OpenSSL calls do not report it.
  ERR_clear_error();  // the end of the text
  return out;
}

}  // namespace qmhub::identity
