#include "statemgmt/modules/host/runner.h"

#include "kit/process.h"
#include "kit/text.h"

namespace qmhub::statemgmt::host {

namespace {

std::string commandLine(const Command& cmd) {
  std::string line = cmd.program;
  line += ' ';
  for (size_t i = 0; i < cmd.args.size(); ++i) {
    if (i > 0) line += ' ';
    line += cmd.args[i];
  }
  return line;
}

}  // namespace

Result<std::string> RunCommand(const Context& ctx, const Host& host, const Command& cmd) {
  auto path = LookPath(cmd.program, host.path ? std::optional<std::string_view>(*host.path)
                                              : std::nullopt);
  if (!path) return Unexpected(Errorf("{}: {}", commandLine(cmd), path.error()));

  RunOptions opts;
  opts.program = *path;
  opts.args = cmd.args;
  opts.extra_env = cmd.extra_env;
  opts.stdin_data = cmd.stdin_data;
  opts.combine_output = !cmd.stdout_only;
  auto r = Run(ctx, opts);
  if (!r) return Unexpected(Errorf("{}: {}", commandLine(cmd), r.error()));
  if (!r->Success()) {
    std::string out = r->stdout_data;
    if (cmd.stdout_only && !r->stderr_data.empty()) {
      if (!out.empty()) out += '\n';
      out += r->stderr_data;
    }
    int code = r->signal != 0 || r->timed_out || r->canceled ? -1 : r->exit_code;
    return Unexpected(Errorf("{}: exit {}: {}", commandLine(cmd), code, TrimSpace(out)));
  }
  return std::move(r->stdout_data);
}

Result<std::string> RunCommand(const Context& ctx, const Host& host, std::string_view program,
                               std::vector<std::string> args) {
  Command cmd;
  cmd.program = std::string(program);
  cmd.args = std::move(args);
  return RunCommand(ctx, host, cmd);
}

}  // namespace qmhub::statemgmt::host
