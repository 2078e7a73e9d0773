// The engine: building with options, evaluation by identifier, of a set and
// for a resource, the shared timestamp, and the audit entry of a result.

#include "policy/engine.h"

#include <gtest/gtest.h>

#include "kit/ids.h"
#include "kit/result_testing.h"
#include "policy_fixtures.h"

namespace qmhub::policy {
namespace {

using qmhub::testing::errText;

// Every test gets its own registry and fake evaluator. A test fills the registry through add() and
// reads what the engine passed on from the calls the fake recorded.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_ = NewRegistry();
    fake_ = std::make_shared<FakeEvaluator>();
  }

  std::unique_ptr<Engine> engine(std::vector<EngineOption> opts = {}) {
    // The fake for builtin policies is only a default. A test that passes options replaces it and
    // must name every evaluator it needs.
    if (opts.empty()) opts.push_back(WithEvaluator(audit::kPolicyTypeBuiltin, fake_));
    auto e = NewEngine(reg_, std::move(opts));
    // A fatal assertion needs a function returning void, so this one uses EXPECT and returns null
    // on failure.
    EXPECT_TRUE(e) << errText(e);
    return e ? std::move(*e) : nullptr;
  }

  // A failed assertion here leaves only add(), not the test that called it.
  void add(Policy p) { ASSERT_TRUE(reg_->RegisterPolicy(p)) << p.ID; }

  std::shared_ptr<Registry> reg_;
  std::shared_ptr<FakeEvaluator> fake_;
};

std::vector<std::string> resultIDs(const std::vector<EvaluationResult>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.PolicyID);
  return out;
}

TEST_F(EngineTest, NewEngineNeedsRegistry) {
  // Without a registry there is no engine at all, and the error comes from building it rather than
  // from the first evaluation.
  auto e = NewEngine(nullptr);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "policy: engine misconfigured: registry is required");
  EXPECT_TRUE(Is(e.error(), kErrEngineMisconfigured));
}

TEST_F(EngineTest, Options) {
  auto second = std::make_shared<FakeEvaluator>("second");
  // An unknown type such as "rego" and a null evaluator are passed over without failing the build.
  // Of two evaluators for one type, the later one wins.
  auto e = engine({WithEvaluator("rego", fake_), WithEvaluator(audit::kPolicyTypeCEL, nullptr),
                   WithEvaluator(audit::kPolicyTypeBuiltin, fake_),
                   WithEvaluator(audit::kPolicyTypeBuiltin, second)});
  EXPECT_EQ(e->Registry(), reg_);
  EXPECT_EQ(e->Evaluator("rego"), nullptr);
  EXPECT_EQ(e->Evaluator(audit::kPolicyTypeCEL), nullptr);
  EXPECT_EQ(e->Evaluator(audit::kPolicyTypeBuiltin), second);

  add(testPolicy("p"));
  auto r = e->Evaluate(Context(), "p", {});
  ASSERT_TRUE(r) << errText(r);
  // The fake puts its name in the message, which shows that the replacement ran and not the first
  // evaluator.
  EXPECT_EQ(r->Message, "second");
  EXPECT_EQ(fake_->CallCount(), 0u);
}

TEST_F(EngineTest, EvaluateByIdentifier) {
  auto e = engine();
  Policy p = testPolicy("p");
  p.Tags = Tags{"t"};
  add(p);
  Policy off = testPolicy("off");
  off.Enabled = false;
  add(off);

  auto missing = e->Evaluate(Context(), "x", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "policy: not found: policy \"x\"");
  EXPECT_TRUE(Is(missing.error(), kErrPolicyNotFound));
  auto disabled = e->Evaluate(Context(), "off", {});
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().message(), "policy: policy is disabled: \"off\"");
  EXPECT_TRUE(Is(disabled.error(), kErrPolicyDisabled));
  // Both refusals, for an unknown id and for a disabled policy, happen before any evaluator is
  // called.
  EXPECT_EQ(fake_->CallCount(), 0u);

  EvaluationInput in;
  in.User = "alice";
  in.Action = "run";
  in.Resource = Dynamic::Map{{"name", "web-1"}};
  auto r = e->Evaluate(Context(), "p", in);
  ASSERT_TRUE(r) << errText(r);
  EXPECT_EQ(r->PolicyID, "p");
  auto calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].policy, p);  // the registry's copy, whole
  EXPECT_EQ(calls[0].input.User, "alice");
  EXPECT_EQ(calls[0].input.Action, "run");
  EXPECT_EQ(calls[0].input.Resource, in.Resource);

  // Evaluator errors pass through unchanged.
  fake_->FailWith("boom");
  EXPECT_EQ(errText(e->Evaluate(Context(), "p", {})), "boom");
}

TEST_F(EngineTest, NoEvaluatorForType) {
  auto e = engine();
  // The default engine knows only builtin policies, so a CEL policy registers without trouble and
  // fails only when it is evaluated.
  add(testPolicy("c1", audit::kPolicyTypeCEL));
  auto r = e->Evaluate(Context(), "c1", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "policy: no evaluator registered for policy type: \"cel\" (policy \"c1\")");
  EXPECT_TRUE(Is(r.error(), kErrNoEvaluator));
}

TEST_F(EngineTest, Timestamps) {
  auto e = engine();
  add(testPolicy("p"));
  // The engine's stamp for an input without a time must lie between these two readings. The checks
  // below use "not before" and "not after", so equal times pass as well.
  const Time before = Time::Now();
  ASSERT_TRUE(e->Evaluate(Context(), "p", {}));
  const Time after = Time::Now();
  EvaluationInput fixed;
  fixed.Timestamp = Time::Date(2024, 3, 10, 7, 30);
  ASSERT_TRUE(e->Evaluate(Context(), "p", fixed));
  auto calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].input.Timestamp.Before(before));
  EXPECT_FALSE(calls[0].input.Timestamp.After(after));
  // A time set by the caller is kept, and stampTime on its own follows the same rule.
  EXPECT_EQ(calls[1].input.Timestamp, fixed.Timestamp);

  EXPECT_EQ(stampTime(fixed).Timestamp, fixed.Timestamp);
  EXPECT_FALSE(stampTime({}).Timestamp.IsZero());
}

TEST_F(EngineTest, PolicySet) {
  auto e = engine();
  add(testPolicy("m1"));
  Policy off = testPolicy("m0");
  off.Enabled = false;
  add(off);
  add(testPolicy("m2", audit::kPolicyTypeCEL));
  add(testPolicy("m3"));

  auto missing = e->EvaluatePolicySet(Context(), "nope", {});
  EXPECT_EQ(errText(missing), "policy: not found: policy set \"nope\"");
  EXPECT_TRUE(Is(missing.error(), kErrPolicyNotFound));

  // The disabled m0 sits in the middle and is skipped without an error, while the others keep
  // their order as members: m3, then m1.
  ASSERT_TRUE(reg_->RegisterPolicySet(testSet("ok", {"m3", "m0", "m1"})));
  auto rs = e->EvaluatePolicySet(Context(), "ok", {});
  ASSERT_TRUE(rs) << errText(rs);
  EXPECT_EQ(resultIDs(*rs), (std::vector<std::string>{"m3", "m1"}));
  auto calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].input.Timestamp.IsZero());
  // The set is stamped once, before its members run, so all of them judge the same moment.
  EXPECT_EQ(calls[0].input.Timestamp, calls[1].input.Timestamp);

  // The second member has no evaluator: the whole call fails and the first
  // member's result is dropped although it ran.
  ASSERT_TRUE(reg_->RegisterPolicySet(testSet("s", {"m1", "m2"})));
  const size_t before = fake_->CallCount();
  auto bad = e->EvaluatePolicySet(Context(), "s", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "policy set \"s\": member \"m2\": policy: no evaluator registered for policy type: "
            "\"cel\" (policy \"m2\")");
  EXPECT_TRUE(Is(bad.error(), kErrNoEvaluator));
  // Only m1 reached the fake. m2 failed in the engine for want of an evaluator, so the count grows
  // by one.
  EXPECT_EQ(fake_->CallCount(), before + 1);

  // Switching a set off gives an empty success, unlike a disabled policy evaluated by its own id,
  // which is an error. A set whose members are all disabled ends the same way.
  PolicySet disabled = testSet("d", {"m1"});
  disabled.Enabled = false;
  ASSERT_TRUE(reg_->RegisterPolicySet(disabled));
  auto none = e->EvaluatePolicySet(Context(), "d", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(reg_->RegisterPolicySet(testSet("alloff", {"m0"})));
  auto allOff = e->EvaluatePolicySet(Context(), "alloff", {});
  ASSERT_TRUE(allOff);
  EXPECT_TRUE(allOff->empty());

  fake_->FailWith("boom");
  EXPECT_EQ(errText(e->EvaluatePolicySet(Context(), "ok", {})),
            "policy set \"ok\": member \"m3\": boom");
}

TEST_F(EngineTest, ForResource) {
  auto e = engine();
  add(testPolicy("p1"));
  add(testPolicy("p2"));
  ASSERT_TRUE(reg_->RegisterPolicySet(testSet("s", {"p2", "p1"})));
  // This binding names no policy and points at the set instead, so one binding can lead to several
  // evaluations.
  Binding viaSet = testBinding("b2", "");
  viaSet.PolicySetID = "s";
  // The bindings are registered out of order, b3, b2, b1, but run by id: b1 gives p1, b2 gives p2
  // and p1 through the set, and b3 gives p1 again.
  for (const Binding& b : {testBinding("b3", "p1"), viaSet, testBinding("b1", "p1")}) {
    ASSERT_TRUE(reg_->RegisterBinding(b));
  }

  // No binding applies to "agent", which is an empty success and not an error.
  auto none = e->EvaluateForResource(Context(), "agent", "", {}, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(fake_->CallCount(), 0u);

  // Binding order, then member order; a policy reached twice runs twice.
  auto rs = e->EvaluateForResource(Context(), "host", "run", {}, {});
  ASSERT_TRUE(rs) << errText(rs);
  EXPECT_EQ(resultIDs(*rs), (std::vector<std::string>{"p1", "p2", "p1", "p1"}));
  auto calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& c : calls) EXPECT_EQ(c.input.Timestamp, calls[0].input.Timestamp);

  fake_->FailWith("boom");
  // The first binding by id fails first. A policy bound directly is named as "policy" in the
  // message, while one reached through a set is named as its "member".
  EXPECT_EQ(errText(e->EvaluateForResource(Context(), "host", "run", {}, {})),
            "binding \"b1\": policy \"p1\": boom");
}

TEST_F(EngineTest, ForResourceFailsThroughSet) {
  auto e = engine();
  add(testPolicy("c", audit::kPolicyTypeCEL));
  add(testPolicy("p"));
  ASSERT_TRUE(reg_->RegisterPolicySet(testSet("s", {"p", "c"})));
  ASSERT_TRUE(reg_->RegisterBinding(testBinding("a", "p")));
  Binding viaSet = testBinding("b", "");
  viaSet.PolicySetID = "s";
  ASSERT_TRUE(reg_->RegisterBinding(viaSet));
  auto rs = e->EvaluateForResource(Context(), "host", "", {}, {});
  ASSERT_FALSE(rs);
  // Binding a has already run p when b fails, yet the call returns only the error. Each level adds
  // its own prefix, so the text leads from the binding through the set to the member, and the
  // error kind survives the wrapping.
  EXPECT_EQ(rs.error().message(),
            "binding \"b\": policy set \"s\": member \"c\": policy: no evaluator registered for "
            "policy type: \"cel\" (policy \"c\")");
  EXPECT_TRUE(Is(rs.error(), kErrNoEvaluator));
}

TEST(EvaluationAuditEntryTest, SeverityAndFields) {
  auto vio = [](uint8_t sev) { audit::Violation v;
    v.Rule = "r";
    v.Severity = audit::Severity(sev);
    return v; };
  struct Case {
    std::vector<audit::Violation> violations;
    audit::Severity want;
  };
  // The entry takes the highest valid severity, wherever it stands in the list. Values outside the
  // levels do not count: {9, 2} gives medium, and {0, 9} falls back to low, as an empty list does.
  const std::vector<Case> cases = {
      {{}, audit::kSeverityLow},
      {{vio(2), vio(3)}, audit::kSeverityHigh},
      {{vio(3), vio(2)}, audit::kSeverityHigh},
      {{vio(0), vio(9)}, audit::kSeverityLow},
      {{vio(9), vio(2)}, audit::kSeverityMedium},
      {{vio(4)}, audit::kSeverityCritical},
  };
  for (const Case& c : cases) {
    EvaluationResult r;
    r.PolicyID = "p";
    r.PolicyName = "P";
    r.Allowed = c.violations.empty();
    r.Violations = c.violations;
    r.Duration = 3 * kMillisecond;
    r.Warnings = {"w"};
    r.Message = "m";
    r.EvaluatedAt = Time::Date(2020, 1, 1);
    auto e = EvaluationAuditEntry(audit::kPolicyTypeBuiltin, "alice", r);
    ASSERT_TRUE(e) << errText(e);
    EXPECT_EQ(e->Severity, c.want);
    EXPECT_EQ(e->Action, "policy.evaluate");
    EXPECT_EQ(e->EnforcementMode, audit::kEnforcementModeAudit);
    EXPECT_EQ(e->ResourceType, "");
    EXPECT_EQ(e->PolicyID, "p");
    EXPECT_EQ(e->PolicyName, "P");
    EXPECT_EQ(e->PolicyType, audit::kPolicyTypeBuiltin);
    EXPECT_EQ(e->User, "alice");
    EXPECT_EQ(e->Allowed, r.Allowed);
    EXPECT_EQ(e->Duration, 3 * kMillisecond);
    EXPECT_EQ(e->Violations, c.violations);
    EXPECT_TRUE(e->Metadata.empty());
    // The entry carries its own time and not the evaluation's, which is why EvaluatedAt is set far
    // in the past.
    EXPECT_NE(e->Timestamp, r.EvaluatedAt);
    // An id that cannot be read as a UUID gives 0 here and so fails the comparison with 7.
    EXPECT_EQ(UUIDVersion(e->ID).value_or(0), 7);
  }
  // An empty policy type is accepted, while an unknown one is refused by the audit entry's own
  // validation.
  EXPECT_TRUE(EvaluationAuditEntry("", "", EvaluationResult{}));
  auto rego = EvaluationAuditEntry("rego", "alice", EvaluationResult{});
  ASSERT_FALSE(rego);
  EXPECT_EQ(rego.error().message(), "audit: invalid audit entry: unknown policy_type \"rego\"");
  EXPECT_TRUE(Is(rego.error(), audit::kErrInvalidAuditEntry));
}

}  // namespace
}  // namespace qmhub::policy
