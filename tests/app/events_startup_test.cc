// The event bus at start-up and shutdown, over an embedded broker and a
// SQLite state store.

#include "app/events_startup.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "config/config.h"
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
using qmhub::testing::TempDir;

// Starts the event runtime against a real embedded broker and a SQLite store in a temporary
// directory, then checks which parts it holds, what it logs and where events end up. Bus owns
// broker, store and config and only lends them to startEvents, so it has to outlive the runtimes
// it starts. The first test edits the same config from scope to scope, so a switch keeps its value
// until a later scope changes it, and a runtime is stopped before the next one starts. The second
// test swaps in a HeldStore, whose blocked writes keep the publisher from draining while stop runs
// on a short deadline.
struct Bus {
  // Declared first and so destroyed last: the directory outlives the store and the broker that
  // keep files in it.
  TempDir dir;
  config::Config cfg = config::defaultConfig();
  std::unique_ptr<nats::Manager> nats;
  std::unique_ptr<state::Store> store;

  Bus() {
    cfg.NATS.Mode = "embedded";
    cfg.NATS.Embedded.Host = "127.0.0.1";
    cfg.NATS.Embedded.Port = qmhub::testing::FreePort();
    cfg.NATS.JetStream.StoreDir = dir.path() + "/js";
    auto m = nats::Manager::New(logging::Logger::Discard(), cfg.NATS);
    // EXPECT, because gtest's fatal assertions return from the function and cannot be used in a
    // constructor. A failure leaves the pointer null for the test to check.
    EXPECT_TRUE(m);
    // nats is set only once the broker has started, so a non-null pointer means a started broker.
    if (m && (*m)->Start(Context::Background())) nats = std::move(*m);
    state::Config sc;
    sc.Backend = state::kBackendSQLite;
    sc.SQLite.Path = dir.path() + "/state.db";
    auto s = state::NewStore(&sc);
    EXPECT_TRUE(s);
    if (s) store = std::move(*s);
  }
  ~Bus() {
    // The destructor body runs before the members are destroyed, so the broker shuts down while
    // its directory is still there.
    if (nats) (void)nats->Shutdown(Context::Background());
  }

  Result<std::shared_ptr<eventsRuntime>> start(const logging::Logger& log) {
    // Dereferences nats without a check, so the test must assert bus.nats first. The config is
    // read as it stands at the time of the call.
    return startEvents(Context::Background(), store.get(), *nats, events::Metrics(),
                       events::AlwaysLeader, log, cfg.Events, cfg.NATS);
  }
};

bool haveBroker() { return LookPath("nats-server").has_value(); }

TEST(EventsStartupTest, WhatTheSwitchesBuild) {
  QMHUB_NEED(haveBroker(), "nats-server not on PATH");
  Bus bus;
  ASSERT_TRUE(bus.nats);
  {
    CapturedLog cap;
    auto rt = bus.start(cap.log);
    ASSERT_TRUE(rt) << rt.error().message();
    // Two layers: the Result says whether the start failed, the pointer inside whether there is a
    // runtime at all. A disabled bus gives success with a null pointer.
    ASSERT_TRUE(*rt);
    const auto& r = **rt;
    EXPECT_TRUE(r.Store && r.Publisher && r.Subscriber && r.Retention && r.AuditEmitter);
    EXPECT_EQ(r.Cluster, "default");
    auto on = cap.Records("events: enabled");
    ASSERT_EQ(on.size(), 1u);
    // The time cannot be predicted, so it is copied from the record itself. ordered_json keeps the
    // keys as written, so the comparison also pins the order of the fields.
    EXPECT_EQ(on[0].dump(),
              nlohmann::ordered_json::parse(
                  R"({"time":)" + on[0]["time"].dump() +
                  R"(,"level":"INFO","msg":"events: enabled","publisher_enabled":true,)"
                  R"("subscriber_enabled":true,"retention_enabled":true,"store_first":true,)"
                  R"("cluster":"default"})")
                  .dump());
    // Published events are stored first.
    auto e = events::NewEvent("system.startup", "tests");
    ASSERT_TRUE(r.Publisher->Publish(Context::Background(), *e));
    // No waiting here: with store_first the event must already be in the store when Publish
    // returns.
    EXPECT_TRUE(r.Store->Get(Context::Background(), e->ID));
    (*rt)->stop(Context::Background(), cap.log);
    EXPECT_TRUE(cap.Records("events: subscriber stop").empty());
  }
  {
    CapturedLog cap;
    bus.cfg.Events.Publisher.Enabled = false;
    // Stays off for the scopes that follow, while the publisher is switched on again in the next
    // one.
    bus.cfg.Events.Retention.Enabled = false;
    auto rt = bus.start(cap.log);
    ASSERT_TRUE(rt) << rt.error().message();
    EXPECT_FALSE((*rt)->Publisher);
    EXPECT_FALSE((*rt)->AuditEmitter);
    EXPECT_FALSE((*rt)->Retention);
    EXPECT_TRUE((*rt)->Subscriber);
    // A missing publisher must give null, not a wrapper around nothing.
    EXPECT_EQ(NewControlPlaneEventPublisher((*rt)->Publisher), nullptr);
    (*rt)->stop(Context::Background(), cap.log);
  }
  {
    // Without store_first the publisher publishes only.
    CapturedLog cap;
    bus.cfg.Events.Publisher.Enabled = true;
    bus.cfg.Events.Publisher.StoreFirst = false;
    auto rt = bus.start(cap.log);
    ASSERT_TRUE(rt) << rt.error().message();
    auto e = events::NewEvent("system.startup", "tests");
    ASSERT_TRUE((*rt)->Publisher->Publish(Context::Background(), *e));
    // The store is still built, but the publisher does not write to it. The scopes share one
    // database file, so the check asks for this event's own id.
    EXPECT_FALSE((*rt)->Store->Get(Context::Background(), e->ID));
    (*rt)->stop(Context::Background(), cap.log);
  }
  {
    // A name the broker takes but the bus refuses.
    CapturedLog cap;
    bus.cfg.NATS.ClusterName = "prod#1";
    auto rt = bus.start(cap.log);
    // A refused name is an error, not a null runtime, and the start must not have logged the
    // enabled line.
    ASSERT_FALSE(rt);
    EXPECT_EQ(rt.error().message(),
              "events: invalid event: cluster name \"prod#1\" contains illegal character '#' "
              "(allowed: alphanumeric, '-', '_')");
    EXPECT_TRUE(cap.Records("events: enabled").empty());
    // Store and retention alone do not need the name.
    bus.cfg.Events.Publisher.Enabled = false;
    bus.cfg.Events.Subscriber.Enabled = false;
    auto quiet = bus.start(cap.log);
    ASSERT_TRUE(quiet) << quiet.error().message();
    (*quiet)->stop(Context::Background(), cap.log);
  }
  {
    CapturedLog cap;
    bus.cfg.Events.Enabled = false;
    auto rt = bus.start(cap.log);
    ASSERT_TRUE(rt);
    // Being switched off is not an error: the call succeeds with a null runtime and logs one line.
    EXPECT_FALSE(*rt);
    EXPECT_EQ(cap.Records("events: disabled in config; skipping").size(), 1u);
  }
}

// A store whose writes wait until opened, and which notes its close.
class HeldStore final : public events::EventStore {
 public:
  // Shares ownership of the wrapped store, which therefore lives on when the runtime's own pointer
  // to it is replaced.
  explicit HeldStore(std::shared_ptr<events::EventStore> inner) : inner_(std::move(inner)) {}
  void Open() {
    // The flag changes under the mutex so that a writer between testing it and falling asleep
    // cannot miss the wake-up. It is never reset: later writes pass straight through.
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::atomic<bool> closed{false};

  Status Store(const Context& ctx, const events::Event& e) override {
    {
      std::unique_lock lk(mu_);
      // Waits without looking at ctx, so a caller's deadline does not release the write. Only Open
      // does, which is what makes the drain outlast its budget.
      cv_.wait(lk, [&] { return open_; });
    }
    return inner_->Store(ctx, e);
  }
  state::PartialCount ApplyRetention(const Context& ctx,
                                     const std::vector<events::RetentionPolicy>& p) override {
    return inner_->ApplyRetention(ctx, p);
  }
  Status Close() override {
    // Set before the inner close, so it records that a close was asked for even if that close
    // fails.
    closed = true;
    return inner_->Close();
  }
  Result<int64_t> Count(const Context& ctx, const events::EventQuery& q) override {
    return inner_->Count(ctx, q);
  }
  Status Delete(const Context& ctx, std::string_view id) override {
    return inner_->Delete(ctx, id);
  }
  Result<events::Event> Get(const Context& ctx, std::string_view id) override {
    return inner_->Get(ctx, id);
  }
  Result<events::EventPage> Query(const Context& ctx, const events::EventQuery& q) override {
    return inner_->Query(ctx, q);
  }
  // Not held back: only single writes through Store wait.
  Status StoreBatch(const Context& ctx, const std::vector<events::Event>& events) override {
    return inner_->StoreBatch(ctx, events);
  }

 private:
  std::shared_ptr<events::EventStore> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(EventsStartupTest, AStopWhoseDrainOutlastsItsBudgetStillStopsTheRest) {
  QMHUB_NEED(haveBroker(), "nats-server not on PATH");
  Bus bus;
  ASSERT_TRUE(bus.nats);
  CapturedLog cap;
  auto rt = bus.start(cap.log);
  ASSERT_TRUE(rt) << rt.error().message();
  // The same runtime, with a publisher whose store writes are held.
  auto held = std::make_shared<HeldStore>((*rt)->Store);
  (void)(*rt)->Publisher->Stop(Context::Background());
  // The replacement publisher gets a bare pointer to the held store. The local shared_ptr and the
  // runtime's Store field keep that store alive.
  auto js = bus.nats->JetStream();
  ASSERT_TRUE(js);
  (*rt)->Publisher = events::NewJetStreamPublisher(*js, "default", {events::WithStore(held.get())});
  ASSERT_TRUE((*rt)->Publisher->Start(Context::Background()));
  (*rt)->Store = held;
  auto e = events::NewEvent("system.shutdown", "tests");
  // The asynchronous form is needed: a publish that waited for the store write would block here,
  // since Open is called only at the end.
  ASSERT_TRUE((*rt)->Publisher->PublishAsync(Context::Background(), *e));

  // The write cannot finish before Open, so the 100 ms run out during the drain however fast the
  // machine is.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100 * kMillisecond);
  (*rt)->stop(ctx, cap.log);
  // Cancelled only after stop has returned, so the logged error is the deadline and not a
  // cancellation.
  cancel();
  auto warn = cap.Records("events: publisher stop");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].value("level", ""), "WARN");
  EXPECT_EQ(warn[0].value("err", ""), "context deadline exceeded");
  // Retention was stopped with the ended context too (its task was idle).
  EXPECT_TRUE(cap.Records("events: retention stop").empty() ||
              cap.Records("events: retention stop")[0].value("err", "") ==
                  "context deadline exceeded");
  // A failed drain must not cut the shutdown short: the steps after the publisher still run.
  EXPECT_TRUE(held->closed) << "the store is closed after the failed drain";
  (*rt)->stop(Context::Background(), cap.log);
  // The second stop has no deadline and the write is still held, so stopping the publisher again
  // would hang or add a record.
  EXPECT_EQ(cap.Records("events: publisher stop").size(), 1u) << "stop acts once";
  // Lets the waiting write go before the locals are destroyed; nothing else would ever wake it.
  held->Open();
}

}  // namespace
}  // namespace qmhub::app
