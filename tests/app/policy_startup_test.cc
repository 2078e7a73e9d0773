// The policy part at start-up: nothing without an audit store; otherwise an
// engine with the three evaluators over an empty catalogue and reports over
// the store.

#include "app/policy_startup.h"

#include <gtest/gtest.h>

#include "audit/store.h"
#include "kit/proc_testing.h"
#include "logging/capture_testing.h"
#include "policy/engine.h"
#include "policy/report.h"
#include "state/config.h"
#include "state/store.h"

namespace qmhub::app {
namespace {

using qmhub::testing::CapturedLog;

TEST(PolicyStartupTest, NoAuditStoreNoRuntime) {
  CapturedLog cap;
  // The result has two layers: the outer one says whether start-up failed, the inner one whether
  // there is a runtime. A missing store gives success with an empty inner value.
  auto rt = startPolicy(Context(), nullptr, nullptr, cap.log);
  ASSERT_TRUE(rt.has_value()) << rt.error().message();
  EXPECT_FALSE(rt->has_value());
  auto lines = cap.Records("policy: audit store unavailable; PolicyService disabled");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "INFO");
}

TEST(PolicyStartupTest, RuntimeOverTheAuditStore) {
  qmhub::testing::TempDir dir;
  state::Config c;
  c.Backend = state::kBackendSQLite;
  c.SQLite.Path = dir.path() + "/state.db";
  auto st = state::NewStore(&c);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // The audit store is built over a plain pointer into st, so st must outlive it; being declared
  // earlier, it is destroyed later.
  auto bridge = audit::NewSQLAuditStore(st->get());
  ASSERT_TRUE(bridge.has_value());
  std::shared_ptr<audit::AuditStore> store = std::move(*bridge);

  CapturedLog cap;
  auto rt = startPolicy(Context(), store, nullptr, cap.log);
  ASSERT_TRUE(rt.has_value()) << rt.error().message();
  ASSERT_TRUE(rt->has_value());
  // Nothing is logged when the store is there, unlike the INFO line of the case above.
  EXPECT_TRUE(cap.writer->Lines().empty());
  const auto& engine = *(*rt)->Engine;
  for (const auto& type : {audit::kPolicyTypeOPA, audit::kPolicyTypeCEL, audit::kPolicyTypeBuiltin}) {
    EXPECT_NE(engine.Evaluator(type), nullptr) << type.String();
  }
  EXPECT_TRUE(engine.Registry()->ListPolicies().empty());
  // The error must be the not-found one, which shows that the engine runs and looks in its empty
  // catalogue.
  auto eval = engine.Evaluate(Context(), "p1", {});
  ASSERT_FALSE(eval.has_value());
  EXPECT_TRUE(Is(eval.error(), policy::kErrPolicyNotFound));
  EXPECT_NE((*rt)->Controls, nullptr);

  // Stored after startPolicy, so the count below shows that the report reads the store when
  // Generate is called.
  ASSERT_TRUE(store->Store(Context(), *audit::NewAuditEntry("", "", {}, "", false, {}, {}, {}, {},
                                                             "bob", "auth.decision", {})));
  policy::ReportQuery q;
  // Starts the window an hour back, so it takes in the entry just stored.
  q.Since = Time::Now() - kHour;
  auto report = (*rt)->Reports->Generate(Context(), q);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->TotalEvaluations, 1);
  (void)store->Close();
}

}  // namespace
}  // namespace qmhub::app
