/*
 * Compares a kernel parameter with its declared value and brings it into line, both in the running
 * kernel and in a drop-in file. StepsFor hands the step skeleton its functions: parseParams and
 * validate turn a declaration into params, check gathers the differences, and a closure applies
 * them. Checking and applying both go through Provider, which linuxHost implements by reading
 * files and running the sysctl tool. Keys pass through dotted and values through normalizeValue
 * before they are compared, so notation and spacing don't count as drift.
 */
#include "statemgmt/modules/sysctl/sysctl.h"

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "kit/files.h"
#include "kit/text.h"
#include "kit/time.h"
#include "statemgmt/modules/host/runner.h"
#include "statemgmt/modules/hostfiles/hostfiles.h"

namespace qmhub::statemgmt::sysctl {

namespace {

// Used just for the error message: validate tests the characters in its own loop, so a change to
// one needs the same change in the other.
constexpr std::string_view kKeyPattern = "^[a-zA-Z0-9._/-]+$";
constexpr std::string_view kDropInDir = "/etc/sysctl.d";

// The result also becomes part of the drop-in's file name, which therefore gets no slash from the
// key.
std::string dotted(std::string key) {
  std::replace(key.begin(), key.end(), '/', '.');
  return key;
}

struct params {
  std::string Key;
  std::string Value;
  bool Persist = true;
};

Result<params> parseParams(const Declaration* decl) {
  static const skel::KeySet kAllowed{"value", "persist"};
  skel::ParamReader in(decl, kAllowed);
  if (!in.ok()) return Unexpected(in.error());
  params p;
  p.Key = dotted(decl->Name);
  // An unquoted 1024 doesn't arrive as a string, so its plain form is taken. A missing value
  // leaves Value empty, which validate then refuses.
  if (const Dynamic* v = in.Find("value")) p.Value = v->IsString() ? v->AsString() : v->Plain();
  if (!in.Bool("persist", &p.Persist).ok()) return Unexpected(in.error());
  return p;
}

Status validate(const params& p) {
  bool ok = !p.Key.empty() && std::all_of(p.Key.begin(), p.Key.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '/' ||
           c == '-';
  });
  if (!ok) {
    return Unexpected(Errorf("invalid sysctl key {} (must match {})", Quote(p.Key), kKeyPattern));
  }
  // sysctl -w takes "key=value" as an argument of its own.
  if (auto st = host::RefuseOptionLike("sysctl key", p.Key); !st) return st;
  if (p.Value.empty()) return Unexpected(Error("value is required"));
  return Ok();
}

// Both reads report a missing file as Found = false rather than as an error. What that means is
// left to check: an error for the /proc/sys entry, drift for the drop-in.
class linuxHost final : public Provider {
 public:
  linuxHost(std::shared_ptr<const host::Host> h, std::string sysctl)
      : host_(std::move(h)), sysctl_(std::move(sysctl)) {}

  Result<Reading> Get(const std::string& key) override {
    const std::string path = host_->Path(keyToPath(dotted(key)));
    auto data = ReadFile(path);
    if (!data) {
      if (IsNotExist(data.error())) return Reading{};
      return Unexpected(Errorf("read {}: {}", path, data.error()));
    }
    return Reading{normalizeValue(*data), true};
  }

  Result<Reading> ReadPersist(const std::string& raw) override {
    const std::string key = dotted(raw);
    const std::string path = persistPath(key);
    std::ifstream in(path);
    if (!in.is_open()) {
      // The stream carries no error code of its own, so errno has to tell a missing drop-in from
      // one that can't be opened.
      if (errno == ENOENT) return Reading{};
      return Unexpected(PathError("open", path, errno));
    }
    std::string line;
    while (std::getline(in, line)) {
      std::string_view l = TrimSpace(line);
      if (l.empty() || l.starts_with('#') || l.starts_with(';')) continue;
      // Splits at the first "=", so a later one stays part of the value.
      size_t eq = l.find('=');
      if (eq == std::string_view::npos) continue;
      // The key in the file is put in dotted form too, so a line "net/ipv4/ip_forward = 1" matches
      // net.ipv4.ip_forward. The first match ends the search.
      if (dotted(std::string(TrimSpace(l.substr(0, eq)))) == key) {
        return Reading{normalizeValue(l.substr(eq + 1)), true};
      }
    }
    // getline also stops at the end of the file, so badbit is what marks a failed read. Without
    // this test a read error would pass for a missing entry.
    if (in.bad()) return Unexpected(Errorf("scan {}: read error", path));
    return Reading{};
  }

  Status Set(const Context& ctx, const std::string& key, const std::string& value) override {
    // defaultProvider accepts a host without the tool, so its absence is reported here, once a
    // value has to be set. Reading and comparing don't need it.
    if (sysctl_.empty()) return Unexpected(Error("sysctl: `sysctl` binary not found on PATH"));
    // Key and value form one argument, so a value with blanks such as 4096 16384 4194304 stays in
    // one piece.
    return host::RunAction(ctx, *host_, sysctl_, {"-w", dotted(key) + "=" + value});
  }

  Status WritePersist(const std::string& raw, const std::string& value) override {
    const std::string key = dotted(raw);
    const std::string dir = host_->Path(kDropInDir);
    if (auto st = MakeDirs(dir, 0755); !st) {
      return Unexpected(Errorf("mkdir {}: {}", dir, st.error()));
    }
    // The whole file is replaced, which keeps it to one key. For net.ipv4.ip_forward and 1 the
    // last line is "net.ipv4.ip_forward = 1", which ReadPersist parses back to 1.
    return hostfiles::WriteViaTmp(
        *host_, persistPath(key),
        std::string(hostfiles::kManagedHeader) + "\n" + key + " = " + value + "\n");
  }

 private:
  // Files in sysctl.d are applied in order of name, so the 99- prefix puts this one after those
  // with lower numbers.
  std::string persistPath(const std::string& key) const {
    return host_->Path(std::string(kDropInDir) + "/99-quillmar-" + key + ".conf");
  }

  std::shared_ptr<const host::Host> host_;
  std::string sysctl_;
};

// Collects both differences before answering, so one diff can show a wrong runtime value and a
// missing drop-in together.
Result<ModuleCheckResult> check(Provider& provider, const params& p) {
  const std::string want = normalizeValue(p.Value);
  auto cur = provider.Get(p.Key);
  if (!cur) return Unexpected(cur.error());
  // A key without a /proc/sys entry has no value to compare, so it ends the check as an error
  // instead of counting as drift.
  if (!cur->Found) return Unexpected(Errorf("{}: {}", kErrKeyNotPresent, p.Key));
  std::vector<std::string> findings;
  if (cur->Value != want) {
    findings.push_back(fmt::format("runtime {} → {}", Quote(cur->Value), Quote(want)));
  }
  if (p.Persist) {
    auto rec = provider.ReadPersist(p.Key);
    if (!rec) return Unexpected(rec.error());
    if (!rec->Found) {
      findings.emplace_back("persist file missing");
    } else if (rec->Value != want) {
      findings.push_back(fmt::format("persist {} → {}", Quote(rec->Value), Quote(want)));
    }
  }
  return ModuleCheckResult{findings.empty(), hostfiles::JoinFindings(findings)};
}

}  // namespace

// Copies word by word, adding a blank before each word but the first: " 4096\t16384 \n" gives
// "4096 16384". After trailing white space start equals i, so nothing is appended; blank input
// gives "".
std::string normalizeValue(std::string_view v) {
  std::string out;
  size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && std::isspace(static_cast<unsigned char>(v[i]))) ++i;
    size_t start = i;
    while (i < v.size() && !std::isspace(static_cast<unsigned char>(v[i]))) ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out += v.substr(start, i - start);
    }
  }
  return out;
}

std::string keyToPath(std::string_view key) {
  std::string rel(key);
  std::replace(rel.begin(), rel.end(), '.', '/');
  return "/proc/sys/" + rel;
}

std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h) {
  // The lookup reads *h, so it must come before h is moved into the provider.
  std::string sysctl = hostfiles::LookTool(*h, "sysctl");
  return std::make_shared<linuxHost>(std::move(h), std::move(sysctl));
}

SysctlModule::SysctlModule(std::shared_ptr<Provider> provider) : provider_(std::move(provider)) {}

std::unique_ptr<Module> New() { return New(host::SystemHost()); }
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h) {
  return std::make_unique<SysctlModule>(defaultProvider(std::move(h)));
}

skel::Steps SysctlModule::StepsFor(const Declaration& decl) const {
  // The closures below hold a plain reference, not a share in the provider, so the steps must not
  // outlive it.
  Provider& provider = *provider_;
  return skel::StepsOf<params>(
      decl, parseParams, validate,
      [&provider](const params& p) { return check(provider, p); },
      [&provider](const Context& ctx, const params& p) -> Status {
        const std::string want = normalizeValue(p.Value);
        // The runtime value goes first: if setting it fails, the function returns before the
        // drop-in is written, and a refused value isn't recorded for the next boot.
        if (auto st = provider.Set(ctx, p.Key, want); !st) return st;
        if (p.Persist) return provider.WritePersist(p.Key, want);
        return Ok();
      });
}

statemgmt::DriftSeverity SysctlModule::DriftSeverity(const Declaration&,
                                                     const ModuleCheckResult&) const {
  return DriftSeverity::kMedium;
}

// The parameter names and the default of persist are repeated here by hand and must follow
// kAllowed and params.
ModuleDoc SysctlModule::Doc() const {
  ModuleDoc d;
  d.Summary =
      "Manages a kernel parameter (sysctl key): sets its runtime value and, by default, records "
      "it in a quillmar-managed drop-in under /etc/sysctl.d/ so it survives a reboot. "
      "Idempotent: re-applying an unchanged declaration reports no change.";
  d.Category = "System config";
  d.States = {{"present",
               "The kernel parameter (the declaration name) has the declared `value`; with "
               "`persist: true` (the default) a drop-in under `/etc/sysctl.d/` also records it."}};
  d.Params = {
      {"value", "string", true, "",
       "The value to set. Multi-field values (e.g. `\"4096 16384 4194304\"`) are "
       "whitespace-normalized; ints/bools are accepted and coerced to strings."},
      {"persist", "bool", false, "true",
       "Write a `/etc/sysctl.d/` drop-in so the value survives reboot. Set `false` to change "
       "only the running value."},
  };
  d.Examples = {
      {"Enable IPv4 forwarding (runtime + persisted)", "",
       "sysctl:\n"
       "  net.ipv4.ip_forward:\n"
       "    state: present\n"
       "    value: \"1\"\n"},
      {"Set a runtime-only value",
       "With `persist: false` only the running kernel value changes; no drop-in is written.",
       "sysctl:\n"
       "  net.core.somaxconn:\n"
       "    state: present\n"
       "    value: 1024\n"
       "    persist: false\n"},
      {"Multi-field value (slashed key form)",
       "Keys accept slashed notation; it is normalized to the dotted form.",
       "sysctl:\n"
       "  net/ipv4/tcp_rmem:\n"
       "    state: present\n"
       "    value: \"4096 131072 6291456\"\n"},
  };
  d.Notes = {
      "Linux only; BSD/macOS sysctl namespaces differ and are out of scope.",
      "The declaration name is the kernel key, in dotted (`net.ipv4.ip_forward`) or slashed "
      "(`net/ipv4/ip_forward`) form — both normalize to the same persistence file.",
      "One drop-in file per key; a single consolidated quillmar drop-in is a future "
      "enhancement.",
      "v0.1 sets the value directly and does not run `sysctl --system`, so no reload is needed "
      "this boot.",
  };
  return d;
}

}  // namespace qmhub::statemgmt::sysctl
