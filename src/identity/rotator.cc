/*
 * Runs a periodic check on a thread of its own and rotates the signing CA when the manager says it
 * is due. NewCARotator settles the configuration, Start launches run, and run calls tick once per
 * round until its context ends. The cancel state is shared under mu_, while the end of the task
 * travels through the separate Done block, so Stop can wait without holding mu_. A rotator runs
 * once: after Stop it cannot be started again.
 */
#include "identity/rotator.h"

#include <chrono>

#include "identity/errors.h"
#include "kit/text.h"

namespace qmhub::identity {

Result<std::unique_ptr<CARotator>> NewCARotator(CARotatorConfig cfg) {
  if (!cfg.Manager) return Unexpected(Errorf("{}: Manager is required", kErrInvalidCARotator));
  if (cfg.Interval < Duration::zero()) {
    return Unexpected(Errorf("{}: Interval must be ≥ 0, got {}", kErrInvalidCARotator,
                             FormatDuration(cfg.Interval)));
  }
  if (cfg.Interval == Duration::zero()) cfg.Interval = kDefaultRotatorInterval;
  if (!cfg.Clock) cfg.Clock = [] { return Time::Now(); };
  return std::unique_ptr<CARotator>(new CARotator(std::move(cfg)));
}

CARotator::~CARotator() {
  {
    std::lock_guard lock(mu_);
    if (cancel_ && !cancelled_) {
      cancelled_ = true;
      cancel_();
    }
  }
  if (thread_.joinable()) thread_.join();
}

Status CARotator::Start(const Context& ctx) {
  // Held for the whole of Start, so a Stop that gets the lock and sees started_ true also finds
  // cancel_ set.
  std::lock_guard lock(mu_);
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) {
    return Unexpected(Errorf("{}: already started", kErrInvalidCARotator));
  }
  auto [task_ctx, cancel] = WithCancel(ctx);
  cancel_ = std::move(cancel);
  thread_ = std::jthread([this, task_ctx = std::move(task_ctx)] { run(task_ctx); });
  return Ok();
}

Status CARotator::Stop(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!started_.load()) return Ok();
    if (!cancelled_) {
      cancelled_ = true;
      cancel_();
    }
  }
  std::shared_ptr<Done> done = done_;
  // Registered before the lock is taken: it runs at once when ctx is done.
  auto reg = ctx.OnDone([done] {
    // Taking done->mu first keeps the wake-up from falling between Stop's test of ctx.Done() and
    // its sleep, where it would be lost.
    std::lock_guard lock(done->mu);
    done->cv.notify_all();
  });
  std::unique_lock lock(done->mu);
  done->cv.wait(lock, [&] { return done->ended || ctx.Done(); });
  if (done->ended) return Ok();
  return Unexpected(Errorf("{}: stop wait: {}", kErrInvalidCARotator, ctx.Err()));
}

void CARotator::run(Context ctx) {
  using Steady = std::chrono::steady_clock;
  const auto interval = std::chrono::duration_cast<Steady::duration>(cfg_.Interval);
  auto next = Steady::now() + interval;
  for (;;) {
    auto now = Steady::now();
    if (now < next) {
      if (ctx.WaitFor(next - now)) break;
    } else if (ctx.Done()) {
      break;
    }
    tick();
    // Like a ticker: ticks missed while a check ran are dropped.
    next += interval;
    now = Steady::now();
    // With a 10 s interval, a check due at 10 that ends at 37 makes next 20, which is past, so the
    // following check is set for 47 instead of making up for 20 and 30.
    if (next <= now) next = now + interval;
  }
  std::lock_guard lock(done_->mu);
  done_->ended = true;
  done_->cv.notify_all();
}

void CARotator::tick() {
  Time now = cfg_.Clock();
  if (cfg_.Manager->ShouldRotateSigningCA(now)) {
    // The rotation must finish once begun, whatever happens to the task.
    if (auto st = cfg_.Manager->RotateSigningCA(Context::Background()); !st) {
      cfg_.Logger.Error("ca rotation failed; will retry at next tick", logging::Err(st.error()),
                        logging::Dur("interval", cfg_.Interval));
    } else {
      cfg_.Logger.Info("ca rotation succeeded", logging::Time("now", now));
      if (cfg_.OnRotateSuccess) cfg_.OnRotateSuccess();
    }
  }
  if (cfg_.OnTick) cfg_.OnTick();
}

}  // namespace qmhub::identity
