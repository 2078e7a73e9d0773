/*
 * Turns SIGINT and SIGTERM into the cancellation of a context by way of a pipe. The handler writes
 * the signal number into it, and a watcher thread reads the number, records the first one and
 * cancels. The write end sits in a process-wide variable, so signals reach only the SignalContext
 * created last.
 */
#include "app/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace qmhub::app {

namespace {
// The handler only writes the signal number into a pipe; a watcher thread
// turns the first one into a cancellation.
std::atomic<int> g_write_fd{-1};

extern "C" void onSignal(int sig) {
  int fd = g_write_fd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    // The handler can interrupt code that is about to check errno, so the write must not leave its
    // own value there.
    int saved = errno;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
    errno = saved;
  }
}
}  // namespace

struct SignalContext::Impl {
  int pipe_fds[2] = {-1, -1};
  struct sigaction old_int {};
  struct sigaction old_term {};
  std::atomic<int> received{0};
  CancelFunc cancel;
  std::thread watcher;
};

SignalContext::SignalContext(const Context& parent) : impl_(new Impl) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  impl_->cancel = cancel;
  // Non-blocking, so that a full pipe cannot hang the handler. If no pipe can be made, no handlers
  // are installed and the context ends only with its parent or the destructor.
  if (::pipe2(impl_->pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    impl_->pipe_fds[0] = impl_->pipe_fds[1] = -1;
    return;
  }
  // Set before the handlers are installed, so that the first signal already finds the pipe.
  g_write_fd.store(impl_->pipe_fds[1]);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &impl_->old_int);
  ::sigaction(SIGTERM, &sa, &impl_->old_term);
  Impl* impl = impl_;
  impl_->watcher = std::thread([impl] {
    for (;;) {
      pollfd p{impl->pipe_fds[0], POLLIN, 0};
      int r = ::poll(&p, 1, -1);
      if (r < 0 && errno == EINTR) continue;
      unsigned char b = 0;
      ssize_t n = ::read(impl->pipe_fds[0], &b, 1);
      if (n == 1) {
        // No signal has the number 0, which leaves that byte free to mean stop.
        if (b == 0) return;  // stop request from the destructor
        int expected = 0;
        // Only the change from 0 succeeds: SIGINT (2) followed by SIGTERM (15) leaves 2.
        impl->received.compare_exchange_strong(expected, b);
        impl->cancel();
      } else if (n == 0) {
        return;
      }
    }
  });
}

SignalContext::~SignalContext() {
  if (impl_->pipe_fds[1] >= 0) {
    ::sigaction(SIGINT, &impl_->old_int, nullptr);
    ::sigaction(SIGTERM, &impl_->old_term, nullptr);
    g_write_fd.store(-1);
    unsigned char stop = 0;
    [[maybe_unused]] ssize_t n = ::write(impl_->pipe_fds[1], &stop, 1);
    // Joined before the pipe is closed, because the watcher still polls its read end until the
    // stop byte arrives.
    if (impl_->watcher.joinable()) impl_->watcher.join();
    ::close(impl_->pipe_fds[0]);
    ::close(impl_->pipe_fds[1]);
  }
  impl_->cancel();
  delete impl_;
}

int SignalContext::Received() const { return impl_->received.load(); }

}  // namespace qmhub::app
