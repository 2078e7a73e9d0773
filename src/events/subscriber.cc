// Subscribing: the checks, the replay from the store, the consumer of the
// subscription's own (or its place on the shared feed, shared_feed.cc),
// the handling of each live message of such a consumer, making every
// consumer again after a new connection, and the subscriber's Stop.
//
// A consumer of one's own acknowledges a live event once its handler
// succeeded, hands a failed one back with the redelivery delay, and
// acknowledges without handing over what the replay already handed over,
// what the de-duplicators drop and what the filter refuses. A held handler
// may keep the event's settlement (message_receipt.cc).

#include "events/subscriber.h"

#include <algorithm>
#include <exception>
#include <map>
#include <thread>
#include <utility>

#include "events/message_receipt.h"
#include "events/subscriber_parts.h"
#include "nats/limits.h"
#include "nats/manager.h"
#include "nats/subjects.h"

namespace qmhub::events {
namespace {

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

}  // namespace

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

Result<uint64_t> JetStreamSubscriber::Sub::Pending() {
  if (feed) {
    std::lock_guard lk(feed_mu);
    return static_cast<uint64_t>(backlog.size() + redeliver.size());
  }
  std::lock_guard lk(attach_mu);
  if (!broker) return Unexpected(Error("events: subscription not started"));
  return broker->Pending();
}

Status JetStreamSubscriber::Sub::Unsubscribe() {
  bool expected = false;
  if (!closed.compare_exchange_strong(expected, true)) return Ok();
  cancel();
  Status st = endBroker();
  registry->remove(this);
  return st;
}

Status JetStreamSubscriber::Sub::endBroker() {
  if (feed) return leaveFeed();
  std::lock_guard lk(attach_mu);
  return broker ? broker->Unsubscribe() : Ok();
}

bool JetStreamSubscriber::Sub::reattach(nats::PushSubscriber& p, int attempt) {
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
  // the replaced subscription is gone from the broker either way
  if (broker) (void)broker->Unsubscribe();
  broker = std::move(*made);
  return true;
}

void JetStreamSubscriber::Sub::dispatch(nats::JetStreamMessage& m, IDDedup* again) {
  counted([&] {
    std::lock_guard lk(deliver_mu);
    dispatchCounted(m, again);
  });
}

void JetStreamSubscriber::Sub::dispatchCounted(nats::JetStreamMessage& m, IDDedup* again) {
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
  if (seq && handed_seqs.Before(*seq)) {
    (void)m.Ack();  // the broker delivers again after its ack wait when this is lost
    return;
  }
  auto decoded = UnmarshalEvent(m.Data());
  if (!decoded) {
    log.Warn("events: unmarshal failed; acking poison message",
             logging::Str("subject", m.Subject()), logging::Err("error", decoded.error()));
    (void)m.Ack();  // the broker delivers again after its ack wait when this is lost
    return;
  }
  if ((replayed && replayed->Repeats(stream_seq, decoded->ID)) ||
      (dedup && dedup->SeenAndAdd(decoded->ID)) || (again && again->SeenAndAdd(decoded->ID)) ||
      refused(*decoded)) {
    (void)m.Ack();  // the broker delivers again after its ack wait when this is lost
    return;
  }
  const auto e = std::make_shared<const Event>(std::move(*decoded));
  last_seen.store(Time::Now().UnixNano());
  auto n = m.NumDelivered();
  const Duration delay = RedeliveryDelay(n ? std::optional<uint64_t>(*n) : std::nullopt);
  std::unique_ptr<nats::HeldJetStreamMessage> held;
  if (holds) held = m.Hold();
  if (!held) {  // settled here, by the handler's result
    std::unique_ptr<EventReceipt> none;
    const bool ok = callHandler(handler, ctx, e, none).has_value();
    if (seq) handed_seqs.Note(*seq, ok);
    // the broker delivers again after its ack wait when this is lost
    (void)(ok ? m.Ack() : m.NakWithDelay(delay));
    return;
  }
  auto own = std::make_unique<MessageReceipt>(std::move(held));
  MessageReceipt* kept = own.get();
  std::unique_ptr<EventReceipt> receipt = std::move(own);
  const bool ok = callHandler(handler, ctx, e, receipt).has_value();
  if (seq) handed_seqs.Note(*seq, ok);
  if (receipt && receipt.get() == kept) {
    if (ok) {
      kept->Done();
    } else {
      kept->Retry(delay);
    }
  }
}

bool JetStreamSubscriber::Sub::waitIdle(const Context& wait) {
  auto wake = wait.OnDone([this] {
    std::lock_guard lk(mu);
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return in_progress == 0 || wait.Done(); });
  return in_progress == 0;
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
    (void)s->endBroker();  // stopping: nothing is left to do about a failure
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
                                          std::unique_ptr<EventReceipt>&) {
      return handler(c, *e);
    };
  }
  return subscribe(ctx, pattern, std::move(held), false, options);
}

Result<std::shared_ptr<Subscription>> JetStreamSubscriber::SubscribeHeld(
    const Context& ctx, std::string_view pattern, HeldEventHandler handler,
    const std::vector<SubscribeOption>& options) {
  return subscribe(ctx, pattern, std::move(handler), true, options);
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
      std::erase_if(subs,
                    [&](const std::shared_ptr<Sub>& s) { return s->reattach(*push, attempt); });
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
