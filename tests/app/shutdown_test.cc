// The server against work that does not end: a REST handler that never
// returns does not hold the shutdown past its deadline (the run names it and
// ends, and the watchdog ends a shutdown that overruns its whole deadline),
// an etcd member stopped with SIGSTOP leaves the other REST resources
// answering while the cluster routes answer 503 within their budget, a
// Vault that stops answering leaves the local secrets backend answering
// while its own requests answer 503 (gRPC Unavailable) within their budget,
// a second server on one encrypted secrets file refuses to start, and one
// held in its cluster drain by a stopped etcd answers readiness 503.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../secrets/fake_vault.h"
#include "apikeys/apikeys.h"
#include "app/api_server.h"
#include "app/run.h"
#include "config/config.h"
#include "http/http.h"
#include "kit/files.h"
#include "kit/gate_testing.h"
#include "kit/proc_testing.h"
#include "kit/process.h"
#include "logging/capture_testing.h"
#include "server/http_handler.h"
#include "server_process_testing.h"
#include "state/config.h"
#include "state/store.h"
#include "kit/service_testing.h"

namespace qmhub::app {
namespace {

using namespace std::chrono_literals;
using qmhub::testing::FreePort;
using qmhub::testing::Gate;
using qmhub::testing::TempDir;

bool haveBroker() { return LookPath("nats-server").has_value(); }

// A development server on loopback with everything under dir, and its admin
// key made beforehand (the run then makes none).
struct TestServer {
  TempDir dir;
  int grpc = FreePort(), http = FreePort(), nats = FreePort();
  config::Config cfg;
  std::string key;

  TestServer() {
    auto loaded = config::LoadWithEnv("", {});
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().message());
    cfg = *loaded;
    cfg.Mode = "development";
    cfg.Server.Host = "127.0.0.1";
    cfg.Server.GRPCPort = grpc;
    cfg.Server.HTTPPort = http;
    cfg.Server.TLS.Enabled = false;
    cfg.Storage.Driver = "sqlite";
    cfg.Storage.DSN = dir / "data/qmhub.db";
    cfg.NATS.Mode = "embedded";
    cfg.NATS.Embedded.Host = "127.0.0.1";
    cfg.NATS.Embedded.Port = nats;
    cfg.NATS.JetStream.StoreDir = dir / "data/jetstream";
    cfg.Identity.StoragePath = dir / "data/identity";
    EXPECT_TRUE(MakeDirs(dir / "data", 0750));
    auto sc = cfg.Storage.ToStateConfig();
    EXPECT_TRUE(sc);
    auto store = state::NewStore(&*sc);
    EXPECT_TRUE(store) << (store ? "" : store.error().message());
    auto dev = apikeys::EnsureDevKey(Context::Background(), **store);
    EXPECT_TRUE(dev && dev->created);
    key = dev->cleartext;
    (void)(*store)->Close();
  }
};

// The run's stop against a REST handler that never returns; the cases
// differ in which deadline ends the wait for it.
struct HangCase {
  const char* name;
  Duration api_stop_budget;
  Duration shutdown_deadline;
  bool watchdog_fires;
};

void PrintTo(const HangCase& c, std::ostream* os) { *os << c.name; }

class HangingHandlerTest : public ::testing::TestWithParam<HangCase> {};

TEST_P(HangingHandlerTest, TheRunEndsAfterItsDeadlineNamingWhatWasBusy) {
  QMHUB_NEED(haveBroker(), "nats-server not on PATH");
  const HangCase& c = GetParam();
  TestServer ts;
  qmhub::testing::CapturedLog cap;
  Gate gate;
  std::atomic<int> deadline_hits{0};
  auto [run_ctx, end_run] = WithCancel(Context::Background());

  RunHooks hooks;
  hooks.api_stop_budget = c.api_stop_budget;
  hooks.shutdown_deadline = c.shutdown_deadline;
  hooks.on_shutdown_deadline = [&] { ++deadline_hits; };
  hooks.resources = [&](server::DomainResources& r) {
    r.runbooks = [&](http::Router& router) {
      return router.Handle("POST /api/v1/runbooks", [&](http::Request&, http::Response& res) {
        gate.Wait();
        res.SetBody("{}", "application/json");
      });
    };
  };
  std::thread client;
  hooks.serving = [&, end = end_run](APIServer&) {
    client = std::thread([&] {
      httplib::Client cli("127.0.0.1", ts.http);
      cli.set_read_timeout(120, 0);
      (void)cli.Post("/api/v1/runbooks", {{"Authorization", "Bearer " + ts.key}}, "{}",
                     "application/json");
    });
    EXPECT_TRUE(gate.AwaitWaiting());
    end();
  };

  auto run = std::async(std::launch::async, [&] { return RunServer(run_ctx, ts.cfg, cap.log, hooks); });
  const bool ended = run.wait_for(60s) == std::future_status::ready;
  gate.Release();  // a run that waits for the handler ends now too
  Status st = run.get();
  if (client.joinable()) client.join();
  ASSERT_TRUE(ended) << "the run waited for a handler that never returns";

  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), http::kErrRequestsStillRunning)) << st.error().message();
  EXPECT_NE(st.error().message().find("POST /api/v1/runbooks (running "), std::string::npos)
      << st.error().message();
  auto warned = cap.Records("server: HTTP shutdown");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].value("err", "").find("still running: POST /api/v1/runbooks (running "),
            std::string::npos)
      << warned[0].dump();

  if (!c.watchdog_fires) {
    // The handler did not take the time of the steps after the HTTP one.
    EXPECT_TRUE(cap.Records("server: NATS shutdown").empty());
    EXPECT_TRUE(cap.Records("server: command dispatcher stop").empty());
  }

  auto overran = cap.Records("shutdown deadline passed; exiting with work still running");
  EXPECT_EQ(deadline_hits.load(), c.watchdog_fires ? 1 : 0);
  ASSERT_EQ(overran.size(), c.watchdog_fires ? 1u : 0u);
  if (c.watchdog_fires) {
    EXPECT_EQ(overran[0].value("level", ""), "ERROR");
    EXPECT_EQ(overran[0].value("step", ""), "API server stop");
    ASSERT_TRUE(overran[0].contains("requests")) << overran[0].dump();
    ASSERT_EQ(overran[0]["requests"].size(), 1u) << overran[0].dump();
    EXPECT_EQ(overran[0]["requests"][0].get<std::string>().rfind("POST /api/v1/runbooks (running ", 0),
              0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Deadlines, HangingHandlerTest,
    ::testing::Values(
        // The API server's stop gives up on the handler (after 2 s: it
        // keeps 10 s of its 12 s for the steps after it); the run ends.
        HangCase{"StopBudget", 12 * kSecond, 60 * kSecond, false},
        // The whole shutdown's deadline passes first, while the stop waits.
        HangCase{"ShutdownDeadline", 15 * kSecond, 1 * kSecond, true}),
    [](const ::testing::TestParamInfo<HangCase>& i) { return std::string(i.param.name); });

TEST(ShutdownDeadlineTest, CoversTheDrainTheAPIServerAndTheStopsAfterIt) {
  config::Config cfg;
  EXPECT_EQ(ShutdownDeadline(cfg), 90 * kSecond);
  cfg.Cluster.Enabled = true;
  EXPECT_EQ(ShutdownDeadline(cfg), 120 * kSecond);  // a drain of 0: 30 s
  cfg.Cluster.Shutdown.Timeout = 5 * kSecond;
  EXPECT_EQ(ShutdownDeadline(cfg), 95 * kSecond);
}

// ---- a slow backend behind a REST resource ----

// A resource whose handlers wait on a backend that honours the request's
// context, as the Vault client does: past the budget its failures answer
// 503 with the backend named; quick failures and late successes pass as
// they are.
TEST(BackendDeadlineTest, FailuresPastTheBudgetAnswer503) {
  server::RouteRegistrar slow = [](http::Router& r) -> Status {
    if (auto st = r.Handle("GET /api/v1/secrets/{path...}",
                           [](http::Request& req, http::Response& res) {
                             // A backend that does not answer before the
                             // context ends (5 s when nothing bounds it).
                             if (req.context.WaitFor(5s)) {
                               res.Error(500, "read: " + req.context.Err().message());
                               return;
                             }
                             res.SetBody("{}", "application/json");
                           });
        !st) {
      return st;
    }
    if (auto st = r.Handle("GET /api/v1/leases",
                           [](http::Request&, http::Response& res) { res.Error(500, "broken"); });
        !st) {
      return st;
    }
    // A backend whose cancelled read its caller maps to a bad request.
    if (auto st = r.Handle("POST /api/v1/transit/encrypt",
                           [](http::Request& req, http::Response& res) {
                             if (req.context.WaitFor(5s)) {
                               res.Error(
                                   400, "secrets: invalid backend: " + req.context.Err().message());
                               return;
                             }
                             res.SetBody("{}", "application/json");
                           });
        !st) {
      return st;
    }
    if (auto st =
            r.Handle("GET /api/v1/secrets",
                     [](http::Request&, http::Response& res) { res.Error(400, "bad prefix"); });
        !st) {
      return st;
    }
    return r.Handle("GET /api/v1/leases/{id}", [](http::Request& req, http::Response& res) {
      (void)req.context.WaitFor(5s);
      res.SetBody("{\"late\":true}", "application/json");
    });
  };
  http::Router r;
  ASSERT_TRUE(WithBackendDeadline(slow, 100 * kMillisecond, "secrets: backend")(r));
  EXPECT_EQ(r.Patterns().size(), 5u);
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/v1/secrets/db/password", 503,
       "{\"error\":\"secrets: backend did not answer within 100ms\"}\n"},
      {"GET", "/api/v1/leases", 500, "broken\n"},
      {"POST", "/api/v1/transit/encrypt", 503,
       "{\"error\":\"secrets: backend did not answer within 100ms\"}\n"},
      {"GET", "/api/v1/secrets", 400, "bad prefix\n"},
      {"GET", "/api/v1/leases/l1", 200, "{\"late\":true}"},
      {"GET", "/api/v1/nothing", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.method = c.method;
    req.path = c.path;
    http::Response res;
    auto began = std::chrono::steady_clock::now();
    r.Serve(req, res);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 4s) << c.path;  // only a hang fails
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.body, c.body) << c.path;
  }
}

// ---- a stalled etcd, through the executable ----

// The server's settings under ts's directory and ports, without the parts
// a test adds.
std::string baseYAML(const TestServer& ts) {
  const std::string d = ts.dir.path();
  return "mode: development\n"
         "server:\n  host: 127.0.0.1\n  grpcport: " +
         std::to_string(ts.grpc) + "\n  httpport: " + std::to_string(ts.http) +
         "\n  tls:\n    enabled: false\n"
         "logging:\n  level: info\n  format: json\n"
         "storage:\n  driver: sqlite\n  dsn: " +
         d + "/data/qmhub.db\n" +
         "nats:\n  mode: embedded\n  embedded:\n    host: 127.0.0.1\n    port: " +
         std::to_string(ts.nats) + "\n  jetstream:\n    storedir: " + d + "/data/jetstream\n" +
         "identity:\n  storage_path: " + d + "/data/identity\n";
}

std::string serverYAML(const TestServer& ts, int etcd_client, int etcd_peer) {
  const std::string d = ts.dir.path();
  return baseYAML(ts) + "cluster:\n  enabled: true\n  etcd:\n    data_dir: " + d + "/data/etcd\n" +
         "    client_urls: [\"http://127.0.0.1:" + std::to_string(etcd_client) + "\"]\n" +
         "    peer_urls: [\"http://127.0.0.1:" + std::to_string(etcd_peer) + "\"]\n";
}

// One GET with the key and a client time-out; the status (0: no answer in
// time) and the body.
std::pair<int, std::string> timedGet(int port, const std::string& key, const std::string& path,
                                     std::chrono::milliseconds timeout) {
  httplib::Client cli("127.0.0.1", port);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  auto usecs = std::chrono::duration_cast<std::chrono::microseconds>(timeout - secs);
  cli.set_connection_timeout(secs.count(), usecs.count());
  cli.set_read_timeout(secs.count(), usecs.count());
  auto r = cli.Get(path, {{"Authorization", "Bearer " + key}});
  if (!r) return {0, ""};
  return {r->status, r->body};
}

// With its embedded etcd member stopped, a client polls the cluster status
// twice a second with 1 s time-outs, as an impatient dashboard would. The
// cluster routes answer 503 within their 3 s budget (or at once, when the
// resource holds its share of the workers), and every other resource keeps
// answering; once etcd runs again, so does the cluster status.
TEST(StalledEtcdTest, OtherResourcesKeepAnsweringAndTheClusterRouteAnswers503) {
  QMHUB_NEED(haveBroker(), "nats-server not on PATH");
  QMHUB_NEED(LookPath("etcd"), "etcd not on PATH");
  TestServer ts;
  const std::string config = ts.dir / "config.yaml";
  ASSERT_TRUE(WriteFile(config, serverYAML(ts, FreePort(), FreePort()), 0600));
  testing::ServerProcess srv(ts.dir.path(), config, 1);
  ASSERT_TRUE(srv.WaitServing()) << ReadFile(srv.log()).value_or("") << srv.Stderr();
  ASSERT_TRUE(qmhub::testing::Eventually([&] {
    return timedGet(ts.http, ts.key, "/api/v1/cluster/status", 5s).first == 200;
  }));
  std::vector<pid_t> etcd = qmhub::testing::RunningChildrenNamed(srv.pid(), "etcd");
  ASSERT_EQ(etcd.size(), 1u);
  ASSERT_EQ(::kill(etcd[0], SIGSTOP), 0);

  // 20 s of polling: without a bound the 32 workers are all held by then.
  {
    std::vector<std::thread> calls;
    for (int i = 0; i < 40; ++i) {
      calls.emplace_back([&] { (void)timedGet(ts.http, ts.key, "/api/v1/cluster/status", 1000ms); });
      std::this_thread::sleep_for(500ms);
    }
    for (auto& t : calls) t.join();
  }

  struct Case {
    const char* path;
    int status;
    const char* body_has;
  } cases[] = {
      {"/api/v1/apikeys", 200, "\"apikeys\""},
      {"/api/v1/events", 200, ""},
      {"/api/status", 200, "\"version\""},
      {"/health/live", 200, ""},
  };
  for (const auto& c : cases) {
    auto [status, body] = timedGet(ts.http, ts.key, c.path, 10s);
    EXPECT_EQ(status, c.status) << c.path << " " << body;
    EXPECT_NE(body.find(c.body_has), std::string::npos) << c.path << " " << body;
  }
  // The cluster route itself answers, 503 with the reason, within its budget.
  auto began = std::chrono::steady_clock::now();
  auto [status, body] = timedGet(ts.http, ts.key, "/api/v1/cluster/status", 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_EQ(status, 503) << body;
  EXPECT_TRUE(body == "{\"error\":\"cluster: etcd did not answer within 3s\"}\n" ||
              body.starts_with("{\"error\":\"server busy: "))
      << body;

  ASSERT_EQ(::kill(etcd[0], SIGCONT), 0);
  EXPECT_TRUE(qmhub::testing::Eventually([&] {
    return timedGet(ts.http, ts.key, "/api/v1/cluster/status", 5s).first == 200;
  }));
  ASSERT_EQ(::kill(srv.pid(), SIGTERM), 0);
  EXPECT_EQ(srv.Wait(), 0) << srv.Stderr();
}

// ---- a stalled Vault and a shared secrets file, through the executable ----

constexpr char kSecretsKey[] =
    "inline:000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// The secrets section: the encrypted file backend "local" at file (the
// default one) and, when vault_addr is given, the Vault backend "vault" for
// every path under "secret/".
std::string secretsYAML(const std::string& file, const std::string& vault_addr = "") {
  std::string y =
      std::string("secrets:\n  enabled: true\n  default_backend: local\n  backends:\n") +
      "    - name: local\n      type: encrypted_file\n      file:\n        path: " + file +
      "\n        master_key: " + kSecretsKey + "\n";
  if (vault_addr.empty()) return y;
  return y + "    - name: vault\n      type: vault\n      vault:\n        address: " + vault_addr +
         "\n        auth_method: token\n        token: root-token\n" +
         "  routing:\n    - prefix: secret/\n      backend: vault\n";
}

std::pair<int, std::string> timedSend(int port, const std::string& key, const std::string& method,
                                      const std::string& path, const std::string& body,
                                      std::chrono::seconds timeout) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(timeout.count(), 0);
  cli.set_read_timeout(timeout.count(), 0);
  httplib::Headers h{{"Authorization", "Bearer " + key}};
  auto r = method == "PUT" ? cli.Put(path, h, body, "application/json")
                           : cli.Post(path, h, body, "application/json");
  if (!r) return {0, ""};
  return {r->status, r->body};
}

// With the Vault stopped answering, a client keeps more requests to Vault
// secrets in flight than their share of the workers: they answer 503 (the
// budget's text, or "server busy" for those past the share once their wait
// in line is over); transit answers 503 with the budget's text and gRPC
// Unavailable, both within the 10 s budget; and the encrypted file
// backend's secrets are read as usual meanwhile.
TEST(StalledVaultTest, AnswersUnavailableWithinTheBudgetAndTheFileBackendKeepsAnswering) {
  QMHUB_NEED(haveBroker(), "nats-server not on PATH");
  secrets::vault::testing::FakeVault vault;
  TestServer ts;
  const std::string config = ts.dir / "config.yaml";
  ASSERT_TRUE(WriteFile(
      config, baseYAML(ts) + secretsYAML(ts.dir / "data/secrets.enc", vault.Address()), 0600));
  testing::ServerProcess srv(ts.dir.path(), config, 1);
  ASSERT_TRUE(srv.WaitServing()) << ReadFile(srv.log()).value_or("") << srv.Stderr();
  auto put = timedSend(ts.http, ts.key, "PUT", "/api/v1/secrets/app/db",
                       R"({"data":{"password":"pw-1"}})", 10s);
  ASSERT_EQ(put.first, 200) << put.second;

  vault.Stall();
  constexpr int kVaultReads = 12;  // past the share of 8
  struct Answer {
    int status = 0;
    std::string body;
    std::chrono::steady_clock::duration took{};
  };
  std::vector<Answer> vault_reads(kVaultReads);
  std::vector<std::thread> readers;
  for (int i = 0; i < kVaultReads; ++i) {
    readers.emplace_back([&, i] {
      const auto began = std::chrono::steady_clock::now();
      auto [status, body] =
          timedGet(ts.http, ts.key, "/api/v1/secrets/secret/app" + std::to_string(i), 30000ms);
      vault_reads[i] = {status, body, std::chrono::steady_clock::now() - began};
    });
  }
  ASSERT_TRUE(vault.AwaitHeld(server::HTTPServers::kWorkersPerResource, 30s));

  // The file backend answers while Vault holds its share.
  auto local = timedGet(ts.http, ts.key, "/api/v1/secrets/app/db", 10000ms);
  EXPECT_EQ(local.first, 200) << local.second;
  EXPECT_NE(local.second.find("\"password\":\"pw-1\""), std::string::npos) << local.second;

  const std::string budget = "secrets: backend did not answer within 10s";
  // Every answer comes within the backend's budget and a small margin for
  // the answer's way back (and the probe's start, for gRPC).
  constexpr auto kBudgetBound = 10s + 3s;
  std::pair<int, std::string> transit;
  std::chrono::steady_clock::duration transit_took{};
  std::thread encrypt([&] {
    const auto began = std::chrono::steady_clock::now();
    transit = timedSend(ts.http, ts.key, "POST", "/api/v1/transit/encrypt",
                        R"({"key":"k","plaintext":"aGk="})", 30s);
    transit_took = std::chrono::steady_clock::now() - began;
  });
  auto began = std::chrono::steady_clock::now();
  std::string rpc = testing::probeRPC(ts.grpc, ts.key, "/quillmar.hub.v1.SecretsService/GetSecret",
                                      "path: 'secret/app'");
  auto rpc_took = std::chrono::steady_clock::now() - began;
  encrypt.join();
  for (auto& t : readers) t.join();

  auto secs = [](std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
  };
  EXPECT_NE(rpc.find("UNAVAILABLE: " + budget), std::string::npos) << rpc;
  EXPECT_LT(rpc_took, kBudgetBound) << "the call outlived its backend budget: " << secs(rpc_took);
  EXPECT_EQ(transit.first, 503) << transit.second;
  EXPECT_EQ(transit.second, "{\"error\":\"" + budget + "\"}\n");
  EXPECT_LT(transit_took, kBudgetBound) << secs(transit_took);
  int budget_answers = 0, line_answers = 0;
  for (const auto& a : vault_reads) {
    EXPECT_EQ(a.status, 503) << a.body;
    EXPECT_LT(a.took, kBudgetBound) << a.body << " after " << secs(a.took);
    if (a.body == "{\"error\":\"" + budget + "\"}\n") {
      ++budget_answers;
    } else {
      // Past the share: refused only after its wait in line (5 s) for a
      // worker that never came free, not at once.
      ++line_answers;
      EXPECT_EQ(a.body,
                "{\"error\":\"server busy: 8 requests to /api/v1/secrets (backend vault) in "
                "flight\"}\n");
      EXPECT_GE(a.took, 4500ms) << "refused before its wait in line: " << secs(a.took);
      EXPECT_LT(a.took, 5s + 5s) << "waited in line past its 5 s: " << secs(a.took);
    }
  }
  EXPECT_GE(budget_answers, server::HTTPServers::kWorkersPerResource);
  EXPECT_GE(line_answers, 1) << "no request waited in line";

  vault.Resume();
  ASSERT_EQ(::kill(srv.pid(), SIGTERM), 0);
  EXPECT_EQ(srv.Wait(), 0) << srv.Stderr();
}

// Two servers on one encrypted secrets file would lose each other's writes:
// the second refuses to start, naming the file, for as long as the first
// runs; once it has stopped, the second starts.
TEST(SharedSecretsFileTest, ASecondServerOnTheFileRefusesToStart) {
  QMHUB_NEED(haveBroker(), "nats-server not on PATH");
  TestServer first_ts, second_ts;
  const std::string file = first_ts.dir / "data/secrets.enc";
  const std::string first_config = first_ts.dir / "config.yaml";
  const std::string second_config = second_ts.dir / "config.yaml";
  ASSERT_TRUE(WriteFile(first_config, baseYAML(first_ts) + secretsYAML(file), 0600));
  ASSERT_TRUE(WriteFile(second_config, baseYAML(second_ts) + secretsYAML(file), 0600));

  testing::ServerProcess first(first_ts.dir.path(), first_config, 1);
  ASSERT_TRUE(first.WaitServing()) << first.Stderr();
  {
    testing::ServerProcess second(second_ts.dir.path(), second_config, 1);
    ASSERT_TRUE(qmhub::testing::Eventually([&] { return second.Ended(); }, 60s))
        << "a second server on the same secrets file started";
    EXPECT_NE(second.Wait(), 0);
    const std::string err = second.Stderr() + ReadFile(second.log()).value_or("");
    EXPECT_NE(err.find(file), std::string::npos) << err;
    EXPECT_NE(err.find("is in use by another server"), std::string::npos) << err;
  }
  ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
  EXPECT_EQ(first.Wait(), 0) << first.Stderr();

  testing::ServerProcess again(second_ts.dir.path(), second_config, 2);
  ASSERT_TRUE(again.WaitServing()) << again.Stderr();
  ASSERT_EQ(::kill(again.pid(), SIGTERM), 0);
  EXPECT_EQ(again.Wait(), 0) << again.Stderr();
}

// A load balancer that polls readiness must see the server go before its
// ports close. The shutdown is held in its cluster drain by a stopped etcd
// member: from SIGTERM on, /health/ready answers 503 with the reason while
// /health/live and the other listeners still answer; once etcd runs again
// the shutdown ends cleanly.
TEST(ShutdownReadinessTest, ReadinessAnswers503WhileTheShutdownDrains) {
  QMHUB_NEED(haveBroker(), "nats-server not on PATH");
  QMHUB_NEED(LookPath("etcd"), "etcd not on PATH");
  TestServer ts;
  const std::string config = ts.dir / "config.yaml";
  ASSERT_TRUE(WriteFile(config,
                        serverYAML(ts, FreePort(), FreePort()) +
                            "  shutdown:\n    timeout: 60s\nhealth:\n  startupgraceperiod: 1ms\n",
                        0600));
  testing::ServerProcess srv(ts.dir.path(), config, 1);
  ASSERT_TRUE(srv.WaitServing()) << ReadFile(srv.log()).value_or("") << srv.Stderr();
  ASSERT_TRUE(qmhub::testing::Eventually(
      [&] { return timedGet(ts.http, ts.key, "/health/ready", 5s).first == 200; }));
  std::vector<pid_t> etcd = qmhub::testing::RunningChildrenNamed(srv.pid(), "etcd");
  ASSERT_EQ(etcd.size(), 1u);
  ASSERT_EQ(::kill(etcd[0], SIGSTOP), 0);

  ASSERT_EQ(::kill(srv.pid(), SIGTERM), 0);
  std::string body;
  const bool went = qmhub::testing::Eventually([&] {
    auto [status, b] = timedGet(ts.http, ts.key, "/health/ready", 5s);
    body = b;
    return status == 503 && b.find("\"reason\"") != std::string::npos;
  });
  // Still draining: the listeners answer and the process runs.
  const int live = timedGet(ts.http, ts.key, "/health/live", 5s).first;
  const bool running = !srv.Ended();
  ASSERT_EQ(::kill(etcd[0], SIGCONT), 0);
  EXPECT_TRUE(went) << body << ReadFile(srv.log()).value_or("");
  auto doc = nlohmann::json::parse(body, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << body;
  EXPECT_EQ(doc.value("ready", true), false) << body;
  EXPECT_EQ(doc.value("reason", ""), "shutting down") << body;
  EXPECT_EQ(live, 200);
  EXPECT_TRUE(running);
  EXPECT_EQ(srv.Wait(), 0) << srv.Stderr();
}

}  // namespace
}  // namespace qmhub::app
