#pragma once

// Registry: the in-memory catalogue of policies, policy sets and bindings,
// each kept under its identifier. A record enters only after its own
// validation and, for sets and bindings, once everything it names is
// registered. The registry keeps private deep copies and hands out deep
// copies, so nothing outside it can change what it holds. Records only
// accumulate: there is no update or removal.
//
// Safe for concurrent use: registrations hold the lock exclusively, reads
// share it; validation runs before the lock on the caller's record.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "policy/policy.h"

namespace qmhub::policy {

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Validation errors come back unchanged; a taken identifier gives
  // "policy: duplicate id: policy %q" (policy set, binding); a set member or
  // a binding target that is not registered gives kErrDanglingReference.
  // The duplicate test comes first; a failure changes nothing.
  Status RegisterPolicy(const Policy& p);
  Status RegisterPolicySet(const PolicySet& s);
  Status RegisterBinding(const Binding& b);

  // Exact look-ups; "policy: not found: policy %q" (policy set, binding).
  Result<Policy> GetPolicy(std::string_view id) const;
  Result<PolicySet> GetPolicySet(std::string_view id) const;
  Result<Binding> GetBinding(std::string_view id) const;

  // Copies of every record of the kind, by identifier in byte order.
  std::vector<Policy> ListPolicies() const;
  std::vector<PolicySet> ListPolicySets() const;
  std::vector<Binding> ListBindings() const;

  // Copies of the bindings that match (Binding::Matches), by identifier.
  std::vector<Binding> BindingsForResource(std::string_view resource_type,
                                           std::string_view action, const Labels& labels) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Policy, std::less<>> policies_;
  std::map<std::string, PolicySet, std::less<>> sets_;
  std::map<std::string, Binding, std::less<>> bindings_;
};

// An empty registry.
std::shared_ptr<Registry> NewRegistry();

}  // namespace qmhub::policy
