// The bond, bridge and vlan modules over a stand-in `ip` that keeps a log of
// its calls and answers by script: parameters, the refusals, the commands,
// the boot files under a temporary root. The kernel is never touched here.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "statemgmt/host_testing.h"
#include "statemgmt/example_validation.h"
#include "statemgmt/modules/netdev/netdev.h"

namespace qmhub::statemgmt {
namespace {

using testing::ReadAll;
using testing::StandinTools;
using testing::TempRoot;
using testing::WriteAll;

constexpr char kHeader[] = "# Managed by quillmar-hub. Do not edit.\n";

// A stand-in `ip`: every call is a line of the log; `link show` prints
// `show` (or fails with `showErr`), a call whose line holds `fail` exits 2.
class FakeIP {
 public:
  explicit FakeIP(std::string show = "[]", std::string showErr = "", std::string fail = "") {
    const std::string log = tools_.bin() + "/../ip.log";
    WriteAll(tools_.bin() + "/../show.out", show);
    std::string s = "#!/bin/sh\necho \"$*\" >> '" + log + "'\n";
    if (!fail.empty()) {
      s += "case \"$*\" in *'" + fail + "'*) echo 'RTNETLINK answers: Operation not permitted' >&2; exit 2;; esac\n";
    }
    s += "case \"$*\" in '-d -j link show'*)\n";
    if (!showErr.empty()) {
      s += "  echo '" + showErr + "' >&2; exit 1;;\n";
    } else {
      s += "  /bin/cat '" + tools_.bin() + "/../show.out'; exit 0;;\n";
    }
    s += "esac\nexit 0\n";
    tools_.AddScript("ip", s);
    log_ = log;
  }
  // The calls other than the read.
  std::vector<std::string> Changes() const {
    std::vector<std::string> out;
    std::string all = ReadAll(log_);
    size_t at = 0;
    while (at < all.size()) {
      size_t nl = all.find('\n', at);
      std::string line = all.substr(at, nl - at);
      if (line.rfind("-d -j", 0) != 0) out.push_back(line);
      at = nl == std::string::npos ? all.size() : nl + 1;
    }
    return out;
  }
  const StandinTools& tools() const { return tools_; }

 private:
  StandinTools tools_;
  std::string log_;
};

std::string linkOf(const std::string& name, const std::string& kind) {
  if (kind.empty()) return "[{\"ifname\":\"" + name + "\",\"flags\":[\"UP\"]}]";
  return "[{\"ifname\":\"" + name + "\",\"linkinfo\":{\"info_kind\":\"" + kind + "\"}}]";
}

class NetdevTest : public ::testing::Test {
 protected:
  std::unique_ptr<Module> bond(const FakeIP& ip) { return netdev::NewBond(root_.Host(&ip.tools())); }
  std::unique_ptr<Module> bridge(const FakeIP& ip) {
    return netdev::NewBridge(root_.Host(&ip.tools()));
  }
  std::unique_ptr<Module> vlan(const FakeIP& ip) { return netdev::NewVLAN(root_.Host(&ip.tools())); }

  static DeclarationPtr decl(const std::string& module, Params p,
                             const std::string& state = "present") {
    return NewDeclaration(module, "res", state, std::move(p));
  }
  static std::string invalid(Module& m, const Declaration& d) {
    auto* v = dynamic_cast<ValidatableModule*>(&m);
    if (v == nullptr) return "not validatable";
    auto st = v->Validate(d);
    return st ? "" : st.error().message();
  }
  std::string file(const std::string& p) const { return ReadAll(root_.path(p)); }
  bool exists(const std::string& p) const { return std::filesystem::exists(root_.path(p)); }

  TempRoot root_;
};

TEST_F(NetdevTest, BondParameters) {
  FakeIP ip;
  auto m = bond(ip);
  struct Case {
    Params p;
    std::string state;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"name", "bond0"}, {"mode", "4"}}, "present", ""},
      {{{"name", " bond0 "}, {"mode", " active-backup "}, {"miimon", 100.0}}, "present", ""},
      {{{"mode", "4"}}, "present", "name: required"},
      {{{"name", "averyveryverylong"}}, "present",
       "name: \"averyveryverylong\" is not a valid Linux interface name (max 15 chars; "
       "letters/digits/`._-` only)"},
      {{{"name", "bond0"}, {"mode", "Active-Backup"}}, "present",
       "mode: \"Active-Backup\" is not a valid bond mode (allowed: 802.3ad, active-backup, "
       "balance-alb, balance-rr, balance-tlb, balance-xor, broadcast, or 0-6)"},
      {{{"name", "bond0"}, {"mode", int64_t{4}}}, "present", "mode: expected string, got int"},
      {{{"name", "bond0"}, {"miimon", "100"}}, "present",
       "miimon: expected an integer, got string"},
      {{{"name", "bond0"}, {"miimon", 100.5}}, "present",
       "miimon: expected a whole number, got 100.5"},
      {{{"name", "bond0"}, {"miimon", int64_t{-1}}}, "present", "miimon: must be >= 0; got -1"},
      {{{"name", "bond0"}, {"members", Dynamic::List{"", "eth1"}}}, "present", "members[0]: empty"},
      {{{"name", "bond0"}, {"members", Dynamic()}}, "present",
       "members: expected a list of interface names, got <nil>"},
      {{{"name", "bond0"}, {"members", Dynamic::List{"eth:1"}}}, "present",
       "members[0]: \"eth:1\" is not a valid Linux interface name"},
      {{{"name", "bond0"}, {"members", Dynamic::List{"eth0"}}}, "absent",
       "members is only valid with state=present (absent deletes the bond; members are released "
       "automatically)"},
      {{{"name", "bond0"}, {"members", Dynamic::List{}}}, "absent", ""},
      {{{"name", "bond0"}, {"persist", "NetworkD"}}, "present", ""},
      {{{"name", "bond0"}, {"persist", "ifupdown"}}, "present",
       "persist: must be one of networkd, netplan, auto; got \"ifupdown\""},
      {{{"name", "bond0"}, {"lacp", "fast"}}, "present",
       "unknown param \"lacp\" (allowed: name, mode, members, miimon, persist, severity)"},
      {{{"name", "bond0"}}, "running", "invalid state \"running\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invalid(*m, *decl("bond", c.p, c.state)), c.want);
  }
}

TEST_F(NetdevTest, BondCreatedWithModeMiimonAndMembersAndPersisted) {
  FakeIP ip;
  auto m = bond(ip);
  auto d = decl("bond", {{"name", "bond0"},
                         {"mode", "4"},
                         {"miimon", int64_t{100}},
                         {"members", Dynamic::List{" eth0 ", "eth1"}},
                         {"persist", "networkd"}});
  auto c = m->Check(Context::Background(), *d);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->Diff, "bond bond0 not present → create; bond bond0 persist (networkd) out of date");
  ApplyReply r = m->Apply(Context::Background(), *d);
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_TRUE(r.Result->Changed);
  EXPECT_EQ(r.Result->Diff,
            "created bond bond0 mode=802.3ad members=eth0,eth1; wrote networkd persist");
  EXPECT_EQ(ip.Changes(), (std::vector<std::string>{
                              "link add bond0 type bond mode 802.3ad miimon 100",
                              "link set eth0 master bond0", "link set eth1 master bond0"}));
  EXPECT_EQ(file("/etc/systemd/network/10-qmhub-bond0.netdev"),
            std::string(kHeader) +
                "[NetDev]\nName=bond0\nKind=bond\n[Bond]\nMode=802.3ad\nMIIMonitorSec=100ms\n");
  for (const char* member : {"eth0", "eth1"}) {
    EXPECT_EQ(file(std::string("/etc/systemd/network/10-qmhub-") + member +
                   ".network.d/qmhub-bond-bond0.conf"),
              std::string(kHeader) + "[Network]\nBond=bond0\n");
  }
}

TEST_F(NetdevTest, BondExistingOnlyRewritesStaleFiles) {
  FakeIP ip(linkOf("bond0", "bond"));
  auto m = bond(ip);
  // Another mode and members than live: the bond itself is not compared.
  auto bare = decl("bond", {{"name", "bond0"}, {"mode", "1"}, {"members", Dynamic::List{"x9"}}});
  ApplyReply same = m->Apply(Context::Background(), *bare);
  ASSERT_TRUE(same.ok()) << same.Err.message();
  EXPECT_FALSE(same.Result->Changed);
  EXPECT_EQ(same.Result->Comment, "already converged");

  WriteAll(root_.path("/etc/systemd/network/10-qmhub-bond0.netdev"), "stale\n");
  auto d = decl("bond", {{"name", "bond0"}, {"persist", "networkd"}});
  ApplyReply r = m->Apply(Context::Background(), *d);
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_TRUE(r.Result->Changed);
  EXPECT_EQ(r.Result->Diff, "wrote networkd persist");
  EXPECT_TRUE(ip.Changes().empty());
  EXPECT_EQ(file("/etc/systemd/network/10-qmhub-bond0.netdev"),
            std::string(kHeader) + "[NetDev]\nName=bond0\nKind=bond\n[Bond]\nMode=balance-rr\n");
}

TEST_F(NetdevTest, OtherKindRefusedInCheckAndApply) {
  FakeIP ip(linkOf("bond0", "bridge"));
  auto m = bond(ip);
  auto d = decl("bond", {{"name", "bond0"}, {"persist", "networkd"}});
  auto c = m->Check(Context::Background(), *d);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE((*c)->Matches);
  EXPECT_EQ((*c)->Diff, "bond bond0 exists but kind is \"bridge\" (not bond) — refusing to clobber");
  ApplyReply r = m->Apply(Context::Background(), *d);
  EXPECT_EQ(r.Err.message(),
            "bond bond0 exists as kind \"bridge\"; refusing to clobber — delete it first");
  ASSERT_TRUE(r.Result.has_value());
  EXPECT_FALSE(r.Result->Success);
  EXPECT_TRUE(ip.Changes().empty());
  EXPECT_FALSE(exists("/etc/systemd/network"));

  // A plain device has no kind, and is refused the same way; "absent"
  // deletes whatever bears the name.
  FakeIP phys(linkOf("br0", ""));
  auto b = bridge(phys);
  auto c2 = b->Check(Context::Background(), *decl("bridge", {{"name", "br0"}}));
  ASSERT_TRUE(c2);
  EXPECT_EQ((*c2)->Diff, "bridge br0 exists but kind is \"\" (not bridge) — refusing to clobber");
  ApplyReply del = b->Apply(Context::Background(), *decl("bridge", {{"name", "br0"}}, "absent"));
  ASSERT_TRUE(del.ok()) << del.Err.message();
  EXPECT_EQ(del.Result->Diff, "removed bridge br0");
  EXPECT_EQ(phys.Changes(), std::vector<std::string>{"link del br0"});
}

TEST_F(NetdevTest, ReadFailures) {
  FakeIP gone("", "Device \"bond0\" does not exist.");
  auto c = bond(gone)->Check(Context::Background(), *decl("bond", {{"name", "bond0"}}));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->Diff, "bond bond0 not present → create");

  FakeIP broken("", "RTNETLINK answers: Permission denied");
  auto e = bond(broken)->Check(Context::Background(), *decl("bond", {{"name", "bond0"}}));
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message().find("Permission denied"), std::string::npos) << e.error().message();

  StandinTools none;
  auto m = netdev::NewVLAN(root_.Host(&none));
  auto n = m->Check(Context::Background(),
                    *decl("vlan", {{"name", "v1.10"}, {"parent", "v1"}, {"id", int64_t{10}}}));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "vlan: the ip (iproute2) binary was not found on PATH");
}

// A failed enslave takes the new bond away again, so the next run does
// not find a bond that matches while the member stayed outside it.
TEST_F(NetdevTest, FailedEnslaveRemovesTheNewBond) {
  FakeIP ip("[]", "", "link set eth1 master");
  auto m = bond(ip);
  auto d = decl("bond", {{"name", "bond0"}, {"members", Dynamic::List{"eth0", "eth1"}}});
  ApplyReply r = m->Apply(Context::Background(), *d);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Err.message().rfind("enslave eth1 → bond0: ", 0), 0u) << r.Err.message();
  ASSERT_TRUE(r.Result.has_value());
  EXPECT_FALSE(r.Result->Changed);
  const auto calls = ip.Changes();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "link del bond0");
}

TEST_F(NetdevTest, BondAbsent) {
  FakeIP ip(linkOf("bond0", "bond"));
  WriteAll(root_.path("/etc/systemd/network/10-qmhub-bond0.netdev"), "x\n");
  WriteAll(root_.path("/etc/systemd/network/10-qmhub-eth0.network.d/qmhub-bond-bond0.conf"), "x\n");
  auto m = bond(ip);
  auto d = decl("bond", {{"name", "bond0"}, {"persist", "networkd"}}, "absent");
  auto c = m->Check(Context::Background(), *d);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Diff, "bond bond0 present; want absent; bond bond0 persist file present; want removed");
  ApplyReply r = m->Apply(Context::Background(), *d);
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(r.Result->Diff, "removed bond bond0; removed networkd persist");
  EXPECT_FALSE(exists("/etc/systemd/network/10-qmhub-bond0.netdev"));
  EXPECT_FALSE(exists("/etc/systemd/network/10-qmhub-eth0.network.d/qmhub-bond-bond0.conf"));
}

TEST_F(NetdevTest, BondNetplanBody) {
  FakeIP ip;
  std::filesystem::create_directories(root_.path("/etc/netplan"));
  auto m = bond(ip);
  auto d = decl("bond", {{"name", "bond0"},
                         {"mode", "active-backup"},
                         {"miimon", int64_t{0}},
                         {"members", Dynamic::List{"eth0", "eth1"}},
                         {"persist", "auto"}});
  ApplyReply r = m->Apply(Context::Background(), *d);
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(r.Result->Diff,
            "created bond bond0 mode=active-backup members=eth0,eth1; wrote auto persist");
  EXPECT_EQ(ip.Changes().front(), "link add bond0 type bond mode active-backup miimon 0");
  EXPECT_EQ(file("/etc/netplan/90-qmhub-bond-bond0.yaml"),
            std::string(kHeader) +
                "network:\n  version: 2\n  bonds:\n    bond0:\n      interfaces:\n"
                "        - eth0\n        - eth1\n      parameters:\n        mode: active-backup\n"
                "        mii-monitor-interval: 0\n");
}

TEST_F(NetdevTest, BridgeParametersAndBodies) {
  FakeIP ip;
  auto m = bridge(ip);
  EXPECT_EQ(invalid(*m, *decl("bridge", {{"name", "br0"}, {"stp", "true"}})),
            "stp: expected bool, got string");
  EXPECT_EQ(invalid(*m, *decl("bridge", {{"stp", true}})), "name: required");
  EXPECT_EQ(invalid(*m, *decl("bridge", {{"name", "br0"}, {"members", Dynamic::List{"v0"}}},
                              "absent")),
            "members is only valid with state=present (absent deletes the bridge; ports are "
            "released automatically)");

  ApplyReply r = m->Apply(Context::Background(),
                          *decl("bridge", {{"name", "br0"}, {"persist", "networkd"}}));
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(r.Result->Diff, "created bridge br0 stp=false; wrote networkd persist");
  EXPECT_EQ(ip.Changes(), std::vector<std::string>{"link add br0 type bridge"});
  EXPECT_EQ(file("/etc/systemd/network/10-qmhub-br0.netdev"),
            std::string(kHeader) + "[NetDev]\nName=br0\nKind=bridge\n[Bridge]\nSTP=no\n");
  EXPECT_FALSE(exists("/etc/systemd/network/10-qmhub-v0.network.d"));

  FakeIP ip2;
  std::filesystem::create_directories(root_.path("/etc/netplan"));
  ApplyReply r2 = bridge(ip2)->Apply(
      Context::Background(), *decl("bridge", {{"name", "br1"}, {"stp", true}, {"persist", "netplan"}}));
  ASSERT_TRUE(r2.ok()) << r2.Err.message();
  EXPECT_EQ(ip2.Changes(), std::vector<std::string>{"link add br1 type bridge stp_state 1"});
  EXPECT_EQ(file("/etc/netplan/90-qmhub-bridge-br1.yaml"),
            std::string(kHeader) +
                "network:\n  version: 2\n  bridges:\n    br1:\n      parameters:\n"
                "        stp: true\n");
}

TEST_F(NetdevTest, BridgeAttachFailureRemovesTheNewBridge) {
  FakeIP ip("[]", "", "master br0");
  ApplyReply r = bridge(ip)->Apply(
      Context::Background(), *decl("bridge", {{"name", "br0"}, {"members", Dynamic::List{"v0"}}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Err.message().rfind("attach v0 → br0: ", 0), 0u) << r.Err.message();
  EXPECT_EQ(ip.Changes(), (std::vector<std::string>{"link add br0 type bridge",
                                                    "link set v0 master br0", "link del br0"}));
}

TEST_F(NetdevTest, VLANParameters) {
  FakeIP ip;
  auto m = vlan(ip);
  struct Case {
    Params p;
    std::string state;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"name", "v1.10"}, {"parent", "v1"}, {"id", " 10 "}}, "present", ""},
      {{{"name", "v1.10"}, {"parent", "v1"}, {"id", 10.0}}, "present", ""},
      {{{"name", "v1.10"}, {"parent", "v1"}, {"id", int64_t{1}}}, "present", ""},
      {{{"name", "v1.10"}, {"parent", "v1"}, {"id", int64_t{4094}}}, "present", ""},
      {{{"name", "v1.10"}, {"parent", "v1"}, {"id", int64_t{4095}}}, "present",
       "id: must be in [1, 4094]; got 4095"},
      {{{"name", "v1.10"}, {"parent", "v1"}, {"id", int64_t{0}}}, "present",
       "id: must be in [1, 4094]; got 0"},
      {{{"name", "v1.10"}, {"parent", "v1"}, {"id", "ten"}}, "present",
       "id: expected an integer, got \"ten\""},
      {{{"name", "v1.10"}, {"parent", "v1"}, {"id", 10.5}}, "present",
       "id: expected a whole number, got 10.5"},
      {{{"name", "v1.10"}, {"id", int64_t{10}}}, "present", "parent: required for state=present"},
      {{{"name", "v1.10"}, {"parent", "v:1"}, {"id", int64_t{10}}}, "present",
       "parent: \"v:1\" is not a valid Linux interface name"},
      {{{"name", "v1.10"}, {"parent", "v1"}}, "present", "id: required for state=present"},
      {{{"parent", "v1"}, {"id", int64_t{10}}}, "present", "name: required"},
      {{{"name", "v1.10"}, {"parent", "v1"}}, "absent",
       "parent is only valid with state=present (absent deletes by name)"},
      {{{"name", "v1.10"}, {"id", int64_t{0}}}, "absent",
       "id is only valid with state=present (absent deletes by name)"},
      {{{"name", "v1.10"}}, "absent", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invalid(*m, *decl("vlan", c.p, c.state)), c.want);
  }
}

TEST_F(NetdevTest, VLANCreatedAndPersisted) {
  FakeIP ip;
  auto m = vlan(ip);
  auto d = decl("vlan", {{"name", "v1.10"}, {"parent", "v1"}, {"id", " 10 "}, {"persist", "networkd"}});
  auto c = m->Check(Context::Background(), *d);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->Diff,
            "vlan v1.10 not present → create (parent=v1 id=10); vlan v1.10 persist (networkd) out "
            "of date");
  ApplyReply r = m->Apply(Context::Background(), *d);
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(r.Result->Diff, "created vlan v1.10 (parent=v1 id=10); wrote networkd persist");
  EXPECT_EQ(ip.Changes(),
            std::vector<std::string>{"link add link v1 name v1.10 type vlan id 10"});
  EXPECT_EQ(file("/etc/systemd/network/10-qmhub-v1.10.netdev"),
            std::string(kHeader) + "[NetDev]\nName=v1.10\nKind=vlan\n[VLAN]\nId=10\n");
  EXPECT_EQ(file("/etc/systemd/network/10-qmhub-v1.network.d/qmhub-vlan-v1.10.conf"),
            std::string(kHeader) + "[Network]\nVLAN=v1.10\n");

  FakeIP ip2;
  std::filesystem::create_directories(root_.path("/etc/netplan"));
  auto d2 = decl("vlan", {{"name", "v1.10"}, {"parent", "v1"}, {"id", int64_t{10}}, {"persist", "netplan"}});
  ApplyReply r2 = vlan(ip2)->Apply(Context::Background(), *d2);
  ASSERT_TRUE(r2.ok()) << r2.Err.message();
  EXPECT_EQ(file("/etc/netplan/90-qmhub-vlan-v1.10.yaml"),
            std::string(kHeader) +
                "network:\n  version: 2\n  vlans:\n    v1.10:\n      id: 10\n      link: v1\n");

  FakeIP live(linkOf("v1.10", "vlan"));
  ApplyReply again = vlan(live)->Apply(
      Context::Background(), *decl("vlan", {{"name", "v1.10"}, {"parent", "v7"}, {"id", int64_t{99}}}));
  ASSERT_TRUE(again.ok()) << again.Err.message();
  EXPECT_EQ(again.Result->Comment, "already converged");
}

// Every state and parameter of the three is documented, and nothing else.
TEST_F(NetdevTest, DocsNameStatesAndKeys) {
  FakeIP ip;
  const std::vector<std::pair<std::unique_ptr<Module>, std::vector<std::string>>> mods = [&] {
    std::vector<std::pair<std::unique_ptr<Module>, std::vector<std::string>>> v;
    v.emplace_back(bond(ip), std::vector<std::string>{"name", "mode", "members", "miimon", "persist"});
    v.emplace_back(bridge(ip), std::vector<std::string>{"name", "members", "stp", "persist"});
    v.emplace_back(vlan(ip), std::vector<std::string>{"name", "parent", "id", "persist"});
    return v;
  }();
  for (const auto& [m, keys] : mods) {
    auto doc = netdev::Doc(*m);
    ASSERT_TRUE(doc.has_value()) << m->Name();
    EXPECT_EQ(doc->Category, "Network (base)");
    ASSERT_EQ(doc->States.size(), 2u);
    EXPECT_EQ(doc->States[0].Name, "present");
    EXPECT_EQ(doc->States[1].Name, "absent");
    std::vector<std::string> documented;
    for (const auto& p : doc->Params) documented.push_back(p.Name);
    EXPECT_EQ(documented, keys) << m->Name();
    EXPECT_EQ(doc->Examples.size(), 3u) << m->Name();
  }
  // Each example passes the validator as it stands.
  testing::ExpectExamplesValidate("bond", [&] { return bond(ip); }, *netdev::Doc(*bond(ip)));
  testing::ExpectExamplesValidate("bridge", [&] { return bridge(ip); }, *netdev::Doc(*bridge(ip)));
  testing::ExpectExamplesValidate("vlan", [&] { return vlan(ip); }, *netdev::Doc(*vlan(ip)));
}

}  // namespace
}  // namespace qmhub::statemgmt
