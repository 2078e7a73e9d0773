#pragma once

// What the PolicyService and REST suites share: an audit store over a
// SQLite state store in a temporary directory, an auditor that keeps what it
// is given (and stores it, as the server's chain does), an evaluator that
// decides by the policy's code, and an engine over a registry the test fills.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audit/auditor.h"
#include "audit/store.h"
#include "kit/proc_testing.h"
#include "kit/result_testing.h"
#include "policy/compliance.h"
#include "policy/engine.h"
#include "policy/policy.h"
#include "policy/registry.h"
#include "policy/report.h"
#include "policy_fixtures.h"
#include "state/config.h"
#include "state/store.h"

namespace qmhub::policy::testing {

using qmhub::testing::errText;

// Keeps every entry in order and writes it to the store when there is one.
class KeepingAuditor : public audit::Auditor {
 public:
  explicit KeepingAuditor(std::shared_ptr<audit::AuditStore> store = nullptr)
      : store_(std::move(store)) {}
  void Emit(const Context& ctx, const audit::AuditEntry& e) override {
    std::lock_guard lock(mu_);
    entries_.push_back(e);
    if (store_) (void)store_->Store(ctx, e);
  }
  std::vector<audit::AuditEntry> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  std::shared_ptr<audit::AuditStore> store_;
  mutable std::mutex mu_;
  std::vector<audit::AuditEntry> entries_;
};

// Code "deny" denies with one high violation, "fail" fails, anything else
// allows.
class CodeEvaluator : public Evaluator {
 public:
  Result<EvaluationResult> Evaluate(const Context&, const Policy& p,
                                    const EvaluationInput& in) override {
    if (p.Code == "fail") return Unexpected(Error("evaluator broke"));
    EvaluationResult r;
    r.PolicyID = p.ID;
    r.PolicyName = p.Name;
    r.Allowed = p.Code != "deny";
    if (!r.Allowed) r.Violations.push_back({"r1", "denied", audit::kSeverityHigh, "", "", "", ""});
    r.Message = in.User;
    r.Duration = qmhub::Duration{1500};
    r.EvaluatedAt = in.Timestamp;
    return r;
  }
};

inline Policy codedPolicy(std::string id, std::string code, bool enabled = true) {
  Policy p = testPolicy(std::move(id));
  p.Code = std::move(code);
  p.Enabled = enabled;
  return p;
}

class PolicyAPIFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    state::Config c;
    c.Backend = state::kBackendSQLite;
    c.SQLite.Path = dir_.path() + "/state.db";
    auto s = state::NewStore(&c);
    ASSERT_TRUE(s) << errText(s);
    state_ = std::move(*s);
    auto bridge = audit::NewSQLAuditStore(state_.get());
    ASSERT_TRUE(bridge) << errText(bridge);
    store_ = std::move(*bridge);
    registry_ = NewRegistry();
    auto e = NewEngine(registry_,
                       {WithEvaluator(audit::kPolicyTypeBuiltin, std::make_shared<CodeEvaluator>())});
    ASSERT_TRUE(e) << errText(e);
    engine_ = std::move(*e);
    auto g = NewReportGenerator(store_, NewControlMapping());
    ASSERT_TRUE(g) << errText(g);
    reports_ = std::move(*g);
    auditor_ = std::make_shared<KeepingAuditor>(store_);
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
  }

  void add(const Policy& p) { ASSERT_TRUE(registry_->RegisterPolicy(p)); }
  void add(const PolicySet& s) { ASSERT_TRUE(registry_->RegisterPolicySet(s)); }

  // An entry recorded by some other part of the server.
  audit::AuditEntry record(bool allowed, std::string action = "auth.decision",
                           audit::Severity severity = audit::kSeverityLow) {
    auto e = audit::NewAuditEntry("", "", {}, "api", allowed, qmhub::Duration{0}, {},
                                  audit::kEnforcementModeEnforce, severity, "bob",
                                  std::move(action), {});
    EXPECT_TRUE(e) << errText(e);
    EXPECT_TRUE(store_->Store(Context(), *e));
    return *e;
  }
  int64_t stored(const std::string& action) {
    audit::AuditQuery q;
    q.Action = action;
    auto n = store_->Count(Context(), q);
    EXPECT_TRUE(n) << errText(n);
    return n ? *n : -1;
  }

  qmhub::testing::TempDir dir_;
  std::unique_ptr<state::Store> state_;
  std::shared_ptr<audit::AuditStore> store_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<ReportGenerator> reports_;
  std::shared_ptr<KeepingAuditor> auditor_;
};

}  // namespace qmhub::policy::testing
