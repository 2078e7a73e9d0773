/*
 * Runs the command dispatcher in one process over a SQLite store in a temporary directory, with a
 * hand-moved clock and a publisher, hooks and log that record what reaches them. A typical test
 * adds agents to its Road, starts a dispatcher on it, dispatches commands, then feeds replies
 * through RecordResult or advances the clock and calls a sweep. Outcomes are read from several
 * sides: the stored record, the in-flight count, the hook runs and the log. A command must reach
 * one final state and run its hook once, whichever of reply, time-out, failed publish or another
 * writer of the store comes first. The last tests open their own store per backend, or none, to
 * check how output text is kept.
 */
#include "controlplane/dispatcher.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "dispatch_testing.h"
#include "kit/json_value.h"
#include "security/command.h"
#include "state/sqlite/sqlite_store.h"

namespace qmhub::controlplane {
namespace {

using testing::Res;
using testing::Road;
using testing::SQLiteStore;

class DispatcherTest : public ::testing::Test {
 protected:
  // The directory must stay declared before road_: members are built in this order, so the store
  // finds its directory ready, and they are destroyed in reverse, so the store is gone before the
  // directory is.
  qmhub::testing::TempDir dir_;
  Road road_{SQLiteStore(dir_)};
};

// Several cases break two settings at once and expect the message of the earlier check, which pins
// the order. "no store" also clears Agents, yet the Store message must come; "window" also sets a
// negative default timeout, yet RetentionWindow is named.
TEST_F(DispatcherTest, ConstructionChecksCollaboratorsAndSettingsInOrder) {
  struct Case {
    const char* name;
    std::function<void(DispatcherConfig&)> edit;
    const char* want;
  };
  const Case cases[] = {
      {"no store", [](auto& c) { c.Store = nullptr; c.Agents = nullptr; },
       "controlplane: dispatcher Store is required"},
      {"no agents", [](auto& c) { c.Agents = nullptr; c.Publisher = nullptr; },
       "controlplane: dispatcher Agents is required"},
      {"no publisher", [](auto& c) { c.Publisher = nullptr; },
       "controlplane: dispatcher Publisher is required"},
      {"no subjects", [](auto& c) { c.Subjects = nullptr; },
       "controlplane: dispatcher Subjects is required"},
      {"no signer", [](auto& c) { c.Signer = nullptr; c.RetentionWindow = -kSecond; },
       "controlplane: dispatcher Signer is required"},
      {"window", [](auto& c) { c.RetentionWindow = -kSecond; c.DefaultTimeoutSeconds = -1; },
       "controlplane: RetentionWindow must be >= 0, got -1s"},
      {"interval", [](auto& c) { c.RetentionInterval = -kMillisecond * 1500; },
       "controlplane: RetentionInterval must be >= 0, got -1.5s"},
      {"check", [](auto& c) { c.TimeoutCheckInterval = -kMillisecond; },
       "controlplane: TimeoutCheckInterval must be >= 0, got -1ms"},
      {"default timeout", [](auto& c) { c.DefaultTimeoutSeconds = -5; },
       "controlplane: DefaultTimeoutSeconds must be >= 0, got -5"},
  };
  for (const auto& tc : cases) {
    // Each case edits a fresh, valid config, so the edits do not pile up from one case to the
    // next.
    auto c = road_.Config();
    tc.edit(c);
    auto d = NewDispatcher(std::move(c));
    ASSERT_FALSE(d.has_value()) << tc.name;
    EXPECT_EQ(d.error().message(), tc.want) << tc.name;
  }
  // The unedited config must be accepted. 604800 seconds are seven days (7 * 86400), the window
  // that the retention test further down steps across.
  auto d = NewDispatcher(road_.Config());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ((*d)->DefaultTimeoutSeconds(), 300);
  EXPECT_EQ((*d)->RetentionWindow(), 604800 * kSecond);
  EXPECT_EQ((*d)->RetentionInterval(), kHour);
  EXPECT_EQ((*d)->TimeoutCheckInterval(), kSecond);
}

// Three dispatchers share one road: one not started, one running, one already stopped. Each
// refusal must come before anything is stored, published or passed to a hook.
TEST_F(DispatcherTest, DispatchErrorsAndWhatTheyLeaveBehind) {
  road_.AddAgent("off", "disabled");
  auto unstarted = NewDispatcher(road_.Config());
  ASSERT_TRUE(unstarted.has_value());
  auto d = road_.Start();
  auto stopped = road_.Start();
  ASSERT_TRUE(stopped->Stop(Context()).has_value());

  struct Case {
    const char* name;
    CommandDispatcher* d;
    DispatchRequest req;
    // The sentinel is checked apart from the text, because callers branch on the error's identity
    // and a matching message alone would not prove it.
    const Sentinel* is;
    std::string want;
  };
  // The order of the checks shows in the inputs. The first two cases name the disabled agent and
  // still expect the lifecycle error; "missing command" names it too and expects the request
  // error, so the agent is looked at last.
  const Case cases[] = {
      {"before start", unstarted->get(), {.AgentID = "off", .Command = "ls"}, &kErrNotStarted,
       "controlplane: connection manager not started"},
      {"after stop", stopped.get(), {.AgentID = "off", .Command = "ls"}, &kErrClosed,
       "controlplane: connection manager closed"},
      {"missing agent id", d.get(), {.Command = "ls"}, &kErrInvalidDispatchRequest,
       "controlplane: invalid dispatch request: AgentID is required"},
      {"missing command", d.get(), {.AgentID = "off"}, &kErrInvalidDispatchRequest,
       "controlplane: invalid dispatch request: Command is required"},
      {"unknown agent", d.get(), {.AgentID = "ghost", .Command = "ls"}, &kErrAgentUnreachable,
       "controlplane: agent unreachable: state: not found"},
      {"disabled agent", d.get(), {.AgentID = "off", .Command = "ls"}, &kErrAgentUnreachable,
       "controlplane: agent unreachable: agent \"off\" is disabled"},
  };
  for (const auto& tc : cases) {
    bool before_publish = false;
    // The case is const, so a copy takes the callback that would reveal a refusal coming too late,
    // after the dispatcher had already announced an ID.
    DispatchRequest req = tc.req;
    req.BeforePublish = [&](const std::string&) { before_publish = true; };
    auto id = tc.d->Dispatch(Context(), req);
    ASSERT_FALSE(id.has_value()) << tc.name;
    EXPECT_EQ(id.error().message(), tc.want) << tc.name;
    EXPECT_TRUE(Is(id.error(), *tc.is)) << tc.name;
    EXPECT_FALSE(before_publish) << tc.name;
  }
  // "%w: %v" keeps only the sentinel: the store's error is text alone.
  auto unknown = d->Dispatch(Context(), {.AgentID = "ghost", .Command = "ls"});
  EXPECT_FALSE(Is(unknown.error(), state::kErrNotFound));
  // These totals cover all the refused calls above at once, including the extra one for the
  // unknown agent.
  EXPECT_EQ(road_.CommandCount(), 0u);
  EXPECT_TRUE(road_.publisher->Sent().empty());
  EXPECT_EQ(road_.hooks.Total(), 0u);
  // RecordResult has its own guards. The unstarted dispatcher answers with its lifecycle error,
  // not with "not found" for the ID "x", and a running one refuses an empty command ID.
  auto rr = (*unstarted)->RecordResult(Context(), "x", "", {});
  EXPECT_TRUE(Is(rr.error(), kErrNotStarted));
  EXPECT_EQ(d->RecordResult(Context(), "", "", {}).error().message(),
            "controlplane: RecordResult requires a command ID");
}

TEST_F(DispatcherTest, PublishedEnvelopeCarriesTheCommandIdAndAValidSignature) {
  // A stale agent is still dispatched to, unlike a disabled one.
  road_.AddAgent("a1", "stale");
  auto d = road_.Start();
  std::string seen_before_publish;
  // Starts at 99 so that a callback that did not run cannot pass for one that saw zero messages
  // sent.
  size_t sent_at_before_publish = 99;
  auto id = d->Dispatch(Context(), {.AgentID = "a1",
                                    .Command = "ls",
                                    .Args = {"-l", "/tmp"},
                                    .Env = {{"B", "2"}, {"A", "1"}},
                                    .WorkingDir = "/srv",
                                    .User = "ops",
                                    .Principal = "alice",
                                    .BeforePublish = [&](const std::string& cid) {
                                      seen_before_publish = cid;
                                      sent_at_before_publish = road_.publisher->Sent().size();
                                    }});
  ASSERT_TRUE(id.has_value()) << id.error().message();
  // The callback gets the final ID while nothing has been sent yet, so a caller can register for
  // the reply before an agent could possibly answer.
  EXPECT_EQ(seen_before_publish, *id);
  EXPECT_EQ(sent_at_before_publish, 0u);

  auto sent = road_.publisher->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "qmhub.test.agent.a1.command");
  const auto& env = sent[0].second;
  // The message ID is the command ID. Other tests here rely on that when their publish callback
  // passes env.MessageID straight to RecordResult.
  EXPECT_EQ(env.MessageID, *id);
  EXPECT_EQ(env.CorrelationID, *id);
  EXPECT_EQ(env.Priority, envelope::kPriorityNormal);
  EXPECT_EQ(env.TTLMillis, 0);
  EXPECT_EQ(env.ClusterPrefix, "qmhub.test");
  EXPECT_TRUE(env.Validate().has_value());

  auto req = security::UnmarshalCommandRequest(env.Payload);
  ASSERT_TRUE(req.has_value()) << req.error().message();
  EXPECT_EQ(req->message_id, *id);
  EXPECT_EQ(req->principal, "alice");
  // The request gave no timeout, so the default of 300 is filled in before signing; the stored
  // record below must carry the same number.
  EXPECT_EQ(req->timeout_seconds, 300);
  EXPECT_EQ(req->args, (std::vector<std::string>{"-l", "/tmp"}));
  EXPECT_EQ(req->signature.size(), 64u);
  EXPECT_TRUE(road_.enforcer->Validate(Context(), *req).has_value());
  // The intact request was accepted just above, so the one added argument is what breaks the
  // signature: the arguments are part of what is signed.
  req->args.push_back("extra");
  EXPECT_TRUE(Is(road_.enforcer->Validate(Context(), *req).error(), security::kErrInvalidSignature));

  auto rec = road_.Get(*id);
  EXPECT_EQ(rec.Status, "running");
  EXPECT_EQ(rec.TimeoutSeconds, 300);
  EXPECT_EQ(rec.AgentID, "a1");
  EXPECT_EQ(rec.Principal, "alice");
  // An exact comparison works because the dispatcher takes its time from the road's clock, which
  // has not moved since the dispatch.
  EXPECT_EQ(rec.StartedAt, road_.clock.Now());
  EXPECT_EQ(d->InFlight(), 1u);
  EXPECT_EQ(road_.hooks.Total(), 0u);
}

// The deadline itself still belongs to the command: at start + 30 s it is running, and one
// nanosecond later the sweep ends it.
TEST_F(DispatcherTest, NoReplyTimesOutOneNanosecondPastTheDeadlineAndRunsTheHookOnce) {
  road_.AddAgent("a1");
  auto d = road_.Start();
  auto id = d->Dispatch(Context(), {.AgentID = "a1", .Command = "sleep", .TimeoutSeconds = 30});
  ASSERT_TRUE(id.has_value());

  road_.clock.Advance(30 * kSecond);
  d->SweepTimeouts();
  EXPECT_EQ(road_.Get(*id).Status, "running");
  EXPECT_EQ(d->InFlight(), 1u);

  road_.clock.Advance(kNanosecond);
  d->SweepTimeouts();
  // A second sweep at the same instant must find nothing left to do; the hook and log counts of
  // one below depend on it.
  d->SweepTimeouts();
  auto rec = road_.Get(*id);
  // Joining the three fields checks them in one comparison. The exit code -1 stands for an end
  // without any code from the agent, as it also does after a failed publish.
  EXPECT_EQ(rec.Status + "|" + std::to_string(rec.ExitCode) + "|" + rec.Stderr,
            "timeout|-1|dispatch: agent did not reply within timeout");
  EXPECT_EQ(rec.CompletedAt, road_.clock.Now());
  EXPECT_EQ(d->InFlight(), 0u);
  EXPECT_EQ(road_.hooks.Runs(*id), 1);
  EXPECT_EQ(road_.log.Records("controlplane: command timed out").size(), 1u);

  // A late reply finds the command finalised and runs no hook.
  auto late = d->RecordResult(Context(), *id, "a1", Res("completed"));
  EXPECT_TRUE(Is(late.error(), kErrCommandAlreadyFinalized));
  EXPECT_EQ(road_.hooks.Runs(*id), 1);
}

TEST_F(DispatcherTest, TimeoutSettingsAndARetriedTimeoutWrite) {
  road_.AddAgent("a1");
  auto d = road_.Start();
  // A negative timeout is not replaced by the default. It puts the deadline five seconds before
  // the start, so the sweeps below find the command overdue without the clock moving.
  auto neg = d->Dispatch(Context(), {.AgentID = "a1", .Command = "x", .TimeoutSeconds = -5});
  ASSERT_TRUE(neg.has_value());
  auto req = security::UnmarshalCommandRequest(road_.publisher->Sent()[0].second.Payload);
  EXPECT_EQ(req->timeout_seconds, -5);
  EXPECT_EQ(road_.Get(*neg).TimeoutSeconds, -5);

  // The injected failure hits just the write of the "timeout" status; other updates still go
  // through.
  road_.commands->fail_update = [](const state::CommandResult& r) { return r.Status == "timeout"; };
  d->SweepTimeouts();
  EXPECT_EQ(road_.Get(*neg).Status, "running");
  EXPECT_EQ(d->InFlight(), 1u);  // still counted while its time-out write fails
  EXPECT_EQ(road_.log.Records("controlplane: mark timeout failed").size(), 1u);
  road_.commands->fail_update = nullptr;
  // Because the failed write left the command in flight, the next sweep tries again. The hook runs
  // after the successful write and not for the failed attempt, so the count ends at one.
  d->SweepTimeouts();
  EXPECT_EQ(road_.Get(*neg).Status, "timeout");
  EXPECT_EQ(road_.hooks.Runs(*neg), 1);
}

TEST_F(DispatcherTest, RecordResultFinalisesOnceAndRefusesAnotherAgent) {
  road_.AddAgent("a1");
  auto d = road_.Start();
  auto id = d->Dispatch(Context(), {.AgentID = "a1", .Command = "ls", .Principal = "bob"});
  ASSERT_TRUE(id.has_value());

  // A result from the wrong agent changes nothing: the command stays running and in flight, so the
  // agent it was sent to can still finish it below.
  auto wrong = d->RecordResult(Context(), *id, "a2", Res("completed"));
  EXPECT_TRUE(Is(wrong.error(), kErrAgentMismatch));
  EXPECT_TRUE(wrong.error().message().starts_with("controlplane: "));
  EXPECT_EQ(road_.Get(*id).Status, "running");
  EXPECT_EQ(d->InFlight(), 1u);

  ASSERT_TRUE(d->RecordResult(Context(), *id, "a1",
                              Res("completed", 0, "hi"))
                  .has_value());
  auto rec = road_.Get(*id);
  EXPECT_EQ(rec.Status, "completed");
  EXPECT_EQ(rec.Stdout, "hi");
  EXPECT_EQ(rec.CompletedAt, road_.clock.Now());  // zero completion time became now
  EXPECT_EQ(d->InFlight(), 0u);
  // The command has left the in-flight set by now, so this second result is refused by its
  // finished state, and the hook count must not move.
  auto again = d->RecordResult(Context(), *id, "a1", Res("completed"));
  EXPECT_TRUE(Is(again.error(), kErrCommandAlreadyFinalized));
  ASSERT_EQ(road_.hooks.Runs(*id), 1);
  // The hook receives the principal, the command record and the result. The principal comes from
  // the original dispatch, since the reply does not carry one.
  const auto& [principal, hook_rec, hook_res] = road_.hooks.calls[0];
  EXPECT_EQ(principal, "bob");
  EXPECT_EQ(hook_rec.Status, "running");  // the record as read before the write
  EXPECT_EQ(hook_res.Status, "completed");

  EXPECT_TRUE(Is(d->RecordResult(Context(), "nope", "", Res("failed")).error(),
                 kErrCommandNotFound));
}

// Another writer of the same store (a second server) ends or removes a
// command this dispatcher still holds in flight: neither a reply nor the
// time-out sweep writes over it, no hook runs, and the command leaves the
// in-flight set.
TEST_F(DispatcherTest, ACommandEndedElsewhereKeepsItsResult) {
  road_.AddAgent("a1");
  auto d = road_.Start();
  auto ended = d->Dispatch(Context(), {.AgentID = "a1", .Command = "ls", .TimeoutSeconds = 5});
  auto gone = d->Dispatch(Context(), {.AgentID = "a1", .Command = "ls", .TimeoutSeconds = 5});
  ASSERT_TRUE(ended.has_value() && gone.has_value());
  // Writing through the store bypasses the dispatcher, which therefore goes on believing that the
  // command is running.
  ASSERT_TRUE(
      road_.store_->UpdateCommandResult(Context(), *ended, Res("cancelled", 0, "", "by b")));
  state::CommandResult done = Res("failed");
  // RecordResult would turn a zero completion time into now; a direct store write does not go
  // through it, so the time is set by hand.
  done.CompletedAt = road_.clock.Now();
  ASSERT_TRUE(road_.store_->UpdateCommandResult(Context(), *gone, done));
  // The status filter limits the delete to "failed", so `gone` disappears while `ended`, which is
  // "cancelled", stays. Hence the expected count of one.
  auto deleted =
      road_.store_->DeleteCommandsBefore(Context(), road_.clock.Now().Add(kSecond), {"failed"});
  ASSERT_TRUE(deleted.has_value() && *deleted == 1);
  ASSERT_EQ(d->InFlight(), 2u);

  auto late = d->RecordResult(Context(), *ended, "a1", Res("completed", 0, "mine"));
  EXPECT_TRUE(Is(late.error(), kErrCommandAlreadyFinalized));
  EXPECT_TRUE(
      Is(d->RecordResult(Context(), *gone, "a1", Res("completed")).error(), kErrCommandNotFound));
  // Both replies were refused, yet both commands left the in-flight set. Otherwise each later
  // sweep would meet them again.
  EXPECT_EQ(d->InFlight(), 0u);

  // One that ended elsewhere and gets no reply: the sweep leaves it too.
  auto quiet = d->Dispatch(Context(), {.AgentID = "a1", .Command = "ls", .TimeoutSeconds = 5});
  ASSERT_TRUE(quiet.has_value());
  ASSERT_TRUE(road_.store_->UpdateCommandResult(Context(), *quiet, Res("completed", 0, "theirs")));
  // Ten seconds is past the five-second limit, so the sweep does consider this command and must
  // give way to the result already stored.
  road_.clock.Advance(10 * kSecond);
  d->SweepTimeouts();
  EXPECT_EQ(d->InFlight(), 0u);
  // "completed|" means an empty error text, which shows that the sweep did not write its time-out
  // message over the other writer's record.
  for (const auto& [id, want] :
       {std::pair{*ended, "cancelled|by b"}, std::pair{*quiet, "completed|"}}) {
    auto rec = road_.Get(id);
    EXPECT_EQ(rec.Status + "|" + rec.Stderr, want);
  }
  EXPECT_EQ(road_.Get(*quiet).Stdout, "theirs");
  EXPECT_EQ(road_.hooks.Total(), 0u);
  EXPECT_TRUE(road_.log.Records("controlplane: command timed out").empty());
  // Meeting a command that has already ended is not treated as a failed write, so it must not be
  // logged as one.
  EXPECT_TRUE(road_.log.Records("controlplane: mark timeout failed").empty());
}

TEST_F(DispatcherTest, ReplyBeforeDispatchReturnsAndPublishFailure) {
  road_.AddAgent("a1");
  // The agent ID becomes part of the subject, and an asterisk is a wildcard in NATS subjects. The
  // publish callback looks for it to tell this agent's messages apart and fail them.
  road_.AddAgent("bad*");
  auto d = road_.Start();
  road_.publisher->on_publish = [&](std::string_view subject, const envelope::Envelope& env) {
    if (subject.find('*') != std::string_view::npos) {
      return Status(Unexpected(Error("nats: invalid subject")));
    }
    // The reply is recorded from inside the publish, while Dispatch is still on the stack.
    // Dispatch therefore must not hold a lock that RecordResult needs, nor set the command back to
    // running afterwards.
    return d->RecordResult(Context(), env.MessageID, "a1", Res("completed"));
  };
  auto fast = d->Dispatch(Context(), {.AgentID = "a1", .Command = "ls"});
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(road_.Get(*fast).Status, "completed");
  EXPECT_EQ(road_.hooks.Runs(*fast), 1);

  auto bad = d->Dispatch(Context(), {.AgentID = "bad*", .Command = "ls", .Principal = "p"});
  ASSERT_FALSE(bad.has_value());
  // A failed publish shares its sentinel with an unknown agent, but leaves more behind: the
  // command was stored before the publish, so its record must be ended as failed.
  EXPECT_TRUE(Is(bad.error(), kErrAgentUnreachable));
  EXPECT_EQ(bad.error().message(), "controlplane: agent unreachable: publish: nats: invalid subject");
  // Dispatch returned an error instead of an ID, so the record is found by its agent.
  state::CommandFilter only_bad;
  only_bad.AgentID = "bad*";
  auto l = road_.store_->ListCommands(Context(), only_bad);
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].Status, "failed");
  EXPECT_EQ((*l)[0].ExitCode, -1);
  EXPECT_EQ((*l)[0].Stderr, "dispatch: publish: nats: invalid subject");
  EXPECT_EQ(road_.hooks.Runs((*l)[0].ID), 1);
  EXPECT_EQ(d->InFlight(), 0u);
}

// Behind a busy store the caller goes on at once: the thread that commits
// the group publishes the stored command (or ends it, when the publish
// fails, writing through the same store) and hands the outcome over.
TEST_F(DispatcherTest, DispatchThenBehindABusyStoreIsPublishedByTheCommittingThread) {
  road_.AddAgent("a1");
  road_.AddAgent("bad*");
  auto d = road_.Start();
  road_.publisher->on_publish = [&](std::string_view subject, const envelope::Envelope&) {
    if (subject.find('*') != std::string_view::npos) {
      return Status(Unexpected(Error("nats: invalid subject")));
    }
    return Status(Ok());
  };
  // The test needs the concrete SQLite store to open a transaction of its own on it; a different
  // store type would end the test here.
  auto* sqlite = dynamic_cast<state::SQLiteStore*>(road_.store_.get());
  ASSERT_NE(sqlite, nullptr);
  // Guards both maps, since the callbacks may run on whichever thread finishes the dispatch.
  std::mutex mu;
  std::map<std::string, Result<std::string>> done;  // by agent
  std::map<std::string, std::thread::id> done_on;
  // The agent name is copied into the callback, because the callback runs after the call that
  // passed it in has returned.
  auto then = [&](std::string agent) {
    return [&, agent](Result<std::string> id) {
      std::lock_guard lk(mu);
      done.emplace(agent, std::move(id));
      done_on.emplace(agent, std::this_thread::get_id());
    };
  };
  std::thread::id committer;
  {
    // While this transaction is open, the writes of the two dispatches have to wait behind it.
    auto held = sqlite->sqlite().Begin(Context());
    ASSERT_TRUE(held.has_value()) << held.error().message();
    std::jthread caller([&] {
      d->DispatchThen(Context(), {.AgentID = "a1", .Command = "ls"}, then("a1"));
      d->DispatchThen(Context(), {.AgentID = "bad*", .Command = "ls"}, then("bad*"));
    });
    caller.join();  // returned with the store still held
    {
      // This scope must end before the commit below: the callbacks lock the same mutex on this
      // very thread, and std::mutex is not recursive.
      std::lock_guard lk(mu);
      EXPECT_TRUE(done.empty());
    }
    EXPECT_TRUE(road_.publisher->Sent().empty());
    committer = std::this_thread::get_id();
    // Committing here also works off what queued up behind the transaction, so both publishes and
    // both callbacks happen before the lock below is taken.
    ASSERT_TRUE((*held)->Commit());
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done_on.at("a1"), committer);
  ASSERT_TRUE(done.at("a1").has_value()) << done.at("a1").error().message();
  EXPECT_EQ(road_.Get(*done.at("a1")).Status, "running");
  // The publisher records attempts, the failed one included, hence two entries, with a1 first as
  // it was dispatched first.
  ASSERT_EQ(road_.publisher->Sent().size(), 2u);
  EXPECT_EQ(road_.publisher->Sent()[0].second.MessageID, *done.at("a1"));
  ASSERT_FALSE(done.at("bad*").has_value());
  EXPECT_EQ(done.at("bad*").error().message(),
            "controlplane: agent unreachable: publish: nats: invalid subject");
  state::CommandFilter only_bad;
  only_bad.AgentID = "bad*";
  auto l = road_.store_->ListCommands(Context(), only_bad);
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].Status, "failed");
  EXPECT_EQ(d->InFlight(), 1u);  // a1, waiting for its reply
}

// A publish that reports failure after the command was already finalised
// (its reply came back, or the sweep timed it out, while the publish was
// still in progress) leaves the first result and runs the hook once.
TEST_F(DispatcherTest, PublishFailureAfterTheCommandEndedKeepsTheFirstResult) {
  road_.AddAgent("a1");
  auto d = road_.Start();
  struct Case {
    const char* name;
    // Runs inside the publish and ends the command before the publish reports its failure.
    std::function<void(const std::string&)> during_publish;
    const char* want;
  } cases[] = {
      {"reply", [&](const std::string& id) {
         ASSERT_TRUE(d->RecordResult(Context(), id, "a1", Res("completed")).has_value());
       }, "completed"},
      {"sweep", [&](const std::string&) {
         // The command's limit is one second, so ten seconds put it past its deadline and the
         // sweep ends it in mid-publish.
         road_.clock.Advance(10 * kSecond);
         d->SweepTimeouts();
       }, "timeout"},
  };
  for (const auto& c : cases) {
    road_.publisher->on_publish = [&](std::string_view, const envelope::Envelope& env) {
      c.during_publish(env.MessageID);
      return Status(Unexpected(Error("nats: connection closed")));
    };
    // Dispatch will return an error without an ID, so BeforePublish copies it out. Capturing the
    // shared pointer by value keeps the string alive for as long as a copy of the callback exists.
    auto id = std::make_shared<std::string>();
    auto r = d->Dispatch(Context(), {.AgentID = "a1", .Command = "ls", .TimeoutSeconds = 1,
                                     .BeforePublish = [id](const std::string& v) { *id = v; }});
    // The caller still hears of the failed publish, although the command itself may have ended as
    // "completed".
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(road_.Get(*id).Status, c.want) << c.name;
    EXPECT_EQ(road_.hooks.Runs(*id), 1) << c.name;
    EXPECT_EQ(d->InFlight(), 0u) << c.name;
  }
}

TEST_F(DispatcherTest, RetentionDeletesOldFinishedCommandsOnly) {
  road_.AddAgent("a1");
  auto d = road_.Start();
  auto done = d->Dispatch(Context(), {.AgentID = "a1", .Command = "ls"});
  // A limit of a billion seconds, over thirty years, keeps the running command from timing out
  // while the clock moves by days.
  auto running = d->Dispatch(Context(), {.AgentID = "a1", .Command = "ls", .TimeoutSeconds = 1000000000});
  ASSERT_TRUE(done && running);
  ASSERT_TRUE(d->RecordResult(Context(), *done, "a1", Res("completed")).has_value());
  // Six days lie inside the seven-day window, so the first sweep must keep both commands; two more
  // days make eight, and the finished one goes.
  road_.clock.Advance(6 * 24 * kHour);
  d->SweepRetention();
  EXPECT_EQ(road_.CommandCount(), 2u);
  road_.clock.Advance(2 * 24 * kHour);
  d->SweepRetention();
  EXPECT_EQ(road_.CommandCount(), 1u);
  EXPECT_EQ(road_.Get(*running).Status, "running");
  // Two sweeps ran but one record is expected: a sweep that deletes nothing does not log.
  EXPECT_EQ(road_.log.Records("controlplane: retention sweep").size(), 1u);
}

TEST_F(DispatcherTest, Lifecycle) {
  auto d = NewDispatcher(road_.Config());
  ASSERT_TRUE(d.has_value());
  // Stopping a dispatcher that was not started succeeds and closes it for good, so the Start that
  // follows is refused.
  EXPECT_TRUE((*d)->Stop(Context()).has_value());
  EXPECT_TRUE(Is((*d)->Start(Context()).error(), kErrClosed));

  auto s = road_.Start();
  // The road has already started this dispatcher. Another Start succeeds without effect, which the
  // single log record shows, and Stop may be repeated too.
  EXPECT_TRUE(s->Start(Context()).has_value());
  EXPECT_EQ(road_.log.Records("controlplane: command dispatcher started").size(), 1u);
  EXPECT_TRUE(s->Stop(Context()).has_value());
  EXPECT_TRUE(s->Stop(Context()).has_value());
}

// Output the database cannot hold in a text column must not lose the
// completion: it is stored with replacement characters, and output the
// column holds is kept exact.
class StorableOutputTest : public ::testing::TestWithParam<std::string> {};

TEST_P(StorableOutputTest, CompletionWithUnstorableOutputIsRecorded) {
  qmhub::testing::TempDir dir;
  // The directory and the schema are declared before the road, so they outlive the store that uses
  // them.
  std::unique_ptr<qmhub::testing::PgScratchSchema> schema;
  state::Config c;
  c.Backend = GetParam();
  if (GetParam() == state::kBackendPostgreSQL) {
    // Without a PostgreSQL server to connect to, this backend's case is skipped, not failed.
    QMHUB_PG_DSN_OR_SKIP(dsn);
    schema = std::make_unique<qmhub::testing::PgScratchSchema>(dsn);
    ASSERT_EQ(schema->error(), "");
    c.PostgreSQL.DSN = schema->dsn();
  } else {
    c.SQLite.Path = dir.path() + "/state.db";
  }
  auto s = state::NewStore(&c);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  Road road{std::shared_ptr<state::Store>(std::move(*s))};
  road.AddAgent("a1");
  auto d = road.Start();

  // The explicit length of 3 is needed, because building the string from the literal alone would
  // stop at the NUL and leave just "a".
  const std::string nul("a\0b", 3);
  const std::string bad_utf8 = "x\xff\xfey";
  const std::string fine = "caf\xc3\xa9";
  auto id = d->Dispatch(Context(), {.AgentID = "a1", .Command = "cat"});
  ASSERT_TRUE(d->RecordResult(Context(), *id, "a1",
                              Res("completed", 0, nul, bad_utf8))
                  .has_value());
  auto rec = road.Get(*id);
  EXPECT_EQ(rec.Status, "completed");
  if (GetParam() == state::kBackendPostgreSQL) {
    // Each unstorable byte becomes U+FFFD, the three bytes EF BF BD. The literal is split because
    // a "b" directly after \xBD would be read as another hex digit.
    EXPECT_EQ(rec.Stdout, "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(rec.Stderr, "x\xEF\xBF\xBD\xEF\xBF\xBDy");
  } else {
    // SQLite hands back the NUL and the invalid bytes exactly as given, so nothing is replaced for
    // it.
    EXPECT_EQ(rec.Stdout, nul);
    EXPECT_EQ(rec.Stderr, bad_utf8);
  }
  auto id2 = d->Dispatch(Context(), {.AgentID = "a1", .Command = "cat"});
  ASSERT_TRUE(d->RecordResult(Context(), *id2, "a1", Res("completed", 0, fine))
                  .has_value());
  EXPECT_EQ(road.Get(*id2).Stdout, fine);
  EXPECT_EQ(road.hooks.Total(), 2u);

  // Nothing times out afterwards.
  road.clock.Advance(400 * kSecond);
  // 400 seconds are past the default limit of 300, so a command wrongly kept in flight would be
  // timed out here.
  d->SweepTimeouts();
  EXPECT_EQ(road.Get(*id).Status, "completed");
}

// The backend's name becomes the suffix of the test name, so a failure shows which database it
// came from.
INSTANTIATE_TEST_SUITE_P(Dialects, StorableOutputTest,
                         ::testing::Values(std::string(state::kBackendSQLite),
                                           std::string(state::kBackendPostgreSQL)),
                         [](const auto& info) { return info.param; });

TEST(StorableTextTest, ReplacesOnlyWhatNoTextColumnHolds) {
  struct Case {
    std::string in, out;
  };
  // Replacement goes byte by byte for invalid bytes: C0 AF gives two marks and ED A0 80 three,
  // while a lead byte cut off at the end gives one. Valid text of any sequence length passes
  // unchanged.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},
      {"\xc3", "\xEF\xBF\xBD"},                            // cut sequence
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},            // overlong
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(StorableText(tc.in), tc.out);
    // The two functions must agree: a text counts as storable exactly when StorableText would
    // return it unchanged.
    EXPECT_EQ(IsStorableText(tc.in), tc.in == tc.out);
  }
}

}  // namespace
}  // namespace qmhub::controlplane
