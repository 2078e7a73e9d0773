#pragma once

// The role table: which role each gRPC method needs, which methods need no
// credential at all and which only a mutual-TLS principal may call.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "auth/auth.h"

namespace qmhub::auth {

class RBACAuthorizer final : public Authorizer {
 public:
  // Decides, in this order:
  //  1. a bypass method is allowed;
  //  2. an mTLS-only method without an mTLS principal: "...: method %q
  //     requires mTLS";
  //  3. no principal: "...: method %q requires authentication";
  //  4./5. the method's row (admin without one) above the principal's role:
  //     "...: method %q requires <role>; principal has <role>".
  // Every refusal wraps kErrUnauthorized. The context is not consulted.
  Status Authorize(const Context& ctx, const Principal* principal,
                   std::string_view method) override;

  // The setters are for building; they must not race with Authorize.
  void SetMethodRequirement(std::string_view method, Role role);
  void AddBypass(std::string_view method);
  void AddMTLSRequirement(std::string_view method);

  // The row of method, if it has one.
  std::optional<Role> MethodRequirement(std::string_view method) const;
  const std::map<std::string, Role, std::less<>>& MethodRequirements() const {
    return method_requirements_;
  }
  bool IsBypass(std::string_view method) const;
  bool RequiresMTLS(std::string_view method) const;
  Role DefaultRole() const { return default_role_; }

 private:
  friend std::unique_ptr<RBACAuthorizer> NewRBACAuthorizer();
  RBACAuthorizer() = default;

  std::map<std::string, Role, std::less<>> method_requirements_;
  std::set<std::string, std::less<>> bypass_methods_;
  std::set<std::string, std::less<>> mtls_required_methods_;
  Role default_role_ = Role::kAdmin;
};

// The server's authoriser: a row for every method of the quillmar.hub.v1
// schema, the bypass and mTLS-only sets, and admin for everything else
// (every REST request among them).
std::unique_ptr<RBACAuthorizer> NewRBACAuthorizer();

}  // namespace qmhub::auth
