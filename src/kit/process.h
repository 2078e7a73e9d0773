#pragma once

// Running child processes: a one-shot runner (Run) that captures output,
// feeds standard input and ends the child at its time-out or when its context
// ends, plus the lower pieces it is made of (program look-up on PATH, the
// child's environment, the spawn itself) that the supervisor shares.
//
// Children never go through a shell unless asked (RunOptions::use_shell), run
// in a process group of their own, start with default signal handling and an
// empty signal mask, and inherit no descriptors but 0, 1 and 2.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"

namespace qmhub {

// The program named no file on the search path. Errors carrying it read
// `exec: "foo": executable file not found in $PATH`.
inline const Sentinel kErrProgramNotFound{"process: executable file not found in $PATH"};
// The child was killed because its time-out or its context's deadline passed.
inline const Sentinel kErrProcessTimeout{"process: timed out"};
// The child was killed because its context was cancelled.
inline const Sentinel kErrProcessCanceled{"process: canceled"};
// Causes of RunResult::Err for a child that did not succeed on its own.
inline const Sentinel kErrProcessExitStatus{"process: non-zero exit status"};
inline const Sentinel kErrProcessSignaled{"process: ended by a signal"};

struct RunOptions {
  // A name looked up on the search path, or a path (containing '/') used as
  // it is. With use_shell, the shell script instead.
  std::string program;
  // The arguments after argv[0] (argv[0] is `program` as given). With
  // use_shell they become $1, $2, ... of the script ($0 is "sh").
  std::vector<std::string> args;
  // The child's whole environment as "KEY=value" entries; unset: the
  // server's own environment.
  std::optional<std::vector<std::string>> env;
  // "KEY=value" entries put on top of the above, replacing same-named ones.
  std::vector<std::string> extra_env;
  // Working directory of the child; empty: the server's.
  std::string dir;
  // Text fed to the child's standard input, which is then closed; unset:
  // standard input is /dev/null.
  std::optional<std::string> stdin_data;
  // Time allowed from the start; zero or negative: only the context limits it.
  Duration timeout{0};
  // At most this many bytes of each output stream are kept; the rest is read
  // and dropped, and the stream is marked truncated.
  std::size_t max_output_bytes = std::size_t{16} << 20;
  // Standard error goes into stdout_data, interleaved in the order written.
  bool combine_output = false;
  // Run `program` as a script of /bin/sh -c. Only for trusted script text:
  // never build it from outside input.
  bool use_shell = false;
  // After the child has ended, how long to keep reading output that its own
  // children (holding the pipes open) may still write before giving up.
  Duration wait_delay{kSecond};
  // Ask the kernel to SIGKILL the child when the calling thread ends (see
  // SpawnSpec::parent_death_signal). Off by default: a host tool half-way
  // through a change is usually better left to finish.
  bool kill_on_parent_death = false;
};

struct RunResult {
  pid_t pid = 0;
  // The exit status (0..255) when the child exited, -1 when a signal ended it.
  int exit_code = -1;
  // The signal that ended the child, 0 when it exited.
  int signal = 0;
  std::string stdout_data;
  std::string stderr_data;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  // The child was killed (SIGKILL to its whole process group) because the
  // time-out or the context deadline passed, or because the context was
  // cancelled; kill_reason then holds kErrProcessTimeout or
  // kErrProcessCanceled (wrapping the context's error when it was the cause).
  bool timed_out = false;
  bool canceled = false;
  Error kill_reason;
  // From the start to the reaping of the child.
  Duration duration{0};

  // Exited with status 0 on its own.
  bool Success() const { return exit_code == 0 && !timed_out && !canceled; }
  // "exit status 3", "signal: killed".
  std::string ExitText() const;
  // Empty on success; else kill_reason, or `exit status 3` (wrapping
  // kErrProcessExitStatus), or `signal: terminated` (kErrProcessSignaled).
  Error Err() const;
};

// Runs the program to its end and reaps it.
//
// The error side means no child ran to an end: the program was not found
// (kErrProgramNotFound), could not be started ("fork/exec /bin/x: permission
// denied", "chdir /nope: no such file or directory"), or the context was
// already done (wrapping kErrCanceled or kErrDeadlineExceeded).
//
// A child that ran is always a result, however it ended: a non-zero exit and
// a signal are facts of the result, and so is a kill at the time-out or at
// the end of the context, which sets timed_out or canceled and kill_reason.
// Callers that only care about success use `r->Err()`.
Result<RunResult> Run(const Context& ctx, const RunOptions& opts);

// The file that `name` runs: a name containing '/' is checked as it is;
// otherwise each absolute directory of `path` (the server's PATH when unset)
// is tried in order. Relative entries ("", ".") are skipped, so the current
// directory is never searched by accident.
// Errors: `exec: "foo": executable file not found in $PATH`
// (kErrProgramNotFound); `exec: "/x/foo": stat /x/foo: no such file or
// directory`; `exec: "/x/dir": permission denied`.
Result<std::string> LookPath(std::string_view name,
                             std::optional<std::string_view> path = std::nullopt);

// ---- pieces shared with the supervisor ----

// The environment a child gets: `env` (or the server's environment) with
// `extra` entries replacing same-named ones and appended otherwise.
std::vector<std::string> ChildEnvironment(const std::optional<std::vector<std::string>>& env,
                                          const std::vector<std::string>& extra);

// LookPath for a child with environment `child_env`: its PATH when it has
// one, else the server's. A relative path containing '/' is checked relative
// to `dir` when given (the child starts there).
Result<std::string> ResolveProgram(std::string_view program,
                                   const std::vector<std::string>& child_env,
                                   std::string_view dir = {});

struct SpawnSpec {
  std::string path;               // the file to execute (already resolved)
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> envp;  // the whole environment
  std::string dir;                // empty: inherit
  // Descriptors that become 0, 1 and 2 in the child; -1: /dev/null. They
  // may be the same descriptor. The caller keeps and closes its copies.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // The child leads a new process group (its pgid is its pid), so the whole
  // group can be signalled with kill(-pid, sig).
  bool new_process_group = true;
  // When non-zero, the kernel sends this signal to the child when the
  // *thread* that called SpawnChild ends (PR_SET_PDEATHSIG follows the
  // forking thread, not the process). The caller must therefore spawn from
  // a thread that lives as long as the child. A parent that died before the
  // setting took effect is detected in the child, which then exits at once.
  int parent_death_signal = 0;
};

// Forks and executes. Returns once the child has executed the program (or
// failed to, in which case it has been reaped and the error says why). The
// caller owns the child: it must reap it with waitpid.
Result<pid_t> SpawnChild(const SpawnSpec& spec);

// "exit status 3", "signal: killed" for a waitpid status.
std::string WaitStatusText(int wait_status);

}  // namespace qmhub
