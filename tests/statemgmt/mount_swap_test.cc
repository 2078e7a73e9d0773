#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "kit/result_testing.h"
#include "kit/text.h"
#include "statemgmt/modules/host/runner.h"
#include "statemgmt/host_testing.h"
#include "statemgmt/module_conformance.h"
#include "statemgmt/modules/hostfiles/hostfiles.h"
#include "statemgmt/modules/mount/mount.h"
#include "statemgmt/modules/swap/swap.h"

// The fstab, /proc/mounts and /proc/swaps live under a temporary root. mount,
// umount, swapon and swapoff are stand-ins (activation is machine-wide);
// dd, mkswap and blkid run for real on temporary files.

namespace qmhub::statemgmt::testing {
namespace {

namespace fs = std::filesystem;
using qmhub::testing::errText;
using ::testing::HasSubstr;

DeclarationPtr mnt(const std::string& mp, const std::string& state, Params params = {}) {
  return NewDeclaration("mount", mp, state, std::move(params));
}
DeclarationPtr sw(const std::string& src, const std::string& state, Params params = {}) {
  return NewDeclaration("swap", src, state, std::move(params));
}

// Uses lstat, so a symlink would report its own mode and not its target's. The mask keeps the
// permission, setuid, setgid and sticky bits and drops the file type. A failed lstat yields 0, as
// st starts zeroed.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The tool's own name is not part of the result. Boundaries are lost: one argument holding a space
// looks the same as two arguments.
std::string joinArgs(const ToolCall& c) {
  std::string line;
  for (const auto& a : c.args) line += (line.empty() ? "" : " ") + a;
  return line;
}

Context bg() { return Context::Background(); }

// ---- conformance ----

struct MountTraits {
  using Type = mount::MountModule;
  static constexpr std::string_view kName = "mount";
  static std::unique_ptr<Module> New() { return mount::New(); }
  static DeclarationPtr Valid() {
    return mnt("/data", "present", {{"device", "/dev/sdb1"}, {"fstype", "ext4"}});
  }
  static std::unique_ptr<Module> NewOnRoot(const TempRoot& root) { return mount::New(root.Host()); }
  // The seeded tables hold only "/", so the declarations meet different starting points: /data is
  // in neither table, "/" is in both, and /srv is already unmounted. The last one leaves out pass,
  // which then counts as 0, while the seeded fstab line has 1.
  static std::vector<DeclarationPtr> OnRoot(const TempRoot& root) {
    WriteAll(root.path("/etc/fstab"), "/dev/sda1 / ext4 defaults 0 1\n");
    WriteAll(root.path("/proc/mounts"), "/dev/sda1 / ext4 rw 0 0\n");
    std::vector<DeclarationPtr> out;
    out.push_back(Valid());
    out.push_back(mnt("/", "absent"));
    out.push_back(mnt("/srv", "unmounted"));
    out.push_back(mnt("/", "mounted", {{"device", "/dev/sda1"}, {"fstype", "ext4"}}));
    return out;
  }
};

struct SwapTraits {
  using Type = swap::SwapModule;
  static constexpr std::string_view kName = "swap";
  static std::unique_ptr<Module> New() { return swap::New(); }
  static DeclarationPtr Valid() { return sw("/swapfile", "on", {{"size", "1G"}}); }
  static std::unique_ptr<Module> NewOnRoot(const TempRoot& root) { return swap::New(root.Host()); }
  // Here /swapfile is both active and in fstab, and /dev/sdz9 is in neither table. Only the tables
  // are written; no file is made for the source itself.
  static std::vector<DeclarationPtr> OnRoot(const TempRoot& root) {
    WriteAll(root.path("/etc/fstab"), "/swapfile none swap sw 0 0\n");
    WriteAll(root.path("/proc/swaps"), "Filename Type Size Used Priority\n/swapfile file 1 0 -2\n");
    std::vector<DeclarationPtr> out;
    out.push_back(Valid());
    out.push_back(sw("/swapfile", "absent"));
    out.push_back(sw("/dev/sdz9", "off"));
    out.push_back(sw("/swapfile", "present"));
    return out;
  }
};

// One suite is instantiated twice, so the prefixes Mount and Swap must differ to keep the
// generated test names apart.
INSTANTIATE_TYPED_TEST_SUITE_P(Mount, ModuleConformanceTest, ::testing::Types<MountTraits>);
INSTANTIATE_TYPED_TEST_SUITE_P(Swap, ModuleConformanceTest, ::testing::Types<SwapTraits>);

// ---- mount: the fstab model ----

TEST(MountFstabTest, LinesOptionsAndEscapes) {
  // Options are a set: order and empty items do not matter, repeats do.
  EXPECT_TRUE(hostfiles::OptionSetsEqual("noatime,rw", "rw,noatime"));
  EXPECT_TRUE(hostfiles::OptionSetsEqual("rw,,noatime", "noatime,rw"));
  EXPECT_FALSE(hostfiles::OptionSetsEqual("rw,rw", "rw"));

  // Leading blanks are skipped and tabs separate fields like spaces. Four fields are enough: dump
  // and pass then become 0, and render puts single spaces between the fields.
  auto four = mount::parseFstabLine("  /dev/sdb1\t/data  ext4 rw");
  ASSERT_TRUE(four);
  EXPECT_EQ(four->render(), "/dev/sdb1 /data ext4 rw 0 0");
  EXPECT_FALSE(mount::parseFstabLine("# /dev/sdb1 /data ext4 rw 0 0"));
  EXPECT_FALSE(mount::parseFstabLine("/dev/sdb1 /data ext4"));
  // A dump that is not a number reads as 0 without rejecting the line, pass is still taken from
  // its own position, and a seventh field is ignored.
  auto odd = mount::parseFstabLine("/dev/sdb1 /data ext4 rw x 2 extra");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->Dump, 0);
  EXPECT_EQ(odd->Pass, 2);

  EXPECT_EQ(mount::unescapeMount("/mnt/my\\040disk"), "/mnt/my disk");
  // An escape needs three octal digits that fit a byte. Octal 400 is 256, one too many, and \04
  // has only two digits, so both stay as literal text.
  EXPECT_EQ(mount::unescapeMount("/a\\400b\\04"), "/a\\400b\\04");
  // The table's field is unescaped before the comparison, so callers pass the plain path with a
  // real space.
  auto info = mount::lookupProcMounts("tmpfs /mnt/my\\040disk tmpfs rw 0 0\n", "/mnt/my disk");
  EXPECT_TRUE(info.Mounted);
  EXPECT_EQ(info.FSType, "tmpfs");
  // No path cleaning: a trailing slash names another mount point.
  EXPECT_FALSE(mount::lookupProcMounts("tmpfs /data tmpfs rw 0 0\n", "/data/").Mounted);

  // The first line of a mount point is the one upserted; removal drops all.
  const std::string two = "# keep\n/dev/a /data ext4 rw 0 0\n/dev/b /data ext4 rw 0 0\n\n\n";
  mount::fstabEntry want{"/dev/c", "/data", "xfs", "defaults"};
  // Only the first /data line changes; the second stays. The empty lines at the end are dropped
  // too, leaving a single final newline.
  EXPECT_EQ(mount::upsertEntry(two, want),
            "# keep\n/dev/c /data xfs defaults 0 0\n/dev/b /data ext4 rw 0 0\n");
  EXPECT_EQ(mount::removeEntry(two, "/data"), "# keep\n");
  // Removing the only line gives an empty string, not a lone newline.
  EXPECT_EQ(mount::removeEntry("/dev/a /data ext4 rw 0 0\n", "/data"), "");
}

TEST(MountValidateTest, Texts) {
  // Each row pairs a declaration with the exact error text. Refused params are listed in a fixed
  // order, so pass, device, opts comes out as [device opts pass], and an empty device still counts
  // as given. The blank name is reported ahead of the missing device and fstype.
  struct Case {
    DeclarationPtr decl;
    std::string want;
  } cases[] = {
      {mnt("/data", "unmounted", {{"device", "/dev/sdb1"}}),
       "state=unmounted cannot carry fstab params: [device]"},
      {mnt("/data", "absent", {{"pass", 1}, {"device", ""}, {"opts", "rw"}}),
       "state=absent cannot carry fstab params: [device opts pass]"},
      {mnt("data", "present", {{"device", "/dev/sdb1"}, {"fstype", "ext4"}}),
       "mount point \"data\" must be an absolute path"},
      {mnt("/my data", "present", {{"device", "/dev/sdb1"}, {"fstype", "ext4"}}),
       "mount point \"/my data\" must not contain whitespace (fstab \\040 escaping is not "
       "supported in v1.0)"},
      {mnt(" ", "present"), "mount point (the declaration name) is required"},
      {mnt("/data", "present", {{"device", "/dev/sdb1"}, {"fstype", "ext4"}, {"dump", -1}}),
       "dump: must be >= 0, got -1"},
      {mnt("/data", "present", {{"device", "/dev/sdb1"}, {"fstype", "ext4"}, {"dump", 1.5}}),
       "dump: expected a whole number, got 1.5"},
      {mnt("/data", "mounted", {{"fstype", "ext4"}}), "state=mounted requires device"},
      {mnt("/data", "present", {{"device", "/dev/sdb1"}}), "state=present requires fstype"},
      {mnt("/data", "present", {{"device", "/dev/sdb1"}, {"fstype", "ext4"}, {"opts", "rw, ro"}}),
       "device, fstype and opts must not contain whitespace"},
      {mnt("/data", "present", {{"device", "/dev/sdb1"}, {"fstype", "ext4"}, {"mkmnt", "yes"}}),
       "mkmnt: expected bool, got string"},
      {mnt("/data", "gone"), "invalid state \"gone\""},
  };
  auto m = mount::New();
  for (const auto& c : cases) {
    EXPECT_EQ(errText(AsValidatable(*m)->Validate(*c.decl)), c.want) << c.decl->ID;
  }
  // mkmnt is not an fstab field, so state=absent accepts it where it refuses device, opts or pass.
  EXPECT_TRUE(AsValidatable(*m)->Validate(*mnt("/data", "absent", {{"mkmnt", false}})));
  // A whole number may also arrive as text: "3" becomes 3, whereas 1.5 is refused above.
  auto p = mount::parseParams(
      mnt("/data", "present", {{"device", "d"}, {"fstype", "t"}, {"dump", "3"}}).get());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Dump, 3);
}

// ---- mount: Check and Apply on a temporary root ----

class MountRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.Add("mount");
    tools_.Add("umount");
    WriteAll(root_.path("/proc/mounts"), "/dev/sda1 / ext4 rw 0 0\n");
  }
  // The host gets the address of tools_, so the calls a module makes can be read from the fixture
  // afterwards, whichever module object made them.
  std::unique_ptr<Module> module() { return mount::New(root_.Host(&tools_)); }
  std::string fstab() const { return ReadAll(root_.path("/etc/fstab")); }

  TempRoot root_;
  StandinTools tools_;
  // Const because several tests share these values: a test that needs a variation copies them
  // first.
  const Params data_{{"device", "/dev/sdb1"}, {"fstype", "ext4"}, {"opts", "rw,noatime"}};
};

TEST_F(MountRootTest, PresentCreatesTheFstabThenMatchesAsASet) {
  auto m = module();
  auto c = m->Check(bg(), *mnt("/data", "present", data_));
  ASSERT_TRUE(c && c->has_value());
  EXPECT_FALSE((*c)->Matches);
  EXPECT_EQ((*c)->Diff, "no fstab entry for /data → add");

  ::umask(077);
  // Under umask 077 a file created with 0644 would end up as 0600, so the mode check below proves
  // that the module sets the mode explicitly. The umask belongs to the whole process, which is why
  // 022 is set right after the call.
  auto a = m->Apply(bg(), *mnt("/data", "present", data_));
  ::umask(022);
  ASSERT_TRUE(a.ok()) << a.Err.message();
  EXPECT_TRUE(a.Result->Changed);
  EXPECT_EQ(a.Result->Diff, "added fstab entry for /data");
  EXPECT_EQ(a.Result->Comment, "applied");
  EXPECT_EQ(fstab(), "/dev/sdb1 /data ext4 rw,noatime 0 0\n");
  EXPECT_EQ(modeOf(root_.path("/etc/fstab")), 0644u);

  Params swapped = data_;
  swapped["opts"] = "noatime,rw";
  auto again = m->Apply(bg(), *mnt("/data", "present", swapped));
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again.Result->Changed);
  EXPECT_EQ(again.Result->Comment, "already converged");
  // state=present deals with the fstab alone, so neither Apply ran mount.
  EXPECT_TRUE(tools_.Calls("mount").empty());
}

TEST_F(MountRootTest, CommentsStayAndTheModeIsKept) {
  // The commented line names the same device and mount point but is no entry, so the new line is
  // appended and the comment stays. Mode 0640 is chosen to differ from the 0644 of a newly created
  // fstab, so a rewrite that reset the mode would show.
  WriteAll(root_.path("/etc/fstab"), "# /dev/sdb1 /data ext4 rw 0 0\n/dev/sda1 / ext4 defaults 0 1\n");
  ::chmod(root_.path("/etc/fstab").c_str(), 0640);
  auto a = module()->Apply(bg(), *mnt("/data", "present", {{"device", "/dev/sdb1"}, {"fstype", "ext4"}}));
  ASSERT_TRUE(a.ok()) << a.Err.message();
  EXPECT_EQ(fstab(),
            "# /dev/sdb1 /data ext4 rw 0 0\n/dev/sda1 / ext4 defaults 0 1\n"
            "/dev/sdb1 /data ext4 defaults 0 0\n");
  EXPECT_EQ(modeOf(root_.path("/etc/fstab")), 0640u);

  // A changed entry is rewritten in its place, the Diff showing both forms.
  auto c = module()->Check(bg(), *mnt("/", "present", {{"device", "/dev/sda1"}, {"fstype", "ext4"}}));
  ASSERT_TRUE(c && c->has_value());
  // Omitted dump and pass mean 0, not "leave as is". The live line has pass 1, so a declaration
  // without pass counts as a difference and would set it to 0.
  EXPECT_EQ((*c)->Diff,
            "fstab entry differs: \"/dev/sda1 / ext4 defaults 0 1\" → \"/dev/sda1 / ext4 defaults 0 0\"");
}

TEST_F(MountRootTest, AbsentRemovesEveryLineOfTheMountPoint) {
  // The two /data lines stand on either side of the root line, so removal has to go on past the
  // first match and keep what lies between.
  WriteAll(root_.path("/etc/fstab"), "/dev/a /data ext4 rw 0 0\n/dev/sda1 / ext4 rw 0 1\n/dev/b /data ext4 rw 0 0\n");
  auto m = module();
  auto c = m->Check(bg(), *mnt("/data", "absent"));
  ASSERT_TRUE(c && c->has_value());
  EXPECT_EQ((*c)->Diff, "/data present (in fstab); want absent");
  auto a = m->Apply(bg(), *mnt("/data", "absent"));
  ASSERT_TRUE(a.ok()) << a.Err.message();
  EXPECT_EQ(a.Result->Diff, "removed fstab entry for /data");
  EXPECT_EQ(fstab(), "/dev/sda1 / ext4 rw 0 1\n");
  // /proc/mounts lists only "/", so there was nothing to unmount.
  EXPECT_TRUE(tools_.Calls("umount").empty());
}

TEST_F(MountRootTest, MountedRunsTheToolsWithTheDeclaredValues) {
  // The mount point is used as a real path and not mapped below the root as /etc/fstab is. It
  // therefore has to lie in the temporary directory, because mkmnt creates it for real.
  const std::string dir = root_.path("/mnt/data");
  Params p = data_;
  p["mkmnt"] = true;
  auto m = module();
  auto a = m->Apply(bg(), *mnt(dir, "mounted", p));
  ASSERT_TRUE(a.ok()) << a.Err.message();
  EXPECT_EQ(a.Result->Diff, "updated fstab entry and mounted " + dir);
  EXPECT_TRUE(fs::is_directory(dir));
  auto calls = tools_.Calls("mount");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(joinArgs(calls[0]), "-t ext4 -o rw,noatime /dev/sdb1 " + dir);

  // Mounted now: absent unmounts first, then removes the line.
  WriteAll(root_.path("/proc/mounts"), "/dev/sdb1 " + dir + " ext4 rw 0 0\n");
  auto c = m->Check(bg(), *mnt(dir, "absent"));
  ASSERT_TRUE(c && c->has_value());
  // The parentheses list each place where the mount point was found: /proc/mounts as just
  // rewritten, and the fstab line from the first Apply.
  EXPECT_EQ((*c)->Diff, dir + " present (mounted + in fstab); want absent");
  auto gone = m->Apply(bg(), *mnt(dir, "absent"));
  ASSERT_TRUE(gone.ok()) << gone.Err.message();
  EXPECT_EQ(gone.Result->Diff, "unmounted " + dir + " and removed its fstab entry");
  ASSERT_EQ(tools_.Calls("umount").size(), 1u);
  // umount is given the mount point, not the device.
  EXPECT_EQ(joinArgs(tools_.Calls("umount")[0]), dir);
  EXPECT_EQ(fstab(), "");
}

TEST_F(MountRootTest, WithoutTheToolsOnlyMountingFails) {
  StandinTools none;
  auto m = mount::New(root_.Host(&none));
  auto a = m->Apply(bg(), *mnt("/data", "present", data_));
  ASSERT_TRUE(a.ok()) << a.Err.message();
  // These values equal the fstab entry the first Apply wrote, so mounting is the only step left.
  // That is why the failed Result carries an empty Diff.
  auto mounted = m->Apply(bg(), *mnt("/data", "mounted", {{"device", "/dev/sdb1"}, {"fstype", "ext4"},
                                                          {"opts", "rw,noatime"}, {"mkmnt", false}}));
  ASSERT_FALSE(mounted.ok());
  EXPECT_EQ(mounted.Err.message(),
            "mount /data: mount: the `mount`/`umount` binaries were not found on PATH");
  EXPECT_FALSE(mounted.Result->Success);
  EXPECT_EQ(mounted.Result->Diff, "");
  // Check reads only the tables, so it still answers when no tools can be found.
  auto c = m->Check(bg(), *mnt("/data", "mounted", data_));
  ASSERT_TRUE(c && c->has_value());
  EXPECT_EQ((*c)->Diff, "/data not mounted → mount /dev/sdb1");
}

// ---- swap: parameters ----

TEST(SwapParamsTest, SizesAndTexts) {
  // Units are powers of 1024: 2G is 2 * 1073741824 = 2147483648. Lower case and a space before the
  // unit are accepted.
  struct Size {
    Dynamic in;
    int64_t bytes;
  } sizes[] = {{"2G", 2147483648}, {"2 g", 2147483648}, {"512M", 536870912}, {"64k", 65536}};
  for (const auto& s : sizes) {
    auto n = swap::parseSize(s.in);
    ASSERT_TRUE(n) << s.in.Plain() << ": " << n.error().message();
    EXPECT_EQ(*n, s.bytes) << s.in.Plain();
  }
  // The two oversized rows fail in different ways. 8589934592G is 2^33 * 2^30 = 2^63, one more
  // than int64_t can hold, while the twenty-digit number does not fit even before it is
  // multiplied. For state=off it is the presence of priority that counts, so even -1 is refused.
  struct Case {
    DeclarationPtr decl;
    std::string want;
  } cases[] = {
      {sw("/swapfile", "on", {{"size", "2GB"}}),
       "size: missing or unknown unit in \"2GB\" (use K, M or G)"},
      {sw("/swapfile", "on", {{"size", 2}}),
       "size: expected a size string with a unit (e.g. \"2G\", \"512M\"), got int"},
      {sw("/swapfile", "on", {{"size", "0M"}}), "size: must be > 0, got \"0M\""},
      {sw("/swapfile", "on", {{"size", "1.5G"}}), "size: not a number: \"1.5\""},
      {sw("/swapfile", "on", {{"size", "8589934592G"}}),
       "size: size \"8589934592G\" is too large (must be below 8 EiB)"},
      {sw("/swapfile", "on", {{"size", "99999999999999999999K"}}),
       "size: size \"99999999999999999999K\" is too large (must be below 8 EiB)"},
      {sw("/swapfile", "on", {{"priority", 32768}}),
       "priority: must be between -1 and 32767, got 32768"},
      {sw("/swapfile", "on", {{"priority", -2}}), "priority: must be between -1 and 32767, got -2"},
      {sw("/swapfile", "off", {{"priority", -1}}), "state=off cannot carry these params: [priority]"},
      {sw("/swapfile", "absent", {{"priority", 1}, {"size", "1G"}}),
       "state=absent cannot carry these params: [size priority]"},
      {sw("/swapfile", "present", {{"size", "1G"}}),
       "size is only valid with state=on (it governs swapfile creation)"},
      {sw("UUID=abc", "on"),
       "swap source \"UUID=abc\" must be an absolute path (a swapfile or a device; UUID=/LABEL= "
       "sources are not supported in v1.0)"},
      {sw("/swap file", "on"), "swap source \"/swap file\" must not contain whitespace"},
  };
  auto m = swap::New();
  for (const auto& c : cases) {
    EXPECT_EQ(errText(AsValidatable(*m)->Validate(*c.decl)), c.want) << c.decl->ID;
  }
  // 8 EiB less one GiB still fits.
  EXPECT_TRUE(swap::parseSize(Dynamic("8589934591G")));
}

TEST(SwapFstabTest, LinesBySource) {
  swap::params p;
  p.Source = "/swapfile";
  p.Priority = 10;
  EXPECT_EQ(swap::desiredFstabLine(p), "/swapfile none swap defaults,pri=10 0 0");
  // Priority -1 stands for "none asked for", so the pri= option is left out altogether.
  p.Priority = -1;
  EXPECT_EQ(swap::desiredFstabLine(p), "/swapfile none swap defaults 0 0");
  const std::string content = "/dev/sda1 / ext4 rw 0 1\n/swapfile swap swap sw 1 2\n";
  // The entry is found by its first field and its type; the second field may be "swap" as well as
  // "none". What comes back is the options field.
  EXPECT_EQ(swap::findSwapEntry(content, "/swapfile"), "sw");
  EXPECT_TRUE(hostfiles::OptionSetsEqual("pri=5,defaults", "defaults,pri=5"));
  // The whole line is replaced, not just its options: "swap" turns into "none", and dump and pass
  // go from 1 2 to 0 0.
  EXPECT_EQ(swap::upsertSwapEntry(content, p),
            "/dev/sda1 / ext4 rw 0 1\n/swapfile none swap defaults 0 0\n");
  EXPECT_EQ(swap::removeSwapEntry(content, "/swapfile"), "/dev/sda1 / ext4 rw 0 1\n");
  EXPECT_FALSE(swap::lookupProcSwaps("Filename Type Size Used Priority\n", "/swapfile").Active);
  // Columns may be split by tabs or spaces. The kernel hands out negative priorities to areas
  // activated without one, so -2 must come through unchanged.
  auto info = swap::lookupProcSwaps("Filename\tType\n/swapfile file 1024 0 -2\n", "/swapfile");
  EXPECT_TRUE(info.Active);
  EXPECT_EQ(info.Priority, -2);
}

// ---- swap: on a temporary root with real dd, mkswap and blkid ----

class SwapRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkfs.ext4 is linked when present but is not required below; the one test that needs it skips
    // by itself.
    for (const char* t : {"dd", "mkswap", "blkid", "mkfs.ext4"}) {
      for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        if (fs::exists(std::string(dir) + t)) {
          fs::create_symlink(std::string(dir) + t, tools_.bin() + "/" + t);
          // The first directory that has the tool wins. Going on could find it again, and
          // create_symlink throws when the link already exists.
          break;
        }
      }
    }
    if (!fs::exists(tools_.bin() + "/mkswap") || !fs::exists(tools_.bin() + "/dd") ||
        !fs::exists(tools_.bin() + "/blkid")) {
      GTEST_SKIP() << "dd, mkswap and blkid are needed";
    }
    const std::string swaps = root_.path("/proc/swaps");
    WriteAll(swaps, "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n");
    const std::string log = files_ / "swapon.log";
    // Logs its arguments before shifting them, then appends a row to the fake /proc/swaps so that
    // the module later sees the area as active. With "-p 10 /f" the log gets that text and the row
    // ends in priority 10; without -p the row gets -1.
    tools_.AddScript("swapon",
                     "#!/bin/sh\necho \"$*\" >> '" + log + "'\np=-1\n"
                     "if [ \"$1\" = -p ]; then p=$2; shift 2; fi\n"
                     "printf '%s\\tfile\\t1024\\t0\\t%s\\n' \"$1\" \"$p\" >> '" + swaps + "'\n");
    // Keeps the header row and every row for another source. The result goes to a second file
    // first, since redirecting onto the table would empty it before awk reads it. awk and mv are
    // named by full path, so they do not depend on the PATH the script gets.
    tools_.AddScript("swapoff",
                     "#!/bin/sh\n/usr/bin/awk -v s=\"$1\" 'NR==1 || $1 != s' '" + swaps + "' > '" +
                         swaps + ".new' && /bin/mv '" + swaps + ".new' '" + swaps + "'\n");
  }
  std::unique_ptr<Module> module() { return swap::New(root_.Host(&tools_)); }
  std::string swaponLog() const { return ReadAll(files_ / "swapon.log"); }
  // -p probes the file itself instead of using blkid's cache. A failed run also gives "", so an
  // empty answer means either no signature or no result.
  std::string blkidType(const std::string& p) const {
    auto out = host::RunCommand(bg(), *root_.Host(&tools_), "blkid",
                                {"-p", "-o", "value", "-s", "TYPE", p});
    return out ? std::string(TrimSpace(*out)) : "";
  }

  TempRoot root_;
  StandinTools tools_;
  // Holds the swapfiles and the swapon log. Swap sources are used as real paths, so they live here
  // and not below root_.
  TempDir files_;
};

TEST_F(SwapRootTest, OnCreatesFormatsAndActivatesASwapfile) {
  const std::string file = files_ / "swapfile";
  auto m = module();
  auto a = m->Apply(bg(), *sw(file, "on", {{"size", "1M"}, {"priority", 10}}));
  ASSERT_TRUE(a.ok()) << a.Err.message();
  EXPECT_EQ(a.Result->Diff, "added fstab entry and activated swap " + file);
  EXPECT_EQ(fs::file_size(file), 1048576u);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(blkidType(file), "swap");
  EXPECT_EQ(swaponLog(), "-p 10 " + file + "\n");
  EXPECT_EQ(ReadAll(root_.path("/etc/fstab")), file + " none swap defaults,pri=10 0 0\n");
  auto t = m->Test(bg(), *sw(file, "on", {{"size", "1M"}, {"priority", 10}}));
  ASSERT_TRUE(t);
  EXPECT_TRUE(*t);

  // Off, then absent: the inactive file outside fstab... first drop the line.
  auto off = m->Apply(bg(), *sw(file, "off"));
  ASSERT_TRUE(off.ok()) << off.Err.message();
  EXPECT_EQ(off.Result->Diff, "deactivated swap " + file);
  // state=off left the fstab line in place, so absent still has both the line and the now inactive
  // file to remove.
  auto gone = m->Apply(bg(), *sw(file, "absent"));
  ASSERT_TRUE(gone.ok()) << gone.Err.message();
  EXPECT_EQ(gone.Result->Diff, "removed fstab entry + removed swapfile for " + file);
  EXPECT_FALSE(fs::exists(file));
}

TEST(SwapToolsTest, DdWritesWholeKiBBlocks) {
  TempRoot root;
  StandinTools tools;
  for (const char* t : {"dd", "mkswap", "swapon", "swapoff"}) tools.Add(t);
  WriteAll(root.path("/proc/swaps"), "Filename Type Size Used Priority\n");
  TempDir dir;
  const std::string file = dir / "big.swap";
  auto a = swap::New(root.Host(&tools))->Apply(bg(), *sw(file, "on", {{"size", "2G"}}));
  // The stand-in makes no file, so the mode change after it fails.
  ASSERT_FALSE(a.ok());
  EXPECT_THAT(a.Err.message(), HasSubstr("chmod " + file + ": "));
  auto calls = tools.Calls("dd");
  ASSERT_EQ(calls.size(), 1u);
  // With 1024-byte blocks the count is 2147483648 / 1024 = 2097152.
  EXPECT_EQ(joinArgs(calls[0]), "if=/dev/zero of=" + file + " bs=1024 count=2097152");
  // The mode is set before formatting, so the failed chmod stops the run ahead of mkswap.
  EXPECT_TRUE(tools.Calls("mkswap").empty());
}

TEST_F(SwapRootTest, AbsentRemovesAnInactiveFileOutsideFstab) {
  const std::string file = files_ / "old.swap";
  // The file holds only zeros, so its removal does not rest on finding a swap signature.
  WriteAll(file, std::string(4096, '\0'));
  auto a = module()->Apply(bg(), *sw(file, "absent"));
  ASSERT_TRUE(a.ok()) << a.Err.message();
  EXPECT_EQ(a.Result->Diff, "removed swapfile for " + file);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(SwapRootTest, MissingFileWithoutSizeFailsAfterTheFstabLine) {
  const std::string file = files_ / "nofile";
  auto a = module()->Apply(bg(), *sw(file, "on"));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.Err.message(),
            "swap: a swapfile at this path does not exist and no size was given (set size: to "
            "create it): " + file);
  // The fstab is written before the source is looked at, and the failure does not undo it.
  // Swapping those steps would break this expectation.
  EXPECT_EQ(ReadAll(root_.path("/etc/fstab")), file + " none swap defaults 0 0\n");
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(SwapRootTest, ALinkIsNeitherDeletedNorActivated) {
  const std::string target = files_ / "real.swap";
  const std::string link = files_ / "link.swap";
  WriteAll(target, std::string(1 << 20, '\0'));
  fs::create_symlink(target, link);
  auto m = module();
  auto c = m->Check(bg(), *sw(link, "absent"));
  ASSERT_TRUE(c && c->has_value());
  // The link is in neither table and does not count as a swapfile, so absent has nothing to do
  // although the path exists.
  EXPECT_TRUE((*c)->Matches);
  auto on = m->Apply(bg(), *sw(link, "on"));
  ASSERT_FALSE(on.ok());
  EXPECT_EQ(on.Err.message(), "swap source " + link + " is neither a regular file nor a device");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(swaponLog(), "");
  // No signature on the target shows that mkswap did not reach it through the link.
  EXPECT_EQ(blkidType(target), "");
}

TEST_F(SwapRootTest, AnExistingFileSystemIsNeverFormatted) {
  if (!fs::exists(tools_.bin() + "/mkfs.ext4")) GTEST_SKIP() << "mkfs.ext4 is needed";
  const std::string file = files_ / "data.img";
  WriteAll(file, std::string(4 << 20, '\0'));
  // -F is needed because mkfs.ext4 would otherwise question a target that is not a block device.
  auto made = host::RunCommand(bg(), *root_.Host(&tools_), "mkfs.ext4", {"-q", "-F", file});
  ASSERT_TRUE(made) << made.error().message();
  const std::string before = ReadAll(file);
  auto a = module()->Apply(bg(), *sw(file, "on"));
  ASSERT_FALSE(a.ok());
  EXPECT_THAT(a.Err.message(), HasSubstr("refusing to format " + file + ": it holds a ext4 signature"));
  EXPECT_EQ(ReadAll(file), before);
  EXPECT_EQ(swaponLog(), "");

  // An inactive swap area is formatted again and activated.
  const std::string area = files_ / "area.swap";
  WriteAll(area, std::string(1 << 20, '\0'));
  ::chmod(area.c_str(), 0600);
  // Puts a genuine swap signature on the file first, so the following Apply meets an existing swap
  // area and not blank data.
  ASSERT_TRUE(host::RunCommand(bg(), *root_.Host(&tools_), "mkswap", {area}));
  auto on = module()->Apply(bg(), *sw(area, "on"));
  ASSERT_TRUE(on.ok()) << on.Err.message();
  EXPECT_EQ(on.Result->Diff, "added fstab entry and activated swap " + area);
  // No priority was declared, so swapon is called with the path alone, without -p.
  EXPECT_EQ(swaponLog(), area + "\n");
}

TEST_F(SwapRootTest, WithoutBlkidAnExistingSourceIsNotFormatted) {
  fs::remove(tools_.bin() + "/blkid");
  const std::string area = files_ / "area.swap";
  WriteAll(area, std::string(1 << 20, '\0'));
  auto on = module()->Apply(bg(), *sw(area, "on"));
  ASSERT_FALSE(on.ok());
  EXPECT_THAT(on.Err.message(), HasSubstr("blkid is needed"));
  // mkswap would have written a header, so unchanged zeros prove it did not run on the file.
  EXPECT_EQ(ReadAll(area), std::string(1 << 20, '\0'));
}

}  // namespace
}  // namespace qmhub::statemgmt::testing
