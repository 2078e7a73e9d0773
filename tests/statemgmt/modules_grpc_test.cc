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

namespace qmhub::statemgmt {
namespace {

namespace v1 = ::quillmar::hub::v1;

class ModulesOverGRPCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state::Config cfg;
    cfg.Backend = state::kBackendSQLite;
    cfg.SQLite.Path = dir_ / "state.db";
    auto s = state::NewStore(&cfg);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    auto buf = audit::NewBufferedAuditor(100);
    ASSERT_TRUE(buf);
    audit_ = *buf;
  }
  void TearDown() override {
    if (server_) server_->Stop(std::chrono::seconds(5));
  }

  // Starts the service once the test has filled the registry.
  void Start() {
    auto svc = NewStateGRPCServer(
        {.Registry = registry_.get(), .Store = store_, .Clock = {}, .Auditor = audit_, .Metrics = nullptr});
    ASSERT_TRUE(svc) << svc.error().message();
    grpcserver::ServerOptions so;
    so.listen_addr = "127.0.0.1:0";
    auto server = grpcserver::Server::New(std::move(so));
    ASSERT_TRUE(server.has_value());
    server_ = std::move(*server);
    grpcserver::APIServices services;
    services.state = (*svc)->Table();
    ASSERT_TRUE(grpcserver::RegisterAPIServices(*server_, std::move(services)).has_value());
    ASSERT_TRUE(server_->Start().has_value());
    stub_ = v1::StateService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(server_->Port()), grpc::InsecureChannelCredentials()));
  }

  // The one declaration's result of an ApplyState run.
  v1::StateDeclarationResult ApplyOne(const std::string& yaml) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    v1::ApplyStateRequest req;
    req.set_yaml_content(yaml);
    auto reader = stub_->ApplyState(&ctx, req);
    std::vector<v1::ApplyStateResponse> msgs;
    v1::ApplyStateResponse m;
    while (reader->Read(&m)) msgs.push_back(m);
    auto st = reader->Finish();
    EXPECT_TRUE(st.ok()) << st.error_message();
    for (const auto& msg : msgs) {
      if (msg.has_decl_result()) return msg.decl_result();
    }
    ADD_FAILURE() << "no declaration result";
    return {};
  }

  qmhub::testing::TempDir dir_;
  std::shared_ptr<state::Store> store_;
  std::unique_ptr<Registry> registry_ = NewRegistry();
  std::shared_ptr<audit::BufferedAuditor> audit_;
  std::unique_ptr<grpcserver::Server> server_;
  std::unique_ptr<v1::StateService::Stub> stub_;
};

TEST_F(ModulesOverGRPCTest, MountEntryWrittenUnderTheHostRoot) {
  testing::TempRoot root;
  std::shared_ptr<const host::Host> h = root.Host();
  ASSERT_TRUE(registry_->Register("mount", [h] { return mount::New(h); }));
  Start();
  const std::string file = "mount: {/data: {state: present, device: /dev/sdb1, fstype: ext4}}\n";
  auto first = ApplyOne(file);
  EXPECT_EQ(first.outcome(), v1::STATE_RUN_OUTCOME_CHANGED) << first.error_message();
  EXPECT_EQ(first.apply_diff(), "added fstab entry for /data");
  EXPECT_EQ(testing::ReadAll(root.path("/etc/fstab")), "/dev/sdb1 /data ext4 defaults 0 0\n");
  auto second = ApplyOne(file);
  EXPECT_EQ(second.outcome(), v1::STATE_RUN_OUTCOME_UNCHANGED) << second.error_message();
}

TEST_F(ModulesOverGRPCTest, SSHKeyWrittenToAliceHome) {
  testing::TempRoot root;
  const std::string home = root.path("/home/alice");
  testing::WriteAll(root.path("/etc/passwd"), "alice:x:" + std::to_string(::getuid()) + ":" +
                                                  std::to_string(::getgid()) + "::" + home +
                                                  ":/bin/sh\n");
  std::filesystem::create_directories(home);
  std::shared_ptr<const host::Host> h = root.Host();
  ASSERT_TRUE(registry_->Register("ssh", [h] { return ssh::New(h); }));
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
  const std::string dir = dir_.path();
  const std::string tgz = dir + "/a.tgz";
  ASSERT_TRUE(testing::WriteArchive(tgz, {{"bin/app", 'f', 0755, "app"}}, "pax", "gzip"));
  ASSERT_TRUE(registry_->Register("archive", [] { return archive::New(); }));
  Start();
  // The engine refuses a declaration without a state, so it is named.
  const std::string file = "archive: {" + tgz + ": {state: present, target: " + dir + "/t}}\n";
  auto first = ApplyOne(file);
  EXPECT_EQ(first.outcome(), v1::STATE_RUN_OUTCOME_CHANGED) << first.error_message();
  EXPECT_EQ(first.apply_diff(), "not yet extracted → extract " + tgz + " into " + dir + "/t");
  EXPECT_EQ(first.apply_comment(), "extracted");
  EXPECT_EQ(testing::ReadAll(dir + "/t/bin/app"), "app");
  const std::string sentinel = testing::ReadAll(archive::sentinelPath(dir + "/t", tgz));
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
  ASSERT_TRUE(registry_->Register("langpkg", [h] { return langpkg::New(h); }));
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
