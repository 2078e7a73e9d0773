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
//
// Every provider call of a request gets the request's context with the
// request's etcd budget (kAPIReadDeadline for GET, kAPIWriteDeadline for the
// others, counted once for the whole request): past it the route answers 503
// {"error": "cluster: etcd did not answer within 3s"}.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/etcd_client.h"
#include "cluster/membership.h"
#include "http/http.h"
#include "kit/context.h"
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
  // Empty when no member leads (or none could be read within ctx).
  virtual std::string LeaderID(const Context& ctx) = 0;
  virtual Result<std::vector<Member>> Members(const Context& ctx) = 0;
  virtual bool Quorate() = 0;
};

class LeaderProvider {
 public:
  virtual ~LeaderProvider() = default;
  virtual bool IsLeader() = 0;
  virtual std::string LeaderID(const Context& ctx) = 0;
  virtual Status TransferLeadership(const Context& ctx) = 0;
};

class MembersProvider {
 public:
  virtual ~MembersProvider() = default;
  virtual Status Evict(const Context& ctx, std::string_view member_id) = 0;
  // An unknown id fails with an error wrapping kErrMemberNotFound.
  virtual Result<Member> Get(const Context& ctx, std::string_view member_id) = 0;
  virtual Result<std::vector<Member>> List(const Context& ctx) = 0;
};

class RebalanceProvider {
 public:
  virtual ~RebalanceProvider() = default;
  // The number of agents moved.
  virtual Result<int64_t> Rebalance(const Context& ctx) = 0;
};

class BackupProvider {
 public:
  virtual ~BackupProvider() = default;
  // The snapshot in its byte form.
  virtual Result<std::string> CreateBackup(const Context& ctx) = 0;
  // The number of shard assignments written. Bytes that are not a readable
  // snapshot fail with an error wrapping kErrInvalidSnapshot; a restore that
  // fails part-way keeps what it wrote before the failing entry.
  virtual Result<int64_t> RestoreBackup(const Context& ctx, std::string_view snapshot,
                                        bool force) = 0;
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

// What a request may spend on etcd in all, by kind.
struct RequestDeadlines {
  Duration read = kAPIReadDeadline;    // GET
  Duration write = kAPIWriteDeadline;  // POST, DELETE
};

class Handler {
 public:
  explicit Handler(ClusterProviders providers, RequestDeadlines deadlines = {})
      : p_(std::move(providers)), deadlines_(deadlines) {}

  // The ten routes: status, leader, leader transfer, member list, add member
  // (always 501), one member, evict, rebalance, backup, restore. Each runs
  // with req.context bounded by its deadline.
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
  // The answer to a provider failure: 503 with the timeout text once the
  // request's deadline has passed, else status with the error's text.
  void fail(const http::Request& req, http::Response& res, int status, const Error& err) const;
  // Whether the request's budget ran out (503 written then).
  bool timedOut(const http::Request& req, http::Response& res) const;
  Duration budgetOf(const http::Request& req) const;

  ClusterProviders p_;
  RequestDeadlines deadlines_;
};

}  // namespace qmhub::cluster
