// Listener binding by host class, over real sockets.

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "kit/process.h"
#include "server/http_handler.h"
#include "server/listeners.h"

namespace qmhub::server {
namespace {

// Binds real sockets through Listen and checks which address families open, what a failed bind
// leaves behind, and that HTTPServers answers on both families. The listener tests first ask for
// port 0, read back the port the kernel picked, and reuse that number for further binds, clients
// and lookups. listeningAddrs reads the machine's own socket table, so open and closed states are
// confirmed independently of the classes under test. Tests that need IPv6 probe for it with a
// trial bind to ::1 and skip themselves, or the single case, where that fails.
bool ipv6Available() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // Zero-initialising leaves the port at 0, so the kernel picks a free one and the probe cannot
  // fail because a port is taken.
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  // Creating the socket does not settle it: where ::1 is not configured, it is the bind that
  // fails.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  ::close(fd);
  return ok;
}

// Local addresses in the listening state, as "0.0.0.0:8080" / "[::]:8080":
// from `ss -ltn` when the tool is there, else from /proc/net/tcp{,6}.
std::vector<std::string> listeningAddrs() {
  std::vector<std::string> out;
  if (auto ss = LookPath("ss"); ss) {
    // -H drops the header, so each line read is a socket; -n keeps ports numeric, which the string
    // comparison in listed depends on.
    FILE* p = ::popen((*ss + " -ltnH").c_str(), "r");
    if (p != nullptr) {
      char line[512];
      while (std::fgets(line, sizeof(line), p) != nullptr) {
        std::istringstream in(line);
        std::string state, recvq, sendq, local;
        in >> state >> recvq >> sendq >> local;
        out.push_back(local);
      }
      ::pclose(p);
      return out;
    }
  }
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // header
    bool v6 = std::string(file).ends_with("6");
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, st;
      f >> slot >> local >> remote >> st;
      // The kernel prints the state in hexadecimal, and 0A is the listening one.
      if (st != "0A") continue;
      auto colon = local.find(':');
      // The port is hexadecimal as well: 1F90 becomes 8080.
      int port = std::stoi(local.substr(colon + 1), nullptr, 16);
      std::string ip = local.substr(0, colon);
      // A wildcard address is all zeros in both files, 8 digits for IPv4 and 32 for IPv6, so one
      // test covers both without regard to byte order.
      bool any = ip.find_first_not_of('0') == std::string::npos;
      if (!any) continue;  // only the wildcard binds matter here
      out.push_back((v6 ? "[::]:" : "0.0.0.0:") + std::to_string(port));
    }
  }
  return out;
}

bool listed(const std::vector<std::string>& addrs, const std::string& addr) {
  return std::find(addrs.begin(), addrs.end(), addr) != addrs.end();
}

TEST(ClassifyHostTest, Table) {
  struct Case {
    std::string host;
    HostClass cls;
    std::string literal;
  };
  const Case cases[] = {
      {"", HostClass::kDualStack, "0.0.0.0"},
      {"0.0.0.0", HostClass::kDualStack, "0.0.0.0"},
      {"[0.0.0.0]", HostClass::kDualStack, "0.0.0.0"},
      {"::", HostClass::kIPv6, "::"},
      {"[::]", HostClass::kIPv6, "::"},
      {"127.0.0.1", HostClass::kIPv4, "127.0.0.1"},
      {"::ffff:127.0.0.1", HostClass::kIPv4, "127.0.0.1"},
      {"[::ffff:127.0.0.1]", HostClass::kIPv4, "127.0.0.1"},
      {"::1", HostClass::kIPv6, "::1"},
      {"fe80::1", HostClass::kIPv6, "fe80::1"},
      {"localhost", HostClass::kName, "localhost"},
  };
  for (const auto& c : cases) {
    std::string literal;
    EXPECT_EQ(ClassifyHost(c.host, &literal), c.cls) << c.host;
    EXPECT_EQ(literal, c.literal) << c.host;
  }
}

TEST(ListenTest, DualStackOpensBothFamiliesOnOnePort) {
  if (!ipv6Available()) GTEST_SKIP() << "no IPv6 on this machine";
  auto ls = Listen("0.0.0.0", 0);
  ASSERT_TRUE(ls.has_value()) << ls.error().message();
  ASSERT_EQ(ls->size(), 2u);
  // Only one port is read: the second listener has to share it, which the address comparison below
  // checks.
  int port = (*ls)[0].Port();
  ASSERT_GT(port, 0);
  EXPECT_EQ((*ls)[0].Network(), "tcp4");
  EXPECT_EQ((*ls)[1].Network(), "tcp6");
  EXPECT_EQ(Addrs(*ls), (std::vector<std::string>{"0.0.0.0:" + std::to_string(port),
                                                   "[::]:" + std::to_string(port)}));
  auto addrs = listeningAddrs();
  EXPECT_TRUE(listed(addrs, "0.0.0.0:" + std::to_string(port)));
  EXPECT_TRUE(listed(addrs, "[::]:" + std::to_string(port)));
  EXPECT_TRUE(CloseAll(*ls).has_value());
  addrs = listeningAddrs();
  EXPECT_FALSE(listed(addrs, "0.0.0.0:" + std::to_string(port)));
  EXPECT_FALSE(listed(addrs, "[::]:" + std::to_string(port)));
}

// The pair opens IPv4 first, so a port held on IPv6 makes the second bind fail after the first has
// succeeded. That is the case where an already opened listener has to be closed again.
TEST(ListenTest, OccupiedPortFailsAndLeavesNothingOpen) {
  if (!ipv6Available()) GTEST_SKIP() << "no IPv6 on this machine";
  // Someone holds the IPv6 side only.
  auto v6 = Listen("::", 0);
  ASSERT_TRUE(v6.has_value()) << v6.error().message();
  int port = (*v6)[0].Port();
  auto ls = Listen("", port);
  ASSERT_FALSE(ls.has_value());
  EXPECT_EQ(ls.error().message(),
            "listen tcp6 [::]:" + std::to_string(port) + ": bind: address already in use");
  // The IPv4 listener of the pair was closed again: the IPv4 port is free.
  auto only4 = Listen("127.0.0.1", port);
  ASSERT_TRUE(only4.has_value()) << only4.error().message();
  // And now the IPv4 side is taken.
  (void)CloseAll(*v6);
  auto again = Listen("0.0.0.0", port);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(),
            "listen tcp4 0.0.0.0:" + std::to_string(port) + ": bind: address already in use");
}

TEST(ListenTest, SingleListenersKeepTheirFamily) {
  struct Case {
    std::string host;
    std::string network;
    std::string addr_prefix;
    bool needs_v6;
  };
  const Case cases[] = {
      {"127.0.0.1", "tcp4", "127.0.0.1:", false},
      {"::ffff:127.0.0.1", "tcp4", "127.0.0.1:", false},
      {"[::1]", "tcp6", "[::1]:", true},
      {"::", "tcp6", "[::]:", true},
      {"localhost", "tcp", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // Passes over this case only, so that the IPv4 and name cases still run without IPv6.
    if (c.needs_v6 && !ipv6Available()) continue;
    auto ls = Listen(c.host, 0);
    ASSERT_TRUE(ls.has_value()) << ls.error().message();
    ASSERT_EQ(ls->size(), 1u);
    EXPECT_EQ((*ls)[0].Network(), c.network);
    // The empty prefix for localhost matches whatever address it resolves to, as that may be of
    // either family.
    EXPECT_TRUE((*ls)[0].Addr().starts_with(c.addr_prefix)) << (*ls)[0].Addr();
  }
}

// A wildcard IPv6 socket that also accepted IPv4 would occupy the port in both families, and the
// second bind would fail.
TEST(ListenTest, IPv6WildcardLeavesIPv4Alone) {
  if (!ipv6Available()) GTEST_SKIP() << "no IPv6 on this machine";
  auto v6 = Listen("::", 0);
  ASSERT_TRUE(v6.has_value());
  auto v4 = Listen("127.0.0.1", (*v6)[0].Port());
  EXPECT_TRUE(v4.has_value()) << "an IPv6 listener must not hold the IPv4 port";
}

// The .invalid domain is reserved and never resolves, so the failure comes from the lookup and not
// from a bind.
TEST(ListenTest, UnresolvableNameFails) {
  auto ls = Listen("no-such-host.invalid", 0);
  ASSERT_FALSE(ls.has_value());
  EXPECT_TRUE(ls.error().message().starts_with("listen tcp no-such-host.invalid:0: lookup "))
      << ls.error().message();
}

TEST(HTTPServersTest, ServesEveryListener) {
  if (!ipv6Available()) GTEST_SKIP() << "no IPv6 on this machine";
  auto ls = Listen("0.0.0.0", 0);
  ASSERT_TRUE(ls.has_value());
  // Read before the listeners are moved into the servers.
  int port = (*ls)[0].Port();
  auto srv = HTTPServers::New(std::move(*ls), [](http::Request& req, http::Response& res) {
    // Echoing the peer address shows which family carried the request: a client connecting to ::1
    // also comes from ::1.
    res.SetBody(req.remote_addr, "text/plain");
  });
  ASSERT_TRUE(srv.has_value()) << srv.error().message();
  ASSERT_TRUE((*srv)->Start().has_value());
  EXPECT_EQ((*srv)->Addrs().size(), 2u);
  for (const char* host : {"127.0.0.1", "::1"}) {
    httplib::Client c(host, port);
    c.set_connection_timeout(std::chrono::seconds(10));
    auto r = c.Get("/");
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, host);
  }
  EXPECT_TRUE((*srv)->Shutdown(Context::Background()).has_value());
  EXPECT_FALSE(listed(listeningAddrs(), "0.0.0.0:" + std::to_string(port)));
}

}  // namespace
}  // namespace qmhub::server
