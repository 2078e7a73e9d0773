// The Rego evaluator: decisions, the two malformed-decision denials, the
// violation and warning readers, the removed built-ins, the deadline, the
// input document and the evaluation boundary.

#include "policy/opa_evaluator.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "kit/result_testing.h"
#include "policy_fixtures.h"

namespace qmhub::policy {
namespace {

using qmhub::testing::errText;

// Medium is set here because violations that name no usable severity take the policy's, and the
// tests below look for exactly that level.
Policy opaPolicy(std::string code, std::string id = "p") {
  Policy p = testPolicy(std::move(id), audit::kPolicyTypeOPA);
  p.Severity = audit::kSeverityMedium;
  p.Code = std::move(code);
  return p;
}

// A fixed timestamp keeps the input document the same from run to run.
EvaluationInput byUser(std::string user) {
  EvaluationInput in;
  in.User = std::move(user);
  in.Action = "deploy";
  in.Timestamp = Time::Date(2024, 5, 1, 12, 0, 0);
  return in;
}

// The default makes allow false for everyone else, so a refusal is a proper decision. Without it
// allow would be undefined and the denial would carry an opa.no-decision violation.
const char* kAdminOnly = R"(package quillmar.policy
default allow := false
allow if input.user == "admin"
)";

TEST(OPAEvaluator, AllowRuleDecides) {
  auto ev = NewOPAEvaluator();
  // Without an option the evaluator limits an evaluation to five seconds.
  EXPECT_EQ(ev->EvalTimeout(), std::chrono::seconds(5));
  const Policy p = opaPolicy(kAdminOnly);
  auto admin = ev->Evaluate(Context(), p, byUser("admin"));
  ASSERT_TRUE(admin) << errText(admin);
  EXPECT_TRUE(admin->Allowed);
  EXPECT_TRUE(admin->Violations.empty());
  EXPECT_EQ(admin->PolicyID, "p");
  EXPECT_EQ(admin->PolicyName, "name of p");
  EXPECT_FALSE(admin->EvaluatedAt.IsZero());

  auto bob = ev->Evaluate(Context(), p, byUser("bob"));
  ASSERT_TRUE(bob) << errText(bob);
  EXPECT_FALSE(bob->Allowed);
  // A plain false from the policy adds no violation; one is made up only for malformed decisions.
  EXPECT_TRUE(bob->Violations.empty());
  EXPECT_TRUE(bob->Warnings.empty());
  // Two evaluations of the same policy share one compiled query.
  EXPECT_EQ(ev->CompileCountForTesting(), 1);
}

TEST(OPAEvaluator, MalformedDecisionsDenyWithOneViolation) {
  struct Row {
    const char* name;
    std::string code;
    std::string rule, message;
  };
  // Two rows also define violations, and one a warning. Each result still has exactly one
  // violation and no warnings, so what the policy lists itself is dropped when its decision is
  // malformed.
  const Row rows[] = {
      {"other package", "package other\nallow := true\n", "opa.no-decision",
       R"(policy "p" did not define data.quillmar.policy.allow; treated as deny)"},
      {"no allow", "package quillmar.policy\nviolations contains \"v\"\n", "opa.no-decision",
       R"(policy "p" did not define data.quillmar.policy.allow; treated as deny)"},
      {"string allow",
       "package quillmar.policy\nallow := \"yes\"\nviolations contains \"v\"\n"
       "warnings contains \"w\"\n",
       "opa.non-bool-allow",
       R"(policy "p" data.quillmar.policy.allow is string, want bool; treated as deny)"},
      {"number allow", "package quillmar.policy\nallow := 1\n", "opa.non-bool-allow",
       R"(policy "p" data.quillmar.policy.allow is number, want bool; treated as deny)"},
      {"object allow", "package quillmar.policy\nallow := {\"a\": 1}\n", "opa.non-bool-allow",
       R"(policy "p" data.quillmar.policy.allow is object, want bool; treated as deny)"},
  };
  auto ev = NewOPAEvaluator();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = ev->Evaluate(Context(), opaPolicy(row.code), byUser("admin"));
    // A malformed decision is a denial and not an error, so the call itself succeeds.
    ASSERT_TRUE(r) << errText(r);
    EXPECT_FALSE(r->Allowed);
    ASSERT_EQ(r->Violations.size(), 1u);
    EXPECT_EQ(r->Violations[0].Rule, row.rule);
    EXPECT_EQ(r->Violations[0].Message, row.message);
    // The added violation takes its severity from the policy.
    EXPECT_EQ(r->Violations[0].Severity, audit::kSeverityMedium);
    EXPECT_EQ(r->Violations[0].Path, "");
    EXPECT_TRUE(r->Warnings.empty());
  }
}

TEST(OPAEvaluator, ViolationsAndWarningsAreRead) {
  auto ev = NewOPAEvaluator();
  // The entries cover the accepted and the skipped shapes: a text becomes the message, an object
  // is read field by field, and the number 7 and the warning 1 are passed over. "HIGH" shows that
  // severity names are read in any case.
  auto r = ev->Evaluate(Context(), opaPolicy(R"(package quillmar.policy
allow := false
violations contains {"severity": "HIGH", "rule": "r"}
violations contains "t"
violations contains {"severity": "urgent", "message": "u", "path": 3, "expected": "e"}
violations contains 7
warnings contains "careful"
warnings contains 1
)"),
                        byUser("bob"));
  ASSERT_TRUE(r) << errText(r);
  EXPECT_FALSE(r->Allowed);
  // The engine lists a set in its value order: texts before objects,
  // objects by their members.
  ASSERT_EQ(r->Violations.size(), 3u);
  EXPECT_EQ(r->Violations[0].Message, "t");
  EXPECT_EQ(r->Violations[0].Rule, "");
  EXPECT_EQ(r->Violations[0].Severity, audit::kSeverityMedium);
  EXPECT_EQ(r->Violations[1].Rule, "");
  EXPECT_EQ(r->Violations[1].Message, "u");
  EXPECT_EQ(r->Violations[1].Severity, audit::kSeverityMedium);  // urgent: the default
  EXPECT_EQ(r->Violations[1].Path, "");                          // not a text
  EXPECT_EQ(r->Violations[1].Expected, "e");
  // The object without a message is still kept, with its rule and its own severity instead of the
  // policy's.
  EXPECT_EQ(r->Violations[2].Rule, "r");
  EXPECT_EQ(r->Violations[2].Severity, audit::kSeverityHigh);
  EXPECT_EQ(r->Warnings, std::vector<std::string>{"careful"});

  // An allowing decision keeps its violations.
  auto allowed = ev->Evaluate(
      Context(), opaPolicy("package quillmar.policy\nallow := true\nviolations := [\"x\"]\n", "q"),
      byUser("bob"));
  ASSERT_TRUE(allowed) << errText(allowed);
  EXPECT_TRUE(allowed->Allowed);
  ASSERT_EQ(allowed->Violations.size(), 1u);
  EXPECT_EQ(allowed->Violations[0].Message, "x");
}

TEST(OPAEvaluator, ReadersSkipWhatIsNotAList) {
  // A single text is not taken as a list of one: the readers return nothing for it, and nothing
  // for a null pointer.
  const Dynamic text("v");
  EXPECT_TRUE(opa::extractViolations(&text, audit::kSeverityLow).empty());
  EXPECT_TRUE(opa::extractViolations(nullptr, audit::kSeverityLow).empty());
  EXPECT_TRUE(opa::extractWarnings(&text).empty());
  EXPECT_EQ(opa::packageObject({}), Dynamic(Dynamic::Map{}));
  // A query result that is not an object, here the value true, is read as an empty package, just
  // like no results at all.
  EXPECT_EQ(opa::packageObject({rego::QueryResult{{Dynamic(true)}}}), Dynamic(Dynamic::Map{}));
}

TEST(OPAEvaluator, NetworkAndRuntimeBuiltinsAreRefused) {
  const auto caps = opa::restrictedCapabilities();
  // In OPA's capabilities a missing allow_net puts no limit on hosts, while an empty list permits
  // none. Both the presence and the emptiness therefore matter.
  ASSERT_TRUE(caps.allow_net.has_value());
  EXPECT_TRUE(caps.allow_net->empty());
  for (const auto& b : caps.builtins) {
    EXPECT_FALSE(b.name.starts_with("http.") || b.name.starts_with("net.") ||
                 b.name.starts_with("opa.runtime"))
        << b.name;
  }
  // An ordinary built-in is still there, so the filter has not simply emptied the list.
  EXPECT_NE(caps.Find("count"), nullptr);
  EXPECT_TRUE(opa::isDeniedBuiltin("opa.runtime"));
  // The match is on the prefix with its dot, so a bare "http" is not refused.
  EXPECT_FALSE(opa::isDeniedBuiltin("http"));

  auto ev = NewOPAEvaluator();
  // One call for each refused group. The net. prefix is refused as a whole, so even a plain
  // address comparison such as net.cidr_contains does not compile.
  const std::string calls[] = {
      R"(allow if http.send({"method": "GET", "url": "http://example.test"}).status_code == 200)",
      R"(allow if net.cidr_contains("10.0.0.0/8", "10.1.2.3"))",
      R"(allow if opa.runtime().env)",
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call);
    const Policy p = opaPolicy("package quillmar.policy\n" + call + "\n");
    // The second round shows that a failed compilation is not remembered as a usable query: the
    // same error comes back and the cache stays empty.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = ev->Evaluate(Context(), p, byUser("admin"));
      ASSERT_FALSE(r);
      // Both errors can be found in the one returned, so a caller can test for the general or the
      // specific cause.
      EXPECT_TRUE(Is(r.error(), kErrInvalidPolicy));
      EXPECT_TRUE(Is(r.error(), rego::kErrCompile));
      EXPECT_TRUE(errText(r).starts_with(R"(policy: invalid policy: opa compile "p": )"))
          << errText(r);
      // The module is compiled under the policy id with ".rego" added, so the compiler's message
      // points at the policy.
      EXPECT_NE(errText(r).find("p.rego"), std::string::npos) << errText(r);
    }
  }
  EXPECT_EQ(ev->CacheSizeForTesting(), 0u);
  EXPECT_EQ(ev->CompileCountForTesting(), 0);
}

TEST(OPAEvaluator, DeadlineEndsEvaluationAndKeepsTheQuery) {
  auto ev = NewOPAEvaluator({WithEvalTimeout(std::chrono::milliseconds(200))});
  // Three nested loops over 2000 values make 8,000,000,000 combinations. No value is below 0, so
  // the condition never holds and the search cannot stop early.
  const Policy p = opaPolicy(R"(package quillmar.policy
default allow := false
allow if {
  some a in input.context.xs
  some b in input.context.xs
  some c in input.context.xs
  a + b + c < 0
}
)");
  Dynamic::List xs;
  for (int i = 0; i < 2000; ++i) xs.emplace_back(i);
  EvaluationInput slow = byUser("bob");
  slow.Context = {{"xs", Dynamic(xs)}};
  auto r = ev->Evaluate(Context(), p, slow);
  // Running out of time is an error and not a denial, so the caller can tell that no decision was
  // reached.
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrInvalidPolicy));
  EXPECT_TRUE(Is(r.error(), kErrDeadlineExceeded)) << errText(r);
  EXPECT_TRUE(errText(r).starts_with(R"(policy: invalid policy: opa eval "p": )")) << errText(r);

  EvaluationInput quick = byUser("bob");
  // Two values make only 8 combinations, which ends well within the limit. The compile count of 1
  // below shows that the query from the timed-out run was used again.
  quick.Context = {{"xs", Dynamic(Dynamic::List{1, 2})}};
  auto again = ev->Evaluate(Context(), p, quick);
  ASSERT_TRUE(again) << errText(again);
  EXPECT_FALSE(again->Allowed);
  EXPECT_EQ(ev->CompileCountForTesting(), 1);

  // Zero: no deadline of the evaluator's own; the caller's still ends it.
  auto unbounded = NewOPAEvaluator({WithEvalTimeout(qmhub::Duration::zero())});
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(100));
  auto ended = unbounded->Evaluate(ctx, p, slow);
  // The cancel comes after Evaluate has returned, so it was the caller's 100 ms deadline that
  // ended the evaluation.
  cancel();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(errText(ended).starts_with(R"(policy: invalid policy: opa eval "p": )"));
}

TEST(OPAEvaluator, InputDocument) {
  // 12:00:00.5 at +09:00 is 03:00:00.5 in UTC, the form the policy below compares with.
  auto ts = ParseRFC3339Nano("2024-05-01T12:00:00.5+09:00");
  ASSERT_TRUE(ts) << errText(ts);
  EvaluationInput in = byUser("alice");
  in.Timestamp = *ts;
  // The value is a floating-point 5.0, and the policy compares it with 5: both are the same number
  // in Rego.
  in.Context = {{"n", 5.0}};

  auto ev = NewOPAEvaluator();
  // The conditions are joined by and, so an allow means that all four held. The input gives no
  // resource, which the policy sees as null.
  auto r = ev->Evaluate(Context(), opaPolicy(R"(package quillmar.policy
allow if {
  input.timestamp == "2024-05-01T03:00:00.5Z"
  input.resource == null
  input.action == "deploy"
  input.context.n == 5
}
)"),
                        in);
  ASSERT_TRUE(r) << errText(r);
  EXPECT_TRUE(r->Allowed);

  // A whole second is written without a fraction.
  in.Timestamp = Time::Date(2024, 5, 1, 3, 0, 0);
  // A resource with content becomes an object without ResourceGiven being set; the flag matters
  // only for an empty one.
  in.Resource = {{"kind", "host"}};
  const Dynamic doc = opa::opaInput(in);
  EXPECT_EQ(*doc.Find("timestamp"), Dynamic("2024-05-01T03:00:00Z"));
  EXPECT_EQ(*doc.Find("resource"), Dynamic(Dynamic::Map{{"kind", "host"}}));
  EXPECT_EQ(*doc.Find("user"), Dynamic("alice"));
}

// Integers past 64 bits leave the policy's decision exactly: the document's
// JSON form holds all their digits, and such an integer given back in the
// caller's context is the same number inside the policy.
TEST(OPAEvaluator, IntegersPastSixtyFourBitsStayExact) {
  // The product is near 1.2e23, far past the signed 64-bit limit of about 9.2e18, and next is that
  // limit plus one. For later, one day adds 86400000000000 to 34000000000000001, and times 1000
  // this gives 34086400000000001000; a double would already have lost the final 1.
  const char* module = R"(package quillmar.policy
product := 123456789012 * 987654321098
above := product + 1
next := 9223372036854775807 + 1
later := time.add_date(34000000000000001, 0, 0, 1) * 1000
allow if input.context.n == product
)";
  // The module is prepared directly, because the test needs the values of the whole package and an
  // evaluation result carries only the decision. The capabilities are the restricted ones.
  rego::CompileOptions options;
  options.capabilities = opa::restrictedCapabilities();
  auto q =
      rego::Prepare(Context(), "data.quillmar.policy", rego::Module{"p.rego", module}, options);
  ASSERT_TRUE(q) << errText(q);
  auto rs = q->Eval(Context(), opa::opaInput(byUser("alice")));
  ASSERT_TRUE(rs) << errText(rs);
  const Dynamic doc = opa::packageObject(*rs);
  // The input has no context here, so allow is undefined and missing from the document.
  EXPECT_EQ(MarshalJSON(doc).value_or("error"),
            R"({"above":121932631136585886175177,"later":34086400000000001000,)"
            R"("next":9223372036854775808,"product":121932631136585886175176})");

  auto ev = NewOPAEvaluator();
  const Policy p = opaPolicy(module);
  EvaluationInput in = byUser("alice");
  // The product goes back in as the Dynamic taken from the document, so it has to keep its digits
  // on the way out and on the way in.
  in.Context = {{"n", *doc.Find("product")}};
  auto exact = ev->Evaluate(Context(), p, in);
  ASSERT_TRUE(exact) << errText(exact);
  EXPECT_TRUE(exact->Allowed);
  // One more than the product. As doubles the two would be equal, because neighbouring doubles lie
  // 16777216 apart at this size, and the policy would wrongly allow.
  in.Context = {{"n", *doc.Find("above")}};
  auto off_by_one = ev->Evaluate(Context(), p, in);
  ASSERT_TRUE(off_by_one) << errText(off_by_one);
  EXPECT_FALSE(off_by_one->Allowed);

  // A big integer is a number to the language, also as a malformed allow.
  auto wrong = ev->Evaluate(Context(),
                            opaPolicy("package quillmar.policy\n"
                                      "allow := 123456789012 * 987654321098\n"),
                            byUser("alice"));
  ASSERT_TRUE(wrong) << errText(wrong);
  // The type named in the message is "number", just as for the small integer 1 in the malformed
  // decisions above.
  ASSERT_EQ(wrong->Violations.size(), 1u);
  EXPECT_EQ(wrong->Violations[0].Message,
            R"(policy "p" data.quillmar.policy.allow is number, want bool; treated as deny)");
}

// An `every` over a collection the input lacks does not hold, and only an
// absent resource or context is null: an empty one given is an empty object.
TEST(OPAEvaluator, EveryFailsClosedAndEmptyMembersAreObjects) {
  auto ev = NewOPAEvaluator();
  const Policy every = opaPolicy(R"(package quillmar.policy
default allow := false
allow if { every c in input.resource { c.ok } }
)");
  // The given flag tells an empty resource from an absent one, which the map alone cannot do.
  struct Case {
    const char* name;
    Dynamic::Map resource;
    bool given;
    bool allowed;
  };
  // With no resource, every has nothing to range over and fails, so the default false stands. An
  // empty object has no member that could break the condition, so it allows.
  const std::vector<Case> cases = {
      {"absent resource", {}, false, false},
      {"empty resource given", {}, true, true},
      {"every member ok", {{"a", Dynamic(Dynamic::Map{{"ok", true}})}}, true, true},
      {"one member not ok", {{"a", Dynamic(Dynamic::Map{{"ok", false}})}}, true, false},
  };
  for (const auto& c : cases) {
    EvaluationInput in = byUser("alice");
    in.Resource = c.resource;
    in.ResourceGiven = c.given;
    auto r = ev->Evaluate(Context(), every, in);
    ASSERT_TRUE(r) << c.name << ": " << errText(r);
    EXPECT_EQ(r->Allowed, c.allowed) << c.name;
  }

  // The rule needs both members to be objects, since null has no count and would leave allow
  // undefined.
  const Policy counts = opaPolicy(R"(package quillmar.policy
allow if { count(input.resource) == 0; count(input.context) == 0 }
)");
  EvaluationInput given = byUser("alice");
  given.ResourceGiven = given.ContextGiven = true;
  auto r = ev->Evaluate(Context(), counts, given);
  ASSERT_TRUE(r) << errText(r);
  EXPECT_TRUE(r->Allowed);
  const Dynamic doc = opa::opaInput(given);
  EXPECT_EQ(*doc.Find("resource"), Dynamic(Dynamic::Map{}));
  EXPECT_EQ(*doc.Find("context"), Dynamic(Dynamic::Map{}));
  // Without the flags the members are still present in the document, with the value null, so Find
  // returns a pointer that can be read.
  const Dynamic absent = opa::opaInput(byUser("alice"));
  EXPECT_TRUE(absent.Find("resource")->IsNull());
  EXPECT_TRUE(absent.Find("context")->IsNull());
}

TEST(OPAEvaluator, CacheKeysOnIdAndCode) {
  auto ev = NewOPAEvaluator();
  Policy p = opaPolicy(kAdminOnly);
  ASSERT_TRUE(ev->Evaluate(Context(), p, byUser("admin")));
  ASSERT_TRUE(ev->Evaluate(Context(), p, byUser("bob")));
  // The user differs but the entry is the same: the input is no part of the key.
  EXPECT_EQ(ev->CacheSizeForTesting(), 1u);
  // The id stays and the code changes. The new code must decide at once, and bob, whom the first
  // version denied, is now allowed.
  p.Code = "package quillmar.policy\nallow := true\n";
  auto changed = ev->Evaluate(Context(), p, byUser("bob"));
  ASSERT_TRUE(changed) << errText(changed);
  EXPECT_TRUE(changed->Allowed);
  // Now the code stays and the id changes, which also compiles afresh. The two earlier entries
  // remain, which makes three.
  p.ID = "p2";
  ASSERT_TRUE(ev->Evaluate(Context(), p, byUser("bob")));
  EXPECT_EQ(ev->CacheSizeForTesting(), 3u);
  EXPECT_EQ(ev->CompileCountForTesting(), 3);

  // The rule body is never closed, so this fails while compiling and not while evaluating.
  auto syntax = ev->Evaluate(Context(), opaPolicy("package quillmar.policy\nallow if {"),
                             byUser("bob"));
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(errText(syntax).starts_with(R"(policy: invalid policy: opa compile "p": )"));
}

TEST(OPAEvaluator, ExceptionsStayInside) {
  auto ev = NewOPAEvaluator();
  const Policy p = opaPolicy(kAdminOnly);
  // The hook runs inside Evaluate and throws there. The exception must come back as an ordinary
  // error, with its text at the end of the message.
  ev->SetEvalHookForTesting([] { throw std::runtime_error("boom"); });
  auto r = ev->Evaluate(Context(), p, byUser("admin"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrInvalidPolicy));
  EXPECT_EQ(errText(r), "policy: invalid policy: opa evaluate panic: boom");
  // The hook is removed and the same evaluator used again, which shows that the exception left it
  // able to work.
  ev->SetEvalHookForTesting(nullptr);
  auto ok = ev->Evaluate(Context(), p, byUser("admin"));
  ASSERT_TRUE(ok) << errText(ok);
  EXPECT_TRUE(ok->Allowed);
}

}  // namespace
}  // namespace qmhub::policy
