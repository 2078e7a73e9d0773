#pragma once

// The command line of qmhub-server: one root command, no subcommands.

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "logging/logger.h"

namespace qmhub::config {
struct Config;
}  // namespace qmhub::config

namespace qmhub::cli {

inline const char kConfigFlagHelp[] = "path to YAML config file (QMHUB_-prefixed env vars overlay)";

// What the run step hands to the server: the signal-driven run context, the
// configuration loaded from --config (empty path: defaults and environment
// only) and validated, the path it came from, and the command's standard
// output, and the logger built from the logging section. The run context
// carries the run's correlation id. The configuration outlives the run.
struct RunRequest {
  Context ctx;
  const config::Config* config = nullptr;  // never null in a run
  std::string config_path;
  std::FILE* out = stdout;
  logging::Logger logger;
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
  // Parses args (without the program name), loads the configuration and
  // runs. Version and help print to out and succeed without reading the
  // configuration; a configuration failure is returned as "config: <cause>".
  // Errors are returned, never printed.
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
