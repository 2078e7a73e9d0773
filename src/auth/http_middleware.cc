#include "auth/http_middleware.h"

#include <string>
#include <utility>

#include "grpcserver/call.h"

namespace qmhub::auth {
namespace {

int httpStatusFor(grpcserver::Code code) {
  switch (code) {
    case grpcserver::Code::kPermissionDenied:
      return 403;
    case grpcserver::Code::kResourceExhausted:
      return 429;
    case grpcserver::Code::kUnauthenticated:
      return 401;
    case grpcserver::Code::kUnavailable:
      return 503;
    default:
      return 500;
  }
}

}  // namespace

Context PrepareHTTPContext(const http::Request& req) {
  Context ctx = req.context;
  // The HTTP and gRPC forms are authenticated by the same code: the header
  // becomes the one "authorization" metadata pair the authenticator reads.
  std::string authorization = req.headers.Get("Authorization");
  if (!authorization.empty()) {
    ctx = grpcserver::WithIncomingMetadata(
        ctx, grpcserver::Metadata{{"authorization", std::move(authorization)}});
  }
  // The client's address keys the lockout, so that one client's bad keys
  // lock out that client only.
  if (!req.remote_addr.empty()) {
    grpcserver::Peer peer;
    peer.address = http::JoinHostPort(req.remote_addr, req.remote_port);
    ctx = grpcserver::WithPeer(ctx, std::move(peer));
  }
  return ctx;
}

http::Middleware HTTPMiddleware(Chain chain) {
  return [chain = std::move(chain)](http::Handler next) -> http::Handler {
    return [chain, next = std::move(next)](http::Request& req, http::Response& res) {
      const std::string method = "/HTTP " + req.method + " " + req.path;
      ChainResult decided = chain.Run(PrepareHTTPContext(req), method);
      if (!decided) {
        const grpcserver::RpcStatus& st = decided.error();
        res.Error(httpStatusFor(st.code()), st.message());
        return;
      }
      req.context = std::move(*decided);
      next(req, res);
    };
  };
}

Result<http::Middleware> NewHTTPMiddleware(InterceptorConfig cfg) {
  Result<Chain> chain = Chain::New(std::move(cfg));
  if (!chain) return Unexpected(std::move(chain.error()));
  return HTTPMiddleware(std::move(*chain));
}

}  // namespace qmhub::auth
