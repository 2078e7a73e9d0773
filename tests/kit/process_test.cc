/*
 * Runs real child processes through Run and checks what comes back, then checks the program search
 * of LookPath by itself. A child that was started yields a RunResult, whose exit code, signal,
 * flags and Err tell how it ended. A run that could not start yields an error instead, so the
 * tests that expect one call qmhub::Run directly, while the others go through mustRun. Tests that
 * leave processes behind follow their pids until the kernel no longer shows them as running.
 */
#include "kit/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "kit/files.h"
#include "kit/proc_testing.h"

namespace qmhub {
namespace {

using testing::Eventually;
using testing::TempDir;
using testing::WaitGone;

RunOptions shell(std::string script) {
  RunOptions o;
  o.program = std::move(script);
  o.use_shell = true;
  return o;
}

RunOptions prog(std::string program, std::vector<std::string> args = {}) {
  RunOptions o;
  o.program = std::move(program);
  o.args = std::move(args);
  return o;
}

// A run that could not start is recorded as a test failure without ending the test: the caller
// gets a default RunResult and goes on with its own checks.
RunResult mustRun(const RunOptions& o, const Context& ctx = Context::Background()) {
  auto r = qmhub::Run(ctx, o);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : RunResult{};
}

TEST(RunTest, ExitStatusAndSignals) {
  struct Case {
    const char* script;
    int exit_code;
    int signal;
    const char* text;
    // Null stands for success: the loop then expects an empty Err, and otherwise one that matches
    // this sentinel.
    const Sentinel* cause;
  };
  const Case cases[] = {
      {"exit 0", 0, 0, "exit status 0", nullptr},
      {"exit 3", 3, 0, "exit status 3", &kErrProcessExitStatus},
      {"exit 255", 255, 0, "exit status 255", &kErrProcessExitStatus},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated", &kErrProcessSignaled},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed", &kErrProcessSignaled},
  };
  // The child must not inherit a blocked signal from the calling thread.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // With SIGTERM blocked here, a child that inherited the mask would leave its own "kill -TERM $$"
  // pending and finish with an exit status, and the SIGTERM case would fail.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  for (const auto& c : cases) {
    RunResult r = mustRun(shell(c.script));
    EXPECT_EQ(r.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r.signal, c.signal) << c.script;
    EXPECT_EQ(r.ExitText(), c.text) << c.script;
    EXPECT_EQ(r.Success(), c.cause == nullptr) << c.script;
    Error e = r.Err();
    if (c.cause == nullptr) {
      EXPECT_TRUE(e.empty()) << c.script;
    } else {
      EXPECT_EQ(e.message(), c.text);
      EXPECT_TRUE(Is(e, *c.cause)) << c.script;
    }
    EXPECT_FALSE(r.timed_out || r.canceled);
  }
  // The mask belongs to the thread that goes on to run the later tests, so it is put back.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(RunTest, ArgumentsReachTheProgramUnchangedWithoutShell) {
  RunOptions o;
  o.program = "printf";
  o.args = {"%s|", "a b", "$HOME", "*", "'; rm -rf /'", ""};
  RunResult r = mustRun(o);
  // printf reuses its format for each argument, so every one is followed by a bar. The last bar
  // with nothing before it is the empty argument, which must not be dropped.
  EXPECT_EQ(r.stdout_data, "a b|$HOME|*|'; rm -rf /'||");
  EXPECT_EQ(r.exit_code, 0);

  // With the shell, extra arguments are the script's positional parameters.
  RunOptions s = shell("printf '%s,' \"$0\" \"$@\"");
  s.args = {"x y", "z"};
  // $0 is "sh" rather than the first argument, so args start at $1 and "$@" holds all of them,
  // with "x y" still one word.
  EXPECT_EQ(mustRun(s).stdout_data, "sh,x y,z,");
}

TEST(RunTest, StandardInput) {
  // More than a pipe holds, so feeding and reading must interleave.
  std::string big;
  for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + i % 26);
  RunOptions o;
  o.program = "cat";
  o.stdin_data = big;
  RunResult r = mustRun(o);
  EXPECT_EQ(r.stdout_data.size(), big.size());
  // cat writes while it is still being fed. If all the input were written before any output was
  // read, both sides would block on full pipes.
  EXPECT_EQ(r.stdout_data, big);

  // No input: /dev/null, so cat ends at once.
  RunOptions none;
  none.program = "cat";
  RunResult n = mustRun(none);
  EXPECT_EQ(n.stdout_data, "");
  EXPECT_EQ(n.exit_code, 0);

  // A child that does not read its input is no failure.
  RunOptions ignore = shell("exit 0");
  ignore.stdin_data = big;
  // The child is gone before 200000 bytes fit into the pipe, so the writer meets a pipe without a
  // reader. That must neither raise SIGPIPE in this process nor turn the run into an error.
  EXPECT_EQ(mustRun(ignore).exit_code, 0);
}

TEST(RunTest, EnvironmentAndDirectory) {
  RunOptions full;
  full.program = "env";
  full.env = std::vector<std::string>{"FOO=bar", "PATH=/usr/bin:/bin", "KEEP=1"};
  full.extra_env = {"FOO=baz", "NEW=x y"};
  // env prints its variables in the order it got them: the extra FOO replaces the value in its old
  // place, and NEW, which had no entry, goes to the end.
  EXPECT_EQ(mustRun(full).stdout_data, "FOO=baz\nPATH=/usr/bin:/bin\nKEEP=1\nNEW=x y\n");

  // Without env the server's environment is inherited, extras on top.
  ::setenv("QMHUB_PROC_TEST_INHERITED", "yes", 1);
  RunOptions inherit = shell("echo \"$QMHUB_PROC_TEST_INHERITED $EXTRA\"");
  inherit.extra_env = {"EXTRA=more"};
  EXPECT_EQ(mustRun(inherit).stdout_data, "yes more\n");
  ::unsetenv("QMHUB_PROC_TEST_INHERITED");

  TempDir dir;
  RunOptions pwd;
  pwd.program = "pwd";
  pwd.args = {"-P"};
  pwd.dir = dir.path();
  // pwd -P prints the path with symbolic links resolved, so the expected path is made canonical
  // too, in case the temporary directory is reached through a link.
  EXPECT_EQ(mustRun(pwd).stdout_data, std::filesystem::canonical(dir.path()).string() + "\n");

  RunOptions bad;
  bad.program = "pwd";
  bad.dir = dir / "missing";
  // Run is qualified because inside a test body the plain name would find the member function of
  // gtest's Test class first.
  auto r = qmhub::Run(Context::Background(), bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "chdir " + (dir / "missing") + ": no such file or directory");
}

TEST(RunTest, OutputStreamsCapsAndCombination) {
  RunOptions capped = shell("head -c 100000 /dev/zero; echo err >&2");
  capped.max_output_bytes = 1000;
  RunResult r = mustRun(capped);
  EXPECT_EQ(r.exit_code, 0) << "the child was not blocked by the cap";
  // The cap limits what is kept, not what is read: the other 99000 bytes are drained and dropped,
  // or head would block on a full pipe and "err" would never be written.
  EXPECT_EQ(r.stdout_data, std::string(1000, '\0'));
  EXPECT_TRUE(r.stdout_truncated);
  EXPECT_EQ(r.stderr_data, "err\n");
  // The cap counts per stream, so the four bytes of standard error are whole although standard
  // output ran over.
  EXPECT_FALSE(r.stderr_truncated);

  RunOptions both = shell("echo a; echo b >&2; echo c");
  both.combine_output = true;
  RunResult c = mustRun(both);
  // The order a, b, c shows that both streams are merged as they were written, not joined
  // afterwards.
  EXPECT_EQ(c.stdout_data, "a\nb\nc\n");
  EXPECT_EQ(c.stderr_data, "");
}

TEST(RunTest, DescriptorsAreNotInherited) {
  TempDir dir;
  int fd = ::open((dir / "leak").c_str(), O_CREAT | O_WRONLY, 0600);  // no O_CLOEXEC
  ASSERT_GE(fd, 0);
  // dup2 leaves close-on-exec off on the new descriptor, so 57 would survive an exec unless Run
  // closes it. A high number does not collide with the few descriptors ls opens itself.
  ASSERT_EQ(::dup2(fd, 57), 57);
  RunOptions o;
  o.program = "ls";
  o.args = {"/proc/self/fd"};
  RunResult r = mustRun(o);
  ::close(57);
  ::close(fd);
  EXPECT_EQ(r.stdout_data.find("57"), std::string::npos) << r.stdout_data;
  // Descriptor 2 must be listed, which shows that the missing 57 does not come from an empty or
  // failed listing.
  EXPECT_NE(r.stdout_data.find("2\n"), std::string::npos) << r.stdout_data;
}

TEST(RunTest, TimeoutKillsTheWholeGroup) {
  // The script's own child shares the group and the output pipe.
  RunOptions o = shell("sleep 30 & echo $!; sleep 30");
  o.timeout = std::chrono::milliseconds(300);
  RunResult r = mustRun(o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.canceled);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_TRUE(Is(r.kill_reason, kErrProcessTimeout)) << r.kill_reason.message();
  EXPECT_EQ(r.kill_reason.message(), "exec \"/bin/sh\": process: timed out");
  EXPECT_TRUE(Is(r.Err(), kErrProcessTimeout));
  EXPECT_FALSE(r.Success());
  // The script prints nothing but $!, so standard output is the pid of the background sleep; stoi
  // stops at the newline.
  pid_t grandchild = std::stoi(r.stdout_data);
  EXPECT_TRUE(WaitGone(grandchild));
  // Signal 0 sends nothing and only asks whether the group exists; ESRCH means no member is left.
  // This is polled because killed members stay in the group until they are reaped.
  EXPECT_TRUE(Eventually([&] { return ::kill(-r.pid, 0) != 0 && errno == ESRCH; }))
      << "process group " << r.pid << " still exists";
}

TEST(RunTest, ContextEndsTheChild) {
  TempDir dir;
  const std::string marker = dir / "started";
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancelling only after the marker file appears makes sure that a running child is ended, not
    // a start refused. The jthread joins at the end of the block, before ctx and cancel are
    // destroyed.
    std::jthread canceller([&, cancel = cancel] {
      Eventually([&] { return FileExists(marker); });
      cancel();
    });
    // exec puts sleep in the place of the shell, so the process that gets the signal is the one
    // Run started.
    RunOptions o = shell("touch \"$1\"; exec sleep 30");
    o.args = {marker};
    RunResult r = mustRun(o, ctx);
    EXPECT_TRUE(r.canceled);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_TRUE(Is(r.kill_reason, kErrProcessCanceled));
    // The reason matches both the process sentinel and the context's own, so a caller can test for
    // either.
    EXPECT_TRUE(Is(r.kill_reason, kErrCanceled));
    EXPECT_EQ(r.kill_reason.message(), "exec \"/bin/sh\": process: canceled: context canceled");
  }
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
    RunOptions o;
    o.program = "sleep";
    o.args = {"30"};
    RunResult r = mustRun(o, ctx);
    // A deadline that comes from the context counts as a timeout, just like RunOptions::timeout,
    // and not as a cancellation.
    EXPECT_TRUE(r.timed_out);
    EXPECT_TRUE(Is(r.kill_reason, kErrProcessTimeout));
    EXPECT_TRUE(Is(r.kill_reason, kErrDeadlineExceeded));
    cancel();
  }
  {
    // Already over: nothing is started.
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    RunOptions o;
    o.program = "touch";
    o.args = {dir / "never"};
    auto r = qmhub::Run(ctx, o);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), kErrCanceled));
    EXPECT_FALSE(FileExists(dir / "never"));
  }
}

TEST(RunTest, DoesNotHangOnADescendantHoldingThePipe) {
  // The descendant leaves the group, so it outlives the script and keeps
  // the pipe open; the run ends wait_delay after the script.
  RunOptions o = shell("setsid sleep 30 & echo $!");
  o.wait_delay = std::chrono::milliseconds(200);
  RunResult r = mustRun(o);
  // The status is the script's own, although the run was ended by wait_delay with the pipe still
  // open.
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_FALSE(r.stdout_data.empty());
  // A background job of a non-interactive shell is no group leader, so setsid need not fork and $!
  // is the pid of sleep itself. The test has to kill it, since it left the group.
  pid_t stray = std::stoi(r.stdout_data);
  ::kill(stray, SIGKILL);
  EXPECT_TRUE(WaitGone(stray));
}

TEST(RunTest, ProgramLookup) {
  auto missing = qmhub::Run(Context::Background(), prog("qmhub-no-such-program"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), kErrProgramNotFound));
  EXPECT_EQ(missing.error().message(),
            "exec: \"qmhub-no-such-program\": executable file not found in $PATH");

  auto bad_path = qmhub::Run(Context::Background(), prog("/nonexistent/prog"));
  ASSERT_FALSE(bad_path.has_value());
  // A name with a slash is not searched for, so the failure is that of the path itself and not
  // kErrProgramNotFound.
  EXPECT_FALSE(Is(bad_path.error(), kErrProgramNotFound));
  EXPECT_TRUE(IsNotExist(bad_path.error()));
  EXPECT_EQ(bad_path.error().message(),
            "exec: \"/nonexistent/prog\": stat /nonexistent/prog: no such file or directory");

  // The child's PATH decides where a bare name is found.
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "qmhub-tool", "#!/bin/sh\necho tool \"$@\"\n", 0755).has_value());
  RunOptions o = prog("qmhub-tool", {"x"});
  // The directory is only in the PATH given to the child, so finding the tool proves that this one
  // is searched and not the test's own.
  o.extra_env = {"PATH=" + dir.path() + ":/usr/bin:/bin"};
  EXPECT_EQ(mustRun(o).stdout_data, "tool x\n");
}

TEST(ProcTestingTest, RunningChildrenNamedFindsLiveChildrenOfThatName) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // If exec fails, _exit ends the child at once, so it neither runs on into the test nor flushes
  // output buffers copied from the parent.
  if (child == 0) {
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto has = [&](const std::vector<pid_t>& pids) {
    return std::find(pids.begin(), pids.end(), child) != pids.end();
  };
  // Until its exec the child still bears the name of the test program, so the first look may come
  // too early and is repeated.
  ASSERT_TRUE(
      testing::Eventually([&] { return has(testing::RunningChildrenNamed(::getpid(), "sleep")); }));
  // The name must match in full, and the parent must match too: sleep is a child of this process,
  // not of itself.
  EXPECT_FALSE(has(testing::RunningChildrenNamed(::getpid(), "slee")));
  EXPECT_FALSE(has(testing::RunningChildrenNamed(child, "sleep")));
  ::kill(child, SIGKILL);
  // Killed but not yet reaped: a zombie does not count.
  EXPECT_TRUE(testing::Eventually(
      [&] { return !has(testing::RunningChildrenNamed(::getpid(), "sleep")); }));
  ::waitpid(child, nullptr, 0);
}

TEST(LookPathTest, SearchRules) {
  TempDir dir;
  const std::string bin = dir / "bin", rel = dir / "rel";
  ASSERT_TRUE(MakeDirs(bin, 0755).has_value());
  ASSERT_TRUE(MakeDirs(rel, 0755).has_value());
  ASSERT_TRUE(WriteFile(bin + "/tool", "#!/bin/sh\n", 0755).has_value());
  ASSERT_TRUE(WriteFile(bin + "/data", "", 0644).has_value());
  ASSERT_TRUE(MakeDirs(bin + "/dir", 0755).has_value());
  ASSERT_TRUE(WriteFile(rel + "/local", "#!/bin/sh\n", 0755).has_value());
  const std::string path = "relative:" + bin + ":.";

  struct Case {
    std::string name;
    std::string want;  // empty: not found
  };
  const Case cases[] = {
      {"tool", bin + "/tool"},
      {"data", ""},   // not executable
      {"dir", ""},    // a directory
      {"local", ""},  // only in a relative entry
      {"", ""},
  };
  std::string cwd = std::filesystem::current_path();
  // From here "." is the directory that holds "local", so the lookup would succeed if relative
  // entries were honoured.
  std::filesystem::current_path(rel);
  for (const auto& c : cases) {
    auto r = LookPath(c.name, path);
    if (c.want.empty()) {
      ASSERT_FALSE(r.has_value()) << c.name << " -> " << *r;
      EXPECT_TRUE(Is(r.error(), kErrProgramNotFound)) << c.name;
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
  std::filesystem::current_path(cwd);

  // A name with a slash is taken as it is, without a search, so no path list is passed.
  EXPECT_EQ(LookPath(bin + "/tool").value_or(""), bin + "/tool");
  auto data = LookPath(bin + "/data");
  ASSERT_FALSE(data.has_value());
  // For an explicit path the real reason is reported, whereas the same file met during the search
  // above just counts as not found.
  EXPECT_EQ(data.error().message(), "exec: \"" + bin + "/data\": permission denied");
}

}  // namespace
}  // namespace qmhub
