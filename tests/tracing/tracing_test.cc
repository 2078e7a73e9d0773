/*
 * Builds tracing providers, sends spans through them and checks what arrives at a collector, a
 * file or a test exporter. Loopback fakes play the collectors: one over gRPC, one over HTTP and
 * one that doesn't answer. emitTwoSpans supplies the common input, and because enabled sets an
 * hour between flushes, spans leave at Shutdown, so a test must shut the provider down before
 * reading what the fake kept. Sampler tests mostly call ShouldSample directly, with a hand-moved
 * clock for rate limits. Batch processor tests hold the exporter at a gate to make queue counts
 * exact.
 */
#include "tracing/tracing.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "http/http.h"
#include "kit/ids.h"
#include "kit/json_value.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "tracing/exporters.h"

namespace qmhub::tracing {
namespace {

using namespace std::chrono_literals;
namespace pbs = opentelemetry::proto::collector::trace::v1;
namespace pbc = opentelemetry::proto::common::v1;

// ---- fakes ----

// An in-process OTLP collector over gRPC that keeps every request.
class FakeCollector : public pbs::TraceService::Service {
 public:
  FakeCollector() {
    grpc::ServerBuilder b;
    // Port 0 lets the system pick a free port, and gRPC stores the choice in port_ when the server
    // starts, so Endpoint is meaningful once the constructor is done.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  // A deadline of now cancels calls still running instead of waiting for them. The shutdown has to
  // happen here because mu_ and requests_, which Export uses, are destroyed before server_.
  ~FakeCollector() override { server_->Shutdown(std::chrono::system_clock::now()); }

  grpc::Status Export(grpc::ServerContext*, const pbs::ExportTraceServiceRequest* req,
                      pbs::ExportTraceServiceResponse*) override {
    std::lock_guard lk(mu_);
    // Stores a copy, since the request belongs to the call and is gone after it returns.
    requests_.push_back(*req);
    return grpc::Status::OK;
  }
  // Returns a copy made under the lock, so a test can inspect it while the server is still
  // running.
  std::vector<pbs::ExportTraceServiceRequest> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  // Guards requests_, which server threads write and the test reads.
  std::mutex mu_;
  std::vector<pbs::ExportTraceServiceRequest> requests_;
};

// An HTTP server keeping every POST (path, content type, body).
class FakeHTTPCollector {
 public:
  struct Post {
    std::string path, content_type, body;
  };
  FakeHTTPCollector() {
    // The handler captures this, so the object must stay at one address for as long as the server
    // runs.
    auto s = http::Server::New(
        [this](http::Request& req, http::Response& res) {
          std::lock_guard lk(mu_);
          posts_.push_back(Post{req.path, req.Header("Content-Type"), req.body});
          // Answers success, so the exporter has no reason to treat the delivery as failed.
          res.status = 200;
        },
        http::ServerOptions{});
    // EXPECT and not ASSERT, because ASSERT returns from the function and can't be used in a
    // constructor.
    EXPECT_TRUE(s);
    srv_ = std::move(*s);
    EXPECT_TRUE(srv_->Start());
  }
  std::vector<Post> Posts() {
    std::lock_guard lk(mu_);
    return posts_;
  }
  std::string Addr() const { return srv_->Addr(); }

 private:
  std::unique_ptr<http::Server> srv_;
  std::mutex mu_;
  std::vector<Post> posts_;
};

// A TCP port that takes connections into its backlog and never answers.
class SilentPort {
 public:
  SilentPort() {
    // accept is not called on this socket. The kernel completes the handshake by itself, so a
    // client connects normally and then waits for a reply that doesn't come.
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    // The address was zeroed, so the port is 0 and bind picks a free one.
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof(a);
    // Reads back the port that bind chose. It is stored in network byte order, hence ntohs.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { close(fd_); }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

Options enabled(std::string exporter, std::string endpoint) {
  Options o;
  o.Enabled = true;
  o.Exporter = std::move(exporter);
  o.Endpoint = std::move(endpoint);
  // The fakes serve plain text, so a client insisting on TLS couldn't talk to them.
  o.Insecure = true;
  // Records both test spans, which keeps the expected counts exact.
  o.Sampler = "always_on";
  o.FlushInterval = 1h;  // spans leave at shutdown, not on a timer
  return o;
}

// Takes the first match. A key that is absent gives "<missing>", which differs from an attribute
// present but empty. A value that isn't a string reads as empty, as protobuf does for an unset
// choice.
std::string attrString(const google::protobuf::RepeatedPtrField<pbc::KeyValue>& kvs,
                       const std::string& key) {
  for (const auto& kv : kvs) {
    if (kv.key() == key) return kv.value().string_value();
  }
  return "<missing>";
}

// Ends a root span and a child under the provider's tracer.
void emitTwoSpans(const Provider& p) {
  Tracer t = p.TracerProvider()->GetTracer("qmhub/test", "1.2.3");
  Span root = t.Start(Context::Background(), "root", {.kind = SpanKind::kServer});
  root.SetAttribute(IntAttr("answer", 42));
  // The parent travels in the context. The tracer is handed root explicitly, and without that the
  // child would start a trace of its own.
  Span child = t.Start(ContextWithSpan(Context::Background(), root), "child");
  child.AddEvent("tick", {StrAttr("k", "v")});
  child.SetStatus(StatusCode::kError, "broken");
  // The child must end before the root: spans are exported in the order they end, and the tests
  // read the child at index 0 and the root at index 1.
  child.End();
  root.End();
}

// ---- provider assembly ----

TEST(Provider, DisabledAndAbsentProvidersRecordNothing) {
  // Default options leave tracing disabled. New still succeeds, so callers need no special case
  // for it.
  auto p = New(nullptr, Options{});
  ASSERT_TRUE(p);
  // A default-constructed Provider must act like a disabled one: its tracer hands out spans that
  // record nothing and have no valid ids, and Shutdown succeeds.
  for (const Provider& prov : {*p, Provider{}}) {
    EXPECT_TRUE(prov.TracerProvider()->IsNoop());
    Span s = prov.TracerProvider()->GetTracer("x").Start(Context::Background(), "op");
    EXPECT_FALSE(s.IsRecording());
    EXPECT_FALSE(s.Context().IsValid());
    s.End();
    EXPECT_TRUE(prov.Shutdown(Context::Background()));
  }
  // The process-wide provider is the no-op one until one is set.
  EXPECT_TRUE(GetTracerProvider()->IsNoop());
}

TEST(Provider, RefusesUnknownNames) {
  // Names match exactly, case included, so "OTLP_GRPC" is refused. The messages are compared whole
  // because each layer adds its own prefix, which tells an exporter failure from a sampler
  // failure. The last row has a known exporter but an endpoint without a scheme.
  struct Case {
    const char* exporter;
    const char* sampler;
    const char* endpoint;
    const char* error;
  } cases[] = {
      {"OTLP_GRPC", "always_on", "127.0.0.1:1",
       "tracing: build exporter: tracing: unknown exporter \"OTLP_GRPC\""},
      {"stdout", "adaptive", "", "tracing: build sampler: tracing: unknown sampler \"adaptive\""},
      {"zipkin", "always_on", "localhost:9411",
       "tracing: build exporter: zipkin: invalid collector URL \"localhost:9411\": a scheme and "
       "a host are required"},
  };
  for (const auto& c : cases) {
    Options o = enabled(c.exporter, c.endpoint);
    o.Sampler = c.sampler;
    auto p = New(nullptr, o);
    ASSERT_FALSE(p) << c.exporter;
    EXPECT_EQ(p.error().message(), c.error);
  }
}

TEST(Provider, ResourceNamesTheServiceAndAFreshInstance) {
  auto a = NewResource("qmhub-server");
  auto b = NewResource("qmhub-server");
  ASSERT_TRUE(a && b);
  // Both resources carry the same service attributes. What tells them apart is the instance id,
  // compared after the loop.
  for (const Resource* r : {&*a, &*b}) {
    EXPECT_EQ(AttrValueText(*r->Find("service.name")), "qmhub-server");
    EXPECT_EQ(AttrValueText(*r->Find("service.version")), "0.5.0");
    EXPECT_EQ(r->SchemaURL(), "https://opentelemetry.io/schemas/1.40.0");
    // Find returns a pointer that is null for an absent key, so this checks presence without
    // fixing the value.
    ASSERT_NE(r->Find("telemetry.sdk.language"), nullptr);
  }
  std::string ia = AttrValueText(*a->Find("service.instance.id"));
  EXPECT_TRUE(IsValidUUID(ia));
  EXPECT_NE(ia, AttrValueText(*b->Find("service.instance.id")));

  // Two different schema URLs can't be reconciled, so the merge fails and names both in argument
  // order.
  auto conflict = Resource::Merge(Resource({}, "https://x/1"), Resource({}, "https://x/2"));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(), "conflicting Schema URL: https://x/1 and https://x/2");
}

// ---- exporters end to end ----

TEST(Export, OtlpGrpcCollectorReceivesSpansWithTheResource) {
  // Declared before the provider, so the collector is still there when the provider is destroyed.
  FakeCollector collector;
  auto p = New(nullptr, enabled("otlp_grpc", collector.Endpoint()));
  ASSERT_TRUE(p) << p.error().message();
  emitTwoSpans(*p);
  // Drives the pending batch out. Reading the requests before this would most likely find none.
  ASSERT_TRUE(p->Shutdown(Context::Background()));

  auto reqs = collector.Requests();
  // Both spans share one batch, one resource and one scope, hence the single entry at each level.
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_EQ(reqs[0].resource_spans_size(), 1);
  const auto& rs = reqs[0].resource_spans(0);
  EXPECT_EQ(attrString(rs.resource().attributes(), "service.name"), "qmhub-server");
  EXPECT_EQ(attrString(rs.resource().attributes(), "service.version"), "0.5.0");
  EXPECT_TRUE(IsValidUUID(attrString(rs.resource().attributes(), "service.instance.id")));
  EXPECT_EQ(rs.schema_url(), kSchemaURL);
  ASSERT_EQ(rs.scope_spans_size(), 1);
  const auto& ss = rs.scope_spans(0);
  EXPECT_EQ(ss.scope().name(), "qmhub/test");
  EXPECT_EQ(ss.scope().version(), "1.2.3");
  ASSERT_EQ(ss.spans_size(), 2);
  const auto& child = ss.spans(0);  // ended first
  const auto& root = ss.spans(1);
  EXPECT_EQ(root.name(), "root");
  EXPECT_EQ(root.kind(), opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER);
  EXPECT_TRUE(root.parent_span_id().empty());
  // Ids travel as raw bytes in OTLP, so a trace id is 16 long here, against 32 hex digits in the
  // Zipkin document.
  EXPECT_EQ(root.trace_id().size(), 16u);
  EXPECT_EQ(root.attributes(0).key(), "answer");
  EXPECT_EQ(root.attributes(0).value().int_value(), 42);
  EXPECT_EQ(child.trace_id(), root.trace_id());
  EXPECT_EQ(child.parent_span_id(), root.span_id());
  EXPECT_EQ(child.status().code(), opentelemetry::proto::trace::v1::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(child.status().message(), "broken");
  ASSERT_EQ(child.events_size(), 1);
  EXPECT_EQ(child.events(0).name(), "tick");
  // The child was started after the root and ended before it, so its times must lie within the
  // root's.
  EXPECT_LE(root.start_time_unix_nano(), child.start_time_unix_nano());
  EXPECT_LE(child.end_time_unix_nano(), root.end_time_unix_nano());
}

TEST(Export, HttpCollectorsReceiveOtlpAndZipkin) {
  // One server takes both formats. The first provider is shut down before the second is built,
  // which fixes the order of the two posts.
  FakeHTTPCollector fake;
  {
    // This exporter gets just a host and port and adds "/v1/traces" itself. The Zipkin one below
    // gets a full URL and posts to the path in it.
    auto p = New(nullptr, enabled("otlp_http", fake.Addr()));
    ASSERT_TRUE(p) << p.error().message();
    emitTwoSpans(*p);
    ASSERT_TRUE(p->Shutdown(Context::Background()));
  }
  {
    auto p = New(nullptr, enabled("zipkin", "http://" + fake.Addr() + "/api/v2/spans"));
    ASSERT_TRUE(p) << p.error().message();
    emitTwoSpans(*p);
    ASSERT_TRUE(p->Shutdown(Context::Background()));
  }
  auto posts = fake.Posts();
  ASSERT_EQ(posts.size(), 2u);

  EXPECT_EQ(posts[0].path, "/v1/traces");
  EXPECT_EQ(posts[0].content_type, "application/x-protobuf");
  pbs::ExportTraceServiceRequest req;
  ASSERT_TRUE(req.ParseFromString(posts[0].body));
  ASSERT_EQ(req.resource_spans_size(), 1);
  EXPECT_EQ(attrString(req.resource_spans(0).resource().attributes(), "service.name"),
            "qmhub-server");
  EXPECT_EQ(req.resource_spans(0).scope_spans(0).spans_size(), 2);

  EXPECT_EQ(posts[1].path, "/api/v2/spans");
  EXPECT_EQ(posts[1].content_type, "application/json");
  auto doc = ParseJSON(posts[1].body);
  ASSERT_TRUE(doc) << posts[1].body;
  ASSERT_TRUE(doc->is_array());
  ASSERT_EQ(doc->size(), 2u);
  const auto& child = (*doc)[0];
  const auto& root = (*doc)[1];
  EXPECT_EQ(root["name"], "root");
  EXPECT_EQ(root["kind"], "SERVER");
  EXPECT_EQ(root["localEndpoint"]["serviceName"], "qmhub-server");
  // Zipkin tags are strings, so the integer 42 arrives as text.
  EXPECT_EQ(root["tags"]["answer"], "42");
  EXPECT_EQ(root["traceId"].get<std::string>().size(), 32u);
  // A root leaves the field out entirely instead of sending an empty id.
  EXPECT_FALSE(root.contains("parentId"));
  EXPECT_EQ(child["parentId"], root["id"]);
  EXPECT_EQ(child["traceId"], root["traceId"]);
  EXPECT_FALSE(child.contains("kind"));  // internal
  // The error status has no field of its own here, so its description becomes the "error" tag.
  EXPECT_EQ(child["tags"]["error"], "broken");
  EXPECT_EQ(child["annotations"][0]["value"], "tick");
}

TEST(Export, SilentCollectorStillShutsDownWithinTheBudget) {
  for (const char* exporter : {"otlp_grpc", "otlp_http"}) {
    SCOPED_TRACE(exporter);
    // A new port for each exporter, declared before the provider so that it stays open through the
    // shutdown.
    SilentPort silent;
    auto p = New(nullptr, enabled(exporter, silent.Endpoint()));
    ASSERT_TRUE(p);
    emitTwoSpans(*p);
    // Bounds the whole shutdown to one second, including the final export, which would otherwise
    // wait on a peer that doesn't answer.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 1s);
    Status st = p->Shutdown(ctx);
    // The export was cut off at the deadline: the shutdown reports it rather
    // than waiting for the collector.
    ASSERT_FALSE(st);
    // The deadline stays recognisable as the cause beneath the added prefix.
    EXPECT_TRUE(Is(st.error(), kErrDeadlineExceeded)) << st.error().message();
    EXPECT_TRUE(st.error().message().starts_with("tracing: tracerprovider shutdown: "));
  }
}

TEST(Export, StdoutWritesTabIndentedDocuments) {
  // A temporary file that the system removes once it is closed.
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  auto exp = NewStdoutExporter(f);
  auto tp = TracerProvider::New(
      {.sampler = AlwaysSample(),
       .processors = {std::make_shared<BatchSpanProcessor>(exp, BatchOptions{})},
       .resource = *NewResource("svc")});
  Span s = tp->GetTracer("t").Start(Context::Background(), "op");
  s.SetAttribute(BoolAttr("ok", true));
  s.End();
  // The span is written during shutdown, so this has to come before the file is read back. The
  // exporter leaves f open, and the test closes it.
  ASSERT_TRUE(tp->Shutdown(Context::Background()));
  // Reading goes through the same stream, so its position has to return to the start first. This
  // also allows the switch from writing to reading.
  std::rewind(f);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
  std::fclose(f);
  EXPECT_TRUE(text.starts_with("{\n\t\"Name\": \"op\",\n\t\"SpanContext\": {\n\t\t\"TraceID\": "))
      << text;
  auto doc = ParseJSON(text);
  ASSERT_TRUE(doc) << text;
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  // The expected order isn't alphabetical, so this check also relies on ParseJSON keeping members
  // in document order.
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "Name", "SpanContext", "Parent", "SpanKind", "StartTime", "EndTime", "Attributes",
                "Events", "Links", "Status", "DroppedAttributes", "DroppedEvents", "DroppedLinks",
                "ChildSpanCount", "Resource", "InstrumentationScope", "InstrumentationLibrary"}));
  EXPECT_EQ((*doc)["Attributes"][0]["Value"]["Type"], "BOOL");
  EXPECT_EQ((*doc)["Attributes"][0]["Value"]["Value"], true);
}

// ---- samplers ----

SpanContext parentContext(bool sampled) {
  SpanContext sc;
  // Any non-zero fill will do. An id of all zeros is invalid, and the context would then count as
  // no parent.
  sc.trace_id.fill(0x11);
  sc.span_id.fill(0x22);
  sc.trace_flags = sampled ? kFlagSampled : 0;
  return sc;
}

SamplingParameters params(const SpanContext& parent, uint8_t trace_low_byte = 0) {
  SamplingParameters p;
  p.parent = parent;
  p.trace_id.fill(trace_low_byte);
  // Keeps the trace id valid when the fill byte is 0, without touching its low half, which the
  // ratio sampler judges.
  p.trace_id[0] = 1;
  p.name = "op";
  return p;
}

// Asks n times with the same trace id and counts the yes answers. The default parent is invalid,
// so those requests count as roots.
int sampledOf(const Sampler& s, int n, const SpanContext& parent = {}) {
  int sampled = 0;
  for (int i = 0; i < n; ++i) {
    if (s.ShouldSample(params(parent)).decision == SamplingDecision::kRecordAndSample) ++sampled;
  }
  return sampled;
}

TEST(RateLimitingSampler, SamplesExactlyItsRateFromABurstWithAFrozenClock) {
  // The time lives in a shared pointer that the sampler's lambda copies, so both see the same
  // value and moving it here moves the sampler's clock.
  auto now = std::make_shared<RateLimiter::Clock::time_point>(RateLimiter::Clock::now());
  auto s = NewRateLimitingSampler(100, [now] { return *now; });
  EXPECT_EQ(s->Description(), "RateLimitingSampler{rate=100/s}");

  // The bucket starts full with one second's worth, 100 tokens, so 50 of the 150 roots are
  // refused.
  EXPECT_EQ(sampledOf(*s, 150), 100);
  EXPECT_EQ(sampledOf(*s, 10), 0);  // no time passed, no tokens
  // Children follow their parent and take no tokens, even from an empty bucket.
  EXPECT_EQ(sampledOf(*s, 50, parentContext(true)), 50);
  EXPECT_EQ(sampledOf(*s, 50, parentContext(false)), 0);

  *now += 1s;
  EXPECT_EQ(sampledOf(*s, 50, parentContext(true)), 50);
  // The refill gives 100 tokens. Had the 50 children before it drawn on them, just 50 roots would
  // pass.
  EXPECT_EQ(sampledOf(*s, 150), 100);  // the children took none of the refill

  // The answers carry the parent's trace state.
  SpanContext p = parentContext(true);
  p.trace_state = "k=v";
  EXPECT_EQ(s->ShouldSample(params(p)).trace_state, "k=v");
}

TEST(RateLimitingSampler, RateZeroSamplesNoRootButChildrenFollow) {
  auto now = std::make_shared<RateLimiter::Clock::time_point>(RateLimiter::Clock::now());
  auto s = NewRateLimitingSampler(0, [now] { return *now; });
  EXPECT_EQ(sampledOf(*s, 10), 0);
  *now += 10s;
  // Ten seconds at rate 0 still add no tokens, so waiting doesn't let a root through.
  EXPECT_EQ(sampledOf(*s, 10), 0);
  EXPECT_EQ(sampledOf(*s, 5, parentContext(true)), 5);
  EXPECT_EQ(sampledOf(*s, 5, parentContext(false)), 0);
}

TEST(Samplers, ProbabilisticIgnoresTheParentAndParentBasedFollowsIt) {
  auto make = [](const char* name) {
    Options o;
    o.Sampler = name;
    // A ratio that leaves both verdicts possible. The always_on and always_off samplers made below
    // give their fixed answers regardless of it.
    o.SampleRate = 0.1;
    auto s = NewSampler(o);
    EXPECT_TRUE(s) << name;
    return *s;
  };
  auto prob = make("probabilistic");
  auto pb = make("parent_based");
  // Trace ids whose ratio verdict is certain: low half 0 (sampled), 0xff.. (not).
  struct Case {
    // The rows with a parent set it against the ratio verdict, so the result shows which one won.
    // With a sampled parent and low byte 0xff, the probabilistic sampler says no and the parent
    // based one says yes. Without a parent both follow the ratio.
    std::shared_ptr<const Sampler> sampler;
    bool has_parent;
    bool parent_sampled;
    uint8_t low;
    bool want;
  } cases[] = {
      {prob, true, true, 0xff, false},  {prob, true, false, 0x00, true},
      {prob, false, false, 0x00, true}, {prob, false, false, 0xff, false},
      {pb, true, true, 0xff, true},     {pb, true, false, 0x00, false},
      {pb, false, false, 0x00, true},   {pb, false, false, 0xff, false},
  };
  for (const auto& c : cases) {
    SpanContext parent = c.has_parent ? parentContext(c.parent_sampled) : SpanContext{};
    auto r = c.sampler->ShouldSample(params(parent, c.low));
    EXPECT_EQ(r.decision == SamplingDecision::kRecordAndSample, c.want)
        << c.sampler->Description() << " parent=" << c.has_parent << "/" << c.parent_sampled
        << " low=" << int(c.low);
  }
  EXPECT_EQ(sampledOf(*make("always_on"), 3), 3);
  // A sampled parent doesn't override always_off.
  EXPECT_EQ(sampledOf(*make("always_off"), 3, parentContext(true)), 0);
}

TEST(Samplers, SampledFlagReachesSpansThroughTheTracer) {
  auto now = std::make_shared<RateLimiter::Clock::time_point>(RateLimiter::Clock::now());
  // One token and a stopped clock: the first root takes it and the second finds the bucket empty.
  auto tp = TracerProvider::New({.sampler = NewRateLimitingSampler(1, [now] { return *now; })});
  Tracer t = tp->GetTracer("t");
  Span first = t.Start(Context::Background(), "a");
  Span second = t.Start(Context::Background(), "b");
  EXPECT_TRUE(first.Context().IsSampled());
  EXPECT_FALSE(second.Context().IsSampled());
  EXPECT_FALSE(second.IsRecording());
  Span child = t.Start(ContextWithSpan(Context::Background(), first), "c");
  EXPECT_TRUE(child.Context().IsSampled());
  EXPECT_EQ(child.Context().trace_id, first.Context().trace_id);
  // The unsampled span still has valid ids, so its child joins that trace and inherits the refusal
  // instead of asking for a token as a new root.
  Span dropped_child = t.Start(ContextWithSpan(Context::Background(), second), "d");
  EXPECT_FALSE(dropped_child.Context().IsSampled());
  EXPECT_EQ(dropped_child.Context().trace_id, second.Context().trace_id);
}

// ---- batch processor ----

// Counts exported spans; blocks each export until released.
class GatedExporter : public SpanExporter {
 public:
  Status ExportSpans(const Context& ctx, std::span<const SpanData> spans) override {
    std::unique_lock lk(mu_);
    // Stays set once an export has begun, so WaitEntered returns at once even if it is called
    // later.
    entered_ = true;
    cv_.notify_all();
    while (!open_ && !ctx.Done()) cv_.wait_for(lk, 10ms);
    // Reached with the gate closed when the context ended. The wait above wakes every 10 ms
    // because a finished context doesn't signal the condition variable. If the gate has opened
    // too, the export counts as done.
    if (!open_) return Unexpected(ctx.Err());
    exported_ += spans.size();
    return Ok();
  }
  Status Shutdown(const Context&) override { return Ok(); }
  void WaitEntered() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return entered_; });
  }
  // The gate isn't closed again, so later exports pass straight through.
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  size_t Exported() {
    std::lock_guard lk(mu_);
    return exported_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
  size_t exported_ = 0;
};

TEST(BatchSpanProcessor, FullQueueDropsInsteadOfBlocking) {
  auto exp = std::make_shared<GatedExporter>();
  // The test keeps its own pointer to the processor so that it can read the drop count later.
  auto bsp = std::make_shared<BatchSpanProcessor>(
      exp, BatchOptions{.max_queue_size = 4, .max_export_batch_size = 2, .batch_timeout = 1h});
  auto tp = TracerProvider::New({.sampler = AlwaysSample(), .processors = {bsp}});
  Tracer t = tp->GetTracer("t");
  // Two spans fill a batch and the exporter holds it.
  t.Start(Context::Background(), "s").End();
  t.Start(Context::Background(), "s").End();
  // The first two spans must have left the queue before more are added. Otherwise they could still
  // occupy places in it and the drop count would depend on timing.
  exp->WaitEntered();
  for (int i = 0; i < 18; ++i) t.Start(Context::Background(), "s").End();  // never blocks
  EXPECT_EQ(bsp->Dropped(), 14u);                                          // 4 fit in the queue
  // Must come before Shutdown, whose background context has no deadline: with the gate closed the
  // export would wait for ever.
  exp->Open();
  ASSERT_TRUE(tp->Shutdown(Context::Background()));
  // Two spans held by the exporter plus four from the queue.
  EXPECT_EQ(exp->Exported(), 6u);
  // Spans after shutdown go nowhere.
  Span late = t.Start(Context::Background(), "late");
  EXPECT_FALSE(late.IsRecording());
}

TEST(BatchSpanProcessor, ForceFlushExportsWhatIsQueued) {
  auto exp = std::make_shared<GatedExporter>();
  // Opened in advance so that the flush doesn't block at the gate.
  exp->Open();
  // Three spans are fewer than a batch and the timer is an hour away, so the flush is what moves
  // them.
  auto bsp = std::make_shared<BatchSpanProcessor>(exp, BatchOptions{.batch_timeout = 1h});
  auto tp = TracerProvider::New({.sampler = AlwaysSample(), .processors = {bsp}});
  for (int i = 0; i < 3; ++i) tp->GetTracer("t").Start(Context::Background(), "s").End();
  ASSERT_TRUE(tp->ForceFlush(Context::Background()));
  // Checked before Shutdown, which would also export the queue and hide a flush that did nothing.
  EXPECT_EQ(exp->Exported(), 3u);
  ASSERT_TRUE(tp->Shutdown(Context::Background()));
}

}  // namespace
}  // namespace qmhub::tracing
