#pragma once

// The built-in runbook step types and their collaborators.
//
//   steps::Deps deps;                       // every collaborator optional
//   deps.Command = std::make_shared<MyRunner>();
//   steps::RegisterAll(*registry, deps);    // noop, fail, wait, command,
//                                           // script, state, api,
//                                           // notification, query
//
// noop, fail and wait need nothing; api uses the shared HTTP client when
// no HTTPClient is given; command, script, state, notification and query
// fail every attempt with "steps: step type not configured: <type>" while
// their collaborator is absent. Each step reads its rendered configuration
// through the cfg readers below, which check the kinds of values and name
// them in their messages by the dynamic value's kind names (%T).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpclient/client.h"
#include "kit/context.h"
#include "kit/dynamic.h"
#include "kit/error.h"
#include "kit/time.h"
#include "runbook/executor.h"

namespace qmhub::runbook::steps {

inline const Sentinel kErrStepTypeNotConfigured{"steps: step type not configured"};
inline const Sentinel kErrInvalidStepConfig{"steps: invalid step config"};

// The api step keeps at most this much of an answer's body.
inline constexpr size_t kMaxAPIBody = 1 << 20;

struct CommandRequest {
  std::string Command;  // the program
  std::vector<std::string> Args;
  // Extra environment variables.
  std::map<std::string, std::string> Env;
  // Empty: the runner's choice.
  std::string WorkingDir;
  // Always empty from the built-in steps.
  std::string Stdin;
  // Zero: none.
  Duration Timeout{0};
};

struct CommandResult {
  int64_t ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
};

// Runs a program. An error means it did not run; a non-zero exit code is a
// result.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual Result<CommandResult> Run(const Context& ctx, const CommandRequest& req) = 0;
};

struct StateRequest {
  std::string Source;  // a state document
};

struct StateResult {
  int64_t Changed = 0;
  int64_t Failed = 0;  // declarations that failed
  std::string Summary;
};

class StateApplier {
 public:
  virtual ~StateApplier() = default;
  virtual Result<StateResult> Apply(const Context& ctx, const StateRequest& req) = 0;
};

// A plain HTTP client: one request, its answer. The request's time limit
// and cancellation come from ctx.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual Result<httpclient::Response> Do(const Context& ctx, const httpclient::Request& req) = 0;
};

struct Notification {
  std::string Channel;
  std::string Message;
  std::string Severity;
  Dynamic::Map Fields;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual qmhub::Status Notify(const Context& ctx, const Notification& n) = 0;
};

class Querier {
 public:
  virtual ~Querier() = default;
  // The rows the query gave, each a mapping of column to value.
  virtual Result<std::vector<Dynamic::Map>> Query(const Context& ctx, const std::string& query,
                                                  const Dynamic::List& args) = 0;
};

// The collaborators of the built-in steps; every one may be absent. They
// are shared by every execution that uses the registry.
struct Deps {
  std::shared_ptr<CommandRunner> Command;  // command, script
  std::shared_ptr<StateApplier> State;     // state
  std::shared_ptr<HTTPClient> HTTP;        // api; absent: the shared client
  std::shared_ptr<runbook::steps::Notifier> Notifier;  // notification
  std::shared_ptr<runbook::steps::Querier> Querier;    // query
  std::function<Time()> Clock;             // read by no built-in step
  SleepFn Sleep;                           // wait; absent: ContextSleep

  qmhub::Status sleep(const Context& ctx, Duration d) const;
};

// Registers the nine types, each with its own copy of deps.
qmhub::Status RegisterAll(Registry& registry, const Deps& deps);

// ---- configuration readers; every error wraps kErrInvalidStepConfig ----

// Absent: "%q is required"; not a text: "%q must be a string, got %T".
Result<std::string> cfgString(const Dynamic::Map& cfg, std::string_view key);
// Absent: none. Not a list: "%q must be a list"; an element that is not a
// text: "%q[%d] must be a string, got %T".
Result<std::optional<std::vector<std::string>>> cfgStringSlice(const Dynamic::Map& cfg,
                                                               std::string_view key);
// Absent: none. Not a map: "%q must be a map"; a value that is not a text:
// "%q[%q] must be a string, got %T".
Result<std::optional<std::map<std::string, std::string>>> cfgStringMap(const Dynamic::Map& cfg,
                                                                       std::string_view key);
// Absent, not a text or empty: zero. Unparsable: "%q is not a valid
// duration: %v".
Result<Duration> cfgDurationOpt(const Dynamic::Map& cfg, std::string_view key);

// Runs a command through the runner and gives exit_code, stdout and stderr;
// a non-zero exit fails with "steps: command exited %d: %s".
Result<StepOutput> runCommand(const Context& ctx, CommandRunner& runner, std::string command,
                              std::vector<std::string> args,
                              std::map<std::string, std::string> env, std::string working_dir,
                              std::string stdin_text, Duration timeout);

}  // namespace qmhub::runbook::steps
