#include "statemgmt/modules/stdlib.h"

#include "statemgmt/modules/at/at.h"
#include "statemgmt/modules/cmd/cmd.h"
#include "statemgmt/modules/config/config.h"
#include "statemgmt/modules/cron/cron.h"
#include "statemgmt/modules/file/file.h"
#include "statemgmt/modules/git/git.h"
#include "statemgmt/modules/link/link.h"
#include "statemgmt/modules/pki/x509.h"
#include "statemgmt/modules/service/service.h"
#include "statemgmt/modules/timer/timer.h"

namespace qmhub::statemgmt::stdlib {

const ModuleTable& BuiltinModules() {
  static const ModuleTable* table = new ModuleTable{
      {"at", [] { return at::New(); }},
      {"cmd", [] { return cmd::New(); }},
      {"config", [] { return config::New(); }},
      {"cron", [] { return cron::New(); }},
      {"file", [] { return file::New(); }},
      {"git", [] { return git::New(); }},
      {"link", [] { return link::New(); }},
      {"service", [] { return service::New(); }},
      {"systemd_timer", [] { return timer::New(); }},
      {"x509", [] { return x509::New(); }},
  };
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
