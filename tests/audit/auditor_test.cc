// The auditors: the ring, the fan-out, the entry counter, the store auditor
// and the chain startAudit builds over a real state store.

#include "audit/auditor.h"

#include <gtest/gtest.h>

#include <sstream>

#include "dbutil/flush_testing.h"
#include "dbutil/sqlite.h"
#include "metrics/registry.h"
#include "state/store_fixture.h"

namespace qmhub::audit {
namespace {

// Fills in what the tests do not care about and leaves action, policy and decision open. It
// returns a value, so it cannot use ASSERT; a failed build is reported and an empty entry
// returned.
AuditEntry entry(std::string action, std::string policy = "", bool allowed = true) {
  auto e = NewAuditEntry("", std::move(policy), PolicyType{}, "rpc", allowed, Duration{0}, {},
                         kEnforcementModeAudit, kSeverityLow, "alice", std::move(action), {});
  EXPECT_TRUE(e) << e.error().message();
  return e ? *e : AuditEntry{};
}

// Reduces entries to their actions, keeping the order, so that a whole buffer compares in one
// line.
std::vector<std::string> actions(const std::vector<AuditEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Action);
  return out;
}

// The value of one exposed series, or "" when it is not there.
std::string valueOf(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The added space ends the match at the full series name: for series "x" the line "x 4" yields
    // "4", while "xy 4" is passed over. Labels must be written in the order of the exposed text.
    if (line.starts_with(series + " ")) return line.substr(series.size() + 1);
  }
  return "";
}

// Leaves out the standard collectors, so the registry starts without their series.
metrics::Registry quietRegistry() {
  return metrics::NewRegistry({.logger = logging::Logger::Discard(), .skip_collectors = true});
}

TEST(BufferedAuditorTest, KeepsTheNewestEntriesOldestFirst) {
  struct Case {
    int64_t capacity;
    int emitted;
    std::vector<std::string> held;
  };
  // Covers an empty, part-filled, exactly full and wrapped ring. With capacity 3 and 7 entries the
  // ring wraps twice: e1 to e4 are overwritten and e5, e6, e7 remain, read from the oldest.
  const Case cases[] = {
      {3, 0, {}},
      {3, 2, {"e1", "e2"}},
      {3, 3, {"e1", "e2", "e3"}},
      {3, 5, {"e3", "e4", "e5"}},
      {3, 7, {"e5", "e6", "e7"}},
      {1, 3, {"e3"}},
  };
  Context ctx;
  for (const auto& c : cases) {
    auto ring = NewBufferedAuditor(c.capacity);
    ASSERT_TRUE(ring) << ring.error().message();
    for (int i = 1; i <= c.emitted; ++i) (*ring)->Emit(ctx, entry("e" + std::to_string(i)));
    EXPECT_EQ(actions((*ring)->Snapshot()), c.held) << c.capacity << "/" << c.emitted;
    // Len counts the entries held, not those emitted, so it stops growing at the capacity.
    EXPECT_EQ((*ring)->Len(), static_cast<int64_t>(c.held.size()));
    EXPECT_EQ((*ring)->Capacity(), c.capacity);
  }
}

TEST(BufferedAuditorTest, RefusesACapacityBelowOne) {
  for (int64_t capacity : {0, -1}) {
    auto ring = NewBufferedAuditor(capacity);
    ASSERT_FALSE(ring);
    // The error is checked both by kind, which callers can test for, and by its full text, which
    // includes the refused value.
    EXPECT_TRUE(Is(ring.error(), kErrBufferUnusable));
    EXPECT_EQ(ring.error().message(),
              "audit: audit buffer is unusable: capacity must be > 0, got " +
                  std::to_string(capacity));
  }
}

TEST(MultiAuditorTest, HandsEveryEntryToEachMemberInOrder) {
  auto first = *NewBufferedAuditor(4);
  auto second = *NewBufferedAuditor(4);
  // A member that records what the first one held when it was called.
  struct Witness : Auditor {
    std::shared_ptr<BufferedAuditor> before;
    std::vector<int64_t> seen;
    // Reads the length of the first ring at the moment of the call, which reveals whether that
    // member was served earlier.
    void Emit(const Context&, const AuditEntry&) override { seen.push_back(before->Len()); }
  };
  auto witness = std::make_shared<Witness>();
  witness->before = first;
  // The null member is counted by Len, giving 4, but skipped by Emit, and the members after it are
  // still served.
  MultiAuditor multi({first, nullptr, witness, second});
  EXPECT_EQ(multi.Len(), 4);
  Context ctx;
  multi.Emit(ctx, entry("a"));
  multi.Emit(ctx, entry("b"));
  EXPECT_EQ(actions(first->Snapshot()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(actions(second->Snapshot()), (std::vector<std::string>{"a", "b"}));
  // The first ring already holds the current entry at each call. Had the witness been called
  // before it, this would read 0, 1.
  EXPECT_EQ(witness->seen, (std::vector<int64_t>{1, 2}));
}

TEST(AuditMetricsTest, CountsByPolicyAndDecision) {
  auto reg = quietRegistry();
  auto m = NewMetrics(&reg);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE(*m);
  const auto defs = reg.Definitions();
  // at() throws when the metric is not registered, so a missing definition fails the test here.
  const auto& def = defs.at("qmhub_audit_entries_total");
  EXPECT_EQ(def.Help, "Audit-log entries written, by policy name and decision (allowed=true|false).");
  EXPECT_EQ(def.Labels, (std::vector<std::string>{"policy", "allowed"}));

  auto ring = *NewBufferedAuditor(10);
  MeasuringAuditor measuring(ring, *m);
  Context ctx;
  // An empty policy name is counted under "_unspecified". The four entries fall into three series
  // with the values 1, 1 and 2.
  measuring.Emit(ctx, entry("x", "", false));
  measuring.Emit(ctx, entry("x", "p", true));
  measuring.Emit(ctx, entry("x", "p", false));
  measuring.Emit(ctx, entry("x", "p", false));
  const std::string text = reg.Gatherer().Expose();
  // The definition lists policy before allowed, but the exposed text sorts labels by name, so
  // allowed comes first in the series looked up.
  EXPECT_EQ(valueOf(text, R"(qmhub_audit_entries_total{allowed="false",policy="_unspecified"})"),
            "1")
      << text;
  EXPECT_EQ(valueOf(text, R"(qmhub_audit_entries_total{allowed="true",policy="p"})"), "1");
  EXPECT_EQ(valueOf(text, R"(qmhub_audit_entries_total{allowed="false",policy="p"})"), "2");
  // Counting does not filter: allowed and denied entries alike reach the inner auditor.
  EXPECT_EQ(ring->Len(), 4);
}

TEST(AuditMetricsTest, AbsentRegistryOrMetricsOnlyForwards) {
  auto none = NewMetrics(nullptr);
  ASSERT_TRUE(none);
  // Without a registry the call succeeds with a null pointer, which MeasuringAuditor accepts as
  // "do not count".
  EXPECT_FALSE(*none);
  auto ring = *NewBufferedAuditor(2);
  MeasuringAuditor measuring(ring, nullptr);
  measuring.Emit(Context{}, entry("a"));
  EXPECT_EQ(actions(ring->Snapshot()), (std::vector<std::string>{"a"}));
  MeasuringAuditor hollow(nullptr, nullptr);
  hollow.Emit(Context{}, entry("a"));  // neither inner nor metrics: nothing happens
}

TEST(AuditMetricsTest, ARegistrationFailureIsNamed) {
  auto reg = quietRegistry();
  // Takes the metric's name first, so the registration inside NewMetrics collides with it.
  ASSERT_TRUE(reg.NewCounter({.Name = "qmhub_audit_entries_total", .Help = "taken"}));
  auto m = NewMetrics(&reg);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("audit: register entries metric: "))
      << m.error().message();
}

TEST(StoreAuditorTest, AbsentAuditorOrStoreDoNothing) {
  // The free function accepts a null auditor and reports zero, so a caller need not check whether
  // auditing runs.
  EXPECT_EQ(FailedStores(nullptr), 0);
  StoreAuditor a(nullptr, logging::Logger::Discard());
  a.Emit(Context{}, AuditEntry{});
  // Having no store is not a failed write, so the entry just emitted is not counted.
  EXPECT_EQ(a.FailedStores(), 0);
}

TEST(StartAuditTest, WithoutAStateStoreThereIsNoRuntime) {
  auto writer = std::make_shared<logging::MemoryWriter>();
  auto log = logging::New("info", "logfmt", writer);
  ASSERT_TRUE(log);
  auto rt = startAudit(Context{}, nullptr, nullptr, &*log);
  ASSERT_TRUE(rt) << rt.error().message();
  // The result holds an optional: the call itself succeeded, but there is no runtime in it.
  // Exactly one log line tells why.
  EXPECT_FALSE(rt->has_value());
  ASSERT_EQ(writer->Lines().size(), 1u);
  EXPECT_NE(writer->Lines()[0].find("audit: state store is nil; skipping"), std::string::npos);
}

// Runs startAudit over the state store of each dialect and keeps the metrics registry and the log
// at hand, so a test can follow one entry through all its destinations.
class AuditChainTest : public state::testing::DialectStoreTest {
 protected:
  void SetUp() override {
    DialectStoreTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function. Without this
    // check the code below would go on to use a store that may not exist.
    if (IsSkipped() || HasFatalFailure()) return;
    auto m = NewMetrics(&reg_);
    ASSERT_TRUE(m) << m.error().message();
    auto log = logging::New("info", "logfmt", writer_);
    ASSERT_TRUE(log);
    auto rt = startAudit(ctx(), &store(), *m, &*log);
    ASSERT_TRUE(rt) << rt.error().message();
    ASSERT_TRUE(rt->has_value());
    rt_ = std::move(**rt);
  }

  metrics::Registry reg_ = quietRegistry();
  std::shared_ptr<logging::MemoryWriter> writer_ = std::make_shared<logging::MemoryWriter>();
  // Declared last and so destroyed first, while the registry and the log writer still exist.
  auditRuntime rt_;
};

TEST_P(AuditChainTest, EntriesAreCountedStoredAndKept) {
  ASSERT_TRUE(rt_.FanOut && rt_.Store && rt_.StoreAuditor && rt_.Buffer);
  EXPECT_EQ(rt_.Buffer->Capacity(), 1000);
  const AuditEntry e = entry("rpc.call", "", false);
  rt_.FanOut->Emit(ctx(), e);

  // Read back at once, without polling, because Emit has stored the entry by the time it returns.
  auto stored = rt_.Store->Get(ctx(), e.ID);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->Action, "rpc.call");
  EXPECT_EQ(actions(rt_.Buffer->Snapshot()), (std::vector<std::string>{"rpc.call"}));
  EXPECT_EQ(rt_.StoreAuditor->FailedStores(), 0);
  // The writer has been attached since SetUp, so this also shows that a normal start logs nothing
  // at info level or above.
  EXPECT_TRUE(writer_->Lines().empty());
  EXPECT_EQ(valueOf(reg_.Gatherer().Expose(),
                    R"(qmhub_audit_entries_total{allowed="false",policy="_unspecified"})"),
            "1");
}

// Emit returns once the entry is committed; on SQLite its flush to disk
// is left to the store, and the caller's next durable write waits for it.
TEST_P(AuditChainTest, AnEntryIsCommittedWhenEmitReturnsAndFlushedBehind) {
  // The flush behind the commit exists on SQLite only, so the cast selects that dialect and the
  // other is skipped.
  auto* sqlite = dynamic_cast<dbutil::SQLiteDB*>(&db());
  if (sqlite == nullptr) GTEST_SKIP() << "PostgreSQL commits are durable when they return";
  qmhub::testing::FlushGate gate(*sqlite);
  const AuditEntry e = entry("rpc.call");
  rt_.FanOut->Emit(ctx(), e);  // returns while the flush is held
  // The row can be read although its flush is still held, so being committed and being on disk are
  // separate steps here.
  EXPECT_TRUE(rt_.Store->Get(ctx(), e.ID));
  ASSERT_TRUE(gate.WaitCalls(1));
  // The flush ran on another thread, so the caller of Emit does not pay for it.
  EXPECT_FALSE(gate.Threads().contains(std::this_thread::get_id()));
  std::atomic<bool> written{false};
  // This write has to wait for the held flush, so it needs its own thread; on the test's thread it
  // would block before the gate could be opened.
  std::jthread next([&] {
    EXPECT_TRUE(db().Exec(ctx(), "UPDATE audit_entries SET action = 'rpc.done' WHERE id = ?",
                          {e.ID}));
    written = true;
  });
  // Gives a write that wrongly ignores the flush time to finish. A write that waits as it should
  // passes however long the pause is.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(written.load()) << "a later write returned before the flush before it";
  // The gate must open before the join, since the thread cannot finish until the flush is
  // released.
  gate.Open();
  next.join();
  EXPECT_EQ(rt_.StoreAuditor->FailedStores(), 0);
}

TEST_P(AuditChainTest, ARefusedEntryIsCountedLoggedAndStillKept) {
  AuditEntry bad = entry("rpc.call");
  bad.Timestamp = Time{};  // the store refuses an entry without a time
  rt_.FanOut->Emit(ctx(), bad);

  // One refused entry takes different paths: the store auditor counts a failure and no row is
  // written, while the ring and the metric still receive it.
  EXPECT_EQ(rt_.StoreAuditor->FailedStores(), 1);
  EXPECT_EQ(cell("SELECT COUNT(*) FROM audit_entries").int_value(), 0);
  EXPECT_EQ(actions(rt_.Buffer->Snapshot()), (std::vector<std::string>{"rpc.call"}));
  const auto lines = writer_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("audit: StoreAuditor.Emit dropped entry"), std::string::npos);
  EXPECT_NE(lines[0].find("entry_id=" + bad.ID), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("action=rpc.call"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("error="), std::string::npos) << lines[0];
  // The metric counts entries emitted, not rows stored, so it reads 1 while the table is empty.
  EXPECT_EQ(valueOf(reg_.Gatherer().Expose(),
                    R"(qmhub_audit_entries_total{allowed="true",policy="_unspecified"})"),
            "1");

  // The runtime's stop leaves the state store open.
  rt_.Stop();
  rt_.FanOut->Emit(ctx(), entry("after.stop"));
  // The single row is "after.stop", as the refused entry never got one. Emitting after Stop still
  // writes through the open store.
  EXPECT_EQ(cell("SELECT COUNT(*) FROM audit_entries").int_value(), 1);
}

// The TEST_P cases above run only once they are instantiated, which this does for the store
// dialects.
QMHUB_STORE_DIALECTS(AuditChainTest);

}  // namespace
}  // namespace qmhub::audit
