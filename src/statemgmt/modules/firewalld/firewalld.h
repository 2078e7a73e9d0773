#pragma once

// The firewalld module: one item (a service, a port or a rich rule) enabled
// on, or removed from, one existing zone of firewalld's permanent
// configuration, through firewall-cmd; a change is reloaded into the running
// daemon unless `reload: false`. Rich rules compare by a canonical form, so
// spacing, quoting and the order of attributes between two keywords do not
// count.
//
//   firewalld:
//     web:
//       state: present
//       zone: public
//       port: 8080/tcp

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "statemgmt/module.h"
#include "statemgmt/modules/host/host.h"

namespace qmhub::statemgmt::firewalld {

struct Item {
  // "service", "port" or "rich-rule".
  std::string Kind;
  std::string Value;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Status Add(const Context& ctx, const std::string& zone, const Item& item) = 0;
  virtual Result<bool> Has(const Context& ctx, const std::string& zone, const Item& item) = 0;
  virtual Result<std::vector<std::string>> ListRichRules(const Context& ctx,
                                                         const std::string& zone) = 0;
  virtual Status Reload(const Context& ctx) = 0;
  virtual Status Remove(const Context& ctx, const std::string& zone, const Item& item) = 0;
};

class FirewalldModule : public Module, public ValidatableModule, public DriftSeverityModule {
 public:
  explicit FirewalldModule(std::shared_ptr<Provider> provider) : provider_(std::move(provider)) {}

  ApplyReply Apply(const Context& ctx, const Declaration& decl) override;
  Result<std::optional<ModuleCheckResult>> Check(const Context& ctx,
                                                 const Declaration& decl) override;
  std::string Name() const override { return "firewalld"; }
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
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h);
std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h);

struct params {
  std::string Label;
  std::string State;
  std::string Zone = "public";
  Item item;
  bool Reload = true;
};

Result<params> parseParams(const Declaration* decl);
Status validate(const params& p);

// The rich rule's tokens: blanks split them except inside double quotes.
std::vector<std::string> tokenizeRichRule(std::string_view rule);
// Attribute values quoted, runs of attributes between keywords sorted,
// tokens joined by single blanks.
std::string canonicalizeRichRule(std::string_view rule);

}  // namespace qmhub::statemgmt::firewalld
