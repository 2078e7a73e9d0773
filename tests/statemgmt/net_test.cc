// The boot-persistence writer over a temporary root, the ip seam and the
// network module over stand-in `ip` tools: texts, parsing of odd answers,
// rendered files. The kernel is never touched here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "statemgmt/host_testing.h"
#include "statemgmt/example_validation.h"
#include "statemgmt/modules/netpersist/netpersist.h"
#include "statemgmt/modules/network/network.h"
#include "statemgmt/modules/nettool/nettool.h"
#include "statemgmt/modules/route/route.h"

namespace qmhub::statemgmt {
namespace {

using testing::ReadAll;
using testing::StandinTools;
using testing::TempRoot;
using testing::ToolAnswer;
using testing::WriteAll;
namespace fs = std::filesystem;

// ---- the boot-persistence writer ----

TEST(NetpersistTest, PathsUnderTheRoot) {
  TempRoot root;
  netpersist::Layout at(*root.Host());
  EXPECT_EQ(at.NetplanPath("eth0"), root.path("/etc/netplan/90-qmhub-eth0.yaml"));
  EXPECT_EQ(at.NetplanDevicePath("bond", "bond0"),
            root.path("/etc/netplan/90-qmhub-bond-bond0.yaml"));
  EXPECT_EQ(at.NetworkPath("eth0"), root.path("/etc/systemd/network/10-qmhub-eth0.network"));
  EXPECT_EQ(at.NetdevPath("bond0"), root.path("/etc/systemd/network/10-qmhub-bond0.netdev"));
  netpersist::NetdevPersist plan{.Backend = "networkd", .Kind = "bond", .Name = "bond0"};
  EXPECT_EQ(at.NetworkDropinPath("eth0", plan.DropinSlug()),
            root.path("/etc/systemd/network/10-qmhub-eth0.network.d/qmhub-bond-bond0.conf"));
}

TEST(NetpersistTest, DetectBackend) {
  TempRoot root;
  netpersist::Layout at(root.root());
  EXPECT_EQ(netpersist::DetectBackend(at), "networkd");  // missing
  WriteAll(root.path("/etc/netplan"), "not a directory");
  EXPECT_EQ(netpersist::DetectBackend(at), "networkd");
  fs::remove(root.path("/etc/netplan"));
  fs::create_directories(root.path("/etc/netplan"));
  EXPECT_EQ(netpersist::DetectBackend(at), "netplan");
  EXPECT_TRUE(netpersist::ValidBackend("auto"));
  EXPECT_FALSE(netpersist::ValidBackend("ifupdown"));
}

TEST(NetpersistTest, WriteDriftAndRemove) {
  TempRoot root;
  netpersist::Layout at(root.root());
  const std::string path = at.NetworkPath("eth0");
  const std::string body = netpersist::MinimalBase("eth0");
  EXPECT_EQ(body, "# Managed by quillmar-hub. Do not edit.\n[Match]\nName=eth0\n");

  auto missing = netpersist::Read(path);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(missing->present);
  EXPECT_TRUE(*netpersist::FileDrift(path, body));

  ASSERT_TRUE(netpersist::Write(path, body));
  struct stat st {};
  ASSERT_EQ(::stat(at.NetworkdDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(fs::exists(path + ".qmhub.tmp"));
  EXPECT_FALSE(*netpersist::FileDrift(path, body));

  // The final line feed counts.
  WriteAll(path, body.substr(0, body.size() - 1));
  EXPECT_TRUE(*netpersist::FileDrift(path, body));

  EXPECT_TRUE(netpersist::Remove(path));
  EXPECT_TRUE(netpersist::Remove(path));  // already gone
  EXPECT_TRUE(netpersist::RemoveMatching(at.NetworkdDir() + "/nothing-*.conf"));
}

TEST(NetpersistTest, NetdevPlanOverNetworkd) {
  TempRoot root;
  netpersist::Layout at(root.root());
  netpersist::NetdevPersist plan{
      .Backend = "networkd",
      .Kind = "bond",
      .Name = "bond0",
      .NetdevBody = netpersist::RenderNetdev("bond0", "bond", "[Bond]\nMode=active-backup\n"),
      .Enslaves = {{"eth0", netpersist::RenderEnslave("Bond", "bond0")},
                   {"eth1", netpersist::RenderEnslave("Bond", "bond0")}},
      .NetplanBody = ""};
  // eth1 already has a full body of its own, which stays as it is.
  const std::string eth1Body = "# mine\n[Match]\nName=eth1\n[Network]\nAddress=10.1.0.1/24\n";
  WriteAll(at.NetworkPath("eth1"), eth1Body);

  EXPECT_TRUE(*plan.PresentDrift(at));
  ASSERT_TRUE(plan.Write(at));
  EXPECT_FALSE(*plan.PresentDrift(at));
  EXPECT_EQ(ReadAll(at.NetworkPath("eth0")), netpersist::MinimalBase("eth0"));
  EXPECT_EQ(ReadAll(at.NetworkPath("eth1")), eth1Body);
  EXPECT_EQ(ReadAll(at.NetdevPath("bond0")),
            "# Managed by quillmar-hub. Do not edit.\n[NetDev]\nName=bond0\nKind=bond\n"
            "[Bond]\nMode=active-backup\n");
  EXPECT_EQ(ReadAll(at.NetworkDropinPath("eth0", "qmhub-bond-bond0")),
            "# Managed by quillmar-hub. Do not edit.\n[Network]\nBond=bond0\n");

  // eth1 leaves the plan; its drop-in is still a leftover of the device.
  plan.Enslaves.pop_back();
  ASSERT_TRUE(plan.Remove(at));
  WriteAll(at.NetworkDropinPath("eth1", "qmhub-bond-bond0"), "stale\n");
  EXPECT_TRUE(*plan.AbsentDrift(at));
  ASSERT_TRUE(plan.Remove(at));
  EXPECT_FALSE(*plan.AbsentDrift(at));
  EXPECT_FALSE(fs::exists(at.NetworkDropinPath("eth1", "qmhub-bond-bond0")));
  // Stubs and the drop-in directories stay.
  EXPECT_TRUE(fs::exists(at.NetworkPath("eth0")));
  EXPECT_TRUE(fs::is_directory(at.NetworkdDir() + "/10-qmhub-eth1.network.d"));
}

TEST(NetpersistTest, PlanNeedsAResolvedBackend) {
  TempRoot root;
  netpersist::Layout at(root.root());
  for (std::string word : {"auto", ""}) {
    netpersist::NetdevPersist plan{.Backend = word, .Kind = "bond", .Name = "bond0"};
    const std::string want = "unsupported persist backend \"" + word + "\"";
    EXPECT_EQ(plan.PresentDrift(at).error().message(), want);
    EXPECT_EQ(plan.Write(at).error().message(), want);
    EXPECT_EQ(plan.AbsentDrift(at).error().message(), want);
    EXPECT_EQ(plan.Remove(at).error().message(), want);
  }
}

// ---- the ip seam ----

TEST(NettoolTest, CanonicalAddresses) {
  struct Case {
    std::string in;
    bool bare;
    std::string want;  // empty: refused
  } cases[] = {
      {"10.0.0.5/24", false, "10.0.0.5/24"},
      {"2001:DB8:0:0:0:0:0:1/64", false, "2001:db8::1/64"},
      {"2001:db8:0:1:0:0:0:1/64", false, "2001:db8:0:1::1/64"},
      {"fe80::1%eth0/64", false, ""},
      {"10.0.0.5", false, ""},
      {"10.0.0.5", true, "10.0.0.5/32"},
      {"2001:db8::", true, "2001:db8::/128"},
      {"10.0.0.5/33", false, ""},
      {"10.0.0.5/", false, ""},
      {"default", true, ""},
  };
  for (const auto& c : cases) {
    auto got = nettool::CanonicalCIDR(c.in, c.bare);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_TRUE(nettool::IsLinkLocal("fe80::1/64"));
  EXPECT_TRUE(nettool::IsLinkLocal("169.254.3.4/16"));
  EXPECT_FALSE(nettool::IsLinkLocal("10.0.0.1/8"));
  EXPECT_FALSE(nettool::IsLinkLocal("nonsense"));
}

TEST(NettoolTest, OddAnswersAreErrors) {
  const std::string deep(100000, '[');
  for (const std::string& text : {std::string("[{\"ifname\": \"v0\""), std::string("{}"),
                                  std::string("\"x\""), deep, deep + std::string(100000, ']'),
                                  std::string("[3]")}) {
    EXPECT_FALSE(nettool::FirstElement(text)) << text.substr(0, 40);
  }
  auto empty = nettool::FirstElement("[]");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
}

// The two modules' usage examples pass the validator as they stand.
TEST(NetDocsTest, EveryExampleValidates) {
  auto net = network::New();
  ASSERT_NE(dynamic_cast<network::NetworkModule*>(net.get()), nullptr);
  testing::ExpectExamplesValidate("network", [] { return network::New(); },
                                  dynamic_cast<network::NetworkModule&>(*net).Doc());
  auto route = route::New();
  ASSERT_NE(dynamic_cast<route::RouteModule*>(route.get()), nullptr);
  testing::ExpectExamplesValidate("route", [] { return route::New(); },
                                  dynamic_cast<route::RouteModule&>(*route).Doc());
}

// ---- the network module over stand-in tools ----

DeclarationPtr iface(Params p, std::string state = "present") {
  return NewDeclaration("network", "lan", std::move(state), std::move(p));
}

constexpr const char* kV0 =
    R"([{"ifindex":2,"ifname":"v0","flags":["BROADCAST","UP","LOWER_UP"],"mtu":1500,)"
    R"("addr_info":[{"family":"inet","local":"10.0.0.1","prefixlen":16},)"
    R"({"family":"inet6","local":"fe80::1","prefixlen":64,"scope":"link"}]}])";

TEST(NetworkModuleTest, ParameterTexts) {
  struct Case {
    Params params;
    std::string state;
    std::string want;
  } cases[] = {
      {{{"interface", "v0"}, {"mtu", 67}}, "present", "mtu: must be in [68, 65535]; got 67"},
      {{{"interface", "v0"}, {"mtu", 65536}}, "present", "mtu: must be in [68, 65535]; got 65536"},
      {{{"interface", "v0"}, {"mtu", 1500.5}},
       "present",
       "mtu: expected a whole number, got 1500.5"},
      {{{"interface", "v0"}, {"up", true}},
       "absent",
       "state must be \"present\" (got \"absent\") — interface removal is not supported in v1.0"},
      {{{"interface", "v0"}, {"up", true}, {"persist", "networkd"}},
       "present",
       "persist requires addresses or mtu (up is runtime-only and is not rendered to the "
       "persistent file)"},
      {{{"interface", "v0"}, {"mtu", 1500}, {"persist", "ifupdown"}},
       "present",
       "persist: must be one of networkd, netplan, auto; got \"ifupdown\""},
      {{{"interface", "v0"}}, "present",
       "at least one of addresses / mtu / up must be set — a bare `interface:` declaration is "
       "a no-op"},
      {{{"interface", "this-name-is-too-long"}, {"up", true}},
       "present",
       "interface: \"this-name-is-too-long\" is not a valid Linux interface name (max 15 chars; "
       "letters/digits/`._-` only)"},
      {{{"up", true}}, "present", "interface: required"},
      {{{"interface", "v0"}, {"addresses", "10.0.0.1/24"}},
       "present",
       "addresses: expected a list of CIDR strings, got string"},
      {{{"interface", "v0"}, {"addresses", Dynamic::List{"10.0.0.1/24", 7}}},
       "present",
       "addresses: element 1: expected string, got int"},
      {{{"interface", "v0"}, {"iface", "x"}},
       "present",
       "unknown param \"iface\" (allowed: interface, addresses, mtu, up, persist, severity)"},
  };
  auto m = network::New(TempRoot().Host());
  auto* v = dynamic_cast<ValidatableModule*>(m.get());
  ASSERT_NE(v, nullptr);
  for (const auto& c : cases) {
    auto st = v->Validate(*iface(c.params, c.state));
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
  auto bad = v->Validate(*iface({{"interface", "v0"}, {"addresses", Dynamic::List{"10.0.0"}}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("addresses: element 0 (\"10.0.0\"): not a CIDR (", 0), 0u)
      << bad.error().message();

  auto p = network::parsed(
      iface({{"interface", " v0 "}, {"mtu", " 9000 "}, {"persist", " NetPlan "},
             {"addresses", Dynamic::List{" 2001:DB8::1/64 "}}})
          .get());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Interface, "v0");
  EXPECT_EQ(p->MTU, 9000);
  EXPECT_EQ(p->Persist, "netplan");
  EXPECT_EQ(p->Addresses, std::vector<std::string>{"2001:db8::1/64"});
}

TEST(NetworkModuleTest, CheckOverAStandinIp) {
  TempRoot root;
  StandinTools tools;
  tools.Add("ip", ToolAnswer{.out = kV0});
  auto m = network::New(root.Host(&tools));
  auto c = m->Check(Context::Background(),
                    *iface({{"interface", "v0"},
                            {"addresses", Dynamic::List{"10.0.0.1/24"}},
                            {"mtu", 9000},
                            {"up", false}}));
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(c->has_value());
  EXPECT_FALSE((*c)->Matches);
  EXPECT_EQ((*c)->Diff, "mtu 1500 → 9000; addr +10.0.0.1/24; addr -10.0.0.1/16; link up → down");
  EXPECT_EQ(tools.Calls("ip").at(0).args,
            (std::vector<std::string>{"-j", "addr", "show", "dev", "v0"}));
}

TEST(NetworkModuleTest, OddIpAnswers) {
  const Params decl{{"interface", "v0"}, {"up", true}};
  struct Case {
    ToolAnswer answer;
    std::string wantPrefix;
  } cases[] = {
      {{.out = "[{\"ifname\": \"v0\", \"flags\": [\"UP\""}, "parse `ip -j addr show dev v0`: "},
      {{.out = "{\"ifname\": \"v0\"}"}, "parse `ip -j addr show dev v0`: "},
      {{.out = std::string(100000, '[')}, "parse `ip -j addr show dev v0`: "},
      {{.out = "[{\"ifname\": \"v0\", \"mtu\": \"big\"}]"},
       "parse `ip -j addr show dev v0`: mtu: expected integer"},
      {{.out = "[]"}, "network: interface not found: v0"},
      {{.err = "Cannot find device \"v0\"", .exit_code = 1}, "network: interface not found: v0"},
      {{.err = "Device \"v0\" does not exist.", .exit_code = 1},
       "network: interface not found: v0"},
      {{.err = "RTNETLINK answers: Operation not permitted", .exit_code = 2}, ""},
  };
  for (const auto& c : cases) {
    TempRoot root;
    StandinTools tools;
    tools.Add("ip", c.answer);
    auto m = network::New(root.Host(&tools));
    auto got = m->Check(Context::Background(), *iface(decl));
    ASSERT_FALSE(got) << c.wantPrefix;
    EXPECT_EQ(got.error().message().rfind(c.wantPrefix, 0), 0u) << got.error().message();
    if (c.wantPrefix.rfind("network: interface", 0) == 0) {
      EXPECT_TRUE(Is(got.error(), network::kErrInterfaceNotFound));
    }
  }
}

TEST(NetworkModuleTest, MissingIp) {
  TempRoot root;
  StandinTools tools;  // no ip on the path
  auto m = network::New(root.Host(&tools));
  auto got = m->Check(Context::Background(), *iface({{"interface", "v0"}, {"up", true}}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "network: the ip (iproute2) binary was not found on PATH");
}

TEST(NetworkModuleTest, RenderedFiles) {
  auto p = network::parsed(iface({{"interface", "v0"},
                                  {"addresses", Dynamic::List{"10.0.0.2/24", "10.0.0.1/24"}},
                                  {"mtu", 9000}})
                               .get());
  ASSERT_TRUE(p);
  EXPECT_EQ(network::renderNetworkd(*p),
            "# Managed by quillmar-hub (network module). Do not edit.\n[Match]\nName=v0\n\n"
            "[Network]\nAddress=10.0.0.1/24\nAddress=10.0.0.2/24\n\n[Link]\nMTUBytes=9000\n");
  EXPECT_EQ(network::renderNetplan(*p),
            "# Managed by quillmar-hub (network module). Do not edit.\nnetwork:\n  version: 2\n"
            "  ethernets:\n    v0:\n      addresses:\n        - 10.0.0.1/24\n"
            "        - 10.0.0.2/24\n      mtu: 9000\n");
  auto empty = network::parsed(
      iface({{"interface", "v0"}, {"addresses", Dynamic::List{}}}).get());
  ASSERT_TRUE(empty);
  EXPECT_EQ(network::renderNetworkd(*empty),
            "# Managed by quillmar-hub (network module). Do not edit.\n[Match]\nName=v0\n\n"
            "[Network]\n");
}

TEST(NetworkModuleTest, AutoPersistWritesNetworkdWithoutNetplanDir) {
  TempRoot root;
  StandinTools tools;
  tools.Add("ip", ToolAnswer{
                      .out = R"([{"ifname":"v0","flags":["UP"],"mtu":1500,"addr_info":[]}])"});
  auto m = network::New(root.Host(&tools));
  auto decl = iface({{"interface", "v0"}, {"mtu", 1500}, {"persist", "auto"}});
  auto c = m->Check(Context::Background(), *decl);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->Diff, "persist(networkd) file out of date");
  ApplyReply r = m->Apply(Context::Background(), *decl);
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(r.Result->Diff, "persist(networkd) written");
  EXPECT_EQ(ReadAll(root.path("/etc/systemd/network/10-qmhub-v0.network")),
            "# Managed by quillmar-hub (network module). Do not edit.\n[Match]\nName=v0\n\n"
            "[Link]\nMTUBytes=1500\n");
  r = m->Apply(Context::Background(), *decl);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.Result->Changed);
  EXPECT_EQ(r.Result->Comment, "already converged");
}

// ---- the route module over stand-in tools ----

DeclarationPtr rt(Params p, std::string state = "present") {
  return NewDeclaration("route", "r1", std::move(state), std::move(p));
}

TEST(RouteModuleTest, ParameterTexts) {
  struct Case {
    Params params;
    std::string state;
    std::string want;
  } cases[] = {
      {{{"destination", "10.8.0.0/24"}, {"interface", "v0"}, {"metric", 4294967296LL}},
       "present",
       "metric: out of range; got 4294967296"},
      {{{"destination", "10.8.0.0/24"}, {"interface", "v0"}, {"metric", -1}},
       "present",
       "metric: out of range; got -1"},
      {{{"destination", "10.8.0.0/24"}, {"interface", "v0"}, {"table", 100.5}},
       "present",
       "table: expected an integer or string, got 100.5"},
      {{{"destination", "10.8.0.0/24"}, {"interface", "v0"}, {"table", true}},
       "present",
       "table: expected string or int, got bool"},
      {{{"destination", "10.8.0.0/24"}, {"interface", "v0"}, {"table", "a b"}},
       "present",
       "table: \"a b\" contains unsupported characters"},
      {{{"destination", "10.8.0.0/24"}, {"gateway", "10.0.0.2"}, {"persist", "networkd"}},
       "present",
       "persist requires interface (the route's output interface; a gateway-only route can't "
       "be rendered to networkd/netplan)"},
      {{{"destination", "10.8.0.0/24"}, {"persist", "auto"}},
       "absent",
       "persist requires interface (the route's output interface; a gateway-only route can't "
       "be rendered to networkd/netplan)"},
      {{{"destination", "10.8.0.0/24"}, {"interface", "v0"}, {"persist", "yes"}},
       "present",
       "persist: must be one of networkd, netplan, auto; got \"yes\""},
      {{{"destination", "10.8.0.0/24"}}, "present",
       "present requires at least one of gateway / interface"},
      {{{"interface", "v0"}}, "present", "destination: required"},
      {{{"destination", "10.8.0.0/24"}, {"interface", "v0"}}, "latest", "invalid state \"latest\""},
      {{{"destination", "10.8.0.0/24"}, {"gateway", "10.0.0.300"}},
       "present",
       "gateway: not an IP (ParseAddr(\"10.0.0.300\"): unable to parse IP)"},
  };
  auto m = route::New(TempRoot().Host());
  auto* v = dynamic_cast<ValidatableModule*>(m.get());
  ASSERT_NE(v, nullptr);
  for (const auto& c : cases) {
    auto st = v->Validate(*rt(c.params, c.state));
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
  auto def = v->Validate(*rt({{"destination", "default"}, {"interface", "v0"}}));
  ASSERT_FALSE(def);
  EXPECT_EQ(def.error().message().rfind("destination: not a CIDR or IP (", 0), 0u)
      << def.error().message();

  struct Parsed {
    Params params;
    std::string destination, table;
  } ok[] = {
      {{{"destination", "192.168.5.7"}, {"interface", "v0"}}, "192.168.5.7/32", "main"},
      {{{"destination", " 2001:DB8::1 "}, {"interface", "v0"}}, "2001:db8::1/128", "main"},
      {{{"destination", "10.8.0.0/24"}, {"interface", "v0"}, {"table", 100}}, "10.8.0.0/24", "100"},
      {{{"destination", "10.8.0.0/24"}, {"interface", "v0"}, {"table", 100.0}},
       "10.8.0.0/24",
       "100"},
      {{{"destination", "10.8.0.0/24"}, {"interface", "v0"}, {"table", " "}}, "10.8.0.0/24", "main"},
  };
  for (const auto& c : ok) {
    auto p = route::parsed(rt(c.params).get());
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Destination, c.destination);
    EXPECT_EQ(p->Table, c.table);
  }
  auto metric = route::parsed(
      rt({{"destination", "10.8.0.0/24"}, {"interface", "v0"}, {"metric", " 4294967295 "}}).get());
  ASSERT_TRUE(metric) << metric.error().message();
  EXPECT_EQ(metric->Metric, 4294967295LL);
}

TEST(RouteModuleTest, SlugsAndPaths) {
  struct Case {
    Params params;
    std::string slug;
  } cases[] = {
      {{{"destination", "10.0.0.0/24"}, {"interface", "v0"}}, "10-0-0-0_24-main"},
      {{{"destination", "2001:db8::/64"}, {"interface", "v0"}, {"table", 100}, {"metric", 50}},
       "2001-db8--_64-100-m50"},
      {{{"destination", "10.0.0.0/24"}, {"interface", "v0"}, {"metric", 0}},
       "10-0-0-0_24-main-m0"},
  };
  for (const auto& c : cases) {
    auto p = route::parsed(rt(c.params).get());
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(route::routeSlug(*p), c.slug);
  }
  TempRoot root;
  netpersist::Layout at(*root.Host());
  EXPECT_EQ(at.NetworkDropinPath("v0", "10-0-0-0_24-main"),
            root.path("/etc/systemd/network/10-qmhub-v0.network.d/10-0-0-0_24-main.conf"));
  auto p = route::parsed(rt({{"destination", "10.8.0.0/24"},
                             {"gateway", "10.0.0.2"},
                             {"interface", "v0"},
                             {"metric", 50},
                             {"table", 100}})
                             .get());
  ASSERT_TRUE(p);
  EXPECT_EQ(route::locator(*p), "route 10.8.0.0/24 metric 50 table 100");
  EXPECT_EQ(route::renderNetworkdRoute(*p),
            "# Managed by quillmar-hub (route module). Do not edit.\n[Route]\n"
            "Destination=10.8.0.0/24\nGateway=10.0.0.2\nMetric=50\nTable=100\n");
  EXPECT_EQ(route::renderNetplanRoute(*p),
            "# Managed by quillmar-hub (route module). Do not edit.\nnetwork:\n  version: 2\n"
            "  ethernets:\n    v0:\n      routes:\n        - to: 10.8.0.0/24\n"
            "          via: 10.0.0.2\n          metric: 50\n          table: 100\n");
}

constexpr const char* kLiveRoute = R"([{"dst":"10.8.0.0/24","dev":"v0","scope":"link"}])";

TEST(RouteModuleTest, StubWrittenWhenTheInterfaceHasNoNetworkFile) {
  TempRoot root;
  StandinTools tools;
  tools.Add("ip", ToolAnswer{.out = kLiveRoute});
  auto m = route::New(root.Host(&tools));
  auto d = rt({{"destination", "10.8.0.0/24"}, {"interface", "v0"}, {"persist", "networkd"}});
  netpersist::Layout at(*root.Host());
  const std::string dropin = at.NetworkDropinPath("v0", "10-8-0-0_24-main");
  const std::string body =
      "# Managed by quillmar-hub (route module). Do not edit.\n[Route]\n"
      "Destination=10.8.0.0/24\n";
  WriteAll(dropin, body);
  auto c = m->Check(Context::Background(), *d);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->Diff, "route 10.8.0.0/24 persist (networkd) out of date");
  ApplyReply r = m->Apply(Context::Background(), *d);
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(r.Result->Diff, "wrote networkd persist");
  EXPECT_EQ(ReadAll(at.NetworkPath("v0")), netpersist::MinimalBase("v0"));
  EXPECT_EQ(ReadAll(dropin), body);
  // Only the show ran: the kernel route was left alone.
  for (const auto& call : tools.Calls("ip")) EXPECT_EQ(call.args.at(0), "-j");
  EXPECT_TRUE(*m->Test(Context::Background(), *d));
}

TEST(RouteModuleTest, AbsentRemovesALeftoverFile) {
  TempRoot root;
  StandinTools tools;
  tools.Add("ip", ToolAnswer{.out = "[]"});
  auto m = route::New(root.Host(&tools));
  auto d = rt({{"destination", "10.8.0.0/24"}, {"interface", "v0"}, {"persist", "networkd"}},
              "absent");
  netpersist::Layout at(*root.Host());
  const std::string dropin = at.NetworkDropinPath("v0", "10-8-0-0_24-main");
  WriteAll(dropin, "old\n");
  auto c = m->Check(Context::Background(), *d);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->Diff, "route 10.8.0.0/24 persist file present; want removed");
  ApplyReply r = m->Apply(Context::Background(), *d);
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(r.Result->Diff, "removed networkd persist");
  EXPECT_FALSE(fs::exists(dropin));
  EXPECT_EQ(tools.Calls("ip").at(0).args,
            (std::vector<std::string>{"-j", "route", "show", "table", "main", "exact",
                                      "10.8.0.0/24"}));
}

TEST(RouteModuleTest, OddIpAnswers) {
  const Params decl{{"destination", "10.8.0.0/24"}, {"interface", "v0"}};
  for (const std::string& out : {std::string("{\"dst\": \"10.8.0.0/24\"}"),
                                 std::string("[{\"dst\": "), std::string(100000, '['),
                                 std::string("[{\"dst\": \"10.8.0.0/24\", \"metric\": \"x\"}]")}) {
    TempRoot root;
    StandinTools tools;
    tools.Add("ip", ToolAnswer{.out = out});
    auto c = route::New(root.Host(&tools))->Check(Context::Background(), *rt(decl));
    ASSERT_FALSE(c) << out.substr(0, 40);
    EXPECT_EQ(c.error().message().rfind("parse `ip -j route show`: ", 0), 0u)
        << c.error().message();
  }
  TempRoot root;
  StandinTools tools;
  tools.Add("ip", ToolAnswer{.out = "[]"});
  auto c = route::New(root.Host(&tools))->Check(Context::Background(), *rt(decl));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->Diff, "route 10.8.0.0/24 not present → add");

  // "default" is the whole IPv4 space; a failed replace is wrapped.
  StandinTools failing;
  failing.AddScript("ip",
                    "#!/bin/sh\n"
                    "if [ \"$1\" = -j ]; then echo '[{\"dst\":\"default\",\"gateway\":\"10.0.0.9\","
                    "\"dev\":\"v0\",\"metric\":100}]'; exit 0; fi\n"
                    "echo 'Error: Nexthop has invalid gateway.' >&2; exit 2\n");
  auto m = route::New(root.Host(&failing));
  ApplyReply r = m->Apply(Context::Background(),
                          *rt({{"destination", "0.0.0.0/0"}, {"gateway", "10.0.0.1"}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Err.message().rfind("replace route route 0.0.0.0/0: ", 0), 0u) << r.Err.message();
  EXPECT_NE(r.Err.message().find("Nexthop has invalid gateway."), std::string::npos);
}

}  // namespace
}  // namespace qmhub::statemgmt
