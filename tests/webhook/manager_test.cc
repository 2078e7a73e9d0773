#include "webhook/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "httpclient/receiver_testing.h"
#include "kit/json_value.h"
#include "kit/proc_testing.h"
#include "kit/result_testing.h"

namespace qmhub::webhook {
namespace {

using qmhub::testing::errText;
using qmhub::testing::Receiver;
using qmhub::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Waits (at most 10 s) until pred holds; the result of the last check.
template <class F>
bool eventually(F pred) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// The real store, with every saved row kept in order so that a delivery's
// passage through its statuses can be read back.
class RecordingStore final : public SubscriptionStore {
 public:
  explicit RecordingStore(std::unique_ptr<SQLiteStore> inner) : inner_(std::move(inner)) {}

  Status CreateSubscription(const Context& c, const Subscription& s) override {
    return inner_->CreateSubscription(c, s);
  }
  Result<int64_t> DeleteOldDeliveries(const Context& c, Time t) override {
    return inner_->DeleteOldDeliveries(c, t);
  }
  Status DeleteSubscription(const Context& c, std::string_view id) override {
    return inner_->DeleteSubscription(c, id);
  }
  Result<std::optional<DeliveryRecord>> GetDelivery(const Context& c,
                                                    std::string_view id) override {
    return inner_->GetDelivery(c, id);
  }
  Result<std::optional<Subscription>> GetSubscription(const Context& c,
                                                      std::string_view id) override {
    return inner_->GetSubscription(c, id);
  }
  Result<std::vector<DeliveryRecord>> ListDeliveries(const Context& c, std::string_view sub,
                                                     int64_t limit) override {
    return inner_->ListDeliveries(c, sub, limit);
  }
  Result<std::vector<Subscription>> ListSubscriptions(const Context& c) override {
    return inner_->ListSubscriptions(c);
  }
  Status SaveDelivery(const Context& c, const DeliveryRecord& r) override {
    // Held across the save, so a row read back is already recorded.
    std::lock_guard lock(mu_);
    auto st = inner_->SaveDelivery(c, r);
    if (st) saves_.push_back(r);
    return st;
  }
  Status UpdateSubscription(const Context& c, const Subscription& s) override {
    return inner_->UpdateSubscription(c, s);
  }

  std::vector<DeliveryRecord> Saves() {
    std::lock_guard lock(mu_);
    return saves_;
  }
  // "status/attempt" of every save of one delivery row.
  std::vector<std::string> Passage(const std::string& delivery_id) {
    std::vector<std::string> out;
    for (const auto& r : Saves()) {
      if (r.ID == delivery_id) out.push_back(r.Status.value + "/" + std::to_string(r.Attempt));
    }
    return out;
  }
  SQLiteStore& Inner() { return *inner_; }

 private:
  std::unique_ptr<SQLiteStore> inner_;
  std::mutex mu_;
  std::vector<DeliveryRecord> saves_;
};

// Holds every attempt until released (or until its context ends).
class GateDispatcher final : public Dispatcher {
 public:
  DeliverResult Deliver(const Context& ctx, const Subscription&, std::string_view,
                        std::string_view) override {
    calls_++;
    auto wake = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_ || ctx.Done(); });
    if (!open_) return {0, ctx.Err()};
    return {200, {}};
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int Calls() const { return calls_; }

 private:
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

events::Event event(std::string_view type, std::string id = "") {
  events::Event e;
  e.ID = id.empty() ? "ev-" + std::string(type) : std::move(id);
  e.Type = events::EventType(std::string(type));
  e.Source = "test";
  e.Time = Time::Date(2026, 12, 15, 12, 0, 0);
  return e;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = NewSQLiteStore(dir_ / "webhooks.db");
    ASSERT_TRUE(s) << errText(s);
    store_ = std::make_shared<RecordingStore>(std::move(*s));
    http_ = std::make_shared<HTTPDispatcher>();
    m_.Store = store_;
    m_.Dispatcher = http_;
    m_.Retry.BaseBackoff = std::chrono::milliseconds(10);
  }
  void TearDown() override { (void)m_.Stop(Context::Background()); }

  Subscription add(const std::string& id, std::vector<std::string> events, bool enabled = true,
                   int64_t max_retries = 0) {
    Subscription s;
    s.ID = id;
    s.Name = id;
    s.URL = rx_.URL("/" + id);
    s.Secret = "s";
    s.Events = std::move(events);
    s.Enabled = enabled;
    s.MaxRetries = max_retries;
    s.CreatedAt = s.UpdatedAt = Time::Now();
    EXPECT_TRUE(store_->CreateSubscription(Context::Background(), s));
    return s;
  }
  void start() { ASSERT_TRUE(m_.Start(Context::Background())); }

  // The delivery rows once none is pending or retrying any more.
  std::vector<DeliveryRecord> settled(const std::string& sub_id, size_t want) {
    std::vector<DeliveryRecord> rows;
    EXPECT_TRUE(eventually([&] {
      auto l = store_->ListDeliveries(Context::Background(), sub_id, 0);
      if (!l) return false;
      rows = *l;
      if (rows.size() != want) return false;
      for (const auto& r : rows) {
        if (r.Status == kDeliveryPending || r.Status == kDeliveryRetrying) return false;
      }
      return true;
    })) << "rows: "
        << rows.size();
    return rows;
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : rx_.Requests()) out.push_back(r.line.substr(0, r.line.find(" HTTP")));
    return out;
  }

  TempDir dir_;
  Receiver rx_;
  std::shared_ptr<RecordingStore> store_;
  std::shared_ptr<HTTPDispatcher> http_;
  Manager m_;
};

TEST(ManagerMatchTest, PathGlobsOverEventTypes) {
  const struct {
    std::vector<std::string> patterns;
    std::string type;
    bool match;
  } cases[] = {
      {{"agent.*", "policy.violation"}, "agent.connect", true},
      {{"agent.*", "policy.violation"}, "policy.violation", true},
      {{"agent.*", "policy.violation"}, "state.apply.done", false},
      {{"state.*"}, "state.apply.done", true},  // dots are not separators
      {{"*"}, "state.apply.done", true},
      {{"agent.?onnect"}, "agent.connect", true},
      {{"agent.[a-c]*"}, "agent.connect", true},
      {{"agent.[^a-c]*"}, "agent.connect", false},
      {{"agent\\.connect"}, "agent.connect", true},
      {{"*"}, "a/b", false},                // "*" never crosses "/"
      {{"[", "agent.*"}, "agent.x", true},  // a malformed pattern matches nothing
      {{"["}, "[", false},
      {{}, "agent.connect", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + ::testing::PrintToString(c.patterns));
    EXPECT_EQ(Manager::Matches(c.patterns, c.type), c.match);
  }
}

TEST_F(ManagerTest, StartNeedsStoreAndDispatcherAndRunsOnce) {
  Manager none;
  EXPECT_EQ(errText(none.Start(Context::Background())), "outbound: manager: Store is required");
  none.Store = store_;
  // The first result stays.
  EXPECT_EQ(errText(none.Start(Context::Background())), "outbound: manager: Store is required");
  Manager no_dispatcher;
  no_dispatcher.Store = store_;
  EXPECT_EQ(errText(no_dispatcher.Start(Context::Background())),
            "outbound: manager: Dispatcher is required");

  // The first Refresh's failure is Start's.
  ASSERT_TRUE(store_->Inner().Close());
  EXPECT_THAT(errText(m_.Start(Context::Background())),
              HasSubstr("outbound: refresh subscriptions: outbound: list subscriptions: "));
}

TEST_F(ManagerTest, FansOutToEnabledMatchingSubscriptionsOnly) {
  add("a", {"agent.*", "policy.violation"});
  add("none", {});
  add("off", {"*"}, /*enabled=*/false);
  start();

  for (auto type : {"agent.connect", "state.apply.done", "policy.violation"}) {
    m_.Handle(Context::Background(), event(type));
  }
  auto rows = settled("a", 2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].EventType, "agent.connect");
  EXPECT_EQ(rows[1].EventType, "policy.violation");
  for (const auto& r : rows) {
    EXPECT_EQ(r.Status, kDeliverySuccess);
    EXPECT_EQ(r.StatusCode, 200);
    EXPECT_EQ(r.Attempt, 1);
    EXPECT_EQ(r.Error, "");
  }
  EXPECT_THAT(settled("none", 0), IsEmpty());
  EXPECT_THAT(settled("off", 0), IsEmpty());
  EXPECT_THAT(paths(), ::testing::UnorderedElementsAre("POST /a", "POST /a"));

  // The request is the event's JSON, signed, carrying the row's id.
  for (const auto& req : rx_.Requests()) {
    auto json = ParseJSON(req.body);
    ASSERT_TRUE(json) << req.body;
    const std::string id = (*json)["id"].get<std::string>();
    const auto& row = id == "ev-agent.connect" ? rows[0] : rows[1];
    EXPECT_THAT(req.headers, ::testing::Contains("X-Quillmar-Delivery: " + row.ID));
    EXPECT_THAT(req.headers, ::testing::Contains("X-Quillmar-Signature: " + Sign("s", req.body)));
  }
}

TEST_F(ManagerTest, ChangesReachTheManagerOnlyThroughRefresh) {
  Subscription a = add("a", {"agent.*"});
  start();  // refresh_interval 0: no periodic reload

  a.Enabled = false;
  ASSERT_TRUE(store_->UpdateSubscription(Context::Background(), a));
  add("b", {"agent.*"});
  m_.Handle(Context::Background(), event("agent.connect", "e1"));
  EXPECT_EQ(settled("a", 1).size(), 1u);
  EXPECT_THAT(settled("b", 0), IsEmpty());

  ASSERT_TRUE(m_.Refresh(Context::Background()));
  m_.Handle(Context::Background(), event("agent.connect", "e2"));
  EXPECT_EQ(settled("b", 1).size(), 1u);
  EXPECT_EQ(settled("a", 1).size(), 1u);  // disabled now: nothing more

  // A refresh that fails keeps the list it had.
  ASSERT_TRUE(store_->Inner().Close());
  EXPECT_THAT(errText(m_.Refresh(Context::Background())),
              HasSubstr("outbound: refresh subscriptions: "));
}

TEST_F(ManagerTest, PeriodicRefresh) {
  m_.RefreshInterval = std::chrono::milliseconds(10);
  start();
  add("late", {"*"});
  EXPECT_TRUE(eventually([&] {
    m_.Handle(Context::Background(), event("agent.connect"));
    auto l = store_->ListDeliveries(Context::Background(), "late", 0);
    return l && !l->empty();
  }));
}

TEST_F(ManagerTest, AttemptsFollowTheSubscriptionsRetries) {
  const struct {
    std::string id;
    int64_t max_retries;
    std::vector<int> answers;
    std::vector<std::string> passage;
    std::string error;
  } cases[] = {
      {"ok-first", 0, {200}, {"pending/1", "success/1"}, ""},
      {"fail-once", 0, {500}, {"pending/1", "failed/1"}, "dispatcher: http 500: down"},
      {"negative", -2, {500}, {"pending/1", "failed/1"}, "dispatcher: http 500: down"},
      {"three-500",
       2,
       {500, 500, 500},
       {"pending/1", "retrying/1", "retrying/2", "failed/3"},
       "dispatcher: http 500: down"},
      {"second-wins", 3, {503, 204}, {"pending/1", "retrying/1", "success/2"}, ""},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    add(c.id, {"agent.*"}, true, c.max_retries);
    ASSERT_TRUE(m_.Refresh(Context::Background()));
    for (int status : c.answers) rx_.Push({status, status >= 300 ? "down" : ""});
    m_.Handle(Context::Background(), event("agent.connect", "ev-" + c.id));
    auto rows = settled(c.id, 1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(store_->Passage(rows[0].ID), c.passage);
    EXPECT_EQ(rows[0].Error, c.error);
    EXPECT_EQ(rows[0].StatusCode, c.answers.back());
    // Remove it so the next case's event does not reach it.
    ASSERT_TRUE(store_->DeleteSubscription(Context::Background(), c.id));
    ASSERT_TRUE(m_.Refresh(Context::Background()));
  }
  EXPECT_EQ(rx_.Requests().size(), 1u + 1u + 1u + 3u + 2u);
}

TEST_F(ManagerTest, OversizeEventIsOneFailedRowAndNoRequest) {
  add("a", {"*"});
  auto body = events::MarshalJSON(event("agent.connect"));
  ASSERT_TRUE(body);
  const int64_t size = static_cast<int64_t>(body->size());

  m_.MaxPayloadBytes = size - 1;
  m_.IDGen = [] { return std::string("big-1"); };
  start();
  m_.Handle(Context::Background(), event("agent.connect"));
  auto all = store_->ListDeliveries(Context::Background(), "", 0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  const DeliveryRecord& row = (*all)[0];
  EXPECT_EQ(row.ID, "big-1");
  EXPECT_EQ(row.SubscriptionID, "");
  EXPECT_EQ(row.EventType, "agent.connect");
  EXPECT_EQ(row.EventID, "ev-agent.connect");
  EXPECT_EQ(row.Status, kDeliveryFailed);
  EXPECT_EQ(row.Attempt, 0);
  EXPECT_EQ(row.StatusCode, 0);
  EXPECT_EQ(row.Error, fmt::format("payload {} bytes > limit {}", size, size - 1));
  EXPECT_THAT(rx_.Requests(), IsEmpty());
}

TEST_F(ManagerTest, PayloadAtTheLimitIsSent) {
  add("a", {"*"});
  auto body = events::MarshalJSON(event("agent.connect"));
  ASSERT_TRUE(body);
  m_.MaxPayloadBytes = static_cast<int64_t>(body->size());
  start();
  m_.Handle(Context::Background(), event("agent.connect"));
  auto rows = settled("a", 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, kDeliverySuccess);
}

TEST_F(ManagerTest, HandleWaitsForAFreeSlot) {
  auto gate = std::make_shared<GateDispatcher>();
  m_.Dispatcher = gate;
  m_.MaxConcurrentDeliveries = 1;
  int n = 0;
  m_.IDGen = [&n] { return "d" + std::to_string(++n); };
  add("a", {"*"});
  start();

  m_.Handle(Context::Background(), event("agent.connect", "e1"));  // takes the one slot
  std::atomic<bool> second_done{false};
  std::thread second([&] {
    m_.Handle(Context::Background(), event("agent.connect", "e2"));
    second_done = true;
  });
  // The second delivery's pending row is saved before it asks for a slot.
  ASSERT_TRUE(eventually([&] { return store_->Passage("d2").size() == 1; }));
  EXPECT_TRUE(eventually([&] { return gate->Calls() == 1; }));
  EXPECT_FALSE(second_done);
  EXPECT_EQ(gate->Calls(), 1);

  gate->Open();
  second.join();
  auto rows = settled("a", 2);
  EXPECT_EQ(gate->Calls(), 2);
  for (const auto& r : rows) EXPECT_EQ(r.Status, kDeliverySuccess);
}

TEST_F(ManagerTest, AnEndedSubscriptionLeavesEveryRowFinal) {
  // One delivery waits between attempts, one is in flight, one waits for a
  // slot: when the subscription's context ends, each row still gets its
  // final status.
  add("a", {"agent.*"}, true, 5);
  m_.Retry.BaseBackoff = kHour;
  m_.MaxConcurrentDeliveries = 2;
  int n = 0;
  m_.IDGen = [&n] { return "d" + std::to_string(++n); };
  start();
  auto [ctx, cancel] = WithCancel(Context::Background());

  rx_.Push({500, "down"});
  m_.Handle(ctx, event("agent.connect", "e1"));  // d1: 500, then a wait of an hour
  ASSERT_TRUE(eventually([&] {
    return store_->Passage("d1") == std::vector<std::string>{"pending/1", "retrying/1"};
  }));
  rx_.Push({.never = true});
  m_.Handle(ctx, event("agent.connect", "e2"));  // d2: in flight, no answer
  ASSERT_TRUE(eventually([&] { return rx_.Requests().size() == 2; }));
  std::thread third([&] { m_.Handle(ctx, event("agent.connect", "e3")); });  // d3: no slot
  ASSERT_TRUE(eventually([&] { return store_->Passage("d3").size() == 1; }));

  cancel();
  third.join();
  auto rows = settled("a", 3);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(store_->Passage("d1"),
            (std::vector<std::string>{"pending/1", "retrying/1", "failed/1"}));
  EXPECT_EQ(rows[0].Error, "context canceled");
  EXPECT_EQ(rows[1].Status, kDeliveryFailed);
  EXPECT_EQ(rows[1].StatusCode, 0);
  EXPECT_EQ(store_->Passage("d3"), (std::vector<std::string>{"pending/1", "failed/1"}));
  EXPECT_EQ(rows[2].Error, "context canceled");
  EXPECT_TRUE(m_.Stop(Context::Background()));
  EXPECT_EQ(rx_.Requests().size(), 2u);
}

TEST_F(ManagerTest, StopWaitsForDeliveriesWithinItsContext) {
  auto gate = std::make_shared<GateDispatcher>();
  m_.Dispatcher = gate;
  add("a", {"*"});
  start();
  m_.Handle(Context::Background(), event("agent.connect"));
  ASSERT_TRUE(eventually([&] { return gate->Calls() == 1; }));

  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(errText(m_.Stop(ended)), "context canceled");
  EXPECT_TRUE(m_.Stop(Context::Background()));  // once: later calls succeed
  gate->Open();
  EXPECT_EQ(settled("a", 1).size(), 1u);  // the delivery went on by itself
}

TEST_F(ManagerTest, TestSubscriptionSendsOneAttemptWhateverTheSettings) {
  add("off", {}, /*enabled=*/false, /*max_retries=*/5);
  m_.Now = [] { return Time::Date(2026, 12, 15, 12, 30, 0, 500000000); };
  m_.IDGen = [] { return std::string("t1"); };
  m_.MaxPayloadBytes = 1;
  start();

  auto missing = m_.TestSubscription(Context::Background(), "nope");
  EXPECT_EQ(errText(missing), "outbound: subscription \"nope\" not found");

  auto ok = m_.TestSubscription(Context::Background(), "off");
  ASSERT_TRUE(ok) << errText(ok);
  EXPECT_EQ(ok->ID, "t1");
  EXPECT_EQ(ok->SubscriptionID, "off");
  EXPECT_EQ(ok->EventType, "webhook.test");
  EXPECT_EQ(ok->EventID, "test-off");
  EXPECT_EQ(ok->Status, kDeliverySuccess);
  EXPECT_EQ(ok->StatusCode, 200);
  EXPECT_EQ(ok->Attempt, 1);
  auto reqs = rx_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(
      reqs[0].body,
      R"({"emitted_at":"2026-12-15T12:30:00.5Z","event":"webhook.test","subscription":"off"})");
  EXPECT_EQ(store_->Passage("t1"), (std::vector<std::string>{"pending/1", "success/1"}));

  rx_.Push({500, "no"});
  auto failed = m_.TestSubscription(Context::Background(), "off");
  ASSERT_TRUE(failed) << errText(failed);
  EXPECT_EQ(failed->Status, kDeliveryFailed);
  EXPECT_EQ(failed->StatusCode, 500);
  EXPECT_EQ(failed->Error, "dispatcher: http 500: no");
  EXPECT_EQ(rx_.Requests().size(), 2u);  // never retried
}

}  // namespace
}  // namespace qmhub::webhook
