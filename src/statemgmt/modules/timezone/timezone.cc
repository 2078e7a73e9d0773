/*
 * Keeps the host's timezone equal to the zone a declaration is named after. The current zone is
 * derived from the text of the /etc/localtime link, and check compares it with the declared name.
 * To change it, linuxHost first confirms that the zone file exists, then either runs timedatectl
 * or, where that tool is missing, replaces the link and writes /etc/timezone itself.
 * TimezoneModule adds no zone state of its own: StepsFor hands the parsing, validation and
 * comparison functions, together with the provider, to the shared skel code.
 */
#include "statemgmt/modules/timezone/timezone.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "kit/files.h"
#include "kit/text.h"
#include "kit/time.h"
#include "statemgmt/modules/host/runner.h"
#include "statemgmt/modules/hostfiles/hostfiles.h"

namespace qmhub::statemgmt::timezone {

namespace {

// Only quoted in the error message; validate tests the characters by hand, so the two must change
// together.
constexpr std::string_view kZonePattern = "^[A-Za-z0-9_/+-]+$";
constexpr std::string_view kZoneinfo = "/usr/share/zoneinfo";
constexpr std::string_view kLocaltime = "/etc/localtime";
constexpr std::string_view kTimezoneFile = "/etc/timezone";

// The declaration's name is the whole result. A "severity" key is let through without its value
// being read, and any other key is an error.
Result<std::string> parseParams(const Declaration* decl) {
  if (decl == nullptr) return Unexpected(Error("nil declaration"));
  for (const auto& [key, value] : decl->Params) {
    if (key != "severity") {
      return Unexpected(Errorf("unknown param {} (allowed: severity)", Quote(key)));
    }
  }
  return decl->Name;
}

// Dots are outside the accepted set, so a name such as "../x" is refused and the path Set builds
// from the name cannot climb out of the zoneinfo tree. "Etc/GMT+5" passes.
Status validate(const std::string& zone) {
  bool ok = !zone.empty() && std::all_of(zone.begin(), zone.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '/' || c == '+' ||
           c == '-';
  });
  if (!ok) {
    return Unexpected(Errorf("invalid timezone {} (must match {})", Quote(zone), kZonePattern));
  }
  // timedatectl takes the zone as an argument of its own.
  if (auto st = host::RefuseOptionLike("timezone", zone); !st) return st;
  // front() and back() need a non-empty string, which the first check has already ensured.
  if (zone.front() == '/' || zone.back() == '/') {
    return Unexpected(
        Errorf("invalid timezone {}: leading/trailing slash not allowed", Quote(zone)));
  }
  return Ok();
}

// Separators, "." and ".." resolved as text; no trailing separator.
std::string cleanPath(std::string_view p) {
  // Works on the text alone, so links on disk are not followed. Normalizing keeps a trailing
  // separator, which the loop then strips, stopping at one character so that "/" survives.
  std::string out = std::filesystem::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

// The comparison is by exact name: a link to Etc/UTC does not match a declared UTC.
ModuleCheckResult check(const std::string& want, const CurrentZone& cur) {
  if (!cur.Set) {
    return {false, fmt::format("/etc/localtime not a zoneinfo symlink; want {}", Quote(want))};
  }
  if (cur.Zone == want) return {true, ""};
  return {false, fmt::format("timezone {} → {}", Quote(cur.Zone), Quote(want))};
}

class linuxHost final : public Provider {
 public:
  explicit linuxHost(std::shared_ptr<const host::Host> h) : host_(std::move(h)) {}

  Result<CurrentZone> Current() override {
    std::error_code ec;
    // Reads one level of link, without resolving further. Any failure, including a regular file at
    // that path, counts as "not set" rather than as an error.
    auto target = std::filesystem::read_symlink(host_->Path(kLocaltime), ec);
    if (ec) return CurrentZone{};
    return zoneOfLinkTarget(target.string());
  }

  Status Set(const Context& ctx, const std::string& zone) override {
    // Two forms of one path: zoneFile, without the host root, becomes the link's text, while
    // onHost is only used to look the file up.
    const std::string zoneFile = cleanPath(std::string(kZoneinfo) + "/" + zone);
    const std::string onHost = host_->Path(zoneFile);
    struct stat st {};
    if (::stat(onHost.c_str(), &st) != 0) {
      if (errno == ENOENT) return Unexpected(Errorf("{}: {}", kErrZoneNotFound, zone));
      return Unexpected(PathError("stat", onHost, errno));
    }
    // When the tool is found its result is final: a failure is returned, with no fallback to the
    // manual steps below.
    if (std::string ctl = hostfiles::LookTool(*host_, "timedatectl"); !ctl.empty()) {
      return host::RunAction(ctx, *host_, ctl, {"set-timezone", zone});
    }
    if (auto s = symlinkAtomic(zoneFile, host_->Path(kLocaltime)); !s) return s;
    return writeInPlace(host_->Path(kTimezoneFile), zone + "\n");
  }

 private:
  // Replaces link by a new link to target in one rename.
  Status symlinkAtomic(const std::string& target, const std::string& link) {
    host::FileOps& ops = *host_->files;
    const std::string tmp = link + std::string(hostfiles::kTmpSuffix);
    // A leftover from an interrupted run would make Symlink fail with EEXIST. Usually there is
    // nothing to remove, so the result is ignored.
    ops.Remove(tmp);
    if (ops.Symlink(target, tmp) != 0) {
      return Unexpected(Errorf("symlink tmp: {}", PathError("symlink", tmp, errno)));
    }
    if (ops.Rename(tmp, link) != 0) {
      // Saved first, because Remove may overwrite errno.
      int e = errno;
      ops.Remove(tmp);
      return Unexpected(Errorf("rename {}: {}", link, ErrnoText(e)));
    }
    return Ok();
  }

  Status writeInPlace(const std::string& path, std::string_view data) {
    host::FileOps& ops = *host_->files;
    // The mode applies only when the file is created; an existing file keeps its own.
    int fd = ops.Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return Unexpected(Errorf("write {}: {}", path, ErrnoText(errno)));
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ops.Write(fd, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ops.Close(fd);
        return Unexpected(Errorf("write {}: {}", path, ErrnoText(e)));
      }
      // A write may be short: if 3 of the 4 bytes of "UTC\n" go out, the next pass sends the last
      // one.
      done += static_cast<size_t>(n);
    }
    // Close can report a write error that was delayed until then.
    if (ops.Close(fd) != 0) return Unexpected(Errorf("write {}: {}", path, ErrnoText(errno)));
    return Ok();
  }

  std::shared_ptr<const host::Host> host_;
};

}  // namespace

CurrentZone zoneOfLinkTarget(std::string_view target) {
  std::string t(target);
  // A relative target is relative to the link's directory: "../usr/share/zoneinfo/UTC" becomes
  // "/etc/../usr/share/zoneinfo/UTC", is cleaned to "/usr/share/zoneinfo/UTC" and yields "UTC".
  if (!t.starts_with('/')) t = "/etc/" + t;
  t = cleanPath(t);
  // The closing slash keeps a sibling such as "/usr/share/zoneinfo-old/UTC" from matching.
  const std::string prefix = std::string(kZoneinfo) + "/";
  if (!t.starts_with(prefix) || t.size() == prefix.size()) return CurrentZone{};
  return CurrentZone{t.substr(prefix.size()), true};
}

std::shared_ptr<Provider> linuxProvider(std::shared_ptr<const host::Host> h) {
  return std::make_shared<linuxHost>(std::move(h));
}

TimezoneModule::TimezoneModule(std::shared_ptr<Provider> provider)
    : provider_(std::move(provider)) {}

std::unique_ptr<Module> New() { return New(host::SystemHost()); }
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h) {
  return std::make_unique<TimezoneModule>(linuxProvider(std::move(h)));
}

skel::Steps TimezoneModule::StepsFor(const Declaration& decl) const {
  return skel::CurrentValueSteps(decl, *provider_, parseParams, validate, check);
}

// Drift is rated medium whatever the declaration or the check result holds.
statemgmt::DriftSeverity TimezoneModule::DriftSeverity(const Declaration&,
                                                       const ModuleCheckResult&) const {
  return DriftSeverity::kMedium;
}

ModuleDoc TimezoneModule::Doc() const {
  ModuleDoc d;
  d.Summary =
      "Manages the system timezone. The declaration name is the desired IANA zone (e.g. "
      "`America/New_York`, `UTC`, `Etc/GMT+5`); it takes no module parameters. Idempotent: "
      "re-applying an already-set zone reports no change.";
  d.Category = "System config";
  d.States = {{"present",
               "The system timezone is set to the declared zone (`/etc/localtime` symlinks into "
               "the zoneinfo tree)."}};
  d.Examples = {
      {"Set the system timezone to UTC", "",
       "timezone:\n"
       "  UTC:\n"
       "    state: present\n"},
      {"Set a region/city zone", "The declaration name carries the IANA zone name.",
       "timezone:\n"
       "  America/New_York:\n"
       "    state: present\n"},
      {"Order after a package install",
       "The `require` requisite applies the zone after tzdata is present.",
       "package:\n"
       "  tzdata:\n"
       "    state: installed\n"
       "timezone:\n"
       "  Europe/London:\n"
       "    state: present\n"
       "    require:\n"
       "      - package: tzdata\n"},
  };
  d.Notes = {
      "Linux only; non-Linux platforms return an unsupported-OS error.",
      "`timedatectl` is used when present (validates the zone, updates the symlink and running "
      "offset); otherwise the module symlinks `/etc/localtime` to the zoneinfo file and writes "
      "`/etc/timezone`, which is what Alpine and systemd-less Debian expect.",
      "The zone must exist as `/usr/share/zoneinfo/<zone>` on the target host; a missing zone "
      "fails at apply time.",
      "Takes no module parameters beyond the reserved `severity` override; the zone is the "
      "declaration name.",
      "Out of scope for v0.1: NTP-sync coupling (`timedatectl set-ntp`), localtime copy mode "
      "(copying the zoneinfo file instead of symlinking), and macOS.",
  };
  return d;
}

}  // namespace qmhub::statemgmt::timezone
