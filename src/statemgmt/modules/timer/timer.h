#pragma once

// The systemd_timer module: a timer unit "/etc/systemd/system/<name>.timer"
// (under the host root) generated from a few parameters, and systemd's view
// of it: enabled at boot and armed, or disabled and stopped. The service the
// timer starts is not written.
//
//   systemd_timer:
//     backup:
//       state: present
//       on_calendar: daily
//       persistent: true          # run a missed job at the next boot
//       service: backup.service   # the default: <name>.service

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "statemgmt/module.h"
#include "statemgmt/modules/host/host.h"

namespace qmhub::statemgmt::timer {

inline constexpr std::string_view kUnitDir = "/etc/systemd/system";

struct TimerStatus {
  bool Exists = false;
  bool Enabled = false;
  bool Active = false;
};

// systemd and the unit files; `unit` is the unit file's name
// ("backup.timer").
class Provider {
 public:
  virtual ~Provider() = default;
  virtual Status DaemonReload(const Context& ctx) = 0;
  virtual Status DisableStop(const Context& ctx, const std::string& unit) = 0;
  virtual Status EnableNow(const Context& ctx, const std::string& unit) = 0;
  struct UnitFile {
    std::string Content;
    bool Exists = false;
  };
  virtual Result<UnitFile> ReadUnit(const std::string& unit) = 0;
  virtual Status RemoveUnit(const std::string& unit) = 0;
  virtual Result<TimerStatus> UnitStatus(const Context& ctx, const std::string& unit) = 0;
  virtual qmhub::Status WriteUnit(const std::string& unit, const std::string& content) = 0;
};

class TimerModule : public Module, public ValidatableModule, public DriftSeverityModule {
 public:
  explicit TimerModule(std::shared_ptr<Provider> provider) : provider_(std::move(provider)) {}

  ApplyReply Apply(const Context& ctx, const Declaration& decl) override;
  Result<std::optional<ModuleCheckResult>> Check(const Context& ctx,
                                                 const Declaration& decl) override;
  std::string Name() const override { return "systemd_timer"; }
  Result<bool> Test(const Context& ctx, const Declaration& decl) override;
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  Status Validate(const Declaration& decl) const override;
  statemgmt::DriftSeverity DriftSeverity(const Declaration& decl,
                                         const ModuleCheckResult& check) const override;
  ModuleDoc Doc() const;

 private:
  std::shared_ptr<Provider> provider_;
};

// The factory registered as "systemd_timer": the real machine.
std::unique_ptr<Module> New();
// Over a host: `systemctl` looked up on its search path now (the stub
// provider when missing), unit files under its root.
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h);
std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h);

struct params {
  std::string Name;
  std::string State;
  std::string OnCalendar;
  std::string Service;
  bool Persistent = false;
  std::string Description;
  bool Enable = true;
  std::set<std::string, std::less<>> seen;
};

Result<params> parseParams(const Declaration* decl);
Status validate(const params& p);
std::string renderTimerUnit(const params& p);
// The answer of `systemctl show UNIT -p LoadState -p ActiveState -p
// UnitFileState`.
Result<TimerStatus> parseShow(std::string_view unit, std::string_view output);

}  // namespace qmhub::statemgmt::timer
