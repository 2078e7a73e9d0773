// Agents, commands, batch jobs and API keys, run on both dialects.

#include <gtest/gtest.h>

// Filters and records are written with designated initializers naming only
// the fields a case sets; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "dbutil/db.h"
#include "state/columns.h"
#include "state/record_fixture.h"

namespace qmhub::state {
namespace {

using testing::RecordStoreTest;

// Exercises agents, commands, batch jobs with their per-agent results, and API keys through the
// store's calls, with SQL checks where a read alone would hide what a column holds. The builders
// only fill records in memory; addAgent and addCommand write them. Order matters: an agent must be
// stored before a command or a batch result names it, and a job must be running before it takes
// counted results. Many tests walk a table of cases against one store, so later rows meet what
// earlier rows wrote. The tests reuse ids such as "a1" and "j1", so they rely on not seeing each
// other's rows.
class RecordsTest : public RecordStoreTest {
 protected:
  // Optional fields stay unset, so a test can check how absent values are stored without clearing
  // them first. The hostname follows from the id: "a1" gives "host-a1".
  AgentRecord agent(const std::string& id) {
    AgentRecord a;
    a.ID = id;
    a.Hostname = "host-" + id;
    a.OS = "linux";
    a.Architecture = "amd64";
    a.Status = "connected";
    a.RegisteredAt = kT0;
    return a;
  }
  // Leaving labels out stores an absent map, which is not the same as an empty one. The ASSERT
  // leaves this helper only, so after a failed write the test goes on and tends to fail again at
  // the first command that needs the agent.
  void addAgent(const std::string& id, std::optional<StringMap> labels = std::nullopt) {
    AgentRecord a = agent(id);
    a.Labels = std::move(labels);
    ASSERT_TRUE(store().CreateAgent(ctx(), &a)) << id;
  }
  // Writes nothing and does not check agent_id; an unknown agent shows up only when CreateCommand
  // is refused by the database.
  CommandRecord command(const std::string& id, const std::string& agent_id) {
    CommandRecord c;
    c.ID = id;
    c.AgentID = agent_id;
    c.Command = "uptime";
    c.Status = "pending";
    c.TimeoutSeconds = 30;
    return c;
  }
  // The record is taken by value, so a test can pass the result of command() directly although
  // CreateCommand needs a pointer.
  void addCommand(CommandRecord c) { ASSERT_TRUE(store().CreateCommand(ctx(), &c)) << c.ID; }
  // TotalAgents is 3, so a test that wants a job to end through its counted results has to set a
  // smaller total that its results can reach. The job starts as "pending", in which state counted
  // results are refused.
  BatchJobRecord job(const std::string& id) {
    BatchJobRecord j;
    j.ID = id;
    j.Command = "uptime";
    j.Status = "pending";
    j.Concurrency = 2;
    j.TotalAgents = 3;
    j.CreatedAt = kT0;
    return j;
  }
};

// ---------------------------------------------------------------------------
// Commands

TEST_P(RecordsTest, CommandExitCodeIsKeptOnlyForTerminalStatuses) {
  addAgent("a1");
  struct Case {
    std::string status;
    int64_t code;
    int64_t read_back;
    bool column_null;
  };
  // A NULL exit code reads back as 0, so read_back cannot tell the dropped 7 of "running" from the
  // real 0 of "completed"; column_null can. Status names match by exact letter case: "Completed"
  // is not terminal, and its 7 is dropped too.
  const Case cases[] = {
      {"running", 7, 0, true},    {"failed", 7, 7, false},    {"Completed", 7, 0, true},
      {"completed", 0, 0, false}, {"timeout", -1, -1, false}, {"cancelled", 3, 3, false},
  };
  // The ids follow the row order, c0 to c5, and the check after the loop reuses "c1", the "failed"
  // row.
  int i = 0;
  for (const auto& c : cases) {
    std::string id = "c" + std::to_string(i++);
    CommandRecord rec = command(id, "a1");
    rec.Status = c.status;
    rec.ExitCode = c.code;
    addCommand(rec);
    auto got = store().GetCommand(ctx(), id);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->ExitCode, c.read_back) << c.status;
    EXPECT_EQ(isNull("SELECT exit_code FROM commands WHERE id = ?", {id}), c.column_null)
        << c.status;
  }

  // A result with only a status, as for "running", clears the outcome.
  ASSERT_TRUE(store().UpdateCommandResult(ctx(), "c1", {"failed", 9, "out", "err", at(5)}));
  // UpdateCommandResult writes over a terminal status, unlike FinishCommand. The code 4 is dropped
  // because "running" is not terminal, and the empty output and zero time replace "out" and at(5)
  // with NULL.
  ASSERT_TRUE(store().UpdateCommandResult(ctx(), "c1", {"running", 4, "", "", Time{}}));
  auto got = store().GetCommand(ctx(), "c1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Status, "running");
  EXPECT_EQ(got->ExitCode, 0);
  EXPECT_EQ(got->Stdout, "");
  EXPECT_TRUE(got->CompletedAt.IsZero());
  EXPECT_TRUE(isNull("SELECT stdout FROM commands WHERE id = ?", {"c1"}));
  EXPECT_TRUE(isNull("SELECT completed_at FROM commands WHERE id = ?", {"c1"}));
}

// A result goes over a command only while it has not ended; the first
// terminal result stays.
TEST_P(RecordsTest, FinishCommandWritesOnlyUnfinishedCommands) {
  addAgent("a1");
  struct Case {
    const char* status;
    bool written;
  };
  // Four spellings count as ended. "Completed" with a capital is not one of them, so that row
  // still takes a result.
  const Case cases[] = {{"pending", true},  {"running", true},  {"completed", false},
                        {"failed", false},  {"timeout", false}, {"cancelled", false},
                        {"Completed", true}};
  int i = 0;
  for (const auto& c : cases) {
    std::string id = "f" + std::to_string(i++);
    CommandRecord rec = command(id, "a1");
    rec.Status = c.status;
    addCommand(rec);
    auto st = store().FinishCommand(ctx(), id, {"completed", 3, "out", "", at(7)});
    EXPECT_EQ(st.has_value(), c.written) << c.status;
    if (!c.written) {
      // A command that has already ended gives the same error as an unknown id, checked after the
      // loop, so a caller cannot tell the two apart from the error alone.
      EXPECT_TRUE(Is(st, kErrNotFound)) << c.status;
    }
    auto got = store().GetCommand(ctx(), id);
    ASSERT_TRUE(got.has_value());
    // A refused result must leave the row untouched, so both the old status and the empty output
    // are checked.
    EXPECT_EQ(got->Status, c.written ? "completed" : c.status);
    EXPECT_EQ(got->Stdout, c.written ? "out" : "");
  }
  EXPECT_TRUE(Is(store().FinishCommand(ctx(), "none", {"failed", 1, "", "", at(1)}), kErrNotFound));
}

TEST_P(RecordsTest, CommandColumnsRoundTrip) {
  addAgent("a1");
  CommandRecord full = command("full", "a1");
  // Quotes, angle brackets and the ampersand are characters that JSON encoders may escape; they
  // have to come back exactly as they went in.
  full.Args = std::vector<std::string>{"-a", "<b>", "\"c\""};
  full.Env = StringMap{{"PATH", "/bin"}, {"X", "a&b"}};
  full.WorkingDir = "/tmp";
  full.User = "root";
  full.Principal = "apikey:ops";
  full.Status = "completed";
  full.ExitCode = 0;
  full.Stdout = "hello\n";
  full.Stderr = "warn";
  full.StartedAt = at(1);
  full.CompletedAt = at(1500);
  addCommand(full);
  auto got = store().GetCommand(ctx(), "full");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->AgentID, "a1");
  EXPECT_EQ(got->Args, full.Args);
  EXPECT_EQ(got->Env, full.Env);
  EXPECT_EQ(got->WorkingDir, "/tmp");
  EXPECT_EQ(got->User, "root");
  EXPECT_EQ(got->Principal, "apikey:ops");
  EXPECT_EQ(got->TimeoutSeconds, 30);
  EXPECT_EQ(got->Stdout, "hello\n");
  EXPECT_EQ(got->Stderr, "warn");
  EXPECT_EQ(got->StartedAt, at(1));
  EXPECT_EQ(got->CompletedAt, at(1500));

  // Empty texts and zero times are NULL; an absent list is the literal null.
  CommandRecord bare = command("bare", "a1");
  // An empty list and an absent one are kept apart: Args set to an empty vector reads back as
  // empty, while Env, never set, reads back as nullopt.
  bare.Args = std::vector<std::string>{};
  addCommand(bare);
  auto b = store().GetCommand(ctx(), "bare");
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->Args, std::vector<std::string>{});
  EXPECT_EQ(b->Env, std::nullopt);
  EXPECT_TRUE(b->StartedAt.IsZero());
  EXPECT_TRUE(b->CompletedAt.IsZero());
  EXPECT_EQ(cell("SELECT env FROM commands WHERE id = ?", {"bare"}), dbutil::Value("null"));
  // Column names cannot be bound as parameters, so they are joined into the text. The name user is
  // quoted because it is a reserved word in PostgreSQL.
  for (const char* col :
       {"working_dir", "\"user\"", "principal", "stdout", "stderr", "started_at", "completed_at"}) {
    EXPECT_TRUE(isNull(std::string("SELECT ") + col + " FROM commands WHERE id = ?", {"bare"}))
        << col;
  }

  // A repeated id and an unknown agent are the database's errors.
  for (const auto& [id, agent_id] : {std::pair{"full", "a1"}, std::pair{"new", "nobody"}}) {
    // "full" repeats a stored id with a known agent, and "new" is a fresh id with an unknown
    // agent, so each pair breaks exactly one constraint.
    CommandRecord c = command(id, agent_id);
    auto st = store().CreateCommand(ctx(), &c);
    ASSERT_FALSE(st.has_value()) << id;
    EXPECT_TRUE(st.error().message().starts_with("state: CreateCommand: ")) << id;
    // Commands do not translate a repeated id into kErrDuplicateRecord as leases do; code that
    // looks for that sentinel here would miss the collision.
    EXPECT_FALSE(Is(st.error(), kErrDuplicateRecord));
  }
  EXPECT_EQ(store().CreateCommand(ctx(), nullptr).error().message(),
            "state: CreateCommand: nil record");
  EXPECT_TRUE(Is(store().GetCommand(ctx(), "none").error(), kErrNotFound));
  EXPECT_TRUE(
      Is(store().UpdateCommandResult(ctx(), "none", {"failed", 1, "", "", at(1)}), kErrNotFound));
}

TEST_P(RecordsTest, ListCommandsFiltersSortsAndPages) {
  addAgent("a1");
  addAgent("a2");
  // Three in one second (whole, .5, .25) and one a second later.
  struct Row {
    const char* id;
    const char* agent;
    const char* status;
    int64_t ms;
  };
  // Ids, agents, statuses and times are mixed so that sorting by id (h, n, q, w) differs from
  // sorting by time (w, q, h, n), and a listing that uses the wrong column fails.
  for (const Row& r : {Row{"w", "a1", "failed", 0}, Row{"h", "a1", "running", 500},
                       Row{"q", "a2", "failed", 250}, Row{"n", "a2", "failed", 1000}}) {
    CommandRecord c = command(r.id, r.agent);
    c.Status = r.status;
    c.StartedAt = at(r.ms);
    // The commands of one batch carry its principal.
    c.Principal = r.ms % 500 == 0 && r.ms < 1000 ? "batch:b1" : "user:ops";
    addCommand(c);
  }
  // The parameter has the concrete filter type, which is what lets the calls below pass a bare
  // braced list of designated initializers.
  auto list = [&](CommandFilter f) { return ids(store().ListCommands(ctx(), f)); };
  using V = std::vector<std::string>;
  // Default: started_at, newest first, whatever SortDesc says. (SQLite
  // orders the texts, in which a whole second follows its fractions, so the
  // whole-second row is left out here.)
  EXPECT_EQ(list({.Since = at(250)}), (V{"n", "h", "q"}));
  EXPECT_EQ(list({.Since = at(250), .SortDesc = false}), (V{"n", "h", "q"}));
  EXPECT_EQ(list({.SortColumn = "id"}), (V{"h", "n", "q", "w"}));
  EXPECT_EQ(list({.SortColumn = "id", .SortDesc = true}), (V{"w", "q", "n", "h"}));
  EXPECT_EQ(list({.AgentID = "a2", .SortColumn = "id"}), (V{"n", "q"}));
  // The rule in the loop gives "batch:b1" to w (0 ms) and h (500 ms). q fails it because 250 is no
  // multiple of 500, and n because 1000 is not below 1000.
  EXPECT_EQ(list({.Principal = "batch:b1", .SortColumn = "id"}), (V{"h", "w"}));
  EXPECT_EQ(list({.Status = "failed", .Principal = "batch:b1"}), (V{"w"}));
  // Bounds are inclusive and compare instants, also inside one second.
  EXPECT_EQ(list({.Since = at(0), .SortColumn = "id"}), (V{"h", "n", "q", "w"}));
  // Both ends count: q lies exactly on Since and h exactly on Until, while w at 0 and n at 1000
  // fall outside.
  EXPECT_EQ(list({.Since = at(250), .Until = at(500), .SortColumn = "id"}), (V{"h", "q"}));
  EXPECT_EQ(list({.Until = at(250), .SortColumn = "id"}), (V{"q", "w"}));
  EXPECT_EQ(list({.Since = at(500), .Until = at(500)}), (V{"h"}));
  // Status and Until alone: the second condition's placeholder follows the first.
  EXPECT_EQ(list({.Status = "failed", .Until = at(999), .SortColumn = "id"}), (V{"q", "w"}));
  // Sorted by id the rows are h, n, q, w; skipping one and taking two leaves n and q. The offset
  // is applied before the limit.
  EXPECT_EQ(list({.Limit = 2, .Offset = 1, .SortColumn = "id"}), (V{"n", "q"}));
  EXPECT_EQ(list({.Offset = 3, .SortColumn = "id"}), (V{"w"}));

  // An unlisted column is refused before any query: even a closed store
  // answers with the refusal.
  ASSERT_TRUE(store().Close());
  auto refused = store().ListCommands(ctx(), {.SortColumn = "command"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "state: sort column \"command\" not allowed; allowed: [id agent_id status started_at "
            "completed_at]");
  // The default filter passes the column check and gets as far as the closed database, so the
  // error now carries the ListCommands prefix instead of the refusal.
  auto closed = store().ListCommands(ctx(), {});
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().message().starts_with("state: ListCommands: "));
}

TEST_P(RecordsTest, DeleteCommandsBefore) {
  addAgent("a1");
  const std::vector<CommandStatus> terminal = {"completed", "failed", "timeout", "cancelled"};
  // Both arguments are unusable here, an empty status list and a zero cutoff. The message about
  // statuses shows which check runs first; the next call repairs the list and reaches the cutoff
  // check.
  auto none = store().DeleteCommandsBefore(ctx(), Time{}, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "state: DeleteCommandsBefore: statuses required");
  auto zero = store().DeleteCommandsBefore(ctx(), Time{}, terminal);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "state: DeleteCommandsBefore: cutoff must be non-zero");

  struct Row {
    const char* id;
    const char* status;
    int64_t completed_ms;  // -1: not completed
  };
  // Against a cutoff of 500 ms and the terminal statuses, "old" (0) and "old-frac" (400) go.
  // "edge" sits on the bound, "late" is past it, "open" has no completion time, and "odd" is early
  // enough but "running" is not in the list.
  for (const Row& r :
       {Row{"old", "completed", 0}, Row{"old-frac", "failed", 400}, Row{"edge", "timeout", 500},
        Row{"late", "failed", 900}, Row{"open", "running", -1}, Row{"odd", "running", 100}}) {
    CommandRecord c = command(r.id, "a1");
    c.Status = r.status;
    c.StartedAt = kT0 - kHour;
    // Skipping the assignment leaves CompletedAt at zero, which is stored as NULL.
    if (r.completed_ms >= 0) c.CompletedAt = at(r.completed_ms);
    addCommand(c);
  }
  // The bound is strict; a NULL completed_at is kept even for a listed status.
  std::vector<CommandStatus> with_running = terminal;
  with_running.push_back("running");
  auto n = store().DeleteCommandsBefore(ctx(), at(500), terminal);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 2);
  // Adding "running" to the list reaches "odd", completed at 100 ms, but not "open", whose
  // completed_at is NULL.
  n = store().DeleteCommandsBefore(ctx(), at(500), with_running);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1);  // "odd"
  EXPECT_EQ(ids(store().ListCommands(ctx(), {.SortColumn = "id"})),
            (std::vector<std::string>{"edge", "late", "open"}));
  // Repeating the call finds nothing left to delete, which is a successful result of 0 and not an
  // error.
  n = store().DeleteCommandsBefore(ctx(), at(500), terminal);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0);
}

// ---------------------------------------------------------------------------
// Agents

TEST_P(RecordsTest, AgentColumnsRoundTrip) {
  AgentRecord a = agent("a1");
  a.IPAddresses = std::vector<std::string>{"10.0.0.1", "fe80::1"};
  a.PlatformVersion = "12";
  a.Labels = StringMap{{"env", "prod"}, {"team", "<ops>"}};
  a.LastHeartbeatAt = at(250);
  // Each metric value is raw JSON text, not a string to be quoted: "3" is the number 3, and the
  // disk value is a nested object.
  a.Metrics = JSONObject{{"cpu", "3"}, {"disk", R"({"free": 1.5})"}};
  a.CertChainPEM = "-----BEGIN CERTIFICATE-----\n";
  a.CertFingerprint = "ab:cd";
  a.CertNotAfter = at(86400000);
  a.SPIFFEID = "spiffe://fleet/agent/a1";
  ASSERT_TRUE(store().CreateAgent(ctx(), &a));
  auto got = store().GetAgent(ctx(), "a1");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Hostname, "host-a1");
  EXPECT_EQ(got->IPAddresses, a.IPAddresses);
  EXPECT_EQ(got->PlatformVersion, "12");
  EXPECT_EQ(got->AgentVersion, "");
  EXPECT_EQ(got->Labels, a.Labels);
  EXPECT_EQ(got->RegisteredAt, kT0);
  EXPECT_EQ(got->LastHeartbeatAt, at(250));
  // The nested object comes back without the space after its colon, so the expected value is
  // written out in compact form instead of being compared with a.Metrics.
  EXPECT_EQ(got->Metrics, (JSONObject{{"cpu", "3"}, {"disk", R"({"free":1.5})"}}));
  EXPECT_EQ(got->CertChainPEM, a.CertChainPEM);
  EXPECT_EQ(got->CertFingerprint, "ab:cd");
  EXPECT_EQ(got->CertNotAfter, at(86400000));
  EXPECT_EQ(got->SPIFFEID, a.SPIFFEID);
  // The read returns an empty string for the unset agent version; only the column shows that it is
  // kept as NULL.
  EXPECT_TRUE(isNull("SELECT agent_version FROM agents WHERE id = ?", {"a1"}));

  // Absent lists are the literal null; absent metrics NULL, empty ones {}.
  AgentRecord bare = agent("a2");
  // An empty object is set on purpose: it must come back as an empty object and not as nullopt,
  // while the unset labels and addresses must be nullopt.
  bare.Metrics = JSONObject{};
  ASSERT_TRUE(store().CreateAgent(ctx(), &bare));
  auto b = store().GetAgent(ctx(), "a2");
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->IPAddresses, std::nullopt);
  EXPECT_EQ(b->Labels, std::nullopt);
  EXPECT_EQ(b->Metrics, JSONObject{});
  EXPECT_TRUE(b->LastHeartbeatAt.IsZero());
  EXPECT_EQ(cell("SELECT labels FROM agents WHERE id = ?", {"a2"}), dbutil::Value("null"));

  // UpdateAgent replaces every column; the heartbeat and status touch one.
  bare.Metrics.reset();
  bare.Hostname = "renamed";
  ASSERT_TRUE(store().UpdateAgent(ctx(), &bare));
  // The column held an empty object until this update, so NULL here shows that an absent value is
  // written over the old one, not skipped.
  EXPECT_TRUE(isNull("SELECT metrics FROM agents WHERE id = ?", {"a2"}));
  ASSERT_TRUE(store().UpdateAgentStatus(ctx(), "a1", "stale"));
  // A zero time clears the stored heartbeat, which was at(250), and is not taken to mean "now".
  ASSERT_TRUE(store().UpdateAgentHeartbeat(ctx(), "a1", Time{}));
  got = store().GetAgent(ctx(), "a1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Status, "stale");
  EXPECT_TRUE(got->LastHeartbeatAt.IsZero());
  // The two narrow updates must not disturb other columns, so the labels still equal those a1 was
  // created with.
  EXPECT_EQ(got->Labels, a.Labels);
  EXPECT_EQ(store().GetAgent(ctx(), "a2")->Hostname, "renamed");

  auto dup = store().CreateAgent(ctx(), &a);
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().message().starts_with("state: CreateAgent: "));
  // A repeated agent id is recognised with isDuplicateKeyError, not with the kErrDuplicateRecord
  // sentinel. Callers have to use the check that fits the kind of record.
  EXPECT_TRUE(isDuplicateKeyError(dup.error()));
  EXPECT_FALSE(Is(dup.error(), kErrDuplicateRecord));

  AgentRecord ghost = agent("ghost");
  EXPECT_TRUE(Is(store().GetAgent(ctx(), "ghost").error(), kErrNotFound));
  EXPECT_TRUE(Is(store().UpdateAgent(ctx(), &ghost), kErrNotFound));
  EXPECT_TRUE(Is(store().UpdateAgentHeartbeat(ctx(), "ghost", at(1)), kErrNotFound));
  // Several heartbeats in one write: an unknown id is its own outcome only.
  auto beats = store().UpdateAgentHeartbeats(ctx(), {{"a1", at(5)}, {"ghost", at(5)}, {"a2", at(6)}});
  // Outcomes stand in the order of the input, one for each entry: index 1 is "ghost". Its failure
  // in the middle must not stop "a2" after it or undo "a1" before it, which the two reads below
  // confirm.
  ASSERT_EQ(beats.size(), 3u);
  EXPECT_TRUE(beats[0]);
  EXPECT_TRUE(Is(beats[1], kErrNotFound));
  EXPECT_TRUE(beats[2]);
  EXPECT_EQ(store().GetAgent(ctx(), "a1")->LastHeartbeatAt, at(5));
  EXPECT_EQ(store().GetAgent(ctx(), "a2")->LastHeartbeatAt, at(6));
  EXPECT_TRUE(store().UpdateAgentHeartbeats(ctx(), {}).empty());
  EXPECT_TRUE(Is(store().UpdateAgentStatus(ctx(), "ghost", "stale"), kErrNotFound));
  EXPECT_TRUE(Is(store().DeleteAgent(ctx(), "ghost"), kErrNotFound));
  EXPECT_EQ(store().UpdateAgent(ctx(), nullptr).error().message(),
            "state: UpdateAgent: nil record");

  AgentRecord bad = agent("bad");
  // The text is not valid JSON, so the create fails while encoding the record. The message differs
  // by dialect: only SQLite's names the metrics step in front of the shared "marshal json" part.
  bad.Metrics = JSONObject{{"cpu", "{nope"}};
  auto m = store().CreateAgent(ctx(), &bad);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().message().starts_with(postgres() ? "state: marshal json: "
                                                         : "state: marshal metrics: state: "
                                                           "marshal json: "))
      << m.error().message();
}

TEST_P(RecordsTest, AgentWithCommandsCannotBeDeleted) {
  addAgent("a1");
  addCommand(command("c1", "a1"));
  // The command still refers to a1, so the foreign key refuses the delete. The violation can be
  // matched through the DeleteAgent prefix, and the agent must still be readable afterwards.
  auto st = store().DeleteAgent(ctx(), "a1");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("state: DeleteAgent: ")) << st.error().message();
  EXPECT_TRUE(Is(st.error(), dbutil::kErrForeignKeyViolation));
  EXPECT_TRUE(store().GetAgent(ctx(), "a1").has_value());
  // An agent with no commands is the counterpart: the same call removes it, so the refusal above
  // came from the reference.
  addAgent("a2");
  EXPECT_TRUE(store().DeleteAgent(ctx(), "a2"));
  EXPECT_TRUE(Is(store().GetAgent(ctx(), "a2").error(), kErrNotFound));
}

TEST_P(RecordsTest, AgentLabelFilterMatchesTheStoredText) {
  addAgent("plain", StringMap{{"env", "prod"}, {"tier", "web"}});
  // Both key and value hold characters that need JSON escaping or that some encoders rewrite. The
  // filter has to encode them in a way that still matches the stored labels.
  addAgent("quoted", StringMap{{"say \"hi\"", "a<b>&c"}});
  // Carries both env=x and role=admin. If the value x","role":"admin were pasted unescaped into
  // the filter, it would form a document with both members and match this agent; the table expects
  // no match.
  addAgent("forged", StringMap{{"env", "x"}, {"role", "admin"}});
  addAgent("none");
  using V = std::vector<std::string>;
  struct Case {
    std::string key, value;
    V want;
  };
  // An empty value asks only whether the key exists, so "env" finds "forged" and "plain". An empty
  // key switches the label filter off even when a value is given, so the last row returns the four
  // agents, including "none", which has no labels.
  const Case cases[] = {
      {"env", "prod", {"plain"}},
      {"env", "", {"forged", "plain"}},
      {"tier", "web", {"plain"}},
      {"say \"hi\"", "a<b>&c", {"quoted"}},
      {"say \"hi\"", "", {"quoted"}},
      // A value cannot add members to the filter document.
      {"env", "x\",\"role\":\"admin", {}},
      {"env", "x\"}", {}},
      {"role", "admin", {"forged"}},
      {"", "prod", {"forged", "none", "plain", "quoted"}},
  };
  for (const auto& c : cases) {
    auto got =
        store().ListAgents(ctx(), {.LabelKey = c.key, .LabelValue = c.value, .SortColumn = "id"});
    ASSERT_TRUE(got.has_value()) << c.key << "=" << c.value << ": " << got.error().message();
    EXPECT_EQ(ids(got), c.want) << c.key << "=" << c.value;
  }
  EXPECT_EQ(
      ids(store().ListAgents(
          ctx(), {.Status = "connected", .LabelKey = "env", .SortColumn = "id", .SortDesc = true})),
      (V{"plain", "forged"}));
  auto refused = store().ListAgents(ctx(), {.SortColumn = "ip_addresses"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "state: sort column \"ip_addresses\" not allowed; allowed: [id hostname status "
            "registered_at last_heartbeat_at]");
}

// ---------------------------------------------------------------------------
// Batch jobs

TEST_P(RecordsTest, BatchJobLifecycle) {
  BatchJobRecord j = job("j1");
  // The target's values are raw JSON text, as with metrics. They are already compact here, so the
  // record read back can be compared with the input directly.
  j.Target = JSONObject{{"labels", R"({"env":"prod"})"}, {"limit", "10"}};
  j.Args = std::vector<std::string>{"-a"};
  ASSERT_TRUE(store().CreateBatchJob(ctx(), &j));
  BatchJobRecord zero = job("j0");
  zero.CreatedAt = Time{};
  ASSERT_TRUE(store().CreateBatchJob(ctx(), &zero));
  // Unlike the optional times, a zero CreatedAt is stored as a real value and not as NULL, and it
  // still reads back as zero. That is why "j0" takes part in the sorting and time filters further
  // down.
  EXPECT_FALSE(isNull("SELECT created_at FROM batch_jobs WHERE id = ?", {"j0"}));
  EXPECT_TRUE(store().GetBatchJob(ctx(), "j0")->CreatedAt.IsZero());

  auto got = store().GetBatchJob(ctx(), "j1");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Target, j.Target);
  EXPECT_EQ(got->Args, j.Args);
  EXPECT_EQ(got->Concurrency, 2);
  EXPECT_EQ(got->TotalAgents, 3);
  EXPECT_TRUE(got->StartedAt.IsZero());

  // The refusals come first and leave the row as it was.
  auto running = store().FinalizeBatchJob(ctx(), "j1", "running", at(5));
  ASSERT_FALSE(running.has_value());
  EXPECT_EQ(running.error().message(),
            "state: FinalizeBatchJob: \"running\" is not a terminal status");
  auto zero_time = store().FinalizeBatchJob(ctx(), "j1", "cancelled", Time{});
  ASSERT_FALSE(zero_time.has_value());
  EXPECT_EQ(zero_time.error().message(), "state: FinalizeBatchJob: completedAt must be non-zero");
  auto mark_zero = store().MarkBatchJobRunning(ctx(), "j1", Time{});
  ASSERT_FALSE(mark_zero.has_value());
  EXPECT_EQ(mark_zero.error().message(), "state: MarkBatchJobRunning: startedAt must be non-zero");
  // None of the three refused calls may have touched the row, so it still has to be pending with
  // no completion time.
  got = store().GetBatchJob(ctx(), "j1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Status, "pending");
  EXPECT_TRUE(got->CompletedAt.IsZero());
  EXPECT_TRUE(Is(store().FinalizeBatchJob(ctx(), "nope", "failed", at(5)), kErrNotFound));
  EXPECT_TRUE(Is(store().MarkBatchJobRunning(ctx(), "nope", at(5)), kErrNotFound));
  EXPECT_TRUE(Is(store().UpdateBatchJobCounts(ctx(), "nope", 1, 1, 0), kErrNotFound));

  // These calls do not look at the job's present state. Counting 5 agents on a job of 3 is
  // accepted, the second finalize replaces "completed" at 20 with "failed" at 30, and the last
  // call sets an ended job running again.
  ASSERT_TRUE(store().MarkBatchJobRunning(ctx(), "j1", at(10)));
  ASSERT_TRUE(store().UpdateBatchJobCounts(ctx(), "j1", 5, 4, 1));  // not checked
  ASSERT_TRUE(store().FinalizeBatchJob(ctx(), "j1", "completed", at(20)));
  ASSERT_TRUE(store().FinalizeBatchJob(ctx(), "j1", "failed", at(30)));
  ASSERT_TRUE(store().MarkBatchJobRunning(ctx(), "j1", at(40)));
  got = store().GetBatchJob(ctx(), "j1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Status, "running");
  EXPECT_EQ(got->StartedAt, at(40));
  // Marking the job running sets the status and the start time only, so the completion time of the
  // latest finalize, at(30), is still there although the job is "running".
  EXPECT_EQ(got->CompletedAt, at(30));
  EXPECT_EQ(got->CompletedAgents, 5);
  EXPECT_EQ(got->SuccessfulAgents, 4);
  EXPECT_EQ(got->FailedAgents, 1);

  using V = std::vector<std::string>;
  // The default order is newest creation first: j1 was created at kT0, and the zero time of j0
  // lies long before that.
  EXPECT_EQ(ids(store().ListBatchJobs(ctx(), {})), (V{"j1", "j0"}));
  EXPECT_EQ(ids(store().ListBatchJobs(ctx(), {.Status = "running"})), (V{"j1"}));
  // Since includes its own instant, so j1, created exactly at kT0, is found. One second earlier as
  // Until leaves only j0 with its zero time.
  EXPECT_EQ(ids(store().ListBatchJobs(ctx(), {.Since = kT0})), (V{"j1"}));
  EXPECT_EQ(ids(store().ListBatchJobs(ctx(), {.Until = kT0 - kSecond})), (V{"j0"}));
  auto refused = store().ListBatchJobs(ctx(), {.SortColumn = "command"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("state: sort column \"command\" not allowed"));

  // A target that is not an object fails the read.
  exec("UPDATE batch_jobs SET target = ? WHERE id = ?", {"[1,2]", "j0"});
  auto broken = store().GetBatchJob(ctx(), "j0");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message().starts_with("state: scanBatchJob target: "))
      << broken.error().message();
  // One row that cannot be read fails the whole listing, although j1 is intact; it is neither
  // skipped nor returned in part.
  auto list = store().ListBatchJobs(ctx(), {});
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(
      list.error().message().starts_with("state: ListBatchJobs scan: state: "
                                         "scanBatchJob target: "));
}

TEST_P(RecordsTest, BatchAgentResults) {
  // The order b, c, a is neither ascending nor descending, and the results are stored in the same
  // order, so the listing's order by agent cannot come from insertion.
  for (const char* a : {"b", "c", "a"}) addAgent(a);
  BatchJobRecord j = job("j1");
  ASSERT_TRUE(store().CreateBatchJob(ctx(), &j));
  // The length is given because the text contains a NUL at which a plain C string would end: 3
  // letters, NUL, two bytes and 5 more characters make 11. The byte 0xff never occurs in valid
  // UTF-8, so the output has to be kept as bytes, not as text.
  const std::string binary("out\0\xff\xfe tail", 11);
  struct Case {
    const char* agent;
    bool success;
    int64_t code;
    bool code_null;
  };
  // The exit code is NULL only for a success with code 0. A failure with code 0 and a success with
  // code 3 both keep their number. On reading, NULL becomes 0, which is why the listing below
  // shows "b:0".
  const Case cases[] = {{"b", true, 0, true}, {"c", false, 0, false}, {"a", true, 3, false}};
  for (const auto& c : cases) {
    BatchAgentResultRecord r;
    r.BatchJobID = "j1";
    r.AgentID = c.agent;
    r.Success = c.success;
    r.ExitCode = c.code;
    if (std::string(c.agent) == "b") {
      r.Stdout = binary;
      r.Stderr = std::string("\0", 1);
      r.StdoutTruncated = true;
      r.Error = "";
      r.StartedAt = at(1);
      r.CompletedAt = at(2);
    } else {
      r.Error = "boom";
    }
    ASSERT_TRUE(store().CreateBatchAgentResult(ctx(), &r)) << c.agent;
    // Filtering by agent alone is enough because this test stores results for one job only.
    EXPECT_EQ(isNull("SELECT exit_code FROM batch_agent_results WHERE agent_id = ?", {c.agent}),
              c.code_null)
        << c.agent;
  }
  auto b = store().GetBatchAgentResult(ctx(), "j1", "b");
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->Stdout, binary);
  EXPECT_EQ(b->Stderr, std::string("\0", 1));
  EXPECT_TRUE(b->Success);
  EXPECT_TRUE(b->StdoutTruncated);
  EXPECT_FALSE(b->StderrTruncated);
  EXPECT_EQ(b->Error, "");
  EXPECT_EQ(b->StartedAt, at(1));
  EXPECT_EQ(b->CompletedAt, at(2));
  auto c = store().GetBatchAgentResult(ctx(), "j1", "c");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Stdout, "");
  EXPECT_EQ(c->Error, "boom");
  EXPECT_FALSE(c->Success);

  auto list = store().ListBatchAgentResults(ctx(), "j1");
  ASSERT_TRUE(list.has_value()) << list.error().message();
  std::vector<std::string> agents;
  for (const auto& r : *list) agents.push_back(r.AgentID + ":" + std::to_string(r.ExitCode));
  EXPECT_EQ(agents, (std::vector<std::string>{"a:3", "b:0", "c:0"}));
  // A job that does not exist gives an empty list and no error, whereas asking for a single result
  // that does not exist gives kErrNotFound.
  auto empty = store().ListBatchAgentResults(ctx(), "no-such-job");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // A second result for the pair is the database's error; the first stays.
  BatchAgentResultRecord again;
  again.BatchJobID = "j1";
  again.AgentID = "b";
  auto dup = store().CreateBatchAgentResult(ctx(), &again);
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().message().starts_with("state: CreateBatchAgentResult: "));
  EXPECT_FALSE(Is(dup.error(), kErrDuplicateRecord));
  // The second record carried no output, so finding the binary text shows that the first result
  // was not overwritten.
  EXPECT_EQ(store().GetBatchAgentResult(ctx(), "j1", "b")->Stdout, binary);
  EXPECT_TRUE(Is(store().GetBatchAgentResult(ctx(), "j1", "zz").error(), kErrNotFound));
}

// A counted result and its count go together: a result the database
// refuses (a second one for the pair, an unknown agent, an unknown job)
// leaves the counters as they were.
TEST_P(RecordsTest, CountedBatchAgentResults) {
  for (const char* a : {"a", "b"}) addAgent(a);
  BatchJobRecord j = job("j1");
  ASSERT_TRUE(store().CreateBatchJob(ctx(), &j));
  BatchJobRecord idle = job("j2");  // pending: takes no result
  ASSERT_TRUE(store().CreateBatchJob(ctx(), &idle));
  ASSERT_TRUE(store().MarkBatchJobRunning(ctx(), "j1", at(1)));
  struct Case {
    const char* job;
    const char* agent;
    bool success;
    bool stored;
  };
  // The first two rows are stored. The rest fail for one reason each: a repeated pair, an unknown
  // agent, an unknown job, and a job that is still pending.
  const Case cases[] = {
      {"j1", "a", true, true},      {"j1", "b", false, true},          {"j1", "a", false, false},
      {"j1", "ghost", true, false}, {"no-such-job", "b", true, false}, {"j2", "a", true, false},
  };
  for (const auto& c : cases) {
    BatchAgentResultRecord r;
    r.BatchJobID = c.job;
    r.AgentID = c.agent;
    r.Success = c.success;
    EXPECT_EQ(store().CreateBatchAgentResultCounted(ctx(), &r).has_value(), c.stored)
        << c.job << "/" << c.agent;
  }
  auto got = store().GetBatchJob(ctx(), "j1");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Two of the six attempts count: the success of "a" and the failure of "b". Had the refused
  // repeat been counted, failures would be 2; had "ghost" been counted, successes would be 2.
  EXPECT_EQ(got->CompletedAgents, 2);
  EXPECT_EQ(got->SuccessfulAgents, 1);
  EXPECT_EQ(got->FailedAgents, 1);
  // The refused repeat had success set to false, so true here means that the first result is still
  // the stored one.
  EXPECT_TRUE(store().GetBatchAgentResult(ctx(), "j1", "a")->Success);
  EXPECT_TRUE(Is(store().GetBatchAgentResult(ctx(), "no-such-job", "b").error(), kErrNotFound));
  EXPECT_TRUE(Is(store().GetBatchAgentResult(ctx(), "j2", "a").error(), kErrNotFound));
  EXPECT_EQ(store().GetBatchJob(ctx(), "j2")->CompletedAgents, 0);
  BatchAgentResultRecord late;
  late.BatchJobID = "j2";
  late.AgentID = "b";
  // Agent "b" exists and has no result in j2, so only the job's pending state can refuse this one.
  // The error is the same kErrNotFound that a missing row gives.
  EXPECT_TRUE(Is(store().CreateBatchAgentResultCounted(ctx(), &late), kErrNotFound));

  // The arguments are added to the stored counts: 2 + 1 gives 3 completed and 1 + 1 gives 2
  // failed. UpdateBatchJobCounts, in contrast, sets the counts to the values it is given.
  ASSERT_TRUE(store().AddBatchJobCounts(ctx(), "j1", 1, 0, 1));
  got = store().GetBatchJob(ctx(), "j1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->CompletedAgents, 3);
  EXPECT_EQ(got->FailedAgents, 2);
  EXPECT_TRUE(Is(store().AddBatchJobCounts(ctx(), "nope", 1, 0, 1), kErrNotFound));
}

// The count of a running job's last agent ends it in the same write, with
// the status its counts give; earlier counts leave it running.
TEST_P(RecordsTest, TheLastCountedResultEndsItsJob) {
  for (const char* a : {"a", "b"}) addAgent(a);
  struct Case {
    const char* job;
    bool first, second;
    const char* status;
  };
  const Case cases[] = {
      {"all-ok", true, true, "completed"},
      {"all-failed", false, false, "failed"},
      {"mixed", true, false, "partial"},
  };
  for (const auto& c : cases) {
    BatchJobRecord j = job(c.job);
    // With a total of 2, the result of "a" leaves the job open and the result of "b" is the last
    // one.
    j.TotalAgents = 2;
    ASSERT_TRUE(store().CreateBatchJob(ctx(), &j));
    ASSERT_TRUE(store().MarkBatchJobRunning(ctx(), c.job, at(1)));
    BatchAgentResultRecord r;
    r.BatchJobID = c.job;
    r.AgentID = "a";
    r.Success = c.first;
    // The returned bool tells whether this result ended the job; a refused result is an error
    // instead. The time passed in becomes the job's CompletedAt only when the job ends, so at(5)
    // must not appear later, and at(9) must.
    auto first = store().CreateBatchAgentResultEnding(ctx(), &r, at(5));
    ASSERT_TRUE(first.has_value()) << c.job << ": " << first.error().message();
    EXPECT_FALSE(*first) << c.job;
    EXPECT_EQ(store().GetBatchJob(ctx(), c.job)->Status, "running") << c.job;
    // The same record is reused with only the agent and the outcome changed; the job id stays.
    r.AgentID = "b";
    r.Success = c.second;
    auto last = store().CreateBatchAgentResultEnding(ctx(), &r, at(9));
    ASSERT_TRUE(last.has_value()) << c.job << ": " << last.error().message();
    EXPECT_TRUE(*last) << c.job;
    auto got = store().GetBatchJob(ctx(), c.job);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Status, c.status) << c.job;
    EXPECT_EQ(got->CompletedAt, at(9)) << c.job;
    EXPECT_EQ(got->CompletedAgents, 2) << c.job;
  }
  // A job that is not running takes nothing.
  BatchJobRecord idle = job("idle");
  ASSERT_TRUE(store().CreateBatchJob(ctx(), &idle));
  BatchAgentResultRecord r;
  r.BatchJobID = "idle";
  r.AgentID = "a";
  // Agent "a" exists, so the refusal comes from the job's pending state, and the count must stay
  // at 0.
  EXPECT_TRUE(Is(store().CreateBatchAgentResultEnding(ctx(), &r, at(9)).error(), kErrNotFound));
  EXPECT_EQ(store().GetBatchJob(ctx(), "idle")->CompletedAgents, 0);
}

// A command's result and its batch's result, count and end written through
// one commit scope are stored together at its commit, and not at all when
// the scope ends without one. A result the database refuses inside the
// scope takes its count back and leaves the scope's other writes alone.
TEST_P(RecordsTest, ACommitScopeHoldsTheCommandAndItsBatchTogether) {
  addAgent("a");
  BatchJobRecord j = job("j1");
  // A total of 1 makes the single real result the one that ends the job, so the result, the count
  // and the end all fall inside one scope.
  j.TotalAgents = 1;
  j.Status = "running";
  j.StartedAt = at(1);
  ASSERT_TRUE(store().CreateBatchJob(ctx(), &j));
  CommandRecord c = command("c1", "a");
  c.Status = "running";
  c.StartedAt = at(1);
  addCommand(c);
  CommandResult done;
  done.Status = "completed";
  done.Stdout = "ok";
  done.CompletedAt = at(7);
  BatchAgentResultRecord r;
  r.BatchJobID = "j1";
  r.AgentID = "a";
  r.Success = true;
  BatchAgentResultRecord ghost = r;
  ghost.AgentID = "ghost";  // no such agent: the insert is refused

  // The pass without a commit has to run first. It leaves the command and the job running, so the
  // second pass can repeat the same writes; the other way round, FinishCommand would meet a
  // command that has already ended and fail.
  for (bool commit : {false, true}) {
    auto scope = store().NewCommitScope();
    ASSERT_NE(scope, nullptr);
    // The scope reaches the store through this context: writes given in belong to the scope, while
    // the later checks with ctx() look from outside it.
    const Context in = scope->Bind(ctx());
    ASSERT_TRUE(store().FinishCommand(in, "c1", done)) << commit;
    // The refusal has to be undone on its own. On PostgreSQL a failed statement blocks the rest of
    // its transaction until a rollback, and a count left behind would end this job of one agent,
    // so the real result below would find it no longer running.
    EXPECT_FALSE(store().CreateBatchAgentResultEnding(in, &ghost, at(7)).has_value()) << commit;
    auto ended = store().CreateBatchAgentResultEnding(in, &r, at(7));
    ASSERT_TRUE(ended.has_value()) << ended.error().message();
    EXPECT_TRUE(*ended);
    if (commit) {
      ASSERT_TRUE(scope->Commit());
    } else {
      // Destroying the scope is what drops its writes, so it has to happen before the reads that
      // expect the old state.
      scope.reset();  // ends without a commit
      EXPECT_EQ(store().GetCommand(ctx(), "c1")->Status, "running");
      EXPECT_TRUE(Is(store().GetBatchAgentResult(ctx(), "j1", "a").error(), kErrNotFound));
      auto job = store().GetBatchJob(ctx(), "j1");
      EXPECT_EQ(job->Status, "running");
      EXPECT_EQ(job->CompletedAgents, 0);
    }
  }
  EXPECT_EQ(store().GetCommand(ctx(), "c1")->Status, "completed");
  EXPECT_TRUE(store().GetBatchAgentResult(ctx(), "j1", "a")->Success);
  EXPECT_TRUE(Is(store().GetBatchAgentResult(ctx(), "j1", "ghost").error(), kErrNotFound));
  auto job = store().GetBatchJob(ctx(), "j1");
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->Status, "completed");
  // The count is 1, so neither the dropped first pass nor the two refused "ghost" results left
  // anything in it.
  EXPECT_EQ(job->CompletedAgents, 1);
  EXPECT_EQ(job->SuccessfulAgents, 1);
  EXPECT_EQ(job->FailedAgents, 0);
}

// The member and the agent list of a batch read back as stored; a job
// stored without agents reads without them.
TEST_P(RecordsTest, BatchJobMemberAndAgents) {
  BatchJobRecord j = job("j1");
  j.NodeID = "member-1";
  // The agents are deliberately out of alphabetical order, because the list has to come back in
  // the order it was stored.
  j.AgentIDs = std::vector<std::string>{"b", "a", "c"};
  ASSERT_TRUE(store().CreateBatchJob(ctx(), &j));
  BatchJobRecord bare = job("j2");
  ASSERT_TRUE(store().CreateBatchJob(ctx(), &bare));
  auto got = store().GetBatchJob(ctx(), "j1");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->NodeID, "member-1");
  EXPECT_EQ(got->AgentIDs, j.AgentIDs);
  // An absent agent list is an SQL NULL, unlike a command's absent env, which is the literal text
  // null. A query on these columns has to test for the right one.
  EXPECT_TRUE(isNull("SELECT agent_ids FROM batch_jobs WHERE id = ?", {"j2"}));
  EXPECT_FALSE(store().GetBatchJob(ctx(), "j2")->AgentIDs.has_value());
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(store().ListBatchJobs(ctx(), {.NodeIDs = {"member-1"}})), (V{"j1"}));
  // An empty string inside NodeIDs selects jobs stored without a member, whereas an empty NodeIDs
  // does not filter at all.
  EXPECT_EQ(ids(store().ListBatchJobs(ctx(), {.NodeIDs = {""}})), (V{"j2"}));

  addAgent("a1");
  CommandRecord c = command("c1", "a1");
  c.NodeID = "member-1";
  addCommand(c);
  addCommand(command("c2", "a1"));
  EXPECT_EQ(store().GetCommand(ctx(), "c1")->NodeID, "member-1");
  // A row matches if its member equals any entry: "member-2" matches nothing here, the empty
  // string matches c2, and c1 of "member-1" is left out.
  EXPECT_EQ(ids(store().ListCommands(ctx(), {.NodeIDs = {"member-2", ""}})), (V{"c2"}));
}

// A stand-in result of an ended batch takes the agent's real one once, and
// the job's counts and status follow; any other result, or a job that has
// not ended, is left as it is.
TEST_P(RecordsTest, SettleBatchAgentResultReplacesOnlyTheStandIn) {
  // A result counts as replaceable through this exact text in its stored Error, and the same text
  // is passed to SettleBatchAgentResult. Another error, such as "boom", marks a real failure.
  const std::string kStandIn = "no answer yet";
  for (const char* a : {"a", "b", "c"}) addAgent(a);
  // status, then the results: agent, success, error.
  struct Stored {
    const char* agent;
    bool success;
    const char* error;
  };
  // Builds a job together with its results. CreateBatchAgentResult does not touch the job's
  // counts, so they are set separately, and the caller's successful has to agree with the results
  // it lists.
  auto prepare = [&](const std::string& id, const std::string& status, int64_t successful,
                     std::vector<Stored> results) {
    BatchJobRecord j = job(id);
    j.TotalAgents = static_cast<int64_t>(results.size());
    ASSERT_TRUE(store().CreateBatchJob(ctx(), &j));
    ASSERT_TRUE(store().MarkBatchJobRunning(ctx(), id, at(1)));
    for (const auto& r : results) {
      BatchAgentResultRecord rec;
      rec.BatchJobID = id;
      rec.AgentID = r.agent;
      rec.Success = r.success;
      rec.Error = r.error;
      rec.ExitCode = r.success ? 0 : 1;
      ASSERT_TRUE(store().CreateBatchAgentResult(ctx(), &rec));
    }
    const auto n = static_cast<int64_t>(results.size());
    // The failures are what is left over: "last-missing" has two results and one success, so one
    // failure is recorded.
    ASSERT_TRUE(store().UpdateBatchJobCounts(ctx(), id, n, successful, n - successful));
    // FinalizeBatchJob refuses "running", so a job meant to stay open skips the call and keeps the
    // status that MarkBatchJobRunning gave it.
    if (status != "running") {
      ASSERT_TRUE(store().FinalizeBatchJob(ctx(), id, status, at(2)));
    }
  };
  prepare("two-missing", "failed", 0, {{"a", false, kStandIn.c_str()}, {"b", false, "boom"}});
  prepare("last-missing", "partial", 1, {{"a", true, ""}, {"b", false, kStandIn.c_str()}});
  prepare("still-running", "running", 0, {{"a", false, kStandIn.c_str()}});
  struct Case {
    const char* job;
    const char* agent;
    bool success;
    bool settled;
    const char* status;  // after
    int64_t successful, failed;
  };
  // The rows run in order against the same jobs. In "last-missing" the real success of "b" moves
  // one count from failed to successful, 1 and 1 to 2 and 0, and the status from "partial" to
  // "completed". In "two-missing" a failure replaces a failure, so counts and status stay, but the
  // row is settled and a second attempt is refused.
  const Case cases[] = {
      // A real failure is written, the counts stay.
      {"two-missing", "b", true, false, "failed", 0, 2},
      {"two-missing", "a", false, true, "failed", 0, 2},
      // Written once: the stand-in is gone now.
      {"two-missing", "a", true, false, "failed", 0, 2},
      {"last-missing", "b", true, true, "completed", 2, 0},
      {"last-missing", "c", true, false, "completed", 2, 0},
      {"still-running", "a", true, false, "running", 0, 1},
      {"no-such-job", "a", true, false, nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    BatchAgentResultRecord r;
    r.BatchJobID = c.job;
    r.AgentID = c.agent;
    r.Success = c.success;
    // prepare() stored failures with code 1, so a 7 read back later can only come from the settled
    // result.
    r.ExitCode = c.success ? 0 : 7;
    r.Stdout = "late output";
    r.CompletedAt = at(9);
    auto st = store().SettleBatchAgentResult(ctx(), &r, kStandIn);
    EXPECT_EQ(st.has_value(), c.settled) << c.job << "/" << c.agent;
    if (!c.settled) {
      // An ordinary result, an agent without one, a job still running and an unknown job are
      // refused alike, so the error does not say which it was.
      EXPECT_TRUE(Is(st.error(), kErrNotFound)) << c.job << "/" << c.agent;
    }
    // The unknown job has no row whose counts could be compared.
    if (c.status == nullptr) continue;
    auto j = store().GetBatchJob(ctx(), c.job);
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(j->Status, c.status) << c.job << "/" << c.agent;
    EXPECT_EQ(j->SuccessfulAgents, c.successful) << c.job << "/" << c.agent;
    EXPECT_EQ(j->FailedAgents, c.failed) << c.job << "/" << c.agent;
  }
  auto a = store().GetBatchAgentResult(ctx(), "two-missing", "a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->ExitCode, 7);
  // The settled record has an empty Error, which wipes the kStandIn text; that is what keeps a
  // second result from replacing this one.
  EXPECT_EQ(a->Error, "");
  EXPECT_EQ(a->Stdout, "late output");
  auto b = store().GetBatchAgentResult(ctx(), "last-missing", "b");
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(b->Success);
  EXPECT_EQ(b->Stdout, "late output");
  EXPECT_EQ(b->CompletedAt, at(9));
  EXPECT_EQ(store().GetBatchAgentResult(ctx(), "two-missing", "b")->Error, "boom");
  EXPECT_EQ(store().GetBatchAgentResult(ctx(), "still-running", "a")->Error, kStandIn);
}

// ---------------------------------------------------------------------------
// API keys

TEST_P(RecordsTest, APIKeys) {
  // Only the hash is left out, so the message can come from no other field.
  APIKeyRecord nohash{.ID = "k0", .Name = "n", .Role = "admin", .CreatedAt = kT0};
  EXPECT_EQ(store().CreateAPIKey(ctx(), &nohash).error().message(),
            "state: CreateAPIKey: KeyHash is required");
  EXPECT_EQ(store().CreateAPIKey(ctx(), nullptr).error().message(),
            "state: CreateAPIKey: nil record");
  // Neither refused create may leave a row behind.
  EXPECT_EQ(cell("SELECT COUNT(*) FROM apikeys"), dbutil::Value(int64_t{0}));

  struct Key {
    const char* id;
    const char* name;
    const char* role;
    int64_t created_ms;
  };
  for (const Key& k : {Key{"k1", "beta", "admin", 0}, Key{"k2", "alpha", "viewer", 2000},
                       Key{"k3", "", "admin", 1000}, Key{"k4", "delta", "Admin", 3000}}) {
    // The hash is the id's digit repeated 64 times, 64 ones for "k1", so the four hashes differ
    // and the duplicate check further down can rebuild the hash of k1.
    APIKeyRecord r{.ID = k.id,
                   .Name = k.name,
                   .KeyHash = std::string(64, k.id[1]),
                   .Role = k.role,
                   .CreatedAt = at(k.created_ms)};
    ASSERT_TRUE(store().CreateAPIKey(ctx(), &r)) << k.id;
  }
  // Created one second before kT0, so this key is the oldest and comes last in the default
  // listing.
  APIKeyRecord with_times{.ID = "k5",
                          .Name = "t",
                          .KeyHash = std::string(64, 'f'),
                          .Role = "agent",
                          .CreatedAt = at(-1000),
                          .ExpiresAt = at(9000),
                          .LastUsed = at(500)};
  ASSERT_TRUE(store().CreateAPIKey(ctx(), &with_times));

  auto byhash = store().GetAPIKeyByHash(ctx(), std::string(64, 'f'));
  ASSERT_TRUE(byhash.has_value()) << byhash.error().message();
  EXPECT_EQ(byhash->ID, "k5");
  EXPECT_EQ(byhash->ExpiresAt, at(9000));
  EXPECT_EQ(byhash->LastUsed, at(500));
  EXPECT_EQ(byhash->CreatedAt, at(-1000));
  auto k1 = store().GetAPIKey(ctx(), "k1");
  ASSERT_TRUE(k1.has_value());
  EXPECT_TRUE(k1->ExpiresAt.IsZero());
  EXPECT_TRUE(k1->LastUsed.IsZero());
  EXPECT_TRUE(isNull("SELECT expires_at FROM apikeys WHERE id = ?", {"k1"}));

  // The same hash, or the same id, again: the database's unique key error.
  for (const auto& [id, hash] : {std::pair{std::string("k9"), std::string(64, '1')},
                                 std::pair{std::string("k1"), std::string("fresh")}}) {
    // "k9" is a new id with the hash of k1, and "k1" is a stored id with a new hash, so each
    // attempt breaks one uniqueness rule only. The empty name and role do not stop the record from
    // reaching the database.
    APIKeyRecord dup{.ID = id, .KeyHash = hash, .CreatedAt = kT0};
    auto st = store().CreateAPIKey(ctx(), &dup);
    ASSERT_FALSE(st.has_value()) << id;
    EXPECT_TRUE(st.error().message().starts_with("state: CreateAPIKey: ")) << id;
    EXPECT_FALSE(Is(st.error(), kErrDuplicateRecord));
    EXPECT_TRUE(isDuplicateKeyError(st.error())) << st.error().message();
  }

  using V = std::vector<std::string>;
  auto list = [&](APIKeyFilter f) { return ids(store().ListAPIKeys(ctx(), f)); };
  // Newest creation first: k4 at 3000, k2 at 2000, k3 at 1000, k1 at 0 and k5 at -1000. As the
  // next line shows, SortDesc changes nothing while no column is named.
  EXPECT_EQ(list({}), (V{"k4", "k2", "k3", "k1", "k5"}));
  EXPECT_EQ(list({.SortDesc = true}), (V{"k4", "k2", "k3", "k1", "k5"}));
  // A named column sorts ascending unless told otherwise. The empty name of k3 comes first, then
  // alpha, beta, delta and t.
  EXPECT_EQ(list({.SortColumn = "name"}), (V{"k3", "k2", "k1", "k4", "k5"}));
  // Roles compare by exact letter case, so k4 with "Admin" is not listed.
  EXPECT_EQ(list({.Role = "admin", .SortColumn = "id"}), (V{"k1", "k3"}));
  // The offset works without a limit: skipping three of the five leaves the two oldest keys.
  EXPECT_EQ(list({.Offset = 3}), (V{"k1", "k5"}));
  EXPECT_EQ(list({.Limit = 2, .Offset = 1}), (V{"k2", "k3"}));
  auto refused = store().ListAPIKeys(ctx(), {.SortColumn = "key_hash"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "state: sort column \"key_hash\" not allowed; allowed: [id name role created_at "
            "expires_at last_used]");

  ASSERT_TRUE(store().UpdateAPIKeyLastUsed(ctx(), "k1", at(77)));
  EXPECT_EQ(store().GetAPIKey(ctx(), "k1")->LastUsed, at(77));
  ASSERT_TRUE(store().UpdateAPIKeyLastUsed(ctx(), "k1", at(77)));  // same value still counts
  ASSERT_TRUE(store().UpdateAPIKeyLastUsed(ctx(), "k1", Time{}));
  // A zero time resets the column to NULL, the state of a key that has not been used, instead of
  // storing a zero timestamp.
  EXPECT_TRUE(isNull("SELECT last_used FROM apikeys WHERE id = ?", {"k1"}));
  EXPECT_TRUE(store().GetAPIKey(ctx(), "k1")->LastUsed.IsZero());

  EXPECT_TRUE(Is(store().GetAPIKeyByHash(ctx(), "unknown").error(), kErrNotFound));
  EXPECT_TRUE(Is(store().UpdateAPIKeyLastUsed(ctx(), "none", at(1)), kErrNotFound));
  EXPECT_TRUE(Is(store().DeleteAPIKey(ctx(), "none"), kErrNotFound));
  ASSERT_TRUE(store().DeleteAPIKey(ctx(), "k2"));
  EXPECT_TRUE(Is(store().GetAPIKey(ctx(), "k2").error(), kErrNotFound));
}

TEST_P(RecordsTest, UnreadableTimeTextFailsTheRead) {
  if (postgres()) GTEST_SKIP() << "TIMESTAMPTZ columns hold no malformed text";
  APIKeyRecord k{.ID = "k1", .KeyHash = "h", .CreatedAt = kT0};
  ASSERT_TRUE(store().CreateAPIKey(ctx(), &k));
  // The malformed text is written by SQL because the store's own calls take a Time and cannot
  // produce it.
  exec("UPDATE apikeys SET created_at = 'soon' WHERE id = 'k1'");
  auto got = store().GetAPIKey(ctx(), "k1");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with(
      "state: scanAPIKey created_at: state: parse timestamp \"soon\": "))
      << got.error().message();
  auto list = store().ListAPIKeys(ctx(), {});
  ASSERT_FALSE(list.has_value());
  // One unreadable row fails the whole listing, and the error is the single read's message behind
  // the listing's own prefix.
  EXPECT_EQ(list.error().message(), "state: ListAPIKeys scan: " + got.error().message());

  addAgent("a1");
  addCommand(command("c1", "a1"));
  // An empty text is not the same as NULL: NULL in completed_at reads as a zero time, but an empty
  // string is malformed and fails the read.
  exec("UPDATE commands SET completed_at = '' WHERE id = 'c1'");
  auto cmd = store().GetCommand(ctx(), "c1");
  ASSERT_FALSE(cmd.has_value());
  EXPECT_TRUE(cmd.error().message().starts_with("state: scanCommand completed_at: "));
}

QMHUB_STORE_DIALECTS(RecordsTest);

}  // namespace
}  // namespace qmhub::state
