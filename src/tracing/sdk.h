#pragma once
// The server's small tracing SDK: span contexts, spans, tracers, the tracer
// provider, samplers, span processors and the exporter contract. Exporters
// live in tracing/exporters.h; the assembly from the configuration in
// tracing/tracing.h.
//
//   tracing::Tracer t = tracing::GetTracerProvider()->GetTracer("qmhub/events");
//   tracing::Span span = t.Start(ctx, "PublishEvent", {.kind = tracing::SpanKind::kProducer});
//   Context child = tracing::ContextWithSpan(ctx, span);   // later spans become children
//   span.SetAttribute(tracing::StrAttr("event.type", type));
//   span.End();
//
// Until a provider is installed with SetTracerProvider, GetTracerProvider
// returns the no-op provider: spans started from it record nothing and only
// carry their parent's span context along.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/rate_limiter.h"
#include "kit/time.h"

namespace qmhub::tracing {

using TraceID = std::array<uint8_t, 16>;
using SpanID = std::array<uint8_t, 8>;

inline constexpr uint8_t kFlagSampled = 0x01;

struct SpanContext {
  TraceID trace_id{};
  SpanID span_id{};
  uint8_t trace_flags = 0;
  std::string trace_state;  // W3C tracestate text
  bool remote = false;

  // Non-zero trace id and non-zero span id.
  bool IsValid() const;
  bool IsSampled() const { return (trace_flags & kFlagSampled) != 0; }
  std::string TraceIDHex() const;  // 32 lower-case hex digits
  std::string SpanIDHex() const;   // 16
};

enum class SpanKind : uint8_t {
  kUnspecified = 0,
  kInternal = 1,
  kServer = 2,
  kClient = 3,
  kProducer = 4,
  kConsumer = 5,
};

using AttrValue = std::variant<bool, int64_t, double, std::string>;
struct Attribute {
  std::string key;
  AttrValue value;
};
inline Attribute StrAttr(std::string_view k, std::string_view v) {
  return {std::string(k), std::string(v)};
}
inline Attribute IntAttr(std::string_view k, int64_t v) { return {std::string(k), v}; }
inline Attribute FloatAttr(std::string_view k, double v) { return {std::string(k), v}; }
inline Attribute BoolAttr(std::string_view k, bool v) { return {std::string(k), v}; }
// The value as text: "true", "42", "0.5" (shortest form), or the string.
std::string AttrValueText(const AttrValue& v);

enum class StatusCode : uint8_t { kUnset, kError, kOk };
struct SpanStatus {
  StatusCode code = StatusCode::kUnset;
  std::string description;  // kept for kError only
};

struct SpanEvent {
  std::string name;
  Time time;
  std::vector<Attribute> attributes;
};

struct SpanLink {
  SpanContext context;
  std::vector<Attribute> attributes;
};

struct InstrumentationScope {
  std::string name;
  std::string version;
  std::string schema_url;
};

// Attributes describing the producing entity, with the semantic-conventions
// schema URL they follow. Keys are unique, kept sorted.
class Resource {
 public:
  Resource() = default;
  Resource(std::vector<Attribute> attributes, std::string schema_url);
  const std::vector<Attribute>& Attributes() const { return attributes_; }
  const std::string& SchemaURL() const { return schema_url_; }
  const AttrValue* Find(std::string_view key) const;

  // The SDK's own description of the process: telemetry.sdk.* and a
  // fallback service.name ("unknown_service:<program>").
  static Resource Default();
  // over's attributes win over base's. Two different non-empty schema URLs
  // conflict: "conflicting Schema URL: <a> and <b>".
  static Result<Resource> Merge(const Resource& base, const Resource& over);

 private:
  std::vector<Attribute> attributes_;
  std::string schema_url_;
};

// Everything an exporter sees of one finished span.
struct SpanData {
  std::string name;
  SpanContext span_context;
  SpanContext parent;  // invalid for a root span
  SpanKind kind = SpanKind::kInternal;
  Time start_time;
  Time end_time;
  std::vector<Attribute> attributes;
  std::vector<SpanEvent> events;
  std::vector<SpanLink> links;
  SpanStatus status;
  int dropped_attributes = 0;
  int dropped_events = 0;
  int dropped_links = 0;
  int child_span_count = 0;
  std::shared_ptr<const Resource> resource;
  InstrumentationScope scope;
};

// ---- samplers ----

enum class SamplingDecision : uint8_t { kDrop, kRecordOnly, kRecordAndSample };

struct SamplingParameters {
  // The parent's span context (invalid for a root span).
  SpanContext parent;
  TraceID trace_id{};
  std::string_view name;
  SpanKind kind = SpanKind::kInternal;
  const std::vector<Attribute>* attributes = nullptr;
  const std::vector<SpanLink>* links = nullptr;
};

struct SamplingResult {
  SamplingDecision decision = SamplingDecision::kDrop;
  std::vector<Attribute> attributes;  // added to the span
  std::string trace_state;            // the new span's trace state
};

// Called concurrently by every thread that starts spans.
class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual SamplingResult ShouldSample(const SamplingParameters& params) const = 0;
  virtual std::string Description() const = 0;
};

// "AlwaysOnSampler": record and sample every span.
std::shared_ptr<const Sampler> AlwaysSample();
// "AlwaysOffSampler": drop every span.
std::shared_ptr<const Sampler> NeverSample();
// "TraceIDRatioBased{<ratio>}": samples the fraction of trace ids, decided
// from the trace id alone (so every span of a trace agrees); 1 or more
// samples all, 0 or less none. The parent is not looked at.
std::shared_ptr<const Sampler> TraceIDRatioBased(double ratio);
// Follows a valid parent's sampled flag; root spans go to root.
std::shared_ptr<const Sampler> ParentBased(std::shared_ptr<const Sampler> root);

// Samples at most `rate` root spans a second (token bucket holding
// max(rate, 1) tokens, starting full); children follow their parent's flag
// without taking a token. Rate 0 samples no root span.
class RateLimitingSampler : public Sampler {
 public:
  // now: the bucket's clock (the steady clock when absent).
  explicit RateLimitingSampler(int64_t rate, RateLimiter::NowFunc now = nullptr);
  SamplingResult ShouldSample(const SamplingParameters& params) const override;
  // "RateLimitingSampler{rate=<rate>/s}"
  std::string Description() const override;

 private:
  mutable RateLimiter limiter_;
  int64_t rate_;
  std::shared_ptr<const Sampler> never_;
  std::shared_ptr<const Sampler> always_;
};
std::shared_ptr<RateLimitingSampler> NewRateLimitingSampler(int64_t rate,
                                                            RateLimiter::NowFunc now = nullptr);

// ---- exporters and processors ----

// Sends finished spans somewhere. Export calls come from one thread at a
// time (the processor's); both calls must return promptly once ctx ends.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual Status ExportSpans(const Context& ctx, std::span<const SpanData> spans) = 0;
  // Idempotent; later exports fail.
  virtual Status Shutdown(const Context& ctx) = 0;
};

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  // A span ended (called on the ending thread; must not block).
  virtual void OnEnd(SpanData span) = 0;
  virtual Status ForceFlush(const Context& ctx) = 0;
  // Exports what is queued and stops; within ctx's deadline. Does not shut
  // the exporter down. Effective once.
  virtual Status Shutdown(const Context& ctx) = 0;
};

struct BatchOptions {
  size_t max_queue_size = 2048;
  size_t max_export_batch_size = 512;
  // Longest a finished span waits before its batch is sent.
  std::chrono::nanoseconds batch_timeout = std::chrono::seconds(5);
  // Budget of one export call.
  std::chrono::nanoseconds export_timeout = std::chrono::seconds(30);
};

// Queues sampled spans and exports them in batches on its own thread. A full
// queue drops new spans (counted) rather than blocking; a failed export loses
// its batch (the failure goes to the error hook, if set).
class BatchSpanProcessor : public SpanProcessor {
 public:
  using ErrorHook = std::function<void(const Error&)>;
  BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions options,
                     ErrorHook on_error = nullptr);
  ~BatchSpanProcessor() override;
  void OnEnd(SpanData span) override;
  Status ForceFlush(const Context& ctx) override;
  Status Shutdown(const Context& ctx) override;
  uint64_t Dropped() const;
  const BatchOptions& Options() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// ---- spans, tracers, the provider ----

class Span {
 public:
  // A span that records nothing and has an invalid context.
  Span() = default;

  // False for dropped spans, spans of the no-op provider and ended spans.
  bool IsRecording() const;
  SpanContext Context() const;
  void SetName(std::string_view name) const;
  void SetAttribute(Attribute attr) const;
  void SetAttributes(std::vector<Attribute> attrs) const;
  void AddEvent(std::string_view name, std::vector<Attribute> attrs = {}) const;
  // An error description is kept only with kError; Ok is final.
  void SetStatus(StatusCode code, std::string_view description = "") const;
  // An "exception" event with the error's message; the status becomes
  // kError.
  void RecordError(const Error& err) const;
  // Effective once; later changes are ignored.
  void End() const;
  void End(Time end_time) const;

  struct Impl;

 private:
  friend class Tracer;
  friend Span SpanFromContext(const qmhub::Context& ctx);
  friend qmhub::Context ContextWithRemoteSpanContext(const qmhub::Context& ctx, SpanContext sc);
  std::shared_ptr<Impl> impl_;
  SpanContext nonrecording_;  // the context of a span without impl
};

struct StartOptions {
  SpanKind kind = SpanKind::kInternal;
  std::vector<Attribute> attributes = {};
  std::vector<SpanLink> links = {};
  std::optional<Time> start_time = {};
  // Ignore any parent in the context.
  bool new_root = false;
};

class TracerProvider;

class Tracer {
 public:
  Tracer() = default;  // a tracer of the no-op provider
  // A span whose parent is the span carried by ctx (if any).
  Span Start(const qmhub::Context& ctx, std::string_view name, StartOptions opts = {}) const;
  const InstrumentationScope& Scope() const { return scope_; }

 private:
  friend class TracerProvider;
  struct State;
  std::shared_ptr<State> state_;  // null: no-op
  InstrumentationScope scope_;
};

// ctx carrying span: spans started with the result become its children.
qmhub::Context ContextWithSpan(const qmhub::Context& ctx, const Span& span);
// A context carrying a span context received from another process.
qmhub::Context ContextWithRemoteSpanContext(const qmhub::Context& ctx, SpanContext sc);
// The span ctx carries, or a non-recording span with an invalid context.
Span SpanFromContext(const qmhub::Context& ctx);

class TracerProvider {
 public:
  struct Options {
    std::shared_ptr<const Sampler> sampler;  // absent: ParentBased(AlwaysSample())
    std::vector<std::shared_ptr<SpanProcessor>> processors = {};
    Resource resource = {};
  };
  static std::shared_ptr<TracerProvider> New(Options options);
  // Records nothing, exports nothing.
  static std::shared_ptr<TracerProvider> Noop();

  Tracer GetTracer(std::string_view name, std::string_view version = "",
                   std::string_view schema_url = "") const;
  bool IsNoop() const;
  const Resource& GetResource() const;
  std::shared_ptr<const Sampler> GetSampler() const;
  Status ForceFlush(const qmhub::Context& ctx) const;
  // Shuts every processor down (draining its queue) within ctx; afterwards
  // tracers start only non-recording spans. Effective once.
  Status Shutdown(const qmhub::Context& ctx) const;

  struct State;

 private:
  explicit TracerProvider(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;  // null: no-op
};

// The process-wide provider (initially the no-op one). Setting null restores
// the no-op provider.
void SetTracerProvider(std::shared_ptr<TracerProvider> provider);
std::shared_ptr<TracerProvider> GetTracerProvider();

}  // namespace qmhub::tracing
