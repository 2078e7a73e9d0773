#pragma once

// The PolicyService of the API listener: evaluations of one policy or one
// policy set (each result audited), catalogue reads with offset pages, the
// violation list and the audit log over the audit store, and compliance
// reports. Each collaborator may be absent; every RPC first tests the one it
// needs. The catalogue-writing RPCs have no handler, so the serving layer
// answers them Unimplemented. Kept apart from the policy core so that it
// alone pulls in the serving layer.
//
//   services.policy = policy::NewPolicyServiceTable(
//       {.Engine = rt->Engine, .Reports = rt->Reports, .AuditLog = store, .Auditor = fanout});
//
// The service checks no roles; access control is the API host's.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "audit/auditor.h"
#include "audit/store.h"
#include "grpcserver/call.h"
#include "grpcserver/server.h"
#include "kit/error.h"
#include "policy/engine.h"
#include "policy/report.h"

namespace quillmar::hub::v1 {
class GetComplianceReportResponse;
class Policy;
class PolicySet;
class EvaluationResult;
class AuditEntry;
}  // namespace quillmar::hub::v1

namespace qmhub::policy {

struct PolicyGRPCServer {
  std::shared_ptr<policy::Engine> Engine;
  std::shared_ptr<ReportGenerator> Reports;
  std::shared_ptr<audit::AuditStore> AuditLog;
  // Receives one entry per evaluation result; null: entries are dropped.
  std::shared_ptr<audit::Auditor> Auditor;
};

// The handlers in a table for the policy slot of grpcserver::APIServices.
grpcserver::ServiceTable NewPolicyServiceTable(PolicyGRPCServer server);

// The status of a collaborator's error, its message the error's text: not
// found NotFound; disabled or no evaluator FailedPrecondition; an invalid
// policy, query or audit entry InvalidArgument; anything else Internal.
grpcserver::RpcStatus translatePolicyError(const Error& err);

// One page of a sorted list of total items: [Start, End) and the token of
// the next page (empty on the last). The token is the decimal offset of the
// page's first item; a size of 0 or less means 50, at most 500.
struct PageSpan {
  size_t Start = 0;
  size_t End = 0;
  std::string NextToken;
};
grpcserver::RpcResult<PageSpan> paginate(size_t total, int32_t page_size,
                                         std::string_view page_token);

// A count in a 32-bit message field: beyond the range it is written as the
// largest (smallest) value the field holds, never wrapped.
int32_t narrowCount(int64_t n);

// Conversions into the messages; a zero time leaves its timestamp unset.
void policyToProto(const Policy& p, quillmar::hub::v1::Policy* out);
void policySetToProto(const PolicySet& s, quillmar::hub::v1::PolicySet* out);
void evalResultToProto(const EvaluationResult& r, quillmar::hub::v1::EvaluationResult* out);
void auditEntryToProto(const audit::AuditEntry& e, quillmar::hub::v1::AuditEntry* out);
void complianceReportToProto(const ComplianceReport& r,
                             quillmar::hub::v1::GetComplianceReportResponse* out);

}  // namespace qmhub::policy
