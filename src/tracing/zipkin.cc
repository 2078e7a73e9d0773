// The Zipkin exporter: JSON v2 span arrays POSTed to the collector.
#include <atomic>
#include <map>

#include "kit/json.h"
#include "kit/text.h"
#include "tracing/curl_post.h"
#include "tracing/exporters.h"

namespace qmhub::tracing {

namespace {

// Encodes a batch of spans as one JSON array and POSTs it to the collector. NewZipkinExporter
// checks the URL once, then ExportSpans passes the output of EncodeZipkinSpans to the HTTP helper
// and turns any answer outside 2xx into an error. The encoder keeps no state and the options stay
// unchanged after construction, so the atomic shutdown flag is the only mutable state and no mutex
// is needed.
const char* zipkinKind(SpanKind k) {
  switch (k) {
    case SpanKind::kServer:
      return "SERVER";
    case SpanKind::kClient:
      return "CLIENT";
    case SpanKind::kProducer:
      return "PRODUCER";
    case SpanKind::kConsumer:
      return "CONSUMER";
    default:
      return nullptr;  // internal spans carry no kind
  }
}

// Integer division drops the remainder: 1999 ns becomes 1 microsecond.
int64_t micros(const Time& t) { return t.UnixNano() / 1000; }

// The fallback name covers both a span without a resource and a resource without the attribute.
std::string serviceName(const SpanData& s) {
  if (s.resource) {
    if (const AttrValue* v = s.resource->Find("service.name")) return AttrValueText(*v);
  }
  return "unknown_service";
}

class ZipkinExporter : public SpanExporter {
 public:
  explicit ZipkinExporter(ZipkinOptions o) : o_(std::move(o)) {}

  Status ExportSpans(const Context& ctx, std::span<const SpanData> spans) override {
    if (shut_.load()) return Unexpected(Error("zipkin: exporter is shut down"));
    // Saves a request for an empty batch. The flag is tested first, so even an empty batch fails
    // after shutdown.
    if (spans.empty()) return Ok();
    auto res = detail::Post(ctx, o_.url, "application/json", EncodeZipkinSpans(spans), o_.timeout);
    if (!res) return Unexpected(Wrap(res.error(), "zipkin: export"));
    if (res->status < 200 || res->status > 299) {
      return Unexpected(Errorf("zipkin: export: {} answered HTTP {}", o_.url, res->status));
    }
    return Ok();
  }

  Status Shutdown(const Context&) override {
    shut_.store(true);
    return Ok();
  }

 private:
  ZipkinOptions o_;
  std::atomic<bool> shut_{false};
};

}  // namespace

std::string EncodeZipkinSpans(std::span<const SpanData> spans) {
  JsonWriter w;
  w.BeginArray();
  for (const SpanData& s : spans) {
    w.BeginObject();
    w.Member("traceId", s.span_context.TraceIDHex());
    w.Member("id", s.span_context.SpanIDHex());
    // Root spans leave the member out instead of sending an invalid parent ID.
    if (s.parent.IsValid()) w.Member("parentId", s.parent.SpanIDHex());
    w.Member("name", s.name);
    if (const char* k = zipkinKind(s.kind)) w.Member("kind", k);
    w.Member("timestamp", micros(s.start_time));
    int64_t dur = micros(s.end_time) - micros(s.start_time);
    // Raises anything below 1 to 1. A span from 1000 ns to 1900 ns truncates to 1 and 1, a
    // difference of 0, and is sent as 1; an end before the start also gives 1.
    w.Member("duration", dur < 1 ? int64_t{1} : dur);
    w.Key("localEndpoint").BeginObject().Member("serviceName", serviceName(s)).EndObject();
    if (!s.events.empty()) {
      w.Key("annotations").BeginArray();
      for (const auto& e : s.events) {
        w.BeginObject().Member("timestamp", micros(e.time)).Member("value", e.name).EndObject();
      }
      w.EndArray();
    }
    // The map sorts the keys and keeps one value for each, so the last of several equal attribute
    // keys wins. Scope and status are assigned afterwards and therefore replace attributes of the
    // same name.
    std::map<std::string, std::string> tags;
    for (const auto& a : s.attributes) tags[a.key] = AttrValueText(a.value);
    if (!s.scope.name.empty()) tags["otel.scope.name"] = s.scope.name;
    if (!s.scope.version.empty()) tags["otel.scope.version"] = s.scope.version;
    // An unset status adds no tag. A failed span gets the error tag even when its description is
    // empty.
    if (s.status.code == StatusCode::kError) {
      tags["otel.status_code"] = "ERROR";
      tags["error"] = s.status.description;
    } else if (s.status.code == StatusCode::kOk) {
      tags["otel.status_code"] = "OK";
    }
    if (!tags.empty()) {
      w.Key("tags");
      w.StringMap(tags);
    }
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

Result<std::shared_ptr<SpanExporter>> NewZipkinExporter(ZipkinOptions options) {
  // Checked here so that a malformed URL fails when the exporter is built and not at the first
  // export.
  if (!detail::HasSchemeAndHost(options.url)) {
    return Unexpected(Wrap(
        Errorf("invalid collector URL {}: a scheme and a host are required", Quote(options.url)),
        "zipkin"));
  }
  return std::shared_ptr<SpanExporter>(std::make_shared<ZipkinExporter>(std::move(options)));
}

}  // namespace qmhub::tracing
