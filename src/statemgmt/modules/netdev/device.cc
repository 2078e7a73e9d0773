/*
 * Compares one declared virtual device with its live link and its boot files, and brings the host
 * into line with it. The readers and validators turn declaration keys into checked values; Check
 * and Apply then work from a filled Device. Both read the link first and the boot files second,
 * and gather one text part for each difference or change. Apply reads the host afresh instead of
 * relying on an earlier Check. The plan that is tested for drift and the plan that is written or
 * removed both come from DevicePersist, so they are built by the same rules.
 */
#include "statemgmt/modules/netdev/device.h"

#include <fmt/format.h>

#include <regex>

#include "kit/text.h"
#include "statemgmt/modules/host/runner.h"

namespace qmhub::statemgmt::netdev {

bool ValidIfname(const std::string& s) {
  // Built on the first call and never freed, so no destructor runs at exit. The limit of 15 is the
  // kernel's 16-byte name buffer less its terminating null.
  static const std::regex* re = new std::regex("^[A-Za-z0-9._-]{1,15}$");
  // ip takes the names as arguments of their own: none may look like an
  // option.
  return !s.starts_with('-') && std::regex_match(s, *re);
}

// An error already held by the reader is returned first, so the earliest bad key is the one
// reported. A missing key leaves `out` untouched. Names are appended as they pass, so a failure
// can leave a partial list: for ["eth0", " "], eth0 is stored and then "members[1]: empty" is
// returned.
Status ReadMembers(skel::ParamReader& in, std::vector<std::string>* out) {
  if (!in.ok()) return in.status();
  const Dynamic* v = in.Find("members");
  if (v == nullptr) return Ok();
  // A null that reaches this point is an error, shown as <nil>, and not an empty list.
  if (!v->IsList()) {
    return Unexpected(
        Errorf("members: expected a list of interface names, got {}",
               v->IsNull() ? std::string_view("<nil>") : v->TypeName()));
  }
  const auto& list = v->AsList();
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].IsString()) {
      return Unexpected(Errorf("members[{}]: expected string, got {}", i, list[i].TypeName()));
    }
    std::string m(TrimSpace(list[i].AsString()));
    if (m.empty()) return Unexpected(Errorf("members[{}]: empty", i));
    out->push_back(std::move(m));
  }
  return Ok();
}

Status ReadPersist(skel::ParamReader& in, std::string* out) {
  in.String("persist", out);
  if (!in.ok()) return in.status();
  std::string s(TrimSpace(*out));
  // Only ASCII letters are folded, whatever the locale: " Auto " ends up as "auto".
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  *out = std::move(s);
  return Ok();
}

Status ValidateCommon(const std::string& state, const std::string& name) {
  if (state != "present" && state != "absent") {
    return Unexpected(Errorf("invalid state {}", Quote(state)));
  }
  if (name.empty()) return Unexpected(Error("name: required"));
  // Runs before the pattern check, whose message speaks only of length and characters and would
  // not explain a refused leading dash.
  if (auto st = host::RefuseOptionLike("name", name); !st) return st;
  if (!ValidIfname(name)) {
    return Unexpected(Errorf(
        "name: {} is not a valid Linux interface name (max 15 chars; letters/digits/`._-` only)",
        Quote(name)));
  }
  return Ok();
}

Status ValidatePersist(const std::string& persist) {
  // Empty is valid and means that boot files are left alone; see probe.
  if (persist.empty() || netpersist::ValidBackend(persist)) return Ok();
  return Unexpected(
      Errorf("persist: must be one of networkd, netplan, auto; got {}", Quote(persist)));
}

// Fills only the body that belongs to the resolved backend. Any backend other than the two handled
// here is an error, so callers never get a plan without a known backend.
Result<netpersist::NetdevPersist> DevicePersist(const netpersist::Layout& at, const Device& d) {
  netpersist::NetdevPersist p;
  p.Backend = netpersist::ResolveBackend(at, d.Persist);
  p.Kind = d.Kind;
  p.Name = d.Name;
  if (p.Backend == netpersist::kNetworkd) {
    p.NetdevBody = d.NetdevBody;
    p.Enslaves = d.Enslaves;
  } else if (p.Backend == netpersist::kNetplan) {
    p.NetplanBody = d.NetplanBody;
  } else {
    return Unexpected(netpersist::UnsupportedBackend(p.Backend));
  }
  return p;
}

namespace {

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& s : parts) {
    if (!out.empty()) out += "; ";
    out += s;
  }
  return out;
}

// What the host holds of the device: its live link and the state of its
// boot files (false without `persist`).
struct Found {
  std::optional<nettool::Link> link;
  bool drift = false;     // present: a file is missing or stale
  bool leftover = false;  // absent: a file is still there
};

// The outer Result tells whether the link could be read, the inner optional whether it exists.
// Callers must test both layers.
Result<std::optional<nettool::Link>> readLink(const Context& ctx, const nettool::IP& ip,
                                              const Device& d) {
  if (auto st = ip.Need(); !st) return Unexpected(st.error());
  return nettool::GetLink(ctx, ip, d.Name);
}

// Answers whether boot files need work: missing or stale ones when `present`, leftover ones
// otherwise. Without `persist` it is false before any plan is built, so such a device is judged by
// its link alone.
Result<bool> probe(const netpersist::Layout& at, const Device& d, bool present) {
  if (d.Persist.empty()) return false;
  auto plan = DevicePersist(at, d);
  if (!plan) return Unexpected(plan.error());
  return present ? plan->PresentDrift(at) : plan->AbsentDrift(at);
}

// A missing link is not a wrong kind; it has to pass so that Apply can create it.
bool wrongKind(const std::optional<nettool::Link>& l, const Device& d) {
  return l.has_value() && l->Kind != d.Kind;
}

}  // namespace

Result<std::optional<ModuleCheckResult>> Check(const Context& ctx, const nettool::IP& ip,
                                               const host::Host& h, const Device& d) {
  auto link = readLink(ctx, ip, d);
  if (!link) return Unexpected(link.error());
  const netpersist::Layout at(h);
  ModuleCheckResult r;
  std::vector<std::string> parts;
  if (d.State == "present") {
    // Returns before the boot files are probed, so the conflict is the only thing the Diff
    // reports.
    if (wrongKind(*link, d)) {
      r.Diff = fmt::format("{} exists but kind is {} (not {}) — refusing to clobber", d.Label(),
                           Quote((*link)->Kind), d.Kind);
      return std::optional<ModuleCheckResult>(std::move(r));
    }
    auto drift = probe(at, d, true);
    if (!drift) return Unexpected(drift.error());
    if (link->has_value() && !*drift) {
      r.Matches = true;
      return std::optional<ModuleCheckResult>(std::move(r));
    }
    if (!link->has_value()) parts.push_back(d.MissingText);
    // Shows the declared word, so "auto" appears as "auto" and not as the backend it resolved to.
    if (*drift) parts.push_back(fmt::format("{} persist ({}) out of date", d.Label(), d.Persist));
  } else if (d.State == "absent") {
    auto left = probe(at, d, false);
    if (!left) return Unexpected(left.error());
    if (!link->has_value() && !*left) {
      r.Matches = true;
      return std::optional<ModuleCheckResult>(std::move(r));
    }
    if (link->has_value()) parts.push_back(fmt::format("{} present; want absent", d.Label()));
    if (*left) parts.push_back(fmt::format("{} persist file present; want removed", d.Label()));
  } else {
    return Unexpected(Errorf("unknown state {}", Quote(d.State)));
  }
  // At least one part exists here, because the cases with no difference have returned above.
  r.Diff = join(parts);
  return std::optional<ModuleCheckResult>(std::move(r));
}

ApplyReply Apply(const Context& ctx, const nettool::IP& ip, const host::Host& h, const Device& d,
                 Time started) {
  // A failed step still replies with a StateResult, so the time spent is reported next to the
  // error.
  auto failure = [&](Error e) {
    StateResult r;
    r.Duration = Time::Now() - started;
    return ApplyReply{r, std::move(e)};
  };
  auto ok = [&](bool changed, std::string diff, std::string_view comment) {
    StateResult r;
    r.Success = true;
    r.Changed = changed;
    r.Diff = std::move(diff);
    r.Comment = std::string(comment);
    r.Duration = Time::Now() - started;
    return ApplyReply{r, {}};
  };
  // Refused before the host is read; this reply carries no StateResult at all.
  if (d.State != "present" && d.State != "absent") {
    return {std::nullopt, Errorf("unknown state {}", Quote(d.State))};
  }
  auto link = readLink(ctx, ip, d);
  if (!link) return failure(link.error());
  const netpersist::Layout at(h);
  std::vector<std::string> parts;
  if (d.State == "present") {
    if (wrongKind(*link, d)) {
      return failure(Errorf("{} exists as kind {}; refusing to clobber — delete it first",
                            d.Label(), Quote((*link)->Kind)));
    }
    // Probed before the link is created, so a backend that cannot be resolved to a plan fails
    // while the host is still unchanged.
    auto drift = probe(at, d, true);
    if (!drift) return failure(drift.error());
    if (link->has_value() && !*drift) return ok(false, "", skel::kConverged);
    if (!link->has_value()) {
      if (auto st = ip.Change(ctx, d.CreateArgs); !st) {
        return failure(Errorf("create {}: {}", d.Label(), st.error()));
      }
      for (const auto& m : d.Members) {
        if (auto st = ip.Change(ctx, {"link", "set", m, "master", d.Name}); !st) {
          // Left in place, the new device would match the next Check and
          // this member would stay outside it for good: take it away so
          // the next run creates it again.
          Error err = Errorf("{} {} → {}: {}", d.AttachVerb, m, d.Name, st.error());
          // If the removal fails too, both errors go into one message, since the half-built device
          // is then still on the host.
          if (auto del = ip.Change(ctx, {"link", "del", d.Name}); !del) {
            err = Errorf("{} (and removing the new {} failed: {})", err, d.Label(), del.error());
          }
          return failure(std::move(err));
        }
      }
      parts.push_back(d.CreatedText);
    }
    if (*drift) {
      // The plan is built again because probe hands back only a bool. A failed write leaves the
      // new link in place, unlike a failed attach: the next run finds the link, skips creation and
      // writes only the files.
      auto plan = DevicePersist(at, d);
      Status st = plan ? plan->Write(at) : Status(Unexpected(plan.error()));
      if (!st) return failure(Errorf("persist {}: {}", d.Label(), st.error()));
      parts.push_back(fmt::format("wrote {} persist", d.Persist));
    }
    return ok(true, join(parts), skel::kApplied);
  }
  auto left = probe(at, d, false);
  if (!left) return failure(left.error());
  if (!link->has_value() && !*left) return ok(false, "", skel::kConverged);
  if (link->has_value()) {
    // The link goes before the files. If this fails, the boot files are untouched; if removing the
    // files fails later, the next run finds only them left to do.
    if (auto st = ip.Change(ctx, {"link", "del", d.Name}); !st) {
      return failure(Errorf("delete {}: {}", d.Label(), st.error()));
    }
    parts.push_back(fmt::format("removed {}", d.Label()));
  }
  if (*left) {
    auto plan = DevicePersist(at, d);
    Status st = plan ? plan->Remove(at) : Status(Unexpected(plan.error()));
    if (!st) return failure(Errorf("remove persist {}: {}", d.Label(), st.error()));
    parts.push_back(fmt::format("removed {} persist", d.Persist));
  }
  // With both steps done for bond0 under "auto", the text is "removed bond bond0; removed auto
  // persist".
  return ok(true, join(parts), skel::kApplied);
}

}  // namespace qmhub::statemgmt::netdev
