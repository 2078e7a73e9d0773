/*
 * Lets the cluster REST handler work on a running clusterRuntime through small adapters, one for
 * each provider interface. Each adapter shares ownership of the runtime and forwards a call to the
 * part that does the work, such as the elector, the membership manager or the shard store.
 * clusterRESTProviders builds the set, and ClusterRESTResource puts it into a handler whose routes
 * the server registers later.
 */
#include "app/cluster_rest.h"

#include <utility>

#include "app/cluster_startup.h"
#include "cluster/coordination_client.h"
#include "cluster/health.h"
#include "cluster/snapshot.h"

namespace qmhub::app {
namespace {

// The elector's leader, or the empty text on any failure (no leader too).
std::string leaderOrEmpty(clusterRuntime& rt, const Context& ctx) {
  auto id = rt.Elector().LeaderID(ctx);
  return id ? *id : std::string();
}

class statusRESTAdapter final : public cluster::StatusProvider {
 public:
  explicit statusRESTAdapter(std::shared_ptr<clusterRuntime> rt) : rt_(std::move(rt)) {}
  std::string ClusterName() override { return rt_->ClusterName(); }
  std::string LeaderID(const Context& ctx) override { return leaderOrEmpty(*rt_, ctx); }
  Result<std::vector<cluster::Member>> Members(const Context& ctx) override {
    return rt_->Membership().LoadMembers(ctx);
  }
  // Collapses the quorum state to a yes or no: anything other than kQuorumOK reads as not quorate.
  bool Quorate() override { return rt_->Health().Quorum() == cluster::kQuorumOK; }

 private:
  std::shared_ptr<clusterRuntime> rt_;
};

// IsLeader is the elector's answer for this node and has no way to report a failure. LeaderID is a
// lookup under the request's context, and a failed one reads the same as having no leader.
class leaderRESTAdapter final : public cluster::LeaderProvider {
 public:
  explicit leaderRESTAdapter(std::shared_ptr<clusterRuntime> rt) : rt_(std::move(rt)) {}
  bool IsLeader() override { return rt_->Elector().IsLeader(); }
  std::string LeaderID(const Context& ctx) override { return leaderOrEmpty(*rt_, ctx); }
  Status TransferLeadership(const Context& ctx) override {
    return rt_->Elector().TransferLeadership(ctx);
  }

 private:
  std::shared_ptr<clusterRuntime> rt_;
};

class membersRESTAdapter final : public cluster::MembersProvider {
 public:
  explicit membersRESTAdapter(std::shared_ptr<clusterRuntime> rt) : rt_(std::move(rt)) {}
  // Eviction goes through the runtime, which deletes the member's key in etcd; the two reads below
  // go through the membership manager.
  Status Evict(const Context& ctx, std::string_view id) override { return rt_->evict(ctx, id); }
  Result<cluster::Member> Get(const Context& ctx, std::string_view id) override {
    return rt_->Membership().GetMember(ctx, id);
  }
  Result<std::vector<cluster::Member>> List(const Context& ctx) override {
    return rt_->Membership().LoadMembers(ctx);
  }

 private:
  std::shared_ptr<clusterRuntime> rt_;
};

class rebalanceRESTAdapter final : public cluster::RebalanceProvider {
 public:
  explicit rebalanceRESTAdapter(std::shared_ptr<clusterRuntime> rt) : rt_(std::move(rt)) {}
  Result<int64_t> Rebalance(const Context& ctx) override {
    // Callers get only the number of moves: a list of three gives 3, an empty one gives 0, which
    // is a success.
    auto moves = rt_->Shards()->Rebalance(ctx);
    if (!moves) return Unexpected(moves.error());
    return static_cast<int64_t>(moves->size());
  }

 private:
  std::shared_ptr<clusterRuntime> rt_;
};

class backupRESTAdapter final : public cluster::BackupProvider {
 public:
  explicit backupRESTAdapter(std::shared_ptr<clusterRuntime> rt) : rt_(std::move(rt)) {}

  // Needs an elected leader, on whichever node it runs.
  Result<std::string> CreateBackup(const Context& ctx) override {
    // leaderOrEmpty is not used here because it would hide the failure: a lookup error has to end
    // the backup, not leave a snapshot with an empty leader.
    auto leader = rt_->Elector().LeaderID(ctx);
    if (!leader) return Unexpected(Wrap(leader.error(), "leader id"));
    // Each read wraps its error with its own prefix, so the message tells which of the three steps
    // ended the backup.
    auto members = rt_->Membership().LoadMembers(ctx);
    if (!members) return Unexpected(Wrap(members.error(), "load members"));
    auto shards = rt_->ShardStore()->List(ctx);
    if (!shards) return Unexpected(Wrap(shards.error(), "list shards"));
    // The read results are moved into the snapshot, so leader, members and shards must not be used
    // after this call.
    auto snap = cluster::BuildSnapshot(rt_->ClusterName(), std::move(*leader), std::move(*members),
                                       std::move(*shards), rt_->ConfigJSON());
    return cluster::MarshalSnapshot(snap);
  }

  // Only the shard store is handed to the restore, so the members, leader and configuration held
  // in a snapshot are not applied to the running cluster. Data that does not unmarshal is refused
  // before the store is touched.
  Result<int64_t> RestoreBackup(const Context& ctx, std::string_view data, bool force) override {
    auto snap = cluster::UnmarshalSnapshot(data);
    if (!snap) return Unexpected(Wrap(snap.error(), "unmarshal snapshot"));
    // The result carries a status next to the count. A failed status decides the outcome, and the
    // count is then not passed on.
    auto r = cluster::RestoreShards(ctx, *rt_->ShardStore(), *snap, force);
    if (!r.status) return Unexpected(r.status.error());
    return r.written;
  }

 private:
  std::shared_ptr<clusterRuntime> rt_;
};

// This server's checks of the other members over the coordination channel.
class peersRESTAdapter final : public cluster::PeerCheckProvider {
 public:
  explicit peersRESTAdapter(std::shared_ptr<clusterRuntime> rt) : rt_(std::move(rt)) {}
  std::optional<cluster::PeerCheck> PeerCheckOf(std::string_view id) override {
    // There are two ways to have no answer: no coordination channel runs here, or the client does
    // not know this id. Both give nullopt, which keeps "not checked" apart from "failing".
    cluster::CoordinationClient* client = rt_->Coordination();
    if (client == nullptr) return std::nullopt;
    auto l = client->PeerLiveness(std::string(id));
    if (!l.known) return std::nullopt;
    // passing is derived, not stored: an empty error text means the check passes, and other text
    // means it fails and is handed on as the reason.
    return cluster::PeerCheck{.passing = l.error.empty(),
                              .error = l.error,
                              .failures = l.failures,
                              .failing_since = l.failing_since,
                              .last_seen = l.last_seen};
  }

 private:
  std::shared_ptr<clusterRuntime> rt_;
};

}  // namespace

cluster::ClusterProviders clusterRESTProviders(const std::shared_ptr<clusterRuntime>& rt) {
  // A default ClusterProviders has every pointer null, which is how the handler learns that
  // clustering is off.
  if (!rt) return {};
  return {.Status = std::make_shared<statusRESTAdapter>(rt),
          .Leader = std::make_shared<leaderRESTAdapter>(rt),
          .Members = std::make_shared<membersRESTAdapter>(rt),
          .Rebalance = std::make_shared<rebalanceRESTAdapter>(rt),
          .Backup = std::make_shared<backupRESTAdapter>(rt),
          .Peers = std::make_shared<peersRESTAdapter>(rt)};
}

server::RouteRegistrar ClusterRESTResource(const std::shared_ptr<clusterRuntime>& rt) {
  // The registrar captures the handler by value, so the handler, its adapters and the runtime
  // behind them live as long as the registrar does.
  auto h = std::make_shared<cluster::Handler>(clusterRESTProviders(rt));
  return [h](http::Router& r) { return h->Register(r); };
}

}  // namespace qmhub::app
