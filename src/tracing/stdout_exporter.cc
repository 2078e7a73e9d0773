// The standard-output exporter: one tab-indented JSON document per span.
#include <atomic>
#include <mutex>

#include "kit/json.h"
#include "tracing/exporters.h"

namespace qmhub::tracing {

namespace {

// Writes finished spans to a C stream, one JSON document each. ExportSpans holds the mutex, has
// encode build the text of a span and writes that text in one call. encode drives a single
// JsonWriter: it writes a key, then calls a helper that must emit exactly one value for it, so
// keys and helper calls have to stay paired. Shutdown shares only the atomic flag with the export
// path; once it is set, new exports are refused.
const char* valueType(const AttrValue& v) {
  switch (v.index()) {
    case 0:
      return "BOOL";
    case 1:
      return "INT64";
    case 2:
      return "FLOAT64";
    default:
      return "STRING";
  }
}

// An empty list becomes null, not an empty array. Otherwise each element nests the value beside
// its type: an integer 5 under key k gives {"Key":"k","Value":{"Type":"INT64","Value":5}}.
void writeAttrs(JsonWriter& w, const std::vector<Attribute>& attrs) {
  if (attrs.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& a : attrs) {
    w.BeginObject().Member("Key", a.key).Key("Value").BeginObject();
    w.Member("Type", valueType(a.value)).Key("Value");
    // The generic lambda is compiled once for each alternative of the variant, so the Value
    // overload follows the type actually held. The label from valueType depends on the order of
    // those alternatives.
    std::visit([&w](const auto& x) { w.Value(x); }, a.value);
    w.EndObject().EndObject();
  }
  w.EndArray();
}

void writeContext(JsonWriter& w, const SpanContext& sc) {
  // Room for two hex digits and the terminating null: flags of 1 are written as "01".
  char flags[3];
  std::snprintf(flags, sizeof(flags), "%02x", sc.trace_flags);
  w.BeginObject()
      .Member("TraceID", sc.TraceIDHex())
      .Member("SpanID", sc.SpanIDHex())
      .Member("TraceFlags", std::string_view(flags))
      .Member("TraceState", sc.trace_state)
      .Member("Remote", sc.remote)
      .EndObject();
}

void writeScope(JsonWriter& w, const InstrumentationScope& s) {
  w.BeginObject()
      .Member("Name", s.name)
      .Member("Version", s.version)
      .Member("SchemaURL", s.schema_url)
      .EndObject();
}

const char* statusName(StatusCode c) {
  switch (c) {
    case StatusCode::kError:
      return "Error";
    case StatusCode::kOk:
      return "Ok";
    default:
      return "Unset";
  }
}

std::string encode(const SpanData& s) {
  // The writer is local to the call, so encode shares no state and needs no lock.
  JsonWriter w(JsonOptions{"", "\t", true});
  w.BeginObject();
  w.Member("Name", s.name);
  w.Key("SpanContext");
  writeContext(w, s.span_context);
  w.Key("Parent");
  writeContext(w, s.parent);
  w.Member("SpanKind", static_cast<int>(s.kind));
  w.Member("StartTime", FormatRFC3339Nano(s.start_time));
  w.Member("EndTime", FormatRFC3339Nano(s.end_time));
  w.Key("Attributes");
  writeAttrs(w, s.attributes);
  w.Key("Events");
  if (s.events.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& e : s.events) {
      w.BeginObject().Member("Name", e.name).Key("Attributes");
      writeAttrs(w, e.attributes);
      w.Member("DroppedAttributeCount", 0).Member("Time", FormatRFC3339Nano(e.time)).EndObject();
    }
    w.EndArray();
  }
  w.Key("Links");
  if (s.links.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& l : s.links) {
      w.BeginObject().Key("SpanContext");
      writeContext(w, l.context);
      w.Key("Attributes");
      writeAttrs(w, l.attributes);
      w.Member("DroppedAttributeCount", 0).EndObject();
    }
    w.EndArray();
  }
  w.Key("Status")
      .BeginObject()
      .Member("Code", statusName(s.status.code))
      .Member("Description", s.status.description)
      .EndObject();
  w.Member("DroppedAttributes", s.dropped_attributes);
  w.Member("DroppedEvents", s.dropped_events);
  w.Member("DroppedLinks", s.dropped_links);
  w.Member("ChildSpanCount", s.child_span_count);
  w.Key("Resource");
  if (s.resource) {
    writeAttrs(w, s.resource->Attributes());
  } else {
    w.Null();
  }
  w.Key("InstrumentationScope");
  writeScope(w, s.scope);
  // The same scope goes out under a second key, so readers of either key see equal values.
  w.Key("InstrumentationLibrary");
  writeScope(w, s.scope);
  w.EndObject();
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

class StdoutExporter : public SpanExporter {
 public:
  // A null stream selects stdout. The stream is borrowed: the class does not close it.
  explicit StdoutExporter(std::FILE* out) : out_(out ? out : stdout) {}

  Status ExportSpans(const Context&, std::span<const SpanData> spans) override {
    if (shut_.load()) return Unexpected(Error("stdout: exporter is shut down"));
    // Held for the whole batch, so documents from concurrent exports cannot interleave.
    std::lock_guard lk(mu_);
    for (const SpanData& s : spans) {
      std::string doc = encode(s);
      // A short write ends the batch at once. Documents before it have already been handed to the
      // stream, so sending the same batch again would repeat them.
      if (std::fwrite(doc.data(), 1, doc.size(), out_) != doc.size()) {
        return Unexpected(Error("stdout: write failed"));
      }
    }
    std::fflush(out_);
    return Ok();
  }

  Status Shutdown(const Context&) override {
    // Takes no lock, so it does not wait for a running export: a batch already past the flag check
    // is still written. Repeated calls are harmless.
    shut_.store(true);
    return Ok();
  }

 private:
  std::FILE* out_;
  std::mutex mu_;
  std::atomic<bool> shut_{false};
};

}  // namespace

std::shared_ptr<SpanExporter> NewStdoutExporter(std::FILE* out) {
  return std::make_shared<StdoutExporter>(out);
}

}  // namespace qmhub::tracing
