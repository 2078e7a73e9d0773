#include "statemgmt/modules/package/package.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kit/result_testing.h"
#include "statemgmt/host_testing.h"
#include "statemgmt/module_conformance.h"

// No test may install or remove a package of the test machine: every
// package manager is a stand-in tool on a temporary PATH that records its
// calls and answers its look-ups with canned output.

namespace qmhub::statemgmt::testing {
namespace {

using qmhub::testing::errText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::EndsWith;

// The package name is the declaration's own name, not a parameter, so the name rules are tested
// through the third argument.
DeclarationPtr pkg(const std::string& state, Params params = {}, std::string name = "nginx") {
  return NewDeclaration("package", std::move(name), state, std::move(params));
}

// Plugs the module into the shared conformance suite. Valid has to stay a declaration that passes
// validation, so a tighter version rule would need a change here too.
struct PackageTraits {
  using Type = package::PackageModule;
  static constexpr std::string_view kName = "package";
  static std::unique_ptr<Module> New() { return package::New(); }
  static DeclarationPtr Valid() { return pkg("installed", {{"version", "1.2-1"}}); }
};
INSTANTIATE_TYPED_TEST_SUITE_P(Package, ModuleConformanceTest, ::testing::Types<PackageTraits>);

TEST(PackageParamsTest, ParseAndValidate) {
  const std::string rule = "(must match ^[a-zA-Z0-9][a-zA-Z0-9._+-]*$)";
  struct Case {
    DeclarationPtr decl;
    std::string want;
  };
  // A name must begin with a letter or digit, so "-rf" is refused and cannot reach a package
  // manager as an option. A version must be a string because the number 1.20 equals 1.2 and would
  // lose its last zero, while the string "1.20" keeps it.
  const std::vector<Case> cases = {
      {pkg("installed", {}, "libstdc++6"), "ok"},
      {pkg("installed", {}, "python3.11"), "ok"},
      {pkg("installed", {{"severity", "low"}}, "g++"), "ok"},
      {pkg("installed", {{"version", "1.20"}}), "ok"},
      {pkg("installed", {}, "-rf"), "invalid package name \"-rf\" " + rule},
      {pkg("installed", {}, "a b"), "invalid package name \"a b\" " + rule},
      {pkg("installed", {}, ""), "invalid package name \"\" " + rule},
      {pkg("installed", {{"version", 1.20}}), "version: expected string, got float64"},
      {pkg("absent", {{"version", "1.2"}}), "version cannot be set when state=absent"},
      {pkg("installed", {{"latest", true}}),
       "unknown param \"latest\" (allowed: version, severity)"},
  };
  auto m = package::New();
  for (const auto& c : cases) {
    EXPECT_EQ(errText(AsValidatable(*m)->Validate(*c.decl)), c.want) << c.decl->Name;
  }
}

// Flattens a parse result into one string, so that a table column can hold either a state or an
// error text. An empty version leaves a trailing space, hence the expected "installed " in the
// cases below.
std::string info(const package::PkgInfo& i) {
  return i.Installed ? "installed " + i.Version : "not installed";
}

TEST(PackageParsersTest, Dpkg) {
  struct Case {
    std::string out;
    std::string want;
  };
  // The second status letter decides: only "ii" counts as installed here, while an unpacked (iU)
  // or half-configured (iF) package does not. A status of the wrong length or with an unknown
  // letter is an error and not "not installed", since the latter would make an installed
  // declaration trigger an install.
  const std::vector<Case> cases = {
      {"ii 1.2-1\n", "installed 1.2-1"},
      {"  ii  \n", "installed "},
      {"rc 1.0\n", "not installed"},
      {"iU 1.2-1\n", "not installed"},
      {"iF 1.2-1", "not installed"},
      {"un ", "not installed"},
      {"", "not installed"},
      {"i 1.0", "dpkg-query: unexpected status \"i 1.0\""},
      {"iZ 1.0", "dpkg-query: unknown status \"iZ\" for nginx"},
  };
  for (const auto& c : cases) {
    auto r = package::parseDpkgStatus(c.out, "nginx");
    EXPECT_EQ(r ? info(*r) : r.error().message(), c.want) << c.out;
  }
}

TEST(PackageParsersTest, RpmApkPacman) {
  // With several versions installed, rpm prints a line for each and the first one wins, here 1.2-1
  // over 1.1-3.
  EXPECT_EQ(info(package::parseRpmQuery("1.2-1\n1.1-3\n", "nginx")), "installed 1.2-1");
  // The parser gets no exit code, so it has to recognise rpm's "is not installed" sentence and not
  // take it for a version.
  EXPECT_EQ(info(package::parseRpmQuery("package nginx is not installed\n", "nginx")),
            "not installed");
  EXPECT_EQ(info(package::parseRpmQuery("  \n", "nginx")), "not installed");

  // Both lines carry nginx as a name prefix and in braces, and the first is even marked installed,
  // yet neither is the package nginx itself. A plain prefix match would report nginx-doc as nginx.
  const std::string apk =
      "nginx-doc-1.24.0-r7 x86_64 {nginx} (BSD-2-Clause) [installed]\n"
      "nginx-mod-1.0-r1 x86_64 {nginx} (BSD-2-Clause)\n";
  EXPECT_EQ(info(package::parseApkList(apk, "nginx")), "not installed");
  EXPECT_EQ(info(package::parseApkList(
                apk + "  nginx-1.24.0-r7 x86_64 {nginx} (BSD-2-Clause) [installed]\n", "nginx")),
            "installed 1.24.0-r7");
  // Listed but not installed.
  EXPECT_EQ(info(package::parseApkList("nginx-1.24.0-r7 x86_64 {nginx} (BSD)\n", "nginx")),
            "not installed");

  // The second argument is pacman's exit code. With code 0 a line without a version still means
  // installed, but empty output does not.
  EXPECT_EQ(info(package::parsePacmanQuery("nginx 1.26.1-1\n", 0, "nginx")),
            "installed 1.26.1-1");
  EXPECT_EQ(info(package::parsePacmanQuery("nginx\n", 0, "nginx")), "installed ");
  EXPECT_EQ(info(package::parsePacmanQuery("error: package 'nginx' was not found\n", 1, "nginx")),
            "not installed");
  EXPECT_EQ(info(package::parsePacmanQuery("", 0, "nginx")), "not installed");
}

// A host whose PATH holds only the stand-ins.
class PackageModuleTest : public ::testing::Test {
 protected:
  std::unique_ptr<Module> module() { return package::New(root_.Host(&tools_)); }
  ApplyReply apply(const DeclarationPtr& d) { return module()->Apply(Context::Background(), *d); }
  // Turns a failed Check into a test failure and a default result, so callers can read Diff or
  // Matches directly. Tests that expect the look-up to fail call Check themselves.
  ModuleCheckResult check(const DeclarationPtr& d) {
    auto r = module()->Check(Context::Background(), *d);
    EXPECT_TRUE(r) << r.error().message();
    return r && r->has_value() ? **r : ModuleCheckResult{};
  }
  // Apt needs two tools: dpkg-query answers the look-up and apt-get makes the changes. The code
  // argument is the exit code of the look-up only.
  void apt(const std::string& status, int code = 0) {
    tools_.Add("dpkg-query", {.out = status, .exit_code = code});
    tools_.Add("apt-get");
  }

  TempRoot root_;
  StandinTools tools_;
};

TEST_F(PackageModuleTest, AptRemovedWithConfigIsNotInstalled) {
  apt("rc 1.0\n");
  // An absent declaration is converged and runs nothing.
  auto absent = apply(pkg("absent"));
  ASSERT_TRUE(absent.ok()) << absent.Err.message();
  EXPECT_EQ(absent.Result->Comment, "already converged");
  EXPECT_FALSE(absent.Result->Changed);
  EXPECT_THAT(CallLines(tools_, "apt-get"), IsEmpty());

  EXPECT_EQ(check(pkg("installed")).Diff, "package nginx not installed; want present");
  auto installed = apply(pkg("installed"));
  ASSERT_TRUE(installed.ok()) << installed.Err.message();
  EXPECT_TRUE(installed.Result->Success);
  EXPECT_TRUE(installed.Result->Changed);
  EXPECT_EQ(installed.Result->Comment, "applied");
  EXPECT_EQ(installed.Result->Diff, "package nginx not installed; want present");
  EXPECT_THAT(CallLines(tools_, "apt-get"),
              ElementsAre("install -y --no-install-recommends nginx"));
  // The look-up asked with the status format.
  EXPECT_THAT(CallLines(tools_, "dpkg-query"),
              ::testing::Contains("-W -f=${db:Status-Abbrev} ${Version}\n nginx"));
}

TEST_F(PackageModuleTest, AptPinsTheVersionNonInteractively) {
  // dpkg-query goes on answering 1.2-1 even after 1.3-1 has been "installed", which is why a pin
  // to 1.2-1 is the converged case further down.
  apt("ii 1.2-1\n");
  auto d = pkg("installed", {{"version", "1.3-1"}});
  EXPECT_EQ(check(d).Diff, "version 1.2-1 → 1.3-1");
  auto r = apply(d);
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(r.Result->Diff, "version 1.2-1 → 1.3-1");
  auto got = tools_.Calls("apt-get");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0].args, ElementsAre("install", "-y", "--no-install-recommends", "nginx=1.3-1"));
  // Without this setting a package's configuration questions could block an unattended run.
  EXPECT_EQ(got[0].Env("DEBIAN_FRONTEND"), "noninteractive");

  // The same version is converged; so is an unpinned declaration.
  for (const auto& again : {pkg("installed", {{"version", "1.2-1"}}), pkg("installed")}) {
    auto c = apply(again);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.Result->Comment, "already converged");
    EXPECT_TRUE(c.Result->Success);
  }
  // Still the single call from the first apply: the two converged declarations ran nothing.
  EXPECT_EQ(tools_.Calls("apt-get").size(), 1u);

  // Removal names the package without its version.
  auto rm = apply(pkg("absent"));
  ASSERT_TRUE(rm.ok());
  EXPECT_EQ(rm.Result->Diff, "package nginx installed (version=1.2-1); want absent");
  EXPECT_EQ(CallLines(tools_, "apt-get").back(), "remove -y nginx");
  EXPECT_EQ(tools_.Calls("apt-get").back().Env("DEBIAN_FRONTEND"), "noninteractive");
}

TEST_F(PackageModuleTest, AptLookupExitCodes) {
  // Exit 1 from dpkg-query means that no such package is known, which is an answer; exit 2 below
  // is a real failure and must surface as an error.
  apt("", 1);
  EXPECT_FALSE(check(pkg("installed")).Matches);

  tools_.Add("dpkg-query", {.err = "dpkg-query: error: database locked\n", .exit_code = 2});
  auto r = module()->Check(Context::Background(), *pkg("installed"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dpkg-query nginx: exit 2: dpkg-query: error: database locked");
  // Apply reports a look-up failure without a result.
  auto a = apply(pkg("installed"));
  EXPECT_FALSE(a.Result.has_value());
  EXPECT_EQ(a.Err.message(), r.error().message());
}

TEST_F(PackageModuleTest, AFailingInstallKeepsTheDiffAndTheOutput) {
  tools_.Add("dpkg-query", {.out = "un \n"});
  tools_.Add("apt-get", {.out = "Reading package lists...\nE: Unable to locate package nginx\n\n",
                         .exit_code = 100});
  auto r = apply(pkg("installed"));
  // The look-up succeeded and the install failed, so there is a result carrying the diff as well
  // as an error. A failed look-up gives the error alone.
  ASSERT_TRUE(r.Result.has_value());
  EXPECT_FALSE(r.Result->Success);
  EXPECT_FALSE(r.Result->Changed);
  EXPECT_EQ(r.Result->Diff, "package nginx not installed; want present");
  EXPECT_THAT(r.Err.message(), StartsWith(tools_.bin() + "/apt-get install -y"));
  // The tool's standard output ends up in the error, with its trailing blank lines trimmed.
  EXPECT_THAT(r.Err.message(),
              EndsWith(": exit 100: Reading package lists...\nE: Unable to locate package nginx"));
}

TEST_F(PackageModuleTest, DnfAndZypperReadRpm) {
  // For rpm, exit 1 with this sentence is the normal answer for a missing package, unlike exit 3
  // at the end of the test.
  tools_.Add("rpm", {.out = "package nginx is not installed\n", .exit_code = 1});
  tools_.Add("dnf");
  EXPECT_EQ(check(pkg("installed")).Diff, "package nginx not installed; want present");

  tools_.Add("rpm", {.out = "1.2-1\n"});
  ASSERT_TRUE(apply(pkg("installed", {{"version", "1.3-1"}})).ok());
  // dnf joins name and version with a dash, where apt-get, zypper and apk use an equals sign.
  EXPECT_THAT(CallLines(tools_, "dnf"), ElementsAre("install -y nginx-1.3-1"));
  ASSERT_TRUE(apply(pkg("absent")).ok());
  EXPECT_EQ(CallLines(tools_, "dnf").back(), "remove -y nginx");

  tools_.Add("rpm", {.err = "rpm: broken db\n", .exit_code = 3});
  EXPECT_EQ(errText(module()->Check(Context::Background(), *pkg("installed"))),
            "rpm -q nginx: exit 3: rpm: broken db");
}

TEST_F(PackageModuleTest, ZypperWithoutDnf) {
  // The look-up is the same rpm query as for dnf; only the tool that makes the change differs.
  tools_.Add("rpm", {.out = "1.2-1\n"});
  tools_.Add("zypper");
  ASSERT_TRUE(apply(pkg("installed", {{"version", "1.3-1"}})).ok());
  ASSERT_TRUE(apply(pkg("absent")).ok());
  EXPECT_THAT(CallLines(tools_, "zypper"), ElementsAre("--non-interactive install nginx=1.3-1",
                                                       "--non-interactive remove nginx"));
}

TEST_F(PackageModuleTest, ApkMatchesTheWholeName) {
  tools_.Add("apk", {.out = "nginx-doc-1.24.0-r7 x86_64 {nginx} (BSD-2-Clause) [installed]\n"});
  EXPECT_EQ(check(pkg("installed")).Diff, "package nginx not installed; want present");
  ASSERT_TRUE(apply(pkg("installed", {{"version", "1.24.0-r7"}})).ok());
  // apk serves both the look-up and the change, so its log holds both kinds of call and only the
  // last one is the install.
  EXPECT_EQ(CallLines(tools_, "apk").back(), "add nginx=1.24.0-r7");

  tools_.Add("apk", {.err = "ERROR: unable to lock database\n", .exit_code = 99});
  EXPECT_EQ(errText(module()->Check(Context::Background(), *pkg("installed"))),
            "apk list --installed nginx: exit 99: ERROR: unable to lock database");
}

TEST_F(PackageModuleTest, PacmanRefusesAPinAndRunsNothing) {
  tools_.Add("pacman", {.out = "error: package 'nginx' was not found\n", .exit_code = 1});
  auto r = apply(pkg("installed", {{"version", "1.2"}}));
  ASSERT_TRUE(r.Result.has_value());
  EXPECT_FALSE(r.Result->Success);
  EXPECT_EQ(r.Err.message(),
            "pkg: pacman cannot install a specific version (Arch is a rolling release; only the "
            "repo's current version is installable) (requested nginx=1.2)");
  // The message adds the requested package and version, yet the error still matches the sentinel,
  // so callers can test for it without comparing text.
  EXPECT_TRUE(Is(r.Err, package::kErrPacmanVersionPin));
  // The look-up runs before the pin is refused, so the query is the one call and no -S follows.
  EXPECT_THAT(CallLines(tools_, "pacman"), ElementsAre("-Q nginx"));

  // An empty answer is not installed either; without a pin it installs.
  tools_.Add("pacman");
  ASSERT_TRUE(apply(pkg("installed")).ok());
  EXPECT_EQ(CallLines(tools_, "pacman").back(), "-S --noconfirm nginx");
}

TEST_F(PackageModuleTest, NoManager) {
  // The stand-in PATH is empty: nothing is detected.
  EXPECT_EQ(check(pkg("installed")).Diff, "package nginx not installed; want present");
  // With no manager the look-up reports "not installed" instead of failing. The error therefore
  // appears only when something must be installed, and an absent declaration converges.
  auto r = apply(pkg("installed"));
  ASSERT_TRUE(r.Result.has_value());
  EXPECT_FALSE(r.Result->Success);
  EXPECT_TRUE(Is(r.Err, package::kErrNoPackageManager));
  EXPECT_EQ(r.Err.message(),
            "pkg: no supported package manager detected on this host (none of apt-get, dnf, "
            "zypper, apk, pacman found)");
  auto absent = apply(pkg("absent"));
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent.Result->Comment, "already converged");
}

TEST(PackageSeverityTest, AbsentIsHigh) {
  auto m = package::New();
  auto* d = AsDriftSeverity(*m);
  // The check result is the same in both calls, so the difference comes from the declared state: a
  // package that should be gone ranks above one that is missing or at another version.
  EXPECT_EQ(d->DriftSeverity(*pkg("absent"), {false, "x"}), DriftSeverity::kHigh);
  EXPECT_EQ(d->DriftSeverity(*pkg("installed"), {false, "x"}), DriftSeverity::kMedium);
}

}  // namespace
}  // namespace qmhub::statemgmt::testing
