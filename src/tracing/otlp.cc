// The OTLP exporters (gRPC and HTTP) and the span-to-protobuf conversion.
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <map>
#include <tuple>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "tracing/curl_post.h"
#include "tracing/exporters.h"

namespace qmhub::tracing {

namespace {

namespace pbc = opentelemetry::proto::common::v1;
namespace pbt = opentelemetry::proto::trace::v1;
namespace pbs = opentelemetry::proto::collector::trace::v1;

std::string bytesOf(const uint8_t* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// The visitor picks the setter by the exact type held, so a bool is never sent as an integer;
// std::string is what remains for the last branch. The setters belong to a protobuf oneof, so
// false, 0 and an empty string still go out as values that are set.
void setValue(const AttrValue& v, pbc::AnyValue* out) {
  std::visit(
      [out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          out->set_bool_value(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out->set_int_value(x);
        } else if constexpr (std::is_same_v<T, double>) {
          out->set_double_value(x);
        } else {
          out->set_string_value(x);
        }
      },
      v);
}

template <class RepeatedKV>
void addAttributes(const std::vector<Attribute>& attrs, RepeatedKV* out) {
  for (const auto& a : attrs) {
    pbc::KeyValue* kv = out->Add();
    kv->set_key(a.key);
    setValue(a.value, kv->mutable_value());
  }
}

uint64_t unixNano(const Time& t) { return static_cast<uint64_t>(t.UnixNano()); }

// Copies one finished span into its protobuf form. Ids travel as raw bytes, 16 for the trace and 8
// for the span, not as hex text. A root span has an invalid parent, and its parent id stays unset,
// which is how OTLP marks a root.
void fillSpan(const SpanData& s, pbt::Span* out) {
  out->set_trace_id(bytesOf(s.span_context.trace_id.data(), 16));
  out->set_span_id(bytesOf(s.span_context.span_id.data(), 8));
  out->set_trace_state(s.span_context.trace_state);
  if (s.parent.IsValid()) out->set_parent_span_id(bytesOf(s.parent.span_id.data(), 8));
  // Low byte: the trace flags; bits 8 and 9: whether the parent is known to
  // be remote.
  uint32_t flags = s.span_context.trace_flags | 0x100u;
  // Bit 8 says that the remote bit carries information, and bit 9 is the answer. A sampled span
  // (0x01) gives 0x101 under a local parent or as a root, and 0x301 under a remote parent.
  if (s.parent.IsValid() && s.parent.remote) flags |= 0x200u;
  out->set_flags(flags);
  out->set_name(s.name);
  // The plain cast works because SpanKind numbers its values as OTLP does, from 0 for unspecified
  // to 5 for consumer. Renumbering either side would need a mapping here.
  out->set_kind(static_cast<pbt::Span::SpanKind>(static_cast<int>(s.kind)));
  out->set_start_time_unix_nano(unixNano(s.start_time));
  out->set_end_time_unix_nano(unixNano(s.end_time));
  addAttributes(s.attributes, out->mutable_attributes());
  out->set_dropped_attributes_count(static_cast<uint32_t>(s.dropped_attributes));
  for (const auto& e : s.events) {
    pbt::Span::Event* pe = out->add_events();
    pe->set_time_unix_nano(unixNano(e.time));
    pe->set_name(e.name);
    addAttributes(e.attributes, pe->mutable_attributes());
  }
  out->set_dropped_events_count(static_cast<uint32_t>(s.dropped_events));
  for (const auto& l : s.links) {
    pbt::Span::Link* pl = out->add_links();
    pl->set_trace_id(bytesOf(l.context.trace_id.data(), 16));
    pl->set_span_id(bytesOf(l.context.span_id.data(), 8));
    pl->set_trace_state(l.context.trace_state);
    addAttributes(l.attributes, pl->mutable_attributes());
    // Same bit layout as the span's flags, but bit 9 here speaks of the linked context itself.
    pl->set_flags(l.context.trace_flags | 0x100u | (l.context.remote ? 0x200u : 0u));
  }
  out->set_dropped_links_count(static_cast<uint32_t>(s.dropped_links));
  pbt::Status* st = out->mutable_status();
  // The codes are mapped by name because the numbers differ: StatusCode has kError = 1 and kOk =
  // 2, while OTLP has Ok = 1 and Error = 2. A cast would swap the two. The message is sent for
  // errors alone.
  switch (s.status.code) {
    case StatusCode::kUnset:
      st->set_code(pbt::Status::STATUS_CODE_UNSET);
      break;
    case StatusCode::kOk:
      st->set_code(pbt::Status::STATUS_CODE_OK);
      break;
    case StatusCode::kError:
      st->set_code(pbt::Status::STATUS_CODE_ERROR);
      st->set_message(s.status.description);
      break;
  }
}

// Builds the nested resource, scope, span layout in one pass, keeping the input order inside a
// group. The maps hold pointers into req; they stay good while more groups are added, because a
// repeated message field allocates its elements separately.
void buildRequest(std::span<const SpanData> spans, pbs::ExportTraceServiceRequest* req) {
  // Spans of one resource (shared by identity) go together, and within it
  // spans of one scope.
  std::map<const Resource*, pbt::ResourceSpans*> by_resource;
  std::map<std::tuple<const Resource*, std::string, std::string, std::string>, pbt::ScopeSpans*>
      by_scope;
  for (const SpanData& s : spans) {
    const Resource* r = s.resource.get();
    // A reference to the map's slot: a null pointer means the group is new, and assigning rs below
    // also stores it for later spans.
    pbt::ResourceSpans*& rs = by_resource[r];
    if (rs == nullptr) {
      rs = req->add_resource_spans();
      // Spans without a resource share one group under the null key, with its resource left unset.
      if (r != nullptr) {
        addAttributes(r->Attributes(), rs->mutable_resource()->mutable_attributes());
        rs->set_schema_url(r->SchemaURL());
      }
    }
    // The resource is part of the key because scope groups are nested in a resource group. The
    // same scope under two resources needs two entries, or spans would land under the wrong
    // resource.
    auto key = std::make_tuple(r, s.scope.name, s.scope.version, s.scope.schema_url);
    pbt::ScopeSpans*& ss = by_scope[key];
    if (ss == nullptr) {
      ss = rs->add_scope_spans();
      ss->mutable_scope()->set_name(s.scope.name);
      ss->mutable_scope()->set_version(s.scope.version);
      ss->set_schema_url(s.scope.schema_url);
    }
    fillSpan(s, ss->add_spans());
  }
}

// Turns the tighter of the export time-out and the context's remaining time into an absolute
// deadline. With a time-out of 10 s and 3 s remaining, the result is now + 3 s; an overdue context
// gives now, never a past moment.
std::chrono::system_clock::time_point systemDeadline(const Context& ctx,
                                                     std::chrono::nanoseconds timeout) {
  auto d = timeout;
  if (auto rem = ctx.Remaining(); rem && *rem < d) d = *rem;
  if (d < std::chrono::nanoseconds::zero()) d = std::chrono::nanoseconds::zero();
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

std::string stripScheme(std::string endpoint) {
  for (std::string_view scheme : {"http://", "https://", "dns:///"}) {
    if (endpoint.starts_with(scheme)) return endpoint.substr(scheme.size());
  }
  return endpoint;
}

class OtlpGrpcExporter : public SpanExporter {
 public:
  explicit OtlpGrpcExporter(OtlpGrpcOptions o) : o_(std::move(o)) {
    std::shared_ptr<grpc::ChannelCredentials> creds;
    if (o_.insecure) {
      creds = grpc::InsecureChannelCredentials();
    } else {
      // gRPC's TLS never negotiates below 1.2; the roots are the system's.
      creds = grpc::SslCredentials(grpc::SslCredentialsOptions());
    }
    // Creating a channel does not connect, so an unreachable peer shows up as a failed export and
    // not here.
    channel_ = grpc::CreateChannel(stripScheme(o_.endpoint), creds);
    stub_ = pbs::TraceService::NewStub(channel_);
  }

  Status ExportSpans(const Context& ctx, std::span<const SpanData> spans) override {
    if (shut_.load()) return Unexpected(Error("otlp_grpc: exporter is shut down"));
    if (spans.empty()) return Ok();
    // Checked before the conversion, so a context that is already done costs no request building.
    if (ctx.Done()) return Unexpected(Wrap(ctx.Err(), "otlp_grpc: export"));
    pbs::ExportTraceServiceRequest req;
    buildRequest(spans, &req);
    pbs::ExportTraceServiceResponse resp;
    grpc::ClientContext cc;
    cc.set_deadline(systemDeadline(ctx, o_.timeout));
    // The deadline covers time running out, and this callback covers a cancel during the blocking
    // call below. It holds the address of cc, so reg must be declared after cc and thus be
    // destroyed before it.
    auto reg = ctx.OnDone([&cc] { cc.TryCancel(); });
    grpc::Status st = stub_->Export(&cc, req, &resp);
    if (!st.ok()) {
      return Unexpected(Errorf("otlp_grpc: export: rpc error: code = {} desc = {}",
                               static_cast<int>(st.error_code()), st.error_message()));
    }
    // A call can succeed while the collector refuses part of the batch. That counts as a failed
    // export; a partial-success message with zero rejected spans is a mere warning and is ignored.
    if (resp.has_partial_success() && resp.partial_success().rejected_spans() > 0) {
      return Unexpected(Errorf("otlp_grpc: export: {} spans rejected: {}",
                               resp.partial_success().rejected_spans(),
                               resp.partial_success().error_message()));
    }
    return Ok();
  }

  Status Shutdown(const Context&) override {
    // Only blocks later exports; a call already past the check in ExportSpans runs on.
    shut_.store(true);
    return Ok();
  }

 private:
  OtlpGrpcOptions o_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pbs::TraceService::Stub> stub_;
  std::atomic<bool> shut_{false};
};

class OtlpHttpExporter : public SpanExporter {
 public:
  OtlpHttpExporter(OtlpHttpOptions o, std::string url) : o_(std::move(o)), url_(std::move(url)) {}

  Status ExportSpans(const Context& ctx, std::span<const SpanData> spans) override {
    if (shut_.load()) return Unexpected(Error("otlp_http: exporter is shut down"));
    if (spans.empty()) return Ok();
    std::string body = EncodeOtlpTraces(spans);
    auto res = detail::Post(ctx, url_, "application/x-protobuf", body, o_.timeout);
    if (!res) return Unexpected(Wrap(res.error(), "otlp_http: export"));
    // Any 2xx answer counts as success. The response body is not parsed, so a partial success
    // reported there is not noticed.
    if (res->status < 200 || res->status > 299) {
      return Unexpected(Errorf("otlp_http: export: {} answered HTTP {}", url_, res->status));
    }
    return Ok();
  }

  Status Shutdown(const Context&) override {
    shut_.store(true);
    return Ok();
  }

 private:
  OtlpHttpOptions o_;
  std::string url_;
  std::atomic<bool> shut_{false};
};

}  // namespace

// Shares buildRequest with the gRPC exporter, so both transports send the same message. No spans
// give an empty string, as a message without fields serializes to nothing.
std::string EncodeOtlpTraces(std::span<const SpanData> spans) {
  pbs::ExportTraceServiceRequest req;
  buildRequest(spans, &req);
  return req.SerializeAsString();
}

Result<std::shared_ptr<SpanExporter>> NewOtlpGrpcExporter(OtlpGrpcOptions options) {
  if (options.endpoint.empty()) return Unexpected(Error("otlp_grpc: endpoint must not be empty"));
  return std::shared_ptr<SpanExporter>(std::make_shared<OtlpGrpcExporter>(std::move(options)));
}

Result<std::shared_ptr<SpanExporter>> NewOtlpHttpExporter(OtlpHttpOptions options) {
  if (options.endpoint.empty()) return Unexpected(Error("otlp_http: endpoint must not be empty"));
  std::string url;
  // An endpoint with a scheme keeps it, and the insecure option is then not consulted.
  if (options.endpoint.find("://") != std::string::npos) {
    if (!detail::HasSchemeAndHost(options.endpoint)) {
      return Unexpected(Errorf("otlp_http: invalid endpoint \"{}\"", options.endpoint));
    }
    url = options.endpoint;
    // A URL with a path of its own is taken as the full target.
    size_t host_at = url.find("://") + 3;
    // The search starts behind "://", or it would find the slashes of the scheme itself.
    size_t path_at = url.find('/', host_at);
    if (path_at == std::string::npos || path_at + 1 == url.size()) {
      if (path_at != std::string::npos) url.pop_back();
      url += "/v1/traces";
    }
  } else {
    url = (options.insecure ? "http://" : "https://") + options.endpoint + "/v1/traces";
  }
  return std::shared_ptr<SpanExporter>(
      std::make_shared<OtlpHttpExporter>(std::move(options), std::move(url)));
}

}  // namespace qmhub::tracing
