#pragma once

// CoordinationService: the server-to-server channel of cluster mode, the one
// service of the API that the server also calls.
//
// Server side: the cluster coordination subsystem implements
// CoordinationServiceServer (deriving from UnimplementedCoordinationServiceServer
// so that an RPC it does not override answers Unimplemented
// "method <RPC> not implemented") and registers it, alone, on the coordination
// listener's own Server:
//
//   grpcserver::RegisterCoordinationServiceServer(*coordination_server, impl);
//
// Client side: NewCoordinationServiceClient wraps a connection that the caller
// dialled (mutual TLS to a peer). Every call is bounded by the request
// Context: its deadline becomes the call's deadline, its cancellation cancels
// the call. A failed call yields the call's status exactly as the connection
// reported it (Unavailable, DeadlineExceeded, ...), and no response.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "grpcserver/server.h"
#include "kit/context.h"
#include "quillmar/hub/v1/coordination.pb.h"

namespace grpc {
class ChannelInterface;
class ClientContext;
}  // namespace grpc

namespace qmhub::grpcserver {

// ---- server side ----

class CoordinationServiceServer {
 public:
  virtual ~CoordinationServiceServer() = default;
  virtual RpcResult<quillmar::hub::v1::ClusterHealthResponse> ClusterHealth(
      const Context& ctx, const quillmar::hub::v1::ClusterHealthRequest& req) = 0;
  virtual RpcResult<quillmar::hub::v1::LookupLeaderResponse> LookupLeader(
      const Context& ctx, const quillmar::hub::v1::LookupLeaderRequest& req) = 0;
  virtual RpcResult<quillmar::hub::v1::NATSStatusResponse> NATSStatus(
      const Context& ctx, const quillmar::hub::v1::NATSStatusRequest& req) = 0;
  virtual RpcResult<quillmar::hub::v1::RecoveryCoordinateResponse> RecoveryCoordinate(
      const Context& ctx, const quillmar::hub::v1::RecoveryCoordinateRequest& req) = 0;
  virtual RpcResult<quillmar::hub::v1::NodeHeartbeatResponse> NodeHeartbeat(
      const Context& ctx, const quillmar::hub::v1::NodeHeartbeatRequest& req) = 0;
  virtual RpcResult<quillmar::hub::v1::PropagateStateResponse> PropagateState(
      const Context& ctx, const quillmar::hub::v1::PropagateStateRequest& req) = 0;
};

// Answers every RPC Unimplemented "method <RPC> not implemented".
class UnimplementedCoordinationServiceServer : public CoordinationServiceServer {
 public:
  RpcResult<quillmar::hub::v1::ClusterHealthResponse> ClusterHealth(
      const Context& ctx, const quillmar::hub::v1::ClusterHealthRequest& req) override;
  RpcResult<quillmar::hub::v1::LookupLeaderResponse> LookupLeader(
      const Context& ctx, const quillmar::hub::v1::LookupLeaderRequest& req) override;
  RpcResult<quillmar::hub::v1::NATSStatusResponse> NATSStatus(
      const Context& ctx, const quillmar::hub::v1::NATSStatusRequest& req) override;
  RpcResult<quillmar::hub::v1::RecoveryCoordinateResponse> RecoveryCoordinate(
      const Context& ctx, const quillmar::hub::v1::RecoveryCoordinateRequest& req) override;
  RpcResult<quillmar::hub::v1::NodeHeartbeatResponse> NodeHeartbeat(
      const Context& ctx, const quillmar::hub::v1::NodeHeartbeatRequest& req) override;
  RpcResult<quillmar::hub::v1::PropagateStateResponse> PropagateState(
      const Context& ctx, const quillmar::hub::v1::PropagateStateRequest& req) override;
};

// Registers impl as quillmar.hub.v1.CoordinationService on server (before it
// starts). A missing implementation fails here, at start-up, rather than at
// the first call.
Status RegisterCoordinationServiceServer(Server& server,
                                         std::shared_ptr<CoordinationServiceServer> impl);

// ---- client side ----

// A per-call option, applied to the call in the order given (extra metadata,
// wait-for-ready, compression, ...).
using CallOption = std::function<void(grpc::ClientContext&)>;
// Sends key: value as request metadata.
CallOption WithOutgoingMetadata(std::string key, std::string value);
// Waits for the connection to become ready instead of failing at once while
// it is down (the deadline still applies).
CallOption WaitForReady(bool wait = true);

class CoordinationServiceClient {
 public:
  using Options = std::vector<CallOption>;
  virtual ~CoordinationServiceClient() = default;
  virtual RpcResult<quillmar::hub::v1::ClusterHealthResponse> ClusterHealth(
      const Context& ctx, const quillmar::hub::v1::ClusterHealthRequest& req,
      const Options& opts = {}) = 0;
  virtual RpcResult<quillmar::hub::v1::LookupLeaderResponse> LookupLeader(
      const Context& ctx, const quillmar::hub::v1::LookupLeaderRequest& req,
      const Options& opts = {}) = 0;
  virtual RpcResult<quillmar::hub::v1::NATSStatusResponse> NATSStatus(
      const Context& ctx, const quillmar::hub::v1::NATSStatusRequest& req,
      const Options& opts = {}) = 0;
  virtual RpcResult<quillmar::hub::v1::RecoveryCoordinateResponse> RecoveryCoordinate(
      const Context& ctx, const quillmar::hub::v1::RecoveryCoordinateRequest& req,
      const Options& opts = {}) = 0;
  virtual RpcResult<quillmar::hub::v1::NodeHeartbeatResponse> NodeHeartbeat(
      const Context& ctx, const quillmar::hub::v1::NodeHeartbeatRequest& req,
      const Options& opts = {}) = 0;
  virtual RpcResult<quillmar::hub::v1::PropagateStateResponse> PropagateState(
      const Context& ctx, const quillmar::hub::v1::PropagateStateRequest& req,
      const Options& opts = {}) = 0;
};

// A client over conn (any channel). It keeps only the connection, dials
// nothing and may be used from several threads at once. A null connection
// gives a client whose calls all answer Unavailable.
std::unique_ptr<CoordinationServiceClient> NewCoordinationServiceClient(
    std::shared_ptr<grpc::ChannelInterface> conn);

// The dialling side of mutual TLS to a peer server: the certificate this side
// presents and the check of the peer that replaces the library's chain and
// host-name verification.
class ClientTLSSource {
 public:
  struct Identity {
    std::string cert_chain_pem;  // leaf first
    std::string private_key_pem;
  };
  virtual ~ClientTLSSource() = default;
  virtual Identity Current() const = 0;
  // peer_chain_pem: the peer's certificates, leaf first. An error refuses
  // the connection.
  virtual Status VerifyPeer(std::string_view peer_chain_pem) const = 0;
};

// A connection to target over TLS with the source's current certificate
// (taken now: a connection dialled later picks up a renewed one) and its
// peer check. Nothing is dialled until the first call. gRPC 1.51 offers no
// minimum-version setting on this side; the peer's listener enforces its own.
Result<std::shared_ptr<grpc::ChannelInterface>> DialMutualTLS(
    const std::string& target, std::shared_ptr<const ClientTLSSource> tls);

}  // namespace qmhub::grpcserver
