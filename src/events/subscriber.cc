#include "events/subscriber.h"

#include <condition_variable>
#include <exception>
#include <map>
#include <thread>
#include <utility>

#include "nats/jetstream_subscribe.h"
#include "nats/manager.h"
#include "nats/limits.h"

namespace qmhub::events {
namespace {

constexpr int64_t kDefaultDedupSize = 1000;
constexpr int64_t kReplayPageSize = 200;
constexpr std::string_view kQueueDurablePrefix = "events_qg_";
// A queue group's durable consumer outlives its members by this much (a
// restart, a reconnection), then the broker removes it.
constexpr Duration kQueueDurableIdle = 1 * kHour;
// Making a subscription's consumer again after the connection came back:
// tries, and the pause between them (the broker may still be recovering
// its streams).
constexpr int kReattachTries = 20;
constexpr Duration kReattachPause = 500 * kMillisecond;

Status callHandler(const EventHandler& handler, const Context& ctx, const Event& e) {
  try {
    return handler(ctx, e);
  } catch (const std::exception& ex) {
    return Unexpected(Errorf("handler threw: {}", ex.what()));
  } catch (...) {
    return Unexpected(Error("handler threw"));
  }
}

}  // namespace

SubscribeOption WithQueueGroup(std::string group) {
  return [group = std::move(group)](SubscribeConfig& c) { c.queueGroup = group; };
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

// The live subscriptions. A subscription holds the registry, the registry
// holds a subscription only while it is live.
struct JetStreamSubscriber::Registry {
  std::mutex mu;
  std::map<Sub*, std::shared_ptr<Sub>> subs;

  void remove(Sub* s) {
    std::shared_ptr<Sub> keep;  // released outside the lock
    std::lock_guard lk(mu);
    if (auto it = subs.find(s); it != subs.end()) {
      keep = std::move(it->second);
      subs.erase(it);
    }
  }
};

struct JetStreamSubscriber::Sub final : Subscription {
  std::shared_ptr<Registry> registry;
  // Replaced when the consumer is made again; guarded by attach_mu after
  // the subscription entered the registry.
  std::unique_ptr<nats::JetStreamSubscription> broker;
  std::mutex attach_mu;
  std::string pattern;
  nats::PushConsumerOptions consumer;
  // When the last live event was handed over (Unix nanoseconds; 0: none).
  std::atomic<int64_t> last_seen{0};
  EventHandler handler;
  SubscribeConfig cfg;
  std::unique_ptr<IDDedup> dedup;
  logging::Logger log;
  Context ctx;
  CancelFunc cancel;
  std::atomic<bool> closed{false};

  std::mutex mu;
  std::condition_variable cv;
  int in_progress = 0;

  Result<uint64_t> Pending() override {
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
    std::lock_guard lk(attach_mu);
    return broker ? broker->Unsubscribe() : Ok();
  }

  // After the connection was made again: the consumer once more, from the
  // last event handed over on (queue groups rejoin their durable consumer),
  // the events seen around that instant dropped by id. True when done
  // (made, or the subscription ended); false to be tried again.
  bool reattach(nats::PushSubscriber& push, int attempt) {
    std::lock_guard lk(attach_mu);
    if (ctx.Done()) return true;
    nats::PushConsumerOptions po = consumer;
    if (po.Durable.empty()) {
      const int64_t seen = last_seen.load();
      po.StartTime = seen != 0 ? Time::FromUnixNano(seen) : Time::Now();
    }
    auto seen_ids = std::make_shared<IDDedup>(0);
    std::weak_ptr<Sub> weak = self;
    auto made = push.Subscribe(pattern, po, [weak, seen_ids](nats::JetStreamMessage& m) {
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

  std::weak_ptr<Sub> self;

  bool refused(const Event& e) const { return cfg.filter && !cfg.filter(e); }

  // again: the ids already handed over since a consumer was made again.
  void dispatch(nats::JetStreamMessage& m, IDDedup* again = nullptr) {
    {
      std::lock_guard lk(mu);
      ++in_progress;
    }
    dispatchCounted(m, again);
    std::lock_guard lk(mu);
    if (--in_progress == 0) cv.notify_all();
  }

  void dispatchCounted(nats::JetStreamMessage& m, IDDedup* again) {
    // An ended subscription hands nothing more to its handler (whose
    // owner may be gone once Unsubscribe or the subscriber's end has
    // returned); the broker redelivers what it leaves unacknowledged.
    if (ctx.Done()) return;
    auto e = UnmarshalEvent(m.Data());
    if (!e) {
      log.Warn("events: unmarshal failed; acking poison message",
               logging::Str("subject", m.Subject()), logging::Err("error", e.error()));
      (void)m.Ack();
      return;
    }
    if ((dedup && dedup->SeenAndAdd(e->ID)) || (again && again->SeenAndAdd(e->ID)) ||
        refused(*e)) {
      (void)m.Ack();
      return;
    }
    last_seen.store(Time::Now().UnixNano());
    if (callHandler(handler, ctx, *e)) {
      (void)m.Ack();
      return;
    }
    auto n = m.NumDelivered();
    (void)m.NakWithDelay(RedeliveryDelay(n ? std::optional<uint64_t>(*n) : std::nullopt));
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
  const bool replaying = sc.replay > Duration::zero();
  if (replaying && cfg_.store == nullptr) {
    return Unexpected(
        Error("events: Subscribe: WithReplay requires WithSubscriberStore at construction time"));
  }

  auto sub = std::make_shared<Sub>();
  sub->registry = registry_;
  sub->handler = std::move(handler);
  sub->cfg = sc;
  sub->log = cfg_.logger;
  std::tie(sub->ctx, sub->cancel) = WithCancel(Context::Background());
  if (replaying) sub->dedup = std::make_unique<IDDedup>(cfg_.dedupSize);
  const Time now = Time::Now();

  if (replaying) {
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
        if (auto st = callHandler(sub->handler, sub->ctx, e); !st) {
          cfg_.logger.Warn("events: replay handler failed", logging::Str("event_id", e.ID),
                           logging::Str("subject", e.Subject), logging::Err("error", st.error()));
        }
      }
      if (page->NextCursor.empty()) break;
      q.Cursor = page->NextCursor;
    }
  }

  nats::PushConsumerOptions po;
  po.MaxDeliver = sc.maxRedeliveries + 1;
  po.AckWait = sc.ackTimeout;
  po.MaxAckPending = sc.maxAckPending;
  if (!sc.queueGroup.empty()) {
    po.Durable = std::string(kQueueDurablePrefix) + sc.queueGroup;
    po.QueueGroup = sc.queueGroup;
    po.InactiveThreshold = kQueueDurableIdle;
  }
  sub->pattern = std::string(pattern);
  sub->consumer = po;
  sub->self = sub;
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
    {
      std::lock_guard lk(reg->mu);
      for (auto& [_, s] : reg->subs) subs.push_back(s);
    }
    for (int attempt = 1; attempt <= kReattachTries && !subs.empty(); ++attempt) {
      if (attempt > 1) std::this_thread::sleep_for(kReattachPause);
      std::erase_if(subs, [&](const std::shared_ptr<Sub>& s) { return s->reattach(*push, attempt); });
    }
  });
}

}  // namespace qmhub::events
