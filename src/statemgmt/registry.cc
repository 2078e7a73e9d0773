/*
 * Keeps a table of module factories behind a reader-writer lock and builds modules from it on
 * request. Register takes the lock exclusively; Get, Has and List share it.
 */
#include "statemgmt/registry.h"

#include <mutex>

#include "kit/text.h"

namespace qmhub::statemgmt {

Status Registry::Register(std::string_view name, Factory factory) {
  if (name.empty()) return Unexpected(kErrInvalidModuleName);
  if (!factory) return Unexpected(Errorf("{}: {}", kErrNilModuleFactory, Quote(name)));
  std::unique_lock lock(mu_);
  // try_emplace leaves an existing entry untouched, so the test for a taken name and the insertion
  // are one step under the lock.
  auto [it, inserted] = factories_.try_emplace(std::string(name), std::move(factory));
  if (!inserted) {
    return Unexpected(Errorf("{}: {}", kErrModuleAlreadyRegistered, Quote(name)));
  }
  return Ok();
}

Result<std::unique_ptr<Module>> Registry::Get(std::string_view name) const {
  Factory factory;
  {
    std::shared_lock lock(mu_);
    auto it = factories_.find(name);
    if (it == factories_.end()) {
      return Unexpected(Errorf("{}: {}", kErrModuleNotFound, Quote(name)));
    }
    // The factory is copied so that it can run unlocked: one that itself calls Register would
    // otherwise wait for the lock its own thread holds.
    factory = it->second;
  }
  auto module = factory();
  // A factory that hands back nothing would crash the step that uses it.
  if (module == nullptr) {
    return Unexpected(Errorf("statemgmt: module factory returned no module: {}", Quote(name)));
  }
  return module;
}

bool Registry::Has(std::string_view name) const {
  std::shared_lock lock(mu_);
  return factories_.contains(name);
}

std::vector<std::string> Registry::List() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(factories_.size());
  for (const auto& [name, f] : factories_) names.push_back(name);
  return names;
}

std::unique_ptr<Registry> NewRegistry() { return std::make_unique<Registry>(); }

Registry& DefaultRegistry() {
  // Never deleted, so destructors of other static objects can still use it at exit.
  static Registry* registry = new Registry();  // lives for the whole process
  return *registry;
}

}  // namespace qmhub::statemgmt
