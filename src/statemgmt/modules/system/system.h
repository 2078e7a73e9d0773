#pragma once

// The system module: host settings no other module covers. Each
// declaration performs exactly one operation, chosen by which of "banner",
// "reboot" or "locale" it sets:
//   - banner: the content of a login banner (/etc/motd, /etc/issue,
//     /etc/issue.net), replaced through an exclusive temporary file beside
//     it that keeps the old file's permission bits;
//   - reboot: a reboot scheduled with shutdown only when the host says one
//     is needed (a marker file, else a reboot-hint tool);
//   - locale: the LANG line of /etc/locale.conf, then localectl when the
//     host has it.
// Fixed host paths (the banners, the locale file, the default marker)
// resolve under the host root; a declared when_file is used as given.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "statemgmt/module.h"
#include "statemgmt/modules/host/host.h"

namespace qmhub::statemgmt::system {

inline const Sentinel kErrNoShutdown{"system: the shutdown binary was not found on PATH"};

inline constexpr std::string_view kDefaultRebootMarker = "/var/run/reboot-required";

enum class Op : int { kUnknown = 0, kBanner = 1, kReboot = 2, kLocale = 3 };
// "banner", "reboot", "locale"; "unknown" for anything else.
std::string_view ToString(Op op);

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<bool> IsRebootNeeded(const Context& ctx, const std::string& marker) = 0;
  virtual Result<std::string> ReadBanner(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::string> ReadLocale(const Context& ctx) = 0;
  virtual Status ScheduleReboot(const Context& ctx, int delay_minutes) = 0;
  virtual Status WriteBanner(const Context& ctx, const std::string& name,
                             const std::string& text) = 0;
  virtual Status WriteLocale(const Context& ctx, const std::string& locale) = 0;
};

// Asks the host whether a reboot is needed (no marker present).
using RebootProbe = std::function<Result<bool>(const Context&)>;

// The Linux host: banners and locale file under the root, shutdown and
// localectl from the search path, the reboot probe from detectRebootProbe.
std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h);
// needs-restarting -r, else dnf needs-restarting -r, else none (empty).
RebootProbe detectRebootProbe(std::shared_ptr<const host::Host> h);

class SystemModule : public Module, public ValidatableModule, public DriftSeverityModule {
 public:
  SystemModule(std::shared_ptr<Provider> provider, std::shared_ptr<const host::Host> h);

  ApplyReply Apply(const Context& ctx, const Declaration& decl) override;
  Result<std::optional<ModuleCheckResult>> Check(const Context& ctx,
                                                 const Declaration& decl) override;
  std::string Name() const override { return "system"; }
  // As Check's Matches, except that once this instance has scheduled a
  // reboot, a reboot declaration holds: the marker stays until the reboot
  // itself clears it.
  Result<bool> Test(const Context& ctx, const Declaration& decl) override;
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  Status Validate(const Declaration& decl) const override;
  statemgmt::DriftSeverity DriftSeverity(const Declaration& decl,
                                         const ModuleCheckResult& check) const override;
  ModuleDoc Doc() const;

 private:
  std::string markerPath(const std::string& when_file, bool declared) const;

  std::shared_ptr<Provider> provider_;
  std::shared_ptr<const host::Host> host_;
  std::atomic<bool> rebootScheduled_{false};
};

// The factory registered as "system": the real machine.
std::unique_ptr<Module> New();
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h);

// ---- the locale file ----

// The value of the first LANG= line (comments and quotes stripped), or "".
std::string parseLangValue(std::string_view text);
// The text with its LANG line replaced by LANG=<locale> (appended when it
// has none).
std::string rewriteLangValue(std::string_view text, std::string_view locale);

}  // namespace qmhub::statemgmt::system
