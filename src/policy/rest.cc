/*
 * Serves policies, policy sets, evaluations, audit entries and compliance reports as JSON over
 * HTTP. A handler first checks that the component it needs is present (503), then reads the body
 * or query parameters (400 on bad input), calls the engine, audit store or report generator, and
 * turns a failure into a status through HTTPStatusOf. Results pass through a DTO writer into a
 * JsonWriter, and the finished document is sent by answer. Evaluations additionally emit an audit
 * entry per result. The handlers are const and keep request state in locals.
 */
#include "policy/rest.h"

#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/rest.h"
#include "kit/json.h"
#include "kit/json_value.h"
#include "kit/text.h"
#include "kit/time.h"
#include "policy/compliance.h"
#include "server/http_handler.h"

namespace qmhub::policy {
namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view kNoEngine = "policy engine not configured";
constexpr std::string_view kNoAuditLog = "audit store not configured";
constexpr std::string_view kNoReports = "report generator not configured";

// Used by the catalogue lists when page_size is absent. A larger request than the maximum is cut
// down to it, not refused; the audit routes have a separate limit parameter.
constexpr int64_t kDefaultPageSize = 50;
constexpr int64_t kMaxPageSize = 500;

void writeError(http::Response& res, int status, std::string_view text) {
  server::WriteJSONError(res, status, text);
}

// The status comes from the sentinel that the error wraps, the body from its full text, including
// the context added on the way up.
void writePolicyError(http::Response& res, const Error& err) {
  writeError(res, HTTPStatusOf(err), err.message());
}

// Writes the document with status 200, or 500 with the writer's failure.
void answer(http::Response& res, JsonWriter& w) {
  // The document is completed before the response is touched, so a writer failure can still be
  // answered with a clean 500 instead of a broken 200.
  auto doc = w.Finish();
  if (!doc) return writeError(res, 500, doc.error().message());
  server::WriteJSON(res, 200, std::move(*doc));
}

// A decimal integer with an optional leading sign.
std::optional<int64_t> parseInt(std::string_view s) {
  // std::from_chars takes a minus but no plus, so a plus is dropped here: "+5" gives 5. In "+-5"
  // it is kept, which makes the parse fail; dropping it would let the text pass as -5.
  if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
  int64_t n = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, n);
  // The number must fill the whole text: "12x" stops early and is refused, as is a value outside
  // int64_t, which sets ec.
  if (s.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return n;
}

// --- bodies -----------------------------------------------------------------

void writeTime(JsonWriter& w, std::string_view key, const Time& t) {
  w.Member(key, FormatRFC3339Nano(t));
}

// An absent list and an empty one look the same to the client: the member is left out in both
// cases. Metadata follows the same rule.
void writeTags(JsonWriter& w, const std::optional<Tags>& tags) {
  if (tags && !tags->empty()) w.Key("tags").StringArray(*tags);
}

void writeMetadata(JsonWriter& w, const std::optional<Metadata>& m) {
  if (m && !m->empty()) w.Key("metadata").StringMap(*m);
}

void writeNonEmpty(JsonWriter& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Member(key, v);
}

}  // namespace

// Defined outside the unnamed namespace, so it can be called from other source files. The category
// is written with String() and not MarshalText(), so an unknown value goes out as stored and does
// not fail the document.
void writePolicyDTO(JsonWriter& w, const Policy& p) {
  w.BeginObject()
      .Member("id", p.ID)
      .Member("name", p.Name)
      .Member("type", p.Type.String())
      .Member("category", p.Category.String())
      .Member("severity", p.Severity.String())
      .Member("enforcement_mode", p.EnforcementMode.String())
      .Member("code", p.Code)
      .Member("enabled", p.Enabled);
  writeTags(w, p.Tags);
  writeMetadata(w, p.Metadata);
  writeTime(w, "created_at", p.CreatedAt);
  writeTime(w, "updated_at", p.UpdatedAt);
  w.EndObject();
}

namespace {

// The policy_ids member is written even for an empty set, and its order is the evaluation order.
// The enforcement_override member appears only when the set has one, so its absence tells the
// client that no override applies.
void policySetDTO(JsonWriter& w, const PolicySet& s) {
  w.BeginObject().Member("id", s.ID).Member("name", s.Name);
  w.Key("policy_ids").StringArray(s.PolicyIDs);
  if (s.EnforcementOverride) w.Member("enforcement_override", s.EnforcementOverride->String());
  w.Member("enabled", s.Enabled);
  writeTags(w, s.Tags);
  writeMetadata(w, s.Metadata);
  writeTime(w, "created_at", s.CreatedAt);
  writeTime(w, "updated_at", s.UpdatedAt);
  w.EndObject();
}

void violationDTO(JsonWriter& w, const audit::Violation& v) {
  w.BeginObject()
      .Member("rule", v.Rule)
      .Member("message", v.Message)
      .Member("severity", v.Severity.String());
  // These details are optional in a violation; empty ones are left out so that clients do not see
  // blank members.
  writeNonEmpty(w, "path", v.Path);
  writeNonEmpty(w, "expected", v.Expected);
  writeNonEmpty(w, "actual", v.Actual);
  writeNonEmpty(w, "remediation", v.Remediation);
  w.EndObject();
}

void violationsMember(JsonWriter& w, const std::vector<audit::Violation>& vs) {
  if (vs.empty()) return;
  w.Key("violations").BeginArray();
  for (const auto& v : vs) violationDTO(w, v);
  w.EndArray();
}

void evaluationResultDTO(JsonWriter& w, const EvaluationResult& r) {
  w.BeginObject()
      .Member("policy_id", r.PolicyID)
      .Member("policy_name", r.PolicyName)
      .Member("allowed", r.Allowed);
  violationsMember(w, r.Violations);
  if (!r.Warnings.empty()) w.Key("warnings").StringArray(r.Warnings);
  writeNonEmpty(w, "message", r.Message);
  // The raw tick count is written, so the key's unit holds only as long as Duration counts
  // nanoseconds.
  w.Member("duration_ns", r.Duration.count());
  writeTime(w, "evaluated_at", r.EvaluatedAt);
  w.EndObject();
}

// Entries can be recorded without a policy, so the policy members and the resource type and user
// are left out when empty. The action, severity and enforcement mode are written even if their
// text is empty.
void auditEntryDTO(JsonWriter& w, const audit::AuditEntry& e) {
  w.BeginObject().Member("id", e.ID);
  writeTime(w, "timestamp", e.Timestamp);
  writeNonEmpty(w, "policy_id", e.PolicyID);
  writeNonEmpty(w, "policy_name", e.PolicyName);
  writeNonEmpty(w, "policy_type", e.PolicyType.String());
  writeNonEmpty(w, "resource_type", e.ResourceType);
  w.Member("allowed", e.Allowed).Member("duration_ns", e.Duration.count());
  violationsMember(w, e.Violations);
  w.Member("enforcement_mode", e.EnforcementMode.String())
      .Member("severity", e.Severity.String());
  writeNonEmpty(w, "user", e.User);
  w.Member("action", e.Action);
  if (!e.Metadata.empty()) w.Key("metadata").StringMap(e.Metadata);
  w.EndObject();
}

// The period, rate and totals are always present. The lists and the severity map are left out when
// empty, so a client must read a missing trend or policy_stats as having no items.
void complianceReportDTO(JsonWriter& w, const ComplianceReport& r) {
  w.BeginObject();
  writeTime(w, "period_start", r.Period.Start);
  writeTime(w, "period_end", r.Period.End);
  w.Member("compliance_rate", r.ComplianceRate)
      .Member("total_evaluations", r.TotalEvaluations)
      .Member("compliant_evaluations", r.CompliantEvaluations)
      .Member("non_compliant_evaluations", r.NonCompliantEvaluations);
  if (!r.PolicyStats.empty()) {
    w.Key("policy_stats").BeginArray();
    for (const auto& s : r.PolicyStats) {
      w.BeginObject()
          .Member("policy_id", s.PolicyID)
          .Member("evaluations", s.Evaluations)
          .Member("passed", s.Passed)
          .Member("failed", s.Failed)
          .Member("rate", s.Rate)
          .EndObject();
    }
    w.EndArray();
  }
  if (!r.TopViolations.empty()) {
    w.Key("top_violations").BeginArray();
    for (const auto& v : r.TopViolations) {
      w.BeginObject().Member("policy_id", v.PolicyID).Member("count", v.Count).EndObject();
    }
    w.EndArray();
  }
  if (r.ViolationsBySeverity && !r.ViolationsBySeverity->empty()) {
    // Regrouped by text so that the members come out in byte order of their names. Adding with +=
    // merges severities that share a text, which would otherwise write the same key twice.
    std::map<std::string, int64_t> by_name;
    for (const auto& [sev, n] : *r.ViolationsBySeverity) by_name[sev.String()] += n;
    w.Key("violations_by_severity").BeginObject();
    for (const auto& [name, n] : by_name) w.Member(name, n);
    w.EndObject();
  }
  if (!r.Trend.empty()) {
    w.Key("trend").BeginArray();
    for (const auto& t : r.Trend) {
      w.BeginObject();
      writeTime(w, "start", t.Start);
      writeTime(w, "end", t.End);
      w.Member("total_evaluations", t.TotalEvaluations)
          .Member("compliant_evaluations", t.CompliantEvaluations)
          .Member("non_compliant_evaluations", t.NonCompliantEvaluations)
          .Member("compliance_rate", t.ComplianceRate)
          .EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

// --- the evaluation body ------------------------------------------------------

struct evaluateRequest {
  // Empty stands for not given: an absent member, null and "" end up alike, and Evaluate demands
  // exactly one of the two identifiers.
  std::string PolicyID;
  std::string PolicySetID;
  EvaluationInput Input;
};

// The default branch covers the three number types of the JSON library (signed, unsigned and
// floating), which clients see under one name.
const char* kindName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// The second argument is the rest of the sentence, not just a type: {"input": 3} gives json:
// cannot unmarshal number into "input" of type object.
Error cannotUnmarshal(const json& v, std::string_view into) {
  return Error(fmt::format("json: cannot unmarshal {} into {}", kindName(v), into));
}

// A JSON value with every number as a double.
Dynamic dynamicOf(const json& v) {
  switch (v.type()) {
    case json::value_t::boolean:
      return Dynamic(v.get<bool>());
    // The three number types share one path, so 1 and 1.0 reach a policy as the same value.
    // Integers beyond 2^53 may lose precision: 9007199254740993 becomes 9007199254740992.
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return Dynamic(v.get<double>());
    case json::value_t::string:
      return Dynamic(v.get<std::string>());
    case json::value_t::array: {
      Dynamic::List l;
      l.reserve(v.size());
      for (const auto& item : v) l.push_back(dynamicOf(item));
      return Dynamic(std::move(l));
    }
    case json::value_t::object: {
      Dynamic::Map m;
      // Should a key turn up twice, the later value replaces the earlier one.
      for (const auto& [k, item] : v.items()) m.insert_or_assign(k, dynamicOf(item));
      return Dynamic(std::move(m));
    }
    default:
      // A JSON null inside a list or map becomes an empty Dynamic, so the element or key is kept
      // and not dropped.
      return Dynamic();
  }
}

// Absent and null leave out unchanged.
Status readString(const json& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Unexpected(cannotUnmarshal(*it, Quote(key) + " of type string"));
  out = it->get<std::string>();
  return Ok();
}

// Absent and null leave out and the flag unchanged. The flag is only ever raised, so it must start
// as false; it lets the caller tell an explicit {} from a missing member, as both leave an empty
// map.
Status readObject(const json& obj, std::string_view key, Dynamic::Map& out,
                  bool* given = nullptr) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_object()) return Unexpected(cannotUnmarshal(*it, Quote(key) + " of type object"));
  out = dynamicOf(*it).AsMap();
  if (given != nullptr) *given = true;
  return Ok();
}

// Reads the members it knows and ignores the others. The first member of the wrong type ends the
// decoding, and Evaluate answers 400 with that text.
Result<evaluateRequest> decodeEvaluateRequest(std::string_view body) {
  auto doc = ParseFirstJSON(body);
  if (!doc) return Unexpected(doc.error());
  evaluateRequest r;
  // A body of null counts as an empty request; Evaluate then refuses it because neither identifier
  // is set.
  if (doc->is_null()) return r;
  if (!doc->is_object()) return Unexpected(cannotUnmarshal(*doc, "object"));
  if (auto st = readString(*doc, "policy_id", r.PolicyID); !st) return Unexpected(st.error());
  if (auto st = readString(*doc, "policy_set_id", r.PolicySetID); !st) {
    return Unexpected(st.error());
  }
  auto in = doc->find("input");
  // The input is optional: without it the identifiers are returned with a default EvaluationInput.
  if (in == doc->end() || in->is_null()) return r;
  if (!in->is_object()) return Unexpected(cannotUnmarshal(*in, "\"input\" of type object"));
  EvaluationInput& input = r.Input;
  if (auto st = readObject(*in, "resource", input.Resource, &input.ResourceGiven); !st) {
    return Unexpected(st.error());
  }
  if (auto st = readString(*in, "action", input.Action); !st) return Unexpected(st.error());
  if (auto st = readString(*in, "user", input.User); !st) return Unexpected(st.error());
  if (auto st = readObject(*in, "context", input.Context, &input.ContextGiven); !st) {
    return Unexpected(st.error());
  }
  std::string ts;
  if (auto st = readString(*in, "timestamp", ts); !st) return Unexpected(st.error());
  // Looked up a second time because ts is empty both for a missing timestamp and for "". A missing
  // one leaves input.Timestamp at its default, while "" goes to the parser like other text.
  auto t = in->find("timestamp");
  if (t != in->end() && !t->is_null()) {
    auto at = ParseRFC3339Nano(ts);
    if (!at) return Unexpected(Errorf("\"timestamp\": {}", at.error()));
    input.Timestamp = *at;
  }
  return r;
}

// --- query parameters -------------------------------------------------------

struct PageBounds {
  // A half-open range [Start, End) of indexes into the full list. NextToken stays empty on the
  // last page.
  size_t Start = 0;
  size_t End = 0;
  std::string NextToken;
};

// The page token is simply the offset of the next item. For 120 items and no parameters the pages
// are 0-50 with token "50", 50-100 with token "100", and 100-120 without a token.
Result<PageBounds> pageBounds(const http::Request& req, size_t n) {
  int64_t size = kDefaultPageSize;
  if (auto s = req.Query("page_size"); !s.empty()) {
    auto v = parseInt(s);
    if (!v || *v <= 0) return Unexpected(Error("page_size must be a positive integer"));
    // Zero and negative sizes were refused above, so the result lies between 1 and 500; 800
    // becomes 500.
    size = std::min(*v, kMaxPageSize);
  }
  int64_t offset = 0;
  if (auto s = req.Query("page_token"); !s.empty()) {
    auto v = parseInt(s);
    if (!v || *v < 0) return Unexpected(Error("page_token must be a non-negative offset"));
    offset = *v;
  }
  PageBounds b;
  // An offset at or past the end gives an empty page without a token, not an error. The cast to
  // unsigned relies on the check above having refused negative offsets.
  b.Start = static_cast<uint64_t>(offset) < n ? static_cast<size_t>(offset) : n;
  // Start is at most n and size at most 500, so clamping the sum to n covers a short last page:
  // 100 + 50 with n = 120 ends at 120.
  b.End = std::min(b.Start + static_cast<size_t>(size), n);
  if (b.End < n) b.NextToken = std::to_string(b.End);
  return b;
}

// One record, or the registry's failure.
template <class T>
void answerOne(http::Response& res, const Result<T>& got, void (*dto)(JsonWriter&, const T&)) {
  if (!got) return writePolicyError(res, got.error());
  JsonWriter w;
  dto(w, *got);
  answer(res, w);
}

// The page of all that the request's page_size and page_token select, under
// key, with the next token and the total.
template <class T>
void answerPage(const http::Request& req, http::Response& res, std::string_view key,
                const std::vector<T>& all, void (*dto)(JsonWriter&, const T&)) {
  // The bounds are worked out before any writing, so a bad parameter is answered with 400 alone.
  // Each request gets a fresh copy of the list, so an offset points at the same item only while
  // nothing that sorts before it is registered.
  auto b = pageBounds(req, all.size());
  if (!b) return writeError(res, 400, b.error().message());
  JsonWriter w;
  w.BeginObject().Key(key).BeginArray();
  for (size_t i = b->Start; i < b->End; ++i) dto(w, all[i]);
  w.EndArray();
  writeNonEmpty(w, "next_page_token", b->NextToken);
  // Counts the whole list, not the items on this page.
  w.Member("total_count", all.size()).EndObject();
  answer(res, w);
}

Result<Time> timeParam(const http::Request& req, std::string_view name) {
  auto s = req.Query(name);
  // An absent parameter becomes the zero Time, which the report code reads as a missing Since or,
  // for Until, as the current time.
  if (s.empty()) return Time();
  auto t = ParseRFC3339Nano(s);
  if (!t) return Unexpected(Error(std::string(name) + " must be RFC3339"));
  return *t;
}

// since and until into the query's Since and Until.
template <class Query>
Status readRange(const http::Request& req, Query& q) {
  // A template because the audit query and the report query share the member names Since and
  // Until. A bad until leaves q with Since already set, so callers must drop q on failure, as both
  // do here.
  auto since = timeParam(req, "since");
  if (!since) return Unexpected(since.error());
  q.Since = *since;
  auto until = timeParam(req, "until");
  if (!until) return Unexpected(until.error());
  q.Until = *until;
  return Ok();
}

Result<audit::AuditQuery> auditQueryFromRequest(const http::Request& req) {
  audit::AuditQuery q;
  // The text filters are copied unchecked; a parameter that is not given leaves its filter empty.
  q.PolicyID = req.Query("policy_id");
  q.User = req.Query("user");
  q.ResourceType = req.Query("resource_type");
  q.Action = req.Query("action");
  q.Cursor = req.Query("cursor");
  if (auto s = req.Query("min_severity"); !s.empty()) {
    auto sev = audit::ParseSeverity(s);
    // Only the text is carried over, not the wrapped sentinel; the caller answers 400 for any
    // failure of this function.
    if (!sev) return Unexpected(Error(sev.error().message()));
    q.MinSeverity = *sev;
  }
  if (auto st = readRange(req, q); !st) return Unexpected(st.error());
  if (auto s = req.Query("limit"); !s.empty()) {
    auto v = parseInt(s);
    if (!v || *v < 0) return Unexpected(Error("limit must be a non-negative integer"));
    q.Limit = *v;
  }
  // Only the exact text "true" turns the order round; "1" or "TRUE" leaves it ascending.
  q.Descending = req.Query("desc") == "true";
  return q;
}

// Checks syntax only. A missing since passes here and is refused by Generate, whose
// kErrInvalidPolicy still becomes a 400.
Result<ReportQuery> reportQueryFromRequest(const http::Request& req) {
  ReportQuery q;
  if (auto st = readRange(req, q); !st) return Unexpected(st.error());
  if (auto s = req.Query("framework"); !s.empty()) {
    auto f = ParseFramework(s);
    if (!f) return Unexpected(Error(f.error().message()));
    q.Framework = *f;
  }
  if (auto s = req.Query("bucket_interval"); !s.empty()) {
    auto d = ParseDuration(s);
    if (!d) return Unexpected(Error("bucket_interval must be a duration such as 24h"));
    q.BucketInterval = *d;
  }
  if (auto s = req.Query("top_n"); !s.empty()) {
    auto v = parseInt(s);
    // Zero and negative numbers are let through, since Generate replaces them with its default of
    // 10.
    if (!v) return Unexpected(Error("top_n must be an integer"));
    q.TopN = *v;
  }
  return q;
}

}  // namespace

// Is() looks through wrapping, so an error with added context keeps its status. An error that
// matches none of these sentinels, such as kErrEngineMisconfigured, ends as 500.
int HTTPStatusOf(const Error& err) {
  if (Is(err, kErrPolicyNotFound)) return 404;
  if (Is(err, kErrPolicyDisabled) || Is(err, kErrNoEvaluator)) return 409;
  if (Is(err, kErrInvalidPolicy) || Is(err, audit::kErrInvalidAuditEntry)) return 400;
  return 500;
}

// The engine, the report generator and the audit store may be null; their routes then answer 503.
// A null auditor is replaced by one that does nothing, so emitAudit can call it without a test.
Handler::Handler(std::shared_ptr<Engine> engine, std::shared_ptr<ReportGenerator> reports,
                 std::shared_ptr<audit::AuditStore> audit_log,
                 std::shared_ptr<audit::Auditor> auditor)
    : engine_(std::move(engine)),
      reports_(std::move(reports)),
      audit_log_(std::move(audit_log)),
      auditor_(auditor ? std::move(auditor) : std::make_shared<audit::NoopAuditor>()) {}

// The paths ending in violations, compliance and audit also fit the {id} pattern, so these routes
// depend on the router choosing the fixed path. A policy with one of those identifiers would share
// its path with the fixed route.
Status Handler::Register(http::Router& r) const {
  return http::HandleMethods(r, this,
                             {
                                 {"POST /api/v1/policies/evaluate", &Handler::Evaluate},
                                 {"GET /api/v1/policies/violations", &Handler::Violations},
                                 {"GET /api/v1/policies/compliance", &Handler::Compliance},
                                 {"GET /api/v1/policies/audit", &Handler::AuditLog},
                                 {"GET /api/v1/policies/{id}", &Handler::GetPolicy},
                                 {"GET /api/v1/policies", &Handler::ListPolicies},
                                 {"GET /api/v1/policy-sets/{id}", &Handler::GetPolicySet},
                                 {"GET /api/v1/policy-sets", &Handler::ListPolicySets},
                             });
}

// Needs engine_ to be set, which Evaluate checks first. If the policy cannot be found, the type
// stays at its default and the entry is still attempted. A failure to build the entry is dropped,
// so it does not change the answer to the client.
void Handler::emitAudit(const Context& ctx, std::string_view policy_id, const std::string& user,
                        const EvaluationResult& result) const {
  audit::PolicyType type;
  if (auto p = engine_->Registry()->GetPolicy(policy_id)) type = p->Type;
  auto entry = EvaluationAuditEntry(type, user, result);
  if (!entry) return;
  auditor_->Emit(ctx, *entry);
}

void Handler::Evaluate(http::Request& req, http::Response& res) const {
  if (!engine_) return writeError(res, 503, kNoEngine);
  auto body = decodeEvaluateRequest(req.body);
  if (!body) return writeError(res, 400, "invalid JSON body: " + body.error().message());
  // The two tests are equal when both identifiers are empty or both are given, so one comparison
  // refuses both cases.
  if (body->PolicyID.empty() == body->PolicySetID.empty()) {
    return writeError(res, 400, "exactly one of policy_id or policy_set_id is required");
  }
  // Copied now because the input is moved into the engine below, while the user is still needed
  // for the audit entries.
  const std::string user = body->Input.User;
  JsonWriter w;
  if (!body->PolicyID.empty()) {
    auto result = engine_->Evaluate(req.context, body->PolicyID, std::move(body->Input));
    // A failed evaluation returns before emitAudit, so this handler emits an entry only for a
    // result, whether it allows or denies.
    if (!result) return writePolicyError(res, result.error());
    emitAudit(req.context, body->PolicyID, user, *result);
    w.BeginObject().Key("result");
    evaluationResultDTO(w, *result);
    w.EndObject();
    return answer(res, w);
  }
  auto results = engine_->EvaluatePolicySet(req.context, body->PolicySetID, std::move(body->Input));
  if (!results) return writePolicyError(res, results.error());
  // Starts as true and is cleared by the first denial, so an evaluation without results answers
  // allowed_all true and has no results member.
  bool allowed_all = true;
  w.BeginObject();
  if (!results->empty()) {
    w.Key("results").BeginArray();
    for (const auto& r : *results) {
      if (!r.Allowed) allowed_all = false;
      // Each result is recorded under its own policy, not under the set. The entries go out while
      // the document is being built, so they stand even if finishing it fails.
      emitAudit(req.context, r.PolicyID, user, r);
      evaluationResultDTO(w, r);
    }
    w.EndArray();
  }
  w.Member("allowed_all", allowed_all).EndObject();
  answer(res, w);
}

void Handler::Violations(http::Request& req, http::Response& res) const {
  if (!audit_log_) return writeError(res, 503, kNoAuditLog);
  writeAuditPage(req, res, true);
}

void Handler::AuditLog(http::Request& req, http::Response& res) const {
  if (!audit_log_) return writeError(res, 503, kNoAuditLog);
  writeAuditPage(req, res, false);
}

void Handler::writeAuditPage(http::Request& req, http::Response& res,
                             bool violations_only) const {
  auto q = auditQueryFromRequest(req);
  if (!q) return writeError(res, 400, q.error().message());
  // Set after the parameters are read, so nothing in the query string can widen the violations
  // route to allowed entries.
  if (violations_only) q->Allowed = false;
  auto page = audit_log_->Query(req.context, *q);
  if (!page) return writePolicyError(res, page.error());
  JsonWriter w;
  w.BeginObject().Key("entries").BeginArray();
  for (const auto& e : page->Entries) auditEntryDTO(w, e);
  w.EndArray();
  // The client sends this value back as the cursor parameter to go on; without the member there is
  // no further page.
  writeNonEmpty(w, "next_cursor", page->NextCursor);
  w.EndObject();
  answer(res, w);
}

void Handler::Compliance(http::Request& req, http::Response& res) const {
  if (!reports_) return writeError(res, 503, kNoReports);
  auto q = reportQueryFromRequest(req);
  if (!q) return writeError(res, 400, q.error().message());
  auto report = reports_->Generate(req.context, *q);
  // Failures range from a missing since (400) to a store error, which is 500 unless it wraps a
  // sentinel with a status of its own.
  if (!report) return writePolicyError(res, report.error());
  JsonWriter w;
  complianceReportDTO(w, *report);
  answer(res, w);
}

void Handler::GetPolicy(http::Request& req, http::Response& res) const {
  if (!engine_) return writeError(res, 503, kNoEngine);
  // An unknown identifier gives 404 through the registry's not-found error. A disabled policy is
  // still returned, with enabled set to false, because the look-up does not test that flag.
  answerOne(res, engine_->Registry()->GetPolicy(req.PathValue("id")), writePolicyDTO);
}

void Handler::GetPolicySet(http::Request& req, http::Response& res) const {
  if (!engine_) return writeError(res, 503, kNoEngine);
  answerOne(res, engine_->Registry()->GetPolicySet(req.PathValue("id")), policySetDTO);
}

void Handler::ListPolicies(http::Request& req, http::Response& res) const {
  if (!engine_) return writeError(res, 503, kNoEngine);
  // The registry copies the full catalogue and the page is cut from that copy; its order by
  // identifier is what gives the offsets their meaning.
  answerPage(req, res, "policies", engine_->Registry()->ListPolicies(), writePolicyDTO);
}

void Handler::ListPolicySets(http::Request& req, http::Response& res) const {
  if (!engine_) return writeError(res, 503, kNoEngine);
  answerPage(req, res, "policy_sets", engine_->Registry()->ListPolicySets(), policySetDTO);
}

}  // namespace qmhub::policy
