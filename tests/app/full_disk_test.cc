// The embedded broker's store on a small file system of its own (a loop
// mount, as root), filled to the brim under a running server and freed
// again: while the broker cannot store, publishes answer 500 naming the id
// under which the event is stored, and readiness and the status say why;
// once there is room the server takes events again by itself, and the
// event stored meanwhile is on the stream. The same for the database and
// the secrets file: readiness names the database's failed write, and a
// secret write answers 503.

#include <gtest/gtest.h>
#include <httplib.h>
#include <nats/nats.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "app/server_process_testing.h"
#include "kit/files.h"
#include "kit/json_value.h"
#include "kit/proc_testing.h"
#include "kit/process.h"
#include "logging/capture_testing.h"
#include "kit/service_testing.h"

namespace qmhub::app {
namespace {

using qmhub::app::testing::DevelopmentKey;
using qmhub::app::testing::ServerProcess;
using qmhub::testing::Eventually;
using qmhub::testing::FreePort;
using qmhub::testing::TempDir;

Status run(const std::string& program, std::vector<std::string> args) {
  RunOptions o;
  o.program = program;
  o.args = std::move(args);
  o.timeout = 60 * kSecond;
  auto r = qmhub::Run(Context::Background(), o);
  if (!r) return Unexpected(r.error());
  if (r->exit_code != 0) {
    return Unexpected(Errorf("{} exited {}: {}", program, r->exit_code, r->stderr_data));
  }
  return Ok();
}

// A 20 MB ext4 image mounted on dir/mnt, unmounted at scope end.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& dir) : image_(dir + "/fs.img"), mnt_(dir + "/mnt") {
    if (::geteuid() != 0) {
      why_ = "not root: no loop mount";
      return;
    }
    for (const char* tool : {"mkfs.ext4", "mount", "umount"}) {
      if (!LookPath(tool)) {
        why_ = std::string(tool) + " not on PATH";
        return;
      }
    }
    Status st = run("truncate", {"-s", "20M", image_});
    if (st) st = run("mkfs.ext4", {"-q", "-F", image_});
    if (st) st = MakeDirs(mnt_, 0700);
    if (st) st = run("mount", {"-o", "loop", image_, mnt_});
    if (!st) {
      why_ = st.error().message();
      return;
    }
    mounted_ = true;
  }
  ~SmallFileSystem() {
    if (mounted_ && !run("umount", {mnt_})) (void)run("umount", {"-l", mnt_});
  }
  const std::string& why() const { return why_; }
  const std::string& path() const { return mnt_; }

  // Writes a file until the file system has no room left.
  bool Fill() {
    FILE* f = std::fopen((mnt_ + "/filler").c_str(), "wb");
    if (f == nullptr) return false;
    const std::string chunk(64 * 1024, 'x');
    while (std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
    return true;
  }
  bool Free() {
    ::unlink((mnt_ + "/filler2").c_str());
    return ::unlink((mnt_ + "/filler").c_str()) == 0;
  }
  // Takes the room a large write leaves (a small file still fits after
  // Fill) and what a failed write gave back (a store that undid its own
  // growth), down to the last byte, so that even a small file finds none.
  bool Top() {
    const int fd = ::open((mnt_ + "/filler2").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return false;
    for (size_t n : {size_t{65536}, size_t{4096}, size_t{1024}, size_t{256}, size_t{16}, size_t{1}}) {
      const std::string chunk(n, 'y');
      while (::write(fd, chunk.data(), n) == static_cast<ssize_t>(n)) {
      }
    }
    ::fsync(fd);
    ::close(fd);
    return true;
  }

 private:
  std::string image_, mnt_, why_;
  bool mounted_ = false;
};

std::string fullDiskConfig(const std::string& dir, const std::string& js_dir, int grpc, int http,
                           int nats) {
  std::ostringstream y;
  y << "mode: development\n"
    << "server:\n  host: 127.0.0.1\n  grpcport: " << grpc << "\n  httpport: " << http
    << "\n  tls:\n    enabled: false\n"
    << "logging:\n  level: info\n  format: json\n"
    << "health:\n  startupgraceperiod: 0s\n"
    << "storage:\n  driver: sqlite\n  dsn: " << dir << "/data/qmhub.db\n"
    << "nats:\n  mode: embedded\n  reconnectwait: 200ms\n  maxreconnectdelay: 1s\n"
    << "  maxreconnects: -1\n  embedded:\n    host: 127.0.0.1\n    port: " << nats
    << "\n  jetstream:\n    storedir: " << js_dir << "\n"
    << "identity:\n  storage_path: " << dir << "/data/identity\n";
  return y.str();
}

// The last message on subject in the events stream: its Nats-Msg-Id, or
// empty when there is none (or no answer).
std::string lastMessageID(int nats_port, const std::string& subject) {
  natsConnection* nc = nullptr;
  const std::string url = "nats://127.0.0.1:" + std::to_string(nats_port);
  if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK) return "";
  jsCtx* js = nullptr;
  natsMsg* msg = nullptr;
  std::string id;
  if (natsConnection_JetStream(&js, nc, nullptr) == NATS_OK &&
      js_GetLastMsg(&msg, js, "QMHUB_EVENTS_default", subject.c_str(), nullptr, nullptr) ==
          NATS_OK) {
    const char* v = nullptr;
    if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &v) == NATS_OK && v != nullptr) id = v;
  }
  natsMsg_Destroy(msg);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return id;
}

TEST(FullDiskTest, ABrokerStoreWithoutRoomIsReportedAndServesAgainOnceFreed) {
  QMHUB_NEED(LookPath("nats-server"), "nats-server not on PATH");
  TempDir dir;
  SmallFileSystem fs(dir.path());
  QMHUB_NEED(fs.why().empty(), "no small file system: " << fs.why());
  const int grpc = FreePort(), http = FreePort(), nats = FreePort();
  const std::string config = dir.path() + "/config.yaml";
  ASSERT_TRUE(
      WriteFile(config, fullDiskConfig(dir.path(), fs.path() + "/js", grpc, http, nats), 0600));
  ServerProcess srv(dir.path(), config, 1);
  ASSERT_TRUE(srv.WaitServing()) << ReadFile(srv.log()).value_or("") << srv.Stderr();
  const std::string key = DevelopmentKey(srv.Stderr());
  ASSERT_FALSE(key.empty()) << srv.Stderr();

  httplib::Client cli("127.0.0.1", http);
  cli.set_read_timeout(30, 0);
  const httplib::Headers auth{{"Authorization", "Bearer " + key}};
  auto ready = [&] {
    auto r = cli.Get("/health/ready");
    return r ? r->status : -1;
  };
  // A large data member fills the broker's store in a few events.
  const std::string filler(100 * 1024, 'd');
  auto post = [&](const std::string& type) {
    return cli.Post(
        "/api/v1/events", auth,
        R"({"type": ")" + type + R"(", "source": "disk-test", "data": {"f": ")" + filler + R"("}})",
        "application/json");
  };
  ASSERT_TRUE(Eventually([&] { return ready() == 200; }, std::chrono::seconds(60)));
  auto first = post("system.fill_0");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;

  ASSERT_TRUE(fs.Fill());
  std::string stored_id, stored_type;
  for (int i = 1; i <= 40 && stored_id.empty(); ++i) {
    const std::string type = "system.fill_" + std::to_string(i);
    auto r = post(type);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    if (r->status == 200) continue;
    ASSERT_EQ(r->status, 500) << r->body;
    auto doc = ParseJSON(r->body);
    ASSERT_TRUE(doc) << r->body;
    ASSERT_TRUE((*doc)["event_id"].is_string()) << r->body;
    stored_id = (*doc)["event_id"].get<std::string>();
    stored_type = type;
    EXPECT_NE((*doc)["error"].get<std::string>().find("the event is stored as " + stored_id),
              std::string::npos)
        << r->body;
  }
  ASSERT_FALSE(stored_id.empty()) << "no publish failed on a full store";

  // Readiness and the status say which check fails and why.
  ASSERT_TRUE(Eventually([&] { return ready() == 503; }, std::chrono::seconds(60)));
  auto status = cli.Get("/api/status", auth);
  ASSERT_TRUE(status);
  auto doc = ParseJSON(status->body);
  ASSERT_TRUE(doc) << status->body;
  const auto& js = (*doc)["components"]["jetstream"];
  EXPECT_EQ(js["status"], "fail") << status->body;
  ASSERT_TRUE(js["error"].is_string()) << status->body;
  EXPECT_TRUE(js["error"].get<std::string>().starts_with("jetstream: ")) << status->body;
  auto r = cli.Get("/health/ready");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find(R"("error":"jetstream: )"), std::string::npos) << r->body;

  // Room again: the server takes events again without a restart, and the
  // event stored meanwhile reaches the stream under its id.
  ASSERT_TRUE(fs.Free());
  EXPECT_TRUE(Eventually(
      [&] {
        auto p = post("system.after_free");
        return p && p->status == 200;
      },
      std::chrono::seconds(180)))
      << ReadFile(srv.log()).value_or("");
  EXPECT_TRUE(Eventually([&] { return ready() == 200; }, std::chrono::seconds(60)));
  EXPECT_TRUE(Eventually(
      [&] { return lastMessageID(nats, "qmhub.default.events." + stored_type) == stored_id; },
      std::chrono::seconds(60)));
  ASSERT_FALSE(srv.Ended()) << "the server kept running";

  ASSERT_EQ(::kill(srv.pid(), SIGTERM), 0);
  EXPECT_EQ(srv.Wait(), 0) << srv.Stderr();
}

// The database and the encrypted secrets file on a small file system of
// their own, filled to the brim under a running server: once a write of
// the database fails, readiness answers 503 with the database's write error
// (a read would still answer), and a secret write answers 503 as a failure
// of the server's storage, not 400; once there is room again readiness
// answers 200 by itself (no write needed) and writes succeed.
TEST(FullDiskTest, ADatabaseWithoutRoomIsNotReadyAndASecretWriteIsAServerError) {
  QMHUB_NEED(LookPath("nats-server"), "nats-server not on PATH");
  TempDir dir;
  SmallFileSystem fs(dir.path());
  QMHUB_NEED(fs.why().empty(), "no small file system: " << fs.why());
  const int grpc = FreePort(), http = FreePort(), nats = FreePort();
  const std::string config = dir.path() + "/config.yaml";
  std::string yaml = fullDiskConfig(dir.path(), dir.path() + "/js", grpc, http, nats);
  const std::string db_line = "dsn: " + dir.path() + "/data/qmhub.db";
  yaml.replace(yaml.find(db_line), db_line.size(), "dsn: " + fs.path() + "/data/qmhub.db");
  yaml +=
      "secrets:\n  enabled: true\n  default_backend: local\n  backends:\n"
      "    - name: local\n      type: encrypted_file\n      file:\n        path: " +
      fs.path() + "/secrets/secrets.enc\n        master_key: "
      "inline:000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n";
  ASSERT_TRUE(WriteFile(config, yaml, 0600));
  ServerProcess srv(dir.path(), config, 1);
  ASSERT_TRUE(srv.WaitServing()) << ReadFile(srv.log()).value_or("") << srv.Stderr();
  const std::string key = DevelopmentKey(srv.Stderr());
  ASSERT_FALSE(key.empty()) << srv.Stderr();

  httplib::Client cli("127.0.0.1", http);
  cli.set_read_timeout(30, 0);
  const httplib::Headers auth{{"Authorization", "Bearer " + key}};
  auto ready = [&](std::string* body = nullptr) {
    auto r = cli.Get("/health/ready");
    if (r && body != nullptr) *body = r->body;
    return r ? r->status : -1;
  };
  auto putSecret = [&](const std::string& value) {
    return cli.Put("/api/v1/secrets/app/db", auth, R"({"data":{"password":")" + value + R"("}})",
                   "application/json");
  };
  const std::string filler(100 * 1024, 'd');
  auto post = [&](int i) {
    return cli.Post("/api/v1/events", auth,
                    R"({"type": "system.fill_)" + std::to_string(i) +
                        R"(", "source": "disk-test", "data": {"f": ")" + filler + R"("}})",
                    "application/json");
  };
  ASSERT_TRUE(Eventually([&] { return ready() == 200; }, std::chrono::seconds(60)));
  auto put = putSecret("before");
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 200) << put->body;

  ASSERT_TRUE(fs.Fill());
  std::string failed;
  for (int i = 1; i <= 60 && failed.empty(); ++i) {
    auto r = post(i);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    if (r->status == 200) continue;
    ASSERT_EQ(r->status, 500) << r->body;
    failed = r->body;
  }
  ASSERT_FALSE(failed.empty()) << "no event write failed on a full file system";
  ASSERT_TRUE(fs.Top());

  std::string body;
  ASSERT_TRUE(Eventually([&] { return ready(&body) == 503; }, std::chrono::seconds(60))) << body;
  auto doc = ParseJSON(body);
  ASSERT_TRUE(doc) << body;
  const std::string ready_text = body;
  EXPECT_NE(ready_text.find(R"("error":"state: last write failed: )"), std::string::npos)
      << ready_text;
  EXPECT_NE(ready_text.find("database or disk is full"), std::string::npos) << ready_text;

  auto full_put = putSecret("during");
  ASSERT_TRUE(full_put);
  EXPECT_EQ(full_put->status, 503) << full_put->body;
  EXPECT_NE(full_put->body.find("secrets: backend unavailable: "), std::string::npos)
      << full_put->body;
  // Logged as an error of the server, not as an ordinary access.
  bool logged_error = false;
  for (const auto& rec : qmhub::testing::ReadLogRecords(srv.log())) {
    if (rec.value("msg", "") == "secret.access" && rec.value("level", "") == "ERROR") {
      logged_error = true;
    }
  }
  EXPECT_TRUE(logged_error) << ReadFile(srv.log()).value_or("");

  // Room again: readiness recovers by itself, and writes succeed.
  ASSERT_TRUE(fs.Free());
  EXPECT_TRUE(Eventually([&] { return ready(&body) == 200; }, std::chrono::seconds(60))) << body;
  auto after = post(1000);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200) << after->body;
  auto again = putSecret("after");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;
  ASSERT_FALSE(srv.Ended()) << "the server kept running";

  ASSERT_EQ(::kill(srv.pid(), SIGTERM), 0);
  EXPECT_EQ(srv.Wait(), 0) << srv.Stderr();
}

}  // namespace
}  // namespace qmhub::app
