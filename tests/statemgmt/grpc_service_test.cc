// The StateService over a real listener, a SQLite state history and the
// fake module: the streamed and unary runs, what each stores, the history
// queries and the rollback.
#include "statemgmt/grpc_service.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audit/auditor.h"
#include "dbutil/sqlite.h"
#include "grpcserver/server.h"
#include "kit/proc_testing.h"
#include "quillmar/hub/v1/state.grpc.pb.h"
#include "statemgmt/fake_module.h"
#include "statemgmt/host_testing.h"
#include "statemgmt/modules/cron/cron.h"
#include "state/sql_store.h"
#include "statemgmt/records.h"

namespace qmhub::statemgmt {
namespace {

namespace v1 = ::quillmar::hub::v1;
using testing::fake;
using testing::FakeLog;
using testing::FakeModule;

// Check waits until its context ends (the caller went away) and fails with
// the context's error; entered tells that it is waiting.
class SlowModule : public FakeModule {
 public:
  // The flag is shared rather than owned, because the registry builds the module through a factory
  // and a test never holds the instance; the fixture keeps the other reference in entered_.
  SlowModule(std::shared_ptr<FakeLog> log, std::shared_ptr<std::atomic<bool>> entered)
      : FakeModule("slow", std::move(log)), entered_(std::move(entered)) {}
  Result<std::optional<ModuleCheckResult>> Check(const Context& ctx, const Declaration&) override {
    // Set before the wait begins: a test polls this flag to learn when it may cancel, and a flag
    // set after the wait would only turn true once the context had already ended.
    entered_->store(true);
    (void)ctx.Wait();
    // The wait's own result is dropped because the context now holds the reason, and that reason
    // is what the run records as this declaration's error.
    return Unexpected(ctx.Err());
  }

 private:
  std::shared_ptr<std::atomic<bool>> entered_;
};

// A ClientContext can be neither copied nor moved and serves a single call, so every streamed call
// gets a fresh one on the heap. The 60 second deadline turns a stream that never ends into a
// failed status instead of a hung test.
std::unique_ptr<grpc::ClientContext> callContext() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  return ctx;
}

// A state file of fake declarations: each entry is a name and its extra
// parameter lines ("check: diff").
std::string fakeFile(const std::vector<std::pair<std::string, std::vector<std::string>>>& decls) {
  // For {"a", {"check: diff"}} the result is "fake:", then "  a:", "    state: present" and "
  // check: diff", each on its own line. Only the first line of a parameter gets the four spaces,
  // so a parameter that spans lines must bring its own deeper indentation, as the "require:\n
  // - fake: b" entries do.
  std::string y = "fake:\n";
  for (const auto& [name, params] : decls) {
    y += "  " + name + ":\n    state: present\n";
    for (const auto& p : params) y += "    " + p + "\n";
  }
  return y;
}

// Each test gets its own directory, database, registry, listener and client. Calls go out through
// stub_, while Runs and Run read store_ directly, so a test can compare what the service answered
// with what it really stored. The log, the flag and the auditor are shared with the server side
// for the same reason: they show effects that the answers don't carry.
class StateServiceTest : public ::testing::Test {
 protected:
  // The order matters: the service needs the store and the auditor, its table must be registered
  // before the server starts, and the port is known only after the start. An ASSERT here leaves
  // only this method, which is why the derived fixtures look at HasFatalFailure after calling it.
  void SetUp() override {
    state::Config cfg;
    cfg.Backend = state::kBackendSQLite;
    cfg.SQLite.Path = dir_ / "state.db";
    auto s = state::NewStore(&cfg);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    // The factory captures a copy of the log's pointer, so every instance it makes writes its
    // calls to the one log that the tests read.
    ASSERT_TRUE(registry_->Register(
        "fake", [log = log_] { return std::make_unique<FakeModule>("fake", log); }));
    ASSERT_TRUE(registry_->Register(
        "slow", [log = log_, e = entered_] { return std::make_unique<SlowModule>(log, e); }));
    auto buf = audit::NewBufferedAuditor(100);
    ASSERT_TRUE(buf);
    // Kept in the fixture so that tests can take a Snapshot of what the service has audited.
    audit_ = *buf;

    auto svc = NewStateGRPCServer({.Registry = registry_.get(),
                                   .Store = store_,
                                   .Clock = {},
                                   .Auditor = audit_,
                                   .Metrics = nullptr,
                                   .NodeID = ""});
    ASSERT_TRUE(svc) << svc.error().message();
    grpcserver::ServerOptions so;
    // Port 0 lets the system pick a free port, so tests that run side by side don't collide; the
    // client below asks the server which port it got.
    so.listen_addr = "127.0.0.1:0";
    auto server = grpcserver::Server::New(std::move(so));
    ASSERT_TRUE(server.has_value());
    server_ = std::move(*server);
    grpcserver::APIServices services;
    // svc is a local that ends with SetUp while the calls come later, so the table moved into the
    // server has to keep alive whatever its handlers use.
    services.state = (*svc)->Table();
    ASSERT_TRUE(grpcserver::RegisterAPIServices(*server_, std::move(services)).has_value());
    ASSERT_TRUE(server_->Start().has_value());
    stub_ = v1::StateService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(server_->Port()), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped at a failed ASSERT, and server_ is still null if that
    // happened before the server was made.
    if (server_) server_->Stop(std::chrono::seconds(5));
  }

  // Messages and status are kept side by side because a stream can deliver messages and still end
  // with an error; a test usually has to look at both.
  template <class Resp>
  struct Streamed {
    grpc::Status status;
    std::vector<Resp> msgs;
  };

  // Read returns false both at the normal end and on a failure, so only Finish tells the two
  // apart. ctx is declared before reader and therefore destroyed after it, as the reader uses it
  // until the end.
  Streamed<v1::ApplyStateResponse> Apply(const v1::ApplyStateRequest& req) {
    auto ctx = callContext();
    auto reader = stub_->ApplyState(ctx.get(), req);
    Streamed<v1::ApplyStateResponse> out;
    v1::ApplyStateResponse m;
    while (reader->Read(&m)) out.msgs.push_back(m);
    out.status = reader->Finish();
    return out;
  }
  // Shorthand for tests that need nothing but the state file; source, agent, cluster and the other
  // fields keep their defaults.
  Streamed<v1::ApplyStateResponse> Apply(const std::string& yaml) {
    v1::ApplyStateRequest req;
    req.set_yaml_content(yaml);
    return Apply(req);
  }
  Streamed<v1::RollbackStateResponse> Rollback(const v1::RollbackStateRequest& req) {
    auto ctx = callContext();
    auto reader = stub_->RollbackState(ctx.get(), req);
    Streamed<v1::RollbackStateResponse> out;
    v1::RollbackStateResponse m;
    while (reader->Read(&m)) out.msgs.push_back(m);
    out.status = reader->Finish();
    return out;
  }

  // The empty filter selects runs of every mode and status. A failed query comes back as an empty
  // list.
  std::vector<state::StateRunRecord> Runs() {
    auto l = store_->ListStateRuns(Context::Background(), {});
    return l ? *l : std::vector<state::StateRunRecord>{};
  }
  // EXPECT is used because an ASSERT can't return from a method with a result. On an error the
  // caller gets a default record, so its own comparisons go on and fail with readable values.
  state::StateRunWithResults Run(const std::string& id) {
    auto r = store_->GetStateRun(Context::Background(), id);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : state::StateRunWithResults{};
  }
  bool Applied() const {
    for (const auto& c : log_->calls) {
      // rfind with position 0 can match only at the very start of the entry, which makes it a
      // prefix test: an entry that merely contains "Apply " further on doesn't count.
      if (c.rfind("Apply ", 0) == 0) return true;
    }
    return false;
  }
  // A stored run with its declarations and labels.
  void StoreRun(const state::StateRunRecord& r) {
    // Writing past the service lets a test choose the id, start time, status and declarations,
    // including records that the service would not produce from a valid request. A failed ASSERT
    // leaves only this helper, not the test that called it.
    ASSERT_TRUE(store_->CreateStateRun(Context::Background(), &r));
  }

  // Declared first so that it is destroyed last: members go in reverse order, and the server and
  // the store have to let go of the database file before its directory is removed.
  qmhub::testing::TempDir dir_;
  std::shared_ptr<state::Store> store_;
  std::shared_ptr<FakeLog> log_ = std::make_shared<FakeLog>();
  std::shared_ptr<std::atomic<bool>> entered_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<Registry> registry_ = NewRegistry();
  std::shared_ptr<audit::BufferedAuditor> audit_;
  std::unique_ptr<grpcserver::Server> server_;
  std::unique_ptr<v1::StateService::Stub> stub_;
};

// Follows one run through everything it leaves behind: the stream, the stored run with its rows,
// the audit entries and the answer of GetStateStatus. The four messages are the run id, the
// results of a and b, and the terminal.
TEST_F(StateServiceTest, ApplyStreamsIdResultsAndTerminalAndStoresThem) {
  v1::ApplyStateRequest req;
  req.set_yaml_content(fakeFile({{"a", {"check: diff"}}, {"b", {}}}));
  req.set_source("ci");
  req.set_agent_id("web-1");
  req.set_cluster_id("c1");
  auto out = Apply(req);
  ASSERT_TRUE(out.status.ok()) << out.status.error_message();
  ASSERT_EQ(out.msgs.size(), 4u);
  const std::string id = out.msgs[0].run_id();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(out.msgs[1].decl_result().decl_id(), "fake:a");
  // "check: diff" makes the fake report a difference, so a is applied and counts as changed; b has
  // no such parameter and stays unchanged. That gives the total of 2 with 1 changed below.
  EXPECT_EQ(out.msgs[1].decl_result().outcome(), v1::STATE_RUN_OUTCOME_CHANGED);
  EXPECT_EQ(out.msgs[2].decl_result().outcome(), v1::STATE_RUN_OUTCOME_UNCHANGED);
  const auto& t = out.msgs[3].terminal();
  EXPECT_EQ(t.run_id(), id);
  EXPECT_EQ(t.status(), v1::STATE_RUN_STATUS_COMPLETED);
  EXPECT_EQ(t.aggregates().total(), 2);
  EXPECT_EQ(t.aggregates().changed(), 1);
  EXPECT_EQ(t.error_message(), "");

  auto run = Run(id);
  EXPECT_EQ(run.Run.Mode, "apply");
  EXPECT_EQ(run.Run.Status, "completed");
  EXPECT_EQ(run.Run.Total, 2);
  EXPECT_EQ(run.Run.Source, "ci");
  EXPECT_EQ(run.Run.AgentID, "web-1");
  EXPECT_EQ(run.Run.ClusterID, "c1");
  // A set end time shows that the run was closed, not merely opened and given a status.
  EXPECT_FALSE(run.Run.EndedAt.IsZero());
  ASSERT_EQ(run.Results.size(), 2u);
  // The stored declarations are what a rollback works from later, so they have to be readable
  // again and complete, the unchanged one included.
  auto decls = unmarshalDeclarations(run.Run.DeclarationsJSON);
  ASSERT_TRUE(decls);
  EXPECT_EQ(decls->size(), 2u);
  // One audit entry per declaration.
  auto entries = audit_->Snapshot();
  // b changed nothing and still has an entry: auditing follows the declarations that ran, not the
  // changes they made.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Action, "state.apply");

  // GetStateStatus gives the run and its results back.
  grpc::ClientContext c;
  v1::GetStateStatusRequest sreq;
  sreq.set_run_id(id);
  v1::GetStateStatusResponse sresp;
  ASSERT_TRUE(stub_->GetStateStatus(&c, sreq, &sresp).ok());
  EXPECT_EQ(sresp.run().status(), v1::STATE_RUN_STATUS_COMPLETED);
  EXPECT_EQ(sresp.run().mode(), v1::STATE_RUN_MODE_APPLY);
  ASSERT_EQ(sresp.declarations_size(), 2);
}

// Three calls share the same way of compiling a state file, so every input is sent to all three
// and must be refused with the same code and message.
TEST_F(StateServiceTest, CompileFailuresAreInvalidArgumentAndStoreNoRun) {
  struct Case {
    std::string yaml;
    std::string want;  // the message, or its beginning when it ends in "..."
  };
  // After the two up-front refusals the cases go one stage deeper each time: parse, render,
  // validate, resolve. Every input gets through the stages before its own. The last one, for
  // instance, parses and names a known module, but a requires b and b requires a, so no order
  // exists. The render case fails because the request brings no host fact.
  const Case cases[] = {
      {"", "yaml_content is required"},
      {"includes:\n  - base\n" + fakeFile({{"a", {}}}),
       "includes not supported in v0.1 yaml_content path; submit a fully-resolved state file"},
      {"fake: [\n", "parse: statemgmt: parse: ..."},
      {"fake:\n  \"{{ .Facts.host }}\":\n    state: present\n", "render: ..."},
      {"nope:\n  x:\n    state: present\n", "validate: ..."},
      {fakeFile({{"a", {"require:\n      - fake: b"}}, {"b", {"require:\n      - fake: a"}}}),
       "resolve: ..."},
  };
  auto check = [](const grpc::Status& st, const Case& c) {
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << st.error_message();
    // An expected text ending in "..." is compared as a prefix, for messages whose tail comes from
    // a lower layer. With "render: ..." the last three characters are cut and the message must
    // start with "render: ".
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(st.error_message().starts_with(c.want.substr(0, c.want.size() - 3)))
          << st.error_message();
    } else {
      EXPECT_EQ(st.error_message(), c.want);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    check(Apply(c.yaml).status, c);
    // A ClientContext can't be used for a second call, so each unary call in the loop has its own.
    grpc::ClientContext cc;
    v1::CheckStateRequest creq;
    creq.set_yaml_content(c.yaml);
    v1::CheckStateResponse cresp;
    check(stub_->CheckState(&cc, creq, &cresp), c);
    grpc::ClientContext dc;
    v1::DetectDriftRequest dreq;
    dreq.set_yaml_content(c.yaml);
    v1::DetectDriftResponse dresp;
    check(stub_->DetectDrift(&dc, dreq, &dresp), c);
  }
  auto unknown = Apply("nope:\n  x:\n    state: present\n");
  // The table pins down only the stage for this input; this checks that the message also names the
  // module the user misspelt or lacks.
  EXPECT_NE(unknown.status.error_message().find("module \"nope\" not registered"),
            std::string::npos);
  // Nothing may remain of the refused calls: compiling comes before the run is opened and before a
  // module is asked for anything.
  EXPECT_TRUE(Runs().empty());
  EXPECT_TRUE(log_->calls.empty());
}

// The file sets pkg to "old" and the request overrides it with "new"; the host fact "web" goes
// through the upper filter. The declaration's name is rendered from both, so the id "fake:new-WEB"
// shows that the override wins over the file and that facts reach the templates.
TEST_F(StateServiceTest, FactsAndOverridesReachTheTemplates) {
  v1::ApplyStateRequest req;
  req.set_yaml_content(
      "variables:\n  pkg: old\nfake:\n  \"{{ .Vars.pkg }}-{{ .Facts.host | upper }}\":\n    state: "
      "present\n");
  (*req.mutable_facts())["host"] = "web";
  (*req.mutable_variable_overrides())["pkg"] = "new";
  auto out = Apply(req);
  ASSERT_TRUE(out.status.ok()) << out.status.error_message();
  // The size is asserted first because the next line indexes the second message; an EXPECT would
  // let the test read past the end.
  ASSERT_GE(out.msgs.size(), 2u);
  EXPECT_EQ(out.msgs[1].decl_result().decl_id(), "fake:new-WEB");
}

// c has no requirement on b and is skipped all the same: one failure stops everything after it.
// The five messages are the run id, three results and the terminal.
TEST_F(StateServiceTest, AFailedDeclarationSkipsTheRestAndEndsTheRunFailed) {
  auto out = Apply(fakeFile({{"a", {}}, {"b", {"check: fail"}}, {"c", {}}}));
  // The call itself succeeds. How the run ended is told by the terminal message, while a gRPC
  // error is kept for calls that couldn't be carried out.
  ASSERT_TRUE(out.status.ok()) << out.status.error_message();
  ASSERT_EQ(out.msgs.size(), 5u);
  EXPECT_EQ(out.msgs[2].decl_result().outcome(), v1::STATE_RUN_OUTCOME_FAILED);
  EXPECT_EQ(out.msgs[2].decl_result().error_message(), "check: fake failure");
  EXPECT_EQ(out.msgs[3].decl_result().outcome(), v1::STATE_RUN_OUTCOME_SKIPPED);
  // The skipped declaration carries the error of the one that failed, so a reader of this row
  // alone still learns the cause.
  EXPECT_EQ(out.msgs[3].decl_result().error_message(), "check: fake failure");
  const auto& t = out.msgs[4].terminal();
  EXPECT_EQ(t.status(), v1::STATE_RUN_STATUS_FAILED);
  EXPECT_EQ(t.error_message(), "check: fake failure");
  EXPECT_EQ(t.aggregates().failed(), 1);
  EXPECT_EQ(t.aggregates().skipped(), 1);
  auto run = Run(out.msgs[0].run_id());
  EXPECT_EQ(run.Run.Status, "failed");
  EXPECT_EQ(run.Run.ErrorMessage, "check: fake failure");
  // The skipped declaration gets a stored row too, so the rows always account for the whole state
  // file here: a, b and c.
  EXPECT_EQ(run.Results.size(), 3u);
}

// The same declarations as in the apply test, where a ended as changed. With dry_run the
// difference is only reported, as drift detected, and the run is stored with mode "check"; the
// module's log proves that no apply took place.
TEST_F(StateServiceTest, DryRunStoresACheckRunAndNeverApplies) {
  v1::ApplyStateRequest req;
  req.set_yaml_content(fakeFile({{"a", {"check: diff"}}, {"b", {}}}));
  req.set_dry_run(true);
  auto out = Apply(req);
  ASSERT_TRUE(out.status.ok());
  ASSERT_EQ(out.msgs.size(), 4u);
  EXPECT_EQ(out.msgs[1].decl_result().outcome(), v1::STATE_RUN_OUTCOME_DRIFT_DETECTED);
  EXPECT_EQ(Run(out.msgs[0].run_id()).Run.Mode, "check");
  EXPECT_FALSE(Applied());
}

// The unary counterpart of the dry run: id, results, aggregates and status come in a single
// answer, which is then compared with the stored run.
TEST_F(StateServiceTest, CheckStateAnswersAndStoresTheRun) {
  grpc::ClientContext c;
  v1::CheckStateRequest req;
  req.set_yaml_content(fakeFile({{"a", {"check: diff", "diff: 'mode 0600 → 0644'"}}, {"b", {}}}));
  req.set_agent_id("web-1");
  v1::CheckStateResponse resp;
  ASSERT_TRUE(stub_->CheckState(&c, req, &resp).ok());
  EXPECT_EQ(resp.status(), v1::STATE_RUN_STATUS_COMPLETED);
  EXPECT_EQ(resp.aggregates().drifted(), 1);
  ASSERT_EQ(resp.declarations_size(), 2);
  EXPECT_EQ(resp.declarations(0).check_diff(), "mode 0600 → 0644");
  auto run = Run(resp.run_id());
  EXPECT_EQ(run.Run.Mode, "check");
  EXPECT_EQ(run.Run.Status, "completed");
  EXPECT_EQ(run.Run.AgentID, "web-1");
  EXPECT_EQ(run.Results.size(), 2u);
  EXPECT_FALSE(Applied());
  // Looking at a state changes nothing, so it leaves no audit entry, although the run itself is
  // stored.
  EXPECT_TRUE(audit_->Snapshot().empty());

  grpc::ClientContext f;
  req.set_yaml_content(fakeFile({{"a", {"check: fail"}}}));
  // The call returns OK although the check failed: the failure belongs to the run and is found in
  // the response's status and error text, and in the stored run.
  ASSERT_TRUE(stub_->CheckState(&f, req, &resp).ok());
  EXPECT_EQ(resp.status(), v1::STATE_RUN_STATUS_FAILED);
  EXPECT_EQ(resp.error_message(), "check: fake failure");
  EXPECT_EQ(Run(resp.run_id()).Run.Status, "failed");
}

// Only a can drift, as b never has a difference. The aggregate severity must therefore be a's own,
// not pulled down by the declaration that is in sync.
TEST_F(StateServiceTest, DetectDriftReportsSeveritiesAndNeverCountsChanges) {
  const std::pair<std::string, v1::DriftSeverity> cases[] = {
      {"", v1::DRIFT_SEVERITY_NONE},
      {"low", v1::DRIFT_SEVERITY_LOW},
      {"medium", v1::DRIFT_SEVERITY_MEDIUM},
      {"high", v1::DRIFT_SEVERITY_HIGH},
      {"critical", v1::DRIFT_SEVERITY_CRITICAL},
  };
  for (const auto& [severity, want] : cases) {
    SCOPED_TRACE(severity);
    std::vector<std::string> params;
    // An empty severity stands for no drift: a then has no parameters, so drifted is 0 and
    // unchanged is 2. With "low", for example, a drifts and b doesn't, which gives 1 and 1.
    if (!severity.empty()) params = {"check: diff", "severity: " + severity};
    grpc::ClientContext c;
    v1::DetectDriftRequest req;
    req.set_yaml_content(fakeFile({{"a", params}, {"b", {}}}));
    v1::DetectDriftResponse resp;
    ASSERT_TRUE(stub_->DetectDrift(&c, req, &resp).ok());
    EXPECT_EQ(resp.status(), v1::STATE_RUN_STATUS_COMPLETED);
    EXPECT_EQ(resp.aggregate_severity(), want);
    EXPECT_EQ(resp.aggregates().total(), 2);
    // A difference found by drift detection is counted as drifted and must not show up as a
    // change, since nothing was altered.
    EXPECT_EQ(resp.aggregates().changed(), 0);
    EXPECT_EQ(resp.aggregates().drifted(), severity.empty() ? 0 : 1);
    EXPECT_EQ(resp.aggregates().unchanged(), severity.empty() ? 2 : 1);
    ASSERT_EQ(resp.statuses_size(), 2);
    EXPECT_EQ(resp.statuses(0).state(),
              severity.empty() ? v1::DRIFT_STATE_IN_SYNC : v1::DRIFT_STATE_DRIFTED);
    auto run = Run(resp.run_id());
    EXPECT_EQ(run.Run.Mode, "drift");
    EXPECT_EQ(run.Run.Status, "completed");
    EXPECT_EQ(run.Run.Drifted, severity.empty() ? 0 : 1);
    EXPECT_EQ(run.Results.size(), 2u);
  }
  // Checked after the loop, so it covers all five severities at once: even critical drift is only
  // reported.
  EXPECT_FALSE(Applied());
}

// The start times are fixed, so the order and the time limits don't depend on the clock or on how
// fast the rows are written.
TEST_F(StateServiceTest, HistoryFiltersByModeStatusAndTimeNewestFirst) {
  const Time t0 = Time::Date(2026, 3, 1, 12);
  struct Stored {
    std::string id, mode, status;
    int minute;
  };
  // Stored oldest first, the reverse of the order expected back, so an answer in insertion order
  // would fail. One run differs from the wanted ones only in status and one only in mode, which
  // tests each filter by itself.
  for (const Stored& s :
       {Stored{"d-failed-1", "drift", "failed", 1}, Stored{"d-completed", "drift", "completed", 2},
        Stored{"a-failed", "apply", "failed", 3}, Stored{"d-failed-4", "drift", "failed", 4}}) {
    state::StateRunRecord r;
    r.ID = s.id;
    r.Mode = s.mode;
    r.Status = s.status;
    r.AgentID = "web-1";
    r.StartedAt = t0 + s.minute * kMinute;
    r.DeclarationsJSON = "[]";
    StoreRun(r);
  }
  // Reduces a query to the ids in the order they were returned, so that one comparison covers both
  // the selection and the order.
  auto ids = [&](const v1::GetStateHistoryRequest& req) {
    grpc::ClientContext c;
    v1::GetStateHistoryResponse resp;
    auto st = stub_->GetStateHistory(&c, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    std::vector<std::string> out;
    for (const auto& r : resp.runs()) out.push_back(r.id());
    return out;
  };
  v1::GetStateHistoryRequest req;
  EXPECT_EQ(ids(req).size(), 4u);
  req.set_mode(v1::STATE_RUN_MODE_DRIFT);
  req.set_status(v1::STATE_RUN_STATUS_FAILED);
  // Both filters must hold: "d-completed" drops out by its status and "a-failed" by its mode. The
  // run of minute 4 comes before that of minute 1.
  EXPECT_EQ(ids(req), (std::vector<std::string>{"d-failed-4", "d-failed-1"}));
  auto at4 = req;
  // The lower limit is inclusive: set to exactly 12:04, it keeps the run that started at 12:04.
  at4.mutable_since()->set_seconds((t0 + 4 * kMinute).Unix());
  EXPECT_EQ(ids(at4), std::vector<std::string>{"d-failed-4"});
  auto before4 = req;
  // The upper limit is exclusive: the same instant leaves out the run of 12:04 and keeps that of
  // 12:01. Two windows that meet at one instant therefore never return a run twice.
  before4.mutable_until()->set_seconds((t0 + 4 * kMinute).Unix());
  EXPECT_EQ(ids(before4), std::vector<std::string>{"d-failed-1"});
  auto paged = req;
  // Paging applies to the filtered list in its final order: of the two matches the first,
  // "d-failed-4", is passed over and the next one is returned.
  paged.set_page_size(1);
  paged.set_page_offset(1);
  EXPECT_EQ(ids(paged), std::vector<std::string>{"d-failed-1"});
  v1::GetStateHistoryRequest other;
  other.set_agent_id("web-2");
  EXPECT_TRUE(ids(other).empty());
}

// Two hand-written runs supply the states that a rollback can't work with: one without
// declarations and one whose module isn't registered here.
TEST_F(StateServiceTest, StatusAndRollbackOfMissingOrEmptyRuns) {
  state::StateRunRecord empty;
  empty.ID = "empty";
  empty.Mode = "apply";
  empty.Status = "completed";
  empty.StartedAt = Time::Now();
  empty.DeclarationsJSON = "[]";
  StoreRun(empty);
  state::StateRunRecord gone = empty;
  gone.ID = "gone";
  // Written as stored JSON because Apply would refuse this module at validation and store no run.
  // It stands for a history that refers to a module the registry doesn't have.
  gone.DeclarationsJSON =
      R"([{"ID":"nope:x","Module":"nope","State":"present","Name":"x","Params":null}])";
  StoreRun(gone);

  struct Case {
    std::string id;
    grpc::StatusCode code;
    std::string want;  // "..." ends a prefix
  };
  // The codes separate three situations: a request without an id, an id that isn't stored, and a
  // run that exists but can't be rolled back. An unknown module gives INVALID_ARGUMENT in Apply,
  // where the caller sent the declarations, but FAILED_PRECONDITION here, where they come from the
  // store.
  const Case cases[] = {
      {"", grpc::StatusCode::INVALID_ARGUMENT, "run_id is required"},
      {"x", grpc::StatusCode::NOT_FOUND, "state run \"x\" not found"},
      {"empty", grpc::StatusCode::FAILED_PRECONDITION,
       "state run \"empty\" has no declarations to roll back"},
      {"gone", grpc::StatusCode::FAILED_PRECONDITION, "validate: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    v1::RollbackStateRequest req;
    req.set_run_id(c.id);
    auto out = Rollback(req);
    EXPECT_EQ(out.status.error_code(), c.code);
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(out.status.error_message().starts_with(c.want.substr(0, c.want.size() - 3)))
          << out.status.error_message();
    } else {
      EXPECT_EQ(out.status.error_message(), c.want);
    }
    // Not even a run id was streamed, so the refusal comes before a new run is announced.
    EXPECT_TRUE(out.msgs.empty());
  }
  for (const auto& [id, code] :
       {std::pair<std::string, grpc::StatusCode>{"", grpc::StatusCode::INVALID_ARGUMENT},
        {"x", grpc::StatusCode::NOT_FOUND}}) {
    grpc::ClientContext c;
    v1::GetStateStatusRequest req;
    req.set_run_id(id);
    v1::GetStateStatusResponse resp;
    EXPECT_EQ(stub_->GetStateStatus(&c, req, &resp).error_code(), code);
  }
  // Still just the two runs stored by hand: the refused rollbacks opened none of their own.
  EXPECT_EQ(Runs().size(), 2u);
}

TEST_F(StateServiceTest, RollbackReappliesTheStoredDeclarationsWithoutAudit) {
  v1::ApplyStateRequest req;
  req.set_yaml_content(fakeFile({{"a", {"check: diff"}}}));
  req.set_agent_id("web-1");
  req.set_cluster_id("c1");
  auto first = Apply(req);
  ASSERT_TRUE(first.status.ok());
  const std::string old = first.msgs[0].run_id();
  // Taken after the first apply, which is audited, so that the later comparison sees only what the
  // rollback adds.
  const size_t audited = audit_->Snapshot().size();

  v1::RollbackStateRequest rreq;
  rreq.set_run_id(old);
  auto out = Rollback(rreq);
  ASSERT_TRUE(out.status.ok()) << out.status.error_message();
  ASSERT_EQ(out.msgs.size(), 3u);
  const std::string id = out.msgs[0].run_id();
  // A rollback is a run of its own and leaves the old one in the history as it was.
  EXPECT_NE(id, old);
  // The fake reports a difference only if told to by "check: diff", so this outcome shows that the
  // parameters were stored and read back along with the declaration.
  EXPECT_EQ(out.msgs[1].decl_result().outcome(), v1::STATE_RUN_OUTCOME_CHANGED);
  EXPECT_EQ(out.msgs[2].terminal().status(), v1::STATE_RUN_STATUS_COMPLETED);
  auto run = Run(id);
  // The request gave only the run id. The source is then derived from that id, while agent and
  // cluster are taken over from the old run.
  EXPECT_EQ(run.Run.Source, "rollback-of-" + old);
  EXPECT_EQ(run.Run.AgentID, "web-1");
  EXPECT_EQ(run.Run.ClusterID, "c1");
  EXPECT_EQ(run.Run.Mode, "apply");
  EXPECT_EQ(run.Results.size(), 1u);
  EXPECT_EQ(audit_->Snapshot().size(), audited);

  // The second rollback reuses the request and its run id. Source and agent given in the request
  // win over the defaults, the cluster that was left out still comes from the old run, and dry_run
  // turns the mode into "check".
  rreq.set_source("manual");
  rreq.set_agent_id("web-2");
  rreq.set_dry_run(true);
  auto dry = Rollback(rreq);
  ASSERT_TRUE(dry.status.ok());
  auto dryRun = Run(dry.msgs[0].run_id());
  EXPECT_EQ(dryRun.Run.Source, "manual");
  EXPECT_EQ(dryRun.Run.AgentID, "web-2");
  EXPECT_EQ(dryRun.Run.ClusterID, "c1");
  EXPECT_EQ(dryRun.Run.Mode, "check");
}

TEST_F(StateServiceTest, AClientThatGoesAwayLeavesAFinishedHistory) {
  v1::ApplyStateRequest req;
  // Three declarations under two modules: fake:a finishes, slow:b hangs in its check, and slow:c
  // is still to come when the caller leaves. c requires only a, so it isn't a failed requirement
  // that keeps it from running.
  req.set_yaml_content(fakeFile({{"a", {}}}) + "slow:\n  b:\n    state: present\n" +
                       "  c:\n    state: present\n    require:\n      - fake: a\n");
  auto ctx = callContext();
  auto reader = stub_->ApplyState(ctx.get(), req);
  v1::ApplyStateResponse m;
  // The first message carries just the run id; it has to be picked up now, because after the
  // cancel the history can only be looked up by it.
  ASSERT_TRUE(reader->Read(&m));
  const std::string id = m.run_id();
  ASSERT_TRUE(reader->Read(&m));
  EXPECT_EQ(m.decl_result().decl_id(), "fake:a");
  // Cancelling only once b is waiting inside its check fixes the point of the interruption. An
  // earlier cancel could end the run at another declaration and change the counts below.
  ASSERT_TRUE(qmhub::testing::Eventually([&] { return entered_->load(); }));
  ctx->TryCancel();
  // Reads until the stream is over, since messages sent before the cancel may still arrive and
  // Finish is meant to come after the last of them.
  while (reader->Read(&m)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);

  // The client has its CANCELLED as soon as it gives up, while the server still has to wind the
  // run down. The history is therefore polled until the run has left "running".
  ASSERT_TRUE(qmhub::testing::Eventually([&] { return Run(id).Run.Status != "running"; }));
  auto run = Run(id);
  EXPECT_EQ(run.Run.Status, "failed");
  EXPECT_NE(run.Run.ErrorMessage.find("context canceled"), std::string::npos)
      << run.Run.ErrorMessage;
  // The error text names the declaration whose result could no longer be sent, besides the
  // cancellation itself.
  EXPECT_NE(run.Run.ErrorMessage.find("stream send slow:b"), std::string::npos)
      << run.Run.ErrorMessage;
  ASSERT_EQ(run.Results.size(), 3u);
  // The total covers all three declarations, also the one that never ran; it is the one counted as
  // skipped.
  EXPECT_EQ(run.Run.Total, 3);
  EXPECT_EQ(run.Run.Skipped, 1);
  // The audit trail has both declarations that ran (skipped ones are not
  // audited).
  EXPECT_EQ(audit_->Snapshot().size(), 2u);
}

// A real module end to end: cron over the test's host seams, its crontab
// kept by the stateful stand-in on their PATH.
TEST_F(StateServiceTest, ACronEntryAppliedOverTheService) {
  testing::StandinTools tools;
  tools.AddCrontab();
  testing::TempRoot root;
  std::shared_ptr<const host::Host> h = root.Host(&tools);
  // Registered while the server is already running: the service was given a pointer to this
  // registry, and the next request finds the new module there.
  ASSERT_TRUE(registry_->Register("cron", [h] { return cron::New(h); }));
  const std::string file =
      "cron: {backup: {state: present, schedule: \"0 3 * * *\", command: /usr/bin/backup}}\n";

  auto first = Apply(file);
  ASSERT_TRUE(first.status.ok()) << first.status.error_message();
  ASSERT_EQ(first.msgs.size(), 3u);
  EXPECT_EQ(first.msgs[1].decl_result().decl_id(), "cron:backup");
  EXPECT_EQ(first.msgs[1].decl_result().outcome(), v1::STATE_RUN_OUTCOME_CHANGED)
      << first.msgs[1].decl_result().error_message();
  EXPECT_EQ(first.msgs[1].decl_result().apply_diff(),
            "job \"backup\": missing → \"0 3 * * * /usr/bin/backup\"");
  EXPECT_EQ(tools.Crontab("root"), "# quillmar-cron: backup\n0 3 * * * /usr/bin/backup\n");

  // The same file again must find the entry it wrote before and leave it alone, so this run
  // depends on the crontab left by the first.
  auto second = Apply(file);
  ASSERT_TRUE(second.status.ok());
  ASSERT_EQ(second.msgs.size(), 3u);
  EXPECT_EQ(second.msgs[1].decl_result().outcome(), v1::STATE_RUN_OUTCOME_UNCHANGED);
  EXPECT_EQ(second.msgs[2].terminal().status(), v1::STATE_RUN_STATUS_COMPLETED);
}

// With every option left at its default the missing store is reported when the service is made,
// not at the first call.
TEST(StateServiceOptionsTest, AStoreIsRequired) {
  auto svc = NewStateGRPCServer({});
  ASSERT_FALSE(svc);
  EXPECT_EQ(svc.error().message(), "statemgmt: StateGRPCServer requires a Store");
}


// The service over the server's own audit trail: every declaration's result
// row and audit entry land in the store together, in one commit each.
class StoreAuditedServiceTest : public StateServiceTest {
 protected:
  // The base fixture supplies the store, the registry and a first server; that server is stopped
  // and replaced by one whose service audits into the same store.
  void SetUp() override {
    StateServiceTest::SetUp();
    // A fatal failure in the base returns only from the base's SetUp. Without this line the code
    // would go on to use a server_ that may be null.
    if (HasFatalFailure()) return;
    server_->Stop(std::chrono::seconds(5));
    auto rt = audit::startAudit(Context::Background(), store_.get(), nullptr, nullptr);
    ASSERT_TRUE(rt && *rt) << (rt ? "" : rt.error().message());
    // The runtime is kept for the whole test, because the service uses its FanOut and the tests
    // ask its StoreAuditor and Buffer for counts.
    trail_ = **rt;
    auto svc = NewStateGRPCServer({.Registry = registry_.get(),
                                   .Store = store_,
                                   .Clock = {},
                                   .Auditor = trail_.FanOut,
                                   .Metrics = nullptr,
                                   .NodeID = ""});
    ASSERT_TRUE(svc) << svc.error().message();
    grpcserver::ServerOptions so;
    so.listen_addr = "127.0.0.1:0";
    server_ = std::move(*grpcserver::Server::New(std::move(so)));
    grpcserver::APIServices services;
    services.state = (*svc)->Table();
    ASSERT_TRUE(grpcserver::RegisterAPIServices(*server_, std::move(services)).has_value());
    ASSERT_TRUE(server_->Start().has_value());
    // The new server has a new port, so the stub made by the base can't reach it and is replaced.
    stub_ = v1::StateService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(server_->Port()), grpc::InsecureChannelCredentials()));
  }
  // The tests need the concrete SQLite handle for commit counts and raw statements. Casting to a
  // reference throws if the store is of another kind, instead of handing back null.
  dbutil::SQLiteDB& db() {
    return dynamic_cast<dbutil::SQLiteDB&>(dynamic_cast<state::SQLStore&>(*store_).db());
  }
  // Reads the table itself, not the service or the ring, so it returns only entries that were
  // committed. Ordering by id gives them in the order they were inserted, which lets a test match
  // them with the results by index.
  std::vector<std::string> auditedDecls() {
    auto rows = db().Query(Context::Background(),
                           "SELECT metadata FROM audit_entries WHERE action = 'state.apply' "
                           "ORDER BY id");
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r[0].bytes());
    }
    return out;
  }
  // As a member of the derived class it is destroyed before the base's store_, which it works on;
  // TearDown has stopped the server before that.
  audit::auditRuntime trail_;
};

TEST_F(StoreAuditedServiceTest, EachDeclarationCommitsItsResultAndAuditEntryOnce) {
  // The counter also includes the commits made during SetUp, so only the difference across the
  // Apply says something about this run.
  const auto before = db().GroupStats();
  auto out = Apply(fakeFile({{"a", {"check: diff"}}, {"b", {}}, {"c", {}}}));
  ASSERT_TRUE(out.status.ok()) << out.status.error_message();
  const auto after = db().GroupStats();
  const std::string id = out.msgs[0].run_id();
  auto run = Run(id);
  EXPECT_EQ(run.Run.Status, "completed");
  EXPECT_EQ(run.Run.ErrorMessage, "");
  ASSERT_EQ(run.Results.size(), 3u);
  auto audited = auditedDecls();
  ASSERT_EQ(audited.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // Pairs the entries with the results by position: the i-th audit entry must mention the i-th
    // result's declaration, which also shows that none was written twice or out of order.
    EXPECT_NE(audited[i].find(run.Results[i].DeclID), std::string::npos) << audited[i];
  }
  EXPECT_EQ(trail_.StoreAuditor->FailedStores(), 0);
  // The run's opening, then at most one commit per declaration (several
  // share one when the disk is slower than the run), the last one joined
  // by the run's end.
  EXPECT_GE(after.commits - before.commits, 1 + 1);
  // With three declarations the count lies between 2 and 4. A separate commit for the run's end
  // could make it 5, and separate commits for result and audit entry could make it more still.
  EXPECT_LE(after.commits - before.commits, 1 + 3);
}

TEST_F(StoreAuditedServiceTest, ALostCommitFailsTheResultAndTheAuditEntryAlike) {
  // Each audit entry of a run adds a row that no commit accepts.
  const Context bg = Context::Background();
  // The reference is deferred, so the database checks it at commit and not at the insert. Every
  // statement succeeds and only the commit fails, which is the case wanted here; an immediate
  // check would make the audit insert fail instead.
  ASSERT_TRUE(db().Exec(bg,
                        "CREATE TABLE audit_guard (id INTEGER PRIMARY KEY, run TEXT REFERENCES "
                        "state_runs (id) DEFERRABLE INITIALLY DEFERRED)"));
  // The condition limits this to entries of applied declarations, so other commits, such as those
  // that open and close the run, go through. The inserted value matches no run id and thus breaks
  // the reference.
  ASSERT_TRUE(db().Exec(bg,
                        "CREATE TRIGGER audit_guard_on AFTER INSERT ON audit_entries "
                        "WHEN NEW.action = 'state.apply' BEGIN "
                        "INSERT INTO audit_guard (run) VALUES ('no such run'); END"));
  auto out = Apply(fakeFile({{"a", {}}, {"b", {}}}));
  ASSERT_TRUE(out.status.ok()) << out.status.error_message();
  const std::string id = out.msgs[0].run_id();
  auto run = Run(id);
  // The run itself ends "completed", with both losses in its error text.
  EXPECT_EQ(run.Run.Status, "completed");
  EXPECT_NE(run.Run.ErrorMessage.find("persist fake:a: "), std::string::npos)
      << run.Run.ErrorMessage;
  EXPECT_NE(run.Run.ErrorMessage.find("persist fake:b: "), std::string::npos)
      << run.Run.ErrorMessage;
  // The result rows were inserted without an error, yet none is left: they shared the transaction
  // with the audit entries and were rolled back with them.
  EXPECT_TRUE(run.Results.empty());
  EXPECT_TRUE(auditedDecls().empty());
  // One lost entry for each of a and b, although the failure showed up only at the commit, after
  // the insert itself had succeeded.
  EXPECT_EQ(trail_.StoreAuditor->FailedStores(), 2);
  // The ring still holds both entries: only the stored copies were lost.
  EXPECT_EQ(trail_.Buffer->Len(), 2);
}

// Check writes to the store from another thread and waits for that write:
// a run that kept its records' transaction open during a module call would
// keep every other writer of the store waiting with it.
class OtherWriterModule : public FakeModule {
 public:
  // The database handle is borrowed: it belongs to the fixture's store, which outlives the calls
  // made in a test.
  OtherWriterModule(std::shared_ptr<FakeLog> log, dbutil::SQLiteDB* db)
      : FakeModule("otherwriter", std::move(log)), db_(db) {}
  Result<std::optional<ModuleCheckResult>> Check(const Context&, const Declaration&) override {
    // Runs on its own thread with a background context, so the write shares neither the run's
    // thread nor its context and has to compete for the store like any unrelated writer.
    auto write = std::async(std::launch::async, [db = db_] {
      return db->Exec(Context::Background(), "INSERT INTO other_writes (v) VALUES (1)").has_value();
    });
    // The result is fetched only if it is ready, so a blocked write ends this wait after 20
    // seconds. That is well within the client's 60 second deadline, and the test sees this error
    // in the run instead of a timed-out call.
    if (write.wait_for(std::chrono::seconds(20)) != std::future_status::ready || !write.get()) {
      return Unexpected(Error("another writer of the store waited for the module"));
    }
    return std::optional<ModuleCheckResult>(ModuleCheckResult{true, ""});
  }

 private:
  dbutil::SQLiteDB* db_;
};

TEST_F(StoreAuditedServiceTest, OtherWritersGoOnWhileAModuleRuns) {
  // The table has to exist before the run, since a failed insert would be reported by the module
  // just like a blocked one.
  ASSERT_TRUE(db().Exec(Context::Background(), "CREATE TABLE other_writes (v INTEGER)"));
  ASSERT_TRUE(registry_->Register("otherwriter", [log = log_, db = &db()] {
    return std::make_unique<OtherWriterModule>(log, db);
  }));
  // Quick declarations first, so that the module runs while their records
  // are still collecting for the next commit.
  std::vector<std::pair<std::string, std::vector<std::string>>> quick;
  // Makes q0 to q19, none with a difference, so they pass quickly and leave records behind in
  // rapid succession.
  for (int i = 0; i < 20; ++i) quick.push_back({"q" + std::to_string(i), {}});
  std::string yaml = fakeFile(quick);
  yaml += "otherwriter:\n  w:\n    state: present\n";
  auto out = Apply(yaml);
  ASSERT_TRUE(out.status.ok()) << out.status.error_message();
  auto run = Run(out.msgs[0].run_id());
  EXPECT_EQ(run.Run.Status, "completed") << run.Run.ErrorMessage;
  // The 20 quick declarations and the one of the writing module.
  EXPECT_EQ(run.Results.size(), 21u);
}

// The service's history over a store that can be made to fail: a result
// write, the first end of a run, or the opening of a run held until the
// caller has gone away.
class FaultyHistory final : public state::StateHistoryStore {
 public:
  // Wraps the real store and passes on whatever isn't told to fail. The rows end up in the same
  // database, where the fixture's helpers can read them without meeting the faults.
  explicit FaultyHistory(std::shared_ptr<state::Store> inner) : inner_(std::move(inner)) {}

  // The switches are atomic because the test's thread sets them while the server's threads read
  // them.
  std::atomic<bool> refuse_results{false};
  // A count, not a switch: with 1 the first attempt to end a run is refused and the next goes
  // through, so a test can see whether the service tries again.
  std::atomic<int> refuse_finalize{0};
  std::atomic<bool> hold_open{false};
  // Answers hold_open: it turns true once a run's opening is being held, which tells the test that
  // the run is stored and the caller may now leave.
  std::atomic<bool> held{false};

  std::unique_ptr<dbutil::CommitScope> NewCommitScope() override {
    return inner_->NewCommitScope();
  }
  Status AddStateRunResult(const Context& ctx, std::string_view runID,
                           const state::StateRunResultRecord* result) override {
    // Refused before the wrapped store is reached, so no row is written for the result.
    if (refuse_results) return Unexpected(Error("results refused"));
    return inner_->AddStateRunResult(ctx, runID, result);
  }
  Status CreateStateRun(const Context& ctx, const state::StateRunRecord* run) override {
    // The run is stored first and held afterwards. When the caller goes away there is already a
    // row in the history that somebody has to close.
    auto st = inner_->CreateStateRun(ctx, run);
    if (st && hold_open) {
      held = true;
      // The wait normally ends when the caller's cancellation reaches ctx. The 30 second limit
      // keeps the server's thread from hanging if that never happens, and release frees the
      // bounded context.
      auto [bounded, release] = WithTimeout(ctx, 30 * kSecond);
      (void)bounded.Wait();
      release();
    }
    return st;
  }
  Result<int64_t> DeleteStateRunsBefore(const Context& ctx, Time cutoff,
                                        const std::vector<state::StateRunStatus>& s) override {
    return inner_->DeleteStateRunsBefore(ctx, cutoff, s);
  }
  Status FinalizeStateRun(const Context& ctx, std::string_view runID,
                          const state::StateRunEnd& end) override {
    // Starting from 1, the first call lowers the count to 0 and fails without touching the run;
    // the second finds 0 and is passed on.
    if (refuse_finalize > 0) {
      --refuse_finalize;
      return Unexpected(Error("end refused"));
    }
    return inner_->FinalizeStateRun(ctx, runID, end);
  }
  Result<state::StateRunWithResults> GetStateRun(const Context& ctx,
                                                 std::string_view runID) override {
    return inner_->GetStateRun(ctx, runID);
  }
  Result<std::vector<state::StateRunRecord>> ListStateRuns(
      const Context& ctx, const state::StateRunFilter& filter) override {
    return inner_->ListStateRuns(ctx, filter);
  }
  Result<std::vector<std::string>> FailInterruptedStateRuns(
      const Context& ctx, const state::InterruptedStateRuns& which) override {
    return inner_->FailInterruptedStateRuns(ctx, which);
  }

 private:
  std::shared_ptr<state::Store> inner_;
};

class FaultyHistoryServiceTest : public StateServiceTest {
 protected:
  // Puts the service on top of the faulty wrapper, while store_ stays the plain store underneath.
  // Runs and Run thus show what was really kept, whatever the wrapper refuses.
  void SetUp() override {
    StateServiceTest::SetUp();
    if (HasFatalFailure()) return;
    server_->Stop(std::chrono::seconds(5));
    history_ = std::make_shared<FaultyHistory>(store_);
    auto svc = NewStateGRPCServer({.Registry = registry_.get(),
                                   .Store = history_,
                                   .Clock = {},
                                   .Auditor = nullptr,
                                   .Metrics = nullptr,
                                   .NodeID = "member-1"});
    ASSERT_TRUE(svc) << svc.error().message();
    grpcserver::ServerOptions so;
    so.listen_addr = "127.0.0.1:0";
    server_ = std::move(*grpcserver::Server::New(std::move(so)));
    grpcserver::APIServices services;
    services.state = (*svc)->Table();
    ASSERT_TRUE(grpcserver::RegisterAPIServices(*server_, std::move(services)).has_value());
    ASSERT_TRUE(server_->Start().has_value());
    stub_ = v1::StateService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(server_->Port()), grpc::InsecureChannelCredentials()));
  }
  std::shared_ptr<FaultyHistory> history_;
};

// Whatever fails on the way, no run stays "running": each ends with the
// failure in its error text, and is stored as this node's.
TEST_F(FaultyHistoryServiceTest, NoFailureLeavesARunRunning) {
  // All calls use this one valid file, so each failure below comes from the injected fault or the
  // caller's leaving, not from the declarations.
  const std::string yaml = fakeFile({{"a", {}}, {"b", {}}});
  auto apply = [&] {
    auto out = Apply(yaml);
    // A stream that fails early may hold no message at all, so the id is taken only if there is
    // one.
    return std::pair(out.status.error_code(), out.msgs.empty() ? "" : out.msgs[0].run_id());
  };
  auto check = [&] {
    grpc::ClientContext c;
    v1::CheckStateRequest req;
    req.set_yaml_content(yaml);
    v1::CheckStateResponse resp;
    auto st = stub_->CheckState(&c, req, &resp);
    return std::pair(st.error_code(), resp.run_id());
  };
  auto drift = [&] {
    grpc::ClientContext c;
    v1::DetectDriftRequest req;
    req.set_yaml_content(yaml);
    v1::DetectDriftResponse resp;
    auto st = stub_->DetectDrift(&c, req, &resp);
    return std::pair(st.error_code(), resp.run_id());
  };
  // The caller goes away before the run's first message: the call is held
  // in the run's opening until its context ends.
  auto gone = [&] {
    // Reset before holding is switched on: a true left from an earlier case would let the wait
    // below pass at once, and the cancel could come before the run was opened.
    history_->held = false;
    history_->hold_open = true;
    auto ctx = callContext();
    v1::ApplyStateRequest req;
    req.set_yaml_content(yaml);
    auto reader = stub_->ApplyState(ctx.get(), req);
    EXPECT_TRUE(qmhub::testing::Eventually([&] { return history_->held.load(); }));
    ctx->TryCancel();
    v1::ApplyStateResponse m;
    while (reader->Read(&m)) {
    }
    auto code = reader->Finish().error_code();
    // Switched off again so that later cases aren't held in their opening.
    history_->hold_open = false;
    std::string id;
    EXPECT_TRUE(qmhub::testing::Eventually([&] {
      // The list is read once per attempt, so id and status come from the same view. The front
      // entry is the run in question, because the store is emptied before each case.
      auto runs = Runs();
      if (!runs.empty()) id = runs.front().ID;
      return !runs.empty() && runs.front().Status != "running";
    }));
    return std::pair(code, id);
  };

  struct Case {
    std::string name;
    std::function<void()> fault;
    std::function<std::pair<grpc::StatusCode, std::string>()> call;
    grpc::StatusCode code;
    std::string status;
    std::string error;
  };
  // A refused end is tried again with the refusal added to the error text, and the run keeps the
  // status it had earned: "completed" for work that was done, "failed" for a caller that left.
  // Refused drift results fail the call with INTERNAL while the run still ends "completed", its
  // error text telling what is missing.
  const Case cases[] = {
      {"apply whose first end is refused", [&] { history_->refuse_finalize = 1; }, apply,
       grpc::StatusCode::OK, "completed", "finalize: end refused"},
      {"check whose first end is refused", [&] { history_->refuse_finalize = 1; }, check,
       grpc::StatusCode::OK, "completed", "finalize: end refused"},
      {"drift whose first end is refused", [&] { history_->refuse_finalize = 1; }, drift,
       grpc::StatusCode::OK, "completed", "finalize: end refused"},
      {"drift whose results are refused", [&] { history_->refuse_results = true; }, drift,
       grpc::StatusCode::INTERNAL, "completed", "persist drift results: results refused"},
      {"apply whose caller went away first", [] {}, gone, grpc::StatusCode::CANCELLED, "failed",
       "stream send run id: "},
      {"apply whose caller went away first and whose first end is refused",
       [&] { history_->refuse_finalize = 1; }, gone, grpc::StatusCode::CANCELLED, "failed",
       "finalize: end refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The switches keep their values between cases; refuse_results, set by the fourth, would
    // otherwise still be on for the last two.
    history_->refuse_results = false;
    history_->refuse_finalize = 0;
    // Any run still open from an earlier case is ended first, so that the deletion by status below
    // meets only finished runs.
    ASSERT_TRUE(store_->FailInterruptedStateRuns(Context::Background(),
                                                 {.NodeID = std::nullopt,
                                                  .EndedAt = Time::Now(),
                                                  .ErrorMessage = "cleared"}));
    for (const auto& r : Runs()) {
      // The cutoff lies an hour ahead so that runs started a moment ago count as older. The list
      // was read before the loop; a status that occurs twice simply finds nothing left to delete
      // the second time.
      ASSERT_TRUE(store_->DeleteStateRunsBefore(Context::Background(), Time::Now() + kHour,
                                                {r.Status}));
    }
    c.fault();
    auto [code, id] = c.call();
    EXPECT_EQ(code, c.code);
    auto runs = Runs();
    // Exactly one run: a retry of the end must close the run that was opened, not add another.
    ASSERT_EQ(runs.size(), 1u);
    // The ids are compared only for successful calls, because a failed unary call delivers no
    // response to read the id from.
    if (c.code == grpc::StatusCode::OK) {
      EXPECT_EQ(runs[0].ID, id);
    }
    EXPECT_EQ(runs[0].Status, c.status);
    EXPECT_FALSE(runs[0].EndedAt.IsZero());
    EXPECT_NE(runs[0].ErrorMessage.find(c.error), std::string::npos) << runs[0].ErrorMessage;
    // The node given in the service's options is stored with every run, whichever way the run
    // ended.
    EXPECT_EQ(runs[0].NodeID, "member-1");
  }
}

}  // namespace
}  // namespace qmhub::statemgmt
