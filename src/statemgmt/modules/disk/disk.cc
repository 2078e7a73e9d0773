/*
 * Gives one block device the declared filesystem, or none, by comparing the type that blkid
 * reports and running a make, wipe or grow step when needed. parseParams normalises the
 * declaration, and validate refuses what must not reach those tools. Check and Apply make the same
 * tests on the current type, Check reporting a diff and Apply acting on it, so a change to one has
 * to be mirrored in the other. The guard for existing data sits in Apply, not in the provider:
 * wiping or re-formatting a device that has a filesystem needs force. defaultProvider looks up the
 * tool paths when the module is built.
 */
#include "statemgmt/modules/disk/disk.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "kit/text.h"
#include "statemgmt/modules/host/runner.h"

namespace qmhub::statemgmt::disk {

namespace {

// Built on first use and kept for the life of the process, so the reference stays valid during
// shutdown too.
const skel::KeySet& allowedKeys() {
  static const skel::KeySet* keys =
      new skel::KeySet{"device", "fstype", "mkfs_options", "force", "resize_fs"};
  return *keys;
}

// The names validate accepts for state present. defaultProvider also looks up a make program for
// each, so a new name needs a program that mkfsBinary can name.
constexpr std::array<std::string_view, 9> kCatalog = {"ext2", "ext3", "ext4", "xfs", "btrfs",
                                                       "f2fs", "vfat", "exfat", "swap"};
// A subset of the catalog. vfat, exfat and swap are not in it, so resize_fs with one of them fails
// in validate, before the device is read.
constexpr std::array<std::string_view, 6> kResizable = {"ext2", "ext3", "ext4",
                                                         "xfs",  "btrfs", "f2fs"};

// The comparison is exact, which works for fstype because parseParams has already put it in lower
// case.
template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Sorted once, on the first call, for use in messages: "btrfs, exfat, ext2, ...". The catalog
// itself keeps its order.
const std::string& catalogText() {
  static const std::string* text = [] {
    std::vector<std::string_view> names(kCatalog.begin(), kCatalog.end());
    std::sort(names.begin(), names.end());
    auto* s = new std::string;
    for (auto n : names) {
      if (!s->empty()) *s += ", ";
      *s += n;
    }
    return s;
  }();
  return *text;
}

// Swap is the exception to the naming rule: "ext4" gives "mkfs.ext4", "swap" gives "mkswap".
std::string mkfsBinary(std::string_view fstype) {
  if (fstype == "swap") return "mkswap";
  return "mkfs." + std::string(fstype);
}

// ^/dev/[A-Za-z0-9/_.+-]+$
bool matchesDevicePattern(std::string_view s) {
  // A size of 5 is the bare prefix "/dev/", which names no device.
  if (!s.starts_with("/dev/") || s.size() == 5) return false;
  for (char c : s.substr(5)) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '_' || c == '.' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// ^[A-Za-z0-9_=,./:%+-]+$
bool matchesMkfsOption(std::string_view s) {
  // The loop alone would accept an empty string.
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::string_view("_=,./:%+-").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Bytes outside A to Z stay as they are, whatever the locale.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An empty type stands for a device without a signature; diffs need a visible word for it.
std::string orNone(const std::string& s) { return s.empty() ? "<none>" : s; }

}  // namespace

// The path is tested as written and again with "." and ".." resolved, since the pattern allows
// dots. "/dev/mapper/../sda" becomes "/dev/sda" and passes. This works on the text alone: symbolic
// links are not followed, and the caller keeps the path it passed in.
bool validDevicePath(std::string_view device) {
  if (!matchesDevicePattern(device)) return false;
  // "/dev/../var/lib/x" matches the pattern but names no device.
  std::string clean = std::filesystem::path(device).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  // With the trailing slash cut, "/dev/." has become "/dev", which no longer has the prefix and
  // fails here.
  return matchesDevicePattern(clean);
}

// Settles types and spelling; whether the values make sense together is left to validate.
Result<params> parseParams(const Declaration* decl) {
  skel::ParamReader in(decl, allowedKeys());
  if (!in.ok()) return Unexpected(in.error());
  params p;
  p.Label = decl->Name;
  p.State = decl->State;
  in.String("device", &p.Device).String("fstype", &p.Fstype);
  if (!in.ok()) return Unexpected(in.error());
  p.Device = std::string(TrimSpace(p.Device));
  // blkid's answer is later compared with this text as it stands, so " EXT4 " has to become "ext4"
  // here or a matching device would look different.
  p.Fstype = lowerASCII(TrimSpace(p.Fstype));
  if (const Dynamic* v = in.Find("mkfs_options")) {
    // A single string such as "-L data" is refused: each element becomes one argument of the make
    // program, so a flag and its value are two elements.
    if (!v->IsList()) {
      return Unexpected(Errorf("mkfs_options: expected a list of strings, got {}", v->TypeName()));
    }
    const auto& list = v->AsList();
    for (size_t i = 0; i < list.size(); ++i) {
      if (!list[i].IsString()) {
        return Unexpected(Errorf("mkfs_options: element {}: expected string, got {}", i,
                                 list[i].TypeName()));
      }
      // An empty element would reach the make program as an empty argument. The position in the
      // message counts from 0.
      if (list[i].AsString().empty()) {
        return Unexpected(Errorf("mkfs_options: element {}: empty", i));
      }
      p.MkfsOptions.push_back(list[i].AsString());
    }
  }
  in.Bool("force", &p.Force).Bool("resize_fs", &p.ResizeFS);
  if (!in.ok()) return Unexpected(in.error());
  return p;
}

// The first broken rule is the one reported.
Status validate(const params& p) {
  if (p.State != "present" && p.State != "absent") {
    return Unexpected(Errorf("invalid state {}", Quote(p.State)));
  }
  if (p.Device.empty()) return Unexpected(Error("device: empty"));
  if (!validDevicePath(p.Device)) {
    return Unexpected(Errorf("device: {} is not a /dev/ path or contains invalid characters",
                             Quote(p.Device)));
  }
  if (p.State == "present") {
    if (p.Fstype.empty()) {
      return Unexpected(Errorf("fstype: required for state=present (catalog: {})", catalogText()));
    }
    if (!contains(kCatalog, p.Fstype)) {
      return Unexpected(Errorf("fstype: {} is not in the v1.0 catalog (allowed: {})",
                               Quote(p.Fstype), catalogText()));
    }
  } else {
    // State absent neither formats nor grows, so these parameters are refused; an fstype is let
    // through and not used.
    if (!p.MkfsOptions.empty()) {
      return Unexpected(Error("mkfs_options is only valid with state=present"));
    }
    if (p.ResizeFS) return Unexpected(Error("resize_fs is only valid with state=present"));
  }
  // State absent has already refused resize_fs, so the type here is a name from the catalog.
  if (p.ResizeFS && !contains(kResizable, p.Fstype)) {
    return Unexpected(Errorf("resize_fs is supported for ext2/3/4, xfs, btrfs, f2fs (got fstype {})",
                             Quote(p.Fstype)));
  }
  // Looks at the characters only; whether the make program knows an option shows when it runs.
  for (size_t i = 0; i < p.MkfsOptions.size(); ++i) {
    if (!matchesMkfsOption(p.MkfsOptions[i])) {
      return Unexpected(
          Errorf("mkfs_options[{}]: {} contains an unsafe character (whitespace / control / shell "
                 "metacharacter not allowed; use mkfs flags + values only)",
                 i, Quote(p.MkfsOptions[i])));
    }
  }
  return Ok();
}

// ---- the host provider ----

Result<std::string> linuxProvider::GetFilesystem(const Context& ctx, const std::string& device) {
  // An empty string is a valid answer here, "no signature", so a missing tool has to be an error
  // and not an empty result.
  if (blkidBin.empty()) return Unexpected(kErrBlkidNotFound);
  auto out = run(ctx, blkidBin, {"-o", "value", "-s", "TYPE", device});
  // The exit status is recognised by the wording of the error, so this depends on how the runner
  // phrases it. The colon keeps "exit 20:" from matching.
  if (!out) {
    // blkid's exit status 2: no signature at all.
    if (out.error().message().find("exit 2:") != std::string::npos) return std::string();
    // This must stay an error: read as empty, a device that could not be examined would count as
    // blank, and Apply would format it without force.
    return Unexpected(out.error());
  }
  // The tool's output ends in a line break, which would make "ext4" differ from the declared type.
  return std::string(TrimSpace(*out));
}

Status linuxProvider::MakeFilesystem(const Context& ctx, const std::string& device,
                                     const std::string& fstype,
                                     const std::vector<std::string>& options) {
  auto it = mkfsPaths.find(fstype);
  // An empty path means the program was not found when the provider was built.
  if (it == mkfsPaths.end() || it->second.empty()) {
    return Unexpected(Errorf("{} ({} missing)", kErrMkfsNotFound, mkfsBinary(fstype)));
  }
  // The device goes last, as in {"-L", "data", "/dev/vdb"}. Nothing here asks whether the device
  // holds data; the caller must have settled that.
  std::vector<std::string> args = options;
  args.push_back(device);
  auto out = run(ctx, it->second, args);
  if (!out) return Unexpected(out.error());
  return Ok();
}

Status linuxProvider::WipeFilesystem(const Context& ctx, const std::string& device) {
  // The -a flag removes all signatures wipefs finds, not just the type that blkid reported. The
  // test for force has to come before this call.
  if (wipefsBin.empty()) return Unexpected(kErrWipefsNotFound);
  auto out = run(ctx, wipefsBin, {"-a", device});
  if (!out) return Unexpected(out.error());
  return Ok();
}

// A missing tool is no error at this point. Its path stays empty, and methods such as
// WipeFilesystem report it when they need it, so a host without mkfs.xfs can still manage ext4.
std::shared_ptr<linuxProvider> defaultProvider(std::shared_ptr<const host::Host> h) {
  auto p = std::make_shared<linuxProvider>();
  const host::Host& hh = *h;
  p->blkidBin = skel::FindTool(hh, "blkid");
  p->wipefsBin = skel::FindTool(hh, "wipefs");
  p->blockdevBin = skel::FindTool(hh, "blockdev");
  p->dumpe2fsBin = skel::FindTool(hh, "dumpe2fs");
  p->resize2fsBin = skel::FindTool(hh, "resize2fs");
  p->xfsInfoBin = skel::FindTool(hh, "xfs_info");
  p->xfsGrowfsBin = skel::FindTool(hh, "xfs_growfs");
  p->btrfsBin = skel::FindTool(hh, "btrfs");
  p->findmntBin = skel::FindTool(hh, "findmnt");
  p->resizeF2fsBin = skel::FindTool(hh, "resize.f2fs");
  for (auto fs : kCatalog) p->mkfsPaths[std::string(fs)] = skel::FindTool(hh, mkfsBinary(fs));
  // The host is captured by value, so it lives as long as this function does; the reference hh
  // ends with defaultProvider and must not be captured.
  p->run = [h](const Context& ctx, const std::string& program,
               const std::vector<std::string>& args) -> Result<std::string> {
    return host::RunCommand(ctx, *h, host::Command{.program = program, .args = args});
  };
  p->readAt = deviceReadAt;
  return p;
}

std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h) {
  return std::make_unique<DiskModule>(defaultProvider(std::move(h)));
}

std::unique_ptr<Module> New() { return New(host::SystemHost()); }

// ---- the module ----

namespace {

// Check and Apply both start here, so neither relies on Validate having been called first.
Result<params> parsed(const Declaration& decl) {
  return skel::Validated(parseParams(&decl), validate);
}

}  // namespace

// Force plays no part here, so the diff may describe a change that Apply then refuses. The size is
// looked at only when the type is right and resize_fs is set.
Result<std::optional<ModuleCheckResult>> DiskModule::Check(const Context& ctx,
                                                           const Declaration& decl) {
  auto p = parsed(decl);
  if (!p) return Unexpected(p.error());
  auto current = provider_->GetFilesystem(ctx, p->Device);
  if (!current) return Unexpected(current.error());
  ModuleCheckResult r;
  if (p->State == "absent") {
    // Any type at all counts as a difference for absent; the declared fstype is not consulted.
    r.Matches = current->empty();
    if (!r.Matches) r.Diff = fmt::format("{}: {} → <none>", p->Device, *current);
    return std::optional<ModuleCheckResult>(r);
  }
  if (*current == p->Fstype) {
    // The type decides first; the size test below can only take the match back.
    r.Matches = true;
    if (p->ResizeFS) {
      auto fills = provider_->FilesystemFillsDevice(ctx, p->Device, p->Fstype);
      if (!fills) return Unexpected(fills.error());
      if (!*fills) {
        r.Matches = false;
        r.Diff = fmt::format("{}: {} does not fill the device → grow", p->Device, p->Fstype);
      }
    }
    return std::optional<ModuleCheckResult>(r);
  }
  r.Diff = fmt::format("{}: {} → {}", p->Device, orNone(*current), p->Fstype);
  return std::optional<ModuleCheckResult>(r);
}

// Reads the device itself and does not take over an earlier Check result. At most one change is
// made per call, a wipe, a format or a grow, and each returns at once, so a device that was just
// formatted is not also tested for growth.
ApplyReply DiskModule::Apply(const Context& ctx, const Declaration& decl) {
  const Time started = Time::Now();
  auto p = parsed(decl);
  // A faulty declaration returns no StateResult; later failures go through fail and carry one with
  // the time spent.
  if (!p) return {std::nullopt, p.error()};
  StateResult r;
  auto fail = [&](Error err) -> ApplyReply {
    StateResult f;
    f.Duration = Time::Now() - started;
    return {f, std::move(err)};
  };
  // Call this only after the provider has succeeded, since it marks the result as changed.
  auto done = [&](std::string diff, std::string_view comment) -> ApplyReply {
    r.Success = true;
    r.Changed = true;
    r.Diff = std::move(diff);
    r.Comment = std::string(comment);
    r.Duration = Time::Now() - started;
    return {r, {}};
  };
  auto current = provider_->GetFilesystem(ctx, p->Device);
  if (!current) return fail(current.error());

  if (p->State == "absent" && !current->empty()) {
    // Asked before the tool starts, so a refused wipe leaves the device as it was.
    if (!p->Force) {
      return fail(Errorf("{} has filesystem {}; wiping would destroy data; set `force: true` to "
                         "proceed",
                         p->Device, Quote(*current)));
    }
    if (auto st = provider_->WipeFilesystem(ctx, p->Device); !st) {
      return fail(Errorf("wipefs {}: {}", p->Device, st.error()));
    }
    return done(fmt::format("{}: {} → <none>", p->Device, *current), skel::kApplied);
  }
  // A device that already has the declared type skips this step, so force by itself does not
  // re-format it.
  if (p->State == "present" && *current != p->Fstype) {
    // Only a blank device is formatted without force. Related types are no exception: ext3 on the
    // device with ext4 declared needs force as well.
    if (!current->empty() && !p->Force) {
      return fail(Errorf("{} has filesystem {}; want {} — re-formatting would destroy data; set "
                         "`force: true` to proceed",
                         p->Device, Quote(*current), Quote(p->Fstype)));
    }
    if (auto st = provider_->MakeFilesystem(ctx, p->Device, p->Fstype, p->MkfsOptions); !st) {
      return fail(Errorf("mkfs.{} {}: {}", p->Fstype, p->Device, st.error()));
    }
    return done(fmt::format("{}: {} → {}", p->Device, orNone(*current), p->Fstype),
                skel::kApplied);
  }
  // The type is now known to be the declared one, so the grow step acts on the filesystem that was
  // asked for.
  if (p->State == "present" && p->ResizeFS) {
    auto fills = provider_->FilesystemFillsDevice(ctx, p->Device, p->Fstype);
    if (!fills) return fail(fills.error());
    // A filesystem that already fills the device goes on to the unchanged result below, which
    // keeps a repeated apply from reporting a change.
    if (!*fills) {
      if (auto st = provider_->ResizeFilesystem(ctx, p->Device, p->Fstype); !st) {
        return fail(Errorf("resize {} on {}: {}", p->Fstype, p->Device, st.error()));
      }
      return done(fmt::format("{}: grew {} to fill the device", p->Device, p->Fstype), "resized");
    }
  }
  // Nothing had to be done: either absent on a blank device, or present with the right type and no
  // growth needed or asked for.
  r.Success = true;
  r.Comment = std::string(skel::kConverged);
  r.Duration = Time::Now() - started;
  return {r, {}};
}

// Built on Check, so it makes the same reads of the device, the size test included.
Result<bool> DiskModule::Test(const Context& ctx, const Declaration& decl) {
  return skel::Matches(Check(ctx, decl));
}

// Does not touch the device or look for tools, so a missing make program shows only in Apply.
Status DiskModule::Validate(const Declaration& decl) const {
  return skel::ParsedStatus(parseParams(&decl), validate);
}

statemgmt::DriftSeverity DiskModule::DriftSeverity(const Declaration& decl,
                                                   const ModuleCheckResult&) const {
  return skel::SeverityAlwaysHigh(&decl);
}

// The filesystem names in these texts repeat kCatalog and kResizable by hand, so they have to be
// changed together with those arrays.
ModuleDoc DiskModule::Doc() const {
  ModuleDoc d;
  d.Summary =
      "Manages the filesystem signature on a single block device: ensures a `/dev/` path carries "
      "the declared `fstype` (formatting it with `mkfs.<fstype>`) or has no signature at all. "
      "Idempotent: re-applying an unchanged declaration reports no change, and overwriting any "
      "pre-existing filesystem requires explicit `force: true`.";
  d.Category = std::string(skel::kCategoryStorage);
  d.States = {
      {"present",
       "The device carries the declared filesystem. It is formatted only when blank or, with "
       "`force: true`, when it holds a different filesystem; with `resize_fs: true` an existing "
       "matching filesystem is grown to fill the device."},
      {"absent",
       "The device has no filesystem signature; an existing one is removed with `wipefs -a`, "
       "which requires `force: true`."},
  };
  d.Params = {
      {"device", "string", true, "", "Absolute `/dev/` path of the block device to manage."},
      {"fstype", "string", false, "",
       "Filesystem to create: btrfs, exfat, ext2, ext3, ext4, f2fs, swap, vfat or xfs. Required "
       "for `present`, ignored for `absent`."},
      {"mkfs_options", "list", false, "",
       "Flags passed unchanged to the make program (for example `-L` and a label); each is "
       "checked against a safe character set (no whitespace or shell metacharacters). `present` "
       "only."},
      {"force", "bool", false, "false",
       "Opt in to data-destroying operations: re-format a device holding a different filesystem "
       "(`present`) or wipe an existing signature (`absent`)."},
      {"resize_fs", "bool", false, "false",
       "Grow an existing matching filesystem to fill the device (ext2/3/4, xfs, btrfs, f2fs). "
       "`present` only."},
  };
  d.Examples = {
      {"Format a device ext4", "A blank data disk gets ext4 with a label.",
       "disk:\n  data:\n    state: present\n    device: /dev/vdb\n    fstype: ext4\n"
       "    mkfs_options: [\"-L\", \"data\"]\n"},
      {"Grow a filesystem after the device expanded",
       "The xfs filesystem on a logical volume is grown once the volume was extended.",
       "disk:\n  app:\n    state: present\n    device: /dev/data/app\n    fstype: xfs\n"
       "    resize_fs: true\n"},
      {"Wipe a device's filesystem signature",
       "`force: true` is required for any operation that destroys data.",
       "disk:\n  scratch:\n    state: absent\n    device: /dev/vdc\n    force: true\n"},
  };
  d.Notes = {
      "Linux only: the module runs `blkid`, the make programs, `wipefs` and the per-filesystem "
      "resize tools.",
      "The matching make program (or `mkswap` for swap) must be on the search path at apply "
      "time.",
      "Every apply that would overwrite or wipe an existing filesystem requires `force: true`.",
      "`resize_fs` is grow-only and per filesystem: ext grows through the device, xfs and btrfs "
      "need the device mounted, f2fs needs it unmounted.",
      "Out of scope and planned: partition creation and removal, label and UUID management, "
      "encryption, a broader catalog.",
  };
  return d;
}

}  // namespace qmhub::statemgmt::disk
