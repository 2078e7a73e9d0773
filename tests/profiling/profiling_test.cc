/*
 * Runs the profiling server on loopback ports and checks it from outside over HTTP, along with its
 * settings and its start and stop rules. ProfilingTest gives each of its tests a started server on
 * a fresh port and stops it afterwards; tests that need other options build their own with New.
 * The CPU profiler and the mutex and block rates belong to the whole process, not to one server.
 * Tests that check the rates therefore set known values first, and these tests must not run side
 * by side in one process.
 */
#include "profiling/profiling.h"

#include <arpa/inet.h>
#include <gperftools/profiler.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "kit/files.h"
#include "kit/proc_testing.h"
#include "kit/process.h"
#include "logging/logger.h"
#include "kit/service_testing.h"

namespace qmhub::profiling {
namespace {

using namespace std::chrono_literals;

// A port nobody listens on right now (bound once, then released).
int freePort(int family = AF_INET) {
  // Gives -1 when the address family is not available, which the IPv6 test uses to skip itself.
  int fd = socket(family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int port = -1;
  if (family == AF_INET) {
    // The zeroed address asks for port 0, which makes the kernel pick a free one. The getsockname
    // call then reads back the number chosen, in network byte order, hence the ntohs.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t len = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin6_port);
    }
  }
  // The socket never listened or connected, so closing it lets the server bind the same number at
  // once. Nothing reserves the port from here on, so callers should use it soon.
  close(fd);
  return port;
}

// Starts from the defaults and sets just what an enabled server needs, so a test can change one
// field and know that this field causes the outcome.
Options enabled(int port) {
  Options o;
  o.Enabled = true;
  o.Host = "127.0.0.1";
  o.Port = port;
  return o;
}

class ProfilingTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the tests can rely on a server that is
  // listening on port_.
  void SetUp() override {
    port_ = freePort();
    auto s = New(enabled(port_), &log_);
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    ASSERT_TRUE(srv_.Start(Context::Background()));
    EXPECT_EQ(srv_.Addr(), "127.0.0.1:" + std::to_string(port_));
  }
  // Also runs after tests that have stopped the server themselves, which works because a repeated
  // Stop succeeds.
  void TearDown() override { EXPECT_TRUE(srv_.Stop(Context::Background())); }

  // Returns a new client for each call, so a request on another thread shares no connection with
  // the test. The long read timeout is needed because a CPU profile is answered only after its
  // sampling time has passed.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(120, 0);
    return c;
  }

  // Declared before srv_, which was given its address: members are destroyed in reverse order, so
  // the logger outlives the server.
  logging::Logger log_ = logging::Logger::Discard();
  int port_ = 0;
  Server srv_;
};

// Disabled profiling is not an error. New succeeds and returns a server that is not present, whose
// Start and Stop succeed without doing anything, so callers need no special case. A
// default-constructed Server behaves the same.
TEST(Profiling, DisabledGivesAnAbsentServer) {
  auto s = New(Options{}, nullptr);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Present());
  EXPECT_TRUE(s->Start(Context::Background()));
  EXPECT_TRUE(s->Addr().empty());
  EXPECT_TRUE(s->Stop(Context::Background()));
  Server absent;
  EXPECT_TRUE(absent.Start(Context::Background()));
  EXPECT_TRUE(absent.Stop(Context::Background()));
}

// Each case breaks one field of otherwise valid options, and the message must name that setting
// and its value. Ports 0 and 65536 lie just outside the range at either end, and -1500ms is
// printed as -1.5s.
TEST(Profiling, RefusesInvalidSettings) {
  struct Case {
    void (*edit)(Options&);
    const char* error;
  } cases[] = {
      {[](Options& o) { o.Host = ""; },
       "profiling: invalid config: profiling.host: must not be empty when enabled"},
      {[](Options& o) { o.Port = 0; },
       "profiling: invalid config: profiling.port: must be in [1,65535], got 0"},
      {[](Options& o) { o.Port = 65536; },
       "profiling: invalid config: profiling.port: must be in [1,65535], got 65536"},
      {[](Options& o) { o.MutexProfileFraction = -1; },
       "profiling: invalid config: profiling.mutexprofilefraction: must be >= 0, got -1"},
      {[](Options& o) { o.BlockProfileRate = -2; },
       "profiling: invalid config: profiling.blockprofilerate: must be >= 0, got -2"},
      {[](Options& o) { o.ShutdownTimeout = -1500ms; },
       "profiling: invalid config: profiling.shutdowntimeout: must be >= 0, got -1.5s"},
  };
  for (const auto& c : cases) {
    // The port is never bound, because New refuses the options before there is a server to start.
    Options o = enabled(6060);
    c.edit(o);
    auto s = New(o, nullptr);
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error().message(), c.error);
  }
}

TEST_F(ProfilingTest, StartsOnceStopsOnceAndStartsAgain) {
  // SetUp has already started the server, so this is the second Start. It must fail with the
  // sentinel error and leave the running server alone.
  auto again = srv_.Start(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kErrAlreadyStarted));
  EXPECT_EQ(again.error().message(), "profiling: already started");

  ASSERT_TRUE(srv_.Stop(Context::Background()));
  EXPECT_TRUE(srv_.Addr().empty());
  EXPECT_TRUE(srv_.Stop(Context::Background()));       // a second Stop is fine
  // The result is false because no connection could be made; an error status from a live server
  // would still count as a result.
  EXPECT_FALSE(client().Get("/debug/pprof/cmdline"));  // nothing listens

  ASSERT_TRUE(srv_.Start(Context::Background()));  // listens anew
  auto res = client().Get("/debug/pprof/cmdline");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(ProfilingTest, ServesItsRoutesAndNothingElse) {
  // The running program's own file name must appear in the command line that the server reports.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string contains;
  } cases[] = {
      {"GET", "/metrics", 404, "404 page not found"},
      {"GET", "/debug/pprof", 404, ""},
      {"GET", "/debug/pprof/", 200, "<a href=\"profile\">profile</a>"},
      {"POST", "/debug/pprof/", 200, "/debug/pprof/"},  // any method
      {"GET", "/debug/pprof/cmdline", 200, self},
      {"GET", "/debug/pprof/goroutine", 501,
       "profiling: the goroutine profile is not available in this runtime"},
      {"GET", "/debug/pprof/mutex", 501, "not available in this runtime"},
      {"GET", "/debug/pprof/trace", 501,
       "profiling: execution traces are not available in this runtime"},
      {"GET", "/debug/pprof/nonsense", 404, "profiling: unknown profile"},
      {"GET", "/debug/pprof/profile?seconds=abc", 400,
       "profiling: seconds must be a positive integer"},
      {"GET", "/debug/pprof/symbol", 200, "num_symbols: 1"},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.path);
    // Any method other than GET is sent as a POST, so a case with a third method needs a new
    // branch here.
    auto res = std::string(k.method) == "GET" ? c.Get(k.path) : c.Post(k.path, "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status);
    EXPECT_NE(res->body.find(k.contains), std::string::npos) << res->body;
  }

  // The heap profile needs tcmalloc, which this test program does not use.
  auto heap = c.Get("/debug/pprof/heap");
  ASSERT_TRUE(heap);
  EXPECT_EQ(heap->status, 501);
  EXPECT_EQ(heap->body,
            "profiling: heap profiles need the tcmalloc allocator, which this process does not "
            "use\n");

  // Symbol look-up of an address in a shared library.
  char addrs[64];
  // Sends two addresses joined by a plus sign: the real one of getpid and 0x1, which belongs to no
  // function. The # flag adds the 0x prefix that the answer repeats.
  std::snprintf(addrs, sizeof(addrs), "%#llx+0x1",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&getpid)));
  auto sym = c.Post("/debug/pprof/symbol", addrs, "text/plain");
  ASSERT_TRUE(sym);
  // One line for the address that has a symbol (libc may name an alias of
  // getpid); none for 0x1.
  std::string want = std::string(addrs, std::strchr(addrs, '+')) + " ";
  // The newline in front makes the address match only at the start of a line after the first.
  size_t at = sym->body.find("\n" + want);
  ASSERT_NE(at, std::string::npos) << sym->body;
  // Skips the newline and the address with its space, so what remains begins with the symbol name.
  std::string line = sym->body.substr(at + 1 + want.size());
  EXPECT_NE(line.find("getpid"), std::string::npos) << sym->body;
  // Two newlines mean the num_symbols line and one symbol line; a third would show that 0x1 had
  // been given a line too.
  EXPECT_EQ(std::count(sym->body.begin(), sym->body.end(), '\n'), 2) << sym->body;
}

// Burns CPU until stopped, so the profile has samples.
class Spinner {
 public:
  Spinner()
      : t_([this] {
          // Volatile keeps the compiler from dropping a computation whose result nobody reads.
          volatile uint64_t x = 0;
          while (!stop_.load(std::memory_order_relaxed)) x = x * 31 + 7;
        }) {}
  // The thread must be joined before t_ is destroyed, since destroying a joinable std::thread ends
  // the program.
  ~Spinner() {
    stop_ = true;
    t_.join();
  }

 private:
  // Must stay declared before t_. Members are initialised in this order, and the thread reads the
  // flag as soon as it starts.
  std::atomic<bool> stop_{false};
  std::thread t_;
};

TEST_F(ProfilingTest, CpuProfileIsReadableAndTakenOneAtATime) {
  Spinner spin;
  // Runs on its own thread because the request blocks for the whole 3 seconds, and the second
  // request has to arrive within that time.
  auto first = std::async(std::launch::async,
                          [this] { return client().Get("/debug/pprof/profile?seconds=3"); });
  // Wait until the first request has the profiler running.
  ProfilerState state{};
  // Polls every millisecond for at least 30 s in total. It also gives up once the first request
  // has ended, so an early failure is reported by the assertion below instead of by a long wait.
  for (int i = 0; i < 30000; ++i) {
    ProfilerGetCurrentState(&state);
    if (state.enabled || first.wait_for(0ms) == std::future_status::ready) break;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(state.enabled) << "the first profile never started";
  // The profiler serves one user at a time, so this request is refused at once, and the first must
  // still finish with a complete profile.
  auto second = client().Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 500);
  EXPECT_EQ(second->body,
            "profiling: could not enable CPU profiling: cpu profiling already in use\n");

  auto res = first.get();
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  const std::string& prof = res->body;
  // The profiler's binary header: five machine words 0, 3, 0, period, 0.
  ASSERT_GE(prof.size(), 5 * sizeof(uintptr_t));
  uintptr_t hdr[5];
  // Copying avoids reading words directly from string bytes. The words have the size of a pointer,
  // so the header takes 40 bytes on a 64-bit machine.
  std::memcpy(hdr, prof.data(), sizeof(hdr));
  EXPECT_EQ(hdr[0], 0u);
  EXPECT_EQ(hdr[1], 3u);
  EXPECT_EQ(hdr[2], 0u);
  EXPECT_GT(hdr[3], 0u);
  EXPECT_EQ(hdr[4], 0u);

  auto pprof = LookPath("google-pprof");
  if (!pprof) pprof = LookPath("pprof");
  QMHUB_NEED(pprof, "google-pprof is not installed (package google-perftools); only the "
                    "profile header was checked");
  qmhub::testing::TempDir scratch;
  std::string path = scratch / "cpu.prof";
  ASSERT_TRUE(WriteFile(path, prof, 0600));
  RunOptions ro;
  ro.program = *pprof;
  // The link is resolved here, in the test process, because /proc/self/exe opened by the child
  // would name the child's own program. The profile holds bare addresses, and pprof needs the
  // executable that produced them.
  ro.args = {"--text", std::filesystem::read_symlink("/proc/self/exe").string(), path};
  ro.timeout = Duration(std::chrono::seconds(120));
  auto run = qmhub::Run(Context::Background(), ro);
  std::filesystem::remove(path);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->exit_code, 0) << run->stderr_data;
  EXPECT_NE(run->stdout_data.find("Total:"), std::string::npos)
      << run->stdout_data << run->stderr_data;
}

TEST(Profiling, BusyPortFailsStartAndChangesNothing) {
  int port = freePort();
  Options o = enabled(port);
  // A rate that would be noticed if the failed Start left it in force.
  o.BlockProfileRate = 3;
  auto holder = New(enabled(port), nullptr);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Start(Context::Background()));
  // Set after the holder has started, so the rate is known to be 0 just before the attempt that
  // must fail.
  SetBlockProfileRate(0);

  auto s = New(o, nullptr);
  ASSERT_TRUE(s);
  auto st = s->Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "profiling: listen 127.0.0.1:" + std::to_string(port) + ": Address already in use");
  EXPECT_EQ(BlockProfileRate(), 0);
  EXPECT_TRUE(s->Stop(Context::Background()));  // it never started
  EXPECT_TRUE(holder->Stop(Context::Background()));
}

TEST(Profiling, ListensOnIPv6LoopbackInBrackets) {
  int port = freePort(AF_INET6);
  // Without IPv6 the helper returns -1, and the test is skipped rather than failed.
  if (port <= 0) GTEST_SKIP() << "no IPv6 loopback here";
  Options o = enabled(port);
  o.Host = "::1";
  auto s = New(o, nullptr);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Start(Context::Background()));
  // The host is configured without brackets and Addr adds them, since otherwise the colon before
  // the port could not be told from those in the address.
  EXPECT_EQ(s->Addr(), "[::1]:" + std::to_string(port));
  httplib::Client c("::1", port);
  auto res = c.Get("/metrics");
  ASSERT_TRUE(res);
  // Even a 404 proves that the server is reachable over IPv6.
  EXPECT_EQ(res->status, 404);
  EXPECT_TRUE(s->Stop(Context::Background()));
}

TEST(Profiling, RuntimeSettingsAreAppliedAndPutBack) {
  // A configured 0 leaves that setting alone, separately for each of the two. In the second row
  // the block rate goes from 4 to 1 and ends at 0, not 4, while the mutex fraction stays 7. In the
  // third the fraction goes from 2 to 5 and back to 2. So only the fraction is restored; a block
  // rate that was applied is switched off.
  struct Case {
    int64_t mutex_fraction, block_rate;  // configured
    int64_t mutex_before, block_before;  // the runtime's before Start
    int64_t mutex_during, block_during;
    int64_t mutex_after, block_after;
  } cases[] = {
      {0, 0, 7, 9, 7, 9, 7, 9},  // both 0: untouched
      {0, 1, 7, 4, 7, 1, 7, 0},  // blocking off after Stop, even though it was on
      {5, 0, 2, 0, 5, 0, 2, 0},  // the fraction returns to its earlier value
      {5, 2, 3, 0, 5, 2, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.mutex_fraction << "/" << c.block_rate);
    SetMutexProfileFraction(c.mutex_before);
    SetBlockProfileRate(c.block_before);
    Options o = enabled(freePort());
    o.MutexProfileFraction = c.mutex_fraction;
    o.BlockProfileRate = c.block_rate;
    auto s = New(o, nullptr);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Start(Context::Background()));
    // A negative argument changes nothing and returns the current fraction, so this call only
    // reads it.
    EXPECT_EQ(SetMutexProfileFraction(-1), c.mutex_during);
    EXPECT_EQ(BlockProfileRate(), c.block_during);
    ASSERT_TRUE(s->Stop(Context::Background()));
    EXPECT_EQ(SetMutexProfileFraction(-1), c.mutex_after);
    EXPECT_EQ(BlockProfileRate(), c.block_after);
  }
  // The settings outlive the servers, so both are cleared for whatever test runs next in this
  // process.
  SetMutexProfileFraction(0);
  SetBlockProfileRate(0);
}

}  // namespace
}  // namespace qmhub::profiling
