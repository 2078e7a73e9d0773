// The role table and the authoriser: every schema method has a row, the
// refusal texts, bypass and mTLS-only methods, the default for unknown keys.

#include "auth/rbac.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <set>

#include "api/schema.h"

namespace qmhub::auth {
namespace {

// Builds a principal with a fixed ID. API key is the default method, so only the mTLS case has to
// name one.
Principal principalWith(Role role, AuthMethod method = AuthMethod::kAPIKey) {
  Principal p;
  p.ID = "id";
  p.Role = role;
  p.AuthMethod = method;
  return p;
}

// Compares the role table with the compiled schema in both directions: each schema method needs a
// row, and each row, bar one exception, needs a schema method. A renamed or removed method
// therefore fails the second loop, and a new one the first.
TEST(RoleTable, EveryMethodOfTheSchemaHasARow) {
  auto authz = NewRBACAuthorizer();
  std::set<std::string> schema_methods;
  for (const google::protobuf::FileDescriptor* file : api::SchemaFiles()) {
    for (int s = 0; s < file->service_count(); ++s) {
      const google::protobuf::ServiceDescriptor* svc = file->service(s);
      for (int m = 0; m < svc->method_count(); ++m) {
        // The key has the form of a gRPC path, with the package inside full_name, as in
        // "/quillmar.hub.v1.StateService/ApplyState".
        const std::string key = "/" + svc->full_name() + "/" + svc->method(m)->name();
        schema_methods.insert(key);
        // Authorize falls back to admin when a row is absent, so without this check a forgotten
        // method would merely look admin-only.
        EXPECT_TRUE(authz->MethodRequirement(key).has_value()) << key << " has no row";
      }
    }
  }
  // Keeps the loops above from passing vacuously if the schema list came back empty or short.
  EXPECT_GT(schema_methods.size(), 80u);
  // The only row without a schema method is the policy's ListBindings.
  for (const auto& [method, role] : authz->MethodRequirements()) {
    if (method == "/quillmar.hub.v1.PolicyService/ListBindings") continue;
    EXPECT_TRUE(schema_methods.contains(method)) << method << " is not in the schema";
  }
}

TEST(RoleTable, MinimumRoles) {
  auto authz = NewRBACAuthorizer();
  struct Case {
    std::string method;
    Role want;
  };
  // Pins chosen rows from several services, with reads and writes of one service often needing
  // different roles, such as GetSecret for operators and WriteSecret for admins.
  const Case cases[] = {
      {"/quillmar.hub.v1.ControlPlaneService/ListAgents", Role::kReadOnly},
      {"/quillmar.hub.v1.ControlPlaneService/ExecuteCommand", Role::kOperator},
      {"/quillmar.hub.v1.ControlPlaneService/QuarantineAgent", Role::kAdmin},
      {"/quillmar.hub.v1.StateService/GetStateHistory", Role::kReadOnly},
      {"/quillmar.hub.v1.StateService/ApplyState", Role::kOperator},
      // They run guard commands on the server's host.
      {"/quillmar.hub.v1.StateService/CheckState", Role::kOperator},
      {"/quillmar.hub.v1.StateService/DetectDrift", Role::kOperator},
      {"/quillmar.hub.v1.StateService/RollbackState", Role::kAdmin},
      {"/quillmar.hub.v1.EventService/SubscribeEvents", Role::kReadOnly},
      {"/quillmar.hub.v1.SecretsService/GetSecret", Role::kOperator},
      {"/quillmar.hub.v1.SecretsService/WriteSecret", Role::kAdmin},
      {"/quillmar.hub.v1.IdentityService/GetStatus", Role::kAdmin},
      {"/quillmar.hub.v1.PolicyService/GetPolicy", Role::kAdmin},
      {"/quillmar.hub.v1.ClusterService/WatchLeadership", Role::kReadOnly},
  };
  for (const auto& c : cases) {
    // A missing row compares unequal to every role, so it fails here and does not pass as the
    // default.
    EXPECT_EQ(authz->MethodRequirement(c.method), c.want) << c.method;
  }
  // This is the role required for a method without a row.
  EXPECT_EQ(authz->DefaultRole(), Role::kAdmin);
}

// Runs one authoriser over a table of callers and methods and checks the exact refusal text. The
// cases hold pointers to the principals, which must therefore outlive the table.
TEST(Authorize, Decisions) {
  auto authz = NewRBACAuthorizer();
  // A principal with no role is not the same as no principal: on ListAgents this one is told
  // "principal has none", while a null pointer is told "requires authentication".
  const Principal none = principalWith(Role::kNone);
  const Principal ro = principalWith(Role::kReadOnly);
  const Principal op = principalWith(Role::kOperator);
  const Principal admin = principalWith(Role::kAdmin);
  // Has the same role as admin and differs only in its method, so their opposite results on
  // ClusterHealth come from the mTLS rule alone.
  const Principal mtls = principalWith(Role::kAdmin, AuthMethod::kMTLS);
  struct Case {
    const Principal* who;
    std::string method;
    std::string want;  // empty: allowed
  };
  // The rows also fix the order of the checks. A null principal on Heartbeat is told "requires
  // mTLS", not "requires authentication", so the mTLS rule comes before the test for a principal.
  // Register passes even with role none, because bypass skips the role comparison. The misspelt
  // ListAgentz has no row and thus needs admin: operator is refused, admin allowed.
  const Case cases[] = {
      {&ro, "/quillmar.hub.v1.StateService/ApplyState",
       "auth: unauthorized: method \"/quillmar.hub.v1.StateService/ApplyState\" requires "
       "operator; principal has readonly"},
      {&op, "/quillmar.hub.v1.StateService/ApplyState", ""},
      {&ro, "/quillmar.hub.v1.StateService/CheckState",
       "auth: unauthorized: method \"/quillmar.hub.v1.StateService/CheckState\" requires "
       "operator; principal has readonly"},
      {&ro, "/quillmar.hub.v1.StateService/DetectDrift",
       "auth: unauthorized: method \"/quillmar.hub.v1.StateService/DetectDrift\" requires "
       "operator; principal has readonly"},
      {&op, "/quillmar.hub.v1.StateService/RollbackState",
       "auth: unauthorized: method \"/quillmar.hub.v1.StateService/RollbackState\" requires "
       "admin; principal has operator"},
      {&ro, "/quillmar.hub.v1.ControlPlaneService/ListAgents", ""},
      {&none, "/quillmar.hub.v1.ControlPlaneService/ListAgents",
       "auth: unauthorized: method \"/quillmar.hub.v1.ControlPlaneService/ListAgents\" requires "
       "readonly; principal has none"},
      {nullptr, "/quillmar.hub.v1.ControlPlaneService/ListAgents",
       "auth: unauthorized: method \"/quillmar.hub.v1.ControlPlaneService/ListAgents\" requires "
       "authentication"},
      // mTLS-only: an admin API key is not enough, an mTLS principal is.
      {&admin, "/quillmar.hub.v1.CoordinationService/ClusterHealth",
       "auth: unauthorized: method \"/quillmar.hub.v1.CoordinationService/ClusterHealth\" "
       "requires mTLS"},
      {nullptr, "/quillmar.hub.v1.AgentService/Heartbeat",
       "auth: unauthorized: method \"/quillmar.hub.v1.AgentService/Heartbeat\" requires mTLS"},
      {&mtls, "/quillmar.hub.v1.CoordinationService/ClusterHealth", ""},
      // Bypass: with or without a principal.
      {nullptr, "/grpc.health.v1.Health/Check", ""},
      {&none, "/quillmar.hub.v1.AgentService/Register", ""},
      {nullptr, "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo", ""},
      // No row: admin.
      {&op, "/quillmar.hub.v1.ControlPlaneService/ListAgentz",
       "auth: unauthorized: method \"/quillmar.hub.v1.ControlPlaneService/ListAgentz\" requires "
       "admin; principal has operator"},
      {&admin, "/quillmar.hub.v1.ControlPlaneService/ListAgentz", ""},
      // REST keys have no rows.
      {&ro, "/HTTP GET /api/status",
       "auth: unauthorized: method \"/HTTP GET /api/status\" requires admin; principal has "
       "readonly"},
      {&admin, "/HTTP GET /api/status", ""},
      {nullptr, "/HTTP DELETE /api/v1/apikeys/x",
       "auth: unauthorized: method \"/HTTP DELETE /api/v1/apikeys/x\" requires authentication"},
  };
  for (const auto& c : cases) {
    Status st = authz->Authorize(Context::Background(), c.who, c.method);
    if (c.want.empty()) {
      // The message after << is evaluated only when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(st.has_value()) << c.method << ": " << st.error().message();
    } else {
      // Must be fatal, since the next lines read error(), which exists only on a refusal. It also
      // ends the loop, so later cases do not run.
      ASSERT_FALSE(st.has_value()) << c.method;
      EXPECT_EQ(st.error().message(), c.want);
      // Each refusal in the table carries the same sentinel, whatever its text, so callers can
      // test for it without parsing messages.
      EXPECT_TRUE(Is(st.error(), kErrUnauthorized));
    }
  }
}

// Applies the setters one after another to the same authoriser, so each expectation depends on the
// steps before it and their order matters.
TEST(Authorize, SettersChangeTheDecision) {
  auto authz = NewRBACAuthorizer();
  const Principal ro = principalWith(Role::kReadOnly);
  // This method has no row, so the admin default refuses the read-only caller at first.
  const std::string m = "/example.v1.Thing/Do";
  EXPECT_FALSE(authz->Authorize(Context::Background(), &ro, m).has_value());
  // The new row lowers the requirement to the caller's own role, which is enough.
  authz->SetMethodRequirement(m, Role::kReadOnly);
  EXPECT_TRUE(authz->Authorize(Context::Background(), &ro, m).has_value());
  // The role still suffices, but the principal came in by API key, so the mTLS requirement
  // overrides the row.
  authz->AddMTLSRequirement(m);
  EXPECT_FALSE(authz->Authorize(Context::Background(), &ro, m).has_value());
  // Bypass wins over both earlier settings, even for a null principal.
  authz->AddBypass(m);
  EXPECT_TRUE(authz->Authorize(Context::Background(), nullptr, m).has_value());
}

}  // namespace
}  // namespace qmhub::auth
