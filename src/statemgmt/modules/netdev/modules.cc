/*
 * Turns a declared bond, bridge or VLAN into a Device, which holds the `ip` arguments, the
 * messages and the boot-file texts that the shared device steps work from. Each concrete class
 * supplies describe, which reads the parameters, validates them and renders the texts, returning
 * the first error it meets. The base class calls describe afresh for Check, Apply and Validate, so
 * no parsed declaration is kept between calls. Check and Apply then hand the Device on together
 * with the host and the `ip` tool, both set at construction.
 */
#include <fmt/format.h>

#include <map>

#include "kit/text.h"
#include "statemgmt/modules/netdev/device.h"
#include "statemgmt/modules/netdev/netdev.h"

namespace qmhub::statemgmt::netdev {

namespace {

std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// The leading space lets the result be glued straight onto a message: {eth0, eth1} gives "
// members=eth0,eth1", and an empty list adds nothing.
std::string membersSuffix(const std::vector<std::string>& m) {
  return m.empty() ? "" : " members=" + joined(m, ",");
}

// The indentation is part of the format: netplanHead leaves the device name at four spaces, so its
// keys sit at six and the list items at eight. An empty list yields no `interfaces:` key at all.
std::string netplanMembers(const std::vector<std::string>& m) {
  if (m.empty()) return "";
  std::string s = "      interfaces:\n";
  for (const auto& x : m) s += "        - " + x + "\n";
  return s;
}

// Pairs each interface with the text of its own drop-in. The text is the same for all of them,
// because it names the device and not the member: key "Bond" and name bond0 give `Bond=bond0` for
// eth0 and eth1 alike.
std::vector<netpersist::Enslave> dropins(const std::vector<std::string>& ifaces,
                                         std::string_view key, const std::string& name) {
  std::vector<netpersist::Enslave> out;
  for (const auto& i : ifaces) out.push_back({i, netpersist::RenderEnslave(key, name)});
  return out;
}

// Ends with the device's mapping still open, for example `bonds:` and below it `bond0:`, so the
// caller has to append that device's keys at six spaces.
std::string netplanHead(std::string_view section, const std::string& name) {
  return fmt::format("{}\nnetwork:\n  version: 2\n  {}:\n    {}:\n", netpersist::kHeader, section,
                     name);
}

// A module over the shared device steps: it only reads its declaration into
// a Device.
class DeviceModule : public Module, public ValidatableModule, public DriftSeverityModule {
 public:
  // The pointer is copied into host_ and only then moved into ip_. That order comes from the
  // members' declaration order, not from this list; with ip_ declared first, host_ would be copied
  // from an emptied pointer and the `*host_` in Check and Apply would dereference null.
  DeviceModule(std::shared_ptr<const host::Host> h, const Sentinel& missing)
      : host_(h), ip_(std::move(h), missing) {}

  // Yields either a complete Device or the first error. The implementations here read only the
  // declaration and never host_ or ip_, which is what lets Validate run them without looking at
  // the machine.
  virtual Result<Device> describe(const Declaration* decl) const = 0;
  virtual ModuleDoc Doc() const = 0;

  Result<std::optional<ModuleCheckResult>> Check(const Context& ctx,
                                                 const Declaration& decl) override {
    auto d = describe(&decl);
    if (!d) return Unexpected(d.error());
    // The namespace has to be spelled out, since the member Check hides the free function of the
    // same name. The same goes for Apply below.
    return netdev::Check(ctx, ip_, *host_, *d);
  }
  ApplyReply Apply(const Context& ctx, const Declaration& decl) override {
    // Taken before describe, so the start time handed to the shared step also covers the parsing
    // of the declaration.
    const Time started = Time::Now();
    auto d = describe(&decl);
    // A bad declaration gives a reply with no result, only the error, and the shared step is not
    // reached.
    if (!d) return {std::nullopt, d.error()};
    return netdev::Apply(ctx, ip_, *host_, *d, started);
  }
  Result<bool> Test(const Context& ctx, const Declaration& decl) override {
    auto c = Check(ctx, decl);
    if (!c) return Unexpected(c.error());
    // Check may succeed without a result; that counts as not matching, and the has_value test must
    // come first because the result is dereferenced right after it.
    return c->has_value() && (*c)->Matches;
  }
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  // Builds the whole Device and throws it away. Validation therefore accepts exactly the
  // declarations that get past describe in Check and Apply, and a rule added to describe takes
  // effect in all three.
  Status Validate(const Declaration& decl) const override {
    auto d = describe(&decl);
    if (!d) return Unexpected(d.error());
    return Ok();
  }
  // The return type needs its namespace because the method bears the same name as the type. The
  // check result is left unnamed: the severity does not depend on what drifted.
  statemgmt::DriftSeverity DriftSeverity(const Declaration& decl,
                                         const ModuleCheckResult&) const override {
    return skel::SeverityAlwaysHigh(&decl);
  }

 protected:
  std::shared_ptr<const host::Host> host_;
  nettool::IP ip_;
};

// Name, members and the member rules common to bond and bridge.
Status readNameMembers(skel::ParamReader& in, std::string* name,
                       std::vector<std::string>* members) {
  in.String("name", name);
  // A failed read returns here, before the name is trimmed and before the members are read, so an
  // error about the name comes ahead of one about the members.
  if (!in.ok()) return in.status();
  *name = std::string(TrimSpace(*name));
  return ReadMembers(in, members);
}

// Checks the names first and the state second, so an absent device with a malformed member gets
// the error about the name. The index in the message counts from zero: a bad second entry is
// reported as members[1]. The caller passes the text for the absent case because its wording
// differs between bond and bridge.
Status validateMembers(const std::string& state, const std::vector<std::string>& members,
                       std::string_view absentText) {
  for (size_t i = 0; i < members.size(); ++i) {
    if (!ValidIfname(members[i])) {
      return Unexpected(
          Errorf("members[{}]: {} is not a valid Linux interface name", i, Quote(members[i])));
    }
  }
  if (state == "absent" && !members.empty()) return Unexpected(Error(std::string(absentText)));
  return Ok();
}

// ---- bond ----

const std::map<std::string, std::string, std::less<>>& modeTable() {
  // Holds every mode twice, under its number and under its name, and both lead to the name: "4"
  // and "802.3ad" each give "802.3ad". The lookup is case-sensitive. The map is created on first
  // use and never freed, so it stays usable while the program shuts down.
  static const auto* t = new std::map<std::string, std::string, std::less<>>{
      {"0", "balance-rr"},       {"balance-rr", "balance-rr"},
      {"1", "active-backup"},    {"active-backup", "active-backup"},
      {"2", "balance-xor"},      {"balance-xor", "balance-xor"},
      {"3", "broadcast"},        {"broadcast", "broadcast"},
      {"4", "802.3ad"},          {"802.3ad", "802.3ad"},
      {"5", "balance-tlb"},      {"balance-tlb", "balance-tlb"},
      {"6", "balance-alb"},      {"balance-alb", "balance-alb"},
  };
  return *t;
}

// The bond kind. Mode and link-monitor interval are the parameters it adds to the name, members
// and persist that it shares with the bridge.
class BondModule final : public DeviceModule {
 public:
  explicit BondModule(std::shared_ptr<const host::Host> h)
      : DeviceModule(std::move(h), skel::kErrNoIPBond) {}
  std::string Name() const override { return "bond"; }

  // The text repeats facts that the code holds elsewhere: the default balance-rr is the starting
  // value in describe, and the mode names and numbers are the keys of modeTable. A change to
  // either has to be made here too.
  ModuleDoc Doc() const override {
    ModuleDoc d;
    d.Summary =
        "Manages a Linux bonding (link-aggregation) interface — creates it at runtime via `ip "
        "link` with the declared mode, members, and link-monitor interval, with optional boot "
        "persistence to networkd or netplan. Idempotent: once the bond exists with the right "
        "kind, re-applying reports no change.";
    d.Category = std::string(skel::kCategoryNetwork);
    d.States = {
        {"present",
         "A bond interface with the declared name exists (created with `mode`, `members` and "
         "`miimon` when it was missing); the boot configuration is written when `persist` is "
         "set."},
        {"absent",
         "No interface of this name exists: an existing bond is deleted (its members are "
         "released) and any persistent boot configuration is removed."},
    };
    d.Params = {
        {"name", "string", true, "",
         "The bond interface name, for example bond0: at most 15 characters of letters, digits "
         "and `._-`."},
        {"mode", "string", false, "balance-rr",
         "The bonding mode: balance-rr, active-backup, balance-xor, broadcast, 802.3ad, "
         "balance-tlb or balance-alb, or its number 0 to 6."},
        {"members", "list", false, "",
         "The interfaces enslaved when the bond is created (state present only); each is set "
         "master on the bond."},
        {"miimon", "int", false, "",
         "The link-monitor interval in milliseconds; 0 disables monitoring, unset keeps the "
         "kernel's default."},
        {"persist", "string", false, "", "The boot-persistence backend: networkd, netplan or auto. Unset means runtime only (does not survive a reboot)."},
    };
    d.Examples = {
        {"Active-backup bond over two NICs", "A failover bond over eth0 and eth1.",
         "bond:\n  bond0:\n    state: present\n    name: bond0\n    mode: active-backup\n"
         "    miimon: 100\n    members: [eth0, eth1]\n"},
        {"802.3ad LACP bond persisted via networkd",
         "With `persist` the bond is also written to the host network configuration so that it "
         "survives a reboot.",
         "bond:\n  lacp:\n    state: present\n    name: bond1\n    mode: 802.3ad\n"
         "    members: [eth2, eth3]\n    persist: networkd\n"},
        {"Remove a bond", "The bond goes; its members are released.",
         "bond:\n  bond0:\n    state: absent\n    name: bond0\n    persist: networkd\n"},
    };
    d.Notes = {
        "Linux only: bonds are created with `ip link`; other operating systems are unsupported.",
        "No in-place reconciliation: once the bond exists with kind `bond`, `mode`, `miimon` "
        "and `members` are not compared. To change a live bond declare it `absent` and then "
        "again, which releases the members and interrupts traffic.",
        "`members` is only valid with state present; absent deletes the bond and releases its "
        "members automatically.",
        "Persistence backends are `networkd` and `netplan` (or `auto`); NetworkManager and "
        "ifupdown are out of scope.",
        "An interface that exists with a kind other than `bond` is left untouched: the module "
        "refuses to clobber it.",
    };
    return d;
  }

  // Reads all parameters, then validates, then renders. The mode is the exception, being looked up
  // as soon as it is read, so an unknown mode is reported before a bad state or interface name. It
  // is also checked when the state is absent.
  Result<Device> describe(const Declaration* decl) const override {
    // Built once on the first call and never freed, so later calls share one set.
    static const skel::KeySet* keys =
        new skel::KeySet{"name", "mode", "members", "miimon", "persist"};
    skel::ParamReader in(decl, *keys);
    if (!in.ok()) return Unexpected(in.error());
    Device d;
    d.Kind = "bond";
    d.State = decl->State;
    std::string mode = "balance-rr";
    std::string raw;
    in.String("name", &d.Name);
    if (!in.ok()) return Unexpected(in.error());
    d.Name = std::string(TrimSpace(d.Name));
    bool hasMode = false;
    in.String("mode", &raw, &hasMode);
    if (!in.ok()) return Unexpected(in.error());
    if (hasMode) {
      // Trimmed before the lookup, so " 1 " is accepted as active-backup. The error message quotes
      // the trimmed text as well.
      const std::string t(TrimSpace(raw));
      auto it = modeTable().find(t);
      if (it == modeTable().end()) {
        return Unexpected(Errorf("mode: {} is not a valid bond mode (allowed: {}, or 0-6)",
                                 Quote(t), joined(KnownModes(), ", ")));
      }
      // From here on only the full name is used. The `ip` arguments, the message, the networkd
      // section and the netplan parameters therefore agree, whether the declaration said 1 or
      // active-backup.
      mode = it->second;
    }
    if (auto st = ReadMembers(in, &d.Members); !st) return Unexpected(st.error());
    int64_t miimon = 0;
    // Keeps an explicit 0 apart from an unset interval. With 0 the option is passed to `ip` and
    // written to both boot texts; when unset it is left out of all three.
    bool hasMiimon = false;
    in.Int("miimon", &miimon, skel::IntText::kRefused, &hasMiimon);
    if (!in.ok()) return Unexpected(in.error());
    if (auto st = ReadPersist(in, &d.Persist); !st) return Unexpected(st.error());

    if (auto st = ValidateCommon(d.State, d.Name); !st) return Unexpected(st.error());
    // Runs ahead of the interval check so that a malformed member name is reported before a
    // negative miimon. The later validateMembers call walks the names again and adds the rule for
    // the absent state.
    for (size_t i = 0; i < d.Members.size(); ++i) {
      if (!ValidIfname(d.Members[i])) {
        return Unexpected(Errorf("members[{}]: {} is not a valid Linux interface name", i,
                                 Quote(d.Members[i])));
      }
    }
    if (hasMiimon && miimon < 0) {
      return Unexpected(Errorf("miimon: must be >= 0; got {}", miimon));
    }
    if (auto st = validateMembers(d.State, d.Members,
                                  "members is only valid with state=present (absent deletes the "
                                  "bond; members are released automatically)");
        !st) {
      return Unexpected(st.error());
    }
    if (auto st = ValidatePersist(d.Persist); !st) return Unexpected(st.error());

    // With mode "1" and miimon 100 on bond0 this becomes `link add bond0 type bond mode
    // active-backup miimon 100`. The members are not among these arguments; they travel separately
    // in d.Members.
    d.CreateArgs = {"link", "add", d.Name, "type", "bond", "mode", mode};
    // These go at the end because `ip` reads what follows `type bond` as options of the bond.
    if (hasMiimon) {
      d.CreateArgs.push_back("miimon");
      d.CreateArgs.push_back(std::to_string(miimon));
    }
    d.AttachVerb = "enslave";
    d.MissingText = fmt::format("{} not present → create", d.Label());
    d.CreatedText = fmt::format("created {} mode={}", d.Label(), mode) + membersSuffix(d.Members);
    std::string section = "[Bond]\nMode=" + mode + "\n";
    // The unit matters: networkd takes a bare number in this setting as seconds, so 100 without
    // `ms` would mean 100 seconds.
    if (hasMiimon) section += fmt::format("MIIMonitorSec={}ms\n", miimon);
    // The texts for networkd and for netplan are both rendered whatever d.Persist says; nothing
    // here picks between them.
    d.NetdevBody = netpersist::RenderNetdev(d.Name, "bond", section);
    d.Enslaves = dropins(d.Members, "Bond", d.Name);
    d.NetplanBody = netplanHead("bonds", d.Name) + netplanMembers(d.Members) +
                    "      parameters:\n        mode: " + mode + "\n";
    // Continues the `parameters:` mapping opened just above, hence the eight spaces, and must stay
    // directly after it. Netplan reads the bare number as milliseconds, so no unit is added here.
    if (hasMiimon) d.NetplanBody += fmt::format("        mii-monitor-interval: {}\n", miimon);
    return d;
  }
};

// ---- bridge ----

class BridgeModule final : public DeviceModule {
 public:
  explicit BridgeModule(std::shared_ptr<const host::Host> h)
      : DeviceModule(std::move(h), skel::kErrNoIPBridge) {}
  std::string Name() const override { return "bridge"; }

  ModuleDoc Doc() const override {
    ModuleDoc d;
    d.Summary =
        "Manages a Linux bridge interface at runtime via `ip link`, optionally enslaving member "
        "ports and persisting the bridge to the host network config. Idempotent: re-applying an "
        "unchanged declaration reports no change.";
    d.Category = std::string(skel::kCategoryNetwork);
    d.States = {
        {"present",
         "The bridge interface exists, member ports are enslaved at creation, and with "
         "`persist` the host network configuration matches."},
        {"absent",
         "The bridge interface does not exist and any persistent configuration files for it "
         "are removed."},
    };
    d.Params = {
        {"name", "string", true, "",
         "The bridge interface name, for example br0: at most 15 characters of letters, digits "
         "and `._-`."},
        {"members", "list", false, "",
         "The interfaces attached as bridge ports at creation (state present only)."},
        {"stp", "bool", false, "false", "Turns the Spanning Tree Protocol on for the bridge."},
        {"persist", "string", false, "", "The boot-persistence backend: networkd, netplan or auto. Unset means runtime only (does not survive a reboot)."},
    };
    d.Examples = {
        {"Runtime-only bridge with member ports", "br0 over eth1 and eth2, until the next boot.",
         "bridge:\n  br0:\n    state: present\n    name: br0\n    members: [eth1, eth2]\n"},
        {"Bridge persisted via systemd-networkd",
         "`persist` also renders the bridge to the host network configuration so that it "
         "survives a reboot.",
         "bridge:\n  br0:\n    state: present\n    name: br0\n    stp: true\n"
         "    members: [eth1]\n    persist: networkd\n"},
        {"Remove a bridge", "The bridge goes; its ports are released.",
         "bridge:\n  br0:\n    state: absent\n    name: br0\n"},
    };
    d.Notes = {
        "Linux only: created and removed with `ip link`; other operating systems are "
        "unsupported.",
        "Boot persistence backends are `networkd` and `netplan` (`auto` detects); without "
        "`persist` the bridge is runtime only and does not survive a reboot.",
        "No in-place reconciliation: a bridge that already exists under the name is converged "
        "regardless of `stp` and `members`; to change it declare it `absent` and then again.",
        "`members` is only valid with state present; absent deletes the bridge and releases "
        "its ports automatically.",
    };
    return d;
  }

  // Follows the same order as the bond: read everything, validate state and name, then members,
  // then the backend, and render last. A parameter that cannot be read is thus reported before any
  // rule about its value.
  Result<Device> describe(const Declaration* decl) const override {
    static const skel::KeySet* keys = new skel::KeySet{"name", "members", "stp", "persist"};
    skel::ParamReader in(decl, *keys);
    if (!in.ok()) return Unexpected(in.error());
    Device d;
    d.Kind = "bridge";
    d.State = decl->State;
    if (auto st = readNameMembers(in, &d.Name, &d.Members); !st) return Unexpected(st.error());
    // Unset and false are the same thing for a bridge, so no separate flag records whether the
    // parameter was given.
    bool stp = false;
    in.Bool("stp", &stp);
    if (!in.ok()) return Unexpected(in.error());
    if (auto st = ReadPersist(in, &d.Persist); !st) return Unexpected(st.error());

    if (auto st = ValidateCommon(d.State, d.Name); !st) return Unexpected(st.error());
    if (auto st = validateMembers(d.State, d.Members,
                                  "members is only valid with state=present (absent deletes the "
                                  "bridge; ports are released automatically)");
        !st) {
      return Unexpected(st.error());
    }
    if (auto st = ValidatePersist(d.Persist); !st) return Unexpected(st.error());

    d.CreateArgs = {"link", "add", d.Name, "type", "bridge"};
    // When false, `ip` gets no stp_state option and the kernel's own default applies at creation.
    // The boot texts below do spell the value out, as `STP=no` and `stp: false`.
    if (stp) {
      d.CreateArgs.push_back("stp_state");
      d.CreateArgs.push_back("1");
    }
    d.AttachVerb = "attach";
    d.MissingText = fmt::format("{} not present → create", d.Label());
    d.CreatedText =
        fmt::format("created {} stp={}", d.Label(), stp ? "true" : "false") +
        membersSuffix(d.Members);
    d.NetdevBody = netpersist::RenderNetdev(d.Name, "bridge",
                                            fmt::format("[Bridge]\nSTP={}\n", stp ? "yes" : "no"));
    // Membership is written on the port's side for networkd: each port gets a drop-in with
    // `Bridge=br0`. The netplan text below instead lists the ports inside the bridge's own entry.
    d.Enslaves = dropins(d.Members, "Bridge", d.Name);
    d.NetplanBody = netplanHead("bridges", d.Name) + netplanMembers(d.Members) +
                    fmt::format("      parameters:\n        stp: {}\n", stp ? "true" : "false");
    return d;
  }
};

// ---- vlan ----

class VLANModule final : public DeviceModule {
 public:
  // The last argument is the error that the `ip` wrapper is given for a missing tool, which is why
  // each kind passes its own.
  explicit VLANModule(std::shared_ptr<const host::Host> h)
      : DeviceModule(std::move(h), skel::kErrNoIPVLAN) {}
  std::string Name() const override { return "vlan"; }

  ModuleDoc Doc() const override {
    ModuleDoc d;
    d.Summary =
        "Manages a Linux 802.1Q VLAN interface — creates or removes a tagged interface on a "
        "parent link at runtime via `ip link`, optionally persisting it to the host network "
        "config. Idempotent: re-applying an unchanged declaration reports no change.";
    d.Category = std::string(skel::kCategoryNetwork);
    d.States = {
        {"present",
         "The VLAN interface exists on `parent` with the declared `id`; with `persist` the "
         "matching network configuration is also written."},
        {"absent",
         "The VLAN interface (matched by `name`) does not exist and any persisted "
         "configuration for it is removed."},
    };
    d.Params = {
        {"name", "string", true, "",
         "The VLAN interface name, for example eth0.10: at most 15 characters of letters, "
         "digits and `._-`."},
        {"parent", "string", false, "",
         "The interface the tagged frames ride on, for example eth0; required for present, "
         "rejected for absent."},
        {"id", "int", false, "",
         "The VLAN id, 1 to 4094 (0 and 4095 are reserved); required for present, rejected for "
         "absent."},
        {"persist", "string", false, "", "The boot-persistence backend: networkd, netplan or auto. Unset means runtime only (does not survive a reboot)."},
    };
    d.Examples = {
        {"Runtime-only tagged interface", "VLAN 10 on eth0 until the next boot.",
         "vlan:\n  eth0.10:\n    state: present\n    name: eth0.10\n    parent: eth0\n"
         "    id: 10\n"},
        {"Persist across reboots via networkd",
         "Renders a `.netdev` plus an enslave drop-in under the parent's `.network.d/`.",
         "vlan:\n  eth0.20:\n    state: present\n    name: eth0.20\n    parent: eth0\n"
         "    id: 20\n    persist: networkd\n"},
        {"Remove a VLAN and its persisted config",
         "`absent` deletes by name only; `parent` and `id` must not be set.",
         "vlan:\n  eth0.20:\n    state: absent\n    name: eth0.20\n    persist: networkd\n"},
    };
    d.Notes = {
        "Linux only: created at runtime with `ip link`.",
        "No in-place reconciliation: an existing VLAN of the same name is converged regardless "
        "of its live `id` and `parent`; to change it delete it first and declare it again.",
        "Out of scope: QinQ (802.1ad), VLAN ranges, QoS maps and persistence backends beyond "
        "networkd, netplan and auto.",
        "The drift severity is high: a missing tagged interface is a downed layer-2 segment.",
    };
    return d;
  }

  // The only kind whose parameters depend on the state: parent and id are both required for
  // present and both refused otherwise. Members and AttachVerb stay unset, since the parent is
  // named when the link is created.
  Result<Device> describe(const Declaration* decl) const override {
    static const skel::KeySet* keys = new skel::KeySet{"name", "parent", "id", "persist"};
    skel::ParamReader in(decl, *keys);
    if (!in.ok()) return Unexpected(in.error());
    Device d;
    d.Kind = "vlan";
    d.State = decl->State;
    std::string parent;
    int64_t id = 0;
    // Lets an explicit `id: 0` be told from a missing one. For present it gets the range error
    // instead of "required", and for absent it is refused like any other id.
    bool hasID = false;
    in.String("name", &d.Name).String("parent", &parent);
    in.Int("id", &id, skel::IntText::kTrimmed, &hasID);
    if (!in.ok()) return Unexpected(in.error());
    d.Name = std::string(TrimSpace(d.Name));
    // Trimming comes before the empty tests below, so a parent made only of blanks counts as not
    // given in either state.
    parent = std::string(TrimSpace(parent));
    if (auto st = ReadPersist(in, &d.Persist); !st) return Unexpected(st.error());

    if (auto st = ValidateCommon(d.State, d.Name); !st) return Unexpected(st.error());
    if (d.State == "present") {
      if (parent.empty()) return Unexpected(Error("parent: required for state=present"));
      if (!ValidIfname(parent)) {
        return Unexpected(
            Errorf("parent: {} is not a valid Linux interface name", Quote(parent)));
      }
      if (!hasID) return Unexpected(Error("id: required for state=present"));
      // The id is a 12-bit field, 0 to 4095, with both ends reserved. So 1 and 4094 pass, while
      // 4095 gives "id: must be in [1, 4094]; got 4095".
      if (id < 1 || id > 4094) {
        return Unexpected(Errorf("id: must be in [{}, {}]; got {}", 1, 4094, id));
      }
    } else {
      // Deletion goes by name alone, so a parent or id here is refused instead of being silently
      // ignored.
      if (!parent.empty()) {
        return Unexpected(Error("parent is only valid with state=present (absent deletes by name)"));
      }
      if (hasID) {
        return Unexpected(Error("id is only valid with state=present (absent deletes by name)"));
      }
    }
    if (auto st = ValidatePersist(d.Persist); !st) return Unexpected(st.error());

    // For eth0.10 on eth0 with id 10 this is `link add link eth0 name eth0.10 type vlan id 10`.
    // When the state is absent, parent is empty and id is 0, so the arguments and texts built from
    // here on have meaning only for a present device.
    d.CreateArgs = {"link", "add", "link", parent, "name", d.Name, "type", "vlan",
                    "id",   std::to_string(id)};
    d.MissingText = fmt::format("{} not present → create (parent={} id={})", d.Label(), parent, id);
    d.CreatedText = fmt::format("created {} (parent={} id={})", d.Label(), parent, id);
    d.NetdevBody = netpersist::RenderNetdev(d.Name, "vlan", fmt::format("[VLAN]\nId={}\n", id));
    // networkd wants the VLAN named by the link beneath it, so the drop-in belongs to the parent:
    // eth0 gets `VLAN=eth0.10`. The guard covers the absent state, where an entry with an empty
    // interface name would otherwise be made.
    if (!parent.empty()) d.Enslaves = dropins({parent}, "VLAN", d.Name);
    // Netplan goes the other way round: the VLAN's own entry points at its parent through `link:`.
    d.NetplanBody = netplanHead("vlans", d.Name) +
                    fmt::format("      id: {}\n      link: {}\n", id, parent);
    return d;
  }
};

}  // namespace

// A hand-kept copy of the names in modeTable, used in the error for an unknown mode; a new mode
// has to go into both. 802.3ad leads because digits sort before letters.
std::vector<std::string> KnownModes() {
  return {"802.3ad", "active-backup", "balance-alb", "balance-rr",
          "balance-tlb", "balance-xor", "broadcast"};
}

std::optional<ModuleDoc> Doc(const Module& m) {
  // DeviceModule has internal linkage, so the cast can succeed only for modules made by the
  // factories below.
  if (const auto* d = dynamic_cast<const DeviceModule*>(&m); d != nullptr) return d->Doc();
  return std::nullopt;
}

// The concrete classes are local to this file, which makes these factories the way to obtain them.
// The module shares ownership of the host, so the caller may drop its own pointer.
std::unique_ptr<Module> NewBond(std::shared_ptr<const host::Host> h) {
  return std::make_unique<BondModule>(std::move(h));
}
std::unique_ptr<Module> NewBond() { return NewBond(host::SystemHost()); }
std::unique_ptr<Module> NewBridge(std::shared_ptr<const host::Host> h) {
  return std::make_unique<BridgeModule>(std::move(h));
}
std::unique_ptr<Module> NewBridge() { return NewBridge(host::SystemHost()); }
std::unique_ptr<Module> NewVLAN(std::shared_ptr<const host::Host> h) {
  return std::make_unique<VLANModule>(std::move(h));
}
std::unique_ptr<Module> NewVLAN() { return NewVLAN(host::SystemHost()); }

}  // namespace qmhub::statemgmt::netdev
