// Leaving the shared feed and joining it again. A subscription whose
// backlog on the feed is full (its handler falls behind), or whose feed
// missed deliveries, leaves the feed and reads what follows back from the
// stream itself, one event after another from the sequence where it left,
// taking events the feed still remembers from there instead of the stream;
// once it has read back every event the feed handed out, it joins the feed
// again. Nothing is lost and the order is kept. A stream made anew (it
// holds fewer events than were handed out) restarts the reading there.

#include <algorithm>
#include <chrono>
#include <string_view>

#include "events/subscriber_parts.h"

namespace qmhub::events {
namespace {

// A failed read from the stream is tried again after this pause.
constexpr auto kFetchPause = std::chrono::milliseconds(200);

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

void JetStreamSubscriber::Sub::restartAt(uint64_t seq) {
  std::lock_guard lk(feed_mu);
  if (next_seq != UINT64_MAX && behind && next_seq > seq) next_seq = seq;
}

bool JetStreamSubscriber::Sub::fallBehind(uint64_t seq) {
  std::lock_guard lk(feed_mu);
  if (next_seq == UINT64_MAX) return true;
  behind = true;
  next_seq = seq;
  feed_cv.notify_all();
  return false;
}

bool JetStreamSubscriber::Sub::isBehind() {
  std::lock_guard lk(feed_mu);
  return behind;
}

void JetStreamSubscriber::Sub::readBack() {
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

}  // namespace qmhub::events
