/*
 * Answers the cluster gRPC service from a set of replaceable parts: health, membership,
 * leadership, shards and eviction. ClusterGRPCServerOver wraps the real components in small views,
 * and NewClusterServiceTable puts one shared Service behind every method name. Unary calls pass
 * through withEtcdBudget, which bounds their context and turns a spent budget into Unavailable;
 * the two watches run on the call's own context for as long as it lasts. A part may be absent, so
 * each method checks the ones it needs before use and answers with a status instead of failing
 * later.
 */
#include "cluster/grpc_service.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "api/timestamp.h"
#include "cluster/health.h"
#include "cluster/shard_manager.h"
#include "cluster/snapshot.h"
#include "kit/ids.h"
#include "kit/text.h"
#include "quillmar/hub/v1/cluster.pb.h"

namespace qmhub::cluster {
namespace {

namespace v1 = quillmar::hub::v1;
using grpcserver::Code;
using grpcserver::RpcError;
using grpcserver::RpcResult;
using grpcserver::RpcStatus;

// Two names differ between the sides: unhealthy is shown as UNREACHABLE and leaving as LEFT. A
// status unknown here becomes UNSPECIFIED, which a ListMembers filter can never select, because
// UNSPECIFIED in the request means no filter.
v1::ClusterMemberStatus statusToProto(std::string_view status) {
  if (status == kStatusHealthy) return v1::CLUSTER_MEMBER_STATUS_HEALTHY;
  if (status == kStatusDegraded) return v1::CLUSTER_MEMBER_STATUS_DEGRADED;
  if (status == kStatusUnhealthy) return v1::CLUSTER_MEMBER_STATUS_UNREACHABLE;
  if (status == kStatusLeaving) return v1::CLUSTER_MEMBER_STATUS_LEFT;
  return v1::CLUSTER_MEMBER_STATUS_UNSPECIFIED;
}

// The member as the API shows it; the leader is the member whose id equals
// leader (never when leader is empty). Metadata and the lease stay inside.
void clusterMemberToProto(const Member& m, const std::string& leader, v1::ClusterMember* out) {
  out->set_id(m.id);
  out->set_name(m.name);
  out->set_address(m.addr);
  out->set_role(!leader.empty() && leader == m.id ? v1::CLUSTER_MEMBER_ROLE_LEADER
                                                  : v1::CLUSTER_MEMBER_ROLE_FOLLOWER);
  out->set_status(statusToProto(m.status));
  api::SetTimestamp(out->mutable_joined_at(), m.started_at);
  api::SetTimestamp(out->mutable_last_seen_at(), m.last_heartbeat);
}

// Everything other than a join or a leave is reported as a status change, so a new event type
// would arrive at clients under that kind until it gets a line here.
v1::ClusterMembershipChangeKind kindToProto(std::string_view type) {
  if (type == kMemberJoined) return v1::CLUSTER_MEMBERSHIP_CHANGE_KIND_JOINED;
  if (type == kMemberLeft) return v1::CLUSTER_MEMBERSHIP_CHANGE_KIND_LEFT;
  return v1::CLUSTER_MEMBERSHIP_CHANGE_KIND_STATUS_CHANGED;
}

// Holds no state of its own beyond the parts, and every method is const, so one instance serves
// concurrent calls. A new method has to test the pointers it uses, as any of them may be null.
class Service {
 public:
  explicit Service(ClusterGRPCServer s) : s_(std::move(s)) {}

  RpcResult<v1::GetClusterStatusResponse> GetClusterStatus(
      const Context& ctx, const v1::GetClusterStatusRequest&) const {
    if (!s_.Health || !s_.Members) {
      return RpcError(Code::kUnavailable, "cluster: health/membership unavailable");
    }
    auto members = s_.Members->LoadMembers(ctx);
    if (!members) return RpcError(Code::kInternal, "load members: " + members.error().message());
    v1::GetClusterStatusResponse resp;
    resp.set_cluster_id(s_.ClusterName);
    // A failed leader lookup does not fail the call; the id is then simply empty.
    resp.set_leader_id(leaderID(ctx));
    int healthy = 0;
    for (const auto& m : *members) {
      // Only healthy members count here, while member_count takes in all of them: three members
      // with one degraded give 3 and 2.
      if (m.status == kStatusHealthy) ++healthy;
    }
    resp.set_member_count(static_cast<int32_t>(members->size()));
    resp.set_healthy_count(healthy);
    // True for kQuorumOK alone; every other quorum state reads as false.
    resp.set_quorum(s_.Health->Quorum() == kQuorumOK);
    return resp;
  }

  RpcResult<v1::ListMembersResponse> ListMembers(const Context& ctx,
                                                 const v1::ListMembersRequest& req) const {
    if (!s_.Members) return RpcError(Code::kUnavailable, "cluster: membership unavailable");
    auto members = s_.Members->LoadMembers(ctx);
    if (!members) return RpcError(Code::kInternal, "load members: " + members.error().message());
    const std::string leader = leaderID(ctx);
    v1::ListMembersResponse resp;
    for (const auto& m : *members) {
      v1::ClusterMember pm;
      clusterMemberToProto(m, leader, &pm);
      // Compares the translated status, so the filter works on the API's values and not on the
      // stored strings.
      if (req.status() != v1::CLUSTER_MEMBER_STATUS_UNSPECIFIED && pm.status() != req.status()) {
        continue;
      }
      *resp.add_members() = std::move(pm);
    }
    // Counts the members after filtering: if two of five match, the total is 2.
    resp.set_total_count(resp.members_size());
    return resp;
  }

  RpcResult<v1::GetMemberResponse> GetMember(const Context& ctx,
                                             const v1::GetMemberRequest& req) const {
    if (!s_.Members) return RpcError(Code::kUnavailable, "cluster: membership unavailable");
    auto m = s_.Members->GetMember(ctx, req.member_id());
    if (!m) {
      // Only a missing member is the caller's error and becomes NotFound; other failures, such as
      // etcd not answering, are Internal.
      if (Is(m.error(), kErrMemberNotFound)) {
        return RpcError(Code::kNotFound, "member " + QuoteInput(req.member_id()) + " not found");
      }
      return RpcError(Code::kInternal, "get member: " + m.error().message());
    }
    v1::GetMemberResponse resp;
    clusterMemberToProto(*m, leaderID(ctx), resp.mutable_member());
    return resp;
  }

  // Refuses every request, since a member enters the cluster by registering itself when it starts.
  RpcResult<v1::AddMemberResponse> AddMember(const Context&, const v1::AddMemberRequest&) const {
    return RpcError(Code::kUnimplemented,
                    "cluster: members self-register on start (no AddMember in the etcd "
                    "membership model)");
  }

  RpcResult<v1::RemoveMemberResponse> RemoveMember(const Context& ctx,
                                                   const v1::RemoveMemberRequest& req) const {
    // Eviction is an optional function, not a component, and its absence is reported as
    // Unimplemented where other missing parts give Unavailable. Any error it returns, whatever the
    // cause, becomes Internal.
    if (!s_.Evictor) return RpcError(Code::kUnimplemented, "cluster: member eviction not wired");
    if (auto st = s_.Evictor(ctx, req.member_id()); !st) {
      return RpcError(Code::kInternal,
                      "evict member " + QuoteInput(req.member_id()) + ": " + st.error().message());
    }
    return v1::RemoveMemberResponse();
  }

  RpcResult<v1::GetLeaderResponse> GetLeader(const Context& ctx,
                                             const v1::GetLeaderRequest&) const {
    if (!s_.Leader) return RpcError(Code::kUnavailable, "cluster: leader elector unavailable");
    auto id = s_.Leader->LeaderID(ctx);
    v1::GetLeaderResponse resp;
    if (!id) {
      // Having no leader is a normal state, for example during an election. The answer is then OK
      // with the leader field unset, which a client can tell apart from an error.
      if (Is(id.error(), kErrNoLeader)) return resp;
      return RpcError(Code::kInternal, "get leader: " + id.error().message());
    }
    if (id->empty()) return resp;
    v1::ClusterMember* leader = resp.mutable_leader();
    // Fallback for when the member record cannot be read: the id and the role are known from the
    // election alone, so the call still succeeds with these two fields.
    leader->set_id(*id);
    leader->set_role(v1::CLUSTER_MEMBER_ROLE_LEADER);
    if (s_.Members) {
      if (auto m = s_.Members->GetMember(ctx, *id); m) {
        // Starts again from an empty message, so nothing of the fallback is mixed with the full
        // record. The id is passed as the leader too, which makes the role come out as LEADER.
        leader->Clear();
        clusterMemberToProto(*m, *id, leader);
      }
    }
    return resp;
  }

  RpcResult<v1::TransferLeaderResponse> TransferLeader(const Context& ctx,
                                                       const v1::TransferLeaderRequest&) const {
    if (!s_.Leader) return RpcError(Code::kUnavailable, "cluster: leader elector unavailable");
    // Only the leader can hand over its own leadership, so the call has to reach that node;
    // elsewhere it is refused before anything is attempted.
    if (!s_.Leader->IsLeader()) {
      return RpcError(Code::kFailedPrecondition,
                      "cluster: not the leader; transfer must run on the leader");
    }
    if (auto st = s_.Leader->TransferLeadership(ctx); !st) {
      return RpcError(Code::kInternal, "transfer leadership: " + st.error().message());
    }
    return v1::TransferLeaderResponse();
  }

  RpcResult<v1::RebalanceResponse> Rebalance(const Context& ctx,
                                             const v1::RebalanceRequest& req) const {
    if (!s_.Rebalancer) return RpcError(Code::kUnavailable, "cluster: shard manager unavailable");
    // Refused outright instead of ignored: a caller who asked for a trial run must not have agents
    // moved.
    if (req.dry_run()) {
      return RpcError(Code::kUnimplemented, "cluster: rebalance dry-run not supported in v1.0");
    }
    auto moves = s_.Rebalancer->Rebalance(ctx);
    if (!moves) return RpcError(Code::kInternal, "rebalance: " + moves.error().message());
    v1::RebalanceResponse resp;
    // The number of moves the shard manager returned, so a cluster that is already balanced and
    // yields no moves reports 0.
    resp.set_reassigned_agents(static_cast<int32_t>(moves->size()));
    resp.set_detail(fmt::format("{} agents reassigned", moves->size()));
    return resp;
  }

  RpcResult<v1::CreateBackupResponse> CreateBackup(const Context& ctx,
                                                   const v1::CreateBackupRequest&) const {
    if (!s_.Members || !s_.ShardStore) {
      return RpcError(Code::kUnavailable, "cluster: membership/shard store unavailable");
    }
    // The check applies only where an elector is present; without one, the backup runs on this
    // node.
    if (s_.Leader && !s_.Leader->IsLeader()) {
      return RpcError(Code::kFailedPrecondition, "cluster: backup must run on the leader");
    }
    auto members = s_.Members->LoadMembers(ctx);
    if (!members) return RpcError(Code::kInternal, "load members: " + members.error().message());
    auto shards = s_.ShardStore->List(ctx);
    if (!shards) return RpcError(Code::kInternal, "list shards: " + shards.error().message());
    // The members and shards are moved into the snapshot and must not be used after this call. The
    // leader id may be empty if the lookup failed, which does not stop the backup.
    ClusterSnapshot snap = BuildSnapshot(s_.ClusterName, leaderID(ctx), std::move(*members),
                                         std::move(*shards), s_.ConfigJSON);
    auto bytes = MarshalSnapshot(snap);
    if (!bytes) {
      return RpcError(Code::kInternal, "marshal snapshot: " + bytes.error().message());
    }
    v1::CreateBackupResponse resp;
    // The id is made up for this response and is not stored here; the snapshot itself travels back
    // to the caller in the same message.
    resp.set_backup_id(NewUUIDv4());
    api::SetTimestamp(resp.mutable_created_at(), snap.Meta.TakenAt);
    // The size has to be taken before the next statement moves the bytes away.
    resp.set_size_bytes(static_cast<int64_t>(bytes->size()));
    resp.set_snapshot(std::move(*bytes));
    return resp;
  }

  RpcResult<v1::RestoreBackupResponse> RestoreBackup(const Context& ctx,
                                                     const v1::RestoreBackupRequest& req) const {
    if (!s_.ShardStore) return RpcError(Code::kUnavailable, "cluster: shard store unavailable");
    // Parsed ahead of the dry-run test, so a dry run checks the snapshot just as a real restore
    // does, and bad input is InvalidArgument in both cases.
    auto snap = UnmarshalSnapshot(req.snapshot());
    if (!snap) {
      return RpcError(Code::kInvalidArgument, "invalid snapshot: " + snap.error().message());
    }
    v1::RestoreBackupResponse resp;
    // Returns before the first write; the detail tells what the snapshot contains, not what a
    // restore would change.
    if (req.dry_run()) {
      resp.set_success(true);
      resp.set_detail(fmt::format("valid snapshot: {} members, {} shard assignments",
                                  snap->Members.size(), snap->Shards.size()));
      return resp;
    }
    // Only the shard assignments are written back. The snapshot's members are not restored, in
    // keeping with members registering themselves.
    RestoreResult r = RestoreShards(ctx, *s_.ShardStore, *snap, req.force());
    if (!r.status) {
      return RpcError(Code::kInternal, "restore shards: " + r.status.error().message());
    }
    resp.set_success(true);
    resp.set_detail(fmt::format("restored {} shard assignments (force={})", r.written,
                                req.force() ? "true" : "false"));
    return resp;
  }

  RpcStatus WatchMembership(const Context& ctx, const v1::WatchMembershipRequest& req,
                            grpcserver::ServerStream<v1::WatchMembershipResponse>& out) const {
    if (!s_.Members) return RpcStatus(Code::kUnavailable, "cluster: membership unavailable");
    auto events = s_.Members->WatchMembers(ctx);
    if (!events) return RpcStatus(Code::kInternal, "watch members: " + events.error().message());
    // An empty list in the request means every member; otherwise events about other ids are
    // dropped.
    const std::set<std::string, std::less<>> only(req.member_ids().begin(), req.member_ids().end());
    for (;;) {
      auto ev = (*events)->Receive(ctx);
      if (!ev) return RpcStatus();  // the call ended, or the watch did
      if (!only.empty() && !only.contains(ev->member.id)) continue;
      v1::WatchMembershipResponse msg;
      // No leader is looked up per event, so the role in these messages is always FOLLOWER and
      // says nothing about who leads.
      clusterMemberToProto(ev->member, "", msg.mutable_member());
      msg.set_kind(kindToProto(ev->type));
      // The time of sending, not the time at which the change happened.
      api::SetTimestamp(msg.mutable_at(), Time::Now());
      if (auto st = out.Send(msg); !st) return sendFailed(ctx, st.error());
    }
  }

  RpcStatus WatchLeadership(const Context& ctx, const v1::WatchLeadershipRequest&,
                            grpcserver::ServerStream<v1::WatchLeadershipResponse>& out) const {
    if (!s_.LeaderWatch)
      return RpcStatus(Code::kUnavailable, "cluster: leader elector unavailable");
    // Carries events from the thread that notifies observers to this call's thread, which alone
    // writes to the stream. The observer shares ownership of the channel, so it stays valid for a
    // late notification.
    auto ch = std::make_shared<Channel<LeadershipEvent>>(kLeaderStreamBuffer);
    auto observer = std::make_shared<leaderStreamObserver>(ch);
    s_.LeaderWatch->AddObserver(observer);
    // Taken out on every way out of here, a throwing send included.
    struct Removal {
      clusterLeaderWatch& watch;
      std::shared_ptr<LeadershipObserver> observer;
      ~Removal() { watch.RemoveObserver(observer); }
    } removal{*s_.LeaderWatch, observer};
    for (;;) {
      auto ev = ch->Receive(ctx);
      if (!ev) return RpcStatus();
      v1::WatchLeadershipResponse msg;
      v1::ClusterMember* leader = msg.mutable_leader();  // present even when empty
      // An empty id means that no leader is known at the moment; the message still goes out, with
      // neither id nor role set.
      if (!ev->leader_id.empty()) {
        leader->set_id(ev->leader_id);
        leader->set_role(v1::CLUSTER_MEMBER_ROLE_LEADER);
      }
      api::SetTimestamp(msg.mutable_at(), Time::Now());
      if (auto st = out.Send(msg); !st) return sendFailed(ctx, st.error());
    }
  }

 private:
  // The current leader's id, empty when none is known.
  std::string leaderID(const Context& ctx) const {
    // Folds three cases into the empty string: no elector, no leader, and a failed lookup. Callers
    // use it where the leader is an extra; GetLeader asks the elector directly because it has to
    // tell them apart.
    if (!s_.Leader) return "";
    auto id = s_.Leader->LeaderID(ctx);
    return id ? *id : "";
  }

  // A send fails once the call has ended; its status then names how.
  static RpcStatus sendFailed(const Context& ctx, const Error& err) {
    if (ctx.Done()) return grpcserver::FromContextError(ctx);
    return RpcStatus(Code::kUnavailable, err.message());
  }

  ClusterGRPCServer s_;
};

// ---- the views over the cluster's own parts ----

class healthView final : public coordHealth {
 public:
  // The views in this group share ownership of their component, so it lives at least as long as
  // the service table that uses it.
  explicit healthView(std::shared_ptr<HealthMonitor> h) : h_(std::move(h)) {}
  std::string Quorum() const override { return h_->Quorum(); }
  std::string Status() const override { return h_->Status(); }

 private:
  std::shared_ptr<HealthMonitor> h_;
};

// One object plays two roles, leader queries and leadership notifications, since the same elector
// stands behind both.
class electorView final : public clusterLeader, public clusterLeaderWatch {
 public:
  explicit electorView(std::shared_ptr<LeaderElector> e) : e_(std::move(e)) {}
  bool IsLeader() const override { return e_->IsLeader(); }
  Result<std::string> LeaderID(const Context& ctx) const override { return e_->LeaderID(ctx); }
  qmhub::Status TransferLeadership(const Context& ctx) override {
    return e_->TransferLeadership(ctx);
  }
  void AddObserver(std::shared_ptr<LeadershipObserver> o) override {
    e_->AddObserver(std::move(o));
  }
  void RemoveObserver(const std::shared_ptr<LeadershipObserver>& o) override {
    e_->RemoveObserver(o);
  }

 private:
  std::shared_ptr<LeaderElector> e_;
};

class membersView final : public clusterMembers {
 public:
  explicit membersView(std::shared_ptr<MembershipManager> m) : m_(std::move(m)) {}
  Result<Member> GetMember(const Context& ctx, std::string_view id) override {
    return m_->GetMember(ctx, id);
  }
  Result<std::vector<Member>> LoadMembers(const Context& ctx) override {
    return m_->LoadMembers(ctx);
  }
  Result<std::shared_ptr<Channel<MemberEvent>>> WatchMembers(const Context& ctx) override {
    return m_->WatchMembers(ctx);
  }

 private:
  std::shared_ptr<MembershipManager> m_;
};

class rebalancerView final : public clusterRebalancer {
 public:
  explicit rebalancerView(std::shared_ptr<ShardManager> s) : s_(std::move(s)) {}
  Result<std::vector<ShardMove>> Rebalance(const Context& ctx) override {
    return s_->Rebalance(ctx);
  }

 private:
  std::shared_ptr<ShardManager> s_;
};

// Exposes both writes, the plain Assign and AssignIf with its expected value, next to List; backup
// uses the listing and restore takes the whole store.
class shardStoreView final : public clusterShardStore {
 public:
  explicit shardStoreView(std::shared_ptr<ShardStore> s) : s_(std::move(s)) {}
  Result<ShardAssignment> Assign(const Context& ctx, std::string_view agent,
                                 std::string_view member) override {
    return s_->Assign(ctx, agent, member);
  }
  Result<ShardAssignment> AssignIf(const Context& ctx, std::string_view agent,
                                   std::string_view member, int64_t expected) override {
    return s_->AssignIf(ctx, agent, member, expected);
  }
  Result<std::vector<ShardAssignment>> List(const Context& ctx) override { return s_->List(ctx); }

 private:
  std::shared_ptr<ShardStore> s_;
};

}  // namespace

// A null part leaves its field null instead of being wrapped, because the null checks in Service
// would not notice a view around nothing. The cluster name, the configuration JSON and the evictor
// are not set here and are left to the caller.
ClusterGRPCServer ClusterGRPCServerOver(ClusterParts parts) {
  ClusterGRPCServer s;
  if (parts.Health) s.Health = std::make_shared<healthView>(std::move(parts.Health));
  if (parts.Elector) {
    // The same view goes into both fields, so Leader and LeaderWatch are either both set or both
    // null.
    auto e = std::make_shared<electorView>(std::move(parts.Elector));
    s.Leader = e;
    s.LeaderWatch = e;
  }
  if (parts.Membership) s.Members = std::make_shared<membersView>(std::move(parts.Membership));
  if (parts.Shards) s.Rebalancer = std::make_shared<rebalancerView>(std::move(parts.Shards));
  if (parts.Store) s.ShardStore = std::make_shared<shardStoreView>(std::move(parts.Store));
  return s;
}

namespace {

// One unary call with its etcd budget: the call's context bounded by it, and
// Unavailable "cluster: etcd did not answer within 3s" once it has passed
// (for a read whatever it answered, since a read that ran out of time may
// have left parts out; for a write only when it failed). A caller's own
// earlier deadline or cancellation keeps its own answer.
template <class Resp, class Fn>
RpcResult<Resp> withEtcdBudget(const Context& c, Duration budget, bool write, Fn&& fn) {
  auto [bounded, release] = WithTimeout(c, budget);
  RpcResult<Resp> out = fn(bounded);
  // True only if the budget itself ran out. With a budget of 3 s and a caller deadline of 1 s, the
  // caller's context is done as well, and the call's own answer stands. It is read before
  // release(), so that it reflects the call alone.
  const bool ran_out = bounded.Done() && !c.Done() && Is(bounded.Err(), kErrDeadlineExceeded);
  release();
  // A read is replaced even if it succeeded: GetClusterStatus could have loaded the members and
  // then lost the leader lookup to the timeout, leaving an empty leader id that looks genuine. A
  // write that succeeded late keeps its answer, as an error would invite the caller to repeat work
  // already done.
  if (ran_out && (!write || !out)) return RpcError(Code::kUnavailable, EtcdTimeoutText(budget));
  return out;
}

}  // namespace

grpcserver::ServiceTable NewClusterServiceTable(ClusterGRPCServer server, Duration read_budget,
                                                Duration write_budget) {
  // Every handler captures this pointer, so the service lives as long as any of them does.
  auto svc = std::make_shared<const Service>(std::move(server));
  grpcserver::ServiceTable t{std::string(grpcserver::kClusterService)};
// Registers one unary method under its own name. The write flag selects both the budget and the
// rule for an answer that comes too late. The inner lambda may capture by reference because
// withEtcdBudget runs it before returning.
#define QMHUB_CLUSTER_UNARY(rpc, write)                                                     \
  t.Unary<v1::rpc##Request, v1::rpc##Response>(                                             \
      #rpc, [svc, read_budget, write_budget](const Context& c, const v1::rpc##Request& r) { \
        return withEtcdBudget<v1::rpc##Response>(                                           \
            c, (write) ? write_budget : read_budget, (write),                               \
            [&](const Context& bounded) { return svc->rpc(bounded, r); });                  \
      })
  // False marks a read and true a write. A method that changes anything must be marked true, or a
  // change made just as the budget ends would be reported as Unavailable although it took effect.
  QMHUB_CLUSTER_UNARY(GetClusterStatus, false);
  QMHUB_CLUSTER_UNARY(ListMembers, false);
  QMHUB_CLUSTER_UNARY(GetMember, false);
  QMHUB_CLUSTER_UNARY(AddMember, true);
  QMHUB_CLUSTER_UNARY(RemoveMember, true);
  QMHUB_CLUSTER_UNARY(GetLeader, false);
  QMHUB_CLUSTER_UNARY(TransferLeader, true);
  QMHUB_CLUSTER_UNARY(Rebalance, true);
  QMHUB_CLUSTER_UNARY(CreateBackup, true);
  QMHUB_CLUSTER_UNARY(RestoreBackup, true);
#undef QMHUB_CLUSTER_UNARY
  // The watches are registered without a budget: they are meant to stay open and quiet for long
  // periods, and a deadline would cut them off. They end with the call or with their event source.
  t.ServerStreaming<v1::WatchMembershipRequest, v1::WatchMembershipResponse>(
      "WatchMembership", [svc](const Context& c, const v1::WatchMembershipRequest& r,
                               grpcserver::ServerStream<v1::WatchMembershipResponse>& out) {
        return svc->WatchMembership(c, r, out);
      });
  t.ServerStreaming<v1::WatchLeadershipRequest, v1::WatchLeadershipResponse>(
      "WatchLeadership", [svc](const Context& c, const v1::WatchLeadershipRequest& r,
                               grpcserver::ServerStream<v1::WatchLeadershipResponse>& out) {
        return svc->WatchLeadership(c, r, out);
      });
  return t;
}

}  // namespace qmhub::cluster
