/*
 * Reconciles one fstab line and the live mount at the same directory for each declaration.
 * parseParams and validate turn the declaration into checked params, then planFor compares them
 * with the fstab text and with what a Provider finds in the live mounts. It changes nothing
 * itself: it returns a plan with a match flag, a diff text and deferred actions, which must run in
 * the order queued. The fstab helpers are string-to-string functions keyed on the mount point, so
 * comparison and edit share one notion of an entry. Checking and applying go through planFor
 * alike, so both judge by the same rules.
 */
#include "statemgmt/modules/mount/mount.h"

#include <sys/stat.h>

#include <algorithm>

#include "kit/files.h"
#include "kit/text.h"
#include "statemgmt/modules/host/runner.h"
#include "statemgmt/modules/skel/skel.h"
#include "statemgmt/modules/hostfiles/hostfiles.h"

namespace qmhub::statemgmt::mount {

namespace {

// Built on first use and never destroyed, so the reference stays valid even during static
// destruction at exit.
const skel::KeySet& allowedKeys() {
  static const skel::KeySet* keys =
      new skel::KeySet{"device", "fstype", "opts", "dump", "pass", "mkmnt"};
  return *keys;
}

constexpr std::string_view kInnerSpace = " \t\n\r";

// A decimal integer with an optional sign; anything else counts as 0.
int64_t fieldInt(std::string_view f) {
  auto n = ParseInt(f, 10, 64);
  return n ? *n : 0;
}

bool hasInnerSpace(std::string_view s) { return s.find_first_of(kInnerSpace) != std::string_view::npos; }

// The tool paths are fixed at construction. Lookup does not use them, which is what lets
// noMountProvider build one with empty paths just to read the live mounts.
class linuxProvider final : public Provider {
 public:
  linuxProvider(std::shared_ptr<const host::Host> h, std::string mount, std::string umount)
      : host_(std::move(h)), mount_(std::move(mount)), umount_(std::move(umount)) {}

  Result<MountInfo> Lookup(const Context&, const std::string& mountPoint) override {
    auto content = ReadFile(host_->Path(kProcMounts));
    // A failed read is an error rather than "not mounted"; otherwise "absent" could drop the fstab
    // line of a file system that is still mounted.
    if (!content) return Unexpected(Errorf("read {}: {}", kProcMounts, content.error()));
    return lookupProcMounts(*content, mountPoint);
  }

  Status Mount(const Context& ctx, const std::string& device, const std::string& mountPoint,
               const std::string& fstype, const std::string& opts) override {
    // Options come first, then device and mount point, each as its own argument: "-t ext4 -o
    // rw,noatime /dev/sdb1 /data". Blank opts leave out "-o" altogether, since it needs a value.
    std::vector<std::string> args;
    if (!fstype.empty()) args.insert(args.end(), {"-t", fstype});
    if (!TrimSpace(opts).empty()) args.insert(args.end(), {"-o", opts});
    args.push_back(device);
    args.push_back(mountPoint);
    return host::RunAction(ctx, *host_, mount_, std::move(args));
  }

  Status Unmount(const Context& ctx, const std::string& mountPoint) override {
    return host::RunAction(ctx, *host_, umount_, {mountPoint});
  }

 private:
  std::shared_ptr<const host::Host> host_;
  std::string mount_;
  std::string umount_;
};

// Reads the live mounts like the real one; cannot mount or unmount.
class noMountProvider final : public Provider {
 public:
  explicit noMountProvider(std::shared_ptr<const host::Host> h) : host_(std::move(h)) {}
  Result<MountInfo> Lookup(const Context& ctx, const std::string& mountPoint) override {
    return linuxProvider(host_, "", "").Lookup(ctx, mountPoint);
  }
  Status Mount(const Context&, const std::string&, const std::string&, const std::string&,
               const std::string&) override {
    // The error appears only when the action runs, so a check, or an apply that only edits fstab,
    // still works without the tools.
    return Unexpected(skel::kErrNoMount);
  }
  Status Unmount(const Context&, const std::string&) override {
    return Unexpected(skel::kErrNoMount);
  }

 private:
  std::shared_ptr<const host::Host> host_;
};

}  // namespace

// ---- parameters ----

Result<params> parseParams(const Declaration* decl) {
  skel::ParamReader in(decl, allowedKeys());
  // decl is dereferenced only past this point, once the reader has accepted it.
  if (!in.ok()) return Unexpected(in.error());
  params p;
  p.MountPoint = decl->Name;
  p.State = decl->State;
  // Records which keys were written, whatever their value. validate needs this to tell an explicit
  // "dump: 0" from a dump that was left out.
  for (const auto& [k, v] : decl->Params) p.seen.insert(k);
  std::string opts;
  in.String("device", &p.Device).String("fstype", &p.FSType).String("opts", &opts);
  in.Int("dump", &p.Dump).Int("pass", &p.Pass).Bool("mkmnt", &p.Mkmnt);
  // The getters above report nothing themselves; a value of the wrong type is held in the reader
  // and picked up here once for all of them.
  if (!in.ok()) return Unexpected(in.error());
  // Blank opts count as not given and leave the field at its own default.
  if (!TrimSpace(opts).empty()) p.Opts = opts;
  return p;
}

// Stops at the first broken rule. The mount point rules hold for every state; device, fstype and
// the other columns are required or refused depending on the state. planFor relies on only the
// four known states getting through.
Status validate(const params& p) {
  if (TrimSpace(p.MountPoint).empty()) {
    return Unexpected(Error("mount point (the declaration name) is required"));
  }
  // front() is defined here because an empty name was refused just above.
  if (p.MountPoint.front() != '/') {
    return Unexpected(Errorf("mount point {} must be an absolute path", Quote(p.MountPoint)));
  }
  // render writes the name unescaped between spaces, so "/my disk" would become two columns and
  // shift the ones after it.
  if (hasInnerSpace(p.MountPoint)) {
    return Unexpected(Errorf(
        "mount point {} must not contain whitespace (fstab \\040 escaping is not supported in "
        "v1.0)",
        Quote(p.MountPoint)));
  }
  if (p.State == "mounted" || p.State == "present") {
    if (TrimSpace(p.Device).empty()) return Unexpected(Errorf("state={} requires device", p.State));
    if (TrimSpace(p.FSType).empty()) return Unexpected(Errorf("state={} requires fstype", p.State));
    // Same reason as for the mount point: a space would add a column to the rendered line, and a
    // newline would split it into two lines.
    if (hasInnerSpace(p.Device) || hasInnerSpace(p.FSType) || hasInnerSpace(p.Opts)) {
      return Unexpected(Error("device, fstype and opts must not contain whitespace"));
    }
    // mount takes the device as an argument of its own.
    if (auto st = host::RefuseOptionLike("device", p.Device); !st) return st;
    if (p.Dump < 0) return Unexpected(Errorf("dump: must be >= 0, got {}", p.Dump));
    if (p.Pass < 0) return Unexpected(Errorf("pass: must be >= 0, got {}", p.Pass));
    return Ok();
  }
  if (p.State == "unmounted" || p.State == "absent") {
    // Presence decides, not value, so even "dump: 0" is refused here. mkmnt is no fstab column and
    // is not in the list.
    return skel::RefuseParams(p.State, "fstab",
                              {{"device", p.seen.contains("device")},
                               {"fstype", p.seen.contains("fstype")},
                               {"opts", p.seen.contains("opts")},
                               {"dump", p.seen.contains("dump")},
                               {"pass", p.seen.contains("pass")}});
  }
  return Unexpected(Errorf("invalid state {}", Quote(p.State)));
}

// ---- fstab lines ----

std::string fstabEntry::render() const {
  // The options column must not come out empty, or dump would slide into its place: "/dev/sdb1
  // /data ext4 defaults 0 0".
  std::string_view o = TrimSpace(Opts).empty() ? std::string_view("defaults") : Opts;
  return fmt::format("{} {} {} {} {} {}", Device, MountPoint, FSType, o, Dump, Pass);
}

// Options compare as sets, so "rw,noatime" equals "noatime,rw". The other text columns compare
// literally: a "UUID=" source and the device path it resolves to count as different.
bool fstabEntry::matchesDesired(const fstabEntry& want) const {
  return Device == want.Device && MountPoint == want.MountPoint && FSType == want.FSType &&
         Dump == want.Dump && Pass == want.Pass && hostfiles::OptionSetsEqual(Opts, want.Opts);
}

fstabEntry desiredEntry(const params& p) {
  return fstabEntry{p.Device, p.MountPoint, p.FSType, p.Opts, p.Dump, p.Pass};
}

std::optional<fstabEntry> parseFstabLine(std::string_view line) {
  std::string_view t = TrimSpace(line);
  // Without the '#' test, a commented-out "#/dev/sdb1 /data ext4 rw" would split into four columns
  // and pass for a real entry for /data.
  if (t.empty() || t.front() == '#') return std::nullopt;
  auto f = hostfiles::Fields(t);
  // Dump and pass may be missing, the first four columns may not. A shorter line is no entry, so
  // entryOf does not match it either.
  if (f.size() < 4) return std::nullopt;
  fstabEntry e{std::string(f[0]), std::string(f[1]), std::string(f[2]), std::string(f[3])};
  if (f.size() > 4) e.Dump = fieldInt(f[4]);
  if (f.size() > 5) e.Pass = fieldInt(f[5]);
  return e;
}

// The first matching line wins. Mount points compare as plain text, so "/data/" is not "/data".
std::optional<fstabEntry> findEntry(std::string_view content, std::string_view mountPoint) {
  for (const auto& line : hostfiles::ContentLines(content)) {
    auto e = parseFstabLine(line);
    if (e && e->MountPoint == mountPoint) return e;
  }
  return std::nullopt;
}

namespace {

// Matches the fstab lines of a mount point.
hostfiles::LineMatch entryOf(std::string_view mountPoint) {
  // The matcher holds a view, not a copy, so the mount point's text must outlive it. Both callers
  // use it up within a single call.
  return [mountPoint](std::string_view line) {
    auto e = parseFstabLine(line);
    return e && e->MountPoint == mountPoint;
  };
}

}  // namespace

std::string upsertEntry(std::string_view content, const fstabEntry& want) {
  // Matching is by mount point alone, so a changed device replaces the existing line instead of
  // adding a second one for the same directory.
  return hostfiles::ReplaceOrAppendLine(content, entryOf(want.MountPoint), want.render());
}

std::string removeEntry(std::string_view content, std::string_view mountPoint) {
  return hostfiles::RemoveLines(content, entryOf(mountPoint));
}

// ---- live mounts ----

std::string unescapeMount(std::string_view field) {
  if (field.find('\\') == std::string_view::npos) return std::string(field);
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // The kernel writes a space in /proc/mounts as "\040". The length test keeps all three digits
    // inside the field: a trailing "\04" is too short and is copied as it stands.
    if (field[i] == '\\' && i + 4 <= field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
        octal(field[i + 3])) {
      // For "\040" this gives 0 * 64 + 4 * 8 + 0 = 32, a space.
      int v = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      // Three octal digits reach 511, but a byte ends at 255 ("\377"). Anything above falls
      // through and keeps its backslash.
      if (v <= 255) {
        out += static_cast<char>(v);
        // Skips the three digits; the loop's own increment steps over the backslash.
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// Returns the first line for the mount point, or an info carrying only the mount point when there
// is none. planFor reads just Mounted, so which of several stacked mounts is reported makes no
// difference to a plan.
MountInfo lookupProcMounts(std::string_view content, const std::string& mountPoint) {
  MountInfo info;
  info.MountPoint = mountPoint;
  size_t start = 0;
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    // A last line without a newline runs to the end of the content; start then lands past the end
    // and the loop stops.
    if (nl == std::string_view::npos) nl = content.size();
    auto f = hostfiles::Fields(content.substr(start, nl - start));
    start = nl + 1;
    if (f.size() < 3) continue;
    // Unescaping comes after the split into fields, because a decoded space would otherwise cut
    // the path in two.
    if (unescapeMount(f[1]) != mountPoint) continue;
    info.Mounted = true;
    info.Device = unescapeMount(f[0]);
    info.FSType = std::string(f[2]);
    return info;
  }
  return info;
}

// ---- the host's fstab ----

// ---- the operations ----

namespace {

enum class Op { kCheck, kApply };

// Diff is worded as pending work for kCheck and as finished work for kApply. The actions refer to
// the provider by reference, so it must outlive the plan.
Result<skel::Plan> planFor(const Context& ctx, const host::Host& h, Provider& provider,
                           const Declaration& decl, Op op) {
  auto parsed = parseParams(&decl);
  if (!parsed) return Unexpected(parsed.error());
  if (auto st = validate(*parsed); !st) return Unexpected(st.error());
  const params p = std::move(*parsed);
  auto content = hostfiles::ReadFstab(h);
  if (!content) return Unexpected(content.error());
  const std::string& mp = p.MountPoint;
  skel::Plan plan;

  if (p.State == "mounted" || p.State == "present") {
    const fstabEntry want = desiredEntry(p);
    const auto found = findEntry(*content, mp);
    // False both for a missing entry and for a differing one; apply treats the two alike, through
    // upsertEntry.
    const bool entryOK = found && found->matchesDesired(want);
    if (op == Op::kCheck) {
      if (!found) {
        plan.Diff = fmt::format("no fstab entry for {} → add", mp);
      } else if (!entryOK) {
        plan.Diff = fmt::format("fstab entry differs: {} → {}", Quote(found->render()),
                                Quote(want.render()));
      } else if (p.State == "mounted") {
        // Reached only when the entry is right, so a check reports an fstab difference first and
        // does not mention a missing mount alongside it.
        auto info = provider.Lookup(ctx, mp);
        if (!info) return Unexpected(info.error());
        if (!info->Mounted) {
          plan.Diff = fmt::format("{} not mounted → mount {}", mp, p.Device);
        } else {
          plan.Matches = true;
        }
      } else {
        plan.Matches = true;
      }
      return plan;
    }
    // Apply.
    if (!entryOK) plan.Actions.push_back(hostfiles::FstabWriter(h, upsertEntry(*content, want)));
    bool mountNeeded = false;
    if (p.State == "mounted") {
      auto info = provider.Lookup(ctx, mp);
      if (!info) return Unexpected(info.error());
      // Any file system mounted there is enough. New opts on a mounted /data rewrite the fstab
      // line but queue no remount.
      mountNeeded = !info->Mounted;
    }
    if (mountNeeded) {
      // p is copied because the action runs after this function has returned.
      plan.Actions.push_back([&provider, p](const Context& c) -> Status {
        // The directory is created only as part of a needed mount, so neither a check nor an apply
        // on an already mounted path creates it.
        if (p.Mkmnt) {
          if (auto st = MakeDirs(p.MountPoint, 0755); !st) {
            return Unexpected(Errorf("mkdir {}: {}", p.MountPoint, st.error()));
          }
        }
        if (auto st = provider.Mount(c, p.Device, p.MountPoint, p.FSType, p.Opts); !st) {
          return Unexpected(Errorf("mount {}: {}", p.MountPoint, st.error()));
        }
        return Ok();
      });
    }
    // Diff is filled in below even when this is true: an unchanged, mounted /data still gets
    // "mounted /data". It has meaning only when Matches is false.
    plan.Matches = entryOK && !mountNeeded;
    if (p.State == "present") {
      plan.Diff = found ? fmt::format("updated fstab entry for {}", mp)
                        : fmt::format("added fstab entry for {}", mp);
    } else if (!entryOK && mountNeeded) {
      plan.Diff = fmt::format("updated fstab entry and mounted {}", mp);
    } else if (!entryOK) {
      plan.Diff = fmt::format("updated fstab entry for {}", mp);
    } else {
      plan.Diff = fmt::format("mounted {}", mp);
    }
    return plan;
  }

  auto info = provider.Lookup(ctx, mp);
  if (!info) return Unexpected(info.error());
  // mp is a reference into the local p, but capturing it by value copies the string, so the action
  // does not depend on p.
  auto unmountAction = [&provider, mp](const Context& c) -> Status {
    if (auto st = provider.Unmount(c, mp); !st) {
      return Unexpected(Errorf("umount {}: {}", mp, st.error()));
    }
    return Ok();
  };

  if (p.State == "unmounted") {
    plan.Matches = !info->Mounted;
    if (info->Mounted) {
      plan.Diff = op == Op::kCheck ? fmt::format("{} is mounted; want unmounted", mp)
                                   : fmt::format("unmounted {}", mp);
      // Queued for a check as well as for an apply; nothing in this function runs it.
      plan.Actions.push_back(unmountAction);
    }
    return plan;
  }

  // absent
  const bool inFstab = findEntry(*content, mp).has_value();
  plan.Matches = !info->Mounted && !inFstab;
  if (plan.Matches) return plan;
  // The unmount goes ahead of the fstab edit, so that a failed unmount need not leave a live mount
  // whose line is already gone.
  if (info->Mounted) plan.Actions.push_back(unmountAction);
  if (inFstab) plan.Actions.push_back(hostfiles::FstabWriter(h, removeEntry(*content, mp)));
  if (op == Op::kCheck) {
    std::vector<std::string> what;
    if (info->Mounted) what.emplace_back("mounted");
    if (inFstab) what.emplace_back("in fstab");
    // what has at least one element, because a plan with neither a mount nor an entry returned
    // above. With both, the text reads "/mnt/old present (mounted + in fstab); want absent".
    std::string joined = what[0];
    if (what.size() > 1) joined += " + " + what[1];
    plan.Diff = fmt::format("{} present ({}); want absent", mp, joined);
  } else if (info->Mounted && inFstab) {
    plan.Diff = fmt::format("unmounted {} and removed its fstab entry", mp);
  } else if (info->Mounted) {
    plan.Diff = fmt::format("unmounted {}", mp);
  } else {
    plan.Diff = fmt::format("removed fstab entry for {}", mp);
  }
  return plan;
}

}  // namespace

skel::Planner MountModule::PlannerFor(const Declaration& decl, bool forApply) const {
  // Captures the module and the declaration by reference, so the planner must not outlive either
  // of them.
  return [this, &decl, forApply](const Context& c) {
    return planFor(c, *host_, *provider_, decl, forApply ? Op::kApply : Op::kCheck);
  };
}

Status MountModule::Validate(const Declaration& decl) const {
  // Uses the same two functions as planFor, so the rules cannot drift apart, and needs no access
  // to the host.
  return skel::ParsedStatus(parseParams(&decl), validate);
}

statemgmt::DriftSeverity MountModule::DriftSeverity(const Declaration& decl,
                                                    const ModuleCheckResult&) const {
  // Judged by state alone: under "mounted", a mere difference in the fstab options ranks as high
  // as a missing mount.
  if (decl.State == "mounted" || decl.State == "absent") return DriftSeverity::kHigh;
  return DriftSeverity::kMedium;
}

// Restates by hand the rules that validate and planFor enforce, so a change to either has to be
// carried over here.
ModuleDoc MountModule::Doc() const {
  ModuleDoc d;
  d.Summary =
      "Manages a filesystem's `/etc/fstab` entry and its live mount state. The declaration name "
      "is the mount point. Idempotent: re-applying an unchanged declaration reports no change.";
  d.Category = std::string(skel::kCategoryStorage);
  d.States = {
      {"mounted",
       "The fstab entry matches the declaration (device, filesystem type, options compared as a "
       "set, dump, pass) and some filesystem is mounted at the mount point."},
      {"present",
       "The fstab entry matches the declaration; whether anything is mounted does not matter "
       "(for `noauto` entries, or to configure now and mount later)."},
      {"unmounted",
       "Nothing is mounted at the mount point; the fstab entry is neither looked at nor changed "
       "(state `absent` removes it)."},
      {"absent",
       "Nothing is mounted at the mount point and no fstab line names it; apply unmounts first, "
       "then removes the line."},
  };
  d.Params = {
      {"device", "string", false, "",
       "First fstab column: the source, for example a device path, a `UUID=` or a `LABEL=` "
       "source. Required for `mounted` and `present`; rejected on `unmounted` and `absent`."},
      {"fstype", "string", false, "",
       "Third fstab column: the filesystem type. Required for `mounted` and `present`; rejected "
       "on `unmounted` and `absent`."},
      {"opts", "string", false, "defaults",
       "Fourth column: comma-separated mount options, compared as a set, so their order does "
       "not matter."},
      {"dump", "int", false, "0", "Fifth fstab column."},
      {"pass", "int", false, "0", "Sixth fstab column (the fsck pass)."},
      {"mkmnt", "bool", false, "true",
       "Create the mount-point directory before mounting in state `mounted`."},
  };
  d.Examples = {
      {"Mount a data volume and persist it in fstab",
       "The volume is written to fstab and mounted at /data.",
       "mount:\n  /data:\n    state: mounted\n    device: /dev/sdb1\n    fstype: ext4\n"
       "    opts: rw,noatime\n"},
      {"Configure an fstab entry without mounting now",
       "A `noauto` entry: written to fstab, not mounted until later.",
       "mount:\n  /mnt/backup:\n    state: present\n    device: LABEL=backup\n    fstype: xfs\n"
       "    opts: noauto,nofail\n"},
      {"Unmount and remove an fstab entry", "The mount goes, and so does its fstab line.",
       "mount:\n  /mnt/old:\n    state: absent\n"},
  };
  d.Notes = {
      "Linux only: the live mounts are read from /proc/mounts; mounting and unmounting go "
      "through the mount and umount tools.",
      "device, fstype, opts, dump and pass describe the fstab entry and may appear only with "
      "`mounted` and `present`; an `unmounted` or `absent` declaration that carries them is "
      "refused.",
      "The live mount's device is not compared with the declaration, because the kernel "
      "resolves UUID= and LABEL= sources to real devices: only a change of the fstab entry is "
      "noticed.",
      "Not supported: remounting when the options change, coordination with encrypted volumes "
      "(crypttab), and swap entries, which belong to the `swap` module.",
  };
  return d;
}

std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h) {
  std::string m = skel::FindTool(*h, "mount");
  std::string u = skel::FindTool(*h, "umount");
  // Both tools are required: if one is missing, mounting and unmounting are both refused. The
  // lookup happens once, so a tool installed later is not noticed by this provider.
  if (m.empty() || u.empty()) return std::make_shared<noMountProvider>(std::move(h));
  return std::make_shared<linuxProvider>(std::move(h), std::move(m), std::move(u));
}

std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h) {
  // A statement of its own, so that h is copied before it is moved from; within one call the order
  // of evaluating the arguments would not be guaranteed.
  auto provider = defaultProvider(h);
  return std::make_unique<MountModule>(std::move(h), std::move(provider));
}

std::unique_ptr<Module> New() { return New(host::SystemHost()); }

}  // namespace qmhub::statemgmt::mount
