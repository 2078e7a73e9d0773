// The disk module with the real tools on loop devices over sparse temporary
// images, inside a mount namespace of its own (in_namespaces.sh): making,
// growing mounted (xfs, btrfs) and unmounted (ext4, f2fs) file systems, and
// only making vfat and exfat. No device but the test's own loop device is
// ever opened; each is detached in the fixture's teardown.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "statemgmt/host_testing.h"
#include "statemgmt/modules/disk/disk.h"
#include "kit/service_testing.h"

namespace qmhub::statemgmt::disk {
namespace {

using testing::TempDir;

// The output of a shell command line, and whether it exited 0.
bool sh(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return false;
  std::string text;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int rc = ::pclose(p);
  if (out != nullptr) *out = text;
  return rc == 0;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class DiskLoopTest : public ::testing::Test {
 protected:
  // blkid trusts its cache file for a moment after each probe; the images of
  // consecutive tests land on the same loop device (and often the same
  // inode), so the children this test starts keep no cache.
  static void SetUpTestSuite() { ::setenv("BLKID_FILE", "/dev/null", 1); }
  // A loop device over a sparse image of `mib` MiB; skipped with the reason
  // when the machine has no loop devices or lacks a tool.
  void Attach(int mib, std::initializer_list<const char*> tools) {
    for (const char* t : tools) {
      std::string where;
      if (!sh(std::string("command -v ") + t, &where)) GTEST_SKIP() << t << " is not installed";
    }
    image_ = tmp_ / "disk.img";
    ASSERT_TRUE(sh("truncate -s " + std::to_string(mib) + "M " + image_));
    std::string out;
    if (!sh("losetup -f --show " + image_, &out)) {
      QMHUB_NEED(false, "no loop device available: " << trimmed(out));
    }
    dev_ = trimmed(out);
    // A loop device used before may still hold the old image's blocks in
    // its buffer cache.
    ASSERT_TRUE(sh("blockdev --flushbufs " + dev_));
  }
  void Grow(int mib) {
    ASSERT_TRUE(sh("truncate -s " + std::to_string(mib) + "M " + image_));
    ASSERT_TRUE(sh("losetup -c " + dev_));
  }
  void Mount() {
    mnt_ = tmp_ / "mnt";
    std::filesystem::create_directories(mnt_);
    std::string out;
    ASSERT_TRUE(sh("mount " + dev_ + " " + mnt_, &out)) << out;
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
    if (!dev_.empty()) {
      sh("blockdev --flushbufs " + dev_);
      sh("losetup -d " + dev_);
    }
  }
  std::string blkid() {
    std::string out;
    sh("blkid -o value -s TYPE " + dev_, &out);
    return trimmed(out);
  }
  DeclarationPtr decl(const std::string& fstype, bool resize = false) {
    Params p{{"device", dev_}, {"fstype", fstype}};
    if (resize) p["resize_fs"] = true;
    return NewDeclaration("disk", "data", "present", std::move(p));
  }
  ModuleCheckResult check(const DeclarationPtr& d) {
    auto c = m_->Check(ctx_, *d);
    EXPECT_TRUE(c) << c.error().message();
    return c && c->has_value() ? **c : ModuleCheckResult{};
  }
  void makeAndGrow(const std::string& fstype, int from, int to, bool mount) {
    Attach(from, {"blkid", "blockdev", "findmnt", "losetup"});
    if (HasFatalFailure() || IsSkipped()) return;
    EXPECT_EQ(check(decl(fstype)).Diff, dev_ + ": <none> → " + fstype);
    auto a = m_->Apply(ctx_, *decl(fstype));
    ASSERT_TRUE(a.ok()) << a.Err.message();
    EXPECT_EQ(blkid(), fstype);
    EXPECT_TRUE(check(decl(fstype, true)).Matches);
    Grow(to);
    if (mount) Mount();
    EXPECT_EQ(check(decl(fstype, true)).Diff, dev_ + ": " + fstype + " does not fill the device → grow");
    a = m_->Apply(ctx_, *decl(fstype, true));
    ASSERT_TRUE(a.ok()) << a.Err.message();
    EXPECT_EQ(a.Result->Comment, "resized");
    EXPECT_TRUE(check(decl(fstype, true)).Matches) << check(decl(fstype, true)).Diff;
  }

  TempDir tmp_;
  std::string image_, dev_, mnt_;
  bool mounted_ = false;
  std::unique_ptr<Module> m_ = New();
  Context ctx_ = Context::Background();
};

TEST_F(DiskLoopTest, Ext4MadeAndGrown) { makeAndGrow("ext4", 64, 128, false); }

TEST_F(DiskLoopTest, XfsGrownWhileMountedOnly) {
  Attach(320, {"mkfs.xfs", "xfs_growfs", "xfs_info", "blkid", "blockdev", "findmnt"});
  if (IsSkipped()) return;
  { auto made = m_->Apply(ctx_, *decl("xfs")); ASSERT_TRUE(made.ok()) << made.Err.message(); }
  Grow(512);
  auto a = m_->Apply(ctx_, *decl("xfs", true));
  EXPECT_EQ(a.Err.message(), "resize xfs on " + dev_ + ": xfs resize: " + dev_ +
                                 " is not mounted (xfs_growfs grows a mounted filesystem by "
                                 "mountpoint)");
  Mount();
  EXPECT_EQ(check(decl("xfs", true)).Diff, dev_ + ": xfs does not fill the device → grow");
  a = m_->Apply(ctx_, *decl("xfs", true));
  ASSERT_TRUE(a.ok()) << a.Err.message();
  EXPECT_EQ(a.Result->Comment, "resized");
  EXPECT_TRUE(check(decl("xfs", true)).Matches);
}

TEST_F(DiskLoopTest, BtrfsGrownWhileMounted) {
  Attach(256, {"mkfs.btrfs", "btrfs", "blkid", "blockdev", "findmnt"});
  if (IsSkipped()) return;
  { auto made = m_->Apply(ctx_, *decl("btrfs")); ASSERT_TRUE(made.ok()) << made.Err.message(); }
  Grow(512);
  Mount();
  EXPECT_EQ(check(decl("btrfs", true)).Diff, dev_ + ": btrfs does not fill the device → grow");
  auto a = m_->Apply(ctx_, *decl("btrfs", true));
  ASSERT_TRUE(a.ok()) << a.Err.message();
  EXPECT_EQ(a.Result->Comment, "resized");
  EXPECT_TRUE(check(decl("btrfs", true)).Matches);
}

TEST_F(DiskLoopTest, F2fsGrownOffline) {
  Attach(128, {"mkfs.f2fs", "resize.f2fs", "blkid", "blockdev", "findmnt"});
  if (IsSkipped()) return;
  { auto made = m_->Apply(ctx_, *decl("f2fs")); ASSERT_TRUE(made.ok()) << made.Err.message(); }
  EXPECT_EQ(blkid(), "f2fs");
  EXPECT_TRUE(check(decl("f2fs", true)).Matches);
  Grow(256);
  EXPECT_EQ(check(decl("f2fs", true)).Diff, dev_ + ": f2fs does not fill the device → grow");
  auto a = m_->Apply(ctx_, *decl("f2fs", true));
  ASSERT_TRUE(a.ok()) << a.Err.message();
  EXPECT_EQ(a.Result->Comment, "resized");
  EXPECT_TRUE(check(decl("f2fs", true)).Matches);
}

TEST_F(DiskLoopTest, VfatAndExfatMadeAndWiped) {
  Attach(64, {"mkfs.vfat", "mkfs.exfat", "wipefs", "blkid"});
  if (IsSkipped()) return;
  { auto made = m_->Apply(ctx_, *decl("vfat")); ASSERT_TRUE(made.ok()) << made.Err.message(); }
  EXPECT_EQ(blkid(), "vfat");
  auto a = m_->Apply(ctx_, *decl("exfat"));
  EXPECT_FALSE(a.ok());
  EXPECT_EQ(blkid(), "vfat");
  Params p{{"device", dev_}, {"fstype", "exfat"}, {"force", true}};
  a = m_->Apply(ctx_, *NewDeclaration("disk", "data", "present", p));
  ASSERT_TRUE(a.ok()) << a.Err.message();
  EXPECT_EQ(blkid(), "exfat");
  auto wipe = NewDeclaration("disk", "data", "absent", Params{{"device", dev_}, {"force", true}});
  a = m_->Apply(ctx_, *wipe);
  ASSERT_TRUE(a.ok()) << a.Err.message();
  EXPECT_EQ(blkid(), "");
  auto c = m_->Check(ctx_, *wipe);
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->Matches);
}

}  // namespace
}  // namespace qmhub::statemgmt::disk
