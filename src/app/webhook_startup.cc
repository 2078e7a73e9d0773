#include "app/webhook_startup.h"

#include <string>
#include <utility>

#include "config/events.h"
#include "dbutil/sqlite.h"
#include "kit/files.h"
#include "kit/ids.h"
#include "kit/text.h"
#include "nats/limits.h"
#include "webhook/dispatcher.h"
#include "webhook/rest.h"

namespace qmhub::app {
namespace {

constexpr std::string_view kDataDir = "data";
constexpr std::string_view kStoreFile = "webhooks.db";
// The name of this server's durable consumer of the events for webhooks,
// made once and kept beside the store whose rows it goes with.
constexpr std::string_view kConsumerFile = "webhooks.consumer";
constexpr std::string_view kConsumerPrefix = "webhooks_";
// Events handed to the manager and not yet acknowledged, at most, and how
// long the broker waits for one's acknowledgement (handing an event over
// only writes its rows) before it offers it again, also after a restart.
constexpr int64_t kConsumerAckPending = 256;
constexpr Duration kConsumerAckWait = 10 * kSecond;

// The durable consumer's name of the server whose data directory holds
// dir: read from its file, or made and written there the first time.
Result<std::string> consumerName(const std::string& dir) {
  const std::string path = dir + "/" + std::string(kConsumerFile);
  if (FileExists(path)) {
    auto text = ReadFile(path);
    if (!text) return Unexpected(text.error());
    std::string name(TrimSpace(*text));
    if (auto st = nats::CheckName("consumer", name); !st) {
      return Unexpected(Errorf("{}: {}", path, st.error()));
    }
    return name;
  }
  std::string id = NewUUIDv4();
  std::erase(id, '-');
  std::string name = std::string(kConsumerPrefix) + id;
  if (auto st = AtomicReplace(path, name + "\n", 0600); !st) return Unexpected(st.error());
  return name;
}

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
  manager->DeliveryRetention = cfg.DeliveryRetention;
  if (auto st = manager->Start(ctx); !st) {
    (void)store->Close();  // the failure being returned is the one to report
    return Unexpected(Wrap(st.error(), "outbound webhook: manager start"));
  }

  // Read through a durable consumer of this server's own: what the manager
  // has not taken when the server stops or crashes, and what the bus got
  // meanwhile, comes at the next start; one taken twice gets no second row.
  auto durable = consumerName(std::string(kDataDir));
  if (!durable) {
    (void)manager->Stop(Context::Background());  // the failure being returned is the one to report
    (void)store->Close();  // the failure being returned is the one to report
    return Unexpected(Wrap(durable.error(), "outbound webhook: consumer name"));
  }
  const std::string subject = "qmhub." + std::string(cluster) + ".events.>";
  auto sub = subscriber->SubscribeHeld(
      ctx, subject,
      [m = manager](const Context& c, const std::shared_ptr<const events::Event>& e,
                    std::unique_ptr<events::EventReceipt>& receipt) {
        // Acknowledged once every matching subscription has its row, whatever
        // becomes of the deliveries (their rows tell); an event whose row
        // could not be written is offered again by the bus. The manager
        // keeps the receipt, so that the rows of the events arriving
        // meanwhile are written together.
        return m->HandleHeld(c, e, receipt);
      },
      {events::WithDurable(*durable), events::WithMaxAckPending(kConsumerAckPending),
       events::WithAckWait(kConsumerAckWait)});
  if (!sub) {
    (void)manager->Stop(Context::Background());  // the failure being returned is the one to report
    (void)store->Close();  // the failure being returned is the one to report
    return Unexpected(Wrap(sub.error(), "outbound webhook: subscribe"));
  }

  log.Info("outbound webhook subsystem started",
           logging::Int("max_concurrent_deliveries", cfg.MaxConcurrentDeliveries),
           logging::Int("max_retries", cfg.MaxRetries), logging::Str("consumer", *durable));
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
