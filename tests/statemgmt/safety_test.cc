// What the server refuses to leave unsafe, one row each: a private key
// written over a file others could read, an LVM volume removed over its
// data, a profile name that a tool would take for an option, and a git
// access token in the roll-back store's file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "gitops/rollback_store.h"
#include "kit/files.h"
#include "statemgmt/host_testing.h"
#include "statemgmt/lvm_standin.h"
#include "statemgmt/modules/lvm/lvm.h"
#include "statemgmt/modules/pki/x509.h"
#include "statemgmt/modules/security/security.h"
#include "statemgmt/modules/stdlib.h"

namespace qmhub::statemgmt {
namespace {

using testing::LvmStandins;
using testing::StandinTools;
using testing::TempDir;
using testing::TempRoot;

const Context kCtx = Context::Background();

std::string errorOf(const qmhub::Error& e) { return e.message(); }

// An x509 key regenerated over a left-over 0644 file: the key's mode.
std::string x509KeyOver0644() {
  TempDir dir;
  const std::string key = dir / "tls.key";
  testing::WriteAll(key, "not a key\n");
  ::chmod(key.c_str(), 0644);
  auto m = x509::New(host::RootedHost("/"));
  auto a = m->Apply(kCtx, *NewDeclaration("x509", dir / "tls.pem", "present",
                                         {{"key_path", key}, {"common_name", "svc.local"},
                                          {"key_type", "ecdsa"}}));
  if (!a.ok()) return errorOf(a.Err);
  struct stat st {};
  ::stat(key.c_str(), &st);
  return fmt::format("{:o}", st.st_mode & 0777);
}

// lvm absent on an LV holding a file system, without and with force: the
// error, then the removal LVM was asked for.
std::string lvmAbsent(bool force) {
  TempRoot root;
  StandinTools tools;
  LvmStandins l(tools);
  l.SetLV("data", "app", "1073741824");
  l.SetSignature("/dev/data/app", "xfs");
  Params p{{"vg", "data"}, {"lv", "app"}};
  if (force) p["force"] = true;
  auto a = lvm::New(root.Host(&tools))->Apply(kCtx, *NewDeclaration("lvm", "app", "absent", p));
  if (!a.ok()) return errorOf(a.Err) + " | changes: " + std::to_string(l.Changes().size());
  return l.Changes().empty() ? "nothing" : l.Changes().front();
}

std::string profileValidation(const std::string& profile) {
  auto m = security::New();
  auto st = AsValidatable(*m)->Validate(*NewDeclaration(
      "security", "p", "present",
      {{"apparmor.profile", profile}, {"apparmor.profile_mode", "enforce"}}));
  return st ? "valid" : errorOf(st.error());
}

// A roll-back row saved with a token, the store's files read raw.
std::string rollbackRowRaw(bool keyed) {
  TempDir dir;
  const std::string path = dir / "rollback.db";
  const std::string token = "glpat-Zq81TokenBytes";
  std::optional<masterkey::Key> key;
  if (keyed) key = *masterkey::FromBytes(std::string(32, '\x42'));
  auto s = gitops::rollback::NewSQLiteStore(path, {}, key);
  if (!s) return errorOf(s.error());
  gitops::rollback::Rollback r;
  r.ID = "r1";
  r.State = "pending";
  r.Config = {{"repo_url", "https://git.example/app.git"}, {"auth_token", token}};
  if (auto st = (*s)->Save(kCtx, r); !st) return errorOf(st.error());
  std::string raw;
  for (const auto& p : {path, path + "-wal"}) {
    if (auto text = ReadFile(p)) raw += *text;
  }
  auto back = (*s)->Get(kCtx, "r1");
  const bool reads = back && *back && (*back)->Config.at("auth_token") == Dynamic(token);
  return fmt::format("token in file: {}, reads back: {}",
                     raw.find(token) != std::string::npos, reads);
}

TEST(SafetyTest, UnsafeOutcomesAreRefused) {
  const std::string tail = "; removing it would destroy data; set `force: true` to proceed";
  struct Case {
    std::string name;
    std::function<std::string()> run;
    std::string want;
  };
  const Case cases[] = {
      {"x509 key regenerated over a 0644 file", x509KeyOver0644, "600"},
      {"lvm absent over a file system, no force", [] { return lvmAbsent(false); },
       "remove LV data/app: /dev/data/app holds a xfs file system" + tail + " | changes: 0"},
      {"lvm absent over a file system, force", [] { return lvmAbsent(true); },
       "lvremove -y data/app"},
      {"apparmor profile -x", [] { return profileValidation("-x"); },
       "invalid apparmor.profile \"-x\" (must not begin with '-')"},
      {"apparmor profile path", [] { return profileValidation("/usr/sbin/ntpd"); }, "valid"},
      {"roll-back row with a master key", [] { return rollbackRowRaw(true); },
       "token in file: false, reads back: true"},
      {"roll-back row without a master key", [] { return rollbackRowRaw(false); },
       "token in file: false, reads back: true"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.want) << c.name;
}

// Every declared value that a module hands a tool as an argument of its own
// is refused at validation when it begins with "-", before any tool runs.
TEST(SafetyTest, OptionLikeValuesAreRefusedAtValidation) {
  struct Case {
    std::string module, name, state;
    Params params;
    std::string what, value;  // the refusal names these
  };
  const Dynamic::List groups{"wheel", "-x"};
  const Case cases[] = {
      {"security", "p", "present", {{"apparmor.profile", "-x"}, {"apparmor.profile_mode", "enforce"}},
       "apparmor.profile", "-x"},
      {"service", "--help", "running", {}, "service name", "--help"},
      {"systemd_timer", "-x", "present", {{"on_calendar", "daily"}}, "timer name", "-x"},
      {"systemd_timer", "backup", "present", {{"on_calendar", "daily"}, {"service", "--now"}},
       "service unit", "--now"},
      {"timezone", "-x", "present", {}, "timezone", "-x"},
      {"sysctl", "-p", "present", {{"value", "1"}}, "sysctl key", "-p"},
      {"at", "job", "present", {{"command", "true"}, {"time", "-f /etc/shadow"}}, "time",
       "-f /etc/shadow"},
      {"git", "/srv/app", "present", {{"url", "https://git.example/r.git"}, {"rev", "--upload-pack=x"}},
       "rev", "--upload-pack=x"},
      {"user", "alice", "present", {{"groups", groups}}, "group", "-x"},
      {"mount", "/mnt/x", "mounted", {{"device", "--bind"}, {"fstype", "none"}}, "device", "--bind"},
      {"network", "n", "present", {{"interface", "-eth0"}, {"mtu", int64_t{1500}}}, "interface",
       "-eth0"},
      {"route", "r", "present", {{"destination", "10.0.0.0/8"}, {"interface", "-eth0"}},
       "interface", "-eth0"},
      {"bridge", "br", "present", {{"name", "-br0"}}, "name", "-br0"},
      {"lvm", "data", "absent", {{"vg", "-data"}}, "vg name", "-data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    auto m = stdlib::BuiltinModules().at(c.module)();
    auto st = AsValidatable(*m)->Validate(*NewDeclaration(c.module, c.name, c.state, c.params));
    ASSERT_FALSE(st) << m->Name();
    EXPECT_EQ(st.error().message(),
              fmt::format("invalid {} \"{}\" (must not begin with '-')", c.what, c.value));
  }
}

}  // namespace
}  // namespace qmhub::statemgmt
