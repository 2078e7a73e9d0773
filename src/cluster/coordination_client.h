#pragma once

// CoordinationClient: the dialling side of the server-to-server channel. One
// connection per peer server (by member id), a NodeHeartbeat to every peer
// each HeartbeatInterval with a liveness record per peer (unreachable after
// FailureThreshold failed heartbeats in a row, reachable again at the first
// success), and one wrapper per CoordinationService operation that retries
// DeadlineExceeded and Unavailable with a doubling wait.
//
// Connections present the TLS source's certificate of the moment they are
// made. When that certificate has been renewed since a peer's connection was
// made, the next heartbeat pass dials the peer again (keeping its liveness
// record), so a peer that restarts later is not met with an expired
// certificate.
//
// A failed check is logged at warning with its reason ("coordination: peer
// check failed"), once per peer until the reason changes or a check passes
// again; the reason stays in the peer's liveness record for the member
// status.
//
// Threads: one heartbeat task while started; observers are called on it
// with no lock held.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "grpcserver/coordination.h"
#include "kit/channel.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/observer_list.h"
#include "kit/time.h"
#include "logging/logger.h"

namespace qmhub::cluster {

inline const Sentinel kErrInvalidCoordClientConfig{
    "controlplane: invalid coordination client config"};

inline constexpr Duration kDefaultCoordHeartbeatInterval = 5 * kSecond;
inline constexpr Duration kDefaultCoordHeartbeatTimeout = 2 * kSecond;
inline constexpr int kDefaultCoordFailureThreshold = 3;
inline constexpr int kDefaultCoordRetryMax = 4;
inline constexpr Duration kDefaultCoordRetryBaseDelay = 100 * kMillisecond;
inline constexpr Duration kDefaultCoordRetryMaxDelay = 2 * kSecond;

using CoordDialFunc = std::function<Result<std::shared_ptr<grpc::ChannelInterface>>(
    const std::string& target, std::shared_ptr<const grpcserver::ClientTLSSource> tls)>;

struct CoordinationClientConfig {
  std::string SelfID;  // required
  // The transport credentials of every peer connection; required.
  std::shared_ptr<const grpcserver::ClientTLSSource> TLS;
  Duration HeartbeatInterval{0};  // <= 0: the defaults above
  Duration HeartbeatTimeout{0};
  int FailureThreshold = 0;
  int RetryMax = 0;
  Duration RetryBaseDelay{0};
  Duration RetryMaxDelay{0};
  logging::Logger Logger;
  // How a peer is dialled; default grpcserver::DialMutualTLS.
  CoordDialFunc Dial;
  // The wait between two attempts of a wrapper; false when ctx ended first.
  // Default: waits on ctx.
  std::function<bool(const Context& ctx, Duration d)> RetryWait;
};

class PeerObserver {
 public:
  virtual ~PeerObserver() = default;
  virtual void OnPeerChange(const std::string& peer, bool reachable) = 0;
};

class CoordinationClient {
 public:
  static Result<std::unique_ptr<CoordinationClient>> New(CoordinationClientConfig config);
  ~CoordinationClient();
  CoordinationClient(const CoordinationClient&) = delete;
  CoordinationClient& operator=(const CoordinationClient&) = delete;

  Status AddPeer(const std::string& id, const std::string& addr);
  void RemovePeer(const std::string& id);
  Status SetPeers(const std::map<std::string, std::string>& peers);

  Status Start(const Context& ctx);
  Status Stop(const Context& ctx);

  template <class T>
  using Reply = grpcserver::RpcResult<T>;
  Reply<quillmar::hub::v1::ClusterHealthResponse> ClusterHealth(const Context& ctx,
                                                               const std::string& peer);
  Reply<quillmar::hub::v1::LookupLeaderResponse> LookupLeader(const Context& ctx,
                                                             const std::string& peer);
  Reply<quillmar::hub::v1::NATSStatusResponse> NATSStatus(const Context& ctx,
                                                         const std::string& peer);
  Reply<quillmar::hub::v1::RecoveryCoordinateResponse> RecoveryCoordinate(
      const Context& ctx, const std::string& peer, quillmar::hub::v1::RecoveryPhase phase);
  Reply<quillmar::hub::v1::NodeHeartbeatResponse> NodeHeartbeat(const Context& ctx,
                                                               const std::string& peer,
                                                               int64_t epoch);
  Reply<quillmar::hub::v1::PropagateStateResponse> PropagateState(const Context& ctx,
                                                                 const std::string& peer,
                                                                 std::string kind,
                                                                 int64_t version,
                                                                 std::string snapshot);

  struct Liveness {
    bool reachable = false;
    Time last_seen;
    bool known = false;
    // The reason of the last check when it failed ("UNAVAILABLE: ...: Ssl
    // handshake failed: ... CERTIFICATE_VERIFY_FAILED"), empty after a pass.
    std::string error;
    // Failed checks in a row, and when the first of them failed.
    int failures = 0;
    Time failing_since;
  };
  Liveness PeerLiveness(const std::string& id) const;
  // Sorted ascending.
  std::vector<std::string> ReachablePeers() const;
  // Every peer's record, by id.
  std::map<std::string, Liveness> Peers() const;
  // The address a peer was dialled at, empty when unknown.
  std::string PeerAddr(const std::string& id) const;
  // How often a peer's connection was made (a replacement or a redial after
  // a certificate renewal counts).
  int PeerDials(const std::string& id) const;

  void AddObserver(std::shared_ptr<PeerObserver> observer);
  void RemoveObserver(const std::shared_ptr<PeerObserver>& observer);

  const CoordinationClientConfig& config() const { return config_; }

  // One heartbeat pass over every peer, on the caller's thread.
  void heartbeatAll(const Context& ctx);

  struct peerConn;

 private:
  explicit CoordinationClient(CoordinationClientConfig config);
  Result<std::shared_ptr<peerConn>> dial(const std::string& id, const std::string& addr);
  // Redials a peer whose connection predates the current certificate.
  void refresh(const std::string& id, const std::shared_ptr<peerConn>& p);
  std::shared_ptr<grpcserver::CoordinationServiceClient> clientOf(const std::string& id,
                                                                  grpcserver::RpcStatus* err);
  template <class Resp, class Call>
  Reply<Resp> withRetry(const Context& ctx, Call&& call);
  // reason: empty for a passed check.
  void applyHeartbeat(const std::string& id, peerConn& p, const std::string& reason);
  void loop(Context worker, std::shared_ptr<Channel<int>> done);

  CoordinationClientConfig config_;
  logging::Logger log_;

  mutable std::mutex mu_;
  int state_ = 0;  // 0 new, 1 started, 2 stopped
  std::map<std::string, std::shared_ptr<peerConn>> peers_;
  CancelFunc cancel_worker_ = [] {};
  std::shared_ptr<Channel<int>> done_;
  std::thread loop_thread_;

  ObserverList<std::shared_ptr<PeerObserver>> observers_;
};

}  // namespace qmhub::cluster
