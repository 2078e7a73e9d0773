/*
 * Brings one existing interface to its declared addresses, MTU and admin state, and can keep a
 * boot file in step with them. A declaration is parsed and validated, the live state is read once
 * through a Provider, and the differences become both the report text and a list of actions to run
 * later. Addresses on both sides pass through the same canonical form, because they are compared
 * as strings. The boot file is rendered in full from the declaration and written only when it
 * differs from the one on disk.
 */
#include "statemgmt/modules/network/network.h"

#include <fmt/format.h>

#include <algorithm>
#include <regex>
#include <set>

#include "kit/text.h"
#include "statemgmt/modules/host/runner.h"
#include "kit/time.h"
#include "statemgmt/modules/netpersist/netpersist.h"
#include "statemgmt/modules/nettool/nettool.h"
#include "statemgmt/modules/skel/skel.h"

namespace qmhub::statemgmt::network {

namespace {

// Built on first use and never destroyed, so the reference stays valid until the process ends. A
// new parameter must be added here as well as in parseParams.
const skel::KeySet& allowedKeys() {
  static const skel::KeySet* keys =
      new skel::KeySet{"interface", "addresses", "mtu", "up", "persist"};
  return *keys;
}

// The name ends up in command arguments and in the rendered files, so spaces, slashes and line
// breaks must not get through. Fifteen characters is the Linux limit, one byte of the 16 being the
// terminator.
bool validName(const std::string& name) {
  static const std::regex* re = new std::regex("^[A-Za-z0-9._-]{1,15}$");
  return std::regex_match(name, *re);
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Error notFound(std::string_view iface) { return Errorf("{}: {}", kErrInterfaceNotFound, iface); }

// Turns each Provider call into one `ip` command. The tool is looked up when the object is built,
// and calls fail with kErrNoIPNetwork if it was not there. Changes are judged by success alone;
// only GetInterface reads the output.
class linuxProvider final : public Provider {
 public:
  explicit linuxProvider(std::shared_ptr<const host::Host> h)
      : ip_(std::move(h), skel::kErrNoIPNetwork) {}

  Status AddAddress(const Context& ctx, const std::string& iface,
                    const std::string& addr) override {
    return ip_.Change(ctx, {"addr", "add", addr, "dev", iface});
  }
  Status DelAddress(const Context& ctx, const std::string& iface,
                    const std::string& addr) override {
    return ip_.Change(ctx, {"addr", "del", addr, "dev", iface});
  }
  Result<InterfaceState> GetInterface(const Context& ctx, const std::string& iface) override {
    auto out = ip_.Run(ctx, {"-j", "addr", "show", "dev", iface});
    if (!out) {
      // found() is tested first so that the error for a missing tool is never reported as a
      // missing interface.
      if (ip_.found() && nettool::IsNotFound(out.error())) return Unexpected(notFound(iface));
      return Unexpected(out.error());
    }
    return parseAddrShow(iface, *out);
  }
  Status SetLinkUp(const Context& ctx, const std::string& iface, bool up) override {
    return ip_.Change(ctx, {"link", "set", "dev", iface, up ? "up" : "down"});
  }
  Status SetMTU(const Context& ctx, const std::string& iface, int64_t mtu) override {
    return ip_.Change(ctx, {"link", "set", "dev", iface, "mtu", std::to_string(mtu)});
  }

 private:
  nettool::IP ip_;
};

}  // namespace

// Each field is read with a type check, and the first one of the wrong kind fails the whole read
// with the command named in the error. Missing fields take their zero values.
Result<InterfaceState> parseAddrShow(std::string_view iface, std::string_view json) {
  auto fail = [&](const Error& e) {
    return Unexpected(Errorf("parse `ip -j addr show dev {}`: {}", iface, e));
  };
  auto first = nettool::FirstElement(json);
  if (!first) return fail(first.error());
  // An empty array is reported the same way as a device `ip` does not know, so callers have one
  // error to handle.
  if (!first->has_value()) return Unexpected(notFound(iface));
  const Dynamic& o = **first;
  InterfaceState s;
  auto name = nettool::StringField(o, "ifname");
  if (!name) return fail(name.error());
  s.Name = *name;
  auto flags = nettool::StringsField(o, "flags");
  if (!flags) return fail(flags.error());
  s.Up = std::find(flags->begin(), flags->end(), "UP") != flags->end();
  auto mtu = nettool::IntField(o, "mtu");
  if (!mtu) return fail(mtu.error());
  s.MTU = *mtu;
  auto infos = nettool::ObjectsField(o, "addr_info");
  if (!infos) return fail(infos.error());
  for (const auto& info : *infos) {
    auto local = nettool::StringField(info, "local");
    if (!local) return fail(local.error());
    // An entry without a local address has nothing to compare, so it is passed over before its
    // length is read.
    if (local->empty()) continue;
    auto len = nettool::IntField(info, "prefixlen");
    if (!len) return fail(len.error());
    auto c = nettool::CanonicalCIDR(fmt::format("{}/{}", *local, *len));
    // An entry that does not parse is left out of the state and does not fail the read.
    if (c) s.Addresses.push_back(std::move(*c));
  }
  return s;
}

// Checks keys, types and address syntax, and normalizes the text; rules about ranges and
// combinations belong to validate. The Has flags record that a key was given, which the values
// alone cannot show.
Result<params> parseParams(const Declaration* decl) {
  skel::ParamReader in(decl, allowedKeys());
  if (!in.ok()) return Unexpected(in.error());
  params p;
  p.Label = decl->Name;
  p.State = decl->State;
  in.String("interface", &p.Interface);
  if (!in.ok()) return Unexpected(in.error());
  p.Interface = std::string(TrimSpace(p.Interface));
  if (const Dynamic* v = in.Find("addresses"); v != nullptr) {
    // Set even for an empty list: `addresses: []` asks for no addresses, while leaving the key out
    // means the addresses are not managed.
    p.HasAddresses = true;
    if (!v->IsList()) {
      return Unexpected(
          Errorf("addresses: expected a list of CIDR strings, got {}", v->TypeName()));
    }
    const auto& items = v->AsList();
    for (size_t i = 0; i < items.size(); ++i) {
      if (!items[i].IsString()) {
        // Elements are counted from 0, so the first one is reported as element 0.
        return Unexpected(Errorf("addresses: element {}: expected string, got {}", i,
                                 items[i].TypeName()));
      }
      const std::string t(TrimSpace(items[i].AsString()));
      auto c = nettool::CanonicalCIDR(t);
      if (!c) {
        return Unexpected(
            Errorf("addresses: element {} ({}): not a CIDR ({})", i, Quote(t), c.error()));
      }
      p.Addresses.push_back(std::move(*c));
    }
  }
  in.Int("mtu", &p.MTU, skel::IntText::kTrimmed, &p.HasMTU);
  in.Bool("up", &p.Up, &p.HasUp);
  in.String("persist", &p.Persist);
  // One check covers the three reads above, as the reader holds on to its error.
  if (!in.ok()) return Unexpected(in.error());
  // Lowered so that Networkd and networkd name the same backend in the comparisons that follow.
  p.Persist = lower(TrimSpace(p.Persist));
  return p;
}

// Returns the first rule broken, so the order decides which message the user sees. It looks at the
// declaration alone and never at the machine.
Status validate(const params& p) {
  if (p.State != "present") {
    return Unexpected(Errorf(
        "state must be {} (got {}) — interface removal is not supported in v1.0",
        Quote("present"), Quote(p.State)));
  }
  if (p.Interface.empty()) return Unexpected(Error("interface: required"));
  // The pattern in validName would let a leading '-' through, so it cannot replace this check.
  if (auto st = host::RefuseOptionLike("interface", p.Interface); !st) return st;
  if (!validName(p.Interface)) {
    return Unexpected(Errorf(
        "interface: {} is not a valid Linux interface name (max 15 chars; letters/digits/`._-` "
        "only)",
        Quote(p.Interface)));
  }
  // Tests the flags and not the values, so an empty address list or `up: false` counts as
  // something to do.
  if (!p.HasAddresses && !p.HasMTU && !p.HasUp) {
    return Unexpected(
        Error("at least one of addresses / mtu / up must be set — a bare `interface:` "
              "declaration is a no-op"));
  }
  // Both ends are allowed: 68 and 65535 pass, 67 and 65536 fail. The flag matters because an MTU
  // left out is 0.
  if (p.HasMTU && (p.MTU < 68 || p.MTU > 65535)) {
    return Unexpected(Errorf("mtu: must be in [{}, {}]; got {}", 68, 65535, p.MTU));
  }
  // Without persist no file is wanted, and the remaining rules do not apply.
  if (p.Persist.empty()) return Ok();
  if (!netpersist::ValidBackend(p.Persist)) {
    return Unexpected(
        Errorf("persist: must be one of networkd, netplan, auto; got {}", Quote(p.Persist)));
  }
  // Neither renderer writes `up`, so with `up` alone the file would name the interface and set
  // nothing.
  if (!p.HasAddresses && !p.HasMTU) {
    return Unexpected(
        Error("persist requires addresses or mtu (up is runtime-only and is not rendered to "
              "the persistent file)"));
  }
  return Ok();
}

// The single way from a declaration to usable params. Validate and the planner both call it, so
// they accept and refuse the same declarations.
Result<params> parsed(const Declaration* decl) {
  return skel::Validated(parseParams(decl), validate);
}

Delta addressDelta(const params& p, const InterfaceState& live) {
  const std::set<std::string> want(p.Addresses.begin(), p.Addresses.end());
  const std::set<std::string> have(live.Addresses.begin(), live.Addresses.end());
  Delta d;
  for (const auto& a : want) {
    if (!have.contains(a)) d.Add.push_back(a);
  }
  for (const auto& a : have) {
    if (!want.contains(a) && !nettool::IsLinkLocal(a)) d.Remove.push_back(a);
  }
  return d;
}

namespace {

std::string joinComma(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

std::string joinDiff(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += "; ";
    out += s;
  }
  return out;
}

std::string upDown(bool up) { return up ? "up" : "down"; }

// Sorts a copy as plain text, so that reordering the declaration does not change the rendered file
// and show up as drift.
std::vector<std::string> sortedAddresses(const params& p) {
  std::vector<std::string> a = p.Addresses;
  std::sort(a.begin(), a.end());
  return a;
}

}  // namespace

std::vector<std::string> diff(const params& p, const InterfaceState& live) {
  std::vector<std::string> out;
  if (p.HasMTU && live.MTU != p.MTU) out.push_back(fmt::format("mtu {} → {}", live.MTU, p.MTU));
  if (p.HasAddresses) {
    Delta d = addressDelta(p, live);
    if (!d.Add.empty()) out.push_back("addr +" + joinComma(d.Add));
    if (!d.Remove.empty()) out.push_back("addr -" + joinComma(d.Remove));
  }
  if (p.HasUp && live.Up != p.Up) {
    out.push_back(fmt::format("link {} → {}", upDown(live.Up), upDown(p.Up)));
  }
  return out;
}

// The result is compared with the file on disk, so the same params must always give the same text.
// Sections for undeclared settings are left out.
std::string renderNetworkd(const params& p) {
  std::string s = std::string(kHeader) + "\n[Match]\nName=" + p.Interface + "\n";
  if (p.HasAddresses) {
    s += "\n[Network]\n";
    for (const auto& a : sortedAddresses(p)) s += "Address=" + a + "\n";
  }
  if (p.HasMTU) s += fmt::format("\n[Link]\nMTUBytes={}\n", p.MTU);
  return s;
}

// Indentation carries the structure in YAML: the interface sits at four spaces, its keys at six
// and the addresses at eight. As with networkd, any change to this text makes existing files count
// as out of date.
std::string renderNetplan(const params& p) {
  std::string s = std::string(kHeader) + "\nnetwork:\n  version: 2\n  ethernets:\n    " +
                  p.Interface + ":\n";
  if (p.HasAddresses) {
    s += "      addresses:\n";
    for (const auto& a : sortedAddresses(p)) s += "        - " + a + "\n";
  }
  if (p.HasMTU) s += fmt::format("      mtu: {}\n", p.MTU);
  return s;
}

namespace {

// What the boot file should hold and where, together with whether the file on disk differs from
// it.
struct persistPlan {
  bool Drift = false;
  std::string Backend;
  std::string Body;
  std::string Path;
};

// Renders the wanted file and compares it with the one on disk; nothing is written here. The
// backend is resolved first, because `auto` has to become a real one before the text and path can
// be chosen.
Result<persistPlan> persistDrift(const netpersist::Layout& at, const params& p) {
  persistPlan pp;
  pp.Backend = netpersist::ResolveBackend(at, p.Persist);
  if (pp.Backend == netpersist::kNetworkd) {
    pp.Body = renderNetworkd(p);
    pp.Path = at.NetworkPath(p.Interface);
  } else if (pp.Backend == netpersist::kNetplan) {
    pp.Body = renderNetplan(p);
    pp.Path = at.NetplanPath(p.Interface);
  } else {
    return Unexpected(netpersist::UnsupportedBackend(pp.Backend));
  }
  auto d = netpersist::FileDrift(pp.Path, pp.Body);
  if (!d) return Unexpected(d.error());
  pp.Drift = *d;
  return pp;
}

// Parse, validate, read the interface once and compare; the actions act on
// the differences found then. `forApply` words the persistence step as
// done, the way Apply reports it.
skel::Planner planFor(Provider& provider, const host::Host& h, const Declaration& decl,
                      bool forApply) {
  // Provider, host and declaration are held by reference, so all three must outlive the returned
  // planner. Nothing is parsed or read until it is called.
  return [&provider, &h, &decl, forApply](const Context& ctx) -> Result<skel::Plan> {
    auto p = parsed(&decl);
    if (!p) return Unexpected(p.error());
    auto live = provider.GetInterface(ctx, p->Interface);
    if (!live) return Unexpected(live.error());
    std::vector<std::string> texts = diff(*p, *live);
    // Filled only when the file needs writing, so below, a value in pp means there is a write to
    // do.
    std::optional<persistPlan> pp;
    if (!p->Persist.empty()) {
      auto d = persistDrift(netpersist::Layout(h), *p);
      if (!d) return Unexpected(d.error());
      if (d->Drift) pp = std::move(*d);
    }
    skel::Plan plan;
    // Both halves must agree: an interface that matches but has an outdated boot file still needs
    // a plan.
    if (texts.empty() && !pp) {
      plan.Matches = true;
      return plan;
    }
    // The params are local to this call while the actions run after it returns, so each action
    // takes its own copies. The provider is still held by reference.
    const std::string iface = p->Interface;
    if (p->HasMTU && live->MTU != p->MTU) {
      plan.Actions.push_back([&provider, iface, mtu = p->MTU](const Context& c) -> Status {
        if (auto st = provider.SetMTU(c, iface, mtu); !st) {
          return Unexpected(Errorf("set mtu: {}", st.error()));
        }
        return Ok();
      });
    }
    // The delta comes from the same params and live state that diff used, so the actions cover the
    // addresses reported. Additions are queued ahead of removals, with one action per address so
    // that an error can name it.
    if (p->HasAddresses) {
      Delta d = addressDelta(*p, *live);
      for (const auto& a : d.Add) {
        plan.Actions.push_back([&provider, iface, a](const Context& c) -> Status {
          if (auto st = provider.AddAddress(c, iface, a); !st) {
            return Unexpected(Errorf("add {}: {}", a, st.error()));
          }
          return Ok();
        });
      }
      for (const auto& a : d.Remove) {
        plan.Actions.push_back([&provider, iface, a](const Context& c) -> Status {
          if (auto st = provider.DelAddress(c, iface, a); !st) {
            return Unexpected(Errorf("remove {}: {}", a, st.error()));
          }
          return Ok();
        });
      }
    }
    // Queued after the MTU and address changes. When `up` is not declared, the link is left as it
    // is.
    if (p->HasUp && live->Up != p->Up) {
      plan.Actions.push_back([&provider, iface, up = p->Up](const Context& c) -> Status {
        if (auto st = provider.SetLinkUp(c, iface, up); !st) {
          return Unexpected(Errorf("set link up={}: {}", up, st.error()));
        }
        return Ok();
      });
    }
    // The file is queued last, after the runtime changes. The action copies the rendered text and
    // path, so it writes exactly what was compared.
    if (pp) {
      plan.Actions.push_back([pp = *pp](const Context&) -> Status {
        if (auto st = netpersist::Write(pp.Path, pp.Body); !st) {
          return Unexpected(Errorf("write persist({}): {}", pp.Backend, st.error()));
        }
        return Ok();
      });
      // Added here because diff covers the live interface only. A check says "persist(networkd)
      // file out of date", an apply says "persist(networkd) written".
      texts.push_back(forApply ? fmt::format("persist({}) written", pp->Backend)
                               : fmt::format("persist({}) file out of date", pp->Backend));
    }
    plan.Diff = joinDiff(texts);
    return plan;
  };
}

}  // namespace

// The planner refers to the objects behind provider_ and host_, so it must not be used after this
// module is gone. Both pointers must be set.
skel::Planner NetworkModule::PlannerFor(const Declaration& decl, bool forApply) const {
  return planFor(*provider_, *host_, decl, forApply);
}

// Needs no `ip` and reads no interface, so a declaration can be checked without its interface
// being there.
Status NetworkModule::Validate(const Declaration& decl) const {
  return skel::ParsedStatus(parsed(&decl));
}

// The check result is not consulted; the severity does not depend on which setting drifted.
statemgmt::DriftSeverity NetworkModule::DriftSeverity(const Declaration& decl,
                                                      const ModuleCheckResult&) const {
  return skel::SeverityAlwaysHigh(&decl);
}

// The limits and key names here are written out by hand, so a change to allowedKeys or validate
// has to be repeated in this text.
ModuleDoc NetworkModule::Doc() const {
  ModuleDoc d;
  d.Summary =
      "Manages one network interface's runtime configuration — IP addresses, MTU, and admin "
      "up/down — via the iproute2 `ip` tool, optionally rendering a boot-survive file "
      "(systemd-networkd or netplan) so the config persists across reboot. Idempotent: "
      "re-applying an unchanged declaration reports no change.";
  d.Category = std::string(skel::kCategoryNetwork);
  d.States = {
      {"present",
       "The interface carries the declared addresses, MTU and admin state; with `persist` a "
       "matching boot file is written. The module neither creates nor removes interfaces."},
  };
  d.Params = {
      {"interface", "string", true, "",
       "The interface to reconcile: at most 15 letters, digits and `._-`. It must already "
       "exist."},
      {"addresses", "list", false, "",
       "The full set of CIDR addresses. Extras are removed; kernel link-local addresses are "
       "never stripped. An empty list means no addresses."},
      {"mtu", "int", false, "", "The link MTU, 68 to 65535."},
      {"up", "bool", false, "",
       "The admin state (link set up or down). Runtime only: not rendered to the boot file."},
      {"persist", "string", false, "",
       "The boot renderer: networkd, netplan or auto (netplan when /etc/netplan exists, else "
       "networkd). Needs `addresses` or `mtu`; leave it out for runtime-only configuration."},
  };
  d.Examples = {
      {"Set addresses and MTU on an interface",
       "eth0 carries exactly these addresses and a jumbo MTU.",
       "network:\n  lan:\n    state: present\n    interface: eth0\n"
       "    addresses: [10.0.0.5/24]\n    mtu: 9000\n"},
      {"Persist config across reboot", "The same, also written as a networkd file.",
       "network:\n  lan:\n    state: present\n    interface: eth0\n"
       "    addresses: [10.0.0.5/24]\n    persist: networkd\n"},
      {"Bring a link up", "eth1 is set administratively up.",
       "network:\n  uplink:\n    state: present\n    interface: eth1\n    up: true\n"},
  };
  d.Notes = {
      "At least one of `addresses`, `mtu` and `up` is required.",
      "Only systemd-networkd and netplan are rendered; other renderers are planned.",
      "The boot file is for the next boot only: nothing is activated (no netplan apply, no "
      "networkctl reload).",
      "`up` is not rendered: networkd brings a matched link up by default.",
      "Kernel link-local addresses are never removed.",
      "The module neither creates nor removes interfaces, and works on Linux only.",
      "Per-family address sets, address scope and lifetimes, DNS, NTP and search domains are "
      "out of scope.",
  };
  return d;
}

// The search for `ip` happens in this call, so a tool installed later is not noticed by the
// provider returned.
std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h) {
  return std::make_shared<linuxProvider>(std::move(h));
}

std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h) {
  // Passes a copy of h, since the host is still needed for the module on the next line, where it
  // is moved. Provider and module thus share one host.
  auto p = defaultProvider(h);
  return std::make_unique<NetworkModule>(std::move(p), std::move(h));
}

std::unique_ptr<Module> New() { return New(host::SystemHost()); }

}  // namespace qmhub::statemgmt::network
