// A listener that demands and verifies client certificates: the peer that the
// interceptors and handlers see carries the certificate; a caller without one
// never reaches them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "grpcserver/test_support.h"
#include "kit/files.h"
#include "quillmar/hub/v1/controlplane.grpc.pb.h"

namespace qmhub::grpcserver {
namespace {

namespace v1 = ::quillmar::hub::v1;
using namespace testing;  // NOLINT(google-build-using-namespace)

using MutualTLS = testing::TestCertificates;

// Two callers use one listener in turn: first the probe with a client certificate, then a channel
// that holds only the CA. The second would add an entry to peers if its call got as far as the
// interceptor, so the count at the end covers both.
TEST_F(MutualTLS, PeerCarriesTheVerifiedClientCertificate) {
  std::mutex mu;
  std::vector<Peer> peers;
  // The lock is held until next(ctx) returns, so calls pass through here one at a time, and a
  // handler that took mu itself would deadlock.
  Interceptor rec = [&](const Context& ctx, Call& call, const Next& next) {
    std::lock_guard lock(mu);
    peers.push_back(call.PeerInfo());
    return next(ctx);
  };
  std::string handler_cert;
  ServiceTable cp{std::string(kControlPlaneService)};
  cp.Unary<v1::ListAgentsRequest, v1::ListAgentsResponse>(
      "ListAgents", [&](const Context& ctx, const v1::ListAgentsRequest&) -> RpcResult<v1::ListAgentsResponse> {
        // The interceptor reads the peer from the call, the handler from its context; both must
        // show the same certificate.
        const Peer* p = PeerFromContext(ctx);
        if (p == nullptr || !p->cert_verified) return RpcError(Code::kUnauthenticated, "no verified peer");
        handler_cert = p->cert_pem;
        return v1::ListAgentsResponse();
      });
  TLSOptions tls;
  tls.cert_chain_pem = read("server.pem");
  tls.private_key_pem = read("server.key");
  tls.client_ca_pem = read("ca.pem");
  tls.client_auth = TLSOptions::ClientAuth::kRequireAndVerify;
  std::vector<ServiceTable> tables;
  tables.push_back(std::move(cp));
  // The interceptor and the handler hold references to locals declared above the server, which
  // therefore outlive it.
  auto server = StartServer(std::move(tables), {rec}, tls);
  ASSERT_NE(server, nullptr);

#ifdef QMHUB_RPC_PROBE
  ProbeResult with_cert = RunProbe(*server, {"--ca", path("ca.pem"), "--cert", path("client.pem"), "--key",
                                             path("client.key"),
                                             "/quillmar.hub.v1.ControlPlaneService/ListAgents"});
  EXPECT_EQ(with_cert.exit_code, 0) << with_cert.out << with_cert.err;
  EXPECT_EQ(with_cert.StatusLine(), "OK");
  EXPECT_EQ(handler_cert, read("client.pem"));
#endif

  // Without a client certificate the handshake fails before any call.
  grpc::SslCredentialsOptions ssl;
  // Only the root is set, with no key pair: the client can verify the server but has nothing to
  // present.
  ssl.pem_root_certs = read("ca.pem");
  auto channel = grpc::CreateChannel(Target(*server), grpc::SslCredentials(ssl));
  auto stub = v1::ControlPlaneService::NewStub(channel);
  // Running into this deadline would give DEADLINE_EXCEEDED, not the UNAVAILABLE expected below.
  auto ctx = CallContext(std::chrono::seconds(10));
  v1::ListAgentsResponse list;
  grpc::Status st = stub->ListAgents(ctx.get(), v1::ListAgentsRequest(), &list);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();

  std::lock_guard lock(mu);
#ifdef QMHUB_RPC_PROBE
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_TRUE(peers[0].tls);
  EXPECT_TRUE(peers[0].cert_verified);
  EXPECT_EQ(peers[0].cert_pem, read("client.pem"));
  // The client's port is picked by the system, so only the prefix is fixed.
  EXPECT_TRUE(peers[0].address.starts_with("127.0.0.1:")) << peers[0].address;
#else
  EXPECT_TRUE(peers.empty());
#endif
}

}  // namespace
}  // namespace qmhub::grpcserver
