/*
 * Turns a swap declaration into a plan: whether the host already matches, a text for the
 * difference, and the actions that would close it. parseParams and validate reduce the declaration
 * to params, then planFor compares them with the fstab text and with the live areas that a
 * Provider reports. Actions are closures that outlive planFor, so they copy the parameters they
 * need and refer to the provider owned by the module. The provider is picked once, when the module
 * is made: linuxProvider runs the system tools, and noSwapProvider can still read but refuses
 * changes.
 */
#include "statemgmt/modules/swap/swap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "kit/files.h"
#include "kit/text.h"
#include "statemgmt/modules/host/runner.h"
#include "statemgmt/modules/skel/skel.h"
#include "statemgmt/modules/hostfiles/hostfiles.h"

namespace qmhub::statemgmt::swap {

namespace {

// The parameter names a swap declaration may carry. A new parameter has to be added here, read in
// parseParams, and considered in validate for the states that must refuse it.
const skel::KeySet& allowedKeys() {
  static const skel::KeySet* keys = new skel::KeySet{"size", "priority"};
  return *keys;
}

// ensureSwapArea appends the path when it reports this, so the text itself names no source.
inline const Sentinel kErrNoSwapfile{
    "swap: a swapfile at this path does not exist and no size was given (set size: to create "
    "it)"};


// The source and options of a swap line.
std::optional<std::pair<std::string, std::string>> swapLine(std::string_view line) {
  // At least four fields are needed because the options are the fourth; the two trailing numbers
  // may be missing. "/swapfile none swap defaults,pri=10 0 0" gives "/swapfile" and
  // "defaults,pri=10", while comments and lines of another type give nothing.
  std::string_view t = TrimSpace(line);
  if (t.empty() || t.front() == '#') return std::nullopt;
  auto f = hostfiles::Fields(t);
  if (f.size() < 4 || f[2] != "swap") return std::nullopt;
  return std::make_pair(std::string(f[0]), std::string(f[3]));
}

// Whether the whole text is a decimal integer with an optional sign.
bool decimalText(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  // Tested again after the sign is dropped: a lone "-" would otherwise pass, as all_of is true for
  // an empty range.
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A path that exists as a plain file, the final link not followed.
bool isRegularFile(const std::string& path) {
  // A failing lstat, whatever its cause, also counts as "not a regular file".
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Does the work through the host's tools and its /proc/swaps. An instance without tool paths is
// still good for Lookup, which needs none.
class linuxProvider final : public Provider {
 public:
  // An empty path means the tool was not found. dd and blkid are tested where they are used; the
  // other three are not, so defaultProvider builds this class for general use only when it has
  // them.
  struct Tools {
    std::string mkswap, swapon, swapoff, dd, blkid;
  };
  linuxProvider(std::shared_ptr<const host::Host> h, Tools t)
      : host_(std::move(h)), tools_(std::move(t)) {}

  Status CreateSwapfile(const Context& ctx, const std::string& path, int64_t size) override {
    if (tools_.dd.empty()) {
      return Unexpected(Error("swap: `dd` not found on PATH (needed to create a swapfile)"));
    }
    // dd is told to write blocks of 1024 bytes, so a size that is not a multiple would be cut
    // short by the division. 512M is 536870912 bytes and becomes count=524288.
    if (size <= 0 || size % 1024 != 0) {
      return Unexpected(Errorf(
          "swap: invalid swapfile size {} bytes (must be a positive whole number of KiB)", size));
    }
    // Real zeros are written instead of just extending the file, because swapon rejects a swapfile
    // with holes.
    if (auto st = host::RunAction(
            ctx, *host_, tools_.dd,
            {"if=/dev/zero", "of=" + path, "bs=1024", "count=" + std::to_string(size / 1024)});
        !st) {
      return Unexpected(Errorf("create swapfile {}: {}", path, st.error()));
    }
    // A swapfile will hold pages of process memory, so just its owner gets access. This comes
    // before MakeSwap and SwapOn, while the file still contains nothing but zeros.
    if (::chmod(path.c_str(), 0600) != 0) {
      return Unexpected(Errorf("chmod {}: {}", path, ErrnoText(errno)));
    }
    return Ok();
  }

  Result<SwapInfo> Lookup(const Context&, const std::string& source) override {
    // The path goes through the host, so its root applies. A read failure is returned as an error
    // and not as "inactive", which would lead planFor to activate or format on a guess.
    auto content = ReadFile(host_->Path(kProcSwaps));
    if (!content) return Unexpected(Errorf("read {}: {}", kProcSwaps, content.error()));
    return lookupProcSwaps(*content, source);
  }

  Status MakeSwap(const Context& ctx, const std::string& source) override {
    return host::RunAction(ctx, *host_, tools_.mkswap, {source});
  }
  Status SwapOff(const Context& ctx, const std::string& source) override {
    return host::RunAction(ctx, *host_, tools_.swapoff, {source});
  }
  Status SwapOn(const Context& ctx, const std::string& source, int64_t priority) override {
    std::vector<std::string> args;
    // A negative priority means none was chosen, so the flag is left out and the kernel assigns
    // one. Zero is a real priority and is passed: 0 gives "-p 0 /swapfile".
    if (priority >= 0) args.insert(args.end(), {"-p", std::to_string(priority)});
    args.push_back(source);
    return host::RunAction(ctx, *host_, tools_.swapon, std::move(args));
  }

  // Returns an empty string only when no signature was found. A missing blkid or a failed run is
  // an error, so the caller never takes "could not look" for "nothing there".
  Result<std::string> Probe(const Context& ctx, const std::string& source) override {
    if (tools_.blkid.empty()) {
      return Unexpected(Errorf(
          "swap: blkid is needed to check what {} holds before formatting it (not found on PATH)",
          source));
    }
    // With -p blkid examines the device itself rather than its cache, and the export format prints
    // one KEY=value per line.
    auto out = host::Execute(
        ctx, *host_, host::Command{.program = tools_.blkid, .args = {"-p", "-o", "export", source}});
    // Exit status 2: the probe found no signature at all.
    if (!out.ok() && out.exit_code == 2) return std::string();
    if (!out.ok()) return Unexpected(Errorf("probe {}: {}", source, out.err));
    std::string type, ptType;
    for (const auto& line : hostfiles::ContentLines(out.output)) {
      // Matching from the start of the line keeps PTTYPE= from being taken for TYPE=.
      if (line.starts_with("TYPE=")) type = line.substr(5);
      if (line.starts_with("PTTYPE=")) ptType = line.substr(7);
    }
    // A content type wins over a partition table: TYPE=ext4 returns "ext4", and PTTYPE=gpt alone
    // returns "gpt partition table". A successful probe with neither returns a non-empty word,
    // which makes ensureSwapArea refuse to format.
    if (!type.empty()) return type;
    if (!ptType.empty()) return ptType + " partition table";
    return std::string("unrecognised");
  }

 private:
  std::shared_ptr<const host::Host> host_;
  Tools tools_;
};

// Stands in when mkswap, swapon or swapoff is missing. Checks keep working because Lookup does; an
// operation that needs a tool returns kErrNoSwap.
class noSwapProvider final : public Provider {
 public:
  explicit noSwapProvider(std::shared_ptr<const host::Host> h) : host_(std::move(h)) {}
  Status CreateSwapfile(const Context&, const std::string&, int64_t) override {
    return Unexpected(skel::kErrNoSwap);
  }
  Result<SwapInfo> Lookup(const Context& ctx, const std::string& source) override {
    // The temporary provider has empty tool paths, which is enough since Lookup only reads
    // /proc/swaps.
    return linuxProvider(host_, {}).Lookup(ctx, source);
  }
  Status MakeSwap(const Context&, const std::string&) override {
    return Unexpected(skel::kErrNoSwap);
  }
  Status SwapOff(const Context&, const std::string&) override {
    return Unexpected(skel::kErrNoSwap);
  }
  Status SwapOn(const Context&, const std::string&, int64_t) override {
    return Unexpected(skel::kErrNoSwap);
  }
  Result<std::string> Probe(const Context&, const std::string&) override {
    return Unexpected(skel::kErrNoSwap);
  }

 private:
  std::shared_ptr<const host::Host> host_;
};

}  // namespace

// ---- parameters ----

Result<int64_t> parseSize(const Dynamic& v) {
  // A bare number has no unit to tell bytes from gigabytes, so only strings are accepted.
  if (!v.IsString()) {
    return Unexpected(Errorf(
        "expected a size string with a unit (e.g. \"2G\", \"512M\"), got {}", v.TypeName()));
  }
  // The last character is the unit and the rest is the number. "64 K" splits into 1024 and "64 ",
  // which is trimmed to "64" and gives 65536.
  std::string_view t = TrimSpace(v.AsString());
  if (t.empty()) return Unexpected(Error("empty"));
  int64_t unit = 0;
  switch (t.back()) {
    case 'K': case 'k': unit = int64_t{1} << 10; break;
    case 'M': case 'm': unit = int64_t{1} << 20; break;
    case 'G': case 'g': unit = int64_t{1} << 30; break;
    default:
      return Unexpected(Errorf("missing or unknown unit in {} (use K, M or G)", Quote(t)));
  }
  std::string_view before = t.substr(0, t.size() - 1);
  std::string_view num = TrimSpace(before);
  // Checked before ParseInt so that its failure below can be reported as a size too large. "2.5G"
  // leaves "2.5" and is refused here.
  if (!decimalText(num)) return Unexpected(Errorf("not a number: {}", Quote(before)));
  auto n = ParseInt(num, 10, 64);
  // Digits that do not fit in 64 bits are a size far past what fits.
  if (!n) {
    return Unexpected(Errorf("size {} is too large (must be below 8 EiB)", Quote(t)));
  }
  if (*n <= 0) return Unexpected(Errorf("must be > 0, got {}", Quote(t)));
  // Dividing the limit avoids overflowing in the test itself. For G the largest number accepted is
  // 8589934591; one more would make exactly 2^63, which int64_t cannot hold.
  if (*n > std::numeric_limits<int64_t>::max() / unit) {
    return Unexpected(Errorf("size {} is too large (must be below 8 EiB)", Quote(t)));
  }
  return *n * unit;
}

Result<params> parseParams(const Declaration* decl) {
  skel::ParamReader in(decl, allowedKeys());
  if (!in.ok()) return Unexpected(in.error());
  params p;
  p.Source = decl->Name;
  p.State = decl->State;
  // Names are recorded apart from values so that validate can tell a declared "priority: -1" from
  // the default of -1.
  for (const auto& [k, v] : decl->Params) p.seen.insert(k);
  if (const Dynamic* size = in.Find("size")) {
    auto n = parseSize(*size);
    if (!n) return Unexpected(Wrap(n.error(), "size"));
    p.SizeBytes = *n;
    p.HasSize = true;
  }
  in.Int("priority", &p.Priority);
  // The reader is asked again because Int returns no status of its own; a bad priority shows up
  // here.
  if (!in.ok()) return Unexpected(in.error());
  return p;
}

Status validate(const params& p) {
  // Comes first so that front() below is never called on an empty string.
  if (TrimSpace(p.Source).empty()) {
    return Unexpected(Error("swap source (the declaration name) is required"));
  }
  if (p.Source.front() != '/') {
    return Unexpected(Errorf(
        "swap source {} must be an absolute path (a swapfile or a device; UUID=/LABEL= sources "
        "are not supported in v1.0)",
        Quote(p.Source)));
  }
  // Fields in fstab are separated by white space, so a source containing some would be read back
  // as several fields and never be found again.
  if (p.Source.find_first_of(" \t\n\r") != std::string::npos) {
    return Unexpected(Errorf("swap source {} must not contain whitespace", Quote(p.Source)));
  }
  // -1 stands for "no priority given" here and in desiredOpts and SwapOn.
  if (p.Priority < -1 || p.Priority > 32767) {
    return Unexpected(Errorf("priority: must be between -1 and 32767, got {}", p.Priority));
  }
  if (p.State == "on") return Ok();
  // Neither state creates or activates anything, so a size or priority would have no effect; the
  // declaration is refused instead of the value being ignored.
  if (p.State == "off" || p.State == "absent") {
    return skel::RefuseParams(
        p.State, "these",
        {{"size", p.seen.contains("size")}, {"priority", p.seen.contains("priority")}});
  }
  if (p.State == "present") {
    // Priority stays allowed for present, since it ends up in the fstab options, whereas size has
    // no place in an fstab line.
    if (p.seen.contains(std::string_view("size"))) {
      return Unexpected(Error("size is only valid with state=on (it governs swapfile creation)"));
    }
    return Ok();
  }
  return Unexpected(Errorf("invalid state {}", Quote(p.State)));
}

// ---- fstab swap lines ----

std::string desiredOpts(const params& p) {
  // Has to agree with SwapOn about negative values, or the area would get one priority now and
  // another at boot. -1 gives "defaults", 0 gives "defaults,pri=0".
  if (p.Priority < 0) return "defaults";
  return fmt::format("defaults,pri={}", p.Priority);
}

std::string desiredFstabLine(const params& p) {
  // Swap has no mount point, hence "none", and is neither dumped nor checked, hence the zeros:
  // "/swapfile none swap defaults,pri=10 0 0".
  return fmt::format("{} none swap {} 0 0", p.Source, desiredOpts(p));
}

std::optional<std::string> findSwapEntry(std::string_view content, std::string_view source) {
  for (const auto& line : hostfiles::ContentLines(content)) {
    // Sources are compared as text, so a UUID= line for the same device is not recognised as its
    // entry.
    auto s = swapLine(line);
    if (s && s->first == source) return s->second;
  }
  return std::nullopt;
}

namespace {

// Matches the fstab swap lines of a source.
hostfiles::LineMatch swapEntryOf(std::string_view source) {
  // The matcher holds a view and not a copy, so the source must outlive it. Both callers use it up
  // within the same expression.
  return [source](std::string_view line) {
    auto s = swapLine(line);
    return s && s->first == source;
  };
}

}  // namespace

// The new line is built from the declaration alone, so further options on an old line, such as
// nofail, are not carried over.
std::string upsertSwapEntry(std::string_view content, const params& p) {
  return hostfiles::ReplaceOrAppendLine(content, swapEntryOf(p.Source), desiredFstabLine(p));
}

// A line with the same source but a type other than swap does not match and is kept.
std::string removeSwapEntry(std::string_view content, std::string_view source) {
  return hostfiles::RemoveLines(content, swapEntryOf(source));
}

SwapInfo lookupProcSwaps(std::string_view content, const std::string& source) {
  SwapInfo info;
  info.Source = source;
  auto lines = hostfiles::ContentLines(content);
  // Starts at 1 because the first line of /proc/swaps is the column header.
  for (size_t i = 1; i < lines.size(); ++i) {
    auto f = hostfiles::Fields(lines[i]);
    // The priority is the fifth column, so shorter lines are skipped. "/swapfile file 2097148 0
    // -2" makes the source active with priority -2; without a matching line the area is reported
    // inactive.
    if (f.size() < 5 || f[0] != source) continue;
    info.Active = true;
    auto n = ParseInt(f[4], 10, 64);
    info.Priority = n ? *n : 0;
    return info;
  }
  return info;
}

// ---- the operations ----

namespace {

// Selects between describing a difference and carrying it out. For on and present a check returns
// before any action is added; for off and absent the op changes only the wording of Diff.
enum class Op { kCheck, kApply };

// Creates a missing swapfile, or makes sure an existing source may be
// formatted, then formats it.
Status ensureSwapArea(const Context& ctx, Provider& provider, const params& p) {
  struct stat st {};
  bool created = false;
  // Only ENOENT leads to creation; any other error stops here, since the path may well exist. As
  // lstat does not follow links, a dangling link counts as existing and is refused below as
  // neither file nor device.
  if (::lstat(p.Source.c_str(), &st) != 0) {
    if (errno != ENOENT) return Unexpected(Errorf("stat {}: {}", p.Source, ErrnoText(errno)));
    if (!p.HasSize) return Unexpected(Errorf("{}: {}", kErrNoSwapfile, p.Source));
    if (auto s = provider.CreateSwapfile(ctx, p.Source, p.SizeBytes); !s) return s;
    created = true;
  } else if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) {
    return Unexpected(Errorf("swap source {} is neither a regular file nor a device", p.Source));
  }
  // A file just written by dd holds nothing but zeros, so it needs no probe, and blkid is not
  // required to create a swapfile.
  if (!created) {
    auto sig = provider.Probe(ctx, p.Source);
    if (!sig) return Unexpected(sig.error());
    // No signature or an earlier swap signature lets mkswap go ahead. With "ext4" the source is
    // left untouched and the error names what was found.
    if (!sig->empty() && *sig != "swap") {
      return Unexpected(Errorf(
          "swap: refusing to format {}: it holds a {} signature, not swap (wipe it first if it "
          "really is to become swap)",
          p.Source, *sig));
    }
  }
  if (auto s = provider.MakeSwap(ctx, p.Source); !s) {
    return Unexpected(Errorf("mkswap {}: {}", p.Source, s.error()));
  }
  return Ok();
}

// Plans one declaration without changing the host; changes happen only when the returned actions
// are run. The provider must outlive the plan, because actions keep a reference to it.
Result<skel::Plan> planFor(const Context& ctx, const host::Host& h, Provider& provider,
                           const Declaration& decl, Op op) {
  auto parsed = parseParams(&decl);
  if (!parsed) return Unexpected(parsed.error());
  if (auto st = validate(*parsed); !st) return Unexpected(st.error());
  const params p = std::move(*parsed);
  auto content = hostfiles::ReadFstab(h);
  if (!content) return Unexpected(content.error());
  const std::string& src = p.Source;
  skel::Plan plan;
  // src is captured by copy because the params it refers to are local to planFor and gone by the
  // time the action runs.
  auto offAction = [&provider, src](const Context& c) -> Status {
    if (auto s = provider.SwapOff(c, src); !s) {
      return Unexpected(Errorf("swapoff {}: {}", src, s.error()));
    }
    return Ok();
  };

  if (p.State == "on" || p.State == "present") {
    const auto found = findSwapEntry(*content, src);
    // Only the options are compared, so differing trailing numbers on the line do not count as
    // drift. found is kept separately to tell a missing line from one with other options.
    const bool lineOK = found && hostfiles::OptionSetsEqual(*found, desiredOpts(p));
    // A check reports the first difference it meets: the live state is looked up only for on, and
    // only once the fstab line is right.
    if (op == Op::kCheck) {
      if (!found) {
        plan.Diff = fmt::format("no fstab swap entry for {} → add", src);
      } else if (!lineOK) {
        plan.Diff =
            fmt::format("fstab swap opts differ: {} → {}", Quote(*found), Quote(desiredOpts(p)));
      } else if (p.State == "on") {
        auto info = provider.Lookup(ctx, src);
        if (!info) return Unexpected(info.error());
        plan.Matches = info->Active;
        if (!info->Active) plan.Diff = fmt::format("{} not active → swapon", src);
      } else {
        plan.Matches = true;
      }
      return plan;
    }
    // The fstab write is queued ahead of the activation, and its new content is made now from the
    // text read above.
    if (!lineOK) plan.Actions.push_back(hostfiles::FstabWriter(h, upsertSwapEntry(*content, p)));
    bool activate = false;
    if (p.State == "on") {
      auto info = provider.Lookup(ctx, src);
      if (!info) return Unexpected(info.error());
      activate = !info->Active;
    }
    if (activate) {
      // Queued only for an inactive source, so an area in use is never reformatted. params is
      // copied whole because size and priority are needed when the action runs.
      plan.Actions.push_back([&provider, p](const Context& c) -> Status {
        if (auto s = ensureSwapArea(c, provider, p); !s) return s;
        if (auto s = provider.SwapOn(c, p.Source, p.Priority); !s) {
          return Unexpected(Errorf("swapon {}: {}", p.Source, s.error()));
        }
        return Ok();
      });
    }
    // Diff is filled in below even when nothing is to be done, so it has meaning only while
    // Matches is false.
    plan.Matches = lineOK && !activate;
    if (p.State == "present") {
      plan.Diff = found ? fmt::format("updated fstab swap entry for {}", src)
                        : fmt::format("added fstab swap entry for {}", src);
    } else if (!lineOK && activate) {
      plan.Diff = fmt::format("added fstab entry and activated swap {}", src);
    } else if (!lineOK) {
      plan.Diff = fmt::format("updated fstab swap entry for {}", src);
    } else {
      plan.Diff = fmt::format("activated swap {}", src);
    }
    return plan;
  }

  auto info = provider.Lookup(ctx, src);
  if (!info) return Unexpected(info.error());

  if (p.State == "off") {
    // Only the live state decides; an fstab entry for the source does not count as drift for off.
    plan.Matches = !info->Active;
    if (info->Active) {
      plan.Diff = op == Op::kCheck ? fmt::format("{} is active; want off", src)
                                   : fmt::format("deactivated swap {}", src);
      plan.Actions.push_back(offAction);
    }
    return plan;
  }

  // absent
  const bool inFstab = findSwapEntry(*content, src).has_value();
  const bool isFile = isRegularFile(src);
  // Any one of the three traces is enough for drift. A device or a link at the path is not a
  // regular file, so it never counts and is never removed.
  plan.Matches = !info->Active && !inFstab && !isFile;
  if (plan.Matches) return plan;
  std::vector<std::string> words;
  if (info->Active) {
    words.emplace_back(op == Op::kCheck ? "active" : "deactivated");
    // Deactivation is queued before the removal of the file, because Linux refuses to unlink a
    // swapfile that is in use.
    plan.Actions.push_back(offAction);
  }
  if (inFstab) {
    words.emplace_back(op == Op::kCheck ? "in fstab" : "removed fstab entry");
    plan.Actions.push_back(hostfiles::FstabWriter(h, removeSwapEntry(*content, src)));
  }
  if (isFile) {
    words.emplace_back(op == Op::kCheck ? "swapfile present" : "removed swapfile");
    plan.Actions.push_back([src](const Context&) -> Status {
      // Still a plain file (never a link planted since) at the moment of removal.
      if (!isRegularFile(src)) {
        return Unexpected(Errorf("remove swapfile {}: no longer a regular file", src));
      }
      if (::unlink(src.c_str()) != 0) {
        return Unexpected(Errorf("remove swapfile {}: {}", src, ErrnoText(errno)));
      }
      return Ok();
    });
  }
  // With all three traces a check says "/swapfile present (active + in fstab + swapfile present);
  // want absent", and an apply says "deactivated + removed fstab entry + removed swapfile for
  // /swapfile".
  std::string joined;
  for (const auto& w : words) joined += (joined.empty() ? "" : " + ") + w;
  plan.Diff = op == Op::kCheck ? fmt::format("{} present ({}); want absent", src, joined)
                               : fmt::format("{} for {}", joined, src);
  return plan;
}

}  // namespace

skel::Planner SwapModule::PlannerFor(const Declaration& decl, bool forApply) const {
  // The planner refers to the module and the declaration without copying them, so it must be run
  // while both still exist.
  return [this, &decl, forApply](const Context& c) {
    return planFor(c, *host_, *provider_, decl, forApply ? Op::kApply : Op::kCheck);
  };
}

Status SwapModule::Validate(const Declaration& decl) const {
  // Uses the same two steps as planFor, so a declaration refused here is refused with the same
  // rules when it is planned. The host is not touched.
  return skel::ParsedStatus(parseParams(&decl), validate);
}

statemgmt::DriftSeverity SwapModule::DriftSeverity(const Declaration& decl,
                                                   const ModuleCheckResult&) const {
  // The declared state alone decides, not what the check found; present and off are the two that
  // fall through to medium.
  if (decl.State == "on" || decl.State == "absent") return DriftSeverity::kHigh;
  return DriftSeverity::kMedium;
}

ModuleDoc SwapModule::Doc() const {
  ModuleDoc d;
  d.Summary =
      "Manages swap space — a swapfile or a swap partition/device — together with its "
      "/etc/fstab entry and live swapon state. Idempotent: re-applying an unchanged declaration "
      "reports no change.";
  d.Category = std::string(skel::kCategoryStorage);
  d.States = {
      {"on",
       "The source is an active swap area and has a matching fstab line. A missing swapfile is "
       "created (when `size` is given), formatted with mkswap, then activated with swapon."},
      {"present", "The fstab line matches; the area need not be active (configure now, enable later)."},
      {"off",
       "The source is not an active swap area; the fstab line is neither looked at nor changed "
       "(state `absent` removes it)."},
      {"absent",
       "The source is not active and has no fstab line; a swapfile left at the source (a "
       "regular file) is removed too, while a device is left alone."},
  };
  // The limits and the states that refuse a parameter repeat what validate enforces, so both have
  // to change together.
  d.Params = {
      {"size", "string", false, "",
       "Swapfile size with an explicit 1024-based unit (`512M`, `2G`); for state `on` only, "
       "used only to create a swapfile that does not yet exist."},
      {"priority", "int", false, "",
       "Priority from -1 to 32767 (-1 being swapon's default); becomes the swapon `-p` flag and "
       "the fstab `pri=` option. Invalid with `off` and `absent`."},
  };
  d.Examples = {
      {"Create and activate a swapfile",
       "A missing swapfile is created at the declared size, formatted, and enabled.",
       "swap:\n  /swapfile:\n    state: on\n    size: 2G\n    priority: 10\n"},
      {"Enable a swap partition", "An existing swap partition is switched on and kept in fstab.",
       "swap:\n  /dev/sdb2:\n    state: on\n"},
      {"Configure now, enable later; deactivate elsewhere",
       "`present` writes only the fstab entry; `off` deactivates without touching fstab.",
       "swap:\n  /dev/sdc1:\n    state: present\n  /swapfile.old:\n    state: off\n"},
  };
  d.Notes = {
      "Linux only: inspects /proc/swaps, activates through mkswap, swapon and swapoff and "
      "creates a missing swapfile with dd; without those tools only the reads work.",
      "The declaration name is the swap source and must be an absolute path, a swapfile or a "
      "block device; UUID= and LABEL= sources are not supported.",
      "`size` governs only swapfile creation and never resizes an existing swapfile.",
      "An existing source is formatted only when blkid's low-level probe finds a swap "
      "signature or none on it.",
      "Out of scope: further fstab swap options (such as nofail or discard), creation by "
      "preallocation instead of dd, swapfiles on copy-on-write filesystems, and "
      "compressed-memory or distribution-specific swap managers.",
  };
  return d;
}

std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h) {
  linuxProvider::Tools t;
  t.mkswap = skel::FindTool(*h, "mkswap");
  t.swapon = skel::FindTool(*h, "swapon");
  t.swapoff = skel::FindTool(*h, "swapoff");
  // One missing tool is enough for the stub, because these three have no test of their own in
  // linuxProvider. A tool installed later is noticed only by a newly made module.
  if (t.mkswap.empty() || t.swapon.empty() || t.swapoff.empty()) {
    return std::make_shared<noSwapProvider>(std::move(h));
  }
  // These two are optional: without dd only creating a swapfile fails, and without blkid only
  // activating a source that already exists.
  t.dd = skel::FindTool(*h, "dd");
  t.blkid = skel::FindTool(*h, "blkid");
  return std::make_shared<linuxProvider>(std::move(h), std::move(t));
}

std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h) {
  // The provider takes its copy of the host pointer first, since h is moved from on the next line.
  auto provider = defaultProvider(h);
  return std::make_unique<SwapModule>(std::move(h), std::move(provider));
}

std::unique_ptr<Module> New() { return New(host::SystemHost()); }

}  // namespace qmhub::statemgmt::swap
