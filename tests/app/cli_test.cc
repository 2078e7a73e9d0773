/*
 * Checks the qmhub-server command line from outside and from inside, and the signal handling used
 * for shutdown. Several tests start the real executable through a shell and compare exit code,
 * stdout and stderr. One builds the root command in process with a run function of its own, to see
 * what the command passes to it and how its errors come back. The last raises real signals in the
 * test process itself and then reads the process-wide handler.
 */
#include "app/cli.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "app/signals.h"
#include "config/config.h"
#include "kit/files.h"
#include "kit/json_value.h"
#include "kit/proc_testing.h"
#include "version/version.h"

namespace qmhub {
namespace {

struct Captured {
  // Stays -1 unless the shell exits normally. Exit codes lie between 0 and 255, so -1 cannot be
  // mistaken for one.
  int exit_code = -1;
  std::string out, err;
};

// Runs the real executable with the given arguments and captures both streams.
Captured runBinaryIn(const std::string& prefix, const std::string& args);
Captured runBinary(const std::string& args) { return runBinaryIn("", args); }

// Both strings go into the shell line unquoted: prefix must end in a space or separator, and args
// is split into words by the shell, so "--version --config x" arrives as three arguments.
Captured runBinaryIn(const std::string& prefix, const std::string& args) {
  Captured c;
  qmhub::testing::TempDir scratch;
  std::string errfile = scratch / "stderr.txt";
  // popen hands back stdout only, so stderr goes through a file. The redirect belongs to the last
  // command of the line; steps joined in front of it by prefix keep the test's own stderr.
  std::string cmd = prefix + std::string(QMHUB_SERVER_BINARY) + " " + args + " 2>" + errfile;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) c.out.append(buf, n);
  // pclose waits for the child, so the stderr file is complete once it returns. Its result is a
  // wait status that has to be decoded, not an exit code.
  int st = ::pclose(p);
  c.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  // If a step in prefix fails, the redirect never runs and the file does not exist; err then stays
  // empty.
  if (FILE* f = std::fopen(errfile.c_str(), "r")) {
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) c.err.append(buf, n);
    std::fclose(f);
  }
  return c;
}

TEST(CommandLineTest, VersionPrintsThreeLinesWithoutReadingConfig) {
  std::string want = std::string("qmhub-server 0.5.0\ncommit: ") + version::GitCommit +
                     "\nbuilt:  " + version::BuildDate + "\n";
  // The third entry names a config file that does not exist: exit code 0 shows that the version is
  // answered before any loading.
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
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(c.err.rfind("error: ", 0), 0u) << c.err;
  EXPECT_EQ(c.err.back(), '\n');
  EXPECT_EQ(c.out, "") << "usage must not be printed on failure";
}

TEST(CommandLineTest, RunLogsStartingAndStoppedWithCorrelationID) {
  // Defaults only, in a scratch directory so nothing of the caller's is read.
  qmhub::testing::TempDir scratch;
  const std::string& dir = scratch.path();
  // The store cannot be opened, so the run ends at its storage step and the
  // command's own records frame it.
  std::string cmd = "mkdir -p " + dir + " && cd " + dir + " && env $(env | grep -o '^QMHUB_[^=]*' | sed 's/^/-u /') QMHUB_STORAGE_DSN=/proc/qmhub-none/x.db ";
  // The prefix turns each inherited QMHUB_ variable into an env option that unsets it (QMHUB_A=1
  // becomes "-u QMHUB_A"), then sets the one DSN this run needs.
  Captured c = runBinaryIn(cmd, "");
  ASSERT_EQ(c.exit_code, 1) << c.err;
  EXPECT_EQ(c.err.rfind("error: storage: ", 0), 0u) << c.err;
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < c.out.size()) {
    size_t nl = c.out.find('\n', pos);
    // For a last line without a newline, nl is npos and the huge length is clamped to the end of
    // the text. "a\nb" gives two lines, "a\n" gives one.
    lines.push_back(c.out.substr(pos, nl - pos));
    pos = nl == std::string::npos ? c.out.size() : nl + 1;
  }
  ASSERT_GE(lines.size(), 2u) << c.out;
  auto first = ParseJSON(lines.front());
  ASSERT_TRUE(first) << lines.front();
  EXPECT_EQ((*first)["msg"], "starting");
  EXPECT_EQ((*first)["level"], "INFO");
  EXPECT_EQ((*first)["binary"], "qmhub-server");
  EXPECT_EQ((*first)["version"], "0.5.0");
  EXPECT_EQ((*first)["commit"], version::GitCommit);
  EXPECT_EQ((*first)["mode"], "development");
  std::string id = (*first)["correlation_id"];
  EXPECT_EQ(id.size(), 32u);
  auto last = ParseJSON(lines.back());
  ASSERT_TRUE(last) << lines.back();
  EXPECT_EQ((*last)["msg"], "stopped");
  EXPECT_EQ((*last)["correlation_id"], id) << "one correlation id for the whole run";
}

TEST(CommandLineTest, HelpAndConfigFlag) {
  Captured c = runBinary("--help");
  EXPECT_EQ(c.exit_code, 0);
  EXPECT_NE(c.out.find("--config"), std::string::npos);
  EXPECT_NE(c.out.find("path to YAML config file (QMHUB_-prefixed env vars overlay)"),
            std::string::npos);
}

TEST(CommandLineTest, ConfigFailurePrintsOneErrorLine) {
  Captured c = runBinary("--config /no/such.yaml");
  EXPECT_EQ(c.exit_code, 1);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err.rfind("error: config: load yaml \"/no/such.yaml\": ", 0), 0u) << c.err;
  // The first newline must also be the last character. On empty output both sides would be npos, a
  // case the prefix check above catches.
  EXPECT_EQ(c.err.find('\n'), c.err.size() - 1) << "exactly one line: " << c.err;
}

TEST(CommandLineTest, RunStepGetsLoadedConfigAndIgnoresPositionals) {
  qmhub::testing::TempDir scratch;
  std::string path = scratch / "config.yaml";
  ASSERT_TRUE(WriteFile(path, "server:\n  grpcport: 6001\n", 0600));
  std::string seen;
  int64_t port = 0;
  bool called = false;
  auto cmd = cli::RootCommand({.Name = "qmhub-server",
                               .Short = "s",
                               .Long = "",
                               .Run = [&](const cli::RunRequest& r) {
                                 called = true;
                                 seen = r.config_path;
                                 port = r.config->Server.GRPCPort;
                                 return Ok();
                               }});
  // Positionals stand before and after the flag, and the flag is still recognised between them.
  auto st = cmd->Execute({"extra", "--config", path, "words"}, stdout);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(called);
  EXPECT_EQ(seen, path);
  EXPECT_EQ(port, 6001);

  // A configuration that fails to load never reaches the run.
  called = false;
  st = cmd->Execute({"--config", "/no/such.yaml"}, stdout);
  ASSERT_FALSE(st);
  EXPECT_FALSE(called);
  EXPECT_EQ(st.error().message().rfind("config: load yaml \"/no/such.yaml\": ", 0), 0u);

  auto failing = cli::RootCommand(
      {.Name = "x", .Short = "", .Long = "", .Run = [](const cli::RunRequest&) -> Status {
         return Unexpected(Error("boom"));
       }});
  // The run's error comes back unchanged; the "error: " prefix seen on stderr in the other tests
  // is not part of it.
  st = failing->Execute({}, stdout);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "boom");
}

TEST(SignalContextTest, FirstSignalCancelsLaterOnesAreSwallowed) {
  {
    // Lives in an inner block so that its destructor has run before the handler is read below.
    app::SignalContext sig(Context::Background());
    EXPECT_FALSE(sig.ctx().Done());
    ::raise(SIGINT);
    EXPECT_TRUE(sig.ctx().WaitFor(std::chrono::seconds(10)));
    EXPECT_EQ(sig.Received(), SIGINT);
    // A second signal during shutdown must not end the process.
    ::raise(SIGTERM);
    ::raise(SIGINT);
    usleep(50 * 1000);
    // The first signal stays recorded although SIGTERM came in between.
    EXPECT_EQ(sig.Received(), SIGINT);
  }
  // With a null new action, sigaction only reads the current handling.
  struct sigaction cur {};
  ::sigaction(SIGINT, nullptr, &cur);
  EXPECT_EQ(cur.sa_handler, SIG_DFL) << "default handling restored";
}

}  // namespace
}  // namespace qmhub
