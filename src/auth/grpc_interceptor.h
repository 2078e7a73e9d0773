#pragma once

// The authentication chain as an interceptor of the gRPC serving layer. The
// gate runs one interceptor chain for unary and streaming calls alike, so
// one interceptor serves both; a streaming handler sees the same derived
// Context as a unary one.

#include "auth/chain.h"
#include "grpcserver/server.h"
#include "kit/error.h"

namespace qmhub::auth {

// Runs the chain with the call's full method name; on success passes the
// call on with the principal in its Context, else answers the chain's
// status without calling the rest. Fails as Chain::New does.
Result<grpcserver::Interceptor> NewGRPCInterceptor(InterceptorConfig cfg);

// The same over an already built chain.
grpcserver::Interceptor GRPCInterceptor(Chain chain);

}  // namespace qmhub::auth
