#pragma once

// The bond, bridge and vlan modules: one virtual network device present or
// absent, made with `ip link add` (members attached at creation), deleted
// with `ip link del`, and with `persist` written to networkd or netplan for
// the next boot. A device that already exists with the right kind counts
// as converged whatever its attributes; only its boot files are compared.
//
//   bond:
//     bond0: {state: present, name: bond0, mode: 802.3ad, miimon: 100,
//             members: [eth0, eth1], persist: networkd}
//   bridge:
//     br0: {state: present, name: br0, members: [eth2], stp: true}
//   vlan:
//     v10: {state: present, name: eth0.10, parent: eth0, id: 10}

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "statemgmt/module.h"
#include "statemgmt/modules/host/host.h"

namespace qmhub::statemgmt::netdev {

// The modules registered as "bond", "bridge" and "vlan": the real machine,
// or a host (`ip` looked up on its search path now, boot files under its
// root).
std::unique_ptr<Module> NewBond();
std::unique_ptr<Module> NewBond(std::shared_ptr<const host::Host> h);
std::unique_ptr<Module> NewBridge();
std::unique_ptr<Module> NewBridge(std::shared_ptr<const host::Host> h);
std::unique_ptr<Module> NewVLAN();
std::unique_ptr<Module> NewVLAN(std::shared_ptr<const host::Host> h);

// The documentation record of a bond, bridge or vlan module; nullopt for
// any other module.
std::optional<ModuleDoc> Doc(const Module& m);

// "802.3ad", "active-backup", ... in byte order.
std::vector<std::string> KnownModes();

}  // namespace qmhub::statemgmt::netdev
