/*
 * Applies a blueprint's manifest to the system and rolls back an earlier run. Apply settles
 * secrets, parameters and features first, then runs the pre hooks, the entrypoint and the post
 * hooks, renders the outputs and saves an AppliedRun. Rollback starts from such a saved run,
 * reloads its manifest and sends the "rollback" entrypoint through the same runEntrypoint. The
 * declarations themselves are carried out by a StateRunner, for which two adapters are given here.
 */
#include "blueprint/executor.h"

#include <utility>

#include "kit/ids.h"
#include "kit/text.h"
#include "statemgmt/parser.h"
#include "statemgmt/resolver.h"

namespace qmhub::blueprint {

namespace {

// Adapts an engine that returns a report and an error together to the either-or Result of
// StateRunner. When there is an error the report is dropped.
class EngineStateRunner : public StateRunner {
 public:
  explicit EngineStateRunner(statemgmt::Runner runner) : runner_(std::move(runner)) {}
  Result<statemgmt::RunReport> Run(const Context& ctx,
                                   const std::vector<statemgmt::DeclarationPtr>& decls) override {
    auto [report, err] = runner_.Run(ctx, decls);
    if (!err.empty()) return Unexpected(std::move(err));
    return std::move(report);
  }

 private:
  statemgmt::Runner runner_;
};

class FuncStateRunner : public StateRunner {
 public:
  explicit FuncStateRunner(MaybeReportFn fn) : fn_(std::move(fn)) {}
  Result<statemgmt::RunReport> Run(const Context& ctx,
                                   const std::vector<statemgmt::DeclarationPtr>& decls) override {
    auto [report, err] = fn_(ctx, decls);
    if (!err.empty()) return Unexpected(std::move(err));
    // The function may return neither report nor error. That counts as a run without declarations,
    // and the mode is filled in so that the report still reads as an apply.
    if (!report) {
      statemgmt::RunReport empty;
      empty.Mode = std::string(statemgmt::kRunModeApply);
      return empty;
    }
    return std::move(*report);
  }

 private:
  MaybeReportFn fn_;
};

std::string failedCount(int64_t n) { return std::to_string(n); }

}  // namespace

std::shared_ptr<StateRunner> NewEngineStateRunner(statemgmt::Runner runner) {
  return std::make_shared<EngineStateRunner>(std::move(runner));
}

std::shared_ptr<StateRunner> StateRunnerFunc(MaybeReportFn fn) {
  return std::make_shared<FuncStateRunner>(std::move(fn));
}

bool IsSecretRef(std::string_view text) { return text.starts_with("secret://"); }

// Without a configured Store each call asks for a new memory store, so Apply and Rollback call
// this once and keep the pointer for the whole run.
std::shared_ptr<AppliedStore> Executor::store() const {
  if (Store != nullptr) return Store;
  return NewMemoryAppliedStore();
}

Time Executor::now() const { return Clock ? Clock() : Time::Now(); }

std::string Executor::newID() const { return NewID ? NewID() : NewUUIDv4(); }

// Works on a copy, so the caller's inputs keep their references. A value is replaced only if its
// parameter is declared with the source "secret" and the input is a reference; a literal value for
// such a parameter passes unchanged.
Result<Inputs> Executor::substituteSecrets(const Context& ctx, const Manifest& m,
                                           const Inputs& inputs) const {
  if (inputs.empty()) return inputs;
  Inputs out = inputs;
  for (const auto& [name, p] : m.Parameters) {
    if (p.Source != "secret") continue;
    auto it = out.find(name);
    if (it == out.end() || !IsSecretRef(it->second)) continue;
    // Checked only once a reference turns up, so blueprints without any can be applied with no
    // resolver set.
    if (Secrets == nullptr) {
      return Unexpected(Errorf("{} (parameter {})", kErrSecretResolverRequired, Quote(name)));
    }
    auto value = Secrets->ResolveSecret(ctx, it->second);
    if (!value) return Unexpected(value.error());
    it->second = std::move(*value);
  }
  return out;
}

// Runs the hooks in the order listed and stops at the first failure; the effects of the earlier
// ones stay. A missing hook runner matters only when the phase has hooks.
Status Executor::runHooks(const Context& ctx, const Manifest& m, std::string_view phase,
                          const std::vector<std::string>& names, const Dynamic::Map& values,
                          const FeatureMap& features, std::string_view ns) const {
  if (names.empty()) return Ok();
  if (Hooks == nullptr) return Unexpected(Errorf("{} ({})", kErrHookRunnerRequired, phase));
  for (const std::string& name : names) {
    HookContext hook{&m, std::string(phase), name, values, features, std::string(ns)};
    if (auto st = Hooks->RunHook(ctx, hook); !st) {
      return Unexpected(Errorf("blueprint: {} hook {}: {}", phase, Quote(name), st.error()));
    }
  }
  return Ok();
}

// Takes the entrypoint from its template to a report: render, parse, filter by feature, namespace,
// order, run. A failure at any step goes into Error, and nothing has been run on the system before
// the last one.
Executor::EntrypointRun Executor::runEntrypoint(const Context& ctx, const Manifest& m,
                                                std::string_view selector,
                                                const FeatureMap& features, std::string_view ns,
                                                const Dynamic::Map& values) const {
  EntrypointRun out;
  auto entry = resolveEntrypoint(m, selector);
  if (!entry) {
    out.Error = entry.error();
    return out;
  }
  // Set as soon as it is known, so that the record of a run that fails further on still names the
  // entrypoint.
  out.Path = entry->Path;
  auto text = RenderState(entry->Content, values, features);
  if (!text) {
    out.Error = text.error();
    return out;
  }
  auto parsed = statemgmt::Parse(*text);
  if (!parsed) {
    out.Error = Errorf("blueprint: parse entrypoint {}: {}", Quote(selector), parsed.error());
    return out;
  }
  if (Log) {
    // Looks at the file before filtering, since afterwards the states of disabled features could
    // be missing for a good reason. A mismatch is only logged.
    for (const auto& u : UnmatchedFeatureStates(*parsed, m)) {
      Log->Warn("blueprint: feature state matches no declaration",
                logging::Str("blueprint", m.Metadata.Name), logging::Str("entrypoint", entry->Path),
                logging::Str("feature", u.Feature), logging::Str("state", u.ID));
    }
  }
  statemgmt::StateFile file = FilterStateFile(*parsed, m, features);
  if (!ns.empty()) {
    auto namespaced = Namespace(file, ns);
    if (!namespaced) {
      out.Error = namespaced.error();
      return out;
    }
    file = std::move(*namespaced);
  }
  // Ordering comes last because it must see just the declarations that remain, under their final
  // names.
  auto ordered = statemgmt::Resolver().Resolve(file);
  if (!ordered) {
    out.Error = Errorf("blueprint: resolve entrypoint {}: {}", Quote(selector), ordered.error());
    return out;
  }
  auto report = StateRunner->Run(ctx, *ordered);
  if (!report) {
    out.Error = Errorf("blueprint: run entrypoint {}: {}", Quote(selector), report.error());
    return out;
  }
  out.Report = std::move(*report);
  return out;
}

// No declared outputs gives an empty optional, while outputs whose values are all empty give an
// empty map.
Result<std::optional<std::map<std::string, std::string>>> Executor::renderOutputs(
    const Manifest& m, const Dynamic::Map& values, const FeatureMap& features) const {
  if (m.Outputs.empty()) return std::optional<std::map<std::string, std::string>>();
  std::map<std::string, std::string> out;
  for (const auto& [name, spec] : m.Outputs) {
    if (spec.Value.empty()) continue;
    auto text = RenderState(spec.Value, values, features);
    if (!text) return Unexpected(Errorf("blueprint: render output {}: {}", Quote(name), text.error()));
    out.emplace(name, std::move(*text));
  }
  return std::optional(std::move(out));
}

// Everything up to the feature evaluation can fail without leaving a record, since no run exists
// yet. Secrets are substituted before ResolveParams, so that it sees the real values and not the
// references.
ApplyOutcome Executor::Apply(const Context& ctx, const Manifest& m, const ApplyOptions& opts) const {
  if (StateRunner == nullptr) return {std::nullopt, Error(kErrNoStateRunner)};
  auto inputs = substituteSecrets(ctx, m, opts.Inputs);
  if (!inputs) return {std::nullopt, inputs.error()};
  auto params = ResolveParams(m, *inputs);
  if (!params) return {std::nullopt, params.error()};
  auto features = EvaluateFeatures(m, opts.Enable, opts.Disable);
  if (!features) return {std::nullopt, features.error()};

  const std::shared_ptr<AppliedStore> runs = store();
  AppliedRun run;
  run.ID = newID();
  run.Blueprint = m.Metadata.Name;
  run.Version = m.Metadata.Version;
  run.SourcePath = m.SourcePath;
  run.Namespace = opts.As;
  run.Params = params->Values;
  run.Features = *features;
  run.StartedAt = now();
  // A run that ends in failure after its pre hooks is recorded as it is; a
  // failure to record it does not hide the failure itself.
  auto recordFailed = [&]() {
    run.EndedAt = now();
    if (auto st = runs->Save(ctx, run); !st && Log) {
      Log->Warn("blueprint: record run failed", logging::Str("run_id", run.ID),
                logging::Err(st.error()));
    }
  };

  // A failed pre hook ends the run before any declaration is touched, and no record is saved.
  if (auto st = runHooks(ctx, m, kPhasePreApply, m.Hooks.PreApply, run.Params, run.Features, opts.As);
      !st) {
    return {std::nullopt, st.error()};
  }
  EntrypointRun entry = runEntrypoint(ctx, m, opts.Entrypoint, run.Features, opts.As, run.Params);
  run.Entrypoint = entry.Path;
  if (!entry.Error.empty()) {
    recordFailed();
    return {std::nullopt, entry.Error};
  }
  // Failed declarations give a result and an error together, so the caller can still show the
  // report. With two failures the message ends in "2 declaration(s) failed".
  if (entry.Report.Failed > 0) {
    recordFailed();
    return {ApplyResult{run.ID, std::move(entry.Report), std::nullopt, std::string(kStatusFailed)},
            Errorf("{}: {} declaration(s) failed", kErrApplyFailed, failedCount(entry.Report.Failed))};
  }
  // The declarations are already applied at this point; a failing post hook is reported and
  // recorded but does not undo them.
  if (auto st =
          runHooks(ctx, m, kPhasePostApply, m.Hooks.PostApply, run.Params, run.Features, opts.As);
      !st) {
    recordFailed();
    return {std::nullopt, st.error()};
  }
  auto outputs = renderOutputs(m, run.Params, run.Features);
  if (!outputs) return {std::nullopt, outputs.error()};

  run.Status = std::string(kStatusSucceeded);
  run.EndedAt = now();
  // Here a failed save fails the whole call, unlike in recordFailed, because Rollback can only
  // find a run that was stored.
  if (auto st = runs->Save(ctx, run); !st) {
    return {std::nullopt, Errorf("blueprint: record applied run: {}", st.error())};
  }
  return {ApplyResult{run.ID, std::move(entry.Report), std::move(*outputs),
                      std::string(kStatusSucceeded)},
          Error()};
}

// The manifest is read again from the recorded path, so its present content counts, not that of
// the time of the apply. Parameters, features and namespace come from the record and are not
// evaluated anew.
ApplyOutcome Executor::Rollback(const Context& ctx, std::string_view run_id) const {
  if (StateRunner == nullptr) return {std::nullopt, Error(kErrNoStateRunner)};
  const std::shared_ptr<AppliedStore> runs = store();
  auto prev = runs->Get(ctx, run_id);
  if (!prev) return {std::nullopt, prev.error()};
  auto m = Load(prev->SourcePath);
  if (!m) {
    return {std::nullopt, Errorf("blueprint: rollback {}: reload manifest: {}", run_id, m.error())};
  }

  AppliedRun run;
  run.ID = newID();
  // Links the rollback, which is a run with its own ID, to the run it reverts.
  run.ParentID = prev->ID;
  run.Blueprint = m->Metadata.Name;
  run.Version = m->Metadata.Version;
  run.SourcePath = m->SourcePath;
  run.Namespace = prev->Namespace;
  run.Params = prev->Params;
  run.Features = prev->Features;
  run.StartedAt = now();
  // Used for failure and success alike, and a failed save is only logged, so a rollback that
  // worked is still reported as a success.
  auto record = [&]() {
    run.EndedAt = now();
    if (auto st = runs->Save(ctx, run); !st && Log) {
      Log->Warn("blueprint: record run failed", logging::Str("run_id", run.ID),
                logging::Err(st.error()));
    }
  };

  if (auto st = runHooks(ctx, *m, kPhasePreRollback, m->Hooks.PreRollback, run.Params,
                         run.Features, run.Namespace);
      !st) {
    return {std::nullopt, st.error()};
  }
  EntrypointRun entry =
      runEntrypoint(ctx, *m, "rollback", run.Features, run.Namespace, run.Params);
  run.Entrypoint = entry.Path;
  if (!entry.Error.empty()) {
    record();
    return {std::nullopt, entry.Error};
  }
  if (entry.Report.Failed > 0) {
    record();
    return {ApplyResult{run.ID, std::move(entry.Report), std::nullopt, std::string(kStatusFailed)},
            Errorf("{}: {} declaration(s) failed", kErrApplyFailed, failedCount(entry.Report.Failed))};
  }
  if (auto st = runHooks(ctx, *m, kPhasePostRollback, m->Hooks.PostRollback, run.Params,
                         run.Features, run.Namespace);
      !st) {
    record();
    return {std::nullopt, st.error()};
  }
  // Must be set before record, which saves run as it stands at that moment.
  run.Status = std::string(kStatusSucceeded);
  record();
  return {ApplyResult{run.ID, std::move(entry.Report), std::nullopt, std::string(kStatusSucceeded)},
          Error()};
}

}  // namespace qmhub::blueprint
