// The real executable against clients that reach its HTTP port, key or no
// key: request bodies whose length the Transfer-Encoding leaves unknown are
// refused with their connection and never run, and the health probes answer
// while readiness's checks are held and while hundreds of clients flood them.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/server_process_testing.h"
#include "http/raw_client.h"
#include "kit/files.h"
#include "kit/proc_testing.h"
#include "kit/process.h"

namespace qmhub::app {
namespace {

using namespace std::chrono_literals;
using qmhub::app::testing::DevelopmentKey;
using qmhub::app::testing::ServerProcess;
using qmhub::http::testing::RawAnswer;
using qmhub::http::testing::RawClient;
using qmhub::testing::Eventually;
using qmhub::testing::FreePort;
using qmhub::testing::TempDir;

struct Ports {
  int grpc = FreePort(), http = FreePort(), nats = FreePort();
};

std::string configYAML(const std::string& dir, const Ports& p, std::string_view extra = "") {
  std::ostringstream y;
  y << "mode: development\n"
    << "server:\n  host: 127.0.0.1\n  grpcport: " << p.grpc << "\n  httpport: " << p.http
    << "\n  tls:\n    enabled: false\n"
    << "logging:\n  level: info\n  format: json\n"
    << "health:\n  startupgraceperiod: 1ms\n"
    << "storage:\n  driver: sqlite\n  dsn: " << dir << "/data/qmhub.db\n"
    << "nats:\n  mode: embedded\n  embedded:\n    host: 127.0.0.1\n    port: " << p.nats
    << "\n  jetstream:\n    storedir: " << dir << "/data/jetstream\n"
    << "identity:\n  storage_path: " << dir << "/data/identity\n"
    << extra;
  return y.str();
}

// One request on a fresh connection; its answer, or nothing within the
// client's (generous) read time-out.
std::optional<RawAnswer> ask(int port, const std::string& request, int timeout_s = 30) {
  RawClient c(port, timeout_s);
  if (!c.Ok() || !c.Send(request)) return std::nullopt;
  return c.Read();
}

std::string get(const std::string& path, const std::string& key = "") {
  std::string r = "GET " + path + " HTTP/1.1\r\nHost: t\r\n";
  if (!key.empty()) r += "Authorization: Bearer " + key + "\r\n";
  return r + "\r\n";
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ServedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LookPath("nats-server")) GTEST_SKIP() << "nats-server not on PATH";
    const std::string config = dir_.path() + "/config.yaml";
    ASSERT_TRUE(WriteFile(config, configYAML(dir_.path(), ports_), 0600));
    srv_ = std::make_unique<ServerProcess>(dir_.path(), config, 1);
    ASSERT_TRUE(srv_->WaitServing()) << ReadFile(srv_->log()).value_or("") << srv_->Stderr();
    key_ = DevelopmentKey(srv_->Stderr());
    ASSERT_FALSE(key_.empty()) << srv_->Stderr();
    ASSERT_TRUE(Eventually([&] {
      auto a = ask(ports_.http, get("/health/ready"), 5);
      return a && a->status == 200;
    })) << ReadFile(srv_->log()).value_or("");
  }
  void TearDown() override {
    if (!srv_) return;
    ASSERT_EQ(::kill(srv_->pid(), SIGTERM), 0);
    EXPECT_EQ(srv_->Wait(), 0) << srv_->Stderr();
  }

  TempDir dir_;
  Ports ports_;
  std::unique_ptr<ServerProcess> srv_;
  std::string key_;
};

using RequestFramingTest = ServedTest;

// POST /api/v1/events whose body is itself a whole POST /api/v1/events: with
// a final transfer coding other than chunked it is answered 400 and the
// connection closed; with an unimplemented coding before chunked, 501. The
// inner request is never stored; an ordinary one afterwards is.
TEST_F(RequestFramingTest, BodiesOfUnknownLengthAreRefusedAndNeverRun) {
  const std::string event = R"({"type":"system.framing","source":"smuggled"})";
  const std::string inner =
      "POST /api/v1/events HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + key_ +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(event.size()) +
      "\r\n\r\n" + event;
  auto outer = [&](std::string_view coding) {
    return "POST /api/v1/events HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + key_ +
           "\r\nContent-Type: application/json\r\nTransfer-Encoding: " + std::string(coding) +
           "\r\n\r\n";
  };
  char size[16];
  std::snprintf(size, sizeof(size), "%zx", event.size());
  const std::string chunked_event = std::string(size) + "\r\n" + event + "\r\n0\r\n\r\n";
  struct Case {
    std::string coding;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"identity", inner, 400},
      {"gzip", inner, 400},
      {"chunked, identity", inner, 400},
      {"gzip, chunked", chunked_event, 501},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coding);
    RawClient cli(ports_.http);
    ASSERT_TRUE(cli.Ok());
    ASSERT_TRUE(cli.Send(outer(c.coding) + c.body));
    auto a = cli.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status) << a->body;
    EXPECT_EQ(a->Header("Connection"), "close");
    EXPECT_FALSE(a->Header("X-Correlation-ID").empty());
    EXPECT_TRUE(cli.Closed()) << "the connection stayed open";
  }
  const std::string control = R"({"type":"system.framing","source":"framing-control"})";
  auto ok = ask(ports_.http, "POST /api/v1/events HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " +
                                 key_ + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(control.size()) + "\r\n\r\n" + control);
  ASSERT_TRUE(ok);
  ASSERT_LT(ok->status, 300) << ok->body;
  std::string listed;
  ASSERT_TRUE(Eventually([&] {
    auto a = ask(ports_.http, get("/api/v1/events?type=system.framing", key_));
    if (!a || a->status != 200) return false;
    listed = a->body;
    return listed.find("framing-control") != std::string::npos;
  })) << listed;
  EXPECT_EQ(count(listed, "\"smuggled\""), 0u) << listed;
}

using HealthProbeTest = ServedTest;

// With the broker stopped (SIGSTOP), the JetStream check cannot finish: its
// round trip waits out its time, until the server's broker supervision
// gives up on the broker and starts another (some 8 s or more later).
// Meanwhile /health/live and /health/ready answer a prober at once while 200
// clients flood /health/ready on keep-alive connections, the flood's answers
// keep coming, and readiness soon shows the held check failing with its
// error. Running the checks per request behind two threads made every probe
// wait behind the flood, for minutes.
TEST_F(HealthProbeTest, ProbesAnswerWhileTheChecksAreHeldAndFlooded) {
  std::vector<pid_t> broker = qmhub::testing::RunningChildrenNamed(srv_->pid(), "nats-server");
  ASSERT_EQ(broker.size(), 1u);
  ASSERT_EQ(::kill(broker[0], SIGSTOP), 0);

  std::atomic<bool> stop{false};
  std::atomic<int64_t> flood_answers{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 200; ++i) {
    flood.emplace_back([&] {
      RawClient c(ports_.http, 2);  // short reads, so that the thread sees stop
      while (!stop && c.Ok() && c.Send(get("/health/ready"))) {
        if (!c.Read()) break;
        ++flood_answers;
      }
    });
  }
  std::this_thread::sleep_for(500ms);
  // Each probe on a fresh connection, with a time-out that is generous for
  // an answer that waits on nothing and shorter than the hold.
  std::vector<int> live, ready;
  for (int round = 0; round < 3; ++round) {
    auto l = ask(ports_.http, get("/health/live"), 5);
    live.push_back(l ? l->status : 0);
    auto r = ask(ports_.http, get("/health/ready"), 5);
    ready.push_back(r ? r->status : 0);
  }
  const int64_t answered_mid = flood_answers.load();
  std::string body;
  const bool held_shows = Eventually([&] {
    auto r = ask(ports_.http, get("/health/ready"), 5);
    if (!r) return false;
    body = r->body;
    return r->status == 503 &&
           body.find("\"jetstream\":{\"status\":\"fail\"") != std::string::npos &&
           body.find("\"error\"") != std::string::npos;
  });
  stop = true;
  for (auto& t : flood) t.join();
  // Unless the server has replaced it by now.
  (void)::kill(broker[0], SIGCONT);

  EXPECT_EQ(live, std::vector<int>(3, 200));
  for (int s : ready) EXPECT_TRUE(s == 200 || s == 503) << s;
  EXPECT_GT(answered_mid, 200) << "the flood was not answered";
  EXPECT_TRUE(held_shows) << body;
  // The broker back: ready again.
  EXPECT_TRUE(Eventually([&] {
    auto a = ask(ports_.http, get("/health/ready"), 5);
    return a && a->status == 200;
  })) << ReadFile(srv_->log()).value_or("");
}

}  // namespace
}  // namespace qmhub::app
