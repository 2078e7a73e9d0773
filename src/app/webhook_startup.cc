#include "app/webhook_startup.h"

#include <string>
#include <utility>

#include "config/events.h"
#include "dbutil/sqlite.h"
#include "kit/files.h"
#include "webhook/dispatcher.h"
#include "webhook/rest.h"

namespace qmhub::app {
namespace {

constexpr std::string_view kDataDir = "data";
constexpr std::string_view kStoreFile = "webhooks.db";

}  // namespace

void webhookOutboundRuntime::stop(const Context& ctx, const logging::Logger& log) {
  if (stopped_.exchange(true)) return;
  if (Sub) {
    if (auto st = Sub->Unsubscribe(); !st) {
      log.Warn("outbound webhook: unsubscribe", logging::Err(st.error()));
    }
  }
  if (Manager) {
    if (auto st = Manager->Stop(ctx); !st) {
      log.Warn("outbound webhook: manager stop", logging::Err(st.error()));
    }
  }
  if (Store) {
    if (auto st = Store->Close(); !st) {
      log.Warn("outbound webhook: store close", logging::Err(st.error()));
    }
  }
}

Result<std::shared_ptr<webhookOutboundRuntime>> startOutboundWebhook(
    const Context& ctx, std::string_view cluster, events::EventSubscriber* subscriber,
    const logging::Logger& log, const config::WebhookOutboundConfig& cfg) {
  if (!cfg.Enabled) return std::shared_ptr<webhookOutboundRuntime>();
  if (subscriber == nullptr) {
    return Unexpected(Error("outbound webhook: the event bus has no subscriber"));
  }
  if (auto st = MakeDirs(std::string(kDataDir), 0750); !st) {
    return Unexpected(Wrap(st.error(), "outbound webhook: data dir"));
  }
  auto opened = webhook::NewSQLiteStore(std::string(kDataDir) + "/" + std::string(kStoreFile),
                                        {dbutil::WithTightenedLog(log, "outbound webhook")});
  if (!opened) return Unexpected(Wrap(opened.error(), "outbound webhook: store"));
  std::shared_ptr<webhook::SQLiteStore> store = std::move(*opened);

  auto http = std::make_shared<webhook::HTTPDispatcher>();
  http->DefaultTimeout = cfg.Timeout;
  auto breaker = std::make_shared<webhook::CircuitBreaker>();
  breaker->Inner = http;

  auto manager = std::make_shared<webhook::Manager>();
  manager->Store = store;
  manager->Dispatcher = breaker;
  manager->Logger = log;
  manager->MaxConcurrentDeliveries = cfg.MaxConcurrentDeliveries;
  manager->MaxPayloadBytes = cfg.MaxPayloadSize;
  manager->RefreshInterval = cfg.RefreshInterval;
  manager->Retry = {.BaseBackoff = cfg.RetryBackoff, .MaxBackoff = Duration{0}, .Jitter = 0};
  if (auto st = manager->Start(ctx); !st) {
    (void)store->Close();
    return Unexpected(Wrap(st.error(), "outbound webhook: manager start"));
  }

  const std::string subject = "qmhub." + std::string(cluster) + ".events.>";
  auto sub =
      subscriber->Subscribe(ctx, subject, [m = manager](const Context& c, const events::Event& e) {
        // Acknowledged once every matching subscription has its row, whatever
        // becomes of the deliveries (their rows tell); an event whose row
        // could not be written is offered again by the bus.
        return m->Handle(c, e);
      });
  if (!sub) {
    (void)manager->Stop(Context::Background());
    (void)store->Close();
    return Unexpected(Wrap(sub.error(), "outbound webhook: subscribe"));
  }

  log.Info("outbound webhook subsystem started",
           logging::Int("max_concurrent_deliveries", cfg.MaxConcurrentDeliveries),
           logging::Int("max_retries", cfg.MaxRetries));
  auto rt = std::make_shared<webhookOutboundRuntime>();
  rt->Manager = std::move(manager);
  rt->Store = std::move(store);
  rt->Sub = std::move(*sub);
  return rt;
}

server::RouteRegistrar WebhooksRESTResource(const std::shared_ptr<webhookOutboundRuntime>& rt) {
  auto handler = std::make_shared<webhook::Handler>(
      webhook::Providers{.Store = rt ? rt->Store : nullptr, .Manager = rt ? rt->Manager : nullptr});
  return [handler](http::Router& r) { return handler->Register(r); };
}

}  // namespace qmhub::app
