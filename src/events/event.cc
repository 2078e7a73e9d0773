/*
 * Builds, checks and converts events between memory and their JSON form. The type and severity
 * classes hold whatever they are constructed with, so the rules sit in the parse functions, which
 * validation, subject building and NewEvent call again. Decoding is looser than validation:
 * UnmarshalEvent checks JSON shapes, the time and the severity name, but accepts absent members
 * and unknown event types, so a decoded event still needs Validate. Apart from tables built once
 * on first use, nothing here is shared between calls.
 */
#include "events/event.h"

#include <array>

#include "kit/dynamic_json.h"
#include "kit/enum_text.h"
#include "kit/ids.h"
#include "kit/json.h"
#include "kit/json_value.h"
#include "kit/text.h"
#include "kit/utf8.h"

namespace qmhub::events {
namespace {

// The index is the severity's numeric value, so the order must match the constants in the header:
// entry 3 is "warn", as kSeverityWarn is 3.
constexpr std::array<std::string_view, 6> kSeverityNames = {"unknown", "debug", "info",
                                                            "warn",    "error", "critical"};

Error invalid(std::string_view detail) { return Errorf("{}: {}", kErrInvalidEvent, detail); }

bool hasSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (IsSpace(r)) return true;
    s.remove_prefix(n);
  }
  return false;
}

Status writeEvent(JsonWriter& w, const Event& e) {
  // The name is fetched before the object is begun, so an out-of-range severity fails with nothing
  // written.
  auto severity = e.Severity.MarshalText();
  if (!severity) return Unexpected(severity.error());
  w.BeginObject()
      .Member("id", e.ID)
      .Member("type", e.Type.String())
      .Member("source", e.Source)
      .Member("time", FormatRFC3339Nano(e.Time))
      .Member("severity", *severity);
  if (!e.CorrelationID.empty()) w.Member("correlation_id", e.CorrelationID);
  // An empty map is left out just like an absent one, so tags set to {} come back from a round
  // trip as not set, and the two events then compare unequal.
  if (e.Tags && !e.Tags->empty()) w.Key("tags").StringMap(*e.Tags);
  if (e.Data && !e.Data->empty()) {
    w.Key("data");
    WriteJSON(w, Dynamic(*e.Data));
  }
  if (!e.Subject.empty()) w.Member("subject", e.Subject);
  w.EndObject();
  return Ok();
}

Error typeError(const nlohmann::ordered_json& v, std::string_view member) {
  return Errorf("json: cannot unmarshal {} into event member {}", v.type_name(), Quote(member));
}

}  // namespace

// ---------------------------------------------------------------- severity

std::string Severity::String() const { return EnumName(kSeverityNames, v_, "severity"); }

Result<std::string> Severity::MarshalText() const {
  // Value 6 is the first to fail here, whereas String still gives it a printable form.
  if (v_ >= kSeverityNames.size()) {
    return Unexpected(Errorf("{}: severity value {} out of range", kErrInvalidEvent, v_));
  }
  return std::string(kSeverityNames[v_]);
}

Status Severity::UnmarshalText(std::string_view text) {
  return UnmarshalEnumText(*this, text, ParseSeverity);
}

Result<Severity> ParseSeverity(std::string_view text) {
  std::string name = TrimLowerASCII(text);
  if (name.empty()) return Unexpected(invalid("severity is empty"));
  // The two aliases are missing from the table, so they are matched ahead of it. They do not
  // survive a round trip: " Fatal " is trimmed and lower-cased to "fatal", becomes 5, and is
  // written back as "critical".
  if (name == "warning") return kSeverityWarn;
  if (name == "fatal") return kSeverityCritical;
  if (auto v = EnumValue(kSeverityNames, name)) return Severity(*v);
  return Unexpected(invalid("unknown severity " + QuoteInput(text)));
}

// ---------------------------------------------------------------- types

const std::vector<Category>& KnownCategories() {
  // ParseEventType accepts exactly these categories, so a new one must be added here before its
  // events can be created or validated.
  static const std::vector<Category> known = {"agent", "job",    "state",   "system",
                                              "user",  "policy", "runbook", "gitops"};
  return known;
}

bool Category::IsKnown() const {
  for (const auto& c : KnownCategories()) {
    if (c == *this) return true;
  }
  return false;
}

Category EventType::Category() const {
  size_t dot = text_.find('.');
  if (dot == std::string::npos || dot == 0) return {};
  // The qualifier is needed because inside EventType the plain name Category means this member
  // function, not the class.
  return events::Category(text_.substr(0, dot));
}

std::string EventType::Subtype() const {
  size_t dot = text_.find('.');
  if (dot == std::string::npos || dot + 1 == text_.size()) return {};
  // Later dots stay in the subtype: "state.apply.start" gives category "state" and subtype
  // "apply.start".
  return text_.substr(dot + 1);
}

bool EventType::IsValid() const { return ParseEventType(text_).has_value(); }

Result<EventType> ParseEventType(std::string_view text) {
  if (text.empty()) return Unexpected(invalid("event type is empty"));
  size_t dot = text.find('.');
  // Refuses "job" (no dot), ".start" (empty category) and "job." (empty subtype). Past this point
  // both halves are non-empty.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) {
    return Unexpected(
        invalid(fmt::format("event type {} must have shape <category>.<subtype>", QuoteInput(text))));
  }
  Category category{std::string(text.substr(0, dot))};
  if (!category.IsKnown()) {
    std::vector<std::string> names;
    for (const auto& c : KnownCategories()) names.push_back(c.String());
    return Unexpected(
        invalid(fmt::format("unknown category {} in event type {} (known: {})",
                            QuoteInput(category.String()), QuoteInput(text), FormatList(names))));
  }
  std::string_view subtype = text.substr(dot + 1);
  // Only the subtype needs this test, since the category has just matched a known name exactly.
  // That match is also case-sensitive: "Job.start" is refused.
  if (hasSpace(subtype)) {
    return Unexpected(invalid(fmt::format("subtype {} in event type {} contains whitespace",
                                          QuoteInput(subtype), QuoteInput(text))));
  }
  return EventType(std::string(text));
}

const std::vector<EventType>& CanonicalEventTypes() {
  // Parsing does not consult this list: "job.paused" is a valid type although it is absent here.
  static const std::vector<EventType> types = {
      "agent.connect",        "agent.disconnect",
      "agent.heartbeat",      "agent.heartbeat_failed",
      "agent.error",          "job.start",
      "job.complete",         "job.fail",
      "job.output",           "state.apply.start",
      "state.apply.done",     "state.apply.fail",
      "state.change",         "state.drift",
      "system.startup",       "system.shutdown",
      "system.error",         "system.rebooted",
      "user.login",           "user.command",
      "user.error",           "policy.pass",
      "policy.violation",     "runbook.execute.start",
      "runbook.execute.done", "runbook.execute.fail",
      "runbook.step.start",   "runbook.step.done",
      "runbook.step.fail",    "runbook.step.skip",
  };
  return types;
}

Status ValidateClusterName(std::string_view cluster) {
  if (cluster.empty()) return Unexpected(invalid("cluster name is required"));
  std::string_view rest = cluster;
  while (!rest.empty()) {
    auto [r, n] = DecodeRune(rest);
    // A dot must stay excluded: the cluster is one token of the dot-separated subject, and "a.b"
    // would shift every token after it. "*" and ">" are NATS wildcards and are refused as well.
    if (!(IsLetter(r) || IsDigit(r) || r == '-' || r == '_')) {
      return Unexpected(invalid(fmt::format(
          "cluster name {} contains illegal character {} (allowed: alphanumeric, '-', '_')",
          Quote(cluster), QuoteRune(r))));
    }
    rest.remove_prefix(n);
  }
  return Ok();
}

Result<std::string> SubjectFor(std::string_view cluster, const EventType& type) {
  if (auto st = ValidateClusterName(cluster); !st) return Unexpected(st.error());
  // An EventType can be constructed from any text, so it is parsed again before it goes into a
  // subject. Cluster "prod" with "job.start" gives "qmhub.prod.events.job.start".
  if (auto t = ParseEventType(type.String()); !t) return Unexpected(t.error());
  return fmt::format("qmhub.{}.events.{}", cluster, type.String());
}

// ---------------------------------------------------------------- events

Status Event::Validate() const {
  if (ID.empty()) return Unexpected(invalid("id is required"));
  if (Source.empty()) return Unexpected(invalid("source is required"));
  if (auto t = ParseEventType(Type.String()); !t) return Unexpected(t.error());
  if (Time.IsZero()) return Unexpected(invalid("time is zero"));
  // Severity 0 fails here, which is how an event decoded without a severity is caught.
  if (!Severity.IsValid()) {
    return Unexpected(invalid("severity " + Severity.String() + " is not a valid emission level"));
  }
  return Ok();
}

Event Event::Clone() const { return *this; }

bool Event::IsZero() const {
  // Tags or data that are present but empty make the event non-zero, because only their presence
  // is tested.
  return ID.empty() && Type.empty() && Source.empty() && Time.IsZero() && Severity.value() == 0 &&
         CorrelationID.empty() && !Tags && !Data && Subject.empty();
}

Result<std::string> Event::StampSubject(std::string_view cluster) {
  auto subject = SubjectFor(cluster, Type);
  if (!subject) return Unexpected(subject.error());
  Subject = *subject;
  return subject;
}

Result<Event> NewEvent(std::string_view type, std::string_view source) {
  auto t = ParseEventType(type);
  if (!t) return Unexpected(t.error());
  if (source.empty()) return Unexpected(invalid("source is required"));
  Event e;
  // The kit's generator ends the process when the random source fails, so
  // there is no generator error to report.
  e.ID = NewUUIDv7();
  e.Type = std::move(*t);
  e.Source = std::string(source);
  e.Time = Time::Now();
  e.Severity = kSeverityInfo;
  return e;
}

Result<std::string> MarshalJSON(const Event& e) {
  JsonWriter w;
  // writeEvent itself reports only a bad severity; any other failure has to come out of Finish.
  if (auto st = writeEvent(w, e); !st) return Unexpected(st.error());
  return w.Finish();
}

Result<Event> UnmarshalEvent(std::string_view json) {
  auto tree = ParseJSON(json);
  if (!tree) return Unexpected(tree.error());
  Event e;
  // A JSON null decodes without error to a default event, which Validate refuses for its empty id.
  if (tree->is_null()) return e;
  if (!tree->is_object()) {
    return Unexpected(Errorf("json: cannot unmarshal {} into an event", tree->type_name()));
  }
  for (const auto& [key, value] : tree->items()) {
    // A null member counts as absent and leaves the field at its default, whatever type the member
    // should have.
    if (value.is_null()) continue;
    auto text = [&](std::string& out) -> Status {
      if (!value.is_string()) return Unexpected(typeError(value, key));
      out = value.get<std::string>();
      return Ok();
    };
    Status st = Ok();
    std::string s;
    if (key == "id") {
      st = text(e.ID);
    } else if (key == "type") {
      // The type is stored unparsed, so "foo" decodes and fails only in Validate.
      if (st = text(s); st) e.Type = EventType(std::move(s));
    } else if (key == "source") {
      st = text(e.Source);
    } else if (key == "time") {
      if (st = text(s); st) {
        auto t = ParseRFC3339Nano(s);
        if (!t) return Unexpected(t.error());
        e.Time = *t;
      }
    } else if (key == "severity") {
      // An empty string is accepted and sets 0, while an unknown name ends the decoding with an
      // error.
      if (st = text(s); st) st = e.Severity.UnmarshalText(s);
    } else if (key == "correlation_id") {
      st = text(e.CorrelationID);
    } else if (key == "subject") {
      st = text(e.Subject);
    } else if (key == "tags") {
      if (!value.is_object()) return Unexpected(typeError(value, key));
      // Created before the loop, so "tags": {} yields a present, empty map.
      auto& tags = e.Tags.emplace();
      for (const auto& [k, v] : value.items()) {
        // The null rule for members does not reach in here: a tag whose value is null is an error,
        // reported for example as "tags.env".
        if (!v.is_string()) return Unexpected(typeError(v, "tags." + k));
        tags[k] = v.get<std::string>();
      }
    } else if (key == "data") {
      if (!value.is_object()) return Unexpected(typeError(value, key));
      // Every number reads back as floating point, as the bus's readers
      // have always seen it.
      auto d = ParseDynamicJSON(value.dump());
      if (!d) return Unexpected(d.error());
      e.Data = std::move(d->AsMap());
    }
    // A key that matches no branch arrives here with st still Ok, so unknown members are ignored.
    if (!st) return Unexpected(st.error());
  }
  return e;
}

}  // namespace qmhub::events
