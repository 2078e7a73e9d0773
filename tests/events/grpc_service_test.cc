// The EventService over a real listener, a SQLite event store and a
// publisher and subscriber on a nats-server child.

#include "events/grpc_service.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "auth/auth.h"
#include "events/bus_fixture.h"
#include "quillmar/hub/v1/event.grpc.pb.h"
#include "state/store.h"

namespace qmhub::events {
namespace {

namespace v1 = quillmar::hub::v1;
using testing::Borrow;
using testing::errText;
using testing::SQLiteEvents;

class EventServiceTest : public testing::BrokerSuiteTest {
 protected:
  void SetUp() override {
    BrokerSuiteTest::SetUp();
    if (HasFatalFailure()) return;
    publisher_ =
        NewJetStreamPublisher(broker_->JetStream(), "default", {WithStore(db_.events.get())});
    ASSERT_TRUE(publisher_->Start(Context::Background()));
    subscriber_ =
        NewJetStreamSubscriber(broker_->JetStream(), {WithSubscriberStore(db_.events.get())});
    ASSERT_TRUE(subscriber_->Start(Context::Background()));
  }
  // The bus's background work reads the store: it is stopped while db_
  // lives, also when a handler of the server holds the bus a little longer.
  void TearDown() override {
    if (server_) server_->Stop(std::chrono::seconds(5));
    if (subscriber_) (void)subscriber_->Stop(Context::Background());
    if (publisher_) (void)publisher_->Stop(Context::Background());
  }

  void Serve(EventsGRPCServer s) {
    if (server_) server_->Stop(std::chrono::seconds(5));
    grpcserver::ServerOptions so;
    so.listen_addr = "127.0.0.1:0";
    // A call that names a key in "x-test-key" is that API key's (what the
    // authentication chain makes of a valid key).
    so.interceptors.push_back(
        [](const Context& ctx, grpcserver::Call& call, const grpcserver::Next& next) {
          const std::string* key = grpcserver::FirstValue(call.IncomingMetadata(), "x-test-key");
          if (key == nullptr) return next(ctx);
          auth::Principal p;
          p.ID = *key;
          p.Name = "key-" + *key;
          p.Role = auth::Role::kReadOnly;
          p.AuthMethod = auth::AuthMethod::kAPIKey;
          return next(auth::WithPrincipal(ctx, std::move(p)));
        });
    auto server = grpcserver::Server::New(std::move(so));
    ASSERT_TRUE(server) << errText(server);
    server_ = std::move(*server);
    grpcserver::APIServices services;
    services.events = NewEventServiceTable(std::move(s));
    ASSERT_TRUE(grpcserver::RegisterAPIServices(*server_, std::move(services)));
    ASSERT_TRUE(server_->Start());
    stub_ = v1::EventService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(server_->Port()), grpc::InsecureChannelCredentials()));
    // The server takes at most grpcserver::kMaxConcurrentStreams streams per
    // connection: streams are spread over connections of their own.
    stream_stubs_.clear();
    for (int i = 0; i < 4; ++i) {
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      stream_stubs_.push_back(v1::EventService::NewStub(grpc::CreateCustomChannel(
          "127.0.0.1:" + std::to_string(server_->Port()), grpc::InsecureChannelCredentials(),
          args)));
    }
  }
  void Serve() {
    Serve({.Store = Borrow(db_.events.get()),
           .Publisher = publisher_,
           .Subscriber = subscriber_,
           .Cluster = "default",
           .Logger = std::nullopt,
           .Metrics = {}});
  }

  template <class Req, class Resp>
  grpc::Status Call(grpc::Status (v1::EventService::Stub::*rpc)(grpc::ClientContext*, const Req&,
                                                                Resp*),
                    const Req& req, Resp* resp) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    return ((*stub_).*rpc)(&ctx, req, resp);
  }

  std::string emit(std::string type, v1::EventSeverity sev = v1::EVENT_SEVERITY_INFO,
                   std::map<std::string, std::string> tags = {}) {
    v1::EmitEventRequest req;
    req.mutable_event()->set_type(type);
    req.mutable_event()->set_source("tests");
    req.mutable_event()->set_severity(sev);
    for (const auto& [k, v] : tags) (*req.mutable_event()->mutable_tags())[k] = v;
    v1::EmitEventResponse resp;
    auto st = Call(&v1::EventService::Stub::EmitEvent, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp.event_id();
  }

  // A SubscribeEvents stream read on a thread of its own.
  struct Stream {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<v1::SubscribeEventsResponse>> reader;
    std::mutex mu;
    std::vector<v1::Event> got;
    grpc::Status status;
    std::atomic<bool> ended{false};
    std::thread thread;

    size_t Size() {
      std::lock_guard lk(mu);
      return got.size();
    }
    std::vector<v1::Event> All() {
      std::lock_guard lk(mu);
      return got;
    }
    ~Stream() {
      ctx.TryCancel();
      if (thread.joinable()) thread.join();
    }
  };

  std::unique_ptr<Stream> subscribe(const v1::SubscribeEventsRequest& req,
                                    const std::string& key = "") {
    auto s = std::make_unique<Stream>();
    if (!key.empty()) s->ctx.AddMetadata("x-test-key", key);
    s->reader = stream_stubs_[next_stub_++ % stream_stubs_.size()]->SubscribeEvents(&s->ctx, req);
    Stream* p = s.get();
    p->thread = std::thread([p] {
      v1::SubscribeEventsResponse msg;
      while (p->reader->Read(&msg)) {
        std::lock_guard lk(p->mu);
        p->got.push_back(msg.event());
      }
      p->status = p->reader->Finish();
      p->ended = true;
    });
    return s;
  }

  static bool eventually(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

  // The subscription is live once an event published after it arrives.
  void waitLive(Stream& s, size_t before) {
    ASSERT_TRUE(eventually([&] {
      emit("system.startup", v1::EVENT_SEVERITY_DEBUG, {{"probe", "1"}});
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return s.Size() > before;
    }));
  }

  // A client whose window does not grow: what it does not read stays with
  // the server.
  std::unique_ptr<v1::EventService::Stub> slowStub() const {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 64 * 1024);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
    return v1::EventService::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(server_->Port()), grpc::InsecureChannelCredentials(), args));
  }

  // A user.command event padded to about 16 KiB, published.
  std::string publishPadded() {
    static const std::string pad(16 * 1024, 'x');
    auto e = NewEvent("user.command", "load");
    EXPECT_TRUE(e) << errText(e);
    if (!e) return "";
    e->Data = Data{{"pad", Dynamic(pad)}};
    auto st = publisher_->Publish(Context::Background(), *e);
    EXPECT_TRUE(st) << errText(st);
    return e->ID;
  }

  SQLiteEvents db_;
  std::shared_ptr<JetStreamPublisher> publisher_;
  std::shared_ptr<JetStreamSubscriber> subscriber_;
  std::unique_ptr<grpcserver::Server> server_;
  std::unique_ptr<v1::EventService::Stub> stub_;
  std::vector<std::unique_ptr<v1::EventService::Stub>> stream_stubs_;
  size_t next_stub_ = 0;
};
TEST_F(EventServiceTest, AbsentCollaboratorsAnswerUnavailableAndTypesNeedNone) {
  Serve({});
  auto check = [](const grpc::Status& st, const std::string& msg) {
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << msg;
    EXPECT_EQ(st.error_message(), msg);
  };
  v1::ListEventsResponse l;
  check(Call(&v1::EventService::Stub::ListEvents, v1::ListEventsRequest(), &l),
        "events store not configured");
  v1::GetEventResponse g;
  check(Call(&v1::EventService::Stub::GetEvent, v1::GetEventRequest(), &g),
        "events store not configured");
  v1::EmitEventResponse e;
  check(Call(&v1::EventService::Stub::EmitEvent, v1::EmitEventRequest(), &e),
        "events publisher not configured");
  v1::GetEventStatsResponse s;
  check(Call(&v1::EventService::Stub::GetEventStats, v1::GetEventStatsRequest(), &s),
        "events store not configured");
  grpc::ClientContext ctx;
  auto reader = stub_->SubscribeEvents(&ctx, v1::SubscribeEventsRequest());
  v1::SubscribeEventsResponse msg;
  EXPECT_FALSE(reader->Read(&msg));
  check(reader->Finish(), "events subscriber not configured");

  v1::GetEventTypesResponse types;
  ASSERT_TRUE(
      Call(&v1::EventService::Stub::GetEventTypes, v1::GetEventTypesRequest(), &types).ok());
  ASSERT_EQ(types.types_size(), 30);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(types.types(i), CanonicalEventTypes()[i].String());
}

TEST_F(EventServiceTest, ListEventsQueryRefusalsAndPaging) {
  Serve();
  struct Case {
    std::string filter_text;
    std::function<void(v1::ListEventsRequest&)> set;
    std::string want;
  };
  const Case cases[] = {
      {"two categories",
       [](auto& r) {
         r.mutable_filter()->add_categories("agent");
         r.mutable_filter()->add_categories("job");
       },
       "filter.categories: ListEvents supports at most one category; use SubscribeEvents for "
       "multi-category fan-in"},
      {"type and category",
       [](auto& r) {
         r.mutable_filter()->set_type("agent.connect");
         r.mutable_filter()->add_categories("agent");
       },
       "filter.type and filter.categories are mutually exclusive"},
      {"negative page", [](auto& r) { r.set_page_size(-1); },
       "events: invalid filter: Limit must be non-negative, got -1"},
  };
  for (const auto& c : cases) {
    v1::ListEventsRequest req;
    c.set(req);
    v1::ListEventsResponse resp;
    auto st = Call(&v1::EventService::Stub::ListEvents, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.filter_text;
    EXPECT_EQ(st.error_message(), c.want) << c.filter_text;
  }

  std::vector<Event> stored;
  const Time base = Time::Now().Add(-kHour);
  for (int i = 0; i < 100; ++i) {
    auto e = NewEvent("agent.heartbeat", "tests");
    e->Severity = Severity(static_cast<uint8_t>(1 + i % 5));
    e->Time = base.Add(i * kSecond);
    stored.push_back(*e);
  }
  ASSERT_TRUE(db_.events->StoreBatch(Context::Background(), stored));
  v1::ListEventsRequest req;
  v1::ListEventsResponse page;
  ASSERT_TRUE(Call(&v1::EventService::Stub::ListEvents, req, &page).ok());
  ASSERT_EQ(page.events_size(), 100);
  EXPECT_EQ(page.events(0).id(), stored[0].ID);
  EXPECT_EQ(page.next_page_token(), stored[99].ID) << "exactly 100 matched";
  req.set_page_token(page.next_page_token());
  v1::ListEventsResponse next;
  ASSERT_TRUE(Call(&v1::EventService::Stub::ListEvents, req, &next).ok());
  EXPECT_EQ(next.events_size(), 0);
  EXPECT_EQ(next.next_page_token(), "");

  // A minimum above critical places no restriction on listing.
  v1::ListEventsRequest loud;
  loud.mutable_filter()->set_min_severity(static_cast<v1::EventSeverity>(7));
  loud.set_page_size(500);
  v1::ListEventsResponse all;
  ASSERT_TRUE(Call(&v1::EventService::Stub::ListEvents, loud, &all).ok());
  EXPECT_EQ(all.events_size(), 100);
  loud.mutable_filter()->set_min_severity(v1::EVENT_SEVERITY_ERROR);
  ASSERT_TRUE(Call(&v1::EventService::Stub::ListEvents, loud, &all).ok());
  EXPECT_EQ(all.events_size(), 40);
}

TEST_F(EventServiceTest, GetAndEmitEvents) {
  Serve();
  v1::GetEventRequest get;
  v1::GetEventResponse got;
  auto st = Call(&v1::EventService::Stub::GetEvent, get, &got);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "event_id is required");
  get.set_event_id("0193c0de-0000-7000-8000-000000000000");
  st = Call(&v1::EventService::Stub::GetEvent, get, &got);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "state: not found");

  v1::EmitEventRequest emit;
  auto* e = emit.mutable_event();
  e->set_type("gitops.github.push");
  e->set_source("hook");
  e->set_subject("somewhere.else");
  (*e->mutable_tags())["repo"] = "infra";
  (*e->mutable_data()->mutable_fields())["commits"].set_number_value(3);
  v1::EmitEventResponse resp;
  ASSERT_TRUE(Call(&v1::EventService::Stub::EmitEvent, emit, &resp).ok());
  ASSERT_EQ(resp.event_id().size(), 36u);
  EXPECT_EQ(resp.event_id()[14], '7') << "a time-ordered id";
  get.set_event_id(resp.event_id());
  ASSERT_TRUE(Call(&v1::EventService::Stub::GetEvent, get, &got).ok());
  EXPECT_EQ(got.event().severity(), v1::EVENT_SEVERITY_INFO) << "unspecified reads as info";
  EXPECT_EQ(got.event().subject(), "qmhub.default.events.gitops.github.push");
  EXPECT_EQ(got.event().tags().at("repo"), "infra");
  EXPECT_EQ(got.event().data().fields().at("commits").number_value(), 3);
  EXPECT_TRUE(got.event().has_time());
  EXPECT_EQ(got.event().correlation_id(), "");

  // An id already stored: AlreadyExists, the stored event kept as it was.
  v1::EmitEventRequest again;
  *again.mutable_event() = got.event();
  again.mutable_event()->set_source("someone else");
  st = Call(&v1::EventService::Stub::EmitEvent, again, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::ALREADY_EXISTS) << st.error_message();
  EXPECT_EQ(st.error_message(), "events: store: state: CreateEvent: state: duplicate record");
  ASSERT_TRUE(Call(&v1::EventService::Stub::GetEvent, get, &got).ok());
  EXPECT_EQ(got.event().source(), "hook");

  // A message past the bus's payload limit: refused before anything is
  // stored, naming the limit; asked again, refused again.
  v1::EmitEventRequest big;
  big.mutable_event()->set_type("system.big");
  big.mutable_event()->set_source("tests");
  (*big.mutable_event()->mutable_data()->mutable_fields())["blob"].set_string_value(
      std::string(2 << 20, 'x'));
  for (int i = 0; i < 2; ++i) {
    st = Call(&v1::EventService::Stub::EmitEvent, big, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << st.error_message();
    EXPECT_TRUE(st.error_message().starts_with("events: event too large: the message is "))
        << st.error_message();
    EXPECT_TRUE(st.error_message().ends_with(" bytes, the bus takes at most 1048576"))
        << st.error_message();
  }
  v1::ListEventsRequest all;
  all.mutable_filter()->set_type("system.big");
  v1::ListEventsResponse listed;
  ASSERT_TRUE(Call(&v1::EventService::Stub::ListEvents, all, &listed).ok());
  EXPECT_EQ(listed.events_size(), 0) << "nothing of the refused event was stored";

  struct Case {
    std::function<void(v1::EmitEventRequest&)> set;
    grpc::StatusCode code;
    std::string want;
  };
  const Case cases[] = {
      {[](auto&) {}, grpc::StatusCode::INVALID_ARGUMENT, "event is required"},
      {[](auto& r) {
         r.mutable_event()->set_type("nope.x");
         r.mutable_event()->set_source("s");
       },
       grpc::StatusCode::INVALID_ARGUMENT, "events: invalid event: unknown category \"nope\""},
      {[](auto& r) {
         r.mutable_event()->set_id("0193c0de-0000-7000-8000-00000000000a");
         r.mutable_event()->set_type("agent.connect");
         r.mutable_event()->set_source("s");
       },
       grpc::StatusCode::INVALID_ARGUMENT, "events: invalid event: time is zero"},
  };
  for (const auto& c : cases) {
    v1::EmitEventRequest req;
    c.set(req);
    st = Call(&v1::EventService::Stub::EmitEvent, req, &resp);
    EXPECT_EQ(st.error_code(), c.code) << c.want;
    EXPECT_TRUE(st.error_message().starts_with(c.want)) << st.error_message();
  }
}

TEST_F(EventServiceTest, GetEventStatsCountsWithinTheRange) {
  Serve();
  v1::GetEventStatsResponse stats;
  ASSERT_TRUE(
      Call(&v1::EventService::Stub::GetEventStats, v1::GetEventStatsRequest(), &stats).ok());
  EXPECT_EQ(stats.total(), 0);
  EXPECT_TRUE(stats.by_type().empty());
  EXPECT_TRUE(stats.by_severity().empty());

  emit("gitops.github.push");
  emit("agent.error", v1::EVENT_SEVERITY_ERROR);
  emit("agent.error", v1::EVENT_SEVERITY_WARN);
  ASSERT_TRUE(
      Call(&v1::EventService::Stub::GetEventStats, v1::GetEventStatsRequest(), &stats).ok());
  EXPECT_EQ(stats.total(), 3);
  EXPECT_EQ(stats.by_type().size(), 1u) << "the gitops type counts in total only";
  EXPECT_EQ(stats.by_type().at("agent.error"), 2);
  EXPECT_EQ(stats.by_severity().at("error"), 1);
  EXPECT_EQ(stats.by_severity().at("warn"), 1);
  EXPECT_EQ(stats.by_severity().at("info"), 1);

  v1::GetEventStatsRequest bad;
  bad.mutable_since()->set_seconds(2000000000);
  bad.mutable_until()->set_seconds(1000000000);
  auto st = Call(&v1::EventService::Stub::GetEventStats, bad, &stats);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << st.error_message();
}

TEST_F(EventServiceTest, SubscribeReplaysThenStreamsLiveThroughBothFilters) {
  Serve();
  const std::string old1 = emit("agent.connect", v1::EVENT_SEVERITY_WARN, {{"env", "prod"}});
  const std::string old2 = emit("agent.connect", v1::EVENT_SEVERITY_INFO, {{"env", "prod"}});

  v1::SubscribeEventsRequest replay;
  replay.set_replay_seconds(60);
  auto all = subscribe(replay);
  v1::SubscribeEventsRequest both;
  both.mutable_filter()->set_min_severity(v1::EVENT_SEVERITY_WARN);
  both.set_filter_expression("tags['env'] == 'prod'");
  auto narrow = subscribe(both);
  v1::SubscribeEventsRequest loud;
  loud.mutable_filter()->set_min_severity(static_cast<v1::EventSeverity>(7));
  auto none = subscribe(loud);

  ASSERT_TRUE(eventually([&] { return all->Size() >= 2; }));
  waitLive(*all, 2);
  const std::string live_prod = emit("job.fail", v1::EVENT_SEVERITY_ERROR, {{"env", "prod"}});
  const std::string live_dev = emit("job.fail", v1::EVENT_SEVERITY_CRITICAL, {{"env", "dev"}});
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : all->All()) {
      if (e.id() == live_dev) return true;
    }
    return false;
  }));
  auto got = all->All();
  EXPECT_EQ(got[0].id(), old1);
  EXPECT_EQ(got[1].id(), old2);
  std::set<std::string> ids;
  for (const auto& e : got) EXPECT_TRUE(ids.insert(e.id()).second) << "no event twice";

  ASSERT_TRUE(eventually([&] { return narrow->Size() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto n = narrow->All();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].id(), live_prod);
  EXPECT_EQ(n[0].severity(), v1::EVENT_SEVERITY_ERROR);
  EXPECT_EQ(none->Size(), 0u) << "a minimum above critical lets nothing through";

  // Ending the call (here the client) ends the stream.
  all->ctx.TryCancel();
  ASSERT_TRUE(eventually([&] { return all->ended.load(); }));

  v1::SubscribeEventsRequest bad;
  bad.set_filter_expression("foo(");
  auto refused = subscribe(bad);
  ASSERT_TRUE(eventually([&] { return refused->ended.load(); }));
  EXPECT_EQ(refused->status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_TRUE(
      refused->status.error_message().starts_with("filter_expression: events: invalid filter:"))
      << refused->status.error_message();
}

TEST_F(EventServiceTest, QueueGroupMembersShareTheEvents) {
  Serve();
  v1::SubscribeEventsRequest req;
  req.set_queue_group("grpc_g1");
  req.mutable_filter()->set_type("user.command");
  auto a = subscribe(req);
  auto b = subscribe(req);
  // Both are attached once the consumer has two members; give them the time
  // to join before the events go out.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::set<std::string> sent;
  for (int i = 0; i < 20; ++i) sent.insert(emit("user.command"));
  ASSERT_TRUE(eventually([&] { return a->Size() + b->Size() >= 20; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::multiset<std::string> got;
  for (const auto& e : a->All()) got.insert(e.id());
  for (const auto& e : b->All()) got.insert(e.id());
  EXPECT_EQ(got.size(), 20u) << "each event reaches exactly one member";
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), sent);
}

// A member of a queue group that stops reading holds the group's events in
// its queue only until its stream ends: then they go back to the group and
// the member still reading gets them, each once. (What went out to the
// paused caller's connection before it stopped is its own.)
TEST_F(EventServiceTest, EventsQueuedForAnEndedGroupMemberGoBackToTheGroup) {
  Serve();
  v1::SubscribeEventsRequest req;
  req.set_queue_group("grpc_back");
  req.mutable_filter()->set_type("user.command");
  auto reading = subscribe(req);
  auto slow = slowStub();
  auto paused_ctx = std::make_unique<grpc::ClientContext>();
  auto paused = slow->SubscribeEvents(paused_ctx.get(), req);  // never read
  // The member reading is live once an event reaches it, and the paused one
  // has joined once an event no longer does.
  std::set<std::string> sent;
  ASSERT_TRUE(eventually([&] {
    sent.insert(publishPadded());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return reading->Size() > 0;
  })) << "ended " << reading->ended.load() << " " << reading->status.error_message();
  ASSERT_TRUE(eventually([&] {
    const size_t had = reading->Size();
    sent.insert(publishPadded());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return reading->Size() == had;
  })) << [&] {
    paused_ctx->TryCancel();
    auto st = paused->Finish();
    return std::to_string(st.error_code()) + " " + st.error_message();
  }();
  for (int i = 0; i < 150; ++i) sent.insert(publishPadded());
  // The paused member's queue (1 MiB) and window are full by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const size_t before_end = reading->Size();
  paused_ctx->TryCancel();
  (void)paused->Finish();
  // The window of the paused caller held a few of the 16 KiB events; its
  // queue held about 64, which are not lost.
  ASSERT_TRUE(eventually([&] { return reading->Size() >= sent.size() - 25; }))
      << "before the paused member ended: " << before_end << ", now " << reading->Size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::multiset<std::string> got;
  for (const auto& e : reading->All()) got.insert(e.id());
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size()) << "each once";
  for (const auto& id : got) EXPECT_TRUE(sent.contains(id)) << id;
  EXPECT_GT(got.size(), before_end + 40) << "the ended member's queue came back";
}

// A caller that reads nothing holds at most its stream's bounded queue: once
// the queue has stayed full past its deadline the stream is ended, while a
// stream that reads gets every event.
TEST_F(EventServiceTest, AStreamNotReadIsEndedOnceItsQueueStaysFull) {
  Serve();
  v1::SubscribeEventsRequest req;
  req.mutable_filter()->set_type("user.command");
  auto reading = subscribe(req);
  auto slow = slowStub();
  grpc::ClientContext paused_ctx;
  paused_ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  auto paused = slow->SubscribeEvents(&paused_ctx, req);  // not read until the end
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Far more than the queue (1 MiB) and the window hold, for longer than
  // the queue may stay full.
  size_t sent = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(14);
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_NE(publishPadded(), "");
    ++sent;
  }
  ASSERT_TRUE(eventually([&] { return reading->Size() >= sent; })) << reading->Size();

  v1::SubscribeEventsResponse msg;
  size_t read = 0;
  while (paused->Read(&msg)) ++read;
  grpc::Status st = paused->Finish();
  EXPECT_TRUE(st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED ||
              st.error_code() == grpc::StatusCode::CANCELLED)
      << st.error_code() << " " << st.error_message();
  EXPECT_LT(read, sent);
}

// A caller that stops reading for less than the deadline loses nothing:
// while its queue is full the broker keeps the events, and once it reads
// again it gets every one, once each and in the order they were published.
TEST_F(EventServiceTest, AStreamPausedWithinItsDeadlineGetsEveryEventInOrder) {
  Serve();
  v1::SubscribeEventsRequest req;
  req.mutable_filter()->set_type("user.command");
  auto slow = slowStub();
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  auto reader = slow->SubscribeEvents(&ctx, req);
  // Live once the first of a series of probes arrives; the probes that
  // follow it are part of what is expected.
  std::vector<std::string> sent;
  std::mutex sent_mu;
  std::atomic<bool> live{false};
  std::thread prober([&] {
    while (!live) {
      const std::string id = publishPadded();
      {
        std::lock_guard lk(sent_mu);
        sent.push_back(id);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  v1::SubscribeEventsResponse msg;
  const bool first = reader->Read(&msg);
  live = true;
  prober.join();
  ASSERT_TRUE(first);
  // The probes before the first one read went out before the stream was
  // live.
  auto from = std::find(sent.begin(), sent.end(), msg.event().id());
  ASSERT_NE(from, sent.end());
  sent.erase(sent.begin(), from);
  // Far more than the stream's queue, the broker's deliveries held for it
  // and the window hold together (about 1.3 MiB), while nothing is read.
  for (int i = 0; i < 400; ++i) sent.push_back(publishPadded());
  std::this_thread::sleep_for(std::chrono::seconds(1));

  std::vector<std::string> got{msg.event().id()};
  while (got.size() < sent.size() && reader->Read(&msg)) got.push_back(msg.event().id());
  ctx.TryCancel();
  (void)reader->Finish();
  EXPECT_EQ(got, sent);
}

// At most 256 streams are open at once; the ones past that are refused
// with ResourceExhausted at once, and a stream may be opened again once
// others have ended.
TEST_F(EventServiceTest, OpenStreamsAreCapped) {
  Serve();
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < 260; ++i) streams.push_back(subscribe(v1::SubscribeEventsRequest()));
  auto refused = [&] {
    int n = 0;
    for (auto& s : streams) {
      if (s->ended && s->status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) ++n;
    }
    return n;
  };
  ASSERT_TRUE(eventually([&] { return refused() == 4; })) << refused();
  for (auto& s : streams) {
    if (s->ended) {
      EXPECT_EQ(s->status.error_message(), "server busy: 256 event streams open");
    }
  }
  streams.resize(10);  // the others' callers go away
  auto again = subscribe(v1::SubscribeEventsRequest());
  waitLive(*again, 0);
}

// One API key holds at most a quarter of the stream slots: of 256 streams
// it opens and never reads, 64 are served and the rest refused naming the
// per-key limit, while another key is still served. A paused stream ends
// once a send to it has not proceeded for 10 s, even while its queue
// still has room, and the key may then open streams again.
TEST_F(EventServiceTest, OneKeyHoldsAQuarterOfTheStreamsAndItsStalledStreamsEnd) {
  Serve();
  // Four slow connections, each within the server's streams per connection.
  std::vector<std::unique_ptr<v1::EventService::Stub>> slow;
  for (int i = 0; i < 4; ++i) slow.push_back(slowStub());
  struct Paused {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<v1::SubscribeEventsResponse>> reader;
    grpc::Status refused;
  };
  v1::SubscribeEventsRequest req;
  req.mutable_filter()->set_type("user.command");
  std::vector<std::unique_ptr<Paused>> paused;
  for (int i = 0; i < 256; ++i) {
    auto p = std::make_unique<Paused>();
    p->ctx.AddMetadata("x-test-key", "paused");
    p->ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    p->reader = slow[i % slow.size()]->SubscribeEvents(&p->ctx, req);
    paused.push_back(std::move(p));
  }
  // Each served stream takes one event; each refused one ends with its
  // status.
  std::atomic<int> answered{0};
  std::vector<std::thread> first;
  for (auto& p : paused) {
    first.emplace_back([&answered, s = p.get()] {
      v1::SubscribeEventsResponse msg;
      if (!s->reader->Read(&msg)) {
        s->refused = s->reader->Finish();
        s->reader.reset();
      }
      ++answered;
    });
  }
  ASSERT_TRUE(eventually([&] {
    publishPadded();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return answered == 256;
  }));
  for (auto& t : first) t.join();
  int served = 0;
  for (const auto& p : paused) {
    if (p->reader) {
      ++served;
      continue;
    }
    EXPECT_EQ(p->refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(p->refused.error_message(),
              "too many event streams for this API key: at most 64 open at once");
  }
  EXPECT_EQ(served, 64);

  // Another key is served meanwhile.
  auto other = subscribe(v1::SubscribeEventsRequest(), "other");
  waitLive(*other, 0);
  const size_t other_before = other->Size();

  // A few events more than the paused callers' windows hold: each send
  // then waits for a caller that reads nothing, while the queues behind
  // the sends stay far from full.
  for (int i = 0; i < 12; ++i) ASSERT_NE(publishPadded(), "");
  const auto stalled = std::chrono::steady_clock::now();
  auto again = [&] {
    auto s = subscribe(req, "paused");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const bool open = !s->ended;
    s->ctx.TryCancel();
    return open;
  };
  const auto until = stalled + std::chrono::seconds(30);
  bool reopened = false;
  while (!reopened && std::chrono::steady_clock::now() < until) {
    reopened = again();
    if (!reopened) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  const auto took = std::chrono::steady_clock::now() - stalled;
  ASSERT_TRUE(reopened) << "the key's stalled streams still hold its slots after 30 s";
  std::cout << "[ stalled  ] the key was served again "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after its streams stalled\n";

  // The paused streams' sends were held up one after another, as the
  // windows of their shared connection filled, so they end over a second
  // or more after the first; reading one that has not ended yet lets its
  // sends proceed again, and it would then never end. So they are read
  // only once every one has ended, that is once the key is served on all
  // its slots again: probes of the key are opened until 64 are served at
  // once (a served probe receives the probe events emitted meanwhile, a
  // refused one ends).
  v1::SubscribeEventsRequest probe_req;
  probe_req.mutable_filter()->set_type("system.startup");
  std::vector<std::unique_ptr<Stream>> probes;
  auto count_served = [&] {
    return std::count_if(probes.begin(), probes.end(),
                         [](const std::unique_ptr<Stream>& s) { return s->Size() > 0; });
  };
  // A few probes more than are served at a time, so that the refused ones
  // cost little while the stalled streams still end.
  auto served_probes = [&] {
    std::erase_if(probes, [](const std::unique_ptr<Stream>& s) { return s->ended.load(); });
    const auto want = static_cast<size_t>(std::min<long>(64, count_served() + 8));
    while (probes.size() < want) probes.push_back(subscribe(probe_req, "paused"));
    emit("system.startup", v1::EVENT_SEVERITY_DEBUG, {{"probe", "1"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return count_served();
  };
  long all_served = 0;
  while (all_served < 64 && std::chrono::steady_clock::now() < stalled + std::chrono::seconds(90)) {
    all_served = served_probes();
  }
  ASSERT_EQ(all_served, 64) << "the key's stalled streams still hold slots 90 s after they stalled";
  std::cout << "[ stalled  ] every stalled stream of the key had ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - stalled)
                   .count()
            << " ms after they stalled\n";
  // Each stalled stream reads out what reached its caller, then its end.
  for (auto& p : paused) {
    if (!p->reader) continue;
    v1::SubscribeEventsResponse msg;
    while (p->reader->Read(&msg)) {
    }
    grpc::Status st = p->reader->Finish();
    EXPECT_TRUE(st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED ||
                st.error_code() == grpc::StatusCode::CANCELLED)
        << st.error_code() << " " << st.error_message();
  }
  probes.clear();
  EXPECT_TRUE(eventually([&] { return other->Size() >= other_before + 12; })) << other->Size();
  EXPECT_FALSE(other->ended);
}

// Under a limit on the user's threads a stream is opened only while the
// process could still start threads beyond the streams' own; past that it
// is refused, and once the limit is raised again streams are served.
TEST_F(EventServiceTest, StreamsAreRefusedBeforeTheThreadLimitIsReached) {
  // The limit applies to the user's every process; only root can lower it
  // here without starving the rest of this one.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Serve();
  auto threads = [] {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("Threads:")) return std::stol(line.substr(8));
    }
    return 0L;
  };
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &before), 0);
  rlimit low = before;
  low.rlim_cur = static_cast<rlim_t>(threads() + 64 + 20);
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &low), 0);
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < 40; ++i) streams.push_back(subscribe(v1::SubscribeEventsRequest()));
  auto refused = [&] {
    int n = 0;
    for (auto& s : streams) {
      if (s->ended && s->status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
          s->status.error_message() ==
              "server busy: too few threads left for another event stream") {
        ++n;
      }
    }
    return n;
  };
  const bool some = eventually([&] { return refused() >= 20; });
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &before), 0);
  ASSERT_TRUE(some) << refused() << " refused";
  EXPECT_LT(refused(), 40) << "a few streams fit under the limit";
  streams.clear();
  auto again = subscribe(v1::SubscribeEventsRequest());
  waitLive(*again, 0);
}

// A stream whose caller reads nothing holds its call's thread in a send;
// stopping the server ends it at once rather than after the stop's grace.
TEST_F(EventServiceTest, StoppingTheServerEndsAStreamHeldUpInASend) {
  Serve();
  v1::SubscribeEventsRequest req;
  req.mutable_filter()->set_type("user.command");
  auto slow = slowStub();
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(90));
  auto reader = slow->SubscribeEvents(&ctx, req);
  std::atomic<bool> live{false};
  std::thread prober([&] {
    while (!live) {
      publishPadded();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  v1::SubscribeEventsResponse msg;
  const bool first = reader->Read(&msg);
  live = true;
  prober.join();
  ASSERT_TRUE(first);
  // More than the caller's window holds: the send waits for it.
  for (int i = 0; i < 12; ++i) ASSERT_NE(publishPadded(), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const auto began = std::chrono::steady_clock::now();
  server_->Stop(std::chrono::seconds(30));
  const auto took = std::chrono::steady_clock::now() - began;
  server_.reset();
  EXPECT_LT(took, std::chrono::seconds(5))
      << "the stop waited " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms for the held send";
  while (reader->Read(&msg)) {
  }
  EXPECT_FALSE(reader->Finish().ok());
}

TEST_F(EventServiceTest, StreamsEndCleanlyWhenClientsLeaveOrTheServerStops) {
  Serve();
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    while (!stop) {
      auto e = NewEvent("agent.heartbeat", "load");
      (void)publisher_->Publish(Context::Background(), *e);
    }
  });
  for (int round = 0; round < 5; ++round) {
    auto s = subscribe(v1::SubscribeEventsRequest());
    ASSERT_TRUE(eventually([&] { return s->Size() > 3; }));
    s->ctx.TryCancel();  // the client goes away while events keep arriving
    ASSERT_TRUE(eventually([&] { return s->ended.load(); }));
  }
  auto open = subscribe(v1::SubscribeEventsRequest());
  ASSERT_TRUE(eventually([&] { return open->Size() > 3; }));
  server_->Stop(std::chrono::seconds(5));
  server_.reset();
  ASSERT_TRUE(eventually([&] { return open->ended.load(); }));
  stop = true;
  producer.join();
}

TEST(EventServiceErrorMappingTest, CodesByIdentityInOrder) {
  using grpcserver::Code;
  struct Case {
    Error err;
    Code want;
  };
  const Case cases[] = {
      {Wrap(Error(state::kErrNotFound), "state: GetEvent"), Code::kNotFound},
      {Error(kErrEventNotFound), Code::kNotFound},
      {Wrap(Error(kErrInvalidEvent), "x"), Code::kInvalidArgument},
      {Error(kErrInvalidFilter), Code::kInvalidArgument},
      {Error(kErrPublisherNotStarted), Code::kUnavailable},
      {Error(kErrSubscriberNotStarted), Code::kUnavailable},
      {Error(kErrPublisherBufferFull), Code::kResourceExhausted},
      {Wrap(Error(state::kErrDuplicateRecord), "state: CreateEvent"), Code::kAlreadyExists},
      {Errorf("{}: 2000000 bytes", kErrEventTooLarge), Code::kInvalidArgument},
      {Error("events: invalid event"), Code::kInternal},
      {Join({Error(kErrPublisherBufferFull), Error(kErrInvalidEvent)}), Code::kInvalidArgument},
  };
  for (const auto& c : cases) EXPECT_EQ(GRPCCodeOf(c.err), c.want) << c.err.message();
}

}  // namespace
}  // namespace qmhub::events
