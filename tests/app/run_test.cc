// The server as a whole: the real executable with a temporary configuration,
// and the start-up sequence in-process where its failure paths are observed.

#include "app/run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "app/api_server.h"
#include "app/events_startup.h"
#include "app/signals.h"
#include "app/signer.h"
#include "server_process_testing.h"
#include "config/config.h"
#include "events/store.h"
#include "kit/encoding.h"
#include "kit/files.h"
#include "kit/text.h"
#include "kit/json_value.h"
#include "kit/proc_testing.h"
#include "kit/process.h"
#include "logging/capture_testing.h"
#include "nats/manager.h"
#include "security/command.h"
#include "state/config.h"
#include "state/store.h"
#include "quillmar/hub/v1/controlplane.grpc.pb.h"
#include "quillmar/hub/v1/event.grpc.pb.h"
#include "kit/service_testing.h"

namespace qmhub::app {
namespace {

using qmhub::app::testing::DevelopmentKey;
using qmhub::app::testing::hasMessage;
using qmhub::app::testing::messages;
using qmhub::app::testing::probeRPC;
using qmhub::app::testing::runAgentSim;
using qmhub::app::testing::ServerProcess;
using qmhub::testing::Eventually;
using qmhub::testing::ProcessRunning;
using qmhub::testing::TempDir;
using qmhub::testing::WaitGone;

// A loopback TCP socket bound to a kernel-chosen port, listening while held.
struct HeldPort {
  // A value of -1 means no socket is held. Release puts it back to that, so the destructor can run
  // after an explicit Release without closing a second time.
  int fd = -1;
  int port = 0;
  // The address starts zeroed and its port is left at 0, which asks bind for a port of the
  // kernel's choice. The number is known only after bind, so getsockname reads it back into the
  // same struct. The socket listens but nothing accepts, so to others it is a taken port that does
  // not speak their protocol.
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    // getsockname reads this as the room available and writes back the size used, so it must hold
    // the size of the struct before the call.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~HeldPort() { Release(); }
  // The descriptor is cleared after the close because the kernel may hand the same number to the
  // next file opened; a second close would then hit that unrelated file.
  void Release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Answers by binding the port and closing it again at once, so the result holds for that moment
// only. Tests that wait for a stopped server poll it through Eventually.
bool portFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Without SO_REUSEADDR, connections of a stopped server still in TIME_WAIT would make the bind
  // fail and the port look taken. A socket that is still listening makes the bind fail all the
  // same.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The whole answer to a GET on 127.0.0.1:port, nothing when no connection
// is made.
std::optional<std::string> httpExchange(int port, const std::string& path) {
  // Uses a bare socket, so the caller gets the status line, headers and body exactly as sent. A
  // refused connection is the only case that gives nullopt; an answer cut short, even an empty
  // one, comes back as a string.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // Connection: close makes the server end the connection after its answer. The read loop depends
  // on that: it knows no content length and stops only at end of file or on an error.
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string resp;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) resp.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return resp;
}

// GET on 127.0.0.1:port; the status code, or -1.
int httpGet(int port, const std::string& path) {
  const auto resp = httpExchange(port, path);
  // The prefix "HTTP/1.1 " is 9 characters and the code takes the next 3, so 12 is the shortest
  // answer that can be parsed. For "HTTP/1.1 200 OK" the substring at 9 is "200". Comparing rfind
  // at position 0 with 0 is a starts-with test.
  if (!resp || resp->rfind("HTTP/1.1 ", 0) != 0 || resp->size() < 12) return -1;
  return std::stoi(resp->substr(9, 3));
}

// Tests that start the embedded broker check this first through QMHUB_NEED, since the broker is a
// separate nats-server program looked up on PATH.
bool haveBroker() { return LookPath("nats-server").has_value(); }

// The settings of one test server: everything on loopback, free ports, all
// files in dir (the identity CA too), plain gRPC (TLS has tests of its own).
struct Ports {
  // The initialisers run for each object, so every Ports value picks its own three ports. A
  // restart test must keep using one object, because the second server is expected on the ports of
  // the first.
  int grpc = qmhub::testing::FreePort(), http = qmhub::testing::FreePort(), nats = qmhub::testing::FreePort();
};

// The order of the sections matters to the callers. The text ends inside "identity:", so a line
// appended with two spaces of indent becomes an identity setting, while an unindented one such as
// "cluster:" opens a new section. pskConfigYAML also searches for the "nats:" line.
std::string configYAML(const std::string& dir, const Ports& p) {
  std::ostringstream y;
  y << "mode: development\n"
    << "server:\n  host: 127.0.0.1\n  grpcport: " << p.grpc << "\n  httpport: " << p.http
    << "\n  tls:\n    enabled: false\n"
    << "logging:\n  level: info\n  format: json\n"
    << "storage:\n  driver: sqlite\n  dsn: " << dir << "/data/qmhub.db\n"
    << "nats:\n  mode: embedded\n  embedded:\n    host: 127.0.0.1\n    port: " << p.nats
    << "\n  jetstream:\n    storedir: " << dir << "/data/jetstream\n"
    << "identity:\n  storage_path: " << dir << "/data/identity\n";
  return y.str();
}

// The test settings with bootstrap on and one pre-shared key, for agent;
// identity off (the YAML ends inside its section), so enrolment takes
// pre-shared keys.
std::string pskConfigYAML(const std::string& dir, const Ports& p, const std::string& agent,
                          const std::string& secret) {
  std::string y = configYAML(dir, p);
  // Replaces the 6 characters of "nats:" and its newline with the same heading followed by the
  // bootstrap block. The old content of the section, from "mode: embedded" on, then follows under
  // the same heading. The expiry lies far in the future so that the key is valid whenever the test
  // runs.
  y.replace(y.find("nats:\n"), 6,
            "nats:\n  bootstrap:\n    enabled: true\n    psks:\n      - agentid: " + agent +
                "\n        secret: " + secret + "\n        expiresat: 2999-01-01T00:00:00Z\n");
  y += "  enabled: false\n";
  return y;
}

// The nats-server processes whose parent is ppid.
std::vector<pid_t> brokerChildrenOf(pid_t ppid) {
  // Matches on the parent process id, so it must be called while the server is alive: when a
  // process dies its children get another parent and would no longer be found here.
  return qmhub::testing::RunningChildrenNamed(ppid, "nats-server");
}

// Opens the file read-only, so a wrong path fails with -1 instead of creating an empty database
// that would count 0 tables. SQLite's own tables, whose names begin with sqlite_, are left out.
int countTables(const std::string& db_path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and that handle has to be closed
    // too. Closing a null one does nothing.
    sqlite3_close(db);
    return -1;
  }
  sqlite3_stmt* st = nullptr;
  // Stays -1 unless both the prepare and the step succeed, so a failed query cannot be taken for
  // an empty database.
  int n = -1;
  if (sqlite3_prepare_v2(db,
                         "SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT "
                         "LIKE 'sqlite_%'",
                         -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    n = sqlite3_column_int(st, 0);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

// Gives each test a directory, a set of ports and a configuration file of its own. SetUp writes
// the plain settings; a test that needs others overwrites config_ before it creates its
// ServerProcess. Tests that start the server more than once pass a different run number each time
// and read each run's log through its own object.
class ServerBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QMHUB_NEED(haveBroker(), "nats-server not on PATH");
    config_ = dir_ / "config.yaml";
    ASSERT_TRUE(WriteFile(config_, configYAML(dir_.path(), ports_), 0600));
  }
  TempDir dir_;
  Ports ports_;
  std::string config_;
};

TEST_F(ServerBinaryTest, StartsServesAndStopsCleanlyOnSigterm) {
  ServerProcess srv(dir_.path(), config_, 1);
  ASSERT_TRUE(srv.WaitServing()) << ReadFile(srv.log()).value_or("") << srv.Stderr();

  std::vector<std::string> msgs = messages(srv.log());
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.front(), "starting");
  // The banner is one log record whose message has line breaks in it, found by its opening words.
  // Five lines joined without a final newline hold 4 newline characters, which is what the count
  // below expects.
  std::string banner;
  for (const auto& m : msgs) {
    if (m.rfind("qmhub-server ", 0) == 0) banner = m;
  }
  // Development mode has no production warnings: exactly five lines.
  EXPECT_EQ(std::count(banner.begin(), banner.end(), '\n'), 4) << banner;
  EXPECT_NE(banner.back(), '\n');
  EXPECT_NE(banner.find("\n  gRPC:    127.0.0.1:" + std::to_string(ports_.grpc) + "\n"),
            std::string::npos)
      << banner;
  EXPECT_NE(banner.find("\n  HTTP:    127.0.0.1:" + std::to_string(ports_.http) + "\n"),
            std::string::npos)
      << banner;
  EXPECT_NE(banner.find("\n  auth:    enabled\n"), std::string::npos) << banner;
  EXPECT_NE(banner.find("\n  storage: sqlite"), std::string::npos) << banner;
  // The defaults hold together: no warning on a start without settings of
  // the user's own about the broker's storage.
  EXPECT_FALSE(hasMessage(srv.log(), "nats embedded jetstream storage raised"));

  // The eleven record tables and the event counts kept beside them.
  EXPECT_EQ(countTables(dir_ / "data/qmhub.db"), 12);
  EXPECT_EQ(httpGet(ports_.http, "/health/live"), 200);
  // The development key is shown once on standard error, never in the log.
  EXPECT_NE(srv.Stderr().find("Development API key"), std::string::npos);

  // Wait gives the exit status, so 0 shows that the server handled the signal and returned from
  // its own shutdown; only after that is the log read again for the closing messages.
  ASSERT_EQ(::kill(srv.pid(), SIGTERM), 0);
  EXPECT_EQ(srv.Wait(), 0) << srv.Stderr();
  msgs = messages(srv.log());
  // Gives the index of the first record with this message, or msgs.size() when there is none. It
  // captures msgs by reference and so sees the list just read again after the stop.
  auto at = [&](std::string_view m) {
    return std::find(msgs.begin(), msgs.end(), m) - msgs.begin();
  };
  // The order checks alone would accept a log without the begin record's successors only in part,
  // so presence comes first. If "shutdown complete" were absent its index would be msgs.size(),
  // and the later check that it comes before "stopped" would fail.
  ASSERT_LT(at("server: shutdown begin"), static_cast<long>(msgs.size()));
  EXPECT_LT(at("server: shutdown begin"), at("server: shutdown complete"));
  EXPECT_LT(at("server: shutdown complete"), at("stopped"));
  EXPECT_EQ(msgs.back(), "stopped");
  // Nothing listens any more.
  EXPECT_TRUE(portFree(ports_.http));
  EXPECT_TRUE(portFree(ports_.grpc));
  EXPECT_TRUE(portFree(ports_.nats));
}

// The main database holds the audit trail, command output and API-key
// hashes: made by the server, it and its write-ahead log are the owner's
// alone; one found readable by others (an older version's, a copy) is
// tightened at start, and the log says so.
TEST_F(ServerBinaryTest, TheMainDatabaseIsTheOwnersAloneAndALooseOneIsTightenedAtStart) {
  const std::string db = dir_ / "data/qmhub.db";
  // Masks with 0777 so that only the read, write and execute bits of owner, group and others are
  // compared.
  auto mode = [](const std::string& f) {
    return static_cast<int>(std::filesystem::status(f).permissions()) & 0777;
  };
  const std::string tightened =
      "storage: database file was readable by other users; access limited to its owner";
  {
    // The first server lives in an inner block so that its process object is gone before the file
    // mode is changed and the second one starts on the same data.
    ServerProcess srv(dir_.path(), config_, 1);
    ASSERT_TRUE(srv.WaitServing()) << srv.Stderr();
    EXPECT_EQ(mode(db), 0600);
    // The write-ahead log is a file of its own next to the database and carries recent rows, so
    // its mode matters as much. Its existence is asserted first because a mode read from an absent
    // file would mean nothing.
    ASSERT_TRUE(std::filesystem::exists(db + "-wal"));
    EXPECT_EQ(mode(db + "-wal"), 0600);
    EXPECT_FALSE(hasMessage(srv.log(), tightened));
    ASSERT_EQ(::kill(srv.pid(), SIGTERM), 0);
    EXPECT_EQ(srv.Wait(), 0) << srv.Stderr();
  }
  // Loosens the file while no server runs, so the second start is the one that meets it. 0644 adds
  // read permission for group and others, and the same value is expected back as mode_before.
  std::filesystem::permissions(db, static_cast<std::filesystem::perms>(0644));
  ServerProcess srv(dir_.path(), config_, 2);
  ASSERT_TRUE(srv.WaitServing()) << srv.Stderr();
  EXPECT_EQ(mode(db), 0600);
  EXPECT_EQ(mode(db + "-wal"), 0600);
  std::vector<nlohmann::ordered_json> said;
  for (const auto& r : qmhub::testing::ReadLogRecords(srv.log())) {
    // A record without a msg field yields the default "" and is passed over. Collecting the
    // matches, rather than asking whether one exists, lets the test require exactly one warning
    // and check its fields.
    if (r.value("msg", "") == tightened) said.push_back(r);
  }
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].value("level", ""), "WARN");
  EXPECT_EQ(said[0].value("path", ""), db);
  EXPECT_EQ(said[0].value("mode_before", ""), "0644");
  EXPECT_EQ(said[0].value("mode", ""), "0600");
  ASSERT_EQ(::kill(srv.pid(), SIGTERM), 0);
  EXPECT_EQ(srv.Wait(), 0) << srv.Stderr();
}

TEST_F(ServerBinaryTest, SigkillLeavesNoBrokerAndARestartOnTheSameDataWorks) {
  {
    ServerProcess first(dir_.path(), config_, 1);
    ASSERT_TRUE(first.WaitServing()) << first.Stderr();
    // The broker's process ids are collected before the kill, because afterwards the brokers would
    // no longer be children of this pid and could not be looked up.
    std::vector<pid_t> brokers = brokerChildrenOf(first.pid());
    ASSERT_FALSE(brokers.empty());
    // SIGKILL cannot be caught, so none of the server's shutdown code runs. The broker's end must
    // therefore come from something arranged before the kill, which the WaitGone checks observe.
    ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
    (void)first.Wait();
    for (pid_t b : brokers) EXPECT_TRUE(WaitGone(b)) << "nats-server " << b << " outlived it";
  }
  // The second server uses the same configuration and thus the same port numbers. Starting it
  // before the kernel has released them would fail on the bind and not on anything this test is
  // about.
  ASSERT_TRUE(Eventually([&] { return portFree(ports_.nats) && portFree(ports_.http); }));

  ServerProcess second(dir_.path(), config_, 2);
  ASSERT_TRUE(second.WaitServing()) << ReadFile(second.log()).value_or("") << second.Stderr();
  EXPECT_EQ(httpGet(ports_.http, "/health/live"), 200);
  // The development key exists already: not made, not shown again.
  EXPECT_EQ(second.Stderr().find("Development API key"), std::string::npos);
  ASSERT_EQ(::kill(second.pid(), SIGTERM), 0);
  EXPECT_EQ(second.Wait(), 0) << second.Stderr();
}

// The value of one column of the first row a query gives, "" when none.
std::string queryText(const std::string& db_path, const std::string& sql) {
  // Opens a read-only connection for each call, so a poll sees what the running server has
  // committed by then. A failed open, a failed query, no row and an SQL NULL all give "", which
  // lets Eventually simply try again while the database is busy or the row is not yet there.
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    // sqlite3_column_text gives a null pointer for an SQL NULL, and a std::string must not be
    // built from that, hence the third condition.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr) {
      // The text belongs to the statement and is gone after finalize, so it is copied into out
      // first.
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

TEST_F(ServerBinaryTest, AnAgentEnrolsWithAPreSharedKeyAndBeatsAsConnected) {
  const std::string secret = "00112233445566778899aabbccddeeff";
  // Replaces the settings written by SetUp. It must happen before the ServerProcess below is
  // created, since that is what reads the file.
  ASSERT_TRUE(WriteFile(config_, pskConfigYAML(dir_.path(), ports_, "agent-7", secret), 0600));

  ServerProcess srv(dir_.path(), config_, 1);
  ASSERT_TRUE(srv.WaitServing()) << ReadFile(srv.log()).value_or("") << srv.Stderr();
  EXPECT_TRUE(hasMessage(srv.log(), "bootstrap configured for PSK + API-key (identity disabled)"));

  // Runs the agent simulator to its end and gives its exit code and output. Each agent id has a
  // credentials file of its own, and the wait is a parameter because a refused enrolment ends only
  // by running out of time.
  auto sim = [&](const std::string& id, const std::string& proof, const std::string& wait) {
    return runAgentSim(ports_.nats,
                       {"--agent-id", id, "--enrol-psk", proof, "--enrol-wait", wait, "--heartbeat",
                        "200ms", "--run-for", "2s", "--credentials-out", dir_ / (id + ".creds")});
  };
  const std::string db = dir_ / "data/qmhub.db";

  // A wrong secret gets no answer and creates nothing.
  auto refused = sim("agent-7", "ffeeddccbbaa99887766554433221100", "3s");
  ASSERT_TRUE(refused) << refused.error().message();
  // The refusal shows in two ways: the simulator gives up after its 3 s with a non-zero code, and
  // the agents table has no row. It runs before the good enrolment, as otherwise a row for agent-7
  // would exist anyway.
  EXPECT_NE(refused->exit_code, 0);
  EXPECT_EQ(queryText(db, "SELECT id FROM agents WHERE id = 'agent-7'"), "");

  auto enrolled = sim("agent-7", secret, "30s");
  ASSERT_TRUE(enrolled) << enrolled.error().message();
  EXPECT_EQ(enrolled->exit_code, 0) << enrolled->stderr_data;
  EXPECT_NE(enrolled->stderr_data.find("agent-sim: enrolled agent=agent-7 certificate=no"),
            std::string::npos)
      << enrolled->stderr_data;
  // The simulator has already exited here, but its heartbeats are stored in the server's own time,
  // so the status is polled and not read once.
  EXPECT_TRUE(Eventually(
      [&] { return queryText(db, "SELECT status FROM agents WHERE id = 'agent-7'") == "connected"; }))
      << queryText(db, "SELECT status FROM agents WHERE id = 'agent-7'");
  EXPECT_EQ(queryText(db, "SELECT role FROM apikeys WHERE name = 'agent:agent-7'"), "readonly");
  // The reply's credentials reach the agent and never the log.
  auto creds = ReadFile(dir_ / "agent-7.creds");
  ASSERT_TRUE(creds);
  auto parsed = ParseJSON(*creds);
  ASSERT_TRUE(parsed);
  const std::string key = (*parsed).value("api_key", std::string());
  // An empty key has to stop the test here: searching the log for an empty string matches at
  // position 0, so the check for a leak below would report one that is not there.
  ASSERT_FALSE(key.empty()) << *creds;
  EXPECT_EQ(ReadFile(srv.log()).value_or("").find(key), std::string::npos);

  ASSERT_EQ(::kill(srv.pid(), SIGTERM), 0);
  EXPECT_EQ(srv.Wait(), 0) << srv.Stderr();
}

// An enrolled agent's key is a readonly key unless nats.bootstrap.keyrole
// says otherwise: it reads, and is refused what runs code on the hub or on
// other agents and what reads secrets. With keyrole operator the same calls
// pass the authoriser; a key keeps the role it was issued with when the
// setting changes.
TEST_F(ServerBinaryTest, AnEnrolledAgentsKeyRunsNothingUnlessItsRoleIsConfigured) {
  const std::string secret = "00112233445566778899aabbccddeeff";
  const std::string db = dir_ / "data/qmhub.db";
  // Builds on pskConfigYAML. The keyrole line goes in just before "psks:", which puts it inside
  // the bootstrap section; given an empty keyrole the line is left out and the server's default
  // applies. The secrets section is appended unindented and so closes the identity section.
  auto settings = [&](const std::string& agent, const std::string& keyrole) {
    std::string y = pskConfigYAML(dir_.path(), ports_, agent, secret);
    if (!keyrole.empty()) y.insert(y.find("    psks:\n"), "    keyrole: " + keyrole + "\n");
    return y + "secrets:\n  enabled: true\n  default_backend: local\n  backends:\n"
               "    - name: local\n      type: encrypted_file\n      file:\n        path: " +
           (dir_ / "data/secrets.enc") +
           "\n        master_key: "
           "\"inline:000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\"\n";
  };
  // Enrols one agent and gives the API key from its credentials file, or "" when enrolment or
  // parsing fails. It uses EXPECT because ASSERT returns without a value and cannot stand in a
  // lambda that gives a string; the callers assert that the key is not empty.
  auto enrol = [&](const std::string& agent) {
    auto r = runAgentSim(ports_.nats, {"--agent-id", agent, "--enrol-psk", secret, "--enrol-wait",
                                       "30s", "--run-for", "1s", "--credentials-out",
                                       dir_ / (agent + ".creds")});
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->stderr_data : r.error().message());
    auto parsed = ParseJSON(ReadFile(dir_ / (agent + ".creds")).value_or(""));
    return parsed ? (*parsed).value("api_key", std::string()) : std::string();
  };
  const std::string target = dir_ / "written-by-agent-key.txt";
  struct Call {
    std::string method, request;
  };
  // One call that changes the hub's host, one that runs a command on another agent and one that
  // reads a secret. The first has an effect that can be seen from outside, the target file, which
  // later tells a call that ran from one that was refused.
  const Call operator_calls[] = {
      {"StateService/ApplyState",
       "yaml_content: \"file:\\n  " + target + ":\\n    state: present\\n    content: hi\\n\""},
      {"ControlPlaneService/ExecuteCommand", "agent_id: 'elsewhere' command: 'id'"},
      {"SecretsService/GetSecret", "path: 'app/db'"},
  };
  // The refusal must name both the role needed and the role held. That tells the authoriser's
  // answer from a PERMISSION_DENIED with some other cause.
  const std::string refusal = "requires operator; principal has readonly";

  // Keys issued while keyrole is operator may run what an operator runs.
  std::string operator_key;
  {
    ASSERT_TRUE(WriteFile(config_, settings("op-agent", "operator"), 0600));
    ServerProcess srv(dir_.path(), config_, 1);
    ASSERT_TRUE(srv.WaitServing()) << ReadFile(srv.log()).value_or("") << srv.Stderr();
    operator_key = enrol("op-agent");
    ASSERT_FALSE(operator_key.empty());
    EXPECT_EQ(queryText(db, "SELECT role FROM apikeys WHERE name = 'agent:op-agent'"), "operator");
    // Only PERMISSION_DENIED is ruled out, not every error: no agent "elsewhere" is enrolled and
    // no secret was stored under app/db, so those two calls can fail for reasons of their own
    // after passing the authoriser.
    for (const Call& c : operator_calls) {
      const std::string out = probeRPC(ports_.grpc, operator_key, c.method, c.request);
      EXPECT_EQ(out.find("PERMISSION_DENIED"), std::string::npos) << c.method << ": " << out;
    }
    EXPECT_EQ(ReadFile(target).value_or(""), "hi");
    ASSERT_EQ(::kill(srv.pid(), SIGTERM), 0);
    ASSERT_EQ(srv.Wait(), 0) << srv.Stderr();
  }
  // The file is removed so that its absence after the readonly key's calls proves that the refused
  // ApplyState did nothing. If it stayed, that check could not tell the two runs apart.
  ASSERT_TRUE(std::filesystem::remove(target));
  ASSERT_TRUE(Eventually([&] { return portFree(ports_.nats) && portFree(ports_.grpc); }));

  // On the defaults an agent's key reads and is refused the rest; the key
  // issued before keeps its role.
  ASSERT_TRUE(WriteFile(config_, settings("ro-agent", ""), 0600));
  ServerProcess srv(dir_.path(), config_, 2);
  ASSERT_TRUE(srv.WaitServing()) << ReadFile(srv.log()).value_or("") << srv.Stderr();
  const std::string agent_key = enrol("ro-agent");
  ASSERT_FALSE(agent_key.empty());
  EXPECT_EQ(queryText(db, "SELECT role FROM apikeys WHERE name = 'agent:ro-agent'"), "readonly");
  // The positive half of the readonly role: without a call that succeeds, a key that was refused
  // everywhere would satisfy the checks below as well.
  const std::string agents =
      probeRPC(ports_.grpc, agent_key, "ControlPlaneService/ListAgents", "");
  EXPECT_NE(agents.find("id: \"ro-agent\""), std::string::npos) << agents;
  for (const Call& c : operator_calls) {
    const std::string out = probeRPC(ports_.grpc, agent_key, c.method, c.request);
    EXPECT_NE(out.find("PERMISSION_DENIED"), std::string::npos) << c.method << ": " << out;
    EXPECT_NE(out.find(refusal), std::string::npos) << c.method << ": " << out;
  }
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(queryText(db, "SELECT role FROM apikeys WHERE name = 'agent:op-agent'"), "operator");
  // The key issued in the first run is used against the second server, whose settings no longer
  // name a role. The file coming back shows that the role is taken from the stored key and not
  // from the present configuration.
  const std::string still =
      probeRPC(ports_.grpc, operator_key, operator_calls[0].method, operator_calls[0].request);
  EXPECT_EQ(still.find("PERMISSION_DENIED"), std::string::npos) << still;
  EXPECT_EQ(ReadFile(target).value_or(""), "hi");
  ASSERT_EQ(::kill(srv.pid(), SIGTERM), 0);
  EXPECT_EQ(srv.Wait(), 0) << srv.Stderr();
}

// The records of a server log carrying this message.
std::vector<nlohmann::ordered_json> logged(const std::string& path, std::string_view msg) {
  // Gives whole records, so that callers can check how often a message was logged and read fields
  // such as count. The matches are moved out of the list read for this call.
  std::vector<nlohmann::ordered_json> out;
  for (auto& r : qmhub::testing::ReadLogRecords(path)) {
    if (r.value("msg", "") == msg) out.push_back(std::move(r));
  }
  return out;
}

// A command to an agent that never answers, the server killed while it runs
// and started again on the same data: the command ends "timeout" by its old
// deadline, its batch job is finished "failed" with the restart text, and
// the killed server's broker is gone.
TEST_F(ServerBinaryTest, ARestartFinishesWhatTheKilledServerLeftRunning) {
  const std::string secret = "00112233445566778899aabbccddeeff";
  ASSERT_TRUE(WriteFile(config_, pskConfigYAML(dir_.path(), ports_, "silent", secret), 0600));
  const std::string db = dir_ / "data/qmhub.db";

  // Takes the key as an argument because the key is learned only from the first server's output,
  // after this lambda is made.
  auto rpc = [&](const std::string& key, const std::string& method, const std::string& req) {
    return probeRPC(ports_.grpc, key, "/quillmar.hub.v1.ControlPlaneService/" + method, req);
  };

  // Both outlive the first server's block: the key is stored in the database and works against the
  // second server, and the batch id is needed to ask that server about the interrupted job.
  std::string key, batch;
  {
    ServerProcess first(dir_.path(), config_, 1);
    ASSERT_TRUE(first.WaitServing()) << first.Stderr();
    key = DevelopmentKey(first.Stderr());
    ASSERT_FALSE(key.empty()) << first.Stderr();

    // The simulator enrols and sends heartbeats, but --no-reply keeps it from answering. The
    // command therefore stays open until its deadline, which leaves time for the kill. It blocks
    // for its whole run and so needs a thread.
    std::thread agent([&] {
      (void)runAgentSim(ports_.nats, {"--agent-id", "silent", "--enrol-psk", secret, "--enrol-wait",
                                      "30s", "--heartbeat", "200ms", "--no-reply", "--max-commands",
                                      "1", "--run-for", "30s"});
    });
    ASSERT_TRUE(Eventually(
        [&] { return queryText(db, "SELECT status FROM agents WHERE id = 'silent'") == "connected"; }));

    std::string call_out;
    // ExecuteCommand does not return while the command is open, so it runs beside the test.
    // call_out is written by this thread and may be read only after the join.
    std::thread call([&] {
      call_out = rpc(key, "ExecuteCommand", "agent_id: 'silent' command: 'sleep' timeout_seconds: 3");
    });
    // Both rows must be stored as running before the kill. Killed earlier, the server might leave
    // nothing to recover; with the 3 s deadline passed, the command would have ended by itself.
    EXPECT_TRUE(Eventually([&] {
      return queryText(db, "SELECT status FROM commands") == "running" &&
             queryText(db, "SELECT status FROM batch_jobs") == "running";
    }));
    // This database has seen a single command, so the queries need no WHERE clause to find its row
    // and its batch.
    batch = queryText(db, "SELECT id FROM batch_jobs");
    std::vector<pid_t> brokers = brokerChildrenOf(first.pid());
    ASSERT_FALSE(brokers.empty());
    ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
    (void)first.Wait();
    // The call ends because its connection broke with the server. The agent is joined as well
    // before the block ends, since destroying a std::thread that was not joined terminates the
    // test program.
    call.join();
    agent.join();
    for (pid_t b : brokers) EXPECT_TRUE(WaitGone(b)) << "nats-server " << b << " outlived it";
    // The call died with the server, before any completion.
    EXPECT_EQ(call_out.find("completion"), std::string::npos) << call_out;
  }
  ASSERT_FALSE(batch.empty());
  // Read while no server runs: the row still says running, so the change to timeout seen below is
  // the work of the second server.
  EXPECT_EQ(queryText(db, "SELECT status FROM commands"), "running");
  ASSERT_TRUE(Eventually([&] { return portFree(ports_.nats) && portFree(ports_.grpc); }));

  ServerProcess second(dir_.path(), config_, 2);
  ASSERT_TRUE(second.WaitServing()) << ReadFile(second.log()).value_or("") << second.Stderr();
  // These records are read as soon as the server serves, so the recovery must have been logged by
  // then. One record with count 1 for commands and one for batches shows that each leftover was
  // taken up once.
  auto commands = logged(second.log(), "controlplane: recovered unfinished commands");
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].value("count", 0), 1);
  auto batches = logged(second.log(), "controlplane: finished interrupted batches");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].value("count", 0), 1);

  // Recovery does not end the command at once; it ends by the deadline it was given before the
  // kill, so the status is polled.
  EXPECT_TRUE(Eventually([&] { return queryText(db, "SELECT status FROM commands") == "timeout"; }))
      << queryText(db, "SELECT status FROM commands");
  EXPECT_EQ(queryText(db, "SELECT stderr FROM commands"),
            "dispatch: agent did not reply within timeout");
  // Asks through the API, not the database, to show that a client holding the old batch id gets a
  // finished job with its one failed agent and the reason.
  auto job = rpc(key, "GetBatchJob", "batch_job_id: '" + batch + "'");
  EXPECT_NE(job.find("status: BATCH_JOB_STATUS_FAILED"), std::string::npos) << job;
  EXPECT_NE(job.find("failed_agents: 1"), std::string::npos) << job;
  auto result = rpc(key, "GetBatchAgentResult", "batch_job_id: '" + batch + "' agent_id: 'silent'");
  EXPECT_NE(result.find("error: \"server restarted before the agent answered\""), std::string::npos)
      << result;

  ASSERT_EQ(::kill(second.pid(), SIGTERM), 0);
  EXPECT_EQ(second.Wait(), 0) << second.Stderr();
}

// A state run whose cmd declaration sleeps, the server killed while it
// runs and started again on the same data: the run that the killed server
// left "running" ends "failed" with an end time and the restart's text, and
// so does its unfinished declaration.
TEST_F(ServerBinaryTest, ARestartEndsTheStateRunTheKilledServerLeftRunning) {
  const std::string db = dir_ / "data/qmhub.db";
  auto rpc = [&](const std::string& key, const std::string& method, const std::string& req) {
    return probeRPC(ports_.grpc, key, "/quillmar.hub.v1.StateService/" + method, req);
  };
  std::string key, run_id;
  {
    ServerProcess first(dir_.path(), config_, 1);
    ASSERT_TRUE(first.WaitServing()) << first.Stderr();
    key = DevelopmentKey(first.Stderr());
    ASSERT_FALSE(key.empty()) << first.Stderr();
    std::string call_out;
    // The request is protobuf text, and the YAML sits inside one of its strings. Two backslashes
    // in the source leave one in the request, and the protobuf parser turns that with its n into a
    // line break. "exec" makes sleep take the place of the shell that runs the command, so the
    // process is found by the name "sleep".
    std::thread call([&] {
      call_out = rpc(key, "ApplyState",
                     "yaml_content: \"cmd:\\n  nap:\\n    state: run\\n    command: exec sleep "
                     "120\\n    onlyif: /bin/true\\n\"");
    });
    // The declaration's command is running under the server.
    std::vector<pid_t> naps;
    // Waits for the process itself, which proves that the declaration is in progress and the run
    // has been stored. At 120 s the sleep is far longer than the test needs, so the run cannot
    // finish before the kill.
    EXPECT_TRUE(Eventually([&] {
      naps = qmhub::testing::RunningChildrenNamed(first.pid(), "sleep");
      return !naps.empty();
    })) << ReadFile(first.log()).value_or("");
    run_id = queryText(db, "SELECT id FROM state_runs");
    EXPECT_EQ(queryText(db, "SELECT status FROM state_runs"), "running");
    ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
    (void)first.Wait();
    call.join();
    // The sleeps may outlive the server that started them. Each gets 5 s to go and is then killed,
    // so that none is left running after the test.
    for (pid_t p : naps) {
      if (!WaitGone(p, std::chrono::seconds(5))) ::kill(p, SIGKILL);
    }
    EXPECT_EQ(call_out.find("terminal"), std::string::npos) << call_out;
  }
  // An empty id would make the status request below ask for nothing in particular, so the test
  // ends here if the run was not found.
  ASSERT_FALSE(run_id.empty());
  // What the kill left: a run without an end.
  EXPECT_EQ(queryText(db, "SELECT status || '|' || coalesce(ended_at, 'none') FROM state_runs"),
            "running|none");
  ASSERT_TRUE(Eventually([&] { return portFree(ports_.nats) && portFree(ports_.grpc); }));

  ServerProcess second(dir_.path(), config_, 2);
  ASSERT_TRUE(second.WaitServing()) << ReadFile(second.log()).value_or("") << second.Stderr();
  // The key and the run id both come from the first server; the second must answer for them from
  // the stored data alone.
  const std::string status = rpc(key, "GetStateStatus", "run_id: '" + run_id + "'");
  const std::string stopped = "error_message: \"server stopped during the run\"";
  EXPECT_NE(status.find("status: STATE_RUN_STATUS_FAILED"), std::string::npos) << status;
  EXPECT_NE(status.find("ended_at {"), std::string::npos) << status;
  // The run's error, then its one declaration's.
  const size_t run_err = status.find(stopped);
  // The same text is expected twice, once for the run and once for its declaration. The second
  // search starts one character after the first match, so it cannot find that match again.
  ASSERT_NE(run_err, std::string::npos) << status;
  EXPECT_NE(status.find(stopped, run_err + 1), std::string::npos) << status;
  EXPECT_NE(status.find("decl_id: \"cmd:nap\""), std::string::npos) << status;
  EXPECT_NE(status.find("outcome: STATE_RUN_OUTCOME_FAILED"), std::string::npos) << status;
  EXPECT_NE(status.find("failed: 1"), std::string::npos) << status;
  auto finished = logged(second.log(), "statemgmt: finished interrupted state runs");
  ASSERT_EQ(finished.size(), 1u) << ReadFile(second.log()).value_or("");
  EXPECT_EQ(finished[0].value("count", 0), 1);

  // A second restart finds nothing left to end.
  ASSERT_EQ(::kill(second.pid(), SIGTERM), 0);
  EXPECT_EQ(second.Wait(), 0) << second.Stderr();
  ASSERT_TRUE(Eventually([&] { return portFree(ports_.nats) && portFree(ports_.grpc); }));
  // The third start is the check that ending a run is done once: the run is already failed, so
  // neither a new record nor another change may appear.
  ServerProcess third(dir_.path(), config_, 3);
  ASSERT_TRUE(third.WaitServing()) << third.Stderr();
  EXPECT_TRUE(logged(third.log(), "statemgmt: finished interrupted state runs").empty());
  EXPECT_EQ(queryText(db, "SELECT status FROM state_runs"), "failed");
  ASSERT_EQ(::kill(third.pid(), SIGTERM), 0);
  EXPECT_EQ(third.Wait(), 0) << third.Stderr();
}

// Runs one statement on the server's SQLite file; whether it succeeded.
bool execSQL(const std::string& db_path, const std::string& sql) {
  // Unlike queryText this opens the file for writing, so it is used while no server runs on the
  // database. The handle is closed on every path, also when opening failed.
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(db_path.c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// The same with clustering over an embedded etcd: the run is stored as this
// member's, and the restart ends it while another member's running run on
// the shared database stays as it is.
TEST_F(ServerBinaryTest, AClusteredRestartEndsOnlyThisMembersStateRuns) {
  QMHUB_NEED(LookPath("etcd"), "etcd not on PATH");
  // Clustering needs three ports beyond those in ports_: two for etcd and one for coordination.
  // All three must also be free again before the restart.
  const int etcd_client = qmhub::testing::FreePort(), etcd_peer = qmhub::testing::FreePort(),
            coordination = qmhub::testing::FreePort();
  std::ostringstream cluster;
  // Appended to configYAML, this starts without indent and so ends the identity section there.
  // Coordination is configured too, which works here because configYAML leaves identity at its
  // default; pskConfigYAML turns it off.
  cluster << "cluster:\n  enabled: true\n  etcd:\n    data_dir: " << dir_.path()
          << "/data/etcd\n    client_urls: [\"http://127.0.0.1:" << etcd_client
          << "\"]\n    peer_urls: [\"http://127.0.0.1:" << etcd_peer
          << "\"]\n  coordination:\n    listen_addr: 127.0.0.1:" << coordination << "\n";
  ASSERT_TRUE(WriteFile(config_, configYAML(dir_.path(), ports_) + cluster.str(), 0600));
  const std::string db = dir_ / "data/qmhub.db";
  std::string run_id;
  {
    ServerProcess first(dir_.path(), config_, 1);
    ASSERT_TRUE(first.WaitServing()) << ReadFile(first.log()).value_or("") << first.Stderr();
    const std::string key = DevelopmentKey(first.Stderr());
    ASSERT_FALSE(key.empty()) << first.Stderr();
    std::thread call([&] {
      (void)probeRPC(ports_.grpc, key, "/quillmar.hub.v1.StateService/ApplyState",
                     "yaml_content: \"cmd:\\n  nap:\\n    state: run\\n    command: exec sleep "
                     "120\\n    onlyif: /bin/true\\n\"");
    });
    std::vector<pid_t> naps;
    EXPECT_TRUE(Eventually([&] {
      naps = qmhub::testing::RunningChildrenNamed(first.pid(), "sleep");
      return !naps.empty();
    })) << ReadFile(first.log()).value_or("");
    run_id = queryText(db, "SELECT id FROM state_runs");
    ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
    (void)first.Wait();
    call.join();
    for (pid_t p : naps) {
      if (!WaitGone(p, std::chrono::seconds(5))) ::kill(p, SIGKILL);
    }
  }
  ASSERT_FALSE(run_id.empty());
  // The embedded etcd's directory keeps the member id across restarts. It is trimmed because it is
  // compared for equality with the node_id column, where a final line break would count.
  const std::string member(TrimSpace(ReadFile(dir_ / "data/etcd/member-id").value_or("")));
  ASSERT_FALSE(member.empty());
  EXPECT_EQ(queryText(db, "SELECT node_id FROM state_runs WHERE id = '" + run_id + "'"), member);
  // Stands for a run of another live member on a shared database. It is inserted between the two
  // servers, so the second one meets both rows at start: one with its own node_id and one with a
  // foreign id, alike in being running and without an end.
  ASSERT_TRUE(execSQL(db,
                      "INSERT INTO state_runs (id, mode, source, started_at, status, node_id) "
                      "VALUES ('elsewhere', 'apply', 's', '2026-01-01T00:00:00Z', 'running', "
                      "'another-member')"));
  ASSERT_TRUE(Eventually([&] {
    return portFree(ports_.nats) && portFree(ports_.grpc) && portFree(etcd_client) &&
           portFree(etcd_peer) && portFree(coordination);
  }));

  ServerProcess second(dir_.path(), config_, 2);
  ASSERT_TRUE(second.WaitServing()) << ReadFile(second.log()).value_or("") << second.Stderr();
  // In SQL, joining with || gives NULL if any part is NULL, and queryText turns that into "". The
  // match therefore proves that each part is set; the last 1 is the truth value of the end time
  // being there.
  EXPECT_EQ(queryText(db, "SELECT status || '|' || error_message || '|' || "
                          "(ended_at IS NOT NULL) FROM state_runs WHERE id = '" +
                              run_id + "'"),
            "failed|server stopped during the run|1");
  // The foreign row must be untouched in both respects. A recovery that went by status alone would
  // have ended it as well.
  EXPECT_EQ(queryText(db, "SELECT status || '|' || (ended_at IS NULL) FROM state_runs "
                          "WHERE id = 'elsewhere'"),
            "running|1");
  ASSERT_EQ(::kill(second.pid(), SIGTERM), 0);
  EXPECT_EQ(second.Wait(), 0) << second.Stderr();
}

// The body of a GET on 127.0.0.1:port ("" when it fails).
std::string httpBody(int port, const std::string& path) {
  // Gives whatever follows the first blank line of the answer, which is where headers end; the 4
  // skips its two line breaks. The status is not looked at, so an error page's body is returned
  // like any other, as the readiness check wants.
  const auto resp = httpExchange(port, path);
  if (!resp) return "";
  auto at = resp->find("\r\n\r\n");
  return at == std::string::npos ? "" : resp->substr(at + 4);
}

// A state file applied through the running server: the file module changes
// the host, the run is stored and audited, a second apply changes nothing,
// the history lists both and the apply counter moved.
TEST_F(ServerBinaryTest, TheStateServiceAppliesAFileOnTheServersHost) {
  ServerProcess srv(dir_.path(), config_, 1);
  ASSERT_TRUE(srv.WaitServing()) << srv.Stderr();
  const std::string key = DevelopmentKey(srv.Stderr());
  ASSERT_FALSE(key.empty()) << srv.Stderr();
  auto rpc = [&](const std::string& method, const std::string& req) {
    return probeRPC(ports_.grpc, key, "/quillmar.hub.v1.StateService/" + method, req);
  };
  const std::string target = dir_ / "demo.txt";
  // The same text is used for both applies, so the second finds the file already as declared. That
  // is what makes its outcome UNCHANGED and not CHANGED.
  const std::string apply =
      "yaml_content: \"file:\\n  " + target + ":\\n    state: present\\n    content: hi\\n\"";

  std::string out = rpc("ApplyState", apply);
  EXPECT_NE(out.find("outcome: STATE_RUN_OUTCOME_CHANGED"), std::string::npos) << out;
  EXPECT_NE(out.find("status: STATE_RUN_STATUS_COMPLETED"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("OK\n")) << out;
  EXPECT_EQ(ReadFile(target).value_or(""), "hi");
  const std::string db = dir_ / "data/qmhub.db";
  // One column of text is built in SQL so that several values can be checked with queryText, which
  // reads only the first column of the first row.
  EXPECT_EQ(queryText(db, "SELECT mode || '|' || status || '|' || total_count FROM state_runs"),
            "apply|completed|1");
  EXPECT_EQ(queryText(db, "SELECT count(*) FROM state_run_results"), "1");
  EXPECT_EQ(queryText(db,
                      "SELECT resource_type || '|' || action || '|' || allowed || '|' || severity "
                      "FROM audit_entries WHERE action = 'state.apply'"),
            "file|state.apply|1|low");

  out = rpc("ApplyState", apply);
  EXPECT_NE(out.find("outcome: STATE_RUN_OUTCOME_UNCHANGED"), std::string::npos) << out;
  out = rpc("GetStateHistory", "");
  size_t runs = 0;
  // Counts the runs in the printed answer by stepping from one "runs {" to the next. Starting each
  // search at at + 1 moves past the match just counted, so the loop ends.
  for (size_t at = out.find("runs {"); at != std::string::npos; at = out.find("runs {", at + 1)) {
    ++runs;
  }
  EXPECT_EQ(runs, 2u) << out;
  // A module that is not registered is refused as a bad argument. It comes after the history was
  // counted, and the two counters checked below must still stand at 1 each.
  out = rpc("ApplyState", "yaml_content: \"nosuch:\\n  x:\\n    state: run\\n\"");
  EXPECT_NE(out.find("INVALID_ARGUMENT"), std::string::npos) << out;
  EXPECT_NE(out.find("module \"nosuch\" not registered"), std::string::npos) << out;

  const std::string metrics = httpBody(ports_.http, "/metrics");
  EXPECT_NE(metrics.find("qmhub_state_apply_total{result=\"success\"} 1"), std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("qmhub_state_apply_total{result=\"no_change\"} 1"), std::string::npos)
      << metrics;

  ASSERT_EQ(::kill(srv.pid(), SIGTERM), 0);
  EXPECT_EQ(srv.Wait(), 0) << srv.Stderr();
}

TEST_F(ServerBinaryTest, BlueprintServiceServesTheCatalogDirectory) {
  const std::string catalog = dir_ / "catalog";
  const std::string target = dir_ / "out";
  std::filesystem::create_directories(catalog + "/motd");
  // The second directory holds a blueprint that is not valid. It shows that one bad entry is
  // skipped with a log record and does not stop the server or hide the good one.
  std::filesystem::create_directories(catalog + "/broken");
  // The blueprint declares a file inside this directory, so the directory is made beforehand and
  // the apply has only the file to create.
  std::filesystem::create_directories(target);
  ASSERT_TRUE(WriteFile(catalog + "/motd/blueprint.yaml",
                        "metadata: {name: motd, version: 1.0.0}\n"
                        "entrypoints: {default: init.yaml}\n"
                        "parameters: {dir: {type: string, required: true}}\n"
                        "features:\n  motd: {default: true, states: [\"file:{{ .Params.dir }}/motd\"]}\n",
                        0600));
  ASSERT_TRUE(WriteFile(catalog + "/motd/init.yaml",
                        "file:\n  {{ .Params.dir }}/motd:\n    state: present\n    content: hi\n",
                        0600));
  ASSERT_TRUE(WriteFile(catalog + "/broken/blueprint.yaml", "metadata: {name: Broken}\n", 0600));
  ASSERT_TRUE(WriteFile(config_,
                        configYAML(dir_.path(), ports_) + "blueprints:\n  catalogpath: " + catalog +
                            "\n",
                        0600));
  ServerProcess srv(dir_.path(), config_, 1);
  ASSERT_TRUE(srv.WaitServing()) << srv.Stderr();
  // Checked together with the total_count of 1 below: two directories were offered, one is served
  // and the other is accounted for in the log.
  EXPECT_TRUE(hasMessage(srv.log(), "blueprint catalog: skip invalid"));
  const std::string key = DevelopmentKey(srv.Stderr());
  ASSERT_FALSE(key.empty()) << srv.Stderr();
  auto rpc = [&](const std::string& method, const std::string& req) {
    return probeRPC(ports_.grpc, key, "/quillmar.hub.v1.BlueprintService/" + method, req);
  };
  std::string out = rpc("ListBlueprints", "");
  EXPECT_NE(out.find("total_count: 1"), std::string::npos) << out;
  // The parameter supplies the directory that both templates refer to as .Params.dir, so the
  // rendered declaration is for the file target/motd. The parameter is marked required and has no
  // default.
  out = rpc("ApplyBlueprint", "name: \"motd\" params { key: \"dir\" value: \"" + target + "\" }");
  EXPECT_NE(out.find("status: \"succeeded\""), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("OK\n")) << out;
  EXPECT_EQ(ReadFile(target + "/motd").value_or(""), "hi");
  // The feature's id holds a template, so it names no rendered declaration:
  // the server's log says so.
  EXPECT_TRUE(hasMessage(srv.log(), "blueprint: feature state matches no declaration"));
  out = rpc("GetBlueprint", "name: \"nope\"");
  EXPECT_NE(out.find("NOT_FOUND: blueprint \"nope\" not found"), std::string::npos) << out;

  ASSERT_EQ(::kill(srv.pid(), SIGTERM), 0);
  EXPECT_EQ(srv.Wait(), 0) << srv.Stderr();
}

// The probe prints each response of a stream as it comes: an event emitted
// while a subscription is open shows in its output before the stream ends,
// and a signal ends the stream with what was shown, a CANCELLED status line
// and 128 + the signal as exit status.
TEST_F(ServerBinaryTest, TheProbeShowsAStreamWhileItIsOpenAndASignalEndsIt) {
  ServerProcess srv(dir_.path(), config_, 1);
  ASSERT_TRUE(srv.WaitServing()) << srv.Stderr();
  const std::string key = DevelopmentKey(srv.Stderr());
  ASSERT_FALSE(key.empty()) << srv.Stderr();
  struct Row {
    int signal;
    std::string status;
  };
  const std::vector<Row> rows = {{SIGINT, "CANCELLED: ended by SIGINT"},
                                 {SIGTERM, "CANCELLED: ended by SIGTERM"}};
  for (const auto& row : rows) {
    // The source carries the signal number, so each round filters for events of its own. Events of
    // the first round cannot satisfy the second round's wait.
    const std::string source = "probe-" + std::to_string(row.signal);
    const std::string out_path = dir_ / (source + ".out");
    // Close-on-exec keeps this descriptor out of programs started meanwhile; the probe gets it by
    // being named as its output in the spec.
    int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out_fd, 0);
    SpawnSpec spec;
    spec.path = QMHUB_RPC_BINARY;
    spec.argv = {"qmhub-rpc", "-H", "authorization=Bearer " + key, "--addr",
                 "127.0.0.1:" + std::to_string(ports_.grpc), "--timeout", "10m",
                 "EventService/SubscribeEvents", "filter { source: '" + source + "' }"};
    spec.envp = ChildEnvironment(std::nullopt, {});
    // Both outputs go to one file, so the final status text must come after the responses shown
    // before it, and one read of the file checks that order.
    spec.stdout_fd = out_fd;
    spec.stderr_fd = out_fd;
    auto pid = SpawnChild(spec);
    ::close(out_fd);
    ASSERT_TRUE(pid) << pid.error().message();
    // Events are emitted until one reaches the open stream's output (the
    // first ones may come before the subscription is in place).
    const bool shown = Eventually(
        [&] {
          auto emit = probeRPC(ports_.grpc, key, "EventService/EmitEvent",
                               "event { type: 'user.login' source: '" + source + "' }");
          EXPECT_NE(emit.find("event_id"), std::string::npos) << emit;
          return ReadFile(out_path).value_or("").find("source: \"" + source + "\"") !=
                 std::string::npos;
        },
        std::chrono::seconds(60));
    // A snapshot taken while the stream is open. After the signal the file must begin with exactly
    // this text, which shows that what was printed is neither lost nor printed again.
    const std::string open_text = ReadFile(out_path).value_or("");
    EXPECT_TRUE(shown) << open_text;
    EXPECT_TRUE(ProcessRunning(*pid)) << "the stream ended before its event was seen";
    EXPECT_TRUE(open_text.starts_with("response 1:\n")) << open_text;

    ASSERT_EQ(::kill(*pid, row.signal), 0);
    int st = 0;
    ASSERT_EQ(::waitpid(*pid, &st, 0), *pid);
    // The probe must exit by itself and not die of the signal, for only then is there an exit
    // status to compare. 128 plus the signal gives 130 for SIGINT and 143 for SIGTERM.
    ASSERT_TRUE(WIFEXITED(st)) << WaitStatusText(st);
    EXPECT_EQ(WEXITSTATUS(st), 128 + row.signal);
    const std::string text = ReadFile(out_path).value_or("");
    EXPECT_TRUE(text.starts_with(open_text)) << text;
    EXPECT_TRUE(text.ends_with(row.status + "\n")) << text;
  }
  ASSERT_EQ(::kill(srv.pid(), SIGTERM), 0);
  EXPECT_EQ(srv.Wait(), 0) << srv.Stderr();
}

TEST_F(ServerBinaryTest, ABlueprintCatalogThatIsNoDirectoryStopsStart) {
  // The path given as the catalog is the configuration file itself: it surely exists, so the
  // refusal is about it not being a directory and not about a missing path.
  ASSERT_TRUE(WriteFile(config_,
                        configYAML(dir_.path(), ports_) + "blueprints:\n  catalogpath: " + config_ +
                            "\n",
                        0600));
  ServerProcess srv(dir_.path(), config_, 1);
  // No signal is sent; the server has to end by itself with status 1, and the error text must give
  // the path that was refused.
  EXPECT_EQ(srv.Wait(), 1);
  EXPECT_NE(srv.Stderr().find("error: blueprint service: blueprint catalog \"" + config_ +
                              "\": open " + config_ + ": not a directory"),
            std::string::npos)
      << srv.Stderr();
}

// ---- the sequence in-process ----

config::Config testConfig(const std::string& dir, const Ports& p) {
  auto cfg = config::LoadWithEnv("", {});
  EXPECT_TRUE(cfg) << (cfg ? "" : cfg.error().message());
  config::Config c = *cfg;
  c.Mode = "development";
  c.Server.Host = "127.0.0.1";
  c.Server.GRPCPort = p.grpc;
  c.Server.HTTPPort = p.http;
  c.Server.TLS.Enabled = false;
  c.Storage.Driver = "sqlite";
  c.Storage.DSN = dir + "/data/qmhub.db";
  c.NATS.Mode = "embedded";
  c.NATS.Embedded.Host = "127.0.0.1";
  c.NATS.Embedded.Port = p.nats;
  c.NATS.JetStream.StoreDir = dir + "/data/jetstream";
  c.Identity.StoragePath = dir + "/data/identity";
  return c;
}

TEST(RunTest, FailedNATSStartStopsTheStartedPartsInReverse) {
  QMHUB_NEED(haveBroker(), "nats-server not on PATH");
  TempDir dir;
  Ports ports;
  HeldPort squatter;  // a listener that is not a broker
  // The embedded broker is told to use a port that squatter holds for the whole test, so its start
  // fails after the earlier parts are up.
  ports.nats = squatter.port;
  config::Config cfg = testConfig(dir.path(), ports);
  // Profiling gets a port of its own so that its stop can be seen from outside: besides being
  // reported through the hook, the port must be free again after RunServer returns.
  cfg.Profiling.Enabled = true;
  cfg.Profiling.Host = "127.0.0.1";
  cfg.Profiling.Port = qmhub::testing::FreePort();

  std::vector<std::string> stopped;
  RunHooks hooks;
  // RunServer calls this with the name of each part it stops. The names are copied into strings,
  // since a string_view need not outlive the call.
  hooks.stopped = [&](std::string_view part) { stopped.emplace_back(part); };
  Status st = RunServer(Context::Background(), cfg, logging::Logger::Discard(), hooks);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("nats start: ", 0), 0u) << st.error().message();
  // The order is last started, first stopped: the store may still be traced, so it goes before
  // tracing. Nothing beyond these three appears, because the failure came before later parts were
  // started.
  EXPECT_EQ(stopped, (std::vector<std::string>{"store", "tracing", "profiling"}));
  EXPECT_TRUE(portFree(static_cast<int>(cfg.Profiling.Port)));
  EXPECT_TRUE(portFree(ports.http));
}

TEST(RunTest, RefusedSettingsFailWithTheirStepWords) {
  TempDir dir;
  Ports ports;
  // Each case changes one thing in settings that are otherwise good and gives the opening words of
  // the expected error. These words name the start-up step, so the test also fixes which step
  // refuses the setting.
  struct Case {
    const char* name;
    std::function<void(config::Config&)> set;
    std::string prefix;
  } cases[] = {
      {"tls without identity",
       [](config::Config& c) {
         c.Server.TLS.Enabled = true;
         c.Identity.Enabled = false;
       },
       "identity tls config: identity tls: cfg.Server.TLS.Enabled requires"},
      {"tls from files",
       [](config::Config& c) {
         c.Server.TLS.Enabled = true;
         c.Server.TLS.CertFile = "/nonexistent/server.pem";
         c.Server.TLS.KeyFile = "/nonexistent/server.key";
       },
       "identity tls config: identity tls: file-sourced TLS (CertFile + KeyFile) is not yet "
       "wired"},
      {"bad identity key type", [](config::Config& c) { c.Identity.KeyType = "dsa-512"; },
       "identity provider: embedded provider: "},
      {"bad storage driver", [](config::Config& c) { c.Storage.Driver = "oracle"; },
       "storage config: "},
  };
  for (const auto& tc : cases) {
    // Built anew for each case, so a change made by one case cannot reach the next.
    config::Config cfg = testConfig(dir.path(), ports);
    cfg.NATS.Embedded.Port = qmhub::testing::FreePort();
    tc.set(cfg);
    Status st = RunServer(Context::Background(), cfg, logging::Logger::Discard());
    ASSERT_FALSE(st) << tc.name;
    EXPECT_EQ(st.error().message().rfind(tc.prefix, 0), 0u)
        << tc.name << ": " << st.error().message();
  }
}

TEST(RunTest, CancelledRunShutsDownAndAnOccupiedHTTPPortFreesTheGRPCPort) {
  QMHUB_NEED(haveBroker(), "nats-server not on PATH");
  TempDir dir;
  Ports ports;
  config::Config cfg = testConfig(dir.path(), ports);
  {
    // A run whose context ends while it serves stops everything.
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::vector<std::string> stopped;
    RunHooks hooks;
    // The hook runs once the server is serving. It checks the address and the health page and then
    // cancels the context that RunServer was given, so the shutdown starts from inside the run and
    // RunServer returns without a signal or a second thread.
    hooks.serving = [&, c = cancel](APIServer& srv) {
      EXPECT_EQ(srv.Addresses().HTTP, "127.0.0.1:" + std::to_string(ports.http));
      EXPECT_EQ(httpGet(ports.http, "/health/live"), 200);
      c();
    };
    hooks.stopped = [&](std::string_view part) { stopped.emplace_back(part); };
    Status st = RunServer(ctx, cfg, logging::Logger::Discard(), hooks);
    EXPECT_TRUE(st) << st.error().message();
    // The full list in reverse order of start. The response router, audit and events go first,
    // while the store they write to is still open; the store follows, and tracing and profiling
    // come last. Profiling is reported even though this test does not turn it on.
    EXPECT_EQ(stopped,
              (std::vector<std::string>{"response router", "audit", "events", "tls watcher",
                                        "identity provider", "store", "tracing", "profiling"}));
    EXPECT_TRUE(portFree(ports.http));
    EXPECT_TRUE(portFree(ports.nats));
  }
  {
    // Now only the HTTP port is taken. RunServer must fail on that bind and give back what it had
    // acquired by then, which the two port checks at the end confirm for gRPC and the broker.
    HeldPort http;
    cfg.Server.HTTPPort = http.port;
    Status st = RunServer(Context::Background(), cfg, logging::Logger::Discard());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind("server init: server: HTTP bind: HTTP: listen ", 0), 0u)
        << st.error().message();
    EXPECT_TRUE(portFree(ports.grpc));
    EXPECT_TRUE(portFree(ports.nats));
  }
}

// The options of an API server on real parts, logging to log: the store of
// cfg (under dir/data), a manager of cfg's broker, a signer with the default
// policy.
Result<APIServerOptions> realServerOptions(const config::Config& cfg, const TempDir& dir,
                                           logging::Logger log) {
  // Builds the parts in the order in which they can fail and returns the first error; what was
  // built before is released by its owner. The data directory is made here because the database
  // file is to be created inside it.
  auto sc = cfg.Storage.ToStateConfig();
  if (!sc) return Unexpected(sc.error());
  if (auto made = MakeDirs(dir / "data", 0750); !made) return Unexpected(made.error());
  auto store = state::NewStore(&*sc);
  if (!store) return Unexpected(store.error());
  auto mgr = nats::Manager::New(log, cfg.NATS);
  if (!mgr) return Unexpected(mgr.error());
  auto enf = security::NewSecurityEnforcer({}, logging::Logger::Discard());
  if (!enf) return Unexpected(enf.error());
  std::shared_ptr<nats::Manager> m = std::move(*mgr);
  APIServerOptions o;
  // Only the address is stored, so the caller's cfg must outlive the server built from these
  // options.
  o.Config = &cfg;
  // Moved only now because the broker's manager was given a copy of log above; moving earlier
  // would have left that call with an emptied logger.
  o.Logger = std::move(log);
  o.Store = std::move(*store);
  o.NATSManager = m;
  // Taken from the manager so that the server and the manager name subjects in the same way. m is
  // a shared pointer because the options keep one owner and this function uses it after handing it
  // over.
  o.Subjects = std::make_shared<nats::SubjectBuilder>(m->Subjects());
  o.Signer = std::make_shared<CommandSignerAdapter>(std::move(*enf));
  return o;
}

// ---- options validation ----

TEST(APIServerTest, ValidationReportsTheFirstMissingPiece) {
  config::Config cfg = config::defaultConfig();
  // Each case supplies one more piece than the one before, and the error moves on to the next
  // missing piece: Config, then Logger, then Store. This fixes the order of the checks as well as
  // their texts.
  struct Case {
    const char* name;
    std::function<void(APIServerOptions&)> set;
    std::string want;
  } cases[] = {
      {"nothing", [](APIServerOptions&) {}, "server: Options.Config is required"},
      {"config only", [&](APIServerOptions& o) { o.Config = &cfg; },
       "server: Options.Logger is required"},
      {"no store",
       [&](APIServerOptions& o) {
         o.Config = &cfg;
         o.Logger = logging::Logger::Discard();
       },
       "server: Options.Store is required"},
  };
  for (const auto& tc : cases) {
    APIServerOptions o;
    tc.set(o);
    auto s = APIServer::New(std::move(o));
    ASSERT_FALSE(s) << tc.name;
    EXPECT_EQ(s.error().message(), tc.want) << tc.name;
  }
}

// A server built from real parts, logging JSON lines into a file.
TEST(APIServerTest, StatusTickerRunsUntilStopAndStopRunsOnce) {
  QMHUB_NEED(haveBroker(), "nats-server not on PATH");
  TempDir dir;
  Ports ports;
  config::Config cfg = testConfig(dir.path(), ports);
  std::FILE* f = std::fopen((dir / "log.json").c_str(), "w");
  ASSERT_NE(f, nullptr);
  auto log = logging::New("info", "json", logging::FileWriter(f));
  ASSERT_TRUE(log);
  auto o = realServerOptions(cfg, dir, *log);
  ASSERT_TRUE(o) << o.error().message();
  // An interval of one second lets a status record appear within the time Eventually waits.
  o->StatusTickerInterval = kSecond;
  auto srv = APIServer::New(std::move(*o));
  ASSERT_TRUE(srv) << srv.error().message();
  // Services are registered between building and starting, since a gRPC server takes its services
  // before it starts.
  ASSERT_TRUE(grpcserver::RegisterAPIServices((*srv)->GRPC(), {}));
  ASSERT_TRUE((*srv)->Start(Context::Background()));
  // Both searches must end at the same position: the first auth entry in the banner is then the
  // one that reads disabled. These options set up no authentication, unlike the full server, whose
  // banner says enabled.
  EXPECT_EQ((*srv)->Banner().find("  auth:    disabled"), (*srv)->Banner().find("  auth:"));
  EXPECT_TRUE(Eventually([&] {
    // The log goes through a stdio buffer, so without the flush the reader of the file might not
    // see records already logged.
    std::fflush(f);
    return hasMessage(dir / "log.json", "server: status");
  }));

  auto [ctx, release] = WithTimeout(Context::Background(), 30 * kSecond);
  Status first = (*srv)->Stop(ctx);
  EXPECT_TRUE(first) << first.error().message();
  // The second stop must succeed without repeating the work; the single "shutdown begin" record
  // counted below proves it ran only once.
  EXPECT_TRUE((*srv)->Stop(ctx));
  release();
  std::fflush(f);
  const auto msgs = messages(dir / "log.json");
  // Kept as an iterator because the next check searches from here to the end: a status record
  // before the shutdown is expected, one after it would mean the ticker outlived the stop.
  const auto done = std::find(msgs.begin(), msgs.end(), "server: shutdown complete");
  ASSERT_NE(done, msgs.end());
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "server: shutdown begin"), 1);
  // The ticker ended with the stop.
  EXPECT_EQ(std::find(done, msgs.end(), "server: status"), msgs.end());
  EXPECT_TRUE(portFree(ports.http));
  EXPECT_TRUE(portFree(ports.nats));
  // The server is destroyed before the file is closed, because its logger writes to that file.
  srv->reset();
  std::fclose(f);
}

// Every part that takes a stop context, stopped with one that has already
// ended (as a step that starts after the shutdown budget gets): each stop
// returns, the API server's sequence runs to its last step, and nothing
// hangs. Run under -DQMHUB_TSAN=ON as well.
TEST(StopTest, AnEndedStopContextEndsEveryStopWithoutHanging) {
  QMHUB_NEED(haveBroker(), "nats-server not on PATH");
  // A part is given by a function that starts it and returns its stop. The loop can then treat a
  // lone broker manager and a whole API server alike. A failed start returns an empty function,
  // which the loop reports as "could not start".
  struct Part {
    const char* name;
    // Builds and starts the part; gives its stop. The log goes to log.json.
    std::function<std::function<Status(const Context&)>(const TempDir&, logging::Logger)> start;
  };
  const Part parts[] = {
      {"nats manager",
       [](const TempDir& dir, logging::Logger log) -> std::function<Status(const Context&)> {
         Ports ports;
         config::Config cfg = testConfig(dir.path(), ports);
         auto mgr = nats::Manager::New(log, cfg.NATS);
         if (!mgr) return nullptr;
         std::shared_ptr<nats::Manager> m = std::move(*mgr);
         if (!m->Start(Context::Background())) return nullptr;
         // The closure shares ownership and so keeps the started part alive after this function
         // returns. A shared pointer is needed because std::function must be able to copy what it
         // holds.
         return [m](const Context& c) { return m->Shutdown(c); };
       }},
      {"api server (gRPC, HTTP, bootstrap, dispatcher, registry, store, NATS)",
       [](const TempDir& dir, logging::Logger log) -> std::function<Status(const Context&)> {
         Ports ports;
         static config::Config cfg;  // outlives the server it configures
         cfg = testConfig(dir.path(), ports);
         auto o = realServerOptions(cfg, dir, log);
         if (!o) return nullptr;
         auto srv = APIServer::New(std::move(*o));
         if (!srv) return nullptr;
         std::shared_ptr<APIServer> api = std::move(*srv);
         if (!grpcserver::RegisterAPIServices(api->GRPC(), {})) return nullptr;
         if (!api->Start(Context::Background())) return nullptr;
         return [api](const Context& c) { return api->Stop(c); };
       }},
  };
  // The two ways a context can end. Each is made new for every part, so all four combinations
  // begin with a fresh part and a fresh directory.
  struct Ending {
    const char* name;
    std::function<Context()> make;
  };
  const Ending endings[] = {
      {"cancelled", [] {
         auto [c, cancel] = WithCancel(Context::Background());
         cancel();
         return c;
       }},
      {"past its deadline", [] {
         // A timeout of -1 lies in the past, so the context is done from the start. Only the
         // context is kept; its release function has nothing left to cut short.
         return WithTimeout(Context::Background(), Duration{-1}).first;
       }},
  };
  for (const auto& part : parts) {
    for (const auto& ending : endings) {
      SCOPED_TRACE(std::string(part.name) + ", " + ending.name);
      TempDir dir;
      std::FILE* f = std::fopen((dir / "log.json").c_str(), "w");
      ASSERT_NE(f, nullptr);
      auto log = logging::New("info", "json", logging::FileWriter(f));
      ASSERT_TRUE(log);
      auto stop = part.start(dir, *log);
      ASSERT_TRUE(stop) << "could not start";
      Context ended = ending.make();
      ASSERT_TRUE(ended.Done());
      // A hang shows as a stop that has not returned after a minute.
      auto result = std::make_shared<std::promise<Status>>();
      auto returned = result->get_future();
      // The stop runs in a detached thread, because joining one that hangs would hang the test
      // too. Everything it uses is captured by value and the promise is shared, so it can go on
      // after the test has given up on it and returned.
      std::thread([result, stop, ended] { result->set_value(stop(ended)); }).detach();
      ASSERT_EQ(returned.wait_for(std::chrono::seconds(60)), std::future_status::ready)
          << "the stop hung";
      // Returning is not enough: the stop must report that its context had ended and not claim a
      // complete, orderly stop.
      EXPECT_FALSE(returned.get()) << "an ended context is reported";
      // Gives up this scope's hold on the part while the log file is still open, as the part's
      // logger writes there.
      stop = nullptr;
      std::fflush(f);
      if (std::string(part.name).starts_with("api server")) {
        // For the API server the log shows more than the return value does: the sequence reached
        // its final record even though no step had time left.
        const auto msgs = messages(dir / "log.json");
        EXPECT_NE(std::find(msgs.begin(), msgs.end(), "server: shutdown complete"), msgs.end());
      }
      std::fclose(f);
    }
  }
}

// ---- signer ----

TEST(SignerTest, PolicyFromSecuritySection) {
  struct Case {
    // Only the exact lower-case words are taken over. "Allow" gives an empty policy and not
    // "allow", so the comparison is case-sensitive.
    std::string default_policy, want;
  } cases[] = {{"allow", "allow"}, {"deny", "deny"}, {"Allow", ""}, {"", ""}};
  for (const auto& tc : cases) {
    config::SecurityConfig sec;
    sec.DefaultPolicy = tc.default_policy;
    // The other fields are set to recognisable values to show that each arrives in the policy
    // unchanged, whatever the default policy is.
    sec.MaxArgsBytes = 7;
    sec.CommandDenyGlobs = {"rm*"};
    security::SecurityPolicy p = SecurityPolicyFromConfig(sec);
    EXPECT_EQ(p.default_policy, tc.want) << tc.default_policy;
    EXPECT_TRUE(p.hmac_secret.empty());
    EXPECT_EQ(p.max_args_bytes, 7);
    EXPECT_EQ(p.command_rules.deny_globs, std::vector<std::string>{"rm*"});
  }
  config::SecurityConfig sec;
  // The setting is hexadecimal text and the policy holds the decoded bytes: 00, ff and 41. The
  // expected string is built with its length, 3, because it begins with a zero byte and would
  // otherwise be taken as empty.
  sec.HMACSecret = "00ff41";
  EXPECT_EQ(SecurityPolicyFromConfig(sec).hmac_secret, std::string("\x00\xff\x41", 3));
}

TEST(SignerTest, SignsEveryFieldButTheSignature) {
  config::SecurityConfig sec;
  sec.HMACSecret = "6b6579";
  auto e = security::NewSecurityEnforcer(SecurityPolicyFromConfig(sec), logging::Logger::Discard());
  ASSERT_TRUE(e);
  std::shared_ptr<const security::SecurityEnforcer> enf = std::move(*e);
  CommandSignerAdapter signer(enf);
  // Each field but the signature has the same value in m and in r. A field that the adapter failed
  // to carry over would change the text being signed, and the two results would differ.
  controlplane::CommandMessage m{.MessageID = "m1",
                                 .Principal = "p",
                                 .Command = "ls",
                                 .Args = {"-l"},
                                 .Env = {{"A", "1"}},
                                 .WorkingDir = "/tmp",
                                 .User = "u",
                                 .TimeoutSeconds = 9,
                                 .Signature = "x"};
  security::CommandRequest r{.message_id = "m1",
                             .principal = "p",
                             .command = "ls",
                             .args = {"-l"},
                             .env = {{"A", "1"}},
                             .working_dir = "/tmp",
                             .user = "u",
                             .timeout_seconds = 9,
                             .signature = ""};
  const std::string sig = signer.SignCommand(m);
  // m carries the signature "x" and r an empty one, yet the results must agree. This shows that
  // the adapter leaves an existing signature out of what it signs.
  EXPECT_EQ(sig, enf->ComputeHMAC(r));
  m.Signature = "other";
  EXPECT_EQ(signer.SignCommand(m), sig);
  // The counterpart to the check before it: changing the signature leaves the result as it was,
  // while changing a signed field, here 9 to 10 seconds, must change it.
  m.TimeoutSeconds = 10;
  EXPECT_NE(signer.SignCommand(m), sig);
}

}  // namespace
}  // namespace qmhub::app

namespace qmhub::app {
namespace {

TEST(RunTest, AClusterNameTheBusRefusesFailsStart) {
  QMHUB_NEED(haveBroker(), "nats-server not on PATH");
  TempDir dir;
  Ports ports;
  config::Config cfg = testConfig(dir.path(), ports);
  // '#' is not among the characters the event bus allows in a cluster name. The error must quote
  // the name and the character, so that the setting at fault can be found.
  cfg.NATS.ClusterName = "prod#1";
  std::vector<std::string> stopped;
  RunHooks hooks;
  hooks.stopped = [&](std::string_view part) { stopped.emplace_back(part); };
  Status st = RunServer(Context::Background(), cfg, logging::Logger::Discard(), hooks);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "events: events: invalid event: cluster name \"prod#1\" contains illegal character "
            "'#' (allowed: alphanumeric, '-', '_')");
  EXPECT_TRUE(portFree(ports.nats));
  // Turning the bus off is the way to run under such a name.
  cfg.Events.Enabled = false;
  auto [ctx, cancel] = WithCancel(Context::Background());
  hooks.serving = [c = cancel](APIServer&) { c(); };
  // The hooks still refer to this list and it holds the names from the failed start, so it is
  // emptied before the second run.
  stopped.clear();
  st = RunServer(ctx, cfg, logging::Logger::Discard(), hooks);
  EXPECT_TRUE(st) << st.error().message();
  // The bus was never started in this run, so it must not be reported as stopped either.
  EXPECT_EQ(std::count(stopped.begin(), stopped.end(), "events"), 0);
}

// Events still queued when SIGTERM arrives are stored and published before
// the API server closes the store and the NATS connection.
TEST(RunTest, EventsQueuedAtSigtermAreAllStored) {
  QMHUB_NEED(haveBroker(), "nats-server not on PATH");
  TempDir dir;
  Ports ports;
  config::Config cfg = testConfig(dir.path(), ports);
  constexpr int kQueued = 300;
  std::vector<std::string> ids;
  // Set by the events hook, which runs before the serving hook, and used for as long as the
  // runtime exists. The stopped hook for "events" is the last place that reads it.
  eventsRuntime* rt = nullptr;
  // Starts at the largest value so that the later comparison with 0 passes only if the stopped
  // hook has really read the counter.
  uint64_t failed = ~uint64_t{0};
  std::vector<std::string> stopped;
  RunHooks hooks;
  hooks.events = [&](eventsRuntime& r) { rt = &r; };
  hooks.serving = [&](APIServer&) {
    ASSERT_NE(rt, nullptr);
    // PublishAsync only queues, so the loop can end with events still waiting. The signal follows
    // at once, which makes the shutdown and not normal running responsible for storing them.
    for (int i = 0; i < kQueued; ++i) {
      auto e = events::NewEvent("system.shutdown", "run-test");
      ASSERT_TRUE(e);
      ids.push_back(e->ID);
      ASSERT_TRUE(rt->Publisher->PublishAsync(Context::Background(), *e));
    }
    ::kill(::getpid(), SIGTERM);
  };
  hooks.stopped = [&](std::string_view part) {
    stopped.emplace_back(part);
    // Read at the moment the events part reports its stop: the queue has been dealt with by then,
    // and the publisher can still be asked.
    if (part == "events") failed = rt->Publisher->FailedPublishes();
  };
  {
    // While this object exists, SIGTERM ends its context and is remembered for Received; by
    // default the signal would end the test program. The block limits that to the run.
    SignalContext sig(Context::Background());
    Status st = RunServer(sig.ctx(), cfg, logging::Logger::Discard(), hooks);
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_EQ(sig.Received(), SIGTERM);
  }
  EXPECT_EQ(failed, 0u);
  auto it = std::find(stopped.begin(), stopped.end(), "events");
  ASSERT_NE(it, stopped.end());
  // The events part stops after the response router and before the TLS watcher, and so before the
  // store in the order of RunServer. Stopped later, its queued events would have no store to go
  // to.
  EXPECT_LT(std::find(stopped.begin(), stopped.end(), "response router"), it);
  EXPECT_LT(it, std::find(stopped.begin(), stopped.end(), "tls watcher"));

  // The database is opened again after the run, so the count comes from what is in the file and
  // not from anything the server still held in memory.
  state::Config sc;
  sc.Backend = state::kBackendSQLite;
  sc.SQLite.Path = dir.path() + "/data/qmhub.db";
  auto store = state::NewStore(&sc);
  ASSERT_TRUE(store) << store.error().message();
  auto bridge = events::NewSQLEventStore(store->get());
  ASSERT_TRUE(bridge);
  events::EventQuery q;
  q.Type = "system.shutdown";
  auto n = (*bridge)->Count(Context::Background(), q);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, kQueued);
  // The count could be right with one event stored twice and another lost, so each id is also
  // looked up.
  for (const auto& id : ids) EXPECT_TRUE((*bridge)->Get(Context::Background(), id)) << id;
  (void)(*store)->Close();
}

}  // namespace
}  // namespace qmhub::app

namespace qmhub::app {
namespace {

// The text ends inside the etcd block. A caller can go on with four spaces of indent for an etcd
// setting such as tls, or with two for a cluster setting such as coordination.
std::string clusterYAML(const std::string& dir, int client, int peer) {
  return "cluster:\n  enabled: true\n  etcd:\n    data_dir: " + dir + "/data/etcd\n" +
         "    client_urls: [\"http://127.0.0.1:" + std::to_string(client) + "\"]\n" +
         "    peer_urls: [\"http://127.0.0.1:" + std::to_string(peer) + "\"]\n";
}

// A ClusterService call through the probe; its output.
std::string clusterRPC(int grpc_port, const std::string& key, const std::string& method,
                       const std::string& req) {
  return probeRPC(grpc_port, key, "ClusterService/" + method, req);
}

// An embedded etcd member of its own: the server joins it, keeps its member
// id across restarts and leaves the cluster on SIGTERM.
TEST_F(ServerBinaryTest, ClusteredWithAnEmbeddedEtcd) {
  QMHUB_NEED(LookPath("etcd"), "etcd not on PATH");
  ASSERT_TRUE(WriteFile(config_, configYAML(dir_.path(), ports_) +
                                     clusterYAML(dir_.path(), qmhub::testing::FreePort(),
                                                 qmhub::testing::FreePort()),
                        0600));
  std::string first_id;
  // Both rounds use the same directory and ports; only the run number differs. What the second
  // round finds, such as the member id, was left by the first.
  for (int run = 1; run <= 2; ++run) {
    ServerProcess srv(dir_.path(), config_, run);
    ASSERT_TRUE(srv.WaitServing()) << ReadFile(srv.log()).value_or("") << srv.Stderr();
    // Stays null unless the record is found, so the assertion after the loop tells a missing
    // record from one with missing fields.
    nlohmann::json started;
    for (const auto& r : qmhub::testing::ReadLogRecords(srv.log())) {
      if (r.value("msg", "") == "clustering started") started = r;
    }
    ASSERT_FALSE(started.is_null()) << ReadFile(srv.log()).value_or("");
    EXPECT_EQ(started.value("member_name", ""), "qmhub-1");
    EXPECT_EQ(started.value("etcd_mode", ""), "embedded");
    // The default given is the opposite of what is expected, so a record without this field fails
    // the check. It is false here because clusterYAML sets no coordination address.
    EXPECT_EQ(started.value("coordination", true), false);
    auto id = ReadFile(dir_ / "data/etcd/member-id");
    ASSERT_TRUE(id);
    EXPECT_NE(id->find(started.value("member_id", "?")), std::string::npos);
    // Remembers the id in the first round. The comparison that follows is trivially true then and
    // does its work in the second round, where a new id would mean the server had joined as a new
    // member.
    if (run == 1) first_id = started.value("member_id", "");
    EXPECT_EQ(started.value("member_id", ""), first_id);
    EXPECT_EQ(httpGet(ports_.http, "/health/live"), 200);
    if (run == 1) {
      const std::string key = DevelopmentKey(srv.Stderr());
      std::string out;
      // A leader may not be known at the moment the server begins to serve, so the status is asked
      // for repeatedly. The member is alone in its cluster, so the leader must be itself.
      EXPECT_TRUE(Eventually([&] {
        out = clusterRPC(ports_.grpc, key, "GetClusterStatus", "");
        return out.find("leader_id") != std::string::npos;
      })) << out;
      EXPECT_NE(out.find("cluster_id: \"qmhub-1\""), std::string::npos) << out;
      EXPECT_NE(out.find("leader_id: \"" + first_id + "\""), std::string::npos) << out;
    }
    ASSERT_EQ(::kill(srv.pid(), SIGTERM), 0);
    EXPECT_EQ(srv.Wait(), 0) << srv.Stderr();
    EXPECT_TRUE(hasMessage(srv.log(), "graceful shutdown completed"));
    EXPECT_EQ(messages(srv.log()).back(), "stopped");
  }
}

TEST_F(ServerBinaryTest, ClusterServiceIsServedOnlyWithClustering) {
  ServerProcess srv(dir_.path(), config_, 1);
  ASSERT_TRUE(srv.WaitServing()) << srv.Stderr();
  // The plain configuration has no cluster section. The service is then not registered at all, and
  // gRPC itself answers that it does not know it.
  const std::string out = clusterRPC(ports_.grpc, DevelopmentKey(srv.Stderr()), "GetClusterStatus", "");
  EXPECT_NE(out.find("UNIMPLEMENTED: unknown service quillmar.hub.v1.ClusterService"),
            std::string::npos)
      << out;
  ASSERT_EQ(::kill(srv.pid(), SIGTERM), 0);
  EXPECT_EQ(srv.Wait(), 0) << srv.Stderr();
}

TEST_F(ServerBinaryTest, ClusterRefusalsEndTheStart) {
  struct tc {
    const char* name;
    std::string extra;
    std::string want;
  };
  const std::string base = clusterYAML(dir_.path(), qmhub::testing::FreePort(),
                                       qmhub::testing::FreePort());
  int run = 10;
  // Indentation decides where each extra lands. In the first case "tls:" with four spaces
  // continues the etcd block. In the second, "  enabled: false" comes first and falls into the
  // identity section that configYAML left open, then base opens the cluster section and
  // coordination is added to it.
  for (const auto& c : std::vector<tc>{
           {"etcd tls", base + "    tls:\n      enabled: true\n      certfile: " + dir_.path() +
                            "/c.pem\n      keyfile: " + dir_.path() + "/k.pem\n",
            "error: cluster: cluster.etcd.tls is not yet supported at boot"},
           {"coordination without identity",
            "  enabled: false\n" + base + "  coordination:\n    listen_addr: 127.0.0.1:" +
                std::to_string(qmhub::testing::FreePort()) + "\n",
            "error: cluster: coordination: cluster.coordination.listen_addr is set but identity "
            "is disabled"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFile(config_, configYAML(dir_.path(), ports_) + c.extra, 0600));
    // The number goes up with each case, so each refused start is a run of its own. The servers
    // end by themselves, so no signal is sent before Wait.
    ServerProcess srv(dir_.path(), config_, run++);
    EXPECT_EQ(srv.Wait(), 1);
    EXPECT_NE(srv.Stderr().find(c.want), std::string::npos) << srv.Stderr();
  }
}


namespace hostile {

// A POST to 127.0.0.1:port; the status code, or -1 without an answer.
int httpPost(int port, const std::string& path, const std::string& body,
             const std::vector<std::pair<std::string, std::string>>& headers) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // The length is counted in bytes of the body as sent, and the caller's headers are added before
  // the blank line. The server is asked to close the connection, as the read loop ends only then.
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
                    "Content-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n" + body;
  (void)!::write(fd, req.data(), req.size());
  std::string resp;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) resp.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // The same reading of the status as in httpGet: 9 characters of prefix, then 3 digits. A server
  // that closes without answering gives -1.
  if (resp.rfind("HTTP/1.1 ", 0) != 0 || resp.size() < 12) return -1;
  return std::stoi(resp.substr(9, 3));
}

// A server with an enrolled, answering agent "a1" and the GitOps receiver
// (GitHub bodies signed with a known key).
class HostileCallerTest : public ServerBinaryTest {
 protected:
  static constexpr const char* kSecret = "00112233445566778899aabbccddeeff";
  static constexpr const char* kHookKey = "hook-key";

  void SetUp() override {
    ServerBinaryTest::SetUp();
    // A skip inside the base SetUp returns from that function only, so it has to be checked here
    // before a server is started.
    if (IsSkipped()) return;
    std::string y = pskConfigYAML(dir_.path(), ports_, "a1", kSecret);
    // An unindented section appended after the identity settings. Its secret is the same constant
    // with which githubHook signs.
    y += "gitops:\n  webhook:\n    enabled: true\n    addr: 127.0.0.1:" + std::to_string(hook_port_) +
         "\n    sources:\n      github:\n        method: hmac\n        secret: " + kHookKey + "\n";
    ASSERT_TRUE(WriteFile(config_, y, 0600));
    srv_ = std::make_unique<ServerProcess>(dir_.path(), config_, 1);
    ASSERT_TRUE(srv_->WaitServing()) << ReadFile(srv_->log()).value_or("") << srv_->Stderr();
    key_ = DevelopmentKey(srv_->Stderr());
    ASSERT_FALSE(key_.empty());
    // The agent outlives every wait of a test and is ended with it.
    agent_ = std::thread([this, ctx = agent_ctx_.first] {
      (void)runAgentSim(ports_.nats,
                        {"--agent-id", "a1", "--enrol-psk", kSecret, "--enrol-wait", "30s",
                         "--heartbeat", "200ms", "--run-for", "55s"},
                        ctx);
    });
    const std::string db = dir_ / "data/qmhub.db";
    // Enrolment runs in the agent's thread, so the database is polled until its effect is stored.
    ASSERT_TRUE(Eventually(
        [&] { return queryText(db, "SELECT status FROM agents WHERE id = 'a1'") == "connected"; }));
    // The agent is connected once it has enrolled, but takes commands only
    // once it has subscribed to them after that (a broker killed in between
    // leaves the simulator nothing to answer on).
    ASSERT_TRUE(Eventually([&] {
      return rpc("ControlPlaneService/ExecuteCommand",
                 "agent_id: 'a1' command: 'true' timeout_seconds: 2")
                 .find("COMMAND_STATUS_COMPLETED") != std::string::npos;
    }));
  }
  // This also runs when SetUp stopped half-way, so the server may be absent and the thread not
  // started. The server is ended first, while the agent is still connected, and must exit with 0.
  // Cancelling the agent's context then lets the join return before its 55 s are over.
  void TearDown() override {
    if (srv_) {
      ::kill(srv_->pid(), SIGTERM);
      EXPECT_EQ(srv_->Wait(), 0) << srv_->Stderr();
    }
    agent_ctx_.second();
    if (agent_.joinable()) agent_.join();
  }

  std::string rpc(const std::string& method, const std::string& req) {
    return probeRPC(ports_.grpc, key_, "/quillmar.hub.v1." + method, req);
  }
  // Signs the exact bytes that are sent, so the request passes the signature check and any refusal
  // is due to the event name or the content.
  int githubHook(const std::string& event, const std::string& body) {
    security::HmacSha256 mac(kHookKey);
    auto sum = mac.Sum(body);
    const std::string sig =
        "sha256=" + HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
    return httpPost(hook_port_, "/webhooks", body,
                    {{"X-GitHub-Event", event}, {"X-Hub-Signature-256", sig}});
  }
  // A command answered by the agent, an event emitted and the broker's
  // checks passing: the bus works.
  void expectBusWorks(const std::string& after) {
    auto cmd = rpc("ControlPlaneService/ExecuteCommand",
                   "agent_id: 'a1' command: 'true' timeout_seconds: 10");
    EXPECT_NE(cmd.find("COMMAND_STATUS_COMPLETED"), std::string::npos)
        << "after " << after << ": " << cmd;
    auto emit = rpc("EventService/EmitEvent", "event { type: 'user.command' source: 'test' }");
    EXPECT_NE(emit.find("event_id"), std::string::npos) << "after " << after << ": " << emit;
    const std::string ready = httpBody(ports_.http, "/health/ready");
    EXPECT_NE(ready.find(R"("nats":{"status":"ok")"), std::string::npos)
        << "after " << after << ": " << ready;
    EXPECT_NE(ready.find(R"("jetstream":{"status":"ok")"), std::string::npos)
        << "after " << after << ": " << ready;
  }

  int hook_port_ = qmhub::testing::FreePort();
  std::pair<Context, CancelFunc> agent_ctx_ = WithCancel(Context::Background());
  // A pointer, because the server can be started only after SetUp has written the final
  // configuration, and TearDown needs to tell whether it was.
  std::unique_ptr<ServerProcess> srv_;
  std::string key_;
  std::thread agent_;
};

// Text of 5,000 characters in every field that reaches a subject, a
// consumer name or a header is refused up front, naming the field, and the
// connection to the broker stays up for everyone else.
TEST_F(HostileCallerTest, LongTextInAnyBusFieldIsRefusedAndTheBusKeepsWorking) {
  const std::string big(5000, 'q');
  const std::string rest_auth = "Bearer " + key_;
  struct Row {
    std::string name;
    std::function<std::string()> call;
    // Part of the expected output. The messages state the real length, so they follow from big:
    // "user." adds 5 characters to 5000, hence 5005 bytes for the event type. The HTTP rows
    // compare just the status code as text.
    std::string want;
  };
  std::vector<Row> rows = {
      {"queue group",
       [&] { return rpc("EventService/SubscribeEvents", "queue_group: '" + big + "'"); },
       "INVALID_ARGUMENT: queue_group: 5000 bytes, at most 64"},
      {"event type",
       [&] {
         return rpc("EventService/EmitEvent", "event { type: 'user." + big + "' source: 't' }");
       },
       "INVALID_ARGUMENT: events: invalid event: type: 5005 bytes, at most 256"},
      {"event source",
       [&] {
         return rpc("EventService/EmitEvent", "event { type: 'user.x' source: '" + big + "' }");
       },
       "INVALID_ARGUMENT: events: invalid event: source: 5000 bytes, at most 256"},
      {"agent id",
       [&] {
         return rpc("ControlPlaneService/ExecuteCommand",
                    "agent_id: '" + big + "' command: 'true' timeout_seconds: 5");
       },
       "INVALID_ARGUMENT: agent_id: 5000 bytes, at most 256"},
      {"REST event type",
       [&] {
         return std::to_string(httpPost(ports_.http, "/api/v1/events",
                                        "{\"type\":\"user." + big + "\",\"source\":\"t\"}",
                                        {{"Authorization", rest_auth}}));
       },
       "400"},
      {"GitHub event header",
       [&] {
         return std::to_string(githubHook(big, R"({"repository":{"full_name":"o/r"}})"));
       },
       "422"},
  };
  // The bus is checked after every row and not once at the end, so a row that breaks the broker
  // connection is named in the failure. The output is cut to 600 characters, since an answer could
  // repeat the long text.
  for (const auto& row : rows) {
    const std::string out = row.call();
    EXPECT_NE(out.find(row.want), std::string::npos) << row.name << ": " << out.substr(0, 600);
    expectBusWorks(row.name);
  }
  // A known event name with a validly signed body is still taken.
  EXPECT_EQ(githubHook("push", R"({"repository":{"full_name":"o/r"},"after":"abc"})"), 202);
}


// The embedded broker killed under a running server: the server starts it
// again and reconnects, and commands, events and a live event stream work
// again without a restart.
TEST_F(HostileCallerTest, AKilledBrokerComesBackAndCommandsAndEventsWorkAgain) {
  // The server has exactly one broker. Its pid is kept to tell the replacement from the original.
  const auto before = brokerChildrenOf(srv_->pid());
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(::kill(before[0], SIGKILL), 0);
  // Requires one broker with another pid. Counting alone would be satisfied by the old process
  // before it is gone, and the list may be empty for a time between the two.
  ASSERT_TRUE(Eventually([&] {
    auto now = brokerChildrenOf(srv_->pid());
    return now.size() == 1 && now[0] != before[0];
  }));
  EXPECT_TRUE(Eventually([&] {
    return rpc("ControlPlaneService/ExecuteCommand",
               "agent_id: 'a1' command: 'true' timeout_seconds: 5")
               .find("COMMAND_STATUS_COMPLETED") != std::string::npos;
  })) << rpc("ControlPlaneService/ExecuteCommand", "agent_id: 'a1' command: 'true' timeout_seconds: 5");
  // A stream opened now gets an event emitted while it is open.
  std::string stream;
  // The probe blocks until its 4 s are over, so it has a thread of its own. stream is written
  // there and is read only after the join.
  std::thread sub([&] {
    RunOptions o;
    o.program = QMHUB_RPC_BINARY;
    o.args = {"-H", "authorization=Bearer " + key_, "--addr",
              "127.0.0.1:" + std::to_string(ports_.grpc), "--timeout", "4s",
              "/quillmar.hub.v1.EventService/SubscribeEvents", "filter { type: 'user.login' }"};
    auto r = qmhub::Run(Context::Background(), o);
    stream = r ? r->stdout_data : r.error().message();
  });
  // Gives the subscription a second to be in place, since an event emitted earlier might not reach
  // it. That leaves about 3 s of the probe's time for the event to arrive.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto emit = rpc("EventService/EmitEvent", "event { type: 'user.login' source: 'after' }");
  EXPECT_NE(emit.find("event_id"), std::string::npos) << emit;
  sub.join();
  EXPECT_NE(stream.find("source: \"after\""), std::string::npos) << stream;
  EXPECT_TRUE(hasMessage(srv_->log(), "nats embedded server exited; starting it again"));
}

}  // namespace hostile
}  // namespace

// Run as nobody with room for 400 threads: 256 event streams opened with
// one key on one connection and never read, while 4 KB events are emitted
// until every stream the server took is held up in a send; then the client
// cancels them all. The key holds at most its share of the streams (the
// rest are refused naming the per-key limit), every cancelled stream ends
// within moments (the key opens and is served a stream again), and SIGTERM
// then ends the server with status 0.
TEST_F(ServerBinaryTest, UnderAThreadLimitCancelledEventStreamsEndAndSigtermEndsTheServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the server as nobody";
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no user nobody";
  // getpwnam returns a pointer to storage that a later call may overwrite, so the two ids are
  // copied out at once. The lambda for the child process then captures plain numbers.
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  std::error_code ec;
  // The directory is made in advance by root so that it can be given to nobody along with its
  // parent and the configuration; the server has to create its database there.
  std::filesystem::create_directories(dir_ / "data", ec);
  for (const auto& p : {dir_.path(), dir_ / "data", config_}) {
    ASSERT_EQ(::chown(p.c_str(), uid, gid), 0) << p;
  }
  // Runs in the server's process before it becomes the server. The order counts: supplementary
  // groups and the group id are changed while still root, and the user id goes last because the
  // right to change the others is lost with it. The limit covers all threads of that user, not
  // just this process.
  ServerProcess srv(dir_.path(), config_, 1, [uid, gid] {
    rlimit lim{400, 400};
    if (::setrlimit(RLIMIT_NPROC, &lim) != 0 || ::setgroups(0, nullptr) != 0 ||
        ::setgid(gid) != 0 || ::setuid(uid) != 0) {
      ::_exit(126);
    }
  });
  ASSERT_TRUE(srv.WaitServing()) << ReadFile(srv.log()).value_or("") << srv.Stderr();
  const std::string key = DevelopmentKey(srv.Stderr());
  ASSERT_FALSE(key.empty()) << srv.Stderr();

  namespace v1 = quillmar::hub::v1;
  const std::string target = "127.0.0.1:" + std::to_string(ports_.grpc);
  // The paused callers' connection: its window does not grow, so what they
  // do not read stays with the server.
  grpc::ChannelArguments args;
  // Turns off the probing by which gRPC enlarges its receive window. Together with the small
  // lookahead this makes unread events pile up at the server soon.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 16 * 1024);
  auto paused_stub = v1::EventService::NewStub(
      grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
  // Events are emitted over a channel with different arguments from the paused one, so emitting
  // does not depend on the connection whose streams are held up.
  auto stub = v1::EventService::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
  auto withKey = [&](grpc::ClientContext& c, std::chrono::seconds deadline) {
    c.AddMetadata("authorization", "Bearer " + key);
    c.set_deadline(std::chrono::system_clock::now() + deadline);
  };
  auto emit = [&] {
    // 4 KB per event, made once. Large events fill a stream's window and queue with a few hundred
    // calls.
    static const std::string pad(4 * 1024, 'x');
    grpc::ClientContext c;
    withKey(c, std::chrono::seconds(20));
    v1::EmitEventRequest req;
    req.mutable_event()->set_type("user.command");
    req.mutable_event()->set_source("paused");
    (*req.mutable_event()->mutable_data()->mutable_fields())["pad"].set_string_value(pad);
    v1::EmitEventResponse resp;
    return stub->EmitEvent(&c, req, &resp);
  };

  // Held by pointer because a ClientContext can be neither copied nor moved. The reader uses the
  // context, so it is declared after it and destroyed before it.
  struct Paused {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<v1::SubscribeEventsResponse>> reader;
  };
  std::vector<std::unique_ptr<Paused>> streams;
  for (int i = 0; i < 256; ++i) {
    auto p = std::make_unique<Paused>();
    // The deadline is far longer than the steps before the cancel, so the streams should end by
    // being cancelled and not by running out of time.
    withKey(p->ctx, std::chrono::seconds(120));
    p->reader = paused_stub->SubscribeEvents(&p->ctx, v1::SubscribeEventsRequest());
    streams.push_back(std::move(p));
  }
  // Each stream the server took reads one event; the refused ones end
  // with their status.
  std::map<std::string, int> ended;
  {
    std::atomic<int> answered{0};
    std::vector<std::thread> first;
    for (auto& p : streams) {
      first.emplace_back([&, s = p.get()] {
        v1::SubscribeEventsResponse msg;
        // Read returns false when the stream has ended, and Finish then gives the reason.
        // Resetting the reader marks the stream as refused, which erase_if uses below. The map is
        // shared by all these threads, hence the mutex.
        if (!s->reader->Read(&msg)) {
          grpc::Status st = s->reader->Finish();
          s->reader.reset();
          static std::mutex mu;
          std::lock_guard lk(mu);
          ++ended[std::to_string(static_cast<int>(st.error_code())) + " " + st.error_message()];
        }
        ++answered;
      });
    }
    ASSERT_TRUE(Eventually(
        [&] {
          // An accepted stream returns from its first Read only when an event arrives, and one
          // emitted too early may miss it. Events are therefore emitted until all 256 threads have
          // an answer, either an event or a refusal.
          EXPECT_TRUE(emit().ok());
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          return answered == 256;
        },
        std::chrono::seconds(60)));
    for (auto& t : first) t.join();
  }
  std::erase_if(streams, [](const auto& p) { return p->reader == nullptr; });
  // Far more than a paused stream's window and queue hold (about 1.1 MiB).
  for (int i = 0; i < 400; ++i) {
    // 400 events of 4 KB are about 1.6 MB for each stream, more than it can hold unread, so the
    // server's sends are blocked when the cancel comes. Each emit must still succeed in the
    // meantime.
    grpc::Status st = emit();
    ASSERT_TRUE(st.ok()) << i << ": " << st.error_message();
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // All streams are cancelled first and only then finished, so that the server has to deal with
  // the cancellations together and not one after the other.
  for (auto& p : streams) p->ctx.TryCancel();
  for (auto& p : streams) (void)p->reader->Finish();
  for (const auto& [what, n] : ended) std::cout << "[ refused  ] " << n << " x " << what << "\n";
  // Code 8 is RESOURCE_EXHAUSTED. Of the 256 streams opened with one key 64 are taken, which
  // leaves 256 - 64 = 192 refused, all with the same text.
  EXPECT_EQ(ended["8 too many event streams for this API key: at most 64 open at once"], 192);
  EXPECT_EQ(streams.size(), 64u);

  // The server's side of each cancelled stream ends: the key is served a
  // stream again, and gets an event emitted while it is open.
  ASSERT_TRUE(Eventually(
      [&] {
        // While the cancelled streams still count against the key, this one is refused, Read
        // returns false and Eventually tries again. The 3 s deadline keeps an attempt whose event
        // was missed from blocking in Read.
        grpc::ClientContext c;
        withKey(c, std::chrono::seconds(3));
        auto r = stub->SubscribeEvents(&c, v1::SubscribeEventsRequest());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (!emit().ok()) return false;
        v1::SubscribeEventsResponse msg;
        const bool got = r->Read(&msg);
        // The stream is cancelled before Finish, which would otherwise wait for the server to end
        // a subscription that has no end of its own.
        c.TryCancel();
        (void)r->Finish();
        return got;
      },
      std::chrono::seconds(20)))
      << "the key's cancelled streams still hold its slots";
  // The client goes away.
  streams.clear();
  paused_stub.reset();
  stub.reset();

  ASSERT_EQ(::kill(srv.pid(), SIGTERM), 0);
  const auto began = std::chrono::steady_clock::now();
  // Ended is polled instead of calling Wait, so a server that hangs becomes a failed assertion
  // after 60 s and does not block the test. Wait is called only once the process is known to be
  // gone.
  const bool exited = Eventually([&] { return srv.Ended(); }, std::chrono::seconds(60));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(exited) << "still running 60 s after SIGTERM";
  EXPECT_EQ(srv.Wait(), 0) << srv.Stderr();
  EXPECT_FALSE(hasMessage(srv.log(), "grpc handlers still running after stop"));
  // Tighter than the 60 s allowed above: the long wait is there to measure and report a slow exit,
  // this check to refuse it.
  EXPECT_LT(took, std::chrono::seconds(10));
  std::cout << "[ sigterm  ] exited after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

// Run as nobody with room for 400 threads (the server, its broker and
// everything else of that user): 60 event streams and 150 commands to an
// agent that never answers, each with a 3 s deadline. What the server cannot
// serve it refuses; it does not crash, and SIGTERM still ends it, with
// status 0, well within the shutdown budget.
TEST_F(ServerBinaryTest, UnderAThreadLimitCallsAreRefusedAndSigtermStillEndsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the server as nobody";
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no user nobody";
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  const std::string secret = "00112233445566778899aabbccddeeff";
  ASSERT_TRUE(WriteFile(config_, pskConfigYAML(dir_.path(), ports_, "silent", secret), 0600));
  std::error_code ec;
  std::filesystem::create_directories(dir_ / "data", ec);
  for (const auto& p : {dir_.path(), dir_ / "data", config_}) {
    ASSERT_EQ(::chown(p.c_str(), uid, gid), 0) << p;
  }
  const std::string db = dir_ / "data/qmhub.db";

  // The same preparation as in the test before: limit, groups, group id, and the user id last. A
  // failed step ends the child with 126, so the server never runs with more rights or threads than
  // intended.
  ServerProcess srv(dir_.path(), config_, 1, [uid, gid] {
    rlimit lim{400, 400};
    if (::setrlimit(RLIMIT_NPROC, &lim) != 0 || ::setgroups(0, nullptr) != 0 ||
        ::setgid(gid) != 0 || ::setuid(uid) != 0) {
      ::_exit(126);
    }
  });
  ASSERT_TRUE(srv.WaitServing()) << ReadFile(srv.log()).value_or("") << srv.Stderr();
  const std::string key = DevelopmentKey(srv.Stderr());
  ASSERT_FALSE(key.empty()) << srv.Stderr();

  // The agent must be known and connected, so that commands are really dispatched to it and wait.
  // It does not answer, which keeps each command open until its deadline.
  std::thread agent([&] {
    (void)runAgentSim(ports_.nats, {"--agent-id", "silent", "--enrol-psk", secret, "--enrol-wait",
                                    "30s", "--heartbeat", "500ms", "--no-reply", "--run-for",
                                    "40s"});
  });
  ASSERT_TRUE(Eventually(
      [&] { return queryText(db, "SELECT status FROM agents WHERE id = 'silent'") == "connected"; },
      std::chrono::seconds(30)));

  namespace v1 = quillmar::hub::v1;
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(ports_.grpc),
                                     grpc::InsecureChannelCredentials());
  auto events = v1::EventService::NewStub(channel);
  auto control = v1::ControlPlaneService::NewStub(channel);
  std::mutex mu;
  std::map<grpc::StatusCode, int> codes;
  // Called from all 210 threads, so the map is changed under the mutex. The main thread reads it
  // without the lock after joining them all.
  auto note = [&](const grpc::Status& st) {
    std::lock_guard lk(mu);
    ++codes[st.error_code()];
  };
  // The deadline bounds each call on the client's side, so every thread below returns and can be
  // joined even if the server gives no answer.
  auto callContext = [&](grpc::ClientContext& c) {
    c.AddMetadata("authorization", "Bearer " + key);
    c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(3));
  };
  std::vector<std::thread> calls;
  for (int i = 0; i < 60; ++i) {
    calls.emplace_back([&] {
      grpc::ClientContext c;
      callContext(c);
      v1::SubscribeEventsRequest req;
      auto reader = events->SubscribeEvents(&c, req);
      v1::SubscribeEventsResponse resp;
      // Reads until the stream ends, by refusal, deadline or the server; only then does Finish
      // give the final status. What was read does not matter here, only how the call ended.
      while (reader->Read(&resp)) {
      }
      note(reader->Finish());
    });
  }
  for (int i = 0; i < 150; ++i) {
    calls.emplace_back([&] {
      grpc::ClientContext c;
      callContext(c);
      v1::ExecuteCommandRequest req;
      req.set_agent_id("silent");
      req.set_command("sleep");
      req.set_timeout_seconds(3);
      auto reader = control->ExecuteCommand(&c, req);
      v1::ExecuteCommandResponse resp;
      while (reader->Read(&resp)) {
      }
      note(reader->Finish());
    });
  }
  for (auto& t : calls) t.join();
  // Counts the codes by which a call is turned away. The number depends on how many threads were
  // free, so it is printed and not asserted; what is required is that the server is still running
  // afterwards.
  int refused = 0;
  for (const auto& [code, n] : codes) {
    if (code == grpc::StatusCode::RESOURCE_EXHAUSTED || code == grpc::StatusCode::UNAVAILABLE) {
      refused += n;
    }
    std::cout << "[ status   ] code " << static_cast<int>(code) << ": " << n << " calls\n";
  }
  std::cout << "[ refused  ] " << refused << " of 210 calls\n";
  EXPECT_FALSE(srv.Ended()) << "the server died under the thread limit: "
                            << ReadFile(srv.log()).value_or("") << srv.Stderr();

  ASSERT_EQ(::kill(srv.pid(), SIGTERM), 0);
  const auto began = std::chrono::steady_clock::now();
  const bool ended = Eventually([&] { return srv.Ended(); }, std::chrono::seconds(60));
  const auto took = std::chrono::steady_clock::now() - began;
  // Joined before the assertion, because a failed ASSERT returns from the test and the destruction
  // of an unjoined thread would end the whole program.
  agent.join();
  ASSERT_TRUE(ended) << "still running 60 s after SIGTERM";
  EXPECT_EQ(srv.Wait(), 0) << srv.Stderr();
  std::cout << "[ sigterm  ] exited after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

}  // namespace qmhub::app
