#pragma once

// The REST face of the cluster under /api/v1/cluster: status, the leader and
// its hand-over, the member list, one member and its eviction, a rebalance,
// and backup download and restore. The handler knows nothing of etcd: it
// calls five providers, which the start-up fills with adapters over the
// running cluster. Without clustering every provider is absent and each
// route answers 503 {"error":"cluster subsystem not enabled"}; adding a
// member is refused with 501 either way, since members register themselves
// when they start.
//
//   cluster::Handler h({.Status = s, .Leader = l, .Members = m, .Rebalance = r, .Backup = b});
//   h.Register(router);   // the "cluster" slot of server::DomainResources

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/membership.h"
#include "http/http.h"
#include "kit/error.h"
#include "kit/time.h"

namespace qmhub::cluster {

inline constexpr std::string_view kRESTNotEnabled = "cluster subsystem not enabled";
inline constexpr std::string_view kRESTNoAddMember =
    "members self-register on start (no AddMember in the etcd membership model)";
inline constexpr std::string_view kRESTNotLeader = "not the leader; transfer must run on the leader";

class StatusProvider {
 public:
  virtual ~StatusProvider() = default;
  virtual std::string ClusterName() = 0;
  // Empty when no member leads.
  virtual std::string LeaderID() = 0;
  virtual Result<std::vector<Member>> Members() = 0;
  virtual bool Quorate() = 0;
};

class LeaderProvider {
 public:
  virtual ~LeaderProvider() = default;
  virtual bool IsLeader() = 0;
  virtual std::string LeaderID() = 0;
  virtual Status TransferLeadership() = 0;
};

class MembersProvider {
 public:
  virtual ~MembersProvider() = default;
  virtual Status Evict(std::string_view member_id) = 0;
  // An unknown id fails with an error wrapping kErrMemberNotFound.
  virtual Result<Member> Get(std::string_view member_id) = 0;
  virtual Result<std::vector<Member>> List() = 0;
};

class RebalanceProvider {
 public:
  virtual ~RebalanceProvider() = default;
  // The number of agents moved.
  virtual Result<int64_t> Rebalance() = 0;
};

class BackupProvider {
 public:
  virtual ~BackupProvider() = default;
  // The snapshot in its byte form.
  virtual Result<std::string> CreateBackup() = 0;
  // The number of shard assignments written. Bytes that are not a readable
  // snapshot fail with an error wrapping kErrInvalidSnapshot; a restore that
  // fails part-way keeps what it wrote before the failing entry.
  virtual Result<int64_t> RestoreBackup(std::string_view snapshot, bool force) = 0;
};

// How this server's checks of another member over the coordination
// channel stand: whether the last one passed, and why not.
struct PeerCheck {
  bool passing = true;
  std::string error;  // the last failed check's reason
  int failures = 0;   // failed checks in a row
  Time failing_since;
  Time last_seen;  // the last check that passed
};

class PeerCheckProvider {
 public:
  virtual ~PeerCheckProvider() = default;
  // None for this server itself and for a member it does not check.
  virtual std::optional<PeerCheck> PeerCheckOf(std::string_view member_id) = 0;
};

// Each may be null. Without Peers the members show no "peer_check".
struct ClusterProviders {
  std::shared_ptr<StatusProvider> Status;
  std::shared_ptr<LeaderProvider> Leader;
  std::shared_ptr<MembersProvider> Members;
  std::shared_ptr<RebalanceProvider> Rebalance;
  std::shared_ptr<BackupProvider> Backup;
  std::shared_ptr<PeerCheckProvider> Peers;
};

class Handler {
 public:
  explicit Handler(ClusterProviders providers) : p_(std::move(providers)) {}

  // The ten routes: status, leader, leader transfer, member list, add member
  // (always 501), one member, evict, rebalance, backup, restore.
  Status Register(http::Router& r) const;

  void GetStatus(http::Request& req, http::Response& res) const;
  void GetLeader(http::Request& req, http::Response& res) const;
  void TransferLeader(http::Request& req, http::Response& res) const;
  void ListMembers(http::Request& req, http::Response& res) const;
  void AddMember(http::Request& req, http::Response& res) const;
  void GetMember(http::Request& req, http::Response& res) const;
  void RemoveMember(http::Request& req, http::Response& res) const;
  void Rebalance(http::Request& req, http::Response& res) const;
  void CreateBackup(http::Request& req, http::Response& res) const;
  void RestoreBackup(http::Request& req, http::Response& res) const;

 private:
  ClusterProviders p_;
};

}  // namespace qmhub::cluster
