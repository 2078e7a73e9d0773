// The catalogue records: Category, validation in rule order, deep copies,
// the effective mode of a set and the matching rule of a binding.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/result_testing.h"
#include "policy/policy.h"
#include "policy_fixtures.h"

namespace qmhub::policy {
namespace {

using qmhub::testing::errText;

// One case of a validation table: an empty want is a success, else the
// invalid-policy error with that text.
void expectValidation(const Status& st, const std::string& want, const char* name) {
  // The early return keeps st.error() from being read on a success.
  if (want.empty()) {
    EXPECT_TRUE(st) << name << ": " << errText(st);
    return;
  }
  // Fatal for this helper only, because there is no error to read when st succeeded. Callers wrap
  // the call in ASSERT_NO_FATAL_FAILURE so that the failure ends their test as well.
  ASSERT_FALSE(st) << name;
  EXPECT_EQ(st.error().message(), "policy: invalid policy: " + want) << name;
  // The text could match by chance, so the error is also matched against kErrInvalidPolicy, which
  // callers can test for.
  EXPECT_TRUE(Is(st.error(), kErrInvalidPolicy)) << name;
}

TEST(CategoryTest, ParseTrimsAndLowerCases) {
  auto c = ParseCategory("  Security ");
  ASSERT_TRUE(c) << errText(c);
  EXPECT_EQ(c->String(), "security");
  EXPECT_TRUE(c->IsKnown());
  // If the parse failed, value_or would give an empty Category. That differs from cost, so the
  // comparison fails without reading a missing value.
  EXPECT_EQ(ParseCategory("COST").value_or(Category{}), kCategoryCost);
}

TEST(CategoryTest, ParseFailures) {
  // Only whole names count: the start of "security" is not enough.
  auto unknown = ParseCategory("Sec");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "policy: invalid policy: unknown category \"Sec\" (known: security, compliance, "
            "operational, cost, custom)");
  EXPECT_TRUE(Is(unknown.error(), kErrInvalidPolicy));
  // The quoted text is the input as passed, blanks included.
  EXPECT_EQ(ParseCategory(" nope ").error().message(),
            "policy: invalid policy: unknown category \" nope \" (known: security, compliance, "
            "operational, cost, custom)");
  // Input that is empty after trimming has its own message, without the quoted text and the list
  // of known names.
  for (std::string_view empty : {"", "   ", "\t\n"}) {
    auto e = ParseCategory(empty);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "policy: invalid policy: category is empty");
    EXPECT_TRUE(Is(e.error(), kErrInvalidPolicy));
  }
}

// IsKnown looks at the text exactly as stored. Trimming and lower-casing happen in ParseCategory,
// so a Category built directly from "Custom" stays unknown.
TEST(CategoryTest, KnownIsExact) {
  EXPECT_TRUE(Category("custom").IsKnown());
  EXPECT_FALSE(Category("Custom").IsKnown());
  EXPECT_FALSE(Category(" custom").IsKnown());
  EXPECT_FALSE(Category("").IsKnown());
}

TEST(CategoryTest, TextForms) {
  auto text = kCategoryOperational.MarshalText();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "operational");
  // A default Category cannot be written out. The error is the one for an unknown name, but
  // without the list that ParseCategory adds.
  auto empty = Category().MarshalText();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "policy: invalid policy: unknown category \"\"");
  EXPECT_TRUE(Is(empty.error(), kErrInvalidPolicy));

  Category c = kCategoryCost;
  auto st = c.UnmarshalText("");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "policy: invalid policy: category is empty");
  EXPECT_EQ(c, kCategoryCost);  // unchanged, not reset
  EXPECT_FALSE(c.UnmarshalText("bogus"));
  EXPECT_EQ(c, kCategoryCost);
  // Reading trims and lower-cases like ParseCategory, so " Compliance" is accepted.
  ASSERT_TRUE(c.UnmarshalText(" Compliance"));
  EXPECT_EQ(c, kCategoryCompliance);
}

TEST(PolicyValidateTest, RulesInOrder) {
  // A case is one change to a valid policy together with the first rule it breaks.
  struct Case {
    const char* name;
    std::function<void(Policy&)> change;
    std::string want;  // "" for valid
  };
  // Two cases break two rules at once and fix the order: a missing name is reported before missing
  // code, and a bad severity before missing code. Severity and mode can hold any number, so
  // Validate has to refuse values such as 0 and 5 itself. Type and category are compared exactly,
  // capitals included.
  const std::vector<Case> cases = {
      {"valid", [](Policy&) {}, ""},
      {"blank id", [](Policy& p) { p.ID = "  "; }, "ID is required"},
      {"no name and no code", [](Policy& p) { p.Name = "", p.Code = ""; }, "Name is required"},
      {"type rego", [](Policy& p) { p.Type = "rego"; },
       "Type \"rego\" is not a known evaluator (opa, cel, builtin)"},
      {"type case", [](Policy& p) { p.Type = "CEL"; },
       "Type \"CEL\" is not a known evaluator (opa, cel, builtin)"},
      {"category capital", [](Policy& p) { p.Category = "Security"; },
       "Category \"Security\" is not known"},
      {"category empty", [](Policy& p) { p.Category = ""; }, "Category \"\" is not known"},
      {"severity 0", [](Policy& p) { p.Severity = 0; }, "Severity is not a valid level"},
      {"severity 5", [](Policy& p) { p.Severity = 5; }, "Severity is not a valid level"},
      {"mode 0", [](Policy& p) { p.EnforcementMode = 0; }, "EnforcementMode is not valid"},
      {"mode 4", [](Policy& p) { p.EnforcementMode = 4; }, "EnforcementMode is not valid"},
      {"blank code", [](Policy& p) { p.Code = " \n"; }, "Code is required (evaluator source)"},
      {"severity and code both bad", [](Policy& p) { p.Severity = 9, p.Code = ""; },
       "Severity is not a valid level"},
      // Surrounding blanks are allowed in a stored identifier.
      {"id with blanks", [](Policy& p) { p.ID = " p1 "; }, ""},
  };
  for (const Case& c : cases) {
    // A fresh valid policy for each case, so that no change carries over to the next one.
    Policy p = testPolicy("p1");
    c.change(p);
    ASSERT_NO_FATAL_FAILURE(expectValidation(Validate(&p), c.want, c.name));
  }
  // The cast picks the overload, since Validate also takes a PolicySet or a Binding pointer. A
  // null record is an ordinary validation error, not a crash.
  EXPECT_EQ(errText(Validate(static_cast<const Policy*>(nullptr))),
            "policy: invalid policy: nil policy");
}

TEST(PolicySetValidateTest, RulesInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> members;
    std::optional<audit::EnforcementMode> override_mode;
    std::string want;
  };
  // Members are checked in list order: in m1, m1, "" the repeat at the second place is reported
  // before the blank at the third. Ids are compared untrimmed, so "m1" and "m1 " are two members,
  // although an id made of blanks counts as empty.
  const std::vector<Case> cases = {
      {"valid", {"m1", "m2"}, std::nullopt, ""},
      {"trailing blank is another member", {"m1", "m1 "}, std::nullopt, ""},
      {"no members", {}, std::nullopt, "PolicySet \"s\" has no member policies"},
      {"twice", {"m1", "m2", "m1"}, std::nullopt, "PolicySet \"s\" lists policy \"m1\" twice"},
      {"blank member", {"m1", " "}, std::nullopt, "PolicySet \"s\" has an empty member policy ID"},
      {"repeat before blank", {"m1", "m1", ""}, std::nullopt,
       "PolicySet \"s\" lists policy \"m1\" twice"},
      {"override valid", {"m1"}, audit::kEnforcementModeEnforce, ""},
      {"override 0", {"m1"}, audit::EnforcementMode(0),
       "PolicySet \"s\" EnforcementOverride is not a valid mode"},
      {"override 4", {"m1"}, audit::EnforcementMode(4),
       "PolicySet \"s\" EnforcementOverride is not a valid mode"},
  };
  for (const Case& c : cases) {
    PolicySet s = testSet("s", c.members);
    // No override is valid, but an override that is present with the value 0 is not. The optional
    // keeps the two apart.
    s.EnforcementOverride = c.override_mode;
    ASSERT_NO_FATAL_FAILURE(expectValidation(s.Validate(), c.want, c.name));
  }
  // An id of blanks counts as missing, as it does for a policy.
  PolicySet noID = testSet(" ", {"m1"});
  EXPECT_EQ(errText(noID.Validate()), "policy: invalid policy: PolicySet ID is required");
  PolicySet noName = testSet("s", {"m1"});
  noName.Name = "";
  EXPECT_EQ(errText(noName.Validate()), "policy: invalid policy: PolicySet Name is required");
  EXPECT_EQ(errText(Validate(static_cast<const PolicySet*>(nullptr))),
            "policy: invalid policy: nil policy set");
}

// An override wins over the policy's own mode. Without one, or without a set at all, the mode
// passed in comes back unchanged.
TEST(PolicySetTest, EffectiveMode) {
  PolicySet s = testSet("s", {"m1"});
  EXPECT_EQ(s.EffectiveMode(audit::kEnforcementModeWarn), audit::kEnforcementModeWarn);
  s.EnforcementOverride = audit::kEnforcementModeEnforce;
  EXPECT_EQ(s.EffectiveMode(audit::kEnforcementModeWarn), audit::kEnforcementModeEnforce);
  EXPECT_EQ(EffectiveMode(nullptr, audit::kEnforcementModeAudit), audit::kEnforcementModeAudit);
}

TEST(BindingValidateTest, RulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(Binding&)> change;
    std::string want;
  };
  // A target made of blanks counts as not set. So a blank PolicyID alone means neither target,
  // while the same blank beside a PolicySetID leaves exactly one. In the selector a key may not be
  // blank, but a value may be empty.
  const std::vector<Case> cases = {
      {"valid", [](Binding&) {}, ""},
      {"blank id", [](Binding& b) { b.ID = ""; }, "Binding ID is required"},
      {"both targets", [](Binding& b) { b.PolicySetID = "s"; },
       "Binding \"b\" sets both PolicyID and PolicySetID (exactly one required)"},
      {"neither target", [](Binding& b) { b.PolicyID = " "; },
       "Binding \"b\" sets neither PolicyID nor PolicySetID (exactly one required)"},
      {"blank policy id beside a set", [](Binding& b) { b.PolicyID = "  ", b.PolicySetID = "s"; },
       ""},
      {"no resource type", [](Binding& b) { b.ResourceType = "\t"; },
       "Binding \"b\" ResourceType is required"},
      {"blank selector key", [](Binding& b) { b.Selector = Labels{{"env", "prod"}, {" ", "x"}}; },
       "Binding \"b\" Selector has an empty key"},
      {"empty selector value", [](Binding& b) { b.Selector = Labels{{"env", ""}}; }, ""},
  };
  for (const Case& c : cases) {
    // The base binding already points at p1, so setting PolicySetID alone is enough to give it
    // both targets.
    Binding b = testBinding("b", "p1");
    c.change(b);
    ASSERT_NO_FATAL_FAILURE(expectValidation(b.Validate(), c.want, c.name));
  }
  EXPECT_EQ(errText(Validate(static_cast<const Binding*>(nullptr))),
            "policy: invalid policy: nil binding");

  // TargetsSet follows the same rule as Validate: the blank PolicyID does not count, and the
  // binding points at the set.
  Binding toSet = testBinding("b", "  ");
  toSet.PolicySetID = "s";
  EXPECT_TRUE(toSet.TargetsSet());
  EXPECT_FALSE(testBinding("b", "p1").TargetsSet());
}

TEST(BindingTest, Matches) {
  Binding b = testBinding("b", "p1");
  // The pairs of the selector must be present in the labels with the same value. Further labels
  // such as tier do no harm, and comparison is exact, so "Prod" does not match "prod".
  b.Selector = Labels{{"env", "prod"}};
  EXPECT_TRUE(b.Matches("host", "", {{"env", "prod"}, {"tier", "web"}}));
  EXPECT_FALSE(b.Matches("host", "", {{"env", "Prod"}}));
  EXPECT_FALSE(b.Matches("host", "", {{"tier", "web"}}));
  EXPECT_FALSE(b.Matches("host", "", {}));
  EXPECT_FALSE(b.Matches("Host", "", {{"env", "prod"}}));
  // The resource type is not trimmed either, so a trailing blank prevents the match.
  EXPECT_FALSE(b.Matches("host ", "", {{"env", "prod"}}));

  // An empty action matches every action, the empty one included.
  Binding any = testBinding("b", "p1");
  EXPECT_TRUE(any.Matches("host", "", {}));
  EXPECT_TRUE(any.Matches("host", "run", {{"x", "y"}}));
  // Once the binding names an action, a request without one no longer matches.
  any.Action = "run";
  EXPECT_TRUE(any.Matches("host", "run", {}));
  EXPECT_FALSE(any.Matches("host", "Run", {}));
  EXPECT_FALSE(any.Matches("host", "", {}));

  // The same arguments matched a few lines above, so only the Enabled flag can explain the
  // difference. A null binding matches nothing.
  any.Enabled = false;
  EXPECT_FALSE(any.Matches("host", "run", {}));
  EXPECT_FALSE(Matches(nullptr, "host", "run", {}));
}

TEST(CloneTest, CopiesOwnContainersAndKeepsAbsence) {
  Policy p = testPolicy("p1");
  p.Tags = Tags{"a"};
  p.Metadata = Metadata{{"k", "v"}};
  // The changes go both ways: first the copy is altered and the original checked, then the
  // original's tags are cleared and the copy must still hold "a" and "b".
  Policy c = p.Clone();
  EXPECT_EQ(c, p);
  c.Tags->push_back("b");
  (*c.Metadata)["k"] = "changed";
  EXPECT_EQ(*p.Tags, Tags{"a"});
  EXPECT_EQ(p.Metadata->at("k"), "v");
  p.Tags->clear();
  EXPECT_EQ(c.Tags->size(), 2u);

  // Absent tags and metadata stay absent in the copy and do not turn into empty containers.
  Policy bare = testPolicy("p2");
  Policy bareCopy = bare.Clone();
  EXPECT_FALSE(bareCopy.Tags.has_value());
  EXPECT_FALSE(bareCopy.Metadata.has_value());

  PolicySet s = testSet("s", {"m1", "m2"});
  s.EnforcementOverride = audit::kEnforcementModeWarn;
  // For a set, both the member list and the optional override must be the copy's own.
  PolicySet sc = s.Clone();
  sc.PolicyIDs.push_back("m3");
  *sc.EnforcementOverride = audit::kEnforcementModeEnforce;
  EXPECT_EQ(s.PolicyIDs, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(*s.EnforcementOverride, audit::kEnforcementModeWarn);
  EXPECT_FALSE(testSet("s", {"m1"}).Clone().EnforcementOverride.has_value());

  Binding b = testBinding("b", "p1");
  b.Selector = Labels{{"env", "prod"}};
  // The selector map is copied too; sharing it would let an edit of the copy change which
  // resources the original matches.
  Binding bc = b.Clone();
  (*bc.Selector)["env"] = "dev";
  EXPECT_EQ(b.Selector->at("env"), "prod");
  EXPECT_FALSE(testBinding("b", "p1").Clone().Selector.has_value());
}

}  // namespace
}  // namespace qmhub::policy
