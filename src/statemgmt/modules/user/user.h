#pragma once

// The user module: one Linux account of the server's own host kept present
// with its declared attributes (UID, primary group, home, shell, comment,
// supplementary groups) or absent. Reading and changing go through the
// user side of the account tool layer, chosen when the module is built.

#include <memory>
#include <string>
#include <vector>

#include "kit/context.h"
#include "statemgmt/module.h"
#include "statemgmt/modules/accounts/user_provider.h"
#include "statemgmt/modules/host/host.h"
#include "statemgmt/modules/skel/skel.h"

namespace qmhub::statemgmt::user {

class UserModule : public skel::SteppedModule, public DriftSeverityModule {
 public:
  UserModule(std::shared_ptr<Provider> provider, std::shared_ptr<const host::Host> h);

  std::string Name() const override { return "user"; }
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  statemgmt::DriftSeverity DriftSeverity(const Declaration& decl,
                                         const ModuleCheckResult& check) const override;
  ModuleDoc Doc() const;

 private:
  skel::Steps StepsFor(const Declaration& decl) const override;

  std::shared_ptr<Provider> provider_;
  // For the names of group ids.
  std::shared_ptr<const host::Host> host_;
};

// The factory registered as "user": the real machine.
std::unique_ptr<Module> New();
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h);

}  // namespace qmhub::statemgmt::user
