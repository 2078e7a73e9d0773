#pragma once

// The audit entry: one record per decision worth keeping (an authorisation,
// a finished command, a declaration of a state apply, a secret access, a
// policy evaluation), its rule violations, and the three small enumerations
// they carry. Every producer builds entries with NewAuditEntry so that ids,
// times and defaults are made the same way everywhere.
//
// The JSON form of a list of violations is also how the audit table stores
// them: its keys and the severity names are a storage format.

#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/error.h"
#include "kit/time.h"

namespace qmhub::audit {

// Wrapped by every error of the entry model and of query validation.
inline const Sentinel kErrInvalidAuditEntry{"audit: invalid audit entry"};

// How severe a decision or a violation is; higher is more severe. Values 1
// to 4 are valid, 0 stands for "not set".
class Severity {
 public:
  constexpr Severity() = default;
  // A plain byte value, so that Severity(9) can be written and refused.
  constexpr Severity(uint8_t v) : v_(v) {}  // NOLINT(google-explicit-constructor)

  constexpr uint8_t value() const { return v_; }
  // The name, or "severity(%d)" outside the table.
  std::string String() const;
  constexpr bool IsValid() const { return v_ >= 1 && v_ <= 4; }
  // Whether both this value and min are valid and this one is at least min.
  constexpr bool AtLeast(Severity min) const { return IsValid() && min.IsValid() && v_ >= min.v_; }
  // The name, "unknown" for 0; above 4 "<sentinel>: severity %d out of range".
  Result<std::string> MarshalText() const;
  // Empty text sets 0; anything else goes through ParseSeverity.
  Status UnmarshalText(std::string_view text);

  friend constexpr auto operator<=>(Severity, Severity) = default;

 private:
  uint8_t v_ = 0;
};

inline constexpr Severity kSeverityUnknown{0};
inline constexpr Severity kSeverityLow{1};
inline constexpr Severity kSeverityMedium{2};
inline constexpr Severity kSeverityHigh{3};
inline constexpr Severity kSeverityCritical{4};

// How a policy's decision is applied. Values 1 to 3 are valid.
class EnforcementMode {
 public:
  constexpr EnforcementMode() = default;
  constexpr EnforcementMode(uint8_t v) : v_(v) {}  // NOLINT(google-explicit-constructor)

  constexpr uint8_t value() const { return v_; }
  // The name, or "enforcement_mode(%d)" outside the table.
  std::string String() const;
  constexpr bool IsValid() const { return v_ >= 1 && v_ <= 3; }
  // The name, "unknown" for 0; above 3 "<sentinel>: enforcement_mode %d out
  // of range".
  Result<std::string> MarshalText() const;
  // Empty text sets 0; anything else goes through ParseEnforcementMode.
  Status UnmarshalText(std::string_view text);

  friend constexpr auto operator<=>(EnforcementMode, EnforcementMode) = default;

 private:
  uint8_t v_ = 0;
};

inline constexpr EnforcementMode kEnforcementModeUnknown{0};
inline constexpr EnforcementMode kEnforcementModeAudit{1};
inline constexpr EnforcementMode kEnforcementModeWarn{2};
inline constexpr EnforcementMode kEnforcementModeEnforce{3};

// The policy language behind a decision: "opa", "cel", "builtin", or empty
// for decisions that come from no policy.
class PolicyType {
 public:
  PolicyType() = default;
  PolicyType(std::string text) : text_(std::move(text)) {}  // NOLINT
  PolicyType(const char* text) : text_(text) {}             // NOLINT

  const std::string& String() const { return text_; }
  bool empty() const { return text_.empty(); }
  // Exactly "opa", "cel" or "builtin": case-sensitive, no trimming.
  bool IsKnown() const;

  friend bool operator==(const PolicyType&, const PolicyType&) = default;

 private:
  std::string text_;
};

inline const PolicyType kPolicyTypeOPA{"opa"};
inline const PolicyType kPolicyTypeCEL{"cel"};
inline const PolicyType kPolicyTypeBuiltin{"builtin"};

// Trimmed and lower-cased; the errors quote the input as it came.
Result<Severity> ParseSeverity(std::string_view text);
Result<EnforcementMode> ParseEnforcementMode(std::string_view text);
// Empty gives the empty type without an error.
Result<PolicyType> ParsePolicyType(std::string_view text);

// One rule a decision found broken.
struct Violation {
  std::string Rule;
  std::string Message;
  audit::Severity Severity;
  std::string Path;
  std::string Expected;
  std::string Actual;
  std::string Remediation;

  friend bool operator==(const Violation&, const Violation&) = default;
};

using Metadata = std::map<std::string, std::string>;

struct AuditEntry {
  std::string ID;  // UUID version 7: sorting by id sorts by creation
  Time Timestamp;  // UTC
  std::string PolicyID;
  std::string PolicyName;
  audit::PolicyType PolicyType;
  std::string ResourceType;
  bool Allowed = false;
  qmhub::Duration Duration{0};
  std::vector<Violation> Violations;
  audit::EnforcementMode EnforcementMode;
  audit::Severity Severity;
  std::string User;
  std::string Action;
  audit::Metadata Metadata;

  // The first failing check, wrapping kErrInvalidAuditEntry.
  Status Validate() const;
  // Whether every field is zero or empty.
  bool IsZero() const;

  friend bool operator==(const AuditEntry&, const AuditEntry&) = default;
};

// A new entry with a fresh time-ordered id and the current UTC time. The
// action is required and a non-empty policy type must be one of the three
// names exactly; a severity or mode outside its valid range silently
// becomes low or audit. The violations and metadata are moved in as given,
// not copied. A failure gives the error and no entry.
Result<AuditEntry> NewAuditEntry(std::string policy_id, std::string policy_name,
                                 audit::PolicyType policy_type, std::string resource_type,
                                 bool allowed, qmhub::Duration duration,
                                 std::vector<Violation> violations,
                                 audit::EnforcementMode enforcement_mode, audit::Severity severity,
                                 std::string user, std::string action, audit::Metadata metadata);

// JSON forms. Members in their declared order, the empty optional ones left
// out, the duration as integer nanoseconds, the timestamp in RFC 3339 with
// up to nine fraction digits, enumerations as quoted names. Writing fails
// only for an enumeration value outside its table.
Result<std::string> MarshalJSON(const Violation& v);
Result<std::string> MarshalJSON(const AuditEntry& e);
// A JSON array of violations; an empty list gives "[]".
Result<std::string> MarshalViolations(const std::vector<Violation>& violations);

// Reading back: unknown members are ignored, null members keep their zero
// value, and enumeration names go through UnmarshalText.
Result<Violation> UnmarshalViolation(std::string_view json);
Result<AuditEntry> UnmarshalAuditEntry(std::string_view json);
// A JSON array of violations; null gives an empty list.
Result<std::vector<Violation>> UnmarshalViolations(std::string_view json);

}  // namespace qmhub::audit
