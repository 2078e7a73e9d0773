// What a restart finds: commands and batch jobs a previous run left
// unfinished, on both databases.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "controlplane/batch_recovery.h"
#include "controlplane/dispatcher.h"
#include "dbutil/pg_test_env.h"
#include "dispatch_testing.h"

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
                   Duration age, int64_t timeout, const std::string& principal = "user:ops") {
    state::CommandRecord c;
    c.ID = id;
    c.AgentID = agent;
    c.Command = "sleep";
    c.Principal = principal;
    c.TimeoutSeconds = timeout;
    c.Status = status;
    c.StartedAt = now().Add(-age);
    ASSERT_TRUE(store().CreateCommand(Context(), &c)) << id;
  }
  void leftJob(const std::string& id, const std::string& status, int64_t total) {
    state::BatchJobRecord j;
    j.ID = id;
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

  auto n = FinishInterruptedBatches(Context(), store(), store(), road_->log.log, now());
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
  auto again = FinishInterruptedBatches(Context(), store(), store(), road_->log.log, now());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(road_->log.Records("controlplane: finished interrupted batches").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, RecoveryTest,
                         ::testing::Values(std::string(state::kBackendSQLite),
                                           std::string(state::kBackendPostgreSQL)),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace qmhub::controlplane
