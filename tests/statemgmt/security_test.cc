/*
 * Exercises the module that sets the SELinux mode, SELinux booleans and AppArmor profile modes.
 * Parameter rules and the rewriting of the config text are tested by direct calls with literal
 * input. The remaining tests run Check, Apply and Test against shell scripts that keep their state
 * in files: a change made by one command shows up in the next query, and logs record the
 * arguments. SetUp has to lay down the config, the state files and the scripts before a test asks
 * for a module.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kit/result_testing.h"
#include "statemgmt/host_testing.h"
#include "statemgmt/module_conformance.h"
#include "statemgmt/modules/security/security.h"

// /etc/selinux/config lives under a temporary root; getenforce, setenforce,
// getsebool, setsebool and the aa-* tools are stateful stand-ins on a PATH
// of their own. No real SELinux or AppArmor tool runs.

namespace qmhub::statemgmt::testing {
namespace {

using qmhub::testing::errText;

// The declared name is a fixed "s": the module takes its target from the parameters, so the name
// plays no part in the expected texts.
DeclarationPtr sec(Params p, const std::string& state = "present") {
  return NewDeclaration("security", "s", state, std::move(p));
}

struct SecurityTraits {
  using Type = security::SecurityModule;
  static constexpr std::string_view kName = "security";
  static std::unique_ptr<Module> New() { return security::New(); }
  static DeclarationPtr Valid() { return sec({{"mode", "enforcing"}}); }
};
INSTANTIATE_TYPED_TEST_SUITE_P(Security, ModuleConformanceTest, ::testing::Types<SecurityTraits>);

// A row pairs a declaration with the text of its validation error, or "ok" if it passes. The rows
// also fix finer points: value alone counts as zero targets, a float 1.0 is refused where an
// integer 1 is accepted, an unknown key is reported before the missing target, and " --help" is
// trimmed first, so leading space cannot hide the dash from the check.
TEST(SecurityParamsTest, Texts) {
  struct Case {
    DeclarationPtr decl;
    std::string want;
  } cases[] = {
      {sec({{"mode", "enforcing"}, {"boolean", "x"}}),
       "exactly one of mode / boolean / apparmor.profile must be set (got 2)"},
      {sec({{"value", true}}), "exactly one of mode / boolean / apparmor.profile must be set (got 0)"},
      {sec({{"boolean", "httpd_x"}, {"value", 2}}), "value: expected 0 or 1, got 2"},
      {sec({{"boolean", "httpd_x"}, {"value", 1.0}}), "value: expected a boolean, got float64"},
      {sec({{"boolean", "httpd_x"}, {"value", "maybe"}}),
       "value: expected on/off/true/false/yes/no/1/0, got \"maybe\""},
      {sec({{"boolean", "httpd-x"}, {"value", true}}), "invalid boolean name \"httpd-x\""},
      {sec({{"boolean", "httpd_x"}}), "boolean requires value"},
      {sec({{"mode", "enforcing"}}, "absent"),
       "state must be \"present\" (got \"absent\") — `absent` is not supported by the security "
       "module in v1.0"},
      {sec({{"mode", "off"}}), "mode: must be one of enforcing, permissive, disabled; got \"off\""},
      {sec({{"apparmor.profile", "/usr/bin/a b"}, {"apparmor.profile_mode", "enforce"}}),
       "invalid apparmor.profile \"/usr/bin/a b\" (a profile name / program path, no whitespace)"},
      {sec({{"apparmor.profile", "-x"}, {"apparmor.profile_mode", "enforce"}}),
       "invalid apparmor.profile \"-x\" (must not begin with '-')"},
      {sec({{"apparmor.profile", " --help"}, {"apparmor.profile_mode", "disable"}}),
       "invalid apparmor.profile \"--help\" (must not begin with '-')"},
      {sec({{"apparmor.profile", "usr.sbin.a-b"}, {"apparmor.profile_mode", "enforce"}}), "ok"},
      {sec({{"apparmor.profile", "/usr/bin/a"}}),
       "apparmor.profile requires apparmor.profile_mode (enforce|complain|disable)"},
      {sec({{"mode", "enforcing"}, {"value", true}}), "value is only valid with boolean"},
      {sec({{"profile", "x"}}),
       "unknown param \"profile\" (allowed: mode, boolean, value, apparmor.profile, "
       "apparmor.profile_mode, severity)"},
  };
  // Validation needs no host, so one module made without one serves the whole table.
  auto m = security::New();
  for (const auto& c : cases) {
    EXPECT_EQ(errText(AsValidatable(*m)->Validate(*c.decl)), c.want) << c.want;
  }
  // Parsing trims and lowercases the mode, so later steps can compare it with plain lowercase
  // words.
  auto p = security::parseParams(sec({{"mode", " Permissive "}}).get());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Mode, "permissive");
  p = security::parseParams(sec({{"boolean", "b"}, {"value", "Yes"}}).get());
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->BooleanValue);
}

TEST(SecurityConfigTest, ReadAndRewrite) {
  // The value loses its quotes, its trailing comment and its capitals. SELINUXTYPE comes first in
  // the text to show that a key which merely starts with SELINUX is not taken for the setting.
  EXPECT_EQ(*security::parseConfigMode("# x\nSELINUXTYPE=targeted\nSELINUX=\"Enforcing\" # c\n"),
            "enforcing");
  EXPECT_EQ(errText(security::parseConfigMode("SELINUXTYPE=targeted\n")),
            "SELINUX= line not found in config");
  // The matched line is replaced as a whole, so its indentation, quotes and trailing comment go.
  // The empty line is dropped too, while the comment line and SELINUXTYPE stay in their order.
  EXPECT_EQ(security::rewriteConfigMode("# a\n\n  SELINUX=\"Enforcing\" # c\nSELINUXTYPE=t\n", "permissive"),
            "# a\nSELINUX=permissive\nSELINUXTYPE=t\n");
  // Without a SELINUX line the setting is appended, and the newline missing after A=1 is supplied
  // first so that the two do not run together.
  EXPECT_EQ(security::rewriteConfigMode("A=1", "disabled"), "A=1\nSELINUX=disabled\n");
}

// The config file lives in root_, the scripts in tools_, and the state and logs the scripts share
// in state_. The three are separate so that a test can look at the config directory and find
// nothing there from the tools.
class SecurityToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = state_.path();
    // The running mode is one word in a file, capitalised as getenforce prints it. The module has
    // to lowercase it before comparing.
    WriteAll(d + "/runtime", "Enforcing\n");
    tools_.AddScript("getenforce", "#!/bin/sh\n/bin/cat '" + d + "/runtime'\n");
    // The arguments are logged before the state changes. An argument of 1 stores Enforcing,
    // anything else Permissive, and getenforce then reports the new word.
    tools_.AddScript("setenforce",
                     "#!/bin/sh\necho \"$*\" >> '" + d + "/setenforce.log'\n"
                     "if [ \"$1\" = 1 ]; then echo Enforcing > '" + d + "/runtime'; else echo Permissive > '" +
                         d + "/runtime'; fi\n");
    // A boolean is kept in a file named after it, and one without a file reads as off. For a
    // boolean b never set, the output is "b --> off".
    tools_.AddScript("getsebool",
                     "#!/bin/sh\nv=off; [ -f '" + d + "/bool.'\"$1\" ] && v=$(/bin/cat '" + d +
                         "/bool.'\"$1\"); echo \"$1 --> $v\"\n");
    // The script expects "-P name=value", so the pair is the second argument. For "-P b=on" the
    // expansions split it into b and on, and the file bool.b then holds on for getsebool to read.
    tools_.AddScript("setsebool",
                     "#!/bin/sh\necho \"$*\" >> '" + d + "/setsebool.log'\nn=${2%%=*}; v=${2#*=}\n"
                     "echo $v > '" + d + "/bool.'$n\n");
    WriteAll(d + "/aa.json", "{\"version\": \"2\", \"profiles\": {\"/usr/sbin/nginx\": \"enforce\"}}\n");
    // The JSON goes to standard output and the warning to standard error. The two have to be kept
    // apart, since the warning mixed into the JSON would break the parsing.
    tools_.AddScript("aa-status", "#!/bin/sh\n/bin/cat '" + d + "/aa.json'\necho 'warning' >&2\nexit 2\n");
    // These tools log their call and leave aa.json alone, so a Check after an Apply would still
    // see the old profile state.
    for (const char* t : {"aa-enforce", "aa-complain", "aa-disable"}) {
      tools_.AddScript(t, std::string("#!/bin/sh\necho \"") + t + " $*\" >> '" + d + "/aa.log'\n");
    }
    // The line carries quotes, a capital and a trailing comment, so the tests pass through the
    // same untidy form that the parser has to accept.
    WriteAll(root_.path("/etc/selinux/config"), "# SELinux\nSELINUX=\"Enforcing\" # c\nSELINUXTYPE=targeted\n");
  }
  std::unique_ptr<Module> module() {
    auto h = root_.Host();
    h->path = tools_.bin();
    return security::New(h);
  }
  std::string config() const { return ReadAll(root_.path("/etc/selinux/config")); }
  // A tool that was not called has left no log, and the tests rely on that reading as an empty
  // string.
  std::string log(const std::string& n) const { return ReadAll(state_.path() + "/" + n + ".log"); }

  TempRoot root_;
  TempDir state_;
  StandinTools tools_;
};

TEST_F(SecurityToolsTest, PermissiveRewritesTheLineAndTheRunningMode) {
  ::chmod(root_.path("/etc/selinux/config").c_str(), 0640);
  auto m = module();
  auto c = m->Check(Context::Background(), *sec({{"mode", "permissive"}}));
  ASSERT_TRUE(c && c->has_value()) << errText(c);
  // The file and the running mode are compared separately, the persistent part first. Both differ
  // here, so both appear.
  EXPECT_EQ((*c)->Diff,
            "persistent SELINUX=enforcing → permissive; runtime SELinux mode enforcing → permissive");
  auto a = m->Apply(Context::Background(), *sec({{"mode", "permissive"}}));
  ASSERT_TRUE(a.ok()) << a.Err.message();
  EXPECT_EQ(a.Result->Comment, "applied");
  EXPECT_EQ(config(), "# SELinux\nSELINUX=permissive\nSELINUXTYPE=targeted\n");
  // setenforce takes a number, and 0 stands for permissive. One line in the log means one call.
  EXPECT_EQ(log("setenforce"), "0\n");
  struct stat st {};
  ::stat(root_.path("/etc/selinux/config").c_str(), &st);
  // The mode was set to 0640 before the run, so a rewrite that fell back to 0644 would be noticed.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Nothing but the config is left in its directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_.path("/etc/selinux")),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(SecurityToolsTest, DisabledIsPersistentOnly) {
  auto m = module();
  auto a = m->Apply(Context::Background(), *sec({{"mode", "disabled"}}));
  ASSERT_TRUE(a.ok()) << a.Err.message();
  // The running mode is still enforcing, yet the diff does not mention it: setenforce can switch
  // between enforcing and permissive but cannot disable SELinux.
  EXPECT_EQ(a.Result->Diff, "persistent SELINUX=enforcing → disabled");
  EXPECT_EQ(a.Result->Comment, "persistent updated; reboot required for runtime to go disabled");
  EXPECT_EQ(log("setenforce"), "");
  // The running mode has not changed since the first Apply. For disabled the config alone decides
  // whether the state is reached, or this run would report a change until the next reboot.
  auto again = m->Apply(Context::Background(), *sec({{"mode", "disabled"}}));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.Result->Comment, "already converged");
}

TEST_F(SecurityToolsTest, ConfigProblems) {
  WriteAll(root_.path("/etc/selinux/config"), "SELINUXTYPE=targeted\n");
  auto c = module()->Check(Context::Background(), *sec({{"mode", "enforcing"}}));
  EXPECT_EQ(errText(c), "SELINUX= line not found in config");
  // A config without the line is a parse error, while an absent config means SELinux is not
  // available, a distinct error callers can test for. getenforce still answers here, so the tool
  // alone is not enough.
  std::filesystem::remove(root_.path("/etc/selinux/config"));
  c = module()->Check(Context::Background(), *sec({{"mode", "enforcing"}}));
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), security::ErrSELinuxUnavailable));
  EXPECT_EQ(c.error().message(), "security: SELinux tools or config not available (" +
                                     root_.path("/etc/selinux/config") + " not found)");
}

TEST_F(SecurityToolsTest, BooleansAndAppArmor) {
  auto m = module();
  auto b = m->Apply(Context::Background(), *sec({{"boolean", "httpd_can_network_connect"}, {"value", 1}}));
  ASSERT_TRUE(b.ok()) << b.Err.message();
  EXPECT_EQ(b.Result->Diff, "httpd_can_network_connect: off → on");
  // The integer 1 is turned into on for the command. -P makes the setting persist across reboots.
  EXPECT_EQ(log("setsebool"), "-P httpd_can_network_connect=on\n");
  // The value is now spelled "on", and getsebool reads the file the Apply wrote. Both spellings
  // must mean the same state.
  auto t = m->Test(Context::Background(), *sec({{"boolean", "httpd_can_network_connect"}, {"value", "on"}}));
  ASSERT_TRUE(t);
  EXPECT_TRUE(*t);

  // aa-status exits 2 with valid JSON: used as it is.
  auto gone = m->Check(Context::Background(),
                       *sec({{"apparmor.profile", "/usr/bin/other"}, {"apparmor.profile_mode", "disable"}}));
  ASSERT_TRUE(gone && gone->has_value()) << errText(gone);
  // A profile missing from the JSON counts as unloaded, which already satisfies disable, so no
  // tool needs to run.
  EXPECT_TRUE((*gone)->Matches);
  auto a = m->Apply(Context::Background(),
                    *sec({{"apparmor.profile", "/usr/bin/other"}, {"apparmor.profile_mode", "complain"}}));
  ASSERT_TRUE(a.ok()) << a.Err.message();
  // The same missing profile is drift once complain is wanted. The diff names its present state as
  // unloaded.
  EXPECT_EQ(a.Result->Diff, "apparmor /usr/bin/other: unloaded → complain");
  EXPECT_EQ(log("aa"), "aa-complain /usr/bin/other\n");

  // This aa-status also fails but prints no JSON, so there is nothing to use. Together with the
  // exit code 2 above, it shows that the output decides and not the exit code alone.
  tools_.AddScript("aa-status", "#!/bin/sh\necho 'apparmor not present' >&2\nexit 1\n");
  auto none = module()->Check(Context::Background(),
                              *sec({{"apparmor.profile", "/usr/sbin/nginx"}, {"apparmor.profile_mode", "enforce"}}));
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), security::ErrAppArmorUnavailable));
  EXPECT_THAT(none.error().message(), ::testing::HasSubstr("aa-status --json: "));
}

}  // namespace
}  // namespace qmhub::statemgmt::testing
