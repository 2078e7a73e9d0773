#pragma once

// The cluster section: the multi-server switch, the node's identity, the
// etcd connection (an embedded member or external endpoints), membership,
// leader election, shard assignment, health monitoring, fail-over,
// recovery, fencing, the server-to-server coordination channel and the
// graceful cluster shutdown. Most keys hold "_" and so are set in the file
// only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/core.h"
#include "kit/error.h"
#include "kit/time.h"

namespace qmhub::config {

inline constexpr std::string_view kEtcdModeEmbedded = "embedded";
inline constexpr std::string_view kEtcdModeExternal = "external";

inline constexpr std::string_view kFencingStrict = "strict";
inline constexpr std::string_view kFencingReadOnly = "read_only";
inline constexpr std::string_view kFencingGraceful = "graceful";

struct ClusterNodeConfig {
  std::string Name;
  std::string AdvertiseAddr;  // host:port
};

struct ClusterEtcdConfig {
  std::string Mode;  // embedded, external
  std::string Name;  // the embedded member's name
  std::string DataDir;
  std::vector<std::string> ClientURLs;
  std::vector<std::string> PeerURLs;
  std::vector<std::string> Endpoints;  // external etcd
  int64_t LeaseTTLSeconds = 0;
  Duration DialTimeout{0};
  Duration AutoSyncInterval{0};
  TLSConfig TLS;
};

struct ClusterMembershipConfig {
  Duration HeartbeatInterval{0};
  std::string KeyPrefix;
};

struct ClusterElectionConfig {
  int64_t SessionTTLSeconds = 0;
  Duration ReCampaignDelay{0};
};

struct ClusterShardConfig {
  int64_t VirtualNodes = 0;
  Duration RebalanceCooldown{0};
};

struct ClusterHealthConfig {
  Duration CheckInterval{0};
  int64_t FailureThreshold = 0;
  int64_t LatencyWindow = 0;
};

struct ClusterFailoverConfig {
  Duration Cooldown{0};
  int64_t AgentBatch = 0;
  int64_t JobBatch = 0;
};

struct ClusterRecoveryConfig {
  Duration ConnectTimeout{0};
  int64_t ConnectRetries = 0;
};

struct ClusterFencingConfig {
  std::string Mode;  // graceful, read_only, strict
};

struct ClusterCoordinationConfig {
  std::string ListenAddr;  // host:port; empty: no coordination listener
  Duration HeartbeatInterval{0};
  Duration HeartbeatTimeout{0};
  int64_t FailureThreshold = 0;
  int64_t RetryMax = 0;
  Duration RetryBaseDelay{0};
  Duration RetryMaxDelay{0};
};

struct ClusterShutdownConfig {
  Duration Timeout{0};
};

struct ClusterConfig {
  bool Enabled = false;
  ClusterNodeConfig Node;
  ClusterEtcdConfig Etcd;
  ClusterMembershipConfig Membership;
  ClusterElectionConfig Election;
  ClusterShardConfig Shard;
  ClusterHealthConfig Health;
  ClusterFailoverConfig Failover;
  ClusterRecoveryConfig Recovery;
  ClusterFencingConfig Fencing;
  ClusterCoordinationConfig Coordination;
  ClusterShutdownConfig Shutdown;

  // Nothing is tested while clustering is off. Texts begin "cluster." and
  // carry no section prefix.
  Status Validate() const;
};

// Sets every key of the section to its built-in default (clustering off,
// no node name or advertise address, embedded etcd on 127.0.0.1).
void applyClusterDefaults(ClusterConfig& c);

}  // namespace qmhub::config
