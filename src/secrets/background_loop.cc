/*
 * Runs one body on its own thread and waits for it to finish. Stop cancels the body's context,
 * then sleeps until the thread sets done_ or Stop's own context ends; Halt cancels and joins
 * outright. mu_ guards the start and stop flags, done_mu_ the finish flag.
 */
#include "secrets/background_loop.h"

#include <utility>

#include "secrets/errors.h"

namespace qmhub::secrets {

Status BackgroundLoop::Start(const Context& ctx, std::function<void(const Context&)> body) {
  std::lock_guard lock(mu_);
  if (stopped_) {
    return Unexpected(Errorf("{}: {}: cannot Start after Stop", kErrInvalidBackend, owner_));
  }
  if (started_) return Unexpected(Errorf("{}: {}: already started", kErrInvalidBackend, owner_));
  started_ = true;
  auto [loop_ctx, cancel] = WithCancel(ctx);
  cancel_ = std::move(cancel);
  thread_ = std::jthread([this, body = std::move(body), loop_ctx = std::move(loop_ctx)] {
    body(loop_ctx);
    std::lock_guard g(done_mu_);
    done_ = true;
    done_cv_.notify_all();
  });
  return Ok();
}

Status BackgroundLoop::Stop(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (stopped_ || !started_) {
      stopped_ = true;
      return Ok();
    }
    stopped_ = true;
  }
  cancel_();
  // Without this callback the end of ctx would not wake the wait below, which otherwise hears only
  // from the loop thread.
  auto wake = ctx.OnDone([this] {
    std::lock_guard g(done_mu_);
    done_cv_.notify_all();
  });
  std::unique_lock lk(done_mu_);
  done_cv_.wait(lk, [&] { return done_ || ctx.Done(); });
  if (!done_) {
    return Unexpected(Errorf("{}: {}: stop deadline: {}", kErrInvalidBackend, owner_, ctx.Err()));
  }
  lk.unlock();
  if (thread_.joinable()) thread_.join();
  return Ok();
}

void BackgroundLoop::Halt() {
  if (cancel_) cancel_();
  if (thread_.joinable()) thread_.join();
}

}  // namespace qmhub::secrets
