// Put, Get and a one-compare Txn per second through EtcdClient, beside the
// same calls on the bare generated stubs, at 1 and 8 threads. The etcd is an
// embedded member on free ports, or QMHUB_TEST_ETCD_ENDPOINTS when set.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "cluster/etcd_client.h"
#include "etcdserverpb/rpc.grpc.pb.h"
#include "kit/proc_testing.h"

namespace {

using qmhub::Context;
using qmhub::cluster::Compare;
using qmhub::cluster::EtcdClient;
using qmhub::cluster::Op;

// What all the benchmarks share: the client under test and a plain channel to the same endpoint
// for the bare stubs. The directory holds the embedded member's data and has to outlive the
// client.
struct Env {
  qmhub::testing::TempDir dir;
  std::unique_ptr<EtcdClient> client;
  std::string endpoint;
  std::shared_ptr<grpc::Channel> channel;
};

// Builds the environment on first use. Initialisation of a function-local static is thread-safe,
// so when eight threads arrive together one starts the client and the others wait. The object is
// never deleted, which keeps the client and the directory in place until the process ends.
Env& env() {
  static Env* e = [] {
    auto* env = new Env;
    qmhub::cluster::EtcdConfig c;
    c.Logger = qmhub::logging::Logger::Discard();
    // The variable's whole value is used as one endpoint, so it must name a single URL with its
    // scheme; the channel below is made by cutting off everything up to "//".
    if (const char* ep = std::getenv("QMHUB_TEST_ETCD_ENDPOINTS"); ep && *ep) {
      c.Mode = "external";
      c.Endpoints = {ep};
      env->endpoint = ep;
    } else {
      c.Mode = "embedded";
      c.Name = "bench";
      c.DataDir = env->dir / "etcd";
      env->endpoint = "http://127.0.0.1:" + std::to_string(qmhub::testing::FreePort());
      c.ClientURLs = {env->endpoint};
      c.PeerURLs = {"http://127.0.0.1:" + std::to_string(qmhub::testing::FreePort())};
    }
    auto client = EtcdClient::New(c);
    // Nothing here can be measured without a running etcd, and no benchmark state is at hand to
    // report to, so a failed start ends the program.
    if (!client || !(*client)->Start(Context::Background())) std::abort();
    env->client = std::move(*client);
    env->channel = grpc::CreateChannel(env->endpoint.substr(env->endpoint.find("//") + 2),
                                       grpc::InsecureChannelCredentials());
    return env;
  }();
  return *e;
}

// One key per thread, so that parallel writers do not contend for the same key. The client and
// stub benchmarks derive the same names and so work on the same keys.
std::string key(const benchmark::State& state) {
  return "/qmhub-bench/k" + std::to_string(state.thread_index());
}

void BM_ClientPut(benchmark::State& state) {
  auto& e = env();
  auto ctx = Context::Background();
  std::string k = key(state);
  for (auto _ : state) {
    if (!e.client->Put(ctx, k, "value")) state.SkipWithError("put failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ClientGet(benchmark::State& state) {
  auto& e = env();
  auto ctx = Context::Background();
  std::string k = key(state);
  (void)e.client->Put(ctx, k, "value");
  // The key was written just before the loop, so the reads find a value even when this benchmark
  // is run alone.
  for (auto _ : state) {
    if (!e.client->Get(ctx, k)) state.SkipWithError("get failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ClientTxn(benchmark::State& state) {
  auto& e = env();
  auto ctx = Context::Background();
  std::string k = key(state);
  for (auto _ : state) {
    auto txn = e.client->Txn(ctx);
    // The comparison is meant to hold every time: etcd gives a missing key the modification
    // revision 0 and an existing one a positive revision, both greater than -1. Each transaction
    // therefore takes the Then branch and performs a put.
    auto r = txn->If({Compare::ModRevision(k, Compare::Result::kGreater, -1)})
                 .Then({Op::Put(k, "value")})
                 .Commit();
    if (!r) state.SkipWithError("txn failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_StubPut(benchmark::State& state) {
  auto stub = etcdserverpb::KV::NewStub(env().channel);
  etcdserverpb::PutRequest req;
  req.set_key(key(state));
  req.set_value("value");
  // The request is built once and reused, while the context and the response are made per call;
  // gRPC does not allow a ClientContext to serve a second call.
  for (auto _ : state) {
    grpc::ClientContext cc;
    etcdserverpb::PutResponse resp;
    if (!stub->Put(&cc, req, &resp).ok()) state.SkipWithError("put failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_StubGet(benchmark::State& state) {
  auto stub = etcdserverpb::KV::NewStub(env().channel);
  etcdserverpb::RangeRequest req;
  // A range request with a key and no range end asks for that key alone. An absent key still
  // answers OK with an empty result, so the reply carries a value only if an earlier benchmark
  // wrote the key.
  req.set_key(key(state));
  for (auto _ : state) {
    grpc::ClientContext cc;
    etcdserverpb::RangeResponse resp;
    if (!stub->Range(&cc, req, &resp).ok()) state.SkipWithError("get failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_StubTxn(benchmark::State& state) {
  auto stub = etcdserverpb::KV::NewStub(env().channel);
  etcdserverpb::TxnRequest req;
  // Builds the same transaction as BM_ClientTxn, with the same always-true comparison and a single
  // put, so that the two differ only in the client layer.
  auto* c = req.add_compare();
  c->set_key(key(state));
  c->set_target(etcdserverpb::Compare::MOD);
  c->set_result(etcdserverpb::Compare::GREATER);
  c->set_mod_revision(-1);
  auto* put = req.add_success()->mutable_request_put();
  put->set_key(key(state));
  put->set_value("value");
  for (auto _ : state) {
    grpc::ClientContext cc;
    etcdserverpb::TxnResponse resp;
    if (!stub->Txn(&cc, req, &resp).ok()) state.SkipWithError("txn failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// Client and stub runs are registered in pairs for direct comparison. Real time is used because
// the calls mostly wait for the server, which the CPU time of the calling thread would not show.
BENCHMARK(BM_ClientPut)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_StubPut)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ClientGet)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_StubGet)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ClientTxn)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_StubTxn)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
