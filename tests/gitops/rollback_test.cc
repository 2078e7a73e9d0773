// The roll-back engine over the real SQLite store, with executors written
// for the test.
#include "gitops/rollback.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "gitops/rollback_store.h"
#include "kit/files.h"
#include "gitops_testing.h"

namespace qmhub::gitops::rollback {
namespace {

// Checks the roll-back engine's state machine and the SQLite store beneath it. The fake executor
// counts its calls, remembers the config it was given and returns a prepared result, so a test
// decides how a roll-back ends. Env joins a temporary database, that executor and an engine; tests
// run or approve a request, then compare the returned record with the one read back from the
// store. The later tests use the store directly for schema, migration, ordering and tokens, often
// closing and reopening one file to imitate a restart.
class FakeExecutor : public Executor {
 public:
  explicit FakeExecutor(std::string type = "fake") : type_(std::move(type)) {}
  Result Execute(const Context& ctx, const Config& config, const Request& request) override {
    // Counted before the target is resolved, so a run that fails there still counts as a call.
    calls++;
    seen = config;
    if (use_resolve) {
      // Passes itself as the executor, so resolveTarget calls back into the two lookups below. Its
      // error becomes a failed Result, not an error of the engine.
      auto t = resolveTarget(ctx, *this, config, request);
      if (!t) return failf(Time::Now(), t.error(), "fake: resolve target: " + t.error().message());
    }
    return next;
  }
  // This and GetPreviousRevision return different fixed words, so the resolved value tells which
  // lookup was used.
  qmhub::Result<std::string> GetLastKnownGood(const Context&, const Config&,
                                              const Request&) override {
    return std::string("lkg");
  }
  qmhub::Result<std::string> GetPreviousRevision(const Context&, const Config&,
                                                 const Request&) override {
    return std::string("prev");
  }
  std::string Type() const override { return type_; }

  std::string type_;
  std::atomic<int> calls{0};
  // Written without a lock, unlike the atomic counter, so it relies on the engine not running this
  // executor twice at once.
  Config seen;
  // Off by default, in which case the strategy of the request has no effect on the outcome.
  bool use_resolve = false;
  // The result of a run that does not fail earlier. It starts as a success with distinct
  // revisions, so a mix-up of from and to would show.
  Result next = [] {
    Result r;
    r.Success = true;
    r.Message = "ok";
    r.FromRevision = "a1";
    r.ToRevision = "b2";
    r.Data = Dynamic::Map{{"new_commit", "c3"}};
    return r;
  }();
};

// A store that fails every save after the first n.
class FailingStore : public RollbackStore {
 public:
  FailingStore(std::shared_ptr<RollbackStore> inner, int ok_saves)
      : inner_(std::move(inner)), left_(ok_saves) {}
  // Reads go to the wrapped store, so after a failed save they show the last state that was really
  // written.
  qmhub::Result<std::optional<Rollback>> Get(const Context& c, std::string_view id) override {
    return inner_->Get(c, id);
  }
  qmhub::Result<std::vector<Rollback>> List(const Context& c) override { return inner_->List(c); }
  Status Save(const Context& c, const Rollback& r) override {
    // Compares first and then decrements: with 3 the saves see 3, 2 and 1 and pass, the fourth
    // sees 0 and fails. The count goes on below zero, so later saves fail too.
    if (left_-- <= 0) return Unexpected(Error("disk full"));
    return inner_->Save(c, r);
  }

 private:
  std::shared_ptr<RollbackStore> inner_;
  int left_;
};

// Member order matters: path is built from dir, and the engine, executor and store are destroyed
// before the directory is removed.
struct Env {
  testutil::TempDir dir{"rollback"};
  std::string path = dir.path() + "/rollback.db";
  std::shared_ptr<SQLiteStore> store;
  std::shared_ptr<FakeExecutor> exec = std::make_shared<FakeExecutor>();
  std::unique_ptr<Engine> engine;

  // A wrapping store is given to the engine only. The store member remains the SQLite one, so
  // count and stored look at the database itself.
  explicit Env(std::shared_ptr<RollbackStore> wrap_store = nullptr) {
    auto s = NewSQLiteStore(path);
    EXPECT_TRUE(s) << s.error().message();
    store = std::move(*s);
    engine = NewEngine(wrap_store ? wrap_store : store, {WithLogger(logging::Logger::Discard())});
    EXPECT_TRUE(engine->RegisterExecutor(exec));
  }
  int64_t count() {
    auto r = store->db()->Query(Context::Background(), "select count(*) from gitops_rollbacks");
    return (*r)[0][0].int_value();
  }
  // Reads the record from the database, not from the engine's answer. Only for an id known to be
  // saved, because the value is dereferenced even when the expectation above it fails.
  Rollback stored(const std::string& id) {
    auto r = store->Get(Context::Background(), id);
    EXPECT_TRUE(r && *r);
    return **r;
  }
};

// A valid request that includes a token, so tests can follow where the token goes. Fields are
// changed on the returned copy.
RollbackSpec spec(bool approval, std::string type = "fake") {
  RollbackSpec s;
  s.ExecutorType = std::move(type);
  s.Config = Config{{"repo_url", "https://git.example/r.git"}, {"auth_token", "tok"}};
  s.Request = Request{"web", "previous", "", "bad deploy"};
  s.RequireApproval = approval;
  return s;
}

// Flattens the history into texts such as pending>approve>approved, so one comparison checks the
// states, the events and their order.
std::vector<std::string> events(const Rollback& r) {
  std::vector<std::string> out;
  for (const auto& t : r.Transitions) out.push_back(t.From + ">" + t.Event + ">" + t.To);
  return out;
}

TEST(RollbackEngineTest, RunsWithoutApproval) {
  Env env;
  auto out = env.engine->Execute(Context::Background(), spec(false));
  ASSERT_TRUE(out.ok()) << out.Err.message();
  const Rollback& r = *out.Record;
  EXPECT_EQ(r.State, "completed");
  // Completed is not terminal because a verifier can still move the record on to verified or
  // verification_failed.
  EXPECT_FALSE(IsTerminal(r.State));
  // Without required approval the engine still takes the approve step itself, so the history has
  // the same form; only the approver stays empty.
  EXPECT_EQ(events(r),
            (std::vector<std::string>{"pending>approve>approved", "approved>start>in_progress",
                                      "in_progress>complete>completed"}));
  EXPECT_EQ(r.Approver, "");
  EXPECT_EQ(r.FromRevision, "a1");
  EXPECT_EQ(r.ToRevision, "b2");
  EXPECT_EQ(env.exec->seen.at("auth_token"), Dynamic("tok"));  // the executor gets all
  Rollback s = env.stored(r.ID);
  EXPECT_EQ(s.State, "completed");
  EXPECT_EQ(events(s), events(r));
  ASSERT_TRUE(s.Result);
  EXPECT_EQ(s.Result->Data->at("new_commit"), Dynamic("c3"));

  // A second approval is refused and changes nothing.
  auto again = env.engine->ApproveRollback(Context::Background(), r.ID, "bob");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(Is(again.Err, kErrInvalidStateTransition));
  EXPECT_EQ(again.Err.message(),
            "rollback: invalid state transition: state=completed event=approve");
  // The refused approval named bob, so an empty approver and three transitions show that the check
  // comes before any change to the stored record.
  Rollback after = env.stored(r.ID);
  EXPECT_EQ(after.Approver, "");
  EXPECT_EQ(after.Transitions.size(), 3u);
  EXPECT_EQ(env.exec->calls, 1);
}

TEST(RollbackEngineTest, UnknownExecutorTypeStoresNothing) {
  Env env;
  auto out = env.engine->Execute(Context::Background(), spec(false, "helm"));
  EXPECT_FALSE(out.Record);
  EXPECT_TRUE(Is(out.Err, kErrUnknownExecutorType));
  EXPECT_EQ(out.Err.message(), "rollback: unknown executor type: \"helm\"");
  // The executor type is looked up before the record is saved, so a refused request leaves no row
  // behind.
  EXPECT_EQ(env.count(), 0);
  EXPECT_TRUE(Is(env.engine->ApproveRollback(Context::Background(), "nope", "x").Err,
                 kErrRollbackNotFound));
}

TEST(RollbackEngineTest, ApprovalAndRejection) {
  Env env;
  auto pending = env.engine->Execute(Context::Background(), spec(true));
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(pending.Record->State, "pending");
  // Creating the record is not a transition, so the history is empty until someone decides.
  EXPECT_TRUE(pending.Record->Transitions.empty());
  EXPECT_EQ(env.exec->calls, 0);

  auto approved = env.engine->ApproveRollback(Context::Background(), pending.Record->ID, "alice");
  ASSERT_TRUE(approved.ok());
  EXPECT_EQ(approved.Record->State, "completed");
  EXPECT_EQ(env.stored(pending.Record->ID).Approver, "alice");

  // The reason is stored behind the prefix rejected:, but an empty reason leaves the error empty
  // and does not store a bare prefix.
  struct Case {
    std::string reason, want_error;
  } cases[] = {{"too risky", "rejected: too risky"}, {"", ""}};
  for (const auto& c : cases) {
    auto p = env.engine->Execute(Context::Background(), spec(true));
    auto rej = env.engine->RejectRollback(Context::Background(), p.Record->ID, "carol", c.reason);
    ASSERT_TRUE(rej.ok()) << rej.Err.message();
    Rollback s = env.stored(p.Record->ID);
    EXPECT_EQ(s.State, "rejected");
    EXPECT_TRUE(IsTerminal(s.State));
    EXPECT_EQ(s.Error, c.want_error);
    EXPECT_EQ(s.Approver, "carol");
  }
}

TEST(RollbackEngineTest, FailuresEndFailed) {
  {
    Env env;
    env.exec->use_resolve = true;
    RollbackSpec s = spec(false);
    // The engine does not check the strategy when it takes the request. The executor finds it
    // while resolving the target, so the record exists and keeps the bad value.
    s.Request.Strategy = "sideways";
    auto out = env.engine->Execute(Context::Background(), s);
    // The call succeeded although the roll-back failed: Err reports trouble in the engine, while
    // the outcome of the run is in the record.
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.Record->State, "failed");
    EXPECT_EQ(out.Record->Error,
              "rollback: invalid executor config: unknown strategy \"sideways\"");
    EXPECT_TRUE(Is(out.Record->Result->Error, kErrInvalidExecutorConfig));
    EXPECT_EQ(env.stored(out.Record->ID).Strategy, "sideways");
  }
  {
    Env env;
    // Success is false in a default Result, which alone is enough for failed. With no error set,
    // the record takes its text from Message, first empty and then boom.
    env.exec->next = Result{};  // no error, no message
    auto out = env.engine->Execute(Context::Background(), spec(false));
    EXPECT_EQ(out.Record->State, "failed");
    EXPECT_EQ(out.Record->Error, "");
    env.exec->next.Message = "boom";
    EXPECT_EQ(env.engine->Execute(Context::Background(), spec(false)).Record->Error, "boom");
  }
}

TEST(RollbackEngineTest, VerifierOutcomes) {
  // Returns whatever the test stored in answer, so one engine can go through all three outcomes.
  struct V : PostVerifier {
    qmhub::Result<bool> answer = false;
    qmhub::Result<bool> Verify(const Context&, const Rollback&) override { return answer; }
  };
  auto v = std::make_shared<V>();
  testutil::TempDir dir("verify");
  auto store = std::shared_ptr<SQLiteStore>(std::move(*NewSQLiteStore(dir.path() + "/r.db")));
  auto engine = NewEngine(store, {WithVerifier(v)});
  ASSERT_TRUE(engine->RegisterExecutor(std::make_shared<FakeExecutor>()));
  // A plain no and a verifier that breaks both end in verification_failed; only the second leaves
  // an error text, which tells them apart.
  struct Case {
    qmhub::Result<bool> answer;
    std::string state, error;
  } cases[] = {
      {true, "verified", ""},
      {false, "verification_failed", ""},
      {Unexpected(Error("probe down")), "verification_failed", "verification error: probe down"}};
  for (const auto& c : cases) {
    v->answer = c.answer;
    auto out = engine->Execute(Context::Background(), spec(false));
    EXPECT_EQ(out.Record->State, c.state);
    EXPECT_EQ(out.Record->Error, c.error);
  }
}

TEST(RollbackEngineTest, ConcurrentApprovalsDriveOnce) {
  Env env;
  auto p = env.engine->Execute(Context::Background(), spec(true));
  std::atomic<int> refused{0}, ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    // The threads capture the counters and the record by reference, which holds because all of
    // them are joined before these go out of scope.
    ts.emplace_back([&] {
      auto out = env.engine->ApproveRollback(Context::Background(), p.Record->ID, "x");
      if (out.ok()) {
        ok++;
      } else if (Is(out.Err, kErrInvalidStateTransition)) {
        refused++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(env.exec->calls, 1);
  EXPECT_EQ(ok, 1);
  // One success and seven refusals account for all eight threads. An approval that failed for some
  // other reason would be counted in neither and leave the sum short.
  EXPECT_EQ(refused, 7);
}

TEST(RollbackEngineTest, FailedSaveDuringDriveIsReported) {
  testutil::TempDir dir("failing");
  auto real = std::shared_ptr<SQLiteStore>(std::move(*NewSQLiteStore(dir.path() + "/r.db")));
  // Creation, approve and start are saved; complete is not.
  auto failing = std::make_shared<FailingStore>(real, 3);
  auto engine = NewEngine(failing, {WithLogger(logging::Logger::Discard())});
  auto exec = std::make_shared<FakeExecutor>();
  ASSERT_TRUE(engine->RegisterExecutor(exec));
  auto p = engine->Execute(Context::Background(), spec(true));
  ASSERT_TRUE(p.ok());
  auto out = engine->ApproveRollback(Context::Background(), p.Record->ID, "alice");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.Err.message(), "disk full");
  // The record comes back along with the error and shows completed, because the executor did run.
  // The database still says in_progress, the last state that was saved.
  ASSERT_TRUE(out.Record);
  EXPECT_EQ(out.Record->State, "completed");
  EXPECT_EQ(exec->calls, 1);
  // Read through the real store, past the failing wrapper, to see what a later reader of the file
  // would find.
  EXPECT_EQ((*real->Get(Context::Background(), p.Record->ID))->State, "in_progress");
}

TEST(RollbackEngineTest, RegistryAndConfigHelpers) {
  Registry reg;
  EXPECT_EQ(reg.Register(nullptr).error().message(), "rollback: nil executor");
  EXPECT_EQ(reg.Register(std::make_shared<FakeExecutor>("")).error().message(),
            "rollback: executor reports empty type");
  auto first = std::make_shared<FakeExecutor>("git");
  auto second = std::make_shared<FakeExecutor>("git");
  ASSERT_TRUE(reg.Register(first));
  ASSERT_TRUE(reg.Register(second));
  // Registering a type again replaces the earlier executor and is not an error.
  EXPECT_EQ(reg.Lookup("git"), second);

  // One entry for each way a value can be wrong: an integer, a float and an empty string, next to
  // a good one. The key repo_url is left out to get the missing case.
  Config cfg{{"n", 5}, {"f", 1.5}, {"e", ""}, {"ok", "https://x"}};
  struct Case {
    std::string key, want;
  } cases[] = {
      {"repo_url", "rollback: invalid executor config: \"repo_url\" is required"},
      {"n", "rollback: invalid executor config: \"n\" must be a string, got int"},
      {"f", "rollback: invalid executor config: \"f\" must be a string, got float64"},
      {"e", "rollback: invalid executor config: \"e\" must not be empty"},
  };
  for (const auto& c : cases) {
    auto r = cfgString(cfg, c.key);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(Is(r.error(), kErrInvalidExecutorConfig));
  }
  EXPECT_EQ(*cfgString(cfg, "ok"), "https://x");
  EXPECT_TRUE(Valid("last-known-good"));
  EXPECT_FALSE(Valid("Previous"));

  FakeExecutor fx;
  Request req{"a", "specific", "", ""};
  // The empty config does no harm here, since the fake lookups ignore it; the error comes from the
  // empty revision alone.
  EXPECT_EQ(resolveTarget(Context::Background(), fx, {}, req).error().message(),
            "rollback: invalid executor config: strategy=specific requires a revision");
  req.Revision = "v1";
  EXPECT_EQ(*resolveTarget(Context::Background(), fx, {}, req), "v1");
  req.Strategy = "last-known-good";
  // The revision is still v1 at this point, so the answer lkg shows that it counts only for the
  // specific strategy.
  EXPECT_EQ(*resolveTarget(Context::Background(), fx, {}, req), "lkg");
}

TEST(RollbackJSONTest, ConfigWithoutTokenAndTimeZones) {
  testutil::ScopedEnv tz("TZ", "Asia/Tokyo");
  // ScopedEnv calls tzset only when it restores the variable, so the new zone has to be loaded
  // here before any local time is formatted. Tokyo has no daylight saving time, so +09:00 holds on
  // any date.
  tzset();
  Env env;
  auto out = env.engine->Execute(Context::Background(), spec(false));
  auto json = MarshalJSON(*out.Record);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("config":{"repo_url":"https://git.example/r.git"})"), std::string::npos)
      << *json;
  EXPECT_EQ(json->find("auth_token"), std::string::npos);
  EXPECT_EQ(json->find("tok\""), std::string::npos);
  EXPECT_NE(
      json->find(
          R"("result":{"Success":true,"Message":"ok","FromRevision":"a1","ToRevision":"b2","Data":{"new_commit":"c3"},"Duration":0,"Error":null})"),
      std::string::npos)
      << *json;
  EXPECT_TRUE(out.Record->CreatedAt.Text().ends_with("+09:00")) << out.Record->CreatedAt.Text();
  EXPECT_TRUE(out.Record->Transitions[0].At.Text().ends_with("+09:00"));

  auto stored_col = env.store->db()->Query(Context::Background(),
                                           "select config, created_at from gitops_rollbacks");
  // The token is kept apart from the stored config (in memory here: the
  // store has no master key), and the stored record still carries it.
  EXPECT_EQ((*stored_col)[0][0].bytes(), R"({"repo_url":"https://git.example/r.git"})");
  // Stored times are in UTC, though the record in memory was written with the local offset.
  EXPECT_TRUE((*stored_col)[0][1].bytes().ends_with("Z"));

  Rollback back = env.stored(out.Record->ID);
  EXPECT_TRUE(back.CreatedAt.Text().ends_with("Z")) << back.CreatedAt.Text();
  EXPECT_TRUE(back.Transitions[0].At.Text().ends_with("Z"));
  // The text changed from +09:00 to Z, but the instant is the same, so reading back loses only the
  // zone.
  EXPECT_EQ(back.CreatedAt.At, out.Record->CreatedAt.At);
  EXPECT_EQ(back.Config.at("auth_token"), Dynamic("tok"));

  // A failed result shows "Error" as an empty object, no data as null.
  Rollback r;
  r.Result = Result{};
  r.Result->Error = Error("x");
  auto j = MarshalJSON(r);
  EXPECT_NE(j->find(R"("Data":null,"Duration":0,"Error":{})"), std::string::npos) << *j;
  // This record has no config entries, and then the member is omitted, not shown as an empty
  // object.
  EXPECT_EQ(j->find("\"config\""), std::string::npos);
}

// The roll-back table as earlier versions made it: with or without the
// config column, and without the sealed token.
std::string legacyTable(bool withConfig) {
  // The explicit string makes the additions below concatenate; two plain literals cannot be added.
  return std::string(
             "CREATE TABLE gitops_rollbacks (id TEXT PRIMARY KEY, seq INTEGER NOT NULL, "
             "application TEXT NOT NULL DEFAULT '', executor_type TEXT NOT NULL DEFAULT '', "
             "strategy TEXT NOT NULL DEFAULT '', revision TEXT NOT NULL DEFAULT '', "
             "reason TEXT NOT NULL DEFAULT '', require_approval INTEGER NOT NULL DEFAULT 0, "
             "state TEXT NOT NULL, from_revision TEXT NOT NULL DEFAULT '', "
             "to_revision TEXT NOT NULL DEFAULT '', approver TEXT NOT NULL DEFAULT '', "
             "error TEXT NOT NULL DEFAULT '', result TEXT NOT NULL DEFAULT '', "
             "transitions TEXT NOT NULL DEFAULT '[]', ") +
         (withConfig ? "config TEXT NOT NULL DEFAULT '{}', " : "") +
         "created_at TEXT NOT NULL, updated_at TEXT NOT NULL);";
}

TEST(RollbackStoreTest, SchemaModeAndMigration) {
  testutil::TempDir dir("schema");
  std::string path = dir.path() + "/rollback.db";
  ::umask(022);
  {
    auto s = NewSQLiteStore(path);
    ASSERT_TRUE(s);
    Rollback r;
    r.ID = "x";
    r.State = "pending";
    ASSERT_TRUE((*s)->Save(Context::Background(), r));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // SQLite's usual file mode under the umask 022 would be 0644, so 0600 shows that the store
    // narrows it itself.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Checked while the store is open, because SQLite normally deletes the WAL when the last
    // connection closes. It holds recently written rows and so needs the same mode.
    ASSERT_EQ(::stat((path + "-wal").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto cols = (*s)->db()->Query(Context::Background(), "PRAGMA table_info(gitops_rollbacks)");
    std::vector<std::string> names;
    // Column 1 of a table_info row is the column's name; column 0 is its position.
    for (const auto& row : *cols) names.push_back(row[1].bytes());
    EXPECT_EQ(names,
              (std::vector<std::string>{
                  "id", "seq", "application", "executor_type", "strategy", "revision", "reason",
                  "require_approval", "state", "from_revision", "to_revision", "approver", "error",
                  "result", "transitions", "config", "created_at", "updated_at",
                  "auth_token_sealed"}));
    auto idx = (*s)->db()->Query(Context::Background(),
                                 "select name from sqlite_master where type = 'index' and "
                                 "name = 'idx_gitops_rollbacks_seq'");
    EXPECT_EQ(idx->size(), 1u);
    EXPECT_TRUE((*s)->Close());
    // Closing a second time succeeds and does nothing more.
    EXPECT_TRUE((*s)->Close());
  }
  // A table from before the config column gains it; its rows have no config.
  std::string old = dir.path() + "/old.db";
  {
    auto db = dbutil::OpenSQLite(old);
    ASSERT_TRUE(db);
    // The value 7 for require_approval checks that any number but zero reads as true. The offset
    // in updated_at checks the conversion: 03:04:05.5 at +01:00 is 02:04:05.5 in UTC.
    ASSERT_TRUE((*db)->Exec(
        Context::Background(),
        legacyTable(false) +
        "INSERT INTO gitops_rollbacks (id, seq, state, require_approval, created_at, updated_at) "
        "VALUES ('old', 1, 'pending', 7, '2026-01-02T03:04:05Z', '2026-01-02T03:04:05.5+01:00')"));
    (void)(*db)->Close();
  }
  // Opening the store is what migrates the table; no separate call is needed before reading.
  auto s = NewSQLiteStore(old);
  ASSERT_TRUE(s) << s.error().message();
  auto r = (*s)->Get(Context::Background(), "old");
  ASSERT_TRUE(r && *r) << (r ? "" : r.error().message());
  EXPECT_TRUE((*r)->Config.empty());
  EXPECT_TRUE((*r)->RequireApproval);
  // The old row has an empty result column, which reads as no result, not as a failed one.
  EXPECT_FALSE((*r)->Result);
  EXPECT_EQ((*r)->UpdatedAt.Text(), "2026-01-02T02:04:05.5Z");
  EXPECT_TRUE(Close(nullptr));
}

TEST(RollbackStoreTest, SaveOrderTimesAndBadRows) {
  testutil::TempDir dir("order");
  auto s = std::move(*NewSQLiteStore(dir.path() + "/r.db"));
  auto ctx = Context::Background();
  // Builds the smallest record that can be saved, with both times equal, so a later save with
  // another time shows which columns it changes.
  auto rec = [](std::string id, Time at) {
    Rollback r;
    r.ID = std::move(id);
    r.State = "pending";
    r.CreatedAt = Timestamp{at, true};
    r.UpdatedAt = Timestamp{at, true};
    return r;
  };
  Time t0 = Time::Date(2026, 3, 4, 5, 6, 7);
  // The record b is saved before a, so a list sorted by id would come out in the wrong order.
  ASSERT_TRUE(s->Save(ctx, rec("b", t0)));
  ASSERT_TRUE(s->Save(ctx, rec("a", t0 + std::chrono::seconds(1))));
  // Saves b again with a time nine seconds later. The row takes the new state but keeps its place
  // and its first creation time, t0.
  Rollback b2 = rec("b", t0 + std::chrono::seconds(9));
  b2.State = "rejected";
  ASSERT_TRUE(s->Save(ctx, b2));
  auto list = s->List(ctx);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "b");
  EXPECT_EQ((*list)[0].State, "rejected");
  EXPECT_EQ((*list)[0].CreatedAt.At, t0);
  EXPECT_EQ((*list)[1].ID, "a");
  auto rows = s->db()->Query(ctx,
                             "select id, seq, created_at, transitions, config, result from "
                             "gitops_rollbacks order by seq");
  EXPECT_EQ((*rows)[0][1].int_value(), 1);
  EXPECT_EQ((*rows)[0][2].bytes(), "2026-03-04T05:06:07Z");  // zero fraction: none
  EXPECT_EQ((*rows)[0][3].bytes(), "[]");
  EXPECT_EQ((*rows)[0][4].bytes(), "{}");
  EXPECT_EQ((*rows)[0][5].bytes(), "");
  EXPECT_EQ((*rows)[1][1].int_value(), 2);

  // 120 nanoseconds is the fraction .000000120, written without its trailing zero as .00000012.
  Rollback withres = rec("r", t0 + std::chrono::nanoseconds(120));
  withres.Result = Result{};
  withres.Result->Error = Error("clone failed");
  ASSERT_TRUE(s->Save(ctx, withres));
  auto got = s->Get(ctx, "r");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Result->Error.message(), "clone failed");
  auto cell = s->db()->Query(ctx, "select result, created_at from gitops_rollbacks where id = 'r'");
  // The stored form uses other names than the JSON of the API and keeps the error text, which the
  // API shows as an empty object.
  EXPECT_EQ((*cell)[0][0].bytes(), R"({"success":false,"duration_ns":0,"error":"clone failed"})");
  EXPECT_EQ((*cell)[0][1].bytes(), "2026-03-04T05:06:07.00000012Z");

  auto missing = s->Get(ctx, "zzz");
  // An unknown id is a successful read of nothing. An error is kept for reads that really fail.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  Rollback noid;
  EXPECT_EQ(s->Save(ctx, noid).error().message(), "rollback: store save: nil record or empty id");

  // Spoils one row by SQL. The list then fails as a whole, so a caller does not get a shorter list
  // that looks complete.
  ASSERT_TRUE(
      s->db()->Exec(ctx, "update gitops_rollbacks set created_at = 'yesterday' where id = 'a'"));
  auto bad = s->List(ctx);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("rollback: parse created_at: "))
      << bad.error().message();
}

// The bytes of the store's files (the database and its WAL), as a reader
// of the disk would see them.
std::string rawFiles(const std::string& path) {
  std::string out;
  for (const auto& p : {path, path + "-wal"}) {
    // A file that cannot be read is skipped, as the WAL is missing once the store has closed. A
    // wrong path would therefore give an empty text, in which no token is found.
    if (auto text = ReadFile(p)) out += *text;
  }
  return out;
}

// A key is 32 bytes here. Repeating one character gives keys that are easy to tell apart, and the
// same character gives the same key after a reopen.
masterkey::Key testKey(char fill) { return *masterkey::FromBytes(std::string(32, fill)); }

// Has repo_url beside the token, so tests can see that only the token is taken out of the stored
// config.
Rollback withToken(std::string id, std::string token) {
  Rollback r;
  r.ID = std::move(id);
  r.State = "pending";
  r.Config = Config{{"repo_url", "https://git.example/r.git"}, {"auth_token", std::move(token)}};
  return r;
}

// With a master key the token is sealed, without one it is held in memory;
// either way no byte of it reaches the files, and the record reads back
// whole from the store that wrote it.
TEST(RollbackStoreTest, TokensNeverReachTheFileInTheClear) {
  const std::string token = "ghp_s3cr3tT0kenBytes";
  for (bool keyed : {true, false}) {
    SCOPED_TRACE(keyed ? "sealed" : "held in memory");
    testutil::TempDir dir("seal");
    const std::string path = dir.path() + "/rollback.db";
    std::optional<masterkey::Key> key;
    if (keyed) key = testKey('\x5a');
    {
      auto s = NewSQLiteStore(path, {}, key);
      ASSERT_TRUE(s) << s.error().message();
      ASSERT_TRUE((*s)->Save(Context::Background(), withToken("a", token)));
      Rollback r = withToken("a", token);
      // The second save of the same id checks that an update, too, keeps the token out of the file
      // and does not lose it from the record.
      r.State = "approved";
      ASSERT_TRUE((*s)->Save(Context::Background(), r));
      // Searched while the store is open, so rows that are still only in the WAL are covered.
      EXPECT_EQ(rawFiles(path).find(token), std::string::npos);
      auto back = (*s)->Get(Context::Background(), "a");
      ASSERT_TRUE(back && *back);
      EXPECT_EQ((*back)->Config.at("auth_token"), Dynamic(token));
      EXPECT_EQ((*back)->Config.at("repo_url"), Dynamic("https://git.example/r.git"));
      auto all = (*s)->List(Context::Background());
      ASSERT_TRUE(all);
      EXPECT_EQ(all->at(0).Config.at("auth_token"), Dynamic(token));
      // The answer of the API never shows it.
      auto json = MarshalJSON(**back);
      EXPECT_EQ(json->find(token), std::string::npos);
      auto sealed = (*s)->db()->Query(Context::Background(),
                                      "select config, auth_token_sealed from gitops_rollbacks");
      EXPECT_EQ((*sealed)[0][0].bytes(), R"({"repo_url":"https://git.example/r.git"})");
      // The column starts with the version mark v1: only with a key. Without one it holds no
      // sealed value, though the config column looks the same in both cases.
      EXPECT_EQ((*sealed)[0][1].bytes().starts_with("v1:"), keyed);
    }
    // Closing moves the WAL's content into the database file, so the search is repeated on the
    // final file.
    EXPECT_EQ(rawFiles(path).find(token), std::string::npos);
    // After a restart the sealed token opens with the key; a held one is gone.
    auto again = NewSQLiteStore(path, {}, key);
    ASSERT_TRUE(again);
    auto back = (*again)->Get(Context::Background(), "a");
    ASSERT_TRUE(back && *back);
    EXPECT_EQ((*back)->Config.contains("auth_token"), keyed);
  }
}

// A roll-back waiting for approval when the server restarts: with a master
// key its token was sealed and it runs with it; without one the token was
// held in memory and is gone, and the approval fails the roll-back with the
// reason and the setting that keeps tokens, instead of running it without
// credentials. One requested without a token runs either way.
TEST(RollbackEngineTest, ATokenLostAtARestartFailsTheApprovedRollBack) {
  struct Case {
    const char* name;
    bool keyed, token;
    std::string state;
    int calls;
  };
  // The last case keeps the rule narrow: a record that had no token to begin with still runs
  // without a key, so the missing token alone must not fail it.
  const Case cases[] = {
      {"sealed", true, true, "completed", 1},
      {"held in memory", false, true, "failed", 0},
      {"no token", false, false, "completed", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir("restart");
    const std::string path = dir.path() + "/rollback.db";
    std::optional<masterkey::Key> key;
    if (c.keyed) key = testKey('\x42');
    RollbackSpec sp = spec(true);
    if (!c.token) sp.Config.erase("auth_token");
    std::string id;
    {
      auto store = NewSQLiteStore(path, {}, key);
      ASSERT_TRUE(store) << store.error().message();
      auto engine = NewEngine(std::shared_ptr<SQLiteStore>(std::move(*store)),
                              {WithLogger(logging::Logger::Discard())});
      ASSERT_TRUE(engine->RegisterExecutor(std::make_shared<FakeExecutor>()));
      auto pending = engine->Execute(Context::Background(), sp);
      ASSERT_TRUE(pending.ok()) << pending.Err.message();
      // Only the id and the file outlive this block; the store and engine go, and with them a
      // token held in memory.
      id = pending.Record->ID;
    }
    // The next run of the server.
    auto store = NewSQLiteStore(path, {}, key);
    ASSERT_TRUE(store) << store.error().message();
    std::shared_ptr<SQLiteStore> shared = std::move(*store);
    // Executors are registered per engine, not stored, so the new engine needs its own. The fresh
    // fake also counts from zero, which makes its calls those after the restart.
    auto engine = NewEngine(shared, {WithLogger(logging::Logger::Discard())});
    auto exec = std::make_shared<FakeExecutor>();
    ASSERT_TRUE(engine->RegisterExecutor(exec));
    auto approved = engine->ApproveRollback(Context::Background(), id, "alice");
    // Checks for the record and not for ok(), since what matters in each case is the state it ends
    // in.
    ASSERT_TRUE(approved.Record);
    EXPECT_EQ(approved.Record->State, c.state);
    EXPECT_EQ(exec->calls, c.calls);
    // When the executor did not run, it has seen no config to look at.
    if (c.calls > 0) {
      EXPECT_EQ(exec->seen.contains("auth_token"), c.token);
    }
    // Reads the row again to make sure the outcome was saved and not only returned.
    auto kept = shared->Get(Context::Background(), id);
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->State, c.state);
    if (c.state == "failed") {
      EXPECT_EQ((*kept)->Error, kTokenLostAtRestart);
      EXPECT_NE((*kept)->Error.find("lost when the server restarted"), std::string::npos);
      EXPECT_NE((*kept)->Error.find("identity.encryption_key"), std::string::npos);
    }
  }
}

TEST(RollbackStoreTest, ASealedTokenNeedsItsKey) {
  testutil::TempDir dir("key");
  const std::string path = dir.path() + "/rollback.db";
  {
    auto s = NewSQLiteStore(path, {}, testKey('\x01'));
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Save(Context::Background(), withToken("a", "tok-1")));
  }
  // First a different key, then none at all: neither may open the token.
  for (std::optional<masterkey::Key> key : {std::optional(testKey('\x02')),
                                            std::optional<masterkey::Key>()}) {
    auto s = NewSQLiteStore(path, {}, key);
    // Opening the store succeeds in both cases; the sealed token is tried only when a record is
    // read.
    ASSERT_TRUE(s);
    auto r = (*s)->Get(Context::Background(), "a");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("rollback: open auth_token of \"a\": "))
        << r.error().message();
    EXPECT_EQ(r.error().message().find("tok-1"), std::string::npos);
    // One token that cannot be opened fails the list as well, so the record is not returned as if
    // it had no token.
    EXPECT_FALSE((*s)->List(Context::Background()));
  }
}

// Rows written before tokens were sealed hold the token inside the config
// column: they read as they are, and a store opened with a key seals them.
TEST(RollbackStoreTest, ClearTokensOfOlderRowsReadAndAreSealed) {
  testutil::TempDir dir("legacy");
  const std::string path = dir.path() + "/rollback.db";
  const std::string token = "legacy-T0ken-bytes";
  {
    // Builds the old file through the plain database layer, because the store itself would create
    // the current table.
    auto db = dbutil::OpenSQLite(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(
        Context::Background(),
        legacyTable(true) +
        "INSERT INTO gitops_rollbacks (id, seq, state, config, created_at, updated_at) VALUES "
        "('old', 1, 'pending', '{\"auth_token\":\"" + token + "\",\"branch\":\"main\"}', "
        "'2026-01-02T03:04:05Z', '2026-01-02T03:04:05Z')"));
    (void)(*db)->Close();
  }
  {
    auto s = NewSQLiteStore(path);
    ASSERT_TRUE(s) << s.error().message();
    auto r = (*s)->Get(Context::Background(), "old");
    ASSERT_TRUE(r && *r);
    // Without a key the row is left as it was, and the token is taken from the config column.
    EXPECT_EQ((*r)->Config.at("auth_token"), Dynamic(token));
  }
  // Proves that the byte search does find a token in the clear, without which the two searches
  // below would show nothing.
  ASSERT_NE(rawFiles(path).find(token), std::string::npos);
  {
    // Opening with a key is enough to seal the old rows; no save is made here.
    auto s = NewSQLiteStore(path, {}, testKey('\x33'));
    ASSERT_TRUE(s) << s.error().message();
    auto r = (*s)->Get(Context::Background(), "old");
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->Config.at("auth_token"), Dynamic(token));
    // The other config entries must come through the rewrite of the column unchanged.
    EXPECT_EQ((*r)->Config.at("branch"), Dynamic("main"));
    // The search sees raw bytes, including freed space inside database pages and the WAL, so it is
    // not enough that the column has a new value: the old bytes have to be gone too.
    EXPECT_EQ(rawFiles(path).find(token), std::string::npos);
  }
  // Searched once more after closing, when the database file has taken over what was in the WAL.
  EXPECT_EQ(rawFiles(path).find(token), std::string::npos);
}

}  // namespace
}  // namespace qmhub::gitops::rollback
