/*
 * Carries out one of three operations per declaration: writing a login banner, scheduling a reboot
 * when one is needed, or setting the system locale. Validate, Check and Apply each run parseParams
 * and then validate, so none of them relies on an earlier call. The operation found there selects
 * a branch that reads the current state through Provider, compares it and, in Apply, changes it.
 * linuxProvider does this work with files, shutdown, localectl and an optional reboot probe. Apply
 * leaves a flag behind after scheduling a reboot, which Test consults before it checks anything.
 */
#include "statemgmt/modules/system/system.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdint>

#include "kit/files.h"
#include "kit/process.h"
#include "kit/text.h"
#include "kit/time.h"
#include "statemgmt/modules/host/runner.h"

namespace qmhub::statemgmt::system {

namespace {

// In minutes. The documentation text in Doc repeats this limit by hand.
constexpr int kMaxDelay = 60;
constexpr std::string_view kLocaleConf = "/etc/locale.conf";
// For en_US.UTF-8 the parts are language "en", territory "_US" and codeset ".UTF-8"; en_us fails
// because the territory must be in capitals. No blank, quote, "#" or line break can match, so an
// accepted locale can be written after LANG= without quoting.
constexpr std::string_view kLocalePattern =
    "^(C|POSIX|[a-z]{2,3}(_[A-Z]{2})?(\\.[A-Za-z0-9-]+)?(@[a-z]+)?)$";

// Compiled on first use and kept for the life of the process. The object is not destroyed, so code
// that runs during exit can still use it. The two functions below follow the same pattern.
const RE2& localeRule() {
  static const RE2* re = new RE2(std::string(kLocalePattern));
  return *re;
}
// Accepts only white space before LANG=, so a commented "#LANG=" line doesn't match. The match
// runs to the end of the line but leaves the line break out, which lets rewriteLangValue put a new
// line in its place.
const RE2& langLineRule() {
  static const RE2* re = new RE2("(?m)^[[:space:]]*LANG=[^\\n]*");
  return *re;
}

// The keys are the banner names that validate accepts, and linuxProvider builds its paths from the
// same table, so a new banner needs an entry here. The error text in validate lists the names
// separately.
const std::map<std::string, std::string, std::less<>>& bannerTable() {
  static const auto* t = new std::map<std::string, std::string, std::less<>>{
      {"motd", "/etc/motd"}, {"issue", "/etc/issue"}, {"issue_net", "/etc/issue.net"}};
  return *t;
}

// The value under key, or nullptr.
const Dynamic* param(const Declaration& decl, std::string_view key) {
  auto it = decl.Params.find(key);
  return it == decl.Params.end() ? nullptr : &it->second;
}

// A parsed declaration. Op tells which of the other fields count; those of the other operations
// keep their defaults.
struct params {
  std::string Label;
  std::string State;
  system::Op Op = Op::kUnknown;
  std::string BannerName;
  std::string BannerContent;
  std::string WhenFile = std::string(kDefaultRebootMarker);
  // Tells a marker path from the declaration from the built-in default, even if both have the same
  // text. markerPath treats the two differently.
  bool WhenFileDeclared = false;
  int64_t Delay = 1;
  std::string Locale;
};

// Accepts 5, 5.0 and " 5 " alike, but refuses 5.5 and types other than integer, float and string.
// The range is checked later, in validate.
Result<int64_t> coerceDelay(const Dynamic& v) {
  if (const int64_t* i = v.IfInt()) return *i;
  if (const double* f = v.IfFloat()) {
    // NaN fails the first test since it is unequal to itself; infinity passes that one and is
    // caught by the second. The bound of 9e15 lies below 2^53, where doubles still hold each whole
    // number exactly, so the cast below can't overflow.
    if (std::trunc(*f) != *f || !std::isfinite(*f) || std::fabs(*f) > 9e15) {
      return Unexpected(Errorf("expected a whole number, got {}", FormatFloat(*f)));
    }
    return static_cast<int64_t>(*f);
  }
  if (const std::string* s = v.IfString()) {
    auto n = ParseInt(TrimSpace(*s), 10, 64);
    if (!n) return Unexpected(Errorf("expected an integer, got {}", Quote(*s)));
    return *n;
  }
  return Unexpected(Errorf("expected an integer, got {}", v.TypeName()));
}

Result<params> parseParams(const Declaration* decl) {
  if (decl == nullptr) return Unexpected(Error("nil declaration"));
  // severity is let through here but isn't read by this parser.
  static const std::vector<std::string_view> allowed = {
      "banner", "content", "reboot", "when_file", "delay", "locale", "severity"};
  for (const auto& [key, value] : decl->Params) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return Unexpected(Errorf(
          "unknown param {} (allowed: banner, content, reboot, when_file, delay, locale, "
          "severity)",
          Quote(key)));
    }
  }
  params p;
  p.Label = decl->Name;
  p.State = decl->State;
  const Dynamic* banner = param(*decl, "banner");
  const Dynamic* reboot = param(*decl, "reboot");
  const Dynamic* locale = param(*decl, "locale");
  const Dynamic* content = param(*decl, "content");
  const Dynamic* when = param(*decl, "when_file");
  const Dynamic* delay = param(*decl, "delay");
  // Counts parameters that are present, whatever their value. A banner together with "reboot:
  // false" therefore gives 2 and is refused, as is a declaration with none of the three.
  int ops = (banner != nullptr) + (reboot != nullptr) + (locale != nullptr);
  if (ops != 1) {
    return Unexpected(Errorf("exactly one of banner / reboot / locale must be set (got {})", ops));
  }
  if (banner != nullptr) {
    if (!banner->IsString()) {
      return Unexpected(Errorf("banner: expected string, got {}", banner->TypeName()));
    }
    p.Op = Op::kBanner;
    p.BannerName = std::string(TrimSpace(banner->AsString()));
    // A missing content is an error rather than an empty text, so a forgotten line can't empty the
    // banner. The rule holds for state absent too.
    if (content == nullptr) {
      return Unexpected(Error("banner requires content (use \"\" for an empty file)"));
    }
    if (!content->IsString()) {
      return Unexpected(Errorf("content: expected string, got {}", content->TypeName()));
    }
    p.BannerContent = content->AsString();
    if (when != nullptr || delay != nullptr) {
      return Unexpected(Error("when_file / delay are only valid with reboot"));
    }
    return p;
  }
  if (reboot != nullptr) {
    if (!reboot->IsBool()) {
      return Unexpected(Errorf("reboot: expected bool, got {}", reboot->TypeName()));
    }
    // Refused here rather than treated as nothing to do, because the parameter's presence has
    // already chosen the reboot operation.
    if (!reboot->AsBool()) {
      return Unexpected(
          Error("reboot: must be true (false has no meaning; omit the param to skip this op)"));
    }
    p.Op = Op::kReboot;
    if (content != nullptr) return Unexpected(Error("content is only valid with banner"));
    if (when != nullptr) {
      if (!when->IsString()) {
        return Unexpected(Errorf("when_file: expected string, got {}", when->TypeName()));
      }
      p.WhenFile = std::string(TrimSpace(when->AsString()));
      p.WhenFileDeclared = true;
    }
    if (delay != nullptr) {
      auto d = coerceDelay(*delay);
      if (!d) return Unexpected(Errorf("delay: {}", d.error()));
      p.Delay = *d;
    }
    return p;
  }
  if (!locale->IsString()) {
    return Unexpected(Errorf("locale: expected string, got {}", locale->TypeName()));
  }
  p.Op = Op::kLocale;
  p.Locale = std::string(TrimSpace(locale->AsString()));
  if (content != nullptr || when != nullptr || delay != nullptr) {
    return Unexpected(Error(
        "locale takes no auxiliary params (content/when_file/delay are for banner/reboot)"));
  }
  return p;
}

// Checks values where parseParams checked types and combinations. Apply depends on it: the delay
// is narrowed to int and the locale is written to a file only after these tests.
Status validate(const params& p) {
  // Lets absent through for all operations; the reboot and locale branches then refuse it, which
  // leaves it to banners.
  if (p.State != "present" && p.State != "absent") {
    return Unexpected(Errorf("invalid state {}", Quote(p.State)));
  }
  switch (p.Op) {
    case Op::kBanner:
      if (!bannerTable().contains(p.BannerName)) {
        return Unexpected(
            Errorf("banner: must be one of motd, issue, issue_net; got {}", Quote(p.BannerName)));
      }
      return Ok();
    case Op::kReboot:
      if (p.State != "present") {
        return Unexpected(Errorf(
            "reboot supports state=present only (got {}) — to cancel a scheduled reboot use "
            "`shutdown -c` directly",
            Quote(p.State)));
      }
      if (p.WhenFile.empty()) {
        return Unexpected(Error("when_file: must be a non-empty absolute path"));
      }
      if (!p.WhenFile.starts_with('/')) {
        return Unexpected(Errorf("when_file: {} must be an absolute path", Quote(p.WhenFile)));
      }
      if (p.Delay < 0 || p.Delay > kMaxDelay) {
        return Unexpected(
            Errorf("delay: must be between 0 and {} (minutes); got {}", kMaxDelay, p.Delay));
      }
      return Ok();
    case Op::kLocale:
      if (p.State != "present") {
        return Unexpected(Errorf("locale supports state=present only (got {})", Quote(p.State)));
      }
      if (!RE2::FullMatch(p.Locale, localeRule())) {
        return Unexpected(
            Errorf("locale: {} is not a valid POSIX locale identifier", Quote(p.Locale)));
      }
      return Ok();
    case Op::kUnknown:
      break;
  }
  // Reached for kUnknown, the default in params. parseParams sets one of the other values before
  // it returns successfully.
  return Unexpected(Errorf("unknown op {}", ToString(p.Op)));
}

// Makes an empty locale visible in a diff, which would otherwise show nothing before the arrow.
std::string shown(const std::string& locale) {
  return TrimSpace(locale).empty() ? std::string("<unset>") : locale;
}

// The permission bits of an existing file, 0644 when it cannot be examined.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0644;
  // st_mode also holds the file type, which chmod doesn't take: 0100644 & 07777 leaves 0644.
  return st.st_mode & 07777;
}

// Treats a missing file as an empty one. An absent banner whose file doesn't exist thus counts as
// converged, and no empty file is created for it. Other read errors are passed on, so they aren't
// taken for empty content.
Result<std::string> readOrEmpty(const std::string& path) {
  auto data = ReadFile(path);
  if (data) return std::move(*data);
  if (IsNotExist(data.error())) return std::string();
  return Unexpected(Errorf("read {}: {}", path, data.error()));
}

// Replaces path through an exclusive temporary file beside it.
Status writeFileAtomic(const host::Host& h, const std::string& path, std::string_view data,
                       mode_t mode) {
  host::FileOps& ops = *h.files;
  const size_t slash = path.rfind('/');
  // The temporary file goes in the target's own directory because rename can't cross file systems.
  // For /etc/motd, dir is "/etc" and base is "motd"; for /motd the slash is at 0, and dir must be
  // "/" rather than an empty string.
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    uint32_t r = 0;
    if (h.random) {
      if (auto st = h.random(&r, sizeof r); !st) {
        return Unexpected(Errorf("create temp in {}: {}", dir, st.error()));
      }
    }
    tmp = dir + (dir.ends_with('/') ? "" : "/") + base + "." + std::to_string(r) + ".tmp";
    // O_EXCL makes the open fail if the name is taken, so a file that is already there isn't
    // overwritten. That case leads to another attempt; any other error ends the loop. Mode 0600
    // keeps the content from other users until the final mode is set.
    fd = ops.Open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Unexpected(Errorf("create temp in {}: {}", dir, PathError("open", tmp, errno)));
  // Removes the temporary file on each later failure. Callers build the message before the call,
  // so the cleanup can't change the errno it reports. Pass open = false once Close has been tried:
  // the descriptor must not be closed twice, even if the first close failed.
  auto fail = [&](Error err, bool open) {
    if (open) ops.Close(fd);
    ops.Remove(tmp);
    return Unexpected(std::move(err));
  };
  size_t done = 0;
  // A write may take fewer bytes than asked, so done moves on by what was written. A call
  // interrupted by a signal is repeated from the same place.
  while (done < data.size()) {
    ssize_t n = ops.Write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Errorf("write {}: {}", tmp, ErrnoText(errno)), true);
    }
    done += static_cast<size_t>(n);
  }
  if (ops.Close(fd) != 0) return fail(Errorf("close {}: {}", tmp, ErrnoText(errno)), false);
  // Sets the mode explicitly because the one given to open is reduced by the umask. It comes
  // before the rename, so the file appears under its real name with its final mode.
  if (ops.Chmod(tmp, mode) != 0) return fail(Errorf("chmod {}: {}", tmp, ErrnoText(errno)), false);
  if (ops.Rename(tmp, path) != 0) {
    return fail(Errorf("rename {} → {}: {}", tmp, path, ErrnoText(errno)), false);
  }
  return Ok();
}

// Serves the operations from paths and tools settled at construction. An empty tool name or an
// empty probe means the host doesn't have it, and each method decides whether it can do without.
class linuxProvider final : public Provider {
 public:
  linuxProvider(std::shared_ptr<const host::Host> h, std::string shutdown, std::string localectl,
                RebootProbe probe)
      : host_(std::move(h)),
        localeConfPath_(host_->Path(kLocaleConf)),
        shutdownBin_(std::move(shutdown)),
        localectlBin_(std::move(localectl)),
        rebootDetect_(std::move(probe)) {
    for (const auto& [name, file] : bannerTable()) bannerPaths_[name] = host_->Path(file);
  }

  // A marker that exists settles the question without running the probe. Only ENOENT leads on to
  // the probe; other stat errors are returned, since they leave open whether the marker is there.
  // With neither marker nor probe the answer is no.
  Result<bool> IsRebootNeeded(const Context& ctx, const std::string& marker) override {
    struct stat st {};
    if (::stat(marker.c_str(), &st) == 0) return true;
    if (errno != ENOENT) return Unexpected(PathError("stat", marker, errno));
    if (!rebootDetect_) return false;
    return rebootDetect_(ctx);
  }
  Result<std::string> ReadBanner(const Context&, const std::string& name) override {
    auto it = bannerPaths_.find(name);
    if (it == bannerPaths_.end()) return Unexpected(Errorf("unknown banner {}", Quote(name)));
    return readOrEmpty(it->second);
  }
  Result<std::string> ReadLocale(const Context&) override {
    auto text = readOrEmpty(localeConfPath_);
    if (!text) return Unexpected(text.error());
    return parseLangValue(*text);
  }
  Status ScheduleReboot(const Context& ctx, int delay) override {
    if (shutdownBin_.empty()) return Unexpected(Error(kErrNoShutdown));
    // Turns 0 into "now" and 5 into "+5", the relative form shutdown reads as minutes.
    std::string when = delay <= 0 ? "now" : "+" + std::to_string(delay);
    return host::RunAction(ctx, *host_, shutdownBin_, {"-r", when});
  }
  Status WriteBanner(const Context&, const std::string& name, const std::string& text) override {
    auto it = bannerPaths_.find(name);
    if (it == bannerPaths_.end()) return Unexpected(Errorf("unknown banner {}", Quote(name)));
    // The mode is read before the old file is replaced, so the new one keeps its permissions; a
    // banner file that didn't exist gets 0644.
    return writeFileAtomic(*host_, it->second, text, modeOf(it->second));
  }
  Status WriteLocale(const Context& ctx, const std::string& locale) override {
    auto text = readOrEmpty(localeConfPath_);
    if (!text) return Unexpected(text.error());
    // Must be taken before the write, which puts a new file in place of the one whose mode is
    // wanted.
    const mode_t mode = modeOf(localeConfPath_);
    if (auto st = writeFileAtomic(*host_, localeConfPath_, rewriteLangValue(*text, locale), mode);
        !st) {
      return st;
    }
    // Without localectl the written file is the whole result and counts as success. With it, the
    // same locale is also handed to the tool, whose failure is reported.
    if (localectlBin_.empty()) return Ok();
    auto r = host::RunCommand(ctx, *host_, localectlBin_, {"set-locale", "LANG=" + locale});
    if (!r) return Unexpected(Errorf("localectl: {}", r.error()));
    return Ok();
  }

 private:
  // Must stay the first member. The constructor moves h into it, and members are initialized in
  // the order of declaration, so localeConfPath_ and bannerPaths_ can then use host_ to resolve
  // their paths.
  std::shared_ptr<const host::Host> host_;
  std::map<std::string, std::string, std::less<>> bannerPaths_;
  std::string localeConfPath_;
  std::string shutdownBin_;
  std::string localectlBin_;
  RebootProbe rebootDetect_;
};

// Searches the host's own path if it has one. An absent tool gives nullopt, which defaultProvider
// turns into "" and detectRebootProbe takes as a cue to try the next tool.
std::optional<std::string> look(const host::Host& h, std::string_view tool) {
  auto p = LookPath(tool, h.path ? std::optional<std::string_view>(*h.path) : std::nullopt);
  if (!p) return std::nullopt;
  return *p;
}

// Builds text for error messages; the command itself is run with the separate arguments.
std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Uses the same split as ScheduleReboot, where a delay of 0 or less means now.
std::string rebootComment(int64_t delay) {
  if (delay <= 0) return "reboot scheduled now — the agent may not deliver this result before kernel kill";
  if (delay == 1) return "reboot scheduled in 1 minute";
  return fmt::format("reboot scheduled in {} minutes", delay);
}

}  // namespace

std::string_view ToString(Op op) {
  switch (op) {
    case Op::kBanner:
      return "banner";
    case Op::kReboot:
      return "reboot";
    case Op::kLocale:
      return "locale";
    case Op::kUnknown:
      break;
  }
  return "unknown";
}

// Returns the value of the first LANG= line, or "" if there is none. For the line
// LANG="en_US.UTF-8" # x, the text from "#" on is cut, then blanks and quotes go, which leaves
// en_US.UTF-8. LANGUAGE= doesn't match, since the "=" must follow LANG directly.
std::string parseLangValue(std::string_view text) {
  size_t start = 0;
  // Each pass sets start one past the line break. If no break is left, end is the text size, so
  // start goes beyond it and the loop ends. A text that ends in a line break gives one more, empty
  // line.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = TrimSpace(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.starts_with('#')) continue;
    if (!line.starts_with("LANG=")) continue;
    std::string_view v = line.substr(5);
    v = TrimSpace(v.substr(0, v.find('#')));
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return std::string(v);
  }
  return {};
}

// Changes the first LANG line and keeps the rest of the file, such as LC_ settings. With
// en_US.UTF-8, "LC_TIME=C\nLANG=de_DE\n" matches at offset 10 and becomes
// "LC_TIME=C\nLANG=en_US.UTF-8\n".
std::string rewriteLangValue(std::string_view text, std::string_view locale) {
  const std::string line = "LANG=" + std::string(locale);
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m;
  if (langLineRule().Match(input, 0, input.size(), RE2::UNANCHORED, &m, 1)) {
    // The match points into the same memory as input, so the difference of the two pointers is its
    // offset in text.
    size_t at = static_cast<size_t>(m.data() - input.data());
    std::string out(text.substr(0, at));
    out += line;
    out += text.substr(at + m.size());
    return out;
  }
  std::string out(text);
  // Ends an unfinished last line first; otherwise LANG= would be glued to it, as in
  // "LC_TIME=CLANG=...".
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  out += line;
  out += '\n';
  return out;
}

// Prefers the needs-restarting program and falls back to the dnf subcommand of that name. With
// neither it returns an empty function, which IsRebootNeeded tests for before calling.
RebootProbe detectRebootProbe(std::shared_ptr<const host::Host> h) {
  std::string program;
  std::vector<std::string> args;
  if (auto nr = look(*h, "needs-restarting")) {
    program = *nr;
    args = {"-r"};
  } else if (auto dnf = look(*h, "dnf")) {
    program = *dnf;
    args = {"needs-restarting", "-r"};
  } else {
    return nullptr;
  }
  // Captures copies, because the closure is called long after this function's local variables are
  // gone.
  return [program, args](const Context& ctx) -> Result<bool> {
    RunOptions opts;
    opts.program = program;
    opts.args = args;
    opts.env = host::ChildEnvironment();
    auto r = Run(ctx, opts);
    if (!r) return Unexpected(Errorf("{} {}: {}", program, joinArgs(args), r.error()));
    // A run that was killed, timed out or was canceled has no meaningful exit code. Mapping it to
    // -1 makes it an error below, so it can't be read as "no reboot needed" or "reboot needed".
    int code = r->signal != 0 || r->timed_out || r->canceled ? -1 : r->exit_code;
    if (code == 0) return false;
    if (code == 1) return true;
    return Unexpected(Errorf("{} {}: unexpected exit {}", program, joinArgs(args), code));
  };
}

std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h) {
  std::string shutdown = look(*h, "shutdown").value_or("");
  std::string localectl = look(*h, "localectl").value_or("");
  // Takes a copy of h, which is still needed for the move in the next statement.
  RebootProbe probe = detectRebootProbe(h);
  return std::make_shared<linuxProvider>(std::move(h), std::move(shutdown), std::move(localectl),
                                         std::move(probe));
}

SystemModule::SystemModule(std::shared_ptr<Provider> provider, std::shared_ptr<const host::Host> h)
    : provider_(std::move(provider)), host_(std::move(h)) {}

std::unique_ptr<Module> New() { return New(host::SystemHost()); }
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h) {
  // Passes a copy, because the module keeps the host as well: markerPath resolves the default
  // marker with it.
  auto provider = defaultProvider(h);
  return std::make_unique<SystemModule>(std::move(provider), std::move(h));
}

// The default marker is looked up under the host root, while a path from the declaration is used
// exactly as written.
std::string SystemModule::markerPath(const std::string& when_file, bool declared) const {
  return declared ? when_file : host_->Path(when_file);
}

Status SystemModule::Validate(const Declaration& decl) const {
  auto p = parseParams(&decl);
  if (!p) return Unexpected(p.error());
  return validate(*p);
}

// Compares without changing anything. For a reboot, Matches means that none is needed; for absent
// banners, the wanted content is the empty string.
Result<std::optional<ModuleCheckResult>> SystemModule::Check(const Context& ctx,
                                                             const Declaration& decl) {
  auto p = parseParams(&decl);
  if (!p) return Unexpected(p.error());
  if (auto st = validate(*p); !st) return Unexpected(st.error());
  ModuleCheckResult res;
  switch (p->Op) {
    case Op::kBanner: {
      auto cur = provider_->ReadBanner(ctx, p->BannerName);
      if (!cur) return Unexpected(cur.error());
      const std::string want = p->State == "present" ? p->BannerContent : "";
      res.Matches = *cur == want;
      if (!res.Matches) {
        res.Diff = fmt::format("{}: {} → {} bytes", p->BannerName, cur->size(), want.size());
      }
      break;
    }
    case Op::kReboot: {
      auto needed = provider_->IsRebootNeeded(ctx, markerPath(p->WhenFile, p->WhenFileDeclared));
      if (!needed) return Unexpected(needed.error());
      res.Matches = !*needed;
      if (*needed) res.Diff = fmt::format("reboot required (marker {} present)", p->WhenFile);
      break;
    }
    case Op::kLocale: {
      auto cur = provider_->ReadLocale(ctx);
      if (!cur) return Unexpected(cur.error());
      res.Matches = *cur == p->Locale;
      if (!res.Matches) res.Diff = fmt::format("locale: {} → {}", shown(*cur), p->Locale);
      break;
    }
    case Op::kUnknown:
      return Unexpected(Error("unknown op"));
  }
  return std::optional<ModuleCheckResult>(res);
}

Result<bool> SystemModule::Test(const Context& ctx, const Declaration& decl) {
  // Scheduling a reboot doesn't remove the marker, so until the machine goes down Check would
  // still report that one is needed. Once Apply has scheduled it, a reboot declaration therefore
  // tests as converged. A declaration that doesn't parse falls through to Check, which returns the
  // error.
  if (rebootScheduled_.load()) {
    auto p = parseParams(&decl);
    if (p && p->Op == Op::kReboot) return true;
  }
  auto r = Check(ctx, decl);
  if (!r) return Unexpected(r.error());
  return r->has_value() && (*r)->Matches;
}

// Reads the current state before writing, so a converged system is left alone and the diff can
// show the old value. Declarations that fail parsing or validation come back without a result;
// later failures carry one with the time spent.
ApplyReply SystemModule::Apply(const Context& ctx, const Declaration& decl) {
  const Time start = Time::Now();
  auto p = parseParams(&decl);
  if (!p) return ApplyReply{std::nullopt, p.error()};
  if (auto st = validate(*p); !st) return ApplyReply{std::nullopt, st.error()};
  StateResult res;
  // The way out for each result past validation: it stamps the duration and copies res, so fields
  // must be set before the call. An empty Error stands for success.
  auto finish = [&](Error err) {
    res.Duration = Time::Now().Sub(start);
    return ApplyReply{res, std::move(err)};
  };
  auto converged = [&] {
    res.Success = true;
    res.Comment = "already converged";
    return finish(Error());
  };
  switch (p->Op) {
    case Op::kBanner: {
      auto cur = provider_->ReadBanner(ctx, p->BannerName);
      if (!cur) return finish(cur.error());
      const std::string want = p->State == "present" ? p->BannerContent : "";
      if (*cur == want) return converged();
      if (auto st = provider_->WriteBanner(ctx, p->BannerName, want); !st) {
        return finish(Errorf("write {}: {}", p->BannerName, st.error()));
      }
      res.Diff = fmt::format("{}: {} → {} bytes", p->BannerName, cur->size(), want.size());
      break;
    }
    case Op::kReboot: {
      auto needed = provider_->IsRebootNeeded(ctx, markerPath(p->WhenFile, p->WhenFileDeclared));
      if (!needed) return finish(needed.error());
      if (!*needed) return converged();
      // The narrowing to int loses nothing, as validate has limited the delay to 0 through 60.
      if (auto st = provider_->ScheduleReboot(ctx, static_cast<int>(p->Delay)); !st) {
        return finish(Errorf("schedule reboot: {}", st.error()));
      }
      // Set only after the scheduling succeeded, so a failed attempt leaves Test reporting the
      // true state and the reboot can be tried again.
      rebootScheduled_.store(true);
      res.Diff = fmt::format("scheduled reboot (marker {})", p->WhenFile);
      res.Success = true;
      res.Changed = true;
      res.Comment = rebootComment(p->Delay);
      // Returns here rather than leaving the switch, because the shared ending would replace the
      // comment with "applied".
      return finish(Error());
    }
    case Op::kLocale: {
      auto cur = provider_->ReadLocale(ctx);
      if (!cur) return finish(cur.error());
      if (*cur == p->Locale) return converged();
      if (auto st = provider_->WriteLocale(ctx, p->Locale); !st) {
        return finish(Errorf("write locale: {}", st.error()));
      }
      res.Diff = fmt::format("locale: {} → {}", shown(*cur), p->Locale);
      break;
    }
    case Op::kUnknown:
      return finish(Error("unknown op"));
  }
  res.Success = true;
  res.Changed = true;
  res.Comment = "applied";
  return finish(Error());
}

// Depends on the operation alone, not on the size of the difference. There is no way to return an
// error here, so a declaration that doesn't parse gets the medium level.
statemgmt::DriftSeverity SystemModule::DriftSeverity(const Declaration& decl,
                                                     const ModuleCheckResult&) const {
  auto p = parseParams(&decl);
  if (!p) return DriftSeverity::kMedium;
  switch (p->Op) {
    case Op::kBanner:
    case Op::kLocale:
      return DriftSeverity::kLow;
    case Op::kReboot:
      return DriftSeverity::kHigh;
    case Op::kUnknown:
      break;
  }
  return DriftSeverity::kMedium;
}

// The default marker comes from the shared constant, but the default delay, its range and the
// banner names are written out by hand and must follow params, kMaxDelay and bannerTable.
ModuleDoc SystemModule::Doc() const {
  ModuleDoc d;
  d.Summary =
      "Manages system-level settings that don't fit the other stdlib modules — login banners "
      "(`/etc/motd`, `/etc/issue`, `/etc/issue.net`), marker-gated reboots, and the system "
      "locale. Each declaration performs exactly one operation, selected by which param is set. "
      "Idempotent: re-applying a converged declaration reports no change.";
  d.Category = "System & core";
  d.States = {
      {"present",
       "The banner has the declared `content`, the locale equals `locale`, or (for `reboot`) a "
       "reboot is scheduled when the marker indicates one is needed."},
      {"absent",
       "The banner file is emptied. Valid for the `banner` op only — `reboot` and `locale` "
       "reject `absent`."}};
  d.Params = {
      {"banner", "string", false, "",
       "Banner to manage: `motd`, `issue`, or `issue_net`. Selects the banner op."},
      {"content", "string", true, "",
       "Banner contents (required with `banner`; use `\"\"` for an empty file). Banner op only."},
      {"reboot", "bool", false, "",
       "Set `true` to select the reboot op (schedules a reboot only when the marker indicates "
       "one is needed). `false` is rejected."},
      {"when_file", "string", false, std::string(kDefaultRebootMarker),
       "Reboot marker file checked before scheduling. Reboot op only."},
      {"delay", "int", false, "1",
       "Minutes before the scheduled reboot (0–60; `0` reboots now). Reboot op only."},
      {"locale", "string", false, "",
       "POSIX locale identifier (e.g. `en_US.UTF-8`). Selects the locale op."},
  };
  d.Examples = {
      {"Set the login banner", "",
       "system:\n"
       "  login-motd:\n"
       "    state: present\n"
       "    banner: motd\n"
       "    content: |\n"
       "      Authorised use only.\n"
       "      All activity is logged.\n"},
      {"Reboot when a kernel update flags one",
       "Schedules a reboot only when the marker file is present; otherwise no-op.",
       "system:\n"
       "  apply-pending-reboot:\n"
       "    state: present\n"
       "    reboot: true\n"
       "    delay: 5\n"
       "    when_file: /var/run/reboot-required\n"},
      {"Set the system locale", "",
       "system:\n"
       "  system-locale:\n"
       "    state: present\n"
       "    locale: en_US.UTF-8\n"},
  };
  d.Notes = {
      "Behaviour is distribution-agnostic; Linux has the full provider, other operating systems "
      "get a reduced one.",
      "Exactly one of `banner` / `reboot` / `locale` must be set per declaration.",
      "`reboot` is marker-gated: the `when_file` marker is checked first, then a host "
      "reboot-hint tool (`needs-restarting -r` on RHEL/Rocky/Fedora); hosts with neither (e.g. "
      "Alpine) rely on the marker alone.",
      "`reboot` and `locale` support `state: present` only; `absent` applies to `banner` "
      "(empties the file).",
      "Out of scope (planned, #22): reboot disconnect-tolerance, Arch reboot-hint detection, "
      "Debian's `/etc/default/locale` dual-file, per-`LC_*` overrides, and `absent` semantics "
      "for reboot/locale.",
  };
  return d;
}

}  // namespace qmhub::statemgmt::system
