/*
 * Serves the policy RPCs: it turns protobuf requests into calls on the engine, the audit log and
 * the report generator, and their answers back into protobuf. Each handler first checks that the
 * backend it needs is configured and answers kUnavailable if not, then checks the request, makes
 * the call and converts the result. Backend errors pass through translatePolicyError, which picks
 * the status code. The two evaluation handlers also emit an audit entry for each result.
 * NewPolicyServiceTable binds the handlers to their RPC names around one shared, constant Service.
 */
#include "policy/grpc_service.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>
#include <vector>

#include "api/struct.h"
#include "api/timestamp.h"
#include "kit/text.h"
#include "policy/compliance.h"
#include "quillmar/hub/v1/policy.pb.h"

namespace qmhub::policy {
namespace {

namespace v1 = quillmar::hub::v1;
using grpcserver::Code;
using grpcserver::RpcError;
using grpcserver::RpcResult;
using grpcserver::RpcStatus;

// Used when a request gives no positive page size; a larger request than kMaxPageSize is cut down
// to it, not refused.
constexpr int32_t kDefaultPageSize = 50;
constexpr int32_t kMaxPageSize = 500;

constexpr std::string_view kNoEngine = "policy engine not configured";
constexpr std::string_view kNoAuditLog = "audit store not configured";
constexpr std::string_view kNoReports = "report generator not configured";

// Returns a bare std::unexpected, which converts to RpcResult of whichever response type the
// calling handler has.
std::unexpected<RpcStatus> translated(const Error& err) {
  return std::unexpected(translatePolicyError(err));
}

// An absent resource and an empty one both leave an empty map, so the Given flags carry the
// difference. An absent timestamp leaves Timestamp at its default for the engine to fill in.
EvaluationInput evalInputFromProto(const v1::EvaluationInput& in) {
  EvaluationInput out;
  if (in.has_resource()) {
    out.Resource = api::StructToDynamicMap(in.resource());
    out.ResourceGiven = true;
  }
  out.Action = in.action();
  out.User = in.user();
  if (in.has_context()) {
    out.Context = api::StructToDynamicMap(in.context());
    out.ContextGiven = true;
  }
  if (in.has_timestamp()) out.Timestamp = api::TimeFromTimestamp(in.timestamp());
  return out;
}

void violationToProto(const audit::Violation& v, v1::Violation* out) {
  out->set_rule(v.Rule);
  out->set_message(v.Message);
  out->set_severity(v.Severity.String());
  out->set_path(v.Path);
  out->set_expected(v.Expected);
  out->set_actual(v.Actual);
  out->set_remediation(v.Remediation);
}

// Takes a callable instead of a pointer because calling a protobuf mutable_ accessor already marks
// the field as present; the accessor must run only when there is a time to write.
template <class Field>
void setTime(const Time& t, Field&& mutable_field) {
  api::SetTimestampUnlessZero(t, std::forward<Field>(mutable_field));
}

// The query members the violations and audit-log requests share.
template <class Req>
audit::AuditQuery auditQueryOf(const Req& req) {
  audit::AuditQuery q;
  q.PolicyID = req.policy_id();
  q.User = req.user();
  q.ResourceType = req.resource_type();
  // An absent bound leaves the query member at its default, whereas converting an unset message
  // would yield a real instant, the Unix epoch.
  if (req.has_since()) q.Since = api::TimeFromTimestamp(req.since());
  if (req.has_until()) q.Until = api::TimeFromTimestamp(req.until());
  // Cursor and Limit go to the audit log as they came. They are its own paging scheme and have
  // nothing to do with the offsets and size limits of paginate.
  q.Cursor = req.cursor();
  q.Limit = req.limit();
  return q;
}

// The page of all that page_size and page_token select, into the repeated
// field that field(resp) gives, with the next token and the total.
template <class Resp, class T, class Field, class ToProto>
RpcResult<Resp> listPage(const std::vector<T>& all, int32_t page_size, std::string_view page_token,
                         Field field, ToProto to_proto) {
  auto span = paginate(all.size(), page_size, page_token);
  if (!span) return std::unexpected(std::move(span.error()));
  Resp resp;
  auto* items = field(resp);
  // The span holds at most kMaxPageSize items, so the cast to int cannot lose anything.
  items->Reserve(static_cast<int>(span->End - span->Start));
  for (size_t i = span->Start; i < span->End; ++i) to_proto(all[i], items->Add());
  resp.set_next_page_token(span->NextToken);
  // Counts the whole list, not the page, so a client can tell how much there is from any page.
  resp.set_total_count(narrowCount(static_cast<int64_t>(all.size())));
  return resp;
}

// Holds the backends and no state per call; the handlers are const, so one instance can serve all
// RPCs. Engine, AuditLog and Reports may each be absent, which disables just the handlers that
// need them.
class Service {
 public:
  explicit Service(PolicyGRPCServer s) : s_(std::move(s)) {
    if (!s_.Auditor) s_.Auditor = std::make_shared<audit::NoopAuditor>();
  }

  RpcResult<v1::EvaluatePolicyResponse> EvaluatePolicy(const Context& ctx,
                                                       const v1::EvaluatePolicyRequest& req) const {
    if (!s_.Engine) return RpcError(Code::kUnavailable, std::string(kNoEngine));
    if (req.policy_id().empty()) return RpcError(Code::kInvalidArgument, "policy_id is required");
    // Protobuf returns a default message for an unset input, so a request without one is evaluated
    // with empty action and user and neither map marked as given.
    EvaluationInput input = evalInputFromProto(req.input());
    // Passed as a copy because input is needed again for the audit entry. The engine stamps its
    // own copy, so a zero Timestamp stays zero here; the audit step reads only User from it.
    auto result = s_.Engine->Evaluate(ctx, req.policy_id(), input);
    if (!result) return translated(result.error());
    // Reached only after a successful evaluation: one that fails is reported to the caller and
    // leaves no audit entry. A denial is a success in this sense and is recorded.
    emitPolicyAudit(ctx, req.policy_id(), input, *result);
    v1::EvaluatePolicyResponse resp;
    evalResultToProto(*result, resp.mutable_result());
    return resp;
  }

  RpcResult<v1::EvaluatePolicySetResponse> EvaluatePolicySet(
      const Context& ctx, const v1::EvaluatePolicySetRequest& req) const {
    if (!s_.Engine) return RpcError(Code::kUnavailable, std::string(kNoEngine));
    if (req.policy_set_id().empty()) {
      return RpcError(Code::kInvalidArgument, "policy_set_id is required");
    }
    EvaluationInput input = evalInputFromProto(req.input());
    auto results = s_.Engine->EvaluatePolicySet(ctx, req.policy_set_id(), input);
    if (!results) return translated(results.error());
    v1::EvaluatePolicySetResponse resp;
    // Starts true and is cleared by the first denial. With no results, as for a disabled set, it
    // remains true, so clients that care must also look at the results list.
    bool allowed_all = true;
    for (const auto& r : *results) {
      if (!r.Allowed) allowed_all = false;
      evalResultToProto(r, resp.add_results());
      // The engine has finished the whole set by now, so a set that fails at its third member
      // emits nothing for the first two.
      emitPolicyAudit(ctx, r.PolicyID, input, r);
    }
    resp.set_allowed_all(allowed_all);
    return resp;
  }

  RpcResult<v1::GetPolicyResponse> GetPolicy(const Context&,
                                             const v1::GetPolicyRequest& req) const {
    if (!s_.Engine) return RpcError(Code::kUnavailable, std::string(kNoEngine));
    // Registry() needs no null check, since NewEngine refuses to build an engine without a
    // registry. An empty id is not singled out here; the registry's look-up decides its answer.
    auto p = s_.Engine->Registry()->GetPolicy(req.id());
    if (!p) return translated(p.error());
    v1::GetPolicyResponse resp;
    policyToProto(*p, resp.mutable_policy());
    return resp;
  }

  RpcResult<v1::GetPolicySetResponse> GetPolicySet(const Context&,
                                                   const v1::GetPolicySetRequest& req) const {
    if (!s_.Engine) return RpcError(Code::kUnavailable, std::string(kNoEngine));
    auto set = s_.Engine->Registry()->GetPolicySet(req.id());
    if (!set) return translated(set.error());
    v1::GetPolicySetResponse resp;
    policySetToProto(*set, resp.mutable_policy_set());
    return resp;
  }

  RpcResult<v1::ListPoliciesResponse> ListPolicies(const Context&,
                                                   const v1::ListPoliciesRequest& req) const {
    if (!s_.Engine) return RpcError(Code::kUnavailable, std::string(kNoEngine));
    // The list is a fresh snapshot on each call and the token is a plain offset into it. If
    // policies are added or removed between two calls, a client may see an item twice or miss one.
    return listPage<v1::ListPoliciesResponse>(
        s_.Engine->Registry()->ListPolicies(), req.page_size(), req.page_token(),
        [](auto& resp) { return resp.mutable_policies(); }, policyToProto);
  }

  RpcResult<v1::ListPolicySetsResponse> ListPolicySets(
      const Context&, const v1::ListPolicySetsRequest& req) const {
    if (!s_.Engine) return RpcError(Code::kUnavailable, std::string(kNoEngine));
    return listPage<v1::ListPolicySetsResponse>(
        s_.Engine->Registry()->ListPolicySets(), req.page_size(), req.page_token(),
        [](auto& resp) { return resp.mutable_policy_sets(); }, policySetToProto);
  }

  RpcResult<v1::ListViolationsResponse> ListViolations(
      const Context& ctx, const v1::ListViolationsRequest& req) const {
    if (!s_.AuditLog) return RpcError(Code::kUnavailable, std::string(kNoAuditLog));
    audit::AuditQuery q = auditQueryOf(req);
    // Fixed by the handler, not taken from the request: this is the one filter that separates a
    // violations query from the general audit log, where it stays at its default.
    q.Allowed = false;
    return auditPage<v1::ListViolationsResponse>(ctx, q);
  }

  RpcResult<v1::GetAuditLogResponse> GetAuditLog(const Context& ctx,
                                                 const v1::GetAuditLogRequest& req) const {
    if (!s_.AuditLog) return RpcError(Code::kUnavailable, std::string(kNoAuditLog));
    audit::AuditQuery q = auditQueryOf(req);
    q.Action = req.action();
    // Empty text means no lower bound. A bad value is answered as kInvalidArgument directly,
    // because translatePolicyError would turn an error kind it does not know into kInternal.
    if (!req.min_severity().empty()) {
      auto sev = audit::ParseSeverity(req.min_severity());
      if (!sev) return RpcError(Code::kInvalidArgument, sev.error().message());
      q.MinSeverity = *sev;
    }
    return auditPage<v1::GetAuditLogResponse>(ctx, q);
  }

  RpcResult<v1::GetComplianceReportResponse> GetComplianceReport(
      const Context& ctx, const v1::GetComplianceReportRequest& req) const {
    if (!s_.Reports) return RpcError(Code::kUnavailable, std::string(kNoReports));
    ReportQuery q;
    if (req.has_since()) q.Since = api::TimeFromTimestamp(req.since());
    if (req.has_until()) q.Until = api::TimeFromTimestamp(req.until());
    // An empty framework leaves the query's Framework at its default. Other text goes through
    // ParseFramework, so " SOC2" is accepted here although a stored control must spell it "soc2".
    if (!req.framework().empty()) {
      auto f = ParseFramework(req.framework());
      if (!f) return RpcError(Code::kInvalidArgument, f.error().message());
      q.Framework = *f;
    }
    // The interval and TopN are handed on unchecked, zero included when the request leaves them
    // out; the report generator decides what such values mean.
    q.BucketInterval = qmhub::Duration{req.bucket_interval_ns()};
    q.TopN = req.top_n();
    auto report = s_.Reports->Generate(ctx, q);
    if (!report) return translated(report.error());
    v1::GetComplianceReportResponse resp;
    complianceReportToProto(*report, &resp);
    return resp;
  }

 private:
  // One audit entry for one result; a failure to build it leaves the answer
  // as it is.
  void emitPolicyAudit(const Context& ctx, std::string_view policy_id,
                       const EvaluationInput& input, const EvaluationResult& result) const {
    audit::PolicyType type;
    // EvaluationResult does not carry the policy type, so it is looked up again. If the policy can
    // no longer be found, type stays at its default and the audit constructor decides whether an
    // entry can be built.
    if (auto p = s_.Engine->Registry()->GetPolicy(policy_id)) type = p->Type;
    auto entry = EvaluationAuditEntry(type, input.User, result);
    if (!entry) return;
    s_.Auditor->Emit(ctx, *entry);
  }

  // The audit page the query selects, as the entries and cursor of Resp.
  template <class Resp>
  RpcResult<Resp> auditPage(const Context& ctx, const audit::AuditQuery& q) const {
    // The store does the filtering and cutting; the cursor it returns is passed to the client
    // unchanged.
    auto page = s_.AuditLog->Query(ctx, q);
    if (!page) return translated(page.error());
    Resp resp;
    resp.mutable_entries()->Reserve(static_cast<int>(page->Entries.size()));
    for (const auto& e : page->Entries) auditEntryToProto(e, resp.add_entries());
    resp.set_next_cursor(page->NextCursor);
    return resp;
  }

  PolicyGRPCServer s_;
};

}  // namespace

// Chooses the code by the sentinel an error wraps, keeping the full message. Since wrapping is
// seen through, a set that exists but names a missing member also answers kNotFound. Evaluator
// failures that wrap kErrInvalidPolicy, as the CEL evaluator's do, become kInvalidArgument. An
// unrecognised error ends as kInternal.
RpcStatus translatePolicyError(const Error& err) {
  if (Is(err, kErrPolicyNotFound)) return RpcStatus(Code::kNotFound, err.message());
  if (Is(err, kErrPolicyDisabled) || Is(err, kErrNoEvaluator)) {
    return RpcStatus(Code::kFailedPrecondition, err.message());
  }
  if (Is(err, kErrInvalidPolicy) || Is(err, audit::kErrInvalidAuditEntry)) {
    return RpcStatus(Code::kInvalidArgument, err.message());
  }
  return RpcStatus(Code::kInternal, err.message());
}

// Turns a size and a token into a half-open range. With 120 items, no size and no token it gives 0
// to 50 and the next token "50"; token "100" gives 100 to 120 and no next token.
RpcResult<PageSpan> paginate(size_t total, int32_t page_size, std::string_view page_token) {
  int64_t offset = 0;
  if (!page_token.empty()) {
    const char* end = page_token.data() + page_token.size();
    auto [ptr, ec] = std::from_chars(page_token.data(), end, offset);
    // The whole token must be a number: "12x" stops early and leaves ptr short of end, a value too
    // large for int64_t sets ec, and "-1" parses but is negative.
    if (ec != std::errc() || ptr != end || offset < 0) {
      return RpcError(Code::kInvalidArgument,
                      "page_token " + QuoteInput(page_token) + " is not a valid offset");
    }
  }
  // Zero and negative sizes both select the default; 1000 becomes 500.
  int64_t size = page_size > 0 ? page_size : kDefaultPageSize;
  if (size > kMaxPageSize) size = kMaxPageSize;
  PageSpan span;
  // The offset is known to be non-negative, so the unsigned comparison is exact. A token beyond
  // the end, which can happen after the list shrinks, is clamped to total and gives an empty last
  // page, not an error.
  span.Start = static_cast<uint64_t>(offset) < total ? static_cast<size_t>(offset) : total;
  span.End = std::min(span.Start + static_cast<size_t>(size), total);
  // An empty NextToken is the sign of the last page, so a client may loop until it gets one.
  if (span.End < total) span.NextToken = std::to_string(span.End);
  return span;
}

// Clamps instead of wrapping: 3,000,000,000 becomes 2,147,483,647, where a plain cast would give a
// negative count.
int32_t narrowCount(int64_t n) {
  if (n > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (n < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(n);
}

void policyToProto(const Policy& p, v1::Policy* out) {
  out->set_id(p.ID);
  out->set_name(p.Name);
  out->set_type(p.Type.String());
  out->set_category(p.Category.String());
  out->set_severity(p.Severity.String());
  out->set_enforcement_mode(p.EnforcementMode.String());
  out->set_code(p.Code);
  out->set_enabled(p.Enabled);
  // Tags and Metadata may be absent, so they are tested before use. Repeated and map fields have
  // no presence in protobuf, so absent and empty look the same to the client.
  if (p.Tags) out->mutable_tags()->Assign(p.Tags->begin(), p.Tags->end());
  if (p.Metadata) out->mutable_metadata()->insert(p.Metadata->begin(), p.Metadata->end());
  setTime(p.CreatedAt, [&] { return out->mutable_created_at(); });
  setTime(p.UpdatedAt, [&] { return out->mutable_updated_at(); });
}

void policySetToProto(const PolicySet& s, v1::PolicySet* out) {
  out->set_id(s.ID);
  out->set_name(s.Name);
  out->mutable_policy_ids()->Assign(s.PolicyIDs.begin(), s.PolicyIDs.end());
  // Left unset when the set has no override, so that no mode is sent that the set does not have.
  if (s.EnforcementOverride) out->set_enforcement_override(s.EnforcementOverride->String());
  out->set_enabled(s.Enabled);
  if (s.Tags) out->mutable_tags()->Assign(s.Tags->begin(), s.Tags->end());
  if (s.Metadata) out->mutable_metadata()->insert(s.Metadata->begin(), s.Metadata->end());
  setTime(s.CreatedAt, [&] { return out->mutable_created_at(); });
  setTime(s.UpdatedAt, [&] { return out->mutable_updated_at(); });
}

// Violations are appended, not replaced, so out must be a fresh message; reusing one would mix the
// violations of two results.
void evalResultToProto(const EvaluationResult& r, v1::EvaluationResult* out) {
  out->set_policy_id(r.PolicyID);
  out->set_policy_name(r.PolicyName);
  out->set_allowed(r.Allowed);
  for (const auto& v : r.Violations) violationToProto(v, out->add_violations());
  out->mutable_warnings()->Assign(r.Warnings.begin(), r.Warnings.end());
  out->set_message(r.Message);
  out->set_duration_ns(r.Duration.count());
  setTime(r.EvaluatedAt, [&] { return out->mutable_evaluated_at(); });
}

// Like evalResultToProto this needs a fresh message: violations are appended, and inserting into a
// protobuf map keeps the value of a key already there.
void auditEntryToProto(const audit::AuditEntry& e, v1::AuditEntry* out) {
  out->set_id(e.ID);
  setTime(e.Timestamp, [&] { return out->mutable_timestamp(); });
  out->set_policy_id(e.PolicyID);
  out->set_policy_name(e.PolicyName);
  out->set_policy_type(e.PolicyType.String());
  out->set_resource_type(e.ResourceType);
  out->set_allowed(e.Allowed);
  out->set_duration_ns(e.Duration.count());
  for (const auto& v : e.Violations) violationToProto(v, out->add_violations());
  out->set_enforcement_mode(e.EnforcementMode.String());
  out->set_severity(e.Severity.String());
  out->set_user(e.User);
  out->set_action(e.Action);
  out->mutable_metadata()->insert(e.Metadata.begin(), e.Metadata.end());
}

// Counts are clamped by narrowCount, but the rates are copied from the report and not recomputed.
// Beyond the 32-bit limit the counts sent may therefore no longer add up to the total, while the
// rates still reflect the report's own figures.
void complianceReportToProto(const ComplianceReport& r, v1::GetComplianceReportResponse* out) {
  setTime(r.Period.Start, [&] { return out->mutable_period_start(); });
  setTime(r.Period.End, [&] { return out->mutable_period_end(); });
  out->set_compliance_rate(r.ComplianceRate);
  out->set_total_evaluations(narrowCount(r.TotalEvaluations));
  out->set_compliant_evaluations(narrowCount(r.CompliantEvaluations));
  out->set_non_compliant_evaluations(narrowCount(r.NonCompliantEvaluations));
  for (const auto& s : r.PolicyStats) {
    auto* ps = out->add_policy_stats();
    ps->set_policy_id(s.PolicyID);
    ps->set_evaluations(narrowCount(s.Evaluations));
    ps->set_passed(narrowCount(s.Passed));
    ps->set_failed(narrowCount(s.Failed));
    ps->set_rate(s.Rate);
  }
  for (const auto& v : r.TopViolations) {
    auto* vc = out->add_top_violations();
    vc->set_policy_id(v.PolicyID);
    vc->set_count(narrowCount(v.Count));
  }
  if (r.ViolationsBySeverity) {
    auto& by = *out->mutable_violations_by_severity();
    // Keyed by the severity's text, since the map needs a plain key; when the report has no such
    // table the field is left empty.
    for (const auto& [sev, n] : *r.ViolationsBySeverity) by[sev.String()] = narrowCount(n);
  }
  // Buckets keep the report's order, and each carries its own start and end, so a client need not
  // derive them from the interval it asked for.
  for (const auto& t : r.Trend) {
    auto* tp = out->add_trend();
    setTime(t.Start, [&] { return tp->mutable_start(); });
    setTime(t.End, [&] { return tp->mutable_end(); });
    tp->set_total_evaluations(narrowCount(t.TotalEvaluations));
    tp->set_compliant_evaluations(narrowCount(t.CompliantEvaluations));
    tp->set_non_compliant_evaluations(narrowCount(t.NonCompliantEvaluations));
    tp->set_compliance_rate(t.ComplianceRate);
  }
}

// Each handler captures the shared pointer by value, so the Service lives as long as any handler
// does, even after this function returns. The strings are the method names clients call and must
// match the protobuf service definition; a new RPC needs both a method on Service and an entry
// here.
grpcserver::ServiceTable NewPolicyServiceTable(PolicyGRPCServer server) {
  auto s = std::make_shared<const Service>(std::move(server));
  grpcserver::ServiceTable t("quillmar.hub.v1.PolicyService");
  t.Unary<v1::EvaluatePolicyRequest, v1::EvaluatePolicyResponse>(
      "EvaluatePolicy", [s](const Context& c, const auto& r) { return s->EvaluatePolicy(c, r); });
  t.Unary<v1::EvaluatePolicySetRequest, v1::EvaluatePolicySetResponse>(
      "EvaluatePolicySet",
      [s](const Context& c, const auto& r) { return s->EvaluatePolicySet(c, r); });
  t.Unary<v1::GetPolicyRequest, v1::GetPolicyResponse>(
      "GetPolicy", [s](const Context& c, const auto& r) { return s->GetPolicy(c, r); });
  t.Unary<v1::ListPoliciesRequest, v1::ListPoliciesResponse>(
      "ListPolicies", [s](const Context& c, const auto& r) { return s->ListPolicies(c, r); });
  t.Unary<v1::GetPolicySetRequest, v1::GetPolicySetResponse>(
      "GetPolicySet", [s](const Context& c, const auto& r) { return s->GetPolicySet(c, r); });
  t.Unary<v1::ListPolicySetsRequest, v1::ListPolicySetsResponse>(
      "ListPolicySets", [s](const Context& c, const auto& r) { return s->ListPolicySets(c, r); });
  t.Unary<v1::ListViolationsRequest, v1::ListViolationsResponse>(
      "ListViolations", [s](const Context& c, const auto& r) { return s->ListViolations(c, r); });
  t.Unary<v1::GetComplianceReportRequest, v1::GetComplianceReportResponse>(
      "GetComplianceReport",
      [s](const Context& c, const auto& r) { return s->GetComplianceReport(c, r); });
  t.Unary<v1::GetAuditLogRequest, v1::GetAuditLogResponse>(
      "GetAuditLog", [s](const Context& c, const auto& r) { return s->GetAuditLog(c, r); });
  return t;
}

}  // namespace qmhub::policy
