// The manager over the real store, the real signed dispatcher behind its
// circuit breaker and a real HTTP receiver: many events at the bus's pace
// over a large deliveries table, a receiver's outage, and the deletion of
// ended deliveries.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "events/subscriber.h"
#include "http/http.h"
#include "kit/proc_testing.h"
#include "kit/result_testing.h"
#include "webhook/manager.h"

namespace qmhub::webhook {
namespace {

using qmhub::testing::errText;
using qmhub::testing::TempDir;

// Waits until pred holds, at most `bound`; the result of the last check.
template <class F>
bool waitWithin(std::chrono::seconds bound, F pred) {
  for (auto until = std::chrono::steady_clock::now() + bound;
       std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// A receiver on a fixed port that can go away (connections refused) and
// come back; it answers 200 at once and counts the deliveries by event id.
class LoopbackReceiver {
 public:
  LoopbackReceiver() : port_(qmhub::testing::FreePort()) { Up(); }
  ~LoopbackReceiver() { Down(); }
  void Up() {
    http::ServerOptions o;
    o.port = port_;
    o.threads = 8;
    auto srv = http::Server::New(
        [this](http::Request& req, http::Response& res) {
          record(req);
          res.status = 200;
        },
        o);
    ASSERT_TRUE(srv) << errText(srv);
    srv_ = std::move(*srv);
    ASSERT_TRUE(srv_->Start());
  }
  void Down() {
    if (srv_) (void)srv_->Shutdown(Context::Background());
    srv_.reset();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
  int64_t Received() const { return received_; }
  // Deliveries by event id, and the delivery ids each came with.
  std::map<std::string, std::set<std::string>> ByEvent() {
    std::lock_guard lk(mu_);
    return by_event_;
  }
  std::map<std::string, int> CountByEvent() {
    std::lock_guard lk(mu_);
    return count_;
  }
  // The connections the deliveries came on (by the sender's port).
  size_t Connections() {
    std::lock_guard lk(mu_);
    return ports_.size();
  }

 private:
  void record(const http::Request& req) {
    // The body's "id" is the event id: {"id":"...", ...}.
    static constexpr std::string_view kID = "\"id\":\"";
    std::string event;
    if (auto at = req.body.find(kID); at != std::string::npos) {
      auto from = at + kID.size();
      event = req.body.substr(from, req.body.find('"', from) - from);
    }
    const std::string delivery = req.Header(kDeliveryHeader);
    std::lock_guard lk(mu_);
    ports_.insert(req.remote_port);
    by_event_[event].insert(delivery);
    ++count_[event];
    ++received_;
  }

  const int port_;
  std::unique_ptr<http::Server> srv_;
  std::mutex mu_;
  std::map<std::string, std::set<std::string>> by_event_;
  std::map<std::string, int> count_;
  std::set<int> ports_;
  std::atomic<int64_t> received_{0};
};

// The bus's side of held events: at most `window` handed over and not yet
// settled (the broker's acknowledgement limit), each settled once.
class HeldBus {
 public:
  explicit HeldBus(int64_t window) : window_(window) {}
  // Hands the event over as the subscriber's thread does, waiting first
  // for room in the window.
  void HandOver(Manager& m, const events::Event& e) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return unsettled_ < window_; });
      ++unsettled_;
    }
    std::unique_ptr<events::EventReceipt> receipt = std::make_unique<Receipt>(this);
    auto st = m.HandleHeld(Context::Background(), std::make_shared<const events::Event>(e), receipt);
    ASSERT_TRUE(st) << errText(st);
    // Left in place: settled by the result, as the subscriber does.
    if (receipt) receipt->Done();
  }
  int64_t Acked() const { return acked_; }
  int64_t HandedBack() const { return handed_back_; }

 private:
  class Receipt final : public events::EventReceipt {
   public:
    explicit Receipt(HeldBus* bus) : bus_(bus) {}
    ~Receipt() override {
      if (!settled_) settle(false);
    }
    void Done() override { settle(true); }
    void HandBack() override { settle(false); }
    void StillWorking() override {}

   private:
    void settle(bool done) {
      if (settled_) return;
      settled_ = true;
      (done ? bus_->acked_ : bus_->handed_back_)++;
      std::lock_guard lk(bus_->mu_);
      --bus_->unsettled_;
      bus_->cv_.notify_all();
    }
    HeldBus* bus_;
    bool settled_ = false;
  };

  const int64_t window_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t unsettled_ = 0;
  std::atomic<int64_t> acked_{0};
  std::atomic<int64_t> handed_back_{0};
};

events::Event numbered(int64_t n) {
  events::Event e;
  e.ID = "ev-" + std::to_string(n);
  e.Type = events::EventType("agent.connect");
  e.Source = "test";
  e.Time = Time::Now();
  return e;
}

class FlowTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_ / "webhooks.db"; }
  void open() {
    auto s = NewSQLiteStore(path());
    ASSERT_TRUE(s) << errText(s);
    store_ = std::move(*s);
  }
  Subscription add(const std::string& id, int64_t max_retries) {
    Subscription s;
    s.ID = id;
    s.Name = id;
    s.URL = rx_.URL();
    s.Secret = "s";
    s.Events = {"*"};
    s.Enabled = true;
    s.MaxRetries = max_retries;
    s.TimeoutSec = 5;
    s.CreatedAt = s.UpdatedAt = Time::Now();
    EXPECT_TRUE(store_->CreateSubscription(Context::Background(), s));
    return s;
  }
  int64_t countWhere(const std::string& where) {
    auto rows = store_->ListDeliveries(Context::Background(), "", 0);
    if (!rows) return -1;
    int64_t n = 0;
    for (const auto& r : *rows) {
      if (where == r.Status.value) ++n;
    }
    return n;
  }
  void TearDown() override {
    (void)m_.Stop(Context::Background());
    if (store_) (void)store_->Close();
  }

  TempDir dir_;
  LoopbackReceiver rx_;
  std::shared_ptr<SQLiteStore> store_;
  Manager m_;
};

// 20,000 events handed over at the bus's pace (256 unsettled at most) to a
// subscription whose receiver answers at once, on top of 300,000 ended
// deliveries stored before: every one is delivered, and acknowledged, well
// within a bound many times what the publish rate of the server needs
// (the server publishes some 1,000 to 2,000 events a second). With a cost
// per delivery that grows with the table this takes many minutes.
TEST_F(FlowTest, TwentyThousandEventsOverALargeTableAreAllDelivered) {
  {
    sqlite3* db = nullptr;
    open();
    ASSERT_TRUE(store_->Close());
    ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, R"sql(
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000)
      INSERT INTO deliveries (id, seq, subscription_id, event_type, event_id, status, attempt,
                              delivered_at)
      SELECT 'old-' || i, i, 'a', 'agent.connect', 'old-ev-' || i, 'success', 1,
             '2026-12-01T10:00:00Z' FROM n;
    )sql",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  open();
  add("a", 3);
  auto breaker = std::make_shared<CircuitBreaker>();
  breaker->Inner = std::make_shared<HTTPDispatcher>();
  m_.Store = store_;
  m_.Dispatcher = breaker;
  ASSERT_TRUE(m_.Start(Context::Background()));

  constexpr int64_t kEvents = 20000;
  HeldBus bus(256);
  std::atomic<bool> give_up{false};
  std::thread publisher([&] {
    for (int64_t i = 0; i < kEvents && !give_up; ++i) bus.HandOver(m_, numbered(i));
  });
  // At 1,000 events a second this takes 20 s; the bound is generous.
  const bool all = waitWithin(std::chrono::seconds(150), [&] { return rx_.Received() >= kEvents; });
  give_up = true;
  publisher.join();
  EXPECT_TRUE(all) << rx_.Received() << " of " << kEvents << " delivered";
  EXPECT_TRUE(waitWithin(std::chrono::seconds(30), [&] { return bus.Acked() == kEvents; }))
      << bus.Acked();
  EXPECT_EQ(bus.HandedBack(), 0);
  EXPECT_EQ(rx_.CountByEvent().size(), static_cast<size_t>(kEvents));
  // The deliveries share their connections (a new one per delivery would
  // cost a connection set-up each).
  EXPECT_LT(rx_.Connections(), static_cast<size_t>(kEvents / 10));
}

// A receiver that refuses connections for longer than the breaker's open
// duration plus all the back-off of a delivery's retries, then comes back:
// every event of the outage is delivered, once, under one delivery id.
TEST_F(FlowTest, AnOutageLongerThanTheRetriesLosesNothing) {
  open();
  add("a", 2);
  auto breaker = std::make_shared<CircuitBreaker>();
  breaker->Inner = std::make_shared<HTTPDispatcher>();
  breaker->FailureThreshold = 2;
  breaker->OpenDuration = std::chrono::milliseconds(200);
  breaker->HalfOpenSuccesses = 1;
  m_.Store = store_;
  m_.Dispatcher = breaker;
  // Back-off of 10 ms then 20 ms: all of a delivery's retries fit in 30 ms.
  m_.Retry.BaseBackoff = std::chrono::milliseconds(10);
  m_.Retry.MaxBackoff = std::chrono::milliseconds(20);
  ASSERT_TRUE(m_.Start(Context::Background()));

  rx_.Down();
  constexpr int kEvents = 40;
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_TRUE(m_.Handle(Context::Background(), numbered(i)));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // 1 s of outage in all: five open periods, thirty times the back-off.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(countWhere("failed"), 0);
  rx_.Up();

  EXPECT_TRUE(waitWithin(std::chrono::seconds(30), [&] { return countWhere("success") == kEvents; }))
      << countWhere("success") << " delivered, " << countWhere("failed") << " failed";
  auto by_event = rx_.ByEvent();
  EXPECT_EQ(by_event.size(), static_cast<size_t>(kEvents));
  for (const auto& [id, count] : rx_.CountByEvent()) {
    EXPECT_EQ(count, 1) << id << " received " << count << " times";
    EXPECT_EQ(by_event[id].size(), 1u) << id;
  }
}

// The retention task deletes the deliveries that ended longer ago than the
// retention, a batch at a time, and keeps the younger ones and those still
// pending or retrying, however old.
TEST_F(FlowTest, RetentionDeletesOnlyOldEndedDeliveries) {
  open();
  add("a", 3);
  const Time now = Time::Now();
  const struct {
    const char* id;
    DeliveryStatus status;
    Duration age;
    bool kept;
  } rows[] = {
      {"old-success-1", kDeliverySuccess, 3 * kHour, false},
      {"old-success-2", kDeliverySuccess, 2 * kHour, false},
      {"old-failed", kDeliveryFailed, 5 * kHour, false},
      {"old-pending", kDeliveryPending, 5 * kHour, true},
      {"old-retrying", kDeliveryRetrying, 5 * kHour, true},
      {"young-success", kDeliverySuccess, 10 * kMinute, true},
      {"young-failed", kDeliveryFailed, 10 * kMinute, true},
  };
  for (const auto& r : rows) {
    DeliveryRecord d;
    d.ID = r.id;
    d.SubscriptionID = "a";
    d.EventType = "agent.connect";
    d.EventID = std::string("ev-") + r.id;
    d.Status = r.status;
    d.Attempt = 1;
    d.DeliveredAt = now.Add(-r.age);
    auto created = store_->CreateDelivery(Context::Background(), d, "{}");
    ASSERT_TRUE(created && *created) << errText(created);
  }
  // The unfinished rows are resumed and held at the endpoint, so they stay
  // pending and retrying while the task runs.
  class Hold final : public Dispatcher {
   public:
    DeliverResult Deliver(const Context& ctx, const Subscription&, std::string_view,
                          std::string_view) override {
      (void)ctx.WaitFor(std::chrono::hours(1));
      return {0, ctx.Err()};
    }
  };
  m_.Store = store_;
  m_.Dispatcher = std::make_shared<Hold>();
  m_.DeliveryRetention = kHour;
  m_.RetentionInterval = std::chrono::milliseconds(50);
  m_.RetentionBatch = 1;
  ASSERT_TRUE(m_.Start(Context::Background()));

  auto present = [&](const char* id) {
    auto got = store_->GetDelivery(Context::Background(), id);
    return got && got->has_value();
  };
  EXPECT_TRUE(waitWithin(std::chrono::seconds(20), [&] {
    for (const auto& r : rows) {
      if (!r.kept && present(r.id)) return false;
    }
    return true;
  }));
  // Another round of the task leaves the rest alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const auto& r : rows) EXPECT_EQ(present(r.id), r.kept) << r.id;
  auto pending = store_->GetDelivery(Context::Background(), "old-pending");
  ASSERT_TRUE(pending && pending->has_value());
  EXPECT_EQ((*pending)->Status, kDeliveryPending);
  auto retrying = store_->GetDelivery(Context::Background(), "old-retrying");
  ASSERT_TRUE(retrying && retrying->has_value());
  EXPECT_EQ((*retrying)->Status, kDeliveryRetrying);
}

}  // namespace
}  // namespace qmhub::webhook
