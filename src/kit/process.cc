/*
 * Finds programs, starts them with fork and exec, and runs them to their end while feeding input,
 * collecting output and enforcing time limits. Run builds the child's environment, resolves the
 * program against it, makes the pipes and hands their ends to SpawnChild. SpawnChild waits on a
 * report pipe that tells whether exec succeeded. Run then serves the pipes, cancellation and the
 * child's exit from one poll loop, reaps the child and turns its wait status into a RunResult.
 */
#include "kit/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "kit/files.h"
#include "kit/text.h"

extern char** environ;

namespace qmhub {

namespace {

using Clock = std::chrono::steady_clock;

// Leaves -1 behind, so a second call on the same variable does nothing; the clean-up paths of Run
// rely on that.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Signal 9 gives "killed": the C library's "Killed" with its first letter lowered.
std::string signalName(int sig) {
  const char* d = ::sigdescr_np(sig);
  std::string s = d != nullptr ? d : fmt::format("signal {}", sig);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// "PATH=/bin" gives "PATH"; an entry without '=' is all key.
std::string_view envKey(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// Whether p names a regular file the server may execute; errno-style result.
int checkExecutable(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return errno;
  // With no execute bit set for anyone, or for a directory, the answer is EACCES, which LookPath
  // words differently from a missing file.
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) return EACCES;
  if (::access(p.c_str(), X_OK) != 0) return errno;
  return 0;
}

// ---- the child side of SpawnChild: async-signal-safe calls only ----

struct SpawnFailure {
  int stage;  // 0 setup, 1 chdir, 2 exec
  int err;
};

// Sends the reason to the parent, which blocks on the pipe in SpawnChild. _exit skips the exit
// handlers and stdio buffers copied from the parent.
[[noreturn]] void failChild(int report_fd, int stage, int err) {
  SpawnFailure f{stage, err};
  [[maybe_unused]] ssize_t n = ::write(report_fd, &f, sizeof f);
  ::_exit(127);
}

// Never returns: either execve replaces the process or failChild ends it. The arrays were built
// before the fork, so nothing here allocates.
[[noreturn]] void childMain(const SpawnSpec& spec, const char* path, char* const* argv,
                            char* const* envp, const char* dir, int in, int out, int err,
                            int report, pid_t parent) {
  if (spec.new_process_group) ::setpgid(0, 0);
  if (spec.parent_death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, spec.parent_death_signal) != 0) failChild(report, 0, errno);
    // The parent may have died before the setting took effect; then nobody
    // would ever send the signal.
    if (::getppid() != parent) ::_exit(127);
  }
  // Lift every descriptor we hand on above the range we are about to fill, so
  // that none is overwritten by another's dup2.
  int fds[4] = {in, out, err, report};
  // F_DUPFD takes the lowest free number from 10 up. With in = 5 and out = 0, for example, a
  // direct dup2(5, 0) would destroy out before it was copied to 1.
  for (int& fd : fds) {
    int moved = ::fcntl(fd, F_DUPFD, 10);
    if (moved < 0) failChild(report, 0, errno);
    fd = moved;
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(fds[i], i) < 0) failChild(fds[3], 0, errno);
  }
  // The report pipe sits right after the standard streams so that everything from 4 up can be
  // closed as one range. Its close-on-exec flag makes a successful exec show as end of file in the
  // parent.
  if (::dup2(fds[3], 3) < 0) failChild(fds[3], 0, errno);
  report = 3;
  ::fcntl(report, F_SETFD, FD_CLOEXEC);
  // Also closes the lifted copies. If the call fails, descriptors are closed one by one, up to
  // 1048576 when the limit is unknown or larger.
  if (::close_range(4, ~0U, 0) != 0) {
    long max = ::sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 1 << 20) max = 1 << 20;
    for (long fd = 4; fd < max; ++fd) ::close(static_cast<int>(fd));
  }
  // Comes before execve, so a relative program path is looked up from dir, as ResolveProgram
  // expects.
  if (dir != nullptr && ::chdir(dir) != 0) failChild(report, 1, errno);
  // Default handling for every signal, then an empty mask: the server's
  // handlers, ignored signals and blocked signals are no business of the
  // child. (All signals are still blocked here, so no handler can run.)
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  // exec resets caught signals by itself but leaves ignored ones ignored, hence the explicit loop.
  // SIGKILL and SIGSTOP cannot be changed.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);
  }
  // The signal mask survives exec; without this the new program would start with its signals
  // blocked.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, envp);
  // Reached only when execve failed, as it does not return on success.
  failChild(report, 2, errno);
}

// ---- helpers of Run ----

// Writes to a pipe whose reader may be gone without taking SIGPIPE: the
// signal is blocked in this thread for the write and a pending one taken.
ssize_t writeNoSigpipe(int fd, const char* p, size_t n) {
  sigset_t pipe_set, old;
  ::sigemptyset(&pipe_set);
  ::sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t w = ::write(fd, p, n);
  int saved = errno;
  // If the caller already had SIGPIPE blocked, a pending one may be the caller's own, so it is
  // left alone.
  if (w < 0 && saved == EPIPE && !::sigismember(&old, SIGPIPE)) {
    // A zero timeout makes sigtimedwait return at once when no signal is pending.
    struct timespec zero {};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The caller decides by errno whether to retry, so the calls above must not change it.
  errno = saved;
  return w;
}

// Collects one output stream into a string of at most cap bytes. The pointers lead into the
// RunResult being filled, which must stay in place meanwhile.
struct Capture {
  int fd = -1;
  std::string* data = nullptr;
  bool* truncated = nullptr;
  std::size_t cap = 0;

  // Reads what is there; false once the stream ended (or failed).
  bool drain() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        // Bytes beyond cap are still read, then thrown away, so that the child never blocks on a
        // full pipe. With cap 10, 8 bytes held and 5 read, room is 2: two are kept and truncated
        // is set.
        std::size_t room = data->size() < cap ? cap - data->size() : 0;
        std::size_t keep = std::min(room, static_cast<std::size_t>(n));
        data->append(buf, keep);
        if (keep < static_cast<std::size_t>(n)) *truncated = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Nothing more for now. This needs a non-blocking descriptor; on a blocking one the read
      // would stall Run's loop.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;  // end of stream or a read error: either way, done
    }
  }
};

// Close-on-exec is set as the pipe is made, so a program started by another thread in between does
// not inherit the ends.
int makePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  return 0;
}

// The two ends of a pipe have separate flags, so the child's end stays blocking.
void setNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Rounds up: 0.4 ms left becomes 1, where 0 would make the loop spin until the deadline. No
// deadline gives -1, poll's endless wait; the cap keeps the value within int.
int pollTimeoutMs(std::optional<Clock::time_point> until, Clock::time_point now) {
  if (!until) return -1;
  if (*until <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

}  // namespace

// ---- look-up and environment ----

Result<std::string> LookPath(std::string_view name, std::optional<std::string_view> path) {
  std::string n(name);
  // A name with a slash is a path already and is not searched for.
  if (n.find('/') != std::string::npos) {
    int e = checkExecutable(n);
    if (e == 0) return n;
    if (e == EACCES) {
      return Unexpected(
          Error(fmt::format("exec: {}: {}", Quote(n), ErrnoText(e)), {PathError("exec", n, e)}));
    }
    Error cause = PathError("stat", n, e);
    return Unexpected(Error(fmt::format("exec: {}: {}", Quote(n), cause.message()), {cause}));
  }
  // Carries kErrProgramNotFound as its cause, so callers can test for it without reading the text.
  auto notFound = [&] {
    return Unexpected(Error(fmt::format("exec: {}: executable file not found in $PATH", Quote(n)),
                            {Error(kErrProgramNotFound)}));
  };
  if (n.empty()) return notFound();
  std::string_view dirs;
  std::string own;
  // A given path, even an empty one, replaces this process's PATH. With neither, dirs stays empty
  // and the search finds nothing.
  if (path) {
    dirs = *path;
  } else if (const char* p = ::getenv("PATH")) {
    own = p;
    dirs = own;
  }
  while (true) {
    auto colon = dirs.find(':');
    std::string_view d = dirs.substr(0, colon);
    // Empty and relative entries are skipped: ":bin:/usr/bin" searches /usr/bin only.
    if (!d.empty() && d.front() == '/') {
      std::string candidate(d);
      if (candidate.back() != '/') candidate += '/';
      candidate += n;
      // An entry that does not fit, for whatever reason, just moves the search on.
      if (checkExecutable(candidate) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return notFound();
}

// Without env the child gets a copy of this process's environment; an env that is set but empty
// starts from nothing. For A=1 B=2 A=3 and extra A=9 the result is A=9 B=2. Repeated keys that
// extra does not name stay as they are.
std::vector<std::string> ChildEnvironment(const std::optional<std::vector<std::string>>& env,
                                          const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  if (env) {
    out = *env;
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  }
  for (const auto& x : extra) {
    auto key = envKey(x);
    auto same = [&](const std::string& e) { return envKey(e) == key; };
    auto it = std::find_if(out.begin(), out.end(), same);
    if (it == out.end()) {
      out.push_back(x);
      continue;
    }
    *it = x;
    // Drop later duplicates so the child sees one value.
    out.erase(std::remove_if(std::next(it), out.end(), same), out.end());
  }
  return out;
}

// The result is meant for execve after the change to dir. With dir "/srv" and program "bin/x",
// "/srv/bin/x" is checked but "bin/x" is returned, since the child is in /srv by then.
Result<std::string> ResolveProgram(std::string_view program,
                                   const std::vector<std::string>& child_env,
                                   std::string_view dir) {
  if (program.find('/') != std::string_view::npos) {
    if (program.front() == '/' || dir.empty()) return LookPath(program);
    // Checked where the child will start, executed by the name as given.
    std::string rel = fmt::format("{}/{}", dir, program);
    auto r = LookPath(rel);
    if (!r) return Unexpected(r.error());
    return std::string(program);
  }
  // The child's own PATH decides; substr(5) skips "PATH=".
  for (const auto& e : child_env) {
    if (envKey(e) == "PATH") return LookPath(program, std::string_view(e).substr(5));
  }
  return LookPath(program);
}

// ---- spawning ----

Result<pid_t> SpawnChild(const SpawnSpec& spec) {
  if (spec.argv.empty()) return Unexpected(Errorf("fork/exec {}: no argv[0]", spec.path));
  // Everything the child needs is built now: after fork only
  // async-signal-safe calls are allowed.
  std::vector<char*> argv;
  argv.reserve(spec.argv.size() + 1);
  // The pointers lead into spec's strings, which must not change before the fork. execve does not
  // write to them; the cast only meets its signature.
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(spec.envp.size() + 1);
  for (const auto& e : spec.envp) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* dir = spec.dir.empty() ? nullptr : spec.dir.c_str();

  int devnull = -1;
  // One read-write descriptor serves every stream the caller left out.
  if (spec.stdin_fd < 0 || spec.stdout_fd < 0 || spec.stderr_fd < 0) {
    devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) return Unexpected(PathError("open", "/dev/null", errno));
  }
  int in = spec.stdin_fd >= 0 ? spec.stdin_fd : devnull;
  int out = spec.stdout_fd >= 0 ? spec.stdout_fd : devnull;
  int err = spec.stderr_fd >= 0 ? spec.stderr_fd : devnull;

  int report[2];
  if (int e = makePipe(report); e != 0) {
    closeFd(devnull);
    return Unexpected(Errorf("fork/exec {}: pipe: {}", spec.path, ErrnoText(e)));
  }
  // Taken before the fork, so the child can compare it with getppid() and notice a parent that is
  // already gone.
  const pid_t parent = ::getpid();
  // No signal handler of the server may run in the child before exec.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    childMain(spec, spec.path.c_str(), argv.data(), envp.data(), dir, in, out, err, report[1],
              parent);
  }
  // Kept now, as the calls below may overwrite errno.
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Our copy of the write end must go, or the read below would never see end of file.
  closeFd(report[1]);
  closeFd(devnull);
  if (pid < 0) {
    closeFd(report[0]);
    return Unexpected(Errorf("fork/exec {}: {}", spec.path, ErrnoText(fork_errno)));
  }
  // Also from this side, so the group exists before anyone signals it.
  if (spec.new_process_group) ::setpgid(pid, pid);

  // Blocks until the child has executed the program or reported why it could not, so a failed
  // start is an error here rather than an exit status later.
  SpawnFailure failure{};
  ssize_t n;
  do {
    n = ::read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  closeFd(report[0]);
  if (n == 0) return pid;  // the report pipe closed on exec: running

  int status = 0;
  // The failed child is collected here, as the caller gets no pid to wait for.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof failure)) {
    return Unexpected(Errorf("fork/exec {}: child failed before exec", spec.path));
  }
  // Stage 1 blames the directory; set-up and exec failures both name the program.
  if (failure.stage == 1) return Unexpected(PathError("chdir", spec.dir, failure.err));
  return Unexpected(PathError("fork/exec", spec.path, failure.err));
}

// Takes the raw status of waitpid: on Linux 256 reads "exit status 1" and 9 reads "signal:
// killed".
std::string WaitStatusText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + signalName(WTERMSIG(status));
  return fmt::format("wait status {}", status);
}

// ---- RunResult ----

std::string RunResult::ExitText() const {
  if (signal != 0) return "signal: " + signalName(signal);
  return fmt::format("exit status {}", exit_code);
}

// The kill reason comes first: a run that timed out normally also shows signal 9, which would hide
// why it ended.
Error RunResult::Err() const {
  if (timed_out || canceled) return kill_reason;
  if (signal != 0) return Error(ExitText(), {Error(kErrProcessSignaled)});
  if (exit_code != 0) return Error(ExitText(), {Error(kErrProcessExitStatus)});
  return Error();
}

// ---- Run ----

Result<RunResult> Run(const Context& ctx, const RunOptions& opts) {
  const std::string display = opts.use_shell ? "/bin/sh" : opts.program;
  if (ctx.Done()) return Unexpected(Errorf("exec {}: {}", Quote(display), ctx.Err()));

  SpawnSpec spec;
  // Built before the program is resolved, because the search uses the child's PATH.
  spec.envp = ChildEnvironment(opts.env, opts.extra_env);
  spec.dir = opts.dir;
  if (opts.use_shell) {
    spec.path = "/bin/sh";
    // The last "sh" becomes the script's $0, so that opts.args start at $1.
    spec.argv = {"sh", "-c", opts.program, "sh"};
  } else {
    auto path = ResolveProgram(opts.program, spec.envp, opts.dir);
    if (!path) return Unexpected(path.error());
    spec.path = *path;
    spec.argv = {opts.program};
  }
  spec.argv.insert(spec.argv.end(), opts.args.begin(), opts.args.end());
  // The child leads its own group, so killing -pid also reaches the processes it started, unless
  // they left the group.
  spec.new_process_group = true;
  spec.parent_death_signal = opts.kill_on_parent_death ? SIGKILL : 0;

  // -1 marks an end that was not made, which closeAll skips and SpawnChild replaces by /dev/null.
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  int e = 0;
  if (opts.stdin_data) e = makePipe(in_pipe);
  if (e == 0) e = makePipe(out_pipe);
  if (e == 0 && !opts.combine_output) e = makePipe(err_pipe);
  if (e != 0) {
    closeAll();
    return Unexpected(Errorf("exec {}: pipe: {}", Quote(display), ErrnoText(e)));
  }
  spec.stdin_fd = in_pipe[0];
  spec.stdout_fd = out_pipe[1];
  spec.stderr_fd = opts.combine_output ? out_pipe[1] : err_pipe[1];

  const auto start = Clock::now();
  auto spawned = SpawnChild(spec);
  // While we hold a write end, the output pipes would never report end of stream.
  closeFd(in_pipe[0]);
  closeFd(out_pipe[1]);
  closeFd(err_pipe[1]);
  if (!spawned) {
    closeAll();
    return Unexpected(spawned.error());
  }
  const pid_t pid = *spawned;

  RunResult result;
  result.pid = pid;
  Capture out{out_pipe[0], &result.stdout_data, &result.stdout_truncated, opts.max_output_bytes};
  Capture err{err_pipe[0], &result.stderr_data, &result.stderr_truncated, opts.max_output_bytes};
  out_pipe[0] = err_pipe[0] = -1;  // owned by the captures now
  int in_fd = in_pipe[1];
  in_pipe[1] = -1;
  std::string_view pending = opts.stdin_data ? std::string_view(*opts.stdin_data) : "";
  if (in_fd >= 0) {
    // With a blocking write, we could wait for the child to read while it waits for us to empty
    // its output.
    setNonBlocking(in_fd);
    // Empty input is closed at once, so the child reads end of file.
    if (pending.empty()) closeFd(in_fd);
  }
  if (out.fd >= 0) setNonBlocking(out.fd);
  if (err.fd >= 0) setNonBlocking(err.fd);

  // The earlier of the context's deadline and start + timeout holds; a timeout of zero or less
  // adds none.
  std::optional<Clock::time_point> deadline = ctx.Deadline();
  if (opts.timeout > Duration::zero()) {
    auto own = start + opts.timeout;
    if (!deadline || own < *deadline) deadline = own;
  }

  // Cancellation wakes the poll through an eventfd.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::optional<Context::Registration> reg;
  if (wake >= 0) {
    reg.emplace(ctx.OnDone([wake] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    }));
  }
  // The child's end shows as a readable pidfd; without one, poll in slices.
  // (Through syscall: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
  // A pidfd is always close-on-exec.)
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

  bool exited = false;
  bool killed = false;
  Clock::time_point exit_time{};
  int status = 0;

  // Does nothing once the child is reaped, as its pid may belong to another process by then. An
  // expired context deadline counts as timed out, other context ends as canceled.
  auto killGroup = [&](bool canceled_by_ctx) {
    if (killed || exited) return;
    killed = true;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);  // in case the group was not made yet
    Error cause = ctx.Err();
    if (canceled_by_ctx && !Is(cause, kErrDeadlineExceeded)) {
      result.canceled = true;
      result.kill_reason =
          cause.empty() ? Errorf("exec {}: {}", Quote(display), kErrProcessCanceled)
                        : Errorf("exec {}: {}: {}", Quote(display), kErrProcessCanceled, cause);
    } else {
      result.timed_out = true;
      result.kill_reason =
          cause.empty() ? Errorf("exec {}: {}", Quote(display), kErrProcessTimeout)
                        : Errorf("exec {}: {}: {}", Quote(display), kErrProcessTimeout, cause);
    }
  };
  // With WNOHANG a running child gives 0 and nothing changes. ECHILD means there is no child left
  // to wait for, and counts as ended.
  auto reap = [&](int flags) {
    if (exited) return;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, flags);
    } while (r < 0 && errno == EINTR);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      exited = true;
      exit_time = Clock::now();
      closeFd(pidfd);
      closeFd(in_fd);
    }
  };

  while (true) {
    if (!exited && !killed) {
      if (ctx.Done()) {
        killGroup(true);
      } else if (deadline && Clock::now() >= *deadline) {
        killGroup(false);
      }
    }
    if (!exited && pidfd < 0) reap(WNOHANG);
    if (exited) {
      // Processes the child left behind may hold the pipes open, so after its exit the loop waits
      // for end of stream no longer than wait_delay.
      if (out.fd < 0 && err.fd < 0) break;
      if (Clock::now() >= exit_time + opts.wait_delay) break;
    }

    // Room for the most there can be: two outputs, the input, wake and the pidfd. An index of -1
    // means not polled in this round.
    pollfd fds[5];
    int nfds = 0;
    int i_out = -1, i_err = -1, i_in = -1, i_pid = -1;
    if (out.fd >= 0) i_out = nfds, fds[nfds++] = {out.fd, POLLIN, 0};
    if (err.fd >= 0) i_err = nfds, fds[nfds++] = {err.fd, POLLIN, 0};
    if (in_fd >= 0) i_in = nfds, fds[nfds++] = {in_fd, POLLOUT, 0};
    // A wake-up is noticed through ctx.Done() at the top of the loop.
    if (wake >= 0 && !killed && !exited) fds[nfds++] = {wake, POLLIN, 0};
    if (pidfd >= 0) i_pid = nfds, fds[nfds++] = {pidfd, POLLIN, 0};

    const auto now = Clock::now();
    std::optional<Clock::time_point> until;
    if (exited) {
      until = exit_time + opts.wait_delay;
    } else if (!killed) {
      until = deadline;
    }
    int timeout_ms = pollTimeoutMs(until, now);
    // Without a pidfd the exit wakes nothing, so reap(WNOHANG) gets its turn at least about every
    // 20 ms.
    if (!exited && pidfd < 0 && (timeout_ms < 0 || timeout_ms > 20)) timeout_ms = 20;

    int n = ::poll(fds, static_cast<nfds_t>(nfds), timeout_ms);
    if (n < 0) {
      // revents is not valid after a failed poll, so the round starts over.
      if (errno == EINTR) continue;
      // Cannot watch the child any more: end it rather than leave it.
      Error failed = Errorf("exec {}: poll: {}", Quote(display), ErrnoText(errno));
      if (!exited) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        reap(0);
      }
      reg.reset();
      for (int* fd : {&wake, &pidfd, &in_fd, &out.fd, &err.fd}) closeFd(*fd);
      return Unexpected(std::move(failed));
    }
    // Any event counts, a hang-up included: drain first takes what is still in the pipe and then
    // sees the end.
    if (i_out >= 0 && fds[i_out].revents != 0 && !out.drain()) closeFd(out.fd);
    if (i_err >= 0 && fds[i_err].revents != 0 && !err.drain()) closeFd(err.fd);
    if (i_in >= 0 && fds[i_in].revents != 0) {
      if (fds[i_in].revents & (POLLERR | POLLHUP)) {
        closeFd(in_fd);  // the child closed its standard input
      } else {
        // At most 65536 bytes a round, so that output and deadlines get their turn between writes.
        ssize_t w = writeNoSigpipe(in_fd, pending.data(), std::min<size_t>(pending.size(), 65536));
        if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) closeFd(in_fd);
      }
    }
    if (i_pid >= 0 && fds[i_pid].revents != 0) reap(WNOHANG);
  }
  // Whatever the loop ended with, the child is reaped before we return.
  if (!exited) reap(0);
  // Goes before wake is closed: the callback writes to that descriptor number, which could soon
  // name another file.
  reg.reset();
  closeFd(wake);
  closeFd(pidfd);
  closeFd(in_fd);
  // Still open when wait_delay ran out: take what has arrived and stop listening.
  if (out.fd >= 0) {
    out.drain();
    closeFd(out.fd);
  }
  if (err.fd >= 0) {
    err.drain();
    closeFd(err.fd);
  }
  // Measured to the child's end, so time spent waiting for leftover output is not counted.
  result.duration = std::chrono::duration_cast<Duration>(exit_time - start);
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace qmhub
