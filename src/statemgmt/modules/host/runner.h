#pragma once

// The host command runner of the state modules: one program run to its end
// over the kit's Run, found on the host's search path, killed with its whole
// process group when the context ends.
//
//   auto out = host::RunCommand(ctx, *h, "useradd", {"-m", "app"});
//   // failure: `useradd -m app: exit 9: useradd: user 'app' already exists`
//
// The modules differ in what they capture and hand back; a Command names
// its policy:
//   combined (the default)   both streams together, in the order written
//   input                    the same, with stdin_data fed to the child
//   Capture::kStdout         standard output; a failure shows both streams
//   Capture::kStdoutErrApart standard output; a failure shows standard error
//   output_with_error        a failure also hands back the captured output
//
// Children get the server's environment without the variables that hold
// the server's own settings and secrets (every QMHUB_* variable and those
// named by HideFromChildren), then the command's extra_env on top.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "statemgmt/modules/host/host.h"

namespace qmhub::statemgmt::host {

enum class Capture {
  kCombined,
  kStdout,
  kStdoutErrApart,
};

// The most output a command may give; more is an error, never a cut answer.
inline constexpr std::size_t kMaxCommandOutput = std::size_t{16} << 20;

struct Command {
  std::string program{};
  std::vector<std::string> args{};
  // "KEY=value" entries put on top of the child's environment.
  std::vector<std::string> extra_env{};
  // Fed to standard input; unset: /dev/null.
  std::optional<std::string> stdin_data{};
  Capture capture = Capture::kCombined;
  // A failure keeps the captured output (untrimmed) in CommandOutcome::output.
  bool output_with_error = false;
  std::size_t max_output_bytes = kMaxCommandOutput;
};

struct CommandOutcome {
  // The captured output of a success; after a failure empty, or the
  // captured output with output_with_error.
  std::string output;
  // Empty on success. A non-zero exit, a signal (exit -1) or a kill at the
  // end of the context: "<program> <args joined by blanks>: exit <code>:
  // <failure text trimmed>"; a program that could not be found or started:
  // "<program> <args>: <cause>", the cause kept; output past the limit:
  // "<program> <args>: output exceeds <n> bytes".
  Error err;
  // The exit status (0..255) of a child that ran to its end, -1 when a
  // signal ended it; unset when none ran.
  std::optional<int> exit_code;

  bool ok() const { return err.empty(); }
};

CommandOutcome Execute(const Context& ctx, const Host& host, const Command& cmd);

// Execute's output, or its error.
Result<std::string> RunCommand(const Context& ctx, const Host& host, const Command& cmd);

// The same with combined output: RunCommand(ctx, host, "id", {"-u"}).
Result<std::string> RunCommand(const Context& ctx, const Host& host, std::string_view program,
                               std::vector<std::string> args);

// The same for an action whose output matters only in its error:
// RunAction(ctx, host, "umount", {"/data"}).
Status RunAction(const Context& ctx, const Host& host, const Command& cmd);
Status RunAction(const Context& ctx, const Host& host, std::string_view program,
                 std::vector<std::string> args);

// Keeps the environment variable `name` from every child the modules start
// from now on (the start-up names the variable a master-key source reads).
void HideFromChildren(std::string name);

// The environment a child starts with: the server's own without the hidden
// variables, in the server's order.
std::vector<std::string> ChildEnvironment();

// A declared value that reaches a tool as an argument of its own must not
// begin with "-", where the tool would read it as an option
// ("--upload-pack=...", "-f /etc/shadow"). Modules call it from their
// validation: fails with "invalid <what> %q (must not begin with '-')".
Status RefuseOptionLike(std::string_view what, std::string_view value);

}  // namespace qmhub::statemgmt::host
