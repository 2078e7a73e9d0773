// State runs and their results, run on both dialects.

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "state/columns.h"
#include "state/record_fixture.h"

namespace qmhub::state {
namespace {

using testing::RecordStoreTest;

// Checks how a store keeps runs and their per-declaration results: creating, reading back,
// finalising, listing, deleting old runs, and failing runs that were left unfinished. The helpers
// build a minimal running record and push it through the store, so a test sets just the fields it
// is about. The order of calls is run first, then its results, then the end data, because a result
// needs an existing run. Most checks read back through the store, while raw SQL serves where the
// store's own calls cannot show or create a row state. Where the dialects differ, the test
// branches on postgres().
class StateRunTest : public RecordStoreTest {
 protected:
  static StateRunRecord run(const std::string& id, Time started = kT0) {
    StateRunRecord r;
    r.ID = id;
    r.Mode = "apply";
    r.Source = "git";
    r.AgentID = "ag1";
    r.StartedAt = started;
    r.Status = "running";
    return r;
  }
  // The optional check, apply and test flags stay unset here, which lets the round trip tell "not
  // recorded" from false.
  static StateRunResultRecord result(const std::string& decl, Time started = kT0) {
    StateRunResultRecord r;
    r.DeclID = decl;
    r.Module = "file";
    r.Outcome = "changed";
    r.StartedAt = started;
    return r;
  }
  void add(const StateRunRecord& r) { ok(store().CreateStateRun(ctx(), &r), r.ID); }
  void addResult(const std::string& run_id, const StateRunResultRecord& r) {
    ok(store().AddStateRunResult(ctx(), run_id, &r), r.DeclID);
  }
  // Leaves the counters at their defaults, so a run ended this way reads back with zero totals
  // even when it has results.
  void finish(const std::string& id, const std::string& status, Time ended) {
    ok(store().FinalizeStateRun(ctx(), id, {.Status = status, .EndedAt = ended}), id);
  }
  std::vector<std::string> list(const StateRunFilter& f) {
    return ids(store().ListStateRuns(ctx(), f));
  }
  // Counts rows over all runs straight from the table. GetStateRun could not show results left
  // behind by a deleted run, because the run itself is gone.
  int64_t results() { return cell("SELECT COUNT(*) FROM state_run_results").int_value(); }
};

TEST_P(StateRunTest, InputErrors) {
  struct Case {
    std::string want;
    Status got;
  };
  StateRunRecord no_id = run("");
  StateRunResultRecord no_decl = result("");
  // This local hides the fixture's ok() for the rest of the test; add() and addResult() still
  // reach it from their own scope.
  StateRunResultRecord ok = result("file:/etc/motd");
  // The calls run while the table is built, before any run exists, so these exact messages come
  // from argument checks and not from a missing "r1".
  const Case cases[] = {
      {"state: CreateStateRun: nil record", store().CreateStateRun(ctx(), nullptr)},
      {"state: CreateStateRun: empty ID", store().CreateStateRun(ctx(), &no_id)},
      {"state: AddStateRunResult: nil record", store().AddStateRunResult(ctx(), "r1", nullptr)},
      {"state: AddStateRunResult: empty runID or DeclID",
       store().AddStateRunResult(ctx(), "", &ok)},
      {"state: AddStateRunResult: empty runID or DeclID",
       store().AddStateRunResult(ctx(), "r1", &no_decl)},
  };
  for (const auto& c : cases) fails(c.got, c.want);
  // An empty status list is an error, not a silent "delete nothing" or "delete every status".
  auto n = store().DeleteStateRunsBefore(ctx(), at(0), {});
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "state: DeleteStateRunsBefore: statuses must be non-empty");
  // Source is a field of the record, yet not a sortable column: the allowed names are a fixed
  // list, not whatever the record holds.
  auto bad = store().ListStateRuns(ctx(), {.SortColumn = "source"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "state: sort column \"source\" not allowed; allowed: [id mode status agent_id "
            "started_at ended_at]");

  // A repeated run id or result, and a result of an unknown run, are
  // database errors, not sentinels.
  add(run("r1"));
  StateRunRecord again = run("r1");
  auto st = store().CreateStateRun(ctx(), &again);
  ASSERT_FALSE(st);
  EXPECT_FALSE(Is(st.error(), kErrDuplicateRecord));
  // Just the prefix is compared, which leaves the text after it free to differ between dialects.
  EXPECT_TRUE(st.error().message().starts_with("state: CreateStateRun: "));
  addResult("r1", ok);
  // The same record fails for two reasons: "r1" already holds a result for this declaration, and
  // "nope" has no run to attach it to.
  for (const char* id : {"r1", "nope"}) {
    st = store().AddStateRunResult(ctx(), id, &ok);
    ASSERT_FALSE(st) << id;
    EXPECT_TRUE(st.error().message().starts_with("state: AddStateRunResult: ")) << id;
  }
}

TEST_P(StateRunTest, RunAndResultsRoundTrip) {
  StateRunRecord r = run("r1");
  r.ClusterID = "c1";
  r.DeclarationsJSON = R"([{"ID":"file:/etc/motd"}])";
  add(r);
  // Has neither declarations nor results, to show what an empty run reads back as.
  add(run("bare"));

  // Added first though it starts last, so insertion order cannot pass for the sorted order.
  StateRunResultRecord late = result("b", at(2000));
  // An explicit false must come back as false and not as unset.
  late.CheckMatches = false;
  late.ApplyChanged = true;
  late.TestResult = true;
  late.CheckDiff = "-a\n+b";
  late.ApplyDiff = "diff";
  late.ApplyComment = "written";
  late.ErrorMessage = "none";
  late.DurationMS = 42;
  // The run id passed to AddStateRunResult wins over the one in the record; the read below expects
  // "r1".
  late.RunID = "ignored";
  addResult("r1", late);
  addResult("r1", result("z", at(1000)));
  addResult("r1", result("a", at(1000)));
  // Inside one second: the whole second comes before its fractions.
  addResult("r1", result("y", at(1500)));

  auto got = store().GetStateRun(ctx(), "r1");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Run.ClusterID, "c1");
  EXPECT_EQ(got->Run.Source, "git");
  EXPECT_EQ(got->Run.StartedAt, kT0);
  EXPECT_TRUE(got->Run.EndedAt.IsZero());
  // Postgres returns the JSON in its own spacing, with a blank after the colon, while the other
  // dialect returns the text as written.
  EXPECT_EQ(got->Run.DeclarationsJSON,
            postgres() ? R"([{"ID": "file:/etc/motd"}])" : R"([{"ID":"file:/etc/motd"}])");
  std::vector<std::string> order;
  for (const auto& res : got->Results) order.push_back(res.DeclID);
  // Sorted by start time, then by declaration id: "a" and "z" share at(1000) and were added as z,
  // a; then come "y" at 1500 and "b" at 2000.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "z", "y", "b"}));
  const auto& b = got->Results.back();
  EXPECT_EQ(b.RunID, "r1");
  EXPECT_EQ(b.CheckMatches, false);
  EXPECT_EQ(b.ApplyChanged, true);
  EXPECT_EQ(b.TestResult, true);
  EXPECT_EQ(b.CheckDiff, "-a\n+b");
  EXPECT_EQ(b.ApplyDiff, "diff");
  EXPECT_EQ(b.ApplyComment, "written");
  EXPECT_EQ(b.ErrorMessage, "none");
  EXPECT_EQ(b.StartedAt, at(2000));
  EXPECT_EQ(b.DurationMS, 42);
  const auto& a = got->Results.front();
  EXPECT_EQ(a.CheckMatches, std::nullopt);
  EXPECT_EQ(a.ApplyChanged, std::nullopt);
  EXPECT_EQ(a.TestResult, std::nullopt);

  if (!postgres()) {
    // Set by raw SQL, as the record's flag can hold no such value. Reading has to treat 2 as true,
    // so a comparison with 1 would break this.
    exec("UPDATE state_run_results SET check_matches = 2 WHERE decl_id = 'a'");
    // Replaces the results that the references a and b point into, so neither may be used from
    // here on.
    got = store().GetStateRun(ctx(), "r1");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Results.front().CheckMatches, true);
  }

  auto bare = store().GetStateRun(ctx(), "bare");
  ASSERT_TRUE(bare.has_value()) << bare.error().message();
  // Declarations left empty on create read back as an empty JSON array, not as an empty string.
  EXPECT_EQ(bare->Run.DeclarationsJSON, "[]");
  EXPECT_TRUE(bare->Results.empty());

  // Finalising sets only the end data.
  auto st = store().FinalizeStateRun(ctx(), "r1",
                                     {.Status = "completed",
                                      .EndedAt = at(3000),
                                      .ErrorMessage = "e",
                                      .Total = 4,
                                      .Changed = 1,
                                      .Unchanged = 2,
                                      .Failed = 3,
                                      .Skipped = 4,
                                      .Drifted = 5});
  ASSERT_TRUE(st) << st.error().message();
  got = store().GetStateRun(ctx(), "r1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Run.Status, "completed");
  EXPECT_EQ(got->Run.EndedAt, at(3000));
  EXPECT_EQ(got->Run.ErrorMessage, "e");
  // Counters are stored as given. The five after Total add up to 15 against a Total of 4, so
  // finalising neither derives nor cross-checks them.
  EXPECT_EQ(got->Run.Total, 4);
  EXPECT_EQ(got->Run.Changed, 1);
  EXPECT_EQ(got->Run.Unchanged, 2);
  EXPECT_EQ(got->Run.Failed, 3);
  EXPECT_EQ(got->Run.Skipped, 4);
  EXPECT_EQ(got->Run.Drifted, 5);
  EXPECT_EQ(got->Run.Mode, "apply");
  EXPECT_EQ(got->Run.ClusterID, "c1");
  EXPECT_EQ(got->Run.StartedAt, kT0);

  // Finalising an unknown run is an error too, not an update that quietly touches no row. The
  // read's error is wrapped in a Status so both share one check.
  for (Status s : {store().FinalizeStateRun(ctx(), "nope", {.Status = "failed"}),
                   Status(Unexpected(store().GetStateRun(ctx(), "nope").error()))}) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().sentinel(), &kErrNotFound);
  }
}

TEST_P(StateRunTest, PostgresRefusesDeclarationsThatAreNotJSON) {
  StateRunRecord r = run("r1");
  r.DeclarationsJSON = "not json";
  auto st = store().CreateStateRun(ctx(), &r);
  // The text is checked as JSON on Postgres alone; the other dialect stores the run.
  EXPECT_EQ(st.has_value(), !postgres());
}

TEST_P(StateRunTest, ListFilters) {
  StateRunRecord a = run("a", at(0));
  StateRunRecord b = run("b", at(1000));
  b.Mode = "check";
  StateRunRecord c = run("c", at(2000));
  c.AgentID = "ag2";
  c.Status = "completed";
  StateRunRecord d = run("d", at(3000));
  for (const auto& r : {a, b, c, d}) add(r);

  struct Case {
    const char* name;
    // Fields left out do not restrict the list.
    StateRunFilter filter;
    std::vector<std::string> want;
  };
  // Without a sort column the newest run comes first; naming one sorts ascending, even for
  // started_at. The window from 1000 to 3000 keeps b, which lies on the lower bound, and drops d,
  // which lies on the upper. Offset 1 by id skips a.
  const Case cases[] = {
      {"all, newest first", {}, {"d", "c", "b", "a"}},
      {"oldest first", {.SortColumn = "started_at"}, {"a", "b", "c", "d"}},
      {"agent", {.AgentID = "ag2"}, {"c"}},
      {"mode", {.Mode = "check"}, {"b"}},
      {"status", {.Status = "completed"}, {"c"}},
      {"after inclusive, before exclusive", {.After = at(1000), .Before = at(3000)}, {"c", "b"}},
      // b's whole second lies before the fractional bound of that second.
      {"before within a second", {.Before = at(1500)}, {"b", "a"}},
      {"offset without limit", {.Offset = 1, .SortColumn = "id"}, {"b", "c", "d"}},
      {"nothing", {.AgentID = "nobody"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(list(c.filter), c.want) << c.name;
}

TEST_P(StateRunTest, DeleteBeforeCascadesAndKeepsUnendedRuns) {
  const Time cutoff = at(10'000);
  struct Run {
    const char* id;
    const char* status;
    Time ended;  // zero: never finalised with an end
    bool deleted;
  };
  // A run goes only if its status is listed and it ended strictly before the cutoff. "no-end" has
  // a listed status but a zero end time, which must not count as an early one.
  const Run runs[] = {
      {"done-early", "completed", at(1000), true},
      {"failed-early", "failed", at(9500), true},
      {"done-at-cutoff", "completed", cutoff, false},
      {"done-late", "completed", at(11'000), false},
      {"cancelled-early", "cancelled", at(1000), false},
      {"no-end", "completed", Time{}, false},
      {"running", "running", Time{}, false},
  };
  for (const auto& r : runs) {
    add(run(r.id));
    addResult(r.id, result("d1"));
    addResult(r.id, result("d2"));
    // "no-end" is finalised with a zero time, whereas "running" is never finalised at all.
    if (std::string_view(r.id) != "running") finish(r.id, r.status, r.ended);
  }
  auto n = store().DeleteStateRunsBefore(ctx(), cutoff, {"completed", "failed"});
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 2);
  for (const auto& r : runs) {
    auto got = store().GetStateRun(ctx(), r.id);
    EXPECT_EQ(got.has_value(), !r.deleted) << r.id;
  }
  // Seven runs less two deleted leave five, with two results each: 10 rows. A new row marked
  // deleted changes this 2 and the expected count above.
  EXPECT_EQ(results(), 2 * static_cast<int64_t>(std::size(runs) - 2));
}

// A server that starts again ends the runs it left "running": only those
// of the node named (or of every node), each declaration without a result
// failed, the run failed with an end time, the error text and the counters
// of its results; runs that ended, and other nodes' runs, stay as they are.
TEST_P(StateRunTest, InterruptedRunsOfOneNodeEndFailed) {
  // Four entries but three distinct ids, as "cmd:b" is repeated; the totals below count it once.
  const std::string decls =
      R"([{"ID":"cmd:a","Module":"cmd"},{"ID":"cmd:b","Module":"cmd"},)"
      R"({"ID":"file:c","Module":"file"},{"ID":"cmd:b","Module":"cmd"}])";
  auto runOf = [&](const std::string& id, const std::string& node, const std::string& text) {
    StateRunRecord r = run(id);
    r.NodeID = node;
    r.DeclarationsJSON = text;
    return r;
  };
  add(runOf("mine", "n1", decls));
  addResult("mine", result("cmd:a"));  // changed
  // Valid JSON, but an object and not a list. The run must still end as failed, with no results
  // and zero counters.
  add(runOf("mine-no-list", "n1", R"({"ID":"cmd:a"})"));
  add(runOf("mine-done", "n1", decls));
  finish("mine-done", "completed", at(500));
  add(runOf("other", "n2", decls));
  // An empty node id matches no named node, so this run ends only when every node is asked for.
  add(runOf("legacy", "", R"([{"ID":"cmd:a","Module":"cmd"}])"));
  const std::string stopped = "server stopped during the run";

  struct Want {
    std::string id;
    std::string status;
    Time ended;
    std::string error;
    int64_t total, changed, failed;
    // Each result as "decl_id outcome error".
    std::vector<std::string> results;
  };
  struct Case {
    std::string name;
    // Unset means every node.
    std::optional<std::string> node;
    Time now;
    // Ids as returned, in order: "legacy" comes before "other" although it was added later.
    std::vector<std::string> ended;
    std::vector<Want> want;
  };
  // The cases share one database and depend on their order. In the first, "mine" has one changed
  // result and gains failed ones for cmd:b and file:c: total 3, changed 1, failed 2. The second
  // finds it ended and must leave at(9000) in place. The last finds just "legacy" and "other"
  // still running.
  const Case cases[] = {
      {"this node's running runs",
       "n1",
       at(9000),
       {"mine", "mine-no-list"},
       {
           {"mine",
            "failed",
            at(9000),
            stopped,
            3,
            1,
            2,
            {"cmd:a changed ", "cmd:b failed " + stopped, "file:c failed " + stopped}},
           {"mine-no-list", "failed", at(9000), stopped, 0, 0, 0, {}},
           {"mine-done", "completed", at(500), "", 0, 0, 0, {}},
           {"other", "running", Time(), "", 0, 0, 0, {}},
           {"legacy", "running", Time(), "", 0, 0, 0, {}},
       }},
      {"again: nothing left", "n1", at(9500), {}, {{"mine", "failed", at(9000), stopped, 3, 1, 2, {}}}},
      {"a node without runs", "n3", at(9500), {}, {{"other", "running", Time(), "", 0, 0, 0, {}}}},
      {"every node",
       std::nullopt,
       at(10000),
       {"legacy", "other"},
       {
           {"other", "failed", at(10000), stopped, 3, 0, 3, {}},
           {"legacy", "failed", at(10000), stopped, 1, 0, 1, {"cmd:a failed " + stopped}},
           {"mine-done", "completed", at(500), "", 0, 0, 0, {}},
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ended = store().FailInterruptedStateRuns(
        ctx(), {.NodeID = c.node, .EndedAt = c.now, .ErrorMessage = stopped});
    ASSERT_TRUE(ended.has_value()) << ended.error().message();
    EXPECT_EQ(*ended, c.ended);
    for (const auto& w : c.want) {
      SCOPED_TRACE(w.id);
      auto got = store().GetStateRun(ctx(), w.id);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->Run.Status, w.status);
      EXPECT_EQ(got->Run.EndedAt, w.ended);
      EXPECT_EQ(got->Run.ErrorMessage, w.error);
      EXPECT_EQ(got->Run.Total, w.total);
      EXPECT_EQ(got->Run.Changed, w.changed);
      EXPECT_EQ(got->Run.Failed, w.failed);
      // An empty list means "not compared", not "no results": "other" ends with three failed ones,
      // checked through its counters alone.
      if (w.results.empty()) continue;
      std::vector<std::string> results;
      for (const auto& r : got->Results) {
        results.push_back(r.DeclID + " " + r.Outcome + " " + r.ErrorMessage);
        // The failed results here are those the store added itself: they start at the given end
        // time, last 0 ms and carry the declaration's module, such as "cmd" for "cmd:b".
        if (r.Outcome == "failed") {
          EXPECT_EQ(r.StartedAt, c.now);
          EXPECT_EQ(r.DurationMS, 0);
          EXPECT_EQ(r.Module, r.DeclID.substr(0, r.DeclID.find(':')));
        }
      }
      EXPECT_EQ(results, w.results);
    }
  }
  // Failing a run leaves its node id in place.
  auto other = store().GetStateRun(ctx(), "other");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->Run.NodeID, "n2");

  // No run of n1 is still running by now, so the error comes from the missing end time and not
  // from any row.
  auto zero = store().FailInterruptedStateRuns(ctx(), {.NodeID = "n1", .ErrorMessage = stopped});
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "state: FailInterruptedStateRuns: EndedAt is required");
}

QMHUB_STORE_DIALECTS(StateRunTest);

}  // namespace
}  // namespace qmhub::state
