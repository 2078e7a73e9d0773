/*
 * Checks two start-up helpers without starting a server. The first is given a config built in
 * memory and returns the environment variable names its master keys refer to. The second runs
 * against a real SQLite store in a temporary directory, and its effect is read back from both the
 * store and a captured log. Its steps share that one store and depend on their order: one run is
 * ended, a repeat finds nothing, then the store is closed to force a failure.
 */
#include "app/state_startup.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "kit/proc_testing.h"
#include "logging/capture_testing.h"
#include "state/store.h"
#include "statemgmt/grpc_service.h"

namespace qmhub::app {
namespace {

TEST(StateStartupTest, TheEnvironmentSourcesOfMasterKeysAreNamed) {
  config::Config cfg;
  cfg.Identity.EncryptionKey = "env:CA_KEY";
  config::SecretsBackendConfig file;
  file.Name = "f";
  file.File = config::SecretsFileBackendConfig{.Path = "/s", .MasterKey = "env:SECRETS_KEY"};
  config::SecretsBackendConfig inlined;
  inlined.Name = "g";
  inlined.File = config::SecretsFileBackendConfig{.Path = "/t", .MasterKey = "inline:abc"};
  // Only the "env:" source yields a name, with its prefix stripped; "inline:abc" adds nothing. The
  // comparison is ordered: the identity key's variable comes before those of the backends.
  cfg.Secrets.Backends = {file, inlined};
  EXPECT_EQ(masterKeyVariables(cfg), (std::vector<std::string>{"CA_KEY", "SECRETS_KEY"}));
  cfg.Identity.EncryptionKey = "file:/k";
  cfg.Secrets.Backends.clear();
  EXPECT_TRUE(masterKeyVariables(cfg).empty());
}

// The start-up's end of the runs a killed server left running: this node's
// only, counted in the log; a store that cannot list them is a warning.
TEST(StateStartupTest, InterruptedRunsOfThisNodeEndAndAreCounted) {
  qmhub::testing::TempDir dir;
  state::Config sc;
  sc.Backend = std::string(state::kBackendSQLite);
  sc.SQLite.Path = dir / "state.db";
  auto store = state::NewStore(&sc);
  ASSERT_TRUE(store) << store.error().message();
  const Context bg;
  // The two runs differ only in ID and node, so the node alone decides which one is ended.
  for (const auto& [id, node] : std::vector<std::pair<std::string, std::string>>{
           {"mine", "m1"}, {"theirs", "m2"}}) {
    state::StateRunRecord r;
    r.ID = id;
    r.Mode = "apply";
    r.StartedAt = Time::Date(2026, 1, 1);
    r.Status = "running";
    r.NodeID = node;
    ASSERT_TRUE((*store)->CreateStateRun(bg, &r));
  }
  const Time now = Time::Date(2026, 1, 2);
  qmhub::testing::CapturedLog cap;
  EXPECT_EQ(finishInterruptedStateRuns(bg, **store, "m1", cap.log, now), 1);
  auto done = cap.Records("statemgmt: finished interrupted state runs");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].value("count", 0), 1);
  auto mine = (*store)->GetStateRun(bg, "mine");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->Run.Status, "failed");
  EXPECT_EQ(mine->Run.EndedAt, now);
  EXPECT_EQ(mine->Run.ErrorMessage, statemgmt::kServerStoppedDuringRun);
  auto theirs = (*store)->GetStateRun(bg, "theirs");
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->Run.Status, "running");

  // Nothing left: nothing logged.
  qmhub::testing::CapturedLog quiet;
  // "mine" is now failed and "theirs" is still running under m2, so a count of 0 also shows that
  // m1 leaves the other node's run alone.
  EXPECT_EQ(finishInterruptedStateRuns(bg, **store, "m1", quiet.log, now), 0);
  EXPECT_TRUE(quiet.Records("statemgmt: finished interrupted state runs").empty());

  // Closing keeps the store object alive, so the reference passed below stays valid while its
  // queries fail. The result is 0 here as well, so only the log tells a failure from having
  // nothing to finish.
  ASSERT_TRUE((*store)->Close());
  qmhub::testing::CapturedLog closed;
  EXPECT_EQ(finishInterruptedStateRuns(bg, **store, std::nullopt, closed.log, now), 0);
  EXPECT_TRUE(closed.Has("statemgmt: finishing interrupted state runs failed"));
}

}  // namespace
}  // namespace qmhub::app
