#pragma once

// The security module: one host security setting per declaration, chosen
// by the parameter it carries: the SELinux mode (`mode`: the SELINUX line
// of /etc/selinux/config under the host root, and the running mode), one
// SELinux boolean (`boolean` and `value`), or one AppArmor profile's mode
// (`apparmor.profile` and `apparmor.profile_mode`).
//
//   security:
//     selinux:
//       state: present
//       mode: permissive

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/dynamic.h"
#include "statemgmt/module.h"
#include "statemgmt/modules/host/host.h"
#include "statemgmt/modules/skel/skel.h"

namespace qmhub::statemgmt::security {

// Always wrapped, so callers can tell a host without SELinux or AppArmor.
inline const Sentinel& ErrSELinuxUnavailable = skel::kErrNoSELinux;
inline const Sentinel& ErrAppArmorUnavailable = skel::kErrNoAppArmor;

inline constexpr std::string_view kConfigPath = "/etc/selinux/config";

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<bool> GetBoolean(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::string> GetPersistentMode(const Context& ctx) = 0;
  virtual Result<std::string> GetRuntimeMode(const Context& ctx) = 0;
  virtual Status SetBoolean(const Context& ctx, const std::string& name, bool value) = 0;
  virtual Status SetPersistentMode(const Context& ctx, const std::string& mode) = 0;
  virtual Status SetRuntimeMode(const Context& ctx, const std::string& mode) = 0;
};

class AppArmorProvider {
 public:
  virtual ~AppArmorProvider() = default;
  // The listed mode; empty when the profile is not loaded.
  virtual Result<std::string> GetProfileMode(const Context& ctx, const std::string& profile) = 0;
  virtual Status SetProfileMode(const Context& ctx, const std::string& profile,
                                const std::string& mode) = 0;
};

class SecurityModule : public Module, public ValidatableModule, public DriftSeverityModule {
 public:
  SecurityModule(std::shared_ptr<Provider> provider, std::shared_ptr<AppArmorProvider> aa)
      : provider_(std::move(provider)), aa_(std::move(aa)) {}

  ApplyReply Apply(const Context& ctx, const Declaration& decl) override;
  Result<std::optional<ModuleCheckResult>> Check(const Context& ctx,
                                                 const Declaration& decl) override;
  std::string Name() const override { return "security"; }
  Result<bool> Test(const Context& ctx, const Declaration& decl) override;
  std::vector<std::string> ValidStates() const override { return {"present"}; }
  Status Validate(const Declaration& decl) const override;
  statemgmt::DriftSeverity DriftSeverity(const Declaration& decl,
                                         const ModuleCheckResult& check) const override;
  ModuleDoc Doc() const;

 private:
  std::shared_ptr<Provider> provider_;
  std::shared_ptr<AppArmorProvider> aa_;
};

std::unique_ptr<Module> New();
// Over a host's seams: the tools looked up on its PATH now, the config
// file under its root.
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h);
std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h);
std::shared_ptr<AppArmorProvider> defaultAppArmorProvider(std::shared_ptr<const host::Host> h);

enum class Op { kNone = 0, kMode = 1, kBoolean = 2, kAppArmor = 3 };
std::string ToString(Op op);

struct params {
  std::string Label;
  std::string State;
  Op Operation = Op::kNone;
  std::string Mode;
  std::string BooleanName;
  bool BooleanValue = false;
  std::string AAProfile;
  std::string AAMode;
};

Result<params> parseParams(const Declaration* decl);
Status validate(const params& p);
Result<bool> coerceBool(const Dynamic& v);
Result<std::string> parseConfigMode(std::string_view text);
std::string rewriteConfigMode(std::string_view text, std::string_view mode);
// Profile name to mode, from aa-status's JSON.
Result<std::vector<std::pair<std::string, std::string>>> parseAAStatus(std::string_view text);

}  // namespace qmhub::statemgmt::security
