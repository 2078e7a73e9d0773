#pragma once

// LeaderElector: decides which member leads, by an etcd election under a
// session lease. One campaign loop campaigns, holds leadership until it is
// lost, resigned, transferred or the elector stops, and campaigns again.
// Every change of the local leader state goes to the observers, on the loop,
// synchronously and with no lock held.
//
// The recipe: the session is a lease of SessionTTL (whole seconds, at least
// 1) kept alive by the client; a candidate writes <prefix>/<lease id in
// lower-case hex> holding its member id under that lease, once (a
// create-if-absent transaction), and waits, from the revision it read, for
// every older candidate (lower create revision) to go; the leader is the
// key with the lowest create revision. Resigning deletes this candidate's
// key, bounded by 5 s.
//
// Commands (Resign, TransferLeadership) are taken only while the loop waits
// as leader; a caller whose node stops leading before the loop took its
// command gets no error, as a non-leader would.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "cluster/errors.h"
#include "kit/channel.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/observer_list.h"
#include "kit/time.h"
#include "logging/logger.h"

namespace qmhub::cluster {

class EtcdClient;

inline constexpr std::string_view kLeaderUnknown = "unknown";
inline constexpr std::string_view kLeaderCampaigning = "campaigning";
inline constexpr std::string_view kLeaderLeader = "leader";
inline constexpr std::string_view kLeaderLost = "lost";
inline constexpr std::string_view kLeaderTransferred = "transferred";
inline constexpr std::string_view kLeaderResigned = "resigned";

inline constexpr Duration kDefaultSessionTTL = 3 * kSecond;
inline constexpr Duration kResignTimeout = 5 * kSecond;
inline constexpr Duration kSessionRetryInterval = kSecond;

struct LeadershipEvent {
  std::string state;
  std::string leader_id;  // this member's id when state is "leader"
  bool self = false;      // state is "leader"
};

class LeadershipObserver {
 public:
  virtual ~LeadershipObserver() = default;
  virtual void OnLeadershipChange(const LeadershipEvent& event) = 0;
};

struct ElectionConfig {
  EtcdClient* Etcd = nullptr;   // required; not owned
  std::string MemberID;         // required: the value written
  std::string KeyPrefix;        // required: candidates live under KeyPrefix + "/"
  Duration SessionTTL{0};       // default 3 s
  Duration ReCampaignDelay{0};  // pause after a transfer; negative is 0
  logging::Logger Logger;
};

// The session lease's TTL in whole seconds for a configured SessionTTL.
int64_t SessionLeaseSeconds(Duration session_ttl);

class LeaderElector {
 public:
  static Result<std::unique_ptr<LeaderElector>> New(ElectionConfig config);
  ~LeaderElector();
  LeaderElector(const LeaderElector&) = delete;
  LeaderElector& operator=(const LeaderElector&) = delete;

  Status Start(const Context& ctx);
  // Ends the loop (resigning when leading, closing the session) and waits
  // for it as long as ctx allows.
  Status Stop(const Context& ctx);

  bool IsLeader() const;
  std::string State() const;
  // The member id etcd names as leader (possibly another member's).
  Result<std::string> LeaderID(const Context& ctx) const;
  Status Resign(const Context& ctx);
  Status TransferLeadership(const Context& ctx);

  void AddObserver(std::shared_ptr<LeadershipObserver> observer);
  void RemoveObserver(const std::shared_ptr<LeadershipObserver>& observer);

  const ElectionConfig& config() const { return config_; }
  // "<KeyPrefix>/".
  const std::string& ElectionPrefix() const { return prefix_; }

  struct Session;

 private:
  enum class CmdKind { kResign = 0, kTransfer = 1 };
  struct Command {
    CmdKind kind;
    std::shared_ptr<Channel<Status>> reply;
  };

  explicit LeaderElector(ElectionConfig config);
  Result<std::shared_ptr<Session>> openSession(const Context& worker);
  void closeSession(const std::shared_ptr<Session>& s);
  // Closes the old session and opens a new one, every second until one is
  // made or the worker context ends (nullptr then).
  std::shared_ptr<Session> recreateSession(const std::shared_ptr<Session>& old,
                                           const Context& worker);
  // Creates this candidate's key and waits until no older one is left.
  Status campaign(const Session& s, std::string* key);
  Status resign(const std::string& key);
  void transition(std::string_view state);
  void loop(Context worker, std::shared_ptr<Session> session);
  Status command(const Context& ctx, CmdKind kind);

  ElectionConfig config_;
  logging::Logger log_;
  std::string prefix_;

  mutable std::mutex mu_;
  Lifecycle lifecycle_;
  std::string state_{kLeaderUnknown};
  bool have_election_ = false;
  Context worker_;
  CancelFunc cancel_worker_ = [] {};
  std::thread loop_thread_;
  std::shared_ptr<Channel<int>> done_;

  // The hand-off between callers and the loop.
  std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  bool accepting_ = false;  // the loop waits as leader
  bool leading_ = false;
  bool loop_done_ = false;
  std::optional<Command> cmd_;

  ObserverList<std::shared_ptr<LeadershipObserver>> observers_;
};

}  // namespace qmhub::cluster
