// The mount module against the real mount and umount tools, in a mount
// namespace of this test's own (see in_namespaces.sh): a tmpfs is mounted
// and unmounted at a temporary directory while the fstab lives under a
// temporary root whose /proc/mounts is the namespace's own table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "statemgmt/host_testing.h"
#include "statemgmt/modules/mount/mount.h"

namespace qmhub::statemgmt::testing {
namespace {

namespace fs = std::filesystem;

bool listed(const std::string& table, const std::string& dir) {
  return ReadAll(table).find(" " + dir + " ") != std::string::npos;
}

TEST(MountNamespaceTest, MountsAndUnmountsATmpfs) {
  ASSERT_EQ(::geteuid(), 0u) << "run through in_namespaces.sh";
  TempRoot root;
  fs::create_directories(root.path("/proc"));
  fs::create_symlink("/proc/self/mounts", root.path("/proc/mounts"));
  TempDir dirs;
  const std::string dir = dirs / "mnt";
  auto m = mount::New(root.Host());
  auto decl = NewDeclaration("mount", dir, "mounted", {{"device", "tmpfs"}, {"fstype", "tmpfs"}});

  auto a = m->Apply(Context::Background(), *decl);
  ASSERT_TRUE(a.ok()) << a.Err.message();
  EXPECT_EQ(a.Result->Diff, "updated fstab entry and mounted " + dir);
  EXPECT_TRUE(listed("/proc/self/mounts", dir));
  // The machine's own table (its first process's) never sees it.
  EXPECT_FALSE(listed("/proc/1/mounts", dir));
  EXPECT_EQ(ReadAll(root.path("/etc/fstab")), "tmpfs " + dir + " tmpfs defaults 0 0\n");
  auto t = m->Test(Context::Background(), *decl);
  ASSERT_TRUE(t);
  EXPECT_TRUE(*t);

  auto gone = m->Apply(Context::Background(), *NewDeclaration("mount", dir, "absent"));
  ASSERT_TRUE(gone.ok()) << gone.Err.message();
  EXPECT_EQ(gone.Result->Diff, "unmounted " + dir + " and removed its fstab entry");
  EXPECT_FALSE(listed("/proc/self/mounts", dir));
  EXPECT_EQ(ReadAll(root.path("/etc/fstab")), "");
}

}  // namespace
}  // namespace qmhub::statemgmt::testing
