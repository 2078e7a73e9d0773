#pragma once

// The command line of qmhub-server: one root command, no subcommands.

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"

namespace qmhub::cli {

inline const char kConfigFlagHelp[] = "path to YAML config file (QMHUB_-prefixed env vars overlay)";

// What the run step hands to the server: the signal-driven run context, the
// configuration path given by --config (empty: defaults and environment only)
// and the command's standard output.
struct RunRequest {
  Context ctx;
  std::string config_path;
  std::FILE* out = stdout;
};
using RunFunc = std::function<Status(const RunRequest&)>;

struct Options {
  std::string Name;   // required
  std::string Short;
  std::string Long;
  RunFunc Run;        // required
};

class Command {
 public:
  virtual ~Command() = default;
  // Parses args (without the program name) and runs. Version and help print
  // to out and succeed. Errors are returned, never printed.
  virtual Status Execute(const std::vector<std::string>& args, std::FILE* out) = 0;
  virtual const std::string& VersionText() const = 0;
};

// Builds the root command. A missing Name or Run is a programming error of the
// caller and stops the process.
std::unique_ptr<Command> RootCommand(Options opts);

// The process entry: runs the command and maps an error to "error: <msg>" on
// stderr with exit status 1.
int Main(Command& cmd, int argc, char** argv);

}  // namespace qmhub::cli
