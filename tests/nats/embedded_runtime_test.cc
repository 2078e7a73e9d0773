// The embedded broker's run-time directories: what a server killed with
// SIGKILL leaves behind is removed at the next start, and the directory of a
// server that still runs is never touched. The other server is a process of
// its own (this test program run again as a child), so the lock it holds is
// another process's, as it would be for a second qmhub-server.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/files.h"
#include "kit/proc_testing.h"
#include "kit/process.h"
#include "logging/capture_testing.h"
#include "nats/embedded.h"

namespace qmhub::nats {
namespace {

using qmhub::testing::Eventually;
using qmhub::testing::FreePort;
using qmhub::testing::ProcessRunning;
using qmhub::testing::TempDir;
using qmhub::testing::WaitGone;

constexpr const char* kParentEnv = "QMHUB_NATS_RUNTIME_TEST_PARENT";
constexpr const char* kPortEnv = "QMHUB_NATS_RUNTIME_TEST_PORT";

// The run-time directories under parent.
std::vector<std::string> runtimeDirs(const std::string& parent) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(parent, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("qmhub-nats-") && e.is_directory()) out.push_back(e.path().string());
  }
  return out;
}

bool hasPortsFile(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string().ends_with(".ports")) return true;
  }
  return false;
}

// Runs only as the child of the tests below: a second server's broker, up
// until the process is killed.
TEST(EmbeddedRuntimeChild, StartAndWait) {
  const char* parent = std::getenv(kParentEnv);
  const char* port = std::getenv(kPortEnv);
  if (parent == nullptr || port == nullptr) GTEST_SKIP() << "helper of EmbeddedRuntimeDirTest";
  EmbeddedOptions o;
  o.port = std::atoi(port);
  o.jetstream = false;
  o.runtime_parent = parent;
  auto b = EmbeddedBroker::Start(Context::Background(), o, logging::Logger::Discard());
  ASSERT_TRUE(b) << b.error().message();
  for (;;) ::pause();
}

// Another server with its broker up, its run-time directory under parent.
struct OtherServer {
  pid_t pid = -1;
  std::string dir;     // its run-time directory
  pid_t broker = 0;    // its nats-server

  explicit OtherServer(const std::string& parent) {
    const int port = FreePort();
    pid = ::fork();
    if (pid == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::setenv(kParentEnv, parent.c_str(), 1);
      ::setenv(kPortEnv, std::to_string(port).c_str(), 1);
      ::execl("/proc/self/exe", "nats_test", "--gtest_filter=EmbeddedRuntimeChild.StartAndWait",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const bool up = Eventually([&] {
      auto dirs = runtimeDirs(parent);
      auto brokers = qmhub::testing::RunningChildrenNamed(pid, "nats-server");
      if (dirs.size() != 1 || brokers.size() != 1 || !hasPortsFile(dirs[0])) return false;
      dir = dirs[0];
      broker = brokers[0];
      return true;
    });
    if (!up) dir.clear();
  }
  void Kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    if (broker > 0) {
      EXPECT_TRUE(WaitGone(broker)) << "nats-server outlived its server";
    }
  }
  ~OtherServer() { Kill(); }
};

class EmbeddedRuntimeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LookPath("nats-server")) GTEST_SKIP() << "nats-server not on PATH";
  }
  // Starts a broker of this process with its run-time directory under the
  // test's parent directory.
  Result<std::unique_ptr<EmbeddedBroker>> startOwn() {
    EmbeddedOptions o;
    o.port = FreePort();
    o.jetstream = false;
    o.runtime_parent = parent_.path();
    return EmbeddedBroker::Start(Context::Background(), o, cap_.log);
  }
  TempDir parent_;
  qmhub::testing::CapturedLog cap_;
};

TEST_F(EmbeddedRuntimeDirTest, AKilledServersDirectoryIsRemovedAtTheNextStart) {
  OtherServer other(parent_.path());
  ASSERT_FALSE(other.dir.empty()) << "the other server never brought its broker up";
  other.Kill();
  ASSERT_TRUE(FileExists(other.dir)) << "SIGKILL leaves the directory behind";

  // Directories made by an older server, which had no lock file: removed
  // only when they hold our configuration and their broker is gone.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(dead, &status, 0), dead);
  const std::string conf = "# Written by qmhub-server at every start of its embedded broker.\n";
  struct Legacy {
    std::string name;
    std::string conf;  // empty: none
    pid_t ports_pid;   // 0: no ports file
    bool removed;
  };
  const std::vector<Legacy> legacy = {
      {"qmhub-nats-olddead", conf, dead, true},
      {"qmhub-nats-oldlive", conf, ::getpid(), false},  // its broker (pid) still runs
      {"qmhub-nats-noports", conf, 0, false},           // cannot tell
      {"qmhub-nats-notours", "port: 4222\n", dead, false},
      {"qmhub-nats-empty", "", 0, false},  // being made right now, as far as we can tell
  };
  for (const auto& l : legacy) {
    const std::string d = parent_ / l.name;
    ASSERT_TRUE(MakeDirs(d, 0700));
    if (!l.conf.empty()) {
      ASSERT_TRUE(WriteFile(d + "/nats-server.conf", l.conf, 0600));
    }
    if (l.ports_pid > 0) {
      ASSERT_TRUE(WriteFile(d + "/nats-server_" + std::to_string(l.ports_pid) + ".ports",
                            "{}", 0600));
    }
  }
  // Not a directory: never touched.
  ASSERT_TRUE(WriteFile(parent_ / "qmhub-nats-file", "x", 0600));

  auto own = startOwn();
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_FALSE(FileExists(other.dir)) << other.dir;
  for (const auto& l : legacy) {
    EXPECT_EQ(FileExists(parent_ / l.name), !l.removed) << l.name;
  }
  EXPECT_TRUE(FileExists(parent_ / "qmhub-nats-file"));
  EXPECT_TRUE(cap_.Has("nats embedded server: removed run-time directories of servers that ended"));
  // Its own directory is the one more that exists now.
  EXPECT_EQ(runtimeDirs(parent_.path()).size(), 1 + 4u);
  EXPECT_TRUE((*own)->Shutdown(Context::Clock::now() + std::chrono::seconds(10)));
}

TEST_F(EmbeddedRuntimeDirTest, TheDirectoryOfAServerThatRunsIsKept) {
  OtherServer other(parent_.path());
  ASSERT_FALSE(other.dir.empty()) << "the other server never brought its broker up";
  auto own = startOwn();
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_TRUE(FileExists(other.dir));
  EXPECT_TRUE(hasPortsFile(other.dir));
  EXPECT_TRUE(ProcessRunning(other.broker));
  EXPECT_EQ(runtimeDirs(parent_.path()).size(), 2u);
  EXPECT_FALSE(cap_.Has("nats embedded server: removed run-time directories of servers that ended"));
  // And the directory of this process's own broker survives a start of
  // another broker beside it (as a restart of the broker does).
  auto second = startOwn();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(runtimeDirs(parent_.path()).size(), 3u);
  EXPECT_TRUE((*second)->Shutdown(Context::Clock::now() + std::chrono::seconds(10)));
  EXPECT_TRUE((*own)->Shutdown(Context::Clock::now() + std::chrono::seconds(10)));
  second->reset();
  own->reset();
  EXPECT_EQ(runtimeDirs(parent_.path()).size(), 1u);
  EXPECT_TRUE(FileExists(other.dir));
}

}  // namespace
}  // namespace qmhub::nats
