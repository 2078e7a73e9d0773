/*
 * Steps run forward in order, each action receiving the value the previous one returned, until one
 * fails or the context is cancelled. Run then walks back over the steps before the stopping one,
 * calling their compensations with the inputs it saved, and marks the later ones skipped. The
 * coordinator's own members are only read; the state of a run lives in local variables and in the
 * Execution, which the observer sees at start and end and the caller finally owns.
 */
#include "saga/saga.h"

#include <fmt/format.h>

#include "kit/ids.h"
#include "kit/text.h"

namespace qmhub::saga {

std::string String(StepStatus s) {
  switch (s) {
    case StepStatus::kPending:
      return "pending";
    case StepStatus::kRunning:
      return "running";
    case StepStatus::kSucceeded:
      return "succeeded";
    case StepStatus::kFailed:
      return "failed";
    case StepStatus::kCompensated:
      return "compensated";
    case StepStatus::kCompensationFailed:
      return "compensation_failed";
    case StepStatus::kSkipped:
      return "skipped";
  }
  // Reached only by a number outside the enum, as a cast can make: 9 gives "StepStatus(9)".
  return fmt::format("StepStatus({})", static_cast<int>(s));
}

Time Coordinator::now() const { return clock_ ? clock_() : Time::Now(); }

void Coordinator::notify(const Context& ctx, const Execution& exec) const {
  if (observer_) observer_(ctx, exec);
}

RunResult Coordinator::Run(const Context& ctx, std::string name, const std::vector<Step>& steps,
                           Data data) const {
  auto exec = std::make_unique<Execution>();
  exec->ID = NewUUIDv4();
  exec->Name = std::move(name);
  exec->Status = ExecutionStatus(kExecutionRunning);
  exec->Data = data;
  exec->StartedAt = now();
  exec->Steps.resize(steps.size());
  for (size_t i = 0; i < steps.size(); ++i) exec->Steps[i].Name = steps[i].Name;
  notify(ctx, *exec);

  // The value each step's action was given, for its compensation.
  std::vector<Data> inputs(steps.size());
  Data current = std::move(data);
  size_t failed = steps.size();  // index of the failed step; size() when none

  for (size_t i = 0; i < steps.size(); ++i) {
    StepResult& result = exec->Steps[i];
    // A run cancelled here records the step as failed though its action was never called, so the
    // undo pass starts with the step before it.
    if (ctx.Done()) {
      result = StepResult{};
      result.Name = steps[i].Name;
      result.Status = StepStatus::kFailed;
      result.StartedAt = now();
      result.Error = ctx.Err();
      exec->Error = result.Error;
      failed = i;
      break;
    }
    inputs[i] = current;
    result.Status = StepStatus::kRunning;
    result.StartedAt = now();
    Result<Data> out =
        steps[i].Action
            ? steps[i].Action(ctx, current)
            : Result<Data>(Unexpected(Errorf("saga: step {} has no action", Quote(steps[i].Name))));
    result.Duration = now() - result.StartedAt;
    if (!out) {
      result.Status = StepStatus::kFailed;
      result.Error = out.error();
      exec->Error = out.error();
      failed = i;
      break;
    }
    result.Status = StepStatus::kSucceeded;
    current = std::move(*out);
  }
  // After a failure current still holds the last successful value, since it is replaced only when
  // an action succeeds.
  exec->Data = std::move(current);

  if (failed == steps.size()) {
    exec->Status = ExecutionStatus(kExecutionCompleted);
    exec->EndedAt = now();
    notify(ctx, *exec);
    return RunResult{std::move(exec), Ok()};
  }

  const Context undo_ctx = WithoutCancel(ctx);
  // The failed step itself is not undone. The test comes before the decrement, so the unsigned
  // index cannot wrap inside the body: failed = 2 visits 1 and 0, and failed = 0 visits nothing.
  for (size_t i = failed; i-- > 0;) {
    StepResult& result = exec->Steps[i];
    result.Compensated = true;
    result.CompensateAt = now();
    if (!steps[i].Compensate) {
      result.Status = StepStatus::kCompensated;
      continue;
    }
    Status st = steps[i].Compensate(undo_ctx, inputs[i]);
    if (st) {
      result.Status = StepStatus::kCompensated;
      continue;
    }
    result.Status = StepStatus::kCompensationFailed;
    result.CompensateError = st.error();
    exec->CompensateErrors.push_back(Errorf("compensate {}: {}", Quote(steps[i].Name), st.error()));
  }
  // With five steps and failed = 2, steps 3 and 4 become skipped.
  for (size_t i = failed + 1; i < steps.size(); ++i) exec->Steps[i].Status = StepStatus::kSkipped;

  exec->Status =
      ExecutionStatus(exec->CompensateErrors.empty() ? kExecutionFailed : kExecutionAborted);
  exec->EndedAt = now();
  notify(ctx, *exec);

  // Copied out before exec is moved into the result.
  Error err = exec->Error;
  if (!exec->CompensateErrors.empty()) {
    std::vector<Error> all{exec->Error};
    all.insert(all.end(), exec->CompensateErrors.begin(), exec->CompensateErrors.end());
    err = Join(std::move(all));
  }
  return RunResult{std::move(exec), Unexpected(std::move(err))};
}

}  // namespace qmhub::saga
