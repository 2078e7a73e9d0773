// What a root-only module test may rely on when it runs through
// qmhub_namespaced_test: its own network namespace with only the loopback
// link, up, and its own mount namespace.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kit/proc_testing.h"
#include "statemgmt/host_testing.h"

namespace qmhub::statemgmt::testing {
namespace {

std::string linkOf(const std::string& ns) {
  std::error_code ec;
  return std::filesystem::read_symlink(ns, ec).string();
}

TEST(NamespacesTest, OwnNetworkWithLoopbackUpAndOwnMounts) {
  // PID 1 stays in the machine's namespaces.
  EXPECT_NE(linkOf("/proc/self/ns/net"), linkOf("/proc/1/ns/net"));
  EXPECT_NE(linkOf("/proc/self/ns/mnt"), linkOf("/proc/1/ns/mnt"));
  std::string links;
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net")) {
    links += e.path().filename().string() + " ";
  }
  EXPECT_EQ(links, "lo ");
  EXPECT_NE(ReadAll("/sys/class/net/lo/flags"), "");
  EXPECT_EQ(std::stoul(ReadAll("/sys/class/net/lo/flags"), nullptr, 16) & 0x1, 0x1u);  // IFF_UP

  TempDir dir;
  ASSERT_EQ(::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1m"), 0);
  WriteAll(dir / "inside", "x");
  EXPECT_EQ(ReadAll(dir / "inside"), "x");
  ASSERT_EQ(::umount(dir.path().c_str()), 0);
}

}  // namespace
}  // namespace qmhub::statemgmt::testing
