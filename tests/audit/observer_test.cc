// The state-apply observer: what it tells the observer it wraps, and the
// audit entry it writes for each finished declaration.

#include "audit/observer.h"

#include <gtest/gtest.h>

namespace qmhub::audit {
namespace {

using statemgmt::DeclarationResult;
using statemgmt::Outcome;

// A fixed start time lets the tests compare timestamps exactly, which would not be possible with
// the time at which the entry is built.
const Time kStart = Time::Date(2026, 3, 4, 5, 6, 7);

// Records every call and, on Done, how many entries the ring held then.
struct Recorder : statemgmt::RunObserver {
  // This is the same ring that the observer under test writes to, so its length during a call
  // shows whether the entry had been added yet. Without a ring the recorded length is -1.
  std::shared_ptr<BufferedAuditor> ring;
  std::vector<std::string> calls;
  void Change(const Context&, const statemgmt::Declaration& d,
              const statemgmt::StateResult&) override {
    calls.push_back("change " + d.ID);
  }
  void Done(const Context&, const DeclarationResult& r) override {
    calls.push_back("done " + r.DeclID + " held " + std::to_string(ring ? ring->Len() : -1));
  }
  void Drift(const Context&, const statemgmt::Declaration& d,
             const statemgmt::ModuleCheckResult&) override {
    calls.push_back("drift " + d.ID);
  }
  void Skip(const Context&, const statemgmt::Declaration& d, const qmhub::Error&) override {
    calls.push_back("skip " + d.ID);
  }
  void Start(const Context&, const statemgmt::Declaration& d) override {
    calls.push_back("start " + d.ID);
  }
};

statemgmt::StateResult applied(bool success, bool changed) {
  statemgmt::StateResult r;
  r.Success = success;
  r.Changed = changed;
  return r;
}

// Error and Apply are left unset, and each case adds only what it needs. That matters because the
// entry depends on whether they are present.
DeclarationResult result(Outcome outcome) {
  DeclarationResult r;
  r.DeclID = "file:/etc/motd";
  r.Module = "file";
  r.Outcome = outcome;
  r.StartedAt = kStart;
  r.Duration = 3 * kMillisecond;
  return r;
}

TEST(StateApplyObserverTest, OneEntryPerFinishedDeclaration) {
  struct Case {
    const char* name;
    DeclarationResult in;
    bool allowed;
    Severity severity;
    Metadata metadata;
    std::vector<std::string> violations;  // messages; rule state.apply, high
  };
  // The error text becomes the message of a violation, and the apply result supplies the "changed"
  // key in the metadata, here "false".
  auto failed = result(Outcome::kFailed);
  failed.Error = Error("apply: permission denied");
  failed.Apply = applied(false, false);
  auto changed = result(Outcome::kChanged);
  changed.Apply = applied(true, true);
  auto unchanged = result(Outcome::kUnchanged);
  unchanged.Apply = applied(true, false);
  // There is no apply result, so the metadata has no "changed" key. The error still becomes a
  // violation, although the entry itself stays allowed and low.
  auto skipped = result(Outcome::kSkipped);
  skipped.Error = Error("skipped: an earlier declaration failed");
  // Compensated adds its own metadata key. CompensateError does not reach the entry: with no Error
  // set, the expected violations are empty even though the outcome is failed.
  auto compensated = result(Outcome::kFailed);
  compensated.Compensated = true;
  compensated.CompensateError = Error("not recorded");
  auto drifted = result(Outcome::kDriftDetected);

  // Three inputs act independently. The outcome decides allowed and severity, and of the outcomes
  // here only failed gives denied and high; Error decides whether there is a violation; Apply
  // decides whether "changed" is written.
  const Case cases[] = {
      {"failed",
       failed,
       false,
       kSeverityHigh,
       {{"decl_id", "file:/etc/motd"}, {"outcome", "failed"}, {"changed", "false"}},
       {"apply: permission denied"}},
      {"changed",
       changed,
       true,
       kSeverityLow,
       {{"decl_id", "file:/etc/motd"}, {"outcome", "changed"}, {"changed", "true"}},
       {}},
      {"unchanged",
       unchanged,
       true,
       kSeverityLow,
       {{"decl_id", "file:/etc/motd"}, {"outcome", "unchanged"}, {"changed", "false"}},
       {}},
      {"skipped with an error",
       skipped,
       true,
       kSeverityLow,
       {{"decl_id", "file:/etc/motd"}, {"outcome", "skipped"}},
       {"skipped: an earlier declaration failed"}},
      {"compensated",
       compensated,
       false,
       kSeverityHigh,
       {{"decl_id", "file:/etc/motd"}, {"outcome", "failed"}, {"compensated", "true"}},
       {}},
      {"drift",
       drifted,
       true,
       kSeverityLow,
       {{"decl_id", "file:/etc/motd"}, {"outcome", "drift-detected"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new ring for each case means held[0] can only be the entry made from this case.
    auto ring = *NewBufferedAuditor(4);
    StateApplyObserver obs(nullptr, ring);
    obs.Done(Context{}, c.in);
    auto held = ring->Snapshot();
    ASSERT_EQ(held.size(), 1u);
    const AuditEntry& e = held[0];
    EXPECT_TRUE(e.Validate()) << e.Validate().error().message();
    EXPECT_EQ(e.Action, "state.apply");
    EXPECT_EQ(e.ResourceType, "file");
    EXPECT_EQ(e.Allowed, c.allowed);
    EXPECT_EQ(e.Severity, c.severity);
    EXPECT_EQ(e.EnforcementMode, kEnforcementModeAudit);
    EXPECT_EQ(e.Duration, 3 * kMillisecond);
    // The entry carries the time the declaration started, not the time Done was called.
    EXPECT_EQ(e.Timestamp, kStart);
    EXPECT_EQ(e.User, "");
    // These entries come from no policy, so all three policy fields stay empty, which Validate
    // accepts.
    EXPECT_EQ(e.PolicyID, "");
    EXPECT_EQ(e.PolicyName, "");
    EXPECT_TRUE(e.PolicyType.empty());
    EXPECT_EQ(e.Metadata, c.metadata);
    // This has to stop the test on a mismatch, because the loop below indexes the entry's
    // violations by the expected count.
    ASSERT_EQ(e.Violations.size(), c.violations.size());
    for (size_t i = 0; i < c.violations.size(); ++i) {
      // The fields not set here stay at their defaults, so the comparison also proves that path,
      // expected, actual and remediation are empty. The violation is high even where the entry is
      // only low, as in the skipped case.
      Violation want;
      want.Rule = "state.apply";
      want.Message = c.violations[i];
      want.Severity = kSeverityHigh;
      EXPECT_EQ(e.Violations[i], want);
    }
  }
}

TEST(StateApplyObserverTest, WithoutAStartTimeTheEntryIsStampedWhenBuilt) {
  auto ring = *NewBufferedAuditor(1);
  StateApplyObserver obs(nullptr, ring);
  auto r = result(Outcome::kSkipped);
  // A zero start time makes the observer keep the time at which the entry is built. The two clock
  // readings around Done bound it, and either bound may be equal.
  r.StartedAt = Time{};
  const Time before = Time::Now();
  obs.Done(Context{}, r);
  const Time after = Time::Now();
  auto held = ring->Snapshot();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_FALSE(held[0].Timestamp.Before(before));
  EXPECT_FALSE(held[0].Timestamp.After(after));
}

TEST(StateApplyObserverTest, TheInnerObserverHearsEveryCallFirst) {
  auto ring = *NewBufferedAuditor(4);
  Recorder inner;
  inner.ring = ring;
  StateApplyObserver obs(&inner, ring);
  // The module and the name combine into the id "file:/etc/motd", the same text that result()
  // uses, so all recorded calls name one declaration.
  auto decl = statemgmt::NewDeclaration("file", "/etc/motd", "present");
  Context ctx;
  obs.Start(ctx, *decl);
  obs.Drift(ctx, *decl, {.Matches = false, .Diff = "content"});
  obs.Change(ctx, *decl, applied(true, true));
  obs.Done(ctx, result(Outcome::kChanged));
  obs.Skip(ctx, *decl, Error("later"));
  // "held 0" is the proof of order: the inner observer's Done ran while the ring was still empty,
  // so the entry was added after it returned.
  EXPECT_EQ(inner.calls, (std::vector<std::string>{"start file:/etc/motd", "drift file:/etc/motd",
                                                   "change file:/etc/motd",
                                                   "done file:/etc/motd held 0",
                                                   "skip file:/etc/motd"}));
  // Only Done produces an entry.
  EXPECT_EQ(ring->Len(), 1);
}

TEST(StateApplyObserverTest, WithoutAnInnerObserverOnlyTheEntryIsMade) {
  auto ring = *NewBufferedAuditor(4);
  StateApplyObserver obs(nullptr, ring);
  auto decl = statemgmt::NewDeclaration("file", "/etc/motd", "present");
  Context ctx;
  // With a null inner observer, each of these calls has nothing to forward to and must return
  // without touching it. None of them adds an entry either.
  obs.Start(ctx, *decl);
  obs.Drift(ctx, *decl, {});
  obs.Change(ctx, *decl, {});
  obs.Skip(ctx, *decl, Error("x"));
  EXPECT_EQ(ring->Len(), 0);
  // A declaration with nothing to do still gets its entry; Done does not filter by outcome.
  obs.Done(ctx, result(Outcome::kNoOp));
  EXPECT_EQ(ring->Len(), 1);
  StateApplyObserver silent(nullptr, nullptr);
  silent.Done(ctx, result(Outcome::kNoOp));  // no auditor: nothing is emitted
}

}  // namespace
}  // namespace qmhub::audit
