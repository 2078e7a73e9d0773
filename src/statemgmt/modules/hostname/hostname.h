#pragma once

// The hostname module: the static hostname of the server's own host, as
// stored in /etc/hostname (the running hostname is never read). The
// declaration's name is the wanted hostname. It is set with hostnamectl when
// the host has it, otherwise by replacing /etc/hostname and running
// hostname. The file resolves under the host root; the tools are searched
// on the host's search path at every change.

#include <memory>
#include <string>
#include <vector>

#include "kit/context.h"
#include "statemgmt/module.h"
#include "statemgmt/modules/host/host.h"
#include "statemgmt/modules/skel/skel.h"

namespace qmhub::statemgmt::hostname {

struct CurrentName {
  std::string Name;
  // False when /etc/hostname does not exist.
  bool Set = false;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<CurrentName> Current() = 0;
  virtual Status Set(const Context& ctx, const std::string& name) = 0;
};

std::shared_ptr<Provider> linuxProvider(std::shared_ptr<const host::Host> h);

class HostnameModule : public skel::SteppedModule, public DriftSeverityModule {
 public:
  explicit HostnameModule(std::shared_ptr<Provider> provider);

  std::string Name() const override { return "hostname"; }
  std::vector<std::string> ValidStates() const override { return {"present"}; }
  statemgmt::DriftSeverity DriftSeverity(const Declaration& decl,
                                         const ModuleCheckResult& check) const override;
  ModuleDoc Doc() const;

 private:
  skel::Steps StepsFor(const Declaration& decl) const override;

  std::shared_ptr<Provider> provider_;
};

// The factory registered as "hostname": the real machine.
std::unique_ptr<Module> New();
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h);

}  // namespace qmhub::statemgmt::hostname
