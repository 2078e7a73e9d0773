// The executable across stops and crashes of its own: a burst of events
// published over REST to a webhook subscription on a loopback receiver is
// cut by SIGTERM or SIGKILL, the server starts again on the same data, and
// every event answered 200 reaches the receiver under one delivery id; and
// a replay window of more events than the subscriber's de-duplicator holds
// arrives once, before and after a restart.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nats/nats.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "delivery_testing.h"
#include "httpclient/receiver_testing.h"
#include "kit/files.h"
#include "kit/proc_testing.h"
#include "kit/process.h"
#include "quillmar/hub/v1/event.grpc.pb.h"
#include "server_process_testing.h"
#include "kit/service_testing.h"

namespace qmhub::app {
namespace {

using namespace std::chrono_literals;
using qmhub::testing::Eventually;
using qmhub::testing::FreePort;
using qmhub::app::testing::call;
using qmhub::app::testing::deliveriesByEvent;
using qmhub::testing::Receiver;
using qmhub::testing::TempDir;
using testing::ServerProcess;
namespace v1 = quillmar::hub::v1;

bool haveBroker() { return LookPath("nats-server").has_value(); }

// A development server on loopback, keeping everything under its
// directory, which is also its working directory (the webhook store and
// its consumer's name live in "data" there).
struct Site {
  TempDir dir;
  int grpc = FreePort(), http = FreePort(), nats = FreePort();
  std::string config = dir / "config.yaml";

  Site() {
    const std::string d = dir.path();
    const std::string yaml =
        "mode: development\n"
        "server:\n  host: 127.0.0.1\n  grpcport: " +
        std::to_string(grpc) + "\n  httpport: " + std::to_string(http) +
        "\n  tls:\n    enabled: false\n"
        "logging:\n  level: info\n  format: json\n"
        "storage:\n  driver: sqlite\n  dsn: " +
        d + "/data/qmhub.db\n" +
        "nats:\n  mode: embedded\n  embedded:\n    host: 127.0.0.1\n    port: " +
        std::to_string(nats) + "\n  jetstream:\n    storedir: " + d + "/data/jetstream\n" +
        "identity:\n  storage_path: " + d + "/data/identity\n" +
        "webhook:\n  outbound:\n    enabled: true\n";
    EXPECT_TRUE(WriteFile(config, yaml, 0600));
  }
};

// The messages of one subject on the events stream, read from the broker.
int64_t onStream(int nats_port, const std::string& subject) {
  natsConnection* nc = nullptr;
  const std::string url = "nats://127.0.0.1:" + std::to_string(nats_port);
  if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK) return -1;
  jsCtx* js = nullptr;
  int64_t n = -1;
  if (natsConnection_JetStream(&js, nc, nullptr) == NATS_OK) {
    jsOptions o;
    jsOptions_Init(&o);
    o.Stream.Info.SubjectsFilter = subject.c_str();
    jsStreamInfo* si = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    if (js_GetStreamInfo(&si, js, "QMHUB_EVENTS_default", &o, &code) == NATS_OK) {
      n = 0;
      if (si->State.Subjects != nullptr) {
        for (int i = 0; i < si->State.Subjects->Count; ++i) {
          n += static_cast<int64_t>(si->State.Subjects->List[i].Msgs);
        }
      }
      jsStreamInfo_Destroy(si);
    }
    jsCtx_Destroy(js);
  }
  natsConnection_Destroy(nc);
  return n;
}

// The warnings and errors of a run's log, one a line.
std::string warnings(const std::string& log) {
  std::string out;
  for (const auto& r : qmhub::testing::ReadLogRecords(log)) {
    const std::string level = r.value("level", "");
    if (level == "WARN" || level == "ERROR") out += r.dump() + "\n";
  }
  return out;
}

// Calls one up to n times in all from 8 clients at once; a client stops
// at its first false.
void fromClients(int n, const std::function<bool()>& one) {
  std::atomic<int> next{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      while (next.fetch_add(1) < n) {
        if (!one()) return;
      }
    });
  }
  for (auto& t : clients) t.join();
}

struct KillCase {
  const char* name;
  int signal;
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class DeliveryAcrossStopsTest : public ::testing::TestWithParam<KillCase> {};

// 500 events posted by 8 clients; the server is stopped once 150 are
// answered, while most deliveries are still to be made.
TEST_P(DeliveryAcrossStopsTest, EveryAnsweredEventIsDeliveredOnceAfterTheRestart) {
  QMHUB_NEED(haveBroker(), "nats-server not on PATH");
  const KillCase& c = GetParam();
  Site site;
  Receiver rx;
  constexpr int kEvents = 500;
  constexpr int kStopAfter = 150;
  const std::string type = "system.burst";

  std::set<std::string> answered;
  {
    ServerProcess srv(site.dir.path(), site.config, 1, true);
    ASSERT_TRUE(srv.WaitServing()) << ReadFile(srv.log()).value_or("") << srv.Stderr();
    const std::string key = testing::DevelopmentKey(srv.Stderr());
    ASSERT_FALSE(key.empty()) << srv.Stderr();
    ASSERT_TRUE(WriteFile(site.dir / "key", key, 0600));
    auto [st, body] =
        call(site.http, key, "POST", "/api/v1/webhooks/subscriptions",
             "{\"name\": \"burst\", \"url\": \"" + rx.URL() + "\", \"events\": [\"system.*\"]}");
    ASSERT_EQ(st, 201) << body;

    std::mutex mu;
    std::thread clients([&] {
      fromClients(kEvents, [&] {
        auto [code, out] = call(site.http, key, "POST", "/api/v1/events",
                                "{\"type\": \"" + type + "\", \"source\": \"burst\"}");
        if (code == 0) return false;  // the server is gone
        if (code != 200) return true;
        auto j = nlohmann::json::parse(out, nullptr, false);
        std::lock_guard lk(mu);
        answered.insert(j.value("event_id", ""));
        return true;
      });
    });
    const bool reached = Eventually([&] {
      std::lock_guard lk(mu);
      return answered.size() >= kStopAfter;
    });
    const int killed = ::kill(srv.pid(), c.signal);
    clients.join();  // each ends at its first call the server does not answer
    ASSERT_TRUE(reached);
    ASSERT_EQ(killed, 0);
    const int rc = srv.Wait();
    if (c.signal == SIGTERM) {
      EXPECT_EQ(rc, 0) << srv.Stderr();
    }
  }
  const size_t before_restart = deliveriesByEvent(rx).size();

  ServerProcess again(site.dir.path(), site.config, 2, true);
  ASSERT_TRUE(again.WaitServing()) << ReadFile(again.log()).value_or("") << again.Stderr();
  const std::string key = ReadFile(site.dir / "key").value_or("");
  // Synchronisation only: the broker offers again what was handed over and
  // not acknowledged once its acknowledgement wait (10 s) has run out.
  const bool all = Eventually(
      [&] {
        auto got = deliveriesByEvent(rx);
        for (const auto& id : answered) {
          if (!got.contains(id)) return false;
        }
        return true;
      },
      120s);
  auto got = deliveriesByEvent(rx);
  auto [sst, stats] = call(site.http, key, "GET", "/api/v1/events/stats");
  auto sj = nlohmann::json::parse(stats, nullptr, false);
  // Only the burst's events are stored (nothing else publishes any).
  const int64_t stored = sst == 200 ? sj.value("total", int64_t{-1}) : -1;
  const int64_t streamed = onStream(site.nats, "qmhub.default.events." + type);
  std::cout << c.name << ": answered " << answered.size() << ", stored " << stored
            << ", on the stream " << streamed << ", delivered before the restart " << before_restart
            << ", delivered in all " << got.size() << "\n";
  RecordProperty("answered", static_cast<int>(answered.size()));
  RecordProperty("delivered", static_cast<int>(got.size()));

  EXPECT_TRUE(all) << "answered " << answered.size() << ", delivered " << got.size() << "\n"
                   << warnings(again.log());
  size_t missing = 0;
  for (const auto& id : answered) {
    if (!got.contains(id)) ++missing;
  }
  EXPECT_EQ(missing, 0u);
  for (const auto& [id, deliveries] : got) {
    EXPECT_EQ(deliveries.size(), 1u) << "event " << id << " delivered under several ids";
  }
  ASSERT_EQ(::kill(again.pid(), SIGTERM), 0);
  EXPECT_EQ(again.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Stops, DeliveryAcrossStopsTest,
                         ::testing::Values(KillCase{"SIGTERM", SIGTERM},
                                           KillCase{"SIGKILL", SIGKILL}),
                         [](const ::testing::TestParamInfo<KillCase>& i) {
                           return std::string(i.param.name);
                         });

// The ids a replaying stream hands over before a live marker event, which
// follows every live copy of the window on the stream.
std::multiset<std::string> replayedThenMarker(v1::EventService::Stub& stub, const std::string& key,
                                              const std::string& marker_source) {
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer " + key);
  ctx.set_deadline(std::chrono::system_clock::now() + 120s);
  v1::SubscribeEventsRequest req;
  req.set_replay_seconds(3600);
  auto reader = stub.SubscribeEvents(&ctx, req);
  std::multiset<std::string> ids;
  std::thread marker;
  v1::SubscribeEventsResponse msg;
  while (reader->Read(&msg)) {
    if (msg.event().source() == marker_source) break;
    if (msg.event().source() != "replay") continue;
    ids.insert(msg.event().id());
    if (ids.size() == 1) {
      // The stream is open: the live feed follows the replay.
      marker = std::thread([&] {
        grpc::ClientContext c;
        c.AddMetadata("authorization", "Bearer " + key);
        c.set_deadline(std::chrono::system_clock::now() + 60s);
        v1::EmitEventRequest er;
        er.mutable_event()->set_type("system.marker");
        er.mutable_event()->set_source(marker_source);
        v1::EmitEventResponse resp;
        // Sent after the replay: the call's thread is busy with it until then.
        (void)stub.EmitEvent(&c, er, &resp);
      });
    }
  }
  ctx.TryCancel();
  (void)reader->Finish();
  if (marker.joinable()) marker.join();
  return ids;
}

TEST(ReplayWindowTest, ThreeThousandStoredEventsArriveOnceBeforeAndAfterARestart) {
  QMHUB_NEED(haveBroker(), "nats-server not on PATH");
  Site site;
  constexpr int kEvents = 3000;
  std::string key;
  std::set<std::string> emitted;
  auto emitAll = [&](v1::EventService::Stub& stub) {
    std::mutex mu;
    fromClients(kEvents, [&] {
      grpc::ClientContext c;
      c.AddMetadata("authorization", "Bearer " + key);
      c.set_deadline(std::chrono::system_clock::now() + 30s);
      v1::EmitEventRequest er;
      er.mutable_event()->set_type("system.replayed");
      er.mutable_event()->set_source("replay");
      v1::EmitEventResponse resp;
      grpc::Status st = stub.EmitEvent(&c, er, &resp);
      EXPECT_TRUE(st.ok()) << st.error_message();
      std::lock_guard lk(mu);
      if (st.ok()) emitted.insert(resp.event_id());
      return st.ok();
    });
  };
  auto check = [&](const std::multiset<std::string>& got, const char* when) {
    EXPECT_EQ(got.size(), emitted.size()) << when;
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), emitted) << when;
    size_t twice = 0;
    for (const auto& id : emitted) twice += got.count(id) > 1 ? 1 : 0;
    EXPECT_EQ(twice, 0u) << when;
  };
  const std::string target = "127.0.0.1:" + std::to_string(site.grpc);
  {
    ServerProcess srv(site.dir.path(), site.config, 1, true);
    ASSERT_TRUE(srv.WaitServing()) << ReadFile(srv.log()).value_or("") << srv.Stderr();
    key = testing::DevelopmentKey(srv.Stderr());
    ASSERT_FALSE(key.empty()) << srv.Stderr();
    auto stub =
        v1::EventService::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
    ASSERT_NO_FATAL_FAILURE(emitAll(*stub));
    ASSERT_EQ(emitted.size(), static_cast<size_t>(kEvents));
    check(replayedThenMarker(*stub, key, "marker-1"), "first run");
    ASSERT_EQ(::kill(srv.pid(), SIGTERM), 0);
    EXPECT_EQ(srv.Wait(), 0);
  }
  ServerProcess again(site.dir.path(), site.config, 2, true);
  ASSERT_TRUE(again.WaitServing()) << ReadFile(again.log()).value_or("") << again.Stderr();
  auto stub =
      v1::EventService::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
  check(replayedThenMarker(*stub, key, "marker-2"), "after the restart");
  ASSERT_EQ(::kill(again.pid(), SIGTERM), 0);
  EXPECT_EQ(again.Wait(), 0);
}

}  // namespace
}  // namespace qmhub::app
