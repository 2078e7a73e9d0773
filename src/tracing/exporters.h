#pragma once
// The span exporters: standard output (JSON), OTLP over gRPC, OTLP over HTTP
// (protobuf body) and Zipkin (JSON v2). Each honours the context of every
// call: an export returns once ctx is done, whatever the peer does.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "kit/error.h"
#include "tracing/sdk.h"

namespace qmhub::tracing {

// One JSON document per span, indented with tabs, written to out (not owned;
// stdout when null) and flushed after each batch. Members: Name,
// SpanContext, Parent, SpanKind, StartTime, EndTime, Attributes, Events,
// Links, Status, DroppedAttributes, DroppedEvents, DroppedLinks,
// ChildSpanCount, Resource, InstrumentationScope, InstrumentationLibrary.
std::shared_ptr<SpanExporter> NewStdoutExporter(std::FILE* out = nullptr);

struct OtlpGrpcOptions {
  std::string endpoint;   // "host:port"
  bool insecure = false;  // plaintext; otherwise TLS 1.2+ with the system roots
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);  // per export
};
// Construction fails on an empty endpoint ("otlp_grpc: ...").
Result<std::shared_ptr<SpanExporter>> NewOtlpGrpcExporter(OtlpGrpcOptions options);

struct OtlpHttpOptions {
  // "host:port" (then the scheme comes from insecure), or a URL with scheme;
  // the request goes to its path "/v1/traces".
  std::string endpoint;
  bool insecure = false;  // http; otherwise https with the client's defaults
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);
};
Result<std::shared_ptr<SpanExporter>> NewOtlpHttpExporter(OtlpHttpOptions options);

struct ZipkinOptions {
  std::string url;  // the collector's full URL, e.g. http://host:9411/api/v2/spans
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);
};
// Fails with "zipkin: ..." when the URL lacks a scheme or host.
Result<std::shared_ptr<SpanExporter>> NewZipkinExporter(ZipkinOptions options);

// The serialized OTLP ExportTraceServiceRequest for these spans (the OTLP/HTTP
// body), grouped by resource and instrumentation scope.
std::string EncodeOtlpTraces(std::span<const SpanData> spans);
// The Zipkin v2 JSON array for these spans.
std::string EncodeZipkinSpans(std::span<const SpanData> spans);

}  // namespace qmhub::tracing
