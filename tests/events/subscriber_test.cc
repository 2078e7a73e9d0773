// The subscriber against a nats-server child with the server's streams and a
// SQLite event store. The consumer is reached through a recording face that
// notes what the subscriber asks of each message and asks the broker for an
// immediate redelivery instead of the requested delay.

#include "events/subscriber.h"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "events/bus_fixture.h"
#include "events/filter.h"
#include "logging/capture_testing.h"
#include "nats/jetstream_publish.h"
#include "nats/jetstream_subscribe.h"

namespace qmhub::events {
namespace {

using testing::errText;
using testing::SQLiteEvents;

// Waits (bounded) until pred holds; the wait is for synchronisation only.
bool eventually(const std::function<bool()>& pred,
                std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

struct Record {
  std::mutex mu;
  std::vector<nats::PushConsumerOptions> options;
  std::vector<Duration> delays;
  std::vector<uint64_t> delivered;
  int acks = 0;
  int fetches = 0;

  int Fetches() {
    std::lock_guard lk(mu);
    return fetches;
  }

  int Acks() {
    std::lock_guard lk(mu);
    return acks;
  }
  std::vector<Duration> Delays() {
    std::lock_guard lk(mu);
    return delays;
  }
};

class RecordedMessage final : public nats::JetStreamMessage {
 public:
  RecordedMessage(nats::JetStreamMessage& m, Record& r) : m_(m), r_(r) {}
  std::string_view Subject() const override { return m_.Subject(); }
  std::string_view Data() const override { return m_.Data(); }
  Status Ack() override {
    {
      std::lock_guard lk(r_.mu);
      ++r_.acks;
    }
    return m_.Ack();
  }
  Status NakWithDelay(Duration d) override {
    {
      std::lock_guard lk(r_.mu);
      r_.delays.push_back(d);
    }
    return m_.NakWithDelay(Duration::zero());
  }
  Result<uint64_t> NumDelivered() const override {
    auto n = m_.NumDelivered();
    if (n) {
      std::lock_guard lk(r_.mu);
      r_.delivered.push_back(*n);
    }
    return n;
  }
  Result<nats::MessageSequences> Sequences() const override { return m_.Sequences(); }
  // Settled through the client directly; not recorded.
  std::unique_ptr<nats::HeldJetStreamMessage> Hold() override { return m_.Hold(); }

 private:
  nats::JetStreamMessage& m_;
  Record& r_;
};

class RecordingPush final : public nats::PushSubscriber {
 public:
  RecordingPush(std::shared_ptr<nats::PushSubscriber> inner, std::shared_ptr<Record> r)
      : inner_(std::move(inner)), r_(std::move(r)) {}
  Result<std::unique_ptr<nats::JetStreamSubscription>> Subscribe(
      std::string_view subject, const nats::PushConsumerOptions& o,
      nats::JetStreamHandler handler) override {
    {
      std::lock_guard lk(r_->mu);
      r_->options.push_back(o);
    }
    return inner_->Subscribe(subject, o, [r = r_, handler](nats::JetStreamMessage& m) {
      RecordedMessage rec(m, *r);
      handler(rec);
    });
  }
  Result<std::optional<nats::StoredMessage>> Fetch(std::string_view subject,
                                                   uint64_t seq) override {
    {
      std::lock_guard lk(r_->mu);
      ++r_->fetches;
    }
    return inner_->Fetch(subject, seq);
  }
  Result<uint64_t> LastSequence(std::string_view subject) override {
    return inner_->LastSequence(subject);
  }

 private:
  std::shared_ptr<nats::PushSubscriber> inner_;
  std::shared_ptr<Record> r_;
};

// Holds handlers until opened.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void Wait() {
    std::unique_lock lk(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    --waiting;
  }
  // Opens the gate when a test ends early, before the subscriber ends and
  // waits for its handlers (declared after it).
  struct OpenAtEnd {
    Gate& gate;
    ~OpenAtEnd() { gate.Open(); }
  };
  // Until a handler is held.
  bool Holding() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return waiting > 0; });
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

std::vector<std::string> idsOf(const std::vector<Event>& events) {
  std::vector<std::string> ids;
  for (const auto& e : events) ids.push_back(e.ID);
  return ids;
}

// What a handler saw, in order.
struct Seen {
  std::mutex mu;
  std::vector<Event> events;
  void Add(const Event& e) {
    std::lock_guard lk(mu);
    events.push_back(e);
  }
  size_t Size() {
    std::lock_guard lk(mu);
    return events.size();
  }
  std::vector<Event> All() {
    std::lock_guard lk(mu);
    return events;
  }
  // A handler that keeps every event it gets and succeeds.
  EventHandler Keeper() {
    return [this](const Context&, const Event& e) -> Status {
      Add(e);
      return Ok();
    };
  }
};

// A JetStream context over the suite's broker whose renewals the test
// announces itself.
class RenewedByHand final : public nats::JetStreamContext {
 public:
  explicit RenewedByHand(std::shared_ptr<nats::JetStreamContext> inner)
      : inner_(std::move(inner)) {}
  __jsCtx* native() const override { return inner_->native(); }
  int64_t MaxPayload() const override { return inner_->MaxPayload(); }
  std::shared_ptr<void> OnRenewed(std::function<void()> fn) const override {
    std::lock_guard lk(mu_);
    watcher_ = std::move(fn);
    return std::make_shared<int>(0);
  }
  // Calls the watcher as the manager would after a new connection.
  void Renew() {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu_);
      fn = watcher_;
    }
    if (fn) fn();
  }

 private:
  std::shared_ptr<nats::JetStreamContext> inner_;
  mutable std::mutex mu_;
  mutable std::function<void()> watcher_;
};

// Consumers that go on delivering after the subscriber replaced them, until
// the face ends: as those a restarted broker brings back do until their end
// reaches it. Counts the deliveries handed to the subscriber and those it
// has returned from.
class LingeringPush final : public nats::PushSubscriber {
 public:
  explicit LingeringPush(std::shared_ptr<nats::PushSubscriber> inner) : inner_(std::move(inner)) {}

  Result<std::unique_ptr<nats::JetStreamSubscription>> Subscribe(
      std::string_view subject, const nats::PushConsumerOptions& o,
      nats::JetStreamHandler handler) override {
    auto made = inner_->Subscribe(subject, o, [c = counts_, handler](nats::JetStreamMessage& m) {
      c->delivered.fetch_add(1);
      handler(m);
      c->returned.fetch_add(1);
    });
    if (!made) return Unexpected(made.error());
    std::lock_guard lk(mu_);
    kept_.push_back(std::move(*made));
    return std::unique_ptr<nats::JetStreamSubscription>(
        std::make_unique<Unended>(kept_.back().get()));
  }
  Result<std::optional<nats::StoredMessage>> Fetch(std::string_view subject,
                                                   uint64_t seq) override {
    return inner_->Fetch(subject, seq);
  }
  Result<uint64_t> LastSequence(std::string_view subject) override {
    return inner_->LastSequence(subject);
  }

  std::size_t Consumers() {
    std::lock_guard lk(mu_);
    return kept_.size();
  }
  int Delivered() const { return counts_->delivered.load(); }
  int Returned() const { return counts_->returned.load(); }

 private:
  struct Counts {
    std::atomic<int> delivered{0};
    std::atomic<int> returned{0};
  };
  // Ends with the face.
  class Unended final : public nats::JetStreamSubscription {
   public:
    explicit Unended(nats::JetStreamSubscription* real) : real_(real) {}
    Result<uint64_t> Pending() override { return real_->Pending(); }
    Status Unsubscribe() override { return Ok(); }

   private:
    nats::JetStreamSubscription* real_;
  };

  std::shared_ptr<nats::PushSubscriber> inner_;
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
  std::mutex mu_;
  std::vector<std::unique_ptr<nats::JetStreamSubscription>> kept_;
};

// A store that notes the size of every page it answers.
class PageCountingStore final : public EventStore {
 public:
  explicit PageCountingStore(EventStore* inner) : inner_(inner) {}
  std::vector<size_t> pages;
  std::vector<int64_t> limits;

  Result<EventPage> Query(const Context& ctx, const EventQuery& q) override {
    auto p = inner_->Query(ctx, q);
    if (p) {
      pages.push_back(p->Events.size());
      limits.push_back(q.Limit);
    }
    return p;
  }
  state::PartialCount ApplyRetention(const Context& ctx,
                                     const std::vector<RetentionPolicy>& p) override {
    return inner_->ApplyRetention(ctx, p);
  }
  Status Close() override { return inner_->Close(); }
  Result<int64_t> Count(const Context& ctx, const EventQuery& q) override {
    return inner_->Count(ctx, q);
  }
  Status Delete(const Context& ctx, std::string_view id) override {
    return inner_->Delete(ctx, id);
  }
  Result<Event> Get(const Context& ctx, std::string_view id) override {
    return inner_->Get(ctx, id);
  }
  Status Store(const Context& ctx, const Event& e) override { return inner_->Store(ctx, e); }
  Status StoreBatch(const Context& ctx, const std::vector<Event>& events) override {
    return inner_->StoreBatch(ctx, events);
  }

 private:
  EventStore* inner_;
};

class SubscriberTest : public testing::BrokerSuiteTest {
 protected:
  void SetUp() override {
    BrokerSuiteTest::SetUp();
    if (HasFatalFailure()) return;
    js_ = broker_->JetStream();
    // Each test has a subject of its own, so that the stream's earlier
    // messages stay out of its consumers.
    static int n = 0;
    type_ = "agent.sub" + std::to_string(++n);
    pattern_ = "qmhub.default.events." + type_;
  }

  std::unique_ptr<JetStreamSubscriber> started(std::vector<SubscriberOption> opts = {}) {
    auto s = NewJetStreamSubscriber(
        std::make_shared<RecordingPush>(nats::NewPushSubscriber(js_), record_), opts);
    EXPECT_TRUE(s->Start(ctx_));
    return s;
  }

  // A subscriber (not started) whose renewals the test announces, over
  // consumers that go on delivering once replaced.
  struct RenewedSubscriber {
    std::shared_ptr<RenewedByHand> renewed;
    std::shared_ptr<LingeringPush> push;
    std::unique_ptr<JetStreamSubscriber> sub;
  };
  RenewedSubscriber renewedByHand() {
    RenewedSubscriber r;
    r.renewed = std::make_shared<RenewedByHand>(js_);
    r.push = std::make_shared<LingeringPush>(nats::NewPushSubscriber(r.renewed));
    r.sub = NewJetStreamSubscriber(r.push);
    r.sub->watch(*r.renewed);
    return r;
  }

  Event newEvent(Severity sev = kSeverityInfo) {
    auto e = NewEvent(type_, "tests");
    EXPECT_TRUE(e) << errText(e);
    e->Severity = sev;
    EXPECT_TRUE(e->StampSubject("default"));
    return *e;
  }

  // n events of the recent past, the oldest `ago` back and each a
  // millisecond after the one before, stored (in the test's store unless
  // another is named) and on the stream.
  void storeAndPublish(int n, Duration ago, std::vector<Event>& stored,
                       EventStore* store = nullptr) {
    const Time base = Time::Now().Add(-ago);
    for (int i = 0; i < n; ++i) {
      Event e = newEvent();
      e.Time = base.Add(i * kMillisecond);
      stored.push_back(e);
    }
    ASSERT_TRUE((store != nullptr ? store : db_.events.get())->StoreBatch(ctx_, stored));
    for (const auto& e : stored) publish(e);
  }

  void publish(const Event& e) {
    auto body = MarshalJSON(e);
    ASSERT_TRUE(body) << errText(body);
    auto st = nats::PublishJetStream(ctx_, *js_, e.Subject, *body);
    ASSERT_TRUE(st) << errText(st);
  }

  // n new events published; their ids in order.
  std::vector<std::string> publishNew(int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      Event e = newEvent();
      ids.push_back(e.ID);
      publish(e);
    }
    return ids;
  }

  Context ctx_;
  std::shared_ptr<nats::JetStreamContext> js_;
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
  std::string type_, pattern_;
  SQLiteEvents db_;
};
TEST_F(SubscriberTest, SubscribeChecksInOrder) {
  auto sub = NewJetStreamSubscriber(js_);
  auto handler = [](const Context&, const Event&) -> Status { return Ok(); };
  auto r = sub->Subscribe(ctx_, pattern_, handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "events: subscriber not started");
  EXPECT_TRUE(Is(r.error(), kErrSubscriberNotStarted));

  ASSERT_TRUE(sub->Start(ctx_));
  auto again = sub->Start(ctx_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "events: subscriber already started");

  struct Case {
    std::string pattern;
    EventHandler handler;
    std::vector<SubscribeOption> opts;
    std::string want;
  };
  const Case cases[] = {
      {"", nullptr, {WithReplay(kSecond)}, "events: Subscribe: pattern is required"},
      {pattern_, nullptr, {WithReplay(kSecond)}, "events: Subscribe: handler is required"},
      {pattern_,
       handler,
       {WithReplay(kSecond)},
       "events: Subscribe: WithReplay requires WithSubscriberStore at construction time"},
      {pattern_,
       handler,
       {WithQueueGroup("g1"), WithDurable("own")},
       "events: Subscribe: WithDurable cannot join a queue group"},
      {pattern_, handler, {WithDurable("a.b")},
       "events: Subscribe: durable: forbidden character '.' at byte 1"},
  };
  for (const auto& c : cases) {
    auto got = sub->Subscribe(ctx_, c.pattern, c.handler, c.opts);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // No stream holds the subject: the client's error.
  auto nostream = sub->Subscribe(ctx_, "nowhere.events.>", handler);
  ASSERT_FALSE(nostream);
  EXPECT_NE(nostream.error().message(), "");

  ASSERT_TRUE(sub->Stop(ctx_));
  ASSERT_TRUE(sub->Stop(ctx_)) << "a second Stop succeeds";
  auto after = sub->Subscribe(ctx_, pattern_, handler);
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), kErrSubscriberNotStarted));
}

TEST_F(SubscriberTest, FailingHandlerGetsTheEventFourTimesWithGrowingDelays) {
  Seen seen;
  auto sub = started();
  auto s = sub->Subscribe(ctx_, pattern_, [&](const Context&, const Event& e) -> Status {
    seen.Add(e);
    return Unexpected(Error("busy"));
  });
  ASSERT_TRUE(s) << errText(s);
  {
    std::lock_guard lk(record_->mu);
    ASSERT_EQ(record_->options.size(), 1u);
    const auto& o = record_->options[0];
    EXPECT_EQ(o.MaxDeliver, 4);
    EXPECT_EQ(o.AckWait, 30 * kSecond);
    EXPECT_EQ(o.Durable, "");
    EXPECT_EQ(o.QueueGroup, "");
    EXPECT_FALSE(o.StartTime) << "new messages only without a replay window";
  }

  const Event e = newEvent();
  publish(e);
  ASSERT_TRUE(eventually([&] { return record_->Delays().size() == 4; }));
  // A fifth delivery would follow the fourth negative acknowledgement at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(seen.Size(), 4u);
  for (const auto& got : seen.All()) EXPECT_EQ(got.ID, e.ID);
  std::lock_guard lk(record_->mu);
  EXPECT_EQ(record_->delivered, (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(record_->delays,
            (std::vector<Duration>{1 * kSecond, 5 * kSecond, 15 * kSecond, 15 * kSecond}));
  EXPECT_EQ(record_->acks, 0);
}

TEST_F(SubscriberTest, PoisonAndFilteredMessagesAreAcknowledgedAndNeverHandled) {
  qmhub::testing::CapturedLog cap;
  Seen seen;
  auto sub = started({WithSubscriberLogger(cap.log)});
  auto f = CompileFilter("severity.at_least('error')", logging::Logger::Discard());
  ASSERT_TRUE(f) << errText(f);
  auto s = sub->Subscribe(ctx_, pattern_, seen.Keeper(),
                          {WithFilter([](const Event&) { return true; }),
                           WithFilter([f = *f](const Event& e) { return f->Match(e); })});
  ASSERT_TRUE(s) << errText(s);

  ASSERT_TRUE(nats::PublishJetStream(ctx_, *js_, pattern_, "not json"));
  ASSERT_TRUE(eventually([&] { return record_->Acks() == 1; }));
  auto poison = cap.Records("events: unmarshal failed; acking poison message");
  ASSERT_EQ(poison.size(), 1u);
  EXPECT_EQ(poison[0].value("subject", ""), pattern_);
  EXPECT_EQ(poison[0].value("level", ""), "WARN");

  publish(newEvent(kSeverityInfo));  // refused by the later filter
  const Event kept = newEvent(kSeverityCritical);
  publish(kept);
  ASSERT_TRUE(eventually([&] { return seen.Size() == 1; }));
  ASSERT_TRUE(eventually([&] { return record_->Acks() == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(seen.All()[0].ID, kept.ID);
  EXPECT_EQ(record_->Acks(), 3);
  EXPECT_TRUE(record_->Delays().empty());
  EXPECT_EQ(cap.Records("events: unmarshal failed; acking poison message").size(), 1u);
}

TEST_F(SubscriberTest, ReplayHandsStoredEventsOverOnceOldestFirstBeforeLiveOnes) {
  PageCountingStore pages(db_.events.get());
  Seen seen;  // outlives the subscriber, which waits for its handler calls
  auto sub = started({WithSubscriberStore(&pages)});

  // 450 events of the last half minute, stored and on the stream.
  std::vector<Event> stored;
  ASSERT_NO_FATAL_FAILURE(storeAndPublish(450, 30 * kSecond, stored));

  auto s = sub->Subscribe(ctx_, pattern_, seen.Keeper(), {WithReplay(60 * kSecond)});
  ASSERT_TRUE(s) << errText(s);
  EXPECT_EQ(pages.pages, (std::vector<size_t>{200, 200, 50}));
  EXPECT_EQ(pages.limits, (std::vector<int64_t>{200, 200, 200}));
  EXPECT_EQ(seen.Size(), 450u) << "the replay runs before Subscribe returns";
  {
    std::lock_guard lk(record_->mu);
    ASSERT_TRUE(record_->options.back().StartTime);
  }

  const Event live = newEvent();
  publish(live);
  ASSERT_TRUE(eventually([&] { return seen.Size() >= 451 && record_->Acks() >= 451; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto all = seen.All();
  ASSERT_EQ(all.size(), 451u) << "the live copies of replayed events are dropped";
  for (size_t i = 0; i < stored.size(); ++i) ASSERT_EQ(all[i].ID, stored[i].ID) << i;
  EXPECT_EQ(all[450].ID, live.ID);
}

// However many events the window holds against the de-duplicator's size,
// each is handed over once: by the replay, and not again by the live feed
// that repeats the window's span; a live event after the window follows.
TEST_F(SubscriberTest, ReplayWindowsOfAnySizeHandEachEventOverOnce) {
  struct Case {
    int events;
    int64_t dedup;  // 0: the default, 1000
  };
  const Case cases[] = {{40, 100}, {150, 100}, {1200, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.events << " events, de-duplicator " << c.dedup);
    type_ += "r";  // a subject of the case's own
    pattern_ = "qmhub.default.events." + type_;
    SQLiteEvents db;  // the replay reads every stored event of the window
    Seen seen;        // outlives the subscriber, which waits for its handler calls
    auto sub = started({WithSubscriberStore(db.events.get()), WithDedupSize(c.dedup)});
    std::vector<Event> stored;
    ASSERT_NO_FATAL_FAILURE(storeAndPublish(c.events, 20 * kSecond, stored, db.events.get()));

    auto s = sub->Subscribe(ctx_, pattern_, seen.Keeper(), {WithReplay(60 * kSecond)});
    ASSERT_TRUE(s) << errText(s);
    const Event live = newEvent();
    publish(live);
    ASSERT_TRUE(eventually([&] {
      auto all = seen.All();
      return !all.empty() && all.back().ID == live.ID;
    }));
    std::vector<std::string> want = idsOf(stored);
    want.push_back(live.ID);
    EXPECT_EQ(idsOf(seen.All()), want);
    ASSERT_TRUE(sub->Stop(ctx_));
  }
}

// A subscription through a durable consumer of its own: what it had not
// acknowledged when it ended, and what was published while none was
// subscribed, goes to the next subscription of that name; nothing it
// acknowledged comes again.
TEST_F(SubscriberTest, ADurableSubscriptionGoesOnFromTheFirstEventNotAcknowledged) {
  Gate gate;
  Seen first, second;
  auto sub = started();
  Gate::OpenAtEnd open_at_end{gate};
  std::string durable = "own_" + type_;
  std::replace(durable.begin(), durable.end(), '.', '_');
  const std::vector<SubscribeOption> opts = {WithDurable(durable), WithMaxAckPending(1),
                                             WithAckWait(kSecond)};
  auto s1 = sub->Subscribe(
      ctx_, pattern_,
      [&](const Context&, const Event& e) -> Status {
        first.Add(e);
        if (first.Size() < 4) return Ok();
        gate.Wait();  // the fourth is held until the subscription ended
        return Unexpected(Error("ended"));
      },
      opts);
  ASSERT_TRUE(s1) << errText(s1);

  jsConsumerInfo* ci = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  ASSERT_EQ(js_GetConsumerInfo(&ci, js_->native(), "QMHUB_EVENTS_default", durable.c_str(),
                               nullptr, &code),
            NATS_OK);
  EXPECT_STREQ(ci->Config->Durable, durable.c_str());
  EXPECT_TRUE(ci->Config->DeliverGroup == nullptr || *ci->Config->DeliverGroup == '\0');
  EXPECT_EQ(ci->Config->InactiveThreshold, (7 * 24 * kHour).count());
  jsConsumerInfo_Destroy(ci);

  std::vector<Event> sent;
  for (int i = 0; i < 8; ++i) {
    sent.push_back(newEvent());
    publish(sent.back());
  }
  ASSERT_TRUE(gate.Holding());
  ASSERT_TRUE((*s1)->Unsubscribe());
  gate.Open();
  for (int i = 0; i < 4; ++i) {
    sent.push_back(newEvent());
    publish(sent.back());
  }

  auto s2 = sub->Subscribe(ctx_, pattern_, second.Keeper(), opts);
  ASSERT_TRUE(s2) << errText(s2);
  ASSERT_TRUE(eventually([&] { return second.Size() >= 9; }));
  const Event last = newEvent();
  publish(last);
  ASSERT_TRUE(eventually([&] {
    auto all = second.All();
    return !all.empty() && all.back().ID == last.ID;
  }));
  const std::vector<std::string> ids = idsOf(sent);
  EXPECT_EQ(idsOf(first.All()), std::vector<std::string>(ids.begin(), ids.begin() + 4));
  std::vector<std::string> want(ids.begin() + 3, ids.end());
  want.push_back(last.ID);
  EXPECT_EQ(idsOf(second.All()), want) << "on from the held one, each once";
  ASSERT_TRUE((*s2)->Unsubscribe());
}

// A caller that goes away during its replay (its context ends) takes no
// more of it, and nothing stays subscribed.
TEST_F(SubscriberTest, ReplayStopsWhenItsContextEnds) {
  Seen seen;
  auto sub = started({WithSubscriberStore(db_.events.get())});
  std::vector<Event> stored;
  ASSERT_NO_FATAL_FAILURE(storeAndPublish(300, 20 * kSecond, stored));

  auto [caller, cancel] = WithCancel(Context::Background());
  auto s = sub->Subscribe(
      caller, pattern_,
      [&, cancel = cancel](const Context&, const Event& e) -> Status {
        seen.Add(e);
        if (seen.Size() == 5) cancel();
        return Ok();
      },
      {WithReplay(60 * kSecond)});
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kErrCanceled)) << errText(s);
  EXPECT_EQ(seen.Size(), 5u);
  std::lock_guard lk(record_->mu);
  EXPECT_TRUE(record_->options.empty()) << "no live feed was attached";
}

TEST_F(SubscriberTest, QueueGroupMembersShareOneDurableConsumer) {
  Seen a, b;
  auto sub = started();
  auto sa = sub->Subscribe(ctx_, pattern_, a.Keeper(), {WithQueueGroup("g1")});
  ASSERT_TRUE(sa) << errText(sa);
  auto sb = sub->Subscribe(ctx_, pattern_, b.Keeper(), {WithQueueGroup("g1")});
  ASSERT_TRUE(sb) << errText(sb);

  jsConsumerInfo* ci = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  ASSERT_EQ(js_GetConsumerInfo(&ci, js_->native(), "QMHUB_EVENTS_default", "events_qg_g1", nullptr,
                               &code),
            NATS_OK);
  EXPECT_STREQ(ci->Config->Durable, "events_qg_g1");
  EXPECT_STREQ(ci->Config->DeliverGroup, "g1");
  jsConsumerInfo_Destroy(ci);

  std::set<std::string> sent;
  for (int i = 0; i < 20; ++i) {
    Event e = newEvent();
    sent.insert(e.ID);
    publish(e);
  }
  ASSERT_TRUE(eventually([&] { return a.Size() + b.Size() >= 20; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::multiset<std::string> got;
  for (const auto& e : a.All()) got.insert(e.ID);
  for (const auto& e : b.All()) got.insert(e.ID);
  EXPECT_EQ(got.size(), 20u) << "each event reaches one member";
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), sent);

  // A member that leaves does not take the shared consumer with it.
  ASSERT_TRUE((*sa)->Unsubscribe());
  const size_t b_before = b.Size();
  for (int i = 0; i < 5; ++i) publish(newEvent());
  ASSERT_TRUE(eventually([&] { return b.Size() == b_before + 5; }))
      << "the remaining member gets every later event";

  auto dotted =
      sub->Subscribe(ctx_, pattern_, [](const Context&, const Event&) -> Status { return Ok(); },
                     {WithQueueGroup("g.1")});
  ASSERT_FALSE(dotted);
  EXPECT_NE(dotted.error().message(), "") << "the client refuses the durable name";
  ASSERT_TRUE((*sb)->Unsubscribe());
}

// Members that join a new group at the same moment all make (or find) its
// consumer; each of them then gets a share of the events, none is left
// listening where the consumer no longer delivers.
TEST_F(SubscriberTest, MembersJoiningANewGroupAtOnceEachGetEvents) {
  constexpr int kGroups = 8;
  auto sub = started();
  std::array<std::array<Seen, 2>, kGroups> seen;
  std::vector<std::shared_ptr<Subscription>> subs(2 * kGroups);
  std::atomic<int> ready{0};
  std::vector<std::thread> joiners;
  for (int g = 0; g < kGroups; ++g) {
    for (int m = 0; m < 2; ++m) {
      joiners.emplace_back([&, g, m] {
        ready.fetch_add(1);
        while (ready.load() < 2 * kGroups) std::this_thread::yield();
        auto s = sub->Subscribe(ctx_, pattern_, seen[g][m].Keeper(),
                                {WithQueueGroup("race" + std::to_string(g))});
        EXPECT_TRUE(s) << errText(s);
        if (s) subs[2 * g + m] = *s;
      });
    }
  }
  for (auto& t : joiners) t.join();
  constexpr size_t kEvents = 40;
  for (size_t i = 0; i < kEvents; ++i) publish(newEvent());
  for (int g = 0; g < kGroups; ++g) {
    ASSERT_TRUE(eventually([&] { return seen[g][0].Size() + seen[g][1].Size() >= kEvents; }))
        << "group " << g << ": " << seen[g][0].Size() << " + " << seen[g][1].Size();
    EXPECT_GT(seen[g][0].Size(), 0u) << "group " << g;
    EXPECT_GT(seen[g][1].Size(), 0u) << "group " << g;
  }
  for (auto& s : subs) {
    if (s) ASSERT_TRUE(s->Unsubscribe());
  }
}

TEST_F(SubscriberTest, UnsubscribeActsOnceAndPendingThenFails) {
  Seen seen;
  auto sub = started();
  auto s = sub->Subscribe(ctx_, pattern_, [&](const Context& c, const Event& e) -> Status {
    EXPECT_FALSE(c.Done());
    seen.Add(e);
    return Ok();
  });
  ASSERT_TRUE(s) << errText(s);
  auto pending = (*s)->Pending();
  ASSERT_TRUE(pending) << errText(pending);
  EXPECT_EQ(*pending, 0u);
  ASSERT_TRUE((*s)->Unsubscribe());
  ASSERT_TRUE((*s)->Unsubscribe()) << "the second call succeeds";
  auto after = (*s)->Pending();
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().message(), "");
  publish(newEvent());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(seen.Size(), 0u);
}

// While a handler holds an event back, the broker pushes at most the
// acknowledgement bound of events to the subscription (the rest stay with
// it); once the handler lets go, every event arrives in order. Without a
// bound everything published is pushed at once.
TEST_F(SubscriberTest, AHeldHandlerGetsNoMoreThanTheAckPendingBound) {
  struct Case {
    int64_t bound;
    uint64_t most_held;  // by the client, besides the one in the handler
  };
  for (const Case c : {Case{.bound = 3, .most_held = 2}, Case{.bound = 0, .most_held = 9}}) {
    SCOPED_TRACE("bound " + std::to_string(c.bound));
    record_ = std::make_shared<Record>();
    SetUp();
    auto sub = started();
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    Seen seen;
    auto s = sub->Subscribe(
        ctx_, pattern_,
        [&](const Context&, const Event& e) -> Status {
          seen.Add(e);
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return release; });
          return Ok();
        },
        {WithMaxAckPending(c.bound)});
    ASSERT_TRUE(s) << errText(s);
    std::vector<std::string> sent;
    for (int i = 0; i < 10; ++i) {
      Event e = newEvent();
      sent.push_back(e.ID);
      publish(e);
    }
    ASSERT_TRUE(eventually([&] { return seen.Size() == 1; }));
    if (c.bound == 0) {
      ASSERT_TRUE(eventually([&] { return (*s)->Pending().value_or(0) == c.most_held; }));
    } else {
      // The broker has had the time to push what it would.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_EQ((*s)->Pending().value_or(99), c.most_held);
    }
    {
      std::lock_guard lk(mu);
      release = true;
      cv.notify_all();
    }
    ASSERT_TRUE(eventually([&] { return seen.Size() == sent.size(); })) << seen.Size();
    std::vector<std::string> got;
    for (const auto& e : seen.All()) got.push_back(e.ID);
    EXPECT_EQ(got, sent);
    {
      std::lock_guard lk(record_->mu);
      ASSERT_EQ(record_->options.size(), 1u);
      EXPECT_EQ(record_->options[0].MaxAckPending, c.bound);
    }
    ASSERT_TRUE((*s)->Unsubscribe());
    ASSERT_TRUE(sub->Stop(ctx_));
  }
}

TEST_F(SubscriberTest, StopWaitsForHandlersInProgressWithinItsContext) {
  for (bool outlasts : {true, false}) {
    SCOPED_TRACE(outlasts ? "handler outlasts Stop's context" : "handler returns in time");
    record_ = std::make_shared<Record>();
    auto sub = started();
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, release = false, returned = false;
    Context handler_ctx;
    auto s = sub->Subscribe(ctx_, pattern_, [&](const Context& c, const Event&) -> Status {
      std::unique_lock lk(mu);
      handler_ctx = c;
      entered = true;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
      returned = true;
      return Ok();
    });
    ASSERT_TRUE(s) << errText(s);
    publish(newEvent());
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return entered; }));
    }
    if (outlasts) {
      auto [stop_ctx, cancel] = WithTimeout(Context::Background(), 100 * kMillisecond);
      auto st = sub->Stop(stop_ctx);
      cancel();
      ASSERT_FALSE(st);
      EXPECT_TRUE(Is(st.error(), kErrDeadlineExceeded)) << errText(st);
      EXPECT_TRUE(handler_ctx.Done()) << "Stop cancels the subscription's context";
      std::lock_guard lk(mu);
      release = true;
      cv.notify_all();
    } else {
      std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard lk(mu);
        release = true;
        cv.notify_all();
      });
      auto st = sub->Stop(ctx_);
      releaser.join();
      ASSERT_TRUE(st) << errText(st);
      std::lock_guard lk(mu);
      EXPECT_TRUE(returned) << "Stop returned before the handler did";
    }
    // Ended by Stop, not marked closed: the holder's Unsubscribe asks the
    // broker again and gets its error.
    EXPECT_FALSE((*s)->Unsubscribe());
    ASSERT_TRUE(eventually([&] { return record_->Acks() == 1; }));
  }
}

// Subscriptions on the shared feed each get every event once, in stream
// order: one whose handler is held past its backlog leaves the feed and,
// once let go, reads what it missed back from the stream before it takes
// from the feed again, while the others are not held up. A filter still
// applies per subscription, and the feed's one consumer ends with its last
// subscription.
TEST_F(SubscriberTest, SharedFeedHandsEveryEventOnceInOrderAndReadsBackAfterFallingBehind) {
  Gate gate;
  Seen held, quick, warned;
  auto sub = started();
  Gate::OpenAtEnd release{gate};
  auto sh = sub->Subscribe(
      ctx_, pattern_,
      [&](const Context&, const Event& e) -> Status {
        gate.Wait();
        held.Add(e);
        return Ok();
      },
      {WithSharedFeed()});
  ASSERT_TRUE(sh) << errText(sh);
  auto sq = sub->Subscribe(ctx_, pattern_, quick.Keeper(), {WithSharedFeed()});
  ASSERT_TRUE(sq) << errText(sq);
  auto sw = sub->Subscribe(ctx_, pattern_, warned.Keeper(),
                           {WithSharedFeed(), WithFilter([](const Event& e) {
                              return e.Severity == kSeverityWarn;
                            })});
  ASSERT_TRUE(sw) << errText(sw);
  {
    std::lock_guard lk(record_->mu);
    ASSERT_EQ(record_->options.size(), 1u) << "one consumer for the three";
    EXPECT_GT(record_->options[0].MaxAckPending, 0) << "the broker holds back what the feed holds";
  }

  // Events large enough that the feed keeps only the last of them in
  // memory: the held one reads the older ones back from the stream.
  const std::string pad(200 * 1024, 'x');
  std::vector<std::string> sent, sent_warn;
  for (int i = 0; i < 60; ++i) {
    Event e = newEvent(i % 3 == 0 ? kSeverityWarn : kSeverityInfo);
    e.Data = Data{{"pad", Dynamic(pad)}};
    sent.push_back(e.ID);
    if (i % 3 == 0) sent_warn.push_back(e.ID);
    publish(e);
  }
  ASSERT_TRUE(eventually([&] { return quick.Size() == sent.size(); })) << quick.Size();
  EXPECT_EQ(idsOf(quick.All()), sent) << "a held subscription holds up no other";
  ASSERT_TRUE(eventually([&] { return warned.Size() == sent_warn.size(); }));
  EXPECT_EQ(idsOf(warned.All()), sent_warn);

  gate.Open();
  ASSERT_TRUE(eventually([&] { return held.Size() == sent.size(); })) << held.Size();
  EXPECT_GT(record_->Fetches(), 0) << "the held one read back from the stream";
  // Back on the feed: later events come from it.
  std::vector<std::string> later;
  for (int i = 0; i < 5; ++i) {
    Event e = newEvent();
    later.push_back(e.ID);
    sent.push_back(e.ID);
    publish(e);
  }
  ASSERT_TRUE(eventually([&] { return held.Size() == sent.size(); })) << held.Size();
  EXPECT_EQ(idsOf(held.All()), sent);
  ASSERT_TRUE(eventually([&] { return quick.Size() == sent.size(); }));

  auto consumers = [&] {
    jsStreamInfo* si = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    if (js_GetStreamInfo(&si, js_->native(), "QMHUB_EVENTS_default", nullptr, &code) != NATS_OK) {
      return int64_t{-1};
    }
    const auto n = static_cast<int64_t>(si->State.Consumers);
    jsStreamInfo_Destroy(si);
    return n;
  };
  const int64_t with_feed = consumers();
  ASSERT_TRUE((*sh)->Unsubscribe());
  ASSERT_TRUE((*sq)->Unsubscribe());
  EXPECT_EQ(consumers(), with_feed) << "the feed stays while a subscription uses it";
  ASSERT_TRUE((*sw)->Unsubscribe());
  EXPECT_TRUE(eventually([&] { return consumers() == with_feed - 1; }))
      << "and ends with the last";
  ASSERT_TRUE(sub->Stop(ctx_));
}

// While every subscription on the feed is behind, the broker holds back the
// feed's deliveries; one that joins then gets only what is published after
// it came, and the held one, let go, still gets everything in order.
TEST_F(SubscriberTest, AFeedWhoseSubscriptionsAreAllBehindHoldsBackAndAJoinerStartsAfterIt) {
  Gate gate;
  Seen held, joiner;
  auto sub = started();
  Gate::OpenAtEnd release{gate};
  auto sh = sub->Subscribe(
      ctx_, pattern_,
      [&](const Context&, const Event& e) -> Status {
        gate.Wait();
        held.Add(e);
        return Ok();
      },
      {WithSharedFeed()});
  ASSERT_TRUE(sh) << errText(sh);
  // More than the held subscription's backlog and the feed's holding take
  // together: the rest stays with the broker. The first is in the handler
  // before the others come, so the backlog fills up behind it.
  std::vector<std::string> sent;
  for (int i = 0; i < 150; ++i) {
    Event e = newEvent();
    sent.push_back(e.ID);
    publish(e);
    if (i == 0) {
      ASSERT_TRUE(gate.Holding());
    }
  }
  ASSERT_TRUE(eventually([&] { return (*sh)->Pending().value_or(0) >= 32; }))
      << (*sh)->Pending().value_or(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto sj = sub->Subscribe(ctx_, pattern_, joiner.Keeper(), {WithSharedFeed()});
  ASSERT_TRUE(sj) << errText(sj);
  std::vector<std::string> after;
  for (int i = 0; i < 3; ++i) {
    Event e = newEvent();
    after.push_back(e.ID);
    sent.push_back(e.ID);
    publish(e);
  }
  ASSERT_TRUE(eventually([&] { return joiner.Size() >= after.size(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(idsOf(joiner.All()), after);
  gate.Open();
  ASSERT_TRUE(eventually([&] { return held.Size() >= sent.size(); })) << held.Size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(idsOf(held.All()), sent);
  ASSERT_TRUE(sub->Stop(ctx_));
}

// A handler on the shared feed that fails gets the event again after the
// first redelivery delay, the other events going on meanwhile.
TEST_F(SubscriberTest, SharedFeedHandsAFailedEventAgain) {
  auto sub = started();
  Seen seen;
  std::atomic<int> calls{0};
  auto s = sub->Subscribe(
      ctx_, pattern_,
      [&](const Context&, const Event& e) -> Status {
        if (calls++ == 0) return Unexpected(Error("not now"));
        seen.Add(e);
        return Ok();
      },
      {WithSharedFeed()});
  ASSERT_TRUE(s) << errText(s);
  Event first = newEvent();
  Event second = newEvent();
  publish(first);
  publish(second);
  ASSERT_TRUE(eventually([&] { return seen.Size() == 2; })) << seen.Size();
  EXPECT_EQ(idsOf(seen.All()), (std::vector<std::string>{second.ID, first.ID}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(calls.load(), 3) << "handed again once, not more";
  ASSERT_TRUE(sub->Stop(ctx_));
}

// Events a handler holds past the broker's acknowledgement wait (the one
// in its hands and those the client keeps behind it) come back from the
// broker; they were handed over already and are not handed over again.
TEST_F(SubscriberTest, EventsHeldPastTheAckWaitAreNotHandedOverTwice) {
  Gate gate;
  Seen seen;
  auto sub = started();
  Gate::OpenAtEnd release{gate};
  auto s = sub->Subscribe(
      ctx_, pattern_,
      [&](const Context&, const Event& e) -> Status {
        seen.Add(e);
        gate.Wait();
        return Ok();
      },
      {WithMaxAckPending(16), WithAckWait(1 * kSecond)});
  ASSERT_TRUE(s) << errText(s);
  std::vector<std::string> sent;
  for (int i = 0; i < 5; ++i) {
    Event e = newEvent();
    sent.push_back(e.ID);
    publish(e);
  }
  ASSERT_TRUE(eventually([&] { return seen.Size() == 1; }));
  // Two acknowledgement waits pass while the handler holds the first.
  ASSERT_TRUE(eventually([&] { return (*s)->Pending().value_or(0) > 4; }))
      << "the broker delivered the held events again";
  gate.Open();
  ASSERT_TRUE(eventually([&] { return seen.Size() >= sent.size(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(idsOf(seen.All()), sent) << "each handed over once";
  ASSERT_TRUE(sub->Stop(ctx_));
}

// A queue group member that keeps receipts settles its events later: those
// it drops unsettled (its stream ended before they were sent) go back to
// the group and another member gets them; those it settled stay settled.
TEST_F(SubscriberTest, HeldReceiptsDroppedUnsettledGoBackToTheGroup) {
  auto sub = started();
  std::mutex mu;
  std::vector<std::unique_ptr<EventReceipt>> kept;
  std::vector<std::string> kept_ids;
  auto sa = sub->SubscribeHeld(
      ctx_, pattern_,
      [&](const Context&, const std::shared_ptr<const Event>& e,
          std::unique_ptr<EventReceipt>& receipt) -> Status {
        std::lock_guard lk(mu);
        if (!receipt) return Unexpected(Error("no receipt"));
        kept.push_back(std::move(receipt));
        kept_ids.push_back(e->ID);
        return Ok();
      },
      {WithQueueGroup("held1")});
  ASSERT_TRUE(sa) << errText(sa);
  std::set<std::string> sent;
  for (int i = 0; i < 10; ++i) {
    Event e = newEvent();
    sent.insert(e.ID);
    publish(e);
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return kept.size() == sent.size();
  }));
  std::set<std::string> done;
  {
    std::lock_guard lk(mu);
    for (int i = 0; i < 3; ++i) {
      kept[i]->StillWorking();
      kept[i]->Done();
      done.insert(kept_ids[i]);
    }
  }
  Seen b;
  auto sb = sub->Subscribe(ctx_, pattern_, b.Keeper(), {WithQueueGroup("held1")});
  ASSERT_TRUE(sb) << errText(sb);
  ASSERT_TRUE((*sa)->Unsubscribe());
  {
    std::lock_guard lk(mu);
    kept.clear();  // unsettled: handed back
  }
  std::set<std::string> back;
  for (const auto& id : sent) {
    if (!done.contains(id)) back.insert(id);
  }
  ASSERT_TRUE(eventually([&] { return b.Size() >= back.size(); })) << b.Size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto got = idsOf(b.All());
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), back);
  EXPECT_EQ(got.size(), back.size());
  ASSERT_TRUE((*sb)->Unsubscribe());
  ASSERT_TRUE(sub->Stop(ctx_));
}

// After a renewal the consumer a subscription replaced may still deliver
// for a while beside its successor. A plain subscription hands each event
// over once, one after another: the second delivery of an event waits for
// the handler call of the first and is then dropped. Each event is held in
// the handler until both consumers delivered it.
TEST_F(SubscriberTest, AnEventFromAReplacedConsumerAndItsSuccessorIsHandedOverOnce) {
  auto [renewed, push, sub] = renewedByHand();
  ASSERT_TRUE(sub->Start(ctx_));
  constexpr int kRounds = 8;
  struct Gates {
    std::array<Gate, kRounds> each;
    ~Gates() {
      for (auto& g : each) g.Open();
    }
  } gates;
  std::mutex mu;
  std::map<std::string, Gate*> gate_of;
  Seen seen;
  auto s = sub->Subscribe(ctx_, pattern_, [&](const Context&, const Event& e) -> Status {
    seen.Add(e);
    Gate* g = nullptr;
    {
      std::lock_guard lk(mu);
      g = gate_of[e.ID];
    }
    if (g != nullptr) g->Wait();
    return Ok();
  });
  ASSERT_TRUE(s) << errText(s);
  renewed->Renew();
  ASSERT_EQ(push->Consumers(), 2u);
  std::vector<std::string> sent;
  for (int i = 0; i < kRounds; ++i) {
    Event e = newEvent();
    {
      std::lock_guard lk(mu);
      gate_of[e.ID] = &gates.each[i];
    }
    sent.push_back(e.ID);
    publish(e);
    ASSERT_TRUE(gates.each[i].Holding());
    ASSERT_TRUE(eventually([&] { return push->Delivered() == 2 * (i + 1); }))
        << "both consumers deliver it";
    gates.each[i].Open();
    ASSERT_TRUE(eventually([&] { return push->Returned() == 2 * (i + 1); }));
  }
  EXPECT_EQ(idsOf(seen.All()), sent);
  ASSERT_TRUE(sub->Stop(ctx_));
}

// The shared feed's consumer replaced after a renewal may still deliver
// beside its successor: every subscription on the feed gets each event
// once, in order.
TEST_F(SubscriberTest, SharedFeedHandsEachEventOnceWhileAReplacedConsumerStillDelivers) {
  auto [renewed, push, sub] = renewedByHand();
  ASSERT_TRUE(sub->Start(ctx_));
  Seen fed1, fed2;
  auto s1 = sub->Subscribe(ctx_, pattern_, fed1.Keeper(), {WithSharedFeed()});
  ASSERT_TRUE(s1) << errText(s1);
  auto s2 = sub->Subscribe(ctx_, pattern_, fed2.Keeper(), {WithSharedFeed()});
  ASSERT_TRUE(s2) << errText(s2);
  std::vector<std::string> sent = publishNew(3);
  ASSERT_TRUE(eventually([&] { return fed1.Size() == 3 && fed2.Size() == 3; }));
  renewed->Renew();
  ASSERT_EQ(push->Consumers(), 2u);
  std::ranges::copy(publishNew(300), std::back_inserter(sent));
  auto has_last = [&](Seen& s) {
    auto all = s.All();
    return !all.empty() && all.back().ID == sent.back();
  };
  ASSERT_TRUE(eventually([&] { return has_last(fed1) && has_last(fed2); }));
  // Every delivery of both consumers has been dealt with.
  ASSERT_TRUE(eventually([&] { return push->Delivered() == push->Returned(); }));
  EXPECT_EQ(idsOf(fed1.All()), sent);
  EXPECT_EQ(idsOf(fed2.All()), sent);
  ASSERT_TRUE(sub->Stop(ctx_));
}

// A broker killed under the subscriber is started again by the manager and
// the subscriptions are made again: a plain one and those on the shared
// feed get the events published once the bus is back, none twice, the
// feed's in order.
TEST(SubscriberRenewalTest, SubscriptionsGetEventsAgainAfterTheBrokerIsKilledAndRestarted) {
  const auto others = qmhub::testing::RunningChildrenNamed(::getpid(), "nats-server");
  testing::Broker broker;
  ASSERT_EQ(broker.error, "");
  auto mine = qmhub::testing::RunningChildrenNamed(::getpid(), "nats-server");
  std::erase_if(mine, [&](pid_t p) { return std::find(others.begin(), others.end(), p) != others.end(); });
  ASSERT_EQ(mine.size(), 1u);
  auto js = broker.JetStream();
  ASSERT_NE(js, nullptr);
  auto sub = NewJetStreamSubscriber(js);
  ASSERT_TRUE(sub->Start(Context::Background()));
  const std::string pattern = "qmhub.default.events.agent.renewal";
  Seen plain, fed1, fed2;
  auto s1 = sub->Subscribe(Context::Background(), pattern, plain.Keeper());
  ASSERT_TRUE(s1) << errText(s1);
  auto s2 = sub->Subscribe(Context::Background(), pattern, fed1.Keeper(), {WithSharedFeed()});
  ASSERT_TRUE(s2) << errText(s2);
  auto s3 = sub->Subscribe(Context::Background(), pattern, fed2.Keeper(), {WithSharedFeed()});
  ASSERT_TRUE(s3) << errText(s3);

  // Every publish tried, in order (one that timed out may still have been
  // stored), and the last one acknowledged.
  std::vector<std::string> tried;
  std::string last;
  auto publish = [&] {
    auto e = NewEvent("agent.renewal", "tests");
    if (!e || !e->StampSubject("default")) return false;
    auto body = MarshalJSON(*e);
    if (!body) return false;
    tried.push_back(e->ID);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 2 * kSecond);
    auto st = nats::PublishJetStream(ctx, *js, e->Subject, *body);
    cancel();
    if (st) last = e->ID;
    return st.has_value();
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(publish());
  ASSERT_TRUE(eventually([&] { return plain.Size() == 3 && fed1.Size() == 3 && fed2.Size() == 3; }));

  ASSERT_EQ(::kill(mine[0], SIGKILL), 0);
  // Published until each subscription got one after the restart.
  ASSERT_TRUE(eventually(
      [&] {
        (void)publish();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return plain.Size() > 3 && fed1.Size() > 3 && fed2.Size() > 3;
      },
      std::chrono::seconds(60)));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(publish());
  auto has_last = [&](Seen& s) {
    auto all = s.All();
    return !all.empty() && all.back().ID == last;
  };
  ASSERT_TRUE(eventually([&] { return has_last(plain) && has_last(fed1) && has_last(fed2); }));
  for (Seen* s : {&plain, &fed1, &fed2}) {
    auto ids = idsOf(s->All());
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "none twice";
  }
  for (Seen* s : {&fed1, &fed2}) {
    // In publish order: a subsequence of what was tried.
    auto ids = idsOf(s->All());
    auto at = tried.begin();
    for (const auto& id : ids) {
      at = std::find(at, tried.end(), id);
      ASSERT_NE(at, tried.end()) << id;
    }
  }
  ASSERT_TRUE(sub->Stop(Context::Background()));
}

TEST(IDDedupTest, RemembersTheLastNIds) {
  IDDedup d(3);
  EXPECT_FALSE(d.SeenAndAdd("a"));
  EXPECT_TRUE(d.SeenAndAdd("a"));
  EXPECT_FALSE(d.SeenAndAdd("b"));
  EXPECT_FALSE(d.SeenAndAdd("c"));
  EXPECT_FALSE(d.SeenAndAdd("d")) << "evicts a";
  EXPECT_FALSE(d.SeenAndAdd("a"));
  EXPECT_TRUE(d.SeenAndAdd("c"));
  IDDedup fallback(0);
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(fallback.SeenAndAdd(std::to_string(i)));
  EXPECT_TRUE(fallback.SeenAndAdd("0")) << "0 or less remembers 1000";
}

TEST(RedeliveryDelayTest, GrowsWithTheDeliveryCount) {
  EXPECT_EQ(RedeliveryDelay(1), 1 * kSecond);
  EXPECT_EQ(RedeliveryDelay(2), 5 * kSecond);
  EXPECT_EQ(RedeliveryDelay(3), 15 * kSecond);
  EXPECT_EQ(RedeliveryDelay(9), 15 * kSecond);
  EXPECT_EQ(RedeliveryDelay(std::nullopt), 1 * kSecond);
}

}  // namespace
}  // namespace qmhub::events
