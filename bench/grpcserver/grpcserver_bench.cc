// Unary round trips per second through the call gate against a plain typed
// gRPC service, in the same run, over loopback TCP with the same client.
//
//   BM_TypedSyncService   the generated synchronous service (the baseline)
//   BM_Gate               the gate, no interceptors, an empty handler
//   BM_GateFourInterceptors  the gate with four pass-through interceptors
//                         (the API listener's chain has up to four)
//
//   BM_TypedStream / BM_GateStream  a server-streaming ExecuteCommand of two
//                         messages (the command id, then the completion) whose
//                         handler waits in between for an answer from another
//                         thread (the agent's, in the server), on the typed
//                         synchronous service and on the gate
//   BM_GateStreamSendLast the same, the completion sent with SendLast (it goes
//                         out with the status in one write)
//
// Each runs with one and with four client threads over one channel.
// BM_GateVersusTyped (unary calls) and BM_GateStreamVersusTyped (the
// ExecuteCommand stream) alternate batches of calls between the gate and the
// typed service and report the gate's cost directly (gate_cost_pct), which
// is the figure to read on a busy machine.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "grpcserver/server.h"
#include "quillmar/hub/v1/controlplane.grpc.pb.h"

namespace {

namespace v1 = ::quillmar::hub::v1;
using qmhub::Context;
namespace gs = qmhub::grpcserver;

// Stands in for the agent: one thread of its own that answers each question
// as it comes (the way the response router hands an agent's answer to the
// handler that waits for it).
class Agent {
 public:
  Agent() : thread_([this] { run(); }) {}

  // Blocks until the agent's thread has answered.
  void Ask() {
    Question q;
    {
      std::lock_guard lock(mu_);
      questions_.push_back(&q);
    }
    cv_.notify_one();
    std::unique_lock lock(q.mu);
    q.cv.wait(lock, [&] { return q.answered; });
  }

 private:
  struct Question {
    std::mutex mu;
    std::condition_variable cv;
    bool answered = false;
  };
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !questions_.empty(); });
      Question* q = questions_.front();
      questions_.pop_front();
      lock.unlock();
      {
        std::lock_guard ql(q->mu);
        q->answered = true;
        q->cv.notify_one();
      }
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Question*> questions_;
  std::thread thread_;
};

Agent& agent() {
  static Agent* a = new Agent();
  return *a;
}

// The command id, the wait for the agent, the completion (sent by last).
template <class SendFn, class LastFn>
bool commandRun(SendFn&& send, LastFn&& last) {
  v1::ExecuteCommandResponse id;
  id.set_command_id("0190d7a4-2c1e-7b3a-9f00-1a2b3c4d5e6f");
  if (!send(id)) return false;
  agent().Ask();
  v1::ExecuteCommandResponse done;
  done.mutable_completion()->set_status(v1::COMMAND_STATUS_COMPLETED);
  done.mutable_completion()->set_exit_code(0);
  return last(done);
}

class TypedControlPlane final : public v1::ControlPlaneService::Service {
 public:
  grpc::Status ListAgents(grpc::ServerContext*, const v1::ListAgentsRequest*,
                          v1::ListAgentsResponse*) override {
    return grpc::Status::OK;
  }
  grpc::Status ExecuteCommand(grpc::ServerContext*, const v1::ExecuteCommandRequest*,
                              grpc::ServerWriter<v1::ExecuteCommandResponse>* out) override {
    auto write = [&](const v1::ExecuteCommandResponse& m) { return out->Write(m); };
    if (!commandRun(write, write)) {
      return grpc::Status(grpc::StatusCode::CANCELLED, "stream closed");
    }
    return grpc::Status::OK;
  }
};

struct Typed {
  Typed() {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&service);
    server = b.BuildAndStart();
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  }
  TypedControlPlane service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  std::shared_ptr<grpc::Channel> channel;
};

struct Gated {
  // send_last: the stream's handler sends its completion with SendLast.
  explicit Gated(int interceptors, bool send_last = false) {
    gs::ServerOptions opts;
    opts.listen_addr = "127.0.0.1:0";
    for (int i = 0; i < interceptors; ++i) {
      opts.interceptors.push_back(
          [](const Context& ctx, gs::Call&, const gs::Next& next) { return next(ctx); });
    }
    server = std::move(*gs::Server::New(std::move(opts)));
    gs::ServiceTable cp{std::string(gs::kControlPlaneService)};
    cp.Unary<v1::ListAgentsRequest, v1::ListAgentsResponse>(
        "ListAgents", [](const Context&, const v1::ListAgentsRequest&) -> gs::RpcResult<v1::ListAgentsResponse> {
          return v1::ListAgentsResponse();
        });
    cp.ServerStreaming<v1::ExecuteCommandRequest, v1::ExecuteCommandResponse>(
        "ExecuteCommand", [send_last](const Context& ctx, const v1::ExecuteCommandRequest&,
                                      gs::ServerStream<v1::ExecuteCommandResponse>& out)
                              -> gs::RpcStatus {
          auto send = [&](const v1::ExecuteCommandResponse& m) { return out.Send(m).has_value(); };
          auto last = [&](const v1::ExecuteCommandResponse& m) {
            return (send_last ? out.SendLast(m) : out.Send(m)).has_value();
          };
          if (!commandRun(send, last)) return gs::FromContextError(ctx);
          return gs::RpcStatus();
        });
    (void)server->Register(std::move(cp));
    (void)server->Start();
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server->Port()),
                                  grpc::InsecureChannelCredentials());
  }
  std::unique_ptr<gs::Server> server;
  std::shared_ptr<grpc::Channel> channel;
};

// Servers live for the whole run, shared by the benchmark threads.
Typed& typed() {
  static Typed* t = new Typed();
  return *t;
}
Gated& gated(int interceptors) {
  static Gated* plain = new Gated(0);
  static Gated* chained = new Gated(4);
  return interceptors == 0 ? *plain : *chained;
}
Gated& gatedSendLast() {
  static Gated* g = new Gated(0, true);
  return *g;
}

void roundTrips(benchmark::State& state, const std::shared_ptr<grpc::Channel>& channel) {
  auto stub = v1::ControlPlaneService::NewStub(channel);
  v1::ListAgentsRequest req;
  req.set_page_size(10);
  for (auto _ : state) {
    grpc::ClientContext ctx;
    v1::ListAgentsResponse resp;
    grpc::Status st = stub->ListAgents(&ctx, req, &resp);
    if (!st.ok()) {
      state.SkipWithError(st.error_message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// One ExecuteCommand: both messages read, then the status; empty on success.
std::string oneStream(v1::ControlPlaneService::Stub& stub) {
  v1::ExecuteCommandRequest req;
  req.set_agent_id("agent-1");
  req.set_command("uptime");
  grpc::ClientContext ctx;
  auto reader = stub.ExecuteCommand(&ctx, req);
  v1::ExecuteCommandResponse m;
  int got = 0;
  while (reader->Read(&m)) ++got;
  grpc::Status st = reader->Finish();
  if (!st.ok()) return st.error_message().empty() ? "stream failed" : st.error_message();
  return got == 2 ? "" : "wrong number of messages";
}

void streams(benchmark::State& state, const std::shared_ptr<grpc::Channel>& channel) {
  auto stub = v1::ControlPlaneService::NewStub(channel);
  for (auto _ : state) {
    if (std::string err = oneStream(*stub); !err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TypedSyncService(benchmark::State& state) { roundTrips(state, typed().channel); }
void BM_TypedStream(benchmark::State& state) { streams(state, typed().channel); }
void BM_GateStream(benchmark::State& state) { streams(state, gated(0).channel); }
void BM_GateStreamSendLast(benchmark::State& state) { streams(state, gatedSendLast().channel); }
void BM_Gate(benchmark::State& state) { roundTrips(state, gated(0).channel); }
void BM_GateFourInterceptors(benchmark::State& state) { roundTrips(state, gated(4).channel); }

// The two side by side: alternating batches of calls on one and the other,
// so that a change of machine load hits both alike. Reports both rates and
// the gate's extra cost in per cent of the typed service's time per call.
template <class OneCall>
void versusTyped(benchmark::State& state, OneCall one, Gated& gate) {
  auto typed_stub = v1::ControlPlaneService::NewStub(typed().channel);
  auto gate_stub = v1::ControlPlaneService::NewStub(gate.channel);
  using Clock = std::chrono::steady_clock;
  Clock::duration typed_time{}, gate_time{};
  int64_t calls = 0;
  auto batch = [&](v1::ControlPlaneService::Stub& stub) -> bool {
    for (int i = 0; i < 20; ++i) {
      if (!one(stub)) return false;
    }
    return true;
  };
  for (auto _ : state) {
    auto t0 = Clock::now();
    bool ok = batch(*typed_stub);
    auto t1 = Clock::now();
    ok = ok && batch(*gate_stub);
    auto t2 = Clock::now();
    if (!ok) {
      state.SkipWithError("call failed");
      break;
    }
    typed_time += t1 - t0;
    gate_time += t2 - t1;
    calls += 20;
  }
  auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  if (calls > 0) {
    state.counters["typed_per_second"] = static_cast<double>(calls) / secs(typed_time);
    state.counters["gate_per_second"] = static_cast<double>(calls) / secs(gate_time);
    state.counters["gate_cost_pct"] = 100.0 * (secs(gate_time) / secs(typed_time) - 1.0);
  }
}

void BM_GateVersusTyped(benchmark::State& state) {
  v1::ListAgentsRequest req;
  req.set_page_size(10);
  versusTyped(state, [&](v1::ControlPlaneService::Stub& stub) {
    grpc::ClientContext ctx;
    v1::ListAgentsResponse resp;
    return stub.ListAgents(&ctx, req, &resp).ok();
  }, gated(0));
}

void BM_GateStreamVersusTyped(benchmark::State& state) {
  versusTyped(state, [](v1::ControlPlaneService::Stub& stub) { return oneStream(stub).empty(); },
              gated(0));
}
void BM_GateStreamSendLastVersusTyped(benchmark::State& state) {
  versusTyped(state, [](v1::ControlPlaneService::Stub& stub) { return oneStream(stub).empty(); },
              gatedSendLast());
}

BENCHMARK(BM_GateVersusTyped)->UseRealTime()->MinTime(4.0);
BENCHMARK(BM_GateStreamVersusTyped)->UseRealTime()->MinTime(4.0);
BENCHMARK(BM_GateStreamSendLastVersusTyped)->UseRealTime()->MinTime(4.0);
BENCHMARK(BM_TypedSyncService)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Gate)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GateFourInterceptors)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TypedStream)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GateStream)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GateStreamSendLast)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2.0);

}  // namespace
