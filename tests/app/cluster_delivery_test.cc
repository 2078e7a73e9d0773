// Two cluster members on one PostgreSQL database, each with a broker of its
// own and the same webhook subscription to one loopback receiver: events are
// posted to both while one member is killed and started again. Each member's
// bus carries the events posted to it, and the restarted member's start
// publishes only the events it stored itself, so the receiver gets every
// answered event under one delivery id.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster/etcd_testing.h"
#include "dbutil/pg_test_env.h"
#include "delivery_testing.h"
#include "httpclient/receiver_testing.h"
#include "kit/files.h"
#include "kit/ids.h"
#include "kit/proc_testing.h"
#include "kit/process.h"
#include "server_process_testing.h"

namespace qmhub::app {
namespace {

using namespace std::chrono_literals;
using qmhub::app::testing::DevelopmentKey;
using qmhub::app::testing::ServerProcess;
using qmhub::testing::Eventually;
using qmhub::testing::FreePort;
using qmhub::app::testing::call;
using qmhub::app::testing::deliveriesByEvent;
using qmhub::testing::Receiver;
using qmhub::testing::TempDir;

// One member's directory (its working directory: the webhook store lives
// in "data" there), ports and settings.
struct Member {
  std::string dir;
  std::string name;
  int grpc = FreePort(), http = FreePort(), nats = FreePort();

  std::string Config(const std::string& dsn, const std::string& etcd,
                     const std::string& prefix) const {
    return "mode: development\n"
           "server:\n  host: 127.0.0.1\n  grpcport: " +
           std::to_string(grpc) + "\n  httpport: " + std::to_string(http) +
           "\n  tls:\n    enabled: false\n"
           "logging:\n  level: info\n  format: json\n"
           "storage:\n  driver: postgres\n  dsn: \"" +
           dsn +
           "\"\n"
           "nats:\n  mode: embedded\n  embedded:\n    host: 127.0.0.1\n    port: " +
           std::to_string(nats) + "\n  jetstream:\n    storedir: " + dir + "/data/jetstream\n" +
           "identity:\n  enabled: false\n  storage_path: " + dir + "/data/identity\n" +
           "webhook:\n  outbound:\n    enabled: true\n"
           "cluster:\n  enabled: true\n  node:\n    name: " +
           name + "\n  etcd:\n    mode: external\n    endpoints: [\"" + etcd +
           "\"]\n    data_dir: " + dir + "/etcd\n  membership:\n    key_prefix: " + prefix + "\n";
  }
};

// Events go on being posted from 8 clients, each to the members in turn
// with a short pause after each post (a steady flow, not a flood for the
// receiver), a post that finds its member down going to the other, until
// Stop.
class Posters {
 public:
  Posters(std::vector<const Member*> members, std::string key)
      : members_(std::move(members)), key_(std::move(key)) {
    for (int t = 0; t < 8; ++t) {
      threads_.emplace_back([this, t] { run(t); });
    }
  }
  ~Posters() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  size_t Answered() {
    std::lock_guard lk(mu_);
    return answered_.size();
  }
  std::set<std::string> AnsweredIDs() {
    std::lock_guard lk(mu_);
    return answered_;
  }

 private:
  void run(int t) {
    for (size_t n = static_cast<size_t>(t); !stop_; ++n) {
      for (size_t k = 0; k < members_.size() && !stop_; ++k) {
        const Member& m = *members_[(n + k) % members_.size()];
        auto [code, out] = call(m.http, key_, "POST", "/api/v1/events",
                                "{\"type\": \"system.burst\", \"source\": \"" + m.name + "\"}");
        if (code == 0) continue;  // that member is down: the next one
        if (code == 200) {
          auto j = nlohmann::json::parse(out, nullptr, false);
          std::lock_guard lk(mu_);
          answered_.insert(j.value("event_id", ""));
        }
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  std::vector<const Member*> members_;
  std::string key_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<std::string> answered_;
  std::vector<std::thread> threads_;
};

TEST(ClusterDeliveryTest, AMemberRestartedWhileEventsFlowDeliversNoEventTwice) {
  if (!LookPath("nats-server")) GTEST_SKIP() << "nats-server not on PATH";
  QMHUB_PG_DSN_OR_SKIP(pg);
  QMHUB_ETCD_OR_SKIP(etcd);
  qmhub::testing::PgScratchSchema schema(pg);
  ASSERT_EQ(schema.error(), "");

  TempDir dir;
  const std::string prefix = "/qmhub-test/" + NewUUIDv4();
  Member p1{dir.path() + "/p1", "p1"}, p2{dir.path() + "/p2", "p2"};
  const std::string c1 = dir.path() + "/p1.yaml", c2 = dir.path() + "/p2.yaml";
  ASSERT_TRUE(WriteFile(c1, p1.Config(schema.dsn(), etcd, prefix), 0600));
  ASSERT_TRUE(WriteFile(c2, p2.Config(schema.dsn(), etcd, prefix), 0600));
  ASSERT_TRUE(MakeDirs(p1.dir, 0700) && MakeDirs(p2.dir, 0700));

  ServerProcess first(p1.dir, c1, 1, true);
  ASSERT_TRUE(first.WaitServing()) << ReadFile(first.log()).value_or("") << first.Stderr();
  const std::string key = DevelopmentKey(first.Stderr());
  ASSERT_FALSE(key.empty()) << first.Stderr();
  auto second = std::make_unique<ServerProcess>(p2.dir, c2, 1, true);
  ASSERT_TRUE(second->WaitServing()) << ReadFile(second->log()).value_or("") << second->Stderr();

  Receiver rx;
  for (const Member* m : {&p1, &p2}) {
    auto [st, body] =
        call(m->http, key, "POST", "/api/v1/webhooks/subscriptions",
             "{\"name\": \"burst\", \"url\": \"" + rx.URL() + "\", \"events\": [\"system.*\"]}");
    ASSERT_EQ(st, 201) << m->name << ": " << body;
  }

  Posters posters({&p1, &p2}, key);
  ASSERT_TRUE(Eventually([&] { return posters.Answered() >= 200; }));
  // p2 is killed while both take events, and started again while p1 goes on
  // storing events whose marks are still to be written.
  const auto brokers = qmhub::testing::RunningChildrenNamed(second->pid(), "nats-server");
  ASSERT_EQ(::kill(second->pid(), SIGKILL), 0);
  (void)second->Wait();
  for (pid_t b : brokers) ASSERT_TRUE(qmhub::testing::WaitGone(b)) << b;
  second = std::make_unique<ServerProcess>(p2.dir, c2, 2, true);
  ASSERT_TRUE(second->WaitServing()) << ReadFile(second->log()).value_or("") << second->Stderr();
  const size_t at_restart = posters.Answered();
  ASSERT_TRUE(Eventually([&] { return posters.Answered() >= at_restart + 200; }));
  posters.Stop();
  const std::set<std::string> answered = posters.AnsweredIDs();

  // Synchronisation only: every answered event reaches the receiver, and a
  // last event of each member after them.
  auto delivered = [&](const std::set<std::string>& ids) {
    return Eventually(
        [&] {
          auto got = deliveriesByEvent(rx);
          for (const auto& id : ids) {
            if (!got.contains(id)) return false;
          }
          return true;
        },
        120s);
  };
  EXPECT_TRUE(delivered(answered))
      << "answered " << answered.size() << ", delivered " << deliveriesByEvent(rx).size();
  std::set<std::string> last;
  for (const Member* m : {&p1, &p2}) {
    auto [code, out] = call(m->http, key, "POST", "/api/v1/events",
                            "{\"type\": \"system.last\", \"source\": \"t\"}");
    ASSERT_EQ(code, 200) << out;
    last.insert(nlohmann::json::parse(out, nullptr, false).value("event_id", ""));
  }
  EXPECT_TRUE(delivered(last));

  auto got = deliveriesByEvent(rx);
  size_t twice = 0;
  for (const auto& [id, deliveries] : got) {
    if (deliveries.size() > 1) {
      ++twice;
      ADD_FAILURE() << "event " << id << " delivered under " << deliveries.size() << " ids";
    }
  }
  std::cout << "answered " << answered.size() << ", delivered " << got.size()
            << ", under several ids " << twice << "\n";
  for (ServerProcess* s : {&first, second.get()}) {
    ASSERT_EQ(::kill(s->pid(), SIGTERM), 0);
    EXPECT_EQ(s->Wait(), 0) << s->Stderr();
  }
}

}  // namespace
}  // namespace qmhub::app
