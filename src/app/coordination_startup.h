#pragma once

// The server-to-server channel at start-up: with
// cluster.coordination.listen_addr set, this node serves CoordinationService
// on a listener of its own over mutual TLS (TLS 1.3, client certificates
// demanded and verified) and heartbeats every other member through a
// CoordinationClient whose peer set follows the membership.
//
//   auto coord = startCoordination(ctx, provider, nats, log, cfg.Cluster, parts);
//   ...
//   coord->stop(shutdown_ctx);   // once; later calls do nothing

#include <memory>
#include <mutex>
#include <string>

#include "cluster/coordination_client.h"
#include "cluster/coordination_server.h"
#include "cluster/shard_manager.h"
#include "grpcserver/coordination.h"
#include "identity/provider.h"
#include "identity/tls_config.h"
#include "kit/context.h"
#include "kit/error.h"
#include "logging/logger.h"

namespace qmhub::config {
struct ClusterConfig;
}  // namespace qmhub::config
namespace qmhub::grpcserver {
class Server;
}  // namespace qmhub::grpcserver
namespace qmhub::nats {
class Manager;
}  // namespace qmhub::nats

namespace qmhub::app {

// The started cluster parts the channel reads; all but NATS are required.
struct CoordinationParts {
  std::string MemberID;
  std::shared_ptr<cluster::membershipSource> Membership;
  std::shared_ptr<cluster::coordHealth> Health;
  std::shared_ptr<cluster::coordLeader> Leader;
  std::shared_ptr<cluster::coordMembers> Members;
  std::shared_ptr<cluster::coordShards> Shards;
};

// Keeps the client's peers equal to the other members that have an address.
class coordPeerReconciler final : public cluster::MembershipObserver {
 public:
  coordPeerReconciler(cluster::CoordinationClient* client, std::string self_id,
                      logging::Logger log)
      : client_(client), self_id_(std::move(self_id)), log_(std::move(log)) {}
  void OnMembershipChange(const cluster::MemberEvent& event) override;

 private:
  cluster::CoordinationClient* client_;
  std::string self_id_;
  logging::Logger log_;
};

class coordinationRuntime {
 public:
  ~coordinationRuntime();
  // Dials every other member with an address (this node and members
  // without one are skipped), and warns of each peer whose certificate and
  // this server's do not verify each other, naming it and the reason (two
  // servers of different roots, for one).
  Status seedPeers(const Context& ctx);
  // Stops the channel once: reconciler, client, the gRPC server (gracefully
  // while ctx allows, then at once) and both TLS watchers.
  void stop(const Context& ctx);

  cluster::CoordinationClient& Client() { return *client_; }
  // The coordination listener's port.
  int Port() const;

 private:
  friend Result<std::unique_ptr<coordinationRuntime>> startCoordination(
      const Context&, std::shared_ptr<identity::EmbeddedProvider>, nats::Manager*,
      const logging::Logger&, const config::ClusterConfig&, CoordinationParts);
  coordinationRuntime() = default;
  // One probing handshake with the peer; a warning when it fails on a
  // certificate.
  void checkPeer(const cluster::Member& peer) const;

  logging::Logger log_;
  std::unique_ptr<grpcserver::Server> grpc_server_;
  int port_ = 0;
  std::unique_ptr<cluster::CoordinationClient> client_;
  std::shared_ptr<cluster::membershipSource> membership_;
  std::shared_ptr<coordPeerReconciler> observer_;
  std::string self_id_;
  identity::TLSCancelFunc tls_cancel_ = identity::noopCancel;
  std::shared_ptr<const grpcserver::ClientTLSSource> tls_;
  Duration probe_timeout_ = 2 * kSecond;
  std::once_flag stop_once_;
};

// Null (and nothing built) without listen_addr. A failure leaves nothing
// running.
Result<std::unique_ptr<coordinationRuntime>> startCoordination(
    const Context& ctx, std::shared_ptr<identity::EmbeddedProvider> provider,
    nats::Manager* nats, const logging::Logger& log, const config::ClusterConfig& cfg,
    CoordinationParts parts);

}  // namespace qmhub::app
