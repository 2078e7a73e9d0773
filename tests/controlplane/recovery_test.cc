// What a restart finds: commands and batch jobs a previous run left
// unfinished, on both databases.

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controlplane/batch_recovery.h"
#include "controlplane/dispatcher.h"
#include "dbutil/pg_test_env.h"
#include "dispatch_testing.h"
#include "logging/capture_testing.h"

namespace qmhub::controlplane {
namespace {

using testing::Res;
using testing::Road;

class RecoveryTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    state::Config c;
    c.Backend = GetParam();
    if (GetParam() == state::kBackendPostgreSQL) {
      QMHUB_PG_DSN_OR_SKIP(dsn);
      schema_ = std::make_unique<qmhub::testing::PgScratchSchema>(dsn);
      ASSERT_EQ(schema_->error(), "");
      c.PostgreSQL.DSN = schema_->dsn();
    } else {
      c.SQLite.Path = dir_.path() + "/state.db";
    }
    auto s = state::NewStore(&c);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    road_ = std::make_unique<Road>(std::shared_ptr<state::Store>(std::move(*s)));
    for (const char* id : {"a1", "a2", "a3"}) road_->AddAgent(id);
  }
  state::Store& store() { return *road_->store_; }
  Time now() { return road_->clock.Now(); }

  // A command as a previous run left it.
  void leftCommand(const std::string& id, const std::string& agent, const std::string& status,
                   Duration age, int64_t timeout, const std::string& principal = "user:ops",
                   const std::string& node = "") {
    state::CommandRecord c;
    c.ID = id;
    c.NodeID = node;
    c.AgentID = agent;
    c.Command = "sleep";
    c.Principal = principal;
    c.TimeoutSeconds = timeout;
    c.Status = status;
    c.StartedAt = now().Add(-age);
    ASSERT_TRUE(store().CreateCommand(Context(), &c)) << id;
  }
  void leftJob(const std::string& id, const std::string& status, int64_t total,
               const std::string& node = "",
               std::optional<std::vector<std::string>> agents = std::nullopt) {
    state::BatchJobRecord j;
    j.ID = id;
    j.NodeID = node;
    j.AgentIDs = std::move(agents);
    j.Command = "sleep";
    j.Status = "pending";
    j.Concurrency = 10;
    j.TotalAgents = total;
    j.CreatedAt = now().Add(-kMinute);
    ASSERT_TRUE(store().CreateBatchJob(Context(), &j)) << id;
    if (status == "running") {
      ASSERT_TRUE(store().MarkBatchJobRunning(Context(), id, j.CreatedAt));
    } else if (status != "pending") {
      ASSERT_TRUE(store().FinalizeBatchJob(Context(), id, status, j.CreatedAt));
    }
  }
  void leftResult(const std::string& job, const std::string& agent, bool success) {
    state::BatchAgentResultRecord r;
    r.BatchJobID = job;
    r.AgentID = agent;
    r.Success = success;
    r.ExitCode = success ? 0 : 3;
    r.StartedAt = r.CompletedAt = now().Add(-kMinute);
    ASSERT_TRUE(store().CreateBatchAgentResult(Context(), &r)) << job << "/" << agent;
  }

  qmhub::testing::TempDir dir_;
  std::unique_ptr<qmhub::testing::PgScratchSchema> schema_;
  std::unique_ptr<Road> road_;
};

TEST_P(RecoveryTest, UnfinishedCommandsEndByReplyOrByTheirOldDeadline) {
  struct Case {
    const char* id;
    const char* status;  // as left
    Duration age;        // since it was stored
    int64_t timeout;
    bool reply;              // a reply arrives after the first sweep
    const char* after_first;  // status after the first sweep
    const char* final;        // after the reply and a sweep past every deadline
  };
  const Case cases[] = {
      {"pending-never-started", "pending", kSecond, 30, false, "pending", "timeout"},
      {"running-deadline-ahead", "running", 5 * kSecond, 30, true, "running", "completed"},
      {"running-deadline-passed", "running", 60 * kSecond, 30, false, "timeout", "timeout"},
      {"finished-before", "completed", 60 * kSecond, 30, false, "completed", "completed"},
  };
  for (const auto& c : cases) leftCommand(c.id, "a1", c.status, c.age, c.timeout);

  auto d = road_->Start();
  auto logged = road_->log.Records("controlplane: recovered unfinished commands");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].value("count", 0), 3);
  EXPECT_EQ(d->InFlight(), 3u);

  d->SweepTimeouts();
  for (const auto& c : cases) EXPECT_EQ(road_->Get(c.id).Status, c.after_first) << c.id;
  auto timed_out = road_->Get("running-deadline-passed");
  EXPECT_EQ(timed_out.Stderr, kTimeoutStderr);
  EXPECT_EQ(timed_out.ExitCode, -1);

  for (const auto& c : cases) {
    if (!c.reply) continue;
    // Only the command's own agent is heard.
    auto stray = d->RecordResult(Context(), c.id, "a2", Res("completed"));
    EXPECT_TRUE(!stray && Is(stray.error(), kErrAgentMismatch)) << c.id;
    ASSERT_TRUE(d->RecordResult(Context(), c.id, "a1", Res("completed", 0, "ok"))) << c.id;
  }
  road_->clock.Advance(30 * kSecond);
  d->SweepTimeouts();
  for (const auto& c : cases) EXPECT_EQ(road_->Get(c.id).Status, c.final) << c.id;
  EXPECT_EQ(road_->Get("running-deadline-ahead").Stdout, "ok");
  EXPECT_EQ(d->InFlight(), 0u);
  // The terminal hook ran once for each recovered command.
  EXPECT_EQ(road_->hooks.Total(), 3u);
  EXPECT_EQ(road_->hooks.Runs("finished-before"), 0);
  ASSERT_TRUE(d->Stop(Context()));
}

TEST_P(RecoveryTest, InterruptedBatchesAreFinishedOnce) {
  // Two results stored, the third agent's command still out: partial.
  leftJob("b-partial", "running", 3);
  leftResult("b-partial", "a1", true);
  leftResult("b-partial", "a2", false);
  for (const char* a : {"a1", "a2", "a3"}) {
    leftCommand(std::string("b-partial-") + a, a, std::string(a) == "a3" ? "running" : "completed",
                10 * kSecond, 300, "batch:b-partial");
  }
  // One agent dispatched, the other never reached: failed.
  leftJob("b-unreached", "running", 2);
  leftCommand("b-unreached-a1", "a1", "running", 10 * kSecond, 300, "batch:b-unreached");
  // Every agent answered before the restart: completed.
  leftJob("b-answered", "running", 1);
  leftResult("b-answered", "a1", true);
  // Never started, no agents reached at all; and a job with no agents.
  leftJob("b-pending", "pending", 1);
  leftJob("b-empty", "pending", 0);
  // Finished jobs are left alone.
  leftJob("b-cancelled", "cancelled", 2);

  auto n =
      FinishInterruptedBatches(Context(), store(), store(), std::nullopt, road_->log.log, now());
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 5);
  auto logged = road_->log.Records("controlplane: finished interrupted batches");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].value("count", 0), 5);

  struct Want {
    const char* id;
    const char* status;
    int64_t completed, successful, failed;
    std::vector<std::string> restarted;  // agents given the restart result
  };
  const Want wants[] = {
      {"b-partial", "partial", 3, 1, 2, {"a3"}},
      {"b-unreached", "failed", 2, 0, 2, {"a1"}},
      {"b-answered", "completed", 1, 1, 0, {}},
      {"b-pending", "failed", 1, 0, 1, {}},
      {"b-empty", "failed", 0, 0, 0, {}},
      {"b-cancelled", "cancelled", 0, 0, 0, {}},
  };
  for (const auto& w : wants) {
    auto job = store().GetBatchJob(Context(), w.id);
    ASSERT_TRUE(job.has_value()) << w.id;
    EXPECT_EQ(job->Status, w.status) << w.id;
    EXPECT_EQ(job->CompletedAgents, w.completed) << w.id;
    EXPECT_EQ(job->SuccessfulAgents, w.successful) << w.id;
    EXPECT_EQ(job->FailedAgents, w.failed) << w.id;
    if (std::string(w.status) != "cancelled") {
      EXPECT_FALSE(job->CompletedAt.IsZero()) << w.id;
    }
    auto results = store().ListBatchAgentResults(Context(), w.id);
    ASSERT_TRUE(results.has_value());
    std::vector<std::string> restarted;
    for (const auto& r : *results) {
      if (r.Error == kRestartedBeforeAnswer) {
        EXPECT_FALSE(r.Success);
        restarted.push_back(r.AgentID);
      }
    }
    EXPECT_EQ(restarted, w.restarted) << w.id;
  }
  // The stored results were kept as they were.
  auto kept = store().GetBatchAgentResult(Context(), "b-partial", "a2");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->ExitCode, 3);
  EXPECT_EQ(kept->Error, "");

  // A late reply still reaches the command record; the batch stays as it is.
  auto d = road_->Start();
  ASSERT_TRUE(d->RecordResult(Context(), "b-partial-a3", "a3", Res("completed")));
  EXPECT_EQ(road_->Get("b-partial-a3").Status, "completed");
  EXPECT_EQ(store().GetBatchJob(Context(), "b-partial")->Status, "partial");
  ASSERT_TRUE(d->Stop(Context()));

  // Once: the next start finds nothing to finish.
  auto again =
      FinishInterruptedBatches(Context(), store(), store(), std::nullopt, road_->log.log, now());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(road_->log.Records("controlplane: finished interrupted batches").size(), 1u);
}

// Members sharing one database: with a node, a restart takes up only that
// member's unfinished commands and batches and those stored without one;
// without a node (no clustering), all of them.
TEST_P(RecoveryTest, ARestartTakesUpOnlyItsOwnMembersWork) {
  const char* nodes[] = {"m1", "", "m2"};
  for (const char* n : nodes) {
    const std::string tag = *n ? n : "none";
    leftCommand("c-" + tag, "a1", "running", kSecond, 300, "user:ops", n);
    leftJob("b-" + tag, "running", 1, n);
  }
  // One start after the other on the same records: as member m1, then
  // without clustering.
  struct Case {
    std::optional<std::string> node;
    int64_t commands;                // put back in flight
    int64_t finished;                // batches this start ended
    std::vector<std::string> ended;  // every ended batch afterwards
  };
  const Case cases[] = {
      {"m1", 2, 2, {"b-m1", "b-none"}},
      {std::nullopt, 3, 1, {"b-m1", "b-m2", "b-none"}},
  };
  for (const auto& c : cases) {
    qmhub::testing::CapturedLog log;
    DispatcherConfig dc = road_->Config();
    dc.NodeID = c.node;
    dc.Logger = log.log;
    auto d = road_->Start(std::move(dc));
    auto recovered = log.Records("controlplane: recovered unfinished commands");
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0].value("count", 0), c.commands) << c.node.value_or("no node");
    ASSERT_TRUE(d->Stop(Context()));

    auto n = FinishInterruptedBatches(Context(), store(), store(), c.node, log.log, now());
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(*n, c.finished);
    std::vector<std::string> ended;
    for (const char* tag : {"m1", "m2", "none"}) {
      auto job = store().GetBatchJob(Context(), std::string("b-") + tag);
      ASSERT_TRUE(job.has_value());
      if (job->Status != "running") ended.push_back(job->ID);
    }
    EXPECT_EQ(ended, c.ended) << c.node.value_or("no node");
  }
}

// A batch stored with its agents: at recovery every agent without a result
// gets one, the agents it never reached too; an agent whose command had
// ended "completed" gets that outcome.
TEST_P(RecoveryTest, EveryStoredAgentOfAnInterruptedBatchGetsAResult) {
  road_->AddAgent("a4");
  leftJob("b", "running", 4, "", std::vector<std::string>{"a1", "a2", "a3", "a4"});
  leftResult("b", "a1", false);
  leftCommand("b-a2", "a2", "running", 10 * kSecond, 300, "batch:b");
  {
    state::CommandRecord done;
    done.ID = "b-a3";
    done.AgentID = "a3";
    done.Command = "sleep";
    done.Principal = "batch:b";
    done.Status = "completed";
    done.Stdout = "done";
    done.StartedAt = now().Add(-5 * kSecond);
    done.CompletedAt = now().Add(-kSecond);
    ASSERT_TRUE(store().CreateCommand(Context(), &done));
  }
  // a4 was never reached.
  auto n =
      FinishInterruptedBatches(Context(), store(), store(), std::nullopt, road_->log.log, now());
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 1);

  struct Want {
    const char* agent;
    bool success;
    const char* error;
    const char* out;
    bool started;
  };
  const Want wants[] = {
      {"a1", false, "", "", true},
      {"a2", false, "server restarted before the agent answered", "", true},
      {"a3", true, "", "done", true},
      {"a4", false, "server restarted before the agent answered", "", false},
  };
  auto results = store().ListBatchAgentResults(Context(), "b");
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), std::size(wants));
  for (size_t i = 0; i < results->size(); ++i) {
    const auto& r = (*results)[i];
    const auto& w = wants[i];
    EXPECT_EQ(r.AgentID, w.agent);
    EXPECT_EQ(r.Success, w.success) << w.agent;
    EXPECT_EQ(r.Error, w.error) << w.agent;
    EXPECT_EQ(r.Stdout, w.out) << w.agent;
    EXPECT_EQ(!r.StartedAt.IsZero(), w.started) << w.agent;
    EXPECT_FALSE(r.CompletedAt.IsZero()) << w.agent;
  }
  auto job = store().GetBatchJob(Context(), "b");
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->Status, "partial");
  EXPECT_EQ(job->CompletedAgents, 4);
  EXPECT_EQ(job->SuccessfulAgents, 1);
  EXPECT_EQ(job->FailedAgents, 3);
}

// An agent that answers after the restart: its reply, through the router's
// late-reply hook, takes the stand-in's place, and the batch follows. A
// reply for an agent with a real result changes nothing.
TEST_P(RecoveryTest, ALateAnswerOfAnInterruptedBatchTakesItsPlace) {
  leftJob("b1", "running", 2);
  leftResult("b1", "a1", true);
  leftCommand("b1-a2", "a2", "running", 10 * kSecond, 300, "batch:b1");
  leftJob("b2", "running", 1);
  leftCommand("b2-a1", "a1", "running", 10 * kSecond, 300, "batch:b2");
  leftCommand("plain", "a3", "running", 10 * kSecond, 300);
  ASSERT_TRUE(
      FinishInterruptedBatches(Context(), store(), store(), std::nullopt, road_->log.log, now()));
  EXPECT_EQ(store().GetBatchJob(Context(), "b1")->Status, "partial");
  EXPECT_EQ(store().GetBatchJob(Context(), "b2")->Status, "failed");

  auto settle = SettleLateBatchReplies(road_->store_, road_->store_, road_->log.log);
  struct Case {
    const char* command;
    int64_t exit_code;
    const char* job;     // nullptr: no batch to look at
    const char* status;  // of the job afterwards
    int64_t successful;
  };
  const Case cases[] = {
      {"b1-a2", 0, "b1", "completed", 2},
      // Once: the stand-in is gone.
      {"b1-a2", 3, "b1", "completed", 2},
      {"b2-a1", 4, "b2", "failed", 0},
      {"plain", 0, nullptr, nullptr, 0},
      {"no-such-command", 0, nullptr, nullptr, 0},
  };
  for (const auto& c : cases) {
    AgentResponsePayload reply;
    reply.ExitCode = c.exit_code;
    reply.Stdout = "done";
    settle(Context(), c.command, reply);
    if (c.job == nullptr) continue;
    auto job = store().GetBatchJob(Context(), c.job);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->Status, c.status) << c.command;
    EXPECT_EQ(job->SuccessfulAgents, c.successful) << c.command;
  }
  auto b1 = store().GetBatchAgentResult(Context(), "b1", "a2");
  ASSERT_TRUE(b1.has_value());
  EXPECT_TRUE(b1->Success);
  EXPECT_EQ(b1->Stdout, "done");
  EXPECT_EQ(b1->Error, "");
  auto b2 = store().GetBatchAgentResult(Context(), "b2", "a1");
  ASSERT_TRUE(b2.has_value());
  EXPECT_FALSE(b2->Success);
  EXPECT_EQ(b2->ExitCode, 4);
  EXPECT_EQ(b2->Stdout, "done");
  EXPECT_EQ(b2->Error, "");
  EXPECT_EQ(road_->log.Records("controlplane: late answer of an interrupted batch stored").size(),
            2u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, RecoveryTest,
                         ::testing::Values(std::string(state::kBackendSQLite),
                                           std::string(state::kBackendPostgreSQL)),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace qmhub::controlplane
