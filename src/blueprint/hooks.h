#pragma once

// Hooks: runbooks that a manifest names to run before and after an apply
// or a roll-back, and the hook runner that runs them with the runbook
// executor.

#include <memory>
#include <string>
#include <string_view>

#include "blueprint/manifest.h"
#include "blueprint/render.h"
#include "kit/context.h"
#include "kit/dynamic.h"
#include "kit/error.h"

namespace qmhub::runbook {
struct Executor;
}  // namespace qmhub::runbook

namespace qmhub::blueprint {

inline constexpr std::string_view kPhasePreApply = "pre_apply";
inline constexpr std::string_view kPhasePostApply = "post_apply";
inline constexpr std::string_view kPhasePreRollback = "pre_rollback";
inline constexpr std::string_view kPhasePostRollback = "post_rollback";

struct HookContext {
  // The manifest being applied; never null while the hook runs.
  const blueprint::Manifest* Manifest = nullptr;
  std::string Phase{};
  // The hook entry as written in the manifest.
  std::string Name{};
  // Resolved values, unredacted.
  Dynamic::Map Params{};
  FeatureMap Features{};
  std::string Namespace{};
};

class HookRunner {
 public:
  virtual ~HookRunner() = default;
  virtual Status RunHook(const Context& ctx, const HookContext& hook) = 0;
};

// Runs a hook as the runbook file at the blueprint directory joined with
// the hook's name. The runbook is offered two inputs, "params" (the values)
// and "features" (the feature mapping), and receives those it declares; the
// namespace is not passed. Errors: "blueprint: hook <phase>/"<name>": ..."
// for a runbook that does not load or fails, "blueprint: hook
// <phase>/"<name>" ended <status>" for one that finishes unsuccessfully.
class RunbookHookRunner : public HookRunner {
 public:
  explicit RunbookHookRunner(std::shared_ptr<const runbook::Executor> exec)
      : Exec(std::move(exec)) {}
  Status RunHook(const Context& ctx, const HookContext& hook) override;

  // Without it every hook fails with kErrHookRunnerRequired.
  std::shared_ptr<const runbook::Executor> Exec;
};

std::shared_ptr<RunbookHookRunner> NewRunbookHookRunner(
    std::shared_ptr<const runbook::Executor> exec);

}  // namespace qmhub::blueprint
