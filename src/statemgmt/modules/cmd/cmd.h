#pragma once

// The cmd module: one shell command run on the server's own host through
// /bin/sh -c, gated by at least one guard that keeps the declaration
// idempotent: a marker path that must be missing (`creates`), a command that
// must succeed (`onlyif`) or one that must fail (`unless`). Check evaluates
// the guards (run or skip), Apply runs the command without looking at them
// again, Test evaluates them once more.
//
// A declaration guarded by `onlyif` alone has no way to notice that its
// work is done, so after a successful Apply of it Test on the same
// instance answers true: the always-run form `onlyif: /bin/true` then ends
// "changed" instead of failing its run.
//
// `cwd` and `creates` are paths of the declaration, used as given.

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kit/context.h"
#include "statemgmt/module.h"

namespace qmhub::statemgmt::cmd {

class CmdModule : public Module, public ValidatableModule, public DriftSeverityModule {
 public:
  ApplyReply Apply(const Context& ctx, const Declaration& decl) override;
  Result<std::optional<ModuleCheckResult>> Check(const Context& ctx,
                                                 const Declaration& decl) override;
  std::string Name() const override { return "cmd"; }
  Result<bool> Test(const Context& ctx, const Declaration& decl) override;
  std::vector<std::string> ValidStates() const override { return {"run"}; }
  Status Validate(const Declaration& decl) const override;
  statemgmt::DriftSeverity DriftSeverity(const Declaration& decl,
                                         const ModuleCheckResult& check) const override;
  ModuleDoc Doc() const;

 private:
  // Declarations guarded by onlyif alone whose command succeeded here.
  std::mutex mu_;
  std::set<std::string> ran_;
};

// The factory registered as "cmd".
std::unique_ptr<Module> New();

// The outcome of one child run.
struct commandOutcome {
  int ExitCode = -1;
  std::string Stdout;
  std::string Stderr;
  bool TimedOut = false;

  // "exit=3 (timed out) stdout=\"...\" stderr=\"...\"", each stream trimmed
  // and cut to 197 bytes and "..." when longer than 200.
  std::string String() const;
};

// Each stream keeps its first 65,536 bytes; the rest is read and dropped.
inline constexpr size_t kOutputCap = 65536;

}  // namespace qmhub::statemgmt::cmd
