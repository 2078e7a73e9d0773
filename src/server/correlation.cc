/*
 * Gives each call a correlation id and passes it on in two places: back to the caller and into the
 * Context handed to the rest of the chain. The gRPC interceptors and the HTTP middleware differ
 * only in where they read and write the id; both leave the choice of id to ResolveCorrelationID.
 */
#include "server/correlation.h"

#include <utility>

#include "kit/text.h"
#include "logging/logger.h"

namespace qmhub::server {
namespace {

grpcserver::Interceptor correlationFor(bool streams) {
  return [streams](const Context& ctx, grpcserver::Call& call,
                   const grpcserver::Next& next) -> grpcserver::RpcStatus {
    bool is_stream = call.Kind() != grpcserver::CallKind::kUnary;
    if (is_stream != streams) return next(ctx);
    std::string id = ResolveCorrelationID(
        grpcserver::FirstValue(call.IncomingMetadata(), kCorrelationMetadataKey));
    // Copies the id before the next line moves it away; swapping the two would send an empty or
    // unspecified trailer.
    call.SetTrailer(std::string(kCorrelationMetadataKey), id);
    return next(logging::WithCorrelationID(ctx, std::move(id)));
  };
}

}  // namespace

bool AcceptableCorrelationID(std::string_view id) {
  if (id.empty() || id.size() > kMaxCorrelationIDBytes) return false;
  // The unsigned type matters: with a signed char, UTF-8 bytes from 0x80 up would be negative and
  // fail the test below 0x20.
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  // No white space, Unicode's included, at either end.
  return TrimSpace(id).size() == id.size();
}

std::string ResolveCorrelationID(const std::string* incoming) {
  // A header sent empty ends like one not sent, since an empty id is not acceptable.
  if (incoming != nullptr && AcceptableCorrelationID(*incoming)) return *incoming;
  return logging::NewCorrelationID();
}

grpcserver::Interceptor UnaryCorrelationInterceptor() { return correlationFor(false); }
grpcserver::Interceptor StreamCorrelationInterceptor() { return correlationFor(true); }

http::Middleware HTTPCorrelationMiddleware() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Request& req, http::Response& res) {
      std::string sent = req.headers.Get(kCorrelationHeader);
      std::string id = ResolveCorrelationID(req.headers.Has(kCorrelationHeader) ? &sent : nullptr);
      res.headers.Set(kCorrelationHeader, id);
      // Replaces the request's own context, so handlers further in must read req.context after
      // this point to see the id.
      req.context = logging::WithCorrelationID(req.context, std::move(id));
      next(req, res);
    };
  };
}

}  // namespace qmhub::server
