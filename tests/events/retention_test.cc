// The retention enforcer over a SQLite event store.

#include "events/retention.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "events/bus_fixture.h"
#include "logging/capture_testing.h"

namespace qmhub::events {
namespace {

using testing::errText;
using testing::SQLiteEvents;

Event at(std::string_view type, Time t) {
  auto e = NewEvent(type, "tests");
  EXPECT_TRUE(e) << errText(e);
  // Set after creation so that tests can backdate an event. The ID stays as NewEvent made it and
  // does not follow this time.
  e->Time = t;
  return *e;
}

// An empty type counts the whole store. A failed count returns -1, which cannot equal an expected
// number of events.
int64_t count(EventStore& s, EventType type = {}) {
  EventQuery q;
  q.Type = std::move(type);
  auto n = s.Count(Context::Background(), q);
  EXPECT_TRUE(n) << errText(n);
  return n.value_or(-1);
}

// A store whose retention always fails.
class FailingRetention final : public EventStore {
 public:
  std::atomic<int> calls{0};
  // Returns a count together with an error, like a pass that removed two events and then failed.
  // The last test uses this to see where the partial count ends up.
  state::PartialCount ApplyRetention(const Context&, const std::vector<RetentionPolicy>&) override {
    ++calls;
    return {2, Error("disk on fire")};
  }
  // The remaining methods succeed with empty results or report not found, so that ApplyRetention
  // is the source of the failures.
  Status Close() override { return Ok(); }
  Result<int64_t> Count(const Context&, const EventQuery&) override { return 0; }
  Status Delete(const Context&, std::string_view) override { return Ok(); }
  Result<Event> Get(const Context&, std::string_view) override {
    return Unexpected(kErrEventNotFound);
  }
  Result<EventPage> Query(const Context&, const EventQuery&) override { return EventPage{}; }
  Status Store(const Context&, const Event&) override { return Ok(); }
  Status StoreBatch(const Context&, const std::vector<Event>&) override { return Ok(); }
};

TEST(RetentionTest, ConstructionAndTheDefaultPolicy) {
  auto none = NewRetentionEnforcer({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "events: retention: store is required (use WithRetentionStore)");

  SQLiteEvents db;
  // An empty policy list does not switch retention off. It gives one default policy for every
  // type: at most 168 hours (seven days) and at most 1000000 events.
  auto r = NewRetentionEnforcer({WithRetentionStore(db.events.get()), WithRetentionPolicies({})});
  ASSERT_TRUE(r) << errText(r);
  ASSERT_EQ((*r)->Policies().size(), 1u);
  EXPECT_EQ((*r)->Policies()[0].Type.String(), "");
  EXPECT_EQ((*r)->Policies()[0].MaxAge, 168 * kHour);
  EXPECT_EQ((*r)->Policies()[0].MaxCount, 1000000);

  const Time now = Time::Now();
  // Eight days are 192 hours, past the default 168, so this event goes while the one-hour-old
  // event stays.
  const Event old = at("agent.connect", now.Add(-8 * 24 * kHour));
  const Event fresh = at("agent.connect", now.Add(-kHour));
  ASSERT_TRUE(db.events->StoreBatch(Context::Background(), {old, fresh}));
  auto pass = (*r)->RunOnce(Context::Background());
  ASSERT_TRUE(pass.ok()) << pass.Err.message();
  EXPECT_EQ(pass.Count, 1);
  EXPECT_FALSE(db.events->Get(Context::Background(), old.ID));
  EXPECT_TRUE(db.events->Get(Context::Background(), fresh.ID));
  EXPECT_EQ((*r)->LastRunDeleted(), 1);
  EXPECT_EQ((*r)->TotalDeleted(), 1);
  EXPECT_FALSE((*r)->LastRunAt().IsZero());
}

TEST(RetentionTest, AFollowerNeverDeletes) {
  SQLiteEvents db;
  // Thirty days old, so the default policy would delete it if the leader check returned true.
  ASSERT_TRUE(db.events->Store(Context::Background(),
                               at("agent.connect", Time::Now().Add(-30 * 24 * kHour))));
  auto r = NewRetentionEnforcer(
      {WithRetentionStore(db.events.get()), WithRetentionLeaderCheck([] { return false; })});
  ASSERT_TRUE(r) << errText(r);
  auto pass = (*r)->RunOnce(Context::Background());
  // Not being leader is no error: the pass succeeds with a count of 0, and LastRunAt stays zero
  // because no run is recorded.
  EXPECT_TRUE(pass.ok());
  EXPECT_EQ(pass.Count, 0);
  EXPECT_TRUE((*r)->LastRunAt().IsZero());
  EXPECT_EQ(count(*db.events), 1);
}

TEST(RetentionTest, ACountPolicyKeepsTheNewestOfItsTypeOnly) {
  SQLiteEvents db;
  std::vector<Event> beats, others;
  const Time base = Time::Now().Add(-kHour);
  // The times rise by one second per index, so beats[0] is the oldest and beats[149] the newest.
  for (int i = 0; i < 150; ++i) beats.push_back(at("agent.heartbeat", base.Add(i * kSecond)));
  for (int i = 0; i < 20; ++i) others.push_back(at("agent.connect", base.Add(i * kSecond)));
  ASSERT_TRUE(db.events->StoreBatch(Context::Background(), beats));
  ASSERT_TRUE(db.events->StoreBatch(Context::Background(), others));

  // A fixed clock lets LastRunAt be compared exactly below.
  const Time fixed = *ParseRFC3339("2030-01-02T03:04:05Z");
  auto r = NewRetentionEnforcer({WithRetentionStore(db.events.get()),
                                 WithRetentionPolicies({{"agent.heartbeat", Duration{0}, 100}}),
                                 WithRetentionClock([fixed] { return fixed; })});
  ASSERT_TRUE(r) << errText(r);
  auto pass = (*r)->RunOnce(Context::Background());
  ASSERT_TRUE(pass.ok()) << pass.Err.message();
  // 150 heartbeats minus the 100 kept gives 50. The age limit of zero in the policy removes
  // nothing more, and the agent.connect events belong to another type.
  EXPECT_EQ(pass.Count, 50);
  EXPECT_EQ((*r)->LastRunAt(), fixed);
  EXPECT_EQ(count(*db.events, "agent.heartbeat"), 100);
  EXPECT_EQ(count(*db.events, "agent.connect"), 20);
  for (int i = 0; i < 150; ++i) {
    // The survivors must be the newest 100, so indexes 0 to 49 are gone and 50 to 149 remain.
    EXPECT_EQ(db.events->Get(Context::Background(), beats[i].ID).has_value(), i >= 50) << i;
  }
}

TEST(RetentionTest, WaitsVaryWithinTheJitter) {
  SQLiteEvents db;
  // Captured by reference, so setting it changes what an already built enforcer draws for its next
  // wait.
  uint64_t next = 0;
  auto make = [&](double jitter) {
    auto r = NewRetentionEnforcer({WithRetentionStore(db.events.get()),
                                   WithRetentionInterval(10 * kSecond), WithRetentionJitter(jitter),
                                   WithRetentionRandom([&] { return next; })});
    EXPECT_TRUE(r) << errText(r);
    return std::move(*r);
  };
  auto flat = make(0);
  // With no jitter the random bits must not matter, whether lowest, highest or halfway.
  for (uint64_t bits : {uint64_t{0}, ~uint64_t{0}, uint64_t{1} << 63}) {
    next = bits;
    EXPECT_EQ(flat->NextWait(), 10 * kSecond);
  }
  // Jitter 0.5 on ten seconds spans 5 to 15 seconds. The random bits act as a fraction u from 0 up
  // to 1: u = 0 gives 5 seconds and u = 0.5 gives the plain interval.
  auto wide = make(0.5);
  next = 0;
  EXPECT_EQ(wide->NextWait(), 5 * kSecond);
  next = uint64_t{1} << 63;  // u = 0.5
  EXPECT_EQ(wide->NextWait(), 10 * kSecond);
  next = ~uint64_t{0};
  // All bits set puts u at or just under 1, so the wait is checked against a narrow range instead
  // of an exact value that would depend on rounding.
  EXPECT_LE(wide->NextWait(), 15 * kSecond);
  EXPECT_GT(wide->NextWait(), 14999 * kMillisecond);
  // The real generator stays within the bounds too.
  auto r = NewRetentionEnforcer({WithRetentionStore(db.events.get()),
                                 WithRetentionInterval(10 * kSecond), WithRetentionJitter(0.5)});
  ASSERT_TRUE(r);
  for (int i = 0; i < 1000; ++i) {
    const Duration w = (*r)->NextWait();
    ASSERT_GE(w, 5 * kSecond);
    ASSERT_LE(w, 15 * kSecond);
  }
  // Out-of-range settings keep the defaults.
  auto dflt = NewRetentionEnforcer({WithRetentionStore(db.events.get()), WithRetentionJitter(0.7),
                                    WithRetentionInterval(-kSecond),
                                    WithRetentionRandom([] { return uint64_t{0}; })});
  ASSERT_TRUE(dflt);
  // The random value 0 picks the shortest wait. 54 minutes fits an interval of one hour with a
  // jitter of 0.1, so neither the 0.7 nor the negative interval was taken.
  EXPECT_EQ((*dflt)->NextWait(), 54 * kMinute);
}

TEST(RetentionTest, StartOnceAndAFailedPassDoesNotEndTheLoop) {
  // Declared before the enforcer, which holds only a pointer to it, so the store outlives the
  // loop.
  FailingRetention store;
  qmhub::testing::CapturedLog cap;
  auto r = NewRetentionEnforcer({WithRetentionStore(&store), WithRetentionInterval(kMillisecond),
                                 WithRetentionJitter(0), WithRetentionLogger(cap.log)});
  ASSERT_TRUE(r) << errText(r);
  ASSERT_TRUE((*r)->Start(Context::Background()));
  // The refused second Start leaves the first loop running, as the failures counted below show.
  auto again = (*r)->Start(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "events: retention: already started");

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Two failures are needed, because one alone would not prove that the loop went on after it. The
  // deadline of 20 seconds keeps a stuck loop from hanging the test.
  while ((*r)->RunsFailed() < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Stopping comes before the counters and the log are read, so that they are compared once the
  // loop has ended.
  ASSERT_TRUE((*r)->Stop(Context::Background()));
  ASSERT_TRUE((*r)->Stop(Context::Background())) << "a second Stop succeeds";
  EXPECT_GE((*r)->RunsFailed(), 2);
  // Every failed pass reported two deletions, yet they are not added to the total.
  EXPECT_EQ((*r)->TotalDeleted(), 0);
  auto failed = cap.Records("events: retention pass failed");
  ASSERT_GE(failed.size(), 2u);
  EXPECT_EQ(failed[0].value("error", ""), "disk on fire");
  // No policies were given, so the one counted here is the default policy.
  EXPECT_EQ(failed[0].value("policy_count", 0), 1);

  // RunOnce still works after Stop, and hands the caller both the partial count and the error.
  auto direct = (*r)->RunOnce(Context::Background());
  EXPECT_EQ(direct.Count, 2);
  EXPECT_EQ(direct.Err.message(), "disk on fire");
}

}  // namespace
}  // namespace qmhub::events
