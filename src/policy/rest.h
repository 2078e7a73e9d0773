#pragma once

// The REST face of the policy engine under /api/v1/policies and
// /api/v1/policy-sets: evaluations (each result audited), catalogue reads
// with offset pages, the violation list and the audit log over the audit
// store, and compliance reports. Any of the engine, the report generator and
// the audit store may be absent: the routes that need it answer 503.
//
//   policy::Handler h(rt->Engine, rt->Reports, audit_store, fanout);
//   h.Register(router);   // the "policies" slot of server::DomainResources
//
// The handler reads no caller identity: the user of an evaluation is the
// one the body names; access control is the API host's.

#include <memory>

#include "audit/auditor.h"
#include "audit/store.h"
#include "http/http.h"
#include "kit/error.h"
#include "kit/json.h"
#include "policy/engine.h"
#include "policy/report.h"

namespace qmhub::policy {

class Handler {
 public:
  // A null auditor drops the entries.
  Handler(std::shared_ptr<Engine> engine, std::shared_ptr<ReportGenerator> reports,
          std::shared_ptr<audit::AuditStore> audit_log, std::shared_ptr<audit::Auditor> auditor);

  // "POST /api/v1/policies/evaluate", "GET /api/v1/policies/violations",
  // "GET /api/v1/policies/compliance", "GET /api/v1/policies/audit",
  // "GET /api/v1/policies/{id}", "GET /api/v1/policies",
  // "GET /api/v1/policy-sets/{id}", "GET /api/v1/policy-sets". The handler
  // must outlive the router.
  Status Register(http::Router& r) const;

  void Evaluate(http::Request& req, http::Response& res) const;
  void Violations(http::Request& req, http::Response& res) const;
  void Compliance(http::Request& req, http::Response& res) const;
  void AuditLog(http::Request& req, http::Response& res) const;
  void GetPolicy(http::Request& req, http::Response& res) const;
  void ListPolicies(http::Request& req, http::Response& res) const;
  void GetPolicySet(http::Request& req, http::Response& res) const;
  void ListPolicySets(http::Request& req, http::Response& res) const;

 private:
  void writeAuditPage(http::Request& req, http::Response& res, bool violations_only) const;
  void emitAudit(const Context& ctx, std::string_view policy_id, const std::string& user,
                 const EvaluationResult& result) const;

  std::shared_ptr<Engine> engine_;
  std::shared_ptr<ReportGenerator> reports_;
  std::shared_ptr<audit::AuditStore> audit_log_;
  std::shared_ptr<audit::Auditor> auditor_;
};

// The HTTP status of a collaborator's error: not found 404, disabled or no
// evaluator 409, an invalid policy, query or audit entry 400, else 500.
int HTTPStatusOf(const Error& err);

// The body of one policy: members in their fixed order, empty tags and
// metadata left out, both times always written (the zero time as
// 0001-01-01T00:00:00Z), a severity or mode outside its table by number.
void writePolicyDTO(JsonWriter& w, const Policy& p);

}  // namespace qmhub::policy
