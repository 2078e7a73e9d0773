#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "kit/result_testing.h"
#include "statemgmt/host_testing.h"
#include "statemgmt/module_conformance.h"
#include "statemgmt/modules/kernel_module/kernel_module.h"
#include "statemgmt/modules/sysctl/sysctl.h"

// /proc/modules, /proc/sys and the drop-in directories live in a temporary
// root; modprobe and sysctl are stand-ins on a temporary PATH. No kernel
// module is loaded and no kernel parameter is written.

namespace qmhub::statemgmt::testing {
namespace {

namespace fs = std::filesystem;
using qmhub::testing::errText;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The state is a parameter here because kernel modules can be declared present or absent, unlike
// sysctl keys below.
DeclarationPtr km(const std::string& name, const std::string& state, Params params = {}) {
  return NewDeclaration("kernel_module", name, state, std::move(params));
}
// Params has no default, since a sysctl declaration without a value is refused.
DeclarationPtr sc(const std::string& key, Params params) {
  return NewDeclaration("sysctl", key, "present", std::move(params));
}

StandinTools* recordingTools() {
  static StandinTools* t = [] {
    static StandinTools made;  // its directory goes when the program ends
    auto* s = &made;
    s->Add("modprobe");
    s->Add("sysctl");
    return s;
  }();
  return t;
}

// The first field of a line is the module name. The third line spells its name with a dash on
// purpose, to show that names read from the kernel are brought to the underscore form before
// comparing.
const char* kProcModules =
    "overlay 151552 0 - Live 0x0000000000000000\n"
    "br_netfilter 32768 0 - Live 0x0000000000000000\n"
    "nf-conntrack 176128 1 br_netfilter, Live 0x0000000000000000\n";

struct KernelModuleTraits {
  using Type = kernel_module::KernelModuleModule;
  static constexpr std::string_view kName = "kernel_module";
  static std::unique_ptr<Module> New() { return kernel_module::New(); }
  static DeclarationPtr Valid() { return km("br_netfilter", "present", {{"persist", false}}); }
  static std::unique_ptr<Module> NewOnRoot(const TempRoot& root) {
    return kernel_module::New(root.Host(recordingTools()));
  }
  static std::vector<DeclarationPtr> OnRoot(const TempRoot& root) {
    WriteAll(root.path("/proc/modules"), kProcModules);
    WriteAll(root.path("/etc/modules-load.d/quillmar-overlay.conf"), "overlay\n");
    std::vector<DeclarationPtr> out;
    // The three declarations start from different states: br_netfilter is loaded but has no entry,
    // overlay is loaded and has one although it should be absent, and pcspkr has neither.
    out.push_back(km("br-netfilter", "present"));
    out.push_back(km("overlay", "absent"));
    out.push_back(km("pcspkr", "present"));
    return out;
  }
};

struct SysctlTraits {
  using Type = sysctl::SysctlModule;
  static constexpr std::string_view kName = "sysctl";
  static std::unique_ptr<Module> New() { return sysctl::New(); }
  static DeclarationPtr Valid() { return sc("net.ipv4.ip_forward", {{"value", 1}}); }
  static std::unique_ptr<Module> NewOnRoot(const TempRoot& root) {
    return sysctl::New(root.Host(recordingTools()));
  }
  static std::vector<DeclarationPtr> OnRoot(const TempRoot& root) {
    WriteAll(root.path("/proc/sys/net/ipv4/ip_forward"), "0\n");
    WriteAll(root.path("/etc/sysctl.d/99-quillmar-net.ipv4.ip_forward.conf"),
             "net.ipv4.ip_forward = 0\n");
    std::vector<DeclarationPtr> out;
    // Runtime and drop-in both hold 0, so asking for 1 drifts in both halves. The second
    // declaration names the same key with slashes and asks for 0 without persistence, so it is
    // converged.
    out.push_back(sc("net.ipv4.ip_forward", {{"value", 1}}));
    out.push_back(sc("net/ipv4/ip_forward", {{"value", "0"}, {"persist", false}}));
    return out;
  }
};
using Traits = ::testing::Types<KernelModuleTraits, SysctlTraits>;
INSTANTIATE_TYPED_TEST_SUITE_P(KernelSysctl, ModuleConformanceTest, Traits);

TEST(KernelModuleParamsTest, Rules) {
  // Dashes and underscores are both accepted, as they name the same module. Dots and slashes are
  // not, which also keeps a name from leaving the directory when it becomes part of a file name.
  const std::string must = " (must match ^[a-zA-Z0-9_-]+$)";
  struct Case {
    DeclarationPtr decl;
    std::string want;
  };
  const std::vector<Case> cases = {
      {km("br-netfilter", "present"), "ok"},
      {km("overlay", "absent", {{"persist", false}, {"severity", "low"}}), "ok"},
      {km("nf.conntrack", "present"), "invalid kernel-module name \"nf.conntrack\"" + must},
      {km("../x", "present"), "invalid kernel-module name \"../x\"" + must},
      {km("", "present"), "invalid kernel-module name \"\"" + must},
      {km("overlay", "present", {{"persist", "yes"}}), "persist: expected bool, got string"},
      {km("overlay", "present", {{"options", "x=1"}}),
       "unknown param \"options\" (allowed: persist, severity)"},
  };
  auto m = kernel_module::New();
  for (const auto& c : cases) {
    EXPECT_EQ(errText(AsValidatable(*m)->Validate(*c.decl)), c.want) << c.decl->Name;
  }
}

class KernelModuleTest : public RootedModuleTest {
 protected:
  void SetUp() override {
    tools_.Add("modprobe");
    WriteAll(p("/proc/modules"), kProcModules);
  }
  // Pass the underscore form: the module builds the file name from the normalised name, so
  // declaring "br-netfilter" produces quillmar-br_netfilter.conf.
  std::string persist(const std::string& name) const {
    return p("/etc/modules-load.d/quillmar-" + name + ".conf");
  }
};

TEST_F(KernelModuleTest, PresentLoadsAndPersistsInTheKernelsForm) {
  // This replaces the fixture's list with overlay alone, so br_netfilter is no longer loaded and
  // Apply has to do both halves.
  WriteAll(p("/proc/modules"), "overlay 151552 0 - Live 0x0\n");
  auto m = kernel_module::New(host());
  auto d = km("br-netfilter", "present");
  EXPECT_EQ(check(*m, d).Diff, "not loaded; want loaded; persist entry missing");
  auto r = m->Apply(Context::Background(), *d);
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(r.Result->Comment, "applied");
  EXPECT_THAT(CallLines(tools_, "modprobe"), ElementsAre("br_netfilter"));
  EXPECT_EQ(ReadAll(persist("br_netfilter")), "# managed by quillmar-hub\nbr_netfilter\n");
  // The module creates this directory itself, as the fixture does not. Masking with perms::all
  // keeps the nine permission bits and drops setuid, setgid and sticky.
  EXPECT_EQ(fs::status(p("/etc/modules-load.d")).permissions() & fs::perms::all,
            fs::perms(0755));
  EXPECT_EQ(fs::status(persist("br_netfilter")).permissions() & fs::perms::all, fs::perms(0644));
}

TEST_F(KernelModuleTest, LoadedWithoutEntryOnlyWritesTheEntry) {
  auto m = kernel_module::New(host());
  // /proc/modules lists nf-conntrack with a dash: it is nf_conntrack.
  for (const char* name : {"br_netfilter", "nf_conntrack"}) {
    auto d = km(name, "present");
    auto c = check(*m, d);
    EXPECT_EQ(c.Diff, "persist entry missing");
    // A module that is loaded but lacks its entry rates medium; the wrong loaded state in the
    // absent test below rates high.
    EXPECT_EQ(AsDriftSeverity(*m)->DriftSeverity(*d, c), DriftSeverity::kMedium);
    ASSERT_TRUE(m->Apply(Context::Background(), *d).ok());
  }
  // Both modules are already loaded, so Apply writes the entries without running modprobe.
  EXPECT_THAT(CallLines(tools_, "modprobe"), IsEmpty());
  EXPECT_TRUE(fs::exists(persist("nf_conntrack")));
}

TEST_F(KernelModuleTest, AbsentUnloadsAndRemovesTheEntry) {
  WriteAll(persist("br_netfilter"), "# managed by quillmar-hub\nbr_netfilter\n");
  auto m = kernel_module::New(host());
  auto d = km("br_netfilter", "absent");
  auto c = check(*m, d);
  // Either half alone would be drift. An entry left behind would load the module again at the next
  // boot, so Apply has to unload and delete.
  EXPECT_EQ(c.Diff, "loaded; want not loaded; persist entry present (would reload at boot)");
  EXPECT_EQ(AsDriftSeverity(*m)->DriftSeverity(*d, c), DriftSeverity::kHigh);
  auto r = m->Apply(Context::Background(), *d);
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(r.Result->Diff, c.Diff);
  EXPECT_THAT(CallLines(tools_, "modprobe"), ElementsAre("-r br_netfilter"));
  EXPECT_FALSE(fs::exists(persist("br_netfilter")));
}

TEST_F(KernelModuleTest, PersistFalseAndHandWrittenEntries) {
  // Not loaded, entry present, persist false: converged, entry kept.
  WriteAll(persist("pcspkr"), "pcspkr\n");
  auto m = kernel_module::New(host());
  // With persist false the entry is not part of the comparison, so its presence is no drift even
  // for an absent module.
  EXPECT_TRUE(check(*m, km("pcspkr", "absent", {{"persist", false}})).Matches);
  EXPECT_TRUE(fs::exists(persist("pcspkr")));

  // A hand-written entry counts as present and is left as written.
  WriteAll(persist("overlay"), "overlay\n# mine\n");
  auto r = m->Apply(Context::Background(), *km("overlay", "present"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.Result->Comment, "already converged");
  // The file lacks the managed header and has a line of its own, yet it is not rewritten, so local
  // edits survive as long as the module is listed.
  EXPECT_EQ(ReadAll(persist("overlay")), "overlay\n# mine\n");
}

TEST_F(KernelModuleTest, WithoutModprobe) {
  // Deleting the script takes modprobe off the PATH that the fixture set up.
  fs::remove(tools_.bin() + "/modprobe");
  auto m = kernel_module::New(host());
  // Only the entry is missing: no modprobe needed.
  ASSERT_TRUE(m->Apply(Context::Background(), *km("overlay", "present")).ok());
  EXPECT_TRUE(fs::exists(persist("overlay")));
  auto r = m->Apply(Context::Background(), *km("pcspkr", "present"));
  ASSERT_TRUE(r.Result.has_value());
  EXPECT_FALSE(r.Result->Success);
  EXPECT_EQ(r.Result->Diff, "not loaded; want loaded; persist entry missing");
  EXPECT_EQ(r.Err.message(), "kernel_module: `modprobe` binary not found on PATH");
  // The missing tool stops Apply before the entry is written, so no boot entry is left for a
  // module that was not loaded.
  EXPECT_FALSE(fs::exists(persist("pcspkr")));
}

TEST_F(KernelModuleTest, FailuresAreReported) {
  tools_.Add("modprobe", {.out = "modprobe: FATAL: Module nope not found.\n", .exit_code = 1});
  auto r = kernel_module::New(host())->Apply(Context::Background(), *km("nope", "present"));
  EXPECT_EQ(r.Err.message(), tools_.bin() +
                                 "/modprobe nope: exit 1: modprobe: FATAL: Module nope not found.");
  // An unreadable module list is an error. Treating it as an empty list would report loaded
  // modules as missing.
  fs::remove(p("/proc/modules"));
  auto c = kernel_module::New(host())->Check(Context::Background(), *km("nope", "present"));
  EXPECT_EQ(errText(c), "open " + p("/proc/modules") + ": no such file or directory");
}

TEST(SysctlParamsTest, Rules) {
  const std::string must = " (must match ^[a-zA-Z0-9._/-]+$)";
  struct Case {
    DeclarationPtr decl;
    std::string want;
  };
  // A value may be a string, a number or a bool. An exactly empty string counts as no value,
  // whereas one of three spaces is accepted; persist has to be a real bool, so "no" is refused and
  // not read as false.
  const std::vector<Case> cases = {
      {sc("net/ipv4/ip_forward", {{"value", "1"}}), "ok"},
      {sc("net.ipv4.ip_forward", {{"value", 1}, {"persist", false}, {"severity", "low"}}), "ok"},
      {sc("kernel.sysrq", {{"value", true}}), "ok"},
      {sc("vm.x", {{"value", "   "}}), "ok"},
      {sc("net.ipv4.ip_forward", {}), "value is required"},
      {sc("net.ipv4.ip_forward", {{"value", ""}}), "value is required"},
      {sc("net ipv4", {{"value", "1"}}), "invalid sysctl key \"net ipv4\"" + must},
      {sc("net.ipv4.ip_forward", {{"value", "1"}, {"persist", "no"}}),
       "persist: expected bool, got string"},
      {sc("net.ipv4.ip_forward", {{"value", "1"}, {"reload", true}}),
       "unknown param \"reload\" (allowed: value, persist, severity)"},
  };
  auto m = sysctl::New();
  for (const auto& c : cases) {
    EXPECT_EQ(errText(AsValidatable(*m)->Validate(*c.decl)), c.want) << c.decl->Name;
  }
  // Runs of white space shrink to one space and the ends are trimmed, so the three numbers come
  // out separated by single spaces. Declared and kernel values can then be compared as plain text.
  EXPECT_EQ(sysctl::normalizeValue("  4096\t16384 \t 4194304\n"), "4096 16384 4194304");
  EXPECT_EQ(sysctl::keyToPath("net.ipv4.conf.eth0/1.rp_filter"),
            "/proc/sys/net/ipv4/conf/eth0/1/rp_filter");
}

class SysctlTest : public RootedModuleTest {
 protected:
  void SetUp() override {
    tools_.Add("sysctl");
    WriteAll(p("/proc/sys/net/ipv4/ip_forward"), "0\n");
    WriteAll(p("/proc/sys/net/ipv4/tcp_rmem"), "4096\t131072\t6291456\n");
  }
  // Pass the dotted key: the module names the file that way even if the declaration used slashes.
  std::string dropIn(const std::string& key) const {
    return p("/etc/sysctl.d/99-quillmar-" + key + ".conf");
  }
};

TEST_F(SysctlTest, SetsTheRuntimeThenWritesTheDropIn) {
  auto m = sysctl::New(host());
  // The key is given with slashes and the value as a number, yet both the command and the drop-in
  // show the dotted key and the text 1.
  auto d = sc("net/ipv4/ip_forward", {{"value", 1}});
  EXPECT_EQ(check(*m, d).Diff, "runtime \"0\" → \"1\"; persist file missing");
  auto r = m->Apply(Context::Background(), *d);
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(r.Result->Comment, "applied");
  EXPECT_THAT(CallLines(tools_, "sysctl"), ElementsAre("-w net.ipv4.ip_forward=1"));
  EXPECT_EQ(ReadAll(dropIn("net.ipv4.ip_forward")),
            "# managed by quillmar-hub\nnet.ipv4.ip_forward = 1\n");
  EXPECT_EQ(fs::status(p("/etc/sysctl.d")).permissions() & fs::perms::all, fs::perms(0755));
}

TEST_F(SysctlTest, MultiFieldValuesAndTheDropIn) {
  auto m = sysctl::New(host());
  auto d = sc("net.ipv4.tcp_rmem", {{"value", "4096  131072   6291456"}});
  // The tab-separated kernel reading matches; only the drop-in is missing.
  EXPECT_EQ(check(*m, d).Diff, "persist file missing");
  ASSERT_TRUE(m->Apply(Context::Background(), *d).ok());
  // The command gets the normalised value, with the extra spaces of the declaration gone, and the
  // drop-in below holds the same text.
  EXPECT_THAT(CallLines(tools_, "sysctl"), ElementsAre("-w net.ipv4.tcp_rmem=4096 131072 6291456"));
  EXPECT_EQ(ReadAll(dropIn("net.ipv4.tcp_rmem")),
            "# managed by quillmar-hub\nnet.ipv4.tcp_rmem = 4096 131072 6291456\n");

  // Reading a drop-in: comments skipped, the first matching key wins.
  WriteAll(dropIn("net.ipv4.ip_forward"),
           "# net.ipv4.ip_forward = 1\n; net.ipv4.ip_forward = 1\n\nnet.ipv4.other = 1\n"
           " net/ipv4/ip_forward =  0 \nnet.ipv4.ip_forward = 1\n");
  // The two commented lines, the blank one and the other key are passed over. The fifth line
  // matches once its slashes and spaces are normalised and gives 0, so the later 1 is not used.
  // The runtime is 0 as well, hence no drift.
  EXPECT_TRUE(check(*m, sc("net.ipv4.ip_forward", {{"value", "0"}})).Matches);
  EXPECT_EQ(check(*m, sc("net.ipv4.ip_forward", {{"value", "1"}})).Diff,
            "runtime \"0\" → \"1\"; persist \"0\" → \"1\"");
  // The file exists but holds nothing but a comment, so no value is found for the key and the diff
  // reads as if there were no file.
  WriteAll(dropIn("net.ipv4.ip_forward"), "#net.ipv4.ip_forward = 0\n");
  EXPECT_EQ(check(*m, sc("net.ipv4.ip_forward", {{"value", "0"}})).Diff, "persist file missing");
}

TEST_F(SysctlTest, PersistFalseNeverTouchesTheDropIn) {
  WriteAll(dropIn("net.ipv4.ip_forward"), "net.ipv4.ip_forward = 7\n");
  ::chmod(dropIn("net.ipv4.ip_forward").c_str(), 0);
  auto m = sysctl::New(host());
  auto d = sc("net.ipv4.ip_forward", {{"value", "1"}, {"persist", false}});
  // Had the drop-in been read, its 7 would add a persist part to this diff, and mode 0 would make
  // the read fail for an ordinary user.
  EXPECT_EQ(check(*m, d).Diff, "runtime \"0\" → \"1\"");
  ASSERT_TRUE(m->Apply(Context::Background(), *d).ok());
  ::chmod(dropIn("net.ipv4.ip_forward").c_str(), 0644);
  EXPECT_EQ(ReadAll(dropIn("net.ipv4.ip_forward")), "net.ipv4.ip_forward = 7\n");
  EXPECT_TRUE(check(*m, sc("net.ipv4.ip_forward", {{"value", "0"}, {"persist", false}})).Matches);
}

TEST_F(SysctlTest, Failures) {
  auto m = sysctl::New(host());
  auto missing = sc("net.ipv4.nope", {{"value", "1"}});
  // A key without a file under /proc/sys is an error from Check, not drift, because writing a
  // value cannot create a kernel parameter.
  auto c = m->Check(Context::Background(), *missing);
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), sysctl::kErrKeyNotPresent));
  EXPECT_EQ(c.error().message(), "sysctl: key not present in /proc/sys: net.ipv4.nope");
  auto r = m->Apply(Context::Background(), *missing);
  ASSERT_TRUE(r.Result.has_value());
  EXPECT_FALSE(r.Result->Success);
  EXPECT_EQ(r.Err.message(), c.error().message());
  // Apply fails with the same error as Check and stops there, so no drop-in is left for a key that
  // this kernel lacks.
  EXPECT_FALSE(fs::exists(dropIn("net.ipv4.nope")));

  // sysctl refusing: the drop-in is not written.
  tools_.Add("sysctl", {.out = "sysctl: permission denied on key \"net.ipv4.ip_forward\"\n",
                        .exit_code = 255});
  r = sysctl::New(host())->Apply(Context::Background(), *sc("net.ipv4.ip_forward", {{"value", 1}}));
  EXPECT_EQ(r.Err.message(), tools_.bin() +
                                 "/sysctl -w net.ipv4.ip_forward=1: exit 255: sysctl: permission "
                                 "denied on key \"net.ipv4.ip_forward\"");
  // The runtime is set first and the drop-in is written after it succeeds, so a value that the
  // kernel refused is not applied again at boot.
  EXPECT_FALSE(fs::exists(dropIn("net.ipv4.ip_forward")));

  // Without the tool only a needed change fails.
  fs::remove(tools_.bin() + "/sysctl");
  m = sysctl::New(host());
  // Check reads files under the root and runs no command, so it still works with sysctl gone;
  // Apply needs the tool because the runtime is 0 and 1 is wanted.
  EXPECT_TRUE(m->Check(Context::Background(), *sc("net.ipv4.ip_forward", {{"value", 1}})));
  r = m->Apply(Context::Background(), *sc("net.ipv4.ip_forward", {{"value", 1}}));
  EXPECT_EQ(r.Err.message(), "sysctl: `sysctl` binary not found on PATH");
}

}  // namespace
}  // namespace qmhub::statemgmt::testing
