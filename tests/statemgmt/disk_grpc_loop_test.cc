// The disk module end to end, as root in a mount namespace of its own:
// ApplyState over a real listener, the StateService on the built-in table
// (the real tools), formatting the test's own loop device over a sparse
// temporary image; the second run finds it converged.
#include <cstdio>
#include <cstdlib>

#include "statemgmt/storage_service.h"
#include "kit/service_testing.h"

namespace qmhub::statemgmt::testing {
namespace {

bool sh(const std::string& cmd, std::string* out) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return false;
  char buf[512];
  size_t n;
  out->clear();
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  while (!out->empty() && (out->back() == '\n' || out->back() == ' ')) out->pop_back();
  return ::pclose(p) == 0;
}

class DiskOverTheServiceTest : public StorageServiceTest {
 protected:
  void TearDown() override {
    StorageServiceTest::TearDown();
    std::string out;
    if (!dev_.empty()) sh("losetup -d " + dev_, &out);
  }
  TempDir images_;
  std::string dev_;
};

TEST_F(DiskOverTheServiceTest, Ext4OnTheTestsOwnLoopDevice) {
  // Consecutive images may share a loop device; blkid's cache would answer
  // for the old one.
  ::setenv("BLKID_FILE", "/dev/null", 1);
  std::string out;
  ASSERT_TRUE(sh("truncate -s 64M " + (images_ / "disk.img"), &out)) << out;
  if (!sh("losetup -f --show " + (images_ / "disk.img"), &out)) {
    QMHUB_NEED(false, "no loop device available: " << out);
  }
  dev_ = out;
  Start();
  const std::string yaml = "disk: {data: {state: present, device: " + dev_ + ", fstype: ext4}}\n";
  auto first = Apply(yaml);
  EXPECT_EQ(first.outcome(), v1::STATE_RUN_OUTCOME_CHANGED) << first.error_message();
  EXPECT_EQ(first.apply_diff(), dev_ + ": <none> → ext4");
  EXPECT_TRUE(sh("blkid -o value -s TYPE " + dev_, &out)) << out;
  EXPECT_EQ(out, "ext4");
  auto second = Apply(yaml);
  EXPECT_EQ(second.outcome(), v1::STATE_RUN_OUTCOME_UNCHANGED) << second.error_message();
}

}  // namespace
}  // namespace qmhub::statemgmt::testing
