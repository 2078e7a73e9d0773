#pragma once

// The cluster backup: one unencrypted byte string holding who the cluster
// was at one moment (name, time, leader), its member records, its shard
// assignments and its configuration section. The layout: 16 bytes of magic
// ("QMHUB-CLUSTER" and three NULs), the version byte 1, then one compact
// JSON object {"meta","members","shards"[,"config_json"]}. A restore
// re-applies the shard assignments only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/errors.h"
#include "cluster/membership.h"
#include "cluster/shard_store.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"

namespace qmhub::cluster {

inline constexpr std::string_view kSnapshotMagic{"QMHUB-CLUSTER\0\0\0", 16};
inline constexpr uint8_t kSnapshotVersion = 1;
inline constexpr size_t kSnapshotHeaderSize = 17;

struct ClusterSnapshotMeta {
  std::string ClusterName;
  Time TakenAt;
  std::string LeaderID;
  bool operator==(const ClusterSnapshotMeta&) const = default;
};

struct ClusterSnapshot {
  ClusterSnapshotMeta Meta;
  std::vector<Member> Members;
  std::vector<ShardAssignment> Shards;
  std::string ConfigJSON;  // raw JSON; empty: none
  bool operator==(const ClusterSnapshot&) const = default;
};

ClusterSnapshot BuildSnapshot(std::string cluster_name, std::string leader_id,
                              std::vector<Member> members, std::vector<ShardAssignment> shards,
                              std::string config_json);
Result<std::string> MarshalSnapshot(const ClusterSnapshot& snapshot);
// Failures wrap kErrInvalidSnapshot.
Result<ClusterSnapshot> UnmarshalSnapshot(std::string_view data);

struct RestoreResult {
  int64_t written = 0;
  Status status;
};
// Force: every entry written over what is stored. Otherwise only agents
// without a record are written. Stops at the first other failure, with the
// count written so far.
RestoreResult RestoreShards(const Context& ctx, shardRestorer& store,
                            const ClusterSnapshot& snapshot, bool force);

}  // namespace qmhub::cluster
