/*
 * Keeps three maps behind one shared mutex, and gives the registrations one shape: validate, lock,
 * test for a taken identifier, resolve references, insert a clone. Policies must therefore go in
 * before the sets that list them, and both before the bindings that name them. As records are not
 * removed, a reference resolved once at registration stays resolved.
 */
#include "policy/registry.h"

#include <mutex>

#include "kit/text.h"

namespace qmhub::policy {

namespace {

// The maps are ordered by key bytes, so walking one yields the sorted list.
template <class T>
std::vector<T> copies(const std::map<std::string, T, std::less<>>& m) {
  // Walks the live map, so the caller must hold mu_ until this returns.
  std::vector<T> out;
  out.reserve(m.size());
  for (const auto& [id, rec] : m) out.push_back(rec.Clone());
  return out;
}

}  // namespace

Status Registry::RegisterPolicy(const Policy& p) {
  if (auto st = p.Validate(); !st) return st;
  // The duplicate test and the insert share one exclusive lock; otherwise two threads could both
  // find the same identifier free.
  std::unique_lock lock(mu_);
  if (policies_.contains(p.ID)) {
    return Unexpected(Errorf("{}: policy {}", kErrDuplicateID, QuoteInput(p.ID)));
  }
  policies_.emplace(p.ID, p.Clone());
  return Ok();
}

Status Registry::RegisterPolicySet(const PolicySet& s) {
  if (auto st = s.Validate(); !st) return st;
  std::unique_lock lock(mu_);
  if (sets_.contains(s.ID)) {
    return Unexpected(Errorf("{}: policy set {}", kErrDuplicateID, QuoteInput(s.ID)));
  }
  // Stops at the first unregistered member, which is the one the error names. The insert comes
  // after the loop, so a failure leaves no half-registered set.
  for (const std::string& member : s.PolicyIDs) {
    if (!policies_.contains(member)) {
      return Unexpected(Errorf("{}: policy set {} references unregistered policy {}",
                               kErrDanglingReference, QuoteInput(s.ID), QuoteInput(member)));
    }
  }
  sets_.emplace(s.ID, s.Clone());
  return Ok();
}

Status Registry::RegisterBinding(const Binding& b) {
  if (auto st = b.Validate(); !st) return st;
  std::unique_lock lock(mu_);
  if (bindings_.contains(b.ID)) {
    return Unexpected(Errorf("{}: binding {}", kErrDuplicateID, QuoteInput(b.ID)));
  }
  // The target's kind decides which map is searched: a set's identifier is not looked up among the
  // policies, nor the reverse.
  if (b.TargetsSet()) {
    if (!sets_.contains(b.PolicySetID)) {
      return Unexpected(Errorf("{}: binding {} references unregistered policy set {}",
                               kErrDanglingReference, QuoteInput(b.ID), QuoteInput(b.PolicySetID)));
    }
  } else if (!policies_.contains(b.PolicyID)) {
    return Unexpected(Errorf("{}: binding {} references unregistered policy {}",
                             kErrDanglingReference, QuoteInput(b.ID), QuoteInput(b.PolicyID)));
  }
  bindings_.emplace(b.ID, b.Clone());
  return Ok();
}

Result<Policy> Registry::GetPolicy(std::string_view id) const {
  std::shared_lock lock(mu_);
  // The map's transparent std::less<> lets find take the string_view without building a string.
  auto it = policies_.find(id);
  if (it == policies_.end()) {
    return Unexpected(Errorf("{}: policy {}", kErrPolicyNotFound, QuoteInput(id)));
  }
  // The clone is made before the lock's destructor runs, so the record is still guarded while it
  // is copied.
  return it->second.Clone();
}

Result<PolicySet> Registry::GetPolicySet(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = sets_.find(id);
  if (it == sets_.end()) {
    return Unexpected(Errorf("{}: policy set {}", kErrPolicyNotFound, QuoteInput(id)));
  }
  return it->second.Clone();
}

Result<Binding> Registry::GetBinding(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = bindings_.find(id);
  if (it == bindings_.end()) {
    return Unexpected(Errorf("{}: binding {}", kErrPolicyNotFound, QuoteInput(id)));
  }
  return it->second.Clone();
}

std::vector<Policy> Registry::ListPolicies() const {
  std::shared_lock lock(mu_);
  return copies(policies_);
}

std::vector<PolicySet> Registry::ListPolicySets() const {
  std::shared_lock lock(mu_);
  return copies(sets_);
}

std::vector<Binding> Registry::ListBindings() const {
  std::shared_lock lock(mu_);
  return copies(bindings_);
}

std::vector<Binding> Registry::BindingsForResource(std::string_view resource_type,
                                                   std::string_view action,
                                                   const Labels& labels) const {
  std::shared_lock lock(mu_);
  std::vector<Binding> out;
  // A linear scan over the bindings. Only the binding itself is tested; whether its target policy
  // or set is enabled is left to the caller.
  for (const auto& [id, b] : bindings_) {
    if (b.Matches(resource_type, action, labels)) out.push_back(b.Clone());
  }
  return out;
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

}  // namespace qmhub::policy
