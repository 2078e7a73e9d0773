/*
 * Drives the health registry through its two ways of reporting: Snapshot, which runs the
 * registered checks for that one report, and Start with Latest, which reports what background runs
 * have found. The checks are small lambdas and fake backends that pass, fail, count their runs or
 * block on demand. Uptime and grace follow a settable clock that moves only when a test sets it,
 * while check time-outs and intervals pass in real time. Tests that look at readiness therefore
 * register their checks, set the clock beyond the grace period and only then ask for a report. Log
 * lines go to memory, where some tests parse them.
 */
#include "health/health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/clock_testing.h"
#include "kit/json_value.h"
#include "kit/proc_testing.h"
#include "kit/text.h"

namespace qmhub::health {
namespace {

// A fixed start makes uptimes exact: setting the clock to kStart + kMinute gives an uptime of one
// minute, with no tolerance needed.
const qmhub::Time kStart = qmhub::Time::Date(2024, 5, 1, 12, 0, 0);

using FakeClock = qmhub::testing::SettableClock;

// A null function makes a check that passes, which PingCheckerFields confirms.
std::shared_ptr<Checker> healthy(std::string name) {
  return NewPingChecker(std::move(name), qmhub::Duration(0), nullptr);
}

// The text is captured by value because the checker is used after this function has returned.
std::shared_ptr<Checker> failing(std::string name, std::string text) {
  return NewPingChecker(
      std::move(name), qmhub::Duration(0),
      [text](const Context&) -> qmhub::Status { return Unexpected(qmhub::Error(text)); });
}

// The test and the registry share the clock and the log writer: a clock set after NewRegistry
// still changes the next report, and what the registry logs can be read back through log_.
// GoogleTest builds a new fixture for each test, so the log starts empty.
class HealthTest : public ::testing::Test {
 protected:
  logging::Logger jsonLogger() {
    auto log = logging::New("info", "json", log_);
    EXPECT_TRUE(log.has_value());
    return *log;
  }
  std::shared_ptr<logging::MemoryWriter> log_ = std::make_shared<logging::MemoryWriter>();
  FakeClock clock_{kStart};
};

TEST_F(HealthTest, GracePeriodDecidesReadiness) {
  struct Case {
    qmhub::Duration uptime;
    bool with_checks;
    bool ready, in_grace;
  };
  // Fields are uptime, with_checks, ready, in_grace. The cases stand on both sides of the 30 s
  // grace: one nanosecond short of it the server is still in grace and not ready, though its
  // checks pass; at exactly 30 s the grace is over. Without checks nothing can fail, so the end of
  // the grace alone makes it ready.
  const Case cases[] = {
      {10 * kSecond, true, false, true},  {30 * kSecond - kNanosecond, true, false, true},
      {30 * kSecond, true, true, false},  {10 * kSecond, false, false, true},
      {30 * kSecond, false, true, false},
  };
  for (const auto& c : cases) {
    // The start is passed in, so the clock reading left by the previous case has no effect on the
    // new registry.
    auto reg = NewRegistry(2 * kSecond, 30 * kSecond, kStart, clock_.AsClock(), jsonLogger());
    if (c.with_checks) reg->Register({healthy("db"), healthy("nats"), healthy("jetstream")});
    clock_.Set(kStart + c.uptime);
    HealthReport r = reg->Snapshot(Context::Background());
    EXPECT_EQ(r.Ready, c.ready) << FormatDuration(c.uptime);
    EXPECT_EQ(r.InGrace, c.in_grace) << FormatDuration(c.uptime);
    EXPECT_EQ(r.Uptime, c.uptime);
    EXPECT_EQ(r.StartedAt, kStart);
    EXPECT_EQ(r.Results.size(), c.with_checks ? 3u : 0u);
    for (const auto& res : r.Results) EXPECT_EQ(res.Status, Status::kHealthy) << res.Name;
  }
}

// Once the shutdown begins the server is not ready, healthy checks or not,
// and says why; the checks are still run and reported.
TEST_F(HealthTest, AShutdownMakesEveryLaterReportNotReadyWithItsReason) {
  auto reg = NewRegistry(2 * kSecond, 30 * kSecond, kStart, clock_.AsClock(), jsonLogger());
  reg->Register({healthy("db"), healthy("nats")});
  // One minute is past the 30 s grace, so the shutdown alone can explain a report that is not
  // ready below.
  clock_.Set(kStart + kMinute);
  HealthReport before = reg->Snapshot(Context::Background());
  EXPECT_TRUE(before.Ready);
  EXPECT_EQ(before.ShutdownReason, "");

  reg->BeginShutdown("shutting down");
  // The first reason stands; a second call must not replace it.
  reg->BeginShutdown("a later reason");
  for (int i = 0; i < 2; ++i) {
    HealthReport r = reg->Snapshot(Context::Background());
    EXPECT_FALSE(r.Ready);
    EXPECT_FALSE(r.InGrace);
    EXPECT_EQ(r.ShutdownReason, "shutting down");
    ASSERT_EQ(r.Results.size(), 2u);
    for (const auto& res : r.Results) EXPECT_EQ(res.Status, Status::kHealthy) << res.Name;
  }
}

TEST_F(HealthTest, OneFailingCheckOfThree) {
  auto reg = NewRegistry(2 * kSecond, 30 * kSecond, kStart, clock_.AsClock(), jsonLogger());
  // The failing check sits between two healthy ones, so a result stored under the wrong index
  // would show.
  reg->Register({healthy("db"), failing("nats", "nats: connection closed"), healthy("jetstream")});
  clock_.Set(kStart + kMinute);
  HealthReport r = reg->Snapshot(Context::Background());
  EXPECT_FALSE(r.Ready);
  EXPECT_FALSE(r.InGrace);
  ASSERT_EQ(r.Results.size(), 3u);
  EXPECT_EQ(r.Results[0].Status, Status::kHealthy);
  EXPECT_TRUE(r.Results[0].Err.empty());
  EXPECT_EQ(r.Results[1].Name, "nats");
  EXPECT_EQ(r.Results[1].Status, Status::kUnhealthy);
  EXPECT_EQ(r.Results[1].Err.message(), "nats: connection closed");
  EXPECT_EQ(ToString(r.Results[1].Status), "unhealthy");
  EXPECT_EQ(r.Results[2].Status, Status::kHealthy);

  auto lines = log_->Lines();
  // One line for three checks: the failure is logged, the two passes are not.
  ASSERT_EQ(lines.size(), 1u) << log_->Contents();
  auto doc = ParseJSON(lines[0]);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["level"], "WARN");
  EXPECT_EQ((*doc)["msg"], "health: check failed");
  EXPECT_EQ((*doc)["component"], "nats");
  EXPECT_EQ((*doc)["latency_ms"], 0);  // the fake clock stands still
  EXPECT_EQ((*doc)["err"], "nats: connection closed");
  // The background context carries no correlation id, and the field is then left out rather than
  // logged empty.
  EXPECT_FALSE(doc->contains("correlation_id"));
}

TEST_F(HealthTest, ProbesWithoutBackendFail) {
  struct Case {
    std::shared_ptr<Checker> checker;
    std::string name;
  };
  // A checker built on a null backend is still valid: it keeps its name and reports a failure when
  // run, for example "db: no backend configured".
  const Case cases[] = {
      {NewDBChecker(nullptr), "db"},
      {NewNATSChecker(nullptr), "nats"},
      {NewJetStreamChecker(nullptr), "jetstream"},
  };
  for (const auto& c : cases) {
    auto reg = NewRegistry(2 * kSecond, kSecond, kStart, clock_.AsClock(), jsonLogger());
    reg->Register({c.checker});
    clock_.Set(kStart + kMinute);
    HealthReport r = reg->Snapshot(Context::Background());
    ASSERT_EQ(r.Results.size(), 1u);
    EXPECT_EQ(r.Results[0].Name, c.name);
    EXPECT_EQ(r.Results[0].Status, Status::kUnhealthy);
    EXPECT_EQ(r.Results[0].Err.message(), c.name + ": no backend configured");
    EXPECT_EQ(c.checker->Interval(), qmhub::Duration(0));
  }
}

// The flags are atomic because the registry may run a check on a thread other than the test's.
struct FakeStore : DBPinger {
  qmhub::Status Ping(const Context& ctx) override {
    // Taken from the context the check was handed. The test starts from a background context, so a
    // deadline found here was added by the registry.
    saw_deadline = ctx.Deadline().has_value();
    if (down) return Unexpected(qmhub::Error("database is locked"));
    return Ok();
  }
  std::atomic<bool> down{false};
  std::atomic<bool> saw_deadline{false};
};
struct FakeNATS : NATSPinger {
  qmhub::Status Health(const Context&) override { return Ok(); }
};

TEST_F(HealthTest, ProbesReachTheirBackends) {
  auto store = std::make_shared<FakeStore>();
  std::atomic<int> js_calls{0};
  auto reg = NewRegistry(2 * kSecond, kSecond, kStart, clock_.AsClock(), jsonLogger());
  // The test keeps its own pointer to the store in order to break it later. The JetStream lambda
  // counts into a local by reference, so js_calls is declared before the registry.
  reg->Register({NewDBChecker(store), NewNATSChecker(std::make_shared<FakeNATS>()),
                 NewJetStreamChecker(
                     std::make_shared<JetStreamPingerFunc>([&](const Context&) -> qmhub::Status {
                       ++js_calls;
                       return Ok();
                     }))});
  EXPECT_EQ(reg->Names(), (std::vector<std::string>{"db", "nats", "jetstream"}));
  clock_.Set(kStart + kMinute);

  HealthReport r = reg->Snapshot(Context::Background());
  EXPECT_TRUE(r.Ready);
  EXPECT_TRUE(store->saw_deadline);  // the check ran under the time-out
  EXPECT_EQ(js_calls, 1);

  // The same registry is asked again. The changed result shows that a snapshot runs the checks
  // afresh instead of repeating the previous report, and that one broken backend leaves the NATS
  // result healthy.
  store->down = true;
  r = reg->Snapshot(Context::Background());
  EXPECT_FALSE(r.Ready);
  EXPECT_EQ(r.Results[0].Err.message(), "database is locked");
  EXPECT_EQ(r.Results[1].Status, Status::kHealthy);
}

TEST_F(HealthTest, CheckHonouringItsContextTimesOut) {
  auto reg = NewRegistry(100 * kMillisecond, kSecond, kStart, clock_.AsClock(), jsonLogger());
  reg->Register({NewPingChecker("slow", qmhub::Duration(0),
                                [](const Context& ctx) -> qmhub::Status {
                                  // Blocks until the 100 ms time-out ends the context. That limit
                                  // passes in real time, since the fake clock stands still here.
                                  ctx.Wait();
                                  return Unexpected(ctx.Err());
                                }),
                 healthy("fast")});
  clock_.Set(kStart + kMinute);
  HealthReport r = reg->Snapshot(Context::Background());
  EXPECT_FALSE(r.Ready);
  ASSERT_EQ(r.Results.size(), 2u);
  EXPECT_EQ(r.Results[0].Status, Status::kUnhealthy);
  EXPECT_TRUE(Is(r.Results[0].Err, kErrDeadlineExceeded)) << r.Results[0].Err.message();
  EXPECT_EQ(r.Results[1].Status, Status::kHealthy);
}

// A check that ignores its context entirely: the snapshot still comes back,
// while the check is provably still blocked, and reports it timed out.
TEST_F(HealthTest, SnapshotReturnsWhileACheckIgnoresItsContext) {
  // The check is still running after Snapshot has returned, so both promises are shared and the
  // lambda holds its own copies of what it needs.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> checker_done = finished->get_future();
  std::atomic<bool> returned_early{false};

  auto reg = NewRegistry(100 * kMillisecond, kSecond, kStart, clock_.AsClock(), jsonLogger());
  reg->Register({NewPingChecker("stuck", qmhub::Duration(0),
                                [released, finished](const Context&) -> qmhub::Status {
                                  released.wait();
                                  finished->set_value();
                                  return Ok();  // too late to count
                                }),
                 healthy("db")});
  clock_.Set(kStart + kMinute);
  HealthReport r = reg->Snapshot(Context::Background());
  // A wait of zero only polls. The check sets finished after it has been released, and that has
  // not happened yet, so "not ready" proves that Snapshot came back while the check was blocked.
  returned_early = checker_done.wait_for(std::chrono::seconds(0)) != std::future_status::ready;

  EXPECT_TRUE(returned_early);
  EXPECT_FALSE(r.Ready);
  ASSERT_EQ(r.Results.size(), 2u);
  EXPECT_EQ(r.Results[0].Name, "stuck");
  EXPECT_EQ(r.Results[0].Status, Status::kUnhealthy);
  EXPECT_TRUE(Is(r.Results[0].Err, kErrDeadlineExceeded)) << r.Results[0].Err.message();
  EXPECT_EQ(r.Results[1].Status, Status::kHealthy);
  EXPECT_NE(log_->Contents().find(R"("component":"stuck")"), std::string::npos);

  // Without this the check would stay blocked and the wait below would never end.
  release->set_value();
  checker_done.wait();  // the late answer lands in the finished snapshot's state
}

// "first" cannot finish until "second" has, so the checks run in parallel
// and complete in reverse; results still follow registration order.
TEST_F(HealthTest, ResultsInRegistrationOrder) {
  auto second_done = std::make_shared<std::promise<void>>();
  std::shared_future<void> second_future = second_done->get_future().share();
  auto reg = NewRegistry(30 * kSecond, kSecond, kStart, clock_.AsClock(), jsonLogger());
  reg->Register({NewPingChecker(
      "first", qmhub::Duration(0), [second_future](const Context& ctx) -> qmhub::Status {
        // The 20 s limit is shorter than the registry's 30 s time-out. If the checks ran one after
        // another, "first" would give up by itself and the test would fail with "second never
        // finished" instead of a bare deadline error.
        if (second_future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
          return Unexpected(qmhub::Error("second never finished"));
        }
        (void)ctx;
        return Unexpected(qmhub::Error("first failed"));
      })});
  // A second Register adds to the first, and the order holds across both calls.
  reg->Register(
      {NewPingChecker("second", qmhub::Duration(0), [second_done](const Context&) -> qmhub::Status {
        second_done->set_value();
        return Ok();
      })});
  clock_.Set(kStart + kMinute);
  HealthReport r = reg->Snapshot(Context::Background());
  ASSERT_EQ(r.Results.size(), 2u);
  EXPECT_EQ(r.Results[0].Name, "first");
  EXPECT_EQ(r.Results[0].Err.message(), "first failed");
  EXPECT_EQ(r.Results[1].Name, "second");
  EXPECT_EQ(r.Results[1].Status, Status::kHealthy);
}

TEST_F(HealthTest, DefaultsForUnsetSettings) {
  clock_.Set(kStart + kHour);
  // A zero time-out and a negative grace both count as unset and become 2 s and 30 s. The clock
  // was moved an hour ahead beforehand, so the start checked below can only have been read from
  // it.
  auto reg = NewRegistry(qmhub::Duration(0), -kSecond, qmhub::Time{}, clock_.AsClock());
  EXPECT_EQ(reg->CheckTimeout(), 2 * kSecond);
  EXPECT_EQ(reg->StartupGrace(), 30 * kSecond);
  EXPECT_EQ(reg->StartedAt(), kStart + kHour);  // a zero start is the clock's now

  // With no start and no clock given, the registry uses the system's time. The snapshot has to
  // follow within the one-second grace for InGrace to hold.
  auto real = NewRegistry(kSecond, kSecond);
  EXPECT_FALSE(real->StartedAt().IsZero());
  HealthReport r = real->Snapshot(Context::Background());
  EXPECT_TRUE(r.InGrace);  // just started, by the system clock
  EXPECT_GE(r.Uptime, qmhub::Duration(0));
}

TEST_F(HealthTest, PingCheckerFields) {
  auto c = NewPingChecker("cache", 5 * kSecond, nullptr);
  EXPECT_EQ(c->Name(), "cache");
  EXPECT_EQ(c->Interval(), 5 * kSecond);
  EXPECT_TRUE(c->Check(Context::Background()).has_value());
}

// ---- background checks ----

// Counts its runs; fails while fail is set, with the text of fail_text.
struct CountingCheck {
  // Atomic, since background runs change the count while the test reads it.
  std::atomic<int> runs{0};
  std::atomic<bool> fail{false};
  // The checker keeps a pointer to this object, so the object must outlive the registry and its
  // background runs; the tests declare it before the registry.
  std::shared_ptr<Checker> As(std::string name, qmhub::Duration interval) {
    return NewPingChecker(std::move(name), interval, [this](const Context&) -> qmhub::Status {
      // Counted before the outcome is known: a higher count says that a run has begun, not that
      // its result has been stored.
      ++runs;
      if (fail) return Unexpected(qmhub::Error("db: disk I/O error"));
      return Ok();
    });
  }
};

// Latest reports what the background checks found, and runs nothing itself:
// with an interval of an hour, a thousand reports see the one first run.
TEST_F(HealthTest, LatestReportsTheBackgroundResultsWithoutRunningChecks) {
  CountingCheck db;
  auto reg = NewRegistry(2 * kSecond, 30 * kSecond, kStart, clock_.AsClock(), jsonLogger());
  // The second check has an interval of zero and still gets its first run from Start.
  reg->Register({db.As("db", kHour), failing("nats", "nats: connection closed")});
  clock_.Set(kStart + kMinute);
  reg->Start();  // returns once every check has a first result
  EXPECT_EQ(db.runs.load(), 1);
  for (int i = 0; i < 1000; ++i) {
    HealthReport r = reg->Latest();
    ASSERT_EQ(r.Results.size(), 2u);
    EXPECT_EQ(r.Results[0].Name, "db");
    EXPECT_EQ(r.Results[0].Status, Status::kHealthy);
    EXPECT_EQ(r.Results[1].Status, Status::kUnhealthy);
    EXPECT_EQ(r.Results[1].Err.message(), "nats: connection closed");
    EXPECT_FALSE(r.Ready);
    // Stops at the first bad report instead of printing the same failure up to a thousand times.
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_EQ(db.runs.load(), 1);
  // Grace and shutdown are decided at the report.
  HealthReport early = [&] {
    // The clock goes back to one second after the start. No check runs again, yet the report is
    // now in grace, so the grace cannot have been stored with the results.
    clock_.Set(kStart + kSecond);
    return reg->Latest();
  }();
  EXPECT_TRUE(early.InGrace);
  reg->BeginShutdown("shutting down");
  EXPECT_EQ(reg->Latest().ShutdownReason, "shutting down");
  EXPECT_TRUE(reg->Stop(Context::Background()));
  EXPECT_EQ(reg->Latest().Results.size(), 2u);  // the last results stay
}

// A check is run again at its interval, and a report follows its latest
// outcome; a failure is logged when it begins and the recovery once, not
// every run.
TEST_F(HealthTest, BackgroundChecksFollowTheirComponentAndLogChangesOnly) {
  CountingCheck db;
  auto reg = NewRegistry(2 * kSecond, kSecond, kStart, clock_.AsClock(), jsonLogger());
  reg->Register({db.As("db", kMillisecond)});
  clock_.Set(kStart + kMinute);
  reg->Start();
  ASSERT_TRUE(reg->Latest().Ready);
  db.fail = true;
  // Read after fail is set. A run already under way may still end healthy, so the test waits for
  // more than twenty further starts: from a count of 5 it waits for 26. By then runs that saw the
  // new value have finished and been stored.
  int seen = db.runs.load();
  ASSERT_TRUE(qmhub::testing::Eventually([&] { return db.runs.load() > seen + 20; }));
  HealthReport r = reg->Latest();
  EXPECT_FALSE(r.Ready);
  ASSERT_EQ(r.Results.size(), 1u);
  EXPECT_EQ(r.Results[0].Err.message(), "db: disk I/O error");
  db.fail = false;
  seen = db.runs.load();
  ASSERT_TRUE(qmhub::testing::Eventually([&] { return db.runs.load() > seen + 20; }));
  EXPECT_TRUE(reg->Latest().Ready);
  // Stopped before the log is read, so that no background run adds lines meanwhile.
  ASSERT_TRUE(reg->Stop(Context::Background()));
  std::vector<std::string> msgs;
  for (const auto& line : log_->Lines()) {
    auto doc = ParseJSON(line);
    ASSERT_TRUE(doc.has_value()) << line;
    msgs.push_back((*doc)["msg"].get<std::string>());
  }
  // Each phase covered many runs, yet there are exactly two lines, one for each change. The
  // healthy first result logged nothing.
  EXPECT_EQ(msgs, (std::vector<std::string>{"health: check failed", "health: check recovered"}))
      << log_->Contents();
}

// While a check is held (it blocks until released), reports keep coming at
// once from the last results; once it has run past the time-out it is
// reported failing with the deadline, though it still has not returned.
TEST_F(HealthTest, AHeldCheckHoldsUpNoReport) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::atomic<int> runs{0};
  std::atomic<bool> held{false};
  auto reg = NewRegistry(300 * kMillisecond, kSecond, kStart, clock_.AsClock(), jsonLogger());
  reg->Register({NewPingChecker("jetstream", kMillisecond,
                                [&, released](const Context&) -> qmhub::Status {
                                  // The first run must return, because Start waits for a first
                                  // result from every check. The next run, due a millisecond
                                  // later, is the one that blocks.
                                  if (++runs == 1) return Ok();
                                  held = true;
                                  released.wait();  // ignores its context
                                  return Ok();
                                }),
                 healthy("db")});
  clock_.Set(kStart + kMinute);
  reg->Start();
  // From here on a run is known to be blocked, so the reports below are made while it is held.
  ASSERT_TRUE(qmhub::testing::Eventually([&] { return held.load(); }));
  // Asked from another thread so that a report that waited for the check
  // shows as a failure, not a hang.
  auto latest = [&] {
    auto f = std::async(std::launch::async, [&] { return reg->Latest(); });
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "a report waited for a held check";
    return f.get();
  };
  HealthReport during = latest();
  ASSERT_EQ(during.Results.size(), 2u);
  // Only "db" is checked here: depending on how much of the 300 ms has passed, the held check may
  // show its last healthy result or already the time-out.
  EXPECT_EQ(during.Results[1].Status, Status::kHealthy);
  // The held check never returns in this phase, so the change from healthy to the deadline error
  // comes from the registry noticing that the run is overdue.
  ASSERT_TRUE(qmhub::testing::Eventually([&] {
    HealthReport r = latest();
    return r.Results[0].Status == Status::kUnhealthy && Is(r.Results[0].Err, kErrDeadlineExceeded);
  }));
  EXPECT_FALSE(latest().Ready);
  // A stop does not wait past its context for a check that ignores it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100 * kMillisecond);
  // False means that the context ended while a check was still running.
  EXPECT_FALSE(reg->Stop(ctx));
  cancel();
  // Released only now, so that Stop above really met a blocked check.
  release->set_value();
}

}  // namespace
}  // namespace qmhub::health
