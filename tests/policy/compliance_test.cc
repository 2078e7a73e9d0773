// Compliance frameworks, control validation and the control mapping.

#include "policy/compliance.h"

#include <gtest/gtest.h>

#include "kit/result_testing.h"
#include "policy/policy.h"

namespace qmhub::policy {
namespace {

using qmhub::testing::errText;

ComplianceControl control(std::string id, std::vector<std::string> policies,
                          Framework framework = kFrameworkSOC2) {
  ComplianceControl c;
  c.ID = std::move(id);
  c.Framework = std::move(framework);
  // The title is built from c.ID because id has already been moved from.
  c.Title = "title of " + c.ID;
  c.Severity = audit::kSeverityHigh;
  c.PolicyIDs = std::move(policies);
  return c;
}

TEST(Framework, ParseAndText) {
  // Parsing trims the blanks and lowers the case, so " HIPAA " becomes "hipaa".
  auto hipaa = ParseFramework(" HIPAA ");
  ASSERT_TRUE(hipaa) << errText(hipaa);
  EXPECT_EQ(*hipaa, kFrameworkHIPAA);
  EXPECT_EQ(hipaa->String(), "hipaa");

  auto unknown = ParseFramework("x");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), kErrInvalidPolicy));
  EXPECT_EQ(errText(unknown),
            "policy: invalid policy: unknown framework \"x\" (known: cis, soc2, nist-800-53, "
            "hipaa, pci-dss, gdpr, iso-27001, custom)");
  // The message quotes the text as it was given, with its blanks, not the normalised form that was
  // looked up.
  EXPECT_NE(errText(ParseFramework(" Nope ")).find("\" Nope \""), std::string::npos);
  for (const char* blank : {"", "  ", "\t\n"}) {
    EXPECT_EQ(errText(ParseFramework(blank)), "policy: invalid policy: framework is empty");
  }

  // IsKnown compares exactly. Only parsing normalises, so a Framework built directly from "HIPAA"
  // or " cis" is not known.
  EXPECT_TRUE(Framework("iso-27001").IsKnown());
  EXPECT_FALSE(Framework("HIPAA").IsKnown());
  EXPECT_FALSE(Framework(" cis").IsKnown());
  EXPECT_EQ(Framework("gdpr").MarshalText().value_or(""), "gdpr");
  // Marshalling refuses an unknown value instead of writing it out, and the empty framework counts
  // as unknown too.
  EXPECT_EQ(errText(Framework("HIPAA").MarshalText()),
            "policy: invalid policy: unknown framework \"HIPAA\"");
  EXPECT_FALSE(Framework().MarshalText());

  // A failed unmarshal must leave the old value in place, which is why f starts as a known
  // framework. "pci" is refused because a prefix of "pci-dss" is not enough, while " PCI-DSS" is
  // normalised as in parsing.
  Framework f = kFrameworkCIS;
  EXPECT_FALSE(f.UnmarshalText(""));
  EXPECT_EQ(f, kFrameworkCIS);
  EXPECT_FALSE(f.UnmarshalText("pci"));
  EXPECT_EQ(f, kFrameworkCIS);
  ASSERT_TRUE(f.UnmarshalText(" PCI-DSS"));
  EXPECT_EQ(f, kFrameworkPCIDSS);
}

TEST(ComplianceControl, ValidationInOrder) {
  struct Row {
    const char* name;
    ComplianceControl c;
    std::string want;  // empty: valid
  };
  // Each row starts from a fresh valid control and changes only what the edit touches, so its
  // error comes from that edit alone.
  auto with = [](auto edit) {
    ComplianceControl c = control("c1", {"p1"});
    edit(c);
    return c;
  };
  // Several rows carry a second fault to pin the order of the checks. The blank id also has an
  // empty title, and severity 0 comes without policies, yet only the earlier check is reported. In
  // {"p1", "  ", "p1"} the blank entry is reported before the repeated one. The valid row shows
  // that "p1" and " p1" count as different policies.
  const Row rows[] = {
      {"valid", control("c1", {"p1", " p1"}), ""},
      {"blank id", with([](auto& c) { c.ID = " "; c.Title = ""; }),
       "ComplianceControl ID is required"},
      {"upper-case framework", with([](auto& c) { c.Framework = "SOC2"; c.Title = ""; }),
       "control \"c1\" framework \"SOC2\" is not known"},
      {"empty framework", with([](auto& c) { c.Framework = ""; }),
       "control \"c1\" framework \"\" is not known"},
      {"blank title", with([](auto& c) { c.Title = "\t"; c.Severity = 0; }),
       "control \"c1\" Title is required"},
      {"severity 0", with([](auto& c) { c.Severity = 0; c.PolicyIDs.clear(); }),
       "control \"c1\" Severity is not a valid level"},
      {"severity 5", with([](auto& c) { c.Severity = 5; }),
       "control \"c1\" Severity is not a valid level"},
      {"no policies", with([](auto& c) { c.PolicyIDs.clear(); }), "control \"c1\" has no PolicyIDs"},
      {"blank policy", with([](auto& c) { c.PolicyIDs = {"p1", "  ", "p1"}; }),
       "control \"c1\" has an empty policy ID"},
      {"policy twice", with([](auto& c) { c.PolicyIDs = {"p1", "p2", "p1"}; }),
       "control \"c1\" lists policy \"p1\" twice"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto st = row.c.Validate();
    // An empty want means the control must pass, so the checks on the error are skipped.
    if (row.want.empty()) {
      EXPECT_TRUE(st) << errText(st);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st, kErrInvalidPolicy));
    EXPECT_EQ(errText(st), "policy: invalid policy: " + row.want);
  }
  // The cast gives the null pointer its type. A null control is answered with an error and is not
  // dereferenced.
  EXPECT_EQ(errText(Validate(static_cast<const ComplianceControl*>(nullptr))),
            "policy: invalid policy: nil control");
}

TEST(ControlMapping, EmptyMapping) {
  auto m = NewControlMapping();
  // Looking up one control by id fails when it is absent, while the listing calls answer with an
  // empty list.
  auto got = m->GetControl("c1");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrPolicyNotFound));
  EXPECT_EQ(errText(got), "policy: not found: control \"c1\"");
  EXPECT_TRUE(m->ListControls().empty());
  EXPECT_TRUE(m->ControlsForPolicy("p1").empty());
  EXPECT_TRUE(m->ControlsForFramework(kFrameworkSOC2).empty());
  EXPECT_TRUE(m->PoliciesForFramework(kFrameworkSOC2).empty());
}

TEST(ControlMapping, RegisterAndLookUp) {
  auto m = NewControlMapping();
  ComplianceControl c1 = control("c1", {"p2", "p1"});
  ASSERT_TRUE(m->RegisterControl(c1));
  ASSERT_TRUE(m->RegisterControl(control(" c1", {"p9"})));  // another id
  ASSERT_TRUE(m->RegisterControl(control("c0", {"p1", "p3"})));
  ASSERT_TRUE(m->RegisterControl(control("h1", {"p1", "p4"}, kFrameworkHIPAA)));

  // This control is valid in itself and only its id is taken, so the error is a duplicate and the
  // first registration stays, as the lookup below confirms.
  auto dup = m->RegisterControl(control("c1", {"other"}));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(Is(dup, kErrDuplicateID));
  EXPECT_EQ(errText(dup), "policy: duplicate id: control \"c1\"");
  // A control without policies is refused by validation before it is stored, so c2 cannot be found
  // afterwards.
  auto bad = m->RegisterControl(control("c2", {}));
  EXPECT_TRUE(Is(bad, kErrInvalidPolicy));
  EXPECT_FALSE(m->GetControl("c2"));

  // Copies in and out.
  c1.PolicyIDs.push_back("changed");
  auto got = m->GetControl("c1");
  ASSERT_TRUE(got) << errText(got);
  EXPECT_EQ(got->PolicyIDs, (std::vector<std::string>{"p2", "p1"}));
  // Clearing the returned copy must not reach the mapping, where c1 keeps its two policies.
  got->PolicyIDs.clear();
  EXPECT_EQ(m->GetControl("c1")->PolicyIDs.size(), 2u);

  auto ids = [](const std::vector<ComplianceControl>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(c.ID);
    return out;
  };
  // Controls come back sorted by id, not in the order c1, " c1", c0, h1 in which they were
  // registered. The leading space sorts before the letters.
  EXPECT_EQ(ids(m->ListControls()), (std::vector<std::string>{" c1", "c0", "c1", "h1"}));
  EXPECT_EQ(ids(m->ControlsForPolicy("p1")), (std::vector<std::string>{"c0", "c1", "h1"}));
  EXPECT_EQ(ids(m->ControlsForFramework(kFrameworkSOC2)),
            (std::vector<std::string>{" c1", "c0", "c1"}));
  // The framework is matched exactly, so "SOC2" finds nothing although "soc2" has three controls.
  EXPECT_TRUE(m->ControlsForFramework("SOC2").empty());
  // The policies of the three SOC2 controls, {p2, p1}, {p9} and {p1, p3}, are merged, sorted and
  // freed of the repeated p1. p4 is absent because only the HIPAA control lists it.
  EXPECT_EQ(m->PoliciesForFramework(kFrameworkSOC2),
            (std::vector<std::string>{"p1", "p2", "p3", "p9"}));
  EXPECT_TRUE(m->PoliciesForFramework("SOC2").empty());
  EXPECT_EQ(m->PoliciesForFramework(kFrameworkHIPAA), (std::vector<std::string>{"p1", "p4"}));
}

}  // namespace
}  // namespace qmhub::policy
