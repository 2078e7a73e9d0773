// The lvm module's refusal to destroy data, with the real blkid and mount
// table: the LVM stand-ins name the test's own loop device as the LV's
// device (this kernel has no device mapper), which carries a real ext4 file
// system and is mounted inside the test's own mount namespace
// (in_namespaces.sh). Skipped, with the reason, where a tool or loop
// devices are missing.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "statemgmt/host_testing.h"
#include "statemgmt/lvm_standin.h"
#include "statemgmt/modules/lvm/lvm.h"
#include "kit/service_testing.h"

namespace qmhub::statemgmt::lvm {
namespace {

using testing::LvmStandins;
using testing::StandinTools;
using testing::TempDir;

bool sh(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return false;
  std::string text;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int rc = ::pclose(p);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (out != nullptr) *out = text;
  return rc == 0;
}

class LvmLoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::setenv("BLKID_FILE", "/dev/null", 1); }
  void SetUp() override {
    std::string blkid;
    for (const char* t : {"losetup", "mkfs.ext4", "wipefs", "blockdev", "mount"}) {
      if (!sh(std::string("command -v ") + t)) GTEST_SKIP() << t << " is not installed";
    }
    if (!sh("command -v blkid", &blkid)) GTEST_SKIP() << "blkid is not installed";
    const std::string image = tmp_ / "pv.img";
    ASSERT_TRUE(sh("truncate -s 64M " + image));
    std::string out;
    QMHUB_NEED(sh("losetup -f --show " + image, &out), "no loop device available: " << out);
    dev_ = out;
    ASSERT_TRUE(sh("blockdev --flushbufs " + dev_));
    ASSERT_TRUE(sh("mkfs.ext4 -q -F " + dev_, &out)) << out;
    // LVM stands in; blkid and the mount table are the machine's own.
    tools_.AddScript("blkid", "#!/bin/sh\nexec " + blkid + " \"$@\"\n");
    lvm_.SetLV("data", "app", "67108864");
    lvm_.SetLVPath("data", "app", dev_);
    auto h = host::RootedHost("/");
    h->path = tools_.bin();
    m_ = New(h);
  }
  void TearDown() override {
    if (!mnt_.empty()) ::umount2(mnt_.c_str(), MNT_DETACH);
    if (!dev_.empty()) {
      sh("blockdev --flushbufs " + dev_);
      sh("losetup -d " + dev_);
    }
  }
  ApplyReply remove(bool force) {
    Params p{{"vg", "data"}, {"lv", "app"}};
    if (force) p["force"] = true;
    return m_->Apply(ctx_, *NewDeclaration("lvm", "app", "absent", std::move(p)));
  }

  TempDir tmp_;
  StandinTools tools_;
  LvmStandins lvm_{tools_};
  std::string dev_, mnt_;
  std::unique_ptr<Module> m_;
  Context ctx_ = Context::Background();
};

TEST_F(LvmLoopTest, AFileSystemOrAMountIsFoundAndForceRemoves) {
  const std::string tail = "; removing it would destroy data; set `force: true` to proceed";
  auto a = remove(false);
  EXPECT_EQ(a.Err.message(), "remove LV data/app: " + dev_ + " holds a ext4 file system" + tail);

  mnt_ = tmp_ / "mnt";
  std::filesystem::create_directories(mnt_);
  std::string out;
  ASSERT_TRUE(sh("mount " + dev_ + " " + mnt_, &out)) << out;
  a = remove(false);
  EXPECT_EQ(a.Err.message(), "remove LV data/app: " + dev_ + " holds a ext4 file system, it is " +
                                 "mounted at " + mnt_ + tail);
  EXPECT_TRUE(lvm_.Changes().empty());
  ASSERT_EQ(::umount2(mnt_.c_str(), 0), 0);
  mnt_.clear();

  a = remove(true);
  ASSERT_TRUE(a.ok()) << a.Err.message();
  EXPECT_EQ(lvm_.Changes(), (std::vector<std::string>{"lvremove -y data/app"}));
}

TEST_F(LvmLoopTest, AVolumeWithoutASignatureGoesWithoutForce) {
  std::string out;
  ASSERT_TRUE(sh("wipefs -a -q " + dev_, &out)) << out;
  auto a = remove(false);
  ASSERT_TRUE(a.ok()) << a.Err.message();
  EXPECT_EQ(lvm_.Changes(), (std::vector<std::string>{"lvremove -y data/app"}));
}

}  // namespace
}  // namespace qmhub::statemgmt::lvm
