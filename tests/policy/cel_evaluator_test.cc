// The CEL evaluator: decisions, the bool-only rule, compilation and
// evaluation failures, the variables bound for an input, the cache, the
// evaluation boundary, and both language evaluators shared by many threads.

#include "policy/cel_evaluator.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "kit/result_testing.h"
#include "policy/opa_evaluator.h"
#include "policy_fixtures.h"

namespace qmhub::policy {
namespace {

using qmhub::testing::errText;

// Tests that keep the default id "p" while changing the code put different programs under one id
// on one evaluator, so a table such as the one in VariablesOfAnInput passes only if a program
// cached for an earlier row is not reused for new code. The high severity is set so that a denial
// can be seen to carry it.
Policy celPolicy(std::string code, std::string id = "p") {
  Policy p = testPolicy(std::move(id), audit::kPolicyTypeCEL);
  p.Severity = audit::kSeverityHigh;
  p.Code = std::move(code);
  return p;
}

// The user and the fixed time are matched literally by expressions further down: 2024-05-01
// 12:00:00 must reach CEL as "2024-05-01T12:00:00Z". Changing either value here breaks those rows.
EvaluationInput doing(std::string action, Dynamic::Map resource = {}) {
  EvaluationInput in;
  in.Action = std::move(action);
  in.User = "alice";
  in.Resource = std::move(resource);
  in.Timestamp = Time::Date(2024, 5, 1, 12, 0, 0);
  return in;
}

TEST(CELEvaluator, ComparisonDecides) {
  auto ev = NewCELEvaluator();
  const Policy p = celPolicy(R"(action == "deploy")");
  auto yes = ev->Evaluate(Context(), p, doing("deploy"));
  ASSERT_TRUE(yes) << errText(yes);
  EXPECT_TRUE(yes->Allowed);
  EXPECT_TRUE(yes->Violations.empty());
  EXPECT_EQ(yes->PolicyName, "name of p");

  auto no = ev->Evaluate(Context(), p, doing("delete"));
  // A denial is a successful evaluation with Allowed false, not an error. The expression yields
  // only a bool, so the evaluator supplies the violation itself, with a fixed rule name, the
  // policy's id in the message and the policy's own severity.
  ASSERT_TRUE(no) << errText(no);
  EXPECT_FALSE(no->Allowed);
  ASSERT_EQ(no->Violations.size(), 1u);
  EXPECT_EQ(no->Violations[0].Rule, "cel.denied");
  EXPECT_EQ(no->Violations[0].Message, R"(policy "p" CEL expression evaluated false)");
  EXPECT_EQ(no->Violations[0].Severity, audit::kSeverityHigh);
  EXPECT_TRUE(no->Warnings.empty());
  // Two evaluations with different actions need one compilation, because the input is bound at
  // evaluation time and is no part of the program.
  EXPECT_EQ(ev->CompileCountForTesting(), 1);
}

TEST(CELEvaluator, CompilationRefusals) {
  struct Row {
    const char* code;
    std::string prefix;
  };
  // The first three rows compile, but their static type is not bool, so the type is named in full.
  // The last two fail in the compiler, and only the evaluator's own prefix is pinned there. The
  // time is reachable as input.timestamp, so a bare timestamp does not compile as a variable.
  const Row rows[] = {
      {"resource.privileged", R"(policy: invalid policy: cel policy "p" must return bool, got dyn)"},
      {"size(resource)", R"(policy: invalid policy: cel policy "p" must return bool, got int)"},
      {"resource", R"(policy: invalid policy: cel policy "p" must return bool, got map(string, dyn))"},
      {"timestamp", R"(policy: invalid policy: cel compile "p": )"},
      {"action ==", R"(policy: invalid policy: cel compile "p": )"},
  };
  auto ev = NewCELEvaluator();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    // The second attempt must be refused just like the first, so a refusal may not leave behind
    // anything that a later call would take for a usable program.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = ev->Evaluate(Context(), celPolicy(row.code), doing("deploy"));
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), kErrInvalidPolicy));
      EXPECT_TRUE(errText(r).starts_with(row.prefix)) << errText(r);
    }
  }
  EXPECT_EQ(ev->CacheSizeForTesting(), 0u);
  // The field that was refused alone as dyn is accepted here, since comparing it with true gives
  // the whole expression the static type bool.
  auto compared = ev->Evaluate(Context(), celPolicy("resource.privileged == true"),
                               doing("deploy", {{"privileged", true}}));
  ASSERT_TRUE(compared) << errText(compared);
  EXPECT_TRUE(compared->Allowed);
}

TEST(CELEvaluator, VariablesOfAnInput) {
  struct Row {
    const char* code;
    Dynamic::Map resource;
    bool allowed;
  };
  // With an empty resource, has() is false and && yields false without failing on the missing
  // labels, so the first row is a denial and not an error. The rows with n compare both a double
  // and an integer with the integer literal 3: 5.0 passes and 2 does not.
  const Row rows[] = {
      {R"(has(resource.labels) && resource.labels.env == "prod")", {}, false},
      {R"(has(resource.labels) && resource.labels.env == "prod")",
       {{"labels", Dynamic::Map{{"env", "prod"}}}},
       true},
      {"size(resource) == 0 && size(context) == 0 && size(input.resource) == 0", {}, true},
      {R"(timestamp(input.timestamp) > timestamp("2020-01-01T00:00:00Z"))", {}, true},
      {R"(input.timestamp == "2024-05-01T12:00:00Z" && input.action == action)", {}, true},
      {R"(user == "alice" && input.user == "alice")", {}, true},
      {"resource.n > 3", {{"n", 5.0}}, true},
      {"resource.n > 3", {{"n", 2}}, false},
  };
  auto ev = NewCELEvaluator();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    // Every row runs on the same evaluator, with only the code and the resource varying. The
    // context is never set by doing(), yet size(context) must find an empty map.
    auto r = ev->Evaluate(Context(), celPolicy(row.code), doing("deploy", row.resource));
    ASSERT_TRUE(r) << errText(r);
    EXPECT_EQ(r->Allowed, row.allowed);
  }
}

TEST(CELEvaluator, EvaluationFailures) {
  auto ev = NewCELEvaluator();
  // Without a has() guard, reading env below the missing labels fails at evaluation. The type
  // check still passes, because the comparison is a bool.
  const Policy p = celPolicy(R"(resource.labels.env == "prod")");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = ev->Evaluate(Context(), p, doing("deploy"));
    ASSERT_FALSE(r);
    // The error answers to both kinds: callers can treat it as an invalid policy or single out a
    // failed evaluation through cel::kErrEval.
    EXPECT_TRUE(Is(r.error(), kErrInvalidPolicy));
    EXPECT_TRUE(Is(r.error(), cel::kErrEval)) << errText(r);
    EXPECT_TRUE(errText(r).starts_with(R"(policy: invalid policy: cel eval "p": )")) << errText(r);
  }
  // The failure is the evaluation's: the program stays cached.
  EXPECT_EQ(ev->CompileCountForTesting(), 1);
  // The resource is empty, so this divides 1 by 0. The expression is a well-typed bool, so the
  // failure can only show up when it is evaluated. The id "d" lets the message be told apart from
  // the earlier one.
  auto divide = ev->Evaluate(Context(), celPolicy("1 / (size(resource)) == 1", "d"), doing("x"));
  ASSERT_FALSE(divide);
  EXPECT_TRUE(errText(divide).starts_with(R"(policy: invalid policy: cel eval "d": )"));
}

TEST(CELEvaluator, ExceptionsStayInside) {
  auto ev = NewCELEvaluator();
  const Policy p = celPolicy("true");
  // The exception thrown by the hook must come back as an error value whose text ends with what(),
  // so nothing propagates out of Evaluate.
  ev->SetEvalHookForTesting([] { throw std::runtime_error("boom"); });
  auto r = ev->Evaluate(Context(), p, doing("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(errText(r), "policy: invalid policy: cel evaluate panic: boom");
  // The hook stays installed until it is cleared. The call after it shows that the same evaluator
  // still works once an exception has passed through it.
  ev->SetEvalHookForTesting(nullptr);
  auto ok = ev->Evaluate(Context(), p, doing("x"));
  ASSERT_TRUE(ok) << errText(ok);
  EXPECT_TRUE(ok->Allowed);
}

// One cached policy of each language, evaluated from 16 threads at once:
// every thread sees the same decisions.
TEST(LanguageEvaluators, SharedAcrossThreads) {
  auto rego = NewOPAEvaluator();
  auto cel = NewCELEvaluator();
  Policy rp = testPolicy("r", audit::kPolicyTypeOPA);
  rp.Code = R"(package quillmar.policy
default allow := false
allow if input.user == "admin"
violations contains sprintf("user %s", [input.user]) if input.user != "admin"
)";
  const Policy cp = celPolicy(R"(has(resource.env) && resource.env == "prod")", "c");
  // The admin input satisfies both policies, by user for Rego and by env for CEL, and the bob
  // input satisfies neither. One expected value therefore serves both languages.
  EvaluationInput admin = doing("deploy", {{"env", "prod"}});
  admin.User = "admin";
  EvaluationInput bob = doing("deploy", {{"env", "dev"}});
  bob.User = "bob";

  constexpr int kThreads = 16;
  constexpr int kRounds = 200;
  // Each thread writes only its own element, so the counters need no lock, and the expectations
  // are left to the main thread.
  std::vector<int> wrong(kThreads, 0);
  {
    // The enclosing block matters: destroying the jthreads joins them, so the counters are final
    // before they are read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The index is captured by value because the loop goes on changing t while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          // Adding t makes neighbouring threads start on different inputs: in round 0, thread 0
          // takes admin and thread 1 takes bob. A result leaking between calls would then show as
          // a wrong decision.
          const EvaluationInput& in = (i + t) % 2 == 0 ? admin : bob;
          const bool want = &in == &admin;
          auto r = rego->Evaluate(Context(), rp, in);
          auto c = cel->Evaluate(Context(), cp, in);
          // The error checks come first, so that r and c are dereferenced only when they hold
          // results. The Rego policy reports no violation for admin and exactly one, "user bob",
          // for bob.
          if (!r || !c || r->Allowed != want || c->Allowed != want ||
              r->Violations.size() != (want ? 0u : 1u) ||
              (!want && r->Violations[0].Message != "user bob")) {
            ++wrong[t];
          }
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  // The threads make 16 * 200 = 3200 evaluations per language, and the first ones may arrive
  // together, yet only one compilation is allowed.
  EXPECT_EQ(rego->CompileCountForTesting(), 1);
  EXPECT_EQ(cel->CompileCountForTesting(), 1);
}

// A policy being compiled holds up no evaluation of another, cached one:
// while the compilation of "slow" is held, "cached" is evaluated and
// answered, for both languages.
TEST(LanguageEvaluators, ACompilationHoldsUpNoOtherPolicy) {
  auto rego = NewOPAEvaluator();
  auto cel = NewCELEvaluator();
  Policy rego_policy = testPolicy("cached", audit::kPolicyTypeOPA);
  rego_policy.Code = "package quillmar.policy\nallow if input.action == \"deploy\"\n";
  Policy rego_slow = rego_policy;
  // The code is the same and only the id differs, yet "slow" must be compiled on its own.
  // Otherwise the hook would never see it and the wait for the compiling promise would not end.
  rego_slow.ID = "slow";
  const Policy cel_policy = celPolicy(R"(action == "deploy")", "cached");
  const Policy cel_slow = celPolicy(R"(action == "deploy")", "slow");
  struct Case {
    const char* name;
    Evaluator* ev;
    // The setter is wrapped in a function because the table reaches the evaluators through
    // Evaluator, while the hook is set on the concrete objects. The raw pointers do not own them,
    // so rego and cel must outlive the table.
    std::function<void(std::function<void(const Policy&)>)> set_hook;
    Policy cached, slow;
  };
  const std::vector<Case> cases = {
      {"rego", rego.get(), [&](auto h) { rego->SetCompileHookForTesting(std::move(h)); },
       rego_policy, rego_slow},
      {"cel", cel.get(), [&](auto h) { cel->SetCompileHookForTesting(std::move(h)); }, cel_policy,
       cel_slow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This fills the cache before any hook is installed, so the later evaluation of the same
    // policy has nothing left to compile.
    auto first = c.ev->Evaluate(Context(), c.cached, doing("deploy"));
    ASSERT_TRUE(first) << errText(first);
    std::promise<void> compiling, answered;
    // A std::function needs a copyable callable and a plain future can only be moved, so the hook
    // captures a shared_future.
    std::shared_future<void> answered_f = answered.get_future().share();
    bool answered_in_time = false;
    c.set_hook([&, answered_f](const Policy& p) {
      if (p.ID != "slow") return;
      compiling.set_value();
      // The time limit turns a blocked evaluator into a failed expectation instead of a deadlock:
      // the hook gives up after 20 seconds, the compilation ends and the flag stays false.
      answered_in_time = answered_f.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    });
    std::jthread slow([&] { (void)c.ev->Evaluate(Context(), c.slow, doing("deploy")); });
    // Evaluating "cached" before this point would prove nothing, as the other thread might not
    // have begun compiling.
    compiling.get_future().wait();
    auto r = c.ev->Evaluate(Context(), c.cached, doing("deploy"));
    answered.set_value();
    // Joining comes before the flag is read, since the hook writes it on the other thread. The
    // hook is then cleared because it refers to locals of this iteration, and the assertions wait
    // until both are done.
    slow.join();
    c.set_hook(nullptr);
    ASSERT_TRUE(r) << errText(r);
    EXPECT_TRUE(r->Allowed);
    EXPECT_TRUE(answered_in_time) << "the cached policy waited for the other's compilation";
  }
}

// Both evaluators behind the engine's dispatch by policy type.
TEST(LanguageEvaluators, ThroughTheEngine) {
  auto reg = NewRegistry();
  Policy rp = testPolicy("r", audit::kPolicyTypeOPA);
  // There is no default for allow, so "delete" leaves it undefined. The result must still be a
  // denial rather than an error.
  rp.Code = "package quillmar.policy\nallow if input.action == \"deploy\"\n";
  ASSERT_TRUE(reg->RegisterPolicy(rp));
  ASSERT_TRUE(reg->RegisterPolicy(celPolicy(R"(action == "deploy")", "c")));
  auto engine = NewEngine(reg, {WithEvaluator(audit::kPolicyTypeOPA, NewOPAEvaluator()),
                                WithEvaluator(audit::kPolicyTypeCEL, NewCELEvaluator())});
  ASSERT_TRUE(engine) << errText(engine);
  for (const char* id : {"r", "c"}) {
    SCOPED_TRACE(id);
    EvaluationInput in = doing("deploy");
    in.Timestamp = Time();  // the engine stamps it
    auto yes = (*engine)->Evaluate(Context(), id, in);
    ASSERT_TRUE(yes) << errText(yes);
    EXPECT_TRUE(yes->Allowed);
    auto no = (*engine)->Evaluate(Context(), id, doing("delete"));
    ASSERT_TRUE(no) << errText(no);
    EXPECT_FALSE(no->Allowed);
  }
}

}  // namespace
}  // namespace qmhub::policy
