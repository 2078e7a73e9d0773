/*
 * Builds a self-contained executor and applies catalog blueprints with it. The factory fills an
 * Impl step by step and returns early when a registration fails, so no half-built applier is
 * handed out; from then on the Impl is reached only as const. Each apply fetches its manifest by
 * name from the catalog and shares the one state runner and hook runner.
 */
#include "blueprint/local_applier.h"

#include <memory>
#include <utility>

#include "blueprint/hooks.h"
#include "blueprint/store.h"
#include "runbook/executor.h"
#include "runbook/steps/steps.h"
#include "statemgmt/modules/stdlib.h"
#include "statemgmt/registry.h"
#include "statemgmt/runner.h"

namespace qmhub::blueprint {

struct LocalBlueprintApplier::Impl {
  std::shared_ptr<const BlueprintCatalog> catalog;
  // Owned here: the runner inside exec looks modules up in it.
  std::unique_ptr<statemgmt::Registry> modules;
  // Declared after modules because members are destroyed in reverse order: the executor lets go of
  // its runner before the registry is freed.
  Executor exec;
};

ApplyOutcome LocalBlueprintApplier::Apply(const Context& ctx, std::string_view name,
                                          const ApplyOptions& opts) const {
  // The factory accepts a null catalog; it is reported here, at the first apply.
  if (!impl_->catalog) return {std::nullopt, Error("blueprint: catalog not wired")};
  auto m = impl_->catalog->Get(ctx, name);
  if (!m) return {std::nullopt, m.error()};
  return impl_->exec.Apply(ctx, *m, opts);
}

Result<std::shared_ptr<LocalBlueprintApplier>> NewLocalBlueprintApplier(
    std::shared_ptr<const BlueprintCatalog> catalog, std::optional<logging::Logger> log) {
  auto impl = std::make_shared<LocalBlueprintApplier::Impl>();
  impl->catalog = std::move(catalog);
  // A registry apart from the process-wide one the state service uses.
  impl->modules = statemgmt::NewRegistry();
  if (auto st = statemgmt::stdlib::RegisterAll(impl->modules.get()); !st) {
    return Unexpected(Wrap(st.error(), "blueprint applier: stdlib register"));
  }
  auto steps = std::make_shared<runbook::Registry>();
  if (auto st = runbook::steps::RegisterAll(*steps, runbook::steps::Deps{}); !st) {
    return Unexpected(Wrap(st.error(), "blueprint applier: runbook steps"));
  }
  auto runbooks = std::make_shared<runbook::Executor>();
  runbooks->Registry = std::move(steps);
  impl->exec.StateRunner = NewEngineStateRunner(statemgmt::NewRunner(impl->modules.get()));
  impl->exec.Hooks = NewRunbookHookRunner(std::move(runbooks));
  // An executor without a store would use a fresh one for each run; this one is shared by all
  // applies of the applier.
  impl->exec.Store = NewMemoryAppliedStore();
  impl->exec.Log = std::move(log);
  return std::make_shared<LocalBlueprintApplier>(std::move(impl));
}

}  // namespace qmhub::blueprint
