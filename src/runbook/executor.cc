/*
 * Runs a runbook from start to end and returns the whole story as an Execution value, so failures
 * come back in its status and error. A Run object lives for one call: it validates, fixes the
 * inputs, orders the steps and runs them one at a time until one fails, then runs the success or
 * failure chain. Finished steps are fed back into the template data, which is how later conditions
 * and configs see earlier outputs. The executor supplies clock, sleep, ids, backoff and the
 * registry that maps a step type to its implementation.
 */
#include "runbook/executor.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "kit/ids.h"
#include "kit/text.h"
#include "statemachine/statemachine.h"
#include "statemgmt/renderer.h"
#include "template/template.h"

namespace qmhub::runbook {

namespace {

constexpr Duration kDefaultBackoffBase = 100 * kMillisecond;
constexpr Duration kDefaultBackoffCap = 30 * kSecond;

// The runbook's template functions: the state renderer's, except that join
// takes a separator and one list (a value that is not a list is joined as
// the only element).
tmpl::FuncMap runbookFuncs() {
  tmpl::FuncMap m = statemgmt::TemplateFuncs();
  m["join"] = [](const tmpl::Args& args) -> Result<Dynamic> {
    if (args.size() != 2) {
      return Unexpected(Errorf("join: want 2 arguments, got {}", args.size()));
    }
    if (!args[0].IsString()) {
      return Unexpected(Errorf("join: argument 1: expected string, got {}", args[0].TypeName()));
    }
    // Holds pointers into args instead of copies, so the elements are valid only while args lives;
    // joinFunc is done with them before the lambda returns.
    std::vector<const Dynamic*> items;
    if (const Dynamic::List* list = args[1].IfList()) {
      items.reserve(list->size());
      for (const Dynamic& v : *list) items.push_back(&v);
    } else {
      items.push_back(&args[1]);
    }
    return Dynamic(statemgmt::joinFunc(args[0].AsString(), tmpl::Args(items), 0));
  };
  return m;
}

// Built on first use and then shared by all executions; the language makes that first construction
// safe when several threads arrive together.
const statemgmt::Renderer& renderer() {
  static const statemgmt::Renderer r = statemgmt::NewRenderer(runbookFuncs());
  return r;
}

// Undeclared names are rejected before missing ones are looked for. A given null counts as given
// and keeps the default out. An optional input with neither value nor default is absent from the
// result, not null.
Result<Dynamic::Map> resolveInputs(const Runbook& rb, const Dynamic::Map& given) {
  for (const auto& [key, value] : given) {
    bool declared = std::any_of(rb.Spec.Inputs.begin(), rb.Spec.Inputs.end(),
                                [&](const InputSpec& in) { return in.Name == key; });
    if (!declared) return Unexpected(Errorf("{}: {}", kErrUnknownInput, Quote(key)));
  }
  Dynamic::Map out;
  for (const InputSpec& in : rb.Spec.Inputs) {
    if (auto it = given.find(in.Name); it != given.end()) {
      out.insert_or_assign(in.Name, it->second);
    } else if (!in.Default.IsNull()) {
      out.insert_or_assign(in.Name, in.Default);
    } else if (in.Required) {
      return Unexpected(Errorf("{}: {}", kErrMissingRequiredInput, Quote(in.Name)));
    }
  }
  return out;
}

// The attempt time limit of a step: its own when set and valid, else the
// runbook's. Zero or less means none.
Duration timeoutFor(const Step& step, Duration fallback) {
  // A step limit that parses to zero therefore switches off the runbook's limit for that step.
  if (!step.Timeout.empty()) {
    if (auto d = ParseDuration(step.Timeout)) return *d;
  }
  return fallback;
}

using Machine = statemachine::Machine<std::string, std::string>;

std::unique_ptr<Machine> buildMachine(const std::function<Time()>& clock) {
  return statemachine::NewBuilder<std::string, std::string>()
      .Initial("pending")
      .Transition("pending", "start", "running")
      .Transition("running", "succeed", "succeeded")
      .Transition("running", "fail", "failed")
      .Clock(clock)
      .MustBuild();
}

// The working state of one Execute call.
class Run {
 public:
  Run(const Executor& ex, const Context& ctx, const Runbook& rb, Execution& exec)
      : ex_(ex), ctx_(ctx), rb_(rb), exec_(exec) {}

  void execute(const Dynamic::Map& given) {
    // Identity and start time are set before the checks, so an execution that is refused early
    // still carries them.
    exec_.ID = ex_.newID();
    exec_.Runbook = rb_.Metadata.Name;
    exec_.Status = Status::kPending;
    exec_.StartedAt = ex_.now();

    // Execution expects what Load guarantees; a runbook that was built
    // otherwise is checked here, so that a negative retry count or an
    // unknown dependency never reaches the steps.
    if (auto st = rb_.Validate(); !st) return finishEarly(st.error());
    auto inputs = resolveInputs(rb_, given);
    if (!inputs) return finishEarly(inputs.error());
    exec_.Inputs = std::move(*inputs);
    // Rendering and record() both need this shape, with "steps" present even while empty, so it
    // must be set before the first step runs.
    data_ = Dynamic(Dynamic::Map{{"inputs", Dynamic(exec_.Inputs)}, {"steps", Dynamic::Map{}}});

    if (!rb_.Spec.Timeout.empty()) {
      if (auto d = ParseDuration(rb_.Spec.Timeout)) default_timeout_ = *d;
    }
    default_retries_ = rb_.Spec.MaxRetries;

    auto order = resolveOrder(rb_.Spec.Steps);
    if (!order) return finishEarly(order.error());

    // Results are laid out in the order of the runbook, not of execution, so one position serves
    // both lists. Steps that are not reached after a failure keep their entry with only name and
    // type filled in.
    for (size_t i = 0; i < rb_.Spec.Steps.size(); ++i) {
      const Step& s = rb_.Spec.Steps[i];
      index_.try_emplace(s.Name, i);
      StepResult& r = exec_.Steps.emplace_back();
      r.Name = s.Name;
      r.Type = s.Type;
    }
    auto machine = buildMachine([this] { return ex_.now(); });

    // the machine defines this transition; the execution records its own status
    (void)machine->Fire(ctx_, "start");
    trail("", Status::kPending, Status::kRunning, "execution started");
    exec_.Status = Status::kRunning;

    // Points into exec_.Steps, which no longer grows during the loop, so the pointer stays good
    // until the chain runs.
    const StepResult* failed = nullptr;
    for (const std::string& name : *order) {
      const size_t pos = index_.at(name);
      exec_.Steps[pos] = runStep(rb_.Spec.Steps[pos]);
      // Recorded before the failure check, so that the failure chain's templates can read the
      // failed step's status and outputs.
      record(exec_.Steps[pos]);
      if (exec_.Steps[pos].Status == Status::kFailed) {
        failed = &exec_.Steps[pos];
        break;
      }
    }

    if (failed != nullptr) {
      // the machine defines this transition; the execution records its own status
      (void)machine->Fire(ctx_, "fail");
      trail("", Status::kRunning, Status::kFailed, "a step failed");
      exec_.Status = Status::kFailed;
      // The error is copied before the chain runs, because a chain that names the failed step
      // again overwrites that step's result.
      exec_.Error = Errorf("{}: {}", kErrExecutionFailed, failed->Error);
      runChain(rb_.Spec.OnFailure);
    } else {
      // the machine defines this transition; the execution records its own status
      (void)machine->Fire(ctx_, "succeed");
      trail("", Status::kRunning, Status::kSucceeded, "all steps succeeded");
      exec_.Status = Status::kSucceeded;
      runChain(rb_.Spec.OnSuccess);
    }
    // Taken after the chain, so the execution's time span includes the chain steps, while the
    // closing trail entry is earlier.
    exec_.EndedAt = ex_.now();
  }

 private:
  // Used only before the start transition, so neither the trail nor the observer hears of such an
  // execution; no chain runs either.
  void finishEarly(Error err) {
    exec_.Status = Status::kFailed;
    exec_.Error = std::move(err);
    exec_.EndedAt = ex_.now();
  }

  void trail(const std::string& step, Status from, Status to, std::string note) {
    // Read once so that the trail entry and the observer's event carry the same time.
    const Time at = ex_.now();
    exec_.Trail.push_back(TrailEntry{at, step, from, to, note});
    if (ex_.Observer) {
      ex_.Observer->OnTransition(ctx_, ObserverEvent{exec_.ID, exec_.Runbook, step, from, to,
                                                     std::move(note), at});
    }
  }

  // The finished step under "steps" of the template data.
  void record(const StepResult& r) {
    Dynamic::Map entry{{"outputs", Dynamic(r.Output)},
                       {"status", Dynamic(std::string(StatusText(r.Status)))}};
    // A step that runs again in a chain replaces its earlier entry, so templates see the latest
    // run only.
    data_.AsMap().at("steps").AsMap().insert_or_assign(r.Name, Dynamic(std::move(entry)));
  }

  // Rebuilds the typed view from the template data, so executors and templates agree on what
  // earlier steps produced. Outputs that are not a map leave an empty view.
  std::map<std::string, StepView, std::less<>> views() const {
    std::map<std::string, StepView, std::less<>> out;
    for (const auto& [name, entry] : data_.AsMap().at("steps").AsMap()) {
      StepView v;
      if (const Dynamic* o = entry.Find("outputs"); o && o->IsMap()) v.Outputs = o->AsMap();
      if (const Dynamic* s = entry.Find("status"); s && s->IsString()) v.Status = s->AsString();
      out.emplace(name, std::move(v));
    }
    return out;
  }

  Result<std::string> renderString(std::string_view text) const {
    auto out = renderer().RenderString(text, data_);
    if (!out) return Unexpected(Errorf("runbook: render: {}", out.error()));
    return out;
  }

  // Walks nested values and renders the strings in them; a rendered string stays a string, even if
  // it reads "5". Map keys are not rendered, and other kinds pass through unchanged.
  Result<Dynamic> renderValue(const Dynamic& v) const {
    switch (v.kind()) {
      case Dynamic::Kind::kString: {
        auto s = renderString(v.AsString());
        if (!s) return Unexpected(s.error());
        return Dynamic(std::move(*s));
      }
      case Dynamic::Kind::kMap: {
        auto m = renderConfig(v.AsMap());
        if (!m) return Unexpected(m.error());
        return Dynamic(std::move(*m));
      }
      case Dynamic::Kind::kList: {
        Dynamic::List out;
        out.reserve(v.AsList().size());
        for (size_t i = 0; i < v.AsList().size(); ++i) {
          auto r = renderValue(v.AsList()[i]);
          if (!r) return Unexpected(Errorf("[{}]: {}", i, r.error()));
          out.push_back(std::move(*r));
        }
        return Dynamic(std::move(out));
      }
      default:
        return v;
    }
  }

  // Each level adds its place to the error: a bad template in the second element of b inside a
  // gives "config.a: config.b: [1]: runbook: render: ...".
  Result<Dynamic::Map> renderConfig(const Dynamic::Map& config) const {
    Dynamic::Map out;
    for (const auto& [key, value] : config) {
      auto r = renderValue(value);
      if (!r) return Unexpected(Errorf("config.{}: {}", key, r.error()));
      out.emplace_hint(out.end(), key, std::move(*r));
    }
    return out;
  }

  // Needs StartedAt to be set already. The trail note reads r.Error because err has been moved
  // from by then.
  void failStep(StepResult& r, Error err) {
    r.Status = Status::kFailed;
    r.Error = std::move(err);
    r.Duration = ex_.now() - r.StartedAt;
    trail(r.Name, Status::kRunning, Status::kFailed, r.Error.message());
  }

  // Goes through condition, config, lookup and attempts in that order, and reports failure in the
  // result. The caller must record() it, as this method leaves the template data alone.
  StepResult runStep(const Step& step) {
    StepResult r;
    r.Name = step.Name;
    r.Type = step.Type;
    r.StartedAt = ex_.now();

    if (!step.Condition.empty()) {
      auto cond = renderString(step.Condition);
      if (!cond) {
        failStep(r, cond.error());
        return r;
      }
      // A skipped step is no failure: the execution goes on, and later templates see its status as
      // "skipped".
      if (!truthy(*cond)) {
        r.Status = Status::kSkipped;
        r.Duration = ex_.now() - r.StartedAt;
        trail(r.Name, Status::kPending, Status::kSkipped, "condition falsey");
        return r;
      }
    }
    // Rendered once, ahead of the attempts, so retries all get the same config. It comes after the
    // condition, so a skipped step's templates cannot fail.
    auto config = renderConfig(step.Config);
    if (!config) {
      failStep(r, config.error());
      return r;
    }
    // Types are looked up only when the step is reached, so an unknown type fails the execution
    // after earlier steps have already had their effects.
    std::shared_ptr<StepExecutor> executor =
        ex_.Registry ? ex_.Registry->Lookup(step.Type) : nullptr;
    if (!executor) {
      failStep(r, Errorf("{}: {}", kErrUnknownStepType, Quote(step.Type)));
      return r;
    }
    trail(r.Name, Status::kPending, Status::kRunning, "step started");

    const Duration limit = timeoutFor(step, default_timeout_);
    // A step count below 1 means the runbook's count. With a runbook count of 2, a step with 0
    // gets 3 attempts and a step with 1 gets 2.
    const int64_t retries = step.Retries >= 1 ? step.Retries : default_retries_;
    const int64_t attempts = std::max<int64_t>(retries, 0) + 1;

    Error last;
    for (int64_t i = 1; i <= attempts; ++i) {
      r.Attempts = i;
      StepContext sc{step, *config, exec_.Inputs, views()};
      Result<StepOutput> out;
      // The limit covers one attempt, not the step: 3 attempts at 10s may take 30s plus the waits.
      // It acts only through the context, since the call itself blocks until the executor returns.
      if (limit > Duration::zero()) {
        auto [attempt_ctx, cancel] = WithTimeout(ctx_, limit);
        out = executor->Execute(attempt_ctx, sc);
        cancel();
      } else {
        out = executor->Execute(ctx_, sc);
      }
      if (out) {
        r.Status = Status::kSucceeded;
        r.Output = std::move(out->Outputs);
        r.Duration = ex_.now() - r.StartedAt;
        trail(r.Name, Status::kRunning, Status::kSucceeded, fmt::format("ok (attempt {})", i));
        return r;
      }
      last = out.error();
      // No wait follows the last attempt, so 3 attempts have two waits, backoff(1) and backoff(2).
      if (i == attempts) break;
      if (auto waited = ex_.sleep(ctx_, ex_.backoff(i)); !waited) {
        // Keeps the step's own error in front, so the cause of the failure is not hidden by the
        // interrupted wait.
        last = Errorf("{} (backoff interrupted: {})", last, waited.error().message());
        break;
      }
    }
    r.Attempts = attempts;
    failStep(r, std::move(last));
    return r;
  }

  // Runs the named steps in list order without consulting dependencies, even if they ran before,
  // and replaces their results. The execution's status is already settled, so a failing chain step
  // neither changes it nor stops the rest. Names without a step are passed over.
  void runChain(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      auto it = index_.find(name);
      if (it == index_.end()) continue;
      StepResult r = runStep(rb_.Spec.Steps[it->second]);
      record(r);
      auto same = std::find_if(exec_.Steps.begin(), exec_.Steps.end(),
                               [&](const StepResult& s) { return s.Name == name; });
      if (same != exec_.Steps.end()) {
        *same = std::move(r);
      } else {
        exec_.Steps.push_back(std::move(r));
      }
    }
  }

  const Executor& ex_;
  const Context& ctx_;
  const Runbook& rb_;
  Execution& exec_;
  // {"inputs": ..., "steps": {name: {"outputs": ..., "status": ...}}}
  Dynamic data_;
  // Zero means no limit, which is what applies when the runbook sets none.
  Duration default_timeout_{0};
  int64_t default_retries_ = 0;
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace

// These texts also go into the template data as a step's status, so changing one changes what
// conditions in runbooks compare against.
std::string_view StatusText(Status s) {
  switch (s) {
    case Status::kPending:
      return "pending";
    case Status::kRunning:
      return "running";
    case Status::kSucceeded:
      return "succeeded";
    case Status::kFailed:
      return "failed";
    case Status::kSkipped:
      return "skipped";
  }
  return "pending";
}

Result<StepOutput> StepFunc::Execute(const Context& ctx, const StepContext& step) {
  // The error counts as a failed attempt like any other, so it is subject to the step's retries.
  if (!fn_) return Unexpected(Error("runbook: step function is empty"));
  return fn_(ctx, step);
}

qmhub::Status Registry::Register(std::string type, std::shared_ptr<StepExecutor> executor) {
  if (type.empty()) return Unexpected(Error("runbook: empty step type"));
  if (!executor) {
    return Unexpected(Errorf("runbook: nil executor for step type {}", Quote(type)));
  }
  std::unique_lock lock(mu_);
  // Registering a type again replaces its executor.
  table_.insert_or_assign(std::move(type), std::move(executor));
  return Ok();
}

// Returns shared ownership, so an executor replaced during a step stays alive until that step lets
// go of it. Lookups share the lock and wait only for a registration.
std::shared_ptr<StepExecutor> Registry::Lookup(std::string_view type) const {
  std::shared_lock lock(mu_);
  auto it = table_.find(type);
  return it == table_.end() ? nullptr : it->second;
}

qmhub::Status ContextSleep(const Context& ctx, Duration d) {
  // Checked before the duration, so an ended context is reported even for a zero wait.
  if (ctx.Done()) return Unexpected(ctx.Err());
  if (d <= Duration::zero()) return Ok();
  if (ctx.WaitFor(d)) return Unexpected(ctx.Err());
  return Ok();
}

// Clock, Sleep and NewID are optional hooks; when one is empty, the real clock, wait or id
// generator is used.
Time Executor::now() const { return Clock ? Clock() : Time::Now(); }

qmhub::Status Executor::sleep(const Context& ctx, Duration d) const {
  return Sleep ? Sleep(ctx, d) : ContextSleep(ctx, d);
}

std::string Executor::newID() const { return NewID ? NewID() : NewUUIDv4(); }

// The wait after the given attempt, counted from 1. With the defaults it is 100ms, 200ms, 400ms
// and so on; attempt 9 gives 25.6s, and attempt 10 gives 30s because 25.6s is over half the cap.
Duration Executor::backoff(int64_t attempt) const {
  const Duration base = BackoffBase > Duration::zero() ? BackoffBase : kDefaultBackoffBase;
  const Duration cap = BackoffCap > Duration::zero() ? BackoffCap : kDefaultBackoffCap;
  Duration d = base;
  for (int64_t i = 1; i < attempt && d < cap; ++i) {
    // Doubling stops at the cap, so d never overflows.
    d = d > cap / 2 ? cap : d * 2;
  }
  // Matters when the base itself exceeds the cap: the loop does not run then, and the cap wins.
  return std::min(d, cap);
}

// Decides conditions by a short list of false words after trimming and lowering, so " False " is
// false. Other text is true, including "0.0" and "null".
bool truthy(std::string_view text) {
  std::string t(TrimSpace(text));
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // beyond ASCII could otherwise be.
  std::transform(t.begin(), t.end(), t.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return !(t.empty() || t == "0" || t == "false" || t == "no" || t == "off");
}

Execution Executor::Execute(const Context& ctx, const runbook::Runbook& rb,
                            const Dynamic::Map& inputs) const {
  Execution exec;
  // Run keeps references to the arguments and to exec, so it must not outlive this call. Its state
  // is fresh each time, and nothing carries over between executions.
  Run(*this, ctx, rb, exec).execute(inputs);
  return exec;
}

}  // namespace qmhub::runbook
