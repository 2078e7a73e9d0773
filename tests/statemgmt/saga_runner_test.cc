// The saga runner over a SQLite state history and the fake module: forward
// steps, compensation from the newest stored run, and its choice of run.
#include "statemgmt/saga_runner.h"

#include <gtest/gtest.h>

#include "kit/proc_testing.h"
#include "statemgmt/fake_module.h"
#include "statemgmt/records.h"

namespace qmhub::statemgmt {
namespace {

using testing::fake;
using testing::FakeLog;
using testing::FakeModule;
using testing::RecordingObserver;

// The fake module, whose Apply also notes the "v" parameter, so that a
// compensation shows which stored declaration it applied.
class TaggedModule : public FakeModule {
 public:
  TaggedModule(std::shared_ptr<FakeLog> log, std::shared_ptr<std::vector<std::string>> applied)
      : FakeModule("fake", std::move(log)), applied_(std::move(applied)) {}
  // The note is made before the fake acts, so an Apply scripted to fail is recorded too. A
  // declaration without "v" is noted with an empty tag, as in "a=".
  ApplyReply Apply(const Context& ctx, const Declaration& d) override {
    auto v = d.Params.find("v");
    applied_->push_back(d.Name + "=" + (v != d.Params.end() ? v->second.AsString() : ""));
    return FakeModule::Apply(ctx, d);
  }

 private:
  // Shared with the fixture, because the registry's factory makes the module instances and the
  // test holds no pointer to them.
  std::shared_ptr<std::vector<std::string>> applied_;
};

// Joins a real SQLite history in a temporary directory to a runner whose fake module notes the
// applied tags. Tests fill the history with storeRun, start a saga with run, then read the order
// of forward and compensating steps from applied_.
class SagaRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state::Config cfg;
    cfg.Backend = state::kBackendSQLite;
    cfg.SQLite.Path = dir_ / "state.db";
    auto s = state::NewStore(&cfg);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    // Both logs are captured by shared pointer, so each module the factory makes adds to the same
    // two records.
    ASSERT_TRUE(registry_->Register("fake", [log = log_, applied = applied_] {
      return std::make_unique<TaggedModule>(log, applied);
    }));
    runner_.Registry = registry_.get();
    runner_.Observer = &observer_;
  }

  // A stored run of the agent, started at minute m, declaring the names
  // with v = tag.
  void storeRun(const std::string& id, int m, const std::vector<std::string>& names,
                const std::string& tag, const std::string& status = "completed",
                const std::string& agent = "web-1", const std::string& cluster = "c1") {
    std::vector<DeclarationPtr> decls;
    // The tag tells runs apart: a compensation that applies this stored declaration is noted as,
    // for example, "a=old", while the forward step of the same name has another tag.
    for (const auto& n : names) decls.push_back(fake(n, {{"check", "diff"}, {"v", tag}}));
    auto json = declarationsToJSON(decls);
    ASSERT_TRUE(json);
    state::StateRunRecord r;
    r.ID = id;
    r.Mode = "apply";
    r.AgentID = agent;
    r.ClusterID = cluster;
    r.Status = status;
    // The minute decides which run is newer: m = 2 is newer than m = 1, whatever the order of
    // insertion.
    r.StartedAt = Time::Date(2026, 1, 1) + m * kMinute;
    r.DeclarationsJSON = *json;
    ASSERT_TRUE(store_->CreateStateRun(Context::Background(), &r));
  }

  // The agent is fixed to "web-1" and the cluster defaults to "c1", matching the defaults of
  // storeRun, so a run stored without further arguments can serve as the prior one.
  std::pair<std::optional<RunReport>, qmhub::Error> run(const std::vector<DeclarationPtr>& decls,
                                                        std::string cluster = "c1") {
    return RunSaga(runner_, Context::Background(), decls,
                   {.History = store_.get(), .AgentID = "web-1", .ClusterID = std::move(cluster)});
  }

  // Declared first and therefore destroyed last, after the fixture has let go of the store whose
  // database file lies in this directory.
  qmhub::testing::TempDir dir_;
  std::shared_ptr<state::Store> store_;
  std::shared_ptr<FakeLog> log_ = std::make_shared<FakeLog>();
  std::shared_ptr<std::vector<std::string>> applied_ = std::make_shared<std::vector<std::string>>();
  std::unique_ptr<Registry> registry_ = NewRegistry();
  RecordingObserver observer_;
  Runner runner_;
};

// An empty configuration has no history to compensate from. The saga refuses before it calls a
// module and returns no report at all, unlike a run that fails midway.
TEST_F(SagaRunnerTest, WithoutHistoryFailsAtOnce) {
  auto [report, err] = RunSaga(runner_, Context::Background(), {fake("a")}, {});
  EXPECT_FALSE(report.has_value());
  EXPECT_EQ(err.message(), "statemgmt: RunSaga requires SagaConfig.History");
  EXPECT_TRUE(log_->calls.empty());
}

TEST_F(SagaRunnerTest, AllSucceedingIsAPlainApplyRun) {
  auto [report, err] = run({fake("a", {{"check", "diff"}}), fake("b")});
  EXPECT_TRUE(err.empty()) << err.message();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Mode, "apply");
  EXPECT_EQ(report->Total, 2);
  EXPECT_EQ(report->Changed, 1);
  EXPECT_EQ(report->Unchanged, 1);
  for (const auto& r : report->Results) EXPECT_FALSE(r.Compensated);
  // Only a was applied, since b already matched at Check. The tag is empty because a declares no
  // "v".
  EXPECT_EQ(*applied_, std::vector<std::string>{"a="});
}

// Shows the whole path: a and b are applied, c fails at Check, and the two completed ones are put
// back in reverse order from the stored run.
TEST_F(SagaRunnerTest, AFailureCompensatesTheCompletedNewestFirst) {
  storeRun("old", 1, {"a", "b", "c"}, "old");
  auto [report, err] =
      run({fake("a", {{"check", "diff"}, {"v", "new"}}),
           fake("b", {{"check", "diff"}, {"v", "new"}}), fake("c", {{"check", "fail"}})});
  ASSERT_TRUE(report);
  EXPECT_EQ(err.message(), "check: fake failure");
  // Forward a and b, then b and a put back as the stored run declared them.
  EXPECT_EQ(*applied_, (std::vector<std::string>{"a=new", "b=new", "b=old", "a=old"}));
  ASSERT_EQ(report->Results.size(), 3u);
  EXPECT_TRUE(report->Results[0].Compensated);
  EXPECT_TRUE(report->Results[1].Compensated);
  // The declaration that failed isn't compensated, although the stored run declares c as well.
  EXPECT_FALSE(report->Results[2].Compensated);
  EXPECT_EQ(report->Results[2].Outcome, Outcome::kFailed);
  // The totals keep describing the forward pass: a and b still count as changed after they were
  // put back.
  EXPECT_EQ(report->Changed, 2);
  EXPECT_EQ(report->Failed, 1);
  for (const auto& r : report->Results) EXPECT_TRUE(r.CompensateError.empty());
}

// Neither stored run can serve as a prior: the first doesn't mention a, and the second does but
// has the status "failed".
TEST_F(SagaRunnerTest, WithoutAPriorRunACompletedDeclarationIsLeftAsItIs) {
  storeRun("other", 1, {"z"}, "old");
  storeRun("failed", 2, {"a"}, "failed-run", "failed");
  auto [report, err] =
      run({fake("a", {{"check", "diff"}, {"v", "new"}}), fake("b", {{"check", "fail"}})});
  ASSERT_TRUE(report);
  EXPECT_EQ(err.message(), "check: fake failure");
  // Having nothing to go back to isn't an error. The declaration is marked as compensated, yet the
  // list below shows no second Apply.
  EXPECT_TRUE(report->Results[0].Compensated);
  EXPECT_TRUE(report->Results[0].CompensateError.empty());
  EXPECT_EQ(*applied_, std::vector<std::string>{"a=new"});
}

// Five runs differ in age, cluster, agent and content, so each rule of the lookup has a run that
// it must pass over.
TEST_F(SagaRunnerTest, TheClusterRuleAndTheNewestMentioningRunChooseThePrior) {
  storeRun("oldest", 1, {"a"}, "c1-old");
  storeRun("newer", 2, {"a"}, "c1-newer");
  storeRun("newest-without-a", 3, {"z"}, "none");
  storeRun("other-cluster", 4, {"a"}, "c2", "completed", "web-1", "c2");
  storeRun("other-agent", 5, {"a"}, "agent-2", "completed", "web-2", "c1");

  struct Case {
    std::string cluster;
    std::string want;
  };
  // For "c1" the lookup passes over minute 5 (other agent), minute 4 (other cluster) and minute 3
  // (no a), and takes minute 2. An empty cluster sets no restriction, so minute 4 wins. No run
  // belongs to "c3".
  for (const Case& c : {Case{"c1", "a=c1-newer"}, Case{"", "a=c2"}, Case{"c3", ""}}) {
    SCOPED_TRACE(c.cluster);
    auto found = lookupPriorDecl(Context::Background(), *store_, "web-1", c.cluster, "fake:a");
    ASSERT_TRUE(found) << found.error().message();
    if (c.want.empty()) {
      // Finding no prior is a successful lookup that holds a null declaration, so the two levels
      // are checked separately.
      EXPECT_FALSE(*found);
      continue;
    }
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->Name + "=" + (*found)->Params.at("v").AsString(), c.want);
  }
}

// The 200 runs at minutes 1 to 200 fill the limit, which leaves the run at minute 0, the only
// completed one with a, in place 201 and out of reach.
TEST_F(SagaRunnerTest, OnlyThe200NewestCompletedRunsAreConsulted) {
  storeRun("oldest-with-a", 0, {"a"}, "old");
  for (int i = 1; i <= 200; ++i) storeRun("r" + std::to_string(i), i, {"z"}, "none");
  auto found = lookupPriorDecl(Context::Background(), *store_, "web-1", "", "fake:a");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_FALSE(*found);
  // This run is the newest and mentions a, but it isn't completed, so the lookup still finds
  // nothing.
  storeRun("failed-newest", 300, {"a"}, "failed", "failed");
  found = lookupPriorDecl(Context::Background(), *store_, "web-1", "", "fake:a");
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
}

TEST_F(SagaRunnerTest, CompensationFailuresAreRecordedAndJoined) {
  // The stored a fails to apply again; b has no prior run.
  std::vector<DeclarationPtr> stored = {fake("a", {{"check", "diff"}, {"apply", "fail"}})};
  state::StateRunRecord r;
  r.ID = "old";
  r.Mode = "apply";
  r.AgentID = "web-1";
  r.ClusterID = "c1";
  r.Status = "completed";
  r.StartedAt = Time::Date(2026, 1, 1);
  r.DeclarationsJSON = *declarationsToJSON(stored);
  ASSERT_TRUE(store_->CreateStateRun(Context::Background(), &r));

  // The forward a has no "apply" setting and succeeds; the failure comes when the stored a is
  // applied during compensation.
  auto [report, err] = run({fake("a", {{"check", "diff"}}), fake("b", {{"check", "diff"}}),
                            fake("c", {{"check", "fail"}})});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Results[0].CompensateError.message(), "rollback apply: fake failure");
  // b finds no prior run and is treated as compensated, so a's failure stays with a's own result.
  EXPECT_TRUE(report->Results[1].Compensated);
  EXPECT_TRUE(report->Results[1].CompensateError.empty());
  // The returned error joins the failure that started the compensation with the one that happened
  // during it, so both texts are searched for inside the message.
  EXPECT_NE(err.message().find("check: fake failure"), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("rollback apply: fake failure"), std::string::npos) << err.message();
}

// Cancels its context when the first declaration is done.
class CancelAfterFirst : public RecordingObserver {
 public:
  CancelFunc cancel;
  void Done(const Context& ctx, const DeclarationResult& r) override {
    RecordingObserver::Done(ctx, r);
    // The exchange empties the member before the call, so later declarations that finish don't
    // cancel again.
    if (cancel) std::exchange(cancel, nullptr)();
  }
};

// Cancelling from Done lets a finish and stops the run before b starts, which makes the moment of
// cancellation exact.
TEST_F(SagaRunnerTest, ACancelledContextSkipsTheRestAfterCompensating) {
  storeRun("old", 1, {"a"}, "old");
  CancelAfterFirst observer;
  auto [ctx, cancel] = WithCancel(Context::Background());
  observer.cancel = cancel;
  runner_.Observer = &observer;
  // The empty cluster lets the run stored under "c1" be found as the prior of a.
  auto [report, err] = RunSaga(runner_, ctx, {fake("a", {{"check", "diff"}}), fake("b"), fake("c")},
                               {.History = store_.get(), .AgentID = "web-1", .ClusterID = ""});
  ASSERT_TRUE(report);
  EXPECT_EQ(err.message(), "context canceled");
  EXPECT_TRUE(report->Results[0].Compensated);
  EXPECT_EQ(report->Results[1].Outcome, Outcome::kSkipped);
  EXPECT_EQ(report->Results[2].Error.message(), "context canceled");
  EXPECT_EQ(report->Skipped, 2);
  // The second entry shows that compensation applies the stored a even though the caller's context
  // is already cancelled.
  EXPECT_EQ(*applied_, (std::vector<std::string>{"a=", "a=old"}));
  ASSERT_GE(observer.calls.size(), 2u);
  EXPECT_EQ(observer.calls.back(), "Skip c: context canceled");
  cancel();
}

}  // namespace
}  // namespace qmhub::statemgmt
