// The publisher against a nats-server child with the server's streams and a
// SQLite event store.

#include "events/publisher.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "dbutil/flush_testing.h"
#include "events/bus_fixture.h"
#include "kit/proc_testing.h"
#include "logging/capture_testing.h"
#include "metrics/registry.h"
#include "nats/jetstream_publish.h"
#include "state/sqlite/sqlite_store.h"

namespace qmhub::events {
namespace {

using testing::Broker;
using testing::errText;
using testing::GatedStore;
using testing::SQLiteEvents;
using testing::Watcher;

constexpr const char kPattern[] = "qmhub.default.events.>";

Event newEvent(std::string_view type = "agent.connect", Severity sev = kSeverityInfo) {
  auto e = NewEvent(type, "tests");
  EXPECT_TRUE(e) << errText(e);
  e->Severity = sev;
  return *e;
}

class PublisherTest : public testing::BrokerSuiteTest {
 protected:
  std::unique_ptr<JetStreamPublisher> started(std::vector<PublisherOption> opts = {},
                                              std::string cluster = "default") {
    auto p = NewJetStreamPublisher(broker_->JetStream(), std::move(cluster), opts);
    EXPECT_TRUE(p->Start(ctx_));
    return p;
  }

  Context ctx_;
  SQLiteEvents db_;
};
TEST_F(PublisherTest, PublishStoresThenPutsTheJSONOnTheEventSubject) {
  Watcher watch(broker_->URL(), kPattern);
  ASSERT_TRUE(watch.ok());
  auto pub = started({WithStore(db_.events.get())});

  Event e = newEvent("state.apply.done", kSeverityWarn);
  e.CorrelationID = "req-1";
  e.Tags = Tags{{"env", "prod"}};
  e.Data = Data{{"n", Dynamic(2.5)}, {"nested", Dynamic(Dynamic::Map{{"k", Dynamic("v")}})}};
  ASSERT_TRUE(pub->Publish(ctx_, e));
  EXPECT_EQ(e.Subject, "") << "the caller's event is not changed";

  Event want = e;
  want.Subject = "qmhub.default.events.state.apply.done";
  auto got = watch.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->subject, want.Subject);
  EXPECT_EQ(got->body, *MarshalJSON(want));
  // The event id is the message id, by which the stream drops a second
  // publish of the event.
  EXPECT_TRUE(got->has_headers);
  EXPECT_EQ(got->msg_id, e.ID);

  auto stored = db_.events->Get(ctx_, e.ID);
  ASSERT_TRUE(stored) << errText(stored);
  EXPECT_EQ(stored->Subject, want.Subject);
  EXPECT_EQ(*MarshalJSON(*stored), *MarshalJSON(want));

  // A subject already set is used as it is.
  Event preset = newEvent();
  preset.Subject = "qmhub.default.events.custom.route";
  ASSERT_TRUE(pub->Publish(ctx_, preset));
  got = watch.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->subject, "qmhub.default.events.custom.route");
  EXPECT_EQ(UnmarshalEvent(got->body)->Subject, "qmhub.default.events.custom.route");
}

TEST_F(PublisherTest, RefusedEventsWriteNothing) {
  auto pub = started({WithStore(db_.events.get())});
  auto bad_cluster = started({WithStore(db_.events.get())}, "a.b");

  Event unset = newEvent();
  unset.Severity = kSeverityUnknown;
  Event no_source = newEvent();
  no_source.Source.clear();
  struct Case {
    const char* name;
    JetStreamPublisher* pub;
    Event event;
    std::string want;
  } cases[] = {
      {"severity unset", pub.get(), unset, "unknown"},
      {"no source", pub.get(), no_source, "events: invalid event"},
      {"cluster with a dot", bad_cluster.get(), newEvent(),
       "events: invalid event: cluster name \"a.b\" contains illegal character '.'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool async : {false, true}) {
      Status st = async ? c.pub->PublishAsync(ctx_, c.event) : c.pub->Publish(ctx_, c.event);
      ASSERT_FALSE(st);
      EXPECT_TRUE(Is(st, kErrInvalidEvent)) << errText(st);
      EXPECT_NE(errText(st).find(c.want), std::string::npos) << errText(st);
      EXPECT_FALSE(db_.events->Get(ctx_, c.event.ID));
    }
  }
  ASSERT_TRUE(bad_cluster->Stop(ctx_));
  EXPECT_EQ(bad_cluster->FailedPublishes(), 0u);
}

TEST_F(PublisherTest, AFailingStorePublishesNothing) {
  Watcher watch(broker_->URL(), kPattern);
  ASSERT_TRUE(watch.ok());
  ASSERT_TRUE(db_.state->Close());
  auto pub = started({WithStore(db_.events.get())});
  Event lost = newEvent();
  Status st = pub->Publish(ctx_, lost);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errText(st).starts_with("events: store: ")) << errText(st);

  // The next message on the bus is a later event, not the refused one.
  auto plain = started();
  Event later = newEvent();
  ASSERT_TRUE(plain->Publish(ctx_, later));
  auto got = watch.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(UnmarshalEvent(got->body)->ID, later.ID);
}

TEST_F(PublisherTest, ConcurrentPublishesAreEachStoredAndDeliveredOnceAndRefusedOnesNever) {
  Watcher watch(broker_->URL(), kPattern);
  ASSERT_TRUE(watch.ok());
  auto pub = started({WithStore(db_.events.get())});
  // Stored already: publishing one of these again is refused by the store
  // (a repeated id) while other publishes share its commit.
  constexpr int kThreads = 16, kEach = 12;
  std::vector<Event> seeded;
  for (int t = 0; t < kThreads; ++t) {
    seeded.push_back(newEvent("agent.connect"));
    ASSERT_TRUE(pub->Publish(ctx_, seeded.back()));
  }
  for (int t = 0; t < kThreads; ++t) ASSERT_TRUE(watch.Next());

  std::vector<std::vector<std::string>> ok_ids(kThreads);
  std::vector<std::string> refused(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          if (i == kEach / 2) {
            Status st = pub->Publish(ctx_, seeded[t]);
            refused[t] = st ? "" : errText(st);
            continue;
          }
          Event e = newEvent("state.apply.done");
          if (pub->Publish(ctx_, e)) ok_ids[t].push_back(e.ID);
        }
      });
    }
  }
  std::set<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(ok_ids[t].size(), static_cast<size_t>(kEach - 1)) << "thread " << t;
    EXPECT_TRUE(refused[t].starts_with("events: store: ")) << refused[t];
    want.insert(ok_ids[t].begin(), ok_ids[t].end());
  }
  std::multiset<std::string> delivered;
  for (size_t i = 0; i < want.size(); ++i) {
    auto got = watch.Next();
    ASSERT_TRUE(got) << "after " << i << " of " << want.size();
    delivered.insert(UnmarshalEvent(got->body)->ID);
  }
  EXPECT_FALSE(watch.Next(300)) << "a refused event reached the bus";
  EXPECT_EQ(delivered, std::multiset<std::string>(want.begin(), want.end()));
  for (const auto& id : want) EXPECT_TRUE(db_.events->Get(ctx_, id)) << id;
}

// The publish starts once the stored copy is committed and overlaps its
// flush to disk; the call succeeds only when both are done.
TEST_F(PublisherTest, APublishOverlapsTheFlushOfItsStoredCopy) {
  auto* sqlite = dynamic_cast<state::SQLiteStore*>(db_.state.get());
  ASSERT_NE(sqlite, nullptr);
  Watcher watch(broker_->URL(), kPattern);
  ASSERT_TRUE(watch.ok());
  auto pub = started({WithStore(db_.events.get())});
  {
    qmhub::testing::FlushGate gate(sqlite->sqlite());
    Event e = newEvent();
    std::atomic<bool> returned{false};
    Status st = Ok();
    std::jthread publisher([&] {
      st = pub->Publish(ctx_, e);
      returned = true;
    });
    // On the bus and readable from the store while its flush is held.
    auto got = watch.Next();
    ASSERT_TRUE(got);
    EXPECT_EQ(UnmarshalEvent(got->body)->ID, e.ID);
    EXPECT_TRUE(db_.events->Get(ctx_, e.ID));
    ASSERT_TRUE(gate.WaitCalls(1));
    EXPECT_FALSE(returned.load());
    gate.Open();
    publisher.join();
    EXPECT_TRUE(st) << errText(st);
  }
  {
    // A failed flush fails the call, though the event went out.
    qmhub::testing::FlushGate gate(sqlite->sqlite());
    gate.Open(EIO);
    Event e = newEvent();
    Status st = pub->Publish(ctx_, e);
    ASSERT_FALSE(st);
    EXPECT_TRUE(errText(st).starts_with("events: store: ")) << errText(st);
    EXPECT_NE(errText(st).find("flush the write-ahead log"), std::string::npos) << errText(st);
  }
}

TEST_F(PublisherTest, ASubjectNoStreamCoversFailsAndIsNotCounted) {
  auto reg = metrics::NewRegistry({.skip_collectors = true});
  auto m = NewMetrics(&reg);
  ASSERT_TRUE(m) << errText(m);
  auto pub = started({WithStore(db_.events.get()), WithMetrics(*m)});
  Event e = newEvent();
  e.Subject = "qmhub.nowhere.x";
  Status st = pub->Publish(ctx_, e);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errText(st).starts_with("events: jetstream publish: ")) << errText(st);
  EXPECT_TRUE(db_.events->Get(ctx_, e.ID)) << "stored before the publish";
  EXPECT_EQ(pub->FailedPublishes(), 0u);

  // A caller that has given up gets its context's error; the store write
  // under the same context is refused first.
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  auto bare = started({WithMetrics(*m)});
  st = bare->Publish(cancelled, newEvent());
  EXPECT_EQ(errText(st), "events: jetstream publish: context canceled");
  EXPECT_TRUE(Is(st, kErrCanceled));
  st = pub->Publish(cancelled, newEvent());
  EXPECT_TRUE(errText(st).starts_with("events: store: ")) << errText(st);
  EXPECT_EQ(reg.Gatherer().Expose().find("qmhub_events_emitted_total{"), std::string::npos);
}

TEST_F(PublisherTest, EmittedEventsAreCountedByTypeAndSeverityName) {
  auto reg = metrics::NewRegistry({.skip_collectors = true});
  auto m = NewMetrics(&reg);
  ASSERT_TRUE(m) << errText(m);
  auto pub = started({WithMetrics(*m)});
  ASSERT_TRUE(pub->Publish(ctx_, newEvent("agent.connect", 3)));
  ASSERT_TRUE(pub->Publish(ctx_, newEvent("agent.connect", 3)));
  ASSERT_TRUE(pub->Publish(ctx_, newEvent("job.done", kSeverityInfo)));

  std::map<std::vector<std::pair<std::string, std::string>>, double> series;
  for (const auto& f : reg.Gatherer().Gather()) {
    if (f.name != kEmittedMetric) continue;
    EXPECT_EQ(f.help, "Events emitted onto the bus, by type and severity.");
    for (const auto& s : f.samples) series[s.labels] = s.value;
  }
  using L = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ((series[L{{"severity", "warn"}, {"type", "agent.connect"}}]), 2);
  EXPECT_EQ((series[L{{"severity", "info"}, {"type", "job.done"}}]), 1);
  EXPECT_EQ(series.size(), 2u);
}

TEST(MetricsTest, AbsentRegistryAndDoubleRegistration) {
  auto none = NewMetrics(nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->absent());
  none->RecordEmit("agent.connect", kSeverityInfo);  // nothing to count, no crash

  auto reg = metrics::NewRegistry({.skip_collectors = true});
  ASSERT_TRUE(NewMetrics(&reg));
  auto again = NewMetrics(&reg);
  ASSERT_FALSE(again);
  EXPECT_TRUE(errText(again).starts_with("events: register metrics: ")) << errText(again);
}

TEST_F(PublisherTest, LifecycleRefusals) {
  auto pub = NewJetStreamPublisher(broker_->JetStream(), "default");
  EXPECT_EQ(errText(pub->Publish(ctx_, newEvent())), "events: publisher not started");
  EXPECT_TRUE(Is(pub->PublishAsync(ctx_, newEvent()), kErrPublisherNotStarted));
  EXPECT_TRUE(pub->Stop(ctx_)) << "stopping what never ran does nothing";

  ASSERT_TRUE(pub->Start(ctx_));
  EXPECT_EQ(errText(pub->Start(ctx_)), "events: publisher already started");
  ASSERT_TRUE(pub->Stop(ctx_));
  EXPECT_TRUE(pub->Stop(ctx_));
  EXPECT_TRUE(Is(pub->Publish(ctx_, newEvent()), kErrPublisherNotStarted));
  EXPECT_TRUE(Is(pub->PublishAsync(ctx_, newEvent()), kErrPublisherNotStarted));
  EXPECT_EQ(errText(pub->Start(ctx_)), "events: publisher already started")
      << "a stopped publisher stays stopped";
}

TEST_F(PublisherTest, AFullQueueRefusesAfterTheFlushTimeout) {
  Watcher watch(broker_->URL(), kPattern);
  ASSERT_TRUE(watch.ok());
  GatedStore gate(db_.events.get());
  auto pub = started({WithStore(&gate), WithBufferSize(1), WithFlushTimeout(20 * kMillisecond)});

  Event first = newEvent(), second = newEvent();
  ASSERT_TRUE(pub->PublishAsync(ctx_, first));
  gate.WaitHeld();  // the worker holds the first event
  ASSERT_TRUE(pub->PublishAsync(ctx_, second));  // fills the queue of one

  Status full = pub->PublishAsync(ctx_, newEvent());
  EXPECT_TRUE(Is(full, kErrPublisherBufferFull)) << errText(full);
  EXPECT_EQ(errText(full), "events: publisher async buffer full");

  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  Status st = pub->PublishAsync(cancelled, newEvent());
  EXPECT_TRUE(Is(st, kErrCanceled)) << errText(st);

  gate.Open();
  ASSERT_TRUE(pub->Stop(ctx_));
  EXPECT_EQ(pub->FailedPublishes(), 0u);
  for (const Event* want : {&first, &second}) {
    auto got = watch.Next();
    ASSERT_TRUE(got);
    EXPECT_EQ(UnmarshalEvent(got->body)->ID, want->ID) << "queue order";
    EXPECT_TRUE(db_.events->Get(ctx_, want->ID));
  }
}

TEST_F(PublisherTest, StopPublishesWhatIsQueued) {
  GatedStore gate(db_.events.get());
  auto pub = started({WithStore(&gate)});
  std::vector<Event> queued;
  for (int i = 0; i < 4; ++i) {
    queued.push_back(newEvent());
    ASSERT_TRUE(pub->PublishAsync(ctx_, queued.back()));
  }
  gate.WaitHeld();

  Status stopped = Unexpected(Error("not yet"));
  std::thread stopper([&] { stopped = pub->Stop(ctx_); });
  // Once new events are refused the queue is closed; only then may the
  // worker go on.
  EXPECT_TRUE(qmhub::testing::Eventually(
      [&] { return Is(pub->PublishAsync(ctx_, newEvent()), kErrPublisherNotStarted); }));
  gate.Open();
  stopper.join();
  ASSERT_TRUE(stopped) << errText(stopped);
  EXPECT_EQ(pub->FailedPublishes(), 0u);
  for (const auto& e : queued) EXPECT_TRUE(db_.events->Get(ctx_, e.ID)) << e.ID;
}

TEST_F(PublisherTest, StopWithAnEndedContextReturnsItsError) {
  GatedStore gate(db_.events.get());
  auto pub = started({WithStore(&gate), WithLogger(logging::Logger::Discard())});
  ASSERT_TRUE(pub->PublishAsync(ctx_, newEvent()));
  gate.WaitHeld();
  auto [expired, release] = WithTimeout(ctx_, std::chrono::nanoseconds(0));
  Status st = pub->Stop(expired);
  release();
  EXPECT_TRUE(Is(st, kErrDeadlineExceeded)) << errText(st);
  EXPECT_TRUE(Is(pub->Publish(ctx_, newEvent()), kErrPublisherNotStarted));
  gate.Open();  // the held write goes on under the cancelled worker; the end joins it
}

TEST_F(PublisherTest, AFailedQueuedPublishIsCountedAndLoggedOnce) {
  qmhub::testing::CapturedLog cap;
  ASSERT_TRUE(db_.state->Close());
  auto pub = started({WithStore(db_.events.get()), WithLogger(cap.log)});
  Event e = newEvent("job.done");
  ASSERT_TRUE(pub->PublishAsync(ctx_, e));
  ASSERT_TRUE(pub->Stop(ctx_));
  EXPECT_EQ(pub->FailedPublishes(), 1u);

  auto lines = cap.Records("events: async publish failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "WARN");
  EXPECT_EQ(lines[0]["event_id"], e.ID);
  EXPECT_EQ(lines[0]["event_type"], "job.done");
  EXPECT_EQ(lines[0]["subject"], "qmhub.default.events.job.done");
  EXPECT_TRUE(lines[0].value("error", "").starts_with("events: store: ")) << lines[0].dump();

  // A synchronous failure is the caller's and is not counted.
  auto sync = started({WithStore(db_.events.get())});
  EXPECT_FALSE(sync->Publish(ctx_, newEvent()));
  EXPECT_EQ(sync->FailedPublishes(), 0u);
}

TEST(PublisherBrokerDownTest, PublishFailsAndTheEventStaysStored) {
  Broker broker;
  ASSERT_EQ(broker.error, "");
  SQLiteEvents db;
  Context ctx;
  auto pub = NewJetStreamPublisher(broker.JetStream(), "default", {WithStore(db.events.get())});
  ASSERT_TRUE(pub->Start(ctx));
  ASSERT_TRUE(broker.manager->Shutdown(ctx));

  Event e = newEvent();
  Status st = pub->Publish(ctx, e);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errText(st).starts_with("events: jetstream publish: ")) << errText(st);
  auto stored = db.events->Get(ctx, e.ID);
  ASSERT_TRUE(stored) << errText(stored);
  EXPECT_EQ(stored->Subject, "qmhub.default.events.agent.connect");
  ASSERT_TRUE(pub->Stop(ctx));
}

// The messages the events stream holds.
int64_t streamMessages(const Broker& broker) {
  natsConnection* nc = nullptr;
  if (natsConnection_ConnectTo(&nc, broker.URL().c_str()) != NATS_OK) return -1;
  jsCtx* js = nullptr;
  jsStreamInfo* si = nullptr;
  int64_t n = -1;
  if (natsConnection_JetStream(&js, nc, nullptr) == NATS_OK &&
      js_GetStreamInfo(&si, js, "QMHUB_EVENTS_default", nullptr, nullptr) == NATS_OK) {
    n = static_cast<int64_t>(si->State.Msgs);
  }
  jsStreamInfo_Destroy(si);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return n;
}

std::vector<std::string> unpublished(EventStore& store) {
  std::vector<std::string> ids;
  auto list = store.ListUnpublished(Context::Background(), "", 1000);
  EXPECT_TRUE(list) << errText(list);
  if (list) {
    for (const auto& e : *list) ids.push_back(e.ID);
  }
  return ids;
}

// The broker stops answering (SIGSTOP) while an event is published: the
// caller learns that it is stored and under which id, the bus health says
// why, and once the broker answers again the event is on the stream once
// and marked published, without another call.
TEST(PublisherBacklogTest, AnEventStoredWhileTheBrokerIsPausedReachesTheStreamOnceItAnswers) {
  const auto others = qmhub::testing::RunningChildrenNamed(::getpid(), "nats-server");
  Broker broker;
  ASSERT_EQ(broker.error, "");
  std::vector<pid_t> ours;
  for (pid_t p : qmhub::testing::RunningChildrenNamed(::getpid(), "nats-server")) {
    if (std::find(others.begin(), others.end(), p) == others.end()) ours.push_back(p);
  }
  ASSERT_EQ(ours.size(), 1u);
  SQLiteEvents db;
  Context ctx;
  auto pub = NewJetStreamPublisher(broker.JetStream(), "default", {WithStore(db.events.get())});
  ASSERT_TRUE(pub->Start(ctx));
  ASSERT_TRUE(pub->Publish(ctx, newEvent()));
  ASSERT_TRUE(qmhub::testing::Eventually([&] { return unpublished(*db.events).empty(); }));

  ASSERT_TRUE(qmhub::testing::PauseProcess(ours[0]));
  Event e = newEvent("agent.disconnect");
  auto [short_ctx, release] = WithTimeout(ctx, 1 * kSecond);
  Status st = pub->Publish(short_ctx, e);
  release();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st, kErrStoredNotPublished)) << errText(st);
  EXPECT_TRUE(errText(st).starts_with("events: jetstream publish: ")) << errText(st);
  EXPECT_NE(errText(st).find("the event is stored as " + e.ID), std::string::npos) << errText(st);
  EXPECT_EQ(unpublished(*db.events), std::vector<std::string>{e.ID});
  // A publish that ran out of its caller's time says nothing of the bus;
  // one under the publisher's own time does.
  Event second = newEvent("agent.error");
  EXPECT_FALSE(pub->Publish(ctx, second));
  auto health = pub->BusHealth();
  ASSERT_FALSE(health);
  EXPECT_TRUE(errText(health).starts_with("events: jetstream publish: ")) << errText(health);

  ASSERT_EQ(::kill(ours[0], SIGCONT), 0);
  EXPECT_TRUE(qmhub::testing::Eventually(
      [&] { return unpublished(*db.events).empty() && streamMessages(broker) == 3; },
      std::chrono::seconds(60)))
      << "unpublished: " << unpublished(*db.events).size()
      << ", on the stream: " << streamMessages(broker);
  EXPECT_TRUE(pub->BusHealth()) << errText(pub->BusHealth());
  ASSERT_TRUE(pub->Stop(ctx));
  // Nothing more came: each event is on the stream once.
  EXPECT_EQ(streamMessages(broker), 3);
}

// A run that ended between the store and the publish, or between the
// publish and its mark, left events unpublished: the next publisher sends
// them at its start, and the stream keeps one copy of each.
TEST(PublisherBacklogTest, EventsLeftUnpublishedAreSentAtStartAndKeptOnce) {
  Broker broker;
  ASSERT_EQ(broker.error, "");
  SQLiteEvents db;
  Context ctx;
  std::vector<Event> left;
  for (const char* type : {"agent.connect", "job.start", "job.complete"}) {
    Event e = newEvent(type);
    ASSERT_TRUE(e.StampSubject("default"));
    ASSERT_TRUE(db.events->StoreUnpublished(ctx, e));
    left.push_back(e);
  }
  // The second was on the stream already; its mark was lost.
  auto js = broker.JetStream();
  ASSERT_TRUE(nats::PublishJetStream(ctx, *js, left[1].Subject, *MarshalJSON(left[1]), left[1].ID));
  // And one stored by a caller of Store, which keeps no mark to make.
  Event plain = newEvent();
  ASSERT_TRUE(db.events->Store(ctx, plain));
  ASSERT_EQ(unpublished(*db.events).size(), 3u);

  Watcher watch(broker.URL(), kPattern);
  ASSERT_TRUE(watch.ok());
  auto pub = NewJetStreamPublisher(js, "default", {WithStore(db.events.get())});
  ASSERT_TRUE(pub->Start(ctx));
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto got = watch.Next();
    ASSERT_TRUE(got);
    seen.insert(got->msg_id);
    auto stored = db.events->Get(ctx, got->msg_id);
    ASSERT_TRUE(stored) << errText(stored);
    EXPECT_EQ(got->body, *MarshalJSON(*stored));
  }
  EXPECT_EQ(seen, (std::set<std::string>{left[0].ID, left[1].ID, left[2].ID}));
  EXPECT_TRUE(qmhub::testing::Eventually([&] { return unpublished(*db.events).empty(); }));
  ASSERT_TRUE(pub->Stop(ctx));
  EXPECT_EQ(streamMessages(broker), 3) << "the second publish of one event is dropped";
}

// Members of a cluster on one database, each with a bus of its own: the
// start of member A sends on A's bus the events A left unpublished and those
// stored without a member, never those member B stored (B's bus carries
// them, and a copy on A's would reach A's subscribers as another message);
// B's own start sends them.
TEST(PublisherBacklogTest, AMembersStartSendsOnlyTheEventsItStored) {
  Broker broker;
  ASSERT_EQ(broker.error, "");
  SQLiteEvents db;
  ASSERT_NE(db.state, nullptr);
  Context ctx;
  auto a = NewSQLEventStore(db.state.get(), "member-a");
  auto b = NewSQLEventStore(db.state.get(), "member-b");
  ASSERT_TRUE(a && b);
  // B's first, so that a pass in id order taking them would send them before
  // A's.
  std::map<std::string, std::string> left;  // id -> storing member
  auto keep = [&](EventStore& store, const char* member, const char* type) {
    Event e = newEvent(type);
    ASSERT_TRUE(e.StampSubject("default"));
    ASSERT_TRUE(store.StoreUnpublished(ctx, e));
    left[e.ID] = member;
  };
  keep(**b, "b", "job.start");
  keep(**b, "b", "job.complete");
  keep(**a, "a", "agent.connect");
  keep(*db.events, "", "agent.disconnect");  // stored without a member
  EXPECT_EQ(unpublished(*db.events).size(), 4u);
  EXPECT_EQ(unpublished(**a).size(), 2u);
  EXPECT_EQ(unpublished(**b).size(), 3u);

  auto js = broker.JetStream();
  auto pub_a = NewJetStreamPublisher(js, "default", {WithStore(a->get())});
  ASSERT_TRUE(pub_a->Start(ctx));
  ASSERT_TRUE(qmhub::testing::Eventually([&] { return unpublished(**a).empty(); }));
  ASSERT_TRUE(pub_a->Stop(ctx));
  EXPECT_EQ(streamMessages(broker), 2) << "member A sent member B's events";
  std::vector<std::string> b_left;
  for (const auto& [id, member] : left) {
    if (member == "b") b_left.push_back(id);
  }
  EXPECT_EQ(unpublished(**b), b_left);

  auto pub_b = NewJetStreamPublisher(js, "default", {WithStore(b->get())});
  ASSERT_TRUE(pub_b->Start(ctx));
  EXPECT_TRUE(qmhub::testing::Eventually([&] { return unpublished(*db.events).empty(); }));
  ASSERT_TRUE(pub_b->Stop(ctx));
  EXPECT_EQ(streamMessages(broker), 4);
}

}  // namespace
}  // namespace qmhub::events
