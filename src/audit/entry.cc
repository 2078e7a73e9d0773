/*
 * Builds and checks audit entries, and turns them and their violations into JSON text and back.
 * Writing resolves enumeration values to names and streams members through a JsonWriter; reading
 * parses the text into a tree and copies the members it knows into a default-constructed value.
 * The violation helpers serve the entry form as well as the separate list form, so both share one
 * format. Reading checks shape and names but does not call Validate, so an entry that was read can
 * still be incomplete. A failure at any depth is handed up at once, and the partly built value is
 * dropped.
 */
#include "audit/entry.h"

#include <array>

#include "kit/enum_text.h"
#include "kit/ids.h"
#include "kit/json.h"
#include "kit/json_value.h"
#include "kit/text.h"

namespace qmhub::audit {
namespace {

// The names of the two byte enumerations, indexed by value.
constexpr std::array<std::string_view, 5> kSeverityNames = {"unknown", "low", "medium", "high",
                                                            "critical"};
// The position is the numeric value, and the table size is the bound MarshalText checks. Inserting
// or reordering names would change the meaning of values already in use.
constexpr std::array<std::string_view, 4> kEnforcementModeNames = {"unknown", "audit", "warn",
                                                                   "enforce"};

// Here the position means nothing, only membership counts. The names must stay lower-case, because
// ParsePolicyType lower-cases its input before comparing, and its error text repeats the list.
constexpr std::array<std::string_view, 3> kPolicyTypeNames = {"opa", "cel", "builtin"};

Error invalid(std::string_view detail) { return Errorf("{}: {}", kErrInvalidAuditEntry, detail); }

// Empty text is not in the table and gives false, so callers that allow "no policy" test for empty
// first.
bool knownPolicyType(std::string_view text) {
  for (auto name : kPolicyTypeNames) {
    if (text == name) return true;
  }
  return false;
}

// ---- writing

Status writeViolation(JsonWriter& w, const Violation& v) {
  // The name is resolved before the object is opened, so a severity out of range adds nothing to
  // the writer for this violation.
  auto severity = v.Severity.MarshalText();
  if (!severity) return Unexpected(severity.error());
  w.BeginObject().Member("rule", v.Rule).Member("message", v.Message).Member("severity", *severity);
  // Rule, message and severity are written even when empty. The four members from here on are left
  // out when empty and read back as empty strings, because violationFrom starts from a default
  // Violation.
  if (!v.Path.empty()) w.Member("path", v.Path);
  if (!v.Expected.empty()) w.Member("expected", v.Expected);
  if (!v.Actual.empty()) w.Member("actual", v.Actual);
  if (!v.Remediation.empty()) w.Member("remediation", v.Remediation);
  w.EndObject();
  return Ok();
}

Status writeViolations(JsonWriter& w, const std::vector<Violation>& violations) {
  w.BeginArray();
  for (const auto& v : violations) {
    // An error leaves the array open in the writer. The callers then return without calling
    // Finish, so no half-written JSON gets out.
    if (auto st = writeViolation(w, v); !st) return st;
  }
  w.EndArray();
  return Ok();
}

// ---- reading

using Tree = nlohmann::ordered_json;

// Names the JSON type that was found, the target and the member: a number under "rule" yields an
// error mentioning number, violation and rule.
Error typeError(const Tree& value, std::string_view into, std::string_view member) {
  return Errorf("json: cannot unmarshal {} into {} member {}", value.type_name(), into,
                Quote(member));
}

Result<Tree> parseTree(std::string_view json) {
  auto tree = ParseJSON(json);
  if (!tree) return Unexpected(tree.error());
  return std::move(*tree);
}

// Reads the string members of an object; null leaves the target as it is.
Status readString(const Tree& value, std::string_view into, std::string_view member,
                  std::string& out) {
  if (value.is_null()) return Ok();
  if (!value.is_string()) return Unexpected(typeError(value, into, member));
  out = value.get<std::string>();
  return Ok();
}

// Works for a type with UnmarshalText. Only names are accepted: the string "High" reads as
// severity 3, while the bare number 3 is a type error.
template <class Enum>
Status readEnum(const Tree& value, std::string_view into, std::string_view member, Enum& out) {
  if (value.is_null()) return Ok();
  if (!value.is_string()) return Unexpected(typeError(value, into, member));
  return out.UnmarshalText(value.get_ref<const std::string&>());
}

Result<Violation> violationFrom(const Tree& tree) {
  constexpr std::string_view kInto = "violation";
  Violation v;
  // A null inside a list therefore counts as one empty violation: [null] gives a list of length
  // one.
  if (tree.is_null()) return v;
  if (!tree.is_object()) {
    return Unexpected(Errorf("json: cannot unmarshal {} into a violation", tree.type_name()));
  }
  for (const auto& [key, value] : tree.items()) {
    // Starts as Ok for every member, so a key that no branch names passes the check at the end of
    // the loop.
    Status st = Ok();
    if (key == "rule") {
      st = readString(value, kInto, key, v.Rule);
    } else if (key == "message") {
      st = readString(value, kInto, key, v.Message);
    } else if (key == "severity") {
      st = readEnum(value, kInto, key, v.Severity);
    } else if (key == "path") {
      st = readString(value, kInto, key, v.Path);
    } else if (key == "expected") {
      st = readString(value, kInto, key, v.Expected);
    } else if (key == "actual") {
      st = readString(value, kInto, key, v.Actual);
    } else if (key == "remediation") {
      st = readString(value, kInto, key, v.Remediation);
    }
    if (!st) return Unexpected(st.error());
  }
  return v;
}

Result<std::vector<Violation>> violationsFrom(const Tree& tree) {
  std::vector<Violation> out;
  if (tree.is_null()) return out;
  if (!tree.is_array()) {
    return Unexpected(
        Errorf("json: cannot unmarshal {} into a list of violations", tree.type_name()));
  }
  out.reserve(tree.size());
  for (const auto& item : tree) {
    auto v = violationFrom(item);
    // One bad element fails the whole list; the violations read before it are discarded.
    if (!v) return Unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- enumerations

std::string Severity::String() const { return EnumName(kSeverityNames, v_, "severity"); }

// String gives a text for any value, but this refuses what ParseSeverity could not read back. With
// five names, 4 passes and 5 is refused; 0 passes as "unknown", although IsValid rejects it.
Result<std::string> Severity::MarshalText() const {
  if (v_ >= kSeverityNames.size()) {
    return Unexpected(Errorf("{}: severity {} out of range", kErrInvalidAuditEntry, v_));
  }
  return std::string(kSeverityNames[v_]);
}

Status Severity::UnmarshalText(std::string_view text) {
  // Empty text has to be dealt with before the parser is reached, because ParseSeverity itself
  // refuses it.
  return UnmarshalEnumText(*this, text, ParseSeverity);
}

std::string EnforcementMode::String() const {
  return EnumName(kEnforcementModeNames, v_, "enforcement_mode");
}

Result<std::string> EnforcementMode::MarshalText() const {
  // Wider than IsValid: 0 is written as "unknown", so an entry with no mode set can be marshalled
  // although Validate refuses it.
  if (v_ >= kEnforcementModeNames.size()) {
    return Unexpected(Errorf("{}: enforcement_mode {} out of range", kErrInvalidAuditEntry, v_));
  }
  return std::string(kEnforcementModeNames[v_]);
}

Status EnforcementMode::UnmarshalText(std::string_view text) {
  return UnmarshalEnumText(*this, text, ParseEnforcementMode);
}

bool PolicyType::IsKnown() const { return knownPolicyType(text_); }

Result<Severity> ParseSeverity(std::string_view text) {
  std::string name = TrimLowerASCII(text);
  if (name.empty()) return Unexpected(invalid("severity is empty"));
  // The value is the position in the table, so " High " gives 3. The word "unknown" is in the
  // table too and gives 0 without an error; callers that need a real level must check IsValid.
  if (auto v = EnumValue(kSeverityNames, name)) return Severity(*v);
  return Unexpected(invalid("unknown severity " + QuoteInput(text)));
}

Result<EnforcementMode> ParseEnforcementMode(std::string_view text) {
  std::string name = TrimLowerASCII(text);
  if (name.empty()) return Unexpected(invalid("enforcement_mode is empty"));
  // As with severities, "warn" gives 2 and "unknown" gives 0, which parses but is not valid.
  if (auto v = EnumValue(kEnforcementModeNames, name)) return EnforcementMode(*v);
  return Unexpected(invalid("unknown enforcement_mode " + QuoteInput(text)));
}

Result<PolicyType> ParsePolicyType(std::string_view text) {
  std::string name = TrimLowerASCII(text);
  if (name.empty()) return PolicyType();
  // The normalised name is what gets stored, so " CEL " becomes "cel" and passes the exact match
  // of IsKnown. A PolicyType constructed directly from "CEL" would not.
  if (knownPolicyType(name)) return PolicyType(std::move(name));
  return Unexpected(invalid("unknown policy_type " + QuoteInput(text) +
                            " (known: opa, cel, builtin, or empty for non-policy)"));
}

// ---------------------------------------------------------------- entries

Status AuditEntry::Validate() const {
  if (ID.empty()) return Unexpected(invalid("id is required"));
  if (Action.empty()) return Unexpected(invalid("action is required"));
  if (Timestamp.IsZero()) return Unexpected(invalid("timestamp is required"));
  // Unset values fail here: 0 is outside 1 to 4. An entry read from JSON without a severity parses
  // without error and is refused at this point.
  if (!Severity.IsValid()) {
    return Unexpected(invalid("severity " + Severity.String() + " is not a valid level"));
  }
  if (!EnforcementMode.IsValid()) {
    return Unexpected(
        invalid("enforcement_mode " + EnforcementMode.String() + " is not a valid value"));
  }
  if (!PolicyType.empty() && !PolicyType.IsKnown()) {
    return Unexpected(invalid("unknown policy_type " + Quote(PolicyType.String())));
  }
  return Ok();
}

// Lists the fields by hand, so a field added to AuditEntry must be added here as well. The
// enumerations are compared with 0 rather than tested with IsValid, because an out-of-range value
// such as 9 is invalid but not zero.
bool AuditEntry::IsZero() const {
  return ID.empty() && Timestamp.IsZero() && PolicyID.empty() && PolicyName.empty() &&
         PolicyType.empty() && ResourceType.empty() && !Allowed &&
         Duration == qmhub::Duration::zero() && Violations.empty() &&
         EnforcementMode.value() == 0 && Severity.value() == 0 && User.empty() && Action.empty() &&
         Metadata.empty();
}

Result<AuditEntry> NewAuditEntry(std::string policy_id, std::string policy_name,
                                 audit::PolicyType policy_type, std::string resource_type,
                                 bool allowed, qmhub::Duration duration,
                                 std::vector<Violation> violations,
                                 audit::EnforcementMode enforcement_mode, audit::Severity severity,
                                 std::string user, std::string action, audit::Metadata metadata) {
  // The checks come before an id is made and before the moves below, which empty the very
  // arguments they read.
  if (action.empty()) return Unexpected(invalid("action is required"));
  if (!policy_type.empty() && !policy_type.IsKnown()) {
    return Unexpected(invalid("unknown policy_type " + Quote(policy_type.String())));
  }
  // The kit's generator has no error to give: it ends the process when the
  // system's random source fails.
  AuditEntry e;
  e.ID = NewUUIDv7();
  if (!severity.IsValid()) severity = kSeverityLow;
  // StateApplyEntry relies on this: it passes the unknown mode, 0, and gets audit, 1.
  if (!enforcement_mode.IsValid()) enforcement_mode = kEnforcementModeAudit;
  e.Timestamp = Time::Now().UTC();
  e.PolicyID = std::move(policy_id);
  e.PolicyName = std::move(policy_name);
  e.PolicyType = std::move(policy_type);
  e.ResourceType = std::move(resource_type);
  e.Allowed = allowed;
  e.Duration = duration;
  e.Violations = std::move(violations);
  e.EnforcementMode = enforcement_mode;
  e.Severity = severity;
  e.User = std::move(user);
  e.Action = std::move(action);
  e.Metadata = std::move(metadata);
  return e;
}

// ---------------------------------------------------------------- JSON

Result<std::string> MarshalJSON(const Violation& v) {
  JsonWriter w;
  if (auto st = writeViolation(w, v); !st) return Unexpected(st.error());
  return w.Finish();
}

Result<std::string> MarshalViolations(const std::vector<Violation>& violations) {
  JsonWriter w;
  if (auto st = writeViolations(w, violations); !st) return Unexpected(st.error());
  return w.Finish();
}

Result<std::string> MarshalJSON(const AuditEntry& e) {
  // Both names are resolved before the writer exists, so a bad enumeration value fails before any
  // output.
  auto mode = e.EnforcementMode.MarshalText();
  if (!mode) return Unexpected(mode.error());
  auto severity = e.Severity.MarshalText();
  if (!severity) return Unexpected(severity.error());
  JsonWriter w;
  w.BeginObject().Member("id", e.ID).Member("timestamp", FormatRFC3339Nano(e.Timestamp));
  if (!e.PolicyID.empty()) w.Member("policy_id", e.PolicyID);
  if (!e.PolicyName.empty()) w.Member("policy_name", e.PolicyName);
  if (!e.PolicyType.empty()) w.Member("policy_type", e.PolicyType.String());
  if (!e.ResourceType.empty()) w.Member("resource_type", e.ResourceType);
  // Written even when false or zero, unlike the optional members around them. A duration of 1.5
  // seconds appears as 1500000000.
  w.Member("allowed", e.Allowed).Member("duration", e.Duration.count());
  // An empty list drops the member here, whereas MarshalViolations writes "[]" for it. Both read
  // back as an empty list.
  if (!e.Violations.empty()) {
    w.Key("violations");
    if (auto st = writeViolations(w, e.Violations); !st) return Unexpected(st.error());
  }
  w.Member("enforcement_mode", *mode).Member("severity", *severity);
  if (!e.User.empty()) w.Member("user", e.User);
  w.Member("action", e.Action);
  if (!e.Metadata.empty()) w.Key("metadata").StringMap(e.Metadata);
  w.EndObject();
  return w.Finish();
}

Result<Violation> UnmarshalViolation(std::string_view json) {
  auto tree = parseTree(json);
  if (!tree) return Unexpected(tree.error());
  return violationFrom(*tree);
}

Result<std::vector<Violation>> UnmarshalViolations(std::string_view json) {
  auto tree = parseTree(json);
  if (!tree) return Unexpected(tree.error());
  return violationsFrom(*tree);
}

Result<AuditEntry> UnmarshalAuditEntry(std::string_view json) {
  constexpr std::string_view kInto = "audit entry";
  auto tree = parseTree(json);
  if (!tree) return Unexpected(tree.error());
  AuditEntry e;
  // The text null gives a zero entry and no error; IsZero tells it apart from a filled one.
  if (tree->is_null()) return e;
  if (!tree->is_object()) {
    return Unexpected(Errorf("json: cannot unmarshal {} into an audit entry", tree->type_name()));
  }
  for (const auto& [key, value] : tree->items()) {
    Status st = Ok();
    if (key == "id") {
      st = readString(value, kInto, key, e.ID);
    } else if (key == "timestamp") {
      std::string text;
      st = readString(value, kInto, key, text);
      // The second test separates null, which leaves the timestamp zero, from a string. An empty
      // string still goes to the time parser.
      if (st && value.is_string()) {
        auto t = ParseRFC3339Nano(text);
        if (!t) return Unexpected(t.error());
        e.Timestamp = *t;
      }
    } else if (key == "policy_id") {
      st = readString(value, kInto, key, e.PolicyID);
    } else if (key == "policy_name") {
      st = readString(value, kInto, key, e.PolicyName);
    } else if (key == "policy_type") {
      std::string text;
      st = readString(value, kInto, key, text);
      // Stored as written, without ParsePolicyType, so "CEL" or an unknown name is accepted here
      // and is caught by Validate.
      if (st && value.is_string()) e.PolicyType = std::move(text);
    } else if (key == "resource_type") {
      st = readString(value, kInto, key, e.ResourceType);
    } else if (key == "allowed") {
      if (value.is_boolean()) {
        e.Allowed = value.get<bool>();
      } else if (!value.is_null()) {
        st = Unexpected(typeError(value, kInto, key));
      }
    } else if (key == "duration") {
      // True for signed and unsigned integers but not for floats, so 1.0 is refused.
      // 9223372036854775808, one above the signed maximum, is refused too, since converting it
      // would change its value. Negative durations are accepted.
      if (value.is_number_integer()) {
        // Unsigned values above the signed range are refused like floats.
        if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t{INT64_MAX}) {
          st = Unexpected(typeError(value, kInto, key));
        } else {
          e.Duration = qmhub::Duration(value.get<int64_t>());
        }
      } else if (!value.is_null()) {
        st = Unexpected(typeError(value, kInto, key));
      }
    } else if (key == "violations") {
      auto v = violationsFrom(value);
      if (!v) return Unexpected(v.error());
      e.Violations = std::move(*v);
    } else if (key == "enforcement_mode") {
      st = readEnum(value, kInto, key, e.EnforcementMode);
    } else if (key == "severity") {
      st = readEnum(value, kInto, key, e.Severity);
    } else if (key == "user") {
      st = readString(value, kInto, key, e.User);
    } else if (key == "action") {
      st = readString(value, kInto, key, e.Action);
    } else if (key == "metadata") {
      if (value.is_object()) {
        for (const auto& [k, v] : value.items()) {
          if (!v.is_string() && !v.is_null()) {
            return Unexpected(typeError(v, "audit entry metadata", k));
          }
          // A null value keeps its key with an empty string: {"a": null} gives "a" mapped to "".
          // Numbers, booleans and nested values were refused above.
          e.Metadata[k] = v.is_string() ? v.get<std::string>() : std::string();
        }
      } else if (!value.is_null()) {
        st = Unexpected(typeError(value, kInto, key));
      }
    }
    // The common exit for the branches that report through st; the first failing member ends the
    // read.
    if (!st) return Unexpected(st.error());
  }
  return e;
}

}  // namespace qmhub::audit
