#include "statemgmt/modules/system/system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "kit/result_testing.h"
#include "statemgmt/host_testing.h"
#include "statemgmt/module_conformance.h"
#include "statemgmt/registry.h"
#include "statemgmt/runner.h"

// Banners, the locale file and the reboot marker live in a temporary root;
// shutdown, localectl and the reboot-hint tools are stand-ins on a
// temporary PATH. Nothing reboots and nothing of the machine changes.

namespace qmhub::statemgmt::testing {
namespace {

using qmhub::testing::errText;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The declaration's name stays "label" throughout, as the operation is chosen by the params and
// not by the name.
DeclarationPtr sys(Params params, const std::string& state = "present") {
  return NewDeclaration("system", "label", state, std::move(params));
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. If
// stat fails, st stays zeroed and the result is 0, which equals none of the modes expected below.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// What the shared conformance suite needs to know of this module: how to build it, one valid
// declaration, and a prepared root with declarations to run on it.
struct SystemTraits {
  using Type = system::SystemModule;
  static constexpr std::string_view kName = "system";
  static std::unique_ptr<Module> New() { return system::New(); }
  static DeclarationPtr Valid() { return sys({{"banner", "motd"}, {"content", "hi\n"}}); }
  static std::unique_ptr<Module> NewOnRoot(const TempRoot& root) {
    static StandinTools* tools = [] {
      static StandinTools made;  // its directory goes when the program ends
      auto* t = &made;
      t->Add("shutdown");
      t->Add("localectl");
      return t;
    }();
    return system::New(root.Host(tools));
  }
  // The seeded files make four of the five declarations differ from the root: motd has other
  // content, issue is missing, the reboot marker exists and LANG is C. The issue_net one already
  // holds, because an absent banner with no file needs no change.
  static std::vector<DeclarationPtr> OnRoot(const TempRoot& root) {
    WriteAll(root.path("/etc/motd"), "old\n");
    WriteAll(root.path("/etc/locale.conf"), "LANG=C\n");
    WriteAll(root.path("/var/run/reboot-required"), "");
    std::vector<DeclarationPtr> out;
    out.push_back(sys({{"banner", "motd"}, {"content", "new\n"}}));
    out.push_back(sys({{"banner", "issue"}, {"content", "x"}}));
    out.push_back(sys({{"banner", "issue_net"}, {"content", ""}}, "absent"));
    out.push_back(sys({{"reboot", true}}));
    out.push_back(sys({{"locale", "en_US.UTF-8"}}));
    return out;
  }
};
INSTANTIATE_TYPED_TEST_SUITE_P(System, ModuleConformanceTest, ::testing::Types<SystemTraits>);

TEST(SystemParamsTest, ParseAndValidate) {
  struct Case {
    DeclarationPtr decl;
    std::string want;
  };
  // Each case pairs a declaration with its exact error text, or "ok" for none. What counts as set
  // is the presence of a param, not its value: reboot=false gets its own message and not "got 0".
  // The delay may be an int, a numeric string or a whole float, so 5, "5" and 5.0 pass while 2.5
  // fails; the accepted range is 0 to 60 with both ends included, hence the probes at 61 and -1.
  const std::vector<Case> cases = {
      {sys({{"banner", " motd "}, {"content", ""}}), "ok"},
      {sys({{"banner", "issue"}, {"content", "x"}}, "absent"), "ok"},
      {sys({{"reboot", true}, {"delay", "5"}}), "ok"},
      {sys({{"reboot", true}, {"delay", 5}}), "ok"},
      {sys({{"reboot", true}, {"delay", 5.0}}), "ok"},
      {sys({{"reboot", true}, {"delay", 0}, {"when_file", "/run/x"}}), "ok"},
      {sys({{"locale", "C"}}), "ok"},
      {sys({{"locale", "POSIX"}}), "ok"},
      {sys({{"locale", "en_US.UTF-8"}}), "ok"},
      {sys({{"locale", "de_DE@euro"}}), "ok"},
      {sys({{"locale", "sr_RS.UTF-8@latin"}}), "ok"},
      {sys({{"banner", "motd"}, {"content", "x"}, {"locale", "C"}}),
       "exactly one of banner / reboot / locale must be set (got 2)"},
      {sys({}), "exactly one of banner / reboot / locale must be set (got 0)"},
      {sys({{"motd", "x"}}),
       "unknown param \"motd\" (allowed: banner, content, reboot, when_file, delay, locale, "
       "severity)"},
      {sys({{"banner", "motd"}}), "banner requires content (use \"\" for an empty file)"},
      {sys({{"banner", 1}, {"content", "x"}}), "banner: expected string, got int"},
      {sys({{"banner", "motd"}, {"content", "x"}, {"delay", 1}}),
       "when_file / delay are only valid with reboot"},
      {sys({{"banner", "shadow"}, {"content", "x"}}),
       "banner: must be one of motd, issue, issue_net; got \"shadow\""},
      {sys({{"reboot", false}}),
       "reboot: must be true (false has no meaning; omit the param to skip this op)"},
      {sys({{"reboot", "yes"}}), "reboot: expected bool, got string"},
      {sys({{"reboot", true}, {"content", "x"}}), "content is only valid with banner"},
      {sys({{"reboot", true}, {"delay", 2.5}}), "delay: expected a whole number, got 2.5"},
      {sys({{"reboot", true}, {"delay", "soon"}}), "delay: expected an integer, got \"soon\""},
      {sys({{"reboot", true}, {"delay", true}}), "delay: expected an integer, got bool"},
      {sys({{"reboot", true}, {"delay", 61}}),
       "delay: must be between 0 and 60 (minutes); got 61"},
      {sys({{"reboot", true}, {"delay", -1}}),
       "delay: must be between 0 and 60 (minutes); got -1"},
      {sys({{"reboot", true}, {"when_file", "x"}}), "when_file: \"x\" must be an absolute path"},
      {sys({{"reboot", true}, {"when_file", "  "}}),
       "when_file: must be a non-empty absolute path"},
      {sys({{"reboot", true}}, "absent"),
       "reboot supports state=present only (got \"absent\") — to cancel a scheduled reboot use "
       "`shutdown -c` directly"},
      {sys({{"locale", "en-US"}}), "locale: \"en-US\" is not a valid POSIX locale identifier"},
      {sys({{"locale", "EN_us"}}), "locale: \"EN_us\" is not a valid POSIX locale identifier"},
      {sys({{"locale", "C"}}, "absent"), "locale supports state=present only (got \"absent\")"},
      {sys({{"locale", "C"}, {"delay", 1}}),
       "locale takes no auxiliary params (content/when_file/delay are for banner/reboot)"},
      {sys({{"locale", "C"}}, "running"), "invalid state \"running\""},
  };
  auto m = system::New();
  for (const auto& c : cases) {
    EXPECT_EQ(errText(AsValidatable(*m)->Validate(*c.decl)), c.want);
  }
}

TEST(SystemLocaleFileTest, ReadAndRewrite) {
  // The comment line, the blank line and LC_TIME are all passed over; the indented LANG line is
  // then taken without its blanks and quotes.
  EXPECT_EQ(system::parseLangValue("# LANG=xx\n\nLC_TIME=de_DE\n  LANG=\"en_US.UTF-8\"\n"),
            "en_US.UTF-8");
  // A trailing comment is not part of the value. Below, a text with no LANG line gives the empty
  // string, and LC_ALL does not stand in for it.
  EXPECT_EQ(system::parseLangValue("LANG=C # plain\n"), "C");
  EXPECT_EQ(system::parseLangValue("LC_ALL=C\n"), "");
  EXPECT_EQ(system::parseLangValue(""), "");

  struct Case {
    std::string in;
    std::string want;
  };
  // The first LANG line is replaced where it stands, and the other lines keep their order. Without
  // one, the line is appended, after a newline if the text lacks its last: "LC_TIME=C" becomes two
  // complete lines. A second LANG line is left as it was.
  const std::vector<Case> cases = {
      {"", "LANG=en_US.UTF-8\n"},
      {"LC_TIME=de_DE.UTF-8\nLANG=C\nLC_PAPER=C\n",
       "LC_TIME=de_DE.UTF-8\nLANG=en_US.UTF-8\nLC_PAPER=C\n"},
      {"LC_TIME=C", "LC_TIME=C\nLANG=en_US.UTF-8\n"},
      {"LC_TIME=C\n", "LC_TIME=C\nLANG=en_US.UTF-8\n"},
      // Blank lines directly above belong to the LANG line.
      {"A=1\n\n\n  LANG=C\n", "A=1\nLANG=en_US.UTF-8\n"},
      {"LANG=C\nLANG=POSIX\n", "LANG=en_US.UTF-8\nLANG=POSIX\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(system::rewriteLangValue(c.in, "en_US.UTF-8"), c.want);
}

// Each test gets an empty root and an empty tool directory, so a tool that a test does not add is
// one the module cannot find.
class SystemModuleTest : public ::testing::Test {
 protected:
  // Builds a new instance at each call, over the same root and tools. Tests that need the module
  // to forget a scheduled reboot rely on this.
  std::unique_ptr<Module> module() { return system::New(root_.Host(&tools_)); }
  // Unwraps both the result and the optional inside it. A failed Check is recorded as a test
  // failure and gives a default result, so the caller's own expectation still runs instead of
  // dereferencing nothing.
  ModuleCheckResult check(Module& m, const DeclarationPtr& d) {
    auto r = m.Check(Context::Background(), *d);
    EXPECT_TRUE(r) << r.error().message();
    return r && r->has_value() ? **r : ModuleCheckResult{};
  }
  std::string p(const std::string& fixed) const { return root_.path(fixed); }

  TempRoot root_;
  StandinTools tools_;
};

TEST_F(SystemModuleTest, AbsentBannerWithoutAFileCreatesNothing) {
  auto m = module();
  // For a banner, absent means empty, so a missing file already satisfies it and the content param
  // plays no part.
  auto d = sys({{"banner", "issue"}, {"content", "ignored"}}, "absent");
  EXPECT_TRUE(check(*m, d).Matches);
  auto r = m->Apply(Context::Background(), *d);
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(r.Result->Comment, "already converged");
  EXPECT_FALSE(std::filesystem::exists(p("/etc/issue")));
}

TEST_F(SystemModuleTest, BannerIsReplacedKeepingItsMode) {
  WriteAll(p("/etc/motd"), "old\n");
  ::chmod(p("/etc/motd").c_str(), 0640);
  auto m = module();
  auto d = sys({{"banner", "motd"}, {"content", "Authorised use only.\n"}});
  // The diff counts bytes, not lines: "old\n" is 4 and the new text with its newline is 21.
  EXPECT_EQ(check(*m, d).Diff, "motd: 4 → 21 bytes");
  auto r = m->Apply(Context::Background(), *d);
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_TRUE(r.Result->Changed);
  EXPECT_EQ(r.Result->Comment, "applied");
  EXPECT_EQ(r.Result->Diff, "motd: 4 → 21 bytes");
  EXPECT_EQ(ReadAll(p("/etc/motd")), "Authorised use only.\n");
  EXPECT_EQ(modeOf(p("/etc/motd")), 0640u);
  // No temporary is left beside it.
  int entries = 0;
  // Counts by prefix, so a leftover whose name extends "motd" would raise the count above one.
  for (const auto& e : std::filesystem::directory_iterator(p("/etc"))) {
    entries += e.path().filename().string().starts_with("motd") ? 1 : 0;
  }
  EXPECT_EQ(entries, 1);

  auto again = m->Apply(Context::Background(), *d);
  EXPECT_EQ(again.Result->Comment, "already converged");

  // Absent empties the file and keeps it.
  auto empty = m->Apply(Context::Background(),
                        *sys({{"banner", "motd"}, {"content", "x"}}, "absent"));
  ASSERT_TRUE(empty.ok());
  // The content "x" is ignored here too: the new size is 0, not 1.
  EXPECT_EQ(empty.Result->Diff, "motd: 21 → 0 bytes");
  EXPECT_EQ(ReadAll(p("/etc/motd")), "");
  EXPECT_EQ(modeOf(p("/etc/motd")), 0640u);
}

TEST_F(SystemModuleTest, LocaleRewritesOnlyTheLangLine) {
  tools_.Add("localectl");
  WriteAll(p("/etc/locale.conf"), "LC_TIME=de_DE.UTF-8\nLANG=C\n");
  auto m = module();
  auto d = sys({{"locale", "en_US.UTF-8"}});
  EXPECT_EQ(check(*m, d).Diff, "locale: C → en_US.UTF-8");
  auto r = m->Apply(Context::Background(), *d);
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(r.Result->Diff, "locale: C → en_US.UTF-8");
  EXPECT_EQ(ReadAll(p("/etc/locale.conf")), "LC_TIME=de_DE.UTF-8\nLANG=en_US.UTF-8\n");
  // The new value goes to two places, the file and localectl, and localectl is called once.
  EXPECT_THAT(CallLines(tools_, "localectl"), ElementsAre("set-locale LANG=en_US.UTF-8"));

  // The quotes are dropped before comparing, so a file written in this style needs no rewrite.
  WriteAll(p("/etc/locale.conf"), "LANG=\"en_US.UTF-8\"\n");
  EXPECT_TRUE(check(*m, d).Matches);
}

TEST_F(SystemModuleTest, AMissingLocaleFileIsCreated) {
  tools_.Add("localectl");
  auto m = module();
  auto d = sys({{"locale", "en_US.UTF-8"}});
  // A missing file is reported as <unset>, and Apply then creates it holding the LANG line alone.
  EXPECT_EQ(check(*m, d).Diff, "locale: <unset> → en_US.UTF-8");
  auto r = m->Apply(Context::Background(), *d);
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(ReadAll(p("/etc/locale.conf")), "LANG=en_US.UTF-8\n");
  EXPECT_EQ(modeOf(p("/etc/locale.conf")), 0644u);
  EXPECT_THAT(CallLines(tools_, "localectl"), ElementsAre("set-locale LANG=en_US.UTF-8"));
}

TEST_F(SystemModuleTest, AFailingLocalectlLeavesTheFileRewritten) {
  // The file is written before localectl is called. Its failure therefore makes Apply return an
  // error together with an unsuccessful result, yet the rewritten file stays and the Check at the
  // end matches.
  tools_.Add("localectl", {.out = "Access denied\n", .exit_code = 1});
  auto m = module();
  auto d = sys({{"locale", "de_DE.UTF-8"}});
  auto r = m->Apply(Context::Background(), *d);
  ASSERT_TRUE(r.Result.has_value());
  EXPECT_FALSE(r.Result->Success);
  EXPECT_EQ(r.Err.message(), "write locale: localectl: " + tools_.bin() +
                                 "/localectl set-locale LANG=de_DE.UTF-8: exit 1: Access denied");
  EXPECT_TRUE(check(*m, d).Matches);
}

TEST_F(SystemModuleTest, RebootFollowsTheMarker) {
  tools_.Add("shutdown");
  auto none = module();
  auto d = sys({{"reboot", true}});
  // No marker and no probe: converged, nothing runs.
  EXPECT_TRUE(check(*none, d).Matches);
  // Apply looks at the current state first, so a converged declaration never gets as far as
  // shutdown.
  auto r = none->Apply(Context::Background(), *d);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.Result->Comment, "already converged");
  EXPECT_THAT(CallLines(tools_, "shutdown"), IsEmpty());

  // The default marker lives under the root; the texts name it as declared.
  WriteAll(p("/var/run/reboot-required"), "*** System restart required ***\n");
  auto m = module();
  EXPECT_EQ(check(*m, d).Diff, "reboot required (marker /var/run/reboot-required present)");
  r = m->Apply(Context::Background(), *d);
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_TRUE(r.Result->Changed);
  // With no delay param the default is one minute, passed to shutdown as +1.
  EXPECT_EQ(r.Result->Comment, "reboot scheduled in 1 minute");
  EXPECT_EQ(r.Result->Diff, "scheduled reboot (marker /var/run/reboot-required)");
  EXPECT_THAT(CallLines(tools_, "shutdown"), ElementsAre("-r +1"));
  // The marker stays until the reboot; the declared state holds now.
  EXPECT_TRUE(std::filesystem::exists(p("/var/run/reboot-required")));
  // This must be the instance that scheduled the reboot: the marker is still there, and only the
  // instance's own memory makes the state hold.
  auto t = m->Test(Context::Background(), *d);
  ASSERT_TRUE(t);
  EXPECT_TRUE(*t);
  // A fresh instance still sees the marker.
  EXPECT_FALSE(check(*module(), d).Matches);

  // Each further delay needs a new instance, as m would answer "already converged" and call
  // nothing. A delay of 0 becomes "now" instead of +0, and the string "15" becomes +15.
  r = module()->Apply(Context::Background(), *sys({{"reboot", true}, {"delay", 0}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.Result->Comment,
            "reboot scheduled now — the agent may not deliver this result before kernel kill");
  r = module()->Apply(Context::Background(), *sys({{"reboot", true}, {"delay", "15"}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.Result->Comment, "reboot scheduled in 15 minutes");
  EXPECT_THAT(CallLines(tools_, "shutdown"), ElementsAre("-r +1", "-r now", "-r +15"));
}

TEST_F(SystemModuleTest, ADeclaredMarkerIsUsedAsGiven) {
  tools_.Add("shutdown");
  // This directory lies outside the fixture's root. The module finds the marker there, so a
  // declared path is not moved under the root as the default one is.
  TempDir elsewhere;
  const std::string marker = elsewhere / "needs-reboot";
  auto d = sys({{"reboot", true}, {"when_file", marker}});
  EXPECT_TRUE(check(*module(), d).Matches);
  // The marker's existence is enough; its content may be empty.
  WriteAll(marker, "");
  EXPECT_EQ(check(*module(), d).Diff, "reboot required (marker " + marker + " present)");
}

TEST_F(SystemModuleTest, TheProbeDecidesWithoutAMarker) {
  tools_.Add("shutdown");
  // Without a marker file the tool's exit code decides: 1 means a reboot is needed, 0 that it is
  // not, and another code such as 3 is an error rather than a guess. The diff names the default
  // marker even when the probe gave the answer.
  tools_.Add("needs-restarting", {.exit_code = 1});
  auto d = sys({{"reboot", true}});
  EXPECT_EQ(check(*module(), d).Diff, "reboot required (marker /var/run/reboot-required present)");
  EXPECT_THAT(CallLines(tools_, "needs-restarting"), ElementsAre("-r"));

  tools_.Add("needs-restarting", {.exit_code = 0});
  EXPECT_TRUE(check(*module(), d).Matches);

  tools_.Add("needs-restarting", {.exit_code = 3});
  EXPECT_EQ(errText(module()->Check(Context::Background(), *d)),
            tools_.bin() + "/needs-restarting -r: unexpected exit 3");
}

TEST_F(SystemModuleTest, DnfIsTheSecondProbe) {
  // With needs-restarting not on the PATH, the module asks dnf, which takes that name as its
  // subcommand.
  tools_.Add("dnf", {.exit_code = 1});
  auto r = module()->Apply(Context::Background(), *sys({{"reboot", true}}));
  EXPECT_THAT(CallLines(tools_, "dnf"), ElementsAre("needs-restarting -r"));
  // Needed, but no shutdown on this host.
  ASSERT_TRUE(r.Result.has_value());
  EXPECT_FALSE(r.Result->Success);
  // The cause stays recognisable by identity under the "schedule reboot" prefix, so callers need
  // not compare texts.
  EXPECT_TRUE(Is(r.Err, system::kErrNoShutdown));
  EXPECT_EQ(r.Err.message(), "schedule reboot: system: the shutdown binary was not found on PATH");
}

TEST_F(SystemModuleTest, AScheduledRebootLetsTheRunGoOn) {
  tools_.Add("shutdown");
  WriteAll(p("/var/run/reboot-required"), "");
  auto h = root_.Host(&tools_);
  auto reg = NewRegistry();
  // The runner gets its modules from the registry, so the factory carries the host with it; a
  // module built without it would not use the temporary root.
  ASSERT_TRUE(reg->Register("system", [h] { return system::New(h); }));
  Runner runner = NewRunner(reg.get());
  auto [report, err] =
      runner.Run(Context::Background(),
                 {sys({{"reboot", true}}),
                  NewDeclaration("system", "banner", "present",
                                 {{"banner", "motd"}, {"content", "after\n"}})});
  ASSERT_TRUE(err.empty()) << err.message();
  ASSERT_EQ(report.Results.size(), 2u);
  // The reboot is declared first on purpose: the banner after it must still be applied, which
  // shows that a scheduled reboot counts as an ordinary change and does not end the run.
  EXPECT_EQ(report.Results[0].Outcome, Outcome::kChanged) << report.Results[0].Error.message();
  EXPECT_EQ(report.Results[0].Apply->Comment, "reboot scheduled in 1 minute");
  EXPECT_EQ(report.Results[1].Outcome, Outcome::kChanged) << report.Results[1].Error.message();
  EXPECT_EQ(ReadAll(p("/etc/motd")), "after\n");
}

TEST(SystemSeverityTest, ByOperation) {
  auto m = system::New();
  // Severity follows from the declaration's params; the check result handed over is empty in each
  // call.
  auto* s = AsDriftSeverity(*m);
  EXPECT_EQ(s->DriftSeverity(*sys({{"banner", "motd"}, {"content", ""}}), {}), DriftSeverity::kLow);
  EXPECT_EQ(s->DriftSeverity(*sys({{"locale", "C"}}), {}), DriftSeverity::kLow);
  EXPECT_EQ(s->DriftSeverity(*sys({{"reboot", true}}), {}), DriftSeverity::kHigh);
  // Parsed only: an out-of-range delay is still a reboot.
  EXPECT_EQ(s->DriftSeverity(*sys({{"reboot", true}, {"delay", 99}}), {}), DriftSeverity::kHigh);
  // With no operation to go by, the answer falls back to medium instead of failing.
  EXPECT_EQ(s->DriftSeverity(*sys({}), {}), DriftSeverity::kMedium);
}

}  // namespace
}  // namespace qmhub::statemgmt::testing
