// The bond, bridge and vlan modules against the kernel, inside the network
// namespace of in_namespaces.sh (never the machine's own links): a veth pair
// v0/v1 is made for each test and the real `ip` does the work. Bonds and
// VLANs need kernel drivers that many build machines lack; those tests say
// so and skip there. The StateService runs the bridge module end to end.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "audit/auditor.h"
#include "grpcserver/server.h"
#include "quillmar/hub/v1/state.grpc.pb.h"
#include "statemgmt/grpc_service.h"
#include "statemgmt/host_testing.h"
#include "statemgmt/modules/host/runner.h"
#include "statemgmt/modules/netdev/netdev.h"
#include "statemgmt/modules/stdlib.h"
#include "statemgmt/netns_testing.h"
#include "statemgmt/storage_service.h"

namespace qmhub::statemgmt {
namespace {

namespace v1 = ::quillmar::hub::v1;
using testing::Ip;
using testing::ReadAll;
using testing::TempDir;
using testing::TempRoot;

class NetnsTest : public testing::VethPairTest {
 protected:
  void TearDown() override {
    for (const char* l : {"br0", "bond0", "v0.10"}) Ip({"link", "del", l});
    VethPairTest::TearDown();
  }
  // Whether the kernel makes a link of this kind here; *why says why not.
  bool kernelMakes(const std::string& kind, std::vector<std::string> add, std::string* why) {
    bool ok = false;
    std::string out = Ip(add, &ok);
    if (!ok) {
      *why = "no " + kind + " support in this kernel: " + out;
      return false;
    }
    Ip({"link", "del", add[2] == "link" ? add[4] : add[2]});
    return true;
  }
  std::string masterOf(const std::string& dev) {
    const std::string shown = Ip({"-d", "-j", "link", "show", "dev", dev});
    const size_t at = shown.find("\"master\":\"");
    if (at == std::string::npos) return "";
    const size_t from = at + 10;
    return shown.substr(from, shown.find('"', from) - from);
  }
};

TEST_F(NetnsTest, BridgeWithAPort) {
  auto m = netdev::NewBridge(root_.Host());
  auto d = decl("bridge", {{"name", "br0"}, {"members", Dynamic::List{"v0"}}});
  StateResult r = apply(*m, *d);
  EXPECT_TRUE(r.Changed);
  EXPECT_EQ(r.Diff, "created bridge br0 stp=false members=v0");
  EXPECT_EQ(masterOf("v0"), "br0");
  StateResult again = apply(*m, *d);
  EXPECT_FALSE(again.Changed);
  EXPECT_EQ(again.Comment, "already converged");

  // STP off and one port live: a declaration with STP and other ports matches.
  auto other = decl("bridge", {{"name", "br0"}, {"stp", true}, {"members", Dynamic::List{"v1"}}});
  auto c = m->Check(Context::Background(), *other);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE((*c)->Matches) << (*c)->Diff;

  // A bond module finds a bridge under its name and leaves it.
  auto b = netdev::NewBond(root_.Host());
  auto bc = b->Check(Context::Background(), *decl("bond", {{"name", "br0"}}));
  ASSERT_TRUE(bc) << bc.error().message();
  EXPECT_EQ((*bc)->Diff, "bond br0 exists but kind is \"bridge\" (not bond) — refusing to clobber");

  StateResult gone = apply(*m, *decl("bridge", {{"name", "br0"}}, "absent"));
  EXPECT_EQ(gone.Diff, "removed bridge br0");
  EXPECT_EQ(masterOf("v0"), "");
}

TEST_F(NetnsTest, BondWhereTheKernelHasIt) {
  std::string why;
  if (!kernelMakes("bonding", {"link", "add", "bond0", "type", "bond"}, &why)) GTEST_SKIP() << why;
  auto m = netdev::NewBond(root_.Host());
  auto d = decl("bond", {{"name", "bond0"}, {"mode", "1"}, {"miimon", int64_t{100}},
                         {"members", Dynamic::List{"v0"}}});
  StateResult r = apply(*m, *d);
  EXPECT_EQ(r.Diff, "created bond bond0 mode=active-backup members=v0");
  EXPECT_EQ(masterOf("v0"), "bond0");
  EXPECT_EQ(apply(*m, *d).Comment, "already converged");
}

TEST_F(NetnsTest, VLANWhereTheKernelHasIt) {
  std::string why;
  if (!kernelMakes("802.1Q", {"link", "add", "link", "v0", "name", "v0.10", "type", "vlan", "id", "10"},
                   &why)) {
    GTEST_SKIP() << why;
  }
  auto m = netdev::NewVLAN(root_.Host());
  auto d = decl("vlan", {{"name", "v0.10"}, {"parent", "v0"}, {"id", int64_t{10}}});
  EXPECT_EQ(apply(*m, *d).Diff, "created vlan v0.10 (parent=v0 id=10)");
  EXPECT_EQ(apply(*m, *d).Comment, "already converged");
  EXPECT_EQ(apply(*m, *decl("vlan", {{"name", "v0.10"}}, "absent")).Diff, "removed vlan v0.10");
}

// ---- end to end ----

using NetnsServiceTest = testing::OverTheService<NetnsTest>;

TEST_F(NetnsServiceTest, BridgeOverTheService) {
  std::shared_ptr<const host::Host> h = root_.Host();
  Start({{"bridge", [h] { return netdev::NewBridge(h); }}});
  const std::string yaml =
      "bridge: {br0: {state: present, name: br0, members: [v0], persist: networkd}}\n";
  auto first = Apply(yaml);
  EXPECT_EQ(first.outcome(), v1::STATE_RUN_OUTCOME_CHANGED) << first.error_message();
  EXPECT_EQ(masterOf("v0"), "br0");
  EXPECT_TRUE(std::filesystem::exists(root_.path("/etc/systemd/network/10-qmhub-br0.netdev")));
  EXPECT_EQ(ReadAll(root_.path("/etc/systemd/network/10-qmhub-v0.network.d/qmhub-bridge-br0.conf")),
            "# Managed by quillmar-hub. Do not edit.\n[Network]\nBridge=br0\n");
  auto second = Apply(yaml);
  EXPECT_EQ(second.outcome(), v1::STATE_RUN_OUTCOME_UNCHANGED) << second.error_message();
}

}  // namespace
}  // namespace qmhub::statemgmt
