// Authenticated unary calls per second, the key one of 10,000 in a SQLite
// store:
//
//   BM_GateAuthenticated   through the gRPC call gate over loopback TCP with
//                          the server's authentication interceptor (lockout,
//                          SHA-256 look-up, role table, decision hook)
//   BM_GateUnauthenticated the same gate and handler without the interceptor
//                          (the baseline: the interceptor's cost is the ratio)
//   BM_GateAudited         the authenticated gate with the server's decision
//                          emitter as its hook: every call also writes one
//                          audit entry through the audit chain (what the
//                          decision audit adds is the ratio to
//                          BM_GateAuthenticated)
//   BM_ChainOverSQLite     the transport-neutral chain alone, no network
//
// The gate benchmarks run with one and with four client threads over one
// channel.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/audit_emitters.h"
#include "audit/auditor.h"
#include "auth/apikey.h"
#include "auth/chain.h"
#include "auth/grpc_interceptor.h"
#include "auth/rbac.h"
#include "grpcserver/server.h"
#include "quillmar/hub/v1/controlplane.grpc.pb.h"
#include "state/store.h"

namespace {

namespace v1 = ::quillmar::hub::v1;
namespace gs = qmhub::grpcserver;
namespace auth = qmhub::auth;
using qmhub::Context;

constexpr int kKeys = 10000;
constexpr const char* kListAgents = "/quillmar.hub.v1.ControlPlaneService/ListAgents";

std::string keyText(int i) {
  return "benchKey" + std::to_string(1000000 + i) + "abcdefghijklmnopqrstuvwxyz";
}

// The store with its 10,000 keys, built once for the whole run.
struct Keys {
  Keys() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "qmhub-auth-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    qmhub::state::Config cfg;
    cfg.Backend = qmhub::state::kBackendSQLite;
    cfg.SQLite.Path = dir + "/quillmar.db";
    store = std::move(*qmhub::state::NewStore(&cfg));
    for (int i = 0; i < kKeys; ++i) {
      qmhub::state::APIKeyRecord rec;
      rec.ID = "key-" + std::to_string(i);
      rec.Name = "bench-" + std::to_string(i);
      rec.KeyHash = auth::HashAPIKey(keyText(i));
      rec.Role = (i % 3 == 0) ? "admin" : (i % 3 == 1 ? "operator" : "readonly");
      rec.CreatedAt = qmhub::Time::Now();
      (void)store->CreateAPIKey(Context::Background(), &rec);
    }
    // A key from the middle of the table, readonly: enough for ListAgents.
    key = keyText(kKeys / 2 + 2);
  }
  ~Keys() {
    (void)store->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // The decision hook writes through the server's audit chain.
  auth::InterceptorConfig auditedConfig() {
    if (!audit_rt) {
      auto rt = qmhub::audit::startAudit(Context::Background(), store.get(), nullptr, nullptr);
      if (rt && *rt) audit_rt = std::move(**rt);
    }
    auth::InterceptorConfig cfg = auth::NewServerInterceptorConfig(*store);
    if (audit_rt) cfg.OnAuthDecision = qmhub::app::newAuthDecisionEmitter(audit_rt->FanOut);
    return cfg;
  }
  auth::InterceptorConfig config() {
    auth::InterceptorConfig cfg = auth::NewServerInterceptorConfig(*store);
    cfg.OnAuthDecision = [this](const Context&, std::string_view, const auth::Principal*,
                                bool allowed, const qmhub::Error&) {
      if (!allowed) refused.fetch_add(1, std::memory_order_relaxed);
    };
    return cfg;
  }
  std::string dir;
  std::unique_ptr<qmhub::state::Store> store;
  std::string key;
  std::atomic<int64_t> refused{0};
  std::optional<qmhub::audit::auditRuntime> audit_rt;
};

Keys& keys() {
  static Keys* k = new Keys();
  return *k;
}

struct Gate {
  explicit Gate(bool with_auth, bool audited = false) {
    gs::ServerOptions opts;
    opts.listen_addr = "127.0.0.1:0";
    if (with_auth) {
      opts.interceptors.push_back(
          *auth::NewGRPCInterceptor(audited ? keys().auditedConfig() : keys().config()));
    }
    server = std::move(*gs::Server::New(std::move(opts)));
    gs::ServiceTable cp{std::string(gs::kControlPlaneService)};
    cp.Unary<v1::ListAgentsRequest, v1::ListAgentsResponse>(
        "ListAgents",
        [](const Context&, const v1::ListAgentsRequest&) -> gs::RpcResult<v1::ListAgentsResponse> {
          return v1::ListAgentsResponse();
        });
    (void)server->Register(std::move(cp));
    (void)server->Start();
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server->Port()),
                                  grpc::InsecureChannelCredentials());
  }
  std::unique_ptr<gs::Server> server;
  std::shared_ptr<grpc::Channel> channel;
};

Gate& gate(bool with_auth, bool audited) {
  static Gate* authed = new Gate(true);
  static Gate* plain = new Gate(false);
  static Gate* with_audit = new Gate(true, true);
  if (audited) return *with_audit;
  return with_auth ? *authed : *plain;
}

void runGate(benchmark::State& state, bool with_auth, bool audited = false) {
  Gate& g = gate(with_auth, audited);
  auto stub = v1::ControlPlaneService::NewStub(g.channel);
  const std::string authorization = "Bearer " + keys().key;
  int64_t failed = 0;
  for (auto _ : state) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", authorization);
    v1::ListAgentsResponse resp;
    if (!stub->ListAgents(&ctx, v1::ListAgentsRequest(), &resp).ok()) ++failed;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] =
      benchmark::Counter(static_cast<double>(failed), benchmark::Counter::kAvgThreads);
}

void BM_GateAuthenticated(benchmark::State& state) { runGate(state, true); }
void BM_GateUnauthenticated(benchmark::State& state) { runGate(state, false); }
void BM_GateAudited(benchmark::State& state) { runGate(state, true, true); }

void BM_ChainOverSQLite(benchmark::State& state) {
  auto chain = *auth::Chain::New(keys().config());
  Context ctx = gs::WithIncomingMetadata(Context::Background(),
                                         gs::Metadata{{"authorization", "Bearer " + keys().key}});
  gs::Peer peer;
  peer.address = "127.0.0.1:40000";
  ctx = gs::WithPeer(ctx, peer);
  int64_t failed = 0;
  for (auto _ : state) {
    auto r = chain.Run(ctx, kListAgents);
    if (!r) ++failed;
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] = static_cast<double>(failed);
}

BENCHMARK(BM_GateAuthenticated)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_GateUnauthenticated)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_GateAudited)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_ChainOverSQLite);

}  // namespace
