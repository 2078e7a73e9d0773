/*
 * Parses the process arguments, loads the configuration, builds the logger and hands all of it to
 * the run function supplied in Options. RootCommand checks those options and wraps them in a
 * RootCmd, then Main feeds it argv and turns the returned Status into an exit code. Errors of a
 * run travel up as values, so Main is the one place that prints them.
 */
#include "app/cli.h"

#include <cstdlib>
#include <iostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "app/signals.h"
#include "config/config.h"
#include "http/http.h"
#include "version/version.h"

namespace qmhub::cli {

namespace {

class RootCmd final : public Command {
 public:
  // The text is built from opts_.Name, since the parameter opts is already moved from when the
  // body runs.
  explicit RootCmd(Options opts) : opts_(std::move(opts)) {
    version_text_ = fmt::format("{} {}\ncommit: {}\nbuilt:  {}\n", opts_.Name, version::Version,
                                version::GitCommit, version::BuildDate);
  }

  const std::string& VersionText() const override { return version_text_; }

  Status Execute(const std::vector<std::string>& args, std::FILE* out) override {
    CLI::App app(opts_.Long.empty() ? opts_.Short : opts_.Short + "\n\n" + opts_.Long, opts_.Name);
    std::string config_path;
    std::vector<std::string> positional;  // accepted and ignored
    bool version = false;
    app.set_help_flag("-h,--help", "help for " + opts_.Name);
    app.add_flag("-v,--version", version, "version for " + opts_.Name);
    app.add_option("--config", config_path, kConfigFlagHelp);
    // The empty group hides this catch-all from the help text, and expected(0, -1) accepts none or
    // many words.
    app.add_option("args", positional)->expected(0, -1)->group("");
    app.allow_windows_style_options(false);

    // CLI11 wants argv order reversed when given a vector.
    std::vector<std::string> rev(args.rbegin(), args.rend());
    // CallForHelp derives from ParseError, so its handler has to come first; otherwise --help
    // would come back as an error.
    try {
      app.parse(rev);
    } catch (const CLI::CallForHelp&) {
      std::fputs(app.help().c_str(), out);
      return Ok();
    } catch (const CLI::ParseError& e) {
      return Unexpected(Error(e.what()));
    }
    // Tested after the whole line has parsed, so -h wins over -v, and an unknown flag next to -v
    // is still an error.
    if (version) {
      std::fputs(version_text_.c_str(), out);
      return Ok();
    }
    return runStep(config_path, out);
  }

 private:
  Status runStep(const std::string& config_path, std::FILE* out) {
    auto cfg = config::Load(config_path);
    if (!cfg) return Unexpected(Wrap(cfg.error(), "config"));
    auto logger = logging::New(cfg->Logging.Level, cfg->Logging.Format, logging::FileWriter(out));
    if (!logger) return Unexpected(Wrap(logger.error(), "logger"));
    // From here the first SIGINT or SIGTERM cancels the run; later ones are
    // swallowed until the registration is released at the end of this scope.
    app::SignalContext sig(Context::Background());
    const Context run_ctx = logging::WithCorrelationID(sig.ctx(), logging::NewCorrelationID());
    logger->Info(run_ctx, "starting", logging::Str("binary", opts_.Name),
                 logging::Str("version", version::Version),
                 logging::Str("commit", version::GitCommit), logging::Str("mode", cfg->Mode));
    // The request points at cfg in this stack frame, and run_ctx hangs on sig here too: Run must
    // be finished with both when it returns.
    RunRequest req{run_ctx, &*cfg, config_path, out, *logger};
    // The status is kept so that "stopped" is logged for a failed run as well.
    Status st = opts_.Run(req);
    logger->Info(run_ctx, "stopped", logging::Str("binary", opts_.Name));
    return st;
  }

  Options opts_;
  std::string version_text_;
};

}  // namespace

std::unique_ptr<Command> RootCommand(Options opts) {
  if (opts.Name.empty()) {
    std::fputs("cli.RootCommand: Name is required\n", stderr);
    std::abort();
  }
  if (!opts.Run) {
    std::fputs("cli.RootCommand: Run is required\n", stderr);
    std::abort();
  }
  return std::make_unique<RootCmd>(std::move(opts));
}

int Main(Command& cmd, int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Status st = cmd.Execute(args, stdout);
  // Flushed before the error line, so output and error keep their order when both streams share a
  // destination.
  std::fflush(stdout);
  if (!st) {
    std::fprintf(stderr, "error: %s\n", st.error().message().c_str());
    if (Is(st.error(), http::kErrRequestsStillRunning)) {
      // Handlers that outlived the shutdown still run on their threads: the
      // process ends here, without the exit-time teardown they might meet.
      std::fflush(nullptr);
      // _Exit writes out no stdio buffers, hence the flush of all streams just before it.
      std::_Exit(1);
    }
    return 1;
  }
  return 0;
}

}  // namespace qmhub::cli
