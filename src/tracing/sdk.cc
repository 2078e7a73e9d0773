// Span contexts, resources, spans, tracers and the tracer provider.
#include "tracing/sdk.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>

#include "kit/encoding.h"
#include "kit/ids.h"
#include "kit/text.h"
#include "version/version.h"

namespace qmhub::tracing {

namespace {

// Per-span limits; what goes over is counted as dropped.
constexpr size_t kMaxAttributes = 128;
constexpr size_t kMaxEvents = 128;
constexpr size_t kMaxLinks = 128;

// An id of nothing but zero bytes means "no id" in W3C Trace Context, hence the checks in IsValid
// and fillNonZero.
template <size_t N>
bool allZero(const std::array<uint8_t, N>& a) {
  return std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; });
}

// One generator per thread, so drawing ids needs no lock. If FillRandom fails, the seed comes from
// random_device and the steady clock instead.
std::mt19937_64& idRandom() {
  thread_local std::mt19937_64 gen = [] {
    uint64_t seed[2] = {0, 0};
    if (!FillRandom(seed, sizeof(seed))) {
      seed[0] = std::random_device{}();
      seed[1] = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    // seed_seq keeps just 32 bits of each entry, so both 64-bit seeds are passed as two halves.
    std::seed_seq seq{seed[0], seed[0] >> 32, seed[1], seed[1] >> 32};
    return std::mt19937_64(seq);
  }();
  return gen;
}

// Fills eight bytes per draw, so a trace id takes two draws and a span id one. An all-zero result
// is drawn again, since it would make the span context invalid.
template <size_t N>
void fillNonZero(std::array<uint8_t, N>& out) {
  auto& gen = idRandom();
  do {
    for (size_t i = 0; i < N; i += 8) {
      uint64_t v = gen();
      std::memcpy(out.data() + i, &v, std::min<size_t>(8, N - i));
    }
  } while (allZero(out));
}

// A known key is overwritten in place even when the list is full. With 128 attributes present, a
// new key is dropped and counted, while an update still succeeds.
void putAttribute(std::vector<Attribute>& attrs, Attribute a, int* dropped) {
  for (auto& existing : attrs) {
    if (existing.key == a.key) {
      existing.value = std::move(a.value);
      return;
    }
  }
  if (attrs.size() >= kMaxAttributes) {
    ++*dropped;
    return;
  }
  attrs.push_back(std::move(a));
}

// Local spans and remote span contexts share this key, so whichever was put into a context last is
// the parent.
const ContextKey<Span> kSpanKey{"tracing.span"};

}  // namespace

bool SpanContext::IsValid() const { return !allZero(trace_id) && !allZero(span_id); }

std::string SpanContext::TraceIDHex() const {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(trace_id.data()), 16));
}

std::string SpanContext::SpanIDHex() const {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(span_id.data()), 8));
}

std::string AttrValueText(const AttrValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return FormatFloat(x);
        } else {
          return x;
        }
      },
      v);
}

// ---- Resource ----

Resource::Resource(std::vector<Attribute> attributes, std::string schema_url)
    : schema_url_(std::move(schema_url)) {
  // Later duplicates win, as when attributes are set one after another.
  for (auto& a : attributes) {
    auto it = std::find_if(attributes_.begin(), attributes_.end(),
                           [&](const Attribute& e) { return e.key == a.key; });
    if (it != attributes_.end()) {
      it->value = std::move(a.value);
    } else {
      attributes_.push_back(std::move(a));
    }
  }
  // Sorting waits until duplicates are merged, because the loop depends on input order to let the
  // later value win. Attributes b=1, a=2, b=3 end up as a=2, b=3.
  std::sort(attributes_.begin(), attributes_.end(),
            [](const Attribute& x, const Attribute& y) { return x.key < y.key; });
}

// The pointer leads into this resource's own storage and must not outlive it; null means the key
// is absent.
const AttrValue* Resource::Find(std::string_view key) const {
  for (const auto& a : attributes_) {
    if (a.key == key) return &a.value;
  }
  return nullptr;
}

Resource Resource::Default() {
  std::string program = "unknown_service";
  // Linux exposes the process name here. Where the file is missing or empty, the service name
  // stays "unknown_service".
  std::ifstream comm("/proc/self/comm");
  std::string name;
  if (comm && std::getline(comm, name) && !name.empty()) program += ":" + name;
  return Resource(
      {
          StrAttr("service.name", program),
          StrAttr("telemetry.sdk.language", "cpp"),
          StrAttr("telemetry.sdk.name", "qmhub"),
          StrAttr("telemetry.sdk.version", version::Version),
      },
      "");
}

Result<Resource> Resource::Merge(const Resource& base, const Resource& over) {
  std::string schema = base.schema_url_;
  if (schema.empty()) {
    schema = over.schema_url_;
  } else if (!over.schema_url_.empty() && over.schema_url_ != base.schema_url_) {
    return Unexpected(
        Errorf("conflicting Schema URL: {} and {}", base.schema_url_, over.schema_url_));
  }
  // The order matters: over's attributes are appended after base's, and the constructor lets the
  // later duplicate win.
  std::vector<Attribute> attrs = base.attributes_;
  attrs.insert(attrs.end(), over.attributes_.begin(), over.attributes_.end());
  return Resource(std::move(attrs), std::move(schema));
}

// ---- provider state ----

struct TracerProvider::State {
  std::shared_ptr<const Sampler> sampler;
  std::vector<std::shared_ptr<SpanProcessor>> processors;
  std::shared_ptr<const Resource> resource;
  std::atomic<bool> shut_down{false};
  std::mutex shutdown_mu;
};

struct Tracer::State {
  std::shared_ptr<TracerProvider::State> provider;
};

// ---- Span ----

struct Span::Impl {
  std::shared_ptr<TracerProvider::State> provider;
  SpanContext context;
  bool sampled = false;

  std::mutex mu;
  bool ended = false;
  SpanData data;

  void childStarted() {
    std::lock_guard lk(mu);
    // A child started after its parent ended is not counted, as the parent's data has already
    // left.
    if (!ended) ++data.child_span_count;
  }
};

bool Span::IsRecording() const {
  if (!impl_) return false;
  std::lock_guard lk(impl_->mu);
  return !impl_->ended;
}

SpanContext Span::Context() const { return impl_ ? impl_->context : nonrecording_; }

void Span::SetName(std::string_view name) const {
  if (!impl_) return;
  std::lock_guard lk(impl_->mu);
  if (!impl_->ended) impl_->data.name = std::string(name);
}

void Span::SetAttribute(Attribute attr) const {
  if (!impl_) return;
  std::lock_guard lk(impl_->mu);
  if (!impl_->ended) {
    putAttribute(impl_->data.attributes, std::move(attr), &impl_->data.dropped_attributes);
  }
}

void Span::SetAttributes(std::vector<Attribute> attrs) const {
  if (!impl_) return;
  std::lock_guard lk(impl_->mu);
  if (impl_->ended) return;
  for (auto& a : attrs) {
    putAttribute(impl_->data.attributes, std::move(a), &impl_->data.dropped_attributes);
  }
}

void Span::AddEvent(std::string_view name, std::vector<Attribute> attrs) const {
  if (!impl_) return;
  // Taken before the lock, so waiting for another thread does not shift the event's time.
  Time now = Time::Now();
  std::lock_guard lk(impl_->mu);
  if (impl_->ended) return;
  // The first 128 events are kept and later ones are counted. An event's own attributes are stored
  // as given, without a limit or merging of keys.
  if (impl_->data.events.size() >= kMaxEvents) {
    ++impl_->data.dropped_events;
    return;
  }
  impl_->data.events.push_back(SpanEvent{std::string(name), now, std::move(attrs)});
}

void Span::SetStatus(StatusCode code, std::string_view description) const {
  if (!impl_) return;
  std::lock_guard lk(impl_->mu);
  if (impl_->ended) return;
  SpanStatus& st = impl_->data.status;
  // After kError "x", then kOk, then kError "y", the status is kOk with an empty description. A
  // later kError does replace an earlier one.
  if (st.code == StatusCode::kOk) return;  // Ok is final
  if (code == StatusCode::kUnset) return;
  st.code = code;
  st.description = code == StatusCode::kError ? std::string(description) : std::string();
}

// Takes the lock twice, once for the event and once for the status. On a span already set to kOk
// the event is added but the status stays.
void Span::RecordError(const Error& err) const {
  AddEvent("exception", {StrAttr("exception.message", err.message())});
  SetStatus(StatusCode::kError, err.message());
}

void Span::End() const { End(Time::Now()); }

void Span::End(Time end_time) const {
  if (!impl_) return;
  SpanData out;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->ended) return;
    impl_->ended = true;
    impl_->data.end_time = end_time;
    // The data is moved out under the lock and the processors run after its release, so OnEnd
    // never runs with this span's lock held. Of two concurrent End calls, the second sees ended
    // and returns.
    out = std::move(impl_->data);
  }
  // A record-only span gets this far but is not handed to the processors, and neither is a span
  // ending after shutdown.
  if (!impl_->sampled || impl_->provider->shut_down.load()) return;
  const auto& procs = impl_->provider->processors;
  for (size_t i = 0; i < procs.size(); ++i) {
    // The last processor receives the data by move; those before it need copies.
    if (i + 1 == procs.size()) {
      procs[i]->OnEnd(std::move(out));
    } else {
      procs[i]->OnEnd(out);
    }
  }
}

// ---- context ----

qmhub::Context ContextWithSpan(const qmhub::Context& ctx, const Span& span) {
  return WithValue(ctx, kSpanKey, span);
}

qmhub::Context ContextWithRemoteSpanContext(const qmhub::Context& ctx, SpanContext sc) {
  sc.remote = true;
  Span s;
  s.nonrecording_ = std::move(sc);
  return WithValue(ctx, kSpanKey, s);
}

Span SpanFromContext(const qmhub::Context& ctx) {
  const Span* s = ctx.Value(kSpanKey);
  return s ? *s : Span();
}

// ---- Tracer ----

Span Tracer::Start(const qmhub::Context& ctx, std::string_view name, StartOptions opts) const {
  Span parent_span = opts.new_root ? Span() : SpanFromContext(ctx);
  SpanContext parent = parent_span.Context();
  // A context with just one of its two ids is reset completely, so its flags or trace state cannot
  // leak into the new root span.
  if (!parent.IsValid()) parent = SpanContext{};

  if (!state_ || state_->provider->shut_down.load()) {
    // Nothing is recorded; the parent's context travels on unchanged.
    Span s;
    s.nonrecording_ = parent;
    return s;
  }
  TracerProvider::State& prov = *state_->provider;

  SpanContext sc;
  // A child stays in its parent's trace; a root span opens a new one. The span id is fresh in both
  // cases.
  if (parent.IsValid()) {
    sc.trace_id = parent.trace_id;
  } else {
    fillNonZero(sc.trace_id);
  }
  fillNonZero(sc.span_id);

  SamplingParameters params;
  params.parent = parent;
  params.trace_id = sc.trace_id;
  params.name = name;
  params.kind = opts.kind;
  // The sampler sees pointers into opts, so it must run before the attributes and links are moved
  // into the span further down.
  params.attributes = &opts.attributes;
  params.links = &opts.links;
  SamplingResult decision = prov.sampler->ShouldSample(params);
  sc.trace_state = decision.trace_state;
  // Only the sampled bit follows the decision; the parent's other flag bits are kept. A parent
  // with 0x03 gives a dropped child 0x02.
  sc.trace_flags = decision.decision == SamplingDecision::kRecordAndSample
                       ? static_cast<uint8_t>(parent.trace_flags | kFlagSampled)
                       : static_cast<uint8_t>(parent.trace_flags & ~kFlagSampled);

  Span s;
  // A dropped span still carries its new ids with the sampled bit clear, so its children join the
  // same trace and parent-based samplers drop them too.
  if (decision.decision == SamplingDecision::kDrop) {
    s.nonrecording_ = sc;
    return s;
  }
  auto impl = std::make_shared<Span::Impl>();
  impl->provider = state_->provider;
  impl->context = sc;
  impl->sampled = decision.decision == SamplingDecision::kRecordAndSample;
  SpanData& d = impl->data;
  d.name = std::string(name);
  d.span_context = sc;
  d.parent = parent;
  d.kind = opts.kind == SpanKind::kUnspecified ? SpanKind::kInternal : opts.kind;
  d.start_time = opts.start_time.value_or(Time::Now());
  for (auto& a : opts.attributes) putAttribute(d.attributes, std::move(a), &d.dropped_attributes);
  // Added after the caller's attributes, so the sampler's value wins on an equal key.
  for (auto& a : decision.attributes) {
    putAttribute(d.attributes, std::move(a), &d.dropped_attributes);
  }
  for (auto& l : opts.links) {
    if (d.links.size() >= kMaxLinks) {
      ++d.dropped_links;
      continue;
    }
    d.links.push_back(std::move(l));
  }
  d.resource = prov.resource;
  d.scope = scope_;
  // Counted only in a recording parent of this process; a remote or dropped parent has no Impl to
  // count in.
  if (parent_span.impl_ && parent.IsValid() && !parent.remote) {
    parent_span.impl_->childStarted();
  }
  s.impl_ = std::move(impl);
  return s;
}

// ---- TracerProvider ----

TracerProvider::TracerProvider(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<TracerProvider> TracerProvider::New(Options options) {
  auto st = std::make_shared<State>();
  st->sampler = options.sampler ? std::move(options.sampler) : ParentBased(AlwaysSample());
  st->processors = std::move(options.processors);
  // Null processors are removed here, so the later loops can call through the pointers unchecked.
  std::erase(st->processors, nullptr);
  // Every recording span of this provider points to this one object. The OTLP exporters group
  // spans by resource address, so a copy per span would split the groups.
  st->resource = std::make_shared<const Resource>(std::move(options.resource));
  return std::shared_ptr<TracerProvider>(new TracerProvider(std::move(st)));
}

std::shared_ptr<TracerProvider> TracerProvider::Noop() {
  static const std::shared_ptr<TracerProvider> noop(new TracerProvider(nullptr));
  return noop;
}

Tracer TracerProvider::GetTracer(std::string_view name, std::string_view version,
                                 std::string_view schema_url) const {
  Tracer t;
  t.scope_ = InstrumentationScope{std::string(name), std::string(version), std::string(schema_url)};
  // The tracer keeps the state, not the provider object, alive. A no-op provider leaves state_
  // null, which Start tests for.
  if (state_) t.state_ = std::make_shared<Tracer::State>(Tracer::State{state_});
  return t;
}

bool TracerProvider::IsNoop() const { return state_ == nullptr; }

const Resource& TracerProvider::GetResource() const {
  static const Resource empty;
  return state_ ? *state_->resource : empty;
}

std::shared_ptr<const Sampler> TracerProvider::GetSampler() const {
  return state_ ? state_->sampler : NeverSample();
}

// A failing processor does not stop the loop; the remaining ones are still flushed and the errors
// are joined.
Status TracerProvider::ForceFlush(const qmhub::Context& ctx) const {
  if (!state_) return Ok();
  std::vector<Error> errs;
  for (const auto& p : state_->processors) {
    if (auto st = p->ForceFlush(ctx); !st) errs.push_back(st.error());
  }
  if (errs.empty()) return Ok();
  return Unexpected(Join(std::move(errs)));
}

Status TracerProvider::Shutdown(const qmhub::Context& ctx) const {
  if (!state_) return Ok();
  // Held until the processors are done, so a concurrent second caller waits for the first and then
  // gets Ok; errors go to the first caller alone.
  std::lock_guard lk(state_->shutdown_mu);
  // Set before the processors stop, so spans ending from here on are not handed to them.
  if (state_->shut_down.exchange(true)) return Ok();
  std::vector<Error> errs;
  for (const auto& p : state_->processors) {
    if (auto st = p->Shutdown(ctx); !st) errs.push_back(st.error());
  }
  if (errs.empty()) return Ok();
  return Unexpected(Join(std::move(errs)));
}

namespace {
std::mutex g_provider_mu;
std::shared_ptr<TracerProvider> g_provider;
}  // namespace

// Affects later GetTracerProvider calls only. Tracers already obtained keep their old provider's
// state, and the old provider is not shut down here.
void SetTracerProvider(std::shared_ptr<TracerProvider> provider) {
  std::lock_guard lk(g_provider_mu);
  g_provider = std::move(provider);
}

// Returns an owning pointer, so the provider stays alive for the caller even if another thread
// replaces it.
std::shared_ptr<TracerProvider> GetTracerProvider() {
  std::lock_guard lk(g_provider_mu);
  return g_provider ? g_provider : TracerProvider::Noop();
}

}  // namespace qmhub::tracing
