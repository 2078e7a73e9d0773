/*
 * Checks framework names and compliance controls and keeps accepted controls in a table. Text
 * enters through ParseFramework, which normalises it before the check, while a Framework built
 * directly is judged as it stands. RegisterControl validates a control, then stores a clone under
 * the write lock; the look-ups walk or search the same map under the read lock and return clones.
 * Rule violations wrap kErrInvalidPolicy, whereas a repeated ID and a missing one have error kinds
 * of their own.
 */
#include "policy/compliance.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>

#include "kit/enum_text.h"
#include "kit/text.h"
#include "policy/policy.h"

namespace qmhub::policy {

namespace {

// Entries must be lower case, because ParseFramework lower-cases its input before comparing; their
// order is also the order in which its error lists the known names.
constexpr std::array<std::string_view, 8> kFrameworks = {
    "cis", "soc2", "nist-800-53", "hipaa", "pci-dss", "gdpr", "iso-27001", "custom"};

Error invalid(std::string_view detail) { return Errorf("{}: {}", kErrInvalidPolicy, detail); }

bool blank(std::string_view s) { return TrimSpace(s).empty(); }

}  // namespace

// ---- Framework ----

bool Framework::IsKnown() const {
  return std::find(kFrameworks.begin(), kFrameworks.end(), text_) != kFrameworks.end();
}

Result<std::string> Framework::MarshalText() const {
  if (!IsKnown()) return Unexpected(invalid(fmt::format("unknown framework {}", QuoteInput(text_))));
  return text_;
}

// The parse result is assigned only after it succeeded, which is what keeps the old value on
// failure.
Status Framework::UnmarshalText(std::string_view text) {
  auto f = ParseFramework(text);
  if (!f) return Unexpected(f.error());
  *this = std::move(*f);
  return Ok();
}

// " SOC2 " becomes "soc2" and is accepted; text of nothing but white space trims to empty and gets
// the separate "framework is empty" error.
Result<Framework> ParseFramework(std::string_view text) {
  std::string norm = TrimLowerASCII(text);
  if (norm.empty()) return Unexpected(invalid("framework is empty"));
  Framework f(std::move(norm));
  if (!f.IsKnown()) {
    return Unexpected(invalid(fmt::format("unknown framework {} (known: {})", QuoteInput(text),
                                          fmt::join(kFrameworks, ", "))));
  }
  return f;
}

// ---- ComplianceControl ----

Status ComplianceControl::Validate() const {
  if (blank(ID)) return Unexpected(invalid("ComplianceControl ID is required"));
  const std::string id = Quote(ID);
  // No normalising happens here: a control built with "SOC2" is refused, though ParseFramework
  // would have turned the same text into a known value.
  if (!Framework.IsKnown()) {
    return Unexpected(invalid(
        fmt::format("control {} framework {} is not known", id, QuoteInput(Framework.String()))));
  }
  if (blank(Title)) return Unexpected(invalid(fmt::format("control {} Title is required", id)));
  if (!Severity.IsValid()) {
    return Unexpected(invalid(fmt::format("control {} Severity is not a valid level", id)));
  }
  if (PolicyIDs.empty()) return Unexpected(invalid(fmt::format("control {} has no PolicyIDs", id)));
  // The views point into the strings of PolicyIDs, which stay unchanged for the whole loop, so
  // nothing is copied.
  std::set<std::string_view> seen;
  for (const auto& pid : PolicyIDs) {
    if (blank(pid)) {
      return Unexpected(invalid(fmt::format("control {} has an empty policy ID", id)));
    }
    // insert reports false when the id is already in the set. Ids are not trimmed first, so "p1"
    // and " p1" count as two.
    if (!seen.insert(pid).second) {
      return Unexpected(
          invalid(fmt::format("control {} lists policy {} twice", id, Quote(pid))));
    }
  }
  return Ok();
}

Status Validate(const ComplianceControl* c) {
  if (c == nullptr) return Unexpected(invalid("nil control"));
  return c->Validate();
}

// ---- ControlMapping ----

std::shared_ptr<ControlMapping> NewControlMapping() { return std::make_shared<ControlMapping>(); }

Status ControlMapping::RegisterControl(const ComplianceControl& control) {
  // Validation reads only the caller's control, so it runs before the lock and a bad control never
  // holds up readers.
  if (auto st = control.Validate(); !st) return st;
  std::unique_lock lock(mu_);
  // The test and the insertion share one write lock; otherwise two threads could both find the ID
  // free.
  if (controls_.contains(control.ID)) {
    return Unexpected(Errorf("{}: control {}", kErrDuplicateID, Quote(control.ID)));
  }
  controls_.emplace(control.ID, control.Clone());
  return Ok();
}

Result<ComplianceControl> ControlMapping::GetControl(std::string_view id) const {
  std::shared_lock lock(mu_);
  // The map's std::less<> comparator lets a string_view be searched for without building a
  // std::string.
  auto it = controls_.find(id);
  if (it == controls_.end()) {
    return Unexpected(Errorf("{}: control {}", kErrPolicyNotFound, Quote(id)));
  }
  return it->second.Clone();
}

// The table is kept in ID order, so every walk below yields sorted lists.
std::vector<ComplianceControl> ControlMapping::ListControls() const {
  std::shared_lock lock(mu_);
  std::vector<ComplianceControl> out;
  out.reserve(controls_.size());
  for (const auto& [_, c] : controls_) out.push_back(c.Clone());
  return out;
}

std::vector<ComplianceControl> ControlMapping::ControlsForPolicy(std::string_view policy_id) const {
  std::shared_lock lock(mu_);
  std::vector<ComplianceControl> out;
  for (const auto& [_, c] : controls_) {
    if (std::find(c.PolicyIDs.begin(), c.PolicyIDs.end(), policy_id) != c.PolicyIDs.end()) {
      out.push_back(c.Clone());
    }
  }
  return out;
}

std::vector<ComplianceControl> ControlMapping::ControlsForFramework(
    const Framework& framework) const {
  std::shared_lock lock(mu_);
  std::vector<ComplianceControl> out;
  for (const auto& [_, c] : controls_) {
    if (c.Framework == framework) out.push_back(c.Clone());
  }
  return out;
}

std::vector<std::string> ControlMapping::PoliciesForFramework(const Framework& framework) const {
  std::shared_lock lock(mu_);
  // The set both sorts and removes repeats across controls: controls listing {b, a} and {b, c}
  // give a, b, c.
  std::set<std::string> ids;
  for (const auto& [_, c] : controls_) {
    if (c.Framework == framework) ids.insert(c.PolicyIDs.begin(), c.PolicyIDs.end());
  }
  return {ids.begin(), ids.end()};
}

}  // namespace qmhub::policy
