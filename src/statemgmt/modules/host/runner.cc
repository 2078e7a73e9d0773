/*
 * Runs host programs for the modules and turns their results into output or an error. RunAction
 * goes through RunCommand, which goes through Execute, where the program is looked up, given a
 * filtered copy of the server's environment and run. Names passed to HideFromChildren are shared
 * by the whole process and affect children started afterwards, so they must be registered before
 * the first command that should not see them.
 */
#include "statemgmt/modules/host/runner.h"

#include <mutex>
#include <set>

#include "kit/process.h"
#include "kit/text.h"

extern char** environ;

namespace qmhub::statemgmt::host {

namespace {

constexpr std::string_view kServerPrefix = "QMHUB_";

// Text for error messages, not for a shell: arguments are joined without quoting, so ["a b"] and
// ["a", "b"] look alike.
std::string commandLine(const Command& cmd) {
  std::string line = cmd.program;
  line += ' ';
  for (size_t i = 0; i < cmd.args.size(); ++i) {
    if (i > 0) line += ' ';
    line += cmd.args[i];
  }
  return line;
}

struct HiddenNames {
  std::mutex mu;
  std::set<std::string, std::less<>> names;
};

HiddenNames& hidden() {
  // Never deleted, so it stays usable while other static objects are being destroyed at exit.
  static HiddenNames* h = new HiddenNames;
  return *h;
}

}  // namespace

void HideFromChildren(std::string name) {
  if (name.empty()) return;
  HiddenNames& h = hidden();
  std::lock_guard lk(h.mu);
  h.names.insert(std::move(name));
}

std::vector<std::string> ChildEnvironment() {
  std::set<std::string, std::less<>> names;
  {
    HiddenNames& h = hidden();
    std::lock_guard lk(h.mu);
    // Copied so that the lock is not held during the walk over the environment.
    names = h.names;
  }
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // The key ends at the first '='; an entry without one counts as a key whole. "QMHUB_X=1" is
    // dropped by its prefix, while "PATH=/bin" stays unless PATH was hidden.
    std::string_view key = entry.substr(0, entry.find('='));
    if (key.starts_with(kServerPrefix) || names.contains(key)) continue;
    out.emplace_back(entry);
  }
  return out;
}

CommandOutcome Execute(const Context& ctx, const Host& host, const Command& cmd) {
  CommandOutcome out;
  auto path =
      LookPath(cmd.program, host.path ? std::optional<std::string_view>(*host.path) : std::nullopt);
  if (!path) {
    out.err = Errorf("{}: {}", commandLine(cmd), path.error());
    return out;
  }

  RunOptions opts;
  opts.program = *path;
  opts.args = cmd.args;
  opts.env = ChildEnvironment();
  // Passed beside the filtered environment, so the hiding rules above are not applied to what a
  // command sets itself.
  opts.extra_env = cmd.extra_env;
  opts.stdin_data = cmd.stdin_data;
  opts.combine_output = cmd.capture == Capture::kCombined;
  opts.max_output_bytes = cmd.max_output_bytes;
  auto r = Run(ctx, opts);
  if (!r) {
    out.err = Errorf("{}: {}", commandLine(cmd), r.error());
    return out;
  }
  // A child that was killed, timed out or was canceled has no exit code of its own and reports -1.
  // If the program was not found or Run failed, exit_code is left as it was, which tells the two
  // cases apart.
  out.exit_code = r->signal != 0 || r->timed_out || r->canceled ? -1 : r->exit_code;
  if (r->Success()) {
    // Cut-off output is an error even after success, because a caller parsing it would take a part
    // for the whole.
    if (r->stdout_truncated) {
      out.err = Errorf("{}: output exceeds {} bytes", commandLine(cmd), cmd.max_output_bytes);
      return out;
    }
    out.output = std::move(r->stdout_data);
    return out;
  }
  std::string text;
  switch (cmd.capture) {
    case Capture::kCombined:
      // Copied, not moved, because stdout_data may still be handed out below when
      // output_with_error is set.
      text = r->stdout_data;
      break;
    case Capture::kStdout:
      text = r->stdout_data;
      if (!r->stderr_data.empty()) {
        if (!text.empty()) text += '\n';
        text += r->stderr_data;
      }
      break;
    case Capture::kStdoutErrApart:
      text = r->stderr_data;
      break;
  }
  out.err = Errorf("{}: exit {}: {}", commandLine(cmd), *out.exit_code, TrimSpace(text));
  if (cmd.output_with_error) out.output = std::move(r->stdout_data);
  return out;
}

Result<std::string> RunCommand(const Context& ctx, const Host& host, const Command& cmd) {
  CommandOutcome out = Execute(ctx, host, cmd);
  // Output that came with an error is dropped here; a caller that wants both has to use Execute.
  if (!out.ok()) return Unexpected(std::move(out.err));
  return std::move(out.output);
}

Result<std::string> RunCommand(const Context& ctx, const Host& host, std::string_view program,
                               std::vector<std::string> args) {
  Command cmd;
  cmd.program = std::string(program);
  cmd.args = std::move(args);
  return RunCommand(ctx, host, cmd);
}

Status RunAction(const Context& ctx, const Host& host, const Command& cmd) {
  auto out = RunCommand(ctx, host, cmd);
  if (!out) return Unexpected(out.error());
  return Ok();
}

Status RunAction(const Context& ctx, const Host& host, std::string_view program,
                 std::vector<std::string> args) {
  auto out = RunCommand(ctx, host, program, std::move(args));
  if (!out) return Unexpected(out.error());
  return Ok();
}

Status RefuseOptionLike(std::string_view what, std::string_view value) {
  // A leading '-' would let the called program read the value as an option: "-rf" is refused,
  // while "a-b" and an empty value pass.
  if (!value.starts_with('-')) return Ok();
  return Unexpected(Errorf("invalid {} {} (must not begin with '-')", what, Quote(value)));
}

}  // namespace qmhub::statemgmt::host
