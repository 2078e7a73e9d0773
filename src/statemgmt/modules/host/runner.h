#pragma once

// The host command runner of the state modules: one program run to its end
// over the kit's Run, found on the host's search path, killed with its whole
// process group when the context ends.
//
//   auto out = host::RunCommand(ctx, *h, "useradd", {"-m", "app"});
//   // failure: `useradd -m app: exit 9: useradd: user 'app' already exists`

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "statemgmt/modules/host/host.h"

namespace qmhub::statemgmt::host {

struct Command {
  std::string program{};
  std::vector<std::string> args{};
  // "KEY=value" entries put on top of the server's environment.
  std::vector<std::string> extra_env{};
  // Fed to standard input; unset: /dev/null.
  std::optional<std::string> stdin_data{};
  // Queries read standard output alone (standard error is then dropped from
  // the answer but still shown in a failure); otherwise both are captured
  // together, in the order written.
  bool stdout_only = false;
};

// The output (untrimmed) of a program that exited 0. A non-zero exit, a
// signal (exit -1) or a kill at the end of the context fails with
// "<program> <args joined by blanks>: exit <code>: <output trimmed>"; a
// program that could not be found or started with
// "<program> <args>: <cause>", the cause kept.
Result<std::string> RunCommand(const Context& ctx, const Host& host, const Command& cmd);

// The same with combined output: RunCommand(ctx, host, "id", {"-u"}).
Result<std::string> RunCommand(const Context& ctx, const Host& host, std::string_view program,
                               std::vector<std::string> args);

}  // namespace qmhub::statemgmt::host
