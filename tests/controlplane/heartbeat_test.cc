/*
 * Exercises agent heartbeats at four depths: their JSON text, the quick reading of an agent id out
 * of a wire envelope, the handler that turns an envelope into a registry update, and the same
 * handler fed by an embedded NATS broker. The handler tests share a fixture with a SQLite store, a
 * fake clock, a captured log and a recording publisher, and the broker fixture adds a message
 * manager on top of it. Bad heartbeats are judged by their log records, good ones by the stored
 * heartbeat time and by the event that a changed boot id sets off. Where delivery is asynchronous,
 * the tests poll for the outcome before they check the rest.
 */
#include "controlplane/heartbeat.h"

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
  // The 250,000,000 nanoseconds must come out as ".25", with trailing zeros dropped, and the whole
  // number 40 without a decimal point.
  HeartbeatMetrics hb{.AgentID = "a1",
                      .Timestamp = Time::Date(2026, 3, 1, 12, 0, 5, 250'000'000),
                      .CPUPercent = 12.5,
                      .MemPercent = 40,
                      .Disks = {{"/", 71.25}, {"/var", 3}},
                      .BootID = "7f1c"};
  const std::string wire = MarshalHeartbeat(hb);
  // The whole text is compared, so member names, their order and the number format are all pinned
  // here.
  EXPECT_EQ(wire, R"({"agent_id":"a1","ts":"2026-03-01T12:00:05.25Z","cpu_percent":12.5,)"
                  R"("mem_percent":40,"disks":[{"mountpoint":"/","used_percent":71.25},)"
                  R"({"mountpoint":"/var","used_percent":3}],"boot_id":"7f1c"})");
  auto back = UnmarshalHeartbeat(wire);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, hb);

  // An empty disk list and an empty boot id are left out of the text, while percentages of zero
  // are still written.
  HeartbeatMetrics bare{.AgentID = "a2", .Timestamp = Time::Date(2026, 3, 1)};
  EXPECT_EQ(MarshalHeartbeat(bare),
            R"({"agent_id":"a2","ts":"2026-03-01T00:00:00Z","cpu_percent":0,"mem_percent":0})");

  // Unknown members and nulls are ignored; offsets are read into UTC.
  auto loose = UnmarshalHeartbeat(
      R"({"agent_id":"a3","ts":"2026-03-01T13:00:00+01:00","extra":{"x":[1]},"boot_id":null})");
  ASSERT_TRUE(loose) << loose.error().message();
  EXPECT_EQ(loose->AgentID, "a3");
  // 13:00 at offset +01:00 is 12:00 in UTC.
  EXPECT_EQ(loose->Timestamp, Time::Date(2026, 3, 1, 12));
  EXPECT_EQ(loose->BootID, "");

  // A time that its offset carries out of the years 0000 to 9999 has no
  // text form in UTC to write back: the heartbeat is refused.
  for (const char* ts : {"0000-01-01T00:00:00+01:00", "9999-12-31T23:30:00-01:00"}) {
    // Midnight on 0000-01-01 at +01:00 is 23:00 UTC in the year before 0000, and 23:30 on
    // 9999-12-31 at -01:00 is 00:30 UTC in the year 10000.
    auto far = UnmarshalHeartbeat(std::string(R"({"agent_id":"a4","ts":")") + ts + R"("})");
    EXPECT_FALSE(far) << ts;
  }
}

// The glance at a wire envelope must name the agent the full decoding
// names, whatever the layout; bytes it cannot read give nothing.
TEST(HeartbeatPeekTest, GlanceAgreesWithFullDecoding) {
  // Ends in a comma so that a case can append its own payload member, or two of them.
  const std::string head = R"({"message_id":"m1","priority":"normal","cluster_prefix":"qmhub.x",)";
  auto wire = [&](std::string_view payload) {
    return head + R"("payload":)" + std::string(payload) + "}";
  };
  struct Case {
    const char* name;
    std::string wire;
    // No value means that the glance must find no id, which differs from finding an empty one.
    std::optional<std::string> want;
  };
  // The expected ids are in decoded form: escapes are resolved, and the invalid byte 0xFF becomes
  // U+FFFD, which is EF BF BD in UTF-8. With repeated members the last one counts, both for the
  // payload and for the id inside it.
  const std::vector<Case> cases = {
      {"plain", wire(R"({"agent_id":"a1","cpu_percent":1})"), "a1"},
      {"spaces", R"( { "message_id" : "m1" , "priority":"normal" , "cluster_prefix" : "qmhub.x" ,)"
                 "\n\t\"payload\" : { \"ts\" : \"2026-03-01T00:00:00Z\" ,\r\n \"agent_id\" : \"a1\" } } ",
       "a1"},
      {"escaped key", wire(R"({"agent\u005fid":"a2"})"), "a2"},
      {"escaped payload key",
       head + R"("pay\u006coad":{"agent_id":"a2"}})", "a2"},
      {"escapes in the id", wire(R"({"agent_id":"a\u00e9\"x\\"})"), "a\xc3\xa9\"x\\"},
      {"raw UTF-8 in the id", wire("{\"agent_id\":\"ag\xc3\xa9nt\"}"), "ag\xc3\xa9nt"},
      {"invalid UTF-8 in the id", wire("{\"agent_id\":\"a\xff\"}"), "a\xef\xbf\xbd"},
      {"later agent_id wins", wire(R"({"agent_id":"a1","agent_id":"a3"})"), "a3"},
      {"later payload wins", head + R"("payload":{"agent_id":"x"},"payload":{"agent_id":"a4"}})",
       "a4"},
      {"nested ids are not the agent's",
       wire(R"({"disks":[{"agent_id":"no","mountpoint":"/"}],"x":{"agent_id":"no"},"agent_id":"a5"})"),
       "a5"},
      {"only a nested id", wire(R"({"x":{"agent_id":"no"}})"), std::nullopt},
      {"null id", wire(R"({"agent_id":null})"), std::nullopt},
      {"number id", wire(R"({"agent_id":7})"), std::nullopt},
      {"payload a string", wire(R"("{\"agent_id\":\"a1\"}")"), std::nullopt},
      {"payload null", wire("null"), std::nullopt},
      {"no payload", R"({"message_id":"m1","priority":"normal","cluster_prefix":"qmhub.x"})",
       std::nullopt},
      {"not JSON", "not json", std::nullopt},
      {"cut short", wire(R"({"agent_id":"a1")"), std::nullopt},
      // The glance checks nothing: the full decoding refuses this one.
      {"envelope without message id", R"({"priority":"normal","payload":{"agent_id":"a1"}})", "a1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PeekHeartbeatAgentID(c.wire), c.want) << c.name;
    auto env = envelope::Unmarshal(c.wire);
    // Input that the full decoding refuses has nothing to compare with, so only the table's
    // expectation holds for it.
    if (!env) continue;
    auto hb = UnmarshalHeartbeat(env->Payload);
    // A payload such as null, or one with only a nested id, can decode well and leave the id
    // empty. The glance reports that as no value, so the two are compared only when there is an
    // id.
    if (hb && !hb->AgentID.empty()) {
      EXPECT_EQ(PeekHeartbeatAgentID(c.wire), hb->AgentID) << c.name;
    }
  }
  // As agents send them.
  auto env = envelope::New(MarshalHeartbeat({.AgentID = "web-1", .Disks = {{"/", 5}}}),
                           "qmhub.default");
  auto sent = env.Marshal();
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(PeekHeartbeatAgentID(*sent), "web-1");
}

// The handler over a real SQLite store and a started registry.
class HeartbeatHandlerTest : public ::testing::Test {
 protected:
  // Builds from the bottom up: store, counting wrapper, registry, one registered agent, then the
  // handler bound to that registry. An ASSERT that fails here leaves the later members null.
  void SetUp() override {
    state::Config cfg;
    cfg.Backend = state::kBackendSQLite;
    cfg.SQLite.Path = dir_ / "state.db";
    auto s = state::NewStore(&cfg);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    // The registry writes through this wrapper, while the tests read from store_ directly, so a
    // write count tells what the registry did.
    counting_ = std::make_shared<CountingStore>(*store_);
    // The registry runs on the fake clock, so stored heartbeat times can be compared exactly. The
    // interval of an hour is long beside the single minute by which tests move that clock.
    auto cm = NewConnectionManager({.Store = counting_,
                                    .Logger = log_.log,
                                    .HeartbeatInterval = kHour,
                                    .Clock = clock_.AsClock(),
                                    .Publisher = publisher_});
    ASSERT_TRUE(cm) << cm.error().message();
    cm_ = std::move(*cm);
    ASSERT_TRUE(cm_->Start(ctx_));
    // Agent "a1" is known from the start, so a test that sends its heartbeat need not register it.
    state::AgentRecord a;
    a.ID = "a1";
    a.Hostname = "h1";
    ASSERT_TRUE(cm_->Register(ctx_, &a));
    handler_ = HeartbeatHandler(*cm_, log_.log);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, when the registry may not have
    // been made.
    if (cm_) {
      EXPECT_TRUE(cm_->Stop(ctx_));
    }
  }

  // Calls the handler on the test's own thread with no broker between, so its effects can be
  // checked as soon as it returns. The status is the handler's own; a dropped heartbeat gives
  // success too and shows only in the log.
  Status deliver(std::string payload) {
    auto env = envelope::New(std::move(payload), "qmhub.default");
    return handler_(ctx_, "qmhub.default.agent.heartbeat", env);
  }
  // Reads the result without checking it, so the id must be that of a registered agent.
  Time storedHeartbeat(const std::string& id) {
    return store_->GetAgent(ctx_, id)->LastHeartbeatAt;
  }

  // Members are destroyed in reverse order: the handler goes before the registry it was made from,
  // and the registry before the publisher, stores, log and clock.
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
  // Moves the clock off the registration time, so that a heartbeat taken by mistake would change
  // the stored time.
  clock_.Advance(kMinute);
  const Time before = storedHeartbeat("a1");
  const int writes = counting_->Writes();
  size_t n = 0;
  for (const char* p : payloads) {
    // The envelope keeps the payload bytes as given, even when it is no JSON.
    EXPECT_TRUE(deliver(p)) << p;
    auto warns = log_.Records("server: heartbeat unmarshal");
    // The count must grow by exactly one per payload, which ties the last record to the payload
    // just delivered.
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
  // A null payload decodes to a heartbeat with no members set, so it ends as a missing id and not
  // as a decoding failure.
  EXPECT_TRUE(deliver("null"));
  auto missing = log_.Records("server: heartbeat missing agent_id");
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0]["level"], "WARN");

  EXPECT_TRUE(deliver(R"({"agent_id":"ghost","boot_id":"b"})"));
  auto unknown = log_.Records("server: heartbeat from unregistered agent");
  ASSERT_EQ(unknown.size(), 1u);
  // An unknown agent is logged at DEBUG, whereas a missing id is a WARN.
  EXPECT_EQ(unknown[0]["level"], "DEBUG");
  EXPECT_EQ(unknown[0]["agent_id"], "ghost");
  // Compared before Disable is called below, so the count covers only the heartbeats without an id
  // and the one from the unknown agent.
  EXPECT_EQ(counting_->Writes(), writes);
  EXPECT_TRUE(Is(store_->GetAgent(ctx_, "ghost").error(), state::kErrNotFound));
  EXPECT_TRUE(log_.Records("server: heartbeat update").empty());

  ASSERT_TRUE(cm_->Disable(ctx_, "a1"));
  // The registry's refusal does not come back as the handler's status; it appears as the "err"
  // member of the warning.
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
  // The heartbeat carries the real time while the registry runs on the fake clock, so this shows
  // that the time of receipt is stored and not the agent's own timestamp.
  EXPECT_EQ(storedHeartbeat("a1"), clock_.Now());
  hb.BootID = "b2";
  EXPECT_TRUE(deliver(MarshalHeartbeat(hb)));
  // Two heartbeats give one event: "b1" is the first boot id seen and announces nothing, and the
  // change to "b2" does. Event data holds JSON text, hence the quotes around the old id.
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
    // A fatal failure in the base SetUp only returns from that function, so it has to be looked
    // for here before going on.
    if (HasFatalFailure()) return;
    auto cfg = config::defaultConfig().NATS;
    cfg.Mode = "embedded";
    // A free port and a store directory inside the test's temporary directory keep the broker
    // apart from others on the same machine.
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
      // The broker goes down before the registry that its messages feed. Shutdown must succeed a
      // second time as well, since SubscribeFailureIsWrapped has already called it by then.
      EXPECT_TRUE(nats_->Shutdown(ctx_));
    }
    HeartbeatHandlerTest::TearDown();
  }
  Status publish(const HeartbeatMetrics& hb) {
    auto env = envelope::New(MarshalHeartbeat(hb), nats_->Subjects().Prefix());
    return nats_->PublishEnvelope(ctx_, nats_->Subjects().AgentHeartbeat(), env);
  }
  // Registers agent-0 … agent-(n-1) and returns their ids.
  std::vector<std::string> registerAgents(int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      state::AgentRecord a;
      a.ID = "agent-" + std::to_string(i);
      // ASSERT macros cannot be used in a function that returns a value, so a failure here is not
      // fatal and callers check HasFailure() afterwards.
      EXPECT_TRUE(cm_->Register(ctx_, &a));
      ids.push_back(a.ID);
    }
    return ids;
  }

  std::unique_ptr<nats::Manager> nats_;
};

TEST_F(HeartbeatOverNATSTest, HeartbeatsReachRegistryAndStore) {
  auto sub = SubscribeHeartbeats(*nats_, nats_->Subjects().AgentHeartbeat(), *cm_, log_.log);
  ASSERT_TRUE(sub) << sub.error().message();

  clock_.Advance(kMinute);
  ASSERT_TRUE(publish({.AgentID = "a1", .Timestamp = Time::Now(), .BootID = "b1"}));
  // Delivery happens on other threads, so the result is polled for. Once this holds, "b1" is on
  // record and the later "b2" must count as a reboot.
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

// Every agent's k-th heartbeat is published before any agent's (k+1)-th,
// each with boot id "boot-k", while store writes take a varying while: every
// heartbeat after an agent's first announces a reboot from the one before,
// so the announcements show each agent's heartbeats written all and in order.
TEST_F(HeartbeatOverNATSTest, EachAgentsHeartbeatsAreWrittenAllAndInOrder) {
  constexpr int kAgents = 40;
  constexpr int kEach = 12;
  const std::vector<std::string> ids = registerAgents(kAgents);
  if (HasFailure()) return;
  // Set after the agents are registered, so only the heartbeat writes are slowed.
  counting_->SetWriteDelay(2 * kMillisecond);
  auto sub = SubscribeHeartbeats(*nats_, nats_->Subjects().AgentHeartbeat(), *cm_, log_.log);
  ASSERT_TRUE(sub) << sub.error().message();
  for (int k = 0; k < kEach; ++k) {
    for (const auto& id : ids) {
      ASSERT_TRUE(publish({.AgentID = id, .Timestamp = Time::Now(),
                           .BootID = "boot-" + std::to_string(k)}));
    }
  }
  // An agent's first heartbeat announces nothing, so 40 agents with 12 heartbeats make 40 × 11 =
  // 440 events.
  ASSERT_TRUE(qmhub::testing::Eventually(
      [&] { return publisher_->Published().size() == size_t{kAgents} * (kEach - 1); }));
  ASSERT_TRUE((*sub)->Unsubscribe());

  std::map<std::string, std::vector<std::string>> seen;  // agent: "old>new", in order
  for (const auto& ev : publisher_->Published()) {
    // Both ids keep their JSON quotes, so an entry reads "boot-0">"boot-1", the same form as the
    // expected list below. A lost or swapped heartbeat would break the chain of old and new ids.
    seen[ev.Source].push_back(ev.Data.at("old_boot_id") + ">" + ev.Data.at("new_boot_id"));
  }
  std::vector<std::string> want;
  for (int k = 1; k < kEach; ++k) {
    want.push_back(fmt::format(R"("boot-{}">"boot-{}")", k - 1, k));
  }
  ASSERT_EQ(seen.size(), ids.size());
  for (const auto& id : ids) EXPECT_EQ(seen[id], want) << id;
  EXPECT_TRUE(log_.Records("server: heartbeat update").empty());
  // The wait above ends as soon as 440 events are there; counting again after Unsubscribe catches
  // surplus ones that came later.
  EXPECT_EQ(publisher_->Published().size(), size_t{kAgents} * (kEach - 1));
}

// Bytes that are no heartbeat envelope are refused as a subscriber refuses
// them, before anything is written, also when they name a known agent.
TEST_F(HeartbeatOverNATSTest, RefusesWhatDoesNotDecode) {
  auto sub = SubscribeHeartbeats(*nats_, nats_->Subjects().AgentHeartbeat(), *cm_, log_.log);
  ASSERT_TRUE(sub) << sub.error().message();
  // A plain client connection sends the bytes exactly as given, whereas the manager's publish
  // takes an envelope and encodes it.
  natsConnection* raw = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&raw, nats_->ClientURL().c_str()), NATS_OK);
  const std::string subject = nats_->Subjects().AgentHeartbeat();
  const std::string head = R"({"message_id":"m1","priority":"normal","cluster_prefix":"qmhub.default",)";
  struct Case {
    std::string wire;
    // The log message by which the refusal is recognised; it also tells whether the envelope or
    // the heartbeat inside it was at fault.
    const char* refusal;
  };
  // The first four fail as envelopes: no JSON, no message id, an unknown priority, and a space in
  // the message id. The last two are sound envelopes whose payload is refused.
  const Case cases[] = {
      {"not json", "nats: subscriber decode failed"},
      {R"({"priority":"normal","cluster_prefix":"qmhub.default","payload":{"agent_id":"a1"}})",
       "nats: subscriber decode failed"},
      {R"({"message_id":"m1","priority":"urgent","cluster_prefix":"qmhub.default","payload":{"agent_id":"a1"}})",
       "nats: subscriber decode failed"},
      {R"({"message_id":"m 1","priority":"normal","cluster_prefix":"qmhub.default","payload":{"agent_id":"a1"}})",
       "nats: subscriber decode failed"},
      {head + R"("payload":{"agent_id":"a1","cpu_percent":"high"}})", "server: heartbeat unmarshal"},
      {head + R"("payload":{"cpu_percent":1}})", "server: heartbeat missing agent_id"},
  };
  std::map<std::string, size_t> want;
  clock_.Advance(kMinute);
  const Time before = storedHeartbeat("a1");
  const int writes = counting_->Writes();
  for (const auto& c : cases) {
    ASSERT_EQ(natsConnection_Publish(raw, subject.c_str(), c.wire.data(),
                                     static_cast<int>(c.wire.size())),
              NATS_OK);
    // Adds up to four decoding failures, one unmarshal warning and one missing id.
    ++want[c.refusal];
  }
  // Flush returns after the server has answered, so the messages have left the client's buffer
  // before the wait for log records begins.
  ASSERT_EQ(natsConnection_Flush(raw), NATS_OK);
  for (const auto& [refusal, n] : want) {
    EXPECT_TRUE(qmhub::testing::Eventually([&] { return log_.Records(refusal).size() == n; }))
        << refusal;
  }
  for (const auto& r : log_.Records("nats: subscriber decode failed")) {
    EXPECT_EQ(r["level"], "WARN");
    EXPECT_EQ(r["subject"], subject);
  }
  // Checked only after the expected refusals are in the log; any earlier, an unchanged count could
  // just mean that the messages had not been handled yet.
  EXPECT_EQ(counting_->Writes(), writes);
  EXPECT_EQ(storedHeartbeat("a1"), before);

  // The agent's lane goes on after its refusals.
  const std::string good = head + R"("payload":{"agent_id":"a1"}})";
  ASSERT_EQ(natsConnection_Publish(raw, subject.c_str(), good.data(), static_cast<int>(good.size())),
            NATS_OK);
  ASSERT_EQ(natsConnection_Flush(raw), NATS_OK);
  // The clock was moved a minute on before the refused messages, so the stored time can reach its
  // present value only through this good heartbeat.
  EXPECT_TRUE(qmhub::testing::Eventually([&] { return storedHeartbeat("a1") == clock_.Now(); }));
  natsConnection_Destroy(raw);
  ASSERT_TRUE((*sub)->Unsubscribe());
}

// A subscriber with decoded delivery only, through the manager; counts the
// messages its handler has taken.
class DecodedOnlySubscriber final : public nats::Subscriber {
 public:
  explicit DecodedOnlySubscriber(nats::Manager& m) : m_(m) {}
  Result<std::unique_ptr<nats::Subscription>> Subscribe(std::string_view subject,
                                                        nats::MessageHandler handler) override {
    // The callback holds a pointer to this object, which therefore has to outlive the
    // subscription.
    return m_.Subscribe(subject, [this, handler = std::move(handler)](
                                     const Context& ctx, std::string_view subj,
                                     const envelope::Envelope& env) {
      Status st = handler(ctx, subj, env);
      // Counted after the handler returns, so reaching a total means that many envelopes have been
      // handed over in full. The counter is atomic because the test's thread reads it while
      // deliveries go on.
      ++taken;
      return st;
    });
  }
  std::atomic<int> taken{0};

 private:
  nats::Manager& m_;
};

// Heartbeats taken from the bus but not yet written when Unsubscribe is
// called are written before it returns; over a subscriber without raw
// delivery, which hands each envelope on encoded again.
TEST_F(HeartbeatOverNATSTest, UnsubscribeWritesWhatArrived) {
  constexpr int kAgents = 5;
  constexpr int kEach = 8;
  const std::vector<std::string> ids = registerAgents(kAgents);
  if (HasFailure()) return;
  // Heartbeat writes hold until the gate opens, so the rest pile up.
  std::promise<void> gate;
  // A shared future lets several writing threads wait on the one gate.
  std::shared_future<void> open = gate.get_future().share();
  counting_->after_write = [open](std::string_view op) {
    // The hook runs after the write, so a thread held here has already stored its heartbeat.
    if (op == "UpdateAgentHeartbeat") open.wait();
  };
  // Taken after the registrations, so that their writes do not count towards the heartbeats'.
  const int writes = counting_->Writes();

  DecodedOnlySubscriber decoded(*nats_);
  auto sub = SubscribeHeartbeats(decoded, nats_->Subjects().AgentHeartbeat(), *cm_, log_.log);
  ASSERT_TRUE(sub) << sub.error().message();
  for (int k = 0; k < kEach; ++k) {
    for (const auto& id : ids) {
      ASSERT_TRUE(publish({.AgentID = id, .Timestamp = Time::Now(),
                           .BootID = "boot-" + std::to_string(k)}));
    }
  }
  ASSERT_TRUE(qmhub::testing::Eventually([&] { return decoded.taken == kAgents * kEach; }));
  // All 40 heartbeats have been taken while fewer than 40 are written, which proves that there is
  // a backlog for Unsubscribe to deal with.
  EXPECT_LT(counting_->Writes() - writes, kAgents * kEach);

  // Unsubscribe has to wait for writes that are held at the gate. Called on this thread before the
  // gate opens, it would never return, so it gets a thread of its own.
  std::thread stopper([&] { EXPECT_TRUE((*sub)->Unsubscribe()); });
  // Gives Unsubscribe the chance to begin first; the outcome is the same
  // either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gate.set_value();
  stopper.join();
  // No polling here: once Unsubscribe has returned, all 5 × 8 = 40 writes must be done, with 5 × 7
  // = 35 reboot events among them.
  EXPECT_EQ(counting_->Writes() - writes, kAgents * kEach);
  EXPECT_EQ(publisher_->Published().size(), size_t{kAgents} * (kEach - 1));
  for (const auto& id : ids) {
    auto r = cm_->Get(ctx_, id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->LastHeartbeatAt, clock_.Now()) << id;
  }
}

TEST_F(HeartbeatOverNATSTest, SubscribeFailureIsWrapped) {
  // With the broker already shut down, the subscription has to fail at once.
  ASSERT_TRUE(nats_->Shutdown(ctx_));
  auto sub = SubscribeHeartbeats(*nats_, "qmhub.default.agent.heartbeat", *cm_, log_.log);
  ASSERT_FALSE(sub);
  // The manager's own message is kept at the end, behind a prefix that names the step that failed.
  EXPECT_EQ(sub.error().message(), "server: heartbeat subscribe: nats: shut down");
}

}  // namespace
}  // namespace qmhub::controlplane
