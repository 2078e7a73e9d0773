/*
 * Checks a machine built from a table of (state, event) pairs: which tables the build refuses, how
 * Fire moves or declines to move, in which order callbacks run, how a snapshot is saved and
 * restored, and whether the lock holds under many threads. Each test sets up a Builder, builds a
 * machine from it, fires events, and reads Current, History and Metrics back. Guards run before
 * the change and can stop it; the exit, enter and transition callbacks can only add errors to a
 * change that stands. The last test uses an enum as its event, so a fmt formatter for it is
 * defined between the two halves of the namespace.
 */
#include "statemachine/statemachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace qmhub::statemachine {
namespace {

using S = std::string;
using E = std::string;
using SB = Builder<S, E>;
using SM = Machine<S, E>;
using Tr = Transition<S, E>;

const Sentinel kErrNotNow{"not now"};
const Sentinel kErrExitFailed{"exit failed"};
const Sentinel kErrEnterFailed{"enter failed"};

// Gives a good status a text of its own, so a comparison with an expected message fails readably
// and error() is not called on a status that has none.
std::string text(const Status& st) { return st ? "<ok>" : st.error().message(); }

// The runbook execution workflow.
SB runbook() {
  // Returns the builder, not a machine, so a test can add transitions, callbacks or a checkpointer
  // before building. As it stands, "succeeded" and "failed" have no way out.
  SB b;
  b.Initial("pending")
      .Transition("pending", "start", "running")
      .Transition("running", "succeed", "succeeded")
      .Transition("running", "fail", "failed");
  return b;
}

TEST(StateMachineBuildTest, BuildErrors) {
  auto none = SB().Transition("a", "go", "b").Build();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().sentinel(), &kErrNoInitialState);

  // Two pairs are given twice, one with different targets and one with the same target. The error
  // names pending/approve, the pair that was doubled first.
  auto dup = SB().Initial("pending")
                 .Transition("pending", "approve", "approved")
                 .Transition("pending", "approve", "rejected")
                 .Transition("approved", "verify", "verified")
                 .Transition("approved", "verify", "verified")
                 .Build();
  ASSERT_FALSE(dup);
  EXPECT_TRUE(Is(dup.error(), kErrDuplicateTransition));
  EXPECT_EQ(dup.error().message(),
            "statemachine: duplicate transition for (state,event): from=pending event=approve");
}

TEST(StateMachineBuildDeathTest, MustBuildStopsOnBuildError) {
  // gtest runs the statement in a child process and looks for this text in what the child writes
  // to stderr.
  EXPECT_DEATH(SB().Transition("a", "go", "b").MustBuild(),
               "statemachine: MustBuild: statemachine: no initial state defined");
}

TEST(StateMachineBuildTest, StatesFromTransitionsEachOnce) {
  auto m = SB().Initial("idle")
               .Transition("idle", "go", "busy")
               .Transition("busy", "stop", "idle")
               .Transition("busy", "crash", "dead")
               .MustBuild();
  // The test relies on no order, hence the sort. "busy" is a source and a target yet is listed
  // once, and "dead" is listed although it occurs only as a target.
  auto states = m->States();
  std::sort(states.begin(), states.end());
  EXPECT_EQ(states, (std::vector<S>{"busy", "dead", "idle"}));
  EXPECT_EQ(m->Current(), "idle");
  EXPECT_TRUE(m->History().empty());
}

TEST(StateMachineFireTest, RefusalsChangeOnlyTheirCounter) {
  int exits = 0;
  bool second_guard_ran = false;
  auto m = runbook()
               .Transition("failed", "retry", "running",
                           WithGuard<S, E>([](const Context&, const Tr&) -> Status {
                             return Unexpected(Error(kErrNotNow));
                           }),
                           WithGuard<S, E>([&](const Context&, const Tr&) -> Status {
                             // Must stay unset: the first guard that refuses ends the check, so
                             // the guards after it are not asked.
                             second_guard_ran = true;
                             return Ok();
                           }))
               .OnExit("failed",
                       [&](const Context&, const Tr&) -> Status {
                         ++exits;
                         return Ok();
                       })
               .MustBuild();
  const Context ctx;

  // "succeed" exists in the table but not from "pending". That is a different error from "explode"
  // below, which no transition mentions.
  Status st = m->Fire(ctx, "succeed");
  EXPECT_TRUE(Is(st, kErrNoTransition));
  EXPECT_EQ(text(st),
            "statemachine: no transition from current state for event: state=pending "
            "event=succeed");
  EXPECT_EQ(m->Current(), "pending");

  st = m->Fire(ctx, "explode");
  EXPECT_TRUE(Is(st, kErrEventNotDefined));
  EXPECT_EQ(text(st), "statemachine: event not defined in any transition: event=explode");

  ASSERT_TRUE(m->Fire(ctx, "start"));
  ASSERT_TRUE(m->Fire(ctx, "fail"));
  EXPECT_TRUE(m->Can("retry"));  // guards are not consulted
  st = m->Fire(ctx, "retry");
  // The error matches two sentinels: the machine's own for a refused guard, and the reason that
  // the guard returned.
  EXPECT_TRUE(Is(st, kErrGuardRejected));
  EXPECT_TRUE(Is(st, kErrNotNow));
  EXPECT_EQ(text(st), "statemachine: guard rejected transition: state=failed event=retry: not now");
  EXPECT_FALSE(second_guard_ran);
  EXPECT_EQ(exits, 0);
  EXPECT_EQ(m->Current(), "failed");
  // Only "start" and "fail" are on record; the refused retry leaves no entry.
  EXPECT_EQ(m->History().size(), 2u);
  EXPECT_FALSE(m->Can("start"));

  // Five fires are counted: "start" and "fail" as transitions, "retry" as a guard rejection,
  // "succeed" as no transition and "explode" as an unknown event. The two calls of Can add
  // nothing.
  EXPECT_EQ(m->Metrics(),
            (MetricsSnapshot{
                .Transitions = 2, .GuardRejections = 1, .NoTransition = 1, .UnknownEvent = 1}));
}

TEST(StateMachineFireTest, CallbacksRunInOrderAndFailuresAreJoined) {
  std::vector<std::string> calls;
  // Makes a callback that logs its call and then answers with the given result. The label and the
  // result are captured by copy because they are gone when note returns; the log is captured by
  // reference and is declared before the machine so that it outlives it.
  auto note = [&](std::string what, Status result = Ok()) {
    return [&calls, what, result](const Context&, const Tr& t) -> Status {
      calls.push_back(what + " " + t.From + ">" + t.To + " on " + t.Event);
      return result;
    };
  };
  // A clock that stands still lets the history below be compared exactly, time included.
  const Time fixed = Time::Date(2024, 3, 4, 5, 6, 7);
  auto m = SB().Initial("pending")
               .Transition("pending", "start", "running", WithOnTransition<S, E>(note("own")))
               .OnExit("pending", note("exit", Unexpected(Error(kErrExitFailed))))
               .OnEnter("running", note("enter", Unexpected(Error(kErrEnterFailed))))
               .OnEnter("running", note("enter2"))
               .OnTransition(note("any"))
               .Clock([&] { return fixed; })
               .MustBuild();

  Status st = m->Fire(Context(), "start");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st, kErrExitFailed));
  EXPECT_TRUE(Is(st, kErrEnterFailed));
  // Both failures are reported, one to a line, in the order in which the callbacks ran.
  EXPECT_EQ(text(st), "exit failed\nenter failed");
  // The order goes by kind, not by registration: "own" was given first and runs last. Within a
  // kind it follows registration, as "enter" and "enter2" show. A failing callback does not keep
  // the later ones from running.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "exit pending>running on start", "enter pending>running on start",
                       "enter2 pending>running on start", "any pending>running on start",
                       "own pending>running on start"}));
  // The transition stands.
  EXPECT_EQ(m->Current(), "running");
  EXPECT_EQ(m->History(), (std::vector<Record<S, E>>{{"pending", "running", "start", fixed}}));
  EXPECT_EQ(m->Metrics().Transitions, 1u);
}

// An in-memory checkpointer whose Load answer the test sets.
class MemoryCheckpointer : public Checkpointer<S, E> {
 public:
  LoadResult<S, E> Load(const Context&) override { return next_load; }
  // Keeps the snapshot even when it answers with an error, so saved counts the attempts and not
  // the successes.
  Status Save(const Context&, const Snapshot<S, E>& snap) override {
    saved.push_back(snap);
    return save_result;
  }

  // Left as constructed, this stands for an empty store: nothing found and no error.
  LoadResult<S, E> next_load;
  Status save_result;
  std::vector<Snapshot<S, E>> saved;
};

TEST(StateMachineCheckpointTest, SaveAndRestore) {
  // The pointer is shared with the machine, so the test can change the answers after the build.
  auto cp = std::make_shared<MemoryCheckpointer>();
  auto m = runbook().Checkpointer(cp).MustBuild();
  const Context ctx;
  ASSERT_TRUE(m->Fire(ctx, "start"));
  ASSERT_TRUE(m->Checkpoint(ctx));
  ASSERT_EQ(cp->saved.size(), 1u);
  EXPECT_EQ(cp->saved[0].State, "running");
  EXPECT_EQ(cp->saved[0].History, m->History());

  const Sentinel save_failed{"disk full"};
  cp->save_result = Unexpected(Error(save_failed));
  // Comparing the address shows that the checkpointer's own error comes back, not one of the
  // machine's.
  EXPECT_EQ(m->Checkpoint(ctx).error().sentinel(), &save_failed);

  // Nothing stored: unchanged.
  RestoreResult r = m->RestoreFrom(ctx);
  EXPECT_FALSE(r.restored);
  EXPECT_TRUE(r.status);
  EXPECT_EQ(m->Current(), "running");

  // A state this machine does not know is refused, but a checkpoint was found.
  cp->next_load = {{"archived", {}}, true, Ok()};
  r = m->RestoreFrom(ctx);
  // restored tells that a checkpoint was found, not that it was applied. A caller has to look at
  // status as well before relying on the new state.
  EXPECT_TRUE(r.restored);
  EXPECT_TRUE(Is(r.status, kErrUnknownState));
  EXPECT_EQ(text(r.status), "statemachine: state not known to machine: archived");
  EXPECT_EQ(m->Current(), "running");

  // Load errors pass through with their found flag.
  const Sentinel load_failed{"store down"};
  cp->next_load = {{}, true, Unexpected(Error(load_failed))};
  r = m->RestoreFrom(ctx);
  EXPECT_TRUE(r.restored);
  EXPECT_EQ(r.status.error().sentinel(), &load_failed);

  const Time t = Time::Date(2020, 1, 1);
  std::vector<Record<S, E>> hist = {{"pending", "start", "running", t},
                                    {"x", "y", "z", t}};  // records are not checked
  cp->next_load = {{"failed", hist}, true, Ok()};
  // Counters are not part of a snapshot. After a restore that brings two records, Transitions
  // still stands at 1, from the single "start" above.
  const MetricsSnapshot before = m->Metrics();
  r = m->RestoreFrom(ctx);
  EXPECT_TRUE(r.restored);
  EXPECT_TRUE(r.status) << text(r.status);
  EXPECT_EQ(m->Current(), "failed");
  EXPECT_EQ(m->History(), hist);
  EXPECT_EQ(m->Metrics(), before);
}

TEST(StateMachineCheckpointTest, WithoutCheckpointer) {
  auto m = runbook().MustBuild();
  EXPECT_EQ(m->Checkpoint(Context()).error().sentinel(), &kErrNoCheckpointer);
  RestoreResult r = m->RestoreFrom(Context());
  EXPECT_FALSE(r.restored);
  EXPECT_EQ(r.status.error().sentinel(), &kErrNoCheckpointer);
}

// Many threads fire at one machine while others read it. The callbacks
// touch plain data that only the machine's lock protects, so a missing lock
// shows up under the thread and address sanitizers.
TEST(StateMachineConcurrencyTest, ConcurrentFireIsSerialised) {
  int64_t in_callbacks = 0;  // guarded by the machine's lock
  auto count = [&](const Context&, const Tr&) -> Status {
    ++in_callbacks;
    return Ok();
  };
  // "flip" is possible from both states, but "to_b" only from "a". A "to_b" fired in "b" is
  // refused, so the run mixes transitions with refusals.
  auto m = SB().Initial("a")
               .Transition("a", "flip", "b")
               .Transition("b", "flip", "a")
               .Transition("a", "to_b", "b")
               .OnEnter("a", count)
               .OnEnter("b", count)
               .MustBuild();

  constexpr int kFirers = 4;
  constexpr int kFires = 2000;
  std::atomic<int> ok{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kFirers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFires; ++i) {
        // The two odd threads fire "to_b" whenever i is a multiple of 3, which is 667 times each.
        // The other 6666 of the 8000 fires are flips, and these succeed in either state.
        if (m->Fire(Context(), (t % 2 == 0 || i % 3 != 0) ? "flip" : "to_b")) ++ok;
      }
    });
  }
  std::thread reader([&] {
    while (!stop.load()) {
      auto h = m->History();
      // Each transition must begin where the one before it ended. A history read halfway through a
      // change could break that chain.
      for (size_t i = 1; i < h.size(); ++i) ASSERT_EQ(h[i - 1].To, h[i].From);
      (void)m->Current();
      (void)m->Metrics();
      (void)m->Can("flip");
    }
  });
  // The firing threads are joined before the flag is set, so the reader competes with them to the
  // end. Joining the reader first would wait forever.
  for (auto& th : threads) th.join();
  stop = true;
  reader.join();

  const MetricsSnapshot mt = m->Metrics();
  EXPECT_EQ(mt.Transitions, static_cast<uint64_t>(ok.load()));
  // Both events are known and there are no guards, so each of the 8000 fires ends as a transition
  // or as a missing one.
  EXPECT_EQ(mt.Transitions + mt.NoTransition, static_cast<uint64_t>(kFirers * kFires));
  auto h = m->History();
  // Stops the test on a mismatch, before the loop and back() rely on the history. It cannot be
  // empty, since flips always succeed.
  ASSERT_EQ(h.size(), mt.Transitions);
  for (size_t i = 1; i < h.size(); ++i) ASSERT_EQ(h[i - 1].To, h[i].From) << i;
  EXPECT_EQ(h.back().To, m->Current());
  // Both states carry the enter callback, so it runs exactly once per transition.
  EXPECT_EQ(in_callbacks, static_cast<int64_t>(mt.Transitions));
}

#ifndef NDEBUG
TEST(StateMachineDeathTest, ReentrantCallFromCallbackAborts) {
  // This style starts the test binary anew for the child instead of carrying on from a bare fork,
  // which suits a process that has run threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SM* self = nullptr;
        auto m = runbook()
                     .OnEnter("running",
                              [&](const Context&, const Tr&) -> Status {
                                (void)self->Current();
                                // Not reached: the call above comes while Fire still holds the
                                // machine, and it aborts. self is captured by reference because
                                // the machine exists only after the build.
                                return Ok();
                              })
                     .MustBuild();
        self = m.get();
        (void)m->Fire(Context(), "start");
      },
      "re-entrant call to Current from a guard, callback or checkpointer of the same machine");
}
#endif

// States and events of other types: an enum event with a text form.
enum class Door { kOpen, kClose };

}  // namespace
}  // namespace qmhub::statemachine

// A specialisation has to stand in a namespace that encloses the template, so the test's
// namespaces are closed before it and opened again after it. It must also come before the first
// machine that puts a Door into a message.
template <>
struct fmt::formatter<qmhub::statemachine::Door> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(qmhub::statemachine::Door d, Ctx& ctx) const {
    // Formatting is handed to the string_view formatter, whose parse is inherited, so width and
    // alignment work as they do for text.
    return fmt::formatter<std::string_view>::format(
        d == qmhub::statemachine::Door::kOpen ? "open" : "close", ctx);
  }
};

namespace qmhub::statemachine {
namespace {

TEST(StateMachineGenericTest, EnumEvents) {
  auto m = Builder<std::string, Door>()
               .Initial("closed")
               .Transition("closed", Door::kOpen, "opened")
               .Transition("opened", Door::kClose, "closed")
               .MustBuild();
  EXPECT_TRUE(m->Fire(Context(), Door::kOpen));
  // The second "open" is a known event without a transition from "opened", so it is reported as a
  // missing transition and not as an unknown event. The message shows the formatter's text for the
  // enum value.
  Status st = m->Fire(Context(), Door::kOpen);
  EXPECT_EQ(text(st),
            "statemachine: no transition from current state for event: state=opened "
            "event=open");
}

}  // namespace
}  // namespace qmhub::statemachine
