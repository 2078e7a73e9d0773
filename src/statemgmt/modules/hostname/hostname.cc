/*
 * Reads, checks and sets the host's static name for declarations whose own name is the wanted
 * value. HostnameModule hands parseParams, validate, check and its Provider to
 * skel::CurrentValueSteps, which builds the module's steps from them. The Linux provider reads
 * /etc/hostname and changes it through hostnamectl, or by writing the file and running hostname.
 * No name is cached, so each call of Current reads the file again.
 */
#include "statemgmt/modules/hostname/hostname.h"

#include <algorithm>

#include "kit/files.h"
#include "kit/text.h"
#include "kit/time.h"
#include "statemgmt/modules/host/runner.h"
#include "statemgmt/modules/hostfiles/hostfiles.h"

namespace qmhub::statemgmt::hostname {

namespace {

// Used only as text in the error message; validate makes the same test by hand, so the two must
// change together. One leading character plus up to 252 more gives its limit of 253.
constexpr std::string_view kNamePattern = "^[a-zA-Z0-9][a-zA-Z0-9.-]{0,252}$";
constexpr std::string_view kHostnameFile = "/etc/hostname";

// The result is the declaration's name, as that is the wanted value. A severity is accepted here
// without a look at its value; another key is refused by name.
Result<std::string> parseParams(const Declaration* decl) {
  if (decl == nullptr) return Unexpected(Error("nil declaration"));
  for (const auto& [key, value] : decl->Params) {
    if (key != "severity") {
      return Unexpected(Errorf("unknown param {} (allowed: severity)", Quote(key)));
    }
  }
  return decl->Name;
}

// The cast is needed because std::isalnum is undefined for negative values, which a plain char can
// hold for bytes above 127.
bool alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Tests the characters and the total length first, then each label between dots. A label of 63
// characters passes and one of 64 fails, even when the whole name is short enough.
Status validate(const std::string& name) {
  bool ok = !name.empty() && name.size() <= 253 && alnum(name[0]) &&
            std::all_of(name.begin(), name.end(),
                        [](char c) { return alnum(c) || c == '.' || c == '-'; });
  if (!ok) {
    return Unexpected(Errorf("invalid hostname {} (must match {})", Quote(name), kNamePattern));
  }
  size_t start = 0;
  for (;;) {
    // For "web1." the dot is at 4 and start becomes 5, the size of the name; substr allows that
    // position and gives an empty label, which is refused. "a..b" fails the same way at its second
    // label.
    size_t dot = name.find('.', start);
    std::string_view label = std::string_view(name).substr(
        start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.size() >= 64) {
      return Unexpected(
          Errorf("invalid hostname {}: label {} exceeds 63 chars", Quote(name), Quote(label)));
    }
    if (label.empty()) {
      return Unexpected(
          Errorf("invalid hostname {}: empty label (consecutive or trailing dot)", Quote(name)));
    }
    if (dot == std::string::npos) return Ok();
    start = dot + 1;
  }
}

// The comparison is exact, so "Web1" against "web1" is a difference. A file that exists but is
// blank has Set true and an empty Name, and is reported as a change from "".
ModuleCheckResult check(const std::string& want, const CurrentName& cur) {
  if (!cur.Set) return {false, fmt::format("no static hostname set; want {}", Quote(want))};
  if (cur.Name == want) return {true, ""};
  return {false, fmt::format("hostname {} → {}", Quote(cur.Name), Quote(want))};
}

class linuxHost final : public Provider {
 public:
  explicit linuxHost(std::shared_ptr<const host::Host> h) : host_(std::move(h)) {}

  Result<CurrentName> Current() override {
    const std::string path = host_->Path(kHostnameFile);
    auto data = ReadFile(path);
    if (!data) {
      // A missing file is a normal state, returned with Set false, so that check can report that
      // no name is set; other read failures are errors.
      if (IsNotExist(data.error())) return CurrentName{};
      return Unexpected(Errorf("read {}: {}", path, data.error()));
    }
    return CurrentName{std::string(TrimSpace(*data)), true};
  }

  // When hostnamectl is found its result is final, and a failure does not fall back to the file. A
  // name that passed validate begins with a letter or digit, so neither tool can take it for an
  // option.
  Status Set(const Context& ctx, const std::string& name) override {
    if (std::string ctl = hostfiles::LookTool(*host_, "hostnamectl"); !ctl.empty()) {
      return run(ctx, ctl, {"set-hostname", name});
    }
    // Without hostnamectl the stored name and the running name are changed separately. The file
    // comes first, so a failed write returns before the running name is touched; Current trims the
    // newline added here.
    if (auto st = hostfiles::WriteViaTmp(*host_, host_->Path(kHostnameFile), name + "\n"); !st) {
      return st;
    }
    std::string tool = hostfiles::LookTool(*host_, "hostname");
    if (tool.empty()) {
      return Unexpected(Error("hostname: neither hostnamectl nor hostname found on PATH"));
    }
    return run(ctx, tool, {name});
  }

 private:
  Status run(const Context& ctx, const std::string& program, std::vector<std::string> args) {
    return host::RunAction(ctx, *host_, program, std::move(args));
  }

  std::shared_ptr<const host::Host> host_;
};

}  // namespace

std::shared_ptr<Provider> linuxProvider(std::shared_ptr<const host::Host> h) {
  return std::make_shared<linuxHost>(std::move(h));
}

HostnameModule::HostnameModule(std::shared_ptr<Provider> provider)
    : provider_(std::move(provider)) {}

std::unique_ptr<Module> New() { return New(host::SystemHost()); }
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h) {
  return std::make_unique<HostnameModule>(linuxProvider(std::move(h)));
}

// provider_ is dereferenced here, so the module must be built with a non-null provider.
skel::Steps HostnameModule::StepsFor(const Declaration& decl) const {
  return skel::CurrentValueSteps(decl, *provider_, parseParams, validate, check);
}

statemgmt::DriftSeverity HostnameModule::DriftSeverity(const Declaration&,
                                                       const ModuleCheckResult&) const {
  return DriftSeverity::kMedium;
}

// The notes repeat rules kept elsewhere, the single parameter of parseParams and the tool order of
// Set, and must follow when those change.
ModuleDoc HostnameModule::Doc() const {
  ModuleDoc d;
  d.Summary =
      "Manages the system static hostname. The declaration name IS the desired hostname. "
      "Idempotent: re-applying when the static hostname already matches reports no change.";
  d.Category = "System & core";
  d.States = {{"present", "The system static hostname equals the declaration name."}};
  d.Params = {{"severity", "string", false, "",
               "Overrides the reported drift severity (defaults to `medium` for this module)."}};
  d.Examples = {
      {"Set a short hostname", "",
       "hostname:\n"
       "  web1:\n"
       "    state: present\n"},
      {"Set a fully-qualified hostname",
       "The declaration name carries the desired value, including any FQDN.",
       "hostname:\n"
       "  web1.prod.example.com:\n"
       "    state: present\n"},
  };
  d.Notes = {
      "The declaration name is the desired hostname; there are no parameters beyond `severity`.",
      "Linux is fully supported: `hostnamectl` is used when present (handling dbus / SELinux), "
      "otherwise the module writes `/etc/hostname` and execs `hostname(1)`. Non-Linux returns "
      "ErrUnsupportedOS.",
      "v0.1 out of scope: pretty hostname (`/etc/machine-info`), transient-only mode, divergent "
      "running-vs-static repair, and macOS.",
  };
  return d;
}

}  // namespace qmhub::statemgmt::hostname
