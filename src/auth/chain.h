#pragma once

// The authentication chain, transport-neutral: lockout check,
// authentication, lockout bookkeeping, authorisation, decision hook, and on
// success the principal placed in the request context. The gRPC interceptor
// (auth/grpc_interceptor.h) and the HTTP middleware (auth/http_middleware.h)
// are thin adapters over it.
//
// It reads the caller's credential and address from the Context values of
// grpcserver/call.h (incoming metadata, peer), which the gRPC serving layer
// fills for every call and the HTTP middleware fills for every request.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "auth/auth.h"
#include "auth/lockout.h"
#include "grpcserver/call.h"
#include "kit/context.h"
#include "kit/error.h"

namespace qmhub::state {
class APIKeyStore;
}  // namespace qmhub::state

namespace qmhub::auth {

// The lockout key of a request; principal is null before authentication.
using ClientKeyFunc = std::function<std::string(const Context& ctx, const Principal* principal)>;

// "principal:<ID>" for a principal with an ID; else "ip:<host>" of the
// context's peer ("ip:<address>" when the address has no host:port form);
// else "unknown".
std::string PrincipalIDOrPeerIP(const Context& ctx, const Principal* principal);

struct InterceptorConfig {
  std::shared_ptr<auth::Authenticator> Authenticator;  // required
  std::shared_ptr<auth::Authorizer> Authorizer;        // required
  std::shared_ptr<auth::RateLimiter> RateLimiter;      // null: no lockout
  auth::ClientKeyFunc ClientKeyFunc;                   // empty: PrincipalIDOrPeerIP
  AuthDecisionFunc OnAuthDecision;                     // empty: not reported
};

// The server's configuration: the API-key authenticator over the store's
// keys (system clock), the role table, and the lockout with its default
// values (system clock); no decision hook yet (the audit trail attaches
// one before the API server builds its interceptor and middleware). The
// store must outlive every chain built from the result.
InterceptorConfig NewServerInterceptorConfig(state::APIKeyStore& store);

// What the chain answers: the context to go on with, or the status that
// ends the request (Unauthenticated, PermissionDenied, ResourceExhausted,
// or Unavailable with kErrAuthUnavailable's text when a method that needs a
// principal meets a key store that did not answer).
using ChainResult = std::expected<Context, grpcserver::RpcStatus>;

class Chain {
 public:
  // Fails with "auth: InterceptorConfig.Authenticator is required" or, checked
  // second, "auth: InterceptorConfig.Authorizer is required".
  static Result<Chain> New(InterceptorConfig cfg);

  // Decides one request. method is the full gRPC method name or
  // "/HTTP <METHOD> <path>".
  ChainResult Run(const Context& ctx, std::string_view method) const;

 private:
  explicit Chain(std::shared_ptr<const InterceptorConfig> cfg) : cfg_(std::move(cfg)) {}
  std::shared_ptr<const InterceptorConfig> cfg_;
};

}  // namespace qmhub::auth
