/*
 * Turns summaries from the audit store into a compliance report. Generate settles the period
 * first, then takes one overall summary, whose denials by policy feed both the top list and,
 * without a framework, the choice of policies to query one by one. The trend comes last and issues
 * its own query for each bucket. A failed query ends the whole report with an error.
 */
#include "policy/report.h"

#include <algorithm>

#include "kit/text.h"
#include "policy/policy.h"

namespace qmhub::policy {

namespace {

// A period without evaluations gives 0.0 instead of the NaN of 0/0; 3 allowed out of 4 give 0.75.
double rate(int64_t part, int64_t total) {
  return total > 0 ? static_cast<double>(part) / static_cast<double>(total) : 0.0;
}

}  // namespace

Result<std::unique_ptr<ReportGenerator>> NewReportGenerator(
    std::shared_ptr<audit::AuditStore> store, std::shared_ptr<const ControlMapping> mapping) {
  if (!store) {
    return Unexpected(
        Errorf("{}: report generator needs an audit store", kErrEngineMisconfigured));
  }
  // The constructor is private and open only to this friend, so std::make_unique could not call
  // it.
  return std::unique_ptr<ReportGenerator>(new ReportGenerator(std::move(store), std::move(mapping)));
}

// With denials a:2, b:5, c:5 and n = 2 the result is b:5, c:5. A negative n keeps the full list
// and 0 gives an empty one.
std::vector<ViolationCount> topViolations(
    const std::optional<std::map<std::string, int64_t>>& denials, int64_t n) {
  std::vector<ViolationCount> out;
  if (!denials) return out;
  out.reserve(denials->size());
  for (const auto& [id, count] : *denials) out.push_back({id, count});
  // Identifiers are unique map keys, so the tie-break on PolicyID leaves no two elements equal and
  // the order is the same on each run.
  std::stable_sort(out.begin(), out.end(), [](const ViolationCount& a, const ViolationCount& b) {
    if (a.Count != b.Count) return a.Count > b.Count;
    return a.PolicyID < b.PolicyID;
  });
  if (n >= 0 && out.size() > static_cast<size_t>(n)) out.resize(static_cast<size_t>(n));
  return out;
}

std::vector<std::string> ReportGenerator::scopedPolicyIDs(
    const Framework& framework,
    const std::optional<std::map<std::string, int64_t>>& denials) const {
  // With a framework the denials are not consulted, so a mapped policy gets figures even if
  // nothing was denied under it.
  if (!framework.empty()) {
    if (!mapping_) return {};
    return mapping_->PoliciesForFramework(framework);
  }
  std::vector<std::string> ids;
  if (!denials) return ids;
  for (const auto& [id, _] : *denials) {
    // Entries recorded without a policy: an empty filter would read as none.
    if (!id.empty()) ids.push_back(id);
  }
  return ids;  // the map's order: ascending by bytes
}

Result<std::vector<PolicyStat>> ReportGenerator::policyStats(
    const Context& ctx, const std::vector<std::string>& ids, const audit::AuditQuery& base) const {
  std::vector<PolicyStat> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    // Copying base keeps the period identical to that of the overall summary; only the policy
    // filter differs.
    audit::AuditQuery q = base;
    q.PolicyID = id;
    auto s = store_->Summarize(ctx, q);
    if (!s) {
      return Unexpected(Errorf("compliance: summarize policy {}: {}", Quote(id), s.error()));
    }
    out.push_back(PolicyStat{id, s->TotalEvaluations, s->AllowedCount, s->DeniedCount,
                             rate(s->AllowedCount, s->TotalEvaluations)});
  }
  return out;
}

// Buckets start at since + k * interval; only the last is cut at until.
Result<std::vector<TrendPoint>> ReportGenerator::trend(const Context& ctx, Time since, Time until,
                                                       qmhub::Duration interval) const {
  std::vector<TrendPoint> out;
  // The interval must be positive, which Generate checks, or start would not advance. From 00:00
  // to 10:00 with 4h the buckets are 00:00-04:00, 04:00-08:00 and 08:00-10:00.
  for (Time start = since; start < until;) {
    const Time next = start + interval;
    const Time end = next > until ? until : next;
    // Tested before the query, so the cap bounds the store calls too. A period needing more
    // buckets gets a trend that ends before until, without an error.
    if (out.size() >= kMaxTrendPoints) break;
    audit::AuditQuery q;
    q.Since = start;
    q.Until = end;
    auto s = store_->Summarize(ctx, q);
    if (!s) {
      return Unexpected(
          Errorf("compliance: trend bucket {}: {}", FormatRFC3339(start), s.error()));
    }
    out.push_back(TrendPoint{start, end, s->TotalEvaluations, s->AllowedCount, s->DeniedCount,
                             rate(s->AllowedCount, s->TotalEvaluations)});
    start = next;
  }
  return out;
}

Result<ComplianceReport> ReportGenerator::Generate(const Context& ctx,
                                                   const ReportQuery& query) const {
  if (query.Since.IsZero()) {
    return Unexpected(Errorf("{}: ReportQuery.Since is required", kErrInvalidPolicy));
  }
  // The current time is read once, so the queries and the reported Period share the same end.
  const Time until = query.Until.IsZero() ? Time::Now().UTC() : query.Until;
  // Equal bounds are refused as well. With Until left out, this also refuses a Since that lies in
  // the future.
  if (!(query.Since < until)) {
    return Unexpected(Errorf("{}: ReportQuery.Since must be before Until", kErrInvalidPolicy));
  }

  audit::AuditQuery base;
  base.Since = query.Since;
  base.Until = until;
  auto summary = store_->Summarize(ctx, base);
  if (!summary) return Unexpected(Errorf("compliance: summarize: {}", summary.error()));

  ComplianceReport r;
  r.Period = audit::TimeRange{query.Since, until};
  r.TotalEvaluations = summary->TotalEvaluations;
  r.CompliantEvaluations = summary->AllowedCount;
  r.NonCompliantEvaluations = summary->DeniedCount;
  r.ComplianceRate = rate(summary->AllowedCount, summary->TotalEvaluations);
  if (summary->ViolationsBySeverity && !summary->ViolationsBySeverity->empty()) {
    r.ViolationsBySeverity = *summary->ViolationsBySeverity;
  }
  // Taken from the overall summary, so a framework in the query does not narrow this list, the
  // totals or the trend; it narrows PolicyStats alone.
  r.TopViolations =
      topViolations(summary->ViolationsByPolicy, query.TopN > 0 ? query.TopN : kDefaultTopN);

  auto stats =
      policyStats(ctx, scopedPolicyIDs(query.Framework, summary->ViolationsByPolicy), base);
  if (!stats) return Unexpected(stats.error());
  r.PolicyStats = std::move(*stats);

  if (query.BucketInterval > qmhub::Duration::zero()) {
    auto points = trend(ctx, query.Since, until, query.BucketInterval);
    if (!points) return Unexpected(points.error());
    r.Trend = std::move(*points);
  }
  return r;
}

Result<std::vector<audit::AuditEntry>> ReportGenerator::ResourceAuditTrail(
    const Context& ctx, std::string_view resource_type, const ReportQuery& query) const {
  if (query.Since.IsZero()) {
    return Unexpected(Errorf("{}: ReportQuery.Since is required", kErrInvalidPolicy));
  }
  audit::AuditQuery q;
  q.ResourceType = std::string(resource_type);
  q.Since = query.Since;
  q.Until = query.Until.IsZero() ? Time::Now().UTC() : query.Until;
  // The whole trail is gathered in memory before it is returned. If the iteration fails part way,
  // the entries collected so far are dropped and only the error goes back.
  std::vector<audit::AuditEntry> out;
  auto st = audit::IterateAll(ctx, store_.get(), q, [&](const audit::AuditEntry& e) -> Status {
    out.push_back(e);
    return Ok();
  });
  if (!st) {
    return Unexpected(
        Errorf("compliance: resource trail {}: {}", Quote(resource_type), st.error()));
  }
  return out;
}

}  // namespace qmhub::policy
