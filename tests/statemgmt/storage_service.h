#pragma once

// The StateService over a real listener with the built-in module table (or
// entries of the test's own in its place), for the storage modules' end to
// end runs: one ApplyState, its one declaration's result.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "audit/auditor.h"
#include "grpcserver/server.h"
#include "quillmar/hub/v1/state.grpc.pb.h"
#include "statemgmt/grpc_service.h"
#include "statemgmt/host_testing.h"
#include "statemgmt/modules/stdlib.h"

namespace qmhub::statemgmt::testing {

namespace v1 = ::quillmar::hub::v1;

class StorageServiceTest : public ::testing::Test {
 protected:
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
    auto svc = NewStateGRPCServer({.Registry = registry_.get(), .Store = store_, .Clock = {},
                                   .Auditor = *buf, .Metrics = nullptr});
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

}  // namespace qmhub::statemgmt::testing
