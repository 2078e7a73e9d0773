// The command road end to end over the embedded broker: dispatcher, router
// and batch executor against the qmhub-agent-sim test agent.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "config/config.h"
#include "dispatch_testing.h"
#include "kit/encoding.h"
#include "nats/manager.h"
#include "kit/proc_testing.h"

#ifndef QMHUB_AGENT_SIM
#error "QMHUB_AGENT_SIM must name the qmhub-agent-sim program"
#endif

namespace qmhub::controlplane {
namespace {

using testing::Road;
using testing::SQLiteStore;

using Sim = testing::AgentSim;

// Each test gets its own broker, road, dispatcher, router and executor, brought up in dependency
// order: the manager must be running before the dispatcher publishes through it, the router is
// built with the dispatcher, and the executor with both. TearDown stops them the other way round
// and skips whatever a failed SetUp left null.
class AgentSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::NATSConfig c = config::defaultConfig().NATS;
    c.Mode = "embedded";
    c.ClusterName = "test";
    c.Embedded.Port = qmhub::testing::FreePort();
    c.JetStream.StoreDir = dir_.path() + "/js";
    auto m = nats::Manager::New(logging::Logger::Discard(), c);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    manager_ = std::shared_ptr<nats::Manager>(std::move(*m));
    auto st = manager_->Start(Context());
    ASSERT_TRUE(st.has_value()) << st.error().message();
    road_.AddAgent("a1");
    auto cfg = road_.Config();
    cfg.Publisher = manager_;
    cfg.Clock = nullptr;  // real time: the round trip crosses a process
    dispatcher_ = road_.Start(std::move(cfg));
    auto r = NewResponseRouter({.Subscriber = manager_,
                                .Subjects = road_.subjects,
                                .Dispatcher = dispatcher_,
                                .Logger = logging::Logger::Discard()});
    router_ = std::shared_ptr<ResponseRouter>(std::move(*r));
    ASSERT_TRUE(router_->Start(Context()).has_value());
    executor_ = std::shared_ptr<NATSBatchExecutor>(
        std::move(*NewNATSBatchExecutor(dispatcher_, router_, 60 * kSecond)));
  }
  void TearDown() override {
    if (router_) (void)router_->Stop();
    if (dispatcher_) (void)dispatcher_->Stop(Context());
    if (manager_) (void)manager_->Shutdown(Context());
  }
  // The agent id has to be the "a1" that SetUp adds to the road, and the cluster the road's own,
  // or the simulated agent would not be the one addressed. The limit of one command matches the
  // single Execute in each test.
  std::string SimArgs(const std::string& extra) {
    return "--url " + manager_->ClientURL() + " --cluster " + road_.subjects->Cluster() +
           " --agent-id a1 --run-for 60s --max-commands 1 " + extra;
  }

  // Declared before road_, whose store is opened inside it. Members are destroyed in reverse
  // order, so the directory outlasts the store.
  qmhub::testing::TempDir dir_;
  Road road_{SQLiteStore(dir_)};
  std::shared_ptr<nats::Manager> manager_;
  std::shared_ptr<CommandDispatcher> dispatcher_;
  std::shared_ptr<ResponseRouter> router_;
  std::shared_ptr<NATSBatchExecutor> executor_;
};

TEST_F(AgentSimTest, SignedCommandIsAnsweredAndRecorded) {
  // The road's subjects must be the manager's cluster for the agent to hear.
  ASSERT_EQ(road_.subjects->Prefix(), manager_->Subjects().Prefix());
  // The agent gets the same key the road signs with, hex encoded for the command line.
  Sim sim(SimArgs("--hmac-secret " + HexEncode(testing::kSecret) + " --stdout hi --exit-code 0"));
  ASSERT_TRUE(sim.Ready());
  auto r = executor_->Execute(Context(), "b1", "a1", "echo", {"hi"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->Success) << r->Error;
  EXPECT_EQ(r->Stdout, "hi");
  auto all = road_.store_->ListCommands(Context(), {});
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Status, "completed");
  EXPECT_EQ((*all)[0].Stdout, "hi");
  EXPECT_EQ(road_.hooks.Total(), 1u);
  // The agent's own output is searched too, so the single command and reply are confirmed from its
  // side as well as from the store.
  EXPECT_NE(sim.Finish().find("commands=1 rejected=0 replies=1"), std::string::npos);
}

TEST_F(AgentSimTest, WrongKeyIsRejectedByTheAgent) {
  Sim sim(SimArgs("--hmac-secret " + HexEncode("another key")));
  ASSERT_TRUE(sim.Ready());
  // A refusal by the agent comes back as a result with Success false, not as an error of Execute,
  // so has_value() holds here.
  auto r = executor_->Execute(Context(), "b1", "a1", "echo", {});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->Error, "rejected: security: invalid HMAC signature");
  auto all = road_.store_->ListCommands(Context(), {});
  EXPECT_EQ((*all)[0].Status, "failed");
}

}  // namespace
}  // namespace qmhub::controlplane
