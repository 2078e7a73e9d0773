// Serving sockets bound elsewhere: an IPv4 and an IPv6-only socket on one
// port both answer, Stop closes them, TLS applies to their connections; and
// a port bound by the server itself cannot be bound a second time; and a
// connection that opens and resets streams in a loop is closed by the
// server, over plain TCP and over TLS 1.3 alike, while others are answered.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "grpcserver/h2_testing.h"
#include "grpcserver/test_support.h"
#include "kit/files.h"
#include "quillmar/hub/v1/controlplane.grpc.pb.h"

namespace qmhub::grpcserver {
namespace {

namespace v1 = ::quillmar::hub::v1;
using namespace testing;  // NOLINT(google-build-using-namespace)

// A listening socket on the wildcard address of one family (IPv6 only for
// AF_INET6); -1 when the family is not available here.
int ListenOn(int family, int port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// Whether a new listener can take port on both families, i.e. nobody listens
// there any more.
bool PortFree(int port) {
  int v4 = ListenOn(AF_INET, port);
  int v6 = ListenOn(AF_INET6, port);
  bool free = v4 >= 0 && v6 >= 0;
  if (v4 >= 0) ::close(v4);
  if (v6 >= 0) ::close(v6);
  return free;
}

// The dual-stack pair "0.0.0.0" gives: IPv4 and IPv6-only on one port.
struct Pair {
  int v4 = -1;
  int v6 = -1;
  int port = 0;
};

Pair ListenPair() {
  Pair p;
  p.v4 = ListenOn(AF_INET, 0);
  if (p.v4 < 0) return p;
  p.port = PortOf(p.v4);
  p.v6 = ListenOn(AF_INET6, p.port);
  return p;
}

// ListAgents answers total_count 7 and tells the caller whether the
// connection was TLS in next_page_token.
ServiceTable Answering() {
  ServiceTable cp{std::string(kControlPlaneService)};
  cp.Unary<v1::ListAgentsRequest, v1::ListAgentsResponse>(
      "ListAgents", [](const Context& ctx, const v1::ListAgentsRequest&) -> RpcResult<v1::ListAgentsResponse> {
        v1::ListAgentsResponse r;
        r.set_total_count(7);
        const Peer* p = PeerFromContext(ctx);
        r.set_next_page_token(p != nullptr && p->tls ? "tls" : "plain");
        return r;
      });
  return cp;
}

std::unique_ptr<Server> Serve(std::vector<int> fds, std::optional<TLSOptions> tls = std::nullopt) {
  ServerOptions opts;
  opts.listen_addr = ":0";
  opts.listener_fds = std::move(fds);
  opts.tls = std::move(tls);
  auto server = Server::New(std::move(opts));
  EXPECT_TRUE(server.has_value()) << server.error().message();
  if (!server) return nullptr;
  auto st = (*server)->Register(Answering());
  EXPECT_TRUE(st.has_value()) << st.error().message();
  st = (*server)->Start();
  EXPECT_TRUE(st.has_value()) << st.error().message();
  return std::move(*server);
}

grpc::Status ListAgents(const std::shared_ptr<grpc::Channel>& ch, v1::ListAgentsResponse* out,
                        std::chrono::nanoseconds timeout = kLongWait) {
  auto stub = v1::ControlPlaneService::NewStub(ch);
  auto ctx = CallContext(timeout);
  return stub->ListAgents(ctx.get(), v1::ListAgentsRequest(), out);
}

TEST(ListenerFds, BothFamiliesAnswerAndStopFreesThePort) {
  Pair p = ListenPair();
  ASSERT_GE(p.v4, 0);
  if (p.v6 < 0) {
    ::close(p.v4);
    GTEST_SKIP() << "no IPv6 here";
  }
  auto server = Serve({p.v4, p.v6});
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->Port(), p.port);

  for (const std::string& target : {"ipv4:127.0.0.1:" + std::to_string(p.port),
                                   "ipv6:[::1]:" + std::to_string(p.port)}) {
    SCOPED_TRACE(target);
    auto ch = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
    // Several calls, so that one channel's connection is really reused.
    for (int i = 0; i < 3; ++i) {
      v1::ListAgentsResponse resp;
      grpc::Status st = ListAgents(ch, &resp);
      ASSERT_TRUE(st.ok()) << st.error_message();
      EXPECT_EQ(resp.total_count(), 7);
      EXPECT_EQ(resp.next_page_token(), "plain");
    }
  }

  auto ch = grpc::CreateChannel("ipv4:127.0.0.1:" + std::to_string(p.port),
                                grpc::InsecureChannelCredentials());
  server->Stop(std::chrono::seconds(5));
  EXPECT_TRUE(PortFree(p.port));
  v1::ListAgentsResponse resp;
  EXPECT_FALSE(ListAgents(ch, &resp, std::chrono::seconds(2)).ok());
}

TEST(ListenerFds, UnstartedServerClosesItsSockets) {
  Pair p = ListenPair();
  ASSERT_GE(p.v4, 0);
  std::vector<int> fds{p.v4};
  if (p.v6 >= 0) fds.push_back(p.v6);
  {
    ServerOptions opts;
    opts.listener_fds = fds;
    auto server = Server::New(std::move(opts));
    ASSERT_TRUE(server.has_value()) << server.error().message();
  }
  EXPECT_TRUE(PortFree(p.port));
}

TEST(ListenerFds, InvalidSocketsAreRefused) {
  struct Case {
    const char* name;
    std::vector<int> fds;
    bool start_fails;  // New accepts it, Start does not
  };
  int unbound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(unbound, 0);
  std::vector<Case> cases = {
      {"negative", {-1}, false},
      {"not bound", {unbound}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions opts;
    opts.listener_fds = c.fds;
    auto server = Server::New(std::move(opts));
    if (!c.start_fails) {
      EXPECT_FALSE(server.has_value());
      continue;
    }
    ASSERT_TRUE(server.has_value()) << server.error().message();
    EXPECT_FALSE((*server)->Start().has_value());
  }
}

TEST(ListenerFds, AnOccupiedPortIsNotBoundTwice) {
  std::vector<ServiceTable> tables;
  tables.push_back(Answering());
  auto first = StartServer(std::move(tables));
  ASSERT_NE(first, nullptr);
  ServerOptions opts;
  opts.listen_addr = Target(*first);
  auto second = Server::New(std::move(opts));
  ASSERT_TRUE(second.has_value()) << second.error().message();
  ASSERT_TRUE((*second)->Register(Answering()).has_value());
  EXPECT_FALSE((*second)->Start().has_value());
}

using ListenerFdsTLS = testing::TestCertificates;

TEST_F(ListenerFdsTLS, AcceptedConnectionsSpeakTLS) {
  int fd = ListenOn(AF_INET, 0);
  ASSERT_GE(fd, 0);
  int port = PortOf(fd);
  TLSOptions tls;
  tls.cert_chain_pem = read("server.pem");
  tls.private_key_pem = read("server.key");
  auto server = Serve({fd}, tls);
  ASSERT_NE(server, nullptr);
  std::string target = "ipv4:127.0.0.1:" + std::to_string(port);

  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = read("ca.pem");
  v1::ListAgentsResponse resp;
  grpc::Status st = ListAgents(grpc::CreateChannel(target, grpc::SslCredentials(ssl)), &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.total_count(), 7);
  EXPECT_EQ(resp.next_page_token(), "tls");

  // A plaintext caller gets no answer from a TLS listener.
  v1::ListAgentsResponse plain;
  EXPECT_FALSE(ListAgents(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()), &plain,
                          std::chrono::seconds(5))
                   .ok());
  server->Stop(std::chrono::seconds(5));
}

// HEADERS then RST_STREAM, stream after stream, on one connection without
// a key: the server closes that connection, and answers a caller beside it.
TEST_F(ListenerFdsTLS, ARapidResetConnectionIsClosedPlainOrTLS13) {
  for (bool use_tls : {false, true}) {
    SCOPED_TRACE(use_tls ? "TLS 1.3" : "plain");
    int fd = ListenOn(AF_INET, 0);
    ASSERT_GE(fd, 0);
    const int port = PortOf(fd);
    std::optional<TLSOptions> tls;
    if (use_tls) {
      tls.emplace();
      tls->cert_chain_pem = read("server.pem");
      tls->private_key_pem = read("server.key");
      tls->min_version = TLSOptions::Version::kTLS13;
    }
    auto server = Serve({fd}, tls);
    ASSERT_NE(server, nullptr);

    H2Client attacker;
    ASSERT_TRUE(attacker.Connect(port, use_tls));
    attacker.SetSendTimeout(std::chrono::milliseconds(500));
    const std::string block = h2::GRPCRequestHeaders(
        "/quillmar.hub.v1.ControlPlaneService/ListAgents", "127.0.0.1", use_tls);
    uint64_t streams = 0;
    // Far more than a connection's allowance, sent until the server closes.
    while (streams < 200000 && !attacker.ClosedByServer()) {
      if (!attacker.Write(RapidResetBatch(attacker, block, 50))) break;
      streams += 50;
    }
    EXPECT_TRUE(attacker.WaitClosedByServer(kLongWait)) << streams << " streams sent";

    std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
    if (use_tls) {
      grpc::SslCredentialsOptions ssl;
      ssl.pem_root_certs = read("ca.pem");
      creds = grpc::SslCredentials(ssl);
    }
    v1::ListAgentsResponse resp;
    grpc::Status st =
        ListAgents(grpc::CreateChannel("ipv4:127.0.0.1:" + std::to_string(port), creds), &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    server->Stop(std::chrono::seconds(5));
  }
}

}  // namespace
}  // namespace qmhub::grpcserver
