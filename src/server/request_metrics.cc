/*
 * Measures how long HTTP requests and gRPC calls take and records the durations in two histograms.
 * NewMetrics registers both and hands them to a Metrics object, whose methods wrap them in an HTTP
 * middleware and two gRPC interceptors. HTTP durations are recorded when the inner handler returns
 * or throws, gRPC durations from a callback run at the end of the call.
 */
#include "server/request_metrics.h"

#include <chrono>
#include <utility>
#include <vector>

#include "metrics/registry.h"

namespace qmhub::server {
namespace {

// Upper bounds in seconds, ascending, shared by both histograms: 1 ms up to 10 s.
const std::vector<double>& durationBuckets() {
  static const std::vector<double> b = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1,
                                        0.25,  0.5,   1,    2.5,   5,    10};
  return b;
}

// The steady clock keeps a change of the system time from distorting a duration.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

grpcserver::Interceptor grpcTimer(metrics::Histogram h, bool streams) {
  return [h = std::move(h), streams](const Context& ctx, grpcserver::Call& call,
                                     const grpcserver::Next& next) -> grpcserver::RpcStatus {
    bool is_stream = call.Kind() != grpcserver::CallKind::kUnary;
    // With both interceptors in the chain, a call passes through each, but only the one for its
    // kind registers the callback, so it is counted once.
    if (is_stream != streams) return next(ctx);
    // Observed when the call ends, which for a stream its handler left
    // open is after next has returned.
    call.OnEnd([h, method = call.FullMethod(),
                start = std::chrono::steady_clock::now()](const grpcserver::RpcStatus& st) {
      h.With({{"method", method}, {"code", grpcserver::CodeName(st.code())}})
          .Observe(secondsSince(start));
    });
    return next(ctx);
  };
}

}  // namespace

// Cutting the path bounds the label's depth, which keeps ids below the third segment from creating
// a time series each. "/api/v1/apikeys/42" adds "/api", "/v1" and "/apikeys", then the loop ends
// with "42" unread. A trailing slash within the limit survives: "/api/" stays "/api/", a label
// apart from "/api".
std::string DefaultRouteExtractor(std::string_view /*method*/, std::string_view path) {
  if (path.empty() || path == "/") return "/";
  if (path.front() == '/') path.remove_prefix(1);
  std::string out;
  for (int kept = 0; kept < 3; ++kept) {
    size_t slash = path.find('/');
    out.push_back('/');
    out.append(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

grpcserver::Interceptor Metrics::UnaryServerInterceptor() const { return grpcTimer(grpc_, false); }
grpcserver::Interceptor Metrics::StreamServerInterceptor() const { return grpcTimer(grpc_, true); }

http::Middleware Metrics::HTTPMiddleware() const {
  // The histogram is captured by copy, so the middleware does not refer back to this Metrics
  // object.
  return [h = http_](http::Handler next) -> http::Handler {
    return [h, next = std::move(next)](http::Request& req, http::Response& res) {
      auto start = std::chrono::steady_clock::now();
      // The route is taken before the request is passed on: inner steps may
      // not change the path, but the label must describe what was asked.
      std::string method = req.method;
      std::string route = DefaultRouteExtractor(req.method, req.path);
      auto observe = [&](int code) {
        h.With({{"method", method}, {"code", std::to_string(code)}, {"route", route}})
            .Observe(secondsSince(start));
      };
      try {
        next(req, res);
      } catch (...) {
        observe(500);  // what the serving layer answers for a throwing handler
        // Rethrown so that the outer steps still see the failure; this also skips the observation
        // below, leaving one per request.
        throw;
      }
      observe(res.status);
    };
  };
}

Result<std::shared_ptr<Metrics>> NewMetrics(metrics::Registry* registry) {
  if (registry == nullptr) return std::shared_ptr<Metrics>();
  // The label names must match those HTTPMiddleware passes to With, and likewise grpcTimer's for
  // the histogram below.
  auto http = registry->NewHistogram(
      {.Name = std::string(kHTTPDurationMetric),
       .Help = "Inbound HTTP request duration in seconds, by method, status code, and route "
               "pattern.",
       .Labels = {"method", "code", "route"},
       .Buckets = durationBuckets()});
  if (!http) return Unexpected(Wrap(http.error(), "server: register http_request_duration_seconds"));
  auto grpc = registry->NewHistogram(
      {.Name = std::string(kGRPCDurationMetric),
       .Help = "Inbound gRPC request duration in seconds, by method and gRPC status code.",
       .Labels = {"method", "code"},
       .Buckets = durationBuckets()});
  if (!grpc) return Unexpected(Wrap(grpc.error(), "server: register grpc_request_duration_seconds"));
  return std::make_shared<Metrics>(std::move(*http), std::move(*grpc));
}

}  // namespace qmhub::server
