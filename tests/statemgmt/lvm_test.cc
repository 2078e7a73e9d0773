// The lvm module: parameter and validation texts, sizes, and the module
// against the stateful stand-ins of the LVM tools (scripted listings, a
// command log, scripted failures).
#include "statemgmt/modules/lvm/lvm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "statemgmt/host_testing.h"
#include "statemgmt/lvm_standin.h"
#include "statemgmt/module_conformance.h"

namespace qmhub::statemgmt::lvm {
namespace {

using testing::LvmStandins;
using testing::StandinTools;
using testing::TempDir;
using testing::TempRoot;

// Every declaration here carries the name "data"; the tests tell objects apart only by pv, vg and
// lv in the params.
DeclarationPtr lvm(const std::string& state, Params p) {
  return NewDeclaration("lvm", "data", state, std::move(p));
}

// Success maps to the empty string, so one text comparison covers both accepted and refused
// declarations.
std::string errOf(const Status& st) { return st ? std::string() : st.error().message(); }

TEST(LvmValidateTest, Texts) {
  // An empty want means that Validate must accept the declaration; otherwise it is the whole
  // message, compared exactly.
  struct Case {
    std::string state;
    Params params;
    std::string want;
  };
  // Several rows fix which rule speaks first. lv with pv reports the conflict even when vg is
  // missing too, and resize_fs counts as given for a pv although its value is false. The size 1.5G
  // passes for absent but not for present. Both overflow rows matter: 99999999999999 fits in 64
  // bits until the T unit multiplies it by 2^40, while the twenty-digit number is already past
  // 2^64-1 before any unit applies.
  const Case cases[] = {
      {"present", {{"pv", " /dev/sdb "}}, ""},
      {"present", {{"vg", "data"}, {"pvs", Dynamic::List{" /dev/sdb", "/dev/sdc "}}}, ""},
      {"absent", {{"vg", "data"}}, ""},
      {"present", {{"vg", "data"}, {"lv", "app"}, {"size", "10G"}, {"resize_fs", true}}, ""},
      {"present", {{"vg", "data"}, {"lv", "app"}, {"extents", "100%FREE"}}, ""},
      {"absent", {{"vg", "data"}, {"lv", "app"}, {"size", "1.5G"}}, ""},
      {"present", {{"lv", "app"}, {"pv", "/dev/sdb"}}, "lv and pv are mutually exclusive"},
      {"present", {{"lv", "app"}, {"pv", "/dev/sdb"}, {"vg", "data"}},
       "lv and pv are mutually exclusive"},
      {"present", {{"lv", "app"}}, "lv requires vg (the parent volume group)"},
      {"present", {{"vg", "data"}, {"pv", "/dev/sdb"}}, "vg and pv are mutually exclusive"},
      {"present", {}, "exactly one of pv / vg / lv must be set"},
      {"present", {{"pv", "/dev/sdb"}, {"size", "1G"}},
       "pv takes no auxiliary params (pvs/size/extents/resize_fs are for vg/lv)"},
      {"present", {{"pv", "/dev/sdb"}, {"resize_fs", false}},
       "pv takes no auxiliary params (pvs/size/extents/resize_fs are for vg/lv)"},
      {"present", {{"pv", int64_t{3}}}, "pv: expected string, got int"},
      {"present", {{"pv", "/dev/../var/lib/x"}},
       "pv: \"/dev/../var/lib/x\" is not a /dev/ path or contains invalid characters"},
      {"present", {{"pv", " "}}, "pv: empty device path"},
      {"present", {{"vg", "data"}}, "vg: present requires pvs (at least one device)"},
      {"present", {{"vg", "data"}, {"pvs", Dynamic::List{"/dev/sdb", "/dev/../etc"}}},
       "pvs: \"/dev/../etc\" is not a /dev/ path or contains invalid characters"},
      {"present", {{"vg", "data"}, {"pvs", Dynamic::List{"/dev/sdb", "  "}}},
       "pvs: element 1: empty"},
      {"present", {{"vg", "data"}, {"pvs", "/dev/sdb"}},
       "pvs: expected a list of strings, got string"},
      {"present", {{"vg", "data"}, {"pvs", Dynamic::List{true}}},
       "pvs: element 0: expected string, got bool"},
      {"present", {{"vg", "data"}, {"size", "1G"}},
       "size / extents / resize_fs are only valid with lv"},
      {"present", {{"vg", "da ta"}, {"pvs", Dynamic::List{"/dev/sdb"}}}, "vg: invalid name \"da ta\""},
      {"present", {{"vg", "data"}, {"lv", "app"}, {"pvs", Dynamic::List{"/dev/sdb"}}},
       "pvs is only valid with vg (a VG op), not lv"},
      {"present", {{"vg", "data"}, {"lv", "app"}},
       "lv present requires exactly one of size / extents"},
      {"present", {{"vg", "data"}, {"lv", "app"}, {"size", "1G"}, {"extents", "10%VG"}},
       "lv: size and extents are mutually exclusive"},
      {"present", {{"vg", "data"}, {"lv", "app"}, {"size", "1.5G"}},
       "size: \"1.5G\" is not a valid LVM size (e.g. 10G, 500M, 1T, 1024)"},
      {"present", {{"vg", "data"}, {"lv", "app"}, {"extents", "50%free"}},
       "extents: \"50%free\" is not a valid LVM extent spec (e.g. 50%FREE, 100%VG)"},
      {"present", {{"vg", "data"}, {"lv", "app"}, {"size", "99999999999999T"}},
       "size: \"99999999999999T\" is too large (more than 2^64-1 bytes)"},
      {"present", {{"vg", "data"}, {"lv", "app"}, {"size", "99999999999999999999"}},
       "size: \"99999999999999999999\" is too large (more than 2^64-1 bytes)"},
      {"present", {{"vg", ""}, {"lv", "app"}, {"size", "1G"}}, "vg: empty parent name"},
      {"present", {{"vg", "data"}, {"lv", "a/b"}, {"size", "1G"}}, "lv: invalid name \"a/b\""},
      {"present", {{"vg", "data"}, {"lv", "app"}, {"size", int64_t{10}}},
       "size: expected string, got int"},
      {"grown", {{"pv", "/dev/sdb"}}, "invalid state \"grown\""},
      {"absent", {{"pv", "/dev/sdb"}, {"force", true}}, ""},
      {"absent", {{"vg", "data"}, {"lv", "app"}, {"force", "yes"}}, "force: expected bool, got string"},
      {"absent", {{"vg", "-data"}}, "invalid vg name \"-data\" (must not begin with '-')"},
      {"present", {{"vg", "-x"}, {"lv", "app"}, {"size", "1G"}},
       "invalid vg name \"-x\" (must not begin with '-')"},
  };
  for (const auto& c : cases) {
    // The module is built on a null host, so Validate has to decide from the declaration alone,
    // without reaching a tool or a path.
    EXPECT_EQ(errOf(LvmModule(nullptr).Validate(*lvm(c.state, c.params))), c.want) << c.want;
  }
  // The full list of allowed keys is compared, order included, so adding a parameter to the module
  // means changing this text as well.
  auto unknown = parseParams(lvm("present", {{"thin", true}}).get());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "unknown param \"thin\" (allowed: pv, vg, pvs, lv, size, extents, resize_fs, force, "
            "severity)");
  // Acceptance of padded values is covered by the table; this shows that the parsed result holds
  // the trimmed text, which is what later reaches the commands and comparisons.
  auto p = parseParams(lvm("present", {{"vg", " data "}, {"pvs", Dynamic::List{" /dev/sdb "}}}).get());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->VGName, "data");
  EXPECT_EQ(p->VGPVs, (std::vector<std::string>{"/dev/sdb"}));
}

// A bare number counts MiB, as in the LVM tools: 1024 becomes 1024 * 2^20 = 2^30. The suffixes are
// powers of 1024 in either case, so 2g and 2G are both 2 * 2^30 = 2^31, and 3k is 3 * 1024 = 3072.
TEST(LvmSizeTest, Units) {
  EXPECT_EQ(sizeToBytes("1024").value(), uint64_t{1} << 30);
  EXPECT_EQ(sizeToBytes("2g").value(), uint64_t{1} << 31);
  EXPECT_EQ(sizeToBytes("2G").value(), uint64_t{1} << 31);
  EXPECT_EQ(sizeToBytes("10G").value(), uint64_t{10} << 30);
  EXPECT_EQ(sizeToBytes("3k").value(), 3072u);
  EXPECT_EQ(sizeToBytes("1T").value(), uint64_t{1} << 40);
  EXPECT_EQ(sizeToBytes("1p").value(), uint64_t{1} << 50);
  ASSERT_FALSE(sizeToBytes(""));
  EXPECT_EQ(sizeToBytes("").error().message(), "empty size");
  // The smallest overflow for this unit: 16384 is 2^14 and P is 2^50, so the product is exactly
  // 2^64, one more than uint64_t can hold.
  EXPECT_FALSE(sizeToBytes("16384P"));
  // A unit needs digits before it, and the next line shows that a leading sign is no digit either.
  EXPECT_FALSE(sizeToBytes("G"));
  EXPECT_FALSE(sizeToBytes("+1G"));
}

class LvmModuleTest : public ::testing::Test {
 protected:
  std::unique_ptr<Module> module() { return New(root_.Host(&tools_)); }
  ModuleCheckResult check(const DeclarationPtr& d) {
    auto c = module()->Check(ctx_, *d);
    // The streamed text is evaluated only when the expectation fails, so error() is not read from
    // a successful result.
    EXPECT_TRUE(c) << c.error().message();
    // An error or an empty optional comes back as a default result. Only the error is reported
    // here; the caller's own expectations have to notice the empty optional.
    return c && c->has_value() ? **c : ModuleCheckResult{};
  }

  TempRoot root_;
  StandinTools tools_;
  // Built from tools_, so it must stay declared after it: members are initialized in declaration
  // order.
  LvmStandins lvm_{tools_};
  Context ctx_ = Context::Background();
};

// The group has sdb and sdd, the declaration wants sdb and sdc. The difference is sdc to add and
// sdd to remove, and sdb appears in neither command.
TEST_F(LvmModuleTest, VGMembersAreReconciledAddingFirst) {
  lvm_.SetVG("data", {"/dev/sdb", "/dev/sdd"});
  auto decl = lvm("present", {{"vg", "data"}, {"pvs", Dynamic::List{"/dev/sdb", "/dev/sdc"}}});
  auto c = check(decl);
  EXPECT_FALSE(c.Matches);
  EXPECT_EQ(c.Diff, "VG data PV set: add [/dev/sdc], remove [/dev/sdd]");
  auto a = module()->Apply(ctx_, *decl);
  ASSERT_TRUE(a.ok()) << a.Err.message();
  EXPECT_EQ(a.Result->Comment, "reconciled");
  EXPECT_EQ(a.Result->Diff, "VG data PV set: add [/dev/sdc], remove [/dev/sdd]");
  // Extending comes before reducing because a group cannot lose its last member. With wholly
  // different old and new sets, the other order would have to empty the group first.
  EXPECT_EQ(lvm_.Changes(),
            (std::vector<std::string>{"vgextend data /dev/sdc", "vgreduce data /dev/sdd"}));
  EXPECT_TRUE(check(decl).Matches);
}

// Nothing is rolled back when the second of the two commands fails. The error names the step, and
// the result is still present with Success false.
TEST_F(LvmModuleTest, AFailedReduceLeavesTheAddedMember) {
  lvm_.SetVG("data", {"/dev/sdb", "/dev/sdd"});
  lvm_.Fail("vgreduce");
  auto decl = lvm("present", {{"vg", "data"}, {"pvs", Dynamic::List{"/dev/sdb", "/dev/sdc"}}});
  auto a = module()->Apply(ctx_, *decl);
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(a.Err.message().starts_with("reduce VG data: ")) << a.Err.message();
  ASSERT_TRUE(a.Result);
  EXPECT_FALSE(a.Result->Success);
  // The group now has sdb, sdd and sdc, so only the removal is left. A later run picks up from
  // there instead of extending again.
  EXPECT_EQ(check(decl).Diff, "VG data PV set: add [], remove [/dev/sdd]");
}

TEST_F(LvmModuleTest, AMemberNamedThroughALinkIsTheSame) {
  // Real files stand for the devices; the module only resolves the paths.
  TempDir dev;
  testing::WriteAll(dev / "sdb", "");
  ASSERT_EQ(::symlink((dev / "sdb").c_str(), (dev / "by-id").c_str()), 0);
  auto h = root_.Host(&tools_);
  auto pr = defaultProvider(h);
  // Two names count as one device when they resolve to the same path, so the comparison is made on
  // resolved names and not on the declared text.
  EXPECT_EQ(pr->Canonicalize(ctx_, dev / "by-id"), pr->Canonicalize(ctx_, dev / "sdb"));
  // A path that cannot be resolved comes back unchanged instead of failing, which lets the other
  // tests use device names that need not exist.
  EXPECT_EQ(pr->Canonicalize(ctx_, "/dev/no-such-thing"), "/dev/no-such-thing");
  // And through the module: LVM lists a link (made here) to the declared
  // member.
  ASSERT_EQ(::symlink("/dev/null", (dev / "null-link").c_str()), 0);
  // Validation takes only /dev/ paths, so the declared member is a node that exists on the machine
  // and the listing holds the link to it. They match only if the listed side is resolved too.
  lvm_.SetVG("data", {dev / "null-link"});
  auto c = check(lvm("present", {{"vg", "data"}, {"pvs", Dynamic::List{"/dev/null"}}}));
  EXPECT_TRUE(c.Matches) << c.Diff;
}

TEST_F(LvmModuleTest, LVsGrowOnlyAndToTheDeclaredString) {
  // One byte short of 10G: 10 * 2^30 is 10737418240. The comparison is in exact bytes, without any
  // tolerance.
  lvm_.SetLV("data", "app", "10737418239");
  auto decl = lvm("present", {{"vg", "data"}, {"lv", "app"}, {"size", "10G"}, {"resize_fs", true}});
  auto c = check(decl);
  EXPECT_EQ(c.Diff, "LV data/app: 10737418239 → at least 10737418240 bytes (grow to 10G)");
  auto a = module()->Apply(ctx_, *decl);
  ASSERT_TRUE(a.ok()) << a.Err.message();
  EXPECT_EQ(a.Result->Comment, "resized");
  // The command gets the size as declared, 10G, and not the byte count used for the comparison.
  // The resize_fs parameter adds --resizefs to the same call.
  EXPECT_EQ(lvm_.Changes(), (std::vector<std::string>{"lvextend -L 10G --resizefs data/app"}));
  EXPECT_TRUE(check(decl).Matches);

  // Above the size: converged, never shrunk.
  lvm_.SetLV("data", "app", "20000000000");
  a = module()->Apply(ctx_, *decl);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.Result->Comment, "already converged");
  // An extents LV shows no drift.
  lvm_.SetLV("data", "rest", "1");
  // An extents value such as 100%FREE is relative to the group, so an existing volume matches
  // whatever its size, here a single byte.
  EXPECT_TRUE(check(lvm("present", {{"vg", "data"}, {"lv", "rest"}, {"extents", "100%FREE"}})).Matches);
  // The one entry is the lvextend from above; neither the second Apply nor the extents check ran a
  // changing command.
  EXPECT_EQ(lvm_.Changes().size(), 1u);
}

TEST_F(LvmModuleTest, CreateAndRemove) {
  auto pv = lvm("present", {{"pv", "/dev/sdb"}});
  EXPECT_EQ(check(pv).Diff, "PV /dev/sdb not present → create");
  auto a = module()->Apply(ctx_, *pv);
  ASSERT_TRUE(a.ok()) << a.Err.message();
  EXPECT_EQ(a.Result->Diff, "created PV /dev/sdb");
  EXPECT_TRUE(check(pv).Matches);

  auto vg = lvm("present", {{"vg", "data"}, {"pvs", Dynamic::List{"/dev/sdb", "/dev/sdc"}}});
  ASSERT_TRUE(module()->Apply(ctx_, *vg).ok());
  auto lv = lvm("present", {{"vg", "data"}, {"lv", "app"}, {"extents", "50%VG"}});
  ASSERT_TRUE(module()->Apply(ctx_, *lv).ok());
  auto gone = lvm("absent", {{"vg", "data"}, {"lv", "app"}});
  EXPECT_EQ(check(gone).Diff, "LV data/app present; want absent");
  a = module()->Apply(ctx_, *gone);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.Result->Diff, "removed LV data/app");
  // Removing what is already gone succeeds without running anything, which is why lvremove appears
  // only once in the log below.
  a = module()->Apply(ctx_, *gone);
  EXPECT_EQ(a.Result->Comment, "already converged");
  ASSERT_TRUE(module()->Apply(ctx_, *lvm("absent", {{"vg", "data"}})).ok());
  ASSERT_TRUE(module()->Apply(ctx_, *lvm("absent", {{"pv", "/dev/sdb"}})).ok());
  // Seven Apply calls leave six commands. The vgcreate call gets both devices directly, with no
  // separate pvcreate for sdc, and an extents volume is created with the lower-case -l option.
  EXPECT_EQ(lvm_.Changes(), (std::vector<std::string>{
                                "pvcreate /dev/sdb", "vgcreate data /dev/sdb /dev/sdc",
                                "lvcreate -y -n app -l 50%VG data", "lvremove -y data/app",
                                "vgremove -y data", "pvremove /dev/sdb"}));

  lvm_.Fail("lvcreate");
  a = module()->Apply(ctx_, *lvm("present", {{"vg", "data"}, {"lv", "x"}, {"size", "1G"}}));
  EXPECT_TRUE(a.Err.message().starts_with("create LV data/x: ")) << a.Err.message();
  // A failed command is reported with its full command line, exit code and error output, behind
  // the prefix that names the object. A size is passed with -L, unlike the extents above.
  EXPECT_NE(a.Err.message().find("lvcreate -y -n x -L 1G data: exit 5: lvcreate: scripted failure"),
            std::string::npos)
      << a.Err.message();
}

TEST_F(LvmModuleTest, OddListingsGiveErrorsOrEmptySets) {
  auto lv = lvm("present", {{"vg", "data"}, {"lv", "app"}, {"size", "1G"}});
  auto vg = lvm("present", {{"vg", "data"}, {"pvs", Dynamic::List{"/dev/sdb"}}});
  struct Case {
    std::string lvs, vgs;
  };
  const Case cases[] = {{"", ""}, {"  12", "  /dev/sd"}, {"  1073741824 extra\n", "  /dev/sdb data\n"},
                        {"\n\n\n", "\n\n"}, {"-1", "\x01\xff"}};
  // The results are dropped on purpose: these listings only have to be survived. They cover empty
  // output, a line cut short, extra words, blank lines, a negative number and bytes that are not
  // text.
  for (const auto& c : cases) {
    // Fresh tools for each case, so one case's scripted output cannot answer for another.
    StandinTools t;
    t.Add("lvs", {.out = c.lvs});
    t.Add("vgs", {.out = c.vgs.empty() ? "" : c.vgs});
    auto m = New(root_.Host(&t));
    (void)m->Check(ctx_, *lv);
    (void)m->Check(ctx_, *vg);
    (void)m->Apply(ctx_, *lv);
  }
  StandinTools t;
  // The leading number is exactly 1G, the declared size. Reading just that number would report the
  // volume as converged, so a trailing word has to make the whole line an error.
  t.Add("lvs", {.out = "  1073741824 extra\n"});
  auto c = New(root_.Host(&t))->Check(ctx_, *lv);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("unexpected lvs size output \"1073741824 extra\": "))
      << c.error().message();
}

// "absent" removes nothing that still holds data unless the declaration says
// `force: true`; the error names everything found, and with force the object
// goes as before.
TEST_F(LvmModuleTest, AbsentRefusesToDestroyDataWithoutForce) {
  const std::string kTail = "; removing it would destroy data; set `force: true` to proceed";
  struct Case {
    std::string name;
    std::function<void(LvmStandins&, TempRoot&)> setup;
    Params params;
    std::string want;    // the error without force
    std::string change;  // the removal with force
  };
  const Case cases[] = {
      {"lv with a file system",
       [](LvmStandins& l, TempRoot&) {
         l.SetLV("data", "app", "1073741824");
         l.SetSignature("/dev/data/app", "xfs");
       },
       {{"vg", "data"}, {"lv", "app"}},
       "remove LV data/app: /dev/data/app holds a xfs file system" + kTail,
       "lvremove -y data/app"},
      {"lv whose device LVM names elsewhere",
       [](LvmStandins& l, TempRoot&) {
         l.SetLV("data", "app", "1073741824");
         // The signature is set only on the path that LVM reports. A probe of /dev/data/app, put
         // together from the two names, would find nothing and let the removal through.
         l.SetLVPath("data", "app", "/dev/mapper/data-app");
         l.SetSignature("/dev/mapper/data-app", "ext4");
       },
       {{"vg", "data"}, {"lv", "app"}},
       "remove LV data/app: /dev/mapper/data-app holds a ext4 file system" + kTail,
       "lvremove -y data/app"},
      {"lv open and mounted",
       [](LvmStandins& l, TempRoot& r) {
         l.SetLV("data", "app", "1073741824");
         // Two findings at once: both must appear in the error, joined by a comma, and the mount
         // point is read from the mount table under the host root.
         l.SetOpen("data", "app");
         testing::WriteAll(r.path("/proc/mounts"),
                           "proc /proc proc rw 0 0\n/dev/data/app /srv/app xfs rw 0 0\n");
       },
       {{"vg", "data"}, {"lv", "app"}},
       "remove LV data/app: it is open, it is mounted at /srv/app" + kTail,
       "lvremove -y data/app"},
      {"vg holding lvs",
       [](LvmStandins& l, TempRoot&) {
         l.SetVG("data", {"/dev/sdb"});
         l.SetLV("data", "app", "1");
         l.SetLV("data", "tmp", "1");
       },
       {{"vg", "data"}},
       "remove VG data: it still holds logical volumes [app tmp]" + kTail,
       "vgremove -y data"},
      {"pv holding lvs",
       [](LvmStandins& l, TempRoot&) {
         l.AddPV("/dev/sdb");
         // The listing names app twice, and the error must name it once.
         l.SetPVLVs("/dev/sdb", {"app", "app", "tmp"});
       },
       {{"pv", "/dev/sdb"}},
       "remove PV /dev/sdb: it still holds logical volumes [app tmp]" + kTail,
       "pvremove /dev/sdb"},
      {"lv on a host without blkid",
       [](LvmStandins& l, TempRoot&) {
         l.SetLV("data", "app", "1");
         // If the volume cannot be probed, it is treated as if it held data. With force the
         // removal works without blkid.
         std::filesystem::remove(l.Bin() + "/blkid");
       },
       {{"vg", "data"}, {"lv", "app"}},
       "remove LV data/app: /dev/data/app cannot be probed for a file system (blkid not found on "
       "PATH)" + kTail,
       "lvremove -y data/app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    StandinTools tools;
    LvmStandins l(tools);
    c.setup(l, root);
    auto m = New(root.Host(&tools));
    auto refused = m->Apply(ctx_, *lvm("absent", c.params));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.Err.message(), c.want);
    ASSERT_TRUE(refused.Result);
    EXPECT_FALSE(refused.Result->Success);
    EXPECT_FALSE(refused.Result->Changed);
    // The log must be empty after the refusal. front() is evaluated only on failure, when there is
    // an entry to show.
    EXPECT_TRUE(l.Changes().empty()) << l.Changes().front();
    // Check still reports the object, not the refusal.
    auto c1 = m->Check(ctx_, *lvm("absent", c.params));
    ASSERT_TRUE(c1 && *c1);
    EXPECT_FALSE((*c1)->Matches);

    // Only force is added to a copy of the same params, so nothing else can explain the different
    // outcome.
    Params forced = c.params;
    forced["force"] = true;
    auto removed = m->Apply(ctx_, *lvm("absent", forced));
    ASSERT_TRUE(removed.ok()) << removed.Err.message();
    EXPECT_TRUE(removed.Result->Changed);
    // The log covers both Apply calls, so this single entry also shows that the forced run did
    // nothing beyond the removal.
    EXPECT_EQ(l.Changes(), (std::vector<std::string>{c.change}));
  }
}

// An LV with nothing on it, an empty VG and an unused PV go without force.
TEST_F(LvmModuleTest, AbsentRemovesWhatHoldsNothing) {
  lvm_.SetVG("data", {"/dev/sdb"});
  lvm_.SetLV("data", "app", "1");
  lvm_.AddPV("/dev/sdb");
  // The order matters: the group still lists app until the first pass has removed it, and would be
  // refused before that.
  for (const auto& p : {Params{{"vg", "data"}, {"lv", "app"}}, Params{{"vg", "data"}},
                        Params{{"pv", "/dev/sdb"}}}) {
    auto a = module()->Apply(ctx_, *lvm("absent", p));
    ASSERT_TRUE(a.ok()) << a.Err.message();
    EXPECT_TRUE(a.Result->Changed);
  }
  EXPECT_EQ(lvm_.Changes(), (std::vector<std::string>{"lvremove -y data/app", "vgremove -y data",
                                                      "pvremove /dev/sdb"}));
}

TEST_F(LvmModuleTest, AMissingToolIsNamed) {
  // Without its executable in the tools' directory, pvs cannot be found. Both Check and Apply must
  // then give an error that Is() recognizes, so callers need not compare texts.
  std::filesystem::remove(tools_.bin() + "/pvs");
  auto c = module()->Check(ctx_, *lvm("present", {{"pv", "/dev/sdb"}}));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "lvm: an LVM tool was not found on PATH (pvs missing)");
  EXPECT_TRUE(Is(c.error(), kErrLVMToolNotFound));
  auto a = module()->Apply(ctx_, *lvm("present", {{"pv", "/dev/sdb"}}));
  EXPECT_TRUE(Is(a.Err, kErrLVMToolNotFound));
  ASSERT_TRUE(a.Result);
  EXPECT_FALSE(a.Result->Success);
}

// Offers neither OnRoot nor NewOnRoot, so the conformance test that compares a root before and
// after is skipped for this module.
struct LvmTraits {
  using Type = LvmModule;
  static constexpr std::string_view kName = "lvm";
  // The qualifier is needed: a plain New() would find this member and call itself. The helper
  // function lvm does not get in the way, since a name before :: is looked up only among
  // namespaces and types.
  static std::unique_ptr<Module> New() { return lvm::New(); }
  static DeclarationPtr Valid() { return lvm("present", {{"pv", "/dev/sdz"}}); }
};

}  // namespace
}  // namespace qmhub::statemgmt::lvm

namespace qmhub::statemgmt::testing {
// Typed suites must be instantiated in the namespace that defines them, hence the reopened testing
// namespace and the qualified traits name.
INSTANTIATE_TYPED_TEST_SUITE_P(Lvm, ModuleConformanceTest,
                               ::testing::Types<qmhub::statemgmt::lvm::LvmTraits>);
}  // namespace qmhub::statemgmt::testing
