#pragma once

// MembershipManager: makes this server a member of the cluster. It keeps a
// stable member id (configured, or a UUID v7 kept in a file), writes this
// member's record into etcd under a lease it keeps alive, rewrites the record
// on every heartbeat, turns the etcd changes of all member records into
// member events for its observers, and answers member look-ups.
//
// Keys: <prefix>/members/<id>, the prefix with its trailing "/" removed. The
// record is always written with the member's lease attached, so it vanishes
// when the lease is revoked or lapses. Should the lease lapse while etcd was
// out of reach, the next heartbeat grants a new one and writes the record
// again under it: the member rejoins the roster instead of staying out of it
// until a restart.
//
// Threads: one heartbeat task and one watch task per registration, and one
// task per WatchMembers call. Observers are called on the watch task, one at
// a time, with no lock held.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cluster/errors.h"
#include "kit/channel.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/observer_list.h"
#include "kit/time.h"
#include "logging/logger.h"

namespace qmhub::cluster {

class EtcdClient;

// ---- member status ----

inline constexpr std::string_view kStatusHealthy = "healthy";
inline constexpr std::string_view kStatusDegraded = "degraded";
inline constexpr std::string_view kStatusUnhealthy = "unhealthy";
inline constexpr std::string_view kStatusLeaving = "leaving";

// 0 healthy, 1 degraded, 2 unhealthy; -1 for "leaving" and unknown texts.
int StatusRank(std::string_view status);
// Whether a member may go from one status to the other: setting the current
// status again always; otherwise only the listed steps ("healthy" never
// straight to "unhealthy"; "leaving" is final).
bool TransitionAllowed(std::string_view from, std::string_view to);

// ---- the member record ----

struct Member {
  std::string id;
  std::string name;
  std::string addr;  // advertised host:port; may be empty
  std::string status;
  std::map<std::string, std::string> metadata;
  Time started_at;
  Time last_heartbeat;
  int64_t lease_id = 0;

  bool operator==(const Member&) const = default;
};

// {"id","name","addr","status"[,"metadata"],"started_at","last_heartbeat",
// "lease_id"} in that order; times in RFC 3339 UTC with up to nine fraction
// digits.
std::string EncodeMember(const Member& m);
// Any JSON object; unknown keys ignored, missing keys left empty. Anything
// else (or a key of the wrong type) is malformed.
Result<Member> DecodeMember(std::string_view text);

inline constexpr std::string_view kMemberJoined = "joined";
inline constexpr std::string_view kMemberUpdated = "updated";
inline constexpr std::string_view kMemberLeft = "left";

struct MemberEvent {
  std::string type;  // "joined", "updated" or "left"
  Member member;
};

class MembershipObserver {
 public:
  virtual ~MembershipObserver() = default;
  virtual void OnMembershipChange(const MemberEvent& event) = 0;
};

// ---- configuration ----

inline constexpr std::string_view kDefaultKeyPrefix = "/qmhub/cluster";
inline constexpr Duration kDefaultHeartbeatInterval = 5 * kSecond;
inline constexpr Duration kDefaultMemberLeaseTTL = 15 * kSecond;
// Room of each WatchMembers channel.
inline constexpr std::size_t kWatchMembersBuffer = 64;

struct MembershipConfig {
  EtcdClient* Etcd = nullptr;  // required; not owned
  std::string MemberName;      // required
  std::string Addr;
  std::string MemberID;  // fixed id; else MemberIDFile keeps one
  std::string MemberIDFile;
  std::string KeyPrefix;  // default "/qmhub/cluster"
  Duration HeartbeatInterval{0};
  Duration LeaseTTL{0};
  std::map<std::string, std::string> Metadata;
  logging::Logger Logger;
};

// The cluster key prefix with every trailing "/" removed.
std::string TrimKeyPrefix(std::string_view prefix);

class MembershipManager {
 public:
  // Defaults, then validation (each failure wraps kErrInvalidConfig).
  static Result<std::unique_ptr<MembershipManager>> New(MembershipConfig config);
  ~MembershipManager();
  MembershipManager(const MembershipManager&) = delete;
  MembershipManager& operator=(const MembershipManager&) = delete;

  // Resolves the id, grants and keeps alive the member lease, writes the
  // record with status "healthy" and starts the heartbeat and watch tasks.
  Status Register(const Context& ctx);
  // Announces "leaving", ends the tasks and revokes the lease (which deletes
  // the record). Never fails; each failure is a warning. Effective once.
  void Stop(const Context& ctx);
  void Deregister(const Context& ctx) { Stop(ctx); }

  // This member's record (empty before registration).
  Member Self() const;
  // Writes self with the new status. When the write fails the status in
  // memory stays what it was, so that it always equals the last status a
  // caller was told had been set (the heartbeat rewrites that one).
  Status SetStatus(const Context& ctx, std::string_view status);
  // Every member record, sorted by id; malformed records are skipped.
  Result<std::vector<Member>> LoadMembers(const Context& ctx);
  Result<Member> GetMember(const Context& ctx, std::string_view id);
  // Member events until ctx ends (or the manager stops), then the channel is
  // closed. Events beyond the 64 waiting ones are dropped and logged.
  Result<std::shared_ptr<Channel<MemberEvent>>> WatchMembers(const Context& ctx);

  // A null observer is ignored; the same observer may be added twice.
  void AddObserver(std::shared_ptr<MembershipObserver> observer);
  // Removes the first entry equal to observer.
  void RemoveObserver(const std::shared_ptr<MembershipObserver>& observer);

  // "<prefix>/members/".
  const std::string& MembersPrefix() const { return members_prefix_; }
  const MembershipConfig& config() const { return config_; }

 private:
  explicit MembershipManager(MembershipConfig config);
  Result<std::string> resolveID();
  // Writes self under its lease; mu_ held.
  Status writeSelfLocked(const Context& ctx, int64_t* revision = nullptr);
  void heartbeatLoop(Context worker);
  void watchLoop(Context worker, int64_t from_revision);
  void deliver(const MemberEvent& event);
  std::string memberKey(std::string_view id) const { return members_prefix_ + std::string(id); }

  MembershipConfig config_;
  logging::Logger log_;
  std::string members_prefix_;

  mutable std::mutex mu_;
  Lifecycle lifecycle_;
  Member self_;
  Context worker_;
  CancelFunc cancel_worker_ = [] {};
  std::thread heartbeat_;
  std::thread watch_;

  std::mutex watchers_mu_;
  std::vector<std::thread> watchers_;

  ObserverList<std::shared_ptr<MembershipObserver>> observers_;
};

}  // namespace qmhub::cluster
