#pragma once

// A grouped SQLite handle's log flush in a test's hands: held until opened,
// counted, failing on demand.
//
//   testing::FlushGate gate(db);
//   ... writes wait in their flush ...
//   gate.Open();      // or gate.Open(EIO)

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "dbutil/sqlite.h"

namespace qmhub::testing {

class FlushGate {
 public:
  explicit FlushGate(dbutil::SQLiteDB& db) : db_(db), s_(std::make_shared<State>()) {
    // The flush holds the state, which may outlive the gate.
    db.SetLogFlushForTesting([s = s_](int fd) {
      std::unique_lock lock(s->mu);
      ++s->calls;
      s->threads.insert(std::this_thread::get_id());
      s->cv.notify_all();
      s->cv.wait(lock, [&] { return s->open; });
      if (s->fail != 0) return s->fail;
      return ::fdatasync(fd) == 0 ? 0 : errno;
    });
  }
  // Lets a held flush finish and gives the handle its own flush back.
  ~FlushGate() {
    Open();
    db_.SetLogFlushForTesting(nullptr);
  }
  FlushGate(const FlushGate&) = delete;
  FlushGate& operator=(const FlushGate&) = delete;

  void Open(int fail = 0) {
    std::lock_guard lock(s_->mu);
    s_->open = true;
    s_->fail = fail;
    s_->cv.notify_all();
  }
  int Calls() {
    std::lock_guard lock(s_->mu);
    return s_->calls;
  }
  std::set<std::thread::id> Threads() {
    std::lock_guard lock(s_->mu);
    return s_->threads;
  }
  bool WaitCalls(int n) {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return s_->calls >= n; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int fail = 0;
    int calls = 0;
    std::set<std::thread::id> threads;
  };
  dbutil::SQLiteDB& db_;
  std::shared_ptr<State> s_;
};

// A wait for a flush on a thread of its own, to see it held:
// Returned says whether it has returned yet, Join waits for it and gives
// its outcome.
class WaitInBackground {
 public:
  explicit WaitInBackground(std::function<Status()> wait)
      : thread_([this, wait = std::move(wait)] {
          got_ = wait();
          returned_ = true;
        }) {}
  bool Returned() const { return returned_.load(); }
  Status Join() {
    if (thread_.joinable()) thread_.join();
    return got_;
  }

 private:
  std::atomic<bool> returned_{false};
  Status got_ = Ok();
  std::jthread thread_;  // last: it starts once the others are made
};

}  // namespace qmhub::testing
