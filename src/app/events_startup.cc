/*
 * Assembles the event system from its configuration and adapts it for the control plane and the
 * REST routes. startEvents opens the SQL store first, then starts the publisher, the subscriber
 * and the retention enforcer, each only when enabled; they all work on that one store through bare
 * pointers. eventsRuntime::stop therefore closes the store after everything else. The adapter at
 * the top translates between the control plane's event type and the bus's, in both directions.
 */
#include "app/events_startup.h"

#include <utility>
#include <vector>

#include "config/events.h"
#include "config/nats.h"
#include "events/rest.h"
#include "kit/dynamic.h"
#include "nats/manager.h"
#include "state/store.h"

namespace qmhub::app {
namespace {

// The registry's event over the bus's: data members travel as compact JSON
// text and are read back into values.
class ControlPlanePublisher final : public controlplane::EventPublisher {
 public:
  explicit ControlPlanePublisher(std::shared_ptr<events::EventPublisher> publisher)
      : publisher_(std::move(publisher)) {}

  // The bus's own constructor fills in the id, time and severity, so events made here match those
  // made on the bus directly. Data stays empty for the caller to fill with JSON text.
  Result<controlplane::Event> NewEvent(std::string_view type, std::string_view source) override {
    auto e = events::NewEvent(type, source);
    if (!e) return Unexpected(e.error());
    controlplane::Event out;
    out.ID = e->ID;
    out.Type = e->Type.String();
    out.Source = e->Source;
    out.Timestamp = e->Time;
    out.Severity = e->Severity.value();
    return out;
  }

  // Rebuilds the bus event field by field. A single data value that does not parse fails the call
  // with its key named, and nothing is published.
  Status Publish(const Context& ctx, const controlplane::Event& event) override {
    events::Event e;
    e.ID = event.ID;
    e.Type = events::EventType(event.Type);
    e.Source = event.Source;
    e.Time = event.Timestamp;
    e.Severity = events::Severity(static_cast<uint8_t>(event.Severity));
    // With no members, the optional Data stays unset instead of becoming an empty map.
    if (!event.Data.empty()) {
      auto& data = e.Data.emplace();
      for (const auto& [key, raw] : event.Data) {
        // The raw text 3 becomes a number and "abc" in quotes a string; a bare abc is not JSON and
        // is refused.
        auto v = ParseDynamicJSON(raw);
        if (!v) return Unexpected(Errorf("events: data {}: {}", key, v.error()));
        data.emplace(key, std::move(*v));
      }
    }
    return publisher_->Publish(ctx, e);
  }

 private:
  std::shared_ptr<events::EventPublisher> publisher_;
};

}  // namespace

void eventsRuntime::stop(const Context& ctx, const logging::Logger& log) {
  // The exchange lets just one caller through. A second, concurrent call returns at once, possibly
  // before the first has finished stopping things.
  if (stopped_.exchange(true)) return;
  auto step = [&](std::string_view msg, const Status& st) {
    if (!st) log.Warn(msg, logging::Err(st.error()));
  };
  // Disabled parts are null and skipped. A failed step is logged and the next still runs, so the
  // store gets closed in any case.
  if (Subscriber) step("events: subscriber stop", Subscriber->Stop(ctx));
  if (Publisher) step("events: publisher stop", Publisher->Stop(ctx));
  if (Retention) step("events: retention stop", Retention->Stop(ctx));
  if (Store) step("events: store close", Store->Close());
}

Result<std::shared_ptr<eventsRuntime>> startEvents(
    const Context& ctx, state::Store* store, nats::Manager& nats, const events::Metrics& metrics,
    events::LeaderCheck leader, const logging::Logger& log, const config::EventsConfig& cfg,
    const config::NATSConfig& nats_cfg, std::string node) {
  // Disabled is a success with a null runtime, so callers must test the pointer;
  // EventsRESTResource accepts null.
  if (!cfg.Enabled) {
    log.Info("events: disabled in config; skipping");
    return std::shared_ptr<eventsRuntime>();
  }
  auto rt = std::make_shared<eventsRuntime>();
  rt->Cluster = nats_cfg.ClusterName;
  auto bridge = events::NewSQLEventStore(store, std::move(node));
  if (!bridge) return Unexpected(bridge.error());
  rt->Store = std::move(*bridge);

  const bool pub_on = cfg.Publisher.Enabled;
  const bool sub_on = cfg.Subscriber.Enabled;
  std::shared_ptr<nats::JetStreamContext> js;
  // JetStream is requested only for the publisher or subscriber. Retention alone runs on the store
  // and starts without it.
  if (pub_on || sub_on) {
    // Every subject of the bus carries the cluster name: a name the bus
    // refuses would fail every publish and every subscription.
    if (auto st = events::ValidateClusterName(rt->Cluster); !st) return Unexpected(st.error());
    auto j = nats.JetStream();
    if (!j) return Unexpected(Wrap(j.error(), "events: jetstream"));
    js = std::move(*j);
  }
  // Looks at the runtime when called, so it stops whatever has been started by then and skips null
  // parts.
  auto undo = [&] {
    // the failure being returned is the one to report
    if (rt->Subscriber) (void)rt->Subscriber->Stop(ctx);
    if (rt->Publisher) (void)rt->Publisher->Stop(ctx);
  };

  if (pub_on) {
    std::vector<events::PublisherOption> opts = {
        events::WithBufferSize(cfg.Publisher.BufferSize),
        events::WithFlushTimeout(cfg.Publisher.FlushTimeout), events::WithLogger(log),
        events::WithMetrics(metrics)};
    if (cfg.Publisher.StoreFirst) opts.push_back(events::WithStore(rt->Store.get()));
    rt->Publisher = events::NewJetStreamPublisher(js, rt->Cluster, opts);
    // No other part is running yet, so a failure here has nothing else to undo.
    if (auto st = rt->Publisher->Start(ctx); !st) {
      return Unexpected(Wrap(st.error(), "events: publisher start"));
    }
    // Keeps a bare pointer to the publisher, which must therefore live as long as the emitter.
    rt->AuditEmitter = std::make_shared<events::AuditEmitter>(rt->Publisher.get(), log);
  }
  if (sub_on) {
    rt->Subscriber = events::NewJetStreamSubscriber(
        js, {events::WithSubscriberStore(rt->Store.get()), events::WithSubscriberLogger(log),
             events::WithDedupSize(cfg.Subscriber.DedupSize)});
    if (auto st = rt->Subscriber->Start(ctx); !st) {
      // Dropped first so that undo does not stop a subscriber that failed to start; undo then
      // stops the publisher, if there is one.
      rt->Subscriber.reset();
      undo();
      return Unexpected(Wrap(st.error(), "events: subscriber start"));
    }
  }
  if (cfg.Retention.Enabled) {
    std::vector<events::RetentionPolicy> policies;
    policies.reserve(cfg.Retention.Policies.size());
    for (const auto& p : cfg.Retention.Policies) {
      policies.push_back({events::EventType(p.Type), p.MaxAge, p.MaxCount});
    }
    auto r = events::NewRetentionEnforcer({events::WithRetentionStore(rt->Store.get()),
                                           events::WithRetentionPolicies(std::move(policies)),
                                           events::WithRetentionInterval(cfg.Retention.Interval),
                                           events::WithRetentionJitter(cfg.Retention.Jitter),
                                           events::WithRetentionLogger(log),
                                           events::WithRetentionLeaderCheck(std::move(leader))});
    if (!r) {
      undo();
      return Unexpected(Wrap(r.error(), "events: retention"));
    }
    rt->Retention = std::move(*r);
    // If this fails, the subscriber and publisher are already running and have to be stopped
    // before the error goes back.
    if (auto st = rt->Retention->Start(ctx); !st) {
      undo();
      return Unexpected(Wrap(st.error(), "events: retention start"));
    }
  }
  log.Info("events: enabled", logging::Bool("publisher_enabled", pub_on),
           logging::Bool("subscriber_enabled", sub_on),
           logging::Bool("retention_enabled", cfg.Retention.Enabled),
           logging::Bool("store_first", cfg.Publisher.StoreFirst),
           logging::Str("cluster", rt->Cluster));
  return rt;
}

std::shared_ptr<controlplane::EventPublisher> NewControlPlaneEventPublisher(
    std::shared_ptr<events::EventPublisher> publisher) {
  // Passes null through, because an adapter around a null publisher would crash on its first
  // Publish.
  if (!publisher) return nullptr;
  return std::make_shared<ControlPlanePublisher>(std::move(publisher));
}

// A null runtime still gives a registrar, whose handler has neither store nor publisher. The
// returned function shares ownership of the handler, so it stays valid after this call.
server::RouteRegistrar EventsRESTResource(const std::shared_ptr<eventsRuntime>& rt) {
  auto handler =
      std::make_shared<events::RESTHandler>(rt ? rt->Store : nullptr, rt ? rt->Publisher : nullptr);
  return [handler](http::Router& r) { return handler->Register(r); };
}

}  // namespace qmhub::app
