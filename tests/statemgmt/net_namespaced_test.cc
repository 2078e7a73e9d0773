// The network and route modules against the kernel, inside the network
// namespace of in_namespaces.sh (never the machine's own links and routes):
// a veth pair v0/v1 is made for each test and the real `ip` does the work.
// Kernels without veth skip with the reason. The StateService runs the
// modules end to end over a listener on the namespace's loopback.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "audit/auditor.h"
#include "grpcserver/server.h"
#include "quillmar/hub/v1/state.grpc.pb.h"
#include "statemgmt/grpc_service.h"
#include "statemgmt/host_testing.h"
#include "statemgmt/modules/host/runner.h"
#include "statemgmt/modules/nettool/nettool.h"
#include "statemgmt/modules/network/network.h"
#include "statemgmt/modules/route/route.h"
#include "statemgmt/modules/skel/skel.h"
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
using testing::WriteAll;

// v0 starts with 10.0.0.1/16, v1 up.
class NetnsTest : public testing::VethPairTest {
 protected:
  void SetUp() override {
    VethPairTest::SetUp();
    if (IsSkipped()) return;
    Ip({"addr", "add", "10.0.0.1/16", "dev", "v0"});
    Ip({"link", "set", "v1", "up"});
  }
};

TEST_F(NetnsTest, AddressesReplacedLinkLocalKept) {
  Ip({"link", "set", "v0", "up"});
  auto m = network::New(root_.Host());
  auto d = decl("network", {{"interface", "v0"}, {"addresses", Dynamic::List{"10.0.0.1/24"}}});
  EXPECT_EQ(check(*m, *d).Diff, "addr +10.0.0.1/24; addr -10.0.0.1/16");
  StateResult r = apply(*m, *d);
  EXPECT_TRUE(r.Changed);
  EXPECT_EQ(r.Diff, "addr +10.0.0.1/24; addr -10.0.0.1/16");
  const std::string shown = Ip({"-j", "addr", "show", "dev", "v0"});
  EXPECT_NE(shown.find("\"local\":\"10.0.0.1\",\"prefixlen\":24"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("\"prefixlen\":16"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"local\":\"fe80::"), std::string::npos) << shown;
  EXPECT_TRUE(check(*m, *d).Matches);
}

TEST_F(NetnsTest, LinkUpAndMtu) {
  auto m = network::New(root_.Host());
  auto up = decl("network", {{"interface", "v0"}, {"up", true}});
  EXPECT_EQ(check(*m, *up).Diff, "link down → up");
  EXPECT_EQ(apply(*m, *up).Diff, "link down → up");
  EXPECT_TRUE(check(*m, *up).Matches);

  auto mtu = decl("network", {{"interface", "v0"}, {"mtu", " 9000 "}});
  EXPECT_EQ(apply(*m, *mtu).Diff, "mtu 1500 → 9000");
  EXPECT_NE(Ip({"-j", "link", "show", "dev", "v0"}).find("\"mtu\":9000"), std::string::npos);
}

TEST_F(NetnsTest, UnknownInterface) {
  auto m = network::New(root_.Host());
  auto c = m->Check(Context::Background(),
                    *decl("network", {{"interface", "nosuch0"}, {"up", true}}));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "network: interface not found: nosuch0");
}

TEST_F(NetnsTest, NetworkdFileWrittenOnce) {
  auto m = network::New(root_.Host());
  auto d = decl("network", {{"interface", "v0"},
                            {"addresses", Dynamic::List{"10.0.0.1/24"}},
                            {"persist", "networkd"}});
  StateResult r = apply(*m, *d);
  EXPECT_EQ(r.Diff, "addr +10.0.0.1/24; addr -10.0.0.1/16; persist(networkd) written");
  EXPECT_EQ(ReadAll(root_.path("/etc/systemd/network/10-qmhub-v0.network")),
            "# Managed by quillmar-hub (network module). Do not edit.\n[Match]\nName=v0\n\n"
            "[Network]\nAddress=10.0.0.1/24\n");
  r = apply(*m, *d);
  EXPECT_FALSE(r.Changed);
  EXPECT_EQ(r.Comment, "already converged");
}

TEST_F(NetnsTest, RoutePresentAndAbsentInMainAndNumberedTables) {
  Ip({"link", "set", "v0", "up"});
  auto m = route::New(root_.Host());
  auto d = decl("route", {{"destination", "10.8.0.0/24"}, {"interface", "v0"}});
  EXPECT_EQ(check(*m, *d).Diff, "route 10.8.0.0/24 not present → add");
  EXPECT_EQ(apply(*m, *d).Diff, "added route 10.8.0.0/24 (dev v0)");
  EXPECT_NE(Ip({"-j", "route", "show", "table", "main", "exact", "10.8.0.0/24"})
                .find("\"dst\":\"10.8.0.0/24\""),
            std::string::npos);
  EXPECT_EQ(apply(*m, *d).Comment, "already converged");

  auto t100 =
      decl("route", {{"destination", "10.8.0.0/24"}, {"interface", "v0"}, {"table", 100}});
  EXPECT_EQ(check(*m, *t100).Diff, "route 10.8.0.0/24 table 100 not present → add");
  EXPECT_EQ(apply(*m, *t100).Diff, "added route 10.8.0.0/24 table 100 (dev v0)");
  EXPECT_NE(Ip({"-j", "route", "show", "table", "100"}).find("10.8.0.0/24"), std::string::npos);

  auto gone = decl("route", {{"destination", "10.8.0.0/24"}, {"interface", "v0"}}, "absent");
  EXPECT_EQ(apply(*m, *gone).Diff, "removed route 10.8.0.0/24 (dev v0)");
  EXPECT_EQ(Ip({"-j", "route", "show", "table", "main", "exact", "10.8.0.0/24"}), "[]\n");
  EXPECT_EQ(apply(*m, *gone).Comment, "already converged");
  // The numbered table kept its route.
  EXPECT_NE(Ip({"-j", "route", "show", "table", "100"}).find("10.8.0.0/24"), std::string::npos);
  auto gone100 = decl(
      "route", {{"destination", "10.8.0.0/24"}, {"interface", "v0"}, {"table", "100"}}, "absent");
  EXPECT_EQ(apply(*m, *gone100).Diff, "removed route 10.8.0.0/24 table 100 (dev v0)");
}

TEST_F(NetnsTest, RouteGatewayReplacedInPlace) {
  Ip({"addr", "add", "10.0.0.1/24", "dev", "v0"});
  Ip({"link", "set", "v0", "up"});
  Ip({"route", "replace", "10.8.0.0/24", "via", "10.0.0.2", "dev", "v0"});
  auto m = route::New(root_.Host());
  // Naming only the interface matches the live route through it.
  EXPECT_TRUE(check(*m, *decl("route", {{"destination", "10.8.0.0/24"}, {"interface", "v0"}}))
                  .Matches);
  auto d = decl("route", {{"destination", "10.8.0.0/24"}, {"gateway", "10.0.0.3"}});
  EXPECT_EQ(check(*m, *d).Diff, "route 10.8.0.0/24 differs: via 10.0.0.2 dev v0 → via 10.0.0.3");
  EXPECT_EQ(apply(*m, *d).Diff, "replaced route 10.8.0.0/24: via 10.0.0.2 dev v0 → via 10.0.0.3");
  EXPECT_NE(Ip({"-j", "route", "show", "exact", "10.8.0.0/24"}).find("\"gateway\":\"10.0.0.3\""),
            std::string::npos);
}

TEST_F(NetnsTest, LinkWithItsKind) {
  nettool::IP tool(host::SystemHost(), skel::kErrNoIPBond);
  auto l = nettool::GetLink(Context::Background(), tool, "v0");
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_TRUE(l->has_value());
  EXPECT_EQ((*l)->Name, "v0");
  EXPECT_EQ((*l)->Kind, "veth");
  EXPECT_FALSE((*l)->Up);
  auto none = nettool::GetLink(Context::Background(), tool, "nosuch0");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());
}

// ---- end to end ----

using NetnsServiceTest = testing::OverTheService<NetnsTest>;

TEST_F(NetnsServiceTest, NetworkOverTheService) {
  std::shared_ptr<const host::Host> h = root_.Host();
  Start({{"network", [h] { return network::New(h); }}});
  const std::string yaml =
      "network: {v0: {state: present, interface: v0, addresses: [10.0.0.1/24], persist: "
      "networkd}}\n";
  auto first = Apply(yaml);
  EXPECT_EQ(first.outcome(), v1::STATE_RUN_OUTCOME_CHANGED) << first.error_message();
  EXPECT_EQ(ReadAll(root_.path("/etc/systemd/network/10-qmhub-v0.network")),
            "# Managed by quillmar-hub (network module). Do not edit.\n[Match]\nName=v0\n\n"
            "[Network]\nAddress=10.0.0.1/24\n");
  auto second = Apply(yaml);
  EXPECT_EQ(second.outcome(), v1::STATE_RUN_OUTCOME_UNCHANGED) << second.error_message();
}

TEST_F(NetnsServiceTest, RouteOverTheService) {
  Ip({"link", "set", "v0", "up"});
  std::shared_ptr<const host::Host> h = root_.Host();
  Start({{"route", [h] { return route::New(h); }}});
  const std::string yaml =
      "route: {r1: {state: present, destination: 10.8.0.0/24, interface: v0, persist: "
      "networkd}}\n";
  auto first = Apply(yaml);
  EXPECT_EQ(first.outcome(), v1::STATE_RUN_OUTCOME_CHANGED) << first.error_message();
  EXPECT_NE(Ip({"-j", "route", "show", "exact", "10.8.0.0/24"}).find("10.8.0.0/24"),
            std::string::npos);
  EXPECT_EQ(ReadAll(root_.path(
                "/etc/systemd/network/10-qmhub-v0.network.d/10-8-0-0_24-main.conf")),
            "# Managed by quillmar-hub (route module). Do not edit.\n[Route]\n"
            "Destination=10.8.0.0/24\n");
  auto second = Apply(yaml);
  EXPECT_EQ(second.outcome(), v1::STATE_RUN_OUTCOME_UNCHANGED) << second.error_message();
}

}  // namespace
}  // namespace qmhub::statemgmt
