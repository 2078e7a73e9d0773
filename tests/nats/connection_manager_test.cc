/*
 * Covers the connection to external NATS brokers from its parts up to the whole. The back-off
 * formula, circuit breaker, endpoint statistics and endpoint ordering are tested first, with
 * injected random numbers and clocks in place of real ones. After that, tests start nats-server
 * children on loopback ports and stop, freeze or kill them to drive failover and recovery. Results
 * are read from endpoint snapshots, health answers and captured log records, with polling where
 * the client reacts in the background. Two further tests go through the manager that sits on top
 * and adds subscriptions.
 */
#include "nats/connection_manager.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>

#include "config/config.h"
#include "kit/files.h"
#include "kit/json.h"
#include "kit/json_value.h"
#include "kit/proc_testing.h"
#include "kit/process.h"
#include "kit/supervisor.h"
#include "nats/endpoint_state.h"
#include "nats/manager.h"
#include "logging/capture_testing.h"
#include "kit/service_testing.h"

namespace qmhub::nats {
namespace {

using qmhub::testing::Eventually;
using qmhub::testing::FreePort;
using Captured = qmhub::testing::CapturedLog;
using qmhub::testing::TempDir;

// ---- pure functions ----

TEST(ReconnectDelayTest, Table) {
  // The cases pin the formula: the base doubles from attempt 1 on, the cap is applied, and jitter
  // then scales the result by a factor between 1 - jitter and 1 + jitter as u runs from 0 to 1.
  // For attempt 2 with jitter 0.5 and u = 0 that is 4 s * 0.5 = 2 s. Attempts below 1 give the
  // plain base, with jitter left out.
  const Duration s = kSecond;
  struct Case {
    const char* name;
    int attempt;
    Duration base, cap;
    double jitter;
    double u;
    Duration want;
  };
  const Case cases[] = {
      {"attempt 0 is the base without jitter", 0, 2 * s, 30 * s, 0.2, 0.0, 2 * s},
      {"negative attempt is the base", -3, 2 * s, 30 * s, 0.5, 0.99, 2 * s},
      {"attempt 1", 1, 2 * s, 30 * s, 0, 0, 2 * s},
      {"attempt 2", 2, 2 * s, 30 * s, 0, 0, 4 * s},
      {"attempt 3", 3, 2 * s, 30 * s, 0, 0, 8 * s},
      {"attempt 4", 4, 2 * s, 30 * s, 0, 0, 16 * s},
      {"attempt 5 reaches the cap", 5, 2 * s, 30 * s, 0, 0, 30 * s},
      {"attempt 10 stays at the cap", 10, 2 * s, 30 * s, 0, 0, 30 * s},
      {"huge attempt stays at the cap", 1 << 30, 2 * s, 30 * s, 0, 0, 30 * s},
      {"jitter low end", 2, 2 * s, 30 * s, 0.5, 0.0, 2 * s},
      {"jitter middle", 2, 2 * s, 30 * s, 0.2, 0.5, 4 * s},
      {"full jitter at u=0 gives 0", 3, 2 * s, 30 * s, 1.0, 0.0, Duration{0}},
      // A zero cap means "no cap": the delay keeps growing instead of
      // collapsing to 0 and spinning the reconnect loop.
      {"cap 0 is no cap", 6, 2 * s, Duration{0}, 0, 0, 64 * s},
      {"cap 0 saturates on overflow", 200, 2 * s, Duration{0}, 0, 0, Duration::max()},
  };
  for (const auto& c : cases) {
    const double u = c.u;
    EXPECT_EQ(reconnectDelay(c.attempt, c.base, c.cap, c.jitter, [u] { return u; }), c.want)
        << c.name;
  }
  // Near the top of the unit interval the jitter comes to +20 % at most.
  const Duration hi = reconnectDelay(5, 2 * s, 30 * s, 0.2, [] { return 1.0 - 0x1.0p-53; });
  // The upper bound lies above the 30 s cap because jitter comes after capping: 30 s * 1.2 = 36 s.
  EXPECT_LE(hi, 36 * s);
  EXPECT_GT(hi, 35 * s);
}

TEST(ReconnectDelayTest, DefaultsStayWithinTwentyPercent) {
  std::mt19937_64 rng(7);
  // The delays before jitter. The fifth would be 32 s by doubling and is cut to the cap of 30 s.
  const Duration want[] = {2 * kSecond, 4 * kSecond, 8 * kSecond, 16 * kSecond, 30 * kSecond};
  for (int attempt = 1; attempt <= 5; ++attempt) {
    for (int i = 0; i < 200; ++i) {
      const Duration d = reconnectDelay(attempt, 2 * kSecond, 30 * kSecond, 0.2, [&] {
        // Keeps the top 53 bits, as many as a double holds exactly, and scales them into the range
        // from 0 up to but not including 1.
        return static_cast<double>(rng() >> 11) * 0x1.0p-53;
      });
      const double ratio = static_cast<double>(d.count()) / want[attempt - 1].count();
      ASSERT_GE(ratio, 0.8) << attempt;
      ASSERT_LT(ratio, 1.2) << attempt;
    }
  }
}

config::CircuitBreakerConfig breakerConfig() {
  // The step tables below are written against these numbers: the fifth failure opens, two
  // successes close, three attempts are admitted while half-open, and a wait is 30 s. Changing one
  // here means changing the tables.
  config::CircuitBreakerConfig c;
  c.Enabled = true;
  c.FailureThreshold = 5;
  c.SuccessThreshold = 2;
  c.OpenDuration = 30 * kSecond;
  c.HalfOpenMaxAttempts = 3;
  return c;
}

// A breaker on a clock the test moves.
struct FakeClockBreaker {
  Time t = Time::Date(2026, 1, 2, 3, 4, 5);
  // The clock lambda holds this object's address, so an instance has to stay where it was built;
  // copying it would leave the copy's breaker on the old clock. Moving time is done by assigning
  // to t.
  CircuitBreaker b{breakerConfig(), [this] { return t; }};
  void fail(int n) {
    for (int i = 0; i < n; ++i) b.OnFailure();
  }
};

TEST(CircuitBreakerTest, Transitions) {
  // One action and the status expected right after it. The allowed field is read for 'a' only, so
  // the other steps put a plain 0 or false there.
  struct Step {
    char op;  // f: failure, s: success, a: Allow expecting `allowed`, w: wait 30 s
    bool allowed;
    const char* status_after;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Five failures open the breaker; then the steps given.
  auto opened = [](std::initializer_list<Step> then) {
    // Four failures must leave the breaker closed and the fifth must open it, so every case built
    // this way also checks the threshold.
    std::vector<Step> steps(4, Step{'f', false, "closed"});
    steps.push_back({'f', false, "open"});
    steps.insert(steps.end(), then);
    return steps;
  };
  // The first case has eight failures in total and stays closed, because a success in the middle
  // restarts the count. The last shows that a refused fourth attempt leaves the state half-open,
  // where two successes still close it.
  const Case cases[] = {
      {"a success clears the failure run",
       {{'f', 0, "closed"},
        {'f', 0, "closed"},
        {'f', 0, "closed"},
        {'f', 0, "closed"},
        {'s', 0, "closed"},
        {'f', 0, "closed"},
        {'f', 0, "closed"},
        {'f', 0, "closed"},
        {'f', 0, "closed"},
        {'a', true, "closed"}}},
      {"five failures open, open refuses and ignores outcomes",
       opened({{'a', false, "open"}, {'s', 0, "open"}, {'s', 0, "open"}, {'a', false, "open"}})},
      {"after the open time half-open, two successes close", opened({{'w', 0, "open"},
                                                                     {'a', true, "half-open"},
                                                                     {'s', 0, "half-open"},
                                                                     {'s', 0, "closed"},
                                                                     {'f', 0, "closed"},
                                                                     {'a', true, "closed"}})},
      {"a half-open failure opens again",
       opened(
           {{'w', 0, "open"}, {'a', true, "half-open"}, {'f', 0, "open"}, {'a', false, "open"}})},
      {"half-open admits at most three attempts", opened({{'w', 0, "open"},
                                                          {'a', true, "half-open"},
                                                          {'a', true, "half-open"},
                                                          {'a', true, "half-open"},
                                                          {'a', false, "half-open"},
                                                          {'s', 0, "half-open"},
                                                          {'s', 0, "closed"}})},
  };
  for (const auto& c : cases) {
    // A new breaker and clock for each case, so no state is carried over.
    FakeClockBreaker fb;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      switch (st.op) {
        case 'f':
          fb.b.OnFailure();
          break;
        case 's':
          fb.b.OnSuccess();
          break;
        case 'w':
          // Waits exactly the open duration, which must already be enough. The status stays "open"
          // after this step: the change to half-open happens when Allow is next called, not when
          // time passes.
          fb.t = fb.t.Add(30 * kSecond);
          break;
        case 'a':
          EXPECT_EQ(fb.b.Allow(), st.allowed) << c.name << " step " << i;
          break;
      }
      EXPECT_EQ(fb.b.Status(), st.status_after) << c.name << " step " << i;
    }
  }
}

TEST(CircuitBreakerTest, OpenTimeStartsAgainOnReopen) {
  FakeClockBreaker fb;
  fb.fail(5);
  // 29 s is one second short of the open duration and must still be refused; the next second
  // completes it.
  fb.t = fb.t.Add(29 * kSecond);
  EXPECT_FALSE(fb.b.Allow());
  fb.t = fb.t.Add(1 * kSecond);
  EXPECT_TRUE(fb.b.Allow());
  fb.b.OnFailure();  // reopened now: a fresh 30 s
  // By now 59 s have passed since the first opening. The refusal shows that time is counted from
  // the reopening.
  fb.t = fb.t.Add(29 * kSecond);
  EXPECT_FALSE(fb.b.Allow());
  EXPECT_EQ(fb.b.Status(), "open");
}

TEST(CircuitBreakerTest, DisabledBreakerNeverOpens) {
  auto cfg = breakerConfig();
  cfg.Enabled = false;
  auto b = NewBreaker(cfg, nullptr);
  // Ten times the failure threshold, to show that outcomes have no effect on a disabled breaker.
  for (int i = 0; i < 50; ++i) b->OnFailure();
  EXPECT_TRUE(b->Allow());
  EXPECT_EQ(b->Status(), "closed");
}

TEST(EndpointStateTest, RingPercentiles) {
  const Duration ms = kMillisecond;
  struct Case {
    const char* name;
    std::vector<Duration> samples;
    int64_t p50, p99;
  };
  std::vector<Duration> seventy;
  // Six more samples than the ring holds, so 1 to 6 ms are overwritten and 7 to 70 ms remain.
  for (int i = 1; i <= 70; ++i) seventy.push_back(i * ms);
  const Case cases[] = {
      {"no samples", {}, 0, 0},
      {"one sample", {Duration{7 * ms}}, 7, 7},
      {"two samples take the upper as median", {1 * ms, 3 * ms}, 3, 3},
      {"truncated to whole milliseconds", {Duration{1900 * 1000}}, 1, 1},
      {"negative samples are ignored", {-5 * ms, 4 * ms}, 4, 4},
      // 70 samples: the ring holds 7..70; index 32 and 63 of those.
      {"ring keeps the last 64", seventy, 39, 70},
  };
  for (const auto& c : cases) {
    EndpointState st("nats://x:1");
    for (auto d : c.samples) st.RecordRTT(d);
    auto snap = st.Snapshot();
    // Percentiles are picked from the sorted samples by index and not interpolated: of 1 ms and 3
    // ms the median is 3. With no samples both come out as 0.
    EXPECT_EQ(snap.LatencyP50Millis, c.p50) << c.name;
    EXPECT_EQ(snap.LatencyP99Millis, c.p99) << c.name;
  }
}

TEST(EndpointStateTest, StatusStampsAndCounts) {
  EndpointState st("nats://x:1");
  const Time t1 = Time::Date(2026, 5, 1, 10, 0, 0, 250000000);
  const Time t2 = t1.Add(kSecond);
  // Connecting sets neither time stamp. Below, "connected" sets the one and "failed" sets the
  // other, each with the time passed in.
  st.SetStatus("connecting", t1);
  auto s = st.Snapshot();
  EXPECT_TRUE(s.LastConnected.IsZero());
  EXPECT_TRUE(s.LastDisconnect.IsZero());
  st.SetStatus("connected", t1);
  st.SetStatus("failed", t2);
  st.RecordFailure("boom");
  // An empty message still counts as a failure but does not wipe the last error, so "boom" stays
  // and the count is 2. The success that follows leaves the error in place too.
  st.RecordFailure("");
  st.RecordSuccess();
  s = st.Snapshot();
  EXPECT_EQ(s.Status, "failed");
  EXPECT_EQ(s.LastConnected, t1);
  EXPECT_EQ(s.LastDisconnect, t2);
  EXPECT_EQ(s.LastError, "boom");
  EXPECT_EQ(s.FailureCount, 2);
  EXPECT_EQ(s.SuccessCount, 1);
}

std::string snapshotJSON(const EndpointSnapshot& s) {
  JsonWriter w;
  WriteEndpointSnapshotJSON(w, s);
  auto out = w.Finish();
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void. After a failure the
  // empty string makes the caller's comparison fail as well.
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : "";
}

TEST(EndpointSnapshotTest, JSONMemberOrderAndOmissions) {
  EndpointSnapshot s;
  s.URL = "nats://a:4222";
  s.Status = "unknown";
  s.Circuit = "closed";
  // Unset times and an empty error are left out of the JSON, while counters are written even at 0.
  EXPECT_EQ(snapshotJSON(s),
            R"({"url":"nats://a:4222","status":"unknown","circuit":"closed","failure_count":0,)"
            R"("success_count":0,"latency_p50_ms":0,"latency_p99_ms":0})");
  s.LastConnected = Time::Date(2026, 5, 1, 10, 0, 0, 250000000);
  s.LastDisconnect = Time::Date(2026, 5, 1, 10, 0, 1);
  s.LastError = "rtt <probe> timeout";
  s.FailureCount = 3;
  s.SuccessCount = 9;
  s.LatencyP50Millis = 1;
  s.LatencyP99Millis = 12;
  EXPECT_EQ(
      snapshotJSON(s),
      R"({"url":"nats://a:4222","status":"unknown","circuit":"closed",)"
      R"("last_connected":"2026-05-01T10:00:00.25Z","last_disconnect":"2026-05-01T10:00:01Z",)"
      R"("last_error":"rtt \u003cprobe\u003e timeout","failure_count":3,"success_count":9,)"
      R"("latency_p50_ms":1,"latency_p99_ms":12})");
}

TEST(EndpointsTest, OrderSchemeAndStrategy) {
  auto cfg = config::defaultConfig().NATS;
  cfg.Mode = "external";
  // Given in neither priority nor URL order, so the result can only be right if the sort uses
  // both. The larger priority number goes first.
  cfg.Endpoints = {
      {"nats://a:4222", 1, 3, {"x"}}, {"nats://c:4222", 5, 1, {}}, {"TLS://b:4222", 5, 1, {}}};
  auto eps = endpointsFromConfig(cfg);
  ASSERT_TRUE(eps);
  sortEndpointsByPriority(*eps);
  ASSERT_EQ(eps->size(), 3u);
  // Equal priorities by URL bytes: "TLS://" sorts before "nats://".
  EXPECT_EQ((*eps)[0].URL, "TLS://b:4222");
  // The scheme is lowered while the URL keeps the case it was written in.
  EXPECT_EQ((*eps)[0].Scheme, "tls");
  EXPECT_EQ((*eps)[1].URL, "nats://c:4222");
  EXPECT_EQ((*eps)[2].URL, "nats://a:4222");
  EXPECT_EQ((*eps)[2].Weight, 3);
  EXPECT_EQ((*eps)[2].Tags, std::vector<std::string>{"x"});

  StrategySelector sel;
  EXPECT_EQ(sel.Select("tls").Scheme(), "tls");
  EXPECT_EQ(sel.Select("TlS").Scheme(), "tls");
  EXPECT_EQ(sel.Select("nats").Scheme(), "nats");
  // An empty scheme gets the plain strategy, which covers addresses written without one.
  EXPECT_EQ(sel.Select("").Scheme(), "nats");

  EXPECT_EQ(schemeFromURL("NATS://h:1"), "nats");
  // Without "://", or with nothing before it, the scheme is empty and "h" is not mistaken for one.
  EXPECT_EQ(schemeFromURL("h:4222"), "");
  EXPECT_EQ(schemeFromURL("://h"), "");

  // Without Endpoints the plain URLs list is used, and its entries get priority 0 and weight 1.
  // With both lists empty the result is an error.
  cfg.Endpoints.clear();
  cfg.URLs = {"nats://u:1"};
  eps = endpointsFromConfig(cfg);
  ASSERT_TRUE(eps);
  EXPECT_EQ((*eps)[0].Priority, 0);
  EXPECT_EQ((*eps)[0].Weight, 1);
  cfg.URLs.clear();
  EXPECT_EQ(endpointsFromConfig(cfg).error().message(), "nats: no endpoints configured");
}

TEST(ConnectionManagerTest, NewAndLifecycleWithoutBroker) {
  auto cfg = config::defaultConfig().NATS;
  cfg.Mode = "embedded";
  // Start is only tried after Shutdown, where it is refused, so the test needs nothing listening
  // on this address.
  cfg.URLs = {"nats://127.0.0.1:1"};
  auto bad = NewConnectionManager(logging::Logger::Discard(), cfg);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "nats: ConnectionManager requires mode=external, got \"embedded\"");
  cfg.Mode = "external";
  auto cm = NewConnectionManager(logging::Logger::Discard(), cfg);
  ASSERT_TRUE(cm);
  EXPECT_EQ((*cm)->Health(Context::Background()).error().message(),
            "nats: connection manager not started");
  EXPECT_EQ((*cm)->publishBytes(Context::Background(), "a.b", "x").error().message(),
            "nats: connection manager not started");
  // Before Start there is no active endpoint, yet the snapshot already lists the configured one
  // with status "unknown".
  EXPECT_FALSE((*cm)->ActiveEndpoint());
  ASSERT_EQ((*cm)->Snapshot().size(), 1u);
  EXPECT_EQ((*cm)->Snapshot()[0].Status, "unknown");
  // Shutting down a manager that was never started succeeds, and it is final: Start is refused
  // from here on and the other calls change their message from "not started" to "shut down".
  EXPECT_TRUE((*cm)->Shutdown(Context::Background()));
  EXPECT_EQ((*cm)->Start(Context::Background()).error().message(),
            "nats: connection manager already shut down");
  EXPECT_EQ((*cm)->Health(Context::Background()).error().message(),
            "nats: connection manager shut down");
  EXPECT_EQ((*cm)->publishBytes(Context::Background(), "a.b", "x").error().message(),
            "nats: connection manager shut down");
}

// ---- against real brokers ----

bool portAccepts(int port) {
  // Opens a TCP connection and drops it at once. This shows that something is listening, not that
  // it speaks the NATS protocol.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// One nats-server child on a free loopback port.
struct Broker {
  int port = 0;
  std::unique_ptr<Supervisor> sup;

  // at 0: a free port.
  static std::unique_ptr<Broker> Start(std::vector<std::string> extra = {}, int at = 0) {
    // Returns null on failure, so callers assert on the pointer before using it. A failed start is
    // recorded with ADD_FAILURE, since ASSERT cannot be used in a function that returns a value.
    auto b = std::make_unique<Broker>();
    b->port = at != 0 ? at : FreePort();
    SupervisorOptions o;
    o.name = "nats-server-" + std::to_string(b->port);
    o.program = "nats-server";
    o.args = {"-a", "127.0.0.1", "-p", std::to_string(b->port)};
    for (auto& e : extra) o.args.push_back(std::move(e));
    // A copy of the number, so that the readiness callback kept in the options does not depend on
    // the Broker object.
    const int port = b->port;
    o.ready = [port] { return portAccepts(port); };
    o.ready_timeout = 30 * kSecond;
    auto sup = Supervisor::New(std::move(o));
    if (!sup) return nullptr;
    if (auto st = (*sup)->Start(Context::Background()); !st) {
      ADD_FAILURE() << st.error().message();
      return nullptr;
    }
    // Stored only after a successful start, so a Broker that is handed out has a child that was
    // ready.
    b->sup = std::move(*sup);
    return b;
  }
  // A test may have frozen the child with SIGSTOP, and a stopped process does not act on a normal
  // termination signal until it is continued. The destructor body runs before sup is destroyed, so
  // the child is awake again by then.
  ~Broker() {
    if (sup && sup->Pid() > 0) ::kill(sup->Pid(), SIGCONT);
  }
  std::string URL(const char* scheme = "nats") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
  }
};

bool haveBroker() { return LookPath("nats-server").has_value(); }

config::NATSConfig externalConfig() {
  auto cfg = config::defaultConfig().NATS;
  cfg.Mode = "external";
  cfg.JetStream.Enabled = false;
  // Short reconnect waits let the failover tests finish within their polling time.
  cfg.ReconnectWait = 100 * kMillisecond;
  cfg.MaxReconnectDelay = 500 * kMillisecond;
  return cfg;
}

// A macro, so that QMHUB_NEED expands in the body of the test itself and not in a helper.
#define REQUIRE_BROKER() QMHUB_NEED(haveBroker(), "nats-server not on PATH")

TEST(ConnectionManagerBrokerTest, ThreeBrokersByPriority) {
  REQUIRE_BROKER();
  auto a = Broker::Start(), b = Broker::Start(), c = Broker::Start();
  ASSERT_TRUE(a && b && c);
  // b and c share priority 5 and are ordered by URL.
  if (b->URL() > c->URL()) std::swap(b, c);
  auto cfg = externalConfig();
  // Listed in a different order from the expected b, c, a, so the started record proves the sort
  // took place.
  cfg.Endpoints = {{a->URL(), 1, 1, {}}, {c->URL(), 5, 1, {}}, {b->URL(), 5, 1, {}}};
  Captured cap;
  auto cm = NewConnectionManager(cap.log, cfg);
  ASSERT_TRUE(cm);
  {
    auto st = (*cm)->Start(Context::Background());
    ASSERT_TRUE(st) << st.error().message();
  }
  EXPECT_TRUE((*cm)->Health(Context::Background()));

  auto started = cap.Records("nats connection manager started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["endpoints"], nlohmann::ordered_json::array({b->URL(), c->URL(), a->URL()}));
  // The active endpoint is read back and compared, and the test does not assume that the first in
  // the order was chosen.
  auto active = (*cm)->ActiveEndpoint();
  ASSERT_TRUE(active);
  EXPECT_EQ(started[0]["active"], *active);

  auto snaps = (*cm)->Snapshot();
  ASSERT_EQ(snaps.size(), 3u);
  const std::string want_order[] = {b->URL(), c->URL(), a->URL()};
  int connected = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(snaps[i].URL, want_order[i]);
    EXPECT_EQ(snaps[i].Circuit, "closed");
    if (snaps[i].URL == *active) {
      ++connected;
      EXPECT_EQ(snaps[i].Status, "connected");
      EXPECT_FALSE(snaps[i].LastConnected.IsZero());
      // Making the connection counts as the first success. The endpoints not in use must show
      // "disconnected" with a time stamp, not "unknown".
      EXPECT_EQ(snaps[i].SuccessCount, 1);
    } else {
      EXPECT_EQ(snaps[i].Status, "disconnected");
      EXPECT_FALSE(snaps[i].LastDisconnect.IsZero());
    }
  }
  EXPECT_EQ(connected, 1);

  // A publish is counted on the active endpoint.
  ASSERT_TRUE((*cm)->publishBytes(Context::Background(), "qmhub.t.x", "hi"));
  // Connecting gave 1, so the publish brings the active endpoint to 2.
  for (const auto& s : (*cm)->Snapshot()) {
    if (s.URL == *active) {
      EXPECT_EQ(s.SuccessCount, 2);
    }
  }

  // The JSON form keeps the member order.
  auto j = ParseJSON(snapshotJSON((*cm)->Snapshot()[0]));
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  // Just one of the two time stamps is present after a first connect: the active endpoint has only
  // connected, the others carry only a disconnect time. Which of them is first in the list varies,
  // so the expected keys follow it.
  const bool first_active = (*cm)->Snapshot()[0].URL == *active;
  std::vector<std::string> want = {"url", "status", "circuit",
                                   first_active ? "last_connected" : "last_disconnect"};
  for (const char* k : {"failure_count", "success_count", "latency_p50_ms", "latency_p99_ms"}) {
    want.push_back(k);
  }
  EXPECT_EQ(keys, want);

  EXPECT_TRUE((*cm)->Shutdown(Context::Background()));
  // Polled, so the statuses may still be changing when Shutdown returns.
  EXPECT_TRUE(Eventually([&] {
    for (const auto& s : (*cm)->Snapshot()) {
      if (s.Status != "disconnected") return false;
    }
    return true;
  }));
}

TEST(ConnectionManagerBrokerTest, UnreachableEndpointsFailStart) {
  auto cfg = externalConfig();
  // The ports are only picked and nothing is started on them, so the connects fail and the test
  // runs without nats-server.
  const std::string u1 = "nats://127.0.0.1:" + std::to_string(FreePort());
  const std::string u2 = "nats://127.0.0.1:" + std::to_string(FreePort());
  cfg.URLs = {u1, u2};
  auto cm = NewConnectionManager(logging::Logger::Discard(), cfg);
  ASSERT_TRUE(cm);
  auto st = (*cm)->Start(Context::Background());
  ASSERT_FALSE(st);
  // The two URLs have equal priority and are therefore named in URL order. The picked ports are
  // not known beforehand, so min and max work out the expected order.
  const std::string sorted1 = std::min(u1, u2), sorted2 = std::max(u1, u2);
  const std::string prefix = "nats: connect [" + sorted1 + " " + sorted2 + "]: direct connect \"" +
                             sorted1 + "," + sorted2 + "\": ";
  EXPECT_EQ(st.error().message().rfind(prefix, 0), 0u) << st.error().message();
  // Endpoints record the strategy's own error, without the "nats: connect [...]" part that Start
  // puts in front. The prefix was just checked to begin the message, so its offset is valid in the
  // message too.
  const std::string strategy_err = st.error().message().substr(prefix.find("direct connect"));
  for (const auto& s : (*cm)->Snapshot()) {
    EXPECT_EQ(s.Status, "failed");
    // One failed Start counts once on each endpoint, and a single failure leaves the breaker
    // closed.
    EXPECT_EQ(s.FailureCount, 1);
    EXPECT_EQ(s.LastError, strategy_err);
    EXPECT_EQ(s.Circuit, "closed");
    EXPECT_FALSE(s.LastDisconnect.IsZero());
  }
  // After a failed Start the manager reports "not started" and not "shut down".
  EXPECT_EQ((*cm)->Health(Context::Background()).error().message(),
            "nats: connection manager not started");

  // Through the manager the error comes back unchanged.
  auto m = Manager::New(logging::Logger::Discard(), cfg);
  ASSERT_TRUE(m) << m.error().message();
  auto ms = (*m)->Start(Context::Background());
  ASSERT_FALSE(ms);
  EXPECT_EQ(ms.error().message().rfind("nats: connect [", 0), 0u) << ms.error().message();
}

TEST(ConnectionManagerBrokerTest, StoppedBrokerOpensBreakerAndRecovers) {
  REQUIRE_BROKER();
  auto b = Broker::Start();
  ASSERT_TRUE(b);
  auto cfg = externalConfig();
  cfg.URLs = {b->URL()};
  // Lets the breaker become half-open about a second after the last opening, so recovery is seen
  // soon after the broker continues.
  cfg.CircuitBreaker.OpenDuration = 1 * kSecond;
  ConnectionManagerOptions opts;
  // Frequent probes with a short timeout: failures in a row build up within seconds once the
  // broker stops answering.
  opts.probe_interval = 100 * kMillisecond;
  opts.probe_timeout = 500 * kMillisecond;
  auto cm = NewConnectionManager(logging::Logger::Discard(), cfg, opts);
  ASSERT_TRUE(cm);
  {
    auto st = (*cm)->Start(Context::Background());
    ASSERT_TRUE(st) << st.error().message();
  }
  // Connecting accounts for one success and nothing is published here, so reaching three shows
  // that probes are being answered and counted.
  ASSERT_TRUE(Eventually([&] { return (*cm)->Snapshot()[0].SuccessCount >= 3; }))
      << "probes never succeeded";
  EXPECT_EQ((*cm)->Snapshot()[0].Circuit, "closed");

  // SIGSTOP freezes the broker without closing its sockets. The kernel keeps the TCP connection up
  // while pings go unanswered, which is how the endpoint can be "connected" with an open breaker.
  ASSERT_EQ(::kill(b->sup->Pid(), SIGSTOP), 0);
  ASSERT_TRUE(Eventually([&] { return (*cm)->Snapshot()[0].Circuit == "open"; }));
  auto s = (*cm)->Snapshot()[0];
  EXPECT_GE(s.FailureCount, cfg.CircuitBreaker.FailureThreshold);
  EXPECT_EQ(s.LastError, "rtt probe timeout");
  EXPECT_EQ(s.Status, "connected");  // the connection itself is still up
  // Health goes by the breakers as well as the connection: with the only endpoint's breaker open
  // it fails, although the status is still "connected".
  EXPECT_EQ((*cm)->Health(Context::Background()).error().message(),
            "nats: all endpoint circuit breakers are open");

  ASSERT_EQ(::kill(b->sup->Pid(), SIGCONT), 0);
  // Both conditions must hold in the same poll. A good health answer alone would not show that the
  // breaker had gone all the way back to closed.
  EXPECT_TRUE(Eventually([&] {
    return (*cm)->Health(Context::Background()).has_value() &&
           (*cm)->Snapshot()[0].Circuit == "closed";
  })) << (*cm)->Snapshot()[0].Circuit;
  EXPECT_TRUE((*cm)->Shutdown(Context::Background()));
}

TEST(ConnectionManagerBrokerTest, KilledActiveBrokerFailsOverToTheOther) {
  REQUIRE_BROKER();
  auto b1 = Broker::Start(), b2 = Broker::Start();
  ASSERT_TRUE(b1 && b2);
  auto cfg = externalConfig();
  cfg.URLs = {b1->URL(), b2->URL()};
  Captured cap;
  auto cm = NewConnectionManager(cap.log, cfg);
  ASSERT_TRUE(cm);
  {
    auto st = (*cm)->Start(Context::Background());
    ASSERT_TRUE(st) << st.error().message();
  }
  auto active = (*cm)->ActiveEndpoint();
  ASSERT_TRUE(active);
  // Either broker may have been chosen at start, so the roles are assigned from the active
  // endpoint.
  Broker& victim = *active == b1->URL() ? *b1 : *b2;
  Broker& survivor = *active == b1->URL() ? *b2 : *b1;

  ASSERT_EQ(::kill(victim.sup->Pid(), SIGKILL), 0);
  // Waits for the new endpoint and for the log record, because the records are read below and need
  // not appear at the same moment as the switch.
  ASSERT_TRUE(Eventually([&] {
    auto now = (*cm)->ActiveEndpoint();
    return now && *now == survivor.URL() && !cap.Records("nats endpoint reconnected").empty();
  }));
  auto disc = cap.Records("nats endpoint disconnected");
  ASSERT_FALSE(disc.empty());
  // The disconnect record has to name the endpoint that was lost, and the reconnect record the one
  // that took over.
  EXPECT_EQ(disc[0]["active"], victim.URL());
  auto rec = cap.Records("nats endpoint reconnected");
  EXPECT_EQ(rec.back()["active"], survivor.URL());
  for (const auto& s : (*cm)->Snapshot()) {
    if (s.URL == victim.URL()) {
      EXPECT_EQ(s.Status, "disconnected");
      EXPECT_GE(s.FailureCount, 1);
    } else {
      EXPECT_EQ(s.Status, "connected");
    }
  }
  EXPECT_TRUE((*cm)->Health(Context::Background()));
  // Shows that the switched connection carries traffic and does not merely report itself healthy.
  EXPECT_TRUE((*cm)->publishBytes(Context::Background(), "qmhub.t.x", "after"));
}

// Runs openssl with args; false (and a test failure) when it does not succeed.
bool openssl(std::vector<std::string> args) {
  // Goes through the project's process runner with a separate argument list, so paths need no
  // shell quoting.
  RunOptions o;
  o.program = "openssl";
  o.args = std::move(args);
  auto r = Run(Context::Background(), o);
  if (!r || !r->Success()) {
    // If openssl ran and failed, its own error output is shown; if it could not be run, the
    // runner's error is shown.
    ADD_FAILURE() << "openssl " << o.args[0] << ": " << (r ? r->stderr_data : r.error().message());
    return false;
  }
  return true;
}

// A test CA and a server certificate for 127.0.0.1 signed by it.
bool makeCerts(const TempDir& dir) {
  const std::string ec = "ec_paramgen_curve:prime256v1";
  // Clients match an IP address against the certificate's subject alternative names, so the
  // address has to be listed there as an IP entry and the common name alone will not do.
  if (!WriteFile(dir / "ext.cnf", "subjectAltName=IP:127.0.0.1\n", 0600)) return false;
  // The order is fixed by the files: the CA key and certificate come first, then the server key
  // and signing request, and the last command signs the request with the CA. The chain stops at
  // the first failure. -nodes leaves the keys without a passphrase, so nothing prompts.
  return openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout",
                  dir / "ca.key", "-out", dir / "ca.pem", "-days", "1", "-subj",
                  "/CN=qmhub test ca"}) &&
         openssl({"req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", dir / "srv.key",
                  "-out", dir / "srv.csr", "-subj", "/CN=127.0.0.1"}) &&
         openssl({"x509", "-req", "-in", dir / "srv.csr", "-CA", dir / "ca.pem", "-CAkey",
                  dir / "ca.key", "-CAcreateserial", "-out", dir / "srv.pem", "-days", "1",
                  "-extfile", dir / "ext.cnf"});
}

TEST(ConnectionManagerBrokerTest, TLSEndpointConnectsThroughTheTLSStrategy) {
  REQUIRE_BROKER();
  QMHUB_NEED(LookPath("openssl"), "openssl not on PATH");
  TempDir dir;
  ASSERT_TRUE(makeCerts(dir));
  auto b = Broker::Start({"--tls", "--tlscert", dir / "srv.pem", "--tlskey", dir / "srv.key"});
  ASSERT_TRUE(b);
  auto cfg = externalConfig();
  // The tls scheme in the URL is what selects the TLS strategy.
  const std::string url = b->URL("tls");
  cfg.URLs = {url};

  // The client's default trust does not know the test CA: the handshake
  // fails, and the error shows the TLS strategy made the attempt.
  {
    auto cm = NewConnectionManager(logging::Logger::Discard(), cfg);
    ASSERT_TRUE(cm);
    auto st = (*cm)->Start(Context::Background());
    ASSERT_FALSE(st);
    const std::string want = "nats: connect [" + url + "]: tls connect \"" + url + "\": ";
    EXPECT_EQ(st.error().message().rfind(want, 0), 0u) << st.error().message();
  }

  ConnectionManagerOptions opts;
  // Names the test CA as trusted and leaves the other two settings empty. The broker is the same
  // as before, so this trust is what makes the second attempt succeed.
  opts.tls = TLSSettings{dir / "ca.pem", "", ""};
  auto cm = NewConnectionManager(logging::Logger::Discard(), cfg, opts);
  ASSERT_TRUE(cm);
  {
    auto st = (*cm)->Start(Context::Background());
    ASSERT_TRUE(st) << st.error().message();
  }
  EXPECT_TRUE((*cm)->Health(Context::Background()));
  auto snaps = (*cm)->Snapshot();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].Status, "connected");
  EXPECT_TRUE((*cm)->publishBytes(Context::Background(), "qmhub.t.tls", "x"));
  EXPECT_TRUE((*cm)->Shutdown(Context::Background()));
}

TEST(ExternalManagerTest, PublishSubscribeHealthAndSnapshots) {
  REQUIRE_BROKER();
  auto b = Broker::Start();
  ASSERT_TRUE(b);
  auto cfg = externalConfig();
  cfg.URLs = {b->URL()};
  cfg.ClusterName = "ext";
  auto m = Manager::New(logging::Logger::Discard(), cfg);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE((*m)->Start(Context::Background()));
  EXPECT_TRUE((*m)->Health(Context::Background()));
  EXPECT_EQ((*m)->Detail(), "connected (external, " + b->URL() + ")");
  EXPECT_EQ((*m)->ClientURL(), b->URL());

  // Atomic because the handler may run on a client thread while the test thread polls the count.
  std::atomic<int> got{0};
  // In NATS ">" stands for one or more further tokens, so this catches every subject below the
  // prefix, the agent command subject included.
  auto sub = (*m)->Subscribe((*m)->Subjects().Prefix() + ".>",
                             [&](const Context&, std::string_view, const envelope::Envelope&) {
                               ++got;
                               return Ok();
                             });
  ASSERT_TRUE(sub) << sub.error().message();
  auto env = envelope::New(R"({"k":1})", (*m)->Subjects().Prefix(), envelope::WithMessageID("m-1"));
  ASSERT_TRUE(
      (*m)->PublishEnvelope(Context::Background(), (*m)->Subjects().AgentCommand("a1"), env));
  EXPECT_TRUE(Eventually([&] { return got.load() == 1; }));
  auto snaps = (*m)->EndpointSnapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].Status, "connected");
  // One success from connecting and one from the publish; probes may add more, hence no exact
  // count.
  EXPECT_GE(snaps[0].SuccessCount, 2);

  ASSERT_TRUE((*m)->Shutdown(Context::Background()));
  // After Shutdown the manager answers with its own message, not that of the connection manager
  // below it, and it no longer lists endpoints.
  EXPECT_EQ((*m)->Health(Context::Background()).error().message(), "nats: shut down");
  EXPECT_TRUE((*m)->EndpointSnapshots().empty());
}


// The broker goes away after the client has given up reconnecting (no
// reconnect attempts): the closed connection is made again with the
// back-off once a broker answers on the address, the subscription is made
// again on it, and both the close and the new connection are warned of.
TEST(ExternalManagerTest, AClosedConnectionIsMadeAgainWithItsSubscriptions) {
  REQUIRE_BROKER();
  auto b = Broker::Start();
  ASSERT_TRUE(b);
  // Kept apart because b is reset below, and the replacement broker must listen on the same port
  // for the configured URL to reach it.
  const int port = b->port;
  auto cfg = externalConfig();
  cfg.URLs = {b->URL()};
  cfg.MaxReconnects = 0;
  Captured cap;
  auto m = Manager::New(cap.log, cfg);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE((*m)->Start(Context::Background()));
  std::atomic<int> got{0};
  auto sub = (*m)->Subscribe((*m)->Subjects().Prefix() + ".>",
                             [&](const Context&, std::string_view, const envelope::Envelope&) {
                               ++got;
                               return Ok();
                             });
  ASSERT_TRUE(sub) << sub.error().message();

  ASSERT_TRUE(b->sup->Stop());
  b.reset();
  // The replacement may only start after the client has closed its connection. Started earlier, it
  // could be reached before the close this test is about.
  ASSERT_TRUE(Eventually([&] { return cap.Has("nats connection closed"); }));
  EXPECT_FALSE((*m)->Health(Context::Background()));
  b = Broker::Start({}, port);
  ASSERT_TRUE(b);
  ASSERT_TRUE(Eventually([&] { return (*m)->Health(Context::Background()).has_value(); }));
  // The new connection answers health checks before its warning is written.
  EXPECT_TRUE(Eventually([&] { return cap.Has("nats connection made again"); }));
  // Healthy does not yet mean subscribed again, and a core NATS message without a subscriber is
  // not kept. So the test goes on publishing, with a new message ID each time so that no try
  // repeats an earlier one, until one arrives.
  int n = 0;
  EXPECT_TRUE(Eventually([&] {
    auto env = envelope::New(R"({"k":1})", (*m)->Subjects().Prefix(),
                             envelope::WithMessageID("m-" + std::to_string(++n)));
    (void)(*m)->PublishEnvelope(Context::Background(), (*m)->Subjects().AgentCommand("a1"), env);
    // Gives the message just sent time to arrive before the count is read. More than one may get
    // through, so the check is for at least one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return got.load() > 0;
  }));
  ASSERT_TRUE((*m)->Shutdown(Context::Background()));
}

}  // namespace
}  // namespace qmhub::nats
