#pragma once

// A broker with the server's streams (a nats-server child run by the NATS
// manager in embedded mode), a SQLite event store, and a client of the
// test's own that watches the events subjects.

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "config/config.h"
#include "events/store.h"
#include "kit/proc_testing.h"
#include "kit/result_testing.h"
#include "logging/logger.h"
#include "nats/manager.h"
#include "state/config.h"
#include "state/store.h"

namespace qmhub::events::testing {

using qmhub::testing::errText;

// An embedded broker and the manager's connection to it.
struct Broker {
  qmhub::testing::TempDir dir;
  int port = qmhub::testing::FreePort();
  std::unique_ptr<nats::Manager> manager;
  std::string error;

  Broker() {
    config::NATSConfig c = config::defaultConfig().NATS;
    c.Mode = "embedded";
    c.Embedded.Port = port;
    c.JetStream.StoreDir = dir.path() + "/js";
    auto m = nats::Manager::New(logging::Logger::Discard(), c);
    if (!m) {
      error = m.error().message();
      return;
    }
    if (auto st = (*m)->Start(Context::Background()); !st) {
      error = st.error().message();
      return;
    }
    manager = std::move(*m);
  }
  ~Broker() {
    if (manager) (void)manager->Shutdown(Context::Background());
  }
  std::string URL() const { return "nats://127.0.0.1:" + std::to_string(port); }
  std::shared_ptr<nats::JetStreamContext> JetStream() const {
    auto js = manager->JetStream();
    EXPECT_TRUE(js) << errText(js);
    return js ? *js : nullptr;
  }
};

// A test suite sharing one broker, started before its first test and
// stopped after its last; each test fails at once when it did not start.
class BrokerSuiteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { broker_ = new Broker(); }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(broker_->error, ""); }

  static inline Broker* broker_ = nullptr;
};

// The store as a shared owner without taking it from its holder.
inline std::shared_ptr<EventStore> Borrow(EventStore* s) {
  return std::shared_ptr<EventStore>(s, [](EventStore*) {});
}

// A message as a subscriber of the bus sees it.
struct Received {
  std::string subject;
  std::string body;
  bool has_headers = false;
  std::string msg_id;  // its Nats-Msg-Id header, if any
};

// A plain client subscribed to a subject pattern.
class Watcher {
 public:
  Watcher(const std::string& url, const std::string& pattern) {
    natsOptions* o = nullptr;
    natsOptions_Create(&o);
    natsOptions_SetURL(o, url.c_str());
    natsOptions_SetMaxReconnect(o, 0);
    natsOptions_SetTimeout(o, 10000);
    status_ = natsConnection_Connect(&nc_, o);
    natsOptions_Destroy(o);
    if (status_ == NATS_OK) status_ = natsConnection_SubscribeSync(&sub_, nc_, pattern.c_str());
    if (status_ == NATS_OK) status_ = natsConnection_Flush(nc_);
  }
  ~Watcher() {
    natsSubscription_Destroy(sub_);
    natsConnection_Destroy(nc_);
  }
  bool ok() const { return status_ == NATS_OK; }

  // The next message, or nothing within the wait.
  std::optional<Received> Next(int64_t wait_ms = 20000) {
    natsMsg* m = nullptr;
    if (natsSubscription_NextMsg(&m, sub_, wait_ms) != NATS_OK) return std::nullopt;
    Received r;
    r.subject = natsMsg_GetSubject(m);
    r.body.assign(natsMsg_GetData(m), natsMsg_GetDataLength(m));
    const char** keys = nullptr;
    int count = 0;
    r.has_headers = natsMsgHeader_Keys(m, &keys, &count) == NATS_OK && count > 0;
    free(keys);
    const char* id = nullptr;
    if (natsMsgHeader_Get(m, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr) r.msg_id = id;
    natsMsg_Destroy(m);
    return r;
  }

 private:
  natsConnection* nc_ = nullptr;
  natsSubscription* sub_ = nullptr;
  natsStatus status_ = NATS_OK;
};

// A SQLite state store and the bus's bridge over it.
struct SQLiteEvents {
  qmhub::testing::TempDir dir;
  std::unique_ptr<state::Store> state;
  std::unique_ptr<EventStore> events;

  SQLiteEvents() {
    state::Config c;
    c.Backend = state::kBackendSQLite;
    c.SQLite.Path = dir.path() + "/state.db";
    auto s = state::NewStore(&c);
    EXPECT_TRUE(s) << errText(s);
    if (!s) return;
    state = std::move(*s);
    auto e = NewSQLEventStore(state.get());
    EXPECT_TRUE(e) << errText(e);
    if (e) events = std::move(*e);
  }
};

// A store whose writes wait until opened: a worker that is busy.
class GatedStore final : public EventStore {
 public:
  explicit GatedStore(EventStore* inner) : inner_(inner) {}

  // Lets every waiting and later write through.
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until a write is held at the gate.
  void WaitHeld() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return held_ > 0; });
  }

  Status Store(const Context& ctx, const Event& e) override {
    {
      std::unique_lock lk(mu_);
      ++held_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return open_; });
      --held_;
    }
    return inner_->Store(ctx, e);
  }
  state::PartialCount ApplyRetention(const Context& ctx,
                                     const std::vector<RetentionPolicy>& p) override {
    return inner_->ApplyRetention(ctx, p);
  }
  Status Close() override { return inner_->Close(); }
  Result<int64_t> Count(const Context& ctx, const EventQuery& q) override {
    return inner_->Count(ctx, q);
  }
  Status Delete(const Context& ctx, std::string_view id) override { return inner_->Delete(ctx, id); }
  Result<Event> Get(const Context& ctx, std::string_view id) override { return inner_->Get(ctx, id); }
  Result<EventPage> Query(const Context& ctx, const EventQuery& q) override {
    return inner_->Query(ctx, q);
  }
  Status StoreBatch(const Context& ctx, const std::vector<Event>& events) override {
    return inner_->StoreBatch(ctx, events);
  }

 private:
  EventStore* inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int held_ = 0;
};

}  // namespace qmhub::events::testing
