#include "statemgmt/modules/stdlib.h"

namespace qmhub::statemgmt::stdlib {

const ModuleTable& BuiltinModules() {
  static const ModuleTable* table = new ModuleTable{};
  return *table;
}

Status RegisterAll(Registry* registry) { return RegisterAll(registry, BuiltinModules()); }

Status RegisterAll(Registry* registry, const ModuleTable& table) {
  Registry& target = registry != nullptr ? *registry : DefaultRegistry();
  for (const auto& [name, factory] : table) {
    if (auto st = target.Register(name, factory); !st) {
      return Unexpected(Errorf("stdlib: register {}: {}", name, st.error()));
    }
  }
  return Ok();
}

}  // namespace qmhub::statemgmt::stdlib
