// A gate that test handlers wait at until the test releases it. The held
// handlers ignore their context, like one deep in a long computation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qmhub::testing {

class Gate {
 public:
  void Wait() {
    std::unique_lock lk(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    --waiting_;
  }
  void Release() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Until n handlers wait, at most limit.
  bool AwaitWaiting(int n = 1, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

}  // namespace qmhub::testing
