#pragma once

// EmbeddedProvider: the one in-process object through which the server
// reaches identity. It owns the certificate authority and the rotator that
// renews its signing CA, a registry of attestors by attestation type, the
// join-token store (optional), the current trust bundle and the trust-bundle
// watchers.
//
//   EmbeddedProviderConfig cfg;
//   cfg.CAConfig.TrustDomain = "example.org";
//   cfg.Storage = storage;
//   cfg.JoinTokenStore = tokens;
//   auto p = NewEmbeddedProvider(std::move(cfg));
//   (*p)->Start(ctx);                       // once
//   auto svid = (*p)->IssueX509SVID(ctx, {.ID = agent_id});
//   auto watch = (*p)->WatchTrustBundle(watch_ctx);
//   (*watch)->Receive(watch_ctx);           // current bundle, then each rebuild
//   (*p)->Stop(stop_ctx);                   // once; closes every watcher
//
// The provider is running between a successful Start and Stop. Every
// operation other than construction, Start, Stop, TrustDomain, Manager,
// JoinTokens, WatcherCount and StartedAt answers kErrProviderNotRunning
// itself (unwrapped) when it is not; Manager and JoinTokens answer null.
// Failures of construction, start, issuance and join-token creation wrap
// kErrInvalidProvider.
//
// The bundle it publishes has the root CA as its only X.509 authority and
// exactly one JWT authority: the signing CA's public key under the key ID
// "qx-signing-<hex of the first eight bytes of the signing CA's serial>".
// Lock order: the provider's lock before the CA manager's.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "identity/attestor.h"
#include "identity/ca_manager.h"
#include "identity/ca_storage.h"
#include "identity/join_token.h"
#include "identity/jwt.h"
#include "identity/rotator.h"
#include "identity/spiffe_id.h"
#include "identity/svid.h"
#include "identity/trust_bundle.h"
#include "kit/channel.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"
#include "logging/logger.h"

namespace qmhub::identity {

// The longest join-token lifetime, and the one used when none is given.
inline constexpr Duration kMaxJoinTokenTTL = 24 * kHour;
inline constexpr Duration kDefaultJoinTokenTTL = 5 * kMinute;

struct EmbeddedProviderConfig {
  // Trust domain (required), key type, lifetimes; its Clock defaults to the
  // provider's.
  identity::CAConfig CAConfig;
  // Where the CA is kept (required).
  std::shared_ptr<CAStorage> Storage;
  // Period of the rotator's check; zero keeps the rotator's default (one
  // hour); negative makes Start fail.
  Duration RotatorInterval{0};
  // Empty means the system clock.
  identity::Clock Clock;
  // Default: the process logger.
  logging::Logger Logger;
  // Each registered under its Type().
  std::vector<std::shared_ptr<Attestor>> Attestors;
  // May be null: the join-token operations then fail with
  // kErrNoJoinTokenStore.
  std::shared_ptr<identity::JoinTokenStore> JoinTokenStore;
};

struct IssueX509SVIDRequest {
  SPIFFEID ID{};
  // Empty: the CA's key type.
  CAKeyType KeyType{};
  // Zero or negative: the CA's default SVID lifetime; capped at its maximum.
  Duration TTL{0};
  std::vector<std::string> DNSNames{};
  // Text forms ("127.0.0.1", "::1").
  std::vector<std::string> IPAddresses{};
  std::string Hint{};
};

struct IssueJWTSVIDRequest {
  SPIFFEID ID{};
  std::vector<std::string> Audience{};
  // Zero or negative: the CA's default SVID lifetime; capped at its maximum.
  Duration TTL{0};
  std::string Hint{};
  Claims ExtraClaims{};
};

struct CreateJoinTokenRequest {
  // Zero or negative: 5 minutes; above 24 hours is refused.
  Duration TTL{0};
  std::string AgentID{};
  // Zero or negative: 1.
  int64_t MaxUses = 0;
  std::map<std::string, std::string> Metadata{};
};

struct AttestRequest {
  AttestorType Type{};
  std::string Data{};
};

// A watcher's mailbox: one slot, closed when the watcher's context ends or
// at Stop.
using TrustBundleChannel = Channel<TrustBundle>;

class EmbeddedProvider {
 public:
  EmbeddedProvider(const EmbeddedProvider&) = delete;
  EmbeddedProvider& operator=(const EmbeddedProvider&) = delete;
  // Stops the provider (waiting for the rotator) and its watcher tasks.
  ~EmbeddedProvider();

  // Once: initialises the CA, builds the bundle, starts the rotator (which
  // runs until ctx ends or Stop). A second call: "...: already started";
  // after Stop: "...: provider already stopped (build a fresh one)".
  Status Start(const Context& ctx);
  // Once (later calls succeed at once): stops the rotator within ctx and
  // closes every watcher channel whatever the rotator's answer was.
  Status Stop(const Context& ctx);

  bool Running() const { return started_.load() && !stopped_.load(); }
  Status Health(const Context& ctx) const;
  const std::string& TrustDomain() const { return manager_->Config().TrustDomain; }

  // A deep copy of the current bundle.
  Result<TrustBundle> GetTrustBundle(const Context& ctx) const;
  // A one-slot channel primed with the current bundle and offered each
  // rebuilt one without waiting (a slot still holding an unread bundle keeps
  // it). Closed when ctx ends or at Stop.
  Result<std::shared_ptr<TrustBundleChannel>> WatchTrustBundle(const Context& ctx);

  Result<X509SVID> IssueX509SVID(const Context& ctx, const IssueX509SVIDRequest& req);
  Result<JWTSVID> IssueJWTSVID(const Context& ctx, const IssueJWTSVIDRequest& req);
  Result<AttestResult> Attest(const Context& ctx, const AttestRequest& req);

  // The answer carries the plain token; it is never available again.
  Result<JoinToken> CreateJoinToken(const Context& ctx, const CreateJoinTokenRequest& req);
  Result<std::vector<JoinToken>> ListJoinTokens(const Context& ctx,
                                                const ListJoinTokensFilter& filter);
  // An unknown ID answers the store's kErrJoinTokenNotFound unchanged.
  Status DeleteJoinToken(const Context& ctx, std::string_view id);

  // Rotates the signing CA now and republishes the bundle (a failed rebuild
  // is only logged).
  Status RotateSigningCA(const Context& ctx);

  // The CA manager and the store while running; null otherwise.
  std::shared_ptr<CAManager> Manager() const;
  std::shared_ptr<identity::JoinTokenStore> JoinTokens() const;
  int WatcherCount() const;
  Time StartedAt() const;

  // The effective configuration (defaults filled in).
  const EmbeddedProviderConfig& Config() const { return cfg_; }

 private:
  friend Result<std::unique_ptr<EmbeddedProvider>> NewEmbeddedProvider(EmbeddedProviderConfig cfg);

  struct Watcher;

  EmbeddedProvider(EmbeddedProviderConfig cfg, std::shared_ptr<CAManager> manager,
                   std::map<AttestorType, std::shared_ptr<Attestor>> attestors);

  Result<TrustBundle> buildBundle() const;
  void rebuildAndNotify();
  void watchTask(Context ctx, std::shared_ptr<Watcher> w);
  void joinWatcherTasks();

  const EmbeddedProviderConfig cfg_;
  const std::shared_ptr<CAManager> manager_;
  std::unique_ptr<CARotator> rotator_;  // set by a successful Start
  const std::map<AttestorType, std::shared_ptr<Attestor>> attestors_;
  const std::shared_ptr<identity::JoinTokenStore> tokens_;

  // Guards bundle_, watchers_, closed_, started_at_ and tasks_.
  mutable std::shared_mutex mu_;
  std::optional<TrustBundle> bundle_;
  std::map<uint64_t, std::shared_ptr<Watcher>> watchers_;
  uint64_t next_watcher_ = 0;
  // Set by Stop: no watcher is registered after it.
  bool closed_ = false;
  Time started_at_;
  // The clean-up tasks that have not been joined yet.
  std::vector<std::shared_ptr<Watcher>> tasks_;

  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  // The once-guard of Stop's body.
  std::atomic<bool> stop_ran_{false};
};

// Validates, fills the defaults, builds the CA manager and the attestor
// registry; starts nothing.
Result<std::unique_ptr<EmbeddedProvider>> NewEmbeddedProvider(EmbeddedProviderConfig cfg);

// "qx-signing-" and the lower-case hexadecimal of the first eight bytes (all
// when fewer) of the certificate's serial number, big-endian without leading
// zero bytes; empty for no certificate.
std::string SigningKeyID(const Certificate& signing_ca);

}  // namespace qmhub::identity
