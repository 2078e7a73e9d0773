#pragma once

// The one background thread of a broker part (the cache's sweeper, the lease
// manager's renewal loop): started once, stopped once, and never started
// again after a stop.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "kit/context.h"
#include "kit/error.h"

namespace qmhub::secrets {

class BackgroundLoop {
 public:
  // owner names the part in the errors: "<sentinel>: <owner>: already
  // started", each wrapping kErrInvalidBackend.
  explicit BackgroundLoop(std::string owner) : owner_(std::move(owner)) {}
  ~BackgroundLoop() { Halt(); }
  BackgroundLoop(const BackgroundLoop&) = delete;
  BackgroundLoop& operator=(const BackgroundLoop&) = delete;

  // Runs body on a thread of its own with a child of ctx that Stop cancels.
  // Fails after a Stop ("cannot Start after Stop") and when already started.
  Status Start(const Context& ctx, std::function<void(const Context&)> body);
  // Cancels the loop and waits until body has returned, at most until ctx
  // ends ("stop deadline: <ctx's error>"; the thread is then joined by Halt
  // or the destructor). Before Start, or a second time, it returns Ok; a
  // later Start fails either way.
  Status Stop(const Context& ctx);
  // Cancels and joins without a deadline: for the owner's destructor, before
  // it frees what body uses.
  void Halt();

 private:
  const std::string owner_;
  std::mutex mu_;
  bool started_ = false;
  bool stopped_ = false;
  CancelFunc cancel_;
  std::jthread thread_;

  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
};

}  // namespace qmhub::secrets
