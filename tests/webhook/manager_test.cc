#include "webhook/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <set>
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
  // The deadline is fixed once, before the loop. pred may run many times, so whatever it does
  // besides checking must bear repetition.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One more check after the deadline, so a condition that came true during the last sleep still
  // counts.
  return pred();
}

// The real store, with every saved row kept in order so that a delivery's
// passage through its statuses can be read back.
class RecordingStore final : public SubscriptionStore {
 public:
  explicit RecordingStore(std::unique_ptr<SQLiteStore> inner) : inner_(std::move(inner)) {}

  // The calls that write no delivery row go straight through, without the lock.
  Status CreateSubscription(const Context& c, const Subscription& s) override {
    return inner_->CreateSubscription(c, s);
  }
  Result<int64_t> DeleteOldDeliveries(const Context& c, Time t, int64_t limit) override {
    return inner_->DeleteOldDeliveries(c, t, limit);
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
    // Only a save the database accepted is recorded, so the record never shows a status that was
    // not stored.
    if (st) saves_.push_back(r);
    return st;
  }
  Status UpdateSubscription(const Context& c, const Subscription& s) override {
    return inner_->UpdateSubscription(c, s);
  }
  Result<bool> CreateDelivery(const Context& c, const DeliveryRecord& r,
                              std::string_view body) override {
    std::lock_guard lock(mu_);
    // The fault fires once: it disarms itself and returns before the real store is called, so
    // neither a row nor a record is left behind.
    if (!fail_create_for_.empty() && r.SubscriptionID == fail_create_for_) {
      fail_create_for_.clear();
      return Unexpected(Error("disk full"));
    }
    auto created = inner_->CreateDelivery(c, r, body);
    // A create can succeed and still report false; that is not recorded as a save.
    if (created && *created) saves_.push_back(r);
    return created;
  }
  Result<std::optional<std::string>> GetDeliveryPayload(const Context& c,
                                                        std::string_view id) override {
    return inner_->GetDeliveryPayload(c, id);
  }
  Result<std::vector<DeliveryRecord>> ListUnfinishedDeliveries(const Context& c) override {
    return inner_->ListUnfinishedDeliveries(c);
  }

  // Returns a copy made under the lock, since background deliveries may be appending at the same
  // time.
  std::vector<DeliveryRecord> Saves() {
    std::lock_guard lock(mu_);
    return saves_;
  }
  // "status/attempt" of every save of one delivery row.
  std::vector<std::string> Passage(const std::string& delivery_id) {
    // A delivery that fails once and then succeeds reads {"pending/1", "retrying/1", "success/2"}.
    // Repeated statuses are kept, so an unexpected extra save shows up.
    std::vector<std::string> out;
    for (const auto& r : Saves()) {
      if (r.ID == delivery_id) out.push_back(r.Status.value + "/" + std::to_string(r.Attempt));
    }
    return out;
  }
  // Lets a test close the database underneath the manager, to make later store calls fail.
  SQLiteStore& Inner() { return *inner_; }
  // The next CreateDelivery for the subscription fails.
  void FailNextCreateFor(std::string sub_id) {
    // An empty id means that no failure is armed.
    std::lock_guard lock(mu_);
    fail_create_for_ = std::move(sub_id);
  }

 private:
  std::unique_ptr<SQLiteStore> inner_;
  // Guards saves_ and fail_create_for_, which the test's thread and the manager's deliveries both
  // reach.
  std::mutex mu_;
  std::vector<DeliveryRecord> saves_;
  std::string fail_create_for_;
};

// Holds every attempt until released (or until its context ends, unless it
// is told to ignore that, as a client that never gives up would).
class GateDispatcher final : public Dispatcher {
 public:
  explicit GateDispatcher(bool honour_cancel = true) : honour_cancel_(honour_cancel) {}
  DeliverResult Deliver(const Context& ctx, const Subscription&, std::string_view,
                        std::string_view) override {
    // Counted on entry, before blocking, so Calls() == 1 tells a test that an attempt is now being
    // held.
    calls_++;
    // The callback takes mu_ before notifying, so a cancellation cannot slip in between the
    // waiter's check and its sleep and be missed. wake is declared before the lock, so mu_ is free
    // both when the callback is registered and when wake is destroyed.
    auto wake = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_ || (honour_cancel_ && ctx.Done()); });
    // An open gate wins over a cancelled context: only an attempt that was never released reports
    // status 0 and the context's error.
    if (!open_) return {0, ctx.Err()};
    return {200, {}};
  }
  // Opens for good; attempts that arrive later pass without waiting.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int Calls() const { return calls_; }

 private:
  const bool honour_cancel_;
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The real dispatcher, counting the attempts in flight per URL and the most
// there ever were.
class InFlightDispatcher final : public Dispatcher {
 public:
  DeliverResult Deliver(const Context& ctx, const Subscription& sub, std::string_view body,
                        std::string_view id) override {
    {
      // The lock covers only the counting. Held across the real Deliver, it would let one attempt
      // run at a time and the peak could never exceed 1.
      std::lock_guard lock(mu_);
      int n = ++now_[sub.URL];
      most_[sub.URL] = std::max(most_[sub.URL], n);
    }
    DeliverResult r = inner_.Deliver(ctx, sub, body, id);
    std::lock_guard lock(mu_);
    // Taken off only once the real attempt has returned, so a hanging request keeps counting as in
    // flight.
    --now_[sub.URL];
    return r;
  }
  int Now(const std::string& url) {
    std::lock_guard lock(mu_);
    // A URL not seen yet reads as 0, because the map lookup inserts a zero entry.
    return now_[url];
  }
  int Most(const std::string& url) {
    std::lock_guard lock(mu_);
    return most_[url];
  }

 private:
  HTTPDispatcher inner_;
  std::mutex mu_;
  std::map<std::string, int> now_, most_;
};

// Without an id, the id comes from the type, as in "ev-agent.connect", so two such events of one
// type are the same event to the manager. The fixed time keeps the JSON identical from call to
// call, which the payload size tests need.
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
  // Wires up the manager but does not start it, so each test can still change fields and add
  // subscriptions first.
  void SetUp() override {
    auto s = NewSQLiteStore(dir_ / "webhooks.db");
    ASSERT_TRUE(s) << errText(s);
    store_ = std::make_shared<RecordingStore>(std::move(*s));
    http_ = std::make_shared<HTTPDispatcher>();
    m_.Store = store_;
    m_.Dispatcher = http_;
    // Short enough for several retries to finish well within the 10 seconds that eventually
    // allows.
    m_.Retry.BaseBackoff = std::chrono::milliseconds(10);
  }
  // Also runs after tests that stopped the manager themselves; a repeated Stop succeeds.
  void TearDown() override { (void)m_.Stop(Context::Background()); }

  // Writes to the store only, so a manager already running does not see the subscription before
  // its next refresh. The id is also the URL path, which lets paths() show who was sent what.
  // max_retries counts the attempts after the first: 2 allows three in all.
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
      // The limit of 0 does not cut the list: the slot test gets all its 60 rows this way.
      auto l = store_->ListDeliveries(Context::Background(), sub_id, 0);
      if (!l) return false;
      rows = *l;
      // Too many rows fail as well as too few. With want 0 the first look at an empty list is
      // enough, because Handle writes its rows before it returns.
      if (rows.size() != want) return false;
      for (const auto& r : rows) {
        if (r.Status == kDeliveryPending || r.Status == kDeliveryRetrying) return false;
      }
      return true;
    })) << "rows: "
        << rows.size();
    return rows;
  }
  // Cuts the HTTP version off the request line, leaving for example "POST /a".
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : rx_.Requests()) out.push_back(r.line.substr(0, r.line.find(" HTTP")));
    return out;
  }

  // Members are destroyed in reverse order, so the manager goes first and the receiver and the
  // database's directory outlast it.
  TempDir dir_;
  Receiver rx_;
  std::shared_ptr<RecordingStore> store_;
  std::shared_ptr<HTTPDispatcher> http_;
  Manager m_;
};

// One matching pattern in the list is enough, and an empty list matches nothing. The bracket cases
// turn on the "c" of "connect": [a-c] accepts it and [^a-c] rejects it.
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
  // A fresh manager is needed here, because the first one keeps its "Store is required" result
  // even after it has been given a store.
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
  // Of the three events, two match a's patterns. "none" has no patterns and "off" matches
  // everything but is disabled, so neither may get a row.
  add("a", {"agent.*", "policy.violation"});
  add("none", {});
  add("off", {"*"}, /*enabled=*/false);
  start();

  for (auto type : {"agent.connect", "state.apply.done", "policy.violation"}) {
    ASSERT_TRUE(m_.Handle(Context::Background(), event(type)));
  }
  auto rows = settled("a", 2);
  ASSERT_EQ(rows.size(), 2u);
  // Relies on the list giving the row of the event handled first at index 0.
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
  // Compared without order, since the two deliveries run in the background and may arrive either
  // way round.
  EXPECT_THAT(paths(), ::testing::UnorderedElementsAre("POST /a", "POST /a"));

  // The request is the event's JSON, signed, carrying the row's id.
  for (const auto& req : rx_.Requests()) {
    auto json = ParseJSON(req.body);
    ASSERT_TRUE(json) << req.body;
    const std::string id = (*json)["id"].get<std::string>();
    // The requests may arrive in either order, so each is paired with its row through the event id
    // in the body.
    const auto& row = id == "ev-agent.connect" ? rows[0] : rows[1];
    EXPECT_THAT(req.headers, ::testing::Contains("X-Quillmar-Delivery: " + row.ID));
    // Computed again over the exact bytes received, with the secret that add() gives every
    // subscription.
    EXPECT_THAT(req.headers, ::testing::Contains("X-Quillmar-Signature: " + Sign("s", req.body)));
  }
}

TEST_F(ManagerTest, ChangesReachTheManagerOnlyThroughRefresh) {
  Subscription a = add("a", {"agent.*"});
  start();  // refresh_interval 0: no periodic reload

  a.Enabled = false;
  ASSERT_TRUE(store_->UpdateSubscription(Context::Background(), a));
  add("b", {"agent.*"});
  ASSERT_TRUE(m_.Handle(Context::Background(), event("agent.connect", "e1")));
  // The manager still works from the list it loaded at start, where a is enabled and b does not
  // exist.
  EXPECT_EQ(settled("a", 1).size(), 1u);
  EXPECT_THAT(settled("b", 0), IsEmpty());

  ASSERT_TRUE(m_.Refresh(Context::Background()));
  ASSERT_TRUE(m_.Handle(Context::Background(), event("agent.connect", "e2")));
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
    // Hands over the same event on each poll. Until a reload has picked up "late" nothing matches
    // and no row appears; the first call after it creates the row and ends the wait.
    EXPECT_TRUE(m_.Handle(Context::Background(), event("agent.connect")));
    auto l = store_->ListDeliveries(Context::Background(), "late", 0);
    return l && !l->empty();
  }));
}

// A retrying row carries the number of the attempt that just failed. With two retries and three
// 500s, attempt 1 gives retrying/1, attempt 2 gives retrying/2 and attempt 3, the last, gives
// failed/3. A negative retry count behaves like 0, and a success ends the series early and leaves
// no error on the row.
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
    // Queued before Handle, because the sending may begin at once and would otherwise get the
    // receiver's plain 200. The body "down" reappears in the row's error text.
    for (int status : c.answers) rx_.Push({status, status >= 300 ? "down" : ""});
    ASSERT_TRUE(m_.Handle(Context::Background(), event("agent.connect", "ev-" + c.id)));
    auto rows = settled(c.id, 1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(store_->Passage(rows[0].ID), c.passage);
    EXPECT_EQ(rows[0].Error, c.error);
    EXPECT_EQ(rows[0].StatusCode, c.answers.back());
    // Remove it so the next case's event does not reach it.
    ASSERT_TRUE(store_->DeleteSubscription(Context::Background(), c.id));
    ASSERT_TRUE(m_.Refresh(Context::Background()));
  }
  // The receiver serves all the cases, so the total of 8 also catches an attempt too many in any
  // of them.
  EXPECT_EQ(rx_.Requests().size(), 1u + 1u + 1u + 3u + 2u);
}

TEST_F(ManagerTest, ARowThatCannotBeWrittenIsHandedBackForTheBusToOfferAgain) {
  add("a", {"*"});
  add("b", {"*"});
  start();
  store_->FailNextCreateFor("b");
  const events::Event e = event("agent.connect", "e1");
  // The error names the event, not the subscription. The failure for b does not cost a its row,
  // which the next line checks.
  EXPECT_EQ(errText(m_.Handle(Context::Background(), e)),
            "outbound: accept event \"e1\": disk full");
  EXPECT_EQ(settled("a", 1).size(), 1u);
  // Offered again: b gets its row, a keeps its one delivery.
  EXPECT_TRUE(m_.Handle(Context::Background(), e));
  EXPECT_EQ(settled("b", 1).size(), 1u);
  EXPECT_EQ(settled("a", 1).size(), 1u);
  EXPECT_THAT(paths(), ::testing::UnorderedElementsAre("POST /a", "POST /b"));
}

TEST_F(ManagerTest, OversizeEventIsOneFailedRowAndNoRequest) {
  add("a", {"*"});
  auto body = events::MarshalJSON(event("agent.connect"));
  ASSERT_TRUE(body);
  const int64_t size = static_cast<int64_t>(body->size());

  // One byte below the size of the JSON that Handle will produce from the same event, so the limit
  // is just exceeded.
  m_.MaxPayloadBytes = size - 1;
  m_.IDGen = [] { return std::string("big-1"); };
  start();
  ASSERT_TRUE(m_.Handle(Context::Background(), event("agent.connect")));
  // The row belongs to no subscription, so it is looked up with an empty id. No wait is needed: it
  // is already final when Handle returns.
  auto all = store_->ListDeliveries(Context::Background(), "", 0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  const DeliveryRecord& row = (*all)[0];
  EXPECT_EQ(row.ID, "big-1");
  EXPECT_EQ(row.SubscriptionID, "");
  EXPECT_EQ(row.EventType, "agent.connect");
  EXPECT_EQ(row.EventID, "ev-agent.connect");
  EXPECT_EQ(row.Status, kDeliveryFailed);
  // 0 and not 1, because nothing was ever sent.
  EXPECT_EQ(row.Attempt, 0);
  EXPECT_EQ(row.StatusCode, 0);
  EXPECT_EQ(row.Error, fmt::format("payload {} bytes > limit {}", size, size - 1));
  EXPECT_THAT(rx_.Requests(), IsEmpty());
}

TEST_F(ManagerTest, PayloadAtTheLimitIsSent) {
  add("a", {"*"});
  auto body = events::MarshalJSON(event("agent.connect"));
  ASSERT_TRUE(body);
  // The limit is inclusive: a body of exactly this size still goes out.
  m_.MaxPayloadBytes = static_cast<int64_t>(body->size());
  start();
  ASSERT_TRUE(m_.Handle(Context::Background(), event("agent.connect")));
  auto rows = settled("a", 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, kDeliverySuccess);
}

TEST_F(ManagerTest, ADeliveryWaitsForAFreeSlotWhileHandleReturns) {
  auto gate = std::make_shared<GateDispatcher>();
  m_.Dispatcher = gate;
  m_.MaxConcurrentDeliveries = 1;
  int n = 0;
  // Numbers the rows in the order Handle creates them, so d1 belongs to e1 and d2 to e2.
  m_.IDGen = [&n] { return "d" + std::to_string(++n); };
  add("a", {"*"});
  start();

  // Both calls return on this thread although the one slot stays busy.
  ASSERT_TRUE(m_.Handle(Context::Background(), event("agent.connect", "e1")));
  ASSERT_TRUE(m_.Handle(Context::Background(), event("agent.connect", "e2")));
  // The row for e2 is stored before a slot is free for it, so the event does not depend on memory
  // while it waits.
  EXPECT_EQ(store_->Passage("d2"), std::vector<std::string>{"pending/1"});
  ASSERT_TRUE(eventually([&] { return gate->Calls() == 1; }));
  EXPECT_EQ(gate->Calls(), 1);

  gate->Open();
  auto rows = settled("a", 2);
  EXPECT_EQ(gate->Calls(), 2);
  for (const auto& r : rows) EXPECT_EQ(r.Status, kDeliverySuccess);
}

TEST_F(ManagerTest, AHangingEndpointHoldsNoMoreThanItsShareOfTheSlots) {
  // A never answers; B answers at once. B gets every event once, while A
  // holds at most half of the 32 slots (two subscriptions), and handing an
  // event over never waits for A.
  Receiver hanging;
  // More hanging answers than the 60 events, so none of a's requests can fall through to a normal
  // reply.
  for (int i = 0; i < 200; ++i) hanging.Push({.never = true});
  Subscription a = add("a", {"agent.*"});
  a.URL = hanging.URL("/a");
  // The longest timeout allowed, so that a's attempts do not time out and free their slots while
  // the test is counting them.
  a.TimeoutSec = kMaxTimeoutSec;
  // Done before start(), so the manager's first load already has the hanging URL and no Refresh is
  // needed.
  ASSERT_TRUE(store_->UpdateSubscription(Context::Background(), a));
  add("b", {"agent.*"});
  auto counting = std::make_shared<InFlightDispatcher>();
  m_.Dispatcher = counting;
  start();

  std::vector<events::Event> sent;
  for (int i = 0; i < 60; ++i) sent.push_back(event("agent.connect", "e" + std::to_string(i)));
  for (const auto& e : sent) ASSERT_TRUE(m_.Handle(Context::Background(), e));
  auto rows = settled("b", 60);
  ASSERT_EQ(rows.size(), 60u);
  std::set<std::string> event_ids;
  for (const auto& r : rows) {
    EXPECT_EQ(r.Status, kDeliverySuccess);
    EXPECT_EQ(r.Attempt, 1);
    event_ids.insert(r.EventID);
  }
  // 60 rows with 60 different event ids mean that each event reached b exactly once.
  EXPECT_EQ(event_ids.size(), 60u);
  EXPECT_EQ(rx_.Requests().size(), 60u);

  // The bus hands every event over again: no subscription gets a second
  // row or request for it.
  for (const auto& e : sent) ASSERT_TRUE(m_.Handle(Context::Background(), e));
  EXPECT_EQ(settled("b", 60).size(), 60u);
  auto a_rows = store_->ListDeliveries(Context::Background(), "a", 0);
  ASSERT_TRUE(a_rows);
  // All 60 rows for a are stored although at most 16 can be in flight; the other 44 wait for a
  // slot.
  EXPECT_EQ(a_rows->size(), 60u);
  // 32 slots shared by two subscriptions give 16 each. Now must climb to that number, and the peak
  // checked next must never have passed it.
  EXPECT_TRUE(eventually([&] { return counting->Now(a.URL) == 16; }));
  EXPECT_EQ(counting->Most(a.URL), 16);
  EXPECT_EQ(rx_.Requests().size(), 60u);

  // Stopping cuts A's attempts short; its rows wait for the next start.
  EXPECT_TRUE(m_.Stop(Context::Background()));
  auto unfinished = store_->ListUnfinishedDeliveries(Context::Background());
  ASSERT_TRUE(unfinished);
  // Both the attempts that were cut short and those never begun stay unfinished. An attempt ended
  // by Stop is not recorded as a failure.
  EXPECT_EQ(unfinished->size(), 60u);
}

TEST_F(ManagerTest, AStopLeavesUnfinishedRowsResumableAndTheNextStartEndsThem) {
  // One delivery waits between attempts, one is in flight, one waits for a
  // slot. The stop leaves each as far as it got; a manager started on the
  // same store finishes them with the same delivery ids.
  add("a", {"agent.*"}, true, 5);
  // An hour keeps d1 waiting between its attempts for the whole test, so the stop is sure to find
  // it there.
  m_.Retry.BaseBackoff = kHour;
  m_.MaxConcurrentDeliveries = 2;
  int n = 0;
  m_.IDGen = [&n] { return "d" + std::to_string(++n); };
  start();

  rx_.Push({500, "down"});
  // d1: 500, then an hour
  ASSERT_TRUE(m_.Handle(Context::Background(), event("agent.connect", "e1")));
  // Waits until d1 has used up the 500, so that the hanging answer queued next goes to d2 and not
  // to d1.
  ASSERT_TRUE(eventually([&] {
    return store_->Passage("d1") == std::vector<std::string>{"pending/1", "retrying/1"};
  }));
  rx_.Push({.never = true});
  ASSERT_TRUE(m_.Handle(Context::Background(), event("agent.connect", "e2")));  // d2: in flight
  // The second request has reached the receiver, so d2 really is in flight before e3 is handed
  // over.
  ASSERT_TRUE(eventually([&] { return rx_.Requests().size() == 2; }));
  ASSERT_TRUE(m_.Handle(Context::Background(), event("agent.connect", "e3")));  // d3: no slot

  EXPECT_TRUE(m_.Stop(Context::Background()));
  EXPECT_EQ(store_->Passage("d1"), (std::vector<std::string>{"pending/1", "retrying/1"}));
  EXPECT_EQ(store_->Passage("d2"), std::vector<std::string>{"pending/1"});
  EXPECT_EQ(store_->Passage("d3"), std::vector<std::string>{"pending/1"});
  // Events handed over after the stop are stored for the next start too.
  ASSERT_TRUE(m_.Handle(Context::Background(), event("agent.connect", "e4")));
  EXPECT_EQ(store_->Passage("d4"), std::vector<std::string>{"pending/1"});
  // Still the requests of d1 and d2 only: neither d3 nor the event accepted after the stop was
  // sent.
  EXPECT_EQ(rx_.Requests().size(), 2u);

  // Has its own Retry settings, not the hour set on m_, and must be stopped here because TearDown
  // stops only m_.
  Manager next;
  next.Store = store_;
  next.Dispatcher = http_;
  ASSERT_TRUE(next.Start(Context::Background()));
  auto rows = settled("a", 4);
  ASSERT_EQ(rows.size(), 4u);
  // The attempt count carries on across the restart: the failed first attempt is kept, so the next
  // one is number 2.
  EXPECT_EQ(store_->Passage("d1"),
            (std::vector<std::string>{"pending/1", "retrying/1", "success/2"}));
  for (const char* id : {"d2", "d3", "d4"}) {
    // The attempt of d2 that the stop cut off does not count, so it succeeds as attempt 1 although
    // it was sent twice.
    EXPECT_EQ(store_->Passage(id), (std::vector<std::string>{"pending/1", "success/1"})) << id;
  }
  // Every attempt of one delivery carried its row's id.
  std::map<std::string, int> attempts_by_id;
  for (const auto& req : rx_.Requests()) {
    for (const auto& h : req.headers) {
      // 21 is the length of "X-Quillmar-Delivery: " with its colon and space, so the rest of the
      // header is the id.
      if (h.rfind("X-Quillmar-Delivery: ", 0) == 0) attempts_by_id[h.substr(21)]++;
    }
  }
  // d1 was sent before and after the restart, and so was d2, whose first request never got an
  // answer. d3 and d4 went out only from the second manager.
  EXPECT_EQ(attempts_by_id,
            (std::map<std::string, int>{{"d1", 2}, {"d2", 2}, {"d3", 1}, {"d4", 1}}));
  EXPECT_TRUE(next.Stop(Context::Background()));
}

TEST_F(ManagerTest, StartResumesWhatIsLeftAndEndsWhatCannotBeSent) {
  add("live", {"*"}, true, /*max_retries=*/2);
  add("off", {"*"}, /*enabled=*/false);
  const Context ctx = Context::Background();
  // Builds a row as an earlier run would have left it: created as pending/1 together with its
  // body, then saved over with the wanted status and attempt. Without a body the create is
  // skipped, which leaves a row that has no stored payload.
  auto row = [&](std::string id, std::string sub, DeliveryStatus status, int64_t attempt,
                 bool with_body) {
    DeliveryRecord r;
    r.ID = id;
    r.SubscriptionID = std::move(sub);
    r.EventType = "agent.connect";
    r.EventID = "ev-" + id;
    r.Status = kDeliveryPending;
    r.Attempt = 1;
    r.DeliveredAt = Time::Now();
    if (with_body) {
      EXPECT_TRUE(store_->CreateDelivery(ctx, r, "{\"id\":\"ev-" + id + "\"}"));
    }
    r.Status = status;
    r.Attempt = attempt;
    if (status == kDeliveryRetrying) r.Error = "dispatcher: http 500: down";
    EXPECT_TRUE(store_->SaveDelivery(ctx, r));
  };
  row("pending", "live", kDeliveryPending, 1, true);
  row("retried", "live", kDeliveryRetrying, 2, true);
  row("spent", "live", kDeliveryRetrying, 3, true);  // three attempts of three
  row("deleted", "gone", kDeliveryRetrying, 1, true);
  row("disabled", "off", kDeliveryPending, 1, true);
  row("bodiless", "live", kDeliveryPending, 1, false);
  row("done", "live", kDeliverySuccess, 1, true);
  // Comes after the rows are written, because Start is what picks up unfinished deliveries.
  start();

  const struct {
    std::string id;
    DeliveryStatus status;
    int64_t attempt;
    std::string error;
  } want[] = {
      {"pending", kDeliverySuccess, 1, ""},
      {"retried", kDeliverySuccess, 3, ""},
      {"spent", kDeliveryFailed, 3, "dispatcher: http 500: down"},
      {"deleted", kDeliveryFailed, 1, "outbound: resume: subscription \"gone\" no longer exists"},
      {"disabled", kDeliveryFailed, 1, "outbound: resume: subscription \"off\" is disabled"},
      {"bodiless", kDeliveryFailed, 1, "outbound: resume: no stored payload"},
      {"done", kDeliverySuccess, 1, ""},
  };
  // Polls the unfinished list and not settled(), because the rows belong to several subscriptions,
  // one of which does not exist.
  ASSERT_TRUE(eventually([&] {
    auto l = store_->ListUnfinishedDeliveries(ctx);
    return l && l->empty();
  }));
  for (const auto& w : want) {
    SCOPED_TRACE(w.id);
    auto got = store_->GetDelivery(ctx, w.id);
    ASSERT_TRUE(got && *got) << errText(got);
    EXPECT_EQ((*got)->Status, w.status);
    EXPECT_EQ((*got)->Attempt, w.attempt);
    EXPECT_EQ((*got)->Error, w.error);
  }
  // Only the two that had attempts left were sent, each its stored body.
  std::set<std::string> bodies;
  for (const auto& r : rx_.Requests()) bodies.insert(r.body);
  // The exact bytes written by the helper come back, so a resumed delivery sends its stored
  // payload and does not build a new one.
  EXPECT_EQ(bodies, (std::set<std::string>{R"({"id":"ev-pending"})", R"({"id":"ev-retried"})"}));
  EXPECT_EQ(rx_.Requests().size(), 2u);
}

TEST_F(ManagerTest, StopWaitsForDeliveriesWithinItsContext) {
  auto gate = std::make_shared<GateDispatcher>(/*honour_cancel=*/false);
  m_.Dispatcher = gate;
  add("a", {"*"});
  start();
  ASSERT_TRUE(m_.Handle(Context::Background(), event("agent.connect")));
  ASSERT_TRUE(eventually([&] { return gate->Calls() == 1; }));

  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  // The context has already ended, so Stop gives up with its error and does not wait for the held
  // delivery.
  EXPECT_EQ(errText(m_.Stop(ended)), "context canceled");
  EXPECT_TRUE(m_.Stop(Context::Background()));  // once: later calls succeed
  // The gate ignores cancellation, so the held attempt can end only through this call. It must
  // come before the wait for the row.
  gate->Open();
  EXPECT_EQ(settled("a", 1).size(), 1u);  // the delivery went on by itself
}

TEST_F(ManagerTest, TestSubscriptionSendsOneAttemptWhateverTheSettings) {
  // Disabled, without patterns, with five retries and under a limit of one byte: each setting
  // would block or change a normal delivery, and none may affect the test send.
  add("off", {}, /*enabled=*/false, /*max_retries=*/5);
  m_.Now = [] { return Time::Date(2026, 12, 15, 12, 30, 0, 500000000); };
  m_.IDGen = [] { return std::string("t1"); };
  m_.MaxPayloadBytes = 1;
  start();

  auto missing = m_.TestSubscription(Context::Background(), "nope");
  EXPECT_EQ(errText(missing), "outbound: subscription \"nope\" not found");

  // Returns the finished row directly, so no polling is needed.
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
  // Compared as text, so the key order counts too. The half second set through Now appears as
  // ".5".
  EXPECT_EQ(
      reqs[0].body,
      R"({"emitted_at":"2026-12-15T12:30:00.5Z","event":"webhook.test","subscription":"off"})");
  // Both test sends get the id t1, so the passage is read before the second one begins.
  EXPECT_EQ(store_->Passage("t1"), (std::vector<std::string>{"pending/1", "success/1"}));

  rx_.Push({500, "no"});
  auto failed = m_.TestSubscription(Context::Background(), "off");
  // An HTTP 500 does not make the call itself fail: it succeeds and returns a row with status
  // failed.
  ASSERT_TRUE(failed) << errText(failed);
  EXPECT_EQ(failed->Status, kDeliveryFailed);
  EXPECT_EQ(failed->StatusCode, 500);
  EXPECT_EQ(failed->Error, "dispatcher: http 500: no");
  EXPECT_EQ(rx_.Requests().size(), 2u);  // never retried
}

}  // namespace
}  // namespace qmhub::webhook
