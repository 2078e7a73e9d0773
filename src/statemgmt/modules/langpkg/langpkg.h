#pragma once

// The langpkg module: one package of a language ecosystem installed or
// removed system-wide through its own manager: pip (else pip3), npm (global
// packages) or gem. The declaration's name is only a label; `name` and
// `manager` say what is managed.
//
//   langpkg:
//     requests:
//       state: present
//       manager: pip
//       name: requests
//       version: 2.31.0

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "statemgmt/module.h"
#include "statemgmt/modules/host/host.h"

namespace qmhub::statemgmt::langpkg {

struct Installed {
  bool Present = false;
  // Empty when the manager did not say.
  std::string Version;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<Installed> HasGemPackage(const Context& ctx, const std::string& name) = 0;
  virtual Result<Installed> HasNpmPackage(const Context& ctx, const std::string& name) = 0;
  virtual Result<Installed> HasPipPackage(const Context& ctx, const std::string& name) = 0;
  virtual Status InstallGemPackage(const Context& ctx, const std::string& name,
                                   const std::string& version) = 0;
  virtual Status InstallNpmPackage(const Context& ctx, const std::string& name,
                                   const std::string& version) = 0;
  virtual Status InstallPipPackage(const Context& ctx, const std::string& name,
                                   const std::string& version) = 0;
  virtual Status UninstallGemPackage(const Context& ctx, const std::string& name) = 0;
  virtual Status UninstallNpmPackage(const Context& ctx, const std::string& name) = 0;
  virtual Status UninstallPipPackage(const Context& ctx, const std::string& name) = 0;
};

class LangpkgModule : public Module, public ValidatableModule, public DriftSeverityModule {
 public:
  explicit LangpkgModule(std::shared_ptr<Provider> provider) : provider_(std::move(provider)) {}

  ApplyReply Apply(const Context& ctx, const Declaration& decl) override;
  Result<std::optional<ModuleCheckResult>> Check(const Context& ctx,
                                                 const Declaration& decl) override;
  std::string Name() const override { return "langpkg"; }
  Result<bool> Test(const Context& ctx, const Declaration& decl) override;
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  Status Validate(const Declaration& decl) const override;
  statemgmt::DriftSeverity DriftSeverity(const Declaration& decl,
                                         const ModuleCheckResult& check) const override;
  ModuleDoc Doc() const;

 private:
  std::shared_ptr<Provider> provider_;
};

std::unique_ptr<Module> New();
// Over a host's search path: pip (else pip3), npm and gem looked up now.
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h);
std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h);

struct params {
  std::string Label;
  std::string State;
  std::string Name;
  std::string Manager;
  std::string Version;
};

Result<params> parseParams(const Declaration* decl);
Status validate(const params& p);

// The readers of the managers' answers.
Installed readPipShow(std::string_view output);
Installed readNpmList(std::string_view output, const std::string& name);
Installed readGemList(std::string_view output);

}  // namespace qmhub::statemgmt::langpkg
