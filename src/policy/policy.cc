/*
 * Checks policies, policy sets and bindings for well-formedness, parses category names, and
 * decides whether a binding applies to a request. Each Validate stops at the first broken rule and
 * returns an error that starts with kErrInvalidPolicy, so callers can recognise the kind of
 * failure whichever record caused it. The free functions at the end take pointers and give a null
 * record a defined answer before handing over to the member of the same name.
 */
#include "policy/policy.h"

#include <algorithm>
#include <array>

#include "kit/enum_text.h"
#include "kit/text.h"

namespace qmhub::policy {

namespace {

// Compared exactly and in lower case. The error text in ParseCategory repeats these names, so a
// new category must be added in both places.
constexpr std::array<std::string_view, 5> kCategories = {"security", "compliance", "operational",
                                                         "cost", "custom"};

// Whitespace alone counts as missing, so an ID of "  " is refused like an empty one.
bool blank(std::string_view s) { return TrimSpace(s).empty(); }

Error invalid(std::string_view detail) { return Errorf("{}: {}", kErrInvalidPolicy, detail); }

}  // namespace

// ---- Category ----

bool Category::IsKnown() const {
  return std::find(kCategories.begin(), kCategories.end(), text_) != kCategories.end();
}

// Refuses to write out an unknown category, including an empty one, so text produced here can be
// read back by UnmarshalText.
Result<std::string> Category::MarshalText() const {
  if (!IsKnown()) return Unexpected(invalid(fmt::format("unknown category {}", Quote(text_))));
  return text_;
}

Status Category::UnmarshalText(std::string_view text) {
  // Parsed into a separate value first, so a failure leaves this category as it was.
  auto c = ParseCategory(text);
  if (!c) return Unexpected(c.error());
  *this = std::move(*c);
  return Ok();
}

Result<Category> ParseCategory(std::string_view text) {
  // Surrounding space and letter case are forgiven: " Security " becomes "security". The error
  // below quotes the text as given, not the normalised form.
  std::string norm = TrimLowerASCII(text);
  if (norm.empty()) return Unexpected(invalid("category is empty"));
  Category c(norm);
  if (!c.IsKnown()) {
    return Unexpected(invalid(fmt::format(
        "unknown category {} (known: security, compliance, operational, cost, custom)",
        Quote(text))));
  }
  return c;
}

// ---- Policy ----

Status Policy::Validate() const {
  if (blank(ID)) return Unexpected(invalid("ID is required"));
  if (blank(Name)) return Unexpected(invalid("Name is required"));
  if (!Type.IsKnown()) {
    return Unexpected(invalid(fmt::format("Type {} is not a known evaluator (opa, cel, builtin)",
                                          Quote(Type.String()))));
  }
  if (!Category.IsKnown()) {
    return Unexpected(
        invalid(fmt::format("Category {} is not known", Quote(Category.String()))));
  }
  if (!Severity.IsValid()) return Unexpected(invalid("Severity is not a valid level"));
  if (!EnforcementMode.IsValid()) return Unexpected(invalid("EnforcementMode is not valid"));
  // Only presence is checked here; whether the source compiles shows when an evaluator first
  // prepares it.
  if (blank(Code)) return Unexpected(invalid("Code is required (evaluator source)"));
  return Ok();
}

// ---- PolicySet ----

Status PolicySet::Validate() const {
  if (blank(ID)) return Unexpected(invalid("PolicySet ID is required"));
  if (blank(Name)) return Unexpected(invalid("PolicySet Name is required"));
  const std::string id = Quote(ID);
  if (PolicyIDs.empty()) {
    return Unexpected(invalid(fmt::format("PolicySet {} has no member policies", id)));
  }
  for (size_t i = 0; i < PolicyIDs.size(); ++i) {
    const std::string& member = PolicyIDs[i];
    if (blank(member)) {
      return Unexpected(invalid(fmt::format("PolicySet {} has an empty member policy ID", id)));
    }
    // Searches only the members before position i, so a member never matches itself. For {"a",
    // "b", "a"} the search at i = 2 covers the first two, finds "a" and reports it as listed
    // twice.
    if (std::find(PolicyIDs.begin(), PolicyIDs.begin() + static_cast<ptrdiff_t>(i), member) !=
        PolicyIDs.begin() + static_cast<ptrdiff_t>(i)) {
      return Unexpected(
          invalid(fmt::format("PolicySet {} lists policy {} twice", id, Quote(member))));
    }
  }
  // An unset override is valid and means the set does not impose a mode; see EffectiveMode.
  if (EnforcementOverride && !EnforcementOverride->IsValid()) {
    return Unexpected(
        invalid(fmt::format("PolicySet {} EnforcementOverride is not a valid mode", id)));
  }
  return Ok();
}

audit::EnforcementMode PolicySet::EffectiveMode(audit::EnforcementMode fallback) const {
  return EnforcementOverride ? *EnforcementOverride : fallback;
}

// ---- Binding ----

Status Binding::Validate() const {
  if (blank(ID)) return Unexpected(invalid("Binding ID is required"));
  const std::string id = Quote(ID);
  // Exactly one target is allowed, and a blank ID counts as not set. Both cases are refused
  // separately so that the message says which mistake was made.
  const bool policy = !blank(PolicyID), set = !blank(PolicySetID);
  if (policy && set) {
    return Unexpected(invalid(fmt::format(
        "Binding {} sets both PolicyID and PolicySetID (exactly one required)", id)));
  }
  if (!policy && !set) {
    return Unexpected(invalid(fmt::format(
        "Binding {} sets neither PolicyID nor PolicySetID (exactly one required)", id)));
  }
  if (blank(ResourceType)) {
    return Unexpected(invalid(fmt::format("Binding {} ResourceType is required", id)));
  }
  // An absent or empty selector passes. Only keys are checked, so a pair may have an empty value.
  if (Selector) {
    for (const auto& [key, value] : *Selector) {
      if (blank(key)) {
        return Unexpected(invalid(fmt::format("Binding {} Selector has an empty key", id)));
      }
    }
  }
  return Ok();
}

// Looks at the set ID alone, so a false answer means a single policy is the target only for a
// binding that passed Validate.
bool Binding::TargetsSet() const { return !blank(PolicySetID); }

// Every condition must hold, and text is compared exactly. An empty Action accepts any action, and
// an absent or empty Selector accepts any labels. Extra labels do no harm: a selector {env: prod}
// matches labels {env: prod, team: web} but not {team: web}.
bool Binding::Matches(std::string_view resource_type, std::string_view action,
                      const Labels& labels) const {
  if (!Enabled) return false;
  if (ResourceType != resource_type) return false;
  if (!Action.empty() && Action != action) return false;
  if (Selector) {
    for (const auto& [key, value] : *Selector) {
      auto it = labels.find(key);
      if (it == labels.end() || it->second != value) return false;
    }
  }
  return true;
}

// ---- absent records ----

Status Validate(const Policy* p) {
  // A null record gives the same kind of error as a malformed one, so callers need no separate
  // null test.
  if (p == nullptr) return Unexpected(invalid("nil policy"));
  return p->Validate();
}

Status Validate(const PolicySet* s) {
  if (s == nullptr) return Unexpected(invalid("nil policy set"));
  return s->Validate();
}

Status Validate(const Binding* b) {
  if (b == nullptr) return Unexpected(invalid("nil binding"));
  return b->Validate();
}

// With no set there is nothing to override, so the fallback stands.
audit::EnforcementMode EffectiveMode(const PolicySet* s, audit::EnforcementMode fallback) {
  return s == nullptr ? fallback : s->EffectiveMode(fallback);
}

bool Matches(const Binding* b, std::string_view resource_type, std::string_view action,
             const Labels& labels) {
  // A null binding applies to nothing; the test comes first so that it is never dereferenced.
  return b != nullptr && b->Matches(resource_type, action, labels);
}

}  // namespace qmhub::policy
