// The stale sweep under a wall clock that is set forward or back while the
// agents run: silence is elapsed time, so a step of the wall clock neither
// marks a beating agent stale nor hides one that stopped.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "controlplane/connection_manager.h"
#include "controlplane/registry_testing.h"
#include "kit/proc_testing.h"
#include "kit/text.h"
#include "state/store.h"

namespace qmhub::controlplane {
namespace {

using testing::FakeClock;

TEST(StaleSweepClockStepTest, AStepOfTheWallClockNeitherMarksABeatingAgentNorHidesASilentOne) {
  for (const Duration step : {2 * kHour, -2 * kHour}) {
    SCOPED_TRACE(FormatDuration(step));
    qmhub::testing::TempDir dir;
    state::Config cfg;
    cfg.Backend = state::kBackendSQLite;
    cfg.SQLite.Path = dir / "state.db";
    auto made = state::NewStore(&cfg);
    ASSERT_TRUE(made) << made.error().message();
    std::shared_ptr<state::Store> store = std::move(*made);
    FakeClock clock;
    testing::CapturedLog log;
    // Stale after an hour of silence; the sweep's own period is as long, so
    // only the test sweeps.
    auto cm = NewConnectionManager({.Store = store,
                                    .Logger = log.log,
                                    .HeartbeatInterval = kHour,
                                    .StaleThreshold = 1,
                                    .Clock = clock.AsClock(),
                                    .Monotonic = clock.AsMonotonic()});
    ASSERT_TRUE(cm) << cm.error().message();
    const Context ctx = Context::Background();
    ASSERT_TRUE((*cm)->Start(ctx));
    for (const char* id : {"beating", "beating-batch", "silent"}) {
      state::AgentRecord a;
      a.ID = id;
      a.Hostname = std::string(id) + ".example.test";
      ASSERT_TRUE((*cm)->Register(ctx, &a));
    }
    // The beating agents beat every minute, one alone and one in a batch.
    auto beat = [&] {
      ASSERT_TRUE((*cm)->Heartbeat(ctx, "beating", ""));
      auto sts = (*cm)->Heartbeats(ctx, {{.AgentID = "beating-batch", .BootID = ""}});
      ASSERT_EQ(sts.size(), 1u);
      ASSERT_TRUE(sts[0]) << sts[0].error().message();
    };
    auto status = [&](const std::string& id) {
      auto stored = store->GetAgent(ctx, id);
      auto cached = (*cm)->Get(ctx, id);
      EXPECT_TRUE(stored && cached) << id;
      if (!stored || !cached) return std::string("<missing>");
      EXPECT_EQ(stored->Status, cached->Status) << id;
      return stored->Status;
    };

    for (int i = 0; i < 30; ++i) {
      clock.Advance(kMinute);
      beat();
    }
    // The wall clock is set; the sweep runs before the next beat. The
    // silent agent has been silent for 30 minutes only.
    clock.Step(step);
    (*cm)->SweepStale(ctx);
    EXPECT_EQ(status("beating"), "connected");
    EXPECT_EQ(status("beating-batch"), "connected");
    EXPECT_EQ(status("silent"), "connected");

    for (int i = 0; i < 31; ++i) {
      clock.Advance(kMinute);
      beat();
    }
    // 61 minutes of silence, whatever the wall clock says.
    (*cm)->SweepStale(ctx);
    EXPECT_EQ(status("beating"), "connected");
    EXPECT_EQ(status("beating-batch"), "connected");
    EXPECT_EQ(status("silent"), "stale");
    auto marked = log.Records("controlplane: agent marked stale");
    EXPECT_EQ(marked.size(), 1u);
    if (!marked.empty()) {
      EXPECT_EQ(marked.back()["agent_id"], "silent");
    }
    // The stored times stay wall-clock times.
    EXPECT_EQ(store->GetAgent(ctx, "beating")->LastHeartbeatAt, clock.Now());
    EXPECT_EQ(store->GetAgent(ctx, "beating-batch")->LastHeartbeatAt, clock.Now());
    EXPECT_TRUE((*cm)->Stop(ctx));
  }
}

}  // namespace
}  // namespace qmhub::controlplane
