#pragma once

// The fencing guard: while clustering runs, every gRPC call and every
// authenticated REST request asks the cluster's guard for admission, so that
// a node that may be on the wrong side of a split brain refuses work.

#include <functional>
#include <memory>
#include <string_view>

#include "grpcserver/server.h"
#include "http/http.h"
#include "kit/error.h"

namespace qmhub::server {

inline constexpr std::string_view kFencedMessage =
    "node fenced: cluster quorum lost or leadership superseded (split-brain protection)";

// Called exactly once after the admitted request's handler has finished.
using ReleaseFunc = std::function<void()>;

// Implemented by clustering; must be safe for concurrent calls, and its
// release functions may run on any thread.
class Fencer {
 public:
  virtual ~Fencer() = default;
  // Admits a request (a release function, possibly empty) or refuses it (an
  // error, never shown to the caller).
  virtual Result<ReleaseFunc> Guard(bool is_write) = 0;
  // Admits a leadership hand-over (the gRPC TransferLeader and the REST
  // transfer). A fenced leader must still be able to give leadership up, as
  // that ends its fence; a guard that knows no better treats it as a write.
  virtual Result<ReleaseFunc> GuardHandOver() { return Guard(true); }
};

// Whether a full gRPC method name is one of the fenced writes.
bool IsGRPCWrite(std::string_view full_method);
// Every method but "GET", "HEAD" and "OPTIONS" (exactly so) is a write.
bool isHTTPWrite(std::string_view method);
// The leadership hand-overs, which ask Fencer::GuardHandOver instead of
// Guard: the gRPC ClusterService/TransferLeader and the REST
// POST /api/v1/cluster/leader/transfer.
bool IsGRPCHandOver(std::string_view full_method);
bool isHTTPHandOver(std::string_view method, std::string_view path);

// Refused calls are answered Unavailable kFencedMessage without running the
// rest of the chain; admitted ones are released after it, also when it throws.
// The unary one acts on unary calls, the stream one on streaming calls.
grpcserver::Interceptor fencingUnaryInterceptor(std::shared_ptr<Fencer> fencer);
grpcserver::Interceptor fencingStreamInterceptor(std::shared_ptr<Fencer> fencer);
// Refused requests are answered 503 kFencedMessage in plain text.
http::Middleware fencingHTTPMiddleware(std::shared_ptr<Fencer> fencer);

}  // namespace qmhub::server
