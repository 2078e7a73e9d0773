#pragma once

// Supervisor of one long-running child program that the server embeds (the
// message broker, the cluster store member): started in a process group of
// its own, killed by the kernel if the server dies, awaited until a readiness
// probe passes, its output handed line by line to a sink, and stopped by
// SIGTERM to the whole group, then SIGKILL once the stop deadline passes.
//
// Parent-death signal and threads: PR_SET_PDEATHSIG fires when the *thread*
// that forked the child ends, not the process. The supervisor therefore forks
// from a thread of its own that lives until the child has been reaped, so
// Start may be called from any thread, including one that ends right after.
//
// Threads: one owner thread (fork, wait, reap) and one reader thread (output
// lines) per started child. The log sink runs on the reader thread, the
// exit callback on the owner thread; neither is called with a lock held.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"

namespace qmhub {

inline const Sentinel kErrSupervisorExited{"supervisor: child exited before it was ready"};
inline const Sentinel kErrSupervisorNotReady{"supervisor: child not ready in time"};
inline const Sentinel kErrSupervisorKilled{"supervisor: child did not stop in time and was killed"};

// How a supervised child ended.
struct ExitInfo {
  pid_t pid = 0;
  int exit_code = -1;  // 0..255 when it exited, -1 when a signal ended it
  int signal = 0;      // the signal that ended it, 0 when it exited
  // "exit status 1", "signal: killed".
  std::string String() const;
};

struct SupervisorOptions {
  // Names the child in messages; defaults to the program's base name.
  std::string name;
  // A name looked up on the child's PATH, or a path.
  std::string program;
  std::vector<std::string> args;
  // The whole environment ("KEY=value"); unset: the server's.
  std::optional<std::vector<std::string>> env;
  // Entries put on top of the environment, replacing same-named ones.
  std::vector<std::string> extra_env;
  // Working directory; empty: the server's.
  std::string dir;
  // Readiness probe, called on Start's thread every probe_interval until it
  // returns true. Empty: the child counts as ready once it runs.
  std::function<bool()> ready;
  Duration ready_timeout{30 * kSecond};
  Duration probe_interval{100 * kMillisecond};
  // Receives each line of the child's standard output and standard error
  // (without the newline; very long lines arrive in pieces). Empty: output
  // is dropped. Either way the last tail_lines lines are kept for errors.
  std::function<void(std::string_view line)> log;
  std::size_t tail_lines = 20;
  // Grace between SIGTERM and SIGKILL for Stop() without a deadline.
  Duration stop_timeout{10 * kSecond};
  // Called once when the child has ended and been reaped, whatever the
  // cause. Runs on the owner thread; it must not call Stop or the
  // destructor of its supervisor.
  std::function<void(const ExitInfo&)> on_exit;
};

class Supervisor {
 public:
  // Fails when program is empty.
  static Result<std::unique_ptr<Supervisor>> New(SupervisorOptions opts);
  // Stops the child (stop_timeout) when it still runs.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Starts the child and waits until the probe passes. Fails, leaving no
  // child behind, when the program cannot be started, exits before it is
  // ready (the error names its exit status and its last output lines), is
  // not ready within ready_timeout (it is then killed), or ctx ends first.
  // Effective once: a second call fails.
  Status Start(const Context& ctx);

  // SIGTERM to the child's process group; SIGKILL to it once `deadline`
  // passes; returns after the child has been reaped and its output read.
  // Effective once; a no-op when the child was never started or has ended.
  // The child having to be killed is reported (kErrSupervisorKilled), though
  // it is gone either way.
  Status Stop(Context::Clock::time_point deadline);
  Status Stop();  // deadline: now + stop_timeout

  bool Running() const;
  // The running child's pid; 0 before it started and after it was reaped.
  pid_t Pid() const;
  // How the child ended, once it has.
  std::optional<ExitInfo> Exited() const;
  // Blocks until the child has ended or ctx is done.
  Result<ExitInfo> Wait(const Context& ctx) const;
  // The last lines of output (at most tail_lines).
  std::vector<std::string> LastLines() const;

  const std::string& name() const;

 private:
  struct Impl;
  explicit Supervisor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qmhub
