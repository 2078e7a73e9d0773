#pragma once

// The outbound webhooks at start-up: their own store (data/webhooks.db), the
// signed HTTP dispatcher behind a per-endpoint circuit breaker, the manager
// over both, and the bus subscription that hands it every event of the
// cluster; and the subscriptions REST resource over the running part.
//
//   auto rt = startOutboundWebhook(ctx, cfg.NATS.ClusterName, events->Subscriber.get(), log,
//                                  cfg.Webhook.Outbound);      // "outbound webhook: %w" upstream
//   opts.Resources.webhooks = WebhooksRESTResource(*rt);         // also without a runtime
//   ...
//   rt->stop(ctx30s, log);

#include <atomic>
#include <memory>
#include <string_view>

#include "events/subscriber.h"
#include "kit/context.h"
#include "kit/error.h"
#include "logging/logger.h"
#include "server/http_handler.h"
#include "webhook/manager.h"
#include "webhook/store.h"

namespace qmhub::config {
struct WebhookOutboundConfig;
}  // namespace qmhub::config

namespace qmhub::app {

struct webhookOutboundRuntime {
  std::shared_ptr<webhook::Manager> Manager;
  std::shared_ptr<webhook::SQLiteStore> Store;
  std::shared_ptr<events::Subscription> Sub;

  // Ends the bus subscription, stops the manager within ctx and closes the
  // store; each failure is logged at warning with "err". Effective once.
  void stop(const Context& ctx, const logging::Logger& log);

 private:
  std::atomic<bool> stopped_{false};
};

// Builds and starts the part (enabled false: no runtime, no error). Errors:
// "outbound webhook: data dir: %w", "outbound webhook: store: %w",
// "outbound webhook: manager start: %w", "outbound webhook: subscribe: %w".
// The data directory is "data" under the working directory.
Result<std::shared_ptr<webhookOutboundRuntime>> startOutboundWebhook(
    const Context& ctx, std::string_view cluster, events::EventSubscriber* subscriber,
    const logging::Logger& log, const config::WebhookOutboundConfig& cfg);

// The subscriptions REST resource over the runtime's store and manager;
// without a runtime every route answers 503.
server::RouteRegistrar WebhooksRESTResource(const std::shared_ptr<webhookOutboundRuntime>& rt);

}  // namespace qmhub::app
