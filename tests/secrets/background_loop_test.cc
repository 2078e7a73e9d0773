/*
 * Checks that a background loop runs its body at most once, refuses a second start or a start
 * after stop, and lets a stop give up without losing the thread. Promises order the test against
 * the loop's body, so no sleeps are needed.
 */
#include "secrets/background_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace qmhub::secrets {
namespace {

std::string errText(const Status& st) { return st ? "ok" : st.error().message(); }

TEST(BackgroundLoopTest, RunsOnceBetweenStartAndStop) {
  BackgroundLoop never("Part");
  EXPECT_TRUE(never.Stop(Context{}));  // before Start: nothing to wait for
  EXPECT_EQ(errText(never.Start(Context{}, [](const Context&) {})),
            "secrets: invalid backend: Part: cannot Start after Stop");

  BackgroundLoop loop("Part");
  std::atomic<int> runs = 0;
  std::promise<void> running;
  ASSERT_TRUE(loop.Start(Context{}, [&](const Context& ctx) {
    ++runs;
    // A second run of the body would throw here, since a promise can be set just once.
    running.set_value();
    ctx.WaitFor(std::chrono::hours(1));  // until Stop cancels it
  }));
  // Waiting here ensures the body has begun before the second Start is tried.
  running.get_future().wait();
  EXPECT_EQ(errText(loop.Start(Context{}, [](const Context&) {})),
            "secrets: invalid backend: Part: already started");
  EXPECT_TRUE(loop.Stop(Context{}));
  EXPECT_TRUE(loop.Stop(Context{}));
  EXPECT_EQ(runs.load(), 1);
}

TEST(BackgroundLoopTest, StopGivesUpWhenItsContextEndsAndHaltJoinsLater) {
  BackgroundLoop loop("Part");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The body ignores its context, so cancelling cannot end it and Stop has to run into its own
  // deadline.
  ASSERT_TRUE(loop.Start(Context{}, [released](const Context&) { released.wait(); }));
  auto [ctx, cancel] = WithCancel(Context{});
  cancel();
  Status st = loop.Stop(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "secrets: invalid backend: Part: stop deadline: context canceled");
  // The body returns only after this, so the release must come before Halt, which waits for it.
  release.set_value();
  loop.Halt();
}

}  // namespace
}  // namespace qmhub::secrets
