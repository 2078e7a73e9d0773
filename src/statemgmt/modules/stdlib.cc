/*
 * Ties the built-in module names to the functions that make them, and feeds that table, or another
 * one the caller passes, into a registry. The table holds factories rather than instances, so
 * building it constructs no module. The one-argument RegisterAll picks the built-in table and
 * hands over to the two-argument form, where the loop and the error handling are. Adding a
 * built-in module takes its header above and one entry in the table.
 */
#include "statemgmt/modules/stdlib.h"

#include "statemgmt/modules/archive/archive.h"
#include "statemgmt/modules/at/at.h"
#include "statemgmt/modules/cmd/cmd.h"
#include "statemgmt/modules/config/config.h"
#include "statemgmt/modules/cron/cron.h"
#include "statemgmt/modules/disk/disk.h"
#include "statemgmt/modules/file/file.h"
#include "statemgmt/modules/firewall/firewall.h"
#include "statemgmt/modules/firewalld/firewalld.h"
#include "statemgmt/modules/git/git.h"
#include "statemgmt/modules/group/group.h"
#include "statemgmt/modules/hostname/hostname.h"
#include "statemgmt/modules/iptables/iptables.h"
#include "statemgmt/modules/kernel_module/kernel_module.h"
#include "statemgmt/modules/langpkg/langpkg.h"
#include "statemgmt/modules/link/link.h"
#include "statemgmt/modules/lvm/lvm.h"
#include "statemgmt/modules/mount/mount.h"
#include "statemgmt/modules/netdev/netdev.h"
#include "statemgmt/modules/network/network.h"
#include "statemgmt/modules/nftables/nftables.h"
#include "statemgmt/modules/package/package.h"
#include "statemgmt/modules/pki/x509.h"
#include "statemgmt/modules/route/route.h"
#include "statemgmt/modules/security/security.h"
#include "statemgmt/modules/service/service.h"
#include "statemgmt/modules/ssh/ssh.h"
#include "statemgmt/modules/swap/swap.h"
#include "statemgmt/modules/sysctl/sysctl.h"
#include "statemgmt/modules/system/system.h"
#include "statemgmt/modules/timer/timer.h"
#include "statemgmt/modules/timezone/timezone.h"
#include "statemgmt/modules/user/user.h"

namespace qmhub::statemgmt::stdlib {

// The key is the name used for registration and need not match the namespace: systemd_timer comes
// from timer, while bond, bridge and vlan share netdev. A key entered twice would not fail,
// because a std::map built from a list keeps just one entry per key.
const ModuleTable& BuiltinModules() {
  // Built on the first call and left allocated, so the returned reference stays valid even while
  // other static objects are being destroyed at exit.
  static const ModuleTable* table = new ModuleTable{
      {"archive", [] { return archive::New(); }},
      {"at", [] { return at::New(); }},
      {"bond", [] { return netdev::NewBond(); }},
      {"bridge", [] { return netdev::NewBridge(); }},
      {"cmd", [] { return cmd::New(); }},
      {"config", [] { return config::New(); }},
      {"cron", [] { return cron::New(); }},
      {"disk", [] { return disk::New(); }},
      {"file", [] { return file::New(); }},
      {"firewall", [] { return firewall::New(); }},
      {"firewalld", [] { return firewalld::New(); }},
      {"git", [] { return git::New(); }},
      {"group", [] { return group::New(); }},
      {"hostname", [] { return hostname::New(); }},
      {"iptables", [] { return iptables::New(); }},
      {"kernel_module", [] { return kernel_module::New(); }},
      {"langpkg", [] { return langpkg::New(); }},
      {"link", [] { return link::New(); }},
      {"lvm", [] { return lvm::New(); }},
      {"mount", [] { return mount::New(); }},
      {"network", [] { return network::New(); }},
      {"nftables", [] { return nftables::New(); }},
      {"package", [] { return package::New(); }},
      {"route", [] { return route::New(); }},
      {"security", [] { return security::New(); }},
      {"service", [] { return service::New(); }},
      {"ssh", [] { return ssh::New(); }},
      {"swap", [] { return swap::New(); }},
      {"sysctl", [] { return sysctl::New(); }},
      {"system", [] { return system::New(); }},
      {"systemd_timer", [] { return timer::New(); }},
      {"timezone", [] { return timezone::New(); }},
      {"user", [] { return user::New(); }},
      {"vlan", [] { return netdev::NewVLAN(); }},
      {"x509", [] { return x509::New(); }},
  };
  return *table;
}

// A null registry is passed on as it is; the other overload resolves it.
Status RegisterAll(Registry* registry) { return RegisterAll(registry, BuiltinModules()); }

Status RegisterAll(Registry* registry, const ModuleTable& table) {
  Registry& target = registry != nullptr ? *registry : DefaultRegistry();
  for (const auto& [name, factory] : table) {
    // The map iterates in name order, so the point of a failure is predictable: if cron is
    // refused, archive, at, bond, bridge, cmd and config are already registered and nothing after
    // cron is tried.
    if (auto st = target.Register(name, factory); !st) {
      return Unexpected(Errorf("stdlib: register {}: {}", name, st.error()));
    }
  }
  return Ok();
}

}  // namespace qmhub::statemgmt::stdlib
