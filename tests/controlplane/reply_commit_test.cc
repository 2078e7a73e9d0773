// What one command of a batch writes, and what a crash between its writes
// leaves: the road in process (batch dispatcher, executor, command
// dispatcher, response router) over a SQLite file, the agent's answer
// delivered through the router as the broker delivers it.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controlplane/batch_dispatcher.h"
#include "controlplane/batch_executor.h"
#include "controlplane/batch_recovery.h"
#include "controlplane/response_router.h"
#include "dbutil/flush_testing.h"
#include "dispatch_testing.h"
#include "kit/ids.h"
#include "state/sqlite/sqlite_store.h"

namespace qmhub::controlplane {
namespace {

using testing::ReplyEnvelope;
using testing::Road;

class NoSubscriber : public nats::Subscriber {
 public:
  struct Sub : nats::Subscription {
    Status Unsubscribe() override { return Ok(); }
  };
  Result<std::unique_ptr<nats::Subscription>> Subscribe(std::string_view,
                                                        nats::MessageHandler) override {
    return std::unique_ptr<nats::Subscription>(std::make_unique<Sub>());
  }
};

std::shared_ptr<state::Store> openStore(const std::string& path) {
  state::Config c;
  c.Backend = std::string(state::kBackendSQLite);
  c.SQLite.Path = path;
  auto s = state::NewStore(&c);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? std::shared_ptr<state::Store>(std::move(*s)) : nullptr;
}

// The database files as a crash at this moment leaves them: what is
// committed (in the file or its log), nothing of an open transaction.
void crashImage(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  for (const char* ext : {"", "-wal"}) {
    std::error_code ec;
    fs::copy_file(from + ext, to + ext, fs::copy_options::overwrite_existing, ec);
  }
}

// The whole road of one server over one store. The terminal hook writes an
// audit entry as the server's audit trail does, with the hook's context.
struct Server {
  explicit Server(std::shared_ptr<state::Store> s, LateReplyFunc late = {},
                  std::function<std::string()> new_id = {})
      : road(std::move(s)) {
    DispatcherConfig c = road.Config();
    c.Store = road.store_;  // the store itself: its commit scopes are used
    if (new_id) c.NewID = std::move(new_id);
    c.OnTerminal = [this](const Context& ctx, std::string_view, const state::CommandRecord& rec,
                          const state::CommandResult&) {
      if (on_terminal) on_terminal();
      state::AuditEntryStoreRecord e;
      e.ID = NewUUIDv4();
      e.Timestamp = Time::Now();
      e.Action = "command.exec";
      e.Severity = "low";
      e.EnforcementMode = "unknown";
      e.User = rec.ID;
      EXPECT_TRUE(road.store_->CreateAuditEntry(ctx, &e));
    };
    dispatcher = road.Start(std::move(c));
    auto r = NewResponseRouter({.Subscriber = std::make_shared<NoSubscriber>(),
                                .Subjects = road.subjects,
                                .Dispatcher = dispatcher,
                                .Logger = road.log.log,
                                .LateReply = std::move(late)});
    router = std::shared_ptr<ResponseRouter>(std::move(*r));
    executor =
        std::shared_ptr<NATSBatchExecutor>(std::move(*NewNATSBatchExecutor(dispatcher, router)));
    BatchDispatcherConfig bc;
    bc.Store = road.store_;
    bc.Logger = road.log.log;
    batches = std::move(*NewBatchDispatcher(std::move(bc)));
  }
  ~Server() {
    (void)batches->Shutdown(Context());
    (void)router->Stop();
    (void)dispatcher->Stop(Context());
  }

  // Starts uptime on agent as a batch of one; the batch id.
  std::string Start(const std::string& agent, std::shared_ptr<BatchProgressQueue> progress) {
    BatchRequest req;
    req.Command = "uptime";
    auto id = batches->ExecuteBatch(Context(), req, {agent}, executor, std::move(progress));
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id ? *id : "";
  }
  // The agent's answer to the last command sent, as the router takes it.
  void Answer(const std::string& agent, const std::string& out) {
    const std::string id = road.publisher->Sent().back().second.MessageID;
    AgentResponsePayload p;
    p.MessageID = id;
    p.AgentID = agent;
    p.Stdout = out;
    ASSERT_TRUE(router->Handle(Context(), road.subjects->AgentResponse(agent),
                               ReplyEnvelope(*road.subjects, id, p)));
  }
  int64_t Commits() {
    return static_cast<state::SQLiteStore&>(*road.store_).sqlite().GroupStats().commits;
  }

  Road road;
  std::function<void()> on_terminal;
  std::shared_ptr<CommandDispatcher> dispatcher;
  std::shared_ptr<ResponseRouter> router;
  std::shared_ptr<NATSBatchExecutor> executor;
  std::unique_ptr<BatchDispatcher> batches;
};

std::string lastEvent(BatchProgressQueue& q) {
  std::string status;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  while (auto ev = q.Receive(ctx)) {
    if (ev->Phase == kPhaseComplete) status = ev->Status;
  }
  cancel();
  return status;
}

// The answer's writes (the command's result, its audit entry, the agent's
// batch result, its count and the batch's end) are one commit, and the
// batch's end needs no write of its own.
TEST(ReplyCommitTest, AnAnswerIsStoredInOneCommit) {
  qmhub::testing::TempDir dir;
  Server srv(openStore(dir.path() + "/state.db"));
  srv.road.AddAgent("a1");
  auto progress = std::make_shared<BatchProgressQueue>(16);
  const std::string batch = srv.Start("a1", progress);
  ASSERT_EQ(srv.road.publisher->Sent().size(), 1u);
  const std::string command = srv.road.publisher->Sent().back().second.MessageID;
  EXPECT_EQ(srv.road.Get(command).Status, "running");
  EXPECT_EQ(srv.road.store_->GetBatchJob(Context(), batch)->Status, "running");

  const int64_t before = srv.Commits();
  srv.Answer("a1", "up 3 days");
  EXPECT_EQ(srv.Commits() - before, 1);
  EXPECT_EQ(lastEvent(*progress), "completed");
  srv.batches->Wait();
  EXPECT_EQ(srv.Commits() - before, 1);

  auto cmd = srv.road.Get(command);
  EXPECT_EQ(cmd.Status, "completed");
  EXPECT_EQ(cmd.Stdout, "up 3 days");
  auto job = srv.road.store_->GetBatchJob(Context(), batch);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->Status, "completed");
  EXPECT_EQ(job->SuccessfulAgents, 1);
  EXPECT_FALSE(job->CompletedAt.IsZero());
  auto result = srv.road.store_->GetBatchAgentResult(Context(), batch, "a1");
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->Success);
  EXPECT_EQ(result->Stdout, "up 3 days");
  state::AuditEntryFilter by_command;
  by_command.User = command;
  auto audit = srv.road.store_->ListAuditEntries(Context(), by_command);
  ASSERT_TRUE(audit.has_value());
  EXPECT_EQ(audit->size(), 1u);
}

// A batch of one stores its job and its command, both running, in one
// commit, and sends the command once that commit is made, while the
// commit's flush to disk is still under way; the batch's id goes back to
// the caller only once the flush is done.
TEST(ReplyCommitTest, TheJobAndItsCommandAreOneCommitWhoseFlushOverlapsTheSend) {
  qmhub::testing::TempDir dir;
  Server srv(openStore(dir.path() + "/state.db"));
  srv.road.AddAgent("a1");
  auto& db = static_cast<state::SQLiteStore&>(*srv.road.store_).sqlite();
  // Both rows are committed, readable by another connection, at the send.
  std::string at_send;
  srv.road.publisher->on_publish = [&](std::string_view, const envelope::Envelope&) {
    auto jobs = srv.road.store_->ListBatchJobs(Context(), {});
    auto cmds = srv.road.store_->ListCommands(Context(), {});
    if (jobs && jobs->size() == 1) at_send += (*jobs)[0].Status + ";";
    if (cmds && cmds->size() == 1) at_send += (*cmds)[0].Status + ";";
    return Status(Ok());
  };
  const int64_t before = srv.Commits();
  std::string batch;
  {
    qmhub::testing::FlushGate gate(db);
    std::atomic<bool> returned{false};
    auto progress = std::make_shared<BatchProgressQueue>(16);
    std::jthread caller([&] {
      batch = srv.Start("a1", progress);
      returned = true;
    });
    EXPECT_TRUE(gate.WaitCalls(1));
    const bool sent =
        qmhub::testing::Eventually([&] { return srv.road.publisher->Sent().size() == 1; });
    EXPECT_TRUE(sent) << "the send waited for the flush";
    if (!sent) {
      gate.Open();
      caller.join();
      return;
    }
    EXPECT_EQ(at_send, "running;running;");
    EXPECT_EQ(srv.Commits() - before, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load());  // the flush is held: the caller hears nothing yet
    gate.Open();
    caller.join();
    srv.Answer("a1", "up");
    EXPECT_EQ(lastEvent(*progress), "completed");
  }
  srv.batches->Wait();
  EXPECT_EQ(srv.Commits() - before, 2);  // the job with its command, then the answer
  EXPECT_EQ(srv.road.store_->GetBatchJob(Context(), batch)->Status, "completed");
}

// A caller that takes the wait for the flush of a batch of one (the call
// that runs a command waits for the agent's answer first) has the id back
// at the commit, with the command sent; the wait it is handed returns once
// the flush is done, with the flush's failure as the batch's start would
// have returned it.
TEST(ReplyCommitTest, ABatchOfOnesIdCanComeBackBeforeItsFlushWithTheWaitForIt) {
  for (int fail : {0, EIO}) {
    SCOPED_TRACE(fail == 0 ? "flushed" : "flush failed");
    qmhub::testing::TempDir dir;
    Server srv(openStore(dir.path() + "/state.db"));
    srv.road.AddAgent("a1");
    auto& db = static_cast<state::SQLiteStore&>(*srv.road.store_).sqlite();
    {
      qmhub::testing::FlushGate gate(db);
      BatchRequest req;
      req.Command = "uptime";
      std::function<Status()> durable;
      auto id = srv.batches->ExecuteBatchTo(Context(), req, {"a1"}, srv.executor, nullptr,
                                            &durable);
      ASSERT_TRUE(id.has_value()) << id.error().message();
      ASSERT_TRUE(durable) << "the job was durable at once";
      EXPECT_EQ(srv.road.publisher->Sent().size(), 1u);
      qmhub::testing::WaitInBackground waiter(durable);
      EXPECT_TRUE(gate.WaitCalls(1));  // the flusher's, once the flush is due
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(waiter.Returned()) << "the wait returned before the flush";
      gate.Open(fail);
      Status got = waiter.Join();
      if (fail == 0) {
        EXPECT_TRUE(got.has_value()) << got.error().message();
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_NE(got.error().message().find("controlplane: persist batch: "), std::string::npos)
            << got.error().message();
      }
    }
    if (fail == 0) {
      srv.Answer("a1", "up");
      srv.batches->Wait();
    }
  }
}

// The job and the command of a batch of one are stored together or not at
// all: a command that cannot be stored (its id taken) takes its job with
// it, nothing is sent, and the caller hears the store's error.
TEST(ReplyCommitTest, ABatchOfOneWhoseCommandCannotBeStoredStoresNoJob) {
  qmhub::testing::TempDir dir;
  Server srv(openStore(dir.path() + "/state.db"), {}, [] { return std::string("cmd-1"); });
  srv.road.AddAgent("a1");
  const std::string first = srv.Start("a1", nullptr);
  ASSERT_EQ(srv.road.publisher->Sent().size(), 1u);
  BatchRequest req;
  req.Command = "uptime";
  auto second = srv.batches->ExecuteBatch(Context(), req, {"a1"}, srv.executor, nullptr);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().message().find("controlplane: persist batch: "), std::string::npos)
      << second.error().message();
  EXPECT_EQ(srv.road.publisher->Sent().size(), 1u);
  auto jobs = srv.road.store_->ListBatchJobs(Context(), {});
  ASSERT_TRUE(jobs.has_value());
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].ID, first);
  srv.Answer("a1", "up");  // the first batch's command
  srv.batches->Wait();
}

// The writes that belong with a batch's start (the call's authorisation
// entry) go into the commit of a batch of one's job and command; when that
// commit fails or the batch is refused they are made on their own. Either
// way each is made once and is stored.
TEST(ReplyCommitTest, WritesThatBelongWithTheStartJoinTheJobsCommitOrAreMadeAlone) {
  qmhub::testing::TempDir dir;
  Server srv(openStore(dir.path() + "/state.db"), {}, [] { return std::string("cmd-1"); });
  srv.road.AddAgent("a1");
  int made = 0;
  const auto request = [&](const std::string& action) {
    BatchRequest req;
    req.Command = "uptime";
    req.WithJob.push_back([&, action](const Context& c) {
      ++made;
      state::AuditEntryStoreRecord e;
      e.ID = NewUUIDv7();
      e.Timestamp = Time::Now();
      e.Action = action;
      e.Severity = "low";
      e.EnforcementMode = "unknown";
      EXPECT_TRUE(srv.road.store_->CreateAuditEntry(c, &e));
    });
    return req;
  };
  const auto stored = [&](const std::string& action) -> int64_t {
    state::AuditEntryFilter f;
    f.Action = action;
    auto n = srv.road.store_->CountAuditEntries(Context(), f);
    EXPECT_TRUE(n.has_value()) << n.error().message();
    return n ? *n : -1;
  };

  // Into the job's commit: the start is still one commit.
  const int64_t before = srv.Commits();
  auto first = srv.batches->ExecuteBatch(Context(), request("with the job"), {"a1"},
                                         srv.executor, nullptr);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(srv.Commits() - before, 1);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(stored("with the job"), 1);

  // The command's id is taken: the job's commit fails, the write is made alone.
  made = 0;
  auto second = srv.batches->ExecuteBatch(Context(), request("after a failed commit"), {"a1"},
                                          srv.executor, nullptr);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(made, 2);  // in the commit that failed, and again on its own
  EXPECT_EQ(stored("after a failed commit"), 1);

  // Refused before anything is stored.
  made = 0;
  auto third = srv.batches->ExecuteBatch(Context(), request("refused"), {}, srv.executor, nullptr);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(made, 1);
  EXPECT_EQ(stored("refused"), 1);

  srv.Answer("a1", "up");  // the first batch's command
  srv.batches->Wait();
}

// A crash after the command was stored and sent, or in the middle of the
// answer's commit, leaves the command running and the batch without its
// agent's result. The next start finishes the batch with the restart's
// stand-in and puts the command back in flight; the agent's late answer
// then completes the command, replaces the stand-in and the batch's
// status follows.
TEST(ReplyCommitTest, ACrashBetweenTheTwoCommitsEndsAsTheRecoveryDescribes) {
  struct Case {
    const char* name;
    bool in_answer;  // the crash comes while the answer's writes are open
  };
  for (const Case c : {Case{"after the dispatch", false}, Case{"inside the answer", true}}) {
    SCOPED_TRACE(c.name);
    qmhub::testing::TempDir dir;
    const std::string live = dir.path() + "/live.db", image = dir.path() + "/image.db";
    std::string batch, command;
    {
      Server srv(openStore(live));
      srv.road.AddAgent("a1");
      auto progress = std::make_shared<BatchProgressQueue>(16);
      batch = srv.Start("a1", progress);
      command = srv.road.publisher->Sent().back().second.MessageID;
      if (c.in_answer) {
        srv.on_terminal = [&] { crashImage(live, image); };
        srv.Answer("a1", "first life");
        EXPECT_EQ(lastEvent(*progress), "completed");
      } else {
        crashImage(live, image);
      }
    }

    auto store = openStore(image);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->GetCommand(Context(), command)->Status, "running");
    ASSERT_EQ(store->GetBatchJob(Context(), batch)->Status, "running");
    EXPECT_TRUE(
        Is(store->GetBatchAgentResult(Context(), batch, "a1").error(), state::kErrNotFound));
    auto finished = FinishInterruptedBatches(Context(), *store, *store, std::nullopt,
                                             logging::Logger::Discard(), Time::Now());
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(*finished, 1);
    auto job = store->GetBatchJob(Context(), batch);
    EXPECT_EQ(job->Status, "failed");
    auto standin = store->GetBatchAgentResult(Context(), batch, "a1");
    ASSERT_TRUE(standin.has_value());
    EXPECT_EQ(standin->Error, kRestartedBeforeAnswer);

    Server next(store, SettleLateBatchReplies(store, store, logging::Logger::Discard()));
    EXPECT_EQ(next.dispatcher->InFlight(), 1u);
    AgentResponsePayload p;
    p.MessageID = command;
    p.AgentID = "a1";
    p.Stdout = "late";
    ASSERT_TRUE(next.router->Handle(Context(), next.road.subjects->AgentResponse("a1"),
                                    ReplyEnvelope(*next.road.subjects, command, p)));
    EXPECT_EQ(store->GetCommand(Context(), command)->Status, "completed");
    EXPECT_EQ(store->GetCommand(Context(), command)->Stdout, "late");
    auto settled = store->GetBatchAgentResult(Context(), batch, "a1");
    ASSERT_TRUE(settled.has_value());
    EXPECT_TRUE(settled->Success);
    EXPECT_EQ(settled->Stdout, "late");
    job = store->GetBatchJob(Context(), batch);
    EXPECT_EQ(job->Status, "completed");
    EXPECT_EQ(job->SuccessfulAgents, 1);
    EXPECT_EQ(job->FailedAgents, 0);
  }
}

}  // namespace
}  // namespace qmhub::controlplane
