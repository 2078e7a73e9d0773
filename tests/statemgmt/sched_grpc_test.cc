// The scheduling, file and certificate modules end to end: ApplyState over
// a real listener, the StateService running the built-in module table (or
// a module over the test's host seams), twice: the first run changes the
// host, the second finds it converged.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "audit/auditor.h"
#include "grpcserver/server.h"
#include "kit/proc_testing.h"
#include "quillmar/hub/v1/state.grpc.pb.h"
#include "statemgmt/grpc_service.h"
#include "statemgmt/host_testing.h"
#include "kit/text.h"
#include "statemgmt/modules/git/git.h"
#include "statemgmt/modules/stdlib.h"
#include "statemgmt/modules/timer/timer.h"

namespace qmhub::statemgmt {
namespace {

namespace v1 = ::quillmar::hub::v1;
using testing::ReadAll;
using testing::TempDir;

class ModulesOverTheServiceTest : public ::testing::Test {
 protected:
  // The service over the built-in table, with `extra` registered in place
  // of the table's entries of the same name.
  void Start(const stdlib::ModuleTable& extra = {}) {
    stdlib::ModuleTable table = stdlib::BuiltinModules();
    for (const auto& [name, f] : extra) table[name] = f;
    ASSERT_TRUE(stdlib::RegisterAll(registry_.get(), table));
    state::Config cfg;
    cfg.Backend = state::kBackendSQLite;
    cfg.SQLite.Path = dir_ / "state.db";
    auto s = state::NewStore(&cfg);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    auto buf = audit::NewBufferedAuditor(100);
    ASSERT_TRUE(buf);
    auto svc = NewStateGRPCServer(
        {.Registry = registry_.get(), .Store = store_, .Clock = {}, .Auditor = *buf, .Metrics = nullptr});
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
  void TearDown() override {
    if (server_) server_->Stop(std::chrono::seconds(5));
  }

  // The one declaration's result of an ApplyState run.
  v1::StateDeclarationResult Apply(const std::string& yaml) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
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

  TempDir dir_;
  std::shared_ptr<state::Store> store_;
  std::unique_ptr<Registry> registry_ = NewRegistry();
  std::unique_ptr<grpcserver::Server> server_;
  std::unique_ptr<v1::StateService::Stub> stub_;
};

TEST_F(ModulesOverTheServiceTest, ConfigKeyOnTheDefaultTable) {
  Start();
  TempDir files;
  const std::string ini = files / "app.ini";
  const std::string yaml = "config: {" + ini +
                           ": {state: present, key: port, value: 8080, format: ini, section: "
                           "server}}\n";
  auto first = Apply(yaml);
  EXPECT_EQ(first.outcome(), v1::STATE_RUN_OUTCOME_CHANGED) << first.error_message();
  EXPECT_EQ(first.apply_diff(), "file missing; want port=\"8080\"");
  EXPECT_EQ(first.apply_comment(), "applied");
  EXPECT_EQ(ReadAll(ini), "[server]\nport=8080\n");
  struct stat st {};
  ASSERT_EQ(::stat(ini.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  auto second = Apply(yaml);
  EXPECT_EQ(second.outcome(), v1::STATE_RUN_OUTCOME_UNCHANGED) << second.error_message();
}

TEST_F(ModulesOverTheServiceTest, CertificateOnTheDefaultTable) {
  Start();
  TempDir files;
  const std::string yaml = "x509: {" + (files / "leaf.pem") +
                           ": {state: present, key_path: " + (files / "leaf.key") +
                           ", common_name: svc.local, subject_alt_names: [svc.local, 10.0.0.5]}}\n";
  auto first = Apply(yaml);
  EXPECT_EQ(first.outcome(), v1::STATE_RUN_OUTCOME_CHANGED) << first.error_message();
  EXPECT_EQ(first.apply_diff(), "private key missing → generate key + certificate");
  EXPECT_TRUE(ReadAll(files / "leaf.pem").starts_with("-----BEGIN CERTIFICATE-----\n"));
  auto second = Apply(yaml);
  EXPECT_EQ(second.outcome(), v1::STATE_RUN_OUTCOME_UNCHANGED) << second.error_message();
}

TEST_F(ModulesOverTheServiceTest, TimerOverATemporaryRootAndTheStandinSystemctl) {
  testing::TempRoot root;
  testing::StandinTools tools;
  tools.AddSystemctl(root.path("/etc/systemd/system"));
  std::shared_ptr<const host::Host> h = root.Host(&tools);
  Start({{"systemd_timer", [h] { return timer::New(h); }}});
  const std::string yaml = "systemd_timer: {backup: {state: present, on_calendar: daily}}\n";
  auto first = Apply(yaml);
  EXPECT_EQ(first.outcome(), v1::STATE_RUN_OUTCOME_CHANGED) << first.error_message();
  EXPECT_EQ(first.apply_diff(), "wrote backup.timer + enabled+started");
  EXPECT_NE(ReadAll(root.path("/etc/systemd/system/backup.timer")).find("OnCalendar=daily\n"),
            std::string::npos);
  auto second = Apply(yaml);
  EXPECT_EQ(second.outcome(), v1::STATE_RUN_OUTCOME_UNCHANGED) << second.error_message();
}

// Runs a shell command; its output, trimmed.
std::string sh(const std::string& cmd) {
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(f), 0) << cmd << ": " << out;
  return std::string(TrimSpace(out));
}

TEST_F(ModulesOverTheServiceTest, GitTreeOverIsolatedHostSeams) {
  TempDir repos, home;
  const std::string env = "env HOME=" + home.path() + " GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null ";
  const std::string g = env + "git -c user.name=t -c user.email=t@example.com ";
  sh(g + "init -q --bare -b main " + (repos / "r.git"));
  sh(g + "init -q -b main " + (repos / "seed"));
  sh("echo one > " + (repos / "seed/f"));
  sh(g + "-C " + (repos / "seed") + " add f");
  sh(g + "-C " + (repos / "seed") + " commit -q -m one");
  sh(g + "-C " + (repos / "seed") + " push -q " + (repos / "r.git") + " main");
  const std::string head = sh(g + "-C " + (repos / "seed") + " rev-parse HEAD");

  std::vector<std::string> childEnv{"HOME=" + home.path(), "GIT_CONFIG_NOSYSTEM=1",
                                    "GIT_CONFIG_GLOBAL=/dev/null"};
  std::shared_ptr<const host::Host> h = host::RootedHost("/");
  Start({{"git", [h, childEnv] { return git::New(h, childEnv); }}});
  const std::string w2 = repos / "w2";
  const std::string yaml =
      "git: {" + w2 + ": {state: latest, url: file://" + (repos / "r.git") + "}}\n";
  auto first = Apply(yaml);
  EXPECT_EQ(first.outcome(), v1::STATE_RUN_OUTCOME_CHANGED) << first.error_message();
  EXPECT_EQ(sh(g + "-C " + w2 + " rev-parse HEAD"), head);
  auto second = Apply(yaml);
  EXPECT_EQ(second.outcome(), v1::STATE_RUN_OUTCOME_UNCHANGED) << second.error_message();
}

}  // namespace
}  // namespace qmhub::statemgmt
