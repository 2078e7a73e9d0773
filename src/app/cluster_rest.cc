#include "app/cluster_rest.h"

#include <utility>

#include "app/cluster_startup.h"
#include "cluster/coordination_client.h"
#include "cluster/health.h"
#include "cluster/snapshot.h"

namespace qmhub::app {
namespace {

// A call of one provider operation: a fresh context with the call budget.
class callContext {
 public:
  callContext() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kClusterRESTCallBudget);
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  ~callContext() { cancel_(); }
  callContext(const callContext&) = delete;
  callContext& operator=(const callContext&) = delete;
  const Context& get() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
};

// The elector's leader, or the empty text on any failure (no leader too).
std::string leaderOrEmpty(clusterRuntime& rt) {
  callContext c;
  auto id = rt.Elector().LeaderID(c.get());
  return id ? *id : std::string();
}

class statusRESTAdapter final : public cluster::StatusProvider {
 public:
  explicit statusRESTAdapter(std::shared_ptr<clusterRuntime> rt) : rt_(std::move(rt)) {}
  std::string ClusterName() override { return rt_->ClusterName(); }
  std::string LeaderID() override { return leaderOrEmpty(*rt_); }
  Result<std::vector<cluster::Member>> Members() override {
    callContext c;
    return rt_->Membership().LoadMembers(c.get());
  }
  bool Quorate() override { return rt_->Health().Quorum() == cluster::kQuorumOK; }

 private:
  std::shared_ptr<clusterRuntime> rt_;
};

class leaderRESTAdapter final : public cluster::LeaderProvider {
 public:
  explicit leaderRESTAdapter(std::shared_ptr<clusterRuntime> rt) : rt_(std::move(rt)) {}
  bool IsLeader() override { return rt_->Elector().IsLeader(); }
  std::string LeaderID() override { return leaderOrEmpty(*rt_); }
  Status TransferLeadership() override {
    callContext c;
    return rt_->Elector().TransferLeadership(c.get());
  }

 private:
  std::shared_ptr<clusterRuntime> rt_;
};

class membersRESTAdapter final : public cluster::MembersProvider {
 public:
  explicit membersRESTAdapter(std::shared_ptr<clusterRuntime> rt) : rt_(std::move(rt)) {}
  Status Evict(std::string_view id) override {
    callContext c;
    return rt_->evict(c.get(), id);
  }
  Result<cluster::Member> Get(std::string_view id) override {
    callContext c;
    return rt_->Membership().GetMember(c.get(), id);
  }
  Result<std::vector<cluster::Member>> List() override {
    callContext c;
    return rt_->Membership().LoadMembers(c.get());
  }

 private:
  std::shared_ptr<clusterRuntime> rt_;
};

class rebalanceRESTAdapter final : public cluster::RebalanceProvider {
 public:
  explicit rebalanceRESTAdapter(std::shared_ptr<clusterRuntime> rt) : rt_(std::move(rt)) {}
  Result<int64_t> Rebalance() override {
    callContext c;
    auto moves = rt_->Shards()->Rebalance(c.get());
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
  Result<std::string> CreateBackup() override {
    callContext c;
    auto leader = rt_->Elector().LeaderID(c.get());
    if (!leader) return Unexpected(Wrap(leader.error(), "leader id"));
    auto members = rt_->Membership().LoadMembers(c.get());
    if (!members) return Unexpected(Wrap(members.error(), "load members"));
    auto shards = rt_->ShardStore()->List(c.get());
    if (!shards) return Unexpected(Wrap(shards.error(), "list shards"));
    auto snap = cluster::BuildSnapshot(rt_->ClusterName(), std::move(*leader), std::move(*members),
                                       std::move(*shards), rt_->ConfigJSON());
    return cluster::MarshalSnapshot(snap);
  }

  Result<int64_t> RestoreBackup(std::string_view data, bool force) override {
    auto snap = cluster::UnmarshalSnapshot(data);
    if (!snap) return Unexpected(Wrap(snap.error(), "unmarshal snapshot"));
    callContext c;
    auto r = cluster::RestoreShards(c.get(), *rt_->ShardStore(), *snap, force);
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
    cluster::CoordinationClient* client = rt_->Coordination();
    if (client == nullptr) return std::nullopt;
    auto l = client->PeerLiveness(std::string(id));
    if (!l.known) return std::nullopt;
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
  if (!rt) return {};
  return {.Status = std::make_shared<statusRESTAdapter>(rt),
          .Leader = std::make_shared<leaderRESTAdapter>(rt),
          .Members = std::make_shared<membersRESTAdapter>(rt),
          .Rebalance = std::make_shared<rebalanceRESTAdapter>(rt),
          .Backup = std::make_shared<backupRESTAdapter>(rt),
          .Peers = std::make_shared<peersRESTAdapter>(rt)};
}

server::RouteRegistrar ClusterRESTResource(const std::shared_ptr<clusterRuntime>& rt) {
  auto h = std::make_shared<cluster::Handler>(clusterRESTProviders(rt));
  return [h](http::Router& r) { return h->Register(r); };
}

}  // namespace qmhub::app
