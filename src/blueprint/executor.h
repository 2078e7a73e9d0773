#pragma once

// The blueprint executor: applies one loaded manifest to the server's own
// host. An apply resolves secret references among the inputs, resolves the
// parameters and the features, runs the pre_apply hooks, chooses, renders,
// parses, filters, namespaces and orders the entrypoint state file, hands
// the declarations to the state runner, runs the post_apply hooks, renders
// the outputs and records the run. Rollback replays a recorded run through
// the manifest's rollback entrypoint as the blueprint directory holds it now.
//
//   Executor ex{.StateRunner = NewEngineStateRunner(statemgmt::NewRunner(&registry)),
//               .Hooks = NewRunbookHookRunner(runbook_executor),
//               .Store = NewMemoryAppliedStore()};
//   auto [result, err] = ex.Apply(ctx, manifest, {.Inputs = {{"port", "8443"}}});
//
// An Executor is configuration only and keeps no state between calls, so
// one serves every apply of the process at once. Nothing serialises applies:
// two applies running together may race on the same files of the host.
// Nothing that a run already changed is undone when it fails.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blueprint/hooks.h"
#include "blueprint/manifest.h"
#include "blueprint/params.h"
#include "blueprint/render.h"
#include "blueprint/store.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"
#include "logging/logger.h"
#include "statemgmt/declaration.h"
#include "statemgmt/runner.h"

namespace qmhub::blueprint {

// Runs ordered declarations; a report whenever there is no error.
class StateRunner {
 public:
  virtual ~StateRunner() = default;
  virtual Result<statemgmt::RunReport> Run(const Context& ctx,
                                           const std::vector<statemgmt::DeclarationPtr>& decls) = 0;
};

// The state engine's runner; its report is dropped when the run fails.
std::shared_ptr<StateRunner> NewEngineStateRunner(statemgmt::Runner runner);

// A runner as a function that may give no report; no report and no error
// count as a run without declarations.
using MaybeReportFn = std::function<std::pair<std::optional<statemgmt::RunReport>, Error>(
    const Context&, const std::vector<statemgmt::DeclarationPtr>&)>;
std::shared_ptr<StateRunner> StateRunnerFunc(MaybeReportFn fn);

class SecretResolver {
 public:
  virtual ~SecretResolver() = default;
  // ref is the whole reference, "secret://" included.
  virtual Result<std::string> ResolveSecret(const Context& ctx, std::string_view ref) = 0;
};

// Whether an input is a secret reference: it begins with "secret://".
bool IsSecretRef(std::string_view text);

struct ApplyOptions {
  blueprint::Inputs Inputs{};
  std::vector<std::string> Enable{};
  std::vector<std::string> Disable{};
  // The namespace; empty for none.
  std::string As{};
  // Empty for the default entrypoint, "rollback", or a named one.
  std::string Entrypoint{};
};

struct ApplyResult {
  std::string RunID{};
  statemgmt::RunReport Report{};
  // Absent when the manifest declares no outputs.
  std::optional<std::map<std::string, std::string>> Outputs{};
  // "succeeded" or "failed".
  std::string Status{};
};

// What Apply and Rollback give: a result, an error, or, when the run counted
// failed declarations without an error, both.
struct ApplyOutcome {
  std::optional<ApplyResult> Result{};
  qmhub::Error Error{};
  bool ok() const { return Error.empty(); }
};

struct Executor {
  // Absent: every apply and roll-back fails with kErrNoStateRunner.
  std::shared_ptr<blueprint::StateRunner> StateRunner{};
  // Absent: a secret reference among the inputs fails the apply.
  std::shared_ptr<SecretResolver> Secrets{};
  // Absent: a manifest that declares hooks fails; others are unaffected.
  std::shared_ptr<HookRunner> Hooks{};
  // Absent: runs go to a fresh in-memory store each time and are lost.
  std::shared_ptr<AppliedStore> Store{};
  // Absent: the system clock.
  std::function<Time()> Clock{};
  // Absent: random UUIDs (version 4).
  std::function<std::string()> NewID{};
  // Absent: nothing is logged. Present: a feature's `states` id that names no
  // declaration of the rendered entrypoint is logged as a warning
  // "blueprint: feature state matches no declaration" (the feature cannot
  // switch it off).
  std::optional<logging::Logger> Log{};

  ApplyOutcome Apply(const Context& ctx, const Manifest& m, const ApplyOptions& opts) const;
  // Nothing in the server calls it.
  ApplyOutcome Rollback(const Context& ctx, std::string_view run_id) const;

  // ---- the steps ----
  struct EntrypointRun {
    statemgmt::RunReport Report{};
    std::string Path{};  // empty when no entrypoint could be chosen
    qmhub::Error Error{};
  };
  EntrypointRun runEntrypoint(const Context& ctx, const Manifest& m, std::string_view selector,
                              const FeatureMap& features, std::string_view ns,
                              const Dynamic::Map& values) const;
  Status runHooks(const Context& ctx, const Manifest& m, std::string_view phase,
                  const std::vector<std::string>& names, const Dynamic::Map& values,
                  const FeatureMap& features, std::string_view ns) const;
  Result<Inputs> substituteSecrets(const Context& ctx, const Manifest& m,
                                   const Inputs& inputs) const;
  Result<std::optional<std::map<std::string, std::string>>> renderOutputs(
      const Manifest& m, const Dynamic::Map& values, const FeatureMap& features) const;

  std::shared_ptr<AppliedStore> store() const;
  Time now() const;
  std::string newID() const;
};

}  // namespace qmhub::blueprint
