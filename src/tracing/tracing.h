#pragma once
// The server's tracer provider, assembled from the tracing settings.
//
//   Result<tracing::Provider> p = tracing::New(&logger, opts);
//   if (!p) return Wrap(p.error(), "tracing");
//   tracing::SetTracerProvider(p->TracerProvider());
//   ...
//   (void)p->Shutdown(ctxWith30sBudget);
//
// Disabled tracing (the default) gives the no-op provider: instrumented code
// runs unchanged and records nothing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kit/context.h"
#include "kit/error.h"
#include "tracing/sdk.h"

namespace qmhub::logging {
class Logger;
}

namespace qmhub::tracing {

// Semantic conventions the resource follows.
inline constexpr const char kSchemaURL[] = "https://opentelemetry.io/schemas/1.40.0";

// The tracing settings (field for field the configuration's tracing section,
// with its defaults); start-up copies them over.
struct Options {
  bool Enabled = false;
  std::string ServiceName = "qmhub-server";
  std::string Exporter = "stdout";  // stdout, otlp_grpc, otlp_http, zipkin
  std::string Endpoint;
  bool Insecure = false;
  std::string Sampler = "probabilistic";  // always_on, always_off, parent_based, probabilistic,
                                          // rate_limiting
  double SampleRate = 0.1;
  int64_t RateLimitPerSecond = 100;
  int64_t BatchSize = 512;
  int64_t QueueSize = 2048;
  std::chrono::nanoseconds FlushInterval = std::chrono::seconds(5);
};

class Provider {
 public:
  // The absent provider: a no-op tracer provider and a shutdown that does
  // nothing.
  Provider() = default;
  Provider(std::shared_ptr<tracing::TracerProvider> tp,
           std::function<Status(const Context&)> shutdown);

  std::shared_ptr<tracing::TracerProvider> TracerProvider() const;
  // Drains and stops the batch processor, then shuts the exporter down:
  // "tracing: tracerprovider shutdown: %w" (the exporter is then left) or
  // "tracing: exporter shutdown: %w". Ok when there is nothing to shut down.
  Status Shutdown(const Context& ctx) const;

 private:
  std::shared_ptr<tracing::TracerProvider> tp_;
  std::function<Status(const Context&)> shutdown_;
};

// Builds the provider. logger may be null (nothing here logs). Errors:
// "tracing: build exporter: %w", "tracing: build sampler: %w",
// "tracing: build resource: %w"; after the exporter was built, a failure
// shuts it down before returning.
Result<Provider> New(const logging::Logger* logger, const Options& options);

// The resource of one start: the SDK default merged with service.name,
// service.version (the server's version) and a fresh service.instance.id,
// under kSchemaURL.
Result<Resource> NewResource(const std::string& service_name);

// The exporter and sampler named by the options (exact, case-sensitive
// names). Unknown names fail with "tracing: unknown exporter %q" and
// "tracing: unknown sampler %q".
struct ExporterParts {
  std::shared_ptr<SpanExporter> exporter;
  std::function<Status(const Context&)> shutdown;
};
Result<ExporterParts> NewExporter(const Options& options);
Result<std::shared_ptr<const tracing::Sampler>> NewSampler(const Options& options);

}  // namespace qmhub::tracing
