// The hand-over of jobs to a pool's workers: a worker's look for the next
// job, and what becomes of it when the jobs come further apart than a look.

#include "kit/idle_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

namespace qmhub {
namespace {

// The least pool around IdleWorkers: one worker, a line of jobs (counted
// only), the lock every member is called under.
class OneWorkerPool {
 public:
  explicit OneWorkerPool(std::chrono::microseconds look) : look_(look) {
    std::lock_guard lk(mu_);
    IdleWorkers::Sleeper* self = idle_.Add();
    worker_ = std::thread([this, self] { run(*self); });
  }
  ~OneWorkerPool() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      idle_.WakeAll();
    }
    worker_.join();
  }

  void Post() {
    IdleWorkers::Sleeper* wake = nullptr;
    {
      std::lock_guard lk(mu_);
      ++line_;
      queued_.store(line_, std::memory_order_relaxed);
      wake = idle_.ToWake(line_);
    }
    if (wake != nullptr) wake->cv.notify_one();
  }

  int Ran() const { return ran_.load(); }
  int64_t Looks() {
    std::lock_guard lk(mu_);
    return idle_.Looks();
  }

 private:
  void run(IdleWorkers::Sleeper& self) {
    std::unique_lock lk(mu_);
    idle_.Arrived();
    const auto has_job = [&] { return line_ > 0; };
    const auto stopping = [&] { return stopping_; };
    while (idle_.Await(lk, self, queued_, look_, has_job, stopping)) {
      --line_;
      queued_.store(line_, std::memory_order_relaxed);
      ran_.fetch_add(1);
    }
  }

  const std::chrono::microseconds look_;
  std::mutex mu_;
  IdleWorkers idle_;
  size_t line_ = 0;
  std::atomic<size_t> queued_{0};
  std::atomic<int> ran_{0};
  bool stopping_ = false;
  std::thread worker_;
};

// Posts n jobs, each once the one before it has run and gap has passed.
void postOneByOne(OneWorkerPool& pool, int n, std::chrono::microseconds gap) {
  for (int i = 0; i < n; ++i) {
    pool.Post();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pool.Ran() < i + 1 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    std::this_thread::sleep_for(gap);
  }
}

// Jobs five milliseconds apart never come within a look of 100 µs: after a
// few looks that found nothing the worker looks only now and then, yet every
// job is taken (by a wake-up).
TEST(IdleWorkers, LooksThatFindNothingStopUntilOneFindsAJob) {
  OneWorkerPool pool(std::chrono::microseconds(100));
  constexpr int kJobs = 64;
  postOneByOne(pool, kJobs, std::chrono::milliseconds(5));
  EXPECT_EQ(pool.Ran(), kJobs);
  // One look after each job but for the give-up: kGiveUp, then one in
  // kProbe (a look that a slow machine lets find a job starts the count
  // again, hence the room).
  EXPECT_LE(pool.Looks(), IdleWorkers::kGiveUp + kJobs / IdleWorkers::kProbe + 24);
  EXPECT_GE(pool.Looks(), IdleWorkers::kGiveUp);
}

// Jobs posted back to back while the worker looks are found by its looks,
// which go on as long as they find jobs.
TEST(IdleWorkers, LooksGoOnWhileTheyFindJobs) {
  OneWorkerPool pool(std::chrono::milliseconds(50));
  constexpr int kJobs = 200;
  postOneByOne(pool, kJobs, std::chrono::microseconds(0));
  EXPECT_EQ(pool.Ran(), kJobs);
  // A look of 50 ms always sees the next job come: nearly every job but the
  // first was found by a look, not handed over by a wake-up.
  EXPECT_GE(pool.Looks(), kJobs - 1 - IdleWorkers::kGiveUp);
}

}  // namespace
}  // namespace qmhub
