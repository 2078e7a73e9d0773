/*
 * Runs declarations in the order given, in apply or check mode, and gathers their results, counts
 * and times into a report. Run and Check both go through execute, which hands each declaration to
 * runDecl and turns its outcome into counters, metrics and the decision to stop. After a failure
 * or a finished context, the remaining declarations are recorded as skipped. In runDecl a module
 * is checked first and, in apply mode when it does not match, applied and then tested. Observers
 * are told of each step along the way.
 */
#include "statemgmt/runner.h"

#include <fmt/format.h>

#include "metrics/registry.h"
#include "statemgmt/modules/host/host.h"

namespace qmhub::statemgmt {

std::string ToString(Outcome o) {
  switch (o) {
    case Outcome::kUnchanged:
      return "unchanged";
    case Outcome::kChanged:
      return "changed";
    case Outcome::kNoOp:
      return "no-op";
    case Outcome::kFailed:
      return "failed";
    case Outcome::kDriftDetected:
      return "drift-detected";
    case Outcome::kSkipped:
      return "skipped";
  }
  // A number outside the enum stays visible in the text, such as "Outcome(42)".
  return fmt::format("Outcome({})", static_cast<int>(o));
}

namespace {

// Lets the run code call its observer without null checks when the caller has set none.
class NoopObserver final : public RunObserver {
 public:
  void Change(const Context&, const Declaration&, const StateResult&) override {}
  void Done(const Context&, const DeclarationResult&) override {}
  void Drift(const Context&, const Declaration&, const ModuleCheckResult&) override {}
  void Skip(const Context&, const Declaration&, const qmhub::Error&) override {}
  void Start(const Context&, const Declaration&) override {}
};

// The context of one module call: a fresh child with the per-call limit,
// released when the holder goes out of scope; else the run's own context.
class DeclContext {
 public:
  // A zero or negative limit means no limit of its own; cancel_ then stays empty, which the
  // destructor tests for.
  DeclContext(const Context& run, qmhub::Duration timeout) {
    if (timeout > qmhub::Duration::zero()) {
      auto [child, cancel] = WithTimeout(run, timeout);
      ctx_ = std::move(child);
      cancel_ = std::move(cancel);
    } else {
      ctx_ = run;
    }
  }
  DeclContext(const DeclContext&) = delete;
  DeclContext& operator=(const DeclContext&) = delete;
  ~DeclContext() {
    if (cancel_) cancel_();
  }
  const Context& get() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
};

}  // namespace

RunObserver& noopObserver() {
  static NoopObserver observer;
  return observer;
}

void Metrics::RecordApply(ApplyResult result) const {
  apply_.With({{"result", result}}).Inc();
}

void Metrics::RecordDrift(std::string_view severity) const {
  if (severity.empty()) return;
  drift_.With({{"severity", severity}}).Inc();
}

// Without a registry the result is a null pointer and no error. The runner tests its Metrics
// before each use, so running without metrics is a normal case.
Result<std::shared_ptr<Metrics>> NewMetrics(metrics::Registry* registry) {
  if (registry == nullptr) return std::shared_ptr<Metrics>();
  auto apply = registry->NewCounter(
      {.Name = std::string(kStateApplyTotal),
       .Help = "State-apply operations completed, by result (success, failed, no_change).",
       .Labels = {"result"}});
  if (!apply) return Unexpected(Wrap(apply.error(), "statemgmt: register state_apply_total"));
  auto drift = registry->NewCounter(
      {.Name = std::string(kStateDriftDetectedTotal),
       .Help = "Drift-detection runs that found drift, by aggregate severity.",
       .Labels = {"severity"}});
  if (!drift) {
    return Unexpected(Wrap(drift.error(), "statemgmt: register state_drift_detected_total"));
  }
  return std::make_shared<Metrics>(*apply, *drift);
}

Runner NewRunner(const statemgmt::Registry* registry) {
  Runner r;
  r.Registry = registry;
  return r;
}

std::pair<RunReport, qmhub::Error> Runner::Run(const Context& ctx,
                                               const std::vector<DeclarationPtr>& decls) const {
  return execute(ctx, decls, kRunModeApply);
}

std::pair<RunReport, qmhub::Error> Runner::Check(const Context& ctx,
                                                 const std::vector<DeclarationPtr>& decls) const {
  return execute(ctx, decls, kRunModeCheck);
}

// The error returned beside the report is the reason the run stopped, empty when nothing did. The
// report is filled in either way.
std::pair<RunReport, qmhub::Error> Runner::execute(const Context& ctx,
                                                   const std::vector<DeclarationPtr>& decls,
                                                   std::string_view mode) const {
  RunObserver& observer = Observer != nullptr ? *Observer : noopObserver();
  const statemgmt::Registry& registry = Registry != nullptr ? *Registry : DefaultRegistry();
  const bool apply = mode == kRunModeApply;

  // Modules see the run's context with the run's account memo: the user
  // and group databases are read once per run, not once per declaration.
  // New files are flushed together at the run's end (host::WithRunSync).
  const Context modules = host::WithRunSync(host::WithRunAccounts(ctx));

  RunReport report;
  report.Mode = std::string(mode);
  report.StartedAt = Time::Now();
  qmhub::Error stop;

  // Skipped declarations get no Start or Done call, and their times stay unset. Each carries the
  // error that stopped the run as its reason.
  auto skip = [&](const Declaration& d, const qmhub::Error& why) {
    observer.Skip(ctx, d, why);
    DeclarationResult r;
    r.DeclID = d.ID;
    r.Module = d.Module;
    r.Outcome = Outcome::kSkipped;
    r.Error = why;
    report.Results.push_back(std::move(r));
    ++report.Skipped;
  };

  for (const auto& decl : decls) {
    if (!decl) continue;
    if (!stop.empty()) {
      skip(*decl, stop);
      continue;
    }
    // Looked at only between declarations; once it is done, stop is set and the branch above
    // handles the rest.
    if (ctx.Done()) {
      stop = ctx.Err();
      skip(*decl, stop);
      continue;
    }
    DeclarationResult r = runDecl(ctx, modules, decl, mode, registry, observer);
    switch (r.Outcome) {
      case Outcome::kUnchanged:
      case Outcome::kNoOp:
        ++report.Unchanged;
        if (apply && Metrics) Metrics->RecordApply(kApplyNoChange);
        break;
      case Outcome::kChanged:
        ++report.Changed;
        if (apply && Metrics) Metrics->RecordApply(kApplySuccess);
        break;
      case Outcome::kFailed:
        ++report.Failed;
        // Ends the run in both modes. With five declarations and the third failing, Failed is 1,
        // Skipped is 2 and Total is 5.
        stop = r.Error;
        if (apply && Metrics) Metrics->RecordApply(kApplyFailed);
        break;
      case Outcome::kDriftDetected:
        ++report.Drifted;
        break;
      case Outcome::kSkipped:
        ++report.Skipped;
        break;
    }
    report.Results.push_back(std::move(r));
  }

  // The run is not over before what it wrote is on disk: a failed flush
  // fails the run, so its end is never reported as complete.
  if (auto st = host::FlushRunSync(modules); !st && stop.empty()) {
    stop = Wrap(st.error(), "flush written files");
  }

  report.EndedAt = Time::Now();
  // Counts results, skipped ones included; null entries in decls produced none.
  report.Total = static_cast<int64_t>(report.Results.size());
  return {std::move(report), std::move(stop)};
}

// Sets up an account memo for this one declaration. It does not begin a run sync, so there is no
// flush to call afterwards.
DeclarationResult Runner::runOne(const Context& ctx, const DeclarationPtr& decl,
                                 std::string_view mode, const statemgmt::Registry& registry,
                                 RunObserver& observer) const {
  return runDecl(ctx, host::WithRunAccounts(ctx), decl, mode, registry, observer);
}

// Takes two contexts: ctx goes to the observers, modules to the module calls. A failure is
// returned inside the result, not as a separate error.
DeclarationResult Runner::runDecl(const Context& ctx, const Context& modules,
                                  const DeclarationPtr& decl, std::string_view mode,
                                  const statemgmt::Registry& registry,
                                  RunObserver& observer) const {
  DeclarationResult r;
  r.DeclID = decl->ID;
  r.Module = decl->Module;
  r.StartedAt = Time::Now();
  observer.Start(ctx, *decl);

  auto fail = [&](qmhub::Error err) {
    r.Outcome = Outcome::kFailed;
    r.Error = std::move(err);
  };

  // The steps sit in a lambda called on the spot, so that any of them can return early while the
  // duration and the Done call below still happen. Results of steps that succeeded before a
  // failure stay in r.
  [&] {
    auto module = registry.Get(decl->Module);
    if (!module) return fail(Wrap(module.error(), "module lookup"));
    const DeclarationPtr view = moduleView(decl);

    {
      // Each module call gets the whole limit anew and releases it at the end of its block: with
      // 30 seconds, check, apply and test may use 90 together.
      DeclContext call(modules, DeclTimeout);
      auto check = (*module)->Check(call.get(), *view);
      if (!check) return fail(Wrap(check.error(), "check"));
      r.Check = *check;
    }
    const bool matches = r.Check.has_value() && r.Check->Matches;
    // Reported in apply mode as well, before the change is made. An absent check result is not
    // reported, as there is nothing to pass on.
    if (r.Check && !matches) observer.Drift(ctx, *decl, *r.Check);

    if (mode == kRunModeCheck) {
      // Without a check result there is nothing to report as drift.
      r.Outcome = !r.Check || matches ? Outcome::kUnchanged : Outcome::kDriftDetected;
      return;
    }
    // In apply mode an absent check result counts as not matching.
    if (matches) {
      r.Outcome = Outcome::kUnchanged;
      return;
    }

    {
      DeclContext call(modules, DeclTimeout);
      // Reached only in apply mode without a match; check mode has returned above, so it never
      // changes the system through Apply.
      ApplyReply applied = (*module)->Apply(call.get(), *view);
      if (!applied.ok()) return fail(Wrap(applied.Err, "apply"));
      r.Apply = std::move(applied.Result);
    }
    const bool changed = r.Apply.has_value() && r.Apply->Changed;
    if (changed) observer.Change(ctx, *decl, *r.Apply);

    {
      // Runs even when Apply reports no change, because success depends on the state now found,
      // not on what Apply says.
      DeclContext call(modules, DeclTimeout);
      auto test = (*module)->Test(call.get(), *view);
      if (!test) return fail(Wrap(test.error(), "test"));
      r.Test = *test;
    }
    if (!*r.Test) return fail(kErrTestReturnedFalse);
    // Apply ran and the test passed in both cases. An apply without a result counts as not changed
    // and so gives kNoOp, which execute adds to Unchanged.
    r.Outcome = changed ? Outcome::kChanged : Outcome::kNoOp;
  }();

  // Set before Done, so the observer sees the finished result with its duration, for failures too.
  r.Duration = Time::Now() - r.StartedAt;
  observer.Done(ctx, r);
  return r;
}

}  // namespace qmhub::statemgmt
