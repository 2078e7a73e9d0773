// The scheduling, file and certificate modules end to end: ApplyState over
// a real listener, the StateService running the built-in module table (or
// a module over the test's host seams), twice: the first run changes the
// host, the second finds it converged.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "audit/auditor.h"
#include "grpcserver/server.h"
#include "kit/proc_testing.h"
#include "quillmar/hub/v1/state.grpc.pb.h"
#include "statemgmt/grpc_service.h"
#include "statemgmt/host_testing.h"
#include "kit/text.h"
#include "statemgmt/modules/git/git.h"
#include "statemgmt/modules/stdlib.h"
#include "statemgmt/modules/timer/timer.h"
#include "statemgmt/storage_service.h"

namespace qmhub::statemgmt {
namespace {

namespace v1 = ::quillmar::hub::v1;
using testing::ReadAll;
using testing::TempDir;

// The service over the built-in table, with a test's own entries in place
// of the table's entries of the same name.
using ModulesOverTheServiceTest = testing::StorageServiceTest;

// Start() without entries leaves the built-in table as it is, so the YAML goes through the config
// module the service ships with.
TEST_F(ModulesOverTheServiceTest, ConfigKeyOnTheDefaultTable) {
  Start();
  TempDir files;
  const std::string ini = files / "app.ini";
  // The file path is itself the YAML key, unquoted inside a flow mapping, so it must hold no comma
  // or brace. The parameters nest under it.
  const std::string yaml = "config: {" + ini +
                           ": {state: present, key: port, value: 8080, format: ini, section: "
                           "server}}\n";
  auto first = Apply(yaml);
  EXPECT_EQ(first.outcome(), v1::STATE_RUN_OUTCOME_CHANGED) << first.error_message();
  // The diff tells what was wrong before the write. The wanted value is quoted as text although
  // the YAML gives a plain number.
  EXPECT_EQ(first.apply_diff(), "file missing; want port=\"8080\"");
  EXPECT_EQ(first.apply_comment(), "applied");
  EXPECT_EQ(ReadAll(ini), "[server]\nport=8080\n");
  struct stat st {};
  ASSERT_EQ(::stat(ini.c_str(), &st), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits, so a stray one would fail the
  // comparison as well.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // The same YAML again: the module has to find port=8080 under [server] in what it wrote itself,
  // or the outcome would be CHANGED a second time.
  auto second = Apply(yaml);
  EXPECT_EQ(second.outcome(), v1::STATE_RUN_OUTCOME_UNCHANGED) << second.error_message();
}

TEST_F(ModulesOverTheServiceTest, CertificateOnTheDefaultTable) {
  Start();
  TempDir files;
  // The alternative names mix a DNS name with an IP address, so both kinds have to survive the
  // comparison in the second run.
  const std::string yaml = "x509: {" + (files / "leaf.pem") +
                           ": {state: present, key_path: " + (files / "leaf.key") +
                           ", common_name: svc.local, subject_alt_names: [svc.local, 10.0.0.5]}}\n";
  auto first = Apply(yaml);
  EXPECT_EQ(first.outcome(), v1::STATE_RUN_OUTCOME_CHANGED) << first.error_message();
  // Neither file exists yet. The missing key is the reason given, and key and certificate are made
  // together.
  EXPECT_EQ(first.apply_diff(), "private key missing → generate key + certificate");
  // The generated bytes differ from run to run, so the test compares the PEM header alone.
  EXPECT_TRUE(ReadAll(files / "leaf.pem").starts_with("-----BEGIN CERTIFICATE-----\n"));
  auto second = Apply(yaml);
  EXPECT_EQ(second.outcome(), v1::STATE_RUN_OUTCOME_UNCHANGED) << second.error_message();
}

TEST_F(ModulesOverTheServiceTest, TimerOverATemporaryRootAndTheStandinSystemctl) {
  testing::TempRoot root;
  testing::StandinTools tools;
  tools.AddSystemctl(root.path("/etc/systemd/system"));
  std::shared_ptr<const host::Host> h = root.Host(&tools);
  // The entry's name has to equal the table's name and the top-level YAML key. With another name
  // the built-in timer module would answer instead of this one.
  Start({{"systemd_timer", [h] { return timer::New(h); }}});
  const std::string yaml = "systemd_timer: {backup: {state: present, on_calendar: daily}}\n";
  auto first = Apply(yaml);
  EXPECT_EQ(first.outcome(), v1::STATE_RUN_OUTCOME_CHANGED) << first.error_message();
  EXPECT_EQ(first.apply_diff(), "wrote backup.timer + enabled+started");
  EXPECT_NE(ReadAll(root.path("/etc/systemd/system/backup.timer")).find("OnCalendar=daily\n"),
            std::string::npos);
  auto second = Apply(yaml);
  EXPECT_EQ(second.outcome(), v1::STATE_RUN_OUTCOME_UNCHANGED) << second.error_message();
}

// Runs a shell command; its output, trimmed.
std::string sh(const std::string& cmd) {
  // Standard error is folded into the output, so the failure message below shows what the command
  // complained about.
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // pclose returns the wait status, which is 0 for a normal exit with code 0. A failure marks the
  // test as failed but lets it run on; an ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_EQ(::pclose(f), 0) << cmd << ": " << out;
  return std::string(TrimSpace(out));
}

TEST_F(ModulesOverTheServiceTest, GitTreeOverIsolatedHostSeams) {
  TempDir repos, home;
  // The prefix keeps the user's and the machine's git configuration out of the commands, so that
  // local settings cannot change the result.
  const std::string env = "env HOME=" + home.path() + " GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null ";
  // With no configuration to read, git has no identity to commit under, so one is passed on the
  // command line.
  const std::string g = env + "git -c user.name=t -c user.email=t@example.com ";
  // The target is bare because git by default refuses a push to the branch a normal repository has
  // checked out. Naming the branch main makes the test independent of git's default branch name.
  sh(g + "init -q --bare -b main " + (repos / "r.git"));
  sh(g + "init -q -b main " + (repos / "seed"));
  sh("echo one > " + (repos / "seed/f"));
  sh(g + "-C " + (repos / "seed") + " add f");
  sh(g + "-C " + (repos / "seed") + " commit -q -m one");
  sh(g + "-C " + (repos / "seed") + " push -q " + (repos / "r.git") + " main");
  const std::string head = sh(g + "-C " + (repos / "seed") + " rev-parse HEAD");

  // The shell prefix does not reach the git processes the module starts, so the same three
  // settings are passed to it as child environment.
  std::vector<std::string> childEnv{"HOME=" + home.path(), "GIT_CONFIG_NOSYSTEM=1",
                                    "GIT_CONFIG_GLOBAL=/dev/null"};
  // The root is the real one: the repositories are reached by their true paths under the temporary
  // directory.
  std::shared_ptr<const host::Host> h = host::RootedHost("/");
  Start({{"git", [h, childEnv] { return git::New(h, childEnv); }}});
  // w2 does not exist yet, so the first run has to clone, while the second finds a tree already at
  // the newest commit.
  const std::string w2 = repos / "w2";
  const std::string yaml =
      "git: {" + w2 + ": {state: latest, url: file://" + (repos / "r.git") + "}}\n";
  auto first = Apply(yaml);
  EXPECT_EQ(first.outcome(), v1::STATE_RUN_OUTCOME_CHANGED) << first.error_message();
  // CHANGED alone would not show what was checked out. The commit id of the new tree is compared
  // with that of the seed.
  EXPECT_EQ(sh(g + "-C " + w2 + " rev-parse HEAD"), head);
  auto second = Apply(yaml);
  EXPECT_EQ(second.outcome(), v1::STATE_RUN_OUTCOME_UNCHANGED) << second.error_message();
}

}  // namespace
}  // namespace qmhub::statemgmt
