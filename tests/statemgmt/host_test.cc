#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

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
  EXPECT_EQ(*out, "made\n");
  auto calls = tools.Calls("useradd");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-m", "two words", "", "quote'\"$x"}));
  EXPECT_EQ(calls[0].Env("LC_ALL"), "C");
  EXPECT_EQ(calls[0].Env("QMHUB_T"), "a b");
  EXPECT_EQ(calls[0].stdin_data, "line1\nline2");

  ASSERT_TRUE(RunCommand(Context::Background(), *h, "useradd", {"second"}));
  calls = tools.Calls("useradd");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].args, std::vector<std::string>{"second"});
  EXPECT_EQ(calls[1].stdin_data, "");
}

TEST(HostRunnerTest, FailureTexts) {
  StandinTools tools;
  tools.Add("fails", {.out = "out part\n", .err = "  no such user  \n", .exit_code = 6});
  tools.AddScript("killed", "#!/bin/sh\necho dying\nkill -9 $$\n");
  TempRoot root;
  auto h = root.Host(&tools);
  struct Case {
    std::string name;
    Command cmd;
    std::string want;
  };
  std::vector<Case> cases = {
      {"combined output", {.program = "fails", .args = {"-a", "b"}},
       "fails -a b: exit 6: out part\n  no such user"},
      {"stdout only still shows stderr in the failure",
       {.program = "fails", .args = {"q"}, .stdout_only = true},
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
  auto r = RunCommand(Context::Background(), *h, Command{.program = "missing-tool", .args = {"x"}});
  EXPECT_TRUE(Is(r.error(), kErrProgramNotFound));
}

TEST(HostRunnerTest, QueryReadsStandardOutputAlone) {
  StandinTools tools;
  tools.Add("query", {.out = "value\n", .err = "warning\n"});
  TempRoot root;
  auto h = root.Host(&tools);
  auto r = RunCommand(Context::Background(), *h, Command{.program = "query", .stdout_only = true});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "value\n");
  r = RunCommand(Context::Background(), *h, Command{.program = "query"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "value\nwarning\n");
}

TEST(HostRunnerTest, CancelledContextKillsTheWholeProcessGroup) {
  StandinTools tools;
  TempRoot root;
  std::string pidfile = root.path("/grandchild.pid");
  tools.AddScript("hang", "#!/bin/sh\nsleep 300 &\necho $! > '" + pidfile + "'\nwait\n");
  auto h = root.Host(&tools);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    while (ReadAll(pidfile).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  auto r = RunCommand(ctx, *h, "hang", {});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("hang : exit -1")) << r.error().message();
  pid_t grandchild = std::stoi(ReadAll(pidfile));
  // Reaped by init once killed; a live one would still accept signal 0.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    std::string stat = ReadAll("/proc/" + std::to_string(grandchild) + "/stat");
    gone = stat.empty() || stat.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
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
  EXPECT_EQ(*h->accounts->GroupList("app", 1000), (std::vector<gid_t>{1000, 50}));
  auto missing = h->accounts->UserByName("ghost");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), host::kErrUnknownUser));
  EXPECT_TRUE(Is(h->accounts->GroupByID(4242).error(), host::kErrUnknownGroup));
  EXPECT_EQ(h->Path("/etc/hostname"), root.root() + "/etc/hostname");
  EXPECT_EQ(host::SystemHost()->Path("/etc/hostname"), "/etc/hostname");
}

TEST(HostAccountsTest, SystemDatabasesKnowRoot) {
  auto db = host::SystemAccounts();
  EXPECT_EQ(db->UserByID(0)->name, "root");
  EXPECT_EQ(db->GroupByName("root")->gid, 0u);
  EXPECT_TRUE(Is(db->UserByName("qmhub-no-such-user").error(), host::kErrUnknownUser));
}

}  // namespace
}  // namespace qmhub::statemgmt::testing
