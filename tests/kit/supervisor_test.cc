/*
 * Runs real processes under a Supervisor and checks how they start, become ready, end and get
 * reported. A typical test fills SupervisorOptions through a small helper, builds the supervisor
 * with make, calls Start, which returns once the ready probe holds or the attempt has failed, and
 * then reads Exited after the child has ended. The children sleep for 1000 seconds unless told to
 * exit, so an end seen earlier comes from the supervisor or the test.
 */
#include "kit/supervisor.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "kit/files.h"
#include "kit/proc_testing.h"
#include "kit/process.h"

namespace qmhub {
namespace {

using testing::Eventually;
using testing::ProcessRunning;
using testing::TempDir;
using testing::WaitGone;

// Collects the lines the supervisor hands to its sink.
struct Lines {
  // Guards lines, so the sink may run on another thread while a test polls has().
  std::mutex mu;
  std::vector<std::string> lines;
  // The returned function keeps a pointer to this object, so Lines must outlive whatever holds the
  // sink. Tests declare it before the supervisor, which is then destroyed first.
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    };
  }
  bool has(const std::string& l) {
    std::lock_guard lk(mu);
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  }
};

// With sh -c, the word after the script becomes $0. The extra "sh" fills that place, so args start
// at $1.
SupervisorOptions shellChild(const std::string& script, std::vector<std::string> args = {}) {
  SupervisorOptions o;
  o.name = "test-child";
  o.program = "/bin/sh";
  o.args = {"-c", script, "sh"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  return o;
}

// Leaves name empty; the error text in StartErrors then shows the program in its place.
SupervisorOptions prog(std::string program, std::vector<std::string> args = {},
                       std::string dir = "") {
  SupervisorOptions o;
  o.program = std::move(program);
  o.args = std::move(args);
  o.dir = std::move(dir);
  return o;
}

// Returns null after recording the failure, so callers assert on the pointer before they use it.
std::unique_ptr<Supervisor> make(SupervisorOptions o) {
  auto s = Supervisor::New(std::move(o));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

TEST(SupervisorTest, ReadyByProbeThenStoppedBySigterm) {
  TempDir dir;
  const std::string ready = dir / "ready";
  Lines out;
  // The exec puts sleep in the shell's place under the same pid, so SIGTERM reaches it directly.
  // Both echoes run before the touch that signals readiness.
  auto o = shellChild("echo hello; echo to-stderr >&2; touch \"$1\"; exec sleep 1000", {ready});
  o.ready = [&] { return FileExists(ready); };
  o.log = out.sink();
  // Shared with the callback, which holds its own reference and so stays valid however long the
  // supervisor keeps it.
  auto exits = std::make_shared<std::vector<ExitInfo>>();
  auto exits_mu = std::make_shared<std::mutex>();
  o.on_exit = [exits, exits_mu](const ExitInfo& e) {
    std::lock_guard lk(*exits_mu);
    exits->push_back(e);
  };
  auto s = make(std::move(o));
  ASSERT_TRUE(s);
  auto st = s->Start(Context::Background());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(FileExists(ready));
  EXPECT_TRUE(s->Running());
  pid_t pid = s->Pid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::getpgid(pid), pid) << "the child leads its own process group";
  // Being ready says nothing about whether the output has been read yet, so this polls instead of
  // checking once.
  EXPECT_TRUE(Eventually([&] { return out.has("hello") && out.has("to-stderr"); }));
  EXPECT_FALSE(s->Start(Context::Background()).has_value()) << "Start is effective once";

  ASSERT_TRUE(s->Stop().has_value());
  EXPECT_FALSE(s->Running());
  // Pid() falls back to 0 once the child has ended, which is why pid was saved before Stop.
  EXPECT_EQ(s->Pid(), 0);
  auto ended = s->Exited();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->signal, SIGTERM);
  EXPECT_EQ(ended->String(), "signal: terminated");
  EXPECT_FALSE(ProcessRunning(pid));
  {
    std::lock_guard lk(*exits_mu);
    ASSERT_EQ(exits->size(), 1u);
    EXPECT_EQ(exits->front().pid, pid);
  }
  // Waiting after the end returns the recorded exit again.
  auto waited = s->Wait(Context::Background());
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(waited->signal, SIGTERM);
  EXPECT_TRUE(s->Stop().has_value()) << "a second Stop is a no-op";
}

TEST(SupervisorTest, EarlyExitNamesStatusAndLastOutput) {
  auto o = shellChild("echo 'listen tcp :4222: address already in use' >&2; exit 3");
  // The probe never holds, so the child's own exit is what ends Start here.
  o.ready = [] { return false; };
  o.tail_lines = 5;
  auto s = make(std::move(o));
  ASSERT_TRUE(s);
  auto st = s->Start(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st, kErrSupervisorExited));
  EXPECT_EQ(
      st.error().message(),
      "supervisor test-child: /bin/sh exited before it was ready: exit status 3; last output:\n"
      "listen tcp :4222: address already in use");
  EXPECT_FALSE(s->Running());
  EXPECT_TRUE(s->Stop().has_value());
}

TEST(SupervisorTest, NotReadyInTimeIsKilled) {
  auto o = shellChild("echo waiting; exec sleep 1000");
  o.ready = [] { return false; };
  // 300 ms at one probe every 20 ms leaves room for about 15 probes before Start gives up.
  o.ready_timeout = std::chrono::milliseconds(300);
  o.probe_interval = std::chrono::milliseconds(20);
  auto s = make(std::move(o));
  ASSERT_TRUE(s);
  auto st = s->Start(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st, kErrSupervisorNotReady)) << st.error().message();
  EXPECT_EQ(st.error().message(),
            "supervisor test-child: /bin/sh not ready within 300ms; killed; last output:\nwaiting");
  auto ended = s->Exited();
  ASSERT_TRUE(ended.has_value());
  // A plain sleep would die of SIGTERM, so SIGKILL here means the timeout path sends no SIGTERM
  // ahead of it.
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_FALSE(ProcessRunning(ended->pid));
}

TEST(SupervisorTest, StartEndsWithItsContext) {
  auto o = shellChild("exec sleep 1000");
  o.ready = [] { return false; };
  auto s = make(std::move(o));
  ASSERT_TRUE(s);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancels once the child is running, so that Start is interrupted while probing and not before
  // the launch. The jthread is declared after the supervisor and therefore joins before the
  // supervisor is destroyed.
  std::jthread canceller([&, cancel = cancel] {
    Eventually([&] { return s->Running(); });
    cancel();
  });
  auto st = s->Start(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st, kErrCanceled)) << st.error().message();
  auto ended = s->Exited();
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(ProcessRunning(ended->pid));
}

TEST(SupervisorTest, ChildIgnoringSigtermIsKilledAfterTheDeadline) {
  TempDir dir;
  const std::string ready = dir / "ready", helper = dir / "helper.pid";
  // The helper shares the group (and the ignored SIGTERM).
  auto o = shellChild("trap '' TERM; sleep 1000 & echo $! > \"$2\"; touch \"$1\"; wait",
                      {ready, helper});
  o.ready = [&] { return FileExists(ready); };
  auto s = make(std::move(o));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Start(Context::Background()).has_value());
  // The script writes the helper's pid before it touches the ready file, so the pid can be read as
  // soon as Start has returned.
  auto pid_text = ReadFile(helper);
  ASSERT_TRUE(pid_text.has_value());
  pid_t helper_pid = std::stoi(*pid_text);
  EXPECT_TRUE(ProcessRunning(helper_pid));

  // The deadline is a point in time, not a length. Stop reports an error although the child is
  // gone, so callers can tell a forced end from an orderly one.
  auto st = s->Stop(Context::Clock::now() + std::chrono::milliseconds(300));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st, kErrSupervisorKilled)) << st.error().message();
  auto ended = s->Exited();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_TRUE(WaitGone(helper_pid)) << "the rest of the group goes too";
}

TEST(SupervisorTest, StartErrors) {
  auto missing = make(prog("qmhub-no-such-broker"));
  ASSERT_TRUE(missing);
  auto st = missing->Start(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st, kErrProgramNotFound));
  EXPECT_EQ(st.error().message(),
            "supervisor qmhub-no-such-broker: exec: \"qmhub-no-such-broker\": executable file not "
            "found in $PATH");
  // With no child ever started, Wait fails instead of blocking, while Stop still succeeds.
  EXPECT_FALSE(missing->Wait(Context::Background()).has_value());
  EXPECT_TRUE(missing->Stop().has_value());

  auto bad_dir = make(prog("sleep", {"1000"}, "/nonexistent"));
  ASSERT_TRUE(bad_dir);
  auto st2 = bad_dir->Start(Context::Background());
  ASSERT_FALSE(st2.has_value());
  EXPECT_TRUE(IsNotExist(st2)) << st2.error().message();

  // Options without a program are refused by New, before any Start.
  EXPECT_FALSE(Supervisor::New(SupervisorOptions{}).has_value());
}

// The kernel's parent-death signal follows the thread that forked; the child
// must outlive a short-lived thread that called Start.
TEST(SupervisorTest, ChildOutlivesTheThreadThatStartedIt) {
  auto s = make(prog("sleep", {"1000"}));
  ASSERT_TRUE(s);
  // A failed ASSERT inside the lambda leaves just the lambda, so the test goes on; the check on
  // Pid() below then stops it.
  std::thread starter([&] { ASSERT_TRUE(s->Start(Context::Background()).has_value()); });
  starter.join();
  pid_t pid = s->Pid();
  ASSERT_GT(pid, 0);
  // A parent-death signal would have arrived by now (it is sent as the
  // thread exits); give it ample time anyway.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(s->Running());
  EXPECT_TRUE(ProcessRunning(pid));
  ASSERT_TRUE(s->Stop().has_value());
  EXPECT_EQ(s->Exited()->signal, SIGTERM) << "ended by our SIGTERM, not a SIGKILL before it";
}

// An owner process that dies by SIGKILL (no destructor, no Stop) leaves no
// child behind.
TEST(SupervisorTest, NoChildLeftWhenTheOwnerIsKilled) {
  // Carries the child's pid from the forked owner back to the test.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    ::close(report[0]);
    auto s = Supervisor::New(prog("sleep", {"1000"}));
    // The forked copy leaves through _exit, so it neither runs the remaining tests nor the
    // parent's exit handlers. Codes 2 and 3 tell a failed start from a failed write.
    if (!s || !(*s)->Start(Context::Background())) ::_exit(2);
    pid_t pid = (*s)->Pid();
    if (::write(report[1], &pid, sizeof pid) != sizeof pid) ::_exit(3);
    for (;;) ::pause();
  }
  ::close(report[1]);
  pid_t child = 0;
  pollfd pfd{report[0], POLLIN, 0};
  // An owner that cannot start its child exits and closes the last write end, which also wakes
  // poll. The read then returns 0 bytes and the size check fails.
  ASSERT_EQ(::poll(&pfd, 1, 60000), 1) << "the owner reported no child";
  ssize_t n = ::read(report[0], &child, sizeof child);
  ::close(report[0]);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof child));
  ASSERT_GT(child, 0);
  EXPECT_TRUE(ProcessRunning(child));

  ASSERT_EQ(::kill(owner, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(owner, &status, 0), owner);
  EXPECT_TRUE(WIFSIGNALED(status));
  bool gone = WaitGone(child);
  EXPECT_TRUE(gone) << "child " << child << " outlived its owner";
  // Removes the stray sleep when the check has failed, so it does not linger for its 1000 seconds.
  if (!gone) ::kill(child, SIGKILL);
}

}  // namespace
}  // namespace qmhub
