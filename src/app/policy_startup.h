#pragma once

// The policy engine at start-up: an empty catalogue, the Rego, CEL and
// built-in evaluators, the engine over them, an empty control mapping and the
// compliance report generator over the audit store; and what hands them on to
// the PolicyService and the policy REST resource.
//
//   auto rt = startPolicy(ctx, audit_store_or_null, fanout, log);   // "policy: %w" upstream
//   opts.Resources.policies = PolicyRESTResource(rt, audit_store, fanout);  // also without
//   if (rt) services.policy = PolicyServiceTable(*rt, audit_store, fanout);

#include <memory>
#include <optional>

#include "grpcserver/server.h"
#include "kit/context.h"
#include "kit/error.h"
#include "logging/logger.h"
#include "server/http_handler.h"

namespace qmhub::audit {
class AuditStore;
class Auditor;
}  // namespace qmhub::audit
namespace qmhub::policy {
class ControlMapping;
class Engine;
class ReportGenerator;
}  // namespace qmhub::policy

namespace qmhub::app {

struct policyRuntime {
  std::shared_ptr<policy::Engine> Engine;
  std::shared_ptr<policy::ReportGenerator> Reports;
  std::shared_ptr<policy::ControlMapping> Controls;
};

// No audit store: the info line "policy: audit store unavailable;
// PolicyService disabled" and no runtime, no error. A failing part gives
// "policy: engine: %w" or "policy: report generator: %w". The auditor is not
// used here; it goes to the service and the resource.
Result<std::optional<policyRuntime>> startPolicy(const Context& ctx,
                                                 std::shared_ptr<audit::AuditStore> store,
                                                 std::shared_ptr<audit::Auditor> auditor,
                                                 const logging::Logger& log);

// The PolicyService over the runtime, the audit store and the auditor (none:
// entries are dropped).
grpcserver::ServiceTable PolicyServiceTable(const policyRuntime& rt,
                                            std::shared_ptr<audit::AuditStore> store,
                                            std::shared_ptr<audit::Auditor> auditor);

// The policy REST resource; without a runtime it has no engine and no report
// generator, so those routes answer 503 while the audit log still works when
// the store is given.
server::RouteRegistrar PolicyRESTResource(const std::optional<policyRuntime>& rt,
                                          std::shared_ptr<audit::AuditStore> store,
                                          std::shared_ptr<audit::Auditor> auditor);

}  // namespace qmhub::app
