/*
 * Connects the coordination service to gRPC from both ends. On the server side each RPC becomes a
 * unary entry in a ServiceTable that forwards to the implementation. On the client side the typed
 * methods all go through one invoke template, which maps the Context onto a ClientContext, makes
 * the blocking call and turns a gRPC status into an RpcStatus. DialMutualTLS builds the channel
 * such a client can be given, with the peer check delegated to the ClientTLSSource through
 * PeerCheck.
 */
#include "grpcserver/coordination.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <chrono>

#include "quillmar/hub/v1/coordination.grpc.pb.h"

namespace qmhub::grpcserver {

namespace v1 = ::quillmar::hub::v1;

// ---- server side ----

RpcResult<v1::ClusterHealthResponse> UnimplementedCoordinationServiceServer::ClusterHealth(
    const Context&, const v1::ClusterHealthRequest&) {
  // The name is a plain literal that ends up in the message, "method ClusterHealth not
  // implemented", so it has to be changed by hand if the RPC is renamed.
  return std::unexpected(NotImplemented("ClusterHealth"));
}
RpcResult<v1::LookupLeaderResponse> UnimplementedCoordinationServiceServer::LookupLeader(
    const Context&, const v1::LookupLeaderRequest&) {
  return std::unexpected(NotImplemented("LookupLeader"));
}
RpcResult<v1::NATSStatusResponse> UnimplementedCoordinationServiceServer::NATSStatus(
    const Context&, const v1::NATSStatusRequest&) {
  return std::unexpected(NotImplemented("NATSStatus"));
}
RpcResult<v1::RecoveryCoordinateResponse> UnimplementedCoordinationServiceServer::RecoveryCoordinate(
    const Context&, const v1::RecoveryCoordinateRequest&) {
  return std::unexpected(NotImplemented("RecoveryCoordinate"));
}
RpcResult<v1::NodeHeartbeatResponse> UnimplementedCoordinationServiceServer::NodeHeartbeat(
    const Context&, const v1::NodeHeartbeatRequest&) {
  return std::unexpected(NotImplemented("NodeHeartbeat"));
}
RpcResult<v1::PropagateStateResponse> UnimplementedCoordinationServiceServer::PropagateState(
    const Context&, const v1::PropagateStateRequest&) {
  return std::unexpected(NotImplemented("PropagateState"));
}

Status RegisterCoordinationServiceServer(Server& server,
                                         std::shared_ptr<CoordinationServiceServer> impl) {
  if (!impl) {
    return Unexpected(Error("grpcserver: RegisterCoordinationServiceServer: no implementation"));
  }
  // The table is filled completely before it is handed over. Each handler captures impl by value,
  // so the shared pointers keep the implementation alive for as long as the handlers exist, even
  // if the caller drops its own.
  ServiceTable table{std::string(kCoordinationService)};
  table
      .Unary<v1::ClusterHealthRequest, v1::ClusterHealthResponse>(
          "ClusterHealth",
          [impl](const Context& c, const v1::ClusterHealthRequest& r) { return impl->ClusterHealth(c, r); })
      .Unary<v1::LookupLeaderRequest, v1::LookupLeaderResponse>(
          "LookupLeader",
          [impl](const Context& c, const v1::LookupLeaderRequest& r) { return impl->LookupLeader(c, r); })
      .Unary<v1::NATSStatusRequest, v1::NATSStatusResponse>(
          "NATSStatus",
          [impl](const Context& c, const v1::NATSStatusRequest& r) { return impl->NATSStatus(c, r); })
      .Unary<v1::RecoveryCoordinateRequest, v1::RecoveryCoordinateResponse>(
          "RecoveryCoordinate",
          [impl](const Context& c, const v1::RecoveryCoordinateRequest& r) {
            return impl->RecoveryCoordinate(c, r);
          })
      .Unary<v1::NodeHeartbeatRequest, v1::NodeHeartbeatResponse>(
          "NodeHeartbeat",
          [impl](const Context& c, const v1::NodeHeartbeatRequest& r) { return impl->NodeHeartbeat(c, r); })
      .Unary<v1::PropagateStateRequest, v1::PropagateStateResponse>(
          "PropagateState", [impl](const Context& c, const v1::PropagateStateRequest& r) {
            return impl->PropagateState(c, r);
          });
  // Whatever Register reports is passed on, so a refused table reaches the caller as this
  // function's error.
  return server.Register(std::move(table));
}

// ---- client side ----

CallOption WithOutgoingMetadata(std::string key, std::string value) {
  // The strings are owned by the option and only read when it is applied, so one option can serve
  // several calls and outlive the arguments it was made from.
  return [key = std::move(key), value = std::move(value)](grpc::ClientContext& cc) {
    cc.AddMetadata(key, value);
  };
}

CallOption WaitForReady(bool wait) {
  return [wait](grpc::ClientContext& cc) { cc.set_wait_for_ready(wait); };
}

namespace {

using Stub = v1::CoordinationService::Stub;

// Holds nothing but the stub; everything that belongs to one call, such as its ClientContext,
// lives on the stack of invoke.
class Client final : public CoordinationServiceClient {
 public:
  // A null connection leaves stub_ null, which invoke checks before anything else.
  explicit Client(std::shared_ptr<grpc::ChannelInterface> conn)
      : stub_(conn ? v1::CoordinationService::NewStub(conn) : nullptr) {}

  RpcResult<v1::ClusterHealthResponse> ClusterHealth(const Context& ctx,
                                                     const v1::ClusterHealthRequest& req,
                                                     const Options& opts) override {
    // The member pointer selects the RPC and the explicit template argument its response type; the
    // other methods follow the same pattern.
    return invoke<v1::ClusterHealthResponse>(ctx, req, opts, &Stub::ClusterHealth);
  }
  RpcResult<v1::LookupLeaderResponse> LookupLeader(const Context& ctx,
                                                   const v1::LookupLeaderRequest& req,
                                                   const Options& opts) override {
    return invoke<v1::LookupLeaderResponse>(ctx, req, opts, &Stub::LookupLeader);
  }
  RpcResult<v1::NATSStatusResponse> NATSStatus(const Context& ctx, const v1::NATSStatusRequest& req,
                                               const Options& opts) override {
    return invoke<v1::NATSStatusResponse>(ctx, req, opts, &Stub::NATSStatus);
  }
  RpcResult<v1::RecoveryCoordinateResponse> RecoveryCoordinate(
      const Context& ctx, const v1::RecoveryCoordinateRequest& req, const Options& opts) override {
    return invoke<v1::RecoveryCoordinateResponse>(ctx, req, opts, &Stub::RecoveryCoordinate);
  }
  RpcResult<v1::NodeHeartbeatResponse> NodeHeartbeat(const Context& ctx,
                                                     const v1::NodeHeartbeatRequest& req,
                                                     const Options& opts) override {
    return invoke<v1::NodeHeartbeatResponse>(ctx, req, opts, &Stub::NodeHeartbeat);
  }
  RpcResult<v1::PropagateStateResponse> PropagateState(const Context& ctx,
                                                       const v1::PropagateStateRequest& req,
                                                       const Options& opts) override {
    return invoke<v1::PropagateStateResponse>(ctx, req, opts, &Stub::PropagateState);
  }

 private:
  // Runs one blocking call: deadline first, then the caller's options, then the cancellation hook,
  // then the RPC itself. The response is returned only when the status is OK; otherwise the caller
  // gets the code and message and the response is dropped.
  template <class Resp, class Req>
  RpcResult<Resp> invoke(const Context& ctx, const Req& req, const Options& opts,
                         grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*)) {
    if (!stub_) return RpcError(Code::kUnavailable, "grpcserver: coordination client has no connection");
    grpc::ClientContext cc;
    // The Context gives the time left, while set_deadline is given a point on the system clock:
    // with 3 s left the deadline is now plus 3 s. Without a deadline in the Context none is set
    // here.
    if (auto left = ctx.Remaining()) {
      cc.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(*left));
    }
    // Options run after the deadline is set, so one that sets its own deadline replaces it. Empty
    // functions are skipped, as calling one would throw.
    for (const auto& opt : opts) {
      if (opt) opt(cc);
    }
    // Cancellation of the request Context cancels the call; its deadline is
    // the call's own, so that a call past it reports DeadlineExceeded.
    Context::Registration on_done = ctx.OnDone([&cc, &ctx] {
      // The hook borrows cc and ctx by reference, so it must not stay registered beyond this
      // function.
      if (!Is(ctx.Err(), kErrDeadlineExceeded)) cc.TryCancel();
    });
    Resp resp;
    grpc::Status st = ((*stub_).*method)(&cc, req, &resp);
    // Drops the hook as soon as the call is over, so that a later cancellation of the Context has
    // no finished call to act on.
    on_done = Context::Registration();
    if (!st.ok()) {
      // The cast works because Code uses the gRPC wire numbers: UNAVAILABLE is 14 on both sides
      // and becomes kUnavailable.
      return std::unexpected(RpcStatus(static_cast<Code>(st.error_code()), st.error_message()));
    }
    return resp;
  }

  std::unique_ptr<Stub> stub_;
};

}  // namespace

std::unique_ptr<CoordinationServiceClient> NewCoordinationServiceClient(
    std::shared_ptr<grpc::ChannelInterface> conn) {
  return std::make_unique<Client>(std::move(conn));
}

namespace {

// Runs the source's peer check, synchronously, in place of the library's.
class PeerCheck final : public grpc::experimental::ExternalCertificateVerifier {
 public:
  explicit PeerCheck(std::shared_ptr<const ClientTLSSource> tls) : tls_(std::move(tls)) {}

  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request,
              std::function<void(grpc::Status)>, grpc::Status* sync_status) override {
    grpc::string_ref chain = request->peer_cert_full_chain();
    // Falls back to the peer's own certificate when no full chain is supplied, so VerifyPeer then
    // sees a single certificate.
    if (chain.empty()) chain = request->peer_cert();
    // The length is passed along because a string_ref need not end in a null byte.
    Status st = tls_->VerifyPeer(std::string_view(chain.data(), chain.size()));
    *sync_status = st ? grpc::Status::OK
                      : grpc::Status(grpc::StatusCode::UNAUTHENTICATED, st.error().message());
    // True tells gRPC that the check is finished and sync_status holds the result; the callback is
    // for asynchronous checks and is left unused.
    return true;
  }
  // Nothing to cancel, since Verify has finished by the time it returns.
  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

 private:
  std::shared_ptr<const ClientTLSSource> tls_;
};

}  // namespace

Result<std::shared_ptr<grpc::ChannelInterface>> DialMutualTLS(
    const std::string& target, std::shared_ptr<const ClientTLSSource> tls) {
  if (!tls) return Unexpected(Error("grpcserver: dial " + target + ": no TLS source"));
  ClientTLSSource::Identity id = tls->Current();
  // Both halves of the identity are required, so a source without a certificate or key fails here
  // with the target named, not later in a handshake.
  if (id.cert_chain_pem.empty() || id.private_key_pem.empty()) {
    return Unexpected(Error("grpcserver: dial " + target + ": no client certificate"));
  }
  try {
    namespace gx = grpc::experimental;
    gx::TlsChannelCredentialsOptions opts;
    // The provider holds fixed data, so this channel keeps presenting the certificate read above;
    // using a renewed one takes a new dial.
    opts.set_certificate_provider(std::make_shared<gx::StaticDataCertificateProvider>(
        std::vector<gx::IdentityKeyCertPair>{{id.private_key_pem, id.cert_chain_pem}}));
    // Without this the credentials would not ask the provider for the key and certificate, and the
    // peer would be shown none.
    opts.watch_identity_key_cert_pairs();
    // This and the next setting turn off the library's chain and host-name checks, which leaves
    // the decision about the peer to the PeerCheck installed below. Removing that verifier means
    // these two have to be reconsidered as well.
    opts.set_verify_server_certs(false);
    opts.set_check_call_host(false);
    opts.set_certificate_verifier(gx::ExternalCertificateVerifier::Create<PeerCheck>(tls));
    auto creds = gx::TlsCredentials(opts);
    if (!creds) return Unexpected(Error("grpcserver: dial " + target + ": cannot set up TLS"));
    std::shared_ptr<grpc::ChannelInterface> ch = grpc::CreateChannel(target, creds);
    return ch;
  } catch (const std::exception& e) {
    // Exceptions from the set-up become an ordinary Error, so callers handle one kind of failure.
    return Unexpected(Error("grpcserver: dial " + target + ": " + e.what()));
  }
}

}  // namespace qmhub::grpcserver
