#include "statemgmt/modules/service/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "kit/result_testing.h"
#include "statemgmt/host_testing.h"
#include "statemgmt/module_conformance.h"

// No init system runs in the test machine (nor may a test change the
// machine's services), so every provider is driven through stand-in tools
// on a temporary PATH and, for System V, a temporary root.

namespace qmhub::statemgmt::testing {
namespace {

using qmhub::testing::errText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Without parameters enable is unset, which is different from false: the module then leaves the
// boot state out of the comparison.
DeclarationPtr svc(const std::string& state, Params params = {}, std::string name = "nginx") {
  return NewDeclaration("service", std::move(name), state, std::move(params));
}

// A systemctl that answers `show` with the given properties and records
// every call; `start` fails when fail_start.
void addSystemctl(StandinTools& tools, const std::string& show, bool fail_start = false) {
  // The script written below has no recorder of its own, so it passes its arguments to this second
  // tool. Tests read the calls under the name systemctl-calls.
  tools.Add("systemctl-calls");
  // The answer lies in a file beside the tool directory, so a second call of this helper replaces
  // it for the tests that go through several states.
  WriteAll(tools.bin() + "/../show.out", show);
  // Helpers are found through the script's own path, so it does not matter which directory it is
  // started from. The answer to show is fixed: after a successful start it still reports the old
  // state. Subcommands without a case of their own succeed silently.
  tools.AddScript(
      "systemctl",
      "#!/bin/sh\n"
      "\"$(dirname \"$0\")/systemctl-calls\" \"$@\"\n"
      "case \"$1\" in\n"
      "  show) cat \"$(dirname \"$0\")/../show.out\" ;;\n"
      "  start) " +
          std::string(fail_start ? "echo 'Unit nginx.service is masked.' >&2; exit 1" : "true") +
          " ;;\n"
          "esac\n");
}

// Feeds the module to the shared conformance tests, with a declaration that validates and a root
// that holds services in known states.
struct ServiceTraits {
  using Type = service::ServiceModule;
  static constexpr std::string_view kName = "service";
  static std::unique_ptr<Module> New() { return service::New(); }
  static DeclarationPtr Valid() { return svc("running", {{"enable", true}}); }
  // System V over the root: an init script and a runlevel link.
  static std::unique_ptr<Module> NewOnRoot(const TempRoot& root) {
    // Made once and shared by later calls. The host receives a pointer to the tools, so they have
    // to outlive the module returned here; a local object would be gone by then.
    static StandinTools* tools = [] {
      static StandinTools made;  // its directory goes when the program ends
      auto* t = &made;
      // By the init script convention a status of 3 means the service is not running, so both
      // services on this root read as stopped.
      t->Add("service", {.exit_code = 3});
      // The service tool alone does not make a System V provider; a tool that manages the runlevel
      // links has to be there too.
      t->Add("update-rc.d");
      return t;
    }();
    return service::New(root.Host(tools));
  }
  static std::vector<DeclarationPtr> OnRoot(const TempRoot& root) {
    WriteAll(root.path("/etc/init.d/nginx"), "#!/bin/sh\n");
    WriteAll(root.path("/etc/init.d/cron"), "#!/bin/sh\n");
    std::filesystem::create_directories(root.path("/etc/rc3.d"));
    // A start link in runlevel 3 makes nginx enabled at boot. cron gets a script but no link, so
    // it reads as disabled.
    std::filesystem::create_symlink("../init.d/nginx", root.path("/etc/rc3.d/S20nginx"));
    std::vector<DeclarationPtr> out;
    // With both services stopped and nginx enabled, this first declaration differs in the running
    // state alone. The next two, cron stopped and disabled and nginx stopped, already hold.
    out.push_back(svc("running", {{"enable", true}}));
    out.push_back(svc("stopped", {{"enable", false}}, "cron"));
    out.push_back(svc("stopped"));
    return out;
  }
};
INSTANTIATE_TYPED_TEST_SUITE_P(Service, ModuleConformanceTest, ::testing::Types<ServiceTraits>);

TEST(ServiceParamsTest, ParseAndValidate) {
  struct Case {
    DeclarationPtr decl;
    std::string want;
  };
  const std::vector<Case> cases = {
      {svc("running"), "ok"},
      {svc("stopped", {{"enable", false}, {"severity", "low"}}), "ok"},
      {svc("running", {}, "getty@tty1.service"), "ok"},
      {svc("running", {{"enable", "yes"}}), "enable: expected bool, got string"},
      {svc("running", {{"restart", true}}),
       "unknown param \"restart\" (allowed: enable, severity)"},
      {svc("running", {}, "a b"), "invalid service name \"a b\" (must match ^[a-zA-Z0-9_.@:-]+$)"},
      {svc("running", {}, "../etc"),
       "invalid service name \"../etc\" (must match ^[a-zA-Z0-9_.@:-]+$)"},
      {svc("running", {}, ""), "invalid service name \"\" (must match ^[a-zA-Z0-9_.@:-]+$)"},
  };
  auto m = service::New();
  for (const auto& c : cases) {
    EXPECT_EQ(errText(AsValidatable(*m)->Validate(*c.decl)), c.want) << c.decl->Name;
  }
}

TEST(SystemctlShowTest, States) {
  struct Case {
    std::string out;
    std::string want;  // "exists active enabled" or the error
  };
  // The rows fix how the properties combine. Of the active states shown, activating does not count
  // as running. static, indirect, alias and enabled-runtime count as enabled, but generated or a
  // missing UnitFileState does not. masked exists yet clears both other flags, whatever the output
  // says of them. When a key is repeated the last value wins, and an unknown value or a missing
  // LoadState is an error rather than a guess.
  const std::vector<Case> cases = {
      {"LoadState=loaded\nActiveState=active\nUnitFileState=enabled\n", "1 1 1"},
      {"  LoadState=loaded  \n\nActiveState=inactive\nUnitFileState=disabled", "1 0 0"},
      {"LoadState=loaded\nActiveState=activating\nUnitFileState=static\n", "1 0 1"},
      {"LoadState=loaded\nActiveState=active\nUnitFileState=indirect\n", "1 1 1"},
      {"LoadState=loaded\nActiveState=active\nUnitFileState=alias\n", "1 1 1"},
      {"LoadState=loaded\nActiveState=active\nUnitFileState=enabled-runtime\n", "1 1 1"},
      {"LoadState=loaded\nActiveState=active\n", "1 1 0"},
      {"LoadState=loaded\nUnitFileState=generated\n", "1 0 0"},
      {"LoadState=masked\nActiveState=active\nUnitFileState=enabled\n", "1 0 0"},
      {"LoadState=not-found\nActiveState=inactive\n", "0 0 0"},
      {"LoadState=error\n", "0 0 0"},
      {"LoadState=bad-setting\n", "0 0 0"},
      {"LoadState=loaded\nLoadState=not-found\n", "0 0 0"},
      {"LoadState=stub\n", "systemctl show: unknown LoadState \"stub\" for nginx"},
      {"LoadState=loaded\nUnitFileState=bogus\n",
       "systemctl show: unknown UnitFileState \"bogus\" for nginx"},
      {"ActiveState=active\n", "systemctl show: missing LoadState for nginx"},
      {"LoadState=loaded\ngarbage\n", "systemctl show: unexpected line \"garbage\""},
  };
  for (const auto& c : cases) {
    auto info = service::parseSystemctlShow(c.out, "nginx");
    // The flags are printed as 0 or 1, so a loaded unit that is stopped but enabled gives "1 0 1".
    // One string comparison thus covers both results and errors.
    std::string got = info
                          ? fmt::format("{:d} {:d} {:d}", info->Exists, info->Active, info->Enabled)
                          : info.error().message();
    EXPECT_EQ(got, c.want) << c.out;
  }
}

TEST(InitToolOutputTest, RcUpdateAndChkconfig) {
  // nginx-extra is there to show that names are compared whole, and the uneven spaces that the
  // columns are trimmed.
  const std::string rc = " sshd | default\n nginx  | default boot\nnginx-extra | default\n";
  EXPECT_TRUE(service::rcUpdateShowHasService(rc, "nginx"));
  EXPECT_TRUE(service::rcUpdateShowHasService(rc, "sshd"));
  EXPECT_FALSE(service::rcUpdateShowHasService(rc, "cron"));
  // default occurs in the text as a runlevel. Only the column before the bar names a service.
  EXPECT_FALSE(service::rcUpdateShowHasService(rc, "default"));

  // One normal runlevel that is on is enough, here level 3.
  EXPECT_TRUE(
      service::chkconfigEnabled("nginx 0:off 1:off 2:off 3:on 4:off 5:off 6:off\n", "nginx"));
  // The columns may be separated by tabs as well as by spaces.
  EXPECT_FALSE(service::chkconfigEnabled("nginx\t0:off\t1:off\t2:off\t3:off\t4:off\t5:off\t6:off\n",
                                         "nginx"));
  // The levels that are on belong to httpd. Reading them without matching the name would report
  // nginx as enabled.
  EXPECT_FALSE(service::chkconfigEnabled(
      "httpd 0:off 1:off 2:on 3:on 4:on 5:on 6:off\nnginx 0:off 6:off\n", "nginx"));
  // Levels 0, 1 and 6 are halt, single-user and reboot, so being on there does not make a service
  // start in normal operation.
  EXPECT_FALSE(service::chkconfigEnabled("nginx 0:on 1:on 6:on\n", "nginx"));
  EXPECT_FALSE(service::chkconfigEnabled("", "nginx"));
}

// The host points at tools_ and root_, so a module must not be used after the fixture is gone. A
// test starts without tools and adds the ones that make up the init system it wants.
class ServiceModuleTest : public ::testing::Test {
 protected:
  std::unique_ptr<Module> module() { return service::New(root_.Host(&tools_)); }
  StandinTools tools_;
  TempRoot root_;
  Context ctx_;
};

TEST_F(ServiceModuleTest, SystemdStartsThenEnables) {
  addSystemctl(tools_, "LoadState=loaded\nActiveState=inactive\nUnitFileState=disabled\n");
  auto m = module();
  auto d = svc("running", {{"enable", true}});
  auto c = m->Check(ctx_, *d);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE((*c)->Matches);
  // Running state comes first in the diff, then boot state, in the same order in which Apply later
  // changes them.
  EXPECT_EQ((*c)->Diff, "active false → true; enabled false → true");
  // The drift covers both parts, and the running state decides the severity.
  EXPECT_EQ(AsDriftSeverity(*m)->DriftSeverity(*d, **c), DriftSeverity::kHigh);

  auto a = m->Apply(ctx_, *d);
  ASSERT_TRUE(a.ok()) << a.Err.message();
  EXPECT_TRUE(a.Result->Success);
  EXPECT_TRUE(a.Result->Changed);
  EXPECT_EQ(a.Result->Comment, "applied");
  EXPECT_EQ(a.Result->Diff, "active false → true; enabled false → true");
  // The first show comes from Check and the second from Apply, which looks at the state again
  // instead of relying on the earlier result. No third show follows, so success rests on the exit
  // codes of start and enable.
  EXPECT_THAT(CallLines(tools_, "systemctl-calls"),
              ElementsAre("show nginx -p LoadState -p ActiveState -p UnitFileState",
                          "show nginx -p LoadState -p ActiveState -p UnitFileState", "start nginx",
                          "enable nginx"));
}

TEST_F(ServiceModuleTest, SystemdBootStateAlone) {
  addSystemctl(tools_, "LoadState=loaded\nActiveState=active\nUnitFileState=enabled\n");
  auto m = module();
  // Without enable the boot state is neither compared nor changed.
  auto same = m->Apply(ctx_, *svc("running"));
  ASSERT_TRUE(same.ok()) << same.Err.message();
  EXPECT_FALSE(same.Result->Changed);
  EXPECT_EQ(same.Result->Comment, "already converged");
  auto t = m->Test(ctx_, *svc("running"));
  ASSERT_TRUE(t);
  EXPECT_TRUE(*t);

  // Giving enable as false, unlike leaving it out, makes the boot state part of the comparison, so
  // the same unit now shows drift.
  auto d = svc("running", {{"enable", false}});
  auto c = m->Check(ctx_, *d);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Diff, "enabled true → false");
  // The service runs as wanted and differs at boot alone, which is rated lower than a wrong
  // running state.
  EXPECT_EQ(AsDriftSeverity(*m)->DriftSeverity(*d, **c), DriftSeverity::kMedium);
  ASSERT_TRUE(m->Apply(ctx_, *d).ok());
  auto stop = svc("stopped");
  auto cs = m->Check(ctx_, *stop);
  ASSERT_TRUE(cs);
  EXPECT_EQ((*cs)->Diff, "active true → false");
  ASSERT_TRUE(m->Apply(ctx_, *stop).ok());
  // The matcher ignores order and further calls, so the show queries in between need not be
  // listed.
  EXPECT_THAT(CallLines(tools_, "systemctl-calls"),
              ::testing::IsSupersetOf({"disable nginx", "stop nginx"}));
}

TEST_F(ServiceModuleTest, SystemdFailures) {
  addSystemctl(tools_, "LoadState=not-found\nActiveState=inactive\n");
  auto missing = module()->Check(ctx_, *svc("running"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), service::kErrUnitNotFound));
  EXPECT_EQ(missing.error().message(),
            "service: unit not found on this host (install the package first): nginx");
  // A failed Apply returns a result marked unsuccessful together with the error, so a caller can
  // record the run and still test for the kind of error.
  auto not_applied = module()->Apply(ctx_, *svc("running"));
  ASSERT_TRUE(not_applied.Result);
  EXPECT_FALSE(not_applied.Result->Success);
  EXPECT_TRUE(Is(not_applied.Err, service::kErrUnitNotFound));

  addSystemctl(tools_, "LoadState=loaded\ngarbage\n");
  auto garbage = module()->Check(ctx_, *svc("running"));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(), "systemctl show: unexpected line \"garbage\"");

  // A masked unit exists, so the start is tried and its failure reported;
  // the boot state is left alone.
  addSystemctl(tools_, "LoadState=masked\nActiveState=inactive\nUnitFileState=masked\n", true);
  // The parser reports a masked unit as neither active nor enabled, so both parts are due. Apply
  // starts first and stops at the failure.
  auto masked = module()->Apply(ctx_, *svc("running", {{"enable", true}}));
  ASSERT_TRUE(masked.Result);
  EXPECT_FALSE(masked.Result->Success);
  EXPECT_EQ(masked.Result->Diff, "active false → true; enabled false → true");
  // The text is made of the full tool path, the arguments, the exit code and the tool's standard
  // error, so the cause reaches the user.
  EXPECT_EQ(masked.Err.message(),
            tools_.bin() + "/systemctl start nginx: exit 1: Unit nginx.service is masked.");
  // Enabling after a failed start would leave the host half changed, so that call must not appear.
  EXPECT_THAT(CallLines(tools_, "systemctl-calls"),
              ::testing::Not(::testing::Contains("enable nginx")));

  // Here show itself fails. That has to surface as an error of its own and not as a missing unit,
  // which would send the user to install a package.
  tools_.AddScript("systemctl", "#!/bin/sh\necho 'Failed to connect to bus' >&2\nexit 1\n");
  auto no_bus = module()->Check(ctx_, *svc("running"));
  ASSERT_FALSE(no_bus);
  EXPECT_EQ(no_bus.error().message(), "systemctl show nginx: exit 1: Failed to connect to bus");
}

TEST_F(ServiceModuleTest, OpenRC) {
  // The list is fixed and puts nginx in the default runlevel, so it reads as enabled. This tool
  // needs no script, since one answer serves for its calls and they are recorded under its own
  // name.
  tools_.Add("rc-update", {.out = " sshd | default\n nginx | default\n"});
  tools_.Add("rc-service-calls");
  // The exit code depends on the arguments: nginx exists, other names do not, and a status of 3
  // means not running. "nginx start" matches no case and so succeeds.
  tools_.AddScript("rc-service",
                   "#!/bin/sh\n\"$(dirname \"$0\")/rc-service-calls\" \"$@\"\n"
                   "case \"$1 $2\" in\n"
                   "  '--exists nginx') exit 0 ;;\n"
                   "  '--exists '*) exit 1 ;;\n"
                   "  'nginx status') exit 3 ;;\n"
                   "esac\n");
  auto m = module();
  auto d = svc("running", {{"enable", false}});
  auto c = m->Check(ctx_, *d);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->Diff, "active false → true; enabled true → false");
  ASSERT_TRUE(m->Apply(ctx_, *d).ok());
  // Check and Apply both ask whether the service exists and then for its status, which gives the
  // two equal pairs. The start follows once.
  EXPECT_THAT(CallLines(tools_, "rc-service-calls"),
              ElementsAre("--exists nginx", "nginx status", "--exists nginx", "nginx status",
                          "nginx start"));
  // One show belongs to Check and one to Apply. The removal names the runlevel, default, as well
  // as the service.
  EXPECT_THAT(CallLines(tools_, "rc-update"),
              ElementsAre("show default", "show default", "del nginx default"));

  // The script answers --exists with 1 for cron, which becomes the same error as a missing unit
  // under systemd.
  auto missing = m->Check(ctx_, *svc("running", {}, "cron"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), service::kErrUnitNotFound));
}

TEST_F(ServiceModuleTest, SysVWithChkconfig) {
  WriteAll(root_.path("/etc/init.d/nginx"), "#!/bin/sh\n");
  // A directory bears a name like an init script but cannot be one. The loop at the end asks for
  // it as a service.
  std::filesystem::create_directories(root_.path("/etc/init.d/dir"));
  tools_.Add("service");
  tools_.Add("update-rc.d");  // chkconfig is preferred
  // Level 3 is on, so nginx counts as enabled and the first Check finds nothing to do.
  tools_.Add("chkconfig", {.out = "nginx 0:off 1:off 2:off 3:on 4:off 5:off 6:off\n"});
  auto m = module();
  auto c = m->Check(ctx_, *svc("running", {{"enable", true}}));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE((*c)->Matches) << (*c)->Diff;
  ASSERT_TRUE(m->Apply(ctx_, *svc("stopped", {{"enable", false}})).ok());
  // Both queries saw a running service, so Apply stops it and then switches it off with chkconfig.
  EXPECT_THAT(CallLines(tools_, "service"),
              ElementsAre("nginx status", "nginx status", "nginx stop"));
  EXPECT_THAT(CallLines(tools_, "chkconfig"),
              ElementsAre("--list nginx", "--list nginx", "nginx off"));
  EXPECT_TRUE(CallLines(tools_, "update-rc.d").empty());

  // No init script, or a directory in its place: not there.
  for (const char* name : {"cron", "dir"}) {
    auto missing = m->Check(ctx_, *svc("running", {}, name));
    ASSERT_FALSE(missing) << name;
    EXPECT_TRUE(Is(missing.error(), service::kErrUnitNotFound)) << name;
  }
}

TEST_F(ServiceModuleTest, SysVWithUpdateRcD) {
  WriteAll(root_.path("/etc/init.d/real"), "#!/bin/sh\n");
  // The init script of nginx is a link to real. A link to a file is accepted as a script, and the
  // two names still count as separate services.
  std::filesystem::create_symlink("real", root_.path("/etc/init.d/nginx"));
  std::filesystem::create_directories(root_.path("/etc/rc3.d"));
  std::filesystem::create_directories(root_.path("/etc/rc1.d"));
  // The provider goes by the name of the entry: S, two digits and the service name. An empty plain
  // file serves here as well as a link would.
  WriteAll(root_.path("/etc/rc3.d/S20nginx"), "");
  WriteAll(root_.path("/etc/rc1.d/S01real"), "");  // runlevel 1 does not count
  WriteAll(root_.path("/etc/rc3.d/K01real"), "");  // a kill link does not either
  WriteAll(root_.path("/etc/rc3.d/S20nginx-extra"), "");
  tools_.Add("service-calls");
  tools_.AddScript("service",
                   "#!/bin/sh\n\"$(dirname \"$0\")/service-calls\" \"$@\"\n"
                   "test \"$2\" = status && exit 3\nexit 0\n");
  tools_.Add("update-rc.d");
  auto m = module();
  // nginx is stopped by the status of 3 and enabled by S20nginx, so nothing differs.
  auto on = m->Check(ctx_, *svc("stopped", {{"enable", true}}));
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_TRUE((*on)->Matches) << (*on)->Diff;
  // For real there is just a runlevel 1 start entry and a kill entry, neither of which enables it.
  // Apply therefore has to both start and enable it.
  ASSERT_TRUE(m->Apply(ctx_, *svc("running", {{"enable", true}}, "real")).ok());
  EXPECT_THAT(CallLines(tools_, "update-rc.d"), ElementsAre("real enable"));
  // nginx was only checked, so it has a single status call. For real, Apply made its own query
  // before the start.
  EXPECT_THAT(CallLines(tools_, "service-calls"),
              ElementsAre("nginx status", "real status", "real start"));
}

TEST_F(ServiceModuleTest, NoInitSystem) {
  // The stand-in directory holds no tool of any init system.
  auto m = module();
  // The second declaration wants a service stopped and disabled. A service that cannot be found is
  // still an error and does not pass as already stopped.
  for (const auto& d : {svc("running"), svc("stopped", {{"enable", false}}, "sshd")}) {
    auto c = m->Check(ctx_, *d);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(),
              "service: unit not found on this host (install the package first): " + d->Name);
    auto a = m->Apply(ctx_, *d);
    EXPECT_TRUE(Is(a.Err, service::kErrUnitNotFound));
  }
  // Only a part of OpenRC or of System V is not enough.
  tools_.Add("rc-service");
  // OpenRC also needs rc-update, and System V needs chkconfig or update-rc.d. Without them the
  // boot state could be neither read nor changed.
  tools_.Add("service");
  auto partial = module()->Check(ctx_, *svc("running"));
  ASSERT_FALSE(partial);
  EXPECT_TRUE(Is(partial.error(), service::kErrUnitNotFound));
  // The provider is ruled out by which tools are present, so rc-service is not run even once.
  EXPECT_TRUE(tools_.Calls("rc-service").empty());
}

// The severity is read from the text of the diff, so its wording matters: changing the "active"
// part in Check would change the rating too. The declaration is the same in the three cases.
TEST(ServiceSeverityTest, RunningStateOutweighsBootState) {
  auto m = service::New();
  auto d = svc("running");
  const auto* s = AsDriftSeverity(*m);
  EXPECT_EQ(s->DriftSeverity(*d, {false, "enabled false → true"}), DriftSeverity::kMedium);
  EXPECT_EQ(s->DriftSeverity(*d, {false, "active false → true"}), DriftSeverity::kHigh);
  // An empty diff gives no sign that the boot state alone is wrong, so the higher rating applies.
  EXPECT_EQ(s->DriftSeverity(*d, {false, ""}), DriftSeverity::kHigh);
}

}  // namespace
}  // namespace qmhub::statemgmt::testing
