/*
 * Decides whether a principal may call a method by looking up the method's full name in
 * compiled-in tables. NewRBACAuthorizer copies the three tables into the containers of an
 * RBACAuthorizer, which the setters can still change before it is put to use. Authorize then reads
 * those containers without a lock, asking first for a bypass, then for mTLS, then for a principal
 * at all and last for the role. A method may stand in several tables, and that order settles which
 * entry counts. A method found in none of them needs the admin role.
 */
#include "auth/rbac.h"

#include <array>
#include <utility>

#include "kit/text.h"

namespace qmhub::auth {
namespace {

// One line of the policy table. The view points at a string literal, which lives as long as the
// program, so the table owns nothing and can be constexpr.
struct Row {
  std::string_view method;
  Role role;
};

constexpr Role R = Role::kReadOnly;
constexpr Role O = Role::kOperator;
constexpr Role A = Role::kAdmin;

// The access policy: one row for every method of the quillmar.hub.v1 schema.
// Rows that only restate the default (admin) are written out too, so that a
// new method without a conscious decision shows up in the table test.
constexpr auto kRows = std::to_array<Row>({
    // AgentService is not served; Register bypasses, Heartbeat and
    // SubmitCommandStream are mTLS-only.
    {"/quillmar.hub.v1.AgentService/Register", A},
    {"/quillmar.hub.v1.AgentService/Heartbeat", A},
    {"/quillmar.hub.v1.AgentService/SubmitCommandStream", A},
    {"/quillmar.hub.v1.AgentService/GetAgentInfo", O},

    {"/quillmar.hub.v1.ControlPlaneService/ServerStatus", R},
    {"/quillmar.hub.v1.ControlPlaneService/ListAgents", R},
    {"/quillmar.hub.v1.ControlPlaneService/GetAgent", R},
    {"/quillmar.hub.v1.ControlPlaneService/GetCommandStatus", R},
    {"/quillmar.hub.v1.ControlPlaneService/ListCommandHistory", R},
    {"/quillmar.hub.v1.ControlPlaneService/ExecuteCommand", O},
    {"/quillmar.hub.v1.ControlPlaneService/BatchExecuteCommand", O},
    {"/quillmar.hub.v1.ControlPlaneService/QuarantineAgent", A},
    {"/quillmar.hub.v1.ControlPlaneService/UnquarantineAgent", A},
    {"/quillmar.hub.v1.ControlPlaneService/VerifyAgent", A},
    {"/quillmar.hub.v1.ControlPlaneService/GetBatchJob", A},
    {"/quillmar.hub.v1.ControlPlaneService/ListBatchJobs", A},
    {"/quillmar.hub.v1.ControlPlaneService/CancelBatchJob", A},
    {"/quillmar.hub.v1.ControlPlaneService/ListBatchAgentResults", A},
    {"/quillmar.hub.v1.ControlPlaneService/GetBatchAgentResult", A},

    {"/quillmar.hub.v1.StateService/GetStateHistory", R},
    {"/quillmar.hub.v1.StateService/GetStateStatus", R},
    // Checks run the cmd module's guard commands through a shell on the
    // server's host: not for read-only callers.
    {"/quillmar.hub.v1.StateService/CheckState", O},
    {"/quillmar.hub.v1.StateService/DetectDrift", O},
    {"/quillmar.hub.v1.StateService/ApplyState", O},
    {"/quillmar.hub.v1.StateService/RollbackState", A},

    {"/quillmar.hub.v1.EventService/ListEvents", R},
    {"/quillmar.hub.v1.EventService/GetEvent", R},
    {"/quillmar.hub.v1.EventService/GetEventTypes", R},
    {"/quillmar.hub.v1.EventService/GetEventStats", R},
    {"/quillmar.hub.v1.EventService/SubscribeEvents", R},
    {"/quillmar.hub.v1.EventService/EmitEvent", O},

    {"/quillmar.hub.v1.PolicyService/ListPolicies", R},
    {"/quillmar.hub.v1.PolicyService/ListPolicySets", R},
    // No such method in the schema; kept so the policy reads as written.
    {"/quillmar.hub.v1.PolicyService/ListBindings", R},
    {"/quillmar.hub.v1.PolicyService/ListViolations", R},
    {"/quillmar.hub.v1.PolicyService/GetComplianceReport", R},
    {"/quillmar.hub.v1.PolicyService/GetAuditLog", R},
    {"/quillmar.hub.v1.PolicyService/EvaluatePolicy", O},
    {"/quillmar.hub.v1.PolicyService/EvaluatePolicySet", O},
    {"/quillmar.hub.v1.PolicyService/GetPolicy", A},
    {"/quillmar.hub.v1.PolicyService/GetPolicySet", A},
    {"/quillmar.hub.v1.PolicyService/CreatePolicy", A},
    {"/quillmar.hub.v1.PolicyService/UpdatePolicy", A},
    {"/quillmar.hub.v1.PolicyService/DeletePolicy", A},

    {"/quillmar.hub.v1.SecretsService/GetSecret", O},
    {"/quillmar.hub.v1.SecretsService/ListSecrets", O},
    {"/quillmar.hub.v1.SecretsService/GetLease", O},
    {"/quillmar.hub.v1.SecretsService/ListLeases", O},
    {"/quillmar.hub.v1.SecretsService/Encrypt", O},
    {"/quillmar.hub.v1.SecretsService/Decrypt", O},
    {"/quillmar.hub.v1.SecretsService/Sign", O},
    {"/quillmar.hub.v1.SecretsService/Verify", O},
    {"/quillmar.hub.v1.SecretsService/WriteSecret", A},
    {"/quillmar.hub.v1.SecretsService/DeleteSecret", A},
    {"/quillmar.hub.v1.SecretsService/RenewLease", A},
    {"/quillmar.hub.v1.SecretsService/RevokeLease", A},

    {"/quillmar.hub.v1.ClusterService/GetClusterStatus", R},
    {"/quillmar.hub.v1.ClusterService/ListMembers", R},
    {"/quillmar.hub.v1.ClusterService/GetMember", R},
    {"/quillmar.hub.v1.ClusterService/GetLeader", R},
    {"/quillmar.hub.v1.ClusterService/WatchMembership", R},
    {"/quillmar.hub.v1.ClusterService/WatchLeadership", R},
    {"/quillmar.hub.v1.ClusterService/AddMember", A},
    {"/quillmar.hub.v1.ClusterService/RemoveMember", A},
    {"/quillmar.hub.v1.ClusterService/TransferLeader", A},
    {"/quillmar.hub.v1.ClusterService/Rebalance", A},
    {"/quillmar.hub.v1.ClusterService/CreateBackup", A},
    {"/quillmar.hub.v1.ClusterService/RestoreBackup", A},

    // Served on the coordination listener only; mTLS-only here as well.
    {"/quillmar.hub.v1.CoordinationService/ClusterHealth", A},
    {"/quillmar.hub.v1.CoordinationService/LookupLeader", A},
    {"/quillmar.hub.v1.CoordinationService/NATSStatus", A},
    {"/quillmar.hub.v1.CoordinationService/RecoveryCoordinate", A},
    {"/quillmar.hub.v1.CoordinationService/NodeHeartbeat", A},
    {"/quillmar.hub.v1.CoordinationService/PropagateState", A},

    {"/quillmar.hub.v1.IdentityService/CreateJoinToken", A},
    {"/quillmar.hub.v1.IdentityService/ListJoinTokens", A},
    {"/quillmar.hub.v1.IdentityService/DeleteJoinToken", A},
    {"/quillmar.hub.v1.IdentityService/CleanupJoinTokens", A},
    {"/quillmar.hub.v1.IdentityService/GetCAInfo", A},
    {"/quillmar.hub.v1.IdentityService/RotateSigningCA", A},
    {"/quillmar.hub.v1.IdentityService/ExportCA", A},
    {"/quillmar.hub.v1.IdentityService/GetStatus", A},

    {"/quillmar.hub.v1.BlueprintService/ListBlueprints", A},
    {"/quillmar.hub.v1.BlueprintService/GetBlueprint", A},
    {"/quillmar.hub.v1.BlueprintService/ApplyBlueprint", A},

    // RunbookService is in the schema only.
    {"/quillmar.hub.v1.RunbookService/ListRunbooks", A},
    {"/quillmar.hub.v1.RunbookService/GetRunbook", A},
    {"/quillmar.hub.v1.RunbookService/ExecuteRunbook", A},
    {"/quillmar.hub.v1.RunbookService/GetRunbookExecution", A},
});

// Methods open to callers without a principal. Register also has an admin row above, but that row
// has no effect while the name stands here, because Authorize tests the bypass first. The health
// and reflection methods have no row, so without their entries here they would fall to the admin
// default.
constexpr auto kBypass = std::to_array<std::string_view>({
    "/quillmar.hub.v1.AgentService/Register",
    "/grpc.health.v1.Health/Check",
    "/grpc.health.v1.Health/Watch",
    "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
});

// Methods refused to a principal that came in by another way than mTLS, whatever its role. Being
// listed here does not replace the role check: the rows of these methods all say admin, so an mTLS
// principal with a lower role is still refused, only by the later test.
constexpr auto kMTLSOnly = std::to_array<std::string_view>({
    "/quillmar.hub.v1.CoordinationService/ClusterHealth",
    "/quillmar.hub.v1.CoordinationService/LookupLeader",
    "/quillmar.hub.v1.CoordinationService/NATSStatus",
    "/quillmar.hub.v1.CoordinationService/RecoveryCoordinate",
    "/quillmar.hub.v1.CoordinationService/NodeHeartbeat",
    "/quillmar.hub.v1.CoordinationService/PropagateState",
    "/quillmar.hub.v1.AgentService/Heartbeat",
    "/quillmar.hub.v1.AgentService/SubmitCommandStream",
});

}  // namespace

// The constructor is private and this function is a friend, hence the plain new, since
// std::make_unique could not reach it.
std::unique_ptr<RBACAuthorizer> NewRBACAuthorizer() {
  std::unique_ptr<RBACAuthorizer> a(new RBACAuthorizer());
  // emplace keeps an entry that is already there, so if a method were listed twice in kRows the
  // first row would win without notice.
  for (const Row& row : kRows) a->method_requirements_.emplace(row.method, row.role);
  for (std::string_view m : kBypass) a->bypass_methods_.emplace(m);
  for (std::string_view m : kMTLSOnly) a->mtls_required_methods_.emplace(m);
  a->default_role_ = Role::kAdmin;
  return a;
}

// Each test relies on the ones before it. Once the mTLS and null tests are past, principal can be
// dereferenced, and the refusals name the method through QuoteInput because the text comes from
// the caller.
Status RBACAuthorizer::Authorize(const Context&, const Principal* principal,
                                 std::string_view method) {
  // This has to come before the tests on principal, which may be null for a bypassed call.
  if (IsBypass(method)) return Ok();
  // The null test sits inside this condition so that a call without a principal to such a method
  // is told that mTLS is needed, not just some authentication.
  if (RequiresMTLS(method) &&
      (principal == nullptr || principal->AuthMethod != AuthMethod::kMTLS)) {
    return Unexpected(Errorf("{}: method {} requires mTLS", kErrUnauthorized, QuoteInput(method)));
  }
  if (principal == nullptr) {
    return Unexpected(
        Errorf("{}: method {} requires authentication", kErrUnauthorized, QuoteInput(method)));
  }
  // A name without a row falls back to the default role. An HTTP key such as "/HTTP GET /agents"
  // matches no gRPC row and so needs admin, unless a row was added for it.
  const Role required = MethodRequirement(method).value_or(default_role_);
  // The comparison needs the Role enumerators to rise with privilege. ExecuteCommand asks for
  // operator, so a read-only principal is refused while an operator, being equal, passes.
  // Reordering the enum would change the outcome for the whole table.
  if (principal->Role < required) {
    return Unexpected(Errorf("{}: method {} requires {}; principal has {}", kErrUnauthorized,
                             QuoteInput(method), RoleName(required), RoleName(principal->Role)));
  }
  return Ok();
}

// Replaces an existing row, unlike the emplace used while building, so a caller can raise or lower
// the role of a built-in method.
void RBACAuthorizer::SetMethodRequirement(std::string_view method, Role role) {
  method_requirements_.insert_or_assign(std::string(method), role);
}

// A bypass also overrides an mTLS requirement and a role row for the same method. Adding a name
// twice changes nothing, and there is no setter that takes one out again.
void RBACAuthorizer::AddBypass(std::string_view method) { bypass_methods_.emplace(method); }

void RBACAuthorizer::AddMTLSRequirement(std::string_view method) {
  mtls_required_methods_.emplace(method);
}

// An empty result means that the method has no row, which differs from a row that says admin,
// although Authorize treats both alike under the default role. The map's transparent comparison
// lets find take the view without building a string.
std::optional<Role> RBACAuthorizer::MethodRequirement(std::string_view method) const {
  auto it = method_requirements_.find(method);
  if (it == method_requirements_.end()) return std::nullopt;
  return it->second;
}

// The match is exact and case-sensitive, on the full name with its leading slash; there are no
// prefixes or wildcards.
bool RBACAuthorizer::IsBypass(std::string_view method) const {
  return bypass_methods_.find(method) != bypass_methods_.end();
}

bool RBACAuthorizer::RequiresMTLS(std::string_view method) const {
  return mtls_required_methods_.find(method) != mtls_required_methods_.end();
}

}  // namespace qmhub::auth
