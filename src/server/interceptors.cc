/*
 * Builds the interceptor chain of the gRPC listener by appending the enabled steps to one vector,
 * so the order of the pushes is the nesting order at run time. Metrics and fencing each add a
 * pair, one interceptor for unary calls and one for streams.
 */
#include "server/interceptors.h"

#include <utility>

#include "auth/grpc_interceptor.h"
#include "server/correlation.h"

namespace qmhub::server {

Result<std::vector<grpcserver::Interceptor>> BuildGRPCInterceptors(GRPCChainOptions o) {
  std::vector<grpcserver::Interceptor> chain;
  chain.push_back(UnaryCorrelationInterceptor());
  chain.push_back(StreamCorrelationInterceptor());
  if (o.metrics) {
    chain.push_back(o.metrics->UnaryServerInterceptor());
    chain.push_back(o.metrics->StreamServerInterceptor());
  }
  if (o.auth) {
    // One interceptor of the serving layer covers both call kinds.
    auto ic = auth::NewGRPCInterceptor(std::move(*o.auth));
    // The whole chain is dropped here, so a caller never receives one that lacks its configured
    // authentication.
    if (!ic) return Unexpected(Wrap(ic.error(), "server: gRPC unary interceptor"));
    chain.push_back(std::move(*ic));
  }
  if (o.fencer) {
    chain.push_back(fencingUnaryInterceptor(o.fencer));
    chain.push_back(fencingStreamInterceptor(o.fencer));
  }
  return chain;
}

}  // namespace qmhub::server
