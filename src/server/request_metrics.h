#pragma once

// Request durations of the API host: one histogram for HTTP requests (by
// method, status code and route) and one for gRPC calls (by full method and
// status code name).

#include <memory>
#include <string>
#include <string_view>

#include "grpcserver/server.h"
#include "http/http.h"
#include "kit/error.h"
#include "metrics/metrics.h"

namespace qmhub::metrics {
class Registry;
}  // namespace qmhub::metrics

namespace qmhub::server {

inline constexpr std::string_view kHTTPDurationMetric = "qmhub_http_request_duration_seconds";
inline constexpr std::string_view kGRPCDurationMetric = "qmhub_grpc_request_duration_seconds";

// The route label of a request: "/" for an empty path or "/", else the first
// three segments of the path ("/api/v1/apikeys/<id>" gives "/api/v1/apikeys").
// The method is not used.
std::string DefaultRouteExtractor(std::string_view method, std::string_view path);

class Metrics {
 public:
  Metrics(metrics::Histogram http, metrics::Histogram grpc)
      : http_(std::move(http)), grpc_(std::move(grpc)) {}

  // Observe the whole call (streams: the whole stream) under "method" = the
  // full method name and "code" = the status code's name ("OK",
  // "Unauthenticated", ...). Each acts on its own call kind and passes the
  // other through.
  grpcserver::Interceptor UnaryServerInterceptor() const;
  grpcserver::Interceptor StreamServerInterceptor() const;
  // Observes under "method", "code" (the answered status, decimal) and
  // "route" (DefaultRouteExtractor).
  http::Middleware HTTPMiddleware() const;

 private:
  metrics::Histogram http_;
  metrics::Histogram grpc_;
};

// Without a registry: no metric set (null) and no error. Otherwise registers
// the two histograms; fails with "server: register
// http_request_duration_seconds: %w" or "server: register
// grpc_request_duration_seconds: %w".
Result<std::shared_ptr<Metrics>> NewMetrics(metrics::Registry* registry);

}  // namespace qmhub::server
