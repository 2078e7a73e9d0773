#include "server/correlation.h"

#include <array>
#include <utility>

#include "logging/logger.h"

namespace qmhub::server {
namespace {

// The UTF-8 forms of the white-space code points beyond ASCII.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",      // U+0085
    "\xC2\xA0",      // U+00A0
    "\xE1\x9A\x80",  // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A",  // U+2000..U+200A
    "\xE2\x80\xA8",  // U+2028
    "\xE2\x80\xA9",  // U+2029
    "\xE2\x80\xAF",  // U+202F
    "\xE2\x81\x9F",  // U+205F
    "\xE3\x80\x80",  // U+3000
};

bool wideSpaceAtEdge(std::string_view id) {
  auto edge = [&](std::string_view sp) { return id.starts_with(sp) || id.ends_with(sp); };
  for (auto sp : kWideSpaces) {
    if (edge(sp)) return true;
  }
  return false;
}

grpcserver::Interceptor correlationFor(bool streams) {
  return [streams](const Context& ctx, grpcserver::Call& call,
                   const grpcserver::Next& next) -> grpcserver::RpcStatus {
    bool is_stream = call.Kind() != grpcserver::CallKind::kUnary;
    if (is_stream != streams) return next(ctx);
    std::string id = ResolveCorrelationID(
        grpcserver::FirstValue(call.IncomingMetadata(), kCorrelationMetadataKey));
    call.SetTrailer(std::string(kCorrelationMetadataKey), id);
    return next(logging::WithCorrelationID(ctx, std::move(id)));
  };
}

}  // namespace

bool AcceptableCorrelationID(std::string_view id) {
  if (id.empty() || id.size() > kMaxCorrelationIDBytes) return false;
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  // Every ASCII white-space byte but the blank is a control byte.
  if (id.front() == ' ' || id.back() == ' ') return false;
  return !wideSpaceAtEdge(id);
}

std::string ResolveCorrelationID(const std::string* incoming) {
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
      req.context = logging::WithCorrelationID(req.context, std::move(id));
      next(req, res);
    };
  };
}

}  // namespace qmhub::server
