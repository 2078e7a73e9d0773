/*
 * Runs the batch dispatcher against a SQLite store and an executor that works in memory, so that
 * concurrency, cancelling and outcomes can be steered from the test. ExecuteBatch works through
 * the agents in the background and reports through a progress queue; tests read that queue until
 * it closes, then compare the events with the stored job and results. Other tests drive a batch by
 * hand, in the order CreateBatch, MarkRunning, RecordAgentResult, Finalize, and check what is
 * refused out of turn. The last test resolves targets to stored agents.
 */
#include "controlplane/batch_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kit/proc_testing.h"
#include "state/store.h"

namespace qmhub::controlplane {
namespace {

// Runs agents in memory: tracks how many run at once, fails the agents
// named in fail, reports errors for those in error, and, while held, keeps
// every agent waiting until released or the batch context ends.
class FakeExecutor : public BatchExecutor {
 public:
  // Filled in before the executor is handed to ExecuteBatch: Execute reads both sets from the
  // batch's threads, and the tests write them without taking mu_.
  std::set<std::string> fail, error;

  Result<state::BatchAgentResultRecord> Execute(const Context& ctx, std::string_view,
                                                std::string_view agent_id, std::string_view,
                                                const std::vector<std::string>&,
                                                const CommandOptions&) override {
    {
      // The agent is counted and announced before it waits, so WaitStarted and MaxRunning also see
      // agents that are being held. The scope gives mu_ back before the callback below is
      // registered, because that callback locks mu_ itself.
      std::unique_lock lk(mu_);
      ++running_;
      max_running_ = std::max(max_running_, running_);
      started_.emplace_back(agent_id);
      cv_.notify_all();
    }
    // Ending the batch context does not signal cv_ by itself, so this callback does. Taking mu_
    // first closes the gap between a waiter's check of the predicate and its going to sleep, in
    // which a notification would be lost. As wake is declared before lk, lk is released first on
    // return, and a callback still waiting for mu_ can go on.
    auto wake = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !held_ || ctx.Done(); });
    // Counted down on every way out, whether cancelled, failed or successful; otherwise
    // max_running_ would climb past the real overlap.
    --running_;
    // The context is looked at before the error set, so an agent caught by a cancel reports the
    // context's error even if it is also named in error.
    if (ctx.Done()) return Unexpected(ctx.Err());
    if (error.contains(std::string(agent_id))) return Unexpected(Error("agent unreachable"));
    state::BatchAgentResultRecord r;
    // A named failure is still a result, with exit code 3, while an agent in error yields no
    // record at all. The dispatcher has to count both as failed.
    r.Success = !fail.contains(std::string(agent_id));
    r.ExitCode = r.Success ? 0 : 3;
    r.Stdout = "out-" + std::string(agent_id);
    r.StartedAt = r.CompletedAt = Time::Now();
    return r;
  }

  // Holding affects agents that start later as well as those already waiting; Hold(false) lets all
  // of them through at once.
  void Hold(bool h) {
    std::lock_guard lk(mu_);
    held_ = h;
    cv_.notify_all();
  }
  // Waits until n agents have started.
  bool WaitStarted(size_t n) {
    std::unique_lock lk(mu_);
    // Counts agents that have ever started, not those running now, and gives up with false after
    // 30 seconds so that a stuck batch fails the test rather than hanging it.
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return started_.size() >= n; });
  }
  int MaxRunning() {
    std::lock_guard lk(mu_);
    // The highest overlap seen so far; it does not fall when agents finish.
    return max_running_;
  }
  std::vector<std::string> Started() {
    std::lock_guard lk(mu_);
    return started_;
  }

 private:
  // Guards every private field below. cv_ is signalled when an agent starts, when the hold changes
  // and when a batch context ends.
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int running_ = 0, max_running_ = 0;
  std::vector<std::string> started_;
};

class BatchDispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state::Config cfg;
    cfg.Backend = state::kBackendSQLite;
    cfg.SQLite.Path = dir_ / "state.db";
    auto s = state::NewStore(&cfg);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    // The short progress interval lets snapshots arrive while agents are still held.
    // DefaultConcurrency is left unset, which the tests below see as 10.
    auto bd = NewBatchDispatcher({.Store = store_,
                                  .Logger = logging::Logger::Discard(),
                                  .ProgressInterval = 5 * kMillisecond});
    ASSERT_TRUE(bd) << bd.error().message();
    bd_ = std::move(*bd);
    // Results refer to stored agents.
    std::vector<std::string> ids = {"a", "b", "c"};
    // Gives agent-00 to agent-49, the names Agents(n) produces; a name without a row here could
    // not have its result stored.
    for (int i = 0; i < 50; ++i) ids.push_back(fmt::format("agent-{:02}", i));
    for (int i = 0; i < 4; ++i) ids.push_back(fmt::format("a{}", i));
    for (const auto& id : ids) {
      state::AgentRecord r;
      r.ID = id;
      r.Hostname = id + ".test";
      r.Status = "connected";
      r.RegisteredAt = Time::Now();
      ASSERT_TRUE(store_->CreateAgent(ctx_, &r));
    }
  }

  // n may be at most 50, the number of such agents SetUp stores.
  static std::vector<std::string> Agents(int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.push_back(fmt::format("agent-{:02}", i));
    return ids;
  }

  // Every event of the queue until it is closed.
  static std::vector<BatchProgressEvent> Drain(BatchProgressQueue& q,
                                               std::function<void(const BatchProgressEvent&)> on = {}) {
    std::vector<BatchProgressEvent> out;
    // Bounds the whole drain, not each event. The loop ends when Receive yields nothing, which is
    // either the closed queue or this deadline, so after a timeout the list may lack its closing
    // event and the checks on events.back() fail.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    for (;;) {
      auto ev = q.Receive(ctx);
      if (!ev) break;
      // The callback sees the event before it is moved into the list, and runs between two
      // receives, so it can steer the batch while it is still going on.
      if (on) on(*ev);
      out.push_back(std::move(*ev));
    }
    cancel();
    return out;
  }

  // Declared before store_ and bd_, so the directory is removed after both have been destroyed.
  qmhub::testing::TempDir dir_;
  std::shared_ptr<state::Store> store_;
  std::unique_ptr<BatchDispatcher> bd_;
  Context ctx_ = Context::Background();
};

TEST_F(BatchDispatcherTest, ConstructionChecksItsInputs) {
  auto none = NewBatchDispatcher({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "controlplane: batch dispatcher Store is required");
  auto neg = NewBatchDispatcher({.Store = store_, .DefaultConcurrency = -2});
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message(), "controlplane: DefaultConcurrency must be >= 0, got -2");
  // Read from the fixture's dispatcher, which was built without a value: zero stands for the
  // default, and only a negative number is refused.
  EXPECT_EQ(bd_->DefaultConcurrency(), 10);
}

TEST_F(BatchDispatcherTest, FiftyAgentsStayWithinConcurrencyAndReportProgress) {
  auto ex = std::make_shared<FakeExecutor>();
  ex->fail = {};
  // With all agents held, the batch cannot finish before a progress event has been received, so
  // the check for at least one does not depend on timing.
  ex->Hold(true);
  auto q = std::make_shared<BatchProgressQueue>(10000);
  auto ids = Agents(50);
  auto id = bd_->ExecuteBatch(ctx_, {.Command = "uptime", .Concurrency = 10}, ids, ex, q);
  ASSERT_TRUE(id) << id.error().message();
  // Agents stay held until a progress snapshot has been seen.
  auto events = Drain(*q, [&](const BatchProgressEvent& ev) {
    if (ev.Phase == kPhaseProgress) ex->Hold(false);
  });
  // The queue is drained first because the callback above is what releases the agents; waiting
  // before draining would block on agents that nobody lets go.
  bd_->Wait();

  EXPECT_LE(ex->MaxRunning(), 10);
  EXPECT_EQ(ex->Started().size(), 50u);
  // One start, at least one progress and one complete event.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().Phase, kPhaseStart);
  EXPECT_EQ(events.front().Total, 50);
  int progress = 0;
  // The comparison adds 1 for a progress event and 0 for any other.
  for (const auto& ev : events) progress += ev.Phase == kPhaseProgress;
  EXPECT_GE(progress, 1);
  const auto& last = events.back();
  EXPECT_EQ(last.Phase, kPhaseComplete);
  EXPECT_EQ(last.BatchID, *id);
  EXPECT_EQ(last.Status, kBatchCompleted);
  EXPECT_EQ(last.Total, 50);
  EXPECT_EQ(last.Completed, 50);
  EXPECT_EQ(last.Successful, 50);

  auto results = bd_->ListAgentResults(ctx_, *id);
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 50u);
  // A set next to the row count shows that the 50 rows belong to 50 different agents, not to one
  // agent stored twice.
  std::set<std::string> seen;
  for (const auto& r : *results) {
    EXPECT_EQ(r.BatchJobID, *id);
    EXPECT_EQ(r.Stdout, "out-" + r.AgentID);
    seen.insert(r.AgentID);
  }
  EXPECT_EQ(seen.size(), 50u);
  auto job = bd_->GetBatch(ctx_, *id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Status, kBatchCompleted);
  EXPECT_EQ(job->Concurrency, 10);
}

TEST_F(BatchDispatcherTest, CancelMidwayStopsDispatching) {
  auto ex = std::make_shared<FakeExecutor>();
  ex->Hold(true);
  auto q = std::make_shared<BatchProgressQueue>(10000);
  auto id = bd_->ExecuteBatch(ctx_, {.Command = "sleep", .Concurrency = 2}, Agents(10), ex, q);
  ASSERT_TRUE(id);
  // Two started agents fill the concurrency of 2, so the other eight are still waiting for a place
  // when the cancel arrives.
  ASSERT_TRUE(ex->WaitStarted(2));
  ASSERT_TRUE(bd_->Cancel(ctx_, *id));
  // Hold is never lifted here: the held agents return because the cancel ends the context they
  // wait on, and that alone must let the batch close its queue.
  auto events = Drain(*q);
  bd_->Wait();

  // Still two: the places freed by the cancelled agents were not given to the remaining eight.
  EXPECT_EQ(ex->Started().size(), 2u);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Phase, kPhaseComplete);
  EXPECT_EQ(events.back().Status, kBatchCancelled);
  // Total stays the number of agents asked for, not the number reached.
  EXPECT_EQ(events.back().Total, 10);
  auto job = bd_->GetBatch(ctx_, *id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Status, kBatchCancelled);
  // A second cancel finds it finished.
  auto again = bd_->Cancel(ctx_, *id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kErrBatchAlreadyFinalized));
}

TEST_F(BatchDispatcherTest, FinalStatusFollowsTheOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> agents;
    std::set<std::string> fail, error;
    std::string_view want;
    int64_t successful, failed;
  };
  // All succeeded gives completed, none gives failed, and a mixture gives partial: in the mixed
  // case "a" succeeds and "b" fails, so the counts are 1 and 1.
  const Case cases[] = {
      {"one success", {"a"}, {}, {}, kBatchCompleted, 1, 0},
      {"one failure", {"a"}, {"a"}, {}, kBatchFailed, 0, 1},
      {"executor error", {"a"}, {}, {"a"}, kBatchFailed, 0, 1},
      {"mixed", {"a", "b"}, {"b"}, {}, kBatchPartial, 1, 1},
      // No agent row: the result cannot be stored, the agent counts as
      // failed whatever the executor said, and the batch still ends.
      {"unknown agent failing", {"nope-agent"}, {}, {"nope-agent"}, kBatchFailed, 0, 1},
      {"unknown agent succeeding", {"nope-agent"}, {}, {}, kBatchFailed, 0, 1},
      {"unknown beside known", {"a", "nope-agent"}, {}, {}, kBatchPartial, 1, 1},
  };
  for (const auto& c : cases) {
    auto ex = std::make_shared<FakeExecutor>();
    ex->fail = c.fail;
    ex->error = c.error;
    auto q = std::make_shared<BatchProgressQueue>(1000);
    auto id = bd_->ExecuteBatch(ctx_, {.Command = "true"}, c.agents, ex, q);
    ASSERT_TRUE(id) << c.name;
    auto events = Drain(*q);
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_EQ(events.back().Status, c.want) << c.name;
    // Read straight after the drain, without Wait(), so the final status and counts must be in the
    // store before the queue closes.
    auto job = bd_->GetBatch(ctx_, *id);
    ASSERT_TRUE(job) << c.name;
    EXPECT_EQ(job->Status, c.want) << c.name;
    EXPECT_EQ(job->SuccessfulAgents, c.successful) << c.name;
    EXPECT_EQ(job->FailedAgents, c.failed) << c.name;
    // The request named no concurrency; the job records the default that was used in its place.
    EXPECT_EQ(job->Concurrency, 10) << c.name;
  }
  auto ex = std::make_shared<FakeExecutor>();
  ex->error = {"a"};
  auto id = bd_->ExecuteBatch(ctx_, {.Command = "true"}, {"a"}, ex, nullptr);
  ASSERT_TRUE(id);
  // Without a queue there is nothing to drain, so Wait() is what tells that the results are
  // stored.
  bd_->Wait();
  auto r = bd_->GetAgentResult(ctx_, *id, "a");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Error, "agent unreachable");
  EXPECT_FALSE(r->Success);
  auto missing = bd_->GetAgentResult(ctx_, *id, "nobody");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrBatchNotFound));
}

TEST_F(BatchDispatcherTest, ConcurrencyOneRunsInOrderAndOutlivesTheCaller) {
  auto ex = std::make_shared<FakeExecutor>();
  // The caller's context is cancelled as soon as ExecuteBatch has returned, while the first agent
  // is held or not yet started. The batch must still run to completed, so it may not depend on
  // that context.
  auto [caller, cancel] = WithCancel(Context::Background());
  auto q = std::make_shared<BatchProgressQueue>(1000);
  ex->Hold(true);
  auto id = bd_->ExecuteBatch(caller, {.Command = "true", .Concurrency = 1}, {"c", "a", "b"}, ex, q);
  ASSERT_TRUE(id);
  cancel();
  ASSERT_TRUE(ex->WaitStarted(1));
  EXPECT_EQ(ex->MaxRunning(), 1);
  ex->Hold(false);
  auto events = Drain(*q);
  EXPECT_EQ(ex->MaxRunning(), 1);
  // The list is deliberately unsorted: with one place, agents start in the order given, not in the
  // order of their names.
  EXPECT_EQ(ex->Started(), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(events.back().Status, kBatchCompleted);
}

TEST_F(BatchDispatcherTest, BadRequestsAndStates) {
  auto ex = std::make_shared<FakeExecutor>();
  auto no_ex = bd_->ExecuteBatch(ctx_, {.Command = "x"}, {"a"}, nullptr, nullptr);
  ASSERT_FALSE(no_ex);
  EXPECT_EQ(no_ex.error().message(),
            "controlplane: invalid batch request: BatchExecutor is required");
  auto empty = bd_->ExecuteBatch(ctx_, {.Command = "x"}, {}, ex, nullptr);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(Is(empty.error(), kErrInvalidBatchRequest));
  auto no_cmd = bd_->ExecuteBatch(ctx_, {}, {"a"}, ex, nullptr);
  ASSERT_FALSE(no_cmd);
  EXPECT_EQ(no_cmd.error().message(), "controlplane: invalid batch request: Command is required");
  // The three refused requests must not have left a job behind.
  auto listed = bd_->ListBatches(ctx_, {});
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());

  auto c1 = bd_->Cancel(ctx_, "");
  ASSERT_FALSE(c1);
  EXPECT_EQ(c1.error().message(), "controlplane: batch ID is required");
  auto c2 = bd_->Cancel(ctx_, "no-such-batch");
  ASSERT_FALSE(c2);
  EXPECT_TRUE(Is(c2.error(), kErrBatchNotFound));

  // A pending batch refuses results; a full one refuses more.
  auto id = bd_->CreateBatch(ctx_, {.ID = "b1", .Command = "x", .TotalAgents = 1});
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "b1");
  state::BatchAgentResultRecord r;
  r.AgentID = "a";
  r.Success = true;
  auto pending = bd_->RecordAgentResult(ctx_, "b1", r);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().message(),
            "controlplane: batch in invalid state for operation: status=\"pending\"");
  ASSERT_TRUE(bd_->MarkRunning(ctx_, "b1"));
  // Finalize demands that every agent has reported, here 0 of 1, so a running batch cannot be
  // closed early this way.
  auto early = bd_->Finalize(ctx_, "b1");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(),
            "controlplane: batch in invalid state for operation: 0 of 1 agents reported");
  { auto st = bd_->RecordAgentResult(ctx_, "b1", r); ASSERT_TRUE(st) << st.error().message(); }
  // Agent "b" has a row of its own, so the refusal comes from the batch being full, 1 of 1, and
  // not from an unknown agent.
  r.AgentID = "b";
  auto full = bd_->RecordAgentResult(ctx_, "b1", r);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(),
            "controlplane: batch in invalid state for operation: completed=1 already equals "
            "total=1");
  auto fin = bd_->Finalize(ctx_, "b1");
  ASSERT_TRUE(fin);
  EXPECT_EQ(*fin, kBatchCompleted);
}

// Results recorded from many threads at once: every one is stored, the
// stored counts end exact (never a smaller tally written last), and the
// batch refuses one more.
TEST_F(BatchDispatcherTest, ConcurrentResultsLeaveExactCounts) {
  constexpr int kAgents = 50;
  ASSERT_TRUE(bd_->CreateBatch(ctx_, {.ID = "many", .Command = "x", .TotalAgents = kAgents}));
  ASSERT_TRUE(bd_->MarkRunning(ctx_, "many"));
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (const auto& id : Agents(kAgents)) {
    // The id is captured by value because the loop's list and reference are gone before a thread
    // may get to run.
    threads.emplace_back([&, id] {
      state::BatchAgentResultRecord r;
      r.AgentID = id;
      // Works on the character code: '0' is 48, and 48, 51, 54 and 57 divide by 3. That is four
      // failures in every ten agents, so 20 of the 50 fail and 30 succeed.
      r.Success = id.back() % 3 != 0;  // agents ending in 0, 3, 6, 9 fail
      if (!bd_->RecordAgentResult(ctx_, "many", r)) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 0);
  auto job = store_->GetBatchJob(ctx_, "many");
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->CompletedAgents, kAgents);
  EXPECT_EQ(job->FailedAgents, 20);
  EXPECT_EQ(job->SuccessfulAgents, 30);
  auto rows = bd_->ListAgentResults(ctx_, "many");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), static_cast<size_t>(kAgents));
  state::BatchAgentResultRecord extra;
  // A stored agent that is not part of the batch, so only the full count can be the reason for the
  // refusal.
  extra.AgentID = "a";
  EXPECT_FALSE(bd_->RecordAgentResult(ctx_, "many", extra));
}

// A batch cancelled in the store by another writer (a second server)
// while it runs here takes no more results: nothing is stored or counted.
TEST_F(BatchDispatcherTest, ABatchEndedElsewhereTakesNoResult) {
  ASSERT_TRUE(bd_->CreateBatch(ctx_, {.ID = "x1", .Command = "x", .TotalAgents = 3}));
  ASSERT_TRUE(bd_->MarkRunning(ctx_, "x1"));
  state::BatchAgentResultRecord r;
  r.AgentID = "a0";
  r.Success = true;
  ASSERT_TRUE(bd_->RecordAgentResult(ctx_, "x1", r));
  // Written through the store and not through bd_, so the dispatcher can learn of the end only
  // from what is stored.
  ASSERT_TRUE(store_->FinalizeBatchJob(ctx_, "x1", "cancelled", Time::Now()));
  r.AgentID = "a1";
  auto late = bd_->RecordAgentResult(ctx_, "x1", r);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(),
            "controlplane: batch in invalid state for operation: status=\"cancelled\"");
  auto job = store_->GetBatchJob(ctx_, "x1");
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->CompletedAgents, 1);
  EXPECT_EQ(job->SuccessfulAgents, 1);
  EXPECT_TRUE(Is(store_->GetBatchAgentResult(ctx_, "x1", "a1").error(), state::kErrNotFound));
  // The refused result holds no place: running again, the batch takes
  // both of its remaining agents.
  ASSERT_TRUE(store_->MarkBatchJobRunning(ctx_, "x1", Time::Now()));
  // One of three places was taken by "a0"; had the refused "a1" kept one, the second of these
  // would find the batch full.
  for (const char* a : {"a1", "a2"}) {
    r.AgentID = a;
    auto st = bd_->RecordAgentResult(ctx_, "x1", r);
    EXPECT_TRUE(st) << a << ": " << st.error().message();
  }
}

TEST_F(BatchDispatcherTest, SummaryGivesTheSuccessRate) {
  ASSERT_TRUE(bd_->CreateBatch(ctx_, {.ID = "s", .Command = "x", .TotalAgents = 4}));
  ASSERT_TRUE(bd_->MarkRunning(ctx_, "s"));
  for (int i = 0; i < 4; ++i) {
    state::BatchAgentResultRecord r;
    r.AgentID = fmt::format("a{}", i);
    r.Success = i < 3;
    ASSERT_TRUE(bd_->RecordAgentResult(ctx_, "s", r));
  }
  // Asked for without Finalize: the summary is worked out from the results recorded so far, here
  // three successes of four, 0.75.
  auto s = bd_->Summary(ctx_, "s");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Total, 4);
  EXPECT_EQ(s->Successful, 3);
  EXPECT_EQ(s->Failed, 1);
  EXPECT_DOUBLE_EQ(s->SuccessRate, 0.75);
}

TEST(ResolveTargetTest, SelectsByEveryCriterion) {
  qmhub::testing::TempDir dir;
  state::Config cfg;
  cfg.Backend = state::kBackendSQLite;
  cfg.SQLite.Path = dir / "state.db";
  auto opened = state::NewStore(&cfg);
  ASSERT_TRUE(opened) << opened.error().message();
  auto& store_ = *opened;
  Context ctx_ = Context::Background();
  struct A {
    const char* id;
    const char* host;
    state::StringMap labels;
  };
  const A agents[] = {
      {"w1", "web-1.example", {{"env", "prod"}, {"role", "web"}}},
      {"w2", "web-2.example", {{"env", "dev"}, {"role", "web"}}},
      {"d1", "db-1", {{"env", "prod"}}},
  };
  for (const auto& a : agents) {
    state::AgentRecord r;
    r.ID = a.id;
    r.Hostname = a.host;
    r.Labels = a.labels;
    r.Status = "connected";
    r.RegisteredAt = Time::Now();
    ASSERT_TRUE(store_->CreateAgent(ctx_, &r));
  }
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::map<std::string, std::string> labels;
    std::string pattern;
    std::set<std::string> want;
  };
  // Criteria narrow each other: ids w1 and d1 with "web-*" leave w1. No criteria select nobody
  // rather than everybody, and unknown ids such as "ghost" are left out without an error. In
  // "{db,web}-1*" the star may match nothing, so "db-1" fits as well as "web-1.example".
  const Case cases[] = {
      {"empty target", {}, {}, "", {}},
      {"ids", {"w1", "d1", "ghost"}, {}, "", {"w1", "d1"}},
      {"labels", {}, {{"env", "prod"}}, "", {"w1", "d1"}},
      {"two labels", {}, {{"env", "prod"}, {"role", "web"}}, "", {"w1"}},
      {"empty label value selects agents without it", {}, {{"role", ""}}, "", {"d1"}},
      {"glob star crosses dots", {}, {}, "web-*", {"w1", "w2"}},
      {"glob braces", {}, {}, "{db,web}-1*", {"w1", "d1"}},
      {"glob class", {}, {}, "web-[!1].example", {"w2"}},
      {"ids and pattern", {"w1", "d1"}, {}, "web-*", {"w1"}},
      {"unmatched", {}, {}, "mail-*", {}},
  };
  for (const auto& c : cases) {
    auto got = ResolveTarget(ctx_, *store_, c.ids, c.labels, c.pattern);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    // Collected into a set because the order of the returned agents is not part of what is
    // checked.
    std::set<std::string> ids;
    for (const auto& a : *got) ids.insert(a.ID);
    EXPECT_EQ(ids, c.want) << c.name;
  }
  // The bracket is left open, so the pattern itself is faulty; that is an error quoting the
  // pattern, unlike a valid pattern that matches no host.
  auto bad = ResolveTarget(ctx_, *store_, {}, {}, "web-[");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("controlplane: hostname pattern \"web-[\": glob:"))
      << bad.error().message();
}

}  // namespace
}  // namespace qmhub::controlplane
