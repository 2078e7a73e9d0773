/*
 * Builds the policy parts once at start-up and adapts them for gRPC and REST. startPolicy produces
 * the runtime, or an empty optional when there is no audit store; PolicyServiceTable needs a
 * runtime, while PolicyRESTResource also accepts its absence. Both adapters share the runtime's
 * engine and report generator, so the two interfaces work on the same objects.
 */
#include "app/policy_startup.h"

#include <utility>
#include <vector>

#include "audit/auditor.h"
#include "audit/store.h"
#include "policy/builtin_evaluator.h"
#include "policy/cel_evaluator.h"
#include "policy/compliance.h"
#include "policy/engine.h"
#include "policy/grpc_service.h"
#include "policy/opa_evaluator.h"
#include "policy/registry.h"
#include "policy/report.h"
#include "policy/rest.h"

namespace qmhub::app {

Result<std::optional<policyRuntime>> startPolicy(const Context&,
                                                 std::shared_ptr<audit::AuditStore> store,
                                                 std::shared_ptr<audit::Auditor>,
                                                 const logging::Logger& log) {
  // An empty optional inside a successful Result means disabled, not failed: callers check the
  // error first, then whether a runtime exists.
  if (!store) {
    log.Info("policy: audit store unavailable; PolicyService disabled");
    return std::optional<policyRuntime>();
  }
  auto registry = policy::NewRegistry();
  // Each evaluator is registered under the policy type it handles. The registry is not kept in the
  // runtime; it is handed to the engine here.
  auto engine = policy::NewEngine(
      registry, {policy::WithEvaluator(audit::kPolicyTypeOPA, policy::NewOPAEvaluator()),
                 policy::WithEvaluator(audit::kPolicyTypeCEL, policy::NewCELEvaluator()),
                 policy::WithEvaluator(audit::kPolicyTypeBuiltin, policy::NewBuiltinEvaluator())});
  if (!engine) return Unexpected(Wrap(engine.error(), "policy: engine"));
  auto controls = policy::NewControlMapping();
  // The store can be moved because this is the function's own pointer, while controls is still
  // needed for the runtime below.
  auto reports = policy::NewReportGenerator(std::move(store), controls);
  if (!reports) return Unexpected(Wrap(reports.error(), "policy: report generator"));
  return std::optional<policyRuntime>(policyRuntime{.Engine = std::move(*engine),
                                                    .Reports = std::move(*reports),
                                                    .Controls = std::move(controls)});
}

// Takes a runtime by reference, so the caller must first check that startPolicy returned one.
grpcserver::ServiceTable PolicyServiceTable(const policyRuntime& rt,
                                            std::shared_ptr<audit::AuditStore> store,
                                            std::shared_ptr<audit::Auditor> auditor) {
  return policy::NewPolicyServiceTable({.Engine = rt.Engine,
                                        .Reports = rt.Reports,
                                        .AuditLog = std::move(store),
                                        .Auditor = std::move(auditor)});
}

server::RouteRegistrar PolicyRESTResource(const std::optional<policyRuntime>& rt,
                                          std::shared_ptr<audit::AuditStore> store,
                                          std::shared_ptr<audit::Auditor> auditor) {
  // A missing runtime becomes a null engine and null reports; the store and auditor are passed on
  // either way.
  auto h = std::make_shared<const policy::Handler>(rt ? rt->Engine : nullptr,
                                                   rt ? rt->Reports : nullptr, std::move(store),
                                                   std::move(auditor));
  // Capturing the handler by value keeps it alive for as long as the registrar exists.
  return [h](http::Router& r) { return h->Register(r); };
}

}  // namespace qmhub::app
