/*
 * Turns a rule document into a function that checks one input. A builder reads its parameters
 * through readParams, fills in defaults, refuses unusable values and returns a lambda holding its
 * own copies of what it needs. Parsing, zone loading and glob compilation therefore happen at
 * build time, and a bad document fails there instead of during a check. At evaluation the lambda
 * fetches values through the shared readers, which turn missing or wrongly typed data into an
 * empty text, no number or false, and reports through vio. The evaluator calls decodeHeader first
 * to pick the builder from ruleBuilders.
 */
#include "policy/builtin_rules.h"

#include <array>
#include <cctype>
#include <memory>
#include <set>

#include "kit/json_value.h"
#include "kit/text.h"
#include "tzdb/tzdb.h"

namespace qmhub::policy::builtin {

namespace {

using Json = nlohmann::ordered_json;

// Folds byte by byte, so letters encoded in several bytes are not treated as characters. The cast
// to unsigned char is needed because std::tolower is undefined for negative values other than EOF.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  // Equal sizes are what make indexing b with a's positions valid in the loop below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// The pointer refers into the map, so it is good only as long as the map and that entry are.
// Returning nullptr for an absent key lets the readers below take the result directly.
const Dynamic* find(const Dynamic::Map& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

Error cannotUnmarshal(const Json& v, std::string_view key, std::string_view type) {
  return Errorf("json: cannot unmarshal {} into parameter {} of type {}", v.type_name(),
                Quote(key), type);
}

// The members of one rule document, read into typed parameters. Keys match
// in any letter case and, as members are read in order, the last matching
// one wins; null leaves a text or a number as it was and empties a list; a
// member of the wrong JSON kind is refused. Members no parameter asks for
// are ignored.
class Params {
 public:
  static Result<Params> Parse(std::string_view code) {
    auto doc = ParseJSON(code);
    if (!doc) return Unexpected(doc.error());
    // A null document is accepted and behaves like an object without members: each() finds nothing
    // to visit and the parameters keep their starting values.
    if (!doc->is_object() && !doc->is_null()) {
      return Unexpected(
          Errorf("json: cannot unmarshal {} into the rule parameters", doc->type_name()));
    }
    return Params(std::move(*doc));
  }

  Status Text(std::string_view key, std::string& out) const {
    return each(key, [&](const Json& v) -> Status {
      // Skipping null keeps an earlier match: {"field": "a", "FIELD": null} still yields "a".
      if (v.is_null()) return Ok();
      if (!v.is_string()) return Unexpected(cannotUnmarshal(v, key, "string"));
      out = v.get<std::string>();
      return Ok();
    });
  }

  Status Texts(std::string_view key, std::vector<std::string>& out) const {
    return each(key, [&](const Json& v) -> Status {
      if (v.is_null()) {
        // Unlike in Text, null here discards an earlier match: {"keys": ["a"], "KEYS": null} ends
        // with an empty list, which a builder that needs entries then refuses.
        out.clear();
        return Ok();
      }
      if (!v.is_array()) return Unexpected(cannotUnmarshal(v, key, "[]string"));
      // Entries are gathered aside and assigned only once the whole array has been read, so a
      // wrongly typed entry leaves out untouched, and a later matching key replaces the list
      // instead of adding to it.
      std::vector<std::string> items;
      for (const Json& item : v) {
        if (item.is_null()) {
          // A null entry becomes an empty text and still counts, so [null] is a list of one and
          // passes the builders' non-empty checks.
          items.emplace_back();
        } else if (item.is_string()) {
          items.push_back(item.get<std::string>());
        } else {
          return Unexpected(cannotUnmarshal(item, key, "string"));
        }
      }
      out = std::move(items);
      return Ok();
    });
  }

  Status Number(std::string_view key, double& out) const {
    return each(key, [&](const Json& v) -> Status {
      if (v.is_null()) return Ok();
      if (!v.is_number()) return Unexpected(cannotUnmarshal(v, key, "float64"));
      // Integers are accepted too and converted; beyond 2^53 a double cannot hold each integer
      // exactly.
      out = v.get<double>();
      return Ok();
    });
  }

 private:
  explicit Params(Json doc) : doc_(std::move(doc)) {}

  template <class Fn>
  Status each(std::string_view key, Fn&& fn) const {
    if (!doc_.is_object()) return Ok();
    for (auto it = doc_.begin(); it != doc_.end(); ++it) {
      if (!equalFold(it.key(), key)) continue;
      // Visiting goes on after a match so that a later one can override it, but a refusal ends it.
      // A wrongly typed member is thus an error even when a good one with the same name follows.
      if (auto st = fn(it.value()); !st) return st;
    }
    return Ok();
  }

  Json doc_;
};

// Reads the named parameters in order; the first refusal wins.
template <class... Reads>
Result<Params> readParams(std::string_view code, Reads&&... reads) {
  auto p = Params::Parse(code);
  if (!p) return Unexpected(p.error());
  // The fold below runs the readers from left to right. Once st holds a failure it is carried
  // along and the remaining readers are not called; values written before the failure stay in the
  // caller's variables.
  Status st = Ok();
  ((st = st ? reads(*p) : st), ...);
  if (!st) return Unexpected(st.error());
  return p;
}

// The three helpers below bind a parameter name to the variable it fills. The returned reader
// keeps a reference to out and a view of key, so both must outlive it; the builders pass it
// straight to readParams, which calls it before returning.
auto text(std::string_view key, std::string& out) {
  return [key, &out](const Params& p) { return p.Text(key, out); };
}
auto texts(std::string_view key, std::vector<std::string>& out) {
  return [key, &out](const Params& p) { return p.Texts(key, out); };
}
auto number(std::string_view key, double& out) {
  return [key, &out](const Params& p) { return p.Number(key, out); };
}

// Only a truly empty text is replaced; a text of blanks is kept as written.
std::string orDefault(std::string v, std::string_view def) {
  return v.empty() ? std::string(def) : v;
}

// "H:MM" or "HH:MM", 00:00 to 23:59, as minutes of the day.
std::optional<int> parseClock(std::string_view s) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t colon = s.find(':');
  // Pins the shape before any indexing: one or two characters before the colon and exactly two
  // after it. "9:30" has its colon at 1 and size 4, "09:30" at 2 and size 5; "9:3" and "09:30:00"
  // are refused.
  if (colon == std::string_view::npos || colon < 1 || colon > 2 || s.size() != colon + 3) {
    return std::nullopt;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    // This also rejects signs, blanks and a second colon, so the arithmetic below sees digits
    // only.
    if (i != colon && !digit(s[i])) return std::nullopt;
  }
  int hour = 0;
  for (size_t i = 0; i < colon; ++i) hour = hour * 10 + (s[i] - '0');
  int minute = (s[colon + 1] - '0') * 10 + (s[colon + 2] - '0');
  if (hour > 23 || minute > 59) return std::nullopt;
  // For example, "9:05" gives 9 * 60 + 5 = 545, and the largest result is 23 * 60 + 59 = 1439.
  return hour * 60 + minute;
}

// Indexed by weekday number, so the order must agree with parseWeekday, where Sunday is 0.
constexpr std::array<std::string_view, 7> kWeekdayNames = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

}  // namespace

// ---- readers ----

bool strictTruthy(const Dynamic* v) {
  if (v == nullptr) return false;
  if (const bool* b = v->IfBool()) return *b;
  // Numbers must equal 1 exactly: 2, -1 and 0.5 are all false.
  if (const int64_t* i = v->IfInt()) return *i == 1;
  if (const double* d = v->IfFloat()) return *d == 1;
  if (const std::string* s = v->IfString()) {
    const std::string t = lower(TrimSpace(*s));
    return t == "1" || t == "yes" || t == "true";
  }
  // Reached for the remaining value kinds, such as maps; they count as not set.
  return false;
}

// Returns a reference into the input rather than a copy. An empty source selects the resource, so
// a builder that wants the context by default has to fill in the source itself.
const Dynamic::Map& sourceMap(const EvaluationInput& input, std::string_view source) {
  return equalFold(source, "context") ? input.Context : input.Resource;
}

const Dynamic::Map& labelsOf(const Dynamic::Map& resource) {
  // Static, because the function returns a reference that must stay valid after the call when
  // there are no labels.
  static const Dynamic::Map kEmpty;
  const Dynamic* labels = find(resource, "labels");
  if (labels != nullptr) {
    if (const Dynamic::Map* m = labels->IfMap()) return *m;
  }
  return kEmpty;
}

// A missing value, a number and a flag all read as "", so callers cannot tell them from an empty
// text. A label holding the number 5 is therefore treated as empty.
std::string asString(const Dynamic* v) {
  if (v == nullptr) return "";
  const std::string* s = v->IfString();
  return s ? *s : "";
}

// Numeric text such as "5" is not parsed and yields nothing, which the two limit rules report as a
// violation. Large integers may be rounded by the conversion to double.
std::optional<double> asNumber(const Dynamic* v) {
  if (v == nullptr) return std::nullopt;
  if (const int64_t* i = v->IfInt()) return static_cast<double>(*i);
  if (const double* d = v->IfFloat()) return *d;
  return std::nullopt;
}

// An empty text matches only when the list itself holds an empty entry, which a null or "" in the
// document produces.
bool inSet(std::string_view s, const std::vector<std::string>& set) {
  for (const std::string& e : set) {
    if (e == s) return true;
  }
  return false;
}

audit::Violation vio(std::string_view kind, std::string message, audit::Severity severity,
                     std::string path, std::string expected, std::string actual) {
  audit::Violation v;
  v.Rule = std::string(kind);
  v.Message = std::move(message);
  v.Severity = severity;
  v.Path = std::move(path);
  v.Expected = std::move(expected);
  v.Actual = std::move(actual);
  return v;
}

std::optional<int> parseWeekday(std::string_view text) {
  // The keys must be lower case because the look-up text is lowered first: " Tues " becomes "tues"
  // and gives 2. Short forms not listed, such as "th", give nothing.
  static const std::map<std::string, int, std::less<>> kDays = {
      {"sun", 0},       {"sunday", 0},   {"mon", 1},    {"monday", 1},     {"tue", 2},
      {"tues", 2},      {"tuesday", 2},  {"wed", 3},    {"weds", 3},       {"wednesday", 3},
      {"thu", 4},       {"thur", 4},     {"thurs", 4},  {"thursday", 4},   {"fri", 5},
      {"friday", 5},    {"sat", 6},      {"saturday", 6}};
  auto it = kDays.find(lower(TrimSpace(text)));
  if (it == kDays.end()) return std::nullopt;
  return it->second;
}

// ---- header ----

Result<std::string> decodeHeader(std::string_view code) {
  auto doc = ParseJSON(code);
  if (!doc) return Unexpected(doc.error());
  // The empty kind has no entry in ruleBuilders, so the evaluator reports it as an unknown rule.
  if (doc->is_null()) return std::string();
  if (!doc->is_object()) {
    return Unexpected(Errorf("json: cannot unmarshal {} into the rule header", doc->type_name()));
  }
  std::string kind;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    // Follows the same matching as Params: {"rule": "a", "Rule": "b"} gives "b", while a null
    // member leaves the kind found so far.
    if (!equalFold(it.key(), "rule") || it.value().is_null()) continue;
    if (!it.value().is_string()) return Unexpected(cannotUnmarshal(it.value(), "rule", "string"));
    kind = it.value().get<std::string>();
  }
  return kind;
}

// ---- builders ----

Result<compiledRule> buildRequireLabels(std::string_view code) {
  std::vector<std::string> keys;
  if (auto p = readParams(code, texts("keys", keys)); !p) return Unexpected(p.error());
  if (keys.empty()) return Unexpected(Error("require-labels needs a non-empty \"keys\""));
  // The lambda copies the keys because it outlives this call: it is kept in the evaluator's cache
  // and run for later inputs.
  return [keys](const EvaluationInput& in, audit::Severity sev) {
    std::vector<audit::Violation> out;
    const Dynamic::Map& labels = labelsOf(in.Resource);
    for (const std::string& key : keys) {
      // A label made of blanks or holding something other than text counts as missing. The loop
      // goes on, so one input can give a violation for each absent key.
      if (!TrimSpace(asString(find(labels, key))).empty()) continue;
      out.push_back(vio("require-labels",
                        fmt::format("required label {} is missing or empty", Quote(key)), sev,
                        "resource.labels." + key, "non-empty", ""));
    }
    return out;
  };
}

Result<compiledRule> buildRequireOwner(std::string_view code) {
  std::string field;
  if (auto p = readParams(code, text("field", field)); !p) return Unexpected(p.error());
  // Applied after reading, so an absent, null or empty "field" all lead to the label "owner".
  field = orDefault(field, "owner");
  return [field](const EvaluationInput& in, audit::Severity sev) {
    std::vector<audit::Violation> out;
    if (TrimSpace(asString(find(labelsOf(in.Resource), field))).empty()) {
      out.push_back(vio("require-owner",
                        fmt::format("required owner label {} is missing or empty", Quote(field)),
                        sev, "resource.labels." + field, "non-empty", ""));
    }
    return out;
  };
}

Result<compiledRule> buildAllowedEnvironments(std::string_view code) {
  std::string field;
  std::vector<std::string> allowed;
  if (auto p = readParams(code, text("field", field), texts("allowed", allowed)); !p) {
    return Unexpected(p.error());
  }
  field = orDefault(field, "env");
  if (allowed.empty()) {
    return Unexpected(Error("allowed-environments needs a non-empty \"allowed\""));
  }
  return [field, allowed](const EvaluationInput& in, audit::Severity sev) {
    std::vector<audit::Violation> out;
    // The label is compared as it stands, without trimming or case folding, so " prod" does not
    // match "prod". A missing label is looked up as "" and fails unless the list has an empty
    // entry.
    const std::string value = asString(find(labelsOf(in.Resource), field));
    if (!inSet(value, allowed)) {
      out.push_back(vio("allowed-environments",
                        fmt::format("environment {} is not allowed", Quote(value)), sev,
                        "resource.labels." + field, join(allowed, "|"), value));
    }
    return out;
  };
}

Result<compiledRule> buildAllowedActions(std::string_view code) {
  std::vector<std::string> allowed;
  if (auto p = readParams(code, texts("allowed", allowed)); !p) return Unexpected(p.error());
  if (allowed.empty()) return Unexpected(Error("allowed-actions needs a non-empty \"allowed\""));
  return [allowed](const EvaluationInput& in, audit::Severity sev) {
    std::vector<audit::Violation> out;
    // The action must equal an entry in full, including letter case; the whole list joined with
    // "|" becomes the expected text.
    if (!inSet(in.Action, allowed)) {
      out.push_back(vio("allowed-actions",
                        fmt::format("action {} is not allowed", Quote(in.Action)), sev, "action",
                        join(allowed, "|"), in.Action));
    }
    return out;
  };
}

Result<compiledRule> buildDenyPrivileged(std::string_view code) {
  std::string field, source;
  if (auto p = readParams(code, text("field", field), text("source", source)); !p) {
    return Unexpected(p.error());
  }
  // Only the field gets a default here. The source is left empty when not given, and sourceMap
  // then reads the resource, unlike in require-approval.
  field = orDefault(field, "privileged");
  return [field, source](const EvaluationInput& in, audit::Severity sev) {
    std::vector<audit::Violation> out;
    // An absent flag is not truthy, so this rule passes when the field is missing.
    if (strictTruthy(find(sourceMap(in, source), field))) {
      out.push_back(vio("deny-privileged",
                        fmt::format("privileged flag {} is set", Quote(field)), sev, field,
                        "false", "true"));
    }
    return out;
  };
}

Result<compiledRule> buildAllowedUsers(std::string_view code) {
  std::vector<std::string> allowed;
  if (auto p = readParams(code, texts("allowed", allowed)); !p) return Unexpected(p.error());
  if (allowed.empty()) return Unexpected(Error("allowed-users needs a non-empty \"allowed\""));
  return [allowed](const EvaluationInput& in, audit::Severity sev) {
    std::vector<audit::Violation> out;
    // An input without a user has "" looked up and is refused unless the list contains an empty
    // entry.
    if (!inSet(in.User, allowed)) {
      out.push_back(vio("allowed-users", fmt::format("user {} is not allowed", Quote(in.User)),
                        sev, "user", join(allowed, "|"), in.User));
    }
    return out;
  };
}

Result<compiledRule> buildTimeWindow(std::string_view code) {
  std::vector<std::string> days;
  std::string start, end, tz;
  if (auto p = readParams(code, texts("days", days), text("start", start), text("end", end),
                          text("tz", tz));
      !p) {
    return Unexpected(p.error());
  }
  std::shared_ptr<const tzdb::Zone> zone;
  // Loading the zone here makes an unknown name fail the build, and lets later evaluations share
  // the loaded zone through the captured pointer.
  auto loaded = tzdb::Load(tz.empty() ? std::string_view("UTC") : std::string_view(tz));
  if (!loaded) {
    return Unexpected(
        Errorf("time-window: bad tz {}: {}", Quote(tz), loaded.error().message()));
  }
  zone = *loaded;
  std::optional<int> startMin, endMin;
  // An empty start leaves startMin unset, which means no lower bound; the end below works the same
  // way. Testing for emptiness first keeps an omitted bound from being refused as malformed.
  if (!start.empty()) {
    startMin = parseClock(start);
    if (!startMin) {
      return Unexpected(Errorf("time-window: bad start {} (want HH:MM)", Quote(start)));
    }
  }
  if (!end.empty()) {
    endMin = parseClock(end);
    if (!endMin) return Unexpected(Errorf("time-window: bad end {} (want HH:MM)", Quote(end)));
  }
  // Works on day numbers, so "Mon" and "monday" collapse into one entry. The original texts in
  // days are captured as well, but only to word the violation.
  std::set<int> daySet;
  for (const std::string& d : days) {
    auto wd = parseWeekday(d);
    if (!wd) return Unexpected(Errorf("time-window: bad day {}", Quote(d)));
    daySet.insert(*wd);
  }
  return [zone, days, daySet, start, end, startMin, endMin](const EvaluationInput& in,
                                                           audit::Severity sev) {
    std::vector<audit::Violation> out;
    // The timestamp is converted to the rule's zone before the day or time is read, so the same
    // instant can fall on different weekdays under two policies.
    const tzdb::CivilTime t = zone->In(in.Timestamp);
    const std::string dayName(kWeekdayNames[static_cast<size_t>(t.weekday)]);
    // An empty set means that no day restriction was given, so the check is skipped.
    if (!daySet.empty() && !daySet.contains(t.weekday)) {
      out.push_back(vio("time-window", dayName + " is not an allowed day", sev, "input.timestamp",
                        join(days, ","), dayName));
      // A wrong day ends the check, so it is reported alone even if the time is also out of range.
      return out;
    }
    if (!startMin && !endMin) return out;
    const int now = t.hour * 60 + t.minute;
    // Both bounds are inclusive and seconds are ignored. With an end of 17:00, endMin is 1020:
    // 17:00:59 gives now = 1020 and passes, while 17:01 gives 1021 and is reported.
    if ((startMin && now < *startMin) || (endMin && now > *endMin)) {
      out.push_back(vio("time-window", "timestamp is outside the allowed time-of-day window", sev,
                        "input.timestamp", start + "-" + end,
                        fmt::format("{:02}:{:02}", t.hour, t.minute)));
    }
    return out;
  };
}

Result<compiledRule> buildNoRootExecution(std::string_view code) {
  std::string field, source;
  if (auto p = readParams(code, text("field", field), text("source", source)); !p) {
    return Unexpected(p.error());
  }
  return [field, source](const EvaluationInput& in, audit::Severity sev) {
    std::vector<audit::Violation> out;
    // The user is the starting point and is replaced only when a field is configured and holds
    // text. A missing field or a value of another type leaves the user as the subject.
    std::string subject = in.User;
    if (!field.empty()) {
      const Dynamic* v = find(sourceMap(in, source), field);
      if (v != nullptr && v->IsString()) subject = v->AsString();
    }
    if (subject == "root" || subject == "0") {
      out.push_back(vio("no-root-execution", "execution as root is not permitted", sev, "user",
                        "non-root", subject));
    }
    return out;
  };
}

Result<compiledRule> buildRequireApproval(std::string_view code) {
  std::string field, source;
  if (auto p = readParams(code, text("field", field), text("source", source)); !p) {
    return Unexpected(p.error());
  }
  field = orDefault(field, "approved");
  // Approval is read from the context unless the document says otherwise. Filling in the name
  // here, instead of relying on sourceMap, also gives the violation path its prefix, as in
  // "context.approved".
  source = orDefault(source, "context");
  return [field, source](const EvaluationInput& in, audit::Severity sev) {
    std::vector<audit::Violation> out;
    // The opposite test to deny-privileged: a missing flag is a violation here, so approval has to
    // be present and truthy.
    if (!strictTruthy(find(sourceMap(in, source), field))) {
      out.push_back(vio("require-approval",
                        fmt::format("approval flag {} is not set", Quote(field)), sev,
                        source + "." + field, "true", ""));
    }
    return out;
  };
}

Result<compiledRule> buildMaxConcurrent(std::string_view code) {
  std::string field, source;
  // Stays 0 when the document has no "max" or a null one, in which case a count above zero is a
  // violation.
  double max = 0;
  if (auto p = readParams(code, text("field", field), number("max", max), text("source", source));
      !p) {
    return Unexpected(p.error());
  }
  field = orDefault(field, "concurrent");
  source = orDefault(source, "context");
  return [field, source, max](const EvaluationInput& in, audit::Severity sev) {
    std::vector<audit::Violation> out;
    const std::string path = source + "." + field;
    auto n = asNumber(find(sourceMap(in, source), field));
    // A count that cannot be read is reported as a violation of its own instead of being taken as
    // zero.
    if (!n) {
      out.push_back(vio("max-concurrent",
                        fmt::format("field {} is missing or not numeric", Quote(field)), sev, path,
                        "numeric", ""));
    } else if (*n > max) {
      out.push_back(vio("max-concurrent",
                        fmt::format("concurrency {} exceeds max {}", FormatFloat(*n),
                                    FormatFloat(max)),
                        sev, path, "<=" + FormatFloat(max), FormatFloat(*n)));
    }
    return out;
  };
}

Result<compiledRule> buildResourceQuota(std::string_view code) {
  std::string field;
  double max = 0;
  if (auto p = readParams(code, text("field", field), number("max", max)); !p) {
    return Unexpected(p.error());
  }
  // There is no sensible default field for a quota, so an absent one fails the build.
  if (field.empty()) return Unexpected(Error("resource-quota needs a \"field\""));
  return [field, max](const EvaluationInput& in, audit::Severity sev) {
    std::vector<audit::Violation> out;
    const std::string path = "resource." + field;
    // The field is looked up as a single key of the resource, and there is no source parameter to
    // redirect it. The comparison then works as in max-concurrent, with a value equal to max
    // accepted.
    auto n = asNumber(find(in.Resource, field));
    if (!n) {
      out.push_back(vio("resource-quota",
                        fmt::format("resource field {} is missing or not numeric", Quote(field)),
                        sev, path, "numeric", ""));
    } else if (*n > max) {
      out.push_back(vio("resource-quota",
                        fmt::format("{} {} exceeds quota {}", field, FormatFloat(*n),
                                    FormatFloat(max)),
                        sev, path, "<=" + FormatFloat(max), FormatFloat(*n)));
    }
    return out;
  };
}

// Shared by the two pattern builders; kind serves only to word the errors. On success the field is
// non-empty and there is at least one compiled pattern, which both rules rely on.
Result<PatternConfig> parsePatternConfig(std::string_view code, std::string_view kind) {
  PatternConfig cfg;
  std::vector<std::string> patterns;
  if (auto p = readParams(code, text("field", cfg.field), texts("patterns", patterns)); !p) {
    return Unexpected(p.error());
  }
  if (cfg.field.empty()) return Unexpected(Errorf("{} needs a \"field\"", kind));
  if (patterns.empty()) return Unexpected(Errorf("{} needs a non-empty \"patterns\"", kind));
  // Compilation stops at the first pattern refused, and that pattern is quoted in the error.
  for (const std::string& src : patterns) {
    auto compiled = glob::Pattern::Compile(src, glob::Dialect::kHostname);
    if (!compiled) {
      return Unexpected(
          Errorf("{}: bad glob {}: {}", kind, Quote(src), compiled.error().message()));
    }
    cfg.patterns.push_back(std::move(*compiled));
  }
  return cfg;
}

namespace {

// Stops at the first match. An empty list would match nothing, but parsePatternConfig does not let
// one through.
bool anyMatch(const std::vector<glob::Pattern>& patterns, std::string_view value) {
  for (const glob::Pattern& p : patterns) {
    if (p.Match(value)) return true;
  }
  return false;
}

}  // namespace

Result<compiledRule> buildPatternAllow(std::string_view code) {
  auto cfg = parsePatternConfig(code, "pattern-allow");
  if (!cfg) return Unexpected(cfg.error());
  // The configuration is moved into the lambda, so matching reuses the compiled patterns.
  // std::function needs a copyable callable, so whatever is captured here must stay copyable.
  return [cfg = std::move(*cfg)](const EvaluationInput& in, audit::Severity sev) {
    std::vector<audit::Violation> out;
    // A missing or non-text field is tested as "", so the input passes only if some pattern
    // matches the empty text.
    const std::string value = asString(find(in.Resource, cfg.field));
    if (!anyMatch(cfg.patterns, value)) {
      out.push_back(vio("pattern-allow",
                        fmt::format("{} matches no allowed pattern", Quote(value)), sev,
                        "resource." + cfg.field, "match an allowed pattern", value));
    }
    return out;
  };
}

Result<compiledRule> buildPatternDeny(std::string_view code) {
  auto cfg = parsePatternConfig(code, "pattern-deny");
  if (!cfg) return Unexpected(cfg.error());
  return [cfg = std::move(*cfg)](const EvaluationInput& in, audit::Severity sev) {
    std::vector<audit::Violation> out;
    const std::string value = asString(find(in.Resource, cfg.field));
    // Differs from pattern-allow only in the sense of the test: here a match is the violation, and
    // a value that no pattern matches passes.
    if (anyMatch(cfg.patterns, value)) {
      out.push_back(vio("pattern-deny", fmt::format("{} matches a denied pattern", Quote(value)),
                        sev, "resource." + cfg.field, "match no denied pattern", value));
    }
    return out;
  };
}

const std::map<std::string, RuleBuilder, std::less<>>& ruleBuilders() {
  // Built on the first call and then only read; C++ makes that initialisation happen once even
  // with concurrent callers. Kinds are matched in exact letter case, unlike parameter names. A new
  // kind needs an entry here, and the name its rule passes to vio should be the same text.
  static const std::map<std::string, RuleBuilder, std::less<>> kBuilders = {
      {"require-labels", buildRequireLabels},
      {"require-owner", buildRequireOwner},
      {"allowed-environments", buildAllowedEnvironments},
      {"allowed-actions", buildAllowedActions},
      {"deny-privileged", buildDenyPrivileged},
      {"allowed-users", buildAllowedUsers},
      {"time-window", buildTimeWindow},
      {"no-root-execution", buildNoRootExecution},
      {"require-approval", buildRequireApproval},
      {"max-concurrent", buildMaxConcurrent},
      {"resource-quota", buildResourceQuota},
      {"pattern-allow", buildPatternAllow},
      {"pattern-deny", buildPatternDeny},
  };
  return kBuilders;
}

}  // namespace qmhub::policy::builtin
