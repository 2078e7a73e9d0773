#pragma once

// The group module: one Unix group of the server's own host kept present,
// optionally with a pinned GID, or absent. Memberships belong to the user
// module. Reading and changing go through the group side of the account
// tool layer, chosen when the module is built.

#include <memory>
#include <string>
#include <vector>

#include "kit/context.h"
#include "statemgmt/module.h"
#include "statemgmt/modules/accounts/group_provider.h"
#include "statemgmt/modules/host/host.h"
#include "statemgmt/modules/skel/skel.h"

namespace qmhub::statemgmt::group {

class GroupModule : public skel::SteppedModule, public DriftSeverityModule {
 public:
  explicit GroupModule(std::shared_ptr<Provider> provider);

  std::string Name() const override { return "group"; }
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  statemgmt::DriftSeverity DriftSeverity(const Declaration& decl,
                                         const ModuleCheckResult& check) const override;
  ModuleDoc Doc() const;

 private:
  skel::Steps StepsFor(const Declaration& decl) const override;

  std::shared_ptr<Provider> provider_;
};

// The factory registered as "group": the real machine.
std::unique_ptr<Module> New();
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h);

}  // namespace qmhub::statemgmt::group
