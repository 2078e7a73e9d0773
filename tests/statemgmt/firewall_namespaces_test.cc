// The firewall modules over the real iptables, ip6tables, their save tools
// and nft, run inside a network namespace of the test's own (in_namespaces.sh),
// so every rule made here lives and dies with that namespace; and the same
// end to end through the StateService on the built-in module table.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "audit/auditor.h"
#include "grpcserver/server.h"
#include "kit/process.h"
#include "kit/text.h"
#include "quillmar/hub/v1/state.grpc.pb.h"
#include "statemgmt/firewall_testing.h"
#include "statemgmt/grpc_service.h"
#include "statemgmt/host_testing.h"
#include "statemgmt/modules/iptables/iptables.h"
#include "statemgmt/modules/nftables/nftables.h"
#include "statemgmt/modules/stdlib.h"
#include "statemgmt/storage_service.h"
#include "kit/service_testing.h"

namespace qmhub::statemgmt {
namespace {

namespace v1 = ::quillmar::hub::v1;
using testing::ReadAll;
using testing::RuleDecl;
using testing::TempDir;

// Runs a shell command in the namespace; its output, trimmed, and whether
// it succeeded.
struct Sh {
  std::string out;
  bool ok = false;
};
// Standard error is folded into the output, so a failing tool's message ends up in the text that
// the assertions print.
Sh run(const std::string& cmd) {
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  Sh r;
  char buf[4096];
  // The pipe is read to its end before pclose, which waits for the shell and yields its wait
  // status. Only a status of 0, a normal exit with code 0, counts as success.
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  r.ok = ::pclose(f) == 0;
  // Tools end their listings with a newline; trimming lets tests compare with "-P INPUT ACCEPT"
  // rather than "-P INPUT ACCEPT\n". Newlines between lines stay.
  r.out = std::string(TrimSpace(r.out));
  return r;
}
// For commands that must succeed. A failure is recorded with the command and its output, but the
// test goes on, because the fatal assertions cannot be used in a function that returns a value.
std::string sh(const std::string& cmd) {
  auto r = run(cmd);
  EXPECT_TRUE(r.ok) << cmd << ": " << r.out;
  return r.out;
}

class RealToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Run directly, outside in_namespaces.sh, these tests would change the
    // machine's own rules: they run only in a network namespace other than
    // the one of the process that started them.
    std::error_code e1, e2;
    // Each link reads as a namespace type and inode number, so two processes share a network
    // namespace exactly when the texts are equal. A link that cannot be read also leads to the
    // skip, since the separation is then unproven.
    const auto self = std::filesystem::read_symlink("/proc/self/ns/net", e1);
    const auto parent =
        std::filesystem::read_symlink("/proc/" + std::to_string(::getppid()) + "/ns/net", e2);
    if (e1 || e2 || self == parent) {
      // The skip returns from this function before any rule is flushed. It returns from this
      // function only, so a fixture that overrides SetUp has to ask IsSkipped itself.
      GTEST_SKIP() << "not in a network namespace of its own (run through in_namespaces.sh)";
    }
    for (const char* tool : {"iptables", "ip6tables", "iptables-save", "iptables-restore", "nft"}) {
      // CI installs them (scripts/install-deps.sh): missing there is a fault.
      QMHUB_NEED(LookPath(tool), tool << " is not installed");
    }
    // A clean slate in this namespace.
    sh("iptables -F INPUT && ip6tables -F INPUT && nft flush ruleset");
  }
};

// Gives no table, family or position, so the tests also pin down the defaults: the filter table,
// and IPv4 through iptables. Tests that need more parameters change a copy.
const Params kSSH{{"chain", "INPUT"}, {"rule", "-p tcp --dport 22 -j ACCEPT"}};

TEST_F(RealToolsTest, IptablesRuleStringAndListAreTheSameRule) {
  auto m = iptables::New();
  auto r = m->Apply(Context::Background(), RuleDecl("iptables", "present", kSSH));
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(r.Result->Diff, "added rule to filter/INPUT");
  // The listing is the tool's normal form, which adds "-m tcp" to the words that were given.
  // Comparing the whole text also shows that the chain holds this one rule and nothing else.
  EXPECT_EQ(sh("iptables -S INPUT"),
            "-P INPUT ACCEPT\n-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT");

  // The same six words as a list. The rule now in the chain came from the string form, so a match
  // here proves that both forms lead to the same arguments.
  Params list = kSSH;
  list["rule"] = Dynamic::Strings({"-p", "tcp", "--dport", "22", "-j", "ACCEPT"});
  auto c = m->Check(Context::Background(), RuleDecl("iptables", "present", list));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE((*c)->Matches);
  r = m->Apply(Context::Background(), RuleDecl("iptables", "present", list));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.Result->Comment, "already converged");

  // Removing through the list form takes away the rule that the string form added, and the chain
  // is back to its bare policy.
  r = m->Apply(Context::Background(), RuleDecl("iptables", "absent", list));
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(r.Result->Diff, "removed rule from filter/INPUT");
  EXPECT_EQ(sh("iptables -S INPUT"), "-P INPUT ACCEPT");
}

TEST_F(RealToolsTest, IptablesCommentAndIPv6) {
  auto m = iptables::New();
  // The comment value contains a blank, so the rule is given as a list: the string form is split
  // at blanks and would break "allow web" in two.
  Params comment{{"chain", "INPUT"},
                 {"rule", Dynamic::Strings({"-p", "tcp", "--dport", "80", "-m", "comment",
                                            "--comment", "allow web", "-j", "ACCEPT"})}};
  auto r = m->Apply(Context::Background(), RuleDecl("iptables", "present", comment));
  ASSERT_TRUE(r.ok()) << r.Err.message();
  // The tool prints quotes around a value with a blank in it, which shows that "allow web" arrived
  // as one argument.
  EXPECT_NE(sh("iptables -S INPUT").find("--comment \"allow web\""), std::string::npos);

  Params v6 = kSSH;
  // The family alone sends the same rule to ip6tables, so it has to be looked up in that tool's
  // listing.
  v6["family"] = "ipv6";
  r = m->Apply(Context::Background(), RuleDecl("iptables", "present", v6));
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_NE(sh("ip6tables -S INPUT").find("-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT"),
            std::string::npos);
}

TEST_F(RealToolsTest, IptablesSaveFileRestores) {
  TempDir files;
  Params p = kSSH;
  p["save"] = files / "rules.v4";
  auto r = iptables::New()->Apply(Context::Background(), RuleDecl("iptables", "present", p));
  ASSERT_TRUE(r.ok()) << r.Err.message();
  const std::string saved = ReadAll(files / "rules.v4");
  EXPECT_NE(saved.find("-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT"), std::string::npos);
  // With --test the file is parsed but not committed, so this proves that the saved text can be
  // restored without changing the rules in place.
  sh("iptables-restore --test < " + (files / "rules.v4"));
}

TEST_F(RealToolsTest, NftablesRuleInAnExistingChain) {
  auto m = nftables::New();
  // The family is left out; the expected diffs below show that it defaults to inet.
  const Params p{{"table", "filter"}, {"chain", "input"}, {"rule", "tcp dport 22 accept"}};
  // No table yet: absent is converged.
  auto r = m->Apply(Context::Background(), RuleDecl("nftables", "absent", p));
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(r.Result->Comment, "already converged");

  // The table and chain are made by hand because the module adds a rule to a chain that already
  // exists. The single quotes keep the shell from treating the semicolons as ends of commands.
  sh("nft add table inet filter && nft add chain inet filter input "
     "'{ type filter hook input priority 0; policy accept; }'");
  r = m->Apply(Context::Background(), RuleDecl("nftables", "present", p));
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(r.Result->Diff, "added rule to inet filter/input");
  r = m->Apply(Context::Background(), RuleDecl("nftables", "present", p));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.Result->Comment, "already converged");
  EXPECT_NE(sh("nft list chain inet filter input").find("tcp dport 22 accept"), std::string::npos);

  TempDir files;
  // Saving is asked for only in the removal, so the file must show the ruleset as it is after the
  // change.
  Params saved = p;
  saved["save"] = files / "ruleset.nft";
  r = m->Apply(Context::Background(), RuleDecl("nftables", "absent", saved));
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(r.Result->Diff, "removed rule from inet filter/input");
  // Listing the chain must still succeed, so this also checks that only the rule went and its
  // chain stayed.
  EXPECT_EQ(sh("nft list chain inet filter input").find("dport 22"), std::string::npos);
  EXPECT_NE(ReadAll(files / "ruleset.nft").find("table inet filter"), std::string::npos);
  // The -c option makes nft check the file without applying it.
  sh("nft -c -f " + (files / "ruleset.nft"));
}

// ---- end to end ----

class FirewallOverTheServiceTest : public RealToolsTest {
 protected:
  void SetUp() override {
    RealToolsTest::SetUp();
    // A skip in the base SetUp only ends that call, so without this line the service would start
    // in the machine's own namespace.
    if (IsSkipped()) return;
    svc_.Start();
  }
  // GoogleTest calls this even after a skip, so Stop has to cope with a harness that was never
  // started.
  void TearDown() override { svc_.Stop(); }
  v1::StateDeclarationResult Apply(const std::string& yaml) { return svc_.Apply(yaml); }

  testing::StateServiceHarness svc_;
};

TEST_F(FirewallOverTheServiceTest, IptablesRule) {
  const std::string yaml =
      "iptables: {allow-ssh: {state: present, chain: INPUT, rule: \"-p tcp --dport 22 -j "
      "ACCEPT\"}}\n";
  auto first = Apply(yaml);
  EXPECT_EQ(first.outcome(), v1::STATE_RUN_OUTCOME_CHANGED) << first.error_message();
  EXPECT_EQ(first.apply_diff(), "added rule to filter/INPUT");
  // The same text again must find the rule in the kernel and report no change, rather than append
  // a second copy.
  auto second = Apply(yaml);
  EXPECT_EQ(second.outcome(), v1::STATE_RUN_OUTCOME_UNCHANGED) << second.error_message();
  EXPECT_NE(sh("iptables -S INPUT").find("-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT"),
            std::string::npos);
}

TEST_F(FirewallOverTheServiceTest, FirewallServiceOnIptablesAndNftables) {
  const std::string yaml =
      "firewall: {allow-ssh: {state: present, service: ssh, backend: iptables}}\n";
  auto first = Apply(yaml);
  EXPECT_EQ(first.outcome(), v1::STATE_RUN_OUTCOME_CHANGED) << first.error_message();
  // Without a family the iptables backend handles the service once per family. The service name
  // ssh becomes 22/tcp, and the two diffs are joined in the order ipv4, ipv6.
  EXPECT_EQ(first.apply_diff(),
            "ipv4 22/tcp: added rule to filter/INPUT; ipv6 22/tcp: added rule to filter/INPUT");
  EXPECT_NE(sh("iptables -S INPUT").find("-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT"),
            std::string::npos);
  EXPECT_NE(sh("ip6tables -S INPUT").find("-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT"),
            std::string::npos);
  auto second = Apply(yaml);
  EXPECT_EQ(second.outcome(), v1::STATE_RUN_OUTCOME_UNCHANGED) << second.error_message();

  // The iptables rules from above are still there. The nftables backend looks in its own inet
  // table, which starts empty here, so the next run must still report a change.
  sh("nft add table inet filter && nft add chain inet filter input "
     "'{ type filter hook input priority 0; policy accept; }'");
  const std::string nft =
      "firewall: {allow-ssh: {state: present, service: ssh, backend: nftables}}\n";
  auto third = Apply(nft);
  EXPECT_EQ(third.outcome(), v1::STATE_RUN_OUTCOME_CHANGED) << third.error_message();
  // An inet table covers IPv4 and IPv6 together, so one rule is enough and the diff has no family
  // in front.
  EXPECT_EQ(third.apply_diff(), "added rule to inet filter/input");
  EXPECT_NE(sh("nft list chain inet filter input").find("tcp dport 22 accept"), std::string::npos);
  auto fourth = Apply(nft);
  EXPECT_EQ(fourth.outcome(), v1::STATE_RUN_OUTCOME_UNCHANGED) << fourth.error_message();
}

}  // namespace
}  // namespace qmhub::statemgmt
