#pragma once

// The kernel_module module: one Linux kernel module of the server's own
// host kept loaded or unloaded with modprobe and, unless persist is false,
// a boot-time load entry /etc/modules-load.d/quillmar-<name>.conf kept in
// step, so a reboot neither loses a wanted module nor brings back an
// unwanted one. Names are taken in the kernel's form ("-" becomes "_").
// /proc/modules and the entry resolve under the host root; modprobe is
// found on the host's search path when the module is built.

#include <memory>
#include <string>
#include <vector>

#include "kit/context.h"
#include "statemgmt/module.h"
#include "statemgmt/modules/host/host.h"
#include "statemgmt/modules/skel/skel.h"

namespace qmhub::statemgmt::kernel_module {

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Status AddPersist(const std::string& name) = 0;
  virtual Status Load(const Context& ctx, const std::string& name) = 0;
  virtual Result<bool> Loaded(const std::string& name) = 0;
  virtual Result<bool> PersistExists(const std::string& name) = 0;
  virtual Status RemovePersist(const std::string& name) = 0;
  virtual Status Unload(const Context& ctx, const std::string& name) = 0;
};

// The Linux host, with modprobe from its search path ("" when absent).
std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h);

class KernelModuleModule : public skel::SteppedModule, public DriftSeverityModule {
 public:
  explicit KernelModuleModule(std::shared_ptr<Provider> provider);

  std::string Name() const override { return "kernel_module"; }
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  statemgmt::DriftSeverity DriftSeverity(const Declaration& decl,
                                         const ModuleCheckResult& check) const override;
  ModuleDoc Doc() const;

 private:
  skel::Steps StepsFor(const Declaration& decl) const override;

  std::shared_ptr<Provider> provider_;
};

// The factory registered as "kernel_module": the real machine.
std::unique_ptr<Module> New();
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h);

}  // namespace qmhub::statemgmt::kernel_module
