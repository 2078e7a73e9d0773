#pragma once

// The secrets broker at start-up: the backends, the router, the lease
// manager, the optional sealed cache and the auditor chain, built from the
// secrets section and started in order; the principal extractor; and the two
// bridges that hand every secret access on to the event bus and to the audit
// trail.
//
//   auto rt = startSecrets(ctx, store.get(), event_bridge, store_bridge, metrics,
//                          cfg.Secrets, log);          // "secrets: %w" upstream
//   ... rt->Broker, rt->Transit, rt->LeaseMgr ...
//   rt->stop(ctx10s, log);

#include <memory>
#include <optional>
#include <vector>

#include "audit/auditor.h"
#include "events/audit.h"
#include "events/event.h"
#include "kit/context.h"
#include "kit/error.h"
#include "logging/logger.h"
#include "secrets/audit.h"
#include "secrets/broker.h"
#include "secrets/cache.h"
#include "secrets/lease_manager.h"
#include "secrets/transit.h"
#include "server/http_handler.h"

namespace qmhub::config {
struct SecretsConfig;
struct SecretsBackendConfig;
}  // namespace qmhub::config
namespace qmhub::state {
class Store;
}  // namespace qmhub::state
namespace qmhub::secrets::vault {
class Backend;
}  // namespace qmhub::secrets::vault

namespace qmhub::app {

struct eventsRuntime;

// The stop budget of the secrets parts at shutdown.
inline constexpr Duration kSecretsStopBudget = 10 * kSecond;

struct secretsRuntime {
  std::shared_ptr<secrets::Broker> Broker;
  // The first Vault backend in configuration order; absent without one.
  std::shared_ptr<secrets::TransitBackend> Transit;
  std::shared_ptr<secrets::LeaseManager> LeaseMgr;
  std::shared_ptr<secrets::SecretCache> Cache;  // absent when the cache is off
  std::vector<std::shared_ptr<secrets::SecretBackend>> Backends;
  std::shared_ptr<secrets::BufferedAuditor> AuditBuffer;  // absent without a ring

  // Broker (and with it every backend), lease manager, cache, each under
  // ctx; each failure is logged at warning level and the next still runs.
  void stop(const Context& ctx, const logging::Logger& log) const;
};

// secrets.enabled false: one info line, no runtime and no error. Nothing is
// left running when it fails. The store must outlive the runtime.
Result<std::shared_ptr<secretsRuntime>> startSecrets(
    const Context& ctx, state::Store* store, std::shared_ptr<secrets::Auditor> event_bridge,
    std::shared_ptr<secrets::Auditor> store_bridge, std::shared_ptr<secrets::Metrics> metrics,
    const config::SecretsConfig& cfg, const logging::Logger& log);

// Starts the built parts in order: broker (and its backends), cache, lease
// manager. A failure stops what this call started ("secrets: broker start:
// %w", "secrets: cache start: %w", "secrets: lease manager start: %w").
Status startSecretsParts(const Context& ctx, const secretsRuntime& rt);

// The secrets REST resource over the runtime's broker, transit backend and
// lease manager; without a runtime its routes answer 503 with their texts.
server::RouteRegistrar SecretsRESTResource(const std::shared_ptr<secretsRuntime>& rt);

// The share of the HTTP workers a request counts against, per secrets
// backend: "/api/v1/secrets (backend vault)" for a secret (or a listed
// prefix) that routes to the backend "vault", so that a stalled Vault holds
// only its own share and the local backends keep answering; every other
// request by its first segment under /api/v1. Without a runtime: by the
// segment alone.
std::function<std::string(const http::Request&)> SecretsResourceOf(
    const std::shared_ptr<secretsRuntime>& rt);

// startSecrets with the bridges the running parts allow: the event bridge
// when the bus runs with its audit emitter, the store bridge when the audit
// trail runs (its auditor given).
Result<std::shared_ptr<secretsRuntime>> startSecretsWithBridges(
    const Context& ctx, state::Store* store, const std::shared_ptr<eventsRuntime>& events,
    std::shared_ptr<audit::Auditor> audit_trail, std::shared_ptr<secrets::Metrics> metrics,
    const config::SecretsConfig& cfg, const logging::Logger& log);

// The Vault backend of one entry of type vault, logging through log;
// retries, the renewal fraction and the clock keep the backend's defaults.
Result<std::unique_ptr<secrets::vault::Backend>> buildVaultBackend(
    const config::SecretsBackendConfig& entry, const logging::Logger& log);

struct builtAuditor {
  std::shared_ptr<secrets::Auditor> Auditor;
  std::shared_ptr<secrets::BufferedAuditor> Ring;  // absent without one
};

// The log auditor (sampled when the fraction is strictly between 0 and 1),
// then the ring, the event bridge and the store bridge, each when present;
// sampling thins only the log.
Result<builtAuditor> buildAuditor(int64_t buffer_size, std::shared_ptr<secrets::Auditor> event_bridge,
                                  std::shared_ptr<secrets::Auditor> store_bridge,
                                  const logging::Logger* log, double sampling_fraction);

// The caller of a request from the API principal in ctx: User = its ID,
// AgentID and SPIFFEID = its "agent_id" and "spiffe_id" metadata. Without
// one, the empty principal.
secrets::Principal extractSecretsPrincipal(const Context& ctx);

// Forwards access events to the bus as audit events; a failed publish is a
// warning and never fails the operation.
class secretsAuditEventBridge final : public secrets::Auditor {
 public:
  secretsAuditEventBridge(std::shared_ptr<events::AuditEmitter> emitter,
                          std::optional<logging::Logger> logger = {});
  // For tests: an emitting function in place of the emitter.
  using EmitFunc = std::function<Status(const Context&, const events::AuditEventInput&)>;
  secretsAuditEventBridge(EmitFunc emit, std::optional<logging::Logger> logger = {});
  void Emit(const Context& ctx, const secrets::SecretAccessEvent& event) override;

 private:
  EmitFunc emit_;
  logging::Logger logger_;
};

// Writes access events to the audit trail.
class secretsAuditStoreBridge final : public secrets::Auditor {
 public:
  explicit secretsAuditStoreBridge(std::shared_ptr<audit::Auditor> auditor)
      : auditor_(std::move(auditor)) {}
  void Emit(const Context& ctx, const secrets::SecretAccessEvent& event) override;

 private:
  std::shared_ptr<audit::Auditor> auditor_;
};

// The event's data: "duration_ns" always, "secret_op_timestamp" (nine
// fraction digits) when the time is set, "masked_payload" when present.
events::Data bridgeData(const secrets::SecretAccessEvent& event);
// "backend", "path", "lease_id" when set and "duration_ns" when above zero;
// absent when none applies.
std::optional<audit::Metadata> secretsAuditMetadata(const secrets::SecretAccessEvent& event);
// The recorded actor: the SPIFFE id, else the agent id, else the user.
std::string secretsActor(const secrets::Principal& p);

}  // namespace qmhub::app
