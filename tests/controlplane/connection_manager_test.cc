/*
 * Exercises the agent registry, which keeps a cache of agent records in step with a store, for the
 * most part once per store dialect. The registry works through a wrapper that can count and delay
 * writes, inject failures and call a hook after a write, while assertions read the bare store, so
 * both sides can be compared. A fake clock is advanced by the tests, which then call SweepStale to
 * turn silent agents stale. The registry takes changes only between Start and Stop. The closing
 * tests overlap status changes, heartbeats and sweeps.
 */
#include "controlplane/connection_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "controlplane/heartbeat.h"
#include "controlplane/registry_testing.h"
#include "state/store_fixture.h"

namespace qmhub::controlplane {
namespace {

using testing::CapturedLog;
using testing::CountingStore;
using testing::FakeClock;
using testing::RecordingEventPublisher;

// The hostname is built from r.ID, not from id, which has been moved from by then. Status is left
// empty unless given, since Register sets it to connected itself; a status matters for records put
// straight into the store.
state::AgentRecord agent(std::string id, std::string status = "") {
  state::AgentRecord r;
  r.ID = std::move(id);
  r.Hostname = r.ID + ".example.test";
  r.OS = "linux";
  r.Architecture = "amd64";
  r.IPAddresses = std::vector<std::string>{"10.0.0.7"};
  r.Labels = state::StringMap{{"role", "web"}};
  r.Status = std::move(status);
  return r;
}

// A registry over a real store of each dialect, a fake clock and a captured
// log. The sweep period is long so that only the test drives the sweep.
class RegistryTest : public state::testing::DialectStoreTest {
 protected:
  void SetUp() override {
    DialectStoreTest::SetUp();
    // When the base fixture has skipped or failed there may be no store to wrap, so nothing more
    // is set up.
    if (IsSkipped() || HasFatalFailure()) return;
    counting_ = std::make_shared<CountingStore>(store());
    publisher_ = std::make_shared<RecordingEventPublisher>();
  }
  void TearDown() override {
    // Empty when SetUp was skipped or a test built no registry. A test that has already stopped
    // its registry passes as well, since a second Stop succeeds.
    if (cm_) {
      EXPECT_TRUE(cm_->Stop(Context::Background()));
    }
    cm_.reset();
  }

  // Builds the registry (stale threshold default 3) and starts it.
  ConnectionManager& Registry(Duration interval = kHour, bool with_publisher = true) {
    // Replaces, and so destroys, any registry held before; a test that simulates a restart stops
    // the old one first. Held in cm_ before Start, so TearDown also stops a registry that failed
    // to start.
    cm_ = makeRegistry(interval, with_publisher);
    auto st = cm_->Start(ctx());
    EXPECT_TRUE(st) << st.error().message();
    return *cm_;
  }
  std::unique_ptr<ConnectionManager> makeRegistry(Duration interval = kHour,
                                                  bool with_publisher = true) {
    // The default interval of one hour goes with a threshold of 1, so an agent is stale after one
    // silent hour. For other intervals the threshold is passed as 0 and the registry's default of
    // 3 applies: an interval of zero gives 10s times 3, and 20ms gives 60ms.
    auto cm = NewConnectionManager({.Store = counting_,
                                    .Logger = log_.log,
                                    .HeartbeatInterval = interval,
                                    .StaleThreshold = interval == kHour ? 1 : 0,
                                    .Clock = clock_.AsClock(),
                                    .Monotonic = clock_.AsMonotonic(),
                                    .Publisher = with_publisher ? publisher_ : nullptr});
    EXPECT_TRUE(cm) << cm.error().message();
    return std::move(*cm);
  }

  // Reads the store beneath counting_, so injected failures do not reach it. A missing agent fails
  // the test and yields an empty record, so the caller can still compare its fields.
  state::AgentRecord stored(const std::string& id) {
    auto r = store().GetAgent(ctx(), id);
    EXPECT_TRUE(r) << id << ": " << r.error().message();
    return r ? *r : state::AgentRecord{};
  }
  std::string cachedStatus(const std::string& id) {
    auto r = cm_->Get(ctx(), id);
    // An error comes back in angle brackets, which matches no status name and shows the reason in
    // the failed comparison.
    return r ? r->Status : "<" + r.error().message() + ">";
  }
  void registerAgent(const std::string& id) {
    auto rec = agent(id);
    auto st = cm_->Register(ctx(), &rec);
    // ASSERT_TRUE leaves only this helper; the calling test goes on after a failed registration.
    ASSERT_TRUE(st) << st.error().message();
  }

  // Feeds both the registry's clock and its monotonic clock, so silence grows by Advance and not
  // by the time a test takes.
  FakeClock clock_;
  CapturedLog log_;
  std::shared_ptr<CountingStore> counting_;
  std::shared_ptr<RecordingEventPublisher> publisher_;
  // Declared last and therefore destroyed first, while the store wrapper, log and publisher are
  // still there.
  std::unique_ptr<ConnectionManager> cm_;
};

TEST(NewConnectionManagerTest, ValidatesAndFillsDefaults) {
  struct Case {
    const char* name;
    bool with_store;
    Duration interval;
    int threshold;
    const char* err;
  };
  // Each case breaks one input and keeps the others valid, so the message can come from that input
  // alone. The negative interval of -1500ms is reported as "-1.5s".
  const Case cases[] = {
      {"no store", false, Duration::zero(), 0, "controlplane: Store is required"},
      {"negative interval", true, -1500 * kMillisecond, 0,
       "controlplane: HeartbeatInterval must be >= 0, got -1.5s"},
      {"negative threshold", true, Duration::zero(), -2,
       "controlplane: StaleThreshold must be >= 0, got -2"},
  };
  qmhub::testing::TempDir dir;
  state::Config cfg;
  cfg.Backend = state::kBackendSQLite;
  cfg.SQLite.Path = dir / "state.db";
  auto store = state::NewStore(&cfg);
  ASSERT_TRUE(store) << store.error().message();
  std::shared_ptr<state::Store> shared = std::move(*store);
  for (const auto& c : cases) {
    auto cm = NewConnectionManager({.Store = c.with_store ? shared : nullptr,
                                    .HeartbeatInterval = c.interval,
                                    .StaleThreshold = c.threshold});
    ASSERT_FALSE(cm) << c.name;
    EXPECT_EQ(cm.error().message(), c.err) << c.name;
  }
  // Zero interval and threshold are not errors but stand for the defaults: 10s times 3 gives a
  // StaleAfter of 30s.
  auto cm = NewConnectionManager({.Store = shared});
  ASSERT_TRUE(cm);
  EXPECT_EQ((*cm)->HeartbeatInterval(), 10 * kSecond);
  EXPECT_EQ((*cm)->StaleThreshold(), 3);
  EXPECT_EQ((*cm)->StaleAfter(), 30 * kSecond);
}

// Both agents are in the store before Start, which loads them whatever their status. The interval
// of zero is logged as the 10s actually in use.
TEST_P(RegistryTest, StartLoadsStoredAgentsAndLogs) {
  auto a = agent("a1", "connected");
  a.RegisteredAt = clock_.Now();
  ASSERT_TRUE(store().CreateAgent(ctx(), &a));
  auto p = agent("p1", "pending");
  ASSERT_TRUE(store().CreateAgent(ctx(), &p));

  cm_ = makeRegistry(Duration::zero());
  ASSERT_TRUE(cm_->Start(ctx()));
  EXPECT_EQ(cm_->Counts(), (Counts{.Total = 2, .Pending = 1, .Connected = 1}));
  auto logs = log_.Records("controlplane: connection manager started");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["level"], "INFO");
  EXPECT_EQ(logs[0]["agents"], 2);
  EXPECT_EQ(logs[0]["heartbeat_interval"], "10s");
  EXPECT_EQ(logs[0]["stale_threshold"], 3);
}

// Defaults (10s x 3): 31s of silence is stale, 29s is not; pending and
// disabled agents never go stale.
TEST_P(RegistryTest, SweepMarksSilentConnectedAgentsStale) {
  cm_ = makeRegistry(Duration::zero());
  ASSERT_TRUE(cm_->Start(ctx()));
  auto p = agent("pending-1", "pending");
  ASSERT_TRUE(store().CreateAgent(ctx(), &p));  // enrolled, not yet registered
  registerAgent("quiet");
  registerAgent("recent");
  registerAgent("off");
  ASSERT_TRUE(cm_->Disable(ctx(), "off"));
  clock_.Advance(2 * kSecond);
  // An empty boot id is accepted: the beat renews the agent's time without saying anything about a
  // reboot.
  ASSERT_TRUE(cm_->Heartbeat(ctx(), "recent", ""));
  clock_.Advance(29 * kSecond);  // quiet: 31s, recent: 29s

  cm_->SweepStale(ctx());
  EXPECT_EQ(stored("quiet").Status, "stale");
  EXPECT_EQ(cachedStatus("quiet"), "stale");
  EXPECT_EQ(stored("recent").Status, "connected");
  EXPECT_EQ(cachedStatus("recent"), "connected");
  EXPECT_EQ(stored("off").Status, "disabled");
  EXPECT_EQ(cachedStatus("off"), "disabled");

  auto marked = log_.Records("controlplane: agent marked stale");
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(marked[0]["level"], "INFO");
  EXPECT_EQ(marked[0]["agent_id"], "quiet");

  // A second sweep finds nothing new to mark.
  cm_->SweepStale(ctx());
  // Still the one record from the first sweep, because an agent that is already stale is not
  // marked again.
  EXPECT_EQ(log_.Records("controlplane: agent marked stale").size(), 1u);

  // The stale agent beats again: heartbeat time and status are written.
  ASSERT_TRUE(cm_->Heartbeat(ctx(), "quiet", ""));
  EXPECT_EQ(stored("quiet").Status, "connected");
  EXPECT_EQ(stored("quiet").LastHeartbeatAt, clock_.Now());
  EXPECT_EQ(cachedStatus("quiet"), "connected");
  auto recovered = log_.Records("controlplane: agent recovered from stale");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0]["agent_id"], "quiet");
}

TEST_P(RegistryTest, StoredConnectedAgentGoesStaleAfterRestartWithoutHeartbeats) {
  // The agent reaches the registry by being loaded at Start, not by Register. Its stored connected
  // status must not shield it from the sweep when no heartbeat follows.
  auto a = agent("old", "connected");
  a.RegisteredAt = clock_.Now();
  a.LastHeartbeatAt = clock_.Now();
  ASSERT_TRUE(store().CreateAgent(ctx(), &a));
  Registry();
  // One second past the one hour limit that Registry() sets.
  clock_.Advance(kHour + kSecond);
  cm_->SweepStale(ctx());
  EXPECT_EQ(stored("old").Status, "stale");
  EXPECT_EQ(cachedStatus("old"), "stale");
}

TEST_P(RegistryTest, FailedStaleMarkKeepsConnectedAndIsRetried) {
  Registry();
  registerAgent("a1");
  clock_.Advance(2 * kHour);
  // The sweep writes the store before it changes the cache, so when the write fails both stay
  // connected and the next sweep finds the agent again.
  counting_->FailOp("UpdateAgentStatus", true);
  cm_->SweepStale(ctx());
  auto warns = log_.Records("controlplane: mark stale failed");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0]["level"], "WARN");
  EXPECT_EQ(warns[0]["agent_id"], "a1");
  EXPECT_EQ(warns[0]["err"], "test: injected store failure");
  EXPECT_EQ(cachedStatus("a1"), "connected");
  EXPECT_EQ(stored("a1").Status, "connected");

  counting_->FailOp("UpdateAgentStatus", false);
  cm_->SweepStale(ctx());
  EXPECT_EQ(cachedStatus("a1"), "stale");
  EXPECT_EQ(stored("a1").Status, "stale");
}

TEST_P(RegistryTest, HeartbeatRefusals) {
  Registry();
  registerAgent("a1");
  ASSERT_TRUE(cm_->Disable(ctx(), "a1"));
  const Time before = stored("a1").LastHeartbeatAt;
  // Taken after the Disable, which writes too; the later comparison then covers just the two
  // refused heartbeats.
  const int writes = counting_->Writes();
  clock_.Advance(5 * kSecond);

  auto st = cm_->Heartbeat(ctx(), "a1", "boot-1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrAgentDisabled));
  EXPECT_EQ(st.error().message(), "controlplane: agent disabled");
  EXPECT_EQ(stored("a1").LastHeartbeatAt, before);
  EXPECT_EQ(stored("a1").Status, "disabled");
  // The clock has moved on by 5 seconds, so an equal time shows that the refusal did not touch the
  // cached record either.
  EXPECT_EQ(cm_->Get(ctx(), "a1")->LastHeartbeatAt, before);

  st = cm_->Heartbeat(ctx(), "ghost", "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrAgentNotRegistered));
  EXPECT_EQ(st.error().message(), "controlplane: agent not registered");
  EXPECT_EQ(counting_->Writes(), writes);

  EXPECT_EQ(cm_->Heartbeat(ctx(), "", "").error().message(),
            "controlplane: Heartbeat requires an agent ID");
}

TEST_P(RegistryTest, HeartbeatStoreFailures) {
  Registry();
  registerAgent("a1");
  clock_.Advance(2 * kHour);
  cm_->SweepStale(ctx());
  ASSERT_EQ(cachedStatus("a1"), "stale");

  // Reviving a stale agent takes two writes, first the heartbeat time and then the status. Only
  // the second fails here, so the error names the revival and the agent stays stale in the cache.
  counting_->FailOp("UpdateAgentStatus", true);
  auto st = cm_->Heartbeat(ctx(), "a1", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            R"(controlplane: revive agent "a1": test: injected store failure)");
  EXPECT_TRUE(Is(st.error(), testing::kErrInjected));
  EXPECT_EQ(cachedStatus("a1"), "stale");
  counting_->FailOp("UpdateAgentStatus", false);

  // Deleted behind the registry's back: the record stays cached and its
  // heartbeats fail with the store's not-found.
  ASSERT_TRUE(store().DeleteAgent(ctx(), "a1"));
  st = cm_->Heartbeat(ctx(), "a1", "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), state::kErrNotFound));
  // The agent is still cached as stale, yet the error speaks of the heartbeat: that write comes
  // first and already finds no row.
  EXPECT_EQ(st.error().message(), R"(controlplane: update heartbeat for "a1": state: not found)");
}

// Heartbeats of several agents taken together: each gets the outcome a
// lone Heartbeat would have given it, and the refused ones write nothing.
TEST_P(RegistryTest, HeartbeatsTakenTogetherKeepEachOutcome) {
  Registry();
  for (const char* id : {"a1", "a2", "a3", "a4"}) registerAgent(id);
  ASSERT_TRUE(cm_->Disable(ctx(), "a2"));
  clock_.Advance(2 * kHour);
  // Beating after the two hours keeps a1 and a4 connected through the sweep, while a3 goes stale.
  // It also records "boot-1", so that "boot-2" in the batch below counts as a reboot.
  ASSERT_TRUE(cm_->Heartbeat(ctx(), "a1", "boot-1"));
  ASSERT_TRUE(cm_->Heartbeat(ctx(), "a4", ""));
  cm_->SweepStale(ctx());
  ASSERT_EQ(cachedStatus("a3"), "stale");
  ASSERT_TRUE(store().DeleteAgent(ctx(), "a4"));
  const Time disabled_beat = stored("a2").LastHeartbeatAt;
  clock_.Advance(5 * kSecond);

  // Each entry takes a different path: a reboot, an unknown agent, a disabled one, a revival, a
  // row deleted from the store and an empty id. Outcomes come back in the order of the input, so
  // out[i] belongs to entry i.
  auto out = cm_->Heartbeats(ctx(), {{"a1", "boot-2"}, {"ghost", ""}, {"a2", ""}, {"a3", ""},
                                     {"a4", ""}, {"", ""}});
  ASSERT_EQ(out.size(), 6u);
  EXPECT_TRUE(out[0]);
  EXPECT_TRUE(Is(out[1], kErrAgentNotRegistered));
  EXPECT_TRUE(Is(out[2], kErrAgentDisabled));
  EXPECT_TRUE(out[3]) << out[3].error().message();
  ASSERT_FALSE(out[4]);
  EXPECT_EQ(out[4].error().message(), R"(controlplane: update heartbeat for "a4": state: not found)");
  ASSERT_FALSE(out[5]);
  EXPECT_EQ(out[5].error().message(), "controlplane: Heartbeat requires an agent ID");

  EXPECT_EQ(stored("a1").LastHeartbeatAt, clock_.Now());
  EXPECT_EQ(stored("a2").LastHeartbeatAt, disabled_beat);
  EXPECT_EQ(stored("a3").Status, "connected");
  EXPECT_EQ(cachedStatus("a3"), "connected");
  // The revived agent gets the new time in the cache too, not just its status back.
  EXPECT_EQ(cm_->Get(ctx(), "a3")->LastHeartbeatAt, clock_.Now());
  ASSERT_EQ(publisher_->Published().size(), 1u);  // a1's reboot
}

TEST_P(RegistryTest, BootIdentifierChangesAreAnnounced) {
  struct Case {
    const char* name;
    std::vector<std::string> boot_ids;
    // old and new id of the one expected announcement; empty: none.
    std::string old_id, new_id;
  };
  // An id is announced only when it differs from the last non-empty one: after "a", "", "b" the
  // change reads from "a" to "b". With nothing to compare to, a first id is just remembered.
  const Case cases[] = {
      {"same id twice", {"a", "a"}, "", ""},
      {"changed id", {"a", "b"}, "a", "b"},
      {"empty id in between", {"a", "", "b"}, "a", "b"},
      {"first id after start", {"a"}, "", ""},
      {"empty ids only", {"", ""}, "", ""},
  };
  Registry();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh agent for each case, so no boot id is carried over from the case before.
    const std::string id = "agent-" + std::to_string(n++);
    registerAgent(id);
    // The publisher is shared by all cases, so each one looks at the growth of the list and not at
    // its length.
    const auto before = publisher_->Published().size();
    for (const auto& b : c.boot_ids) ASSERT_TRUE(cm_->Heartbeat(ctx(), id, b));
    auto events = publisher_->Published();
    if (c.old_id.empty()) {
      EXPECT_EQ(events.size(), before);
      continue;
    }
    ASSERT_EQ(events.size(), before + 1);
    const Event& ev = events.back();
    EXPECT_EQ(ev.Type, "system.rebooted");
    EXPECT_EQ(ev.Source, id);
    // The values are JSON text: strings keep their quotes, while the boolean is a bare false.
    EXPECT_EQ(ev.Data, (state::JSONObject{{"agent_id", "\"" + id + "\""},
                                          {"new_boot_id", "\"" + c.new_id + "\""},
                                          {"old_boot_id", "\"" + c.old_id + "\""},
                                          {"was_stale", "false"}}));
    auto logs = log_.Records("controlplane: agent rebooted");
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back()["agent_id"], id);
    EXPECT_EQ(logs.back()["old_boot_id"], c.old_id);
    EXPECT_EQ(logs.back()["new_boot_id"], c.new_id);
    EXPECT_EQ(logs.back()["was_stale"], false);
  }
}

TEST_P(RegistryTest, RebootOfStaleAgentAndAnnouncementFailures) {
  Registry();
  registerAgent("a1");
  // Records the first boot id, without which the change to "b2" after the sweep would not be taken
  // for a reboot.
  ASSERT_TRUE(cm_->Heartbeat(ctx(), "a1", "b1"));
  clock_.Advance(2 * kHour);
  cm_->SweepStale(ctx());
  ASSERT_TRUE(cm_->Heartbeat(ctx(), "a1", "b2"));
  auto events = publisher_->Published();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Data.at("was_stale"), "true");

  // A failure to build or publish the event is logged, and the heartbeat itself still succeeds. An
  // announcement must not cost an agent its connection.
  publisher_->fail_new = true;
  ASSERT_TRUE(cm_->Heartbeat(ctx(), "a1", "b3"));
  auto build = log_.Records("controlplane: build system.rebooted event");
  ASSERT_EQ(build.size(), 1u);
  EXPECT_EQ(build[0]["level"], "ERROR");
  EXPECT_EQ(build[0]["agent_id"], "a1");
  EXPECT_EQ(build[0]["err"], "events: invalid event type");

  publisher_->fail_new = false;
  publisher_->fail_publish = true;
  ASSERT_TRUE(cm_->Heartbeat(ctx(), "a1", "b4"));
  auto pub = log_.Records("controlplane: publish system.rebooted");
  ASSERT_EQ(pub.size(), 1u);
  EXPECT_EQ(pub[0]["err"], "events: publisher not started");
  // Still the "b2" event alone. The reboot log has three records, for "b2", "b3" and "b4", so the
  // new id is remembered and logged even when its event was not sent.
  EXPECT_EQ(publisher_->Published().size(), 1u);
  EXPECT_EQ(log_.Records("controlplane: agent rebooted").size(), 3u);
}

TEST_P(RegistryTest, RebootLoggedWithoutPublisherAndForgottenAcrossRestart) {
  Registry(kHour, /*with_publisher=*/false);
  registerAgent("a1");
  ASSERT_TRUE(cm_->Heartbeat(ctx(), "a1", "x"));
  ASSERT_TRUE(cm_->Heartbeat(ctx(), "a1", "y"));
  EXPECT_EQ(log_.Records("controlplane: agent rebooted").size(), 1u);
  // The old registry has to be stopped here, since Registry() replaces it and TearDown then sees
  // just the new one.
  ASSERT_TRUE(cm_->Stop(ctx()));

  // A new server run: the first boot id it sees is only recorded.
  Registry();
  // The agent is not registered again: Start loaded it from the store. Its last boot id "y" did
  // not come along, so "z" has nothing to differ from.
  ASSERT_TRUE(cm_->Heartbeat(ctx(), "a1", "z"));
  EXPECT_TRUE(publisher_->Published().empty());
  EXPECT_EQ(log_.Records("controlplane: agent rebooted").size(), 1u);
}

TEST_P(RegistryTest, LifecycleGates) {
  // Built without being started, unlike Registry(), so the calls below meet the gate first.
  cm_ = makeRegistry();
  auto a = agent("stored-only", "connected");
  ASSERT_TRUE(store().CreateAgent(ctx(), &a));
  auto rec = agent("a1");

  struct Op {
    const char* name;
    std::function<Status()> call;
  };
  // The calls go through cm_ and share rec, so the same list serves before Start and after Stop. A
  // new changing operation belongs here to have both refusals checked.
  const std::vector<Op> ops = {
      {"Register", [&] { return cm_->Register(ctx(), &rec); }},
      {"Heartbeat", [&] { return cm_->Heartbeat(ctx(), "a1", "b"); }},
      {"Disable", [&] { return cm_->Disable(ctx(), "a1"); }},
      {"Enable", [&] { return cm_->Enable(ctx(), "a1"); }},
      {"Delete", [&] { return cm_->Delete(ctx(), "a1"); }},
  };
  // The sentinel is what callers test for and the text is what they read, so both are compared for
  // every operation.
  auto expectAll = [&](const Sentinel& want, const char* text) {
    for (const auto& op : ops) {
      auto st = op.call();
      ASSERT_FALSE(st) << op.name;
      EXPECT_TRUE(Is(st.error(), want)) << op.name;
      EXPECT_EQ(st.error().message(), text) << op.name;
    }
  };

  expectAll(kErrNotStarted, "controlplane: connection manager not started");
  // Reads answer before Start: Get falls through to the store.
  EXPECT_EQ(cm_->Get(ctx(), "stored-only")->Status, "connected");
  EXPECT_TRUE(Is(cm_->Get(ctx(), "nobody").error(), state::kErrNotFound));
  // The store holds an agent by now, but List and Counts answer from the cache alone, which Start
  // has not yet filled.
  EXPECT_TRUE(cm_->List({}).empty());
  EXPECT_EQ(cm_->Counts(), Counts{});

  ASSERT_TRUE(cm_->Start(ctx()));
  // Starting twice is accepted and does nothing more, as the single log record below shows; Stop
  // is treated the same way.
  ASSERT_TRUE(cm_->Start(ctx()));
  EXPECT_EQ(log_.Records("controlplane: connection manager started").size(), 1u);
  ASSERT_TRUE(cm_->Register(ctx(), &rec));

  ASSERT_TRUE(cm_->Stop(ctx()));
  ASSERT_TRUE(cm_->Stop(ctx()));
  expectAll(kErrClosed, "controlplane: connection manager closed");
  // Stopping is final: a closed registry does not start again, and a new one has to be built.
  auto st = cm_->Start(ctx());
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrClosed));
  // Reads keep answering from the cache.
  EXPECT_EQ(cm_->Get(ctx(), "a1")->Status, "connected");
  // Two records: "stored-only", loaded by Start, and "a1", registered afterwards.
  EXPECT_EQ(cm_->List({}).size(), 2u);
  EXPECT_EQ(cm_->Counts().Connected, 2);
}

TEST_P(RegistryTest, FailedHydrationLeavesUnstartedAndStartCanBeRetried) {
  cm_ = makeRegistry();
  // Start fills the cache from this listing. When it fails, the registry must count as not
  // started, and not as closed, so that the second Start can succeed.
  counting_->FailOp("ListAgents", true);
  auto st = cm_->Start(ctx());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "controlplane: hydrate cache: test: injected store failure");
  EXPECT_TRUE(Is(cm_->Heartbeat(ctx(), "a1", ""), kErrNotStarted));
  counting_->FailOp("ListAgents", false);
  ASSERT_TRUE(cm_->Start(ctx()));
  registerAgent("a1");
}

TEST_P(RegistryTest, StopWaitsForMonitorAndHonoursItsContext) {
  // Short enough for the monitor to be active by itself. The threshold is the default 3, so going
  // stale would take 60ms on the fake clock, which nobody advances.
  Registry(20 * kMillisecond);
  registerAgent("a1");
  // The monitor runs on its own; with the fake clock standing still nothing
  // goes stale.
  ASSERT_TRUE(cm_->Stop(ctx()));
  EXPECT_EQ(cachedStatus("a1"), "connected");

  // A Stop whose context is already over, on a running registry.
  auto other = makeRegistry(20 * kMillisecond);
  ASSERT_TRUE(other->Start(ctx()));
  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  // Two outcomes are allowed because the end of the monitor and the cancelled context race with
  // each other; only the text of a failure is fixed.
  auto st = other->Stop(done);
  // Either the monitor ended first or the context did; never a hang.
  if (!st) {
    EXPECT_EQ(st.error().message(), "controlplane: stop: context canceled");
  }
}

TEST_P(RegistryTest, RegisterCreatesOrRefreshes) {
  Registry();
  auto rec = agent("a1");
  ASSERT_TRUE(cm_->Register(ctx(), &rec));
  const Time first = clock_.Now();
  auto s = stored("a1");
  // The record came in with an empty status and no times; Register supplied all three.
  EXPECT_EQ(s.Status, "connected");
  EXPECT_EQ(s.RegisteredAt, first);
  EXPECT_EQ(s.LastHeartbeatAt, first);
  EXPECT_EQ(s.Hostname, "a1.example.test");

  // Disabled on purpose before registering again: the second Register brings the agent back to
  // connected, so a disabled status does not survive a registration.
  ASSERT_TRUE(cm_->Disable(ctx(), "a1"));
  clock_.Advance(kMinute);
  rec.Hostname = "renamed";
  rec.RegisteredAt = clock_.Now().Add(kHour);  // the stored time wins
  ASSERT_TRUE(cm_->Register(ctx(), &rec));
  s = stored("a1");
  EXPECT_EQ(s.Status, "connected");
  EXPECT_EQ(s.RegisteredAt, first);
  EXPECT_EQ(s.LastHeartbeatAt, clock_.Now());
  EXPECT_EQ(s.Hostname, "renamed");
  auto c = cm_->Get(ctx(), "a1");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Status, "connected");
  EXPECT_EQ(c->RegisteredAt, first);
  EXPECT_EQ(c->Hostname, "renamed");

  const char* want = "controlplane: Register requires a non-nil agent with ID";
  EXPECT_EQ(cm_->Register(ctx(), nullptr).error().message(), want);
  state::AgentRecord empty;
  // A record without an ID is refused with the same text as a null pointer, before anything is
  // looked up.
  EXPECT_EQ(cm_->Register(ctx(), &empty).error().message(), want);

  // Register looks the agent up first to tell a new one from a known one. A failed lookup must not
  // be taken for "new", since the stored registration time would then be lost.
  counting_->FailOp("GetAgent", true);
  EXPECT_EQ(cm_->Register(ctx(), &rec).error().message(),
            R"(controlplane: lookup agent "a1": test: injected store failure)");
}

TEST_P(RegistryTest, StatusChangesDeleteAndCopies) {
  Registry();
  // Put into the store after Start, so the cache does not know it. Disable goes by the cache and
  // refuses, leaving the row as it was.
  auto only = agent("stored-only", "connected");
  ASSERT_TRUE(store().CreateAgent(ctx(), &only));
  registerAgent("a1");

  auto st = cm_->Disable(ctx(), "stored-only");
  EXPECT_TRUE(Is(st.error(), kErrAgentNotRegistered));
  EXPECT_EQ(stored("stored-only").Status, "connected");
  EXPECT_EQ(cm_->Enable(ctx(), "").error().message(), "controlplane: agent ID is required");

  ASSERT_TRUE(cm_->Disable(ctx(), "a1"));
  EXPECT_EQ(stored("a1").Status, "disabled");
  EXPECT_EQ(cachedStatus("a1"), "disabled");
  ASSERT_TRUE(cm_->Enable(ctx(), "a1"));
  EXPECT_EQ(stored("a1").Status, "connected");
  EXPECT_EQ(cachedStatus("a1"), "connected");

  // The store is written before the cache, so a failed write leaves the cached status at connected
  // and the two still agree.
  counting_->FailOp("UpdateAgentStatus", true);
  EXPECT_EQ(cm_->Disable(ctx(), "a1").error().message(),
            R"(controlplane: set agent "a1" status "disabled": test: injected store failure)");
  EXPECT_EQ(cachedStatus("a1"), "connected");
  counting_->FailOp("UpdateAgentStatus", false);

  // Handed-out records are copies.
  auto copy = cm_->Get(ctx(), "a1");
  // The changes below reach into the label map as well as the plain fields, so a copy that shared
  // its map with the cache would be caught.
  ASSERT_TRUE(copy);
  (*copy->Labels)["role"] = "changed";
  copy->Status = "disabled";
  EXPECT_EQ(cm_->Get(ctx(), "a1")->Labels->at("role"), "web");
  EXPECT_EQ(cachedStatus("a1"), "connected");

  // Leaves a boot id behind for the deletion to clear; if it stayed, "boot-2" at the end would be
  // announced as a reboot.
  ASSERT_TRUE(cm_->Heartbeat(ctx(), "a1", "boot-1"));
  ASSERT_TRUE(cm_->Delete(ctx(), "a1"));
  EXPECT_TRUE(Is(store().GetAgent(ctx(), "a1").error(), state::kErrNotFound));
  EXPECT_TRUE(Is(cm_->Get(ctx(), "a1").error(), state::kErrNotFound));
  EXPECT_TRUE(Is(cm_->Heartbeat(ctx(), "a1", ""), kErrAgentNotRegistered));

  // Unlike Disable, deleting an unknown agent passes on the store's not-found rather than the
  // registry's own error.
  st = cm_->Delete(ctx(), "a1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(controlplane: delete agent "a1": state: not found)");
  EXPECT_TRUE(Is(st.error(), state::kErrNotFound));
  EXPECT_EQ(cm_->Delete(ctx(), "").error().message(), "controlplane: Delete requires an agent ID");

  // Registered again, the agent's first boot id is not a reboot.
  registerAgent("a1");
  ASSERT_TRUE(cm_->Heartbeat(ctx(), "a1", "boot-2"));
  EXPECT_TRUE(publisher_->Published().empty());
}

TEST_P(RegistryTest, ListFiltersAndCounts) {
  Registry();
  for (const char* id : {"a", "b", "c", "d"}) registerAgent(id);
  auto db = agent("e", "pending");
  db.Labels = state::StringMap{{"role", "db"}, {"zone", "eu"}};
  ASSERT_TRUE(cm_->Register(ctx(), &db));  // registered: connected
  ASSERT_TRUE(cm_->Disable(ctx(), "d"));
  auto nolabels = agent("f");
  // An agent with no label map at all, which is not the same as an empty one. It matches no label
  // key and must not disturb the filter.
  nolabels.Labels.reset();
  ASSERT_TRUE(cm_->Register(ctx(), &nolabels));

  struct Case {
    const char* name;
    std::string status, key, value;
    int64_t limit, offset;
    size_t want;
  };
  // Worked out from six agents: "a" to "d" with role web, "e" with role db and a zone, "f" without
  // labels, and "d" disabled. A role is thus found five times. In the last case five are
  // connected, the offset of 3 leaves two, and the limit of 2 keeps both.
  const Case cases[] = {
      {"everything", "", "", "", 0, 0, 6},
      {"by status", "disabled", "", "", 0, 0, 1},
      {"unknown status", "stale", "", "", 0, 0, 0},
      {"label key", "", "role", "", 0, 0, 5},
      {"label key and value", "", "role", "db", 0, 0, 1},
      {"label key missing", "", "zone", "", 0, 0, 1},
      {"value without key ignored", "", "", "db", 0, 0, 6},
      {"offset", "", "", "", 0, 4, 2},
      {"offset equal to matches", "", "role", "", 0, 5, 0},
      {"offset past matches", "", "", "", 0, 60, 0},
      {"limit", "", "", "", 2, 0, 2},
      {"negative limit and offset ignored", "", "", "", -1, -3, 6},
      {"offset and limit", "connected", "", "", 2, 3, 2},
  };
  for (const auto& c : cases) {
    state::AgentFilter f;
    f.Status = c.status;
    f.LabelKey = c.key;
    f.LabelValue = c.value;
    f.Limit = c.limit;
    f.Offset = c.offset;
    // Only the number of matches is compared, so nothing here depends on the order in which List
    // returns them.
    EXPECT_EQ(cm_->List(f).size(), c.want) << c.name;
    f.SortColumn = "hostname";  // sort fields change nothing
    f.SortDesc = true;
    EXPECT_EQ(cm_->List(f).size(), c.want) << c.name;
  }
  EXPECT_EQ(cm_->Counts(), (Counts{.Total = 6, .Connected = 5, .Disabled = 1}));
}

// Disable, Enable, heartbeats and sweeps from eight threads; at the end the
// store and the cache hold the same status for every agent.
TEST_P(RegistryTest, ConcurrentStatusChangesKeepStoreAndCacheInStep) {
  Registry();
  // Few agents and a pause after every store write, so that changes of the
  // same agent overlap often.
  counting_->SetWriteDelay(3 * kMillisecond);
  constexpr int kAgents = 4;
  std::vector<std::string> ids;
  for (int i = 0; i < kAgents; ++i) {
    ids.push_back("agent-" + std::to_string(i));
    registerAgent(ids.back());
  }
  constexpr int kThreads = 8;
  // Several rounds, each checked once its threads are done: only the last
  // changes of an agent decide whether store and cache agree at a check.
  constexpr int kRounds = 10;
  constexpr int kOps = 24;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Every thread of every round gets its own seed, 0 to 79 times 7919 plus 1, so the choices
        // of agents repeat from run to run although the interleaving does not.
        std::mt19937 rng(static_cast<unsigned>(round * kThreads + t) * 7919u + 1u);
        for (int i = 0; i < kOps; ++i) {
          const std::string& id = ids[rng() % ids.size()];
          // Threads are offset by their number, so at the same step two of the eight do each kind
          // of change. Over 24 steps every thread does each kind six times.
          switch ((t + i) % 4) {
            case 0:
              (void)cm_->Disable(ctx(), id);
              break;
            case 1:
              (void)cm_->Enable(ctx(), id);
              break;
            case 2: {
              auto st = cm_->Heartbeat(ctx(), id, "boot-" + std::to_string(rng() % 3));
              // A Disable from another thread can come first at any time, so that refusal is
              // expected; any other error is a failure.
              if (!st) {
                EXPECT_TRUE(Is(st.error(), kErrAgentDisabled)) << st.error().message();
              }
              break;
            }
            default:
              // Every agent is past the threshold at every sweep.
              clock_.Advance(2 * kHour);
              cm_->SweepStale(ctx());
              break;
          }
        }
      });
    }
    // All threads are joined before the comparison, as store and cache may differ for a moment
    // while a change is under way.
    for (auto& th : threads) th.join();
    for (const auto& id : ids) {
      ASSERT_EQ(stored(id).Status, cachedStatus(id)) << id << " after round " << round;
    }
  }
  const Counts c = cm_->Counts();
  EXPECT_EQ(c.Total, kAgents);
  // Pending is left out of the sum: registered agents move only between the other three statuses.
  EXPECT_EQ(c.Connected + c.Stale + c.Disabled, kAgents);
}

// Heartbeats of many agents at once, each agent's from one thread, while
// another thread reads and sweeps: every boot change is announced once and
// in order, and cache and store end with the same times.
TEST_P(RegistryTest, ConcurrentHeartbeatsOfManyAgents) {
  Registry();
  counting_->SetWriteDelay(kMillisecond);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 4;
  constexpr int kBeats = 6;
  std::vector<std::string> ids;
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    ids.push_back("agent-" + std::to_string(i));
    registerAgent(ids.back());
  }
  // Set only after all beaters are joined, so reads and sweeps overlap with the heartbeats to the
  // end.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      (void)cm_->List(state::AgentFilter{});
      (void)cm_->Counts();
      for (const auto& id : ids) (void)cm_->Get(ctx(), id);
      cm_->SweepStale(ctx());
    }
  });
  std::vector<std::thread> beaters;
  for (int t = 0; t < kThreads; ++t) {
    beaters.emplace_back([&, t] {
      for (int b = 0; b < kBeats; ++b) {
        for (int i = 0; i < kPerThread; ++i) {
          // All beats together move the clock by 8 * 6 * 4 = 192 seconds, well below the one hour
          // limit. The sweeps therefore find nobody stale, and every agent must end connected.
          clock_.Advance(kSecond);
          // Thread t owns four neighbouring agents, thread 2 for example those from 8 to 11. One
          // agent's boot ids thus arrive in order, which the check of the announcements relies on.
          auto st = cm_->Heartbeat(ctx(), ids[static_cast<size_t>(t * kPerThread + i)],
                                   "boot-" + std::to_string(b));
          EXPECT_TRUE(st) << st.error().message();
        }
      }
    });
  }
  for (auto& th : beaters) th.join();
  done = true;
  reader.join();

  // Events of different agents may mix in any order, so they are sorted by agent and only the
  // order within one agent is compared.
  std::map<std::string, std::vector<std::string>> seen;
  for (const auto& ev : publisher_->Published()) {
    seen[ev.Source].push_back(ev.Data.at("new_boot_id"));
  }
  std::vector<std::string> want;
  // Starts at 1 because "boot-0" is the first id and is not announced, which leaves five
  // announcements for six beats. The added quotes match the JSON text in the event.
  for (int b = 1; b < kBeats; ++b) want.push_back("\"boot-" + std::to_string(b) + "\"");
  for (const auto& id : ids) {
    EXPECT_EQ(seen[id], want) << id;
    auto cached = cm_->Get(ctx(), id);
    ASSERT_TRUE(cached);
    // Beats of other threads move the shared clock in between, so cache and store agree only if
    // one reading of the clock is used for both.
    EXPECT_EQ(cached->LastHeartbeatAt, stored(id).LastHeartbeatAt) << id;
    EXPECT_EQ(cached->Status, "connected") << id;
  }
}

// A Disable that lands after a stale agent's heartbeat was written, before
// its revival: the agent stays disabled in the store and in the cache.
TEST_P(RegistryTest, DisableDuringStaleHeartbeatWins) {
  Registry();
  registerAgent("a1");
  clock_.Advance(2 * kHour);
  cm_->SweepStale(ctx());
  ASSERT_EQ(cachedStatus("a1"), "stale");
  bool fired = false;
  counting_->after_write = [&](std::string_view op) {
    // Reacts to the heartbeat write alone, and once. The Disable below writes to the store as well
    // and so comes through this hook again, with another operation name.
    if (op != "UpdateAgentHeartbeat" || fired) return;
    fired = true;
    EXPECT_TRUE(cm_->Disable(ctx(), "a1"));
  };
  // The heartbeat still succeeds: its time was written before the Disable, and only the revival
  // that would follow is dropped.
  ASSERT_TRUE(cm_->Heartbeat(ctx(), "a1", ""));
  ASSERT_TRUE(fired);
  EXPECT_EQ(stored("a1").Status, "disabled");
  EXPECT_EQ(cachedStatus("a1"), "disabled");
  EXPECT_TRUE(log_.Records("controlplane: agent recovered from stale").empty());
}

// GoogleTest runs TEST_P bodies only for the parameters an instantiation supplies; this line
// supplies the store dialects. The plain TEST further up does not depend on it.
QMHUB_STORE_DIALECTS(RegistryTest);

}  // namespace
}  // namespace qmhub::controlplane
