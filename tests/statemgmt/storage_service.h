#pragma once

// The StateService over a real listener with the built-in module table (or
// entries of the test's own in its place), for the modules' end to end
// runs: one ApplyState, its one declaration's result.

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

// The StateService over a real listener and a SQLite store of its own.
// Fixtures hold one and forward to it (their own base class may already be
// a test fixture of another kind).
class StateServiceHarness {
 public:
  // Registers the built-in table, with `extra` in place of the table's
  // entries of the same name.
  void RegisterModules(const stdlib::ModuleTable& extra = {}) {
    stdlib::ModuleTable table = stdlib::BuiltinModules();
    for (const auto& [name, f] : extra) table[name] = f;
    ASSERT_TRUE(stdlib::RegisterAll(registry.get(), table));
  }

  // Serves whatever the registry holds by now.
  void Serve() {
    state::Config cfg;
    cfg.Backend = state::kBackendSQLite;
    cfg.SQLite.Path = dir / "state.db";
    auto s = state::NewStore(&cfg);
    ASSERT_TRUE(s) << s.error().message();
    store = std::move(*s);
    auto buf = audit::NewBufferedAuditor(100);
    ASSERT_TRUE(buf);
    auditor = *buf;
    auto svc = NewStateGRPCServer({.Registry = registry.get(),
                                   .Store = store,
                                   .Clock = {},
                                   .Auditor = auditor,
                                   .Metrics = nullptr,
                                   .NodeID = ""});
    ASSERT_TRUE(svc) << svc.error().message();
    grpcserver::ServerOptions so;
    so.listen_addr = "127.0.0.1:0";
    auto created = grpcserver::Server::New(std::move(so));
    ASSERT_TRUE(created.has_value());
    server = std::move(*created);
    grpcserver::APIServices services;
    services.state = (*svc)->Table();
    ASSERT_TRUE(grpcserver::RegisterAPIServices(*server, std::move(services)).has_value());
    ASSERT_TRUE(server->Start().has_value());
    stub = v1::StateService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(server->Port()), grpc::InsecureChannelCredentials()));
  }

  void Start(const stdlib::ModuleTable& extra = {}) {
    RegisterModules(extra);
    if (!::testing::Test::HasFatalFailure()) Serve();
  }

  void Stop() {
    if (server) server->Stop(std::chrono::seconds(5));
  }

  // The one declaration's result of an ApplyState run.
  v1::StateDeclarationResult Apply(const std::string& yaml) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    v1::ApplyStateRequest req;
    req.set_yaml_content(yaml);
    auto reader = stub->ApplyState(&ctx, req);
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

  TempDir dir;
  std::shared_ptr<state::Store> store;
  std::unique_ptr<Registry> registry = NewRegistry();
  std::shared_ptr<audit::BufferedAuditor> auditor;
  std::unique_ptr<grpcserver::Server> server;
  std::unique_ptr<v1::StateService::Stub> stub;
};

class StorageServiceTest : public ::testing::Test {
 protected:
  void Start(const stdlib::ModuleTable& extra = {}) { svc_.Start(extra); }
  void TearDown() override { svc_.Stop(); }
  v1::StateDeclarationResult Apply(const std::string& yaml) { return svc_.Apply(yaml); }

  StateServiceHarness svc_;
};

// Fixture, with the StateService started by Start and stopped before
// Fixture's own TearDown runs.
template <class Fixture>
class OverTheService : public Fixture {
 protected:
  void Start(const stdlib::ModuleTable& extra) { svc_.Start(extra); }
  void TearDown() override {
    svc_.Stop();
    Fixture::TearDown();
  }
  v1::StateDeclarationResult Apply(const std::string& yaml) { return svc_.Apply(yaml); }

  StateServiceHarness svc_;
};

}  // namespace qmhub::statemgmt::testing
