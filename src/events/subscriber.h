#pragma once

// Hands bus events to in-process handlers. A subscription names a subject
// pattern on the JetStream events stream and a handler, and may add a queue
// group (one member of the group gets each event), a filter (events it
// refuses are consumed silently) and a replay window (the events of the last
// span are first read back from the event store, then the live feed starts,
// and what the replay handed over is not handed over again, however long
// the window).
//
//   auto sub = NewJetStreamSubscriber(manager.JetStream().value(),
//                                     {WithSubscriberStore(store.get())});
//   sub->Start(ctx);
//   auto s = sub->Subscribe(ctx, "qmhub.default.events.>",
//                           [](const Context&, const Event& e) -> Status { ...; return Ok(); },
//                           {WithQueueGroup("webhooks"), WithReplay(60 * kSecond)});
//   (*s)->Unsubscribe();
//   sub->Stop(ctxWithDeadline);  // waits for handler calls in progress
//
// A live event is acknowledged when its handler succeeds; a failing handler
// gets it again after 1 s, 5 s and 15 s, four deliveries in all. Handlers run
// on the client's delivery thread of their subscription, one event after
// another, and may block; different subscriptions run in parallel.
//
// A live event handed over again by the broker (its acknowledgement wait
// ran out while the subscription held it) is dropped by its stream
// sequence unless its handler failed on it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/dedup.h"
#include "events/event.h"
#include "events/redelivery.h"
#include "events/store.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"
#include "logging/logger.h"

namespace qmhub::nats {
class JetStreamContext;
class PushSubscriber;
}  // namespace qmhub::nats

namespace qmhub::events {

// Called with the subscription's context, which ends at unsubscribe.
using EventHandler = std::function<Status(const Context& ctx, const Event& event)>;
// True: the event is handed to the handler.
using EventPredicate = std::function<bool(const Event& event)>;

// The settlement of one live event, kept by a handler past its return:
// Done acknowledges it, HandBack gives it back to the broker at once (for
// another member of a queue group to take), StillWorking starts the
// broker's acknowledgement wait again so that an event held a long time is
// not delivered a second time. A receipt dropped unsettled hands its event
// back. Each call may come from any thread; only the first Done or HandBack
// acts.
class EventReceipt {
 public:
  virtual ~EventReceipt() = default;
  virtual void Done() = 0;
  virtual void HandBack() = 0;
  virtual void StillWorking() = 0;
};

// A handler that may take over the event's settlement by moving the receipt
// out; left in place, the handler's result settles the event as for an
// EventHandler. The receipt is null where there is nothing to settle with
// the broker (replayed events, and those of the shared feed, which the
// subscription already owns). The event is shared, unchanged, with every
// other subscription handed the same one (the shared feed's are), so that
// what a handler derives from it may be shared too.
using HeldEventHandler =
    std::function<Status(const Context& ctx, const std::shared_ptr<const Event>& event,
                         std::unique_ptr<EventReceipt>& receipt)>;

class Subscription {
 public:
  virtual ~Subscription() = default;
  // Messages the broker client holds for the subscription and has not yet
  // handed over (on the shared feed: the events waiting for its handler);
  // the client's error unchanged.
  virtual Result<uint64_t> Pending() = 0;
  // Only the first call acts; later ones succeed. Does not wait for a
  // handler call in progress.
  virtual Status Unsubscribe() = 0;
};

struct SubscribeConfig {
  std::string queueGroup;
  EventPredicate filter;
  Duration replay{0};
  int64_t maxRedeliveries = 3;
  Duration ackTimeout = 30 * kSecond;
  // Live events handed over and not yet acknowledged, at most; 0: the
  // broker's default.
  int64_t maxAckPending = 0;
  bool sharedFeed = false;
  HeldEventHandler tryHandOver;
  std::string durable;
};

using SubscribeOption = std::function<void(SubscribeConfig&)>;

// Members of one group share the events (the durable consumer
// "events_qg_<group>"); each event goes to one of them.
SubscribeOption WithQueueGroup(std::string group);
// The subscription reads through the durable consumer of this name, a
// consumer of its own that no other subscription joins (a queue group's is
// shared): what it has not acknowledged when it ends (Unsubscribe, Stop, a
// crash), and what is published while none is subscribed, goes to the next
// subscription of that name, from the first event not yet acknowledged on.
// The broker removes such a consumer once nothing has used it for a week.
// Its handler must take an event handed over a second time without harm:
// the redeliveries of what an earlier subscription was handed are not told
// apart from those of its own. Not with a queue group; the shared feed is
// then ignored.
SubscribeOption WithDurable(std::string name);
// A later WithFilter replaces an earlier one; an empty predicate filters
// nothing.
SubscribeOption WithFilter(EventPredicate filter);
// When positive, the events of that last span are replayed from the store
// first (needs WithSubscriberStore).
SubscribeOption WithReplay(Duration window);
// At most n live events delivered and not yet acknowledged: while a handler
// holds one back (waiting for room downstream, say), the broker keeps the
// rest instead of pushing more. Applied only when greater than 0.
SubscribeOption WithMaxAckPending(int64_t n);
// How long the broker waits for an event's acknowledgement before it
// delivers it again; applied only when greater than 0.
SubscribeOption WithAckWait(Duration wait);
// The subscription takes its live events from the one feed that the
// subscriber keeps per pattern for all such subscriptions, instead of a
// consumer of its own: the broker delivers each event to the process once,
// it is decoded once, and every subscription on the feed gets the same
// decoded event in stream order. A subscription whose handler falls behind
// by more than a few events leaves the feed and reads what follows back
// from the stream, in order and without loss, then joins the feed again; a
// failing handler gets its event again after the redelivery delays, within
// the subscription. Ignored with a queue group or a replay window (they
// keep a consumer of their own).
SubscribeOption WithSharedFeed();
// On the shared feed, while the subscription keeps up, the feed's own
// thread hands each event straight to h (after the filter, which must then
// be cheap), sparing the subscription's thread a wake-up per event. h must
// not wait: when it cannot take the event now it fails with kErrNoRoom, and
// the subscription's thread goes on with the subscription's handler from
// that event on; any other failure is handled as the handler's.
SubscribeOption WithTryHandOver(HeldEventHandler h);
// What a WithTryHandOver handler answers when it cannot take an event now.
inline const Sentinel kErrNoRoom{"events: no room for the event now"};

class EventSubscriber {
 public:
  virtual ~EventSubscriber() = default;
  virtual Status Start(const Context& ctx) = 0;
  virtual Status Stop(const Context& ctx) = 0;
  // ctx serves only the replay: its store queries, and it ends the replay
  // when it ends.
  virtual Result<std::shared_ptr<Subscription>> Subscribe(
      const Context& ctx, std::string_view pattern, EventHandler handler,
      const std::vector<SubscribeOption>& options = {}) = 0;
  // As Subscribe, with a handler that may keep an event's settlement. The
  // default never hands a receipt.
  virtual Result<std::shared_ptr<Subscription>> SubscribeHeld(
      const Context& ctx, std::string_view pattern, HeldEventHandler handler,
      const std::vector<SubscribeOption>& options = {});
};

struct SubscriberConfig {
  EventStore* store = nullptr;  // must outlive the subscriber; none: no replay
  logging::Logger logger{};
  int64_t dedupSize = 1000;
};

using SubscriberOption = std::function<void(SubscriberConfig&)>;

SubscriberOption WithSubscriberStore(EventStore* store);
// Applied only when a logger is given.
SubscriberOption WithSubscriberLogger(std::optional<logging::Logger> logger);
// Ids remembered per replaying subscription; applied only when greater
// than 0.
SubscriberOption WithDedupSize(int64_t size);

class JetStreamSubscriber final : public EventSubscriber {
 public:
  JetStreamSubscriber(std::shared_ptr<nats::PushSubscriber> push,
                      const std::vector<SubscriberOption>& options);
  // Ends what is still subscribed, without waiting.
  ~JetStreamSubscriber() override;
  JetStreamSubscriber(const JetStreamSubscriber&) = delete;
  JetStreamSubscriber& operator=(const JetStreamSubscriber&) = delete;

  // Once: a second call fails with "events: subscriber already started".
  Status Start(const Context& ctx) override;
  // Ends every subscription and waits, within ctx, for the handler calls in
  // progress; ctx's error when they outlast it. Not started: success.
  Status Stop(const Context& ctx) override;
  Result<std::shared_ptr<Subscription>> Subscribe(
      const Context& ctx, std::string_view pattern, EventHandler handler,
      const std::vector<SubscribeOption>& options = {}) override;
  Result<std::shared_ptr<Subscription>> SubscribeHeld(
      const Context& ctx, std::string_view pattern, HeldEventHandler handler,
      const std::vector<SubscribeOption>& options = {}) override;

  // Makes every subscription's consumer again each time js says the
  // connection under it was renewed.
  void watch(const nats::JetStreamContext& js);

 private:
  struct Registry;
  struct Sub;
  struct Feed;

  Result<std::shared_ptr<Subscription>> subscribe(const Context& ctx, std::string_view pattern,
                                                  HeldEventHandler handler, bool holds,
                                                  const std::vector<SubscribeOption>& options);
  // Joins sub to the feed of its pattern, made on first use.
  Status joinFeed(const std::shared_ptr<Sub>& sub);

  std::shared_ptr<nats::PushSubscriber> push_;
  SubscriberConfig cfg_;
  std::atomic<bool> started_{false};
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<void> renewal_;
};

// Not started; cannot fail.
std::unique_ptr<JetStreamSubscriber> NewJetStreamSubscriber(
    std::shared_ptr<nats::JetStreamContext> js, const std::vector<SubscriberOption>& options = {});
// Over a subscribing face of one's own (tests record through one).
std::unique_ptr<JetStreamSubscriber> NewJetStreamSubscriber(
    std::shared_ptr<nats::PushSubscriber> push, const std::vector<SubscriberOption>& options = {});

}  // namespace qmhub::events
