// The shared feed: one consumer per pattern for every subscription that
// asks for it. The feed's delivery thread decodes each event once and
// offers the same decoded event, in stream order, to each subscription that
// keeps up; it never waits for one. A subscription takes an offered event
// into its backlog, or, idle and with a hand-over of its own, straight on
// the feed's thread; its own thread hands the backlog to its handler one
// event after another, and a failed one again after the redelivery delays,
// within the subscription. A subscription whose backlog is full leaves the
// feed (feed_backlog.cc). While no subscription takes events the feed holds
// what the broker delivers unacknowledged, so that the broker sends no more
// until one comes back. The feed remembers decoded events by sequence for
// those reading back, and ends with its last user.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "events/subscriber_parts.h"
#include "kit/thread_name.h"

namespace qmhub::events {
namespace {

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

}  // namespace

void JetStreamSubscriber::Feed::releaseHeld() {
  std::vector<std::unique_ptr<nats::HeldJetStreamMessage>> out;
  {
    std::lock_guard lk(mu);
    if (live.empty()) return;
    out.swap(held);
  }
  // the broker delivers again after its ack wait when this is lost
  for (auto& h : out) (void)h->Ack();
}

bool JetStreamSubscriber::Feed::holding() {
  std::lock_guard lk(mu);
  return !held.empty();
}

void JetStreamSubscriber::Feed::remember(uint64_t seq, const std::shared_ptr<const Event>& e,
                                         std::size_t size) {
  decoded[seq] = e;
  while (decoded.size() > kDecodedKept) decoded.erase(decoded.begin());
  pinned.emplace_back(e, size);
  pinned_bytes += size;
  while (pinned_bytes > kDecodedPinnedBytes && pinned.size() > 1) {
    pinned_bytes -= pinned.front().second;
    pinned.pop_front();
  }
}

std::shared_ptr<const Event> JetStreamSubscriber::Feed::recall(uint64_t seq) const {
  auto it = decoded.find(seq);
  return it != decoded.end() ? it->second.lock() : nullptr;
}

Status JetStreamSubscriber::Feed::end() {
  std::unique_ptr<nats::JetStreamSubscription> b;
  {
    std::lock_guard lk(attach_mu);
    b = std::move(broker);
  }
  return b ? b->Unsubscribe() : Ok();
}

void JetStreamSubscriber::Feed::dispatch(nats::JetStreamMessage& m) {
  std::lock_guard dk(deliver_mu);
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
      std::erase_if(live,
                    [&](const std::shared_ptr<Sub>& s) { return !s->fallBehind(last_seq + 1); });
    }
    next_delivery = seqs->Consumer + 1;
    if (seq <= last_seq) {  // handed out already
      (void)m.Ack();  // the broker delivers again after its ack wait when this is lost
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
    (void)m.Ack();  // the broker delivers again after its ack wait when this is lost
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
  (void)m.Ack();  // the broker delivers again after its ack wait when this is lost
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
  // the replaced subscription is gone from the broker either way
  if (broker) (void)broker->Unsubscribe();
  broker = std::move(*made);
  return Ok();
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
        (void)sub->leaveFeed();  // the failure being returned is the one to report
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
    (void)sub->leaveFeed();  // the failure being returned is the one to report
    return Unexpected(Errorf("events: Subscribe: cannot start the delivery thread: {}", e.what()));
  }
  {
    std::lock_guard fk(feed->mu);
    feed->live.push_back(sub);
  }
  feed->releaseHeld();
  return Ok();
}

Status JetStreamSubscriber::Sub::leaveFeed() {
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

bool JetStreamSubscriber::Sub::offer(const std::shared_ptr<const Event>& e, uint64_t seq) {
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
    redeliver.push_back(Waiting{
        .event = e, .delivered = 2, .due = std::chrono::steady_clock::now() + RedeliveryDelay(1)});
    feed_cv.notify_all();
  }
  return true;
}

void JetStreamSubscriber::Sub::runFeed() {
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
        auto due =
            std::min_element(redeliver.begin(), redeliver.end(),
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

void JetStreamSubscriber::Sub::handOver(Waiting& p) {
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

}  // namespace qmhub::events
