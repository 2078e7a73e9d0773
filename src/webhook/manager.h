#pragma once

// The webhook manager turns bus events into HTTP deliveries. It keeps the
// enabled subscriptions of the store in memory (reloaded periodically and on
// request), and for each event it is handed it encodes the event once,
// refuses it when too large, picks every subscription whose patterns match
// the event type, records a pending delivery together with the body, and
// runs the attempts on a task of its own, at most MaxConcurrentDeliveries at
// once. Every status a delivery passes through is saved in the store.
//
// Handing an event over never waits for a slot: the deliveries queue per
// subscription, and the slots go round the subscriptions in turn, none
// holding more than an equal part of them (MaxConcurrentDeliveries divided
// by the number of enabled subscriptions, at least one), so an endpoint
// that never answers cannot hold up the others. An event handed over again
// (the bus redelivers) reaches no subscription that already has its row.
//
// Events from the bus come through HandleHeld, which keeps the event's
// settlement: the rows of the events handed over meanwhile are written
// together, in one transaction, by the manager's intake task, and only then
// is each event acknowledged, so that the bus never waits for a commit per
// event and an acknowledged event always has its rows. The attempts run on
// a pool of delivery tasks (one per slot at most) that ends idle ones.
//
// An endpoint whose circuit is open is not sent to: its deliveries wait for
// the circuit to let them through, without spending attempts, at most
// CircuitWait in a row (then they end "failed"). A periodic task deletes
// the deliveries that ended longer than DeliveryRetention ago, a small
// batch at a time.
//
// Nothing accepted is lost at a restart: Stop (or a crash) leaves every
// unfinished delivery "pending" or "retrying" with the attempts that
// finished, and Start resumes them with their stored body, the same
// delivery id and the subscription's current settings; a subscription
// deleted or disabled meanwhile ends them "failed".
//
//   Manager m;
//   m.Store = store;                  // required
//   m.Dispatcher = breaker;           // required
//   m.Start(ctx);                     // first Refresh; its error
//   subscriber->Subscribe(ctx, "qmhub.default.events.>",
//                         [&](const Context& c, const events::Event& e) {
//                           return m.Handle(c, e);
//                         });
//   ...
//   m.Stop(ctxWithDeadline);          // waits for running deliveries

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "events/event.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"
#include "logging/logger.h"
#include "webhook/dispatcher.h"
#include "webhook/store.h"

namespace qmhub::events {
class EventReceipt;
}  // namespace qmhub::events

namespace qmhub::webhook {

// What the subscriptions REST resource needs of the manager.
class WebhookManager {
 public:
  virtual ~WebhookManager() = default;
  // Reloads the enabled subscriptions.
  virtual Status Refresh(const Context& ctx) = 0;
  // Sends one test delivery to the subscription and records it.
  virtual Result<DeliveryRecord> TestSubscription(const Context& ctx, std::string_view id) = 0;
};

class Manager final : public WebhookManager {
 public:
  // The settings are read once, by Start.
  std::shared_ptr<SubscriptionStore> Store;
  std::shared_ptr<webhook::Dispatcher> Dispatcher;
  // Default-constructed: the process's default logger.
  logging::Logger Logger;
  // 0 or less: 32.
  int64_t MaxConcurrentDeliveries = 0;
  // 0 or less: 1 MiB.
  int64_t MaxPayloadBytes = 0;
  // 0 or less: no periodic reload.
  Duration RefreshInterval{0};
  // Zero values: the defaults of jitteredBackoff.
  RetryPolicy Retry;
  // Absent: time-ordered UUIDs (version 7).
  std::function<std::string()> IDGen;
  // Absent: the system clock.
  std::function<Time()> Now;
  // Absent: a uniform random fraction in [0, 1).
  std::function<double()> Jitterer;
  // How long a delivery waits in a row for its endpoint's open circuit to
  // let it through before it ends "failed"; 0 or less: 24 h.
  Duration CircuitWait{0};
  // Ended deliveries older than this are deleted; 0 or less: none is.
  Duration DeliveryRetention{0};
  // How often the deletion runs (also once at start); 0 or less: 10 min.
  Duration RetentionInterval{0};
  // Rows deleted per transaction; 0 or less: 500.
  int64_t RetentionBatch = 0;

  Manager();
  // Ends the refresh task; running deliveries finish by themselves.
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Once; later calls return the first call's result. Errors:
  // "outbound: manager: Store is required", "outbound: manager: Dispatcher
  // is required", the first Refresh's error. Then the deliveries a stop or
  // a crash left unfinished are resumed in the background.
  Status Start(const Context& ctx);
  // Once; later calls succeed. Ends the refresh task, cuts every delivery
  // short (leaving its row resumable) and waits for the running ones to
  // save their rows, or until ctx ends (its error; they go on alone).
  Status Stop(const Context& ctx);
  // "outbound: refresh subscriptions: %w"; the cached list stays then.
  Status Refresh(const Context& ctx) override;
  // Fans the event out to every matching enabled subscription: stores the
  // rows and queues the deliveries, never waiting for a slot. Delivery
  // failures end up in the rows; the error is that of a row that could not
  // be written ("outbound: accept event %q: %w", after trying every
  // subscription), so that the bus can offer the event again: the
  // subscriptions that have their row by then skip it.
  Status Handle(const Context& ctx, const events::Event& event);
  // As Handle, for the bus's held-settlement handler: with a receipt, the
  // manager takes it and returns at once; the event's rows are written with
  // those of the other events handed over meanwhile, and the receipt is
  // settled then: Done once they are written, HandBack (after a pause) when
  // they could not be, or at a stop before they were. Without a receipt,
  // Handle.
  Status HandleHeld(const Context& ctx, const std::shared_ptr<const events::Event>& event,
                    std::unique_ptr<events::EventReceipt>& receipt);
  // One attempt, never retried, whatever the subscription's state and
  // patterns. Errors: the store's, "outbound: subscription %q not found",
  // "outbound: build test payload: %w", "outbound: save test delivery: %w".
  Result<DeliveryRecord> TestSubscription(const Context& ctx, std::string_view id) override;

  // Whether an event type matches one of the patterns (path-style globs, so
  // "*" never crosses "/"; a malformed pattern matches nothing).
  static bool Matches(const std::vector<std::string>& patterns, std::string_view event_type);

 private:
  struct Core;

  std::mutex mu_;
  bool started_ = false;
  Status start_result_;
  bool stopped_ = false;
  std::shared_ptr<Core> core_;
  CancelFunc cancel_refresh_;
  std::thread refresher_;
  std::thread retention_;
};

}  // namespace qmhub::webhook
