/*
 * Assembles a tracer provider from the settings and pairs it with the function that shuts it down.
 * New builds the exporter first, then the sampler and the resource, and joins them through a batch
 * processor. Because the exporter exists before the later steps can fail, each of those failures
 * has to shut it down. The resulting Provider only holds the two parts and copes with either being
 * empty.
 */
#include "tracing/tracing.h"

#include "kit/ids.h"
#include "kit/text.h"
#include "tracing/exporters.h"
#include "version/version.h"

namespace qmhub::tracing {

Provider::Provider(std::shared_ptr<tracing::TracerProvider> tp,
                   std::function<Status(const Context&)> shutdown)
    : tp_(std::move(tp)), shutdown_(std::move(shutdown)) {}

std::shared_ptr<tracing::TracerProvider> Provider::TracerProvider() const {
  // A default-constructed Provider holds a null pointer; the no-op provider stands in, so callers
  // need no null check.
  return tp_ ? tp_ : TracerProvider::Noop();
}

Status Provider::Shutdown(const Context& ctx) const {
  // Calling an empty std::function would throw, hence the test. Nothing records that shutdown ran,
  // so a second call runs the function again.
  if (!shutdown_) return Ok();
  return shutdown_(ctx);
}

Result<ExporterParts> NewExporter(const Options& o) {
  Result<std::shared_ptr<SpanExporter>> exp;
  if (o.Exporter == "stdout") {
    exp = NewStdoutExporter(stdout);
  } else if (o.Exporter == "otlp_grpc") {
    exp = NewOtlpGrpcExporter(OtlpGrpcOptions{.endpoint = o.Endpoint, .insecure = o.Insecure});
  } else if (o.Exporter == "otlp_http") {
    exp = NewOtlpHttpExporter(OtlpHttpOptions{.endpoint = o.Endpoint, .insecure = o.Insecure});
  } else if (o.Exporter == "zipkin") {
    exp = NewZipkinExporter(ZipkinOptions{.url = o.Endpoint});
  } else {
    return Unexpected(Errorf("tracing: unknown exporter {}", Quote(o.Exporter)));
  }
  if (!exp) return Unexpected(exp.error());
  std::shared_ptr<SpanExporter> e = *exp;
  // The lambda holds its own shared reference, so the exporter outlives the returned parts for as
  // long as the shutdown function exists.
  return ExporterParts{e, [e](const Context& ctx) { return e->Shutdown(ctx); }};
}

Result<std::shared_ptr<const tracing::Sampler>> NewSampler(const Options& o) {
  if (o.Sampler == "always_on") return AlwaysSample();
  if (o.Sampler == "always_off") return NeverSample();
  // SampleRate feeds both this sampler and the probabilistic one; RateLimitPerSecond matters to
  // rate_limiting alone.
  if (o.Sampler == "parent_based") return ParentBased(TraceIDRatioBased(o.SampleRate));
  if (o.Sampler == "probabilistic") return TraceIDRatioBased(o.SampleRate);
  if (o.Sampler == "rate_limiting") {
    return std::shared_ptr<const tracing::Sampler>(NewRateLimitingSampler(o.RateLimitPerSecond));
  }
  return Unexpected(Errorf("tracing: unknown sampler {}", Quote(o.Sampler)));
}

Result<Resource> NewResource(const std::string& service_name) {
  Resource ours(
      {
          StrAttr("service.name", service_name),
          StrAttr("service.version", version::Version),
          StrAttr("service.instance.id", NewUUIDv4()),
      },
      kSchemaURL);
  return Resource::Merge(Resource::Default(), ours);
}

Result<Provider> New(const logging::Logger* /*logger*/, const Options& o) {
  // Returns before any other setting is read, so a wrong exporter or sampler name goes unreported
  // while tracing is disabled.
  if (!o.Enabled) {
    return Provider(TracerProvider::Noop(), [](const Context&) { return Ok(); });
  }
  Result<ExporterParts> exp = NewExporter(o);
  if (!exp) return Unexpected(Wrap(exp.error(), "tracing: build exporter"));
  // Discards the shutdown result, so the caller gets the build error that led here.
  auto abandon = [&] { (void)exp->shutdown(Context::Background()); };

  Result<std::shared_ptr<const tracing::Sampler>> sampler = NewSampler(o);
  if (!sampler) {
    abandon();
    return Unexpected(Wrap(sampler.error(), "tracing: build sampler"));
  }
  Result<Resource> res = NewResource(o.ServiceName);
  if (!res) {
    abandon();
    return Unexpected(Wrap(res.error(), "tracing: build resource"));
  }

  BatchOptions bo;
  // The sign is tested before the cast, since a negative number would turn into a huge size_t. 0
  // or -1 gives 512, while 100 stays 100.
  bo.max_export_batch_size = o.BatchSize > 0 ? static_cast<size_t>(o.BatchSize) : 512;
  bo.max_queue_size = o.QueueSize > 0 ? static_cast<size_t>(o.QueueSize) : 2048;
  bo.batch_timeout = o.FlushInterval;
  auto bsp = std::make_shared<BatchSpanProcessor>(exp->exporter, bo);

  TracerProvider::Options tpo;
  tpo.sampler = *sampler;
  tpo.processors.push_back(bsp);
  tpo.resource = std::move(*res);
  std::shared_ptr<tracing::TracerProvider> tp = TracerProvider::New(std::move(tpo));

  auto exporter_shutdown = exp->shutdown;
  // Capturing tp and the copied function by value keeps both alive after New returns. The provider
  // must go first: its processor still hands queued spans to the exporter, which would refuse them
  // once shut down.
  return Provider(tp, [tp, exporter_shutdown](const Context& ctx) -> Status {
    if (auto st = tp->Shutdown(ctx); !st) {
      return Unexpected(Wrap(st.error(), "tracing: tracerprovider shutdown"));
    }
    if (auto st = exporter_shutdown(ctx); !st) {
      return Unexpected(Wrap(st.error(), "tracing: exporter shutdown"));
    }
    return Ok();
  });
}

}  // namespace qmhub::tracing
