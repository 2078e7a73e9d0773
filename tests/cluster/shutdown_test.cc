// The graceful shutdown's sequence and the leader-only task manager.

#include "cluster/shutdown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "cluster/errors.h"
#include "logging/capture_testing.h"

namespace qmhub::cluster {
namespace {

using qmhub::testing::CapturedLog;

// Every collaborator writes what it was asked into one shared journal.
struct journal {
  // The lock covers the writers only. The tests read steps directly, so they must do so after the
  // calls under test have returned.
  std::mutex mu;
  std::vector<std::string> steps;
  void add(std::string s) {
    std::lock_guard g(mu);
    steps.push_back(std::move(s));
  }
};

// Both flags are public so that a test can set them before the shutdown runs. Each call is
// journalled before its flag is read, so a refused call still shows up as a step and the order
// check covers failures too.
class fakeMembership : public shutdownMembership {
 public:
  explicit fakeMembership(journal* j) : j_(j) {}
  Status Deregister(const Context&) override {
    j_->add("deregister");
    if (fail_deregister) return Unexpected(Error("lease revoke refused"));
    return {};
  }
  // The requested status becomes part of the entry, so a call with "leaving" is journalled as
  // "status leaving" and a wrong status would fail the order check.
  Status SetStatus(const Context&, std::string_view s) override {
    j_->add("status " + std::string(s));
    if (fail_status) return Unexpected(Error(kErrInvalidTransition));
    return {};
  }
  bool fail_deregister = false;
  bool fail_status = false;

 private:
  // Borrowed, not owned. Each test declares its journal ahead of the objects that point to it, so
  // the journal is destroyed last.
  journal* j_;
};

// Leadership is fixed at construction. TransferLeadership records the request but leaves the
// answer of IsLeader unchanged.
class fakeLeadership : public shutdownLeadership {
 public:
  fakeLeadership(journal* j, bool leader) : j_(j), leader_(leader) {}
  bool IsLeader() const override { return leader_; }
  Status TransferLeadership(const Context&) override {
    j_->add("transfer");
    return {};
  }

 private:
  journal* j_;
  bool leader_;
};

// A drain whose guarded request never ends: it waits for its context.
class stuckDrainer : public shutdownDrainer {
 public:
  explicit stuckDrainer(journal* j) : j_(j) {}
  // Blocks until the context ends, then returns the context's error as the drain's failure. The
  // test passes a background context to Shutdown, so the configured timeout has to reach this call
  // for the wait to end.
  Status Drain(const Context& ctx) override {
    j_->add("drain");
    return Unexpected(ctx.Wait());
  }

 private:
  journal* j_;
};

// Keeps the phase names in the order they are reported. The tests read seen only after Shutdown
// has returned.
class phases : public ShutdownObserver {
 public:
  void OnShutdown(const ShutdownEvent& ev) override { seen.push_back(ev.Phase); }
  std::vector<std::string> seen;
};

// Runs the whole sequence twice with three collaborators failing: StopAccepting, SetStatus and
// Drain. Shutdown must still succeed, since those failures are only logged. The two expected
// journals differ in one entry: a leader also hands over leadership, after announcing that it is
// leaving and before the drain.
TEST(GracefulShutdownTest, RunsItsStepsInOrder) {
  struct tc {
    const char* name;
    bool leader;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<tc>{
           {"follower", false, {"stop accepting", "status leaving", "drain", "deregister"}},
           {"leader", true,
            {"stop accepting", "status leaving", "transfer", "drain", "deregister"}}}) {
    SCOPED_TRACE(c.name);
    journal j;
    CapturedLog cap;
    auto m = std::make_shared<fakeMembership>(&j);
    m->fail_status = true;  // a refused "leaving" is passed over
    GracefulShutdownConfig cfg;
    cfg.Membership = m;
    cfg.Leadership = std::make_shared<fakeLeadership>(&j, c.leader);
    cfg.Drainer = std::make_shared<stuckDrainer>(&j);
    // Journals the step before failing. The error must reach the log, where "listener busy" is
    // looked up below, and must not reach the result of Shutdown.
    cfg.StopAccepting = [&](const Context&) -> Status {
      j.add("stop accepting");
      return Unexpected(Error("listener busy"));
    };
    // Bounds the stuck drain, so each case waits for about this long. Deregistration must still
    // run and succeed after the time has been used up.
    cfg.Timeout = 100 * kMillisecond;
    cfg.Logger = cap.log;
    auto gs = std::move(*GracefulShutdown::New(cfg));
    auto obs = std::make_shared<phases>();
    gs->AddObserver(obs);
    auto st = gs->Shutdown(Context::Background());
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(j.steps, c.want);
    // The phases are the same for both cases: a follower passes through "transferring" as well,
    // though it transfers nothing. Phases and steps do not line up one to one, because "draining"
    // is reported before "transferring" while the journal has the transfer ahead of the drain
    // call.
    EXPECT_EQ(obs->seen, (std::vector<std::string>{"initiated", "draining", "transferring",
                                                   "deregistering", "completed"}));
    EXPECT_TRUE(cap.Has("graceful shutdown: stop-accepting failed", "listener busy"));
    EXPECT_TRUE(cap.Has("graceful shutdown: set LEAVING failed"));
    EXPECT_TRUE(cap.Has("graceful shutdown: in-flight drain incomplete; deregistering anyway"));
    EXPECT_EQ(cap.Records("graceful shutdown completed").size(), 1u);

    // A shutdown object is good for one run, even a successful one. The refusal starts with the
    // same text as a late Register on the task manager and adds its own detail after the colon.
    auto again = gs->Shutdown(Context::Background());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(),
              "cluster: etcd client already started: shutdown already run");
  }
}

// Only Membership and a logger are configured, so the other collaborators and the timeout may be
// left out. Unlike the failures passed over in the test above, a refused deregistration fails the
// run, and the error names the phase, then the step, then the cause.
TEST(GracefulShutdownTest, FailedDeregistrationFailsTheSequenceOnce) {
  journal j;
  CapturedLog cap;
  auto m = std::make_shared<fakeMembership>(&j);
  m->fail_deregister = true;
  GracefulShutdownConfig cfg;
  cfg.Membership = m;
  cfg.Logger = cap.log;
  auto gs = std::move(*GracefulShutdown::New(cfg));
  auto obs = std::make_shared<phases>();
  gs->AddObserver(obs);
  auto st = gs->Shutdown(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "graceful shutdown failed in deregistering: deregister: lease revoke refused");
  EXPECT_EQ(gs->Phase(), "failed");
  EXPECT_EQ(obs->seen.back(), "failed");
  EXPECT_TRUE(cap.Has("graceful shutdown failed", "deregister: lease revoke refused"));
  // A failed run uses the object up as well; a second call does not retry the deregistration.
  EXPECT_FALSE(gs->Shutdown(Context::Background()));

  auto none = GracefulShutdown::New({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "cluster: invalid etcd config: Membership is required");
}

// Has room for one observer and calls it on the caller's thread, so the effects of lead() can be
// checked as soon as it returns. RemoveObserver empties the slot whichever observer is passed.
class fakeSource : public leadershipSource {
 public:
  void AddObserver(std::shared_ptr<LeadershipObserver> o) override { obs = std::move(o); }
  bool IsLeader() const override { return leader; }
  void RemoveObserver(const std::shared_ptr<LeadershipObserver>&) override { obs.reset(); }
  // Updates the flag before notifying, so an observer that asks IsLeader during the event gets the
  // new answer. A repeated value is sent again, which lets a test deliver duplicate events.
  void lead(bool self) {
    leader = self;
    if (obs) obs->OnLeadershipChange({self ? "leader" : "follower", "", self});
  }
  std::atomic<bool> leader = false;
  std::shared_ptr<LeadershipObserver> obs;
};

class task : public SingletonTask {
 public:
  task(journal* j, std::string name) : j_(j), name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  Status Start(const Context&) override {
    j_->add("start " + name_);
    return {};
  }
  Status Stop(const Context&) override {
    j_->add("stop " + name_);
    return {};
  }

 private:
  journal* j_;
  std::string name_;
};

// Takes the manager through follower, leader, follower, leader and Stop, sending the first two
// changes twice. The tasks share one journal, so it shows their order relative to each other.
TEST(SingletonTaskManagerTest, TasksFollowLeadership) {
  journal j;
  CapturedLog cap;
  auto src = std::make_shared<fakeSource>();
  SingletonTaskManagerConfig cfg;
  cfg.Leadership = src;
  cfg.Logger = cap.log;
  auto m = std::move(*SingletonTaskManager::New(cfg));
  ASSERT_TRUE(m->Register(std::make_shared<task>(&j, "a")));
  // A null task is accepted without error and leaves no trace: the journal below holds only "a"
  // and "b".
  ASSERT_TRUE(m->Register(nullptr));
  ASSERT_TRUE(m->Register(std::make_shared<task>(&j, "b")));
  // Taken before Start and called again after leadership changes. It must answer from the current
  // state, not from the moment it was made.
  auto check = m->LeaderCheck();
  ASSERT_TRUE(m->Start(Context::Background()));
  EXPECT_FALSE(m->IsRunning());
  EXPECT_FALSE(check());

  auto late = m->Register(std::make_shared<task>(&j, "c"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "cluster: etcd client already started: register tasks before Start");

  src->lead(true);
  src->lead(true);
  EXPECT_TRUE(m->IsRunning());
  EXPECT_TRUE(check());
  src->lead(false);
  src->lead(false);
  EXPECT_FALSE(m->IsRunning());
  // Leadership is regained so that Stop finds running tasks; the last "stop a" and "stop b" in the
  // journal come from it.
  src->lead(true);
  ASSERT_TRUE(m->Stop(Context::Background()));
  // Eight entries make two full rounds, so the duplicate events caused no extra starts or stops.
  // Tasks stop in the order they were registered, not in reverse.
  EXPECT_EQ(j.steps, (std::vector<std::string>{"start a", "start b", "stop a", "stop b",
                                               "start a", "start b", "stop a", "stop b"}));
  EXPECT_FALSE(m->IsRunning());
  EXPECT_EQ(src->obs, nullptr);
  // Stopping is final. A Start after Stop gives a different error from a second Start on a running
  // manager, which the next test checks.
  EXPECT_TRUE(Is(m->Start(Context::Background()).error(), kErrAlreadyStopped));
  // One record although the tasks started twice: the message belongs to the manager's own start,
  // not to each term of leadership.
  EXPECT_EQ(cap.Records("singleton task manager started").size(), 1u);
  EXPECT_EQ(cap.Records("singleton task manager stopped").size(), 1u);
}

// The flag is set directly, so no change event is ever sent. Start has to ask the source itself,
// or a node that already leads would never run its tasks.
TEST(SingletonTaskManagerTest, AlreadyLeadingStartsAtOnce) {
  journal j;
  auto src = std::make_shared<fakeSource>();
  src->leader = true;
  SingletonTaskManagerConfig cfg;
  cfg.Leadership = src;
  auto m = std::move(*SingletonTaskManager::New(cfg));
  ASSERT_TRUE(m->Register(std::make_shared<task>(&j, "a")));
  ASSERT_TRUE(m->Start(Context::Background()));
  EXPECT_TRUE(m->IsRunning());
  EXPECT_EQ(j.steps, std::vector<std::string>{"start a"});
  EXPECT_TRUE(Is(m->Start(Context::Background()).error(), kErrAlreadyStarted));
  EXPECT_FALSE(SingletonTaskManager::New({}));
}

}  // namespace
}  // namespace qmhub::cluster
