#pragma once

// GitOps at start-up (gitops.webhook.enabled): the roll-back store
// (data/rollback.db) and the verification store (data/verifications.db),
// the roll-back engine with the git revert executor, the per-provider
// webhook authenticators and the receiver on its own listener, publishing
// through the event bus when it runs; and the GitOps REST resource over the
// engine and the verification store.
//
//   auto rt = startGitOps(ctx, cfg.GitOps.Webhook, publisher, log);   // "gitops: %w" upstream
//   opts.Resources.gitops = GitOpsRESTResource(*rt);                  // also without a runtime
//   ...
//   rt->stop(ctx30s, log);

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "events/publisher.h"
#include "gitops/rollback.h"
#include "gitops/rollback_store.h"
#include "gitops/verification.h"
#include "gitops/webhook.h"
#include "kit/context.h"
#include "kit/error.h"
#include "logging/logger.h"
#include "server/http_handler.h"

namespace qmhub::config {
struct Config;
struct GitOpsWebhookConfig;
struct GitOpsSourceAuthConfig;
}  // namespace qmhub::config

namespace qmhub::app {

inline constexpr Duration kGitOpsStopBudget = 30 * kSecond;

struct gitOpsRuntime {
  std::shared_ptr<gitops::rollback::Engine> Rollback;
  std::shared_ptr<gitops::rollback::SQLiteStore> RollbackStore;
  std::shared_ptr<gitops::verification::ResultStore> Verifications;
  std::shared_ptr<gitops::verification::SQLiteResultStore> VerificationsDB;
  std::unique_ptr<gitops::Receiver> WebhookReceiver;
  // Kept alive for the receiver's emitter.
  std::shared_ptr<events::EventPublisher> Publisher;

  // Stops the receiver within ctx, then closes both stores; every step runs
  // and each failure is logged at warning with "err".
  void stop(const Context& ctx, const logging::Logger& log);
};

// Builds and starts the part (enabled false: no runtime, no error); a null
// publisher: webhooks are accepted and nothing is published. Errors:
// "gitops: data dir: %w", "gitops rollback: store: %w",
// "gitops verification: store: %w", "gitops rollback: register git
// executor: %w", "gitops webhook: auth specs: %w", "gitops webhook: build
// authenticators: %w", "gitops webhook: start: %w"; nothing stays open after
// a failure. The data directory is "data" under the working directory.
//
// keySource names the master key that seals the git access tokens of the
// roll-back store ("gitops rollback: master key: %w"); empty, they are kept
// in memory only, and a warning says so.
Result<std::shared_ptr<gitOpsRuntime>> startGitOps(
    const Context& ctx, const config::GitOpsWebhookConfig& cfg,
    std::shared_ptr<events::EventPublisher> publisher, const logging::Logger& log,
    std::string_view keySource = {});

// The server's master-key source for the roll-back store: identity's
// encryption_key, else the master_key of the first encrypted-file secrets
// backend (secrets enabled); empty when neither is set.
std::string rollbackKeySource(const config::Config& cfg);

// "argocd", "flux", "github" or "gitlab"; else "gitops webhook: unknown
// provider %q".
Result<gitops::Provider> providerFromString(std::string_view text);

// The sources by provider, their settings unchanged.
Result<std::map<gitops::Provider, gitops::AuthSpec>> authSpecsFromConfig(
    const std::map<std::string, config::GitOpsSourceAuthConfig>& sources);

// The GitOps REST resource over the runtime's engine and verification store;
// without a runtime every route answers 503.
server::RouteRegistrar GitOpsRESTResource(const std::shared_ptr<gitOpsRuntime>& rt);

}  // namespace qmhub::app
