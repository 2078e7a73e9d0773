#include "app/cli.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "app/signals.h"
#include "version/version.h"

namespace qmhub {
namespace {

struct Captured {
  int exit_code = -1;
  std::string out, err;
};

// Runs the real executable with the given arguments and captures both streams.
Captured runBinary(const std::string& args) {
  Captured c;
  std::string errfile = ::testing::TempDir() + "/cli_stderr.txt";
  std::string cmd = std::string(QMHUB_SERVER_BINARY) + " " + args + " 2>" + errfile;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) c.out.append(buf, n);
  int st = ::pclose(p);
  c.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  if (FILE* f = std::fopen(errfile.c_str(), "r")) {
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) c.err.append(buf, n);
    std::fclose(f);
  }
  return c;
}

TEST(CommandLineTest, VersionPrintsThreeLinesWithoutReadingConfig) {
  std::string want = std::string("qmhub-server 0.5.0\ncommit: ") + version::GitCommit +
                     "\nbuilt:  " + version::BuildDate + "\n";
  for (const char* flag : {"--version", "-v", "--version --config /nonexistent/file.yaml"}) {
    Captured c = runBinary(flag);
    EXPECT_EQ(c.exit_code, 0) << flag;
    EXPECT_EQ(c.out, want) << flag;
    EXPECT_EQ(c.err, "") << flag;
  }
}

TEST(CommandLineTest, FailuresPrintErrorLineAndExitOne) {
  Captured c = runBinary("--bogus");
  EXPECT_EQ(c.exit_code, 1);
  EXPECT_EQ(c.err.rfind("error: ", 0), 0u) << c.err;
  EXPECT_EQ(c.err.back(), '\n');
  EXPECT_EQ(c.out, "") << "usage must not be printed on failure";
}

TEST(CommandLineTest, HelpAndConfigFlag) {
  Captured c = runBinary("--help");
  EXPECT_EQ(c.exit_code, 0);
  EXPECT_NE(c.out.find("--config"), std::string::npos);
  EXPECT_NE(c.out.find("path to YAML config file (QMHUB_-prefixed env vars overlay)"),
            std::string::npos);
}

TEST(CommandLineTest, RunStepGetsConfigPathAndIgnoresPositionals) {
  std::string seen;
  bool called = false;
  auto cmd = cli::RootCommand({.Name = "qmhub-server",
                               .Short = "s",
                               .Long = "",
                               .Run = [&](const cli::RunRequest& r) {
                                 called = true;
                                 seen = r.config_path;
                                 return Ok();
                               }});
  ASSERT_TRUE(cmd->Execute({"extra", "--config", "/etc/qm.yaml", "words"}, stdout));
  EXPECT_TRUE(called);
  EXPECT_EQ(seen, "/etc/qm.yaml");

  auto failing = cli::RootCommand(
      {.Name = "x", .Run = [](const cli::RunRequest&) -> Status { return Unexpected(Error("boom")); }});
  auto st = failing->Execute({}, stdout);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "boom");
}

TEST(SignalContextTest, FirstSignalCancelsLaterOnesAreSwallowed) {
  {
    app::SignalContext sig(Context::Background());
    EXPECT_FALSE(sig.ctx().Done());
    ::raise(SIGINT);
    EXPECT_TRUE(sig.ctx().WaitFor(std::chrono::seconds(10)));
    EXPECT_EQ(sig.Received(), SIGINT);
    // A second signal during shutdown must not end the process.
    ::raise(SIGTERM);
    ::raise(SIGINT);
    usleep(50 * 1000);
    EXPECT_EQ(sig.Received(), SIGINT);
  }
  struct sigaction cur {};
  ::sigaction(SIGINT, nullptr, &cur);
  EXPECT_EQ(cur.sa_handler, SIG_DFL) << "default handling restored";
}

}  // namespace
}  // namespace qmhub
