#pragma once

// The runbook executor: runs one loaded runbook with caller inputs on the
// caller's thread and returns the execution record.
//
//   auto reg = std::make_shared<runbook::Registry>();
//   reg->Register("noop", std::make_shared<runbook::StepFunc>(fn));
//   runbook::Executor ex{.Registry = reg};
//   runbook::Execution run = ex.Execute(ctx, rb, {{"env", "prod"}});
//   if (!run.Error.empty()) ...        // also Is(run.Error, kErrExecutionFailed)
//
// Steps run one at a time in dependency order. A step whose condition
// renders false is skipped; otherwise its configuration is rendered as
// templates over .inputs and .steps (the finished steps' outputs and
// status), its type is looked up in the registry, and it is called with a
// time limit per attempt and exponential back-off between attempts. The
// first failed step ends the pass; then on_failure runs, or on_success after
// a pass without failure. Every status change lands in the trail and goes
// to the observer.
//
// An Executor is configuration only: one can serve concurrent executions
// when its registry, observer, clock, sleep and id functions allow it.

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/dynamic.h"
#include "kit/error.h"
#include "kit/time.h"
#include "runbook/runbook.h"

namespace qmhub::runbook {

inline const Sentinel kErrUnknownInput{"runbook: unknown input"};
inline const Sentinel kErrMissingRequiredInput{"runbook: missing required input"};
inline const Sentinel kErrUnknownStepType{"runbook: unknown step type"};
inline const Sentinel kErrExecutionFailed{"runbook: execution failed"};

// The state of an execution or a step ("skipped" is for steps only).
enum class Status : uint8_t { kPending, kRunning, kSucceeded, kFailed, kSkipped };
// "pending", "running", "succeeded", "failed", "skipped".
std::string_view StatusText(Status s);

struct StepResult {
  std::string Name;
  std::string Type;
  runbook::Status Status = Status::kPending;
  // Attempts made; after a final failure the attempts allowed.
  int64_t Attempts = 0;
  Time StartedAt;
  qmhub::Duration Duration{0};
  // The step's outputs on success.
  Dynamic::Map Output;
  qmhub::Error Error;
};

struct TrailEntry {
  Time At;
  std::string Step;  // empty for the execution itself
  Status From = Status::kPending;
  Status To = Status::kPending;
  std::string Note;
};

struct Execution {
  std::string ID;
  std::string Runbook;
  runbook::Status Status = Status::kPending;
  Dynamic::Map Inputs;
  // One per step of spec.steps in document order, once the order is known.
  std::vector<StepResult> Steps;
  std::vector<TrailEntry> Trail;
  Time StartedAt;
  Time EndedAt;
  // The failure; empty on success.
  qmhub::Error Error;
};

// A trail entry with the execution it belongs to.
struct ObserverEvent {
  std::string ExecutionID;
  std::string Runbook;
  std::string Step;
  Status From = Status::kPending;
  Status To = Status::kPending;
  std::string Note;
  Time At;
};

// Told of every trail entry, synchronously on the executing thread.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void OnTransition(const Context& ctx, const ObserverEvent& event) = 0;
};

// What a step sees of a finished step.
struct StepView {
  Dynamic::Map Outputs;  // JSON key "outputs"
  std::string Status;    // JSON key "status"
};

struct StepContext {
  // As written in the document (configuration not rendered).
  const runbook::Step& Step;
  // The configuration after rendering; empty when the step has none.
  Dynamic::Map Config;
  Dynamic::Map Inputs;
  std::map<std::string, StepView, std::less<>> Steps;
};

struct StepOutput {
  Dynamic::Map Outputs;
};

// One step type.
class StepExecutor {
 public:
  virtual ~StepExecutor() = default;
  virtual Result<StepOutput> Execute(const Context& ctx, const StepContext& step) = 0;
};

using StepFn = std::function<Result<StepOutput>(const Context&, const StepContext&)>;

// A plain function as a step executor.
class StepFunc : public StepExecutor {
 public:
  explicit StepFunc(StepFn fn) : fn_(std::move(fn)) {}
  Result<StepOutput> Execute(const Context& ctx, const StepContext& step) override;

 private:
  StepFn fn_;
};

// Step types to executors, under a reader-writer lock.
class Registry {
 public:
  // Replaces an earlier registration of the type. Errors: "runbook: empty
  // step type", "runbook: nil executor for step type \"t\"".
  qmhub::Status Register(std::string type, std::shared_ptr<StepExecutor> executor);
  // Null when the type is not registered.
  std::shared_ptr<StepExecutor> Lookup(std::string_view type) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<StepExecutor>, std::less<>> table_;
};

using SleepFn = std::function<qmhub::Status(const Context&, Duration)>;

// The wait that the executor and the wait step use by default: d elapses,
// or the context's error as soon as it ends.
qmhub::Status ContextSleep(const Context& ctx, Duration d);

struct Executor {
  // Required: where step types are looked up.
  std::shared_ptr<runbook::Registry> Registry;
  // Absent: the system clock.
  std::function<Time()> Clock;
  // The back-off wait; absent: ContextSleep.
  SleepFn Sleep;
  // First back-off delay; zero or less: 100ms.
  Duration BackoffBase{0};
  // Largest back-off delay; zero or less: 30s.
  Duration BackoffCap{0};
  // Execution ids; absent: random UUIDs (version 4).
  std::function<std::string()> NewID;
  // Absent: nothing is told.
  std::shared_ptr<runbook::Observer> Observer;

  // Runs rb. The record comes back in every case; its Error is the
  // failure. A runbook that does not pass Validate fails with that error
  // before anything runs.
  Execution Execute(const Context& ctx, const runbook::Runbook& rb,
                    const Dynamic::Map& inputs) const;

  Time now() const;
  qmhub::Status sleep(const Context& ctx, Duration d) const;
  std::string newID() const;
  // The delay after failed attempt i (from 1): base * 2^(i-1), at most cap.
  Duration backoff(int64_t attempt) const;
};

// Whether a rendered condition holds: false when, trimmed and lower-cased,
// it is empty, "0", "false", "no" or "off".
bool truthy(std::string_view text);

}  // namespace qmhub::runbook
