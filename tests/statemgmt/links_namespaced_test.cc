// The link module where a hard link would cross file systems: a tmpfs
// mounted in the test's own mount namespace.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>

#include "statemgmt/host_testing.h"
#include "statemgmt/modules/link/link.h"

namespace qmhub::statemgmt::link {
namespace {

using testing::TempDir;
using testing::WriteAll;

TEST(LinkAcrossFilesystemsTest, HardLinkFromATmpfsFailsWithTheHint) {
  TempDir dir;
  TempDir mnt;
  ASSERT_EQ(::mount("tmpfs", mnt.path().c_str(), "tmpfs", 0, "size=1m"), 0);
  const std::string target = dir / "data";
  WriteAll(target, "x");
  const std::string l = mnt / "alias";
  LinkModule m;
  auto d = NewDeclaration("link", l, "present", {{"target", target}, {"kind", "hard"}});
  auto r = m.Apply(Context::Background(), *d);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.Err.message().ends_with("(hard links must be on the same filesystem)"))
      << r.Err.message();
  EXPECT_EQ(r.Result->Diff, "missing; want hard link → " + target);
  EXPECT_FALSE(std::filesystem::exists(l));
  ASSERT_EQ(::umount(mnt.path().c_str()), 0);
}

}  // namespace
}  // namespace qmhub::statemgmt::link
