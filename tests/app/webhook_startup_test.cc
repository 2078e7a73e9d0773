// The outbound webhooks at start-up and shutdown, fed by a real event bus
// over an embedded broker, delivering to a loopback endpoint.

#include "app/webhook_startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "app/app_testing.h"
#include "app/events_startup.h"
#include "app/run.h"
#include "config/config.h"
#include "httpclient/receiver_testing.h"
#include "kit/files.h"
#include "kit/proc_testing.h"
#include "kit/process.h"
#include "logging/capture_testing.h"
#include "nats/manager.h"
#include "state/config.h"
#include "state/store.h"
#include "kit/service_testing.h"

namespace qmhub::app {
namespace {

using qmhub::testing::CapturedLog;
using qmhub::testing::Eventually;
using qmhub::testing::Receiver;
using qmhub::testing::TempDir;
using testing::InDir;
using testing::ModeOf;

// The embedded broker runs the nats-server program, so both suites here look it up on PATH before
// they set anything else up.
bool haveBroker() { return LookPath("nats-server").has_value(); }

// Builds the pieces that the webhook part plugs into, in order: broker, state store, then the
// event bus over both. The part under test is not started here. Each test calls start() itself,
// and calling it twice against the same bus and directory plays a restart.
class WebhookStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QMHUB_NEED(haveBroker(), "nats-server not on PATH");
    cfg_.NATS.Mode = "embedded";
    cfg_.NATS.Embedded.Host = "127.0.0.1";
    cfg_.NATS.Embedded.Port = qmhub::testing::FreePort();
    cfg_.NATS.JetStream.StoreDir = in_.dir() / "js";
    auto m = nats::Manager::New(logging::Logger::Discard(), cfg_.NATS);
    ASSERT_TRUE(m);
    ASSERT_TRUE((*m)->Start(Context::Background()));
    nats_ = std::move(*m);
    state::Config sc;
    sc.Backend = state::kBackendSQLite;
    sc.SQLite.Path = in_.dir() / "state.db";
    auto s = state::NewStore(&sc);
    ASSERT_TRUE(s);
    store_ = std::move(*s);
    auto bus =
        startEvents(Context::Background(), store_.get(), *nats_, events::Metrics(),
                    events::AlwaysLeader, logging::Logger::Discard(), cfg_.Events, cfg_.NATS);
    // Two checks in one: startEvents may fail, or succeed with a null pointer and no bus. Later
    // helpers dereference bus_ without looking.
    ASSERT_TRUE(bus && *bus);
    bus_ = *bus;
    cfg_.Webhook.Outbound.Enabled = true;
  }
  // The bus stops before the broker it talks to. The null checks matter because googletest calls
  // TearDown even after a fatal failure in SetUp, when either member may still be unset.
  void TearDown() override {
    if (bus_) bus_->stop(Context::Background(), logging::Logger::Discard());
    if (nats_) (void)nats_->Shutdown(Context::Background());
  }

  // Has three outcomes: an error, success with a null pointer when the part is switched off, or a
  // running part. cfg_ is read at the call, so a test must change its settings before calling.
  Result<std::shared_ptr<webhookOutboundRuntime>> start(const logging::Logger& log) {
    return startOutboundWebhook(Context::Background(), cfg_.NATS.ClusterName,
                                bus_->Subscriber.get(), log, cfg_.Webhook.Outbound);
  }
  // Stores a subscription and then refreshes the running manager, so that events published
  // afterwards can match it. The secret is fixed to "s", which the signature check relies on. A
  // failed ASSERT in this helper returns from the helper only, not from the calling test.
  void subscribe(webhookOutboundRuntime& rt, const std::string& id, const std::string& url,
                 std::vector<std::string> patterns, int64_t max_retries = 0) {
    webhook::Subscription s;
    s.ID = id;
    s.Name = id;
    s.URL = url;
    s.Secret = "s";
    s.Events = std::move(patterns);
    s.Enabled = true;
    s.MaxRetries = max_retries;
    ASSERT_TRUE(rt.Store->CreateSubscription(Context::Background(), s));
    ASSERT_TRUE(rt.Manager->Refresh(Context::Background()));
  }
  void publish(const std::string& type) {
    auto e = events::NewEvent(type, "tests");
    ASSERT_TRUE(e);
    ASSERT_TRUE(bus_->Publisher->Publish(Context::Background(), *e));
  }
  // A failed read comes back as an empty list, so a polling caller simply tries again.
  std::vector<webhook::DeliveryRecord> rows(webhookOutboundRuntime& rt, const std::string& sub) {
    auto l = rt.Store->ListDeliveries(Context::Background(), sub, 0);
    return l ? *l : std::vector<webhook::DeliveryRecord>{};
  }

  // Members are destroyed in reverse order, so the directory declared first outlives the store and
  // the broker that keep files in it.
  InDir in_;
  config::Config cfg_ = config::defaultConfig();
  std::unique_ptr<nats::Manager> nats_;
  std::unique_ptr<state::Store> store_;
  std::shared_ptr<eventsRuntime> bus_;
};

TEST_F(WebhookStartupTest, SwitchedOffBuildsNothing) {
  cfg_.Webhook.Outbound.Enabled = false;
  auto rt = start(logging::Logger::Discard());
  ASSERT_TRUE(rt) << rt.error().message();
  // The call succeeded, and this looks at the pointer inside the result: switched off means null,
  // not an error. The next check pins that not even the data directory was created.
  EXPECT_FALSE(*rt);
  EXPECT_FALSE(std::filesystem::exists("data"));
}

TEST_F(WebhookStartupTest, BusEventsReachMatchingSubscriptionsSigned) {
  CapturedLog cap;
  auto started = start(cap.log);
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(*started);
  webhookOutboundRuntime& rt = **started;
  // The directory gives its group read and traverse but no write, and others nothing. The database
  // is readable and writable by its owner alone.
  EXPECT_EQ(ModeOf("data"), 0750);
  EXPECT_EQ(ModeOf("data/webhooks.db"), 0600);
  auto line = cap.Records("outbound webhook subsystem started");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0]["level"], "INFO");
  // The test sets neither limit, so 32 and 3 are what the default configuration yields.
  EXPECT_EQ(line[0]["max_concurrent_deliveries"], 32);
  EXPECT_EQ(line[0]["max_retries"], 3);

  Receiver rx;
  subscribe(rt, "agents", rx.URL(), {"agent.*"});
  // An empty pattern list matches nothing, rather than everything.
  subscribe(rt, "silent", rx.URL("/silent"), {});
  // Two events meet two subscriptions, yet only one delivery is due: "agent.*" does not cover
  // state.apply.done, and "silent" takes neither event.
  publish("state.apply.done");
  publish("agent.connect");
  // Delivery runs behind publish(), so the test polls for the stored outcome before it reads what
  // the receiver got.
  ASSERT_TRUE(Eventually([&] {
    auto r = rows(rt, "agents");
    return r.size() == 1 && r[0].Status == webhook::kDeliverySuccess;
  }));
  auto reqs = rx.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find("\"type\":\"agent.connect\""), std::string::npos) << reqs[0].body;
  // The signature is recomputed with the subscription's secret over the body exactly as received,
  // so signing different bytes from those sent would fail here.
  EXPECT_NE(std::find(reqs[0].headers.begin(), reqs[0].headers.end(),
                      "X-Quillmar-Signature: " + webhook::Sign("s", reqs[0].body)),
            reqs[0].headers.end());
  EXPECT_TRUE(rows(rt, "silent").empty());

  rt.stop(Context::Background(), cap.log);
  rt.stop(Context::Background(), cap.log);  // once
  EXPECT_TRUE(cap.Records("outbound webhook: unsubscribe").empty());
  // The runtime object is still alive through started, but stop() closed its store, so the call
  // returns an error instead of a list.
  EXPECT_FALSE(rt.Store->ListSubscriptions(Context::Background()));  // closed
}

TEST_F(WebhookStartupTest, StopLeavesADeliveryWaitingBetweenAttemptsForTheNextStart) {
  // An hour between attempts keeps the delivery parked after its first failure, so the stop below
  // is sure to find it waiting.
  cfg_.Webhook.Outbound.RetryBackoff = kHour;
  auto started = start(logging::Logger::Discard());
  ASSERT_TRUE(started && *started);
  webhookOutboundRuntime& rt = **started;
  Receiver rx;
  // Only the first request is answered with 500. The later attempt gets the receiver's ordinary
  // answer, which counts as success.
  rx.Push({500, "down"});
  subscribe(rt, "flaky", rx.URL(), {"agent.*"}, 3);
  publish("agent.connect");
  ASSERT_TRUE(Eventually([&] {
    auto r = rows(rt, "flaky");
    return r.size() == 1 && r[0].Status == webhook::kDeliveryRetrying;
  }));

  // Thirty seconds is far less than the hour of backoff, so the stop cannot succeed by waiting for
  // the next attempt.
  auto [ctx, release] = WithTimeout(Context::Background(), 30 * kSecond);
  rt.stop(ctx, logging::Logger::Discard());
  release();
  {
    // Reads the file through a separate store, which shows what was really saved. The enclosing
    // block closes this handle before the part starts again on the same database.
    auto reopened = webhook::NewSQLiteStore("data/webhooks.db");
    ASSERT_TRUE(reopened);
    auto l = (*reopened)->ListDeliveries(Context::Background(), "flaky", 0);
    ASSERT_TRUE(l);
    ASSERT_EQ(l->size(), 1u);
    EXPECT_EQ((*l)[0].Status, webhook::kDeliveryRetrying);
    EXPECT_EQ((*l)[0].Attempt, 1);
    EXPECT_EQ((*l)[0].StatusCode, 500);
    EXPECT_EQ((*l)[0].Error, "dispatcher: http 500: down");
  }

  // The next start sends the remaining attempts with the same delivery id.
  auto again = start(logging::Logger::Discard());
  ASSERT_TRUE(again && *again);
  // The backoff is still one hour, so reaching attempt 2 within the polling time shows that a
  // restart does not wait it out again. The subscription is not created anew either; it comes from
  // the database.
  ASSERT_TRUE(Eventually([&] {
    auto r = rows(**again, "flaky");
    return r.size() == 1 && r[0].Status == webhook::kDeliverySuccess && r[0].Attempt == 2;
  }));
  const std::string id = rows(**again, "flaky")[0].ID;
  auto reqs = rx.Requests();
  // One request from each run: the 500 before the stop and the success after it.
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_NE(std::find(r.headers.begin(), r.headers.end(), "X-Quillmar-Delivery: " + id),
              r.headers.end());
  }
  (*again)->stop(Context::Background(), logging::Logger::Discard());
}

// The part reads the bus through a durable consumer named once in its data
// directory: events published while it is stopped reach their
// subscription at its next start, and the name stays the same.
TEST_F(WebhookStartupTest, EventsPublishedWhileStoppedAreDeliveredAtTheNextStart) {
  CapturedLog cap;
  auto started = start(cap.log);
  ASSERT_TRUE(started && *started);
  EXPECT_EQ(ModeOf("data/webhooks.consumer"), 0600);
  // A missing or unreadable file becomes an empty string, which then fails the prefix check.
  const std::string name = ReadFile("data/webhooks.consumer").value_or("");
  ASSERT_TRUE(name.starts_with("webhooks_")) << name;
  Receiver rx;
  subscribe(**started, "agents", rx.URL(), {"agent.*"});
  publish("agent.connect");
  ASSERT_TRUE(Eventually([&] { return rx.Requests().size() == 1; }));
  (*started)->stop(Context::Background(), cap.log);

  // Only the webhook part is stopped. The bus and broker keep running and hold these two events
  // for the durable consumer.
  publish("agent.disconnect");
  publish("agent.stale");
  auto again = start(cap.log);
  ASSERT_TRUE(again && *again);
  ASSERT_TRUE(Eventually([&] {
    auto r = rows(**again, "agents");
    // One delivery from before the stop plus two from after it makes three. The size check has to
    // come first, because all_of is true for an empty list.
    return r.size() == 3 && std::all_of(r.begin(), r.end(), [](const webhook::DeliveryRecord& d) {
             return d.Status == webhook::kDeliverySuccess;
           });
  }));
  // A multiset ignores the order of deliveries but would still show an event delivered twice.
  std::multiset<std::string> types;
  for (const auto& r : rows(**again, "agents")) types.insert(r.EventType);
  EXPECT_EQ(types, (std::multiset<std::string>{"agent.connect", "agent.disconnect", "agent.stale"}));
  // Under a new name the part would read through a different consumer and lose its place in the
  // stream.
  EXPECT_EQ(ReadFile("data/webhooks.consumer").value_or(""), name);
  auto lines = cap.Records("outbound webhook subsystem started");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["consumer"], lines[0]["consumer"]);
  (*again)->stop(Context::Background(), cap.log);
}

TEST(WebhookRunTest, StopsBeforeTheBusAndRunsOnlyWithIt) {
  QMHUB_NEED(haveBroker(), "nats-server not on PATH");
  InDir in;
  auto loaded = config::LoadWithEnv("", {});
  ASSERT_TRUE(loaded);
  config::Config cfg = *loaded;
  cfg.Server.Host = "127.0.0.1";
  cfg.Server.GRPCPort = qmhub::testing::FreePort();
  cfg.Server.HTTPPort = qmhub::testing::FreePort();
  cfg.Server.TLS.Enabled = false;
  cfg.Storage.Driver = "sqlite";
  cfg.Storage.DSN = in.dir() / "data/qmhub.db";
  cfg.NATS.Mode = "embedded";
  cfg.NATS.Embedded.Host = "127.0.0.1";
  cfg.NATS.Embedded.Port = qmhub::testing::FreePort();
  cfg.NATS.JetStream.StoreDir = in.dir() / "data/jetstream";
  cfg.Identity.StoragePath = in.dir() / "data/identity";
  cfg.Webhook.Outbound.Enabled = true;

  // Runs the whole server once and returns the names of its parts in the order they stopped. The
  // serving hook cancels the context as soon as the server is up, so RunServer goes straight on to
  // an orderly shutdown.
  auto run = [&](const config::Config& c) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::vector<std::string> stopped;
    RunHooks hooks;
    // In this capture c is a copy of the cancel function and hides the configuration parameter of
    // the same name.
    hooks.serving = [c = cancel](APIServer&) { c(); };
    hooks.stopped = [&](std::string_view part) { stopped.emplace_back(part); };
    Status st = RunServer(ctx, c, logging::Logger::Discard(), hooks);
    EXPECT_TRUE(st) << st.error().message();
    return stopped;
  };
  // The webhook part reads from the bus, so it must stop while "events" is still running. The
  // store comes after the parts that use it.
  EXPECT_EQ(run(cfg), (std::vector<std::string>{"response router", "outbound webhook", "audit",
                                                "events", "tls watcher", "identity provider",
                                                "store", "tracing", "profiling"}));
  EXPECT_EQ(ModeOf("data/webhooks.db"), 0600);

  // Clears the first run's database, so that finding one later would mean the second run had
  // created it.
  std::filesystem::remove_all("data/webhooks.db");
  // Outbound webhooks stay enabled here. Without the bus they have nothing to read, and the server
  // still starts and stops without error.
  cfg.Events.Enabled = false;
  auto without_bus = run(cfg);
  EXPECT_EQ(std::find(without_bus.begin(), without_bus.end(), "outbound webhook"),
            without_bus.end());
  EXPECT_FALSE(std::filesystem::exists("data/webhooks.db"));
}

}  // namespace
}  // namespace qmhub::app
