/*
 * Ties a certificate authority, its rotator, attestors and a join-token store into one object with
 * a start/stop life cycle. Start initialises the CA, builds the first trust bundle and only then
 * starts the rotator, whose success callback rebuilds the bundle and offers it to the registered
 * watchers. Each watcher has a thread that sleeps until its context ends or Stop wakes it, then
 * removes its registration. Issuing and token calls check the running flags first and hand the
 * work to the manager, an attestor or the store. The bundle, watcher map and task list share one
 * lock, which is never held while a thread is joined.
 */
#include "identity/provider.h"

#include <condition_variable>
#include <utility>

#include "identity/errors.h"
#include "identity/openssl_util.h"
#include "kit/encoding.h"
#include "kit/ids.h"
#include "kit/text.h"

namespace qmhub::identity {

// One registered watcher: its mailbox and the wake-up of its clean-up task,
// which fires when the watcher's context ends or the provider stops.
struct EmbeddedProvider::Watcher {
  uint64_t id = 0;
  std::shared_ptr<TrustBundleChannel> ch = std::make_shared<TrustBundleChannel>(1);
  std::mutex mu;
  std::condition_variable cv;
  bool wake = false;
  // Set as the task's last act, so WatchTrustBundle can pick out threads whose join will hardly
  // block.
  std::atomic<bool> finished{false};
  // Must be joined before the watcher is destroyed, since destroying a joinable std::thread ends
  // the process; the provider's tasks_ list holds a reference until then.
  std::thread task;

  // The flag is set under the mutex and stays set, so a wake-up that arrives before the task
  // begins to wait is not lost, and repeated calls do no harm.
  void Wake() {
    std::lock_guard lock(mu);
    wake = true;
    cv.notify_all();
  }
};

// A serial of 0x0a1b gives "qx-signing-0a1b"; the ten-byte serial 0x0102030405060708090a is cut to
// "qx-signing-0102030405060708". buildBundle and IssueJWTSVID both derive the key ID here, which
// is what lets a token's "kid" match the published JWT authority.
std::string SigningKeyID(const Certificate& signing_ca) {
  if (!signing_ca) return {};
  detail::BnPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(signing_ca.native()), nullptr));
  std::string bytes;
  if (bn) {
    bytes.resize(static_cast<size_t>(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(bytes.data()));
  }
  if (bytes.size() > 8) bytes.resize(8);
  return "qx-signing-" + HexEncode(bytes);
}

Result<std::unique_ptr<EmbeddedProvider>> NewEmbeddedProvider(EmbeddedProviderConfig cfg) {
  if (!cfg.Storage) return Unexpected(Errorf("{}: Storage is required", kErrInvalidProvider));
  if (cfg.CAConfig.TrustDomain.empty()) {
    return Unexpected(Errorf("{}: CAConfig.TrustDomain is required", kErrInvalidProvider));
  }
  // The provider's clock is settled first because the CA's clock falls back to it; unless the
  // caller sets them apart, both then read the same time.
  if (!cfg.Clock) cfg.Clock = [] { return Time::Now(); };
  if (!cfg.CAConfig.Clock) cfg.CAConfig.Clock = cfg.Clock;

  auto manager = NewCAManager(cfg.CAConfig, cfg.Storage);
  if (!manager) {
    return Unexpected(Errorf("{}: {}", kErrInvalidProvider, manager.error().message()));
  }

  std::map<AttestorType, std::shared_ptr<Attestor>> attestors;
  for (size_t i = 0; i < cfg.Attestors.size(); ++i) {
    const auto& a = cfg.Attestors[i];
    if (!a) return Unexpected(Errorf("{}: Attestors[{}] is nil", kErrInvalidProvider, i));
    AttestorType type = a->Type();
    if (type.empty()) {
      return Unexpected(Errorf("{}: Attestors[{}].Type() is empty", kErrInvalidProvider, i));
    }
    // emplace leaves an existing entry alone and reports false, so a second attestor of the same
    // type fails construction instead of replacing the first.
    if (!attestors.emplace(type, a).second) {
      return Unexpected(
          Errorf("{}: Attestors[{}] duplicates type {}", kErrInvalidProvider, i, Quote(type)));
    }
  }

  std::shared_ptr<CAManager> shared(std::move(*manager));
  // The constructor is private and open only to this friend function, so std::make_unique could
  // not call it.
  return std::unique_ptr<EmbeddedProvider>(
      new EmbeddedProvider(std::move(cfg), std::move(shared), std::move(attestors)));
}

// tokens_ is read from the member cfg_, not from the parameter, which has been moved from by then.
// This relies on cfg_ being declared before tokens_ in the class.
EmbeddedProvider::EmbeddedProvider(EmbeddedProviderConfig cfg, std::shared_ptr<CAManager> manager,
                                   std::map<AttestorType, std::shared_ptr<Attestor>> attestors)
    : cfg_(std::move(cfg)),
      manager_(std::move(manager)),
      attestors_(std::move(attestors)),
      tokens_(cfg_.JoinTokenStore) {}

// The explicit rotator reset matters because rotator_ is declared before mu_ and bundle_, so by
// default it would be destroyed after them while its callback could still use both.
EmbeddedProvider::~EmbeddedProvider() {
  (void)Stop(Context::Background());  // a destructor has nobody to tell
  // A Stop whose context ended early may have left the rotator's task
  // winding down; it calls back into this object, so wait for it here.
  rotator_.reset();
  joinWatcherTasks();
}

Status EmbeddedProvider::Start(const Context& ctx) {
  if (stopped_.load()) {
    return Unexpected(
        Errorf("{}: provider already stopped (build a fresh one)", kErrInvalidProvider));
  }
  bool expected = false;
  // The atomic exchange lets exactly one of several concurrent calls go on to initialise the CA.
  if (!started_.compare_exchange_strong(expected, true)) {
    return Unexpected(Errorf("{}: already started", kErrInvalidProvider));
  }
  if (auto st = manager_->Initialize(ctx); !st) {
    return Unexpected(Errorf("{}: {}", kErrInvalidProvider, st.error().message()));
  }
  // The bundle is in place before the rotator starts, so the callback's rebuilds replace this one
  // and cannot be overwritten by it.
  auto bundle = buildBundle();
  if (!bundle) return Unexpected(Errorf("{}: {}", kErrInvalidProvider, bundle.error().message()));
  {
    std::unique_lock lock(mu_);
    bundle_.emplace(std::move(*bundle));
    started_at_ = cfg_.Clock();
  }

  CARotatorConfig rc;
  rc.Manager = manager_;
  rc.Interval = cfg_.RotatorInterval;
  rc.Clock = cfg_.Clock;
  rc.Logger = cfg_.Logger;
  // Captures the raw object pointer, so the rotator's task must have ended before the provider is
  // destroyed.
  rc.OnRotateSuccess = [this] { rebuildAndNotify(); };
  auto rotator = NewCARotator(std::move(rc));
  if (!rotator) {
    return Unexpected(Errorf("{}: rotator: {}", kErrInvalidProvider, rotator.error().message()));
  }
  if (auto st = (*rotator)->Start(ctx); !st) {
    return Unexpected(Errorf("{}: rotator: {}", kErrInvalidProvider, st.error().message()));
  }
  rotator_ = std::move(*rotator);
  return Ok();
}

Status EmbeddedProvider::Stop(const Context& ctx) {
  if (stop_ran_.exchange(true)) return Ok();
  stopped_.store(true);
  Status result = Ok();
  // Called without holding mu_: a rotation in progress may be inside rebuildAndNotify, which needs
  // that lock to finish. The result is kept until the watchers have been closed.
  if (rotator_) result = rotator_->Stop(ctx);
  {
    std::unique_lock lock(mu_);
    // Set in the same locked section that empties the map, so a concurrent WatchTrustBundle either
    // registers earlier and is closed here, or sees the flag and is refused.
    closed_ = true;
    for (auto& [id, w] : watchers_) w->ch->Close();
    watchers_.clear();
  }
  joinWatcherTasks();
  return result;
}

// Swapping the list out under the lock gives each thread a single joiner and makes a repeated call
// harmless. The joins happen after the lock is released because each task takes mu_ to remove its
// watcher. All are woken before the first join, so they wind down side by side.
void EmbeddedProvider::joinWatcherTasks() {
  std::vector<std::shared_ptr<Watcher>> tasks;
  {
    std::unique_lock lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& w : tasks) w->Wake();
  for (auto& w : tasks) {
    if (w->task.joinable()) w->task.join();
  }
}

Status EmbeddedProvider::Health(const Context&) const {
  if (!Running()) return Unexpected(kErrProviderNotRunning);
  return Ok();
}

Result<TrustBundle> EmbeddedProvider::buildBundle() const {
  auto bundle = manager_->BuildTrustBundle();
  if (!bundle) return Unexpected(bundle.error());
  // One read of the pair, so the key and its ID belong together.
  CAPair signing = manager_->SigningCA();
  if (!signing.Cert) return Unexpected(Errorf("{}: signing CA missing", kErrInvalidProvider));
  if (auto st = bundle->AddJWTAuthority(SigningKeyID(signing.Cert), signing.Cert.PublicKey());
      !st) {
    return Unexpected(Errorf("{}: jwt authority: {}", kErrInvalidProvider, st.error().message()));
  }
  return bundle;
}

void EmbeddedProvider::rebuildAndNotify() {
  // Built before mu_ is taken, so readers are not held up meanwhile; on failure the previous
  // bundle stays published.
  auto bundle = buildBundle();
  if (!bundle) {
    cfg_.Logger.Error("rebuild trust bundle after rotation failed", logging::Err(bundle.error()));
    return;
  }
  std::unique_lock lock(mu_);
  bundle_.emplace(std::move(*bundle));
  for (auto& [id, w] : watchers_) (void)w->ch->TrySend(bundle_->Clone());
}

Result<TrustBundle> EmbeddedProvider::GetTrustBundle(const Context&) const {
  if (!Running()) return Unexpected(kErrProviderNotRunning);
  std::shared_lock lock(mu_);
  // Running() turns true early in Start, before the first bundle exists, so this check covers
  // calls made in between.
  if (!bundle_) return Unexpected(kErrProviderNotRunning);
  return bundle_->Clone();
}

Result<std::shared_ptr<TrustBundleChannel>> EmbeddedProvider::WatchTrustBundle(const Context& ctx) {
  if (!Running()) return Unexpected(kErrProviderNotRunning);
  auto w = std::make_shared<Watcher>();
  std::vector<std::shared_ptr<Watcher>> finished;
  {
    std::unique_lock lock(mu_);
    // Stop may have run since the check above; it closed every channel and
    // no channel may be left open behind it.
    if (closed_) return Unexpected(kErrProviderNotRunning);
    w->id = next_watcher_++;
    // Priming and registering happen under one lock, so no rebuild can fall between them and be
    // missed by the new watcher.
    if (bundle_) (void)w->ch->TrySend(bundle_->Clone());
    watchers_.emplace(w->id, w);
    // Tasks that have ended are joined here, outside the lock.
    std::erase_if(tasks_, [&](const std::shared_ptr<Watcher>& t) {
      if (!t->finished.load()) return false;
      finished.push_back(t);
      return true;
    });
    tasks_.push_back(w);
    // Started under mu_, which watchTask needs before it can set finished; another caller
    // therefore cannot see a finished watcher whose thread member is still unassigned.
    w->task = std::thread([this, ctx, w] { watchTask(ctx, w); });
  }
  for (auto& t : finished) {
    if (t->task.joinable()) t->task.join();
  }
  return w->ch;
}

void EmbeddedProvider::watchTask(Context ctx, std::shared_ptr<Watcher> w) {
  {
    auto reg = ctx.OnDone([w] { w->Wake(); });
    std::unique_lock lock(w->mu);
    w->cv.wait(lock, [&] { return w->wake; });
  }
  {
    std::unique_lock lock(mu_);
    // After Stop the map is already empty and the channel closed, so the lookup finds nothing and
    // the channel is not closed twice.
    if (auto it = watchers_.find(w->id); it != watchers_.end()) {
      it->second->ch->Close();
      watchers_.erase(it);
    }
  }
  w->finished.store(true);
}

Result<X509SVID> EmbeddedProvider::IssueX509SVID(const Context&, const IssueX509SVIDRequest& req) {
  if (!Running()) return Unexpected(kErrProviderNotRunning);
  if (req.ID.IsZero()) return Unexpected(Errorf("{}: ID is required", kErrInvalidProvider));
  const CAKeyType key_type = req.KeyType.empty() ? manager_->Config().KeyType : req.KeyType;
  // A fresh key pair is made for each call. The manager receives just the public half; the private
  // key goes into the returned SVID.
  auto key = PrivateKey::Generate(key_type);
  if (!key) {
    return Unexpected(Errorf("{}: subject key: {}", kErrInvalidProvider, key.error().message()));
  }
  IssueRequest ir;
  ir.ID = req.ID;
  ir.PublicKey = key->Public();
  ir.TTL = req.TTL;
  ir.DNSNames = req.DNSNames;
  ir.IPAddresses = req.IPAddresses;
  auto issued = manager_->IssueCertificate(ir);
  if (!issued) return Unexpected(Errorf("{}: {}", kErrInvalidProvider, issued.error().message()));
  auto svid = NewX509SVID(req.ID, issued->Chain, *key, req.Hint);
  if (!svid) {
    return Unexpected(Errorf("{}: wrap svid: {}", kErrInvalidProvider, svid.error().message()));
  }
  return svid;
}

Result<JWTSVID> EmbeddedProvider::IssueJWTSVID(const Context&, const IssueJWTSVIDRequest& req) {
  if (!Running()) return Unexpected(kErrProviderNotRunning);
  const CAConfig& ca = manager_->Config();
  // The limit is applied here because SignJWTSVID does not cap lifetimes. With a default of 1 hour
  // and a maximum of 24, a request of 0 gives 1 hour and one of 48 gives 24.
  Duration ttl = req.TTL > Duration::zero() ? req.TTL : ca.DefaultSVIDTTL;
  if (ttl > ca.MaxSVIDTTL) ttl = ca.MaxSVIDTTL;

  JWTSVIDParams p;
  {
    std::shared_lock lock(mu_);
    // Key and certificate come from one read of the pair, so the key ID names the key that signs
    // even if a rotation runs alongside. Taking mu_ before calling the manager follows the
    // documented lock order.
    CAPair signing = manager_->SigningCA();
    p.SigningKey = signing.Key;
    p.KeyID = SigningKeyID(signing.Cert);
  }
  p.ID = req.ID;
  p.Audience = req.Audience;
  p.Lifetime = ttl;
  p.Hint = req.Hint;
  p.ExtraClaims = req.ExtraClaims;
  p.Now = cfg_.Clock();
  return SignJWTSVID(p);
}

Result<AttestResult> EmbeddedProvider::Attest(const Context& ctx, const AttestRequest& req) {
  if (!Running()) return Unexpected(kErrProviderNotRunning);
  // An empty registry gets its own error, distinct from a type that is not registered.
  if (attestors_.empty()) return Unexpected(kErrNoAttestors);
  auto it = attestors_.find(req.Type);
  if (it == attestors_.end()) {
    return Unexpected(Errorf("{}: type={}", kErrNoAttestorForType, QuoteInput(req.Type)));
  }
  return it->second->Attest(ctx, req.Data);
}

Result<JoinToken> EmbeddedProvider::CreateJoinToken(const Context& ctx,
                                                    const CreateJoinTokenRequest& req) {
  if (!Running()) return Unexpected(kErrProviderNotRunning);
  if (!tokens_) return Unexpected(kErrNoJoinTokenStore);
  Duration ttl = req.TTL > Duration::zero() ? req.TTL : kDefaultJoinTokenTTL;
  // Too long a lifetime is refused, not shortened as for SVIDs: 25 hours fails, while 0 has
  // already become 5 minutes.
  if (ttl > kMaxJoinTokenTTL) {
    return Unexpected(Errorf("{}: TTL {} exceeds max {}", kErrInvalidProvider, FormatDuration(ttl),
                             FormatDuration(kMaxJoinTokenTTL)));
  }
  auto body = randomBase62(static_cast<int>(kJoinTokenBodyLength));
  if (!body) return Unexpected(Errorf("{}: {}", kErrInvalidProvider, body.error().message()));
  auto salt = randomSalt();
  if (!salt) return Unexpected(Errorf("{}: {}", kErrInvalidProvider, salt.error().message()));

  JoinToken t;
  t.Token = std::string(kJoinTokenScheme) + *body;
  t.Salt = std::move(*salt);
  // The hash covers the whole token, scheme prefix included, so a later comparison must hash the
  // full string with the same salt.
  t.Hash = saltedHash(t.Salt, t.Token);
  // Read once, so ExpiresAt minus CreatedAt is exactly the TTL.
  const Time now = cfg_.Clock();
  t.ID = NewUUIDv4();
  t.Prefix = t.Token.substr(0, kJoinTokenPrefixLength);
  t.AgentID = req.AgentID;
  t.TTL = ttl;
  t.CreatedAt = now;
  t.ExpiresAt = now + ttl;
  t.MaxUses = req.MaxUses > 0 ? req.MaxUses : 1;
  t.UsedCount = 0;
  t.Metadata = req.Metadata;
  if (auto st = tokens_->Create(ctx, t); !st) {
    return Unexpected(Errorf("{}: {}", kErrInvalidProvider, st.error()));
  }
  return t;
}

Result<std::vector<JoinToken>> EmbeddedProvider::ListJoinTokens(
    const Context& ctx, const ListJoinTokensFilter& filter) {
  if (!Running()) return Unexpected(kErrProviderNotRunning);
  if (!tokens_) return Unexpected(kErrNoJoinTokenStore);
  auto list = tokens_->List(ctx, filter);
  if (!list) return Unexpected(Errorf("{}: {}", kErrInvalidProvider, list.error()));
  // Blanks the plain token in each entry, whatever the store returned.
  for (auto& t : *list) t.Token.clear();
  return list;
}

Status EmbeddedProvider::DeleteJoinToken(const Context& ctx, std::string_view id) {
  if (!Running()) return Unexpected(kErrProviderNotRunning);
  if (!tokens_) return Unexpected(kErrNoJoinTokenStore);
  auto st = tokens_->Delete(ctx, id);
  if (st) return Ok();
  if (Is(st.error(), kErrJoinTokenNotFound)) return st;
  return Unexpected(Errorf("{}: {}", kErrInvalidProvider, st.error()));
}

Status EmbeddedProvider::RotateSigningCA(const Context& ctx) {
  if (!Running()) return Unexpected(kErrProviderNotRunning);
  if (auto st = manager_->RotateSigningCA(ctx); !st) {
    return Unexpected(Errorf("{}: {}", kErrInvalidProvider, st.error()));
  }
  // The rotator's callback covers just its own rotations, so a manual one has to republish the
  // bundle itself; otherwise the new signing key would be missing from it.
  rebuildAndNotify();
  return Ok();
}

std::shared_ptr<CAManager> EmbeddedProvider::Manager() const {
  return Running() ? manager_ : nullptr;
}

std::shared_ptr<identity::JoinTokenStore> EmbeddedProvider::JoinTokens() const {
  return Running() ? tokens_ : nullptr;
}

// Counts registrations, not threads: a watcher whose context has ended is included until its task
// removes it.
int EmbeddedProvider::WatcherCount() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(watchers_.size());
}

Time EmbeddedProvider::StartedAt() const {
  std::shared_lock lock(mu_);
  return started_at_;
}

}  // namespace qmhub::identity
