// Host modules end to end: ApplyState over a real listener, the
// StateService on a registry whose modules reach a temporary host root.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "audit/auditor.h"
#include "grpcserver/server.h"
#include "quillmar/hub/v1/state.grpc.pb.h"
#include "statemgmt/grpc_service.h"
#include "statemgmt/host_testing.h"
#include "statemgmt/archive_test.h"
#include "statemgmt/modules/archive/archive.h"
#include "statemgmt/langpkg_standins.h"
#include "statemgmt/modules/langpkg/langpkg.h"
#include "statemgmt/modules/mount/mount.h"
#include "statemgmt/modules/ssh/ssh.h"
#include "statemgmt/storage_service.h"

namespace qmhub::statemgmt {
namespace {

namespace v1 = ::quillmar::hub::v1;

// Each test registers its module, calls Start() and then applies the same YAML twice. The first
// run must report a change and the second none, which shows that the module recognizes its own
// result through the whole service.
class ModulesOverGRPCTest : public ::testing::Test {
 protected:
  // Also runs when a failed ASSERT has left the test before Start(), so Stop() can meet a service
  // that was not yet serving.
  void TearDown() override { svc_.Stop(); }
  // Starts the service once the test has filled the registry.
  void Start() { svc_.Serve(); }
  v1::StateDeclarationResult ApplyOne(const std::string& yaml) { return svc_.Apply(yaml); }

  testing::StateServiceHarness svc_;
};

TEST_F(ModulesOverGRPCTest, MountEntryWrittenUnderTheHostRoot) {
  testing::TempRoot root;
  std::shared_ptr<const host::Host> h = root.Host();
  // The factory holds its own shared pointer to the host, so the host lives as long as the
  // registry can still create modules from it.
  ASSERT_TRUE(svc_.registry->Register("mount", [h] { return mount::New(h); }));
  Start();
  const std::string file = "mount: {/data: {state: present, device: /dev/sdb1, fstype: ext4}}\n";
  auto first = ApplyOne(file);
  EXPECT_EQ(first.outcome(), v1::STATE_RUN_OUTCOME_CHANGED) << first.error_message();
  EXPECT_EQ(first.apply_diff(), "added fstab entry for /data");
  // The declaration gives no options, so the line gets defaults and two zeros. The state present
  // only writes the entry; the device need not exist.
  EXPECT_EQ(testing::ReadAll(root.path("/etc/fstab")), "/dev/sdb1 /data ext4 defaults 0 0\n");
  auto second = ApplyOne(file);
  EXPECT_EQ(second.outcome(), v1::STATE_RUN_OUTCOME_UNCHANGED) << second.error_message();
}

TEST_F(ModulesOverGRPCTest, SSHKeyWrittenToAliceHome) {
  testing::TempRoot root;
  const std::string home = root.path("/home/alice");
  // The account carries the test process's own user and group ids, so files handed to alice can be
  // given their owner without root rights. Her home is entered as the full path inside the
  // temporary root, where the key file is later read.
  testing::WriteAll(root.path("/etc/passwd"), "alice:x:" + std::to_string(::getuid()) + ":" +
                                                  std::to_string(::getgid()) + "::" + home +
                                                  ":/bin/sh\n");
  // Only the home itself is made in advance; .ssh and the key file have to come from the module.
  std::filesystem::create_directories(home);
  std::shared_ptr<const host::Host> h = root.Host();
  ASSERT_TRUE(svc_.registry->Register("ssh", [h] { return ssh::New(h); }));
  Start();
  const std::string file =
      "ssh: {bot: {state: present, user: alice, key: \"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5 bot@ci\"}}\n";
  auto first = ApplyOne(file);
  EXPECT_EQ(first.outcome(), v1::STATE_RUN_OUTCOME_CHANGED) << first.error_message();
  EXPECT_EQ(first.apply_diff(), "added authorized_keys line for alice");
  EXPECT_EQ(testing::ReadAll(home + "/.ssh/authorized_keys"),
            "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5 bot@ci\n");
  auto second = ApplyOne(file);
  EXPECT_EQ(second.outcome(), v1::STATE_RUN_OUTCOME_UNCHANGED) << second.error_message();
}

TEST_F(ModulesOverGRPCTest, ArchiveExtractedOnceThroughTheBuiltinModule) {
  const std::string dir = svc_.dir.path();
  const std::string tgz = dir + "/a.tgz";
  ASSERT_TRUE(testing::WriteArchive(tgz, {{"bin/app", 'f', 0755, "app"}}, "pax", "gzip"));
  // No host is passed here, so the archive and its target are real paths in the harness's own
  // directory.
  ASSERT_TRUE(svc_.registry->Register("archive", [] { return archive::New(); }));
  Start();
  // The engine refuses a declaration without a state, so it is named.
  const std::string file = "archive: {" + tgz + ": {state: present, target: " + dir + "/t}}\n";
  auto first = ApplyOne(file);
  EXPECT_EQ(first.outcome(), v1::STATE_RUN_OUTCOME_CHANGED) << first.error_message();
  EXPECT_EQ(first.apply_diff(), "not yet extracted → extract " + tgz + " into " + dir + "/t");
  EXPECT_EQ(first.apply_comment(), "extracted");
  EXPECT_EQ(testing::ReadAll(dir + "/t/bin/app"), "app");
  const std::string sentinel = testing::ReadAll(archive::sentinelPath(dir + "/t", tgz));
  // Only the fixed beginning is compared: the format line, the source and the start of the size
  // field. The size of a compressed file is not something to pin in a test.
  EXPECT_TRUE(sentinel.starts_with("quillmar-archive v1\nsource=" + tgz + "\nsize=")) << sentinel;
  auto second = ApplyOne(file);
  EXPECT_EQ(second.outcome(), v1::STATE_RUN_OUTCOME_UNCHANGED) << second.error_message();
}

TEST_F(ModulesOverGRPCTest, PipPackageInstalledThroughTheStandin) {
  testing::TempRoot root;
  qmhub::testing::TempDir state;
  testing::LangTools tools(state);
  tools.AddPip();
  auto host = root.Host();
  host->path = tools.bin();
  std::shared_ptr<const host::Host> h = host;
  ASSERT_TRUE(svc_.registry->Register("langpkg", [h] { return langpkg::New(h); }));
  Start();
  const std::string file =
      "langpkg: {req: {state: present, manager: pip, name: requests, version: 2.31.0}}\n";
  auto first = ApplyOne(file);
  EXPECT_EQ(first.outcome(), v1::STATE_RUN_OUTCOME_CHANGED) << first.error_message();
  EXPECT_NE(tools.Log("pip").find("install requests==2.31.0\n"), std::string::npos);
  auto second = ApplyOne(file);
  EXPECT_EQ(second.outcome(), v1::STATE_RUN_OUTCOME_UNCHANGED) << second.error_message();
}

}  // namespace
}  // namespace qmhub::statemgmt
