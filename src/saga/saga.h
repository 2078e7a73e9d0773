#pragma once

// Runs a sequence of named steps, handing a data value from each to the
// next. When a step fails, the steps that completed are undone last first,
// and the returned record tells step by step what ran, for how long, what
// failed and what was undone.
//
//   saga::Coordinator c;
//   auto [exec, status] = c.Run(ctx, "statemgmt-run", steps, std::any(input));

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"

namespace qmhub::saga {

// The value passed along the steps; opaque to the coordinator.
using Data = std::any;

struct Step {
  std::string Name;
  // Required: does the work and returns the value for the next step.
  std::function<Result<Data>(const Context&, const Data&)> Action;
  // Optional: undoes the work; receives the value the action was given.
  std::function<Status(const Context&, const Data&)> Compensate;
};

enum class StepStatus : int {
  kPending = 0,
  kRunning = 1,
  kSucceeded = 2,
  kFailed = 3,  // the action failed, or the run was cancelled before it
  kCompensated = 4,
  kCompensationFailed = 5,
  kSkipped = 6,  // after the failed step; never ran
};

// "pending", "running", "succeeded", "failed", "compensated",
// "compensation_failed", "skipped"; "StepStatus(<n>)" for other values.
std::string String(StepStatus s);

struct StepResult {
  std::string Name;
  StepStatus Status = StepStatus::kPending;
  Time StartedAt;  // zero when the step never started
  qmhub::Duration Duration{0};
  qmhub::Error Error;        // the action's error or the cancellation error
  bool Compensated = false;  // processed by the undo pass (also without a compensation)
  qmhub::Error CompensateError;
  Time CompensateAt;
};

// "running", "completed", "failed" (every compensation succeeded) or
// "aborted" (a compensation failed too).
using ExecutionStatus = std::string;
inline constexpr std::string_view kExecutionRunning = "running";
inline constexpr std::string_view kExecutionCompleted = "completed";
inline constexpr std::string_view kExecutionFailed = "failed";
inline constexpr std::string_view kExecutionAborted = "aborted";

struct Execution {
  std::string ID;  // random UUID v4
  std::string Name;
  ExecutionStatus Status;
  // The input at first; at the end the value of the last step that succeeded.
  saga::Data Data;
  std::vector<StepResult> Steps;  // one per step, in step order
  Time StartedAt;
  Time EndedAt;        // zero while running
  qmhub::Error Error;  // what stopped the run; empty on success
  // `compensate "<step>": <error>`, in the order the compensations ran.
  std::vector<qmhub::Error> CompensateErrors;
};

// Told of the record when a run starts and when it ends (the same record,
// on the thread that runs Run).
using Observer = std::function<void(const Context&, const Execution&)>;
using Clock = std::function<Time()>;

struct RunResult {
  std::unique_ptr<Execution> execution;  // always set
  // Ok when every step succeeded; otherwise the stopping error alone, or
  // that error joined with every compensation error.
  Status status;
};

class Coordinator {
 public:
  // No observer, the system clock.
  Coordinator() = default;
  Coordinator(Observer observer, Clock clock)
      : observer_(std::move(observer)), clock_(std::move(clock)) {}

  // Runs the steps on the calling thread, one at a time. Cancellation of ctx
  // is checked before each step only; compensations run under a context that
  // keeps ctx's values but is never cancelled. Safe to call from several
  // threads at once.
  RunResult Run(const Context& ctx, std::string name, const std::vector<Step>& steps,
                Data data) const;

 private:
  Time now() const;
  void notify(const Context& ctx, const Execution& exec) const;

  Observer observer_;
  Clock clock_;
};

}  // namespace qmhub::saga
