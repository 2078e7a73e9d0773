#pragma once

// The compliance report generator: figures for a period drawn from the
// audit trail. How many decisions were recorded, allowed and denied, the
// compliance rate (a fraction from 0 to 1), per-policy figures, the
// policies with the most denials, the denials by severity and, on request,
// a trend in fixed-width buckets. It only reads the audit store and keeps
// nothing between calls, so any number of threads may generate at once.
//
// A report costs one summary query, one per scoped policy and one per
// trend bucket (at most 366), run one after another. The figures are not
// one snapshot: an entry recorded meanwhile may be counted by some of them.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/store.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"
#include "policy/compliance.h"

namespace qmhub::policy {

inline constexpr int64_t kDefaultTopN = 10;
inline constexpr size_t kMaxTrendPoints = 366;

struct ReportQuery {
  Time Since;  // inclusive; required
  Time Until;  // exclusive; zero: the current time
  // Empty: figures for every policy denied in the period; otherwise for the
  // policies the control mapping assigns to this framework (compared
  // exactly; callers parse it first).
  policy::Framework Framework;
  qmhub::Duration BucketInterval{0};  // 0 or less: no trend
  int64_t TopN = 0;                   // 0 or less: 10
};

struct PolicyStat {
  std::string PolicyID;
  int64_t Evaluations = 0;
  int64_t Passed = 0;
  int64_t Failed = 0;
  double Rate = 0;

  friend bool operator==(const PolicyStat&, const PolicyStat&) = default;
};

struct ViolationCount {
  std::string PolicyID;
  int64_t Count = 0;

  friend bool operator==(const ViolationCount&, const ViolationCount&) = default;
};

struct TrendPoint {
  Time Start;
  Time End;
  int64_t TotalEvaluations = 0;
  int64_t CompliantEvaluations = 0;
  int64_t NonCompliantEvaluations = 0;
  double ComplianceRate = 0;

  friend bool operator==(const TrendPoint&, const TrendPoint&) = default;
};

struct ComplianceReport {
  audit::TimeRange Period;  // Since and the effective Until
  double ComplianceRate = 0;
  int64_t TotalEvaluations = 0;
  int64_t CompliantEvaluations = 0;
  int64_t NonCompliantEvaluations = 0;
  std::vector<PolicyStat> PolicyStats;  // in the order of the scoped ids
  std::vector<ViolationCount> TopViolations;
  // Denied entries per severity; absent when nothing was denied.
  std::optional<std::map<audit::Severity, int64_t>> ViolationsBySeverity;
  std::vector<TrendPoint> Trend;  // empty without a bucket interval
};

class ReportGenerator {
 public:
  // The report of one period. Query errors wrap kErrInvalidPolicy ("Since
  // is required", "Since must be before Until"); store errors come wrapped
  // as "compliance: summarize: %w", "compliance: summarize policy %q: %w"
  // or "compliance: trend bucket <start>: %w". No partial report.
  //
  // Denied entries recorded without a policy (authorisation decisions,
  // command results and the like) are counted under the empty policy id in
  // TopViolations; that id gets no PolicyStat, since a policy filter of ""
  // would select the whole period.
  Result<ComplianceReport> Generate(const Context& ctx, const ReportQuery& query) const;

  // Every audit entry of one resource type (empty: any) in [Since, Until),
  // in the store's ascending order. Uses only Since and Until of the query.
  Result<std::vector<audit::AuditEntry>> ResourceAuditTrail(const Context& ctx,
                                                            std::string_view resource_type,
                                                            const ReportQuery& query) const;

 private:
  friend Result<std::unique_ptr<ReportGenerator>> NewReportGenerator(
      std::shared_ptr<audit::AuditStore>, std::shared_ptr<const ControlMapping>);
  ReportGenerator(std::shared_ptr<audit::AuditStore> store,
                  std::shared_ptr<const ControlMapping> mapping)
      : store_(std::move(store)), mapping_(std::move(mapping)) {}

  std::vector<std::string> scopedPolicyIDs(
      const Framework& framework,
      const std::optional<std::map<std::string, int64_t>>& denials) const;
  Result<std::vector<PolicyStat>> policyStats(const Context& ctx,
                                              const std::vector<std::string>& ids,
                                              const audit::AuditQuery& base) const;
  Result<std::vector<TrendPoint>> trend(const Context& ctx, Time since, Time until,
                                        qmhub::Duration interval) const;

  std::shared_ptr<audit::AuditStore> store_;
  std::shared_ptr<const ControlMapping> mapping_;
};

// A generator over store; an absent mapping scopes every framework to no
// policies. No store: "policy: engine misconfigured: report generator needs
// an audit store".
Result<std::unique_ptr<ReportGenerator>> NewReportGenerator(
    std::shared_ptr<audit::AuditStore> store, std::shared_ptr<const ControlMapping> mapping);

// Count descending, then id ascending; the first n.
std::vector<ViolationCount> topViolations(
    const std::optional<std::map<std::string, int64_t>>& denials, int64_t n);

}  // namespace qmhub::policy
