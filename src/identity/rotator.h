#pragma once

// CARotator: a background task that, once per interval, asks the CAManager
// whether its signing CA is due and rotates it when it is. The first check
// comes one interval after Start; a failed rotation is logged and retried at
// the next check, the previous signing CA staying in use.
//
//   CARotatorConfig cfg;
//   cfg.Manager = ca;                                  // shared CAManager
//   cfg.OnRotateSuccess = [&] { republishBundle(); };
//   auto rot = NewCARotator(cfg);
//   (*rot)->Start(ctx);
//   ...
//   auto [stop_ctx, cancel] = WithTimeout(Context::Background(), 5 * kSecond);
//   (*rot)->Stop(stop_ctx);
//
// Errors wrap kErrInvalidCARotator.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "identity/ca_manager.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"
#include "logging/logger.h"

namespace qmhub::identity {

inline constexpr Duration kDefaultRotatorInterval = kHour;

struct CARotatorConfig {
  // The CA whose signing CA is rotated (required).
  std::shared_ptr<CAManager> Manager;
  // Time between two checks; zero means one hour, negative is refused.
  Duration Interval{0};
  // The time of each check; empty means the system clock.
  identity::Clock Clock;
  // Receives the outcome of each rotation; default: the process logger.
  logging::Logger Logger;
  // Called on the rotator's thread at the end of every check.
  std::function<void()> OnTick;
  // Called on the rotator's thread after every successful rotation.
  std::function<void()> OnRotateSuccess;
};

class CARotator {
 public:
  CARotator(const CARotator&) = delete;
  CARotator& operator=(const CARotator&) = delete;
  // Cancels a running task and waits for it.
  ~CARotator();

  // Starts the task under a child of ctx and returns at once. Any call
  // after the first fails with "...: already started".
  Status Start(const Context& ctx);
  // Cancels the task (once) and waits for it to end or for ctx to end,
  // whichever comes first; in the latter case "...: stop wait: <ctx error>"
  // and the task winds down on its own. Success at once when never started.
  Status Stop(const Context& ctx);

  // The effective configuration (defaults filled in).
  const CARotatorConfig& Config() const { return cfg_; }

 private:
  friend Result<std::unique_ptr<CARotator>> NewCARotator(CARotatorConfig cfg);
  explicit CARotator(CARotatorConfig cfg) : cfg_(std::move(cfg)) {}

  // The end-of-task signal that Stop waits on.
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
  };

  void run(Context ctx);
  void tick();

  const CARotatorConfig cfg_;
  std::atomic<bool> started_{false};
  std::mutex mu_;  // guards cancel_ and cancelled_
  CancelFunc cancel_;
  bool cancelled_ = false;
  std::shared_ptr<Done> done_ = std::make_shared<Done>();
  std::jthread thread_;
};

// Checks cfg, fills the defaults and answers a rotator that is not running.
Result<std::unique_ptr<CARotator>> NewCARotator(CARotatorConfig cfg);

}  // namespace qmhub::identity
