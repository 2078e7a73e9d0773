#include "events/subscriber.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "events/replay_span.h"
#include "kit/thread_name.h"
#include "nats/jetstream_subscribe.h"
#include "nats/limits.h"
#include "nats/manager.h"
#include "nats/subjects.h"

namespace qmhub::events {
namespace {

constexpr int64_t kDefaultDedupSize = 1000;
constexpr int64_t kReplayPageSize = 200;
constexpr std::string_view kQueueDurablePrefix = "events_qg_";
// A queue group's durable consumer outlives its members by this much (a
// restart, a reconnection), then the broker removes it.
constexpr Duration kQueueDurableIdle = 1 * kHour;
// A subscription's own durable consumer is kept through stops and
// crashes of its server; one that nothing has used for this long belongs
// to a server that is gone, and the broker removes it.
constexpr Duration kOwnDurableIdle = 7 * 24 * kHour;
// Making a subscription's consumer again after the connection came back:
// tries, and the pause between them (the broker may still be recovering
// its streams).
constexpr int kReattachTries = 20;
constexpr Duration kReattachPause = 500 * kMillisecond;

// The feed's consumer: events delivered and not yet acknowledged, at most.
// The feed acknowledges each once handed out; while no subscription takes
// events from it (all are behind, or paused) it holds them instead, and the
// broker sends no more until one comes back.
constexpr int64_t kFeedAckPending = 64;
// Events a subscription on the feed holds (waiting for its handler, or for
// a redelivery); beyond them it leaves the feed and reads from the stream.
constexpr std::size_t kFeedBacklog = 32;
// The scheduling niceness of the threads that hand the feed's events over.
constexpr int kFeedNice = 10;
// Decoded events a feed remembers by sequence for those reading back: the
// latest ones up to a size whatever holds them, and older ones while some
// subscription still holds them.
constexpr std::size_t kDecodedKept = 1024;
constexpr std::size_t kDecodedPinnedBytes = 4 << 20;
// A failed read from the stream is tried again after this pause.
constexpr auto kFetchPause = std::chrono::milliseconds(200);
// Sequences whose handler failed, remembered per subscription for its
// redeliveries, at most.
constexpr std::size_t kRetryingKept = 4096;

Status callHandler(const HeldEventHandler& handler, const Context& ctx,
                   const std::shared_ptr<const Event>& e, std::unique_ptr<EventReceipt>& receipt) {
  try {
    return handler(ctx, e, receipt);
  } catch (const std::exception& ex) {
    return Unexpected(Errorf("handler threw: {}", ex.what()));
  } catch (...) {
    return Unexpected(Error("handler threw"));
  }
}

Status callHandler(const HeldEventHandler& handler, const Context& ctx,
                   const std::shared_ptr<const Event>& e) {
  std::unique_ptr<EventReceipt> none;
  return callHandler(handler, ctx, e, none);
}

// The settlement of one live message of a consumer of the subscription's
// own.
class MessageReceipt final : public EventReceipt {
 public:
  explicit MessageReceipt(std::unique_ptr<nats::HeldJetStreamMessage> m) : m_(std::move(m)) {}
  void Done() override {
    std::lock_guard lk(mu_);
    if (m_) (void)m_->Ack();
    m_.reset();
  }
  void HandBack() override {
    std::lock_guard lk(mu_);
    if (m_) (void)m_->Nak();
    m_.reset();
  }
  void StillWorking() override {
    std::lock_guard lk(mu_);
    if (m_) (void)m_->InProgress();
  }
  void Retry(Duration delay) {
    std::lock_guard lk(mu_);
    if (m_) (void)m_->NakWithDelay(delay);
    m_.reset();
  }

 private:
  std::mutex mu_;
  std::unique_ptr<nats::HeldJetStreamMessage> m_;  // dropped unsettled: handed back
};

// NATS subject matching: "*" stands for one token, a last ">" for one or
// more.
bool subjectMatches(std::string_view pattern, std::string_view subject) {
  for (;;) {
    const std::size_t pd = pattern.find('.');
    const std::size_t sd = subject.find('.');
    const std::string_view p = pattern.substr(0, pd);
    const std::string_view t = subject.substr(0, sd);
    if (p == ">") return !t.empty();
    if (p != "*" && p != t) return false;
    if (pd == std::string_view::npos || sd == std::string_view::npos) {
      return pd == std::string_view::npos && sd == std::string_view::npos;
    }
    pattern.remove_prefix(pd + 1);
    subject.remove_prefix(sd + 1);
  }
}

}  // namespace

SubscribeOption WithQueueGroup(std::string group) {
  return [group = std::move(group)](SubscribeConfig& c) { c.queueGroup = group; };
}
SubscribeOption WithDurable(std::string name) {
  return [name = std::move(name)](SubscribeConfig& c) { c.durable = name; };
}
SubscribeOption WithFilter(EventPredicate filter) {
  return [filter = std::move(filter)](SubscribeConfig& c) { c.filter = filter; };
}
SubscribeOption WithReplay(Duration window) {
  return [window](SubscribeConfig& c) { c.replay = window; };
}

SubscribeOption WithMaxAckPending(int64_t n) {
  return [n](SubscribeConfig& c) {
    if (n > 0) c.maxAckPending = n;
  };
}

SubscribeOption WithAckWait(Duration wait) {
  return [wait](SubscribeConfig& c) {
    if (wait > Duration::zero()) c.ackTimeout = wait;
  };
}

SubscribeOption WithSharedFeed() {
  return [](SubscribeConfig& c) { c.sharedFeed = true; };
}

SubscribeOption WithTryHandOver(HeldEventHandler h) {
  return [h = std::move(h)](SubscribeConfig& c) { c.tryHandOver = h; };
}

Result<std::shared_ptr<Subscription>> EventSubscriber::SubscribeHeld(
    const Context& ctx, std::string_view pattern, HeldEventHandler handler,
    const std::vector<SubscribeOption>& options) {
  if (!handler) return Subscribe(ctx, pattern, EventHandler(), options);
  return Subscribe(
      ctx, pattern,
      [handler = std::move(handler)](const Context& c, const Event& e) {
        std::unique_ptr<EventReceipt> none;
        return handler(c, std::make_shared<const Event>(e), none);
      },
      options);
}

SubscriberOption WithSubscriberStore(EventStore* store) {
  return [store](SubscriberConfig& c) { c.store = store; };
}
SubscriberOption WithSubscriberLogger(std::optional<logging::Logger> logger) {
  return [logger = std::move(logger)](SubscriberConfig& c) {
    if (logger) c.logger = *logger;
  };
}
SubscriberOption WithDedupSize(int64_t size) {
  return [size](SubscriberConfig& c) {
    if (size > 0) c.dedupSize = size;
  };
}

IDDedup::IDDedup(int64_t size)
    : ring_(static_cast<std::size_t>(size > 0 ? size : kDefaultDedupSize)) {}

bool IDDedup::SeenAndAdd(std::string_view id) {
  std::lock_guard lk(mu_);
  std::string key(id);
  if (set_.contains(key)) return true;
  std::string& slot = ring_[next_];
  if (!slot.empty()) set_.erase(slot);
  slot = key;
  set_.insert(std::move(key));
  next_ = (next_ + 1) % ring_.size();
  return false;
}

Duration RedeliveryDelay(std::optional<uint64_t> delivered) {
  if (!delivered || *delivered <= 1) return 1 * kSecond;
  if (*delivered == 2) return 5 * kSecond;
  return 15 * kSecond;
}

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

  // A subscription takes events from the feed again: the broker may send
  // what follows.
  void releaseHeld() {
    std::vector<std::unique_ptr<nats::HeldJetStreamMessage>> out;
    {
      std::lock_guard lk(mu);
      if (live.empty()) return;
      out.swap(held);
    }
    for (auto& h : out) (void)h->Ack();
  }
  bool holding() {
    std::lock_guard lk(mu);
    return !held.empty();
  }

  // size: of the event's encoded form.
  void remember(uint64_t seq, const std::shared_ptr<const Event>& e, std::size_t size) {
    decoded[seq] = e;
    while (decoded.size() > kDecodedKept) decoded.erase(decoded.begin());
    pinned.emplace_back(e, size);
    pinned_bytes += size;
    while (pinned_bytes > kDecodedPinnedBytes && pinned.size() > 1) {
      pinned_bytes -= pinned.front().second;
      pinned.pop_front();
    }
  }
  std::shared_ptr<const Event> recall(uint64_t seq) const {
    auto it = decoded.find(seq);
    return it != decoded.end() ? it->second.lock() : nullptr;
  }

  void dispatch(nats::JetStreamMessage& m);
  Status attach(nats::PushSubscriber& push, const std::weak_ptr<Feed>& self);
  Status end() {
    std::unique_ptr<nats::JetStreamSubscription> b;
    {
      std::lock_guard lk(attach_mu);
      b = std::move(broker);
    }
    return b ? b->Unsubscribe() : Ok();
  }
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

  // Redeliveries of a consumer of its own: the highest stream sequence
  // handed over, and those whose handler failed (their redelivery is
  // handed over again).
  std::mutex seq_mu;
  uint64_t handed_through = 0;
  std::set<uint64_t> retrying;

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

  Result<uint64_t> Pending() override {
    if (feed) {
      std::lock_guard lk(feed_mu);
      return static_cast<uint64_t>(backlog.size() + redeliver.size());
    }
    std::lock_guard lk(attach_mu);
    if (!broker) return Unexpected(Error("events: subscription not started"));
    return broker->Pending();
  }

  Status Unsubscribe() override {
    bool expected = false;
    if (!closed.compare_exchange_strong(expected, true)) return Ok();
    cancel();
    Status st = endBroker();
    registry->remove(this);
    return st;
  }

  Status endBroker() {
    if (feed) return leaveFeed();
    std::lock_guard lk(attach_mu);
    return broker ? broker->Unsubscribe() : Ok();
  }

  // Only the first call acts. The feed's consumer ends with its last user.
  Status leaveFeed() {
    std::shared_ptr<Feed> last;
    {
      std::lock_guard rk(registry->mu);
      std::lock_guard fk(feed->mu);
      {
        std::lock_guard lk(feed_mu);
        if (next_seq == UINT64_MAX) return Ok();
        next_seq = UINT64_MAX;
        backlog.clear();
        redeliver.clear();
        feed_cv.notify_all();
      }
      std::erase_if(feed->live, [this](const std::shared_ptr<Sub>& s) { return s.get() == this; });
      feed->users.erase(this);
      if (feed->users.empty()) {
        if (auto it = registry->feeds.find(feed->pattern);
            it != registry->feeds.end() && it->second == feed) {
          registry->feeds.erase(it);
        }
        last = feed;
      }
    }
    return last ? last->end() : Ok();
  }

  // After the connection was made again: the consumer once more, from the
  // last event handed over on (queue groups rejoin their durable consumer),
  // the events seen around that instant dropped by id. True when done
  // (made, or the subscription ended); false to be tried again.
  bool reattach(nats::PushSubscriber& p, int attempt) {
    if (feed) return true;  // the feed is made again itself
    std::lock_guard lk(attach_mu);
    if (ctx.Done()) return true;
    nats::PushConsumerOptions po = consumer;
    if (po.Durable.empty()) {
      const int64_t seen = last_seen.load();
      po.StartTime = seen != 0 ? Time::FromUnixNano(seen) : Time::Now();
    }
    auto seen_ids = std::make_shared<IDDedup>(0);
    std::weak_ptr<Sub> weak = self;
    auto made = p.Subscribe(pattern, po, [weak, seen_ids](nats::JetStreamMessage& m) {
      if (auto s = weak.lock()) s->dispatch(m, seen_ids.get());
    });
    if (!made) {
      log.Warn("events: subscription not made again", logging::Str("pattern", pattern),
               logging::Int("attempt", attempt), logging::Err("error", made.error()));
      return false;
    }
    if (broker) (void)broker->Unsubscribe();
    broker = std::move(*made);
    return true;
  }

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

  // again: the ids already handed over since a consumer was made again.
  void dispatch(nats::JetStreamMessage& m, IDDedup* again = nullptr) {
    counted([&] { dispatchCounted(m, again); });
  }

  // True when seq was handed over already and its handler did not fail on
  // it: the broker's acknowledgement wait ran out while it was held.
  bool handedBefore(uint64_t seq) {
    std::lock_guard lk(seq_mu);
    return seq <= handed_through && !retrying.contains(seq);
  }
  void handed(uint64_t seq, bool ok) {
    std::lock_guard lk(seq_mu);
    handed_through = std::max(handed_through, seq);
    if (ok) {
      retrying.erase(seq);
      return;
    }
    retrying.insert(seq);
    if (retrying.size() > kRetryingKept) retrying.erase(retrying.begin());
  }

  void dispatchCounted(nats::JetStreamMessage& m, IDDedup* again) {
    // An ended subscription hands nothing more to its handler (whose
    // owner may be gone once Unsubscribe or the subscriber's end has
    // returned); the broker redelivers what it leaves unacknowledged.
    if (ctx.Done()) return;
    // Members of a queue group share one consumer: what another member
    // was handed is not this one's to judge. A durable consumer of one's
    // own offers again what an earlier subscription of its name was handed
    // and did not acknowledge, in no particular order: its handler takes
    // every redelivery.
    std::optional<uint64_t> stream_seq;
    if (auto n = m.Sequences()) stream_seq = n->Stream;
    std::optional<uint64_t> seq;
    if (consumer.Durable.empty()) seq = stream_seq;
    if (seq && handedBefore(*seq)) {
      (void)m.Ack();
      return;
    }
    auto decoded = UnmarshalEvent(m.Data());
    if (!decoded) {
      log.Warn("events: unmarshal failed; acking poison message",
               logging::Str("subject", m.Subject()), logging::Err("error", decoded.error()));
      (void)m.Ack();
      return;
    }
    if ((replayed && replayed->Repeats(stream_seq, decoded->ID)) ||
        (dedup && dedup->SeenAndAdd(decoded->ID)) || (again && again->SeenAndAdd(decoded->ID)) ||
        refused(*decoded)) {
      (void)m.Ack();
      return;
    }
    const auto e = std::make_shared<const Event>(std::move(*decoded));
    last_seen.store(Time::Now().UnixNano());
    auto n = m.NumDelivered();
    const Duration delay = RedeliveryDelay(n ? std::optional<uint64_t>(*n) : std::nullopt);
    if (!holds) {
      std::unique_ptr<EventReceipt> none;
      const bool ok = callHandler(handler, ctx, e, none).has_value();
      if (seq) handed(*seq, ok);
      (void)(ok ? m.Ack() : m.NakWithDelay(delay));
      return;
    }
    auto held = m.Hold();
    if (!held) {
      std::unique_ptr<EventReceipt> none;
      const bool ok = callHandler(handler, ctx, e, none).has_value();
      if (seq) handed(*seq, ok);
      (void)(ok ? m.Ack() : m.NakWithDelay(delay));
      return;
    }
    auto own = std::make_unique<MessageReceipt>(std::move(held));
    MessageReceipt* kept = own.get();
    std::unique_ptr<EventReceipt> receipt = std::move(own);
    const bool ok = callHandler(handler, ctx, e, receipt).has_value();
    if (seq) handed(*seq, ok);
    if (receipt && receipt.get() == kept) {
      if (ok) {
        kept->Done();
      } else {
        kept->Retry(delay);
      }
    }
  }

  // Shared feed, under the feed's lock: the stream was made anew and holds
  // nothing past seq - 1; one reading back goes on from there.
  void restartAt(uint64_t seq) {
    std::lock_guard lk(feed_mu);
    if (next_seq != UINT64_MAX && behind && next_seq > seq) next_seq = seq;
  }

  // Shared feed, under the feed's lock: the subscription leaves the feed
  // and reads back from seq on. False once it left.
  bool fallBehind(uint64_t seq) {
    std::lock_guard lk(feed_mu);
    if (next_seq == UINT64_MAX) return true;
    behind = true;
    next_seq = seq;
    feed_cv.notify_all();
    return false;
  }

  // Shared feed: called by the feed's delivery thread, outside the feed's
  // lock. False when the subscription has no room and leaves the feed (it
  // reads back from seq on); a null event (unreadable) is skipped.
  bool offer(const std::shared_ptr<const Event>& e, uint64_t seq) {
    {
      std::lock_guard lk(feed_mu);
      if (next_seq == UINT64_MAX || !e || behind || seq < from_seq) return true;
      const bool idle = backlog.empty() && redeliver.empty() && !busy;
      if (!cfg.tryHandOver || !idle || ctx.Done()) {
        if (backlog.size() + redeliver.size() >= kFeedBacklog) {
          behind = true;
          next_seq = seq;
          feed_cv.notify_all();
          return false;
        }
        backlog.push_back(Waiting{.event = e, .delivered = 1, .due = {}});
        feed_cv.notify_all();
        return true;
      }
      busy = true;
    }
    Status st = Ok();
    counted([&] {
      if (refused(*e)) return;
      last_seen.store(Time::Now().UnixNano());
      std::unique_ptr<EventReceipt> none;
      try {
        st = cfg.tryHandOver(ctx, e, none);
      } catch (...) {
        st = Unexpected(Error("handler threw"));
      }
    });
    std::lock_guard lk(feed_mu);
    busy = false;
    if (std::exchange(busy_waited, false)) feed_cv.notify_all();
    if (st || next_seq == UINT64_MAX) return true;
    if (Is(st.error(), kErrNoRoom)) {
      behind = true;
      next_seq = seq;
      feed_cv.notify_all();
      return false;
    }
    if (cfg.maxRedeliveries > 0) {
      redeliver.push_back(Waiting{.event = e,
                                  .delivered = 2,
                                  .due = std::chrono::steady_clock::now() + RedeliveryDelay(1)});
      feed_cv.notify_all();
    }
    return true;
  }

  // Still off the feed (not rejoined meanwhile).
  bool isBehind() {
    std::lock_guard lk(feed_mu);
    return behind;
  }

  // The shared feed's side of the subscription: its own thread hands the
  // events over one after another, and reads back from the stream while it
  // is behind.
  void runFeed() {
    auto wake = ctx.OnDone([this] {
      std::lock_guard lk(feed_mu);
      feed_cv.notify_all();
    });
    for (;;) {
      Waiting next;
      bool read_back = false;
      {
        std::unique_lock lk(feed_mu);
        for (;;) {
          if (ctx.Done() || next_seq == UINT64_MAX) return;
          if (busy) {  // the feed's thread is handing one over
            busy_waited = true;
            feed_cv.wait(lk);
            continue;
          }
          const auto now = std::chrono::steady_clock::now();
          auto due = std::min_element(redeliver.begin(), redeliver.end(),
                                      [](const Waiting& a, const Waiting& b) { return a.due < b.due; });
          if (due != redeliver.end() && due->due <= now) {
            next = std::move(*due);
            redeliver.erase(due);
            busy = true;
            break;
          }
          if (!backlog.empty()) {
            next = std::move(backlog.front());
            backlog.pop_front();
            busy = true;
            break;
          }
          if (behind && redeliver.size() < kFeedBacklog) {
            read_back = true;
            break;
          }
          if (due != redeliver.end()) {
            feed_cv.wait_until(lk, due->due);
          } else {
            feed_cv.wait(lk);
          }
        }
      }
      if (read_back) {
        readBack();
        continue;
      }
      counted([&] { handOver(next); });
      std::lock_guard lk(feed_mu);
      busy = false;
    }
  }

  void handOver(Waiting& p) {
    if (ctx.Done()) return;
    if (refused(*p.event)) return;
    last_seen.store(Time::Now().UnixNano());
    if (callHandler(handler, ctx, p.event)) return;
    if (static_cast<int64_t>(p.delivered) > cfg.maxRedeliveries) return;
    p.due = std::chrono::steady_clock::now() + RedeliveryDelay(p.delivered);
    ++p.delivered;
    std::lock_guard lk(feed_mu);
    if (next_seq != UINT64_MAX) {
      redeliver.push_back(std::move(p));
      feed_cv.notify_all();
    }
  }

  // Behind: joins the feed again once every event it handed out was read
  // back, or reads the next one from the stream.
  void readBack() {
    uint64_t seq = 0;
    {
      std::lock_guard fk(feed->mu);
      std::lock_guard lk(feed_mu);
      if (next_seq == UINT64_MAX) return;
      seq = next_seq;
      if (seq <= feed->last_seq) {
        if (auto known = feed->recall(seq)) {
          next_seq = seq + 1;
          backlog.push_back(Waiting{.event = std::move(known), .delivered = 1, .due = {}});
          return;
        }
      } else {
        behind = false;
        auto me = self.lock();
        if (me && std::find(feed->live.begin(), feed->live.end(), me) == feed->live.end()) {
          feed->live.push_back(std::move(me));
        }
        seq = 0;
      }
    }
    if (seq == 0) {  // joined the feed again
      feed->releaseHeld();
      return;
    }
    auto got = push->Fetch(pattern, seq);
    if (!got) {
      log.Warn("events: reading back from the stream failed", logging::Str("pattern", pattern),
               logging::Int("sequence", static_cast<int64_t>(seq)),
               logging::Err("error", got.error()));
      std::unique_lock lk(feed_mu);
      feed_cv.wait_for(lk, kFetchPause, [&] { return ctx.Done() || next_seq == UINT64_MAX; });
      return;
    }
    std::shared_ptr<const Event> event;
    if (*got && subjectMatches(pattern, (*got)->Subject)) {
      if (auto e = UnmarshalEvent((*got)->Data)) {
        event = std::make_shared<const Event>(std::move(*e));
        std::lock_guard fk(feed->mu);
        feed->remember(seq, event, (*got)->Data.size());
      }
    }
    std::lock_guard lk(feed_mu);
    if (next_seq != seq) return;
    next_seq = seq + 1;
    if (event) backlog.push_back(Waiting{.event = std::move(event), .delivered = 1, .due = {}});
  }

  // Waits until no handler call is in progress; false when ctx ends first.
  bool waitIdle(const Context& wait) {
    auto wake = wait.OnDone([this] {
      std::lock_guard lk(mu);
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return in_progress == 0 || wait.Done(); });
    return in_progress == 0;
  }
};

void JetStreamSubscriber::Feed::dispatch(nats::JetStreamMessage& m) {
  auto seqs = m.Sequences();
  if (!seqs) {
    log.Warn("events: feed message without sequences; dropped",
             logging::Str("subject", m.Subject()), logging::Err("error", seqs.error()));
    return;
  }
  const uint64_t seq = seqs->Stream;
  bool wanted = false;
  {
    std::lock_guard lk(mu);
    // A delivery missed (the client dropped it, its buffer full): every
    // subscription on the feed reads back from the first event after the
    // last one handed out.
    if (seqs->Consumer != next_delivery && next_delivery != 0 && last_seq != 0) {
      log.Warn("events: feed missed deliveries; its subscriptions read them back",
               logging::Str("pattern", pattern),
               logging::Int("from_sequence", static_cast<int64_t>(last_seq + 1)));
      std::erase_if(live, [&](const std::shared_ptr<Sub>& s) { return !s->fallBehind(last_seq + 1); });
    }
    next_delivery = seqs->Consumer + 1;
    if (seq <= last_seq) {  // handed out already
      (void)m.Ack();
      return;
    }
    wanted = !live.empty();
    if (!wanted) {
      // Those behind read it back when they get there; the broker holds
      // what follows until a subscription takes events again.
      last_seq = seq;
      if (auto h = m.Hold()) {
        held.push_back(std::move(h));
        return;
      }
    }
  }
  if (!wanted) {
    (void)m.Ack();
    return;
  }
  std::shared_ptr<const Event> event;
  if (auto e = UnmarshalEvent(m.Data())) {
    event = std::make_shared<const Event>(std::move(*e));
  } else {
    log.Warn("events: unmarshal failed; poison message skipped",
             logging::Str("subject", m.Subject()), logging::Err("error", e.error()));
  }
  std::vector<std::shared_ptr<Sub>> to;
  {
    std::lock_guard lk(mu);
    last_seq = std::max(last_seq, seq);
    if (event) remember(seq, event, m.Data().size());
    to = live;
  }
  // Handed over outside the lock (a subscription may take the event on
  // this thread); those that fell behind leave the feed unless they have
  // caught up and joined again meanwhile.
  std::vector<Sub*> left;
  for (const auto& s : to) {
    if (!s->offer(event, seq)) left.push_back(s.get());
  }
  (void)m.Ack();
  if (left.empty()) return;
  std::lock_guard lk(mu);
  std::erase_if(live, [&](const std::shared_ptr<Sub>& s) {
    return std::find(left.begin(), left.end(), s.get()) != left.end() && s->isBehind();
  });
}

Status JetStreamSubscriber::Feed::attach(nats::PushSubscriber& push,
                                         const std::weak_ptr<Feed>& self) {
  nats::PushConsumerOptions po;
  po.MaxAckPending = kFeedAckPending;
  po.MaxDeliver = -1;  // a message held past the acknowledgement wait comes again
  uint64_t handed = 0;
  std::vector<std::unique_ptr<nats::HeldJetStreamMessage>> old_held;
  {
    std::lock_guard lk(mu);
    handed = last_seq;
    old_held.swap(held);  // of the consumer being replaced
  }
  old_held.clear();
  if (handed != 0) {
    // Made again (a new connection): on from the first event not handed
    // out; a stream that holds fewer events than were handed out was made
    // anew, and its events are all new.
    if (auto last = push.LastSequence(pattern); last && *last < handed) {
      log.Warn("events: the events stream was made anew; the feed starts over",
               logging::Str("pattern", pattern),
               logging::Int("last_sequence", static_cast<int64_t>(*last)));
      std::lock_guard lk(mu);
      last_seq = *last;
      decoded.clear();
      pinned.clear();
      pinned_bytes = 0;
      for (auto& [_, w] : users) {
        if (auto s = w.lock()) s->restartAt(last_seq + 1);
      }
      handed = last_seq;
    }
    po.StartSequence = handed + 1;
  }
  {
    std::lock_guard lk(mu);
    next_delivery = 0;
  }
  auto made = push.Subscribe(pattern, po, [self](nats::JetStreamMessage& m) {
    if (auto f = self.lock()) f->dispatch(m);
  });
  if (!made) return Unexpected(made.error());
  if (broker) (void)broker->Unsubscribe();
  broker = std::move(*made);
  return Ok();
}

JetStreamSubscriber::JetStreamSubscriber(std::shared_ptr<nats::PushSubscriber> push,
                                         const std::vector<SubscriberOption>& options)
    : push_(std::move(push)), registry_(std::make_shared<Registry>()) {
  for (const auto& opt : options) {
    if (opt) opt(cfg_);
  }
}

JetStreamSubscriber::~JetStreamSubscriber() {
  std::map<Sub*, std::shared_ptr<Sub>> subs;
  {
    std::lock_guard lk(registry_->mu);
    subs.swap(registry_->subs);
  }
  for (auto& [_, s] : subs) {
    s->cancel();
    (void)s->endBroker();
  }
  // A handler call under way still uses what its owner gave it: the
  // subscriber ends after the last one has returned.
  for (auto& [_, s] : subs) (void)s->waitIdle(Context::Background());
}

std::unique_ptr<JetStreamSubscriber> NewJetStreamSubscriber(
    std::shared_ptr<nats::PushSubscriber> push, const std::vector<SubscriberOption>& options) {
  return std::make_unique<JetStreamSubscriber>(std::move(push), options);
}

std::unique_ptr<JetStreamSubscriber> NewJetStreamSubscriber(
    std::shared_ptr<nats::JetStreamContext> js, const std::vector<SubscriberOption>& options) {
  auto sub = NewJetStreamSubscriber(nats::NewPushSubscriber(js), options);
  if (js) sub->watch(*js);
  return sub;
}

Status JetStreamSubscriber::Start(const Context& /*ctx*/) {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) {
    return Unexpected(Error("events: subscriber already started"));
  }
  return Ok();
}

Status JetStreamSubscriber::Stop(const Context& ctx) {
  bool expected = true;
  if (!started_.compare_exchange_strong(expected, false)) return Ok();
  std::map<Sub*, std::shared_ptr<Sub>> subs;
  {
    std::lock_guard lk(registry_->mu);
    subs.swap(registry_->subs);
  }
  for (auto& [_, s] : subs) {
    s->cancel();
    if (auto st = s->endBroker(); !st) {
      cfg_.logger.Warn("events: subscription unsubscribe on Stop",
                       logging::Err("error", st.error()));
    }
  }
  for (auto& [_, s] : subs) {
    if (!s->waitIdle(ctx)) return Unexpected(ctx.Err());
  }
  return Ok();
}

Result<std::shared_ptr<Subscription>> JetStreamSubscriber::Subscribe(
    const Context& ctx, std::string_view pattern, EventHandler handler,
    const std::vector<SubscribeOption>& options) {
  HeldEventHandler held;
  if (handler) {
    held = [handler = std::move(handler)](const Context& c, const std::shared_ptr<const Event>& e,
                                          std::unique_ptr<EventReceipt>&) { return handler(c, *e); };
  }
  return subscribe(ctx, pattern, std::move(held), false, options);
}

Result<std::shared_ptr<Subscription>> JetStreamSubscriber::SubscribeHeld(
    const Context& ctx, std::string_view pattern, HeldEventHandler handler,
    const std::vector<SubscribeOption>& options) {
  return subscribe(ctx, pattern, std::move(handler), true, options);
}

Status JetStreamSubscriber::joinFeed(const std::shared_ptr<Sub>& sub) {
  std::shared_ptr<Feed> feed;
  {
    std::lock_guard lk(registry_->mu);
    auto& slot = registry_->feeds[sub->pattern];
    if (!slot) {
      slot = std::make_shared<Feed>();
      slot->pattern = sub->pattern;
      slot->log = cfg_.logger;
    }
    feed = slot;
    std::lock_guard fk(feed->mu);
    feed->users[sub.get()] = sub;
  }
  sub->feed = feed;
  {
    std::lock_guard lk(feed->attach_mu);
    if (!feed->broker) {
      if (auto st = feed->attach(*push_, feed); !st) {
        (void)sub->leaveFeed();
        return st;
      }
    }
  }
  if (feed->holding()) {
    // The broker holds back events for the feed; those it sends once this
    // subscription takes events were published before it came.
    if (auto last = push_->LastSequence(sub->pattern)) sub->from_seq = *last + 1;
  }
  try {
    std::thread([sub] {
      SetThreadName("events-feed");
      // Handing events to subscriptions takes only what CPU the
      // publishers leave.
      (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kFeedNice);
      sub->runFeed();
    }).detach();
  } catch (const std::system_error& e) {
    (void)sub->leaveFeed();
    return Unexpected(Errorf("events: Subscribe: cannot start the delivery thread: {}", e.what()));
  }
  {
    std::lock_guard fk(feed->mu);
    feed->live.push_back(sub);
  }
  feed->releaseHeld();
  return Ok();
}

Result<std::shared_ptr<Subscription>> JetStreamSubscriber::subscribe(
    const Context& ctx, std::string_view pattern, HeldEventHandler handler, bool holds,
    const std::vector<SubscribeOption>& options) {
  if (!started_.load()) return Unexpected(kErrSubscriberNotStarted);
  if (pattern.empty()) return Unexpected(Error("events: Subscribe: pattern is required"));
  if (!handler) return Unexpected(Error("events: Subscribe: handler is required"));
  SubscribeConfig sc;
  for (const auto& opt : options) {
    if (opt) opt(sc);
  }
  if (!sc.queueGroup.empty()) {
    // The group names the durable consumer and rides on the broker's
    // protocol lines.
    if (auto st = nats::CheckName("queue group", sc.queueGroup); !st) {
      return Unexpected(Errorf("events: Subscribe: {}", st.error()));
    }
  }
  if (!sc.durable.empty()) {
    if (!sc.queueGroup.empty()) {
      return Unexpected(Error("events: Subscribe: WithDurable cannot join a queue group"));
    }
    if (auto st = nats::CheckName("durable", sc.durable); !st) {
      return Unexpected(Errorf("events: Subscribe: {}", st.error()));
    }
  }
  const bool replaying = sc.replay > Duration::zero();
  if (replaying && cfg_.store == nullptr) {
    return Unexpected(
        Error("events: Subscribe: WithReplay requires WithSubscriberStore at construction time"));
  }

  auto sub = std::make_shared<Sub>();
  sub->registry = registry_;
  sub->push = push_;
  sub->handler = std::move(handler);
  sub->holds = holds;
  sub->cfg = sc;
  sub->log = cfg_.logger;
  sub->pattern = std::string(pattern);
  sub->self = sub;
  std::tie(sub->ctx, sub->cancel) = WithCancel(Context::Background());
  if (replaying) sub->dedup = std::make_unique<IDDedup>(cfg_.dedupSize);
  const Time now = Time::Now();

  if (sc.sharedFeed && sc.queueGroup.empty() && sc.durable.empty() && !replaying) {
    if (auto st = joinFeed(sub); !st) {
      sub->cancel();
      return Unexpected(st.error());
    }
    std::lock_guard lk(registry_->mu);
    registry_->subs.emplace(sub.get(), sub);
    return std::shared_ptr<Subscription>(sub);
  }

  if (replaying) {
    sub->replayed = std::make_unique<ReplaySpan>();
    EventQuery q;
    q.Since = now.Add(-sc.replay);
    q.Until = now;
    q.Limit = kReplayPageSize;
    for (;;) {
      auto page = cfg_.store->Query(ctx, q);
      if (!page) {
        sub->cancel();
        return Unexpected(Wrap(page.error(), "events: replay query"));
      }
      for (const Event& e : page->Events) {
        // A caller gone (or its stream ended) takes no more of the replay.
        if (ctx.Done()) {
          sub->cancel();
          return Unexpected(Wrap(ctx.Err(), "events: replay"));
        }
        if (sub->dedup->SeenAndAdd(e.ID) || sub->refused(e)) continue;
        sub->replayed->Add(e.ID);
        if (auto st = callHandler(sub->handler, sub->ctx, std::make_shared<const Event>(e)); !st) {
          cfg_.logger.Warn("events: replay handler failed", logging::Str("event_id", e.ID),
                           logging::Str("subject", e.Subject), logging::Err("error", st.error()));
        }
      }
      if (page->NextCursor.empty()) break;
      q.Cursor = page->NextCursor;
    }
    sub->replayed->Close(push_->LastSequence(pattern));
  }

  nats::PushConsumerOptions po;
  po.MaxDeliver = sc.maxRedeliveries + 1;
  po.AckWait = sc.ackTimeout;
  po.MaxAckPending = sc.maxAckPending;
  if (!sc.queueGroup.empty()) {
    po.Durable = std::string(kQueueDurablePrefix) + sc.queueGroup;
    po.QueueGroup = sc.queueGroup;
    po.InactiveThreshold = kQueueDurableIdle;
  } else if (!sc.durable.empty()) {
    po.Durable = sc.durable;
    po.InactiveThreshold = kOwnDurableIdle;
  }
  sub->consumer = po;
  if (replaying) po.StartTime = now.Add(-sc.replay);
  std::weak_ptr<Sub> weak = sub;
  auto broker = push_->Subscribe(pattern, po, [weak](nats::JetStreamMessage& m) {
    // A subscription already gone leaves the message to the broker's
    // redelivery.
    if (auto s = weak.lock()) s->dispatch(m);
  });
  if (!broker) {
    sub->cancel();
    return Unexpected(broker.error());
  }
  sub->broker = std::move(*broker);
  {
    std::lock_guard lk(registry_->mu);
    registry_->subs.emplace(sub.get(), sub);
  }
  return std::shared_ptr<Subscription>(sub);
}

void JetStreamSubscriber::watch(const nats::JetStreamContext& js) {
  renewal_ = js.OnRenewed([registry = std::weak_ptr<Registry>(registry_), push = push_] {
    auto reg = registry.lock();
    if (!reg) return;
    std::vector<std::shared_ptr<Sub>> subs;
    std::vector<std::shared_ptr<Feed>> feeds;
    {
      std::lock_guard lk(reg->mu);
      for (auto& [_, s] : reg->subs) subs.push_back(s);
      for (auto& [_, f] : reg->feeds) feeds.push_back(f);
    }
    for (int attempt = 1; attempt <= kReattachTries && (!subs.empty() || !feeds.empty());
         ++attempt) {
      if (attempt > 1) std::this_thread::sleep_for(kReattachPause);
      std::erase_if(subs, [&](const std::shared_ptr<Sub>& s) { return s->reattach(*push, attempt); });
      std::erase_if(feeds, [&](const std::shared_ptr<Feed>& f) {
        std::lock_guard lk(f->attach_mu);
        if (!f->broker) return true;  // ended meanwhile
        auto st = f->attach(*push, f);
        if (!st) {
          f->log.Warn("events: feed not made again", logging::Str("pattern", f->pattern),
                      logging::Int("attempt", attempt), logging::Err("error", st.error()));
        }
        return st.has_value();
      });
    }
  });
}

}  // namespace qmhub::events
