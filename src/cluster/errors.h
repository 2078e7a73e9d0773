#pragma once

// The fixed errors of the cluster component and the start/stop lifecycle
// that every cluster component with background work shares.
//
// The lifecycle errors keep the words "etcd client" whichever component
// raises them: callers test them by identity, and the texts are part of the
// server's messages.

#include <atomic>
#include <cstdint>

#include "kit/error.h"

namespace qmhub::cluster {

inline const Sentinel kErrInvalidConfig{"cluster: invalid etcd config"};
inline const Sentinel kErrNotStarted{"cluster: etcd client not started"};
inline const Sentinel kErrAlreadyStarted{"cluster: etcd client already started"};
inline const Sentinel kErrAlreadyStopped{"cluster: etcd client already stopped"};
inline const Sentinel kErrEtcdUnavailable{"cluster: etcd unavailable"};
inline const Sentinel kErrEtcdLeaseNotFound{"cluster: lease not found"};
inline const Sentinel kErrMemberNotFound{"cluster: member not found"};
inline const Sentinel kErrNotRegistered{"cluster: not registered"};
inline const Sentinel kErrInvalidTransition{"cluster: invalid member status transition"};
inline const Sentinel kErrNoLeader{"cluster: no leader"};
inline const Sentinel kErrShardNotFound{"cluster: shard assignment not found"};
inline const Sentinel kErrShardVersionConflict{"cluster: shard version conflict"};
inline const Sentinel kErrNoEligibleMembers{"cluster: no eligible members"};
inline const Sentinel kErrFenced{"cluster: operation fenced (split-brain protection)"};
inline const Sentinel kErrInvalidSnapshot{"cluster: invalid backup snapshot"};

// new -> started -> stopped. A failed start leaves the state new, so start
// may be tried again; stop moves any state to stopped. Callers serialise
// Begin/Commit under their own mutex; Get may be read without it.
class Lifecycle {
 public:
  enum State : int32_t { kNew = 0, kStarted = 1, kStopped = 2 };

  // Whether a start may proceed: kErrAlreadyStarted or kErrAlreadyStopped
  // otherwise.
  Status CheckStart() const;
  // kErrNotStarted unless started.
  Status CheckRunning() const;

  void MarkStarted() { state_.store(kStarted); }
  void MarkStopped() { state_.store(kStopped); }
  // Back to new after a start that failed half-way.
  void MarkNew() { state_.store(kNew); }
  State Get() const { return static_cast<State>(state_.load()); }
  bool Running() const { return Get() == kStarted; }

 private:
  std::atomic<int32_t> state_{kNew};
};

}  // namespace qmhub::cluster
