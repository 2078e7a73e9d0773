/*
 * Runs one hook by loading a runbook from the blueprint directory, filling in the inputs that the
 * runbook declares and executing it under the caller's context. A failure at any stage becomes an
 * error naming the phase and the hook, and nothing is retried.
 */
#include "blueprint/hooks.h"

#include <utility>

#include "kit/text.h"
#include "runbook/executor.h"
#include "runbook/runbook.h"

namespace qmhub::blueprint {

Status RunbookHookRunner::RunHook(const Context& ctx, const HookContext& hook) {
  if (Exec == nullptr || hook.Manifest == nullptr) return Unexpected(Error(kErrHookRunnerRequired));
  auto rb = runbook::Load(joinBelow(hook.Manifest->SourcePath, hook.Name));
  if (!rb) {
    return Unexpected(Errorf("blueprint: hook {}/{}: {}", hook.Phase, Quote(hook.Name), rb.error()));
  }
  Dynamic::Map inputs;
  // Goes by the declared inputs, not the offered values: a runbook declaring neither gets an empty
  // map, and other declared names are left out of it.
  for (const runbook::InputSpec& in : rb->Spec.Inputs) {
    if (in.Name == "params") {
      inputs.insert_or_assign(in.Name, Dynamic(hook.Params));
    } else if (in.Name == "features") {
      Dynamic::Map features;
      for (const auto& [name, on] : hook.Features) features.emplace(name, on);
      inputs.insert_or_assign(in.Name, Dynamic(std::move(features)));
    }
  }
  runbook::Execution run = Exec->Execute(ctx, *rb, inputs);
  if (!run.Error.empty()) {
    return Unexpected(Errorf("blueprint: hook {}/{}: {}", hook.Phase, Quote(hook.Name), run.Error));
  }
  // An execution can end without an error and still not have succeeded.
  if (run.Status != runbook::Status::kSucceeded) {
    return Unexpected(Errorf("blueprint: hook {}/{} ended {}", hook.Phase, Quote(hook.Name),
                             runbook::StatusText(run.Status)));
  }
  return Ok();
}

std::shared_ptr<RunbookHookRunner> NewRunbookHookRunner(
    std::shared_ptr<const runbook::Executor> exec) {
  return std::make_shared<RunbookHookRunner>(std::move(exec));
}

}  // namespace qmhub::blueprint
