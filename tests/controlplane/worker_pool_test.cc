// The batch steps' worker pool: every step runs once, on at most its bound
// of threads; a step posted to a pool whose workers look or sleep is taken;
// what is queued at the pool's end still runs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "controlplane/worker_pool.h"

namespace qmhub::controlplane {
namespace {

using namespace std::chrono_literals;

// Counts steps done, and waits for a number of them.
struct Tally {
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;

  void Add() {
    std::lock_guard lk(mu);
    ++done;
    cv.notify_all();
  }
  bool WaitFor(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return done >= n; });
  }
};

TEST(BatchWorkerPoolTest, EveryStepRunsOnceWithinTheThreadBound) {
  constexpr int kPosters = 8, kEach = 2000;
  Tally tally;
  std::atomic<int> follow_ups{0};
  WorkerPool pool(4);
  {
    std::vector<std::jthread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) {
          // Some steps post a step of their own, as a batch's do.
          pool.Post([&, chain = (i % 10 == p % 10)] {
            if (chain) {
              ++follow_ups;
              pool.Post([&] { tally.Add(); });
            }
            tally.Add();
          });
        }
      });
    }
  }
  const int expected = kPosters * kEach + kPosters * kEach / 10;
  ASSERT_TRUE(tally.WaitFor(expected)) << tally.done << " of " << expected;
  EXPECT_EQ(follow_ups.load(), kPosters * kEach / 10);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(tally.done, expected);  // none twice
  EXPECT_LE(pool.Threads(), 4u);
  EXPECT_GE(pool.Threads(), 1u);
}

TEST(BatchWorkerPoolTest, AStepPostedWhileWorkersLookOrSleepIsTaken) {
  // One step at a time, with pauses across the time a finished worker
  // looks for more before it sleeps: a step whose wake-up went nowhere
  // would never run.
  WorkerPool pool(3);
  Tally tally;
  const std::chrono::microseconds pauses[] = {0us, 10us, 40us, 60us, 200us, 2ms};
  int posted = 0;
  for (int round = 0; round < 300; ++round) {
    std::this_thread::sleep_for(pauses[round % std::size(pauses)]);
    // Now and then two at once, so that a looking worker and a sleeper
    // share them.
    const int n = round % 7 == 0 ? 2 : 1;
    for (int i = 0; i < n; ++i) pool.Post([&] { tally.Add(); });
    posted += n;
    ASSERT_TRUE(tally.WaitFor(posted, 5s)) << "round " << round;
  }
}

TEST(BatchWorkerPoolTest, BusyWorkersLeaveStepsQueuedAndTheEndRunsThem) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  Tally started;
  std::atomic<int> ran{0};
  {
    WorkerPool pool(2);
    for (int i = 0; i < 2; ++i) {
      pool.Post([&] {
        started.Add();
        std::unique_lock lk(gate_mu);
        gate_cv.wait(lk, [&] { return open; });
        ++ran;
      });
    }
    ASSERT_TRUE(started.WaitFor(2));
    for (int i = 0; i < 10; ++i) pool.Post([&] { ++ran; });
    std::this_thread::sleep_for(20ms);
    // Both threads hold a step: nothing else ran and no third thread came.
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(pool.Threads(), 2u);
    std::jthread opener([&] {
      std::this_thread::sleep_for(20ms);
      std::lock_guard lk(gate_mu);
      open = true;
      gate_cv.notify_all();
    });
  }  // the pool's end: the queued steps run before it returns
  EXPECT_EQ(ran.load(), 12);
}

}  // namespace
}  // namespace qmhub::controlplane
