#pragma once

// The cron module: exactly one entry in one user's crontab, a marker line
// "# quillmar-cron: <name>" and the job line right after it. No other line
// of the crontab is touched, so declarations and hand-written jobs share it.
// The crontab is read and replaced whole through the host's `crontab` tool;
// without the tool every crontab reads as empty and every write fails.
//
//   cron:
//     backup:
//       state: present
//       schedule: "0 3 * * *"
//       command: /usr/bin/backup
//       user: root            # the default

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "statemgmt/module.h"
#include "statemgmt/modules/host/host.h"
#include "statemgmt/modules/skel/skel.h"

namespace qmhub::statemgmt::cron {

inline constexpr std::string_view kMarkerPrefix = "# quillmar-cron: ";
inline const Sentinel kErrNoCrontab{"cron: the `crontab` binary was not found on PATH"};

// Reads and installs users' crontabs.
class Provider {
 public:
  virtual ~Provider() = default;
  // The crontab text; empty when the user has none.
  virtual Result<std::string> Read(const Context& ctx, const std::string& user) = 0;
  // Installs content as the user's whole crontab.
  virtual Status Write(const Context& ctx, const std::string& user, const std::string& content) = 0;
};

class CronModule : public skel::PlannedModule, public DriftSeverityModule {
 public:
  // A failed change keeps the comparison's diff beside its error.
  explicit CronModule(std::shared_ptr<Provider> provider)
      : PlannedModule(/*diffOnFailure=*/true), provider_(std::move(provider)) {}

  std::string Name() const override { return "cron"; }
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  Status Validate(const Declaration& decl) const override;
  statemgmt::DriftSeverity DriftSeverity(const Declaration& decl,
                                         const ModuleCheckResult& check) const override;
  ModuleDoc Doc() const;

 protected:
  skel::Planner PlannerFor(const Declaration& decl, bool forApply) const override;

 private:
  std::shared_ptr<Provider> provider_;
};

// The module over the real machine: the factory registered as "cron".
std::unique_ptr<Module> New();
// Over a host's search path and seams: `crontab` looked up there now, the
// stub provider when it is missing.
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h);

// The provider New picks for a host.
std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h);

// ---- the crontab text ----

struct params {
  std::string ID;
  std::string State;
  std::string Command;
  std::string Schedule;
  std::string User = "root";
};

Result<params> parseParams(const Declaration* decl);
Status validate(const params& p);
// "expected 5 fields or an @-shortcut, got 6", "unknown special schedule \"@Daily\"".
Status validateSchedule(std::string_view schedule);
// Fields joined by single blanks.
std::string canonSchedule(std::string_view schedule);
// The canonical schedule, a blank and the trimmed command.
std::string desiredLine(const params& p);

struct FoundJob {
  // The line after the marker (empty when the marker is the last line).
  std::string Line;
  bool Found = false;
};
FoundJob findJob(std::string_view crontab, std::string_view id);
std::string upsertJob(std::string_view crontab, std::string_view id, std::string_view job);
std::string removeJob(std::string_view crontab, std::string_view id);

struct Reconciled {
  std::string Content;
  bool Changed = false;
  std::string Diff;
};
Reconciled reconcile(std::string_view crontab, const params& p);

}  // namespace qmhub::statemgmt::cron
