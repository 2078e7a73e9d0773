#pragma once

// The policy catalogue's records: a Policy (one rule program for one
// evaluator), a PolicySet (an ordered group evaluated together) and a
// Binding (a policy or a set attached to a kind of resource), with their
// validation, deep copies and the binding's matching rule; the Category
// enumeration; and the component's fixed error values.
//
// Every error of the component is one of the sentinels below or wraps one,
// so callers test with Is() and never read the text.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/entry.h"
#include "kit/error.h"
#include "kit/time.h"

namespace qmhub::policy {

inline const Sentinel kErrInvalidPolicy{"policy: invalid policy"};
inline const Sentinel kErrDuplicateID{"policy: duplicate id"};
inline const Sentinel kErrDanglingReference{"policy: dangling reference"};
inline const Sentinel kErrPolicyNotFound{"policy: not found"};
inline const Sentinel kErrPolicyDisabled{"policy: policy is disabled"};
inline const Sentinel kErrNoEvaluator{"policy: no evaluator registered for policy type"};
inline const Sentinel kErrEngineMisconfigured{"policy: engine misconfigured"};

// What a policy is about. Five values are known, all lower case.
class Category {
 public:
  Category() = default;
  Category(std::string text) : text_(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  Category(const char* text) : text_(text) {}             // NOLINT(google-explicit-constructor)

  const std::string& String() const { return text_; }
  // Exactly one of the five values: case-sensitive, no trimming.
  bool IsKnown() const;
  // The text of a known value; any other fails with "unknown category %q".
  Result<std::string> MarshalText() const;
  // ParseCategory of text; on failure this value is left as it was (empty
  // text is an error, not a reset).
  Status UnmarshalText(std::string_view text);

  friend bool operator==(const Category&, const Category&) = default;

 private:
  std::string text_;
};

inline const Category kCategorySecurity{"security"};
inline const Category kCategoryCompliance{"compliance"};
inline const Category kCategoryOperational{"operational"};
inline const Category kCategoryCost{"cost"};
inline const Category kCategoryCustom{"custom"};

// Trimmed and lower-cased; the error quotes the input as it came.
Result<Category> ParseCategory(std::string_view text);

using Tags = std::vector<std::string>;
using Metadata = std::map<std::string, std::string>;
using Labels = std::map<std::string, std::string>;

struct Policy {
  std::string ID;  // stored as given, blanks included
  std::string Name;
  audit::PolicyType Type;  // "opa", "cel" or "builtin"
  policy::Category Category;
  audit::Severity Severity;
  audit::EnforcementMode EnforcementMode;
  std::string Code;  // the evaluator's source; compiled only when evaluated
  bool Enabled = false;
  std::optional<policy::Tags> Tags;
  std::optional<policy::Metadata> Metadata;
  Time CreatedAt;
  Time UpdatedAt;

  // The first failing rule, wrapping kErrInvalidPolicy.
  Status Validate() const;
  // A copy with containers of its own; absent ones stay absent.
  Policy Clone() const { return *this; }

  friend bool operator==(const Policy&, const Policy&) = default;
};

struct PolicySet {
  std::string ID;
  std::string Name;
  std::vector<std::string> PolicyIDs;  // evaluation order
  std::optional<audit::EnforcementMode> EnforcementOverride;
  bool Enabled = false;
  std::optional<policy::Tags> Tags;
  std::optional<policy::Metadata> Metadata;
  Time CreatedAt;
  Time UpdatedAt;

  Status Validate() const;
  PolicySet Clone() const { return *this; }
  // The override when there is one, else fallback.
  audit::EnforcementMode EffectiveMode(audit::EnforcementMode fallback) const;

  friend bool operator==(const PolicySet&, const PolicySet&) = default;
};

struct Binding {
  std::string ID;
  std::string PolicyID;     // exactly one of PolicyID and PolicySetID is
  std::string PolicySetID;  // set; a blank one counts as unset
  std::string ResourceType;
  std::string Action;  // empty: every action
  std::optional<Labels> Selector;
  bool Enabled = false;
  Time CreatedAt;
  Time UpdatedAt;

  Status Validate() const;
  Binding Clone() const { return *this; }
  // Whether the binding points at a policy set (PolicySetID not blank).
  bool TargetsSet() const;
  // Whether an enabled binding applies to a resource of this type, action
  // and labels: type and action compared byte for byte (an empty Action
  // matches any), every selector entry present in labels with that value.
  bool Matches(std::string_view resource_type, std::string_view action,
               const Labels& labels) const;

  friend bool operator==(const Binding&, const Binding&) = default;
};

// The same operations where the record may be absent: validation fails with
// "nil policy", "nil policy set" or "nil binding"; an absent set's effective
// mode is the fallback; an absent binding matches nothing.
Status Validate(const Policy* p);
Status Validate(const PolicySet* s);
Status Validate(const Binding* b);
audit::EnforcementMode EffectiveMode(const PolicySet* s, audit::EnforcementMode fallback);
bool Matches(const Binding* b, std::string_view resource_type, std::string_view action,
             const Labels& labels);

}  // namespace qmhub::policy
