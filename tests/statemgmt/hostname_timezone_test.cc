#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "kit/result_testing.h"
#include "statemgmt/host_testing.h"
#include "statemgmt/module_conformance.h"
#include "statemgmt/modules/hostname/hostname.h"
#include "statemgmt/modules/timezone/timezone.h"

// /etc/hostname, /etc/localtime, /etc/timezone and the zoneinfo tree live in
// a temporary root; hostnamectl, hostname and timedatectl are stand-ins on a
// temporary PATH. The machine's own name and zone are never touched.

namespace qmhub::statemgmt::testing {
namespace {

namespace fs = std::filesystem;
using qmhub::testing::errText;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

DeclarationPtr hn(const std::string& name, Params params = {}) {
  return NewDeclaration("hostname", name, "present", std::move(params));
}
DeclarationPtr tz(const std::string& zone, Params params = {}) {
  return NewDeclaration("timezone", zone, "present", std::move(params));
}

// File operations whose rename always fails.
class FailingRename : public host::FileOps {
 public:
  // errno must be set before returning -1, because the reported error text comes from it: EXDEV
  // yields the "invalid cross-device link" that the tests expect. The other operations are
  // inherited unchanged, so a module gets as far as the rename in the usual way.
  int Rename(const std::string&, const std::string&) override {
    errno = EXDEV;
    return -1;
  }
};

StandinTools* emptyTools() {
  static StandinTools t;  // its directory goes when the program ends
  return &t;
}

// Gives the typed suite what it needs to drive the hostname module: a way to build it with or
// without a root, one valid declaration, and a root with matching declarations.
struct HostnameTraits {
  using Type = hostname::HostnameModule;
  static constexpr std::string_view kName = "hostname";
  static std::unique_ptr<Module> New() { return hostname::New(); }
  static DeclarationPtr Valid() { return hn("web1"); }
  static std::unique_ptr<Module> NewOnRoot(const TempRoot& root) {
    return hostname::New(root.Host(emptyTools()));
  }
  static std::vector<DeclarationPtr> OnRoot(const TempRoot& root) {
    // With "old" stored, the first declaration below drifts and the second is already converged,
    // so the suite meets both cases.
    WriteAll(root.path("/etc/hostname"), "old\n");
    std::vector<DeclarationPtr> out;
    out.push_back(hn("web1"));
    out.push_back(hn("old"));
    return out;
  }
};

struct TimezoneTraits {
  using Type = timezone::TimezoneModule;
  static constexpr std::string_view kName = "timezone";
  static std::unique_ptr<Module> New() { return timezone::New(); }
  static DeclarationPtr Valid() { return tz("Europe/Berlin"); }
  static std::unique_ptr<Module> NewOnRoot(const TempRoot& root) {
    return timezone::New(root.Host(emptyTools()));
  }
  static std::vector<DeclarationPtr> OnRoot(const TempRoot& root) {
    // UTC is the sole zone file in this root, so of the declarations below UTC is converged, while
    // Europe/Berlin and Mars/Olympus name zones that the root does not hold.
    WriteAll(root.path("/usr/share/zoneinfo/UTC"), "TZif");
    // The target is the path as the host would see it, without the temporary root in front,
    // because the module judges the stored link text.
    fs::create_symlink("/usr/share/zoneinfo/UTC", root.path("/etc/localtime"));
    std::vector<DeclarationPtr> out;
    out.push_back(tz("UTC"));
    out.push_back(tz("Europe/Berlin"));
    out.push_back(tz("Mars/Olympus"));
    return out;
  }
};
using Traits = ::testing::Types<HostnameTraits, TimezoneTraits>;
INSTANTIATE_TYPED_TEST_SUITE_P(HostnameTimezone, ModuleConformanceTest, Traits);

TEST(HostnameParamsTest, Rules) {
  // These two labels sit on either side of the limit: 63 characters pass, 64 fail.
  const std::string label64(64, 'a');
  const std::string label63(63, 'b');
  // The pattern is tested before the labels. It allows 1 + 252 = 253 characters, so a name of 254
  // letters reports the pattern although its single label is also too long. "x." plus 64 letters
  // is 66 characters, passes the pattern and fails on the label; "a.b." passes it too and fails on
  // the empty last label.
  const std::string must = " (must match ^[a-zA-Z0-9][a-zA-Z0-9.-]{0,252}$)";
  struct Case {
    DeclarationPtr decl;
    std::string want;
  };
  const std::vector<Case> cases = {
      {hn("web-1"), "ok"},
      {hn(label63), "ok"},
      {hn("web1.prod.example"), "ok"},
      {hn("web1", {{"severity", "high"}}), "ok"},
      {hn("-a"), "invalid hostname \"-a\"" + must},
      {hn(".a"), "invalid hostname \".a\"" + must},
      {hn("a_b"), "invalid hostname \"a_b\"" + must},
      {hn(""), "invalid hostname \"\"" + must},
      {hn(std::string(254, 'a')), "invalid hostname \"" + std::string(254, 'a') + "\"" + must},
      {hn("x." + label64),
       "invalid hostname \"x." + label64 + "\": label \"" + label64 + "\" exceeds 63 chars"},
      {hn("a..b"), "invalid hostname \"a..b\": empty label (consecutive or trailing dot)"},
      {hn("a.b."), "invalid hostname \"a.b.\": empty label (consecutive or trailing dot)"},
      {hn("web1", {{"pretty", "Web"}}), "unknown param \"pretty\" (allowed: severity)"},
  };
  // No host is passed, since validation looks at the declaration alone.
  auto m = hostname::New();
  for (const auto& c : cases) {
    EXPECT_EQ(errText(AsValidatable(*m)->Validate(*c.decl)), c.want) << c.decl->Name;
  }
}

using HostnameTest = RootedModuleTest;

// A missing file and an empty file are different states: the first has no name set, the second has
// the name "". The comparison ignores the final newline but not letter case, so "web1" against
// "WEB1" is drift.
TEST_F(HostnameTest, ComparesTheStoredName) {
  auto m = hostname::New(host());
  EXPECT_EQ(check(*m, hn("web1")).Diff, "no static hostname set; want \"web1\"");
  WriteAll(p("/etc/hostname"), "web1\n");
  EXPECT_TRUE(check(*m, hn("web1")).Matches);
  EXPECT_EQ(check(*m, hn("WEB1")).Diff, "hostname \"web1\" → \"WEB1\"");
  WriteAll(p("/etc/hostname"), "");
  EXPECT_EQ(check(*m, hn("web1")).Diff, "hostname \"\" → \"web1\"");
}

TEST_F(HostnameTest, WithoutHostnamectlTheFileIsReplaced) {
  // With hostname on the PATH but not hostnamectl, Apply has two jobs: replace the stored file
  // through a temporary and a rename, then call hostname so that the running name follows.
  tools_.Add("hostname");
  WriteAll(p("/etc/hostname"), "old\n");
  auto m = hostname::New(host());
  auto r = m->Apply(Context::Background(), *hn("web1"));
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_TRUE(r.Result->Changed);
  EXPECT_EQ(r.Result->Comment, "applied");
  EXPECT_EQ(r.Result->Diff, "hostname \"old\" → \"web1\"");
  EXPECT_EQ(ReadAll(p("/etc/hostname")), "web1\n");
  EXPECT_THAT(CallLines(tools_, "hostname"), ElementsAre("web1"));
  EXPECT_FALSE(fs::exists(p("/etc/hostname.quillmar.tmp")));

  // A second Apply finds "web1" stored and stops after the comparison. The call count staying at 1
  // shows that the tool is not run again.
  auto again = m->Apply(Context::Background(), *hn("web1"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.Result->Comment, "already converged");
  EXPECT_EQ(tools_.Calls("hostname").size(), 1u);
}

TEST_F(HostnameTest, HostnamectlLeavesTheFileAlone) {
  tools_.Add("hostnamectl");
  tools_.Add("hostname");
  WriteAll(p("/etc/hostname"), "old\n");
  auto r = hostname::New(host())->Apply(Context::Background(), *hn("web1"));
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_THAT(CallLines(tools_, "hostnamectl"), ElementsAre("set-hostname web1"));
  EXPECT_THAT(CallLines(tools_, "hostname"), IsEmpty());
  EXPECT_EQ(ReadAll(p("/etc/hostname")), "old\n");
}

TEST_F(HostnameTest, Failures) {
  // Neither tool: the file is written, the error says why nothing ran.
  auto r = hostname::New(host())->Apply(Context::Background(), *hn("web1"));
  // A failed Apply carries a result next to the error, so the diff that prompted the change is
  // still available to the caller.
  ASSERT_TRUE(r.Result.has_value());
  EXPECT_FALSE(r.Result->Success);
  EXPECT_EQ(r.Result->Diff, "no static hostname set; want \"web1\"");
  EXPECT_EQ(r.Err.message(), "hostname: neither hostnamectl nor hostname found on PATH");
  // The file is written before the missing tool is noticed, so this failure leaves the new name
  // stored even though Success is false.
  EXPECT_EQ(ReadAll(p("/etc/hostname")), "web1\n");

  // A failed rename leaves the old file and no temporary.
  tools_.Add("hostname");
  auto h = host();
  // The operations are swapped before the module is built from this host. The stored name is
  // "web1" from the step above, so "web2" forces a new write.
  h->files = std::make_shared<FailingRename>();
  r = hostname::New(h)->Apply(Context::Background(), *hn("web2"));
  EXPECT_EQ(r.Err.message(), "rename " + p("/etc/hostname") + ": invalid cross-device link");
  EXPECT_EQ(ReadAll(p("/etc/hostname")), "web1\n");
  EXPECT_FALSE(fs::exists(p("/etc/hostname.quillmar.tmp")));
  // The running name is set after the rename, so a failed rename means hostname is not called and
  // the stored and running names do not part ways.
  EXPECT_THAT(CallLines(tools_, "hostname"), IsEmpty());

  // hostnamectl refusing.
  tools_.Add("hostnamectl", {.out = "Could not set property: Access denied\n", .exit_code = 1});
  r = hostname::New(host())->Apply(Context::Background(), *hn("web2"));
  EXPECT_EQ(r.Err.message(), tools_.bin() +
                                 "/hostnamectl set-hostname web2: exit 1: Could not set "
                                 "property: Access denied");
}

TEST(TimezoneParamsTest, Rules) {
  // The pattern has no dot, which is what stops "../etc/shadow". It does allow slashes anywhere,
  // so "/UTC" and "Europe/" get through it and are caught by a separate check with its own
  // message.
  const std::string must = " (must match ^[A-Za-z0-9_/+-]+$)";
  struct Case {
    std::string zone;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"UTC", "ok"},
      {"Etc/GMT+5", "ok"},
      {"America/Port-au-Prince", "ok"},
      {"America/Argentina/Buenos_Aires", "ok"},
      {"Europe/Ber lin", "invalid timezone \"Europe/Ber lin\"" + must},
      {"../etc/shadow", "invalid timezone \"../etc/shadow\"" + must},
      {"", "invalid timezone \"\"" + must},
      {"/UTC", "invalid timezone \"/UTC\": leading/trailing slash not allowed"},
      {"Europe/", "invalid timezone \"Europe/\": leading/trailing slash not allowed"},
  };
  auto m = timezone::New();
  for (const auto& c : cases) {
    EXPECT_EQ(errText(AsValidatable(*m)->Validate(*tz(c.zone))), c.want) << c.zone;
  }
  EXPECT_EQ(errText(AsValidatable(*m)->Validate(*tz("UTC", {{"ntp", true}}))),
            "unknown param \"ntp\" (allowed: severity)");
}

TEST(TimezoneLinkTest, StoredTargets) {
  struct Case {
    std::string target;
    std::string want;  // "" for no zone
  };
  // The target is handled as text: a relative one is resolved from /etc, then doubled slashes, "."
  // and ".." are folded. So "../usr/share/zoneinfo/UTC" becomes /usr/share/zoneinfo/UTC and gives
  // UTC, while "zoneinfo/UTC" lands under /etc and gives no zone. The prefix has to end at a path
  // separator, or zoneinfo-posix would match.
  const std::vector<Case> cases = {
      {"/usr/share/zoneinfo/Europe/Berlin", "Europe/Berlin"},
      {"../usr/share/zoneinfo/UTC", "UTC"},
      {"/usr/share/zoneinfo//America/./New_York", "America/New_York"},
      {"/usr/share/zoneinfo/../zoneinfo/UTC", "UTC"},
      {"/usr/share/zoneinfo", ""},
      {"/usr/share/zoneinfo/", ""},
      {"/usr/lib/zoneinfo/UTC", ""},
      {"/usr/share/zoneinfo-posix/UTC", ""},
      {"zoneinfo/UTC", ""},
  };
  for (const auto& c : cases) {
    auto z = timezone::zoneOfLinkTarget(c.target);
    EXPECT_EQ(z.Set ? z.Zone : "", c.want) << c.target;
    EXPECT_EQ(z.Set, !c.want.empty()) << c.target;
  }
}

class TimezoneTest : public RootedModuleTest {
 protected:
  // Both zone files must exist before Apply, which refuses a zone that has no file in the tree.
  void SetUp() override {
    WriteAll(p("/usr/share/zoneinfo/UTC"), "TZif-utc");
    WriteAll(p("/usr/share/zoneinfo/Europe/Berlin"), "TZif-berlin");
  }
};

TEST_F(TimezoneTest, ReadsTheLinkAsAHostPath) {
  auto m = timezone::New(host());
  EXPECT_EQ(check(*m, tz("UTC")).Diff, "/etc/localtime not a zoneinfo symlink; want \"UTC\"");
  fs::create_symlink("../usr/share/zoneinfo/UTC", p("/etc/localtime"));
  EXPECT_TRUE(check(*m, tz("UTC")).Matches);
  EXPECT_EQ(check(*m, tz("Europe/Berlin")).Diff, "timezone \"UTC\" → \"Europe/Berlin\"");
  // A target naming the root's own path is not a host zoneinfo path.
  fs::remove(p("/etc/localtime"));
  fs::create_symlink(p("/usr/share/zoneinfo/UTC"), p("/etc/localtime"));
  EXPECT_FALSE(check(*m, tz("UTC")).Matches);
}

TEST_F(TimezoneTest, WithoutTimedatectlTheLinkIsReplaced) {
  // A regular file holding copied zone data does not tell which zone it is, so it counts as drift
  // and is replaced by a link.
  WriteAll(p("/etc/localtime"), "TZif-copied");
  auto m = timezone::New(host());
  auto r = m->Apply(Context::Background(), *tz("UTC"));
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(r.Result->Diff, "/etc/localtime not a zoneinfo symlink; want \"UTC\"");
  EXPECT_TRUE(fs::is_symlink(p("/etc/localtime")));
  EXPECT_EQ(fs::read_symlink(p("/etc/localtime")).string(), "/usr/share/zoneinfo/UTC");
  EXPECT_EQ(ReadAll(p("/etc/timezone")), "UTC\n");
  // symlink_status looks at the link itself. A plain exists follows it, and would call a leftover
  // link with a dangling target absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(p("/etc/localtime.quillmar.tmp"))));

  auto again = m->Apply(Context::Background(), *tz("UTC"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.Result->Comment, "already converged");

  // A leftover temporary is cleared; /etc/timezone is written in place.
  fs::create_symlink("/nowhere", p("/etc/localtime.quillmar.tmp"));
  // The old text is longer than the new one, 18 bytes against 14, so leftover characters would
  // show up if the file were not cut short on writing.
  WriteAll(p("/etc/timezone"), "UTC and more text\n");
  r = m->Apply(Context::Background(), *tz("Europe/Berlin"));
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(fs::read_symlink(p("/etc/localtime")).string(), "/usr/share/zoneinfo/Europe/Berlin");
  EXPECT_EQ(ReadAll(p("/etc/timezone")), "Europe/Berlin\n");
}

TEST_F(TimezoneTest, AnUnknownZoneFailsBeforeAnythingRuns) {
  tools_.Add("timedatectl");
  // The tree is captured before Apply and compared afterwards, so a stray temporary or a partial
  // write would fail the test, not just a changed link.
  const auto before = SnapshotTree(root_.root());
  auto r = timezone::New(host())->Apply(Context::Background(), *tz("Mars/Olympus"));
  ASSERT_TRUE(r.Result.has_value());
  EXPECT_FALSE(r.Result->Success);
  EXPECT_TRUE(Is(r.Err, timezone::kErrZoneNotFound));
  EXPECT_EQ(r.Err.message(), "timezone: zone not found in /usr/share/zoneinfo: Mars/Olympus");
  EXPECT_THAT(CallLines(tools_, "timedatectl"), IsEmpty());
  EXPECT_EQ(SnapshotTree(root_.root()), before);
}

TEST_F(TimezoneTest, TimedatectlDoesTheWork) {
  tools_.Add("timedatectl");
  auto r = timezone::New(host())->Apply(Context::Background(), *tz("Europe/Berlin"));
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_THAT(CallLines(tools_, "timedatectl"), ElementsAre("set-timezone Europe/Berlin"));
  EXPECT_FALSE(fs::exists(p("/etc/timezone")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(p("/etc/localtime"))));
}

TEST_F(TimezoneTest, AFailedRenameLeavesNoTemporaryLink) {
  WriteAll(p("/etc/localtime"), "TZif-copied");
  auto h = host();
  h->files = std::make_shared<FailingRename>();
  auto r = timezone::New(h)->Apply(Context::Background(), *tz("UTC"));
  ASSERT_TRUE(r.Result.has_value());
  EXPECT_EQ(r.Err.message(), "rename " + p("/etc/localtime") + ": invalid cross-device link");
  EXPECT_FALSE(fs::exists(fs::symlink_status(p("/etc/localtime.quillmar.tmp"))));
  EXPECT_EQ(ReadAll(p("/etc/localtime")), "TZif-copied");
  // /etc/timezone is written after the link is in place, so a failed rename cannot leave it naming
  // a zone that the link does not.
  EXPECT_FALSE(fs::exists(p("/etc/timezone")));
}

TEST(HostnameTimezoneSeverityTest, AlwaysMedium) {
  auto h = hostname::New();
  auto t = timezone::New();
  // The hand-made check result is a mismatch with a meaningless diff.
  EXPECT_EQ(AsDriftSeverity(*h)->DriftSeverity(*hn("a"), {false, "x"}), DriftSeverity::kMedium);
  EXPECT_EQ(AsDriftSeverity(*t)->DriftSeverity(*tz("UTC"), {false, "x"}), DriftSeverity::kMedium);
}

}  // namespace
}  // namespace qmhub::statemgmt::testing
