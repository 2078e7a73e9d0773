#pragma once

// The built-in modules: the registration table and RegisterAll, which puts
// every module of a table into a registry.

#include <map>
#include <string>

#include "kit/error.h"
#include "statemgmt/registry.h"

namespace qmhub::statemgmt::stdlib {

// Module name to factory; each module's Name equals its key.
using ModuleTable = std::map<std::string, Factory, std::less<>>;

// The table of the built-in modules, built once.
const ModuleTable& BuiltinModules();

// Registers every module of the table (BuiltinModules by default) into the
// registry (DefaultRegistry when null). Stops at the first failure with
// "stdlib: register <name>: <cause>"; modules registered before it stay.
Status RegisterAll(Registry* registry = nullptr);
Status RegisterAll(Registry* registry, const ModuleTable& table);

}  // namespace qmhub::statemgmt::stdlib
