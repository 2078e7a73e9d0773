/*
 * Wraps an authentication Chain as a gRPC interceptor: each call's full method name goes through
 * Chain::Run, whose error becomes the call's status and whose Context goes on to the next step.
 */
#include "auth/grpc_interceptor.h"

#include <utility>

namespace qmhub::auth {

grpcserver::Interceptor GRPCInterceptor(Chain chain) {
  return [chain = std::move(chain)](const Context& ctx, grpcserver::Call& call,
                                    const grpcserver::Next& next) -> grpcserver::RpcStatus {
    ChainResult decided = chain.Run(ctx, call.FullMethod());
    if (!decided) return std::move(decided.error());
    return next(*decided);
  };
}

Result<grpcserver::Interceptor> NewGRPCInterceptor(InterceptorConfig cfg) {
  Result<Chain> chain = Chain::New(std::move(cfg));
  if (!chain) return Unexpected(std::move(chain.error()));
  return GRPCInterceptor(std::move(*chain));
}

}  // namespace qmhub::auth
