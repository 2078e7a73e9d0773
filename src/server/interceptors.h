#pragma once

// The interceptor chain of the API host's gRPC listener, outermost first:
// correlation id (always), request metrics (when measured), authentication
// (when configured), fencing (when clustering runs). A refused call is thus
// still measured and still gets its correlation trailer, and fencing sees
// only authenticated, authorised calls.

#include <memory>
#include <optional>
#include <vector>

#include "auth/chain.h"
#include "grpcserver/server.h"
#include "kit/error.h"
#include "server/fencing.h"
#include "server/request_metrics.h"

namespace qmhub::server {

struct GRPCChainOptions {
  std::shared_ptr<Metrics> metrics;           // null: not measured
  std::optional<auth::InterceptorConfig> auth;  // absent: no authentication
  std::shared_ptr<Fencer> fencer;             // null: nothing fenced
};

// The chain for grpcserver::ServerOptions::interceptors. A bad
// authentication configuration fails with "server: gRPC unary interceptor:
// %w".
Result<std::vector<grpcserver::Interceptor>> BuildGRPCInterceptors(GRPCChainOptions options);

}  // namespace qmhub::server
