/*
 * Runs commands, replaces files and looks up accounts through a host that is pointed at a
 * temporary root and a directory of generated shell scripts. Most tests register scripts with
 * StandinTools, take a host from TempRoot whose PATH is that script directory, run a command, then
 * compare the returned text, the error message or the calls the scripts recorded on disk. Nothing
 * is shared between tests except the process environment, which one of them changes. The last test
 * wraps an account database in a counter to see how many look-ups get past the memo a run keeps.
 */
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "kit/context.h"
#include "kit/process.h"
#include "statemgmt/host_testing.h"
#include "statemgmt/modules/host/runner.h"

namespace qmhub::statemgmt::testing {
namespace {

using host::Command;
using host::RunCommand;

TEST(HostRunnerTest, StandinRecordsArgumentsEnvironmentAndInputExactly) {
  StandinTools tools;
  tools.Add("useradd", {.out = "made\n"});
  TempRoot root;
  auto h = root.Host(&tools);
  Command cmd{.program = "useradd",
              .args = {"-m", "two words", "", "quote'\"$x"},
              .extra_env = {"LC_ALL=C", "QMHUB_T=a b"},
              .stdin_data = "line1\nline2"};
  auto out = RunCommand(Context::Background(), *h, cmd);
  ASSERT_TRUE(out) << out.error().message();
  // A success keeps its trailing newline; only the text built for a failure is trimmed.
  EXPECT_EQ(*out, "made\n");
  auto calls = tools.Calls("useradd");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-m", "two words", "", "quote'\"$x"}));
  EXPECT_EQ(calls[0].Env("LC_ALL"), "C");
  EXPECT_EQ(calls[0].Env("QMHUB_T"), "a b");
  EXPECT_EQ(calls[0].stdin_data, "line1\nline2");

  ASSERT_TRUE(RunCommand(Context::Background(), *h, "useradd", {"second"}));
  // Calls reads the recording directories anew each time, so the earlier vector would not show the
  // second run. The directories are numbered 000000, 000001 and so on, and sorting them by name
  // gives call order.
  calls = tools.Calls("useradd");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].args, std::vector<std::string>{"second"});
  // The script copies its standard input to a file, so a command without input must still see end
  // of file, or the call would never return.
  EXPECT_EQ(calls[1].stdin_data, "");
}

TEST(HostRunnerTest, FailureTexts) {
  StandinTools tools;
  // The spaces and newlines around the error text show what is trimmed: the end of the whole
  // message is, the two spaces in the middle of it are not.
  tools.Add("fails", {.out = "out part\n", .err = "  no such user  \n", .exit_code = 6});
  // The shell kills itself after printing, so the case also shows that output written before the
  // signal reaches the message.
  tools.AddScript("killed", "#!/bin/sh\necho dying\nkill -9 $$\n");
  TempRoot root;
  auto h = root.Host(&tools);
  struct Case {
    std::string name;
    Command cmd;
    std::string want;
  };
  // With combined capture the two streams simply follow each other, so one newline separates them.
  // With stdout captured alone the message joins the two texts with a newline of its own, which
  // after "out part\n" gives the blank line in the second case.
  std::vector<Case> cases = {
      {"combined output", {.program = "fails", .args = {"-a", "b"}},
       "fails -a b: exit 6: out part\n  no such user"},
      {"stdout only still shows stderr in the failure",
       {.program = "fails", .args = {"q"}, .capture = host::Capture::kStdout},
       "fails q: exit 6: out part\n\n  no such user"},
      {"signal reads as exit -1", {.program = "killed", .args = {"x"}}, "killed x: exit -1: dying"},
      {"not on the path", {.program = "missing-tool", .args = {"x"}},
       "missing-tool x: exec: \"missing-tool\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunCommand(Context::Background(), *h, c.cmd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Callers can tell a missing program by the kind of error, so this must hold apart from the
  // wording checked in the table.
  auto r = RunCommand(Context::Background(), *h, Command{.program = "missing-tool", .args = {"x"}});
  EXPECT_TRUE(Is(r.error(), kErrProgramNotFound));
}

TEST(HostRunnerTest, QueryReadsStandardOutputAlone) {
  StandinTools tools;
  tools.Add("query", {.out = "value\n", .err = "warning\n"});
  TempRoot root;
  auto h = root.Host(&tools);
  auto r = RunCommand(Context::Background(), *h, Command{.program = "query", .capture = host::Capture::kStdout});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "value\n");
  // The default capture mixes in standard error, so a caller that parses the output has to ask for
  // kStdout or a warning ends up in the value.
  r = RunCommand(Context::Background(), *h, Command{.program = "query"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "value\nwarning\n");
}

TEST(HostRunnerTest, CancelledContextKillsTheWholeProcessGroup) {
  StandinTools tools;
  TempRoot root;
  std::string pidfile = root.path("/grandchild.pid");
  // The shell starts sleep in the background, records its pid and waits, which leaves a grandchild
  // the runner never started itself. Killing the shell alone would leave that sleep running.
  tools.AddScript("hang", "#!/bin/sh\nsleep 300 &\necho $! > '" + pidfile + "'\nwait\n");
  auto h = root.Host(&tools);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling only once the pid file has content makes sure the grandchild exists by then; an
  // earlier cancel could end the shell before it started one.
  std::thread canceller([&, cancel = cancel] {
    while (ReadAll(pidfile).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  auto r = RunCommand(ctx, *h, "hang", {});
  // Joined before the first ASSERT, because a failing ASSERT returns from the test and destroying
  // a joinable thread terminates the process.
  canceller.join();
  ASSERT_FALSE(r);
  // With no arguments the message still has the space that would precede them, hence "hang :" here
  // and in similar texts below.
  EXPECT_TRUE(r.error().message().starts_with("hang : exit -1")) << r.error().message();
  pid_t grandchild = std::stoi(ReadAll(pidfile));
  // Reaped by init once killed; a live one would still accept signal 0.
  bool gone = false;
  // Death and reaping happen asynchronously, so this polls up to 500 times at 10 ms, about five
  // seconds in all.
  for (int i = 0; i < 500 && !gone; ++i) {
    std::string stat = ReadAll("/proc/" + std::to_string(grandchild) + "/stat");
    // An empty read means the /proc entry is gone. A state of Z after the parenthesised command
    // name means the process is dead but not yet reaped, which counts as killed too.
    gone = stat.empty() || stat.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST(HostRunnerTest, PoliciesOfCaptureAndTheExitStatus) {
  StandinTools tools;
  tools.AddScript("boom", "#!/bin/sh\nprintf '  boom\\n'\nexit 2\n");
  tools.AddScript("warns", "#!/bin/sh\necho 'only a warning' >&2\n");
  tools.AddScript("half", "#!/bin/sh\necho partial\necho 'went wrong' >&2\nexit 1\n");
  TempRoot root;
  auto h = root.Host(&tools);
  const std::string boom = tools.bin() + "/boom";

  // Execute hands back output, exit code and error side by side, where RunCommand gives either the
  // output or the error.
  auto failed = host::Execute(Context::Background(), *h, Command{.program = boom, .args = {"a", "b"}});
  // The program is named as the caller wrote it, here by full path, and the leading spaces of the
  // printed "  boom\n" are trimmed from the message.
  EXPECT_EQ(failed.err.message(), boom + " a b: exit 2: boom");
  EXPECT_EQ(failed.exit_code, 2);
  // A failure leaves the output empty unless output_with_error is set, as the last case of the
  // table does.
  EXPECT_EQ(failed.output, "");

  struct Case {
    std::string name;
    Command cmd;
    std::string output;  // of a success, or handed back with the failure
    std::string err;
  };
  // With kStdoutErrApart a warning on success appears in neither result, and a failure quotes
  // standard error without the "partial" printed on standard output.
  const Case cases[] = {
      {"combined keeps standard error", {.program = "warns"}, "only a warning\n", ""},
      {"standard output alone", {.program = "warns", .capture = host::Capture::kStdoutErrApart},
       "", ""},
      {"a failure shows standard error alone",
       {.program = "half", .capture = host::Capture::kStdoutErrApart}, "",
       "half : exit 1: went wrong"},
      {"output handed back with the failure", {.program = "half", .output_with_error = true},
       "partial\nwent wrong\n", "half : exit 1: partial\nwent wrong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = host::Execute(Context::Background(), *h, c.cmd);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.err.empty() ? "" : r.err.message(), c.err);
  }
}

TEST(HostRunnerTest, InputAndOutputOfAMebibyteEachAndTheOutputCap) {
  StandinTools tools;
  tools.AddScript("echo-back", "#!/bin/sh\nexec /bin/cat\n");
  TempRoot root;
  auto h = root.Host(&tools);
  // One MiB is far more than a pipe holds by default, and cat writes back while it reads. A runner
  // that sent all the input before reading any output would deadlock here.
  std::string big(1 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 64) big[i] = '\n';
  auto r = RunCommand(Context::Background(), *h, Command{.program = "echo-back", .stdin_data = big});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, big);

  // 4096 bytes against a cap of 1024 must give an error, not a silently shortened result.
  auto capped = RunCommand(Context::Background(), *h,
                           Command{.program = "echo-back", .stdin_data = std::string(4096, 'y'),
                                   .max_output_bytes = 1024});
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message(), "echo-back : output exceeds 1024 bytes");
}

TEST(HostRunnerTest, ACancelledChildEndsWithExitMinusOne) {
  StandinTools tools;
  // exec replaces the shell with sleep, so the child itself is what the timeout ends. It would
  // otherwise run for 300 seconds against a timeout of 300 ms.
  tools.AddScript("sleeper", "#!/bin/sh\necho started\nexec /bin/sleep 300\n");
  TempRoot root;
  auto h = root.Host(&tools);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto r = host::Execute(ctx, *h, Command{.program = "sleeper"});
  cancel();
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.err.message(), "sleeper : exit -1: started");
}

TEST(HostRunnerTest, ChildrenNeverSeeTheServersSettingsOrTheMasterKeyVariable) {
  ::setenv("QMHUB_TEST_SECRET", "server secret", 1);
  ::setenv("QMHUB_RUNNER_TEST_KEY", "key material", 1);
  ::setenv("QMHUB_RUNNER_TEST_OTHER", "x", 1);
  ::setenv("RUNNER_TEST_MASTER", "key material", 1);
  ::setenv("RUNNER_TEST_KEPT", "kept", 1);
  // This name lacks the QMHUB_ prefix, so it has to be registered, and that has to happen before
  // the command runs.
  host::HideFromChildren("RUNNER_TEST_MASTER");
  StandinTools tools;
  tools.Add("tool");
  TempRoot root;
  auto h = root.Host(&tools);
  ASSERT_TRUE(RunCommand(Context::Background(), *h, "tool", {}));
  auto calls = tools.Calls("tool");
  ASSERT_EQ(calls.size(), 1u);
  for (const auto& e : calls[0].env) {
    EXPECT_FALSE(e.starts_with("QMHUB_")) << e;
    EXPECT_FALSE(e.starts_with("RUNNER_TEST_MASTER=")) << e;
  }
  // Guards the loop above: it would also pass on an empty environment, so an ordinary variable and
  // PATH must still get through.
  EXPECT_EQ(calls[0].Env("RUNNER_TEST_KEPT"), "kept");
  EXPECT_FALSE(calls[0].Env("PATH").empty());
  ::unsetenv("QMHUB_TEST_SECRET");
  ::unsetenv("QMHUB_RUNNER_TEST_KEY");
  ::unsetenv("QMHUB_RUNNER_TEST_OTHER");
}

TEST(StatefulStandinTest, CrontabAtAndSystemctlKeepWhatTheyAreGiven) {
  StandinTools tools;
  TempRoot root;
  tools.AddCrontab();
  tools.AddAtQueue();
  const std::string units = root.path("/etc/systemd/system");
  tools.AddSystemctl(units);
  auto h = root.Host(&tools);
  auto ctx = Context::Background();

  auto none = RunCommand(ctx, *h, "crontab", {"-l", "-u", "app"});
  ASSERT_FALSE(none);
  // Searched for rather than compared whole, since the message also carries the command line and
  // exit status.
  EXPECT_NE(none.error().message().find("no crontab for app"), std::string::npos);
  ASSERT_TRUE(RunCommand(ctx, *h, Command{.program = "crontab", .args = {"-u", "app", "-"},
                                          .stdin_data = "* * * * * x\n"}));
  EXPECT_EQ(*RunCommand(ctx, *h, "crontab", {"-l", "-u", "app"}), "* * * * * x\n");
  EXPECT_EQ(tools.Crontab("app"), "* * * * * x\n");
  EXPECT_FALSE(tools.Crontab("root"));

  ASSERT_TRUE(RunCommand(ctx, *h, Command{.program = "at", .args = {"-q", "b", "now + 1 hour"},
                                          .stdin_data = "echo hi\n"}));
  // The job number is 1 because the counter file does not exist yet and counts as 0. The script
  // shifts "-q b" away and stores the remaining time, the queue and "root", which is the line
  // listed here.
  EXPECT_EQ(*RunCommand(ctx, *h, "at", {"-l"}), "1\tnow + 1 hour b root\n");
  EXPECT_EQ(*RunCommand(ctx, *h, "at", {"-c", "1"}), "echo hi\n");
  EXPECT_EQ(tools.AtJobs().size(), 1u);
  ASSERT_TRUE(RunCommand(ctx, *h, "at", {"-r", "1"}));
  EXPECT_EQ(*RunCommand(ctx, *h, "at", {"-l"}), "");

  const std::vector<std::string> show = {"show", "b.timer", "-p", "LoadState", "-p",
                                         "ActiveState", "-p", "UnitFileState"};
  EXPECT_EQ(*RunCommand(ctx, *h, "systemctl", show),
            "LoadState=not-found\nActiveState=inactive\nUnitFileState=\n");
  WriteAll(units + "/b.timer", "[Timer]\n");
  ASSERT_TRUE(RunCommand(ctx, *h, "systemctl", {"enable", "--now", "b.timer"}));
  EXPECT_EQ(*RunCommand(ctx, *h, "systemctl", show),
            "LoadState=loaded\nActiveState=active\nUnitFileState=enabled\n");
  // Disabling drops the enabled and active markers but leaves the unit file, so LoadState stays
  // loaded.
  ASSERT_TRUE(RunCommand(ctx, *h, "systemctl", {"disable", "--now", "b.timer"}));
  EXPECT_EQ(*RunCommand(ctx, *h, "systemctl", show),
            "LoadState=loaded\nActiveState=inactive\nUnitFileState=disabled\n");
}

TEST(HostReplaceFileTest, SixteenWritersLeaveOneWholeTextAndLinksAreNotFollowed) {
  TempRoot root;
  const std::string p = root.path("/etc/fstab");
  WriteAll(p, "old\n");
  std::vector<std::string> texts;
  for (int i = 0; i < 16; ++i) {
    std::string t;
    // Each writer's text names it on all 2000 lines, so any blend of two writers' output equals
    // none of the sixteen texts.
    for (int line = 0; line < 2000; ++line) t += "writer " + std::to_string(i) + " line\n";
    texts.push_back(std::move(t));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (const auto& t : texts) {
    writers.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        if (!host::ReplaceFile(p, t, 0644)) failures++;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string got = ReadAll(p);
  EXPECT_NE(std::find(texts.begin(), texts.end(), got), texts.end())
      << "a mixed file of " << got.size() << " bytes";
  // No temporary file may remain after 160 replacements of the same path.
  EXPECT_FALSE(std::filesystem::exists(p + ".quillmar.tmp"));

  const std::string victim = root.path("/victim");
  WriteAll(victim, "precious");
  // A symbolic link now occupies the temporary name. The replacement has to fail instead of
  // writing through it, leaving both the link's target and the file itself as they were.
  std::filesystem::create_symlink(victim, p + ".quillmar.tmp");
  EXPECT_FALSE(host::ReplaceFile(p, "new\n", 0644));
  EXPECT_EQ(ReadAll(victim), "precious");
  EXPECT_EQ(ReadAll(p), got);

  // The boot-persistence writer's own suffix.
  const std::string net = root.path("/etc/netplan/90-quillmar.yaml");
  // TempRoot creates only /etc, so the netplan directory has to be made by the call itself.
  ASSERT_TRUE(host::ReplaceFile(net, "network: {}\n", 0600,
                                {.temp_suffix = ".qmhub.tmp", .parent_mode = 0755}));
  EXPECT_EQ(ReadAll(net), "network: {}\n");
}

TEST(HostAccountsTest, FilesUnderTheRoot) {
  TempRoot root;
  auto h = root.Host();
  auto u = h->accounts->UserByName("app");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->uid, 1000u);
  EXPECT_EQ(u->home, "/home/app");
  EXPECT_EQ(h->accounts->UserByID(65534)->name, "nobody");
  EXPECT_EQ(h->accounts->GroupByName("staff")->gid, 50u);
  EXPECT_EQ(h->accounts->GroupByID(0)->name, "root");
  // The primary group passed in comes first, followed by staff (50), whose member list in the
  // group file names app.
  EXPECT_EQ(*h->accounts->GroupList("app", 1000), (std::vector<gid_t>{1000, 50}));
  auto missing = h->accounts->UserByName("ghost");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), host::kErrUnknownUser));
  EXPECT_TRUE(Is(h->accounts->GroupByID(4242).error(), host::kErrUnknownGroup));
  EXPECT_EQ(h->Path("/etc/hostname"), root.root() + "/etc/hostname");
  EXPECT_EQ(host::SystemHost()->Path("/etc/hostname"), "/etc/hostname");
}

// Reads the databases of the machine running the test, so only root and a name that should not
// exist can be relied on.
TEST(HostAccountsTest, SystemDatabasesKnowRoot) {
  auto db = host::SystemAccounts();
  EXPECT_EQ(db->UserByID(0)->name, "root");
  EXPECT_EQ(db->GroupByName("root")->gid, 0u);
  EXPECT_TRUE(Is(db->UserByName("qmhub-no-such-user").error(), host::kErrUnknownUser));
}

}  // namespace
}  // namespace qmhub::statemgmt::testing

namespace qmhub::statemgmt {
namespace {

// Counts the look-ups that reach the database under the memo.
class CountingAccounts final : public host::Accounts {
 public:
  explicit CountingAccounts(std::shared_ptr<const host::Accounts> base) : base_(std::move(base)) {}
  Result<host::UserEntry> UserByName(std::string_view n) const override {
    // Counted before delegating, so look-ups that fail are included.
    ++calls;
    return base_->UserByName(n);
  }
  Result<host::UserEntry> UserByID(uid_t id) const override {
    ++calls;
    return base_->UserByID(id);
  }
  Result<host::GroupEntry> GroupByName(std::string_view n) const override {
    ++calls;
    return base_->GroupByName(n);
  }
  Result<host::GroupEntry> GroupByID(gid_t id) const override {
    ++calls;
    return base_->GroupByID(id);
  }
  Result<std::vector<gid_t>> GroupList(std::string_view u, gid_t g) const override {
    ++calls;
    return base_->GroupList(u, g);
  }
  // Mutable because the overridden look-ups are const.
  mutable std::atomic<int> calls{0};

 private:
  std::shared_ptr<const host::Accounts> base_;
};

// One run reads each answer once; a passwd or group file rewritten during
// the run is read again, so what a run's own declarations changed is seen;
// outside a run every look-up reaches the database.
TEST(RunAccountsTest, OneReadingPerRunUntilTheFileChanges) {
  testing::TempDir root;
  const std::string passwd = root.path() + "/etc/passwd";
  const std::string group = root.path() + "/etc/group";
  testing::WriteAll(passwd, "root:x:0:0:root:/root:/bin/sh\n");
  testing::WriteAll(group, "root:x:0:\n");
  auto counting = std::make_shared<CountingAccounts>(host::FileAccounts(root.path()));
  host::Host h;
  h.root = root.path();
  h.accounts = counting;

  // Outside a run the host's own database object comes back, with no memo in between.
  EXPECT_EQ(host::AccountsFor(Context::Background(), h), h.accounts);
  const Context run = host::WithRunAccounts(Context::Background());
  for (int i = 0; i < 100; ++i) {
    auto a = host::AccountsFor(run, h);
    auto u = a->UserByID(0);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->name, "root");
    auto missing = a->UserByName("app");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(Is(missing.error(), host::kErrUnknownUser));
    ASSERT_TRUE(a->GroupByID(0).has_value());
  }
  // 300 look-ups reach the database three times: once for uid 0, once for the name "app" and once
  // for gid 0. The unknown user is remembered as well as the two found.
  EXPECT_EQ(counting->calls.load(), 3);

  // A declaration of the run adds a user and a group.
  testing::WriteAll(passwd, "root:x:0:0:root:/root:/bin/sh\napp:x:1000:1000::/home/app:/bin/sh\n");
  testing::WriteAll(group, "root:x:0:\napp:x:1000:\n");
  auto a = host::AccountsFor(run, h);
  // The memo already holds "app" as unknown from the loop, so this passes only if the rewritten
  // file displaces that answer.
  auto u = a->UserByName("app");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->uid, 1000u);
  auto g = a->GroupByName("app");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->gid, 1000u);

  // Another run starts afresh.
  const int before = counting->calls.load();
  ASSERT_TRUE(host::AccountsFor(host::WithRunAccounts(Context::Background()), h)->UserByID(0));
  EXPECT_EQ(counting->calls.load(), before + 1);
}

}  // namespace
}  // namespace qmhub::statemgmt
