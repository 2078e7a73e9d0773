#include "kit/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "kit/files.h"
#include "kit/process.h"
#include "kit/text.h"

namespace qmhub {

namespace {

constexpr std::size_t kMaxLine = 64 * 1024;

std::string baseName(const std::string& p) {
  auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// An error with its own text that still answers Is(err, sentinel).
Error tagged(std::string message, const Sentinel& sentinel) {
  return Error(std::move(message), {Error(sentinel)});
}

// After the child was reaped, at most this much more output is read from a
// pipe that something outside the group keeps open.
constexpr std::size_t kMaxDrain = 1 << 20;

}  // namespace

std::string ExitInfo::String() const {
  if (signal != 0) {
    int status = signal & 0x7f;  // as waitpid reports a signal death
    return WaitStatusText(status);
  }
  return fmt::format("exit status {}", exit_code);
}

struct Supervisor::Impl {
  SupervisorOptions opts;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool started = false;
  bool stop_called = false;
  bool spawn_done = false;
  Error spawn_error;
  pid_t pid = 0;
  std::optional<ExitInfo> exited;

  mutable std::mutex tail_mu;
  std::deque<std::string> tail;

  std::mutex join_mu;
  std::jthread owner;
  std::jthread reader;

  // Wakes the reader once the child was reaped. Closed only here, after
  // both threads are gone: either of them may be the last to touch it.
  int wake_fd = -1;

  explicit Impl(SupervisorOptions o) : opts(std::move(o)) {}
  ~Impl() {
    if (owner.joinable()) owner.join();
    if (reader.joinable()) reader.join();
    closeFd(wake_fd);
  }

  // ---- reader thread ----

  void emitLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (opts.tail_lines > 0) {
      std::lock_guard lk(tail_mu);
      tail.emplace_back(line);
      while (tail.size() > opts.tail_lines) tail.pop_front();
    }
    if (opts.log) opts.log(line);
  }

  // Reads the child's output until it ends, or until `wake` fires (the
  // child was reaped) and what is already buffered has been read: a
  // descendant that escaped the group may hold the pipe open forever.
  void readOutput(int fd, int wake) {
    std::string partial;
    char buf[8192];
    bool draining = false;
    std::size_t drained = 0;
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      int n = ::poll(fds, draining ? 1 : 2, draining ? 0 : -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (!draining && (fds[1].revents & POLLIN)) draining = true;
      if (n == 0 && draining) break;
      if (fds[0].revents == 0) continue;
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      if (r == 0) break;
      if (draining && (drained += static_cast<std::size_t>(r)) > kMaxDrain) break;
      partial.append(buf, static_cast<std::size_t>(r));
      std::size_t start = 0;
      for (;;) {
        auto nl = partial.find('\n', start);
        if (nl == std::string::npos) break;
        emitLine(std::string_view(partial).substr(start, nl - start));
        start = nl + 1;
      }
      partial.erase(0, start);
      while (partial.size() >= kMaxLine) {
        emitLine(std::string_view(partial).substr(0, kMaxLine));
        partial.erase(0, kMaxLine);
      }
    }
    if (!partial.empty()) emitLine(partial);
  }

  // ---- owner thread ----

  void own(SpawnSpec spec, int out_write, int wake) {
    auto spawned = SpawnChild(spec);
    ::close(out_write);
    {
      std::lock_guard lk(mu);
      spawn_done = true;
      if (spawned) {
        pid = *spawned;
      } else {
        spawn_error = spawned.error();
      }
    }
    cv.notify_all();
    if (!spawned) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t w = ::write(wake, &one, sizeof one);
      return;
    }
    const pid_t child = *spawned;
    // Wait for the end without reaping: while the child is an unreaped
    // zombie its pid (and so its group id) cannot be reused, so signalling
    // the group stays safe until we reap below, under the lock.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    ExitInfo ei;
    ei.pid = child;
    {
      std::lock_guard lk(mu);
      // Whatever the leader left in its group goes with it.
      ::kill(-child, SIGKILL);
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      if (WIFEXITED(status)) {
        ei.exit_code = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        ei.signal = WTERMSIG(status);
      }
      exited = ei;
    }
    cv.notify_all();
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake, &one, sizeof one);
    if (opts.on_exit) opts.on_exit(ei);
  }

  // Signals the group if the child has not been reaped. Called with mu held.
  void signalLocked(int sig) {
    if (pid > 0 && !exited) ::kill(-pid, sig);
  }

  void joinThreads() {
    std::lock_guard lk(join_mu);
    if (owner.joinable() && owner.get_id() != std::this_thread::get_id()) owner.join();
    if (reader.joinable() && reader.get_id() != std::this_thread::get_id()) reader.join();
  }

  std::string tailText() const {
    std::lock_guard lk(tail_mu);
    if (tail.empty()) return "";
    std::string out = "; last output:";
    for (const auto& l : tail) {
      out += "\n";
      out += l;
    }
    return out;
  }

  // Kills the group and waits for the reaping and the output.
  void killAndWait() {
    std::unique_lock lk(mu);
    signalLocked(SIGKILL);
    cv.wait(lk, [&] { return exited.has_value() || pid == 0; });
    lk.unlock();
    joinThreads();
  }
};

Supervisor::Supervisor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Supervisor::~Supervisor() {
  if (!impl_) return;
  [[maybe_unused]] auto st = Stop();
  impl_->joinThreads();
}

Result<std::unique_ptr<Supervisor>> Supervisor::New(SupervisorOptions opts) {
  if (opts.program.empty()) return Unexpected(Error("supervisor: program is required"));
  if (opts.name.empty()) opts.name = baseName(opts.program);
  if (opts.probe_interval <= Duration::zero()) opts.probe_interval = 100 * kMillisecond;
  return std::unique_ptr<Supervisor>(new Supervisor(std::make_unique<Impl>(std::move(opts))));
}

const std::string& Supervisor::name() const { return impl_->opts.name; }

Status Supervisor::Start(const Context& ctx) {
  Impl& s = *impl_;
  const auto& o = s.opts;
  {
    std::lock_guard lk(s.mu);
    if (s.started) return Unexpected(Errorf("supervisor {}: already started", o.name));
    s.started = true;
  }
  // Before the owner thread exists: nothing was spawned, and Stop or Wait
  // must not wait for a spawn.
  auto failEarly = [&s](Error err) -> Status {
    {
      std::lock_guard lk(s.mu);
      s.spawn_done = true;
      s.spawn_error = err;
    }
    s.cv.notify_all();
    return Unexpected(std::move(err));
  };
  if (ctx.Done()) return failEarly(Errorf("supervisor {}: start: {}", o.name, ctx.Err()));

  SpawnSpec spec;
  spec.envp = ChildEnvironment(o.env, o.extra_env);
  auto path = ResolveProgram(o.program, spec.envp, o.dir);
  if (!path) return failEarly(Errorf("supervisor {}: {}", o.name, path.error()));
  spec.path = *path;
  spec.argv = {o.program};
  spec.argv.insert(spec.argv.end(), o.args.begin(), o.args.end());
  spec.dir = o.dir;
  spec.new_process_group = true;
  spec.parent_death_signal = SIGKILL;

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return failEarly(Errorf("supervisor {}: pipe: {}", o.name, ErrnoText(errno)));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    closeFd(out[0]);
    closeFd(out[1]);
    return failEarly(Errorf("supervisor {}: eventfd: {}", o.name, ErrnoText(e)));
  }
  spec.stdout_fd = out[1];
  spec.stderr_fd = out[1];

  s.wake_fd = wake;
  // The reader owns the read end.
  s.reader = std::jthread([&s, fd = out[0], wake] {
    s.readOutput(fd, wake);
    ::close(fd);
  });
  s.owner = std::jthread([&s, spec = std::move(spec), w = out[1], wake] { s.own(spec, w, wake); });

  {
    std::unique_lock lk(s.mu);
    s.cv.wait(lk, [&] { return s.spawn_done; });
    if (!s.spawn_error.empty()) {
      Error err = s.spawn_error;
      lk.unlock();
      s.joinThreads();
      return Unexpected(Errorf("supervisor {}: start {}: {}", o.name, o.program, err));
    }
  }

  auto deadline = Context::Clock::now() + o.ready_timeout;
  bool ctx_first = false;
  if (auto d = ctx.Deadline(); d && *d < deadline) {
    deadline = *d;
    ctx_first = true;
  }
  auto wakeup = ctx.OnDone([&s] {
    std::lock_guard lk(s.mu);
    s.cv.notify_all();
  });

  for (;;) {
    std::optional<ExitInfo> gone;
    {
      std::lock_guard lk(s.mu);
      gone = s.exited;
    }
    if (gone) {
      s.joinThreads();  // the reader has the last lines once it is done
      return Unexpected(tagged(fmt::format("supervisor {}: {} exited before it was ready: {}{}",
                                           o.name, o.program, gone->String(), s.tailText()),
                               kErrSupervisorExited));
    }
    if (!o.ready || o.ready()) {
      std::lock_guard lk(s.mu);
      if (!s.exited) return Ok();
      continue;  // it passed, but the child is gone: report the exit
    }
    if (ctx.Done()) {
      s.killAndWait();
      return Unexpected(Errorf("supervisor {}: waiting for {} to be ready: {}{}", o.name, o.program,
                               ctx.Err(), s.tailText()));
    }
    auto now = Context::Clock::now();
    if (now >= deadline) {
      s.killAndWait();
      if (ctx_first) {
        return Unexpected(Errorf("supervisor {}: waiting for {} to be ready: {}{}", o.name,
                                 o.program, kErrDeadlineExceeded, s.tailText()));
      }
      return Unexpected(
          tagged(fmt::format("supervisor {}: {} not ready within {}; killed{}", o.name, o.program,
                             FormatDuration(o.ready_timeout), s.tailText()),
                 kErrSupervisorNotReady));
    }
    auto until = std::min(deadline, now + o.probe_interval);
    std::unique_lock lk(s.mu);
    // ctx.Done() takes no lock that its callbacks run under, so it may be
    // asked with ours held; the callback above then cannot be missed.
    s.cv.wait_until(lk, until, [&] { return s.exited.has_value() || ctx.Done(); });
  }
}

Status Supervisor::Stop() { return Stop(Context::Clock::now() + impl_->opts.stop_timeout); }

Status Supervisor::Stop(Context::Clock::time_point deadline) {
  Impl& s = *impl_;
  bool killed = false;
  {
    std::unique_lock lk(s.mu);
    if (!s.started || s.stop_called) return Ok();
    s.stop_called = true;
    // A Start still spawning finishes that first.
    s.cv.wait(lk, [&] { return s.spawn_done; });
    if (s.pid > 0 && !s.exited) {
      s.signalLocked(SIGTERM);
      if (!s.cv.wait_until(lk, deadline, [&] { return s.exited.has_value(); })) {
        s.signalLocked(SIGKILL);
        killed = true;
        s.cv.wait(lk, [&] { return s.exited.has_value(); });
      }
    }
  }
  s.joinThreads();
  if (killed) {
    return Unexpected(tagged(fmt::format("supervisor {}: {} did not stop by the deadline after "
                                         "SIGTERM; killed",
                                         s.opts.name, s.opts.program),
                             kErrSupervisorKilled));
  }
  return Ok();
}

bool Supervisor::Running() const {
  std::lock_guard lk(impl_->mu);
  return impl_->pid > 0 && !impl_->exited;
}

pid_t Supervisor::Pid() const {
  std::lock_guard lk(impl_->mu);
  return impl_->exited ? 0 : impl_->pid;
}

std::optional<ExitInfo> Supervisor::Exited() const {
  std::lock_guard lk(impl_->mu);
  return impl_->exited;
}

Result<ExitInfo> Supervisor::Wait(const Context& ctx) const {
  Impl& s = *impl_;
  auto wakeup = ctx.OnDone([&s] {
    std::lock_guard lk(s.mu);
    s.cv.notify_all();
  });
  std::unique_lock lk(s.mu);
  if (!s.started) return Unexpected(Errorf("supervisor {}: not started", s.opts.name));
  for (;;) {
    if (s.exited) return *s.exited;
    if (s.spawn_done && s.pid == 0) {
      return Unexpected(Errorf("supervisor {}: {} never ran", s.opts.name, s.opts.program));
    }
    // Safe with our lock held (see Start); the callback notifies under it,
    // so no wake-up is lost between this check and the wait.
    if (ctx.Done()) return Unexpected(Errorf("supervisor {}: wait: {}", s.opts.name, ctx.Err()));
    s.cv.wait(lk);
  }
}

std::vector<std::string> Supervisor::LastLines() const {
  std::lock_guard lk(impl_->tail_mu);
  return {impl_->tail.begin(), impl_->tail.end()};
}

}  // namespace qmhub
