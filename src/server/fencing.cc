/*
 * Asks a Fencer to admit each call before the rest of the chain runs, and gives the admission back
 * once the call is over. The method name, or for HTTP the method and path, decides whether the
 * call is a hand-over, a write or a read. Admission ties the release to a lifetime: a shared one
 * for gRPC, where a call may outlast its handler, and a local one for HTTP.
 */
#include "server/fencing.h"

#include <array>
#include <memory>
#include <utility>

namespace qmhub::server {
namespace {

// Full gRPC names, matched exactly. A method not listed here is announced to the guard as a read,
// so a new RPC that changes state has to be added. The array size must be changed with the list.
constexpr std::array<std::string_view, 18> kWriteMethods = {
    "/quillmar.hub.v1.StateService/ApplyState",
    "/quillmar.hub.v1.StateService/RollbackState",
    "/quillmar.hub.v1.ControlPlaneService/ExecuteCommand",
    "/quillmar.hub.v1.ControlPlaneService/BatchExecuteCommand",
    "/quillmar.hub.v1.ControlPlaneService/CancelBatchJob",
    "/quillmar.hub.v1.EventService/EmitEvent",
    "/quillmar.hub.v1.SecretsService/WriteSecret",
    "/quillmar.hub.v1.SecretsService/DeleteSecret",
    "/quillmar.hub.v1.SecretsService/RenewLease",
    "/quillmar.hub.v1.SecretsService/RevokeLease",
    "/quillmar.hub.v1.PolicyService/EvaluatePolicy",
    "/quillmar.hub.v1.PolicyService/EvaluatePolicySet",
    "/quillmar.hub.v1.ClusterService/AddMember",
    "/quillmar.hub.v1.ClusterService/RemoveMember",
    "/quillmar.hub.v1.ClusterService/TransferLeader",
    "/quillmar.hub.v1.ClusterService/Rebalance",
    "/quillmar.hub.v1.ClusterService/CreateBackup",
    "/quillmar.hub.v1.ClusterService/RestoreBackup",
};

// Runs the release function when the scope ends, however it ends.
class Admission {
 public:
  explicit Admission(ReleaseFunc release) : release_(std::move(release)) {}
  ~Admission() {
    // The guard may admit a request with an empty function, and calling that would throw.
    if (release_) release_();
  }
  // A copy would run the same release a second time. Declaring these also rules out moves, hence
  // the shared pointer in fencingFor.
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

 private:
  ReleaseFunc release_;
};

grpcserver::Interceptor fencingFor(std::shared_ptr<Fencer> fencer, bool streams) {
  return [fencer = std::move(fencer), streams](
             const Context& ctx, grpcserver::Call& call,
             const grpcserver::Next& next) -> grpcserver::RpcStatus {
    bool is_stream = call.Kind() != grpcserver::CallKind::kUnary;
    // With both interceptors in one chain, this keeps a call from asking for admission twice.
    if (is_stream != streams) return next(ctx);
    // The hand-over test comes first because TransferLeader is also in the write list; the other
    // way round it would go to Guard and a fenced leader could not step down.
    Result<ReleaseFunc> admitted = IsGRPCHandOver(call.FullMethod())
                                       ? fencer->GuardHandOver()
                                       : fencer->Guard(IsGRPCWrite(call.FullMethod()));
    if (!admitted) {
      // The guard's own error is dropped here and the caller sees only the fixed text.
      return grpcserver::RpcStatus(grpcserver::Code::kUnavailable, std::string(kFencedMessage));
    }
    // Held until the call ends, also when that is after next has returned.
    auto admission = std::make_shared<Admission>(std::move(*admitted));
    // The local pointer holds a second share until this function returns, so the release runs at
    // the later of two moments: next returning and the call ending. If next throws, the callback's
    // share still remains until it is run or destroyed.
    call.OnEnd([admission](const grpcserver::RpcStatus&) mutable { admission.reset(); });
    return next(ctx);
  };
}

}  // namespace

bool IsGRPCWrite(std::string_view full_method) {
  for (auto m : kWriteMethods) {
    if (m == full_method) return true;
  }
  return false;
}

bool isHTTPWrite(std::string_view method) {
  // The comparison is case-sensitive, so "get" or an unknown method counts as a write, the
  // stricter reading.
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

bool IsGRPCHandOver(std::string_view full_method) {
  return full_method == "/quillmar.hub.v1.ClusterService/TransferLeader";
}

bool isHTTPHandOver(std::string_view method, std::string_view path) {
  // Both must match exactly; a trailing slash makes the request an ordinary write.
  return method == "POST" && path == "/api/v1/cluster/leader/transfer";
}

grpcserver::Interceptor fencingUnaryInterceptor(std::shared_ptr<Fencer> fencer) {
  return fencingFor(std::move(fencer), false);
}

grpcserver::Interceptor fencingStreamInterceptor(std::shared_ptr<Fencer> fencer) {
  return fencingFor(std::move(fencer), true);
}

http::Middleware fencingHTTPMiddleware(std::shared_ptr<Fencer> fencer) {
  return [fencer = std::move(fencer)](http::Handler next) -> http::Handler {
    return [fencer, next = std::move(next)](http::Request& req, http::Response& res) {
      Result<ReleaseFunc> admitted = isHTTPHandOver(req.method, req.path)
                                         ? fencer->GuardHandOver()
                                         : fencer->Guard(isHTTPWrite(req.method));
      if (!admitted) {
        res.Error(503, kFencedMessage);
        return;
      }
      // Lives on the stack around next, so the release also runs when the handler throws.
      Admission admission(std::move(*admitted));
      next(req, res);
    };
  };
}

}  // namespace qmhub::server
