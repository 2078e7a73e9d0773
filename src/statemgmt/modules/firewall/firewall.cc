/*
 * Manages an inbound allow rule by translating it into declarations for another firewall module.
 * Parse resolves a service name or a port text into port and protocol pairs, prepare picks the
 * backend and builds one or more sub-declarations, and Check or Apply runs these in order and
 * merges the answers into one result. A missing IPv6 tool under iptables is the one backend error
 * that does not end the run. The rules themselves are read and written by the backend modules.
 */
#include "statemgmt/modules/firewall/firewall.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <utility>

#include "kit/files.h"
#include "kit/text.h"
#include "kit/time.h"
#include "statemgmt/modules/firewalld/firewalld.h"
#include "statemgmt/modules/host/runner.h"
#include "statemgmt/modules/iptables/iptables.h"
#include "statemgmt/modules/nftables/nftables.h"
#include "statemgmt/modules/skel/skel.h"

namespace qmhub::statemgmt::firewall {

namespace {

using iptables::SplitFields;
using iptables::ToLowerASCII;

constexpr std::string_view kServicesFile = "/etc/services";
// The longest services-file line read; a longer one ends the look-up.
constexpr size_t kMaxServicesLine = 64 * 1024;

// Built on first use and not freed, so the set stays valid for code that still runs while the
// program exits. The catalogue below is kept in the same way.
const skel::KeySet& allowedKeys() {
  static const skel::KeySet* keys =
      new skel::KeySet{"service", "port", "backend", "zone", "strict_catalog"};
  return *keys;
}

using Catalog = std::map<std::string, std::vector<portProto>, std::less<>>;

// Ports by service name, consulted before a services file. A name may stand for several pairs:
// "samba" has four, which become four sub-declarations, or eight with iptables and its two
// families.
const Catalog& catalog() {
  static const Catalog* c = new Catalog{
      {"ssh", {{"22", "tcp"}}},
      {"http", {{"80", "tcp"}}},
      {"https", {{"443", "tcp"}}},
      {"smtp", {{"25", "tcp"}}},
      {"smtps", {{"465", "tcp"}}},
      {"submission", {{"587", "tcp"}}},
      {"imap", {{"143", "tcp"}}},
      {"imaps", {{"993", "tcp"}}},
      {"pop3", {{"110", "tcp"}}},
      {"pop3s", {{"995", "tcp"}}},
      {"ldap", {{"389", "tcp"}}},
      {"ldaps", {{"636", "tcp"}}},
      {"ntp", {{"123", "udp"}}},
      {"dns", {{"53", "tcp"}, {"53", "udp"}}},
      {"dns-tcp", {{"53", "tcp"}}},
      {"dns-udp", {{"53", "udp"}}},
      {"mysql", {{"3306", "tcp"}}},
      {"postgresql", {{"5432", "tcp"}}},
      {"redis", {{"6379", "tcp"}}},
      {"ftp", {{"21", "tcp"}}},
      {"dhcp", {{"67", "udp"}}},
      {"dhcpv6-client", {{"546", "udp"}}},
      {"cockpit", {{"9090", "tcp"}}},
      {"nfs", {{"2049", "tcp"}}},
      {"mountd", {{"20048", "tcp"}, {"20048", "udp"}}},
      {"tftp", {{"69", "udp"}}},
      {"snmp", {{"161", "udp"}}},
      {"mdns", {{"5353", "udp"}}},
      {"ipp", {{"631", "tcp"}}},
      {"kerberos", {{"88", "tcp"}, {"88", "udp"}}},
      {"samba", {{"137", "udp"}, {"138", "udp"}, {"139", "tcp"}, {"445", "tcp"}}},
  };
  return *c;
}

// Every catalogue name in byte order (the map's own order).
const std::string& catalogNames() {
  static const std::string* s = [] {
    auto* out = new std::string;
    for (const auto& [name, ports] : catalog()) {
      if (!out->empty()) *out += ", ";
      *out += name;
    }
    return out;
  }();
  return *s;
}

// The comparison is case-sensitive. The services-file parser lowers its text first, but
// parsePortSpec passes the text as declared, so "22/TCP" is refused there.
bool isProto(std::string_view p) { return p == "tcp" || p == "udp" || p == "sctp" || p == "dccp"; }

// Empty text is not a number, which is how "/tcp" and "80-/tcp" get rejected in parsePortSpec.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The value of a port text of digits, or 0 past 65535.
int portValue(std::string_view digits) {
  // Text that does not fit 64 bits and values above 65535 both become 0. As 0 is no usable port
  // either, callers need a single test for less than 1.
  auto n = ParseUint(digits, 10, 64);
  if (!n || *n > 65535) return 0;
  return static_cast<int>(*n);
}

// "22/tcp" of a services-file line; false when the field counts for nothing.
bool parseServicesPortProto(std::string_view field, portProto* out) {
  const size_t slash = field.find('/');
  // Both sides of the slash must hold text. The check on the port side also makes digits.front()
  // below valid.
  if (slash == std::string_view::npos || slash == 0 || slash == field.size() - 1) return false;
  const std::string proto = ToLowerASCII(field.substr(slash + 1));
  if (!isProto(proto)) return false;
  const std::string_view port = field.substr(0, slash);
  std::string_view digits = port;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (!allDigits(digits)) return false;
  auto n = ParseInt(port, 10, 64);
  // Rejects 0, negative values and those above 65535, so the line then counts for nothing instead
  // of failing the look-up.
  if (!n || *n < 1 || *n > 65535) return false;
  *out = portProto{std::string(port), proto};
  return true;
}

// Chooses the backend from the tools found on the host. The tools are looked up once, in the
// constructor, so one installed later is not noticed by this object. host_ has to stay the first
// member: the other initialisers read it, and h has already been moved from by then.
class linuxDetector final : public BackendDetector {
 public:
  explicit linuxDetector(std::shared_ptr<const host::Host> h)
      : host_(std::move(h)),
        firewallCmdBin_(skel::FindTool(*host_, "firewall-cmd")),
        iptablesBin_(skel::FindTool(*host_, "iptables")),
        nftBin_(skel::FindTool(*host_, "nft")) {}

  Result<std::string> Detect(const Context& ctx) override {
    // An installed firewall-cmd is not enough; its state query has to succeed. If it fails, the
    // search goes on, so a host with firewalld installed but stopped can still end up with
    // iptables or nftables.
    if (!firewallCmdBin_.empty()) {
      auto out = host::RunCommand(ctx, *host_,
                                  host::Command{.program = firewallCmdBin_, .args = {"--state"}});
      if (out) return std::string("firewalld");
    }
    // For these two the presence of the tool decides, with iptables first. A host that has both
    // gets iptables unless the declaration names a backend.
    if (!iptablesBin_.empty()) return std::string("iptables");
    if (!nftBin_.empty()) return std::string("nftables");
    return Unexpected(skel::kErrNoFirewallBackend);
  }

 private:
  std::shared_ptr<const host::Host> host_;
  std::string firewallCmdBin_;
  std::string iptablesBin_;
  std::string nftBin_;
};

// Carries over the parent's ID, name and state, so "absent" reaches the backend unchanged and asks
// it to remove the rule.
Declaration subDecl(const Declaration& parent, const std::string& module, Params params) {
  Declaration d;
  d.ID = parent.ID;
  d.Module = module;
  d.State = parent.State;
  d.Name = parent.Name;
  d.Params = std::move(params);
  return d;
}

std::string withLabel(const std::string& label, const std::string& text) {
  return label.empty() ? text : label + ": " + text;
}

std::string joined(const std::vector<std::string>& parts) {
  return iptables::JoinArgs(parts, "; ");
}

}  // namespace

// Splits at the first slash, then at the first dash. "8000-8010/udp" gives 8000 and 8010 and is
// returned as port "8000-8010" with protocol "udp"; "22/tcp" has no dash and returns at once after
// its range check.
Result<portProto> parsePortSpec(std::string_view text) {
  auto bad = [&] {
    return Unexpected(Errorf("expected PORT[-PORT]/{{tcp,udp,sctp,dccp}}, got {}", Quote(text)));
  };
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  const std::string_view proto = text.substr(slash + 1);
  if (!isProto(proto)) return bad();
  const std::string_view ports = text.substr(0, slash);
  const size_t dash = ports.find('-');
  // Without a dash the position is npos, and substr then takes the whole port text.
  const std::string_view first = ports.substr(0, dash);
  if (!allDigits(first)) return bad();
  std::string_view second;
  if (dash != std::string_view::npos) {
    second = ports.substr(dash + 1);
    // A second dash is caught here: "1-2-3" leaves "2-3" as the upper part, which is not all
    // digits.
    if (!allDigits(second)) return bad();
  }
  const int lo = portValue(first);
  if (lo < 1) return Unexpected(Errorf("port out of range: {}", first));
  if (dash == std::string_view::npos) return portProto{std::string(first), std::string(proto)};
  const int hi = portValue(second);
  if (hi < 1) return Unexpected(Errorf("port out of range: {}", second));
  // Equal ends are refused as well, so "80-80/tcp" has to be written as "80/tcp".
  if (hi <= lo) return Unexpected(Errorf("port range must be ascending: {}-{}", first, second));
  return portProto{std::string(first) + "-" + std::string(second), std::string(proto)};
}

// Collects every port listed for the name over the whole file, since one service may have a line
// for each protocol. Lines that do not parse are skipped, but finding nothing at all is an error.
Result<std::vector<portProto>> lookupServicesFile(const std::string& path,
                                                  const std::string& name) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected(Errorf("open {}: {}", path, PathError("open", path, errno)));
  std::vector<portProto> found;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxServicesLine) {
      return Unexpected(Errorf("read {}: line longer than {} bytes", path, kMaxServicesLine));
    }
    // Text from the first # on is a comment. A line with nothing before it yields no fields and is
    // skipped below.
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    const auto fields = SplitFields(line);
    if (fields.size() < 2) continue;
    bool forName = fields[0] == name;
    // Field 1 is the port, so aliases start at index 2. For "http 80/tcp www" the names are "http"
    // and "www", and either one finds the line.
    for (size_t i = 2; i < fields.size() && !forName; ++i) forName = fields[i] == name;
    if (!forName) continue;
    portProto pp;
    if (!parseServicesPortProto(fields[1], &pp)) continue;
    // The same pair may come from several lines, for example through an alias; without this test
    // it would produce the same rule twice.
    if (std::find(found.begin(), found.end(), pp) == found.end()) found.push_back(pp);
  }
  if (in.bad()) return Unexpected(Errorf("read {}: {}", path, PathError("read", path, errno)));
  if (found.empty()) return Unexpected(Errorf("service {} not found in {}", Quote(name), path));
  // Orders by number, then by protocol, so that 443 comes before 8080. Comparing the text would
  // put "8080" ahead of "9".
  std::stable_sort(found.begin(), found.end(), [](const portProto& a, const portProto& b) {
    if (a.Port == b.Port) return a.Proto < b.Proto;
    return ParseInt(a.Port, 10, 64).value_or(0) < ParseInt(b.Port, 10, 64).value_or(0);
  });
  return found;
}

// The catalogue wins even when strict is false, so a services file cannot change the ports of a
// known name. Only names outside it reach the file, and in strict mode they fail with the list of
// valid ones.
Result<std::vector<portProto>> resolveService(const std::string& name, bool strict,
                                              const std::string& servicesPath) {
  if (auto it = catalog().find(name); it != catalog().end()) return it->second;
  if (strict) {
    return Unexpected(
        Errorf("service {} is not in the catalog (catalog: {}) \u2014 use port: PORT/PROTO, or set "
               "strict_catalog: false to fall back to /etc/services",
               Quote(name), catalogNames()));
  }
  auto ports = lookupServicesFile(servicesPath, name);
  if (!ports) {
    return Unexpected(
        Errorf("service {} is not in the catalog and the /etc/services fallback failed: {}",
               Quote(name), ports.error()));
  }
  return ports;
}

// Makes one sub-declaration per port, or two per port for iptables, which needs a rule for each
// address family. "dns" has two ports and so yields four for iptables but two for nftables or
// firewalld.
std::vector<subApply> buildSubDecls(const Declaration& parent, const params& p,
                                    const std::string& backend) {
  std::vector<subApply> out;
  for (const auto& pp : p.Ports) {
    if (backend == "iptables") {
      std::string port = pp.Port;
      // iptables writes a range with a colon, so "8000-8010" becomes "8000:8010". The label below
      // still uses the declared form.
      std::replace(port.begin(), port.end(), '-', ':');
      for (const char* family : {"ipv4", "ipv6"}) {
        Params params{
            {"table", "filter"},
            {"chain", "INPUT"},
            {"family", family},
            {"rule", Dynamic::Strings({"-p", pp.Proto, "--dport", port, "-j", "ACCEPT"})}};
        // The label names the family, such as "ipv4 22/tcp", because even a single port gives two
        // results to tell apart. Only the IPv6 half is marked skippable.
        out.push_back(subApply{std::string(family) + " " + pp.String(),
                               std::string_view(family) == "ipv6",
                               subDecl(parent, "iptables", std::move(params))});
      }
      continue;
    }
    // A single port needs no prefix in the merged text, and withLabel leaves the text as it is
    // when the label is empty.
    const std::string label = p.Ports.size() == 1 ? std::string() : pp.String();
    if (backend == "nftables") {
      Params params{{"family", "inet"},
                    {"table", "filter"},
                    {"chain", "input"},
                    {"rule", fmt::format("{} dport {} accept", pp.Proto, pp.Port)}};
      out.push_back(subApply{label, false, subDecl(parent, "nftables", std::move(params))});
    } else {
      Params params{{"zone", p.Zone}, {"port", pp.String()}};
      out.push_back(subApply{label, false, subDecl(parent, "firewalld", std::move(params))});
    }
  }
  return out;
}

// Reads and checks the whole declaration, including the resolving of a service name, which may
// read the services file. Validate goes through here as well, so an unknown service is already
// reported at that point.
Result<params> FirewallModule::Parse(const Declaration& decl) const {
  skel::ParamReader in(&decl, allowedKeys());
  if (!in.ok()) return Unexpected(in.error());
  params p;
  p.Label = decl.Name;
  p.State = decl.State;
  bool strict = true;
  std::string zone;
  in.String("backend", &p.Backend).Bool("strict_catalog", &strict).String("zone", &zone);
  if (!in.ok()) return Unexpected(in.error());
  p.Backend = std::string(TrimSpace(p.Backend));
  // An omitted or empty zone keeps the default that params starts with.
  if (!zone.empty()) p.Zone = std::string(TrimSpace(zone));
  int given = 0;
  std::string service;
  bool hasService = false;
  in.String("service", &service, &hasService);
  if (!in.ok()) return Unexpected(in.error());
  if (hasService) {
    ++given;
    service = std::string(TrimSpace(service));
    if (service.empty()) return Unexpected(Error("service: empty"));
    auto ports = resolveService(service, strict, host_->Path(kServicesFile));
    if (!ports) return Unexpected(ports.error());
    p.Ports = std::move(*ports);
  }
  std::string port;
  bool hasPort = false;
  in.String("port", &port, &hasPort);
  if (!in.ok()) return Unexpected(in.error());
  if (hasPort) {
    ++given;
    auto pp = parsePortSpec(TrimSpace(port));
    if (!pp) return Unexpected(Wrap(pp.error(), "port"));
    p.Ports = {std::move(*pp)};
  }
  // Counts the keys that were given, so both missing and both set end here with 0 or 2. A key with
  // a bad value has already returned its own error above.
  if (given != 1) {
    return Unexpected(Errorf("exactly one of service / port must be set (got {})", given));
  }
  if (!p.Backend.empty() && p.Backend != "iptables" && p.Backend != "nftables" &&
      p.Backend != "firewalld") {
    return Unexpected(
        Errorf("backend: must be one of iptables, nftables, firewalld; got {}", Quote(p.Backend)));
  }
  // Checked for every backend, although buildSubDecls passes the zone on to firewalld alone. A bad
  // zone thus shows up regardless of which backend is detected.
  if (!skel::PlainName(p.Zone)) return Unexpected(Errorf("invalid zone {}", Quote(p.Zone)));
  if (p.State != "present" && p.State != "absent") {
    return Unexpected(Errorf("invalid state {}", Quote(p.State)));
  }
  return p;
}

// Shared first half of Check and Apply, so both work on the same list of sub-declarations. The
// backend pointer in the result is borrowed from backends_ and stays valid only as long as this
// module keeps that map.
Result<FirewallModule::prepared> FirewallModule::prepare(const Context& ctx,
                                                         const Declaration& decl) {
  auto p = Parse(decl);
  if (!p) return Unexpected(p.error());
  std::string backend = p->Backend;
  // Detection runs on each call when no backend is declared, so Check and a later Apply may choose
  // differently if the host has changed in between.
  if (backend.empty()) {
    auto found = detector_->Detect(ctx);
    if (!found) return Unexpected(Wrap(found.error(), "detect firewall backend"));
    backend = *found;
  }
  auto it = backends_.find(backend);
  if (it == backends_.end() || it->second == nullptr) {
    return Unexpected(Errorf("firewall: no module for backend {}", Quote(backend)));
  }
  return prepared{it->second.get(), buildSubDecls(decl, *p, backend)};
}

Status FirewallModule::Validate(const Declaration& decl) const {
  return skel::ParsedStatus(Parse(decl));
}

// Matches only if every sub-check that ran matches; the differences are joined, with labels where
// needed. An error that may not be skipped ends the check without a partial result.
Result<std::optional<ModuleCheckResult>> FirewallModule::Check(const Context& ctx,
                                                               const Declaration& decl) {
  auto prep = prepare(ctx, decl);
  if (!prep) return Unexpected(prep.error());
  ModuleCheckResult r;
  r.Matches = true;
  std::vector<std::string> diffs;
  for (const auto& sub : prep->subs) {
    auto c = prep->backend->Check(ctx, sub.decl);
    if (!c) {
      // Without ip6tables the IPv6 half counts neither for nor against a match. Otherwise a host
      // with no such tool would show drift that no Apply could remove.
      if (sub.skippable && Is(c.error(), skel::kErrNoIptables)) continue;
      return Unexpected(c.error());
    }
    // A backend that gives no result is counted as not matching.
    const bool matches = c->has_value() && (*c)->Matches;
    r.Matches = r.Matches && matches;
    if (c->has_value() && !(*c)->Diff.empty()) diffs.push_back(withLabel(sub.label, (*c)->Diff));
  }
  r.Diff = joined(diffs);
  return std::optional<ModuleCheckResult>(std::move(r));
}

// Applies the sub-declarations in order and stops at the first error that may not be skipped.
// Rules set before it are not rolled back, so the reply carries the merged result so far together
// with the error.
ApplyReply FirewallModule::Apply(const Context& ctx, const Declaration& decl) {
  const Time started = Time::Now();
  auto prep = prepare(ctx, decl);
  if (!prep) return {std::nullopt, prep.error()};
  StateResult r;
  r.Success = true;
  std::vector<std::string> diffs, comments;
  Error err;
  for (const auto& sub : prep->subs) {
    auto a = prep->backend->Apply(ctx, sub.decl);
    if (a.ok()) {
      if (a.Result) {
        // A reply may report failure without an error. That marks the whole result as failed, but
        // the remaining sub-declarations still run.
        if (!a.Result->Success) r.Success = false;
        if (a.Result->Changed) r.Changed = true;
        if (!a.Result->Diff.empty()) diffs.push_back(withLabel(sub.label, a.Result->Diff));
        if (!a.Result->Comment.empty()) {
          comments.push_back(withLabel(sub.label, a.Result->Comment));
        }
      }
      continue;
    }
    // The skip leaves Success as it is but is written into both comment and diff, so the reader
    // can see that IPv6 traffic got no rule.
    if (sub.skippable && Is(a.Err, skel::kErrNoIptables)) {
      comments.push_back(sub.label + " NOT APPLIED \u2014 ip6tables not found on host");
      diffs.push_back(sub.label + ": SKIPPED (ip6tables absent)");
      continue;
    }
    // Leaves the loop instead of returning, so that the texts gathered so far and the duration
    // still reach the reply.
    r.Success = false;
    err = a.Err;
    break;
  }
  r.Diff = joined(diffs);
  r.Comment = joined(comments);
  r.Duration = Time::Now() - started;
  return {r, err};
}

Result<bool> FirewallModule::Test(const Context& ctx, const Declaration& decl) {
  return skel::Matches(Check(ctx, decl));
}

statemgmt::DriftSeverity FirewallModule::DriftSeverity(const Declaration& decl,
                                                       const ModuleCheckResult&) const {
  return skel::SeverityAlwaysHigh(&decl);
}

ModuleDoc FirewallModule::Doc() const {
  ModuleDoc d;
  d.Summary =
      "Manages a single inbound allow rule for a named service or a port, dispatched to "
      "whichever firewall backend (iptables, nftables, or firewalld) is in use on the host. "
      "Idempotent: re-applying an unchanged declaration reports no change.";
  d.Category = std::string(skel::kCategoryFirewall);
  d.States = {{"present", "the inbound allow rule exists on the active backend"},
              {"absent", "the inbound allow rule is removed"}};
  d.Params = {
      {"service", "string", false, "", "a catalogue name, resolved to its ports"},
      {"port", "string", false, "", "PORT[-PORT]/PROTOCOL, protocol tcp, udp, sctp or dccp"},
      {"backend", "string", false, "", "iptables, nftables or firewalld; detected when omitted"},
      {"zone", "string", false, "public", "the firewalld zone (validated always)"},
      {"strict_catalog", "bool", false, "true",
       "when false, names outside the catalogue are looked up in /etc/services"},
  };
  d.Examples = {
      {"Allow SSH inbound", "The backend is detected and the ssh service resolves to 22/tcp.",
       "firewall:\n  allow-ssh:\n    state: present\n    service: ssh\n"},
      {"Allow an explicit port on a pinned backend", "",
       "firewall:\n  web:\n    state: present\n    port: 8080/tcp\n    backend: nftables\n"},
      {"firewalld zone and removal", "",
       "firewall:\n  https:\n    state: present\n    service: https\n    backend: firewalld\n  "
       "  zone: dmz\n  old-app:\n    state: absent\n    port: 9000/tcp\n"},
  };
  d.Notes = {
      "Backends: firewalld, iptables, nftables, detected in that order.",
      "The iptables backend covers IPv4 and IPv6; on a host without ip6tables the IPv6 half "
      "is skipped and the result says so.",
      "Exactly one of service and port must be set.",
      "Out of scope: deny rules, chain/table/family overrides, source filtering and chain "
      "creation on nftables (use a backend module directly for those).",
  };
  return d;
}

std::shared_ptr<BackendDetector> defaultDetector(std::shared_ptr<const host::Host> h) {
  return std::make_shared<linuxDetector>(std::move(h));
}

// Wires up one module per supported backend. The keys have to equal the names returned by Detect
// and those accepted by Parse, since prepare looks the backend up by that text. The host pointer
// is shared among the backends, the detector and the module itself.
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h) {
  std::map<std::string, std::shared_ptr<Module>> backends{
      {"iptables", iptables::New(h)},
      {"nftables", nftables::New(h)},
      {"firewalld", firewalld::New(h)},
  };
  return std::make_unique<FirewallModule>(defaultDetector(h), std::move(backends), h);
}

std::unique_ptr<Module> New() { return New(host::SystemHost()); }

}  // namespace qmhub::statemgmt::firewall
