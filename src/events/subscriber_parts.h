#pragma once

// The inside of the JetStream subscriber, shared by the files that hold
// its mechanisms: the registry of live subscriptions and shared feeds, the
// shared feed, and one subscription with both of its sides (a consumer of
// its own, or a place on a feed). Included by the subscriber's sources
// only.
//
//   subscriber.cc       subscribing, the replay, a consumer of one's own,
//                       renewal after a new connection, Stop
//   shared_feed.cc      one consumer per pattern shared by subscriptions
//   feed_backlog.cc     leaving the feed when behind, reading back, joining
//   redelivery.cc       redelivery delays; redeliveries told apart
//   dedup.cc            the bounded de-duplicator by event id
//   replay_span.cc      what a replay handed over, against the live feed
//   message_receipt.cc  the settlement a held handler keeps
//
// Lock order: registry, feed, subscription; a feed's and a
// subscription's delivery locks come before all of them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "events/dedup.h"
#include "events/redelivery.h"
#include "events/replay_span.h"
#include "events/subscriber.h"
#include "nats/jetstream_subscribe.h"

namespace qmhub::events {

// The handler's result; a throwing handler fails.
Status callHandler(const HeldEventHandler& handler, const Context& ctx,
                   const std::shared_ptr<const Event>& e, std::unique_ptr<EventReceipt>& receipt);
Status callHandler(const HeldEventHandler& handler, const Context& ctx,
                   const std::shared_ptr<const Event>& e);

// The live subscriptions and the shared feeds. A subscription holds the
// registry, the registry holds a subscription only while it is live. Lock
// order: registry, feed, subscription.
struct JetStreamSubscriber::Registry {
  std::mutex mu;
  std::map<Sub*, std::shared_ptr<Sub>> subs;
  std::map<std::string, std::shared_ptr<Feed>, std::less<>> feeds;

  void remove(Sub* s) {
    std::shared_ptr<Sub> keep;  // released outside the lock
    std::lock_guard lk(mu);
    if (auto it = subs.find(s); it != subs.end()) {
      keep = std::move(it->second);
      subs.erase(it);
    }
  }
};

// One consumer per pattern whose events every subscription on it shares.
// Its delivery thread decodes each event once and hands it to the
// subscriptions that keep up; it never waits for one.
struct JetStreamSubscriber::Feed {
  std::string pattern;
  logging::Logger log;

  // Guarded by mu: the subscriptions taking events from the feed, all that
  // use it (those reading back from the stream included), and the stream
  // sequence of the last event handed out.
  std::mutex mu;
  std::vector<std::shared_ptr<Sub>> live;
  std::map<Sub*, std::weak_ptr<Sub>> users;
  uint64_t last_seq = 0;
  // The consumer sequence the next delivery carries (0: any, after the
  // consumer was made).
  uint64_t next_delivery = 0;

  // Events decoded lately by stream sequence, for as long as a
  // subscription still holds them: one reading back takes them from here
  // instead of the stream. Guarded by mu.
  std::map<uint64_t, std::weak_ptr<const Event>> decoded;
  std::deque<std::pair<std::shared_ptr<const Event>, std::size_t>> pinned;
  std::size_t pinned_bytes = 0;

  // Held while no subscription takes events from the feed. Guarded by mu.
  std::vector<std::unique_ptr<nats::HeldJetStreamMessage>> held;

  std::mutex attach_mu;
  std::unique_ptr<nats::JetStreamSubscription> broker;

  // Deliveries are handed out one at a time, whichever consumer they come
  // from (the one made again after a new connection and the one it replaced
  // may both deliver for a while): each is judged against all that was
  // handed out before it. Taken before mu.
  std::mutex deliver_mu;

  // A subscription takes events from the feed again: the broker may send
  // what follows.
  void releaseHeld();
  bool holding();

  // size: of the event's encoded form.
  void remember(uint64_t seq, const std::shared_ptr<const Event>& e, std::size_t size);
  std::shared_ptr<const Event> recall(uint64_t seq) const;

  void dispatch(nats::JetStreamMessage& m);
  Status attach(nats::PushSubscriber& push, const std::weak_ptr<Feed>& self);
  Status end();
};

struct JetStreamSubscriber::Sub final : Subscription {
  std::shared_ptr<Registry> registry;
  std::shared_ptr<nats::PushSubscriber> push;
  // Replaced when the consumer is made again; guarded by attach_mu after
  // the subscription entered the registry.
  std::unique_ptr<nats::JetStreamSubscription> broker;
  std::mutex attach_mu;
  std::string pattern;
  nats::PushConsumerOptions consumer;
  // When the last live event was handed over (Unix nanoseconds; 0: none).
  std::atomic<int64_t> last_seen{0};
  HeldEventHandler handler;
  // The handler may keep receipts.
  bool holds = false;
  SubscribeConfig cfg;
  std::unique_ptr<IDDedup> dedup;
  // What the replay handed over, for the live feed that repeats its span.
  std::unique_ptr<ReplaySpan> replayed;
  logging::Logger log;
  Context ctx;
  CancelFunc cancel;
  std::atomic<bool> closed{false};

  std::mutex mu;
  std::condition_variable cv;
  int in_progress = 0;

  // Live messages are handled one at a time, whichever consumer they come
  // from: the one made again after a new connection delivers beside the one
  // it replaced until that one's end reaches the broker, and an event both
  // deliver is handed over once (the second finds it noted as handed over).
  std::mutex deliver_mu;

  // Redeliveries of a consumer of its own that come back only because
  // the broker's acknowledgement wait ran out.
  HandedSequences handed_seqs;

  // On the shared feed, guarded by feed_mu: the events waiting for the
  // handler, in stream order; failed ones waiting for their redelivery
  // delay; and, while the subscription is behind (off the feed), the next
  // stream sequence to read back.
  struct Waiting {
    std::shared_ptr<const Event> event;
    uint64_t delivered = 1;
    std::chrono::steady_clock::time_point due{};
  };
  std::shared_ptr<Feed> feed;
  std::mutex feed_mu;
  std::condition_variable feed_cv;
  std::deque<Waiting> backlog;
  std::vector<Waiting> redeliver;
  bool behind = false;
  uint64_t next_seq = 0;
  // An event is being handed over (by either thread), and the
  // subscription's thread waits for that to end.
  bool busy = false;
  bool busy_waited = false;
  // The first stream sequence the subscription takes from the feed (it
  // joined while the broker held events back for the feed).
  uint64_t from_seq = 0;

  std::weak_ptr<Sub> self;

  Result<uint64_t> Pending() override;
  Status Unsubscribe() override;
  Status endBroker();

  // Only the first call acts. The feed's consumer ends with its last user.
  Status leaveFeed();

  // After the connection was made again: the consumer once more, from the
  // last event handed over on (queue groups rejoin their durable consumer),
  // the events seen around that instant dropped by id. True when done
  // (made, or the subscription ended); false to be tried again.
  bool reattach(nats::PushSubscriber& p, int attempt);

  bool refused(const Event& e) const { return cfg.filter && !cfg.filter(e); }

  // Counts a handler call (or a message's handling) in progress.
  template <typename F>
  void counted(F&& f) {
    {
      std::lock_guard lk(mu);
      ++in_progress;
    }
    f();
    std::lock_guard lk(mu);
    if (--in_progress == 0) cv.notify_all();
  }

  // A live message of a consumer of its own (subscriber.cc). again: the
  // ids already handed over since a consumer was made again.
  void dispatch(nats::JetStreamMessage& m, IDDedup* again = nullptr);
  void dispatchCounted(nats::JetStreamMessage& m, IDDedup* again);

  // Leaving the feed and joining it again (feed_backlog.cc).
  //
  // Shared feed, under the feed's lock: the stream was made anew and holds
  // nothing past seq - 1; one reading back goes on from there.
  void restartAt(uint64_t seq);

  // Shared feed, under the feed's lock: the subscription leaves the feed
  // and reads back from seq on. False once it left.
  bool fallBehind(uint64_t seq);

  // The shared feed (shared_feed.cc).
  //
  // Shared feed: called by the feed's delivery thread, outside the feed's
  // lock. False when the subscription has no room and leaves the feed (it
  // reads back from seq on); a null event (unreadable) is skipped.
  bool offer(const std::shared_ptr<const Event>& e, uint64_t seq);

  // Still off the feed (not rejoined meanwhile).
  bool isBehind();

  // The shared feed's side of the subscription: its own thread hands the
  // events over one after another, and reads back from the stream while it
  // is behind.
  void runFeed();

  // One waiting event to the handler; a failed one waits for its
  // redelivery.
  void handOver(Waiting& p);

  // Behind: joins the feed again once every event it handed out was read
  // back, or reads the next one from the stream.
  void readBack();

  // Waits until no handler call is in progress; false when ctx ends first.
  bool waitIdle(const Context& wait);
};

}  // namespace qmhub::events
