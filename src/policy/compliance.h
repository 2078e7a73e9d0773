#pragma once

// Compliance frameworks and the control mapping: the eight frameworks the
// server knows, a ComplianceControl (one requirement of one framework, met
// by a set of policies), and an in-memory table from controls to the
// policies that implement them, which a report scoped to a framework asks.
//
// The mapping owns private copies: what is registered and what a look-up
// hands out are copies, so no caller can change what is stored. Controls
// are only ever added.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "audit/entry.h"
#include "kit/error.h"

namespace qmhub::policy {

// A framework name. Any text can be held; eight values are known, all
// lower case.
class Framework {
 public:
  Framework() = default;
  Framework(std::string text) : text_(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  Framework(const char* text) : text_(text) {}             // NOLINT(google-explicit-constructor)

  const std::string& String() const { return text_; }
  bool empty() const { return text_.empty(); }
  // Exactly one of the eight values: case-sensitive, no trimming.
  bool IsKnown() const;
  // The text of a known value, not normalised; any other fails with
  // "unknown framework %q".
  Result<std::string> MarshalText() const;
  // ParseFramework of text; on failure this value is left as it was (empty
  // text is an error, not a reset).
  Status UnmarshalText(std::string_view text);

  friend bool operator==(const Framework&, const Framework&) = default;
  friend auto operator<=>(const Framework&, const Framework&) = default;

 private:
  std::string text_;
};

inline const Framework kFrameworkCIS{"cis"};
inline const Framework kFrameworkSOC2{"soc2"};
inline const Framework kFrameworkNIST80053{"nist-800-53"};
inline const Framework kFrameworkHIPAA{"hipaa"};
inline const Framework kFrameworkPCIDSS{"pci-dss"};
inline const Framework kFrameworkGDPR{"gdpr"};
inline const Framework kFrameworkISO27001{"iso-27001"};
inline const Framework kFrameworkCustom{"custom"};

// Trimmed and lower-cased; the unknown-framework error quotes the input as
// it came.
Result<Framework> ParseFramework(std::string_view text);

struct ComplianceControl {
  std::string ID;
  policy::Framework Framework;
  std::string Title;
  audit::Severity Severity;
  std::vector<std::string> PolicyIDs;  // in the order given

  // The first rule broken, wrapping kErrInvalidPolicy: a blank ID, a
  // framework not spelled exactly as a known one, a blank Title, a severity
  // outside 1..4, no policy ids, a blank policy id, one listed twice (byte
  // for byte).
  Status Validate() const;
  ComplianceControl Clone() const { return *this; }

  friend bool operator==(const ComplianceControl&, const ComplianceControl&) = default;
};

// The same where the control may be absent: "nil control".
Status Validate(const ComplianceControl* c);

// Safe for concurrent use: registration under the write lock, look-ups
// under the read lock.
class ControlMapping {
 public:
  ControlMapping() = default;

  // Stores a copy under its ID. Validation errors come back unchanged; an ID
  // already present gives "policy: duplicate id: control %q" and the first
  // control stays.
  Status RegisterControl(const ComplianceControl& control);
  // "policy: not found: control %q" when absent.
  Result<ComplianceControl> GetControl(std::string_view id) const;
  // Copies, sorted by ID.
  std::vector<ComplianceControl> ListControls() const;
  // The controls naming policy_id exactly, each once, sorted by ID.
  std::vector<ComplianceControl> ControlsForPolicy(std::string_view policy_id) const;
  // The controls whose framework equals framework exactly, sorted by ID.
  std::vector<ComplianceControl> ControlsForFramework(const Framework& framework) const;
  // The distinct policy ids of those controls, sorted.
  std::vector<std::string> PoliciesForFramework(const Framework& framework) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ComplianceControl, std::less<>> controls_;
};

// An empty mapping.
std::shared_ptr<ControlMapping> NewControlMapping();

}  // namespace qmhub::policy
