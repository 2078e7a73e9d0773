#include "controlplane/heartbeat.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "config/config.h"
#include "controlplane/registry_testing.h"
#include "envelope/envelope.h"
#include "kit/proc_testing.h"
#include "nats/manager.h"
#include "state/store.h"

namespace qmhub::controlplane {
namespace {

using testing::CapturedLog;
using testing::CountingStore;
using testing::FakeClock;
using testing::RecordingEventPublisher;

TEST(HeartbeatPayloadTest, RoundTripAndLeftOutMembers) {
  HeartbeatMetrics hb{.AgentID = "a1",
                      .Timestamp = Time::Date(2026, 3, 1, 12, 0, 5, 250'000'000),
                      .CPUPercent = 12.5,
                      .MemPercent = 40,
                      .Disks = {{"/", 71.25}, {"/var", 3}},
                      .BootID = "7f1c"};
  const std::string wire = MarshalHeartbeat(hb);
  EXPECT_EQ(wire, R"({"agent_id":"a1","ts":"2026-03-01T12:00:05.25Z","cpu_percent":12.5,)"
                  R"("mem_percent":40,"disks":[{"mountpoint":"/","used_percent":71.25},)"
                  R"({"mountpoint":"/var","used_percent":3}],"boot_id":"7f1c"})");
  auto back = UnmarshalHeartbeat(wire);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, hb);

  HeartbeatMetrics bare{.AgentID = "a2", .Timestamp = Time::Date(2026, 3, 1)};
  EXPECT_EQ(MarshalHeartbeat(bare),
            R"({"agent_id":"a2","ts":"2026-03-01T00:00:00Z","cpu_percent":0,"mem_percent":0})");

  // Unknown members and nulls are ignored; offsets are read into UTC.
  auto loose = UnmarshalHeartbeat(
      R"({"agent_id":"a3","ts":"2026-03-01T13:00:00+01:00","extra":{"x":[1]},"boot_id":null})");
  ASSERT_TRUE(loose) << loose.error().message();
  EXPECT_EQ(loose->AgentID, "a3");
  EXPECT_EQ(loose->Timestamp, Time::Date(2026, 3, 1, 12));
  EXPECT_EQ(loose->BootID, "");
}

// The handler over a real SQLite store and a started registry.
class HeartbeatHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state::Config cfg;
    cfg.Backend = state::kBackendSQLite;
    cfg.SQLite.Path = dir_ / "state.db";
    auto s = state::NewStore(&cfg);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    counting_ = std::make_shared<CountingStore>(*store_);
    auto cm = NewConnectionManager({.Store = counting_,
                                    .Logger = log_.log,
                                    .HeartbeatInterval = kHour,
                                    .Clock = clock_.AsClock(),
                                    .Publisher = publisher_});
    ASSERT_TRUE(cm) << cm.error().message();
    cm_ = std::move(*cm);
    ASSERT_TRUE(cm_->Start(ctx_));
    state::AgentRecord a;
    a.ID = "a1";
    a.Hostname = "h1";
    ASSERT_TRUE(cm_->Register(ctx_, &a));
    handler_ = HeartbeatHandler(*cm_, log_.log);
  }
  void TearDown() override {
    if (cm_) {
      EXPECT_TRUE(cm_->Stop(ctx_));
    }
  }

  Status deliver(std::string payload) {
    auto env = envelope::New(std::move(payload), "qmhub.default");
    return handler_(ctx_, "qmhub.default.agent.heartbeat", env);
  }
  Time storedHeartbeat(const std::string& id) {
    return store_->GetAgent(ctx_, id)->LastHeartbeatAt;
  }

  qmhub::testing::TempDir dir_;
  Context ctx_;
  FakeClock clock_;
  CapturedLog log_;
  std::shared_ptr<state::Store> store_;
  std::shared_ptr<CountingStore> counting_;
  std::shared_ptr<RecordingEventPublisher> publisher_ = std::make_shared<RecordingEventPublisher>();
  std::unique_ptr<ConnectionManager> cm_;
  nats::MessageHandler handler_;
};

TEST_F(HeartbeatHandlerTest, MalformedPayloadsAreDroppedWithAWarning) {
  const char* payloads[] = {
      "",
      "not json",
      "[1,2]",
      R"("a1")",
      R"({"agent_id":7})",
      R"({"agent_id":"a1","cpu_percent":"high"})",
      R"({"agent_id":"a1","mem_percent":true})",
      R"({"agent_id":"a1","ts":"yesterday"})",
      R"({"agent_id":"a1","ts":1767225600})",
      R"({"agent_id":"a1","disks":{"mountpoint":"/"}})",
      R"({"agent_id":"a1","disks":[{"mountpoint":"/","used_percent":"full"}]})",
      R"({"agent_id":"a1","boot_id":["b"]})",
  };
  clock_.Advance(kMinute);
  const Time before = storedHeartbeat("a1");
  const int writes = counting_->Writes();
  size_t n = 0;
  for (const char* p : payloads) {
    // The envelope keeps the payload bytes as given, even when it is no JSON.
    EXPECT_TRUE(deliver(p)) << p;
    auto warns = log_.Records("server: heartbeat unmarshal");
    ASSERT_EQ(warns.size(), ++n) << p;
    EXPECT_EQ(warns.back()["level"], "WARN");
    EXPECT_FALSE(warns.back().value("err", "").empty()) << p;
  }
  EXPECT_EQ(counting_->Writes(), writes);
  EXPECT_EQ(storedHeartbeat("a1"), before);
  // Nothing but the warnings was logged for them.
  const size_t start_lines = log_.Records("controlplane: connection manager started").size();
  EXPECT_EQ(log_.writer->Lines().size(), start_lines + n);
}

TEST_F(HeartbeatHandlerTest, MissingAgentIDUnknownAgentAndDisabledAgent) {
  const int writes = counting_->Writes();
  EXPECT_TRUE(deliver(R"({"cpu_percent":3})"));
  EXPECT_TRUE(deliver("null"));
  auto missing = log_.Records("server: heartbeat missing agent_id");
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0]["level"], "WARN");

  EXPECT_TRUE(deliver(R"({"agent_id":"ghost","boot_id":"b"})"));
  auto unknown = log_.Records("server: heartbeat from unregistered agent");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0]["level"], "DEBUG");
  EXPECT_EQ(unknown[0]["agent_id"], "ghost");
  EXPECT_EQ(counting_->Writes(), writes);
  EXPECT_TRUE(Is(store_->GetAgent(ctx_, "ghost").error(), state::kErrNotFound));
  EXPECT_TRUE(log_.Records("server: heartbeat update").empty());

  ASSERT_TRUE(cm_->Disable(ctx_, "a1"));
  EXPECT_TRUE(deliver(R"({"agent_id":"a1"})"));
  auto update = log_.Records("server: heartbeat update");
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(update[0]["level"], "WARN");
  EXPECT_EQ(update[0]["agent_id"], "a1");
  EXPECT_EQ(update[0]["err"], "controlplane: agent disabled");
}

TEST_F(HeartbeatHandlerTest, GoodHeartbeatMovesTimeAndCarriesBootID) {
  clock_.Advance(kMinute);
  HeartbeatMetrics hb{.AgentID = "a1", .Timestamp = Time::Now(), .BootID = "b1"};
  EXPECT_TRUE(deliver(MarshalHeartbeat(hb)));
  EXPECT_EQ(storedHeartbeat("a1"), clock_.Now());
  hb.BootID = "b2";
  EXPECT_TRUE(deliver(MarshalHeartbeat(hb)));
  ASSERT_EQ(publisher_->Published().size(), 1u);
  EXPECT_EQ(publisher_->Published()[0].Data.at("old_boot_id"), R"("b1")");
  // Metrics of the heartbeat do not reach the agent record.
  EXPECT_FALSE(store_->GetAgent(ctx_, "a1")->Metrics.has_value());
}

// ---- over a real broker ----

class HeartbeatOverNATSTest : public HeartbeatHandlerTest {
 protected:
  void SetUp() override {
    HeartbeatHandlerTest::SetUp();
    if (HasFatalFailure()) return;
    auto cfg = config::defaultConfig().NATS;
    cfg.Mode = "embedded";
    cfg.Embedded.Port = qmhub::testing::FreePort();
    cfg.JetStream.StoreDir = dir_ / "js";
    auto m = nats::Manager::New(logging::Logger::Discard(), cfg);
    ASSERT_TRUE(m) << m.error().message();
    nats_ = std::move(*m);
    auto st = nats_->Start(ctx_);
    ASSERT_TRUE(st) << st.error().message();
  }
  void TearDown() override {
    if (nats_) {
      EXPECT_TRUE(nats_->Shutdown(ctx_));
    }
    HeartbeatHandlerTest::TearDown();
  }
  Status publish(const HeartbeatMetrics& hb) {
    auto env = envelope::New(MarshalHeartbeat(hb), nats_->Subjects().Prefix());
    return nats_->PublishEnvelope(ctx_, nats_->Subjects().AgentHeartbeat(), env);
  }

  std::unique_ptr<nats::Manager> nats_;
};

TEST_F(HeartbeatOverNATSTest, HeartbeatsReachRegistryAndStore) {
  auto sub = SubscribeHeartbeats(*nats_, nats_->Subjects().AgentHeartbeat(), *cm_, log_.log);
  ASSERT_TRUE(sub) << sub.error().message();

  clock_.Advance(kMinute);
  ASSERT_TRUE(publish({.AgentID = "a1", .Timestamp = Time::Now(), .BootID = "b1"}));
  ASSERT_TRUE(qmhub::testing::Eventually([&] { return storedHeartbeat("a1") == clock_.Now(); }));
  ASSERT_TRUE(publish({.AgentID = "ghost", .Timestamp = Time::Now()}));
  ASSERT_TRUE(publish({.AgentID = "a1", .Timestamp = Time::Now(), .BootID = "b2"}));
  ASSERT_TRUE(qmhub::testing::Eventually([&] { return publisher_->Published().size() == 1; }));
  // One agent's heartbeats keep their order; different agents' may not.
  EXPECT_TRUE(qmhub::testing::Eventually([&] {
    return log_.Records("server: heartbeat from unregistered agent").size() == 1u;
  }));
  EXPECT_EQ(publisher_->Published()[0].Source, "a1");
  EXPECT_EQ(cm_->Get(ctx_, "a1")->LastHeartbeatAt, clock_.Now());

  ASSERT_TRUE((*sub)->Unsubscribe());
}

TEST_F(HeartbeatOverNATSTest, SubscribeFailureIsWrapped) {
  ASSERT_TRUE(nats_->Shutdown(ctx_));
  auto sub = SubscribeHeartbeats(*nats_, "qmhub.default.agent.heartbeat", *cm_, log_.log);
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().message(), "server: heartbeat subscribe: nats: shut down");
}

}  // namespace
}  // namespace qmhub::controlplane
