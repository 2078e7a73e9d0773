#include "events/grpc_service.h"

#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/struct.h"
#include "api/timestamp.h"
#include "auth/auth.h"
#include "events/filter.h"
#include "nats/limits.h"
#include "quillmar/hub/v1/event.pb.h"
#include "state/store.h"

namespace qmhub::events {
namespace {

namespace v1 = quillmar::hub::v1;
using grpcserver::Code;
using grpcserver::RpcError;
using grpcserver::RpcResult;
using grpcserver::RpcStatus;

constexpr int kSeverityMask = 0xFF;

RpcStatus mapped(const Error& err) { return RpcStatus(GRPCCodeOf(err), err.message()); }

Status toAPI(const Event& e, v1::Event* out) {
  out->set_id(e.ID);
  out->set_type(e.Type.String());
  out->set_source(e.Source);
  out->set_severity(static_cast<v1::EventSeverity>(e.Severity.value()));
  api::SetTimestampUnlessZero(e.Time, [&] { return out->mutable_time(); });
  out->set_correlation_id(e.CorrelationID);
  if (e.Tags) {
    for (const auto& [k, v] : *e.Tags) (*out->mutable_tags())[k] = v;
  }
  if (e.Data && !e.Data->empty()) {
    if (auto st = api::DynamicMapToStruct(*e.Data, out->mutable_data()); !st) {
      return Unexpected(Errorf("data \u2192 struct: {}", st.error()));
    }
  }
  out->set_subject(e.Subject);
  return Ok();
}

Severity severityFrom(int value) {
  const auto v = static_cast<uint8_t>(value & kSeverityMask);
  return v == 0 ? kSeverityInfo : Severity(v);
}

// The subject of the message is not taken: an emitted event always gets the
// subject of its type.
Event fromAPI(const v1::Event& in) {
  Event e;
  e.ID = in.id();
  e.Type = EventType(in.type());
  e.Source = in.source();
  e.Severity = severityFrom(in.severity());
  if (in.has_time()) e.Time = api::TimeFromTimestamp(in.time());
  e.CorrelationID = in.correlation_id();
  if (!in.tags().empty()) e.Tags = Tags(in.tags().begin(), in.tags().end());
  if (in.has_data()) e.Data = api::StructToDynamicMap(in.data());
  return e;
}

Result<EventQuery> queryFrom(const v1::ListEventsRequest& req) {
  EventQuery q;
  if (req.has_filter()) {
    const auto& f = req.filter();
    if (!f.type().empty() && !f.categories().empty()) {
      return Unexpected(Error("filter.type and filter.categories are mutually exclusive"));
    }
    if (f.categories_size() > 1) {
      return Unexpected(Error(
          "filter.categories: ListEvents supports at most one category; use SubscribeEvents for "
          "multi-category fan-in"));
    }
    q.Type = EventType(f.type());
    if (f.categories_size() == 1) q.Category = events::Category(f.categories(0));
    q.Source = f.source();
    q.CorrelationID = f.correlation_id();
    q.Tags = Tags(f.tags().begin(), f.tags().end());
    q.MinSeverity = Severity(static_cast<uint8_t>(f.min_severity() & kSeverityMask));
    if (f.has_since()) q.Since = api::TimeFromTimestamp(f.since());
    if (f.has_until()) q.Until = api::TimeFromTimestamp(f.until());
  }
  q.Cursor = req.page_token();
  q.Limit = req.page_size();
  q.Descending = req.descending();
  return q;
}

// The structured filter as a predicate over live events; none when it sets
// nothing (several categories count as none).
EventPredicate predicateFrom(const v1::SubscribeEventsRequest& req) {
  if (!req.has_filter()) return {};
  const auto& f = req.filter();
  struct P {
    std::string type, category, source, correlation;
    uint8_t min = 0;
    Time since, until;
    Tags tags;
  } p;
  p.type = f.type();
  if (f.categories_size() == 1) p.category = f.categories(0);
  p.source = f.source();
  p.correlation = f.correlation_id();
  p.min = static_cast<uint8_t>(f.min_severity() & kSeverityMask);
  if (f.has_since()) p.since = api::TimeFromTimestamp(f.since());
  if (f.has_until()) p.until = api::TimeFromTimestamp(f.until());
  p.tags = Tags(f.tags().begin(), f.tags().end());
  if (p.type.empty() && p.category.empty() && p.source.empty() && p.correlation.empty() &&
      p.min == 0 && p.since.IsZero() && p.until.IsZero() && p.tags.empty()) {
    return {};
  }
  return [p = std::move(p)](const Event& e) {
    if (!p.type.empty() && e.Type.String() != p.type) return false;
    if (!p.category.empty() && e.Type.Category().String() != p.category) return false;
    if (!p.source.empty() && e.Source != p.source) return false;
    if (!p.correlation.empty() && e.CorrelationID != p.correlation) return false;
    if (p.min != 0) {
      const uint8_t s = e.Severity.value();
      if (s < 1 || s > 5 || p.min > 5 || s < p.min) return false;
    }
    if (!p.since.IsZero() && e.Time.Before(p.since)) return false;
    if (!p.until.IsZero() && !e.Time.Before(p.until)) return false;
    for (const auto& [k, v] : p.tags) {
      if (!e.Tags) return false;
      auto it = e.Tags->find(k);
      if (it == e.Tags->end() || it->second != v) return false;
    }
    return true;
  };
}

// Bounds of one SubscribeEvents stream. Its events wait in a queue of at
// most kStreamQueueMessages messages and kStreamQueueBytes bytes for the
// call's own thread to send them. A plain stream takes its events from the
// subscriber's shared feed (each event decoded once for all of them); while
// its queue is full, or a send to its caller has been held up for
// kSendHeldAfter, its delivery waits, and once it is more than a few events
// behind it reads what follows back from the stream instead, so
// a caller that reads slowly or not at all costs the bus and the publishers
// nothing and loses nothing while it catches up. A stream with a replay
// window has a consumer of its own that holds back after kStreamAckPending
// events. A member of a queue group instead hands an event it has no room
// for back to the group at once (the group shares one consumer that a
// member holding events would stall); the events in its queue stay
// unacknowledged until sent, the broker's wait for them renewed every
// kHeldRenewEvery, and go back to the group when its stream ends first. A
// stream stalls when a send to its caller cannot proceed (the caller reads
// nothing and its window is full) or its queue is full; once it has stayed
// stalled for kStreamFullFor it is ended: with ResourceExhausted when the
// call's thread is free to answer, and by cancelling the call when it is
// held in a send that has not returned all that time.
constexpr std::size_t kStreamQueueMessages = 256;
constexpr std::size_t kStreamQueueBytes = 1 << 20;
constexpr int64_t kStreamAckPending = 16;
constexpr auto kStreamFullFor = std::chrono::seconds(10);
// A send that has not returned for this long waits for a caller that reads
// nothing (a reading caller's window takes a message at once).
constexpr auto kSendHeldAfter = std::chrono::milliseconds(20);
// Under the subscriber's acknowledgement wait (30 s).
constexpr auto kHeldRenewEvery = std::chrono::seconds(10);
// How often the open streams' deadlines are looked at.
constexpr auto kStreamWatchEvery = std::chrono::milliseconds(250);
// Memory that ended streams freed is handed back to the system once no
// stream has ended for this long (a burst of ends is one pass).
constexpr auto kTrimAfter = std::chrono::seconds(1);
// Open SubscribeEvents streams at once; each holds a thread of the serving
// layer. One API key holds at most a quarter of them, so that a caller
// that opens streams and never reads them leaves room for every other.
constexpr int kMaxEventStreams = 256;
constexpr int kMaxEventStreamsPerKey = kMaxEventStreams / 4;
// Under a limit on the threads of the server's user (RLIMIT_NPROC), a
// stream is opened only while this many more threads could still be
// started: each stream takes a delivery thread besides the call's, and the
// serving layer, the broker client and the rest of the server must be able
// to start theirs. A transport whose own thread could not be started may
// stop serving its calls altogether, cancellations included.
constexpr long kThreadsKept = 64;

// Events converted for the streams, shared by every stream handed the same
// event (the subscriber's shared feed hands all plain streams one decoded
// event): converted once, and held once however many queues it waits in.
class ConvertedEvents {
 public:
  using Message = std::shared_ptr<const v1::SubscribeEventsResponse>;
  struct Converted {
    Message msg;
    std::size_t size = 0;
  };

  Result<Converted> Get(const std::shared_ptr<const Event>& e) {
    {
      std::lock_guard lk(mu_);
      for (const auto& r : recent_) {
        if (r.event == e.get() && r.owner.lock() == e) return r.converted;
      }
    }
    auto msg = std::make_shared<v1::SubscribeEventsResponse>();
    if (auto c = toAPI(*e, msg->mutable_event()); !c) return Unexpected(Wrap(c.error(), "marshal"));
    Converted made{.msg = msg, .size = msg->ByteSizeLong()};
    std::lock_guard lk(mu_);
    recent_.push_back(Recent{.event = e.get(), .owner = e, .converted = made});
    bytes_ += made.size;
    while (recent_.size() > kKept || (bytes_ > kKeptBytes && recent_.size() > 1)) {
      bytes_ -= recent_.front().converted.size;
      recent_.pop_front();
    }
    return made;
  }

 private:
  static constexpr std::size_t kKept = 64;
  static constexpr std::size_t kKeptBytes = 4 << 20;
  struct Recent {
    const Event* event = nullptr;
    std::weak_ptr<const Event> owner;  // an entry whose event is gone matches nothing
    Converted converted;
  };
  std::mutex mu_;
  std::deque<Recent> recent_;
  std::size_t bytes_ = 0;
};

// One SubscribeEvents stream as its handler sees it. The handler runs on
// the subscriber's delivery thread and only queues; the call's own thread
// sends (the replay, which runs on that thread, is sent at once).
struct StreamState {
  using Clock = std::chrono::steady_clock;

  std::mutex mu;
  std::condition_variable cv;
  grpcserver::ServerStream<v1::SubscribeEventsResponse>* out = nullptr;
  std::thread::id call_thread = std::this_thread::get_id();
  ConvertedEvents* converted = nullptr;
  struct Queued {
    ConvertedEvents::Message msg;
    std::size_t size = 0;
    // A queue group member's: settled once sent, handed back otherwise.
    std::unique_ptr<EventReceipt> receipt;
    Clock::time_point renewed{};
  };
  std::deque<Queued> queue;
  std::size_t bytes = 0;
  // Since when an event has waited for room in the queue: set when a live
  // event finds the queue full, cleared when the call's thread takes an
  // event. New and redelivered events do not move it.
  std::optional<Clock::time_point> stalled_since;
  // The call's thread is inside a send, since write_started.
  bool writing = false;
  Clock::time_point write_started{};
  bool exhausted = false;
  bool cancelled = false;
  bool ended = false;
  // A member of a queue group hands an event it has no room for back at
  // once, for another member to take, rather than hold the group's
  // consumer up.
  bool hand_back = false;

  bool open() const { return out != nullptr && !ended; }
  // An event larger than the whole byte bound still goes alone.
  bool room(std::size_t size) const {
    return queue.empty() ||
           (queue.size() < kStreamQueueMessages && bytes + size <= kStreamQueueBytes);
  }
  // The call's thread has been in one send for a while: the caller is not
  // reading. A plain stream then takes no more events until the send
  // returns; its subscription holds a few and reads the rest back from the
  // stream later, so a paused caller costs the feed and the publishers
  // nothing while it stays paused. The send's return wakes the waiters.
  bool sendHeld() const { return writing && Clock::now() - write_started >= kSendHeldAfter; }
  void push(ConvertedEvents::Message msg, std::size_t size,
            std::unique_ptr<EventReceipt> receipt = nullptr) {
    queue.push_back(Queued{.msg = std::move(msg),
                           .size = size,
                           .receipt = std::move(receipt),
                           .renewed = Clock::now()});
    bytes += size;
    cv.notify_all();
  }

  // ctx: the subscription's, which ends when it is unsubscribed. A queue
  // group member keeps the receipt of an event it queues.
  Status send(const Context& ctx, const std::shared_ptr<const Event>& e,
              std::unique_ptr<EventReceipt>& receipt) {
    auto c = converted->Get(e);
    if (!c) return Unexpected(c.error());
    ConvertedEvents::Message msg = std::move(c->msg);
    if (std::this_thread::get_id() == call_thread) return sendReplayed(*msg);
    const std::size_t size = c->size;
    {
      std::lock_guard lk(mu);
      if (!open()) return Unexpected(grpcserver::kErrStreamClosed);
      if (!exhausted && room(size) && (hand_back || !sendHeld())) {
        push(std::move(msg), size, hand_back ? std::move(receipt) : nullptr);
        return Ok();
      }
      if (hand_back) {
        if (!stalled_since) stalled_since = Clock::now();
        return Unexpected(Error("events: stream send queue full"));
      }
    }
    // Full, or the caller is not reading: wait for the caller to take one,
    // for the stream to end or for its deadline; the broker holds the events
    // behind this one meanwhile.
    auto wake = ctx.OnDone([this] {
      std::lock_guard lk(mu);
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    if (!stalled_since) stalled_since = Clock::now();
    cv.wait(lk, [&] { return !open() || exhausted || ctx.Done() || (room(size) && !sendHeld()); });
    if (!open() || ctx.Done()) return Unexpected(grpcserver::kErrStreamClosed);
    if (exhausted) return Unexpected(Error("events: stream send queue full"));
    push(std::move(msg), size);
    return Ok();
  }

  // Queues e when there is room now; kErrNoRoom otherwise (the subscriber
  // then goes on with send, which waits).
  Status trySend(const std::shared_ptr<const Event>& e) {
    auto c = converted->Get(e);
    if (!c) return Unexpected(c.error());
    std::lock_guard lk(mu);
    if (!open()) return Unexpected(grpcserver::kErrStreamClosed);
    if (exhausted || !room(c->size) || sendHeld()) return Unexpected(kErrNoRoom);
    push(std::move(c->msg), c->size);
    return Ok();
  }

  // The replay, before the live feed: the call's thread sends at once.
  Status sendReplayed(const v1::SubscribeEventsResponse& msg) {
    grpcserver::ServerStream<v1::SubscribeEventsResponse>* stream;
    {
      std::lock_guard lk(mu);
      if (!open() || exhausted) return Unexpected(grpcserver::kErrStreamClosed);
      stream = out;
      writing = true;
      write_started = Clock::now();
    }
    Status st = stream->Send(msg);
    std::lock_guard lk(mu);
    writing = false;
    if (!st) ended = true;
    return st;
  }

  // Sends what is queued until ctx ends, the caller goes or the queue stayed
  // full too long (ResourceExhausted).
  // ctx must call callEnded when it ends.
  RpcStatus drain(const Context& ctx) {
    for (;;) {
      ConvertedEvents::Message msg;
      std::unique_ptr<EventReceipt> receipt;
      grpcserver::ServerStream<v1::SubscribeEventsResponse>* stream;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return !queue.empty() || exhausted || ended || ctx.Done(); });
        if (exhausted) return exhaustedStatus();
        if (ended || ctx.Done()) return RpcStatus();
        msg = std::move(queue.front().msg);
        receipt = std::move(queue.front().receipt);
        bytes -= queue.front().size;
        queue.pop_front();
        stalled_since.reset();
        writing = true;
        write_started = Clock::now();
        stream = out;
        cv.notify_all();  // room for a waiting event
      }
      Status st = stream->Send(*msg);
      msg.reset();
      if (receipt) {
        if (st) {
          receipt->Done();
        } else {
          receipt->HandBack();
        }
      }
      std::lock_guard lk(mu);
      writing = false;
      cv.notify_all();  // a delivery waiting for the send to return
      if (!st) {
        ended = true;
        cv.notify_all();
        return exhausted ? exhaustedStatus() : RpcStatus();
      }
    }
  }

  // The call's Context has ended (the caller went, or the server is
  // stopping): a send under way is cancelled, for it may wait for a caller
  // that reads nothing, and the call's thread is woken.
  void callEnded() {
    std::lock_guard lk(mu);
    if (writing && out != nullptr && !cancelled) {
      cancelled = true;
      out->Cancel();
    }
    cv.notify_all();
  }

  // Run by the watchdog: a stream stalled past the deadline is marked
  // exhausted (its thread ends it with ResourceExhausted), and when its
  // thread is held in a send that has not returned since the stall began,
  // the call is cancelled, which makes that send return.
  void watch(Clock::time_point now) {
    std::lock_guard lk(mu);
    if (!open()) return;
    for (auto& q : queue) {
      if (q.receipt && now - q.renewed >= kHeldRenewEvery) {
        q.receipt->StillWorking();
        q.renewed = now;
      }
    }
    std::optional<Clock::time_point> since = stalled_since;
    if (writing && (!since || write_started < *since)) since = write_started;
    if (!since || now - *since < kStreamFullFor) return;
    if (!exhausted) {
      exhausted = true;
      cv.notify_all();
    }
    if (writing && !cancelled) {
      cancelled = true;
      out->Cancel();
    }
  }

  static RpcStatus exhaustedStatus() {
    return RpcStatus(Code::kResourceExhausted,
                     fmt::format("event stream not read: send queue full for {}s",
                                 kStreamFullFor.count()));
  }

  // No send starts after this; queued events are dropped (a queue group
  // member's handed back to the group), waiting ones given back.
  void close() {
    std::deque<Queued> dropped;
    {
      std::lock_guard lk(mu);
      out = nullptr;
      dropped.swap(queue);
      bytes = 0;
      cv.notify_all();
    }
    for (auto& q : dropped) {
      if (q.receipt) q.receipt->HandBack();
    }
  }
};

// Watches the open streams' deadlines and, after streams have ended, hands
// the memory they freed back to the system (the allocator otherwise keeps
// it in its per-thread arenas for good).
class StreamWatch {
 public:
  using Clock = StreamState::Clock;

  StreamWatch() : thread_([this](std::stop_token stop) { run(stop); }) {}
  StreamWatch(const StreamWatch&) = delete;
  StreamWatch& operator=(const StreamWatch&) = delete;

  void add(const std::shared_ptr<StreamState>& s) {
    std::lock_guard lk(mu_);
    streams_.insert(s);
    cv_.notify_all();
  }
  void remove(const std::shared_ptr<StreamState>& s) {
    std::lock_guard lk(mu_);
    streams_.erase(s);
    trim_due_ = Clock::now() + kTrimAfter;
    cv_.notify_all();
  }

 private:
  void run(const std::stop_token& stop) {
    std::unique_lock lk(mu_);
    while (!stop.stop_requested()) {
      if (streams_.empty() && !trim_due_) {
        cv_.wait(lk, stop, [&] { return !streams_.empty() || trim_due_; });
        continue;
      }
      cv_.wait_for(lk, stop, kStreamWatchEvery, [] { return false; });
      const auto now = Clock::now();
      std::vector<std::shared_ptr<StreamState>> open(streams_.begin(), streams_.end());
      const bool trim = trim_due_ && now >= *trim_due_;
      if (trim) trim_due_.reset();
      lk.unlock();
      for (auto& s : open) s->watch(now);
      open.clear();
      if (trim) trimHeap();
      lk.lock();
    }
  }

  static void trimHeap() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::set<std::shared_ptr<StreamState>> streams_;
  std::optional<Clock::time_point> trim_due_;
  std::jthread thread_;  // last: stopped and joined first
};

// The threads the process could still start under the limit of its user,
// as far as the process can see (other processes of the user count against
// the limit too); none when there is no limit.
std::optional<long> threadsLeft() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NPROC, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  long threads = 1;
  if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::sscanf(line, "Threads: %ld", &threads) == 1) break;
    }
    std::fclose(f);
  }
  return static_cast<long>(lim.rlim_cur) - threads;
}

// The open streams, in all and per API key.
class StreamCount {
 public:
  enum class Taken { kYes, kServerFull, kKeyFull };

  // key: the caller's API key id; empty (no principal) counts only in all.
  Taken take(const std::string& key) {
    std::lock_guard lk(mu_);
    if (!key.empty()) {
      auto it = by_key_.find(key);
      if (it != by_key_.end() && it->second >= kMaxEventStreamsPerKey) return Taken::kKeyFull;
    }
    if (open_ >= kMaxEventStreams) return Taken::kServerFull;
    ++open_;
    if (!key.empty()) ++by_key_[key];
    return Taken::kYes;
  }
  void give(const std::string& key) {
    std::lock_guard lk(mu_);
    --open_;
    if (key.empty()) return;
    if (auto it = by_key_.find(key); it != by_key_.end() && --it->second <= 0) by_key_.erase(it);
  }

 private:
  std::mutex mu_;
  int open_ = 0;
  std::unordered_map<std::string, int> by_key_;
};

// One open stream, counted for as long as it lives.
class StreamSlot {
 public:
  StreamSlot(StreamCount& count, std::string key) : count_(count), key_(std::move(key)) {
    taken_ = count_.take(key_);
  }
  ~StreamSlot() {
    if (taken_ == StreamCount::Taken::kYes) count_.give(key_);
  }
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;

  // The refusal when no slot was free; OK when one is held.
  RpcStatus refusal() const {
    switch (taken_) {
      case StreamCount::Taken::kYes:
        break;
      case StreamCount::Taken::kServerFull:
        return RpcStatus(Code::kResourceExhausted,
                         fmt::format("server busy: {} event streams open", kMaxEventStreams));
      case StreamCount::Taken::kKeyFull:
        return RpcStatus(Code::kResourceExhausted,
                         fmt::format("too many event streams for this API key: at most {} open at once",
                                     kMaxEventStreamsPerKey));
    }
    return RpcStatus();
  }

 private:
  StreamCount& count_;
  std::string key_;
  StreamCount::Taken taken_;
};

class Service {
 public:
  explicit Service(EventsGRPCServer s) : s_(std::move(s)) {}

  RpcResult<v1::ListEventsResponse> ListEvents(const Context& ctx,
                                               const v1::ListEventsRequest& req) const {
    if (!s_.Store) return RpcError(Code::kUnavailable, "events store not configured");
    auto q = queryFrom(req);
    if (!q) return RpcError(Code::kInvalidArgument, q.error().message());
    auto page = s_.Store->Query(ctx, *q);
    if (!page) return std::unexpected(mapped(page.error()));
    v1::ListEventsResponse resp;
    for (const auto& e : page->Events) {
      if (auto st = toAPI(e, resp.add_events()); !st) {
        return RpcError(Code::kInternal, "marshal event " + e.ID + ": " + st.error().message());
      }
    }
    resp.set_next_page_token(page->NextCursor);
    return resp;
  }

  RpcResult<v1::GetEventResponse> GetEvent(const Context& ctx,
                                           const v1::GetEventRequest& req) const {
    if (!s_.Store) return RpcError(Code::kUnavailable, "events store not configured");
    if (req.event_id().empty()) return RpcError(Code::kInvalidArgument, "event_id is required");
    auto e = s_.Store->Get(ctx, req.event_id());
    if (!e) return std::unexpected(mapped(e.error()));
    v1::GetEventResponse resp;
    if (auto st = toAPI(*e, resp.mutable_event()); !st) {
      return RpcError(Code::kInternal, "marshal event " + e->ID + ": " + st.error().message());
    }
    return resp;
  }

  RpcResult<v1::EmitEventResponse> EmitEvent(const Context& ctx,
                                             const v1::EmitEventRequest& req) const {
    if (!s_.Publisher) return RpcError(Code::kUnavailable, "events publisher not configured");
    if (!req.has_event()) return RpcError(Code::kInvalidArgument, "event is required");
    Event given = fromAPI(req.event());
    Event e;
    if (given.ID.empty()) {
      auto made = NewEvent(given.Type.String(), given.Source);
      if (!made) return RpcError(Code::kInvalidArgument, made.error().message());
      e = std::move(*made);
      e.Severity = given.Severity;
      e.CorrelationID = given.CorrelationID;
      e.Tags = std::move(given.Tags);
      e.Data = std::move(given.Data);
      if (req.event().has_time()) e.Time = given.Time;
    } else {
      e = std::move(given);
    }
    if (auto st = s_.Publisher->Publish(ctx, e); !st) return std::unexpected(mapped(st.error()));
    v1::EmitEventResponse resp;
    resp.set_event_id(e.ID);
    return resp;
  }

  RpcStatus SubscribeEvents(const Context& ctx, const v1::SubscribeEventsRequest& req,
                            grpcserver::ServerStream<v1::SubscribeEventsResponse>& out) const {
    if (!s_.Subscriber) return RpcStatus(Code::kUnavailable, "events subscriber not configured");
    if (!req.queue_group().empty()) {
      if (auto st = nats::CheckName("queue_group", req.queue_group()); !st) {
        return RpcStatus(Code::kInvalidArgument, st.error().message());
      }
    }
    std::shared_ptr<const Filter> expr;
    if (!req.filter_expression().empty()) {
      auto f = CompileFilter(req.filter_expression(), s_.Logger, s_.Metrics);
      if (!f) return RpcStatus(Code::kInvalidArgument, "filter_expression: " + f.error().message());
      expr = std::move(*f);
    }
    EventPredicate pred = predicateFrom(req);
    std::vector<SubscribeOption> opts;
    // An evaluation under way stops when the stream ends.
    if (expr && pred) {
      opts.push_back(WithFilter(
          [expr, pred, ctx](const Event& e) { return pred(e) && expr->Match(e, ctx); }));
    } else if (expr) {
      opts.push_back(WithFilter([expr, ctx](const Event& e) { return expr->Match(e, ctx); }));
    } else if (pred) {
      opts.push_back(WithFilter(pred));
    }
    if (req.replay_seconds() > 0) opts.push_back(WithReplay(req.replay_seconds() * kSecond));
    if (!req.queue_group().empty()) opts.push_back(WithQueueGroup(req.queue_group()));

    const auth::Principal* caller = auth::PrincipalFromContext(ctx);
    StreamSlot slot(open_streams_, caller != nullptr ? caller->ID : std::string());
    if (RpcStatus refused = slot.refusal(); !refused.ok()) return refused;
    if (auto left = threadsLeft(); left && *left < kThreadsKept) {
      return RpcStatus(Code::kResourceExhausted,
                       "server busy: too few threads left for another event stream");
    }
    auto state = std::make_shared<StreamState>();
    state->out = &out;
    state->converted = &converted_;
    state->hand_back = !req.queue_group().empty();
    if (!state->hand_back) {
      opts.push_back(WithMaxAckPending(kStreamAckPending));
      opts.push_back(WithSharedFeed());  // a replay window keeps a consumer of its own
      // The structured filter and a light expression are cheap enough for
      // the feed's thread, which then hands the stream its events as it
      // does a plain stream's; a heavier expression is evaluated on the
      // stream's own thread, which takes only what CPU the publishers
      // leave.
      if (!expr || expr->Light()) {
        opts.push_back(WithTryHandOver(
            [state](const Context&, const std::shared_ptr<const Event>& e,
                    std::unique_ptr<EventReceipt>&) { return state->trySend(e); }));
      }
    }
    watch_.add(state);
    auto ended = ctx.OnDone([state] { state->callEnded(); });
    auto sub = s_.Subscriber->SubscribeHeld(
        ctx, "qmhub." + s_.Cluster + ".events.>",
        [state](const Context& sc, const std::shared_ptr<const Event>& e,
                std::unique_ptr<EventReceipt>& receipt) {
          return state->send(sc, e, receipt);
        },
        opts);
    RpcStatus result = sub ? state->drain(ctx) : mapped(sub.error());
    if (sub) (void)(*sub)->Unsubscribe();  // the call's outcome is the drain's
    state->close();
    watch_.remove(state);
    return result;
  }

  RpcResult<v1::GetEventTypesResponse> GetEventTypes(const Context&,
                                                     const v1::GetEventTypesRequest&) const {
    v1::GetEventTypesResponse resp;
    for (const auto& t : CanonicalEventTypes()) resp.add_types(t.String());
    return resp;
  }

  RpcResult<v1::GetEventStatsResponse> GetEventStats(const Context& ctx,
                                                     const v1::GetEventStatsRequest& req) const {
    if (!s_.Store) return RpcError(Code::kUnavailable, "events store not configured");
    EventQuery range;
    if (req.has_since()) range.Since = api::TimeFromTimestamp(req.since());
    if (req.has_until()) range.Until = api::TimeFromTimestamp(req.until());
    v1::GetEventStatsResponse resp;
    auto total = s_.Store->Count(ctx, range);
    if (!total) return std::unexpected(mapped(total.error()));
    resp.set_total(*total);
    for (const auto& t : CanonicalEventTypes()) {
      EventQuery q = range;
      q.Type = t;
      auto n = s_.Store->Count(ctx, q);
      if (!n) return std::unexpected(mapped(n.error()));
      if (*n > 0) (*resp.mutable_by_type())[t.String()] = *n;
    }
    auto atLeast = [&](uint8_t s) {
      EventQuery q = range;
      q.MinSeverity = Severity(s);
      return s_.Store->Count(ctx, q);
    };
    for (uint8_t s = kSeverityDebug.value(); s <= kSeverityCritical.value(); ++s) {
      auto n = atLeast(s);
      if (!n) return std::unexpected(mapped(n.error()));
      int64_t exact = *n;
      if (s < kSeverityCritical.value()) {
        auto above = atLeast(static_cast<uint8_t>(s + 1));
        if (!above) return std::unexpected(mapped(above.error()));
        exact -= *above;
      }
      if (exact > 0) (*resp.mutable_by_severity())[Severity(s).String()] = exact;
    }
    return resp;
  }

 private:
  EventsGRPCServer s_;
  mutable StreamCount open_streams_;
  mutable ConvertedEvents converted_;
  mutable StreamWatch watch_;
};

}  // namespace

grpcserver::Code GRPCCodeOf(const Error& err) {
  if (Is(err, state::kErrNotFound) || Is(err, kErrEventNotFound)) return Code::kNotFound;
  if (Is(err, kErrInvalidEvent) || Is(err, kErrInvalidFilter) || Is(err, kErrEventTooLarge)) {
    return Code::kInvalidArgument;
  }
  if (Is(err, state::kErrDuplicateRecord)) return Code::kAlreadyExists;
  if (Is(err, kErrPublisherNotStarted) || Is(err, kErrSubscriberNotStarted)) {
    return Code::kUnavailable;
  }
  if (Is(err, kErrPublisherBufferFull)) return Code::kResourceExhausted;
  return Code::kInternal;
}

grpcserver::ServiceTable NewEventServiceTable(EventsGRPCServer server) {
  auto svc = std::make_shared<const Service>(std::move(server));
  grpcserver::ServiceTable t{std::string(grpcserver::kEventService)};
  t.Unary<v1::ListEventsRequest, v1::ListEventsResponse>(
      "ListEvents",
      [svc](const Context& c, const v1::ListEventsRequest& r) { return svc->ListEvents(c, r); });
  t.Unary<v1::GetEventRequest, v1::GetEventResponse>(
      "GetEvent",
      [svc](const Context& c, const v1::GetEventRequest& r) { return svc->GetEvent(c, r); });
  t.Unary<v1::EmitEventRequest, v1::EmitEventResponse>(
      "EmitEvent",
      [svc](const Context& c, const v1::EmitEventRequest& r) { return svc->EmitEvent(c, r); });
  t.ServerStreaming<v1::SubscribeEventsRequest, v1::SubscribeEventsResponse>(
      "SubscribeEvents", [svc](const Context& c, const v1::SubscribeEventsRequest& r,
                               grpcserver::ServerStream<v1::SubscribeEventsResponse>& out) {
        return svc->SubscribeEvents(c, r, out);
      });
  t.Unary<v1::GetEventTypesRequest, v1::GetEventTypesResponse>(
      "GetEventTypes", [svc](const Context& c, const v1::GetEventTypesRequest& r) {
        return svc->GetEventTypes(c, r);
      });
  t.Unary<v1::GetEventStatsRequest, v1::GetEventStatsResponse>(
      "GetEventStats", [svc](const Context& c, const v1::GetEventStatsRequest& r) {
        return svc->GetEventStats(c, r);
      });
  return t;
}

}  // namespace qmhub::events
