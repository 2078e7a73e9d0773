/*
 * Turns a route declaration into a plan that brings one kernel route, and optionally its boot
 * file, to the declared state. Parameters are parsed into canonical text and validated, then the
 * planner reads the live route through a Provider, compares it and queues closures that change the
 * kernel or the file. Canonical text matters because live and declared values are compared as
 * plain strings. The kernel route and the boot file are judged separately, so either can drift and
 * be repaired alone. Check and Apply share this one path and differ only in the wording of the
 * diff.
 */
#include "statemgmt/modules/route/route.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cmath>
#include <regex>

#include "kit/text.h"
#include "statemgmt/modules/host/runner.h"
#include "statemgmt/modules/netpersist/netpersist.h"
#include "statemgmt/modules/nettool/nettool.h"
#include "statemgmt/modules/skel/skel.h"

namespace qmhub::statemgmt::route {

namespace {

const skel::KeySet& allowedKeys() {
  // Built on first use and never freed, so the returned reference stays usable even while other
  // statics are destroyed at exit.
  static const skel::KeySet* keys =
      new skel::KeySet{"destination", "gateway", "interface", "metric", "table", "persist"};
  return *keys;
}

bool matches(const std::string& s, const char* pattern) {
  // regex_match has to consume the whole string, so a valid start followed by other characters
  // fails. The pattern is compiled on every call.
  return std::regex_match(s, std::regex(pattern));
}

// Changes ASCII letters only and ignores the locale; bytes of multi-byte characters pass through
// unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Parsed parameters already default to "main"; this covers a query or spec built directly with an
// empty table, so that `ip` is always given an explicit one.
std::string routeTable(const std::string& t) { return t.empty() ? "main" : t; }

// A prefix as given, else a bare address (its zone dropped) as a host prefix.
Result<std::string> canonicalDestination(const std::string& text) {
  // A text with a slash that does not parse is not refused here. It goes on to the bare-address
  // attempt, and the error reported is the one from that second try.
  if (text.find('/') != std::string::npos) {
    if (auto c = nettool::CanonicalCIDR(text); c) return c;
  }
  // Without a '%' find gives npos and substr keeps the whole text. "fe80::1%eth0" becomes
  // "fe80::1", which then stands for the single host.
  std::string bare = text.substr(0, text.find('%'));
  auto c = nettool::CanonicalCIDR(bare, /*bare=*/true);
  if (!c) return Unexpected(Errorf("not a CIDR or IP ({})", c.error()));
  return c;
}

// An address in its standard text; a zone stays as written.
Result<std::string> canonicalIP(const std::string& text) {
  // The zone keeps its '%', so an absent zone is "" while a dangling one is "%". That difference
  // is what lets the IPv6 case below refuse "fe80::1%".
  const size_t pct = text.find('%');
  const std::string addr = text.substr(0, pct);
  const std::string zone = pct == std::string::npos ? "" : text.substr(pct);
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  // The round trip through binary gives each address one spelling, which routeMatches relies on.
  // An IPv4 address with any zone, even a lone '%', fails here and cannot pass as IPv6 either.
  if (::inet_pton(AF_INET, addr.c_str(), buf) == 1 && zone.empty()) {
    ::inet_ntop(AF_INET, buf, out, sizeof out);
    return std::string(out);
  }
  // For example "2001:DB8:0::1" comes out as "2001:db8::1", and "FE80::1%eth0" as "fe80::1%eth0".
  if (::inet_pton(AF_INET6, addr.c_str(), buf) == 1 && zone != "%") {
    ::inet_ntop(AF_INET6, buf, out, sizeof out);
    return std::string(out) + zone;
  }
  return Unexpected(
      Errorf("not an IP (ParseAddr({}): unable to parse IP)", Quote(text)));
}

class linuxProvider final : public Provider {
 public:
  explicit linuxProvider(std::shared_ptr<const host::Host> h)
      : ip_(std::move(h), skel::kErrNoIPRoute) {}

  // The route is named by destination, table and metric only; gateway and interface are not
  // passed. Without a metric, the choice among several routes to the same destination is left to
  // the kernel.
  Status DelRoute(const Context& ctx, const RouteQuery& q) override {
    std::vector<std::string> args{"route", "del", q.Destination};
    if (q.HasMetric) {
      args.push_back("metric");
      args.push_back(std::to_string(q.Metric));
    }
    args.push_back("table");
    args.push_back(routeTable(q.Table));
    return ip_.Change(ctx, std::move(args));
  }

  Result<std::optional<RouteEntry>> GetRoute(const Context& ctx, const RouteQuery& q) override {
    // The word "exact" limits the output to routes with this very prefix, so a wider route that
    // merely covers the destination does not count as the declared one.
    std::vector<std::string> args{"-j",    "route",       "show", "table", routeTable(q.Table),
                                  "exact", q.Destination};
    if (q.HasMetric) {
      args.push_back("metric");
      args.push_back(std::to_string(q.Metric));
    }
    auto out = ip_.Run(ctx, std::move(args));
    if (!out) {
      // A numbered table holding no route yet is not there at all to the
      // kernel: nothing to show, so the route is missing.
      if (ip_.found() && out.error().message().find("FIB table does not exist") !=
                             std::string::npos) {
        return std::optional<RouteEntry>();
      }
      // Every other failure is passed up. Taking it for a missing route would make an absent
      // declaration look fulfilled and a present one look like an addition.
      return Unexpected(out.error());
    }
    return parseRouteShow(q, *out);
  }

  // Serves both adding and changing, since `ip route replace` creates the route when there is
  // none. The spec needs a gateway or an interface; validate makes sure of that for state present.
  Status ReplaceRoute(const Context& ctx, const RouteSpec& s) override {
    std::vector<std::string> args{"route", "replace", s.Destination};
    if (!s.Gateway.empty()) {
      args.push_back("via");
      args.push_back(s.Gateway);
    }
    if (!s.Interface.empty()) {
      args.push_back("dev");
      args.push_back(s.Interface);
    }
    if (s.HasMetric) {
      args.push_back("metric");
      args.push_back(std::to_string(s.Metric));
    }
    args.push_back("table");
    args.push_back(routeTable(s.Table));
    return ip_.Change(ctx, std::move(args));
  }

 private:
  nettool::IP ip_;
};

}  // namespace

Result<std::optional<RouteEntry>> parseRouteShow(const RouteQuery& q, std::string_view json) {
  // Gives every parse failure below the same prefix, so the message shows that the tool's output
  // was at fault and not the declaration.
  auto fail = [](const Error& e) {
    return Unexpected(Errorf("parse `ip -j route show`: {}", e));
  };
  auto first = nettool::FirstElement(json);
  if (!first) return fail(first.error());
  // No first element means that the query selected nothing, which is a valid answer and not an
  // error.
  if (!first->has_value()) return std::optional<RouteEntry>();
  const Dynamic& o = **first;
  RouteEntry e;
  auto dst = nettool::StringField(o, "dst");
  if (!dst) return fail(dst.error());
  e.Destination = *dst == "default" ? "0.0.0.0/0" : *dst;
  auto gw = nettool::StringField(o, "gateway");
  if (!gw) return fail(gw.error());
  e.Gateway = *gw;
  auto dev = nettool::StringField(o, "dev");
  if (!dev) return fail(dev.error());
  e.Interface = *dev;
  auto metric = nettool::IntField(o, "metric");
  if (!metric) return fail(metric.error());
  e.Metric = *metric;
  // A metric of 0 is recorded as no metric. routeMatches does not look at either field, because
  // the query has already filtered on a declared metric.
  e.HasMetric = *metric != 0;
  // Taken from the query and not from the JSON: the command was limited to this table, so the
  // entry can only come from there.
  e.Table = routeTable(q.Table);
  return std::optional<RouteEntry>(std::move(e));
}

// Brings every value to the one form that the comparisons, file names and `ip` arguments use.
// Rules that span several fields, and the check for a missing destination, are left to validate.
Result<params> parseParams(const Declaration* decl) {
  skel::ParamReader in(decl, allowedKeys());
  if (!in.ok()) return Unexpected(in.error());
  params p;
  p.Label = decl->Name;
  p.State = decl->State;
  std::string dst;
  in.String("destination", &dst);
  if (!in.ok()) return Unexpected(in.error());
  dst = std::string(TrimSpace(dst));
  // A missing or blank destination stays empty here, so that validate can answer with "required"
  // instead of an address parse error.
  if (!dst.empty()) {
    auto c = canonicalDestination(dst);
    if (!c) return Unexpected(Errorf("destination: {}", c.error()));
    p.Destination = *c;
  }
  std::string gw;
  in.String("gateway", &gw);
  if (!in.ok()) return Unexpected(in.error());
  gw = std::string(TrimSpace(gw));
  if (!gw.empty()) {
    auto c = canonicalIP(gw);
    if (!c) return Unexpected(Errorf("gateway: {}", c.error()));
    p.Gateway = *c;
  }
  in.String("interface", &p.Interface);
  // Whether a metric was declared is kept apart from its value, because 0 is both the field's
  // default and a metric that validate accepts.
  in.Int("metric", &p.Metric, skel::IntText::kTrimmed, &p.HasMetric);
  if (!in.ok()) return Unexpected(in.error());
  p.Interface = std::string(TrimSpace(p.Interface));
  // A number and a string end up as the same text: 100, 100.0 and "100" all give "100", and so the
  // same `ip` argument and the same boot file name.
  if (const Dynamic* t = in.Find("table"); t != nullptr) {
    if (t->IsInt()) {
      p.Table = std::to_string(t->AsInt());
    } else if (t->IsFloat()) {
      const double d = t->AsFloat();
      // Fractions, infinities and NaN are refused. The 9e15 limit lies below 2^53, where a double
      // still holds every integer exactly, and keeps the cast to int64_t in range.
      if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9e15) {
        return Unexpected(Errorf("table: expected an integer or string, got {}", t->Plain()));
      }
      p.Table = std::to_string(static_cast<int64_t>(d));
    } else if (t->IsString()) {
      p.Table = std::string(TrimSpace(t->AsString()));
      // A blank table means the default; left empty, it would fail the pattern in validate.
      if (p.Table.empty()) p.Table = "main";
    } else {
      return Unexpected(Errorf("table: expected string or int, got {}", t->TypeName()));
    }
  }
  in.String("persist", &p.Persist);
  if (!in.ok()) return Unexpected(in.error());
  // Folded before validate compares it with the backend names, so " Auto " is accepted as "auto".
  p.Persist = lower(TrimSpace(p.Persist));
  return p;
}

// Expects the trimmed, canonical values from parseParams and reports the first rule broken. The
// state is compared as written, so "Present" is refused.
Status validate(const params& p) {
  if (p.State != "present" && p.State != "absent") {
    return Unexpected(Errorf("invalid state {}", Quote(p.State)));
  }
  if (p.Destination.empty()) return Unexpected(Error("destination: required"));
  // Has to be a check of its own: the pattern below allows a leading '-', which `ip` could read as
  // an option.
  if (auto st = host::RefuseOptionLike("interface", p.Interface); !st) return st;
  // Linux interface names hold at most 15 characters plus the terminating zero. An empty name
  // means not declared and is allowed here.
  if (!p.Interface.empty() && !matches(p.Interface, "^[A-Za-z0-9._-]{1,15}$")) {
    return Unexpected(
        Errorf("interface: {} is not a valid Linux interface name", Quote(p.Interface)));
  }
  // The upper limit is 2^32 - 1, as the kernel keeps a route's metric in 32 unsigned bits.
  if (p.HasMetric && (p.Metric < 0 || p.Metric > 4294967295LL)) {
    return Unexpected(Errorf("metric: out of range; got {}", p.Metric));
  }
  if (!matches(p.Table, "^[A-Za-z0-9._-]+$")) {
    return Unexpected(Errorf("table: {} contains unsupported characters", Quote(p.Table)));
  }
  // Only present needs a next hop; a removal finds its route by destination, table and metric.
  if (p.State == "present" && p.Gateway.empty() && p.Interface.empty()) {
    return Unexpected(Error("present requires at least one of gateway / interface"));
  }
  if (p.Persist.empty()) return Ok();
  if (netpersist::ValidBackend(p.Persist)) {
    // Applies to absent as well: the networkd path is built from the interface, so without it a
    // leftover drop-in could not be found.
    if (!p.Interface.empty()) return Ok();
    return Unexpected(
        Error("persist requires interface (the route's output interface; a gateway-only route "
              "can't be rendered to networkd/netplan)"));
  }
  return Unexpected(
      Errorf("persist: must be one of networkd, netplan, auto; got {}", Quote(p.Persist)));
}

// Shared by Validate and the planner, so a declaration meets the same rules in both.
Result<params> parsed(const Declaration* decl) {
  return skel::Validated(parseParams(decl), validate);
}

RouteQuery toQuery(const params& p) {
  return RouteQuery{.Destination = p.Destination,
                    .Metric = p.Metric,
                    .HasMetric = p.HasMetric,
                    .Table = p.Table};
}

RouteSpec toSpec(const params& p) {
  return RouteSpec{.Destination = p.Destination,
                   .Gateway = p.Gateway,
                   .Interface = p.Interface,
                   .Metric = p.Metric,
                   .HasMetric = p.HasMetric,
                   .Table = p.Table};
}

bool routeMatches(const std::optional<RouteEntry>& live, const params& p) {
  if (!live) return false;
  if (!p.Gateway.empty() && live->Gateway != p.Gateway) return false;
  if (!p.Interface.empty() && live->Interface != p.Interface) return false;
  return true;
}

std::string locator(const params& p) {
  std::string s = "route " + p.Destination;
  if (p.HasMetric) s += fmt::format(" metric {}", p.Metric);
  if (p.Table != "main") s += " table " + p.Table;
  return s;
}

namespace {

std::string nexthop(const std::string& gw, const std::string& dev) {
  std::string s;
  if (!gw.empty()) s = "via " + gw;
  if (!dev.empty()) {
    if (!s.empty()) s += " ";
    s += "dev " + dev;
  }
  return s;
}

}  // namespace

std::string summary(const params& p) { return nexthop(p.Gateway, p.Interface); }

// A live route can lack both parts, which a validated present declaration cannot; the placeholder
// keeps the diff text from showing an empty pair of brackets.
std::string summary(const RouteEntry& e) {
  std::string s = nexthop(e.Gateway, e.Interface);
  return s.empty() ? "<nexthop unset>" : s;
}

// The result becomes part of a file name, where a '/' left in place would be taken as a directory
// separator.
std::string sanitizeSlug(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '.' || c == ':') {
      out += '-';
    } else if (c == '/') {
      out += '_';
    } else {
      out += c;
    }
  }
  return out;
}

std::string routeSlug(const params& p) {
  std::string s = sanitizeSlug(p.Destination) + "-" + sanitizeSlug(p.Table);
  if (p.HasMetric) s += fmt::format("-m{}", p.Metric);
  return s;
}

// The drift check and the write both use this text, so it must depend on the parameters alone; a
// timestamp, for instance, would differ on each run. Undeclared values and the main table get no
// line.
std::string renderNetworkdRoute(const params& p) {
  std::string s = std::string(kHeader) + "\n[Route]\nDestination=" + p.Destination + "\n";
  if (!p.Gateway.empty()) s += "Gateway=" + p.Gateway + "\n";
  if (p.HasMetric) s += fmt::format("Metric={}\n", p.Metric);
  if (p.Table != "main") s += "Table=" + p.Table + "\n";
  return s;
}

// Indentation carries the meaning in YAML: via, metric and table must start in the same column as
// "to", ten spaces in, to belong to the same list item. The interface is a mapping key and must
// not be empty, which validate ensures whenever persist is set.
std::string renderNetplanRoute(const params& p) {
  std::string s = std::string(kHeader) + "\nnetwork:\n  version: 2\n  ethernets:\n    " +
                  p.Interface + ":\n      routes:\n        - to: " + p.Destination + "\n";
  if (!p.Gateway.empty()) s += "          via: " + p.Gateway + "\n";
  if (p.HasMetric) s += fmt::format("          metric: {}\n", p.Metric);
  if (p.Table != "main") s += "          table: " + p.Table + "\n";
  return s;
}

namespace {

// Where a route's boot file is and what it holds, the backend resolved.
struct persistFile {
  std::string Backend;
  std::string Path;
  std::string Body;
};

// Checking, writing and removing all get their path from here, so they agree on which file is
// meant. A removal therefore has to declare the same table and metric, and for networkd the same
// interface, as the declaration that wrote the file.
Result<persistFile> persistFileFor(const netpersist::Layout& at, const params& p) {
  persistFile f;
  f.Backend = netpersist::ResolveBackend(at, p.Persist);
  if (f.Backend == netpersist::kNetworkd) {
    f.Path = at.NetworkDropinPath(p.Interface, routeSlug(p));
    f.Body = renderNetworkdRoute(p);
  } else if (f.Backend == netpersist::kNetplan) {
    f.Path = at.NetplanRoutePath(routeSlug(p));
    f.Body = renderNetplanRoute(p);
  } else {
    // Reached when the resolved backend is neither of the two that can be rendered here.
    return Unexpected(netpersist::UnsupportedBackend(f.Backend));
  }
  return f;
}

Result<bool> persistPresentDrift(const netpersist::Layout& at, const params& p) {
  auto f = persistFileFor(at, p);
  if (!f) return Unexpected(f.error());
  auto d = netpersist::FileDrift(f->Path, f->Body);
  // Returns at once on an error or when the route's own file already differs; the base file
  // matters only if that one is right.
  if (!d || *d) return d;
  // networkd reads a drop-in only alongside the .network file it extends. A correct drop-in
  // without its base would have no effect at boot, so a missing base counts as drift too.
  if (f->Backend == netpersist::kNetworkd) {
    auto base = netpersist::Read(at.NetworkPath(p.Interface));
    if (!base) return Unexpected(base.error());
    return !base->present;
  }
  return false;
}

// Only presence counts. A file with other content at this path is still a leftover and will be
// removed.
Result<bool> persistAbsentDrift(const netpersist::Layout& at, const params& p) {
  auto f = persistFileFor(at, p);
  if (!f) return Unexpected(f.error());
  auto r = netpersist::Read(f->Path);
  if (!r) return Unexpected(r.error());
  return r->present;
}

Status writePersist(const netpersist::Layout& at, const params& p) {
  auto f = persistFileFor(at, p);
  if (!f) return Unexpected(f.error());
  if (f->Backend == netpersist::kNetworkd) {
    const std::string base = at.NetworkPath(p.Interface);
    auto r = netpersist::Read(base);
    if (!r) return Unexpected(r.error());
    // The base is created only when missing, so an existing interface configuration is never
    // overwritten. It comes before the drop-in, and if it cannot be written, no drop-in is left
    // without a base.
    if (!r->present) {
      if (auto st = netpersist::Write(base, netpersist::MinimalBase(p.Interface)); !st) return st;
    }
  }
  return netpersist::Write(f->Path, f->Body);
}

Status removePersist(const netpersist::Layout& at, const params& p) {
  auto f = persistFileFor(at, p);
  if (!f) return Unexpected(f.error());
  // Removes just the route's own file. A networkd base file stays, even one made by writePersist,
  // since the interface's other drop-ins may depend on it.
  return netpersist::Remove(f->Path);
}

std::string joinDiff(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += "; ";
    out += s;
  }
  return out;
}

// Parse, validate, read the route once and compare. Check and Apply word
// the same findings differently; `forApply` picks Apply's words.
skel::Planner planFor(Provider& provider, const host::Host& h, const Declaration& decl,
                      bool forApply) {
  // The provider, host and declaration are captured by reference and must outlive the returned
  // planner. The actions are filled in for Check as well; forApply changes only the texts.
  return [&provider, &h, &decl, forApply](const Context& ctx) -> Result<skel::Plan> {
    auto pr = parsed(&decl);
    if (!pr) return Unexpected(pr.error());
    const params p = std::move(*pr);
    auto live = provider.GetRoute(ctx, toQuery(p));
    if (!live) return Unexpected(live.error());
    const netpersist::Layout at(h);
    const std::string loc = locator(p);
    std::vector<std::string> texts;
    skel::Plan plan;
    if (p.State == "absent") {
      // Stays false without persist, so a boot file from an earlier declaration is neither looked
      // for nor reported unless persist is still declared.
      bool leftover = false;
      if (!p.Persist.empty()) {
        auto d = persistAbsentDrift(at, p);
        if (!d) return Unexpected(d.error());
        leftover = *d;
      }
      // Absent holds only when both the kernel route and the boot file are gone; one alone still
      // yields a plan with a single action.
      if (!live->has_value() && !leftover) {
        plan.Matches = true;
        return plan;
      }
      if (live->has_value()) {
        const std::string was = summary(**live);
        texts.push_back(forApply ? fmt::format("removed {} ({})", loc, was)
                                 : fmt::format("{} present ({}); want absent", loc, was));
        // The query and label are copied because the action runs after this function's locals are
        // gone. The provider stays a reference, so its owner must live until the actions have run.
        plan.Actions.push_back([&provider, q = toQuery(p), loc](const Context& c) -> Status {
          if (auto st = provider.DelRoute(c, q); !st) {
            return Unexpected(Errorf("delete route {}: {}", loc, st.error()));
          }
          return Ok();
        });
      }
      if (leftover) {
        texts.push_back(forApply ? fmt::format("removed {} persist", p.Persist)
                                 : fmt::format("{} persist file present; want removed", loc));
        plan.Actions.push_back([at, p, loc](const Context&) -> Status {
          if (auto st = removePersist(at, p); !st) {
            return Unexpected(Errorf("remove persist {}: {}", loc, st.error()));
          }
          return Ok();
        });
      }
      plan.Diff = joinDiff(texts);
      return plan;
    }
    // The two findings stay separate: a stale file alone does not touch the live route, and a
    // wrong route alone does not rewrite the file.
    const bool matched = routeMatches(*live, p);
    bool drift = false;
    if (!p.Persist.empty()) {
      auto d = persistPresentDrift(at, p);
      if (!d) return Unexpected(d.error());
      drift = *d;
    }
    if (matched && !drift) {
      plan.Matches = true;
      return plan;
    }
    if (!matched) {
      if (live->has_value()) {
        texts.push_back(forApply
                            ? fmt::format("replaced {}: {} → {}", loc, summary(**live), summary(p))
                            : fmt::format("{} differs: {} → {}", loc, summary(**live), summary(p)));
      } else {
        texts.push_back(forApply ? fmt::format("added {} ({})", loc, summary(p))
                                 : fmt::format("{} not present → add", loc));
      }
      // One action covers both wordings above, as ReplaceRoute adds or changes as needed. The spec
      // is copied for the same reason as in the removal.
      plan.Actions.push_back([&provider, s = toSpec(p), loc](const Context& c) -> Status {
        if (auto st = provider.ReplaceRoute(c, s); !st) {
          return Unexpected(Errorf("replace route {}: {}", loc, st.error()));
        }
        return Ok();
      });
    }
    if (drift) {
      texts.push_back(forApply ? fmt::format("wrote {} persist", p.Persist)
                               : fmt::format("{} persist ({}) out of date", loc, p.Persist));
      // Takes the layout and parameters by value; the file's path and body are worked out again
      // when the action runs.
      plan.Actions.push_back([at, p, loc](const Context&) -> Status {
        if (auto st = writePersist(at, p); !st) {
          return Unexpected(Errorf("persist route {}: {}", loc, st.error()));
        }
        return Ok();
      });
    }
    plan.Diff = joinDiff(texts);
    return plan;
  };
}

}  // namespace

// The planner refers to this module's provider and host and to the caller's declaration, so it
// must not be kept longer than any of them.
skel::Planner RouteModule::PlannerFor(const Declaration& decl, bool forApply) const {
  return planFor(*provider_, *host_, decl, forApply);
}

// Looks at the declaration alone; neither the live route nor a boot file is read.
Status RouteModule::Validate(const Declaration& decl) const {
  return skel::ParsedStatus(parsed(&decl));
}

// The check result is ignored, so the severity does not depend on whether the route or only its
// boot file drifted.
statemgmt::DriftSeverity RouteModule::DriftSeverity(const Declaration& decl,
                                                    const ModuleCheckResult&) const {
  return skel::SeverityAlwaysHigh(&decl);
}

// Rules such as `persist` needing `interface` are written out here by hand and enforced in
// validate, so the two have to be changed together.
ModuleDoc RouteModule::Doc() const {
  ModuleDoc d;
  d.Summary =
      "Manages one entry in the kernel routing table at runtime via iproute2, keyed on "
      "`(destination, table)` (plus `metric` when set). Optionally renders the route to "
      "networkd or netplan so it survives a reboot. Idempotent: re-applying an unchanged "
      "declaration reports no change.";
  d.Category = std::string(skel::kCategoryNetwork);
  d.States = {
      {"present",
       "The route exists with the declared gateway and/or interface; it is added or replaced "
       "in place to converge."},
      {"absent",
       "No route for the declared destination, metric and table; an existing one is removed."},
  };
  d.Params = {
      {"destination", "string", true, "",
       "The target as CIDR, or a bare host address (taken as /32 or /128). 0.0.0.0/0 or ::/0 "
       "for the default route."},
      {"gateway", "string", false, "",
       "The next-hop address. For `present` at least one of `gateway` and `interface` is "
       "required."},
      {"interface", "string", false, "",
       "The output interface (dev). For `present` at least one of `gateway` and `interface` is "
       "required; `persist` needs it."},
      {"metric", "int", false, "",
       "The route metric. When set it is part of the route's identity (several routes to one "
       "destination at different metrics)."},
      {"table", "string", false, "main",
       "The routing table by its rt_tables name (main, local, default or a custom one) or its "
       "number 1 to 254."},
      {"persist", "string", false, "",
       "The boot backend: networkd, netplan or auto. Leave it out for runtime-only routes; "
       "needs `interface`."},
  };
  d.Examples = {
      {"Default route via a gateway", "The main table's default route goes via 10.0.0.1.",
       "route:\n  default:\n    state: present\n    destination: 0.0.0.0/0\n"
       "    gateway: 10.0.0.1\n"},
      {"Static network route, persisted across reboots",
       "10.8.0.0/24 goes out of eth0 via 10.0.0.2, also after a reboot.",
       "route:\n  lab:\n    state: present\n    destination: 10.8.0.0/24\n"
       "    gateway: 10.0.0.2\n    interface: eth0\n    persist: networkd\n"},
      {"Remove a stale route", "The route and its boot file go.",
       "route:\n  old:\n    state: absent\n    destination: 10.9.0.0/24\n    interface: eth0\n"
       "    persist: networkd\n"},
  };
  d.Notes = {
      "Linux only; routes are managed with the `ip` tool, `present` through `ip route "
      "replace`, which is idempotent against an entry at the same destination, metric and "
      "table.",
      "Without `persist` the route is in the kernel at once but does not survive a reboot.",
      "`persist` supports networkd and netplan (or auto) and requires `interface`.",
      "networkd merges the drop-ins of one interface while netplan replaces a route list "
      "across files: use networkd for several routes on one interface.",
      "Further persistence backends, richer route attributes (protocol, scope, source, MTU, "
      "onlink, multipath next hops) and policy rules are out of scope.",
  };
  return d;
}

std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h) {
  return std::make_shared<linuxProvider>(std::move(h));
}

std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h) {
  // The provider gets its own copy of the pointer first, as a separate statement; only then is h
  // moved into the module. Both thus work on the same host.
  auto p = defaultProvider(h);
  return std::make_unique<RouteModule>(std::move(p), std::move(h));
}

std::unique_ptr<Module> New() { return New(host::SystemHost()); }

}  // namespace qmhub::statemgmt::route
