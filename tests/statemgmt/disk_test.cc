// The disk module over stand-in tools (blkid, wipefs, the make programs,
// the size probes and growers), the probe parsers on report fixtures, and a
// bounded random corpus through every parser.
#include "statemgmt/modules/disk/disk.h"

#include <gtest/gtest.h>

#include <random>

#include "statemgmt/host_testing.h"
#include "statemgmt/module_conformance.h"

namespace qmhub::statemgmt::disk {
namespace {

using testing::StandinTools;
using testing::TempRoot;

// Module and name are fixed, so the tests vary nothing but state and params.
DeclarationPtr disk(const std::string& state, Params p) {
  return NewDeclaration("disk", "data", state, std::move(p));
}

// Success maps to the empty string, which lets a table case with an empty want mean "accepted" and
// a single EXPECT_EQ cover both outcomes.
std::string errOf(const Status& st) { return st ? std::string() : st.error().message(); }

// ---- parsers ----

const char kDumpe2fs[] =
    "dumpe2fs 1.47.0 (5-Feb-2023)\n"
    "Filesystem volume name:   <none>\n"
    "Reserved block count:     13107\n"
    "Block count:              262144\n"
    "Free blocks:              249189\n"
    "Block size:               4096\n";

// The fixture describes 262144 blocks of 4096 bytes, exactly 1 GiB. A tail shorter than one block
// cannot hold another block, so 4095 spare bytes still count as filled, while 4096 spare bytes
// mean the file system can grow.
TEST(DiskParserTest, Dumpe2fsFillsWithinOneBlock) {
  const uint64_t gib = uint64_t{1} << 30;
  EXPECT_EQ(extFillsDevice(kDumpe2fs, gib), true);
  EXPECT_EQ(extFillsDevice(kDumpe2fs, gib + 4095), true);
  EXPECT_EQ(extFillsDevice(kDumpe2fs, gib + 4096), false);
  // The reserved line does not count as the block count.
  EXPECT_EQ(parseDumpe2fsField(kDumpe2fs, "Block count:").value, 262144u);

  // Only the first matching line is read.
  auto r = extFillsDevice("Block count: 262144\nBlock size: none\nBlock size: 4096\n", gib);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dumpe2fs: Block size not found");
  r = extFillsDevice("Block size: 4096\n", gib);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dumpe2fs: Block count not found");
  r = extFillsDevice("Block count: 262144\nBlock size: 0\n", gib);
  ASSERT_FALSE(r);
  // A block size of zero gets the same error as a missing one, so it never enters the size
  // calculation.
  EXPECT_EQ(r.error().message(), "dumpe2fs: Block size not found");
  // A product past 64 bits is refused, never wrapped into a small size.
  r = extFillsDevice("Block count: 18446744073709551615\nBlock size: 4096\n", gib);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("overflows 64 bits"), std::string::npos);
}

TEST(DiskParserTest, XfsInfoDataLine) {
  // Both the data and the naming line carry a bsize, and the meta-data line has other tagged
  // numbers. The size has to come from the data line: 4096 * 262144 is 1 GiB.
  const std::string report =
      "meta-data=/dev/loop0 isize=512    agcount=4, agsize=65536 blks\n"
      "         =                       sectsz=512   attr=2, projid32bit=1\n"
      "data     =                       bsize=4096   blocks=262144, imaxpct=25\n"
      "naming   =version 2              bsize=4096   ascii-ci=0, ftype=1\n";
  auto r = parseXfsInfoBytes(report);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->bytes, uint64_t{1} << 30);
  EXPECT_EQ(r->blockSize, 4096u);

  // The error quotes the offending line without its newline, so an operator can see what the tool
  // printed.
  auto bad = parseXfsInfoBytes("data     =       bsize=4096   blocks=x\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "xfs_info: could not parse bsize/blocks from \"data     =       bsize=4096   blocks=x\"");
  // This line has both tags and contains the word data, but it is the meta-data line and must not
  // be taken for the data section.
  auto none = parseXfsInfoBytes("meta-data=/dev/x bsize=4096 blocks=5\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "xfs_info: data section line not found");
  // The block count itself still fits in 64 bits; it is the product with 4096 that does not, and
  // that has to be an error.
  auto wraps = parseXfsInfoBytes("data = bsize=4096 blocks=18446744073709551615\n");
  ASSERT_FALSE(wraps);

  // Reading stops at the first character that is not a digit, here the comma. A missing tag and a
  // tag without digits both give 0, so a caller cannot tell either from a real zero.
  EXPECT_EQ(parseTaggedUint("a bsize=4096, b", "bsize="), 4096u);
  EXPECT_EQ(parseTaggedUint("bsize=", "bsize="), 0u);
  EXPECT_EQ(parseTaggedUint("nothing", "bsize="), 0u);
}

TEST(DiskParserTest, BtrfsShowDeviceLines) {
  // With a single devid line there is no doubt which device is meant, so its size is used even
  // when the path differs, as it does when the declaration names a symlink under /dev/disk.
  const std::string one =
      "Label: none  uuid: 0b9f\n\tTotal devices 1 FS bytes used 144\n"
      "\tdevid    1 size 1073741824 used 0 path /dev/loop7\n";
  EXPECT_EQ(parseBtrfsShowBytes(one, "/dev/loop7").value(), 1073741824u);
  // One line naming another path still answers.
  EXPECT_EQ(parseBtrfsShowBytes(one, "/dev/disk/by-id/x").value(), 1073741824u);

  // With several devid lines the path has to match exactly. Taking the first line for /dev/sdb
  // would give 100 instead of 200, and a path that matches neither line is refused rather than
  // guessed.
  const std::string two =
      "\tdevid    1 size 100 used 0 path /dev/sda\n"
      "\tdevid    2 size 200 used 0 path /dev/sdb\n";
  EXPECT_EQ(parseBtrfsShowBytes(two, "/dev/sdb").value(), 200u);
  auto multi = parseBtrfsShowBytes(two, "/dev/sdc");
  ASSERT_FALSE(multi);
  EXPECT_EQ(multi.error().message(),
            "btrfs filesystem show: 2 devices, none matching /dev/sdc (multi-device resize is V1X)");
  auto none = parseBtrfsShowBytes("Label: none\n", "/dev/sdc");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "btrfs filesystem show: no devid line for /dev/sdc");
  // The size must be a number as a whole; "12x" is not read as 12. The check stops at the prefix
  // because the text after it is the number parser's own.
  auto bad = parseBtrfsShowBytes("devid 1 size 12x used 0 path /dev/sdc\n", "/dev/sdc");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("btrfs show: bad size \"12x\": ")) << bad.error().message();
}

// Builds the start of an f2fs superblock holding just the fields the parser is tested on. The last
// of them, the 8-byte block count at offset 36, ends at byte 44, which makes 44 the shortest
// useful size.
std::string f2fsSuper(uint32_t magic, uint32_t logBlock, uint32_t logPerSeg, uint32_t segs,
                      uint64_t count, size_t size = 64) {
  std::string b(size, '\0');
  auto put = [&](size_t off, uint64_t v, int width) {
    // Writes the low byte first, as f2fs stores its numbers on disk. Bytes past the end of the
    // buffer are dropped, so a size of 40 leaves the block count cut in half instead of writing
    // out of bounds.
    for (int i = 0; i < width && off + i < b.size(); ++i) b[off + i] = static_cast<char>(v >> (8 * i));
  };
  put(0, magic, 4);
  put(16, logBlock, 4);
  put(20, logPerSeg, 4);
  put(24, segs, 4);
  put(36, count, 8);
  return b;
}

TEST(DiskParserTest, F2fsSuperblock) {
  // The logarithms 12 and 9 give blocks of 4096 bytes and 512 blocks per segment. With one segment
  // per section a section is 512 * 4096 bytes, or 2 MiB, and 2^18 blocks make 1 GiB.
  auto g = parseF2fsSuperblock(f2fsSuper(0xF2F52010, 12, 9, 1, uint64_t{1} << 18));
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->blockSize, 4096u);
  EXPECT_EQ(g->blocksPerSection, 512u);
  EXPECT_TRUE(f2fsFills(*g, uint64_t{1} << 30));
  // Less than one whole section more still fills; a whole section more does not.
  EXPECT_TRUE(f2fsFills(*g, (uint64_t{1} << 30) + 512 * 4096 - 1));
  EXPECT_FALSE(f2fsFills(*g, (uint64_t{1} << 30) + 512 * 4096));
  // Exactly 44 bytes are enough.
  EXPECT_TRUE(parseF2fsSuperblock(f2fsSuper(0xF2F52010, 12, 9, 1, 1, 44)));

  struct Case {
    std::string bytes;
    std::string want;
  };
  // Every case spoils one thing in an otherwise good superblock. The first magic is the right one
  // with its bytes reversed, the 40-byte buffer ends inside the block count, and the last three
  // hold a shift of 31 or a section of no segments.
  const Case cases[] = {
      {f2fsSuper(0x1020F5F2, 12, 9, 1, 1), "f2fs superblock magic = 0x1020f5f2, want 0xf2f52010"},
      {f2fsSuper(0xF2F52010, 12, 9, 1, 1, 40), "f2fs superblock too short: 40 bytes"},
      {f2fsSuper(0xF2F52010, 31, 9, 1, 1),
       "f2fs superblock geometry implausible (log_blocksize=31 log_blocks_per_seg=9 segs_per_sec=1)"},
      {f2fsSuper(0xF2F52010, 12, 31, 1, 1),
       "f2fs superblock geometry implausible (log_blocksize=12 log_blocks_per_seg=31 segs_per_sec=1)"},
      {f2fsSuper(0xF2F52010, 12, 9, 0, 1),
       "f2fs superblock geometry implausible (log_blocksize=12 log_blocks_per_seg=9 segs_per_sec=0)"},
  };
  for (const auto& c : cases) {
    auto r = parseF2fsSuperblock(c.bytes);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Tool output made of the parsers' own words, digits and noise, and random
// superblock bytes: every parser answers or errs, none crashes (run under
// ASan in the sanitizer build).
TEST(DiskParserTest, SurvivesARandomCorpus) {
  // The seed is fixed, so each run feeds the parsers the same inputs and a crash can be
  // reproduced.
  std::mt19937_64 rng(20261215);
  // The words include the largest 64-bit number, the number one above it and a much longer one, so
  // that random reports also reach the overflow paths.
  const std::vector<std::string> words = {
      "Block count:", "Block size:", "data", "data=", "data ", "bsize=", "blocks=", "devid", "size",
      "used", "path", "/dev/sdz", "18446744073709551615", "18446744073709551616", "4096", "0",
      "=", " ", "\t", "\n", "\r", ",", "-", "999999999999999999999999", "\xff", "\0"};
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const int n = static_cast<int>(rng() % 40);
    for (int j = 0; j < n; ++j) text += words[rng() % words.size()];
    (void)extFillsDevice(text, rng());
    (void)parseXfsInfoBytes(text);
    (void)parseBtrfsShowBytes(text, "/dev/sdz");
    (void)parseTaggedUint(text, "blocks=");
    // Lengths run from 0 to 79 bytes, on both sides of the 44 the superblock parser needs.
    std::string bytes(rng() % 80, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    // About half of the buffers that have room get the f2fs magic, low byte first. Purely random
    // bytes would match it about once in 2^32 tries, and the geometry checks behind it would
    // hardly ever run.
    if (bytes.size() >= 4 && rng() % 2 == 0) {
      bytes[0] = 0x10, bytes[1] = 0x20, bytes[2] = static_cast<char>(0xF5),
      bytes[3] = static_cast<char>(0xF2);
    }
    if (auto g = parseF2fsSuperblock(bytes)) (void)f2fsFills(*g, rng());
  }
}

// ---- validation ----

TEST(DiskValidateTest, Texts) {
  // An empty want means the declaration is valid; otherwise the whole message is compared, since
  // it is what the user reads.
  struct Case {
    std::string state;
    Params params;
    std::string want;
  };
  const std::string catalog = "btrfs, exfat, ext2, ext3, ext4, f2fs, swap, vfat, xfs";
  // The absent state tolerates an fstype outside the catalog and an empty mkfs_options list, but
  // not options with content or resize_fs. An option and its value have to be separate list
  // elements: "-L data" as one element is refused for its space. The numeric device comes without
  // an fstype as well, and its type error is the one reported.
  const Case cases[] = {
      {"present", {{"device", " /dev/sdb "}, {"fstype", " EXT4 "}}, ""},
      {"present", {{"device", "/dev/sdb"}, {"fstype", "ext4"}, {"mkfs_options", Dynamic::List{"-E", "stride=16,stripe_width=32"}}}, ""},
      {"absent", {{"device", "/dev/sdb"}, {"fstype", "zfs"}}, ""},
      {"absent", {{"device", "/dev/sdb"}, {"mkfs_options", Dynamic::List{}}}, ""},
      {"present", {{"device", "/dev/sdb"}, {"fstype", "zfs"}},
       "fstype: \"zfs\" is not in the v1.0 catalog (allowed: " + catalog + ")"},
      {"present", {{"device", "/dev/sdb"}},
       "fstype: required for state=present (catalog: " + catalog + ")"},
      {"present", {{"device", "/dev/sdb"}, {"fstype", "ext4"}, {"mkfs_options", Dynamic::List{"-L data"}}},
       "mkfs_options[0]: \"-L data\" contains an unsafe character (whitespace / control / shell "
       "metacharacter not allowed; use mkfs flags + values only)"},
      {"present", {{"device", "/dev/sdb"}, {"fstype", "ext4"}, {"mkfs_options", Dynamic::List{"-L", ""}}},
       "mkfs_options: element 1: empty"},
      {"present", {{"device", "/dev/sdb"}, {"fstype", "ext4"}, {"mkfs_options", "-L"}},
       "mkfs_options: expected a list of strings, got string"},
      {"present", {{"device", "/dev/sdb"}, {"fstype", "ext4"}, {"mkfs_options", Dynamic::List{int64_t{3}}}},
       "mkfs_options: element 0: expected string, got int"},
      {"present", {{"device", "/dev/sdb"}, {"fstype", "vfat"}, {"resize_fs", true}},
       "resize_fs is supported for ext2/3/4, xfs, btrfs, f2fs (got fstype \"vfat\")"},
      {"present", {{"device", "/dev/sdb"}, {"fstype", "swap"}, {"resize_fs", true}},
       "resize_fs is supported for ext2/3/4, xfs, btrfs, f2fs (got fstype \"swap\")"},
      {"absent", {{"device", "/dev/sdb"}, {"resize_fs", true}},
       "resize_fs is only valid with state=present"},
      {"absent", {{"device", "/dev/sdb"}, {"mkfs_options", Dynamic::List{"-f"}}},
       "mkfs_options is only valid with state=present"},
      {"present", {{"fstype", "ext4"}}, "device: empty"},
      {"present", {{"device", "/dev/../var/lib/x"}, {"fstype", "ext4"}},
       "device: \"/dev/../var/lib/x\" is not a /dev/ path or contains invalid characters"},
      {"present", {{"device", "/dev/sd b"}, {"fstype", "ext4"}},
       "device: \"/dev/sd b\" is not a /dev/ path or contains invalid characters"},
      {"present", {{"device", "/tmp/x"}, {"fstype", "ext4"}},
       "device: \"/tmp/x\" is not a /dev/ path or contains invalid characters"},
      {"present", {{"device", "/dev/sdb"}, {"fstype", "ext4"}, {"force", "true"}},
       "force: expected bool, got string"},
      {"present", {{"device", int64_t{1}}}, "device: expected string, got int"},
      {"mounted", {{"device", "/dev/sdb"}}, "invalid state \"mounted\""},
  };
  for (const auto& c : cases) {
    auto d = disk(c.state, c.params);
    // The module is built on nullptr, so the verdict has to come from the declaration alone,
    // without running a tool.
    EXPECT_EQ(errOf(DiskModule(nullptr).Validate(*d)), c.want) << c.want;
  }
  // Validate shows that the padded values are accepted; this shows what they become. The device is
  // trimmed, and the fstype is trimmed and put in lower case, so later comparisons with the blkid
  // answer can be exact.
  auto p = parseParams(disk("present", {{"device", " /dev/sdb "}, {"fstype", " EXT4 "}}).get());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Device, "/dev/sdb");
  EXPECT_EQ(p->Fstype, "ext4");
  auto unknown = parseParams(disk("present", {{"label", "x"}}).get());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "unknown param \"label\" (allowed: device, fstype, mkfs_options, force, resize_fs, "
            "severity)");
}

// ---- the module over stand-in tools ----

class DiskModuleTest : public ::testing::Test {
 protected:
  // blkid answering `type` (exit 2 for blank), every other tool recording.
  void SetUp() override {
    // Keep this list the same as the one in changes(), or a tool would run uncounted. blkid is
    // missing because each test chooses its answer, and mkfs.vfat because BlankDevice needs a make
    // program that is not there.
    for (auto t : {"wipefs", "mkfs.ext4", "mkfs.xfs", "mkswap", "resize2fs", "xfs_growfs",
                   "btrfs", "resize.f2fs"}) {
      tools_.Add(t);
    }
  }
  // Adding a tool again replaces its earlier answer. An empty type prints nothing at all, not even
  // a newline.
  void blkid(const std::string& type, int exit = 0) {
    tools_.Add("blkid", {.out = type.empty() ? "" : type + "\n", .exit_code = exit});
  }
  std::unique_ptr<Module> module() { return New(root_.Host(&tools_)); }
  // Counts the calls of the tools that can alter a device, so 0 proves that a refusal or a
  // converged run left it alone. Probes such as blkid, blockdev and findmnt are not counted, but
  // btrfs is, whatever its arguments.
  size_t changes() {
    size_t n = 0;
    for (auto t : {"wipefs", "mkfs.ext4", "mkfs.xfs", "mkswap", "resize2fs", "xfs_growfs",
                   "btrfs", "resize.f2fs"}) {
      n += tools_.Calls(t).size();
    }
    return n;
  }

  // GoogleTest builds a new fixture for each test, so the recorded calls start at zero every time.
  TempRoot root_;
  StandinTools tools_;
  Context ctx_ = Context::Background();
};

TEST_F(DiskModuleTest, ForceGatesRunNothing) {
  blkid("xfs");
  auto m = module();
  auto present = disk("present", {{"device", "/dev/sdz"}, {"fstype", "ext4"}});
  // Check needs no force: it reports the drift that Apply then refuses to resolve.
  auto c = m->Check(ctx_, *present);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Diff, "/dev/sdz: xfs → ext4");
  auto a = m->Apply(ctx_, *present);
  EXPECT_EQ(a.Err.message(),
            "/dev/sdz has filesystem \"xfs\"; want \"ext4\" — re-formatting would destroy data; "
            "set `force: true` to proceed");
  // A refusal carries both an error and a result, and the result must not claim success.
  ASSERT_TRUE(a.Result);
  EXPECT_FALSE(a.Result->Success);

  auto absent = disk("absent", {{"device", "/dev/sdz"}});
  a = m->Apply(ctx_, *absent);
  EXPECT_EQ(a.Err.message(),
            "/dev/sdz has filesystem \"xfs\"; wiping would destroy data; set `force: true` to "
            "proceed");
  // Checked after both refusals and before the forced wipe, which would raise the count.
  EXPECT_EQ(changes(), 0u);

  // With force the wipe runs.
  a = m->Apply(ctx_, *disk("absent", {{"device", "/dev/sdz"}, {"force", true}}));
  ASSERT_TRUE(a.ok()) << a.Err.message();
  EXPECT_EQ(a.Result->Diff, "/dev/sdz: xfs → <none>");
  ASSERT_EQ(tools_.Calls("wipefs").size(), 1u);
  EXPECT_EQ(tools_.Calls("wipefs")[0].args, (std::vector<std::string>{"-a", "/dev/sdz"}));
}

TEST_F(DiskModuleTest, BlankDevice) {
  // Exit 2 without output is how blkid says that it found no signature, so it means a blank device
  // and not a failure.
  blkid("", 2);
  auto m = module();
  auto absent = disk("absent", {{"device", "/dev/sdz"}});
  auto c = m->Check(ctx_, *absent);
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->Matches);
  // No force is given here. A blank device already is what absent asks for, so Apply ends before
  // the force gate matters.
  auto a = m->Apply(ctx_, *absent);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.Result->Comment, "already converged");
  EXPECT_EQ(changes(), 0u);

  auto present = disk("present", {{"device", "/dev/sdz"}, {"fstype", "ext4"},
                                  {"mkfs_options", Dynamic::List{"-L", "data"}}});
  c = m->Check(ctx_, *present);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Diff, "/dev/sdz: <none> → ext4");
  // Formatting goes ahead without force because a blank device has no file system to lose.
  a = m->Apply(ctx_, *present);
  ASSERT_TRUE(a.ok()) << a.Err.message();
  EXPECT_EQ(a.Result->Comment, "applied");
  EXPECT_TRUE(a.Result->Changed);
  ASSERT_EQ(tools_.Calls("mkfs.ext4").size(), 1u);
  // The options keep their order as separate arguments and come before the device.
  EXPECT_EQ(tools_.Calls("mkfs.ext4")[0].args,
            (std::vector<std::string>{"-L", "data", "/dev/sdz"}));
  EXPECT_EQ(tools_.Calls("blkid").back().args,
            (std::vector<std::string>{"-o", "value", "-s", "TYPE", "/dev/sdz"}));

  // swap goes through mkswap; the error prefix still reads mkfs.
  a = m->Apply(ctx_, *disk("present", {{"device", "/dev/sdz"}, {"fstype", "swap"}}));
  ASSERT_TRUE(a.ok()) << a.Err.message();
  EXPECT_EQ(tools_.Calls("mkswap").size(), 1u);
  a = m->Apply(ctx_, *disk("present", {{"device", "/dev/sdz"}, {"fstype", "vfat"}}));
  EXPECT_EQ(a.Err.message(),
            "mkfs.vfat /dev/sdz: disk: an mkfs binary was not found on PATH (mkfs.vfat missing)");
  // The added context must keep the sentinel underneath, so callers can test for kErrMkfsNotFound
  // instead of comparing text.
  EXPECT_TRUE(Is(a.Err, kErrMkfsNotFound));
}

TEST_F(DiskModuleTest, BlkidFailuresOtherThanBlankFail) {
  // Any blkid exit other than 2 leaves the content unknown. Reading exit 4 as blank would let
  // Apply format a device that may hold data, so both Check and Apply have to fail before a
  // changing tool runs.
  blkid("", 4);
  auto m = module();
  auto present = disk("present", {{"device", "/dev/sdz"}, {"fstype", "ext4"}});
  auto c = m->Check(ctx_, *present);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find(": exit 4"), std::string::npos) << c.error().message();
  auto a = m->Apply(ctx_, *present);
  EXPECT_FALSE(a.ok());
  EXPECT_EQ(changes(), 0u);

  // The tool path now points to a directory this test never fills, so the lookup of blkid itself
  // fails.
  auto h = root_.Host();
  h->path = root_.path("/no-tools");
  c = New(h)->Check(ctx_, *present);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "disk: the blkid binary was not found on PATH");
}

TEST_F(DiskModuleTest, ExtGrowThroughTheDevice) {
  blkid("ext4");
  // One whole block more than the 1 GiB in the dumpe2fs fixture, the smallest surplus that calls
  // for a grow.
  tools_.Add("blockdev", {.out = std::to_string((uint64_t{1} << 30) + 4096) + "\n"});
  tools_.Add("dumpe2fs", {.out = kDumpe2fs});
  auto m = module();
  auto decl = disk("present", {{"device", "/dev/sdz"}, {"fstype", "ext4"}, {"resize_fs", true}});
  auto c = m->Check(ctx_, *decl);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->Diff, "/dev/sdz: ext4 does not fill the device → grow");
  auto a = m->Apply(ctx_, *decl);
  ASSERT_TRUE(a.ok()) << a.Err.message();
  EXPECT_EQ(a.Result->Comment, "resized");
  EXPECT_EQ(a.Result->Diff, "/dev/sdz: grew ext4 to fill the device");
  ASSERT_EQ(tools_.Calls("resize2fs").size(), 1u);
  EXPECT_EQ(tools_.Calls("resize2fs")[0].args, (std::vector<std::string>{"/dev/sdz"}));
  EXPECT_EQ(tools_.Calls("blockdev")[0].args, (std::vector<std::string>{"--getsize64", "/dev/sdz"}));
  EXPECT_EQ(tools_.Calls("dumpe2fs")[0].args, (std::vector<std::string>{"-h", "/dev/sdz"}));

  // Filled: converged, nothing runs.
  tools_.Add("blockdev", {.out = std::to_string(uint64_t{1} << 30) + "\n"});
  // The device is now exactly 1 GiB. The resize2fs count below stays at the 1 left by the first
  // Apply.
  a = m->Apply(ctx_, *decl);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.Result->Comment, "already converged");
  EXPECT_EQ(tools_.Calls("resize2fs").size(), 1u);
}

TEST_F(DiskModuleTest, MountRulesOfTheGrowers) {
  // findmnt exits 1 when it finds no mount. The provider is called directly here, so neither blkid
  // nor the module's own checks come in between.
  tools_.Add("findmnt", {.exit_code = 1});
  auto p = defaultProvider(root_.Host(&tools_));
  auto st = p->ResizeFilesystem(ctx_, "/dev/sdz", "xfs");
  EXPECT_EQ(errOf(st),
            "xfs resize: /dev/sdz is not mounted (xfs_growfs grows a mounted filesystem by "
            "mountpoint)");
  st = p->ResizeFilesystem(ctx_, "/dev/sdz", "btrfs");
  EXPECT_EQ(errOf(st),
            "btrfs resize: /dev/sdz is not mounted (btrfs grows a mounted filesystem by mountpoint)");
  EXPECT_EQ(changes(), 0u);

  // A device may be mounted in several places. Growing through one of them is enough, and the
  // first line is taken.
  tools_.Add("findmnt", {.out = "/mnt/a\n/mnt/b\n"});
  ASSERT_TRUE(p->ResizeFilesystem(ctx_, "/dev/sdz", "xfs"));
  EXPECT_EQ(tools_.Calls("xfs_growfs")[0].args, (std::vector<std::string>{"/mnt/a"}));
  ASSERT_TRUE(p->ResizeFilesystem(ctx_, "/dev/sdz", "btrfs"));
  EXPECT_EQ(tools_.Calls("btrfs")[0].args,
            (std::vector<std::string>{"filesystem", "resize", "max", "/mnt/a"}));
  // The rule is reversed for f2fs: the same mount that xfs and btrfs need makes this one refuse.
  st = p->ResizeFilesystem(ctx_, "/dev/sdz", "f2fs");
  EXPECT_EQ(errOf(st),
            "f2fs resize: /dev/sdz is mounted at /mnt/a (resize.f2fs is offline — unmount it first)");
  EXPECT_EQ(tools_.Calls("resize.f2fs").size(), 0u);
  EXPECT_EQ(errOf(p->ResizeFilesystem(ctx_, "/dev/sdz", "vfat")),
            "resize not supported for fstype \"vfat\"");

  // Without findmnt every mount-dependent step names it.
  p->findmntBin.clear();
  st = p->ResizeFilesystem(ctx_, "/dev/sdz", "xfs");
  EXPECT_EQ(errOf(st),
            "disk: a filesystem-resize tool was not found on PATH (findmnt missing)");
  EXPECT_TRUE(Is(st, kErrResizeToolNotFound));
  tools_.Add("blockdev", {.out = "1073741824\n"});
  // The provider keeps the tool paths in its fields, and blockdev was added after it was built, so
  // the path is filled in by hand. With blockdev in place, the missing findmnt is what the error
  // has to name.
  p->blockdevBin = skel::FindTool(*root_.Host(&tools_), "blockdev");
  auto fills = p->FilesystemFillsDevice(ctx_, "/dev/sdz", "xfs");
  ASSERT_FALSE(fills);
  EXPECT_EQ(fills.error().message(),
            "disk: a filesystem-resize tool was not found on PATH (findmnt missing)");
  // findmnt is still cleared, yet the error names resize2fs: growing ext4 does not depend on the
  // mount lookup.
  p->resize2fsBin.clear();
  EXPECT_EQ(errOf(p->ResizeFilesystem(ctx_, "/dev/sdz", "ext4")),
            "disk: a filesystem-resize tool was not found on PATH (resize2fs missing)");
}

TEST_F(DiskModuleTest, F2fsProbeReadsTheSuperblock) {
  tools_.Add("blockdev", {.out = "1073741824\n"});
  auto p = defaultProvider(root_.Host(&tools_));
  std::string seen;
  uint64_t at = 0;
  // Replaces the device read, so no real device is opened. The lambda captures seen and at by
  // reference to show which path and offset were asked for.
  p->readAt = [&](const std::string& path, uint64_t off, std::string& buf) {
    seen = path;
    at = off;
    std::string sb = f2fsSuper(0xF2F52010, 12, 9, 1, uint64_t{1} << 18);
    // Overwrites the start of the caller's buffer and reports 64 bytes read, more than the 44 the
    // parser needs. The 2^18 blocks of 4096 bytes match the 1073741824 that blockdev reports.
    buf.replace(0, sb.size(), sb);
    return ReadOutcome{sb.size(), {}};
  };
  auto fills = p->FilesystemFillsDevice(ctx_, "/dev/sdz", "f2fs");
  ASSERT_TRUE(fills) << fills.error().message();
  EXPECT_TRUE(*fills);
  EXPECT_EQ(seen, "/dev/sdz");
  // f2fs leaves the first 1024 bytes of the device free and puts its superblock behind them.
  EXPECT_EQ(at, 1024u);

  p->readAt = [](const std::string&, uint64_t, std::string&) {
    // The outcome has both a byte count and an error. The error decides, and the 10 bytes are not
    // parsed.
    return ReadOutcome{10, Error("short read")};
  };
  fills = p->FilesystemFillsDevice(ctx_, "/dev/sdz", "f2fs");
  ASSERT_FALSE(fills);
  EXPECT_EQ(fills.error().message(), "read f2fs superblock on /dev/sdz: short read");
  // An empty reader has to be reported as an error rather than called.
  p->readAt = nullptr;
  fills = p->FilesystemFillsDevice(ctx_, "/dev/sdz", "f2fs");
  ASSERT_FALSE(fills);
  EXPECT_EQ(fills.error().message(),
            "disk: a filesystem-resize tool was not found on PATH (no device reader)");
}

// The params are empty, so the severity depends on neither the device nor the fstype, and both
// states rate high.
TEST(DiskSeverityTest, HighWithADeclaration) {
  DiskModule m(nullptr);
  EXPECT_EQ(m.DriftSeverity(*disk("absent", {}), {}), DriftSeverity::kHigh);
  EXPECT_EQ(m.DriftSeverity(*disk("present", {}), {}), DriftSeverity::kHigh);
}

// Tells the shared conformance suite which module to test, under which name, how to make one and
// what a valid declaration looks like.
struct DiskTraits {
  using Type = DiskModule;
  static constexpr std::string_view kName = "disk";
  // The disk:: qualifier is needed: a bare New() would find this member function first and call
  // itself without end.
  static std::unique_ptr<Module> New() { return disk::New(); }
  static DeclarationPtr Valid() {
    // Device and fstype are the least that the present state accepts; without the fstype, Validate
    // would reject the declaration.
    return disk("present", {{"device", "/dev/sdz"}, {"fstype", "ext4"}});
  }
};

}  // namespace
}  // namespace qmhub::statemgmt::disk

namespace qmhub::statemgmt::testing {
// The instantiation sits in the namespace of ModuleConformanceTest because the macro refers to the
// suite's generated names unqualified. DiskTraits is in an unnamed namespace but can still be
// named from here, as this is the same translation unit.
INSTANTIATE_TYPED_TEST_SUITE_P(Disk, ModuleConformanceTest,
                               ::testing::Types<qmhub::statemgmt::disk::DiskTraits>);
}  // namespace qmhub::statemgmt::testing
