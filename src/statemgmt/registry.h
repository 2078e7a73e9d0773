#pragma once

// Registry: module names to factories. A registry only grows. Lookups run
// under a shared lock that is released before the factory is called, so
// every Get builds a fresh instance and a slow factory blocks nobody.

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "statemgmt/module.h"

namespace qmhub::statemgmt {

inline const Sentinel kErrInvalidModuleName{"statemgmt: invalid module name"};
inline const Sentinel kErrNilModuleFactory{"statemgmt: nil module factory"};
inline const Sentinel kErrModuleAlreadyRegistered{"statemgmt: module already registered"};
inline const Sentinel kErrModuleNotFound{"statemgmt: module not found"};

// Builds a new module instance; cannot fail.
using Factory = std::function<std::unique_ptr<Module>()>;

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // kErrInvalidModuleName for an empty name; "<kErrNilModuleFactory>: "name""
  // without a factory; "<kErrModuleAlreadyRegistered>: "name"" when the name
  // is taken (the first registration stays).
  Status Register(std::string_view name, Factory factory);
  // A new instance, or "<kErrModuleNotFound>: "name"".
  Result<std::unique_ptr<Module>> Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every registered name, sorted by bytes.
  std::vector<std::string> List() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Factory, std::less<>> factories_;
};

std::unique_ptr<Registry> NewRegistry();
// The process-wide registry, empty when the program starts.
Registry& DefaultRegistry();

}  // namespace qmhub::statemgmt
