/*
 * Exercises the health monitor, which turns repeated check results and member loads into a status,
 * a quorum view and change events. Most tests call evaluate directly on a Rig, so each round runs
 * on the test's thread and failure counts are exact; one test runs the real loop instead. Fake
 * checkers supply the answers, a fake sink records the status writes, and an observer collects the
 * events. The remaining tests cover the peer and heartbeat checkers and the latency ring by
 * themselves.
 */
#include "cluster/health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "kit/proc_testing.h"
#include "kit/result_testing.h"
#include "logging/capture_testing.h"

namespace qmhub::cluster {
namespace {

using qmhub::testing::CapturedLog;
using qmhub::testing::errText;
using qmhub::testing::Eventually;

// A checker whose answer the test sets.
class switchChecker : public HealthChecker {
 public:
  explicit switchChecker(std::string name) : name_(std::move(name)) {}
  Status Check(const Context&) override {
    // Counted before the answer is chosen, so failed checks count too. The fields are atomic
    // because the loop test reads and flips them while the monitor runs its own rounds.
    ++calls;
    if (fail) return Unexpected(Error("down"));
    return Ok();
  }
  std::string Name() const override { return name_; }
  std::atomic<bool> fail{false};
  std::atomic<int> calls{0};

 private:
  std::string name_;
};

// Records the statuses written; member loads fail while load_fails is set.
class fakeSink : public memberStatusSink {
 public:
  Result<std::vector<Member>> LoadMembers(const Context&) override {
    if (load_fails) return Unexpected(Error("etcd gone"));
    // An empty member list is still a successful load: the tests see "quorum" with it, so it is
    // the load error and not the number of members that matters here.
    return std::vector<Member>{};
  }
  Status SetStatus(const Context&, std::string_view status) override {
    std::lock_guard g(mu);
    // The view is copied into a string, so the record does not depend on the caller's buffer after
    // the call returns.
    written.emplace_back(status);
    return Ok();
  }
  std::vector<std::string> Written() {
    std::lock_guard g(mu);
    return written;
  }
  std::atomic<bool> load_fails{false};
  std::mutex mu;
  std::vector<std::string> written;
};

// Collects events under a lock and hands out copies, so a test can inspect a list while the
// monitor may still be adding to it.
class eventLog : public HealthObserver {
 public:
  void OnHealthChange(const HealthEvent& e) override {
    std::lock_guard g(mu_);
    events_.push_back(e);
  }
  std::vector<HealthEvent> Events() const {
    std::lock_guard g(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<HealthEvent> events_;
};

// A monitor wired to fakes. The Rig keeps shared ownership of the sink, checkers and event log, so
// a test can change answers between rounds and read results afterwards. Without an argument,
// critical stays unset and the monitor picks its own default, which is "etcd" alone.
struct Rig {
  std::shared_ptr<fakeSink> sink = std::make_shared<fakeSink>();
  std::shared_ptr<switchChecker> etcd = std::make_shared<switchChecker>("etcd");
  std::shared_ptr<switchChecker> nats = std::make_shared<switchChecker>("nats");
  std::shared_ptr<eventLog> events = std::make_shared<eventLog>();
  CapturedLog cap;
  std::unique_ptr<HealthMonitor> monitor;

  explicit Rig(std::optional<std::vector<std::string>> critical = std::nullopt,
               Duration interval = kSecond) {
    HealthMonitorConfig c;
    c.Membership = sink;
    c.Checkers = {etcd, nats};
    c.CriticalCheckers = std::move(critical);
    c.Interval = interval;
    c.Logger = cap.log;
    auto m = HealthMonitor::New(c);
    EXPECT_TRUE(m) << errText(m);
    monitor = std::move(*m);
    monitor->AddObserver(events);
    // A null observer has to be tolerated: the tests that raise events go through this
    // registration as well.
    monitor->AddObserver(nullptr);
  }
  // Runs rounds synchronously without Start, so eval(3) means exactly three results per checker.
  void eval(int times = 1) {
    for (int i = 0; i < times; ++i) monitor->evaluate(Context::Background());
  }
};

TEST(HealthMonitorTest, DefaultsAndValidation) {
  // An empty config has no sink, and New must report that as an error value instead of building a
  // monitor.
  auto bad = HealthMonitor::New({});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "cluster: invalid etcd config: Membership sink is required");

  Rig r;
  const auto& c = r.monitor->config();
  EXPECT_EQ(c.FailureThreshold, 3);
  EXPECT_EQ(c.LatencyWindow, 100);
  EXPECT_EQ(*c.CriticalCheckers, std::vector<std::string>{"etcd"});
  EXPECT_EQ(r.monitor->Status(), "healthy");
  EXPECT_EQ(r.monitor->Quorum(), "quorum");
  HealthMonitorConfig d;
  d.Membership = r.sink;
  EXPECT_EQ((*HealthMonitor::New(d))->config().Interval, 5 * kSecond);
}

TEST(HealthMonitorTest, NonCriticalFailuresDegradeOnTheThird) {
  Rig r;
  r.nats->fail = true;
  // Two failures, one success, then two more failures: four in total but never three in a row, so
  // the status stays healthy. The next round makes the third consecutive failure and crosses the
  // default threshold of 3.
  r.eval(2);
  r.nats->fail = false;
  r.eval();  // one success resets the count
  r.nats->fail = true;
  r.eval(2);
  EXPECT_EQ(r.monitor->Status(), "healthy");
  EXPECT_TRUE(r.events->Events().empty());
  r.eval();
  EXPECT_EQ(r.monitor->Status(), "degraded");
  EXPECT_EQ(r.monitor->Quorum(), "quorum");
  auto ev = r.events->Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Status, "degraded");
  EXPECT_EQ(ev[0].Failing, std::vector<std::string>{"nats"});

  r.nats->fail = false;
  // Recovery has no threshold: a single passing round brings the status back to healthy.
  r.eval();
  EXPECT_EQ(r.monitor->Status(), "healthy");
  EXPECT_EQ(r.sink->Written(), (std::vector<std::string>{"degraded", "healthy"}));
  ASSERT_EQ(r.events->Events().size(), 2u);
  EXPECT_TRUE(r.events->Events()[1].Failing.empty());
}

// "peers" fails only when this server has peers and none passes: a server
// no other member lets in shows "degraded", one peer down among others
// does not.
TEST(HealthMonitorTest, PeersCheckFailsWhenNoPeerPasses) {
  using Peers = std::map<std::string, PeerCheckState>;
  // The peers map is ordered by name, so when several peers fail the message quotes "a" first and
  // only counts the others, as in "(and 1 more)" for two failures.
  struct Case {
    const char* name;
    std::optional<Peers> peers;  // none: not attached
    std::string want;            // empty: passes
  };
  const Case cases[] = {
      {"not attached", std::nullopt, ""},
      {"no peers", Peers{}, ""},
      {"all pass", Peers{{"a", {true, ""}}, {"b", {true, ""}}}, ""},
      {"one of two fails", Peers{{"a", {false, "UNAVAILABLE: x"}}, {"b", {true, ""}}}, ""},
      {"the only one fails", Peers{{"a", {false, "UNAVAILABLE: handshake failed"}}},
       "no peer passes its check: a: UNAVAILABLE: handshake failed"},
      {"every one fails", Peers{{"a", {false, "UNAVAILABLE: x"}}, {"b", {false, ""}}},
       "no peer passes its check: a: UNAVAILABLE: x (and 1 more)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerChecker check;
    EXPECT_EQ(check.Name(), "peers");
    // The lambda takes its own copy of the map, so the checker holds no reference into the table
    // of cases.
    if (c.peers) check.Attach([p = *c.peers] { return p; });
    Status st = check.Check(Context::Background());
    // A passing check is mapped to the empty string, which lets one comparison cover both
    // outcomes.
    EXPECT_EQ(st ? std::string() : st.error().message(), c.want);
  }

  // In the monitor it is one more non-critical check: three failures in a
  // row make the member "degraded".
  auto peers = std::make_shared<PeerChecker>();
  peers->Attach([] { return Peers{{"a", {false, "UNAVAILABLE: handshake failed"}}}; });
  auto sink = std::make_shared<fakeSink>();
  HealthMonitorConfig cfg;
  cfg.Membership = sink;
  cfg.Checkers = {peers};
  cfg.Logger = logging::Logger::Discard();
  auto m = HealthMonitor::New(cfg);
  ASSERT_TRUE(m) << errText(m);
  for (int i = 0; i < 3; ++i) (*m)->evaluate(Context::Background());
  EXPECT_EQ((*m)->Status(), "degraded");
  EXPECT_EQ(sink->Written(), std::vector<std::string>{"degraded"});
}

TEST(HealthMonitorTest, FailingEtcdMeansMinorityAndUnhealthyByTheLadder) {
  Rig r;
  r.etcd->fail = true;
  // The third failure moves the status from healthy to unhealthy. The sink sees both steps, since
  // the transition table refuses a direct jump, but observers get one event with the final status.
  r.eval(3);
  EXPECT_EQ(r.monitor->Quorum(), "minority");
  EXPECT_EQ(r.monitor->Status(), "unhealthy");
  EXPECT_EQ(r.sink->Written(), (std::vector<std::string>{"degraded", "unhealthy"}));
  auto ev = r.events->Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Status, "unhealthy");
  EXPECT_EQ(ev[0].Quorum, "minority");
  EXPECT_EQ(ev[0].Failing, std::vector<std::string>{"etcd"});
}

TEST(HealthMonitorTest, OneFailedMemberLoadIsMinorityAtOnce) {
  Rig r;
  r.sink->load_fails = true;
  // A failed member load does not wait for the failure threshold: one round is enough to lose the
  // quorum and climb both steps to unhealthy.
  r.eval();
  EXPECT_EQ(r.monitor->Quorum(), "minority");
  EXPECT_EQ(r.monitor->Status(), "unhealthy");
  r.sink->load_fails = false;
  // The way back passes through degraded too, so one good round adds two writes.
  r.eval();
  EXPECT_EQ(r.monitor->Quorum(), "quorum");
  EXPECT_EQ(r.monitor->Status(), "healthy");
  EXPECT_EQ(r.sink->Written(),
            (std::vector<std::string>{"degraded", "unhealthy", "degraded", "healthy"}));
}

TEST(HealthMonitorTest, QuorumChangeAloneIsOneEvent) {
  // "nats" critical and failing: already unhealthy when the quorum goes.
  Rig r(std::vector<std::string>{"nats"});
  r.nats->fail = true;
  r.eval(3);
  ASSERT_EQ(r.monitor->Status(), "unhealthy");
  ASSERT_EQ(r.events->Events().size(), 1u);
  r.sink->load_fails = true;
  // The status is already unhealthy and cannot change, so the second event comes from the quorum
  // alone.
  r.eval();
  auto ev = r.events->Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].Status, "unhealthy");
  EXPECT_EQ(ev[1].Quorum, "minority");
  r.eval();  // nothing changed
  EXPECT_EQ(r.events->Events().size(), 2u);
}

// The sink refuses the first step, healthy to degraded. The monitor must then keep its own status
// at healthy, while the quorum, which is not written to the sink, still changes.
TEST(HealthMonitorTest, RefusedStepIsLoggedAndRetried) {
  class refusing : public fakeSink {
   public:
    Status SetStatus(const Context& ctx, std::string_view s) override {
      if (refuse) return Unexpected(Errorf("{}: no", kErrInvalidTransition));
      return fakeSink::SetStatus(ctx, s);
    }
    std::atomic<bool> refuse{true};
  };
  auto sink = std::make_shared<refusing>();
  CapturedLog cap;
  HealthMonitorConfig c;
  c.Membership = sink;
  c.Logger = cap.log;
  auto m = std::move(*HealthMonitor::New(c));
  sink->load_fails = true;
  m->evaluate(Context::Background());
  EXPECT_EQ(m->Status(), "healthy");
  EXPECT_EQ(m->Quorum(), "minority");
  auto recs = cap.Records("health status transition failed");
  // A single record shows that the climb stops at the refused step and does not go on to
  // unhealthy.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].value("from", ""), "healthy");
  EXPECT_EQ(recs[0].value("to", ""), "degraded");
  sink->refuse = false;
  // The failing load persists, so the next round starts again from healthy and this time takes
  // both steps.
  m->evaluate(Context::Background());
  EXPECT_EQ(m->Status(), "unhealthy");
}

TEST(HealthMonitorTest, LoopLifecycleAndNoEventWhenAllPass) {
  Rig r(std::nullopt, 5 * kMillisecond);
  ASSERT_TRUE(r.monitor->Start(Context::Background()));
  EXPECT_TRUE(Is(r.monitor->Start(Context::Background()), kErrAlreadyStarted));
  // Waiting for five calls gives the loop several rounds in which a needless event or status write
  // would show up.
  ASSERT_TRUE(Eventually([&] { return r.etcd->calls >= 5; }));
  EXPECT_TRUE(r.events->Events().empty());
  EXPECT_TRUE(r.sink->Written().empty());
  EXPECT_EQ(r.cap.Records("health monitor started").at(0).value("checkers", 0), 2);

  r.etcd->fail = true;  // the loop reacts on its own
  ASSERT_TRUE(Eventually([&] { return r.monitor->Quorum() == "minority"; }));

  ASSERT_TRUE(r.monitor->Stop(Context::Background()));
  // A second Stop succeeds without another log record, and a stopped monitor cannot be started
  // again.
  EXPECT_TRUE(r.monitor->Stop(Context::Background()));
  EXPECT_TRUE(Is(r.monitor->Start(Context::Background()), kErrAlreadyStopped));
  EXPECT_EQ(r.cap.Records("health monitor stopped").size(), 1u);
  EXPECT_EQ(r.monitor->Status(), "unhealthy");  // kept after Stop
}

TEST(HealthMonitorTest, LatencyPercentiles) {
  latencyRing empty(100);
  EXPECT_EQ(empty.percentile(50), Duration::zero());

  latencyRing one(100);
  one.add(7 * kMillisecond);
  EXPECT_EQ(one.percentile(50), 7 * kMillisecond);
  EXPECT_EQ(one.percentile(99), 7 * kMillisecond);

  latencyRing hundred(100);
  // Samples go in from largest to smallest, so the percentile has to sort them: the 50th smallest
  // is 50 microseconds and the 99th is 99.
  for (int i = 100; i >= 1; --i) hundred.add(i * kMicrosecond);
  EXPECT_EQ(hundred.percentile(50), 50 * kMicrosecond);
  EXPECT_EQ(hundred.percentile(99), 99 * kMicrosecond);

  // A full ring keeps only the most recent samples.
  latencyRing small(2);
  // Five samples in a ring of two leave 4 s and 5 s, which become the low and the high percentile.
  for (int i = 1; i <= 5; ++i) small.add(i * kSecond);
  EXPECT_EQ(small.percentile(1), 4 * kSecond);
  EXPECT_EQ(small.percentile(99), 5 * kSecond);

  Rig r;
  // An unknown checker and a known one without samples both report zeros, not an error.
  EXPECT_EQ(r.monitor->Latency("nope"), std::make_pair(Duration::zero(), Duration::zero()));
  EXPECT_EQ(r.monitor->Latency("etcd"), std::make_pair(Duration::zero(), Duration::zero()));
  r.eval();
  EXPECT_GT(r.monitor->Latency("etcd").second, Duration::zero());
}

TEST(HealthMonitorTest, HeartbeatCheckerFailsOnlyWhenTheCountGrew) {
  // Declared before the checker because the lambda reads it by reference.
  std::atomic<int64_t> failures{0};
  auto hb = NewHeartbeatChecker([&] { return failures.load(); });
  EXPECT_EQ(hb->Name(), "heartbeat");
  auto ctx = Context::Background();
  EXPECT_TRUE(hb->Check(ctx));
  // The count rises from 0 to 2, so this check fails. The checker then remembers 2, and the same
  // total passes on the next call until it grows to 3.
  failures = 2;
  auto st = hb->Check(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "membership lease keepalive failing");
  EXPECT_TRUE(hb->Check(ctx));  // still 2: passes again
  failures = 3;
  EXPECT_FALSE(hb->Check(ctx));
}

}  // namespace
}  // namespace qmhub::cluster
