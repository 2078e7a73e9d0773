/*
 * Converges one SELinux or AppArmor setting per declaration by running the host's own tools and
 * rewriting the SELinux config file. A declaration passes through parseParams and validate; look()
 * then reads the current state through one of two providers and returns a finding with the diff
 * and the actions that would close it. Check stops there and reports the finding, while Apply runs
 * the actions in order. The providers keep only the host, the tool paths and the config path, all
 * set at construction, so the setting itself is read afresh on each call.
 */
#include "statemgmt/modules/security/security.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "kit/files.h"
#include "kit/text.h"
#include "kit/time.h"
#include "statemgmt/modules/host/runner.h"

namespace qmhub::statemgmt::security {

namespace {

// Built on first use and not destroyed at exit, so no other static can outlive it. parseParams
// hands it to its ParamReader; a new parameter has to be added both here and there.
const skel::KeySet& allowedKeys() {
  static const skel::KeySet* keys = new skel::KeySet{
      "mode", "boolean", "value", "apparmor.profile", "apparmor.profile_mode"};
  return *keys;
}

std::string lowerTrim(std::string_view s) {
  std::string out(TrimSpace(s));
  // std::tolower is undefined for negative values other than EOF, and a plain char may be
  // negative, hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// ^[A-Za-z_][A-Za-z0-9_]*$
bool validBoolean(std::string_view n) {
  // SetBoolean joins name and value into one argument such as name=on, so a name holding "=" would
  // change where it splits, and one starting with "-" could read as an option. Both are refused
  // here.
  if (n.empty() || !(std::isalpha(static_cast<unsigned char>(n[0])) || n[0] == '_')) return false;
  for (char c : n) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// ^[A-Za-z0-9_./:@-]+$
bool validProfile(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    // A "-" passes in any position, the first included; validate() follows with RefuseOptionLike
    // for that case. "/usr/sbin/nginx" passes, "my profile" does not.
    if (!std::isalnum(static_cast<unsigned char>(c)) &&
        std::string_view("_./:@-").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

Status ran(const Result<std::string>& out) {
  if (!out) return Unexpected(out.error());
  return Ok();
}

// Reads and sets SELinux state through four tools and the config file. The tools are looked up
// once, in the constructor, and an empty path marks a missing one. Each method that runs a tool
// tests for that first, so a host without setsebool can still report its modes.
class linuxProvider final : public Provider {
 public:
  explicit linuxProvider(std::shared_ptr<const host::Host> h)
      : host_(h),
        getenforce_(skel::FindTool(*h, "getenforce")),
        setenforce_(skel::FindTool(*h, "setenforce")),
        getsebool_(skel::FindTool(*h, "getsebool")),
        setsebool_(skel::FindTool(*h, "setsebool")),
        config_(h->Path(kConfigPath)) {}

  Result<bool> GetBoolean(const Context& ctx, const std::string& name) override {
    if (getsebool_.empty()) return Unexpected(Errorf("{} (getsebool missing)", ErrSELinuxUnavailable));
    auto out = host::RunCommand(ctx, *host_, getsebool_, {name});
    if (!out) return Unexpected(out.error());
    // ^\S+\s*-->\s*(on|off)\s*$
    std::string_view t = TrimSpace(*out);
    // In "httpd_can_network_connect --> on" the arrow is at index 26: the text before it, less its
    // trailing space, is the name, and the text from index 29 trims to "on". An arrow at index 0
    // has no name before it and leads to the error.
    size_t arrow = t.find("-->");
    if (arrow != std::string_view::npos && arrow > 0) {
      std::string_view word = t.substr(0, arrow);
      while (!word.empty() && isSpace(word.back())) word.remove_suffix(1);
      std::string_view value = TrimSpace(t.substr(arrow + 3));
      bool oneWord = !word.empty() && std::none_of(word.begin(), word.end(), isSpace);
      if (oneWord && (value == "on" || value == "off")) return value == "on";
    }
    return Unexpected(Errorf("unexpected getsebool output: {}", Quote(t)));
  }

  Result<std::string> GetPersistentMode(const Context&) override {
    auto text = readConfig();
    if (!text) return Unexpected(text.error());
    return parseConfigMode(*text);
  }

  Result<std::string> GetRuntimeMode(const Context& ctx) override {
    if (getenforce_.empty()) {
      return Unexpected(Errorf("{} (getenforce missing)", ErrSELinuxUnavailable));
    }
    auto out = host::RunCommand(ctx, *host_, getenforce_, {});
    if (!out) return Unexpected(out.error());
    std::string_view t = TrimSpace(*out);
    // Mapped to the lower-case spelling that params.Mode and parseConfigMode use, so look() can
    // compare them as plain strings.
    if (t == "Enforcing") return std::string("enforcing");
    if (t == "Permissive") return std::string("permissive");
    if (t == "Disabled") return std::string("disabled");
    return Unexpected(Errorf("unexpected getenforce output: {}", Quote(t)));
  }

  Status SetBoolean(const Context& ctx, const std::string& name, bool value) override {
    if (setsebool_.empty()) return Unexpected(Errorf("{} (setsebool missing)", ErrSELinuxUnavailable));
    // With -P setsebool also stores the value in the policy on disk, so it outlasts a reboot;
    // without it only the running value would change.
    return ran(host::RunCommand(ctx, *host_, setsebool_, {"-P", name + "=" + (value ? "on" : "off")}));
  }

  Status SetPersistentMode(const Context&, const std::string& mode) override {
    auto text = readConfig();
    if (!text) return Unexpected(text.error());
    // 0644 applies only if stat fails. Otherwise the new file gets the old one's permission bits;
    // the 0777 mask drops the file type, set-id and sticky bits.
    mode_t bits = 0644;
    struct stat st {};
    if (::stat(config_.c_str(), &st) == 0) bits = st.st_mode & 0777;
    return writeFileAtomic(rewriteConfigMode(*text, mode), bits);
  }

  Status SetRuntimeMode(const Context& ctx, const std::string& mode) override {
    if (setenforce_.empty()) {
      return Unexpected(Errorf("{} (setenforce missing)", ErrSELinuxUnavailable));
    }
    // setenforce switches only between enforcing (1) and permissive (0). look() does not queue
    // this call when disabled is wanted, so the disabled case below answers direct callers.
    if (mode == "enforcing") return ran(host::RunCommand(ctx, *host_, setenforce_, {"1"}));
    if (mode == "permissive") return ran(host::RunCommand(ctx, *host_, setenforce_, {"0"}));
    if (mode == "disabled") {
      return Unexpected(Error("SELinux cannot be disabled at runtime — reboot required"));
    }
    return Unexpected(Errorf("unknown mode {}", Quote(mode)));
  }

 private:
  Result<std::string> readConfig() {
    auto text = ReadFile(config_);
    if (!text) {
      // A missing file is taken to mean a host without SELinux and carries that sentinel; a file
      // that exists but cannot be read gives a plain read error.
      if (IsNotExist(text.error())) {
        return Unexpected(Errorf("{} ({} not found)", ErrSELinuxUnavailable, config_));
      }
      return Unexpected(Errorf("read {}: {}", config_, text.error()));
    }
    return text;
  }

  // Through an exclusively created, randomly named temporary beside it.
  Status writeFileAtomic(const std::string& data, mode_t bits) {
    // For "/etc/selinux/config" the last slash is at index 12, giving the directory "/etc/selinux"
    // and the base "config". A slash at index 0 would leave the directory empty, hence the "/"
    // case.
    const size_t slash = config_.rfind('/');
    const std::string dir = slash == 0 ? "/" : config_.substr(0, slash);
    const std::string base = config_.substr(slash + 1);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
      return Unexpected(Errorf("create temp in {}: {}", dir, PathError("open", dir, errno)));
    }
    host::ReplaceAtOptions o;
    o.temp_suffix = ".tmp";
    // The status is held rather than returned at once, so the descriptor is closed on failure too.
    auto st = host::ReplaceFileAt(dfd, dir, base, data, bits, o);
    ::close(dfd);
    return st;
  }

  std::shared_ptr<const host::Host> host_;
  std::string getenforce_, setenforce_, getsebool_, setsebool_;
  std::string config_;
};

// Reads modes from aa-status and sets them with one tool per mode. An empty path means a missing
// tool, so a host with some of them fails only for the modes that need the others.
class linuxAppArmorProvider final : public AppArmorProvider {
 public:
  explicit linuxAppArmorProvider(std::shared_ptr<const host::Host> h)
      : host_(h),
        status_(skel::FindTool(*h, "aa-status")),
        enforce_(skel::FindTool(*h, "aa-enforce")),
        complain_(skel::FindTool(*h, "aa-complain")),
        disable_(skel::FindTool(*h, "aa-disable")) {}

  Result<std::string> GetProfileMode(const Context& ctx, const std::string& profile) override {
    if (status_.empty()) return Unexpected(Errorf("{} (aa-status missing)", ErrAppArmorUnavailable));
    auto text = runStatus(ctx);
    if (!text) return Unexpected(Errorf("{}: {}", ErrAppArmorUnavailable, text.error()));
    auto profiles = parseAAStatus(*text);
    if (!profiles) return Unexpected(Errorf("{} ({})", ErrAppArmorUnavailable, profiles.error()));
    // aa-status lists the loaded profiles, so the wanted one is searched for by exact name and its
    // mode returned as listed. A profile that is not there is no error: the empty string tells
    // look() that it is unloaded.
    for (const auto& [name, mode] : *profiles) {
      if (name == profile) return mode;
    }
    return std::string();
  }

  Status SetProfileMode(const Context& ctx, const std::string& profile,
                        const std::string& mode) override {
    // The mode is judged before the tool, so a bad mode is reported as such even on a host without
    // the tools. The message can build the tool name from the mode because each name is "aa-" plus
    // the mode.
    const std::string* tool = nullptr;
    if (mode == "enforce") tool = &enforce_;
    if (mode == "complain") tool = &complain_;
    if (mode == "disable") tool = &disable_;
    if (tool == nullptr) return Unexpected(Errorf("unknown apparmor mode {}", Quote(mode)));
    if (tool->empty()) {
      return Unexpected(Errorf("{} (aa-{} missing)", ErrAppArmorUnavailable, mode));
    }
    return ran(host::RunCommand(ctx, *host_, *tool, {profile}));
  }

 private:
  // Standard output only; a non-zero exit that still printed is used.
  Result<std::string> runStatus(const Context& ctx) {
    auto out = host::Execute(ctx, *host_,
                             host::Command{.program = status_,
                                           .args = {"--json"},
                                           .capture = host::Capture::kStdout,
                                           .output_with_error = true});
    if (out.ok()) return out.output;
    if (out.exit_code && !out.output.empty()) return out.output;
    return Unexpected(Errorf("aa-status --json: {}", out.err));
  }

  std::shared_ptr<const host::Host> host_;
  std::string status_, enforce_, complain_, disable_;
};

}  // namespace

std::string ToString(Op op) {
  switch (op) {
    case Op::kMode: return "mode";
    case Op::kBoolean: return "boolean";
    case Op::kAppArmor: return "apparmor.profile";
    default: return "unknown";
  }
}

// Accepts a boolean, the integers 0 and 1, or one of eight words in any case. " Yes " becomes
// "yes" and so true, while 2 or "enabled" is an error instead of counting as true. The error
// quotes the string as it was written.
Result<bool> coerceBool(const Dynamic& v) {
  if (v.IsBool()) return v.AsBool();
  if (v.IsInt()) {
    const int64_t n = v.AsInt();
    if (n == 0 || n == 1) return n == 1;
    return Unexpected(Errorf("expected 0 or 1, got {}", n));
  }
  if (v.IsString()) {
    const std::string s = lowerTrim(v.AsString());
    if (s == "1" || s == "on" || s == "yes" || s == "true") return true;
    if (s == "0" || s == "no" || s == "off" || s == "false") return false;
    return Unexpected(
        Errorf("expected on/off/true/false/yes/no/1/0, got {}", Quote(v.AsString())));
  }
  return Unexpected(Errorf("expected a boolean, got {}", v.TypeName()));
}

// Checks which parameters are present and what type they have, and fills only the fields of the
// chosen operation besides Label and State. Whether the values are acceptable is left to
// validate().
Result<params> parseParams(const Declaration* decl) {
  skel::ParamReader in(decl, allowedKeys());
  if (!in.ok()) return Unexpected(in.error());
  params p;
  p.Label = decl->Name;
  p.State = decl->State;
  const Dynamic* mode = in.Find("mode");
  const Dynamic* boolean = in.Find("boolean");
  const Dynamic* profile = in.Find("apparmor.profile");
  const Dynamic* value = in.Find("value");
  const Dynamic* profileMode = in.Find("apparmor.profile_mode");
  // Each comparison adds 1 for a selector that is present, whatever its value: mode together with
  // boolean gives 2, no selector gives 0, and both are errors. With the count at 1, the last
  // branch below can rely on profile being non-null.
  const int count = (mode != nullptr) + (boolean != nullptr) + (profile != nullptr);
  if (count != 1) {
    return Unexpected(
        Errorf("exactly one of mode / boolean / apparmor.profile must be set (got {})", count));
  }
  if (value != nullptr && boolean == nullptr) {
    return Unexpected(Error("value is only valid with boolean"));
  }
  if (profileMode != nullptr && profile == nullptr) {
    return Unexpected(Error("apparmor.profile_mode is only valid with apparmor.profile"));
  }
  if (mode != nullptr) {
    if (!mode->IsString()) {
      return Unexpected(Errorf("mode: expected string, got {}", mode->TypeName()));
    }
    p.Operation = Op::kMode;
    p.Mode = lowerTrim(mode->AsString());
  } else if (boolean != nullptr) {
    if (value == nullptr) return Unexpected(Error("boolean requires value"));
    if (!boolean->IsString()) {
      return Unexpected(Errorf("boolean: expected string, got {}", boolean->TypeName()));
    }
    p.Operation = Op::kBoolean;
    // Trimmed but not lower-cased, because boolean names are case-sensitive; the profile name
    // below is treated alike.
    p.BooleanName = std::string(TrimSpace(boolean->AsString()));
    auto b = coerceBool(*value);
    if (!b) return Unexpected(Wrap(b.error(), "value"));
    p.BooleanValue = *b;
  } else {
    if (profileMode == nullptr) {
      return Unexpected(
          Error("apparmor.profile requires apparmor.profile_mode (enforce|complain|disable)"));
    }
    if (!profile->IsString()) {
      return Unexpected(Errorf("apparmor.profile: expected string, got {}", profile->TypeName()));
    }
    if (!profileMode->IsString()) {
      return Unexpected(
          Errorf("apparmor.profile_mode: expected string, got {}", profileMode->TypeName()));
    }
    p.Operation = Op::kAppArmor;
    p.AAProfile = std::string(TrimSpace(profile->AsString()));
    p.AAMode = lowerTrim(profileMode->AsString());
  }
  return p;
}

// Checks the content of what parseParams produced and relies on keywords being lower-cased and
// names trimmed by then. A default-built params fails on its empty State.
Status validate(const params& p) {
  if (p.State != "present") {
    return Unexpected(Errorf(
        "state must be {} (got {}) — `absent` is not supported by the security module in v1.0",
        Quote("present"), Quote(p.State)));
  }
  switch (p.Operation) {
    case Op::kMode:
      if (p.Mode != "enforcing" && p.Mode != "permissive" && p.Mode != "disabled") {
        return Unexpected(Errorf("mode: must be one of enforcing, permissive, disabled; got {}",
                                 Quote(p.Mode)));
      }
      return Ok();
    case Op::kBoolean:
      if (p.BooleanName.empty()) return Unexpected(Error("boolean: empty"));
      if (!validBoolean(p.BooleanName)) {
        return Unexpected(Errorf("invalid boolean name {}", Quote(p.BooleanName)));
      }
      return Ok();
    case Op::kAppArmor:
      if (p.AAProfile.empty()) return Unexpected(Error("apparmor.profile: empty"));
      if (!validProfile(p.AAProfile)) {
        return Unexpected(Errorf(
            "invalid apparmor.profile {} (a profile name / program path, no whitespace)",
            Quote(p.AAProfile)));
      }
      // aa-enforce, aa-complain and aa-disable take the profile as their
      // first argument, where "-x" would be an option.
      if (auto st = host::RefuseOptionLike("apparmor.profile", p.AAProfile); !st) return st;
      if (p.AAMode != "enforce" && p.AAMode != "complain" && p.AAMode != "disable") {
        return Unexpected(Errorf(
            "apparmor.profile_mode: must be one of enforce, complain, disable; got {}",
            Quote(p.AAMode)));
      }
      return Ok();
    default:
      return Unexpected(Error("internal: no op selected"));
  }
}

// The first line that starts with SELINUX= decides, and an unknown value there is an error, not a
// reason to read on. SELINUXTYPE=targeted is passed over because the prefix includes the equals
// sign.
Result<std::string> parseConfigMode(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = TrimSpace(text.substr(start, nl - start));
    // On a last line without a newline nl is the size of the text, so start ends up one past it
    // and the loop stops.
    start = nl + 1;
    if (line.empty() || line.front() == '#' || !line.starts_with("SELINUX=")) continue;
    std::string_view v = line.substr(8);
    // Cuts a trailing comment, then one pair of quotes: a value of "Permissive" in quotes,
    // followed by # test, ends as permissive after lowerTrim. Without a "#" find gives npos and
    // the whole value is kept. The size test stops a lone quote from counting as both ends.
    v = TrimSpace(v.substr(0, v.find('#')));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    const std::string mode = lowerTrim(v);
    if (mode == "enforcing" || mode == "permissive" || mode == "disabled") return mode;
    return Unexpected(Errorf("{}: unrecognised SELINUX={}", kConfigPath, Quote(v)));
  }
  return Unexpected(Error("SELINUX= line not found in config"));
}

// Returns the full new text with the first SELINUX= line replaced, the same line that
// parseConfigMode reads. If there is none the setting is appended, after a newline when the text
// lacks one at its end.
std::string rewriteConfigMode(std::string_view text, std::string_view mode) {
  const std::string line = "SELINUX=" + std::string(mode);
  // (?m)^[[:space:]]*SELINUX=[^\n]* : from a line start over any white space
  // (line ends included) to the end of the first SELINUX line.
  for (size_t ls = 0; ls <= text.size();) {
    size_t i = ls;
    while (i < text.size() && isSpace(text[i])) ++i;
    if (text.substr(i).starts_with("SELINUX=")) {
      size_t end = text.find('\n', i);
      if (end == std::string_view::npos) end = text.size();
      // The cut runs from ls, not i, so blank lines directly above and a comment after the value
      // go as well: "# x\n\nSELINUX=permissive # y\n" set to enforcing becomes "#
      // x\nSELINUX=enforcing\n". The line's own newline survives as the start of the tail.
      return std::string(text.substr(0, ls)) + line + std::string(text.substr(end));
    }
    size_t nl = text.find('\n', ls);
    if (nl == std::string_view::npos) break;
    ls = nl + 1;
  }
  std::string out(text);
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out + line + "\n";
}

// Only invalid JSON is an error. Valid JSON without a profiles object gives an empty list, which
// makes each profile read as unloaded, and entries whose mode is not a string are skipped.
Result<std::vector<std::pair<std::string, std::string>>> parseAAStatus(std::string_view text) {
  // With exceptions off, nlohmann::json reports bad input as a discarded value, which must be
  // tested before the document is used.
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Unexpected(Error("parse aa-status json: invalid JSON"));
  std::vector<std::pair<std::string, std::string>> out;
  if (!doc.is_object()) return out;
  auto profiles = doc.find("profiles");
  if (profiles == doc.end() || !profiles->is_object()) return out;
  for (auto it = profiles->begin(); it != profiles->end(); ++it) {
    if (it.value().is_string()) out.emplace_back(it.key(), it.value().get<std::string>());
  }
  return out;
}

// ---- the operations ----

namespace {

// Shared by Check, Apply and Validate, so the three accept and refuse the same declarations.
Result<params> parsed(const Declaration& decl) {
  return skel::Validated(parseParams(&decl), validate);
}

// What one declaration found and what Apply would do about it.
struct finding {
  bool Matches = false;
  std::string Diff;
  std::string Comment = std::string(skel::kApplied);
  std::vector<std::function<Status(const Context&)>> Actions;
};

// Only reads the host; changes wait in the actions until Apply calls them. For a mode, both
// readings must succeed before anything is decided.
Result<finding> look(const Context& ctx, Provider& se, AppArmorProvider& aa, const params& p) {
  finding f;
  if (p.Operation == Op::kMode) {
    auto persistent = se.GetPersistentMode(ctx);
    if (!persistent) return Unexpected(persistent.error());
    auto runtime = se.GetRuntimeMode(ctx);
    if (!runtime) return Unexpected(runtime.error());
    const std::string want = p.Mode;
    const bool persistentDiffers = *persistent != want;
    // The running mode can switch only between enforcing and permissive, so a difference counts
    // only when neither side is disabled. If disabled is wanted and already in the file, a host
    // that is still enforcing therefore matches.
    const bool runtimeDiffers = want != "disabled" && *runtime != "disabled" && *runtime != want;
    std::vector<std::string> parts;
    if (persistentDiffers) {
      parts.push_back(fmt::format("persistent SELINUX={} → {}", *persistent, want));
      // Queued ahead of the runtime change, so a failed write to the file leaves the running mode
      // as it was. When both differ, Diff joins the two parts with "; ".
      f.Actions.push_back([&se, want](const Context& c) -> Status {
        if (auto st = se.SetPersistentMode(c, want); !st) {
          return Unexpected(Wrap(st.error(), "set persistent mode"));
        }
        return Ok();
      });
    }
    if (runtimeDiffers) {
      parts.push_back(fmt::format("runtime SELinux mode {} → {}", *runtime, want));
      f.Actions.push_back([&se, want](const Context& c) -> Status {
        if (auto st = se.SetRuntimeMode(c, want); !st) {
          return Unexpected(Wrap(st.error(), "set runtime mode"));
        }
        return Ok();
      });
    }
    f.Matches = parts.empty();
    for (size_t i = 0; i < parts.size(); ++i) f.Diff += (i ? "; " : "") + parts[i];
    // In both cases the runtime action was left out, so a mismatch can only be in the file, and
    // the comment says a reboot is needed. Apply uses it only after making a change.
    if (want == "disabled" && *runtime != "disabled") {
      f.Comment = "persistent updated; reboot required for runtime to go disabled";
    } else if (*runtime == "disabled" && want != "disabled") {
      f.Comment = "persistent updated; SELinux is disabled at runtime — reboot to apply";
    }
    return f;
  }
  if (p.Operation == Op::kBoolean) {
    auto cur = se.GetBoolean(ctx, p.BooleanName);
    if (!cur) return Unexpected(cur.error());
    f.Matches = *cur == p.BooleanValue;
    if (!f.Matches) {
      f.Diff = fmt::format("{}: {} → {}", p.BooleanName, *cur ? "on" : "off",
                           p.BooleanValue ? "on" : "off");
      f.Actions.push_back([&se, name = p.BooleanName, v = p.BooleanValue](const Context& c) -> Status {
        if (auto st = se.SetBoolean(c, name, v); !st) return Unexpected(Wrap(st.error(), "set boolean"));
        return Ok();
      });
    }
    return f;
  }
  if (p.Operation == Op::kAppArmor) {
    auto cur = aa.GetProfileMode(ctx, p.AAProfile);
    if (!cur) return Unexpected(cur.error());
    // A disabled profile is unloaded and so not listed by aa-status; the state that satisfies
    // disable is an empty mode, not the word "disable". One listed as complain gives the diff
    // "complain → disable".
    f.Matches = p.AAMode == "disable" ? cur->empty() : *cur == p.AAMode;
    if (!f.Matches) {
      f.Diff = fmt::format("apparmor {}: {} → {}", p.AAProfile, cur->empty() ? "unloaded" : *cur,
                           p.AAMode);
      f.Actions.push_back([&aa, prof = p.AAProfile, m = p.AAMode](const Context& c) -> Status {
        if (auto st = aa.SetProfileMode(c, prof, m); !st) {
          return Unexpected(Wrap(st.error(), "set apparmor profile mode"));
        }
        return Ok();
      });
    }
    return f;
  }
  // validate() refuses kNone, so only a caller that skips it gets here.
  return Unexpected(Errorf("unknown op {}", static_cast<int>(p.Operation)));
}

}  // namespace

Result<std::optional<ModuleCheckResult>> SecurityModule::Check(const Context& ctx,
                                                               const Declaration& decl) {
  auto p = parsed(decl);
  if (!p) return Unexpected(p.error());
  auto f = look(ctx, *provider_, *aa_, *p);
  if (!f) return Unexpected(f.error());
  return std::optional<ModuleCheckResult>(ModuleCheckResult{f->Matches, f->Diff});
}

// Looks at the host again and does not rely on an earlier Check. A bad declaration is answered
// with no result at all, while later failures carry a StateResult with the time spent.
ApplyReply SecurityModule::Apply(const Context& ctx, const Declaration& decl) {
  const Time started = Time::Now();
  auto p = parsed(decl);
  if (!p) return {std::nullopt, p.error()};
  StateResult r;
  auto f = look(ctx, *provider_, *aa_, *p);
  if (!f) {
    r.Duration = Time::Now() - started;
    return {r, f.error()};
  }
  if (f->Matches) {
    return skel::Converged(started);
  }
  // Stops at the first failure, and nothing is rolled back: a mode change can end with the file
  // updated and the running mode not.
  for (const auto& act : f->Actions) {
    if (auto st = act(ctx); !st) {
      r.Duration = Time::Now() - started;
      return {r, st.error()};
    }
  }
  r.Success = true;
  r.Changed = true;
  r.Diff = f->Diff;
  r.Comment = f->Comment;
  r.Duration = Time::Now() - started;
  return {r, {}};
}

Result<bool> SecurityModule::Test(const Context& ctx, const Declaration& decl) {
  return skel::Matches(Check(ctx, decl));
}

// Works on the declaration alone and calls neither provider, so missing tools do not affect it.
Status SecurityModule::Validate(const Declaration& decl) const {
  return skel::ParsedStatus(parsed(decl));
}

statemgmt::DriftSeverity SecurityModule::DriftSeverity(const Declaration& decl,
                                                       const ModuleCheckResult&) const {
  return skel::SeverityAlwaysHigh(&decl);
}

// The parameters repeat the keys of allowedKeys() and the values accepted by coerceBool() and
// validate(), so a change there has to be made here too.
ModuleDoc SecurityModule::Doc() const {
  ModuleDoc d;
  d.Summary =
      "Manages SELinux settings (global mode and named booleans) and AppArmor per-profile "
      "modes. Each declaration performs exactly one operation, selected by which params are "
      "set. Idempotent: re-applying an unchanged declaration reports no change.";
  d.Category = std::string(skel::kCategorySecurity);
  d.States = {
      {"present",
       "The declared setting holds: the SELinux mode, the SELinux boolean value or the AppArmor "
       "profile mode is converged. `absent` is not supported."},
  };
  d.Params = {
      {"mode", "string", false, "",
       "Selects the SELinux mode operation: enforcing, permissive or disabled; sets SELINUX in "
       "/etc/selinux/config and, when possible, the running mode."},
      {"boolean", "string", false, "",
       "Selects the SELinux boolean operation: the boolean's name; needs `value`."},
      {"value", "bool", false, "",
       "Desired boolean state, only with `boolean`: a boolean, 0 or 1, or on/off, true/false, "
       "yes/no."},
      {"apparmor.profile", "string", false, "",
       "Selects the AppArmor operation: the profile name as aa-status reports it; needs "
       "`apparmor.profile_mode`."},
      {"apparmor.profile_mode", "string", false, "",
       "enforce, complain or disable; disable converges to the profile being unloaded."},
  };
  d.Examples = {
      {"Set the global SELinux mode", "",
       "security:\n  selinux:\n    state: present\n    mode: enforcing\n"},
      {"Toggle a SELinux boolean", "",
       "security:\n  httpd-net:\n    state: present\n    boolean: httpd_can_network_connect\n"
       "    value: true\n"},
      {"Put an AppArmor profile into complain mode", "",
       "security:\n  nginx-profile:\n    state: present\n    apparmor.profile: /usr/sbin/nginx\n"
       "    apparmor.profile_mode: complain\n"},
  };
  d.Notes = {
      "Support is experimental and partial: state `present` only (see the state-support "
      "matrix).",
      "SELinux mode `disabled` cannot be reached at run time: the persistent edit applies and a "
      "reboot is needed, which the Apply comment says.",
      "Exactly one of `mode`, `boolean`, `apparmor.profile` is set per declaration and selects "
      "the operation.",
      "Out of scope: SELinux file contexts, port labels, policy-module installation, login and "
      "user mappings, enabling or disabling AppArmor as a whole, loading or reloading profiles, "
      "and run-time-only mode changes that leave the persistent configuration alone.",
  };
  return d;
}

std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h) {
  return std::make_shared<linuxProvider>(std::move(h));
}
std::shared_ptr<AppArmorProvider> defaultAppArmorProvider(std::shared_ptr<const host::Host> h) {
  return std::make_shared<linuxAppArmorProvider>(std::move(h));
}

// h is copied into both calls, not moved into the first, so the two providers share one host.
// Their tools are looked up here; one installed later is seen only by a new module.
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h) {
  return std::make_unique<SecurityModule>(defaultProvider(h), defaultAppArmorProvider(h));
}

std::unique_ptr<Module> New() { return New(host::SystemHost()); }

}  // namespace qmhub::statemgmt::security
