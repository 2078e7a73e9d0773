/*
 * Checks what becomes of an agent's reply: the status the dispatcher stores, the terminal hook it
 * runs, and the result handed to the waiter or executor that is expecting the answer. The tests
 * run over a Road with a SQLite store, whose publisher keeps the sent envelopes and can call back
 * into a test during the publish. RouterTest passes replies straight to the router's Handle, while
 * RouterLanesTest uses the handler given to Subscribe, so that replies may queue on the router's
 * lanes. A waiter has to be registered before its command is published, since a reply can arrive
 * during the publish. The last test races dispatchers, replies and time-out sweeps, and counts
 * hook runs to show that each command ends once.
 */
#include "controlplane/response_router.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "controlplane/batch_executor.h"
#include "dispatch_testing.h"

namespace qmhub::controlplane {
namespace {

using testing::Res;
using testing::Road;
using testing::SQLiteStore;

// Keeps the handler the router subscribes; tests deliver through the router.
class HeldSubscriber : public nats::Subscriber {
 public:
  struct Sub : nats::Subscription {
    Status Unsubscribe() override { return Ok(); }
  };
  // Drops the handler and records only the subject, so a test using this class directly has to
  // deliver through the router's Handle.
  Result<std::unique_ptr<nats::Subscription>> Subscribe(std::string_view subject,
                                                        nats::MessageHandler) override {
    // Recorded before the failure check, so the subject is known even when the subscription is
    // refused.
    pattern = std::string(subject);
    if (fail) return Unexpected(Error("nats: not connected"));
    return std::unique_ptr<nats::Subscription>(std::make_unique<Sub>());
  }
  std::string pattern;
  // Read on each Subscribe call, so a test can let one Start fail and the next succeed on the same
  // router.
  bool fail = false;
};

// Keeps the handler too, so tests deliver as the broker does (onto the
// router's lanes).
class CapturingSubscriber : public HeldSubscriber {
 public:
  Result<std::unique_ptr<nats::Subscription>> Subscribe(std::string_view subject,
                                                        nats::MessageHandler h) override {
    // Stored before the base class runs, which ignores its handler argument and can therefore be
    // given nullptr.
    handler = std::move(h);
    return HeldSubscriber::Subscribe(subject, nullptr);
  }
  // Empty until the router has subscribed, so a test can call it only after Start.
  nats::MessageHandler handler;
};

// Handles replies on the calling thread: the tests read the store and the waiter count right after
// Deliver, relying on Handle having done its work by the time it returns.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    road_.AddAgent("a1");
    road_.AddAgent("a2");
    dispatcher_ = road_.Start();
    auto r = NewResponseRouter({.Subscriber = subscriber_,
                                .Subjects = road_.subjects,
                                .Dispatcher = dispatcher_,
                                .Logger = road_.log.log});
    ASSERT_TRUE(r.has_value());
    router_ = std::shared_ptr<ResponseRouter>(std::move(*r));
    ASSERT_TRUE(router_->Start(Context()).has_value());
    executor_ = std::shared_ptr<NATSBatchExecutor>(std::move(*NewNATSBatchExecutor(dispatcher_, router_)));
  }

  // Delivers payload text as agent's reply to the command in env.
  void Deliver(const std::string& agent, const envelope::Envelope& cmd, std::string payload,
               bool correlation = true) {
    // The subject is built from agent and the payload is sent as given, so a test can make the two
    // name different agents.
    envelope::Envelope e = envelope::New(std::move(payload), road_.subjects->Prefix());
    // Without the correlation id, the message_id inside the payload is all that ties the reply to
    // its command.
    if (correlation) e.CorrelationID = cmd.MessageID;
    ASSERT_TRUE(router_->Handle(Context(), road_.subjects->AgentResponse(agent), e).has_value());
  }
  // The sent envelope's MessageID is the command's id. At least one command must have been
  // published, because back() on an empty list is undefined.
  std::string LastCommandID() { return road_.publisher->Sent().back().second.MessageID; }

  // Declared before road_, whose store is opened in this directory; members are destroyed in
  // reverse order, so the directory outlives the store.
  qmhub::testing::TempDir dir_;
  Road road_{SQLiteStore(dir_)};
  std::shared_ptr<HeldSubscriber> subscriber_ = std::make_shared<HeldSubscriber>();
  std::shared_ptr<CommandDispatcher> dispatcher_;
  std::shared_ptr<ResponseRouter> router_;
  std::shared_ptr<NATSBatchExecutor> executor_;
};

TEST_F(RouterTest, RepliesGiveTheirStatusesAndBatchResults) {
  EXPECT_EQ(subscriber_->pattern, "qmhub.test.agent.*.response");
  struct Case {
    const char* name;
    std::string payload;  // "%ID%" stands for the command id
    bool correlation;
    std::string status;
    int64_t exit_code;
    std::string stdout_text;
    bool success;
    std::string error;
  };
  // Two cases pin down precedence. An error text makes the command failed even with exit code 0,
  // and a rejection wins over timed_out: the reply carrying both ends as "failed" with "rejected:
  // bad sig", not as "timeout". A plain non-zero exit fails with an empty Error, so callers have
  // to look at Success or ExitCode. Output travels as base64, so "aGk=" is stored as "hi".
  const Case cases[] = {
      {"plain", R"({"message_id":"%ID%","agent_id":"a1","exit_code":0,"stdout":"aGk="})", true,
       "completed", 0, "hi", true, ""},
      {"exit 0 with error",
       R"({"message_id":"%ID%","agent_id":"a1","exit_code":0,"error":"exec: not found"})", true,
       "failed", 0, "", false, "exec: not found"},
      {"rejected",
       R"({"message_id":"%ID%","agent_id":"a1","exit_code":3,"rejected":true,"reject_reason":"bad sig","timed_out":true})",
       true, "failed", 3, "", false, "rejected: bad sig"},
      {"agent-side timeout", R"({"message_id":"%ID%","agent_id":"a1","exit_code":0,"timed_out":true})",
       true, "timeout", 0, "", false, "agent-side timeout"},
      {"non-zero exit", R"({"message_id":"%ID%","agent_id":"a1","exit_code":2,"stdout":""})", true,
       "failed", 2, "", false, ""},
      {"matched by message_id", R"({"message_id":"%ID%","agent_id":"a1","exit_code":0})", false,
       "completed", 0, "", true, ""},
  };
  for (const auto& tc : cases) {
    // The agent answers before Dispatch has returned.
    road_.publisher->on_publish = [&](std::string_view, const envelope::Envelope& env) {
      std::string p = tc.payload;
      // The 4 is the length of "%ID%". Every payload in the table must contain that mark, since
      // replace throws when find returns npos.
      p.replace(p.find("%ID%"), 4, env.MessageID);
      Deliver("a1", env, p, tc.correlation);
      return Status(Ok());
    };
    auto r = executor_->Execute(Context(), "b1", "a1", "ls", {"-l"});
    ASSERT_TRUE(r.has_value()) << tc.name;
    auto rec = road_.Get(LastCommandID());
    EXPECT_EQ(rec.Status, tc.status) << tc.name;
    EXPECT_EQ(rec.ExitCode, tc.exit_code) << tc.name;
    EXPECT_EQ(rec.Stdout, tc.stdout_text) << tc.name;
    // The executor records the batch as the command's principal: batch id "b1" becomes "batch:b1".
    EXPECT_EQ(rec.Principal, "batch:b1") << tc.name;
    EXPECT_EQ(r->Success, tc.success) << tc.name;
    EXPECT_EQ(r->Error, tc.error) << tc.name;
    EXPECT_EQ(r->ExitCode, tc.exit_code) << tc.name;
    EXPECT_EQ(r->Stdout, tc.stdout_text) << tc.name;
    EXPECT_EQ(r->BatchJobID, "b1");
    EXPECT_EQ(r->AgentID, "a1");
    EXPECT_EQ(road_.hooks.Runs(rec.ID), 1) << tc.name;
  }
  // Each of the six cases must have removed its waiter and its in-flight entry, whichever way it
  // ended.
  EXPECT_EQ(router_->Waiters(), 0u);
  EXPECT_EQ(dispatcher_->InFlight(), 0u);
}

// A router on four lanes, fed as the broker feeds it, for agent a1.
class RouterLanesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    road.AddAgent("a1");
    d = road.Start();
    router = std::shared_ptr<ResponseRouter>(std::move(*NewResponseRouter(
        {.Subscriber = sub, .Subjects = road.subjects, .Dispatcher = d, .Lanes = 4})));
    ASSERT_TRUE(router->Start(Context()).has_value());
    ASSERT_TRUE(sub->handler);
  }
  // Delivers a1's successful reply to command id.
  void reply(const std::string& id) {
    // Goes through the captured handler, so success means only that the reply was taken. While
    // other commands are in flight it may still be queued on a lane, and a test has to Stop the
    // router before it reads the outcome.
    envelope::Envelope e = envelope::New(
        R"({"message_id":")" + id + R"(","agent_id":"a1","exit_code":0})", road.subjects->Prefix());
    e.CorrelationID = id;
    ASSERT_TRUE(sub->handler(Context(), road.subjects->AgentResponse("a1"), e).has_value());
  }

  qmhub::testing::TempDir dir;
  Road road{SQLiteStore(dir)};
  std::shared_ptr<CommandDispatcher> d;
  std::shared_ptr<CapturingSubscriber> sub = std::make_shared<CapturingSubscriber>();
  std::shared_ptr<ResponseRouter> router;
};

// Replies taken from the broker are queued on the lanes; stopping right
// after still records every one of them and hands each to its waiter.
TEST_F(RouterLanesTest, StopHandlesEveryQueuedReply) {
  constexpr int kCommands = 300;
  std::vector<std::string> ids;
  std::vector<std::shared_ptr<ResponseWaiter>> waiters;
  for (int i = 0; i < kCommands; ++i) {
    DispatchRequest req{.AgentID = "a1", .Command = "true"};
    // Runs once the id is known and before the command is sent. The dispatches follow one another
    // on this thread, so waiters[i] belongs to ids[i].
    req.BeforePublish = [&](const std::string& id) {
      waiters.push_back(router->Register(id, "a1").first);
    };
    auto id = d->Dispatch(Context(), req);
    ASSERT_TRUE(id) << id.error().message();
    ids.push_back(*id);
  }
  for (const auto& id : ids) reply(id);
  // Called with no wait after the last reply, so whatever the lanes still hold has to be worked
  // off before Stop returns.
  ASSERT_TRUE(router->Stop().has_value());
  for (int i = 0; i < kCommands; ++i) {
    EXPECT_EQ(road.Get(ids[i]).Status, "completed") << i;
    // TryReceive does not wait, so the reply must already be with the waiter.
    EXPECT_TRUE(waiters[i]->TryReceive().has_value()) << i;
  }
  EXPECT_EQ(d->InFlight(), 0u);
}

// A reply with nothing else in flight is stored by the thread that takes it
// from the broker; with other commands in flight it goes to its lane.
TEST_F(RouterLanesTest, ALoneCommandsReplyIsStoredByTheDeliveringThread) {
  // Guards heard_on, which the reply callback may write from a lane's thread.
  std::mutex mu;
  std::map<std::string, std::thread::id> heard_on;
  auto dispatch = [&] {
    DispatchRequest req{.AgentID = "a1", .Command = "true"};
    req.BeforePublish = [&](const std::string& id) {
      // The id is captured by copy because the callback runs after BeforePublish has returned,
      // when its reference parameter may be gone.
      router->OnReply(id, "a1", [&, id](Result<AgentResponsePayload>) {
        std::lock_guard lk(mu);
        heard_on[id] = std::this_thread::get_id();
      });
    };
    auto id = d->Dispatch(Context(), req);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or("");
  };
  const std::string alone = dispatch();
  reply(alone);
  {
    std::lock_guard lk(mu);
    ASSERT_TRUE(heard_on.contains(alone));
    EXPECT_EQ(heard_on[alone], std::this_thread::get_id());
  }
  EXPECT_EQ(road.Get(alone).Status, "completed");

  // Both are dispatched before either reply, so the first reply is sure to find another command in
  // flight.
  const std::string first = dispatch(), second = dispatch();
  reply(first);
  reply(second);
  ASSERT_TRUE(router->Stop().has_value());
  std::lock_guard lk(mu);
  ASSERT_TRUE(heard_on.contains(first));
  // Only the first reply's thread is checked. By the time the second arrives the first may be
  // finished, which leaves the second alone and free to run on either kind of thread.
  EXPECT_NE(heard_on[first], std::this_thread::get_id());
  EXPECT_EQ(road.Get(first).Status, "completed");
  EXPECT_EQ(road.Get(second).Status, "completed");
}

TEST_F(RouterTest, ReplyFromAnotherAgentReachesNeitherStoreNorWaiter) {
  std::string id;
  std::thread exec([&] {
    auto r = executor_->Execute(Context(), "b1", "a1", "ls", {});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Error, "response router stopped");
    EXPECT_FALSE(r->Success);
  });
  ASSERT_TRUE(qmhub::testing::Eventually([&] { return router_->Waiters() == 1; }));
  const auto cmd = road_.publisher->Sent().back().second;
  // a2 claims to answer a1's command, on its own subject.
  Deliver("a2", cmd, R"({"message_id":"x","agent_id":"a1","exit_code":0})");
  // The payload names a1 but came on a2's subject, and the subject decides: the command stays
  // running, in flight and with its waiter, and no hook runs.
  EXPECT_EQ(road_.Get(cmd.MessageID).Status, "running");
  EXPECT_EQ(dispatcher_->InFlight(), 1u);
  EXPECT_EQ(router_->Waiters(), 1u);
  EXPECT_EQ(road_.hooks.Total(), 0u);
  // Even once the command is finalised, a stray reply wakes no waiter.
  ASSERT_TRUE(dispatcher_->RecordResult(Context(), cmd.MessageID, "a1", Res("completed")));
  Deliver("a2", cmd, R"({"message_id":"x","agent_id":"a2","exit_code":0})");
  // RecordResult finalised the command in the dispatcher without waking the waiter, so this stray
  // reply met a finished command and still had a waiter it could have woken by mistake.
  EXPECT_EQ(router_->Waiters(), 1u);
  // Nothing else will end the executor's wait, so Stop has to come before the join.
  ASSERT_TRUE(router_->Stop().has_value());
  exec.join();
}

TEST_F(RouterTest, DuplicateReplyIsRecordedOnceAndLogged) {
  // Both replies arrive inside the publish, while Execute still has its waiter registered; the
  // second is therefore logged as a duplicate. The reply sent after Execute has returned finds no
  // waiter and gets a different message.
  road_.publisher->on_publish = [&](std::string_view, const envelope::Envelope& env) {
    const std::string p = R"({"message_id":")" + env.MessageID + R"(","agent_id":"a1","exit_code":0})";
    Deliver("a1", env, p);
    Deliver("a1", env, p);
    return Status(Ok());
  };
  auto r = executor_->Execute(Context(), "b1", "a1", "ls", {});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Success);
  EXPECT_EQ(road_.hooks.Runs(LastCommandID()), 1);
  EXPECT_EQ(road_.log.Records("controlplane: duplicate response dropped").size(), 1u);
  const auto cmd = road_.publisher->Sent().back().second;
  Deliver("a1", cmd, R"({"message_id":"x","agent_id":"a1","exit_code":0})");
  EXPECT_EQ(road_.log.Records("controlplane: no waiter for response (late or unsolicited)").size(),
            1u);
  // An undecodable payload is dropped with a warning.
  Deliver("a1", cmd, R"({"exit_code":"zero"})");
  // Deliver also asserts that Handle succeeded: a payload that cannot be decoded is logged, not
  // returned as an error.
  EXPECT_EQ(road_.log.Records("controlplane: decode response payload").size(), 1u);
}

TEST_F(RouterTest, StopWakesEveryWaitingExecutorAtOnce) {
  constexpr int kExecutors = 8;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element and no lock is needed.
  std::vector<std::string> errors(kExecutors);
  for (int i = 0; i < kExecutors; ++i) {
    threads.emplace_back([&, i] {
      auto r = executor_->Execute(Context(), "b1", i % 2 ? "a1" : "a2", "sleep", {"600"});
      errors[i] = r ? r->Error : r.error().message();
    });
  }
  // Stop must find all eight already waiting; otherwise some would take the path of an executor
  // that starts after Stop, which is checked separately below.
  ASSERT_TRUE(qmhub::testing::Eventually([&] { return router_->Waiters() == kExecutors; }));
  ASSERT_TRUE(router_->Stop().has_value());
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "response router stopped");
  // After Stop, a new executor finishes at once too.
  auto late = executor_->Execute(Context(), "b2", "a1", "ls", {});
  EXPECT_EQ(late->Error, "response router stopped");
}

TEST_F(RouterTest, ExecutorEndsOnCancelTimeoutAndDispatchFailure) {
  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([&, cancel = cancel] {
    ASSERT_TRUE(qmhub::testing::Eventually([&] { return router_->Waiters() == 1; }));
    cancel();
  });
  auto c = executor_->Execute(ctx, "b1", "a1", "ls", {});
  canceller.join();
  ASSERT_TRUE(c.has_value());
  // Cancelling gives a result with an error text, not a failed Result, and ends only the wait: the
  // command is still running in the store.
  EXPECT_EQ(c->Error, "cancelled");
  EXPECT_FALSE(c->Success);
  EXPECT_EQ(road_.Get(LastCommandID()).Status, "running");

  // The third argument limits how long this executor waits for an answer; no reply is ever
  // delivered, so it runs out after 50 ms.
  NATSBatchExecutor quick(dispatcher_, router_, 50 * kMillisecond);
  auto t = quick.Execute(Context(), "b1", "a1", "ls", {});
  EXPECT_EQ(t->Error, "response timeout");
  EXPECT_EQ(road_.Get(LastCommandID()).Status, "running");  // the sweep ends it later

  // A command that could not be dispatched is a failed Result, unlike a cancel or a time-out. Its
  // message adds the batch and agent in front of the dispatcher's error, which still matches
  // kErrAgentUnreachable.
  auto f = executor_->Execute(Context(), "b1", "ghost", "ls", {});
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(),
            "controlplane: dispatch b1/ghost: controlplane: agent unreachable: state: not found");
  EXPECT_TRUE(Is(f.error(), kErrAgentUnreachable));
  // None of the three endings may leave its waiter registered.
  EXPECT_EQ(router_->Waiters(), 0u);

  EXPECT_EQ(NewNATSBatchExecutor(nullptr, router_).error().message(),
            "controlplane: NATSBatchExecutor requires a CommandDispatcher");
  EXPECT_EQ(NewNATSBatchExecutor(dispatcher_, nullptr).error().message(),
            "controlplane: NATSBatchExecutor requires a ResponseRouter");
}

TEST_F(RouterTest, StartFailureCanBeRetried) {
  auto sub = std::make_shared<HeldSubscriber>();
  sub->fail = true;
  auto r = NewResponseRouter({.Subscriber = sub, .Subjects = road_.subjects, .Dispatcher = dispatcher_});
  auto st = (*r)->Start(Context());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "controlplane: subscribe qmhub.test.agent.*.response: nats: not connected");
  sub->fail = false;
  // The same router object is started again, so a failed Start must not leave it marked as
  // started.
  EXPECT_TRUE((*r)->Start(Context()).has_value());
  // A missing dispatcher is refused when the router is built, before any Start.
  EXPECT_EQ(NewResponseRouter({.Subscriber = sub, .Subjects = road_.subjects}).error().message(),
            "controlplane: ResponseRouter requires a CommandDispatcher");
}

TEST(AgentResponseTest, WireFormRoundTripsAndRefusesWrongTypes) {
  AgentResponsePayload p{.MessageID = "m", .AgentID = "a", .ExitCode = 1, .Stdout = "hi",
                         .Stderr = "", .DurationMs = 12, .TimedOut = false,
                         .StdoutTruncated = true, .StderrTruncated = false, .Error = "",
                         .Rejected = false, .RejectReason = ""};
  // Empty strings (stderr, error, reject_reason) are left out of the wire form, while false
  // booleans are written.
  EXPECT_EQ(MarshalAgentResponse(p),
            R"({"message_id":"m","agent_id":"a","exit_code":1,"stdout":"aGk=","duration_ms":12,)"
            R"("timed_out":false,"stdout_truncated":true,"stderr_truncated":false,"rejected":false})");
  auto back = UnmarshalAgentResponse(MarshalAgentResponse(p));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, p);
  auto empty = UnmarshalAgentResponse(R"({"extra":[1]})");
  ASSERT_TRUE(empty.has_value());
  // Unknown fields are ignored and absent ones keep their defaults, so an object with neither ids
  // nor output still decodes.
  EXPECT_EQ(*empty, AgentResponsePayload{});
  // In order: a string for a boolean, a fraction for an integer, text that is not base64, an array
  // for the object, and an object cut short.
  for (const char* bad : {R"({"rejected":"yes"})", R"({"exit_code":1.5})", R"({"stdout":"!!"})",
                          R"([1])", "{"}) {
    EXPECT_FALSE(UnmarshalAgentResponse(bad).has_value()) << bad;
  }
}

// Many commands racing their replies, duplicate replies, publish failures
// and the time-out sweep at the deadline: every command is finalised once.
TEST(DispatchRaceTest, EveryCommandIsFinalisedExactlyOnce) {
  constexpr int kCommands = 10000;
  constexpr int kDispatchers = 4;
  qmhub::testing::TempDir dir;
  Road road{SQLiteStore(dir)};
  road.AddAgent("a1");
  auto cfg = road.Config();
  cfg.Logger = logging::Logger::Discard();
  auto d = road.Start(std::move(cfg));
  auto sub = std::make_shared<HeldSubscriber>();
  auto router = std::shared_ptr<ResponseRouter>(std::move(*NewResponseRouter(
      {.Subscriber = sub, .Subjects = road.subjects, .Dispatcher = d,
       .Logger = logging::Logger::Discard()})));
  ASSERT_TRUE(router->Start(Context()).has_value());

  std::mutex mu;
  std::condition_variable cv;
  std::deque<envelope::Envelope> replies;
  bool done = false;
  std::atomic<int> seq{0};
  road.publisher->on_publish = [&](std::string_view, const envelope::Envelope& env) -> Status {
    // Numbers the publishes across the dispatcher threads. Taken modulo 4, 10000 of them give 2500
    // each of publish failure, no reply, one reply and two replies. The first two kinds cannot
    // complete, hence the lower bound of kCommands / 2 on failed and timed-out commands at the
    // end.
    const int i = seq++;
    switch (i % 4) {
      case 0:  // publish failure
        return Unexpected(Error("nats: connection closed"));
      case 1:  // no reply: only the time-out ends it
        return Ok();
      default: {  // one reply, or two
        std::lock_guard lk(mu);
        replies.push_back(env);
        if (i % 4 == 3) replies.push_back(env);
        cv.notify_one();
        return Ok();
      }
    }
  };
  std::thread replier([&] {
    for (;;) {
      envelope::Envelope env;
      {
        std::unique_lock lk(mu);
        // The thread leaves only when the queue is empty, so replies still queued when done is set
        // are delivered first.
        cv.wait(lk, [&] { return done || !replies.empty(); });
        if (replies.empty()) return;
        env = replies.front();
        replies.pop_front();
      }
      // The lock is released by now, so dispatchers can go on queueing while this reply is
      // handled.
      const std::string p =
          R"({"message_id":")" + env.MessageID + R"(","agent_id":"a1","exit_code":0})";
      envelope::Envelope e = envelope::New(p, road.subjects->Prefix());
      e.CorrelationID = env.MessageID;
      (void)router->Handle(Context(), road.subjects->AgentResponse("a1"), e);
    }
  });
  std::atomic<bool> stop_sweeps{false};
  std::thread sweeper([&] {
    while (!stop_sweeps) {
      // Two passes cover the commands' one-second time-out, so deadlines fall due within
      // milliseconds of real time and sweeps compete with replies still on their way.
      road.clock.Advance(kSecond / 2);
      d->SweepTimeouts();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> dispatchers;
  std::atomic<int> dispatched{0};
  for (int t = 0; t < kDispatchers; ++t) {
    dispatchers.emplace_back([&] {
      // fetch_add returns the old value, so exactly the values 0 to 9999 pass, whichever thread
      // draws them. Dispatch's result is ignored because a quarter of the publishes fail on
      // purpose.
      while (dispatched.fetch_add(1) < kCommands) {
        (void)d->Dispatch(Context(), {.AgentID = "a1", .Command = "true", .TimeoutSeconds = 1});
      }
    });
  }
  // The order matters: once the dispatchers are done nothing more is queued, then the replier can
  // drain the queue and leave, and the sweeper stops last so that it races every reply.
  for (auto& t : dispatchers) t.join();
  {
    std::lock_guard lk(mu);
    // Set under the lock, so the replier cannot miss the wake-up between testing its condition and
    // going to sleep.
    done = true;
    cv.notify_all();
  }
  replier.join();
  stop_sweeps = true;
  sweeper.join();
  // Moves the clock well past every one-second deadline, so this last sweep ends the commands that
  // never had a reply.
  road.clock.Advance(10 * kSecond);
  d->SweepTimeouts();

  auto all = road.store_->ListCommands(Context(), {});
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), size_t(kCommands));
  std::map<std::string, int> by_status;
  for (const auto& rec : *all) {
    EXPECT_TRUE(IsTerminalCommandStatus(rec.Status)) << rec.ID << " " << rec.Status;
    ++by_status[rec.Status];
    ASSERT_EQ(road.hooks.Runs(rec.ID), 1) << rec.ID << " " << rec.Status;
  }
  // With one run for each stored command, a total of 10000 also rules out hooks run for ids that
  // are not in the store.
  EXPECT_EQ(road.hooks.Total(), size_t(kCommands));
  // Publish failures end "failed" unless the sweep claimed them first.
  EXPECT_GE(by_status["failed"] + by_status["timeout"], kCommands / 2);
  EXPECT_EQ(d->InFlight(), 0u);
  ASSERT_TRUE(router->Stop().has_value());
}

}  // namespace
}  // namespace qmhub::controlplane
