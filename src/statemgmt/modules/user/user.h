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

namespace qmhub::statemgmt::user {

class UserModule : public Module, public ValidatableModule, public DriftSeverityModule {
 public:
  UserModule(std::shared_ptr<Provider> provider, std::shared_ptr<const host::Host> h);

  ApplyReply Apply(const Context& ctx, const Declaration& decl) override;
  Result<std::optional<ModuleCheckResult>> Check(const Context& ctx,
                                                 const Declaration& decl) override;
  std::string Name() const override { return "user"; }
  Result<bool> Test(const Context& ctx, const Declaration& decl) override;
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  Status Validate(const Declaration& decl) const override;
  statemgmt::DriftSeverity DriftSeverity(const Declaration& decl,
                                         const ModuleCheckResult& check) const override;
  ModuleDoc Doc() const;

 private:
  std::shared_ptr<Provider> provider_;
  // For the names of group ids.
  std::shared_ptr<const host::Host> host_;
};

// The factory registered as "user": the real machine.
std::unique_ptr<Module> New();
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h);

}  // namespace qmhub::statemgmt::user
