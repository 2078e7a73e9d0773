#pragma once

// The service module: one system service of the server's own host kept
// running or stopped and, when `enable` is given, enabled or disabled at
// boot (two independent properties). It drives whichever init system the
// host has through its tools, chosen when the module is built: systemd
// (systemctl), OpenRC (rc-service, rc-update) or System V init (service with
// chkconfig or update-rc.d). It never installs, creates, reloads or masks
// units: a service the init system does not know is an error.
//
// The tools are found on the host's search path and run through the host
// command runner; System V's init scripts and runlevel links are read under
// the host root. Look-ups are bounded by 30 s each, so a hung init tool
// cannot hold a run.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "statemgmt/module.h"
#include "statemgmt/modules/host/host.h"

namespace qmhub::statemgmt::service {

inline const Sentinel kErrUnitNotFound{
    "service: unit not found on this host (install the package first)"};
inline const Sentinel kErrNoInitSystem{
    "service: no supported init system detected on this host (none of systemd, OpenRC, or "
    "sysvinit found)"};

// What an init system reports of one service; when Exists is false the
// other two are false.
struct ServiceInfo {
  std::string Name;
  bool Exists = false;
  bool Active = false;
  bool Enabled = false;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Status Disable(const Context& ctx, const std::string& name) = 0;
  virtual Status Enable(const Context& ctx, const std::string& name) = 0;
  virtual Result<ServiceInfo> Lookup(const std::string& name) = 0;
  virtual Status Start(const Context& ctx, const std::string& name) = 0;
  virtual Status Stop(const Context& ctx, const std::string& name) = 0;
};

// The init system of a host: the first of systemd, OpenRC, System V init
// whose tools are on its search path, else one that knows no service.
std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h);

class ServiceModule : public Module, public ValidatableModule, public DriftSeverityModule {
 public:
  explicit ServiceModule(std::shared_ptr<Provider> provider);

  ApplyReply Apply(const Context& ctx, const Declaration& decl) override;
  Result<std::optional<ModuleCheckResult>> Check(const Context& ctx,
                                                 const Declaration& decl) override;
  std::string Name() const override { return "service"; }
  Result<bool> Test(const Context& ctx, const Declaration& decl) override;
  std::vector<std::string> ValidStates() const override { return {"running", "stopped"}; }
  Status Validate(const Declaration& decl) const override;
  statemgmt::DriftSeverity DriftSeverity(const Declaration& decl,
                                         const ModuleCheckResult& check) const override;
  ModuleDoc Doc() const;

 private:
  std::shared_ptr<Provider> provider_;
};

// The factory registered as "service": detection on the real machine.
std::unique_ptr<Module> New();
// Detection on the given host.
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h);

// ---- the readers of the tools' answers ----

// The output of `systemctl show NAME -p LoadState -p ActiveState -p
// UnitFileState`.
Result<ServiceInfo> parseSystemctlShow(std::string_view output, std::string_view name);
// Whether `rc-update show default` lists the service.
bool rcUpdateShowHasService(std::string_view output, std::string_view name);
// Whether `chkconfig --list NAME` shows it on in one of runlevels 2 to 5.
bool chkconfigEnabled(std::string_view output, std::string_view name);

// The files of System V init.
class sysvFS {
 public:
  virtual ~sysvFS() = default;
  // An S<digit><digit>NAME entry in one of <etc>/rc2.d to rc5.d.
  virtual bool enabledViaSymlinks(const std::string& name) const = 0;
  // <init.d>/NAME exists (a link followed) and is not a directory.
  virtual bool initScriptExists(const std::string& name) const = 0;
};

class realSysvFS final : public sysvFS {
 public:
  std::string initdDir = "/etc/init.d";
  std::string etcDir = "/etc";

  bool enabledViaSymlinks(const std::string& name) const override;
  bool initScriptExists(const std::string& name) const override;
};

}  // namespace qmhub::statemgmt::service
