/*
 * Tests a tree of contexts that carries cancellation, deadlines and values from parent to child.
 * Cancelling or expiring a context ends its descendants and leaves its ancestors and siblings
 * alone, and the first reason is kept. Waiters and OnDone callbacks learn of the end, and a
 * callback lives only as long as its Registration. The tests go from single contexts to derived
 * ones, then to the deadline timer, values and the rules for dropping registrations while threads
 * are running.
 */
#include "kit/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace qmhub {
namespace {

using namespace std::chrono_literals;

// Two of the keys share the value type std::string, so the tests can show that a lookup goes by
// key and not by type.
inline const ContextKey<std::string> kNameKey{"name"};
inline const ContextKey<std::string> kOtherKey{"other"};
inline const ContextKey<int> kCountKey{"count"};

// Waits (generously) for a future to be ready.
template <class T>
bool ready(std::future<T>& f) {
  return f.wait_for(30s) == std::future_status::ready;
}

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().empty());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.Remaining().has_value());
  // False means that the time ran out with the context still live; true means that the context is
  // done.
  EXPECT_FALSE(bg.WaitFor(1ms));
  bool called = false;
  auto reg = bg.OnDone([&] { called = true; });
  EXPECT_FALSE(called);
}

TEST(ContextTest, CancelReachesGrandchildrenButNotAncestors) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  // A context that only carries a value sits between root and child, so cancellation also has to
  // pass through it.
  auto [child, cancel_child] = WithCancel(WithValue(root, kNameKey, std::string("x")));
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  auto [sibling, cancel_sibling] = WithCancel(root);

  // A promise can be set only once and throws the second time, so this also guards against the
  // callback running again on the later cancels.
  std::promise<void> fired;
  auto reg = grandchild.OnDone([&] { fired.set_value(); });

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), kErrCanceled));
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err(), kErrCanceled));
  auto f = fired.get_future();
  ASSERT_TRUE(ready(f));
  EXPECT_FALSE(root.Done()) << "a child's cancel must not reach its parent";
  EXPECT_FALSE(sibling.Done());

  cancel_root();
  EXPECT_TRUE(sibling.Done());
  EXPECT_TRUE(Is(sibling.Err(), kErrCanceled));
  // Cancelling again changes nothing.
  cancel_root();
  cancel_grandchild();
  EXPECT_TRUE(Is(grandchild.Err(), kErrCanceled));
}

TEST(ContextTest, ChildOfDoneParentIsDoneAtOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  // The child has an hour of its own left, but takes over the parent's end and its reason.
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), kErrCanceled));
  bool called = false;
  auto reg = child.OnDone([&] { called = true; });
  EXPECT_TRUE(called) << "OnDone on a done context runs at once";
}

TEST(ContextTest, DeadlineFiresOnDoneAndReportsDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  // The child asks for an hour, yet its deadline can only be the parent's 50 ms, and it must
  // report the deadline error as well.
  auto [child, cancel_child] = WithTimeout(ctx, 1h);
  EXPECT_EQ(child.Deadline(), ctx.Deadline()) << "a child keeps the earlier deadline";

  std::promise<void> parent_fired, child_fired;
  auto r1 = ctx.OnDone([&] { parent_fired.set_value(); });
  auto r2 = child.OnDone([&] { child_fired.set_value(); });
  // Nobody waits or polls: the callbacks must come by themselves.
  auto f1 = parent_fired.get_future();
  auto f2 = child_fired.get_future();
  ASSERT_TRUE(ready(f1));
  ASSERT_TRUE(ready(f2));

  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err(), kErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  EXPECT_TRUE(Is(child.Err(), kErrDeadlineExceeded));
  EXPECT_LE(ctx.Remaining()->count(), 0);
  // Returns at once because the context is already done; the hour is only an upper bound.
  EXPECT_TRUE(ctx.WaitFor(1h));
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), kErrDeadlineExceeded)) << "the first reason stays";
}

// The deadline timer sleeps until its earliest deadline and is woken only
// for an earlier one; every deadline still fires by itself, whatever came
// and went around it: a later one armed while the timer waits for an
// earlier one that is then dropped, and an earlier one armed after.
TEST(ContextTest, DeadlinesFireWhateverIsArmedOrDroppedAroundThem) {
  // Members are destroyed in reverse order, so reg goes first and unregisters the callback while
  // the promise it sets still exists.
  struct Armed {
    Context ctx;
    CancelFunc cancel;
    std::promise<void> fired;
    Context::Registration reg;
  };
  auto arm = [](Context::Clock::duration d) {
    // Kept on the heap so that the address captured by the callback stays the same when the owner
    // is returned and moved.
    auto a = std::make_unique<Armed>();
    std::tie(a->ctx, a->cancel) = WithTimeout(Context::Background(), d);
    a->reg = a->ctx.OnDone([p = a.get()] { p->fired.set_value(); });
    return a;
  };
  auto dropped = arm(150ms);  // the timer sleeps until this one
  auto later = arm(300ms);    // due after it: no wake-up of its own
  dropped->cancel();          // gone before its time: the timer still wakes then
  auto earlier = arm(50ms);   // due before the timer's wake-up
  auto much_later = arm(1h);
  // Waits for the 50 ms deadline and then the 300 ms one; the other two are the cancelled context
  // and the one due in an hour, whose callbacks must not be waited for.
  for (Armed* a : {earlier.get(), later.get()}) {
    auto f = a->fired.get_future();
    ASSERT_TRUE(ready(f));
    EXPECT_TRUE(Is(a->ctx.Err(), kErrDeadlineExceeded));
    EXPECT_LE(a->ctx.Remaining()->count(), 0) << "never before its deadline";
  }
  EXPECT_TRUE(Is(dropped->ctx.Err(), kErrCanceled));
  EXPECT_FALSE(much_later->ctx.Done());
}

TEST(ContextTest, ExpiredDeadlineIsDoneImmediately) {
  // A timeout that has already passed makes the context done on return, without waiting for a
  // timer.
  auto [ctx, cancel] = WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err(), kErrDeadlineExceeded));
}

TEST(ContextTest, CancelBeforeDeadlineKeepsCanceled) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), kErrCanceled));
  EXPECT_EQ(ctx.Err().message(), "context canceled");
  // Sleeps beyond the deadline, giving the timer its chance to overwrite the reason; the check
  // after it shows that the cancellation stays.
  std::this_thread::sleep_until(*ctx.Deadline() + 5ms);
  EXPECT_TRUE(Is(ctx.Err(), kErrCanceled));
}

TEST(ContextTest, WaitReturnsAtDeadline) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  Error err = ctx.Wait();
  EXPECT_TRUE(Is(err, kErrDeadlineExceeded));
  EXPECT_TRUE(ctx.Done());
}

TEST(ContextTest, WaitForTimesOutWithoutCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(5ms));
  EXPECT_FALSE(ctx.Done());
}

TEST(ContextTest, WithoutCancelKeepsValuesButIsNeverDone) {
  auto [parent, cancel] =
      WithTimeout(WithValue(Context::Background(), kNameKey, std::string("v")), 1h);
  Context detached = WithoutCancel(parent);
  // Made under the detached context to show that the cut also holds for later descendants, while
  // values are still found through it.
  auto [below, cancel_below] = WithCancel(detached);
  cancel();
  ASSERT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_TRUE(detached.Err().empty());
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_FALSE(below.Done()) << "children of a detached context ignore the old parent";
  ASSERT_NE(detached.Value(kNameKey), nullptr);
  EXPECT_EQ(*detached.Value(kNameKey), "v");
  ASSERT_NE(below.Value(kNameKey), nullptr);
  EXPECT_EQ(*below.Value(kNameKey), "v");
}

TEST(ContextTest, ValuesShadowAndKeysAreDistinct) {
  Context a = WithValue(Context::Background(), kNameKey, std::string("outer"));
  // The lookup walks from the nearest context outwards: b finds "inner" first, then the count 7,
  // and a's "outer" stays hidden behind it.
  Context b = WithValue(WithValue(a, kCountKey, 7), kNameKey, std::string("inner"));
  ASSERT_NE(b.Value(kNameKey), nullptr);
  EXPECT_EQ(*b.Value(kNameKey), "inner");
  EXPECT_EQ(*a.Value(kNameKey), "outer") << "the parent keeps its own value";
  ASSERT_NE(b.Value(kCountKey), nullptr);
  EXPECT_EQ(*b.Value(kCountKey), 7);
  EXPECT_EQ(b.Value(kOtherKey), nullptr) << "same value type, different key";
  EXPECT_EQ(a.Value(kCountKey), nullptr);

  auto [c, cancel] = WithCancel(b);
  EXPECT_EQ(*c.Value(kNameKey), "inner");
}

TEST(ContextTest, OneCancelWakesEveryWaiter) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  constexpr int kWaiters = 12;
  std::atomic<int> started{0}, woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i, ctx = ctx] {
      ++started;
      bool done = false;
      // Splits the twelve threads evenly, four for each way of waiting.
      switch (i % 3) {
        case 0:
          done = Is(ctx.Wait(), kErrCanceled);
          break;
        case 1:
          done = ctx.WaitFor(1h);
          break;
        default: {
          // A child waited on instead of the context itself.
          auto [child, c] = WithCancel(ctx);
          done = Is(child.Wait(), kErrCanceled);
          break;
        }
      }
      if (done) ++woken;
    });
  }
  while (started.load() < kWaiters) std::this_thread::yield();
  // A thread counts itself as started before it begins to wait, so some may start waiting only
  // after this cancel. They must return as well, since the context stays done.
  cancel();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), kWaiters);
}

TEST(ContextTest, RegistrationDroppedBeforeCancelIsNeverCalled) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> dropped_calls{0}, kept_calls{0};
  {
    auto reg = ctx.OnDone([&] { ++dropped_calls; });
  }
  auto moved_over = ctx.OnDone([&] { ++dropped_calls; });
  moved_over = Context::Registration();  // move-assigning unregisters the old one
  auto kept = ctx.OnDone([&] { ++kept_calls; });
  cancel();
  EXPECT_EQ(dropped_calls.load(), 0);
  // Read straight after cancel() without waiting, so the callbacks must have run by the time it
  // returns.
  EXPECT_EQ(kept_calls.load(), 1);
  cancel();
  EXPECT_EQ(kept_calls.load(), 1) << "callbacks run once";
}

TEST(ContextTest, DroppingARegistrationWaitsForItsRunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  auto reg = std::make_unique<Context::Registration>(ctx.OnDone([&] {
    entered.set_value();
    std::this_thread::sleep_for(100ms);  // long enough to be caught mid-run
    finished = true;
  }));
  // Cancels on another thread because the callback runs inside cancel(). Called here, it would be
  // over before reset() and the overlap would never occur.
  std::thread canceller([cancel = cancel] { cancel(); });
  auto f = entered.get_future();
  ASSERT_TRUE(ready(f));
  // Has to block until the callback returns, since its captures may be destroyed right afterwards.
  // The promise above ensures that the callback is already running.
  reg.reset();
  EXPECT_TRUE(finished.load()) << "the callback ran on after its registration was gone";
  canceller.join();
}

TEST(ContextTest, CallbackMayDropItsOwnRegistration) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Context::Registration reg;
  int calls = 0;
  // Dropping a registration normally waits for its running callback, but here that callback is the
  // caller and would wait for itself. The registration is declared beforehand so that the callback
  // can reach it.
  reg = ctx.OnDone([&] {
    ++calls;
    reg = Context::Registration();  // must not deadlock
  });
  cancel();
  EXPECT_EQ(calls, 1);
}

TEST(ContextTest, ManyShortLivedChildrenUnderOneParent) {
  // Children that are cancelled, expire or are merely dropped all detach from
  // the long-lived parent; the parent's cancel then only reaches live ones.
  auto [parent, cancel] = WithCancel(Context::Background());
  for (int i = 0; i < 2000; ++i) {
    // Odd rounds get an hour and even rounds a nanosecond, and every third is cancelled. Round 1
    // is thus merely dropped, round 2 may expire and round 3 is cancelled well before its
    // deadline.
    auto [child, cancel_child] = WithTimeout(parent, (i % 2) ? 1h : 1ns);
    if (i % 3 == 0) cancel_child();
  }
  auto [live, cancel_live] = WithCancel(parent);
  cancel();
  EXPECT_TRUE(live.Done());
}

}  // namespace
}  // namespace qmhub
